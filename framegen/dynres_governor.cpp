// Dynamic-resolution governors with neutral decision rules (see the header).
#include "framegen/dynres_governor.h"

#include <algorithm>
#include <cstring>

namespace {
int clamp_int(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

template <typename G>
void clamp_range(G* g, int floor, int ceiling, int start_level) {
  g->ceiling = clamp_int(ceiling, 1, 32);
  g->floor = clamp_int(floor, 1, g->ceiling);
  g->level = clamp_int(start_level, g->floor, g->ceiling);
  g->last_reason = "start";
}

void reset_window(DynResGovernor* g) {
  if (g->samples) ++g->held_windows;
  g->budget_sum = g->busy_sum = g->interval_sum = 0;
  g->samples = g->late_frames = 0;
}

void reset_window(DynResCostGovernor* g) {
  if (g->samples) ++g->held_windows;
  g->budget_sum = g->interval_sum = g->cost_sum = g->stall_sum = 0;
  g->samples = g->timed_frames = 0;
}

template <typename G>
int force(G* g, int value) {
  if (value >= 1) {
    g->level = g->forced = clamp_int(value, g->floor, g->ceiling);
    g->last_reason = "forced";
  } else {
    g->forced = 0;
    g->last_reason = "force released";
  }
  reset_window(g);
  return g->level;
}

template <typename G>
void hold(G* g, double now, double seconds) {
  g->hold_until = std::max(g->hold_until, now + std::max(seconds, 0.0));
  reset_window(g);
}

// The checks before a frame is judged: a forced level, no sample or no budget, a skipped frame
// (the open window is discarded) and a hold. False when the frame is not judged.
template <typename G, typename S>
bool judged(G* g, const S* s, double now) {
  if (g->forced || !s || s->budget <= 0) return false;
  if (s->skip) {
    reset_window(g);
    return false;
  }
  if (now < g->hold_until) {
    if (g->samples) reset_window(g);
    return false;
  }
  return true;
}

template <typename G>
double up_blocked(const G* g, int level, double now) {
  if (!g || level < 0 || level > 32) return 0.0;
  const double left = g->up_blocked_until[level] - now;
  return left > 0 ? left : 0.0;
}
}  // namespace

void dynres_load_start(DynResGovernor* gov, const DynResTuning* tuning, int floor, int ceiling, int start_level) {
  std::memset(static_cast<void*>(gov), 0, sizeof *gov);
  gov->tuning = tuning ? *tuning : DynResTuning{};
  gov->scaled_share = gov->tuning.area_share;
  gov->step_cost = gov->tuning.step_cost_s;
  clamp_range(gov, floor, ceiling, start_level);
}

void dynres_cost_start(DynResCostGovernor* gov, const DynResCostTuning* tuning, int floor, int ceiling,
                       int start_level) {
  std::memset(static_cast<void*>(gov), 0, sizeof *gov);
  gov->tuning = tuning ? *tuning : DynResCostTuning{};
  gov->scaled_share = gov->tuning.area_share;
  gov->descent_armed = 1;
  clamp_range(gov, floor, ceiling, start_level);
}

int dynres_load_force(DynResGovernor* gov, int value) { return force(gov, value); }
int dynres_cost_force(DynResCostGovernor* gov, int value) { return force(gov, value); }
void dynres_load_hold(DynResGovernor* gov, double now, double seconds) { hold(gov, now, seconds); }
void dynres_cost_hold(DynResCostGovernor* gov, double now, double seconds) { hold(gov, now, seconds); }
double dynres_load_up_blocked(const DynResGovernor* gov, int level, double now) { return up_blocked(gov, level, now); }
double dynres_cost_up_blocked(const DynResCostGovernor* gov, int level, double now) {
  return up_blocked(gov, level, now);
}

int dynres_load_step(DynResGovernor* g, const DynResSample* s, double now) {
  if (!judged(g, s, now)) return g->level;
  if (s->interval > s->budget * g->tuning.gap_factor) {
    hold(g, now, g->tuning.gap_hold_s);
    g->last_reason = "gap";
    return g->level;
  }
  g->budget_sum += s->budget;
  g->busy_sum += std::max(s->busy, 0.0);
  g->interval_sum += s->interval;
  ++g->samples;
  if (s->interval > s->budget * g->tuning.late_factor) ++g->late_frames;
  if (g->budget_sum < g->tuning.window_s - 1e-9) return g->level;
  g->load = g->busy_sum / g->budget_sum;
  g->late = g->late_frames;
  g->vblank_hz = g->interval_sum > 0 ? g->samples / g->interval_sum : 0.0;
  ++g->windows;
  g->have_window = 1;
  g->budget_sum = g->busy_sum = g->interval_sum = 0;
  g->samples = g->late_frames = 0;
  return g->level;
}

int dynres_cost_step(DynResCostGovernor* g, const DynResCostSample* s, double now) {
  if (!judged(g, s, now)) return g->level;
  if (s->interval - std::max(s->stall, 0.0) > s->budget * g->tuning.gap_factor) {
    hold(g, now, g->tuning.gap_hold_s);
    g->last_reason = "gap";
    return g->level;
  }
  g->budget_sum += s->budget;
  g->interval_sum += s->interval;
  ++g->samples;
  if (s->frames > 0 && s->cost >= 0) {
    g->timed_frames += s->frames;
    g->cost_sum += s->cost;
  }
  if (s->stall > 0) g->stall_sum += s->stall;
  if (g->budget_sum < g->tuning.window_s - 1e-9) return g->level;
  ++g->windows;
  if (g->timed_frames > 0) {
    const double mean_budget = g->budget_sum / g->samples;
    g->load = g->cost_sum / g->timed_frames / mean_budget;
    g->stall_share = g->interval_sum > 0 ? g->stall_sum / g->interval_sum : 0.0;
    g->guest_hz = g->interval_sum > 0 ? g->samples / g->interval_sum : 0.0;
    g->have_window = 1;
  } else {
    ++g->thin_windows;
  }
  g->budget_sum = g->interval_sum = g->cost_sum = g->stall_sum = 0;
  g->samples = g->timed_frames = 0;
  return g->level;
}

void dynres_cost_rebaseline(DynResCostGovernor* gov) { reset_window(gov); }

void dynres_smooth(DynResGovernor* gov, double seconds) {
  if (seconds <= 0) return;
  gov->step_cost += (seconds - gov->step_cost) * 0.3;
}

void framegen_hold(int, double) {}
