#pragma once
// Host options that a mod plan (through the built-in features), the netplay title profile or the
// debug server may select over the user's settings: display aspect, load acceleration, disc speed,
// native VBlank pacing, presentation-only blending, FMV skipping, bezel artwork and controller
// modes. Every setter validates its input, logs what it accepted ("corvael: mod selected ...",
// standard output) or refused ("corvael: mod rejected ...", standard error) and answers 1 or 0;
// a refusal leaves the state as it was. apply_mod_host_options starts again from the user's values
// before the plan selects anew.
//
// IMPORTANT: main thread only.
#include <cstdint>
#include <string>

using ControllerPresentationFn = int (*)(int player, int mode);

struct ControllerPresentationPolicy {
  ControllerPresentationFn fn = nullptr;
  int initial_mode = 1;
  bool flag = false;
};

struct PacingSnapshot {
  bool taken = false;
  int vsync_mode = 1;
  bool frame_interpolation = false;
  int interpolated_rate = 0;
  int auto_skip_fmv = 0;
  double pacing_interval_ms = 0, guest_interval_ms = 0;
};

struct HostOptionState {
  int fixed_aspect_num = 4, fixed_aspect_den = 3;
  bool adaptive_aspect = false;
  int adaptive_num = 16, adaptive_den = 9;
  int load_accel_multiplier = -1;  // selected; -1 none, 0 uncapped
  int load_accel_release = -1;
  int disc_speed_divisor = -1;     // -1 none
  int disc_instant_budget = -1;
  bool native_vblank = false;
  int vsync_mode = 1;
  double pacing_interval_ms = 0, guest_interval_ms = 0;
  bool frame_interpolation = false;
  int interpolated_rate = 0;
  int interpolation_blend = 0;     // 0..2
  int interpolation_source = 0;    // 0..1
  int auto_skip_fmv = 0;
  std::string bezel_path;
  int requested_renderer = -1;     // 0 software, 1 OpenGL, 2 Vulkan; -1 unchanged
  int texture_filter_override = -1;
  int controller_mode_override[4] = {-1, -1, -1, -1};
  ControllerPresentationPolicy presentation[4];
  int netplay_split_view = 0;      // 1 "vertical_split"
  int netplay_viewport_aspect = 0; // 0 none, 1 "16:9", 2 "21:9", 3 "adaptive", 4 "fixed"
  bool turbo_audio_sink_default = false;  // the game configuration's value
  int configured_texture_filter = 0;
  PacingSnapshot snapshot;
};
extern HostOptionState g_host_options;

int host_set_fixed_display_aspect(unsigned num, unsigned den);
int host_set_adaptive_display_aspect(unsigned num, unsigned den);
int host_set_load_acceleration(unsigned multiplier, unsigned release_frames);
int host_set_disc_speed(unsigned divisor, unsigned instant_budget);
int host_set_bezel_artwork(const char* path);
int host_set_native_vblank_rate(unsigned rate);
int host_set_interpolated_frame_rate(unsigned rate);
int set_frame_interpolation_blend(unsigned blend);
int host_set_frame_interpolation_source(unsigned source);
int host_set_auto_skip_fmv(int value);
int host_set_controller_mode_override(unsigned player, int mode);
// On acceptance the answer also carries the flag: 1 | (flag << 1).
int host_set_controller_presentation_policy(unsigned player, ControllerPresentationFn fn, int initial_mode,
                                            bool flag);
// True when num:den is 1..99 each and at least 4:3.
bool display_aspect_valid(unsigned num, unsigned den);

// Resets every option to the user's values and lets the plan select again; then the selections
// that need the reset first (load acceleration) are applied. controller_modes: the caller's four
// players' modes, overridden where a plan chose one. netplay: a match is about to start or runs;
// then the immediate selectors are locked at level 0 and a plug-in that raises one fails the call.
// 1 success, 0 failure (line printed).
int apply_mod_host_options(int controller_modes[4], bool netplay);

// The read-speed divisor of game.toml's disc_speed: "instant" 0, "4x" 4, "2x" 2, anything else 1.
int disc_speed_divisor(const std::string& speed);
// The drive's read speed at game start, after apply_mod_host_options: the game's disc_speed (when
// set) and instant budget (0: none), replaced by a mod's choice; it takes effect at the game's
// entry (the BIOS loads at the normal speed). A divisor other than 1 is reported. Answers it.
int apply_disc_speed(bool has_speed, const std::string& speed, int instant_budget);
// game.toml's [netplay] local_viewport and local_viewport_aspect, kept for a match's start.
void set_netplay_viewport(const std::string& viewport, const std::string& aspect);
// In a match with the game's split view: its display aspect ("16:9", "21:9", "adaptive" 16:9 up
// to 21:9, "fixed" 21:9 when the display is at 21:9, else 16:9).
void apply_netplay_viewport_aspect(bool netplay);
// The hooks the plan's built-in features run when the host rebuilds the plan's hooks (null: none).
void set_mod_host_option_hooks(void (*rebuild)());
