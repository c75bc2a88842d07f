// OpenGL start-up, presents and tear-down of a game session.
#include "host/gl_video.h"

#include "host/env_number.h"
#include "render_gl/gl_post.h"

#include "host/game_menu_host.h"

#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>

#include "debug/guest_profile.h"
#include "framegen/dynres_governor.h"
#include "gpu/renderer.h"
#include "host/dynres.h"
#include "host/frame_pacing.h"
#include "host/gl_hooks.h"
#include "host/host_window.h"
#include "host/mod_host_options.h"
#include "render_gl/gl_coherence.h"
#include "host/video_setup.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_dynres.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_pgxp.h"
#include "render_gl/gl_post.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_ring.h"
#include "render_gl/gl_temporal.h"

namespace {
SDL_Window* s_hidden_window;

int gl_is_active() { return renderer_get_id() == kRendererOpenGL ? 1 : 0; }
void forget_present() { invalidate_present(); }
int dynres_level() { return gl_get_dynres_ceiling() ? g_glb.vram_scale : 0; }
// Frame generation runs only on the render thread; without it the switch is only stored.
void switch_frame_generation(int on) {
  if (gl_is_threaded()) frame_generation(on ? 1 : 0);
}

// What the OpenGL back end offers the host so far: dynamic-resolution steps, state-load re-staging,
// the dirty-rectangle query and whether the render thread draws. The present probe comes with the
// presenter.
// The level is what the last applied change left (the render thread owns the surface scale).
void present_stats(GlPresentStats* out) {
  const GlDynResStats s = gl_get_dynres_stats();
  *out = GlPresentStats{};
  out->max_level = gl_get_dynres_ceiling();
  out->level = s.changes && s.last_to > 0 ? s.last_to : (out->max_level ? out->max_level : g_glb.vram_scale);
  out->steps = s.changes;
  out->deferred = s.deferred;
  out->last_from = s.last_from;
  out->last_to = s.last_to;
  out->last_ms = s.total_ms;
  out->last_seed_ms = s.copy_reseed_ms;
  out->last_rects_ms = s.rects_back_ms;
  out->last_wide_ms = s.wide_ms;
  out->hr_reallocs = s.vram_reallocations;
  out->wide_reallocs = s.wide_reallocations;
}

// A match presents with OpenGL over the software raster: the raster at 1x stays the VRAM
// authority, so what the guest reads back (and the peers' digests) never comes from the GPU, and
// OpenGL draws the same commands at the user's scale only to present them.
int netplay_dual_raster() {
  if (!g_glb.context) return 0;
  renderer_select(kRendererOpenGL);
  set_cpu_auth_dual(1);
  const int s = g_host_video.requested_scale;
  renderer_set_scale(s < 1 ? 1 : s > 32 ? 32 : s);
  restage_vram_after_savestate();
  invalidate_present();
  set_present_backend_name("opengl");
  g_host_video.internal_scale = renderer_get_scale() > 0 ? renderer_get_scale() : 1;
  return g_host_video.internal_scale;
}

// Temporal blending as PSX_FRAME_INTERPOLATION or a mod asked for it, at the mod's rate, else at
// PSX_FRAME_INTERPOLATION_FPS (0 or 90 and above), else at the display's. Set before the render
// thread may start: that start is refused while blending is on.
void start_interpolation() {
  if (!g_pacing.frame_interpolation) return;
  int rate = g_host_options.interpolated_rate;
  if (rate == 0)
    if (long n = 0; env_integer(EnvVar::PSX_FRAME_INTERPOLATION_FPS, 0, 1000, &n) && n > 89) rate = int(n);
  const double guest = g_pacing.guest_interval_ms > 0.0 ? 1000.0 / g_pacing.guest_interval_ms : 59.94;
  if (set_interpolation(1, g_host_options.interpolation_blend, g_pacing.host_refresh_hz, rate, guest))
    set_interpolation_source(g_host_options.interpolation_source);
}

}  // namespace

void gl_video_interpolation_changed() {
  if (renderer_get_id() != kRendererOpenGL || !g_glb.context) return;
  set_interpolation_blend(g_host_options.interpolation_blend);
  if (!g_pacing.frame_interpolation) {
    set_interpolation_source(g_host_options.interpolation_source);
    return;
  }
  if (gl_is_threaded()) {
    std::printf("corvael: temporal blending needs the main thread's presents; the render thread draws, so it "
                "stays off until the next start\n");
    return;
  }
  start_interpolation();
}

namespace {

// The render thread adds to the totals as it times each frame (its frame count last): a read that
// saw the count change meanwhile is taken again.
void gpu_times(GlGpuTimes* out) {
  uint64_t discarded = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    gl_get_frame_timing(&out->frames, &out->busy_ns, &out->cpu_ns, &out->gpu_ns, &out->gpu_frames, &discarded);
    uint64_t again = 0, a = 0, b = 0, c = 0, d = 0, e = 0;
    gl_get_frame_timing(&again, &a, &b, &c, &d, &e);
    if (again == out->frames) return;
  }
}

// The back end's waits, in performance-counter ticks, from the cost totals it keeps while dynamic
// resolution is on. The first is the temporal cadence's waits between presents (the host's pacer
// does not wait while blending paces) plus the time the emulation thread waited for room in the
// render thread's queue (a full queue, or too many frames ahead: the render-cost governor takes it
// as the stall of the frame); the second the render passes, which fill the frame's spare time. The
// presents and swaps are not taken as waits: with a driver that does not block on vsync they are
// drawing time, and the load governor would find headroom the frame does not have.
void dynres_counters(GlDynresCounters* out) {
  *out = GlDynresCounters{};
  uint64_t cost[6] = {};
  gl_get_cost_totals(cost);
  GlRingStats st{};
  gl_ring_get_stats(&st);
  const double per_ns = double(SDL_GetPerformanceFrequency()) / 1e9;
  out->wait[0] = cost[kCostCadenceWait] + uint64_t(double(st.full_ns + st.throttle_ns) * per_ns);
  out->wait[1] = cost[kCostRenderPass];
  out->frames[0] = st.frames_consumed;
}

void frame_counters(GlFrameCounters* out) {
  *out = GlFrameCounters{};
  uint64_t max_ns = 0, cpu_ns = 0, gpu_ns = 0;
  gl_get_frame_timing(&out->measured, &max_ns, &cpu_ns, &gpu_ns, &out->gpu, &out->dropped);
}

const HostGlHooks kGlHooks = {
    .backend_active = gl_is_active,
    .get_dynres_level = dynres_level,
    .dyn_step = dyn_step,
    .get_present_stats = present_stats,
    .get_dynres_counters = dynres_counters,
    .get_gpu_times = gpu_times,
    .get_frame_counters = frame_counters,
    .render_thread_active = gl_is_threaded,
    .dynres_thread_mode = gl_request_frame_timing,
    .restage_vram = restage_vram_after_savestate,
    .invalidate_present = forget_present,
    .present_probe_reset = present_probe_reset,
    .present_probe_take = present_probe_take,
    .present_rect_dirty = present_rect_dirty,
    .set_scanlines = set_scanlines,
    .set_display_aspect = set_display_aspect,
    .reset_interpolation = gl_reset_interpolation,
    .interpolation_paced = [] { return g_gl_temporal.schedule_steps; },
    .set_frame_generation = switch_frame_generation,
    .netplay_dual_raster = netplay_dual_raster,
};
}  // namespace

int gl_video_start(SDL_Window* window, int vsync_interval) {
  set_swap_interval(vsync_interval);
  // The wish arms the scale-change resources at context creation (internal scale 2x or more).
  set_dynamic_resolution(g_dynres_config.request > 0 ? 1 : 0);
  set_display_aspect(g_host_video.aspect_num, g_host_video.aspect_den);
  if (gl_create_context(window)) {
    host_gl_install(&kGlHooks);
    framegen_set_hold_target(gl_dynres_hold_framegen);
    start_interpolation();
    g_host_video.internal_scale = renderer_get_scale() > 0 ? renderer_get_scale() : 1;
    return 1;
  }
  std::printf("corvael: OpenGL unavailable — falling back to software renderer\n");
  renderer_select(kRendererSoftware);
  const int scale = g_host_video.requested_scale < 4 ? g_host_video.requested_scale : 4;
  renderer_set_scale(scale < 1 ? 1 : scale);
  renderer_set_texture_filter(g_host_video.texture_filter);
  g_host_video.internal_scale = renderer_get_scale() > 0 ? renderer_get_scale() : 1;
  g_host_video.backend = kRendererSoftware;
  return 0;
}

void gl_video_effects(const std::string& path, float bloom) {
  post_aa(unsigned(g_host_video.aa_mode));
  post_shader(path.empty() ? nullptr : path.c_str());
  set_bloom(bloom);
}

int gl_video_start_hidden() {
  if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) {
    std::fprintf(stderr, "corvael: hidden OpenGL SDL init failed: %s\n", SDL_GetError());
    return 1;
  }
  g_host_video.sdl_video_up = 1;
  set_gl_context_attributes();
  s_hidden_window =
      SDL_CreateWindow("corvael hidden OpenGL validation", 640, 480, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  if (!s_hidden_window) {
    std::fprintf(stderr, "corvael: hidden OpenGL window failed: %s\n", SDL_GetError());
    return 1;
  }
  set_swap_interval(0);
  const bool hidden = (SDL_GetWindowFlags(s_hidden_window) & SDL_WINDOW_HIDDEN) != 0;
  if (!gl_create_context(s_hidden_window) || renderer_get_id() != kRendererOpenGL || !hidden) {
    std::fprintf(stderr, "corvael: hidden OpenGL validation unavailable; refusing fallback\n");
    gl_video_teardown();
    return 1;
  }
  g_host_video.internal_scale = renderer_get_scale() > 0 ? renderer_get_scale() : 1;
  std::printf("corvael: hidden OpenGL headless enabled (backend=opengl hidden=1 audio=0 controllers=0)\n");
  return 0;
}

void gl_video_present(const uint32_t* pixels, int width, int height, int movie, int four_three) {
  present_d24(movie);
  present(pixels, width, height, movie, four_three ? 1 : 0, 0);
}

void gl_video_present_area(int x, int y, int width, int height, int linear, int four_three) {
  present_d24(0);
  gl_present_area(x, y, width, height, linear, four_three ? 1 : 0);
}

int gl_video_present_wide(int key, int y, int height, int linear) {
  present_d24(0);
  return gl_present_wide(key, y, height, linear ? 1 : 0);
}

void gl_video_invalidate() { invalidate_present(); }

void gl_video_present_blank() { present_blank(); }

void gl_video_teardown() {
  host_gl_install(nullptr);
  framegen_set_hold_target(nullptr);
  gl_shutdown();
  stop_game_menu_provider();  // its ImGui renderer still needs the context
  gl_destroy_context();
  if (s_hidden_window) SDL_DestroyWindow(s_hidden_window);
  s_hidden_window = nullptr;
}
