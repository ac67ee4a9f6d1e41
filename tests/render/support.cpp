/*
 * Readies a rendered directory for a real server and has the server judge it. One helper
 * overwrites three Lua modules with near-empty ones; the other runs the launcher's test through a
 * shell pipe.
 */
#include "support.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>

namespace pavix::testsupport {

void installStubScripts(const std::string& workdir) {
    const std::string lua = workdir + "/conf/lua/";
    writeFile(lua + "pavix_init.lua",
              "local _M = {}\nfunction _M.init() end\nfunction _M.init_worker() end\nreturn _M\n");
    writeFile(lua + "pavix_access.lua", "local _M = {}\nfunction _M.access() end\nreturn _M\n");
    writeFile(lua + "pavix_stats.lua",
              "local _M = {}\nfunction _M.log() end\nfunction _M.serve() ngx.say('{}') end\nreturn _M\n");
}

int serverTest(const std::string& workdir, std::string& output) {
    std::filesystem::create_directories(workdir + "/logs");
    std::filesystem::create_directories(workdir + "/run");
    std::string cmd = "sh '" PAVIX_SOURCE_DIR "/scripts/openresty' -t -c '" + workdir + "/conf/nginx.conf' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::array<char, 4096> buf{};
    // The caller's string is cleared only once the pipe is open; after a failed popen it keeps its
    // old text.
    output.clear();
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) output.append(buf.data(), n);
    int status = ::pclose(p);
    // A child ended by a signal has no exit status and gives -1, like a failed popen.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace pavix::testsupport
