#include "render/render.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "assets/assets.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "edgeconf/codec.hpp"
#include "render/internal.hpp"
#include "render/pattern_db.hpp"
#include "render/update.hpp"

namespace pavix::render {
namespace {

constexpr std::string_view kMimeTypes = "templates/mime.types";
constexpr std::string_view kLuaDir = "conf/lua/";

// Writes the files of the new set into the staging directory under their
// names relative to the work directory, and remembers them for the install.
struct Stager {
    std::string staging;
    std::vector<std::string> files;

    Status write(std::string rel, std::string_view content, unsigned mode = 0644) {
        std::string path = joinPath(staging, rel);
        if (size_t slash = path.rfind('/'); slash != std::string::npos)
            if (auto st = makeDirectories(path.substr(0, slash)); !st) return st;
        if (auto st = writeFile(path, content, {.mode = mode}); !st) return st;
        files.push_back(std::move(rel));
        return {};
    }
};

Status copyFSFile(Stager& out, const assets::Resource& fs, std::string_view name, std::string rel) {
    auto data = fs.read(name);
    if (!data) return fail("open " + std::string(name) + ": file does not exist");
    return out.write(std::move(rel), *data);
}

// The database is large and never changes between renders of one build;
// its size alone tells an installed copy from another one.
Status installGeoDatabase(Stager& out, const std::string& livePath) {
    std::string_view db = assets::geoDatabase();
    struct stat st{};
    if (::stat(livePath.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == db.size()) return {};
    return out.write("conf/geo/ip2region.xdb", db);
}

std::string certText(std::string_view pem) {
    pem = trimSpace(pem);
    std::string out;
    out.reserve(pem.size() + 1);
    out += pem;
    out += '\n';
    return out;
}

Status renderSite(Stager& out, const edgeconf::Site& site, const std::string& workdir, const std::string& accessMain,
                  const std::string& logMain, std::string& buf) {
    Upstream up = buildUpstream(site);
    if (up.backupsDropped)
        logLine("[agent] 站点 #" + std::to_string(site.ID) + " 使用 ip_hash，备用源站未启用");
    if (up.backupsPromoted)
        logLine("[agent] 站点 #" + std::to_string(site.ID) + " 的源站全部标为备用，按主源站使用");

    SiteView v;
    v.id = site.ID;
    if (site.Domains) {
        for (size_t i = 0; i < site.Domains->size(); ++i) {
            if (i > 0) v.domains += ' ';
            v.domains += (*site.Domains)[i];
        }
    }
    v.upstream = std::move(up.target);
    v.upstreamBlock = std::move(up.block);
    v.hostHeader = site.Origin.HostHeader.empty() ? "$host" : site.Origin.HostHeader;
    v.accessLuaMain = accessMain;
    v.logLuaMain = logMain;
    std::vector<std::string> skipped;
    v.locations = buildLocs(site, &skipped);
    for (const auto& path : skipped)
        logLine("[agent] 站点 #" + std::to_string(site.ID) + " 的缓存规则前缀 " + path + " 重复，后一条未启用");

    const std::string id = std::to_string(site.ID);
    if (site.SSL) {
        const std::string crt = "certs/site_" + id + ".crt";
        const std::string key = "certs/site_" + id + ".key";
        if (auto st = out.write(crt, certText(site.SSL->Cert), 0644); !st) return st;
        if (auto st = out.write(key, certText(site.SSL->Key), 0600); !st) return st;
        v.sslEnabled = true;
        v.forceRedirect = site.SSL->ForceHTTPS;
        v.certPath = joinPath(workdir, crt);
        v.keyPath = joinPath(workdir, key);
    }

    buf.clear();
    appendSiteConf(buf, v);
    return out.write("conf/sites/site_" + id + ".conf", buf);
}

}  // namespace

Result<Update> Update::stage(const edgeconf::Config& cfg, std::string_view workdirArg) {
    if (auto st = validateConfig(cfg); !st) return fail(st.error());

    Update u;
    u.workdir_ = std::string(workdirArg);
    const std::string& workdir = u.workdir_;
    u.staging_ = joinPath(workdir, kStagingDir);
    u.previous_ = joinPath(workdir, kPreviousDir);
    for (std::string_view dir : {"conf", "conf/sites", "conf/lua", "conf/geo", "conf/hs", "certs"})
        if (auto st = makeDirectories(joinPath(workdir, dir)); !st) return fail(st.error());
    // Whatever an earlier run left there (a crash, a full disk) is no part
    // of this change; a set kept aside goes back first.
    u.recoverPrevious();
    u.cleanUp();
    if (auto st = makeDirectories(u.staging_); !st) return fail(st.error());
    Stager out{u.staging_, {}};

    size_t names = 0, longest = 0;
    if (cfg.Sites)
        for (const auto& site : *cfg.Sites)
            for (const auto& name : site.Domains ? *site.Domains : std::vector<std::string>{}) {
                ++names;
                longest = std::max(longest, name.size());
            }

    // A control plane that leaves the path empty must not hold back every
    // update of a node that can cache in its own work directory.
    std::string cachePath = cfg.Global.CachePath;
    if (cachePath.empty()) {
        cachePath = joinPath(workdir, "cache");
        logLine("[agent] global.cache_path 为空，使用默认缓存目录 " + cachePath);
    }

    std::string buf;
    buf.reserve(8192);
    appendMainConf(buf, MainView{workdirArg, cachePath, cfg.Global.CacheMaxSize, cfg.Global.ClientMaxBodySize,
                                 sizeNamesHash(names, longest)});
    if (auto st = out.write("conf/nginx.conf", buf); !st) return fail(st.error());

    if (auto st = copyFSFile(out, assets::templates(), kMimeTypes, "conf/mime.types"); !st) return fail(st.error());

    // The scripts keep their paths below lua/, subfolders included.
    std::vector<std::string> scripts;
    for (const assets::File& f : assets::scripts().files()) {
        std::string rel = "conf/" + std::string(f.name);
        if (auto st = out.write(rel, f.data); !st) return fail(st.error());
        scripts.push_back(rel.substr(kLuaDir.size()));
    }

    if (auto st = out.write("conf/lua/pavix_access_main.lua", "require(\"pavix_access\").access()\n"); !st)
        return fail(st.error());
    if (auto st = out.write("conf/lua/pavix_stats_main.lua", "require(\"pavix_stats\").log()\n"); !st)
        return fail(st.error());
    scripts.push_back("pavix_access_main.lua");
    scripts.push_back("pavix_stats_main.lua");
    const std::string accessMain = joinPath(workdir, "conf/lua/pavix_access_main.lua");
    const std::string logMain = joinPath(workdir, "conf/lua/pavix_stats_main.lua");

    if (auto st = installGeoDatabase(out, joinPath(workdir, "conf/geo/ip2region.xdb")); !st) return fail(st.error());

    std::vector<std::string> siteFiles;
    std::vector<std::string> certBases;
    if (cfg.Sites) {
        siteFiles.reserve(cfg.Sites->size());
        for (const auto& site : *cfg.Sites) {
            if (!rendersServer(site)) {
                logLine("[agent] 站点 #" + std::to_string(site.ID) + " 没有域名，暂不生成站点配置");
                continue;
            }
            if (auto st = renderSite(out, site, workdir, accessMain, logMain, buf); !st) return fail(st.error());
            siteFiles.push_back("site_" + std::to_string(site.ID) + ".conf");
            if (site.SSL) certBases.push_back("site_" + std::to_string(site.ID));
        }
    }
    // A file already live is the same list compiled by the same engine.
    auto patternDbs = compileMissingPatternDbs(cfg, joinPath(workdir, kPatternDbDir),
                                               [&](const std::string& name, const std::string& content) {
                                                   return out.write(joinPath(kPatternDbDir, name), content);
                                               });
    if (!patternDbs) return fail(patternDbs.error());
    for (auto& name : stalePatternDbs(joinPath(workdir, kPatternDbDir), *patternDbs))
        u.stale_.push_back(joinPath(kPatternDbDir, name));
    // Two sites of one id write one file twice; it is installed once.
    std::ranges::sort(out.files);
    auto dup = std::ranges::unique(out.files);
    out.files.erase(dup.begin(), dup.end());
    for (auto& name : staleSiteFiles(joinPath(workdir, "conf/sites"), siteFiles))
        u.stale_.push_back("conf/sites/" + name);
    for (auto& name : staleCertFiles(joinPath(workdir, "certs"), certBases)) u.stale_.push_back("certs/" + name);
    for (auto& name : staleScriptFiles(joinPath(workdir, kLuaDir), scripts))
        u.stale_.push_back(std::string(kLuaDir) + name);

    auto copy = edgeconf::marshalCleanConfig(cfg);
    if (!copy) return fail(copy.error());
    if (auto st = writeFile(joinPath(u.staging_, kScriptsCopy), *copy); !st) return fail(st.error());
    u.files_ = std::move(out.files);
    return u;
}

Status Render(const edgeconf::Config& cfg, std::string_view workdir) {
    auto update = Update::stage(cfg, workdir);
    if (!update) return fail(update.error());
    if (auto st = update->install(); !st) return st;
    if (auto st = update->installScriptsCopy(); !st) return st;
    update->commit();
    return {};
}

}  // namespace pavix::render
