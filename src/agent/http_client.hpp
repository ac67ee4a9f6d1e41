#pragma once

// A small blocking HTTP client over libcurl. One client keeps one connection
// cache, so repeated exchanges with the control plane reuse their connection.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace pavix::agent {

struct HttpResponse {
    long status = 0;
    std::string body;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string_view> body;
    // Local node endpoints are reached directly; a proxy from the environment
    // must never see them.
    bool direct = false;
};

class HttpClient {
public:
    explicit HttpClient(std::chrono::milliseconds timeout);
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;

    // Any status is a response; only a failed exchange is an error. Redirects
    // are not followed: a 3xx is handed back like any other status, so the
    // request's credentials never travel to another host.
    Result<HttpResponse> send(const HttpRequest& req);

    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    std::chrono::milliseconds timeout_;
    void* handle_ = nullptr;  // CURL*
};

// The URL with any user information replaced by "***", for messages.
std::string redactURL(std::string_view url);

}  // namespace pavix::agent
