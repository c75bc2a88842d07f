// Dynamic-resolution governors (see the header for what each one is fed).
#include "framegen/dynres_governor.h"

#include <algorithm>
#include <cstring>

namespace {
// Chooses a render level from per-frame timings with two governors that share the templated
// helpers: one judges the emulation thread's busy time, the other render cost and queue stalls. A
// step call adds its sample to an open window, which is judged once its summed budget is large
// enough. A level change stays pending with its predicted load, and a later window either teaches
// the area share or marks a down step as failed, which can lead to an undo and a block. This state
// sits in the caller's record, so a start call must come first.
constexpr double kLongAgo = -1e9;

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Reads g->tuning, so the caller must zero the record and store the tuning before this runs.
template <typename G>
void start_common(G* g, int floor, int ceiling, int start_level, double relapse_block_s) {
  g->ceiling = clamp_int(ceiling, 1, 32);
  // The ceiling is settled first because the floor is limited by it: floor 6 with ceiling 4
  // becomes 4, and the level then has a valid range.
  g->floor = clamp_int(floor, 1, g->ceiling);
  g->level = clamp_int(start_level, g->floor, g->ceiling);
  g->scaled_share = g->tuning.area_share;
  // Far in the past, so the minimum waits since the last step do not delay the first one.
  g->last_step_time = g->last_down_time = kLongAgo;
  for (int i = 0; i < kDynresLevels; ++i) {
    g->last_up_time[i] = kLongAgo;
    g->up_blocked_until[i] = 0;
    g->relapse_block[i] = relapse_block_s;
  }
  g->last_reason = "start";
}

// L x (to^2/from^2 x s + (1 - s)): the share s of the load scales with the pixel area.
double predict(double share, int from, int to, double load) {
  if (from <= 0 || to <= 0) return load;
  // From level 4 to 5 the ratio is 25/16 = 1.5625; with share 0.6 a load of 0.6 becomes 0.6 x
  // (0.9375 + 0.4) = 0.8025.
  const double ratio = double(to) * to / (double(from) * from);
  return load * (ratio * share + (1.0 - share));
}

void clear_window(DynResGovernor* g) {
  g->budget_sum = g->busy_sum = g->interval_sum = 0;
  g->samples = g->late_frames = 0;
}

void clear_window(DynResCostGovernor* g) {
  g->budget_sum = g->interval_sum = g->cost_sum = g->stall_sum = g->capped_sum = 0;
  g->samples = g->timed_frames = 0;
}

// Drops the open window unjudged, together with what was built up over earlier ones. A prev_load
// of -1 means no previous window, so the two-window busy test cannot join loads from both sides of
// an interruption.
void reset_window(DynResGovernor* g) {
  if (g->samples) ++g->held_windows;
  clear_window(g);
  g->headroom_s = 0;
  g->up_armed = 0;
  g->pending = 0;
  g->prev_load = -1;
}

void reset_window(DynResCostGovernor* g) {
  if (g->samples) ++g->held_windows;
  clear_window(g);
  g->headroom_s = 0;
  g->pending = 0;
  g->busy_count = 0;
}

// A shorter hold never cuts a longer one, and negative seconds count as 0, but the window is reset
// either way.
template <typename G>
void hold(G* g, double now, double seconds) {
  g->hold_until = std::max(g->hold_until, now + std::max(seconds, 0.0));
  reset_window(g);
}

// The checks before a frame is judged: a forced level, no sample or no budget, a skipped frame
// (the open window is discarded) and a hold. False when the frame is not judged.
template <typename G, typename S>
bool judged(G* g, const S* s, double now) {
  // A forced level is tested first, so skips and holds leave the record alone while it lasts.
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

// After a step that was not judged a failure: the learned share moves towards what the step showed.
template <typename G>
void learn_share(G* g) {
  // A tiny earlier load would make the quotient meaningless, and equal levels would divide by zero
  // below.
  if (g->pending_before <= 0.05 || g->pending_to == g->pending_from) return;
  const double area = double(g->pending_to) * g->pending_to / (double(g->pending_from) * g->pending_from);
  // Solves predict() for the share. Going from 4 to 3 the area is 0.5625; a load falling from 0.9
  // to 0.7 gives -0.222 / -0.4375 = 0.51, and at rate 0.3 a share of 0.6 moves to about 0.57.
  double w = (g->load / g->pending_before - 1.0) / (area - 1.0);
  w = std::clamp(w, 0.1, 0.95);
  g->scaled_share += (w - g->scaled_share) * g->tuning.share_rate;
}

// Looks only at the current level, so the doubled block of a level just left survives until that
// level is in use again. A level whose stamp is kLongAgo passes at once.
template <typename G>
void forget_relapses(G* g, double now) {
  if (now - g->last_up_time[g->level] >= g->tuning.relapse_forget_s) {
    g->relapse_block[g->level] = g->tuning.relapse_block_s;
    g->last_up_time[g->level] = kLongAgo;
  }
}

// A down step out of a level entered by an up step not long ago blocks that level for a while,
// doubling with each relapse.
template <typename G>
void note_relapse(G* g, double now) {
  const int l = g->level;
  // With the defaults, entering level 5 at 100 s and leaving it at 106 s blocks it until 116 s;
  // the next relapse blocks it for 20 s, up to 160 s.
  if (now - g->last_up_time[l] < g->tuning.relapse_window_s) {
    g->up_blocked_until[l] = now + g->relapse_block[l];
    g->relapse_block[l] = std::min(g->tuning.relapse_block_max_s, 2 * g->relapse_block[l]);
    ++g->relapses;
  }
  g->last_up_time[l] = kLongAgo;
}

// Must run before g->level changes, since it takes the old level and the last closed window's load
// as the baseline for judging the step.
template <typename G>
void begin_pending(G* g, int to, bool down) {
  g->pending = 1;
  g->pending_from = g->level;
  g->pending_to = to;
  g->pending_windows = 0;
  g->pending_down = down ? 1 : 0;
  g->pending_before = g->load;
  g->pending_predicted = predict(g->scaled_share, g->level, to, g->load);
}
}  // namespace

void dynres_load_defaults(DynResTuning* tuning) {
  if (tuning) *tuning = DynResTuning{};
}
void dynres_cost_defaults(DynResCostTuning* tuning) {
  if (tuning) *tuning = DynResCostTuning{};
}

void dynres_load_start(DynResGovernor* gov, const DynResTuning* tuning, int floor, int ceiling, int start_level) {
  // Copied before the record is zeroed, so a tuning pointer into this same record still works.
  const DynResTuning t = tuning ? *tuning : DynResTuning{};
  std::memset(static_cast<void*>(gov), 0, sizeof *gov);
  gov->tuning = t;
  start_common(gov, floor, ceiling, start_level, t.relapse_block_s);
  gov->step_cost = t.step_cost_s;
  gov->prev_load = -1;
  gov->unbound_block = t.unbound_block_s;
  gov->last_unbound_time = kLongAgo;
}

void dynres_cost_start(DynResCostGovernor* gov, const DynResCostTuning* tuning, int floor, int ceiling,
                       int start_level) {
  const DynResCostTuning t = tuning ? *tuning : DynResCostTuning{};
  std::memset(static_cast<void*>(gov), 0, sizeof *gov);
  gov->tuning = t;
  start_common(gov, floor, ceiling, start_level, t.relapse_block_s);
  gov->down_block = t.down_block_s;
  gov->last_block_time = kLongAgo;
  // Only arms the fast descent; its deadline is set later, by the first window with enough timed
  // frames.
  gov->descent_armed = t.descent_arm_s > 0 ? 1 : 0;
}

namespace {
// Forcing clears the step under evaluation; releasing keeps the level. Both reset the window.
template <typename G>
int force(G* g, int value) {
  if (value >= 1) {
    // The clamped value is at least 1, so forced is nonzero and judged() turns frames away until
    // release.
    g->level = g->forced = clamp_int(value, g->floor, g->ceiling);
    g->pending = 0;
    g->last_reason = "forced";
  } else {
    g->forced = 0;
    g->last_reason = "force released";
  }
  reset_window(g);
  return g->level;
}
}  // namespace

int dynres_load_force(DynResGovernor* g, int value) {
  // An undo waiting from before would otherwise move the level once the force is released.
  if (value >= 1) g->undo_level = 0;
  return force(g, value);
}
int dynres_cost_force(DynResCostGovernor* g, int value) { return force(g, value); }

void dynres_load_hold(DynResGovernor* gov, double now, double seconds) { hold(gov, now, seconds); }
void dynres_cost_hold(DynResCostGovernor* gov, double now, double seconds) { hold(gov, now, seconds); }
double dynres_load_up_blocked(const DynResGovernor* gov, int level, double now) { return up_blocked(gov, level, now); }
double dynres_cost_up_blocked(const DynResCostGovernor* gov, int level, double now) {
  return up_blocked(gov, level, now);
}
double dynres_load_predict(const DynResGovernor* gov, int from, int to, double load) {
  return predict(gov->scaled_share, from, to, load);
}
double dynres_cost_predict(const DynResCostGovernor* gov, int from, int to, double load) {
  return predict(gov->scaled_share, from, to, load);
}

// Works in a fixed order: gap check, armed up step, window sums, then at a window's close the
// pending step, a due undo, the busy test and headroom. The returned level is already stored in
// the record.
int dynres_load_step(DynResGovernor* g, const DynResSample* in, double now) {
  const DynResTuning& t = g->tuning;
  // A pause or stall is one gap or a short run of them; gaps that go on for gap_run_s are a game
  // too slow for its budget, and their frames count as frames at the gap limit (else a game
  // rendering far too slowly would never step down).
  const bool gap = in && in->budget > 0 && in->interval > in->budget * t.gap_factor;
  // Updated before judged() so that gap frames arriving during a hold still add to the run. Each
  // hold lasts 1 s by default, so counting only judged frames would make the 2 s limit much harder
  // to reach.
  g->gap_run = gap ? g->gap_run + in->interval : 0.0;
  if (!judged(g, in, now)) return g->level;
  DynResSample clamped = *in;
  const DynResSample* s = &clamped;
  if (gap) {
    if (g->gap_run < t.gap_run_s) {
      hold(g, now, t.gap_hold_s);
      g->last_reason = "gap";
      return g->level;
    }
    // Such a frame adds one budget to the window and counts as late; its busy time is cut to the
    // same limit, so its load is at most gap_factor.
    clamped.interval = in->budget * t.gap_factor;
    clamped.busy = std::min(in->busy, clamped.interval);
  }
  const double busy = std::max(s->busy, 0.0);
  // An armed up step waits for a frame whose slack covers the cost of changing the level.
  if (g->up_armed && s->budget - busy >= g->step_cost && g->level < g->ceiling) {
    begin_pending(g, g->level + 1, false);
    ++g->level;
    g->last_up_time[g->level] = now;
    ++g->ups;
    g->last_step_up = 1;
    g->headroom_s = 0;
    g->up_armed = 0;
    // The previous load belongs to another level and must not feed the sustained-load test.
    g->prev_load = -1;
    g->last_reason = "headroom";
    g->last_step_time = g->last_decision_time = now;
    return g->level;
  }
  g->budget_sum += s->budget;
  g->busy_sum += busy;
  ++g->samples;
  g->interval_sum += s->interval;
  if (s->interval > s->budget * t.late_factor) ++g->late_frames;
  // Length is counted in budget, not clock time: at 1/60 s per frame, 0.5 s is 30 frames. The
  // small tolerance keeps rounding from asking for a 31st.
  if (g->budget_sum < t.window_s - 1e-9) return g->level;

  // Close the window.
  const double window_budget = g->budget_sum;
  g->load = g->busy_sum / g->budget_sum;
  g->late = g->late_frames;
  g->vblank_hz = g->interval_sum > 0 ? g->samples / g->interval_sum : 0.0;
  ++g->windows;
  g->have_window = 1;
  clear_window(g);

  bool waiting = false;
  if (g->pending) {
    ++g->pending_windows;
    // The first window to close after a step may hold frames from the old level, so the step is
    // judged on the second.
    if (g->pending_windows <= 1) {
      waiting = true;
    } else {
      g->pending = 0;
      const double predicted_drop = g->pending_before - g->pending_predicted;
      const double real_drop = g->pending_before - g->load;
      // From level 5 to 4 at load 1.0 and share 0.6, the predicted load is 0.784, a drop of 0.216.
      // With ratio 0.3, a real drop under about 0.065 counts as a failed step.
      if (g->pending_down && predicted_drop > 0 && real_drop < t.unbound_ratio * predicted_drop) {
        // Failures close together block down steps for 30, 60, 120 s and so on up to 480 s; a
        // quiet spell longer than unbound_reset_s starts again at 30.
        if (now - g->last_unbound_time > t.unbound_reset_s) g->unbound_block = t.unbound_block_s;
        g->down_blocked_until = now + g->unbound_block;
        g->unbound_block = std::min(t.unbound_block_max_s, 2 * g->unbound_block);
        g->last_unbound_time = now;
        // The return is only scheduled here. Until it is carried out, no other step is decided at
        // a window's close.
        g->undo_level = g->pending_from;
        g->undo_at = now + t.undo_delay_s;
        g->last_reason = "down step did not lower the load (not resolution-bound)";
        g->last_decision_time = now;
      } else {
        learn_share(g);
      }
    }
  }

  // Tested only when a window closes, so the undo comes with the first close at or after undo_at.
  // If the clamped target is already in use, judging goes on as normal.
  if (g->undo_level != 0 && now >= g->undo_at) {
    const int target = clamp_int(g->undo_level, g->floor, g->ceiling);
    g->undo_level = 0;
    if (target != g->level) {
      g->level = target;
      ++g->undos;
      g->prev_load = -1;
      g->last_reason = "undo";
      g->last_step_up = 1;
      g->headroom_s = 0;
      g->up_armed = 0;
      g->last_step_time = g->last_decision_time = now;
      return g->level;
    }
  }

  forget_relapses(g, now);
  const double prev = g->prev_load;
  // Stored for waiting windows too, so the next one has a load from the same level to compare
  // with.
  g->prev_load = g->load;
  if (waiting || g->undo_level != 0) return g->level;

  // With the defaults, 0.9 with two late frames is busy, and so are two windows in a row above
  // 0.92; a single 0.95 without late frames is not.
  const bool busy_window =
      (g->load >= t.busy_load && g->late >= t.busy_late) || (g->load > t.sustained_load && prev > t.sustained_load);
  if (busy_window) {
    g->headroom_s = 0;
    g->up_armed = 0;
    if (g->level <= g->floor || now < g->down_blocked_until) return g->level;
    if (now - g->last_down_time < t.down_interval_s && g->late < t.down_late_override) return g->level;
    // The search runs downwards, so the highest level that fits wins, and the floor is taken
    // untested if none does. At level 5, load 1.2 and share 0.6, level 4 predicts 0.94 and level 3
    // predicts 0.74, so 3 is chosen.
    int target = g->floor;
    for (int n = g->level - 1; n >= g->floor + 1; --n) {
      if (predict(g->scaled_share, g->level, n, g->load) <= t.down_target) {
        target = n;
        break;
      }
    }
    // Both calls read g->level as the level being left, so they come before the assignment.
    note_relapse(g, now);
    begin_pending(g, target, true);
    ++g->downs;
    g->level = target;
    g->last_step_up = 0;
    g->prev_load = -1;
    g->last_reason = g->late >= t.busy_late ? "busy with late frames" : "busy for two windows";
    g->last_step_time = g->last_down_time = g->last_decision_time = now;
    return g->level;
  }

  // Besides clearing headroom, this return keeps level + 1 inside the per-level tables below.
  if (g->level >= g->ceiling) {
    g->headroom_s = 0;
    g->up_armed = 0;
    return g->level;
  }
  if (g->late == 0 && predict(g->scaled_share, g->level, g->level + 1, g->load) <= t.up_load)
    g->headroom_s += window_budget;
  else
    g->headroom_s = 0;
  const double since = now - g->last_step_time;
  // Only arms the step; a later frame with enough slack takes it. Each window that gets here
  // decides again, so one without headroom disarms it.
  g->up_armed = g->headroom_s >= t.up_headroom_s - 1e-9 &&
                since >= (g->last_step_up ? t.up_after_up_s : t.up_after_down_s) &&
                now >= g->up_blocked_until[g->level + 1];
  return g->level;
}

// Treats the whole load as scaling with area. At level 8 and load 1.5, level 6 gives 0.84 and
// level 5 gives 0.59, so with target 0.78 the answer is 5.
int dynres_cost_fast_target(const DynResCostGovernor* g, int level, double load) {
  for (int n = level - 1; n >= g->floor + 1; --n)
    if (double(n) * n * load / (double(level) * level) <= g->tuning.descent_target) return n;
  return g->floor;
}

void dynres_cost_arm_descent(DynResCostGovernor* g) {
  if (g->tuning.descent_arm_s <= 0) return;
  g->descent_armed = 1;
  g->descent_used = 0;
  g->descent_until = 0;
}

namespace {
// Goes down one level unless the fast descent is armed and its target lies lower. The caller has
// already set last_reason, which is replaced only for a fast step.
int cost_step_down(DynResCostGovernor* g, double now) {
  const DynResCostTuning& t = g->tuning;
  int target = g->level - 1;
  if (g->descent_armed) {
    g->descent_used = 1;
    if (g->load >= t.over_interval || g->busy_count >= t.busy_windows) {
      const int fast = dynres_cost_fast_target(g, g->level, g->load);
      if (fast < g->level - 1) {
        target = fast;
        ++g->fast_downs;
        g->last_reason = "fast descent (predicted from area)";
      }
    }
  }
  begin_pending(g, target, true);
  // Kept so that a step which emptied the render queue is not counted as a failure when the cost
  // hardly fell.
  g->pending_stall_before = g->stall_share;
  note_relapse(g, now);
  ++g->downs;
  g->level = target;
  g->busy_count = 0;
  g->last_step_time = g->last_down_time = g->last_decision_time = now;
  return g->level;
}

// Unlike the load governor, this takes the up step at once, without waiting for a frame with
// slack.
int cost_headroom(DynResCostGovernor* g, double now, double window_budget) {
  const DynResCostTuning& t = g->tuning;
  if (g->level >= g->ceiling) {
    g->headroom_s = 0;
    return g->level;
  }
  if (g->stall_share < t.guest_stall && predict(g->scaled_share, g->level, g->level + 1, g->load) <= t.up_load)
    g->headroom_s += window_budget;
  else
    g->headroom_s = 0;
  if (g->headroom_s >= t.up_headroom_s - 1e-9 && now - g->last_step_time >= t.up_after_step_s &&
      now >= g->up_blocked_until[g->level + 1]) {
    // Going up ends the fast descent until it is armed again.
    g->descent_armed = 0;
    begin_pending(g, g->level + 1, false);
    g->pending_stall_before = g->stall_share;
    g->last_up_time[g->level + 1] = now;
    g->last_reason = "headroom";
    ++g->ups;
    ++g->level;
    g->headroom_s = 0;
    g->last_step_time = g->last_decision_time = now;
  }
  return g->level;
}
}  // namespace

int dynres_cost_step(DynResCostGovernor* g, const DynResCostSample* s, double now) {
  const DynResCostTuning& t = g->tuning;
  if (!judged(g, s, now)) return g->level;
  // Waiting for the render queue is not a pause, so it is taken off first: 100 ms with 60 ms of
  // stall counts as 40 ms, under the 66.7 ms limit at 60 Hz.
  if (s->interval - std::max(s->stall, 0.0) > s->budget * t.gap_factor) {
    hold(g, now, t.gap_hold_s);
    g->last_reason = "gap";
    return g->level;
  }
  g->budget_sum += s->budget;
  g->interval_sum += s->interval;
  ++g->samples;
  if (s->frames > 0 && s->cost >= 0) {
    g->timed_frames += s->frames;
    g->cost_sum += s->cost;
    // Limited to the cost itself, so bp_share cannot go negative.
    g->capped_sum += s->cost_cap < 0 ? 0.0 : std::min(s->cost, s->cost_cap);
  }
  if (s->stall > 0) g->stall_sum += s->stall;
  if (g->budget_sum < t.window_s - 1e-9) return g->level;

  // Close the window.
  ++g->windows;
  const double budget_sum = g->budget_sum, interval_sum = g->interval_sum, cost_sum = g->cost_sum;
  const double stall_sum = g->stall_sum, capped_sum = g->capped_sum;
  const int samples = g->samples, timed = g->timed_frames;
  clear_window(g);
  // Also guards the divisions by timed below. At a share of 0.5, 15 samples need 8 timed frames; a
  // thinner window drops the pending step without judging it.
  if (timed <= 0 || timed < t.min_timed_share * samples) {
    ++g->thin_windows;
    g->busy_count = 0;
    g->headroom_s = 0;
    g->pending = 0;
    return g->level;
  }
  const double mean_budget = budget_sum / samples;
  const double mean_cost = cost_sum / timed;
  g->load = mean_cost / mean_budget;
  g->bp_share = (cost_sum - capped_sum) / timed / mean_budget;
  g->stall_share = interval_sum > 0 ? stall_sum / interval_sum : 0.0;
  g->guest_hz = interval_sum > 0 ? samples / interval_sum : 0.0;
  g->have_window = 1;

  if (g->descent_armed) {
    if (g->descent_until <= 0)
      g->descent_until = now + t.descent_arm_s;
    else if (now > g->descent_until)
      g->descent_armed = 0;
  }
  const double mean_interval = interval_sum / samples;
  // The frame ran long while the renderer had time left. With budget 16.7 ms, interval 20 ms, cost
  // 17 ms and no stall, 18 > 17 holds, so no down step follows although the load is above 1.
  g->guest_bound = g->stall_share < t.guest_stall && mean_interval > mean_budget * t.guest_interval_factor &&
                   mean_interval * t.guest_cost_factor > mean_cost;
  if (g->guest_bound) ++g->guest_bound_windows;

  if (g->pending) {
    ++g->pending_windows;
    if (g->pending_windows <= 1) {
      forget_relapses(g, now);
      return g->level;
    }
    g->pending = 0;
    const bool cleared_queue = g->pending_stall_before >= t.queue_stall && g->stall_share < t.guest_stall;
    const double predicted_drop = g->pending_before - g->pending_predicted;
    const double real_drop = g->pending_before - g->load;
    if (g->pending_down && predicted_drop > 0 && real_drop < t.unbound_ratio * predicted_drop && !cleared_queue) {
      g->descent_armed = 0;
      // A first failure leaves the lower level in place and goes on, so this same window may step
      // down again. A second failure before the strike expires undoes both.
      if (g->strike == 0) {
        g->strike = 1;
        g->strike_level = g->pending_from;
        g->strike_time = now;
        g->last_reason = "down step removed less than predicted (one strike)";
        g->last_decision_time = now;
      } else {
        g->strike = 0;
        if (now - g->last_block_time > t.down_block_reset_s) g->down_block = t.down_block_s;
        g->down_blocked_until = now + g->down_block;
        g->down_block = std::min(t.down_block_max_s, 2 * g->down_block);
        g->last_block_time = now;
        // The higher of the two starting levels: after 6 to 5 and 5 to 4, the level returns to 6.
        const int target = clamp_int(std::max(g->pending_from, g->strike_level), g->floor, g->ceiling);
        if (target != g->level) {
          ++g->undos;
          g->level = target;
          g->last_step_time = now;
        }
        g->last_reason = "two down steps did not lower the cost: undone, down steps blocked";
        g->headroom_s = 0;
        g->busy_count = 0;
        g->last_decision_time = now;
        return g->level;
      }
    } else {
      if (g->pending_down) g->strike = 0;
      learn_share(g);
    }
  }
  if (g->strike && now - g->strike_time > t.strike_expiry_s) g->strike = 0;
  forget_relapses(g, now);

  // A lower level would not help here, so down steps are passed over, but headroom may still raise
  // the level.
  if (g->guest_bound) {
    g->over = 0;
    g->busy_count = 0;
    if (g->descent_used) g->descent_armed = 0;
    g->last_reason = "guest-bound (no step)";
    return cost_headroom(g, now, budget_sum);
  }
  const bool busy = g->load >= 1.0 - t.margin;
  const bool queue_full = g->stall_share >= t.queue_stall;
  if (busy || queue_full) {
    ++g->busy_count;
    g->over = 1;
    g->headroom_s = 0;
    if (g->floor >= g->level) {
      g->last_reason = "over budget at the floor";
      return g->level;
    }
    if (now < g->down_blocked_until) return g->level;
    // A full queue or a load of at least over_interval acts on its first window; a load from 0.85
    // up to 1.0 needs busy_windows in a row.
    if (queue_full) {
      g->last_reason = "queue full (render thread behind)";
    } else if (g->load >= t.over_interval) {
      g->last_reason = "render cost over the interval";
    } else if (g->busy_count < t.busy_windows) {
      return g->level;
    } else {
      g->last_reason = "render cost over budget";
    }
    return cost_step_down(g, now);
  }
  g->over = 0;
  g->busy_count = 0;
  if (g->descent_used) g->descent_armed = 0;
  return cost_headroom(g, now, budget_sum);
}

void dynres_smooth(DynResGovernor* gov, double seconds) {
  if (seconds <= 0) return;
  // A step cost of 4 ms and a measured 10 ms give 5.8 ms, which the armed up step then needs as
  // slack.
  gov->step_cost += (seconds - gov->step_cost) * 0.3;
}

namespace {
void (*s_framegen_hold)(int, double);
}

void framegen_set_hold_target(void (*hold)(int kind, double seconds)) { s_framegen_hold = hold; }

void framegen_hold(int kind, double seconds) {
  if (s_framegen_hold) s_framegen_hold(kind, seconds > 0 ? seconds : 0.1);
}
