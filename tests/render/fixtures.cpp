#include "fixtures.hpp"

#include <stdexcept>

namespace pavix::fixtures {

using namespace edgeconf;

const char* const kTestCert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBgDCCASegAwIBAgIUEgRuhKnvpbnLt9AvK1A7eTq6zYMwCgYIKoZIzj0EAwIw\n"
    "FTETMBEGA1UEAwwKcGF2aXgtdGVzdDAgFw0yNjEyMTUxNjExMzRaGA8yMTI2MTEy\n"
    "MTE2MTEzNFowFTETMBEGA1UEAwwKcGF2aXgtdGVzdDBZMBMGByqGSM49AgEGCCqG\n"
    "SM49AwEHA0IABB+mED56pTMfW9JpJ/+BC6L/yJuGR77RsftXasMhjIwGYAcSjNQj\n"
    "fxjPSLZWQh/Z/Aw7VIFFFU3F7Na5iGgJe8SjUzBRMB0GA1UdDgQWBBS7nl3/+GQH\n"
    "Bf6OWmRFJfkxZqztvjAfBgNVHSMEGDAWgBS7nl3/+GQHBf6OWmRFJfkxZqztvjAP\n"
    "BgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0cAMEQCICf3Z6UA9DGyumVhbr0k\n"
    "NdcVr4tBOipOX/jcwOV/oZ3gAiBn8uKTVDTBIbFwH3Lh+BByPNDzf5oyBdSY7LoA\n"
    "UBx2Ng==\n"
    "-----END CERTIFICATE-----\n";

const char* const kTestKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgG64W4vP/M9dS/zYQ\n"
    "a4t/rht8llZ3P0w7mG4upcY6r6ehRANCAAQfphA+eqUzH1vSaSf/gQui/8ibhke+\n"
    "0bH7V2rDIYyMBmAHEozUI38Yz0i2VkIf2fwMO1SBRRVNxezWuYhoCXvE\n"
    "-----END PRIVATE KEY-----\n";

Site site(int64_t id, std::vector<std::string> domains, std::string host, int64_t port) {
    Site s;
    s.ID = id;
    s.Domains = std::move(domains);
    s.Origin.Scheme = "http";
    s.Origins = std::vector<OriginConfig>{{std::move(host), port, 0, false}};
    s.Cache.Rules = std::vector<CacheRule>{};
    return s;
}

CacheRule rule(std::string type, std::string value, int64_t ttl) {
    return CacheRule{std::move(type), std::move(value), ttl};
}

Config document(std::string_view workdir, std::vector<Site> sites) {
    Config c;
    c.Version = 3;
    c.Global.ClientMaxBodySize = "50m";
    c.Global.CachePath = std::string(workdir) + "/cache";
    c.Global.CacheMaxSize = "2g";
    c.Sites = std::move(sites);
    return c;
}

namespace {

SSL certificate(bool forceHttps) {
    // Blank lines around the PEM text must not reach the files.
    return SSL{std::string("\n\n") + kTestCert + "\n\n\n", std::string(kTestKey) + "\r\n", forceHttps};
}

// The three server shapes, and every kind of cache rule.
Config shapes(std::string_view workdir) {
    Site plain = site(1, {"a.example.com", "www.a.example.com"}, "10.0.0.5", 8080);
    // One origin: balancing settings have nothing to act on, and rules of a
    // site that does not cache are ignored.
    plain.LBStrategy = "ip_hash";
    (*plain.Origins)[0].Weight = 5;
    (*plain.Origins)[0].Backup = true;
    plain.Cache.Enabled = false;
    plain.Cache.Rules->push_back(rule("ext", "jpg", 600));

    Site both = site(2, {"b.example.com"}, "10.0.0.6", 443);
    both.Origin.Scheme = "https";
    both.Origin.HostHeader = "origin.b.example.com";
    both.Cache.Enabled = true;
    both.Cache.Rules = std::vector<CacheRule>{
        rule("EXT", " JPG , png", 3600), rule("ext", "tar.gz", 60),   rule("ext", "jpg,,png", 0),
        rule("Prefix", "static", 600),   rule("prefix", "media/", 120),      rule("regex", ".*", 100),
    };
    both.SSL = certificate(false);

    Site redirect = site(3, {"c.example.com", "*.c.example.com"}, "10.0.0.7", 80);
    redirect.Cache.Enabled = true;
    redirect.Cache.Rules = std::vector<CacheRule>{rule("prefix", "/assets/", 86400)};
    redirect.SSL = certificate(true);

    return document(workdir, {plain, both, redirect});
}

// Balancing, IPv6 origins and a site described by the single-origin record.
Config origins(std::string_view workdir) {
    Site hashed = site(12, {"d.example.com"}, "10.0.1.1", 80);
    hashed.Origin.Scheme = "https";
    hashed.LBStrategy = "ip_hash";
    hashed.Origins->push_back({"10.0.1.2", 8443, 3, true});
    (*hashed.Origins)[0].Weight = 1;

    Site weighted = site(13, {"e.example.com"}, "10.0.2.1", 80);
    weighted.LBStrategy = "IP_HASH";  // not the exact text: round robin
    weighted.Origins->push_back({"10.0.2.2", 81, 2, false});
    weighted.Origins->push_back({"10.0.2.3", 82, 0, true});

    Site v6 = site(20, {"f.example.com"}, "2001:db8::10", 8080);
    v6.Cache.Enabled = true;
    v6.Cache.Rules = std::vector<CacheRule>{rule("ext", "css,js", 300)};

    Site v6multi = site(21, {"g.example.com"}, "[2001:db8::11]", 80);
    v6multi.Origins->push_back({"2001:db8::12", 8080, 4, false});

    Site legacy = site(30, {"h.example.com"}, "", 0);
    legacy.Origins = std::vector<OriginConfig>{};
    legacy.Origin.Host = "10.0.3.1";
    legacy.Origin.Port = 8000;

    return document(workdir, {hashed, weighted, v6, v6multi, legacy});
}

}  // namespace

std::vector<std::string> goldenNames() { return {"shapes", "origins", "trailing_slash"}; }

Config golden(std::string_view name, std::string_view workdir) {
    if (name == "shapes") return shapes(workdir);
    if (name == "origins") return origins(workdir);
    if (name == "trailing_slash") {
        Site s = site(5, {"slash.example.com"}, "10.0.5.1", 80);
        s.SSL = certificate(false);
        return document(workdir, {s});
    }
    throw std::invalid_argument("no golden document named " + std::string(name));
}

Config serverDoc(std::string_view workdir, int plainPort, int tlsPort) {
    std::vector<CacheRule> rules{rule("ext", "txt", 60)};

    Site a = site(101, {"a.test"}, "127.0.0.1", plainPort);
    a.Cache.Enabled = true;
    a.Cache.Rules = rules;
    Site b = site(102, {"b.test"}, "127.0.0.1", plainPort);
    b.Cache.Enabled = true;
    b.Cache.Rules = rules;

    Site c = site(103, {"c.test"}, "127.0.0.1", tlsPort);
    c.Origin.Scheme = "https";
    c.Origin.HostHeader = "origin-c.test";
    c.Origins->push_back({"127.0.0.1", tlsPort, 0, true});
    Site d = site(104, {"d.test"}, "127.0.0.1", tlsPort);
    d.Origin.Scheme = "https";

    Site e = site(105, {"e.test"}, "127.0.0.1", plainPort);
    e.SSL = SSL{kTestCert, kTestKey, false};
    // Longer than the server's default table of host names allows.
    Site f = site(106, {std::string(kLongName)}, "127.0.0.1", plainPort);
    f.SSL = SSL{kTestCert, kTestKey, false};

    // Pages cached under "/" over HTTP and HTTPS, for the visitors who try
    // to decide what the next one gets.
    Site v = site(107, {"v.test"}, "127.0.0.1", plainPort);
    v.SSL = SSL{kTestCert, kTestKey, false};
    v.Cache.Enabled = true;
    v.Cache.Rules = std::vector<CacheRule>{rule("prefix", "/", 60)};

    // Two names of one site, sent to its origin under one Host of its own.
    Site w = site(108, {"w.test", "www.w.test"}, "127.0.0.1", plainPort);
    w.Origin.HostHeader = "origin-w.test";
    w.Cache.Enabled = true;
    w.Cache.Rules = v.Cache.Rules;

    std::vector<Site> sites{a, b, c, d, e, f, v, w};
    // Enough names that the server's default table finds no size for them.
    for (int i = 0; i < 300; ++i)
        sites.push_back(site(1000 + i, {"www.site-" + std::to_string(i) + ".names.test"}, "127.0.0.1", plainPort));
    return document(workdir, std::move(sites));
}

}  // namespace pavix::fixtures
