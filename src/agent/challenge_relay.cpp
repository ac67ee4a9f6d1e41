#include "agent/challenge_relay.hpp"

#include "agent/text.hpp"
#include "common/log.hpp"

namespace pavix::agent {

ChallengeRelay::ChallengeRelay(ConfigSync& sync) : sync_(sync) {}

void ChallengeRelay::applyChallenge(const std::optional<edgeconf::Challenge>& challenge) {
    std::string token = challenge ? challenge->Token : std::string();
    if (token == lastChal_) return;
    // A full disk is retried by every heartbeat until the certificate can be
    // issued, and reported once.
    if (auto st = sync_.setChallenge(challenge); !st) {
        if (!writeFailed_)
            logLine(cat("[agent] ACME 挑战写入失败，将在下次心跳重试: ", oneLine(st.error().message)));
        writeFailed_ = true;
        return;
    }
    writeFailed_ = false;
    lastChal_ = std::move(token);
}

}  // namespace pavix::agent
