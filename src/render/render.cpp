#include "render/render.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "assets/assets.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/workdir_layout.hpp"
#include "edgeconf/codec.hpp"
#include "render/internal.hpp"
#include "render/pattern_db.hpp"
#include "render/update.hpp"

namespace pavix::render {
namespace {

constexpr std::string_view kMimeTypesTemplate = "templates/mime.types";
// The scripts' names in the agent, "lua/pavix_init.lua", ...
constexpr std::string_view kScriptsAssetDir = "lua/";

// Writes the files of the new set that differ from the live ones into the
// staging directory under their names relative to the work directory, and
// remembers them for the install. A file the server already has, byte for
// byte and with its mode, is left out: a change that leaves every server
// file as it is then needs no test and no reload, and a large node's sync
// writes only what changed.
struct Stager {
    std::string workdir;
    std::string staging;
    LiveFiles& live;
    std::vector<std::string> files;
    std::unordered_set<std::string> staged;

    Status write(std::string rel, std::string_view content, unsigned mode = 0644) {
        std::string path = joinPath(staging, rel);
        if (live.holds(rel, joinPath(workdir, rel), content, mode)) {
            // A second site of one id writes the file again; the last write counts.
            if (staged.erase(rel) > 0) {
                std::erase(files, rel);
                ::unlink(path.c_str());
            }
            return {};
        }
        if (size_t slash = path.rfind('/'); slash != std::string::npos)
            if (auto st = makeDirectories(path.substr(0, slash)); !st) return st;
        if (auto st = writeFile(path, content, {.mode = mode}); !st) return st;
        if (staged.insert(rel).second) files.push_back(std::move(rel));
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
    return out.write(std::string(layout::kGeoDatabase), db);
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

    const std::string base = layout::siteFileBase(site.ID);
    if (site.SSL) {
        const std::string crt = joinPath(layout::kCertsDir, base + ".crt");
        const std::string key = joinPath(layout::kCertsDir, base + ".key");
        if (auto st = out.write(crt, certText(site.SSL->Cert), 0644); !st) return st;
        if (auto st = out.write(key, certText(site.SSL->Key), 0600); !st) return st;
        v.sslEnabled = true;
        v.forceRedirect = site.SSL->ForceHTTPS;
        v.certPath = joinPath(workdir, crt);
        v.keyPath = joinPath(workdir, key);
    }

    buf.clear();
    appendSiteConf(buf, v);
    return out.write(joinPath(layout::kSitesDir, base + ".conf"), buf);
}

}  // namespace

Result<RenderedSet> renderSet(const edgeconf::Config& cfg, std::string_view workdirArg, const std::string& staging,
                              LiveFiles& live, int64_t openFileLimit) {
    const std::string workdir(workdirArg);
    Stager out{workdir, staging, live, {}, {}};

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
        cachePath = joinPath(workdir, layout::kCacheDir);
        logLine("[agent] global.cache_path 为空，使用默认缓存目录 " + cachePath);
    }

    std::string buf;
    buf.reserve(8192);
    // A worker raises its limit to the configured one as it starts, which
    // only root with the capability may do beyond the hard limit; others
    // would log an alert at every start and keep what they inherited.
    const int64_t workerOpenFiles = std::min(kWorkerOpenFiles, openFileLimit);
    appendMainConf(buf, MainView{workdirArg, cachePath, cfg.Global.CacheMaxSize, cfg.Global.ClientMaxBodySize,
                                 sizeNamesHash(names, longest), workerOpenFiles});
    if (auto st = out.write(std::string(layout::kMainConf), buf); !st) return fail(st.error());

    if (auto st = copyFSFile(out, assets::templates(), kMimeTypesTemplate, std::string(layout::kMimeTypes)); !st)
        return fail(st.error());

    // The scripts keep their paths below lua/, subfolders included.
    std::vector<std::string> scripts;
    for (const assets::File& f : assets::scripts().files()) {
        std::string name(f.name.substr(kScriptsAssetDir.size()));
        if (auto st = out.write(joinPath(layout::kScriptsDir, name), f.data); !st) return fail(st.error());
        scripts.push_back(std::move(name));
    }

    if (auto st = out.write(std::string(layout::kAccessEntry), "require(\"pavix_access\").access()\n"); !st)
        return fail(st.error());
    if (auto st = out.write(std::string(layout::kStatsEntry), "require(\"pavix_stats\").log()\n"); !st)
        return fail(st.error());
    for (std::string_view entry : {layout::kAccessEntry, layout::kStatsEntry})
        scripts.emplace_back(entry.substr(layout::kScriptsDir.size() + 1));
    const std::string accessMain = joinPath(workdir, layout::kAccessEntry);
    const std::string logMain = joinPath(workdir, layout::kStatsEntry);

    if (auto st = installGeoDatabase(out, joinPath(workdir, layout::kGeoDatabase)); !st) return fail(st.error());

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
            siteFiles.push_back(layout::siteFileBase(site.ID) + ".conf");
            if (site.SSL) certBases.push_back(layout::siteFileBase(site.ID));
        }
    }
    // A file already live is the same list compiled by the same engine.
    auto patternDbs = compileMissingPatternDbs(cfg, joinPath(workdir, layout::kPatternDbDir),
                                               [&](const std::string& name, const std::string& content) {
                                                   return out.write(joinPath(layout::kPatternDbDir, name), content);
                                               });
    if (!patternDbs) return fail(patternDbs.error());
    RenderedSet set;
    for (auto& name : stalePatternDbs(joinPath(workdir, layout::kPatternDbDir), *patternDbs))
        set.stale.push_back(joinPath(layout::kPatternDbDir, name));
    set.files = std::move(out.files);
    live.forgetUnasked();
    for (auto& name : staleSiteFiles(joinPath(workdir, layout::kSitesDir), siteFiles))
        set.stale.push_back(joinPath(layout::kSitesDir, name));
    for (auto& name : staleCertFiles(joinPath(workdir, layout::kCertsDir), certBases))
        set.stale.push_back(joinPath(layout::kCertsDir, name));
    for (auto& name : staleScriptFiles(joinPath(workdir, layout::kScriptsDir), scripts))
        set.stale.push_back(joinPath(layout::kScriptsDir, name));
    return set;
}

int64_t hostOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) return kWorkerOpenFiles;
    return static_cast<int64_t>(limit.rlim_max);
}

Status Render(const edgeconf::Config& cfg, std::string_view workdir, int64_t openFileLimit) {
    auto update = Update::stage(cfg, workdir, openFileLimit);
    if (!update) return fail(update.error());
    if (auto st = update->install(); !st) return st;
    if (auto st = update->installScriptsCopy(); !st) return st;
    update->commit();
    return {};
}

}  // namespace pavix::render
