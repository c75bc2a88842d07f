// The drawing slots of the "vulkan" table: triangles, rectangles and lines become vertices of the
// untextured or textured batch; the batch flushes draw them later (vk_ops.cpp).
#include <cmath>
#include <cstdint>

#include "render_vk/vk_backend.h"

namespace {

// A 15-bit colour's channel in the VRAM image's form (c << 3 over 255).
float c5(uint32_t colour, int shift) { return float(((colour >> shift) & 31) << 3) / 255.0f; }
// A 24-bit colour's channel as an 8-bit value over 255.
float c8(uint32_t colour, int shift) { return float((colour >> shift) & 255) / 255.0f; }

// The mark in alpha is 0, so a flat vertex stays undithered even while dithering is on. A channel
// of 31 becomes 248/255 rather than 1, which is the form the VRAM image stores.
VkUntexturedVertex flat_vertex(float x, float y, uint16_t colour) {
  return VkUntexturedVertex{x, y, c5(colour, 0), c5(colour, 5), c5(colour, 10), 0.0f};
}
// With dithering on (GP0(E1h) bit 9) Gouraud-shaded polygons and all lines are dithered, flat
// polygons and rectangles never: alpha 2 marks a dithered vertex (vk_untextured_push).
VkUntexturedVertex shaded_vertex(float x, float y, uint32_t colour) {
  // Red sits in the low byte, then green, then blue. The alpha set here never reaches the vertex
  // buffer as it stands: vk_untextured_push tests it against 1.5 and writes a new value.
  return VkUntexturedVertex{x, y, c8(colour, 0), c8(colour, 8), c8(colour, 16), g_vk.draw.dither ? 2.0f : 0.0f};
}

// Takes the sub-pixel corners for the whole triangle or for none of it, so integer and precise
// corners are never mixed. Entry i of the precise arrays has to describe the same corner as x[i]
// and y[i].
void positions(const int x[3], const int y[3], float px[3], float py[3]) {
  const VkDrawState& d = g_vk.draw;
  for (int i = 0; i < 3; ++i) {
    px[i] = d.precise_valid ? d.precise_x[i] : float(x[i]);
    py[i] = d.precise_valid ? d.precise_y[i] : float(y[i]);
  }
}

// Precise corners and perspective weights belong to a single triangle. Without this reset the next
// triangle would be drawn at the previous one's corners or with its weights. The untextured
// triangles clear both as well, although they use just the corners.
void clear_one_shots() {
  g_vk.draw.precise_valid = false;
  g_vk.draw.persp_valid = false;
}

void untextured_triangle(const VkUntexturedVertex v[3]) { vk_untextured_push(v, 3); }

// One textured triangle with its clamp rectangle; colours are 8-bit per channel (0xBBGGRR). The
// vertex's raw field: 1 raw texels, 0 modulated, 2 modulated and dithered.
void emit_textured(const int x[3], const int y[3], const int u[3], const int v[3], const uint32_t rgb[3],
                   const int clamp[4], int clut_x, int clut_y, int page, bool raw, bool dither) {
  // Has to come first: it may flush or pack, and it fixes the batch key. The result points into
  // the mapped vertex buffer at room for three vertices, which do not count until
  // vk_textured_commit.
  VkTexturedVertex* out = vk_textured_admit(page, clut_x, clut_y, vk_blend_mode());
  if (!out) return;
  const VkDrawState& d = g_vk.draw;
  float px[3], py[3];
  positions(x, y, px, py);
  // Bits 7-8 hold the depth, and 3 is treated as 2, so page 0x180 gives depth 2. vk_textured_admit
  // folds it the same way; the two must agree, or the overlap test would look at another area than
  // the one sampled.
  int depth = (page >> 7) & 3;
  if (depth == 3) depth = 2;
  for (int i = 0; i < 3; ++i) {
    VkTexturedVertex& o = out[i];
    o.x = px[i], o.y = py[i];
    o.u = float(u[i]), o.v = float(v[i]);
    o.r = c8(rgb[i], 0), o.g = c8(rgb[i], 8), o.b = c8(rgb[i], 16), o.a = 1.0f;
    // The page's origin in VRAM pixels: page 0x1A has 10 in its low four bits and bit 4 set, which
    // gives x 640 and y 256.
    o.page_x = float((page & 15) * 64), o.page_y = float(((page >> 4) & 1) * 256);
    o.clut_x = float(clut_x), o.clut_y = float(clut_y);
    o.depth = float(depth);
    // Raw is tested first, so raw texels stay undithered even when the caller asks for dithering.
    o.raw = raw ? 1.0f : dither ? 2.0f : 0.0f;
    o.umin = float(clamp[0]), o.vmin = float(clamp[1]), o.umax = float(clamp[2]), o.vmax = float(clamp[3]);
    // Zero can stand for "no perspective" because vk_set_perspective_weights accepts weights as
    // valid only when all three are above zero.
    o.persp_w = d.persp_valid ? d.persp_w[i] : 0.0f;
  }
  // Reads the positions just written to find the area the triangle touches; precise corners widen
  // it by one pixel.
  vk_textured_commit(out, d.precise_valid);
}

// Packs the modulation into the 0xBBGGRR form of the shaded colours, so both kinds share
// emit_textured. The default of 128 per channel gives 0x808080. The setter keeps channels within
// 0-255, so they cannot spill into one another.
uint32_t modulation_colour() {
  const VkDrawState& d = g_vk.draw;
  return uint32_t(d.mod_r) | uint32_t(d.mod_g) << 8 | uint32_t(d.mod_b) << 16;
}

// u and v are not const because vk_triangle_clamp may shift them by one; the shifted values are
// the ones that must reach emit_textured.
void textured_triangle(const int x[3], const int y[3], int u[3], int v[3], const uint32_t rgb[3], int clut_x,
                       int clut_y, int page, bool raw) {
  if (g_vk.gpu_drawing_ready) {
    int clamp[4];
    vk_triangle_clamp(x, y, u, v, g_vk.draw.persp_valid, clamp);
    emit_textured(x, y, u, v, rgb, clamp, clut_x, clut_y, page, raw, g_vk.draw.dither);
  }
  // Runs even when nothing was drawn, so that the corners and weights of a skipped triangle do not
  // reach the next one.
  clear_one_shots();
}

// Draws the rectangle as two triangles with one shared clamp. u1 and v1 lie one past the last
// texel: u from 0 to 16 covers texels 0 to 15.
void textured_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x, int clut_y, int page) {
  if (w < 1 || h < 1 || !g_vk.gpu_drawing_ready) return;
  int clamp[4];
  // Both axes must be adjusted before the corner arrays are built, since a mirrored axis moves its
  // two coordinates. The clamp order is u minimum, v minimum, u maximum, v maximum.
  vk_rect_axis_clamp(&u0, &u1, &clamp[0], &clamp[2]);
  vk_rect_axis_clamp(&v0, &v1, &clamp[1], &clamp[3]);
  const uint32_t m = modulation_colour();
  const uint32_t rgb[3] = {m, m, m};
  const bool raw = g_vk.draw.raw_texture;
  // Rectangles are never dithered, except a textured polygon the front end draws as a rectangle
  // (texture page bit 9).
  const bool dither = g_vk.draw.dither && ((page >> 9) & 1) != 0;
  // Top left, top right, bottom left; the second triangle takes the other half. Both use the same
  // two end points for the diagonal, so the halves meet without a gap.
  const int xa[3] = {x, x + w, x}, ya[3] = {y, y, y + h}, ua[3] = {u0, u1, u0}, va[3] = {v0, v0, v1};
  emit_textured(xa, ya, ua, va, rgb, clamp, clut_x, clut_y, page, raw, dither);
  const int xb[3] = {x + w, x, x + w}, yb[3] = {y, y + h, y + h}, ub[3] = {u1, u0, u1}, vb[3] = {v0, v1, v1};
  emit_textured(xb, yb, ub, vb, rgb, clamp, clut_x, clut_y, page, raw, dither);
}

// Turns a line into a quad one pixel wide: each end is moved by half a pixel to either side, at
// right angles to the line. From (0,0) to (10,0) the offset is (0, 0.5), so the quad spans y from
// -0.5 to 0.5.
void emit_line(int x0, int y0, const VkUntexturedVertex& a, int x1, int y1, const VkUntexturedVertex& b) {
  vk_untextured_admit();
  VkBackendState& s = g_vk;
  if (!s.gpu_drawing_ready) return;
  const float dx = float(x1 - x0), dy = float(y1 - y0), q = dx * dx + dy * dy;
  float ox = 0.5f, oy = 0.5f;
  // q is the squared length; the test keeps a line whose ends coincide from dividing by zero.
  if (q > 0.0001f) {
    const float l = std::sqrt(q);
    ox = -dy * 0.5f / l;
    oy = dx * 0.5f / l;
  }
  const float fx0 = float(x0), fy0 = float(y0), fx1 = float(x1), fy1 = float(y1);
  // The same two steps as make_room, but for all six vertices at once, so that the pushes below do
  // not flush between the halves of one line.
  if (s.batch_untextured.count + 6 > kVkUntexturedVertices) vk_flush_vertices();
  if (s.batch_untextured.base + 6 > kVkUntexturedVertices) vk_submit_wait();
  // Keeps the end's colour and dither mark and replaces its position, so the position in a and b
  // is ignored.
  auto at = [](const VkUntexturedVertex& c, float x, float y) {
    VkUntexturedVertex v = c;
    v.x = x, v.y = y;
    return v;
  };
  const VkUntexturedVertex t1[3] = {at(a, fx0 + ox, fy0 + oy), at(b, fx1 + ox, fy1 + oy), at(b, fx1 - ox, fy1 - oy)};
  const VkUntexturedVertex t2[3] = {at(a, fx0 + ox, fy0 + oy), at(b, fx1 - ox, fy1 - oy), at(a, fx0 - ox, fy0 - oy)};
  untextured_triangle(t1);
  untextured_triangle(t2);
}

}  // namespace

// Finds the texel limits of a triangle, so that sampling cannot stray past its edge. Where a
// coordinate follows a single screen axis, the end it runs towards is exclusive. Corners (0,0),
// (16,0), (0,16) with u 0, 16, 0 get u limits 0 to 15.
void vk_triangle_clamp(const int x[3], const int y[3], int u[3], int v[3], bool perspective, int clamp[4]) {
  int umin = u[0], umax = u[0], vmin = v[0], vmax = v[0];
  for (int i = 1; i < 3; ++i) {
    umin = u[i] < umin ? u[i] : umin, umax = u[i] > umax ? u[i] : umax;
    vmin = v[i] < vmin ? v[i] : vmin, vmax = v[i] > vmax ? v[i] : vmax;
  }
  if (!perspective) {
    // Twice the signed area; its sign gives the winding. At zero there is no gradient to derive,
    // and the limits stay as collected.
    const int64_t a = int64_t(x[1] - x[0]) * (y[2] - y[0]) - int64_t(x[2] - x[0]) * (y[1] - y[0]);
    if (a != 0) {
      // The change of a coordinate per pixel in x, multiplied by the area term a. In the example
      // above, 16 * (16 - 0) = 256 with a = 256, one texel per pixel.
      const auto gx = [&](const int* c) {
        return int64_t(c[0]) * (y[1] - y[2]) + int64_t(c[1]) * (y[2] - y[0]) + int64_t(c[2]) * (y[0] - y[1]);
      };
      const auto gy = [&](const int* c) {
        return int64_t(c[0]) * (x[2] - x[1]) + int64_t(c[1]) * (x[0] - x[2]) + int64_t(c[2]) * (x[1] - x[0]);
      };
      const int64_t ux = gx(u), uy = gy(u), vx = gx(v), vy = gy(v);
      // The signed step along the one screen axis the coordinate follows (0 when it follows both).
      const auto step = [a](int64_t sx, int64_t sy) {
        const int64_t st = sy == 0 ? sx : sx == 0 ? sy : 0;
        // Only the sign of the step is used, so flipping it for a negative area replaces the
        // division.
        return a < 0 ? -st : st;
      };
      const int64_t su = step(ux, uy), sv = step(vx, vy);
      if (su > 0 && umax > umin) --umax;
      if (su < 0 && umax > umin) ++umin;
      if (sv > 0 && vmax > vmin) --vmax;
      if (sv < 0 && vmax > vmin) ++vmin;
      // A falling coordinate includes its start and excludes its end: u from 16 to 0 covers texels
      // 16 down to 1. Moving all corners up by one, to 17 and 1, makes the interpolated values
      // match those limits.
      if ((ux == 0 || uy == 0) && su < 0)
        for (int i = 0; i < 3; ++i) ++u[i];
      if ((vx == 0 || vy == 0) && sv < 0)
        for (int i = 0; i < 3; ++i) ++v[i];
    }
  }
  // Coordinates wrap at 256. Limits within one block are reduced to 8 bits, so 256-271 becomes
  // 0-15. A range across a block edge takes the full 0-255, because 250-260 would otherwise turn
  // into the inverted 250-4.
  const bool ub = (umin >> 8) == (umax >> 8), vb = (vmin >> 8) == (vmax >> 8);
  clamp[0] = ub ? umin & 255 : 0;
  clamp[2] = ub ? umax & 255 : 255;
  clamp[1] = vb ? vmin & 255 : 0;
  clamp[3] = vb ? vmax & 255 : 255;
}

// The one-axis form of the triangle rule, with c1 exclusive. 0 to 16 gives limits 0-15 and leaves
// the coordinates alone; 16 to 0 gives limits 1-16 and coordinates 17 and 1. Equal coordinates
// keep their single texel.
void vk_rect_axis_clamp(int* c0, int* c1, int* lo, int* hi) {
  int h = *c0 > *c1 ? *c0 : *c1, l = *c0 < *c1 ? *c0 : *c1;
  if (*c1 > *c0 && l < h)
    --h;
  else if (*c1 < *c0 && l < h)
    ++l;
  const bool same = (l >> 8) == (h >> 8);
  *lo = same ? l & 255 : 0;
  *hi = same ? h & 255 : 255;
  // Comes after the limits are taken; shifting earlier would move the limits too.
  if (*c1 < *c0) ++*c0, ++*c1;
}

void vk_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour) {
  // Flushes a pending textured batch, which keeps the drawing order between the two batches, and
  // settles the blend and mask key that the push relies on.
  vk_untextured_admit();
  const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
  float px[3], py[3];
  positions(x, y, px, py);
  const VkUntexturedVertex v[3] = {flat_vertex(px[0], py[0], colour), flat_vertex(px[1], py[1], colour),
                                   flat_vertex(px[2], py[2], colour)};
  untextured_triangle(v);
  clear_one_shots();
}

void vk_draw_shaded_triangle(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2, uint32_t c2) {
  vk_untextured_admit();
  const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
  float px[3], py[3];
  positions(x, y, px, py);
  const VkUntexturedVertex v[3] = {shaded_vertex(px[0], py[0], c0), shaded_vertex(px[1], py[1], c1),
                                   shaded_vertex(px[2], py[2], c2)};
  untextured_triangle(v);
  clear_one_shots();
}

void vk_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                               int u2, int v2, int clut_x, int clut_y, int page) {
  const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
  int u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
  const uint32_t m = modulation_colour();
  const uint32_t rgb[3] = {m, m, m};
  // Takes raw mode from the draw state, whereas the shaded form below receives it as an argument.
  textured_triangle(x, y, u, v, rgb, clut_x, clut_y, page, g_vk.draw.raw_texture);
}

void vk_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                      uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, int clut_x,
                                      int clut_y, int page, int raw) {
  const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
  int u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
  const uint32_t rgb[3] = {c0, c1, c2};
  textured_triangle(x, y, u, v, rgb, clut_x, clut_y, page, raw != 0);
}

void vk_draw_flat_rect(int x, int y, int w, int h, uint16_t colour) {
  VkBackendState& s = g_vk;
  const int shown = s.wide_width - 2 * s.wide_margin;
  // True when the rectangle spans the visible width of the selected wide buffer. With a wide width
  // of 420 and a margin of 50, shown is 320; at key 0 a rectangle from x 0 with width 320
  // qualifies.
  const bool full_width = s.wide_selected >= 0 && x <= s.wide_current_key && shown > 0 &&
                          x + w - s.wide_current_key >= shown;
  // Leaves the rectangle alone in its batch. Earlier primitives must still be redrawn into the
  // wide buffer, and the skip flag applies to a whole flush.
  if (full_width) vk_flush_both();
  vk_untextured_admit();
  // Set after the admit, because a vertex flush that draws clears the flag again.
  if (full_width) s.wide_skip_next = true;
  const float x0 = float(x), y0 = float(y), x1 = float(x + w), y1 = float(y + h);
  const VkUntexturedVertex a[3] = {flat_vertex(x0, y0, colour), flat_vertex(x1, y0, colour),
                                   flat_vertex(x1, y1, colour)};
  const VkUntexturedVertex b[3] = {flat_vertex(x0, y0, colour), flat_vertex(x1, y1, colour),
                                   flat_vertex(x0, y1, colour)};
  untextured_triangle(a);
  untextured_triangle(b);
  if (full_width) {
    // Flushes at once so that the flag covers this rectangle alone; vk_wide_full_rect then handles
    // the wide buffer.
    vk_flush_vertices();
    const float rgb[3] = {c5(colour, 0), c5(colour, 5), c5(colour, 10)};
    vk_wide_full_rect(y, h, rgb);
  }
}

void vk_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, int page) {
  // One texel per pixel: the end coordinates are the start plus the size.
  textured_rect(x, y, w, h, u, v, u + w, v + h, clut_x, clut_y, page);
}

void vk_draw_scaled_textured_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x,
                                  int clut_y, int page) {
  textured_rect(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page);
}

void vk_draw_flat_line(int x0, int y0, int x1, int y1, uint32_t colour) {
  // The zero position is a placeholder, as emit_line puts in the real corners.
  const VkUntexturedVertex c = shaded_vertex(0, 0, colour);
  emit_line(x0, y0, c, x1, y1, c);
}

void vk_draw_shaded_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1) {
  emit_line(x0, y0, shaded_vertex(0, 0, c0), x1, y1, shaded_vertex(0, 0, c1));
}
