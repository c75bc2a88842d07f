// Binding names, keybinds.ini, the pad binding stores on input.ini and the KeyMap section of
// config.ini (see launcher_bindings.h).
#include "launcher/launcher_bindings.h"

#include <SDL3/SDL.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/atomic_file.h"
#include "host/keybinds.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"

// ---- names -------------------------------------------------------------------------------------

const char* const psx_input_names[kPsxInputs] = {
    "up",    "down",  "left",  "right", "triangle", "circle",  "cross",   "square",
    "l1",    "l2",    "r1",    "r2",    "l3",       "r3",      "start",   "select",
    "ls_up", "ls_down", "ls_left", "ls_right", "rs_up", "rs_down", "rs_left", "rs_right"};
// Parallel to psx_input_names: entry i is the default source of input i, so "triangle" at 4 goes
// with "y". A trailing "-" or "+" is the direction of an axis, the same spelling that
// gamepad_source_text produces.
const char* const psx_default_pad_sources[kPsxInputs] = {
    "dpup",   "dpdown", "dpleft", "dpright", "y",      "b",       "a",      "x",
    "leftshoulder", "lefttrigger", "rightshoulder", "righttrigger", "leftstick", "rightstick", "start", "back",
    "lefty-", "lefty+", "leftx-", "leftx+", "righty-", "righty+", "rightx-", "rightx+"};
// The order is shared with hotkey_default_texts and with the numbers in shortcut_hotkey_index; a
// name inserted in the middle means changing all three.
const char* const hotkey_names[kLauncherHotkeys] = {
    "Fullscreen",    "Reset",         "Pause",       "PauseDimmed", "Turbo",       "WindowBigger",
    "WindowSmaller", "VolumeUp",      "VolumeDown",  "DisplayPerf", "ToggleRenderer", "SolarBrighter",
    "SolarDimmer",   "SolarLive",     "Rewind",      "SaveStateMenu", "OpenLauncher", "TurboToggle"};
// Entry i belongs to hotkey_names[i]: Turbo at 4 has "Tab", Rewind at 14 has "F8". An empty text
// means there is no default.
const char* const hotkey_default_texts[kLauncherHotkeys] = {
    "Alt+Return", "Ctrl+R", "Shift+P", "P", "Tab", "", "", "Keypad +", "Keypad -",
    "F", "R", "", "", "", "F8", "F7", "Ctrl+L", "F9"};

// Turns the position of a shortcut into an index of hotkey_names: shortcut 2 gives 4, "Turbo".
// Values outside 0 to 3 give -1, which callers must not use as an index.
int shortcut_hotkey_index(int shortcut) {
  static const int kIndex[4] = {14, 15, 4, 17};  // Rewind, SaveStateMenu, Turbo, TurboToggle
  return shortcut >= 0 && shortcut < 4 ? kIndex[shortcut] : -1;
}

namespace {

// Launcher input index -> index of the runtime's table (the two list the inputs in other orders).
const int* runtime_order() {
  // Filled once, on the first call, by looking up each launcher name in the runtime's table. The
  // results index s_first and s_second without a further check, so each entry of psx_input_names
  // must be a name the runtime knows.
  static int order[kPsxInputs];
  static const bool built = [] {
    for (int i = 0; i < kPsxInputs; ++i) order[i] = keybind_input_index(psx_input_names[i]);
    return true;
  }();
  (void)built;
  return order;
}

// Treats a null text as empty and does nothing without a buffer, so callers can pass optional
// texts and outputs straight through.
void copy_cut(char* out, size_t size, const char* text) {
  if (!out || size == 0) return;
  copy_text_bounded(out, size, text ? text : "");
}

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which bytes of UTF-8 names would
  // give where char is signed.
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace((unsigned char)s[a])) ++a;
  while (b > a && std::isspace((unsigned char)s[b - 1])) --b;
  return s.substr(a, b - a);
}

// An open for reading that tells a missing file from one that exists but cannot be read; the
// latter is reported once per call with the file's name and the error.
enum class Open { ok, missing, unreadable };
// Only Open::ok hands over a stream, which the caller must close; with the other results *f is
// null.
Open open_for_reading(const char* path, FILE** f) {
  *f = std::fopen(path, "rb");
  if (*f) {
    struct stat st;
    // On Linux, fopen for reading also succeeds on a directory, so the type is checked here rather
    // than left to the first failing read.
    if (::fstat(fileno(*f), &st) == 0 && S_ISREG(st.st_mode)) return Open::ok;
    std::fclose(*f);
    *f = nullptr;
    std::fprintf(stderr, "[launcher] %s: not a regular file; it is left as it is, defaults are used\n", path);
    return Open::unreadable;
  }
  // A missing file is normal on a first start and is not reported; callers may create it. Every
  // other error means that something is there which must not be overwritten.
  if (errno == ENOENT) return Open::missing;
  std::fprintf(stderr, "[launcher] %s: %s; it is left as it is, defaults are used\n", path, std::strerror(errno));
  return Open::unreadable;
}

bool publish(const char* path, const std::string& text) {
  return atomic_write_file(path, text.data(), text.size(), nullptr);
}

}  // namespace

std::string binding_line_text(const char* text) {
  std::string s = text ? text : "";
  // Control characters become blanks, so "A\nB" is written as "A B" on one line. Bytes from 0x80
  // up are kept, which leaves UTF-8 names intact.
  for (char& c : s)
    if ((unsigned char)c < 0x20 || c == 0x7F) c = ' ';
  return s;
}

// "Gamepad" counts as a placeholder, not a name; callers then look for a better one or build a
// label from the identifier.
bool gamepad_name_usable(const char* n) { return n && n[0] && std::strcmp(n, "Gamepad") != 0; }

// The test for names typed by a user. It refuses line breaks, "[" and "=", which have a meaning in
// the ini files, but lets "Gamepad" through, unlike gamepad_name_usable.
bool gamepad_name_allowed(const char* n) { return n && n[0] && !std::strpbrk(n, "\r\n[="); }

int32_t parse_key_name(const char* name) { return keybind_from_name(name); }

void launcher_key_text(int32_t code, char* out, size_t size) {
  // Code 0 is the unbound key throughout; the runtime's "None" becomes "(unbound)" for the screen.
  const std::string n = code == 0 ? "None" : keybind_name(code);
  copy_cut(out, size, n == "None" ? "(unbound)" : n.c_str());
}

bool launcher_chord_text(int32_t keycode, uint32_t modifiers, char* out, size_t size) {
  // The output is emptied first, so a caller that ignores a false result reads an empty text and
  // not old contents.
  copy_cut(out, size, "");
  if (keycode == 0) return false;
  const char* name = SDL_GetKeyName((SDL_Keycode)keycode);
  if (!name || !name[0]) return false;
  std::string chord;
  // Each mask holds the left and the right bit of SDL's modifier, so either key counts. The
  // prefixes come in a fixed order: Return with Alt and Shift gives "Alt+Shift+Return".
  if (modifiers & 0x00C0) chord += "Ctrl+";
  if (modifiers & 0x0300) chord += "Alt+";
  if (modifiers & 0x0003) chord += "Shift+";
  chord += binding_line_text(name);
  if (chord.size() > 95) chord.resize(95);
  copy_cut(out, size, chord.c_str());
  return true;
}

// Writes a source in the spelling of input.ini. Kind 1 is a button and kind 2 an axis with its
// direction: the left Y axis with -1 gives "lefty-". Any other kind gives an empty text, which the
// stores hold as unbound.
void gamepad_source_text(int kind, int index, int direction, char* out, size_t size) {
  copy_cut(out, size, "");
  if (kind == 1) {
    const char* n = SDL_GetGamepadStringForButton((SDL_GamepadButton)index);
    copy_cut(out, size, n ? n : "");
  } else if (kind == 2) {
    const char* n = SDL_GetGamepadStringForAxis((SDL_GamepadAxis)index);
    char text[32];
    std::snprintf(text, sizeof text, "%s%c", n ? n : "axis", direction < 0 ? '-' : '+');
    copy_cut(out, size, text);
  }
}

// The buffer must hold at least 64 bytes, as the size is not passed. From 8 characters on, an
// ellipsis and the last 8 are shown: "030000005e040000" ends as "5e040000". Shorter identifiers
// are shown whole.
void format_gamepad_label(const char* identifier, char* out) {
  if (!out) return;
  const size_t n = identifier ? std::strlen(identifier) : 0;
  if (n == 0) std::snprintf(out, 64, "Controller");
  else if (n > 7) std::snprintf(out, 64, "Controller \xE2\x80\xA6%s", identifier + n - 8);
  else std::snprintf(out, 64, "Controller %s", identifier);
}

// ---- keybinds.ini ------------------------------------------------------------------------------

namespace {

const char kLauncherKeybindsHeader[] =
    "# Corvael Keyboard Keybinds (keyboard -> pad).\n"
    "# Written by tamsel-ui's launcher (psx_keybinds-compatible format);\n"
    "# also read/regenerated by the game's own runtime. Edit values and\n"
    "# restart, or rebind live in the launcher's Controls page.\n"
    "# Use SDL key names, or \"None\" to leave an input unbound.\n"
    "\n";

// Indexed like the runtime's table (kKeybindInputTable), so the runtime's codec fills them.
int32_t s_first[kKeybindPlayers][kKeybindInputs];
// The second key of each input, 0 when there is none. The defaults fill the first table only.
int32_t s_second[kKeybindPlayers][kKeybindInputs];
// One table serves the whole program, whatever path is passed: once this is set, ensure_loaded
// ignores its path. Another file is read only through read_psx_keybinds or after
// psx_keybinds_unload.
bool s_loaded = false;
// Set when the file exists but could not be read. It blocks write_psx_keybinds, so that the
// defaults in memory do not replace the user's file.
bool s_keybinds_unreadable = false;

void default_rows() {
  for (int p = 0; p < kKeybindPlayers; ++p)
    for (int i = 0; i < kKeybindInputs; ++i) {
      s_first[p][i] = kKeybindInputTable[i].default_binding;
      s_second[p][i] = 0;
    }
}

const char* keybinds_path_or_default(const char* path) { return path && path[0] ? path : "keybinds.ini"; }

void ensure_loaded(const char* path) {
  if (!s_loaded) read_psx_keybinds(path);
}

// The input is in the launcher's order, so it is checked against kPsxInputs before runtime_order
// translates it.
bool valid_key_cell(int player, int input) {
  return player >= 0 && player < kKeybindPlayers && input >= 0 && input < kPsxInputs;
}

}  // namespace

void read_psx_keybinds(const char* path) {
  path = keybinds_path_or_default(path);
  // The defaults come before the file is opened, so the tables are complete on every way out of
  // this function.
  default_rows();
  FILE* f = nullptr;
  const Open o = open_for_reading(path, &f);
  s_keybinds_unreadable = o == Open::unreadable;
  // Set even when the file is unreadable; otherwise each psx_keybind_get would try again and
  // report the error again.
  s_loaded = true;
  if (o == Open::unreadable) return;
  if (o == Open::ok) {
    const int usable = keybinds_parse(f, s_first, s_second);
    std::fclose(f);
    if (usable > 0) {
      for (int p = 0; p < kKeybindPlayers; ++p) {
        // A player whose first keys are all 0 gets the default first keys; the second keys stay as
        // read. Clearing every first key of a player therefore lasts only until the next load.
        bool any = false;
        for (int i = 0; i < kKeybindInputs; ++i) any = any || s_first[p][i] != 0;
        if (!any)
          for (int i = 0; i < kKeybindInputs; ++i) s_first[p][i] = kKeybindInputTable[i].default_binding;
      }
      return;
    }
    // The parser was given the tables and found nothing usable, so they are set back before the
    // file is written anew. A missing file arrives here as well and is created with the defaults.
    default_rows();
  }
  write_psx_keybinds(path);
}

void write_psx_keybinds(const char* path) {
  if (s_keybinds_unreadable) return;
  publish(keybinds_path_or_default(path), keybinds_format(kLauncherKeybindsHeader, runtime_order(), s_first, s_second));
}

// Loads the file on first use. Slot 1 is the second key and every other slot value the first; an
// invalid player or input gives 0, the same as unbound.
int32_t psx_keybind_get(const char* path, int player, int input, int slot) {
  ensure_loaded(path);
  if (!valid_key_cell(player, input)) return 0;
  const int r = runtime_order()[input];
  return slot == 1 ? s_second[player][r] : s_first[player][r];
}

void psx_keybind_set(const char* path, int player, int input, int slot, int32_t key) {
  if (!valid_key_cell(player, input)) return;
  ensure_loaded(path);
  const int r = runtime_order()[input];
  int32_t& mine = slot == 1 ? s_second[player][r] : s_first[player][r];
  int32_t& other = slot == 1 ? s_first[player][r] : s_second[player][r];
  mine = key;
  // One key is never kept in both slots of an input: if the first slot holds K and K is set in the
  // second, the first becomes 0. Key 0 is exempt, since both slots may be unbound.
  if (key != 0 && other == key) other = 0;
  write_psx_keybinds(path);
}

void psx_keybinds_save(const char* path) {
  ensure_loaded(path);
  write_psx_keybinds(path);
}

void psx_keybinds_reset_player(const char* path, int player) {
  if (player < 0 || player >= kKeybindPlayers) return;
  ensure_loaded(path);
  for (int i = 0; i < kKeybindInputs; ++i) {
    s_first[player][i] = kKeybindInputTable[i].default_binding;
    s_second[player][i] = 0;
  }
  write_psx_keybinds(path);
}

// Keeps the tables but marks them as not loaded, so the next access reads the file again and may
// write again after an earlier read error.
void psx_keybinds_unload() {
  s_loaded = false;
  s_keybinds_unreadable = false;
}

// ---- input.ini: pad binding stores -------------------------------------------------------------

namespace {

// Starts of the stick input names. load_store looks for them to see whether the file already lists
// the sticks; the null ends the list.
const char* const kPsxMarkers[] = {"ls_", "rs_", nullptr};

// An entry with a null spec is free. Pointers from pad_store_get refer into this array, so
// pad_stores_clear empties what they point to.
PadBindStore s_stores[MOX_PAD_MAX_STORES];

int spec_count(const PadBindSpec* spec) { return spec->count < kPsxInputs ? spec->count : kPsxInputs; }

int name_width(const PadBindSpec* spec) {
  if (spec->name_width >= 1) return spec->name_width;
  // 11 is the length of "name_custom", the longest fixed key that write_pad_binds lines up. The
  // PSX input names have at most 8 characters, so 11 stays the width when the spec gives none.
  size_t w = 11;
  for (int i = 0; i < spec_count(spec); ++i) w = std::max(w, std::strlen(spec->input_names[i]));
  return (int)w;
}

// Compares exactly; callers must pass the key in lower case.
int input_of(const PadBindSpec* spec, const std::string& key) {
  for (int i = 0; i < spec_count(spec); ++i)
    if (key == spec->input_names[i]) return i;
  return -1;
}

// Identifiers name a section of the file: SDL's GUID texts, hexadecimal digits only.
bool valid_identifier(const char* id) {
  // The limit of 39 fits a buffer of 40 with its terminator, the size launcher_assign_gamepads
  // uses. Allowing only hexadecimal digits also keeps "]" and line breaks out of the section name.
  if (!id || !id[0] || std::strlen(id) > 39) return false;
  for (const char* p = id; *p; ++p)
    if (!std::isxdigit((unsigned char)*p)) return false;
  return true;
}

// Only searches, unlike pad_store_device, so asking about an unknown gamepad does not use up an
// entry.
PadBindDevice* find_device(PadBindStore* s, const char* id) {
  if (!s || !id || !id[0]) return nullptr;
  for (PadBindDevice& d : s->devices)
    if (d.used && std::strcmp(d.identifier, id) == 0) return &d;
  return nullptr;
}

// The way in for all changes: a bad identifier gives null before a device can be created.
// pad_store_device and find_device pass a null store on as a null device, so most callers check
// only the device.
PadBindStore* store_for_change(const PadBindSpec* spec, const char* path, const char* id) {
  if (!valid_identifier(id)) return nullptr;
  return pad_store_get(spec, path);
}

// Reads the file into the store, repairs the mappings and rewrites the file if it is missing, was
// repaired or lacks the marker lines. An unreadable file leaves the defaults in memory and is not
// written.
void load_store(PadBindStore* s, const char* path) {
  copy_cut(s->path, sizeof s->path, path);
  parse_pad_binds(s, path);
  bool changed = pad_spec_repair_group(s->spec, s->mapping);
  for (PadBindDevice& d : s->devices)
    if (d.used && pad_spec_repair_group(s->spec, d.mapping)) changed = true;
  s->loaded = 1;
  if (s->unreadable) return;
  if (FILE* f = std::fopen(path, "rb"); f && !changed) {
    // A spec without marker prefixes counts as marked. Otherwise one line starting with a prefix,
    // after blanks, is enough; with none found, the rewrite adds the inputs the file does not list
    // yet.
    bool marked = !s->spec->marker_prefixes;
    char line[256];
    while (!marked && std::fgets(line, sizeof line, f)) {
      const char* p = line;
      while (*p == ' ' || *p == '\t') ++p;
      for (const char* const* m = s->spec->marker_prefixes; *m && !marked; ++m)
        marked = std::strncmp(p, *m, std::strlen(*m)) == 0;
    }
    std::fclose(f);
    if (marked) return;
  } else if (f) {
    std::fclose(f);
  }
  write_pad_binds(s, path);
}

}  // namespace

const PadBindSpec kPsxPadSpec = {
    psx_input_names,
    psx_default_pad_sources,
    kPsxInputs,
    4,
    10,
    9,
    "; Corvael input mapping. PSX buttons are active when any listed\n"
    "; source is pressed. Per-device overrides live in [mapping.<guid>].\n"
    "; [gamepads] lists previously used pads (guid = display name).\n"
    "\n"
    "[controller]\n"
    "enabled = true\n"
    "device = 0\n"
    "deadzone = 3277\n"
    "\n",
    kPsxMarkers,
    0,
};

// Each spec has one store, found by the address of the spec, so a spec must be a lasting object.
// The same path returns the loaded store at once; another path loads that file into the same store
// and replaces its contents. Returns null for a null spec or when no entry is free.
PadBindStore* pad_store_get(const PadBindSpec* spec, const char* path) {
  if (!spec) return nullptr;
  PadBindStore* s = nullptr;
  for (PadBindStore& st : s_stores)
    if (st.spec == spec) {
      s = &st;
      break;
    }
  if (s && s->loaded) {
    if (path && std::strcmp(path, s->path) == 0) return s;
    load_store(s, path ? path : "input.ini");
    return s;
  }
  if (!s) {
    for (PadBindStore& st : s_stores)
      if (!st.spec) {
        s = &st;
        break;
      }
    if (!s) {
      std::fprintf(stderr, "[pad_binds] no free store for spec %p \xE2\x80\x94 raise MOX_PAD_MAX_STORES\n",
                   (const void*)spec);
      return nullptr;
    }
    std::memset(s, 0, sizeof *s);
    s->spec = spec;
  }
  load_store(s, path ? path : "input.ini");
  return s;
}

void pad_store_reload(const PadBindSpec* spec, const char* path) {
  PadBindStore* s = nullptr;
  for (PadBindStore& st : s_stores)
    if (st.spec == spec) s = &st;
  // Without this, pad_store_get would see the same path and return the old contents instead of
  // reading the file again.
  if (s) s->loaded = 0;
  pad_store_get(spec, path ? path : "input.ini");
}

// Drops the specs too, so the next pad_store_get takes a fresh entry and reads its file.
void pad_stores_clear() { std::memset(s_stores, 0, sizeof s_stores); }

void pad_spec_copy_defaults(const PadBindSpec* spec, char (*mapping)[48]) {
  for (int i = 0; i < spec_count(spec); ++i) copy_cut(mapping[i], 48, spec->default_sources[i]);
}

// Applies one "key = value" line to a mapping. Unknown keys are ignored, and the value is cut at
// the first comma: "DpUp, a" gives "dpup". "none" and "disabled" become the empty text, which is
// how an unbound input is held.
void pad_map_set_value(const PadBindSpec* spec, char (*mapping)[48], const char* key, const char* value) {
  if (!spec || !mapping || !key) return;
  std::string k = key;
  if (k.size() > 31) k.resize(31);
  const int input = input_of(spec, lower(k));
  if (input < 0) return;
  std::string v = value ? value : "";
  if (v.size() > 47) v.resize(47);
  v = lower(trim(v.substr(0, v.find(','))));
  if (v == "none" || v == "disabled") v.clear();
  copy_cut(mapping[input], 48, v.c_str());
}

// Undoes doubled sources in the spec's repair group. If one input holds "y" while the input whose
// default is "y" still has it, the first goes back to its own default. A swap survives, because
// then neither input holds its default. Returns whether something changed, so that load_store
// saves the result.
bool pad_spec_repair_group(const PadBindSpec* spec, char (*mapping)[48]) {
  const int start = spec->repair_group_start < 0 ? 0 : spec->repair_group_start;
  const int end = std::min(start + spec->repair_group_length, spec_count(spec));
  auto def = [&](int i) { return spec->default_sources[i] ? spec->default_sources[i] : ""; };
  bool changed = false;
  for (int i = start; i < end; ++i) {
    // Unbound inputs and those on their own default have nothing to repair.
    if (!mapping[i][0] || std::strcmp(mapping[i], def(i)) == 0) continue;
    for (int j = start; j < end; ++j) {
      if (j == i) continue;
      if (std::strcmp(mapping[j], def(j)) == 0 && std::strcmp(mapping[i], def(j)) == 0) {
        copy_cut(mapping[i], 48, def(i));
        changed = true;
        break;
      }
    }
  }
  return changed;
}

// Finds the device or creates it in a free entry; null means that the table is full. Call it only
// when a new entry is wanted, because the device then counts as known and is written at the next
// save.
PadBindDevice* pad_store_device(PadBindStore* s, const char* identifier) {
  if (!s) return nullptr;
  const char* id = identifier ? identifier : "";
  for (PadBindDevice& d : s->devices)
    if (d.used && std::strcmp(d.identifier, id) == 0) return &d;
  for (PadBindDevice& d : s->devices) {
    if (d.used) continue;
    std::memset(&d, 0, sizeof d);
    d.used = 1;
    d.deadzone = (int)s->spec->default_deadzone;
    copy_cut(d.identifier, sizeof d.identifier, id);
    pad_spec_copy_defaults(s->spec, d.mapping);
    // A new device starts from the general mapping as it stands at this moment, with the spec's
    // defaults where that has no source.
    for (int i = 0; i < spec_count(s->spec); ++i)
      if (s->mapping[i][0]) copy_cut(d.mapping[i], 48, s->mapping[i]);
    return &d;
  }
  return nullptr;
}

void parse_pad_binds(PadBindStore* s, const char* path) {
  pad_spec_copy_defaults(s->spec, s->mapping);
  // The old devices are cleared before the file is opened, so after a change of path none of the
  // former file remain, even if the new one is missing.
  std::memset(s->devices, 0, sizeof s->devices);
  s->unreadable = 0;
  FILE* f = nullptr;
  const Open o = open_for_reading(path, &f);
  if (o == Open::unreadable) s->unreadable = 1;
  if (o != Open::ok) return;
  enum { other, mapping, gamepads, device } section = other;
  PadBindDevice* dev = nullptr;
  char buf[256];
  bool overlong = false;
  while (std::fgets(buf, sizeof buf, f)) {
    const size_t n = std::strlen(buf);
    const bool skip = overlong;  // the rest of a line longer than 255 characters is no line
    // A piece without a newline before the end of the file has a continuation. A line of 600
    // characters arrives as pieces of 255, 255 and the rest: the first is parsed as a line and the
    // others are skipped.
    overlong = !(n > 0 && buf[n - 1] == '\n') && !std::feof(f);
    if (skip) continue;
    const std::string line = trim(buf);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      std::string name = line.substr(1, line.find(']') == std::string::npos ? std::string::npos : line.find(']') - 1);
      if (name.size() > 95) name.resize(95);
      name = lower(name);
      // Sections this store does not know fall under `other`, where entries are passed over;
      // write_pad_binds copies them unchanged.
      section = other;
      if (name == "mapping") {
        section = mapping;
      } else if (name == "gamepads") {
        section = gamepads;
      } else if (name.rfind("mapping.", 0) == 0 && name.size() > 8 && valid_identifier(name.c_str() + 8)) {
        // The name is in lower case by now, so the identifier is too; find_device compares
        // exactly. When the table is full, the section becomes `other`, so `dev` is never null
        // while `device` is active.
        dev = pad_store_device(s, name.c_str() + 8);
        section = dev ? device : other;
      }
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    if (section == mapping) {
      pad_map_set_value(s->spec, s->mapping, key.c_str(), value.c_str());
    } else if (section == gamepads) {
      const std::string id = lower(key);
      if (!valid_identifier(id.c_str())) continue;
      // A gamepad listed here becomes a known device even without a mapping section of its own.
      if (PadBindDevice* d = pad_store_device(s, id.c_str())) copy_cut(d->name, sizeof d->name, value.c_str());
    } else if (section == device) {
      std::string k = lower(key);
      if (k.size() > 31) k.resize(31);
      if (k == "deadzone") dev->deadzone = std::clamp(std::atoi(value.c_str()), 0, 100);
      else if (k == "name_custom") dev->name_custom = std::atoi(value.c_str()) != 0;
      else if (k == "name") {
        // The name from [gamepads] has precedence when it was read first; this one only fills a
        // gap.
        if (!dev->name[0]) copy_cut(dev->name, sizeof dev->name, value.c_str());
      } else {
        pad_map_set_value(s->spec, dev->mapping, k.c_str(), value.c_str());
      }
    }
  }
  std::fclose(f);
}

// Rebuilds the file: the kept foreign sections first, then [gamepads], [mapping] and one section
// per device from memory. Comments inside the store's own sections are not carried over. Does
// nothing while the store is marked unreadable.
void write_pad_binds(PadBindStore* s, const char* path) {
  if (!s || !path || s->unreadable) return;
  std::string out;
  // Lines outside the sections this store owns are kept, in their order.
  size_t len = 0;
  // Cleared so that an error left by an earlier call is not taken for the result of this read.
  errno = 0;
  char* old = read_text_file(path, &len);
  if (!old && errno != 0 && errno != ENOENT) {
    // It became unreadable since it was loaded: its other sections must not be lost.
    std::fprintf(stderr, "[launcher] %s: %s; it is left as it is\n", path, std::strerror(errno));
    return;
  }
  if (old) {
    // False at the start, so lines before the first header are kept, including the spec's header
    // text.
    bool owned = false;
    const char* p = old;
    const char* end = old + len;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', (size_t)(end - p)));
      const std::string line(p, nl ? nl : end);
      p = nl ? nl + 1 : end;
      // Empty lines are dropped on reading because each section written below ends with one; kept,
      // they would pile up with each save.
      if (line.empty()) continue;
      const std::string t = trim(line);
      if (!t.empty() && t[0] == '[') {
        std::string name = lower(t.substr(1, t.find(']') == std::string::npos ? std::string::npos : t.find(']') - 1));
        owned = name == "mapping" || name == "gamepads" || name.rfind("mapping.", 0) == 0;
      }
      if (!owned) out += line + "\n";
    }
    std::free(old);
  }
  // The header is written only when no other line was kept; a file that has it already keeps it
  // through the loop above.
  if (out.empty()) out = s->spec->header;
  const int w = name_width(s->spec);
  char line[256];
  bool any_name = false;
  for (const PadBindDevice& d : s->devices) any_name = any_name || (d.used && d.name[0]);
  if (any_name) {
    out += "[gamepads]\n";
    for (const PadBindDevice& d : s->devices)
      if (d.used && d.name[0]) out += binding_line_text(d.identifier) + " = " + binding_line_text(d.name) + "\n";
    out += "\n";
  }
  auto mapping_lines = [&](const char (*m)[48]) {
    for (int i = 0; i < spec_count(s->spec); ++i) {
      // "%-*s" pads the name to the common width so that the equals signs line up. An empty source
      // is written as "none", which pad_map_set_value reads back as empty.
      std::snprintf(line, sizeof line, "%-*s = %s\n", w, s->spec->input_names[i],
                    m[i][0] ? binding_line_text(m[i]).c_str() : "none");
      out += line;
    }
  };
  out += "[mapping]\n";
  mapping_lines(s->mapping);
  out += "\n";
  for (const PadBindDevice& d : s->devices) {
    if (!d.used) continue;
    out += "[mapping." + binding_line_text(d.identifier) + "]\n";
    std::snprintf(line, sizeof line, "%-*s = %d\n", w, "deadzone", std::clamp(d.deadzone, 0, 100));
    out += line;
    std::snprintf(line, sizeof line, "%-*s = %d\n", w, "name_custom", d.name_custom ? 1 : 0);
    out += line;
    mapping_lines(d.mapping);
    out += "\n";
  }
  publish(path, out);
}

// Shows the device's source, else the general mapping's, else the spec's default, and "(unbound)"
// only when all three are empty. An unknown gamepad thus shows the general mapping without being
// added.
void pad_store_binding_text(const PadBindSpec* spec, const char* path, const char* identifier, int input, char* out,
                            int size) {
  if (!out || size <= 0) return;
  PadBindStore* s = pad_store_get(spec, path);
  const char* text = "(unbound)";
  if (s && input >= 0 && input < spec_count(spec)) {
    const PadBindDevice* d = find_device(s, identifier);
    if (d && d->mapping[input][0]) text = d->mapping[input];
    else if (s->mapping[input][0]) text = s->mapping[input];
    else if (spec->default_sources[input] && spec->default_sources[input][0]) text = spec->default_sources[input];
  }
  copy_cut(out, (size_t)size, text);
}

void pad_store_set_binding(const PadBindSpec* spec, const char* path, const char* identifier, int input, int kind,
                           int index, int direction) {
  PadBindStore* s = store_for_change(spec, path, identifier);
  if (!s || input < 0 || input >= spec_count(spec)) return;
  PadBindDevice* d = pad_store_device(s, identifier);
  if (!d) return;
  // Written straight into the row of 48 characters. A kind other than 1 or 2 leaves it empty,
  // which unbinds the input.
  gamepad_source_text(kind, index, direction, d->mapping[input], 48);
  write_pad_binds(s, s->path);
}

// Goes back to the spec's defaults, not to the [mapping] section, and keeps the device's name and
// deadzone.
void pad_store_reset_gamepad(const PadBindSpec* spec, const char* path, const char* identifier) {
  PadBindStore* s = store_for_change(spec, path, identifier);
  PadBindDevice* d = pad_store_device(s, identifier);
  if (!d) return;
  pad_spec_copy_defaults(spec, d->mapping);
  write_pad_binds(s, s->path);
}

void pad_store_remember_gamepad(const PadBindSpec* spec, const char* path, const char* identifier, const char* name,
                                int deadzone) {
  PadBindStore* s = store_for_change(spec, path, identifier);
  PadBindDevice* d = pad_store_device(s, identifier);
  if (!d) return;
  // A name chosen by the user is not overwritten by a reported one, unless it is empty. A negative
  // deadzone likewise leaves the stored value.
  if (gamepad_name_usable(name) && (!d->name_custom || !d->name[0])) copy_cut(d->name, sizeof d->name, name);
  if (deadzone >= 0) d->deadzone = deadzone > 100 ? 100 : deadzone;
  write_pad_binds(s, s->path);
}

// Unlike pad_store_remember_gamepad, this replaces even a custom name, sets the custom flag as
// given, and turns a negative deadzone into the default instead of keeping the old one.
void pad_store_set_gamepad_settings(const PadBindSpec* spec, const char* path, const char* identifier,
                                    const char* name, int custom, int deadzone) {
  PadBindStore* s = store_for_change(spec, path, identifier);
  PadBindDevice* d = pad_store_device(s, identifier);
  if (!d) return;
  if (name && name[0]) copy_cut(d->name, sizeof d->name, name);
  d->name_custom = custom != 0;
  d->deadzone = deadzone >= 0 ? (deadzone > 100 ? 100 : deadzone) : std::clamp((int)spec->default_deadzone, 0, 100);
  write_pad_binds(s, s->path);
}

void pad_store_rename_gamepad(const PadBindSpec* spec, const char* path, const char* identifier, const char* name) {
  if (!name || !name[0]) return;
  PadBindStore* s = store_for_change(spec, path, identifier);
  PadBindDevice* d = pad_store_device(s, identifier);
  if (!d) return;
  copy_cut(d->name, sizeof d->name, name);
  d->name_custom = 1;
  write_pad_binds(s, s->path);
}

void pad_store_forget_gamepad(const PadBindSpec* spec, const char* path, const char* identifier) {
  PadBindStore* s = store_for_change(spec, path, identifier);
  // find_device and not pad_store_device, which would create the gamepad only to delete it.
  PadBindDevice* d = find_device(s, identifier);
  if (!d) return;
  // Clearing `used` frees the entry. The gamepad's section leaves the file with the write below,
  // because the store owns those sections and rewrites them from memory.
  std::memset(d, 0, sizeof *d);
  write_pad_binds(s, s->path);
}

int pad_store_gamepad_count(const PadBindSpec* spec, const char* path) {
  PadBindStore* s = pad_store_get(spec, path);
  int n = 0;
  if (s)
    for (const PadBindDevice& d : s->devices) n += d.used ? 1 : 0;
  return n;
}

int pad_store_gamepad_at(const PadBindSpec* spec, const char* path, int n, char* id_out, int id_size, char* name_out,
                         int name_size) {
  PadBindStore* s = pad_store_get(spec, path);
  if (!s || n < 0) return 0;
  for (const PadBindDevice& d : s->devices) {
    // Counts down over used entries only, as a free one is skipped before n changes. With n = 1
    // the first used device lowers n to 0 and is passed over, and the second is returned.
    if (!d.used || n-- > 0) continue;
    if (id_out && id_size > 0) copy_cut(id_out, (size_t)id_size, d.identifier);
    if (name_out && name_size > 0) {
      char fallback[64];
      format_gamepad_label(d.identifier, fallback);
      copy_cut(name_out, (size_t)name_size, gamepad_name_usable(d.name) ? d.name : fallback);
    }
    return 1;
  }
  return 0;
}

// Gives the stored name as it is, empty for an unknown gamepad; callers choose their own fallback,
// unlike pad_store_gamepad_at, which supplies one.
void pad_store_gamepad_name(const PadBindSpec* spec, const char* path, const char* identifier, char* out, int size) {
  if (!out || size <= 0) return;
  const PadBindDevice* d = find_device(pad_store_get(spec, path), identifier);
  copy_cut(out, (size_t)size, d ? d->name : "");
}

int pad_store_name_is_custom(const PadBindSpec* spec, const char* path, const char* identifier) {
  const PadBindDevice* d = find_device(pad_store_get(spec, path), identifier);
  return d && d->name_custom ? 1 : 0;
}

// An unknown gamepad gets the spec's default, so the result is usable before the device was ever
// saved.
int pad_store_deadzone(const PadBindSpec* spec, const char* path, const char* identifier) {
  if (!spec) return 0;
  const PadBindDevice* d = find_device(pad_store_get(spec, path), identifier);
  return std::clamp(d ? d->deadzone : (int)spec->default_deadzone, 0, 100);
}

void sibling_path(const char* base, const char* name, char* out, size_t size) {
  if (!out || size == 0) return;
  if (!name || !name[0]) {
    out[0] = 0;
    return;
  }
  const char* slash = base ? std::strrchr(base, '/') : nullptr;
  // Keeps the folder with its slash: "cfg/keybinds.ini" and "input.ini" give "cfg/input.ini". A
  // base without a slash, or a null one, gives the bare name.
  const std::string joined = slash ? std::string(base, (size_t)(slash - base + 1)) + name : std::string(name);
  copy_cut(out, size, joined.c_str());
}
