// Primitive drawing into the VRAM surface, the untextured side: the drawing state (mask bits,
// drawing area and offset), untextured triangles and lines.
#include "render_gl/gl_draw.h"
#include "render_gl/gl_draw_internal.h"

#include <atomic>
#include <cstdlib>

#include "hdtex/session.h"
#include "render_gl/gl_ring_ops.h"
#include "render_gl/gl_wide.h"

// ---- Drawing state ----

int gl_direct_set_mask_bits(int set_mask, int check_mask) {
  GlDrawState& d = g_gl_draw;
  const int check = check_mask != 0, set = set_mask != 0;
  if (check != d.check_mask) {
    gl_flush_batches(kFlushSiteMaskBits);
    if (check && g_glb.ready && d.stencil_out_of_line) gl_mask_stencil_refresh();
  }
  d.check_mask = check;
  d.set_mask = set;
  sw_set_mask_bits(set_mask, check_mask);
  return set;
}

void gl_direct_set_draw_area(int x1, int y1, int x2, int y2) {
  GlDrawState& d = g_gl_draw;
  if (g_gl_pgxp.depth_in_use && (d.area[0] != x1 || d.area[1] != y1 || d.area[2] != x2 || d.area[3] != y2))
    gl_request_depth_clear(1);
  gl_flush_batches(kFlushSiteDrawArea);
  d.area[0] = x1, d.area[1] = y1, d.area[2] = x2, d.area[3] = y2;
  sw_set_draw_area(x1, y1, x2, y2);
}

void gl_direct_set_draw_offset(int x, int y) {
  gl_flush_batches(kFlushSiteDrawOffset);
  g_gl_draw.offset[0] = x;
  g_gl_draw.offset[1] = y;
  sw_set_draw_offset(x, y);
}

// ---- Untextured triangles ----

void gl_draw_polygon(const int x[3], const int y[3], const float rgb[3][3], int blend) {
  GlPrimitiveState& p = g_gl_prim;
  gl_before_primitive();
  gl_flush_textured_batch(kFlushSiteBeforeUntextured);
  note_written(x, y, 3);
  const int depth_mode = gl_is_far_fill(blend);
  if (depth_mode == 1) gl_depth_clear_step(p.depths);
  const int is3d = g_gl_pgxp.bloom_marking && p.precise_valid && p.depths_valid;
  GlUntexturedBatch& b = g_gl_untextured;
  const int set_mask = g_gl_draw.set_mask;
  const int wide_class = gl_wide_stretch_class();
  if (b.count) {
    if (b.kind != GL_TRIANGLES || b.blend != blend || b.set_mask != set_mask || b.wide_class != wide_class ||
        b.depth_mode != depth_mode || b.is3d != is3d)
      gl_flush_untextured_batch(kFlushSiteUntexturedBreak);
    if (b.count > kGlBatchVertices - 3) gl_flush_untextured_batch(kFlushSiteUntexturedBreak);
  }
  b.kind = GL_TRIANGLES;
  b.blend = blend;
  b.set_mask = set_mask;
  b.wide_class = wide_class;
  b.depth_mode = depth_mode;
  b.is3d = is3d;
  float m = float(set_mask);
  if (g_gl_quality.dither && p.dither && g_gl_draw.shaded) m += 262144.0f;
  float px[3], py[3];
  for (int i = 0; i < 3; ++i) {
    px[i] = p.precise_valid ? p.precise_xy[2 * i] : float(x[i]);
    py[i] = p.precise_valid ? p.precise_xy[2 * i + 1] : float(y[i]);
  }
  float col[3][4];
  for (int i = 0; i < 3; ++i) col[i][0] = rgb[i][0], col[i][1] = rgb[i][1], col[i][2] = rgb[i][2], col[i][3] = m;
  GlFlatVertex* v = b.v + b.count;
  for (int i = 0; i < 3; ++i) v[i] = GlFlatVertex{{px[i], py[i]}, {col[i][0], col[i][1], col[i][2], m}};
  if (p.precise_valid && p.depths_valid) {
    float mtx[3][3];
    const float d = depth_mode == 1 && g_gl_pgxp.seam ? gl_seam_width() : 0.0f;
    if (d > 0.0f && gl_seam_expand(px, py, mtx, d)) {
      for (int k = 0; k < 3; ++k) {
        float out[4];
        reinterpolate(mtx, g_gl_pgxp.color_persp ? p.depths : nullptr, k, col, 3, out);
        v[k].pos[0] = px[k];
        v[k].pos[1] = py[k];
        v[k].col[0] = out[0], v[k].col[1] = out[1], v[k].col[2] = out[2];
      }
    }
    const float cp = g_gl_pgxp.color_persp ? 65536.0f : 0.0f;
    for (int i = 0; i < 3; ++i)
      if (p.depths[i] > 0.0f) v[i].col[3] = m + 2.0f * (p.depths[i] + cp);
  }
  b.count += 3;
  tri_log('G', depth_mode, blend, px, py);
}

// ---- Lines ----

namespace {
// Where the primitive programs sample a pixel's top-left sub-pixel, past its integer corner.
constexpr float kSampleOffset = 1.0f / 64.0f;
// Less than the smallest step of a line's ideal position (1/1023 of a pixel).
constexpr float kTieNudge = 0.0004f;
}  // namespace

void gl_draw_line(int x0, int y0, int x1, int y1, const float rgb0[3], const float rgb1[3], int blend) {
  gl_before_primitive();
  gl_flush_textured_batch(kFlushSiteLine);
  const int xs[2] = {x0, x1}, ys[2] = {y0, y1};
  note_written(xs, ys, 2);
  // The console dithers every line under the dither flag, flat ones too (unlike flat polygons).
  float m = float(g_gl_draw.set_mask);
  if (g_gl_quality.dither && g_gl_prim.dither) m += 262144.0f;
  const GlFlatVertex e0{{float(x0), float(y0)}, {rgb0[0], rgb0[1], rgb0[2], m}};
  const GlFlatVertex e1{{float(x1), float(y1)}, {rgb1[0], rgb1[1], rgb1[2], m}};
  GlUntexturedBatch& b = g_gl_untextured;
  const int set_mask = g_gl_draw.set_mask;
  // Lines are quads at every scale: GL's own line rule leaves out the last pixel, which the
  // console draws.
  if (g_glb.effective_scale > 1) {
    if (b.count && (b.kind != GL_TRIANGLES || b.blend != blend || b.set_mask != set_mask || b.depth_mode != 0 ||
                    b.wide_class != 0))
      gl_flush_untextured_batch(kFlushSiteLine);
    if (b.count >= kGlBatchVertices - 5) gl_flush_untextured_batch(kFlushSiteLine);
  } else {
    gl_flush_untextured_batch(kFlushSiteLine);
  }
  if (b.count == 0) b.wide_class = 0, b.is3d = 0;
  b.kind = GL_TRIANGLES;
  b.blend = blend;
  b.set_mask = set_mask;
  b.depth_mode = 0;
  // The quad is centred on pixel centres, but the primitive programs sample a pixel (its top-left
  // sub-pixel) 1/64 past its integer corner: the quad moves back by half a pixel, and across the
  // line by what the sample point's offset adds along the slope, so that each column (or row)
  // takes the row nearest to the ideal line, ties going the way the line runs, as the console
  // steps.
  GlFlatVertex* q = b.v + b.count;
  gl_line_to_quad(e0, e1, q);
  const int dx = x1 - x0, dy = y1 - y0;
  const bool x_major = std::abs(dx) >= std::abs(dy);
  const int major = x_major ? dx : dy, minor = x_major ? dy : dx;
  const float slope = major ? float(minor) / float(major) : 0.0f;
  const float across = kSampleOffset * (1.0f - slope) + (minor > 0 ? kTieNudge : minor < 0 ? -kTieNudge : 0.0f);
  for (int i = 0; i < 6; ++i) {
    q[i].pos[0] -= 0.5f - (x_major ? 0.0f : across);
    q[i].pos[1] -= 0.5f - (x_major ? across : 0.0f);
  }
  b.count += 6;
  if (g_glb.effective_scale <= 1) gl_flush_untextured_batch(kFlushSiteLine);
}

void gl_note_oversize_triangle(int flag) {
  // A clear flag changes nothing on either side.
  if (!flag || gl_record_oversize_note(flag)) return;
  gl_note_oversize_triangle_direct(flag);
}

void gl_note_oversize_triangle_direct(int flag) {
  if (flag && g_glb.ready && g_gl_wide.selected)
    std::atomic_ref<uint64_t>(g_gl_pgxp.wide_recoveries).fetch_add(1, std::memory_order_relaxed);
}
