// Neutral save-state services (see savestate_stub.h).
#include "savestate/savestate_stub.h"

#include <cstdio>
#include <cstring>

void rewind_safe_point_step(CpuContext*, uint32_t) {}

void show_savestate_toast(int, int, const char* message) { osd_show_toast(message, 3000); }
void host_slot_result_toast(int is_load, int slot, int ok) {
  char text[48];
  std::snprintf(text, sizeof text, "%s slot %d", is_load ? (ok ? "Loaded" : "Load failed") : (ok ? "Saved" : "Save failed"),
                slot + 1);
  osd_show_toast(text, 2000);
}
void after_savestate_load() {}
int hd_save_chunk(uint8_t** data, size_t* size) {
  if (data) *data = nullptr;
  if (size) *size = 0;
  return 0;
}
int hd_load_chunk(const uint8_t*, size_t) { return 0; }

namespace {
char s_toast[64];
int s_toast_ms;
int s_menu_mode, s_menu_slot;
int s_volume = 100;

// Default hotkeys as SDL values: key code, scan code, modifier groups.
constexpr uint32_t kShift = 0x0003, kCtrl = 0x00C0, kAlt = 0x0300;
struct Binding {
  uint32_t key;
  int32_t scan;
  uint32_t mods;
};
struct Action {
  Binding b[2];
  int count;
};
const Action kDefaults[11] = {
    {{{0x0D, 40, kAlt}, {0x66, 9, kCtrl}}, 2},  // Fullscreen: Alt+Return, Ctrl+F
    {{{0x09, 43, 0}}, 1},                       // Turbo: Tab
    {{{0x40000057, 87, 0}}, 1},                 // VolumeUp: keypad +
    {{{0x40000056, 86, 0}}, 1},                 // VolumeDown: keypad -
    {{{0x66, 9, 0}}, 1},                        // DisplayPerf: F
    {{{0x40000041, 65, 0}}, 1},                 // Rewind: F8
    {{{0x40000040, 64, 0}}, 1},                 // SaveStateMenu: F7
    {{{0x4000003F, 63, 0}}, 1},                 // Scanlines: F6
    {{{0x40000042, 66, 0}}, 1},                 // TurboToggle: F9
    {{{0x6D, 16, kCtrl}}, 1},                   // CaptureMark: Ctrl+M
    {{{0x6C, 15, kCtrl}, {0x40000043, 67, 0}}, 2},  // OpenLauncher: Ctrl+L, F10
};

uint32_t groups(uint32_t m) {
  return ((m & kCtrl) ? kCtrl : 0) | ((m & kAlt) ? kAlt : 0) | ((m & kShift) ? kShift : 0);
}
}  // namespace

void osd_show_toast(const char* text, int duration_ms) {
  if (!text || !text[0]) return;
  std::snprintf(s_toast, sizeof s_toast, "%s", text);
  s_toast_ms = duration_ms > 0 ? duration_ms : 2000;
  std::printf("corvael osd: %s\n", s_toast);
  std::fflush(stdout);
}
const char* osd_last_toast() { return s_toast; }
int osd_last_toast_duration() { return s_toast_ms; }
void osd_set_status_line(const char*) {}
void osd_set_savestate_menu(int mode, int slot) {
  s_menu_mode = mode;
  s_menu_slot = slot;
}
int osd_savestate_menu_mode() { return s_menu_mode; }
int osd_savestate_menu_slot() { return s_menu_slot; }

int get_volume_percent() { return s_volume; }
void set_volume_percent(int p) { s_volume = p < 0 ? 0 : p > 100 ? 100 : p; }
void adjust_volume_percent(int step) { set_volume_percent(s_volume + step); }

int host_hotkey_matches(int action, uint32_t keycode, int32_t scancode, uint32_t modifiers) {
  if (action < 0 || action > 10) return 0;
  const Action& a = kDefaults[action];
  for (int i = 0; i < a.count; ++i) {
    const Binding& b = a.b[i];
    if (groups(b.mods) != groups(modifiers)) continue;
    if (scancode > 0 ? (b.key == keycode || b.scan == scancode) : b.key == keycode) return 1;
  }
  return 0;
}

int host_hotkey_held(int action, const bool* keystate, uint32_t modifiers) {
  if (action < 0 || action > 10 || !keystate) return 0;
  const Action& a = kDefaults[action];
  for (int i = 0; i < a.count; ++i) {
    const Binding& b = a.b[i];
    if (b.scan >= 1 && b.scan <= 511 && keystate[b.scan] && groups(b.mods) == groups(modifiers)) return 1;
  }
  return 0;
}

int rewind_open_menu() {
  osd_show_toast("Rewind is off \xE2\x80\x94 enable it in Settings", 1500);
  return 0;
}
int rewind_menu_is_open() { return 0; }
int rewind_is_mode_disabled() { return 0; }
void rewind_menu_input(int, int, int, int, uint64_t) {}
void rewind_menu_animate(uint64_t) {}
void rewind_frame_step() {}
void rewind_shutdown() {}
int open_game_menu() { return 0; }
void close_game_menu() {}
int game_menu_is_open() { return 0; }
void game_menu_input(int, int) {}
int request_disc_change(int, int) { return 1; }
