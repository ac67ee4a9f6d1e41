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
    // Set when the body broke off after the status arrived (closed early,
    // time-out); `body` then holds what was read.
    std::string bodyError;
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

// Far above the largest real document (10,000 sites with certificates take
// about 40 MB).
inline constexpr size_t kDefaultMaxBody = size_t{256} * 1024 * 1024;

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
    // A 200 reply whose body grows past this many bytes is refused while it
    // arrives, so a runaway peer cannot grow the agent's memory without end.
    void setMaxBody(size_t bytes) { maxBody_ = bytes; }
    size_t maxBody() const { return maxBody_; }

private:
    std::chrono::milliseconds timeout_;
    size_t maxBody_ = kDefaultMaxBody;
    void* handle_ = nullptr;  // CURL*
};

// "256 MB", or the count of bytes when it is no whole number of megabytes.
std::string describeSize(size_t bytes);

// The URL with any user information replaced by "***", for messages.
std::string redactURL(std::string_view url);

}  // namespace pavix::agent
