/*
 * Builds the JSON by joining strings, with a fixed spelling and order of keys. Tests rely on that
 * text: ruleDocument searches for "10m" and for the first "websocket" to edit the result.
 */
#pragma once

// Configuration documents as the control plane serves them.

#include <string>

namespace agenttest {

// A document with `sites` plain-HTTP sites proxied to one origin each; the
// proxy cache lives under `cacheDir`.
inline std::string document(long long version, int sites, const std::string& cacheDir = "/tmp/pavix-test-cache",
                            const std::string& extraTopLevel = "") {
    // The cache path goes in unescaped, so it must hold no quote or backslash.
    std::string out = "{\"version\":" + std::to_string(version) +
                      ",\"generated_at\":1700000000,\"node\":{\"id\":1,\"name\":\"node1\"},"
                      "\"global\":{\"client_max_body_size\":\"10m\",\"cache_path\":\"" + cacheDir +
                      "\",\"cache_max_size\":\"1g\",\"cc\":{\"enabled\":false,\"limit\":0,\"window\":0,\"action\":\"\"},"
                      "\"waf\":{\"ip_blacklist\":[],\"ip_whitelist\":[],\"uri_blacklist\":[],\"ua_blacklist\":[]}},"
                      "\"sites\":[";
    for (int i = 1; i <= sites; ++i) {
        if (i > 1) out += ",";
        std::string id = std::to_string(i);
        // Ports repeat after 1000 sites: site 1 gets 18001, site 1000 gets 18000 and site 1001
        // gets 18001 again.
        out += "{\"id\":" + id + ",\"domains\":[\"s" + id + ".example.com\",\"www.s" + id + ".example.com\"],"
               "\"origin\":{\"scheme\":\"http\",\"host\":\"\",\"port\":0,\"host_header\":\"\"},"
               "\"origins\":[{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(18000 + i % 1000) +
               ",\"weight\":1,\"backup\":false}],"
               "\"cache\":{\"enabled\":true,\"rules\":[{\"type\":\"ext\",\"value\":\"css,js,png\",\"ttl\":3600}]},"
               "\"websocket\":false,\"status\":1}";
    }
    // Extra text follows the closing bracket directly, so it must bring its own leading comma.
    out += "]" + extraTopLevel + "}";
    return out;
}

}  // namespace agenttest
