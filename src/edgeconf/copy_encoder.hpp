#pragma once

#include <xxhash.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "edgeconf/config.hpp"

namespace pavix::edgeconf {

// The scripts' copy of one document after another (marshalCleanConfig's
// bytes), encoded again only where the documents differ: the text of each
// site is kept from the last encoding and reused for a site of equal value.
// A version that changes one site of a large node then costs a walk over
// the sites' values instead of escaping every certificate again.
//
// Threads take turns: the encoder is held while a returned copy lives.
class CopyEncoder {
public:
    class Copy {
    public:
        std::string_view bytes() const { return bytes_; }

    private:
        friend class CopyEncoder;
        Copy(std::unique_lock<std::mutex> held, std::string_view bytes) : held_(std::move(held)), bytes_(bytes) {}
        std::unique_lock<std::mutex> held_;
        std::string_view bytes_;
    };

    Copy encode(const Config& cfg);

    // How many sites the last encoding had to write; for tests and benchmarks.
    size_t sitesWritten() const { return sitesWritten_; }

private:
    struct DigestHash {
        size_t operator()(const XXH128_hash_t& d) const { return static_cast<size_t>(d.low64); }
    };
    struct DigestEqual {
        bool operator()(const XXH128_hash_t& a, const XXH128_hash_t& b) const { return XXH128_isEqual(a, b) != 0; }
    };
    struct Piece {
        size_t offset = 0;
        size_t size = 0;
    };
    using Pieces = std::unordered_map<XXH128_hash_t, Piece, DigestHash, DigestEqual>;
    class SiteReuse;

    std::mutex held_;
    std::string text_;  // the last copy
    Pieces pieces_;     // where each of its sites' text stands, by the digest of the site's value
    size_t sitesWritten_ = 0;
};

}  // namespace pavix::edgeconf
