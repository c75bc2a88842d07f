#pragma once
// The OpenGL back end's services as the host's governors, state-load glue and introspection use
// them. The host calls them only through this table: the GL side fills the slots it provides when
// its context is up (gl_video.cpp), and every empty slot answers neutrally (no dynamic resolution,
// no render thread, nothing to restage). Tests install a fake table.
//
// IMPORTANT: main thread only; the slots read the render thread's figures through lock-free readers.
#include <cstdint>

struct GlPresentStats {
  int level;       // current dynamic-resolution level (internal scale)
  int max_level;
  uint64_t steps, deferred;
  int last_from, last_to;
  double last_ms, last_prep_ms, last_seed_ms, last_rects_ms, last_wide_ms;
  uint64_t hr_reallocs, wide_reallocs;
};

struct GlDynresCounters {
  uint64_t wait[3];   // three back-end waits (ticks)
  uint64_t frames[3];
};

// The render thread's real frames as timed so far (totals): frames timed, their GPU time (of the
// gpu_frames whose GPU result came back), their render cost (each frame's longer of CPU and GPU
// time) and their CPU time.
struct GlGpuTimes {
  uint64_t frames;
  uint64_t gpu_ns;
  uint64_t busy_ns;
  uint64_t cpu_ns;
  uint64_t gpu_frames;
};

struct GlFrameCounters {
  uint64_t measured, gpu, dropped, other[3];
};

struct HostGlHooks {
  // ---- Dynamic resolution ----
  int (*backend_active)() = nullptr;        // the OpenGL back end draws this session
  int (*get_dynres_level)() = nullptr;      // the current internal scale while dynamic resolution is possible
  int (*dyn_step)(int level) = nullptr;     // nonzero when the level changed
  void (*get_present_stats)(GlPresentStats* out) = nullptr;
  void (*get_dynres_counters)(GlDynresCounters* out) = nullptr;
  void (*get_gpu_times)(GlGpuTimes* out) = nullptr;
  void (*get_frame_counters)(GlFrameCounters* out) = nullptr;
  int (*render_thread_active)() = nullptr;
  // The render-cost governor is in charge (1) or not (0): the render thread times its real frames
  // while it is. Returns the previous mode.
  int (*dynres_thread_mode)(int threaded) = nullptr;
  // ---- State loads ----
  int (*restage_vram)() = nullptr;
  void (*invalidate_present)() = nullptr;
  void (*present_probe_reset)() = nullptr;
  void (*present_probe_take)(uint64_t* skip, uint64_t* swap, uint64_t* dirty_marks, uint32_t* force) = nullptr;
  int (*present_rect_dirty)(int x, int y, int w, int h) = nullptr;
  // ---- Presentation ----
  void (*set_scanlines)(int on, float strength) = nullptr;
  void (*set_display_aspect)(int num, int den) = nullptr;
  // Temporal blending suspended (1) while the game is paused or a menu is up, resumed (0) after;
  // a change starts the blending afresh.
  void (*reset_interpolation)(int suspend) = nullptr;
  // The frames temporal blending has paced so far: each one's presents waited out its time (a
  // late frame's were dropped so that the next one runs at once).
  uint64_t (*interpolation_paced)() = nullptr;
  // ---- Frame generation ----
  void (*set_frame_generation)(int on) = nullptr;  // switches it while the render thread runs
  // ---- Netplay ----
  // A match on an OpenGL window: dual raster on (the software raster at 1x keeps VRAM, OpenGL only
  // presents) at the user's scale; answers that scale, 0 when there is no OpenGL context.
  int (*netplay_dual_raster)() = nullptr;
};

// The table in use (never null; empty slots by default).
const HostGlHooks& host_gl();
// Installs a table (null restores the empty one). The table must outlive its use.
void host_gl_install(const HostGlHooks* hooks);

// Thin wrappers: neutral answers for empty slots.
inline int gl_netplay_dual_raster() {
  return host_gl().netplay_dual_raster ? host_gl().netplay_dual_raster() : 0;
}
inline int gl_backend_active() { return host_gl().backend_active ? host_gl().backend_active() : 0; }
inline uint64_t gl_interpolation_paced() {
  return host_gl().interpolation_paced ? host_gl().interpolation_paced() : 0;
}
inline int gl_render_thread_running() {
  return host_gl().render_thread_active ? host_gl().render_thread_active() : 0;
}
inline GlPresentStats gl_present_stats() {
  GlPresentStats s{};
  if (host_gl().get_present_stats) host_gl().get_present_stats(&s);
  return s;
}
