// Drawing time: drawing here finishes at once, but the console's GPU takes time to draw, and a
// program that reads GPUSTAT right after a large fill or polygon sees the ready bits clear. Each
// drawing command charges an estimate of its drawing time, from the pixels it covers, on the
// guest clock; bit 26 stays clear until the clock has passed the end of the last one, and a
// command that arrives meanwhile waits behind it.
//
// The estimate, in GPU clocks (11 for every 7 CPU cycles; a scanline is about 3,413), is a setup
// cost a shape and a pixel cost a primitive kind, one table below with the console's figures
// (400 primitives covering a 320 x 240 picture, timed in HBlanks). Only pixels inside the draw
// area count, also for a triangle that lies partly outside it.
#include <algorithm>
#include <cstdint>

#include "clock/sched.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_state.h"

namespace {

// The saved form holds up to this many cycles (22 bits of the blob's settle word).
constexpr uint64_t kMaxSavedCycles = 0x3FFFFF;

inline uint64_t to_cpu_cycles(uint64_t gpu_clocks) { return (gpu_clocks * 7 + 10) / 11; }

// A pixel's cost in 64ths of a GPU clock by primitive kind, for rectangles and for polygons (a
// quad is two triangles), with the console's figure for 400 full-screen primitives:
constexpr uint32_t kPixelCost[4][2] = {
    // flat: rectangles 7,603 HBlanks (54/64 a pixel), quads 7,727 (55/64); taken a little under
    // (the 489 and 481 ms a program waits for between lists).
    /* kPixelFlat      */ {53, 54},
    // blended: the old pixel is read first, half again: rectangles 11,455, quads 11,648.
    /* kPixelBlended   */ {81, 83},
    // textured, a texel a pixel: rectangles of a 4-bit CLUT page 15,138, blended or not (blending
    // adds nothing once the texel is fetched). No console figure for polygons: the rectangles'.
    /* kPixelTextured  */ {108, 108},
    // textured, the texels stretched over other pixels (the texture cache misses): quads of a
    // 15-bit page with UV 0-255 over the screen 39,938, blended or not. A rectangle maps its texels
    // one to one: no figure, the polygons'.
    /* kPixelStretched */ {284, 284},
};
constexpr int kRectangle = 0, kPolygon = 1;
constexpr uint32_t kTriangleSetup = 32, kRectangleSetup = 16;
// Lines (no console figure): a clock a pixel, a quarter more blended.
constexpr uint32_t kLineSetup = 16, kLinePixel = 64, kLineBlendedPixel = 80;
// Fills write eight pixels a clock and start each row afresh, two and a half clocks (1,216 HBlanks
// for 400 full-screen fills); a VRAM copy reads and writes each pixel, 136/64 of a clock (19,132
// HBlanks for 400 copies of 320 x 240).
constexpr uint32_t kFillSetup = 46, kFillPixel = 8, kFillRowHalves = 5, kCopySetup = 46, kCopyPixel = 136;
// A VRAM-to-CPU read keeps the GPU from its next command for 112/64 of a clock a pixel, longer than
// DMA takes the words (the console: 400 reads of 320 x 240 by DMA 15,770 HBlanks, against 12,195
// for the writes the other way; the DMA alone moves a word a clock either way).
constexpr uint32_t kReadSetup = 46, kReadPixel = 112;

// Charges `setup` GPU clocks and `pixels` pixels at `cost` 64ths of a clock each.
[[gnu::always_inline]] inline void charge(uint32_t setup, uint64_t pixels, uint32_t cost) {
  gpu_draw_time_charge(setup + (pixels * cost + 63) / 64);
}

}  // namespace

void gpu_draw_time_charge(uint64_t gpu_clocks) {
  if (gpu_clocks == 0) return;
  const uint64_t now = sched_now();
  const uint64_t start = g_gpu.busy_until > now ? g_gpu.busy_until : now;
  g_gpu.busy_from = start;
  g_gpu.busy_until = start + to_cpu_cycles(gpu_clocks);
}

void gpu_draw_time_fill(int w, int h) {
  if (w <= 0 || h <= 0) return;
  charge(kFillSetup + (static_cast<uint32_t>(h) * kFillRowHalves + 1) / 2,
         static_cast<uint64_t>(w) * static_cast<uint64_t>(h), kFillPixel);
}

void gpu_draw_time_read(int w, int h) {
  charge(kReadSetup, static_cast<uint64_t>(w > 0 ? w : 0) * static_cast<uint64_t>(h > 0 ? h : 0), kReadPixel);
}

void gpu_draw_time_copy(int w, int h) {
  charge(kCopySetup, static_cast<uint64_t>(w > 0 ? w : 0) * static_cast<uint64_t>(h > 0 ? h : 0), kCopyPixel);
}

namespace {

// Pixels of the box [lo_x, hi_x] x [lo_y, hi_y] (inclusive) inside the draw area.
uint64_t box_pixels_in_area(int lo_x, int hi_x, int lo_y, int hi_y) {
  const int l = static_cast<int>(g_gpu.draw_area_left), r = static_cast<int>(g_gpu.draw_area_right);
  const int t = static_cast<int>(g_gpu.draw_area_top), b = static_cast<int>(g_gpu.draw_area_bottom);
  if (lo_x < l) lo_x = l;
  if (hi_x > r) hi_x = r;
  if (lo_y < t) lo_y = t;
  if (hi_y > b) hi_y = b;
  if (hi_x < lo_x || hi_y < lo_y) return 0;
  return static_cast<uint64_t>(hi_x - lo_x + 1) * static_cast<uint64_t>(hi_y - lo_y + 1);
}

// A triangle inside the draw area keeps its three corners: its whole-number area is the cross
// product's half.
[[gnu::always_inline]] inline bool triangle_inside_area(int x0, int y0, int x1, int y1, int x2, int y2) {
  const int l = static_cast<int>(g_gpu.draw_area_left), r = static_cast<int>(g_gpu.draw_area_right) + 1;
  const int t = static_cast<int>(g_gpu.draw_area_top), b = static_cast<int>(g_gpu.draw_area_bottom) + 1;
  return std::min({x0, x1, x2}) >= l && std::max({x0, x1, x2}) <= r && std::min({y0, y1, y2}) >= t &&
         std::max({y0, y1, y2}) <= b;
}

// Area of a triangle partly outside the draw area, clipped to it (the polygon clipped edge by edge).
[[gnu::noinline]] uint64_t clipped_triangle_pixels(int x0, int y0, int x1, int y1, int x2, int y2) {
  struct P { double x, y; };
  P poly[12] = {{double(x0), double(y0)}, {double(x1), double(y1)}, {double(x2), double(y2)}};
  int n = 3;
  const double edges[4] = {double(g_gpu.draw_area_left), double(g_gpu.draw_area_right) + 1,
                           double(g_gpu.draw_area_top), double(g_gpu.draw_area_bottom) + 1};
  for (int e = 0; e < 4 && n > 0; ++e) {
    P out[12];
    int m = 0;
    auto coord = [e](const P& p) { return e < 2 ? p.x : p.y; };
    auto inside = [&](const P& p) { return (e & 1) ? coord(p) <= edges[e] : coord(p) >= edges[e]; };
    for (int i = 0; i < n; ++i) {
      const P& a = poly[i];
      const P& b = poly[(i + 1) % n];
      const bool ia = inside(a), ib = inside(b);
      if (ia) out[m++] = a;
      if (ia != ib) {
        const double t = (edges[e] - coord(a)) / (coord(b) - coord(a));
        out[m++] = P{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)};
      }
    }
    n = m;
    for (int i = 0; i < n; ++i) poly[i] = out[i];
  }
  double clipped = 0;
  for (int i = 0; i < n; ++i) clipped += poly[i].x * poly[(i + 1) % n].y - poly[(i + 1) % n].x * poly[i].y;
  return static_cast<uint64_t>((clipped < 0 ? -clipped : clipped) / 2);
}

}  // namespace

void gpu_draw_time_triangle(int x0, int y0, int x1, int y1, int x2, int y2, GpuPixelKind kind,
                            int32_t texel_area_twice) {
  int64_t twice = static_cast<int64_t>(x1 - x0) * (y2 - y0) - static_cast<int64_t>(x2 - x0) * (y1 - y0);
  if (twice < 0) twice = -twice;
  const int64_t off = texel_area_twice - twice;
  if (kind == kPixelTextured && (off < 0 ? -off : off) * 8 > twice) kind = kPixelStretched;
  const uint64_t pixels = triangle_inside_area(x0, y0, x1, y1, x2, y2) ? static_cast<uint64_t>(twice) / 2
                                                                       : clipped_triangle_pixels(x0, y0, x1, y1, x2, y2);
  charge(kTriangleSetup, pixels, kPixelCost[kind][kPolygon]);
}

void gpu_draw_time_rect(int x, int y, int w, int h, GpuPixelKind kind) {
  if (w <= 0 || h <= 0) return;
  charge(kRectangleSetup, box_pixels_in_area(x, x + w - 1, y, y + h - 1), kPixelCost[kind][kRectangle]);
}

void gpu_draw_time_line(int x0, int y0, int x1, int y1, bool blended) {
  const int dx = x1 > x0 ? x1 - x0 : x0 - x1, dy = y1 > y0 ? y1 - y0 : y0 - y1;
  charge(kLineSetup, static_cast<uint64_t>(dx > dy ? dx : dy) + 1, blended ? kLineBlendedPixel : kLinePixel);
}

void gpu_draw_time_clear() { g_gpu.busy_until = g_gpu.busy_from = 0; }

uint32_t gpu_draw_time_remaining() {
  const uint64_t now = sched_now();
  if (g_gpu.busy_until <= now) return 0;
  const uint64_t left = g_gpu.busy_until - now;
  return static_cast<uint32_t>(left > kMaxSavedCycles ? kMaxSavedCycles : left);
}

void gpu_draw_time_resume(uint32_t remaining) {
  g_gpu.busy_from = 0;  // nothing waits behind the command a state resumes
  g_gpu.busy_until = remaining ? sched_now() + remaining : 0;
}

