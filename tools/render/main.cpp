// pavix-render DOCUMENT WORKDIR
//
// Renders a configuration document held in a file into a work directory,
// exactly as the agent does after a fetch, without touching any server.
// Operators use it to inspect what a document would produce; the edge tests
// use it to build real work directories.

#include <cstdio>
#include <string>

#include "common/file.hpp"
#include "edgeconf/codec.hpp"
#include "render/render.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: pavix-render DOCUMENT WORKDIR\n", stderr);
        return 2;
    }
    auto body = pavix::readWholeFile(argv[1]);
    if (!body) {
        std::fprintf(stderr, "pavix-render: %s\n", body.error().message.c_str());
        return 1;
    }

    auto cfg = pavix::edgeconf::decodeConfig(*body);
    if (!cfg) {
        std::fprintf(stderr, "pavix-render: %s: %s\n", argv[1], cfg.error().message.c_str());
        return 1;
    }
    if (auto st = pavix::render::Render(*cfg, argv[2]); !st) {
        std::fprintf(stderr, "pavix-render: %s\n", st.error().message.c_str());
        return 1;
    }
    return 0;
}
