// A build without the OpenGL back end: passes have no renderer side unless one is given.
#include "framegen/render_pass_runner.h"

const RenderPassRenderer* render_pass_gl_renderer() { return nullptr; }
const RenderPassRenderer* render_pass_default_renderer() { return nullptr; }
