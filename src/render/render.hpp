#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "edgeconf/config.hpp"

namespace pavix::render {

// The connections each server worker takes, and the descriptors it needs to
// serve them all: two for each proxied connection (the visitor's and the
// origin's) and a reserve for the server's own files (logs, listening
// sockets, cached answers being sent).
inline constexpr int64_t kWorkerConnections = 20480;
inline constexpr int64_t kWorkerOpenFiles = 2 * kWorkerConnections + 1024;

// The hard limit on open files of this process, which every server it
// starts inherits.
int64_t hostOpenFileLimit();

// Rewrites the OpenResty work directory from a document, whole or not at
// all (see Update, which also lets the server test the set before the
// scripts see it). Returns the first error met. `openFileLimit` is the hard
// limit on open files the server will run under.
Status Render(const edgeconf::Config& cfg, std::string_view workdir, int64_t openFileLimit = hostOpenFileLimit());

}  // namespace pavix::render
