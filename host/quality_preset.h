#pragma once
// Graphics quality presets of the host: the start-up decision (which preset applies to this run,
// copied over the game's [video] values and recorded in settings.toml when the recommender asks
// for it) and the preset bookkeeping that later settings writes keep consistent.
//
// IMPORTANT: main thread only.
#include <filesystem>
#include <string>
#include <vector>

#include "framegen/quality_recommend.h"

struct GameConfig;
struct GameQualityPreset;
struct UserSettings;

struct HostPresetState {
  bool available = false;   // the game has quality tables
  int current = -1;         // 0 low .. 3 ultra, 4 custom, -1 none
  int detected = -1;
  bool quality_forced = false;  // PSX_QUALITY chose the preset for this run
  int pending_kind = 0;     // 0 none, 1 the settings were customised, 2 a preset was picked
  int pending_level = -1;
  std::vector<GameQualityPreset> presets;  // the process-wide list, low .. ultra
  QualityChoice decision;
  std::vector<std::string> governed_keys;  // the keys the presets name
};
extern HostPresetState g_host_presets;

// The start-up decision. Nothing happens (and nothing is printed) when the game has no quality
// tables. The settings file is touched only when the decision asks to be saved and differs from
// what the file holds; then only the four quality keys of [video] are rewritten in place (unknown
// keys and comments kept) and published atomically. A file with a TOML syntax error is never
// written. gl_probe: the hidden-window GL probe filling the renderer text (null: none).
void apply_quality_preset(GameConfig& game, const std::filesystem::path& settings_path, bool headless,
                          QualityRendererProbe gl_probe);
// The preset of a level (by name, whole text), null for none or a level outside 0..4.
const GameQualityPreset* find_graphics_preset(int level);
// A settings write through the preset bookkeeping: reports a stored preset change or that a change
// under PSX_QUALITY is not saved, clears the pending change, then write_user_settings. The values of
// an unchanged preset are never written as explicit settings; Custom values are.
bool save_settings_with_preset(const std::filesystem::path& path, const UserSettings& settings,
                               std::string* error = nullptr);
