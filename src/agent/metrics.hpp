#pragma once

// Host metrics for the heartbeat. Each reader takes its source so it can be
// pointed at a fixture; an unreadable source yields zeros, never an error.

#include <cstdint>
#include <string>

namespace pavix::agent {

struct CpuSample {
    bool valid = false;
    double total = 0;
    double idle = 0;
};

// Busy share of the time since `last`, in percent, from the first line of a
// /proc/stat file; updates `last`. The first sample of a process gives 0.
double cpuPercent(CpuSample& last, const std::string& statPath = "/proc/stat");

struct MemInfo {
    uint64_t total = 0;
    uint64_t used = 0;
};
MemInfo memInfo(const std::string& meminfoPath = "/proc/meminfo");

struct DiskInfo {
    uint64_t total = 0;
    uint64_t used = 0;
};
// Size and used bytes of the filesystem holding `path`; blocks reserved for
// the superuser count as used.
DiskInfo diskInfo(const std::string& path);

}  // namespace pavix::agent
