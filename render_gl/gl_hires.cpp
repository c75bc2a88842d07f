/*
 * Keeps the displayed VRAM columns in up to four tiles at the internal scale, beside a VRAM
 * surface of lower detail. A request for a column range first flushes the draw list, then reuses a
 * tile that covers it or builds one, seeded from the VRAM surface and overlaid with the detail of
 * older tiles. Clears, copies and stencil rebuilds walk the same table and touch just the columns
 * each tile shares with the box. A copy that cannot keep its detail falls back to reseeding from
 * the VRAM surface. The wide copy program is used in two steps: one call binds the tile and its
 * uniforms, the next draws a rectangle.
 */
#include "render_gl/gl_hires.h"

#include <algorithm>
#include <cstdio>

#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_programs.h"

GlHiresWindow g_gl_hires;

namespace {

int window_scale() { return std::max(1, g_glb.effective_scale); }

// Bytes of one tile: 512 lines times 8 bytes per pixel (4 of colour, 4 of depth-stencil) give the
// 4096, and the scale counts once per axis. 320 columns at scale 4 cost 320 * 16 * 4096 = 20971520
// bytes, 20 MiB.
uint64_t tile_cost(int x0, int x1) {
  const uint64_t s = uint64_t(window_scale());
  return uint64_t(x1 - x0) * s * s * 4096;
}

// The GL names are deleted only while a context exists; the record is zeroed either way, so a
// second call on the same slot does nothing.
void delete_tile(HiresWindowTile& t) {
  if (g_glb.context) {
    if (t.framebuffer) g_gl.DeleteFramebuffers(1, &t.framebuffer);
    if (t.depth_stencil) g_gl.DeleteRenderbuffers(1, &t.depth_stencil);
    if (t.texture) glDeleteTextures(1, &t.texture);
  }
  t = HiresWindowTile{};
}

// Nearest blit of tile columns (native) [c0, c1) of every row between two framebuffers.
void blit_columns(GLuint src, int sx0, int sx1, int src_h, GLuint dst, int dx0, int dx1, int dst_h) {
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, src);
  g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, dst);
  g_gl.BlitFramebuffer(sx0, 0, sx1, src_h, dx0, 0, dx1, dst_h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
}

}  // namespace

void gl_hires_window_reset() { g_gl_hires = GlHiresWindow{}; }

void gl_hires_window_free_all() {
  // Queued draws are replayed into the tiles, so they have to run before the tiles go away.
  if (g_gl_hires.count && g_glb.context) gl_drawlist_flush();
  for (HiresWindowTile& t : g_gl_hires.tiles) delete_tile(t);
  g_gl_hires.count = 0;
}

int gl_hires_tiles_exist() { return g_glb.hires_window && g_gl_hires.count > 0; }

// Checks limits, allocates, fills the new tile and only then touches the table, so each early
// return leaves the existing tiles as they were. Evicted tiles live until their detail has been
// copied. The result points into the table: a later creation compacts the entries and a teardown
// empties them, so callers must not hold on to it. The draw list should be flushed beforehand, as
// the fit function does.
const HiresWindowTile* gl_hires_window(int x0, int x1, unsigned evict) {
  GlHiresWindow& w = g_gl_hires;
  GlBackendState& b = g_glb;
  const int s = window_scale(), wp = (x1 - x0) * s, hp = 512 * s;
  // 1. The cost of the new tile and of every kept one.
  uint64_t cost = tile_cost(x0, x1);
  int kept = 0;
  for (int i = 0; i < w.count; ++i)
    if (!(evict & (1u << i))) cost += tile_cost(w.tiles[i].x0, w.tiles[i].x1), ++kept;
  // Four slots in all: with more than three tiles kept there is no room for the new one.
  if (kept > 3) return nullptr;
  // 2.
  if (b.dim_limit > 0 && b.dim_limit < std::max(wp, hp)) return nullptr;
  // A budget of 0 means no limit, as does a dimension limit of 0 above.
  if (b.budget > 0 && b.budget < cost) return nullptr;
  // 3.
  gl_drain_errors();
  HiresWindowTile t{x0, x1, 0, 0, 0};
  gl_new_texture(&t.texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, wp, hp, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  g_gl.GenRenderbuffers(1, &t.depth_stencil);
  g_gl.BindRenderbuffer(GL_RENDERBUFFER, t.depth_stencil);
  g_gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, wp, hp);
  g_gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
  // Read before the framebuffer check, so that a failed texture or renderbuffer allocation is
  // noticed even if the framebuffer reports complete.
  const GLenum error = glGetError();
  if (!gl_check_fbo(&t.framebuffer, t.texture, t.depth_stencil) || error != GL_NO_ERROR) {
    delete_tile(t);
    g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    // The flag is shared with the fit function, which therefore stays silent after this message.
    if (!w.failure_reported)
      std::printf("corvael: GL high-resolution window %dx%d failed to allocate; that display presents at 1x\n", wp,
                  hp);
    w.failure_reported = 1;
    return nullptr;
  }
  // The depth starts far and the stencil at 0, as on every surface.
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, t.framebuffer);
  // Both the clear and the blits below obey the scissor, so a leftover rectangle would leave part
  // of the tile unwritten. Colour needs no clear because the seed blit covers the whole tile.
  glDisable(GL_SCISSOR_TEST);
  glStencilMask(0xFF);
  glDepthMask(GL_TRUE);
  glClearDepth(1.0);
  glClearStencil(0);
  glClear(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  // 4. Seed from the VRAM surface: each 1x texel becomes an S x S block.
  const int f = std::max(1, b.vram_scale);
  blit_columns(b.vram.framebuffer, x0 * f, x1 * f, 512 * f, t.framebuffer, 0, wp, hp);
  // 5. Detail of the older tiles over the shared columns (later tiles win).
  for (int i = 0; i < w.count; ++i) {
    const HiresWindowTile& o = w.tiles[i];
    const int lo = std::max(x0, o.x0), hi = std::min(x1, o.x1);
    if (lo >= hi) continue;
    // Both sides are relative to their own tile. At scale 4, an old tile [64,448) merged into a
    // new [0,448) is read from x 0..1536 and written to 256..1792.
    blit_columns(o.framebuffer, (lo - o.x0) * s, (hi - o.x0) * s, hp, t.framebuffer, (lo - x0) * s, (hi - x0) * s,
                 hp);
  }
  // 6.
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  // 7. Compact.
  int n = 0;
  // n never runs ahead of i, so moving a kept tile down cannot overwrite one that is still to be
  // visited.
  for (int i = 0; i < w.count; ++i) {
    if (evict & (1u << i)) {
      delete_tile(w.tiles[i]);
      ++w.evictions;
    } else {
      w.tiles[n++] = w.tiles[i];
    }
  }
  // Moved tiles leave copies behind. The teardown deletes all four slots, so a leftover copy would
  // own the same GL names twice.
  for (int i = n; i < 4; ++i) w.tiles[i] = HiresWindowTile{};
  w.tiles[n] = t;
  w.count = n + 1;
  ++w.windows_created;
  // 8.
  gl_mask_stencil_full(t.framebuffer, wp, hp);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  // 9.
  std::printf("corvael: GL high-resolution window x=[%d,%d) at %dx: %dx%d (%llu MiB; %d tile%s)\n", x0, x1, s, wp, hp,
              (unsigned long long)(tile_cost(x0, x1) >> 20), w.count, w.count == 1 ? "" : "s");
  std::fflush(stdout);
  return &w.tiles[n];
}

// Clamps the range to VRAM and returns a tile that already covers it. Otherwise the range is
// widened to multiples of 64 columns, so [100,420) becomes [64,448), and up to three layouts are
// tried: one tile for everything, one merged with the overlapping tiles, and a separate tile
// beside the others.
const HiresWindowTile* gl_hires_window_fit(int x0, int x1) {
  GlHiresWindow& w = g_gl_hires;
  // 1, 2.
  if (!g_glb.hires_window || !g_glb.ready) return nullptr;
  x0 = std::max(x0, 0);
  x1 = std::min(x1, 1024);
  if (x1 <= x0) return nullptr;
  // 3. The tiles are current before they are reused or merged.
  if (gl_drawlist_count()) gl_drawlist_flush();
  // 4.
  for (int i = 0; i < w.count; ++i)
    if (w.tiles[i].x0 <= x0 && x1 <= w.tiles[i].x1) return &w.tiles[i];
  // 5.
  const int a = x0 & ~63, bb = std::min((x1 + 63) & ~63, 1024);
  const int n = w.count;
  const HiresWindowTile* made = nullptr;
  if (n == 0) {
    made = gl_hires_window(a, bb, 0);
  } else {
    int u0 = a, u1 = bb, v0 = a, v1 = bb;
    unsigned overlap = 0;
    for (int i = 0; i < n; ++i) {
      const HiresWindowTile& t = w.tiles[i];
      u0 = std::min(u0, t.x0), u1 = std::max(u1, t.x1);
      if (t.x0 < bb && a < t.x1) {
        overlap |= 1u << i;
        v0 = std::min(v0, t.x0), v1 = std::max(v1, t.x1);
      }
    }
    // One bit per existing tile: three tiles give 7, which evicts them all in favour of their
    // union.
    const unsigned all = (1u << n) - 1;
    made = gl_hires_window(u0, u1, all);
    // Skipped when nothing overlaps, or when all tiles do, since the union was then just tried.
    if (!made && overlap != 0 && overlap != all) made = gl_hires_window(v0, v1, overlap);
    if (!made) made = gl_hires_window(a, bb, 0);
  }
  if (made) return made;
  if (!w.failure_reported) {
    std::printf("corvael: GL high-resolution window [%d,%d) at %dx does not fit beside %d tile%s (GPU limit %d, %llu "
                "MiB budget); that display presents at 1x\n",
                a, bb, window_scale(), n, n == 1 ? "" : "s", g_glb.dim_limit,
                (unsigned long long)(g_glb.budget >> 20));
    std::fflush(stdout);
    w.failure_reported = 1;
  }
  return nullptr;
}

// Colour alpha and stencil are both zeroed because they carry the same mask bit and must agree.
void gl_hires_window_clear(int x, int y, int w, int h, float r, float g, float b) {
  if (!gl_hires_tiles_exist() || w <= 0 || h <= 0) return;
  if (gl_drawlist_count()) gl_drawlist_flush();
  const int s = window_scale();
  for (int i = 0; i < g_gl_hires.count; ++i) {
    const HiresWindowTile& t = g_gl_hires.tiles[i];
    const int lo = std::max(x, t.x0), hi = std::min(x + w, t.x1);
    if (lo >= hi) continue;
    g_gl.BindFramebuffer(GL_FRAMEBUFFER, t.framebuffer);
    glViewport(0, 0, (t.x1 - t.x0) * s, 512 * s);
    glEnable(GL_SCISSOR_TEST);
    glScissor((lo - t.x0) * s, y * s, (hi - lo) * s, h * s);
    glClearColor(r, g, b, 0.0f);
    glClearStencil(0);
    glStencilMask(0xFF);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  }
  glDisable(GL_SCISSOR_TEST);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

// The draw list is flushed first; draws replayed later would land on top of the reseeded pixels.
void gl_hires_window_reseed(int x, int y, int w, int h) {
  if (!gl_hires_tiles_exist() || w <= 0 || h <= 0) return;
  if (gl_drawlist_count()) gl_drawlist_flush();
  const int s = window_scale();
  glDisable(GL_SCISSOR_TEST);
  for (int i = 0; i < g_gl_hires.count; ++i) {
    const HiresWindowTile& t = g_gl_hires.tiles[i];
    const int lo = std::max(x, t.x0), hi = std::min(x + w, t.x1);
    if (lo >= hi) continue;
    g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_glb.vram.framebuffer);
    g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, t.framebuffer);
    g_gl.BlitFramebuffer(lo, y, hi, y + h, (lo - t.x0) * s, y * s, (hi - t.x0) * s, (y + h) * s, GL_COLOR_BUFFER_BIT,
                         GL_NEAREST);
    g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    g_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    // The blit moves colour only, so stencil bit 0 has to be derived again from the new alpha.
    gl_scratch_surface(t.framebuffer, (t.x1 - t.x0) * s, 512 * s, (lo - t.x0) * s, y * s, (hi - lo) * s, h * s);
  }
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

void gl_hires_window_stencil(int x0, int y0, int x1, int y1) {
  if (!gl_hires_tiles_exist()) return;
  const int s = window_scale();
  for (int i = 0; i < g_gl_hires.count; ++i) {
    const HiresWindowTile& t = g_gl_hires.tiles[i];
    // The box is inclusive while tiles are half-open, hence x1 + 1 here and y1 - y0 + 1 for the
    // height.
    const int lo = std::max(x0, t.x0), hi = std::min(x1 + 1, t.x1);
    if (lo >= hi || y1 < y0) continue;
    gl_scratch_surface(t.framebuffer, (t.x1 - t.x0) * s, 512 * s, (lo - t.x0) * s, y0 * s, (hi - lo) * s,
                       (y1 - y0 + 1) * s);
  }
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

void gl_begin_tile_copy(const HiresWindowTile& tile, GLuint texture, int divisor, int ox, int oy, int set_mask) {
  const GlPrimitiveUniforms& u = g_gl_uniforms;
  const int s = window_scale();
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, tile.framebuffer);
  glViewport(0, 0, s * (tile.x1 - tile.x0), s * 512);
  glEnable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  g_gl.UseProgram(g_glb.wide_copy_program);
  g_gl.ActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  // A location of -1 means the linked program has no such active uniform, so it is left alone.
  if (u.wide_src >= 0) g_gl.Uniform1i(u.wide_src, 0);
  if (u.wide_src_div >= 0) g_gl.Uniform1i(u.wide_src_div, divisor);
  if (u.wide_maskset >= 0) g_gl.Uniform1i(u.wide_maskset, set_mask);
  if (u.wide_src_off >= 0) g_gl.Uniform2i(u.wide_src_off, ox, oy);
  if (u.wide_shift >= 0) g_gl.Uniform1f(u.wide_shift, gl_shift_for_scale(s));
  if (u.wide_xoff >= 0) g_gl.Uniform1f(u.wide_xoff, float(-tile.x0));
  if (u.wide_xhalf >= 0) g_gl.Uniform1f(u.wide_xhalf, float(tile.x1 - tile.x0) / 2.0f);
  g_gl.BindVertexArray(g_glb.copy_vao);
  g_gl.BindBuffer(GL_ARRAY_BUFFER, g_glb.copy_vbo);
}

void gl_hires_window_copy(int sx, int sy, int dx, int dy, int w, int h, int set_mask, int check_mask) {
  if (!gl_hires_tiles_exist() || w <= 0 || h <= 0) return;
  GlBackendState& b = g_glb;
  if (sx + w > 1024 || dx + w > 1024 || sy + h > 512 || dy + h > 512) {
    // A copy that wraps is split into up to four destination pieces. With dx = 1000 and w = 40, 24
    // columns go to 1000..1023 and the other 16 to 0..15. If only the source wraps, the first
    // piece covers everything.
    const int cw = std::min(w, 1024 - dx), rh = std::min(h, 512 - dy);
    gl_hires_window_reseed(dx, dy, cw, rh);
    if (cw < w) gl_hires_window_reseed(0, dy, w - cw, rh);
    if (rh < h) gl_hires_window_reseed(dx, 0, cw, h - rh);
    if (cw < w && rh < h) gl_hires_window_reseed(0, 0, w - cw, h - rh);
    return;
  }
  if (gl_drawlist_count()) gl_drawlist_flush();
  const HiresWindowTile* src = nullptr;
  // The source must lie in a single tile; a range spread over two is taken from the VRAM surface
  // instead.
  for (int i = 0; i < g_gl_hires.count && !src; ++i)
    if (g_gl_hires.tiles[i].x0 <= sx && sx + w <= g_gl_hires.tiles[i].x1) src = &g_gl_hires.tiles[i];
  const int s = window_scale();
  if (!src || !b.hires_scratch.framebuffer ||
      !gl_refuse_oversize(b.hires_scratch.texture, &b.hires_scratch.width, &b.hires_scratch.height, w * s, h * s,
                          "high-resolution copy scratch", &b.hires_scratch_refused_logged)) {
    gl_hires_window_reseed(dx, dy, w, h);
    return;
  }
  // The whole source first, so that an overlapping destination reads what was there before.
  glDisable(GL_SCISSOR_TEST);
  gl_blit_rect(src->framebuffer, b.hires_scratch.framebuffer, (sx - src->x0) * s, sy * s, 0, 0, w * s, h * s);
  for (int i = 0; i < g_gl_hires.count; ++i) {
    const HiresWindowTile& t = g_gl_hires.tiles[i];
    const int lo = std::max(dx, t.x0), hi = std::min(dx + w, t.x1);
    if (lo >= hi) continue;
    // The offset puts the first destination pixel on scratch texel 0. With dx = 100, a tile
    // starting at 64 and scale 4, tile pixel 144 plus offset -144 gives 0.
    gl_begin_tile_copy(t, b.hires_scratch.texture, 1, -(dx - t.x0) * s, -dy * s, set_mask);
    gl_tile_copy_rect(t, lo, dy, hi, dy + h, set_mask, check_mask);
  }
  gl_copy_state_reset();
}

void gl_tile_copy_rect(const HiresWindowTile& tile, int x0, int y0, int x1, int y1, int set_mask, int check_mask) {
  const GlPrimitiveUniforms& u = g_gl_uniforms;
  const int s = window_scale();
  // The scissor is in tile pixels, while the vertices below stay in VRAM coordinates and are
  // mapped by the uniforms of the preceding setup call.
  glScissor((x0 - tile.x0) * s, y0 * s, (x1 - x0) * s, (y1 - y0) * s);
  const float v[12] = {float(x0), float(y0), float(x1), float(y0), float(x0), float(y1),
                       float(x1), float(y0), float(x1), float(y1), float(x0), float(y1)};
  g_gl.BufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STREAM_DRAW);
  gl_set_mask_stencil(set_mask, check_mask);
  if (u.wide_stp_pass >= 0) g_gl.Uniform1i(u.wide_stp_pass, 1);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  // The second pass forces the mask on whatever set_mask says, because its texels carry the bit
  // themselves.
  gl_set_mask_stencil(1, check_mask);
  if (u.wide_stp_pass >= 0) g_gl.Uniform1i(u.wide_stp_pass, 2);
  glDrawArrays(GL_TRIANGLES, 0, 6);
}
