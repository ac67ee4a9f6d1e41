#pragma once

// Agents built in the test process, with the settings the tests vary.

#include <chrono>
#include <string>

#include "agent/agent.hpp"

namespace agenttest {

inline pavix::agent::AgentSettings agentSettings(std::string masterURL, std::string token, std::string workdir,
                                                 std::string openresty, bool dryRun) {
    pavix::agent::AgentSettings s;
    s.masterURL = std::move(masterURL);
    s.name = "node1";
    s.token = std::move(token);
    s.workdir = std::move(workdir);
    s.openresty = std::move(openresty);
    s.dryRun = dryRun;
    s.interval = std::chrono::seconds(10);
    return s;
}

}  // namespace agenttest
