#include "agent/workdir_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "agent/text.hpp"
#include "common/file.hpp"

namespace pavix::agent {

// A record lock, not flock: the kernel tells a second agent the holder's
// pid (F_GETLK), so the refusal can name it even before the holder wrote it
// into the file. Nothing else in the agent opens the file, so no close of
// another descriptor can drop the lock.
Result<WorkdirLock> WorkdirLock::acquire(std::string_view workdir) {
    if (auto st = makeDirectories(std::string(workdir)); !st) return fail(st.error());
    const std::string path = (std::filesystem::path(workdir) / kAgentLockFile).string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(osError("open", path, errno));
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &whole) != 0) {
        int err = errno;
        if (err != EACCES && err != EAGAIN) {
            ::close(fd);
            return fail(osError("lock", path, err));
        }
        struct flock holder = whole;
        const bool known = ::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK;
        ::close(fd);
        return fail(cat("工作目录 ", workdir, " 已由另一个 pavix-agent 进程使用（PID ",
                        known ? std::to_string(holder.l_pid) : std::string("未知"), "，锁文件 ", path,
                        "），本进程退出"));
    }
    const std::string pid = cat(::getpid(), "\n");
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds all the same; the pid is only for people.
    }
    return WorkdirLock(fd);
}

WorkdirLock::~WorkdirLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace pavix::agent
