// Checks the database that the agent ships, whatever edition it is.

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <stdexcept>

#include "geo/builder.hpp"
#include "geo/database.hpp"
#include "geo/verify.hpp"

namespace pavix::geo {
namespace {

// Loads the file on the first call and keeps it for the rest of the process, so the tests share
// one copy. A function that returns a reference cannot use ASSERT, so a failed load throws, which
// gtest reports as a failure of the calling test. The static then stays uninitialised and the next
// call tries again.
const Database& shipped() {
    static const Database db = [] {
        auto db = Database::readFile(PAVIX_SOURCE_DIR "/data/geo/ip2region.xdb");
        if (!db) throw std::runtime_error(db.error().message);
        return std::move(*db);
    }();
    return db;
}

// Splits at each bar and keeps empty fields: "a||b" gives three, and an empty region gives one
// empty field. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> fields(std::string_view region) {
    std::vector<std::string_view> out;
    for (std::size_t from = 0;;) {
        auto bar = region.find('|', from);
        // For the last field bar is npos, and the huge length that results is cut by substr to
        // what is left of the text.
        out.push_back(region.substr(from, bar - from));
        if (bar == std::string_view::npos) return out;
        from = bar + 1;
    }
}

TEST(ShippedDatabase, IsSound) {
    auto sum = verify(shipped().bytes());
    ASSERT_TRUE(sum) << sum.error().message;
    // Opening and verifying also accept version 2, so the shipped file is held to version 3 here.
    EXPECT_EQ(sum->version, 3);
}

TEST(ShippedDatabase, AnswersKnownAddresses) {
    struct Case {
        const char* ip;
        const char* country;
        const char* province;  // nullptr: not checked
        const char* code;
    };
    const Case cases[] = {
        {"0.0.0.0", "Reserved", "Reserved", "0"},
        {"10.1.2.3", "Reserved", "Reserved", "0"},
        {"127.0.0.1", "Reserved", "Reserved", "0"},
        {"192.168.1.1", "Reserved", "Reserved", "0"},
        {"224.0.0.1", "Reserved", "Reserved", "0"},
        {"255.255.255.255", "Reserved", "Reserved", "0"},
        {"1.0.1.1", "中国", "福建省", "CN"},
        {"001.000.001.001", "中国", "福建省", "CN"},
        {"8.8.8.8", "United States", nullptr, "US"},
    };
    for (const auto& c : cases) {
        auto region = shipped().search(std::string_view(c.ip));
        ASSERT_TRUE(region) << c.ip;
        auto f = fields(*region);
        // Stops the test before the fixed indexes below, up to f[4], could run past a shorter
        // list.
        ASSERT_EQ(f.size(), 5u) << *region;
        EXPECT_EQ(f[0], c.country) << c.ip << ": " << *region;
        if (c.province) {
            EXPECT_EQ(f[1], c.province) << c.ip << ": " << *region;
        }
        EXPECT_EQ(f[4], c.code) << c.ip << ": " << *region;
    }
    // Compares the region as a whole once, which also covers the two fields that the table leaves
    // out.
    EXPECT_EQ(shipped().search(std::string_view("127.0.0.1")),
              std::optional<std::string_view>("Reserved|Reserved|Reserved|0|0"));
    // Any region will do here, because its text depends on the edition.
    EXPECT_TRUE(shipped().search(std::string_view("200.1.2.3")));
    for (const char* bad : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "1.2.3.4 ", "::1", ""})
        EXPECT_FALSE(shipped().search(std::string_view(bad))) << bad;
}

TEST(ShippedDatabase, SpellsEveryChineseProvinceOneWay) {
    const std::set<std::string_view> names = {
        "河北省", "山西省", "辽宁省", "吉林省", "黑龙江省", "江苏省", "浙江省", "安徽省",
        "福建省", "江西省", "山东省", "河南省", "湖北省", "湖南省", "广东省", "海南省",
        "四川省", "贵州省", "云南省", "陕西省", "甘肃省", "青海省", "台湾省",
        "北京市", "天津市", "上海市", "重庆市",
        "内蒙古自治区", "广西壮族自治区", "西藏自治区", "宁夏回族自治区", "新疆维吾尔自治区",
        "香港特别行政区", "澳门特别行政区", "0",
    };
    // A set drops duplicates silently, so a name listed twice would show as a smaller count: 34
    // names and the "0" for ranges without a province.
    ASSERT_EQ(names.size(), 35u);
    auto ranges = shipped().ranges();
    ASSERT_TRUE(ranges) << ranges.error().message;
    std::set<std::string> seen;
    for (const Range& r : *ranges) {
        auto f = fields(r.region);
        // The code and province are read by index below, so a region with another number of fields
        // ends the test.
        ASSERT_EQ(f.size(), 5u) << r.region;
        // Country codes are two capital letters, or "0" where there is none.
        const bool codeOk = f[4] == "0" || (f[4].size() == 2 && std::isupper(f[4][0]) && std::isupper(f[4][1]));
        EXPECT_TRUE(codeOk) << r.region;
        // Provinces are compared only within China, while the check of the country code above
        // applies to each range.
        if (f[0] != "中国") continue;
        EXPECT_TRUE(names.contains(f[1])) << "province \"" << f[1] << "\" in " << r.region;
        seen.emplace(f[1]);
    }
    // The loop has already reported names outside the list. With none of those, equal counts mean
    // that each listed name occurs at least once, "0" included.
    EXPECT_EQ(seen.size(), names.size()) << "some provincial names never occur";
}

TEST(ShippedDatabase, RoundTripsThroughItsSourceLines) {
    auto ranges = shipped().ranges();
    ASSERT_TRUE(ranges) << ranges.error().message;
    // The ranges become a second database, opened from memory and read back. The creation time is
    // taken over from the shipped header, but the comparison below is of ranges, not of bytes.
    auto rebuilt = build(*ranges, shipped().header().created);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message;
    auto again = Database::fromBytes(std::move(*rebuilt));
    ASSERT_TRUE(again);
    auto back = again->ranges();
    ASSERT_TRUE(back) << back.error().message;
    // Comparing inside EXPECT_TRUE keeps a failure short, where EXPECT_EQ would print elements of
    // both lists.
    EXPECT_TRUE(*back == *ranges);
}

}  // namespace
}  // namespace pavix::geo
