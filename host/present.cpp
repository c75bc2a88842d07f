// Software presentation through SDL's 2D renderer.
#include "host/present.h"

#include <SDL3/SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "core/function_entry.h"
#include "geometry/display_geometry.h"
#include "geometry/widescreen_mode.h"
#include "geometry/widescreen_perspective.h"
#include "gpu/display_profile.h"
#include "gpu/renderer.h"
#include "host/frame_pacing.h"
#include "host/frame_stats.h"
#include "host/gl_hooks.h"
#include "host/gl_video.h"
#include "host/screenshot.h"
#include "host/video_setup.h"
#include "host/video_vulkan.h"
#include "render_vk/vk_backend.h"
#include "netplay/netplay_match.h"
#include "savestate/osd.h"

// Puts each guest frame on screen and decides how wide the picture may be. frame_present hands the
// frame to Vulkan, shows it straight from OpenGL surfaces, or composes it in a CPU buffer that
// goes to OpenGL or to an SDL texture. The SDL renderer, texture and buffer are made on first need
// and kept in shared state until present_shutdown. The widescreen functions turn the view's aspect
// into a mode that the geometry code uses, and frame_present reads the same state to pick its
// route. Outside the Vulkan path, shown frames are noted in a ring of records.
PresentState g_present = {nullptr, 0, nullptr, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0};
WidescreenHostState g_ws_host;

namespace {

// total counts every record ever written and never wraps to the ring size; the slot is total
// modulo the size, so the oldest record is overwritten first.
struct HostPresentRing {
  HostPresentRecord records[kHostPresentRing];
  uint64_t total;
};
HostPresentRing s_ring;

// Clamps instead of truncating: 70000 is stored as 65535, not 4464, and a negative value as 0.
uint16_t sat16(int64_t v) { return uint16_t(v < 0 ? 0 : v > 65535 ? 65535 : v); }

// One record of the frame just shown.
int note_present(uint8_t kind, int src_w, int src_h, int out_w) {
  // kind is 0 for a black frame, 1 for a whole 4:3 frame, 2 for a widened one and 3 for a plain
  // one. The result is 1 so that frame_present can return it directly.
  WidescreenStatus st{};
  ws_fill_status(&st);
  HostPresentRecord& r = s_ring.records[s_ring.total % kHostPresentRing];
  r = HostPresentRecord{};
  r.frame = uint32_t(st.cur_frame);
  r.src_w = sat16(src_w);
  r.src_h = sat16(src_h);
  r.out_w = sat16(out_w);
  r.nw_extra = sat16(st.nw_extra);
  r.kind = kind;
  r.game_mode = st.game_mode ? 1 : 0;
  r.native43 = st.present_native_43 ? 1 : 0;
  const int64_t since = int64_t(uint32_t(st.cur_frame) - st.last_tag_frame);
  r.frames_since_tag = int32_t(since > 2147483647 ? 2147483647 : since);
  r.gte_verts = sat16(st.gte_verts);
  r.ovh_prims = sat16(st.ovh_prims);
  r.backdrop_veto = st.backdrop.veto ? 1 : 0;
  ++s_ring.total;
  if (netplay_active()) netplay_present_gap_stamp();
  return 1;
}

}  // namespace

uint64_t present_ring_total() { return s_ring.total; }

// Indexes count from the first record ever made. With a ring of N and N + 5 records written, 5 is
// the oldest still readable; 4 and N + 5 are refused.
bool present_ring_get(uint64_t index, HostPresentRecord* out) {
  if (index >= s_ring.total || s_ring.total - index > kHostPresentRing) return false;
  if (out) *out = s_ring.records[index % kHostPresentRing];
  return true;
}

namespace {
void (*s_menu_draw)(int, int, void*);
void* s_menu_user;
std::atomic<int> s_menu_uses;
thread_local int t_in_menu_draw;

int present_scale() { return g_host_video.present_scale > 0 ? g_host_video.present_scale : 1; }

void apply_logical_size(SDL_Renderer* r) {
  int w = 0, h = 0;
  present_logical_size(g_host_video.aspect_num, g_host_video.aspect_den, present_scale(), &w, &h);
  g_present.logical_w = w;
  SDL_SetRenderLogicalPresentation(r, w, h, SDL_LOGICAL_PRESENTATION_LETTERBOX);
}

// Flip timed on the performance counter; the third flip slower than 250 ms turns vsync off.
void timed_flip(SDL_Renderer* r) {
  // The counter is not reset by a fast flip, so the three slow ones need not be consecutive. It
  // equals 3 once, hence vsync is switched off at most once until the state is cleared.
  const uint64_t t0 = SDL_GetPerformanceCounter();
  sdl_present_flip(r);
  const uint64_t ticks = SDL_GetPerformanceCounter() - t0;
  const uint64_t freq = SDL_GetPerformanceFrequency();
  if (freq && ticks * 1000 / freq > 250) {
    if (++g_present.slow_presents == 3 && SDL_SetRenderVSync(r, 0)) g_pacing.slow_present_vsync_drop = 1;
  }
}
}  // namespace

void host_set_menu_draw_callback(void (*draw)(int, int, void*), void* user) {
  // A draw in progress on another thread finishes with the old callback first.
  while (s_menu_uses.load() > 0) SDL_Delay(1);
  s_menu_draw = draw;
  s_menu_user = user;
}

void host_menu_draw_hook(int width, int height) {
  if (width < 1 || height < 1) return;
  // Counted before the pointer is read, so that a thread replacing the callback waits for this
  // draw to return.
  s_menu_uses.fetch_add(1);
  if (void (*draw)(int, int, void*) = s_menu_draw) {
    t_in_menu_draw = 1;
    draw(width, height, s_menu_user);
    t_in_menu_draw = 0;
  }
  s_menu_uses.fetch_sub(1);
}

// The height is fixed at 480 per scale step and the width follows the aspect, rounded down: 16:9
// gives 853 at scale 1 and 1706 at scale 2. A zero denominator or a width that is not positive
// gives 640.
void present_logical_size(int num, int den, int scale, int* w, int* h) {
  if (scale < 1) scale = 1;
  *h = scale * 480;
  *w = den > 0 ? scale * num * 480 / den : 0;
  if (*w <= 0) *w = 640;
}

// Capacity counts pixels, not bytes, and never shrinks. When growing fails the old buffer and its
// capacity stay valid.
int present_buffer_reserve(size_t n) {
  if (g_present.capacity >= n) return 1;
  uint32_t* grown = static_cast<uint32_t*>(std::realloc(g_present.buffer, n * sizeof(uint32_t)));
  if (!grown) {
    std::fprintf(stderr, "corvael: failed to allocate %zu present pixels\n", n);
    return 0;
  }
  g_present.buffer = grown;
  g_present.capacity = n;
  return 1;
}

int sw_present_texture_ensure(int w, int h) {
  SdlPresentState& s = g_sdl_present;
  if (g_present.texture && g_present.tex_w >= w && g_present.tex_h >= h) return 0;
  if (!s.renderer) return -1;
  // Each side grows on its own, so a 640x576 texture asked for 1280x480 becomes 1280x576 and does
  // not have to be remade when picture sizes alternate.
  const int nw = w > g_present.tex_w ? w : g_present.tex_w;
  const int nh = h > g_present.tex_h ? h : g_present.tex_h;
  SDL_Texture* t = SDL_CreateTexture(s.renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, nw, nh);
  if (!t) {
    std::fprintf(stderr, "corvael: SDL_CreateTexture %dx%d failed: %s\n", nw, nh, SDL_GetError());
    return -1;
  }
  // A new texture must take over the current filter here, because frame_present sets it just when
  // the mode changes.
  SDL_SetTextureScaleMode(t, g_present.scale_mode == 1 ? SDL_SCALEMODE_LINEAR : SDL_SCALEMODE_NEAREST);
  // Every pixel is opaque: a plain copy draws the same picture as a blend, at a fraction of the
  // software renderer's cost.
  SDL_SetTextureBlendMode(t, SDL_BLENDMODE_NONE);
  if (g_present.texture) SDL_DestroyTexture(g_present.texture);
  g_present.texture = t;
  g_present.tex_w = nw;
  g_present.tex_h = nh;
  // The old texture is gone, so the remembered one is replaced; it counts as not valid until a
  // frame has been copied into it.
  s.last_texture = t;
  s.last_valid = 0;
  return 0;
}

SDL_Renderer* sw_present_renderer_create(SDL_Window* window) {
  if (!window) return nullptr;
  // A window without OpenGL gets the software driver first; if that fails, or for an OpenGL
  // window, SDL picks the driver.
  if (!(SDL_GetWindowFlags(window) & SDL_WINDOW_OPENGL)) {
    // Normal priority: a value in the environment wins over these.
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_Renderer* r = SDL_CreateRenderer(window, nullptr);
    // Reset before the fallback below, which would otherwise be held to the driver that just
    // failed.
    SDL_ResetHint(SDL_HINT_RENDER_DRIVER);
    SDL_ResetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION);
    if (r) return r;
  }
  return SDL_CreateRenderer(window, nullptr);
}

// Each part is made only if missing, so a call after a partial failure carries on where the last
// one stopped.
int sw_present_init() {
  SdlPresentState& s = g_sdl_present;
  if (!g_host_window) return -1;
  const int scale = present_scale();
  if (!s.renderer) {
    s.renderer = sw_present_renderer_create(g_host_window);
    if (!s.renderer) {
      std::fprintf(stderr, "corvael: netplay SW present: SDL_CreateRenderer failed: %s\n", SDL_GetError());
      return -1;
    }
    if (vsync_swap_interval()) SDL_SetRenderVSync(s.renderer, 1);
    apply_logical_size(s.renderer);
  }
  if (!g_present.texture && sw_present_texture_ensure(scale * 640, scale * 576) != 0) {
    std::fprintf(stderr, "corvael: netplay SW present: SDL_CreateTexture failed: %s\n", SDL_GetError());
    return -1;
  }
  if (!g_present.buffer) {
    const int s4 = scale < 4 ? scale : 4;
    // 0x5A000 is 368640 pixels, one picture of 640x576, the size the texture above starts from at
    // scale 1. frame_present reserves more when a frame needs it.
    if (!present_buffer_reserve(size_t(0x5A000) * s4 * s4)) {
      std::fprintf(stderr, "corvael: netplay SW present: staging alloc failed\n");
      return -1;
    }
  }
  return 0;
}

void adaptive_view_aspect(int w, int h, int limit_num, int limit_den, int* num, int* den) {
  *num = 4, *den = 3;
  // One pixel of slack: 641x480 gives 1920 >= 1920 and stays 4:3, while 642x480 already counts as
  // wide.
  if (w <= 0 || h <= 0 || 4 * int64_t(h) >= 3 * (int64_t(w) - 1)) return;
  // With a 16:9 limit, 1920x1080 reaches it (17280 on both sides) and takes the limit; 1600x1000
  // stays below and becomes 8:5.
  if (int64_t(w) * limit_den >= int64_t(h) * limit_num) {
    *num = limit_num, *den = limit_den;
  } else {
    const int g = std::gcd(w, h);
    *num = w / g, *den = h / g;
  }
}

void display_aspect_from_window() {
  if (!g_ws_host.adaptive || !g_host_window) return;
  int w = 0, h = 0;
  if (!SDL_GetWindowSize(g_host_window, &w, &h) || w <= 0 || h <= 0) return;
  int num = 4, den = 3;
  adaptive_view_aspect(w, h, g_ws_host.wide_limit_num, g_ws_host.wide_limit_den, &num, &den);
  // Resizing without a change of shape ends here, before any back end is told.
  if (num == g_host_video.aspect_num && den == g_host_video.aspect_den) return;
  g_host_video.aspect_num = num;
  g_host_video.aspect_den = den;
  if (host_gl().set_display_aspect) host_gl().set_display_aspect(num, den);
  if (renderer_get_id() == kRendererVulkan) vk_set_display_aspect(num, den);
  if (g_sdl_present.renderer) apply_logical_size(g_sdl_present.renderer);
  widescreen_aspect_update();
}

void widescreen_host_configure(bool native_wide, bool offer, bool adaptive_view, bool offer_ultrawide,
                               uint32_t sprite_anchor_addr, int hud_sprt_squash) {
  WidescreenHostState& w = g_ws_host;
  w.wide_allowed = native_wide;
  w.squash_allowed = offer;
  w.adaptive = adaptive_view;
  w.wide_limit_num = offer_ultrawide ? 21 : 16;
  w.wide_limit_den = 9;
  w.sprite_anchor_addr = sprite_anchor_addr;
  w.hud_sprt_squash = hud_sprt_squash;
  // No computed mode equals -1, so the next widescreen_aspect_update applies the new settings even
  // at the same aspect.
  w.mode = -1;
}

void widescreen_forget_mode() { g_ws_host.mode = -1; }

// Applies nothing until the guest program's entry point is reached. Mode 0 is 4:3, 1 squashes the
// geometry into the 4:3 picture, and 2 draws a natively wide one, which is preferred when both are
// allowed.
void widescreen_aspect_update() {
  WidescreenHostState& w = g_ws_host;
  if (w.applied && !guest_game_entered) {
    // A reset: back to 4:3 until the entry point is reached again.
    w.applied = false;
    w.mode = -1;
    gte_set_squash_ratio(4, 3);
    ws_set_mode(4, 3, w.sprite_anchor_addr, w.hud_sprt_squash, 0);
    ++w.mode_changes;
    return;
  }
  if (!w.applied) {
    if (!guest_game_entered) return;
    w.applied = true;
  }
  int num = g_host_video.aspect_num > 0 ? g_host_video.aspect_num : 4;
  int den = g_host_video.aspect_den > 0 ? g_host_video.aspect_den : 3;
  // Reduced so that equal shapes compare equal: 32:18 and 16:9 both become 16:9 and cause no
  // second mode change.
  const int g = std::gcd(num, den);
  num /= g, den /= g;
  // For 16:9 this compares 36 with 48, so it is wider than 4:3; 4:3 itself compares 12 with 12 and
  // is not.
  const bool wider = 4 * den < 3 * num;
  const int mode = !wider ? 0 : w.wide_allowed ? 2 : w.squash_allowed ? 1 : 0;
  if (mode == w.mode && num == w.mode_num && den == w.mode_den) return;
  w.mode = mode, w.mode_num = num, w.mode_den = den;
  if (mode == 1) gte_set_squash_ratio(num, den);
  else gte_set_squash_ratio(4, 3);
  ws_set_mode(num, den, w.sprite_anchor_addr, w.hud_sprt_squash, mode);
  ++w.mode_changes;
}

// Call it while the SDL renderer still exists, since destroying a renderer frees its textures too.
// The renderer itself is left alone, and a later frame_present makes the texture and buffer anew.
void present_shutdown() {
  if (g_present.texture) SDL_DestroyTexture(g_present.texture);
  std::free(g_present.buffer);
  g_present = PresentState{nullptr, 0, nullptr, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  g_sdl_present.last_texture = nullptr;
  g_sdl_present.last_valid = 0;
}

// Outside the Vulkan path, returns 1 once the frame is handled, including a black one that needed
// no repaint, and 0 when a buffer, renderer or texture could not be had.
int frame_present() {
  if (renderer_get_id() == kRendererVulkan) return video_vulkan_present();
  DisplayGeometry geo{};
  get_display_geometry(&geo);
  SdlPresentState& s = g_sdl_present;
  const bool gl = g_host_video.backend == kRendererOpenGL;
  // Display off or empty: one black frame (again after a re-present request).
  if (geo.disabled || geo.width == 0 || geo.height == 0) {
    smooth60_reset();
    // While the on-screen layer shows something the black frame is repainted under it.
    const bool overlay = (gl || s.renderer) && osd_toast_active();
    if (!g_present.blank_shown || g_present.re_present || overlay) {
      g_present.blank_shown = 1;
      g_present.re_present = 0;
      if (gl) {
        gl_video_present_blank();
      } else if (s.renderer) {
        SDL_SetRenderDrawColor(s.renderer, 0, 0, 0, 255);
        SDL_RenderClear(s.renderer);
        osd_composite(s.renderer);
        sdl_present_flip(s.renderer);
      }
    }
    return note_present(0, 0, 0, 0);
  }
  g_present.blank_shown = 0;
  const int x = int(geo.display_x), y = int(geo.display_y);
  const int w = int(geo.width), h = int(geo.height);
  if (gl && g_present.re_present) gl_video_invalidate();
  g_present.re_present = 0;
  // The route: a whole 4:3 frame (24-bit, before the entry point, or a frame the widescreen
  // decision keeps native), a widened picture from the renderer's native-wide surface, or plain.
  const bool whole = geo.depth24 || !g_ws_host.applied || ws_decide_if_enabled() != 0;
  const bool wide = !whole && ws_native_wide_active() && renderer_has_wide_display();
  const int cw = wide ? w + ws_wide_extra_width() : w;
  g_present.last_route = whole ? 1 : wide ? 2 : 3;
  g_present.last_width = cw;
  const bool filter = g_host_video.texture_filter != 0;
  // The OpenGL back end shows the displayed area (or the native-wide surface) straight from its
  // GPU surfaces; 24-bit frames are composed on the CPU below.
  if (gl && !geo.depth24) {
    const int four_three = (g_ws_host.wide_allowed || whole) ? 1 : 0;
    // The plain call is counted as done through the comma expression, whereas a failed wide one
    // falls through to the CPU composition below.
    if (wide ? gl_video_present_wide(x, y, h, filter) : (gl_video_present_area(x, y, w, h, filter, four_three), 1)) {
      g_present.presented_once = 1;
      ++g_present.presents;
      if (wide) ++g_present.wide_presents;
      return note_present(whole ? 1 : wide ? 2 : 3, w, h, cw);
    }
  }
  const int lines = geo.depth24 ? int(geo.frame_height ? geo.frame_height : geo.height) : h;
  // The buffer must hold the taller of the two, since a 24-bit frame is filled to its full line
  // count even when fewer lines are displayed.
  const int rows = h > lines ? h : lines;
  const int scale = present_scale();
  const int rs = renderer_get_scale();
  int big = rs > scale ? rs : scale;
  const int mult = big <= 1 ? 1 : (big > 4 ? 16 : big * big);
  if (!present_buffer_reserve(size_t(mult) * size_t(cw) * size_t(rows))) return 0;

  // CPU composition.
  int out_w = w, out_h = lines;
  uint32_t* px = g_present.buffer;
  bool wide_done = false;
  // The CPU can widen at scale 1 alone. Otherwise wide_done stays false, the normal width is
  // composed, and the record says plain although last_route says wide.
  if (wide && scale == 1 && renderer_render_wide_display(px, cw * 4, x, y, h)) {
    out_w = cw;
    out_h = h;
    wide_done = true;
  }
  if (wide_done) {
  } else if (geo.depth24) {
    const DisplayOrigin origin{x, y, 1};
    // Lines past the displayed height are opaque black: with 224 displayed of 240, rows 224 to
    // 239.
    for (int j = 0; j < lines; ++j)
      for (int i = 0; i < w; ++i) px[size_t(j) * w + i] = j < h ? read_display_pixel(&origin, i, j) : 0xFF000000u;
  } else if (scale >= 2) {
    renderer_render_display_hires(px, w * scale * 4, x, y, w, h);
    out_w = w * scale;
    out_h = h * scale;
  } else {
    renderer_render_display(px, w * 4, x, y, w, h);
  }
  const bool plain = !geo.depth24;
  // 0x50000 is 327680 pixels, so 640x480 (307200) is still blended and 640x576 (368640) is not.
  if (frame_blend_enabled() && plain && scale == 1 && !g_pacing.smooth60 && out_w * out_h <= 0x50000)
    frame_blend_apply(px, out_w * out_h);
  smooth60_filter(px, out_w, out_h, plain ? 1 : 0);

  if (wide_done) ++g_present.wide_presents;
  if (gl) {
    gl_video_present(px, out_w, out_h, geo.depth24 ? 1 : 0, !wide_done && (g_ws_host.wide_allowed || whole) ? 1 : 0);
    g_present.presented_once = 1;
    ++g_present.presents;
    return note_present(whole ? 1 : wide_done ? 2 : 3, w, h, wide_done ? cw : w);
  }

  // SDL software present.
  if (!s.renderer || !g_present.texture) {
    // px stays valid across this call: the set-up reserves a buffer only when there is none, and
    // one was reserved above.
    if (sw_present_init() != 0) return 0;
  }
  if (sw_present_texture_ensure(out_w, out_h) != 0) return 0;
  const SDL_Rect area{0, 0, out_w, out_h};
  SDL_UpdateTexture(g_present.texture, &area, px, out_w * 4);
  if (out_h < g_present.tex_h) {
    // A black row under the picture keeps linear filtering from sampling stale texels.
    static uint32_t black[640 * 16];
    for (uint32_t& b : black) b = 0xFF000000u;
    // Capped at the 10240 pixels that the static row holds.
    const int bw = out_w < 640 * 16 ? out_w : 640 * 16;
    const SDL_Rect row{0, out_h, bw, 1};
    SDL_UpdateTexture(g_present.texture, &row, black, bw * 4);
  }
  int logical_w = 0, logical_h = 0;
  present_logical_size(g_host_video.aspect_num, g_host_video.aspect_den, scale, &logical_w, &logical_h);
  const int mode = (g_host_video.texture_filter && !geo.depth24) ? 1 : 0;
  if (mode != g_present.scale_mode) {
    SDL_SetTextureScaleMode(g_present.texture, mode ? SDL_SCALEMODE_LINEAR : SDL_SCALEMODE_NEAREST);
    g_present.scale_mode = mode;
  }
  s.src_x = 0;
  s.src_y = 0;
  s.src_w = out_w;
  s.src_h = out_h;
  s.dst_x = 0;
  s.dst_y = 0;
  s.dst_w = logical_w;
  s.dst_h = logical_h;
  // A 4:3 frame in a view that allows wide pictures keeps its shape, centred.
  if (g_ws_host.applied && g_ws_host.wide_allowed && !wide_done && scale * 640 < logical_w) {
    // At 16:9 and scale 1 the view is 853 wide, so the picture is 640 wide and starts at 106.
    s.dst_w = scale * 640;
    s.dst_x = (logical_w - s.dst_w) / 2;
    if (lines >= 1 && lines <= 239) {
      // A line takes 1/240 of the view's height: 224 lines become 448 of 480, with 16 left above
      // and below.
      s.dst_h = lines * logical_h / 240;
      s.dst_y = (logical_h - s.dst_h) / 2;
    }
  }
  s.last_texture = g_present.texture;
  s.last_valid = 1;
  SDL_SetRenderDrawColor(s.renderer, 0, 0, 0, 255);
  SDL_RenderClear(s.renderer);
  // The texture can be larger than the picture, so just the part written this frame is drawn.
  const SDL_FRect src{0.f, 0.f, float(out_w), float(out_h)};
  const SDL_FRect dst{float(s.dst_x), float(s.dst_y), float(s.dst_w), float(s.dst_h)};
  SDL_RenderTexture(s.renderer, g_present.texture, &src, &dst);
  // Drawn after the picture and before the flip, which puts the on-screen layer on top in the same
  // frame.
  osd_composite(s.renderer);
  timed_flip(s.renderer);
  g_present.presented_once = 1;
  ++g_present.presents;
  const uint32_t record[8] = {kOsdPresenterSdl, uint32_t(g_present.presents), 0, 0, uint32_t(logical_w),
                              uint32_t(logical_h), uint32_t(out_w), uint32_t(out_h)};
  osd_publish_present_rect(record);
  osd_count_present(1);
  return note_present(whole ? 1 : wide_done ? 2 : 3, w, h, wide_done ? cw : w);
}
