#include "agent/config_sync.hpp"

#include <filesystem>

#include "agent/text.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/workdir_layout.hpp"
#include "edgeconf/codec.hpp"
#include "render/update.hpp"

namespace pavix::agent {

namespace {

size_t siteCount(const edgeconf::Config& cfg) { return cfg.Sites ? cfg.Sites->size() : 0; }

}  // namespace

ConfigSync::ConfigSync(ControlPlane controlPlane, EdgeServer& server, std::string workdir, bool dryRun)
    : controlPlane_(std::move(controlPlane)), server_(server), workdir_(std::move(workdir)), dryRun_(dryRun) {}

Status ConfigSync::syncOnce() {
    auto resp = controlPlane_.authedReq("GET", "/api/node/config");
    if (!resp) return fail(resp.error());
    if (resp->status != 200) return fail(cat("拉取配置 HTTP ", resp->status, ": ", readAll(resp->body)));

    // The applied document is let go while the new one is decoded, so a sync
    // holds at most the reply and one document; a sync that does not apply
    // takes it back from the scripts' copy, which is what the relay needs.
    lastCfg_.reset();
    struct TakeBack {
        ConfigSync& sync;
        ~TakeBack() {
            if (sync.lastCfg_) return;
            auto text = readWholeFile((std::filesystem::path(sync.workdir_) / layout::kScriptsCopy).string());
            if (!text) return;
            if (auto applied = edgeconf::decodeConfig(*text)) sync.lastCfg_ = std::move(*applied);
        }
    } takeBack{*this};

    auto cfg = edgeconf::decodeConfig(resp->body);
    if (!cfg) return fail(Error::wrap("配置解析失败: ", cfg.error()));
    // The fetched reply is no longer needed; release it before rendering so a
    // large document is not held twice.
    std::string().swap(resp->body);
    const edgeconf::Config& doc = *cfg;

    // From here on a failure leaves the work directory as the running server
    // uses it, and says so once.
    auto rolledBack = [&](Error err, std::optional<render::Update>& update) -> Status {
        Status undone = update ? update->rollback() : Status{};
        if (undone) {
            logLine(cat("[agent] 配置 version=", doc.Version, " 未生效，工作目录已回滚到上一版配置"));
        } else {
            logLine(cat("[agent] 配置 version=", doc.Version, " 未生效，回滚工作目录失败: ", undone.error().message,
                        "（上一版文件留在 ", workdir_, "/", layout::kPreviousDir, "）"));
        }
        return fail(std::move(err));
    };
    std::optional<render::Update> update;
    auto staged = render::Update::stage(doc, workdir_);
    if (!staged) return rolledBack(staged.error(), update);
    update.emplace(std::move(*staged));
    if (auto st = update->install(); !st) return rolledBack(st.error(), update);

    if (!dryRun_) {
        // The scripts poll their copy every second: it goes live only after
        // the server accepted the configuration it belongs to.
        if (auto st = server_.test(); !st) return rolledBack(st.error(), update);
        if (auto st = update->installScriptsCopy(); !st) return rolledBack(st.error(), update);
        if (auto st = server_.reloadOrStart(); !st) return rolledBack(st.error(), update);
    } else if (auto st = update->installScriptsCopy(); !st) {
        return rolledBack(st.error(), update);
    }
    update->commit();

    lastVersion_ = doc.Version;
    const size_t sites = siteCount(doc);
    const int64_t version = doc.Version;
    lastCfg_ = std::move(*cfg);
    if (dryRun_) {
        logLine(cat("[agent] [dry-run] 配置已渲染到 ", workdir_, "（不操作 OpenResty），version=", version,
                    " sites=", sites));
        return {};
    }
    // The record is informational only; a node that cannot write it still
    // serves the new configuration.
    (void)saveState(workdir_, version);
    logLine(cat("[agent] 配置已生效: version=", version, " sites=", sites));
    return {};
}

Status saveState(std::string_view workdir, int64_t version) {
    return writeFile((std::filesystem::path(workdir) / layout::kStateFile).string(), cat("{\"version\":", version, "}"),
                     {.forceMode = false});
}

}  // namespace pavix::agent
