#pragma once

// Read-only resources carried inside the agent: the MIME table, the request
// scripts and the geolocation database. They are linked in at build time so
// the agent needs nothing beside itself on an edge host.

#include <optional>
#include <span>
#include <string_view>

namespace pavix::assets {

struct File {
    std::string_view name;  // e.g. "lua/pavix_init.lua", "templates/mime.types"
    std::string_view data;
};

// A named set of embedded files.
class Resource {
public:
    explicit constexpr Resource(std::span<const File> files) : files_(files) {}
    std::optional<std::string_view> read(std::string_view name) const;
    std::span<const File> files() const { return files_; }

private:
    std::span<const File> files_;
};

const Resource& templates();    // "templates/mime.types"
const Resource& scripts();      // every file under lua/, named "lua/pavix_init.lua", "lua/pavix/waf.lua", ...
std::string_view geoDatabase(); // the ip2region database

}  // namespace pavix::assets
