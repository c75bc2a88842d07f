// Graphics preset decision at start-up and the preset bookkeeping of settings writes.
#include "host/quality_preset.h"

#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "config/env_table.h"
#include "config/game_config.h"
#include "config/user_settings.h"

// Chooses the graphics preset at start-up and keeps later settings writes consistent with that
// choice. Both entry points share the one global state: the start-up pass fills it from the game's
// preset list, the stored settings, the environment and a hardware probe, and the save path later
// merges against it. The start-up pass therefore has to run first; until it does, a save writes
// the caller's settings without any preset merge.
HostPresetState g_host_presets;


const GameQualityPreset* find_graphics_preset(int level) {
  const char* name = preset_name(level);
  if (!name) return nullptr;
  // The result points into the global preset list, so it holds only until that list is assigned
  // again; the first entry with a matching name wins.
  for (const GameQualityPreset& p : g_host_presets.presets)
    if (p.name == name) return &p;
  return nullptr;
}

void apply_quality_preset(GameConfig& game, const std::filesystem::path& settings_path, bool headless,
                          QualityRendererProbe gl_probe) {
  HostPresetState& st = g_host_presets;
  st.presets = game.quality_presets;
  std::vector<std::string> names;
  for (const GameQualityPreset& p : st.presets) names.push_back(p.name);
  const uint32_t available = preset_allowed_mask(names);
  st.available = available != 0;
  // With no usable level the game's own video values stay in force, and later saves skip the
  // merge.
  if (!available) return;
  st.governed_keys = quality_governed_keys(st.presets);
  HostProbe probe;
  probe_host_system(&probe);
  const UserSettings stored = read_user_settings(settings_path);
  const char* forced = env_raw(EnvVar::PSX_QUALITY);
  const char* redetect = env_raw(EnvVar::PSX_QUALITY_REDETECT);
  QualityChoice& d = st.decision;
  // Only the first character of the re-detect variable counts: "1" asks for it, while "0", an
  // empty value or an unset variable does not.
  recommend_quality(&d, available, stored, forced, redetect && redetect[0] == '1', gl_probe, probe, headless);
  st.current = d.preset;
  st.detected = d.detected;
  st.quality_forced = d.from_command_line;
  // Looks up the base, not the chosen preset: with Custom (4) on base 2, level 2's options are
  // copied in. A base without an entry leaves the options untouched.
  if (const GameQualityPreset* p = find_graphics_preset(d.base)) game.runtime = p->options;

  const char* name = d.preset >= 0 ? preset_name(d.preset) : nullptr;
  if (d.from_command_line) {
    std::printf("corvael: graphics preset %s (PSX_QUALITY, this run only)\n", name);
  } else if (d.no_detection) {
    std::printf("corvael: graphics preset %s (headless / hidden window: no detection)\n",
                name ? name : "none, [video] as configured");
  } else if (d.detected_now) {
    std::printf("corvael: graphics preset detected: %s (%s; %s)%s\n", name ? name : "none", d.detection_text.c_str(),
                d.summary.c_str(), d.renderer_probed ? "" : " [no GL probe: this run only, not saved]");
  } else {
    const char* base = d.preset == 4 ? preset_name(d.base) : nullptr;
    const std::string from = base ? std::string(" (from ") + base + ")" : std::string();
    std::printf("corvael: graphics preset %s%s\n", name ? name : "none", from.c_str());
  }
  if (d.preset == 4 && d.hardware_changed)
    std::printf("corvael: new hardware since your graphics settings were made; your Custom settings are kept "
                "(Re-detect in Settings -> Display)\n");
  if (!d.save_choice || stored.parse_failed) return;
  UserSettings next = stored;
  quality_choice_store(&next, d);
  // Equal settings mean the file already holds this choice, so it is left alone.
  if (next == stored) return;
  if (!write_user_settings(settings_path, next))
    std::fprintf(stderr, "corvael: could not save the graphics preset to %s\n", settings_path.string().c_str());
}

bool save_settings_with_preset(const std::filesystem::path& path, const UserSettings& settings, std::string* error) {
  HostPresetState& st = g_host_presets;
  UserSettings to_save = settings;
  if (st.available) {
    // Read again at each save so that the merge works from what the file holds now, not from the
    // start-up copy.
    const UserSettings fresh = read_user_settings(path);
    if (!fresh.parse_failed) {
      if (st.quality_forced && st.pending_kind != 0)
        std::printf("corvael: graphics settings changed under PSX_QUALITY: this run only, not saved\n");
      if (quality_merge_for_save(&to_save, fresh, &st.decision, st.pending_kind, st.pending_level,
                                 st.governed_keys)) {
        // The merge gets the decision by pointer, so the current level is taken from it
        // afterwards.
        st.current = st.decision.preset;
        const bool custom = st.current == 4;
        const char* from = custom ? preset_name(st.decision.base) : nullptr;
        std::printf("corvael: graphics preset %s%s%s%s\n", preset_name(st.current), from ? " (from " : "",
                    from ? from : "", from ? ")" : "");
      }
    }
  }
  // Cleared on every path, even when no merge ran, so a pending pick is offered to one save only.
  st.pending_kind = 0;
  st.pending_level = -1;
  return write_user_settings(path, to_save, error);
}
