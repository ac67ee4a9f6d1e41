#pragma once

// Helpers shared by the render tests: scratch directories and file access.

#include <string>
#include <string_view>

namespace pavix::testsupport {

// A fresh directory under the system's temporary directory, removed by the
// destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view content);
bool exists(const std::string& path);
unsigned fileMode(const std::string& path);

// Replaces the request scripts with modules that do nothing, so a server
// test judges the generated configuration alone.
void installStubScripts(const std::string& workdir);

// Runs the launcher's configuration test; returns its exit status and
// leaves its output in `output`.
int serverTest(const std::string& workdir, std::string& output);

}  // namespace pavix::testsupport
