/*
 * Turns two kernel text files and a statfs call into CPU, memory and disk figures. The text
 * readers load the whole file, split lines at white space and convert the pieces to numbers. Only
 * the CPU figure depends on an earlier call: the caller keeps the sample, and a successful reading
 * replaces it.
 */
#include "agent/metrics.hpp"

#include <sys/statfs.h>

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "common/file.hpp"

namespace pavix::agent {

namespace {

std::optional<std::string> readFile(const std::string& path) {
    auto content = readWholeFile(path);
    if (!content) return std::nullopt;
    return std::move(*content);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isSpace(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !isSpace(line[i])) ++i;
        // Trailing white space leaves start at the end of the line, and no empty field is stored
        // for it.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::optional<double> parseDouble(std::string_view s) {
    double v = 0;
    // A leading '+' is valid decimal text, which from_chars alone refuses.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole field must be a number: "12x" stops before the end and is refused.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

uint64_t parseKilobytes(std::string_view s) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return 0;
    return v * 1024;
}

// A subtraction that would wrap below zero on odd kernel figures is reported
// as 0 rather than as a number near 2^64.
uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

double cpuPercent(CpuSample& last, const std::string& statPath) {
    auto content = readFile(statPath);
    if (!content) return 0;
    std::string_view line = *content;
    if (size_t nl = line.find('\n'); nl != std::string_view::npos && nl > 0) line = line.substr(0, nl);

    auto f = fields(line);
    // Needs the label and four counters, since f[4] is read below as idle time.
    if (f.size() < 5) return 0;
    double total = 0;
    for (size_t i = 1; i < f.size(); ++i) {
        auto v = parseDouble(f[i]);
        if (!v) return 0;
        total += *v;
    }
    // The loop has already parsed every field, so neither dereference can meet an empty optional.
    // Time waiting for I/O, the fifth counter, counts as idle when present.
    double idle = *parseDouble(f[4]);
    if (f.size() > 5) idle += *parseDouble(f[5]);

    CpuSample previous = last;
    // Stored before the checks below, so a first call still leaves a baseline; the earlier returns
    // leave the old sample in place.
    last = CpuSample{true, total, idle};
    if (!previous.valid) return 0;
    double totalDelta = total - previous.total;
    double idleDelta = idle - previous.idle;
    if (!(totalDelta > 0)) return 0;
    // If total grows from 1000 to 1200 and idle from 800 to 950, this gives (1 - 150/200) * 100 =
    // 25.
    return (1 - idleDelta / totalDelta) * 100;
}

MemInfo memInfo(const std::string& meminfoPath) {
    auto content = readFile(meminfoPath);
    if (!content) return {};
    uint64_t total = 0, free = 0, available = 0, buffers = 0, cached = 0;
    std::string_view rest = *content;
    while (true) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        auto f = fields(line);
        if (f.size() >= 2) {
            uint64_t value = parseKilobytes(f[1]);
            if (f[0] == "MemTotal:")
                total = value;
            else if (f[0] == "MemFree:")
                free = value;
            else if (f[0] == "MemAvailable:")
                available = value;
            else if (f[0] == "Buffers:")
                buffers = value;
            else if (f[0] == "Cached:")
                cached = value;
        }
        // Tested after parsing, so a last line without a newline still counts.
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    // A missing or zero MemAvailable selects the fallback: total 1000, free 200, buffers 50 and
    // cached 250 give 500 used.
    uint64_t used =
        available != 0 ? minus(total, available) : minus(minus(minus(total, free), buffers), cached);
    return {total, used};
}

DiskInfo diskInfo(const std::string& path) {
    struct statfs st {};
    if (::statfs(path.c_str(), &st) != 0) return {};
    uint64_t bsize = static_cast<uint64_t>(st.f_bsize);
    return {bsize * st.f_blocks, bsize * (st.f_blocks - st.f_bavail)};
}

}  // namespace pavix::agent
