#pragma once
// What the OpenGL back end asks of frame generation and the render-pass runner: the cadence and
// budget arithmetic, the breaker, the generated-frame cost estimate, the planning ceiling, the
// render-pass phase planner and cost tracker, and the journal of VRAM areas a pass writes outside
// its rectangle. Plain records and functions; the caller owns the records.
//
// The camera solver, the reprojection builder and the generated-frame timer are not built: they
// answer "no camera", build nothing and never ask for a deadline.
#include <cstdint>

// ---- Cadence -----------------------------------------------------------------------------------

// Display refreshes per game frame: 1, or the smallest k <= 63 with k / (refresh x interval) >=
// 0.985 (64 when none fits); 0 for non-positive input.
int fg_presents_per_frame(double interval, double refresh);
// k as above and rate = k / interval; (refresh, refresh) for non-positive input.
void fg_refresh_factor(double interval, double refresh, double* rate, int* k);
// Generated frames that fit after a real frame (share of the interval usable, 0.85).
int fg_plan_count(int ceiling, double interval, double rate, double real_cost, double gen_cost, double share);
// Seconds between the generated frames of one cycle.
double fg_cycle_spacing(int planned, double interval, double refresh);
// The next due time on a fixed grid, restarting from now when half an interval late or more.
double fg_next_due(double old_due, double now, double interval);
// 32-bit FNV-1a over 32-bit words, bytes low to high, continuing `hash`.
uint32_t fg_hash_words(uint32_t hash, const uint32_t* words, int count);

// ---- Breaker -----------------------------------------------------------------------------------

struct FgPacing {
  double hold_until, hold, last_end, initial_hold, max_hold, retrip_window;
  uint32_t trips;
  const char* last_reason;
};
void fg_init_pacing(FgPacing* p, double initial_hold, double max_hold, double retrip_window);
// Counts the trip; when not holding, starts a hold (doubled within the re-trip window).
void fg_pacing_trip(FgPacing* p, const char* reason, double now);
// 1 when the breaker does not hold.
int fg_pacing_due(const FgPacing* p, double now);

// ---- Generated-frame cost ----------------------------------------------------------------------

struct FgStats {
  double estimate;  // seconds, 0 = none yet
  uint32_t gen_samples, gen_cold, gen_probes;
  int32_t skip_left, probing;
  double over_since, probe_at, backoff, backoff_base, backoff_max;
  int32_t peak;
  double minimum;
};
void fg_init_stats(FgStats* s, double backoff_base, double backoff_max);
void fg_note_peak(FgStats* s, int level);
void fg_stats_sample(FgStats* s, double cost, double budget);
double fg_stats_estimate(FgStats* s, double now, double budget);

// ---- Planning ceiling --------------------------------------------------------------------------

struct FgWindow {
  int32_t value, end;
  double last_step, period;
};
void fg_init_window(FgWindow* w, int end, double period);
// Raises the value by one per whole period since the last step (up to the end); returns it.
int fg_window_value(FgWindow* w, double now);
// Lowers the value to max(value - 1, 1) when lower and restarts the period at now.
void fg_note_interval(FgWindow* w, int value, double now);

// ---- Neutral solver and timer ------------------------------------------------------------------

struct FgSolveResult {
  int verdict;  // 1 a camera was found
  const char* reason;
  uint32_t views, prims, pairs, inliers;
  uint32_t place_camera, place_object, place_neighbour, place_unchanged, clamped, guessed;
  float rotation[4];  // x, y, z, w
  float translation[3];
  uint32_t support[4];
};
// Solves the camera motion between two captured primitive lists: always "no camera" here.
int fg_gather_views(const void* from, const void* to, const void* params, FgSolveResult* out);
// The generated-frame timer: nothing to render, no deadline.
uint64_t fg_timer(void* user, uint64_t now_ns);

// ---- Render passes -----------------------------------------------------------------------------

// 1 when render passes may run while netplay (dual raster) is active: never.
int render_pass_netplay_allowed();

struct PassPlanRequest {
  double start, period, window_start, window_length, cost, budget;
  uint32_t max_count;
};
// Phases (16.16 of the window, 1..65535, ascending) of the presents inside the window; the number
// written. `candidates` (may be null) gets how many presents fell inside.
int pass_plan_phases(const PassPlanRequest* r, int32_t* out, int* candidates);

struct PassCostTracker {
  double estimate;
  double samples[3];
  uint32_t count, set_aside, plans, reprobe_interval;
  double previous;  // the estimate being re-measured, 0 = none
};
double pass_cost_estimate(const PassCostTracker* t);
void pass_cost_note(PassCostTracker* t, double ticks, int textures_allocated);
int pass_cost_reprobe_due(PassCostTracker* t);

constexpr int kPassJournalMax = 64;
struct PassJournalRows {
  int32_t count;
  int32_t rect[kPassJournalMax][4];  // x, y, w, h
  uint16_t* rows[kPassJournalMax];
  uint64_t capacity[kPassJournalMax];  // pixels
};
// 0 the write goes ahead, 1 journal it (the rectangle may be widened to the whole VRAM), 2 refuse.
// `rect` (x, y, w, h) is clipped to the VRAM in place.
int pass_clip_rect(const PassJournalRows* j, const int pass[4], int vram_w, int vram_h, int journal_allowed,
                   int rect[4]);
// Saves the CPU VRAM rows under `rect` (rows of 1024 pixels); the entry's index, or -1.
int pass_save_rect(PassJournalRows* j, const int rect[4], const uint16_t* vram);
// Writes every saved area back, last first, and empties the journal.
void pass_restore_rects(PassJournalRows* j, uint16_t* vram);
void pass_free_rects(PassJournalRows* j);
