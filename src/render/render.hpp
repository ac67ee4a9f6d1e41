#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "edgeconf/config.hpp"

namespace pavix::render {

// Rewrites the OpenResty work directory from a document, whole or not at
// all (see Update, which also lets the server test the set before the
// scripts see it). Returns the first error met.
Status Render(const edgeconf::Config& cfg, std::string_view workdir);

}  // namespace pavix::render
