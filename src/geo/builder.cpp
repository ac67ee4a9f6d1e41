/*
 * Compiles a text list of address ranges into the binary lookup database. parseSource turns lines
 * into ranges and proves that they cover the address space; build checks the same rules again,
 * since it can be called with ranges from elsewhere, and then works in two passes. The first
 * collects distinct regions and counts entries so that the file size is known, and the second
 * writes the entries and the vector slots that point to them.
 */
#include "geo/builder.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <unordered_map>

#include "common/file.hpp"
#include "geo/address.hpp"
#include "geo/format.hpp"
#include "geo/region.hpp"

namespace pavix::geo {
namespace {

constexpr std::uint32_t kLastAddress = 0xffffffff;

std::unexpected<Error> lineError(std::size_t line, const std::string& reason) {
    return fail("line " + std::to_string(line) + ": " + reason);
}

}  // namespace

Result<std::vector<Range>> parseSource(std::string_view text) {
    std::vector<Range> ranges;
    // The next address that must begin a range; past the end once it wraps.
    std::uint64_t next = 0;
    std::size_t lineNo = 0;
    std::size_t lastLine = 0;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;

        auto bar1 = line.find('|');
        // Only the first two bars split the line; later ones belong to the region, whose own
        // fields are separated by bars.
        auto bar2 = bar1 == std::string_view::npos ? bar1 : line.find('|', bar1 + 1);
        if (bar2 == std::string_view::npos)
            return lineError(lineNo, "expected startIP|endIP|region, got " + quotedExcerpt(line));
        auto startText = line.substr(0, bar1);
        auto endText = line.substr(bar1 + 1, bar2 - bar1 - 1);
        auto region = line.substr(bar2 + 1);
        auto start = parseIPv4(startText);
        if (!start) return lineError(lineNo, "start " + quotedExcerpt(startText) + " is not a dotted IPv4 address");
        auto end = parseIPv4(endText);
        if (!end) return lineError(lineNo, "end " + quotedExcerpt(endText) + " is not a dotted IPv4 address");
        if (*start > *end)
            return lineError(lineNo, "start " + formatIPv4(*start) + " is above end " + formatIPv4(*end));
        if (auto problem = regionProblem(region)) return lineError(lineNo, *problem);

        // Here start is at least 1 and next is below it, so neither the subtraction nor the
        // narrowing of next can wrap.
        if (*start > next)
            return lineError(lineNo, "gap: " + formatIPv4(static_cast<std::uint32_t>(next)) + " to " +
                                         formatIPv4(*start - 1) + " is not covered");
        if (*start < next)
            return lineError(lineNo, "overlap: " + formatIPv4(*start) +
                                         " is already covered by an earlier line");
        ranges.push_back(Range{*start, *end, std::string(region)});
        next = static_cast<std::uint64_t>(*end) + 1;
        lastLine = lineNo;
    }
    if (ranges.empty()) return fail("the source has no ranges");
    if (next <= kLastAddress)
        return lineError(lastLine, "gap: " + formatIPv4(static_cast<std::uint32_t>(next)) +
                                       " to 255.255.255.255 is not covered");
    return ranges;
}

Result<std::vector<Range>> readSource(const std::filesystem::path& path) {
    auto text = readWholeFile(path.string());
    if (!text) return fail(text.error());
    auto ranges = parseSource(*text);
    if (!ranges) return fail(Error::wrap(path.string() + ": ", ranges.error()));
    return ranges;
}

Result<std::string> build(const std::vector<Range>& ranges, std::uint32_t created, BuildStats* stats) {
    // The keys are views into the caller's ranges, which therefore have to stay unchanged until
    // the second pass has looked them up.
    std::unordered_map<std::string_view, std::uint32_t> regionOffsets;
    regionOffsets.reserve(ranges.size());
    std::string regionArea;
    std::size_t segments = 0;
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const Range& r = ranges[i];
        if (r.start != next || r.end < r.start)
            return fail("range " + std::to_string(i + 1) + " (" + formatIPv4(r.start) + "|" + formatIPv4(r.end) +
                        ") does not continue at " + formatIPv4(static_cast<std::uint32_t>(next)));
        if (auto problem = regionProblem(r.region))
            return fail("range " + std::to_string(i + 1) + ": " + *problem);
        auto [it, fresh] = regionOffsets.try_emplace(r.region, 0);
        if (fresh) {
            // An area too large for 32 bits would be truncated here, but the size check below
            // refuses that build before any offset is written.
            it->second = static_cast<std::uint32_t>(kRegionAreaStart + regionArea.size());
            regionArea += r.region;
        }
        segments += (r.end >> 16) - (r.start >> 16) + 1;
        next = static_cast<std::uint64_t>(r.end) + 1;
    }
    if (next <= kLastAddress)
        return fail("the ranges end at " + formatIPv4(static_cast<std::uint32_t>(next - 1)) +
                    " instead of 255.255.255.255");

    std::uint64_t startIndex = kRegionAreaStart + regionArea.size();
    // One range over the whole space with a 20-byte region gives an index start of 524,544 + 20 =
    // 524,564, and 65,536 entries of 14 bytes bring the total to 1,442,068.
    std::uint64_t total = startIndex + segments * kSegmentLen;
    if (total > std::numeric_limits<std::uint32_t>::max())
        return fail("the database would be " + std::to_string(total) + " bytes, beyond 32-bit pointers");

    // The zero fill matters: a slot start of 0 means "not set yet" in the second pass, and header
    // bytes not written below stay 0.
    std::string out(total, '\0');
    char* p = out.data();
    putU16(p + kOffVersion, kStructureVersion);
    putU16(p + kOffIndexPolicy, kIndexPolicy);
    putU32(p + kOffCreated, created);
    putU32(p + kOffStartIndex, static_cast<std::uint32_t>(startIndex));
    // The header's end index is the offset of the last entry itself, unlike a slot's end, which
    // lies just past its last entry.
    putU32(p + kOffEndIndex, static_cast<std::uint32_t>(total - kSegmentLen));
    putU16(p + kOffIPVersion, kIPv4);
    putU16(p + kOffPointerWidth, kPointerWidth);
    std::memcpy(p + kRegionAreaStart, regionArea.data(), regionArea.size());

    std::uint64_t entry = startIndex;
    for (const Range& r : ranges) {
        // The first pass entered every region, so the lookup cannot miss, and regionProblem has
        // capped the length well within 16 bits.
        auto ptr = regionOffsets.find(r.region)->second;
        auto len = static_cast<std::uint16_t>(r.region.size());
        std::uint32_t from = r.start;
        while (true) {
            std::uint32_t slot = from >> 16;
            std::uint32_t to = std::min(r.end, from | (kAddressesPerSlot - 1));
            char* slotPtr = p + kHeaderLen + slot * kSlotLen;
            // Slots are visited in order, so the first entry of a slot sets its
            // start and every entry moves its end.
            if (readU32(out, kHeaderLen + slot * kSlotLen) == 0)
                putU32(slotPtr, static_cast<std::uint32_t>(entry));
            putU32(slotPtr + 4, static_cast<std::uint32_t>(entry + kSegmentLen));
            putU32(p + entry + kSegStart, from);
            putU32(p + entry + kSegEnd, to);
            putU16(p + entry + kSegDataLen, len);
            putU32(p + entry + kSegDataPtr, ptr);
            entry += kSegmentLen;
            if (to == r.end) break;
            from = to + 1;
        }
    }

    if (stats) *stats = BuildStats{segments, regionOffsets.size(), regionArea.size()};
    return out;
}

}  // namespace pavix::geo
