/*
 * Compares what lies in the live directories with what a render has and returns the names left
 * over; nothing is deleted here. The three stale functions each sort a copy of their keep list,
 * because the lookup is a binary search, and differ in how a file name becomes the key looked up.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "common/workdir_layout.hpp"
#include "render/internal.hpp"

namespace pavix::render {

// An absolute `name` would replace `dir` altogether, as the path operator "/" does.
std::string joinPath(std::string_view dir, std::string_view name) {
    return (std::filesystem::path(dir) / name).lexically_normal().string();
}

namespace {

// Lists the entries that are not directories; a listing that fails part
// way keeps what it found, since stale files are removed on a best effort.
std::vector<std::string> listFiles(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    // A directory that cannot be opened lists nothing, so nothing in it counts as stale.
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool isDir = e->d_type == DT_DIR;
        // Some file systems leave the type unknown, so it is asked for here. A symbolic link is
        // judged as itself, so even one to a directory is listed; so is an entry whose lstat
        // fails.
        if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
            struct stat st{};
            std::string full = dir + "/" + std::string(name);
            isDir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (!isDir) names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

bool contains(const std::vector<std::string>& sorted, std::string_view name) {
    return std::binary_search(sorted.begin(), sorted.end(), name);
}

}  // namespace

std::vector<std::string> staleSiteFiles(const std::string& sitesDir, const std::vector<std::string>& current) {
    std::vector<std::string> keep = current;
    std::sort(keep.begin(), keep.end());
    std::vector<std::string> stale;
    for (std::string& name : listFiles(sitesDir))
        if (name.starts_with(layout::kSiteFilePrefix) && !contains(keep, name)) stale.push_back(std::move(name));
    return stale;
}

std::vector<std::string> staleCertFiles(const std::string& certsDir, const std::vector<std::string>& keptBases) {
    std::vector<std::string> keep = keptBases;
    std::sort(keep.begin(), keep.end());
    std::vector<std::string> stale;
    for (std::string& name : listFiles(certsDir)) {
        // "site_7.crt.tmp" has the base "site_7.crt", so it goes even while
        // site 7 keeps its certificate.
        std::string_view base = name;
        if (size_t dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
        // A doubled dot is cut too: "site_7..key" becomes "site_7." and then "site_7".
        if (base.ends_with('.')) base.remove_suffix(1);
        if (base.starts_with(layout::kSiteFilePrefix) && !contains(keep, base)) stale.push_back(std::move(name));
    }
    return stale;
}

std::vector<std::string> staleScriptFiles(const std::string& luaDir, const std::vector<std::string>& current) {
    std::vector<std::string> keep = current;
    std::sort(keep.begin(), keep.end());
    std::vector<std::string> stale;
    std::error_code ec;
    namespace fs = std::filesystem;
    // A missing directory sets `ec` and the loop never starts; an error further on ends the walk
    // with the names found so far.
    for (fs::recursive_directory_iterator it(luaDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeErr;
        // The type check has an error code of its own, so one unreadable entry does not end the
        // walk.
        if (it->is_directory(typeErr) || it->path().extension() != ".lua") continue;
        std::string rel = it->path().lexically_relative(luaDir).string();
        if (!contains(keep, rel)) stale.push_back(std::move(rel));
    }
    return stale;
}

}  // namespace pavix::render
