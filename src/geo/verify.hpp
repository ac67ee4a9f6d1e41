#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace pavix::geo {

struct Summary {
    std::uint16_t version = 0;
    std::uint32_t created = 0;
    std::size_t segments = 0;
    std::size_t regions = 0;       // distinct region strings
    std::size_t regionBytes = 0;   // size of the region area
    std::size_t largestSlot = 0;   // entries in the fullest slot
    unsigned largestSlotA = 0, largestSlotB = 0;
    std::size_t singleEntrySlots = 0;
    std::size_t shortestRegion = 0, longestRegion = 0;
};

// Checks every structural and content rule of a database file and reports the
// first fault with the byte offset where it lies. Structure version 2 files
// are read as well; their header has no IP version or pointer width.
Result<Summary> verify(std::string_view db);

}  // namespace pavix::geo
