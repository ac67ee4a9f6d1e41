// The compiled pattern lists: what the engine is given, the file, and the
// render's reuse and removal of files.

#include <gtest/gtest.h>
#include <hs/hs.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "fixtures.hpp"
#include "render/pattern_db.hpp"
#include "render/repeat_size.hpp"
#include "render/render.hpp"
#include "support.hpp"

namespace pavix::render {
namespace {

using testsupport::exists;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

using namespace std::string_literals;

constexpr unsigned kBase = HS_FLAG_DOTALL | HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY;

TEST(PatternDb, LeadingFlagsAndRepeatBecomeEngineFlags) {
    struct Case {
        const char* pattern;
        const char* expression;
        unsigned flags;
    } cases[] = {
        {"select", "select", kBase},
        {"(?i)union.+select", "union.+select", kBase | HS_FLAG_CASELESS},
        {"(?im)^a", "^a", kBase | HS_FLAG_CASELESS | HS_FLAG_MULTILINE},
        {"(?-s)a.b", "a.b", kBase & ~HS_FLAG_DOTALL},
        {"(?i)(?-s)x", "x", (kBase | HS_FLAG_CASELESS) & ~HS_FLAG_DOTALL},
        {"(?s-i)x", "x", kBase},
        // Options the engine has no flag for stay where they are.
        {"(?x) a b", "(?x) a b", kBase},
        {"(?ix)a", "(?ix)a", kBase},
        {"a(?i)b", "a(?i)b", kBase},
        {"(?i:a)b", "(?i:a)b", kBase},
        {"(?i)", "", kBase | HS_FLAG_CASELESS},
        // The leading repeat the other engine leaves out.
        {"(?i).*(bot|spider)", "(bot|spider)", kBase | HS_FLAG_CASELESS},
        {"^.*(curl|wget).*$", "(curl|wget).*$", kBase},
        {".+x", ".x", kBase},
        {".*?x", "x", kBase},
        {".*+x", ".*+x", kBase},
        {".**", ".**", kBase},
        {"a.*b", "a.*b", kBase},
    };
    for (const Case& c : cases) {
        EngineExpression e = engineExpression(c.pattern);
        EXPECT_EQ(e.expression, c.expression) << c.pattern;
        EXPECT_EQ(e.flags, c.flags) << c.pattern;
    }
}

TEST(PatternDb, NameDependsOnTheWholeListOnly) {
    std::vector<std::string> a{"ab", "c"}, b{"a", "bc"}, c{"ab", "c"};
    EXPECT_EQ(patternDbName(a), patternDbName(c));
    EXPECT_NE(patternDbName(a), patternDbName(b));
    EXPECT_NE(patternDbName(a), patternDbName(std::vector<std::string>{"c", "ab"}));
    EXPECT_EQ(patternDbName(a).size(), 32u + 5u);
    EXPECT_TRUE(patternDbName(a).ends_with(".hsdb"));
}

// The file names each pattern with the engine's reason when it refused it,
// and the database searches the others.
TEST(PatternDb, RefusedPatternsAreNamedWithTheReason) {
    std::vector<std::string> list{"(?i)select.+from", "(a)\\1", "x\0y"s, "(?=a)b", "evil"};
    std::string file = compilePatternList(list);
    ASSERT_TRUE(file.starts_with("pavix-hs 1\n5\n16\n(?i)select.+from\n0\n\n5\n(a)\\1\n32\nBack-references are unsupported.\n"))
        << file.substr(0, 200);
    EXPECT_NE(file.find("3\nx\0y\n28\nthe pattern holds a NUL byte\n"s), std::string::npos);
    EXPECT_NE(file.find("6\n(?=a)b\n"), std::string::npos);
    EXPECT_NE(file.find("4\nevil\n0\n\n"), std::string::npos);

    size_t nl = file.rfind("\n4\nevil\n0\n\n") + 11;
    size_t end = file.find('\n', nl);
    size_t len = std::stoul(file.substr(nl, end - nl));
    ASSERT_EQ(end + 1 + len, file.size());
    hs_database_t* db = nullptr;
    ASSERT_EQ(hs_deserialize_database(file.data() + end + 1, len, &db), HS_SUCCESS);
    hs_scratch_t* scratch = nullptr;
    ASSERT_EQ(hs_alloc_scratch(db, &scratch), HS_SUCCESS);
    auto found = [&](std::string_view text) {
        unsigned id = 0;
        hs_scan(db, text.data(), text.size(), 0, scratch,
                [](unsigned i, unsigned long long, unsigned long long, unsigned, void* ctx) {
                    *static_cast<unsigned*>(ctx) = i;
                    return 1;
                },
                &id);
        return id;
    };
    EXPECT_EQ(found("SELECT a\nFROM t"), 1u);
    EXPECT_EQ(found("so evil"), 5u);
    EXPECT_EQ(found("aa ab"), 0u);
    hs_free_scratch(scratch);
    hs_free_database(db);
}

TEST(PatternDb, ListTheEngineRefusesWholeHasAnEmptyDatabase) {
    std::vector<std::string> list{"(a)\\1"};
    EXPECT_TRUE(compilePatternList(list).ends_with("Back-references are unsupported.\n0\n"));
}

// A list whose costly pattern (about 0.7 s to compile here) sits among
// forms the engine refuses is compiled once, not once per refusal.
TEST(PatternDb, RefusedFormsDoNotRecompileACostlyList) {
    std::vector<std::string> list{"a.{1000}b"};
    for (int i = 0; i < 8; ++i) list.push_back("(x" + std::to_string(i) + ")\\1");
    std::clock_t start = std::clock();
    std::string file = compilePatternList(list);
    double cpu = double(std::clock() - start) / CLOCKS_PER_SEC;
    EXPECT_NE(file.find("Back-references are unsupported."), std::string::npos);
    EXPECT_FALSE(file.ends_with("\n0\n"));
    EXPECT_LT(cpu, 3.0) << "seconds of CPU to compile the list";
}

TEST(PatternDb, CountedRepeatSize) {
    struct Case {
        const char* pattern;
        size_t size;
    } cases[] = {
        {"a.*b+c?", 0},
        {"x.{1000}y", 1000},
        {"x.{0,1000}y", 1000},
        {"x.{2000,}y", 2000},
        {"x.{0,500}y|z.{0,600}w", 1100},
        // A repeated group unrolls what its own repeats unroll to.
        {"((a|b){50}c){20}", 1000},
        {"(ab){3}", 3},
        {"(?:a.{0,100}){30}", 3000},
        // Braces that are no repeat.
        {"[{1000}]x", 0},
        {"[]{]{7}", 7},
        {"[^]a]{7}", 7},
        {"[[:alpha:]{]{7}", 7},
        {"\\{1000}", 0},
        {"\\\\{3}", 3},
        {"\\x{41}{3}", 3},
        {"\\p{L}", 0},
        {"\\Q.{5000}\\E", 0},
        {"(?#{5000})x", 0},
        {"a{,5000}", 0},
        {"a{5000", 0},
        {"a{99999999999999999999}", 1'000'000'000},
        {"(((a{1000}){1000}){1000})", 1'000'000'000},
    };
    for (const Case& c : cases) EXPECT_EQ(countedRepeatSize(c.pattern), c.size) << c.pattern;
}

// A pattern the engine would compile for seconds is left to the other
// engine, named with the reason; its list's other patterns stay.
TEST(PatternDb, CostlyRepeatsAreRefusedBeforeTheCompile) {
    std::vector<std::string> list{"x.{0,10000}y", "a[^b]{0,5000}b.{0,5000}c", "x.{0,90}y"};
    std::clock_t start = std::clock();
    std::string file = compilePatternList(list);
    double cpu = double(std::clock() - start) / CLOCKS_PER_SEC;
    EXPECT_NE(file.find("12\nx.{0,10000}y\n97\nCounted repeats unroll to 10000 characters, more than the 1000 this "
                        "engine compiles in good time.\n"),
              std::string::npos)
        << file.substr(0, 300);
    EXPECT_NE(file.find("24\na[^b]{0,5000}b.{0,5000}c\n97\nCounted repeats unroll to 10000 characters"), std::string::npos);
    EXPECT_NE(file.find("9\nx.{0,90}y\n0\n\n"), std::string::npos);
    EXPECT_FALSE(file.ends_with("\n0\n"));
    // Compiled, they took 3 s and more here.
    EXPECT_LT(cpu, 1.0) << "seconds of CPU to compile the list";
}

edgeconf::Site wafSite(int64_t id, std::vector<std::string> uri, std::vector<std::string> ua = {}) {
    auto s = fixtures::site(id, {"s" + std::to_string(id) + ".test"}, "10.0.0.1", 80);
    s.WAF = edgeconf::WAFConfig{};
    s.WAF->URIBlacklist = std::move(uri);
    s.WAF->UABlacklist = std::move(ua);
    return s;
}

ino_t inode(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// One file per distinct list; an unchanged list keeps its file untouched;
// a list no site has any more goes.
TEST(PatternDb, RenderCompilesEachDistinctListOnce) {
    TempDir dir;
    const std::string wd = dir.path();
    std::vector<std::string> shared{"(?i)select.+from", "a.*b.*c.*d"}, other{"(?i)sqlmap"}, gone{"x+y"};
    auto path = [&](const std::vector<std::string>& l) { return wd + "/conf/hs/" + patternDbName(l); };
    ASSERT_TRUE(Render(fixtures::document(wd, {wafSite(1, shared, other), wafSite(2, shared), wafSite(3, gone)}), wd));
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(wd + "/conf/hs")) files += e.path().extension() == ".hsdb";
    EXPECT_EQ(files, 3u);
    EXPECT_EQ(readFile(path(shared)), compilePatternList(shared));
    const ino_t before = inode(path(shared));

    ASSERT_TRUE(Render(fixtures::document(wd, {wafSite(1, shared, other), wafSite(2, shared)}), wd));
    EXPECT_EQ(inode(path(shared)), before);
    EXPECT_TRUE(exists(path(other)));
    EXPECT_FALSE(exists(path(gone)));
}

// After an upgrade from the names of before, a render takes each list's file
// over from its old name instead of compiling the list again, but only a
// file that holds that very list.
TEST(PatternDb, FilesOfTheOldNamesAreTakenOverNotCompiled) {
    TempDir dir;
    const std::string wd = dir.path();
    const std::string hs = wd + "/conf/hs/";
    std::vector<std::string> kept{"(?i)select.+from"}, other{"(?i)sqlmap"};
    ASSERT_TRUE(Render(fixtures::document(wd, {wafSite(1, kept)}), wd));
    // As an earlier agent left them: the list's own file, and under the
    // other list's old name a file of another list.
    ASSERT_EQ(::rename((hs + patternDbName(kept)).c_str(), (hs + legacyPatternDbName(kept)).c_str()), 0);
    writeFile(hs + legacyPatternDbName(other), compilePatternList(kept));
    const ino_t old = inode(hs + legacyPatternDbName(kept));

    ASSERT_TRUE(Render(fixtures::document(wd, {wafSite(1, kept), wafSite(2, other)}), wd));
    EXPECT_EQ(inode(hs + patternDbName(kept)), old);
    EXPECT_EQ(readFile(hs + patternDbName(other)), compilePatternList(other));
    EXPECT_FALSE(exists(hs + legacyPatternDbName(kept)));
    EXPECT_FALSE(exists(hs + legacyPatternDbName(other)));
}

}  // namespace
}  // namespace pavix::render
