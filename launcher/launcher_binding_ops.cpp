// The launcher operations on the binding files: binding texts of the model, keys, the hotkey map
// in config.ini, the start-up load and the per-player gamepad assignment.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/atomic_file.h"
#include "launcher/launcher_bindings.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"

namespace {

// Both paths stay at these defaults until launcher_load_bindings replaces them; the other
// operations here read them on each call, so they must run after that load to reach the right
// files.
std::string s_config_path = "config.ini";
std::string s_keybinds_path = "keybinds.ini";
char s_input_ini[1024];

// input.ini has no path of its own: it is built anew on each call, in the folder of the keybinds
// file, so it follows a change of s_keybinds_path. The returned pointer refers to the one static
// buffer and is overwritten by the next call.
const char* input_ini() {
  sibling_path(s_keybinds_path.c_str(), "input.ini", s_input_ini, sizeof s_input_ini);
  return s_input_ini;
}

bool is_psx(const LauncherModel* m) { return m && m->family && text_equal_nocase(m->family->id, "psx"); }
// Players are numbered from 1 in the public operations and from 0 in the model's arrays, hence the
// many `player - 1`.
bool valid_player(int player) { return player >= 1 && player <= kLauncherPlayers; }
// Takes the zero-based index, unlike valid_player. A port of kind 2 without an identifier does not
// count, because the pad stores find a gamepad by its identifier.
bool is_gamepad_player(const LauncherModel* m, int p) {
  return m->settings.port_kind[p] == 2 && m->settings.gamepad_identifier[p][0];
}

void refresh_key_texts(LauncherModel* m, int player) {
  for (int i = 0; i < kPsxInputs; ++i) {
    launcher_key_text(psx_keybind_get(s_keybinds_path.c_str(), player - 1, i, 0), m->first_key_texts[player - 1][i], 32);
    launcher_key_text(psx_keybind_get(s_keybinds_path.c_str(), player - 1, i, 1), m->second_key_texts[player - 1][i],
                      32);
  }
}

// Whether another player than `self` holds gamepad `id`; `below`: only players 0..self-1 count.
bool held_by_other(const LauncherModel* m, int self, const char* id, bool below) {
  // With `below`, player 2 (self = 2) is compared with players 0 and 1 only, so a later player's
  // choice cannot block an earlier one.
  const int end = below ? self : kLauncherPlayers;
  for (int j = 0; j < end; ++j)
    if (j != self && m->settings.port_kind[j] == 2 && m->settings.gamepad_identifier[j][0] &&
        std::strcmp(m->settings.gamepad_identifier[j], id) == 0)
      return true;
  return false;
}

void store_label(LauncherModel* m, int p, const char* name) {
  copy_text_bounded(m->gamepad_label[p], sizeof m->gamepad_label[p], name);
}

}  // namespace

// ---- binding texts and keys --------------------------------------------------------------------

void launcher_refresh_player_binding_texts(LauncherModel* m, int player) {
  // Also the bounds check for the loops below, which index the model's arrays with player - 1.
  if (!is_psx(m) || !valid_player(player)) return;
  refresh_key_texts(m, player);
  for (int i = 0; i < kPsxInputs; ++i)
    pad_store_binding_text(&kPsxPadSpec, input_ini(), m->settings.gamepad_identifier[player - 1], i,
                           m->pad_binding_texts[player - 1][i], 32);
}

void launcher_refresh_binding_texts(LauncherModel* m) {
  for (int p = 1; p <= kLauncherPlayers; ++p) launcher_refresh_player_binding_texts(m, p);
}

// A change of one slot may clear the same key from the other slot (see psx_keybind_set), so both
// columns of the player are read back rather than only the changed cell.
void launcher_set_keybind(LauncherModel* m, int player, int input, int slot, int32_t key) {
  if (!is_psx(m) || !valid_player(player) || input < 0 || input >= kPsxInputs) return;
  psx_keybind_set(s_keybinds_path.c_str(), player - 1, input, slot, key);
  refresh_key_texts(m, player);
}

void launcher_bind_key(LauncherModel* m, int player, int input, int32_t key) {
  launcher_set_keybind(m, player, input, 0, key);
}

void launcher_save_keybinds(LauncherModel* m, int player) {
  if (!is_psx(m) || !valid_player(player)) return;
  psx_keybinds_save(s_keybinds_path.c_str());
  launcher_refresh_player_binding_texts(m, player);
}

void launcher_reset_player_bindings(LauncherModel* m, int player) {
  if (!is_psx(m) || !valid_player(player)) return;
  // An assigned identifier decides what is reset: with one, the gamepad's mapping in input.ini;
  // without one, the player's rows in keybinds.ini. The other file is left untouched.
  const char* id = m->settings.gamepad_identifier[player - 1];
  if (id[0]) pad_store_reset_gamepad(&kPsxPadSpec, input_ini(), id);
  else psx_keybinds_reset_player(s_keybinds_path.c_str(), player - 1);
  launcher_refresh_player_binding_texts(m, player);
}

// ---- config.ini --------------------------------------------------------------------------------

char* read_text_file(const char* path, size_t* out_length) {
  if (out_length) *out_length = 0;
  if (!path) return nullptr;
  FILE* f = std::fopen(path, "rb");
  if (!f) return nullptr;
  std::string data;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // fread returns 0 both at the end and on an error, so the stream is asked before it is closed; a
  // half-read file must not pass for the whole, since callers write back what they got.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return nullptr;
  char* out = static_cast<char*>(std::malloc(data.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, data.data(), data.size());
  // The terminator is not counted in the length, so the buffer also works as a C string.
  out[data.size()] = 0;
  if (out_length) *out_length = data.size();
  return out;
}

namespace {

// Returns s.size() when only blanks follow, which is how callers recognise a blank line.
size_t skip_blanks(const std::string& s, size_t i = 0) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// The section name of a header line, or false when the line is no header.
bool header_name(const std::string& line, std::string* name) {
  const size_t i = skip_blanks(line);
  if (i >= line.size() || line[i] != '[') return false;
  // A header without its closing bracket is accepted up to the end of the line: "[KeyMap" gives
  // "KeyMap". Blanks inside the brackets stay part of the name.
  const size_t close = line.find(']', i);
  *name = line.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
  return true;
}

// Whether the line (after blanks, and after "#" and blanks when commented) is "key =".
bool entry_of(const std::string& line, const std::string& key, bool commented) {
  size_t i = skip_blanks(line);
  if (commented) {
    if (i >= line.size() || line[i] != '#') return false;
    i = skip_blanks(line, i + 1);
  }
  if (line.size() - i < key.size() || strncasecmp(line.c_str() + i, key.c_str(), key.size()) != 0) return false;
  // The equals sign must follow the key directly or after blanks. That keeps a key apart from a
  // longer one with the same start: "Turbo" matches the first letters of "TurboToggle = F9", but
  // the next character is "T", so the line is refused.
  i = skip_blanks(line, i + key.size());
  return i < line.size() && line[i] == '=';
}

}  // namespace

// Sets one key in one section and keeps the other lines in their order. The file is read into
// lines, the entry is replaced or inserted, and the whole is written through atomic_write_file.
// Line ends become a plain newline, and the last line gets one too. Returns false for a null path,
// section or key, for an unreadable file, or when the write fails.
bool ini_set_value(const char* path, const char* section, const char* key, const char* value) {
  if (!path || !section || !key) return false;
  // Key, value and section pass through binding_line_text, so a line break inside a value cannot
  // start a second line in the file.
  std::string entry = binding_line_text(key) + " = " + binding_line_text(value);
  if (entry.size() > 767) entry.resize(767);
  std::string header = "[" + binding_line_text(section) + "]";
  if (header.size() > 95) header.resize(95);
  errno = 0;
  size_t len = 0;
  char* text = read_text_file(path, &len);
  if (!text) {
    // read_text_file does not say why it failed, so the file is opened once more. If that works,
    // the earlier failure was in reading and counts as EIO; otherwise errno holds the reason. Only
    // ENOENT goes on to create the file; with another error, writing would replace settings that
    // could not be read.
    FILE* probe = std::fopen(path, "rb");
    const int err = probe ? EIO : errno;
    if (probe) std::fclose(probe);
    if (err != ENOENT) {
      std::fprintf(stderr, "[launcher] %s: %s; it is left as it is\n", path, std::strerror(err));
      return false;
    }
  }
  std::vector<std::string> lines;
  for (size_t a = 0; text && a < len;) {
    const char* nl = static_cast<const char*>(std::memchr(text + a, '\n', len - a));
    const size_t b = nl ? (size_t)(nl - text) : len;
    std::string line(text + a, b - a);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    // Steps over the newline. For a text ending in a newline, `a` reaches len and the loop stops,
    // so no empty extra line is added at each save.
    a = b + 1;
  }
  std::free(text);
  if (lines.empty()) {
    lines = {header, entry};
  } else {
    // lines.size() stands for "not found" in both. After the search, start is the header of the
    // section and end the next header of whatever name, or the end of the file; only the first
    // section of that name is used.
    size_t start = lines.size(), end = lines.size();
    std::string name;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!header_name(lines[i], &name)) continue;
      if (start == lines.size()) {
        // strcasecmp stops at a zero byte, so the lengths are compared as well; a name read from
        // the file may contain such a byte and then only seem equal.
        if (strcasecmp(name.c_str(), section) == 0 && name.size() == std::strlen(section)) start = i;
      } else {
        end = i;
        break;
      }
    }
    if (start == lines.size()) {
      if (!lines.back().empty()) lines.emplace_back();
      lines.push_back(header);
      lines.push_back(entry);
    } else {
      size_t at = end;
      // An active entry anywhere in the section wins over a commented one. Only when there is none
      // does the second loop take a line such as "# Turbo = Tab", so that a key is switched on
      // where the file already describes it.
      for (size_t i = start + 1; i < end && at == end; ++i)
        if (entry_of(lines[i], key, false)) at = i;
      for (size_t i = start + 1; i < end && at == end; ++i)
        if (entry_of(lines[i], key, true)) at = i;
      if (at != end) {
        lines[at] = entry;
      } else {
        // A new entry goes after the last non-blank line of the section, not directly before the
        // next header. With the header at 3, entries at 4 and 5, a blank at 6 and the next header
        // at 7, last is 5 and the entry is inserted at 6, so the blank line still separates the
        // sections.
        size_t last = start;
        for (size_t i = start + 1; i < end; ++i)
          if (skip_blanks(lines[i]) < lines[i].size()) last = i;
        lines.insert(lines.begin() + (long)last + 1, entry);
      }
    }
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return atomic_write_file(path, out.data(), out.size(), nullptr);
}

void launcher_set_hotkey(LauncherModel* m, int index, int32_t key, uint32_t modifiers) {
  if (!m || index < 0 || index >= kLauncherHotkeys) return;
  char chord[64];
  const bool any = launcher_chord_text(key, modifiers, chord, sizeof chord);
  // An unbound hotkey has two spellings: "None" in the file and "(unbound)" on screen.
  // read_hotkeys turns the first back into the second.
  ini_set_value(s_config_path.c_str(), "KeyMap", hotkey_names[index], any ? chord : "None");
  copy_text_bounded(m->hotkey_texts[index], 32, any ? chord : "(unbound)");
}

namespace {

// Overlays the texts that config.ini gives in its KeyMap section on those already in the model.
// Hotkeys the file does not mention keep their text, so the defaults must be stored before this
// call; a file that cannot be read changes nothing.
void read_hotkeys(LauncherModel* m) {
  size_t len = 0;
  char* text = read_text_file(s_config_path.c_str(), &len);
  if (!text) return;
  bool inside = false;
  for (size_t a = 0; a < len;) {
    const char* nl = static_cast<const char*>(std::memchr(text + a, '\n', len - a));
    const size_t b = nl ? (size_t)(nl - text) : len;
    std::string line(text + a, b - a);
    a = b + 1;
    line.erase(0, skip_blanks(line));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::string name;
    if (header_name(line, &name)) {
      // Each header decides anew, so entries of other sections are ignored even when their names
      // equal a hotkey's.
      inside = strcasecmp(name.c_str(), "KeyMap") == 0;
      continue;
    }
    const size_t eq = line.find('=');
    if (!inside || eq == std::string::npos) continue;
    name = line.substr(0, eq);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    std::string value = line.substr(skip_blanks(line, eq + 1));
    // A "#" ends the value, so "Turbo = Tab # hold" gives "Tab" once the blanks left before the
    // sign are removed. Without a "#", find returns npos and the whole value stays.
    value = value.substr(0, value.find('#'));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    for (int h = 0; h < kLauncherHotkeys; ++h) {
      if (strcasecmp(name.c_str(), hotkey_names[h]) != 0) continue;
      const bool none = value.empty() || strcasecmp(value.c_str(), "None") == 0 ||
                        strcasecmp(value.c_str(), "(unbound)") == 0;
      copy_text_bounded(m->hotkey_texts[h], 32, none ? "(unbound)" : value.c_str());
    }
  }
  std::free(text);
}

}  // namespace

void launcher_load_bindings(LauncherModel* m, const char* config_path, const char* keybinds_path) {
  // The paths are taken before the check for a null model, so they are in force even when there is
  // no model to fill. input_ini derives from the keybinds path, so that one must be set before the
  // stores are loaded below.
  s_config_path = config_path && config_path[0] ? config_path : "config.ini";
  s_keybinds_path = keybinds_path && keybinds_path[0] ? keybinds_path : "keybinds.ini";
  if (!m) return;
  if (is_psx(m)) {
    read_psx_keybinds(s_keybinds_path.c_str());
    pad_store_reload(&kPsxPadSpec, input_ini());
    launcher_fill_gamepad_names(m);
  }
  for (int p = 1; p <= kLauncherPlayers; ++p) launcher_refresh_player_binding_texts(m, p);
  // Defaults first, then the file: in the other order the defaults would wipe out what the user
  // configured.
  for (int h = 0; h < kLauncherHotkeys; ++h) copy_text_bounded(m->hotkey_texts[h], 32, hotkey_default_texts[h]);
  read_hotkeys(m);
}

// ---- gamepad assignment ------------------------------------------------------------------------

void launcher_set_pad_binding(LauncherModel* m, int player, int input, int kind, int index, int direction) {
  if (!is_psx(m) || !valid_player(player) || input < 0 || input >= kPsxInputs) return;
  const int p = player - 1;
  const char* id = m->settings.gamepad_identifier[p];
  if (!id[0]) return;
  pad_store_set_binding(&kPsxPadSpec, input_ini(), id, input, kind, index, direction);
  // The binding alone would leave a newly seen gamepad without a name in input.ini, so the label
  // on screen is offered too. The -1 keeps the stored deadzone.
  pad_store_remember_gamepad(&kPsxPadSpec, input_ini(), id, m->gamepad_label[p], -1);
  pad_store_binding_text(&kPsxPadSpec, input_ini(), id, input, m->pad_binding_texts[p][input], 32);
}

void launcher_fill_gamepad_names(LauncherModel* m) {
  if (!is_psx(m)) return;
  for (int p = 0; p < kLauncherPlayers; ++p) {
    // A label that is already usable is kept. Otherwise the stored name is tried and, failing
    // that, a label made from the identifier.
    if (!is_gamepad_player(m, p) || gamepad_name_usable(m->gamepad_label[p])) continue;
    char name[64];
    pad_store_gamepad_name(&kPsxPadSpec, input_ini(), m->settings.gamepad_identifier[p], name, sizeof name);
    if (!gamepad_name_usable(name)) format_gamepad_label(m->settings.gamepad_identifier[p], name);
    store_label(m, p, name);
  }
}

// Settles the gamepad of each seat whose port kind is 2. A seat without an identifier first gets a
// connected pad or, with none connected, a remembered one. Then the seat's instance and label are
// brought in line with whether its pad is connected now.
void launcher_assign_gamepads(LauncherModel* m, const LauncherGamepadInfo* list, int count) {
  if (!is_psx(m)) return;
  const bool have_list = list && count >= 1;
  const int seats = std::min(model_seat_count(m), kLauncherPlayers);
  for (int i = 0; i < seats; ++i) {
    if (m->settings.port_kind[i] != 2) continue;
    if (!m->settings.gamepad_identifier[i][0]) {
      if (have_list) {
        // The first pad is the fallback when no entry with a guid is free, so with fewer pads than
        // seats two seats can share one.
        const LauncherGamepadInfo* pick = &list[0];
        for (int k = 0; k < count; ++k)
          if (list[k].guid[0] && !held_by_other(m, i, list[k].guid, false)) {
            pick = &list[k];
            break;
          }
        model_set_input_device(m, i, 2, (int)pick->instance_id, pick->name, pick->guid);
      } else {
        char id[40], name[64];
        // The loop ends when pad_store_gamepad_at returns 0 past the last remembered gamepad; a
        // seat then stays without an identifier and is skipped below. The instance is 0 because
        // nothing is connected.
        for (int n = 0; pad_store_gamepad_at(&kPsxPadSpec, input_ini(), n, id, sizeof id, name, sizeof name); ++n) {
          if (id[0] && held_by_other(m, i, id, false)) continue;
          if (!gamepad_name_usable(name)) format_gamepad_label(id, name);
          model_set_input_device(m, i, 2, 0, name, id);
          break;
        }
      }
    }
    const char* id = m->settings.gamepad_identifier[i];
    if (!id[0]) continue;
    const LauncherGamepadInfo* connected = nullptr;
    for (int k = 0; have_list && k < count && !connected; ++k)
      if (std::strcmp(list[k].guid, id) == 0) connected = &list[k];
    char stored[64];
    pad_store_gamepad_name(&kPsxPadSpec, input_ini(), id, stored, sizeof stored);
    if (connected) {
      m->gamepad_instance[i] = (int32_t)connected->instance_id;
      // Kept one higher than the instance id so that 0 can mean "not connected": instance 0 is
      // stored as 1, and the branch for an absent pad stores 0.
      m->settings.gamepad_instance_plus_one[i] = (int32_t)connected->instance_id + 1;
      if (pad_store_name_is_custom(&kPsxPadSpec, input_ini(), id)) {
        if (stored[0]) store_label(m, i, stored);
      } else if (gamepad_name_usable(connected->name)) {
        // Compared before store_label overwrites the old label. The name is written to input.ini
        // only when it changed, which spares a rewrite of the file on each call with the same
        // pads.
        const bool differs = std::strcmp(connected->name, m->gamepad_label[i]) != 0;
        store_label(m, i, connected->name);
        if (differs) pad_store_remember_gamepad(&kPsxPadSpec, input_ini(), id, connected->name, -1);
      }
    } else {
      if (gamepad_name_usable(stored)) {
        store_label(m, i, stored);
      } else if (!gamepad_name_usable(m->gamepad_label[i])) {
        char fallback[64];
        format_gamepad_label(id, fallback);
        store_label(m, i, fallback);
      }
      m->gamepad_instance[i] = 0;
      m->settings.gamepad_instance_plus_one[i] = 0;
    }
  }
}

// Goes over all players, not just the model's seats, and saves each gamepad's name and deadzone
// from the model to input.ini. launcher_refresh_player_gamepad carries the deadzone the other way,
// so calling that first would replace an unsaved value in the model.
void launcher_sync_gamepads(LauncherModel* m, const LauncherGamepadInfo* list, int count) {
  if (!is_psx(m)) return;
  const bool have_list = list && count >= 1;
  for (int i = 0; i < kLauncherPlayers; ++i) {
    if (m->settings.port_kind[i] != 2) continue;
    if (!m->settings.gamepad_identifier[i][0] && have_list) {
      const LauncherGamepadInfo* pick = &list[0];
      // Player 0 takes the first pad outright. Later players look for one that no lower player
      // holds and fall back to the first if there is none.
      if (i > 0)
        for (int k = 0; k < count; ++k)
          if (!held_by_other(m, i, list[k].guid, true)) {
            pick = &list[k];
            break;
          }
      model_set_input_device(m, i, 2, (int)pick->instance_id, pick->name, pick->guid);
    }
    const std::string id = m->settings.gamepad_identifier[i];
    if (id.empty()) continue;
    // A name the user chose comes from the store and is written back unchanged; otherwise the name
    // of the connected pad wins over the label, and the label over a text made from the
    // identifier.
    const int custom = pad_store_name_is_custom(&kPsxPadSpec, input_ini(), id.c_str());
    char name[64];
    if (custom) {
      pad_store_gamepad_name(&kPsxPadSpec, input_ini(), id.c_str(), name, sizeof name);
      if (!name[0]) format_gamepad_label(id.c_str(), name);
    } else {
      if (gamepad_name_usable(m->gamepad_label[i])) copy_text_bounded(name, sizeof name, m->gamepad_label[i]);
      else format_gamepad_label(id.c_str(), name);
      for (int k = 0; have_list && k < count; ++k)
        if (id == list[k].guid && list[k].name[0]) {
          copy_text_bounded(name, sizeof name, list[k].name);
          store_label(m, i, name);
          m->gamepad_instance[i] = (int32_t)list[k].instance_id;
          m->settings.gamepad_instance_plus_one[i] = (int32_t)list[k].instance_id + 1;
          break;
        }
    }
    pad_store_set_gamepad_settings(&kPsxPadSpec, input_ini(), id.c_str(), name, custom,
                                   std::clamp((int)m->settings.deadzone[i], 0, 100));
  }
}

// Takes a zero-based index and clamps it, while the neighbouring operations take players from 1
// and refuse others; hence p + 1 in the last call.
void launcher_refresh_player_gamepad(LauncherModel* m, int player_index) {
  if (!is_psx(m)) return;
  const int p = std::clamp(player_index, 0, kLauncherPlayers - 1);
  if (!is_gamepad_player(m, p)) return;
  const char* id = m->settings.gamepad_identifier[p];
  char name[64];
  pad_store_gamepad_name(&kPsxPadSpec, input_ini(), id, name, sizeof name);
  if (gamepad_name_usable(name)) store_label(m, p, name);
  m->settings.deadzone[p] = pad_store_deadzone(&kPsxPadSpec, input_ini(), id);
  launcher_refresh_player_binding_texts(m, p + 1);
}

// The store marks the name as custom, so launcher_assign_gamepads and launcher_sync_gamepads no
// longer replace it with the name the device reports.
void launcher_rename_gamepad(LauncherModel* m, int player, const char* name) {
  if (!is_psx(m) || !valid_player(player) || !gamepad_name_allowed(name)) return;
  const int p = player - 1;
  if (!m->settings.gamepad_identifier[p][0]) return;
  pad_store_rename_gamepad(&kPsxPadSpec, input_ini(), m->settings.gamepad_identifier[p], name);
  store_label(m, p, name);
}

void launcher_save_player_gamepad(LauncherModel* m, int player) {
  if (!is_psx(m) || !valid_player(player)) return;
  const int p = player - 1;
  if (!is_gamepad_player(m, p)) return;
  const char* id = m->settings.gamepad_identifier[p];
  char name[64];
  if (gamepad_name_usable(m->gamepad_label[p])) copy_text_bounded(name, sizeof name, m->gamepad_label[p]);
  else format_gamepad_label(id, name);
  pad_store_set_gamepad_settings(&kPsxPadSpec, input_ini(), id, name,
                                 pad_store_name_is_custom(&kPsxPadSpec, input_ini(), id),
                                 std::clamp((int)m->settings.deadzone[p], 0, 100));
  store_label(m, p, name);
  launcher_refresh_player_binding_texts(m, player);
}

void launcher_forget_gamepad(LauncherModel* m, int player) {
  if (!is_psx(m) || !valid_player(player)) return;
  // A copy, because the loop below reassigns the players, which may change the very text the
  // pointer would refer to while later players are still to be compared.
  const std::string id = m->settings.gamepad_identifier[player - 1];
  if (id.empty()) return;
  pad_store_forget_gamepad(&kPsxPadSpec, input_ini(), id.c_str());
  for (int p = 0; p < kLauncherPlayers; ++p)
    if (m->settings.port_kind[p] == 2 && id == m->settings.gamepad_identifier[p])
      model_set_input_device(m, p, 1, 0, nullptr, nullptr);
  // All players are refreshed, since several may have held the forgotten gamepad.
  launcher_refresh_binding_texts(m);
}

int launcher_known_gamepad_count() { return pad_store_gamepad_count(&kPsxPadSpec, input_ini()); }

int launcher_known_gamepad_at(int n, char* id_out, int id_size, char* name_out, int name_size) {
  return pad_store_gamepad_at(&kPsxPadSpec, input_ini(), n, id_out, id_size, name_out, name_size);
}

int launcher_gamepad_name_is_custom(const char* identifier) {
  if (!identifier || !identifier[0]) return 0;
  return pad_store_name_is_custom(&kPsxPadSpec, input_ini(), identifier);
}
