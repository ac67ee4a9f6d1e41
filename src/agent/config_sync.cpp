#include "agent/config_sync.hpp"

#include <filesystem>

#include "agent/text.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/workdir_layout.hpp"
#include "edgeconf/codec.hpp"

namespace pavix::agent {

namespace {

size_t siteCount(const edgeconf::Config& cfg) { return cfg.Sites ? cfg.Sites->size() : 0; }

bool sameChallenge(const std::optional<edgeconf::Challenge>& a, const std::optional<edgeconf::Challenge>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return a->Domain == b->Domain && a->Token == b->Token && a->KeyAuth == b->KeyAuth;
}

}  // namespace

ConfigSync::ConfigSync(ControlPlane controlPlane, EdgeServer& server, std::string workdir, bool dryRun)
    : controlPlane_(std::move(controlPlane)), server_(server), workdir_(std::move(workdir)), dryRun_(dryRun) {}

Status ConfigSync::writeCopy() {
    auto copy = memory_.scriptsCopy.encode(*lastCfg_);
    return writeFile((std::filesystem::path(workdir_) / layout::kScriptsCopy).string(), copy.pieces(),
                     {.atomic = true, .forceMode = false});
}

Status ConfigSync::setChallenge(const std::optional<edgeconf::Challenge>& challenge) {
    std::lock_guard lock(copyLock_);
    relayed_ = challenge;
    if (!lastCfg_) return {};
    lastCfg_->Challenge = challenge;
    return writeCopy();
}

Status ConfigSync::carryChallenge(edgeconf::Config& doc, render::Update& update) {
    if (!relayed_ || sameChallenge(doc.Challenge, *relayed_)) return {};
    doc.Challenge = *relayed_;
    return update.stageScriptsCopy(doc);
}

Status ConfigSync::syncOnce() {
    auto resp = controlPlane_.authedReq("GET", "/api/node/config");
    if (!resp) return fail(resp.error());
    if (resp->status != 200) return fail(cat("拉取配置 HTTP ", resp->status, ": ", readAll(resp->body)));

    // A sync that does not apply leaves the relay a document to write into:
    // the one the scripts hold, when none was applied in this process yet.
    struct TakeBack {
        ConfigSync& sync;
        ~TakeBack() {
            std::lock_guard lock(sync.copyLock_);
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
    const int64_t version = cfg->Version;
    const size_t sites = siteCount(*cfg);

    // The document that was applied before this one, while the new one's
    // copy is live but the server has not taken it yet.
    std::optional<edgeconf::Config> previous;
    bool copyLive = false;
    // From here on a failure leaves the work directory as the running server
    // uses it, and says so once.
    auto rolledBack = [&](Error err, std::optional<render::Update>& update) -> Status {
        std::lock_guard lock(copyLock_);
        Status undone = update ? update->rollback() : Status{};
        if (copyLive) {
            lastCfg_ = std::move(previous);
            // A challenge relayed since the new copy went live was written
            // into it and went back with it.
            if (lastCfg_ && relayed_ && !sameChallenge(lastCfg_->Challenge, *relayed_)) {
                lastCfg_->Challenge = *relayed_;
                if (auto st = writeCopy(); !st) logLine("[agent] ACME 挑战写入失败，将在下次心跳重试: " + oneLine(st.error().message));
            }
        }
        if (undone) {
            logLine(cat("[agent] 配置 version=", version, " 未生效，工作目录已回滚到上一版配置"));
        } else {
            logLine(cat("[agent] 配置 version=", version, " 未生效，回滚工作目录失败: ", undone.error().message,
                        "（上一版文件留在 ", workdir_, "/", layout::kPreviousDir, "）"));
        }
        return fail(std::move(err));
    };
    // The new copy goes live and its document becomes the one the relay
    // writes into, in one step with respect to the relay.
    auto installCopy = [&](render::Update& update) -> Status {
        std::lock_guard lock(copyLock_);
        if (auto st = carryChallenge(*cfg, update); !st) return st;
        if (auto st = update.installScriptsCopy(); !st) return st;
        previous = std::move(lastCfg_);
        lastCfg_ = std::move(*cfg);
        copyLive = true;
        return {};
    };

    std::optional<render::Update> update;
    auto staged = render::Update::stage(*cfg, workdir_, memory_);
    if (!staged) return rolledBack(staged.error(), update);
    update.emplace(std::move(*staged));

    // The server runs exactly these server files already: only the scripts
    // see the change, and they load their copy at their next poll.
    const bool rulesOnly = !dryRun_ && update->serverFilesUnchanged() && server_.master() != 0;
    if (auto st = update->install(); !st) return rolledBack(st.error(), update);
    if (!dryRun_ && !rulesOnly) {
        // The scripts poll their copy: it goes live only after
        // the server accepted the configuration it belongs to.
        if (auto st = server_.test(); !st) return rolledBack(st.error(), update);
    }
    if (auto st = installCopy(*update); !st) return rolledBack(st.error(), update);
    if (!dryRun_ && !rulesOnly) {
        if (auto st = server_.reloadOrStart(); !st) return rolledBack(st.error(), update);
    }
    update->commit();
    previous.reset();
    lastVersion_ = version;

    if (dryRun_) {
        logLine(cat("[agent] [dry-run] 配置已渲染到 ", workdir_, "（不操作 OpenResty），version=", version,
                    " sites=", sites));
        return {};
    }
    // The record is informational only; a node that cannot write it still
    // serves the new configuration.
    (void)saveState(workdir_, version);
    // In the place of the reload's line, so that every applied version
    // says how it reached the server.
    if (rulesOnly) logLine("[agent] OpenResty 配置文件未变，无需重载（规则由脚本自行加载）");
    logLine(cat("[agent] 配置已生效: version=", version, " sites=", sites));
    // Once the version is out: otherwise the first version after the one
    // that wrote them (the first sync of a new node, above all) would read
    // every file back before it could tell that none changed.
    update->learnInstalled(memory_.liveFiles);
    return {};
}

Status saveState(std::string_view workdir, int64_t version) {
    return writeFile((std::filesystem::path(workdir) / layout::kStateFile).string(), cat("{\"version\":", version, "}"),
                     {.forceMode = false});
}

}  // namespace pavix::agent
