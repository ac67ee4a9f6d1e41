/*
 * Covers the heartbeat and statistics messages in both directions: the heartbeat reply and the
 * statistics batch are decoded, the heartbeat payload and the statistics upload are encoded. The
 * decoders are held to the rules seen for the configuration, with field paths in errors, keys
 * matched in any case and unknown keys ignored. Encoder output is compared as a whole string, so
 * key order, number format and the lack of spaces are all fixed by these tests.
 */
#include <gtest/gtest.h>

#include "edgeconf/heartbeat.hpp"
#include "edgeconf/stats.hpp"

namespace pavix::edgeconf {
namespace {

TEST(HeartbeatResponse, DecodesVersionAndChallenge) {
    struct Case {
        std::string body;
        int64_t version;
        // nullopt means that the reply has no challenge record. An empty string means that the
        // record is there but names no token, as in the row with "challenge":{}.
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {"{}", 0, std::nullopt},
        {R"({"config_version":7,"challenge":null})", 7, std::nullopt},
        {R"({"Config_Version":8,"challenge":{"domain":"a.com","token":"t1","key_auth":"t1.k"},"other":[1]} trailing)", 8,
         "t1"},
        {R"({"config_version":9223372036854775807,"challenge":{}})", INT64_MAX, ""},
    };
    for (const Case& c : cases) {
        Result<HeartbeatResponse> r = decodeHeartbeatResponse(c.body);
        ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().message;
        EXPECT_EQ(r->ConfigVersion, c.version) << c.body;
        // Turns the optional record into an optional token, so that one comparison covers both
        // whether the record is present and what it holds.
        EXPECT_EQ(r->Challenge ? std::optional(r->Challenge->Token) : std::nullopt, c.token) << c.body;
    }
    Result<HeartbeatResponse> r = decodeHeartbeatResponse(R"({"challenge":{"domain":"a.com","key_auth":"k"}})");
    EXPECT_EQ(r->Challenge->Domain, "a.com");
    EXPECT_EQ(r->Challenge->KeyAuth, "k");
}

TEST(HeartbeatResponse, RejectsWrongTypes) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"config_version":"7"})", "field config_version must be an integer, not a string"},
        {R"({"config_version":7.5})", "field config_version must be an integer without fraction"},
        {R"({"challenge":{"token":1}})", "field challenge.token must be a string, not a number"},
        {"", "the document is empty"},
    };
    for (const auto& [body, message] : cases) {
        Result<HeartbeatResponse> r = decodeHeartbeatResponse(body);
        ASSERT_FALSE(r.has_value()) << body;
        EXPECT_NE(r.error().message.find(message), std::string::npos) << r.error().message;
    }
}

// The text is the shortest one that reads back as the same double, which is why 0.1 + 0.2 shows 17
// digits and 100 has no ".0". Plain notation reaches down to 0.000001 and stops short of 1e21;
// beyond those points an exponent is used. 123456789012345678 ends in 680 because its shortest
// digits are padded with a zero.
TEST(HeartbeatPayload, NumberTexts) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0"},
        {12.5, "12.5"},
        {100, "100"},
        {100.0 / 3, "33.333333333333336"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.000001, "0.000001"},
        {1e-7, "1e-7"},
        {1.5e-10, "1.5e-10"},
        {123456789012345678.0, "123456789012345680"},
        {1e21, "1e+21"},
        {-2.5, "-2.5"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(formatJSONNumber(v), text);

    // MemTotal is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly,
    // so it must be written as an unsigned integer. Blacklisted is signed and -1 goes out
    // unchanged.
    HeartbeatPayload p{.CPUPercent = 1.25, .MemTotal = 18446744073709551615ull, .MemUsed = 2, .DiskTotal = 3,
                       .DiskUsed = 4, .EdgeStatus = "running", .AgentVersion = "1.0.0", .Blacklisted = -1};
    EXPECT_EQ(encodeHeartbeat(p),
              "{\"cpu_percent\":1.25,\"mem_total\":18446744073709551615,\"mem_used\":2,\"disk_total\":3,"
              "\"disk_used\":4,\"edge_status\":\"running\",\"agent_version\":\"1.0.0\",\"blacklisted\":-1}");
}

TEST(StatsBatch, DecodesRecordsWithMissingCountsAsZero) {
    Result<StatsBatch> r = decodeStatsBatch(
        R"({"records":[{"ts":120,"site_id":3,"requests":10,"bytes_out":9223372036854775807,"s2xx":6,"s3xx":1,
            "s4xx":2,"s5xx":1,"cache_hit":4,"extra":"x"},{"ts":180,"REQUESTS":1}],"blacklisted":2,"more":{}})");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(r->Records.size(), 2u);
    const StatRecord& a = r->Records[0];
    EXPECT_EQ(a.TS, 120);
    EXPECT_EQ(a.SiteID, 3);
    EXPECT_EQ(a.BytesOut, INT64_MAX);
    EXPECT_EQ(a.S4xx, 2);
    EXPECT_EQ(a.CacheHit, 4);
    // This record gives only ts and an upper-case REQUESTS. The other counts must read 0 and not
    // carry over from the record before it.
    const StatRecord& b = r->Records[1];
    EXPECT_EQ(b.TS, 180);
    EXPECT_EQ(b.Requests, 1);
    EXPECT_EQ(b.SiteID, 0);
    EXPECT_EQ(b.S2xx, 0);
    EXPECT_EQ(r->Blacklisted, 2);

    // Records is a plain list, so a missing key, null and [] all end up as the same empty list.
    // The lists in Config, by contrast, keep absent and empty apart.
    for (const char* none : {"{}", R"({"records":null})", R"({"records":[],"blacklisted":null})"}) {
        Result<StatsBatch> e = decodeStatsBatch(none);
        ASSERT_TRUE(e.has_value()) << none;
        EXPECT_TRUE(e->Records.empty()) << none;
        EXPECT_EQ(e->Blacklisted, 0) << none;
    }
}

// 1e3 is refused although it is whole, and 18446744073709551615 although it would fit an unsigned
// field: counts follow the int64_t rule of the configuration. The index in the path is that of the
// faulty record, so an empty first record makes it records[1].
TEST(StatsBatch, RejectsWhatIsNotAnArrayOfIntegers) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"records":{}})", "field records must be an array, not an object"},
        {R"({"records":[{"requests":1.5}]})", "field records[0].requests must be an integer without fraction"},
        {R"({"records":[{},{"bytes_out":1e3}]})", "field records[1].bytes_out must be an integer without fraction"},
        {R"({"records":[{"s2xx":18446744073709551615}]})", "field records[0].s2xx must be an integer"},
        {R"({"records":[{"ts":"60"}]})", "field records[0].ts must be an integer, not a string"},
        {R"({"records":[7]})", "field records[0] must be an object, not a number"},
        {R"({"blacklisted":"3"})", "field blacklisted must be an integer, not a string"},
        {"[]", "the document must be a JSON object"},
    };
    for (const auto& [body, message] : cases) {
        Result<StatsBatch> r = decodeStatsBatch(body);
        ASSERT_FALSE(r.has_value()) << body;
        EXPECT_NE(r.error().message.find(message), std::string::npos) << body << ": " << r.error().message;
    }
}

TEST(StatsUpload, WritesCompactRecordsInKeyOrder) {
    // No records still gives an array, [], rather than null or a missing key.
    EXPECT_EQ(encodeStatsUpload({}), R"({"records":[]})");
    // The second record leaves five counts unset, and they must be written as 0 rather than
    // omitted. INT64_MIN is the edge case for integer output, since its magnitude does not fit in
    // int64_t.
    std::vector<StatRecord> records = {
        {.TS = 60, .SiteID = 1, .Requests = 5, .BytesOut = 1024, .S2xx = 3, .S3xx = 1, .S4xx = 1, .S5xx = 0, .CacheHit = 2},
        {.TS = 120, .SiteID = 0, .Requests = -1, .BytesOut = INT64_MIN},
    };
    EXPECT_EQ(encodeStatsUpload(records),
              R"({"records":[{"ts":60,"site_id":1,"requests":5,"bytes_out":1024,"s2xx":3,"s3xx":1,"s4xx":1,"s5xx":0,"cache_hit":2},)"
              R"({"ts":120,"site_id":0,"requests":-1,"bytes_out":-9223372036854775808,"s2xx":0,"s3xx":0,"s4xx":0,"s5xx":0,"cache_hit":0}]})");
}

}  // namespace
}  // namespace pavix::edgeconf
