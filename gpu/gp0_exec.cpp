// GP0 packet execution: decodes one collected packet into GPU state changes and renderer calls.
#include <algorithm>
#include <cstdlib>

#include "clock/timers.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_introspect.h"
#include "gpu/gpu_slots.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/soft_renderer.h"
#include "gpu/ws_services.h"
#include "core/mod_slots.h"


namespace {

struct Vtx {
  int x, y;
};

inline uint32_t W(int i) { return g_gpu.gp0_cmd_buf[i]; }

// A drawn quad for the debug capture (one test while it is not armed).
inline void capture_quad(const Vtx* v, uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3) {
  if (!g_gpu_quads_armed) [[likely]] return;
  const int x[4] = {v[0].x, v[1].x, v[2].x, v[3].x}, y[4] = {v[0].y, v[1].y, v[2].y, v[3].y};
  const uint32_t c[4] = {c0, c1, c2, c3};
  gpu_trace_quad(x, y, c);
}
inline int semi_bit() { return static_cast<int>((W(0) >> 25) & 1); }
inline int raw_bit() { return static_cast<int>((W(0) >> 24) & 1); }
inline int blend_mode() { return static_cast<int>(g_gpu.semi_transparency); }
inline int clut_x(uint32_t tex_word) { return static_cast<int>(((tex_word >> 16) << 4) & 0x3F0); }
inline int clut_y(uint32_t tex_word) { return static_cast<int>(((tex_word >> 16) >> 6) & 0x1FF); }
inline int tex_u(uint32_t tex_word) { return static_cast<int>(tex_word & 0xFF); }
inline int tex_v(uint32_t tex_word) { return static_cast<int>((tex_word >> 8) & 0xFF); }

inline Vtx vertex(int word_index) {
  Vtx v;
  gpu_vertex_decode(W(word_index), &v.x, &v.y);
  return v;
}

inline void add_offset(Vtx* v, int n) {
  for (int i = 0; i < n; ++i) {
    v[i].x += g_gpu.draw_offset_x;
    v[i].y += g_gpu.draw_offset_y;
  }
}

inline bool too_large(const Vtx& a, const Vtx& b, const Vtx& c) {
  return gpu_primitive_too_large(a.x, a.y, b.x, b.y, c.x, c.y) != 0;
}

// The console's 1024 x 512 limit for the triangle of vertices i, 1 and j (decoded, before the
// draw offset); in a widened frame precise vertices may rescue it.
bool beyond_limits(const Vtx* v, int n, int i, int j) {
  if (ws_mode() == 0) return too_large(v[i], v[1], v[j]);
  int xs[4] = {0, 0, 0, 0}, ys[4] = {0, 0, 0, 0};
  for (int k = 0; k < n; ++k) {
    xs[k] = v[k].x;
    ys[k] = v[k].y;
  }
  return ws_fits_primitive_limits(xs, ys, i, j) != 0;
}

// Horizontal culling window: the draw area, widened by the extra columns in native-wide frames.
int g_clip_left, g_clip_right;
inline void clip_window() {
  if (ws_mode() == 0) {
    g_clip_left = static_cast<int>(g_gpu.draw_area_left);
    g_clip_right = static_cast<int>(g_gpu.draw_area_right);
  } else {
    ws_wide_clip_x(&g_clip_left, &g_clip_right);
  }
}
inline int cull_left() { return g_clip_left; }
inline int cull_right() { return g_clip_right; }

// ---- Widescreen placement (guest coordinates, before the draw offset; nothing in mode 0) ----

void place_polygon(Vtx* v, int n) {
  if (ws_mode() == 0) return;
  ws_note_polygon_drawn();
  int xs[4], ys[4];
  for (int i = 0; i < n; ++i) {
    xs[i] = v[i].x;
    ys[i] = v[i].y;
  }
  if (n == 3) {
    ws_squash_polygon(xs, ys);
    ws_shift_triangle(xs);
  } else {
    ws_scale_tagged_quad(xs);
    ws_adjust_quad_pair(xs, ys);
    ws_widen_edges(xs, ys);
    ws_shift_vertices(xs);
  }
  for (int i = 0; i < n; ++i) {
    v[i].x = xs[i];
    v[i].y = ys[i];
  }
}

// Sprites and rectangles: squashed toward their anchor, full-screen ones widened, HUD ones shifted.
void place_rect(int* x, int* y, int* w, int* h) {
  if (ws_mode() == 0) return;
  if (const int sw = ws_squash_sprite(x, *y, *w, *h)) *w = sw;
  ws_widen_fullscreen_rect(x, *y, w, *h);
  int xs[2] = {*x, *x + *w};
  ws_shift_rect(xs);
  *x = xs[0];
}

// The split-screen divider of a monochrome primitive: drawn as a plain opaque fill (or line) at
// its own place, without any widescreen edit.
bool divider(int x0, int y0, int x1, int y1) {
  return ws_mode() == 2 && ws_spans_display_centre(x0, y0, x1, y1, rgb15(W(0)), semi_bit()) != 0;
}

// Drops a primitive whose bounding box lies wholly outside the draw area.
bool culled_box(const Vtx* v, int n) {
  clip_window();
  int lo_x = v[0].x, hi_x = v[0].x, lo_y = v[0].y, hi_y = v[0].y;
  for (int i = 1; i < n; ++i) {
    if (v[i].x < lo_x) lo_x = v[i].x;
    if (v[i].x > hi_x) hi_x = v[i].x;
    if (v[i].y < lo_y) lo_y = v[i].y;
    if (v[i].y > hi_y) hi_y = v[i].y;
  }
  return lo_x > cull_right() || hi_x < cull_left() || hi_y < static_cast<int>(g_gpu.draw_area_top) ||
         lo_y > static_cast<int>(g_gpu.draw_area_bottom);
}

// Rectangle culling: w x h at (x, y) lies outside the window or the draw area's rows.
bool culled_rect(int x, int y, int w, int h) {
  clip_window();
  return cull_left() >= x + w || cull_right() < x || static_cast<int>(g_gpu.draw_area_top) >= y + h ||
         static_cast<int>(g_gpu.draw_area_bottom) < y;
}

// Drawing-time charges (draw_time.cpp).
// An untextured primitive's kind: flat or blended.
inline GpuPixelKind untextured_kind() { return semi_bit() ? kPixelBlended : kPixelFlat; }
inline void charge_tri(const Vtx& a, const Vtx& b, const Vtx& c) {
  gpu_draw_time_triangle(a.x, a.y, b.x, b.y, c.x, c.y, untextured_kind());
}
// A textured triangle with the texture words of its corners (the area its texels cover, twice).
inline void charge_tri(const Vtx& a, const Vtx& b, const Vtx& c, uint32_t ta, uint32_t tb, uint32_t tc) {
  const int32_t texels = std::abs((tex_u(tb) - tex_u(ta)) * (tex_v(tc) - tex_v(ta)) -
                                  (tex_u(tc) - tex_u(ta)) * (tex_v(tb) - tex_v(ta)));
  gpu_draw_time_triangle(a.x, a.y, b.x, b.y, c.x, c.y, kPixelTextured, texels);
}

// Precise vertices of the triangle of vertices a, b, c (packet word indices wa, wb, wc).
inline void precise(const Vtx* v, int a, int b, int c, int wa, int wb, int wc) {
  const int xs[3] = {v[a].x, v[b].x, v[c].x}, ys[3] = {v[a].y, v[b].y, v[c].y};
  ws_wide_polygon(wa, wb, wc, xs, ys);
}
// A textured triangle also hands the renderer its perspective weights (texture correction).
inline void precise_textured(const Vtx* v, int a, int b, int c, int wa, int wb, int wc) {
  precise(v, a, b, c, wa, wb, wc);
  ws_textured_triangle_depths(wa, wb, wc);
}
// Bit 26 of a rectangle command: textured (a texel a pixel).
inline void charge_rect(int x, int y, int w, int h) {
  gpu_draw_time_rect(x, y, w, h, (W(0) >> 26) & 1 ? kPixelTextured : untextured_kind());
}
// A quad drawn here as one rectangle still takes the console its two triangles' time (those of
// its halves within the primitive limits, a and b); a textured one with its texture words.
inline void charge_quad(const Vtx* v, bool a, bool b) {
  if (a) charge_tri(v[0], v[1], v[2]);
  if (b) charge_tri(v[2], v[1], v[3]);
}
inline void charge_quad(const Vtx* v, const uint32_t* t, bool a, bool b) {
  if (a) charge_tri(v[0], v[1], v[2], t[0], t[1], t[2]);
  if (b) charge_tri(v[2], v[1], v[3], t[2], t[1], t[3]);
}

void load_texpage(uint32_t tex_word) {
  const uint32_t t = tex_word >> 16;
  g_gpu.texpage_x = t & 0xF;
  g_gpu.texpage_y = (t >> 4) & 1;
  g_gpu.semi_transparency = (t >> 5) & 3;
  g_gpu.texpage_colors = (t >> 7) & 3;
  g_gpu.texture_disable = (t >> 11) & g_gpu.vram_upper_enable;
}

// A texture page in the upper half of VRAM (GP0(E1h) bit 11, kept only while GP1(09h) lets the
// upper Y bit through): the texels come from the second VRAM chip, absent on a retail console,
// and the textured primitive leaves no pixels.
inline bool texture_unreachable() { return g_gpu.vram_upper_enable && g_gpu.texture_disable; }

// The texture page of rectangles: the GP0(E1h) state, with its x and y flips in bits 12 and 13 as
// in the E1h word (the renderer mirrors the texture of rectangles by them, never of polygons).
int rect_texpage() {
  return static_cast<int>(g_gpu.texpage_x | (g_gpu.texpage_y << 4) | (g_gpu.semi_transparency << 5) |
                          (g_gpu.texpage_colors << 7) | ((g_gpu.rect_flip_x & 1) << 12) |
                          ((g_gpu.rect_flip_y & 1) << 13));
}

void set_modulation_from_word0() {
  renderer_set_modulation(static_cast<int>(W(0) & 0xFF), static_cast<int>((W(0) >> 8) & 0xFF),
                          static_cast<int>((W(0) >> 16) & 0xFF), raw_bit());
}

// ---- Polygons ----

void draw_flat_triangle() {
  Vtx v[3] = {vertex(1), vertex(2), vertex(3)};
  if (beyond_limits(v, 3, 0, 2)) return;
  place_polygon(v, 3);
  add_offset(v, 3);
  if (culled_box(v, 3)) return;
  renderer_set_draw_mode(semi_bit(), blend_mode());
  precise(v, 0, 1, 2, 1, 2, 3);
  renderer_draw_flat_triangle(v[0].x, v[0].y, v[1].x, v[1].y, v[2].x, v[2].y, rgb15(W(0)));
  charge_tri(v[0], v[1], v[2]);
}

void draw_textured_triangle() {
  Vtx v[3] = {vertex(1), vertex(3), vertex(5)};
  load_texpage(W(4));
  if (texture_unreachable()) return;
  if (ws_mode() == 2 && ws_precise_wide_draw()) return;
  if (beyond_limits(v, 3, 0, 2)) return;
  place_polygon(v, 3);
  add_offset(v, 3);
  if (culled_box(v, 3)) return;
  set_modulation_from_word0();
  renderer_set_draw_mode(semi_bit(), blend_mode());
  precise_textured(v, 0, 1, 2, 1, 3, 5);
  renderer_draw_textured_triangle(v[0].x, v[0].y, tex_u(W(2)), tex_v(W(2)), v[1].x, v[1].y, tex_u(W(4)),
                                  tex_v(W(4)), v[2].x, v[2].y, tex_u(W(6)), tex_v(W(6)), clut_x(W(2)),
                                  clut_y(W(2)), static_cast<int>((W(4) >> 16) & 0x1FF));
  charge_tri(v[0], v[1], v[2], W(2), W(4), W(6));
}

void draw_shaded_triangle() {
  Vtx v[3] = {vertex(1), vertex(3), vertex(5)};
  if (beyond_limits(v, 3, 0, 2)) return;
  place_polygon(v, 3);
  add_offset(v, 3);
  if (culled_box(v, 3)) return;
  renderer_set_draw_mode(semi_bit(), blend_mode());
  precise(v, 0, 1, 2, 1, 3, 5);
  renderer_draw_shaded_triangle(v[0].x, v[0].y, W(0) & 0xFFFFFF, v[1].x, v[1].y, W(2) & 0xFFFFFF, v[2].x, v[2].y,
                                W(4) & 0xFFFFFF);
  charge_tri(v[0], v[1], v[2]);
}

void draw_shaded_quad() {
  Vtx v[4] = {vertex(1), vertex(3), vertex(5), vertex(7)};
  const bool a = !beyond_limits(v, 4, 0, 2);
  const bool b = !beyond_limits(v, 4, 3, 2);
  if (!a && !b) return;
  place_polygon(v, 4);
  add_offset(v, 4);
  if (culled_box(v, 4)) return;
  renderer_set_draw_mode(semi_bit(), blend_mode());
  const uint32_t c[4] = {W(0) & 0xFFFFFF, W(2) & 0xFFFFFF, W(4) & 0xFFFFFF, W(6) & 0xFFFFFF};
  capture_quad(v, c[0], c[1], c[2], c[3]);
  if (a) {
    precise(v, 0, 1, 2, 1, 3, 5);
    renderer_draw_shaded_triangle(v[0].x, v[0].y, c[0], v[1].x, v[1].y, c[1], v[2].x, v[2].y, c[2]);
    charge_tri(v[0], v[1], v[2]);
  }
  if (b) {
    precise(v, 2, 1, 3, 5, 3, 7);
    renderer_draw_shaded_triangle(v[2].x, v[2].y, c[2], v[1].x, v[1].y, c[1], v[3].x, v[3].y, c[3]);
    charge_tri(v[2], v[1], v[3]);
  }
}

// ---- Lines ----

void draw_line(bool shaded) {
  Vtx v[2] = {vertex(1), vertex(shaded ? 3 : 2)};
  if (std::abs(v[1].x - v[0].x) > 1023 || std::abs(v[1].y - v[0].y) > 511) return;
  add_offset(v, 2);
  if (culled_box(v, 2)) return;
  renderer_set_draw_mode(semi_bit(), blend_mode());
  if (shaded) {
    renderer_draw_shaded_line(v[0].x, v[0].y, W(0) & 0xFFFFFF, v[1].x, v[1].y, W(2) & 0xFFFFFF);
  } else {
    renderer_draw_flat_line(v[0].x, v[0].y, v[1].x, v[1].y, W(0) & 0xFFFFFF);
  }
  gpu_draw_time_line(v[0].x, v[0].y, v[1].x, v[1].y, semi_bit() != 0);
}

// ---- Rectangles ----

void draw_flat_rect_variable() {
  Vtx p = vertex(1);
  // The console keeps 10 bits of the width and 9 of the height: 0x400 wide draws nothing.
  int w = static_cast<int>(W(2) & 0x3FF);
  int h = static_cast<int>((W(2) >> 16) & 0x1FF);
  if (w <= 0 || h <= 0) return;
  if (ws_mode() == 2 && divider(p.x, p.y, p.x + w, p.y + h)) {
    renderer_set_draw_mode(0, blend_mode());
    renderer_draw_flat_rect(p.x + g_gpu.draw_offset_x, p.y + g_gpu.draw_offset_y, w, h, rgb15(W(0)));
    return;
  }
  place_rect(&p.x, &p.y, &w, &h);
  const int x = p.x + g_gpu.draw_offset_x;
  const int y = p.y + g_gpu.draw_offset_y;
  if (w <= 0 || h <= 0 || culled_rect(x, y, w, h)) return;
  renderer_set_draw_mode(semi_bit(), blend_mode());
  renderer_draw_flat_rect(x, y, w, h, rgb15(W(0)));
  charge_rect(x, y, w, h);
}

void draw_fixed_rect(uint32_t op) {
  static const int kSizes[4] = {0, 1, 8, 16};
  const int s = kSizes[(op >> 3) & 3];
  const bool textured = (op & 0x04) != 0;
  if (textured && texture_unreachable()) return;
  Vtx p = vertex(1);
  int w = s, h = s;
  place_rect(&p.x, &p.y, &w, &h);
  const int x = p.x + g_gpu.draw_offset_x;
  const int y = p.y + g_gpu.draw_offset_y;
  if (w != s || h != s) {
    // Squashed or widened: drawn over its new extent.
    if (culled_rect(x, y, w, h)) return;
    renderer_set_draw_mode(semi_bit(), blend_mode());
    if (!textured) {
      renderer_draw_flat_rect(x, y, w, h, rgb15(W(0)));
    } else {
      set_modulation_from_word0();
      const int u = tex_u(W(2)), v = tex_v(W(2));
      renderer_draw_scaled_textured_rect(x, y, w, h, u, v, u + s, v + s, clut_x(W(2)), clut_y(W(2)), rect_texpage());
    }
    charge_rect(x, y, w, h);
    return;
  }
  if (!textured && s == 1) {
    if (x < cull_left() || x > cull_right() || y < static_cast<int>(g_gpu.draw_area_top) ||
        y > static_cast<int>(g_gpu.draw_area_bottom))
      return;
  } else if (s == 8 || (textured && s == 16)) {
    if (culled_rect(x, y, s, s)) return;
  }
  // Textured 1x1 and flat 16x16 are left to the back end's clipping.
  if (!textured) {
    renderer_set_draw_mode(semi_bit(), blend_mode());
    renderer_draw_flat_rect(x, y, s, s, rgb15(W(0)));
    charge_rect(x, y, s, s);
    return;
  }
  set_modulation_from_word0();
  renderer_set_draw_mode(semi_bit(), blend_mode());
  renderer_draw_textured_rect(x, y, s, s, tex_u(W(2)), tex_v(W(2)), clut_x(W(2)), clut_y(W(2)), rect_texpage());
  charge_rect(x, y, s, s);
}

// ---- Transfers ----

void vram_copy() {
  const int sx = static_cast<int>(W(1) & 0x3FF), sy = static_cast<int>((W(1) >> 16) & 0x1FF);
  const int dx = static_cast<int>(W(2) & 0x3FF), dy = static_cast<int>((W(2) >> 16) & 0x1FF);
  int w = static_cast<int>(W(3) & 0x3FF), h = static_cast<int>((W(3) >> 16) & 0x1FF);
  if (w == 0) w = 1024;
  if (h == 0) h = 512;
  renderer_copy_rect(sx, sy, dx, dy, w, h);
  gpu_draw_time_copy(w, h);
}

void vram_write_start() {
  g_gpu.vram_write_x = static_cast<uint16_t>(W(1) & 0x3FF);
  g_gpu.vram_write_y = static_cast<uint16_t>((W(1) >> 16) & 0x1FF);
  uint32_t w = W(2) & 0x3FF, h = (W(2) >> 16) & 0x1FF;
  g_gpu.vram_write_w = static_cast<uint16_t>(w ? w : 1024);
  g_gpu.vram_write_h = static_cast<uint16_t>(h ? h : 512);
  renderer_hd_upload_begin(g_gpu.vram_write_x, g_gpu.vram_write_y, g_gpu.vram_write_w, g_gpu.vram_write_h);
  // The words land in VRAM one by one (gp0.cpp) and a reset may end the transfer before the
  // upload call: the rasteriser's page copies under the rectangle go now.
  sw_page_copies_forget(g_gpu.vram_write_x, g_gpu.vram_write_y, g_gpu.vram_write_w, g_gpu.vram_write_h);
  g_gpu.vram_write_col = g_gpu.vram_write_row = 0;
  gpu_trace_upload_begin();
  g_gpu.vram_write_remaining = (static_cast<uint32_t>(g_gpu.vram_write_w) * g_gpu.vram_write_h + 1) / 2;
  g_gpu.gp0_state = kGp0VramWrite;
}

void vram_read_start() {
  g_gpu.vram_read_x = static_cast<uint16_t>(W(1) & 0x3FF);
  g_gpu.vram_read_y = static_cast<uint16_t>((W(1) >> 16) & 0x1FF);
  uint32_t w = W(2) & 0x3FF, h = (W(2) >> 16) & 0x1FF;
  g_gpu.vram_read_w = static_cast<uint16_t>(w ? w : 1024);
  g_gpu.vram_read_h = static_cast<uint16_t>(h ? h : 512);
  g_gpu.vram_read_col = g_gpu.vram_read_row = 0;
  g_gpu.vram_read_active = 1;
  gpu_draw_time_read(g_gpu.vram_read_w, g_gpu.vram_read_h);
  gpu_trace_readback_begin();
}

void fill() {
  const uint16_t colour = rgb15(W(0));
  const int x = static_cast<int>(W(1) & 0x3F0);
  const int y = static_cast<int>((W(1) >> 16) & 0x1FF);
  const int w = static_cast<int>(((W(2) & 0x3FF) + 15) & ~15u);
  const int h = static_cast<int>((W(2) >> 16) & 0x1FF);
  renderer_fill_rect(x, y, w, h, colour);
  gpu_draw_time_fill(w, h);
  // Native wide: a fill of a displayed buffer clears that buffer's wide rows too.
  if (ws_mode() == 2 && ws_decide() == 0) {
    bool shown = false;
    const uint32_t n = g_gpu.display_area_history_count > 4 ? 4 : g_gpu.display_area_history_count;
    for (uint32_t i = 0; i < n && !shown; ++i) shown = int(g_gpu.display_area_history[i]) == x;
    int split_x = 0;
    if (!shown) shown = ws_split_view_area_check(&split_x) != 0 && split_x == x;
    if (shown) renderer_wide_fill_rows(x, y, h, colour);
  }
}

// ---- State commands ----

inline int32_t sign11(uint32_t v) { return static_cast<int32_t>(v << 21) >> 21; }

void set_state(uint32_t op) {
  const uint32_t w = W(0);
  switch (op) {
    case 0xE1:
      g_gpu.texpage_x = w & 0xF;
      g_gpu.texpage_y = (w >> 4) & 1;
      g_gpu.semi_transparency = (w >> 5) & 3;
      g_gpu.texpage_colors = (w >> 7) & 3;
      g_gpu.dither_enabled = (w >> 9) & 1;
      renderer_set_dither(static_cast<int>(g_gpu.dither_enabled));
      g_gpu.draw_to_display = (w >> 10) & 1;
      g_gpu.texture_disable = (w >> 11) & g_gpu.vram_upper_enable;  // only with GP1(09h) bit 0
      g_gpu.rect_flip_x = (w >> 12) & 1;
      g_gpu.rect_flip_y = (w >> 13) & 1;
      break;
    case 0xE2:
      g_gpu.texture_window_value = w & 0xFFFFF;
      renderer_set_texture_window(w & 0xFFFFF);
      break;
    case 0xE3:
    case 0xE4:
      if (op == 0xE3) {
        g_gpu.draw_area_left = w & 0x3FF;
        g_gpu.draw_area_top = (w >> 10) & 0x3FF;
      } else {
        g_gpu.draw_area_right = w & 0x3FF;
        g_gpu.draw_area_bottom = (w >> 10) & 0x3FF;
      }
      gpu_note_draw_area();
      renderer_set_draw_area(static_cast<int>(g_gpu.draw_area_left), static_cast<int>(g_gpu.draw_area_top),
                             static_cast<int>(g_gpu.draw_area_right), static_cast<int>(g_gpu.draw_area_bottom));
      ws_update_surfaces();
      break;
    case 0xE5:
      g_gpu.draw_offset_x = sign11(w & 0x7FF);
      g_gpu.draw_offset_y = sign11((w >> 11) & 0x7FF);
      if (g_gpu.draw_offset_y < g_gpu.doff_min) g_gpu.doff_min = g_gpu.draw_offset_y;
      if (g_gpu.draw_offset_y > g_gpu.doff_max) g_gpu.doff_max = g_gpu.draw_offset_y;
      ++g_gpu.doff_count;
      renderer_set_draw_offset(g_gpu.draw_offset_x, g_gpu.draw_offset_y);
      break;
    case 0xE6:
      g_gpu.set_mask_bit = w & 1;
      g_gpu.check_mask_bit = (w >> 1) & 1;
      renderer_set_mask_bits(static_cast<int>(g_gpu.set_mask_bit), static_cast<int>(g_gpu.check_mask_bit));
      break;
    default:
      break;
  }
}

}  // namespace

// ---- Polygon and sprite assembly ----

void gpu_draw_textured_quad() {
  Vtx v[4] = {vertex(1), vertex(3), vertex(5), vertex(7)};
  const uint32_t t[4] = {W(2), W(4), W(6), W(8)};
  load_texpage(W(4));
  if (texture_unreachable()) return;
  if (ws_mode() == 2 && ws_precise_wide_draw()) return;
  const bool a = !beyond_limits(v, 4, 0, 2);
  const bool b = !beyond_limits(v, 4, 3, 2);
  if (!a && !b) return;
  place_polygon(v, 4);
  add_offset(v, 4);
  if (culled_box(v, 4)) return;
  capture_quad(v, W(0), W(0), W(0), W(0));
  set_modulation_from_word0();
  renderer_set_draw_mode(semi_bit(), blend_mode());
  const int cx = clut_x(W(2)), cy = clut_y(W(2));
  const int page = static_cast<int>((W(4) >> 16) & 0x1FF);
  // An axis-aligned quad whose texture is laid out the same way is one rectangle: this keeps the
  // texel mapping exact (no diagonal seam) and matches what the console draws.
  const bool aligned = v[0].y == v[1].y && v[2].y == v[3].y && v[0].x == v[2].x && v[1].x == v[3].x;
  const bool tex_aligned = tex_u(t[0]) == tex_u(t[2]) && tex_u(t[1]) == tex_u(t[3]) &&
                           tex_v(t[0]) == tex_v(t[1]) && tex_v(t[2]) == tex_v(t[3]);
  if (aligned && tex_aligned) {
    const int width = std::abs(v[1].x - v[0].x);
    const int height = std::abs(v[2].y - v[0].y);
    if (width > 0 && height > 0) {
      const bool p0_left = v[0].x <= v[1].x;
      const bool p0_top = v[0].y <= v[2].y;
      const int left_u = tex_u(p0_left ? t[0] : t[1]), right_u = tex_u(p0_left ? t[1] : t[0]);
      const int top_v = tex_v(p0_top ? t[0] : t[2]), bottom_v = tex_v(p0_top ? t[2] : t[0]);
      const int x = v[0].x < v[1].x ? v[0].x : v[1].x;
      const int y = v[0].y < v[2].y ? v[0].y : v[2].y;
      // Page bit 9: a polygon, dithered like one while dithering is on.
      const int rect_page = page | (1 << 9);
      if (right_u - left_u == width && bottom_v - top_v == height) {
        renderer_draw_textured_rect(x, y, width, height, left_u, top_v, cx, cy, rect_page);
      } else {
        renderer_draw_scaled_textured_rect(x, y, width, height, left_u, top_v, right_u, bottom_v, cx, cy,
                                           rect_page);
      }
      charge_quad(v, t, a, b);
      return;
    }
  }
  if (a) {
    precise_textured(v, 0, 1, 2, 1, 3, 5);
    renderer_draw_textured_triangle(v[0].x, v[0].y, tex_u(t[0]), tex_v(t[0]), v[1].x, v[1].y, tex_u(t[1]),
                                    tex_v(t[1]), v[2].x, v[2].y, tex_u(t[2]), tex_v(t[2]), cx, cy, page);
    charge_tri(v[0], v[1], v[2], t[0], t[1], t[2]);
  }
  if (b) {
    precise_textured(v, 2, 1, 3, 5, 3, 7);
    renderer_draw_textured_triangle(v[2].x, v[2].y, tex_u(t[2]), tex_v(t[2]), v[1].x, v[1].y, tex_u(t[1]),
                                    tex_v(t[1]), v[3].x, v[3].y, tex_u(t[3]), tex_v(t[3]), cx, cy, page);
    charge_tri(v[2], v[1], v[3], t[2], t[1], t[3]);
  }
}

void gpu_draw_shaded_textured_quad() {
  Vtx v[4] = {vertex(1), vertex(4), vertex(7), vertex(10)};
  const uint32_t t[4] = {W(2), W(5), W(8), W(11)};
  const uint32_t c[4] = {W(0) & 0xFFFFFF, W(3) & 0xFFFFFF, W(6) & 0xFFFFFF, W(9) & 0xFFFFFF};
  load_texpage(W(5));
  if (texture_unreachable()) return;
  if (ws_mode() == 2 && ws_precise_wide_draw()) return;
  const bool a = !beyond_limits(v, 4, 0, 2);
  const bool b = !beyond_limits(v, 4, 3, 2);
  if (!a && !b) return;
  place_polygon(v, 4);
  add_offset(v, 4);
  if (culled_box(v, 4)) return;
  capture_quad(v, c[0], c[1], c[2], c[3]);
  renderer_set_draw_mode(semi_bit(), blend_mode());
  const int cx = clut_x(W(2)), cy = clut_y(W(2));
  const int page = static_cast<int>((W(5) >> 16) & 0x1FF);
  if (a) {
    precise_textured(v, 0, 1, 2, 1, 4, 7);
    renderer_draw_shaded_textured_triangle(v[0].x, v[0].y, tex_u(t[0]), tex_v(t[0]), c[0], v[1].x, v[1].y,
                                           tex_u(t[1]), tex_v(t[1]), c[1], v[2].x, v[2].y, tex_u(t[2]),
                                           tex_v(t[2]), c[2], cx, cy, page, raw_bit());
    charge_tri(v[0], v[1], v[2], t[0], t[1], t[2]);
  }
  if (b) {
    precise_textured(v, 2, 1, 3, 7, 4, 10);
    renderer_draw_shaded_textured_triangle(v[2].x, v[2].y, tex_u(t[2]), tex_v(t[2]), c[2], v[1].x, v[1].y,
                                           tex_u(t[1]), tex_v(t[1]), c[1], v[3].x, v[3].y, tex_u(t[3]),
                                           tex_v(t[3]), c[3], cx, cy, page, raw_bit());
    charge_tri(v[2], v[1], v[3], t[2], t[1], t[3]);
  }
}

void gpu_draw_shaded_textured_triangle() {
  Vtx v[3] = {vertex(1), vertex(4), vertex(7)};
  const uint32_t t[3] = {W(2), W(5), W(8)};
  load_texpage(W(5));
  if (texture_unreachable()) return;
  if (ws_mode() == 2 && ws_precise_wide_draw()) return;
  if (beyond_limits(v, 3, 0, 2)) return;
  place_polygon(v, 3);
  add_offset(v, 3);
  if (culled_box(v, 3)) return;
  // A triangle a mod built in one of its memory blocks names a texture bank in the colour words'
  // top bytes: drawn only on OpenGL with that bank's image, never from live VRAM.
  const uint32_t bank = match_mod_gpu_packet(g_gpu.gp0_cmd_source_addr, g_gpu.gp0_cmd_buf, 9) & 0xFFFF;
  if (bank != 0 &&
      (renderer_get_id() != kRendererOpenGL || !renderer_gl_select_texture_bank(static_cast<int>(bank))))
    return;
  renderer_set_draw_mode(semi_bit(), blend_mode());
  precise_textured(v, 0, 1, 2, 1, 4, 7);
  float weights[3], at[6];
  const bool params = bank != 0 && read_mod_packet_params(g_gpu.gp0_cmd_source_addr, weights, at) != 0;
  if (params) {
    int fixed[6];
    for (int i = 0; i < 6; ++i)
      fixed[i] = static_cast<int>((at[i] + static_cast<float>(i & 1 ? g_gpu.draw_offset_y : g_gpu.draw_offset_x)) * 65536.0f);
    renderer_set_pgxp_vertices(1, fixed[0], fixed[1], fixed[2], fixed[3], fixed[4], fixed[5]);
    renderer_set_perspective_weights(1, weights[0], weights[1], weights[2]);
  }
  renderer_draw_shaded_textured_triangle(v[0].x, v[0].y, tex_u(t[0]), tex_v(t[0]), W(0) & 0xFFFFFF, v[1].x,
                                         v[1].y, tex_u(t[1]), tex_v(t[1]), W(3) & 0xFFFFFF, v[2].x, v[2].y,
                                         tex_u(t[2]), tex_v(t[2]), W(6) & 0xFFFFFF, clut_x(W(2)), clut_y(W(2)),
                                         static_cast<int>((W(5) >> 16) & 0x1FF), raw_bit());
  if (params) {
    renderer_set_pgxp_vertices(0, 0, 0, 0, 0, 0, 0);
    renderer_set_perspective_weights(0, 0.0f, 0.0f, 0.0f);
  }
  if (bank != 0) renderer_gl_select_texture_bank(0);
  charge_tri(v[0], v[1], v[2], t[0], t[1], t[2]);
}

void gpu_draw_flat_quad() {
  Vtx v[4] = {vertex(1), vertex(2), vertex(3), vertex(4)};
  const uint16_t colour = rgb15(W(0));
  const bool a = !beyond_limits(v, 4, 0, 2);
  const bool b = !beyond_limits(v, 4, 3, 2);
  if (!a && !b) return;
  if (ws_mode() == 2) {
    int lo_x = v[0].x, hi_x = v[0].x, lo_y = v[0].y, hi_y = v[0].y;
    for (int i = 1; i < 4; ++i) {
      lo_x = std::min(lo_x, v[i].x);
      hi_x = std::max(hi_x, v[i].x);
      lo_y = std::min(lo_y, v[i].y);
      hi_y = std::max(hi_y, v[i].y);
    }
    if (divider(lo_x, lo_y, hi_x, hi_y)) {
      renderer_set_draw_mode(0, blend_mode());
      renderer_draw_flat_rect(lo_x + g_gpu.draw_offset_x, lo_y + g_gpu.draw_offset_y, hi_x - lo_x, hi_y - lo_y,
                              colour);
      return;
    }
  }
  place_polygon(v, 4);
  const bool aligned = v[0].y == v[1].y && v[2].y == v[3].y && v[0].x == v[2].x && v[1].x == v[3].x;
  if (aligned) {
    // A quad covering the whole displayed picture (a clear) is drawn as one rectangle, unculled.
    const int left = v[0].x, right = v[1].x, top = v[0].y, bottom = v[2].y;
    const int pic_w = 320, pic_h = 240;  // display size unknown to the front end: the usual picture
    if (left <= 0 && 0 < right && top <= 0 && 0 < bottom && right >= pic_w && bottom >= pic_h) {
      const Vtx drawn[4] = {{v[0].x + g_gpu.draw_offset_x, v[0].y + g_gpu.draw_offset_y},
                            {v[1].x + g_gpu.draw_offset_x, v[1].y + g_gpu.draw_offset_y},
                            {v[2].x + g_gpu.draw_offset_x, v[2].y + g_gpu.draw_offset_y},
                            {v[3].x + g_gpu.draw_offset_x, v[3].y + g_gpu.draw_offset_y}};
      capture_quad(drawn, W(0), W(0), W(0), W(0));
      renderer_set_draw_mode(semi_bit(), blend_mode());
      renderer_draw_flat_rect(left + g_gpu.draw_offset_x, top + g_gpu.draw_offset_y, right - left, bottom - top,
                              colour);
      charge_quad(drawn, a, b);
      return;
    }
  }
  add_offset(v, 4);
  if (culled_box(v, 4)) return;
  capture_quad(v, W(0), W(0), W(0), W(0));
  renderer_set_draw_mode(semi_bit(), blend_mode());
  if (semi_bit()) {
    // A semi-transparent axis-aligned quad drawn as one rectangle never blends its diagonal twice.
    int lo_x = v[0].x, hi_x = v[0].x, lo_y = v[0].y, hi_y = v[0].y;
    for (int i = 1; i < 4; ++i) {
      if (v[i].x < lo_x) lo_x = v[i].x;
      if (v[i].x > hi_x) hi_x = v[i].x;
      if (v[i].y < lo_y) lo_y = v[i].y;
      if (v[i].y > hi_y) hi_y = v[i].y;
    }
    bool on_box = true;
    for (int i = 0; i < 4; ++i)
      on_box = on_box && (v[i].x == lo_x || v[i].x == hi_x) && (v[i].y == lo_y || v[i].y == hi_y);
    if (on_box) {
      if (hi_x - lo_x > 0 && hi_y - lo_y > 0) {
        renderer_draw_flat_rect(lo_x, lo_y, hi_x - lo_x, hi_y - lo_y, colour);
        charge_quad(v, a, b);
      }
      return;
    }
  }
  if (a) {
    precise(v, 0, 1, 2, 1, 2, 3);
    renderer_draw_flat_triangle(v[0].x, v[0].y, v[1].x, v[1].y, v[2].x, v[2].y, colour);
    charge_tri(v[0], v[1], v[2]);
  }
  if (b) {
    precise(v, 2, 1, 3, 3, 2, 4);
    renderer_draw_flat_triangle(v[2].x, v[2].y, v[1].x, v[1].y, v[3].x, v[3].y, colour);
    charge_tri(v[2], v[1], v[3]);
  }
}

void gpu_draw_textured_sprite() {
  if (texture_unreachable()) return;
  Vtx p = vertex(1);
  const int tw = static_cast<int>(W(3) & 0x3FF), th = static_cast<int>((W(3) >> 16) & 0x1FF);
  int w = tw, h = th;
  place_rect(&p.x, &p.y, &w, &h);
  const int x = p.x + g_gpu.draw_offset_x;
  const int y = p.y + g_gpu.draw_offset_y;
  if (culled_rect(x, y, w, h)) return;
  set_modulation_from_word0();
  renderer_set_draw_mode(semi_bit(), blend_mode());
  if (w != tw || h != th) {
    // Squashed or widened: the sprite's texels stretched over its new extent.
    const int u = tex_u(W(2)), v = tex_v(W(2));
    renderer_draw_scaled_textured_rect(x, y, w, h, u, v, u + tw, v + th, clut_x(W(2)), clut_y(W(2)), rect_texpage());
    charge_rect(x, y, w, h);
    return;
  }
  renderer_draw_textured_rect(x, y, w, h, tex_u(W(2)), tex_v(W(2)), clut_x(W(2)), clut_y(W(2)), rect_texpage());
  charge_rect(x, y, w, h);
}

void gpu_execute_command(uint32_t op) {
  op &= 0xFF;
  if (op == 0x02) {
    fill();
  } else if (op == 0x1F) {
    // Interrupt request: GPUSTAT bit 24 and IRQ 1, raised when the flag goes from 0 to 1; GP1(02h)
    // clears the flag.
    if (!g_gpu.irq1_flag) {
      g_gpu.irq1_flag = 1;
      irq_raise(kIrqGpu, 0);
    }
  } else if ((op >= 0x48 && op <= 0x4F) || (op >= 0x58 && op <= 0x5F) || (op >= 0xF0 && op <= 0xFE)) {
    gpu_fatal("GPU GP0 unimplemented command 0x%02X (word 0x%08X)", op, W(0));
  } else if (op < 0x20 || op == 0xE0 || (op >= 0xE7 && op <= 0xEF) || op == 0xFF) {
    // no-ops
  } else if (op < 0x24) {
    draw_flat_triangle();
  } else if (op < 0x28) {
    draw_textured_triangle();
  } else if (op < 0x2C) {
    gpu_draw_flat_quad();
  } else if (op < 0x30) {
    gpu_draw_textured_quad();
  } else if (op < 0x34) {
    draw_shaded_triangle();
  } else if (op < 0x38) {
    gpu_draw_shaded_textured_triangle();
  } else if (op < 0x3C) {
    draw_shaded_quad();
  } else if (op < 0x40) {
    gpu_draw_shaded_textured_quad();
  } else if (op < 0x48) {
    draw_line(false);
  } else if (op >= 0x50 && op < 0x58) {
    draw_line(true);
  } else if (op < 0x64) {
    draw_flat_rect_variable();
  } else if (op < 0x68) {
    gpu_draw_textured_sprite();
  } else if (op < 0x80) {
    draw_fixed_rect(op);
  } else if (op < 0xA0) {
    vram_copy();
  } else if (op < 0xC0) {
    vram_write_start();
  } else if (op < 0xE0) {
    vram_read_start();
  } else {
    set_state(op);
  }
}
