#pragma once

// The edge configuration document: what the control plane serves, what the
// renderer turns into a work directory and what the request scripts read.
// Fields stand in declaration order; the written copy emits them in this order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pavix::edgeconf {

// A list keeps three states: absent (nullopt), empty, with entries.
template <class T>
using List = std::optional<std::vector<T>>;

struct NodeInfo {
    int64_t ID = 0;
    std::string Name;
};

struct CCConfig {
    bool Enabled = false;
    int64_t Limit = 0;
    int64_t Window = 0;
    std::string Action;
    std::string URLPrefix;      // omitted when empty
    int64_t BlackTimes = 0;     // omitted when empty
    int64_t GlobalLimit = 0;    // omitted when empty
    int64_t GlobalWindow = 0;   // omitted when empty
};

struct WAFConfig {
    List<std::string> IPBlacklist;
    List<std::string> IPWhitelist;
    List<std::string> URIBlacklist;
    List<std::string> UABlacklist;
};

struct Global {
    std::string ClientMaxBodySize;
    std::string CachePath;
    std::string CacheMaxSize;
    CCConfig CC;
    WAFConfig WAF;
};

struct Origin {
    std::string Scheme;
    std::string Host;
    int64_t Port = 0;
    std::string HostHeader;
};

struct OriginConfig {
    std::string Host;
    int64_t Port = 0;
    int64_t Weight = 0;
    bool Backup = false;
};

struct CacheRule {
    std::string Type;
    std::string Value;
    int64_t TTL = 0;
};

struct Cache {
    bool Enabled = false;
    List<CacheRule> Rules;
};

struct SSL {
    std::string Cert;
    std::string Key;
    bool ForceHTTPS = false;
};

struct HotlinkConfig {
    bool Enabled = false;
    List<std::string> Whitelist;
    bool AllowEmpty = false;
    std::string Action;
    std::string RedirectURL;    // omitted when empty
};

struct GeoConfig {
    bool Enabled = false;
    std::string Mode;
    List<std::string> Countries;
    List<std::string> Provinces;
};

struct Challenge {
    std::string Domain;
    std::string Token;
    std::string KeyAuth;
};

struct Site {
    int64_t ID = 0;
    List<std::string> Domains;
    edgeconf::Origin Origin;
    List<OriginConfig> Origins;            // omitted when empty
    std::string LBStrategy;                // omitted when empty
    edgeconf::Cache Cache;
    std::optional<edgeconf::SSL> SSL;                // omitted when absent
    std::optional<CCConfig> CC;            // omitted when absent
    std::optional<WAFConfig> WAF;          // omitted when absent
    std::optional<HotlinkConfig> Hotlink;  // omitted when absent
    std::optional<GeoConfig> Geo;          // omitted when absent
    bool WebSocket = false;
    int64_t Status = 0;

    // The site's effective settings combined with the node-wide ones.
    CCConfig MergeCC(edgeconf::Global global) const;
    WAFConfig MergeWAF(edgeconf::Global global) const;
};

struct Config {
    int64_t Version = 0;
    int64_t GeneratedAt = 0;
    edgeconf::NodeInfo Node;
    edgeconf::Global Global;
    List<Site> Sites;
    std::optional<edgeconf::Challenge> Challenge;    // omitted when absent
};

}  // namespace pavix::edgeconf
