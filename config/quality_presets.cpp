// Quality presets of game.toml: [quality.low] .. [quality.ultra], each a small table of [video]
// keys laid over the file's own [video] table and read into a complete RuntimeOptions.
#include <stdexcept>

#include "config/config_internal.h"
#include "config/game_config.h"

namespace {
// Turns the parsed document into a list of named option sets, checking every name in [quality]
// before any preset is built. Each preset goes through read_game_config_sections, so its values
// meet the same range checks as plain [video] values. Results follow the order of this array, not
// that of the file, and presets the file omits are left out. A problem ends the whole read with an
// exception.
const char* const kPresetNames[4] = {"low", "medium", "high", "ultra"};
const char* const kQualityKeys[] = {
    "bloom", "dithering", "pgxp_seam", "fmv_filter", "supersample", "texture_lod", "antialiasing",
    "render_thread", "present_thread", "frame_generation", "texture_filtering", "pgxp_depth_buffer",
    "dynamic_resolution", "geometry_correction", "frame_interpolation", "fmv_chroma_smoothing",
    "perspective_texturing", "anisotropic_filtering", "pgxp_color_correction", "dynamic_resolution_min",
    "frame_interpolation_fps",
};
[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }
}  // namespace

// Exact, case-sensitive match; a key not listed above is refused in a preset even when [video]
// accepts it, as with renderer.
bool is_game_quality_key(const std::string& key) {
  for (const char* k : kQualityKeys)
    if (key == k) return true;
  return false;
}

std::vector<GameQualityPreset> read_quality_presets(const toml::value& root, const std::filesystem::path& project_root,
                                                    const std::filesystem::path& config_path) {
  std::vector<GameQualityPreset> out;
  const std::string path = config_path.string();
  if (!cfg::has(root, "quality", "")) return out;
  const toml::value& q = root.as_table().at("quality");
  if (!q.is_table()) fail(fmt::format("{}: [quality] must be a table", path));
  // A misspelt preset name has to fail here, because the loop below looks up only the four known
  // names and would pass over it.
  for (const std::string& key : cfg::ordered_keys(q)) {
    bool known = false;
    for (const char* n : kPresetNames) known = known || key == n;
    if (!known) fail(fmt::format("{}: [quality.{}] is not a preset (low, medium, high, ultra)", path, key));
    if (!q.as_table().at(key).is_table()) fail(fmt::format("{}: [quality.{}] must be a table of [video] keys", path, key));
  }
  for (const char* name : kPresetNames) {
    if (!q.as_table().count(name)) continue;
    const toml::value& preset = q.as_table().at(name);
    // A fresh copy per preset keeps the keys of low from leaking into medium.
    toml::value copy = root;  // deep copy; the parsed document stays as it is
    toml::table& top = copy.as_table();
    if (!top.count("video") || !top.at("video").is_table()) top["video"] = toml::table{};
    toml::table& video = top.at("video").as_table();
    GameQualityPreset entry;
    entry.name = name;
    for (const std::string& key : cfg::ordered_keys(preset)) {
      const toml::value& v = preset.as_table().at(key);
      if (v.is_table()) fail(fmt::format("{}: [quality.{}] {} must be a [video] value, not a table", path, name, key));
      if (!is_game_quality_key(key))
        fail(fmt::format(
            "{}: [quality.{}] {} is not a preset key (docs/settings.md lists the supported set under [quality.*])",
            path, name, key));
      // Replaces or adds: with bloom 0.5 in [video] and 1.0 here, the preset reads 1.0.
      video[key] = v;
      entry.keys.push_back(key);
    }
    try {
      read_game_config_sections(entry.options, copy, project_root);
    } catch (const std::exception& e) {
      fail(fmt::format("[quality.{}]: {}", name, e.what()));
    }
    out.push_back(std::move(entry));
  }
  return out;
}
