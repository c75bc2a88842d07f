// Render passes: checkpoint, guarded writes, journal, capture and exact restore.
#include "render_gl/gl_pass.h"

#include <SDL3/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock/sched.h"
#include "config/env_table.h"
#include "debug/guest_profile.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_png.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_ring.h"
#include "render_gl/gl_ring_ops.h"
#include "render_gl/gl_stereo.h"
#include "render_gl/gl_temporal.h"
#include "render_gl/gl_threaded.h"
#include "render_gl/gl_wide.h"

// In the switches -1 means "not read from the environment yet"; in slots and generations it means
// "none", as 0 is a valid index there.
GlPassState g_gl_pass = [] {
  GlPassState p{};
  p.forced_refusal = p.verify = p.budget_percent = -1;
  p.verify_result = 1;
  p.wide_slot = -1;
  p.image_slot = -1;
  p.current_gen = -1;
  return p;
}();

namespace {

// The bookkeeping a pass puts back.
struct SavedBookkeeping {
  // The arrays must have the same size as the live fields they mirror; the copy helper checks this
  // at compile time.
  int gpu_valid, gpu[4];
  int readback_pending;
  int raw_stale, raw[4];
  int queue_count, queue[kGlCpuQueueMax][5];
  uint64_t tiles[32];
  int last_kind, last_rect[4], crop[4];
  uint32_t countdown;
};
// One record is enough because a second pass cannot begin while one is active.
SavedBookkeeping s_saved;

// Does nothing on the render thread or without threading, so the public entry points can start
// with it whichever thread calls them.
void sync_as(const char* reason) {
  if (g_glb.threaded && !gl_on_render_thread()) gl_sync(reason);
}

}  // namespace

// The environment is read on the first call and the answer kept. If pass_force_refuse ran earlier,
// its value stands and the variable is never read.
int gl_pass_forced_refusal() {
  GlPassState& p = g_gl_pass;
  if (p.forced_refusal < 0) {
    p.forced_refusal = env_flag(EnvVar::PSX_RENDER_PASS_REFUSE) ? 1 : 0;
    if (p.forced_refusal)
      std::fprintf(stderr, "corvael: render passes refused by the backend (PSX_RENDER_PASS_REFUSE, debug)\n");
  }
  return p.forced_refusal;
}

namespace {

int verify_on() {
  if (g_gl_pass.verify < 0) g_gl_pass.verify = env_flag(EnvVar::PSX_RENDER_PASS_VERIFY) ? 1 : 0;
  return g_gl_pass.verify;
}

int budget_percent() {
  if (g_gl_pass.budget_percent < 0)
    g_gl_pass.budget_percent = gl_pass_parse_budget(env_raw(EnvVar::PSX_RENDER_PASS_BUDGET));
  return g_gl_pass.budget_percent;
}

// The coherence and present bookkeeping a pass changes, copied to the saved record (kSave) or
// back from it: one list of fields serves both directions.
template <bool kSave>
void copy_bookkeeping() {
  GlCoherence& c = g_glc;
  SavedBookkeeping& s = s_saved;
  // The direction is chosen at compile time, so a field added to the list is both saved and
  // restored and cannot be forgotten on one side.
  auto copy = [](auto& live, auto& saved) {
    static_assert(sizeof live == sizeof saved);
    if constexpr (kSave)
      std::memcpy(&saved, &live, sizeof saved);
    else
      std::memcpy(&live, &saved, sizeof live);
  };
  copy(c.gpu_valid, s.gpu_valid);
  copy(c.gpu, s.gpu);
  copy(c.readback_pending, s.readback_pending);
  copy(c.raw_stale, s.raw_stale);
  copy(c.raw, s.raw);
  copy(c.queue_count, s.queue_count);
  copy(c.queue, s.queue);
  copy(c.tiles, s.tiles);
  copy(g_glpres.last_kind, s.last_kind);
  copy(g_glpres.last_rect, s.last_rect);
  copy(g_glpres.crop, s.crop);
  copy(g_glpres.countdown, s.countdown);
}

void save_bookkeeping() { copy_bookkeeping<true>(); }
void restore_bookkeeping() { copy_bookkeeping<false>(); }

// Depth is not part of a checkpoint: only colour and the stencil that mirrors the mask bit are
// copied.
constexpr GLbitfield kColourStencil = GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT;

int ensure_rgba(GlSurface& s, int w, int h, bool depth) {
  return gl_ensure_surface(&s.texture, depth ? &s.renderbuffer : nullptr, &s.framebuffer, &s.width, &s.height, w, h,
                           GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
}
// The raw surface holds one 16-bit value per VRAM pixel at 1x, so its sizes are never multiplied
// by the scale.
int ensure_raw(GlSurface& s, int w, int h) {
  return gl_ensure_surface(&s.texture, nullptr, &s.framebuffer, &s.width, &s.height, w, h, GL_R16UI, GL_RED_INTEGER,
                           GL_UNSIGNED_SHORT);
}
void free_surface(GlSurface& s) {
  if (s.framebuffer) g_gl.DeleteFramebuffers(1, &s.framebuffer);
  if (s.texture) glDeleteTextures(1, &s.texture);
  if (s.renderbuffer) g_gl.DeleteRenderbuffers(1, &s.renderbuffer);
  s = GlSurface{};
}

// The native-wide surface with key x (its slot), -1 none.
int wide_slot_for(int x) {
  if (g_gl_wide.width <= 0) return -1;
  for (int i = 0; i < 4; ++i)
    if (g_gl_wide.slots[i].key == x && g_gl_wide.slots[i].framebuffer) return i;
  return -1;
}

// Hashes the whole 1024 x 512 VRAM copy, not just the pass rectangle, so a stray CPU write
// elsewhere shows up too.
uint64_t cpu_hash() { return g_glb.current_vram ? gl_fnv1a64(g_glb.current_vram, 1024u * 512u * 2u) : 0; }

// Reads the pass rectangle back from both surfaces into `colour` and `raw`.
void read_rect(uint8_t* colour, uint16_t* raw) {
  const GlPassState& p = g_gl_pass;
  const int s = g_glb.vram_scale;
  // Rows must be packed tightly: three raw pixels take 6 bytes, and the default alignment of 4
  // would pad them to 8 and run past the buffers.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_glb.vram.framebuffer);
  glReadPixels(p.rect[0] * s, p.rect[1] * s, p.rect[2] * s, p.rect[3] * s, GL_RGBA, GL_UNSIGNED_BYTE, colour);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_glb.raw_vram.framebuffer);
  glReadPixels(p.rect[0], p.rect[1], p.rect[2], p.rect[3], GL_RED_INTEGER, GL_UNSIGNED_SHORT, raw);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
}

// Buffers grow and are kept for later passes. If growing fails, the recorded capacity stays below
// what the rectangle needs and check_snapshot reports a mismatch.
void take_snapshot() {
  GlPassState& p = g_gl_pass;
  const uint64_t s = uint64_t(g_glb.vram_scale);
  const uint64_t cb = uint64_t(p.rect[2]) * s * uint64_t(p.rect[3]) * s * 4;
  const uint64_t rp = uint64_t(p.rect[2]) * uint64_t(p.rect[3]);
  if (p.snap_colour_bytes < cb) {
    auto* n = static_cast<uint8_t*>(std::realloc(p.snap_colour, cb));
    if (!n) return;
    p.snap_colour = n, p.snap_colour_bytes = cb;
  }
  if (p.snap_raw_pixels < rp) {
    auto* n = static_cast<uint16_t*>(std::realloc(p.snap_raw, rp * 2));
    if (!n) return;
    p.snap_raw = n, p.snap_raw_pixels = rp;
  }
  read_rect(p.snap_colour, p.snap_raw);
  p.snap_hash = cpu_hash();
}

// Returns 1 only if both surfaces match byte for byte and the CPU hash is unchanged. A failed
// allocation counts as a mismatch.
int check_snapshot() {
  GlPassState& p = g_gl_pass;
  const uint64_t s = uint64_t(g_glb.vram_scale);
  const uint64_t cb = uint64_t(p.rect[2]) * s * uint64_t(p.rect[3]) * s * 4;
  const uint64_t rp = uint64_t(p.rect[2]) * uint64_t(p.rect[3]);
  if (!p.snap_colour || !p.snap_raw || p.snap_colour_bytes < cb || p.snap_raw_pixels < rp) return 0;
  auto* colour = static_cast<uint8_t*>(std::malloc(cb));
  auto* raw = static_cast<uint16_t*>(std::malloc(rp * 2));
  int same = 0;
  if (colour && raw) {
    read_rect(colour, raw);
    same = std::memcmp(colour, p.snap_colour, cb) == 0 && std::memcmp(raw, p.snap_raw, rp * 2) == 0 &&
           cpu_hash() == p.snap_hash;
  }
  std::free(colour);
  std::free(raw);
  return same;
}

// The generation record for a new generation: the lowest free one not shown, else the oldest not
// shown.
int choose_generation() {
  const GlPassState& p = g_gl_pass;
  for (int i = 0; i < 3; ++i)
    if (!p.gens[i].shown && !p.gens[i].valid) return i;
  // Sequence numbers grow with each capture. With 7, 5 and 6 where 5 is shown, the record with 6
  // is taken; -1 results when all three are shown.
  int best = -1;
  for (int i = 0; i < 3; ++i)
    if (!p.gens[i].shown && (best < 0 || p.gens[i].sequence < p.gens[best].sequence)) best = i;
  return best;
}

int refuse(const char* reason) {
  g_gl_pass.begin_diag.reason = reason;
  return 0;
}

// For failed allocations: besides the step's name it keeps the GL errors and framebuffer status
// left by the allocation helpers, which the next allocation may overwrite.
int refuse_step(const char* step) {
  GlPassBeginDiag& d = g_gl_pass.begin_diag;
  d.reason = step;
  d.step = step;
  d.fbo_status = int32_t(g_gl_alloc_diag.fbo_status);
  d.first_error = int32_t(g_gl_alloc_diag.first_pending_error);
  d.error_after = int32_t(g_gl_alloc_diag.error_after);
  return 0;
}

int kind_status(int kind) {
  if (kind == 0) return gl_render_pass_status();
  if (kind == 1) return stereo_unavailable();
  return gl_local_view_status();
}

// Shares 256 MiB among three generations at 4 bytes per pixel. An image of 2560 x 1920 takes
// 19660800 bytes, so 268435456 / 58982400 allows 4 images each.
int image_limit(int pw, int ph) {
  const uint64_t b = uint64_t(pw) * uint64_t(ph) * 4;
  if (b == 0) return kPassMaxImages;
  const uint64_t n = (1ull << 28) / (3 * b);
  return n < kPassMaxImages ? int(n) : kPassMaxImages;
}

}  // namespace

// FNV-1a, 64 bits: each byte is mixed in before the multiplication. It detects changes and is not
// meant for anything stronger.
uint64_t gl_fnv1a64(const void* data, uint64_t bytes) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint64_t i = 0; i < bytes; ++i) {
    h ^= p[i];
    h *= 0x100000001B3ull;
  }
  return h;
}

// Null, empty, non-numeric or out-of-range text gives 80. "75" is taken, but "75%" is not, because
// the whole string must be a number; "4" falls below the minimum of 5.
int gl_pass_parse_budget(const char* text) {
  if (!text || !*text) return 80;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end || v < 5 || v > 100) return 80;
  return int(v);
}

// ---- Availability ----

int gl_render_pass_status() {
  // 0 means available. The other codes tell apart a missing context or unsuitable timing (1), a
  // mode that excludes passes (2) and no captured frame state (6). The first test that fails
  // decides. Written as !(rate > 0), the rate test also rejects NaN.
  sync_as("pass_unavailable");
  const GlTemporalState& t = g_gl_temporal;
  if (!g_glb.context || !g_glb.ready || !t.on || t.suspended || t.flip_source != 1 || !(t.guest_rate > 0)) return 1;
  if (g_glb.hd_mode || (g_glb.dual_raster && !render_pass_netplay_allowed()) || gl_pass_forced_refusal() ||
      g_glb.hires_window)
    return 2;
  if (g_gl_interp.state == 0) return 6;
  return 0;
}

int gl_render_pass_ready() {
  sync_as("pass_ready");
  return gl_render_pass_status() == 0 ? 1 : 0;
}

int gl_local_view_status() {
  sync_as("local_view_status");
  if (!g_glb.context || !g_glb.ready || !g_glb.vram.framebuffer || gl_display_24bit()) return 1;
  // Unlike the ordinary pass, a local view requires dual rasterising.
  if (!g_glb.dual_raster || g_glb.hires_window || gl_pass_forced_refusal()) return 2;
  return 0;
}

// ---- Begin ----

void gl_pass_flush() {
  // Called before surfaces are saved, captured or put back, so that queued work lands on the
  // proper side of the copy.
  gl_flush_batches(kFlushSiteCaller);
  gl_flush_pending_uploads();
}

// Works in three stages: settle which pixels form the image, open or continue a generation (kind 0
// only), then save everything the pass may change. The pass becomes active only at the very end,
// so a refusal returns 0 with a reason in the diagnostics and leaves no pass to be ended.
int gl_pass_begin_kind(int kind, int x, int y, int width, int height, int capture, int frames, int reuse) {
  GlPassState& p = g_gl_pass;
  GlBackendState& b = g_glb;
  GlPassBeginDiag& d = p.begin_diag;
  // Filled before the first refusal, so a begin that fails at once still reports status, scales
  // and capture size.
  d = GlPassBeginDiag{};
  d.status = kind_status(kind);
  d.active = p.active;
  d.capture = capture;
  d.vram_scale = b.vram_scale;
  d.effective_scale = b.effective_scale;
  d.capture_source = g_gl_interp.mode == 1 ? 1 : 0;
  d.capture_w = g_gl_interp.w, d.capture_h = g_gl_interp.h;
  d.generation = -1;
  int gen = -1;
  if (kind == 0 && capture) {
    gen = choose_generation();
    d.generation = gen;
    if (gen >= 0) {
      const GlPassGeneration& g = p.gens[gen];
      d.gen_valid = g.valid, d.gen_shown = g.shown;
      d.gen_x = g.image_x, d.gen_y = g.image_y, d.gen_w = g.image_w, d.gen_h = g.image_h;
    }
  }
  if (d.status != 0) return refuse("gl_status");
  if (p.active) return refuse("gl_active");
  if (x < 0 || y < 0 || width < 1 || height < 1 || x + width > 1024 || y + height > 512) return refuse("rect_range");
  // pass_note_cost compares this count later to learn whether textures were allocated since the
  // pass began.
  p.alloc_at_begin = g_gl_alloc_diag.textures_allocated;
  gl_pass_flush();

  const int s = b.vram_scale;
  // The image.
  p.image_wide = 0;
  p.image_slot = -1;
  p.image[0] = x, p.image[1] = y, p.image[2] = width, p.image[3] = height;
  p.image_pw = width * s, p.image_ph = height * s;
  if (kind == 1) gl_stereo_stage_rect(x, y, width, height);
  // A frame last captured from a native-wide surface: the image is that surface's rows, whole width.
  const int image_slot = d.capture_source == 1 ? wide_slot_for(x) : -1;
  // Here the image is as wide as the native-wide surface, while image[0] keeps the VRAM column,
  // which is also the key that surface is checked by later.
  if (image_slot >= 0) {
    p.image_wide = 1;
    p.image_slot = image_slot;
    p.image[2] = g_gl_wide.width;
    p.image_pw = g_gl_wide.width * s;
  } else if (kind == 0) {
    // Crop holds width, height and then the offset. A pass at 0,0 of 320 x 240 with a crop of 304
    // x 224 at 8,8 gives the image 8,8 304 x 224; one that leaves the pass rectangle is refused.
    const int* crop = g_glpres.crop;
    if (crop[0] > 0 && crop[1] > 0) {
      const int ix = x + crop[2], iy = y + crop[3];
      if (ix < x || iy < y || ix + crop[0] > x + width || iy + crop[1] > y + height) return refuse("present_crop");
      p.image[0] = ix, p.image[1] = iy, p.image[2] = crop[0], p.image[3] = crop[1];
      p.image_pw = crop[0] * s, p.image_ph = crop[1] * s;
    }
  }
  d.wide_image = p.image_wide;
  d.image_w = p.image_pw, d.image_h = p.image_ph;

  if (kind == 0) {
    if (capture) {
      // The image must have exactly the size of the captured frame.
      if (p.image_pw != g_gl_interp.w || p.image_ph != g_gl_interp.h) return refuse("capture_size");
      if (gen < 0 || !gl_ensure_generation_textures(gen, 1, p.image_pw, p.image_ph))
        return refuse("generation_reserve");
      GlPassGeneration& g = p.gens[gen];
      g = GlPassGeneration{};
      g.sequence = ++p.next_sequence;
      g.image_x = p.image[0], g.image_y = p.image[1], g.image_w = p.image[2], g.image_h = p.image[3];
      g.pass_x = x, g.pass_y = y, g.pass_w = width, g.pass_h = height;
      g.pixel_w = p.image_pw, g.pixel_h = p.image_ph;
      g.wide = p.image_wide;
      g.frames = frames > 0 ? frames : 1;
      g.flip_shown = p.flip_shown;
      g.cycle_stamp = sched_now();
      // The copy reads the image fields set above, so they must be final by now. This first
      // texture is the real frame, at phase 0.
      gl_pass_copy_image(gl_generation_texture(gen, 0));
      g.count = 1;
      g.texture_index[0] = 0;
      g.valid = 1;
      p.current_gen = gen;
    } else {
      // Without capture the pass adds to the generation opened by an earlier one, which must be
      // valid, not yet shown and of the same rectangle.
      if (p.current_gen < 0) return refuse("generation_state");
      const GlPassGeneration& g = p.gens[p.current_gen];
      if (!g.valid || g.shown || g.pass_x != x || g.pass_y != y || g.pass_w != width || g.pass_h != height)
        return refuse("generation_state");
    }
  }

  // Checkpoint.
  const int wslot = wide_slot_for(x);
  const GLuint wfb = wslot >= 0 ? g_gl_wide.slots[wslot].framebuffer : 0;
  // A discarded pass leaves surfaces equal to their backups, so the next pass can skip the copies.
  // The rectangle, scale and wide framebuffer must all match, and the caller must ask for it.
  if (reuse && p.reusable && p.key[0] == x && p.key[1] == y && p.key[2] == width && p.key[3] == height &&
      p.key_scale == s && p.key_wide == wfb) {
    ++p.reused;
  } else {
    // Cleared before any backup is overwritten: if a later step fails, a half-written checkpoint
    // must not be reused.
    p.reusable = 0;
    d.step = "backup_hr";
    if (!ensure_rgba(p.hr_backup, width * s, height * s, true)) return refuse_step("backup_hr");
    gl_blit_rect_mask(b.vram.framebuffer, p.hr_backup.framebuffer, x * s, y * s, 0, 0, width * s, height * s,
                      kColourStencil);
    d.step = "backup_raw";
    if (!ensure_raw(p.raw_backup, width, height)) return refuse_step("backup_raw");
    gl_blit_rect_mask(b.raw_vram.framebuffer, p.raw_backup.framebuffer, x, y, 0, 0, width, height, GL_COLOR_BUFFER_BIT);
    p.key_wide = 0;
    p.wide_slot = -1;
    if (wfb) {
      d.step = "backup_wide";
      const int ww = g_gl_wide.width * s;
      if (!ensure_rgba(p.wide_backup, ww, height * s, true)) return refuse_step("backup_wide");
      gl_blit_rect_mask(wfb, p.wide_backup.framebuffer, 0, y * s, 0, 0, ww, height * s, kColourStencil);
      p.key_wide = wfb;
      p.wide_slot = wslot;
    }
    d.step = "backup_cpu";
    const uint64_t need = uint64_t(width) * uint64_t(height) * 2;
    if (p.cpu_backup_bytes < need) {
      auto* n = static_cast<uint16_t*>(std::realloc(p.cpu_backup, need));
      if (!n) {
        // The old block survives a failed realloc, so it is freed and its size zeroed; pointer and
        // capacity must agree on the next attempt.
        std::free(p.cpu_backup);
        p.cpu_backup = nullptr;
        p.cpu_backup_bytes = 0;
        return refuse_step("backup_cpu");
      }
      p.cpu_backup = n, p.cpu_backup_bytes = need;
    }
    // Rows are packed in the backup but 1024 pixels apart in VRAM: row r starts at r * width on
    // one side and (y + r) * 1024 + x on the other.
    if (const uint16_t* vram = b.current_vram)
      for (int r = 0; r < height; ++r)
        std::memcpy(p.cpu_backup + size_t(r) * width, vram + size_t(y + r) * 1024 + x, size_t(width) * 2);
    d.step = nullptr;
    // Saved after the flush at the top, so it describes settled state. A reused checkpoint keeps
    // the earlier record.
    save_bookkeeping();
    p.key[0] = x, p.key[1] = y, p.key[2] = width, p.key[3] = height;
    p.key_scale = s;
  }
  p.rect[0] = x, p.rect[1] = y, p.rect[2] = width, p.rect[3] = height;
  // Taken even for a reused checkpoint, so that each restore is judged against its own starting
  // state.
  if (verify_on()) take_snapshot();
  p.journal.count = 0;
  p.kind = kind;
  p.active = 1;
  p.local_view = kind == 2;
  b.render_pass_active = 1;
  return 1;
}

int pass_begin(int x, int y, int width, int height, int capture, int frames, int reuse) {
  sync_as("pass_begin");
  return gl_pass_begin_kind(0, x, y, width, height, capture, frames, reuse);
}

int local_view_begin(int x, int y, int width, int height) {
  sync_as("local_view_begin");
  return gl_pass_begin_kind(2, x, y, width, height, 0, 0, 0);
}

// ---- Guard ----

int gl_pass_guard_rect(const char* op, int x, int y, int width, int height) {
  // Returns 0 when the write may go ahead and 1 when the caller must drop it. Without an active
  // pass everything is let through. The clip verdict decides: 0 needs nothing, 1 needs the area
  // journaled first, anything else is refused.
  GlPassState& p = g_gl_pass;
  if (!p.active) return 0;
  int r[4] = {x, y, width, height};
  const int pass[4] = {p.rect[0], p.rect[1], p.rect[2], p.rect[3]};
  int verdict = pass_clip_rect(&p.journal, pass, 1024, 512, 1, r);
  if (verdict == 1) {
    const int i = p.journal.count, s = g_glb.vram_scale;
    GlPassJournalEntry& e = p.entries[i];
    // The surfaces come before the journal entry. If they cannot be made the write is refused, so
    // the journal never lists a rectangle that has no saved pixels.
    if (!ensure_rgba(e.hr, r[2] * s, r[3] * s, true) || !ensure_raw(e.raw, r[2], r[3])) {
      verdict = 2;
    } else {
      // Queued draws belong to the contents before this write, so they must reach the surfaces
      // before these are copied.
      gl_pass_flush();
      if (pass_save_rect(&p.journal, r, g_glb.current_vram) < 0) {
        verdict = 2;
      } else {
        gl_blit_rect_mask(g_glb.vram.framebuffer, e.hr.framebuffer, r[0] * s, r[1] * s, 0, 0, r[2] * s, r[3] * s,
                          kColourStencil);
        gl_blit_rect_mask(g_glb.raw_vram.framebuffer, e.raw.framebuffer, r[0], r[1], 0, 0, r[2], r[3],
                          GL_COLOR_BUFFER_BIT);
        ++p.journaled;
        return 0;
      }
    }
  }
  if (verdict == 0) return 0;
  // Only the first eight refusals are printed, though the counter below includes all of them.
  if (p.refusals_printed < 8) {
    ++p.refusals_printed;
    std::fprintf(stderr, "corvael: render pass refused %s %d,%d %dx%d outside %d,%d %dx%d\n", op, r[0], r[1], r[2],
                 r[3], p.rect[0], p.rect[1], p.rect[2], p.rect[3]);
  }
  ++p.refused;
  return 1;
}

// ---- Restore and ends ----

void gl_pass_restore(int keep) {
  // Puts the state back in reverse: journaled areas, then the pass rectangle, the wide surface,
  // CPU memory and the bookkeeping. With `keep` the drawn colour stays on the scaled surfaces,
  // while stencil, raw and CPU data still return to their old values.
  GlPassState& p = g_gl_pass;
  GlBackendState& b = g_glb;
  if (!p.active) return;
  const int s = b.vram_scale;
  // Newest first: where two saved rectangles overlap, the older copy is written last and so the
  // original contents win.
  for (int i = p.journal.count - 1; i >= 0; --i) {
    const int32_t* r = p.journal.rect[i];
    gl_blit_rect_mask(p.entries[i].hr.framebuffer, b.vram.framebuffer, 0, 0, r[0] * s, r[1] * s, r[2] * s, r[3] * s,
                      kColourStencil);
    gl_blit_rect_mask(p.entries[i].raw.framebuffer, b.raw_vram.framebuffer, 0, 0, r[0], r[1], r[2], r[3],
                      GL_COLOR_BUFFER_BIT);
  }
  pass_restore_rects(&p.journal, b.current_vram);
  const int x = p.rect[0], y = p.rect[1], w = p.rect[2], h = p.rect[3];
  gl_blit_rect_mask(p.hr_backup.framebuffer, b.vram.framebuffer, 0, 0, x * s, y * s, w * s, h * s,
                    keep ? GLbitfield(GL_STENCIL_BUFFER_BIT) : kColourStencil);
  gl_blit_rect_mask(p.raw_backup.framebuffer, b.raw_vram.framebuffer, 0, 0, x, y, w, h, GL_COLOR_BUFFER_BIT);
  // The slot may have been given to another surface during the pass. Framebuffer and key must both
  // still match, or the backup would overwrite a different picture.
  if (p.key_wide && p.wide_slot >= 0 && g_gl_wide.slots[p.wide_slot].framebuffer == p.key_wide &&
      g_gl_wide.slots[p.wide_slot].key == x) {
    const int ww = g_gl_wide.width * s;
    gl_blit_rect_mask(p.wide_backup.framebuffer, p.key_wide, 0, 0, 0, y * s, ww, h * s,
                      keep ? GLbitfield(GL_STENCIL_BUFFER_BIT) : kColourStencil);
    gl_wide_box_add(p.wide_slot, 0, y, g_gl_wide.width, y + h);
  }
  if (uint16_t* vram = b.current_vram)
    for (int r = 0; r < h; ++r)
      std::memcpy(vram + size_t(y + r) * 1024 + x, p.cpu_backup + size_t(r) * w, size_t(w) * 2);
  // Comes after the blits and copies, so whatever they changed in the tracked fields is undone as
  // well.
  restore_bookkeeping();
  p.active = 0;
  p.local_view = 0;
  b.render_pass_active = 0;
  // After keep the surfaces no longer equal the backup, so the next pass has to take a new one.
  p.reusable = keep ? 0 : 1;
  if (keep) {
    // Must follow the bookkeeping restore, which would otherwise wipe out what this event records.
    // The corners are inclusive.
    gl_coherence_event(5, x, y, x + w - 1, y + h - 1);
    p.verify_result = 1;
  } else if (verify_on()) {
    p.verify_result = check_snapshot();
  } else {
    p.verify_result = 1;
  }
}

int gl_pass_copy_image(GLuint texture) {
  // Copies the image area into level 0 of a texture that must already be at least that large.
  // Returns 0 if the wide surface is gone, has another key or has changed width since begin.
  const GlPassState& p = g_gl_pass;
  const int s = g_glb.vram_scale;
  GLuint source = g_glb.vram.framebuffer;
  int sx = p.image[0] * s;
  if (p.image_wide) {
    // The surface must still be the one the image was taken from.
    if (p.image_slot < 0 || p.image_slot > 3) return 0;
    GlWideSurface& w = g_gl_wide.slots[p.image_slot];
    if (!w.framebuffer || w.key != p.image[0] || g_gl_wide.width * s != p.image_pw) return 0;
    // On the fast path the 4:3 centre still lives in VRAM.
    if (gl_wide_centre_from_vram()) gl_wide_seed_center(w, w.key);
    source = w.framebuffer;
    sx = 0;
  }
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, source);
  glBindTexture(GL_TEXTURE_2D, texture);
  glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, sx, p.image[1] * s, p.image_pw, p.image[3] * s);
  glBindTexture(GL_TEXTURE_2D, 0);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return 1;
}

// Here `keep` decides only whether the image is stored in the generation; the surfaces are put
// back in either case. Phase 0 is the real frame and is never added again.
void pass_end(int phase, int keep) {
  sync_as("pass_end");
  GlPassState& p = g_gl_pass;
  if (!p.active) return;
  gl_pass_flush();
  if (p.kind == 0 && keep && phase && p.current_gen >= 0) {
    GlPassGeneration& g = p.gens[p.current_gen];
    const int n = g.count;
    if (g.valid && !g.shown && n <= 16 && n < image_limit(g.pixel_w, g.pixel_h) &&
        gl_ensure_generation_textures(p.current_gen, n + 1, g.pixel_w, g.pixel_h)) {
      // The new image goes into the next free texture; its place keeps phases 1..n ascending.
      if (!gl_pass_copy_image(gl_generation_texture(p.current_gen, n))) {
        gl_pass_restore(0);
        return;
      }
      int at = n;
      // Insertion from the end, with entry 0 fixed. Adding 32768 to phases 0, 16384, 49152 puts it
      // third, and the texture indexes become 0, 1, 3, 2: images stay where they are and only
      // their order changes.
      while (at > 1 && g.phases[at - 1] > phase) {
        g.phases[at] = g.phases[at - 1];
        g.texture_index[at] = g.texture_index[at - 1];
        --at;
      }
      g.phases[at] = phase;
      g.texture_index[at] = n;
      g.count = n + 1;
    }
  }
  gl_pass_restore(0);
}

int local_view_end(int keep) {
  sync_as("local_view_end");
  GlPassState& p = g_gl_pass;
  // An ordinary pass is left alone; it has to be ended by pass_end.
  if (!p.active || !p.local_view) return 0;
  gl_pass_flush();
  gl_pass_restore(keep ? 1 : 0);
  if (keep) ++p.local_kept;
  return 1;
}

// ---- Planning ----

int pass_plan(int window_frames, int offset_frames, int32_t* phases, int capacity, int* wanted) {
  // Closes the tallies of the past window, then decides how many in-between phases fit the next
  // one. It writes them to `phases` and returns their number; `wanted` receives how many were
  // found before cost is considered as a limit.
  sync_as("pass_plan");
  GlPassState& p = g_gl_pass;
  if (wanted) *wanted = 0;
  p.last_capture_ticks = p.window_capture_ticks;
  p.last_blend_ticks = p.window_blend_ticks;
  p.last_pass_ticks = p.window_pass_ticks;
  p.last_window_captures = p.window_captures;
  // Reset ahead of the early returns, so each call starts a new window even when nothing is
  // planned.
  p.window_capture_ticks = p.window_blend_ticks = p.window_pass_ticks = 0;
  p.window_captures = 0;
  GlPassPlanStats& st = p.plan_stats;
  ++st.plans;
  st.frame = g_glb.frame_counter;
  st.wanted = st.planned = 0;
  const PresentSchedule& sch = g_gl_temporal.schedule;
  if (gl_render_pass_status() != 0 || p.last_window_captures == 0 || !phases || capacity <= 0 || sch.period <= 0 ||
      sch.next_frame <= 0)
    return 0;
  const int pct = budget_percent();
  // 12 is 4 bytes per pixel times three generations, the same 256 MiB limit that image_limit
  // applies.
  const uint64_t cb = uint64_t(g_gl_interp.w) * uint64_t(g_gl_interp.h) * 12;
  int limit = 16;
  if (cb) {
    const uint64_t n = (1ull << 28) / cb;
    // One image is always the captured frame, so fewer than two leave no room. At 2560 x 1920, n =
    // 4 and the limit is 3.
    if (n < 2) return 0;
    limit = n < 18 ? int(n) - 1 : 16;
  }
  const double f = double(SDL_GetPerformanceFrequency());
  const double r = g_gl_temporal.guest_rate;
  const double frame = f / r;
  const double window = window_frames * frame;
  // A cost measured at another image size says nothing about this one, so the estimate starts from
  // 0.
  const bool measured = p.cost_size[0] == g_gl_interp.w && p.cost_size[1] == g_gl_interp.h;
  double cost = measured ? pass_cost_estimate(&p.cost) : 0;
  // Capture and blend time of the last window beyond twice the smoothed blend time, never below 0.
  const double spare = std::fmax(0, p.last_capture_ticks + p.last_blend_ticks - 2 * p.smoothed_blend_ticks);
  double budget = 0;
  // Spare time of 4 ms and passes of 6 ms at 80 percent give a budget of 8 ms, capped at the
  // window length. When neither was spent the budget stays 0.
  if (window > 0 && pct > 0 && (spare > 0 || p.last_pass_ticks > 0))
    budget = std::fmin(window, (spare + p.last_pass_ticks) * std::fmin(1.0, pct / 100.0));
  PassPlanRequest req{sch.next_present,
                      sch.period,
                      sch.next_frame + offset_frames * frame,
                      window,
                      cost,
                      budget,
                      uint32_t(capacity < limit ? capacity : limit)};
  int found = 0;
  int n = pass_plan_phases(&req, phases, &found);
  if (wanted) *wanted = found;
  // A due reprobe plans again as if passes were free, so that passes run and a stale high estimate
  // can be measured anew.
  if (found > 0 && measured && pass_cost_reprobe_due(&p.cost)) {
    ++p.reprobes;
    req.cost = 0;
    n = pass_plan_phases(&req, phases, &found);
  }
  const double ms = 1000.0 / f;
  st.capture_ms = p.last_capture_ticks * ms, st.blend_ms = p.last_blend_ticks * ms;
  st.pass_ms = p.last_pass_ticks * ms, st.blend2_ms = 2 * p.smoothed_blend_ticks * ms;
  st.spare_ms = spare * ms, st.window_ms = window * ms, st.cost_ms = req.cost * ms, st.budget_ms = budget * ms;
  st.wanted = found, st.planned = n;
  // Counts the windows in which phases were wanted but there was no budget at all.
  if (found > 0 && n == 0 && !(budget > 0)) ++st.starved;
  return n;
}

void pass_note_cost(uint64_t ticks) {
  sync_as("pass_note_cost");
  GlPassState& p = g_gl_pass;
  // A new image size discards the old measurements, since cost depends on the number of pixels.
  if (p.cost_size[0] != g_gl_interp.w || p.cost_size[1] != g_gl_interp.h) {
    p.cost = PassCostTracker{};
    p.cost_size[0] = g_gl_interp.w, p.cost_size[1] = g_gl_interp.h;
  }
  // The last argument tells the tracker that textures were allocated since the pass began, which
  // makes this sample unlike the others.
  pass_cost_note(&p.cost, double(ticks), g_gl_alloc_diag.textures_allocated != p.alloc_at_begin);
  p.window_pass_ticks += double(ticks);
  gl_cost_add(kCostRenderPass, ticks);
}

// Between real frames the runner's passes can take longer than a present period: the presents
// that fell due meanwhile show the shown generation's in-between frames, each swapped at once.
void pass_service_presents() {
  sync_as("pass_service_presents");
  if (gl_render_pass_status() != 0 || g_gl_pass.active) return;
  PresentSchedule& sch = g_gl_temporal.schedule;
  const double f = double(SDL_GetPerformanceFrequency());
  // Stops one guest frame after the next expected frame.
  const double limit = sch.next_frame + f / g_gl_temporal.guest_rate;
  uint64_t at = 0;
  while (present_clock_due(&sch, double(SDL_GetPerformanceCounter()), limit, &at)) {
    frame_latency_mark(2);
    const int shown = gl_temporal_generation_present(at);
    frame_latency_mark(3);
    // Leaving before the skip keeps this present due, so the ordinary path can still serve it.
    if (!shown) break;
    present_clock_skip(&sch);
    ++g_gl_pass.serviced;
  }
}

// ---- Diagnostics ----

void pass_force_refuse(int on) {
  sync_as("pass_force_refuse");
  g_gl_pass.forced_refusal = on ? 1 : 0;
}

void pass_begin_diag(GlPassBeginDiag* out) {
  if (out) *out = g_gl_pass.begin_diag;
}

void pass_diag(GlPassDiag* out) {
  sync_as("pass_diag");
  if (!out) return;
  *out = GlPassDiag{};
  const GlPassState& p = g_gl_pass;
  const GlTemporalState& t = g_gl_temporal;
  out->values[0] = t.gen_started;
  out->values[1] = t.gen_dropped;
  out->values[2] = t.gen_blends;
  out->values[3] = t.gen_failures;
  out->values[4] = t.gen_presents;
  out->values[5] = p.serviced;
  out->values[8] = t.gen_late;
  const double f = double(SDL_GetPerformanceFrequency());
  // Ticks to microseconds: 2000000 ticks at a frequency of 1000000000 per second give 2000.
  out->values[6] = uint64_t(pass_cost_estimate(&p.cost) * 1e6 / f);
  for (const GlPassGeneration& g : p.gens)
    if (g.valid && g.shown) out->values[7] = uint64_t(g.count);
  out->values[9] = p.reprobes;
}

void gl_pass_plan_stats(GlPassPlanStats* out) {
  if (out) *out = g_gl_pass.plan_stats;
}

int pass_leaks() { return int(g_gl_pass.refused); }
// Stays 1 unless verification is on and the last discarded pass failed to restore its starting
// state.
int pass_verify_vram() { return g_gl_pass.verify_result; }
uint64_t pass_journaled() { return g_gl_pass.journaled; }
uint64_t pass_backups_reused() { return g_gl_pass.reused; }

int pass_image_textures(uint64_t* bytes) {
  sync_as("pass_image_textures");
  // Counts each set up to its first empty index, whether or not its generation is still valid,
  // because textures outlive the images in them.
  int count = 0;
  uint64_t total = 0;
  for (int set = 0; set < 3; ++set) {
    const GlPassGeneration& g = g_gl_pass.gens[set];
    for (int i = 0; i < kPassMaxImages && gl_generation_texture(set, i); ++i) {
      ++count;
      total += uint64_t(g.pixel_w) * uint64_t(g.pixel_h) * 4;
    }
  }
  if (bytes) *bytes = total;
  return count;
}

int pass_set_flip_shown(int on) {
  // Copied into each generation when it is captured, so a change affects only later ones.
  g_gl_pass.flip_shown = on ? 1 : 0;
  return g_gl_pass.flip_shown;
}

void pass_dump_arm(const char* prefix, int count) {
  GlPassState& p = g_gl_pass;
  // A null or empty prefix, or a count below 1, disarms the dump.
  if (!prefix || !*prefix || count <= 0) {
    p.dump_prefix[0] = 0;
    p.dump_count = 0;
    return;
  }
  std::snprintf(p.dump_prefix, sizeof p.dump_prefix, "%s", prefix);
  p.dump_count = count;
}

// Writes the images in phase order, going through texture_index, and uses up one armed dump.
// Refusals and a failed allocation return before the counters move. With number 3, the second
// image at phase 32768 becomes g003_01_a32768.png.
int gl_dump_generation_pngs(int gen) {
  GlPassState& p = g_gl_pass;
  if (p.dump_count <= 0 || !p.dump_prefix[0] || gen < 0 || gen > 2) return 0;
  const GlPassGeneration& g = p.gens[gen];
  const int w = g.pixel_w, h = g.pixel_h;
  if (w <= 0 || h <= 0) return 0;
  auto* rgb = static_cast<uint8_t*>(std::malloc(size_t(w) * size_t(h) * 3));
  if (!rgb) return 0;
  int written = 0;
  // RGB rows are w * 3 bytes and the buffer has no padding, so the alignment must be 1 during the
  // reads.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  for (int i = 0; i < g.count && i < kPassMaxImages; ++i) {
    const GLuint texture = gl_generation_texture(gen, g.texture_index[i]);
    if (!texture) continue;
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, rgb);
    char path[512];
    std::snprintf(path, sizeof path, "%s/g%03llu_%02u_a%05u.png", p.dump_prefix, (unsigned long long)p.dump_number,
                  unsigned(i), unsigned(g.phases[i]));
    written += gl_write_png_file(path, rgb, w, h);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  std::free(rgb);
  ++p.dump_number;
  --p.dump_count;
  return written;
}

int gl_generation_pick(const GlPassGeneration* g, double phase, int hold, int* a, int* b, double* weight) {
  if (!g || g->count < 1 || g->count > kPassMaxImages || !std::isfinite(phase) || phase < 0) return 0;
  // Phases are stored in 65536ths of the interval. With 0, 16384 and 49152, phase 0.5 gives q =
  // 32768: images 1 and 2, weight (32768 - 16384) / 32768 = 0.5 towards the second. The search
  // relies on ascending phases.
  const double q = phase * 65536.0;
  int i = 0;
  while (i + 1 < g->count && double(g->phases[i + 1]) <= q) ++i;
  int j = i;
  double w = 1.0;
  // With hold, or past the last image, both results name the same image and the weight is 1.
  if (!hold && i + 1 < g->count) {
    j = i + 1;
    const double span = double(g->phases[j]) - double(g->phases[i]);
    w = span > 0 ? (q - double(g->phases[i])) / span : 1.0;
  }
  if (a) *a = i;
  if (b) *b = j;
  if (weight) *weight = w < 0 ? 0 : w > 1 ? 1 : w;
  return 1;
}

int gl_generation_fresh(uint64_t stamp, uint64_t now, uint64_t cycles_per_frame, int frames) {
  // A stamp ahead of the clock is rejected first; the unsigned subtraction below would wrap to a
  // huge age.
  if (stamp > now) return 0;
  // Allows four times the frames the generation spans: 500000 cycles per frame and 2 frames give
  // 4000000 cycles.
  const uint64_t window = 4 * cycles_per_frame * uint64_t(frames > 0 ? frames : 1);
  return now - stamp <= window ? 1 : 0;
}

void gl_pass_drop_generations() {
  // Clearing both flags makes all three records free for new captures.
  for (GlPassGeneration& g : g_gl_pass.gens) g.valid = 0, g.shown = 0;
}

void gl_pass_invalidate() {
  // The shown flag survives, so choose_generation still leaves the textures of the shown
  // generation alone. Checkpoint reuse ends as well, since the surfaces may no longer match the
  // backup.
  for (GlPassGeneration& g : g_gl_pass.gens) g.valid = 0;
  g_gl_pass.reusable = 0;
}

void gl_pass_forget() {
  // Teardown: GL objects are deleted only while the context exists, and CPU buffers in any case.
  GlPassState& p = g_gl_pass;
  if (g_glb.context) {
    free_surface(p.hr_backup);
    free_surface(p.raw_backup);
    free_surface(p.wide_backup);
    for (GlPassJournalEntry& e : p.entries) free_surface(e.hr), free_surface(e.raw);
  }
  pass_free_rects(&p.journal);
  std::free(p.cpu_backup);
  std::free(p.snap_colour);
  std::free(p.snap_raw);
  // These settings outlive the reset. Otherwise the environment would be read again and a value
  // set by pass_force_refuse would be lost.
  const int refuse = p.forced_refusal, verify = p.verify, budget = p.budget_percent;
  p = GlPassState{};
  p.forced_refusal = refuse, p.verify = verify, p.budget_percent = budget;
  p.verify_result = 1;
  p.wide_slot = -1;
  p.current_gen = -1;
  g_glb.render_pass_active = 0;
}
