// Primitive drawing into the VRAM surface, the textured side: the sample bounds of a textured
// triangle, the HD replacement choice, textured triangles and sprites.
#include "render_gl/gl_draw.h"
#include "render_gl/gl_draw_internal.h"

#include "hdtex/session.h"
#include "modrt/host_services.h"
#include "render_gl/gl_ring_ops.h"
#include "render_gl/gl_settings.h"

namespace {
// Set while a rectangle's two triangles are added (their texture source is checked once).
int s_sprite_checked = 0;
}  // namespace

// ---- Textured triangles ----

GlSampleBounds gl_triangle_bounds(const int x[3], const int y[3], int u[3], int v[3], int weights_valid) {
  // u and v are handled by the same loops through these pointers, and the mirrored case below
  // writes back into the caller's arrays.
  int* coords[2] = {u, v};
  int lo[2], hi[2];
  for (int a = 0; a < 2; ++a) {
    const int* c = coords[a];
    lo[a] = hi[a] = c[0];
    for (int i = 1; i < 3; ++i) {
      lo[a] = c[i] < lo[a] ? c[i] : lo[a];
      hi[a] = c[i] > hi[a] ? c[i] : hi[a];
    }
  }
  // Twice the signed area of the triangle. It is 0 for a degenerate one, which has no gradient;
  // the 64-bit products avoid overflow.
  const int64_t det = int64_t(x[1] - x[0]) * (y[2] - y[0]) - int64_t(x[2] - x[0]) * (y[1] - y[0]);
  if (!weights_valid && det != 0) {
    for (int a = 0; a < 2; ++a) {
      int* c = coords[a];
      // A / det and B / det are the coordinate's change per pixel in x and in y. Corners (0,0),
      // (16,0), (0,16) with u = 0, 16, 0 give det = 256, A = 256 and B = 0: one texel per pixel in
      // x.
      const int64_t A = int64_t(c[0]) * (y[1] - y[2]) + int64_t(c[1]) * (y[2] - y[0]) + int64_t(c[2]) * (y[0] - y[1]);
      const int64_t B = int64_t(c[0]) * (x[2] - x[1]) + int64_t(c[1]) * (x[0] - x[2]) + int64_t(c[2]) * (x[1] - x[0]);
      // The range is trimmed just when the coordinate follows a single screen axis. If it varies
      // along both, the sign is left at 0 and the full range stays.
      int64_t s = (A != 0 && B != 0) ? 0 : (A != 0 ? A : B);
      if (det < 0) s = -s;
      // The far end of a rising coordinate is not sampled: u from 0 to 16 covers texels 0 to 15.
      // For a falling one the low end drops out and all corners move up by one, so 16, 0, 16
      // becomes 17, 1, 17 with bounds 1 to 16.
      if (s > 0 && lo[a] < hi[a]) {
        --hi[a];
      } else if (s < 0 && lo[a] < hi[a]) {
        ++lo[a];
        for (int i = 0; i < 3; ++i) ++c[i];
      }
    }
  }
  GlSampleBounds out;
  int* o_lo[2] = {&out.u0, &out.v0};
  int* o_hi[2] = {&out.u1, &out.v1};
  for (int a = 0; a < 2; ++a) {
    // Texture coordinates wrap at 256. A range within one block of 256 keeps its bounds, so 256 to
    // 271 becomes 0 to 15; one that crosses a border, such as 250 to 260, must allow the whole 0
    // to 255.
    if ((lo[a] >> 8) == (hi[a] >> 8)) {
      *o_lo[a] = lo[a] & 255;
      *o_hi[a] = hi[a] & 255;
    } else {
      *o_lo[a] = 0;
      *o_hi[a] = 255;
    }
  }
  return out;
}

namespace {

// The replacement for one primitive: texture 0 means none. The source holds the origin and size,
// in the game's texels, of the area that the image stands for.
struct GlHdChoice {
  GLuint texture;
  int kind;
  float source[4];
};

// The replacement texture of one textured primitive while HD textures are on: the lookup also
// hands the draw to the dump side. None when nothing is ready; the game's texels are drawn then.
GlHdChoice gl_hd_choose(int page, int clut_x, int clut_y, const GlSampleBounds& lim, uint32_t window, int semi) {
  GlHdChoice c{0, 0, {0, 0, 0, 0}};
  if (!g_glb.hd_mode || !hd_tracking_active()) return c;
  hd_set_vram(g_glb.current_vram);
  const int32_t box[4] = {lim.u0, lim.v0, lim.u1, lim.v1};
  ReplacementView view;
  if (!hd_find_replacement(uint32_t(page), uint32_t(clut_x), uint32_t(clut_y), box, window, semi, &view)) return c;
  int w = 0, h = 0;
  // Asked before gl_hd_cache_get, which may insert the image; afterwards a new upload could not be
  // told from a hit.
  const int cached = gl_hd_cache_lookup(view.texture_key, view.generation, &w, &h);
  const GLuint tex = gl_hd_cache_get(view.texture_key, view.generation, view.pixels, int(view.width),
                                     int(view.height), int(view.stride), view.texel_width, view.texel_height);
  if (tex) {
    if (!cached) hd_count_gl_texture(0);
    hd_count_applied_draw();
    c.texture = tex;
    c.kind = view.kind;
    c.source[0] = float(view.origin_u);
    c.source[1] = float(view.origin_v);
    c.source[2] = float(view.texel_width);
    c.source[3] = float(view.texel_height);
  }
  // The view supplies the pixels for the upload, so it is released after the cache call, also when
  // that call returned no texture.
  hd_release_replacement(&view);
  return c;
}

}  // namespace

void gl_draw_polygon_batch(const int x[3], const int y[3], const int u_in[3], const int v_in[3],
                           const float rgb[3][3], int page, int clut_x, int clut_y, int raw, int blend,
                           const GlSampleBounds* bounds) {
  GlPrimitiveState& p = g_gl_prim;
  // A rectangle checks its texture source once, before its first triangle.
  if (!s_sprite_checked) gl_before_textured(page, clut_x, clut_y);
  // Rectangles are not dithered, except a textured polygon the front end turned into one (page
  // bit 9).
  const int dither = g_gl_quality.dither && p.dither && !raw && (!g_gl_draw.rect || ((page >> 9) & 1));
  int filter;
  {
    const bool precise = p.precise_valid || p.weights_valid;
    // Callers that pass their own bounds must have precise texture coordinates as well to count as
    // 3D. Flat primitives get no filter 2 and no added 16.
    const bool is3d = bounds ? (p.uv_valid && precise) : precise;
    const int mode = g_glb.texture_filter;
    filter = is3d ? mode + (g_gl_quality.lod ? 16 : 0) : (mode == 2 ? 0 : mode);
  }
  ++g_gl_draw.textured_added;
  const float page_x = float((page & 15) * 64), page_y = float(((page >> 4) & 1) * 256);
  int depth = (page >> 7) & 3;
  // Depth value 3 is treated like 2.
  if (depth == 3) depth = 2;
  note_written(x, y, 3);
  // Untextured triangles queued earlier must be drawn first to keep the drawing order;
  // gl_draw_polygon does the reverse with the textured batch.
  gl_flush_untextured_batch(kFlushSiteBeforeTextured);
  // Without the mask check, modes 0, 1 and 3 share key 4 and mode 2 keeps its own; with the check,
  // each mode has its own key. Opaque triangles have -1.
  const int key = blend < 0 ? -1 : g_gl_draw.check_mask ? blend : blend == 2 ? 2 : 4;
  const int depth_mode = gl_is_far_fill(blend);
  if (depth_mode == 1) gl_depth_clear_step(p.depths);
  const int is3d = g_gl_pgxp.bloom_marking && p.precise_valid && p.depths_valid;
  // Packs the four texture window fields five bits apart. Mask x = 3, mask y = 1 and offset x = 2
  // give 3 + 32 + 2048 = 2083. With fields below 32 the value stays under 2^20, so the float in
  // the vertex holds it exactly.
  const uint32_t window = uint32_t(p.window_mask_x | (p.window_mask_y << 5) | (p.window_offset_x << 10) |
                                   (p.window_offset_y << 15));
  GlTexturedBatch& b = g_gl_textured;
  const int set_mask = g_gl_draw.set_mask;
  int u[3] = {u_in[0], u_in[1], u_in[2]}, v[3] = {v_in[0], v_in[1], v_in[2]};
  GlSampleBounds lim;
  if (bounds)
    lim = *bounds;
  else
    lim = gl_triangle_bounds(x, y, u, v, p.weights_valid);
  // The lookup needs the final sample bounds, so it follows gl_triangle_bounds.
  const GlHdChoice hd_choice = gl_hd_choose(page, clut_x, clut_y, lim, window, blend >= 0);
  const GLuint bank = g_gl_banks.bound, hd = hd_choice.texture;
  const int live = bank ? g_gl_banks.live_palette : 0;
  // Blend class: a semi-transparent primitive takes two passes and is drawn alone, unless the mod
  // host's bank blending applies (a bank bound, no mask check, modes 0, 1 and 3): those share one
  // dual-source pass with each vertex's own mode, so they batch like opaque ones.
  const bool alone = blend >= 0 && !mod_blend_hint_applies(bank != 0, g_gl_draw.check_mask, blend);
  const int wide_class = gl_wide_stretch_class();
  if (b.count) {
    // The first difference found decides which break counter is raised. A differing filter breaks
    // the batch just under the mask check, because each vertex also carries its own filter; the
    // window is treated alike when window batching is on.
    int category = -1;
    if (b.bank != bank || b.live_palette != live || b.hd != hd || alone)
      category = 0;
    else if (b.blend_key != key)
      category = 1;
    else if (b.set_mask != set_mask)
      category = 2;
    else if (g_gl_draw.check_mask && b.filter != filter)
      category = 3;
    else if (b.wide_class != wide_class)
      category = 4;
    else if (b.window != window && (g_gl_draw.check_mask || !g_gl_pgxp.texwin_batching))
      category = 5;
    else if (b.depth_mode != depth_mode || (g_gl_pgxp.bloom_marking && b.is3d != is3d))
      category = 7;
    if (category >= 0) {
      ++g_gl_pgxp.textured_breaks[category];
      gl_flush_textured_batch(kFlushSiteTexturedBreak);
    }
    // Makes room for three more vertices; counter 6 stands for a full batch.
    if (b.count > kGlBatchVertices - 3) {
      ++g_gl_pgxp.textured_breaks[6];
      gl_flush_textured_batch(kFlushSiteTexturedBreak);
    }
  }
  // The batch takes its state from its first triangle. After a flush above, the count is expected
  // to be 0 again, so the new state is stored here.
  if (b.count == 0) {
    b.bank = bank;
    b.live_palette = live;
    b.hd = hd;
    b.blend_key = key;
    b.set_mask = set_mask;
    b.filter = filter;
    b.wide_class = wide_class;
    b.window = window;
    b.depth_mode = depth_mode;
    b.is3d = is3d;
    b.needs_full = 0;
  }
  // Stays set for the rest of the batch once one triangle has a filter or a replacement texture.
  if (filter != 0 || hd != 0) b.needs_full = 1;
  float px[3], py[3];
  for (int i = 0; i < 3; ++i) {
    px[i] = p.precise_valid ? p.precise_xy[2 * i] : float(x[i]);
    py[i] = p.precise_valid ? p.precise_xy[2 * i + 1] : float(y[i]);
  }
  // 0 means opaque, 1 to 4 are blend modes 0 to 3, and 8 is added for dithering: a dithered mode 1
  // gives 2 + 8 = 10.
  const float semi = float((blend < 0 ? 0 : blend + 1) + (dither ? 8 : 0));
  GlTexturedVertex* out = b.v + b.count;
  for (int i = 0; i < 3; ++i) {
    GlTexturedVertex& t = out[i];
    t = GlTexturedVertex{};
    t.pos[0] = px[i];
    t.pos[1] = py[i];
    t.uv[0] = p.uv_valid ? p.precise_uv[2 * i] : float(u[i]);
    t.uv[1] = p.uv_valid ? p.precise_uv[2 * i + 1] : float(v[i]);
    t.col[0] = rgb[i][0], t.col[1] = rgb[i][1], t.col[2] = rgb[i][2], t.col[3] = 1.0f;
    t.tpage[0] = page_x, t.tpage[1] = page_y;
    t.clut[0] = float(clut_x), t.clut[1] = float(clut_y);
    t.depth = float(depth);
    t.raw = float(raw != 0);
    t.limits[0] = float(lim.u0), t.limits[1] = float(lim.v0), t.limits[2] = float(lim.u1), t.limits[3] = float(lim.v1);
    t.semi = semi;
    t.q = p.weights_valid ? p.weights[i] : 0.0f;
    t.twin = float(window);
    t.hd_mode = float(hd_choice.kind);
    for (int k = 0; k < 4; ++k) t.hd_source[k] = hd_choice.source[k];
    t.filter = float(filter);
  }
  if (p.precise_valid && p.depths_valid) {
    float mtx[3][3];
    const float d = depth_mode == 1 && g_gl_pgxp.seam ? gl_seam_width() : 0.0f;
    // The expansion moves the corners in px and py outwards, so texture coordinates and colours
    // are evaluated again at the new corners; keeping the old values would stretch the texture.
    // The sample limits stay those of the unexpanded triangle.
    if (d > 0.0f && gl_seam_expand(px, py, mtx, d)) {
      float attr[3][4];
      for (int i = 0; i < 3; ++i) {
        attr[i][0] = out[i].uv[0], attr[i][1] = out[i].uv[1];
        attr[i][2] = 0.0f, attr[i][3] = 0.0f;
      }
      float cols[3][4];
      for (int i = 0; i < 3; ++i)
        cols[i][0] = rgb[i][0], cols[i][1] = rgb[i][1], cols[i][2] = rgb[i][2], cols[i][3] = 0;
      // Perspective weights take precedence; the depths stand in for them if perspective colour is
      // on, and otherwise the interpolation gets no weights.
      const float* weights = p.weights_valid ? p.weights : g_gl_pgxp.color_persp ? p.depths : nullptr;
      float q[3] = {p.weights[0], p.weights[1], p.weights[2]};
      if (p.weights_valid) gl_rederive_persp_weights(mtx, q);
      for (int k = 0; k < 3; ++k) {
        float a[4], c[4];
        reinterpolate(mtx, weights, k, attr, 2, a);
        reinterpolate(mtx, weights, k, cols, 3, c);
        out[k].pos[0] = px[k];
        out[k].pos[1] = py[k];
        out[k].uv[0] = a[0], out[k].uv[1] = a[1];
        out[k].col[0] = c[0], out[k].col[1] = c[1], out[k].col[2] = c[2];
        if (p.weights_valid) out[k].q = q[k];
      }
    }
    const float cp = g_gl_pgxp.color_persp ? 65536.0f : 0.0f;
    // A depth travels as a negative alpha, so it cannot be confused with the 1.0 of a vertex
    // without one. Depth 100 is stored as -100, or as -65636 with perspective colour on.
    for (int i = 0; i < 3; ++i)
      if (p.depths[i] > 0.0f && p.depths[i] + cp > 0.0f) out[i].col[3] = -(p.depths[i] + cp);
  }
  tri_log('T', depth_mode, blend, px, py);
  b.count += 3;
  // The triangle is already counted here, so the flush draws it, and the next one starts a new
  // batch.
  if (alone) gl_flush_textured_batch(kFlushSiteSemiTransparent);
}

// Derives one axis's sample bounds from its two end coordinates, with the end itself left out. 0
// to 16 gives bounds 0 to 15. For a mirrored axis, 15 to -1, the bounds are also 0 to 15, and both
// ends move up by one to 16 and 0.
void gl_sprite_axis(int* c0, int* c1, int* lo_out, int* hi_out) {
  int lo = *c0 < *c1 ? *c0 : *c1, hi = *c0 > *c1 ? *c0 : *c1;
  if (*c1 > *c0 && lo < hi) --hi;
  if (*c1 < *c0 && lo < hi) ++lo;
  if ((lo >> 8) == (hi >> 8)) {
    *lo_out = lo & 255;
    *hi_out = hi & 255;
  } else {
    *lo_out = 0;
    *hi_out = 255;
  }
  if (*c1 < *c0) {
    ++*c0;
    ++*c1;
  }
}

void gl_draw_sprite_quad(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x, int clut_y,
                         int page, int blend) {
  const GlPrimitiveState& p = g_gl_prim;
  float rgb[3][3];
  for (auto& c : rgb) c[0] = float(p.mod_r) / 255.0f, c[1] = float(p.mod_g) / 255.0f, c[2] = float(p.mod_b) / 255.0f;
  GlSampleBounds bounds;
  // These calls may shift the coordinates, so they come before the corner arrays are filled.
  gl_sprite_axis(&u0, &u1, &bounds.u0, &bounds.u1);
  gl_sprite_axis(&v0, &v1, &bounds.v0, &bounds.v1);
  gl_before_textured(page, clut_x, clut_y);
  // Must be back at 0 on leaving, or later triangles would skip their own texture source check.
  s_sprite_checked = 1;
  const int xa[3] = {x, x + w, x}, ya[3] = {y, y, y + h}, ua[3] = {u0, u1, u0}, va[3] = {v0, v0, v1};
  // Passing the bounds gives both halves the same limits and keeps gl_triangle_bounds from
  // shifting a mirrored axis a second time.
  gl_draw_polygon_batch(xa, ya, ua, va, rgb, page, clut_x, clut_y, p.raw, blend, &bounds);
  const int xb[3] = {x + w, x, x + w}, yb[3] = {y, y + h, y + h}, ub[3] = {u1, u0, u1}, vb[3] = {v0, v1, v1};
  gl_draw_polygon_batch(xb, yb, ub, vb, rgb, page, clut_x, clut_y, p.raw, blend, &bounds);
  s_sprite_checked = 0;
}
