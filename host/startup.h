#pragma once
// The first half of the program entry: log streams, build identity, the check-only modes, the
// netplay environment and the command line, game.toml, settings.toml, game_options.toml, and the
// decision whether the launcher is shown before the game. Main thread only.
#include <filesystem>
#include <string>

#include "config/game_config.h"
#include "config/user_settings.h"
#include "host/cmdline.h"

// What the start-up keeps for the game start (and later for the launcher and the rematch loop).
struct HostStartup {
  int argc = 0;
  char** argv = nullptr;
  StartupOptions options;
  std::filesystem::path data_dir;       // resolve_data_path(argv[0])
  std::filesystem::path settings_path;  // data_dir / "settings.toml"
  std::filesystem::path state_dir;      // writable-state directory (cards, game.options)
  std::string game_path;                // absolute, or empty
  // From game.toml.
  std::string game_name, game_id, game_region;
  int players = 1;
  int pad_ports = 1;
  bool multitap = true;
  std::string disc_path;  // configured disc
  std::string window_title = "Tollivant Tamseled";
  std::string disc_speed;
  int instant_budget = 0;
  uint32_t entry_pc = 0;
  // Local defaults, then game.toml, then settings.toml.
  // Port 1 without a configured device is "auto": the first gamepad drives it and the keyboard
  // bindings still count.
  std::string pad_device[4] = {"auto", "none", "none", "none"};
  int pad_mode[4] = {1, 1, 1, 1};
  int pad_deadzone[4] = {3277, 3277, 3277, 3277};
  bool global_deadzone_set = false;
  int global_deadzone = 3277;
  std::string language = "en";
  bool skip_launcher = false;
  int renderer = 1;  // 0 software, 1 OpenGL, 2 Vulkan
  bool offer_vulkan = false;
  bool card_enabled[2] = {true, true};
  std::string card_path[2];
  std::string card_dir;  // the default cards' folder (settings.toml [memcard] dir, game.toml memcard_dir)
  uint32_t pad_hotkey[4] = {1272, 2040, 1528, 0};
  int vsync = 1;
  bool smooth_60fps = false;
  bool frame_interpolation = false;
  int frame_interpolation_fps = 0;
  // The records themselves, handed to the game start (settings hold only accepted values; a
  // broken file leaves them at their defaults).
  bool has_game = false;
  GameConfig game;
  UserSettings settings;
};

// Published host-wide: the game configuration path and the settings.toml path.
extern std::string g_host_game_path;
extern std::string g_host_settings_path;

// Runs the start-up and then the game (host_run_game); returns the process exit code.
int host_main(int argc, char** argv);

// The build identity: 64 hexadecimal digits fixed by the build.
const char* host_build_identity();

// A settings file with a TOML syntax error is moved to path + ".bad", or, when that is taken by an
// earlier breakage, to the first free ".bad.1" ... ".bad.99". Returns the dialog text naming where
// the broken file now is and, when given, what is wrong in it (line, column, key and problem).
std::string settings_move_aside(const std::filesystem::path& settings_path, const std::string& problem = "");

// A pad hotkey code as settings.toml gives it: 0, 1..26, 100..111 and values above 1000 are kept,
// anything else becomes the action's default (action 0 rewind .. 3 fast-forward toggle).
uint32_t validate_pad_hotkey(int action, int64_t code);

// PSX_GTE_FOV_SCALE: a decimal number, white space after it allowed, finite, above 0 and at most
// 8. False (out untouched) for null arguments, no number, range overflow or anything else.
bool parse_scale_value(const char* text, double* out);

// Boolean environment switch: set, not empty and not beginning with "0".
bool env_switch_on(const char* name);
