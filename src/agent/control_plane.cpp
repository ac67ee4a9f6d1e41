/*
 * Sends the node's authenticated requests to the control plane and shortens reply bodies for error
 * messages; judging a reply's status is left to the caller.
 */
#include "agent/control_plane.hpp"

#include "agent/text.hpp"
#include "common/text.hpp"

namespace pavix::agent {

namespace {
constexpr size_t kErrorBodyLimit = 512;
}  // namespace

ControlPlane::ControlPlane(std::string_view baseURL, std::string token, std::chrono::milliseconds timeout)
    : token_(std::move(token)), client_(timeout) {
    while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
    baseURL_ = std::string(baseURL);
}

Result<HttpResponse> ControlPlane::authedReq(std::string_view method, std::string_view path,
                                             std::optional<std::string_view> body) {
    HttpRequest req;
    req.method = std::string(method);
    req.url = cat(baseURL_, path);
    req.headers = {"Authorization: Bearer " + token_, "Content-Type: application/json"};
    req.body = body;
    return client_.send(req);
}

std::string readAll(std::string_view body) {
    // Cut before trimming, so leading white space counts towards the limit.
    return std::string(trimSpace(body.substr(0, kErrorBodyLimit)));
}

}  // namespace pavix::agent
