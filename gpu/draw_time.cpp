// Drawing time: drawing here finishes at once, but the console's GPU takes time to draw, and a
// program that reads GPUSTAT right after a large fill or polygon sees the ready bits clear. Each
// drawing command charges an estimate of its drawing time, from the pixels it covers, on the
// guest clock; the ready bits stay clear until the clock has passed the end of the last one, and
// a command that arrives meanwhile waits behind it.
//
// The estimate, in GPU clocks (11 for every 7 CPU cycles), is one table row a primitive kind (a
// setup cost and the cost of a pixel, plain, blended, textured or both) following the console's
// figures: a flat triangle fills a pixel in 54/64 of a clock and a flat rectangle in 53/64 (400
// quads over a 320 x 240 picture take 489 ms, 400 rectangles 481 ms), blending reads the old pixel
// first (a quarter of a clock more), a textured pixel takes 4.75 clocks (the texels are fetched),
// a fill writes eight pixels a clock and a VRAM copy reads and writes each pixel. Only pixels
// inside the draw area count, also for a triangle that lies partly outside it.
#include <algorithm>
#include <cstdint>

#include "clock/sched.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_state.h"

namespace {

// The saved form holds up to this many cycles (22 bits of the blob's settle word).
constexpr uint64_t kMaxSavedCycles = 0x3FFFFF;

inline uint64_t to_cpu_cycles(uint64_t gpu_clocks) { return (gpu_clocks * 7 + 10) / 11; }

enum DrawKind { kTriangle, kRectangle, kLine, kFill, kCopy };

// One row a primitive kind: the setup in GPU clocks, then a pixel's cost in 64ths of a clock,
// plain, blended, textured, textured and blended.
struct DrawCost {
  uint32_t setup;
  uint32_t pixel[4];
};
constexpr DrawCost kDrawCost[] = {
    /* kTriangle  */ {32, {54, 70, 304, 320}},
    /* kRectangle */ {16, {53, 69, 304, 320}},
    /* kLine      */ {16, {64, 80, 64, 80}},
    /* kFill      */ {46, {8, 8, 8, 8}},
    /* kCopy      */ {46, {128, 128, 128, 128}},
};

// Charges a primitive of kind `kind` that covers `pixels` pixels (the setup is paid also for none).
[[gnu::always_inline]] inline void charge(DrawKind kind, uint64_t pixels, bool blended = false, bool textured = false) {
  const DrawCost& c = kDrawCost[kind];
  gpu_draw_time_charge(c.setup + (pixels * c.pixel[(textured ? 2 : 0) + (blended ? 1 : 0)] + 63) / 64);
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
  charge(kFill, static_cast<uint64_t>(w) * static_cast<uint64_t>(h));
}

void gpu_draw_time_copy(int w, int h) {
  charge(kCopy, static_cast<uint64_t>(w > 0 ? w : 0) * static_cast<uint64_t>(h > 0 ? h : 0));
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

// Area of the triangle clipped to the draw area (the polygon clipped edge by edge). A triangle
// inside the area keeps its three corners, whose whole-number area is the cross product's half.
uint64_t triangle_pixels_in_area(int x0, int y0, int x1, int y1, int x2, int y2) {
  const int l = static_cast<int>(g_gpu.draw_area_left), r = static_cast<int>(g_gpu.draw_area_right) + 1;
  const int t = static_cast<int>(g_gpu.draw_area_top), b = static_cast<int>(g_gpu.draw_area_bottom) + 1;
  if (std::min({x0, x1, x2}) >= l && std::max({x0, x1, x2}) <= r && std::min({y0, y1, y2}) >= t &&
      std::max({y0, y1, y2}) <= b) {
    const int64_t twice = static_cast<int64_t>(x1 - x0) * (y2 - y0) - static_cast<int64_t>(x2 - x0) * (y1 - y0);
    return static_cast<uint64_t>(twice < 0 ? -twice : twice) / 2;
  }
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
  double twice = 0;
  for (int i = 0; i < n; ++i) twice += poly[i].x * poly[(i + 1) % n].y - poly[(i + 1) % n].x * poly[i].y;
  return static_cast<uint64_t>((twice < 0 ? -twice : twice) / 2);
}

}  // namespace

void gpu_draw_time_triangle(int x0, int y0, int x1, int y1, int x2, int y2, bool blended, bool textured) {
  charge(kTriangle, triangle_pixels_in_area(x0, y0, x1, y1, x2, y2), blended, textured);
}

void gpu_draw_time_rect(int x, int y, int w, int h, bool blended, bool textured) {
  if (w <= 0 || h <= 0) return;
  charge(kRectangle, box_pixels_in_area(x, x + w - 1, y, y + h - 1), blended, textured);
}

void gpu_draw_time_line(int x0, int y0, int x1, int y1, bool blended) {
  const int dx = x1 > x0 ? x1 - x0 : x0 - x1, dy = y1 > y0 ? y1 - y0 : y0 - y1;
  charge(kLine, static_cast<uint64_t>(dx > dy ? dx : dy) + 1, blended);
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

