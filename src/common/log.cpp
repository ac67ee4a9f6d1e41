/*
 * Builds the whole line in memory, then passes it straight to the descriptor, with no stdio buffer
 * to flush.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <ctime>
#include <string>

namespace pavix {

void logLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

    std::string line;
    line.reserve(n + message.size() + 1);
    line.append(stamp, n).append(message).push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, left);
        // A short write resumes at the first unsent byte; an error drops the rest of the line.
        if (w <= 0) break;
        p += w;
        left -= static_cast<size_t>(w);
    }
}

}  // namespace pavix
