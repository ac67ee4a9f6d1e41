#include <gtest/gtest.h>

#include "geo/address.hpp"

namespace pavix::geo {
namespace {

TEST(ParseIPv4, AcceptsOnlyFourDecimalRunsUpTo255) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> ip;
    };
    const Case cases[] = {
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xffffffff},
        {"1.2.3.4", 0x01020304},
        {"001.002.003.004", 0x01020304},
        {"010.0.0.1", 0x0a000001},
        {"200.1.2.3", 0xc8010203},
        {"0000000000000001.0.0.0", 0x01000000},
        {"256.1.1.1", std::nullopt},
        {"1.2.3.256", std::nullopt},
        {"99999999999999999999.1.1.1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1..3.4", std::nullopt},
        {"1.2.3.", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"1.2.3.0x4", std::nullopt},
        {"::1", std::nullopt},
        {"::ffff:1.2.3.4", std::nullopt},
        {"example.com", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseIPv4(c.text), c.ip) << '"' << c.text << '"';
}

TEST(FormatIPv4, PrintsDottedDecimal) {
    EXPECT_EQ(formatIPv4(0), "0.0.0.0");
    EXPECT_EQ(formatIPv4(0xc8010203), "200.1.2.3");
    EXPECT_EQ(formatIPv4(0xffffffff), "255.255.255.255");
}

}  // namespace
}  // namespace pavix::geo
