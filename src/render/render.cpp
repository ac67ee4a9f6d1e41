#include "render/render.hpp"

namespace pavix::render {

Status loadTemplates() { return {}; }
Status Render(const edgeconf::Config&, std::string_view, const assets::Resource&) {
    return fail("Render: not built yet");
}
Status atomicWrite(const std::string&, std::string_view) { return fail("atomicWrite: not built yet"); }

}  // namespace pavix::render
