#pragma once
// The two dynamic-resolution governors as the host drives them: the load governor (rendering on the
// emulation thread) and the render-cost governor (a render thread draws). This build carries
// neutral decision rules: the records start, force, hold and count their windows as the full
// governors do, but a judged window never steps the level. The host side (host/dynres.cpp) is
// written against these operations and does not change when the rules arrive.
#include <cstdint>

constexpr int kDynresLevels = 33;  // per-level tables, index 0..32

struct DynResTuning {
  double window_s = 0.5;
  double late_factor = 1.1;
  double gap_factor = 4.0;
  double gap_hold_s = 1.0;
  double area_share = 0.6;
  double step_cost_s = 0.004;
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
  double hold_until;
  double up_blocked_until[kDynresLevels];
  double down_blocked_until;
  double step_cost;
  uint64_t downs, ups, undos, relapses, windows, held_windows;
  const char* last_reason;
  double last_decision_time;
};

struct DynResSample {
  double budget;    // seconds the frame may take; <= 0 ignores the frame
  double interval;  // seconds since the previous frame
  double busy;      // seconds of the interval the emulation thread worked
  int32_t skip;     // nonzero: discard the open window, judge nothing
};

struct DynResCostTuning {
  double window_s = 0.25;
  double margin = 0.15;
  double gap_factor = 4.0;
  double gap_hold_s = 1.0;
  double area_share = 0.8;
};

struct DynResCostGovernor {
  DynResCostTuning tuning;
  int32_t floor, ceiling, level, forced;
  double scaled_share;
  double budget_sum, interval_sum, cost_sum, stall_sum;
  int32_t samples, timed_frames;
  double load, stall_share, guest_hz, bp_share;
  int32_t have_window, guest_bound, over, descent_armed;
  double hold_until;
  double up_blocked_until[kDynresLevels];
  double down_blocked_until;
  uint64_t downs, ups, undos, relapses, windows, held_windows, guest_bound_windows, thin_windows, fast_downs;
  const char* last_reason;
  double last_decision_time;
};

struct DynResCostSample {
  double budget, interval;
  int32_t frames;  // frames the render thread finished since the previous sample
  double cost;     // their render cost, seconds
  double stall;    // seconds the emulation thread waited for room in the render queue
  int32_t skip;
};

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
int dynres_load_step(DynResGovernor* gov, const DynResSample* sample, double now);
int dynres_cost_step(DynResCostGovernor* gov, const DynResCostSample* sample, double now);
void dynres_cost_rebaseline(DynResCostGovernor* gov);
// Folds an applied level change's duration into the smoothed step cost (weight 0.3).
void dynres_smooth(DynResGovernor* gov, double seconds);
double dynres_load_up_blocked(const DynResGovernor* gov, int level, double now);
double dynres_cost_up_blocked(const DynResCostGovernor* gov, int level, double now);

// Frame generation's pause after a governor decision (kind 0 stepped down, 1 over budget). Frame
// generation is not built: nothing is held.
void framegen_hold(int kind, double seconds);
