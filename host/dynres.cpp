// Host side of the dynamic-resolution governors.
#include "host/dynres.h"

#include <SDL3/SDL.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "clock/mdec.h"
#include "config/env_table.h"
#include "core/function_entry.h"
#include "geometry/display_geometry.h"
#include "host/env_number.h"
#include "host/fast_forward.h"
#include "host/gl_hooks.h"
#include "host/video_setup.h"
#include "netplay/netplay_entry.h"
#include "overlay/compile_backend.h"

DynresState g_dynres;
DynresConfig g_dynres_config;
uint64_t g_dynres_pacer_wait_ticks;
double g_dynres_target_interval_ms;

namespace {
uint64_t sdl_counter() { return SDL_GetPerformanceCounter(); }
uint64_t sdl_frequency() { return SDL_GetPerformanceFrequency(); }
uint64_t (*s_counter)() = sdl_counter;
uint64_t (*s_frequency)() = sdl_frequency;
void (*s_facts)(DynresFrameFacts*);

double seconds_now() {
  const uint64_t f = s_frequency();
  return f ? double(s_counter()) / double(f) : 0.0;
}

int display_height() {
  if (g_dynres_config.display_height >= 0) return g_dynres_config.display_height;
  const SDL_DisplayID id = SDL_GetPrimaryDisplay();
  const SDL_DisplayMode* m = id ? SDL_GetCurrentDisplayMode(id) : nullptr;
  if (!m) return 0;
  const double density = m->pixel_density > 0 ? m->pixel_density : 1.0;
  return int(m->h * density + 0.5);
}

int current_level() { return gl_present_stats().level; }

// Times dyn_step and books a change for the next frame's measurement.
void timed_step(int level) {
  if (!host_gl().dyn_step) return;
  const int from = current_level();
  const uint64_t a = s_counter();
  const int changed = host_gl().dyn_step(level);
  const uint64_t ticks = s_counter() - a;
  if (!changed) return;
  const uint64_t f = s_frequency();
  const double secs = f ? double(ticks) / double(f) : 0.0;
  DynresState& d = g_dynres;
  dynres_smooth(&d.load, secs);
  d.step_ticks += ticks;
  d.stepped = true;
  d.step_from = from;
  d.step_to = level;
  d.step_ms = secs * 1000.0;
}

void default_facts(DynresFrameFacts* out) {
  *out = DynresFrameFacts{};
  // Without a known entry point (no game.toml) the whole run counts as the game.
  out->game_entered = guest_game_entered != 0 || g_fn_entry.game_entry_addr == 0;
  out->fast_forward = is_fast_forward_active();
  DisplayGeometry g{};
  get_display_geometry(&g);
  out->fmv_or_no_display = g.disabled || g.depth24 || g.width == 0 || g.height == 0 || mdec_recently_active(2);
  const OverlayBackendOps* ov = get_overlay_backend();
  out->overlay_compile = ov && ov->is_running && ov->is_running();
  out->replay = netplay_replaying() != 0;
  if (g_host_window) SDL_GetWindowSizeInPixels(g_host_window, &out->window_w, &out->window_h);
}

int active_ceiling() { return gl_render_thread_running() ? g_dynres.cost.ceiling : g_dynres.load.ceiling; }
}  // namespace

void dynres_set_clock(uint64_t (*counter)(), uint64_t (*frequency)()) {
  s_counter = counter ? counter : sdl_counter;
  s_frequency = frequency ? frequency : sdl_frequency;
}

void dynres_set_facts_source(void (*facts)(DynresFrameFacts*)) { s_facts = facts; }

void dynres_request_savestate_hold() { g_dynres.pending_savestate_hold = 2.0; }

void dynres_setup() {
  DynresState& d = g_dynres;
  if (d.trace) std::fclose(d.trace);
  d = DynresState{};
  DynresConfig& cfg = g_dynres_config;
  const int c = host_gl().get_dynres_level ? host_gl().get_dynres_level() : 0;
  cfg.settings_level = c > 0 ? c : 0;
  cfg.requested_level = -1;
  if (!gl_backend_active() || c <= 1) {
    if (cfg.request > 0 && gl_backend_active())
      std::printf("corvael: dynamic resolution off: the internal scale is fixed here (1x, the high-resolution "
                  "window, or dual raster)\n");
    return;
  }
  int step = cfg.lines_per_step;
  if (step <= 0) {
    std::fprintf(stderr, "corvael: ignoring invalid dynamic resolution lines per step %d (using 240)\n", step);
    step = 240;
  }
  int target = cfg.min_lines;
  if (target == -1) target = cfg.target_lines ? cfg.target_lines : display_height();
  int floor = 1;
  if (!(target <= 1 || target <= step)) {
    floor = (target + step - 1) / step;
    if (floor > c) floor = c;
  }
  if (floor > c) floor = c;
  dynres_load_start(&d.load, nullptr, floor, c, c);
  dynres_cost_start(&d.cost, nullptr, floor, c, c);
  d.floor = floor;
  d.ceiling = c;
  d.active = floor < c;
  if (const long force = env_integer_or(EnvVar::PSX_DYNRES_FORCE, 0, INT_MAX, 0); force > 0) {
    d.active = true;
    d.force_level = int(force);
    cfg.requested_level = d.force_level;
    const int level = dynres_load_force(&d.load, d.force_level);
    dynres_cost_force(&d.cost, d.force_level);
    if (host_gl().dyn_step) host_gl().dyn_step(level);
  }
  if (const char* path = env_raw(EnvVar::PSX_DYNRES_TRACE); path && path[0]) {
    d.trace = std::fopen(path, "w");
    if (d.trace) std::fputs("t_s,level,load,late,vblank_hz,decision\n", d.trace), std::fflush(d.trace);
  }
  d.t0 = seconds_now();
  std::printf("corvael: dynamic resolution %s: %dx..%dx (%d..%d lines)%s\n", d.active ? "on" : "inert (floor = ceiling)",
              floor, c, floor * step, c * step,
              d.active ? "" : "; it steps only between dynamic_resolution_min and a higher internal_resolution");
}

void dynres_governor_step() {
  DynresState& d = g_dynres;
  if (!d.active || !gl_backend_active()) return;
  const uint64_t now = s_counter();
  const uint64_t freq = s_frequency() ? s_frequency() : 1;
  GlDynresCounters counters{};
  if (host_gl().get_dynres_counters) host_gl().get_dynres_counters(&counters);
  if (!d.measured_once) {
    d.measured_once = true;
    d.prev_counter = now;
    d.prev_pacer_wait = g_dynres_pacer_wait_ticks;
    d.prev_counters = counters;
    d.step_ticks = 0;
    return;
  }
  const double fq = double(freq);
  const double interval = double(now - d.prev_counter) / fq;
  const double target = (g_dynres_target_interval_ms > 0 ? g_dynres_target_interval_ms : 1000.0 / 59.94) / 1000.0;
  const double pacer_wait = double(g_dynres_pacer_wait_ticks - d.prev_pacer_wait) / fq;
  double waits[3];
  for (int i = 0; i < 3; ++i) waits[i] = double(counters.wait[i] - d.prev_counters.wait[i]) / fq;
  const uint64_t n = counters.frames[2] - d.prev_counters.frames[2];
  if (n > 1) waits[2] *= double(n - 1) / double(n);
  if (interval > target * d.load.tuning.late_factor && waits[0] <= 0) waits[1] = 0;
  d.prev_counter = now;
  d.prev_pacer_wait = g_dynres_pacer_wait_ticks;
  d.prev_counters = counters;
  const double step_secs = double(d.step_ticks) / fq;
  d.step_ticks = 0;
  const double t = double(now) / fq;

  if (d.stepped) {
    d.stepped = false;
    d.interval_after_step_ms = 1000.0 * interval;
    if (d.trace)
      std::fprintf(d.trace, "%.3f,%d,,,,step %d->%d %.2f ms interval %.2f ms\n", t - d.t0, d.step_to, d.step_from,
                   d.step_to, d.step_ms, d.interval_after_step_ms);
    if (d.trace) std::fflush(d.trace);
  }

  // Holds: later rules override earlier ones.
  DynresFrameFacts facts{};
  (s_facts ? s_facts : default_facts)(&facts);
  const char* reason = nullptr;
  double hold = 0.0;
  bool restart = false;
  bool replay_or_resize_fired = false;
  if (!facts.game_entered) {
    reason = "boot";
    hold = 0.0;
    restart = true;
  } else if (!d.game_entered_seen) {
    reason = "game entry";
    hold = 5.0;
  }
  d.game_entered_seen = facts.game_entered;
  if (facts.fast_forward) reason = "fast-forward", hold = 1.0, restart = true;
  if (facts.fmv_or_no_display) reason = "FMV or no display", hold = 1.0, restart = true;
  if (facts.overlay_compile) reason = "overlay compile", hold = 1.0, restart = true;
  if (facts.replay) reason = "resim", hold = 1.0, restart = true, replay_or_resize_fired = true;
  if (d.window_seen && (facts.window_w != d.window_w || facts.window_h != d.window_h)) {
    reason = "window resize";
    hold = 1.0;
    replay_or_resize_fired = true;
  }
  d.window_seen = true;
  d.window_w = facts.window_w;
  d.window_h = facts.window_h;
  if (d.pending_savestate_hold > 0) {
    hold = hold > d.pending_savestate_hold ? hold : d.pending_savestate_hold;
    reason = "savestate load";
    d.pending_savestate_hold = 0;
  }

  // The governor in charge follows the render thread.
  const int threaded = gl_render_thread_running();
  bool run_cost = threaded != 0;
  if (threaded && !d.thread_seen) {
    if (host_gl().dynres_thread_mode) host_gl().dynres_thread_mode(1);
    if (host_gl().get_gpu_times) host_gl().get_gpu_times(&d.prev_gpu);
    d.decision_gpu = d.prev_gpu;
    dynres_cost_start(&d.cost, &d.cost.tuning, d.floor, d.ceiling, current_level() ? current_level() : d.ceiling);
    if (d.force_level > 0) dynres_cost_force(&d.cost, d.force_level);
    if (hold < 1.0) hold = 1.0;
    if (reason && (!std::strcmp(reason, "game entry") || !std::strcmp(reason, "savestate load"))) hold = 0.5;
    if (!reason) reason = "render thread started";
  } else if (!threaded && d.thread_seen) {
    if (host_gl().dynres_thread_mode) host_gl().dynres_thread_mode(0);
    dynres_load_start(&d.load, &d.load.tuning, d.floor, d.ceiling, current_level() ? current_level() : d.ceiling);
    if (d.force_level > 0) dynres_load_force(&d.load, d.force_level);
    if (hold < 1.0) hold = 1.0;
    d.status = reason ? reason : "render thread stopped";
  }
  d.thread_seen = threaded;

  int level;
  if (!run_cost) {
    if (hold > 0) dynres_load_hold(&d.load, t, hold);
    if (hold > 0 && reason) d.status = reason;
    else if (t >= d.load.hold_until) d.status.clear();
    const double busy = interval - pacer_wait - waits[0] - waits[1] - waits[2] - step_secs;
    const DynResSample sample{target, interval, busy, restart ? 1 : 0};
    const uint64_t before = d.load.windows + d.load.downs + d.load.ups + d.load.undos;
    level = dynres_load_step(&d.load, &sample, t);
    const uint64_t after = d.load.windows + d.load.downs + d.load.ups + d.load.undos;
    if (d.trace && after != before) {
      std::fprintf(d.trace, "%.3f,%d,%.3f,%d,%.2f,%s\n", t - d.t0, level, d.load.load, d.load.late, d.load.vblank_hz,
                   d.load.last_decision_time == t ? d.load.last_reason : "");
      std::fflush(d.trace);  // a row a window at most: readers see it while the game runs
    } else if (d.trace && d.load.gap_run > 0) {
      // A frame past the gap limit (a pause or a stall) holds the judging: said too, so that a
      // run whose frames were all stalls reads apart from a governor that never ran.
      std::fprintf(d.trace, "%.3f,%d,,,,gap %.1f ms\n", t - d.t0, level, 1000.0 * interval);
      std::fflush(d.trace);
    }
  } else {
    const bool cut = reason && (!std::strcmp(reason, "game entry") || !std::strcmp(reason, "savestate load"));
    if (cut && hold > 0.5 && !replay_or_resize_fired) hold = 0.5;
    if (reason && (!std::strcmp(reason, "savestate load") || !std::strcmp(reason, "game entry") ||
                   !std::strcmp(reason, "window resize")))
      dynres_cost_arm_descent(&d.cost);
    if (hold > 0) dynres_cost_hold(&d.cost, t, hold);
    if (hold > 0 && reason) d.status = reason;
    else if (t >= d.cost.hold_until) d.status.clear();
    GlGpuTimes gpu{};
    if (host_gl().get_gpu_times) host_gl().get_gpu_times(&gpu);
    const uint64_t frames = gpu.frames - d.prev_gpu.frames;
    const double cost = double(gpu.busy_ns - d.prev_gpu.busy_ns) * 1e-9;
    d.prev_gpu = gpu;
    const DynResCostSample sample{target, interval, int32_t(frames), frames ? cost : -1.0, waits[0],
                                  restart ? 1 : 0, -1.0};
    const int before_level = d.cost.level;
    const uint64_t before = d.cost.windows;
    level = dynres_cost_step(&d.cost, &sample, t);
    if (level < before_level) framegen_hold(0, 0.25);
    else if (d.cost.bp_share >= 1.0 - d.cost.tuning.margin) framegen_hold(1, 0.1);
    if (d.cost.windows != before) {
      const GlGpuTimes& b = d.decision_gpu;
      const uint64_t timed = gpu.frames - b.frames, gpu_timed = gpu.gpu_frames - b.gpu_frames;
      d.cpu_ms = timed ? double(gpu.cpu_ns - b.cpu_ns) * 1e-6 / double(timed) : 0.0;
      d.gpu_ms = gpu_timed ? double(gpu.gpu_ns - b.gpu_ns) * 1e-6 / double(gpu_timed) : 0.0;
      d.decision_gpu = gpu;
    }
    if (d.trace && d.cost.windows != before) {
      if (!d.cost_header_written) {
        d.cost_header_written = true;
        std::fputs("# render thread: t_s,level,load,bp_share,guest_hz,cpu_ms,gpu_ms,guest_bound,decision\n", d.trace);
      }
      std::fprintf(d.trace, "%.3f,%d,%.3f,%.3f,%.2f,%.2f,%.2f,%d,%s\n", t - d.t0, level, d.cost.load,
                   d.cost.bp_share, d.cost.guest_hz, d.cpu_ms, d.gpu_ms,
                   d.cost.guest_bound, d.cost.last_decision_time == t ? d.cost.last_reason : "");
      std::fflush(d.trace);
    }
  }
  dynres_apply_level(level);
}

void dynres_apply_level(int level) {
  if (current_level() == level) return;
  timed_step(level);
}

int force_dynres_level(int level) {
  DynresState& d = g_dynres;
  if (!d.active) return -1;
  const int answer = gl_render_thread_running() ? dynres_cost_force(&d.cost, level) : dynres_load_force(&d.load, level);
  d.force_level = level > 0 ? level : 0;
  g_dynres_config.requested_level = level > 0 ? answer : -1;
  if (answer != current_level()) timed_step(answer);
  return answer;
}

void render_thread_stats(int* on, int* level, int* floor, int* max_level) {
  const GlPresentStats s = gl_present_stats();
  if (on) *on = g_dynres.active ? 1 : 0;
  if (level) *level = s.level;
  if (floor) *floor = g_dynres.active ? g_dynres.floor : 0;
  if (max_level) *max_level = s.max_level;
}

size_t dynres_json(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  const DynresState& d = g_dynres;
  const double now = seconds_now();
  const bool threaded = gl_render_thread_running() != 0;
  const GlPresentStats ps = gl_present_stats();
  char blocked[256] = "";
  if (d.active) {
    size_t at = 0;
    for (int lv = d.floor; lv <= active_ceiling(); ++lv) {
      const double s = threaded ? dynres_cost_up_blocked(&d.cost, lv, now) : dynres_load_up_blocked(&d.load, lv, now);
      if (s <= 0) continue;
      char item[32];
      const int n = std::snprintf(item, sizeof item, "%s\"%d\":%.1f", at ? "," : "", lv, s);
      if (n <= 0 || at + size_t(n) > 231) break;
      std::memcpy(blocked + at, item, size_t(n) + 1);
      at += size_t(n);
    }
  }
  const int requested = g_dynres_config.requested_level >= 0 ? g_dynres_config.requested_level
                                                             : g_dynres_config.settings_level;
  const int lines = g_dynres_config.lines_per_step > 0 ? g_dynres_config.lines_per_step : 240;
  const int floor = d.active ? d.floor : 0;
  int n;
  if (threaded) {
    const DynResCostGovernor& g = d.cost;
    GlFrameCounters fc{};
    if (host_gl().get_frame_counters) host_gl().get_frame_counters(&fc);
    const double hold_s = g.hold_until - now > 0 ? g.hold_until - now : 0.0;
    const double down_s = g.down_blocked_until - now > 0 ? g.down_blocked_until - now : 0.0;
    n = std::snprintf(
        buffer, size,
        "\"mode\":\"render_thread\",\"enabled\":%d,\"requested\":%d,\"ceiling\":%d,\"floor\":%d,\"level\":%d,"
        "\"internal_lines\":%d,\"forced\":%d,\"load\":%.3f,\"budget\":%.3f,\"bp_share\":%.3f,\"guest_hz\":%.2f,"
        "\"cpu_ms\":%.3f,\"gpu_ms\":%.3f,\"guest_bound\":%d,\"over\":%d,\"scaled_share\":%.3f,\"hold\":\"%s\","
        "\"hold_s\":%.2f,\"last_reason\":\"%s\",\"downs\":%llu,\"ups\":%llu,\"undos\":%llu,\"relapses\":%llu,"
        "\"windows\":%llu,\"held_windows\":%llu,\"guest_bound_windows\":%llu,\"thin_windows\":%llu,\"steps\":%llu,"
        "\"last_from\":%d,\"last_to\":%d,\"last_ms\":%.3f,\"frames_measured\":%llu,\"gpu_frames\":%llu,"
        "\"frames_dropped\":%llu,\"down_blocked_s\":%.1f,\"up_blocked\":{%s},\"fast_downs\":%llu,"
        "\"descent_armed\":%d",
        d.active ? 1 : 0, requested, ps.max_level, floor, ps.level, ps.level * lines, g.forced, g.load,
        1.0 - g.tuning.margin, g.bp_share, g.guest_hz, d.cpu_ms, d.gpu_ms, g.guest_bound, g.over, g.scaled_share,
        d.status.c_str(), hold_s, g.last_reason ? g.last_reason : "", (unsigned long long)g.downs,
        (unsigned long long)g.ups, (unsigned long long)g.undos, (unsigned long long)g.relapses,
        (unsigned long long)g.windows, (unsigned long long)g.held_windows, (unsigned long long)g.guest_bound_windows,
        (unsigned long long)g.thin_windows, (unsigned long long)ps.steps, ps.last_from, ps.last_to, ps.last_ms,
        (unsigned long long)fc.measured, (unsigned long long)fc.gpu, (unsigned long long)fc.dropped, down_s, blocked,
        (unsigned long long)g.fast_downs, g.descent_armed);
  } else {
    const DynResGovernor& g = d.load;
    const double hold_s = g.hold_until - now > 0 ? g.hold_until - now : 0.0;
    const double down_s = g.down_blocked_until - now > 0 ? g.down_blocked_until - now : 0.0;
    n = std::snprintf(
        buffer, size,
        "\"enabled\":%d,\"requested\":%d,\"ceiling\":%d,\"floor\":%d,\"level\":%d,\"internal_lines\":%d,"
        "\"forced\":%d,\"load\":%.3f,\"late\":%d,\"vblank_hz\":%.2f,\"scaled_share\":%.3f,\"hold\":\"%s\","
        "\"hold_s\":%.2f,\"last_reason\":\"%s\",\"downs\":%llu,\"ups\":%llu,\"undos\":%llu,\"relapses\":%llu,"
        "\"windows\":%llu,\"held_windows\":%llu,\"steps\":%llu,\"deferred\":%llu,\"last_from\":%d,\"last_to\":%d,"
        "\"last_ms\":%.3f,\"last_interval_ms\":%.3f,\"last_prep_ms\":%.3f,\"last_seed_ms\":%.3f,"
        "\"last_rects_ms\":%.3f,\"last_wide_ms\":%.3f,\"hr_reallocs\":%llu,\"wide_reallocs\":%llu,"
        "\"step_cost_ms\":%.3f,\"down_blocked_s\":%.1f,\"up_blocked\":{%s}",
        d.active ? 1 : 0, requested, ps.max_level, floor, ps.level, ps.level * lines, g.forced, g.load, g.late,
        g.vblank_hz, g.scaled_share, d.status.c_str(), hold_s, g.last_reason ? g.last_reason : "",
        (unsigned long long)g.downs, (unsigned long long)g.ups, (unsigned long long)g.undos,
        (unsigned long long)g.relapses, (unsigned long long)g.windows, (unsigned long long)g.held_windows,
        (unsigned long long)ps.steps, (unsigned long long)ps.deferred, ps.last_from, ps.last_to, ps.last_ms,
        d.interval_after_step_ms, ps.last_prep_ms, ps.last_seed_ms, ps.last_rects_ms, ps.last_wide_ms,
        (unsigned long long)ps.hr_reallocs, (unsigned long long)ps.wide_reallocs, g.step_cost * 1000.0, down_s,
        blocked);
  }
  if (n < 0) return 0;
  return size_t(n) < size ? size_t(n) : size - 1;
}
