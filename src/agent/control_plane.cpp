#include "agent/control_plane.hpp"

#include "agent/text.hpp"

namespace pavix::agent {

namespace {
constexpr size_t kErrorExcerptLimit = 512;

// Decodes one UTF-8 sequence at the front of s; returns its length, or 0 when
// it is not a valid sequence.
size_t decodeFront(std::string_view s, char32_t& cp) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.empty()) return 0;
    if (b(0) < 0x80) return cp = b(0), 1;
    size_t len = (b(0) & 0xE0) == 0xC0 ? 2 : (b(0) & 0xF0) == 0xE0 ? 3 : (b(0) & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || s.size() < len) return 0;
    cp = b(0) & (0xFF >> (len + 1));
    for (size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool isUnicodeSpace(char32_t c) {
    switch (c) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Trims white space, Unicode's included, from both ends; bytes that are not
// valid UTF-8 are never trimmed.
std::string_view trimSpace(std::string_view s) {
    while (!s.empty()) {
        char32_t cp;
        size_t n = decodeFront(s, cp);
        if (n == 0 || !isUnicodeSpace(cp)) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        bool trimmed = false;
        for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
            char32_t cp;
            if (decodeFront(s.substr(s.size() - n), cp) == n) {
                if (isUnicodeSpace(cp)) {
                    s.remove_suffix(n);
                    trimmed = true;
                }
                break;
            }
        }
        if (!trimmed) break;
    }
    return s;
}
}  // namespace

ControlPlane::ControlPlane(std::string_view baseURL, std::string token, std::chrono::milliseconds timeout)
    : token_(std::move(token)), client_(timeout) {
    while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
    baseURL_ = std::string(baseURL);
}

Result<HttpResponse> ControlPlane::send(std::string_view method, std::string_view path,
                                        std::optional<std::string_view> body) {
    HttpRequest req;
    req.method = std::string(method);
    req.url = cat(baseURL_, path);
    req.headers = {"Authorization: Bearer " + token_, "Content-Type: application/json"};
    req.body = body;
    return client_.send(req);
}

std::string errorExcerpt(std::string_view body) {
    return std::string(trimSpace(body.substr(0, kErrorExcerptLimit)));
}

}  // namespace pavix::agent
