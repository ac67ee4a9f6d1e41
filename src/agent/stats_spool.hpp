#pragma once

// Minute records that the control plane has not accepted yet. They live in
// a file of the work directory, so an agent restart keeps them, and leave
// it only once an upload holding them was answered 200.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "edgeconf/stats.hpp"

namespace pavix::agent {

// About three hours of a node with 2,000 sites, days of a small one.
inline constexpr size_t kStatsSpoolMaxBytes = size_t{64} << 20;

class StatsSpool {
public:
    StatsSpool(std::string path, size_t maxBytes = kStatsSpoolMaxBytes);

    // Reads what an earlier run left. A missing file is an empty spool; an
    // unreadable one is renamed to "<path>.bad" (so nothing is overwritten
    // that someone may want to look at) and reported.
    Status load();

    // Appends records, oldest minute first. Past the bound the oldest
    // records go, each drop reported by one log line.
    void add(std::vector<edgeconf::StatRecord> records);

    // Writes the spool whole through a temporary file and a rename, synced,
    // so a crash at any point leaves either the old or the new content. An
    // empty spool removes the file.
    Status save() const;

    // How many of the oldest records fit one upload body of at most
    // maxBody bytes (at least one, when there is any).
    size_t frontCount(size_t maxBody) const;
    // The upload body of the first n records.
    std::string uploadBody(size_t n) const;
    void dropFront(size_t n);

    bool empty() const { return records_.empty(); }
    size_t size() const { return records_.size(); }
    size_t bytes() const { return bytes_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    size_t maxBytes_;
    std::deque<edgeconf::StatRecord> records_;
    size_t bytes_ = 0;  // encoded size of records_, commas included
};

}  // namespace pavix::agent
