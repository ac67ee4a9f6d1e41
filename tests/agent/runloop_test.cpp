#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>

#include "documents.hpp"
#include "harness.hpp"

using namespace agenttest;
using namespace std::chrono_literals;

namespace {

constexpr const char* kToken = "SECRET-TOKEN-9f3a";

// A control plane whose answers the test changes while the agent runs.
struct LiveMaster {
    std::atomic<int> configStatus{200};
    std::atomic<long long> configVersion{7};
    std::atomic<int> heartbeatStatus{200};
    std::atomic<long long> heartbeatVersion{7};
    std::atomic<int> statsStatus{200};
    std::atomic<int> slowHeartbeats{0};  // how many of the next heartbeats take 3.2 s
    ScriptedServer server;

    LiveMaster() {
        server.route({
            {"/api/node/config",
             [this](const Recorded&) {
                 int s = configStatus;
                 return s == 200 ? Reply{200, document(configVersion, 1)} : Reply{s, "down"};
             }},
            {"/api/node/heartbeat",
             [this](const Recorded&) {
                 if (slowHeartbeats > 0) {
                     --slowHeartbeats;
                     std::this_thread::sleep_for(3200ms);
                 }
                 int s = heartbeatStatus;
                 if (s != 200) return Reply{s, "nope"};
                 return Reply{200, "{\"config_version\":" + std::to_string(heartbeatVersion) + "}"};
             }},
            {"/api/node/stats",
             [this](const Recorded& r) {
                 int s = statsStatus;
                 if (s == 200) {
                     std::lock_guard lock(mu);
                     accepted.push_back(r.body);
                 }
                 return Reply{s, ""};
             }},
        });
    }
    std::vector<std::string> acceptedUploads() {
        std::lock_guard lock(mu);
        return accepted;
    }
    std::mutex mu;
    std::vector<std::string> accepted;  // bodies of uploads answered 200
    size_t heartbeats() const { return server.requestsTo("/api/node/heartbeat").size(); }
};

struct LoopFixture {
    TempDir dir;
    LiveMaster master;
    std::string work = (dir.path() / "work").string();
    std::string fake = FakeOpenresty{}.install(dir.path());

    std::vector<std::string> args(bool dryRun, const std::string& masterURL = "") const {
        std::vector<std::string> a = {"-master", masterURL.empty() ? master.server.url() : masterURL,
                                      "-token",  kToken,
                                      "-name",   "edge-7",
                                      "-workdir", work,
                                      "-openresty", fake,
                                      "-interval", "1"};
        if (dryRun) a.push_back("-dry-run");
        return a;
    }
    std::vector<std::string> calls() const { return FakeOpenresty::calls(dir.path()); }
    bool waitForHeartbeats(size_t more) const {
        size_t target = master.heartbeats() + more;
        return eventually([&] { return master.heartbeats() >= target; }, 10s);
    }
};

const std::vector<std::string> kFastStats = {"PAVIX_TEST_STATS_PERIOD_MS=300"};

TEST(RunLoop, ContinuousDryRun) {
    LoopFixture fx;
    ScriptedServer local(9502);  // must see nothing in dry-run mode
    ASSERT_TRUE(local.ok());
    local.handle(fixed(200, "{\"records\":[],\"blacklisted\":5}"));
    std::string masked = "http://user:pw@127.0.0.1:" + std::to_string(fx.master.server.port()) + "/";
    AgentProcess agent(fx.args(true, masked), fx.dir.path() / "agent.log", kFastStats);

    ASSERT_TRUE(agent.waitForLog("version=7 sites=1\n")) << agent.log();
    EXPECT_NE(agent.log().find("[agent] 启动: master=http://***@127.0.0.1:" +
                               std::to_string(fx.master.server.port()) + " node=edge-7 workdir=" + fx.work +
                               " dryrun=true\n"),
              std::string::npos)
        << agent.log();
    ASSERT_TRUE(fx.waitForHeartbeats(2));
    for (const auto& beat : fx.master.server.requestsTo("/api/node/heartbeat")) {
        EXPECT_NE(beat.body.find("\"edge_status\":\"stopped\""), std::string::npos);
        EXPECT_NE(beat.body.find("\"blacklisted\":0}"), std::string::npos);
    }
    EXPECT_EQ(agent.log().find("检测到配置版本变化"), std::string::npos) << agent.log();

    fx.master.configVersion = 8;
    fx.master.heartbeatVersion = 8;
    ASSERT_TRUE(agent.waitForLog("[agent] 检测到配置版本变化 7 -> 8，开始同步\n")) << agent.log();
    ASSERT_TRUE(agent.waitForLog("（不操作 OpenResty），version=8 sites=1\n")) << agent.log();
    agent.stop();

    const std::string log = agent.log();
    EXPECT_TRUE(local.requests().empty());
    EXPECT_TRUE(fx.calls().empty());
    for (const char* sub : {"logs", "run", "cache"}) EXPECT_FALSE(fs::exists(fx.work + "/" + sub)) << sub;
    EXPECT_EQ(log.find("未运行"), std::string::npos) << log;
    EXPECT_EQ(log.find(kToken), std::string::npos) << log;
    EXPECT_EQ(log.find("pw@"), std::string::npos) << log;
}

TEST(RunLoop, VersionDifferenceTriggersSync) {
    LoopFixture fx;
    ScriptedServer local(9502);
    ASSERT_TRUE(local.ok());
    local.route({{"/health", fixed(200)}});
    auto running = fakeMaster(fx.work, fx.dir.path());
    AgentProcess agent(fx.args(false), fx.dir.path() / "agent.log");

    ASSERT_TRUE(agent.waitForLog("[agent] 配置已生效: version=7 sites=1\n")) << agent.log();
    for (const char* sub : {"logs", "run", "cache"}) EXPECT_TRUE(fs::is_directory(fx.work + "/" + sub)) << sub;
    ASSERT_TRUE(fx.waitForHeartbeats(2));
    EXPECT_EQ(agent.log().find("检测到配置版本变化"), std::string::npos) << agent.log();
    EXPECT_EQ(fx.master.server.requestsTo("/api/node/config").size(), 1u);

    // A lower version is applied like a higher one, and only once.
    fx.master.configVersion = 3;
    fx.master.heartbeatVersion = 3;
    ASSERT_TRUE(agent.waitForLog("[agent] 配置已生效: version=3 sites=1\n")) << agent.log();
    ASSERT_TRUE(fx.waitForHeartbeats(2));
    agent.stop();
    const std::string log = agent.log();
    EXPECT_EQ(countLines(log, "[agent] 检测到配置版本变化 7 -> 3，开始同步\n"), 1u) << log;
    EXPECT_EQ(countLines(log, "检测到配置版本变化"), 1u) << log;
    EXPECT_EQ(readFile(fx.work + "/state.json"), "{\"version\":3}");
}

TEST(RunLoop, FailingSyncIsRetriedEveryHeartbeat) {
    LoopFixture fx;
    fx.master.configStatus = 500;
    fx.master.heartbeatVersion = 4;
    AgentProcess agent(fx.args(true), fx.dir.path() / "agent.log");

    ASSERT_TRUE(agent.waitForLog("[agent] 初始同步失败(将继续重试): 拉取配置 HTTP 500: down\n")) << agent.log();
    ASSERT_TRUE(eventually([&] { return countLines(agent.log(), "[agent] 配置同步失败: 拉取配置 HTTP 500: down\n") >= 2; }))
        << agent.log();
    EXPECT_GE(countLines(agent.log(), "[agent] 检测到配置版本变化 0 -> 4，开始同步\n"), 2u);

    fx.master.configVersion = 4;
    fx.master.configStatus = 200;
    ASSERT_TRUE(agent.waitForLog("version=4 sites=1\n")) << agent.log();
    size_t changes = countLines(agent.log(), "检测到配置版本变化");
    ASSERT_TRUE(fx.waitForHeartbeats(2));
    EXPECT_EQ(countLines(agent.log(), "检测到配置版本变化"), changes) << agent.log();

    fx.master.heartbeatStatus = 401;
    ASSERT_TRUE(agent.waitForLog("[agent] 心跳失败: 心跳 HTTP 401: nope\n")) << agent.log();
}

TEST(RunLoop, StatisticsTickRelaysAndRestartsServer) {
    LoopFixture fx;
    AgentProcess agent(fx.args(false), fx.dir.path() / "agent.log", kFastStats);

    // Nothing listens locally: the read fails, and the server is tested and started.
    ASSERT_TRUE(agent.waitForLog("[agent] 检测到 OpenResty 未运行，尝试拉起\n")) << agent.log();
    ASSERT_TRUE(eventually([&] { return fx.calls().size() >= 4; })) << agent.log();
    {
        std::string log = agent.log();
        size_t readFailed = log.find("[agent] 统计上报失败: 读取本地统计失败: Get \"http://127.0.0.1:9502/stats\": ");
        // The upload and the start run on threads of their own: either may
        // speak first.
        ASSERT_NE(readFailed, std::string::npos) << log;
        auto calls = fx.calls();
        EXPECT_EQ(calls[2], "-t -c " + fx.work + "/conf/nginx.conf");
        EXPECT_EQ(calls[3], "-c " + fx.work + "/conf/nginx.conf");
    }

    // The server is up: records are relayed, the blacklist count reaches the
    // next heartbeats, and nothing is restarted.
    ScriptedServer local(9502);
    ASSERT_TRUE(local.ok());
    local.route({{"/health", fixed(200)},
                 {"/stats", fixed(200, "{\"records\":[{\"ts\":60,\"site_id\":1,\"requests\":2},"
                                       "{\"ts\":60,\"site_id\":2,\"requests\":1}],\"blacklisted\":3}")}});
    ASSERT_TRUE(agent.waitForLog("[agent] 已上报 2 条分钟统计\n")) << agent.log();
    ASSERT_TRUE(eventually([&] {
        auto beats = fx.master.server.requestsTo("/api/node/heartbeat");
        return !beats.empty() && beats.back().body.find("\"edge_status\":\"running\"") != std::string::npos &&
               beats.back().body.find("\"blacklisted\":3}") != std::string::npos;
    })) << agent.log();
    size_t restarts = countLines(agent.log(), "未运行");

    // Refused uploads keep their records: while the control plane answers
    // 500 they pile up, oldest first, and the first upload it takes carries
    // all of them. Each read hands out a minute of its own.
    std::atomic<int> reads{0};
    local.route({{"/health", fixed(200)},
                 {"/stats", [&](const Recorded&) {
                      std::string ts = std::to_string(60 * (1000 + ++reads));
                      return Reply{200, "{\"records\":[{\"ts\":" + ts + ",\"site_id\":1,\"requests\":2},"
                                        "{\"ts\":" + ts + ",\"site_id\":2,\"requests\":1}]}"};
                  }}});
    fx.master.statsStatus = 500;
    ASSERT_TRUE(agent.waitForLog("[agent] 统计上报失败: 统计上报 HTTP 500（4 条分钟统计留待重发）\n")) << agent.log();
    local.route({{"/health", fixed(200)}, {"/stats", fixed(200, "{\"records\":[]}")}});
    fx.master.statsStatus = 200;
    ASSERT_TRUE(eventually([&] { return !fs::exists(fs::path(fx.work) / "stats_spool.json"); })) << agent.log();
    agent.stop();
    EXPECT_EQ(countLines(agent.log(), "未运行"), restarts) << agent.log();
    std::string accepted;
    for (const auto& body : fx.master.acceptedUploads()) accepted += body;
    ASSERT_GE(reads, 2);
    for (int n = 1; n <= reads; ++n)
        EXPECT_EQ(countLines(accepted, "\"ts\":" + std::to_string(60 * (1000 + n)) + ","), 2u) << n << accepted;
}

// A stop signal that comes while a read's records exist only in the agent's
// memory takes effect once they are on disk.
TEST(RunLoop, StopSignalWaitsUntilReadRecordsAreKept) {
    LoopFixture fx;
    // Refused uploads, so the records can only be kept in the spool: one that
    // went through before the stop took effect would leave no spool behind.
    fx.master.statsStatus = 500;
    ScriptedServer local(9502);
    ASSERT_TRUE(local.ok());
    std::atomic<bool> reading{false};
    local.route({{"/health", fixed(200)},
                 {"/stats", [&](const Recorded&) {
                      reading = true;
                      std::this_thread::sleep_for(1500ms);
                      return Reply{200, "{\"records\":[{\"ts\":60,\"site_id\":1,\"requests\":2}]}"};
                  }}});
    AgentProcess agent(fx.args(false), fx.dir.path() / "agent.log", kFastStats);
    ASSERT_TRUE(eventually([&] { return reading.load(); })) << agent.log();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 128 + SIGTERM);
    EXPECT_EQ(readFile(fs::path(fx.work) / "stats_spool.json"),
              "{\"records\":[{\"ts\":60,\"site_id\":1,\"requests\":2,\"bytes_out\":0,\"s2xx\":0,\"s3xx\":0,"
              "\"s4xx\":0,\"s5xx\":0,\"cache_hit\":0}]}");
}

TEST(RunLoop, StartupDirectoryFailureEndsProcess) {
    // The error names the level that is in the way.
    for (std::string inTheWay : {"/logs", ""}) {
        SCOPED_TRACE("a file at work" + inTheWay);
        LoopFixture fx;
        fs::create_directories(fs::path(fx.work).parent_path());
        if (!inTheWay.empty()) fs::create_directories(fx.work);
        writeFile(fx.work + inTheWay, "a file where a directory belongs");
        AgentProcess agent(fx.args(false), fx.dir.path() / "agent.log");
        EXPECT_EQ(agent.wait(), 1);
        EXPECT_NE(agent.log().find("[agent] 退出: mkdir " + fx.work + inTheWay + ": Not a directory\n"),
                  std::string::npos)
            << agent.log();
        EXPECT_TRUE(fx.master.server.requests().empty());
    }
}

// A tick that arrives while the loop is busy waits; further ticks of the same
// timer are dropped, so a slow exchange is followed by one tick, not a burst.
TEST(RunLoop, LateTicksDoNotBurst) {
    LoopFixture fx;
    fx.master.slowHeartbeats = 1;
    AgentProcess agent(fx.args(true), fx.dir.path() / "agent.log");
    ASSERT_TRUE(eventually([&] { return fx.master.heartbeats() >= 3; }, 15s)) << agent.log();
    agent.stop();
    auto beats = fx.master.server.requestsTo("/api/node/heartbeat");
    // beats[0] took 3.2 s; the three ticks due meanwhile collapse into beats[1],
    // and the next regular tick follows about 0.8 s later.
    auto gap = beats[2].at - beats[1].at;
    EXPECT_GE(gap, 250ms) << "ticks queued during a slow heartbeat were served in a burst";
    EXPECT_GE(beats[1].at - beats[0].at, 3100ms);
}

// An OpenResty test that hangs is killed with everything it started after
// the time limit, the sync fails with a sentence saying so, and heartbeats
// keep their period meanwhile.
TEST(RunLoop, HungChildIsKilledWhileHeartbeatsGoOn) {
    LoopFixture fx;
    const fs::path sleeper = fx.dir.path() / "sleeper.pid";
    writeFile(fx.fake, "#!/bin/sh\n"
                       "echo \"$*\" >> '" + (fx.dir.path() / "fake-openresty.calls").string() + "'\n"
                       "[ \"$1\" = -t ] || exit 0\n"
                       "sleep 1000 & echo $! > '" + sleeper.string() + "'\n"
                       "wait\n");
    AgentProcess agent(fx.args(false), fx.dir.path() / "agent.log", {"PAVIX_TEST_CHILD_LIMIT_MS=3500"});

    ASSERT_TRUE(eventually([&] { return fs::exists(sleeper) && !readFile(sleeper).empty(); })) << agent.log();
    const size_t before = fx.master.heartbeats();
    ASSERT_TRUE(agent.waitForLog("[agent] 初始同步失败(将继续重试): openresty -t 配置校验失败: no exit within 3.5s; killed\n"))
        << agent.log();
    // About three periods passed while the test hung.
    EXPECT_GE(fx.master.heartbeats() - before, 2u) << agent.log();
    const pid_t pid = std::stoi(readFile(sleeper));
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 2s)) << "the hung test's child outlived it";
    // The next heartbeat retries the sync.
    ASSERT_TRUE(agent.waitForLog("[agent] 检测到配置版本变化 0 -> 7，开始同步\n")) << agent.log();
}

// A server master that lives but does not answer is reloaded, never joined by
// a second server; once it is gone, the next heartbeat starts one.
TEST(RunLoop, HeartbeatStartsServerOnlyWithoutLiveMaster) {
    LoopFixture fx;
    fs::create_directories(fx.work + "/run");
    // A process titled as the master of this work directory's server stands
    // for a busy master.
    const std::string conf = fx.work + "/conf/nginx.conf";
    TitledProcess busy("nginx: master process /usr/sbin/nginx -c " + conf, fx.dir.path() / "fake-openresty.calls");
    const pid_t master = busy.pid;
    writeFile(fx.work + "/run/openresty.pid", std::to_string(master) + "\n");
    AgentProcess agent(fx.args(false), fx.dir.path() / "agent.log");

    const std::string slow = "[agent] OpenResty 主进程 " + std::to_string(master) + " 仍在运行但健康检查无应答，不重复启动\n";
    ASSERT_TRUE(agent.waitForLog(slow)) << agent.log();
    ASSERT_TRUE(fx.waitForHeartbeats(3));
    EXPECT_EQ(fx.calls(), (std::vector<std::string>{"-t -c " + conf, "SIGHUP"}));
    EXPECT_EQ(countLines(agent.log(), "不重复启动"), 1u) << agent.log();

    busy.end();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent.waitForLog("[agent] 检测到 OpenResty 未运行，尝试拉起\n", 3s)) << agent.log();
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 2500ms);
    ASSERT_TRUE(eventually([&] { return fx.calls().size() >= 4; })) << agent.log();
    EXPECT_EQ(fx.calls()[2], "-t -c " + conf);
    EXPECT_EQ(fx.calls()[3], "-c " + conf);
}

// A pid file left from before a reboot may name another server of the host
// (one with a configuration of its own), or a program that merely names our
// configuration (an editor, a pager): neither is a master of ours, so the
// heartbeat starts the server rather than signalling the stranger.
TEST(RunLoop, StalePidFileNamingAStrangerIsNoMaster) {
    for (const bool server : {true, false}) {
        SCOPED_TRACE(server ? "another server" : "a pager on our configuration");
        LoopFixture fx;
        fs::create_directories(fx.work + "/run");
        const std::string conf = fx.work + "/conf/nginx.conf";
        TitledProcess other(server ? "nginx: master process /usr/sbin/nginx -c /etc/nginx/nginx.conf"
                                   : "less " + conf);
        writeFile(fx.work + "/run/openresty.pid", std::to_string(other.pid) + "\n");
        AgentProcess agent(fx.args(false), fx.dir.path() / "agent.log");

        ASSERT_TRUE(agent.waitForLog("[agent] 检测到 OpenResty 未运行，尝试拉起\n")) << agent.log();
        ASSERT_TRUE(eventually([&] { return fx.calls().size() >= 2; })) << agent.log();
        EXPECT_EQ(fx.calls()[0], "-t -c " + conf);
        EXPECT_EQ(fx.calls()[1], "-c " + conf);
        EXPECT_EQ(countLines(agent.log(), "不重复启动"), 0u) << agent.log();
    }
}

// Leftovers of our server are told by a file they hold under our logs. A
// server of another node on the host (in a container, say) may use the same
// work directory path inside its own mount namespace: its processes hold a
// file of that path, but not ours, and are never asked to go. A leftover
// whose log was removed while open (to free a full disk) is still ours.
TEST(RunLoop, LeftoversAreThoseHoldingOurLogs) {
    for (const bool otherNamespace : {true, false}) {
        SCOPED_TRACE(otherNamespace ? "same path in another mount namespace" : "our log removed while held");
        LoopFixture fx;
        const std::string logs = fx.work + "/logs";
        fs::create_directories(logs);
        const std::string hold = "exec bash -c \"exec -a 'nginx: worker process' sleep 1000 3>>'" + logs + "/error.log'\"";
        pid_t holder = ::fork();
        if (holder == 0) {
            if (otherNamespace) {
                const std::string script = "mount -t tmpfs none '" + logs + "' && " + hold;
                ::execl("/usr/bin/unshare", "unshare", "-m", "--propagation", "private", "sh", "-c", script.c_str(),
                        static_cast<char*>(nullptr));
            } else {
                ::execl("/bin/sh", "sh", "-c", hold.c_str(), static_cast<char*>(nullptr));
            }
            ::_exit(127);
        }
        struct Reap {
            pid_t pid;
            ~Reap() {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        } reap{holder};
        ASSERT_TRUE(eventually([&] {
            return readFile("/proc/" + std::to_string(holder) + "/cmdline").starts_with("nginx: worker process") &&
                   fs::exists("/proc/" + std::to_string(holder) + "/fd/3");
        }));
        if (!otherNamespace) fs::remove(logs + "/error.log");
        AgentProcess agent(fx.args(false), fx.dir.path() / "agent.log");

        ASSERT_TRUE(agent.waitForLog("[agent] 检测到 OpenResty 未运行，尝试拉起\n")) << agent.log();
        const std::string retired = "遗留进程 " + std::to_string(holder) + " 已令其退出";
        if (otherNamespace) {
            ASSERT_TRUE(fx.waitForHeartbeats(2));
            EXPECT_EQ(::waitpid(holder, nullptr, WNOHANG), 0) << "the other node's process was stopped";
            EXPECT_EQ(agent.log().find(retired), std::string::npos) << agent.log();
        } else {
            EXPECT_NE(agent.log().find(retired), std::string::npos) << agent.log();
            EXPECT_TRUE(eventually([&] { return ::waitpid(holder, nullptr, WNOHANG) == holder; }));
        }
    }
}

}  // namespace

namespace {

// The server's output runs to several lines; in the agent's log it is one,
// so every line of the log starts with the time.
TEST(RunLoop, EveryLogLineStartsWithTheTime) {
    LoopFixture fx;
    FakeOpenresty failing;
    failing.startStatus = 1;
    failing.startOutput = "nginx: [emerg] bind() to 0.0.0.0:80 failed\nnginx: [emerg] still could not bind()\n";
    fx.fake = failing.install(fx.dir.path());
    AgentProcess agent(fx.args(false), fx.dir.path() / "agent.log");

    ASSERT_TRUE(agent.waitForLog("[agent] 拉起 OpenResty 失败: 启动失败: exit status 1: nginx: [emerg] bind() to "
                                 "0.0.0.0:80 failed | nginx: [emerg] still could not bind()\n"))
        << agent.log();
    ScriptedServer local(9502);
    ASSERT_TRUE(local.ok());
    local.route({{"/health", fixed(200)}});
    // A server answers, but no master of ours is named: nothing to signal.
    ASSERT_TRUE(agent.waitForLog("[agent] 配置同步失败: reload 失败: no server master of this work directory named by " +
                                 fx.work + "/run/openresty.pid\n"))
        << agent.log();
    agent.stop();

    const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[agent\] .*)");
    std::istringstream lines(agent.log());
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
}

}  // namespace

namespace {

// Resident memory of a process in kB, from its status file.
long residentKB(pid_t pid) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// One document with a huge name must not keep its memory once normal
// documents replace it.
TEST(RunLoop, MemoryReturnsAfterALargeDocument) {
    TempDir dir;
    std::atomic<long long> version{1};
    const std::string normal = document(1, 1);
    std::string huge = normal;
    huge.replace(huge.find("\"node1\""), 7, "\"" + std::string(200 << 20, 'n') + "\"");
    ScriptedServer master;
    ASSERT_TRUE(master.ok());
    master.route({{"/api/node/config",
                   [&](const Recorded&) {
                       if (version == 1) return Reply{200, huge};
                       std::string doc = normal;
                       doc.replace(0, doc.find(','), "{\"version\":" + std::to_string(version));
                       return Reply{200, doc};
                   }},
                  {"/api/node/heartbeat", [&](const Recorded&) {
                       return Reply{200, "{\"config_version\":" + std::to_string(version) + "}"};
                   }}});
    const std::string work = (dir.path() / "work").string();
    AgentProcess agent({"-master", master.url(), "-token", kToken, "-workdir", work, "-openresty", "/bin/false",
                        "-interval", "1", "-dry-run"},
                       dir.path() / "agent.log");
    ASSERT_TRUE(agent.waitForLog("version=1 sites=1\n", 60s)) << agent.log().substr(0, 2000);
    const long peak = residentKB(agent.pid());
    version = 2;
    ASSERT_TRUE(agent.waitForLog("version=2 sites=1\n", 30s)) << agent.log().substr(0, 2000);
    version = 3;
    ASSERT_TRUE(agent.waitForLog("version=3 sites=1\n", 30s)) << agent.log().substr(0, 2000);
    const long after = residentKB(agent.pid());
    std::printf("agent resident memory: %ld kB holding the 200 MB name, %ld kB after later documents\n", peak, after);
    EXPECT_GT(peak, 200L << 10);
    EXPECT_LT(after, 64L << 10);
}

}  // namespace
