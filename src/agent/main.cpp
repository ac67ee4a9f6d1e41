// pavix-agent: keeps one edge node's OpenResty configured, running and
// reporting on behalf of the control plane.

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/cli.hpp"
#include "agent/text.hpp"
#include "common/log.hpp"
#include "render/render.hpp"

namespace {

[[noreturn]] void fatal(const std::string& message) {
    pavix::logLine(pavix::agent::oneLine(message));
    std::exit(1);
}

// Test-only: PAVIX_TEST_STATS_PERIOD_MS shortens the statistics timer so the
// end-to-end tests need not wait a minute, and PAVIX_TEST_CHILD_LIMIT_MS
// shortens every OpenResty step's time limit so a hung step need not take a
// minute either. Operators have no reason to set them.
std::chrono::milliseconds millisecondsFromEnvironment(const char* name, std::chrono::milliseconds fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (*end != '\0' || ms <= 0) return fallback;
    return std::chrono::milliseconds(ms);
}

// Every server the agent starts inherits its limit on open files, and a
// service gets a soft limit of 1,024 unless its unit says otherwise: a worker
// then holds about 500 proxied visitors, and one client with idle
// connections can shut the node. The soft limit goes up to the hard one,
// and a hard limit below what the connections need is named once.
void raiseOpenFileLimit(bool startsServers) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised{limit.rlim_max, limit.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
            pavix::logLine(pavix::agent::cat("[agent] 无法把文件描述符上限从 ", static_cast<uint64_t>(limit.rlim_cur),
                                             " 提高到 ", static_cast<uint64_t>(limit.rlim_max), ": ",
                                             std::strerror(errno)));
    }
    using pavix::render::kWorkerConnections;
    using pavix::render::kWorkerOpenFiles;
    const auto hard = static_cast<int64_t>(limit.rlim_max);
    if (!startsServers || limit.rlim_max == RLIM_INFINITY || hard >= kWorkerOpenFiles) return;
    pavix::logLine(pavix::agent::cat(
        "[agent] 文件描述符硬上限为 ", hard, "，低于 worker_connections ", kWorkerConnections, " 所需的 ",
        kWorkerOpenFiles, "（每个代理连接两个，另加服务器自身的文件）：每个 OpenResty worker 约可代理 ",
        std::max<int64_t>(0, (hard - (kWorkerOpenFiles - 2 * kWorkerConnections)) / 2),
        " 个连接；请调高上限（systemd 单元的 LimitNOFILE）"));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pavix::agent;
    // Writes to a peer that went away must fail as errors, not end the agent.
    ::signal(SIGPIPE, SIG_IGN);
    // A parent that left SIGCHLD ignored would have the kernel reap our
    // children, and no OpenResty step could then report its exit status.
    ::signal(SIGCHLD, SIG_DFL);

    std::string program = argc > 0 ? argv[0] : "pavix-agent";
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    ParseResult parsed = parseCommandLine(args);
    if (parsed.kind == ParseResult::Help) {
        std::fputs(usageText(program).c_str(), stderr);
        return 0;
    }
    if (parsed.kind == ParseResult::Bad) {
        std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), usageText(program).c_str());
        return 2;
    }
    const Options& o = parsed.options;
    if (o.token.empty()) fatal("必须提供 -token（在主控「节点管理」添加节点后获取）");
    // The token travels in a request header; a line break in it would end
    // that header and let the rest pose as headers of its own.
    for (unsigned char c : o.token)
        if (c < 0x20 || c == 0x7f) fatal("-token 含有控制字符（如换行），无法作为请求头发送");

    // Seconds beyond what a millisecond count holds are clamped; such a
    // period is for ever in practice.
    constexpr int64_t kMaxSeconds = std::chrono::milliseconds::max().count() / 1000;
    int64_t seconds = o.interval > kMaxSeconds    ? kMaxSeconds
                      : o.interval < -kMaxSeconds ? -kMaxSeconds
                                                  : o.interval;
    ChildLimits limits;
    if (const char* v = std::getenv("PAVIX_TEST_CHILD_LIMIT_MS"); v && *v) {
        auto limit = millisecondsFromEnvironment("PAVIX_TEST_CHILD_LIMIT_MS", limits.test);
        limits = {limit, limit};
    }
    auto agent = Agent::New(o.master, o.name, o.token, o.workdir, o.openresty, o.dryRun, std::chrono::seconds(seconds),
                            limits, millisecondsFromEnvironment("PAVIX_TEST_STATS_PERIOD_MS", kDefaultStatsPeriod));
    // A second agent on a work directory says so and nothing else. A work
    // directory that does not exist yet is locked once it is made.
    if (auto st = agent->holdWorkdir(/*create=*/false); !st) fatal("[agent] 退出: " + st.error().message);
    raiseOpenFileLimit(!o.dryRun);
    if (o.once) {
        if (auto st = agent->RunOnce(); !st) fatal("[agent] 同步失败: " + st.error().message);
        return 0;
    }
    auto st = agent->Run();
    fatal("[agent] 退出: " + (st ? std::string("run loop ended") : st.error().message));
}
