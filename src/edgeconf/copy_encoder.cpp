#include "edgeconf/copy_encoder.hpp"

#include <cstdint>

#include "edgeconf/json_io.hpp"
#include "edgeconf/schema.hpp"

namespace pavix::edgeconf {

using schema::Field;
using schema::Kind;
using schema::Type;

namespace {

// Lays a value out as bytes that tell it from every other value of its type
// (lengths and counts before contents, a mark for absent), to be digested
// as a whole. Fields the copy always writes empty are left out.
void serialize(std::string& out, const Type& type, const void* at);

void number(std::string& out, uint64_t n) { out.append(reinterpret_cast<const char*>(&n), sizeof n); }

// `type` is a list's or a vector's; `content` the vector.
void serializeEntries(std::string& out, const Type& type, const void* content) {
    size_t n = type.size(content);
    number(out, n);
    for (size_t i = 0; i < n; ++i) serialize(out, *type.element, type.entryAt(content, i));
}

void serialize(std::string& out, const Type& type, const void* at) {
    switch (type.kind) {
        case Kind::Integer: number(out, static_cast<uint64_t>(*static_cast<const int64_t*>(at))); return;
        case Kind::Boolean: out += *static_cast<const bool*>(at) ? '\1' : '\0'; return;
        case Kind::Text: {
            const auto& s = *static_cast<const std::string*>(at);
            number(out, s.size());
            out += s;
            return;
        }
        case Kind::Record: {
            void* record = const_cast<void*>(at);
            for (const Field& f : type.fields)
                if (!f.writtenEmpty) serialize(out, *f.type, f.at(record));
            return;
        }
        case Kind::Optional:
            out += type.present(at) ? '\1' : '\0';
            if (type.present(at)) serialize(out, *type.element, type.content(at));
            return;
        case Kind::List:
            out += type.present(at) ? '\1' : '\0';
            if (type.present(at)) serializeEntries(out, type, type.content(at));
            return;
        case Kind::Vector: serializeEntries(out, type, at); return;
    }
}

}  // namespace

class CopyEncoder::SiteReuse final : public EntryHook {
public:
    SiteReuse(const std::string& lastText, const Pieces& lastPieces, Pieces& pieces, size_t& written)
        : EntryHook(&schema::TypeOf<Site>::value), lastText_(lastText), lastPieces_(lastPieces), pieces_(pieces),
          written_(written) {}

    void append(std::string& out, const void* entry, int depth) override {
        scratch_.clear();
        scratch_ += static_cast<char>(depth);
        serialize(scratch_, *element, entry);
        const XXH128_hash_t digest = XXH3_128bits(scratch_.data(), scratch_.size());
        const size_t offset = out.size();
        if (auto it = lastPieces_.find(digest); it != lastPieces_.end()) {
            out.append(lastText_, it->second.offset, it->second.size);
        } else {
            writeIndentedValue(out, *element, entry, depth);
            ++written_;
        }
        pieces_.try_emplace(digest, Piece{offset, out.size() - offset});
    }

private:
    const std::string& lastText_;
    const Pieces& lastPieces_;
    Pieces& pieces_;
    size_t& written_;
    std::string scratch_;
};

CopyEncoder::Copy CopyEncoder::encode(const Config& cfg) {
    std::unique_lock held(held_);
    std::string text;
    Pieces pieces;
    pieces.reserve(pieces_.size());
    sitesWritten_ = 0;
    SiteReuse reuse(text_, pieces_, pieces, sitesWritten_);
    writeIndented(text, schema::TypeOf<Config>::value, &cfg, &reuse);
    text_ = std::move(text);
    pieces_ = std::move(pieces);
    return Copy(std::move(held), text_);
}

}  // namespace pavix::edgeconf
