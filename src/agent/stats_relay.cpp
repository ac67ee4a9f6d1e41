#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agent/agent.hpp"
#include "agent/stats_spool.hpp"
#include "agent/text.hpp"
#include "common/log.hpp"
#include "edgeconf/stats.hpp"

namespace pavix::agent {

namespace {

// One upload stays well below what a control plane takes in one body; a
// node catching up after an outage sends several.
constexpr size_t kMaxUploadBytes = size_t{512} << 10;
// Enough to drain a day's backlog of a large node within hours, while the
// heartbeat never waits long behind the relay: no further upload starts
// once a tick has spent this long on them.
constexpr int kMaxUploadsPerTick = 8;
constexpr std::chrono::seconds kUploadTimePerTick{20};

// Holds back the signals that stop the agent (a service stop or restart)
// while records exist only in its memory: the read has taken them from the
// node, and until they are in the spool nothing else has them.
class StopSignalsHeld {
public:
    StopSignalsHeld() {
        sigset_t stop;
        sigemptyset(&stop);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&stop, sig);
        held_ = ::sigprocmask(SIG_BLOCK, &stop, &previous_) == 0;
    }
    ~StopSignalsHeld() {
        if (held_) ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
    }
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

private:
    sigset_t previous_{};
    bool held_ = false;
};

}  // namespace

StatsSpool& Agent::spool() {
    if (!statsSpool) {
        statsSpool.emplace((std::filesystem::path(Workdir) / kStatsSpoolFile).string());
        if (auto st = statsSpool->load(); !st) logLine("[agent] " + st.error().message);
        else if (!statsSpool->empty())
            logLine(cat("[agent] 统计暂存中有 ", statsSpool->size(), " 条分钟统计待上报"));
    }
    return *statsSpool;
}

Result<std::vector<edgeconf::StatRecord>> Agent::readLocalStats() {
    HttpRequest req;
    req.url = std::string(kLocalStatsURL);
    req.direct = true;
    auto local = client.send(req);
    if (!local) return fail(Error::wrap("读取本地统计失败: ", local.error()));
    if (local->status != 200) return fail(cat("本地统计端点 HTTP ", local->status));
    auto batch = edgeconf::decodeStatsBatch(local->body);
    if (!batch) return fail(batch.error());
    lastBlacklisted = batch->Blacklisted;
    return std::move(batch->Records);
}

// The local endpoint forgets what it hands out, so records are on disk
// before any upload is tried, and leave the spool only once the control
// plane has answered 200. An upload whose answer never came may have been
// taken all the same; it is sent again, which can count it twice.
Status Agent::reportStats() {
    StatsSpool& pending = spool();
    Result<std::vector<edgeconf::StatRecord>> fresh;
    {
        StopSignalsHeld held;
        fresh = readLocalStats();
        if (fresh && !fresh->empty()) {
            pending.add(std::move(*fresh));
            if (auto st = pending.save(); !st) logLine("[agent] 统计暂存写入失败: " + st.error().message);
        }
    }

    size_t sent = 0;
    Status upload;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kMaxUploadsPerTick && !pending.empty(); ++i) {
        if (i > 0 && std::chrono::steady_clock::now() - started > kUploadTimePerTick) break;
        size_t n = pending.frontCount(kMaxUploadBytes);
        auto resp = authedReq("POST", MasterURL + "/api/node/stats", pending.uploadBody(n));
        if (!resp) {
            upload = fail(resp.error());
            break;
        }
        if (resp->status != 200) {
            upload = fail(cat("统计上报 HTTP ", resp->status));
            break;
        }
        pending.dropFront(n);
        sent += n;
    }
    if (sent > 0) {
        if (auto st = pending.save(); !st) logLine("[agent] 统计暂存写入失败: " + st.error().message);
        logLine(cat("[agent] 已上报 ", sent, " 条分钟统计"));
    }
    if (!upload) {
        Error e(cat(upload.error().message, "（", pending.size(), " 条分钟统计留待重发）"));
        e.cause = std::make_shared<const Error>(upload.error());
        upload = fail(std::move(e));
        // A failed read is the tick's error; the upload's must not go unsaid.
        if (!fresh) logLine("[agent] 统计上报失败: " + upload.error().message);
    }
    if (!fresh) return fail(fresh.error());
    return upload;
}

}  // namespace pavix::agent
