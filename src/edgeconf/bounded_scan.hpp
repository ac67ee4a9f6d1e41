#pragma once

// Certificates and keys make up most of a large document. The parser copies
// a string byte by byte unless it has a scanner for the input stream type,
// and it brings scanners only for unbounded, zero-terminated text. This
// scanner serves the bounded stream that reads the caller's body in place: it
// moves each run of plain bytes in one piece and never reads past the end.
// It plugs into the parser's own hook, so a library whose hook changed fails
// to compile rather than silently slowing down.

#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

template <>
template <>
inline void rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator>::
    ScanCopyUnescapedString(rapidjson::MemoryStream& is, StackStream<char>& os) {
    const char* p = is.src_;
    const char* q = p;
    const char* end = is.end_;
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    while (end - q >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                    _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));  // v <= 0x1F
        if (int mask = _mm_movemask_epi8(stop)) {
            q += __builtin_ctz(static_cast<unsigned>(mask));
            end = q;  // found: the byte loop below ends at once
            break;
        }
        q += 16;
    }
#endif
    while (q != end) {
        unsigned char c = static_cast<unsigned char>(*q);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++q;
    }
    if (q != p) {
        std::memcpy(os.Push(static_cast<rapidjson::SizeType>(q - p)), p, static_cast<size_t>(q - p));
        is.src_ = q;
    }
}
