/*
 * Gives tests scratch directories and whole-file access: failing to create a directory throws,
 * while an unreadable file comes back as an empty or zero result.
 */
#include "support/files.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace pavix::testsupport {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pavix-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl must be writable and holds the real name
    // afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + " failed");
    ::chmod(tmpl.c_str(), 0755);
    path_ = tmpl;
}

TempDir::~TempDir() {
    // With an error_code, a filesystem error during removal cannot throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& path, std::string_view content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool exists(const std::filesystem::path& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

unsigned fileMode(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // The mask strips the file type: 0100644 gives 0644.
    return st.st_mode & 07777;
}

}  // namespace pavix::testsupport
