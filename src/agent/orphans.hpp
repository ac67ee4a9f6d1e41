#pragma once

// Server processes that outlived their master: workers keep answering on the
// node's ports, but no reload reaches them and a new server cannot bind;
// cache processes would linger for ever.

#include <string>
#include <vector>

namespace pavix::agent {

// The server processes whose parent is no server master and which hold a
// file under `logDir` open (every process of a server keeps its error log
// open, so this names ours and no other server's).
std::vector<int> orphanedServerProcesses(const std::string& logDir);

// Whether the process holds a file under `dir` open.
bool holdsFileUnder(int pid, const std::string& dir);

}  // namespace pavix::agent
