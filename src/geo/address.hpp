#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pavix::geo {

// Reads a dotted IPv4 address: exactly four runs of decimal digits separated
// by '.', leading zeros allowed ("010" is 10), each run at most 255. Nothing
// else is accepted, not even surrounding spaces, so the tool and the request
// scripts agree on which texts are addresses.
std::optional<std::uint32_t> parseIPv4(std::string_view text);

std::string formatIPv4(std::uint32_t ip);

}  // namespace pavix::geo
