#pragma once

#include <optional>
#include <string>

#include "agent/config_sync.hpp"
#include "edgeconf/config.hpp"

namespace pavix::agent {

// Hands the control plane's ACME challenge to the scripts, which answer it
// from their copy of the document: on every change of challenge token the
// sync puts the new challenge (or none) into that copy, at once, whatever a
// sync is doing. A token counts as relayed once it is written, so a write
// that failed is tried again with the next heartbeat.
class ChallengeRelay {
public:
    explicit ChallengeRelay(ConfigSync& sync);

    void applyChallenge(const std::optional<edgeconf::Challenge>& challenge);

    // The token the scripts' copy holds as far as the relay knows; empty for
    // none.
    const std::string& lastChal() const { return lastChal_; }

private:
    ConfigSync& sync_;
    std::string lastChal_;
    // A failed write was logged; cleared by the next write that succeeds.
    bool writeFailed_ = false;
};

}  // namespace pavix::agent
