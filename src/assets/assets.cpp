/*
 * Exposes bytes linked into the executable as string views, without copying them: each pair of
 * begin and end symbols gives a start and, by subtraction, a length, so the data needs no
 * terminator. Lookups compare the full name, directory included.
 */
#include "assets/assets.hpp"

#include <array>

#define PAVIX_EMBEDDED(name)                              \
    extern "C" const char pavix_embed_##name##_begin[];   \
    extern "C" const char pavix_embed_##name##_end[];

PAVIX_EMBEDDED(mime_types)
PAVIX_EMBEDDED(geo_db)

#define PAVIX_VIEW(name)                                  \
    std::string_view(pavix_embed_##name##_begin,          \
                     static_cast<size_t>(pavix_embed_##name##_end - pavix_embed_##name##_begin))

// PAVIX_EMBEDDED for every script, and PAVIX_SCRIPT_FILES: their File entries.
#include "scripts.inc"

namespace pavix::assets {

std::optional<std::string_view> Resource::read(std::string_view name) const {
    for (const File& f : files_)
        if (f.name == name) return f.data;
    return std::nullopt;
}

const Resource& templates() {
    // Static because the Resource keeps only a span over the array, and callers keep views taken
    // from it.
    static const std::array<File, 1> files{{
        {"templates/mime.types", PAVIX_VIEW(mime_types)},
    }};
    static const Resource r(files);
    return r;
}

const Resource& scripts() {
    static const File files[] = {PAVIX_SCRIPT_FILES};
    static const Resource r(files);
    return r;
}

std::string_view geoDatabase() { return PAVIX_VIEW(geo_db); }

}  // namespace pavix::assets
