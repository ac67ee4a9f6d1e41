// The generated text of upstreams, locations and site files, and the
// refusal of documents whose texts would break out of a directive.

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "fixtures.hpp"
#include "render/internal.hpp"

namespace pavix::render {
namespace {

using edgeconf::OriginConfig;
using fixtures::rule;
using fixtures::site;

TEST(BuildUpstream, SingleOriginProxiesStraightToIt) {
    struct Case {
        std::string host;
        std::string target;
    } cases[] = {
        {"10.0.0.5", "http://10.0.0.5:8080"},
        {"origin.example.com", "http://origin.example.com:8080"},
        {"2001:db8::10", "http://[2001:db8::10]:8080"},
        {"[2001:db8::10]", "http://[2001:db8::10]:8080"},
        {"::1", "http://[::1]:8080"},
    };
    for (const Case& c : cases) {
        auto s = site(1, {"a"}, c.host, 8080);
        s.LBStrategy = "ip_hash";
        (*s.Origins)[0].Weight = 7;
        (*s.Origins)[0].Backup = true;
        Upstream up = buildUpstream(s);
        EXPECT_EQ(up.target, c.target) << c.host;
        EXPECT_EQ(up.block, "") << c.host;
        EXPECT_FALSE(up.backupsDropped);
    }
}

// The origin record is used both when the list is there but empty and when it is absent. The two
// states are distinct in the optional, so each is tried on the same site.
TEST(BuildUpstream, EmptyOriginsFallBackToTheOriginRecord) {
    auto s = site(4, {"a"}, "", 0);
    s.Origins = std::vector<OriginConfig>{};
    s.Origin.Host = "10.9.9.9";
    s.Origin.Port = 81;
    EXPECT_EQ(buildUpstream(s).target, "http://10.9.9.9:81");
    s.Origins.reset();
    EXPECT_EQ(buildUpstream(s).target, "http://10.9.9.9:81");
}

// The expected blocks pin down what a server line carries: origins keep their order, a weight of 1
// is not written while 3 and 2 are, and an IPv6 address is bracketed. The block's name is built
// from the site's id, and target must use that same name or nginx would look for a host called so.
TEST(BuildUpstream, SeveralOriginsMakeABlock) {
    struct Case {
        std::string strategy;
        std::string block;
        // True where a backup origin is missing from the block, as for ip_hash, whose block has
        // two servers for three origins.
        bool dropped;
    } cases[] = {
        {"", "# pavix 多源站负载均衡（站点 #12）\nupstream 12_pavix_site {\n"
             "    server 10.0.0.1:80 max_fails=2 fail_timeout=15s;\n"
             "    server [2001:db8::2]:8443 weight=3 max_fails=2 fail_timeout=15s backup;\n"
             "    server 10.0.0.3:81 weight=2 max_fails=2 fail_timeout=15s;\n}\n",
         false},
        {"IP_HASH", "# pavix 多源站负载均衡（站点 #12）\nupstream 12_pavix_site {\n"
                    "    server 10.0.0.1:80 max_fails=2 fail_timeout=15s;\n"
                    "    server [2001:db8::2]:8443 weight=3 max_fails=2 fail_timeout=15s backup;\n"
                    "    server 10.0.0.3:81 weight=2 max_fails=2 fail_timeout=15s;\n}\n",
         false},
        // nginx refuses backup servers under ip_hash.
        {"ip_hash", "# pavix 多源站负载均衡（站点 #12）\nupstream 12_pavix_site {\n    ip_hash;\n"
                    "    server 10.0.0.1:80 max_fails=2 fail_timeout=15s;\n"
                    "    server 10.0.0.3:81 weight=2 max_fails=2 fail_timeout=15s;\n}\n",
         true},
    };
    for (const Case& c : cases) {
        auto s = site(12, {"a"}, "10.0.0.1", 80);
        s.Origin.Scheme = "https";
        // The strategy is compared with its case: IP_HASH gives the same block as an empty
        // strategy, backup included.
        s.LBStrategy = c.strategy;
        (*s.Origins)[0].Weight = 1;
        // The values are host, port, weight and backup mark, so this origin becomes the line with
        // port 8443, weight=3 and backup.
        s.Origins->push_back({"2001:db8::2", 8443, 3, true});
        s.Origins->push_back({"10.0.0.3", 81, 2, false});
        Upstream up = buildUpstream(s);
        EXPECT_EQ(up.block, c.block) << c.strategy;
        EXPECT_EQ(up.target, "https://12_pavix_site") << c.strategy;
        EXPECT_EQ(up.backupsDropped, c.dropped) << c.strategy;
        EXPECT_FALSE(up.backupsPromoted);
    }
}

// Both origins are backups here. They lose the mark and keep their place and weight, and
// backupsPromoted reports it. Promotion goes before the dropping that ip_hash asks for: otherwise
// both servers would be dropped and the block left empty, so backupsDropped must stay false under
// both strategies.
TEST(BuildUpstream, BackupsAloneServeAsPrimaries) {
    // An upstream of backups alone would have no server nginx uses.
    for (std::string strategy : {"", "ip_hash"}) {
        auto s = site(5, {"a"}, "10.0.0.1", 80);
        s.LBStrategy = strategy;
        (*s.Origins)[0].Backup = true;
        s.Origins->push_back({"10.0.0.2", 80, 2, true});
        Upstream up = buildUpstream(s);
        EXPECT_EQ(up.block, "# pavix 多源站负载均衡（站点 #5）\nupstream 5_pavix_site {\n" +
                                std::string(strategy.empty() ? "" : "    ip_hash;\n") +
                                "    server 10.0.0.1:80 max_fails=2 fail_timeout=15s;\n"
                                "    server 10.0.0.2:80 weight=2 max_fails=2 fail_timeout=15s;\n}\n")
            << strategy;
        EXPECT_TRUE(up.backupsPromoted);
        EXPECT_FALSE(up.backupsDropped);
    }
}

// The rule's type is matched without regard to case. An ext value is split at commas, each piece
// is trimmed and its regex signs are escaped, so "a+b,c(d)" becomes a\+b|c\(d\). An empty piece
// stays as an empty alternative, and the letters keep their case because ~* ignores it. A prefix
// gets a leading slash if it has none.
TEST(BuildLocs, RulesBecomeMatchersInOrder) {
    struct Case {
        std::string type, value;
        std::string matcher;  // empty: the rule is skipped
    } cases[] = {
        {"EXT", " JPG , png", "~* \\.(?:JPG|png)$"},
        {"ext", "tar.gz", "~* \\.(?:tar\\.gz)$"},
        {"ext", "jpg,,png", "~* \\.(?:jpg||png)$"},
        {"ext", "jpg,\u3000png\u00a0", "~* \\.(?:jpg|png)$"},  // full-width and no-break spaces
        {"ext", "a+b,c(d)", "~* \\.(?:a\\+b|c\\(d\\))$"},
        {"Prefix", "static", "^~ /static"},
        {"prefix", "/img/", "^~ /img/"},
        {"regex", ".*", ""},
    };
    for (const Case& c : cases) {
        auto s = site(1, {"a"}, "10.0.0.1", 80);
        // Rules are read only for a site that caches; with this off, each case would end with the
        // catch-all alone.
        s.Cache.Enabled = true;
        s.Cache.Rules = std::vector{rule(c.type, c.value, 30)};
        auto locs = buildLocs(s);
        if (c.matcher.empty()) {
            // A skipped rule adds no location, so what remains is the catch-all.
            ASSERT_EQ(locs.size(), 1u) << c.type;
        } else {
            ASSERT_EQ(locs.size(), 2u) << c.type << " " << c.value;
            EXPECT_EQ(locs[0].matcher, c.matcher);
            EXPECT_EQ(locs[0].ttl, 30);
        }
        // The catch-all comes last and has an empty matcher. Its ttl is 0 as long as no rule is
        // for the path "/".
        EXPECT_EQ(locs.back().matcher, "");
        EXPECT_EQ(locs.back().ttl, 0);
    }
}

TEST(BuildLocs, APathIsNeverRenderedTwice) {
    // "/" (or an empty prefix) is the catch-all's own path: it gives the
    // catch-all its ttl. A later rule of a path already taken is left out.
    auto s = site(1, {"a"}, "10.0.0.1", 80);
    s.Cache.Enabled = true;
    // Traced in order: "s" becomes /s and takes that path with 10, so the later "/s" with 30 is
    // left out. The empty prefix gives the catch-all 40, so "/" with 50 comes too late. Both jpg
    // rules stay. That makes three locations and the catch-all.
    s.Cache.Rules = std::vector{rule("prefix", "s", 10), rule("ext", "jpg", 20), rule("prefix", "/s", 30),
                                rule("prefix", "", 40), rule("prefix", "/", 50), rule("ext", "jpg", 60)};
    std::vector<std::string> skipped;
    // The second argument is optional; when given, it receives the rules left out as repeats, in
    // rule order. nginx refuses a server that has the same prefix location twice, so leaving them
    // out keeps the file loadable.
    auto locs = buildLocs(s, &skipped);
    ASSERT_EQ(locs.size(), 4u);
    EXPECT_EQ(locs[0].matcher, "^~ /s");
    EXPECT_EQ(locs[0].ttl, 10);
    EXPECT_EQ(locs[1].matcher, "~* \\.(?:jpg)$");
    EXPECT_EQ(locs[2].matcher, "~* \\.(?:jpg)$");  // regular expressions may repeat
    EXPECT_EQ(locs[3].matcher, "");
    EXPECT_EQ(locs[3].ttl, 40);
    EXPECT_EQ(skipped, (std::vector<std::string>{"/s", "/"}));
}

// Both rules are of kinds that would give a location, so it is the switch alone that removes them.
TEST(BuildLocs, DisabledCacheLeavesOnlyTheCatchAll) {
    auto s = site(1, {"a"}, "10.0.0.1", 80);
    s.Cache.Enabled = false;
    s.Cache.Rules = std::vector{rule("ext", "jpg", 30), rule("prefix", "/a", 30)};
    auto locs = buildLocs(s);
    ASSERT_EQ(locs.size(), 1u);
    EXPECT_EQ(locs[0].matcher, "");
}

// A view of site 9 over plain HTTP. The TLS and redirect fields keep their defaults, and a test
// that needs them sets them on the returned view.
SiteView viewWith(std::string hostHeader, std::vector<LocView> locs) {
    SiteView v;
    v.id = 9;
    v.domains = "a.test";
    v.upstream = "http://10.0.0.1:80";
    v.hostHeader = std::move(hostHeader);
    v.accessLuaMain = "/w/conf/lua/pavix_access_main.lua";
    v.logLuaMain = "/w/conf/lua/pavix_stats_main.lua";
    v.locations = std::move(locs);
    return v;
}

// The location blocks of a site file by the path they match.
std::map<std::string, std::string> locationBlocks(const std::string& conf) {
    std::map<std::string, std::string> blocks;
    // The newline and four blanks are part of the search, so only locations directly inside a
    // server are found, not the word elsewhere in the text.
    for (size_t at = conf.find("\n    location "); at != std::string::npos; at = conf.find("\n    location ", at + 1)) {
        size_t open = conf.find(" {\n", at);
        // The block ends at the first closing brace on a line of its own with an indent of four;
        // braces indented deeper or within a line do not end it.
        size_t close = conf.find("\n    }\n", open);
        // 14 is the length of the searched text: one newline, four blanks, the word location and
        // one blank. The matcher is what stands between it and the opening brace.
        std::string matcher = conf.substr(at + 14, open - at - 14);
        // The text starts at the opening brace, so the first directive also has a newline before
        // it, which the line search in the test below relies on. Two locations with the same
        // matcher would share one entry, the later replacing the earlier.
        blocks[matcher] = conf.substr(open, close - open + 1);  // with the last line's end
    }
    return blocks;
}

// Each location follows its own rule: the cache directives of one must not
// reach its neighbours. The headers, the key and the rules of storing are
// inherited from the main configuration, which nginx does only into a level
// that sets no proxy_set_header of its own: none may. The Host the origin is
// asked for is the site's own where it names one.
TEST(SiteConf, EachLocationCachesByItsOwnRule) {
    // The location with ttl 0 stands between two that cache, so a directive carried over from one
    // to the next would show. The last entry, with no matcher, is the catch-all.
    const std::vector<LocView> locs = {{"^~ /s", 600}, {"~* \\.(?:jpg)$", -5}, {"^~ /n", 0}, {"", 30}};
    for (std::string host : {"$host", "origin.test"}) {
        std::string out;
        appendSiteConf(out, viewWith(host, locs));
        EXPECT_EQ(out.find("proxy_hide_header"), std::string::npos) << out;
        EXPECT_EQ(out.find("proxy_set_header"), std::string::npos) << out;
        // Two truth values are compared, so the line must be there for origin.test and must be
        // missing in the run with $host.
        EXPECT_EQ(out.find("set $pavix_origin_host origin.test;\n") != std::string::npos, host == "origin.test")
            << out;
        auto blocks = locationBlocks(out);
        // Matches a whole line at an indent of eight, so a directive that only begins with the
        // wanted text, or sits at another level, does not count.
        auto has = [](const std::string& block, const std::string& line) {
            return block.find("\n        " + line + "\n") != std::string::npos;
        };
        for (const LocView& loc : locs) {
            // An empty matcher is written to the file as the path "/", so the block is looked up
            // under that name.
            std::string matcher = loc.matcher.empty() ? "/" : loc.matcher;
            ASSERT_TRUE(blocks.contains(matcher)) << matcher << "\n" << out;
            const std::string& b = blocks[matcher];
            EXPECT_TRUE(has(b, "proxy_pass http://10.0.0.1:80;")) << b;
            bool caches = loc.ttl != 0;
            // Each check compares presence with the expected value, so one line covers both
            // directions: a caching location must not have proxy_cache off, and one with ttl 0
            // must have it.
            EXPECT_EQ(has(b, "proxy_cache off;"), !caches) << b;
            EXPECT_EQ(has(b, "proxy_cache_valid 200 301 302 " + std::to_string(loc.ttl) + "s;"), caches) << b;
            EXPECT_EQ(has(b, "header_filter_by_lua_block { require(\"pavix.store\").header_filter() }"), caches) << b;
            // The exact line above holds the location's own ttl, so for ttl 0 it would miss a
            // proxy_cache_valid with another time. This one finds the directive whatever its
            // arguments.
            EXPECT_EQ(b.find("proxy_cache_valid") != std::string::npos, caches) << b;
        }
    }
}

// A site of both schemes is one server on both ports; with the redirect,
// the plain port has a server of its own that only redirects.
TEST(SiteConf, OneServerServesBothSchemes) {
    // A ttl of 0 matters for the brace count below: a caching location would add a
    // header_filter_by_lua_block, which has braces of its own.
    SiteView v = viewWith("$host", {{"", 0}});
    v.sslEnabled = true;
    v.certPath = "/w/certs/site_9.crt";
    v.keyPath = "/w/certs/site_9.key";
    std::string both;
    appendSiteConf(both, v);
    EXPECT_EQ(std::count(both.begin(), both.end(), '{'), 2) << both;  // one server, one location
    EXPECT_NE(both.find("server {\n    listen 80;\n    listen 443 ssl http2;\n"), std::string::npos) << both;
    // The same view is rendered again with only this flag changed. It goes into a fresh string
    // because appendSiteConf adds to what is already there.
    v.forceRedirect = true;
    std::string redirect;
    appendSiteConf(redirect, v);
    EXPECT_NE(redirect.find("server {\n    listen 80;\n    server_name a.test;\n    access_log off;\n"
                            "    return 301 https://$host$request_uri;\n}\n"),
              std::string::npos) << redirect;
    // The server that proxies now starts with port 443. Had it kept port 80 too, two servers would
    // claim the same name on that port.
    EXPECT_NE(redirect.find("server {\n    listen 443 ssl http2;\n"), std::string::npos) << redirect;
}

// Each case changes one thing in an otherwise acceptable document and names a fragment of the
// refusal. The message gives the site's id, the field with its index and the value, escaped so
// that it stays on one line: a newline shows as \x0a, a tab as \x09, and quotes and backslashes
// get a backslash.
TEST(Validate, RefusesTextsThatLeaveTheirDirective) {
    struct Case {
        std::string name;
        // A plain function pointer, so the lambdas in the table cannot capture anything and work
        // only on the document they are handed.
        void (*mutate)(edgeconf::Config&);
        std::string message;  // empty: accepted
    } cases[] = {
        {"clean", [](edgeconf::Config&) {}, ""},
        {"empty values stay", [](edgeconf::Config& c) {
             c.Global.CacheMaxSize = "";
             c.Global.CachePath = "";
             c.Global.ClientMaxBodySize = "";
             c.Sites->at(0).Origin.Scheme = "";
             c.Sites->at(0).Domains = std::vector<std::string>{};
         }, ""},
        {"domain with blank", [](edgeconf::Config& c) { c.Sites->at(0).Domains->push_back("x.test evil"); },
         "站点 #7 的 domains[1] 值 \"x.test evil\" 不能写入配置"},
        // Names nginx would take as patterns, which the scripts never route.
        {"domain with leading dot", [](edgeconf::Config& c) { c.Sites->at(0).Domains->push_back(".dot.test"); },
         "站点 #7 的 domains[1] 值 \".dot.test\" 不能写入配置：只能是完整域名或以 *. 开头的通配域名"},
        {"domain with trailing wildcard", [](edgeconf::Config& c) { c.Sites->at(0).Domains->push_back("pfx.*"); },
         "站点 #7 的 domains[1] 值 \"pfx.*\""},
        {"domain as regex", [](edgeconf::Config& c) { c.Sites->at(0).Domains->push_back("~^re[0-9]+.test$"); },
         "站点 #7 的 domains[1] 值 \"~^re[0-9]+.test$\""},
        {"domain with inner wildcard", [](edgeconf::Config& c) { c.Sites->at(0).Domains->push_back("*.*.test"); },
         "站点 #7 的 domains[1] 值 \"*.*.test\""},
        {"bare wildcard", [](edgeconf::Config& c) { c.Sites->at(0).Domains->push_back("*."); },
         "站点 #7 的 domains[1] 值 \"*.\" 不能写入配置：只能是完整域名或以 *. 开头的通配域名"},
        {"wildcard alone", [](edgeconf::Config& c) { c.Sites->at(0).Domains->push_back("*"); },
         "站点 #7 的 domains[1] 值 \"*\""},
        {"leading wildcard", [](edgeconf::Config& c) { c.Sites->at(0).Domains->push_back("*.W.test"); }, ""},
        {"host header ends directive", [](edgeconf::Config& c) { c.Sites->at(0).Origin.HostHeader = "a;b"; },
         "站点 #7 的 origin.host_header 值 \"a;b\""},
        {"scheme opens block", [](edgeconf::Config& c) { c.Sites->at(0).Origin.Scheme = "http{"; },
         "站点 #7 的 origin.scheme 值 \"http{\""},
        {"origin host newline", [](edgeconf::Config& c) { c.Sites->at(0).Origins->at(0).Host = "a\nb"; },
         "站点 #7 的 origins[0].host 值 \"a\\x0ab\""},
        {"ext piece quote", [](edgeconf::Config& c) {
             // Only the second piece holds the quote, yet the message shows the rule's whole value
             // as written, with its blanks.
             c.Sites->at(0).Cache.Rules = std::vector{fixtures::rule("EXT", " jpg , p\"ng", 5)};
         }, "站点 #7 的 cache.rules[0].value 值 \" jpg , p\\\"ng\""},
        {"ext blanks around pieces", [](edgeconf::Config& c) {
             // The blanks would end an nginx argument, but buildLocs trims them off the pieces, so
             // they never reach the file and are accepted.
             c.Sites->at(0).Cache.Rules = std::vector{fixtures::rule("ext", " jpg , png ", 5)};
         }, ""},
        {"prefix comment", [](edgeconf::Config& c) {
             c.Sites->at(0).Cache.Rules = std::vector{fixtures::rule("prefix", "/a#b", 5)};
         }, "站点 #7 的 cache.rules[0].value 值 \"/a#b\""},
        {"unknown rule type not rendered", [](edgeconf::Config& c) {
             // A rule of this type yields no location, so its blank cannot get into the
             // configuration and is not checked.
             c.Sites->at(0).Cache.Rules = std::vector{fixtures::rule("regex", "a b", 5)};
         }, ""},
        {"rules of a site that does not cache", [](edgeconf::Config& c) {
             c.Sites->at(0).Cache.Enabled = false;
             c.Sites->at(0).Cache.Rules = std::vector{fixtures::rule("prefix", "a b", 5)};
         }, ""},
        {"backslash in body size", [](edgeconf::Config& c) { c.Global.ClientMaxBodySize = "1m\\"; },
         "global.client_max_body_size 值 \"1m\\\\\""},
        {"quote in max size", [](edgeconf::Config& c) { c.Global.CacheMaxSize = "1g'"; },
         "global.cache_max_size 值 \"1g'\""},
        {"cache path with brace", [](edgeconf::Config& c) { c.Global.CachePath = "/c}"; },
         "global.cache_path 值 \"/c}\""},
        {"no origin at all", [](edgeconf::Config& c) { c.Sites->at(0).Origins = std::vector<OriginConfig>{}; },
         "站点 #7 没有源站"},
        {"origin record host unsafe", [](edgeconf::Config& c) {
             // With the list absent the origin record is what gets rendered, so it is checked in
             // its place, and the message says origin.host instead of origins[0].host.
             c.Sites->at(0).Origins.reset();
             c.Sites->at(0).Origin.Host = "a b";
         }, "站点 #7 的 origin.host 值 \"a b\""},
        // An origin on the node's own endpoint would serve its statistics to
        // visitors; every spelling the resolver reads as this host counts.
        {"origin on the local endpoint", [](edgeconf::Config& c) {
             c.Sites->at(0).Origins->at(0) = {"127.0.0.1", 9502, 1, false};
         }, "站点 #7 的 origins[0] \"127.0.0.1:9502\" 不能作为源站：回环地址的 9502 端口是本节点的内部接口"},
        {"backup origin on the local endpoint", [](edgeconf::Config& c) {
             // Neither the capitals nor the final dot hide the name, and a backup is checked like
             // a primary. The message repeats the host as the document spells it.
             c.Sites->at(0).Origins->push_back({"LocalHost.", 9502, 1, true});
         }, "站点 #7 的 origins[1] \"LocalHost.:9502\" 不能作为源站"},
        {"origin record on the local endpoint", [](edgeconf::Config& c) {
             c.Sites->at(0).Origins.reset();
             c.Sites->at(0).Origin.Host = "[::1]";
             c.Sites->at(0).Origin.Port = 9502;
         }, "站点 #7 的 origin \"[::1]:9502\" 不能作为源站"},
        {"other port on loopback", [](edgeconf::Config& c) { c.Sites->at(0).Origins->at(0).Host = "127.0.0.1"; }, ""},
        {"local endpoint port elsewhere", [](edgeconf::Config& c) {
             // The port alone is no reason to refuse: host and port must both match, as this case
             // and the one before it show from either side.
             c.Sites->at(0).Origins->at(0) = {"10.0.0.9", 9502, 1, false};
         }, ""},
        {"later site checked too", [](edgeconf::Config& c) {
             // The first site is sound, so the refusal must come from the second, and its index 1
             // counts within that site's own domains.
             c.Sites->push_back(site(8, {"b.test", "tab\there"}, "10.0.0.2", 80));
         }, "站点 #8 的 domains[1] 值 \"tab\\x09here\""},
    };
    for (const Case& c : cases) {
        auto s = site(7, {"a.test"}, "10.0.0.1", 80);
        // Without this the rule cases would be accepted unchecked; the case for a site that does
        // not cache turns it off again.
        s.Cache.Enabled = true;
        auto cfg = fixtures::document("/w", {s});
        c.mutate(cfg);
        Status st = validateConfig(cfg);
        if (c.message.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // asked of a status that holds none.
            EXPECT_TRUE(st) << c.name << ": " << st.error().message;
        } else {
            ASSERT_FALSE(st) << c.name;
            // A search rather than a comparison, since several cases give only the start of the
            // message.
            EXPECT_NE(st.error().message.find(c.message), std::string::npos)
                << c.name << ": " << st.error().message;
        }
    }
}

// Each defect is tried twice: on a site with a name, where it must be refused, and on the same
// site without one, where it must pass. The first run proves that the second passes for want of a
// name and not because the defect is harmless. An IPv6 origin is bracketed in the message even
// where the document has it bare.
TEST(Validate, ChecksOnlySitesThatGetAServer) {
    // What a draft site may hold: each would refuse the document for a site
    // with a name.
    struct Case {
        std::string name;
        void (*mutate)(edgeconf::Site&);
        std::string message;
    } cases[] = {
        {"neither domains nor origins", [](edgeconf::Site& s) { s.Origins = std::vector<OriginConfig>{}; },
         "站点 #7 没有源站"},
        {"origin host ends directive", [](edgeconf::Site& s) { s.Origins->at(0).Host = "a;b"; },
         "站点 #7 的 origins[0].host 值 \"a;b\""},
        {"origin on the local endpoint", [](edgeconf::Site& s) { s.Origins->at(0) = {"::1", 9502, 1, false}; },
         "站点 #7 的 origins[0] \"[::1]:9502\" 不能作为源站"},
        {"scheme with blank", [](edgeconf::Site& s) { s.Origin.Scheme = "ht tp"; }, "站点 #7 的 origin.scheme"},
        {"cache rule with brace", [](edgeconf::Site& s) {
             s.Cache.Enabled = true;
             s.Cache.Rules = std::vector{fixtures::rule("ext", "jpg,p{ng", 5)};
         }, "站点 #7 的 cache.rules[0].value"},
    };
    // Three ways to have no name: no list, an empty list, and a list of empty strings only. The
    // last shows that counting the entries would not be enough.
    const std::optional<std::vector<std::string>> unnamed[] = {std::nullopt, std::vector<std::string>{},
                                                               std::vector<std::string>{"", ""}};
    for (const Case& c : cases) {
        auto named = site(7, {"a.test"}, "10.0.0.1", 80);
        c.mutate(named);
        Status st = validateConfig(fixtures::document("/w", {named}));
        ASSERT_FALSE(st) << c.name;
        EXPECT_NE(st.error().message.find(c.message), std::string::npos) << c.name << ": " << st.error().message;

        for (const auto& domains : unnamed) {
            auto draft = named;
            draft.Domains = domains;
            // Site 8 is sound and has a name, so the document still has a site to check beside the
            // draft.
            Status drafted = validateConfig(fixtures::document("/w", {draft, site(8, {"b.test"}, "10.0.0.2", 80)}));
            EXPECT_TRUE(drafted) << c.name << " (" << (domains ? std::to_string(domains->size()) : "no") << " domains): "
                                 << drafted.error().message;
        }
    }
}

TEST(Validate, KnowsEverySpellingOfThisHost) {
    const char* loopback[] = {"127.0.0.1", "127.1", "127.0.1", "127.9.8.7", "0x7f.0.0.1", "0177.0.0.1",
                              "2130706433", "0.0.0.0", "0", "::1", "[::1]", "0:0:0:0:0:0:0:1", "::",
                              "::ffff:127.0.0.1", "[::FFFF:7f00:1]", "localhost", "LOCALHOST", "localhost.",
                              "a.localhost", "localhost.localdomain", "ip6-localhost", "ip6-loopback"};
    const char* elsewhere[] = {"10.0.0.1", "128.0.0.1", "126.255.255.255", "1.127.0.0", "::2",
                               "::ffff:10.0.0.1", "2001:db8::1", "localhost.example.com", "mylocalhost",
                               "example.com", "127.0.0.1.example.com"};
    for (const char* host : loopback) {
        auto cfg = fixtures::document("/w", {site(3, {"a.test"}, host, 9502)});
        EXPECT_FALSE(validateConfig(cfg)) << host;
    }
    for (const char* host : elsewhere) {
        auto cfg = fixtures::document("/w", {site(3, {"a.test"}, host, 9502)});
        EXPECT_TRUE(validateConfig(cfg)) << host;
    }
}

// The joined path is cleaned as text: doubled slashes and "." go, and ".." removes the part before
// it. At the root ".." has nothing to remove, so /w/x with ../../../conf ends at /conf. A relative
// directory stays relative, and an empty one adds no leading slash, which would turn the name into
// an absolute path.
TEST(JoinPath, CleansWhatTheRendererWrites) {
    struct Case {
        std::string dir, name, path;
    } cases[] = {
        {"/w", "conf/nginx.conf", "/w/conf/nginx.conf"},
        {"/w/", "conf/sites", "/w/conf/sites"},
        {"/w//x/./", "certs/site_1.crt", "/w/x/certs/site_1.crt"},
        {"/w/x/..", "conf", "/w/conf"},
        {"rel/", "conf", "rel/conf"},
        {"./", "conf", "conf"},
        {"", "conf/nginx.conf", "conf/nginx.conf"},
        {"//w", "conf", "/w/conf"},
        {"/..", "conf", "/conf"},
        {"/w/x", "../../../conf", "/conf"},
    };
    for (const Case& c : cases) EXPECT_EQ(joinPath(c.dir, c.name), c.path) << c.dir;
}

}  // namespace
}  // namespace pavix::render
