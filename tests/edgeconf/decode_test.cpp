/*
 * Checks how decodeConfig turns JSON text into a Config: which bodies it refuses and with what
 * message, and which values the accepted ones give. Tests of accepted bodies mostly go through
 * decodeOk, which records a refusal as a failure and carries on with an empty Config; tests of
 * refusals call decodeConfig directly and read error().message. Many tests walk a table or build
 * bodies in a loop, so a new case is often just one more row. The messages carry field paths and
 * byte offsets, so a change to their wording or counting breaks tests here. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "edgeconf/codec.hpp"

namespace pavix::edgeconf {
namespace {

// Uses EXPECT rather than ASSERT because gtest's fatal assertions return without a value and so do
// not compile in a function that returns a Config. A refused body is therefore recorded as a
// failure, and the caller goes on with a default Config.
Config decodeOk(std::string_view body) {
    Result<Config> r = decodeConfig(body);
    EXPECT_TRUE(r.has_value()) << body << "\n" << (r ? "" : r.error().message);
    return r ? *r : Config{};
}

// message is searched for inside the error text, not compared with the whole of it. A row can thus
// stop at "the document is not valid JSON" and leave the offset and the parser's own detail open.
struct Rejected {
    std::string body;
    std::string message;
};

TEST(DecodeConfig, RejectsWrongTypesNamingTheField) {
    // Offsets count from zero. The body {"version":7 is 12 bytes long, so the missing brace is
    // reported at byte 12, the end of the text; the raw zero byte after the a in node.name stands
    // at index 18. Bodies with a zero byte are built with an explicit length, because std::string
    // made from a bare pointer would stop at that byte and the case would lose its point.
    const Rejected cases[] = {
        {R"({"version":"7"})", "field version must be an integer, not a string"},
        {R"({"version":true})", "field version must be an integer, not a boolean"},
        {R"({"version":{}})", "field version must be an integer, not an object"},
        {R"({"node":[]})", "field node must be an object, not an array"},
        {R"({"node":{"name":5}})", "field node.name must be a string, not a number"},
        {R"({"sites":{}})", "field sites must be an array, not an object"},
        {R"({"sites":[{},{},{},{"origins":[{},{"port":"80"}]}]})",
         "field sites[3].origins[1].port must be an integer, not a string"},
        {R"({"sites":[{"domains":["a.com",1]}]})", "field sites[0].domains[1] must be a string, not a number"},
        {R"({"sites":[{"ssl":"x"}]})", "field sites[0].ssl must be an object, not a string"},
        {R"({"sites":[{"cache":{"rules":[{"ttl":"60"}]}}]})",
         "field sites[0].cache.rules[0].ttl must be an integer, not a string"},
        {R"({"sites":[{"websocket":1}]})", "field sites[0].websocket must be a boolean, not a number"},
        {R"({"global":{"waf":{"ip_blacklist":"10.0.0.1"}}})",
         "field global.waf.ip_blacklist must be an array, not a string"},
        {R"({"sites":[{"geo":{"countries":[null, 3]}}]})",
         "field sites[0].geo.countries[1] must be a string, not a number"},
        {R"({"challenge":[]})", "field challenge must be an object, not an array"},
        // The path is the canonical one whatever case the document used.
        {R"({"SITES":[{"Origin":{"PORT":"x"}}]})", "field sites[0].origin.port must be an integer, not a string"},
        {"[]", "the document must be a JSON object, not an array"},
        {"7", "the document must be a JSON object, not a number"},
        {R"("x")", "the document must be a JSON object, not a string"},
        {"null", "the document must be a JSON object, not null"},
        {"", "the document is empty"},
        {" \n\t", "the document is empty"},
        {R"({"version":7)", "the document is not valid JSON at byte 12"},
        {R"({"version":07})", "the document is not valid JSON"},
        {R"({"sites":[],})", "the document is not valid JSON"},
        {"{\"node\":{\"name\":\"a\nb\"}}", "the document is not valid JSON"},
        {R"({"node":{"name":"\x"}})", "the document is not valid JSON"},
        // A zero byte is where the text ends, wherever it stands.
        {std::string("{\"node\":{\"name\":\"a\0b\"}}", 24), "the document is not valid JSON at byte 18"},
        {std::string("{\"version\":3\0}", 14), "the document is not valid JSON at byte 12"},
    };
    for (const Rejected& c : cases) {
        Result<Config> r = decodeConfig(c.body);
        // Fatal on purpose: the next statement reads error(), which a successful result does not
        // hold.
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_NE(r.error().message.find(c.message), std::string::npos)
            << c.body << "\n  got:  " << r.error().message << "\n  want: " << c.message;
    }
}

// The spelling of the number decides, not its value: 7.0, 1.0 and 1e2 are whole, yet a fraction or
// an exponent is enough to refuse them. The limits are those of int64_t, and one step past either
// end is refused rather than clamped or wrapped.
TEST(DecodeConfig, IntegersMustBeWholeAndFitSixtyFourBits) {
    struct Case {
        std::string literal;
        std::optional<int64_t> value;  // nullopt: rejected
    };
    const Case cases[] = {
        {"0", 0},
        {"-0", 0},
        {"42", 42},
        {"-17", -17},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"123456789012345678901234567890", std::nullopt},
        {"7.5", std::nullopt},
        {"7.0", std::nullopt},
        {"1.0", std::nullopt},
        {"1e2", std::nullopt},
        {"1E2", std::nullopt},
        {"1e+2", std::nullopt},
        {"-1e-2", std::nullopt},
    };
    for (const Case& c : cases) {
        // The literal goes in without quotes, so the parser sees a number. Placing it two lists
        // deep also makes the expected path carry two indexes, sites[0].origins[0].port.
        std::string body = R"({"sites":[{"origins":[{"port":)" + c.literal + "}]}]}";
        Result<Config> r = decodeConfig(body);
        if (c.value) {
            ASSERT_TRUE(r.has_value()) << c.literal << ": " << r.error().message;
            EXPECT_EQ((*r->Sites)[0].Origins->at(0).Port, *c.value) << c.literal;
        } else {
            ASSERT_FALSE(r.has_value()) << c.literal;
            // Compared as a whole, unlike the table above. The message must repeat the literal as
            // the document spelled it: 1E2 comes back as 1E2, not 100, and a 30-digit number comes
            // back with all its digits.
            EXPECT_EQ(r.error().message, "field sites[0].origins[0].port must be an integer without fraction or "
                                         "exponent that fits in 64 bits, not " + c.literal);
        }
    }
}

TEST(DecodeConfig, RefusesEveryNumberBeyondTheLargestDouble) {
    // The value decides, whatever its spelling: 2^1024 - 2^970 is halfway
    // between the largest double and the first value past it, and rounds
    // away; one less rounds to the largest double.
    const std::string halfway =
        "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797758720709633028641"
        "66928879109465555478519404026306574886715058206819089020007083836762738548458177115317644757302700698555713669"
        "59622842914819860834936475292719074168444365510704342711559699508093042880177904174497792";
    // The last digit of halfway is 2, so writing 1 there subtracts exactly one, and the number now
    // rounds down to the largest double. A parser that looks only at the leading digits cannot
    // tell the two apart.
    std::string belowHalfway = halfway;
    belowHalfway.back() = '1';
    // The largest finite double, 2^1024 - 2^971, written out in full. It has as many digits as
    // halfway, so the length of a number cannot be what refuses it.
    const std::string dblMax =
        "17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955863276687817154045895"
        "35143824642343213268894641827684675467035375169860499105765512820762454900903893289440758685084551339423045832"
        "36903222948165808559332123348274797826204144723168738177180919299881250404026184124858368";
    // The 265 zeros stand before the decimal point, so they count towards the size of the number:
    // the 116 digits in front of them are scaled far past the largest double.
    const std::string wideZeros = "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490"
                                  "1797758720702420712657892352" + std::string(265, '0') + ".0";
    // The exponent alone settles nothing. 0.1e310 and 1000e306 are both 1e309 and too big, while
    // 0.00001e310 in the accepted list is only 1e305. The negative rows show that the limit holds
    // for the magnitude.
    const std::string refused[] = {"9e308",   "10e308",   "1e309",     "0.1e310",  "1000e306",
                                   "2e308",   "1.7976931348623159e308",  "1234567890123456789.5e300",
                                   "1e999999999999", halfway, halfway + ".0", wideZeros,
                                   "-9e308",  "-10e308",  "-1e309",    "-0.1e310", "-" + halfway};
    // 1.7976931348623158e308 is slightly above the largest double but below the halfway point, so
    // it rounds down and passes. Numbers too small for a double, such as 1e-400, are accepted as
    // well: only overflow is an error.
    const std::string accepted[] = {"1.7976931348623157e308", "1.7976931348623158e308", "17976931348623157e292",
                                    "0.00001e310", dblMax, dblMax + ".0", belowHalfway, "-" + dblMax,
                                    "-1.7976931348623157e308", "1e-400", "4.9e-324", "123456789e-9999"};
    // Where the value stands plays no part: under an unknown key, deep in
    // a skipped value, or in a field of the document.
    const std::pair<std::string, std::string> places[] = {
        {R"({"extra":)", "}"},
        {R"({"sites":[{"id":1,"extra":{"a":[true,)", "]}}]})"},
        {R"({"version":)", "}"},
    };
    for (const auto& [before, after] : places) {
        // The error points at the first byte of the number, its minus sign included, and that
        // index equals the length of the text before it. For {"version": this is byte 11. The
        // wording after the colon is fixed here too, so a different parser message fails the test.
        const std::string tooBig = "the document is not valid JSON at byte " + std::to_string(before.size()) +
                                   ": Number too big to be stored in double.";
        for (const std::string& n : refused) {
            Result<Config> r = decodeConfig(before + n + after);
            ASSERT_FALSE(r.has_value()) << before << n;
            EXPECT_EQ(r.error().message, tooBig) << before << n;
        }
        // An integer field refuses these for what they are, not for their size.
        const bool integerField = before.ends_with(R"("version":)");
        for (const std::string& n : accepted) {
            Result<Config> r = decodeConfig(before + n + after);
            // None of the accepted numbers can be an int64_t: each has a fraction, an exponent or
            // far too many digits. In the version field they must get past the parser and then
            // fail with the field's own message, which tells the range check on doubles from the
            // check on integers.
            if (integerField) {
                ASSERT_FALSE(r.has_value()) << n;
                EXPECT_NE(r.error().message.find("field version must be an integer"), std::string::npos)
                    << n << ": " << r.error().message;
            } else {
                EXPECT_TRUE(r.has_value()) << before << n << ": " << r.error().message;
            }
        }
    }
}

// Besides ASCII case, two characters outside ASCII fold to letters: U+017F to s and U+212A to k.
// Length, underscores and accents still count, so stat_us and a key with an accented a remain
// unknown.
TEST(DecodeConfig, KeysMatchWithoutRegardToCase) {
    struct Case {
        std::string key;
        bool matches;
    };
    const Case cases[] = {
        {"status", true},
        {"STATUS", true},
        {"StAtUs", true},
        {"\xC5\xBFtatus", true},  // long s folds to s
        {"\\u017ftatus", true},   // the same, escaped
        {"statu", false},
        {"statuses", false},
        {"stat_us", false},
        {"st\xC3\xA1tus", false},
    };
    for (const Case& c : cases) {
        Config cfg = decodeOk(R"({"sites":[{")" + c.key + R"(":3}]})");
        // An unknown key is no error: the body still decodes and Status keeps its initial 0. The 3
        // in the body is there to make a match visible.
        EXPECT_EQ((*cfg.Sites)[0].Status, c.matches ? 3 : 0) << c.key;
    }

    Config cfg = decodeOk(R"({"GENERATED_AT":5,"Sites":[{"SSL":{"\u212Aey":"K","Force_Https":true}}]})");
    EXPECT_EQ(cfg.GeneratedAt, 5);
    EXPECT_EQ((*cfg.Sites)[0].SSL->Key, "K");  // Kelvin sign folds to k
    EXPECT_TRUE((*cfg.Sites)[0].SSL->ForceHTTPS);
    // Underscores and digits do not fold.
    EXPECT_EQ(decodeOk(R"({"generated-at":5})").GeneratedAt, 0);
}

// null is accepted whatever type the field has. Plain fields read as zero here because nothing was
// set before them; when a key is repeated, null leaves the earlier value of a plain field, as
// RepeatedKeyDecodesOverTheEarlierValue shows.
TEST(DecodeConfig, NullIsTheZeroValueAndAbsenceForListsAndOptionalRecords) {
    Config cfg = decodeOk(R"({"version":null,"node":null,"global":{"cc":null,"waf":{"ip_blacklist":null}},
        "sites":[{"id":null,"domains":null,"origin":null,"origins":null,"cache":{"enabled":null,"rules":null},
                  "ssl":null,"cc":null,"waf":null,"hotlink":null,"geo":null}],
        "challenge":null})");
    EXPECT_EQ(cfg.Version, 0);
    EXPECT_EQ(cfg.Node.Name, "");
    EXPECT_FALSE(cfg.Global.WAF.IPBlacklist.has_value());
    const Site& s = cfg.Sites->at(0);
    EXPECT_FALSE(s.Domains.has_value());
    EXPECT_FALSE(s.Origins.has_value());
    EXPECT_FALSE(s.Cache.Rules.has_value());
    EXPECT_FALSE(s.SSL || s.CC || s.WAF || s.Hotlink || s.Geo);
    EXPECT_FALSE(cfg.Challenge.has_value());
}

// A missing key and null both give an absent list, whereas [] gives a list that is present and
// empty. The difference has to survive decoding because the written copy shows it again as null or
// [].
TEST(DecodeConfig, KeepsTheThreeStatesOfAList) {
    Config cfg = decodeOk(R"({"sites":[{}, {"domains":[]}, {"domains":["a.com","*.b.com"]}, {"domains":null}]})");
    ASSERT_EQ(cfg.Sites->size(), 4u);
    EXPECT_FALSE((*cfg.Sites)[0].Domains.has_value());
    // Comparing the optional with a plain vector checks two things at once, since an absent list
    // is not equal to an empty vector.
    EXPECT_EQ((*cfg.Sites)[1].Domains, std::vector<std::string>{});
    EXPECT_EQ((*cfg.Sites)[2].Domains, (std::vector<std::string>{"a.com", "*.b.com"}));
    EXPECT_FALSE((*cfg.Sites)[3].Domains.has_value());
    EXPECT_FALSE(decodeOk("{}").Sites.has_value());
    Config empty = decodeOk(R"({"sites":[]})");
    EXPECT_TRUE(empty.Sites && empty.Sites->empty());
}

// Text after the closing brace is not parsed, so neither the second object nor the unclosed
// bracket has an effect. Unknown keys are skipped together with whatever they hold: the version
// "x" inside extra and the port "80" inside unknown would be type errors in a known place, but
// raise none here.
TEST(DecodeConfig, ReadsOnlyTheFirstValueAndIgnoresUnknownKeys) {
    Config cfg = decodeOk(R"( {"version":3,"extra":{"version":"x","list":[1,2.5,{"a":[null]}]},
        "sites":[{"id":9,"unknown":[{"port":"80"}],"origin":{"weird":true,"port":8080}}]} {"version":4} garbage [)");
    EXPECT_EQ(cfg.Version, 3);
    EXPECT_EQ(cfg.Sites->at(0).ID, 9);
    EXPECT_EQ(cfg.Sites->at(0).Origin.Port, 8080);
}

// Slides two adjacent escapes through 41 positions of a string that always decodes to 42 bytes.
// Plain runs of 0 to 40 bytes thus occur on both sides, and a byte lost or doubled where copying
// stops and resumes shows up for some n.
TEST(DecodeConfig, LongStringsKeepEveryByteWhereverTheEscapeFalls) {
    for (size_t n = 0; n <= 40; ++n) {
        std::string before(n, 'x'), after(40 - n, 'y');
        Config cfg = decodeOk(R"({"node":{"name":")" + before + R"(\n\")" + after + R"("}})");
        EXPECT_EQ(cfg.Node.Name, before + "\n\"" + after) << n;
    }
}

// JSON allows no raw byte below 0x20 in a string, wherever the parser's
// vector scanners put it in a block: 48 places cover every alignment.
TEST(DecodeConfig, RefusesEveryControlByteInAString) {
    const std::string head = R"({"node":{"name":")";
    // Starts at 1 because a zero byte is handled differently: it ends the text, and
    // RejectsWrongTypesNamingTheField covers it.
    for (int c = 1; c < 0x20; ++c) {
        for (size_t at = 0; at < 48; ++at) {
            std::string body = head + std::string(64, 'x') + R"("}})";
            // Overwrites an x instead of inserting a byte, so the body keeps its length and the
            // expected offset is simply 17 + at. With 64 x's and at below 48, at least 16 ordinary
            // bytes follow the bad one.
            body[head.size() + at] = static_cast<char>(c);
            Result<Config> r = decodeConfig(body);
            ASSERT_FALSE(r.has_value()) << "byte " << c << " at " << at;
            // The parser reports a raw control byte with the text it uses for a bad escape, so
            // these words are expected although the body contains no backslash.
            EXPECT_EQ(r.error().message, "the document is not valid JSON at byte " +
                                             std::to_string(head.size() + at) +
                                             ": Invalid escape character in string.")
                << "byte " << c << " at " << at;
        }
    }
}

TEST(DecodeConfig, RefusesEveryTruncatedBody) {
    // Mixes escapes, nested lists and records, a negative number, an exponent and the literals, so
    // that the cuts below fall inside each of these kinds of token as well as between them.
    const std::string body =
        R"({"version":1,"sites":[{"id":2,"domains":["a\u00e9.com"],)"
        R"("ssl":{"cert":"-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUY2VydGlmaWNhdGUgYm9keQ==\n","force_https":true},)"
        R"("origins":[{"port":-80}],"x":[null,false,1.5e3]}],"challenge":null})";
    // The whole body has to decode first. Otherwise the loop would pass for a body that is wrong
    // at any length, and prove nothing about truncation.
    ASSERT_TRUE(decodeConfig(body).has_value());
    for (size_t n = 0; n < body.size(); ++n) {
        // An allocation of exactly n bytes, so that reading past it is caught
        // by the address sanitizer.
        std::vector<char> prefix(body.begin(), body.begin() + n);
        EXPECT_FALSE(decodeConfig(std::string_view(prefix.data(), n)).has_value()) << body.substr(0, n);
    }
}

TEST(DecodeConfig, RefusesNestingBeyondTenThousandLevels) {
    // nested(10000) is one object around 9999 arrays and must pass; one more array crosses the
    // limit.
    auto nested = [](int levels) {  // the document object is the first level
        return R"({"extra":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    EXPECT_TRUE(decodeConfig(nested(10000)).has_value());
    Result<Config> deep = decodeConfig(nested(10001));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message, "the document nests arrays and objects deeper than 10000 levels");
    // Far deeper input fails the same way instead of overflowing the stack.
    EXPECT_FALSE(decodeConfig(std::string(1 << 20, '[')).has_value());
    // Here the depth is reached inside the value of an unknown key, so skipping must be bounded as
    // well as reading. Only the refusal is checked, not its message, for these unclosed bodies.
    EXPECT_FALSE(decodeConfig(R"({"a":)" + std::string(1 << 20, '[')).has_value());
}

TEST(DecodeConfig, RepeatedKeyDecodesOverTheEarlierValue) {
    // The later value wins; null leaves a plain field as it was, objects
    // decode into what is already there.
    Config cfg = decodeOk(R"({"version":1,"VERSION":2,"generated_at":5,"generated_at":null,
        "node":{"id":1},"node":{"name":"n"},
        "sites":[{"id":1,"ssl":{"cert":"c"}},{"id":2}],
        "sites":[{"status":3,"ssl":null}],
        "challenge":{"token":"t"},"challenge":null})");
    EXPECT_EQ(cfg.Version, 2);
    EXPECT_EQ(cfg.GeneratedAt, 5);
    EXPECT_EQ(cfg.Node.ID, 1);
    EXPECT_EQ(cfg.Node.Name, "n");
    // The second sites list has one element, so the list shrinks from two to one. That element is
    // decoded over the old first one: it keeps id 1, takes status 3, and loses its ssl record to
    // the null.
    ASSERT_EQ(cfg.Sites->size(), 1u);
    EXPECT_EQ(cfg.Sites->at(0).ID, 1);
    EXPECT_EQ(cfg.Sites->at(0).Status, 3);
    EXPECT_FALSE(cfg.Sites->at(0).SSL.has_value());
    EXPECT_FALSE(cfg.Challenge.has_value());
}

TEST(DecodeConfig, DecodesStringsAndReplacesInvalidUtf8) {
    struct Case {
        std::string json;  // the JSON string literal, quotes included
        std::string text;
    };
    // Some literals are split, as in "a\xFF" "b", because a C++ hex escape takes in all hex digits
    // that follow and would swallow the b. The escaped zero is ordinary content and needs an
    // explicit length in the expected text, in contrast to a raw zero byte, which ends the
    // document.
    const Case cases[] = {
        {R"("a\"b\\c\/d")", "a\"b\\c/d"},
        {R"("\n\r\t\b\f")", "\n\r\t\b\f"},
        {R"("a\u0000b")", std::string("a\0b", 3)},
        {R"("\u00e9\u4e2d\ud83d\ude00")", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
        {"\"\xC3\xA9\xE4\xB8\xAD\"", "\xC3\xA9\xE4\xB8\xAD"},
        {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
        {"\"\xE4\xB8\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // cut short: each byte replaced
        {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
        {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
        {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
        // A surrogate escape outside a valid pair reads as one U+FFFD.
        {R"("a\ud800b")", "a\xEF\xBF\xBD" "b"},
        {R"("\udc00")", "\xEF\xBF\xBD"},
        {R"("\uDBFF\u0041")", "\xEF\xBF\xBD" "A"},
        {R"("\ud800\ud83d\ude00\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD"},
        {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then plain text
    };
    for (const Case& c : cases) {
        Config cfg = decodeOk(R"({"node":{"name":)" + c.json + "}}");
        EXPECT_EQ(cfg.Node.Name, c.text) << c.json;
    }
}

// Reads a document with all record kinds filled in, and samples values from them, mostly ones that
// differ from the zero value so that a key that was not read is noticed.
TEST(DecodeConfig, ReadsACompleteSite) {
    Config cfg = decodeOk(R"({"version":12,"generated_at":1700000000,"node":{"id":4,"name":"edge-1"},
        "global":{"client_max_body_size":"100m","cache_path":"/var/cache/edge","cache_max_size":"10g",
                  "cc":{"enabled":true,"limit":100,"window":60,"action":"js"},
                  "waf":{"ip_blacklist":["10.0.0.0/8"],"ip_whitelist":[],"uri_blacklist":["\\.php$"],"ua_blacklist":["curl"]}},
        "sites":[{"id":7,"domains":["a.com","*.a.com"],
                  "origin":{"scheme":"https","host":"o","port":443,"host_header":"a.com"},
                  "origins":[{"host":"1.2.3.4","port":80,"weight":3,"backup":false},{"host":"b","port":8080,"weight":1,"backup":true}],
                  "lb_strategy":"ip_hash",
                  "cache":{"enabled":true,"rules":[{"type":"ext","value":"jpg, png","ttl":3600},{"type":"prefix","value":"/static","ttl":60}]},
                  "ssl":{"cert":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n","key":"KEY","force_https":true},
                  "cc":{"enabled":true,"limit":10,"window":5,"action":"captcha","url_prefix":"/api","black_times":3,"global_limit":1000,"global_window":10},
                  "waf":{"ip_blacklist":["1.1.1.1"]},
                  "hotlink":{"enabled":true,"whitelist":["*.a.com"],"allow_empty":true,"action":"redirect","redirect_url":"https://a.com/"},
                  "geo":{"enabled":true,"mode":"allow","countries":["中国"],"provinces":["广东省"]},
                  "websocket":true,"status":1}],
        "challenge":{"domain":"a.com","token":"tok","key_auth":"tok.key"}})");
    EXPECT_EQ(cfg.Version, 12);
    EXPECT_EQ(cfg.Node.Name, "edge-1");
    EXPECT_EQ(cfg.Global.CacheMaxSize, "10g");
    EXPECT_EQ(cfg.Global.CC.Limit, 100);
    // The JSON text holds two backslashes, which is one escaped backslash, so the decoded pattern
    // is \.php$ with a single one.
    EXPECT_EQ(cfg.Global.WAF.URIBlacklist, std::vector<std::string>{"\\.php$"});
    const Site& s = cfg.Sites->at(0);
    EXPECT_EQ(s.Origin.HostHeader, "a.com");
    ASSERT_EQ(s.Origins->size(), 2u);
    EXPECT_EQ(s.Origins->at(1).Port, 8080);
    EXPECT_TRUE(s.Origins->at(1).Backup);
    EXPECT_EQ(s.Cache.Rules->at(0).Value, "jpg, png");
    EXPECT_EQ(s.SSL->Cert, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(s.SSL->Key, "KEY");
    EXPECT_EQ(s.CC->GlobalWindow, 10);
    // The site's waf record names only ip_blacklist. The lists it leaves out stay absent; they are
    // not made empty because the record itself is present.
    EXPECT_FALSE(s.WAF->UABlacklist.has_value());
    EXPECT_EQ(s.Hotlink->RedirectURL, "https://a.com/");
    EXPECT_EQ(s.Geo->Provinces, std::vector<std::string>{"广东省"});
    EXPECT_TRUE(s.WebSocket);
    EXPECT_EQ(cfg.Challenge->KeyAuth, "tok.key");
}

}  // namespace
}  // namespace pavix::edgeconf
