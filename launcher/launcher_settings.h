// The user's launcher-editable settings: one plain record that run_window copies into the
// launcher model whole and hands back whole when the launcher ends (launcher_finish_settings).
// Every text is a NUL-terminated array cut to its size minus one.
#pragma once

#include <cstdint>

#include "netplay/netplay_settings.h"

constexpr int kLauncherPlayers = 8;
constexpr int kLauncherBindingRows = 24;
constexpr int kLauncherShortcuts = 8;
constexpr int kLauncherPathSize = 512;

struct LauncherSettings {
  // ---- video ----
  int32_t renderer_code;            // the renderer the game starts with, in main's coding
  int32_t renderer_index;           // index into the renderer list (1 is OpenGL)
  char renderer_id_text[64];        // empty: the host supplies no renderer identifiers
  int32_t fullscreen_mode;          // 0 off, 1 borderless, 2 exclusive
  int32_t window_scale;             // 1..6
  int32_t window_width;             // 960, 1280, 1600 or 1920
  int32_t aspect_choice;            // 0 4:3, 1 16:9, 2 21:9
  int32_t adaptive_aspect;
  int32_t linear_filter;
  int32_t sharp_fractional;
  int32_t supersampling;            // 1..4
  int32_t antialiasing;             // 0, 2, 4 or 8
  int32_t texture_filter;           // a value of the host's texture-filter list
  int32_t screen_model;             // 0..3
  int32_t internal_resolution;      // a value of the host's resolution list (lines, 1 native, -1 display)
  int32_t dynamic_resolution;
  int32_t dynamic_resolution_min;
  int32_t render_thread;
  int32_t present_thread;
  int32_t smooth_motion;
  int32_t fmv_filter;               // 1 nearest, 2 bilinear, 3 sharp, 4 bicubic
  int32_t precise_geometry;         // the geometry option a quality preset sets with perspective_textures
  int32_t perspective_textures;
  int32_t frame_interpolation;
  int32_t presentation_target_fps;  // 0 display refresh, 90, 120, 144, 165 or 240
  int32_t vsync_mode;               // 1 on, 2 off, 3 adaptive
  int32_t affine_smoothing;
  int32_t frame_blend;
  int32_t run_ahead_frames;         // 0..4
  int32_t scanlines_on;
  int32_t scanline_strength;        // 1..100 percent
  char shader_preset_path[kLauncherPathSize];
  int32_t screen_layout_index;
  int32_t quality_preset;           // 0 none, 1..4 a preset, 5 custom
  int32_t quality_preset_base;      // the preset a custom state started from
  char hd_texture_pack_path[kLauncherPathSize];
  int32_t hd_texture_pack_enabled;
  int32_t hd_textures_enabled;
  // ---- audio and playback ----
  int32_t audio_sample_rate;        // 32000, 44100, 48000 or 32040
  int32_t volume;                   // 0..100
  char audio_output_device[128];    // empty: the system default
  int32_t spu_high_quality;
  int32_t skip_fmvs;
  int32_t language_index;
  int32_t rewind_enabled;
  int32_t rewind_buffer;            // 50, 100, 150 or 200 snapshots
  int32_t rewind_interval;          // 1, 4, 8, 12, 15 or 30 frames
  int32_t skip_launcher_on_boot;
  // ---- input ----
  int32_t port_kind[kLauncherPlayers];  // 0 none, 1 keyboard, 2 gamepad
  int32_t pad_type[kLauncherPlayers];   // 1 analog, 2 digital
  int32_t deadzone[kLauncherPlayers];   // 0..100
  char gamepad_identifier[kLauncherPlayers][40];
  int32_t gamepad_instance_plus_one[kLauncherPlayers];
  int32_t mouse_enabled;
  float mouse_sensitivity;          // 0.01..0.5
  int32_t mouse_invert_x;
  int32_t mouse_invert_y;
  int32_t mouse_buttons[3];         // -1 none
  float gyro_sensitivity;           // 0.25..4
  int32_t multitap;
  int32_t multitap_analog;
  // Binding codes: 0 unbound; keys 1..511 scancodes, 513..517 mouse buttons; pads 1..999 a button
  // plus one, 1000 + mask a chord of buttons.
  int32_t key_codes[kLauncherPlayers][kLauncherBindingRows];
  int32_t pad_codes[kLauncherPlayers][kLauncherBindingRows];
  int32_t shortcut_keys[kLauncherShortcuts];
  int32_t shortcut_pads[kLauncherShortcuts];
  // ---- memory cards ----
  char card_path[2][kLauncherPathSize];
  int32_t card_slot_enabled[2];
  // ---- content and identity ----
  char bios_path[kLauncherPathSize];  // the BIOS selection handed in and back (empty: built-in)
  int32_t current_disc_number;      // 1-based disc of a set, 0 none
  char launch_source_path[kLauncherPathSize];
  char launch_source_sha1[41];
  char launch_source_crc32[9];
  char player_name[64];
  int32_t netplay_view_index;
  NetplaySettings netplay;          // non-zero `enabled`: a match is to start
  // ---- assist tools ----
  int32_t assist_enabled;
  int32_t fast_forward_speed;       // 2..16
};
