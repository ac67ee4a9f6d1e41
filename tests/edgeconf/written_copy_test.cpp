/*
 * Fixes the exact text that marshalCleanConfig writes for a decoded configuration: indentation,
 * key order, which empty fields are left out, string escapes and the emptied ssl key. written runs
 * a body through decodeConfig and then marshalCleanConfig, and writtenSite narrows the result to
 * one site. Because most expectations are whole texts, a new field or a changed omission rule
 * shows up in several tests at once.
 */
#include <gtest/gtest.h>

#include <string>

#include "edgeconf/codec.hpp"

namespace pavix::edgeconf {
namespace {

// Both steps use EXPECT with a fallback, so a body that fails to decode is recorded and the
// function still returns a string. The comparison in the caller then usually fails as well; the
// first failure is the one to read.
std::string written(std::string_view body) {
    Result<Config> cfg = decodeConfig(body);
    EXPECT_TRUE(cfg.has_value()) << body << "\n" << (cfg ? "" : cfg.error().message);
    Result<std::string> out = marshalCleanConfig(cfg ? *cfg : Config{});
    EXPECT_TRUE(out.has_value());
    return out ? *out : "";
}

// The written form of the document's only site, moved back to the left margin.
std::string writtenSite(const std::string& site) {
    // The site becomes the only element of sites, and no challenge follows, so the output must end
    // right after the list. That is what makes the fixed closing text below a valid marker.
    std::string out = written(R"({"sites":[)" + site + "]}");
    const std::string open = "\"sites\": [\n    ";
    const std::string close = "\n  ]\n}";
    size_t from = out.find(open);
    if (from == std::string::npos || !out.ends_with(close)) return "unexpected: " + out;
    // The length is the total minus the closing text and everything up to the end of the opening
    // marker. The marker includes the first line's four spaces, so the block starts at the site's
    // brace.
    std::string block = out.substr(from + open.size(), out.size() - close.size() - from - open.size());
    std::string dedented;
    for (size_t i = 0; i < block.size(); ++i) {
        dedented += block[i];
        if (block[i] == '\n') {
            // Each line after a newline must begin with the four spaces of its place in the list.
            // They are skipped by moving i on by 4, and the loop's own step then lands on the next
            // character: six spaces before "id" become two.
            if (block.compare(i + 1, 4, "    ") != 0) return "unexpected indentation: " + out;
            i += 4;
        }
    }
    return dedented;
}

// Shows what absence looks like: lists that are absent are written as null, whereas optional keys
// such as challenge, or url_prefix in cc, do not appear at all.
TEST(WrittenCopy, EmptyDocumentWritesEveryFieldThatIsNotOmitted) {
    EXPECT_EQ(written("{}"), R"({
  "version": 0,
  "generated_at": 0,
  "node": {
    "id": 0,
    "name": ""
  },
  "global": {
    "client_max_body_size": "",
    "cache_path": "",
    "cache_max_size": "",
    "cc": {
      "enabled": false,
      "limit": 0,
      "window": 0,
      "action": ""
    },
    "waf": {
      "ip_blacklist": null,
      "ip_whitelist": null,
      "uri_blacklist": null,
      "ua_blacklist": null
    }
  },
  "sites": null
})");
}

// The input lists its keys in a different order, which shows that the order of the output comes
// from the writer and not from the document. Of the optional cc fields only global_limit is set,
// so it alone is added.
TEST(WrittenCopy, FullDocumentKeepsKeyOrderAndDropsUnknownKeys) {
    EXPECT_EQ(written(R"({"challenge":{"key_auth":"t.k","token":"t","domain":"a.com","x":1},"sites":[],
        "global":{"waf":{"ua_blacklist":["bot"],"ip_blacklist":[]},"cc":{"action":"js","global_limit":9,"enabled":true},
                  "cache_max_size":"1g","cache_path":"/c","client_max_body_size":"10m","extra":"x"},
        "node":{"name":"n1","id":2},"generated_at":99,"version":-3,"unknown":{"a":1}})"),
              R"({
  "version": -3,
  "generated_at": 99,
  "node": {
    "id": 2,
    "name": "n1"
  },
  "global": {
    "client_max_body_size": "10m",
    "cache_path": "/c",
    "cache_max_size": "1g",
    "cc": {
      "enabled": true,
      "limit": 0,
      "window": 0,
      "action": "js",
      "global_limit": 9
    },
    "waf": {
      "ip_blacklist": [],
      "ip_whitelist": null,
      "uri_blacklist": null,
      "ua_blacklist": [
        "bot"
      ]
    }
  },
  "sites": [],
  "challenge": {
    "domain": "a.com",
    "token": "t",
    "key_auth": "t.k"
  }
})");
}

// The fields do not treat emptiness alike. An empty domains or rules list is written as [], but an
// empty origins list and an empty lb_strategy vanish. Optional records are written if present,
// even when {} gave them no content, and their optional members, such as black_times 0 or an empty
// redirect_url, are dropped on their own.
TEST(WrittenCopy, SiteOmissionRulesAndListStates) {
    struct Case {
        std::string name;
        std::string site;
        std::string want;
    };
    const Case cases[] = {
        {"bare site", "{}", R"({
  "id": 0,
  "domains": null,
  "origin": {
    "scheme": "",
    "host": "",
    "port": 0,
    "host_header": ""
  },
  "cache": {
    "enabled": false,
    "rules": null
  },
  "websocket": false,
  "status": 0
})"},
        {"empty lists, empty origins and strategy, null records",
         R"({"id":1,"domains":[],"origins":[],"lb_strategy":"","cache":{"rules":[]},"ssl":null,"cc":null,
             "waf":null,"hotlink":null,"geo":null,"websocket":true,"status":2})",
         R"({
  "id": 1,
  "domains": [],
  "origin": {
    "scheme": "",
    "host": "",
    "port": 0,
    "host_header": ""
  },
  "cache": {
    "enabled": false,
    "rules": []
  },
  "websocket": true,
  "status": 2
})"},
        {"empty records are present; the key is always emptied; zero omitted fields go",
         R"({"domains":["a.com","*.b.com"],"ssl":{"cert":"C\nD","key":"PRIVATE","force_https":true},
             "cc":{"black_times":0,"url_prefix":""},"waf":{},"hotlink":{"redirect_url":""},"geo":{}})",
         R"({
  "id": 0,
  "domains": [
    "a.com",
    "*.b.com"
  ],
  "origin": {
    "scheme": "",
    "host": "",
    "port": 0,
    "host_header": ""
  },
  "cache": {
    "enabled": false,
    "rules": null
  },
  "ssl": {
    "cert": "C\nD",
    "key": "",
    "force_https": true
  },
  "cc": {
    "enabled": false,
    "limit": 0,
    "window": 0,
    "action": ""
  },
  "waf": {
    "ip_blacklist": null,
    "ip_whitelist": null,
    "uri_blacklist": null,
    "ua_blacklist": null
  },
  "hotlink": {
    "enabled": false,
    "whitelist": null,
    "allow_empty": false,
    "action": ""
  },
  "geo": {
    "enabled": false,
    "mode": "",
    "countries": null,
    "provinces": null
  },
  "websocket": false,
  "status": 0
})"},
        {"every omitted field set",
         R"({"status":1,"geo":{"provinces":[],"countries":["中国"],"mode":"deny","enabled":true},
             "hotlink":{"redirect_url":"https://x/","action":"redirect","allow_empty":true,"whitelist":[],"enabled":true},
             "waf":{"ua_blacklist":[],"uri_blacklist":["^/admin"],"ip_whitelist":["10.0.0.0/8"],"ip_blacklist":["1.2.3.4"]},
             "cc":{"global_window":6,"global_limit":5,"black_times":4,"url_prefix":"/api","action":"503","window":2,"limit":1,"enabled":true},
             "ssl":{"key":"","cert":""},"lb_strategy":"ip_hash",
             "cache":{"rules":[{"ttl":60,"value":"jpg,png","type":"ext"},{}],"enabled":true},
             "origins":[{"backup":true,"weight":2,"port":81,"host":"o1"},{"host":"o2","extra":1}],
             "origin":{"host_header":"h","port":80,"host":"o","scheme":"http"},"id":5,"unknown":[1]})",
         R"({
  "id": 5,
  "domains": null,
  "origin": {
    "scheme": "http",
    "host": "o",
    "port": 80,
    "host_header": "h"
  },
  "origins": [
    {
      "host": "o1",
      "port": 81,
      "weight": 2,
      "backup": true
    },
    {
      "host": "o2",
      "port": 0,
      "weight": 0,
      "backup": false
    }
  ],
  "lb_strategy": "ip_hash",
  "cache": {
    "enabled": true,
    "rules": [
      {
        "type": "ext",
        "value": "jpg,png",
        "ttl": 60
      },
      {
        "type": "",
        "value": "",
        "ttl": 0
      }
    ]
  },
  "ssl": {
    "cert": "",
    "key": "",
    "force_https": false
  },
  "cc": {
    "enabled": true,
    "limit": 1,
    "window": 2,
    "action": "503",
    "url_prefix": "/api",
    "black_times": 4,
    "global_limit": 5,
    "global_window": 6
  },
  "waf": {
    "ip_blacklist": [
      "1.2.3.4"
    ],
    "ip_whitelist": [
      "10.0.0.0/8"
    ],
    "uri_blacklist": [
      "^/admin"
    ],
    "ua_blacklist": []
  },
  "hotlink": {
    "enabled": true,
    "whitelist": [],
    "allow_empty": true,
    "action": "redirect",
    "redirect_url": "https://x/"
  },
  "geo": {
    "enabled": true,
    "mode": "deny",
    "countries": [
      "中国"
    ],
    "provinces": []
  },
  "websocket": false,
  "status": 1
})"},
    };
    for (const Case& c : cases) EXPECT_EQ(writtenSite(c.site), c.want) << c.name;
}

// The first pass may change the text, since it empties the key K and drops what is omitted. The
// second pass must change nothing, so none of the losses add up and the escapes for <, & and
// U+2028 decode to the same characters again.
TEST(WrittenCopy, ReadingTheCopyBackWritesItUnchanged) {
    const std::string first = written(R"({"version":9,"sites":[
        {"id":1,"domains":[],"origins":[{"host":"o","port":80}],"ssl":{"cert":"C","key":"K"},
         "cc":{"limit":5,"black_times":2},"waf":{"ip_blacklist":["1.1.1.1"]},"hotlink":{"action":""},
         "geo":{"countries":[]},"cache":{"rules":[{"type":"ext","value":"<&>\u2028é"}]}},
        {"id":2}],"challenge":{"token":"t"}})");
    EXPECT_EQ(written(first), first);
}

TEST(WrittenCopy, EscapesStringsLikeTheControlPlane) {
    struct Case {
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"plain/path?a=1", R"("plain/path?a=1")"},
        {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
        {"quote\" back\\", R"("quote\" back\\")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\x00\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"é中😀", "\"é中😀\""},
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
        {"\xFF", R"("\ufffd")"},
        {"a\xE4\xB8" "b", R"("a\ufffd\ufffdb")"},
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) {
        Config cfg;
        cfg.Node.Name = c.text;
        std::string out = *marshalCleanConfig(cfg);
        // name is the last key of node, so the closing brace is part of the search text. That ties
        // the match to this field and to the end of its value.
        std::string want = "\n    \"name\": " + c.json + "\n  },";
        EXPECT_NE(out.find(want), std::string::npos) << "want " << c.json << " in\n" << out;
    }
}

TEST(WrittenCopy, DecodedInvalidUtf8IsWrittenAsTheReplacementCharacter) {
    // Replaced while reading, so the copy holds the character itself.
    std::string out = written("{\"node\":{\"name\":\"a\xFF\"}}");
    EXPECT_NE(out.find("\"name\": \"a\xEF\xBF\xBD\""), std::string::npos) << out;
}

}  // namespace
}  // namespace pavix::edgeconf
