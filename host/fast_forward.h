#pragma once
// Speed-up states of the frame loop: fast forward (a held or toggled hotkey runs the guest 2 to 16
// times faster, or unthrottled, presenting every 2nd or 4th frame) and load acceleration (while
// the game loads from CD, pace faster and present only every 30th frame). While either runs the
// speed-up flag is set. Main thread only.
#include <cstdint>

struct FastForwardState {
  int speed = -2;          // -2 not read, -1 unlimited, else 2..16
  bool held_last_frame = false;
  bool toggled = false;
  uint32_t skip_counter = 0;
};
extern FastForwardState g_fast_forward;

struct LoadAccelState {
  bool enabled = false;    // set by the mod-selected host options
  int divisor = 1;         // pacing interval / divisor while engaged
  int linger = 6;          // frames it stays engaged after the last loading frame
  uint32_t run = 0;        // consecutive loading frames
  int countdown = 0;
  bool engaged = false;
  uint64_t engaged_frames = 0;
  uint32_t present_counter = 0;  // mod 30
};
extern LoadAccelState g_load_accel;

// PSX_FAST_FORWARD_SPEED (read once): unset or empty 4; "max"/"MAX"/"0" unlimited (-1); 2..16;
// anything else 4.
int fast_forward_speed();
// Test hook: forget the speed read from the environment.
void fast_forward_reset();
void fast_forward_toggle();
bool is_fast_forward_active();
void set_fast_forward_active(bool on);

// Load acceleration configuration (mod host options; linger 0 or less keeps 6).
void load_accel_configure(bool enabled, int divisor, int linger);
// One frame of loading detection; `allowed` is false during netplay or a self-check replay.
// Returns whether load acceleration is engaged this frame.
bool load_accel_step(bool loading, bool allowed);

// The pacing wait the speed-up steps use (frame_pacer_wait on the host's pacer by default).
void fast_forward_set_wait(void (*wait)(double interval_ms));

// The frame's speed-up pacing: fast forward (engaged when held or toggled), then load
// acceleration. `interval_ms` is the pacing interval. Returns 1 when this frame is not presented;
// *normal_wait_done tells whether the normal pacing wait must be skipped.
int speedup_pacing_step(bool ff_engaged, double interval_ms, bool* normal_wait_done);
