/*
 * Keeps up to four off-screen framebuffers, each tied to a VRAM x origin, and fills, composes,
 * reads back and rescales them. Selecting a key stores the raw framebuffer handle in the shared
 * state, and the rectangle draw writes to that handle, while fills and read-backs look a surface
 * up by key. Pending batches are flushed before the selection, the size or the parameters change,
 * so queued draws still meet the state they were queued under. Clears write colour, alpha and
 * stencil together; rectangle draws and centre copies widen a surface's dirty box instead, and the
 * stencil functions at the end later rebuild the mask stencil over that box.
 */
#include "render_gl/gl_wide.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "config/env_table.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_hires.h"
#include "render_gl/gl_pgxp.h"
#include "render_gl/gl_ring_ops.h"
#include "render_gl/gl_programs.h"

// A slot counts as taken when its framebuffer is non-zero. A width of 0 means that no wide surface
// can be made.
GlWideState g_gl_wide;
GlWideUpkeep g_gl_wide_upkeep;

namespace {

// The composition program of slot 44: a strip over u_rect (wide-local native pixels) that copies
// the source surface's texels, truncated to 5 bits, modulated unless raw; 0x0000 texels are skipped.
const char* const kWideRectVertex = R"(#version 330 core
uniform vec4 u_rect;
uniform vec2 u_size;
void main() {
  vec2 c = vec2((gl_VertexID & 1) != 0 ? u_rect.z : u_rect.x, (gl_VertexID & 2) != 0 ? u_rect.w : u_rect.y);
  gl_Position = vec4(c / u_size * 2.0 - 1.0, 0.0, 1.0);
}
)";
// `k` is the source's own scale, taken from its height, so source and target may differ in scale:
// a 1024-line source gives k = 2, and native pixel 10 reads texel floor(20 + 1) = 21. Black with
// alpha set is still drawn, since only alpha below 0.5 together with zero colour is skipped. A
// modulation of 128 is neutral, and the output alpha is 1 for each texel drawn.
const char* const kWideRectFragment = R"(#version 330 core
uniform sampler2D u_src;
uniform float u_dst_scale;
uniform vec2 u_src_delta;
uniform vec3 u_mod;
uniform int u_raw;
uniform int u_accurate;
out vec4 frag;
void main() {
  vec2 n = floor(gl_FragCoord.xy / u_dst_scale) + u_src_delta;
  float k = float(textureSize(u_src, 0).y) / 512.0;
  vec4 t = texelFetch(u_src, ivec2(floor(n * k + 0.5 * k)), 0);
  if (t.a < 0.5 && dot(t.rgb, vec3(1.0)) == 0.0) discard;
  vec3 q = floor(floor(t.rgb * 255.0 + 0.5) / 8.0);
  vec3 c = u_accurate != 0 ? q * 8.0 / 255.0 : q / 31.0;
  if (u_raw == 0) c = clamp(c * u_mod / 255.0 * 2.0, 0.0, 1.0);
  frag = vec4(c, 1.0);
}
)";

// Linked on the first rectangle draw. The uniform locations belong to that one program, so they
// are fetched again whenever it has been relinked after gl_wide_forget.
GLuint s_rect_program = 0;
GLint s_u_rect, s_u_size, s_u_src, s_u_dst_scale, s_u_src_delta, s_u_mod, s_u_raw, s_u_accurate;

// Never below 1, so surface sizes and the shader's division by the scale stay valid even with a
// scale of 0 in the back end's state.
int scale() { return std::max(1, g_glb.effective_scale); }

void flush_all() {
  gl_flush_batches(kFlushSiteCaller);
  gl_drawlist_flush();
}

// The variable is read once and cached (-1 means not read yet), so a later change of the
// environment has no effect.
int stencil_full_env() {
  static int v = -1;
  if (v < 0) {
    v = env_flag(EnvVar::PSX_GL_WIDE_STENCIL_FULL) ? 1 : 0;
  }
  return v;
}

// Works by pointer distance, so `s` must be an element of `slots` itself; a local copy such as
// `made` in the rescale would give a meaningless index.
int index_of(const GlWideSurface& s) { return int(&s - g_gl_wide.slots); }

// Handle 0 matches nothing, because empty slots hold framebuffer 0 as well.
GlWideSurface* slot_of(GLuint fbo) {
  for (GlWideSurface& s : g_gl_wide.slots)
    if (fbo && s.framebuffer == fbo) return &s;
  return nullptr;
}
// The framebuffer test matters: an empty slot has key -1, and a lookup of -1 would otherwise
// return it.
GlWideSurface* existing(int key) {
  for (GlWideSurface& s : g_gl_wide.slots)
    if (s.framebuffer && s.key == key) return &s;
  return nullptr;
}

// Clears rows [top, bottom) of surface pixels, columns [x0, x1), to the 15-bit colour c.
void clear_region(GLuint fbo, int x0, int x1, int top, int bottom, uint16_t c) {
  const int s = scale();
  // Same two encodings as the rectangle shader: a component of 31 becomes 31 * 8 / 255 (stored as
  // 248) in accurate mode and 1.0 (stored as 255) otherwise.
  const float div = g_gl_quality.accurate ? 255.0f / 8.0f : 31.0f;
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
  glViewport(0, 0, g_gl_wide.width * s, 512 * s);
  glEnable(GL_SCISSOR_TEST);
  glScissor(x0, top, x1 - x0, bottom - top);
  glClearColor(float(c & 31) / div, float((c >> 5) & 31) / div, float((c >> 10) & 31) / div, (c & 0x8000) ? 1.f : 0.f);
  // Bit 15 goes to alpha and to the stencil alike, so a cleared region needs no entry in the dirty
  // box. For 0xFC1F, red and blue are 31, green is 0, and alpha and stencil are 1.
  glClearStencil((c & 0x8000) ? 1 : 0);
  // glClear obeys the stencil write mask, so a mask left narrower by earlier drawing would keep
  // old stencil bits.
  glStencilMask(0xFF);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Reads the surface rows [top, bottom) (surface pixels) as BGRA words with alpha forced to 0xFF.
int read_rows(const GlWideSurface& s, int top, int bottom, std::vector<uint32_t>* out) {
  const int w = g_gl_wide.width * scale();
  if (top >= bottom || w <= 0) return 0;
  out->assign(size_t(w) * size_t(bottom - top), 0);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, s.framebuffer);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glFinish();
  // The clears and the rectangle program put native row 0 at GL y 0, so the rows arrive in native
  // order and need no flip.
  glReadPixels(0, top, w, bottom - top, GL_BGRA, GL_UNSIGNED_BYTE, out->data());
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  for (uint32_t& p : *out) p |= 0xFF000000u;
  return w;
}

}  // namespace

// A limit of 0 or less counts as unknown and passes. Both dimensions are tested: width 428 at
// scale 8 is 3424 x 4096 and fits a limit of 4096, while scale 9 needs 4608 lines and does not.
int gl_wide_exceeds_limit(int width, int s, int limit, char* message, size_t size) {
  if (limit <= 0 || (limit >= width * s && limit >= 512 * s)) return 0;
  if (message && size)
    std::snprintf(message, size, "corvael: GL native-wide surface %dx%d at %dx exceeds the GPU limit %d; presenting 4:3\n",
                  width * s, 512 * s, s, limit);
  return 1;
}

GlWideSurface* gl_wide_surface_for(int key) { return existing(key); }

GLuint gl_wide_surface_find(int key) {
  GlWideState& w = g_gl_wide;
  if (w.width <= 0) return 0;
  if (GlWideSurface* s = existing(key)) return s->framebuffer;
  // The limit is tested at the highest scale dynamic resolution may reach, not just the current
  // one, so a surface accepted now still fits after a step up.
  const int smax = std::max(scale(), g_glb.dynres_ceiling);
  char line[200];
  if (gl_wide_exceeds_limit(w.width, smax, g_glb.dim_limit, line, sizeof line)) {
    // Printed once per width; gl_direct_wide_set_size re-arms it when the width changes.
    if (!w.limit_message_shown) std::fputs(line, stdout), std::fflush(stdout);
    w.limit_message_shown = 1;
    return 0;
  }
  // The first empty slot is taken. Nothing is evicted, so a fifth key gets 0 until the surfaces
  // are freed.
  for (GlWideSurface& s : w.slots) {
    if (s.framebuffer) continue;
    const int sc = scale();
    int cw = 0, ch = 0;
    ++w.created;
    if (!gl_ensure_surface(&s.texture, &s.renderbuffer, &s.framebuffer, &cw, &ch, w.width * sc, 512 * sc, GL_RGBA8,
                           GL_RGBA, GL_UNSIGNED_BYTE)) {
      // A failed creation may have left some of the three objects behind, so each non-zero one is
      // deleted and the slot reset, which keeps it available for a later try.
      if (s.framebuffer) g_gl.DeleteFramebuffers(1, &s.framebuffer);
      if (s.renderbuffer) g_gl.DeleteRenderbuffers(1, &s.renderbuffer);
      if (s.texture) glDeleteTextures(1, &s.texture);
      s = GlWideSurface{};
      return 0;
    }
    s.key = key, s.scale = sc;
    s.box[0] = s.box[1] = s.box[2] = s.box[3] = 0;
    gl_clear_surface(s.framebuffer);
    return s.framebuffer;
  }
  return 0;
}

// Without a context the GL names are just dropped, as there is nothing to delete them with. The
// draw list runs before the framebuffers go, and `selected` is zeroed because it holds a bare
// handle that would otherwise outlive its surface.
void gl_wide_free_all() {
  if (g_glb.context) gl_drawlist_flush();
  for (GlWideSurface& s : g_gl_wide.slots) {
    if (g_glb.context) {
      if (s.framebuffer) g_gl.DeleteFramebuffers(1, &s.framebuffer);
      if (s.renderbuffer) g_gl.DeleteRenderbuffers(1, &s.renderbuffer);
      if (s.texture) glDeleteTextures(1, &s.texture);
    }
    s = GlWideSurface{};
  }
  g_gl_wide.selected = 0;
}

void gl_wide_rescale_all(int new_scale) {
  if (!g_glb.context || new_scale < 1) return;
  const int width = g_gl_wide.width;
  for (GlWideSurface& s : g_gl_wide.slots) {
    if (!s.framebuffer || s.scale == new_scale) continue;
    // The copy carries the key and the native dirty box over; the handles are zeroed so that new
    // objects are made beside the old ones, which are still needed as the blit source.
    GlWideSurface made = s;
    made.texture = made.renderbuffer = made.framebuffer = 0;
    int cw = 0, ch = 0;
    ++g_gl_wide.created;
    const bool ok = gl_ensure_surface(&made.texture, &made.renderbuffer, &made.framebuffer, &cw, &ch,
                                      width * new_scale, 512 * new_scale, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE) != 0;
    if (ok) {
      // Blits obey the scissor test, so one left on would cut the carried picture.
      glDisable(GL_SCISSOR_TEST);
      g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, s.framebuffer);
      g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, made.framebuffer);
      // GL accepts depth and stencil in a blit only with GL_NEAREST.
      g_gl.BlitFramebuffer(0, 0, width * s.scale, 512 * s.scale, 0, 0, width * new_scale, 512 * new_scale,
                           GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, GL_NEAREST);
      g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
      g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
      made.scale = new_scale;
    } else {
      if (made.framebuffer) g_gl.DeleteFramebuffers(1, &made.framebuffer);
      if (made.renderbuffer) g_gl.DeleteRenderbuffers(1, &made.renderbuffer);
      if (made.texture) glDeleteTextures(1, &made.texture);
      made = GlWideSurface{};
    }
    // The selection holds the old handle, so it moves to the new one here. After a failed creation
    // that is 0, and wide rectangle draws then stop until the next select.
    if (g_gl_wide.selected == s.framebuffer) g_gl_wide.selected = made.framebuffer;
    g_gl.DeleteFramebuffers(1, &s.framebuffer);
    if (s.renderbuffer) g_gl.DeleteRenderbuffers(1, &s.renderbuffer);
    if (s.texture) glDeleteTextures(1, &s.texture);
    s = made;
    // The mask stencil is brought in line with the carried picture on its next rebuild.
    if (ok) gl_wide_box_add(index_of(s), 0, 0, width, 512);
  }
}

// Also resets the width to 0, so gl_direct_wide_set_size has to run again before a surface can be
// made.
void gl_wide_forget() {
  gl_wide_free_all();
  if (g_glb.context && s_rect_program) g_gl.DeleteProgram(s_rect_program);
  s_rect_program = 0;
  g_gl_wide = GlWideState{};
}

void gl_direct_wide_set_size(int width, int margin) {
  if (!g_glb.ready) return;
  flush_all();
  GlWideState& w = g_gl_wide;
  if (width < 1) {
    gl_wide_free_all();
    w.width = w.margin = 0;
    return;
  }
  // A new width makes the old surfaces the wrong size, so they are dropped and made again on
  // demand. A change of margin alone keeps them.
  if (width != w.width) {
    gl_wide_free_all();
    w.limit_message_shown = 0;
  }
  w.width = width, w.margin = margin;
}

int gl_direct_wide_set_params(int active, int x_shift, int left_clip, int right_clip) {
  GlWideState& w = g_gl_wide;
  // Zeroing the values when inactive makes two inactive calls compare equal whatever they pass, so
  // the second returns without breaking up the pending batch.
  if (!active) x_shift = left_clip = right_clip = 0;
  active = active ? 1 : 0;
  if (active == w.params_active && x_shift == w.x_shift && left_clip == w.left_clip && right_clip == w.right_clip)
    return 1;
  if (g_glb.ready) gl_flush_batches(kFlushSiteCaller);
  w.params_active = active, w.x_shift = x_shift, w.left_clip = left_clip, w.right_clip = right_clip;
  return 1;
}

int gl_direct_wide_select(int key) {
  GlWideState& w = g_gl_wide;
  if (!g_glb.ready) {
    w.selected = 0;
    return 0;
  }
  gl_flush_batches(kFlushSiteCaller);
  // The key is stored even when no surface can be had; users test `selected`, not the key.
  w.selected_key = key;
  w.selected = gl_wide_surface_find(key);
  return w.selected ? 1 : 0;
}

int gl_direct_wide_deselect() {
  if (g_glb.ready) gl_flush_batches(kFlushSiteCaller);
  g_gl_wide.selected = 0;
  return 1;
}

namespace {
// The framebuffer a fill of `key`'s surface reaches: the surface, or during a generated frame's
// redraw the wide target standing for it (none for another key).
GLuint fill_target(int key) {
  const GlWideState& w = g_gl_wide;
  if (w.redrawing) return key == w.redraw_key ? w.redraw_target : 0;
  // This creates the surface when it is missing, so a fill may come before the first select of its
  // key.
  return gl_wide_surface_find(key);
}
}  // namespace

void gl_direct_wide_fill_rows(int key, int first_row, int rows, uint16_t colour) {
  if (!g_glb.ready) return;
  gl_flush_textured_batch(kFlushSiteCaller);
  gl_drawlist_flush();
  const GLuint fbo = fill_target(key);
  if (!fbo) return;
  const int s = scale(), top = std::max(first_row * s, 0), bottom = std::min((first_row + rows) * s, 512 * s);
  if (top >= bottom) return;
  clear_region(fbo, 0, g_gl_wide.width * s, top, bottom, colour);
}

void gl_direct_wide_fill_margins(int key, int first_row, int rows, uint16_t colour, int sides) {
  if (!g_glb.ready || g_gl_wide.margin <= 0) return;
  flush_all();
  const GLuint fbo = fill_target(key);
  if (!fbo) return;
  const int s = scale(), m = g_gl_wide.margin * s, ww = g_gl_wide.width * s;
  // Margins that meet or overlap leave no centre, and then nothing is filled. With width 428,
  // margin 54 and scale 2, the left part is columns 0 to 108 and the right part 748 to 856.
  if (2 * m >= ww) return;
  const int top = std::max(first_row * s, 0), bottom = std::min((first_row + rows) * s, 512 * s);
  if (top >= bottom) return;
  // Bit 0 of `sides` selects the left margin and bit 1 the right; both may be set.
  if (sides & 1) clear_region(fbo, 0, m, top, bottom, colour);
  if (sides & 2) clear_region(fbo, ww - m, ww, top, bottom, colour);
}

// Reads an existing surface only and never creates one. The centre is refreshed from VRAM first
// where it comes from there. `dst` needs room for every clamped row at the internal scale,
// `stride_bytes` apart; the result is the number of pixels written, 0 for none.
int gl_direct_render_wide_display(uint32_t* dst, int stride_bytes, int key, int first_row, int rows) {
  if (!g_glb.context || !dst || g_gl_wide.width <= 0) return 0;
  GlWideSurface* s = existing(key);
  if (!s) return 0;
  flush_all();
  gl_wide_seed_center(*s, key);
  const int sc = scale(), top = std::max(first_row * sc, 0), bottom = std::min((first_row + rows) * sc, 512 * sc);
  std::vector<uint32_t> px;
  const int w = read_rows(*s, top, bottom, &px);
  if (!w) return 0;
  for (int y = 0; y < bottom - top; ++y)
    std::copy_n(&px[size_t(y) * size_t(w)], w,
                reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(dst) + size_t(y) * size_t(stride_bytes)));
  return w * (bottom - top);
}

int gl_direct_wide_dump_full(uint32_t* dst, int capacity, int* width, int* height, int key) {
  if (!g_glb.context || !dst || g_gl_wide.width <= 0) return 0;
  GlWideSurface* s = existing(key);
  if (!s) return 0;
  flush_all();
  gl_wide_seed_center(*s, key);
  const int sc = scale(), w = g_gl_wide.width * sc;
  int h = 512 * sc;
  // `capacity` counts pixels, and 0 or less means unlimited. Only whole rows are kept: 500000
  // pixels at 856 per row give 584 rows.
  if (capacity > 0 && capacity < w * h) h = capacity / w;
  if (h <= 0) return 0;
  std::vector<uint32_t> px;
  if (!read_rows(*s, 0, h, &px)) return 0;
  std::copy(px.begin(), px.end(), dst);
  if (width) *width = w;
  if (height) *height = h;
  return w * h;
}

void gl_direct_draw_wide_rect(int key, int sx, int sy, int dx, int dy, int w, int h, int r, int g, int b, int raw,
                              int blend) {
  GlWideState& ws = g_gl_wide;
  if (!g_glb.ready || !ws.selected || w <= 0 || h <= 0 || ws.width <= 0) return;
  flush_all();
  const GlWideSurface* src = existing(key);
  // Sampling the texture that is being drawn to is undefined in GL, so a copy within one surface
  // is refused.
  if (!src || src->framebuffer == ws.selected) return;
  if (!s_rect_program) {
    s_rect_program = gl_link_program(kWideRectVertex, kWideRectFragment, 0);
    if (!s_rect_program) return;
    const auto at = [](const char* n) { return g_gl.GetUniformLocation(s_rect_program, n); };
    s_u_rect = at("u_rect"), s_u_size = at("u_size"), s_u_src = at("u_src"), s_u_dst_scale = at("u_dst_scale");
    s_u_src_delta = at("u_src_delta"), s_u_mod = at("u_mod"), s_u_raw = at("u_raw"), s_u_accurate = at("u_accurate");
  }
  const int s = scale();
  int area[4];
  gl_direct_get_draw_area(&area[0], &area[1], &area[2], &area[3]);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, ws.selected);
  glViewport(0, 0, ws.width * s, 512 * s);
  glEnable(GL_SCISSOR_TEST);
  // The last row of the draw area is inclusive, hence the + 1. Columns are clipped by the wide
  // clips instead of the draw area, whose bounds know nothing of the margins.
  const int y0 = std::max(area[1], 0), y1 = std::min(area[3] + 1, 512);
  glScissor(ws.left_clip * s, y0 * s, std::max(0, ws.width - ws.left_clip - ws.right_clip) * s,
            std::max(0, y1 - y0) * s);
  // With the stencil test off, GL writes no stencil either, which is why the rectangle joins the
  // dirty box at the end.
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_DEPTH_TEST);
  g_gl.ActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, src->texture);
  g_gl.UseProgram(s_rect_program);
  // Turns a VRAM x into a surface column: with selected key 320, margin 54 and no shift, `off` is
  // -266, so dx 330 lands on column 64, ten past the margin.
  const int off = ws.x_shift + ws.margin - ws.selected_key;
  g_gl.Uniform4f(s_u_rect, float(dx + off), float(dy), float(dx + off + w), float(dy + h));
  g_gl.Uniform2f(s_u_size, float(ws.width), 512.0f);
  g_gl.Uniform1i(s_u_src, 0);
  g_gl.Uniform1f(s_u_dst_scale, float(s));
  // Leads from a destination column to the source column, with each surface's own key taken out.
  // In the case above, with source key 0 and sx 10, the delta is 10 + 320 - 0 - 330 = 0, so column
  // 64 reads column 64, again ten past the margin.
  g_gl.Uniform2f(s_u_src_delta, float(sx + ws.selected_key - key - dx), float(sy - dy));
  g_gl.Uniform3f(s_u_mod, float(r), float(g), float(b));
  g_gl.Uniform1i(s_u_raw, raw);
  g_gl.Uniform1i(s_u_accurate, g_gl_quality.accurate);
  if (blend < 0) glDisable(GL_BLEND);
  else gl_set_blend_mode(blend);
  // The corners come from gl_VertexID, but a core profile still refuses to draw without a bound
  // vertex array.
  g_gl.BindVertexArray(g_glb.empty_vao);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glDisable(GL_BLEND);
  g_gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  glDisable(GL_SCISSOR_TEST);
  g_gl.UseProgram(0);
  g_gl.BindVertexArray(0);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  if (GlWideSurface* d = slot_of(ws.selected)) gl_wide_box_add(index_of(*d), dx + off, dy, dx + off + w, dy + h);
}

// ---- Centre seeding and stencil upkeep ----

int gl_wide_centre_from_vram() {
  return gl_get_wide_fast() && gl_ws_split_view_width() == 0 && !gl_ws_wide_output() && !g_gl_wide.params_active;
}

void gl_wide_seed_center(GlWideSurface& surface, int key) {
  GlWideState& w = g_gl_wide;
  const int inner = w.width - 2 * w.margin;
  if (!surface.framebuffer || !g_glb.ready || !gl_wide_centre_from_vram() || w.width <= 0 || inner <= 0) return;
  // The copy below can bring in new alpha without a matching stencil, so the whole centre is
  // marked dirty, even if no column turns out to exist.
  gl_wide_box_add(index_of(surface), w.margin, 0, w.width - w.margin, 512);
  const int s = scale();
  // Only VRAM columns exist: the part of [key, key + inner) inside 0..1023.
  const int c0 = std::max(key, 0), c1 = std::min(key + inner, 1024);
  if (c0 >= c1) return;
  // Columns left of VRAM push the start to the right: key -10 with margin 54 starts at 64. With
  // key 800 and inner 320, only 800 to 1023 are copied, and the last 96 centre columns keep what
  // they held.
  const int d0 = w.margin + (c0 - key);
  glDisable(GL_SCISSOR_TEST);
  // `src_x0` is the VRAM column at the source's left edge, and `lo` and `hi` are VRAM columns.
  // Source and surface scales may differ, so each side is scaled by its own.
  const auto blit = [&](GLuint src, int src_x0, int src_scale, int lo, int hi, GLbitfield bits) {
    g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, src);
    g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, surface.framebuffer);
    g_gl.BlitFramebuffer((lo - src_x0) * src_scale, 0, (hi - src_x0) * src_scale, 512 * src_scale,
                         (d0 + lo - c0) * s, 0, (d0 + hi - c0) * s, 512 * s, bits, GL_NEAREST);
  };
  if (g_glb.hires_window) {
    const GLbitfield bits = GL_COLOR_BUFFER_BIT | (g_gl_pgxp.bloom_marking ? GL_STENCIL_BUFFER_BIT : 0);
    if (const HiresWindowTile* t = gl_hires_window_fit(c0, c1)) {
      blit(t->framebuffer, t->x0, s, std::max(c0, int(t->x0)), std::min(c1, int(t->x1)), bits);
    } else {
      // The base picture goes first and the tiles over it. In the opposite order the base would
      // overwrite the tiles' detail.
      blit(g_glb.vram.framebuffer, 0, g_glb.vram_scale, c0, c1, GL_COLOR_BUFFER_BIT);
      for (int i = 0; i < g_gl_hires.count; ++i) {
        const HiresWindowTile& t = g_gl_hires.tiles[i];
        const int lo = std::max(c0, int(t.x0)), hi = std::min(c1, int(t.x1));
        if (lo < hi) blit(t.framebuffer, t.x0, s, lo, hi, bits);
      }
    }
  } else {
    blit(g_glb.vram.framebuffer, 0, g_glb.vram_scale, c0, c1, GL_COLOR_BUFFER_BIT);
  }
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

void gl_wide_box_add(int i, int x0, int y0, int x1, int y1) {
  if (i < 0 || i > 3) return;
  GlWideSurface& s = g_gl_wide.slots[i];
  x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, g_gl_wide.width), y1 = std::min(y1, 512);
  if (x0 >= x1 || y0 >= y1) return;
  // An empty box is replaced, not merged, or its zeros would pull the result to the corner.
  // Otherwise the box becomes the bounding rectangle, gap included: columns 10 to 20 joined with
  // 100 to 120 give 10 to 120.
  if (s.box[0] < s.box[2] && s.box[1] < s.box[3]) {
    s.box[0] = std::min(s.box[0], x0), s.box[1] = std::min(s.box[1], y0);
    s.box[2] = std::max(s.box[2], x1), s.box[3] = std::max(s.box[3], y1);
  } else {
    s.box[0] = x0, s.box[1] = y0, s.box[2] = x1, s.box[3] = y1;
  }
}

void gl_wide_box_rebuild(int i, int flags) {
  if (i < 0 || i > 3) return;
  GlWideSurface& s = g_gl_wide.slots[i];
  int* b = s.box;
  if (b[0] >= b[2] || b[1] >= b[3]) return;
  const int sc = scale(), W = g_gl_wide.width, m = g_gl_wide.margin, d = W - m;
  GlWideUpkeep& u = g_gl_wide_upkeep;
  // The counters advance even without a context, when no stencil work is done.
  const auto rebuild = [&](int x0, int x1) {
    if (s.framebuffer && g_glb.context)
      gl_scratch_surface(s.framebuffer, sc * W, sc * 512, x0 * sc, b[1] * sc, (x1 - x0) * sc, (b[3] - b[1]) * sc);
    u.rebuild_area += uint64_t(x1 - x0) * uint64_t(b[3] - b[1]) * uint64_t(sc) * uint64_t(sc);
    ++u.rebuilds;
  };
  if (m <= 0 || m >= d || !(flags & 1)) {
    rebuild(b[0], b[2]);
    b[0] = b[1] = b[2] = b[3] = 0;
  } else {
    // With width 428 and margin 54, a full-width box rebuilds columns 0 to 54 and 374 to 428, and
    // 54 to 374 stays dirty for a later full rebuild. A box lying wholly in one margin is emptied.
    if (b[0] < std::min(m, b[2])) rebuild(b[0], std::min(m, b[2]));
    if (std::max(b[0], d) < b[2]) rebuild(std::max(b[0], d), b[2]);
    if (m >= b[2] || b[0] >= d) {
      b[0] = b[1] = b[2] = b[3] = 0;
    } else {
      ++u.partial_rebuilds;
      b[0] = std::max(b[0], m), b[2] = std::min(b[2], d);
    }
  }
  if (g_glb.context) g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

void gl_wide_stencil_check() {
  GlWideState& w = g_gl_wide;
  if (!w.selected || !g_gl_draw.check_mask || scale() <= 1 || stencil_full_env() || gl_wide_centre_from_vram()) return;
  GlWideSurface* s = slot_of(w.selected);
  if (!s || s->box[0] >= s->box[2] || s->box[1] >= s->box[3]) return;
  // The rebuild reads alpha from the surface, so draws still queued in the list have to land
  // first.
  gl_drawlist_flush();
  gl_wide_box_rebuild(index_of(*s), 0);
}

void gl_wide_stencil_refresh() {
  const int sc = scale();
  for (GlWideSurface& s : g_gl_wide.slots) {
    if (!s.framebuffer) continue;
    // At scale 1 the whole stencil is redone whatever the box says, and the box is then emptied.
    if (sc <= 1) {
      gl_mask_stencil_full(s.framebuffer, g_gl_wide.width, 512);
      s.box[0] = s.box[1] = s.box[2] = s.box[3] = 0;
      continue;
    }
    if (stencil_full_env()) {
      s.box[0] = 0, s.box[1] = 0, s.box[2] = g_gl_wide.width, s.box[3] = 512;
      gl_wide_box_rebuild(index_of(s), 0);
    } else {
      // While the centre comes from VRAM, only the margins are rebuilt here and the centre stays
      // marked.
      gl_wide_box_rebuild(index_of(s), gl_wide_centre_from_vram() ? 1 : 0);
    }
  }
  if (g_glb.context) g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}
