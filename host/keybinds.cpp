// keybinds.ini: reading, writing and the per-frame binding queries.
#include "host/keybinds.h"

#include "config/atomic_file.h"
#include "core/start_notes.h"

#include <SDL3/SDL.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>

// Keeps the live bindings in the one shared g_keybinds, converts them to and from text, and
// answers the per-frame queries. Defaults go in during static initialisation; load_keybinds then
// sets the path and parses the file over them, or writes a new file when none exists. The button,
// stick and direction queries go through input_held and value_held, which also clear held-back
// latches, so asking has a side effect. Callers number players from 1, the arrays from 0.
// keybinds_parse and keybinds_format work on the tables passed in, not on g_keybinds.
KeyBindings g_keybinds;

namespace {

// SDL numbers the letter scancodes consecutively from A = 4, so 'S' gives 4 + 18 = 22. Valid for
// upper-case A to Z only.
constexpr int32_t sc_letter(char c) { return 4 + (c - 'A'); }
constexpr int32_t kUp = 82, kDown = 81, kLeft = 80, kRight = 79, kReturn = 40, kRShift = 229;

const char kHeader[] =
    "# Corvael Keyboard Keybinds (keyboard -> pad).\n"
    "# Edit values and restart, or rebind live in the launcher's Controls page.\n"
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
    "# Backspace, Escape, Backslash. Use \"None\" to leave an input unbound.\n"
    "# Mouse buttons also bind: Mouse1 (left), Mouse2 (middle), Mouse3 (right),\n"
    "# Mouse4/Mouse5 (side); aliases LMB, MMB, RMB.\n"
    "# Each input accepts an optional SECOND binding after a comma - both\n"
    "# assert the input:  cross = X, Mouse1\n"
    "#\n"
    "# Buttons: up/down/left/right, cross/circle/square/triangle, l1/r1/l2/r2,\n"
    "# l3/r3 (stick clicks), start/select. ls_* / rs_* are the left/right\n"
    "# analog-stick DIRECTIONS driven from the keyboard (analog pad modes).\n"
    "#\n"
    "# Every player slot defaults to the same keyboard map. Rebind per slot\n"
    "# for simultaneous multi-keyboard play (route a port to \"Keyboard\").\n"
    "\n";

struct Alias {
  const char* name;
  int32_t value;
};
// Names must be lower case, because keybind_from_name lowers its input before comparing. "none"
// yields 0 just like an unknown name; the parser tells the two apart by the text.
const Alias kAliases[] = {
    {"enter", 40},        {"return", 40},      {"tab", 43},          {"space", 44},
    {"lshift", 225},      {"rshift", 229},     {"lctrl", 224},       {"rctrl", 228},
    {"lalt", 226},        {"ralt", 230},       {"backslash", 49},    {"escape", 41},
    {"esc", 41},          {"backspace", 42},   {"none", 0},          {"", 0},
    {"lmb", 513},         {"mouse left", 513}, {"mmb", 514},         {"mouse middle", 514},
    {"rmb", 515},         {"mouse right", 515}, {"mouse x1", 516},   {"mouse x2", 517},
};

// SDL's mask has left, middle, right and the two side buttons in bits 0 to 4, the same order as
// binding values 513 to 517.
uint32_t sdl_mouse_buttons() { return (uint32_t)SDL_GetMouseState(nullptr, nullptr); }
uint32_t (*s_mouse_source)() = sdl_mouse_buttons;

bool valid_player(int player) { return player >= 1 && player <= kKeybindPlayers; }
bool valid_value(int32_t v) { return v >= 1 && v <= kKeybindMaxValue; }

std::string trim(const std::string& s) {
  // The casts to unsigned char are needed because isspace is undefined for negative char values,
  // which non-ASCII text can produce.
  size_t a = 0, b = s.size();
  while (a < b && std::isspace((unsigned char)s[a])) a++;
  while (b > a && std::isspace((unsigned char)s[b - 1])) b--;
  return s.substr(a, b - a);
}

std::string lower(std::string s) {
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

// Whether a binding value is held, honouring (and releasing) the held-back latch.
bool value_held(const bool* keystate, int player, int32_t v) {
  bool down = false;
  if (v >= kKeybindMouseFirst && v <= kKeybindMouseLast) {
    // The offset from the first mouse value is the bit number: 515 (right) tests bit 2.
    down = (s_mouse_source() >> (v - kKeybindMouseFirst)) & 1;
  } else if (v >= 1 && v <= 511) {
    // Without a keystate a key counts as up, which also ends its latch below.
    down = keystate && keystate[v];
  } else {
    return false;
  }
  // player must already be checked as 1..5 by the caller. Values outside the two ranges, such as 0
  // and 512, have returned before this index.
  uint8_t& latch = g_keybinds.held_back[player - 1][v];
  if (latch) {
    // The query that first finds the input up clears the latch and still answers false; the next
    // press then counts as usual.
    if (!down) latch = 0;
    return false;
  }
  return down;
}

bool input_held(const bool* keystate, int player, int input) {
  const int p = player - 1;
  if (g_keybinds.override_active[p])
    return value_held(keystate, player, g_keybinds.override_binds[p][input]);
  // Both are evaluated before the "or". Written as one short-circuit expression, a held primary
  // would skip the secondary and its latch would not be released.
  const bool a = value_held(keystate, player, g_keybinds.primary[p][input]);
  const bool b = value_held(keystate, player, g_keybinds.secondary[p][input]);
  return a || b;
}

bool is_existing_non_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

// The order is relied on by index: 0..3 are the d-pad, 0..15 have a pad mask, and 16..23 are the
// stick directions that keybinds_stick names by number. Reordering rows means changing those
// queries too.
const KeybindInput kKeybindInputTable[kKeybindInputs] = {
    {"up", "Up", 0x0010, kUp},
    {"down", "Down", 0x0040, kDown},
    {"left", "Left", 0x0080, kLeft},
    {"right", "Right", 0x0020, kRight},
    {"cross", "Cross (X)", 0x4000, sc_letter('X')},
    {"circle", "Circle (O)", 0x2000, sc_letter('S')},
    {"square", "Square", 0x8000, sc_letter('Z')},
    {"triangle", "Triangle", 0x1000, sc_letter('A')},
    {"l1", "L1", 0x0400, sc_letter('Q')},
    {"r1", "R1", 0x0800, sc_letter('W')},
    {"l2", "L2", 0x0100, sc_letter('E')},
    {"r2", "R2", 0x0200, sc_letter('R')},
    {"l3", "L3 (stick)", 0x0002, sc_letter('T')},
    {"r3", "R3 (stick)", 0x0004, sc_letter('Y')},
    {"start", "Start", 0x0008, kReturn},
    {"select", "Select", 0x0001, kRShift},
    {"ls_up", "L-Stick Up", 0, kUp},
    {"ls_down", "L-Stick Down", 0, kDown},
    {"ls_left", "L-Stick Left", 0, kLeft},
    {"ls_right", "L-Stick Right", 0, kRight},
    {"rs_up", "R-Stick Up", 0, 0},
    {"rs_down", "R-Stick Down", 0, 0},
    {"rs_left", "R-Stick Left", 0, 0},
    {"rs_right", "R-Stick Right", 0, 0},
};

int keybind_input_index(const char* name) {
  if (!name) return -1;
  for (int i = 0; i < kKeybindInputs; i++)
    if (std::strcmp(name, kKeybindInputTable[i].key) == 0) return i;
  return -1;
}

int keybinds_parse(FILE* f, int32_t primary[kKeybindPlayers][kKeybindInputs],
                   int32_t secondary[kKeybindPlayers][kKeybindInputs], const char* path) {
  char line[256];
  int player = 0;  // 0: outside a valid section
  bool overlong = false;
  int usable = 0;
  int lineno = 0;
  const auto say = [&](const char* what, const std::string& text) {
    if (path) std::fprintf(stderr, "[Keybinds] %s line %d: %s '%s' ignored\n", path, lineno, what, text.c_str());
  };
  // A key name that is not "None" (or empty) and means nothing: 0 with a message.
  const auto key_of = [&](const std::string& name) {
    // Zero can mean "None", empty or unknown, so only text that is neither of the first two is
    // reported.
    const int32_t v = keybind_from_name(name.c_str());
    if (v == 0 && !name.empty() && lower(name) != "none") say("unknown key", name);
    return v;
  };
  while (std::fgets(line, sizeof line, f)) {
    // A continuation of an overlong line does not advance the count. A 600-character line arrives
    // in three reads: the first is parsed, the other two are skipped, and the number rises by one.
    if (!overlong) ++lineno;
    const size_t n = std::strlen(line);
    const bool complete = n > 0 && line[n - 1] == '\n';
    // The rest of a line longer than 255 characters is not a line of its own.
    const bool skip = overlong;
    // The end-of-file test keeps a last line without a newline from being taken for an overlong
    // one.
    overlong = !complete && !std::feof(f);
    if (skip) continue;
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      // Cleared before the header is examined, so the lines under an unrecognised section such as
      // [player6] are skipped silently instead of going to the previous player.
      player = 0;
      const size_t close = t.find(']');
      const std::string sec = t.substr(0, close == std::string::npos ? t.size() : close);
      // The closing bracket is already cut off, so "[player3" has 8 characters and its last one is
      // the slot digit. The match is case-sensitive, unlike that of input names.
      if (sec.size() == 8 && sec.compare(0, 7, "[player") == 0 && sec[7] >= '1' && sec[7] <= '5')
        player = sec[7] - '0';
      continue;
    }
    if (player == 0) continue;
    const size_t eq = t.find('=');
    if (eq == std::string::npos) {
      say("line without '='", t);
      continue;
    }
    const std::string name = trim(t.substr(0, eq));
    const int input = keybind_input_index(lower(name).c_str());
    if (input < 0) {
      say("unknown input", name);
      continue;
    }
    const std::string value = t.substr(eq + 1);
    const size_t comma = value.find(',');
    const std::string first = trim(value.substr(0, comma));
    // An unknown or empty name stores 0, so an input that is listed loses its former binding; one
    // that is not listed keeps it.
    primary[player - 1][input] = key_of(first);
    // Without a comma the second binding is cleared. Everything after the first comma is taken as
    // one name, so in "X, Y, Z" the second name is "Y, Z", which is unknown and gives 0.
    secondary[player - 1][input] = comma == std::string::npos ? 0 : key_of(trim(value.substr(comma + 1)));
    // Face and shoulder buttons (pad mask 0x0C00 | 0xF000) and the stick directions (mask 0).
    const uint16_t mask = kKeybindInputTable[input].pad_mask;
    // The line counts whatever its value, "None" included. The d-pad, L2, R2, L3, R3, start and
    // select have masks below 0x0400 and do not count.
    if (mask == 0 || (mask & 0xFC00) != 0) usable++;
  }
  return usable;
}

std::string keybinds_format(const char* header, const int* order,
                            const int32_t primary[kKeybindPlayers][kKeybindInputs],
                            const int32_t secondary[kKeybindPlayers][kKeybindInputs]) {
  std::string out = header ? header : "";
  char line[160];
  for (int p = 0; p < kKeybindPlayers; p++) {
    std::snprintf(line, sizeof line, "[player%d]\n", p + 1);
    out += line;
    for (int k = 0; k < kKeybindInputs; k++) {
      // order changes only the sequence of the lines; each still takes its name and values from
      // the same table index.
      const int i = order ? order[k] : k;
      const std::string a = keybind_name(primary[p][i]);
      // The comma part is left out when there is no second binding, which keybinds_parse reads
      // back as 0.
      if (secondary[p][i] != 0)
        std::snprintf(line, sizeof line, "%-9s = %s, %s\n", kKeybindInputTable[i].key, a.c_str(),
                      keybind_name(secondary[p][i]).c_str());
      else
        std::snprintf(line, sizeof line, "%-9s = %s\n", kKeybindInputTable[i].key, a.c_str());
      out += line;
    }
    out += '\n';
  }
  return out;
}

// Power-on bindings: set before main runs, like the rest of the host defaults.
static const bool s_defaults_applied = [] {
  // Initialisers within one source file run from top to bottom, so g_keybinds, defined above, is
  // already constructed here.
  keybinds_reset_defaults();
  return true;
}();

void keybinds_reset_defaults() {
  for (int p = 0; p < kKeybindPlayers; p++) {
    for (int i = 0; i < kKeybindInputs; i++) {
      g_keybinds.primary[p][i] = kKeybindInputTable[i].default_binding;
      g_keybinds.secondary[p][i] = 0;
      g_keybinds.override_binds[p][i] = 0;
    }
    g_keybinds.override_active[p] = 0;
  }
  std::memset(g_keybinds.held_back, 0, sizeof g_keybinds.held_back);
}

// The folder rule: a location that ends in a separator or names an existing folder is the folder
// of keybinds.ini; an existing file means "beside that file"; a location that does not exist yet
// is a folder as well. The name itself is never used to guess ("~/.corvael" is a folder).
void keybinds_set_path(const char* location) {
  (void)s_defaults_applied;
  if (!location || !location[0]) {
    g_keybinds.path = "keybinds.ini";
    return;
  }
  std::string loc = location;
  const char last = loc.back();
  if (last == '/' || last == '\\') {
    g_keybinds.path = loc + "keybinds.ini";
  } else if (is_existing_non_dir(loc)) {
    const size_t sep = loc.find_last_of("/\\");
    // A bare file name has no folder part, so the result is relative to the working directory; a
    // folder part longer than 1023 characters falls back to the same.
    if (sep == std::string::npos || sep + 1 > 1023) g_keybinds.path = "keybinds.ini";
    else g_keybinds.path = loc.substr(0, sep + 1) + "keybinds.ini";
  } else {
    g_keybinds.path = loc + "/keybinds.ini";
  }
}

int32_t keybind_from_name(const char* name) {
  if (!name) return 0;
  // SDL's names win over the aliases. "Left Shift" is found here, while "lshift" falls through to
  // the alias table and gives 225.
  if (name[0]) {
    const SDL_Scancode sc = SDL_GetScancodeFromName(name);
    if (sc != SDL_SCANCODE_UNKNOWN) return (int32_t)sc;
  }
  if (std::strlen(name) > 31) return 0;
  const std::string n = lower(name);
  if (n.size() == 6 && n.compare(0, 5, "mouse") == 0 && n[5] >= '1' && n[5] <= '5')
    return kKeybindMouseFirst + (n[5] - '1');
  for (const Alias& a : kAliases)
    if (n == a.name) return a.value;
  return 0;
}

// The text written for a mouse button reads back to the same value: 514 becomes "Mouse2", and
// keybind_from_name turns that into 513 + 1.
std::string keybind_name(int32_t value) {
  if (value >= kKeybindMouseFirst && value <= kKeybindMouseLast)
    return "Mouse" + std::to_string(value - kKeybindMouseFirst + 1);
  if (value >= 1 && value <= 511) {
    const char* n = SDL_GetScancodeName((SDL_Scancode)value);
    if (n && n[0]) {
      // A name is one value of one line: control characters are written as spaces.
      std::string s = n;
      for (char& c : s)
        if ((unsigned char)c < 0x20 || c == 0x7F) c = ' ';
      return s;
    }
  }
  return "None";
}

void write_keybinds() {
  // Lets the function be called before any location was set; the file then goes to the working
  // directory.
  if (g_keybinds.path.empty()) keybinds_set_path(nullptr);
  const std::string text = keybinds_format(kHeader, nullptr, g_keybinds.primary, g_keybinds.secondary);
  if (!atomic_write_file(g_keybinds.path, text.data(), text.size(), nullptr)) return;
  if (start_notes()) std::printf("[Keybinds] Wrote %s\n", g_keybinds.path.c_str());
}

void load_keybinds(const char* location) {
  keybinds_set_path(location);
  FILE* f = std::fopen(g_keybinds.path.c_str(), "r");
  if (!f) {
    struct stat st;
    // Defaults are written only when the path cannot be found. A file that exists but cannot be
    // opened is left alone, so the user's bindings are not overwritten.
    if (::stat(g_keybinds.path.c_str(), &st) != 0) write_keybinds();
    return;
  }
  keybinds_parse(f, g_keybinds.primary, g_keybinds.secondary, g_keybinds.path.c_str());
  std::fclose(f);
  for (int p = 0; p < kKeybindPlayers; p++) {
    bool any = false;
    // A player whose primary bindings are all unbound gets the default ones back, so a file cannot
    // leave a slot without keys. Secondary bindings are not considered and stay as loaded.
    for (int i = 0; i < kKeybindInputs; i++) any = any || g_keybinds.primary[p][i] != 0;
    if (!any)
      for (int i = 0; i < kKeybindInputs; i++)
        g_keybinds.primary[p][i] = kKeybindInputTable[i].default_binding;
  }
  if (start_notes()) std::printf("[Keybinds] Loaded %s\n", g_keybinds.path.c_str());
}

// Starts from all ones (nothing pressed) and clears one bit per held input: cross and start
// together give 0xFFFF & ~0x4000 & ~0x0008 = 0xBFF7.
uint16_t keybinds_pad_buttons(const bool* keystate, int player) {
  if (!valid_player(player)) return 0xFFFF;
  uint16_t word = 0xFFFF;
  for (int i = 0; i < 16; i++)
    if (input_held(keystate, player, i)) word &= (uint16_t)~kKeybindInputTable[i].pad_mask;
  return word;
}

void keybinds_stick(const bool* keystate, int player, uint8_t out[4]) {
  // Only held directions are written, so the caller must fill out with the neutral or gamepad
  // values beforehand.
  if (!valid_player(player) || !keystate || !out) return;
  // Rows are input index, output byte and value, with bytes in the order left x, left y, right x,
  // right y. Where opposite directions are both held the later row wins, so left plus right gives
  // 255.
  static const struct {
    int input;
    int axis;
    uint8_t value;
  } kDirs[8] = {{18, 0, 0}, {19, 0, 255}, {16, 1, 0}, {17, 1, 255},
                {22, 2, 0}, {23, 2, 255}, {20, 3, 0}, {21, 3, 255}};
  for (const auto& d : kDirs)
    if (input_held(keystate, player, d.input)) out[d.axis] = d.value;
}

// Stops at the first held d-pad input, so latches of the later ones are not examined in that call.
int keybinds_any_direction(const bool* keystate, int player) {
  if (!valid_player(player)) return 0;
  for (int i = 0; i < 4; i++)
    if (input_held(keystate, player, i)) return 1;
  return 0;
}

void keybinds_filter_keystate(const bool* in, bool* out) {
  if (!out) return;
  if (!in) {
    std::memset(out, 0, 512 * sizeof(bool));
    return;
  }
  // Applies player 1's latches only, and only reads them; clearing is left to value_held. Index 0
  // is no binding value, so it is copied unfiltered.
  for (int k = 0; k < 512; k++) out[k] = in[k] && !(k >= 1 && g_keybinds.held_back[0][k]);
}

// The value then reads as released for this player until value_held finds it up or
// keybind_release_hold clears it. Unbound (0) and out-of-range values are ignored.
void keybind_hold_back(int player, int32_t value) {
  if (valid_player(player) && valid_value(value)) g_keybinds.held_back[player - 1][value] = 1;
}

void keybind_release_hold(int player, int32_t value) {
  if (valid_player(player) && valid_value(value)) g_keybinds.held_back[player - 1][value] = 0;
}

int keybind_is_held_back(int player, int32_t value) {
  return valid_player(player) && valid_value(value) ? g_keybinds.held_back[player - 1][value] : 0;
}

void keybinds_clear_overrides() {
  // Only the flags are reset. The override bindings stay stored but are not consulted until a flag
  // is set again.
  for (uint8_t& a : g_keybinds.override_active) a = 0;
}

void keybinds_set_mouse_source(uint32_t (*source)()) {
  s_mouse_source = source ? source : sdl_mouse_buttons;
}
