// Primitive drawing into the VRAM surface: batches, flushes, drawing-state slots, the drawing
// slots of the direct table, the deferred draw list and the HD replacement texture cache.
#include "render_gl/gl_draw.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/soft_renderer.h"
#include "hdtex/session.h"
#include "modrt/host_services.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_hires.h"
#include "render_gl/gl_pgxp.h"
#include "render_gl/gl_ring_ops.h"
#include "render_gl/gl_settings.h"
#include "render_gl/gl_wide.h"

GlDrawState g_gl_draw = {0, 0, {0, 0, 1023, 511}, {0, 0}, 0, 0, {0, 0, 0, 0}, 0, 0, 0, 0, 0, 0, 0};
GlUntexturedBatch g_gl_untextured;
GlTexturedBatch g_gl_textured;

namespace {

GlFlushSiteEntry s_sites[2][128];

void count_site(int kind, uint32_t site) {
  if (site == 0) return;
  GlFlushSiteEntry* t = s_sites[kind];
  for (uint32_t i = 0; i < 128; ++i) {
    GlFlushSiteEntry& e = t[(site + i) % 128];
    if (e.site == site) {
      ++e.count;
      return;
    }
    if (e.site == 0) {
      e.site = site;
      e.count = 1;
      return;
    }
  }
}

void set_uniform_i(GLint l, int v) {
  if (l >= 0) g_gl.Uniform1i(l, v);
}

// The canonical state every flush leaves behind.
void restore_canonical() {
  glDisable(GL_BLEND);
  g_gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  g_gl.BindVertexArray(0);
  g_gl.UseProgram(0);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

void draw_arrays(GLenum kind, int count) {
  glDrawArrays(kind, 0, count);
  ++g_gl_draw.draw_calls;
}

// Uniform locations of a textured program.
struct TexturedLocations {
  GLuint program;
  GLint vram, palette, hd, semipass, semimode, maskset, aniso, accurate, dither, bcls, shift, xoff, xhalf, xscale,
      xcenter;
};

TexturedLocations s_nearest_locations{};

TexturedLocations main_locations() {
  const GlPrimitiveUniforms& u = g_gl_uniforms;
  return TexturedLocations{g_glb.textured_program, u.tex_vram, u.tex_palette, u.tex_hd, u.tex_semipass,
                           u.tex_semimode, u.tex_maskset, u.tex_aniso, u.tex_accurate, u.tex_dither, u.tex_bcls,
                           u.tex_shift, u.tex_xoff, u.tex_xhalf, u.tex_xscale, u.tex_xcenter};
}

// Binds the textured program a batch needs. The nearest-only program takes the main program's
// settings on every use (a dozen uniforms a flush).
TexturedLocations use_textured_program(int needs_full) {
  const GLuint nearest = g_glb.textured_nearest_program;
  if (needs_full || !nearest) {
    g_gl.UseProgram(g_glb.textured_program);
    return main_locations();
  }
  TexturedLocations& l = s_nearest_locations;
  if (l.program != nearest) {
    auto at = [&](const char* name) { return g_gl.GetUniformLocation(nearest, name); };
    l = TexturedLocations{nearest,           at("u_vram"),     at("u_palette"), at("u_hd_texture"), at("u_semipass"),
                          at("u_semimode"),  at("u_maskset"),  at("u_aniso"),   at("u_accurate"),   at("u_dither"),
                          at("u_bcls"),      at("u_shift"),    at("u_xoff"),    at("u_xhalf"),      at("u_xscale"),
                          at("u_xcenter")};
  }
  g_gl.UseProgram(nearest);
  auto f1 = [](GLint at, float v) {
    if (at >= 0) g_gl.Uniform1f(at, v);
  };
  set_uniform_i(l.vram, 0);
  set_uniform_i(l.palette, 1);
  set_uniform_i(l.hd, 2);
  set_uniform_i(l.aniso, g_gl_quality.aniso);
  set_uniform_i(l.accurate, g_gl_quality.accurate);
  set_uniform_i(l.dither, g_gl_quality.dither);
  set_uniform_i(l.bcls, 0);
  f1(l.shift, gl_shift_for_scale(g_glb.vram_scale));
  f1(l.xoff, 0.0f);
  f1(l.xhalf, 512.0f);
  f1(l.xscale, 1.0f);
  f1(l.xcenter, 0.0f);
  return l;
}

// The passes of one textured draw of n vertices (the program, vertices and textures are bound).
void textured_sequence(int n, int key, int set_mask, int check_mask, const TexturedLocations& u) {
  set_uniform_i(u.semimode, key < 0 ? 0 : key);
  glStencilMask(1);
  if (key < 0) {
    gl_set_mask_state(-1, set_mask, check_mask);
    set_uniform_i(u.semipass, 0);
    draw_arrays(GL_TRIANGLES, n);
    if (check_mask) {
      glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
      glStencilFunc(GL_EQUAL, 0, 1);
      glStencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
      set_uniform_i(u.semipass, 2);
      draw_arrays(GL_TRIANGLES, n);
      glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    }
    return;
  }
  if (key == 4 && !check_mask) {
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glEnable(GL_BLEND);
    g_gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    g_gl.BlendFuncSeparate(GL_ONE, GL_SRC1_ALPHA, GL_ONE, GL_ZERO);
    if (!set_mask) {
      glDisable(GL_STENCIL_TEST);
    } else {
      glEnable(GL_STENCIL_TEST);
      glStencilFunc(GL_ALWAYS, 1, 1);
      glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    }
    set_uniform_i(u.semipass, 0);
    draw_arrays(GL_TRIANGLES, n);
    return;
  }
  // Two passes: texels without STP opaque, then those with STP blended.
  gl_set_mask_state(-1, set_mask, check_mask);
  set_uniform_i(u.semipass, 1);
  draw_arrays(GL_TRIANGLES, n);
  gl_set_blend_mode(key == 4 ? g_gl_prim.blend_mode : key);
  gl_set_mask_stencil(1, check_mask);
  set_uniform_i(u.semipass, 2);
  draw_arrays(GL_TRIANGLES, n);
}

// Bloom-source marking after the colour passes of a draw of n vertices (its program and vertices
// bound): stencil bit 1 is set under 3D and additive pixels and cleared under the other opaque
// ones. `is3d` 1 or 0 from the draw, -1 when the draw carries no flag (replays: clear, then mark).
// `bcls` and `badd` are the bound program's uniforms (`badd` -1 for textured draws).
void bloom_mark(int n, int blend, int is3d, int depth_mode, GLint bcls, GLint badd) {
  if (!g_gl_pgxp.bloom_marking || g_glc.generated_replay || depth_mode == 2 || n <= 0) return;
  const bool semi = blend >= 0;
  const bool clear_pass = !semi && is3d != 1, mark_pass = semi || is3d != 0;
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  glDisable(GL_BLEND);
  glEnable(GL_STENCIL_TEST);
  glStencilMask(2);
  glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  if (clear_pass) {
    glStencilFunc(GL_ALWAYS, 0, 255);
    set_uniform_i(bcls, 2);
    draw_arrays(GL_TRIANGLES, n);
  }
  if (mark_pass) {
    glStencilFunc(GL_ALWAYS, 2, 255);
    set_uniform_i(bcls, 1);
    set_uniform_i(badd, blend == 1 || blend == 3 ? 1 : 0);
    draw_arrays(GL_TRIANGLES, n);
  }
  set_uniform_i(bcls, 0);
  set_uniform_i(badd, 0);
  glStencilMask(1);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

// Set while a rectangle's two triangles are added (their texture source is checked once).
int s_sprite_checked = 0;

int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// The written-area bookkeeping of one primitive: the refresh box above scale 1, a "draw"
// coherence event and the primitive counters.
void note_written(const int* x, const int* y, int n) {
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

void tri_log(char tag, int depth_mode, int blend, const float px[3], const float py[3]) {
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

void clear_one_shot() {
  g_gl_prim.precise_valid = 0;
  g_gl_prim.weights_valid = 0;
  g_gl_prim.depths_valid = 0;
  g_gl_prim.uv_valid = 0;
}

int blend_argument() { return g_gl_prim.semi ? g_gl_prim.blend_mode : -1; }

void rgb15(uint32_t c, float out[3]) {
  out[0] = float((c & 31) * 8) / 255.0f;
  out[1] = float(((c >> 5) & 31) * 8) / 255.0f;
  out[2] = float(((c >> 10) & 31) * 8) / 255.0f;
}

void rgb24(uint32_t c, float out[3]) {
  out[0] = float(c & 0xFF) / 255.0f;
  out[1] = float((c >> 8) & 0xFF) / 255.0f;
  out[2] = float((c >> 16) & 0xFF) / 255.0f;
}

// Weighted attribute of expanded vertex k from the three unexpanded ones.
void reinterpolate(const float m[3][3], const float* weights, int k, const float src[3][4], int n, float out[4]) {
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

// ---- Deferred draw list ----
GlDrawListItem* s_items = nullptr;
int s_item_count = 0, s_item_capacity = 0;
float* s_pool = nullptr;
uint64_t s_pool_used = 0, s_pool_capacity = 0;

// Queues the batch just drawn into the VRAM surface for the window tiles when its draw area
// overlaps one.
void queue_for_tiles(int kind, const float* v, int n, int k, int blend, int set_mask, const GLuint textures[3],
                     int needs_full, int depth_mode);
void tile_uniforms(GLuint program, GLint shift, GLint xoff, GLint xhalf, float s, float x0, float half);

// ---- HD replacement cache ----
struct HdEntry {
  uint64_t key1, key2, stamp;
  GLuint texture;
  uint64_t bytes;
  int width, height;
};
constexpr uint64_t kHdBudget = 134217728;
HdEntry s_hd[256];
uint64_t s_hd_uses = 0, s_hd_total = 0;

void hd_evict(HdEntry& e) {
  gl_flush_batches(kFlushSiteHdCache);
  gl_drawlist_flush();
  if (e.texture && g_glb.context) glDeleteTextures(1, &e.texture);
  s_hd_total -= e.bytes;
  e = HdEntry{};
}

}  // namespace

// ---- Flush-site tables ----

const GlFlushSiteEntry* gl_flush_site_table(int kind) { return s_sites[kind ? 1 : 0]; }

uint64_t gl_flush_site_count(int kind, uint32_t site) {
  const GlFlushSiteEntry* t = s_sites[kind ? 1 : 0];
  for (uint32_t i = 0; i < 128; ++i) {
    const GlFlushSiteEntry& e = t[(site + i) % 128];
    if (e.site == site) return e.count;
    if (e.site == 0) return 0;
  }
  return 0;
}

// ---- Flushes ----

namespace {
// Native wide: binds the selected wide surface as the target of a replay of the batch just drawn
// into VRAM. VRAM column (key - margin) becomes the surface's column 0; the drawing area's rows
// apply and its columns widen by the margin on both sides. False when no surface is selected.
bool bind_wide_target(GLuint program, GLint shift, GLint xoff, GLint xhalf) {
  const GlWideState& w = g_gl_wide;
  if (!w.selected || w.width <= 0 || !g_glb.ready) return false;
  int s = std::max(1, g_glb.effective_scale);
  for (const GlWideSurface& slot : w.slots)
    if (slot.framebuffer == w.selected && slot.scale > 0) s = slot.scale;
  int x0, y0, x1, y1;
  sw_get_draw_area(&x0, &y0, &x1, &y1);
  const int origin = w.selected_key - w.margin;
  const int lo = std::max(x0 - origin - w.margin, 0), hi = std::min(x1 + 1 - origin + w.margin, w.width);
  const int top = std::max(y0, 0), bottom = std::min(y1 + 1, 512);
  if (lo >= hi || top >= bottom) return false;
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, w.selected);
  glViewport(0, 0, w.width * s, 512 * s);
  glEnable(GL_SCISSOR_TEST);
  glScissor(lo * s, top * s, (hi - lo) * s, (bottom - top) * s);
  tile_uniforms(program, shift, xoff, xhalf, gl_shift_for_scale(s), float(-origin), float(w.width) / 2.0f);
  return true;
}
// The VRAM mapping back after a wide replay.
void unbind_wide_target(GLuint program, GLint shift, GLint xoff, GLint xhalf) {
  tile_uniforms(program, shift, xoff, xhalf, gl_shift_for_scale(g_glb.vram_scale), 0.0f, 512.0f);
}
// Empties a batch of `kind` for its flush, counting the site: its vertex count when there is
// something to draw, else 0.
int take_batch(int* count, int kind, uint32_t site) {
  const int n = *count;
  if (n == 0) return 0;
  count_site(kind, site);
  *count = 0;
  if (kind == 1) ++g_gl_pgxp.textured_flushes;
  return g_glb.ready ? n : 0;
}
}  // namespace

void gl_flush_untextured_batch(uint32_t site) {
  if (g_gl_wide.selected) gl_wide_stencil_check();
  GlUntexturedBatch& b = g_gl_untextured;
  const int n = take_batch(&b.count, 0, site);
  if (n == 0) return;
  gl_bind_vram_target(1);
  g_gl.UseProgram(g_glb.untextured_program);
  g_gl.BindVertexArray(g_glb.flat_vao);
  gl_set_mask_state(b.blend, b.set_mask, g_gl_draw.check_mask);
  if (b.kind == GL_LINES) glLineWidth(float(g_glb.vram_scale));
  g_gl.BindBuffer(GL_ARRAY_BUFFER, g_glb.flat_vbo);
  g_gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(size_t(n) * sizeof(GlFlatVertex)), b.v, GL_STREAM_DRAW);
  gl_depth_pass_begin(b.depth_mode, 0);
  draw_arrays(b.kind, n);
  if (b.kind == GL_TRIANGLES)
    bloom_mark(n, b.blend, b.is3d, b.depth_mode, g_gl_uniforms.flat_bcls, g_gl_uniforms.flat_badd);
  gl_depth_pass_end(b.depth_mode, 0, n);
  const GlPrimitiveUniforms& u = g_gl_uniforms;
  if (b.kind == GL_TRIANGLES && bind_wide_target(g_glb.untextured_program, u.flat_shift, u.flat_xoff, u.flat_xhalf)) {
    gl_set_mask_state(b.blend, b.set_mask, g_gl_draw.check_mask);
    draw_arrays(GL_TRIANGLES, n);
    unbind_wide_target(g_glb.untextured_program, u.flat_shift, u.flat_xoff, u.flat_xhalf);
  }
  g_gl.BindBuffer(GL_ARRAY_BUFFER, 0);
  restore_canonical();
  if (b.kind == GL_TRIANGLES)
    queue_for_tiles(2, &b.v[0].pos[0], n, 6, b.blend, b.set_mask, nullptr, 0, b.depth_mode);
}

void gl_flush_textured_batch(uint32_t site) {
  if (g_gl_wide.selected) gl_wide_stencil_check();
  GlTexturedBatch& b = g_gl_textured;
  const int n = take_batch(&b.count, 1, site);
  if (n == 0) return;
  gl_bind_vram_target(1);
  // The texture binding sets the main program's samplers, so it runs with that program bound.
  g_gl.UseProgram(g_glb.textured_program);
  const GLuint raw = g_glb.raw_vram.texture;
  gl_bind_primitive_textures(b.bank ? b.bank : raw, b.bank && !b.live_palette ? b.bank : raw, b.hd);
  const TexturedLocations locations = use_textured_program(b.needs_full);
  g_gl.BindVertexArray(g_glb.textured_vao);
  set_uniform_i(locations.maskset, b.set_mask);
  g_gl.BindBuffer(GL_ARRAY_BUFFER, g_glb.textured_vbo);
  g_gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(size_t(n) * sizeof(GlTexturedVertex)), b.v, GL_STREAM_DRAW);
  gl_depth_pass_begin(b.depth_mode, 1);
  textured_sequence(n, b.blend_key, b.set_mask, g_gl_draw.check_mask, locations);
  bloom_mark(n, b.blend_key, b.is3d, b.depth_mode, locations.bcls, -1);
  gl_depth_pass_end(b.depth_mode, 1, n);
  if ((b.blend_key < 0 || b.blend_key == 4) && !b.set_mask && !g_gl_draw.check_mask)
    g_gl_draw.stencil_out_of_line = 1;
  if (bind_wide_target(locations.program, locations.shift, locations.xoff, locations.xhalf)) {
    textured_sequence(n, b.blend_key, b.set_mask, g_gl_draw.check_mask, locations);
    unbind_wide_target(locations.program, locations.shift, locations.xoff, locations.xhalf);
  }
  set_uniform_i(locations.semipass, 0);
  g_gl.BindBuffer(GL_ARRAY_BUFFER, 0);
  restore_canonical();
  const GLuint textures[3] = {b.bank ? b.bank : raw, b.bank && !b.live_palette ? b.bank : raw, b.hd};
  queue_for_tiles(1, &b.v[0].pos[0], n, 27, b.blend_key, b.set_mask, textures, b.needs_full, b.depth_mode);
}

void gl_flush_batches(uint32_t site) {
  gl_flush_untextured_batch(site);
  gl_flush_textured_batch(site);
}

void gl_counted_flush(uint32_t site) {
  count_site(0, site ? site : kFlushSiteCounted);
  gl_flush_untextured_batch(0);
}

// ---- Deferred draw list ----
// Items are queued for the high-resolution window tiles; without tiles the list stays empty.

GlDrawListItem* gl_drawlist_append(int kind, const float* vertices, int n, int k) {
  if (s_item_count == s_item_capacity) {
    const int cap = s_item_capacity ? s_item_capacity * 2 : 256;
    void* grown = std::realloc(s_items, size_t(cap) * sizeof(GlDrawListItem));
    if (!grown) return nullptr;
    s_items = static_cast<GlDrawListItem*>(grown);
    s_item_capacity = cap;
  }
  const uint64_t need = s_pool_used + uint64_t(n) * uint64_t(k);
  if (need > s_pool_capacity) {
    uint64_t cap = s_pool_capacity;
    if (cap) {
      while (cap < need) cap *= 2;
    } else if (need <= 65536) {
      cap = 65536;
    } else {
      for (cap = 131072; cap < need; cap *= 2) {
      }
    }
    void* grown = std::realloc(s_pool, size_t(cap) * sizeof(float));
    if (!grown) return nullptr;
    s_pool = static_cast<float*>(grown);
    s_pool_capacity = cap;
  }
  GlDrawListItem& it = s_items[s_item_count++];
  it = GlDrawListItem{};
  it.kind = uint8_t(kind);
  it.vertex_offset = s_pool_used;
  it.vertex_count = n;
  if (n > 0) std::memcpy(s_pool + s_pool_used, vertices, size_t(n) * size_t(k) * sizeof(float));
  s_pool_used = need;
  it.check_mask = uint8_t(g_gl_draw.check_mask);
  sw_get_draw_area(&it.clip[0], &it.clip[1], &it.clip[2], &it.clip[3]);
  return &it;
}

int gl_drawlist_count() { return s_item_count; }

void gl_drawlist_capacity(int* items, uint64_t* floats) {
  if (items) *items = s_item_capacity;
  if (floats) *floats = s_pool_capacity;
}

namespace {

// Tile-side uniforms of both primitive programs: the window scale's shift, the tile's columns.
void tile_uniforms(GLuint program, GLint shift, GLint xoff, GLint xhalf, float s, float x0, float half) {
  g_gl.UseProgram(program);
  if (shift >= 0) g_gl.Uniform1f(shift, s);
  if (xoff >= 0) g_gl.Uniform1f(xoff, x0);
  if (xhalf >= 0) g_gl.Uniform1f(xhalf, half);
}

void replay_item(const GlDrawListItem& it, const HiresWindowTile& t, float shift) {
  const float* v = s_pool + it.vertex_offset;
  const int n = it.vertex_count;
  const int blend = it.blend < 0 ? -1 : it.blend;
  if (it.kind == 2) {
    g_gl.UseProgram(g_glb.untextured_program);
    g_gl.BindVertexArray(g_glb.flat_vao);
    gl_set_mask_state(blend, it.set_mask, it.check_mask);
    g_gl.BindBuffer(GL_ARRAY_BUFFER, g_glb.flat_vbo);
    g_gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(size_t(n) * sizeof(GlFlatVertex)), v, GL_STREAM_DRAW);
    gl_depth_pass_begin(it.depth_class, 0);
    draw_arrays(GL_TRIANGLES, n);
    bloom_mark(n, blend, -1, it.depth_class, g_gl_uniforms.flat_bcls, g_gl_uniforms.flat_badd);
    gl_depth_pass_end(it.depth_class, 0, n);
    return;
  }
  g_gl.UseProgram(g_glb.textured_program);
  gl_bind_primitive_textures(it.textures[0], it.textures[1], it.textures[2]);
  const TexturedLocations l = use_textured_program(it.needs_full);
  if (l.program != g_glb.textured_program)
    tile_uniforms(l.program, l.shift, l.xoff, l.xhalf, shift, float(-t.x0), float(t.x1 - t.x0) / 2.0f);
  g_gl.BindVertexArray(g_glb.textured_vao);
  set_uniform_i(l.maskset, it.set_mask);
  g_gl.BindBuffer(GL_ARRAY_BUFFER, g_glb.textured_vbo);
  g_gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(size_t(n) * sizeof(GlTexturedVertex)), v, GL_STREAM_DRAW);
  gl_depth_pass_begin(it.depth_class, 1);
  textured_sequence(n, it.blend < 0 ? -1 : it.blend, it.set_mask, it.check_mask, l);
  bloom_mark(n, it.blend < 0 ? -1 : it.blend, -1, it.depth_class, l.bcls, -1);
  gl_depth_pass_end(it.depth_class, 1, n);
  set_uniform_i(l.semipass, 0);
}

void queue_for_tiles(int kind, const float* v, int n, int k, int blend, int set_mask, const GLuint textures[3],
                     int needs_full, int depth_mode) {
  if (!gl_hires_tiles_exist() || n <= 0) return;
  int x0, y0, x1, y1;
  sw_get_draw_area(&x0, &y0, &x1, &y1);
  if (y1 < y0 || x1 < x0) return;
  bool hit = false;
  for (int i = 0; i < g_gl_hires.count; ++i) hit = hit || (x0 < g_gl_hires.tiles[i].x1 && x1 >= g_gl_hires.tiles[i].x0);
  if (!hit) return;
  GlDrawListItem* it = gl_drawlist_append(kind, v, n, k);
  if (!it) {
    gl_drawlist_flush();
    it = gl_drawlist_append(kind, v, n, k);
    if (!it) return;
  }
  it->blend = int8_t(blend < 0 ? -128 : blend);
  it->set_mask = uint8_t(set_mask);
  it->depth_class = uint8_t(depth_mode);
  it->needs_full = uint8_t(needs_full);
  if (textures)
    for (int i = 0; i < 3; ++i) it->textures[i] = textures[i];
}

}  // namespace

void gl_drawlist_flush_windows() {
  if (s_item_count && gl_hires_tiles_exist() && g_glb.ready) {
    const GlPrimitiveUniforms& u = g_gl_uniforms;
    const int s = std::max(1, g_glb.effective_scale);
    const float shift = gl_shift_for_scale(s);
    for (int ti = 0; ti < g_gl_hires.count; ++ti) {
      const HiresWindowTile& t = g_gl_hires.tiles[ti];
      bool bound = false;
      for (int i = 0; i < s_item_count; ++i) {
        const GlDrawListItem& it = s_items[i];
        const int lo = std::max(it.clip[0], t.x0), hi = std::min(it.clip[2] + 1, t.x1);
        const int top = std::max(it.clip[1], 0), bottom = std::min(it.clip[3] + 1, 512);
        if (lo >= hi || top >= bottom) continue;
        if (!bound) {
          bound = true;
          g_gl.BindFramebuffer(GL_FRAMEBUFFER, t.framebuffer);
          glViewport(0, 0, (t.x1 - t.x0) * s, 512 * s);
          glEnable(GL_SCISSOR_TEST);
          const float x0 = float(-t.x0), half = float(t.x1 - t.x0) / 2.0f;
          tile_uniforms(g_glb.untextured_program, u.flat_shift, u.flat_xoff, u.flat_xhalf, shift, x0, half);
          tile_uniforms(g_glb.textured_program, u.tex_shift, u.tex_xoff, u.tex_xhalf, shift, x0, half);
        }
        glScissor((lo - t.x0) * s, top * s, (hi - lo) * s, (bottom - top) * s);
        replay_item(it, t, shift);
      }
    }
    const float vshift = gl_shift_for_scale(g_glb.vram_scale);
    tile_uniforms(g_glb.untextured_program, u.flat_shift, u.flat_xoff, u.flat_xhalf, vshift, 0.0f, 512.0f);
    tile_uniforms(g_glb.textured_program, u.tex_shift, u.tex_xoff, u.tex_xhalf, vshift, 0.0f, 512.0f);
    g_gl.BindBuffer(GL_ARRAY_BUFFER, 0);
    restore_canonical();
    ++g_gl_draw.list_flushes;
  }
  s_item_count = 0;
  s_pool_used = 0;
}

void gl_drawlist_flush() { gl_drawlist_flush_windows(); }

int gl_drawlist_queue_untextured(const GlFlatVertex* v, int count, int blend, int set_mask, int for_wide,
                                 int stretch_class) {
  (void)for_wide, (void)stretch_class;  // primitive batches are not queued for native-wide surfaces
  queue_for_tiles(2, reinterpret_cast<const float*>(v), count, 6, blend, set_mask, nullptr, 0, 0);
  return 0;
}

void gl_mask_stencil_refresh() {
  gl_drawlist_flush();
  GlDrawState& d = g_gl_draw;
  if (g_glb.ready) {
    const int s = g_glb.vram_scale;
    gl_wide_stencil_refresh();
    if (g_glb.effective_scale <= 1) {
      gl_mask_stencil_full(g_glb.vram.framebuffer, g_glb.vram.width, g_glb.vram.height);
    } else if (d.refresh_valid) {
      const int w = d.refresh[2] - d.refresh[0] + 1, h = d.refresh[3] - d.refresh[1] + 1;
      gl_scratch_surface(g_glb.vram.framebuffer, g_glb.vram.width, g_glb.vram.height, d.refresh[0] * s,
                         d.refresh[1] * s, w * s, h * s);
      gl_hires_window_stencil(d.refresh[0], d.refresh[1], d.refresh[2], d.refresh[3]);
      restore_canonical();
    }
  }
  d.refresh_valid = 0;
  d.stencil_out_of_line = 0;
}

void gl_draw_forget() {
  g_gl_untextured.count = 0;
  g_gl_textured.count = 0;
  s_nearest_locations = TexturedLocations{};
  std::free(s_items);
  std::free(s_pool);
  s_items = nullptr, s_pool = nullptr;
  s_item_count = s_item_capacity = 0;
  s_pool_used = s_pool_capacity = 0;
}

void gl_draw_depth_clear_quad() {
  gl_flush_batches(kFlushSiteDepthClear);
  int x0, y0, x1, y1;
  sw_get_draw_area(&x0, &y0, &x1, &y1);
  GlUntexturedBatch& b = g_gl_untextured;
  b.kind = GL_TRIANGLES;
  b.blend = -1;
  b.set_mask = g_gl_draw.set_mask;
  b.wide_class = 0;
  b.depth_mode = 2;
  b.is3d = 0;
  const float l = float(x0 - 1024), r = float(x1 + 1 + 1024), t = float(y0), btm = float(y1 + 1);
  const float px[6] = {l, r, l, r, l, r}, py[6] = {t, t, btm, t, btm, btm};
  for (int i = 0; i < 6; ++i) b.v[i] = GlFlatVertex{{px[i], py[i]}, {0.0f, 0.0f, 0.0f, -1.0f}};
  b.count = 6;
  gl_flush_untextured_batch(kFlushSiteDepthClear);
}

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
  if (b.count) {
    if (b.kind != GL_TRIANGLES || b.blend != blend || b.set_mask != set_mask || b.wide_class != 0 ||
        b.depth_mode != depth_mode || b.is3d != is3d)
      gl_flush_untextured_batch(kFlushSiteUntexturedBreak);
    if (b.count > kGlBatchVertices - 3) gl_flush_untextured_batch(kFlushSiteUntexturedBreak);
  }
  b.kind = GL_TRIANGLES;
  b.blend = blend;
  b.set_mask = set_mask;
  b.wide_class = 0;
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

// ---- Textured triangles ----

GlSampleBounds gl_triangle_bounds(const int x[3], const int y[3], int u[3], int v[3], int weights_valid) {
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
  const int64_t det = int64_t(x[1] - x[0]) * (y[2] - y[0]) - int64_t(x[2] - x[0]) * (y[1] - y[0]);
  if (!weights_valid && det != 0) {
    for (int a = 0; a < 2; ++a) {
      int* c = coords[a];
      const int64_t A = int64_t(c[0]) * (y[1] - y[2]) + int64_t(c[1]) * (y[2] - y[0]) + int64_t(c[2]) * (y[0] - y[1]);
      const int64_t B = int64_t(c[0]) * (x[2] - x[1]) + int64_t(c[1]) * (x[0] - x[2]) + int64_t(c[2]) * (x[1] - x[0]);
      int64_t s = (A != 0 && B != 0) ? 0 : (A != 0 ? A : B);
      if (det < 0) s = -s;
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
    const bool is3d = bounds ? (p.uv_valid && precise) : precise;
    const int mode = g_glb.texture_filter;
    filter = is3d ? mode + (g_gl_quality.lod ? 16 : 0) : (mode == 2 ? 0 : mode);
  }
  ++g_gl_draw.textured_added;
  const float page_x = float((page & 15) * 64), page_y = float(((page >> 4) & 1) * 256);
  int depth = (page >> 7) & 3;
  if (depth == 3) depth = 2;
  note_written(x, y, 3);
  gl_flush_untextured_batch(kFlushSiteBeforeTextured);
  const int key = blend < 0 ? -1 : g_gl_draw.check_mask ? blend : blend == 2 ? 2 : 4;
  const int depth_mode = gl_is_far_fill(blend);
  if (depth_mode == 1) gl_depth_clear_step(p.depths);
  const int is3d = g_gl_pgxp.bloom_marking && p.precise_valid && p.depths_valid;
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
  const GlHdChoice hd_choice = gl_hd_choose(page, clut_x, clut_y, lim, window, blend >= 0);
  const GLuint bank = g_gl_banks.bound, hd = hd_choice.texture;
  const int live = bank ? g_gl_banks.live_palette : 0;
  // Blend class: a semi-transparent primitive takes two passes and is drawn alone, unless the mod
  // host's bank blending applies (a bank bound, no mask check, modes 0, 1 and 3): those share one
  // dual-source pass with each vertex's own mode, so they batch like opaque ones.
  const bool alone = blend >= 0 && !mod_blend_hint_applies(bank != 0, g_gl_draw.check_mask, blend);
  if (b.count) {
    int category = -1;
    if (b.bank != bank || b.live_palette != live || b.hd != hd || alone)
      category = 0;
    else if (b.blend_key != key)
      category = 1;
    else if (b.set_mask != set_mask)
      category = 2;
    else if (g_gl_draw.check_mask && b.filter != filter)
      category = 3;
    else if (b.wide_class != 0)
      category = 4;
    else if (b.window != window && (g_gl_draw.check_mask || !g_gl_pgxp.texwin_batching))
      category = 5;
    else if (b.depth_mode != depth_mode || (g_gl_pgxp.bloom_marking && b.is3d != is3d))
      category = 7;
    if (category >= 0) {
      ++g_gl_pgxp.textured_breaks[category];
      gl_flush_textured_batch(kFlushSiteTexturedBreak);
    }
    if (b.count > kGlBatchVertices - 3) {
      ++g_gl_pgxp.textured_breaks[6];
      gl_flush_textured_batch(kFlushSiteTexturedBreak);
    }
  }
  if (b.count == 0) {
    b.bank = bank;
    b.live_palette = live;
    b.hd = hd;
    b.blend_key = key;
    b.set_mask = set_mask;
    b.filter = filter;
    b.wide_class = 0;
    b.window = window;
    b.depth_mode = depth_mode;
    b.is3d = is3d;
    b.needs_full = 0;
  }
  if (filter != 0 || hd != 0) b.needs_full = 1;
  float px[3], py[3];
  for (int i = 0; i < 3; ++i) {
    px[i] = p.precise_valid ? p.precise_xy[2 * i] : float(x[i]);
    py[i] = p.precise_valid ? p.precise_xy[2 * i + 1] : float(y[i]);
  }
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
    if (d > 0.0f && gl_seam_expand(px, py, mtx, d)) {
      float attr[3][4];
      for (int i = 0; i < 3; ++i) {
        attr[i][0] = out[i].uv[0], attr[i][1] = out[i].uv[1];
        attr[i][2] = 0.0f, attr[i][3] = 0.0f;
      }
      float cols[3][4];
      for (int i = 0; i < 3; ++i)
        cols[i][0] = rgb[i][0], cols[i][1] = rgb[i][1], cols[i][2] = rgb[i][2], cols[i][3] = 0;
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
    for (int i = 0; i < 3; ++i)
      if (p.depths[i] > 0.0f && p.depths[i] + cp > 0.0f) out[i].col[3] = -(p.depths[i] + cp);
  }
  tri_log('T', depth_mode, blend, px, py);
  b.count += 3;
  if (alone) gl_flush_textured_batch(kFlushSiteSemiTransparent);
}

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
  gl_sprite_axis(&u0, &u1, &bounds.u0, &bounds.u1);
  gl_sprite_axis(&v0, &v1, &bounds.v0, &bounds.v1);
  gl_before_textured(page, clut_x, clut_y);
  s_sprite_checked = 1;
  const int xa[3] = {x, x + w, x}, ya[3] = {y, y, y + h}, ua[3] = {u0, u1, u0}, va[3] = {v0, v0, v1};
  gl_draw_polygon_batch(xa, ya, ua, va, rgb, page, clut_x, clut_y, p.raw, blend, &bounds);
  const int xb[3] = {x + w, x, x + w}, yb[3] = {y, y + h, y + h}, ub[3] = {u1, u0, u1}, vb[3] = {v0, v1, v1};
  gl_draw_polygon_batch(xb, yb, ub, vb, rgb, page, clut_x, clut_y, p.raw, blend, &bounds);
  s_sprite_checked = 0;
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
    if (b.count && (b.kind != GL_TRIANGLES || b.blend != blend || b.set_mask != set_mask || b.depth_mode != 0))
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

// ---- Table slots ----

// The software raster draws a primitive first when the CPU copy is the VRAM authority (dual
// raster, HD texture mode, a 24-bit display) or GL is not ready; the GPU surfaces are the
// authority otherwise.

namespace {
// Runs the 24-bit step, then answers -1 when the software raster stays out of this primitive,
// else the software raster's CPU-authoritative switch to restore afterwards.
int soft_begin() {
  if (g_glb.ready) gl_invalidate_present_cached();
  if (!gl_soft_raster_needed()) return -1;
  const int prev = sw_get_cpu_authoritative();
  if (g_glb.hd_mode) sw_set_cpu_authoritative(1);
  return prev;
}
void soft_end(int prev) {
  if (prev >= 0 && g_glb.hd_mode) sw_set_cpu_authoritative(prev);
}
}  // namespace

void gl_direct_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour) {
  const int prev = soft_begin();
  if (prev >= 0) sw_draw_flat_triangle(x0, y0, x1, y1, x2, y2, colour);
  soft_end(prev);
  if (g_glb.ready) {
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    float rgb[3][3];
    rgb15(colour, rgb[0]);
    std::memcpy(rgb[1], rgb[0], sizeof rgb[0]);
    std::memcpy(rgb[2], rgb[0], sizeof rgb[0]);
    gl_draw_polygon(x, y, rgb, blend_argument());
  }
  clear_one_shot();
}

void gl_direct_draw_shaded_triangle(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2,
                                    uint32_t c2) {
  const int prev = soft_begin();
  if (prev >= 0) sw_draw_shaded_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
  soft_end(prev);
  if (g_glb.ready) {
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    float rgb[3][3];
    rgb24(c0, rgb[0]);
    rgb24(c1, rgb[1]);
    rgb24(c2, rgb[2]);
    g_gl_draw.shaded = 1;
    gl_draw_polygon(x, y, rgb, blend_argument());
    g_gl_draw.shaded = 0;
  }
  clear_one_shot();
}

void gl_direct_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                      int u2, int v2, int clut_x, int clut_y, int page) {
  const int prev = soft_begin();
  if (prev >= 0) sw_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, page);
  soft_end(prev);
  if (g_glb.ready) {
    const GlPrimitiveState& p = g_gl_prim;
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2}, u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
    float rgb[3][3];
    for (auto& c : rgb) c[0] = float(p.mod_r) / 255.0f, c[1] = float(p.mod_g) / 255.0f, c[2] = float(p.mod_b) / 255.0f;
    gl_draw_polygon_batch(x, y, u, v, rgb, page, clut_x, clut_y, p.raw, blend_argument(), nullptr);
  }
  clear_one_shot();
}

void gl_direct_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1,
                                             int v1, uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2,
                                             int clut_x, int clut_y, int page, int raw) {
  const int prev = soft_begin();
  if (prev >= 0) sw_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x, clut_y, page,
                                   raw);
  soft_end(prev);
  if (g_glb.ready) {
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2}, u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
    float rgb[3][3];
    rgb24(c0, rgb[0]);
    rgb24(c1, rgb[1]);
    rgb24(c2, rgb[2]);
    gl_draw_polygon_batch(x, y, u, v, rgb, page, clut_x, clut_y, raw, blend_argument(), nullptr);
  }
  clear_one_shot();
}

void gl_direct_draw_flat_rect(int x, int y, int w, int h, uint16_t colour) {
  const int prev = soft_begin();
  if (prev >= 0) sw_draw_flat_rect(x, y, w, h, colour);
  soft_end(prev);
  if (!g_glb.ready || w < 1 || h < 1) return;
  float rgb[3][3];
  rgb15(colour, rgb[0]);
  std::memcpy(rgb[1], rgb[0], sizeof rgb[0]);
  std::memcpy(rgb[2], rgb[0], sizeof rgb[0]);
  const int blend = blend_argument();
  // Rectangles keep the one-shot precise state of the next triangle.
  const int precise = g_gl_prim.precise_valid, depths = g_gl_prim.depths_valid;
  g_gl_prim.precise_valid = g_gl_prim.depths_valid = 0;
  const int xa[3] = {x, x + w, x}, ya[3] = {y, y, y + h};
  gl_draw_polygon(xa, ya, rgb, blend);
  const int xb[3] = {x + w, x, x + w}, yb[3] = {y, y + h, y + h};
  gl_draw_polygon(xb, yb, rgb, blend);
  g_gl_prim.precise_valid = precise;
  g_gl_prim.depths_valid = depths;
}

namespace {
void sprite(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x, int clut_y, int page) {
  if (!g_glb.ready || w <= 0 || h <= 0) return;
  const int precise = g_gl_prim.precise_valid, depths = g_gl_prim.depths_valid, weights = g_gl_prim.weights_valid,
            uv = g_gl_prim.uv_valid;
  g_gl_prim.precise_valid = g_gl_prim.depths_valid = g_gl_prim.weights_valid = g_gl_prim.uv_valid = 0;
  g_gl_draw.rect = 1;
  gl_draw_sprite_quad(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page, blend_argument());
  g_gl_draw.rect = 0;
  g_gl_prim.precise_valid = precise;
  g_gl_prim.depths_valid = depths;
  g_gl_prim.weights_valid = weights;
  g_gl_prim.uv_valid = uv;
}
}  // namespace

void gl_direct_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, int page) {
  const int prev = soft_begin();
  if (prev >= 0) sw_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, page);
  soft_end(prev);
  // Page bits 12 and 13 flip the rectangle's texture in x and y: the coordinate runs down.
  const int u1 = (page >> 12) & 1 ? u - w : u + w, v1 = (page >> 13) & 1 ? v - h : v + h;
  sprite(x, y, w, h, u, v, u1, v1, clut_x, clut_y, page);
}

void gl_direct_draw_scaled_textured_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x,
                                         int clut_y, int page) {
  const int prev = soft_begin();
  if (prev >= 0) sw_draw_scaled_textured_rect(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page);
  soft_end(prev);
  sprite(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page);
}

void gl_direct_draw_flat_line(int x0, int y0, int x1, int y1, uint32_t colour) {
  const int prev = soft_begin();
  if (prev >= 0) sw_draw_flat_line(x0, y0, x1, y1, colour);
  soft_end(prev);
  if (!g_glb.ready) return;
  float c[3];
  rgb24(colour, c);
  gl_draw_line(x0, y0, x1, y1, c, c, blend_argument());
}

void gl_direct_draw_shaded_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1) {
  const int prev = soft_begin();
  if (prev >= 0) sw_draw_shaded_line(x0, y0, c0, x1, y1, c1);
  soft_end(prev);
  if (!g_glb.ready) return;
  float a[3], b[3];
  rgb24(c0, a);
  rgb24(c1, b);
  g_gl_draw.shaded = 1;
  gl_draw_line(x0, y0, x1, y1, a, b, blend_argument());
  g_gl_draw.shaded = 0;
}

// ---- HD replacement textures ----

int gl_hd_admits(const void* pixels, int width, int height, int stride, int native_w, int native_h, int dim_limit) {
  if (!pixels || width <= 0 || height <= 0 || native_w <= 0 || native_h <= 0) return 0;
  if (int64_t(stride) != int64_t(width) * 4) return 0;
  const int side = width > height ? width : height;
  // A limit of 0 means the GPU reported none.
  if (dim_limit > 0 && side > dim_limit) return 0;
  return uint64_t(height) * uint64_t(stride) <= kHdBudget ? 1 : 0;
}

GLuint gl_hd_cache_get(uint64_t key1, uint64_t key2, const void* pixels, int width, int height, int stride,
                       int native_w, int native_h) {
  for (HdEntry& e : s_hd)
    if (e.texture && e.key1 == key1 && e.key2 == key2) {
      e.stamp = ++s_hd_uses;
      return e.texture;
    }
  if (!gl_hd_admits(pixels, width, height, stride, native_w, native_h, g_glb.dim_limit)) return 0;
  const uint64_t size = uint64_t(height) * uint64_t(stride);
  HdEntry* slot = nullptr;
  for (HdEntry& e : s_hd)
    if (!e.texture) {
      slot = &e;
      break;
    }
  while (!slot || s_hd_total + size > kHdBudget) {
    HdEntry* oldest = nullptr;
    for (HdEntry& e : s_hd)
      if (e.texture && (!oldest || e.stamp < oldest->stamp)) oldest = &e;
    if (!oldest) break;
    hd_evict(*oldest);
    hd_count_gl_texture(1);
    slot = oldest;
  }
  if (!slot) return 0;
  gl_drain_errors();
  GLuint tex = 0;
  g_gl.ActiveTexture(GL_TEXTURE2);
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  g_gl.ActiveTexture(GL_TEXTURE0);
  if (glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &tex);
    return 0;
  }
  *slot = HdEntry{key1, key2, ++s_hd_uses, tex, size, width, height};
  s_hd_total += size;
  return tex;
}

int gl_hd_cache_lookup(uint64_t key1, uint64_t key2, int* width, int* height) {
  for (const HdEntry& e : s_hd)
    if (e.texture && e.key1 == key1 && e.key2 == key2) {
      if (width) *width = e.width;
      if (height) *height = e.height;
      return 1;
    }
  return 0;
}

uint64_t gl_hd_cache_bytes() { return s_hd_total; }

void clear_hd_texture_cache() {
  gl_flush_batches(kFlushSiteHdCache);
  gl_drawlist_flush();
  for (HdEntry& e : s_hd) {
    if (e.texture && g_glb.context) glDeleteTextures(1, &e.texture);
    e = HdEntry{};
  }
  s_hd_total = 0;
  g_gl_textured.hd = 0;
}

// ---- VRAM seeding and read-back ----

void gl_seed_vram(int x, int y, int w, int h, const uint16_t* words) {
  // The rectangle is clipped to the VRAM (no wrapping).
  const int x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
  const int x1 = x + w > 1024 ? 1024 : x + w, y1 = y + h > 512 ? 512 : y + h;
  if (x1 <= x0 || y1 <= y0) return;
  const int cw = x1 - x0, ch = y1 - y0;
  std::vector<uint16_t> rect(size_t(cw) * size_t(ch));
  for (int j = 0; j < ch; ++j)
    for (int i = 0; i < cw; ++i) rect[size_t(j) * cw + i] = words[size_t(j + y0 - y) * w + size_t(i + x0 - x)];
  if (uint16_t* cpu = g_glb.cpu_vram)
    for (int j = 0; j < ch; ++j) std::memcpy(cpu + (y0 + j) * 1024 + x0, &rect[size_t(j) * cw], size_t(cw) * 2);
  if (!g_glb.ready) return;
  gl_flush_batches(kFlushSiteCaller);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glBindTexture(GL_TEXTURE_2D, g_glb.raw_vram.texture);
  glTexSubImage2D(GL_TEXTURE_2D, 0, x0, y0, cw, ch, GL_RED_INTEGER, GL_UNSIGNED_SHORT, rect.data());
  const int s = g_glb.vram_scale;
  const bool accurate = g_gl_quality.accurate != 0;
  auto expand = [&](int k) { return uint8_t(accurate ? k * 8 : (k * 255 + 15) / 31); };
  const size_t sw = size_t(cw) * s, sh = size_t(ch) * s;
  std::vector<uint8_t> rgba(sw * sh * 4);
  for (size_t j = 0; j < sh; ++j)
    for (size_t i = 0; i < sw; ++i) {
      const uint16_t c = rect[(j / s) * cw + i / s];
      uint8_t* p = &rgba[(j * sw + i) * 4];
      p[0] = expand(c & 31);
      p[1] = expand((c >> 5) & 31);
      p[2] = expand((c >> 10) & 31);
      p[3] = c & 0x8000 ? 255 : 0;
    }
  glBindTexture(GL_TEXTURE_2D, g_glb.vram.texture);
  glTexSubImage2D(GL_TEXTURE_2D, 0, x0 * s, y0 * s, GLsizei(sw), GLsizei(sh), GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_2D, 0);
  gl_mask_stencil_full(g_glb.vram.framebuffer, g_glb.vram.width, g_glb.vram.height);
  g_gl_draw.stencil_out_of_line = 0;
}

void gl_pack_vram_surface(uint16_t* out) { gl_pack_vram_rect(0, 0, 1024, 512, out); }

void gl_pack_vram_rect(int x, int y, int w, int h, uint16_t* out) {
  if (!g_glb.ready || x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > 1024 || y + h > 512) return;
  gl_flush_batches(kFlushSiteCaller);
  const int s = g_glb.vram_scale;
  const size_t W = size_t(w) * s, H = size_t(h) * s;
  std::vector<uint8_t> rgba(W * H * 4);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_glb.vram.framebuffer);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(x * s, y * s, GLsizei(W), GLsizei(H), GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      const uint8_t* p = &rgba[(size_t(j) * s * W + size_t(i) * s) * 4];
      out[(y + j) * 1024 + x + i] =
          uint16_t((p[0] >> 3) | ((p[1] >> 3) << 5) | ((p[2] >> 3) << 10) | (p[3] >= 128 ? 0x8000 : 0));
    }
}
