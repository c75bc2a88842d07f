// Quality settings, texture banks and probes.
#include "render_gl/gl_settings.h"

#include <SDL3/SDL.h>

#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "gpu/soft_renderer.h"
#include "modrt/host_services.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_hires.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_ring.h"
#include "render_gl/gl_ring_ops.h"
#include "render_gl/gl_wide.h"

// Keeps the renderer's quality settings, turns numbered VRAM images into GL textures on demand,
// and reports on scale, batches and displayed pixels. A setting change runs in a fixed order:
// synchronise with the render thread, send out what was queued under the old value, store the new
// one in g_gl_quality, then update the uniform if a context exists. Bank selection fills a table
// of texture names in g_gl_banks, which gl_banks_forget releases. The two display readers flush
// queued work and then share read_rows; one of them falls back to the software renderer.
GlTextureBanks g_gl_banks;

namespace {

int s_ws_ablate = 0;

// A bank's image from the mod host's VRAM image cache: a whole 1024 x 512 image as it is, a smaller
// one placed at the top-left of an otherwise black VRAM image (the upload takes whole VRAM images).
const uint16_t* cached_bank_image(int bank) {
  uint32_t w = 0, h = 0;
  const uint16_t* p = get_vram_image(uint32_t(bank), &w, &h);
  // A null result makes select_texture_bank refuse the bank. Oversized images are turned away
  // because the row copy below would run past the 1024 x 512 buffer.
  if (!p || w == 0 || h == 0 || w > 1024 || h > 512) return nullptr;
  if (w == 1024 && h == 512) return p;
  // The buffer is reused, so the returned pointer holds good until the next smaller image is asked
  // for; the caller uploads it at once. Refilling with 0 removes the previous bank's pixels.
  static std::vector<uint16_t> whole;
  whole.assign(size_t(1024) * 512, 0);
  for (uint32_t y = 0; y < h; ++y) std::memcpy(&whole[size_t(y) * 1024], p + size_t(y) * w, size_t(w) * 2);
  return whole.data();
}

void sync_as(const char* reason) {
  if (g_glb.threaded && !gl_on_render_thread()) gl_sync(reason);
}

// Pending batches and the deferred list go out before a setting changes.
void flush_for(uint32_t site) {
  if (!g_glb.context) return;
  gl_flush_batches(site);
  gl_drawlist_flush();
}

}  // namespace

// Asked when a bank has no texture yet, so a replaced source does not affect banks already
// uploaded until gl_banks_forget empties the table.
const uint16_t* (*g_gl_bank_image)(int bank) = cached_bank_image;

// ---- Quality settings ----

void texture_lod(int flag, int aniso) {
  sync_as("texture_lod");
  flush_for(kFlushSiteCaller);
  g_gl_quality.lod = flag != 0;
  // 0 becomes 1 and 40 becomes 16, which is also where the fragment program's loop along the
  // longer axis stops.
  g_gl_quality.aniso = aniso < 1 ? 1 : aniso > 16 ? 16 : aniso;
  if (g_glb.context) gl_set_aniso_uniform();
}

void accurate_blending(int flag) {
  sync_as("accurate_blending");
  flush_for(kFlushSiteCaller);
  g_gl_quality.accurate = flag != 0;
  if (g_glb.context) gl_set_accurate_uniform();
}

void dithering(int mode) {
  sync_as("dithering");
  const int v = mode == 1 || mode == 2 ? mode : 0;
  // Compared after normalising, so mode 7 while dithering is off counts as no change and costs no
  // flush.
  if (v == g_gl_quality.dither) return;
  flush_for(kFlushSiteCaller);
  g_gl_quality.dither = v;
  if (g_glb.context) gl_set_dither_uniform();
}

void set_ws_ablate(int mode) {
  sync_as("set_ws_ablate");
  s_ws_ablate = mode >= 0 && mode <= 3 ? mode : 0;
}

int gl_get_texture_lod() { return g_gl_quality.lod; }
int gl_get_aniso() { return g_gl_quality.aniso; }
int gl_get_accurate_blending() { return g_gl_quality.accurate; }
int gl_get_dithering() { return g_gl_quality.dither; }
int gl_get_ws_ablate() { return s_ws_ablate; }

// ---- Texture banks ----

int gl_texture_banks_allowed() {
  // No title netplay profile allows banks, so dual raster refuses them.
  return g_glb.ready && !g_glb.hd_mode && !g_glb.dual_raster ? 1 : 0;
}

int select_texture_bank(int bank) {
  sync_as("select_texture_bank");
  GlTextureBanks& t = g_gl_banks;
  // Cleared on each selection; the live-clut variant sets it again after this function returns.
  t.live_palette = 0;
  // The low 16 bits count: 0x10005 selects bank 5, and 0x10000 unbinds.
  bank &= 0xFFFF;
  if (bank == 0) {
    t.bound = 0;
    return 1;
  }
  if (!gl_texture_banks_allowed()) return 0;
  if (!t.table) {
    // Zeroed entries mean "not uploaded yet", so the table must come from calloc.
    t.table = static_cast<unsigned*>(std::calloc(65536, sizeof(unsigned)));
    if (!t.table) return 0;
  }
  GLuint tex = t.table[bank];
  if (!tex) {
    const uint16_t* image = g_gl_bank_image(bank);
    if (!image) return 0;
    // Errors left by earlier calls are drained first, or the check after the upload would blame
    // them on this texture.
    while (glGetError() != GL_NO_ERROR) {
    }
    gl_new_texture(&tex);
    // Unpack state is shared with other uploads, so it is saved and put back. A leftover row
    // length would make GL skip pixels between the rows of this tightly packed image.
    GLint align = 4, row = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &align);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    // The upload relies on gl_new_texture leaving the new texture bound. The integer format keeps
    // each 16-bit word intact, without normalising it.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R16UI, 1024, 512, 0, GL_RED_INTEGER, GL_UNSIGNED_SHORT, image);
    glPixelStorei(GL_UNPACK_ALIGNMENT, align);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, row);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (glGetError() != GL_NO_ERROR) {
      glDeleteTextures(1, &tex);
      // The entry stays 0 after a failure, so a later selection tries the upload again.
      t.table[bank] = 0;
      return 0;
    }
    t.table[bank] = tex;
  }
  t.bound = tex;
  return 1;
}

int select_texture_bank_live_clut(int bank) {
  sync_as("select_texture_bank_live_clut");
  const int ok = select_texture_bank(bank);
  // Set after the call, because select_texture_bank clears the flag. Bank 0 leaves it off.
  g_gl_banks.live_palette = (bank & 0xFFFF) != 0;
  return ok;
}

void gl_banks_forget() {
  GlTextureBanks& t = g_gl_banks;
  // Names can be deleted only while a context exists; otherwise they are dropped with the table.
  // The reset at the end also clears bound, which would otherwise keep naming a deleted texture.
  if (t.table && g_glb.context)
    for (int i = 1; i < 65536; ++i)
      if (t.table[i]) glDeleteTextures(1, &t.table[i]);
  std::free(t.table);
  t = GlTextureBanks{};
}

// ---- Probes ----

int batch_sites(int which, int* sites, uint64_t* counts, int capacity) {
  sync_as("batch_sites");
  if (!sites || !counts || capacity <= 0) return 0;
  const GlFlushSiteEntry* table = gl_flush_site_table(which ? 1 : 0);
  int n = 0;
  for (int i = 0; i < 128 && n < capacity; ++i) {
    // Empty slots are skipped, so results are packed from index 0 and do not keep their slot
    // positions.
    if (!table[i].count) continue;
    sites[n] = int(table[i].site);
    counts[n] = table[i].count;
    ++n;
  }
  return n;
}

int gl_highest_scale(int limit, uint64_t budget) {
  const uint64_t mib = 1ull << 20;
  // Scale n costs n * n * 4 MiB. Without a dimension limit, a 256 MiB budget gives 8 (64 * 4), and
  // a non-zero budget under 16 MiB gives 1.
  if (limit <= 0) {
    if (!budget) return 32;
    for (int n = 32; n > 1; --n)
      if (uint64_t(n) * n * 4 * mib <= budget) return n;
    return 1;
  }
  int n = 1;
  for (int k = 32; k > 1; --k) {
    if (1024 * k > limit || 512 * k > limit) continue;
    if (budget && uint64_t(k) * k * 4 * mib > budget) continue;
    n = k;
    break;
  }
  if (n < limit / 512) return limit < 16896 ? limit / 512 : 32;
  return n;
}

int scale_info(GlScaleInfo* out) {
  sync_as("scale_info");
  if (!out) return g_glb.ready;
  const GlBackendState& b = g_glb;
  *out = GlScaleInfo{};
  out->requested = b.requested_scale;
  out->effective = b.ready ? b.effective_scale : 0;
  out->highest = gl_highest_scale(b.dim_limit, b.budget);
  out->dim_limit = b.dim_limit;
  out->clamp_reasons = int32_t(b.clamp_reasons);
  out->retries = b.alloc_retries;
  out->budget_mib = int32_t(b.budget >> 20);
  out->vram_w = b.ready ? 1024 * b.allocated_scale : 0;
  out->vram_h = b.ready ? 512 * b.allocated_scale : 0;
  if (b.context && b.window) SDL_GetWindowSizeInPixels(b.window, &out->window_w, &out->window_h);
  out->vram_scale = b.ready ? b.vram_scale : 0;
  out->hires_window = b.hires_window;
  int widest = -1, cols = 0;
  uint64_t area = 0;
  for (int i = 0; i < g_gl_hires.count; ++i) {
    const HiresWindowTile& t = g_gl_hires.tiles[i];
    // Strictly wider, so the first of several equally wide tiles is the one reported.
    if (t.x1 - t.x0 > cols) cols = t.x1 - t.x0, widest = i;
    area += uint64_t(t.x1 - t.x0) * 512;
  }
  if (widest >= 0) {
    out->window_first = float(g_gl_hires.tiles[widest].x0);
    out->window_columns = float(cols);
  }
  out->window_scale = float(b.effective_scale);
  out->window_scaled = float(cols) * float(b.effective_scale);
  out->evictions = int32_t(g_gl_hires.evictions);
  out->tiles = g_gl_hires.count;
  // Four bytes per pixel: tiles totalling 640 columns at vram_scale 4 take 327680 * 16 * 4 bytes,
  // which is 20 MiB.
  out->window_mib = int32_t((area * uint64_t(b.vram_scale) * uint64_t(b.vram_scale) * 4) >> 20);
  out->dynres_ceiling = b.ready ? b.dynres_ceiling : 0;
  return b.ready;
}

namespace {

// Reads (x, y, w, h) at scale s of `source` into rows of `row` pixels, alpha made opaque.
void read_rows(GLuint source, int x, int y, int w, int h, int s, int row, uint32_t* out) {
  GLint read_fb = 0, pack_buf = 0, old_row = 0, align = 4;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fb);
  glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack_buf);
  glGetIntegerv(GL_PACK_ROW_LENGTH, &old_row);
  glGetIntegerv(GL_PACK_ALIGNMENT, &align);
  // With a pack buffer bound, glReadPixels would take the out pointer as an offset into that
  // buffer.
  g_gl.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, source);
  glPixelStorei(GL_PACK_ROW_LENGTH, row);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(x * s, y * s, w * s, h * s, GL_BGRA, GL_UNSIGNED_BYTE, out);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(read_fb));
  g_gl.BindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(pack_buf));
  glPixelStorei(GL_PACK_ROW_LENGTH, old_row);
  glPixelStorei(GL_PACK_ALIGNMENT, align);
  for (int j = 0; j < h * s; ++j)
    for (int i = 0; i < w * s; ++i) out[size_t(j) * size_t(row) + size_t(i)] |= 0xFF000000u;
}

}  // namespace

int read_display_hires(int x, int y, int width, int height, uint32_t* out, uint64_t capacity, int* out_w, int* out_h) {
  sync_as("read_display_hires");
  const GlBackendState& b = g_glb;
  const int s = b.effective_scale;
  if (!b.ready || !b.context || !out || width <= 0 || height <= 0 || x < 0 || y < 0 || x + width > 1024 ||
      y + height > 512)
    return 0;
  const uint64_t need = uint64_t(width) * s * uint64_t(height) * s;
  // Capacity counts pixels, not bytes: 320 x 240 at scale 4 needs 1,228,800.
  if (capacity < need) return 0;
  // Queued drawing and CPU uploads must go out before the read, or the picture would miss them.
  gl_flush_batches(kFlushSiteCaller);
  flush_cpu_uploads();
  gl_drawlist_flush();
  GLuint source = b.vram.framebuffer;
  int sx = x;
  if (b.hires_window) {
    // The whole area must lie within one tile, and columns then count from its left edge: x 700 in
    // a tile starting at 640 reads from column 60.
    const HiresWindowTile* t = gl_hires_window_fit(x, x + width);
    if (!t) return 0;
    source = t->framebuffer;
    sx = x - t->x0;
  }
  read_rows(source, sx, y, width, height, s, width * s, out);
  if (out_w) *out_w = width * s;
  if (out_h) *out_h = height * s;
  return int(need);
}


int capture_display_hires(uint32_t* out, int stride, int x, int y, int width, int height) {
  sync_as("capture_display_hires");
  const GlBackendState& b = g_glb;
  const int s = b.effective_scale < 1 ? 1 : b.effective_scale;
  if (!out || width <= 0 || height <= 0 || int64_t(stride) < int64_t(4) * width * s) return 0;
  const auto fallback = [&]() -> int {
    gl_read_back_core();
    if (stride % 4 == 0) return sw_render_display_hires(out, stride, x, y, width, height);
    // Rows that do not start on a pixel boundary: converted aligned, then copied row by row.
    const int pitch = (stride + 3) & ~3;
    std::vector<uint32_t> rows(size_t(pitch / 4) * size_t(height) * size_t(s));
    const int n = sw_render_display_hires(rows.data(), pitch, x, y, width, height);
    // The software picture's scale is worked out from its pixel count: 307,200 pixels for a 320 x
    // 240 area give k = 2.
    int k = 1;
    while (int64_t(width) * (k + 1) * height * (k + 1) <= n) ++k;
    // The caller's stride was checked for scale s, so a larger picture is refused.
    if (n <= 0 || k > s) return n > 0 ? 0 : n;
    auto* dst = reinterpret_cast<uint8_t*>(out);
    for (int j = 0; j < height * k; ++j)
      std::memcpy(dst + size_t(j) * size_t(stride), rows.data() + size_t(j) * size_t(pitch / 4),
                  size_t(width) * size_t(k) * 4);
    return n;
  };
  if (!b.ready) return fallback();
  gl_invalidate_present_cached();
  // Since b refers to the live state, ready is tested again after the call above. The last test
  // keeps the pixel count within the returned int.
  if (!b.ready || g_glc.pending24 || stride <= 0 || stride % 4 != 0 || !b.context || x < 0 || y < 0 ||
      x + width > 1024 || y + height > 512 || int64_t(width) * s * int64_t(height) * s > 2147483647)
    return fallback();
  gl_flush_batches(kFlushSiteCaller);
  if (g_glc.queue_count) gl_flush_pending_uploads();
  GLuint source = b.vram.framebuffer;
  int sx = x;
  if (b.hires_window) {
    gl_drawlist_flush();
    if (!b.hires_window) return fallback();
    const HiresWindowTile* t = gl_hires_window_fit(x, x + width);
    if (!t) return fallback();
    source = t->framebuffer;
    sx = x - t->x0;
  }
  if (!source) return fallback();
  read_rows(source, sx, y, width, height, s, stride / 4, out);
  return width * s * height * s;
}

int gl_precise_wide_available() {
  const GlBackendState& b = g_glb;
  if (!b.ready) return 0;
  // Off the render thread the ring is asked for the state, which avoids a synchronisation here.
  const int active = b.threaded && !gl_on_render_thread() ? gl_ring_wide_active() : g_gl_wide.params_active;
  if (!active || b.dual_raster || b.hd_mode || g_glc.pending24) return 0;
  return 1;
}

void diag(int* readback_pending, int queue[5], int raw_stale[5]) {
  sync_as("diag");
  const GlCoherence& c = g_glc;
  if (readback_pending) *readback_pending = c.readback_pending;
  if (queue) {
    // The result is the entry count and the box around all entries: (10, 20, 50, 60) and (5, 30,
    // 40, 90) give 2, 5, 20, 50, 90. An empty queue leaves zeros.
    std::memset(queue, 0, 5 * sizeof(int));
    queue[0] = c.queue_count;
    for (int i = 0; i < c.queue_count; ++i) {
      const int* q = c.queue[i];
      if (i == 0 || q[0] < queue[1]) queue[1] = q[0];
      if (i == 0 || q[1] < queue[2]) queue[2] = q[1];
      if (i == 0 || q[2] > queue[3]) queue[3] = q[2];
      if (i == 0 || q[3] > queue[4]) queue[4] = q[3];
    }
  }
  if (raw_stale) {
    raw_stale[0] = c.raw_stale;
    for (int i = 0; i < 4; ++i) raw_stale[1 + i] = c.raw[i];
  }
}

void perf_prim_split(double* out) {
  sync_as("perf_prim_split");
  if (!out) return;
  const uint64_t all = g_gl_draw.primitives_added;
  *out = all ? double(g_gl_draw.textured_added) / double(all) : 0.0;
}

int perf_aggregate(int, void* out, unsigned long bytes) {
  sync_as("perf_aggregate");
  if (out && bytes) std::memset(out, 0, bytes);
  return 0;
}

uint64_t gl_perf_counter() { return SDL_GetPerformanceCounter(); }
uint64_t gl_perf_frequency() { return SDL_GetPerformanceFrequency(); }

int gl_clamp_wide_aspect_for(int limit, int scale, int w, int* aspect_w, int* aspect_h) {
  if (limit <= 0 || w <= 0 || !aspect_w || !aspect_h) return 0;
  const int k = scale < 1 ? 1 : scale;
  const int64_t widest = limit < 512 * k ? 1 : limit / k;
  const int64_t a = *aspect_w, b = *aspect_h;
  int64_t needed = w;
  // The extra width is rounded per side, so both sides grow equally: 320 columns at 16:9 gain 53
  // on each side and need 426.
  if (a > 0 && b > 0 && 4 * b < 3 * a) needed = w + 2 * ((4 * b + (3 * a - 4 * b) * w) / (8 * b));
  if (widest >= needed) return 0;
  // One column is held back for that rounding. With limit 4096, scale 8 and 320 columns, widest is
  // 512, so 32:9 (854 needed) becomes 2044:960, reduced to 511:240. With no room to widen, the
  // aspect drops to 4:3.
  if (w < widest - 1) {
    int64_t na = 4 * (widest - 1), nb = 3 * int64_t(w);
    const int64_t g = std::gcd(na, nb);
    *aspect_w = int(na / g), *aspect_h = int(nb / g);
  } else {
    *aspect_w = 4, *aspect_h = 3;
  }
  return 1;
}

int gl_clamp_wide_aspect(int base_width, int* aspect_w, int* aspect_h) {
  const GlBackendState& b = g_glb;
  if (!b.ready) return 0;
  // The larger of the two scales is used, so the aspect still fits when rendering at the dynres
  // ceiling.
  const int k = b.effective_scale > b.dynres_ceiling ? b.effective_scale : b.dynres_ceiling;
  return gl_clamp_wide_aspect_for(b.dim_limit, k, base_width, aspect_w, aspect_h);
}
