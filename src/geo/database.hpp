#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace pavix::geo {

// One line of a database source: an inclusive address range and its region.
struct Range {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::string region;

    bool operator==(const Range&) const = default;
};

struct Header {
    std::uint16_t version = 0;
    std::uint16_t indexPolicy = 0;
    std::uint32_t created = 0;
    std::uint32_t startIndex = 0;
    std::uint32_t endIndex = 0;
    std::uint16_t ipVersion = 0;
    std::uint16_t pointerWidth = 0;
};

// A database held whole in memory. Opening accepts exactly what the request
// scripts accept (at least 1024 bytes, structure version 2 or 3) and checks
// nothing more, so a search here answers what a search there answers.
class Database {
public:
    static Result<Database> fromBytes(std::string bytes);
    static Result<Database> readFile(const std::filesystem::path& path);

    // The region of an address, or nothing when its slot is empty, it falls
    // in a gap, or the entry's region length is 0 or above 4096. Reads that
    // would leave the file count as not found.
    std::optional<std::string_view> search(std::uint32_t ip) const;
    // Same, from text; nothing when the text is not a dotted IPv4 address.
    std::optional<std::string_view> search(std::string_view address) const;

    Header header() const;
    std::string_view bytes() const { return bytes_; }

    // The segment index read back as source ranges, adjacent entries with the
    // same region merged, so that building from them gives the same lookups.
    Result<std::vector<Range>> ranges() const;

private:
    explicit Database(std::string bytes) : bytes_(std::move(bytes)) {}
    std::string bytes_;
};

}  // namespace pavix::geo
