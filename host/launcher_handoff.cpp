// The launcher hand-off: the settings snapshot and start record the launcher shows, the BIOS and
// disc preselection, and what main does with the launcher's answer.
#include "host/launcher_handoff.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <SDL3/SDL.h>

#include "config/env_table.h"
#include "core/bios_backend.h"
#include "core/bios_module.h"
#include "host/bios_setup.h"
#include "host/data_paths.h"
#include "host/launcher_host.h"
#include "host/netplay_glue.h"
#include "host/quality_preset.h"
#include "host/relaunch.h"
#include "host/startup.h"
#include "launcher/launcher_codegen.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_script.h"
#include "launcher/launcher_settings.h"
#include "launcher/launcher_window.h"
#include "lobby/lan_lobby.h"
#include "lobby/lobby_client.h"
#include "lobby/lobby_page_ops.h"
#include "modrt/xlate.h"
#include "net/knet_socket.h"
#include "netplay/netplay_match.h"
#include "savestate/osd.h"
#include "setup/disc_prepare.h"
#include "setup/disc_setup.h"

namespace fs = std::filesystem;

namespace {

void copy(char* dst, size_t cap, const std::string& src) { knet_copy_text(dst, cap, src.c_str()); }

bool exists_quiet(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p : c;
}

// A BIOS choice resolved and made canonical; empty when it names no file.
fs::path existing_bios(const fs::path& choice, const char* program) {
  if (choice.empty()) return choice;
  fs::path path = canonical_or_same(resolve_bios_path(choice.string(), program));
  if (!exists_quiet(path)) path.clear();
  return path;
}

// Step 4: the BIOS the launcher starts with, first match wins.
fs::path preselect_bios(const HostStartup& s, const char* program, bool user_bios) {
  fs::path choice;
  if (s.options.bios_given && !s.options.bios_path.empty() && user_bios) choice = s.options.bios_path;
  else if (s.settings.bios_path_set && !s.settings.bios_path.empty()) choice = s.settings.bios_path;
  else if (user_bios) choice = read_setup_cfg(program, "bios.cfg");
  choice = existing_bios(choice, program);
  if (choice.empty() && user_bios) choice = adopt_retail_bios(program);
  return choice;
}

// Shown again after a match: the player's own choice in "bios.cfg" only. The match may have run
// on a session BIOS (the BIOS option for that match alone), which must not become the choice.
fs::path preselect_bios_after_match(const char* program) {
  return existing_bios(read_setup_cfg(program, "bios.cfg"), program);
}

// What a row shows: the player's value once set, else the game's default.
int shown_screen_model(const HostStartup& s, const UserSettings& u) {
  const int v = u.crt_filter_set ? u.crt_filter : s.has_game ? s.game.runtime.crt_filter : 0;
  return v >= 0 && v <= 3 ? v : 0;
}
int shown_fmv_filter(const HostStartup& s, const UserSettings& u) {
  const int v = u.fmv_filter_set ? u.fmv_filter : s.has_game ? s.game.runtime.fmv_filter : 0;
  return v >= 0 && v <= 3 ? v : 0;
}
int shown_perspective(const HostStartup& s, const UserSettings& u) {
  return (u.perspective_texturing_set ? u.perspective_texturing : s.has_game && s.game.runtime.perspective_texturing) ? 1
                                                                                                                       : 0;
}

// The values the game would really use: settings.toml's where it sets them, else game.toml's
// (the launcher shows them, and a row left as shown keeps following game.toml).
UserSettings effective_settings(const HostStartup& s) {
  UserSettings u = s.settings;
  if (!s.has_game) return u;
  const RuntimeOptions& rt = s.game.runtime;
  if (!u.antialiasing_set) u.antialiasing = rt.antialiasing;
  if (!u.texture_filtering_set) u.texture_filtering = rt.texture_filtering;
  if (!u.scanlines_set) u.scanlines = rt.scanlines;
  if (!u.scanline_strength_set) u.scanline_strength = rt.scanline_strength;
  if (!u.spu_hq_set) u.spu_hq = rt.spu_hq;
  if (!u.vsync_set) u.vsync = rt.vsync;
  if (!u.window_width_set && rt.window_width > 0) u.window_width = rt.window_width;
  // A set supersampling scale replaces the game's resolution choice; a set resolution wins.
  if (!u.supersampling_set) {
    u.supersampling = rt.supersampling;
    if (!u.internal_resolution_set) u.internal_resolution = rt.internal_resolution;
  }
  if (!u.aspect_set && rt.aspect_ratio_width > 0 && rt.aspect_ratio_height > 0) {
    u.aspect_num = rt.aspect_ratio_width;
    u.aspect_den = rt.aspect_ratio_height;
  }
  return u;
}

// A row's value back into the settings. With a game, it is stored once the player has chosen it
// (here or before), so that a row left at the game's default keeps following game.toml; without
// one every row is stored.
template <class T, class V>
void keep_choice(bool follow_game, T& field, bool& set, V chosen, T shown) {
  if (follow_game && !set && T(chosen) == shown) return;
  field = T(chosen);
  set = true;
}

void fill_record(const HostStartup& s, const UserSettings& u, const fs::path& bios, LauncherStartState* st) {
  std::memset(st, 0, sizeof *st);
  st->window_width = u.window_width;
  st->window_scale = launcher_window_scale(u.window_width);
  st->aspect = launcher_aspect(u.aspect_num, u.aspect_den);
  st->vsync = launcher_vsync(u.vsync);
  st->renderer = u.renderer;
  // The row shows what the session renders at now: the chosen lines, else the supersampling's.
  st->internal_resolution = current_resolution_lines(u.internal_resolution, u.supersampling, 240);
  st->audio_rate = u.frequency;
  st->spu_hq = u.spu_hq;
  for (int p = 0; p < 4; ++p) {
    st->deadzone_percent[p] = launcher_deadzone_percent(s.pad_deadzone[p]);
    st->device_kind[p] = launcher_device_kind(s.pad_device[p], st->device_name[p]);
    st->pad_mode[p] = s.pad_mode[p] == 2 ? 2 : 1;
  }
  st->rewind = u.rewind;
  st->rewind_depth = u.rewind_depth > 0 ? u.rewind_depth : 50;
  st->rewind_interval = u.rewind_interval > 0 ? u.rewind_interval : 15;
  st->scanlines = u.scanlines;
  st->scanline_percent = (int32_t)std::lround(u.scanline_strength * 100.0);
  for (int i = 0; i < 4; ++i) st->pad_hotkey[i] = (int32_t)validate_pad_hotkey(i, s.pad_hotkey[i]);
  st->texture_filter = u.texture_filtering;
  st->antialiasing = u.antialiasing;
  st->fullscreen = u.fullscreen >= 0 && u.fullscreen <= 2 ? u.fullscreen : 0;
  st->screen_model = shown_screen_model(s, u);
  st->fmv_filter = shown_fmv_filter(s, u) + 1;
  st->perspective_textures = shown_perspective(s, u);
  st->volume = get_volume_percent();
  copy(st->bios_path, sizeof st->bios_path, bios.string());
  for (int c = 0; c < 2; ++c) {
    copy(st->card_path[c], sizeof st->card_path[c], s.card_path[c]);
    st->card_enabled[c] = s.card_enabled[c];
  }
  st->multitap = s.multitap;
  st->multitap_analog = u.multitap_analog;
  copy(st->player_name, sizeof st->player_name, u.player_name_set ? u.player_name : std::string());
  copy(st->language, sizeof st->language, s.language);
  copy(st->audio_device, sizeof st->audio_device, u.output_device_set ? u.output_device : std::string());
  st->skip_launcher = s.skip_launcher;
  st->assist_enabled = u.assist_enabled;
  st->fast_forward_speed = u.fast_forward_speed;
}

// Steps 15 to 17: the record's values back into the snapshot and the start-up values.
void take_back(HostStartup& s, const LauncherStartState& st, UserSettings& u) {
  const UserSettings shown = u;  // the snapshot the launcher showed
  s.skip_launcher = u.skip_launcher = st.skip_launcher != 0;
  u.skip_launcher_set = true;
  u.assist_enabled = st.assist_enabled != 0;
  u.assist_enabled_set = true;
  if (st.fast_forward_speed >= 2 && st.fast_forward_speed <= 16) {
    u.fast_forward_speed = st.fast_forward_speed;
    u.fast_forward_speed_set = true;
  }
  u.player_name = st.player_name;
  u.player_name_set = st.player_name[0] != 0;
  if (st.window_width > 0)
    keep_choice(s.has_game, u.window_width, u.window_width_set, st.window_width, shown.window_width);
  int num = u.aspect_num, den = u.aspect_den;
  launcher_aspect_back(st.aspect, &num, &den);
  if (!s.has_game || u.aspect_set || num != shown.aspect_num || den != shown.aspect_den) {
    u.aspect_num = num;
    u.aspect_den = den;
    u.aspect_set = true;
  }
  keep_choice(s.has_game, u.vsync, u.vsync_set, launcher_vsync_back(st.vsync, u.vsync), shown.vsync);
  // The renderer is stored once the player has chosen one (here or before); left alone, the start
  // keeps deciding it (the software renderer where OpenGL is a software rasterizer).
  const int renderer = st.renderer >= 0 && st.renderer <= 2 ? st.renderer : s.renderer;
  if (u.renderer_set || renderer != s.renderer) {
    u.renderer = renderer;
    u.renderer_set = true;
    s.options.renderer = renderer;
  }
  s.renderer = renderer;
  // Stored once chosen: a row left at what the session already renders at changes nothing.
  const int lines = st.internal_resolution;
  if ((lines == 1 || lines == -1 || (lines >= 240 && lines <= kResolutionMaxLines)) &&
      (u.internal_resolution_set || lines != current_resolution_lines(u.internal_resolution, u.supersampling, 240))) {
    u.internal_resolution = lines;
    u.internal_resolution_set = true;
  }
  if (st.audio_rate == 32000 || st.audio_rate == 32040 || st.audio_rate == 44100 || st.audio_rate == 48000) {
    u.frequency = st.audio_rate;
    u.frequency_set = true;
  }
  keep_choice(s.has_game, u.spu_hq, u.spu_hq_set, st.spu_hq != 0, shown.spu_hq);
  for (int p = 0; p < 4; ++p) {
    // A percentage left as shown keeps the dead zone it was shown from (the percentage rounds, and
    // the row of players 1 and 2 holds steps of 5).
    const int shown_percent = launcher_deadzone_percent(s.pad_deadzone[p]);
    if (!s.has_game || u.pad_deadzone_set[p] ||
        (st.deadzone_percent[p] != shown_percent &&
         (p >= 2 || st.deadzone_percent[p] != model_deadzone_row_value(shown_percent)))) {
      s.pad_deadzone[p] = u.pad_deadzone[p] = launcher_deadzone_back(st.deadzone_percent[p]);
      u.pad_deadzone_set[p] = true;
    }
    const std::string device = launcher_device_back(st.device_kind[p], st.device_name[p], s.pad_device[p]);
    keep_choice(s.has_game, u.pad_device[p], u.pad_device_set[p], device, s.pad_device[p]);
    s.pad_device[p] = device;
    // A game that fixes its pads' modes keeps them (the launcher shows them, not to be changed).
    const bool locked = s.has_game && s.game.runtime.lock_mode && s.game.runtime.pad_modes_set;
    if (!locked && (st.pad_mode[p] == 1 || st.pad_mode[p] == 2)) {
      keep_choice(s.has_game, u.pad_mode[p], u.pad_mode_set[p], st.pad_mode[p], s.pad_mode[p] == 2 ? 2 : 1);
      s.pad_mode[p] = st.pad_mode[p];
    }
  }
  u.rewind = st.rewind != 0;
  u.rewind_depth = st.rewind_depth > 0 ? st.rewind_depth : 50;
  u.rewind_interval = st.rewind_interval > 0 ? st.rewind_interval : 15;
  u.rewind_set = u.rewind_depth_set = u.rewind_interval_set = true;
  keep_choice(s.has_game, u.scanlines, u.scanlines_set, st.scanlines != 0, shown.scanlines);
  if (st.scanline_percent >= 0 && (!s.has_game || u.scanline_strength_set ||
                                   st.scanline_percent != (int32_t)std::lround(shown.scanline_strength * 100.0))) {
    u.scanline_strength = st.scanline_percent / 100.0;
    u.scanline_strength_set = true;
  }
  uint32_t* codes[4] = {&u.rewind_pad, &u.save_state_menu_pad, &u.fast_forward_pad, &u.fast_forward_toggle_pad};
  for (int i = 0; i < 4; ++i) *codes[i] = s.pad_hotkey[i] = validate_pad_hotkey(i, st.pad_hotkey[i]);
  u.rewind_pad_set = u.save_state_menu_pad_set = u.fast_forward_pad_set = u.fast_forward_toggle_pad_set = true;
  keep_choice(s.has_game, u.texture_filtering, u.texture_filtering_set, clamp_overlay_mode(st.texture_filter),
              shown.texture_filtering);
  keep_choice(s.has_game, u.antialiasing, u.antialiasing_set, st.antialiasing != 0, shown.antialiasing);
  if (st.fullscreen >= 0 && st.fullscreen <= 2) {
    u.fullscreen = st.fullscreen;
    u.fullscreen_set = true;
  }
  // Stored once chosen: a row left at the game's default keeps following game.toml.
  if (st.screen_model >= 0 && st.screen_model <= 3 && (u.crt_filter_set || st.screen_model != shown_screen_model(s, u))) {
    u.crt_filter = st.screen_model;
    u.crt_filter_set = true;
  }
  if (st.fmv_filter >= 1 && st.fmv_filter <= 4 && (u.fmv_filter_set || st.fmv_filter - 1 != shown_fmv_filter(s, u))) {
    u.fmv_filter = st.fmv_filter - 1;
    u.fmv_filter_set = true;
  }
  const int persp = st.perspective_textures != 0 ? 1 : 0;
  if (u.perspective_texturing_set || persp != shown_perspective(s, u)) {
    u.perspective_texturing = persp != 0;
    u.perspective_texturing_set = true;
  }
  set_volume_percent(st.volume);
  for (int c = 0; c < 2; ++c) s.card_enabled[c] = st.card_enabled[c] != 0;
  u.enable1 = s.card_enabled[0];
  u.enable2 = s.card_enabled[1];
  u.enable1_set = u.enable2_set = true;
  s.multitap = st.multitap != 0;
  u.multitap = s.multitap;
  u.multitap_analog = st.multitap_analog != 0;
  u.multitap_set = u.multitap_analog_set = true;
  s.pad_ports = s.players > 2 && !s.multitap ? 2 : (s.players < 1 ? 1 : (s.players > 4 ? 4 : s.players));
  // A card file chosen here (Browse, New) is the slot's from now on: settings.toml keeps it. A
  // slot left at its card keeps following the cards' folder.
  bool* card_set[2] = {&u.card1_set, &u.card2_set};
  fs::path* card_file[2] = {&u.card1, &u.card2};
  for (int c = 0; c < 2; ++c) {
    if (!st.card_path[c][0]) continue;
    if (*card_set[c] || s.card_path[c] != st.card_path[c]) {
      *card_file[c] = st.card_path[c];
      *card_set[c] = true;
    }
    s.card_path[c] = st.card_path[c];
  }
  u.output_device = st.audio_device;
  u.output_device_set = st.audio_device[0] != 0;
  if (st.language[0]) {
    s.language = st.language;
    u.language = s.language;
    u.language_set = true;
  }
}

NetplaySettings s_netplay_before_launch;  // the settings a launch replaced, for the next one
bool s_netplay_kept;

// Step 20: the match settings a lobby launch carries. The launcher has already turned the
// lobby's launch into them (and reset the lobby's copy); the seat count is settled here.

void take_launch(HostStartup& s, const NetplaySettings& launch, bool from_record) {
  NetplaySettings& n = s.options.netplay;
  if (!s_netplay_kept) {
    s_netplay_before_launch = n;
    s_netplay_kept = true;
  }
  // A match of the room this launcher sits in (online, or a LAN room it hosts or joined over the
  // network) can come back to it. The LAN room of a launch record (no window) ends with its match.
  const bool lan_room = !from_record && lan_room_stands();
  netplay_set_launcher_match(launch.from_lobby && (lobby_in_lobby() || lan_room));
  n.enabled = 1;
  n.slot = launch.slot;
  n.input_player = launch.input_player;
  n.delay = launch.delay;
  n.prediction = launch.prediction;
  n.session_id = launch.session_id;
  netplay_copy_text(n.bind, sizeof n.bind, launch.bind);
  netplay_copy_text(n.peer, sizeof n.peer, launch.peer);
  n.rollback = launch.rollback;
  n.guest_memcard = launch.guest_memcard;
  n.occupied_mask = launch.occupied_mask;
  n.spectator = launch.spectator;
  n.relay_slot = launch.relay_slot;
  n.host_spectates = launch.host_spectates;
  n.force_input_relay = launch.force_input_relay;
  n.host_relay = launch.host_relay;
  n.host_relay_ice = launch.host_relay_ice;
  n.transport = launch.transport;
  n.force_turn = launch.force_turn;
  n.has_port_map = launch.has_port_map;
  std::memcpy(n.port_map, launch.port_map, sizeof n.port_map);
  n.from_lobby = launch.from_lobby;
  n.match_key_set = launch.match_key_set;
  std::memcpy(n.match_key, launch.match_key, sizeof n.match_key);
  netplay_copy_text(n.lobby, sizeof n.lobby, launch.lobby);
  int seats = launch.seats >= 2 ? launch.seats : (s.players < 2 ? 2 : s.players);
  if (seats <= launch.slot) seats = launch.slot + 1;
  const int limit = launch.host_relay ? 5 : 4;
  n.seats = seats > limit ? limit : seats;
  std::printf("corvael: launcher netplay slot=%d slots=%d mask=0x%x bind=%s peer=%s session=%u\n", n.slot, n.seats,
              n.occupied_mask, n.bind, n.peer, n.session_id);
  std::fflush(stdout);
}

int prepare_disc_job(const char* disc, char* out, size_t out_size, char* message, size_t message_size) {
  return prepare_disc_action(disc, out, out_size, message, message_size) ? 1 : 0;
}

int prepare_bios_job(const char* bios, char* message, size_t message_size, CodegenProgressFn progress, void* user) {
  return prepare_bios_action(bios, message, message_size, progress, user) ? 1 : 0;
}

// A preset picked in the launcher is the game's from now: its values replace the game's [video]
// values and the next settings write records it; a Custom state keeps the launcher's values.
void take_preset(HostStartup& s, int chosen, int before) {
  HostPresetState& st = g_host_presets;
  if (chosen == before || chosen < 1 || chosen > 5) return;
  if (chosen == 5) {
    st.pending_kind = 1;
    return;
  }
  const GameQualityPreset* p = find_graphics_preset(chosen - 1);
  if (!p) return;
  st.pending_kind = 2;
  st.pending_level = chosen - 1;
  s.game.runtime = p->options;
  std::printf("corvael: graphics preset %s (chosen in the launcher)\n", p->name.c_str());
  std::fflush(stdout);
}

bool save_snapshot(const HostStartup& s, const UserSettings& u) {
  std::string error;
  if (save_settings_with_preset(s.settings_path, u, &error)) return true;
  std::fprintf(stderr, "corvael: cannot save %s: %s\n", s.settings_path.string().c_str(), error.c_str());
  return false;
}

// The player's settings as settings.toml holds them now: the in-game menu writes its choices
// there during the match, and the launcher's next save must not put the older values back.
void reread_settings(HostStartup& s) {
  std::error_code ec;
  if (s.settings_path.empty() || !fs::exists(s.settings_path, ec)) return;
  UserSettings u = read_user_settings(s.settings_path);
  if (u.parse_failed) {
    std::fprintf(stderr, "corvael: %s: %s; the launcher keeps the settings it started with\n",
                 s.settings_path.string().c_str(), u.parse_error.c_str());
    return;
  }
  s.settings = std::move(u);
}

}  // namespace

void launcher_language_choices(const HostStartup& s, std::vector<std::string>* codes, std::vector<std::string>* names) {
  codes->clear();
  names->clear();
  if (!s.has_game) return;
  auto add = [&](const std::string& code, const std::string& label) {
    for (const std::string& c : *codes)
      if (c == code) return;
    codes->push_back(code);
    names->push_back(label.empty() ? code : label);
  };
  for (const LanguageEntry& e : s.game.runtime.languages) add(e.code, e.label);
  for (const std::string& code : translation_languages(s.game.project_root.string().c_str())) add(code, "");
  // The language in force stays a choice, so that opening the launcher never changes it unasked.
  if (!codes->empty() && !s.language.empty()) add(s.language, "");
}

// ---- conversions -------------------------------------------------------------------------------

int launcher_window_scale(int width) {
  if (width >= 1280) return 4;
  const int scale = width / 320;
  return scale < 2 ? 1 : scale;
}

int launcher_aspect(int num, int den) {
  if (num * 9 == den * 21) return 2;
  if (num * 9 == den * 16) return 1;
  return 0;
}

void launcher_aspect_back(int aspect, int* num, int* den) {
  *num = aspect == 1 ? 16 : (aspect == 2 ? 21 : 4);
  *den = aspect == 1 || aspect == 2 ? 9 : 3;
}

int launcher_renderer_index(int code) { return code >= 0 && code <= 2 ? code : 1; }
int launcher_renderer_code(int index) { return index >= 0 && index <= 2 ? index : 1; }

int launcher_vsync(int mode) { return mode == 0 ? 2 : (mode == -1 ? 3 : 1); }

int launcher_vsync_back(int value, int current) {
  if (value == 2) return 0;
  if (value == 3) return -1;
  if (value == 1) return current == 2 ? 2 : 1;
  return current;
}

int launcher_deadzone_percent(int deadzone) { return (deadzone * 100 + 16383) / 32767; }
int launcher_deadzone_back(int percent) { return percent * 32767 / 100; }

int launcher_device_kind(const std::string& device, char name[40]) {
  name[0] = 0;
  if (device == "none") return 0;
  if (device == "keyboard") return 1;
  if (device != "auto" && device != "gamepad" && device != "controller") copy(name, 40, device);
  return 2;
}

std::string launcher_device_back(int kind, const char* chosen, const std::string& stored) {
  if (kind == 1) return "keyboard";
  if (kind == 0) return "none";
  if (kind != 2) return stored;
  if (chosen && chosen[0]) return chosen;
  return stored == "none" || stored == "keyboard" || stored.empty() ? "gamepad" : stored;
}

// ---- the record both ways ------------------------------------------------------------------------

namespace {

// Every field the two records share, in one list for both directions.
template <class Pair, class Text>
void exchange(LauncherStartState& st, LauncherSettings& ls, Pair pair, Text text) {
  pair(st.window_scale, ls.window_scale);
  pair(st.window_width, ls.window_width);
  pair(st.aspect, ls.aspect_choice);
  pair(st.vsync, ls.vsync_mode);
  pair(st.renderer, ls.renderer_code);
  pair(st.internal_resolution, ls.internal_resolution);
  pair(st.audio_rate, ls.audio_sample_rate);
  pair(st.spu_hq, ls.spu_high_quality);
  for (int p = 0; p < 4; ++p) {
    pair(st.deadzone_percent[p], ls.deadzone[p]);
    pair(st.device_kind[p], ls.port_kind[p]);
    pair(st.pad_mode[p], ls.pad_type[p]);
    text(st.device_name[p], ls.gamepad_identifier[p]);
  }
  pair(st.rewind, ls.rewind_enabled);
  pair(st.rewind_depth, ls.rewind_buffer);
  pair(st.rewind_interval, ls.rewind_interval);
  pair(st.scanlines, ls.scanlines_on);
  pair(st.scanline_percent, ls.scanline_strength);
  for (int i = 0; i < 4; ++i) pair(st.pad_hotkey[i], ls.shortcut_pads[i]);
  pair(st.texture_filter, ls.texture_filter);
  pair(st.antialiasing, ls.antialiasing);
  pair(st.fullscreen, ls.fullscreen_mode);
  pair(st.screen_model, ls.screen_model);
  pair(st.fmv_filter, ls.fmv_filter);
  pair(st.perspective_textures, ls.perspective_textures);
  pair(st.volume, ls.volume);
  text(st.bios_path, ls.bios_path);
  for (int c = 0; c < 2; ++c) {
    text(st.card_path[c], ls.card_path[c]);
    pair(st.card_enabled[c], ls.card_slot_enabled[c]);
  }
  pair(st.multitap, ls.multitap);
  pair(st.multitap_analog, ls.multitap_analog);
  text(st.player_name, ls.player_name);
  text(st.audio_device, ls.audio_output_device);
  pair(st.disc_number, ls.current_disc_number);
  pair(st.skip_launcher, ls.skip_launcher_on_boot);
  pair(st.assist_enabled, ls.assist_enabled);
  pair(st.fast_forward_speed, ls.fast_forward_speed);
}

}  // namespace

void launcher_settings_from_start(const LauncherStartState& st, LauncherSettings* out) {
  std::memset(out, 0, sizeof *out);
  exchange(
      const_cast<LauncherStartState&>(st), *out, [](int32_t& a, int32_t& b) { b = a; },
      [](auto& a, auto& b) { knet_copy_text(b, sizeof b, a); });
  out->renderer_index = launcher_renderer_index(st.renderer);
}

void launcher_start_from_settings(const LauncherSettings& in, LauncherStartState* st) {
  exchange(
      *st, const_cast<LauncherSettings&>(in), [](int32_t& a, int32_t& b) { a = b; },
      [](auto& a, auto& b) { knet_copy_text(a, sizeof a, b); });
  // The page edits the list index; the code follows it.
  st->renderer = launcher_renderer_code(in.renderer_index);
  st->launch_ready = in.netplay.enabled != 0;
}

// ---- the hand-off ------------------------------------------------------------------------------

namespace {

// One hand-off (see launcher_handoff): the start's choices, the launcher's record and pages, and
// what the player chose there.
struct Handoff {
  Handoff(HostStartup& s_, LauncherStartState& st_, LauncherHostConfig& cfg_, LauncherSettings& edit_,
          std::vector<std::string>& language_codes_)
      : s(s_), st(st_), cfg(cfg_), edit(edit_), language_codes(language_codes_) {}

  HostStartup& s;
  LauncherStartState& st;
  LauncherHostConfig& cfg;
  LauncherSettings& edit;
  std::vector<std::string>& language_codes;
  const char* program = "";
  std::string data;
  bool user_bios = false;
  UserSettings snap;
  fs::path bios;
  std::string disc, title;
  // The preset in force when the launcher opened (see edit_settings).
  const HostPresetState& presets = g_host_presets;
  int preset_before = 0;
  std::string chosen_disc;
  fs::path chosen_bios;
  bool session = false, launch = false;
  fs::path session_path;

  // The start's own choices: the BIOS and disc preselected, the window's title.
  void prepare() {
    if (launcher_shown_after_match) reread_settings(s);
    program = s.argc > 0 ? s.argv[0] : "";
    data = s.data_dir.string();
    user_bios =
        bios_backend_has_user() || bios_backend_count() == 0 || bios_module_toolchain_ready(data.c_str());
    snap = effective_settings(s);
    snap.renderer = s.renderer;  // set in the file only once chosen (take_back)

    bios =
        launcher_shown_after_match ? preselect_bios_after_match(program) : preselect_bios(s, program, user_bios);
    set_binding_file_paths(program);
    // The launcher's remembered choices (disc.cfg, bios.cfg) live in the data folder the host reads
    // them from, not beside the file the program was linked from.
    remembered_choice_program_dir(data.c_str());
    disc = s.disc_path;
    if (s.options.has_disc_path && !s.options.disc_path.empty()) {
      const std::string given = resolved_disc_path_string(s.options.disc_path);
      if (exists_quiet(given)) disc = given;
    }
    title = (s.game_name.empty() ? std::string("PSX") : s.game_name) + " - Launcher";
  }

  // The launcher's record of the start, with the game's discs.
  void fill_start_record() {
    fill_record(s, snap, bios, &st);
    const int disc_total = (int)s.game.discs.size();
    if (s.has_game && disc_total > 1) {
      st.disc_count = disc_total < kLauncherMaxDiscs ? disc_total : kLauncherMaxDiscs;
      for (int i = 0; i < st.disc_count; ++i)
        copy(st.disc_paths[i], sizeof st.disc_paths[i], join_and_resolve_path(s.data_dir, s.game.discs[i].string()));
    }
  }

  // What the launcher's pages show of this game and machine.
  void host_inputs() {
    LauncherHostInputs in;
    in.game_title = s.game_name.c_str();
    in.builtin_demo = !s.has_game;
    in.game_region = s.game_region.c_str();
    in.players = s.players;
    in.offer_vulkan = s.offer_vulkan;
    // A game that fixes its pads' modes gives the launcher its first mode as every player's pad type;
    // one that fixes its devices keeps the launcher from changing them.
    const RuntimeOptions& rt = s.game.runtime;
    in.pads_from_game = s.has_game && rt.lock_mode && rt.pad_modes_set;
    in.game_number = in.pads_from_game ? rt.p1_mode : 0;
    in.second_game_flag = s.has_game && rt.lock_device;
    static std::string card_dir;
    card_dir = s.state_dir.string();
    in.memcard_dir = card_dir.c_str();
    in.resolution_lines = snap.internal_resolution;
    in.internal_scale = snap.supersampling;
    static std::vector<std::string> language_labels;
    static std::vector<const char*> language_names;
    launcher_language_choices(s, &language_codes, &language_labels);
    language_names.clear();
    for (const std::string& n : language_labels) language_names.push_back(n.c_str());
    in.language_names = language_names.empty() ? nullptr : language_names.data();
    in.language_count = (int)language_names.size();
    static std::vector<std::string> device_names;
    static std::vector<const char*> device_ptrs;
    launcher_audio_device_names(&device_names);
    device_ptrs.clear();
    for (const std::string& n : device_names) device_ptrs.push_back(n.c_str());
    in.audio_device_names = device_ptrs.empty() ? nullptr : device_ptrs.data();
    in.audio_device_count = (int)device_ptrs.size();
    // Back from a LAN room's match: the launcher opens on that room (its address, rules and seats).
    static std::string lan_room;
    lan_room = lan_host_endpoint();
    in.lan_guest_return = launcher_shown_after_match && (lan_is_host() || lan_is_guest());
    in.joined_lan_host = lan_room.c_str();
    build_launcher_host_config(&cfg, in);
    // The built-in demo's configuration carries its own title in the header (its disc, or no disc
    // at all); any other disc without a game.toml has none and the launcher says so.
    if (!cfg.game_title && !s.has_game && (disc.empty() || fs::path(disc).filename() == "corvael-demo.cue"))
      cfg.game_title = "Corvael Demo";
  }

  // Step 9's checks of the preselections, and the preparation actions offered.
  void check_bios_and_disc() {
    // Step 9: a preselection that fails its check is cleared and the launcher asks for it.
    BiosStatus bst{};
    check_bios_for_launcher(bios.string().c_str(), &bst);
    bool bios_ok = bst.usable != 0;
    if (!bios_ok && !bios.empty()) {
      bios.clear();
      st.bios_path[0] = 0;
      check_bios_for_launcher("", &bst);
      bios_ok = bst.usable != 0;
    }
    bool disc_ok = false;
    if (exists_quiet(disc)) disc_ok = check_disc_header(disc, s.game_id).opened;
    if (!disc_ok) disc.clear();
    st.setup_needed = !(bios_ok && disc_ok);
    st.bios_can_be_built = bios_backend_count() == 0;
    if (!prepare_disc_tool(program).empty()) {
      st.prepare_disc = prepare_disc_action;
      st.prepare_disc_label = kPrepareDiscLabel;
      st.prepare_disc_text = kPrepareDiscDescription;
    }
    const bool toolchain = bios_module_toolchain_ready(data.c_str()) != 0;
    st.user_bios_ready = bios_backend_has_user() || toolchain;
    if (toolchain) {
      st.prepare_bios = prepare_bios_action;
      st.prepare_bios_texts = kBiosJobTexts;
    }
    lobby_set_max_slots(s.players);
    lan_set_host_game_name(s.game_name.empty() ? "PSX" : s.game_name.c_str());
  }

  // The settings the pages edit, the preset in force and the disc set.
  void edit_settings() {
    launcher_settings_from_start(st, &edit);
    for (size_t i = 0; i < language_codes.size(); ++i)
      if (language_codes[i] == s.language) edit.language_index = (int32_t)i;
    // The preset in force: 1..4 low .. ultra, 5 custom (from its base), 0 none.
    preset_before = !presets.available ? 0 : presets.current == 4 ? 5 : presets.current + 1;
    edit.quality_preset = preset_before;
    edit.quality_preset_base = presets.available && presets.decision.base >= 0 ? presets.decision.base + 1 : 0;
    static DiscSetEntry discs[kLauncherMaxDiscs];
    if (st.disc_count > 1) {
      for (int i = 0; i < st.disc_count; ++i) discs[i] = DiscSetEntry{i + 1, nullptr, st.disc_paths[i]};
      cfg.disc_set = discs;
      cfg.disc_set_count = st.disc_count;
    }
  }

  void codegen_host() {
    // The code-generator host: the disc conversion first, then the setup entry (which replaces the
    // action texts when it offers generation), then the BIOS preparation when nothing generates.
    static LauncherCodegenBlock host_block;
    host_block = LauncherCodegenBlock{};
    if (st.prepare_disc) {
      host_block.prepare_disc = prepare_disc_job;
      host_block.setup_action_label = kPrepareDiscLabel;
      host_block.setup_action_description = kPrepareDiscDescription;
    }
    cfg.codegen = &host_block;
    cfg.game_config_path = s.has_game && !s.game_path.empty() ? s.game_path.c_str() : nullptr;
    codegen_setup_entry(&cfg);
    if (LauncherCodegenBlock* b = codegen_host_block(); b && !b->generate && st.prepare_bios) {
      b->prepare_bios = prepare_bios_job;
      b->prepare_bios_title = kBiosJobTexts[0];
      b->prepare_bios_description = kBiosJobTexts[1];
      b->prepare_bios_button = kBiosJobTexts[2];
      b->prepare_bios_progress_text = kBiosJobTexts[3];
      b->prepare_bios_done_text = kBiosJobTexts[4];
    }
  }

  // The choices the launcher handed back: settings, preset, disc and BIOS.
  void take_choices(int result, const char* relaunch) {
    take_back(s, st, snap);
    if (presets.available) take_preset(s, edit.quality_preset, preset_before);
    chosen_disc = result == 0 && relaunch[0] ? std::string(relaunch) : std::string();
    if (result == 0 && st.disc_count > 1 && st.disc_number > 0 && st.disc_number <= st.disc_count)
      chosen_disc = st.disc_paths[st.disc_number - 1];
    if (user_bios && st.bios_path[0]) {
      chosen_bios = resolve_bios_path(st.bios_path, program);
      if (exists_quiet(chosen_bios)) chosen_bios = canonical_or_same(chosen_bios);
      else chosen_bios = st.bios_path;  // kept as typed
    }
    snap.bios_path = chosen_bios;
    snap.bios_path_set = !chosen_bios.empty();
  }

  // A match that names a session BIOS runs on it, for this match only (false: the match cannot
  // run, and the launch is cancelled).
  bool pick_session_bios() {
    launch = edit.netplay.enabled != 0;
    if (launch && lan_session_bios_name()[0]) {
      const std::string name = lan_session_bios_name();
      std::string model;
      resolve_session_bios(lan_session_bios_crc(), s.options.bios_path, chosen_bios.string(), program, &session_path,
                           &model);
      if (name == "scph1001" && session_path.empty()) {
        std::fprintf(stderr,
                     "corvael: session BIOS scph1001 (crc %08x) required but no validated dump found — aborting launch "
                     "(mixed BIOS images would desync)\n",
                     lan_session_bios_crc());
        std::memset(&pending_lan_launch(), 0, sizeof(NetplayLaunchSettings));
        std::memset(&edit.netplay, 0, sizeof edit.netplay);
        lan_set_session_bios("", 0);
        return false;
      }
      if (session_path.empty())
        std::printf("corvael: netplay session BIOS = the open-source BIOS (match only; preference unchanged)\n");
      else
        std::printf("corvael: netplay session BIOS = %s (%s; match only; preference unchanged)\n",
                    model.empty() ? "retail" : model.c_str(), session_path.string().c_str());
      session = true;
    }
    return true;
  }

  // Play: the match, the BIOS and disc chosen and the cards, saved for the next start.
  void play(bool from_record) {
    if (launch) take_launch(s, edit.netplay, from_record);
    if (chosen_bios.empty()) {
      // The launcher's own rule for bios.cfg: the built-in BIOS removes the file.
      std::error_code ec;
      fs::remove(resolve_data_path(program) / "bios.cfg", ec);
      s.options.bios_path = default_bios_path;
      s.options.bios_given = false;
    } else {
      save_bios_choice(program, chosen_bios);
      s.options.bios_path = chosen_bios.string();
      s.options.bios_given = true;
    }
    if (session) {
      s.options.bios_path = session_path.empty() ? std::string(default_bios_path) : session_path.string();
      s.options.bios_given = !session_path.empty();
    }
    if (!chosen_disc.empty()) {
      const std::string path = resolved_disc_path_string(chosen_disc);
      s.disc_path = path;
      s.options.kept_texts.push_back(path);
      s.options.disc_path = s.options.kept_texts.back();
      s.options.has_disc_path = true;
      write_setup_cfg(program, "disc.cfg", path);
      snap.disc_path = path;
      snap.disc_path_set = true;
    }
    bool* card_set[2] = {&snap.card1_set, &snap.card2_set};
    fs::path* card_file[2] = {&snap.card1, &snap.card2};
    for (int c = 0; c < 2; ++c) {
      if (!s.card_path[c].empty()) s.card_path[c] = build_path_string(program, s.card_path[c]).string();
      if (*card_set[c] && !s.card_path[c].empty()) *card_file[c] = s.card_path[c];
    }
    snap.auto_skip_fmv = false;
    snap.turbo_loads = false;
    s.settings = snap;
    save_snapshot(s, snap);
  }
};

}  // namespace

int launcher_handoff(HostStartup& s) {
  // (Kept from hand-off to hand-off: the launcher's pages and tables point into them.)
  static LauncherStartState st;
  static LauncherHostConfig cfg;
  static LauncherSettings edit;
  static std::vector<std::string> language_codes;
  Handoff h(s, st, cfg, edit, language_codes);
  h.prepare();
  h.fill_start_record();
  h.host_inputs();
  h.check_bios_and_disc();
  h.edit_settings();
  h.codegen_host();
  char relaunch[1024] = {};
  // run_window takes a launch record (and forgets it): a match it starts has no launcher to go back to.
  const char* record = env_raw(EnvVar::TAMSEL_NETPLAY_LAUNCH);
  const bool from_record = record && record[0];
  const int result = run_window(h.title.c_str(), &edit, &cfg, h.disc.c_str(), relaunch, sizeof relaunch);
  if (result == 4) {
    std::printf("corvael: the launch record was refused; exiting.\n");
    std::fflush(stdout);
    return launcher_shown_after_match ? 0 : 1;
  }
  if (result == 0 || result == 1 || result == 3) {
    launcher_start_from_settings(edit, &st);
    if (!language_codes.empty()) {
      const int i = edit.language_index < 0 ? 0 : std::min<int>(edit.language_index, (int)language_codes.size() - 1);
      copy(st.language, sizeof st.language, language_codes[(size_t)i]);
    }
  }
  // Shown again after a match, a launcher that ends any other way than PLAY, close or relaunch
  // ends the program as a close does.
  if (result == 2) return launcher_shown_after_match ? 0 : 2;

  if (result == 3) {
    std::printf("corvael: relaunch after generate/rebuild\n");
    std::fflush(stdout);
    // The rebuilt program starts in the launcher with the original arguments; the disc travels
    // in the remembered choices.
    const std::string carry = relaunch[0] ? std::string(relaunch) : h.disc;
    relaunch_self(carry.c_str(), s.argc, s.argv);
  }
  if (result != 0 && result != 1) return launcher_shown_after_match ? 0 : -1;

  h.take_choices(result, relaunch);
  if (!h.pick_session_bios()) return 1;

  if (result == 1) {
    save_snapshot(s, h.snap);
    std::printf("corvael: launcher closed; exiting.\n");
    std::fflush(stdout);
    return 0;
  }

  h.play(from_record);
  return -1;
}

namespace {

// Pumps a lobby every 20 ms while `waiting` holds, for at most `ms`: a guest waiting to hear of its
// room after a match.
template <typename Pump, typename Waiting>
void pump_while(int ms, Pump pump, const Waiting& waiting) {
  for (int waited = 0; waited < ms && waiting(); waited += 20) {
    pump();
    SDL_Delay(20);
  }
}

// A LAN room after its match: the room reopens (lan_lobby_return_to_room) and a guest waits,
// bounded, for its host to answer its JOIN. False when the room is gone: the host quit or left
// it, or gave this player's seat away.
bool back_in_lan_room() {
  std::memset(&pending_lan_launch(), 0, sizeof(NetplayLaunchSettings));
  if (!lan_is_guest()) {
    lan_lobby_loop();  // the host answers the JOINs already waiting
    return lan_is_host();
  }
  if (!lan_live()) return true;  // a guest on the host's machine reads the room from its file
  std::printf("corvael: asking the LAN room's host at %s for this seat again\n", lan_host_endpoint().c_str());
  std::fflush(stdout);
  const uint32_t seen = lan_host_heard_count();
  pump_while(kLanRoomWaitMs, lan_lobby_loop, [seen] { return lan_is_guest() && lan_host_heard_count() == seen; });
  return lan_is_guest() && lan_host_heard_count() != seen;
}

}  // namespace

int launcher_after_match(HostStartup& s) {
  // Nothing of the match that ended reaches the next one: its settings go back to what they were
  // before the launch, and the next launch fills them again.
  if (s_netplay_kept) s.options.netplay = s_netplay_before_launch;
  std::memset(s.options.netplay.match_key, 0, sizeof s.options.netplay.match_key);
  netplay_set_launcher_match(false);
  // The match's forced timing switches end with it: an offline game started here runs with the
  // player's own (a second match forces them again).
  netplay_restore_determinism();
  const bool lan = lan_lobby_return_to_room();
  if (lan) {
    if (!back_in_lan_room()) {
      std::fprintf(stderr, "corvael: the room is gone (its host left); no rematch\n");
      lan_lobby_leave(nullptr);
      SDL_Quit();
      return 0;
    }
  } else {
    // Who is back in the room: this machine counts as not ready until its page says otherwise,
    // and the others as the server's next update says. A guest whose host left waits (bounded)
    // for the server to speak of the room: the host's return updates it, a host that quit closes
    // it.
    lobby_return_to_room();
    const bool host = lobby_is_host() != 0;
    // One pump first: the room's links for the next match are waiting for the other players'
    // signals before they hear that this machine is back (a signal to a link not yet made is lost).
    lobby_pump();
    if (host) lobby_send_ready(0);
    else {
      const uint32_t seen = lobby_update_count();
      pump_while(kRoomWaitMs, lobby_pump,
                 [seen] { return lobby_connected() && lobby_in_lobby() && lobby_update_count() == seen; });
    }
    if (!lobby_connected() || !lobby_in_lobby()) {
      // The server's connection gone is not the host gone: each says what happened.
      if (!lobby_connected())
        std::fprintf(stderr, "corvael: the lobby server is gone (the connection to it was lost); no rematch\n");
      else
        std::fprintf(stderr, "corvael: the room is gone (its host left); no rematch\n");
      if (lobby_connected()) lobby_close();
      SDL_Quit();
      return 0;
    }
  }
  // SDL stayed up through the match's end (a display whose server resets once its last client
  // leaves would be gone otherwise): this only holds it for the launcher.
  if (!SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD)) {
    std::fprintf(stderr, "corvael: cannot show the launcher again: %s\n", SDL_GetError());
    lan_lobby_leave(nullptr);
    lobby_close();
    return 1;
  }
  launcher_note_host_sdl(1);
  // An online guest's page is ready as on joining; the host readies itself with PLAY.
  if (!lan && !lobby_is_host()) lobby_send_ready(1);
  std::printf("corvael: back in the room after the match\n");
  std::fflush(stdout);
  launcher_shown_after_match = true;
  const int code = launcher_handoff(s);
  launcher_shown_after_match = false;
  if (code >= 0) {
    // The launcher closed (or failed): this player leaves the room (a LAN host closes it) and the
    // program ends.
    lan_lobby_leave(nullptr);
    lobby_close();
    SDL_Quit();
    return code;
  }
  std::printf("corvael: rematch from lobby (netplay=%d)\n", s.options.netplay.enabled);
  std::fflush(stdout);
  return -1;
}
