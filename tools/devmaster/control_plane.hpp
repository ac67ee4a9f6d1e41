#pragma once

// The node API of the development control plane: configuration fetch,
// heartbeat and statistics upload, each behind the node's bearer token.

#include <fstream>
#include <mutex>
#include <string>

#include "document_source.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace pavix::devmaster {

struct Settings {
    std::string documentPath;
    std::string challengePath;
    std::string reportLogPath;
    std::string token;
};

class ControlPlane {
public:
    explicit ControlPlane(Settings settings);

    // Opens the report log for appending; the first failure ends start-up.
    Status open();

    // Answers one request of any method and path.
    void handle(const httplib::Request& req, httplib::Response& res);

private:
    void serveConfig(const httplib::Request& req, httplib::Response& res);
    void serveHeartbeat(const httplib::Request& req, httplib::Response& res);
    void serveStats(const httplib::Request& req, httplib::Response& res);
    void appendReport(const char* kind, const httplib::Request& req, const std::string& body,
                      const std::string& extra);

    Settings settings_;
    DocumentSource document_;
    std::ofstream reportLog_;
    std::string lastChallengeProblem_;
    std::mutex mutex_;  // the server's threads share the files and the version
};

// Compares in time that depends only on the expected token's length, so the
// reply time tells a guesser nothing about how much of a guess was right.
bool tokenMatches(const std::string& expected, const std::string& given);

}  // namespace pavix::devmaster
