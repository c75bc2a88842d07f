// The presents, the presentation settings, the letterbox fit, the unchanged-frame skip, the final
// step with its probe ring, and the present tail that every present ends in.
#include "render_gl/gl_present.h"
#include "render_gl/gl_post.h"

#include <SDL3/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/env_table.h"
#include "debug/debug_hooks.h"
#include "debug/guest_profile.h"
#include "debug/host_timing.h"
#include "geometry/display_geometry.h"
#include "host/frame_pacing.h"
#include "host/screenshot.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_dynres.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_hires.h"
#include "render_gl/gl_pgxp.h"
#include "render_gl/gl_present_thread.h"
#include "render_gl/gl_ring.h"
#include "render_gl/gl_ring_ops.h"
#include "render_gl/gl_stereo.h"
#include "render_gl/gl_temporal.h"
#include "render_gl/gl_threaded.h"
#include "render_gl/gl_wide.h"
#include "savestate/osd.h"

// Everything not set here starts at zero. A last_kind of -1 equals no present kind, so the
// unchanged-frame skip cannot apply before a first present.
GlPresentState g_glpres = [] {
  GlPresentState s{};
  s.aspect_w = 4;
  s.aspect_h = 3;
  s.gamma = 1.0f;
  s.last_kind = -1;
  s.thread_slots = 3;
  return s;
}();

namespace {

int min_i(int a, int b) { return a < b ? a : b; }
int max_i(int a, int b) { return a > b ? a : b; }

// `PSX_GL_PRESENT_PROBE`, read once: on when its first character is '1'.
bool probe_samples_on() {
  static int on = -1;
  if (on < 0) {
    on = env_flag(EnvVar::PSX_GL_PRESENT_PROBE);
  }
  return on != 0;
}

// Gives 0 x 0 when there is no window.
void drawable_size(int* w, int* h) {
  *w = *h = 0;
  if (g_glb.window) SDL_GetWindowSizeInPixels(g_glb.window, w, h);
}

// True when the picture hides the whole window, so that neither a clear nor a bezel would be seen.
bool covers(const GlViewport& vp, int w, int h) { return vp.x <= 0 && vp.y <= 0 && vp.x + vp.w >= w && vp.y + vp.h >= h; }

}  // namespace

// Puts the window into a known state for drawing. The scissor test goes off before the clear
// because glClear obeys it.
void gl_present_bind_window(int w, int h, bool clear) {
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glViewport(0, 0, w, h);
  if (!clear) return;
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
}

namespace {

// The countdown is the number of presents that must still be drawn in full; the unchanged-frame
// skip waits until it reaches 0.
void lower_countdown() {
  if (g_glpres.countdown > 0) --g_glpres.countdown;
}

// Keeps the low 16 bits: -5 stays -5, while 70000 becomes 4464.
int16_t cut16(int v) { return int16_t(uint16_t(uint32_t(v))); }

// Whether any tile under columns x1..x2 and lines y1..y2 is marked (an empty rectangle: none).
bool tiles_marked(int x1, int y1, int x2, int y2) {
  if (x2 < x1 || y2 < y1) return false;
  // A tile is 16 x 16, so 1024 columns fill the 64 bits of one band: columns 0..319 are bits
  // 0..19. Callers clamp to 0..1023 and 0..511, which keeps the shifts and the band index in
  // range.
  const int c0 = x1 >> 4, c1 = x2 >> 4;
  // Shifting a 64-bit value by 64 is undefined, so the full width gets its own case. Bits 4 to 7
  // give (1 << 4) - 1 = 15, moved up to 0xF0.
  const uint64_t bits = (c1 - c0 == 63 ? ~0ull : ((1ull << (c1 - c0 + 1)) - 1)) << c0;
  for (int band = y1 >> 4; band <= y2 >> 4; ++band)
    if (g_glc.tiles[band] & bits) return true;
  return false;
}

void clear_tiles(int x1, int y1, int x2, int y2) {
  if (x2 < x1 || y2 < y1) return;
  const int c0 = x1 >> 4, c1 = x2 >> 4;
  const uint64_t bits = (c1 - c0 == 63 ? ~0ull : ((1ull << (c1 - c0 + 1)) - 1)) << c0;
  for (int band = y1 >> 4; band <= y2 >> 4; ++band) g_glc.tiles[band] &= ~bits;
}

}  // namespace

// ---- Letterbox, final step, tail ------------------------------------------------------------------

GlViewport gl_letterbox_fit(int w, int h, int a, int b) {
  if (a < 1 || b < 1) a = 4, b = 3;
  // Tries the full width first. For 1920 x 1080 at 4:3 that would need 1440 lines, so the height
  // limits: the width is 1440 with x = 240. For 1080 x 1920 the height is 810 with y = 555.
  const int full_h = w * b / a;
  if (h < full_h) {
    const int vw = h * a / b;
    return GlViewport{(w - vw) / 2, 0, vw, h};
  }
  return GlViewport{0, (h - full_h) / 2, w, full_h};
}

// Runs the effects before the probe, so the sampled window pixel shows the finished picture. For a
// wide present sx carries the surface key, not a column.
void gl_present_final(int kind, int sx, int sy, int sw, int sh, const GlViewport& vp) {
  GlPresentState& p = g_glpres;
  int ww = 0, wh = 0;
  drawable_size(&ww, &wh);
  // 1. The present record of the on-screen layer.
  const uint32_t record[8] = {kOsdPresenterGl, uint32_t(g_glb.effective_scale), uint32_t(sw), uint32_t(sh),
                              uint32_t(ww), uint32_t(wh), uint32_t(vp.w), uint32_t(vp.h)};
  osd_publish_present_rect(record);
  // 2. The post effects over the picture. 3. The XR mirror is never armed.
  gl_run_post_effect(kind != 4, 1, vp.x, vp.y, vp.w, vp.h);
  p.xr_viewport = vp;
  p.xr_applies = 0;
  // 4. The probe record.
  GlPresentProbe r{};
  // A record is filled for every present; with the probe off, its colour and error fields stay 0.
  r.frame = uint32_t(host_frame_counter());
  r.time_ms = uint32_t(SDL_GetTicks());
  r.kind = uint8_t(kind);
  r.src[0] = cut16(sx), r.src[1] = cut16(sy), r.src[2] = cut16(sw), r.src[3] = cut16(sh);
  r.viewport[0] = cut16(vp.x), r.viewport[1] = cut16(vp.y), r.viewport[2] = cut16(vp.w), r.viewport[3] = cut16(vp.h);
  if (probe_samples_on() && g_glb.context) {
    // glGetError also clears the flag it returns, so turning the probe on consumes an error that
    // later code might have asked for.
    r.gl_error = uint16_t(glGetError());
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gl_read_window_buffer();
    // The middle of the picture: a viewport of 1440 x 1080 at x = 240 is sampled at 960, 540.
    glReadPixels(vp.x + vp.w / 2, vp.y + vp.h / 2, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, r.window_rgb);
    if (kind == kGlPresentVram && sw > 0 && sh > 0 && g_glb.vram.framebuffer) {
      // Source coordinates are in 1x VRAM units. With sx = 0, sw = 320 and a scale of 4, the
      // sampled column is 160 * 4 = 640.
      const int s = g_glb.vram_scale;
      g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_glb.vram.framebuffer);
      glReadPixels((sx + sw / 2) * s, (sy + sh / 2) * s, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, r.vram_rgb);
      r.vram_sampled = 1;
      g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    }
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
  }
  // The slot is the running number modulo the ring size, and pres_get finds a record by the same
  // rule.
  p.probes[p.probe_total % kGlPresentProbeRing] = r;
  ++p.probe_total;
}

void gl_present_tail(int kind, int sx, int sy, int sw, int sh, const GlViewport& vp, int timeline_sub,
                     uint32_t timeline_arg) {
  // The measured cost spans everything below: the effects, the window capture and
  // gl_present_shots.
  const uint64_t from = SDL_GetPerformanceCounter();
  gl_present_final(kind, sx, sy, sw, sh, vp);
  // A timeline_sub of 0 means no entry, as the CPU and blank presents ask.
  if (timeline_sub) gpu_timeline_record(6, uint32_t(timeline_sub), timeline_arg);
  // Must follow gl_present_final, so that the effects are already in the window.
  gl_capture_window();
  frame_latency_mark(2);
  gl_present_shots();
  frame_latency_mark(3);
  ++g_glpres.presents;
  gl_cost_add(kCostPresent, SDL_GetPerformanceCounter() - from);
  gl_cost_add(kCostPresents, 1);
}

// Forces full presents after the window's contents can no longer be relied on: every tile is
// marked, eight presents must be drawn, and the held picture and temporal state are dropped.
void gl_present_invalidate() {
  gl_mark_all_tiles();
  g_glpres.countdown = 8;
  g_glpres.hold.kind = 0;
  gl_temporal_reset_state();
}

// ---- Presents -------------------------------------------------------------------------------------

void present(const uint32_t* pixels, int width, int height, int smoothing, int aspect_4_3, int visible_width) {
  // Shows an image from memory: it is uploaded to present_texture, drawn through the present
  // program, and ended by the common tail.
  GlBackendState& b = g_glb;
  GlPresentState& p = g_glpres;
  gl_sync("present");
  if (!b.context || !b.ready) return;
  int dw = 0, dh = 0;
  drawable_size(&dw, &dh);
  gl_present_bind_window(dw, dh, true);
  // aspect_4_3 overrides the configured aspect for this image.
  GlViewport vp = gl_letterbox_fit(dw, dh, aspect_4_3 ? 4 : p.aspect_w, aspect_4_3 ? 3 : p.aspect_h);
  // Short images keep their proportion of a 240-line frame.
  if (height >= 1 && height <= 191) {
    // With a viewport 1080 high, 120 lines give 120 * 1080 / 240 = 540, moved down by 270 to stay
    // centred.
    const int vh = max_i(1, height * vp.h / 240);
    vp.y += (vp.h - vh) / 2;
    vp.h = vh;
  }
  int right = width;
  if (visible_width > 0 && visible_width < width) {
    // The viewport shrinks with the hidden columns, so pixels keep their width: 300 visible of 320
    // turns 1440 into 1350. The left edge stays where it was.
    vp.w = max_i(1, visible_width * vp.w / width);
    right = visible_width;
  }
  // Without smoothing the image is drawn with nearest filtering. With it, mode 0 is nearest, 1
  // linear, and 2 and 3 linear with sharp levels 1 and 2.
  const bool linear = smoothing && p.fmv_filter >= 1;
  const int sharp = smoothing && p.fmv_filter - 1 >= 1 ? p.fmv_filter - 1 : 0;
  g_gl.ActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, b.present_texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, linear ? GL_LINEAR : GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, linear ? GL_LINEAR : GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Without an image nothing is uploaded, and the draw shows what the texture already holds.
  const bool have_image = pixels && width > 0 && height > 0;
  if (have_image) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // An image of the same size reuses the storage; another size allocates it again and becomes
    // the size to compare with.
    if (width == b.present_tex_w && height == b.present_tex_h) {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    } else {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
      b.present_tex_w = width;
      b.present_tex_h = height;
    }
  }
  glViewport(vp.x, vp.y, vp.w, vp.h);
  const GlPresentUniforms& u = g_gl_present_u;
  g_gl.UseProgram(b.present_program);
  if (u.tex >= 0) g_gl.Uniform1i(u.tex, 0);
  if (u.gamma >= 0) g_gl.Uniform1f(u.gamma, p.gamma);
  if (u.sharp >= 0) g_gl.Uniform1i(u.sharp, sharp);
  if (sharp && have_image) {
    if (u.tex_size >= 0) g_gl.Uniform2f(u.tex_size, float(width), float(height));
    if (u.sharp_scale >= 0) g_gl.Uniform2f(u.sharp_scale, float(vp.w) / float(width), float(vp.h) / float(height));
  }
  gl_set_scanline_uniforms(u.scanline, u.scanline_strength, u.scanline_lines, u.scanline_scale, height, vp.h, height);
  if (u.uv_rect >= 0) {
    if (have_image)
      g_gl.Uniform4f(u.uv_rect, 0.5f / float(width), 0.5f / float(height),
                     float(right) / float(width) - 0.5f / float(width), 1.0f - 0.5f / float(height));
    else
      g_gl.Uniform4f(u.uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
  }
  // Needs both the setting and a 24-bit display; tex_size is set here too because the sharp branch
  // may have been skipped.
  if (p.fmv_chroma && p.d24) {
    if (u.chroma >= 0) g_gl.Uniform1i(u.chroma, 1);
    if (u.tex_size >= 0) g_gl.Uniform2f(u.tex_size, float(width), float(height));
    ++p.chroma_presents;
  }
  g_gl.BindVertexArray(b.present_vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  // Uniform values stay with the program, so the switch is cleared for the next image.
  if (u.chroma >= 0) g_gl.Uniform1i(u.chroma, 0);
  g_gl.BindVertexArray(0);
  g_gl.UseProgram(0);
  gl_present_tail(kGlPresentCpu, 0, 0, width, height, vp, 0, 0);
  lower_countdown();
  // Recording another kind makes the next VRAM or wide present draw in full, since the window no
  // longer shows its picture.
  p.last_kind = kGlPresentCpu;
}

// A black window passes through the same tail as a picture, with the whole window as its viewport.
void present_blank() {
  gl_sync("present_blank");
  if (!g_glb.context) return;
  int dw = 0, dh = 0;
  drawable_size(&dw, &dh);
  gl_present_bind_window(dw, dh, true);
  gl_present_tail(kGlPresentBlank, 0, 0, 0, 0, GlViewport{0, 0, dw, dh}, 0, 0);
  lower_countdown();
  g_glpres.last_kind = kGlPresentBlank;
}

// Shows the held picture again and returns 1, or 0 when there is nothing to show. last_kind,
// last_rect and the countdown are left alone.
int present_hold_last() {
  GlBackendState& b = g_glb;
  GlHold& h = g_glpres.hold;
  gl_sync("present_hold_last");
  if (!b.context || !b.window || h.kind == 0 || !h.texture) return 0;
  int dw = 0, dh = 0;
  drawable_size(&dw, &dh);
  if (dw <= 0 || dh <= 0) return 0;
  gl_present_bind_window(dw, dh, true);
  if (h.kind == 1) {
    // The window copy keeps its own aspect.
    GlViewport vp{0, 0, dw, dh};
    // Cross products compare the two aspects without division, in 64 bits against overflow. A 640
    // x 480 copy in 1920 x 1080 gives 691200 < 921600, so the width becomes 1080 * 640 / 480 =
    // 1440 at x = 240.
    if (int64_t(h.width) * dh > int64_t(h.height) * dw) {
      vp.h = max_i(1, int(int64_t(dw) * h.height / h.width));
      vp.y = (dh - vp.h) / 2;
    } else if (int64_t(h.width) * dh < int64_t(h.height) * dw) {
      vp.w = max_i(1, int(int64_t(dh) * h.width / h.height));
      vp.x = (dw - vp.w) / 2;
    }
    gl_present_draw(h.texture, 0, 0, h.width, h.height, 0, h.width, h.height, vp, 0, 0, 1);
  } else {
    const GlViewport vp =
        gl_letterbox_fit(dw, dh, h.four_three ? 4 : g_glpres.aspect_w, h.four_three ? 3 : g_glpres.aspect_h);
    gl_present_draw(h.texture, 0, 0, h.width, h.height, h.linear, h.width, h.height, vp, 1, 1, 1);
    gl_capture_window();
  }
  // The closing steps are written out here instead of calling gl_present_tail, so a repeated
  // picture adds no probe record.
  gpu_timeline_record(6, 4, 0);
  frame_latency_mark(2);
  gl_present_shots();
  frame_latency_mark(3);
  ++g_glpres.presents;
  return 1;
}

// Presents a rectangle of VRAM. The caller's thread stores the crop and, if it can, records the
// call for the render thread; otherwise the steps below run at once, and an unchanged picture ends
// early.
void gl_present_display(int x, int y, int w, int h, int linear, int four_three) {
  GlBackendState& b = g_glb;
  GlPresentState& p = g_glpres;
  // 1. The present crop.
  if (!gl_on_render_thread()) {
    // Taken on the calling thread before recording, so the crop belongs to the geometry in force
    // at this call.
    DisplayGeometry geo{};
    get_display_geometry(&geo);
    p.crop[0] = w, p.crop[1] = h, p.crop[2] = x - int(geo.display_x), p.crop[3] = y - int(geo.display_y);
  }
  // 2. Threaded: a present record for the render thread.
  // (While the display is 24-bit, gl_can_record synchronises as "depth24" and the present runs here.)
  if (gl_can_record()) {
    const uint32_t words[6] = {uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h), uint32_t(linear),
                               uint32_t(four_three)};
    // A screenshot shows the frame it was asked for: the render thread catches up first, so that
    // this present is the next one it runs (and none is skipped as stale).
    if (present_shot_pending()) gl_ring_drain();
    // A record that could not be written falls through: after synchronising, the present runs
    // here.
    if (gl_present_record_write(31, 6, words)) return;
    gl_sync("present_oversize");
  }
  // 3.
  if (!b.context || !b.ready) return;
  // 4.
  gl_flush_batches(kFlushSitePresent);
  // Pending draws and uploads must reach VRAM and mark their tiles before the skip test and the
  // draw look at either.
  gl_drawlist_flush();
  flush_cpu_uploads();
  // 6.
  const int x1 = max_i(x, 0), x2 = min_i(x + w - 1, 1023), y1 = max_i(y, 0), y2 = min_i(y + h - 1, 511);
  // A fresh published stereo pair replaces the mono picture.
  if (g_gl_stereo.published && gl_stereo_present(x, y, w, h)) {
    // The tiles count as shown, but the stereo kind keeps the next mono present from being
    // skipped.
    clear_tiles(x1, y1, x2, y2);
    lower_countdown();
    p.last_rect[0] = x, p.last_rect[1] = y, p.last_rect[2] = w, p.last_rect[3] = h;
    p.last_kind = kGlPresentStereo;
    return;
  }
  // 7. Unchanged-frame skip.
  if (p.countdown < 1 && p.last_kind == kGlPresentVram && p.last_rect[0] == x && p.last_rect[1] == y &&
      p.last_rect[2] == w && p.last_rect[3] == h && !tiles_marked(x1, y1, x2, y2) && !gl_osd_live() &&
      !distrust_driver_vsync() && !g_gl_temporal.on) {
    // The window keeps its picture: same kind and rectangle, no marked tile, no live on-screen
    // layer, and no countdown left. Driver vsync that is distrusted or temporal blending also
    // forbids the skip.
    ++p.skipped;
    gpu_timeline_record(7, 2, uint32_t(x) | uint32_t(y) << 16);
    // Called on the skip path as well, so a waiting scale change is not held up by a still
    // picture.
    gl_dynres_after_present();
    return;
  }
  // 8.
  int dw = 0, dh = 0;
  drawable_size(&dw, &dh);
  const GlViewport vp = gl_letterbox_fit(dw, dh, four_three ? 4 : p.aspect_w, four_three ? 3 : p.aspect_h);
  // 9. The VRAM surface, or in high-resolution window mode the tile holding the displayed
  // columns (none: the 1x surface).
  GLuint source = b.vram.texture, source_fbo = b.vram.framebuffer;
  int source_x = x, scale = b.effective_scale;
  int tex_w = 1024, tex_h = 512;
  if (b.hires_window) {
    g_gl_hires.last_range[0] = x, g_gl_hires.last_range[1] = x + w;
    // The 1x surface uses vram_scale; a fitting tile replaces it with effective_scale below.
    scale = b.vram_scale;
    if (const HiresWindowTile* t = gl_hires_window_fit(x, x + w)) {
      source = t->texture, source_fbo = t->framebuffer;
      // Tile columns count from the tile's left edge: display column 320 in a tile starting at 256
      // is source column 64.
      source_x = x - t->x0, tex_w = t->x1 - t->x0, scale = b.effective_scale;
    }
  }
  // 12. Temporal blending takes the frame and presents its blends.
  const GlTemporalSource src{x, y, 0, tiles_marked(x1, y1, x2, y2) ? 1 : 0};
  if (g_gl_temporal.on && gl_temporal_take_frame(source_fbo, source_x, y, w, h, scale, linear, four_three, src)) {
    // Cleared after src was built, because src must report whether the tiles were marked. This
    // path returns without gl_present_tail.
    clear_tiles(x1, y1, x2, y2);
    lower_countdown();
    p.last_rect[0] = x, p.last_rect[1] = y, p.last_rect[2] = w, p.last_rect[3] = h;
    p.last_kind = kGlPresentVram;
    gl_dynres_after_present();
    return;
  }
  // 10.
  gl_present_bind_window(dw, dh, !covers(vp, dw, dh));
  // 13.
  if (p.bezel && !covers(vp, dw, dh)) gl_present_texture(dw, dh);
  // 14. A surface kept larger after a shrink counts with its allocated size.
  if (source == b.vram.texture && b.allocated_scale > b.vram_scale && b.vram_scale > 0) {
    // The size is given in 1x units at the current scale. An allocation for scale 4 used at scale
    // 2 counts as 2048 wide, so 320 columns cover 320 / 2048 of the texture.
    tex_w = 1024 * b.allocated_scale / b.vram_scale;
    tex_h = 512 * b.allocated_scale / b.vram_scale;
  }
  // 15.
  gl_present_draw(source, source_x, y, w, h, linear, tex_w, tex_h, vp, 1, 1, scale);
  // Goes before the tail, whose effects may need the picture's surface as the source of the mask.
  gl_post_source_lookup(source_fbo, source, source_x, y, w, h, tex_w, tex_h);
  // 16.
  gl_present_tail(kGlPresentVram, x, y, w, h, vp, 2, uint32_t(x) | uint32_t(y) << 16);
  // 17, 18.
  clear_tiles(x1, y1, x2, y2);
  lower_countdown();
  p.last_rect[0] = x, p.last_rect[1] = y, p.last_rect[2] = w, p.last_rect[3] = h;
  p.last_kind = kGlPresentVram;
  gl_coh_log(8, x, y, x + w - 1, y + h - 1);
  // A scale change that waited for this present.
  gl_dynres_after_present();
}

// Presents a widescreen surface. Returns 0 when there is none to show, so the caller can present
// another way; a skipped or recorded present also counts as done and returns 1.
int gl_present_wide(int key, int y, int h, int flags) {
  GlBackendState& b = g_glb;
  GlPresentState& p = g_glpres;
  GlWideState& ws = g_gl_wide;
  // 1. Threaded: a present record (op 32) for the render thread. The surfaces belong to the render
  // thread; the caller asks only for a frame the widescreen layer widened (its surface selected).
  if (gl_can_record()) {
    if (!b.context) return 0;
    const uint32_t words[4] = {uint32_t(key), uint32_t(y), uint32_t(h), uint32_t(flags)};
    if (present_shot_pending()) gl_ring_drain();
    if (gl_present_record_write(32, 4, words)) return 1;
    gl_sync("present_oversize");
  }
  // 2.
  if (!b.context || !b.ready || ws.width <= 0) return 0;
  GlWideSurface* surface = gl_wide_surface_for(key);
  if (!surface) return 0;
  // 4.
  gl_flush_batches(kFlushSitePresent);
  gl_drawlist_flush();
  flush_cpu_uploads();
  // last_rect stores the key in place of x for this kind, so two surfaces with equal lines are
  // still told apart.
  const int width = ws.width;
  const int y1 = max_i(y, 0), y2 = min_i(y + h - 1, 511);
  // 5. Unchanged-frame skip.
  if (p.countdown < 1 && p.last_kind == kGlPresentWide && p.last_rect[0] == key && p.last_rect[1] == y &&
      p.last_rect[2] == width && p.last_rect[3] == h && !tiles_marked(0, y1, 1023, y2) && !gl_osd_live() &&
      !distrust_driver_vsync() && !g_gl_temporal.on) {
    // The tile test above covers all 1024 columns of the shown lines, so a change anywhere in them
    // forces a redraw.
    ++p.skipped;
    gpu_timeline_record(7, 1, uint32_t(key) | uint32_t(y) << 16);
    gl_dynres_after_present();
    return 1;
  }
  // 6. The 4:3 centre from VRAM, then the window.
  int dw = 0, dh = 0;
  drawable_size(&dw, &dh);
  const GlViewport vp = gl_letterbox_fit(dw, dh, p.aspect_w, p.aspect_h);
  // The centre has to be in the surface before either temporal blending or the direct draw reads
  // it.
  gl_wide_seed_center(*surface, key);
  // How many times larger the surface is than the effective scale: 4 against 2 gives 2. The
  // texture size passed below grows by it, so the used part is sampled correctly.
  const int r = surface->scale > b.effective_scale && b.effective_scale > 0 ? surface->scale / b.effective_scale : 1;
  const int scale = surface->scale > 0 ? surface->scale : 1;
  // 7. Temporal blending takes the frame from the wide surface.
  const GlTemporalSource src{key, y, 1, tiles_marked(0, y1, 1023, y2) ? 1 : 0};
  if (g_gl_temporal.on && gl_temporal_take_frame(surface->framebuffer, 0, y, width, h, scale, flags & 1, 0, src)) {
    // Clears the same full-width lines that the skip test reads.
    clear_tiles(0, y1, 1023, y2);
    lower_countdown();
    p.last_rect[0] = key, p.last_rect[1] = y, p.last_rect[2] = width, p.last_rect[3] = h;
    p.last_kind = kGlPresentWide;
    gl_dynres_after_present();
    return 1;
  }
  gl_present_bind_window(dw, dh, !covers(vp, dw, dh));
  // 8.
  gl_present_draw(surface->texture, 0, y, width, h, flags & 1, width * r, 512 * r, vp, 1, 1, b.effective_scale);
  gl_post_source_lookup(surface->framebuffer, surface->texture, 0, y, width, h, width * r, 512 * r);
  // 10.
  gl_present_tail(kGlPresentWide, key, y, width, h, vp, 1, uint32_t(key) | uint32_t(y) << 16);
  clear_tiles(0, y1, 1023, y2);
  lower_countdown();
  p.last_rect[0] = key, p.last_rect[1] = y, p.last_rect[2] = width, p.last_rect[3] = h;
  p.last_kind = kGlPresentWide;
  gl_coh_log(8, 0, y, width - 1, y + h - 1);
  gl_dynres_after_present();
  return 1;
}

void gl_present_area(int x, int y, int w, int h, int linear, int four_three) {
  gl_present_display(x, y, w, h, linear, four_three);
}

// Only stores the wish and the slot count, held within 2 to 4: 1 becomes 2 and 9 becomes 4.
void gl_present_thread_config(int on, int slots) {
  g_glpres.thread_wish = on != 0;
  g_glpres.thread_slots = slots < 2 ? 2 : slots > 4 ? 4 : slots;
}

int gl_present_thread_active() { return gl_present_thread_running(); }

// Writes a JSON member without enclosing braces. The result is snprintf's length, which reaches
// size or more when the text was cut.
int gl_present_thread_stats(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  PresentThreadStats s;
  gl_present_get_stats(&s);
  // Nanoseconds become milliseconds: 16,000,000 ns over 2 presents gives 8.0. With no presents the
  // average is 0 instead of a division by zero.
  const double avg = s.presents ? double(s.present_ns_total) / double(s.presents) / 1e6 : 0.0;
  return std::snprintf(buffer, size,
                       "\"present_thread\":{\"active\":%d,\"slots\":%d,\"submits\":%llu,\"presents\":%llu,"
                       "\"waits\":%llu,\"wait_ms\":%.3f,\"swap_ms_avg\":%.3f,\"swap_ms_max\":%.3f,\"queued_high\":%d}",
                       gl_present_thread_running(), s.slots, (unsigned long long)s.submits,
                       (unsigned long long)s.presents, (unsigned long long)s.waits, double(s.wait_ns) / 1e6, avg,
                       double(s.present_ns_max) / 1e6, s.queued_high);
}

// ---- Settings -------------------------------------------------------------------------------------

void set_display_aspect(int width, int height) {
  // One bad value replaces both, so a valid half is not paired with a default.
  if (width < 1 || height < 1) width = 4, height = 3;
  g_glpres.aspect_w = width;
  g_glpres.aspect_h = height;
}

void set_scanlines(int on, float strength) {
  g_glpres.scanlines = on != 0;
  // The negated test also sends NaN to 0.
  g_glpres.scanline_strength = !(strength > 0.0f) ? 0.0f : strength > 1.0f ? 1.0f : strength;
}
int get_scanlines() { return g_glpres.scanlines; }
float get_scanline_strength() { return g_glpres.scanline_strength; }

void set_post_gamma(float gamma) {
  float g = gamma;
  // Tested first, because NaN would pass every comparison below unchanged.
  if (!std::isfinite(g)) g = 1.0f;
  if (g < 0.5f) g = 0.5f;
  if (g > 3.0f) g = 3.0f;
  // Values close to neutral snap to it, so 1.003 becomes exactly 1.
  if (std::fabs(g - 1.0f) < 0.005f) g = 1.0f;
  if (g == g_glpres.gamma) return;
  g_glpres.gamma = g;
  // The picture itself has not changed, so the skip has to be defeated by hand: no last kind, two
  // forced presents, all tiles marked. The held picture is dropped as well.
  g_glpres.last_kind = -1;
  g_glpres.countdown = 2;
  g_glpres.hold.kind = 0;
  gl_mark_all_tiles();
}
float get_post_gamma() { return g_glpres.gamma; }

// A mode outside 0..3 is ignored and the old one stays. The value matters in present, and there
// only with smoothing asked for.
void set_fmv_filter(int mode) {
  if (mode >= 0 && mode <= 3) g_glpres.fmv_filter = mode;
}
int get_fmv_filter() { return g_glpres.fmv_filter; }

int fmv_chroma(int on) {
  g_glpres.fmv_chroma = on != 0;
  return g_glpres.fmv_chroma;
}
uint64_t fmv_chroma_stats() { return g_glpres.chroma_presents; }

int present_d24(int on) {
  g_glpres.d24 = on != 0;
  return g_glpres.d24;
}

void set_swap_interval(int interval) {
  gl_sync("set_swap_interval");
  g_glb.swap_interval = interval;
  ++g_glpres.swap_changes;
  if (!g_glb.context) return;
  // A negative interval asks for adaptive sync, which a driver may refuse; plain sync with
  // interval 1 then takes its place and is what gets stored.
  if (!SDL_GL_SetSwapInterval(interval) && interval < 0) {
    SDL_GL_SetSwapInterval(1);
    g_glb.swap_interval = 1;
  }
}

// -2 marks "unknown", because -1 is itself a valid interval.
int get_swap_interval() {
  if (!g_glb.context) return -2;
  int v = 0;
  return SDL_GL_GetSwapInterval(&v) ? v : -2;
}

int set_bezel(const uint8_t* rgba, int width, int height) {
  GlPresentState& p = g_glpres;
  gl_sync("set_bezel");
  // The old bezel goes in every case, so passing no image removes it and returns 1. If GL is not
  // ready the result is 0 and no bezel remains.
  if (p.bezel && g_glb.context) glDeleteTextures(1, &p.bezel);
  p.bezel = 0;
  if (!rgba || width <= 0 || height <= 0) return 1;
  if (!g_glb.context || !g_glb.ready) return 0;
  g_gl.ActiveTexture(GL_TEXTURE0);
  gl_new_texture(&p.bezel);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // glTexImage2D copies the pixels, so the caller's buffer is not needed after the call.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_2D, 0);
  return 1;
}

int gl_has_bezel() { return g_glpres.bezel != 0; }

// ---- Probes ---------------------------------------------------------------------------------------

void present_probe_reset() {
  gl_sync("present_probe");
  g_glpres.presents = 0;
  g_glpres.skipped = 0;
  g_glc.tile_marks = 0;
}

// Each counter asked for is returned and restarted at 0, so successive calls give differences. The
// countdown is only read, and null pointers leave their counters running.
void present_probe_take(uint64_t* skipped, uint64_t* presents, uint64_t* tile_marks, uint32_t* countdown) {
  if (skipped || presents || tile_marks || countdown) gl_sync("present_probe");
  if (skipped) *skipped = g_glpres.skipped, g_glpres.skipped = 0;
  if (presents) *presents = g_glpres.presents, g_glpres.presents = 0;
  if (tile_marks) *tile_marks = g_glc.tile_marks, g_glc.tile_marks = 0;
  if (countdown) *countdown = g_glpres.countdown;
}

uint64_t pres_total() { return g_glpres.probe_total; }

int pres_get(uint64_t index, void* out) {
  const GlPresentState& p = g_glpres;
  // Only the newest kGlPresentProbeRing records still exist. The first test also keeps the
  // unsigned subtraction from wrapping.
  if (index >= p.probe_total || p.probe_total - index > kGlPresentProbeRing) return 0;
  // A null out just asks whether the record is still there.
  if (out) std::memcpy(out, &p.probes[index % kGlPresentProbeRing], sizeof(GlPresentProbe));
  return 1;
}

// Kind 4, "interp", is the one for which gl_present_final asks for no fresh mask.
const char* gl_present_kind_name(int kind) {
  static const char* const kNames[6] = {"vram", "wide", "cpu", "blank", "interp", "stereo"};
  return kind >= 0 && kind < 6 ? kNames[kind] : "?";
}

// ---- Life cycle -----------------------------------------------------------------------------------

void gl_present_startup() {
  GlPresentState& p = g_glpres;
  // Resets what describes the last picture and leaves settings such as aspect and gamma. A
  // countdown of 0 is enough, since the unset kind and the marked tiles already force the first
  // present.
  p.last_kind = -1;
  std::memset(p.last_rect, 0, sizeof p.last_rect);
  std::memset(p.last_wide, 0, sizeof p.last_wide);
  p.countdown = 0;
  p.hold = GlHold{};
  gl_mark_all_tiles();
}

uint64_t gl_present_count() { return g_glpres.presents; }
