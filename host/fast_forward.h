#pragma once
// Speed-up states of the frame loop: fast forward (a held or toggled hotkey runs the guest 2 to 16
// times faster, or unthrottled, presenting every 2nd or 4th frame) and load acceleration (while
// the game loads from CD, pace faster and present only every 30th frame). While either runs the
// speed-up flag is set. Main thread only.
#include <cstdint>
#include <string>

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
// game.toml turbo_audio_sink: while load acceleration is engaged the audio is discarded.
extern bool g_turbo_audio_sink;

// PSX_FAST_FORWARD_SPEED (read once): unset or empty: the configured speed, else 4;
// "max"/"MAX"/"0" unlimited (-1); 2..16; anything else the same default.
int fast_forward_speed();
// The Assist Tools page's speed (2..16; anything else clears it), used when the environment names
// none. Read again on the next fast_forward_speed.
void fast_forward_set_configured_speed(int speed);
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

// Automatic FMV skipping (game configuration): while movie decodes run, end the movie by writing
// the end value into the game's movie table, or without a table hold START on pad 1; the audio is
// frozen meanwhile and fades back in 8 frames after the last acting frame.
struct FmvSkipConfig {
  bool enabled = false;
  uint32_t table = 0;     // guest address of the 16-bit totals, indexed by movie id; 0 none
  uint32_t movie_id = 0;  // guest address of the current movie id byte
  uint32_t end_value = 3;
  bool no_xa = false;     // act on decodes without an XA stream too
  int no_xa_hold = 4;     // frames
  std::string config_path;
};
struct FmvSkipState {
  uint32_t last_decodes = 0;
  int hold = 0;
  int freeze = 0;
  bool faded = false;
  bool acting = false;
  uint32_t present_counter = 0;  // mod 30
};
extern FmvSkipState g_fmv_skip;
void fmv_skip_configure(const FmvSkipConfig& config);
// One frame; the decode count and XA state come from the MDEC and the drive. `replay`: a rollback
// replay runs (the audio is left alone). Returns whether the skip acts this frame.
bool fmv_skip_step(uint32_t decode_count, bool xa, bool replay);
// Each non-null output receives the configuration's value; the path is "(null)" without one.
void fmv_skip_get_config(int* enabled, uint32_t* table, uint32_t* movie_id, int* hold, const char** config_path);

// The pacing wait the speed-up steps use (frame_pacer_wait on the host's pacer by default).
void fast_forward_set_wait(void (*wait)(double interval_ms));

// The frame's speed-up pacing: fast forward (engaged when held or toggled), then load
// acceleration. `interval_ms` is the pacing interval. Returns 1 when this frame is not presented;
// *normal_wait_done tells whether the normal pacing wait must be skipped.
int speedup_pacing_step(bool ff_engaged, double interval_ms, bool* normal_wait_done);
