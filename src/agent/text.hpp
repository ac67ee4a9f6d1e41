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

// Output of another program as one log line: its lines, blank ones dropped,
// joined with " | ", so every line of the agent's log starts with the time.
inline std::string oneLine(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        size_t end = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty()) continue;
        if (!out.empty()) out += " | ";
        out += line;
    }
    return out;
}

template <class... Parts>
std::string cat(const Parts&... parts) {
    std::string out;
    (detail::put(out, parts), ...);
    return out;
}

}  // namespace pavix::agent
