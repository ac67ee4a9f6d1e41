/*
 * Feeds argument lists to parseCommandLine and compares what comes back, then runs the agent as a
 * process with such lists. Each test walks a table: accepted input is checked by a callback on the
 * parsed Options, refused input by its exact kind and message, and the process runs by exit status
 * and a piece of the output. The process runs share one scripted control plane, which must have
 * recorded no request once the table is done.
 */
#include <gtest/gtest.h>

#include "agent/cli.hpp"
#include "harness.hpp"

using namespace pavix::agent;
using namespace agenttest;

namespace {

// The callback looks just at the fields its case is about, so a wrong value in another field goes
// unnoticed there; the "defaults" case is the one that covers the options together.
struct ParseCase {
    std::string label;
    std::vector<std::string> args;
    std::function<void(const Options&)> check;
};

TEST(CommandLine, AcceptsEveryOptionSpelling) {
    // The number cases follow the prefix: 0x10 is 1*16 = 16, and 0_17 is octal with a separator,
    // 1*8 + 7 = 15.
    const std::vector<ParseCase> cases = {
        {"defaults", {},
         [](const Options& o) {
             EXPECT_EQ(o.master, "http://127.0.0.1:8080");
             EXPECT_EQ(o.name, "node1");
             EXPECT_EQ(o.token, "");
             EXPECT_EQ(o.workdir, "/usr/local/pavix/node");
             EXPECT_EQ(o.openresty, "openresty");
             EXPECT_FALSE(o.dryRun);
             EXPECT_FALSE(o.once);
             EXPECT_EQ(o.interval, 10);
         }},
        {"separate values", {"-master", "https://m/", "-name", "n2", "-token", "t", "-workdir", "/w", "-openresty", "/bin/or", "-interval", "3"},
         [](const Options& o) {
             EXPECT_EQ(o.master, "https://m/");
             EXPECT_EQ(o.name, "n2");
             EXPECT_EQ(o.token, "t");
             EXPECT_EQ(o.workdir, "/w");
             EXPECT_EQ(o.openresty, "/bin/or");
             EXPECT_EQ(o.interval, 3);
         }},
        {"two dashes and =", {"--token=a=b", "--name", "x", "-workdir="},
         [](const Options& o) {
             // The first = ends the name, so any later one belongs to the value.
             EXPECT_EQ(o.token, "a=b");
             EXPECT_EQ(o.name, "x");
             // An empty value after = counts as given: it replaces the default directory, and no
             // further argument is taken for it.
             EXPECT_EQ(o.workdir, "");
         }},
        {"booleans by name", {"-once", "--dry-run"},
         [](const Options& o) {
             EXPECT_TRUE(o.once);
             EXPECT_TRUE(o.dryRun);
         }},
        {"booleans with values", {"-once=true", "-dry-run=false", "-once=0", "-once=T"},
         [](const Options& o) {
             // Arguments apply from left to right: true, then 0, then T leaves once set, which
             // also shows that T is read as true.
             EXPECT_TRUE(o.once);
             EXPECT_FALSE(o.dryRun);
         }},
        // A boolean never takes the next argument: "false" is the first non-option.
        {"boolean does not consume", {"-once", "false", "-token", "t"},
         [](const Options& o) {
             EXPECT_TRUE(o.once);
             EXPECT_EQ(o.token, "");
             EXPECT_EQ(o.rest, (std::vector<std::string>{"false", "-token", "t"}));
         }},
        {"value may begin with a dash", {"-name", "-token", "-interval", "-3"},
         [](const Options& o) {
             // The argument after -name is taken whatever it looks like, so -token here is a name
             // and not an option. Likewise -3 parses as a number; the demand for an interval above
             // 0 comes later, as an exit status of 1.
             EXPECT_EQ(o.name, "-token");
             EXPECT_EQ(o.interval, -3);
         }},
        {"integer notations", {"-interval=0x10"}, [](const Options& o) { EXPECT_EQ(o.interval, 16); }},
        {"octal and separators", {"-interval", "0_17"}, [](const Options& o) { EXPECT_EQ(o.interval, 15); }},
        {"stops at non-option", {"-token", "t", "run", "-once"},
         [](const Options& o) {
             EXPECT_EQ(o.token, "t");
             EXPECT_FALSE(o.once);
             EXPECT_EQ(o.rest, (std::vector<std::string>{"run", "-once"}));
         }},
        {"stops after --", {"--", "-once"},
         [](const Options& o) {
             EXPECT_FALSE(o.once);
             // The -- itself is dropped from rest, unlike the lone dash of the next case, which
             // stays there as the first of two arguments.
             EXPECT_EQ(o.rest, (std::vector<std::string>{"-once"}));
         }},
        {"lone dash is an argument", {"-", "-once"},
         [](const Options& o) {
             EXPECT_FALSE(o.once);
             EXPECT_EQ(o.rest.size(), 2u);
         }},
        {"last value wins", {"-token", "a", "-token", "b"}, [](const Options& o) { EXPECT_EQ(o.token, "b"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ParseResult r = parseCommandLine(c.args);
        // ASSERT ends the whole test at the first failed parse, because the callback would
        // otherwise judge options that were never filled in.
        ASSERT_EQ(r.kind, ParseResult::Ok) << r.error;
        c.check(r.options);
    }
}

TEST(CommandLine, RejectsBadOptionsAndRecognisesHelp) {
    struct Case {
        std::vector<std::string> args;
        ParseResult::Kind kind;
        std::string error;
    };
    // Messages are compared whole. Twenty nines are a well-formed number beyond 64 bits, hence
    // "value out of range", while 1.5 and 1__0 are no integers at all and give "parse error". Help
    // is recognised after valid options too, and carries no error text.
    const std::vector<Case> cases = {
        {{"-x"}, ParseResult::Bad, "flag provided but not defined: -x"},
        {{"-tok", "t"}, ParseResult::Bad, "flag provided but not defined: -tok"},  // no abbreviations
        {{"-Once"}, ParseResult::Bad, "flag provided but not defined: -Once"},
        {{"-once=maybe"}, ParseResult::Bad, "invalid boolean value \"maybe\" for -once: parse error"},
        {{"-interval", "abc"}, ParseResult::Bad, "invalid value \"abc\" for flag -interval: parse error"},
        {{"-interval=1.5"}, ParseResult::Bad, "invalid value \"1.5\" for flag -interval: parse error"},
        {{"-interval", "99999999999999999999"}, ParseResult::Bad,
         "invalid value \"99999999999999999999\" for flag -interval: value out of range"},
        {{"-interval=1__0"}, ParseResult::Bad, "invalid value \"1__0\" for flag -interval: parse error"},
        {{"-token"}, ParseResult::Bad, "flag needs an argument: -token"},
        {{"---token", "t"}, ParseResult::Bad, "bad flag syntax: ---token"},
        {{"-=x"}, ParseResult::Bad, "bad flag syntax: -=x"},
        {{"-h"}, ParseResult::Help, ""},
        {{"--help"}, ParseResult::Help, ""},
        {{"-token", "t", "-help"}, ParseResult::Help, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ParseResult r = parseCommandLine(c.args);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.error, c.error);
    }
}

// The process-level contract: exit statuses, where the usage goes, and that
// nothing is sent before the options are known to be usable.
TEST(CommandLine, ExitStatusesAndMessages) {
    TempDir dir;
    ScriptedServer master;
    ASSERT_TRUE(master.ok());
    // Any request would be answered and recorded, so one sent too early shows up in the check
    // after the loop.
    master.handle(fixed(200, "{}"));
    // Status 0 is for help, 2 for a command line that does not parse, and 1 for one that parses
    // but holds unusable values. An empty expected string skips its search.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string inStdout;
        std::string inStderr;
    };
    const std::string m = master.url();
    const std::vector<Case> cases = {
        {{"-h"}, 0, "", "节点 token（主控添加节点时生成） (default \"\")"},
        {{"--help"}, 0, "", "心跳间隔（秒） (default 10)"},
        {{"-bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of "},
        {{"-interval", "x", "-token", "t"}, 2, "", "仅渲染配置到工作目录，不操作 OpenResty (default false)"},
        {{"-master", m, "-once"}, 1, "", " 必须提供 -token（在主控「节点管理」添加节点后获取）\n"},
        {{"-master", m, "-token", "", "-once"}, 1, "", "必须提供 -token"},
        {{"-master", m, "-token", "t", "-interval", "0", "-workdir", (dir.path() / "w").string()}, 1, "",
         "[agent] 退出: 心跳间隔必须大于 0 秒（-interval=0）"},
        {{"-master", m, "-token", "t", "-interval=-5", "-workdir", (dir.path() / "w").string()}, 1, "",
         "[agent] 退出: 心跳间隔必须大于 0 秒（-interval=-5）"},
        {{"-master", m, "-token", "abc\nX-Injected: 1", "-once"}, 1, "", "-token 含有控制字符"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // The counter gives each run its own log file, so text from an earlier case cannot satisfy
        // a later one.
        AgentProcess p(c.args, dir.path() / ("log" + std::to_string(n++)));
        EXPECT_EQ(p.wait(), c.status);
        if (!c.inStdout.empty()) {
            EXPECT_NE(p.out().find(c.inStdout), std::string::npos) << p.out();
        }
        if (!c.inStderr.empty()) {
            EXPECT_NE(p.log().find(c.inStderr), std::string::npos) << p.log();
        }
        // The usage text, asked for or not, goes to standard error alone.
        EXPECT_EQ(p.out(), "");
    }
    EXPECT_TRUE(master.requests().empty());
    // The interval cases name this directory and carry a usable token, so its absence shows that
    // the interval is refused before the work directory is created.
    EXPECT_FALSE(fs::exists(dir.path() / "w"));
}

}  // namespace
