// CPU and GPU VRAM coherence: the CPU-write queue, the raw-surface refresh, the read-back, the GPU
// copy, the transfer slots and the coherence operations.
#include "render_gl/gl_coherence.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "geometry/display_geometry.h"
#include "gpu/gpu_state.h"
#include "gpu/soft_renderer.h"
#include "hdtex/session.h"
#include "netplay/netplay_entry.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_hires.h"
#include "render_gl/gl_pass.h"
#include "render_gl/gl_pgxp.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_ring.h"
#include "render_gl/gl_ring_ops.h"
#include "render_gl/gl_settings.h"
#include "render_gl/gl_stereo.h"

// Keeps the CPU copy of VRAM (1024x512 words) and its GPU surfaces in step. CPU writes collect as
// rectangles in a queue, and a flush uploads them into the native surfaces and draws them into the
// scaled VRAM surface. GPU writes widen two boxes in g_glc: `raw`, where the raw word surface lags
// behind the VRAM surface, and `gpu`, where the CPU copy lags. gl_pbo_upload settles the first and
// gl_read_back_core the second, using the first on its way. Drawing order must hold throughout:
// held batches go out before queued uploads, and both before a copy, fill or read-back.
GlCoherence g_glc;
int (*g_gl_test_display_24bit)() = nullptr;

int gl_display_24bit() { return g_gl_test_display_24bit ? g_gl_test_display_24bit() : display_is_24bit(); }

namespace {

int min_i(int a, int b) { return a < b ? a : b; }
int max_i(int a, int b) { return a > b ? a : b; }


// The CPU copy is the authority: GPU writes leave the GPU-written box alone. A netplay session
// keeps it so even before the host has switched dual raster on.
int cpu_is_authority() { return g_glb.dual_raster || g_glb.hd_mode || g_glc.pending24 || netplay_active(); }

// While the CPU copy is the authority no box is kept, so a later read-back cannot overwrite it
// with GPU results.
void widen_gpu(int x0, int y0, int x1, int y1) {
  if (!cpu_is_authority()) gl_widen_box(&g_glc.gpu_valid, g_glc.gpu, x0, y0, x1, y1);
}

void drop_queue() { g_glc.queue_count = 0; }

void flush_if_queued() {
  if (g_glb.ready && g_glc.queue_count > 0) gl_flush_pending_uploads();
}

// During a generated replay the refresh is skipped but the box stays marked, so the next ordinary
// refresh catches up.
void refresh_raw_if_stale() {
  if (g_glb.ready && g_glc.raw_stale && !g_glc.generated_replay) gl_pbo_upload();
}

// Two triangles of the rectangle (x0, y0)-(x1, y1) in VRAM pixels into the copy vertex buffer.
void copy_quad(float x0, float y0, float x1, float y1) {
  const float v[12] = {x0, y0, x1, y0, x0, y1, x1, y0, x1, y1, x0, y1};
  g_gl.BindBuffer(GL_ARRAY_BUFFER, g_glb.copy_vbo);
  g_gl.BufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STREAM_DRAW);
}

// Binds the VRAM surface with blending off and the scissor test on, and the copy program
// sampling `texture` on unit 0.
void copy_program_begin(GLuint texture, int maskset, int div, int off_x, int off_y) {
  const GlPrimitiveUniforms& u = g_gl_uniforms;
  const int s = g_glb.vram_scale;
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, g_glb.vram.framebuffer);
  glViewport(0, 0, 1024 * s, 512 * s);
  glDisable(GL_BLEND);
  glEnable(GL_SCISSOR_TEST);
  g_gl.UseProgram(g_glb.copy_program);
  g_gl.BindVertexArray(g_glb.copy_vao);
  g_gl.ActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  // A uniform that linking removed has location -1; only those that were found are set.
  if (u.copy_src >= 0) g_gl.Uniform1i(u.copy_src, 0);
  if (u.copy_maskset >= 0) g_gl.Uniform1i(u.copy_maskset, maskset);
  if (u.copy_src_div >= 0) g_gl.Uniform1i(u.copy_src_div, div);
  if (u.copy_src_off >= 0) g_gl.Uniform2i(u.copy_src_off, off_x, off_y);
}

// Callers run pass 1 and then pass 2 over the same quad and set the mask stencil anew before each,
// so the two calls belong together.
void copy_pass(int pass) {
  if (g_gl_uniforms.copy_stp_pass >= 0) g_gl.Uniform1i(g_gl_uniforms.copy_stp_pass, pass);
  glDrawArrays(GL_TRIANGLES, 0, 6);
}

}  // namespace

void gl_copy_state_reset() {
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_SCISSOR_TEST);
  // glClear obeys the stencil write mask, so a narrowed mask left behind would make later stencil
  // clears incomplete.
  glStencilMask(0xFF);
  g_gl.BindBuffer(GL_ARRAY_BUFFER, 0);
  g_gl.BindVertexArray(0);
  g_gl.UseProgram(0);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

namespace {

void state_reset() { gl_copy_state_reset(); }

// Splits [start, start + len) of a ring of `size` into at most two runs.
int wrap_runs(int start, int len, int size, int runs[2][2]) {
  // Start 1000, length 100, size 1024 gives {1000, 24} and {0, 76}. Two runs suffice only if start
  // lies inside the ring and len is at most size, so callers mask and clamp first.
  if (start + len > size) {
    runs[0][0] = start, runs[0][1] = size - start;
    runs[1][0] = 0, runs[1][1] = start + len - size;
    return 2;
  }
  runs[0][0] = start, runs[0][1] = len;
  return 1;
}

// One buffered copy of rows that do not feed each other (all coordinates already wrapped).
void copy_band(int sx, int sy, int dx, int dy, int w, int h) {
  GlBackendState& b = g_glb;
  const int s = b.vram_scale;
  // Scale 4 needs 4096 columns for a full-width band, while start-up made 2048, hence the size
  // check for each band. On a zero result the band is not copied and no box is widened.
  if (!gl_refuse_oversize(b.scratch.texture, &b.scratch.width, &b.scratch.height, w * s, h * s,
                          "copy/stencil scratch", &b.scratch_refused_logged))
    return;
  // The whole source first, so that an overlapping destination reads what was there before.
  int cols[2][2], rows[2][2];
  // A source that wraps at the right or bottom edge comes in up to four pieces. They are laid side
  // by side in the scratch surface, which then holds the rectangle unwrapped from (0, 0).
  const int nc = wrap_runs(sx, w, 1024, cols), nr = wrap_runs(sy, h, 512, rows);
  int ox = 0;
  for (int i = 0; i < nc; ++i) {
    int oy = 0;
    for (int j = 0; j < nr; ++j) {
      gl_blit_rect(b.vram.framebuffer, b.scratch.framebuffer, cols[i][0] * s, rows[j][0] * s, ox * s, oy * s,
                   cols[i][1] * s, rows[j][1] * s);
      oy += rows[j][1];
    }
    ox += cols[i][1];
  }
  const int set_mask = g_gl_draw.set_mask, check_mask = g_gl_draw.check_mask;
  copy_program_begin(b.scratch.texture, set_mask, 1, 0, 0);
  const int ndc = wrap_runs(dx, w, 1024, cols), ndr = wrap_runs(dy, h, 512, rows);
  ox = 0;
  for (int i = 0; i < ndc; ++i) {
    int oy = 0;
    for (int j = 0; j < ndr; ++j) {
      const int px = cols[i][0], py = rows[j][0], pw = cols[i][1], ph = rows[j][1];
      // The offset leads from a destination pixel back to its scratch pixel. With dx 1000 and w
      // 100, the second piece starts at px 0 with ox 24, so column 0 reads scratch column 24*s.
      if (g_gl_uniforms.copy_src_off >= 0) g_gl.Uniform2i(g_gl_uniforms.copy_src_off, (ox - px) * s, (oy - py) * s);
      glScissor(px * s, py * s, pw * s, ph * s);
      copy_quad(float(px), float(py), float(px + pw), float(py + ph));
      // Pass 1 uses the mask setting in force and pass 2 forces it to 1; the check setting applies
      // to both.
      gl_set_mask_stencil(set_mask, check_mask);
      copy_pass(1);
      gl_set_mask_stencil(1, check_mask);
      copy_pass(2);
      oy += ph;
      // Destination pieces wrapped in rows are drawn; the box below covers them.
      gl_widen_box(&g_glc.raw_stale, g_glc.raw, px, py, px + pw - 1, py + ph - 1);
      widen_gpu(px, py, px + pw - 1, py + ph - 1);
    }
    ox += cols[i][1];
  }
  state_reset();
  // The high-resolution window has surfaces of its own and gets the same copy. It comes after
  // state_reset, when the VRAM framebuffer is no longer bound.
  gl_hires_window_copy(sx, sy, dx, dy, w, h, set_mask, check_mask);
  if (!cpu_is_authority()) g_glc.readback_pending = 1;
  gl_coherence_event(3, sx, sy, sx + w - 1, sy + h - 1);
  gl_coherence_event(4, dx, dy, dx + w - 1, dy + h - 1);
}

}  // namespace

// ---- Bookkeeping ----

void gl_widen_box(int* valid, int box[4], int x0, int y0, int x1, int y1) {
  // Boxes are inclusive on all sides, and their numbers mean nothing while `valid` is 0, so the
  // first rectangle replaces them. Later ones give the bounding box, which can cover untouched
  // pixels in between.
  if (!*valid) {
    box[0] = x0, box[1] = y0, box[2] = x1, box[3] = y1;
    *valid = 1;
    return;
  }
  box[0] = min_i(box[0], x0);
  box[1] = min_i(box[1], y0);
  box[2] = max_i(box[2], x1);
  box[3] = max_i(box[3], y1);
}

void gl_coherence_event(int kind, int x0, int y0, int x1, int y1) {
  gl_coh_log(kind, x0, y0, x1, y1);
  // Each kind is logged, but only 1 (upload), 2 (fill), 4 (copy destination) and 5 mark tiles as
  // changed; reads and refreshes leave the picture alone.
  if (kind != 1 && kind != 2 && kind != 4 && kind != 5) return;
  x0 = max_i(x0, 0);
  y0 = max_i(y0, 0);
  x1 = min_i(x1, 1023);
  y1 = min_i(y1, 511);
  if (x0 > x1 || y0 > y1) return;
  const int c0 = x0 >> 4, c1 = x1 >> 4;
  // A tile is 16x16 pixels, so one row of 64 tiles fits a 64-bit word. Columns 20 to 40 are tiles
  // 1 and 2, giving 3 << 1 = 6. The full row is a separate case because shifting by 64 is
  // undefined.
  const uint64_t bits = (c1 - c0 == 63 ? ~0ull : ((1ull << (c1 - c0 + 1)) - 1)) << c0;
  for (int band = y0 >> 4; band <= y1 >> 4; ++band) g_glc.tiles[band] |= bits;
  ++g_glc.tile_marks;
}

void gl_mark_all_tiles() {
  for (uint64_t& t : g_glc.tiles) t = ~0ull;
}

// The caller must have the target framebuffer bound and the scissor test on, since only the
// scissor box limits glClear. Colour alpha and stencil are both cleared to 0, so the area ends up
// without mask bits.
void gl_clear_rect_tracked(int x, int y, int w, int h, float r, float g, float b) {
  if (w <= 0 || h <= 0) return;
  const int s = g_glb.vram_scale;
  glScissor(x * s, y * s, w * s, h * s);
  glClearColor(r, g, b, 0.0f);
  glClearStencil(0);
  glStencilMask(0xFF);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  // Only the bookkeeping is clipped here; GL clips the clear itself to the surface.
  const int x0 = max_i(x, 0), y0 = max_i(y, 0), x1 = min_i(x + w - 1, 1023), y1 = min_i(y + h - 1, 511);
  if (x0 > x1 || y0 > y1) return;
  gl_widen_box(&g_glc.raw_stale, g_glc.raw, x0, y0, x1, y1);
  widen_gpu(x0, y0, x1, y1);
}

void gl_note_display_area() {
  DisplayGeometry g{};
  get_display_geometry(&g);
  const int x0 = int(g.display_x & 1023), y0 = int(g.display_y & 511);
  // 24-bit pixels take three bytes and VRAM words two, so a width of 320 covers (960 + 1) / 2 =
  // 480 columns. The minimum of 8 columns and one row keeps the box from being empty at zero size.
  const int cols = max_i(int((g.width * 3 + 1) / 2), 8);
  const int x1 = min_i(x0 + cols - 1, 1023), y1 = min_i(y0 + max_i(int(g.height), 1) - 1, 511);
  if (x0 > x1 || y0 > y1) return;
  gl_widen_box(&g_glc.deferred_valid, g_glc.deferred, x0, y0, x1, y1);
}

// Takes inclusive coordinates already inside VRAM, as nothing is clipped here. The raw surface
// lags after each GPU write, but the CPU copy is marked only when the GPU is the authority.
void gl_note_gpu_write(int x0, int y0, int x1, int y1) {
  if (x0 > x1 || y0 > y1) return;
  gl_widen_box(&g_glc.raw_stale, g_glc.raw, x0, y0, x1, y1);
  if (!cpu_is_authority()) {
    gl_widen_box(&g_glc.gpu_valid, g_glc.gpu, x0, y0, x1, y1);
    g_glc.readback_pending = 1;
  }
}

// True when the software raster has to draw as well. A generated replay normally draws on the GPU
// alone, but a 24-bit display or a missing pipeline still brings the software raster in.
int gl_soft_raster_needed() {
  return !g_glb.ready || g_glc.pending24 ||
         ((g_glb.hd_mode || g_glb.dual_raster || netplay_active()) && !g_glc.generated_replay);
}

void gl_before_primitive() {
  if (!g_glb.ready) return;
  // The 24-bit step comes first because leaving that mode clears the display area; queued CPU
  // words must land after it, and the primitive on top of both.
  gl_invalidate_present_cached();
  flush_if_queued();
}

void gl_before_textured(int page, int clut_x, int clut_y) {
  gl_before_primitive();
  if (!g_glb.ready || !g_glc.raw_stale) return;
  // Bits 0-3 give the page column in steps of 64, bit 4 the row in steps of 256, bits 7-8 the
  // depth, with 3 treated as 2. Page 0x9A is x 640, y 256, depth 1.
  const int depth = (page >> 7) & 3;
  gl_texture_source_check((page & 15) * 64, ((page >> 4) & 1) * 256, depth > 2 ? 2 : depth, clut_x, clut_y);
}

void gl_coherence_reset() {
  g_glc = GlCoherence{};
  // With all tiles marked, the first dirty test after a reset answers yes instead of trusting a
  // picture from before.
  gl_mark_all_tiles();
}

// ---- CPU-write queue ----

void gl_queue_cpu_rect(int x1, int y1, int x2, int y2) {
  x1 = max_i(x1, 0);
  y1 = max_i(y1, 0);
  x2 = min_i(x2, 1023);
  y2 = min_i(y2, 511);
  if (x2 < x1 || y2 < y1) return;
  GlCoherence& c = g_glc;
  // An entry says only where words changed; the words are read from the CPU copy at flush time.
  // Overlaps, duplicates and the order of entries therefore do not matter, and merging loses
  // nothing.
  for (int i = 0; i < c.queue_count; ++i) {
    int* e = c.queue[i];
    if (x1 >= e[0] && y1 >= e[1] && x2 <= e[2] && y2 <= e[3]) return;
    if (x1 <= e[0] && y1 <= e[1] && x2 >= e[2] && y2 >= e[3]) {
      e[0] = x1, e[1] = y1, e[2] = x2, e[3] = y2;
      return;
    }
    // Same rows and touching or overlapping columns merge into an exact union: 0..63 and 64..127
    // pass because 63 + 1 >= 64. The next test does the same for columns.
    if (e[1] == y1 && e[3] == y2 && e[2] + 1 >= x1 && e[0] - 1 <= x2) {
      e[0] = min_i(e[0], x1), e[2] = max_i(e[2], x2);
      return;
    }
    if (e[0] == x1 && e[2] == x2 && e[3] + 1 >= y1 && e[1] - 1 <= y2) {
      e[1] = min_i(e[1], y1), e[3] = max_i(e[3], y2);
      return;
    }
  }
  if (c.queue_count == kGlCpuQueueMax) {
    if (g_glb.ready) {
      gl_flush_pending_uploads();
    } else {
      // Before the pipeline is ready a flush cannot upload, so a full queue folds into one
      // bounding box together with the new rectangle. The extra area only uploads words the CPU
      // copy holds anyway.
      int bx0 = x1, by0 = y1, bx1 = x2, by1 = y2;
      for (int i = 0; i < c.queue_count; ++i) {
        bx0 = min_i(bx0, c.queue[i][0]), by0 = min_i(by0, c.queue[i][1]);
        bx1 = max_i(bx1, c.queue[i][2]), by1 = max_i(by1, c.queue[i][3]);
      }
      c.queue_count = 1;
      c.queue[0][0] = bx0, c.queue[0][1] = by0, c.queue[0][2] = bx1, c.queue[0][3] = by1, c.queue[0][4] = 1;
      return;
    }
  }
  // There is room here even after a full queue, because the flush above has set the count to 0.
  int* e = c.queue[c.queue_count++];
  e[0] = x1, e[1] = y1, e[2] = x2, e[3] = y2, e[4] = 1;
}

void gl_queue_cpu_rect_wrapped(int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) return;
  x &= 1023;
  y &= 511;
  // Clamping to one full turn keeps wrap_runs within two runs per axis, so at most four rectangles
  // are queued. With x 1000 and w 100 they cover columns 1000..1023 and 0..75.
  w = min_i(w, 1024);
  h = min_i(h, 512);
  int cols[2][2], rows[2][2];
  const int nc = wrap_runs(x, w, 1024, cols), nr = wrap_runs(y, h, 512, rows);
  for (int j = 0; j < nr; ++j)
    for (int i = 0; i < nc; ++i)
      gl_queue_cpu_rect(cols[i][0], rows[j][0], cols[i][0] + cols[i][1] - 1, rows[j][0] + rows[j][1] - 1);
}

void gl_flush_pending_uploads() {
  GlBackendState& b = g_glb;
  // Primitives recorded before these CPU writes must reach the surfaces first, or they would be
  // drawn over the newer words.
  gl_flush_batches(kFlushSiteCaller);
  gl_drawlist_flush();
  GlCoherence& c = g_glc;
  int rects[kGlCpuQueueMax][5];
  const int n = c.queue_count;
  // The queue is copied and emptied before the readiness test, so the work below runs on a private
  // list and a nested flush finds nothing to repeat.
  std::memcpy(rects, c.queue, sizeof rects);
  c.queue_count = 0;
  if (!b.ready || n == 0 || !b.current_vram) return;
  const uint16_t* vram = b.current_vram;
  glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
  for (int k = 0; k < n; ++k) {
    const int x1 = rects[k][0], y1 = rects[k][1], x2 = rects[k][2], y2 = rects[k][3];
    const int w = x2 - x1 + 1, h = y2 - y1 + 1;
    gl_coherence_event(1, x1, y1, x2, y2);
    uint32_t* out = b.staging;
    for (int j = 0; j < h; ++j) {
      const uint16_t* row = vram + (y1 + j) * 1024 + x1;
      for (int i = 0; i < w; ++i) {
        // Five-bit channels move to the top of each byte and bit 15 becomes full alpha: 0x801F
        // turns into 0xFF0000F8, red 248 with the mask bit.
        const uint32_t p = row[i];
        *out++ = ((p & 31) << 3) | (((p >> 5) & 31) << 11) | (((p >> 10) & 31) << 19) | (p & 0x8000 ? 0xFF000000u : 0);
      }
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_2D, b.native_colour);
    glTexSubImage2D(GL_TEXTURE_2D, 0, x1, y1, w, h, GL_RGBA, GL_UNSIGNED_BYTE, b.staging);
    // The staging pixels are packed tight, hence row length 0 above, while the raw words are read
    // in place from the CPU copy, whose rows are 1024 words apart.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 1024);
    glBindTexture(GL_TEXTURE_2D, b.raw_vram.texture);
    glTexSubImage2D(GL_TEXTURE_2D, 0, x1, y1, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, vram + y1 * 1024 + x1);
  }
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_2D, 0);
  const int s = b.vram_scale;
  // The source has native size and the target is s times larger, so the divisor is s here, where
  // copy_band passes 1.
  copy_program_begin(b.native_colour, 0, s, 0, 0);
  for (int k = 0; k < n; ++k) {
    const int x1 = rects[k][0], y1 = rects[k][1], x2 = rects[k][2], y2 = rects[k][3];
    glScissor(x1 * s, y1 * s, (x2 - x1 + 1) * s, (y2 - y1 + 1) * s);
    copy_quad(float(x1), float(y1), float(x2 + 1), float(y2 + 1));
    // Both passes leave the mask check off, so an upload replaces the target whatever mask bits it
    // had.
    gl_set_mask_stencil(0, 0);
    copy_pass(1);
    gl_set_mask_stencil(1, 0);
    copy_pass(2);
  }
  state_reset();
  // The same words into the window tiles, at the window scale.
  if (!gl_hires_tiles_exist()) return;
  const int ws = b.effective_scale;
  for (int t = 0; t < g_gl_hires.count; ++t) {
    const HiresWindowTile& tile = g_gl_hires.tiles[t];
    bool begun = false;
    for (int k = 0; k < n; ++k) {
      const int x1 = rects[k][0], y1 = rects[k][1], x2 = rects[k][2], y2 = rects[k][3];
      // Tile columns are half-open while queue rectangles are inclusive, hence x2 + 1 on this
      // side.
      const int lo = max_i(x1, tile.x0), hi = min_i(x2 + 1, tile.x1);
      if (lo >= hi) continue;
      // The tile is set up at its first overlapping rectangle, so tiles out of reach cost no state
      // changes, and the reset below runs only if this did.
      if (!begun) gl_begin_tile_copy(tile, b.native_colour, ws, tile.x0, 0, 0);
      begun = true;
      gl_tile_copy_rect(tile, lo, y1, hi, y2 + 1, 0, 0);
    }
    if (begun) state_reset();
  }
}

// ---- Raw surface refresh ----

void gl_pbo_upload() {
  GlBackendState& b = g_glb;
  GlCoherence& c = g_glc;
  // The draw list goes first because its drawing must already be in the VRAM surface that the
  // refresh reads.
  gl_drawlist_flush();
  if (!c.raw_stale) return;
  const int x0 = c.raw[0], y0 = c.raw[1], w = c.raw[2] - c.raw[0] + 1, h = c.raw[3] - c.raw[1] + 1;
  c.raw_stale = 0;
  gl_coherence_event(6, c.raw[0], c.raw[1], c.raw[2], c.raw[3]);
  if (w <= 0 || h <= 0) return;
  // In HD mode the CPU copy is the authority, so its words are uploaded directly instead of being
  // derived from the scaled surface.
  if (b.hd_mode && b.current_vram) {
    glBindTexture(GL_TEXTURE_2D, b.raw_vram.texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 1024);
    glTexSubImage2D(GL_TEXTURE_2D, 0, x0, y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                    b.current_vram + y0 * 1024 + x0);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
    return;
  }
  // Otherwise the words are rendered: three vertices without attributes, cut by the scissor to the
  // stale box, with the readback program sampling the VRAM surface at its scale.
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, b.raw_vram.framebuffer);
  glViewport(0, 0, 1024, 512);
  glEnable(GL_SCISSOR_TEST);
  glScissor(x0, y0, w, h);
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  g_gl.UseProgram(b.readback_program);
  g_gl.BindVertexArray(b.empty_vao);
  g_gl.ActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, b.vram.texture);
  if (g_gl_uniforms.readback_hr >= 0) g_gl.Uniform1i(g_gl_uniforms.readback_hr, 0);
  if (g_gl_uniforms.readback_scale >= 0) g_gl.Uniform1i(g_gl_uniforms.readback_scale, b.vram_scale);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindTexture(GL_TEXTURE_2D, 0);
  state_reset();
}

void gl_texture_source_check(int page_x, int page_y, int depth, int palette_x, int palette_y) {
  const GlCoherence& c = g_glc;
  const int x0 = c.raw[0], y0 = c.raw[1], x1 = c.raw[2], y1 = c.raw[3];
  bool stale = false, check_palette = depth < 2;
  if (page_x >= 0) {
    // A page is 256 texels wide, at four, two or one per word by depth, which makes 64, 128 or 256
    // columns. A negative page_x skips the page test and leaves only the palette.
    const int width = depth == 0 ? 64 : depth == 1 ? 128 : 256;
    if (x0 < page_x + width && x1 >= page_x && page_y + 255 >= y0) {
      if (y1 >= page_y) {
        stale = true;
        check_palette = false;
      }
    }
  }
  if (!stale && check_palette) {
    // A palette is a single row of 16 or 256 words. Depth 2 holds direct colour and has none, so
    // check_palette starts false for it.
    const int entries = depth == 0 ? 16 : 256;
    stale = x0 < palette_x + entries && x1 >= palette_x && y0 <= palette_y && palette_y <= y1;
  }
  if (!stale) return;
  // Held batches go out first so that the refresh also picks up what they write.
  gl_flush_batches(kFlushSiteCaller);
  refresh_raw_if_stale();
}

// ---- Read-back ----

void gl_read_back_core() {
  GlBackendState& b = g_glb;
  GlCoherence& c = g_glc;
  if (!b.ready || !c.readback_pending) return;
  // With the CPU as authority there is nothing to fetch; the flags are only dropped. Mode switches
  // that still need GPU results must therefore read back before they set their flag.
  if (cpu_is_authority()) {
    c.readback_pending = 0;
    c.gpu_valid = 0;
    return;
  }
  gl_flush_batches(kFlushSiteCaller);
  // Queued CPU words inside the box are not on the GPU yet; reading first would overwrite them in
  // the CPU copy with older ones. The raw surface is refreshed last because the read below takes
  // its words from there.
  flush_if_queued();
  refresh_raw_if_stale();
  int x0 = 0, y0 = 0, x1 = 1023, y1 = 511;
  // A pending read-back without a recorded box fetches the whole VRAM.
  if (c.gpu_valid) x0 = c.gpu[0], y0 = c.gpu[1], x1 = c.gpu[2], y1 = c.gpu[3];
  if (b.current_vram && x0 <= x1 && y0 <= y1) {
    g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, b.raw_vram.framebuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 2);
    // Row length 1024 lets the box land in place inside the CPU copy without touching words beside
    // it.
    glPixelStorei(GL_PACK_ROW_LENGTH, 1024);
    glReadPixels(x0, y0, x1 - x0 + 1, y1 - y0 + 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT, b.current_vram + y0 * 1024 + x0);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  }
  c.readback_pending = 0;
  c.gpu_valid = 0;
  gl_coherence_event(7, x0, y0, x1, y1);
}

// ---- GPU copy ----

void gl_vram_copy_core(int sx, int sy, int dx, int dy, int w, int h) {
  if (w < 1 || h < 1 || !g_glb.ready) return;
  gl_flush_batches(kFlushSiteCaller);
  flush_if_queued();
  sx &= 1023, sy &= 511, dx &= 1023, dy &= 511;
  w = min_i(w, 1024);
  h = min_i(h, 512);
  // The software raster copies row after row, so a destination row can be the source of a later
  // row: rows `step` lines apart feed each other. Bands of `step` rows have no such link inside.
  const int step = (dy - sy) & 511;
  // With sy 0, dy 8 and h 20 the bands are 8, 8 and 4 rows, and the second reads rows 8..15 that
  // the first has just written. A step of 0, or of h and more, needs only one band.
  const int band = step == 0 || step >= h ? h : step;
  for (int r = 0; r < h; r += band) copy_band(sx, (sy + r) & 511, dx, (dy + r) & 511, w, min_i(band, h - r));
}

// ---- 24-bit step ----

void gl_invalidate_present_cached() {
  GlBackendState& b = g_glb;
  GlCoherence& c = g_glc;
  if (gl_display_24bit()) {
    if (c.pending24) return;
    // This must run before pending24 is set, since that flag makes the CPU the authority and the
    // read-back would then be dropped. From here on frames are composed from the CPU copy.
    gl_read_back_core();
    drop_queue();
    c.deferred_valid = 0;
    c.pending24 = 1;
    return;
  }
  if (!c.pending24) return;
  c.pending24 = 0;
  if (!b.ready) return;
  // Frame uploads held back during 24-bit display never reached the GPU, so their area is cleared
  // to black there instead of showing old contents.
  if (c.deferred_valid) {
    gl_flush_batches(kFlushSiteCaller);
    gl_drawlist_flush();
    const int s = b.vram_scale;
    const int x0 = c.deferred[0], y0 = c.deferred[1], x1 = min_i(c.deferred[2], 1023), y1 = min_i(c.deferred[3], 511);
    g_gl.BindFramebuffer(GL_FRAMEBUFFER, b.vram.framebuffer);
    glViewport(0, 0, 1024 * s, 512 * s);
    glDisable(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    glEnable(GL_SCISSOR_TEST);
    glScissor(x0 * s, y0 * s, (x1 - x0 + 1) * s, (y1 - y0 + 1) * s);
    glClearColor(0, 0, 0, 0);
    glClearStencil(0);
    glStencilMask(0xFF);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    // The raw surface takes the cleared words at its next refresh (the area is marked stale).
    state_reset();
    gl_hires_window_clear(x0, y0, x1 - x0 + 1, y1 - y0 + 1, 0.0f, 0.0f, 0.0f);
    if (x0 <= x1 && y0 <= y1) {
      gl_widen_box(&c.raw_stale, c.raw, x0, y0, x1, y1);
      if (!b.dual_raster && !b.hd_mode) {
        gl_widen_box(&c.gpu_valid, c.gpu, x0, y0, x1, y1);
        c.readback_pending = 1;
      }
      // The tiles are marked by hand because this clear raises no coherence event.
      for (int band = y0 >> 4; band <= y1 >> 4; ++band)
        for (int col = x0 >> 4; col <= x1 >> 4; ++col) c.tiles[band] |= 1ull << col;
      ++c.tile_marks;
    } else if (!b.dual_raster && !b.hd_mode) {
      c.readback_pending = 1;
    }
    c.deferred_valid = 0;
  }
  // Comes after the clear, which would otherwise wipe out uploads that were queued during the
  // 24-bit period.
  flush_if_queued();
  reset_column_watermark();
  invalidate_present();
}

// ---- Transfer slots ----

void gl_direct_fill_rect(int x, int y, int w, int h, uint16_t colour) {
  GlBackendState& b = g_glb;
  // While a render pass replays, the guard may take over the rectangle; a nonzero answer ends the
  // operation with neither copy written here.
  if (b.render_pass_active && gl_pass_guard_rect("fill", x & 1023, y & 511, w, h)) return;
  if (b.ready) gl_invalidate_present_cached();
  if (gl_soft_raster_needed()) {
    // The software raster's authority setting is borrowed for this single call in HD mode and then
    // put back to its previous value.
    const int prev = sw_get_cpu_authoritative();
    if (b.hd_mode) sw_set_cpu_authoritative(1);
    sw_fill_rect(x, y, w, h, colour);
    if (b.hd_mode) sw_set_cpu_authoritative(prev);
  }
  if (!b.ready || w < 1 || h < 1) return;
  gl_flush_batches(kFlushSiteCaller);
  flush_if_queued();
  const bool accurate = g_gl_quality.accurate != 0;
  // The accurate form gives 31 as 248/255, the same value an uploaded word gets from the shift by
  // 3; the other form stretches 31 to 1.0.
  auto chan = [&](int k) { return accurate ? float(k * 8) / 255.0f : float(k) / 31.0f; };
  const float r = chan(colour & 31), g = chan((colour >> 5) & 31), bl = chan((colour >> 10) & 31);
  const int x0 = x & 1023, y0 = y & 511;
  w = min_i(w, 1024);
  h = min_i(h, 512);
  int cols[2][2], rows[2][2];
  const int nc = wrap_runs(x0, w, 1024, cols), nr = wrap_runs(y0, h, 512, rows);
  const int s = b.vram_scale;
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, b.vram.framebuffer);
  glViewport(0, 0, 1024 * s, 512 * s);
  glEnable(GL_SCISSOR_TEST);
  for (int j = 0; j < nr; ++j)
    for (int i = 0; i < nc; ++i) gl_clear_rect_tracked(cols[i][0], rows[j][0], cols[i][1], rows[j][1], r, g, bl);
  glDisable(GL_SCISSOR_TEST);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  // A second loop, because the window clears run only after the VRAM framebuffer and the scissor
  // test have been released.
  for (int j = 0; j < nr; ++j)
    for (int i = 0; i < nc; ++i) gl_hires_window_clear(cols[i][0], rows[j][0], cols[i][1], rows[j][1], r, g, bl);
  if (!cpu_is_authority()) g_glc.readback_pending = 1;
  gl_coherence_event(2, x0, y0, x0 + w - 1, y0 + h - 1);
}

void gl_direct_copy_rect(int sx, int sy, int dx, int dy, int w, int h) {
  GlBackendState& b = g_glb;
  if (b.render_pass_active && gl_pass_guard_rect("copy", dx & 1023, dy & 511, w, h)) return;
  if (b.ready) {
    gl_invalidate_present_cached();
    // When the GPU surface is the authority the copy happens only there, and the CPU copy gets the
    // result at the next read-back.
    if (!g_glc.pending24 && ((!b.dual_raster && !b.hd_mode) || g_glc.generated_replay)) {
      gl_vram_copy_core(sx, sy, dx, dy, w, h);
      return;
    }
  }
  // Otherwise the software copy runs first and the GPU repeats it if it is ready, so both sides
  // hold the result.
  const int prev = sw_get_cpu_authoritative();
  if (b.hd_mode) sw_set_cpu_authoritative(1);
  sw_copy_rect(sx, sy, dx, dy, w, h);
  if (b.hd_mode) sw_set_cpu_authoritative(prev);
  if (b.ready) gl_vram_copy_core(sx, sy, dx, dy, w, h);
}

void gl_direct_poke_pixel(int x, int y, uint16_t value) {
  if (g_glb.render_pass_active && gl_pass_guard_rect("poke", x & 1023, y & 511, 1, 1)) return;
  if (g_glb.ready) gl_invalidate_present_cached();
  // The word has to be in the CPU copy before the queue is flushed, because the flush reads it
  // from there.
  sw_poke_pixel(x, y, value);
  gl_queue_cpu_rect(x & 1023, y & 511, x & 1023, y & 511);
}

void gl_direct_upload_rect(int x, int y, int w, int h, const uint16_t* pixels) {
  GlBackendState& b = g_glb;
  GlCoherence& c = g_glc;
  if (b.render_pass_active && gl_pass_guard_rect("upload", x & 1023, y & 511, w, h)) return;
  if (b.ready) gl_invalidate_present_cached();
  sw_upload_rect(x, y, w, h, pixels);
  if (c.pending24 && gl_display_24bit() && w > 0 && h > 0) {
    DisplayGeometry g{};
    get_display_geometry(&g);
    const int dx = int(g.display_x & 1023), dy = int(g.display_y & 511);
    const int dw = max_i(int((g.width * 3 + 1) / 2), 8), dh = max_i(int(g.height), 1);
    const int ux = x & 1023, uy = y & 511;
    // The 64-bit sums keep large sizes from overflowing. The display width is counted in VRAM
    // words here, as in gl_note_display_area.
    const bool overlaps = ux < dx + dw && int64_t(ux) + w > dx && uy < dy + dh && int64_t(uy) + h > dy;
    // Recognises a video frame. For a 320x240 display dw is 480 and dh 240, so 232 to 256 rows
    // with at least 360 columns pass, as does an area of 57600 words or more.
    const bool shaped = (h >= dh - 8 && h <= dh + 16 && w >= dw * 3 / 4) || int64_t(w) * h >= int64_t(dw) * dh / 2;
    if ((w > 256 || h > 256) && overlaps && shaped) {
      // An upload the size of VRAM also replaces everything outside the display, so it is queued
      // as usual. A smaller frame only has its display area noted, which spares a conversion per
      // frame.
      if (w >= 1024 && h >= 512) {
        gl_queue_cpu_rect_wrapped(x, y, w, h);
        c.deferred_valid = 0;
      }
      if (gl_display_24bit()) gl_note_display_area();
      gl_coherence_event(9, x, y, int(int64_t(x) + w - 1), int(int64_t(y) + h - 1));
      return;
    }
  }
  gl_queue_cpu_rect_wrapped(x, y, w, h);
  gl_coherence_event(9, x, y, int(int64_t(x) + w - 1), int(int64_t(y) + h - 1));
}

namespace {
void before_cpu_read() {
  // The 24-bit step may do the read-back itself when the mode has just begun; the call below then
  // finds nothing pending.
  if (g_glb.ready) gl_invalidate_present_cached();
  gl_read_back_core();
}
}  // namespace

int gl_direct_render_display(uint32_t* out, int pitch, int x, int y, int w, int h) {
  before_cpu_read();
  return sw_render_display(out, pitch, x, y, w, h);
}

// The scaled picture read from the VRAM surface (or its high-resolution window); the CPU copy at
// 1x when no surface can give it.
int gl_direct_render_display_hires(uint32_t* out, int pitch, int x, int y, int w, int h) {
  return capture_display_hires(out, pitch, x, y, w, h);
}

uint16_t gl_direct_vram_read(int x, int y) {
  before_cpu_read();
  return sw_read_pixel(x, y);
}

void gl_direct_transfer_out(int x, int y, int w, int h, uint16_t* out) {
  before_cpu_read();
  sw_transfer_out(x, y, w, h, out);
}

// ---- Coherence operations ----

void sync_cpu() {
  // In threaded mode the GL state belongs to the render thread, so that thread has to be parked
  // before the state is touched here.
  gl_sync("sync_cpu");
  gl_read_back_core();
}

void invalidate_present() {
  gl_sync("invalidate_present");
  gl_present_invalidate();
  gl_stereo_invalidate();
}

int restage_vram_after_savestate() {
  gl_sync("restage");
  hd_restage_after_savestate();
  GlBackendState& b = g_glb;
  GlCoherence& c = g_glc;
  if (!b.ready || !b.current_vram) return 0;
  // Older entries are superseded: the single rectangle queued below covers the whole VRAM, and the
  // CPU copy is the source.
  drop_queue();
  c.deferred_valid = 0;
  c.pending24 = 0;
  gl_queue_cpu_rect(0, 0, 1023, 511);
  gl_flush_pending_uploads();
  // The raw surface now holds the CPU copy word for word; the VRAM surface matches it.
  c.raw_stale = 0;
  if (gl_display_24bit()) {
    // A state restored into a 24-bit picture re-enters that mode directly, with the display area
    // noted for clearing when the mode ends.
    c.pending24 = 1;
    gl_note_display_area();
  }
  if (b.dual_raster || b.hd_mode) {
    c.readback_pending = 0;
    c.gpu_valid = 0;
  }
  return b.dual_raster || b.hd_mode;
}

int set_cpu_auth_dual(int on) {
  gl_sync("set_cpu_auth_dual");
  g_glb.dual_raster = on != 0;
  if (on) {
    // Turning this on gives up a pending read-back, so a caller that still needs the GPU's results
    // in the CPU copy calls sync_cpu first.
    g_glc.readback_pending = 0;
    g_glc.gpu_valid = 0;
  }
  return on != 0;
}

int gl_get_cpu_auth_dual() { return g_glb.dual_raster; }

void set_hd_texture_mode(int on) {
  gl_sync("hd_mode");
  GlBackendState& b = g_glb;
  on = on != 0;
  // Each new request cancels a postponed one, so switching off inside an upload bracket also
  // withdraws an earlier switch-on.
  b.hd_pending = 0;
  if (on == b.hd_mode) return;
  auto settle = [&] {
    g_glc.hd_changed = 1;
    g_glc.readback_pending = 0;
    g_glc.gpu_valid = 0;
  };
  if (!b.ready) {
    b.hd_mode = on;
    settle();
    return;
  }
  if (on && b.hd_upload_open) {
    // Switching on waits until gl_hd_upload_bracket closes the upload, which calls this function
    // again.
    b.hd_pending = 1;
    return;
  }
  gl_flush_batches(kFlushSiteCaller);
  flush_if_queued();
  gl_drawlist_flush();
  if (on) {
    // Before hd_mode is set, for with it the CPU would count as the authority and the read-back
    // would be skipped.
    gl_read_back_core();
    b.hd_mode = 1;
  } else {
    // hd_mode is still 1 here, so the restage, which sends the CPU copy to the GPU, also drops the
    // read-back flags.
    restage_vram_after_savestate();
    b.hd_mode = 0;
  }
  settle();
}

void gl_hd_upload_bracket(int begin) {
  g_glb.hd_upload_open = begin != 0;
  if (!begin && g_glb.hd_pending) set_hd_texture_mode(1);
}

int present_rect_dirty(int x, int y, int w, int h) {
  gl_sync("present_rect_dirty");
  if (!g_glb.ready || w <= 0 || h <= 0) return 0;
  const int x0 = max_i(x, 0), y0 = max_i(y, 0);
  const int x1 = int(int64_t(x) + w - 1 > 1023 ? 1023 : x + w - 1);
  const int y1 = int(int64_t(y) + h - 1 > 511 ? 511 : y + h - 1);
  if (x0 > x1 || y0 > y1) return 0;
  // Works on whole 16x16 tiles, so a change near the rectangle but in a shared tile also counts.
  // The marks are only read, not cleared.
  for (int band = y0 >> 4; band <= y1 >> 4; ++band)
    for (int col = x0 >> 4; col <= x1 >> 4; ++col)
      if (g_glc.tiles[band] >> col & 1) return 1;
  return 0;
}

void flush_cpu_uploads() {
  gl_sync("flush_cpu_uploads");
  if (!g_glb.ready) return;
  gl_flush_batches(kFlushSiteCaller);
  flush_if_queued();
}

static_assert(sizeof(uint16_t*) == 8, "ring op 34 carries a 64-bit destination");

namespace {
// Peeks do not wrap: the rectangle must lie wholly inside VRAM. The 64-bit sums keep an oversized
// width from passing by overflow.
bool peek_rect_ok(int x, int y, int w, int h, const uint16_t* out) {
  const GlBackendState& b = g_glb;
  return b.ready && b.context && out && x >= 0 && y >= 0 && w >= 1 && h >= 1 && int64_t(x) + w <= 1024 &&
         int64_t(y) + h <= 512;
}
}  // namespace

int fbo_peek(int x, int y, int w, int h, uint16_t* out) {
  // gl_can_record synchronises itself ("depth24") for a 24-bit display, which then reads directly.
  if (gl_can_record()) {
    if (!peek_rect_ok(x, y, w, h, out)) return 0;
    // The payload is four 32-bit numbers and the 8-byte destination pointer, 24 bytes. A result of
    // 1 on this path means recorded, not done: `out` must stay valid until the operation has run.
    if (auto* p = static_cast<uint8_t*>(gl_ring_reserve(kOpFboPeek, 0, 24))) {
      const int32_t r[4] = {x, y, w, h};
      std::memcpy(p, r, sizeof r);
      std::memcpy(p + 16, &out, sizeof out);
      gl_ring_commit();
      return 1;
    }
  }
  return gl_fbo_peek_exec(x, y, w, h, out);
}

int gl_fbo_peek_exec(int x, int y, int w, int h, uint16_t* out) {
  gl_sync("fbo_peek");
  GlBackendState& b = g_glb;
  if (!peek_rect_ok(x, y, w, h, out)) return 0;
  flush_if_queued();
  // Marking the rectangle stale forces a refresh, so the words come from what the VRAM surface
  // holds now.
  gl_widen_box(&g_glc.raw_stale, g_glc.raw, x, y, x + w - 1, y + h - 1);
  refresh_raw_if_stale();
  gl_coherence_event(10, x, y, x + w - 1, y + h - 1);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, b.raw_vram.framebuffer);
  glPixelStorei(GL_PACK_ALIGNMENT, 2);
  glReadPixels(x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, out);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return 1;
}

int vram_diff(int* count, int box[4], int positions[16], uint32_t values[8]) {
  gl_sync("vram_diff");
  GlBackendState& b = g_glb;
  if (!b.ready || !b.context || !b.current_vram) return 0;
  auto* gpu = static_cast<uint16_t*>(std::malloc(1024 * 512 * 2));
  if (!gpu) return 0;
  flush_cpu_uploads();
  // The whole raw surface is rebuilt from the VRAM surface, so the comparison tests what was drawn
  // and not words uploaded earlier.
  gl_widen_box(&g_glc.raw_stale, g_glc.raw, 0, 0, 1023, 511);
  refresh_raw_if_stale();
  gl_coherence_event(11, 0, 0, 1023, 511);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, b.raw_vram.framebuffer);
  glPixelStorei(GL_PACK_ALIGNMENT, 2);
  glReadPixels(0, 0, 1024, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT, gpu);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  int n = 0, samples = 0;
  // Starts inverted so that the first difference sets all four sides; with no difference the
  // caller gets 1024, 512, -1, -1.
  int bx[4] = {1024, 512, -1, -1};
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) {
      const uint16_t cpu = b.current_vram[y * 1024 + x], g = gpu[y * 1024 + x];
      if (cpu == g) continue;
      // Takes differences 0, 977, 1954 and so on, up to eight, which spreads the samples over a
      // large mismatch. That limit is what fits positions[16] and values[8].
      if (n % 977 == 0 && samples < 8) {
        if (positions) positions[2 * samples] = x, positions[2 * samples + 1] = y;
        if (values) values[samples] = uint32_t(cpu) << 16 | g;
        ++samples;
      }
      ++n;
      bx[0] = min_i(bx[0], x), bx[1] = min_i(bx[1], y), bx[2] = max_i(bx[2], x), bx[3] = max_i(bx[3], y);
    }
  std::free(gpu);
  if (count) *count = n;
  if (box) std::memcpy(box, bx, sizeof bx);
  // One more than the number of samples, so that 0 is left to mean that no comparison took place
  // and 1 means no differences.
  return samples + 1;
}
