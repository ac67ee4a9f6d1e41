#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "geo/database.hpp"

namespace pavix::geo {

// Reads a database source: one "startIP|endIP|region" per line, addresses
// dotted and inclusive, lines in address order, covering 0.0.0.0 to
// 255.255.255.255 without gaps or overlaps. Blank lines are skipped and a
// trailing CR is ignored. The first problem is reported with its line number.
Result<std::vector<Range>> parseSource(std::string_view text);
Result<std::vector<Range>> readSource(const std::filesystem::path& path);

struct BuildStats {
    std::size_t segments = 0;
    std::size_t regions = 0;
    std::size_t regionBytes = 0;
};

// Lays out a structure-version-3 database: each distinct region stored once
// in order of first use, ranges split at every 65,536-address boundary so
// that each vector slot owns its entries outright. The ranges must cover the
// whole address space in order, as parseSource guarantees.
Result<std::string> build(const std::vector<Range>& ranges, std::uint32_t created,
                          BuildStats* stats = nullptr);

}  // namespace pavix::geo
