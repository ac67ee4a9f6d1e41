/*
 * Opens a database image and answers lookups straight from its bytes, without unpacking it first.
 * A search takes the address's top two octets to a vector slot, which frames a run of sorted
 * entries, and bisects that run to find the region's offset and length. Because opening checks
 * only size and version, each step bounds its own reads. ranges ignores the slots and walks the
 * whole index framed by the header instead.
 */
#include "geo/database.hpp"

#include "common/file.hpp"
#include "geo/address.hpp"
#include "geo/format.hpp"

namespace pavix::geo {

Result<Database> Database::fromBytes(std::string bytes) {
    if (bytes.size() < kMinFileLen)
        return fail("database of " + std::to_string(bytes.size()) +
                    " bytes is too short: at least " + std::to_string(kMinFileLen) + " are needed");
    auto version = readU16(bytes, kOffVersion);
    if (version != kStructureVersion && version != kLegacyStructureVersion)
        return fail("database has structure version " + std::to_string(version) +
                    ", only 2 and 3 are readable");
    return Database(std::move(bytes));
}

// Failures after the read get the path put in front, as fromBytes knows only the bytes.
Result<Database> Database::readFile(const std::filesystem::path& path) {
    auto bytes = readWholeFile(path.string());
    if (!bytes) return fail(bytes.error());
    auto db = fromBytes(std::move(*bytes));
    if (!db) return fail(Error::wrap(path.string() + ": ", db.error()));
    return db;
}

Header Database::header() const {
    Header h;
    h.version = readU16(bytes_, kOffVersion);
    h.indexPolicy = readU16(bytes_, kOffIndexPolicy);
    h.created = readU32(bytes_, kOffCreated);
    h.startIndex = readU32(bytes_, kOffStartIndex);
    h.endIndex = readU32(bytes_, kOffEndIndex);
    h.ipVersion = readU16(bytes_, kOffIPVersion);
    h.pointerWidth = readU16(bytes_, kOffPointerWidth);
    return h;
}

std::optional<std::string_view> Database::search(std::string_view address) const {
    auto ip = parseIPv4(address);
    if (!ip) return std::nullopt;
    return search(*ip);
}

// The returned view points into this object's bytes and must not outlive them.
std::optional<std::string_view> Database::search(std::uint32_t ip) const {
    std::string_view db = bytes_;
    auto slot = slotOffset(ip >> 24, ip >> 16 & 0xff);
    // Needed because a file may be as short as 1024 bytes, while the full vector runs to offset
    // 524,544.
    if (slot + 8 > db.size()) return std::nullopt;
    std::uint32_t s = readU32(db, slot);
    std::uint32_t e = readU32(db, slot + 4);
    if (s == 0 || e == 0) return std::nullopt;

    // Signed indices: h drops to -1 when the address is below the first entry.
    std::int64_t l = 0;
    // The slot's end is exclusive, so three entries give 42 / 14 - 1 = 2 as the last index. An end
    // at or before the start gives a negative h, and the loop is skipped.
    std::int64_t h = (static_cast<std::int64_t>(e) - s) / static_cast<std::int64_t>(kSegmentLen) - 1;
    while (l <= h) {
        std::int64_t m = (l + h) / 2;
        std::uint64_t entry = s + static_cast<std::uint64_t>(m) * kSegmentLen;
        if (entry + kSegmentLen > db.size()) return std::nullopt;
        if (ip < readU32(db, entry + kSegStart)) {
            h = m - 1;
        } else if (ip > readU32(db, entry + kSegEnd)) {
            l = m + 1;
        } else {
            std::uint16_t len = readU16(db, entry + kSegDataLen);
            std::uint32_t ptr = readU32(db, entry + kSegDataPtr);
            if (len == 0 || len > kMaxRegionLen) return std::nullopt;
            // Widening keeps a pointer near 2^32 from wrapping to a small sum that would pass the
            // check.
            if (static_cast<std::uint64_t>(ptr) + len > db.size()) return std::nullopt;
            return db.substr(ptr, len);
        }
    }
    return std::nullopt;
}

Result<std::vector<Range>> Database::ranges() const {
    std::string_view db = bytes_;
    Header h = header();
    // The end index names the last entry, so a whole entry must still fit behind it and the
    // distance between the two must be a multiple of 14. This check is what lets the loop read
    // entries without testing each offset.
    if (h.startIndex < kRegionAreaStart || h.endIndex < h.startIndex ||
        (h.endIndex - h.startIndex) % kSegmentLen != 0 ||
        static_cast<std::uint64_t>(h.endIndex) + kSegmentLen > db.size())
        return fail("header's index pointers " + std::to_string(h.startIndex) + " and " +
                    std::to_string(h.endIndex) + " do not frame a segment index inside the file");

    std::vector<Range> out;
    for (std::uint64_t off = h.startIndex; off <= h.endIndex; off += kSegmentLen) {
        std::uint32_t start = readU32(db, off + kSegStart);
        std::uint32_t end = readU32(db, off + kSegEnd);
        std::uint16_t len = readU16(db, off + kSegDataLen);
        std::uint32_t ptr = readU32(db, off + kSegDataPtr);
        if (static_cast<std::uint64_t>(ptr) + len > db.size())
            return fail("offset " + std::to_string(off) + ": region at " + std::to_string(ptr) +
                        " of " + std::to_string(len) + " bytes lies outside the file");
        std::string_view region = db.substr(ptr, len);
        if (!out.empty() && out.back().region == region &&
            static_cast<std::uint64_t>(out.back().end) + 1 == start) {
            out.back().end = end;
        } else {
            out.push_back(Range{start, end, std::string(region)});
        }
    }
    return out;
}

}  // namespace pavix::geo
