#pragma once

// Message building without a formatting library: cat("a=", 1, " b=", true).
// Integers print in decimal, booleans as true or false.

#include <charconv>
#include <cstddef>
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

// Whole log lines and the server's output within them stay this short.
inline constexpr size_t kLogLineLimit = 8192;
inline constexpr size_t kServerOutputLimit = 4096;

// Text of several lines (another program's output, a message that quotes
// it) as one log line, so every line of the agent's log starts with the
// time: its lines trimmed, blank ones dropped, joined with " | ", and its
// control bytes written as \xNN, so the text cannot forge lines of its own
// (as are bytes that are no UTF-8, so the line stays text).
// Beyond `limit` bytes only the first quarter and the end are kept (a
// program names the reason it failed last), with a note of what was left
// out between them.
std::string oneLine(std::string_view text, size_t limit = kLogLineLimit);

template <class... Parts>
std::string cat(const Parts&... parts) {
    std::string out;
    (detail::put(out, parts), ...);
    return out;
}

}  // namespace pavix::agent
