// Software renderer back end: state, drawing passes (native VRAM, then the supersampled buffer),
// VRAM transfers and display conversion, and its RendererOps table.
#include "gpu/soft_renderer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <emmintrin.h>

#include "gpu/gpu_introspect.h"
#include "gpu/renderer.h"
#include "gpu/vram_dirty.h"
#include "gpu/ws_services.h"

// Keeps the renderer's state in one global and draws each primitive up to three times from it:
// into native 1024x512 VRAM, into the supersampled copy when one is allocated, and into the
// selected native-wide buffer. The setters only store state for later draws, so they must run
// before the primitive they are meant for; sub-pixel vertices and perspective weights last for a
// single triangle. Fills, copies and uploads write VRAM and the supersampled copy together, wrap
// at VRAM's edges, drop cached texture page copies first and mark changed lines dirty. Readback
// uses native VRAM, and display conversion uses either buffer. Callers reach these functions
// through the operations table at the end.
SwRenderState g_sw = {
    nullptr, 1, nullptr, 1024, 512, 0, 0, 1023, 511, 0, 0, 0, 0, 0, 0, 0, 0, 128, 128, 128, 0, 0, 0, 0,
    0, {0, 0, 0}, {0, 0, 0}, 0, {0, 0, 0}, 0, 0, 0, 255, 255, 0, {}};

namespace {

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Draw area edges are inclusive, and at scale 1 they serve as clip edges unchanged.
RasterTarget native_target() {
  return RasterTarget{g_sw.vram, 1024, 512, 1, g_sw.area_left, g_sw.area_top, g_sw.area_right, g_sw.area_bottom};
}

// The right and bottom clip edges are inclusive, so they must reach the last sub-pixel of the last
// native pixel: at scale 2, area_right 1023 gives 2 * 1023 + 1 = 2047. Without the s - 1, the last
// native column and row would lose part of their block.
RasterTarget hires_target() {
  const int s = g_sw.scale;
  return RasterTarget{g_sw.hires, g_sw.hires_width, g_sw.hires_height, s, s * g_sw.area_left, s * g_sw.area_top,
                      s * g_sw.area_right + s - 1, s * g_sw.area_bottom + s - 1};
}

// 16.16 sub-pixel position scaled by s, rounded half away from zero.
inline int scale_subpixel(int s, int32_t p) {
  // Widened to 64 bits before the product. At s = 2, p = 0x14000 (1.25) gives v = 0x28000 (2.5).
  const int64_t v = static_cast<int64_t>(s) * p;
  // Negatives are rounded as positives and then negated, because a right shift alone rounds
  // towards minus infinity: 2.5 gives 3 and -2.5 gives -3, so shapes mirrored about zero stay
  // symmetric.
  return v >= 0 ? static_cast<int>((v + 0x8000) >> 16) : -static_cast<int>((0x8000 - v) >> 16);
}

// Vertex positions of the supersampled pass.
void hires_vertices(const int x[3], const int y[3], int hx[3], int hy[3]) {
  // Sub-pixel positions replace the integer ones for all three vertices or for none, so a triangle
  // never mixes the two. This reads pgxp_valid, so it must run before end_triangle clears it.
  const int s = g_sw.scale;
  for (int i = 0; i < 3; ++i) {
    if (g_sw.pgxp_valid) {
      hx[i] = scale_subpixel(s, g_sw.pgxp_x[i]);
      hy[i] = scale_subpixel(s, g_sw.pgxp_y[i]);
    } else {
      hx[i] = x[i] * s;
      hy[i] = y[i] * s;
    }
  }
}

// Vertex positions of the native-wide pass (false when no wide buffer is selected).
bool wide_vertices(const int x[3], const int y[3], RasterTarget* t, int wx[3], int wy[3]) {
  // On false, wx and wy are left unset and the caller must skip the pass.
  if (!sw_wide_target(t)) return false;
  const int s = g_sw.scale, G = sw_wide_shift();
  // Sub-pixel vertices are never stretched (the primitive still counts as drawn wide).
  if (g_sw.pgxp_valid) ws_stretch_count(gpu_frame_number(), false, g_sw.wide.selected_key);
  // With sub-pixel vertices an identity stretch is used and sw_wide_stretch is not called, which
  // is why the count above is made by hand.
  const SwWideStretch st = g_sw.pgxp_valid ? SwWideStretch{false, 1.0f, 0.0f} : sw_wide_stretch();
  for (int i = 0; i < 3; ++i) {
    if (g_sw.pgxp_valid) {
      // The shift G is in native pixels, so it is scaled too. Adding it after the rounding keeps
      // the sub-pixel result the same as in the supersampled pass, only moved sideways.
      wx[i] = scale_subpixel(s, g_sw.pgxp_x[i]) + s * G;
      wy[i] = scale_subpixel(s, g_sw.pgxp_y[i]);
    } else if (st.on) {
      // The stretch works on native columns before the scaling and changes x only; rows are the
      // same as in the unstretched case.
      wx[i] = s * (G + st.x(x[i]));
      wy[i] = s * y[i];
    } else {
      wx[i] = s * (x[i] + G);
      wy[i] = s * y[i];
    }
  }
  return true;
}

// Ends the life of the per-triangle data. Each triangle entry point calls it after its last pass,
// even when nothing was drawn, so that one triangle's sub-pixel vertices or weights can't reach
// the next one.
void end_triangle() {
  g_sw.pgxp_valid = 0;
  g_sw.weights_valid = 0;
}

// Compares the two cross products in 64 bits, so large coordinates don't overflow the
// multiplication. Coincident vertices count as collinear: (0,0), (2,2), (4,4) gives 2 * 4 == 2 *
// 4, and two equal points make both sides equal as well.
inline bool collinear(int x0, int y0, int x1, int y1, int x2, int y2) {
  return static_cast<int64_t>(x1 - x0) * (y2 - y0) == static_cast<int64_t>(y1 - y0) * (x2 - x0);
}

// Turns a 15-bit pixel into opaque 32-bit with its lowest channel in bits 16-23. Each 5-bit value
// repeats its top bits in the low ones so that the full range is reached: 31 becomes 248 | 7 =
// 255, and 16 becomes 128 | 4 = 132. Bit 15 is dropped.
inline uint32_t expand(uint16_t p) {
  const uint32_t r = p & 31, g = (p >> 5) & 31, b = (p >> 10) & 31;
  return 0xFF000000u | (((r << 3) | (r >> 2)) << 16) | (((g << 3) | (g >> 2)) << 8) | ((b << 3) | (b >> 2));
}

// Writes one native pixel as its s x s block: at scale 2, pixel (3, 1) covers columns 6-7 of rows
// 2-3. The supersampled buffer must exist, and callers pass coordinates already wrapped to VRAM.
inline void hires_block_set(int nx, int ny, uint16_t value) {
  const int s = g_sw.scale;
  for (int j = 0; j < s; ++j) {
    uint16_t* row = g_sw.hires + static_cast<intptr_t>((ny * s + j) % g_sw.hires_height) * g_sw.hires_width;
    for (int i = 0; i < s; ++i) row[(nx * s + i) % g_sw.hires_width] = value;
  }
}

// Line plotting into every buffer.
RasterTarget s_line_native, s_line_hires, s_line_wide;
// These targets are state outside draw_line because the line walker is given a plain plotting
// function that takes only a point and its colour. They are valid during one draw_line call, which
// sets them again each time, so lines can't be drawn from two threads at once.
bool s_line_has_wide;
// Native pixels; plot_block applies the scale.
int s_line_shift;

// One line point as the s x s block at (s x, s y) of a supersampled target, inside its clip.
void plot_block(const RasterTarget& t, int x, int y, uint16_t colour) {
  // Clipping is done per sub-pixel, since a block may lie partly outside the target. The clip
  // edges are inclusive, the target's width and height exclusive.
  const int s = g_sw.scale;
  for (int j = 0; j < s; ++j) {
    const int yy = y * s + j;
    if (yy < 0 || yy >= t.height || yy < t.clip_top || yy > t.clip_bottom) continue;
    for (int i = 0; i < s; ++i) {
      const int xx = x * s + i;
      if (xx < 0 || xx >= t.width || xx < t.clip_left || xx > t.clip_right) continue;
      sw_plot_pixel(t, xx, yy, colour);
    }
  }
}

// Called once per native point of the line. The colour is reduced to 15 bits once, from the native
// position, so every buffer gets the same value for the point.
void plot_line_point(int x, int y, uint32_t colour24) {
  const uint16_t colour = sw_line_colour15(colour24, x, y);
  // The native plot needs its own test of both the draw area and VRAM's bounds; the other two
  // buffers are clipped in plot_block.
  if (x >= g_sw.area_left && x <= g_sw.area_right && y >= g_sw.area_top && y <= g_sw.area_bottom && x >= 0 &&
      x < 1024 && y >= 0 && y < 512)
    sw_plot_pixel(s_line_native, x, y, colour);
  if (g_sw.hires) plot_block(s_line_hires, x, y, colour);
  // Lines are never widened in the native-wide buffer: each point is only shifted.
  if (s_line_has_wide) plot_block(s_line_wide, x + s_line_shift, y, colour);
}

// Sets up the targets that plot_line_point reads, then walks the line once for all buffers. The
// set-up must be complete before the walk starts, because points are plotted from inside it.
void draw_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, bool shaded) {
  s_line_native = native_target();
  {
    // Every point lies between the end points, and only points inside the draw area are drawn.
    const int l = std::max(std::min(x0, x1), g_sw.area_left), r = std::min(std::max(x0, x1), g_sw.area_right);
    // Intersects the line's bounding box with the draw area. For x from 10 to 50 and an area from
    // 20 to 100, l = 20 and r = 50, so 31 columns are forgotten.
    const int t = std::max(std::min(y0, y1), g_sw.area_top), b = std::min(std::max(y0, y1), g_sw.area_bottom);
    // An empty intersection means no native pixel can change, so the cached page copies stay
    // valid.
    if (l <= r && t <= b) sw_page_copies_forget(l, t, r - l + 1, b - t + 1);
  }
  // Left stale when there is no supersampled buffer; plot_line_point makes the same test before
  // using it.
  if (g_sw.hires) s_line_hires = hires_target();
  s_line_has_wide = sw_wide_target(&s_line_wide);
  s_line_shift = sw_wide_shift();
  raster_line_walk(x0, y0, c0, x1, y1, c1, shaded, plot_line_point);
}

}  // namespace

// ---- State ----

void sw_init(uint16_t* vram) {
  // Copies taken from the previous VRAM must not outlive the pointer change. They stay off until
  // something enables them again, as sw_backend_init does.
  sw_page_copies_enable(0);
  // The caller keeps ownership of this memory, which must hold 1024 x 512 pixels. Scale and the
  // supersampled buffer are not touched here.
  g_sw.vram = vram;
  g_sw.area_left = 0;
  g_sw.area_top = 0;
  g_sw.area_right = 1023;
  g_sw.area_bottom = 511;
  g_sw.semi_enabled = 0;
  g_sw.blend_mode = 0;
  g_sw.set_mask = g_sw.check_mask = 0;
  g_sw.window_mask_x = g_sw.window_mask_y = g_sw.window_offset_x = g_sw.window_offset_y = 0;
  g_sw.mod_r = g_sw.mod_g = g_sw.mod_b = 128;
  g_sw.raw_texture = 0;
  g_sw.filter_requested = g_sw.filter_effective = 0;
  g_sw.dither = 0;
}

// Clamps the scale to 1-4 and replaces the supersampled buffer. The buffer exists exactly when the
// resulting scale is above 1, which the drawing code relies on when it tests only the pointer.
void sw_set_scale(int n) {
  // Wide targets are drawn with coordinates multiplied by the scale, so buffers made for the old
  // one can't be kept.
  sw_wide_free_all();
  std::free(g_sw.hires);
  g_sw.hires = nullptr;
  int s = n <= 0 ? 1 : (n > 4 ? 4 : n);
  g_sw.hires_width = 1024;
  g_sw.hires_height = 512;
  if (s > 1) {
    // Starts zeroed; later drawing and transfers fill it. At scale 4 this is 4096 x 2048 pixels of
    // 2 bytes, 16 MiB.
    g_sw.hires = static_cast<uint16_t*>(std::calloc(static_cast<size_t>(1024 * s) * (512 * s), sizeof(uint16_t)));
    if (g_sw.hires) {
      g_sw.hires_width = 1024 * s;
      g_sw.hires_height = 512 * s;
    } else {
      // When memory runs out, drawing goes on at native size: the scale drops back to 1 and the
      // dimensions set above still hold.
      s = 1;
    }
  }
  g_sw.scale = s;
}

int sw_get_scale() { return g_sw.scale; }

// Keeps the wish apart from what is in force: while the CPU-authoritative mode is on the filter
// stays off, and the request is applied when that mode ends.
void sw_set_texture_filter(int on) {
  g_sw.filter_requested = on != 0;
  g_sw.filter_effective = on != 0 && !g_sw.cpu_authoritative;
}
int sw_get_texture_filter() { return g_sw.filter_effective; }
void sw_set_draw_mode(int semi, int mode) {
  g_sw.semi_enabled = semi;
  // Two bits are kept, so a larger mode wraps: 5 selects 1.
  g_sw.blend_mode = static_cast<uint32_t>(mode) & 3;
}
void sw_set_mask_bits(int set, int check) {
  g_sw.set_mask = set;
  g_sw.check_mask = check;
}
// Unpacks four 5-bit fields from the low 20 bits and ignores the rest. The word 0x8421 has bits 0,
// 5, 10 and 15 set, so each field becomes 1.
void sw_set_texture_window(uint32_t word) {
  g_sw.window_mask_x = word & 31;
  g_sw.window_mask_y = (word >> 5) & 31;
  g_sw.window_offset_x = (word >> 10) & 31;
  g_sw.window_offset_y = (word >> 15) & 31;
}
// Only the low 8 bits of each channel are kept, so out-of-range values wrap rather than saturate.
void sw_set_modulation(int r, int g, int b, int raw) {
  g_sw.mod_r = static_cast<uint8_t>(r);
  g_sw.mod_g = static_cast<uint8_t>(g);
  g_sw.mod_b = static_cast<uint8_t>(b);
  g_sw.raw_texture = raw;
}
void sw_set_dither(int on) { g_sw.dither = on != 0; }
// Takes 16.16 fixed-point native coordinates for the next triangle only. The native pass never
// uses them; they move the vertices of the supersampled and wide passes.
void sw_set_pgxp_vertices(int valid, int x0, int y0, int x1, int y1, int x2, int y2) {
  g_sw.pgxp_x[0] = x0; g_sw.pgxp_y[0] = y0;
  g_sw.pgxp_x[1] = x1; g_sw.pgxp_y[1] = y1;
  g_sw.pgxp_x[2] = x2; g_sw.pgxp_y[2] = y2;
  g_sw.pgxp_valid = valid && !g_sw.cpu_authoritative;
}
void sw_set_perspective_weights(int valid, float w0, float w1, float w2) {
  g_sw.weight[0] = w0;
  g_sw.weight[1] = w1;
  g_sw.weight[2] = w2;
  // The weights are later divided by, so all three must be above zero; a NaN fails these
  // comparisons too. One bad weight turns perspective off for the whole triangle.
  if (valid && w0 > 0.0f && w1 > 0.0f && w2 > 0.0f) {
    // Counts every usable set, including those the CPU-authoritative mode then refuses to apply.
    ++g_sw.weight_sets;
    g_sw.weights_valid = !g_sw.cpu_authoritative;
  } else {
    g_sw.weights_valid = 0;
  }
}
// Each edge is clamped on its own and the order isn't corrected, so left may exceed right; no
// column then passes the inclusive clip test.
void sw_set_draw_area(int left, int top, int right, int bottom) {
  g_sw.area_left = clampi(left, 0, 1023);
  g_sw.area_top = clampi(top, 0, 511);
  g_sw.area_right = clampi(right, 0, 1023);
  g_sw.area_bottom = clampi(bottom, 0, 511);
}
// Any of the pointers may be null when the caller doesn't need that edge.
void sw_get_draw_area(int* left, int* top, int* right, int* bottom) {
  if (left) *left = g_sw.area_left;
  if (top) *top = g_sw.area_top;
  if (right) *right = g_sw.area_right;
  if (bottom) *bottom = g_sw.area_bottom;
}
// Does nothing: coordinates are drawn as they are passed in, so no offset is kept here.
void sw_set_draw_offset(int, int) {}
void sw_set_vram_pointer(uint16_t* vram) {
  // Must come before the pointer changes hands, since the copies describe the old memory. They are
  // not enabled again here.
  sw_page_copies_enable(0);
  g_sw.vram = vram;
}
// While on, drawing falls back to integer vertices, affine texturing and unfiltered texels. The
// setters check this flag as well, so a later call can't bring those features back before the mode
// ends.
void sw_set_cpu_authoritative(int on) {
  g_sw.cpu_authoritative = on != 0;
  if (on) {
    g_sw.pgxp_valid = 0;
    g_sw.weights_valid = 0;
    g_sw.filter_effective = 0;
  } else {
    // The filter returns by itself, but sub-pixel vertices and weights must be set again because
    // they belong to a single triangle.
    g_sw.filter_effective = g_sw.filter_requested;
  }
}
int sw_get_cpu_authoritative() { return g_sw.cpu_authoritative; }
uint32_t sw_perspective_weight_count() { return g_sw.weight_sets; }

// ---- Triangles ----

void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour) {
  // The native pass takes the integer vertices even when sub-pixel ones are valid, so VRAM
  // contents don't depend on them.
  raster_flat_triangle(native_target(), x0, y0, x1, y1, x2, y2, colour);
  if (g_sw.hires) {
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    int hx[3], hy[3];
    hires_vertices(x, y, hx, hy);
    raster_flat_triangle(hires_target(), hx[0], hy[0], hx[1], hy[1], hx[2], hy[2], colour);
  }
  {
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    RasterTarget t;
    int wx[3], wy[3];
    // Here t, wx and wy are read only after wide_vertices returned true; before that they hold
    // nothing usable.
    if (wide_vertices(x, y, &t, wx, wy)) raster_flat_triangle(t, wx[0], wy[0], wx[1], wy[1], wx[2], wy[2], colour);
  }
  // Has to follow both vertex conversions, which still read the sub-pixel flag.
  end_triangle();
}

void sw_draw_shaded_triangle(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2, uint32_t c2) {
  // Colours belong to the vertices and need no scaling: each pass interpolates the same three
  // across its own larger or shifted triangle.
  raster_shaded_triangle(native_target(), x0, y0, c0, x1, y1, c1, x2, y2, c2);
  if (g_sw.hires) {
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    int hx[3], hy[3];
    hires_vertices(x, y, hx, hy);
    raster_shaded_triangle(hires_target(), hx[0], hy[0], c0, hx[1], hy[1], c1, hx[2], hy[2], c2);
  }
  {
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    RasterTarget t;
    int wx[3], wy[3];
    if (wide_vertices(x, y, &t, wx, wy))
      raster_shaded_triangle(t, wx[0], wy[0], c0, wx[1], wy[1], c1, wx[2], wy[2], c2);
  }
  end_triangle();
}

void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                               int v2, int clut_x, int clut_y, int page) {
  // Decided once from the integer vertices for all passes. A triangle without area is skipped in
  // every buffer, but end_triangle still runs.
  if (!collinear(x0, y0, x1, y1, x2, y2)) {
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    if (g_sw.filter_effective) {
      const int u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
      // The filter's texture limits are set before the first pass, and all three passes share them
      // because the texture coordinates are the same.
      sw_triangle_uv_clamp(x, y, u, v);
    }
    // Read once so that each pass agrees on perspective or affine. When it is false the weights
    // are still passed along but don't affect the texture coordinates.
    const bool persp = g_sw.weights_valid != 0;
    const float* w = g_sw.weight;
    raster_textured_triangle(native_target(), x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, w[0], w[1], w[2],
                             clut_x, clut_y, static_cast<unsigned>(page), persp);
    if (g_sw.hires) {
      int hx[3], hy[3];
      hires_vertices(x, y, hx, hy);
      raster_textured_triangle(hires_target(), hx[0], hy[0], u0, v0, hx[1], hy[1], u1, v1, hx[2], hy[2], u2, v2,
                               w[0], w[1], w[2], clut_x, clut_y, static_cast<unsigned>(page), persp);
    }
    RasterTarget t;
    int wx[3], wy[3];
    if (wide_vertices(x, y, &t, wx, wy))
      raster_textured_triangle(t, wx[0], wy[0], u0, v0, wx[1], wy[1], u1, v1, wx[2], wy[2], u2, v2, w[0], w[1], w[2],
                               clut_x, clut_y, static_cast<unsigned>(page), persp);
  }
  end_triangle();
}

void sw_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t rgb0, int x1, int y1, int u1, int v1,
                                      uint32_t rgb1, int x2, int y2, int u2, int v2, uint32_t rgb2, int clut_x,
                                      int clut_y, int page, int raw) {
  if (!collinear(x0, y0, x1, y1, x2, y2)) {
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    if (g_sw.filter_effective) {
      const int u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
      sw_triangle_uv_clamp(x, y, u, v);
    }
    const uint32_t rgb[3] = {rgb0, rgb1, rgb2};
    // Channels are split once for all passes, lowest byte first: 0x804020 gives 32, 64, 128.
    int ch[3][3];
    for (int i = 0; i < 3; ++i) {
      ch[i][0] = static_cast<int>(rgb[i] & 0xFF);
      ch[i][1] = static_cast<int>((rgb[i] >> 8) & 0xFF);
      ch[i][2] = static_cast<int>((rgb[i] >> 16) & 0xFF);
    }
    const bool persp = g_sw.weights_valid != 0;
    const float* w = g_sw.weight;
    // Whether texels are drawn raw comes from the argument here, not from the state
    // sw_set_modulation stores, which the flat-modulated textured triangle uses.
    raster_shaded_textured_triangle(native_target(), x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, w[0], w[1],
                                    w[2], ch, clut_x, clut_y, static_cast<unsigned>(page), raw, persp);
    if (g_sw.hires) {
      int hx[3], hy[3];
      hires_vertices(x, y, hx, hy);
      raster_shaded_textured_triangle(hires_target(), hx[0], hy[0], u0, v0, hx[1], hy[1], u1, v1, hx[2], hy[2], u2,
                                      v2, w[0], w[1], w[2], ch, clut_x, clut_y, static_cast<unsigned>(page), raw,
                                      persp);
    }
    RasterTarget t;
    int wx[3], wy[3];
    if (wide_vertices(x, y, &t, wx, wy))
      raster_shaded_textured_triangle(t, wx[0], wy[0], u0, v0, wx[1], wy[1], u1, v1, wx[2], wy[2], u2, v2, w[0], w[1],
                                      w[2], ch, clut_x, clut_y, static_cast<unsigned>(page), raw, persp);
  }
  end_triangle();
}

// ---- Rectangles and lines ----

void sw_draw_flat_rect(int x, int y, int w, int h, uint16_t colour) {
  raster_flat_rect(native_target(), x, y, w, h, colour);
  if (g_sw.hires) {
    const int s = g_sw.scale;
    raster_flat_rect(hires_target(), x * s, y * s, w * s, h * s, colour);
  }
  RasterTarget t;
  if (sw_wide_target(&t)) {
    const int s = g_sw.scale, G = sw_wide_shift(), key = g_sw.wide.selected_key;
    // Native width of the display without the margins: a wide width of 426 with margins of 53
    // gives 320.
    const int D = g_sw.wide.width - 2 * g_sw.wide.margin;
    const SwWideStretch st = sw_wide_stretch();
    // The selected key is taken as the display's left column. With key 0 and D = 320, a rectangle
    // at x = 0 that is 320 wide is drawn over all 426 columns; otherwise a background clear would
    // leave old pixels in the margins.
    if (D > 0 && x - key <= 0 && x + w - key >= D) {
      // Spans the whole display width: a clear of the whole wide row.
      raster_flat_rect(t, 0, s * y, s * g_sw.wide.width, s * h, colour);
    } else if (st.on) {
      // Both edges are mapped and the width is their difference. Two rectangles that share an edge
      // map it to the same column, so no gap or overlap opens between them, as rounding each width
      // separately could cause.
      const int xa = st.x(x), xb = st.x(x + w);
      raster_flat_rect(t, s * (xa + G), s * y, s * (xb - xa), s * h, colour);
    } else {
      raster_flat_rect(t, s * (x + G), s * y, s * w, s * h, colour);
    }
  }
}

void sw_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, int page) {
  // Must come before the first pass, since every pass samples within these limits.
  if (g_sw.filter_effective) sw_rect_uv_clamp(u, v, w, h);
  raster_textured_rect(native_target(), x, y, w, h, u, v, clut_x, clut_y, static_cast<unsigned>(page));
  if (g_sw.hires) {
    const int s = g_sw.scale;
    raster_textured_rect(hires_target(), x * s, y * s, w * s, h * s, u, v, clut_x, clut_y, static_cast<unsigned>(page));
  }
  RasterTarget t;
  if (sw_wide_target(&t)) {
    const int s = g_sw.scale, G = sw_wide_shift();
    const SwWideStretch st = sw_wide_stretch();
    // A stretched rectangle no longer has one texel per native pixel, so it goes to the scaled
    // rasteriser with the source range u to u + w and v to v + h. Without stretch the plain one is
    // enough.
    if (st.on) {
      const int xa = st.x(x), xb = st.x(x + w);
      // The stretch may shrink a narrow rectangle to nothing; the scaled rasteriser is then not
      // called.
      if (s * (xb - xa) > 0 && s * h > 0)
        raster_scaled_textured_rect(t, s * (xa + G), s * y, s * (xb - xa), s * h, u, v, u + w, v + h, clut_x, clut_y,
                                    static_cast<unsigned>(page));
    } else {
      raster_textured_rect(t, s * (x + G), s * y, s * w, s * h, u, v, clut_x, clut_y, static_cast<unsigned>(page));
    }
  }
}

void sw_draw_scaled_textured_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x, int clut_y,
                                  int page) {
  // Rejects empty and mirrored sizes before any state or buffer is touched.
  if (w <= 0 || h <= 0) return;
  if (g_sw.filter_effective) sw_rect_uv_clamp(u0, v0, u1 - u0, v1 - v0);
  raster_scaled_textured_rect(native_target(), x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, static_cast<unsigned>(page));
  if (g_sw.hires) {
    const int s = g_sw.scale;
    raster_scaled_textured_rect(hires_target(), x * s, y * s, w * s, h * s, u0, v0, u1, v1, clut_x, clut_y,
                                static_cast<unsigned>(page));
  }
  RasterTarget t;
  if (sw_wide_target(&t)) {
    const int s = g_sw.scale, G = sw_wide_shift();
    const SwWideStretch st = sw_wide_stretch();
    if (st.on) {
      const int xa = st.x(x), xb = st.x(x + w);
      // x and w are overwritten here, which is possible only because the native and supersampled
      // passes have already used the original values.
      x = xa;
      w = xb - xa;
    }
    // Checked again because the width may have become zero in the stretch since the test at the
    // top.
    if (s * w > 0 && s * h > 0)
      raster_scaled_textured_rect(t, s * (x + G), s * y, s * w, s * h, u0, v0, u1, v1, clut_x, clut_y,
                                  static_cast<unsigned>(page));
  }
}

void sw_draw_flat_line(int x0, int y0, int x1, int y1, uint32_t colour) { draw_line(x0, y0, colour, x1, y1, colour, false); }
void sw_draw_shaded_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1) {
  draw_line(x0, y0, c0, x1, y1, c1, true);
}

// ---- Transfers ----

namespace {

// n pixels from p, eight at a time.
void fill_pixels(uint16_t* p, int n, uint16_t colour) {
  // Uses unaligned stores, so p may start at any pixel. For n = 19, two vectors write 16 pixels
  // and the second loop the last 3.
  const __m128i v = _mm_set1_epi16(static_cast<short>(colour));
  int i = 0;
  for (; i + 8 <= n; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), v);
  for (; i < n; ++i) p[i] = colour;
}

// n pixels of a row `width` wide from column x (0 <= x < width), wrapping at the row's end.
void fill_row_wrapped(uint16_t* row, int width, int x, int n, uint16_t colour) {
  if (n <= 0) return;
  // A run as long as the row or longer covers every pixel whatever x is, so one pass over the row
  // is enough and the split below wraps at most once.
  if (n >= width) {
    fill_pixels(row, width, colour);
    return;
  }
  // With width 1024, x = 1000 and n = 100, the first part is 24 pixels up to the end and the
  // remaining 76 start at column 0.
  const int first = n < width - x ? n : width - x;
  fill_pixels(row + x, first, colour);
  if (n > first) fill_pixels(row, n - first, colour);
}

}  // namespace

// Ignores the draw area and the mask settings: every pixel of the rectangle is overwritten. A
// width or height of zero or less writes nothing.
void sw_fill_rect(int x, int y, int w, int h, uint16_t colour) {
  if (!g_sw.vram) return;
  x &= 1023;
  y &= 511;
  sw_page_copies_forget(x, y, w, h);
  for (int j = 0; j < h; ++j) fill_row_wrapped(g_sw.vram + (((y + j) & 511) << 10), 1024, x, w, colour);
  vram_dirty_mark_rect(x, y, w, h);
  if (g_sw.hires) {
    const int s = g_sw.scale;
    // Rows run past the buffer's end and are wrapped by the modulo: at scale 2, y = 510 and h = 4
    // give rows 1020 to 1027, which land on 1020-1023 and 0-3.
    for (int j = s * y; j < s * (y + h); ++j) {
      uint16_t* row = g_sw.hires + static_cast<intptr_t>(j % g_sw.hires_height) * g_sw.hires_width;
      fill_row_wrapped(row, g_sw.hires_width, (s * x) % g_sw.hires_width, s * w, colour);
    }
  }
}

void sw_copy_rect(int sx, int sy, int dx, int dy, int w, int h) {
  if (!g_sw.vram || w <= 0 || h <= 0) return;
  // The limits also protect row_buf, which holds one full VRAM row.
  if (w > 1024) w = 1024;
  if (h > 512) h = 512;
  sw_page_copies_forget(dx, dy, w, h);
  const int s = g_sw.scale;
  uint16_t* block = nullptr;
  // Holds the supersampled pixels of one native row, s lines of w * s pixels. If the allocation
  // fails, the pointer stays null and only native VRAM is copied.
  if (g_sw.hires) block = static_cast<uint16_t*>(std::malloc(sizeof(uint16_t) * static_cast<size_t>(s) * s * w));
  uint16_t row_buf[1024];
  for (int r = 0; r < h; ++r) {
    const uint16_t* src = g_sw.vram + (((sy + r) & 511) << 10);
    // The whole source row is read before any of it is written, so source and destination may
    // overlap within a row. Rows go from top to bottom, so a source row that an earlier step has
    // overwritten is read with its new contents.
    for (int c = 0; c < w; ++c) row_buf[c] = src[(sx + c) & 1023];
    if (block) {
      for (int j = 0; j < s; ++j) {
        const uint16_t* hrow = g_sw.hires + static_cast<intptr_t>((s * ((sy + r) & 511) + j) % g_sw.hires_height) * g_sw.hires_width;
        // Line j of the block starts at j * w * s. With s = 2 and w = 3, the last pixel (j = 1, c
        // = 2, i = 1) is at (3 + 2) * 2 + 1 = 11 of 12.
        for (int c = 0; c < w; ++c)
          for (int i = 0; i < s; ++i) block[(j * w + c) * s + i] = hrow[(s * ((sx + c) & 1023) + i) % g_sw.hires_width];
      }
    }
    const int drow = (dy + r) & 511;
    uint16_t* dst = g_sw.vram + (drow << 10);
    for (int c = 0; c < w; ++c) {
      const int dcol = (dx + c) & 1023;
      // A destination pixel with bit 15 set is protected. The native pixel decides for its whole
      // supersampled block, so the two buffers keep or replace the same pixels.
      if (g_sw.check_mask && (dst[dcol] & 0x8000)) continue;
      const uint16_t or_mask = g_sw.set_mask ? 0x8000 : 0;
      dst[dcol] = row_buf[c] | or_mask;
      if (block) {
        for (int j = 0; j < s; ++j) {
          uint16_t* hrow = g_sw.hires + static_cast<intptr_t>((s * drow + j) % g_sw.hires_height) * g_sw.hires_width;
          // The supersampled detail is copied rather than rebuilt from the native pixel, and the
          // mask bit is added to each sub-pixel as in VRAM.
          for (int i = 0; i < s; ++i) hrow[(s * dcol + i) % g_sw.hires_width] = block[(j * w + c) * s + i] | or_mask;
        }
      }
    }
    // Marks the wrapped row, not dy + r, which may lie past the last VRAM line.
    if (g_vram_dirty.enabled) vram_dirty_mark_line(static_cast<unsigned>(drow));
  }
  // Freeing null does nothing, so this also covers a copy without a supersampled buffer.
  std::free(block);
}

// Writes the value as it is, without mask test, mask bit or clipping. Coordinates wrap, so x =
// 1024 writes column 0.
void sw_poke_pixel(int x, int y, uint16_t value) {
  if (!g_sw.vram) return;
  sw_page_copies_forget(x, y, 1, 1);
  g_sw.vram[((y & 511) << 10) | (x & 1023)] = value;
  if (g_vram_dirty.enabled) vram_dirty_mark_line(static_cast<unsigned>(y & 511));
  if (g_sw.hires) hires_block_set(x & 1023, y & 511, value);
}

// Reads native VRAM with wrapped coordinates and gives 0 while no VRAM is set.
uint16_t sw_read_pixel(int x, int y) { return g_sw.vram ? g_sw.vram[((y & 511) << 10) | (x & 1023)] : 0; }

// The source is packed, w pixels per row without padding. Mask settings aren't applied. Two fast
// paths come before the general loop, which alone handles wrapping and partial uploads with a
// supersampled buffer.
void sw_upload_rect(int x, int y, int w, int h, const uint16_t* src) {
  if (!src || !g_sw.vram || w <= 0 || h <= 0) return;
  sw_page_copies_forget(x, y, w, h);
  if (x == 0 && y == 0 && w == 1024 && h == 512) {
    std::memcpy(g_sw.vram, src, 1024 * 512 * sizeof(uint16_t));
    vram_dirty_mark_all();
    // Each native pixel is repeated over its block, as the source has no finer detail to offer.
    if (g_sw.hires && g_sw.scale > 1)
      for (int yy = 0; yy < 512; ++yy)
        for (int xx = 0; xx < 1024; ++xx) hires_block_set(xx, yy, src[(yy << 10) | xx]);
    return;
  }
  const int bx = x & 1023, by = y & 511;
  // Whole rows can be copied only when nothing wraps and no blocks have to be written: x = 1000
  // with w = 50 ends at 1050, past 1024, and takes the loop below.
  if (!g_sw.hires && bx + w <= 1024 && by + h <= 512) {
    for (int j = 0; j < h; ++j) std::memcpy(g_sw.vram + ((by + j) << 10) + bx, src + j * w, sizeof(uint16_t) * w);
    vram_dirty_mark_rect(bx, by, w, h);
    return;
  }
  for (int j = 0; j < h; ++j) {
    const int row = (y + j) & 511;
    for (int i = 0; i < w; ++i) {
      const int col = (x + i) & 1023;
      const uint16_t p = src[j * w + i];
      g_sw.vram[(row << 10) | col] = p;
      if (g_sw.hires) hires_block_set(col, row, p);
    }
    if (g_vram_dirty.enabled) vram_dirty_mark_line(static_cast<unsigned>(row));
  }
}

// Reads back native pixels only, so the result doesn't depend on the scale. Rows are written
// packed, and dst must have room for w * h pixels.
void sw_transfer_out(int x, int y, int w, int h, uint16_t* dst) {
  if (!dst || !g_sw.vram || w <= 0 || h <= 0) return;
  if (x == 0 && y == 0 && w == 1024 && h == 512) {
    std::memcpy(dst, g_sw.vram, 1024 * 512 * sizeof(uint16_t));
    return;
  }
  const int bx = x & 1023, by = y & 511;
  // A rectangle that doesn't cross an edge is copied by rows; the last loop wraps each coordinate
  // on its own.
  if (bx + w <= 1024 && by + h <= 512) {
    for (int j = 0; j < h; ++j) std::memcpy(dst + j * w, g_sw.vram + ((by + j) << 10) + bx, sizeof(uint16_t) * w);
    return;
  }
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) dst[j * w + i] = g_sw.vram[(((y + j) & 511) << 10) | ((x + i) & 1023)];
}

// ---- Display ----

int sw_render_display(uint32_t* out, int pitch, int x, int y, int w, int h) {
  if (!out || !g_sw.vram || h <= 0 || w <= 0) return 0;
  for (int j = 0; j < h; ++j) {
    // The pitch is in bytes, not pixels, hence the step through a byte pointer.
    uint32_t* o = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + static_cast<intptr_t>(j) * pitch);
    const uint16_t* row = g_sw.vram + (((y + j) & 511) << 10);
    for (int i = 0; i < w; ++i) o[i] = expand(row[(x + i) & 1023]);
  }
  // The number of pixels written; the early return gives 0 for bad arguments or missing VRAM.
  return w * h;
}

// Position and size are in native pixels, while the output is s times larger both ways, so out and
// pitch must allow for w * s by h * s pixels.
int sw_render_display_hires(uint32_t* out, int pitch, int x, int y, int w, int h) {
  const int s = g_sw.scale;
  // Falls back to the native size when there is no supersampled buffer. The return value tells the
  // caller which was written: for 320 x 240 it is 76800 here and 307200 at scale 2.
  if (!g_sw.hires || s <= 1) return sw_render_display(out, pitch, x, y, w, h);
  if (!out || h * s <= 0 || w <= 0) return 0;
  for (int j = 0; j < h * s; ++j) {
    uint32_t* o = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + static_cast<intptr_t>(j) * pitch);
    const uint16_t* row = g_sw.hires + static_cast<intptr_t>((s * y + j) % g_sw.hires_height) * g_sw.hires_width;
    for (int i = 0; i < w * s; ++i) o[i] = expand(row[(s * x + i) % g_sw.hires_width]);
  }
  return w * s * h * s;
}

// ---- Table ----

namespace {

// The back end's own start: it alone owns the VRAM it draws, so page copies are safe.
void sw_backend_init(uint16_t* vram) {
  // Has to run first, because sw_init turns page copies off and would undo the enabling.
  sw_init(vram);
  sw_page_copies_enable(1);
}

}  // namespace

// Designated initialisers must follow the order in which RendererOps declares its members, so a
// new entry goes at its declared place. The null entries are operations this back end doesn't
// provide.
const RendererOps g_soft_renderer_ops = {
    .name = "software",
    .init = sw_backend_init,
    .set_scale = sw_set_scale,
    .get_scale = sw_get_scale,
    .texture_filter = sw_set_texture_filter,
    .get_texture_filter = sw_get_texture_filter,
    .set_draw_mode = sw_set_draw_mode,
    .set_mask_bits = sw_set_mask_bits,
    .set_texture_window = sw_set_texture_window,
    .set_modulation = sw_set_modulation,
    .set_pgxp_vertices = sw_set_pgxp_vertices,
    .set_perspective_weights = sw_set_perspective_weights,
    .set_dither = sw_set_dither,
    .fill = sw_fill_rect,
    .copy = sw_copy_rect,
    .draw_flat_triangle = sw_draw_flat_triangle,
    .draw_shaded_triangle = sw_draw_shaded_triangle,
    .draw_textured_triangle = sw_draw_textured_triangle,
    .draw_shaded_textured_triangle = sw_draw_shaded_textured_triangle,
    .draw_flat_rect = sw_draw_flat_rect,
    .draw_textured_rect = sw_draw_textured_rect,
    .draw_scaled_textured_rect = sw_draw_scaled_textured_rect,
    .draw_flat_line = sw_draw_flat_line,
    .draw_shaded_line = sw_draw_shaded_line,
    .render_display = sw_render_display,
    .render_display_hires = sw_render_display_hires,
    .poke = sw_poke_pixel,
    .vram_read = [](int x, int y) -> uint16_t { return sw_read_pixel(x, y); },
    .upload = sw_upload_rect,
    .vram_transfer_out = sw_transfer_out,
    .set_draw_area = sw_set_draw_area,
    .get_draw_area = sw_get_draw_area,
    .set_draw_offset = sw_set_draw_offset,
    .wide_set_size = sw_wide_set_size,
    .wide_set_params = sw_wide_set_params,
    .wide_select = sw_wide_select,
    .wide_deselect = sw_wide_deselect,
    .wide_fill_rows = sw_wide_fill_rows,
    .wide_fill_margins = sw_wide_fill_margins,
    .render_wide_display = sw_render_wide_display,
    .wide_dump_full = sw_wide_dump_full,
    .set_pgxp_depths = nullptr,
    .hd_track_event = nullptr,
    .hd_upload = nullptr,
    .draw_wide_rect = sw_draw_wide_rect,
};
