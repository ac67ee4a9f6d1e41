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

// Leaves each site out of the frame, noting where its text goes: taken
// over from the last copy when a site of equal value was in it, written
// anew otherwise.
class CopyEncoder::SiteReuse final : public EntryHook {
public:
    struct Cut {
        size_t at;  // in the frame
        const std::string* text;
    };

    SiteReuse(SiteTexts& last, SiteTexts& next, size_t& written)
        : EntryHook(&schema::TypeOf<Site>::value), last_(last), next_(next), written_(written) {}

    void entry(std::string& frame, const void* site, int depth) override {
        scratch_.clear();
        scratch_ += static_cast<char>(depth);
        serialize(scratch_, *element, site);
        const XXH128_hash_t digest = XXH3_128bits(scratch_.data(), scratch_.size());
        auto it = next_.find(digest);
        if (it == next_.end()) {
            if (auto kept = last_.extract(digest)) {
                it = next_.insert(std::move(kept)).position;
            } else {
                it = next_.try_emplace(digest).first;
                writeIndentedValue(it->second, *element, site, depth);
                ++written_;
            }
        }
        cuts.push_back({frame.size(), &it->second});
    }

    std::vector<Cut> cuts;

private:
    SiteTexts& last_;
    SiteTexts& next_;
    size_t& written_;
    std::string scratch_;
};

std::string CopyEncoder::Copy::joined() const {
    std::string out;
    for (std::string_view piece : pieces_) out += piece;
    return out;
}

CopyEncoder::Copy CopyEncoder::encode(const Config& cfg) {
    Copy copy{std::unique_lock(held_)};
    SiteTexts next;
    next.reserve(sites_.size());
    sitesWritten_ = 0;
    SiteReuse reuse(sites_, next, sitesWritten_);
    // A fresh frame: one that held a huge document once must not keep its
    // memory for the rest of the agent's life.
    std::string frame;
    writeIndented(frame, schema::TypeOf<Config>::value, &cfg, &reuse);
    frame_ = std::move(frame);
    // What is left of the last copy's sites changed or went.
    sites_ = std::move(next);

    copy.pieces_.reserve(2 * reuse.cuts.size() + 1);
    size_t from = 0;
    for (const auto& cut : reuse.cuts) {
        copy.pieces_.emplace_back(frame_.data() + from, cut.at - from);
        copy.pieces_.emplace_back(*cut.text);
        from = cut.at;
    }
    copy.pieces_.emplace_back(frame_.data() + from, frame_.size() - from);
    return copy;
}

}  // namespace pavix::edgeconf
