// The redraw of a recorded real frame: positions, the object rule after a reprojection, strips.
#include "framegen/fg_replay.h"

#include <cmath>

#include "framegen/fg_reproject.h"
#include "framegen/fg_timer.h"

// Places recorded polygons for redrawing and picks the screen strips to refresh along the edges of
// the views. The functions share no state and write into arrays the caller supplies. Positions
// from fg_object_redraw_position are relative to the display origin, the form fg_redraw_vertices
// takes before adding that origin. A return of 0 from either can leave its arrays partly written,
// so their contents count only after a 1.
int fg_redraw_vertices(const float xs[3], const float ys[3], int ox, int oy, int32_t x[3], int32_t y[3],
                       int32_t fixed[6], int* sub_pixel) {
  int whole = 1;
  for (int k = 0; k < 3; ++k) {
    int ex = 0, ey = 0;
    if (!fg_redraw_coordinate(xs[k], ox, &x[k], &ex) || !fg_redraw_coordinate(ys[k], oy, &y[k], &ey)) return 0;
    whole &= ex & ey;
    // Inside the drawing range, so 16.16 fits 32 bits.
    fixed[2 * k] = int32_t(std::lround((double(xs[k]) + ox) * 65536.0));
    // For example, 10.5 with an origin of 0 becomes 688128.
    fixed[2 * k + 1] = int32_t(std::lround((double(ys[k]) + oy) * 65536.0));
  }
  *sub_pixel = !whole;
  return 1;
}

// Only 0 to 3 pass, so a result other than -1 can index four-view arrays.
int fg_record_view(const FgVertexPlacement placements[3]) {
  for (int k = 0; k < 3; ++k)
    if (placements[k].view >= 0 && placements[k].view < 4) return placements[k].view;
  return -1;
}

int fg_object_redraw_position(const FgCaptureRecord* r, const FgVertexPlacement pl[3], float f, float xs[3],
                              float ys[3]) {
  if (!r || !pl || !fg_record_moved_by_itself(r, pl)) return 0;
  const float* sx = r->screen_x;
  const float* sy = r->screen_y;
  const float w = std::fmax(sx[0], std::fmax(sx[1], sx[2])) - std::fmin(sx[0], std::fmin(sx[1], sx[2]));
  const float h = std::fmax(sy[0], std::fmax(sy[1], sy[2])) - std::fmin(sy[0], std::fmin(sy[1], sy[2]));
  // Written as a negated test so that a NaN extent is turned away too.
  if (!(w <= 96 && h <= 64)) return 0;
  for (int k = 0; k < 3; ++k) {
    const float* cur = r->view_pos[k];
    const float* prev = pl[k].prev;
    // The projection centre is not needed, because it cancels in the difference of the two
    // projections. With H 256, depth 100 and x going from 0 to 10, f = 0.5 gives 12.8 - 25.6, so
    // the vertex lands 12.8 pixels left of its captured place. At f = 1 the difference is 0.
    const double H = r->proj_h[k];
    const double vx = prev[0] + double(f) * (cur[0] - prev[0]);
    const double vy = prev[1] + double(f) * (cur[1] - prev[1]);
    const double vz = prev[2] + double(f) * (cur[2] - prev[2]);
    if (!(cur[2] >= 1) || !(vz >= 1)) return 0;
    xs[k] = float(sx[k] + (vx * H / vz - cur[0] * H / cur[2]));
    ys[k] = float(sy[k] + (vy * H / vz - cur[1] * H / cur[2]));
  }
  return 1;
}

int fg_edge_strips(const FgSolveResult* verdict, const float margins[16], int ox, int oy, float wide_offset,
                   const int32_t area[4], int32_t strips[16][4]) {
  if (!verdict || !margins || !area) return 0;
  const uint32_t views = verdict->views < 4 ? verdict->views : 4;
  int n = 0;
  for (uint32_t k = 0; k < views; ++k) {
    const float* rc = verdict->view[k].view_rect;
    const float* m = margins + 4 * k;
    const float vw = rc[2] - rc[0], vh = rc[3] - rc[1];
    // Corners must be finite before they reach the integer casts below.
    if (!std::isfinite(rc[0]) || !std::isfinite(rc[1]) || !std::isfinite(rc[2]) || !std::isfinite(rc[3])) continue;
    if (!(vw > 0) || !(vh > 0) || vw > 4096 || vh > 4096) continue;
    for (int side = 0; side < 4; ++side) {
      if (!(m[side] > 0)) continue;
      const float limit = side == 0 || side == 2 ? vw : vh;
      // A margin of 2.3 gives a strip 4 pixels wide.
      const float width = std::fmin(std::ceil(m[side]) + 1, limit);
      float x0 = rc[0], y0 = rc[1], x1 = rc[2], y1 = rc[3];
      if (side == 0) x1 = x0 + width;
      if (side == 1) y1 = y0 + width;
      if (side == 2) x0 = x1 - width;
      if (side == 3) y0 = y1 - width;
      // Whole pixels covering the strip, in console pixels, clamped to the area.
      const double dx = double(ox) + wide_offset;
      int32_t a = int32_t(std::floor(x0 + dx)), b = int32_t(std::floor(y0 + oy));
      int32_t c = int32_t(std::ceil(x1 + dx)), d = int32_t(std::ceil(y1 + oy));
      if (a < area[0]) a = area[0];
      if (b < area[1]) b = area[1];
      if (c > area[0] + area[2]) c = area[0] + area[2];
      if (d > area[1] + area[3]) d = area[1] + area[3];
      // A strip clamped to nothing does not advance n, so the output has no gaps.
      if (c <= a || d <= b) continue;
      strips[n][0] = a, strips[n][1] = b, strips[n][2] = c - a, strips[n][3] = d - b;
      ++n;
    }
  }
  return n;
}
