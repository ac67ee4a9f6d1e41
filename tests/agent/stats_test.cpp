/*
 * Drives a StatsRelay through report() ticks between two scripted servers, one for the node's own
 * statistics endpoint on port 9502 and one for the control plane, and checks what is uploaded,
 * logged and left on disk. Records read from the node join those waiting in stats_spool.json, go
 * out as JSON batches, and stay in the spool when the upload fails. The last test works on
 * StatsSpool directly, for its size bound and a damaged file. Port 9502 is fixed, so it must be
 * free, and tests that bind it cannot run at the same time.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "agent/control_plane.hpp"
#include "agent/stats_relay.hpp"
#include "agent/stats_spool.hpp"
#include "harness.hpp"

using namespace pavix::agent;
using namespace agenttest;

namespace {

// The node's reply differs from the upload in four ways: a key called extra, ts after site_id in
// the second record, counters absent from that record, and a blacklisted count beside the records.
const std::string kTwoRecords =
    "{\"records\":[{\"ts\":1700000040,\"site_id\":3,\"requests\":10,\"bytes_out\":5000,\"s2xx\":8,\"s3xx\":1,"
    "\"s4xx\":1,\"s5xx\":0,\"cache_hit\":4,\"extra\":1},{\"site_id\":0,\"ts\":1700000100,\"requests\":1}],"
    "\"blacklisted\":2}";
// Fixed key order, the unknown key dropped, absent counters written as 0. The comparison is on the
// text, so a change of key order or spacing in the encoder fails the test.
const std::string kTwoRecordsUpload =
    "{\"records\":[{\"ts\":1700000040,\"site_id\":3,\"requests\":10,\"bytes_out\":5000,\"s2xx\":8,\"s3xx\":1,"
    "\"s4xx\":1,\"s5xx\":0,\"cache_hit\":4},{\"ts\":1700000100,\"site_id\":0,\"requests\":1,\"bytes_out\":0,"
    "\"s2xx\":0,\"s3xx\":0,\"s4xx\":0,\"s5xx\":0,\"cache_hit\":0}]}";

TEST(Stats, RelayFromLocalEndpointToControlPlane) {
    // blacklisted is the value held after the report: a decoded reply replaces it even when the
    // upload then fails, while a failed read or an undecodable reply leaves the earlier one.
    struct Case {
        std::string label;
        int localStatus;  // 0: nothing listens on 127.0.0.1:9502
        std::string localBody;
        int uploadStatus;
        std::string error;  // exact; a trailing "*" makes it a prefix; empty: success
        std::string upload;  // expected upload body; empty: no upload
        int64_t blacklisted;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"nothing to report", 200, "{\"records\":[],\"blacklisted\":3}", 200, "", "", 3, ""},
        {"two records", 200, kTwoRecords, 200, "", kTwoRecordsUpload, 2, "[agent] 已上报 2 条分钟统计\n"},
        {"upload refused: records are kept", 200, kTwoRecords, 500, "统计上报 HTTP 500（2 条分钟统计留待重发）",
         kTwoRecordsUpload, 2, ""},
        {"local endpoint not OK", 503, "{\"records\":[]}", 200, "本地统计端点 HTTP 503", "", 9, ""},
        {"local reply undecodable", 200, "{\"records\":{}}", 200, "*", "", 9, ""},
        {"local endpoint down", 0, "", 200, "读取本地统计失败: Get \"http://127.0.0.1:9502/stats\": *", "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        ScriptedServer master;
        master.route({{"/api/node/stats", fixed(c.uploadStatus)}});
        // Declared first so that it stops after the relay's connections closed.
        std::optional<ScriptedServer> local;
        ControlPlane controlPlane(master.url(), "tok");
        StatsRelay relay(controlPlane, dir.str());
        if (c.localStatus) {
            local.emplace(9502);
            ASSERT_TRUE(local->ok());
            // A read before this one told a blacklist size of 9.
            local->route({{"/stats", fixed(200, "{\"records\":[],\"blacklisted\":9}")}});
            // An empty record list must succeed without an upload. The master is not cleared
            // afterwards, so one sent here would show in the upload count below.
            ASSERT_TRUE(relay.report());
            ASSERT_EQ(relay.lastBlacklisted(), 9);
            local->clear();
            local->route({{"/stats", fixed(c.localStatus, c.localBody)}});
        }

        testing::internal::CaptureStderr();
        auto st = relay.report();
        std::string log = testing::internal::GetCapturedStderr();

        if (c.error.empty()) {
            EXPECT_TRUE(st) << st.error().message;
        } else if (c.error == "*") {
            EXPECT_FALSE(st);
        } else if (c.error.back() == '*') {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << st.error().message;
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message, c.error);
        }
        EXPECT_EQ(relay.lastBlacklisted(), c.blacklisted);
        if (c.log.empty()) EXPECT_EQ(log, "");
        else EXPECT_NE(log.find(c.log), std::string::npos) << log;

        auto uploads = master.requestsTo("/api/node/stats");
        if (c.upload.empty()) {
            EXPECT_TRUE(uploads.empty());
        } else {
            ASSERT_EQ(uploads.size(), 1u);
            EXPECT_EQ(uploads[0].method, "POST");
            EXPECT_EQ(uploads[0].body, c.upload);
            EXPECT_EQ(uploads[0].header("Authorization"), "Bearer tok");
            EXPECT_EQ(uploads[0].header("Content-Type"), "application/json");
        }
        if (local) {
            auto reads = local->requestsTo("/stats");
            ASSERT_EQ(reads.size(), 1u);
            // The node-local read carries no control-plane credentials.
            EXPECT_EQ(reads[0].header("Authorization"), "<absent>");
            EXPECT_EQ(reads[0].header("Content-Type"), "<absent>");
        }
    }
}

// Builds a batch in the exact text form of the spool file and the upload body. Nothing is sorted
// here, so callers list the records in the order they expect; {{60, 1}} gives one record with ts
// 60, site_id 1, requests 1 and s2xx 1.
std::string records(std::initializer_list<std::pair<int64_t, int64_t>> tsAndSite) {
    std::string out = "{\"records\":[";
    bool first = true;
    for (auto [ts, site] : tsAndSite) {
        if (!first) out += ',';
        first = false;
        out += "{\"ts\":" + std::to_string(ts) + ",\"site_id\":" + std::to_string(site) +
               ",\"requests\":1,\"bytes_out\":0,\"s2xx\":1,\"s3xx\":0,\"s4xx\":0,\"s5xx\":0,\"cache_hit\":0}";
    }
    return out + "]}";
}

// Each kind of failed upload keeps the records on disk; a later agent (a
// restart) sends them with the next minute's records, oldest first, and the
// spool is gone once the control plane took them.
TEST(Stats, FailedUploadsAreResentOldestFirst) {
    // Refused connects to port 1, where no server is expected; Status500 gets an error answer;
    // TimedOut is answered after 600 ms while the client gives up after 300 ms.
    enum Failure { Refused, Status500, TimedOut };
    for (Failure failure : {Refused, Status500, TimedOut}) {
        SCOPED_TRACE(failure);
        TempDir dir;
        const auto spoolFile = dir.path() / "stats_spool.json";
        ScriptedServer local(9502);
        ASSERT_TRUE(local.ok());
        // The node lists minute 120 before minute 60, so the order 60, 120 expected in the spool
        // comes from sorting on the agent's side.
        std::string localBody = "{\"records\":[{\"ts\":120,\"site_id\":2,\"requests\":1,\"s2xx\":1},"
                                "{\"ts\":60,\"site_id\":1,\"requests\":1,\"s2xx\":1}]}";
        local.route({{"/stats", [&](const Recorded&) { return Reply{200, localBody}; }}});
        ScriptedServer master;
        // The handler reads this through a reference, so assigning it later changes the answers
        // without a new route. For TimedOut, the 0 set below marks the slow phase and 200 ends it.
        int status = failure == Status500 ? 500 : 200;
        master.route({{"/api/node/stats", [&](const Recorded&) {
                           if (failure == TimedOut && status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(600));
                           return Reply{status, "{}"};
                       }}});
        if (failure == TimedOut) status = 0;
        std::string url = failure == Refused ? "http://127.0.0.1:1" : master.url();

        {
            // This relay is gone at the end of the block, so the second one can get the two
            // records only from the spool file.
            ControlPlane controlPlane(url, "tok", std::chrono::milliseconds(300));
            StatsRelay a(controlPlane, dir.str());
            testing::internal::CaptureStderr();
            auto st = a.report();
            testing::internal::GetCapturedStderr();
            ASSERT_FALSE(st);
            EXPECT_NE(st.error().message.find("（2 条分钟统计留待重发）"), std::string::npos) << st.error().message;
            EXPECT_EQ(readFile(spoolFile), records({{60, 1}, {120, 2}}));
        }

        // The restarted agent reads the next minute and the spool.
        status = 200;
        localBody = "{\"records\":[{\"ts\":180,\"site_id\":1,\"requests\":1,\"s2xx\":1}]}";
        master.clear();
        ControlPlane controlPlane(master.url(), "tok");
        StatsRelay b(controlPlane, dir.str());
        testing::internal::CaptureStderr();
        auto st = b.report();
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(st) << st.error().message;
        auto uploads = master.requestsTo("/api/node/stats");
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_EQ(uploads[0].body, records({{60, 1}, {120, 2}, {180, 1}}));
        EXPECT_NE(log.find("[agent] 统计暂存中有 2 条分钟统计待上报"), std::string::npos) << log;
        EXPECT_NE(log.find("[agent] 已上报 3 条分钟统计"), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(spoolFile));
        // Nothing of the writes is left beside it.
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_FALSE(e.path().filename().string().starts_with("stats_spool")) << e.path();
    }
}

// With the local endpoint down, what waits in the spool still goes out; the
// tick reports the failed read.
TEST(Stats, SpoolIsSentWhenTheLocalReadFails) {
    TempDir dir;
    writeFile(dir.path() / "stats_spool.json", records({{60, 7}}));
    ScriptedServer master;
    master.route({{"/api/node/stats", fixed(200, "{}")}});
    ControlPlane controlPlane(master.url(), "tok");
    StatsRelay a(controlPlane, dir.str());
    testing::internal::CaptureStderr();
    auto st = a.report();
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message.rfind("读取本地统计失败: ", 0), 0u) << st.error().message;
    auto uploads = master.requestsTo("/api/node/stats");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].body, records({{60, 7}}));
    EXPECT_FALSE(fs::exists(dir.path() / "stats_spool.json"));
}

// A backlog goes out in bodies of at most 512 KiB, in order; what one tick
// cannot send waits for the next.
TEST(Stats, LargeBacklogIsSplitIntoBoundedUploads) {
    TempDir dir;
    std::string body = "{\"records\":[";
    const int kRecords = 60000;  // about 6 MB: more than one tick sends
    for (int i = 0; i < kRecords; ++i) {
        if (i) body += ',';
        // Record i gets minute i / 1000 + 1 and site i % 1000: i = 2500 has ts 180 and site 500.
        // Only one counter is named here but the upload writes them all, so about 36 bytes of
        // input become about 100.
        body += "{\"ts\":" + std::to_string(60 * (i / 1000 + 1)) + ",\"site_id\":" + std::to_string(i % 1000) +
                ",\"requests\":1}";
    }
    body += "]}";
    ScriptedServer local(9502);
    ASSERT_TRUE(local.ok());
    local.route({{"/stats", fixed(200, body)}});
    ScriptedServer master;
    master.route({{"/api/node/stats", fixed(200, "{}")}});
    ControlPlane controlPlane(master.url(), "tok");
    StatsRelay a(controlPlane, dir.str());

    testing::internal::CaptureStderr();
    ASSERT_TRUE(a.report());
    // Eight bodies of 512 KiB are 4 MiB, less than what is waiting, so the tick stops at its
    // upload limit and still returns success with the rest in the spool.
    EXPECT_EQ(master.requestsTo("/api/node/stats").size(), 8u);
    EXPECT_TRUE(fs::exists(dir.path() / "stats_spool.json"));
    local.route({{"/stats", fixed(200, "{\"records\":[]}")}});
    ASSERT_TRUE(a.report());
    testing::internal::GetCapturedStderr();

    auto uploads = master.requestsTo("/api/node/stats");
    ASSERT_GT(uploads.size(), 8u);
    int64_t seen = 0, lastTS = 0;
    // seen runs on across the batches, so seen % 1000 is the site expected next; a record lost,
    // repeated or swapped at a batch border breaks the sequence.
    for (const auto& u : uploads) {
        EXPECT_LE(u.body.size(), 512u * 1024);
        auto batch = pavix::edgeconf::decodeStatsBatch(u.body);
        ASSERT_TRUE(batch);
        for (const auto& r : batch->Records) {
            EXPECT_EQ(r.SiteID, seen % 1000);
            EXPECT_GE(r.TS, lastTS);
            lastTS = r.TS;
            ++seen;
        }
    }
    EXPECT_EQ(seen, kRecords);
    EXPECT_FALSE(fs::exists(dir.path() / "stats_spool.json"));
}

TEST(StatsSpool, BoundDropsTheOldestAndAnUnreadableFileIsPutAside) {
    TempDir dir;
    const std::string path = (dir.path() / "spool.json").string();
    // The wrapper around the records takes 12 characters before them and 2 after, 14 in all. What
    // is left is 99 bytes; the records added below have numbers of the same widths and so the same
    // length.
    const size_t one = records({{600, 1}}).size() - 14;  // one encoded record
    {
        // Room for three records and the two commas between them, 3 * 99 + 2 = 299 bytes. The
        // wrapper is not counted, or the first add would already drop a record.
        StatsSpool spool(path, 3 * one + 2);
        testing::internal::CaptureStderr();
        spool.add({{.TS = 720, .SiteID = 1}, {.TS = 660, .SiteID = 1}, {.TS = 660, .SiteID = 2}});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        testing::internal::CaptureStderr();
        // Five records are two over the bound, and age decides: both of 660 go, while 720 and the
        // two of 780 stay. The bound is shown in whole megabytes, hence the 0 MB in the message.
        spool.add({{.TS = 780, .SiteID = 1}, {.TS = 780, .SiteID = 2}});
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[agent] 统计暂存超过 0 MB，丢弃最早的 2 条分钟统计（"), std::string::npos) << log;
        ASSERT_TRUE(spool.save());
    }
    StatsSpool again(path);
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.uploadBody(again.size()).size(), readFile(path).size());
    EXPECT_EQ(again.size(), 3u);
    auto kept = pavix::edgeconf::decodeStatsBatch(readFile(path));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Records[0].TS, 720);
    EXPECT_EQ(kept->Records[2].SiteID, 2);

    // Cut off inside a record. The spool still holds three records from the load above, so the
    // empty() check below also shows that a failed load discards what was in memory.
    writeFile(path, "{\"records\":[{\"ts\":");
    auto st = again.load();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message.rfind("统计暂存文件 " + path + " 无法读取，已改名为 " + path + ".bad: ", 0), 0u)
        << st.error().message;
    EXPECT_TRUE(again.empty());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(path + ".bad"));
}

}  // namespace
