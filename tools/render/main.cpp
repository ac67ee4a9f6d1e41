// pavix-render DOCUMENT WORKDIR
//
// Renders a configuration document held in a file into a work directory,
// exactly as the agent does after a fetch, without touching any server.
// Operators use it to inspect what a document would produce; the edge tests
// use it to build real work directories.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "edgeconf/codec.hpp"
#include "render/render.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: pavix-render DOCUMENT WORKDIR\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "pavix-render: cannot read %s\n", argv[1]);
        return 1;
    }
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    auto cfg = pavix::edgeconf::decodeConfig(body);
    if (!cfg) {
        std::fprintf(stderr, "pavix-render: %s: %s\n", argv[1], cfg.error().message.c_str());
        return 1;
    }
    if (auto st = pavix::render::Render(*cfg, argv[2], pavix::assets::scripts()); !st) {
        std::fprintf(stderr, "pavix-render: %s\n", st.error().message.c_str());
        return 1;
    }
    return 0;
}
