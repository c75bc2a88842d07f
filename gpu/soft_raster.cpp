// Software rasteriser. Triangles follow the console's fill convention (top-left edges in,
// bottom-right out) with 32.32 fixed-point edges; attributes are interpolated in single precision
// and truncated.
//
// Colours are worked at 8 bits a channel, as the console does: Gouraud colours are interpolated
// from the 8-bit vertex colours, modulation multiplies a 5-bit texel channel by the 8-bit colour
// and divides by 16, and only the pixel written is cut to 5 bits. With dithering on (GP0(E1h)
// bit 9), Gouraud-shaded and modulated polygons and all lines add the console's 4x4 dither offset
// of the pixel's VRAM position first and saturate to 0..255; rectangles are never dithered.
//
// This file holds the choice of span-loop build, the texture page copies, texel fetch, the UV
// clamps and the line walk. The triangles are in soft_raster_triangles.cpp, the rectangles in
// soft_raster_rects.cpp, and the pixel work they share in soft_raster_internal.h.
#include <cstdint>
#include <cstdlib>

#include "gpu/soft_raster_internal.h"
#include "gpu/soft_renderer.h"
#include "gpu/vram_dirty.h"

namespace sw_raster {

// The span loops are built three times: for any x86-64, with AVX2's encodings (three-operand
// forms, fewer register copies) and with AVX-512's (32 vector registers) for the processors that
// have them, the best one chosen once. All do the same single-precision operations (products and
// sums are never fused), so the pixels are the same.
namespace {
int best_span_loops() {
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq"))
    return kSpanLoopsAvx512;
  return __builtin_cpu_supports("avx2") ? kSpanLoopsAvx2 : kSpanLoopsGeneric;
}
}  // namespace

int s_span_loops = best_span_loops();

PageCopy s_copies[kPageCopies];
bool s_copies_built;

}  // namespace sw_raster

uint16_t sw_blend(uint16_t back, uint16_t front, uint32_t mode) { return blend(back, front, mode); }

int sw_span_loops(int build) {
  const int best = sw_raster::best_span_loops();
  sw_raster::s_span_loops = build < 0 ? 0 : (build > best ? best : build);
  return sw_raster::s_span_loops;
}

namespace {

uint32_t s_copy_clock;
bool s_copies_on;

void build_copy(PageCopy& c, uint32_t k) {
  if (!c.data) {
    c.data = static_cast<uint8_t*>(std::malloc(256 * 256 * sizeof(uint16_t)));
    if (!c.data) return;
  }
  const int px = static_cast<int>(k & 15) * 64, py = static_cast<int>((k >> 4) & 1) * 256;
  const int depth = static_cast<int>(k >> 5);
  for (int v = 0; v < 256; ++v) {
    const uint16_t* r = g_sw.vram + ((py + v) << 10);  // py + v < 512
    if (depth == 2) {
      uint16_t* out = reinterpret_cast<uint16_t*>(c.data) + (v << 8);
      for (int u = 0; u < 256; ++u) out[u] = r[(px + u) & 1023];
    } else if (depth == 1) {
      uint8_t* out = c.data + (v << 8);
      for (int u = 0; u < 256; u += 2) {
        const uint16_t w = r[(px + u / 2) & 1023];
        out[u] = static_cast<uint8_t>(w);
        out[u + 1] = static_cast<uint8_t>(w >> 8);
      }
    } else {
      uint8_t* out = c.data + (v << 8);
      for (int u = 0; u < 256; u += 4) {
        const uint16_t w = r[(px + u / 4) & 1023];
        out[u] = w & 15;
        out[u + 1] = (w >> 4) & 15;
        out[u + 2] = (w >> 8) & 15;
        out[u + 3] = static_cast<uint8_t>(w >> 12);
      }
    }
  }
  c.built = true;
  s_copies_built = true;
}

}  // namespace

namespace sw_raster {

const uint8_t* page_copy(unsigned page, const int written[4]) {
  if (!s_copies_on || !g_sw.vram) return nullptr;
  const uint32_t k = page_key(page);
  if (written[2] > 0 && rect_meets_page(k, written[0], written[1], written[2], written[3])) return nullptr;
  PageCopy* victim = &s_copies[0];
  for (PageCopy& c : s_copies) {
    if (c.tag == k + 1) {
      c.used = ++s_copy_clock;
      if (!c.built && ++c.wants >= 2) build_copy(c, k);
      return c.built ? c.data : nullptr;
    }
    if (c.tag == 0 || (victim->tag != 0 && c.used < victim->used)) victim = &c;
  }
  victim->tag = k + 1;
  victim->wants = 1;
  victim->built = false;
  victim->used = ++s_copy_clock;
  return nullptr;
}

}  // namespace sw_raster

void sw_plot_pixel(const RasterTarget& t, int x, int y, uint16_t colour) {
  put_pixel<false>(t, pixel_rules(t), x, y, colour);
}

// ---- Texture page copies ----

void sw_page_copies_forget(int x, int y, int w, int h) { forget_page_copies(x, y, w, h); }

void sw_page_copies_forget_all() {
  for (PageCopy& c : s_copies) {
    c.built = false;
    c.wants = 0;
  }
  s_copies_built = false;
}

void sw_page_copies_enable(int on) {
  sw_page_copies_forget_all();
  s_copies_on = on != 0;
}

int sw_page_copies_enabled() { return s_copies_on ? 1 : 0; }

// ---- Texel fetch ----

uint16_t sw_fetch_texel(int u, int v, unsigned page, int palette_x, int palette_line) {
  return texel_at(texel_source(page, palette_x, palette_line), u, v);
}

uint16_t sw_fetch_texel_filtered(unsigned page, int palette_x, int palette_line, float u, float v) {
  const float fu = std::floor(u), fv = std::floor(v);
  const int du = static_cast<int>((u - fu) * 256.0f) - 128;
  const int dv = static_cast<int>((v - fv) * 256.0f) - 128;
  const int su = du >= 0 ? 1 : -1, sv = dv >= 0 ? 1 : -1;
  const int a = std::abs(du) > 128 ? 128 : std::abs(du);
  const int b = std::abs(dv) > 128 ? 128 : std::abs(dv);
  const int iu = static_cast<int>(fu), iv = static_cast<int>(fv);
  int u0 = iu & 255, v0 = iv & 255, u1 = (iu + su) & 255, v1 = (iv + sv) & 255;
  if (g_sw.window_mask_x == 0 && g_sw.window_mask_y == 0) {
    auto cl = [](int x, int lo, int hi) { return x < lo ? lo : (x > hi ? hi : x); };
    u0 = cl(u0, g_sw.clamp_u_min, g_sw.clamp_u_max);
    u1 = cl(u1, g_sw.clamp_u_min, g_sw.clamp_u_max);
    v0 = cl(v0, g_sw.clamp_v_min, g_sw.clamp_v_max);
    v1 = cl(v1, g_sw.clamp_v_min, g_sw.clamp_v_max);
  }
  const uint16_t t00 = sw_fetch_texel(u0, v0, page, palette_x, palette_line);
  if (t00 == 0) return 0;
  const uint16_t t10 = sw_fetch_texel(u1, v0, page, palette_x, palette_line);
  const uint16_t t01 = sw_fetch_texel(u0, v1, page, palette_x, palette_line);
  const uint16_t t11 = sw_fetch_texel(u1, v1, page, palette_x, palette_line);
  const uint16_t tex[4] = {t00, t10, t01, t11};
  int w[4] = {(256 - a) * (256 - b), a * (256 - b), (256 - a) * b, a * b};
  int m = 0, mask_w = 0;
  int sum[3] = {0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    if (tex[i] == 0) w[i] = 0;
    m += w[i];
    sum[0] += w[i] * (tex[i] & 31);
    sum[1] += w[i] * ((tex[i] >> 5) & 31);
    sum[2] += w[i] * ((tex[i] >> 10) & 31);
    if (tex[i] & 0x8000) mask_w += w[i];
  }
  uint16_t out = static_cast<uint16_t>((sum[0] / m) | ((sum[1] / m) << 5) | ((sum[2] / m) << 10));
  if (2 * mask_w >= m) out |= 0x8000;
  return out;
}

static void clamp_axis(int lo, int hi, int grow, int32_t* out_lo, int32_t* out_hi) {
  if (grow > 0 && lo < hi) --hi;
  if (grow < 0 && lo < hi) ++lo;
  if ((lo >> 8) != (hi >> 8)) {
    *out_lo = 0;
    *out_hi = 255;
  } else {
    *out_lo = lo & 255;
    *out_hi = hi & 255;
  }
}

void sw_rect_uv_clamp(int u, int v, int w, int h) {
  clamp_axis(u < u + w ? u : u + w, u > u + w ? u : u + w, w, &g_sw.clamp_u_min, &g_sw.clamp_u_max);
  clamp_axis(v < v + h ? v : v + h, v > v + h ? v : v + h, h, &g_sw.clamp_v_min, &g_sw.clamp_v_max);
}

void sw_triangle_uv_clamp(const int x[3], const int y[3], const int u[3], const int v[3]) {
  const int64_t cross = static_cast<int64_t>(y[2] - y[0]) * (x[1] - x[0]) - static_cast<int64_t>(x[2] - x[0]) * (y[1] - y[0]);
  const int* coords[2] = {u, v};
  int32_t* lo_out[2] = {&g_sw.clamp_u_min, &g_sw.clamp_v_min};
  int32_t* hi_out[2] = {&g_sw.clamp_u_max, &g_sw.clamp_v_max};
  for (int axis = 0; axis < 2; ++axis) {
    const int* c = coords[axis];
    int lo = c[0], hi = c[0];
    for (int i = 1; i < 3; ++i) {
      if (c[i] < lo) lo = c[i];
      if (c[i] > hi) hi = c[i];
    }
    int g = 0;
    if (!g_sw.weights_valid && cross != 0) {
      const int64_t gx = static_cast<int64_t>(c[0]) * (y[1] - y[2]) + static_cast<int64_t>(c[1]) * (y[2] - y[0]) +
                         static_cast<int64_t>(c[2]) * (y[0] - y[1]);
      const int64_t gy = static_cast<int64_t>(c[0]) * (x[2] - x[1]) + static_cast<int64_t>(c[1]) * (x[0] - x[2]) +
                         static_cast<int64_t>(c[2]) * (x[1] - x[0]);
      int64_t gr = gx == 0 ? gy : (gy == 0 ? gx : 0);
      if (cross < 0) gr = -gr;
      g = gr > 0 ? 1 : (gr < 0 ? -1 : 0);
    }
    clamp_axis(lo, hi, g, lo_out[axis], hi_out[axis]);
  }
}

// ---- Lines ----

void raster_line_walk(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, bool shaded,
                      void (*plot)(int x, int y, uint32_t colour)) {
  const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int err = dx - dy;
  int x = x0, y = y0;
  const int d = (dx > dy ? dx : dy) > 0 ? (dx > dy ? dx : dy) : 1;
  const int r0 = static_cast<int>(c0 & 0xFF), g0 = static_cast<int>((c0 >> 8) & 0xFF),
            b0 = static_cast<int>((c0 >> 16) & 0xFF);
  const int dr = static_cast<int>(c1 & 0xFF) - r0, dg = static_cast<int>((c1 >> 8) & 0xFF) - g0,
            db = static_cast<int>((c1 >> 16) & 0xFF) - b0;
  for (int k = 0;; ++k) {
    uint32_t colour = c0 & 0xFFFFFF;
    if (shaded) {
      if (x == x1 && y == y1) {
        colour = c1 & 0xFFFFFF;
      } else {
        colour = static_cast<uint32_t>((r0 + k * dr / d) | ((g0 + k * dg / d) << 8) | ((b0 + k * db / d) << 16));
      }
    }
    plot(x, y, colour);
    if (x == x1 && y == y1) return;
    const int e2 = 2 * err;
    if (e2 >= -dy) {
      err -= dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

uint16_t sw_line_colour15(uint32_t colour, int x, int y) {
  const int r = static_cast<int>(colour & 0xFF), g = static_cast<int>((colour >> 8) & 0xFF),
            b = static_cast<int>((colour >> 16) & 0xFF);
  if (g_sw.dither) return pack8<true>(r, g, b, kDither[y & 3][x & 3]);
  return pack8<false>(r, g, b, 0);
}
