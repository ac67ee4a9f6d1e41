// The one writer of files: in place with a forced mode, or atomically.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/file.hpp"
#include "support/files.hpp"

namespace pavix {
namespace {

namespace fs = std::filesystem;
using testsupport::fileMode;
using testsupport::readFile;

class WriteFile : public ::testing::Test {
protected:
    std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

    testsupport::TempDir tmp_;
    const fs::path& dir_ = tmp_.path();
};

// An older file of the name, readable by all and longer than the new
// content, must keep neither its mode nor its tail.
TEST_F(WriteFile, ReplacesContentAndModeEitherWay) {
    for (bool atomic : {false, true}) {
        fs::path target = dir_ / "site_1.key";
        std::ofstream(target) << "an older and longer content";
        ::chmod(target.c_str(), 0666);
        ASSERT_TRUE(writeFile(target.string(), "KEY", {.mode = 0600, .atomic = atomic})) << atomic;
        EXPECT_EQ(readFile(target), "KEY") << atomic;
        EXPECT_EQ(fileMode(target), 0600u) << atomic;
        EXPECT_EQ(entries(), 1u) << "a temporary file was left behind, atomic=" << atomic;
    }
    // The default is readable by the server's workers, and a temporary file
    // left by a crash, unreadable to them, gives its mode to nothing.
    fs::path db = dir_ / "ip2region.xdb";
    std::ofstream(db.string() + ".tmp") << "left by a crash, and longer than the content";
    ::chmod((db.string() + ".tmp").c_str(), 0600);
    ASSERT_TRUE(writeFile(db.string(), "new content", {.atomic = true}));
    EXPECT_EQ(fileMode(db), 0644u);
    EXPECT_EQ(readFile(db), "new content");
    EXPECT_FALSE(fs::exists(db.string() + ".tmp"));
}

// The agent's own records (state, spool) follow the umask the service runs
// with: a new file takes the mode less the umask, an existing one keeps its
// own, in place or atomically alike.
TEST_F(WriteFile, AnUnforcedModeFollowsTheUmask) {
    const mode_t before = ::umask(027);
    for (bool atomic : {false, true}) {
        fs::path fresh = dir_ / "state.json";
        fs::remove(fresh);
        ASSERT_TRUE(writeFile(fresh.string(), "{}", {.atomic = atomic, .forceMode = false})) << atomic;
        EXPECT_EQ(fileMode(fresh), 0640u) << atomic;
    }
    fs::path kept = dir_ / "kept.json";
    std::ofstream(kept) << "older";
    ::chmod(kept.c_str(), 0600);
    ASSERT_TRUE(writeFile(kept.string(), "new", {.forceMode = false}));
    EXPECT_EQ(fileMode(kept), 0600u);
    EXPECT_EQ(readFile(kept), "new");
    ::umask(before);
}

// In a directory that others can write to, a link under the temporary name
// must not lead the content or the mode into the file it names.
TEST_F(WriteFile, AnAtomicWriteFollowsNoLinkAtTheTemporaryName) {
    fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "untouched";
    ::chmod(victim.c_str(), 0600);
    fs::path target = dir_ / "out.xdb";
    fs::create_symlink(victim, target.string() + ".tmp");
    ASSERT_TRUE(writeFile(target.string(), "content", {.atomic = true}));
    EXPECT_EQ(readFile(victim), "untouched");
    EXPECT_EQ(fileMode(victim), 0600u);
    EXPECT_EQ(readFile(target), "content");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(entries(), 2u);
}

TEST_F(WriteFile, AnAtomicWriteThatFailsLeavesNothingBeside) {
    // The target is a non-empty directory, so the final rename fails after
    // the content was written beside it.
    fs::path target = dir_ / "taken";
    fs::create_directories(target / "inside");
    auto ok = writeFile(target.string(), "content", {.atomic = true});
    ASSERT_FALSE(ok);
    EXPECT_TRUE(ok.error().message.starts_with("rename " + target.string() + ".tmp to " + target.string() + ": "))
        << ok.error().message;
    EXPECT_EQ(entries(), 1u) << "a temporary file was left behind";

    for (bool atomic : {false, true}) {
        auto missing = writeFile((dir_ / "no-such-dir" / "out.xdb").string(), "content", {.atomic = atomic});
        ASSERT_FALSE(missing);
        EXPECT_TRUE(missing.error().message.ends_with(": No such file or directory"));
        EXPECT_NE(missing.error().message.find("no-such-dir/out.xdb"), std::string::npos)
            << missing.error().message;
    }
}

// Content in pieces: more pieces than one call takes, empty ones among
// them, and a reader slow enough that the writer is cut short again and
// again (a signal while the pipe is full); every byte must arrive once and
// in order.
TEST_F(WriteFile, PiecesArriveWholeAndInOrderThroughShortWrites) {
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i) texts.push_back(i % 7 == 0 ? "" : std::string(i % 300, static_cast<char>('a' + i % 26)));
    texts.push_back(std::string(1 << 20, 'Z'));
    texts.push_back("end");
    std::vector<std::string_view> pieces(texts.begin(), texts.end());
    std::string want;
    for (const auto& t : texts) want += t;

    const fs::path fifo = dir_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct sigaction interrupt{};
    interrupt.sa_handler = [](int) {};  // no SA_RESTART: the write returns what it wrote so far
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;  // a reader that gives up makes the write fail, not the process end
    struct sigaction usr1{}, pipe{};
    ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &usr1), 0);
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &pipe), 0);

    Status written;
    std::atomic<bool> done = false;
    std::thread writer([&] {
        written = writeFile(fifo.string(), pieces);
        done = true;
    });
    std::string got;
    int fd = ::open(fifo.c_str(), O_RDONLY);
    if (fd >= 0) {
        char buf[4096];
        // Interrupting only once bytes flow: the writer is past its open.
        // A writer that repeats bytes would never end; the reader gives up
        // at twice the content.
        while (got.size() <= 2 * want.size()) {
            if (!got.empty() && !done) ::pthread_kill(writer.native_handle(), SIGUSR1);
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
        ::close(fd);
    }
    writer.join();
    ::sigaction(SIGUSR1, &usr1, nullptr);
    ::sigaction(SIGPIPE, &pipe, nullptr);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the bytes arrived out of order";
}

TEST_F(WriteFile, MakeDirectoriesCreatesParentsAndRefusesAFile) {
    fs::path deep = dir_ / "conf" / "sites" / "";
    ASSERT_TRUE(makeDirectories(deep.string()));
    EXPECT_TRUE(fs::is_directory(dir_ / "conf" / "sites"));
    EXPECT_TRUE(makeDirectories((dir_ / "conf").string())) << "an existing directory is fine";

    std::ofstream(dir_ / "plain") << "x";
    auto st = makeDirectories((dir_ / "plain").string());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "mkdir " + (dir_ / "plain").string() + ": Not a directory");
    // A file higher up is the one named, and nothing is made below it.
    st = makeDirectories((dir_ / "plain" / "below" / "deeper").string());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "mkdir " + (dir_ / "plain").string() + ": Not a directory");

    // Directories are for the server's workers to enter, never to write.
    const mode_t before = ::umask(0);
    ASSERT_TRUE(makeDirectories((dir_ / "open" / "logs").string()));
    ::umask(before);
    EXPECT_EQ(fileMode(dir_ / "open"), 0755u);
    EXPECT_EQ(fileMode(dir_ / "open" / "logs"), 0755u);
}

}  // namespace
}  // namespace pavix
