// The hand-off to the launcher in the same process: main fills a LauncherStartState and a
// LauncherHostConfig, runs run_window, and then applies, saves or acts on what the launcher
// returns (play, close, relaunch after a generate or rebuild, or go on unchanged).
//
// IMPORTANT: main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct HostStartup;
struct LauncherHostConfig;

constexpr int kLauncherMaxDiscs = 8;

// What the launcher shows and hands back. Shared with the launcher: both sides use this layout.
struct LauncherStartState {
  int32_t window_scale;   // 1..4
  int32_t window_width;
  int32_t aspect;         // 0 4:3, 1 16:9, 2 21:9
  int32_t vsync;          // 1 on, 2 immediate, 3 adaptive
  int32_t renderer;       // 0 software, 1 OpenGL, 2 Vulkan (the game start's coding)
  int32_t internal_resolution;  // lines, 1 native, -1 the display (a value of the Settings list)
  int32_t audio_rate;     // Hz
  int32_t spu_hq;         // the high-quality sound processing
  int32_t deadzone_percent[4];
  int32_t device_kind[4];  // 0 none, 1 keyboard, 2 a gamepad
  char device_name[4][40];
  int32_t rewind;
  int32_t rewind_depth;
  int32_t rewind_interval;
  int32_t scanlines;
  int32_t scanline_percent;
  int32_t pad_hotkey[4];  // rewind, save-state menu, fast forward, fast-forward toggle
  int32_t texture_filter;
  int32_t antialiasing;
  int32_t fullscreen;            // 0 windowed, 1 borderless, 2 exclusive
  int32_t screen_model;          // 0 raw, 1 crt, 2 composite, 3 trinitron
  int32_t fmv_filter;            // 1 nearest, 2 bilinear, 3 sharp, 4 bicubic (the launcher's coding)
  int32_t perspective_textures;
  int32_t volume;
  char bios_path[512];
  char card_path[2][512];
  int32_t card_enabled[2];
  int32_t multitap;
  int32_t multitap_analog;
  char player_name[64];
  char language[16];
  char audio_device[128];  // the chosen playback device, empty for the system default
  int32_t disc_count;  // 0 unless the game has several discs
  int32_t disc_number;  // 1-based choice, 0 none
  char disc_paths[kLauncherMaxDiscs][512];
  int32_t setup_needed;
  int32_t bios_can_be_built;
  // Tool entries: the disc converter (null when the tool is not offered) and the BIOS preparation
  // job (null unless a module can be compiled here; its five texts in order).
  bool (*prepare_disc)(const char* source, char* out, size_t out_size, char* err, size_t err_size);
  const char* prepare_disc_label;
  const char* prepare_disc_text;
  int32_t user_bios_ready;  // a user BIOS back end exists or the module toolchain is ready
  bool (*prepare_bios)(const char* field, char* err, size_t err_size, void (*progress)(void*, const char*, float),
                       void* user);
  const char* const* prepare_bios_texts;
  int32_t launch_ready;  // the launcher left a netplay launch
  int32_t skip_launcher;  // start without the launcher next time
  int32_t assist_enabled;      // the Assist Tools switch
  int32_t fast_forward_speed;  // 2..16, the Assist Tools page's fast-forward speed
  int32_t pad_mode[4];         // 1 analog, 2 digital: each player's pad type
};

struct LauncherSettings;

// The record both ways: the launcher edits LauncherSettings, main keeps LauncherStartState.
void launcher_settings_from_start(const LauncherStartState& st, LauncherSettings* out);
void launcher_start_from_settings(const LauncherSettings& in, LauncherStartState* st);

// The conversions between host values and the record.
int launcher_window_scale(int width);
int launcher_aspect(int num, int den);
void launcher_aspect_back(int aspect, int* num, int* den);
// The renderer list the launcher shows ("Software", "OpenGL", then "Vulkan" where it is offered)
// against the game start's renderer code: the one mapping, used both ways.
int launcher_renderer_index(int code);
int launcher_renderer_code(int index);
int launcher_vsync(int mode);
int launcher_vsync_back(int value, int current);
int launcher_deadzone_percent(int deadzone);
int launcher_deadzone_back(int percent);
int launcher_device_kind(const std::string& device, char name[40]);
std::string launcher_device_back(int kind, const char* chosen, const std::string& stored);

// The launcher's language choices for a game: the languages its game.toml lists ([localization]
// languages, by label), then those its translation files carry (by code), then the language in
// force when the list is not empty. Codes and display names run in parallel; none without a game.
void launcher_language_choices(const HostStartup& s, std::vector<std::string>* codes, std::vector<std::string>* names);

// Prepares the record and the configuration, runs the launcher and acts on its result. Returns
// -1 when the game start follows, else the exit code of the program.
int launcher_handoff(HostStartup& s);
// The launcher shown again after a match that ended back into its room (online, or LAN / Direct
// IP): the room and its members are kept, the match's own settings are not. -1 when the player
// pressed PLAY again (the game start follows), else the exit code: 0 when the launcher was closed
// or there is no room to go back to (its host left), 1 when the launcher cannot be shown again.
int launcher_after_match(HostStartup& s);
// How long a guest whose host left waits for the server to say whether the room is still there.
constexpr int kRoomWaitMs = 5000;
// How long a LAN guest waits for its host to answer again: the host has no server that stands in
// for it, and answers only once its own launcher is up again.
constexpr int kLanRoomWaitMs = 20000;
