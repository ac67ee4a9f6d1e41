// The agent against a real server: one-shot syncs start and then reload the
// launcher-provided OpenResty, which answers on its local health endpoint.

#include <gtest/gtest.h>
#include <signal.h>

#include "agent/http_client.hpp"
#include "documents.hpp"
#include "harness.hpp"

using namespace agenttest;
using namespace std::chrono_literals;

namespace {

// Stops the server the test started, by the pid it wrote, on every path.
struct ServerGuard {
    fs::path pidFile;
    ~ServerGuard() {
        std::string text = readFile(pidFile);
        if (text.empty()) return;
        pid_t pid = std::stoi(text);
        if (pid <= 1) return;
        ::kill(pid, SIGTERM);
        eventually([&] { return ::kill(pid, 0) != 0; }, 10s);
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

TEST(EndToEnd, OnceStartsThenReloadsRealServer) {
    TempDir dir;
    // Worker processes run unprivileged and must reach the scripts.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const fs::path work = dir.path() / "work";
    // The one-shot mode expects a prepared work directory; the continuous
    // mode creates these itself.
    for (const char* sub : {"logs", "run", "cache"}) fs::create_directories(work / sub);
    ServerGuard guard{work / "run/openresty.pid"};

    std::atomic<long long> version{5};
    ScriptedServer master;
    ASSERT_TRUE(master.ok());
    master.route({{"/api/node/config",
                   [&](const Recorded&) { return Reply{200, document(version, 2, (work / "cache").string())}; }}});
    const std::vector<std::string> args = {"-once",    "-master",    master.url(),       "-token", "e2e-token",
                                           "-workdir", work.string(), "-openresty", PAVIX_LAUNCHER};

    ASSERT_FALSE(healthAnswers());
    {
        AgentProcess agent(args, dir.path() / "first.log");
        ASSERT_EQ(agent.wait(60s), 0) << agent.log() << readFile(work / "logs/error.log");
        EXPECT_NE(agent.log().find("[agent] OpenResty 已启动\n"), std::string::npos) << agent.log();
        EXPECT_NE(agent.log().find("[agent] 配置已生效: version=5 sites=2\n"), std::string::npos) << agent.log();
    }
    EXPECT_EQ(readFile(work / "state.json"), "{\"version\":5}");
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

}  // namespace
