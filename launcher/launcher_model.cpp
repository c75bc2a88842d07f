// The launcher model: the PlayStation family row, start-up, and the requests and accessors the
// pages call (pages, defaults, settings with a rule, seats, devices, binding capture, fixed texts).
#include "launcher/launcher_model.h"

#include <cstdio>
#include <cstring>

#include "host/host_ops.h"
#include "host/keybinds.h"
#include "launcher/launcher_bios.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_options.h"

namespace {

// The row order is shared: the number in each entry equals its position, kPsxRowKeys lists its
// names in the same order, and kMapAllOrder refers to rows by these positions. Moving or inserting
// a row means changing all three together, or default labels and the Map All walk land on the
// wrong input.
const FamilyControllerRow kPsxRows[kLauncherBindingRows] = {
    {"Up", 0},           {"Down", 1},          {"Left", 2},          {"Right", 3},          {"Triangle", 4},
    {"Circle", 5},       {"Cross", 6},         {"Square", 7},        {"L1", 8},             {"L2", 9},
    {"R1", 10},          {"R2", 11},           {"L3", 12},           {"R3", 13},            {"Start", 14},
    {"Select", 15},      {"L-Stick Up", 16},   {"L-Stick Down", 17}, {"L-Stick Left", 18},  {"L-Stick Right", 19},
    {"R-Stick Up", 20},  {"R-Stick Down", 21}, {"R-Stick Left", 22}, {"R-Stick Right", 23},
};
// The keybinds.ini input name of each family row, to find the row's default key.
const char* const kPsxRowKeys[kLauncherBindingRows] = {
    "up", "down", "left", "right", "triangle", "circle", "cross", "square", "l1", "l2", "r1", "r2",
    "l3", "r3", "start", "select", "ls_up", "ls_down", "ls_left", "ls_right", "rs_up", "rs_down", "rs_left", "rs_right",
};
const char* const kPsxDashboard[] = {"game", "controller", "save"};
const char* const kPsxSettings[] = {"video", "audio", "input", "system", "hotkeys"};
const char* const kPsxDiscPatterns[] = {"*.cue", "*.bin", "*.car", "*.chd"};
// Map All Bindings: d-pad, left stick, face buttons, right stick, shoulders, Start/Select, sticks.
const int kMapAllOrder[kLauncherBindingRows] = {0, 1, 2, 3, 16, 17, 18, 19, 6, 5, 7, 4,
                                                20, 21, 22, 23, 8, 9, 10, 11, 14, 15, 12, 13};

int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }
bool one_of(int v, const int* list, int n) {
  for (int i = 0; i < n; ++i)
    if (list[i] == v) return true;
  return false;
}
// False while no family is chosen, so start-up code that depends on this answer has to run after
// init_launcher_model has set `family`.
bool family_is_psx(const LauncherModel* m) { return m->family && text_equal_nocase(m->family->id, "psx"); }
// Without a family, 12 rows are assumed. A family's own count is capped at kLauncherBindingRows
// because callers use the result as the bound when they index the per-row tables.
int family_rows(const LauncherModel* m) {
  if (!m->family) return 12;
  return m->family->row_count > kLauncherBindingRows ? kLauncherBindingRows : m->family->row_count;
}
// The player whose bindings a capture writes. The clamp keeps a stray tab value from indexing
// outside the per-player arrays.
int tab(const LauncherModel* m) { return clampi(m->controller_player_tab, 0, kLauncherPlayers - 1); }

// Player 1's default key of a family row, as the runtime's default table has it.
int32_t default_key_for_row(int row) {
  for (const KeybindInput& in : kKeybindInputTable)
    if (std::strcmp(in.key, kPsxRowKeys[row]) == 0) return in.default_binding;
  return 0;
}

// Writes "(unbound)" for both players first and then overwrites only player 1's key texts where
// the runtime has a default key. Player 2 and the gamepad texts therefore start unbound, as does
// every row of a family other than PlayStation.
void start_binding_labels(LauncherModel* m) {
  const int rows = family_rows(m);
  for (int p = 0; p < 2; ++p)
    for (int r = 0; r < rows; ++r) {
      copy_text_bounded(m->first_key_texts[p][r], 32, "(unbound)");
      copy_text_bounded(m->pad_binding_texts[p][r], 32, "(unbound)");
    }
  if (!family_is_psx(m)) return;
  for (int r = 0; r < rows; ++r) {
    const int32_t key = default_key_for_row(r);
    if (key != 0) copy_text_bounded(m->first_key_texts[0][r], 32, keybind_name(key).c_str());
  }
}

// Common entry for binding captures. It clears the shortcut, camera and hotkey flags so that one
// kind of capture is active at a time; the store functions rely on `capture_shortcut` and
// `capture_pad` to choose the table they write.
void arm_row(LauncherModel* m, int row, bool pad) {
  m->capture_active = 1;
  m->capture_index = row;
  m->capture_armed = 1;
  m->capture_shortcut = 0;
  m->camera_capture_active = 0;
  m->hotkey_capture_active = 0;
  m->capture_pad = pad ? 1 : 0;
}

// The Map All walk captures gamepad buttons when the selected player has an identified gamepad.
bool map_all_uses_pad(const LauncherModel* m) {
  const int p = tab(m);
  return m->settings.port_kind[p] == 2 && m->settings.gamepad_identifier[p][0] != 0;
}

// The choice between keyboard and gamepad is made again for every row, so a walk follows a change
// of the selected player's device. `capture_release_wait` is set for a gamepad row and cleared for
// a keyboard row.
void map_all_arm(LauncherModel* m, int row) {
  const bool pad = map_all_uses_pad(m);
  m->capture_release_wait = pad ? 1 : 0;
  if (family_rows(m) > 0) arm_row(m, row, pad);
}

// Runs straight after the caller's settings are copied in, and needs the disc set and netplay
// views that copy_host_config has already stored. It covers values that do not depend on the
// family; clamp_remaining_settings handles the rest later.
void sanitise_settings(LauncherModel* m) {
  LauncherSettings& s = m->settings;
  s.rewind_buffer = launcher_rewind_buffer_valid(s.rewind_buffer);
  s.rewind_interval = launcher_rewind_interval_valid(s.rewind_interval);
  // The saved disc number counts from 1 and the index from 0: with three discs, number 2 gives
  // index 1, while 0 gives index 0 and 9 gives index 2. Without a disc set the index is -1.
  if (m->disc_set_count > 0)
    m->selected_disc_index = clampi(s.current_disc_number - 1, 0, m->disc_set_count - 1);
  else
    m->selected_disc_index = -1;
  if (s.netplay_view_index < 0 || s.netplay_view_index >= m->netplay_view_count) s.netplay_view_index = 0;
  // The launch source and the netplay block belong to a single launch, so values left in the
  // supplied settings are wiped instead of being carried into this one.
  s.launch_source_path[0] = 0;
  s.launch_source_sha1[0] = 0;
  s.launch_source_crc32[0] = 0;
  std::memset(&s.netplay, 0, sizeof s.netplay);
}

// Brings each setting into the range of what the host offers. Most checks are gated by an offer
// switch, so a setting the host does not offer keeps its stored value. It needs the family to be
// chosen already, because the family may set the number of screen models.
void clamp_remaining_settings(LauncherModel* m) {
  LauncherSettings& s = m->settings;
  s.screen_layout_index = m->screen_layout_count > 0 ? clampi(s.screen_layout_index, 0, m->screen_layout_count - 1) : 0;
  if (m->language_count > 0) s.language_index = clampi(s.language_index, 0, m->language_count - 1);
  if (m->window_width_switch) {
    static const int kWidths[] = {960, 1280, 1600, 1920};
    if (!one_of(s.window_width, kWidths, 4)) s.window_width = 960;
  }
  if (m->supersampling_switch) s.supersampling = clampi(s.supersampling, 1, 4);
  model_reconcile_internal_resolution(m);
  // The number of models comes from the family when it gives one and is 4 otherwise, so the
  // highest index without a family is 3.
  if (m->offers_screen_model) {
    const int count = m->family && m->family->screen_model_count > 0 ? m->family->screen_model_count : 4;
    s.screen_model = clampi(s.screen_model, 0, count - 1);
  }
  // Filter values need not be consecutive, so membership in the host's list is tested rather than
  // a range, and an unknown value falls back to the first entry.
  if (m->offers_texture_filter && m->filter_count > 0 &&
      !one_of(s.texture_filter, m->filter_values, m->filter_count))
    s.texture_filter = m->filter_values[0];
  if (m->offers_fmv_filter && (s.fmv_filter < 1 || s.fmv_filter > 4)) s.fmv_filter = 4;
  model_reconcile_renderer(m);
  if (m->presentation_switch) {
    static const int kTargets[] = {0, 90, 120, 144, 165, 240};
    if (!one_of(s.presentation_target_fps, kTargets, 6)) s.presentation_target_fps = 0;
  }
  if (m->offers_vsync_mode && (s.vsync_mode < 1 || s.vsync_mode > 3)) s.vsync_mode = 1;
  // Player 1's value is rounded to a step of 5 and given to both players: a stored 23 for player 1
  // makes both dead zones 20, whatever player 2 had.
  if (m->deadzone_switch) s.deadzone[0] = s.deadzone[1] = model_deadzone_row_value(s.deadzone[0]);
  if (m->mouse_switch) {
    // A sensitivity of zero or less means the mouse was never set up, so the whole group gets its
    // defaults, including the keyboard as player 1's device. A positive value is only limited:
    // 0.005 becomes 0.01 and 0.9 becomes 0.5, with the other mouse settings untouched.
    if (s.mouse_sensitivity <= 0.0f) {
      s.port_kind[0] = 1;
      s.mouse_enabled = 1;
      s.mouse_sensitivity = 0.06f;
      s.mouse_invert_x = 0;
      s.mouse_invert_y = 1;
      s.mouse_buttons[0] = 0;
      s.mouse_buttons[1] = 2;
      s.mouse_buttons[2] = -1;
    } else if (s.mouse_sensitivity < 0.01f) {
      s.mouse_sensitivity = 0.01f;
    } else if (s.mouse_sensitivity > 0.5f) {
      s.mouse_sensitivity = 0.5f;
    }
  }
  if (m->gyro_switch) {
    // Zero or less stands for unset and becomes 1.0, whereas a small positive value such as 0.1 is
    // raised only to the minimum of 0.25.
    if (s.gyro_sensitivity <= 0.0f) s.gyro_sensitivity = 1.0f;
    else if (s.gyro_sensitivity < 0.25f) s.gyro_sensitivity = 0.25f;
    else if (s.gyro_sensitivity > 4.0f) s.gyro_sensitivity = 4.0f;
  }
}

// Translates the host's configuration into model fields and leaves `settings` alone. Texts and
// option lists are kept as pointers, not copied, so the host must keep them alive as long as the
// model uses them. The model has just been zeroed, which is why a list that is not offered needs
// no else branch.
void copy_host_config(LauncherModel* m, const LauncherHostConfig* c) {
  m->game_title = c->game_title ? c->game_title : "Unknown Game";
  m->game_region = c->game_region ? c->game_region : "";
  m->family_name = c->family_label;
  m->media_word = c->media_label && c->media_label[0] ? c->media_label : "ROM";
  // Switches: the host's offered-settings words; its remaining switch words gate the dead-zone
  // rounding (switch 4), per-player defaults (switch 6), the presentation target and the render
  // threads (group 9).
  m->offers_adaptive_aspect = 0;
  m->window_width_switch = c->video_offered[1] != 0;
  m->supersampling_switch = c->video_offered[3] != 0;
  m->offers_antialiasing = c->video_offered[4] != 0;
  m->offers_texture_filter = c->video_offered[5] != 0;
  m->offers_screen_model = c->video_offered[6] != 0;
  m->offers_frame_interpolation = c->video_offered[7] != 0;
  m->deadzone_switch = c->switch4 != 0;
  m->per_player_binding_switch = c->switch6 != 0;
  m->presentation_switch = c->switch_group9[0] != 0;
  m->offers_render_threads = c->switch_group9[1] != 0;
  m->offers_rewind = m->rewind_switch = c->rewind_vsync_offered[0] != 0;
  m->offers_vsync_mode = c->rewind_vsync_offered[1] != 0;
  m->offers_fmv_filter = c->fmv_filter_offered != 0;
  m->offers_scanlines = c->scanlines_offered != 0;
  m->offers_spu_high_quality = c->audio_offered[0] != 0;
  m->offers_perspective_textures = c->perspective_textures_offered != 0;
  // Option triples: a list without entries or pointer is stored as absent.
  if (c->renderer_names && c->renderer_count > 0) {
    m->renderer_names = c->renderer_names;
    m->renderer_count = c->renderer_count;
    m->offers_renderer_choice = 1;
  }
  // Labels and values are parallel arrays sharing one count, so the choice is offered only when
  // both exist.
  if (c->resolution_labels && c->resolution_values && c->resolution_count > 0) {
    m->resolution_names = c->resolution_labels;
    m->resolution_values = c->resolution_values;
    m->resolution_count = c->resolution_count;
    m->resolution_note = c->resolution_note;
    m->offers_internal_resolution = 1;
  }
  if (c->texture_filter_labels && c->texture_filter_values && c->texture_filter_count > 0) {
    m->filter_names = c->texture_filter_labels;
    m->filter_values = c->texture_filter_values;
    m->filter_count = c->texture_filter_count;
  }
  if (c->language_names && c->language_count > 0) {
    m->language_names = c->language_names;
    m->language_count = c->language_count;
  }
  if (c->audio_device_names && c->audio_device_count > 0) {
    m->audio_device_names = c->audio_device_names;
    m->audio_device_count = c->audio_device_count;
  }
  // A mask of 0 means no presets, and then the detected preset, the host text and the callback all
  // stay zero.
  if (c->presets_available) {
    m->preset_mask = c->presets_available;
    m->detected_preset = clampi(c->recommended_preset, 0, 4);
    m->preset_host_text = c->host_summary;
    m->apply_quality_preset = c->apply_preset;
  }
  // Seats and port kinds.
  m->seat_count = c->players == 0 ? 2 : clampi(c->players, 1, kLauncherPlayers);
  m->has_port_devices = c->controller_options[0] != 0;
  m->port_devices_editable = c->controller_options[1] != 0;
  m->port_mode = clampi(c->controller_options[2], 0, 2);
  m->port_devices_locked = c->controller_options[3] != 0;
  m->port_limit = 0;
  // The disc set: entries count from the start while their path is non-empty.
  if (c->disc_set && c->disc_set_count > 0) {
    // Counting stops at the first entry without a path, or at eight. A set whose third path is
    // empty counts as two discs even if a fourth is filled in.
    int n = 0;
    while (n < c->disc_set_count && n < 8 && c->disc_set[n].path && c->disc_set[n].path[0]) ++n;
    m->disc_set = c->disc_set;
    m->disc_set_count = n;
  }
  // Unlike the option lists, this block is copied by value, so later code tests
  // `codegen_host_present` rather than a pointer.
  if (c->codegen) {
    m->codegen_host_present = 1;
    m->codegen = *c->codegen;
  }
  // The lobby needs both the player switch and the host operations. Without either one `hostops`
  // stays null, so later code can test that one pointer to know that no lobby calls may be made.
  m->lobby_enabled = c->players_2_to_4 && c->host_ops ? 1 : 0;
  m->hostops = m->lobby_enabled ? c->host_ops : nullptr;
  m->netplay_views = nullptr;
  m->netplay_view_count = 0;
  m->mod_host = c->mod_ops;
  m->probe_disc = c->check_disc;
  m->check_bios = c->check_bios;
  m->card_info_reader = c->probe_card;
  m->bios_required = c->compiled_bios_present != 0;
}

void init_shortcuts(LauncherModel* m, const LauncherHostConfig* c) {
  LauncherSettings& s = m->settings;
  m->shortcut_count = clampi(c->hotkey_count, 0, kLauncherShortcuts);
  // The host counts its game hotkey from 1, and the model stores a slot from 0: hotkey 3 becomes
  // slot 2. Zero or a number beyond the shortcut count becomes -1, which model_pad_code reads as
  // no chord slot.
  m->shortcut_chord_slot = (c->game_hotkey >= 1 && c->game_hotkey <= m->shortcut_count) ? (int16_t)(c->game_hotkey - 1)
                                                                                          : (int16_t)-1;
  // With host tables, a stored binding of 0 counts as unset and takes the default, while any other
  // stored value is kept.
  if (c->hotkey_keyboard_defaults && c->hotkey_pad_bindings) {
    // The host's tables hold one word per shortcut.
    for (int i = 0; i < m->shortcut_count; ++i) {
      m->shortcut_default_keys[i] = c->hotkey_keyboard_defaults[i];
      m->shortcut_default_pads[i] = c->hotkey_pad_bindings[i];
      if (s.shortcut_keys[i] == 0) s.shortcut_keys[i] = m->shortcut_default_keys[i];
      if (s.shortcut_pads[i] == 0) s.shortcut_pads[i] = m->shortcut_default_pads[i];
    }
  } else {
    // Without host tables the bindings in force at start-up become the defaults, so restoring
    // shortcut defaults returns to them rather than clearing everything.
    std::memcpy(m->shortcut_default_keys, s.shortcut_keys, sizeof m->shortcut_default_keys);
    std::memcpy(m->shortcut_default_pads, s.shortcut_pads, sizeof m->shortcut_default_pads);
  }
}

// Fills the edit fields of the netplay pages. It runs after copy_host_config because the name and
// the lobby address may come from `hostops`.
void init_names(LauncherModel* m) {
  LauncherSettings& s = m->settings;
  HostOps* ops = m->hostops;
  // The host is asked for a name only when the settings hold none, so a name the player has saved
  // wins.
  if (!s.player_name[0] && ops && ops->player_name) {
    const char* name = ops->player_name(ops->user);
    if (name) copy_text_bounded(s.player_name, sizeof s.player_name, name);
  }
  copy_text_bounded(m->player_name_edit, sizeof m->player_name_edit, s.player_name);
  if (ops && ops->lobby_url) {
    const char* url = ops->lobby_url(ops->user);
    if (url) copy_text_bounded(m->lobby_url_edit, sizeof m->lobby_url_edit, url);
  }
  if (s.player_name[0])
    std::snprintf(m->host_form_lobby_name, sizeof m->host_form_lobby_name, "%s's Lobby", s.player_name);
  copy_text_bounded(m->lan_port_edit, sizeof m->lan_port_edit, "7777");
  copy_text_bounded(m->advertised_ip, sizeof m->advertised_ip, "Detecting...");
  copy_text_bounded(m->direct_host_edit, sizeof m->direct_host_edit, "127.0.0.1");
  copy_text_bounded(m->direct_port_edit, sizeof m->direct_port_edit, "7777");
  m->lobby_delay = 3;  // a rollback room's delay: the least a rollback match plays with
  m->lobby_prediction = 10;
  m->lobby_rollback = 1;
  m->net.selected_lobby = -1;
}

// Finds the first content to show: the path given at start if the file opens, then the paths
// remembered under up to three names in order. The first one that is found ends the search,
// whatever identification then makes of it.
void init_content(LauncherModel* m, const LauncherHostConfig* c, const char* content_path) {
  if (content_path && content_path[0] && file_opens(content_path)) {
    identify_content_file(m, content_path);
    return;
  }
  const char* names[3] = {c->remembered_content_name && c->remembered_content_name[0] ? c->remembered_content_name
                                                                                      : "rom.cfg",
                          "rom.cfg", "disc.cfg"};
  for (int i = 0; i < 3; ++i) {
    bool tried = false;
    // Skips a name already tried. When the host gives no name of its own, the first two entries
    // are both "rom.cfg" and the second is passed over.
    for (int j = 0; j < i; ++j) tried = tried || std::strcmp(names[i], names[j]) == 0;
    if (tried) continue;
    char path[1024];
    if (read_remembered_path(names[i], path)) {
      identify_content_file(m, path);
      return;
    }
  }
  // Identification still runs once with no path when nothing was found, so every start-up goes
  // through identify_content_file.
  identify_content_file(m, nullptr);
}

// Puts a guest who returns from a LAN match back on the Netplay page. It must run after
// init_launcher_model has reset the page to 0, or that reset would undo the choice made here.
void init_after_match(LauncherModel* m, const LauncherHostConfig* c) {
  HostOps* ops = m->hostops;
  if (!c->lan_guest_return || !m->lobby_enabled || !ops) return;
  if (ops->in_lobby && ops->in_lobby(ops->user)) {
    // The room is a LAN / Direct IP one: its page and its Netplay page keep that mode.
    m->net.lan_mode = 1;
    m->net.room_is_lan = 1;
    if (c->joined_lan_host && c->joined_lan_host[0])
      copy_text_bounded(m->room_address, sizeof m->room_address, c->joined_lan_host);
    // The rollback mode is read before the delay because the delay's fallback depends on it. A
    // host delay of 4 is kept; a delay of 1 becomes 3 with rollback and 6 without.
    if (ops->rollback) m->lobby_rollback = ops->rollback(ops->user);
    if (ops->input_delay) {
      const int d = ops->input_delay(ops->user);
      m->lobby_delay = d >= 2 ? d : m->lobby_rollback ? 3 : 6;
    }
  }
  // The page is set directly rather than through model_select_page, so the notification is sent
  // here, and the flag keeps a later page change from sending it a second time.
  m->netplay_view_notified = 1;
  if (m->action_notify) m->action_notify(1);
  m->netplay_view_armed = 1;
  m->page = 3;
}

// Decides whether the wizard opens and on which step. It reads the content and BIOS results, so
// both identifications must come first. A host without code generation never gets the wizard from
// here.
void init_setup_wizard(LauncherModel* m) {
  if (!m->codegen_host_present) return;
  const LauncherCodegenBlock& g = m->codegen;
  // The wizard shows when content is missing or its size is unknown, when a required BIOS is
  // neither usable nor preparable, or when the host asks for setup. Missing tools alone do not
  // open it.
  m->show_setup_wizard = !m->content_present || std::strcmp(m->content_size_text, "--") == 0 ||
                         (m->bios_required && !m->bios_ok && !m->bios_can_prepare) || g.setup_required;
  bool tools_missing = false;
  // Without a build directory the tools are not probed at all: they count as present and the
  // wizard starts past the tool step.
  if (!g.build_dir_found) {
    m->wizard_step = 1;
    m->tools_present_ok = 1;
    return;
  }
  // A host that supplies no probe counts as having no tools, the same as a probe that answers no.
  tools_missing = !(g.tools_present && g.tools_present(g.user));
  if (tools_missing) {
    m->tools_present_ok = 0;
    const char* status = g.toolchain_status ? g.toolchain_status(g.user) : nullptr;
    if (status && status[0]) copy_text_bounded(m->job_progress_text, sizeof m->job_progress_text, status);
  } else {
    m->tools_present_ok = 1;
    // An update is looked for only once the tools are present. The buffers start zeroed, so a
    // callback that writes nothing leaves the version text as it was and the notes empty.
    if (g.check_toolchain_update) {
      char version[64] = {0};
      char notes[64] = {0};
      if (g.check_toolchain_update(g.user, version, notes)) m->toolchain_update_available = 1;
      if (version[0]) copy_text_bounded(m->toolchain_version_text, sizeof m->toolchain_version_text, version);
      copy_text_bounded(m->toolchain_update_notes, sizeof m->toolchain_update_notes, notes);
    }
  }
  // The wizard opens on the toolchain step while the tools are missing or an update waits.
  if (!m->show_setup_wizard) m->wizard_step = 1;
  else m->wizard_step = tools_missing || m->toolchain_update_available ? 0 : 1;
}

}  // namespace

// The one family defined here. init_launcher_model selects it by address, and its "psx" id is what
// family_is_psx compares.
const FamilyDescriptor kPlayStationFamily = {
    "psx", "PLAYSTATION", "psx", "Disc", 1, kPsxRows, kLauncherBindingRows,
    {"pad.tga", "pad_analog.tga", "pad_digital.tga"}, 8, nullptr, 0, 0,
    kPsxDashboard, 3, kPsxSettings, 5, kPsxDiscPatterns, 4, 0,
};

// ---- start-up ----------------------------------------------------------------------------------

void init_launcher_model(LauncherModel* m, const LauncherSettings* settings, const LauncherHostConfig* config,
                         const char* content_path) {
  // The order of the steps below matters. Host switches come before the checks that read them, the
  // family before the clamps and labels that depend on it, and content and BIOS identification
  // before the wizard decision.
  if (!m) return;
  // Everything starts at zero, and the steps below rely on that: a field they do not write reads
  // as absent, empty or off.
  std::memset(m, 0, sizeof *m);
  static const LauncherHostConfig kNoConfig{};
  const LauncherHostConfig* c = config ? config : &kNoConfig;
  copy_host_config(m, c);
  if (settings) m->settings = *settings;
  sanitise_settings(m);
  init_shortcuts(m, c);
  if (m->filter_switch) {
    // Linear and sharp scaling exclude each other. If the settings have both on, linear wins and
    // sharp is cleared.
    m->settings.linear_filter = m->settings.linear_filter != 0;
    m->settings.sharp_fractional = m->settings.sharp_fractional != 0 && !m->settings.linear_filter;
  }
  if (m->frame_blend_switch) m->settings.frame_blend = m->settings.frame_blend != 0;
  if (m->run_ahead_switch) m->settings.run_ahead_frames = clampi(m->settings.run_ahead_frames, 0, 4);
  init_names(m);
  if (c->default_settings) {
    m->default_settings = *c->default_settings;
    m->has_default_settings = 1;
  }
  // The family label decides when the host gives one. Without a label, any port-device option is
  // taken as a sign of PlayStation; with a different label the family stays null.
  if (m->family_name ? text_equal_nocase(m->family_name, "PLAYSTATION")
                     : (m->has_port_devices || m->port_devices_editable || m->port_mode != 0))
    m->family = &kPlayStationFamily;
  if (m->seat_count < 1) m->seat_count = 1;
  else if (m->family && m->seat_count > m->family->max_players) m->seat_count = m->family->max_players;
  // A lobby needs at least two seats even for a single-player game, and never has more than eight.
  m->lobby_seat_count = m->seat_count <= 1 ? 2 : (m->seat_count > 8 ? 8 : m->seat_count);
  if (m->has_port_devices) {
    for (int p = 0; p < kLauncherPlayers; ++p) {
      // When the devices are fixed, every player gets the host's port mode, overriding the stored
      // type. When they are editable, an unset type becomes 1, and a player on the keyboard always
      // gets type 2.
      if (!m->port_devices_editable) {
        m->settings.pad_type[p] = m->port_mode;
      } else {
        if (m->settings.pad_type[p] == 0) m->settings.pad_type[p] = 1;
        if (m->settings.port_kind[p] == 1) m->settings.pad_type[p] = 2;
      }
    }
  }
  for (int p = 0; p < model_active_pad_count(m); ++p) model_refresh_port_info(m, p);
  clamp_remaining_settings(m);
  init_content(m, c, content_path);
  m->page = 0;
  m->requested_action = 0;
  m->controller_player_tab = 0;
  m->show_setup_wizard = 0;
  m->wizard_step = 1;
  m->auto_download_toolchain = 1;
  m->job_fraction = -1.0f;
  copy_text_bounded(m->bios_path, sizeof m->bios_path, m->settings.bios_path);
  identify_bios_file(m);
  // The path is copied out first because model_set_card_path writes into the same settings buffer.
  // Passing that buffer directly would make source and destination overlap.
  for (int slot = 0; slot < 2; ++slot) {
    char path[kLauncherPathSize];
    copy_text_bounded(path, sizeof path, m->settings.card_path[slot]);
    model_set_card_path(m, slot, path);
  }
  init_after_match(m, c);
  init_setup_wizard(m);
  start_binding_labels(m);
}

// ---- pages and actions -------------------------------------------------------------------------

void model_select_page(LauncherModel* m, int page) {
  if (!m || page < 0 || page > 9) return;
  if (m->page == 3 && page != 3) m->netplay_view_armed = 0;
  m->page = page;
  const bool netplay_view = page == 3 || page == 7 || page == 8 || page == 9;
  if (netplay_view && m->lobby_enabled && !m->netplay_view_notified) {
    m->netplay_view_notified = 1;
    if (m->action_notify) m->action_notify(1);
  } else if (page == 0 && m->netplay_view_notified) {
    m->netplay_view_notified = 0;
    if (m->action_notify) m->action_notify(0);
  }
}

const char* model_page_name(int page) {
  static const char* const kNames[] = {"Dashboard", "Settings", "Controller",   "Netplay",
                                       "Mods",      "Assist Tools", "Credits", "Lobby"};
  // Pages 8 and 9 can be selected but have no name here, so they give "?" like any unknown number.
  return page >= 0 && page < 8 ? kNames[page] : "?";
}

// Opens the Controller page on the given player's tab. The page changes through model_select_page,
// so leaving Netplay this way still disarms its view.
void model_set_pending_index(LauncherModel* m, int t) {
  if (!m) return;
  model_select_page(m, 2);
  m->controller_player_tab = clampi(t, 0, kLauncherPlayers - 1);
}

// A prepared file takes precedence over the content the player picked. The returned text lies
// inside the model, so it changes when the model does.
const char* model_selected_content_path(const LauncherModel* m) {
  if (!m) return "";
  return m->prepared_content_path[0] ? m->prepared_content_path : m->content_path;
}

bool model_content_accepted(const LauncherModel* m) { return m && m->content_present && m->content_verdict == 1; }

// ---- defaults ----------------------------------------------------------------------------------

bool model_has_default_settings(const LauncherModel* m) { return m && m->has_default_settings; }
void model_ask_restore_defaults(LauncherModel* m) {
  if (m && m->has_default_settings) m->confirm_restore_defaults = 1;
}
void model_cancel_restore_defaults(LauncherModel* m) {
  if (m) m->confirm_restore_defaults = 0;
}

// Replaces the whole settings block, not just the page on view, then brings the rewind and
// run-ahead values back into range. Other values are taken as the host supplied them, and the open
// confirmation is closed.
void model_restore_default_settings(LauncherModel* m) {
  if (!m || !m->has_default_settings) return;
  m->settings = m->default_settings;
  m->settings.rewind_buffer = launcher_rewind_buffer_valid(m->settings.rewind_buffer);
  m->settings.rewind_interval = launcher_rewind_interval_valid(m->settings.rewind_interval);
  m->settings.run_ahead_frames = clampi(m->settings.run_ahead_frames, 0, 4);
  m->confirm_restore_defaults = 0;
}

// Restores the key and gamepad codes of one player and leaves that player's device and dead zone
// alone. It does nothing unless the host offers per-player defaults and supplied default settings.
void model_restore_player_codes(LauncherModel* m, int player) {
  if (!m || !m->per_player_binding_switch || !m->has_default_settings) return;
  const int p = clampi(player, 0, kLauncherPlayers - 1);
  std::memcpy(m->settings.key_codes[p], m->default_settings.key_codes[p], sizeof m->settings.key_codes[p]);
  std::memcpy(m->settings.pad_codes[p], m->default_settings.pad_codes[p], sizeof m->settings.pad_codes[p]);
}

void model_restore_shortcut_defaults(LauncherModel* m) {
  if (!m) return;
  std::memcpy(m->settings.shortcut_keys, m->shortcut_default_keys, sizeof m->settings.shortcut_keys);
  std::memcpy(m->settings.shortcut_pads, m->shortcut_default_pads, sizeof m->settings.shortcut_pads);
}

// ---- settings values with a rule ---------------------------------------------------------------

void model_set_window_scale(LauncherModel* m, int n) {
  if (m) m->settings.window_scale = clampi(n, 1, 6);
}

void model_toggle_linear_filter(LauncherModel* m) {
  if (!m) return;
  m->settings.linear_filter = !m->settings.linear_filter;
  // Keeps the two scaling filters exclusive, as start-up does. Turning linear off does not bring
  // sharp back.
  if (m->settings.linear_filter && m->filter_switch) m->settings.sharp_fractional = 0;
}

// Cycles through three states held in two flags: neither, then linear, then sharp, then neither
// again. Both flags are never left on together.
void model_cycle_scaling_filter(LauncherModel* m) {
  if (!m || !m->filter_switch) return;
  LauncherSettings& s = m->settings;
  if (s.sharp_fractional) {
    s.sharp_fractional = 0;
    s.linear_filter = 0;
  } else if (s.linear_filter) {
    s.linear_filter = 0;
    s.sharp_fractional = 1;
  } else {
    s.linear_filter = 1;
  }
}

void model_set_audio_device(LauncherModel* m, const char* name) {
  if (m) copy_text_bounded(m->settings.audio_output_device, sizeof m->settings.audio_output_device, name ? name : "");
}

const char* model_audio_device_label(const LauncherModel* m) {
  if (!m || !m->settings.audio_output_device[0]) return "(system default)";
  return m->settings.audio_output_device;
}

// The text lives in one static buffer, so the next call overwrites it; a caller that needs to keep
// it must copy it.
const char* model_sample_rate_text(const LauncherModel* m) {
  static char text[16];
  std::snprintf(text, sizeof text, "%d Hz", m ? (int)m->settings.audio_sample_rate : 0);
  return text;
}

// Integer division rounds down to a multiple of 5 before the cap of 50: 23 gives 20, 49 gives 45
// and 67 gives 50. Negative input gives 0.
int model_deadzone_row_value(int percent) {
  const int d = percent < 0 ? 0 : percent / 5 * 5;
  return d > 50 ? 50 : d;
}

// Accepts any value from 0 to 100, without the step of 5 or the cap of 50 that
// model_deadzone_row_value applies at start-up.
void model_set_deadzone(LauncherModel* m, int player, int value) {
  if (m) m->settings.deadzone[clampi(player, 0, kLauncherPlayers - 1)] = clampi(value, 0, 100);
}

void model_set_mouse_sensitivity(LauncherModel* m, float x) {
  if (!m) return;
  // The lower limit stays above zero because start-up reads zero or less as a mouse that was never
  // set up and would then reset the whole group.
  m->settings.mouse_sensitivity = x < 0.01f ? 0.01f : (x > 0.5f ? 0.5f : x);
}
void model_toggle_mouse_invert_x(LauncherModel* m) {
  if (m) m->settings.mouse_invert_x = !m->settings.mouse_invert_x;
}
void model_toggle_mouse_invert_y(LauncherModel* m) {
  if (m) m->settings.mouse_invert_y = !m->settings.mouse_invert_y;
}
void model_set_mouse_button(LauncherModel* m, int i, int button) {
  if (!m || i < 0 || i > 2) return;
  // Any negative button is stored as -1, the one value used for no button.
  m->settings.mouse_buttons[i] = button < 0 ? -1 : button;
}
void model_set_gyro_sensitivity(LauncherModel* m, float x) {
  if (!m || !m->gyro_switch) return;
  m->settings.gyro_sensitivity = x < 0.25f ? 0.25f : (x > 4.0f ? 4.0f : x);
}
void model_toggle_hd_texture_pack(LauncherModel* m) {
  if (m && m->hd_pack_switch) m->settings.hd_texture_pack_enabled = !m->settings.hd_texture_pack_enabled;
}
void model_toggle_hd_textures(LauncherModel* m) {
  if (m && m->hd_textures_switch) m->settings.hd_textures_enabled = !m->settings.hd_textures_enabled;
}
void model_set_hd_texture_pack_path(LauncherModel* m, const char* path) {
  if (m) copy_text_bounded(m->settings.hd_texture_pack_path, sizeof m->settings.hd_texture_pack_path, path ? path : "");
}
// Turning the option off takes effect at once. Turning it on only raises the question; the setting
// changes in model_confirm_skip_launcher.
void model_request_skip_launcher(LauncherModel* m) {
  if (!m) return;
  if (m->settings.skip_launcher_on_boot) m->settings.skip_launcher_on_boot = 0;
  else m->confirm_skip_launcher = 1;
}
void model_confirm_skip_launcher(LauncherModel* m) {
  if (!m) return;
  m->settings.skip_launcher_on_boot = 1;
  m->confirm_skip_launcher = 0;
}
void model_cancel_skip_launcher(LauncherModel* m) {
  if (m) m->confirm_skip_launcher = 0;
}

// ---- seats and multitap ------------------------------------------------------------------------

int model_seat_count(const LauncherModel* m) {
  if (!m) return 1;
  const int n = clampi(m->seat_count, 1, kLauncherPlayers);
  // A PlayStation game with more than two seats has only two while the multitap is off, so a
  // four-player game reports 2 and then 4 once it is switched on.
  return n > 2 && family_is_psx(m) && !m->settings.multitap ? 2 : n;
}

bool launcher_psx_multitap_needed(const LauncherModel* m) { return m && m->seat_count > 2 && family_is_psx(m); }
bool model_multitap_enabled(const LauncherModel* m) { return launcher_psx_multitap_needed(m) && m->settings.multitap; }

void model_toggle_multitap(LauncherModel* m) {
  if (!launcher_psx_multitap_needed(m)) return;
  m->settings.multitap = !m->settings.multitap;
  // Switching the multitap off can remove the player whose tab is open. With tab 3 selected the
  // limit drops to 2 and the tab moves to 1, so the page keeps showing an existing seat.
  const int limit = !m->settings.multitap ? 2 : (m->seat_count > 8 ? 8 : m->seat_count);
  if (m->controller_player_tab >= limit) m->controller_player_tab = limit - 1;
}

// Says whether the multitap matters for this game, not whether it is switched on. A game with
// fixed port devices in mode 2 is excluded.
bool model_uses_multitap(const LauncherModel* m) {
  return m && m->seat_count > 2 && family_is_psx(m) &&
         !(m->has_port_devices && !m->port_devices_editable && m->port_mode == 2);
}
bool model_multitap_analog(const LauncherModel* m) { return model_uses_multitap(m) && m->settings.multitap_analog; }
void model_toggle_multitap_analog(LauncherModel* m) {
  if (model_uses_multitap(m)) m->settings.multitap_analog = !m->settings.multitap_analog;
}

int model_lobby_max_seats(const LauncherModel* m, int) {
  if (!m) return 2;
  const int n = m->seat_count > 8 ? 8 : m->seat_count;
  return n <= 1 ? 2 : n;
}

// ---- input devices -----------------------------------------------------------------------------

void model_set_input_device(LauncherModel* m, int player, int kind, int instance, const char* name,
                            const char* identifier) {
  if (!m) return;
  const int p = clampi(player, 0, kLauncherPlayers - 1);
  LauncherSettings& s = m->settings;
  // A game that fixes its devices keeps each player's kind; a gamepad port may still take a pad.
  if (m->port_devices_locked && clampi(kind, 0, 2) != s.port_kind[p]) return;
  // Player 1 to 4 style numbers are already zero-based here, and the kind is 0 for none, 1 for
  // keyboard and 2 for gamepad; values outside that range are clamped.
  s.port_kind[p] = clampi(kind, 0, 2);
  if (s.port_kind[p] == 2) {
    m->gamepad_instance[p] = instance;
    // The saved instance is one higher than the real one so that 0 can mean no gamepad: instance 0
    // is stored as 1. The model's own field holds the plain number.
    s.gamepad_instance_plus_one[p] = instance + 1;
    copy_text_bounded(m->gamepad_label[p], sizeof m->gamepad_label[p], name ? name : "Gamepad");
    copy_text_bounded(s.gamepad_identifier[p], sizeof s.gamepad_identifier[p], identifier ? identifier : "");
  } else {
    m->gamepad_instance[p] = 0;
    s.gamepad_instance_plus_one[p] = 0;
    m->gamepad_label[p][0] = 0;
    s.gamepad_identifier[p][0] = 0;
  }
  // The pad type follows the device only when the family has no list of pad types: keyboard gives
  // 2 and gamepad gives 1. A family with a list leaves the choice to model_set_pad_type.
  if (m->has_port_devices && m->port_devices_editable && !(m->family && m->family->pad_type_count > 0)) {
    if (s.port_kind[p] == 1) s.pad_type[p] = 2;
    else if (s.port_kind[p] == 2) s.pad_type[p] = 1;
  }
}

// Applies only when the host lets port devices be edited. A type outside the family's list is
// ignored; without a list, a keyboard port accepts only type 2 and other ports are clamped to 1 or
// 2.
void model_set_pad_type(LauncherModel* m, int player, int type) {
  if (!m || !m->has_port_devices || !m->port_devices_editable) return;
  const int p = clampi(player, 0, 1);
  LauncherSettings& s = m->settings;
  if (m->family && m->family->pad_type_count > 0) {
    if (one_of(type, m->family->pad_types, m->family->pad_type_count)) s.pad_type[p] = type;
  } else if (s.port_kind[p] == 1) {
    if (type == 2) s.pad_type[p] = 2;
  } else {
    s.pad_type[p] = clampi(type, 1, 2);
  }
}

int model_binding_row_count(const LauncherModel* m, int) {
  if (!m) return 0;
  return family_rows(m);
}

const char* launcher_port_device_label(const LauncherModel* m, int player) {
  if (!m) return "None";
  const int p = clampi(player, 0, kLauncherPlayers - 1);
  const int kind = m->settings.port_kind[p];
  if (kind <= 0) return "None";
  if (kind == 1)
    return p == 0 && m->mouse_switch && m->settings.mouse_enabled ? "Keyboard + Mouse" : "Keyboard";
  // The placeholder "Gamepad" tells the player nothing, so it is passed over in favour of the
  // saved identifier when there is one.
  if (m->gamepad_label[p][0] && std::strcmp(m->gamepad_label[p], "Gamepad") != 0) return m->gamepad_label[p];
  if (m->settings.gamepad_identifier[p][0]) return m->settings.gamepad_identifier[p];
  // No gamepad of its own: the first free one plays, and player 1 keeps the keyboard.
  return p == 0 ? "Keyboard + any gamepad" : "Any gamepad";
}

void model_use_keyboard_mouse(LauncherModel* m, int on) {
  if (!m || !m->mouse_switch) return;
  // Goes through model_set_input_device so that the device lock and the clearing of gamepad fields
  // apply here as well.
  model_set_input_device(m, 0, 1, 0, nullptr, nullptr);
  m->settings.mouse_enabled = on ? 1 : 0;
}

// ---- binding capture ---------------------------------------------------------------------------

void model_begin_input_capture(LauncherModel* m, int row) { model_begin_key_capture(m, row, 0); }

void model_begin_key_capture(LauncherModel* m, int row, int slot) {
  if (!m || row < 0 || row >= family_rows(m)) return;
  arm_row(m, row, false);
  m->capture_slot = slot == 1 ? 1 : 0;
}

void model_begin_pad_capture(LauncherModel* m, int row) {
  if (!m) return;
  // A row out of range is not an error: it switches a capture that is already running over to the
  // gamepad and keeps its row. With no capture running, nothing happens.
  if (row < 0 || row >= family_rows(m)) {
    if (m->capture_active) m->capture_pad = 1;
    return;
  }
  arm_row(m, row, true);
}

// Starts a capture for a launcher shortcut instead of a controller row. Kind 1 listens for the
// gamepad and any other kind for the keyboard, and the store functions then write to the shortcut
// tables.
void launcher_set_pending_slot_action(LauncherModel* m, int shortcut, int kind) {
  if (!m || shortcut < 0 || shortcut >= m->shortcut_count) return;
  m->capture_active = 1;
  m->capture_shortcut = 1;
  m->hotkey_capture_active = 0;
  m->capture_pad = kind == 1 ? 1 : 0;
  m->capture_index = shortcut;
  m->capture_slot = 0;
}

// Limited to PlayStation because kMapAllOrder names rows that only its full table is sure to have.
void model_begin_map_all(LauncherModel* m) {
  if (!m || !family_is_psx(m)) return;
  m->map_all_active = 1;
  m->map_all_step = 0;
  map_all_arm(m, kMapAllOrder[0]);
}

// Moves the walk on by one entry of kMapAllOrder: step 4, for example, arms row 16, L-Stick Up.
// After step 23, the last of the 24 rows, it clears the capture and the walk together.
void model_map_all_next(LauncherModel* m) {
  if (!m || !m->map_all_active) return;
  ++m->map_all_step;
  if (m->map_all_step > 23) {
    m->map_all_active = 0;
    m->capture_release_wait = 0;
    m->capture_active = 0;
    m->capture_pad = 0;
    m->map_all_step = 0;
    return;
  }
  map_all_arm(m, kMapAllOrder[m->map_all_step]);
}

// Stores nothing while a gamepad capture is active, just as model_capture_store_pad ignores
// keyboard captures. The capture stays active afterwards, so the caller must end it or move the
// walk on.
void model_capture_store_key(LauncherModel* m, int code) {
  if (!m || !m->capture_active || m->capture_pad) return;
  if (m->capture_shortcut) {
    if (m->capture_index >= 0 && m->capture_index < m->shortcut_count) m->settings.shortcut_keys[m->capture_index] = code;
  } else if (m->capture_index >= 0 && m->capture_index < model_binding_row_count(m, tab(m))) {
    m->settings.key_codes[tab(m)][m->capture_index] = code;
  }
}

void model_capture_store_pad(LauncherModel* m, int code) {
  if (!m || !m->capture_active || !m->capture_pad) return;
  if (m->capture_shortcut) {
    if (m->capture_index >= 0 && m->capture_index < m->shortcut_count) m->settings.shortcut_pads[m->capture_index] = code;
  } else if (m->capture_index >= 0 && m->capture_index < model_binding_row_count(m, tab(m))) {
    m->settings.pad_codes[tab(m)][m->capture_index] = code;
  }
}

// Ordinary shortcuts store the button number plus one, which leaves 0 free for no binding. The
// chord slot stores a single-bit mask plus 1000 instead: button 3 gives 4 normally and 1008 in the
// chord slot.
int model_pad_code(const LauncherModel* m, int shortcut, int button) {
  if (button < 0 || button >= 32) return 0;
  if (m && m->shortcut_chord_slot >= 0 && shortcut == m->shortcut_chord_slot) return 1000 + (int)(1u << button);
  return button + 1;
}

// Also stops a Map All walk, so cancelling one row cancels the rest. Rows already stored keep
// their new bindings.
void model_end_capture(LauncherModel* m) {
  if (!m) return;
  m->capture_active = 0;
  m->capture_shortcut = 0;
  m->capture_pad = 0;
  m->map_all_active = 0;
  m->capture_release_wait = 0;
  m->map_all_step = 0;
}

// Accepts 0 through 17, matching the 18 names in hotkey_display_name. It turns off the binding and
// camera captures so that one input cannot be taken twice.
void model_begin_hotkey_capture(LauncherModel* m, int i) {
  if (!m || i < 0 || i > 17) return;
  m->capture_active = 0;
  m->camera_capture_active = 0;
  m->hotkey_capture_active = 1;
  m->hotkey_capture_index = i;
}
void model_end_hotkey_capture(LauncherModel* m) {
  if (m) m->hotkey_capture_active = 0;
}
void model_begin_camera_capture(LauncherModel* m, int i) {
  if (!m || i < 0 || i > 11) return;
  m->capture_active = 0;
  m->capture_pad = 0;
  m->hotkey_capture_active = 0;
  m->camera_capture_active = 1;
  m->camera_capture_index = i;
}
void model_end_camera_capture(LauncherModel* m) {
  if (m) m->camera_capture_active = 0;
}

// ---- controller-accessory slots ----------------------------------------------------------------

int model_active_pad_count(const LauncherModel* m) {
  if (!m) return 0;
  int n = model_seat_count(m);
  // Unless the family is exempt, the host's port limit applies. copy_host_config sets that limit
  // to 0, so the count is 0 for such families until the limit is raised. The final cap is four,
  // even with eight seats.
  if (!(m->family && m->family->port_limit_exempt) && n > m->port_limit) n = m->port_limit;
  return clampi(n, 0, 4);
}
bool model_player_enabled(const LauncherModel* m, int slot) { return m && slot >= 0 && slot < model_active_pad_count(m); }
int launcher_model_flag(const LauncherModel* m) { return m && m->stylus_switch ? 1 : 0; }

// ---- fixed texts -------------------------------------------------------------------------------

const char* hotkey_display_name(int i) {
  static const char* const kNames[18] = {
      "Fullscreen",     "Reset",          "Pause",           "Pause (dimmed)",  "Fast-forward",
      "Window bigger",  "Window smaller", "Volume up",       "Volume down",     "FPS readout",
      "Toggle renderer", "Solar level up", "Solar level down", "Resume live solar", "Rewind",
      "Save states menu", "Open launcher", "Fast-forward toggle"};
  return i >= 0 && i < 18 ? kNames[i] : "?";
}

// Returns null for an empty or unknown code, so callers must be ready to have no text. The flag
// matters only for "relay_unavailable", where it chooses between a guest who is not yet connected
// and a port that cannot be reached.
const char* relay_start_error_text(const char* code, int flag) {
  if (!code || !code[0]) return nullptr;
  if (std::strcmp(code, "ice_not_connected") == 0)
    return "Couldn't start: not every player is connected to the host yet. Wait for each seat to show connected or "
           "remove it. Spectators can't join a host-carried match.";
  if (std::strcmp(code, "host_relay_unproven") == 0)
    return "Couldn't start through the host: a guest hasn't proven it can reach you. Wait for every seat to show "
           "connected, then press Play again.";
  if (std::strcmp(code, "host_relay_spectators") == 0)
    return "A match carried by the host can't include spectators. Remove them and press Play again.";
  if (std::strcmp(code, "relay_unavailable") == 0)
    return flag ? "Couldn't start through the host. A guest has no connection to you yet. Wait for each seat to show "
                  "connected and remove any spectators."
                : "Couldn't start through the host. A guest can't reach your port, or no public endpoint was found. "
                  "Check port forwarding/UPnP and remove any spectators.";
  return nullptr;
}
