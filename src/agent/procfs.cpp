/*
 * Reads one file under /proc for each question and turns a failed read into an empty answer, so
 * callers have no error to handle.
 */
#include "agent/procfs.hpp"

#include <charconv>

#include "common/file.hpp"

namespace pavix::agent {

std::optional<ProcessStatus> processStatus(int pid) {
    auto stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    // "pid (name) S ppid ...": the name may hold spaces and parentheses.
    size_t paren = stat->rfind(')');
    // In "7 (a) b) S 1" the last ')' is at index 7, so the state is at 9 and the parent starts at
    // 11.
    if (paren == std::string::npos || paren + 2 >= stat->size()) return std::nullopt;
    ProcessStatus status;
    status.state = (*stat)[paren + 2];
    if (paren + 4 < stat->size()) std::from_chars(stat->data() + paren + 4, stat->data() + stat->size(), status.parent);
    return status;
}

std::string processTitle(int pid) {
    auto text = readWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
    return text ? *text : std::string();
}

}  // namespace pavix::agent
