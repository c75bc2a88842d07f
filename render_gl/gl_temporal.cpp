#include "render_gl/gl_temporal.h"

#include <cstdio>
#include <cstdlib>

#include "render_gl/gl_backend.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_ring.h"
#include "render_gl/gl_ring_ops.h"

GlTemporalState g_gl_temporal;

namespace {

int store_mode(int mode) { return mode == 1 || mode == 2 ? mode : 0; }

const char* mode_name(int mode) {
  if (mode == 1) return "change-adaptive blend";
  if (mode == 2) return "hold, in-between frames from render passes";
  return "linear blend";
}

}  // namespace

void gl_temporal_reset_state() {
  g_gl_temporal.frames_captured = 0;
  ++g_gl_temporal.resets;
}

int set_interpolation(int on, int blend_mode, double host_rate, double wanted_rate, double guest_rate) {
  gl_sync("set_interpolation");
  GlTemporalState& t = g_gl_temporal;
  double rate = wanted_rate > 0 ? wanted_rate : host_rate;
  if (guest_rate > rate) rate = guest_rate;
  if (!(guest_rate >= 1 && guest_rate <= 1000 && rate <= 1000)) on = 0;
  on = on ? 1 : 0;
  const char* d = std::getenv("PSX_GL_INTERP_DIAG");
  t.diag = d && d[0] && d[0] != '0';
  const double g = on ? guest_rate : 0, r = on ? rate : 0;
  if (on != t.on || g != t.guest_rate || r != t.present_rate) gl_temporal_reset_state();
  t.on = on, t.host_rate = host_rate, t.blend_mode = store_mode(blend_mode);
  t.present_rate = r, t.guest_rate = g;
  if (on)
    std::printf("corvael: GL temporal frame blending enabled: %.1f presents/s from %.3f guest frames/s on the main "
                "thread (%s; no motion vectors)\n",
                rate, guest_rate, mode_name(t.blend_mode));
  else
    std::printf("corvael: GL temporal frame blending disabled (host %.1f Hz)\n", host_rate);
  std::fflush(stdout);
  return on;
}

void set_interpolation_blend(int blend_mode) {
  gl_sync("set_interpolation_blend");
  g_gl_temporal.blend_mode = store_mode(blend_mode);
}

void set_interpolation_source(int source) {
  gl_sync("set_interpolation_source");
  GlTemporalState& t = g_gl_temporal;
  source = source == 1 ? 1 : 0;
  if (source != t.flip_source) gl_temporal_reset_state();
  t.flip_source = source;
  if (t.on && source == 1) {
    std::printf("corvael: GL temporal blending follows guest frame flips (flip-aware source)\n");
    std::fflush(stdout);
  }
}

void gl_reset_interpolation_direct(int suspend) {
  suspend = suspend ? 1 : 0;
  if (suspend != g_gl_temporal.suspended) gl_temporal_reset_state();
  g_gl_temporal.suspended = suspend;
}

void gl_reset_interpolation(int suspend) {
  if (gl_can_record()) {
    if (void* p = gl_ring_reserve(kOpInterpReset, 0, 4)) {
      const int32_t v = suspend;
      __builtin_memcpy(p, &v, 4);
      gl_ring_commit();
    }
    return;
  }
  gl_reset_interpolation_direct(suspend);
}

int gl_interpolation_enabled() {
  // This build has no XR bridge: no session is ever active.
  if (!g_glb.context || !g_gl_temporal.on) return 0;
  return g_gl_temporal.suspended ? 0 : 1;
}

void interpolation_diag(uint32_t* on, uint32_t* suspended, uint32_t* frames, double* host_rate, double* present_rate,
                        uint64_t* temporal_presents) {
  gl_sync("interpolation_diag");
  const GlTemporalState& t = g_gl_temporal;
  if (on) *on = uint32_t(t.on);
  if (suspended) *suspended = uint32_t(t.suspended);
  if (frames) *frames = t.frames_captured;
  if (host_rate) *host_rate = t.host_rate;
  if (present_rate) *present_rate = t.present_rate;
  if (temporal_presents) *temporal_presents = t.temporal_presents;
}

void gl_temporal_draw(GLuint prev, GLuint curr, float alpha) {
  const GLuint p = g_glb.temporal_program;
  if (!p) return;
  g_gl.UseProgram(p);
  g_gl.ActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, prev);
  g_gl.ActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, curr);
  g_gl.Uniform1i(g_gl.GetUniformLocation(p, "u_prev"), 0);
  g_gl.Uniform1i(g_gl.GetUniformLocation(p, "u_curr"), 1);
  g_gl.Uniform1f(g_gl.GetUniformLocation(p, "u_alpha"), alpha);
  g_gl.Uniform1i(g_gl.GetUniformLocation(p, "u_blend_mode"), g_gl_temporal.blend_mode == 1 ? 1 : 0);
  g_gl.Uniform1f(g_gl.GetUniformLocation(p, "u_gamma"), get_post_gamma());
  g_gl.Uniform4f(g_gl.GetUniformLocation(p, "u_uv_rect"), 0.f, 0.f, 1.f, 1.f);
  g_gl.BindVertexArray(g_glb.present_vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  g_gl.BindVertexArray(0);
  g_gl.ActiveTexture(GL_TEXTURE0);
  g_gl.UseProgram(0);
}
