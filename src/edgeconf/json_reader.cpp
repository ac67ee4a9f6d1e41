#include <locale.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "edgeconf/json_io.hpp"
#include "edgeconf/utf8.hpp"

namespace pavix::edgeconf {

using schema::Field;
using schema::Kind;
using schema::Type;

namespace {

// Key matching as the control plane's coder does it: letter case aside, and
// with Unicode simple folding, under which the Kelvin sign (U+212A) is a "k"
// and the long s (U+017F) an "s". Field keys are ASCII, so no other
// non-ASCII character can match one.
bool keyFolds(std::string_view key, std::string_view name) {
    size_t i = 0;
    for (char want : name) {
        if (i >= key.size()) return false;
        unsigned char c = static_cast<unsigned char>(key[i]);
        if (c < 0x80) {
            bool same = c == static_cast<unsigned char>(want);
            bool folded = want >= 'a' && want <= 'z' && (c | 0x20) == static_cast<unsigned char>(want);
            if (!same && !folded) return false;
            ++i;
        } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
            i += 3;
        } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
            i += 2;
        } else {
            return false;
        }
    }
    return i == key.size();
}

const Field* findField(const Type& record, std::string_view key) {
    for (const Field& f : record.fields)
        if (f.key == key) return &f;
    for (const Field& f : record.fields)
        if (keyFolds(key, f.key)) return &f;
    return nullptr;
}

std::string_view kindName(Kind k) {
    switch (k) {
        case Kind::Integer: return "an integer";
        case Kind::Text: return "a string";
        case Kind::Boolean: return "a boolean";
        case Kind::Record:
        case Kind::Optional: return "an object";
        case Kind::List:
        case Kind::Vector: return "an array";
    }
    return "a value";
}

// The whole literal must be an integer: no fraction, no exponent, within
// 64 signed bits. The literal's grammar was already checked by the parser.
std::optional<int64_t> parseInteger(std::string_view s) {
    bool negative = !s.empty() && s[0] == '-';
    size_t i = negative ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        unsigned d = static_cast<unsigned char>(s[i]) - '0';
        if (d > 9) return std::nullopt;
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Whether a number literal, whose grammar the parser has checked, lies
// beyond the largest double. The parser refuses some of these itself
// ("1e309") but lets others of the same value through ("10e308",
// "1000e306"), so each is judged by its value, rounded to nearest.
bool overflowsDouble(std::string_view literal) {
    // Without an exponent, fewer than 309 digits stay below 1e308.
    if (literal.size() < 309 && literal.find_first_of("eE") == std::string_view::npos) return false;
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
    const std::string text(literal);
    return std::isinf(strtod_l(text.c_str(), nullptr, c));
}

// Bytes ED A0..BF start an encoded UTF-16 surrogate.
bool hasEncodedSurrogate(std::string_view s) {
    for (size_t i = 0; i + 1 < s.size(); ++i)
        if (s[i] == '\xED' && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0) return true;
    return false;
}

constexpr int maxDepth = 10000;

class Decoder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Decoder> {
public:
    Decoder(const Type& rootType, void* root) : rootType_(rootType), root_(root) {}

    std::optional<Error> error;
    // The parser reports where a number it was refused begins.
    bool numberTooBig = false;
    bool sawSurrogate = false;

    bool Null() {
        Slot s = next();
        if (!s.type) return true;
        if (atRoot()) return notAnObject("null");
        switch (s.type->kind) {
            case Kind::Optional:
            case Kind::List:
            case Kind::Vector: s.type->reset(s.at); break;
            default: break;  // null leaves other fields as they are
        }
        return true;
    }

    bool Bool(bool b) {
        Slot s = next();
        if (!s.type) return true;
        if (s.type->kind != Kind::Boolean) return mismatch(*s.type, "a boolean");
        *static_cast<bool*>(s.at) = b;
        return true;
    }

    bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
        std::string_view text(str, len);
        // Wherever it stands, skipped or not: refused as the parser refuses
        // the literals it recognises.
        if (overflowsDouble(text)) {
            numberTooBig = true;
            return false;
        }
        Slot s = next();
        if (!s.type) return true;
        if (s.type->kind != Kind::Integer) return mismatch(*s.type, "a number");
        std::optional<int64_t> v = parseInteger(text);
        if (!v) {
            error = Error("field " + path_ +
                          " must be an integer without fraction or exponent that fits in 64 bits, not " +
                          std::string(text));
            return false;
        }
        *static_cast<int64_t*>(s.at) = *v;
        return true;
    }

    bool String(const char* str, rapidjson::SizeType len, bool) {
        Slot s = next();
        if (!s.type) return true;
        if (s.type->kind != Kind::Text) return mismatch(*s.type, "a string");
        std::string_view text(str, len);
        if (!assignSanitized(*static_cast<std::string*>(s.at), text) && hasEncodedSurrogate(text))
            sawSurrogate = true;
        return true;
    }

    bool StartObject() {
        if (!enter()) return false;
        if (skipDepth_ > 0) return ++skipDepth_, true;
        Slot s = next();
        if (!s.type) return ++skipDepth_, true;
        if (s.type->kind == Kind::Record) return push(*s.type, s.at), true;
        if (s.type->kind == Kind::Optional) return push(*s.type->element, s.type->emplace(s.at)), true;
        return mismatch(*s.type, "an object");
    }

    bool Key(const char* str, rapidjson::SizeType len, bool) {
        if (skipDepth_ > 0) return true;
        Frame& f = frames_.back();
        const Field* field = findField(*f.type, std::string_view(str, len));
        if (!field) {
            pending_ = {};
            return true;
        }
        path_.resize(f.pathLen);
        if (f.pathLen > 0) path_ += '.';
        path_ += field->key;
        pending_ = {field->type, field->at(f.at)};
        return true;
    }

    bool EndObject(rapidjson::SizeType) {
        --depth_;
        if (skipDepth_ > 0) return --skipDepth_, true;
        frames_.pop_back();
        return true;
    }

    bool StartArray() {
        if (!enter()) return false;
        if (skipDepth_ > 0) return ++skipDepth_, true;
        Slot s = next();
        if (!s.type) return ++skipDepth_, true;
        if (atRoot()) return notAnObject("an array");
        if (s.type->kind == Kind::List) return push(*s.type, s.type->emplace(s.at)), true;
        if (s.type->kind == Kind::Vector) return push(*s.type, s.at), true;
        return mismatch(*s.type, "an array");
    }

    bool EndArray(rapidjson::SizeType) {
        --depth_;
        if (skipDepth_ > 0) return --skipDepth_, true;
        Frame& f = frames_.back();
        // A repeated key decodes over the earlier list; entries beyond the
        // new length go.
        f.type->truncate(f.at, f.index);
        frames_.pop_back();
        return true;
    }

private:
    struct Frame {
        const Type* type;  // a Record, or a List/Vector whose content is at `at`
        void* at;
        size_t pathLen;
        size_t index = 0;
    };
    struct Slot {
        const Type* type = nullptr;  // nullptr: the value is skipped
        void* at = nullptr;
    };

    bool atRoot() const { return frames_.empty(); }

    // A real document nests a handful of levels; like the control plane's
    // own coder, refuse anything past the limit as malformed.
    bool enter() {
        if (++depth_ <= maxDepth) return true;
        error = Error("the document nests arrays and objects deeper than " + std::to_string(maxDepth) + " levels");
        return false;
    }

    // Where the value that starts now goes.
    Slot next() {
        if (skipDepth_ > 0) return {};
        if (frames_.empty()) return {&rootType_, root_};
        Frame& f = frames_.back();
        if (f.type->kind == Kind::Record) return pending_;
        path_.resize(f.pathLen);
        path_ += '[';
        path_ += std::to_string(f.index);
        path_ += ']';
        void* at = f.type->entry(f.at, f.index);
        ++f.index;
        return {f.type->element, at};
    }

    void push(const Type& type, void* at) { frames_.push_back({&type, at, path_.size()}); }

    bool notAnObject(std::string_view found) {
        error = Error("the document must be a JSON object, not " + std::string(found));
        return false;
    }

    bool mismatch(const Type& want, std::string_view found) {
        if (atRoot()) return notAnObject(found);
        error = Error("field " + path_ + " must be " + std::string(kindName(want.kind)) + ", not " +
                      std::string(found));
        return false;
    }

    const Type& rootType_;
    void* root_;
    std::vector<Frame> frames_;
    std::string path_;
    Slot pending_;
    int skipDepth_ = 0;
    int depth_ = 0;
};

bool blank(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    return true;
}

// Each \\uXXXX escape of a surrogate that is not the high half of a valid
// pair, or the low half that completes one, becomes \\ufffd (same length,
// so byte offsets in errors stay true). Says whether anything changed.
bool replaceLoneSurrogateEscapes(std::string& s) {
    auto hex4 = [&](size_t at) -> int {
        if (at + 4 > s.size()) return -1;
        int v = 0;
        for (size_t k = at; k < at + 4; ++k) {
            char c = s[k];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    };
    bool changed = false;
    // Backslashes occur only inside strings, where each one starts an escape.
    for (size_t i = s.find('\\'); i != std::string::npos; i = s.find('\\', i)) {
        if (i + 1 >= s.size() || s[i + 1] != 'u') {
            i += 2;
            continue;
        }
        int unit = hex4(i + 2);
        if (unit < 0xD800 || unit > 0xDFFF) {
            i += 6;
            continue;
        }
        if (unit <= 0xDBFF && s.compare(i + 6, 2, "\\u") == 0) {
            int low = hex4(i + 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 12;
                continue;
            }
        }
        s.replace(i + 2, 4, "fffd");
        changed = true;
        i += 6;
    }
    return changed;
}

// Whether the body holds a byte 1A..1F, which the parser's vector scanners
// take for plain text (they stop below 1A only) although JSON refuses it in
// a string. Blocks of a fixed size without an early exit, so that the
// compiler vectorises the loop: a large body costs about 1% of its parse.
bool holdsBytesTheScannersPass(std::string_view body) {
    auto passed = [&](std::size_t i) { return static_cast<unsigned char>(static_cast<unsigned char>(body[i]) - 0x1A) < 6; };
    unsigned char found = 0;
    std::size_t i = 0;
    for (; i + 32 <= body.size(); i += 32)
        for (std::size_t k = 0; k < 32; ++k) found |= passed(i + k);
    for (; i < body.size(); ++i) found |= passed(i);
    return found != 0;
}

// One pass of the parser. `surrogates` reports a sign of a lone surrogate
// escape, which this pass cannot decode faithfully.
Status parse(std::string_view body, const Type& type, void* record, bool& surrogates) {
    // Iterative parsing keeps its stack on the heap, so no nesting can
    // exhaust the thread's.
    constexpr unsigned flags =
        rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;
    Decoder decoder(type, record);
    rapidjson::Reader reader;
    rapidjson::ParseResult r;
    if (holdsBytesTheScannersPass(body)) {
        // Byte by byte, as the parser reads a stream it has no scanner for.
        rapidjson::MemoryStream in(body.data(), body.size());
        r = reader.Parse<flags>(in, decoder);
    } else {
        // The parser's vector scanners, which move a certificate's plain runs
        // in one piece, read zero-terminated text; a view of the caller's
        // body need not end in a zero, so a copy bounds every scan by the
        // body's end. A zero byte inside the body stops the parser as its end
        // would. The scanners read whole aligned 16-byte blocks, so the block
        // that holds the terminating zero reaches up to 15 bytes past it:
        // zeros up to there keep every read inside the copy.
        constexpr std::size_t kScanPadding = 15;
        std::string text;
        text.reserve(body.size() + kScanPadding);
        text.append(body).append(kScanPadding, '\0');
        rapidjson::StringStream in(text.c_str());
        r = reader.Parse<flags>(in, decoder);
    }
    surrogates = decoder.sawSurrogate || r.Code() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid;
    if (decoder.numberTooBig)
        return fail("the document is not valid JSON at byte " + std::to_string(r.Offset()) + ": " +
                    rapidjson::GetParseError_En(rapidjson::kParseErrorNumberTooBig));
    if (decoder.error) return fail(*decoder.error);
    if (r.IsError()) {
        if (r.Code() == rapidjson::kParseErrorDocumentEmpty) return fail("the document is empty");
        return fail("the document is not valid JSON at byte " + std::to_string(r.Offset()) + ": " +
                    rapidjson::GetParseError_En(r.Code()));
    }
    return {};
}

}  // namespace

Status decodeRecord(std::string_view body, const Type& type, void* record) {
    if (blank(body)) return fail("the document is empty");

    bool surrogates = false;
    Status first = parse(body, type, record, surrogates);
    if (!surrogates) return first;

    // The parser refuses a lone surrogate escape and decodes a lone low one
    // into bytes that read back as three replacement characters, where the
    // control plane's coder reads one U+FFFD for either. Rare enough to pay
    // for a second pass over a corrected copy.
    std::string corrected(body);
    if (!replaceLoneSurrogateEscapes(corrected)) return first;
    type.reset(record);
    return parse(corrected, type, record, surrogates);
}

}  // namespace pavix::edgeconf
