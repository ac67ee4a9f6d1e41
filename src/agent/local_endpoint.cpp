/*
 * Both public calls share one getter for node-local URLs; a failed exchange counts as unhealthy,
 * whereas stats() hands its error to the caller.
 */
#include "agent/local_endpoint.hpp"

#include "common/workdir_layout.hpp"

namespace pavix::agent {

Result<HttpResponse> LocalEndpoint::get(std::string_view path) {
    HttpRequest req;
    req.url = layout::localEndpointURL(path);
    req.direct = true;
    return client_.send(req);
}

bool LocalEndpoint::healthy() {
    auto resp = get(layout::kHealthPath);
    return resp && resp->status == 200;
}

Result<HttpResponse> LocalEndpoint::stats() { return get(layout::kStatsPath); }

}  // namespace pavix::agent
