#include "agent/orphans.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "common/file.hpp"

namespace pavix::agent {

namespace {

std::string title(int pid) {
    auto text = readWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
    return text ? *text : std::string();
}

int parentOf(int pid) {
    auto stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return 0;
    // "pid (name) S ppid ...": the name may hold spaces and parentheses.
    size_t paren = stat->rfind(')');
    if (paren == std::string::npos || paren + 4 >= stat->size()) return 0;
    int ppid = 0;
    std::from_chars(stat->data() + paren + 4, stat->data() + stat->size(), ppid);
    return ppid;
}

bool holdsFileUnder(const std::filesystem::path& proc, const std::string& dir) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc / "fd", ec)) {
        std::error_code linkErr;
        if (std::filesystem::read_symlink(fd.path(), linkErr).string().starts_with(dir)) return true;
    }
    return false;
}

}  // namespace

std::vector<int> orphanedServerProcesses(const std::string& logDir) {
    std::vector<int> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        int pid = 0;
        auto [end, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (perr != std::errc() || end != name.data() + name.size() || pid == ::getpid()) continue;
        if (!title(pid).starts_with("nginx: ") || title(parentOf(pid)).starts_with("nginx: master process")) continue;
        if (holdsFileUnder(entry.path(), logDir)) pids.push_back(pid);
    }
    return pids;
}

}  // namespace pavix::agent
