#include <gtest/gtest.h>

#include "fixture.hpp"
#include "geo/builder.hpp"

namespace pavix::geo {
namespace {

constexpr const char* kTail = "1.0.0.0|255.255.255.255|B|0|0|0|0\n";

TEST(ParseSource, ReadsRangesInOrder) {
    // The carriage return must not end up in the region, and the blank line must be skipped rather
    // than taken for a bad range.
    auto ranges = parseSource("0.0.0.0|0.255.255.255|A|0|0|0|0\r\n\n" + std::string(kTail));
    ASSERT_TRUE(ranges) << ranges.error().message;
    const std::vector<Range> want = {
        {0, 0x00ffffff, "A|0|0|0|0"},
        {0x01000000, 0xffffffff, "B|0|0|0|0"},
    };
    EXPECT_EQ(*ranges, want);
}

TEST(ParseSource, RefusesBadLinesWithTheirNumber) {
    struct Case {
        std::string source;
        std::string error;
    };
    const std::string head = "0.0.0.0|0.255.255.255|A|0|0|0|0\n";
    const Case cases[] = {
        {"", "the source has no ranges"},
        {"\n\n", "the source has no ranges"},
        {"0.0.0.1|255.255.255.255|A|0|0|0|0\n", "line 1: gap: 0.0.0.0 to 0.0.0.0 is not covered"},
        {head + "1.0.0.1|255.255.255.255|B|0|0|0|0\n", "line 2: gap: 1.0.0.0 to 1.0.0.0 is not covered"},
        {head + "0.255.255.255|255.255.255.255|B|0|0|0|0\n", "line 2: overlap: 0.255.255.255 is already covered"},
        {head + "\n" + kTail + kTail, "line 4: overlap: 1.0.0.0 is already covered"},
        {head, "line 1: gap: 1.0.0.0 to 255.255.255.255 is not covered"},
        {head + "1.0.0.0|1.0.0.9|B|0|0|0|0\n", "line 2: gap: 1.0.0.10 to 255.255.255.255 is not covered"},
        {head + "2.0.0.0|1.0.0.0|B|0|0|0|0\n", "line 2: start 2.0.0.0 is above end 1.0.0.0"},
        {head + "1.0.0.0|256.0.0.0|B|0|0|0|0\n", "line 2: end \"256.0.0.0\" is not a dotted IPv4 address"},
        {head + "1.0.0|255.255.255.255|B|0|0|0|0\n", "line 2: start \"1.0.0\" is not a dotted IPv4 address"},
        {head + "1.0.0.0 255.255.255.255\n", "line 2: expected startIP|endIP|region"},
        {head + "1.0.0.0|255.255.255.255|B|0|0|0\n", "line 2: the region \"B|0|0|0\" has 4 fields instead of 5"},
        {head + "1.0.0.0|255.255.255.255|B|0|0|0|0|0\n", "has 6 fields instead of 5"},
        {head + "1.0.0.0|255.255.255.255|0|0|0|0|0\n", "line 2: the region \"0|0|0|0|0\" has no country"},
        {head + "1.0.0.0|255.255.255.255||x|x|x|x\n", "line 2: the region \"|x|x|x|x\" has no country"},
        {head + "1.0.0.0|255.255.255.255|\n", "line 2: the region is empty"},
        {head + "1.0.0.0|255.255.255.255|B\xff|0|0|0|0\n", "line 2: the region is not valid UTF-8"},
        {head + "1.0.0.0|255.255.255.255|" + std::string(4093, 'B') + "|0|0|0|0\n",
         "line 2: the region is 4101 bytes long, more than 4096"},
    };
    for (const auto& c : cases) {
        auto ranges = parseSource(c.source);
        ASSERT_FALSE(ranges) << c.source;
        // A substring is enough, which lets the case with six fields leave out the start of its
        // message.
        EXPECT_NE(ranges.error().message.find(c.error), std::string::npos)
            << "got: " << ranges.error().message << "\nwant: " << c.error;
    }
}

TEST(ParseSource, AcceptsARegionOfExactly4096Bytes) {
    // 4088 letters and 8 bytes of empty fields give exactly the limit, which both the parser and
    // the builder must accept.
    std::string region = std::string(4088, 'B') + "|0|0|0|0";
    ASSERT_EQ(region.size(), 4096u);
    auto ranges = parseSource("0.0.0.0|255.255.255.255|" + region + "\n");
    ASSERT_TRUE(ranges) << ranges.error().message;
    EXPECT_TRUE(build(*ranges, 0));
}

TEST(Build, RefusesRangesThatDoNotTileTheAddressSpace) {
    // Address 10 is missing between the two ranges. The same region on both sides must not hide
    // that.
    const std::vector<Range> gap = {{0, 9, "A|0|0|0|0"}, {11, 0xffffffff, "A|0|0|0|0"}};
    // Ends one address early, at 255.255.255.254.
    const std::vector<Range> shortOfTheEnd = {{0, 0xfffffffe, "A|0|0|0|0"}};
    const std::vector<Range> noCountry = {{0, 0xffffffff, "0|0|0|0|0"}};
    EXPECT_FALSE(build(gap, 0));
    EXPECT_FALSE(build(shortOfTheEnd, 0));
    EXPECT_FALSE(build(noCountry, 0));
    EXPECT_FALSE(build({}, 0));
}

}  // namespace
}  // namespace pavix::geo
