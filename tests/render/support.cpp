#include "support.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace pavix::testsupport {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pavix-render-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    // Server workers run as another user and must reach the scripts.
    ::chmod(tmpl.c_str(), 0755);
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, std::string_view content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

unsigned fileMode(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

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
    output.clear();
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) output.append(buf.data(), n);
    int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace pavix::testsupport
