#include "common/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace pavix {
namespace {

std::unexpected<Error> osFailure(std::string_view op, std::string_view path, int err) {
    return fail(osError(op, path, err));
}

// Many pieces go in one call; a short write resumes where it stopped.
Status writeAll(int fd, const std::string& path, std::span<const std::string_view> pieces) {
    constexpr size_t kBatch = 1024;  // the kernel's limit on pieces in one call
    iovec batch[kBatch];
    size_t next = 0;  // the first piece not yet written whole
    size_t skip = 0;  // how much of it was written
    while (next < pieces.size()) {
        size_t n = 0;
        for (size_t i = next; i < pieces.size() && n < kBatch; ++i) {
            size_t from = i == next ? skip : 0;
            if (pieces[i].size() == from) continue;
            batch[n++] = {const_cast<char*>(pieces[i].data() + from), pieces[i].size() - from};
        }
        if (n == 0) break;
        ssize_t written = ::writev(fd, batch, static_cast<int>(n));
        if (written < 0) {
            if (errno == EINTR) continue;
            return osFailure("write", path, errno);
        }
        auto left = static_cast<size_t>(written);
        while (next < pieces.size() && left >= pieces[next].size() - skip) {
            left -= pieces[next].size() - skip;
            skip = 0;
            ++next;
        }
        skip += left;
    }
    return {};
}

// Fills an open file and closes it, whatever happens.
Status fill(int fd, const std::string& path, std::span<const std::string_view> pieces, WriteOptions options) {
    // open() keeps the mode of a file that exists.
    Status st = !options.forceMode || ::fchmod(fd, options.mode) == 0 ? writeAll(fd, path, pieces)
                                                                       : osFailure("chmod", path, errno);
    if (st && options.atomic && ::fsync(fd) != 0) st = osFailure("fsync", path, errno);
    if (::close(fd) != 0 && st) st = osFailure("close", path, errno);
    return st;
}

}  // namespace

std::string osError(std::string_view op, std::string_view path, int err) {
    std::string msg(op);
    msg += ' ';
    msg += path;
    msg += ": ";
    msg += std::strerror(err);
    return msg;
}

Result<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return osFailure("open", path, errno);
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return osFailure("read", path, err);
    }
    ::close(fd);
    return out;
}

Status writeFile(const std::string& path, std::string_view content, WriteOptions options) {
    return writeFile(path, std::span<const std::string_view>(&content, 1), options);
}

Status writeFile(const std::string& path, std::span<const std::string_view> pieces, WriteOptions options) {
    if (!options.atomic) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode);
        if (fd < 0) return osFailure("open", path, errno);
        return fill(fd, path, pieces, options);
    }
    // One name a target: what a crash left there is overwritten by the next
    // write instead of piling up beside it.
    std::string tmp = path + ".tmp";
    // The leftover goes first, whatever it is, so that a link planted under
    // the name cannot send the content and the mode into another file:
    // O_EXCL follows no link, and fails if one comes back in between.
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (fd < 0) return osFailure("open", tmp, errno);
    if (auto st = fill(fd, tmp, pieces, options); !st) {
        ::unlink(tmp.c_str());
        return st;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return osFailure("rename " + tmp + " to", path, err);
    }
    return {};
}

Status makeDirectories(const std::string& path) {
    // One level at a time: a failure names the level that is in the way,
    // not the directory below it that could not be made.
    std::filesystem::path prefix;
    for (const auto& part : std::filesystem::path(path)) {
        prefix /= part;
        if (part.empty() || part == prefix.root_path()) continue;
        const std::string level = prefix.string();
        if (::mkdir(level.c_str(), 0755) == 0) continue;
        int err = errno;
        struct stat st {};
        if (::stat(level.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return osFailure("mkdir", level, err == EEXIST ? ENOTDIR : err);
    }
    return {};
}

}  // namespace pavix
