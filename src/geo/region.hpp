#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pavix::geo {

inline constexpr int kRegionFields = 5;

// Why a region string cannot be stored (wrong length, not UTF-8, a control
// character, not five "|"-separated fields, no country), or nothing when it
// is acceptable.
std::optional<std::string> regionProblem(std::string_view region);

// Source text as an error message shows it: in double quotes, control bytes
// as \xNN, cut after 80 bytes so a runaway line cannot flood the terminal.
std::string quotedExcerpt(std::string_view text);

}  // namespace pavix::geo
