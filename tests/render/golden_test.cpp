// Renders each golden document and compares every configuration file with
// the reviewed copy under golden/, then has the real server test the result.
// PAVIX_UPDATE_GOLDEN=1 rewrites the copies instead (review the diff).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "fixtures.hpp"
#include "render/render.hpp"
#include "support.hpp"

namespace pavix::render {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempDir;

const std::string kGoldenDir = PAVIX_SOURCE_DIR "/tests/render/golden/";
constexpr std::string_view kMark = "@WORKDIR@";

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
    return s;
}

// The configuration files a golden copy covers; the scripts, the MIME table
// and the database are copies of embedded files, checked elsewhere.
std::set<std::string> configFiles(const std::string& root) {
    std::set<std::string> out;
    for (const char* sub : {"conf/nginx.conf", "conf/sites", "certs", "conf/lua/pavix_access_main.lua",
                            "conf/lua/pavix_stats_main.lua"}) {
        fs::path p = fs::path(root) / sub;
        if (fs::is_regular_file(p)) out.insert(sub);
        if (!fs::is_directory(p)) continue;
        for (const auto& e : fs::directory_iterator(p))
            if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
    }
    return out;
}

class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, MatchesTheReviewedFilesAndPassesTheServerTest) {
    const std::string name = GetParam();
    TempDir dir;
    // The trailing "/" shows in the main configuration, not in the site files.
    const std::string workdir = name == "trailing_slash" ? dir.str() + "/" : dir.str();
    // As on a host whose limit covers every connection, whatever this one allows.
    Status st = Render(fixtures::golden(name, workdir), workdir, kWorkerOpenFiles);
    ASSERT_TRUE(st) << st.error().message;

    const std::string golden = kGoldenDir + name;
    const bool update = std::getenv("PAVIX_UPDATE_GOLDEN") != nullptr;
    auto rendered = configFiles(dir.str());
    if (update) {
        fs::remove_all(golden);
        for (const auto& rel : rendered)
            testsupport::writeFile(golden + "/" + rel, replaceAll(readFile(dir.path() / rel), dir.str(), kMark));
    }
    EXPECT_EQ(rendered, configFiles(golden));
    for (const auto& rel : rendered) {
        if (!fs::exists(golden + "/" + rel)) continue;
        EXPECT_EQ(replaceAll(readFile(dir.path() / rel), dir.str(), kMark), readFile(golden + "/" + rel)) << rel;
    }

    testsupport::installStubScripts(dir.str());
    std::string output;
    EXPECT_EQ(testsupport::serverTest(dir.str(), output), 0) << output;
    // The workers' limit covers their connections, whatever limit the test ran under.
    EXPECT_EQ(output.find("exceed open file resource limit"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Documents, Golden, ::testing::ValuesIn(fixtures::goldenNames()));

}  // namespace
}  // namespace pavix::render
