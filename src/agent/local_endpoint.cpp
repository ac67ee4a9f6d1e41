#include "agent/local_endpoint.hpp"

namespace pavix::agent {

Result<HttpResponse> LocalEndpoint::get(std::string_view url) {
    HttpRequest req;
    req.url = std::string(url);
    req.direct = true;
    return client_.send(req);
}

bool LocalEndpoint::healthy() {
    auto resp = get(kHealthURL);
    return resp && resp->status == 200;
}

Result<HttpResponse> LocalEndpoint::stats() { return get(kLocalStatsURL); }

}  // namespace pavix::agent
