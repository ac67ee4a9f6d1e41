#include "agent/challenge_relay.hpp"

#include <filesystem>

#include "agent/text.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/workdir_layout.hpp"
#include "edgeconf/codec.hpp"

namespace pavix::agent {

ChallengeRelay::ChallengeRelay(std::string workdir) : workdir_(std::move(workdir)) {}

void ChallengeRelay::applyChallenge(const std::optional<edgeconf::Challenge>& challenge, edgeconf::Config* applied) {
    std::string token = challenge ? challenge->Token : std::string();
    if (token == lastChal_) return;
    if (!applied) {
        lastChal_ = std::move(token);
        return;
    }
    applied->Challenge = challenge;
    auto bytes = edgeconf::marshalCleanConfig(*applied);
    if (!bytes) {
        // The same document would fail the same way on every retry.
        lastChal_ = std::move(token);
        return;
    }
    // A full disk is retried by every heartbeat until the certificate can be
    // issued, and reported once.
    if (auto st = writeFile((std::filesystem::path(workdir_) / layout::kScriptsCopy).string(), *bytes,
                            {.atomic = true, .forceMode = false});
        !st) {
        if (!writeFailed_)
            logLine(cat("[agent] ACME 挑战写入失败，将在下次心跳重试: ", oneLine(st.error().message)));
        writeFailed_ = true;
        return;
    }
    writeFailed_ = false;
    lastChal_ = std::move(token);
}

}  // namespace pavix::agent
