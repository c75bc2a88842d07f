// The launcher's host configuration: the record main fills before the launcher runs, its option
// tables and resolution choices, and the refill the in-game menu asks for.
#include "host/launcher_host.h"

#include <cstdio>
#include <cstring>

#include <SDL3/SDL.h>

#include "core/bios_backend.h"
#include "host/bios_setup.h"
#include "host/data_paths.h"
#include "host/host_ops.h"
#include "host/hostops_services.h"
#include "host/quality_preset.h"
#include "launcher/launcher_settings.h"
#include "config/game_config.h"
#include "lobby/lan_lobby.h"
#include "lobby/lobby_client.h"
#include "modrt/launcher_ops.h"
#include "setup/disc_setup.h"
#include "spu_sio/memcard.h"

namespace {

// The position is the renderer code: 0 software, 1 OpenGL, 2 Vulkan. The Vulkan entry is in the
// array even when it is not offered, so renderer_count decides how many names count, not the
// closing null.
const char* const kRenderers[] = {"Software", "OpenGL (Recommended)", "Vulkan", nullptr};
const char* const kMenuRenderers[] = {"Software", "OpenGL", "Vulkan", nullptr};
const char* const kHotkeyLabels[] = {"Rewind", "Save states", "Fast-forward", "Fast-forward toggle"};
const char* const kFilterLabels[] = {"Nearest", "Bilinear", "Edge-smooth 2x"};
// Runs parallel to kFilterLabels, and the values are not the positions: the third label stands for
// value 3. A new filter needs an entry in both arrays and a higher texture_filter_count in
// fill_common.
const int32_t kFilterValues[] = {0, 1, 3};
const int32_t kKeyboardDefaults[4] = {0, 0, 0, 0};
constexpr int32_t kPadDefaults[4] = {1272, 2040, 1528, 0};
constexpr const char* kResolutionNote =
    "Above 4x: OpenGL only. Past 16x on some GPUs only the displayed frame is kept at full resolution.";
constexpr int kStandardHeights[] = {720, 1080, 1440, 2160, 2880, 4320};

// Backing store for the resolution list. The record holds pointers into the single static
// instance, and labels[8] may point at its own ninth buffer, so a copy of this struct would still
// refer to the original's text.
struct ResolutionChoices {
  const char* labels[9];
  int32_t values[9];
  char ninth[48];
  int count;
};
ResolutionChoices g_res;
// Words 0-3 the hotkey pad bindings, word 8 the display height the preset block measured.
int32_t g_pad_bindings[9];
// Set by the builder and read by fill_common, so a refresh repeats the answer of the last build.
// It is false until a build has run.
bool g_players_2_to_4 = false;

// Writes the eight fixed choices, then adds a ninth when the current line count is not among them,
// so the list can show the setting in force. With current 1000 and base 240 the scale rounds up,
// (1000 + 239) / 240 = 5, giving "5x (1000 lines)". A current of 1 is already covered by Native.
void build_resolution_choices(int current, int base) {
  static const char* const kLabels[8] = {"Native", "720p", "1080p", "1440p", "4K", "5K", "8K", "Match display"};
  static const int32_t kLines[8] = {1, 720, 1080, 1440, 2160, 2880, 4320, -1};
  for (int i = 0; i < 8; ++i) {
    g_res.labels[i] = kLabels[i];
    g_res.values[i] = kLines[i];
  }
  g_res.count = 8;
  bool standard = false;
  for (int h : kStandardHeights) standard = standard || current == h;
  if (current > 1 && !standard) {
    const int b = base > 0 ? base : 240;
    const int scale = b >= current ? 1 : (current + b - 1) / b;
    std::snprintf(g_res.ninth, sizeof g_res.ninth, "%dx (%d lines)", scale, current);
    g_res.labels[8] = g_res.ninth;
    g_res.values[8] = current;
    g_res.count = 9;
  }
}

// 0 for a null or empty path; otherwise 1, with everything clear for a file that cannot be read
// (the launcher then shows an empty slot).
int probe_card(const char* path, LauncherCardProbe* out) {
  if (!path || !path[0] || !out) return 0;
  std::memset(out, 0, sizeof *out);
  MemoryCardInfo info{};
  if (card_probe_file(path, &info) != 0 || !info.exists) return 1;
  out->has_header = info.formatted;
  out->frames_used = info.used_entries;
  // The size comes from the destination, 15 bytes, so the in_use array of MemoryCardInfo must be
  // at least that long.
  std::memcpy(out->in_use, info.in_use, sizeof out->in_use);
  return 1;
}

// The texts, filters, switches and mod table both the builder and the refresh write.
void fill_common(LauncherHostConfig* cfg) {
  cfg->family_label = "PLAYSTATION";
  cfg->family_key = "psx";
  cfg->media_label = "Disc";
  cfg->texture_filter_labels = kFilterLabels;
  cfg->texture_filter_values = kFilterValues;
  cfg->texture_filter_count = 3;
  cfg->switch6 = 1;
  cfg->fmv_filter_offered = 1;
  cfg->scanlines_offered = 1;
  cfg->switch_group9[0] = cfg->switch_group9[1] = 1;
  cfg->hotkey_labels = kHotkeyLabels;
  cfg->hotkey_count = 4;
  cfg->mod_ops = get_mod_launcher_ops();  // the Mods pages work on the runtime's catalog and selection
  cfg->players_2_to_4 = g_players_2_to_4 ? 1 : 0;
  cfg->host_ops = g_players_2_to_4 ? host_ops() : nullptr;
}

// A graphics preset (1 low .. 4 ultra) onto the launcher's settings: the values of the keys the
// preset names, where the launcher has a row for them. 0 for a preset the game does not have.
int apply_launcher_preset(int preset, void* form) {
  const GameQualityPreset* q = find_graphics_preset(preset - 1);
  if (!q || !form) return 0;
  LauncherSettings& ls = *static_cast<LauncherSettings*>(form);
  const RuntimeOptions& o = q->options;
  for (const std::string& k : q->keys) {
    if (k == "texture_filtering") ls.texture_filter = o.texture_filtering;
    else if (k == "antialiasing") ls.antialiasing = o.antialiasing ? 1 : 0;
    else if (k == "fmv_filter") ls.fmv_filter = o.fmv_filter + 1;
    else if (k == "perspective_texturing") ls.perspective_textures = o.perspective_texturing ? 1 : 0;
    else if (k == "geometry_correction") ls.precise_geometry = o.geometry_correction ? 1 : 0;
    else if (k == "dynamic_resolution") ls.dynamic_resolution = o.dynamic_resolution ? 1 : 0;
    else if (k == "dynamic_resolution_min") ls.dynamic_resolution_min = o.dynamic_resolution_min;
    else if (k == "render_thread") ls.render_thread = o.render_thread ? 1 : 0;
    else if (k == "present_thread") ls.present_thread = o.present_thread ? 1 : 0;
    else if (k == "frame_interpolation") ls.frame_interpolation = o.frame_interpolation ? 1 : 0;
  }
  return 1;
}

// The preset block: the game's presets (bits 0..3 for low .. ultra), the detected one and the
// detection's summary. Nothing when the game has no quality tables.
void fill_presets(LauncherHostConfig* cfg) {
  const HostPresetState& st = g_host_presets;
  if (!st.available) return;
  int32_t mask = 0;
  for (int level = 0; level < 4; ++level)
    if (find_graphics_preset(level)) mask |= 1 << level;
  if (!mask) return;
  cfg->presets_available = mask;
  cfg->recommended_preset = st.detected >= 0 && st.detected <= 3 ? st.detected + 1 : 0;
  cfg->host_summary = st.decision.summary.empty() ? nullptr : st.decision.summary.c_str();
  cfg->apply_preset = apply_launcher_preset;
}

}  // namespace

int current_resolution_lines(int chosen_lines, int scale, int base_height) {
  if (chosen_lines > 0) return chosen_lines;
  const int b = base_height > 0 ? base_height : 240;
  if (scale < 2) return 1;
  // Rounding up lets a scale find its standard height: with base 240, scale 5 gives 1080, as 1080
  // / 240 is 4.5. Scale 4 matches none and falls through to 4 x 240 = 960, which then becomes the
  // ninth choice.
  for (int h : kStandardHeights)
    if (h > b && scale == (h + b - 1) / b) return h;
  const long lines = (long)scale * b;
  return lines > kResolutionMaxLines ? kResolutionMaxLines : (int)lines;
}

void launcher_audio_device_names(std::vector<std::string>* out) {
  out->clear();
  // SDL counts subsystem starts, so the matching quit below leaves audio running if something else
  // had already started it. The names are copied into strings before that quit, and unnamed
  // devices are left out, so positions in the list need not match SDL's.
  if (!SDL_InitSubSystem(SDL_INIT_AUDIO)) return;
  int count = 0;
  if (SDL_AudioDeviceID* ids = SDL_GetAudioPlaybackDevices(&count)) {
    for (int i = 0; i < count; ++i) {
      const char* name = SDL_GetAudioDeviceName(ids[i]);
      if (name && name[0]) out->emplace_back(name);
    }
    SDL_free(ids);
  }
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void build_launcher_host_config(LauncherHostConfig* cfg, const LauncherHostInputs& in) {
  if (!cfg) return;
  // Everything not set below relies on this zero or null, so the record must stay a plain struct
  // without members such as std::string.
  std::memset(cfg, 0, sizeof *cfg);
  g_players_2_to_4 = in.players >= 2 && in.players <= 4;
  game_max_players = in.players;
  hostops_set_game_identity(in.game_title, in.players);
  host_ops_fill_dynamic(in.mods_enabled);

  cfg->game_title = in.game_title && in.game_title[0] ? in.game_title : nullptr;
  cfg->game_region = in.game_region && in.game_region[0] ? in.game_region : nullptr;
  cfg->players = in.players;
  fill_common(cfg);
  cfg->hotkey_map_path = g_binding_file_paths.config_ini.empty() ? nullptr : g_binding_file_paths.config_ini.c_str();
  cfg->keybinds_path = g_binding_file_paths.keybinds.empty() ? nullptr : g_binding_file_paths.keybinds.c_str();
  cfg->controller_options[0] = 1;
  cfg->controller_options[1] = in.pads_from_game ? 0 : 1;
  cfg->controller_options[2] = in.game_number;
  cfg->controller_options[3] = in.second_game_flag ? 1 : 0;
  static const int32_t kVideo[8] = {0, 1, 1, 1, 1, 1, 1, 0};
  std::memcpy(cfg->video_offered, kVideo, sizeof kVideo);
  cfg->audio_offered[0] = 1;
  cfg->compiled_bios_present = bios_backend_has_user() ? 1 : 0;
  cfg->switch4 = 1;
  // The array is borrowed, as are the other pointers taken from the inputs, so the caller keeps
  // them alive while the record is used.
  if (in.launch_args && in.launch_arg_count > 0) {
    cfg->launch_args = in.launch_args;
    cfg->launch_arg_count = in.launch_arg_count;
  }
  cfg->check_disc = check_launcher_disc;
  cfg->probe_card = probe_card;
  cfg->renderer_names = kRenderers;
  cfg->renderer_count = 2 + (in.offer_vulkan ? 1 : 0);
  cfg->lan_guest_return = in.lan_guest_return ? 1 : 0;
  cfg->builtin_demo = in.builtin_demo ? 1 : 0;
  // The Assist Tools page, with the speeds fast_forward_speed accepts from it.
  cfg->assist_tools = 1;
  cfg->fast_forward_range[0] = 2;
  cfg->fast_forward_range[1] = 16;
  cfg->fast_forward_range[2] = 4;
  cfg->joined_lan_host =
      in.lan_guest_return && in.joined_lan_host && in.joined_lan_host[0] ? in.joined_lan_host : nullptr;
  cfg->check_bios = check_bios_for_launcher;
  cfg->perspective_textures_offered = in.perspective_switch ? 0 : 1;
  cfg->rewind_vsync_offered[0] = cfg->rewind_vsync_offered[1] = 1;
  cfg->memcard_dir = in.memcard_dir;
  cfg->import_disc = nullptr;  // the disc import job belongs to the launcher's set-up entry

  // The array is static, so the defaults are restored on each build before one is replaced. Action
  // 2 on button 5 stores 1000 + 32 = 1032 in word 2 and sets game_hotkey to 3. With either index
  // out of range, as with the default -1, the three hotkey fields stay empty.
  for (int i = 0; i < 4; ++i) g_pad_bindings[i] = kPadDefaults[i];
  if (in.hotkey_action >= 0 && in.hotkey_action < 4 && in.hotkey_button >= 0 && in.hotkey_button <= 25) {
    g_pad_bindings[in.hotkey_action] = 1000 + (1 << in.hotkey_button);
    cfg->hotkey_keyboard_defaults = kKeyboardDefaults;
    cfg->hotkey_pad_bindings = g_pad_bindings;
    cfg->game_hotkey = in.hotkey_action + 1;
  }

  build_resolution_choices(current_resolution_lines(in.resolution_lines, in.internal_scale, in.base_height),
                           in.base_height);
  cfg->resolution_labels = g_res.labels;
  cfg->resolution_values = g_res.values;
  cfg->resolution_count = g_res.count;
  cfg->resolution_note = kResolutionNote;

  fill_presets(cfg);

  if (in.audio_device_names && in.audio_device_count > 0) {
    cfg->audio_device_names = in.audio_device_names;
    cfg->audio_device_count = in.audio_device_count;
  }
  if (in.language_names && in.language_count > 0) {
    cfg->language_names = in.language_names;
    cfg->language_count = in.language_count;
  }
}

// Updates a record in place without zeroing it: fields not written here or in fill_common, such as
// the resolution list and presets, keep their earlier contents.
void refresh_launcher_host_config(LauncherHostConfig* cfg) {
  if (!cfg) return;
  fill_common(cfg);
  cfg->players = 4;
  cfg->renderer_names = kMenuRenderers;
  cfg->renderer_count = 2;
  // Covers the first four switches; entries 4 to 7 of video_offered stay as the record had them.
  static const int32_t kVideo[4] = {0, 1, 1, 0};
  std::memcpy(cfg->video_offered, kVideo, sizeof kVideo);
  cfg->audio_offered[0] = 1;
  cfg->audio_offered[1] = 0;
  cfg->audio_offered[2] = 1;
  cfg->compiled_bios_present = 1;
  cfg->switch4 = 1;
  cfg->rewind_vsync_offered[0] = cfg->rewind_vsync_offered[1] = 0;
  cfg->hotkey_map_path = g_binding_file_paths.config_ini.empty() ? nullptr : g_binding_file_paths.config_ini.c_str();
  cfg->keybinds_path = g_binding_file_paths.keybinds.empty() ? nullptr : g_binding_file_paths.keybinds.c_str();
}
