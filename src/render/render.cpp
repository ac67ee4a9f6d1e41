#include "render/render.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "edgeconf/codec.hpp"
#include "render/internal.hpp"

namespace pavix::render {
namespace {

constexpr std::string_view kMimeTypes = "templates/mime.types";
constexpr std::string_view kScripts[] = {"pavix_init.lua", "pavix_access.lua", "pavix_stats.lua", "pavix_geo.lua"};

bool templatesLoaded = false;

Status copyFSFile(const assets::Resource& fs, std::string_view name, const std::string& target) {
    auto data = fs.read(name);
    if (!data) return fail("open " + std::string(name) + ": file does not exist");
    return atomicWrite(target, *data);
}

// The database is large and never changes between renders of one build;
// its size alone tells an installed copy from another one.
Status installGeoDatabase(const std::string& path) {
    std::string_view db = assets::geoDatabase();
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == db.size()) return {};
    return atomicWrite(path, db);
}

std::string certText(std::string_view pem) {
    pem = trimSpace(pem);
    std::string out;
    out.reserve(pem.size() + 1);
    out += pem;
    out += '\n';
    return out;
}

Status renderSite(const edgeconf::Site& site, const std::string& workdir, const std::string& accessMain,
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
        std::string crt = joinPath(workdir, "certs/site_" + id + ".crt");
        std::string key = joinPath(workdir, "certs/site_" + id + ".key");
        if (auto st = writeInPlace(crt, certText(site.SSL->Cert), 0644, false); !st) return st;
        if (auto st = writeInPlace(key, certText(site.SSL->Key), 0600, true); !st) return st;
        v.sslEnabled = true;
        v.forceRedirect = site.SSL->ForceHTTPS;
        v.certPath = std::move(crt);
        v.keyPath = std::move(key);
    }

    buf.clear();
    appendSiteConf(buf, v);
    return atomicWrite(joinPath(workdir, "conf/sites/site_" + id + ".conf"), buf);
}

}  // namespace

// Text is built directly, so there is nothing to parse; what remains to
// check is that the build carried the embedded table along.
Status loadTemplates() {
    if (!assets::templates().read(kMimeTypes)) return fail("open " + std::string(kMimeTypes) + ": file does not exist");
    templatesLoaded = true;
    return {};
}

Status Render(const edgeconf::Config& cfg, std::string_view workdirArg, const assets::Resource& scripts) {
    if (!templatesLoaded)
        if (auto st = loadTemplates(); !st) return fail(Error::wrap("加载模板失败: ", st.error()));

    if (auto st = validateConfig(cfg); !st) return st;

    const std::string workdir(workdirArg);
    for (std::string_view dir : {"conf", "conf/sites", "conf/lua", "certs"})
        if (auto st = makeDirs(joinPath(workdir, dir)); !st) return st;

    size_t names = 0, longest = 0;
    if (cfg.Sites)
        for (const auto& site : *cfg.Sites)
            for (const auto& name : site.Domains ? *site.Domains : std::vector<std::string>{}) {
                ++names;
                longest = std::max(longest, name.size());
            }

    std::string buf;
    buf.reserve(8192);
    appendMainConf(buf, MainView{workdirArg, cfg.Global.CachePath, cfg.Global.CacheMaxSize,
                                 cfg.Global.ClientMaxBodySize, sizeNamesHash(names, longest)});
    if (auto st = atomicWrite(joinPath(workdir, "conf/nginx.conf"), buf); !st) return st;

    if (auto st = copyFSFile(assets::templates(), kMimeTypes, joinPath(workdir, "conf/mime.types")); !st) return st;

    for (std::string_view name : kScripts)
        if (auto st = copyFSFile(scripts, "lua/" + std::string(name), joinPath(workdir, "conf/lua/" + std::string(name)));
            !st)
            return st;

    const std::string accessMain = joinPath(workdir, "conf/lua/pavix_access_main.lua");
    const std::string logMain = joinPath(workdir, "conf/lua/pavix_stats_main.lua");
    if (auto st = atomicWrite(accessMain, "require(\"pavix_access\").access()\n"); !st) return st;
    if (auto st = atomicWrite(logMain, "require(\"pavix_stats\").log()\n"); !st) return st;

    if (auto st = makeDirs(joinPath(workdir, "conf/geo")); !st) return st;
    if (auto st = installGeoDatabase(joinPath(workdir, "conf/geo/ip2region.xdb")); !st) return st;

    std::vector<std::string> siteFiles;
    std::vector<std::string> certBases;
    if (cfg.Sites) {
        siteFiles.reserve(cfg.Sites->size());
        for (const auto& site : *cfg.Sites) {
            // "server_name" needs a name: one site without domains (a site
            // still being set up) would fail the test of the whole node, and
            // no request can reach it anyway.
            if (!site.Domains || std::ranges::all_of(*site.Domains, [](const auto& d) { return d.empty(); })) {
                logLine("[agent] 站点 #" + std::to_string(site.ID) + " 没有域名，暂不生成站点配置");
                continue;
            }
            if (auto st = renderSite(site, workdir, accessMain, logMain, buf); !st) return st;
            siteFiles.push_back("site_" + std::to_string(site.ID) + ".conf");
            if (site.SSL) certBases.push_back("site_" + std::to_string(site.ID));
        }
    }
    removeStaleSiteFiles(joinPath(workdir, "conf/sites"), siteFiles);
    removeStaleCertFiles(joinPath(workdir, "certs"), certBases);

    auto copy = edgeconf::marshalCleanConfig(cfg);
    if (!copy) return fail(copy.error());
    return writeInPlace(joinPath(workdir, "conf/pavix_config.json"), *copy, 0644, false);
}

}  // namespace pavix::render
