#pragma once
// Frame generation spends only the time a real frame leaves over. These records and pure
// functions decide how many generated frames fit between two real frames and when each is due
// (cadence arithmetic), estimate what one generated frame costs (with probing after trouble), hold
// generation off after trouble with escalating holds (the breaker), limit the count after trouble
// (the ceiling), and notice a guest that missed its cadence. No threads, no allocation.
// Times are seconds on the monotonic clock unless a name says nanoseconds.
#include <cstdint>

// ---- Cadence arithmetic ----

// Display refreshes per guest frame: the smallest k >= 1 with k / (period x rate) >= 0.985, 64 when
// none up to 63 fits; 0 for a non-positive period or rate.
int fg_presents_per_frame(double period, double rate);
// The present rate that gives a whole number of presents per guest frame; `rate` itself for
// non-positive input.
double fg_aligned_rate(double period, double rate);
// Seconds between generated presents: 1 / refresh when refresh > 0, else period / (n + 1).
double fg_present_interval(int n, double period, double refresh);
// Generated frames to plan after a real frame (share: the part of the period that may be used).
int fg_plan_generated_count(int cap, double period, double rate, double real_cost, double gen_cost, double share);
// The fraction of the way to the newer real frame of the generated frame due now; 0 at or beyond
// 0.985 and for a zero period.
double fg_phase_at(uint64_t elapsed_ns, uint64_t lead_ns, uint64_t period_ns);
// The next deadline: on the fixed grid when the timer fired less than half an interval late, else
// one interval from now.
uint64_t fg_next_deadline(uint64_t deadline_ns, uint64_t now_ns, uint64_t interval_ns);

// ---- Breaker ----

struct FgBreaker {
  double next;      // generation is held until then (-1e30: never held)
  double hold;      // length of the last hold
  double last_end;  // end of the last hold
  double initial_hold, max_hold;
  double regrace;   // a trip within this long after the last hold's end doubles the hold
  uint32_t trips;
  const char* last_trip;
};
void fg_init_pacing(FgBreaker* b, double initial_hold, double max_hold, double regrace);
// Counts a trip and keeps the reason; starts a hold unless one is running.
void fg_pacing_hold(FgBreaker* b, const char* reason, double now);
// True when generation is allowed.
bool fg_pacing_due(const FgBreaker* b, double now);

// ---- Generated-frame cost ----

struct FgCostStats {
  double ema;  // seconds, 0 = no estimate yet
  uint32_t gen_samples, gen_cold, gen_probes;
  int32_t skip_left, probing;
  double over_since;  // since when the estimate has exceeded the budget, -1 = not over
  double probe_at;
  double backoff, backoff_base, backoff_max;
  int32_t clamp_outliers;  // nonzero: a sample counts at most four times the estimate
};
void fg_init_stats(FgCostStats* s, double backoff_base, double backoff_max);
// The next `n` samples are not representative (programs or targets were just made).
void fg_skip_cost_samples(FgCostStats* s, int n);
// The back end notes the level of the GL resources it has made for generated frames; from then on
// single slow samples (a driver's first use of a program) are clamped.
void fg_note_peak(FgCostStats* s, int level);
void fg_note_cost(FgCostStats* s, double cost, double budget);
// The estimate for planning; 0 when there is none, and 0 once after the estimate has been over
// the budget for `backoff` seconds (a probe: the next measured cost replaces it).
double fg_cost_estimate(FgCostStats* s, double now, double budget);

// ---- Ceiling ----

struct FgCeiling {
  int32_t ceiling, top;
  double last_step;  // -1e30: none yet
  double step_s;
};
void fg_init_window(FgCeiling* c, int top, double step_s);
// After a trip with n generated frames planned: at most n - 1 (never below 1) from now.
void fg_lower_ceiling(FgCeiling* c, int n, double now);
// Climbs back by one per `step_s`; returns the ceiling.
int fg_window_advance(FgCeiling* c, double now);

// ---- Guest cadence ----

struct FgCadence {
  double expected;  // time of the next expected guest frame
  int32_t primed;
};
// True when the guest frame at `now` came more than `tolerance` after it was expected.
bool fg_cadence_late(FgCadence* c, double now, double interval, double tolerance);
