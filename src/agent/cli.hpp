#pragma once

// The agent's command line. Options take one or two leading dashes, values as
// "-opt value" or "-opt=value"; a boolean never takes the next argument as its
// value. Parsing stops at the first non-option or after "--".

#include <cstdint>
#include <string>
#include <vector>

namespace pavix::agent {

struct Options {
    std::string master = "http://127.0.0.1:8080";
    std::string name = "node1";
    std::string token;
    std::string workdir = "/usr/local/pavix/node";
    std::string openresty = "openresty";
    bool dryRun = false;
    bool once = false;
    int64_t interval = 10;
    std::vector<std::string> rest;  // arguments after the options, ignored
};

struct ParseResult {
    enum Kind { Ok, Help, Bad } kind = Ok;
    Options options;
    std::string error;  // for Bad: what was wrong, without the usage text
};

ParseResult parseCommandLine(const std::vector<std::string>& args);

// Every option with its help text and default.
std::string usageText(const std::string& program);

}  // namespace pavix::agent
