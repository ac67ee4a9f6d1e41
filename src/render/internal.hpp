#pragma once

// Pieces of the renderer, split out so each can be tested on its own.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "edgeconf/config.hpp"
#include "render/live_files.hpp"

namespace pavix::render {

struct Upstream {
    std::string block;    // empty when the site proxies straight to one origin
    std::string target;   // what every location's proxy_pass names
    bool backupsDropped = false;   // ip_hash cannot balance with backup servers
    bool backupsPromoted = false;  // every origin was a backup
};

struct LocView {
    std::string matcher;  // empty for the catch-all "/"
    int64_t ttl = 0;      // 0: the location does not cache
};

// The server's table of host names, sized so that it is built at the
// first size tried and every name fits its bucket.
struct NamesHash {
    int64_t maxSize = 512;
    int64_t bucketSize = 64;
};

struct MainView {
    std::string_view workdir;  // exactly as given, trailing "/" included
    std::string_view cachePath;
    std::string_view cacheMaxSize;
    std::string_view clientMaxBodySize;
    NamesHash names;
    int64_t workerOpenFiles = 0;  // worker_rlimit_nofile
};

struct SiteView {
    int64_t id = 0;
    std::string domains;
    std::string upstream;
    std::string upstreamBlock;
    std::string hostHeader;
    bool sslEnabled = false;
    bool forceRedirect = false;
    std::string certPath;
    std::string keyPath;
    std::string accessLuaMain;
    std::string logLuaMain;
    std::vector<LocView> locations;
};

// "server_name" needs a name, and no request can reach a site without one,
// so such a site (one still being set up) gets no server block, and nothing
// else of it reaches the configuration files.
inline bool rendersServer(const edgeconf::Site& site) {
    return site.Domains && std::ranges::any_of(*site.Domains, [](const std::string& d) { return !d.empty(); });
}

// The cache rules that reach the configuration: none unless caching is on.
std::span<const edgeconf::CacheRule> renderedCacheRules(const edgeconf::Site& site);

// What a cache rule's type asks for, letter case aside; other types are
// left out of the configuration.
enum class CacheRuleKind { Ext, Prefix, Ignored };
CacheRuleKind cacheRuleKind(std::string_view type);

// The extensions an "ext" rule lists: its value cut at every "," and each
// piece trimmed. Empty pieces stay, as empty alternatives of the matcher.
std::vector<std::string_view> ruleExtensions(std::string_view value);

Upstream buildUpstream(const edgeconf::Site& site);
// Paths of prefix rules left out because an earlier rule has the same path
// go to `skipped`.
std::vector<LocView> buildLocs(const edgeconf::Site& site, std::vector<std::string>* skipped = nullptr);

// Origin hosts are joined to ports with ":", so an IPv6 literal needs brackets.
std::string hostPort(std::string_view host, int64_t port);

// `names`: how many host names the sites list; `longest`: the length of
// the longest.
NamesHash sizeNamesHash(size_t names, size_t longest);

void appendMainConf(std::string& out, const MainView& v);
void appendSiteConf(std::string& out, const SiteView& v);

// Refuses a document any of whose texts could change the shape of a
// configuration file, before anything is written.
Status validateConfig(const edgeconf::Config& cfg);

// What a render wrote into the staging directory, and the live files the
// new set no longer has; names relative to the work directory.
struct RenderedSet {
    std::vector<std::string> files;
    std::vector<std::string> stale;
};
// Renders a validated document for the work directory `workdir` into
// `staging`, which exists and is empty. Only the files that differ from the
// live ones are written and listed in `files`. The scripts' copy is not
// written here: it has steps of its own (Update::stageScriptsCopy). `live`
// answers whether a live file already holds a rendered one.
Result<RenderedSet> renderSet(const edgeconf::Config& cfg, std::string_view workdir, const std::string& staging,
                              LiveFiles& live, int64_t openFileLimit);

// Joins a directory and a relative name that ends in neither "/" nor ".."
// and cleans the result: no doubled, trailing or "." separators, ".."
// folded where it can be. An empty directory leaves the name relative.
std::string joinPath(std::string_view dir, std::string_view name);

// Names of the files in conf/sites and certs that a render no longer has: a
// listing that fails part way gives what it found.
std::vector<std::string> staleSiteFiles(const std::string& sitesDir, const std::vector<std::string>& current);
std::vector<std::string> staleCertFiles(const std::string& certsDir, const std::vector<std::string>& keptBases);
// The scripts below luaDir (paths relative to it, subfolders included) that
// are not in current.
std::vector<std::string> staleScriptFiles(const std::string& luaDir, const std::vector<std::string>& current);

inline void appendInt(std::string& out, int64_t v) { out += std::to_string(v); }

}  // namespace pavix::render
