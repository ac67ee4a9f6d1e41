/*
 * Checks the agent's metric readers, its heartbeat exchange and the relaying of challenge tokens,
 * using temporary files and scripted HTTP servers in place of the kernel's files and the control
 * plane. The metric tests feed text to cpuPercent and memInfo and compare exact figures.
 * HeartbeatFixture joins such files to an Agent, so that a heartbeat's body can be compared byte
 * for byte. The challenge tests drive ChallengeRelay directly or through a heartbeat reply, then
 * look at lastChal and at conf/pavix_config.json. They depend on order: a document has to be
 * applied before a challenge can be written into that copy.
 */
#include <gtest/gtest.h>

#include <optional>

#include "agent/agent.hpp"
#include "agent/metrics.hpp"
#include "agent_settings.hpp"
#include "documents.hpp"
#include "harness.hpp"

using namespace pavix::agent;
using namespace agenttest;
using pavix::edgeconf::Challenge;

namespace {

// One sample is carried through the steps of a case, so a percentage describes the time between
// two readings. In the first case the total goes from 1000 to 2000 and idle plus I/O wait from 800
// to 1600: 200 of 1000 ticks were busy, which gives 20.
TEST(Metrics, CpuPercentFromSuccessiveSamples) {
    struct Step {
        std::optional<std::string> stat;  // none: the file is missing
        double percent;
        // Stays true after a failed read, because the earlier good sample is kept.
        bool validAfter;
        // Sum of the counters in the last good reading, such as 100 + 0 + 100 + 700 + 100 = 1000.
        // Lines after the first add nothing.
        double totalAfter;
    };
    struct Case {
        std::string label;
        std::vector<Step> steps;
    };
    // Without an I/O wait field the fourth counter alone is idle time: totals 10 to 20 with idle
    // 10 to 15 give 50. When counters go backwards the same formula runs on: the total grows by 50
    // and idle by 100, so (50 - 100) / 50 gives -100.
    const std::vector<Case> cases = {
        {"first sample is 0, second the busy share",
         {{"cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n", 0, true, 1000},
          {"cpu  200 0 200 1300 300 0 0 0 0 0\n", 20, true, 2000}}},
        {"counters that did not advance give 0",
         {{"cpu 10 10 10 10 10\n", 0, true, 50}, {"cpu 10 10 10 10 10\n", 0, true, 50}}},
        {"three counters: 0 and the sample kept",
         {{"cpu 1 2 3 4 5\n", 0, true, 15}, {"cpu 1 2 3\n", 0, true, 15}}},
        {"unparsable counter: 0 and the sample kept",
         {{"cpu 1 2 3 4 5\n", 0, true, 15}, {"cpu 9 9 x 9 9\n", 0, true, 15}}},
        {"missing file: 0 and the sample kept", {{"cpu 1 2 3 4 5\n", 0, true, 15}, {std::nullopt, 0, true, 15}}},
        {"no I/O wait field", {{"cpu 0 0 0 10", 0, true, 10}, {"cpu 5 0 0 15", 50, true, 20}}},
        {"label is not checked, newline at the start keeps the whole content",
         {{"\nanything 1 1 1 1", 0, true, 4}, {"\nanything 2 2 2 2", 75, true, 8}}},
        {"counters going backwards are not clamped",
         {{"cpu 100 0 0 100 0", 0, true, 200}, {"cpu 50 0 0 200 0", -100, true, 250}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        std::string path = (dir.path() / "stat").string();
        // Declared outside the step loop, since the second step of each case needs what the first
        // left behind.
        CpuSample sample;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& s = c.steps[i];
            // Without this a step with no text would still find the previous step's file, and the
            // missing-file case would test nothing.
            fs::remove(path);
            if (s.stat) writeFile(path, *s.stat);
            EXPECT_DOUBLE_EQ(cpuPercent(sample, path), s.percent);
            EXPECT_EQ(sample.valid, s.validAfter);
            EXPECT_DOUBLE_EQ(sample.total, s.totalAfter);
        }
    }
}

// Used memory is total minus available when available is above 0 (1000 - 600 = 400 kB), otherwise
// total minus free, buffers and cached (1000 - 100 - 10 - 20 = 870 kB). SwapCached must not be
// counted as Cached.
TEST(Metrics, MemoryFromMeminfo) {
    struct Case {
        std::string label;
        std::optional<std::string> meminfo;
        // In bytes, while the file counts in kB, hence the factor 1024 in the cases.
        uint64_t total, used;
    };
    const std::vector<Case> cases = {
        {"available present",
         "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    600 kB\nBuffers: 10 kB\nCached: 20 kB\n",
         1000 * 1024, 400 * 1024},
        {"no available: total - free - buffers - cached",
         "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 10 kB\nCached: 20 kB\nSwapCached: 500 kB\n", 1000 * 1024,
         870 * 1024},
        {"available 0 falls back", "MemTotal: 100 kB\nMemAvailable: 0 kB\nMemFree: 40 kB\n", 100 * 1024, 60 * 1024},
        {"later line wins, junk counts 0", "MemTotal: 5 kB\nMemTotal: 50 kB\nMemFree: lots\nshort\n\n", 50 * 1024,
         50 * 1024},
        {"missing file", std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        std::string path = (dir.path() / "meminfo").string();
        if (c.meminfo) writeFile(path, *c.meminfo);
        MemInfo m = memInfo(path);
        EXPECT_EQ(m.total, c.total);
        EXPECT_EQ(m.used, c.used);
    }
}

TEST(Metrics, DiskOfMissingPathIsZero) {
    DiskInfo missing = diskInfo("/nonexistent/pavix/workdir");
    EXPECT_EQ(missing.total, 0u);
    EXPECT_EQ(missing.used, 0u);
    // The root file system differs from host to host, so only relations between the figures can be
    // checked.
    DiskInfo here = diskInfo("/");
    EXPECT_GT(here.total, 0u);
    EXPECT_LE(here.used, here.total);
}

// Member order matters: the agent's initializer calls makeAgent, which reads dir and statPath, and
// the default master address comes from master. All three must be declared above agent. Being
// last, agent is also destroyed first, while the servers still exist.
struct HeartbeatFixture {
    TempDir dir;
    ScriptedServer master;
    // Stays empty unless a test emplaces it on port 9502, the fixed local port the agent asks for
    // health and statistics.
    std::optional<ScriptedServer> local;
    std::string statPath = (dir.path() / "stat").string();
    Agent agent;

    // Without a work directory of its own the agent's disk figures are 0.
    explicit HeartbeatFixture(bool dryRun, bool withWorkdir = false, std::string masterURL = "")
        : agent(makeAgent(dryRun, withWorkdir ? dir.str() : (dir.path() / "missing-workdir").string(),
                          masterURL.empty() ? master.url() : masterURL)) {
        // The baseline for CPU figures: 100 ticks in total, 80 of them idle or waiting for I/O. It
        // is written after the agent is built but before any heartbeat reads it.
        writeFile(statPath, "cpu 10 0 10 70 10 0 0 0\n");
        writeFile(dir.path() / "meminfo", "MemTotal: 2000 kB\nMemAvailable: 500 kB\n");
    }
    Agent makeAgent(bool dryRun, std::string workdir, std::string masterURL) {
        // /bin/false stands in for the server binary, so an attempt to run it would end with a
        // failure status.
        AgentSettings s = agentSettings(std::move(masterURL), "tok", std::move(workdir), "/bin/false", dryRun);
        s.metrics = {statPath, (dir.path() / "meminfo").string()};
        return Agent(std::move(s));
    }
    // Can be called again between heartbeats to change the answer; requests recorded so far are
    // kept. The config route answers 200 whatever the heartbeat status is, so a sync can succeed
    // beside a failing heartbeat.
    void reply(int status, std::string body) {
        master.route({{"/api/node/heartbeat", fixed(status, body)}, {"/api/node/config", fixed(200, document(1, 0))}});
    }
    // A dry-run sync gives the agent an applied document to relay into.
    void applyDocument() {
        // Keeps the sync's log out of the test output. gtest allows one stderr capture at a time,
        // so this one has to end before a test starts its own.
        testing::internal::CaptureStderr();
        ASSERT_TRUE(agent.RunOnce());
        testing::internal::GetCapturedStderr();
    }
};

TEST(Heartbeat, SendsMetricsAndReturnsVersion) {
    HeartbeatFixture fx(/*dryRun=*/false);
    fx.local.emplace(9502);
    ASSERT_TRUE(fx.local->ok());
    // The blacklist size comes from the statistics read.
    fx.local->route({{"/health", fixed(200)}, {"/stats", fixed(200, "{\"records\":[],\"blacklisted\":4}")}});
    ASSERT_TRUE(fx.agent.reportStats());
    fx.reply(200, "{\"config_version\":12,\"other\":true}");

    auto v = fx.agent.heartbeat();
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, 12);
    // Second heartbeat: 20 of the 100 ticks since the first were idle.
    writeFile(fx.statPath, "cpu 50 0 50 90 10 0 0 0\n");
    // A reply without config_version is still valid and yields version 0.
    fx.reply(200, "{}");
    v = fx.agent.heartbeat();
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, 0);

    auto beats = fx.master.requestsTo("/api/node/heartbeat");
    ASSERT_EQ(beats.size(), 2u);
    // The part both bodies share. Memory used is (2000 - 500) * 1024 = 1536000 bytes.
    const std::string rest =
        ",\"mem_total\":2048000,\"mem_used\":1536000,\"disk_total\":0,\"disk_used\":0,"
        "\"edge_status\":\"running\",\"agent_version\":\"1.0.0\",\"blacklisted\":4}";
    // The first heartbeat has no earlier sample to compare with, so its CPU figure is 0.
    EXPECT_EQ(beats[0].body, "{\"cpu_percent\":0" + rest);
    EXPECT_EQ(beats[1].body, "{\"cpu_percent\":80" + rest);
    EXPECT_EQ(beats[0].method, "POST");
    EXPECT_EQ(beats[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(beats[0].header("Content-Type"), "application/json");
    // One health probe per heartbeat; reading the statistics adds none.
    EXPECT_EQ(fx.local->requestsTo("/health").size(), 2u);
}

TEST(Heartbeat, DryRunReportsStoppedWithoutProbing) {
    HeartbeatFixture fx(/*dryRun=*/true);
    fx.local.emplace(9502);
    ASSERT_TRUE(fx.local->ok());
    // The server would answer healthy if asked, so a reported "stopped" can only come from the
    // dry-run mode.
    fx.local->route({{"/health", fixed(200)}});
    fx.reply(200, "{\"config_version\":1}");
    ASSERT_TRUE(fx.agent.heartbeat());
    auto beats = fx.master.requestsTo("/api/node/heartbeat");
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_NE(beats[0].body.find("\"edge_status\":\"stopped\""), std::string::npos);
    EXPECT_NE(beats[0].body.find("\"blacklisted\":0}"), std::string::npos);
    EXPECT_TRUE(fx.local->requests().empty());
}

TEST(Heartbeat, Failures) {
    struct Case {
        std::string label;
        int status;
        std::string body;
        std::string error;  // exact, or only "non-empty" when "*"
    };
    // Error text is the reply body with surrounding white space trimmed and the length cut, here
    // from 600 to 512 characters. The undecodable reply also carries a well-formed token, to show
    // that a reply which fails to decode is dropped whole.
    const std::vector<Case> cases = {
        {"rejected", 401, "  unauthorized\n", "心跳 HTTP 401: unauthorized"},
        {"long body", 500, std::string(600, 'e'), "心跳 HTTP 500: " + std::string(512, 'e')},
        {"undecodable reply", 200, "{\"config_version\":\"seven\",\"challenge\":{\"token\":\"x\"}}", "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HeartbeatFixture fx(true);
        fx.reply(c.status, c.body);
        auto v = fx.agent.heartbeat();
        ASSERT_FALSE(v);
        if (c.error != "*") {
            EXPECT_EQ(v.error().message, c.error);
        }
        EXPECT_FALSE(v.error().message.empty());
        EXPECT_EQ(fx.agent.challengeRelay().lastChal(), "");  // no challenge applied
    }
    // Nothing is expected to listen on port 1. Only the start of the message is compared, as the
    // rest depends on how the connection fails.
    HeartbeatFixture down(true, false, "http://127.0.0.1:1");
    auto v = down.agent.heartbeat();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message.rfind("Post \"http://127.0.0.1:1/api/node/heartbeat\": ", 0), 0u);
}

// The scripts' copy of the document follows the control plane's challenge
// token: rewritten on every change of token, never otherwise; a document
// applied later carries the challenge relayed last.
TEST(Challenge, RelayFollowsTokenChanges) {
    TempDir dir;
    std::string work = dir.str();
    std::string copy = work + "/conf/pavix_config.json";
    ScriptedServer master;
    // The site includes a private key so that the checks below can prove it stays out of the copy.
    auto serve = [&](int version) {
        master.route({{"/api/node/config",
                       fixed(200, "{\"version\":" + std::to_string(version) +
                                      ",\"sites\":[{\"id\":1,\"domains\":[\"a.example\"],"
                                      "\"origins\":[{\"host\":\"127.0.0.1\",\"port\":8081}],"
                                      "\"ssl\":{\"cert\":\"CERT\",\"key\":\"PRIVATE-KEY-TEXT\"}}]}")}});
    };
    EdgeServer edge("/bin/false", work);
    ConfigSync sync(ControlPlane(master.url(), "tok"), edge, work, /*dryRun=*/true);
    ChallengeRelay relay(sync);

    // A and A2 share a token but differ in domain and key_auth, while B has a token of its own.
    const Challenge A{"a.example", "tokA", "tokA.key1"};
    const Challenge A2{"b.example", "tokA", "tokA.key2"};
    const Challenge B{"a.example", "tokB", "tokB.key"};
    // The steps form one sequence over the same relay and sync, so each expectation depends on the
    // steps before it and they cannot be reordered.
    struct Step {
        std::string label;
        int applyVersion;  // a sync of this version first; 0: none
        std::optional<Challenge> challenge;
        std::string lastChal;
        bool written;
        std::string inCopy;  // text the copy holds when written
    };
    // In the second step it is the sync that writes the challenge noted earlier; the relay call
    // after it sees the same token and does nothing. The step with key_auth "other" is ignored
    // entirely: the document of version 6 still carries tokB.key.
    const std::vector<Step> steps = {
        {"before any document: token noted, nothing written", 0, A, "tokA", false, ""},
        {"the first document carries the noted challenge", 5, A, "tokA", true, "\"key_auth\": \"tokA.key1\""},
        {"same token once a document exists: nothing", 0, A, "tokA", false, ""},
        {"new token: written", 0, B, "tokB", true, "\"key_auth\": \"tokB.key\""},
        {"same token, other key_auth: nothing", 0, Challenge{"a.example", "tokB", "other"}, "tokB", false, ""},
        {"a later document carries it", 6, B, "tokB", true, "\"version\": 6"},
        {"back to an earlier token: written", 0, A2, "tokA", true, "\"key_auth\": \"tokA.key2\""},
        {"no challenge after one: written without it", 0, std::nullopt, "", true, "\"version\": 6"},
        {"still none: nothing", 0, std::nullopt, "", false, ""},
        {"a later document carries none either", 7, std::nullopt, "", true, "\"version\": 7"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.label);
        // With the copy deleted first, its existence afterwards means that this very step wrote
        // it.
        fs::remove(copy);
        if (s.applyVersion) {
            serve(s.applyVersion);
            testing::internal::CaptureStderr();
            auto st = sync.syncOnce();
            testing::internal::GetCapturedStderr();
            ASSERT_TRUE(st) << st.error().message;
        }
        relay.applyChallenge(s.challenge);
        EXPECT_EQ(relay.lastChal(), s.lastChal);
        ASSERT_EQ(fs::exists(copy), s.written);
        if (!s.written) continue;
        std::string text = readFile(copy);
        EXPECT_NE(text.find(s.inCopy), std::string::npos) << text;
        EXPECT_EQ(text.find("PRIVATE-KEY-TEXT"), std::string::npos) << "private key leaked into the scripts' copy";
        // Compares two booleans: the challenge member must be present exactly when the step has a
        // challenge, not left empty.
        EXPECT_EQ(text.find("\"challenge\"") != std::string::npos, s.challenge.has_value()) << text;
        if (s.challenge) {
            EXPECT_NE(text.find("\"key_auth\": \"" + s.challenge->KeyAuth + "\""), std::string::npos);
        }
        // Nothing of the write is left beside the copy.
        for (const auto& entry : fs::directory_iterator(work + "/conf"))
            EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
    }
}

TEST(Challenge, RelayedFromHeartbeatReply) {
    // With withWorkdir set, the fixture's directory is itself the work directory, so the copy
    // lands in its conf directory.
    HeartbeatFixture fx(true, /*withWorkdir=*/true);
    fx.reply(200, "{\"config_version\":3,\"challenge\":{\"domain\":\"d.example\",\"token\":\"T1\",\"key_auth\":\"T1.k\"}}");
    fx.applyDocument();
    ASSERT_TRUE(fx.agent.heartbeat());
    EXPECT_EQ(fx.agent.challengeRelay().lastChal(), "T1");
    EXPECT_NE(readFile(fx.dir.path() / "conf/pavix_config.json").find("T1.k"), std::string::npos);
}

}  // namespace

// A challenge that cannot be written (a full disk, here a file where the
// copy's directory belongs) is not taken as relayed: the next heartbeat
// writes it. The failure is logged once, not on every try.
TEST(Challenge, FailedWriteIsRetriedByTheNextHeartbeat) {
    HeartbeatFixture fx(true, /*withWorkdir=*/true);
    const fs::path conf = fx.dir.path() / "conf";
    const fs::path copy = conf / "pavix_config.json";
    fx.reply(200, "{\"config_version\":3,\"challenge\":{\"domain\":\"d.example\",\"token\":\"T1\",\"key_auth\":\"T1.k\"}}");
    fx.applyDocument();
    // Removed so that the final check can only be met by the retried write, not by the copy made
    // when the document was applied.
    fs::remove(copy);
    fs::rename(conf, fx.dir.path() / "conf.aside");
    // A plain file in the directory's place makes creating anything below it fail even for root,
    // whom permission bits would not stop.
    writeFile(conf, "not a directory");

    testing::internal::CaptureStderr();
    // The heartbeat itself still succeeds: a failed relay is logged, not returned as an error.
    ASSERT_TRUE(fx.agent.heartbeat());
    ASSERT_TRUE(fx.agent.heartbeat());
    std::string log = testing::internal::GetCapturedStderr();
    // Differs from a challenge that arrives before any document, which is noted without a write.
    // Here the token stays untaken, and that is what makes the next heartbeat try again.
    EXPECT_EQ(fx.agent.challengeRelay().lastChal(), "");
    EXPECT_EQ(countLines(log, "[agent] ACME 挑战写入失败，将在下次心跳重试: "), 1u) << log;
    EXPECT_NE(log.find(copy.string()), std::string::npos) << log;

    // The file has to go first, because a directory cannot be renamed over a plain file.
    fs::remove(conf);
    fs::rename(fx.dir.path() / "conf.aside", conf);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(fx.agent.heartbeat());
    // A retry that succeeds is silent.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(fx.agent.challengeRelay().lastChal(), "T1");
    EXPECT_NE(readFile(copy).find("T1.k"), std::string::npos);
}
