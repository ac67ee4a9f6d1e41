/*
 * Describes C++ records at compile time so that untyped code can read and write them. TypeOf
 * yields a constant Type for a scalar, list, optional or record; field binds a JSON key to a
 * member, and PAVIX_RECORD gathers such fields into the record's own TypeOf. At run time, code
 * holding a record's Type and address gets member addresses from Field::at and handles containers
 * through the function pointers. Void pointers carry no check, so an address must travel with its
 * matching Type. A record's table must stand before the tables that use that record.
 */
#pragma once

// One table per record says which JSON key holds which field, in the order
// the written copy emits them. The reader and the writer both walk these
// tables, so a field added to a record is added here once and both agree.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edgeconf/config.hpp"
#include "edgeconf/heartbeat.hpp"
#include "edgeconf/stats.hpp"

namespace pavix::edgeconf::schema {

// The kind fixes both the storage behind a void pointer and which operations of Type are set, so
// check it before calling one: those a kind does not use are null.
enum class Kind : uint8_t {
    Integer,
    Text,
    Boolean,
    Record,    // a JSON object, always present
    Optional,  // std::optional<record>: missing or null mean absent
    List,      // List<T>: keeps absent apart from empty
    Vector,    // std::vector<T>: null reads as empty
};

struct Type;

struct Field {
    // Keep it lowercase ASCII: the reader folds letter case only onto a to z, so a capital here
    // would match only itself. The writer emits it unescaped.
    std::string_view key;
    const Type* type;
    void* (*at)(void* record);
    // Concerns writing alone: 0, "", false, an absent value or a list without entries drops the
    // key.
    bool omitEmpty = false;
    // The reader ignores this flag and still stores the value it decodes.
    bool writtenEmpty = false;  // the written copy holds "" whatever the value
};

// Operations are plain function pointers so that one reader and one writer
// serve every record without templates leaking into them.
struct Type {
    Kind kind;
    std::span<const Field> fields = {};  // Record
    const Type* element = nullptr;       // Optional: the record; List, Vector: an entry
    // Optional, List: make present (keeping what is there) and return the content.
    void* (*emplace)(void*) = nullptr;
    // Optional, List: make absent; Vector: clear; Record: back to defaults.
    void (*reset)(void*) = nullptr;
    // Optional, List: whether present.
    bool (*present)(const void*) = nullptr;
    // Optional, List: the content of a present value, for reading.
    const void* (*content)(const void*) = nullptr;
    // List, Vector (on the content): entry i, appended when i == size.
    void* (*entry)(void*, size_t) = nullptr;
    const void* (*entryAt)(const void*, size_t) = nullptr;
    // The reader passes the number of entries just read, so an array of 2 decoded over an earlier
    // one of 3 leaves 2.
    void (*truncate)(void*, size_t) = nullptr;
    size_t (*size)(const void*) = nullptr;
};

// Has no general definition, so a field whose type lacks a specialization, such as int32_t, fails
// to compile instead of being accessed through the wrong cast.
template <class T>
struct TypeOf;

template <>
struct TypeOf<int64_t> {
    static constexpr Type value{Kind::Integer};
};
template <>
struct TypeOf<std::string> {
    static constexpr Type value{Kind::Text};
};
template <>
struct TypeOf<bool> {
    static constexpr Type value{Kind::Boolean};
};

// The vector is its own content, so entry, entryAt, truncate and size take the field's address
// directly, and emplace, present and content stay null.
template <class T>
struct TypeOf<std::vector<T>> {
    using V = std::vector<T>;
    static constexpr Type value{
        .kind = Kind::Vector,
        .element = &TypeOf<T>::value,
        .reset = [](void* p) { static_cast<V*>(p)->clear(); },
        .entry = [](void* p, size_t i) -> void* {
            auto& v = *static_cast<V*>(p);
            // Growing may move the entries and make earlier addresses stale; the reader is done
            // with entry i before it asks for i + 1. An i beyond size would index out of range.
            if (i == v.size()) v.emplace_back();
            return &v[i];
        },
        .entryAt = [](const void* p, size_t i) -> const void* { return &(*static_cast<const V*>(p))[i]; },
        .truncate = [](void* p, size_t n) { static_cast<V*>(p)->resize(n); },
        .size = [](const void* p) { return static_cast<const V*>(p)->size(); },
    };
};

// More specialized than the plain optional form below, so an optional vector becomes a List and
// not an Optional.
template <class T>
struct TypeOf<std::optional<std::vector<T>>> {
    using V = std::vector<T>;
    using L = std::optional<V>;
    // The last four operations are the vector's own: they expect the address that emplace or
    // content returned, not that of the optional.
    static constexpr Type value{
        .kind = Kind::List,
        .element = &TypeOf<T>::value,
        .emplace = [](void* p) -> void* {
            auto& l = *static_cast<L*>(p);
            if (!l) l.emplace();
            return &*l;
        },
        .reset = [](void* p) { static_cast<L*>(p)->reset(); },
        .present = [](const void* p) { return static_cast<const L*>(p)->has_value(); },
        .content = [](const void* p) -> const void* { return &**static_cast<const L*>(p); },
        .entry = TypeOf<V>::value.entry,
        .entryAt = TypeOf<V>::value.entryAt,
        .truncate = TypeOf<V>::value.truncate,
        .size = TypeOf<V>::value.size,
    };
};

// R must be a record: reader and writer go on to the element's fields without looking at its kind.
template <class R>
struct TypeOf<std::optional<R>> {
    using O = std::optional<R>;
    static constexpr Type value{
        .kind = Kind::Optional,
        .element = &TypeOf<R>::value,
        .emplace = [](void* p) -> void* {
            auto& o = *static_cast<O*>(p);
            // When a key's object is given twice, fields the second leaves out keep the first
            // one's values.
            if (!o) o.emplace();
            return &*o;
        },
        .reset = [](void* p) { static_cast<O*>(p)->reset(); },
        .present = [](const void* p) { return static_cast<const O*>(p)->has_value(); },
        .content = [](const void* p) -> const void* { return &**static_cast<const O*>(p); },
    };
};

template <auto Member>
struct MemberOf;
// Splits a member pointer into its two types: &HeartbeatResponse::ConfigVersion gives
// HeartbeatResponse and int64_t.
template <class R, class T, T R::*Member>
struct MemberOf<Member> {
    using Record = R;
    using Value = T;
};

// Member is a template argument, so the lambda captures nothing and converts to the plain function
// pointer that Field::at holds.
template <auto Member>
constexpr Field field(std::string_view key, bool omitEmpty = false, bool writtenEmpty = false) {
    using M = MemberOf<Member>;
    return Field{
        key,
        &TypeOf<typename M::Value>::value,
        [](void* r) -> void* { return &(static_cast<typename M::Record*>(r)->*Member); },
        omitEmpty,
        writtenEmpty,
    };
}

constexpr bool omitted = true;

// The fields array comes first because value spans it, and its static storage keeps that span
// valid. reset assigns a fresh R, which decodeRecord relies on to clear what a first pass stored
// before it parses a corrected copy.
#define PAVIX_RECORD(R, ...)                                   \
    template <>                                                \
    struct TypeOf<R> {                                         \
        static constexpr Field fields[] = {__VA_ARGS__};       \
        static constexpr Type value{                           \
            .kind = Kind::Record,                              \
            .fields = fields,                                  \
            .reset = [](void* p) { *static_cast<R*>(p) = R{}; }, \
        };                                                     \
    }

PAVIX_RECORD(NodeInfo, field<&NodeInfo::ID>("id"), field<&NodeInfo::Name>("name"));

PAVIX_RECORD(CCConfig,
             field<&CCConfig::Enabled>("enabled"),
             field<&CCConfig::Limit>("limit"),
             field<&CCConfig::Window>("window"),
             field<&CCConfig::Action>("action"),
             field<&CCConfig::URLPrefix>("url_prefix", omitted),
             field<&CCConfig::BlackTimes>("black_times", omitted),
             field<&CCConfig::GlobalLimit>("global_limit", omitted),
             field<&CCConfig::GlobalWindow>("global_window", omitted));

// No list is marked omitted, so the four keys are written even without entries: an absent list as
// null, an empty one as [].
PAVIX_RECORD(WAFConfig,
             field<&WAFConfig::IPBlacklist>("ip_blacklist"),
             field<&WAFConfig::IPWhitelist>("ip_whitelist"),
             field<&WAFConfig::URIBlacklist>("uri_blacklist"),
             field<&WAFConfig::UABlacklist>("ua_blacklist"));

PAVIX_RECORD(Global,
             field<&Global::ClientMaxBodySize>("client_max_body_size"),
             field<&Global::CachePath>("cache_path"),
             field<&Global::CacheMaxSize>("cache_max_size"),
             field<&Global::CC>("cc"),
             field<&Global::WAF>("waf"));

PAVIX_RECORD(Origin,
             field<&Origin::Scheme>("scheme"),
             field<&Origin::Host>("host"),
             field<&Origin::Port>("port"),
             field<&Origin::HostHeader>("host_header"));

PAVIX_RECORD(OriginConfig,
             field<&OriginConfig::Host>("host"),
             field<&OriginConfig::Port>("port"),
             field<&OriginConfig::Weight>("weight"),
             field<&OriginConfig::Backup>("backup"));

PAVIX_RECORD(CacheRule,
             field<&CacheRule::Type>("type"),
             field<&CacheRule::Value>("value"),
             field<&CacheRule::TTL>("ttl"));

PAVIX_RECORD(Cache, field<&Cache::Enabled>("enabled"), field<&Cache::Rules>("rules"));

// The private key lives only in the site's key file; the scripts' copy never
// carries it.
PAVIX_RECORD(SSL,
             field<&SSL::Cert>("cert"),
             field<&SSL::Key>("key", false, true),
             field<&SSL::ForceHTTPS>("force_https"));

PAVIX_RECORD(HotlinkConfig,
             field<&HotlinkConfig::Enabled>("enabled"),
             field<&HotlinkConfig::Whitelist>("whitelist"),
             field<&HotlinkConfig::AllowEmpty>("allow_empty"),
             field<&HotlinkConfig::Action>("action"),
             field<&HotlinkConfig::RedirectURL>("redirect_url", omitted));

PAVIX_RECORD(GeoConfig,
             field<&GeoConfig::Enabled>("enabled"),
             field<&GeoConfig::Mode>("mode"),
             field<&GeoConfig::Countries>("countries"),
             field<&GeoConfig::Provinces>("provinces"));

PAVIX_RECORD(Challenge,
             field<&Challenge::Domain>("domain"),
             field<&Challenge::Token>("token"),
             field<&Challenge::KeyAuth>("key_auth"));

// For cc and waf, presence itself has meaning: MergeCC takes a present site record whole, even one
// full of zeros. Omission goes by presence too, so such a record is still written and only an
// absent one loses its key.
PAVIX_RECORD(Site,
             field<&Site::ID>("id"),
             field<&Site::Domains>("domains"),
             field<&Site::Origin>("origin"),
             field<&Site::Origins>("origins", omitted),
             field<&Site::LBStrategy>("lb_strategy", omitted),
             field<&Site::Cache>("cache"),
             field<&Site::SSL>("ssl", omitted),
             field<&Site::CC>("cc", omitted),
             field<&Site::WAF>("waf", omitted),
             field<&Site::Hotlink>("hotlink", omitted),
             field<&Site::Geo>("geo", omitted),
             field<&Site::WebSocket>("websocket"),
             field<&Site::Status>("status"));

PAVIX_RECORD(Config,
             field<&Config::Version>("version"),
             field<&Config::GeneratedAt>("generated_at"),
             field<&Config::Node>("node"),
             field<&Config::Global>("global"),
             field<&Config::Sites>("sites"),
             field<&Config::Challenge>("challenge", omitted));

// A reply without config_version leaves the 0 the struct starts with; a null challenge makes that
// field absent.
PAVIX_RECORD(HeartbeatResponse,
             field<&HeartbeatResponse::ConfigVersion>("config_version"),
             field<&HeartbeatResponse::Challenge>("challenge"));

PAVIX_RECORD(StatRecord,
             field<&StatRecord::TS>("ts"),
             field<&StatRecord::SiteID>("site_id"),
             field<&StatRecord::Requests>("requests"),
             field<&StatRecord::BytesOut>("bytes_out"),
             field<&StatRecord::S2xx>("s2xx"),
             field<&StatRecord::S3xx>("s3xx"),
             field<&StatRecord::S4xx>("s4xx"),
             field<&StatRecord::S5xx>("s5xx"),
             field<&StatRecord::CacheHit>("cache_hit"));

PAVIX_RECORD(StatsBatch,
             field<&StatsBatch::Records>("records"),
             field<&StatsBatch::Blacklisted>("blacklisted"));

#undef PAVIX_RECORD

}  // namespace pavix::edgeconf::schema
