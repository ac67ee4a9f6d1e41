#pragma once

// Scratch directories and plain file access for the tests of every area.

#include <filesystem>
#include <string>
#include <string_view>

namespace pavix::testsupport {

// A fresh directory under the system's temporary directory, readable by the
// server's workers (they run as another user), removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// The whole content; empty when the file cannot be read (one not written
// yet, a process gone from /proc).
std::string readFile(const std::filesystem::path& path);
// Creates the missing parent directories too.
void writeFile(const std::filesystem::path& path, std::string_view content);
// Also a dangling symbolic link.
bool exists(const std::filesystem::path& path);
// Permission bits, or 0 when the file is missing.
unsigned fileMode(const std::filesystem::path& path);

}  // namespace pavix::testsupport
