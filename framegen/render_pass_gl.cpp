// The OpenGL back end as the renderer side of render passes.
#include "framegen/render_pass_runner.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_pass.h"
#include "render_gl/gl_settings.h"
#include "render_gl/gl_stereo.h"

namespace {

const char* gl_begin_reason() {
  GlPassBeginDiag d{};
  pass_begin_diag(&d);
  return d.reason;
}

const RenderPassRenderer kGl = {
    gl_render_pass_status, stereo_unavailable, gl_local_view_status,
    pass_begin,            stereo_begin,       local_view_begin,
    gl_begin_reason,       pass_end,           stereo_end,
    local_view_end,        pass_leaks,         pass_verify_vram,
    pass_note_cost,        pass_plan,          capture_readback,
    stereo_stage_reset,    stereo_reset,       stereo_publish,
    pass_set_flip_shown,   pass_service_presents, gl_perf_counter,
    gl_perf_frequency,
};

}  // namespace

const RenderPassRenderer* render_pass_gl_renderer() { return &kGl; }

// The renderer a pass uses when none was given: the back end while it has a context.
const RenderPassRenderer* render_pass_default_renderer() { return g_glb.context && g_glb.ready ? &kGl : nullptr; }
