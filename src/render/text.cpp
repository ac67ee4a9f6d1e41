#include <iterator>
#include <string_view>

#include "render/internal.hpp"

namespace pavix::render {
namespace {

// The control plane trims with Unicode's notion of white space, so a
// full-width or no-break space typed into a list must go too.
constexpr std::string_view kSpaces[] = {
    " ", "\t", "\n", "\v", "\f", "\r",
    "\u0085", "\u00a0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

size_t spaceAtFront(std::string_view s) {
    for (std::string_view sp : kSpaces)
        if (s.starts_with(sp)) return sp.size();
    return 0;
}

size_t spaceAtBack(std::string_view s) {
    for (std::string_view sp : kSpaces)
        if (s.ends_with(sp)) return sp.size();
    return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    while (size_t n = spaceAtFront(s)) s.remove_prefix(n);
    while (size_t n = spaceAtBack(s)) s.remove_suffix(n);
    return s;
}

}  // namespace pavix::render
