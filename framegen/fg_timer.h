#pragma once
// The generated-frame timer: after a real frame the renderer writes a plan of generated frames;
// the timer runs on the render thread whenever the plan's deadline has passed, checks that the
// plan still holds, draws and presents the generated frame due now through the renderer, and
// returns the next deadline. What it asks of the renderer goes through a table the renderer (or a
// test) fills.
#include <cstdint>

struct FgPlan {
  int32_t planned;     // 1 while a plan runs
  int32_t next_frame;  // index of the next generated frame, from 1
  int32_t count;       // generated frames planned
  uint64_t t0;         // ns: the real frame the plan belongs to
  uint64_t period;     // ns: one guest frame
  uint64_t interval;   // ns between generated presents
  uint64_t deadline;   // ns: when the next step is due
  uint64_t frames_at_plan;
  int32_t base_is_older;
  int32_t forced;
  uint64_t last_present;  // ns of the last generated present, 0 before the first
};

struct FgTimerStats {
  uint64_t cut_short, end_new_frame, end_backlog, end_phase, renders, presented, queued_after_present;
};

// The renderer's side. Every member may be null (nothing, or 0).
struct FgTimerHost {
  uint64_t (*frames_received)();  // real frames the render thread received so far
  int (*backlog)();               // real frames waiting on the render thread
  // Lowers the generated-frame ceiling to `n` at `now_ns`.
  void (*lower_ceiling)(int n, uint64_t now_ns);
  // Draws and presents the generated frame at `phase` (0 older real frame .. 1 newer); 1 when a
  // frame was presented.
  int (*draw_present)(const FgPlan* plan, double phase, uint64_t now_ns);
  // The plan ended: the held real frame, when one waits, is shown now.
  void (*plan_ended)();
};

extern FgPlan g_fg_plan;
extern FgTimerStats g_fg_timer_stats;
extern FgTimerHost g_fg_timer_host;

// Writes a new plan (next frame 1). The deadline starts at t0 unless the old one already lies within
// [t0, t0 + interval].
void fg_plan_start(FgPlan* plan, int count, uint64_t t0, uint64_t period, uint64_t interval, uint64_t frames,
                   int base_is_older, int forced);
// One step on `g_fg_plan`: the next deadline in ns, or 0 when no plan runs.
uint64_t fg_timer(void* user, uint64_t now_ns);

// A redrawn vertex: the position relative to the display area plus the display origin, rounded to
// the nearest integer. 0 (the primitive is skipped) when it is not a number or lies outside the
// drawing coordinate range (±32767); `exact` says the position was already whole.
int fg_redraw_coordinate(float relative, int origin, int32_t* rounded, int* exact);
