#include <gtest/gtest.h>

#include <optional>

#include "agent/agent.hpp"
#include "harness.hpp"

using namespace pavix::agent;
using namespace agenttest;

namespace {

const std::string kTwoRecords =
    "{\"records\":[{\"ts\":1700000040,\"site_id\":3,\"requests\":10,\"bytes_out\":5000,\"s2xx\":8,\"s3xx\":1,"
    "\"s4xx\":1,\"s5xx\":0,\"cache_hit\":4,\"extra\":1},{\"site_id\":0,\"ts\":1700000100,\"requests\":1}],"
    "\"blacklisted\":2}";
const std::string kTwoRecordsUpload =
    "{\"records\":[{\"ts\":1700000040,\"site_id\":3,\"requests\":10,\"bytes_out\":5000,\"s2xx\":8,\"s3xx\":1,"
    "\"s4xx\":1,\"s5xx\":0,\"cache_hit\":4},{\"ts\":1700000100,\"site_id\":0,\"requests\":1,\"bytes_out\":0,"
    "\"s2xx\":0,\"s3xx\":0,\"s4xx\":0,\"s5xx\":0,\"cache_hit\":0}]}";

TEST(Stats, RelayFromLocalEndpointToControlPlane) {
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
        {"upload refused: records are dropped", 200, kTwoRecords, 500, "统计上报 HTTP 500", kTwoRecordsUpload, 2,
         ""},
        {"local endpoint not OK", 503, "{\"records\":[]}", 200, "本地统计端点 HTTP 503", "", 9, ""},
        {"local reply undecodable", 200, "{\"records\":{}}", 200, "*", "", 9, ""},
        {"local endpoint down", 0, "", 200, "读取本地统计失败: Get \"http://127.0.0.1:9502/stats\": *", "", 9, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        ScriptedServer master;
        master.route({{"/api/node/stats", fixed(c.uploadStatus)}});
        std::optional<ScriptedServer> local;
        if (c.localStatus) {
            local.emplace(9502);
            ASSERT_TRUE(local->ok());
            local->route({{"/stats", fixed(c.localStatus, c.localBody)}});
        }
        Agent a = Agent::New(master.url(), "n", "tok", dir.str(), "/bin/false", false, std::chrono::seconds(10));
        a.lastBlacklisted = 9;

        testing::internal::CaptureStderr();
        auto st = a.reportStats();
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
        EXPECT_EQ(a.lastBlacklisted, c.blacklisted);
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

}  // namespace
