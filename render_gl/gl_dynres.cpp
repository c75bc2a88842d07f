/*
 * Moves the emulated VRAM picture from one internal scale to another while the program runs.
 * gl_dynres_arm has to succeed first: it links three programs, makes a 1x staging surface and sets
 * the ceiling without which a change is refused. gl_change_resolution then drains queued work,
 * shrinks the old surface into staging, parks the display and drawing areas in the backend's
 * scratch surface, fills the new surface from staging and lays the parked areas over it. A request
 * made during a render pass waits in dynres_pending until gl_dynres_after_present. The scale, the
 * surfaces and the pending level are shared through g_glb.
 */
#include "render_gl/gl_dynres.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "config/env_table.h"
#include "geometry/display_geometry.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_pass.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_ring_ops.h"
#include "render_gl/gl_shaders.h"
#include "render_gl/gl_wide.h"

namespace {

// Top-left sample of each s x s block.
const char* const kDownsample = R"(#version 330 core
uniform sampler2D u_hr;
uniform int u_s;
out vec4 o;
void main() { o = texelFetch(u_hr, ivec2(gl_FragCoord.xy) * u_s, 0); }
)";
// Each target pixel from its 1x pixel.
const char* const kUpsample = R"(#version 330 core
uniform sampler2D u_src;
uniform int u_s;
out vec4 o;
void main() { o = texelFetch(u_src, ivec2(gl_FragCoord.xy) / u_s, 0); }
)";
// A 1x pixel keeps its sub-pixel detail, stretched or squeezed from u_old to u_new samples.
const char* const kRescale = R"(#version 330 core
uniform sampler2D u_src;
uniform int u_old;
uniform int u_new;
uniform ivec2 u_off;
uniform ivec2 u_src_off;
out vec4 o;
void main() {
  ivec2 d = ivec2(gl_FragCoord.xy) - u_off;
  ivec2 b = d / u_new;
  ivec2 r = d - b * u_new;
  o = texelFetch(u_src, u_src_off + b * u_old + (r * u_old) / u_new, 0);
}
)";

GLuint s_down = 0, s_up = 0, s_rescale = 0;
GlSurface s_staging;
GlDynResStats s_stats{};

// The two programs name their sampler differently, hence the choice by program. Nothing is unbound
// here, unlike in gl_rescale_pass; gl_change_resolution does that once at its end.
void pass(GLuint program, GLuint fbo, int x, int y, int w, int h, GLuint texture, int s) {
  gl_begin_fullscreen_pass(program, fbo, x, y, w, h, texture);
  g_gl.Uniform1i(g_gl.GetUniformLocation(program, program == s_down ? "u_hr" : "u_src"), 0);
  g_gl.Uniform1i(g_gl.GetUniformLocation(program, "u_s"), s);
  glDrawArrays(GL_TRIANGLES, 0, 3);
}

struct Rect {
  int x, y, w, h, sx;  // 1x VRAM rectangle and its column in the scratch surface
};

// Step 6.2: the display area, then the drawing area unless it lies inside the display.
int choose_rects(Rect out[2]) {
  DisplayGeometry g{};
  get_display_geometry(&g);
  int a[4];
  gl_direct_get_draw_area(&a[0], &a[1], &a[2], &a[3]);
  // The corners are inclusive: 0 and 319 give a width of 320. Reversed corners give zero or less,
  // and the area is ignored.
  const bool area_ok = a[2] - a[0] + 1 > 0 && a[3] - a[1] + 1 > 0;
  Rect r[2];
  int n = 0;
  if (!g.disabled && g.width && g.height) {
    r[n++] = {int(g.display_x), int(g.display_y), int(g.width), int(g.height), 0};
    // An inclusive corner is compared with an exclusive edge, hence the strict test on the far
    // sides.
    const bool inside = a[0] >= r[0].x && a[1] >= r[0].y && a[2] < r[0].x + r[0].w && a[3] < r[0].y + r[0].h;
    if (area_ok && !inside) r[n++] = {a[0], a[1], a[2] - a[0] + 1, a[3] - a[1] + 1, 0};
  } else if (area_ok) {
    r[n++] = {a[0], a[1], a[2] - a[0] + 1, a[3] - a[1] + 1, 0};
  }
  int k = 0;
  for (int i = 0; i < n; ++i) {
    Rect c = r[i];
    // The far edges are taken before x and y move, so clipping at the left also shortens the
    // rectangle: x -8 with width 320 ends at 312 and becomes x 0, width 312. A rectangle left
    // empty is dropped, so the count can be 0.
    const int x1 = std::min(c.x + c.w, 1024), y1 = std::min(c.y + c.h, 512);
    c.x = std::max(c.x, 0), c.y = std::max(c.y, 0), c.w = x1 - c.x, c.h = y1 - c.y;
    if (c.w > 0 && c.h > 0) out[k++] = c;
  }
  return k;
}

}  // namespace

// x, y, w and h are 1x pixels, but sx and sy are samples of the texture. Each pixel's block is
// resampled by integer division: from 4 to 2 samples, target sample 1 reads 1 * 4 / 2 = 2; from 2
// to 4, target sample 3 reads 3 * 2 / 4 = 1.
void gl_rescale_pass(GLuint texture, int sx, int sy, int old_scale, GLuint fbo, int x, int y, int w, int h,
                     int new_scale) {
  if (!s_rescale) return;
  gl_begin_fullscreen_pass(s_rescale, fbo, x * new_scale, y * new_scale, w * new_scale, h * new_scale, texture);
  g_gl.Uniform1i(g_gl.GetUniformLocation(s_rescale, "u_src"), 0);
  g_gl.Uniform1i(g_gl.GetUniformLocation(s_rescale, "u_old"), old_scale);
  g_gl.Uniform1i(g_gl.GetUniformLocation(s_rescale, "u_new"), new_scale);
  // gl_FragCoord counts from the corner of the framebuffer, so the shader needs the target origin
  // to find its place inside the rectangle.
  g_gl.Uniform2i(g_gl.GetUniformLocation(s_rescale, "u_off"), x * new_scale, y * new_scale);
  g_gl.Uniform2i(g_gl.GetUniformLocation(s_rescale, "u_src_off"), sx, sy);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  g_gl.BindVertexArray(0);
  g_gl.UseProgram(0);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

int gl_dynres_arm() {
  GlBackendState& b = g_glb;
  // Once armed, the first ceiling stands. Reading vram_scale again after a step down would lower
  // the ceiling to the current level.
  if (b.dynres_ceiling) return b.dynres_ceiling;
  if (!b.ready || b.hires_window || b.dual_raster || b.vram_scale < 2) return 0;
  if (!s_down) s_down = gl_link_program(kGlFullscreenVertex, kDownsample, 0);
  if (!s_up) s_up = gl_link_program(kGlFullscreenVertex, kUpsample, 0);
  if (!s_rescale) s_rescale = gl_link_program(kGlFullscreenVertex, kRescale, 0);
  if (!s_down || !s_up || !s_rescale) return 0;
  int w = 0, h = 0;
  if (!gl_ensure_surface(&s_staging.texture, nullptr, &s_staging.framebuffer, &w, &h, 1024, 512, GL_RGBA8, GL_RGBA,
                         GL_UNSIGNED_BYTE))
    return 0;
  s_staging.width = w, s_staging.height = h;
  b.dynres_ceiling = b.vram_scale;
  return b.dynres_ceiling;
}

void gl_dynres_forget() {
  // GL objects can be deleted only while the context exists; the handles are cleared either way,
  // so a later arm builds new ones.
  if (g_glb.context) {
    for (GLuint p : {s_down, s_up, s_rescale})
      if (p) g_gl.DeleteProgram(p);
    if (s_staging.framebuffer) g_gl.DeleteFramebuffers(1, &s_staging.framebuffer);
    if (s_staging.texture) glDeleteTextures(1, &s_staging.texture);
  }
  s_down = s_up = s_rescale = 0;
  s_staging = GlSurface{};
}

int gl_get_dynres_ceiling() { return g_glb.dynres_wish && g_glb.ready ? g_glb.dynres_ceiling : 0; }

GlDynResStats gl_get_dynres_stats() { return s_stats; }

int dyn_step(int level) {
  GlBackendState& b = g_glb;
  if (!b.ready || !b.dynres_ceiling) {
    if (b.ready && b.hires_window) ++s_stats.refused;
    return 0;
  }
  level = std::clamp(level, 1, b.dynres_ceiling);
  gl_sync("dyn_step");
  // An explicit step replaces a level still waiting for a present. The call below can set a new
  // one if a render pass is active, and then returns 0.
  b.dynres_pending = 0;
  return gl_change_resolution(level) && b.vram_scale == level ? 1 : 0;
}

void gl_dynres_after_present() {
  GlBackendState& b = g_glb;
  if (!b.dynres_pending) return;
  // The level is taken and cleared before the call, because the change may defer itself again and
  // write dynres_pending.
  const int level = b.dynres_pending;
  b.dynres_pending = 0;
  gl_change_resolution(level);
}

int gl_change_resolution(int level) {
  GlBackendState& b = g_glb;
  if (!b.dynres_ceiling || !b.ready || !b.context || b.hires_window) {
    ++s_stats.refused;
    return 0;
  }
  // Out-of-range levels are clamped, not refused: with a ceiling of 4, level 0 becomes 1 and level
  // 9 becomes 4.
  const int s = b.vram_scale, t = std::min(b.dynres_ceiling, std::max(1, level));
  if (t == s) return 1;
  if (b.render_pass_active) {
    ++s_stats.deferred;
    b.dynres_pending = t;
    return 0;
  }
  static int timing = -1;
  if (timing < 0) {
    timing = env_flag(EnvVar::PSX_DYNRES_TIMING) ? 1 : 0;
  }
  // Without the timing flag there is no glFinish, so the times cover only the CPU side of the
  // calls.
  const auto stamp = [] {
    if (timing) glFinish();
    return SDL_GetPerformanceCounter();
  };
  const uint64_t t0 = SDL_GetPerformanceCounter();
  // Drain.
  gl_flush_batches(kFlushSiteCaller);
  // The queues must be empty before the surface is read: work still waiting would be missing from
  // both the 1x copy and the saved rectangles.
  gl_drawlist_flush();
  gl_flush_pending_uploads();
  const uint64_t t1 = stamp();
  // The 1x copy and the rectangles kept at full detail.
  pass(s_down, s_staging.framebuffer, 0, 0, 1024, 512, b.vram.texture, s);
  Rect rects[2];
  int n = choose_rects(rects);
  int total_w = 0, max_h = 0;
  for (int i = 0; i < n; ++i) {
    // The rectangles sit side by side in the scratch, in samples. At s = 4, widths 320 and 256
    // start at columns 0 and 1280, and total_w is 2304.
    rects[i].sx = total_w;
    total_w += rects[i].w * s;
    max_h = std::max(max_h, rects[i].h * s);
  }
  // If the scratch cannot take them, the change still goes on, and these areas come back with 1x
  // detail only.
  if (n && !gl_refuse_oversize(b.scratch.texture, &b.scratch.width, &b.scratch.height, total_w, max_h,
                               "copy/stencil scratch", &b.scratch_refused_logged))
    n = 0;
  for (int i = 0; i < n; ++i) {
    const Rect& r = rects[i];
    gl_blit_rect(b.vram.framebuffer, b.scratch.framebuffer, r.x * s, r.y * s, r.sx, 0, r.w * s, r.h * s);
  }
  const uint64_t t2 = stamp();
  // Reseed a new surface at t.
  GlSurface fresh;
  int fw = 0, fh = 0;
  const bool made = gl_ensure_surface(&fresh.texture, &fresh.renderbuffer, &fresh.framebuffer, &fw, &fh, 1024 * t,
                                      512 * t, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE) != 0;
  const GLuint rb = fresh.renderbuffer;
  if (!made) {
    if (fresh.framebuffer) g_gl.DeleteFramebuffers(1, &fresh.framebuffer);
    if (fresh.texture) glDeleteTextures(1, &fresh.texture);
    if (rb) g_gl.DeleteRenderbuffers(1, &rb);
    // The old surface can still serve when it is large enough: going from 4 to 2, the picture then
    // uses a 2048x1024 part of it. Only a level above allocated_scale has to fail, and it leaves
    // the old surface in use.
    if (b.allocated_scale < t) {
      ++s_stats.refused;
      std::printf("corvael: dynamic resolution %dx -> %dx refused (the surface could not be allocated)\n", s, t);
      std::fflush(stdout);
      return 0;
    }
  } else {
    // The old surface may go now, since its picture is already in staging and scratch.
    g_gl.DeleteFramebuffers(1, &b.vram.framebuffer);
    glDeleteTextures(1, &b.vram.texture);
    g_gl.DeleteRenderbuffers(1, &b.vram.renderbuffer);
    b.vram.texture = fresh.texture, b.vram.renderbuffer = rb, b.vram.framebuffer = fresh.framebuffer;
    b.vram.width = 1024 * t, b.vram.height = 512 * t;
    b.allocated_scale = t;
    ++s_stats.vram_reallocations;
    g_gl.BindFramebuffer(GL_FRAMEBUFFER, b.vram.framebuffer);
    // glClear obeys the scissor and the stencil mask, so both are opened to reach the whole new
    // surface.
    glDisable(GL_SCISSOR_TEST);
    glClearStencil(0);
    glStencilMask(0xFF);
    glClearDepth(1.0);
    glClear(GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
  pass(s_up, b.vram.framebuffer, 0, 0, 1024 * t, 512 * t, s_staging.texture, t);
  const uint64_t t3 = stamp();
  // The kept rectangles back at full detail.
  for (int i = 0; i < n; ++i) {
    const Rect& r = rects[i];
    gl_rescale_pass(b.scratch.texture, r.sx, 0, s, b.vram.framebuffer, r.x, r.y, r.w, r.h, t);
  }
  const uint64_t t4 = stamp();
  // The native-wide surfaces follow the level with their pictures: the displayed frame stays wide.
  if (g_gl_wide.width > 0) gl_wide_rescale_all(t);
  // Scratch size for the new level.
  const int sw = t <= 2 ? 1024 * t : 2048, sh = t <= 2 ? 512 * t : std::min(512 * t, 2048);
  // The reallocation discards the scratch contents, so it must follow the return of the
  // rectangles. The wanted size is 1024x512 at level 1, 2048x1024 at 2, 2048x1536 at 3 and
  // 2048x2048 from 4 up.
  if (b.scratch.width < sw || b.scratch.height < sh) {
    glBindTexture(GL_TEXTURE_2D, b.scratch.texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, sw, sh, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    b.scratch.width = sw, b.scratch.height = sh;
  }
  g_gl.UseProgram(0);
  g_gl.BindVertexArray(0);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  const uint64_t t5 = stamp();
  // The new scale is published only after the pictures have moved; until here vram_scale still
  // names the old one.
  b.vram_scale = b.effective_scale = t;
  b.display_shift = gl_shift_for_scale(t);
  gl_init_primitive_uniforms(gl_shift_for_scale(t));
  gl_mask_stencil_full(b.vram.framebuffer, 1024 * t, 512 * t);
  gl_present_invalidate();
  ++s_stats.changes;
  gl_pass_invalidate();
  s_stats.last_from = s, s_stats.last_to = t;
  s_stats.saved_rectangles = n;
  const double ms = 1000.0 / double(SDL_GetPerformanceFrequency());
  s_stats.total_ms = double(stamp() - t0) * ms;
  s_stats.drain_ms = double(t1 - t0) * ms;
  s_stats.copy_reseed_ms = double(t3 - t1) * ms;
  s_stats.rects_back_ms = double(t4 - t3) * ms;
  s_stats.wide_ms = double(t5 - t4) * ms;
  if (timing) {
    std::printf("corvael: dynamic resolution %dx -> %dx in %.2f ms (drain %.2f, 1x+rects %.2f, reseed %.2f, rects back "
                "%.2f, wide %.2f)\n",
                s, t, s_stats.total_ms, double(t1 - t0) * ms, double(t2 - t1) * ms, double(t3 - t2) * ms,
                double(t4 - t3) * ms, double(t5 - t4) * ms);
    std::fflush(stdout);
  }
  return 1;
}

void gl_dynres_hold_framegen(int kind, double seconds) {
  if (!g_gl_fg.enabled) return;
  const char* reason;
  if (kind == 1) {
    if (g_gl_fg.method == 1) return;
    reason = "dynres over budget";
    if (seconds <= 0) seconds = 0.1;
  } else {
    reason = "dynres stepped down";
    // With method 1 a step down holds for at most 0.05 s, so a request of 0.2 is cut to 0.05.
    if (g_gl_fg.method == 1 && seconds > 0.05) seconds = 0.05;
    if (seconds <= 0) seconds = 0.1;
  }
  gl_fg_publish_hold(reason, seconds);
}
