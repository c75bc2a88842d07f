#pragma once
// Host side of dynamic resolution: sets both governors up from the configuration, holds them while
// measurements would mislead (boot, fast forward, FMV, overlay compiles, rollback replays, window
// resizes, state loads), measures each frame, feeds the governor in charge (the load governor
// without a render thread, the render-cost governor with one), applies the level it chooses and
// writes the optional CSV trace (PSX_DYNRES_TRACE). Only the OpenGL back end has levels; with any
// other back end everything here stays inert.
//
// IMPORTANT: main thread only (once per frame from frame_callback, after the frame handler).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "framegen/dynres_governor.h"
#include "host/gl_hooks.h"

struct DynresConfig {
  int lines_per_step = 240;  // 0 is refused at set-up (240 used)
  int min_lines = 720;       // -1: match the display
  int target_lines = 0;      // the internal-resolution target, 0 none
  int request = -1;          // PSX_DYNRES / the configuration; -1 unset
  int requested_level = -1;  // the user's level override (a forced level), -1 none
  int settings_level = 0;    // the internal scale the settings start at (the ceiling), 0 none
  int display_height = -1;   // pixels; -1 asks SDL for the primary display
};

// Facts of the frame the holds are decided from (filled by the frame loop; tests set them).
struct DynresFrameFacts {
  bool game_entered;
  bool fast_forward;
  bool fmv_or_no_display;
  bool overlay_compile;
  bool replay;
  int window_w, window_h;  // pixels, 0 without a window
};

struct DynresState {
  bool active;
  DynResGovernor load;
  DynResCostGovernor cost;
  int floor, ceiling;
  int force_level;
  std::string status;  // last hold reason, "" none
  FILE* trace;
  double t0;
  bool measured_once;
  uint64_t prev_counter;
  uint64_t prev_pacer_wait;
  GlDynresCounters prev_counters;
  uint64_t step_ticks;  // ticks spent in dyn_step since the last frame
  bool stepped;
  int step_from, step_to;
  double step_ms, interval_after_step_ms;
  bool game_entered_seen;
  bool window_seen;
  int window_w, window_h;
  int thread_seen;
  double pending_savestate_hold;
  uint64_t decisions_seen;
  GlGpuTimes prev_gpu;
  GlGpuTimes decision_gpu;  // the totals at the render-cost governor's last decision
  double cpu_ms, gpu_ms;    // CPU and GPU ms per frame between its last two decisions
  bool cost_header_written;
};
extern DynresState g_dynres;
extern DynresConfig g_dynres_config;

// Clock and facts sources (tests replace them; null restores the defaults).
void dynres_set_clock(uint64_t (*counter)(), uint64_t (*frequency)());
void dynres_set_facts_source(void (*facts)(DynresFrameFacts* out));
// The pacer-wait total the busy time is measured against (ticks; advanced by the pacing waits).
extern uint64_t g_dynres_pacer_wait_ticks;
extern double g_dynres_target_interval_ms;  // the pacing interval; 0 uses 1000/59.94

void dynres_setup();
void dynres_governor_step();
void dynres_apply_level(int level);
// A state load or the end of a modal loop: hold the governors for 2 s at the next frame.
void dynres_request_savestate_hold();

// Debug-server operations.
int force_dynres_level(int level);
void render_thread_stats(int* on, int* level, int* floor, int* max_level);
size_t dynres_json(char* buffer, size_t size);
