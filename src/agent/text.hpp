#pragma once

// Message building without a formatting library: cat("a=", 1, " b=", true).
// Integers print in decimal, booleans as true or false.

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace pavix::agent {

namespace detail {
inline void put(std::string& out, std::string_view s) { out.append(s); }
inline void put(std::string& out, const char* s) { out.append(s); }
inline void put(std::string& out, const std::string& s) { out.append(s); }
inline void put(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void put(std::string& out, T v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}
}  // namespace detail

template <class... Parts>
std::string cat(const Parts&... parts) {
    std::string out;
    (detail::put(out, parts), ...);
    return out;
}

}  // namespace pavix::agent
