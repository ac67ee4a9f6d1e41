// The agent against a real server: one-shot syncs start and then reload the
// launcher-provided OpenResty, which answers on its local health endpoint.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <sstream>

#include "agent/http_client.hpp"
#include "agent/orphans.hpp"
#include "agent/procfs.hpp"
#include "edgeconf/codec.hpp"
#include "render/render.hpp"
#include "render/update.hpp"
#include "documents.hpp"
#include "harness.hpp"

using namespace agenttest;
using namespace std::chrono_literals;

namespace {

// Stops the server the test started, by the pid it wrote, on every path.
struct ServerGuard {
    fs::path pidFile;
    ~ServerGuard() {
        std::vector<pid_t> pids;
        std::string text = readFile(pidFile);
        if (!text.empty() && std::stoi(text) > 1) pids.push_back(std::stoi(text));
        // A test that fails half way may leave a server its pid file does not name.
        for (int orphan : pavix::agent::orphanedServerProcesses(pidFile.parent_path().parent_path() / "logs/"))
            pids.push_back(orphan);
        for (pid_t pid : pids) ::kill(pid, SIGTERM);
        for (pid_t pid : pids) eventually([&] { return ::kill(pid, 0) != 0; }, 10s);
    }
};

bool healthAnswers() {
    pavix::agent::HttpClient client(2s);
    pavix::agent::HttpRequest req;
    req.url = "http://127.0.0.1:9502/health";
    req.direct = true;
    auto resp = client.send(req);
    return resp && resp->status == 200 && resp->body == "ok";
}

// A new node comes up with one command: the work directory does not exist.
TEST(EndToEnd, OnceStartsThenReloadsRealServer) {
    TempDir dir;
    const fs::path work = dir.path() / "work";
    ServerGuard guard{work / "run/openresty.pid"};

    std::atomic<long long> version{5};
    ScriptedServer master;
    ASSERT_TRUE(master.ok());
    // Version 6 adds a site: a server file changes, so the server reloads.
    master.route({{"/api/node/config", [&](const Recorded&) {
                       return Reply{200, document(version, version == 5 ? 2 : 3, (work / "cache").string())};
                   }}});
    const std::vector<std::string> args = {"-once",    "-master",    master.url(),       "-token", "e2e-token",
                                           "-workdir", work.string(), "-openresty", PAVIX_LAUNCHER};

    ASSERT_FALSE(healthAnswers());
    {
        AgentProcess agent(args, dir.path() / "first.log");
        ASSERT_EQ(agent.wait(60s), 0) << agent.log() << readFile(work / "logs/error.log");
        EXPECT_NE(agent.log().find("[agent] OpenResty 已启动\n"), std::string::npos) << agent.log();
        EXPECT_NE(agent.log().find("[agent] 配置已生效: version=5 sites=2\n"), std::string::npos) << agent.log();
    }
    // Sites 1 and 2 proxy to 18001 and 18002; nothing listens there.
    EXPECT_EQ(readFile(work / "state.json"), "{\"version\":5}");
    for (const char* sub : {"logs", "run", "cache"}) EXPECT_TRUE(fs::is_directory(work / sub)) << sub;
    ASSERT_TRUE(eventually(healthAnswers, 10s)) << readFile(work / "logs/error.log");
    const std::string firstPid = readFile(work / "run/openresty.pid");

    version = 6;
    {
        AgentProcess agent(args, dir.path() / "second.log");
        ASSERT_EQ(agent.wait(60s), 0) << agent.log() << readFile(work / "logs/error.log");
        EXPECT_NE(agent.log().find("[agent] OpenResty 已优雅重载\n"), std::string::npos) << agent.log();
        EXPECT_EQ(agent.log().find("已启动"), std::string::npos) << agent.log();
    }
    EXPECT_EQ(readFile(work / "state.json"), "{\"version\":6}");
    EXPECT_TRUE(healthAnswers());
    // A reload keeps the same master process.
    EXPECT_EQ(readFile(work / "run/openresty.pid"), firstPid);
    EXPECT_EQ(master.requestsTo("/api/node/config").size(), 2u);
}

// The start time of a process, in clock ticks since boot.
std::string startTime(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;
    return field;
}

std::vector<pid_t> serverWorkers(pid_t master) {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = readFile(e.path() / "stat");
        if (stat.empty()) continue;
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == master && state != "Z") found.push_back(std::stoi(name));
    }
    std::sort(found.begin(), found.end());
    return found;
}


// A work directory whose files the server's unprivileged workers can read.
fs::path openWorkdir(const TempDir& dir) {
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const fs::path work = dir.path() / "work";
    for (const char* sub : {"logs", "run", "cache"}) fs::create_directories(work / sub);
    return work;
}

// One site, s1.example.com, refusing one URI; with `badCertificate` it also
// carries a certificate and key that are no PEM at all. With `serverChange`
// the main configuration differs from one version to the next, so each
// version is tested and reloaded; otherwise versions differ only in what the
// scripts read.
std::string ruleDocument(long long version, const std::string& refusedUri, const fs::path& cache,
                         bool badCertificate = false, bool serverChange = false, int sites = 1) {
    std::string doc = document(version, sites, cache.string());
    if (serverChange) doc.replace(doc.find("\"10m\""), 5, "\"" + std::to_string(10 + version) + "m\"");
    const std::string waf = "\"waf\":{\"ip_blacklist\":[],\"ip_whitelist\":[],\"uri_blacklist\":[\"" + refusedUri +
                            "\"],\"ua_blacklist\":[]},";
    std::string site = waf;
    if (badCertificate) site += "\"ssl\":{\"cert\":\"not a certificate\",\"key\":\"nor a key\",\"force_https\":false},";
    doc.insert(doc.find("\"websocket\""), site);
    return doc;
}

// A control plane whose version `version` refuses "/rule-<version>"; its
// heartbeat announces the same version, so raising it publishes the next.
void publishRuleVersions(ScriptedServer& master, const std::atomic<long long>& version, const fs::path& work,
                         bool serverChange) {
    master.route({{"/api/node/config",
                   [&version, work, serverChange](const Recorded&) {
                       return Reply{200, ruleDocument(version, "/rule-" + std::to_string(version), work / "cache",
                                                      false, serverChange)};
                   }},
                  {"/api/node/heartbeat", [&version](const Recorded&) {
                       return Reply{200, "{\"config_version\":" + std::to_string(version) + "}"};
                   }}});
}

// A node under test: its control plane publishes rule versions, and the
// guard stops whatever server the test leaves behind.
struct RuleNode {
    RuleNode(const fs::path& work, long long first, bool serverChange = false)
        : guard{work / "run/openresty.pid"}, version{first} {
        publishRuleVersions(master, version, work, serverChange);
    }
    std::vector<std::string> agentArgs(const fs::path& work, const std::string& openresty,
                                       const std::string& interval) const {
        return {"-master", master.url(), "-token",     "e2e-token", "-workdir", work.string(),
                "-openresty", openresty,  "-interval", interval};
    }
    ServerGuard guard;
    std::atomic<long long> version;
    ScriptedServer master;
};

int siteStatus(const std::string& path) {
    pavix::agent::HttpClient client(5s);
    pavix::agent::HttpRequest req;
    req.url = "http://127.0.0.1" + path;
    req.headers = {"Host: s1.example.com"};
    req.direct = true;
    auto resp = client.send(req);
    return resp ? static_cast<int>(resp->status) : -1;
}

// Every file the agent renders and the server's pid file, by relative path.
std::map<std::string, std::string> snapshot(const fs::path& work) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(work)) {
        std::string rel = fs::relative(e.path(), work).string();
        // The lock file names the agent that ran last.
        if (!e.is_regular_file() || rel.starts_with("logs/") || rel.starts_with("cache/") || rel == "filler" ||
            rel == "agent.lock")
            continue;
        files[rel] = digest(readFile(e.path()));
    }
    return files;
}

int runLauncher(const std::vector<std::string>& args) {
    std::string cmd = std::string("'") + PAVIX_LAUNCHER + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

struct OnceAgent {
    std::string masterURL;
    fs::path work;
    fs::path logDir;
    int runs = 0;

    // Exit status of one -once sync; its log lands in `log`.
    int sync(std::string& log) {
        AgentProcess agent({"-once", "-master", masterURL, "-token", "e2e-token", "-workdir", work.string(),
                            "-openresty", PAVIX_LAUNCHER},
                           logDir / ("once-" + std::to_string(++runs) + ".log"));
        int status = agent.wait(60s);
        log = agent.log();
        return status;
    }
};

// A document whose certificate is no PEM fails the server's test: every file
// stays as the running server uses it, the refused rule never reaches the
// scripts, and a restart of the server comes up on the last good set.
TEST(EndToEnd, RefusedCertificateChangesNothing) {
    TempDir dir;
    const fs::path work = openWorkdir(dir);
    ServerGuard guard{work / "run/openresty.pid"};
    std::atomic<bool> broken{false};
    ScriptedServer master;
    ASSERT_TRUE(master.ok());
    master.route({{"/api/node/config", [&](const Recorded&) {
                       return Reply{200, broken ? ruleDocument(2, "/new-rule", work / "cache", true)
                                                : ruleDocument(1, "/old-rule", work / "cache")};
                   }}});
    OnceAgent agent{master.url(), work, dir.path()};
    std::string log;
    ASSERT_EQ(agent.sync(log), 0) << log << readFile(work / "logs/error.log");
    ASSERT_TRUE(eventually(healthAnswers, 10s));
    ASSERT_EQ(siteStatus("/old-rule"), 403);
    ASSERT_NE(siteStatus("/new-rule"), 403);
    const auto before = snapshot(work);

    broken = true;
    ASSERT_EQ(agent.sync(log), 1) << log;
    EXPECT_NE(log.find("[agent] 配置 version=2 未生效，工作目录已回滚到上一版配置\n"), std::string::npos) << log;
    // The server's own message, on the one line of the failure, names the file.
    const size_t failure = log.find("[agent] 同步失败: openresty -t 配置校验失败: exit status 1: ");
    ASSERT_NE(failure, std::string::npos) << log;
    const std::string line = log.substr(failure, log.find('\n', failure) - failure);
    EXPECT_NE(line.find("[emerg] "), std::string::npos) << line;
    EXPECT_NE(line.find(": cannot load certificate \"" + (work / "certs/site_1.crt").string() + "\""),
              std::string::npos)
        << line;
    EXPECT_TRUE(line.ends_with(" test failed")) << line;
    EXPECT_EQ(snapshot(work), before);
    EXPECT_FALSE(fs::exists(work / ".staging"));
    EXPECT_FALSE(fs::exists(work / ".previous"));
    // The workers poll the scripts' copy every second.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(siteStatus("/old-rule"), 403);
    EXPECT_NE(siteStatus("/new-rule"), 403);

    const std::string conf = (work / "conf/nginx.conf").string();
    ASSERT_EQ(runLauncher({"-s", "stop", "-c", conf}), 0);
    ASSERT_TRUE(eventually([] { return !healthAnswers(); }, 10s));
    ASSERT_EQ(runLauncher({"-c", conf}), 0) << readFile(work / "logs/error.log");
    ASSERT_TRUE(eventually(healthAnswers, 10s));
    EXPECT_EQ(siteStatus("/old-rule"), 403);
    EXPECT_NE(siteStatus("/new-rule"), 403);
}

// A 24 MB file system over the work directory, so a test can fill it (the
// tests run in a mount namespace of their own). Declared before the server's
// guard, it is unmounted after the server on it stopped.
struct SmallDisk {
    explicit SmallDisk(const fs::path& work) : at(work) {
        fs::create_directories(work);
        mounted = ::mount("tmpfs", work.c_str(), "tmpfs", 0, "size=24m,mode=0755") == 0;
        error = errno;
    }
    ~SmallDisk() {
        if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
    fs::path at;
    bool mounted;
    int error;
};

// A full disk fails the sync before anything live changes; once there is
// room, the next sync applies.
TEST(EndToEnd, FullDiskLeavesNothingHalfWritten) {
    TempDir dir;
    const fs::path work = dir.path() / "work";
    SmallDisk disk{work};
    ASSERT_TRUE(disk.mounted) << std::strerror(disk.error);
    openWorkdir(dir);
    ServerGuard guard{work / "run/openresty.pid"};
    std::atomic<int> version{1};
    ScriptedServer master;
    ASSERT_TRUE(master.ok());
    master.route({{"/api/node/config", [&](const Recorded&) {
                       return Reply{200, version == 1 ? ruleDocument(1, "/old-rule", work / "cache")
                                                      : ruleDocument(2, "/new-rule", work / "cache", false, true, 60)};
                   }}});
    OnceAgent agent{master.url(), work, dir.path()};
    std::string log;
    ASSERT_EQ(agent.sync(log), 0) << log << readFile(work / "logs/error.log");
    ASSERT_TRUE(eventually(healthAnswers, 10s));
    ASSERT_EQ(siteStatus("/old-rule"), 403);

    // Fill the disk, then free a little: some files of the new set (its
    // main configuration and 59 more sites) fit, the whole set does not.
    ASSERT_NE(std::system(("dd if=/dev/zero of='" + (work / "filler").string() + "' bs=64k 2>/dev/null").c_str()), -1);
    ASSERT_EQ(std::system(("truncate -s -48k '" + (work / "filler").string() + "'").c_str()), 0);
    const auto before = snapshot(work);
    ASSERT_FALSE(before.at("run/openresty.pid").empty());

    version = 2;
    ASSERT_EQ(agent.sync(log), 1) << log;
    EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
    EXPECT_NE(log.find("[agent] 配置 version=2 未生效，工作目录已回滚到上一版配置\n"), std::string::npos) << log;
    EXPECT_EQ(snapshot(work), before);
    EXPECT_FALSE(fs::exists(work / ".staging"));
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(healthAnswers());
    EXPECT_EQ(siteStatus("/old-rule"), 403);
    EXPECT_NE(siteStatus("/new-rule"), 403);

    fs::remove(work / "filler");
    ASSERT_EQ(agent.sync(log), 0) << log;
    EXPECT_NE(log.find("[agent] OpenResty 已优雅重载\n"), std::string::npos) << log;
    EXPECT_TRUE(eventually([] { return siteStatus("/new-rule") == 403; }, 5s));
    EXPECT_EQ(readFile(work / "run/openresty.pid"), before.at("run/openresty.pid"));
}

// Every process of the machine, by /proc.
std::vector<pid_t> allProcesses() {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

// The processes whose parent is `pid`.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> out;
    for (pid_t p : allProcesses()) {
        auto status = pavix::agent::processStatus(p);
        if (status && status->parent == pid) out.push_back(p);
    }
    return out;
}

// Kills the server of `work` outright, every process of it wherever it
// stands: the master named by the pid file, its workers, and any worker that
// a reload or another start forked a moment before, which would go on
// answering without a master. Every process of a server holds its error log
// open; masters go first, so none is left to fork a replacement.
void killServer(const fs::path& work) {
    const std::string logs = (work / "logs").string();
    for (const char* title : {"nginx: master", "nginx:"})
        for (pid_t p : allProcesses())
            if (pavix::agent::processTitle(p).starts_with(title) && pavix::agent::holdsFileUnder(p, logs))
                ::kill(p, SIGKILL);
}

// A server killed outright or stopped is started again by the next
// heartbeat, well before a statistics period.
TEST(EndToEnd, DeadServerIsBackWithinAHeartbeat) {
    TempDir dir;
    const fs::path work = openWorkdir(dir);
    ServerGuard guard{work / "run/openresty.pid"};
    ScriptedServer master;
    ASSERT_TRUE(master.ok());
    master.route({{"/api/node/config", [&](const Recorded&) { return Reply{200, document(3, 1, (work / "cache").string())}; }},
                  {"/api/node/heartbeat", [&](const Recorded&) { return Reply{200, "{\"config_version\":3}"}; }}});
    constexpr auto kInterval = 2s;
    AgentProcess agent({"-master", master.url(), "-token", "e2e-token", "-workdir", work.string(), "-openresty",
                        PAVIX_LAUNCHER, "-interval", "2"},
                       dir.path() / "agent.log");
    ASSERT_TRUE(agent.waitForLog("[agent] 配置已生效: version=3 sites=1\n", 60s)) << agent.log();
    ASSERT_TRUE(eventually(healthAnswers, 10s));

    auto measure = [&](const char* label) {
        const auto down = std::chrono::steady_clock::now();
        EXPECT_TRUE(eventually(healthAnswers, 30s)) << label << "\n" << agent.log();
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - down);
        std::printf("%s: back after %lld ms (heartbeat interval %lld ms)\n", label,
                    static_cast<long long>(took.count()),
                    static_cast<long long>(std::chrono::milliseconds(kInterval).count()));
        EXPECT_LT(took, kInterval + 5s) << label;
    };

    pid_t pid = std::stoi(readFile(work / "run/openresty.pid"));
    killServer(work);
    ASSERT_TRUE(eventually([] { return !healthAnswers(); }, 5s)) << agent.log();
    measure("kill -9 of master and workers");
    EXPECT_NE(readFile(work / "run/openresty.pid"), std::to_string(pid) + "\n");

    const std::string conf = (work / "conf/nginx.conf").string();
    ASSERT_EQ(runLauncher({"-s", "stop", "-c", conf}), 0);
    ASSERT_TRUE(eventually([] { return !healthAnswers(); }, 5s));
    measure("-s stop");
    EXPECT_EQ(countLines(agent.log(), "[agent] 检测到 OpenResty 未运行，尝试拉起\n"), 2u) << agent.log();
}

// A start on a full disk: the master cannot write its pid file, says so and
// the start fails, yet the master runs on with the pid file left empty.
// Once there is room, a sync must not try to reload through that empty
// file (it would fail with "invalid PID number" for ever): it replaces the
// master it cannot name with a server started anew.
TEST(EndToEnd, StartOnAFullDiskLeavesNoServerBehindItsPidFile) {
    TempDir dir;
    const fs::path work = dir.path() / "work";
    SmallDisk disk{work};
    ASSERT_TRUE(disk.mounted) << std::strerror(disk.error);
    openWorkdir(dir);
    RuleNode node{work, 1};
    ASSERT_TRUE(node.master.ok());
    {
        AgentProcess agent(node.agentArgs(work, PAVIX_LAUNCHER, "2"), dir.path() / "agent.log");
        ASSERT_TRUE(agent.waitForLog("[agent] 配置已生效: version=1 sites=1\n", 60s)) << agent.log();
        ASSERT_TRUE(eventually(healthAnswers, 10s));

        // The server dies and the disk fills while the agent is held, so its
        // next heartbeat meets both at once.
        agent.signal(SIGSTOP);
        killServer(work);
        ASSERT_TRUE(eventually([] { return !healthAnswers(); }, 5s)) << agent.log();
        fs::remove(work / "run/openresty.pid");
        ASSERT_NE(std::system(("dd if=/dev/zero of='" + (work / "filler").string() + "' bs=4k 2>/dev/null").c_str()), -1);
        agent.signal(SIGCONT);

        ASSERT_TRUE(agent.waitForLog("[agent] 拉起 OpenResty 失败: 启动失败: ", 20s)) << agent.log();
        agent.stop();
        const std::string log = agent.log();
        const size_t failed = log.find("[agent] 拉起 OpenResty 失败: 启动失败: ");
        const std::string line = log.substr(failed, log.find('\n', failed) - failed);
        EXPECT_NE(line.find("\"" + (work / "run/openresty.pid").string() + "\" failed (28: No space left on device)"),
                  std::string::npos)
            << log;
        EXPECT_EQ(countLines(log, "[agent] OpenResty 已启动\n"), 1u) << "a start that failed was reported as one\n" << log;
    }
    ASSERT_EQ(readFile(work / "run/openresty.pid"), "");
    ASSERT_TRUE(eventually(healthAnswers, 5s));

    fs::remove(work / "filler");
    node.version = 2;
    OnceAgent once{node.master.url(), work, dir.path()};
    std::string log;
    ASSERT_EQ(once.sync(log), 0) << log;
    EXPECT_NE(log.find("[agent] OpenResty 主进程已不在，遗留进程 "), std::string::npos) << log;
    EXPECT_NE(log.find("[agent] OpenResty 已启动\n"), std::string::npos) << log;
    EXPECT_TRUE(eventually([] { return siteStatus("/rule-2") == 403; }, 5s));
    EXPECT_FALSE(readFile(work / "run/openresty.pid").empty());
}

// An agent killed while it installed a new set, then a reboot: the control
// plane is out of reach, so no sync gets through, and the heartbeat starts
// the server. It comes up on the last accepted set, not on the half-installed
// one.
TEST(EndToEnd, StartAfterAgentKilledMidInstallUsesLastAcceptedSet) {
    TempDir dir;
    const fs::path work = openWorkdir(dir);
    ServerGuard guard{work / "run/openresty.pid"};
    std::atomic<int> configStatus{200};
    ScriptedServer master;
    ASSERT_TRUE(master.ok());
    master.route({{"/api/node/config",
                   [&](const Recorded&) {
                       return configStatus == 200 ? Reply{200, document(1, 1, (work / "cache").string())}
                                                  : Reply{configStatus, "down"};
                   }},
                  {"/api/node/heartbeat", [&](const Recorded&) { return Reply{200, "{\"config_version\":2}"}; }}});
    OnceAgent once{master.url(), work, dir.path()};
    std::string log;
    ASSERT_EQ(once.sync(log), 0) << log << readFile(work / "logs/error.log");
    const std::string conf = (work / "conf/nginx.conf").string();
    ASSERT_EQ(runLauncher({"-s", "stop", "-c", conf}), 0);
    ASSERT_TRUE(eventually([] { return !healthAnswers(); }, 10s));
    auto accepted = snapshot(work);
    accepted.erase("run/openresty.pid");

    // Version 2 adds a site; the agent ends after placing the server's files.
    pid_t killed = ::fork();
    if (killed == 0) {
        auto doc = pavix::edgeconf::decodeConfig(document(2, 2, (work / "cache").string()));
        if (!doc) ::_exit(2);
        auto update = pavix::render::Update::stage(*doc, work.string());
        if (!update || !update->install()) ::_exit(3);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(fs::exists(work / "conf/sites/site_2.conf"));

    configStatus = 500;
    AgentProcess agent({"-master", master.url(), "-token", "e2e-token", "-workdir", work.string(), "-openresty",
                        PAVIX_LAUNCHER, "-interval", "1"},
                       dir.path() / "agent.log");
    ASSERT_TRUE(agent.waitForLog("[agent] OpenResty 已启动\n", 30s)) << agent.log();
    EXPECT_TRUE(eventually(healthAnswers, 10s)) << agent.log();
    EXPECT_NE(agent.log().find("[agent] 上次同步未完成（进程中断），已恢复上一版配置文件\n"), std::string::npos)
        << agent.log();
    EXPECT_FALSE(fs::exists(work / "conf/sites/site_2.conf"));
    auto now = snapshot(work);
    now.erase("run/openresty.pid");
    EXPECT_EQ(now, accepted);
    EXPECT_FALSE(fs::exists(work / ".previous"));
}

// A master killed while its workers live: they go on answering, but no
// reload reaches them and a new server cannot bind their ports, so without
// help no change would ever apply again. The heartbeat asks them to go and
// starts a server in their place, which takes the version published at the
// same moment.
TEST(EndToEnd, WorkersWithoutMasterAreReplaced) {
    TempDir dir;
    const fs::path work = openWorkdir(dir);
    RuleNode node{work, 3};
    ASSERT_TRUE(node.master.ok());
    AgentProcess agent(node.agentArgs(work, PAVIX_LAUNCHER, "2"), dir.path() / "agent.log");
    ASSERT_TRUE(agent.waitForLog("[agent] 配置已生效: version=3 sites=1\n", 60s)) << agent.log();
    ASSERT_TRUE(eventually(healthAnswers, 10s));
    ASSERT_EQ(siteStatus("/rule-3"), 403);

    const pid_t killed = std::stoi(readFile(work / "run/openresty.pid"));
    const std::vector<pid_t> workers = childrenOf(killed);
    ASSERT_FALSE(workers.empty());
    ::kill(killed, SIGKILL);
    const auto at = std::chrono::steady_clock::now();
    node.version = 4;
    ASSERT_TRUE(eventually([] { return siteStatus("/rule-4") == 403; }, 30s)) << agent.log();
    std::printf("killed master to serving the next version: %lld ms (heartbeat interval 2000 ms)\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at).count()));
    EXPECT_NE(agent.log().find("[agent] OpenResty 主进程已不在，遗留进程 "), std::string::npos) << agent.log();
    EXPECT_TRUE(agent.waitForLog("[agent] 配置已生效: version=4 sites=1\n", 10s)) << agent.log();
    // Reparented, they may stay zombies until their new parent reaps them.
    auto gone = [](pid_t pid) {
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
    };
    for (pid_t w : workers) EXPECT_TRUE(eventually([&] { return gone(w); }, 10s)) << readFile("/proc/" + std::to_string(w) + "/stat");
    EXPECT_NE(readFile(work / "run/openresty.pid"), std::to_string(killed) + "\n");
    EXPECT_EQ(agent.log().find("reload 失败"), std::string::npos) << agent.log();
}

// A master started from a small environment has too little room for its
// title: the end of the configuration's path is cut off. It is still this
// work directory's healthy master and takes every version by a reload; it
// is never replaced.
TEST(EndToEnd, MasterWithACutTitleIsReloadedNotReplaced) {
    TempDir dir;
    const fs::path work = openWorkdir(dir);
    const fs::path bare = dir.path() / "bare-openresty";
    writeFile(bare, std::string("#!/bin/sh\ncd / && exec env -i '") + PAVIX_LAUNCHER + "' \"$@\"\n");
    fs::permissions(bare, fs::perms::owner_all);
    RuleNode node{work, 1, /*serverChange=*/true};
    ASSERT_TRUE(node.master.ok());
    AgentProcess agent(node.agentArgs(work, bare.string(), "1"), dir.path() / "agent.log");
    ASSERT_TRUE(agent.waitForLog("[agent] 配置已生效: version=1 sites=1\n", 60s)) << agent.log();
    ASSERT_TRUE(eventually(healthAnswers, 10s));
    const std::string pid = readFile(work / "run/openresty.pid");
    const std::string title = readFile("/proc/" + std::to_string(std::stoi(pid)) + "/cmdline");
    ASSERT_TRUE(title.starts_with("nginx: master process "));
    ASSERT_EQ(title.find((work / "conf/nginx.conf").string()), std::string::npos) << "the title is not cut";

    std::this_thread::sleep_for(3500ms);
    node.version = 2;
    ASSERT_TRUE(agent.waitForLog("[agent] 配置已生效: version=2 sites=1\n", 30s)) << agent.log();
    EXPECT_TRUE(eventually([] { return siteStatus("/rule-2") == 403; }, 10s));
    EXPECT_EQ(readFile(work / "run/openresty.pid"), pid);
    EXPECT_EQ(countLines(agent.log(), "[agent] OpenResty 已启动\n"), 1u) << agent.log();
    EXPECT_EQ(agent.log().find("遗留进程"), std::string::npos) << agent.log();
    EXPECT_NE(agent.log().find("[agent] OpenResty 已优雅重载\n"), std::string::npos) << agent.log();
}

// A sync whose reload would find no master of ours (killed outright, or a
// pid file left empty) starts the server anew instead of failing on every
// later version.
TEST(EndToEnd, SyncWithoutAMasterStartsTheServer) {
    TempDir dir;
    const fs::path work = openWorkdir(dir);
    RuleNode node{work, 1};
    ASSERT_TRUE(node.master.ok());
    OnceAgent agent{node.master.url(), work, dir.path()};
    std::string log;
    ASSERT_EQ(agent.sync(log), 0) << log << readFile(work / "logs/error.log");
    ASSERT_TRUE(eventually(healthAnswers, 10s));

    struct Case {
        std::string label;
        std::function<void(pid_t master)> lose;
    };
    const std::vector<Case> cases = {
        {"master killed, workers left", [](pid_t m) { ::kill(m, SIGKILL); }},
        {"pid file emptied under a running server",
         [&](pid_t) { std::ofstream(work / "run/openresty.pid", std::ios::trunc); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const pid_t before = std::stoi(readFile(work / "run/openresty.pid"));
        c.lose(before);
        ASSERT_TRUE(healthAnswers());
        ++node.version;
        ASSERT_EQ(agent.sync(log), 0) << log;
        EXPECT_NE(log.find("[agent] OpenResty 主进程已不在，遗留进程 "), std::string::npos) << log;
        EXPECT_NE(log.find("[agent] OpenResty 已启动\n"), std::string::npos) << log;
        EXPECT_TRUE(eventually([&] { return siteStatus("/rule-" + std::to_string(node.version)) == 403; }, 10s));
        const std::string pid = readFile(work / "run/openresty.pid");
        ASSERT_FALSE(pid.empty());
        EXPECT_NE(std::stoi(pid), before);
    }
}

// A heartbeat that announces `version` and, once `challenge` is set, the
// challenge of `token` for s1.example.com (key authorization "<token>.thumbprint").
ScriptedServer::Handler heartbeatWithChallenge(const std::atomic<long long>& version,
                                               const std::atomic<bool>& challenge, std::string token) {
    return [&version, &challenge, token](const Recorded&) {
        std::string body = "{\"config_version\":" + std::to_string(version);
        if (challenge)
            body += ",\"challenge\":{\"domain\":\"s1.example.com\",\"token\":\"" + token +
                    "\",\"key_auth\":\"" + token + ".thumbprint\"}";
        return Reply{200, body + "}"};
    };
}

// A refused document never reaches the scripts, not even through the
// challenge relay: the challenge goes into the document the server runs.
TEST(EndToEnd, ChallengeAfterARefusedDocumentKeepsTheRunningRules) {
    TempDir dir;
    const fs::path work = openWorkdir(dir);
    ServerGuard guard{work / "run/openresty.pid"};
    std::atomic<long long> version{1};
    std::atomic<bool> challenge{false};
    ScriptedServer master;
    ASSERT_TRUE(master.ok());
    master.route({{"/api/node/config",
                   [&](const Recorded&) {
                       return Reply{200, version == 1 ? ruleDocument(1, "/old-rule", work / "cache")
                                                      : ruleDocument(2, "/new-rule", work / "cache", true)};
                   }},
                  {"/api/node/heartbeat", heartbeatWithChallenge(version, challenge, "tok-1")}});
    AgentProcess agent({"-master", master.url(), "-token", "e2e-token", "-workdir", work.string(), "-openresty",
                        PAVIX_LAUNCHER, "-interval", "1"},
                       dir.path() / "agent.log");
    ASSERT_TRUE(agent.waitForLog("[agent] 配置已生效: version=1 sites=1\n", 60s)) << agent.log();
    ASSERT_TRUE(eventually(healthAnswers, 10s));

    version = 2;
    ASSERT_TRUE(agent.waitForLog("[agent] 配置 version=2 未生效，工作目录已回滚到上一版配置\n", 30s)) << agent.log();
    challenge = true;
    const fs::path copy = work / "conf/pavix_config.json";
    ASSERT_TRUE(eventually([&] { return readFile(copy).find("tok-1.thumbprint") != std::string::npos; }, 10s))
        << agent.log();
    auto held = pavix::edgeconf::decodeConfig(readFile(copy));
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(held->Version, 1);
    // The workers poll the scripts' copy every second.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(siteStatus("/old-rule"), 403);
    EXPECT_NE(siteStatus("/new-rule"), 403);
    pavix::agent::HttpClient client(5s);
    pavix::agent::HttpRequest req;
    req.url = "http://127.0.0.1/.well-known/acme-challenge/tok-1";
    req.headers = {"Host: s1.example.com"};
    req.direct = true;
    auto resp = client.send(req);
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.substr(0, resp->body.find('\n')), "tok-1.thumbprint");
}

// A version that changes only what the scripts read goes live without the
// server's test and without a reload: the same master, started at the same
// moment, and the same workers serve the new rule.
TEST(EndToEnd, RuleChangeGoesLiveWithoutAReload) {
    TempDir dir;
    const fs::path work = openWorkdir(dir);
    RuleNode node(work, 1);
    OnceAgent once{node.master.url(), work, dir.path()};
    std::string log;
    ASSERT_EQ(once.sync(log), 0) << log;
    ASSERT_TRUE(eventually([] { return siteStatus("/rule-1") == 403; }, 10s)) << readFile(work / "logs/error.log");
    const pid_t master = std::stoi(readFile(work / "run/openresty.pid"));
    const std::string started = startTime(master);
    ASSERT_TRUE(eventually([&] { return serverWorkers(master).size() >= 2; }, 10s));
    const auto workers = serverWorkers(master);

    node.version = 2;
    // A slow test would show: the launcher is not to run at all.
    const fs::path tattle = dir.path() / "tattle";
    writeFile(tattle, "#!/bin/sh\necho \"$*\" >> '" + (dir.path() / "tattle.calls").string() + "'\nexec '" +
                          PAVIX_LAUNCHER + "' \"$@\"\n");
    fs::permissions(tattle, fs::perms::owner_all);
    AgentProcess agent({"-once", "-master", node.master.url(), "-token", "e2e-token", "-workdir", work.string(),
                        "-openresty", tattle.string()},
                       dir.path() / "rules.log");
    ASSERT_EQ(agent.wait(60s), 0) << agent.log();
    EXPECT_NE(agent.log().find("[agent] OpenResty 配置文件未变，无需重载（规则由脚本自行加载）\n"), std::string::npos)
        << agent.log();
    EXPECT_NE(agent.log().find("[agent] 配置已生效: version=2 sites=1\n"), std::string::npos) << agent.log();
    EXPECT_EQ(agent.log().find("重载\n"), std::string::npos) << agent.log();
    EXPECT_FALSE(fs::exists(dir.path() / "tattle.calls")) << readFile(dir.path() / "tattle.calls");
    // The workers poll their copy every second, each on its own clock; a busy
    // machine may take longer. Requests land on either worker, so only a run
    // of answers in a row shows that every worker holds the new rules.
    ASSERT_TRUE(eventually(
        [] {
            for (int i = 0; i < 20; ++i)
                if (siteStatus("/rule-2") != 403 || siteStatus("/rule-1") == 403) return false;
            return true;
        },
        10s));
    EXPECT_EQ(readFile(work / "run/openresty.pid"), std::to_string(master) + "\n");
    EXPECT_EQ(startTime(master), started);
    EXPECT_EQ(serverWorkers(master), workers);
    EXPECT_EQ(readFile(work / "state.json"), "{\"version\":2}");
}

// A challenge that arrives while a sync waits for a slow test of the server
// is answered at once, from the running rules, and the version the sync then
// applies still answers it.
TEST(EndToEnd, ChallengeDuringASlowTestIsAnsweredAtOnce) {
    TempDir dir;
    const fs::path work = openWorkdir(dir);
    ServerGuard guard{work / "run/openresty.pid"};
    std::atomic<long long> version{1};
    std::atomic<bool> challenge{false};
    ScriptedServer master;
    ASSERT_TRUE(master.ok());
    // Version 2 adds a site, so its sync tests the configuration.
    master.route({{"/api/node/config",
                   [&](const Recorded&) { return Reply{200, document(version, version == 1 ? 1 : 2, (work / "cache").string())}; }},
                  {"/api/node/heartbeat", heartbeatWithChallenge(version, challenge, "tok-9")}});
    const fs::path slow = dir.path() / "slow-openresty";
    const fs::path slowMarker = dir.path() / "slow";
    writeFile(slow, "#!/bin/sh\n[ \"$1\" = -t ] && [ -e '" + slowMarker.string() + "' ] && sleep 8\nexec '" +
                        PAVIX_LAUNCHER + "' \"$@\"\n");
    fs::permissions(slow, fs::perms::owner_all);
    AgentProcess agent({"-master", master.url(), "-token", "e2e-token", "-workdir", work.string(), "-openresty",
                        slow.string(), "-interval", "1"},
                       dir.path() / "agent.log");
    ASSERT_TRUE(agent.waitForLog("[agent] 配置已生效: version=1 sites=1\n", 60s)) << agent.log();
    ASSERT_TRUE(eventually(healthAnswers, 10s));

    auto answer = [] {
        pavix::agent::HttpClient client(5s);
        pavix::agent::HttpRequest req;
        req.url = "http://127.0.0.1/.well-known/acme-challenge/tok-9";
        req.headers = {"Host: s1.example.com"};
        req.direct = true;
        auto resp = client.send(req);
        return resp && resp->status == 200 ? resp->body.substr(0, resp->body.find('\n')) : std::string();
    };
    writeFile(slowMarker, "");
    version = 2;
    ASSERT_TRUE(agent.waitForLog("[agent] 检测到配置版本变化 1 -> 2，开始同步\n", 10s)) << agent.log();
    std::this_thread::sleep_for(500ms);
    challenge = true;
    const size_t carried = master.requestsTo("/api/node/heartbeat").size();
    // The first heartbeat that carries it comes within a second; the
    // workers poll their copy every second.
    ASSERT_TRUE(eventually([&] { return answer() == "tok-9.thumbprint"; }, 3500ms)) << agent.log();
    EXPECT_EQ(agent.log().find("配置已生效: version=2"), std::string::npos) << "the test was not slow enough";
    EXPECT_LE(master.requestsTo("/api/node/heartbeat").size(), carried + 4);

    ASSERT_TRUE(agent.waitForLog("[agent] 配置已生效: version=2 sites=2\n", 40s)) << agent.log();
    const fs::path copy = work / "conf/pavix_config.json";
    auto held = pavix::edgeconf::decodeConfig(readFile(copy));
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(held->Version, 2);
    ASSERT_TRUE(held->Challenge.has_value());
    EXPECT_EQ(held->Challenge->KeyAuth, "tok-9.thumbprint");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(answer(), "tok-9.thumbprint");
}

// A second agent on a work directory that an agent runs on ends at once with
// one line naming the first one's pid, and changes nothing there.
TEST(EndToEnd, SecondAgentOnAWorkdirIsRefused) {
    TempDir dir;
    const fs::path work = openWorkdir(dir);
    RuleNode node(work, 1);
    AgentProcess first(node.agentArgs(work, PAVIX_LAUNCHER, "1"), dir.path() / "first.log");
    ASSERT_TRUE(first.waitForLog("[agent] 配置已生效: version=1 sites=1\n", 60s)) << first.log();
    ASSERT_TRUE(eventually(healthAnswers, 10s));
    // Between heartbeats nothing changes the rendered files.
    const auto before = snapshot(work);
    const auto heartbeats = node.master.requestsTo("/api/node/heartbeat").size();

    for (bool once : {false, true}) {
        SCOPED_TRACE(once ? "-once" : "continuous");
        auto args = node.agentArgs(work, PAVIX_LAUNCHER, "1");
        if (once) args.push_back("-once");
        AgentProcess second(args, dir.path() / (once ? "second-once.log" : "second.log"));
        EXPECT_EQ(second.wait(10s), 1);
        const std::string log = second.log();
        EXPECT_EQ(countLines(log, "\n"), 1u) << log;
        EXPECT_NE(log.find("已由另一个 pavix-agent 进程使用（PID " + std::to_string(first.pid()) + "，"),
                  std::string::npos)
            << log;
        EXPECT_EQ(snapshot(work), before);
    }
    EXPECT_EQ(node.master.requestsTo("/api/node/config").size(), 1u);
    EXPECT_LE(node.master.requestsTo("/api/node/heartbeat").size(), heartbeats + 30);
    EXPECT_EQ(readFile(work / "agent.lock"), std::to_string(first.pid()) + "\n");
}

// The soft limit on open files of a process, from /proc/<pid>/limits.
long long openFileLimit(pid_t pid) {
    std::istringstream limits(readFile("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(limits, line);)
        if (line.starts_with("Max open files")) return std::stoll(line.substr(std::string("Max open files").size()));
    return -1;
}

// Connections to 127.0.0.1:80 that send nothing, as a client that wants to
// shut the node opens them; false unless every one was established.
bool openIdleConnections(std::vector<int>& fds, size_t count) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(80);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (size_t i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return false;
        fds.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) return false;
    }
    for (int fd : fds) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (::poll(&p, 1, 5000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return false;
    }
    return true;
}

// Started by an agent with the soft limit of a service (1,024), the server
// gets what the host's hard limit allows, and one client holding 2,600 idle
// connections (more than two workers of 1,024 descriptors hold) does not
// keep new visitors out.
TEST(EndToEnd, ServerGetsTheHardDescriptorLimitAndOutlastsIdleConnections) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 4096) GTEST_SKIP() << "hard limit " << own.rlim_max << " leaves no room for the test";
    const auto hard = static_cast<long long>(own.rlim_max);
    TempDir dir;
    const fs::path work = dir.path() / "work";
    ServerGuard guard{work / "run/openresty.pid"};
    ScriptedServer origin(18001);
    ASSERT_TRUE(origin.ok());
    origin.handle(fixed(200, "from the origin"));
    ScriptedServer master;
    ASSERT_TRUE(master.ok());
    master.route({{"/api/node/config", fixed(200, document(1, 1, (work / "cache").string()))}});

    std::string log;
    {
        rlimit service{1024, own.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &service), 0);
        AgentProcess agent({"-once", "-master", master.url(), "-token", "e2e-token", "-workdir", work.string(),
                            "-openresty", PAVIX_LAUNCHER},
                           dir.path() / "agent.log");
        rlimit all{own.rlim_max, own.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &all), 0);
        ASSERT_EQ(agent.wait(60s), 0) << agent.log() << readFile(work / "logs/error.log");
        log = agent.log();
    }
    // Below what the connections need, the agent says so once.
    const bool short_ = hard < pavix::render::kWorkerOpenFiles;
    EXPECT_EQ(countLines(log, "[agent] 文件描述符硬上限为 " + std::to_string(hard) + "，低于 worker_connections 20480"),
              short_ ? 1u : 0u)
        << log;

    const pid_t masterPid = std::stoi(readFile(work / "run/openresty.pid"));
    EXPECT_EQ(openFileLimit(masterPid), hard);
    std::vector<pid_t> workers;
    ASSERT_TRUE(eventually([&] {
        workers.clear();
        for (pid_t child : childrenOf(masterPid))
            if (pavix::agent::processTitle(child).starts_with("nginx: worker process")) workers.push_back(child);
        return !workers.empty();
    }));
    for (pid_t w : workers) EXPECT_EQ(openFileLimit(w), std::min<long long>(hard, pavix::render::kWorkerOpenFiles)) << w;

    std::vector<int> idle;
    struct Closer {
        std::vector<int>& fds;
        ~Closer() {
            for (int fd : fds) ::close(fd);
        }
    } closer{idle};
    ASSERT_TRUE(openIdleConnections(idle, 2600)) << idle.size() << " connections opened";
    int answered = 0;
    for (int i = 0; i < 5; ++i) {
        pavix::agent::HttpClient client(5s);
        pavix::agent::HttpRequest req;
        req.url = "http://127.0.0.1/visitor-" + std::to_string(i);
        req.headers = {"Host: s1.example.com"};
        req.direct = true;
        auto resp = client.send(req);
        if (resp && resp->status == 200 && resp->body == "from the origin") ++answered;
    }
    EXPECT_EQ(answered, 5) << readFile(work / "logs/error.log").substr(0, 4000);
    EXPECT_EQ(readFile(work / "logs/error.log").find("Too many open files"), std::string::npos);
}

}  // namespace
