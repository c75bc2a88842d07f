#pragma once
// The two dynamic-resolution governors: the load governor (rendering on the emulation thread) and
// the render-cost governor (a render thread draws). Both are plain records fed once per guest
// frame with the caller's measurements and the caller's monotonic clock in seconds; they decide
// a level (1..32, a whole multiple of the native line count) and say why. They own no thread and
// allocate nothing; the caller applies a new level and (load governor) reports how long that took.
#include <cstdint>

constexpr int kDynresLevels = 33;  // per-level tables, index 0..32 (0 is never a level in use)

struct DynResTuning {
  double window_s = 0.5;             // a window closes at this much summed budget
  double late_factor = 1.1;          // interval > budget x this: late frame
  double gap_factor = 4.0;           // interval > budget x this: a gap (pause, stall)
  double gap_hold_s = 1.0;
  double gap_run_s = 2.0;            // gaps in a row for this long: a slow game, judged at the gap limit
  double busy_load = 0.9;            // load >= this with busy_late late frames: busy
  int32_t busy_late = 2;
  double sustained_load = 0.92;      // two windows above this: busy
  double down_target = 0.8;          // a down step aims at this predicted load
  double down_interval_s = 2.0;      // least time between down steps ...
  int32_t down_late_override = 6;    // ... unless the window had this many late frames
  double unbound_ratio = 0.3;        // real drop below this share of the predicted drop: not resolution-bound
  double undo_delay_s = 1.0;
  double unbound_block_s = 30.0;
  double unbound_block_max_s = 480.0;
  double unbound_reset_s = 300.0;
  double up_load = 0.75;             // headroom when the load one level up is predicted at most this
  double up_headroom_s = 3.0;
  double up_after_up_s = 3.0;
  double up_after_down_s = 5.0;
  double relapse_window_s = 10.0;
  double relapse_block_s = 10.0;
  double relapse_block_max_s = 160.0;
  double relapse_forget_s = 60.0;
  double area_share = 0.6;           // starting share of the load that scales with pixel area
  double share_rate = 0.3;
  double step_cost_s = 0.004;        // starting duration of applying a level change
};

struct DynResGovernor {
  DynResTuning tuning;
  int32_t floor, ceiling, level, forced;
  double scaled_share;
  // Open window.
  double budget_sum, busy_sum, interval_sum;
  int32_t samples, late_frames;
  // Last closed window.
  double load, vblank_hz;
  int32_t late, have_window;
  double prev_load;
  double hold_until;
  double gap_run;                    // seconds of gap frames in a row
  double headroom_s;
  int32_t up_armed;
  double last_step_time, last_down_time;
  int32_t last_step_up;
  double last_up_time[kDynresLevels];
  double up_blocked_until[kDynresLevels];
  double relapse_block[kDynresLevels];
  double down_blocked_until, unbound_block, last_unbound_time;
  // The step under evaluation.
  int32_t pending, pending_from, pending_to, pending_windows, pending_down;
  double pending_before, pending_predicted;
  int32_t undo_level;
  double undo_at;
  double step_cost;
  uint64_t downs, ups, undos, relapses, windows, held_windows;
  const char* last_reason;
  double last_decision_time;
};

struct DynResSample {
  double budget;    // seconds the frame may take; <= 0 ignores the frame
  double interval;  // seconds since the previous frame
  double busy;      // seconds of the interval the emulation thread worked (negative counts as 0)
  int32_t skip;     // nonzero: discard the open window, judge nothing
};

struct DynResCostTuning {
  double window_s = 0.25;
  double margin = 0.15;              // the cost budget is 1 - margin of the frame budget
  int32_t busy_windows = 2;
  double over_interval = 1.0;        // a cost load at least this steps down at once
  double queue_stall = 0.05;         // a stall share at least this: the render queue is full
  double guest_stall = 0.01;         // below this the stall share counts as none
  double guest_interval_factor = 1.03;
  double guest_cost_factor = 0.9;
  double up_load = 0.7;
  double up_headroom_s = 3.0;
  double up_after_step_s = 2.0;
  double unbound_ratio = 0.3;
  double down_block_s = 20.0;
  double down_block_max_s = 320.0;
  double down_block_reset_s = 300.0;
  double strike_expiry_s = 2.0;
  double relapse_window_s = 10.0;
  double relapse_block_s = 10.0;
  double relapse_block_max_s = 160.0;
  double relapse_forget_s = 60.0;
  double area_share = 0.8;
  double share_rate = 0.3;
  double gap_factor = 4.0;
  double gap_hold_s = 1.0;
  double min_timed_share = 0.5;      // fewer measured frames than this share: a thin window
  double descent_arm_s = 6.0;
  double descent_target = 0.78;
};

struct DynResCostGovernor {
  DynResCostTuning tuning;
  int32_t floor, ceiling, level, forced;
  double scaled_share;
  double budget_sum, interval_sum, cost_sum, stall_sum, capped_sum;
  int32_t samples, timed_frames;
  double load, stall_share, guest_hz, bp_share;
  int32_t have_window, guest_bound, over, busy_count;
  double hold_until;
  double headroom_s;
  double last_step_time, last_down_time;
  double last_up_time[kDynresLevels];
  double up_blocked_until[kDynresLevels];
  double relapse_block[kDynresLevels];
  double down_blocked_until, down_block, last_block_time;
  int32_t pending, pending_from, pending_to, pending_windows, pending_down;
  double pending_before, pending_predicted, pending_stall_before;
  int32_t strike, strike_level;
  double strike_time;
  int32_t descent_armed, descent_used;
  double descent_until;
  uint64_t downs, ups, undos, relapses, windows, held_windows, guest_bound_windows, thin_windows, fast_downs;
  const char* last_reason;
  double last_decision_time;
};

struct DynResCostSample {
  double budget, interval;
  int32_t frames;    // frames the render thread finished since the previous sample
  double cost;       // their render cost, seconds
  double stall;      // seconds the emulation thread waited for room in the render queue
  int32_t skip;
  double cost_cap;   // the part of cost measured by a second means; < 0: none
};

void dynres_load_defaults(DynResTuning* tuning);
void dynres_cost_defaults(DynResCostTuning* tuning);
// Start: the record zeroed, the tuning copied (defaults for null), ceiling clamped to 1..32, floor
// to 1..ceiling, level = start level clamped to floor..ceiling, reason "start".
void dynres_load_start(DynResGovernor* gov, const DynResTuning* tuning, int floor, int ceiling, int start_level);
void dynres_cost_start(DynResCostGovernor* gov, const DynResCostTuning* tuning, int floor, int ceiling,
                       int start_level);
// Value >= 1 forces that level (clamped); below 1 releases. Both reset the window. Returns the level.
int dynres_load_force(DynResGovernor* gov, int value);
int dynres_cost_force(DynResCostGovernor* gov, int value);
// Holds judging until max(hold_until, now + seconds) and resets the window.
void dynres_load_hold(DynResGovernor* gov, double now, double seconds);
void dynres_cost_hold(DynResCostGovernor* gov, double now, double seconds);
// One frame; returns the level to use from now on.
int dynres_load_step(DynResGovernor* gov, const DynResSample* sample, double now);
int dynres_cost_step(DynResCostGovernor* gov, const DynResCostSample* sample, double now);
// The load expected at level `to` when it is `load` at `from`, with the governor's learned share.
double dynres_load_predict(const DynResGovernor* gov, int from, int to, double load);
double dynres_cost_predict(const DynResCostGovernor* gov, int from, int to, double load);
// Re-arms fast descent (game entry, window resize, save-state load).
void dynres_cost_arm_descent(DynResCostGovernor* gov);
// The fast-descent target for a cost load at a level (pure area ratio).
int dynres_cost_fast_target(const DynResCostGovernor* gov, int level, double load);
// Folds an applied level change's duration into the smoothed step cost (weight 0.3).
void dynres_smooth(DynResGovernor* gov, double seconds);
// Seconds until up steps into `level` are allowed (0 for levels outside 0..32).
double dynres_load_up_blocked(const DynResGovernor* gov, int level, double now);
double dynres_cost_up_blocked(const DynResCostGovernor* gov, int level, double now);

// Frame generation's pause after a governor decision (kind 0 "dynres stepped down", 1 "dynres over
// budget"; 0.1 s when seconds <= 0), passed to the target the renderer installs (none: nothing held).
void framegen_hold(int kind, double seconds);
void framegen_set_hold_target(void (*hold)(int kind, double seconds));
