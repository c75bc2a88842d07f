// Threaded mode: start and stop, the context hand-over, synchronisation, the frame-end hand-off
// and the present records.
#include "render_gl/gl_threaded.h"

#include <SDL3/SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framegen/fg_cadence.h"
#include "gpu/renderer.h"
#include "gpu/soft_renderer.h"
#include "hdtex/session.h"
#include "netplay/netplay_entry.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_ring.h"
#include "render_gl/gl_ring_ops.h"
#include "render_gl/gl_temporal.h"
#include "render_gl/gl_wide.h"
#include "host/screenshot.h"
#include "savestate/osd.h"
#include "savestate/osd_menus.h"
#include "savestate/rewind.h"

namespace {

constexpr uint64_t kRingBytes = 0x2000000;  // 32 MiB
constexpr size_t kVramBytes = 1024 * 512 * 2;

uint16_t* s_mirror;  // the render thread's copy of VRAM
uint64_t s_records, s_stale;
// Present records run by the render thread (skipped ones too), and the first record that may
// take a screenshot request: one written after the request was staged.
uint64_t s_executed;
constexpr uint64_t kNoShot = ~uint64_t(0);
std::atomic<uint64_t> s_shot_from{kNoShot};
int s_prev_skipped;
GlPresentSnapshot s_snapshot;
// Frame generation's inputs at a present: the producer's wait time at the last one, and the
// guest-late flag the frame end sets.
uint64_t s_wait_at_present;
std::atomic<int> s_guest_late;
FgCadence s_lateness;  // the guest's frame clock

// Points the back end and the software raster at `vram`.
void point_vram_at(uint16_t* vram) {
  g_glb.current_vram = vram;
  sw_set_vram_pointer(vram);
  hd_set_vram(vram);
}

}  // namespace

int gl_threaded_eligible() {
  const GlBackendState& b = g_glb;
  return b.ready && b.context && !b.dual_raster && !g_glc.pending24 && !b.hd_mode && !gl_display_24bit() &&
         !netplay_active() && renderer_get_id() == kRendererOpenGL && !g_gl_temporal.on;
}

void gl_thread_begin_end(void*, int begin) {
  if (begin) {
    SDL_GL_MakeCurrent(g_glb.window, g_glb.context);
    return;
  }
  // A real frame that gives the context away inside it is not timed.
  gl_fg_frame_released();
  glFlush();
  SDL_GL_MakeCurrent(g_glb.window, nullptr);
}

int gl_start_threaded(int frames) {
  GlBackendState& b = g_glb;
  if (b.threaded) return 1;
  if (!b.context || !b.ready || !b.cpu_vram || !gl_threaded_eligible()) return 0;
  s_mirror = static_cast<uint16_t*>(std::malloc(kVramBytes));
  if (!s_mirror) return 0;
  SDL_SetHint("SDL_MAC_OPENGL_ASYNC_DISPATCH", "1");
  // What the main thread has pending goes out while it still owns GL.
  if (g_gl_untextured.count) gl_flush_untextured_batch(kFlushSiteCaller);
  if (g_gl_textured.count) gl_flush_textured_batch(kFlushSiteCaller);
  if (g_glc.queue_count && b.ready) gl_flush_pending_uploads();
  std::memcpy(s_mirror, b.cpu_vram, kVramBytes);
  gl_ring_ops_seed(1);
  point_vram_at(s_mirror);
  b.threaded = 1;
  s_records = s_stale = s_executed = 0;
  s_shot_from = kNoShot;
  s_prev_skipped = 0;
  s_wait_at_present = 0;  // the ring's wait total starts at 0
  s_lateness = FgCadence{};
  s_guest_late = 0;
  fg_capture_reset();
  gl_present_thread_begin();
  const GlRingConfig config{kRingBytes, frames < 1 ? 1 : frames > 8 ? 8 : frames, gl_execute_record,
                            gl_thread_begin_end, nullptr, fg_timer};
  if (gl_ring_start(&config)) {
    renderer_refresh_gl_table();
    return 1;
  }
  gl_present_thread_teardown();
  b.threaded = 0;
  point_vram_at(b.cpu_vram);
  std::free(s_mirror);
  s_mirror = nullptr;
  return 0;
}

void gl_sync(const char* reason) {
  GlBackendState& b = g_glb;
  if (!b.threaded || gl_on_render_thread() || gl_ring_is_held()) return;
  gl_ring_sync(reason);
  // Everything the render thread wrote into its copy (uploads, pokes, software draws, read-backs)
  // becomes the front end's.
  if (s_mirror && b.cpu_vram) std::memcpy(b.cpu_vram, s_mirror, kVramBytes);
  point_vram_at(b.cpu_vram);
}

void gl_sync_named(const char* reason) {
  if (!gl_on_render_thread()) gl_sync(reason);
}

void gl_thread_frame_end() {
  GlBackendState& b = g_glb;
  if (!b.threaded) return;
  const double rate = g_gl_fg.vblank_hz;
  if (g_gl_fg.enabled && rate > 1 &&
      fg_cadence_late(&s_lateness, double(gl_fg_clock_ns()) / 1e9, 1.0 / rate, 2.0 / rate))
    s_guest_late.store(1);
  if (gl_ring_is_held()) {
    if (gl_threaded_eligible()) {
      std::memcpy(s_mirror, b.cpu_vram, kVramBytes);
      point_vram_at(s_mirror);
      gl_ring_ops_seed(0);
      gl_ring_release();
    }
  } else if (!gl_threaded_eligible()) {
    gl_sync("ineligible");
  }
  if (!gl_ring_is_held() && gl_frame_timing_wanted()) {
    if (void* p = gl_ring_reserve(kOpFrameMarker, 0, 4)) {
      std::memset(p, 0, 4);
      gl_ring_commit();
    }
  }
  gl_ring_frame_end();
}

void gl_stop_threads() {
  GlBackendState& b = g_glb;
  if (!b.threaded) return;
  const bool held = gl_ring_is_held() != 0;
  GlRingStats st;
  gl_ring_get_stats(&st);
  gl_ring_stop();
  std::printf("corvael: GL render thread stopped (%llu records, %llu frames, %llu synchronisations, ring high-water "
              "%llu bytes)\n",
              (unsigned long long)st.records, (unsigned long long)st.frames_produced, (unsigned long long)st.syncs,
              (unsigned long long)st.high_water);
  gl_present_thread_teardown();
  if (!held && s_mirror && b.cpu_vram) std::memcpy(b.cpu_vram, s_mirror, kVramBytes);
  point_vram_at(b.cpu_vram);
  b.threaded = 0;
  std::free(s_mirror);
  s_mirror = nullptr;
  renderer_refresh_gl_table();
}

// ---- Present records ------------------------------------------------------------------------------

int gl_present_record_write(uint16_t op, int count, const uint32_t* words) {
  PresentRecordHeader h{};
  h.osd_live = osd_toast_active();
  const uint32_t* px[4] = {};
  int w[4] = {}, hh[4] = {};
  float fade = 0.0f;
  int got[4];
  for (int i = 0; i < 4; ++i) got[i] = osd_canvas(i, &px[i], &w[i], &hh[i], &fade);
  uint64_t bytes = sizeof h;
  for (int i = 0; i < 4; ++i) {
    if (!got[i] || !px[i] || w[i] <= 0 || hh[i] <= 0) continue;
    h.mask |= 1u << i;
    h.widths[i] = w[i];
    h.heights[i] = hh[i];
    bytes += uint64_t(w[i]) * uint64_t(hh[i]) * 4;
  }
  h.fade = rewind_menu_fade();
  h.arg_count = uint32_t(count < 0 ? 0 : count > 8 ? 8 : count);
  for (uint32_t i = 0; i < h.arg_count; ++i) h.args[i] = words[i];
  void* p = bytes <= 0xFFFFFFFFu ? gl_ring_reserve(op, 0, uint32_t(bytes)) : nullptr;
  if (!p) return 0;
  if (present_shot_pending()) s_shot_from = s_records + 1;
  auto* out = static_cast<uint8_t*>(p);
  std::memcpy(out, &h, sizeof h);
  out += sizeof h;
  for (int i = 0; i < 4; ++i)
    if (h.mask >> i & 1) {
      const size_t n = size_t(w[i]) * size_t(hh[i]) * 4;
      std::memcpy(out, px[i], n);
      out += n;
    }
  gl_ring_commit();
  // The layer's repaint of what disappeared is done once a present took the canvases.
  osd_has_overlay();
  ++s_records;
  return 1;
}

void gl_execute_present_record(uint16_t op, const void* payload, uint32_t bytes) {
  ++s_executed;
  // At most every other present is skipped, only while two or more frames wait behind this one.
  const bool skip = gl_ring_frames_queued() >= 2 && !s_prev_skipped;
  if (g_gl_fg.enabled && bytes >= sizeof(PresentRecordHeader)) {
    // Frame generation plans at every present and shows or skips it itself.
    PresentRecordHeader h;
    std::memcpy(&h, payload, sizeof h);
    int32_t view[4] = {int32_t(h.args[0]), int32_t(h.args[1]), int32_t(h.args[2]), int32_t(h.args[3])};
    if (op == 32) {
      const int inner = g_gl_wide.width - 2 * g_gl_wide.margin;
      view[2] = inner < 1 ? 320 : inner;
      view[3] = int32_t(h.args[2]);
    }
    const uint64_t waited = gl_ring_wait_ns();
    g_gl_fg_plan.backpressure_s = double(waited - s_wait_at_present) / 1e9;
    s_wait_at_present = waited;
    g_gl_fg_plan.guest_late |= s_guest_late.exchange(0);
    gl_fg_take_hold();
    gl_fg_plan_present(op, payload, bytes, view, skip ? 1 : 0);
    s_prev_skipped = g_gl_fg_plan.skipped_mark;
    if (s_prev_skipped) ++s_stale;
    return;
  }
  if (skip) {
    ++s_stale;
    s_prev_skipped = 1;
    return;
  }
  s_prev_skipped = 0;
  gl_present_record_body(op, payload, bytes);
}

void gl_present_record_body(uint16_t op, const void* payload, uint32_t bytes) {
  if (bytes < sizeof(PresentRecordHeader)) return;
  PresentRecordHeader h;
  std::memcpy(&h, payload, sizeof h);
  s_snapshot = GlPresentSnapshot{};
  const auto* at = static_cast<const uint8_t*>(payload) + sizeof h;
  for (int i = 0; i < 4; ++i)
    if (h.mask >> i & 1) {
      s_snapshot.pixels[i] = reinterpret_cast<const uint32_t*>(at);
      s_snapshot.widths[i] = h.widths[i];
      s_snapshot.heights[i] = h.heights[i];
      at += size_t(h.widths[i]) * size_t(h.heights[i]) * 4;
    }
  s_snapshot.fade = h.fade;
  s_snapshot.osd_live = h.osd_live;
  s_snapshot.valid = 1;
  const auto a = [&](int k) { return int(h.args[k]); };
  if (op == 31) gl_present_display(a(0), a(1), a(2), a(3), a(4), a(5));
  if (op == 32) gl_present_wide(a(0), a(1), a(2), a(3));
  s_snapshot = GlPresentSnapshot{};
}

int gl_present_take_shot(char* path, int size) {
  if (gl_on_render_thread()) {
    const uint64_t from = s_shot_from.load();
    if (!s_snapshot.valid || from == kNoShot || s_executed < from) return 0;
  }
  if (!take_present_shot_request(path, size)) return 0;
  s_shot_from = kNoShot;
  return 1;
}

const GlPresentSnapshot* gl_present_snapshot() { return s_snapshot.valid ? &s_snapshot : nullptr; }

int gl_osd_live() {
  if (gl_on_render_thread()) return s_snapshot.valid && s_snapshot.osd_live;
  return osd_toast_active();
}

uint64_t gl_presents_stale() { return s_stale; }
uint64_t gl_present_records() { return s_records; }
