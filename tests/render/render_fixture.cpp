// render-fixture golden NAME WORKDIR
// render-fixture server WORKDIR PLAIN_PORT TLS_PORT
//
// Renders one of the test documents into a work directory, for the tests
// that run a real server.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixtures.hpp"
#include "render/render.hpp"
#include "support.hpp"

int main(int argc, char** argv) {
    using namespace pavix;
    edgeconf::Config cfg;
    std::string workdir;
    std::string kind = argc > 1 ? argv[1] : "";
    if (kind == "golden" && argc == 4) {
        workdir = argv[3];
        cfg = fixtures::golden(argv[2], workdir);
    } else if (kind == "server" && argc == 5) {
        workdir = argv[2];
        cfg = fixtures::serverDoc(workdir, std::atoi(argv[3]), std::atoi(argv[4]));
    } else {
        std::fputs("usage: render-fixture golden NAME WORKDIR | server WORKDIR PLAIN_PORT TLS_PORT\n", stderr);
        return 2;
    }
    if (auto st = render::Render(cfg, workdir); !st) {
        std::fprintf(stderr, "render-fixture: %s\n", st.error().message.c_str());
        return 1;
    }
    testsupport::installStubScripts(workdir);
    return 0;
}
