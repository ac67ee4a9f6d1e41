#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "agent/http_client.hpp"
#include "common/error.hpp"

namespace pavix::agent {

inline constexpr std::chrono::seconds kControlPlaneTimeout{15};

// The control plane as the node speaks to it: every request goes to a path
// under its base URL and carries the node's bearer token and a JSON content
// type. One instance is one connection cache; exchanges that run beside each
// other need one each.
class ControlPlane {
public:
    // Trailing slashes of the base URL are dropped, since every path starts
    // with one.
    ControlPlane(std::string_view baseURL, std::string token,
                 std::chrono::milliseconds timeout = kControlPlaneTimeout);

    Result<HttpResponse> authedReq(std::string_view method, std::string_view path,
                                   std::optional<std::string_view> body = std::nullopt);

    const std::string& baseURL() const { return baseURL_; }
    // The time-out and the bound on a reply's body.
    HttpClient& client() { return client_; }

private:
    std::string baseURL_;
    std::string token_;
    HttpClient client_;
};

// Not the whole body: a trimmed 512-byte excerpt of an error reply, for the
// message that reports it (white space cut at both ends).
std::string readAll(std::string_view body);

}  // namespace pavix::agent
