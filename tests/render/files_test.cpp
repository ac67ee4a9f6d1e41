// What Render leaves in a work directory: the files, their modes, what it
// removes and what it leaves alone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <filesystem>
#include <map>
#include <vector>

#include "assets/assets.hpp"
#include "edgeconf/codec.hpp"
#include "fixtures.hpp"
#include "render/internal.hpp"
#include "render/render.hpp"
#include "render/update.hpp"
#include "support.hpp"

namespace pavix::render {
namespace {

using testsupport::exists;
using testsupport::fileMode;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// A site with a certificate pair and a domain made from its ID, such as s7.test for 7, so that
// several of them in one document do not share a name.
edgeconf::Site sslSite(int64_t id, std::string cert, std::string key) {
    auto s = fixtures::site(id, {"s" + std::to_string(id) + ".test"}, "10.0.0.1", 80);
    s.SSL = edgeconf::SSL{std::move(cert), std::move(key), false};
    return s;
}

// A failed ASSERT only leaves this helper. The calling test is marked as failed but runs on.
void render(const edgeconf::Config& cfg, const std::string& workdir) {
    Status st = Render(cfg, workdir);
    ASSERT_TRUE(st) << st.error().message;
}

TEST(Render, WritesTheWholeWorkDirectory) {
    TempDir dir;
    std::string wd = (dir.path() / "node/work").string();  // missing parents are created
    auto cfg = fixtures::document(wd, {});
    render(cfg, wd);

    for (const char* d : {"conf", "conf/sites", "conf/lua", "conf/geo", "certs"}) {
        EXPECT_TRUE(std::filesystem::is_directory(wd + "/" + d)) << d;
        EXPECT_EQ(fileMode(wd + "/" + d), 0755u) << d;
    }
    EXPECT_EQ(readFile(wd + "/conf/mime.types"), *assets::templates().read("templates/mime.types"));
    // Every script of the source tree's lua/, subfolders included, and
    // nothing else.
    std::vector<std::string> tree, embedded;
    // Compares the scripts built into the program with the source tree in both directions. A
    // script added to lua/ but not embedded fails here, and so does an embedded one that was
    // deleted from the tree.
    const std::filesystem::path lua = PAVIX_SOURCE_DIR "/lua";
    for (const auto& e : std::filesystem::recursive_directory_iterator(lua))
        if (e.is_regular_file() && e.path().extension() == ".lua")
            tree.push_back("lua/" + e.path().lexically_relative(lua).string());
    for (const assets::File& f : assets::scripts().files()) {
        embedded.emplace_back(f.name);
        EXPECT_EQ(readFile(wd + "/conf/" + std::string(f.name)), f.data) << f.name;
    }
    // Directory iteration has no defined order, so both lists are sorted before they are compared.
    std::ranges::sort(tree);
    std::ranges::sort(embedded);
    EXPECT_EQ(embedded, tree);
    // The generated configuration names these.
    for (const char* name : {"lua/pavix_init.lua", "lua/pavix_access.lua", "lua/pavix_stats.lua"})
        EXPECT_TRUE(assets::scripts().read(name)) << name;
    // These two are entry points of one line that load a module and call one function of it, so
    // their whole text is fixed here.
    EXPECT_EQ(readFile(wd + "/conf/lua/pavix_access_main.lua"), "require(\"pavix_access\").access()\n");
    EXPECT_EQ(readFile(wd + "/conf/lua/pavix_stats_main.lua"), "require(\"pavix_stats\").log()\n");
    // The lookup database is written even though the document has no sites.
    EXPECT_EQ(readFile(wd + "/conf/geo/ip2region.xdb"), assets::geoDatabase());
    EXPECT_TRUE(exists(wd + "/conf/nginx.conf"));
    // The scripts read this copy of the document, which must be exactly what marshalCleanConfig
    // gives for it.
    EXPECT_EQ(readFile(wd + "/conf/pavix_config.json"), *edgeconf::marshalCleanConfig(cfg));
    for (const char* f : {"conf/nginx.conf", "conf/mime.types", "conf/pavix_config.json"})
        EXPECT_EQ(fileMode(wd + "/" + f), 0644u) << f;
}

TEST(Render, CertificatesEndInOneNewlineAndKeysStayPrivate) {
    TempDir dir;
    const std::string wd = dir.str();
    // A key file left readable by everyone must not stay so.
    writeFile(wd + "/certs/site_4.key", "old");
    ::chmod((wd + "/certs/site_4.key").c_str(), 0644);

    // White space around the text is cut, including the Unicode spaces U+00A0 and U+3000, then one
    // newline is added. The line break inside the certificate stays. Site 5 has an SSL part with
    // empty strings and still gets both of its files.
    render(fixtures::document(wd, {sslSite(4, "\n CERT\nLINE2 \n\n\n", "\u00a0\tKEY\r\n\u3000\r\n"), sslSite(5, "", "")}), wd);

    EXPECT_EQ(readFile(wd + "/certs/site_4.crt"), "CERT\nLINE2\n");
    EXPECT_EQ(readFile(wd + "/certs/site_4.key"), "KEY\n");
    EXPECT_EQ(fileMode(wd + "/certs/site_4.crt"), 0644u);
    // Tightened from the 0644 set above, so the mode of an existing key file is not carried over.
    EXPECT_EQ(fileMode(wd + "/certs/site_4.key"), 0600u);
    // Nothing is left after trimming, so only the added newline is written.
    EXPECT_EQ(readFile(wd + "/certs/site_5.crt"), "\n");
    EXPECT_EQ(readFile(wd + "/certs/site_5.key"), "\n");
    EXPECT_EQ(fileMode(wd + "/certs/site_5.key"), 0600u);
}

TEST(Render, RemovesFilesOfSitesThatLeft) {
    TempDir dir;
    const std::string wd = dir.str();
    render(fixtures::document(wd, {sslSite(7, "C", "K"), sslSite(8, "C", "K")}), wd);

    // Names that do not have the form site_, a number and a dot belong to someone else. site_7.pem
    // and site_7..x do have it, but stay as long as site 7 has a certificate.
    const char* kept[] = {"conf/sites/custom.conf", "conf/sites/site_dir/x", "certs/site_7.pem", "certs/site_7..x",
                          "certs/other.crt", "certs/site_dir/y"};
    // Temporary files go even when their site is still in the document, as site_7.crt.tmp shows.
    const char* removed[] = {"conf/sites/site_8.conf", "conf/sites/site_99.conf.tmp", "certs/site_8.crt",
                             "certs/site_8.key", "certs/site_7.crt.tmp"};
    // Placed between the two renders, so that the second one meets them as leftovers.
    for (const char* f : kept) writeFile(wd + "/" + f, "x");
    writeFile(wd + "/conf/sites/site_99.conf.tmp", "x");
    writeFile(wd + "/certs/site_7.crt.tmp", "x");

    // Site 8 leaves the document; site 7 keeps its certificate.
    render(fixtures::document(wd, {sslSite(7, "C", "K")}), wd);
    for (const char* f : kept) EXPECT_TRUE(exists(wd + "/" + f)) << f;
    for (const char* f : removed) EXPECT_FALSE(exists(wd + "/" + f)) << f;
    EXPECT_TRUE(exists(wd + "/conf/sites/site_7.conf"));
    EXPECT_TRUE(exists(wd + "/certs/site_7.crt"));
    EXPECT_TRUE(exists(wd + "/certs/site_7.key"));

    // Site 7 loses its certificate, then every site goes.
    auto plain = fixtures::site(7, {"s7.test"}, "10.0.0.1", 80);
    // Without a certificate site 7 has no claim in certs/ any more. The files that were spared
    // before, site_7.pem and site_7..x, now go with the pair, while its server configuration
    // stays.
    render(fixtures::document(wd, {plain}), wd);
    EXPECT_TRUE(exists(wd + "/conf/sites/site_7.conf"));
    for (const char* f : {"certs/site_7.crt", "certs/site_7.key", "certs/site_7.pem", "certs/site_7..x"})
        EXPECT_FALSE(exists(wd + "/" + f)) << f;
    render(fixtures::document(wd, {}), wd);
    // With no sites left the clean-up still runs, and it still spares the operator's custom.conf.
    EXPECT_FALSE(exists(wd + "/conf/sites/site_7.conf"));
    EXPECT_TRUE(exists(wd + "/conf/sites/custom.conf"));
}

TEST(Render, RemovesScriptsThatANewVersionNoLongerHas) {
    TempDir dir;
    const std::string wd = dir.path();
    // Scripts are removed at any depth below conf/lua when the program does not have them. Other
    // file types stay, even in a folder where a script was removed.
    const char* removed[] = {"conf/lua/pavix_geo.lua", "conf/lua/pavix/gone.lua", "conf/lua/old/deeper/x.lua"};
    const char* kept[] = {"conf/lua/notes.txt", "conf/lua/pavix/README"};
    for (const char* f : removed) writeFile(wd + "/" + f, "x");
    for (const char* f : kept) writeFile(wd + "/" + f, "x");

    render(fixtures::document(wd, {}), wd);
    for (const char* f : removed) EXPECT_FALSE(exists(wd + "/" + f)) << f;
    for (const char* f : kept) EXPECT_TRUE(exists(wd + "/" + f)) << f;
    // The clean-up must not reach the current scripts, nor the two entry scripts checked after
    // this loop.
    for (const assets::File& f : assets::scripts().files())
        EXPECT_TRUE(exists(wd + "/conf/" + std::string(f.name))) << f.name;
    EXPECT_TRUE(exists(wd + "/conf/lua/pavix_access_main.lua"));
    EXPECT_TRUE(exists(wd + "/conf/lua/pavix_stats_main.lua"));
}

TEST(Render, DatabaseWrittenOnlyWhenMissingOrOfAnotherSize) {
    TempDir dir;
    const std::string wd = dir.str();
    const std::string db = wd + "/conf/geo/ip2region.xdb";
    const std::string_view embedded = assets::geoDatabase();
    auto cfg = fixtures::document(wd, {});

    // Same size, other content: left alone.
    writeFile(db, std::string(embedded.size(), 'z'));
    render(cfg, wd);
    EXPECT_EQ(readFile(db), std::string(embedded.size(), 'z'));

    // Another size: replaced.
    writeFile(db, std::string(embedded.size() + 1, 'z'));
    render(cfg, wd);
    EXPECT_EQ(readFile(db), embedded);

    // Missing: written.
    std::filesystem::remove(db);
    render(cfg, wd);
    EXPECT_EQ(readFile(db), embedded);
}

TEST(Render, RefusedDocumentWritesNothing) {
    TempDir dir;
    std::string wd = (dir.path() / "work").string();
    // A semicolon would end the server_name directive in the configuration, so the domain must be
    // refused.
    auto cfg = fixtures::document(wd, {fixtures::site(3, {"a.test;evil"}, "10.0.0.1", 80)});
    Status st = Render(cfg, wd);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("站点 #3 的 domains[0]"), std::string::npos) << st.error().message;
    // Not even the work directory exists, so the document is checked before anything is created.
    EXPECT_FALSE(exists(wd));
}

TEST(Render, ReportsTheFailureOfAWrite) {
    TempDir dir;
    const std::string wd = dir.str();
    // A directory where the main configuration goes cannot be replaced.
    std::filesystem::create_directories(wd + "/conf/nginx.conf");
    writeFile(wd + "/conf/sites/site_1.conf", "old");
    auto cfg = fixtures::document(wd, {fixtures::site(1, {"a.test"}, "10.0.0.1", 80)});
    Status st = Render(cfg, wd);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("nginx.conf"), std::string::npos) << st.error().message;
    // The site file keeps its old text and the scripts get no new copy, so a failed render does
    // not leave a mixture of two versions.
    EXPECT_EQ(readFile(wd + "/conf/sites/site_1.conf"), "old");
    EXPECT_FALSE(exists(wd + "/conf/pavix_config.json"));
}

TEST(Render, SitesWithTheSameIdKeepTheLaterOne) {
    TempDir dir;
    const std::string wd = dir.str();
    render(fixtures::document(wd, {fixtures::site(6, {"first.test"}, "10.0.0.1", 80),
                                   fixtures::site(6, {"second.test"}, "10.0.0.1", 80)}),
           wd);
    // Both sites map to the same file name, so only one can survive. It must hold the second site
    // alone, not parts of both.
    std::string conf = readFile(wd + "/conf/sites/site_6.conf");
    EXPECT_NE(conf.find("server_name second.test;"), std::string::npos);
    EXPECT_EQ(conf.find("first.test"), std::string::npos);
}

}  // namespace
}  // namespace pavix::render

namespace pavix::render {
namespace {

// Renders cfg into workdir; returns what the render logged.
std::string renderLogged(const edgeconf::Config& cfg, const std::string& workdir) {
    ::testing::internal::CaptureStderr();
    Status st = Render(cfg, workdir);
    // The capture ends before the result is checked. gtest allows one capture of stderr at a time,
    // so a caller must not have its own open around this helper.
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(st) << st.error().message;
    return log;
}

// The documents below once gave configurations that nginx refused for the
// whole node.
void expectServerTestPasses(const std::string& workdir) {
    // The work directory must have been rendered before, since the server is tested on the
    // configuration found there. The server's output becomes the failure message.
    testsupport::installStubScripts(workdir);
    std::string output;
    EXPECT_EQ(testsupport::serverTest(workdir, output), 0) << output;
}

TEST(Render, NamesTheSiteWhoseBackupOriginsIpHashLeavesOut) {
    testsupport::TempDir dir;
    auto hashed = fixtures::site(12, {"a.test"}, "10.0.0.1", 80);
    // nginx does not allow backup servers together with ip_hash, so the renderer has to leave the
    // backup out and say so.
    hashed.LBStrategy = "ip_hash";
    hashed.Origins->push_back({"10.0.0.2", 80, 0, true});
    // Copied after the backup was added, so both sites have the same origins and differ only in ID
    // and strategy.
    auto roundRobin = hashed;
    roundRobin.ID = 13;
    roundRobin.LBStrategy = "";

    std::string log = renderLogged(fixtures::document(dir.str(), {hashed, roundRobin}), dir.str());
    EXPECT_NE(log.find("[agent] 站点 #12 使用 ip_hash，备用源站未启用\n"), std::string::npos) << log;
    // Without ip_hash the backup can be used, so site 13 must not be mentioned.
    EXPECT_EQ(log.find("#13"), std::string::npos) << log;
}

TEST(Render, BackupsAloneStillPassTheServerTest) {
    testsupport::TempDir dir;
    // An nginx upstream needs at least one server that is not a backup. With both origins marked
    // as backups they must be used as primaries, or the server would refuse the configuration.
    auto s = fixtures::site(4, {"a.test"}, "10.0.0.1", 80);
    (*s.Origins)[0].Backup = true;
    s.Origins->push_back({"10.0.0.2", 80, 0, true});
    // The same origins under ip_hash, where two rules meet: the origins are promoted to primaries,
    // not left out as in the test before, which would leave none.
    auto hashed = s;
    hashed.ID = 5;
    hashed.Domains = std::vector<std::string>{"b.test"};
    hashed.LBStrategy = "ip_hash";

    std::string log = renderLogged(fixtures::document(dir.str(), {s, hashed}), dir.str());
    EXPECT_NE(log.find("[agent] 站点 #4 的源站全部标为备用，按主源站使用\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[agent] 站点 #5 的源站全部标为备用，按主源站使用\n"), std::string::npos) << log;

    expectServerTestPasses(dir.str());
}

TEST(Render, SitesWithoutDomainsGetNoServerBlock) {
    testsupport::TempDir dir;
    auto named = fixtures::site(6, {"a.test"}, "10.0.0.1", 80);
    auto bare = sslSite(7, "CERT", "KEY");
    // Two empty names must count as no name at all, just like the absent list of site 8 below.
    bare.Domains = std::vector<std::string>{"", ""};
    // A draft: no name, no origin yet.
    auto absent = fixtures::site(8, {}, "", 0);
    absent.Domains.reset();
    absent.Origins.reset();
    // A file from an earlier render must be removed. It is not enough to skip writing a new one,
    // since the old text would stay in place.
    writeFile(dir.str() + "/conf/sites/site_7.conf", "left from when it had a name");

    std::string log = renderLogged(fixtures::document(dir.str(), {named, bare, absent}), dir.str());
    EXPECT_NE(log.find("[agent] 站点 #7 没有域名，暂不生成站点配置\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[agent] 站点 #8 没有域名，暂不生成站点配置\n"), std::string::npos) << log;
    EXPECT_TRUE(exists(dir.str() + "/conf/sites/site_6.conf"));
    // Site 7 has a certificate, but without a server block nothing would use it, so its pair is
    // not written either.
    for (const char* gone : {"conf/sites/site_7.conf", "conf/sites/site_8.conf", "certs/site_7.crt", "certs/site_7.key"})
        EXPECT_FALSE(exists(dir.str() + "/" + gone)) << gone;
    // The scripts still know every site.
    for (const char* id : {"\"id\": 7", "\"id\": 8"})
        EXPECT_NE(readFile(dir.str() + "/conf/pavix_config.json").find(id), std::string::npos) << id;

    expectServerTestPasses(dir.str());
}

TEST(Render, EmptyCachePathCachesInTheWorkDirectory) {
    testsupport::TempDir dir;
    auto s = fixtures::site(3, {"a.test"}, "10.0.0.1", 80);
    s.Cache.Enabled = true;
    // Caching needs to be on with a rule, or the cache path would not matter to this site.
    s.Cache.Rules = std::vector{fixtures::rule("ext", "css", 60)};
    auto cfg = fixtures::document(dir.str(), {s});
    cfg.Global.CachePath = "";

    // Each render says so, not only the first.
    for (int i = 0; i < 2; ++i) {
        // The second render gets the same document and finds its files up to date, yet the notice
        // must appear again.
        std::string log = renderLogged(cfg, dir.str());
        EXPECT_NE(log.find("[agent] global.cache_path 为空，使用默认缓存目录 " + dir.str() + "/cache\n"),
                  std::string::npos) << log;
    }
    // The fallback is put in only where the server configuration is written. The document itself
    // is not changed, as the check of the scripts' copy shows.
    EXPECT_NE(readFile(dir.str() + "/conf/nginx.conf")
                  .find("    proxy_cache_path " + dir.str() + "/cache levels=1:2 keys_zone=pavix_cache:128m\n"),
              std::string::npos);
    // The scripts' copy keeps the document as it came.
    EXPECT_NE(readFile(dir.str() + "/conf/pavix_config.json").find("\"cache_path\": \"\""), std::string::npos);

    expectServerTestPasses(dir.str());
}

// A worker may not raise its limit beyond the hard one (without the
// capability), so the configuration asks for no more than the host gives.
TEST(Render, WorkersAskForTheDescriptorsTheyNeedUpToTheHostLimit) {
    testsupport::TempDir dir;
    auto cfg = fixtures::document(dir.str(), {fixtures::site(3, {"a.test"}, "10.0.0.1", 80)});
    // The value is the smaller of 41984 and the hard limit: 1048576 is cut to 41984, equal values
    // stay, and 20000 or 1024 are taken as they are.
    const std::pair<int64_t, std::string> cases[] = {
        {1048576, "worker_rlimit_nofile 41984;\n"},
        {41984, "worker_rlimit_nofile 41984;\n"},
        {20000, "worker_rlimit_nofile 20000;\n"},
        {1024, "worker_rlimit_nofile 1024;\n"},
    };
    for (const auto& [hard, line] : cases) {
        // The third argument sets the hard limit, so the test does not depend on the machine it
        // runs on.
        ASSERT_TRUE(Render(cfg, dir.str(), hard));
        // The newline in front ties the match to the start of a line, and the one at the end of
        // the expected text rules out a longer number.
        EXPECT_NE(readFile(dir.str() + "/conf/nginx.conf").find("\n" + line), std::string::npos) << hard;
    }
}

TEST(Render, CacheRulesOfOnePathStillPassTheServerTest) {
    testsupport::TempDir dir;
    auto s = fixtures::site(3, {"a.test"}, "10.0.0.1", 80);
    s.Cache.Enabled = true;
    // "s" gets a leading slash and so names the same path as "/s". nginx refuses two equal
    // locations in one server, so the later rule, with 10, is dropped and reported. The rule for
    // "/" must get along with the site's own configuration as well.
    s.Cache.Rules = std::vector{fixtures::rule("prefix", "/", 60), fixtures::rule("prefix", "s", 30),
                                fixtures::rule("prefix", "/s", 10)};

    std::string log = renderLogged(fixtures::document(dir.str(), {s}), dir.str());
    EXPECT_NE(log.find("[agent] 站点 #3 的缓存规则前缀 /s 重复，后一条未启用\n"), std::string::npos) << log;

    expectServerTestPasses(dir.str());
}

}  // namespace
}  // namespace pavix::render

namespace pavix::render {
namespace {

// Large files (the geolocation database) by size and hash, so that a
// difference reads as a line, not megabytes.
std::string digest(std::string content) {
    // Small files are kept word for word, so a failed comparison shows their text. The hash is
    // comparable only within one run of the program, which is enough because snapshots are never
    // stored.
    if (content.size() <= 4096) return content;
    return std::to_string(content.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(content));
}

// Maps each path, relative to the work directory, to its digest. Only regular files are recorded,
// so two equal snapshots say nothing about file modes or empty directories.
std::map<std::string, std::string> snapshot(const std::string& wd) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(wd))
        if (e.is_regular_file()) files[std::filesystem::relative(e.path(), wd).string()] = digest(testsupport::readFile(e.path()));
    return files;
}

// Version 1 has an HTTPS site 7 and a plain site 8; version 2 drops 7's
// certificate, replaces 8 by 9 and changes the main configuration.
struct TwoVersions {
    // The order of the members matters: they are initialised from top to bottom, wd needs dir, and
    // both documents need wd. The directory is destroyed last.
    testsupport::TempDir dir;
    std::string wd = dir.str();
    edgeconf::Config v1 = fixtures::document(wd, {sslSite(7, "C", "K"), fixtures::site(8, {"b.test"}, "10.0.0.1", 80)});
    edgeconf::Config v2 = [&] {
        auto cfg = fixtures::document(wd, {fixtures::site(7, {"a.test"}, "10.0.0.2", 80),
                                           fixtures::site(9, {"c.test"}, "10.0.0.1", 80)});
        cfg.Global.ClientMaxBodySize = "99m";
        return cfg;
    }();
};

// Walks through the whole sequence of an update: stage, install, install the scripts' copy, and
// then roll back in place of the commit.
TEST(Update, RollbackPutsEveryFileBack) {
    TwoVersions t;
    render(t.v1, t.wd);
    // Written before the snapshot, so the comparison at the end also proves that the rollback
    // keeps a file the renderer does not own.
    testsupport::writeFile(t.wd + "/conf/sites/custom.conf", "operator's own");
    const auto before = snapshot(t.wd);

    auto update = Update::stage(t.v2, t.wd);
    ASSERT_TRUE(update) << update.error().message;
    // Two of the files counted before are the certificate and key of site 7, which lie outside
    // conf/. The rest must still be there in the same number.
    EXPECT_EQ(snapshot(t.wd + "/conf").size(), before.size() - 2) << "staging touched a live file";
    ASSERT_TRUE(update->install());
    EXPECT_FALSE(testsupport::exists(t.wd + "/certs/site_7.crt"));
    EXPECT_TRUE(testsupport::exists(t.wd + "/conf/sites/site_9.conf"));
    // install() changes the server's files but leaves the scripts' copy at the old version. That
    // copy follows in a step of its own, so the scripts do not see the new document before the
    // server files are in place.
    EXPECT_EQ(testsupport::readFile(t.wd + "/conf/pavix_config.json"), before.at("conf/pavix_config.json"));
    ASSERT_TRUE(update->installScriptsCopy());
    ASSERT_TRUE(update->rollback());

    // Covers three kinds of change at once: the certificate of site 7 that was removed comes back,
    // the new file of site 9 goes, and rewritten files get their old text.
    EXPECT_EQ(snapshot(t.wd), before);
    EXPECT_FALSE(testsupport::exists(t.wd + "/.staging"));
    EXPECT_FALSE(testsupport::exists(t.wd + "/.previous"));
}

// An agent killed between install and commit leaves the previous set aside;
// the next sync puts it back before it renders anything.
TEST(Update, InterruptedSyncIsPutBackFirst) {
    TwoVersions t;
    render(t.v1, t.wd);
    const auto before = snapshot(t.wd);
    {
        // Runs an update up to the point just before the commit. Moving it to an object that is
        // never deleted keeps its destructor from cleaning up.
        auto update = Update::stage(t.v2, t.wd);
        ASSERT_TRUE(update);
        ASSERT_TRUE(update->install());
        ASSERT_TRUE(update->installScriptsCopy());
        // Never destroyed, as if the process had ended here.
        new Update(std::move(*update));
    }
    // Makes sure that the new version was really live. Otherwise the comparison below would pass
    // without anything having been restored.
    ASSERT_NE(snapshot(t.wd).at("conf/nginx.conf"), before.at("conf/nginx.conf"));

    ::testing::internal::CaptureStderr();
    // Recovery is part of staging, so the caller does not have to ask for it.
    auto next = Update::stage(t.v1, t.wd);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(next);
    EXPECT_NE(log.find("[agent] 上次同步未完成（进程中断），已恢复上一版配置文件\n"), std::string::npos) << log;
    auto now = snapshot(t.wd);
    // The new update is still open and has its own files in .staging/, which are not part of the
    // restored set. erase returns the next position, so the loop header must not advance as well.
    for (auto it = now.begin(); it != now.end();)
        it = it->first.starts_with(".staging/") ? now.erase(it) : std::next(it);
    EXPECT_EQ(now, before);
    // An update that was only staged can be rolled back too, which ends it without an install.
    ASSERT_TRUE(next->rollback());
}

// A commit removes the kept-aside set; an agent killed while it does leaves
// part of it behind. The accepted set stays: nothing of the old one is put
// back over it.
TEST(Update, CommitCutShortIsNotUndone) {
    TwoVersions t;
    render(t.v1, t.wd);
    {
        auto update = Update::stage(t.v2, t.wd);
        ASSERT_TRUE(update);
        ASSERT_TRUE(update->install());
        ASSERT_TRUE(update->installScriptsCopy());
        // The list of added files goes first; the old certificate and site
        // files are still aside when the process ends.
        ASSERT_TRUE(std::filesystem::remove(t.wd + "/.previous/.added"));
        // Shows that old files are still there to be put back by mistake. Without them the test
        // would prove nothing.
        ASSERT_TRUE(testsupport::exists(t.wd + "/.previous/certs/site_7.crt"));
        new Update(std::move(*update));
    }
    // The live files as the interrupted commit left them, without the two working directories, are
    // what must survive.
    auto accepted = snapshot(t.wd);
    std::erase_if(accepted, [](const auto& e) { return e.first.starts_with(".previous/") || e.first.starts_with(".staging/"); });

    // A kept-aside set without its .added list means that the commit had already begun, so
    // recovery throws the set away. With the list in place, as in the test before, it restores it.
    Update::recover(t.wd);
    const auto now = snapshot(t.wd);
    // The two loops compare in both directions: nothing old or foreign may appear and nothing
    // accepted may vanish. The new snapshot is not filtered, so files left in .staging/ would fail
    // here as well.
    for (const auto& [rel, content] : now)
        EXPECT_TRUE(accepted.contains(rel) && accepted.at(rel) == content) << rel << " is not the accepted file";
    for (const auto& [rel, content] : accepted) EXPECT_TRUE(now.contains(rel)) << rel << " went missing";
    EXPECT_FALSE(testsupport::exists(t.wd + "/.previous"));
}

// An agent renders into one work directory again and again and keeps what
// it learnt of the live files: a file it knows is not read back. Every kind
// of change must still reach the staged set, whether the document brings it
// or someone changed the live file since, and a version rolled back must be
// staged again.
TEST(Update, RememberedLiveFilesMissNoChange) {
    using Change = std::function<void(edgeconf::Config&, const std::string& wd, WorkdirMemory&)>;
    // change may alter the document, the live files or the memory. staged names a file that must
    // then be found in the staging directory.
    struct Case {
        const char* what;
        Change change;
        const char* staged;  // nullptr: no server file differs
    };
    // The result of the search is dereferenced without a check, so it may only be asked for a site
    // in the document, here 7 or 8.
    auto site = [](edgeconf::Config& cfg, int64_t id) -> edgeconf::Site& {
        return *std::ranges::find(*cfg.Sites, id, &edgeconf::Site::ID);
    };
    const Case cases[] = {
        {"nothing", [](auto&, auto&, auto&) {}, nullptr},
        {"a rule only", [&](auto& cfg, auto&, auto&) { site(cfg, 8).WAF = edgeconf::WAFConfig{{}, {}, std::vector<std::string>{"^/x"}, {}}; }, nullptr},
        {"a new domain", [&](auto& cfg, auto&, auto&) { site(cfg, 7).Domains->push_back("x.test"); }, "conf/sites/site_7.conf"},
        {"another origin of the same length", [&](auto& cfg, auto&, auto&) { (*site(cfg, 8).Origins)[0].Host = "10.0.0.2"; },
         "conf/sites/site_8.conf"},
        {"a certificate of the same length", [&](auto& cfg, auto&, auto&) { site(cfg, 7).SSL->Cert = "D"; }, "certs/site_7.crt"},
        {"a site file rewritten behind the agent's back, same size and times",
         [](auto&, const std::string& wd, auto&) {
             const std::string path = wd + "/conf/sites/site_8.conf";
             struct stat before{};
             ASSERT_EQ(::stat(path.c_str(), &before), 0);
             std::string text = testsupport::readFile(path);
             // Swaps the first character and keeps the length, so the size gives no hint of the
             // change.
             text[0] = text[0] == '#' ? ' ' : '#';
             testsupport::writeFile(path, text);
             // Puts the access and modification times back to what they were. The change time
             // cannot be set this way and moves on, so it still tells that the file was touched.
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         },
         "conf/sites/site_8.conf"},
        {"a key opened to everyone behind the agent's back",
         [](auto&, const std::string& wd, auto&) { std::filesystem::permissions(wd + "/certs/site_7.key", std::filesystem::perms(0644)); },
         "certs/site_7.key"},
        {"a version installed and rolled back",
         [&](auto& cfg, const std::string& wd, WorkdirMemory& memory) {
             // Installs the very change that is made to cfg afterwards, then takes it back. If the
             // memory still held the installed text, the second attempt would look unchanged and
             // site_7.conf would not be staged.
             auto next = cfg;
             site(next, 7).Domains->push_back("x.test");
             auto update = Update::stage(next, wd, memory);
             ASSERT_TRUE(update);
             ASSERT_TRUE(update->install());
             ASSERT_TRUE(update->rollback());
             site(cfg, 7).Domains->push_back("x.test");
         },
         "conf/sites/site_7.conf"},
    };
    // The agent learns the live files either by reading them in a render (an
    // agent started on a work directory the server already runs) or right
    // after installing them (a sync that wrote them).
    enum class Learnt { ByARender, AfterTheInstall };
    // Each change runs once for each way of learning, with a new work directory and an empty
    // memory, so no case profits from what another one learnt.
    for (Learnt learnt : {Learnt::ByARender, Learnt::AfterTheInstall})
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(learnt == Learnt::ByARender ? "learnt by a render" : "learnt after the install");
        TempDir dir;
        const std::string wd = dir.str();
        auto cfg = fixtures::document(wd, {sslSite(7, "C", "K"), fixtures::site(8, {"b.test"}, "10.0.0.1", 80)});
        WorkdirMemory memory;
        if (learnt == Learnt::ByARender) {
            render(cfg, wd);
            // Older than a tick of the file system's clock, so worth remembering.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            // The memory is empty, so this stage has to read the live files. It finds them equal
            // to the document and is rolled back, leaving only what it learnt.
            auto first = Update::stage(cfg, wd, memory);
            ASSERT_TRUE(first);
            EXPECT_TRUE(first->serverFilesUnchanged());
            ASSERT_TRUE(first->rollback());
        } else {
            // Here the work directory starts empty, so the files first come into being through the
            // install.
            auto first = Update::stage(cfg, wd, memory);
            ASSERT_TRUE(first);
            ASSERT_TRUE(first->install());
            ASSERT_TRUE(first->installScriptsCopy());
            first->commit();
            // The wait comes between the install and the learning, because a file changed within
            // the current clock tick could change again without a new time and cannot be
            // remembered reliably.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            first->learnInstalled(memory.liveFiles);
        }
        // The count so far is the baseline. It must be above zero, or the later check that no file
        // was read again would hold even if reads were not counted.
        const size_t reads = memory.liveFiles.reads();
        ASSERT_GT(reads, 0u);
        c.change(cfg, wd, memory);
        auto update = Update::stage(cfg, wd, memory);
        ASSERT_TRUE(update) << update.error().message;
        // Works in both directions: a missed change fails, and so does a difference reported where
        // there is none.
        EXPECT_EQ(update->serverFilesUnchanged(), c.staged == nullptr);
        if (c.staged) {
            EXPECT_TRUE(exists(wd + "/.staging/" + c.staged));
        } else {
            // Checked only where the live files are as they were learnt. A changed file may well
            // have to be read again.
            EXPECT_EQ(memory.liveFiles.reads(), reads) << "a known file was read again";
        }
        ASSERT_TRUE(update->rollback());
    }
}

// A long-lived agent on a node whose sites come and go keeps no record of
// the files of the gone ones.
TEST(Update, RememberedLiveFilesOfARemovedSiteAreForgotten) {
    TwoVersions t;
    render(t.v1, t.wd);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    WorkdirMemory memory;
    // Stages and rolls back, so the live files stay as they are and only the memory changes. It
    // returns a value, which rules out ASSERT, so a failed stage is recorded and the rollback
    // skipped.
    auto remembered = [&](const edgeconf::Config& cfg) {
        auto update = Update::stage(cfg, t.wd, memory);
        EXPECT_TRUE(update);
        if (update) {
            EXPECT_TRUE(update->rollback());
        }
        return memory.liveFiles.size();
    };
    const size_t both = remembered(t.v1);
    auto without8 = t.v1;
    std::erase_if(*without8.Sites, [](const edgeconf::Site& s) { return s.ID == 8; });
    // Site 8 has no certificate, so its configuration is the one server file it adds. The file
    // still lies on disk, but the document no longer has it, and that must be enough to forget it.
    EXPECT_EQ(remembered(without8), both - 1) << "site_8.conf is still remembered";
}

}  // namespace
}  // namespace pavix::render
