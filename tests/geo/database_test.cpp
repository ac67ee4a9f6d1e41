/*
 * Builds a small database in memory from the fixture's source text and checks its byte layout, its
 * lookups and the way back to source ranges. Most tests take the bytes of smallDatabase(), damage
 * or patch them where needed, and hand them to Database::fromBytes. A lookup goes from the first
 * two octets to a slot, from the slot's two pointers to its entries, and from the matching entry
 * to a region string. The tests share no state, since each builds its own bytes.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "geo/database.hpp"
#include "geo/format.hpp"

namespace pavix::geo {
namespace {

using testing::kFixtureTime;
using testing::kSmallSource;
using testing::smallDatabase;

constexpr const char* kReserved = "Reserved|Reserved|Reserved|0|0";
constexpr const char* kFujian = "中国|福建省|福州市|电信|CN";
constexpr const char* kGuangdong = "中国|广东省|广州市|电信|CN";

// Takes the bytes by value so that a test can move a patched copy in. A refusal is recorded as a
// test failure with its message before the value is taken.
Database open(std::string bytes) {
    auto db = Database::fromBytes(std::move(bytes));
    EXPECT_TRUE(db) << db.error().message;
    return std::move(db.value());
}

// Offset of the n-th entry of the slot of a.b.
std::size_t entryOf(std::string_view bytes, unsigned a, unsigned b, unsigned n) {
    // A slot begins with the file offset of its first entry, and its entries lie one after
    // another. n is not checked against the slot's size, so a caller must know how many entries
    // the slot has.
    return readU32(bytes, slotOffset(a, b)) + n * kSegmentLen;
}

TEST(Build, LaysOutHeaderSlotsAndSharedRegions) {
    std::string bytes = smallDatabase();
    EXPECT_EQ(readU16(bytes, kOffVersion), 3);
    EXPECT_EQ(readU16(bytes, kOffIndexPolicy), 1);
    EXPECT_EQ(readU32(bytes, kOffCreated), kFixtureTime);
    EXPECT_EQ(readU16(bytes, kOffIPVersion), 4);
    EXPECT_EQ(readU16(bytes, kOffPointerWidth), 4);

    // Four distinct regions, each stored once, ahead of the segment index.
    std::size_t regionBytes = std::string_view(kReserved).size() + std::string_view("Australia|0|0|0|AU").size() +
                              std::string_view(kFujian).size() + std::string_view("United States|0|0|0|US").size() +
                              std::string_view(kGuangdong).size();
    // The source has seven ranges, but Reserved and Australia both occur twice. Storing a repeated
    // region again would push the start index beyond the sum of these five lengths.
    std::uint32_t startIndex = readU32(bytes, kOffStartIndex);
    EXPECT_EQ(startIndex, kRegionAreaStart + regionBytes);
    // The end index points at the last entry itself, not past it, so one entry length has to be
    // added to reach the end of the file.
    EXPECT_EQ(readU32(bytes, kOffEndIndex) + kSegmentLen, bytes.size());

    // 1.0.4.0-1.1.0.9 is split in two at the slot boundary, so slot 1.0
    // holds three entries and slot 1.1 two; every other slot holds one.
    std::size_t segments = (bytes.size() - startIndex) / kSegmentLen;
    // One entry for each of the 65536 slots, plus two more in slot 1.0 and one more in slot 1.1.
    EXPECT_EQ(segments, 65536u + 3);
    // The second pointer of a slot, four bytes in, is the end of its entries and is exclusive. The
    // difference of the two pointers divided by the entry length is therefore the count.
    auto count = [&](unsigned a, unsigned b) {
        return (readU32(bytes, slotOffset(a, b) + 4) - readU32(bytes, slotOffset(a, b))) / kSegmentLen;
    };
    EXPECT_EQ(count(1, 0), 3u);
    EXPECT_EQ(count(1, 1), 2u);
    EXPECT_EQ(count(0, 0), 1u);
    EXPECT_EQ(count(255, 255), 1u);
    EXPECT_EQ(readU32(bytes, entryOf(bytes, 1, 0, 2) + kSegEnd), 0x0100ffffu);
    EXPECT_EQ(readU32(bytes, entryOf(bytes, 1, 1, 0) + kSegStart), 0x01010000u);
}

TEST(Search, FindsTheRangeOfEveryAddress) {
    Database db = open(smallDatabase());
    struct Case {
        const char* ip;
        const char* region;  // nullptr: not found
    };
    const Case cases[] = {
        {"0.0.0.0", kReserved},
        {"0.255.255.255", kReserved},
        {"1.0.0.0", "Australia|0|0|0|AU"},
        {"1.0.0.255", "Australia|0|0|0|AU"},
        {"1.0.1.0", kFujian},
        {"1.0.1.1", kFujian},
        {"001.000.001.001", kFujian},
        {"1.0.3.255", kFujian},
        {"1.0.4.0", "Australia|0|0|0|AU"},
        {"1.0.255.255", "Australia|0|0|0|AU"},
        {"1.1.0.0", "Australia|0|0|0|AU"},
        {"1.1.0.9", "Australia|0|0|0|AU"},
        {"1.1.0.10", "United States|0|0|0|US"},
        {"127.255.255.255", "United States|0|0|0|US"},
        {"128.0.0.0", kGuangdong},
        {"200.1.2.3", kGuangdong},
        {"223.255.255.255", kGuangdong},
        {"224.0.0.0", kReserved},
        {"255.255.255.255", kReserved},
        {"256.1.1.1", nullptr},
        {"1.2.3", nullptr},
        {"1.2.3.4.5", nullptr},
        {"1.0.1.1 ", nullptr},
        {"::1", nullptr},
        {"2001:db8::1", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto region = db.search(std::string_view(c.ip));
        if (c.region) {
            EXPECT_EQ(region, std::optional<std::string_view>(c.region)) << c.ip;
        } else {
            // The message is evaluated only when the expectation fails, so the region is
            // dereferenced only when there is one.
            EXPECT_FALSE(region) << c.ip << " gave " << *region;
        }
    }
}

// Opening accepts each of these damaged files, so it is the search that has to notice the damage
// and return nothing instead of reading outside the bytes.
TEST(Search, GivesNothingForEmptySlotsAndImplausibleLengths) {
    std::string base = smallDatabase();
    struct Case {
        const char* what;
        std::size_t offset;
        bool wide;
        std::uint32_t value;
    };
    const std::size_t fujian = entryOf(base, 1, 0, 1);
    // Length 4097 is refused by the limit alone, because that many bytes do follow the region in
    // the file. A pointer two bytes before the end leaves too little room for the 36 bytes of the
    // Fujian region.
    const Case cases[] = {
        {"zero start pointer", slotOffset(1, 0), true, 0},
        {"zero end pointer", slotOffset(1, 0) + 4, true, 0},
        {"region length 0", fujian + kSegDataLen, false, 0},
        {"region length 4097", fujian + kSegDataLen, false, 4097},
        {"region past the end of the file", fujian + kSegDataPtr, true, static_cast<std::uint32_t>(base.size() - 2)},
        {"slot reaching past the file", slotOffset(1, 0) + 4, true, 0xfffffff0},
    };
    for (const auto& c : cases) {
        std::string bytes = base;
        // Pointers are four bytes wide and the region length two. A four-byte write to the length
        // would also overwrite the field after it.
        if (c.wide) putU32(bytes.data() + c.offset, c.value);
        else putU16(bytes.data() + c.offset, static_cast<std::uint16_t>(c.value));
        Database db = open(std::move(bytes));
        EXPECT_FALSE(db.search(std::string_view("1.0.1.1"))) << c.what;
        // Other slots are unaffected.
        EXPECT_EQ(db.search(std::string_view("1.1.0.9")), std::optional<std::string_view>("Australia|0|0|0|AU"))
            << c.what;
    }
}

TEST(Search, GivesNothingForAnAddressInAGap) {
    std::string bytes = smallDatabase();
    // Move the start of the Fujian entry up so that 1.0.1.0 falls between entries.
    putU32(bytes.data() + entryOf(bytes, 1, 0, 1) + kSegStart, 0x01000101);
    Database db = open(std::move(bytes));
    EXPECT_FALSE(db.search(std::string_view("1.0.1.0")));
    EXPECT_EQ(db.search(std::string_view("1.0.1.1")), std::optional<std::string_view>(kFujian));
}

TEST(Open, AcceptsStructureVersionsTwoAndThreeOfAtLeast1024Bytes) {
    std::string base = smallDatabase();
    for (std::uint16_t version : {0, 1, 2, 3, 4, 0xffff}) {
        std::string bytes = base;
        putU16(bytes.data(), version);
        EXPECT_EQ(Database::fromBytes(bytes).has_value(), version == 2 || version == 3) << version;
    }
    // A header of zeros with only the version set is enough to open. Opening therefore says
    // nothing about the index, which the search and verify check for themselves.
    std::string header(1024, '\0');
    putU16(header.data(), 3);
    EXPECT_TRUE(Database::fromBytes(header));
    // One byte fewer, 1023, falls below the minimum size.
    header.pop_back();
    EXPECT_FALSE(Database::fromBytes(header));
    EXPECT_FALSE(Database::fromBytes(""));
    EXPECT_FALSE(Database::readFile("/nonexistent/ip2region.xdb"));
}

TEST(Ranges, ReadsTheSourceBackWithAdjacentSameRegionsMerged) {
    // The same region on adjacent lines and ranges split at slot boundaries
    // come back as one line each.
    std::string source = std::string(kSmallSource);
    auto pos = source.find("1.0.0.0|1.0.0.255|");
    // The replaced length includes the newline, so the one line becomes exactly two and the lines
    // after it stay intact.
    source.replace(pos, std::string_view("1.0.0.0|1.0.0.255|Australia|0|0|0|AU\n").size(),
                   "1.0.0.0|1.0.0.127|Australia|0|0|0|AU\n1.0.0.128|1.0.0.255|Australia|0|0|0|AU\n");
    auto split = parseSource(source);
    auto whole = parseSource(kSmallSource);
    ASSERT_TRUE(split && whole);
    ASSERT_EQ(split->size(), whole->size() + 1);

    Database db = open(build(*split, kFixtureTime).value());
    auto back = db.ranges();
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, *whole);
    // The header stores the creation time, so the bytes can only be equal when both builds are
    // given the same one.
    EXPECT_EQ(build(*back, kFixtureTime).value(), smallDatabase());
}

}  // namespace
}  // namespace pavix::geo
