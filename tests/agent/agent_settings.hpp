#pragma once

// Agents built in the test process, with the settings the tests vary.

#include <chrono>
#include <string>

#include "agent/agent.hpp"

namespace agenttest {

inline pavix::agent::AgentSettings agentSettings(std::string masterURL, std::string token, std::string workdir,
                                                 std::string openresty, bool dryRun) {
    pavix::agent::AgentSettings s;
    s.MasterURL = std::move(masterURL);
    s.Name = "node1";
    s.Token = std::move(token);
    s.Workdir = std::move(workdir);
    s.Openresty = std::move(openresty);
    s.DryRun = dryRun;
    s.Interval = std::chrono::seconds(10);
    return s;
}

}  // namespace agenttest
