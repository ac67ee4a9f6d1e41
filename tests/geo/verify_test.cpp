/*
 * Checks the full validation of a database file: the summary of a sound one and the message for a
 * damaged one. The damage tests start from the fixture's bytes, change one thing in a copy and
 * expect verify to name the fault, in most cases with the offset where it lies. The expected
 * offsets are computed from the sound file, so they follow the layout and not fixed numbers.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fixture.hpp"
#include "geo/format.hpp"
#include "geo/verify.hpp"

namespace pavix::geo {
namespace {

using testing::smallDatabase;

// Follows the slot's first pointer to its entry n, counted from 0. It must be used on sound bytes,
// since a damaged pointer would give a meaningless offset.
std::size_t entryOf(std::string_view bytes, unsigned a, unsigned b, unsigned n) {
    return readU32(bytes, slotOffset(a, b)) + n * kSegmentLen;
}

TEST(Verify, SummarisesASoundFile) {
    auto sum = verify(smallDatabase());
    ASSERT_TRUE(sum) << sum.error().message;
    EXPECT_EQ(sum->version, 3);
    // Slots 1.0 and 1.1 hold three entries and two. The other 65534 hold one each, which adds up
    // to 65539.
    EXPECT_EQ(sum->segments, 65536u + 3);
    EXPECT_EQ(sum->regions, 5u);
    EXPECT_EQ(sum->largestSlot, 3u);
    EXPECT_EQ(sum->largestSlotA, 1u);
    EXPECT_EQ(sum->largestSlotB, 0u);
    EXPECT_EQ(sum->singleEntrySlots, 65536u - 2);
    // Eighteen bytes, against 22 for the United States and 30 for Reserved.
    EXPECT_EQ(sum->shortestRegion, std::string_view("Australia|0|0|0|AU").size());
}

TEST(Verify, ReadsStructureVersionTwo) {
    std::string bytes = smallDatabase();
    // Only the version and the four bytes at offset 16 change. That one write clears both 16-bit
    // fields, the IP version at 16 and the pointer width at 18, which version 3 would refuse.
    putU16(bytes.data() + kOffVersion, 2);
    // The older header has no IP version or pointer width.
    putU32(bytes.data() + kOffIPVersion, 0);
    auto sum = verify(bytes);
    ASSERT_TRUE(sum) << sum.error().message;
    EXPECT_EQ(sum->version, 2);
}

TEST(Verify, NamesTheFirstFaultAndItsOffset) {
    const std::string base = smallDatabase();
    // The region is stored once and shared by its entries, so one edit here damages it for all of
    // them.
    const std::size_t australia = base.find("Australia|0|0|0|AU");
    const std::size_t fujian = base.find("中国|福建省");
    const std::size_t slot10 = slotOffset(1, 0);
    const std::size_t entry = entryOf(base, 1, 0, 1);
    const std::size_t lastOf10 = entryOf(base, 1, 0, 2);
    const std::uint32_t endIndex = readU32(base, kOffEndIndex);
    // Offset and value are captured by copy, because the returned function runs in the loop below,
    // long after the call that made it.
    auto u16 = [](std::size_t off, std::uint16_t v) { return [=](std::string& b) { putU16(b.data() + off, v); }; };
    auto u32 = [](std::size_t off, std::uint32_t v) { return [=](std::string& b) { putU32(b.data() + off, v); }; };
    struct Case {
        std::function<void(std::string&)> damage;
        std::string error;
    };
    // An entry is 14 bytes long. Moving a pointer by 14 keeps it aligned but skips an entry, while
    // 1 or 15 puts it inside one. Taking 14 off the end of slot 1.0 drops its third entry, and the
    // gap is reported at the entry that is now last. A region pointer 10 bytes before the index
    // starts inside the region area, but its 36 bytes run out of it. The edits to region text keep
    // its length, so nothing behind it moves. Broken UTF-8 is reported at the start of the region,
    // not at the bad byte.
    const Case cases[] = {
        {u16(kOffVersion, 4), "offset 0: structure version 4 is neither 3 nor 2"},
        {u16(kOffIndexPolicy, 2), "offset 2: index policy 2 is not 1"},
        {u16(kOffIPVersion, 6), "offset 16: IP version 6 is not 4"},
        {u16(kOffPointerWidth, 8), "offset 18: pointer width 8 is not 4"},
        {[](std::string& b) { b[100] = 1; }, "offset 100: reserved header byte is not zero"},
        {u32(kOffStartIndex, 1000), "offset 8: start index pointer 1000 lies before the end of the vector index"},
        {u32(kOffEndIndex, endIndex - 1), "offset 12: end index pointer"},
        {u32(kOffEndIndex, endIndex - 14), "offset 12: end index pointer"},
        {[](std::string& b) { b.resize(b.size() - 14); }, "offset 12: end index pointer"},
        {[](std::string& b) { b.resize(1000); }, "fewer than the 524544 of a header and vector index"},
        {u32(slot10, 0), "offset " + std::to_string(slot10) + ": slot 1.0 has a zero pointer"},
        {u32(slot10 + 4, 0), "offset " + std::to_string(slot10) + ": slot 1.0 has a zero pointer"},
        {u32(slot10, readU32(base, slot10) + 14), "offset " + std::to_string(slot10) + ": slot 1.0 starts at"},
        {u32(slot10 + 4, readU32(base, slot10) + 15), "offset " + std::to_string(slot10 + 4) + ": slot 1.0 ends at"},
        {u32(slot10 + 4, readU32(base, slot10 + 4) - 14),
         "offset " + std::to_string(entry) + ": slot 1.0 leaves 1.0.4.0 to 1.0.255.255 uncovered"},
        {u32(entry + kSegStart, 0x01000101),
         "offset " + std::to_string(entry) + ": entry starts at 1.0.1.1 instead of 1.0.1.0"},
        {u32(entry + kSegEnd, 0x01000001),
         "offset " + std::to_string(entry + kSegEnd) + ": entry ends at 1.0.0.1, before its start"},
        {u32(lastOf10 + kSegEnd, 0x01010009),
         "offset " + std::to_string(lastOf10 + kSegEnd) + ": entry 1.0.4.0-1.1.0.9 crosses the end of slot 1.0"},
        {u16(entry + kSegDataLen, 0), "offset " + std::to_string(entry + kSegDataLen) + ": region length 0 is outside 1-4096"},
        {u16(entry + kSegDataLen, 4097), "region length 4097 is outside 1-4096"},
        {u32(entry + kSegDataPtr, 1000),
         "offset " + std::to_string(entry + kSegDataPtr) + ": region at 1000 of 36 bytes lies outside the region area"},
        {u32(entry + kSegDataPtr, readU32(base, kOffStartIndex) - 10), "lies outside the region area"},
        {[=](std::string& b) { b.replace(australia, 18, "0|Australia|0|0|AU"); },
         "offset " + std::to_string(australia) + ": the region \"0|Australia|0|0|AU\" has no country"},
        {[=](std::string& b) { b[australia + 9] = ','; }, "the region \"Australia,0|0|0|AU\" has 4 fields instead of 5"},
        {[=](std::string& b) { b[fujian + 1] = '\xff'; }, "offset " + std::to_string(fujian) + ": the region is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that damage does not add up and hide a later fault behind
        // an earlier one.
        std::string bytes = base;
        c.damage(bytes);
        auto sum = verify(bytes);
        // Must stop the test on an unexpected success, because the next line reads the error.
        ASSERT_FALSE(sum) << c.error;
        EXPECT_NE(sum.error().message.find(c.error), std::string::npos)
            << "got: " << sum.error().message << "\nwant: " << c.error;
    }
}

}  // namespace
}  // namespace pavix::geo
