#pragma once

#include <xxhash.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "edgeconf/config.hpp"

namespace pavix::edgeconf {

// The scripts' copy of one document after another (marshalCleanConfig's
// bytes), encoded again only where the documents differ: the text of each
// site is kept from the last encoding and reused for a site of equal value.
// A version that changes one site of a large node then costs a walk over
// the sites' values instead of escaping every certificate again, and the
// copy is handed out in pieces, so no buffer of the whole document is
// filled (fresh memory of that size costs more than the escaping).
//
// Threads take turns: the encoder is held while a returned copy lives.
class CopyEncoder {
public:
    class Copy {
    public:
        // The copy's bytes, in order.
        const std::vector<std::string_view>& pieces() const { return pieces_; }
        std::string joined() const;

    private:
        friend class CopyEncoder;
        explicit Copy(std::unique_lock<std::mutex> held) : held_(std::move(held)) {}
        std::unique_lock<std::mutex> held_;
        std::vector<std::string_view> pieces_;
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
    // Each site's text by the digest of the site's value.
    using SiteTexts = std::unordered_map<XXH128_hash_t, std::string, DigestHash, DigestEqual>;
    class SiteReuse;

    std::mutex held_;
    std::string frame_;  // the last copy without its sites' text
    SiteTexts sites_;    // the last copy's sites
    size_t sitesWritten_ = 0;
};

}  // namespace pavix::edgeconf
