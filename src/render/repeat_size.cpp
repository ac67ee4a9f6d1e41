#include "render/repeat_size.hpp"

#include <algorithm>
#include <vector>

namespace pavix::render {
namespace {

constexpr size_t kSaturated = 1'000'000'000;

size_t add(size_t a, size_t b) { return std::min(kSaturated, a + b); }
size_t times(size_t a, size_t b) { return b != 0 && a > kSaturated / b ? kSaturated : std::min(kSaturated, a * b); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The position after the "]" that closes the class opened at `open`.
size_t classEnd(std::string_view p, size_t open) {
    size_t i = open + 1;
    if (i < p.size() && p[i] == '^') ++i;
    if (i < p.size() && p[i] == ']') ++i;  // a leading "]" is a member
    while (i < p.size() && p[i] != ']') {
        if (p[i] == '\\') i += 2;
        else if (p.substr(i, 2) == "[:") {
            size_t close = p.find(":]", i + 2);
            i = close == std::string_view::npos ? i + 1 : close + 2;
        } else ++i;
    }
    return std::min(p.size(), i + 1);
}

// The position after the escape that starts at `backslash`.
size_t escapeEnd(std::string_view p, size_t backslash) {
    size_t i = backslash + 1;
    if (i >= p.size()) return p.size();
    if (p[i] == 'Q') {
        size_t close = p.find("\\E", i + 1);
        return close == std::string_view::npos ? p.size() : close + 2;
    }
    // \x{...}, \p{...}, \g{...} and their kin: the braces are no repeat.
    if (i + 1 < p.size() && p[i + 1] == '{' && std::string_view("xopPNgk").find(p[i]) != std::string_view::npos) {
        size_t close = p.find('}', i + 2);
        return close == std::string_view::npos ? p.size() : close + 1;
    }
    return i + 1;
}

// Reads "{n}", "{n,}" or "{n,m}" at `open`: its largest finite bound, and
// where it ends; 0 when the brace is a plain character.
size_t repeatBound(std::string_view p, size_t open, size_t& end) {
    size_t i = open + 1, low = 0, high = 0;
    bool digits = false, comma = false;
    for (; i < p.size() && isDigit(p[i]); ++i, digits = true) low = add(times(low, 10), size_t(p[i] - '0'));
    if (i < p.size() && p[i] == ',') {
        comma = true;
        for (++i; i < p.size() && isDigit(p[i]); ++i) high = add(times(high, 10), size_t(p[i] - '0'));
    }
    if (!digits || i >= p.size() || p[i] != '}') return 0;
    end = i + 1;
    return comma ? std::max(low, high) : low;
}

}  // namespace

size_t countedRepeatSize(std::string_view p) {
    // One sum per open group; the last atom's own size, which a repeat
    // right after it multiplies.
    std::vector<size_t> sums{0};
    size_t atom = 0;
    for (size_t i = 0; i < p.size();) {
        char c = p[i];
        if (c == '{') {
            size_t end = 0;
            if (size_t bound = repeatBound(p, i, end); bound != 0) {
                sums.back() = add(sums.back() - atom, times(bound, std::max<size_t>(1, atom)));
                atom = 0;
                i = end;
                continue;
            }
        }
        atom = 0;
        if (c == '\\') {
            i = escapeEnd(p, i);
        } else if (c == '[') {
            i = classEnd(p, i);
        } else if (p.substr(i, 3) == "(?#") {
            size_t close = p.find(')', i);
            i = close == std::string_view::npos ? p.size() : close + 1;
        } else if (c == '(') {
            sums.push_back(0);
            ++i;
        } else if (c == ')' && sums.size() > 1) {
            atom = sums.back();
            sums.pop_back();
            sums.back() = add(sums.back(), atom);
            ++i;
        } else {
            ++i;
        }
    }
    size_t total = 0;
    for (size_t s : sums) total = add(total, s);
    return total;
}

}  // namespace pavix::render
