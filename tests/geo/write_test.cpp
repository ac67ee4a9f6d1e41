/*
 * Checks that a file is replaced as a whole or not at all, and that no temporary file stays beside
 * it. Each test works in a directory of its own and counts the entries there afterwards.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "geo/builder.hpp"

namespace pavix::geo {
namespace {

namespace fs = std::filesystem;

class WriteFileAtomically : public ::testing::Test {
protected:
    void SetUp() override {
        // The process ID keeps test processes that run at the same time apart. What an earlier
        // process with the same ID left is removed first.
        dir_ = fs::temp_directory_path() / ("pavix-geo-write-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Counts direct children only, so a directory is one entry whatever it holds.
    std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

    fs::path dir_;
};

TEST_F(WriteFileAtomically, ReplacesTheTargetWholeWithAReadableFile) {
    fs::path target = dir_ / "ip2region.xdb";
    // The temporary stream is closed at the end of this statement, so the old text is in the file
    // before it is replaced.
    std::ofstream(target) << "old";
    ASSERT_TRUE(writeFileAtomically(target, "new content"));
    EXPECT_EQ(slurp(target), "new content");
    EXPECT_EQ(entries(), 1u) << "a temporary file was left behind";
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask also covers the set-ID and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(WriteFileAtomically, LeavesNothingWhenItCannotFinish) {
    // The target is a non-empty directory, so the final rename fails after the
    // content was written beside it.
    fs::path target = dir_ / "taken";
    fs::create_directories(target / "inside");
    auto ok = writeFileAtomically(target, "content");
    ASSERT_FALSE(ok);
    EXPECT_NE(ok.error().message.find("cannot rename"), std::string::npos) << ok.error().message;
    // The one entry is the directory "taken" itself.
    EXPECT_EQ(entries(), 1u) << "a temporary file was left behind";

    // A missing parent directory is an error and is not created.
    auto missing = writeFileAtomically(dir_ / "no-such-dir" / "out.xdb", "content");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("cannot create a file beside"), std::string::npos);
}

}  // namespace
}  // namespace pavix::geo
