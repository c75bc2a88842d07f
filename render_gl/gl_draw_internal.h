// Helpers the pieces of the primitive drawing share (gl_draw*.cpp): clamping, the written-area
// bookkeeping of one primitive, the triangle log and the re-interpolation of expanded vertices.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "gpu/soft_renderer.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_pgxp.h"

namespace {

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// The written-area bookkeeping of one primitive: the refresh box above scale 1, a "draw"
// coherence event and the primitive counters.
inline void note_written(const int* x, const int* y, int n) {
  int x0 = x[0], x1 = x[0], y0 = y[0], y1 = y[0];
  for (int i = 1; i < n; ++i) {
    x0 = x[i] < x0 ? x[i] : x0;
    x1 = x[i] > x1 ? x[i] : x1;
    y0 = y[i] < y0 ? y[i] : y0;
    y1 = y[i] > y1 ? y[i] : y1;
  }
  if (g_gl_prim.precise_valid) {
    ++x1;
    ++y1;
  }
  int a0, b0, a1, b1;
  sw_get_draw_area(&a0, &b0, &a1, &b1);
  x0 = clampi(x0 > a0 ? x0 : a0, 0, 1023);
  y0 = clampi(y0 > b0 ? y0 : b0, 0, 511);
  x1 = clampi(x1 < a1 ? x1 : a1, 0, 1023);
  y1 = clampi(y1 < b1 ? y1 : b1, 0, 511);
  if (x0 <= x1 && y0 <= y1) {
    if (g_glb.effective_scale > 1) {
      GlDrawState& d = g_gl_draw;
      if (!d.refresh_valid) {
        d.refresh[0] = x0, d.refresh[1] = y0, d.refresh[2] = x1, d.refresh[3] = y1;
        d.refresh_valid = 1;
      } else {
        d.refresh[0] = x0 < d.refresh[0] ? x0 : d.refresh[0];
        d.refresh[1] = y0 < d.refresh[1] ? y0 : d.refresh[1];
        d.refresh[2] = x1 > d.refresh[2] ? x1 : d.refresh[2];
        d.refresh[3] = y1 > d.refresh[3] ? y1 : d.refresh[3];
      }
    }
    gl_note_gpu_write(x0, y0, x1, y1);
    gl_coherence_event(5, x0, y0, x1, y1);
  }
  ++g_gl_draw.primitives_added;
  ++g_gl_draw.frame_primitives;
}

inline void tri_log(char tag, int depth_mode, int blend, const float px[3], const float py[3]) {
  FILE* log = gl_tri_log_file();
  if (!log) return;
  const GlPrimitiveState& p = g_gl_prim;
  std::fprintf(log, "%c %d %d %d", tag, depth_mode, blend, p.depths_valid);
  for (int i = 0; i < 3; ++i)
    std::fprintf(log, " %.3f %.3f %.1f", double(px[i]), double(py[i]), double(p.depths_valid ? p.depths[i] : 0.0f));
  int a0, b0, a1, b1;
  sw_get_draw_area(&a0, &b0, &a1, &b1);
  std::fprintf(log, " area %d %d %d %d\n", a0, b0, a1, b1);
}

// Weighted attribute of expanded vertex k from the three unexpanded ones.
inline void reinterpolate(const float m[3][3], const float* weights, int k, const float src[3][4], int n, float out[4]) {
  float w[3] = {m[k][0], m[k][1], m[k][2]};
  if (weights) {
    float s = 0.0f;
    for (int j = 0; j < 3; ++j) {
      w[j] /= weights[j];
      s += w[j];
    }
    if (std::fabs(s) > 1e-12f) {
      for (float& v : w) v /= s;
    } else {
      w[0] = m[k][0], w[1] = m[k][1], w[2] = m[k][2];
    }
  }
  for (int c = 0; c < n; ++c) out[c] = w[0] * src[0][c] + w[1] * src[1][c] + w[2] * src[2][c];
}

}  // namespace
