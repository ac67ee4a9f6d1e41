#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/local_endpoint.hpp"
#include "common/error.hpp"

namespace pavix::agent {

// How long each OpenResty step may take before it is killed, as hung. Both
// read the whole configuration: at 10,000 sites, on two cores busy with other
// work, the test took 4 minutes and the start 7. A reload is a signal to the
// master and runs no child.
struct ChildLimits {
    std::chrono::milliseconds test{std::chrono::minutes(20)};
    std::chrono::milliseconds start{std::chrono::minutes(20)};
};

// How much lower than the agent the configuration test runs. The server's
// start is not lowered: its master and workers would keep it.
inline constexpr int kTestNiceness = 10;

// The node's OpenResty as the agent drives it: the configuration test, a
// reload or a start, the health probe, and whether a master of this work
// directory's server lives. The processes and /proc are reached through
// process.hpp, procfs.hpp and orphans.hpp.
//
// A sync on its own thread and the run loop share one instance: the health
// probe is safe from both; everything else is used by one of them at a time.
class EdgeServer {
public:
    EdgeServer(std::string executable, std::string workdir, ChildLimits limits = {});

    // The server's test of the configuration as it will run (-t).
    Status test();
    // Reloads the master of ours, or starts a server when none runs. The
    // master is signalled directly: the configuration it is to read was
    // tested just before, and a "-s reload" would parse it all once more
    // only to find the pid file.
    Status reloadOrStart();
    // Tests the configuration, then reloads the running server or starts one.
    Status reloadEdge();
    // Whether the node-local health endpoint answers 200 within the probe's
    // time-out.
    bool edgeAlive();
    // Starts the server when nothing answers and no master of ours lives,
    // and says in the log why a start failed.
    void keepRunning();
    // The pid of a live server master named by the pid file, or 0.
    int master() const;

private:
    // Sends the reload signal to the master of ours.
    Status signalReload();
    // Asks the processes of this work directory's server that lost their
    // master to go; false when there were none.
    bool retireOrphans();
    // The main configuration file every OpenResty invocation names.
    std::string confPath() const;
    std::string pidPath() const;
    // Where the server's logs are, as its processes' open files name it.
    std::string absoluteLogDir() const;

    std::string executable_;
    std::string workdir_;
    ChildLimits limits_;
    // The probe must not wait behind the control plane's time-out.
    LocalEndpoint probe_{std::chrono::seconds(2)};
    std::mutex probeLock_;
    // A live master that does not answer was logged once.
    bool slowReported_ = false;
};

}  // namespace pavix::agent
