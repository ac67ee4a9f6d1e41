#include "assets/assets.hpp"

namespace pavix::assets {

std::optional<std::string_view> Resource::read(std::string_view name) const {
    for (const File& f : files_)
        if (f.name == name) return f.data;
    return std::nullopt;
}

const Resource& templates() { static const Resource r({}); return r; }
const Resource& scripts() { static const Resource r({}); return r; }
std::string_view geoDatabase() { return {}; }

}  // namespace pavix::assets
