#pragma once

#include <chrono>
#include <string_view>

#include "agent/http_client.hpp"
#include "common/error.hpp"

namespace pavix::agent {

// The server's node-local endpoint: its health answer and the statistics it
// hands out. Reached directly, never through a proxy, and without the
// control plane's headers. One instance is one connection; a thread needs
// its own.
class LocalEndpoint {
public:
    explicit LocalEndpoint(std::chrono::milliseconds timeout) : client_(timeout) {}

    // GET /health answers 200.
    bool healthy();
    // GET /stats: the completed minutes, which the server forgets once handed out.
    Result<HttpResponse> stats();

private:
    Result<HttpResponse> get(std::string_view path);

    HttpClient client_;
};

}  // namespace pavix::agent
