// Projected oversize polygons: homogeneous clipping, the fan and its draws.
#include "render_gl/gl_oversize.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "render_gl/gl_backend.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_ring_ops.h"
#include "render_gl/gl_wide.h"

namespace {

// Running total that nothing here resets, so readers should compare two readings.
uint64_t s_triangles;

using Vertex = double[kGlProjComponents];

// Signed distance of a vertex to clip plane `plane` (inside when >= 0).
double distance(const Vertex v, int plane, double left, double right, double top, double bottom) {
  // The edges are multiplied by w rather than dividing x and y by it. With x = -200, w = 2 and
  // left = -50 the result is -100, outside, just as -200 / 2 lies left of -50. This needs a
  // positive w, so the w >= 1 plane comes first.
  switch (plane) {
    case 0: return v[2] - 1.0;
    case 1: return v[0] - v[2] * left;
    case 2: return v[2] * right - v[0];
    case 3: return v[1] - v[2] * top;
    default: return v[2] * bottom - v[1];
  }
}

}  // namespace

// Clips one plane at a time: the polygon left by a plane in b becomes the input a of the next. A
// convex polygon gains at most one vertex per plane, so 3 + 5 fills the eight slots at most. `out`
// is written only when something is left.
int gl_clip_projected(const double in[3][kGlProjComponents], double left, double right, double top, double bottom,
                      double out[kGlProjMaxVertices][kGlProjComponents]) {
  double a[kGlProjMaxVertices][kGlProjComponents], b[kGlProjMaxVertices][kGlProjComponents];
  std::memcpy(a, in, sizeof(double) * 3 * kGlProjComponents);
  int n = 3;
  for (int plane = 0; plane < 5 && n > 0; ++plane) {
    int m = 0;
    for (int i = 0; i < n; ++i) {
      const double* cur = a[i];
      const double* prev = a[(i + n - 1) % n];
      const double dp = distance(prev, plane, left, right, top, bottom);
      const double dc = distance(cur, plane, left, right, top, bottom);
      if ((dp >= 0) != (dc >= 0) && m < kGlProjMaxVertices) {
        // The signs differ here, so the divisor is never 0. Distances 3 and -1 give t = 0.75,
        // three quarters of the way from prev to cur. All eight components are interpolated before
        // any division by w, which keeps texture and colour correct in perspective.
        const double t = dp / (dp - dc);
        for (int k = 0; k < kGlProjComponents; ++k) b[m][k] = prev[k] + t * (cur[k] - prev[k]);
        ++m;
      }
      if (dc >= 0 && m < kGlProjMaxVertices) std::memcpy(b[m++], cur, sizeof(double) * kGlProjComponents);
    }
    std::memcpy(a, b, sizeof(double) * kGlProjComponents * size_t(m));
    n = m;
  }
  if (n) std::memcpy(out, a, sizeof(double) * kGlProjComponents * size_t(n));
  return n;
}

// Taken from the unclipped triangle, so each fan piece samples within the same box wherever the
// clip cut it. Truncation turns a u of 12.9 into 12.
void gl_projected_uv_limits(const double in[3][kGlProjComponents], int box[4]) {
  box[0] = box[2] = int(in[0][3]);
  box[1] = box[3] = int(in[0][4]);
  for (int i = 1; i < 3; ++i) {
    const int u = int(in[i][3]), v = int(in[i][4]);
    box[0] = u < box[0] ? u : box[0];
    box[2] = u > box[2] ? u : box[2];
    box[1] = v < box[1] ? v : box[1];
    box[3] = v > box[3] ? v : box[3];
  }
}

void gl_projected_oversize_direct(const double* vertices, int page, int clut_x, int clut_y, int raw, int semi,
                                  int weights) {
  const GlBackendState& be = g_glb;
  if (!be.ready || !be.context || !vertices) return;
  double in[3][kGlProjComponents];
  std::memcpy(in, vertices, sizeof in);
  // The draw area's bounds one pixel out, widened to the selected native-wide surface: its
  // column 0 holds VRAM column key - shift - margin.
  int l = 0, t = 0, r = 1023, b = 511;
  gl_direct_get_draw_area(&l, &t, &r, &b);
  // The inclusive right edge becomes exclusive here: 319 gives 320, and the extra pixel in the
  // clip call makes it 321.
  double left = double(l), right = double(r) + 1.0;
  const GlWideState& ws = g_gl_wide;
  if (ws.selected && ws.width > 0) {
    const double wide_left = double(ws.selected_key - ws.x_shift - ws.margin);
    left = std::min(left, wide_left);
    right = std::max(right, wide_left + double(ws.width));
  }
  double poly[kGlProjMaxVertices][kGlProjComponents];
  const int n = gl_clip_projected(in, left - 1.0, right + 1.0, double(t) - 1.0, double(b) + 1.0, poly);
  int box[4];
  gl_projected_uv_limits(in, box);
  const GlSampleBounds limits{box[0], box[1], box[2], box[3]};
  GlPrimitiveState& p = g_gl_prim;
  // A fan around vertex 0: five vertices give (0,1,2), (0,2,3) and (0,3,4). Fewer than three draw
  // nothing.
  for (int i = 1; i + 1 < n; ++i) {
    const double* tri[3] = {poly[0], poly[i], poly[i + 1]};
    int x[3], y[3], u[3], v[3];
    float rgb[3][3];
    p.precise_valid = 1;
    p.uv_valid = 1;
    p.weights_valid = weights != 0;
    for (int k = 0; k < 3; ++k) {
      // Clipping leaves w at about 1 or more, so these divisions cannot meet a zero.
      const double w = tri[k][2];
      const double sx = tri[k][0] / w, sy = tri[k][1] / w;
      p.precise_xy[2 * k] = float(sx);
      p.precise_xy[2 * k + 1] = float(sy);
      p.weights[k] = float(1.0 / w);
      p.precise_uv[2 * k] = float(tri[k][3]);
      p.precise_uv[2 * k + 1] = float(tri[k][4]);
      // Floor and not a cast, because positions left of or above the origin are common here: -0.5
      // must become -1, not 0.
      x[k] = int(std::floor(sx));
      y[k] = int(std::floor(sy));
      u[k] = int(tri[k][3]);
      v[k] = int(tri[k][4]);
      for (int c = 0; c < 3; ++c) rgb[k][c] = float(tri[k][5 + c]);
    }
    gl_draw_polygon_batch(x, y, u, v, rgb, page, clut_x, clut_y, raw, semi, &limits);
    p.depths_valid = 0;
    ++s_triangles;
  }
  // The state is shared with other polygon draws, which must not inherit this triangle's precise
  // values.
  p.precise_valid = p.weights_valid = p.uv_valid = p.depths_valid = 0;
}

void projected_oversize(const double* vertices, int page, int clut_x, int clut_y, int raw, int semi, int weights) {
  // A nonzero result means the polygon was recorded for later; drawing it here as well would draw
  // it twice.
  if (gl_record_projected_oversize(vertices, page, clut_x, clut_y, raw, semi, weights)) return;
  gl_projected_oversize_direct(vertices, page, clut_x, clut_y, raw, semi, weights);
}

uint64_t gl_projected_triangles() { return s_triangles; }
