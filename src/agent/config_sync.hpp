#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/control_plane.hpp"
#include "agent/edge_server.hpp"
#include "common/error.hpp"
#include "edgeconf/config.hpp"

namespace pavix::agent {

// Brings the work directory to the control plane's current document: fetch,
// decode, a staged change the server tests before it goes live, and a
// rollback of every file on any failure. It keeps the applied document (in
// a dry run: the rendered one) and its version; the challenge relay writes
// the scripts' copy from that document, so a refused one never reaches the
// scripts.
class ConfigSync {
public:
    // The sync owns its connection to the control plane: a fetch runs
    // beside the run loop's exchanges.
    ConfigSync(ControlPlane controlPlane, EdgeServer& server, std::string workdir, bool dryRun);

    // One sync. A failure leaves the work directory as the running server
    // uses it; it is returned for the caller to log.
    Status syncOnce();

    // 0 until a document was applied.
    int64_t lastVersion() const { return lastVersion_; }
    // The applied document, or nothing when no document was applied yet
    // (nor one found in the scripts' copy after a failed sync).
    const edgeconf::Config* lastCfg() const { return lastCfg_ ? &*lastCfg_ : nullptr; }
    edgeconf::Config* lastCfg() { return lastCfg_ ? &*lastCfg_ : nullptr; }

private:
    ControlPlane controlPlane_;
    EdgeServer& server_;
    std::string workdir_;
    bool dryRun_;
    int64_t lastVersion_ = 0;
    std::optional<edgeconf::Config> lastCfg_;
};

// Records the applied version in <workdir>/state.json, for people and tools
// that look at the node; nothing reads it back.
Status saveState(std::string_view workdir, int64_t version);

}  // namespace pavix::agent
