#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "edgeconf/codec.hpp"
#include "edgeconf/copy_encoder.hpp"

namespace pavix::edgeconf {
namespace {

Config document() {
    auto cfg = decodeConfig(R"({"version":1,"global":{"cc":{"enabled":true}},"sites":[
        {"id":1,"domains":["ab","c"],"origin":{"host":"10.0.0.1","port":80},
         "ssl":{"cert":"-----BEGIN\nC\n-----END\n","key":"K1","force_https":true},
         "waf":{"uri_blacklist":["^/<admin>"]}},
        {"id":2,"domains":["b.test"],"cache":{"enabled":true,"rules":[{"type":"ext","value":"css","ttl":60}]}},
        {"id":3,"domains":null,"hotlink":{"enabled":true,"whitelist":["é.test"]}}]})");
    EXPECT_TRUE(cfg) << cfg.error().message;
    return *cfg;
}

Site& site(Config& cfg, size_t i) { return (*cfg.Sites)[i]; }

// One encoder follows a node through versions: every copy must be the whole
// encoding's bytes, and only the sites that changed may be written anew. The
// changes that keep a site's written size, move bytes between neighbouring
// values or turn an absent value into an empty one are where a key that
// told values apart too loosely would hand out a stale site.
TEST(CopyEncoder, ReusesOnlyUnchangedSitesAndWritesTheWholeEncodingsBytes) {
    struct Step {
        const char* what;
        std::function<void(Config&)> change;
        size_t written;
    };
    const Step steps[] = {
        {"first document", [](Config&) {}, 3},
        {"the same again", [](Config&) {}, 0},
        {"a version and a node-wide rule", [](Config& c) { c.Version = 2; c.Global.CC.Limit = 7; }, 0},
        {"a challenge", [](Config& c) { c.Challenge = Challenge{"b.test", "t", "t.k"}; }, 0},
        {"a rule of one site", [](Config& c) { site(c, 1).WAF = WAFConfig{{}, {}, std::vector<std::string>{"^/x"}, {}}; }, 1},
        {"a byte moved between two domains", [](Config& c) { *site(c, 0).Domains = {"a", "bc"}; }, 1},
        {"a port of the same width", [](Config& c) { site(c, 0).Origin.Port = 81; }, 1},
        {"a flag", [](Config& c) { site(c, 0).SSL->ForceHTTPS = false; }, 1},
        {"absent domains made empty", [](Config& c) { site(c, 2).Domains.emplace(); }, 1},
        {"an absent record made present", [](Config& c) { site(c, 2).CC.emplace(); }, 1},
        {"only the private key, which the copy never holds", [](Config& c) { site(c, 0).SSL->Key = "K2"; }, 0},
        {"sites reordered", [](Config& c) { std::swap(site(c, 0), site(c, 2)); }, 0},
        {"a site twice", [](Config& c) { c.Sites->push_back(site(c, 1)); }, 0},
        {"a site removed, a new one added", [](Config& c) {
             c.Sites->erase(c.Sites->begin());
             Site added;
             added.ID = 9;
             c.Sites->push_back(added);
         }, 1},
        {"no sites", [](Config& c) { c.Sites.reset(); }, 0},
        // Only the last copy is kept.
        {"the sites back after a copy without them", [](Config& c) { c.Sites = document().Sites; }, 3},
    };
    CopyEncoder encoder;
    Config cfg = document();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(cfg);
        std::string whole = *marshalCleanConfig(cfg);
        EXPECT_EQ(encoder.encode(cfg).joined(), whole);
        EXPECT_EQ(encoder.sitesWritten(), step.written);
    }
}

}  // namespace
}  // namespace pavix::edgeconf
