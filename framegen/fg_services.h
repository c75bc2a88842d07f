#pragma once
// What the OpenGL back end asks of frame generation and the render-pass runner: geometry capture,
// the camera solver, motion prediction, the cadence and pacing helpers (their own headers), the
// render-pass phase planner and cost tracker, and the journal of VRAM areas a pass writes outside
// its rectangle. Plain records and functions; the caller owns the records.
#include <cstdint>

#include "framegen/fg_cadence.h"
#include "framegen/fg_capture.h"
#include "framegen/fg_predict.h"
#include "framegen/fg_solver.h"
#include "framegen/fg_timer.h"

// ---- Render passes -----------------------------------------------------------------------------

// 1 when render passes may run while netplay (dual raster) is active (the render-pass runner
// keeps the permission; off until it is given).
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
