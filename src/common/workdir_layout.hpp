#pragma once

// Where everything lives in a node's work directory, and where the server's
// node-local endpoint listens. The renderer writes these names into the
// server's configuration and the agent finds the server's files by them, so
// both take them from here. Paths are relative to the work directory.

#include <cstdint>
#include <string>
#include <string_view>

namespace pavix::layout {

// Written by the renderer; a sync replaces them whole.
inline constexpr std::string_view kConfDir = "conf";
inline constexpr std::string_view kMainConf = "conf/nginx.conf";
inline constexpr std::string_view kMimeTypes = "conf/mime.types";
inline constexpr std::string_view kSitesDir = "conf/sites";
inline constexpr std::string_view kScriptsDir = "conf/lua";
inline constexpr std::string_view kAccessEntry = "conf/lua/pavix_access_main.lua";
inline constexpr std::string_view kStatsEntry = "conf/lua/pavix_stats_main.lua";
inline constexpr std::string_view kGeoDir = "conf/geo";
inline constexpr std::string_view kGeoDatabase = "conf/geo/ip2region.xdb";
inline constexpr std::string_view kCertsDir = "certs";
// Each distinct URI or user-agent pattern list, compiled for the scripts'
// linear-time engine (render/pattern_db.hpp).
inline constexpr std::string_view kPatternDbDir = "conf/hs";
// The scripts' copy of the document, which the workers poll.
inline constexpr std::string_view kScriptsCopy = "conf/pavix_config.json";

// A site's server file is <kSitesDir>/<base>.conf, its certificate and key
// <kCertsDir>/<base>.crt and .key; files of this prefix there are the
// renderer's to remove.
inline constexpr std::string_view kSiteFilePrefix = "site_";
inline std::string siteFileBase(int64_t siteID) { return std::string(kSiteFilePrefix) + std::to_string(siteID); }

// Written by the server. They must exist before it is tested or started:
// the test opens the pid file and the logs.
inline constexpr std::string_view kLogsDir = "logs";
inline constexpr std::string_view kErrorLog = "logs/error.log";
inline constexpr std::string_view kAccessLog = "logs/access.log";
inline constexpr std::string_view kRunDir = "run";
inline constexpr std::string_view kPidFile = "run/openresty.pid";
// The proxy cache when the document names no place of its own.
inline constexpr std::string_view kCacheDir = "cache";
inline constexpr std::string_view kServerDirs[] = {kLogsDir, kRunDir, kCacheDir};

// The agent's own.
inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kStatsSpool = "stats_spool.json";
// Only while a sync runs: the new set being written, and the files it replaces.
inline constexpr std::string_view kStagingDir = ".staging";
inline constexpr std::string_view kPreviousDir = ".previous";

// The node-local endpoint: statistics and health, for the agent only.
inline constexpr std::string_view kLocalEndpoint = "127.0.0.1:9502";
inline constexpr int64_t kLocalEndpointPort = [] {
    int64_t port = 0;
    for (char c : kLocalEndpoint.substr(kLocalEndpoint.rfind(':') + 1)) port = port * 10 + (c - '0');
    return port;
}();
inline constexpr std::string_view kHealthPath = "/health";
inline constexpr std::string_view kStatsPath = "/stats";

inline std::string localEndpointURL(std::string_view path) {
    return "http://" + std::string(kLocalEndpoint) + std::string(path);
}

}  // namespace pavix::layout
