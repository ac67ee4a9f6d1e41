#include "agent/stats_relay.hpp"

#include <signal.h>

#include <filesystem>

#include "agent/text.hpp"
#include "common/log.hpp"
#include "common/workdir_layout.hpp"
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
// node, and until they are in the spool nothing else has them. The run loop
// takes stop signals from a descriptor and waits for the lock; a caller on
// its own thread has them blocked here.
class StopSignalsHeld {
public:
    StopSignalsHeld() : unsaved_(unsavedRecordsLock()) {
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
    std::lock_guard<std::mutex> unsaved_;
    sigset_t previous_{};
    bool held_ = false;
};

}  // namespace

std::mutex& unsavedRecordsLock() {
    static std::mutex lock;
    return lock;
}

StatsRelay::StatsRelay(ControlPlane& controlPlane, std::string workdir)
    : controlPlane_(controlPlane), workdir_(std::move(workdir)) {}

StatsSpool& StatsRelay::spool() {
    if (!spool_) {
        spool_.emplace((std::filesystem::path(workdir_) / layout::kStatsSpool).string());
        if (auto st = spool_->load(); !st) logLine("[agent] " + st.error().message);
        else if (!spool_->empty())
            logLine(cat("[agent] 统计暂存中有 ", spool_->size(), " 条分钟统计待上报"));
    }
    return *spool_;
}

Result<std::vector<edgeconf::StatRecord>> StatsRelay::readLocal() {
    auto local = local_.stats();
    if (!local) return fail(Error::wrap("读取本地统计失败: ", local.error()));
    if (local->status != 200) return fail(cat("本地统计端点 HTTP ", local->status));
    auto batch = edgeconf::decodeStatsBatch(local->body);
    if (!batch) return fail(batch.error());
    lastBlacklisted_ = batch->Blacklisted;
    return std::move(batch->Records);
}

// An upload whose answer never came may have been taken all the same; it is
// sent again, which can count it twice.
Status StatsRelay::report() {
    StatsSpool& pending = spool();
    Result<std::vector<edgeconf::StatRecord>> fresh;
    {
        StopSignalsHeld held;
        fresh = readLocal();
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
        auto resp = controlPlane_.authedReq("POST", "/api/node/stats", pending.uploadBody(n));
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
