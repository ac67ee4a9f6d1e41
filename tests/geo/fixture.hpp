#pragma once

#include <string>

#include "geo/builder.hpp"

namespace pavix::geo::testing {

// Small, but with what the lookup must get right: a range across a slot
// boundary, ranges sharing slots, a region used twice, addresses above 2^31.
inline constexpr const char* kSmallSource =
    "0.0.0.0|0.255.255.255|Reserved|Reserved|Reserved|0|0\n"
    "1.0.0.0|1.0.0.255|Australia|0|0|0|AU\n"
    "1.0.1.0|1.0.3.255|中国|福建省|福州市|电信|CN\n"
    "1.0.4.0|1.1.0.9|Australia|0|0|0|AU\n"
    "1.1.0.10|127.255.255.255|United States|0|0|0|US\n"
    "128.0.0.0|223.255.255.255|中国|广东省|广州市|电信|CN\n"
    "224.0.0.0|255.255.255.255|Reserved|Reserved|Reserved|0|0\n";

inline constexpr std::uint32_t kFixtureTime = 1709087558;

inline std::string smallDatabase() {
    auto ranges = parseSource(kSmallSource);
    auto bytes = build(ranges.value(), kFixtureTime);
    return bytes.value();
}

}  // namespace pavix::geo::testing
