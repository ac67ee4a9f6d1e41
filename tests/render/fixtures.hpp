#pragma once

// Documents the render tests use, built in code so each shows exactly the
// fields it is about.

#include <string>
#include <string_view>
#include <vector>

#include "edgeconf/config.hpp"

namespace pavix::fixtures {

extern const char* const kTestCert;  // a self-signed certificate the server accepts
extern const char* const kTestKey;

// Golden documents, rendered and compared file by file.
std::vector<std::string> goldenNames();
edgeconf::Config golden(std::string_view name, std::string_view workdir);

// The document the real-server tests run: sites a.test and b.test share the
// plain origin, c.test and d.test reach the TLS origin through an upstream
// block and straight, with and without a configured Host; e.test and the
// site of kLongName serve HTTPS with kTestCert; v.test caches every page
// for 60 s over HTTP and HTTPS; 300 more sites of one name
// each, www.site-<n>.names.test, fill the server's table of host names.
inline constexpr std::string_view kLongName = "a-rather-long-host-name-for-a-shop.customer-example-company.com";
edgeconf::Config serverDoc(std::string_view workdir, int plainPort, int tlsPort);

edgeconf::Site site(int64_t id, std::vector<std::string> domains, std::string host, int64_t port);
edgeconf::CacheRule rule(std::string type, std::string value, int64_t ttl);
edgeconf::Config document(std::string_view workdir, std::vector<edgeconf::Site> sites);

}  // namespace pavix::fixtures
