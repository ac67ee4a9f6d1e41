#pragma once

// Helpers shared by the render tests: the server run on a rendered directory.

#include <string>

#include "support/files.hpp"

namespace pavix::testsupport {

// Replaces the request scripts with modules that do nothing, so a server
// test judges the generated configuration alone.
void installStubScripts(const std::string& workdir);

// Runs the launcher's configuration test; returns its exit status and
// leaves its output in `output`.
int serverTest(const std::string& workdir, std::string& output);

}  // namespace pavix::testsupport
