// The finishing step of every present: the on-screen canvases and the in-game menu over the
// picture, the screenshot requests (single shots and bursts of consecutive frames), the swap.
#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/env_table.h"
#include "host/present.h"
#include "host/screenshot.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_png.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_ring.h"
#include "render_gl/gl_threaded.h"
#include "savestate/osd.h"
#include "savestate/osd_menus.h"
#include "savestate/rewind.h"

namespace {

constexpr int kBurstMax = 240;
// Window frames a burst may hold at once: beyond this it is shortened.
constexpr uint64_t kBurstBudget = uint64_t(1) << 30;

struct Burst {
  int read;       // settings read from the environment
  int length;     // 0 off, else 1..240
  int generated;  // single shots wait for a generated frame
  int count;      // frames captured so far
  int target;     // frames this burst takes (the length, or fewer within the budget)
  int w, h;
  char base[kScreenshotPathMax];
  uint8_t* frames[kBurstMax];
  char kinds[kBurstMax];
  uint64_t counters[kBurstMax];
} s_burst;

// Set by the generated-frame timer exactly while it presents a generated frame.
int s_generated_present;

// A present the frame-generation planner planned becomes the held frame (shown when its cycle
// ends) instead of being swapped now. 0 when the held frame cannot be made: swap as usual.
int hold_planned(int W, int H) {
  GlFgHeld& h = g_gl_fg_held;
  if (!h.framebuffer || h.width != W || h.height != H) {
    if (h.framebuffer) g_gl.DeleteFramebuffers(1, &h.framebuffer);
    if (h.texture) glDeleteTextures(1, &h.texture);
    h.framebuffer = h.texture = 0;
    h.width = h.height = 0;
    gl_new_texture(&h.texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, W, H, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (!gl_check_fbo(&h.framebuffer, h.texture, 0)) {
      if (h.framebuffer) g_gl.DeleteFramebuffers(1, &h.framebuffer);
      glDeleteTextures(1, &h.texture);
      h.framebuffer = h.texture = 0;
      return 0;
    }
    h.width = W, h.height = H;
  }
  gl_read_window_buffer();
  g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, h.framebuffer);
  glDisable(GL_SCISSOR_TEST);
  g_gl.BlitFramebuffer(0, 0, W, H, 0, 0, W, H, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  h.show = 1;
  return 1;
}

void read_settings() {
  if (s_burst.read) return;
  s_burst.read = 1;
  s_burst.length = gl_parse_shot_burst(env_raw(EnvVar::PSX_PRESENT_SHOT_BURST));
  s_burst.generated = env_flag(EnvVar::PSX_PRESENT_SHOT_GENERATED);
}

// The window's back buffer as RGB rows, bottom row first (as GL reads them); null when the memory
// is not there.
uint8_t* read_window(int w, int h) {
  auto* rgb = static_cast<uint8_t*>(std::malloc(size_t(w) * size_t(h) * 3));
  if (!rgb) return nullptr;
  gl_read_window_buffer();
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, rgb);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  return rgb;
}

// Rows of `src` (bottom first) into `dst` top first.
void flip_rows(const uint8_t* src, uint8_t* dst, int w, int h) {
  const size_t row = size_t(w) * 3;
  for (int y = 0; y < h; ++y) std::memcpy(dst + size_t(y) * row, src + size_t(h - 1 - y) * row, row);
}

int write_file(const char* path, const uint8_t* rgb, int w, int h) {
  FILE* f = std::fopen(path, "wb");
  if (!f) {
    std::printf("corvael: GL screenshot %s: the file cannot be created\n", path);
    return 0;
  }
  int ok = gl_write_png(f, rgb, w, h);
  if (std::fclose(f) != 0) ok = 0;
  return ok;
}

void single_shot(int w, int h) {
  char path[kScreenshotPathMax];
  if (!gl_present_take_shot(path, sizeof path)) return;
  int ok = 0;
  if (w > 0 && h > 0) {
    uint8_t* raw = read_window(w, h);
    auto* top = raw ? static_cast<uint8_t*>(std::malloc(size_t(w) * size_t(h) * 3)) : nullptr;
    if (top) {
      flip_rows(raw, top, w, h);
      ok = write_file(path, top, w, h);
    }
    std::free(top);
    std::free(raw);
  }
  finish_present_shot(ok);
}

void capture_burst_frame(int w, int h) {
  Burst& b = s_burst;
  b.frames[b.count] = read_window(w, h);
  b.kinds[b.count] = s_generated_present ? 'g' : 'r';
  b.counters[b.count] = gl_present_count();
  ++b.count;
}

// Writes what the burst holds and reports: success only when every frame was captured and written.
void end_burst() {
  Burst& b = s_burst;
  int ok = b.count == b.target;
  auto* flip = static_cast<uint8_t*>(std::malloc(size_t(b.w) * size_t(b.h) * 3));
  if (!flip) ok = 0;
  for (int i = 0; i < b.target; ++i) {
    if (!b.frames[i]) {
      ok = 0;
      continue;
    }
    if (flip) {
      char path[kScreenshotPathMax + 48];
      std::snprintf(path, sizeof path, "%.511s_%02d_%c_f%llu.png", b.base, i, b.kinds[i],
                    static_cast<unsigned long long>(b.counters[i]));
      flip_rows(b.frames[i], flip, b.w, b.h);
      if (!write_file(path, flip, b.w, b.h)) ok = 0;
    }
    std::free(b.frames[i]);
    b.frames[i] = nullptr;
  }
  std::free(flip);
  b.count = 0;
  finish_present_shot(ok);
}

void burst_step(int w, int h) {
  Burst& b = s_burst;
  if (b.count > 0) {
    if (w != b.w || h != b.h) {
      end_burst();
      return;
    }
    capture_burst_frame(w, h);
    if (!b.frames[b.count - 1]) {
      --b.count;
      end_burst();
      return;
    }
    if (b.count >= b.target) end_burst();
    return;
  }
  char path[kScreenshotPathMax];
  if (!gl_present_take_shot(path, sizeof path)) return;
  if (w <= 0 || h <= 0) {
    finish_present_shot(0);
    return;
  }
  // One window-sized frame is kept per captured frame: the burst must fit the budget.
  b.target = gl_shot_burst_fit(b.length, w, h);
  if (b.target < b.length)
    std::printf("corvael: GL screenshot burst of %d frames at %dx%d shortened to %d (1 GiB of frames at most)\n",
                b.length, w, h, b.target);
  b.w = w;
  b.h = h;
  std::snprintf(b.base, sizeof b.base, "%s", path);
  capture_burst_frame(w, h);
  if (!b.frames[0]) {
    b.count = 0;
    finish_present_shot(0);
    return;
  }
  if (b.count >= b.target) end_burst();
}

// Canvas i of the present record being executed (the render thread), else drawn by the layer.
int canvas(int i, const uint32_t** px, int* w, int* h, float* fade) {
  if (gl_on_render_thread()) {
    const GlPresentSnapshot* s = gl_present_snapshot();
    if (!s || !s->pixels[i]) return 0;
    *px = s->pixels[i], *w = s->widths[i], *h = s->heights[i], *fade = s->fade;
    return 1;
  }
  return osd_canvas(i, px, w, h, fade);
}

void draw_overlays(int W, int H) {
  for (int i = 0; i < 4; ++i) {
    const uint32_t* px = nullptr;
    int w = 0, h = 0, r[4];
    float fade = 0.0f;
    if (!canvas(i, &px, &w, &h, &fade)) continue;
    osd_canvas_place(i, W, H, w, h, fade, r);
    gl_draw_image_overlay(px, w, h, r[2], r[3], r[0], r[1], W, H);
  }
  host_menu_draw_hook(W, H);
}

}  // namespace

int gl_parse_shot_burst(const char* text) {
  if (!text) return 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end || v < 0) return 0;
  return v > kBurstMax ? kBurstMax : int(v);
}

int gl_shot_burst_fit(int length, int w, int h) {
  const uint64_t frame_bytes = uint64_t(w > 0 ? w : 1) * uint64_t(h > 0 ? h : 1) * 3;
  if (frame_bytes * uint64_t(length) <= kBurstBudget) return length;
  const uint64_t fit = kBurstBudget / frame_bytes;
  return fit < 1 ? 1 : int(fit);
}

void gl_set_generated_present(int on) { s_generated_present = on ? 1 : 0; }
int gl_generated_present() { return s_generated_present; }

void gl_present_shots_reset() {
  for (uint8_t*& f : s_burst.frames) std::free(f), f = nullptr;
  s_burst = Burst{};
}

void gl_present_shots() {
  int W = 0, H = 0;
  if (g_glb.window) SDL_GetWindowSizeInPixels(g_glb.window, &W, &H);
  // 1. The XR mirror is never armed.
  g_glpres.xr_applies = 0;
  // 2.
  if (g_glb.present_program && g_glb.context && W > 0 && H > 0) draw_overlays(W, H);
  // 3. Lets the layer settle its clear-pending mark (the layer belongs to the main thread).
  if (!gl_on_render_thread()) osd_has_overlay();
  // 4.
  read_settings();
  if (s_burst.length > 0)
    burst_step(W, H);
  else if (!s_burst.generated || s_generated_present)
    single_shot(W, H);
  // 5.
  if (g_gl_fg_present_copy.planned_mark && W > 0 && H > 0 && g_glb.context && hold_planned(W, H)) return;
  // 6.
  gl_frame_swap();
}

void gl_frame_swap() {
  if (!gl_on_render_thread()) {
    gl_present_handoff();
    return;
  }
  gl_gpu_timer_swap_pause();
  const uint64_t start = gl_fg_clock_ns();
  gl_present_handoff();
  if (start) gl_fg_note_handoff(gl_fg_clock_ns() - start);
}
