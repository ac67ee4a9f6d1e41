/*
 * Runs the agent's configuration sync against scripted control planes, mostly with a fake
 * OpenResty executable that notes its calls. RunOnce() fetches the document, renders it into the
 * work directory, has the server test it, then reloads a running master or starts one, and records
 * the version in state.json; a dry run stops after rendering. A failure in the test, reload or
 * start rolls the files back. SyncFixture holds the servers and directories, while some tests
 * build ConfigSync by hand or start the agent binary. PATH, umask and current directory are
 * process-wide, so tests that change them put them back.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "agent/agent.hpp"
#include "agent_settings.hpp"
#include "documents.hpp"
#include "harness.hpp"

using namespace pavix::agent;
using namespace agenttest;

namespace {

constexpr const char* kToken = "s3cret-token";

// Agents made from one fixture share the work directory, so a second one meets the files the first
// left there. The fake executable lies in dir beside work, not inside it, so it does not show in a
// snapshot of work.
struct SyncFixture {
    TempDir dir;
    ScriptedServer master;
    std::optional<ScriptedServer> local;  // 127.0.0.1:9502, when OpenResty "runs"
    std::string work = (dir.path() / "work").string();

    Agent agent(const FakeOpenresty& fake, bool dryRun = false, std::string masterURL = "") {
        return Agent(agentSettings(masterURL.empty() ? master.url() : masterURL, kToken, work,
                                   fake.install(dir.path()), dryRun));
    }
    Agent agentRunning(const std::string& openresty) {
        return Agent(agentSettings(master.url(), kToken, work, openresty, false));
    }
    // Takes the fixed port 9502, which must be free. A failed ASSERT returns from this helper
    // only, not from the calling test.
    void healthAnswers(int status) {
        local.emplace(9502);
        ASSERT_TRUE(local->ok());
        local->route({{"/health", fixed(status, "ok")}});
    }
    std::vector<std::string> calls() const { return FakeOpenresty::calls(dir.path()); }
    std::string conf() const { return work + "/conf/nginx.conf"; }
};

// Runs f with standard error captured; returns what the agent logged.
template <class F>
std::string logged(F&& f) {
    // gtest allows one capture of standard error at a time, so f must not start its own. A failed
    // ASSERT inside f leaves only f, which is why most callers keep the status and check it after
    // the call.
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

TEST(Sync, DryRunRendersOnly) {
    SyncFixture fx;
    fx.master.route({{"/api/node/config", fixed(200, document(7, 2))}});
    Agent a = fx.agent(FakeOpenresty{}, /*dryRun=*/true);
    pavix::Status st;
    std::string log = logged([&] { st = a.RunOnce(); });
    ASSERT_TRUE(st) << st.error().message;

    EXPECT_NE(log.find("[agent] [dry-run] 配置已渲染到 " + fx.work + "（不操作 OpenResty），version=7 sites=2\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(fs::exists(fx.conf()));
    EXPECT_TRUE(fs::exists(fx.work + "/conf/sites/site_2.conf"));
    EXPECT_TRUE(fx.calls().empty());
    EXPECT_FALSE(fs::exists(fx.work + "/state.json"));
    for (const char* sub : {"logs", "run", "cache"}) EXPECT_FALSE(fs::exists(fx.work + "/" + sub)) << sub;
    // The version is taken over in memory even by a dry run, though no state.json records it.
    EXPECT_EQ(a.sync().lastVersion(), 7);
    ASSERT_EQ(fx.master.requests().size(), 1u);
}

// The OpenResty steps of a normal sync, by what the fake executable and the
// health endpoint do.
TEST(Sync, TestsThenReloadsOrStarts) {
    struct Case {
        std::string label;
        int health;  // status of /health; 0: nothing listens
        FakeOpenresty fake;
        std::vector<std::string> steps;  // after the executable; "C" stands for the configuration path
        std::string error;               // empty: success
        std::string logLine;
        bool master = false;  // a master of ours is named by the pid file
    };
    // Two facts choose the step after a passed test. A master named by the pid file is signalled,
    // with /health at 200 or silent alike. Without one, a 200 from /health ends in a failed
    // reload, while silence or a 503 leads to a start.
    const std::vector<Case> cases = {
        {"stopped server is started", 0, {}, {"-t -c C", "-c C"}, "", "[agent] OpenResty 已启动\n"},
        {"running server is signalled to reload", 200, {}, {"-t -c C", "SIGHUP"}, "", "[agent] OpenResty 已优雅重载\n",
         true},
        {"a busy master is signalled too", 0, {}, {"-t -c C", "SIGHUP"}, "", "[agent] OpenResty 已优雅重载\n", true},
        {"unhealthy server counts as stopped", 503, {}, {"-t -c C", "-c C"}, "", "[agent] OpenResty 已启动\n"},
        {"test failure stops everything", 200, {.testStatus = 1}, {"-t -c C"},
         "openresty -t 配置校验失败: exit status 1", "", true},
        // A control byte of it cannot start a line of the agent's log.
        {"test failure carries the server's message", 200,
         {.testStatus = 1, .testOutput = "nginx: [emerg] cannot load certificate \"/w/certs/site_1.crt\"\x1b[2J\n"
                           "nginx: configuration file /w/conf/nginx.conf test failed\n"},
         {"-t -c C"},
         "openresty -t 配置校验失败: exit status 1: nginx: [emerg] cannot load certificate \"/w/certs/site_1.crt\"\\x1b[2J"
         " | nginx: configuration file /w/conf/nginx.conf test failed",
         "", true},
        {"a server that answers without a master of ours cannot be reloaded", 200, {}, {"-t -c C"},
         "reload 失败: no server master of this work directory named by W/run/openresty.pid", ""},
        {"start failure carries its output", 0, {.startStatus = 2, .startOutput = " bind() failed\n"},
         {"-t -c C", "-c C"}, "启动失败: exit status 2: bind() failed", ""},
        {"output of several lines is carried on one line", 0,
         {.startStatus = 1, .startOutput = "nginx: [emerg] bind() failed (98: Address in use)\r\n\nnginx: [emerg] second\n"},
         {"-t -c C", "-c C"}, "启动失败: exit status 1: nginx: [emerg] bind() failed (98: Address in use) | nginx: [emerg] second",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SyncFixture fx;
        fx.master.route({{"/api/node/config", fixed(200, document(42, 1))}});
        if (c.health) fx.healthAnswers(c.health);
        Agent a = fx.agent(c.fake);
        std::unique_ptr<TitledProcess> running;
        if (c.master) running = fakeMaster(fx.work, fx.dir.path());
        pavix::Status st;
        std::string log = logged([&] { st = a.RunOnce(); });
        // The signal is noted when the fake master's shell has taken it.
        if (c.master && c.error.empty()) eventually([&] { return fx.calls().size() == c.steps.size(); });

        std::vector<std::string> want;
        // Only a trailing " C" is replaced: "-t -c C" becomes "-t -c " and the path of nginx.conf,
        // while "SIGHUP" passes unchanged.
        for (auto s : c.steps) want.push_back(s.ends_with(" C") ? s.replace(s.size() - 1, 1, fx.conf()) : s);
        EXPECT_EQ(fx.calls(), want);
        // The test yields the processor to the serving server; a start runs
        // as the agent does, since the server it leaves behind keeps that.
        const int own = ::getpriority(PRIO_PROCESS, 0);
        // 19 is the weakest priority Linux allows, so the sum is capped there: with own at 15, a
        // kTestNiceness above 4 would still give 19. SIGHUP starts no process and so has no entry.
        std::vector<std::string> wantNice;
        for (const auto& s : c.steps)
            if (s != "SIGHUP")
                wantNice.push_back(s.starts_with("-t") ? "-t " + std::to_string(std::min(own + kTestNiceness, 19))
                                                       : "-c " + std::to_string(own));
        EXPECT_EQ(FakeOpenresty::niceness(fx.dir.path()), wantNice);
        // Only an applied document feeds the challenge relay.
        EXPECT_EQ((a.sync().lastCfg() != nullptr), c.error.empty());
        if (c.error.empty()) {
            ASSERT_TRUE(st) << st.error().message;
            EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
            EXPECT_NE(log.find("[agent] 配置已生效: version=42 sites=1\n"), std::string::npos) << log;
            EXPECT_EQ(readFile(fx.work + "/state.json"), "{\"version\":42}");
            // The expected mode is 0644. The record follows the umask, so this needs the tests to
            // run under one such as 022; under 077 the comparison would fail.
            EXPECT_EQ(fs::status(fx.work + "/state.json").permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::others_read);
            EXPECT_EQ(a.sync().lastVersion(), 42);
        } else {
            ASSERT_FALSE(st);
            std::string error = c.error;
            // W stands for the work directory, which is known only at run time. The space and the
            // slash around it are part of the search, so "by W/run/openresty.pid" is changed while
            // the lower-case /w/ paths in the server's messages are left alone.
            if (size_t w = error.find(" W/"); w != std::string::npos) error.replace(w + 1, 1, fx.work);
            EXPECT_EQ(st.error().message, error);
            // The failure itself is the caller's to log.
            EXPECT_EQ(log.substr(log.find('[')), "[agent] 配置 version=42 未生效，工作目录已回滚到上一版配置\n");
            EXPECT_FALSE(fs::exists(fx.work + "/state.json"));
            EXPECT_EQ(a.sync().lastVersion(), 0);
        }
    }
}

TEST(Sync, ExecutableThatCannotRun) {
    SyncFixture fx;
    fx.master.route({{"/api/node/config", fixed(200, document(1, 1))}});
    // A name with a slash is run as given, and the error is that of the exec; the bare name below
    // already fails in the PATH lookup.
    EXPECT_EQ(fx.agentRunning("/nonexistent/openresty").RunOnce().error().message,
              "openresty -t 配置校验失败: fork/exec /nonexistent/openresty: No such file or directory");
    EXPECT_EQ(fx.agentRunning("pavix-no-such-openresty").RunOnce().error().message,
              "openresty -t 配置校验失败: exec: \"pavix-no-such-openresty\": executable file not found in $PATH");

    // A bare name is never taken from the current directory, whatever PATH
    // holds: not through an empty or relative entry, nor when PATH is unset.
    const std::string planted = fx.work + "/pavix-planted-openresty";
    {
        // The script would succeed if it were run, so a lookup that reached the current directory
        // would let RunOnce() pass. Nothing in this test creates the work directory itself; the
        // runs above must have left it in place.
        std::ofstream(planted) << "#!/bin/sh\nexit 0\n";
    }
    fs::permissions(planted, fs::perms::owner_all);
    const std::string oldCwd = fs::current_path();
    const char* oldPath = std::getenv("PATH");
    // Copied at once, because a later setenv may invalidate the pointer that getenv returned.
    const std::string savedPath = oldPath ? oldPath : "";
    fs::current_path(fx.work);
    Agent a = fx.agentRunning("pavix-planted-openresty");
    // By POSIX convention an empty PATH entry means the current directory. The first two values
    // hold nothing but empty entries, the third has an empty one and a dot after a missing
    // directory, and the fourth is the dot alone.
    for (const char* path : {"", ":", "/nonexistent::.", "."}) {
        ::setenv("PATH", path, 1);
        auto st = a.RunOnce();
        ASSERT_FALSE(st) << "PATH=" << path;
        EXPECT_EQ(st.error().message, "openresty -t 配置校验失败: exec: \"pavix-planted-openresty\": "
                                      "executable file not found in $PATH") << "PATH=" << path;
    }
    ::unsetenv("PATH");
    EXPECT_FALSE(a.RunOnce());
    ::setenv("PATH", savedPath.c_str(), 1);
    // Later tests in this process depend on both settings: one of them runs openssl by its bare
    // name.
    fs::current_path(oldCwd);
}

TEST(Sync, UnwritableStateStillApplies) {
    SyncFixture fx;
    fx.master.route({{"/api/node/config", fixed(200, document(9, 0))}});
    fs::create_directories(fx.work + "/state.json");  // not a file, so it cannot be written
    Agent a = fx.agent(FakeOpenresty{});
    pavix::Status st;
    std::string log = logged([&] { st = a.RunOnce(); });
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_NE(log.find("[agent] 配置已生效: version=9 sites=0\n"), std::string::npos) << log;
    EXPECT_EQ(a.sync().lastVersion(), 9);
    // Confirms that the write really fails here, so the successful run above did get past an
    // unwritten record.
    EXPECT_FALSE(saveState(fx.work, 9));
}

// The state record is the agent's own file: the service's umask decides who
// reads a new one, and an operator's chmod of an existing one stays.
TEST(Sync, StateRecordFollowsTheUmask) {
    SyncFixture fx;
    fx.master.route({{"/api/node/config", fixed(200, document(9, 0))}});
    Agent a = fx.agent(FakeOpenresty{});
    const std::string state = fx.work + "/state.json";
    // The umask holds for the whole process, server threads included. It is restored before the
    // first ASSERT, which could leave the test early.
    const mode_t before = ::umask(027);
    pavix::Status first, second;
    logged([&] { first = a.RunOnce(); });
    const auto created = fs::status(state).permissions() & fs::perms::all;
    // 0600 differs from the 0640 that a new file gets under umask 027, so a second run that put a
    // fresh file in place without carrying over the old mode would be noticed.
    fs::permissions(state, fs::perms::owner_read | fs::perms::owner_write);
    logged([&] { second = a.RunOnce(); });
    ::umask(before);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(created, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readFile(state), "{\"version\":9}");
}

TEST(Sync, FetchFailures) {
    // The message takes the first 512 bytes of the body and trims them afterwards. The newline and
    // two spaces use up three of those bytes, so 512 - 3 = 509 x remain.
    const std::string longBody = "\n  " + std::string(2000, 'x');
    // 512 = 170 * 3 + 2, so the expected text ends with two of the three bytes of the 171st
    // character: the cut counts bytes and does not move back to a character border.
    std::string cjk;
    for (int i = 0; i < 200; ++i) cjk += "错";  // 600 bytes; the cut falls inside a character
    struct Case {
        std::string label;
        Reply reply;
        std::string error;  // exact, or a prefix when it ends in "*"
    };
    const std::vector<Case> cases = {
        {"status with long body", {500, longBody}, "拉取配置 HTTP 500: " + std::string(509, 'x')},
        {"status with short body", {403, " forbidden \r\n"}, "拉取配置 HTTP 403: forbidden"},
        {"cut inside a character", {502, cjk}, "拉取配置 HTTP 502: " + cjk.substr(0, 512)},
        {"redirect is not followed", {302, "", "http://127.0.0.1:1/elsewhere"}, "拉取配置 HTTP 302: "},
        {"undecodable body", {200, "<html>not json</html>"}, "配置解析失败: *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SyncFixture fx;
        fx.master.route({{"/api/node/config", [&](const Recorded&) { return c.reply; }}});
        Agent a = fx.agent(FakeOpenresty{});
        auto st = a.RunOnce();
        ASSERT_FALSE(st);
        if (c.error.back() == '*') {
            EXPECT_EQ(st.error().message.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << st.error().message;
        } else {
            EXPECT_EQ(st.error().message, c.error);
        }
        // A failed fetch is not retried within the run. Following the redirect would lead to port
        // 1 and give a connection error in place of the HTTP 302 text.
        EXPECT_EQ(fx.master.requests().size(), 1u);
        EXPECT_FALSE((a.sync().lastCfg() != nullptr));
        EXPECT_TRUE(fx.calls().empty());
    }
}

// A body that breaks off is read as far as it came, like any body whose
// reading fails midway.
TEST(Sync, ReplyCutShort) {
    struct Case {
        std::string raw;
        std::string errorPrefix;
    };
    // Both replies announce 1000 bytes and send far fewer. The status line has arrived by then, so
    // the 500 is still reported as an HTTP error, and the 200 fails in the decoder and not as a
    // transport error.
    const std::vector<Case> cases = {
        {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1000\r\n\r\n  partial body ",
         "拉取配置 HTTP 500: partial body"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"version\":1,\"sites\":[", "配置解析失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errorPrefix);
        TempDir dir;
        RawReplyServer server(c.raw);
        Agent a(agentSettings(server.url(), kToken, dir.str(), "/bin/true", true));
        auto st = a.RunOnce();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message.rfind(c.errorPrefix, 0), 0u) << st.error().message;
        // A prefix that ends in a space is followed by the decoder's own words, so its start is
        // all that is checked. The HTTP 500 text is complete and must match exactly, with the
        // blanks around the partial body trimmed.
        if (c.errorPrefix.back() == ' ') continue;
        EXPECT_EQ(st.error().message, c.errorPrefix);
    }
}

TEST(Sync, UnreachableMasterErrorNamesUrlButNoSecrets) {
    SyncFixture fx;
    FakeOpenresty fake;
    Agent a = fx.agent(fake, false, "http://user:pw@127.0.0.1:1");
    auto st = a.RunOnce();
    ASSERT_FALSE(st);
    const std::string& msg = st.error().message;
    // User name and password are masked together as ***, while host, port and path stay readable
    // for whoever has to find the wrong setting.
    EXPECT_EQ(msg.rfind("Get \"http://***@127.0.0.1:1/api/node/config\": ", 0), 0u) << msg;
    EXPECT_EQ(msg.find(kToken), std::string::npos);
    EXPECT_EQ(msg.find("pw"), std::string::npos);

    EXPECT_FALSE(fx.agent(fake, false, "ftp://127.0.0.1:1").RunOnce());  // only HTTP and HTTPS are spoken
}

TEST(Sync, MasterWithoutSchemeIsNotGuessed) {
    SyncFixture fx;
    fx.master.route({{"/api/node/config", fixed(200, document(1, 1))}});
    FakeOpenresty fake;
    const std::string bare = fx.master.url().substr(std::string("http://").size());
    Agent a = fx.agent(fake, true, bare);
    auto st = a.RunOnce();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "Get \"" + bare + "/api/node/config\": unsupported protocol scheme \"\"");
    EXPECT_TRUE(fx.master.requests().empty());

    EXPECT_TRUE(fx.agent(fake, true, "HTTP://" + bare).RunOnce());  // schemes are case-insensitive
}

TEST(Sync, RequestUrlAndHeaders) {
    struct Case {
        std::string suffix;  // appended to the server's base URL
        std::string path;
    };
    // Trailing slashes of the base URL are dropped before the API path is added, but a path within
    // the base is kept: "/prefix/" gives /prefix/api/node/config, without a double slash.
    for (const Case& c : std::vector<Case>{{"", "/api/node/config"},
                                           {"///", "/api/node/config"},
                                           {"/prefix/", "/prefix/api/node/config"}}) {
        SCOPED_TRACE(c.suffix);
        SyncFixture fx;
        fx.master.handle(fixed(200, document(3, 0)));
        Agent a = fx.agent(FakeOpenresty{}, true, fx.master.url() + c.suffix);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(a.RunOnce());
        testing::internal::GetCapturedStderr();
        auto reqs = fx.master.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "GET");
        EXPECT_EQ(reqs[0].path, c.path);
        EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kToken);
        EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
        EXPECT_EQ(reqs[0].body, "");
    }
    EXPECT_EQ(ControlPlane("///", "").baseURL(), "");
}

// Every file of the work directory the agent renders, by relative path.
std::map<std::string, std::string> snapshot(const fs::path& work) {
    // Maps each relative path to a digest of the content, so comparing two snapshots finds added,
    // removed and changed files. Modes, times and empty directories are not covered.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(work)) {
        if (!e.is_regular_file()) continue;
        files[fs::relative(e.path(), work).string()] = digest(readFile(e.path()));
    }
    return files;
}

// A change the server refuses, or cannot take, leaves every file as the
// running server uses it, and the scripts never see the new document.
TEST(Sync, RefusedChangeIsRolledBack) {
    struct Case {
        std::string label;
        int health;
        FakeOpenresty fake;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"test refused", 200, {.testStatus = 1}, "openresty -t 配置校验失败: exit status 1"},
        {"reload failed", 200, {}, "reload 失败: no server master of this work directory named by W/run/openresty.pid"},
        {"start failed", 0, {.startStatus = 1, .startOutput = "bind failed"}, "启动失败: exit status 1: bind failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SyncFixture fx;
        // Version 1 has sites 1 to 3; version 2 drops site 3 and adds site 4.
        std::atomic<int> version{1};
        // The handler runs on a server thread while the test changes version, hence the atomic.
        // Setting it to 2 later makes the same route serve the changed document.
        fx.master.route({{"/api/node/config", [&](const Recorded&) {
                              return Reply{200, version == 1 ? document(1, 3) : document(2, 4)};
                          }}});
        if (c.health) fx.healthAnswers(c.health);
        std::unique_ptr<TitledProcess> running;
        // With /health at 200 the first sync needs a master to signal, or it would itself fail at
        // the reload. With nothing listening it starts the server instead.
        if (c.health) running = fakeMaster(fx.work, fx.dir.path());
        Agent good = fx.agent(FakeOpenresty{});
        logged([&] { ASSERT_TRUE(good.RunOnce()); });
        // Its master gone, a server that answers cannot take the reload.
        if (c.label == "reload failed") running->end();
        // This text is not what version 1 renders, so the snapshots can match afterwards only if
        // the rollback restores the bytes that were on disk, not a new rendering of version 1.
        writeFile(fx.work + "/conf/sites/site_3.conf", "# site 3 as the server runs it\n");
        const auto before = snapshot(fx.work);

        version = 2;
        // A second agent, which has applied nothing itself. Making it installs the fake executable
        // anew, so the script has to be edited after this line.
        Agent a = fx.agent(c.fake);
        // The test sees the new server files but the old scripts' copy.
        const fs::path seen = fx.dir.path() / "seen-at-test";
        const std::string script = (fx.dir.path() / "fake-openresty").string();
        std::string text = readFile(script);
        // The inserted shell line acts on calls with -t and copies the scripts' document and site
        // 4's file into seen. The rollback removes that state again, so this copy is the only view
        // of what lay on disk during the test.
        text.insert(text.find("case"), "[ \"$1\" = -t ] && { cat '" + fx.work + "/conf/pavix_config.json' '" + fx.work +
                                           "/conf/sites/site_4.conf' > '" + seen.string() + "'; }\n");
        writeFile(script, text);
        pavix::Status st;
        std::string log = logged([&] { st = a.RunOnce(); });
        ASSERT_FALSE(st);
        std::string error = c.error;
        if (size_t w = error.find(" W/"); w != std::string::npos) error.replace(w + 1, 1, fx.work);
        // The message goes on with what the pid file holds.
        EXPECT_TRUE(st.error().message.starts_with(error)) << st.error().message;
        EXPECT_NE(log.find("[agent] 配置 version=2 未生效，工作目录已回滚到上一版配置\n"), std::string::npos) << log;
        EXPECT_EQ(countLines(log, "\n"), 1u) << log;
        EXPECT_EQ(snapshot(fx.work), before);
        // The relay goes on from the applied document.
        ASSERT_TRUE((a.sync().lastCfg() != nullptr));
        // This agent never applied a document, so version 1 must come from what the first one left
        // in the work directory. In TestsThenReloadsOrStarts there is no earlier sync, and
        // lastCfg() stays null after a failure.
        EXPECT_EQ(a.sync().lastCfg()->Version, 1);
        // Version 1 in the scripts' document beside site 4's new server file shows the order of
        // writing: the document for the scripts is not replaced before the server has accepted the
        // configuration.
        const std::string atTest = readFile(seen);
        EXPECT_NE(atTest.find("\"version\": 1"), std::string::npos) << atTest.substr(0, 200);
        EXPECT_NE(atTest.find("server_name s4.example.com"), std::string::npos);
    }
}

// A control plane that sends more than the bound is cut off while the body
// arrives, whether or not it announced the length.
TEST(Sync, OversizeReplyIsRefused) {
    const std::string big(3 * 1024 * 1024, ' ');
    struct Case {
        std::string label;
        std::string raw;
    };
    // The first reply can be refused from its header alone. The second gives no length, so the
    // excess can be found only by counting the bytes as they arrive.
    const std::vector<Case> cases = {
        {"announced", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big},
        {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        RawReplyServer server(c.raw);
        ControlPlane controlPlane(server.url(), kToken);
        // The bound has to be set before controlPlane is moved into sync, since this object no
        // longer owns the client afterwards.
        controlPlane.client().setMaxBody(1024 * 1024);
        EdgeServer edge("/bin/true", dir.str());
        ConfigSync sync(std::move(controlPlane), edge, dir.str(), true);
        auto st = sync.syncOnce();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message,
                  "Get \"" + server.url() + "/api/node/config\": reply body larger than the limit of 1 MB; refused");
    }
    // The bound is on the body: a reply just at it still counts.
    TempDir dir;
    std::string doc = document(1, 0);
    RawReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(doc.size()) + "\r\n\r\n" + doc);
    ControlPlane controlPlane(server.url(), kToken);
    controlPlane.client().setMaxBody(doc.size());
    EdgeServer edge("/bin/true", dir.str());
    ConfigSync sync(std::move(controlPlane), edge, dir.str(), true);
    logged([&] { EXPECT_TRUE(sync.syncOnce()); });
}

// The agent itself against a control plane that streams without end: the
// reply is cut off at the bound, and the agent's memory stays near it.
TEST(Sync, EndlessReplyEndsAtTheBound) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // The port was left at 0 for bind, so the kernel picked a free one; it is read back here to
    // build the URL.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::atomic<size_t> sent{0};
    std::thread streaming([&] {
        int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)!::read(c, buf, sizeof buf);
        // Neither a length nor chunked coding is announced, so by the rules of HTTP the body lasts
        // until the connection closes.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
        (void)!::write(c, head.data(), head.size());
        const std::string chunk(1 << 20, ' ');
        // At most 1024 chunks of 1 MiB, four times the agent's bound of 256 MB, so the thread ends
        // even if the agent reads on. A failed write means that the agent has hung up.
        for (int i = 0; i < 1024; ++i) {
            if (::write(c, chunk.data(), chunk.size()) <= 0) break;
            sent += chunk.size();
        }
        ::close(c);
    });

    TempDir dir;
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    const fs::path log = dir.path() / "agent.log";
    // A process of its own lets the agent's peak memory be measured apart from the test's. If the
    // exec fails, the child leaves with 127, which the check below tells from the agent's own exit
    // status of 1.
    pid_t pid = ::fork();
    if (pid == 0) {
        FILE* f = std::fopen(log.c_str(), "w");
        if (f) ::dup2(fileno(f), STDERR_FILENO);
        ::execl(PAVIX_AGENT_BIN, PAVIX_AGENT_BIN, "-once", "-dry-run", "-master", url.c_str(), "-token", kToken,
                "-workdir", dir.str().c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    // wait4 fills this for the one child it waits for, so processes started by other tests do not
    // count. On Linux ru_maxrss is in KiB.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    // If the agent never connected, the thread still sits in accept(). Shutting down the listener
    // first wakes it, so the join returns.
    streaming.join();

    std::printf("endless reply: %zu MB sent, agent peak RSS %ld MB\n", sent.load() >> 20, usage.ru_maxrss / 1024);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(readFile(log).find("[agent] 同步失败: Get \"" + url +
                                 "/api/node/config\": reply body larger than the limit of 256 MB; refused\n"),
              std::string::npos)
        << readFile(log);
    // A chunk counts as sent once the kernel has buffered it, so the figure can exceed the 256 MB
    // that the agent accepts; 300 leaves room for those buffers.
    EXPECT_LT(sent.load(), size_t{300} << 20);
    // A body of unknown length grows by doubling: while it is copied, the old
    // and the new buffer are held together, below twice the bound.
    EXPECT_LT(usage.ru_maxrss, 560L * 1024) << "peak RSS " << usage.ru_maxrss / 1024 << " MB";
}

TEST(Sync, ErrorBodyReading) {
    EXPECT_EQ(readAll(""), "");
    EXPECT_EQ(readAll(" \t\n"), "");
    // The literal is split because a hex escape takes in every hex digit that follows, and the b
    // of busy is one. The bytes are U+00A0 in front and U+3000 behind.
    EXPECT_EQ(readAll("\xc2\xa0" "busy\xe3\x80\x80"), "busy");  // Unicode spaces trimmed too
    // The b is byte 513 and is lost to the cut at 512. Trimming before the cut would have kept
    // "ab".
    EXPECT_EQ(readAll(std::string(511, ' ') + "ab"), "a");
}

}  // namespace

namespace {

// A control plane whose certificate no authority signed is refused before
// any request, and so before the token is sent.
TEST(Sync, UnverifiedCertificateIsRefused) {
    TempDir dir;
    std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
    // Needs the openssl program in PATH. The certificate is signed with its own key and is valid
    // for a day from now, so its age is not the reason for the refusal.
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " + key +
                      " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    httplib::SSLServer server(cert.c_str(), key.c_str());
    std::atomic<int> requests{0};
    // Counts GET requests on any path. The TLS handshake comes before the request, so a client
    // that rejects the certificate never gets here.
    server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content(document(1, 0), "application/json");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::string url = "https://127.0.0.1:" + std::to_string(port);
    Agent a(agentSettings(url, kToken, (dir.path() / "w").string(), "/bin/true", true));
    auto st = a.RunOnce();
    // The server is stopped and its thread joined before the assertions: a fatal one returns from
    // the test, and destroying a std::thread that is still joinable ends the whole program.
    server.stop();
    serving.join();

    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message.rfind("Get \"" + url + "/api/node/config\": ", 0), 0u) << st.error().message;
    EXPECT_NE(st.error().message.find("certificate"), std::string::npos) << st.error().message;
    EXPECT_EQ(requests, 0);
}

}  // namespace
