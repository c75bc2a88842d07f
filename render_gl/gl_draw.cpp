// Primitive drawing into the VRAM surface, the flush side: the flush-site tables, the batch
// flushes and the deferred draw list replayed into the window tiles. The drawing entry points
// are in gl_draw_shapes.cpp, gl_draw_textured.cpp and gl_draw_slots.cpp.
#include "render_gl/gl_draw.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gpu/soft_renderer.h"
#include "gpu/ws_services.h"
#include "hdtex/session.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_hires.h"
#include "render_gl/gl_pgxp.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_ring_ops.h"
#include "render_gl/gl_wide.h"

// The initialiser is positional, so it follows the field order of GlDrawState. Its one non-zero
// member is an inclusive box over the 1024 by 512 native VRAM.
GlDrawState g_gl_draw = {0, 0, {0, 0, 1023, 511}, {0, 0}, 0, 0, {0, 0, 0, 0}, 0, 0, 0, 0, 0, 0, 0};
GlUntexturedBatch g_gl_untextured;
GlTexturedBatch g_gl_textured;

namespace {

// Row 0 counts untextured flushes and row 1 textured ones. A site of 0 marks a free slot, and
// entries are not removed, so a probe may stop at the first free slot.
GlFlushSiteEntry s_sites[2][128];

// Open addressing with linear probing: site 130 starts at slot 2 and, if another site holds it,
// tries slot 3. Site 0 is ignored because it is the free-slot marker. Once 128 other sites fill
// the table, a new site goes uncounted.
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

// Writes to the program that is bound at the time. A negative location means the program lacks the
// uniform; bloom_mark passes -1 on purpose for textured draws.
void set_uniform_i(GLint l, int v) {
  if (l >= 0) g_gl.Uniform1i(l, v);
}

// The canonical state every flush leaves behind.
void restore_canonical() {
  // The blend equation and colour mask are separate state that disabling GL_BLEND does not reset,
  // so they are put back explicitly. The viewport is not touched here.
  glDisable(GL_BLEND);
  g_gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  g_gl.BindVertexArray(0);
  g_gl.UseProgram(0);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Counts passes rather than batches: a blended textured batch that takes the two-pass route adds 2
// before any bloom or wide replay.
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

// Program 0 means nothing has been looked up yet. gl_draw_forget clears this, since a new context
// may hand out the same program number with other locations.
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
  // The main program keeps the uniforms set elsewhere, so only its locations are returned. It also
  // stands in when there is no nearest-only program.
  const GLuint nearest = g_glb.textured_nearest_program;
  if (needs_full || !nearest) {
    g_gl.UseProgram(g_glb.textured_program);
    return main_locations();
  }
  TexturedLocations& l = s_nearest_locations;
  // Locations are looked up by name once per program and reused until the program number changes.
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
  // Offset 0 and half-width 512 describe the full 1024 columns of VRAM. They are rewritten on
  // every use, so a caller drawing to another target must set its own mapping after this function
  // returns. The semipass, semimode and maskset uniforms are left to the caller too.
  f1(l.shift, gl_shift_for_scale(g_glb.vram_scale));
  f1(l.xoff, 0.0f);
  f1(l.xhalf, 512.0f);
  f1(l.xscale, 1.0f);
  f1(l.xcenter, 0.0f);
  return l;
}

// The passes of one textured draw of n vertices (the program, vertices and textures are bound).
void textured_sequence(int n, int key, int set_mask, int check_mask, const TexturedLocations& u) {
  // A negative key is an opaque batch. The stencil write mask of 1 limits the passes to bit 0, the
  // mask bit, and leaves the bloom mark in bit 1 alone.
  set_uniform_i(u.semimode, key < 0 ? 0 : key);
  glStencilMask(1);
  if (key < 0) {
    gl_set_mask_state(-1, set_mask, check_mask);
    set_uniform_i(u.semipass, 0);
    draw_arrays(GL_TRIANGLES, n);
    // With mask checking, a second pass without colour output sets bit 0 under the STP texels. The
    // test accepts pixels whose bit is 0 and inverts it to 1; a second fragment on the same pixel
    // then fails the test, so overlapping triangles cannot flip it back.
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
  // One pass can serve both kinds of texel here through dual-source blending: the result is source
  // + destination * second output's alpha. With source 0.25, destination 0.5 and factor 0.5 it is
  // 0.5; a factor of 0 replaces the destination. Alpha is taken from the source unblended.
  if (key == 4 && !check_mask) {
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glEnable(GL_BLEND);
    g_gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    g_gl.BlendFuncSeparate(GL_ONE, GL_SRC1_ALPHA, GL_ONE, GL_ZERO);
    // Without set_mask the stencil is left as it was, and gl_flush_textured_batch records that.
    // With it, every pixel drawn gets bit 0 set.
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
  // The blend mode is set between the passes, because the first must write its texels opaque. The
  // second then asks for the mask bit whatever set_mask says, as its texels have STP set.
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
  // Depth mode 2 is the depth-clear quad, which is no picture content and must not alter the
  // marks.
  if (!g_gl_pgxp.bloom_marking || g_glc.generated_replay || depth_mode == 2 || n <= 0) return;
  const bool semi = blend >= 0;
  // An opaque draw with is3d 1 only marks, one with is3d 0 only clears, and one with -1 does both.
  // A blended draw only marks, so pixels it does not mark keep their earlier state.
  const bool clear_pass = !semi && is3d != 1, mark_pass = semi || is3d != 0;
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  glDisable(GL_BLEND);
  glEnable(GL_STENCIL_TEST);
  // Writing through mask 2 lets GL_REPLACE change bit 1 while the mask bit in bit 0 survives. The
  // clear pass runs before the mark pass so that a mark wins where both apply.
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
  // The uniforms stay with the program, so they go back to 0 before the next colour pass. Blending
  // stays off and the stencil test on, which is why a replay after this has to set its mask state
  // again.
  set_uniform_i(bcls, 0);
  set_uniform_i(badd, 0);
  glStencilMask(1);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

// ---- Deferred draw list ----
GlDrawListItem* s_items = nullptr;
int s_item_count = 0, s_item_capacity = 0;
// Vertex storage shared by the queued items, counted in floats. Items keep an offset instead of a
// pointer because growing the pool can move it.
float* s_pool = nullptr;
uint64_t s_pool_used = 0, s_pool_capacity = 0;

// Queues the batch just drawn into the VRAM surface for the window tiles when its draw area
// overlaps one.
void queue_for_tiles(int kind, const float* v, int n, int k, int blend, int set_mask, const GLuint textures[3],
                     int needs_full, int depth_mode);
void tile_uniforms(GLuint program, GLint shift, GLint xoff, GLint xhalf, float s, float x0, float half);

}  // namespace

// ---- Flush-site tables ----

const GlFlushSiteEntry* gl_flush_site_table(int kind) { return s_sites[kind ? 1 : 0]; }

// Probes as count_site does, so the first free slot proves the site was never counted. Site 0 and
// a full table without the site both give 0.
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
  // The effective scale is a fallback; a slot that owns the selected framebuffer supplies its own
  // scale.
  int s = std::max(1, g_glb.effective_scale);
  for (const GlWideSurface& slot : w.slots)
    if (slot.framebuffer == w.selected && slot.scale > 0) s = slot.scale;
  int x0, y0, x1, y1;
  sw_get_draw_area(&x0, &y0, &x1, &y1);
  // With key 320, margin 40 and width 400 the origin is 280. A drawing area of columns 320 to 639
  // becomes lo 0 and hi 400, so it fills the surface.
  const int origin = w.selected_key - w.margin;
  const int lo = std::max(x0 - origin - w.margin, 0), hi = std::min(x1 + 1 - origin + w.margin, w.width);
  const int top = std::max(y0, 0), bottom = std::min(y1 + 1, 512);
  // Leaves before any GL state has changed, so a caller that gets false has nothing to undo.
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
  // Restores the uniforms alone; the framebuffer and scissor are put back by restore_canonical at
  // the end of the flush. Without this the next VRAM batch would be drawn with the wide surface's
  // mapping.
  tile_uniforms(program, shift, xoff, xhalf, gl_shift_for_scale(g_glb.vram_scale), 0.0f, 512.0f);
}
// The backdrop stretch of a batch of stretch class `cls` replayed into the wide surface (the
// program bound): its scale and centre in VRAM columns, then each of its triangles counted. Class
// 1 widens about the picture's centre by the stretch percentage (W / content at 0); class 2
// widens the sides beyond the centre band by the same factor.
void wide_stretch_uniforms(int cls, GLint xscale, GLint xcenter, int triangles) {
  const GlWideState& w = g_gl_wide;
  // With width 400, margin 40 and key 320 the content is 320 columns, the scale 1.25 and the
  // centre 480. A percentage of 110 gives 1.10 instead. Class 2 is passed as a negative scale, so
  // one uniform carries both the factor and the class.
  const int content = w.width - 2 * w.margin;
  float scale = 1.0f, centre = 0.0f;
  if (cls != 0 && w.width > 0 && content > 0) {
    const int pct = g_gpu_ws.backdrop_stretch_pct;
    scale = pct > 0 ? float(pct) / 100.0f : float(w.width) / float(content);
    if (cls == 2) scale = -scale;
    centre = float(w.selected_key) + float(content) * 0.5f;
  }
  if (xscale >= 0) g_gl.Uniform1f(xscale, scale);
  if (xcenter >= 0) g_gl.Uniform1f(xcenter, centre);
  const uint32_t frame = uint32_t(gl_present_count());
  for (int i = 0; i < triangles; ++i) ws_stretch_count(frame, scale != 1.0f, w.selected_key);
}
// VRAM draws share these programs, so the stretch must be gone before the next one.
void wide_stretch_reset(GLint xscale, GLint xcenter) {
  if (xscale >= 0) g_gl.Uniform1f(xscale, 1.0f);
  if (xcenter >= 0) g_gl.Uniform1f(xcenter, 0.0f);
}
// Empties a batch of `kind` for its flush, counting the site: its vertex count when there is
// something to draw, else 0.
int take_batch(int* count, int kind, uint32_t site) {
  // The count is cleared before drawing, while the vertices stay in the batch's array for the
  // caller to use. A non-empty batch is counted even when the back end is not ready; its vertices
  // are then dropped.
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
  // Blend and set_mask come from the batch, but check_mask is read now, as is the drawing area
  // further down. Code that changes either must flush first, or vertices already batched would be
  // drawn under the new setting.
  gl_set_mask_state(b.blend, b.set_mask, g_gl_draw.check_mask);
  // Widens a native one-pixel line to the surface scale.
  if (b.kind == GL_LINES) glLineWidth(float(g_glb.vram_scale));
  g_gl.BindBuffer(GL_ARRAY_BUFFER, g_glb.flat_vbo);
  // One upload serves the colour, bloom and wide draws below, so the array and buffer must stay
  // bound until the last of them.
  g_gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(size_t(n) * sizeof(GlFlatVertex)), b.v, GL_STREAM_DRAW);
  gl_depth_pass_begin(b.depth_mode, 0);
  draw_arrays(b.kind, n);
  if (b.kind == GL_TRIANGLES)
    bloom_mark(n, b.blend, b.is3d, b.depth_mode, g_gl_uniforms.flat_bcls, g_gl_uniforms.flat_badd);
  gl_depth_pass_end(b.depth_mode, 0, n);
  const GlPrimitiveUniforms& u = g_gl_uniforms;
  // Lines are left out of the wide surface and, below, of the window tiles. The mask state is set
  // again because the bloom pass changes the stencil and blend state.
  if (b.kind == GL_TRIANGLES && bind_wide_target(g_glb.untextured_program, u.flat_shift, u.flat_xoff, u.flat_xhalf)) {
    gl_set_mask_state(b.blend, b.set_mask, g_gl_draw.check_mask);
    wide_stretch_uniforms(b.wide_class, u.flat_xscale, u.flat_xcenter, n / 3);
    draw_arrays(GL_TRIANGLES, n);
    wide_stretch_reset(u.flat_xscale, u.flat_xcenter);
    unbind_wide_target(g_glb.untextured_program, u.flat_shift, u.flat_xoff, u.flat_xhalf);
  }
  g_gl.BindBuffer(GL_ARRAY_BUFFER, 0);
  restore_canonical();
  // Queued after the state is restored, because a failed allocation makes the queue replay itself
  // at once. The 6 is the number of floats in a GlFlatVertex: two for position and four for
  // colour.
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
  // A batch with a bank samples that instead of the raw VRAM surface. With live_palette set, the
  // palette is still read from raw VRAM.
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
  // In these cases no pass sets bit 0 for STP texels, so the stencil may no longer match the mask
  // bits in VRAM. The flag stays up until gl_mask_stencil_refresh.
  if ((b.blend_key < 0 || b.blend_key == 4) && !b.set_mask && !g_gl_draw.check_mask)
    g_gl_draw.stencil_out_of_line = 1;
  if (bind_wide_target(locations.program, locations.shift, locations.xoff, locations.xhalf)) {
    wide_stretch_uniforms(b.wide_class, locations.xscale, locations.xcenter, n / 3);
    textured_sequence(n, b.blend_key, b.set_mask, g_gl_draw.check_mask, locations);
    wide_stretch_reset(locations.xscale, locations.xcenter);
    unbind_wide_target(locations.program, locations.shift, locations.xoff, locations.xhalf);
  }
  set_uniform_i(locations.semipass, 0);
  g_gl.BindBuffer(GL_ARRAY_BUFFER, 0);
  restore_canonical();
  // The same choice as for the draw above, kept by texture name and not by content: the replay
  // samples what the textures hold at that time. The 27 must stay equal to the floats in a
  // GlTexturedVertex, because the replay uploads by that type's size.
  const GLuint textures[3] = {b.bank ? b.bank : raw, b.bank && !b.live_palette ? b.bank : raw, b.hd};
  queue_for_tiles(1, &b.v[0].pos[0], n, 27, b.blend_key, b.set_mask, textures, b.needs_full, b.depth_mode);
}

// Untextured vertices go first whatever order they arrived in. Where draws overlap, their order
// therefore depends on callers not letting both batches fill in turn.
void gl_flush_batches(uint32_t site) {
  gl_flush_untextured_batch(site);
  gl_flush_textured_batch(site);
}

// ---- Deferred draw list ----
// Items are queued for the high-resolution window tiles; without tiles the list stays empty.

GlDrawListItem* gl_drawlist_append(int kind, const float* vertices, int n, int k) {
  // Returns null when memory runs out, with the queued items intact. The returned pointer holds
  // only until the next append, which may move the array.
  if (s_item_count == s_item_capacity) {
    const int cap = s_item_capacity ? s_item_capacity * 2 : 256;
    void* grown = std::realloc(s_items, size_t(cap) * sizeof(GlDrawListItem));
    if (!grown) return nullptr;
    s_items = static_cast<GlDrawListItem*>(grown);
    s_item_capacity = cap;
  }
  // Counted in floats. Capacity starts at 65536 and doubles: 3000 textured vertices need 81000
  // floats, so an empty pool goes straight to 131072.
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
    // The result is held apart until checked, since a failed realloc leaves the old block valid
    // and still in use.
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
  // The mask check and drawing area are captured now because both may have changed by the time the
  // item is replayed. The caller fills in the remaining fields.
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
  // Uniform calls act on the bound program, so it is bound here and stays bound on return.
  g_gl.UseProgram(program);
  if (shift >= 0) g_gl.Uniform1f(shift, s);
  if (xoff >= 0) g_gl.Uniform1f(xoff, x0);
  if (xhalf >= 0) g_gl.Uniform1f(xhalf, half);
}

void replay_item(const GlDrawListItem& it, const HiresWindowTile& t, float shift) {
  const float* v = s_pool + it.vertex_offset;
  const int n = it.vertex_count;
  // Opaque items are stored as -128 and become -1 again here.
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
  // use_textured_program has just reset the nearest-only program to the VRAM mapping, so the
  // tile's is applied again for each item. A tile over columns 320 to 640 gets offset -320 and
  // half-width 160. The main program got its mapping when the tile was bound.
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
  // The drawing area is inclusive and a tile's x1 is exclusive. For a tile from 320 to 640, an
  // area ending at 319 or starting at 640 misses. Rows need no test, as a tile spans all 512.
  for (int i = 0; i < g_gl_hires.count; ++i) hit = hit || (x0 < g_gl_hires.tiles[i].x1 && x1 >= g_gl_hires.tiles[i].x0);
  if (!hit) return;
  GlDrawListItem* it = gl_drawlist_append(kind, v, n, k);
  // Replaying the list empties it but keeps its memory, so a second attempt can succeed. If that
  // fails too, the batch is missing from the tiles but is already in VRAM.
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
    // Tiles are the outer loop, so a framebuffer is bound at most once per flush while items keep
    // their queued order within it.
    for (int ti = 0; ti < g_gl_hires.count; ++ti) {
      const HiresWindowTile& t = g_gl_hires.tiles[ti];
      bool bound = false;
      for (int i = 0; i < s_item_count; ++i) {
        const GlDrawListItem& it = s_items[i];
        // Turns the inclusive clip into a half-open range. A clip of columns 300 to 500 on a tile
        // from 320 to 640 gives lo 320 and hi 501; at scale 4 the scissor starts at 0 and is 724
        // wide.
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
    // The VRAM flushes do not set this mapping on the two main programs themselves, so it must be
    // back before the next batch.
    const float vshift = gl_shift_for_scale(g_glb.vram_scale);
    tile_uniforms(g_glb.untextured_program, u.flat_shift, u.flat_xoff, u.flat_xhalf, vshift, 0.0f, 512.0f);
    tile_uniforms(g_glb.textured_program, u.tex_shift, u.tex_xoff, u.tex_xhalf, vshift, 0.0f, 512.0f);
    g_gl.BindBuffer(GL_ARRAY_BUFFER, 0);
    restore_canonical();
    ++g_gl_draw.list_flushes;
  }
  // The list is emptied even when nothing could be replayed. Both counters go together, since item
  // offsets point into the pool, and the memory is kept for reuse.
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

// Queued draws are replayed first, so they run before the stencil is rebuilt. At scale 1 the whole
// surface is refreshed; above it, only a valid refresh box. The box is inclusive: 320, 0 to 639,
// 239 at scale 4 is a 1280 by 960 region starting at 1280, 0.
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

// Drops pending batches and queued items without drawing them and makes no GL calls. Null pointers
// with zero capacities let the next append allocate afresh.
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

// Pending primitives are flushed first, both because they must be drawn before the depth clear and
// because the quad overwrites the untextured batch from its first vertex.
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
  // An area of columns 0 to 319 gives a quad from -1024 to 1344. The extra width covers the
  // margins that the wide replay adds to the drawing area.
  const float l = float(x0 - 1024), r = float(x1 + 1 + 1024), t = float(y0), btm = float(y1 + 1);
  const float px[6] = {l, r, l, r, l, r}, py[6] = {t, t, btm, t, btm, btm};
  for (int i = 0; i < 6; ++i) b.v[i] = GlFlatVertex{{px[i], py[i]}, {0.0f, 0.0f, 0.0f, -1.0f}};
  b.count = 6;
  // Flushed at once, so later primitives cannot join a batch with depth mode 2. The flush also
  // queues the quad for the window tiles, in order with the other draws.
  gl_flush_untextured_batch(kFlushSiteDepthClear);
}
