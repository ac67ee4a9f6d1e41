#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "render/internal.hpp"
#include "render/render.hpp"

namespace pavix::render {

std::string osError(std::string_view op, std::string_view path, int err) {
    std::string msg(op);
    msg += ' ';
    msg += path;
    msg += ": ";
    msg += std::strerror(err);
    return msg;
}

std::string joinPath(std::string_view dir, std::string_view name) {
    // An empty directory adds nothing: the name stays relative instead of
    // landing at the file system's root.
    std::string joined(dir);
    if (!joined.empty()) joined += '/';
    joined += name;

    bool absolute = joined.starts_with('/');
    std::vector<std::string_view> parts;
    std::string_view rest = joined;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == ".." && !parts.empty() && parts.back() != "..") {
            parts.pop_back();
            continue;
        }
        if (part == ".." && absolute) continue;  // "/.." is "/"
        parts.push_back(part);
    }

    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    if (out.empty()) out = ".";
    return out;
}

Status makeDirs(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0755) == 0 || errno == EEXIST) continue;
        return fail(osError("mkdir", prefix, errno));
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(osError("stat", path, errno));
    if (!S_ISDIR(st.st_mode)) return fail(osError("mkdir", path, ENOTDIR));
    return {};
}

namespace {

Status writeAll(int fd, const std::string& path, std::string_view content) {
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(osError("write", path, errno));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return {};
}

Status writeFile(const std::string& path, std::string_view content, unsigned mode, bool forceMode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(osError("open", path, errno));
    // An existing file keeps its old mode through open(); a key must not.
    if (forceMode && ::fchmod(fd, mode) != 0) {
        int err = errno;
        ::close(fd);
        return fail(osError("chmod", path, err));
    }
    Status st = writeAll(fd, path, content);
    if (::close(fd) != 0 && st) return fail(osError("close", path, errno));
    return st;
}

}  // namespace

Status writeInPlace(const std::string& path, std::string_view content, unsigned mode, bool forceMode) {
    return writeFile(path, content, mode, forceMode);
}

Status atomicWrite(const std::string& path, std::string_view content) {
    std::string tmp = path + ".tmp";
    if (auto st = writeFile(tmp, content, 0644, false); !st) return st;
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(osError("rename", tmp, errno));
    return {};
}

namespace {

// Lists the entries that are not directories; a listing that fails part
// way keeps what it found, since stale files are removed on a best effort.
std::vector<std::string> listFiles(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool isDir = e->d_type == DT_DIR;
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
        if (name.starts_with("site_") && !contains(keep, name)) stale.push_back(std::move(name));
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
        if (base.ends_with('.')) base.remove_suffix(1);
        if (base.starts_with("site_") && !contains(keep, base)) stale.push_back(std::move(name));
    }
    return stale;
}

}  // namespace pavix::render
