#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/control_plane.hpp"
#include "agent/edge_server.hpp"
#include "common/error.hpp"
#include "edgeconf/config.hpp"
#include "render/update.hpp"

namespace pavix::agent {

// Brings the work directory to the control plane's current document: fetch,
// decode, a staged change the server tests before it goes live, and a
// rollback of every file on any failure. A document that changes only what
// the scripts read (rules, lists, challenge) needs neither the test nor a
// reload: the scripts load their copy by themselves.
//
// It owns the applied document (in a dry run: the rendered one) and the
// scripts' copy written from it, so a refused document never reaches the
// scripts. The challenge relay changes that copy only through
// setChallenge, which may run on another thread while a sync runs.
class ConfigSync {
public:
    // The sync owns its connection to the control plane: a fetch runs
    // beside the run loop's exchanges.
    ConfigSync(ControlPlane controlPlane, EdgeServer& server, std::string workdir, bool dryRun);

    // One sync. A failure leaves the work directory as the running server
    // uses it; it is returned for the caller to log.
    Status syncOnce();

    // Puts the challenge (or none) into the scripts' copy of the applied
    // document at once, and into every document a later sync applies; a
    // sync under way carries it too. With no document applied yet there is
    // nothing to write and only the latter holds.
    Status setChallenge(const std::optional<edgeconf::Challenge>& challenge);

    // 0 until a document was applied. Safe to read while a sync runs.
    int64_t lastVersion() const { return lastVersion_.load(); }
    // The applied document, or nothing when no document was applied yet
    // (nor one found in the scripts' copy after a failed sync). Only while
    // no sync runs.
    const edgeconf::Config* lastCfg() const { return lastCfg_ ? &*lastCfg_ : nullptr; }

private:
    // The relayed challenge goes into the document when the relay has set
    // one; the staged copy is written again when that changed it.
    Status carryChallenge(edgeconf::Config& doc, render::Update& update);
    // Writes the scripts' copy of the applied document; copyLock_ held.
    Status writeCopy();

    ControlPlane controlPlane_;
    EdgeServer& server_;
    std::string workdir_;
    bool dryRun_;
    std::atomic<int64_t> lastVersion_ = 0;
    // Only the sync renders, one version at a time; the relay shares only
    // the scripts' copy's encoder, which takes turns by itself.
    render::WorkdirMemory memory_;
    // Held by every write of the scripts' copy and every change of the
    // applied document or the relayed challenge.
    std::mutex copyLock_;
    std::optional<edgeconf::Config> lastCfg_;
    // Set once the relay has spoken; until then a document's own challenge stands.
    std::optional<std::optional<edgeconf::Challenge>> relayed_;
};

// Records the applied version in <workdir>/state.json, for people and tools
// that look at the node; nothing reads it back.
Status saveState(std::string_view workdir, int64_t version);

}  // namespace pavix::agent
