/*
 * Fixes how a site's own settings combine with the global ones. MergeCC picks one record or the
 * other as a whole, while MergeWAF joins the lists of both, global entries first. Both return a
 * new record and are tried with the site record absent and present.
 */
#include <gtest/gtest.h>

#include "edgeconf/config.hpp"

namespace pavix::edgeconf {
namespace {

using Strings = std::vector<std::string>;

// Compares field by field, so a field added to CCConfig goes unnoticed by these tests until it is
// added here too.
bool same(const CCConfig& a, const CCConfig& b) {
    return a.Enabled == b.Enabled && a.Limit == b.Limit && a.Window == b.Window && a.Action == b.Action &&
           a.URLPrefix == b.URLPrefix && a.BlackTimes == b.BlackTimes && a.GlobalLimit == b.GlobalLimit &&
           a.GlobalWindow == b.GlobalWindow;
}

// Gives the WAF one filled list, one empty list and two absent ones, so a merge can be checked
// against each state.
Global globalSettings() {
    Global g;
    g.CC = {.Enabled = true, .Limit = 100, .Window = 60, .Action = "captcha", .URLPrefix = "/", .BlackTimes = 5,
            .GlobalLimit = 1000, .GlobalWindow = 10};
    g.WAF.IPBlacklist = Strings{"A", "B"};
    g.WAF.URIBlacklist = Strings{};
    return g;
}

TEST(MergeCC, SiteRecordReplacesTheGlobalOneWhole) {
    Global g = globalSettings();
    Site without;
    EXPECT_TRUE(same(without.MergeCC(g), g.CC));

    Site with;
    with.CC = CCConfig{};
    with.CC->Limit = 3;
    CCConfig merged = with.MergeCC(g);
    EXPECT_TRUE(same(merged, *with.CC));  // no zero field is filled from the global record
    EXPECT_FALSE(merged.Enabled);
    EXPECT_EQ(merged.Window, 0);
}

// With no site record nothing is normalised: an absent global list stays absent instead of
// becoming empty.
TEST(MergeWAF, WithoutSiteListsTheGlobalRecordStandsUnchanged) {
    Global g = globalSettings();
    WAFConfig merged = Site{}.MergeWAF(g);
    EXPECT_EQ(merged.IPBlacklist, g.WAF.IPBlacklist);
    EXPECT_EQ(merged.URIBlacklist, Strings{});
    EXPECT_FALSE(merged.IPWhitelist.has_value());
    EXPECT_FALSE(merged.UABlacklist.has_value());
}

// The repeated B shows that entries are appended, not treated as a set.
TEST(MergeWAF, ConcatenatesGlobalThenSiteKeepingDuplicates) {
    Global g = globalSettings();
    Site s;
    s.WAF = WAFConfig{};
    s.WAF->IPBlacklist = Strings{"B"};
    s.WAF->UABlacklist = Strings{"curl", "wget"};
    WAFConfig merged = s.MergeWAF(g);
    EXPECT_EQ(merged.IPBlacklist, (Strings{"A", "B", "B"}));
    EXPECT_EQ(merged.IPWhitelist, Strings{});  // present although both lists are absent
    EXPECT_EQ(merged.URIBlacklist, Strings{});
    EXPECT_EQ(merged.UABlacklist, (Strings{"curl", "wget"}));
    EXPECT_EQ(g.WAF.IPBlacklist, (Strings{"A", "B"}));  // the caller's records are untouched
    EXPECT_EQ(s.WAF->IPBlacklist, Strings{"B"});
}

TEST(MergeWAF, AllListsAbsentGiveFourEmptyLists) {
    Site s;
    s.WAF = WAFConfig{};
    WAFConfig merged = s.MergeWAF(Global{});
    // The loop goes through pointers to avoid copying the lists; an absent list would not equal
    // Strings{}.
    for (const List<std::string>* l : {&merged.IPBlacklist, &merged.IPWhitelist, &merged.URIBlacklist, &merged.UABlacklist})
        EXPECT_EQ(*l, Strings{});
}

}  // namespace
}  // namespace pavix::edgeconf
