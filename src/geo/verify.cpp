/*
 * Checks a database image from the header through the vector index and segment index to the region
 * texts, and returns at the first fault. Each stage relies on what earlier ones proved: the size
 * test covers the reads at fixed offsets, and the start index pointer fixes where entries begin
 * and regions end. The slot loop carries the expected entry position and the next address forward,
 * so a gap or an overlap shows as a mismatch.
 */
#include "geo/verify.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "geo/address.hpp"
#include "geo/format.hpp"
#include "geo/region.hpp"

namespace pavix::geo {
namespace {

std::unexpected<Error> at(std::uint64_t offset, const std::string& fault) {
    return fail("offset " + std::to_string(offset) + ": " + fault);
}

std::string slotName(std::uint32_t slot) {
    return "slot " + std::to_string(slot >> 8) + "." + std::to_string(slot & 0xff);
}

}  // namespace

Result<Summary> verify(std::string_view db) {
    if (db.size() < kRegionAreaStart)
        return fail("the file has " + std::to_string(db.size()) + " bytes, fewer than the " +
                    std::to_string(kRegionAreaStart) + " of a header and vector index");

    Summary sum;
    sum.version = readU16(db, kOffVersion);
    sum.created = readU32(db, kOffCreated);
    if (sum.version != kStructureVersion && sum.version != kLegacyStructureVersion)
        return at(kOffVersion, "structure version " + std::to_string(sum.version) + " is neither 3 nor 2");
    if (auto policy = readU16(db, kOffIndexPolicy); policy != kIndexPolicy)
        return at(kOffIndexPolicy, "index policy " + std::to_string(policy) + " is not 1");
    if (sum.version == kStructureVersion) {
        if (auto v = readU16(db, kOffIPVersion); v != kIPv4)
            return at(kOffIPVersion, "IP version " + std::to_string(v) + " is not 4");
        if (auto w = readU16(db, kOffPointerWidth); w != kPointerWidth)
            return at(kOffPointerWidth, "pointer width " + std::to_string(w) + " is not 4");
        for (std::size_t i = kOffReserved; i < kHeaderLen; ++i)
            if (db[i] != 0) return at(i, "reserved header byte is not zero");
    }

    // Held in 64 bits so that sums such as endIndex + kSegmentLen cannot wrap for pointers near 4
    // GiB.
    std::uint64_t startIndex = readU32(db, kOffStartIndex);
    std::uint64_t endIndex = readU32(db, kOffEndIndex);
    if (startIndex < kRegionAreaStart)
        return at(kOffStartIndex, "start index pointer " + std::to_string(startIndex) +
                                      " lies before the end of the vector index");
    // The order is tested first, since the unsigned subtraction would wrap when the end lies
    // before the start.
    if (endIndex < startIndex || (endIndex - startIndex) % kSegmentLen != 0)
        return at(kOffEndIndex, "end index pointer " + std::to_string(endIndex) +
                                    " is not a whole number of entries after the start index pointer");
    // The end pointer addresses the last entry itself, not the byte after it, so one more entry
    // length must reach exactly the end of the file.
    if (endIndex + kSegmentLen != db.size())
        return at(kOffEndIndex, "end index pointer " + std::to_string(endIndex) +
                                    " does not address the last entry of a " + std::to_string(db.size()) +
                                    "-byte file");
    // Equal pointers mean one entry, hence the added 1.
    sum.segments = (endIndex - startIndex) / kSegmentLen + 1;
    sum.regionBytes = startIndex - kRegionAreaStart;

    // Slots must tile the segment index in order, and their entries must tile
    // their 65,536 addresses; together that makes the whole index sorted and
    // contiguous over the address space.
    std::unordered_set<std::uint64_t> checkedRegions;
    // Equal texts stored at different places count once here.
    std::unordered_set<std::string_view> distinct;
    std::uint64_t expectedEntry = startIndex;
    for (std::uint32_t slot = 0; slot < kSlotCount; ++slot) {
        std::size_t off = kHeaderLen + slot * kSlotLen;
        std::uint64_t s = readU32(db, off);
        std::uint64_t e = readU32(db, off + 4);
        if (s == 0 || e == 0) return at(off, slotName(slot) + " has a zero pointer");
        if (s != expectedEntry)
            return at(off, slotName(slot) + " starts at " + std::to_string(s) + " instead of " +
                               std::to_string(expectedEntry));
        // Here e is the byte after the slot's last entry. An empty slot is refused, and the bound
        // by file size keeps the entry reads below within db.
        if (e <= s || (e - s) % kSegmentLen != 0 || e > db.size())
            return at(off + 4, slotName(slot) + " ends at " + std::to_string(e) +
                                   ", not a whole number of entries after its start within the file");
        std::size_t count = (e - s) / kSegmentLen;
        if (count > sum.largestSlot) {
            sum.largestSlot = count;
            sum.largestSlotA = slot >> 8;
            sum.largestSlotB = slot & 0xff;
        }
        if (count == 1) ++sum.singleEntrySlots;

        std::uint64_t nextAddress = static_cast<std::uint64_t>(slot) << 16;
        std::uint64_t slotEnd = nextAddress + kAddressesPerSlot - 1;
        for (std::uint64_t entry = s; entry < e; entry += kSegmentLen) {
            std::uint32_t first = readU32(db, entry + kSegStart);
            std::uint32_t last = readU32(db, entry + kSegEnd);
            if (first != nextAddress)
                return at(entry, "entry starts at " + formatIPv4(first) + " instead of " +
                                     formatIPv4(static_cast<std::uint32_t>(nextAddress)));
            if (last < first) return at(entry + kSegEnd, "entry ends at " + formatIPv4(last) + ", before its start");
            // This also refuses an entry that follows a fully covered slot, as it would have to
            // start at slotEnd + 1.
            if (last > slotEnd)
                return at(entry + kSegEnd, "entry " + formatIPv4(first) + "-" + formatIPv4(last) +
                                               " crosses the end of " + slotName(slot));
            nextAddress = static_cast<std::uint64_t>(last) + 1;

            std::uint64_t len = readU16(db, entry + kSegDataLen);
            std::uint64_t ptr = readU32(db, entry + kSegDataPtr);
            // The length fits the low 16 bits, so each pair of pointer and length has its own key.
            // A pair seen before has already passed, since a failing one returns at once, and its
            // text is not read again.
            if (checkedRegions.insert(ptr << 16 | len).second) {
                if (len == 0 || len > kMaxRegionLen)
                    return at(entry + kSegDataLen, "region length " + std::to_string(len) + " is outside 1-4096");
                if (ptr < kRegionAreaStart || ptr + len > startIndex)
                    return at(entry + kSegDataPtr, "region at " + std::to_string(ptr) + " of " +
                                                       std::to_string(len) + " bytes lies outside the region area");
                std::string_view region = db.substr(ptr, len);
                if (auto problem = regionProblem(region)) return at(ptr, *problem);
                if (distinct.insert(region).second) {
                    // Zero means no length is recorded yet; it cannot be a real one, as empty
                    // regions are refused above.
                    if (sum.shortestRegion == 0 || len < sum.shortestRegion) sum.shortestRegion = len;
                    if (len > sum.longestRegion) sum.longestRegion = len;
                }
            }
        }
        // The entries joined without gaps, so only the tail of the slot can still be missing; the
        // fault is placed at the slot's last entry.
        if (nextAddress != slotEnd + 1)
            return at(e - kSegmentLen, slotName(slot) + " leaves " +
                                           formatIPv4(static_cast<std::uint32_t>(nextAddress)) + " to " +
                                           formatIPv4(static_cast<std::uint32_t>(slotEnd)) + " uncovered");
        expectedEntry = e;
    }
    if (expectedEntry != db.size())
        return at(expectedEntry, "entries after the last slot's end are not referenced by any slot");
    sum.regions = distinct.size();
    return sum;
}

}  // namespace pavix::geo
