#include "assets/assets.hpp"

#include <array>

#define PAVIX_EMBEDDED(name)                              \
    extern "C" const char pavix_embed_##name##_begin[];   \
    extern "C" const char pavix_embed_##name##_end[];

PAVIX_EMBEDDED(mime_types)
PAVIX_EMBEDDED(lua_init)
PAVIX_EMBEDDED(lua_access)
PAVIX_EMBEDDED(lua_stats)
PAVIX_EMBEDDED(lua_geo)
PAVIX_EMBEDDED(geo_db)

#define PAVIX_VIEW(name)                                  \
    std::string_view(pavix_embed_##name##_begin,          \
                     static_cast<size_t>(pavix_embed_##name##_end - pavix_embed_##name##_begin))

namespace pavix::assets {

std::optional<std::string_view> Resource::read(std::string_view name) const {
    for (const File& f : files_)
        if (f.name == name) return f.data;
    return std::nullopt;
}

const Resource& templates() {
    static const std::array<File, 1> files{{
        {"templates/mime.types", PAVIX_VIEW(mime_types)},
    }};
    static const Resource r(files);
    return r;
}

const Resource& scripts() {
    static const std::array<File, 4> files{{
        {"lua/pavix_init.lua", PAVIX_VIEW(lua_init)},
        {"lua/pavix_access.lua", PAVIX_VIEW(lua_access)},
        {"lua/pavix_stats.lua", PAVIX_VIEW(lua_stats)},
        {"lua/pavix_geo.lua", PAVIX_VIEW(lua_geo)},
    }};
    static const Resource r(files);
    return r;
}

std::string_view geoDatabase() { return PAVIX_VIEW(geo_db); }

}  // namespace pavix::assets
