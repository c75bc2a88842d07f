// The frame-generation planner at a present record, the breaker and the statistics JSON.
#include <SDL3/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render_gl/gl_backend.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_fg_reproject.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_hires.h"
#include "render_gl/gl_ring.h"
#include "render_gl/gl_threaded.h"
#include "render_gl/gl_wide.h"

GlFgPlanner g_gl_fg_plan;
GlFgPresentCopy g_gl_fg_present_copy;
GlFgKept g_gl_fg_kept;

namespace {

// The render thread's own clock: the ring's timer deadlines and the generated frames' times use it.
uint64_t monotonic_ns() { return gl_monotonic_ns(); }

constexpr GlFgServices kDefaultServices = {fg_gather_views, fg_build_reprojection, fg_timer, monotonic_ns,
                                           gl_present_record_body};

double now_s() { return double(g_gl_fg_services.now_ns()) / 1e9; }

void setup_breaker(GlFgPlanner& p) {
  const int m = g_gl_fg.method;
  if (p.breaker_method == m) return;
  if (m == 0)
    fg_init_pacing(&p.breaker, 0.5, 8.0, 2.0);
  else
    fg_init_pacing(&p.breaker, 0.1, 1.0, 1.0);
  p.breaker_method = m;
}

void lower_ceiling(GlFgPlanner& p, double now) {
  fg_lower_ceiling(&p.ceiling, p.cycle_open ? p.cycle_progress : p.planned, now);
}

// Room for the solver's placements and the predicted positions of `records` records.
bool reserve_work(GlFgPlanner& p, uint32_t records) {
  if (records <= p.work_capacity && p.placements) return true;
  uint32_t cap = p.work_capacity ? p.work_capacity : 1024;
  while (cap < records) {
    if (cap > 0x7FFFFFFFu / 64) return false;
    cap *= 2;
  }
  auto* pl = static_cast<FgVertexPlacement*>(std::realloc(p.placements, size_t(cap) * 3 * sizeof(FgVertexPlacement)));
  if (pl) p.placements = pl;
  auto* px = static_cast<float*>(std::realloc(p.predicted_x, size_t(cap) * 3 * sizeof(float)));
  if (px) p.predicted_x = px;
  auto* py = static_cast<float*>(std::realloc(p.predicted_y, size_t(cap) * 3 * sizeof(float)));
  if (py) p.predicted_y = py;
  if (!pl || !px || !py) return false;
  p.work_capacity = cap;
  return true;
}

// Step 14: the plain present, or the stale skip.
void finish_plain(GlFgPlanner& p, uint16_t op, const void* payload, uint32_t bytes, int skip) {
  if (!skip) {
    p.skipped_mark = 0;
    if (g_gl_fg_services.present) g_gl_fg_services.present(op, payload, bytes);
  } else {
    ++p.stale;
    p.skipped_mark = 1;
  }
}

void close_cycle(GlFgPlanner& p) {
  g_fg_plan.planned = 0;
  if (!p.cycle_open) return;
  if (p.cycle_target <= p.cycle_progress) ++p.flushed;
  p.cycle_open = 0;
  if (g_gl_fg_held.show) fg_show_held_frame();
}

void note_view(const int32_t v[4]) {
  GlFrameGen& f = g_gl_fg;
  for (int i = 0; i < f.view_count; ++i)
    if (std::memcmp(f.views[i], v, 16) == 0) return;
  for (int i = 0; i < f.view_count; ++i)
    if (f.views[i][0] == v[0] && f.views[i][1] == v[1]) {
      f.views[i][2] = v[2], f.views[i][3] = v[3];
      return;
    }
  if (f.view_count == 4) {
    std::memmove(f.views[0], f.views[1], 3 * sizeof f.views[0]);
    f.view_count = 3;
    f.current_view = -1;
  }
  std::memcpy(f.views[f.view_count++], v, 16);
}

}  // namespace

GlFgServices g_gl_fg_services = kDefaultServices;
void gl_fg_close_cycle() { close_cycle(g_gl_fg_plan); }
void gl_fg_services_reset() { g_gl_fg_services = kDefaultServices; }

void gl_fg_planner_reset() {
  GlFgPlanner& p = g_gl_fg_plan;
  std::free(p.placements);
  std::free(p.predicted_x);
  std::free(p.predicted_y);
  p = GlFgPlanner{};
  p.breaker_method = -1;
  p.vblanks_per_flip = 1;
  p.hold_reason = "";
  fg_init_stats(&p.stats, 2.0, 16.0);
  fg_init_window(&p.ceiling, 15, 2.0);
  setup_breaker(p);
  g_fg_plan = FgPlan{};
  gl_fg_install_timer_host();
}

void fg_trip_breaker(const char* reason) {
  GlFgPlanner& p = g_gl_fg_plan;
  if (reason && reason[0] == 'g')
    ++p.trips_late;
  else
    ++p.trips_backed_up;
  setup_breaker(p);
  const double now = now_s();
  fg_pacing_hold(&p.breaker, reason, now);
  lower_ceiling(p, now);
}

void gl_fg_widen_solved_views(FgSolveResult* r, int width, float margin) {
  if (!r || margin <= 0) return;
  for (uint32_t v = 0; v < r->views && v < 4; ++v) {
    float* rc = r->view[v].view_rect;
    if (rc[0] <= 0 && rc[2] >= float(width - 1)) rc[0] -= margin, rc[2] += margin;
  }
}

namespace {

// The steps of gl_fg_plan_present, in its order.

// Flips and dups: a present of the view already shown is a dup, finished as a plain present
// (true: nothing more to do); another view is a flip, which closes the open cycle.
bool note_flip(GlFgPlanner& p, uint16_t op, const void* payload, uint32_t bytes, const int32_t view[4], int skip) {
  ++p.presents_since_flip;
  if (!p.have_origin) {
    close_cycle(p);
    ++p.flips;
    p.vblanks_per_flip = 1;
  } else if (p.origin[0] == view[0] && p.origin[1] == view[1]) {
    ++p.dups;
    if (p.cycle_open) {
      p.skipped_mark = 0;
      return true;
    }
    finish_plain(p, op, payload, bytes, skip);
    return true;
  } else {
    ++p.flips;
    close_cycle(p);
    p.vblanks_per_flip = p.presents_since_flip - 1 < 4 ? p.presents_since_flip - 1 : 4;
    if (p.vblanks_per_flip < 1) p.vblanks_per_flip = 1;
  }
  p.presents_since_flip = 1;
  p.have_origin = 1;
  p.origin[0] = view[0], p.origin[1] = view[1];
  return false;
}

// The breaker's and the ceiling's findings at this flip: a late guest, a backed-up queue and a
// skipped present trip or lower them only while frames are being generated (fresh).
void judge_pacing(GlFgPlanner& p, const GlFrameGen& f, uint64_t start_ns, double now, double rate, int skip) {
  const bool fresh = p.last_generated_ns && start_ns - p.last_generated_ns < 500000000ull;
  if (p.guest_late) {
    p.guest_late = 0;
    if (!fresh || (f.method == 1 && p.gen_cpu_ms < 3.0))
      ++p.ignored_late;
    else
      fg_trip_breaker("guest late");
  }
  const double limit = p.vblanks_per_flip * 0.25 / rate;
  const double d = p.backpressure_s;
  p.backpressure_s = 0;
  if (d > limit) {
    if (fresh)
      fg_trip_breaker("queue backed up");
    else
      ++p.ignored_bp;
  } else if (d > 0) {
    ++p.ignored_bp;
  }
  if (skip && fresh) {
    ++p.trips_behind;
    lower_ceiling(p, now);
  }
  setup_breaker(p);
}

// Why no frame can be generated between the two complete lists (null: one can); false when the
// present was refused for a changed display size, which sets its own message.
bool no_plan_reason(GlFgPlanner& p, const GlFgSlot* newer, const GlFgSlot* older, const char*& why) {
  why = nullptr;
  if (!newer)
    why = "newer list is another buffer";
  else if (!older || !older->complete)
    why = "older list invalid";
  else if (!newer->complete)
    why = "newer list invalid";
  if (!why && (older->display[2] != newer->display[2] || older->display[3] != newer->display[3])) {
    std::snprintf(p.noplan_why, sizeof p.noplan_why, "display size changed %dx%d@%d,%d -> %dx%d@%d,%d",
                  older->display[2], older->display[3], older->display[0], older->display[1], newer->display[2],
                  newer->display[3], newer->display[0], newer->display[1]);
    return false;
  }
  if (!why && older->wide_width != newer->wide_width) why = "wide width changed";
  // The native-wide surfaces are at the displayed scale; outside the high-resolution window (whose
  // wide target takes the window scale) a generated frame is drawn from one only while the VRAM
  // surface has that scale too, so not between two dynamic-resolution steps: planning one then
  // would only hold its real frames back.
  if (!why && newer->wide && !g_glb.hires_window &&
      (g_glb.effective_scale > 1 ? g_glb.effective_scale : 1) != (g_glb.vram_scale > 1 ? g_glb.vram_scale : 1))
    why = "widened display at another scale";
  if (!why && older->scale < 1) why = "no scale";
  return true;
}

// How many frames to generate before the next real one (0: none), by the pacing breaker, the
// dynamic-resolution hold and the cost estimate against the budget.
int planned_count(GlFgPlanner& p, const GlFrameGen& f, double now, double interval, int skip, bool& holding,
                  bool& dyn_hold) {
  int planned = 0;
  holding = !fg_pacing_due(&p.breaker, now);
  dyn_hold = p.hold_until_s > now;
  if (f.forced) {
    planned = (p.cadence > 2 ? p.cadence : 2) - 1;
  } else if (!holding && !dyn_hold && !skip) {
    const double estimate = fg_cost_estimate(&p.stats, now, p.budget);
    const int ceiling = fg_window_advance(&p.ceiling, now);
    const double gen_cost = estimate > 0 ? f.swap_avg_s + estimate : 0;
    const double frate = fg_aligned_rate(interval, f.refresh_hz);
    const int n = fg_plan_generated_count(ceiling, interval, frate, p.real_cost, gen_cost, 0.85);
    if (n > 0) planned = n;
  }
  return planned;
}

// The camera solve between the two lists; reference: the list the reprojection starts from.
int solve_views(GlFgPlanner& p, const GlFrameGen& f, GlFgSlot* newer, GlFgSlot* older, GlFgSlot*& reference) {
  CameraSolverTuning tuning;
  fg_init_solver_tuning(&tuning);
  if (f.method == 1) {
    tuning.min_inlier_ratio = 0.3f;
    tuning.partial_views = 1;
    tuning.mode = 1;
  }
  reference = newer;
  FgSolveResult& r = p.solve;
  int found;
  if (f.method == 0) {
    found = g_gl_fg_services.gather_views(&newer->list, &older->list, &tuning, &r, p.placements);
    // The older frame is the base when the camera moves forward from it, judged by the view with
    // the most vertices.
    if (found) {
      const int k = fg_main_view(&r);
      if (k >= 0 && r.view[k].translation[2] > 0)
        reference = older;
      else
        found = 0;
    }
    if (!found) {
      found = g_gl_fg_services.gather_views(&older->list, &newer->list, &tuning, &r, p.placements);
      reference = newer;
    }
  } else {
    found = g_gl_fg_services.gather_views(&older->list, &newer->list, &tuning, &r, p.placements);
  }
  return found;
}

// The real present, from a copy that the generated frames keep; false when no copy could be made.
bool present_from_copy(uint16_t op, const void* payload, uint32_t bytes) {
  if (bytes > g_gl_fg_present_copy.capacity) {
    auto* c = static_cast<uint8_t*>(std::realloc(g_gl_fg_present_copy.bytes, bytes));
    if (!c) return false;
    g_gl_fg_present_copy.bytes = c, g_gl_fg_present_copy.capacity = bytes;
  }
  if (bytes) std::memcpy(g_gl_fg_present_copy.bytes, payload, bytes);
  g_gl_fg_present_copy.op = op, g_gl_fg_present_copy.used = bytes;
  g_gl_fg_present_copy.planned_mark = 1;
  g_gl_fg_held.show = 0;
  if (g_gl_fg_services.present) g_gl_fg_services.present(op, g_gl_fg_present_copy.bytes, bytes);
  g_gl_fg_present_copy.planned_mark = 0;
  return true;
}

// The generation cycle this present opens: `planned` frames, spaced over the flip's interval.
void open_cycle(GlFgPlanner& p, const GlFrameGen& f, int planned, uint64_t start_ns, double interval) {
  p.cycle_open = 1;
  p.cycle_target = 1;
  p.cycle_progress = planned;
  p.cycle_slots[0] = f.before_last, p.cycle_slots[1] = f.last_complete;
  p.cycle_start_ns = start_ns;
  p.cycle_interval_ns = uint64_t(interval * 1e9);
  p.cycle_spacing_ns = uint64_t(fg_present_interval(planned, interval, f.refresh_hz) * 1e9);
  if (!(p.cycle_next_ns >= start_ns && p.cycle_next_ns <= start_ns + p.cycle_spacing_ns)) p.cycle_next_ns = start_ns;
  fg_plan_start(&g_fg_plan, planned, start_ns, p.cycle_interval_ns, p.cycle_spacing_ns, gl_frames_received(),
                p.base_is_older, f.forced);
  if (const uint64_t deadline = g_gl_fg_services.timer(nullptr, g_gl_fg_services.now_ns()))
    gl_ring_timer_hint(deadline);
}

}  // namespace

int gl_fg_plan_present(uint16_t op, const void* payload, uint32_t bytes, const int32_t view[4], int skip) {
  GlFgPlanner& p = g_gl_fg_plan;
  GlFrameGen& f = g_gl_fg;
  if (p.breaker_method < 0) gl_fg_planner_reset();
  const uint64_t start_ns = g_gl_fg_services.now_ns();
  const double now = double(start_ns) / 1e9;
  if (f.views_reset_pending) {
    f.views_reset_pending = 0;
    for (int i = 0; i < 4; ++i)
      if (i != f.current_slot) f.slots[i].complete = 0;
    p.have_origin = 0;
    f.drop_next_capture = 1;
  }
  note_view(view);

  // Flips and dups.
  if (note_flip(p, op, payload, bytes, view, skip)) return 0;

  // The capture of the view just presented is complete.
  if (f.current_view >= 0 && f.current_view < f.view_count && f.views[f.current_view][0] == view[0] &&
      f.views[f.current_view][1] == view[1]) {
    fg_capture_end();
    f.current_view = -1;
  }
  GlFgSlot* newer = f.last_complete >= 0 ? &f.slots[f.last_complete] : nullptr;
  GlFgSlot* older = f.before_last >= 0 ? &f.slots[f.before_last] : nullptr;
  if (newer && newer->complete && (newer->display[0] != view[0] || newer->display[1] != view[1])) newer = nullptr;
  if (newer) newer->wide = op == 32;

  const double rate = f.vblank_hz > 1 ? f.vblank_hz : 59.94;
  judge_pacing(p, f, start_ns, now, rate, skip);

  const double interval = p.vblanks_per_flip / rate;
  p.cadence = fg_presents_per_frame(interval, f.refresh_hz);
  p.real_cost = p.vblanks_per_flip * f.cpu_avg_s + f.swap_avg_s;
  p.budget = 0.85 * interval - p.real_cost - f.swap_avg_s;
  gl_fg_harvest_generated(p.budget);

  p.planned = 0;
  const char* why;
  if (!no_plan_reason(p, newer, older, why)) {
    finish_plain(p, op, payload, bytes, skip);
    return 0;
  }
  if (why) {
    std::snprintf(p.noplan_why, sizeof p.noplan_why, "%s", why);
    finish_plain(p, op, payload, bytes, skip);
    return 0;
  }
  p.noplan_why[0] = 0;
  if (!g_glb.hires_window && g_glb.context) fg_ensure_depth_targets(newer->wide);

  bool holding, dyn_hold;
  const int planned = planned_count(p, f, now, interval, skip, holding, dyn_hold);
  if (planned <= 0) {
    ++p.not_planned;
    ++p.np[holding ? 0 : skip ? 1 : dyn_hold ? 2 : 3];
    finish_plain(p, op, payload, bytes, skip);
    return 0;
  }

  const uint64_t solve_start = g_gl_fg_services.now_ns();
  const uint32_t records = newer->list.count > older->list.count ? newer->list.count : older->list.count;
  if (!reserve_work(p, records)) {
    finish_plain(p, op, payload, bytes, skip);
    return 0;
  }
  GlFgSlot* reference;
  FgSolveResult& r = p.solve;
  const int found = solve_views(p, f, newer, older, reference);
  p.base_is_older = reference == older ? 1 : 0;
  p.verdict_ok = found ? 1 : 0;
  if (found && reference->wide) gl_fg_widen_solved_views(&r, reference->display[2], reference->wide_margin);
  if (!found && !f.forced) {
    std::snprintf(p.reject_why, sizeof p.reject_why, "%s", r.reason ? r.reason : "");
    ++p.rejected;
    finish_plain(p, op, payload, bytes, skip);
    return 0;
  }
  if (found) {
    // Checked at the first generated frame's fraction: one present in `cadence` (at least two).
    g_gl_fg_services.build_reprojection(&reference->list, &r, p.placements, p.predicted_x, p.predicted_y, nullptr,
                                        float(1.0 / (p.cadence > 2 ? p.cadence : 2)));
    if (r.clamped && !f.forced) {
      std::snprintf(p.reject_why, sizeof p.reject_why, "camera passes through geometry");
      ++p.rejected;
      finish_plain(p, op, payload, bytes, skip);
      return 0;
    }
  }
  p.match_ms = double(g_gl_fg_services.now_ns() - solve_start) / 1e6;
  p.planned = planned;
  // The real present, from a copy that the generated frames keep.
  if (!present_from_copy(op, payload, bytes)) {
    finish_plain(p, op, payload, bytes, skip);
    return 0;
  }
  if (f.method == 1 && g_glb.ready && f.enabled) gl_fg_keep_presented(f.last_complete);

  open_cycle(p, f, planned, start_ns, interval);
  p.skipped_mark = 0;
  return planned;
}

int gl_framegen_stats(char* buffer, size_t size) {
  const GlFrameGen& f = g_gl_fg;
  const GlFgReprojectState& rp = g_gl_fg_rp;
  GlFgPlanner& p = g_gl_fg_plan;
  if (p.breaker_method < 0) gl_fg_planner_reset();
  const double now = now_s();
  const bool holding = !fg_pacing_due(&p.breaker, now);
  const double breaker_s = holding ? p.breaker.next - now : 0;
  const double held_s = p.hold_until_s > now ? p.hold_until_s - now : 0;
  // Pairs and inliers over all views; the camera of the view with the most vertices.
  uint32_t pairs = 0, inliers = 0;
  for (uint32_t k = 0; k < p.solve.views && k < 4; ++k) pairs += p.solve.view[k].pairs, inliers += p.solve.view[k].inliers;
  const int main_view = fg_main_view(&p.solve);
  double angle = 0, shift = 0;
  if (main_view >= 0) {
    const FgViewSolve& v = p.solve.view[main_view];
    angle = 2 * std::acos(std::fmin(std::fabs(v.rotation[0]), 1.0)) * 57.29578;
    shift = std::sqrt(v.translation[0] * v.translation[0] + v.translation[1] * v.translation[1] +
                      v.translation[2] * v.translation[2]);
  }
  // The reason texts are this back end's own and never hold a quote or a backslash.
  return std::snprintf(
      buffer, size,
      "\"enabled\":%d,\"active\":%d,\"forced\":%d,\"generated\":%llu,\"real\":%llu,\"flips\":%llu,\"dups\":%llu,"
      "\"flushed\":%llu,\"not_planned\":%llu,\"last_n\":%d,\"slots\":%d,\"flip_vblanks\":%d,\"refresh_hz\":%.1f,"
      "\"real_ms\":%.3f,\"gen_ms\":%.3f,\"gen_cpu_ms\":%.3f,\"gen_gpu_ms\":%.3f,\"swap_ms\":%.3f,\"match_ms\":%.3f,"
      "\"prims\":%u,\"views\":%u,\"pairs\":%u,\"inliers\":%u,\"src_triangles\":%u,\"breaker_s\":%.2f,\"trips\":%u,"
      "\"last_trip\":\"%s\",\"held_s\":%.2f,\"last_hold\":\"%s\",\"swaps\":%llu,\"gen_samples\":%u,\"gen_cold\":%u,"
      "\"gen_probes\":%u,\"ignored_late\":%llu,\"ignored_bp\":%llu,\"real_cpu_ms\":%.3f,\"real_gpu_ms\":%.3f,"
      "\"ceiling\":%d,\"trips_late\":%u,\"trips_backed_up\":%u,\"trips_behind\":%u,\"place_camera\":%u,"
      "\"place_object\":%u,\"place_neighbour\":%u,\"place_unchanged\":%u,\"cam_angle_deg\":%.3f,\"cam_shift\":%.1f,"
      "\"clamped\":%u,\"guessed\":%u,\"verdict_ok\":%d,\"rejected\":%llu,\"reject_why\":\"%s\",\"noplan_why\":\"%s\","
      "\"rp_ms\":[%.3f,%.3f,%.3f],\"rp_zn\":%u,\"reprojected\":%llu,\"reproject_fallback\":%llu,\"reproject\":%d,"
      "\"np\":[%llu,%llu,%llu,%llu],\"end_ahead\":%llu,\"end_bp\":%llu,\"end_phase\":%llu",
      f.enabled, f.enabled && g_glb.threaded && !holding ? 1 : 0, f.forced, (unsigned long long)f.generated_shown,
      (unsigned long long)f.held_shown, (unsigned long long)p.flips, (unsigned long long)p.dups,
      (unsigned long long)p.flushed, (unsigned long long)p.not_planned, p.cycle_open ? p.cycle_progress : p.planned,
      p.cadence, p.vblanks_per_flip, f.refresh_hz, f.cpu_avg_s * 1e3, p.stats.ema * 1e3, p.gen_cpu_ms, p.gen_gpu_ms,
      f.swap_avg_s * 1e3, p.match_ms,
      p.solve.records, p.solve.views, pairs, inliers, unsigned(f.vertex_captures), breaker_s,
      p.breaker.trips, p.breaker.last_trip ? p.breaker.last_trip : "", held_s, p.hold_reason ? p.hold_reason : "",
      (unsigned long long)f.swaps, p.stats.gen_samples, p.stats.gen_cold, p.stats.gen_probes, (unsigned long long)p.ignored_late,
      (unsigned long long)p.ignored_bp, f.cpu_avg_s * 1e3, f.gpu_avg_s * 1e3, p.ceiling.ceiling, p.trips_late,
      p.trips_backed_up, p.trips_behind, p.solve.place_camera, p.solve.place_object, p.solve.place_neighbour,
      p.solve.place_unchanged, angle, shift, p.solve.clamped, p.solve.guessed, p.verdict_ok,
      (unsigned long long)p.rejected, p.reject_why, p.noplan_why, rp.tag_ms, rp.warp_ms, rp.tag_ms + rp.warp_ms, rp.tags.count / 3,
      (unsigned long long)rp.reprojected, (unsigned long long)rp.fallbacks, g_gl_fg.method,
      (unsigned long long)p.np[0], (unsigned long long)p.np[1], (unsigned long long)p.np[2],
      (unsigned long long)p.np[3], (unsigned long long)g_fg_timer_stats.end_new_frame,
      (unsigned long long)g_fg_timer_stats.end_backlog, (unsigned long long)g_fg_timer_stats.end_phase);
}

int gl_fg_wide_scale(int key) {
  const GlWideSurface* w = key >= 0 ? gl_wide_surface_for(key) : nullptr;
  return w && w->framebuffer && w->scale > 0 ? w->scale : 0;
}

int gl_fg_copy_wide_picture(int key, int y0, int lines, GLuint target, int target_y) {
  GlWideSurface* surface = gl_wide_surface_for(key);
  const GLuint wide = surface ? surface->framebuffer : 0;
  const int s = wide ? gl_fg_wide_scale(key) : 0;
  if (!wide || s < 1 || !target || lines <= 0 || g_gl_wide.width <= 0) return 0;
  // In the high-resolution window the centre lives in the window tiles at the surface's scale:
  // the surface takes it first, as a present of it does.
  if (g_glb.hires_window) gl_wide_seed_center(*surface, key);
  gl_blit_rect(wide, target, 0, y0 * s, 0, target_y * s, g_gl_wide.width * s, lines * s);
  // The centre of a native-wide picture still lives in VRAM on the fast path.
  if (!g_glb.hires_window && gl_wide_centre_from_vram()) {
    const int inner = g_gl_wide.width - 2 * g_gl_wide.margin;
    if (inner > 0)
      gl_blit_rect(g_glb.vram.framebuffer, target, key * s, y0 * s, g_gl_wide.margin * s, target_y * s, inner * s,
                   lines * s);
  }
  return 1;
}

int gl_fg_keep_presented(int slot_index) {
  if (slot_index < 0 || slot_index > 3) return 0;
  const GlFgSlot& slot = g_gl_fg.slots[slot_index];
  const GlBackendState& b = g_glb;
  const int32_t* v = slot.display;
  const GlWideSurface* surface = slot.wide ? gl_wide_surface_for(v[0]) : nullptr;
  const GLuint wide = surface ? surface->framebuffer : 0;
  // A native-wide picture is kept at its surface's scale (the window scale in the
  // high-resolution window).
  const int s = wide ? gl_fg_wide_scale(v[0]) : b.vram_scale < 1 ? 1 : b.vram_scale;
  const GLuint source = wide ? wide : b.vram.framebuffer;
  const int y0 = v[1] > 0 ? v[1] : 0, y1 = v[1] + v[3] < 512 ? v[1] + v[3] : 512;
  const int width = wide ? g_gl_wide.width : v[2];
  if (!source || y1 <= y0 || width <= 0) return 0;
  GlFgKept& k = g_gl_fg_kept;
  const int i = k.next;
  const int w = width * s, h = (y1 - y0) * s;
  if (!k.texture[i] || k.width[i] != w || k.height[i] != h) {
    if (k.framebuffer[i]) g_gl.DeleteFramebuffers(1, &k.framebuffer[i]);
    if (k.texture[i]) glDeleteTextures(1, &k.texture[i]);
    k.framebuffer[i] = k.texture[i] = 0;
    k.width[i] = k.height[i] = 0;
    gl_new_texture(&k.texture[i]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (!gl_check_fbo(&k.framebuffer[i], k.texture[i], 0)) {
      glDeleteTextures(1, &k.texture[i]);
      k.texture[i] = 0;
      return 0;
    }
    k.width[i] = w, k.height[i] = h;
    fg_note_peak(&g_gl_fg_plan.stats, 3);
  }
  gl_flush_batches(kFlushSiteCaller);
  if (wide)
    gl_fg_copy_wide_picture(v[0], y0, y1 - y0, k.framebuffer[i], 0);
  else
    gl_blit_rect(source, k.framebuffer[i], v[0] * s, y0 * s, 0, 0, w, h);
  k.scale = s;
  k.slot = slot_index;
  k.slot_plus1[i] = slot_index + 1;
  ++k.kept;
  k.current = i;
  k.next = i ^ 1;
  return 1;
}

void fg_release_kept() {
  GlFgKept& k = g_gl_fg_kept;
  for (int i = 0; i < 2; ++i) {
    if (k.framebuffer[i]) g_gl.DeleteFramebuffers(1, &k.framebuffer[i]);
    if (k.texture[i]) glDeleteTextures(1, &k.texture[i]);
  }
  k = GlFgKept{};
  std::free(g_gl_fg_present_copy.bytes);
  g_gl_fg_present_copy = GlFgPresentCopy{};
}
