#pragma once

#include <optional>
#include <string>

#include "edgeconf/config.hpp"

namespace pavix::agent {

// Hands the control plane's ACME challenge to the scripts, which answer it
// from their copy of the document: on every change of challenge token the
// copy is rewritten from the applied document with the new challenge (or
// without one). A token counts as relayed once it is written, so a write that
// failed is tried again with the next heartbeat.
class ChallengeRelay {
public:
    explicit ChallengeRelay(std::string workdir);

    // `applied` is the document the scripts' copy is written from; without
    // one there is nothing to write into, and the next sync's document
    // carries its own challenge.
    void applyChallenge(const std::optional<edgeconf::Challenge>& challenge, edgeconf::Config* applied);

    // The token the scripts' copy holds as far as the relay knows; empty for
    // none.
    const std::string& lastChal() const { return lastChal_; }

private:
    std::string workdir_;
    std::string lastChal_;
    // A failed write was logged; cleared by the next write that succeeds.
    bool writeFailed_ = false;
};

}  // namespace pavix::agent
