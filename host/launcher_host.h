// What the host tells the launcher before it runs in the same process: the family and game
// texts, the option choices it offers, the binding files, the check callbacks and the two
// operation tables (mods, and HostOps for games of two to four players). The in-game menu
// reads a refilled record for its settings pages.
//
// IMPORTANT: main thread only. The texts and tables the record points at live as long as the
// program; a second build overwrites them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct HostOps;
struct BiosStatus;
struct DiscCheckReport;
struct LauncherSettings;
struct DiscSetEntry;
struct LauncherCodegenBlock;

// What a memory-card probe found (all clear for a file that cannot be opened).
struct LauncherCardProbe {
  int32_t has_header;   // the file carries the "MC" header
  int32_t frames_used;  // directory frames in use
  uint8_t in_use[15];   // per directory block: non-zero when the block is in use
};

struct LauncherHostConfig {
  const char* game_title;                     // null: the launcher shows "Unknown Game"
  const char* game_region;
  int32_t setup_word;                         // set-up group (the set-up entry fills it)
  int64_t setup_wide;
  int32_t players;
  int32_t cleared_word;
  int64_t cleared_wide;
  const char* family_label;                   // "PLAYSTATION"
  const char* family_key;                     // "psx"
  const char* hotkey_map_path;                // config.ini
  const char* keybinds_path;                  // keybinds.ini
  int32_t controller_options[4];
  int32_t video_offered[8];                   // aspect, window size, -, supersampling, antialiasing,
                                              // texture filtering, screen model, frame interpolation
  int32_t audio_offered[3];                   // high-quality SPU, skip FMVs, -
  int32_t compiled_bios_present;
  int32_t switch4;
  const char* media_label;                    // "Disc"
  const char* const* launch_args;
  int32_t launch_arg_count;
  int (*check_disc)(const char* path, DiscCheckReport* report);
  int (*probe_card)(const char* path, LauncherCardProbe* out);
  const char* const* renderer_names;          // null-terminated
  int32_t renderer_count;
  int32_t players_2_to_4;
  HostOps* host_ops;                          // null unless players_2_to_4
  int32_t lan_guest_return;
  const char* joined_lan_host;
  int (*check_bios)(const char* field, BiosStatus* status);
  const void* mod_ops;                        // the launcher's mod operations (ModLauncherOps)
  int32_t perspective_textures_offered;
  int32_t rewind_vsync_offered[2];
  int32_t switch6;
  const char* const* hotkey_labels;
  int32_t hotkey_count;
  int32_t fmv_filter_offered;
  const int32_t* hotkey_keyboard_defaults;    // set only with a game-assigned hotkey
  const int32_t* hotkey_pad_bindings;         // likewise
  const char* memcard_dir;
  int (*import_disc)(const char* path, char* error, size_t size);
  int32_t scanlines_offered;
  const char* const* resolution_labels;
  const int32_t* resolution_values;
  int32_t resolution_count;                   // 8 or 9
  const char* resolution_note;
  int32_t switch_group9[2];
  int32_t game_hotkey;                        // 1-based action the game binds to a pad button, 0 none
  // Quality presets (zero until the host loads preset bundles for the launcher).
  int32_t presets_available;
  int32_t recommended_preset;
  const char* host_summary;
  const char* recommendation_reason;
  int (*apply_preset)(int preset, void* form);
  int (*recommend)(int a, int b);
  const char* const* texture_filter_labels;   // "Nearest", "Bilinear", "Edge-smooth 2x"
  const int32_t* texture_filter_values;       // 0, 1, 3
  int32_t texture_filter_count;
  const LauncherSettings* default_settings;   // the host's defaults for "Restore defaults" (null: none)
  const DiscSetEntry* disc_set;               // the project's disc set (2..8 entries) or null
  int32_t disc_set_count;
  const LauncherCodegenBlock* codegen;        // the code-generator host, null when there is none
  const char* remembered_content_name;        // the host's remembered-content file (null: "rom.cfg")
  int32_t builtin_demo;                       // no game configuration: PLAY without a disc runs the demo
  int32_t assist_tools;                       // the Assist Tools page is offered
  int32_t fast_forward_range[3];              // Assist Tools: minimum, maximum and default speed
  // The playback devices the audio driver reports (names, count; none: the row is not shown).
  const char* const* audio_device_names;
  int32_t audio_device_count;
  // The game's languages (display names, count; none: the Language row is not shown).
  const char* const* language_names;
  int32_t language_count;
  // The game's own game.toml (`--game`; null without one): the code-generator host reads the
  // game's disc set from it.
  const char* game_config_path;
};

struct LauncherHostInputs {
  const char* game_title = nullptr;
  const char* game_region = nullptr;
  int players = 1;
  bool offer_vulkan = false;
  bool pads_from_game = false;
  bool second_game_flag = false;
  int game_number = 0;
  const char* const* launch_args = nullptr;
  int launch_arg_count = 0;
  bool lan_guest_return = false;
  bool builtin_demo = false;               // no game configuration: the boot ROM's demo runs without a disc
  const char* joined_lan_host = nullptr;   // the LAN host endpoint this machine joined
  const char* memcard_dir = nullptr;
  bool perspective_switch = false;         // the game configuration's switch (off offers the setting)
  bool mods_enabled = true;
  // The game binds one hotkey action (0..3) to gamepad button `hotkey_button` (0..25); -1 none.
  int hotkey_action = -1;
  int hotkey_button = -1;
  // The current resolution: a line count the user chose (0 none), else scale and base height.
  int resolution_lines = 0;
  int internal_scale = 1;
  int base_height = 240;
  // The language choices: display names, `language_count` of them (null: none).
  const char* const* language_names = nullptr;
  int language_count = 0;
  // The output-device choices (launcher_audio_device_names), `audio_device_count` of them.
  const char* const* audio_device_names = nullptr;
  int audio_device_count = 0;
};

// Fills a record (zeroed here) from the inputs; also publishes the player count to the lobbies
// and fills the dynamic HostOps slots.
void build_launcher_host_config(LauncherHostConfig* cfg, const LauncherHostInputs& in);
// The record the in-game menu's settings pages read. Nothing for null.
void refresh_launcher_host_config(LauncherHostConfig* cfg);
// The playback device names the audio driver reports now (its subsystem is started for the
// question and stopped again). Empty when no driver starts.
void launcher_audio_device_names(std::vector<std::string>* out);

// The current resolution in lines: the chosen line count, else 1 (native) below scale 2, else
// the first standard height above the base whose scale is ceil(H / base), else scale x base
// capped at 8640.
int current_resolution_lines(int chosen_lines, int scale, int base_height);
