#include "agent/orphans.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "agent/procfs.hpp"

namespace pavix::agent {

bool holdsFileUnder(int pid, const std::string& dir) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkErr;
        const std::string name = std::filesystem::read_symlink(fd.path(), linkErr).string();
        if (!name.starts_with(dir)) continue;
        // The name is the one the process sees: in another mount namespace
        // (another node's container) the same path is another file. A log
        // removed while open (to free a full disk) has no name left to
        // compare, only the file system it lived on.
        struct stat held, ours;
        if (::stat(fd.path().c_str(), &held) != 0) continue;
        const bool removed = name.ends_with(" (deleted)");
        if (::stat(removed ? dir.c_str() : name.c_str(), &ours) != 0 || held.st_dev != ours.st_dev) continue;
        if (removed || held.st_ino == ours.st_ino) return true;
    }
    return false;
}

std::vector<int> orphanedServerProcesses(const std::string& logDir) {
    std::vector<int> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        int pid = 0;
        auto [end, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (perr != std::errc() || end != name.data() + name.size() || pid == ::getpid()) continue;
        if (!processTitle(pid).starts_with("nginx: ")) continue;
        auto status = processStatus(pid);
        if (!status || processTitle(status->parent).starts_with("nginx: master process")) continue;
        if (holdsFileUnder(pid, logDir)) pids.push_back(pid);
    }
    return pids;
}

}  // namespace pavix::agent
