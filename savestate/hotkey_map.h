// The host's keyboard hotkeys, read from the section "KeyMap" of "config.ini": eleven actions of
// up to four bindings each, defaults for actions the file leaves out, matching of key events and
// of the held keyboard state, and the key names shown in the menus' help lines. Keys are SDL3 key
// codes and scan codes, modifiers SDL3 modifier bits (a binding keeps the Shift, Ctrl and Alt
// groups it names, left and right together).
#pragma once

#include <cstddef>
#include <cstdint>

enum : int {
  kHotkeyFullscreen = 0,
  kHotkeyTurbo = 1,
  kHotkeyVolumeUp = 2,
  kHotkeyVolumeDown = 3,
  kHotkeyDisplayPerf = 4,
  kHotkeyRewind = 5,
  kHotkeySaveStateMenu = 6,
  kHotkeyScanlines = 7,
  kHotkeyTurboToggle = 8,
  kHotkeyCaptureMark = 9,
  kHotkeyOpenLauncher = 10,
  kHotkeyActions = 11,
};
constexpr int kHotkeyMaxBindings = 4;
constexpr uint32_t kModShift = 0x0003, kModCtrl = 0x00C0, kModAlt = 0x0300;

struct HotkeyBinding {
  uint32_t key;   // SDL_Keycode
  int32_t scan;   // SDL_Scancode
  uint32_t mods;  // union of the groups named
};
struct HotkeyAction {
  HotkeyBinding bindings[kHotkeyMaxBindings];
  int count;
  int configured;  // named in the file (then no default applies)
};
struct HostKeymap {
  HotkeyAction actions[kHotkeyActions];
};

// Clears the map, reads the file's KeyMap section when a path is given and it opens, then gives
// every action without a binding that the file did not name its defaults; returns 0.
int host_keymap(const char* path);
void host_keymap_defaults();
const HostKeymap* host_keymap_get();
int host_hotkey_matches(int action, uint32_t keycode, int32_t scancode, uint32_t modifiers);
int host_hotkey_matches_key(int action, uint32_t keycode, uint32_t modifiers);
// keystate: one byte per scan code, as SDL_GetKeyboardState gives it.
int host_hotkey_held(int action, const bool* keystate, uint32_t modifiers);
// The action's first binding as text ("Ctrl+SEMI", "Alt+RETURN"); an empty text without one.
const char* format_key_name(int action, char* buffer, size_t capacity);
