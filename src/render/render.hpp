#pragma once

#include <string>
#include <string_view>

#include "assets/assets.hpp"
#include "common/error.hpp"
#include "edgeconf/config.hpp"

namespace pavix::render {

// Prepares the process-wide text generators; called once at agent start.
Status loadTemplates();

// Rewrites the OpenResty work directory from a document, whole or not at
// all (see Update, which also lets the server test the set before the
// scripts see it). Returns the first error met.
Status Render(const edgeconf::Config& cfg, std::string_view workdir,
              const assets::Resource& scripts);

// Writes the whole content to path + ".tmp", then renames it over path.
Status atomicWrite(const std::string& path, std::string_view content);

}  // namespace pavix::render
