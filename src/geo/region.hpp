#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pavix::geo {

inline constexpr int kRegionFields = 5;

// Why a region string cannot be stored (wrong length, not UTF-8, not five
// "|"-separated fields, no country), or nothing when it is acceptable.
std::optional<std::string> regionProblem(std::string_view region);

}  // namespace pavix::geo
