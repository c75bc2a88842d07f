// The KeyMap section of config.ini (see hotkey_map.h).
#include "savestate/hotkey_map.h"

#if CORVAEL_OSD_SDL
#include <SDL3/SDL.h>
#endif

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {
// The order is that of the action numbers: read_line takes the index of the matching name as the
// action, and kDefaults is indexed the same way.
const char* const kNames[kHotkeyActions] = {"Fullscreen", "Turbo",         "VolumeUp",  "VolumeDown",
                                            "DisplayPerf", "Rewind",       "SaveStateMenu", "Scanlines",
                                            "TurboToggle", "CaptureMark",  "OpenLauncher"};

struct Default {
  HotkeyBinding b[2];
  int count;
};
const Default kDefaults[kHotkeyActions] = {
    {{{0x0D, 40, kModAlt}, {0x66, 9, kModCtrl}}, 2},      // Alt+Return, Ctrl+F
    {{{0x09, 43, 0}}, 1},                                 // Tab
    {{{0x40000057, 87, 0}}, 1},                           // Keypad +
    {{{0x40000056, 86, 0}}, 1},                           // Keypad -
    {{{0x66, 9, 0}}, 1},                                  // F
    {{{0x40000041, 65, 0}}, 1},                           // F8
    {{{0x40000040, 64, 0}}, 1},                           // F7
    {{{0x4000003F, 63, 0}}, 1},                           // F6
    {{{0x40000042, 66, 0}}, 1},                           // F9
    {{{0x6D, 16, kModCtrl}}, 1},                          // Ctrl+M
    {{{0x6C, 15, kModCtrl}, {0x40000043, 67, 0}}, 2},     // Ctrl+L, F10
};

HostKeymap s_map;

// SDL names the keys; a build without SDL knows none.
#if CORVAEL_OSD_SDL
uint32_t key_from_name(const char* n) { return uint32_t(SDL_GetKeyFromName(n)); }
int32_t scan_from_name(const char* n) { return int32_t(SDL_GetScancodeFromName(n)); }
const char* key_name(uint32_t key) { return SDL_GetKeyName(SDL_Keycode(key)); }
#else
// Key 0 makes add_binding reject every key name, so in such a build an action named in the file
// ends up without a binding.
uint32_t key_from_name(const char*) { return 0; }
int32_t scan_from_name(const char*) { return 0; }
const char* key_name(uint32_t) { return nullptr; }
#endif

// Widens one side's bit to its whole group and drops other bits such as Caps Lock. Left Ctrl
// (0x0040) becomes 0x00C0, equal to a binding's kModCtrl.
uint32_t groups(uint32_t m) {
  return ((m & kModCtrl) ? kModCtrl : 0) | ((m & kModAlt) ? kModAlt : 0) | ((m & kModShift) ? kModShift : 0);
}

bool is_trim(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Trims in place; returns the start.
char* trim(char* s) {
  while (is_trim(*s)) ++s;
  size_t n = std::strlen(s);
  while (n && is_trim(s[n - 1])) s[--n] = 0;
  return s;
}

bool prefix(const char* s, const char* p) { return strncasecmp(s, p, std::strlen(p)) == 0; }

// An empty entry or "None" adds nothing, and as read_line has already set configured, the action
// stays unbound instead of getting its default.
void add_binding(HotkeyAction& a, char* text, int lineno, const char* path) {
  char* b = trim(text);
  if (!b[0] || !strcasecmp(b, "None") || !strcasecmp(b, "(unbound)")) return;
  uint32_t mods = 0;
  // Prefixes may come in any order; what is left is the key name, so "Ctrl++" means Ctrl with the
  // key "+".
  for (;;) {
    if (prefix(b, "Shift+")) {
      mods |= kModShift;
      b += 6;
    } else if (prefix(b, "Ctrl+")) {
      mods |= kModCtrl;
      b += 5;
    } else if (prefix(b, "Alt+")) {
      mods |= kModAlt;
      b += 4;
    } else {
      break;
    }
  }
  const uint32_t key = key_from_name(b);
  if (key == 0) {
    std::fprintf(stderr, "host_keymap: %s line %d: unknown key '%s' ignored\n", path, lineno, b);
    return;
  }
  // Entries past the fourth are dropped without a message.
  if (a.count >= kHotkeyMaxBindings) return;
  a.bindings[a.count++] = HotkeyBinding{key, scan_from_name(b), mods};
}

void read_line(char* line, int lineno, const char* path) {
  // Only the first '=' splits the line, so "Turbo = =" binds the '=' key.
  char* eq = std::strchr(line, '=');
  if (!eq) return;
  *eq = 0;
  const char* name = trim(line);
  char* list = trim(eq + 1);
  int action = -1;
  for (int i = 0; i < kHotkeyActions; ++i)
    if (!strcasecmp(name, kNames[i])) action = i;
  if (action < 0) {
    std::fprintf(stderr, "host_keymap: %s line %d: unknown action '%s' ignored\n", path, lineno, name);
    return;
  }
  HotkeyAction& a = s_map.actions[action];
  // A repeated action replaces its earlier line and does not add to it. configured is set before
  // the entries are read, so it holds even if all of them are unknown.
  a = HotkeyAction{};
  a.configured = 1;
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "%s", list);
  char* save = nullptr;
  for (char* part = strtok_r(buffer, ",", &save); part; part = strtok_r(nullptr, ",", &save))
    add_binding(a, part, lineno, path);
}

bool binding_matches(const HotkeyBinding& b, uint32_t key, int32_t scan, uint32_t mods) {
  if (groups(b.mods) != groups(mods)) return false;
  // With a scan code, either the key code or the physical key is enough, so a binding can still
  // match under another keyboard layout.
  return scan > 0 ? (b.key == key || b.scan == scan) : b.key == key;
}

// Gives punctuation a word, since format_key_name would turn characters above 'Z', such as '[' or
// '`', into '?'.
const char* short_word(char c) {
  switch (c) {
    case '"': case '\'': return "APOS";
    case '+': return "PLUS";
    case ',': case '<': return "COMMA";
    case '-': case '_': return "MINUS";
    case '.': case '>': return "DOT";
    case '/': case '?': return "SLASH";
    case ':': case ';': return "SEMI";
    case '=': return "EQUAL";
    case '[': case '{': return "LBRK";
    case '\\': case '|': return "BSLH";
    case ']': case '}': return "RBRK";
    case '`': case '~': return "GRAVE";
    default: return nullptr;
  }
}
}  // namespace

// Actions that have bindings or were named in the file are left alone, so a second call changes
// nothing.
void host_keymap_defaults() {
  for (int i = 0; i < kHotkeyActions; ++i) {
    HotkeyAction& a = s_map.actions[i];
    if (a.count || a.configured) continue;
    for (int k = 0; k < kDefaults[i].count; ++k) a.bindings[k] = kDefaults[i].b[k];
    a.count = kDefaults[i].count;
  }
}

int host_keymap(const char* path) {
  s_map = HostKeymap{};
  if (path) {
    if (FILE* f = std::fopen(path, "rb")) {
      char line[512];
      bool inside = false;
      int lineno = 0;
      while (std::fgets(line, sizeof line, f)) {
        ++lineno;
        const size_t n = std::strlen(line);
        // Without this the remainder would be parsed as a line of its own and lineno would run
        // ahead of the file.
        if (n == sizeof line - 1 && line[n - 1] != '\n') {
          // Longer than 511 characters: the rest of the line is skipped.
          int c;
          while ((c = std::fgetc(f)) != EOF && c != '\n') {
          }
        }
        char* p = line;
        while (*p == ' ' || *p == '\t') ++p;
        if (!*p || *p == '\n' || *p == '\r' || *p == '#' || *p == ';') continue;
        if (*p == '[') {
          char* close = std::strchr(p + 1, ']');
          if (close) *close = 0;
          // A header with another name or without ']' ends the section; lines outside it are
          // skipped without messages. KeyMap may appear more than once.
          inside = close && !strcasecmp(p + 1, "KeyMap");
          continue;
        }
        if (inside) read_line(p, lineno, path);
      }
      std::fclose(f);
    }
  }
  host_keymap_defaults();
  return 0;
}

// Does not trigger the filling in action_of, so the map is empty until defaults are set or a query
// has run.
const HostKeymap* host_keymap_get() { return &s_map; }

namespace {
// The map is filled on first use when nobody read a file.
const HotkeyAction* action_of(int action) {
  static bool ready = false;
  if (!ready) {
    ready = true;
    bool any = false;
    for (const HotkeyAction& a : s_map.actions) any = any || a.count || a.configured;
    if (!any) host_keymap_defaults();
  }
  return action >= 0 && action < kHotkeyActions ? &s_map.actions[action] : nullptr;
}
}  // namespace

int host_hotkey_matches(int action, uint32_t keycode, int32_t scancode, uint32_t modifiers) {
  const HotkeyAction* a = action_of(action);
  for (int i = 0; a && i < a->count; ++i)
    if (binding_matches(a->bindings[i], keycode, scancode, modifiers)) return 1;
  return 0;
}

// Scan code 0 makes binding_matches compare the key code alone.
int host_hotkey_matches_key(int action, uint32_t keycode, uint32_t modifiers) {
  return host_hotkey_matches(action, keycode, 0, modifiers);
}

int host_hotkey_held(int action, const bool* keystate, uint32_t modifiers) {
  const HotkeyAction* a = action_of(action);
  if (!keystate) return 0;
  for (int i = 0; a && i < a->count; ++i) {
    const HotkeyBinding& b = a->bindings[i];
    // The range keeps the index inside SDL's 512 key states and leaves out bindings without a scan
    // code. Modifier groups must match exactly: Tab bound alone is not held while Ctrl is down.
    if (b.scan >= 1 && b.scan <= 511 && keystate[b.scan] && groups(b.mods) == groups(modifiers)) return 1;
  }
  return 0;
}

// Never returns null; a missing buffer gives a static empty text. Only the first binding is shown,
// so the Fullscreen default reads "Alt+RETURN" without its Ctrl+F.
const char* format_key_name(int action, char* buffer, size_t capacity) {
  static char empty[1] = {0};
  if (!buffer || capacity == 0) return empty;
  buffer[0] = 0;
  const HotkeyAction* a = action_of(action);
  if (!a) return buffer;
  if (a->count == 0) {
    const char* fallback = a->configured ? "" : action == kHotkeyRewind ? "F8" : action == kHotkeySaveStateMenu ? "F7" : "";
    std::snprintf(buffer, capacity, "%s", fallback);
    return buffer;
  }
  const HotkeyBinding& b = a->bindings[0];
  // The three prefixes take 15 characters at most, so strcat fits, and the loop below cuts the
  // name to the room left.
  char text[96] = "";
  const uint32_t g = groups(b.mods);
  if (g & kModCtrl) std::strcat(text, "Ctrl+");
  if (g & kModAlt) std::strcat(text, "Alt+");
  if (g & kModShift) std::strcat(text, "Shift+");
  const char* name = key_name(b.key);
  // Guarantees one character, so that reading name[1] next stays inside the string.
  if (!name || !name[0]) name = "?";
  if (name[1] == 0)
    if (const char* w = short_word(name[0])) name = w;
  size_t n = std::strlen(text);
  for (const char* p = name; *p && n < sizeof text - 1; ++p) {
    char c = *p;
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    // Holds the name to codes 32 to 90; each byte of a character outside ASCII becomes its own
    // '?'.
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 90) c = '?';
    text[n++] = c;
  }
  text[n] = 0;
  std::snprintf(buffer, capacity, "%s", text);
  return buffer;
}
