/*
 * Changes the mounted disc of a multi-disc game, either on direct request or through a small
 * in-game menu. Both routes end in request_disc_change, which checks the roster and netplay,
 * drives the emulated drive, drops rewind history when needed and logs the outcome. The menu must
 * be built once the roster is known, and it exists only for two or more discs. Its callbacks lead
 * back into the public functions here, sharing the selected disc number and the subtitle buffer.
 */
#include "savestate/disc_menu.h"

#include <cstdio>
#include <cstring>

#include "cdrom/cdrom.h"
#include "core/function_entry.h"
#include "netplay/netplay_entry.h"
#include "savestate/osd_menus.h"
#include "savestate/rewind.h"
#include "savestate/runtime_menu.h"

namespace {

int (*s_netplay_probe)() = nullptr;
// An installed probe replaces the netplay_active check entirely.
bool in_netplay() { return s_netplay_probe ? s_netplay_probe() != 0 : netplay_active() != 0; }

DiscTrayRecord s_log[32];
uint64_t s_log_count = 0;

void (*s_observer)(void*, int, const char*) = nullptr;
void* s_observer_user = nullptr;

int s_once_disc = 0;
bool s_once_done = false;

// Keeps the latest 32 records in a ring. Each stores the running count as its sequence number, so
// record 32 overwrites slot 0.
void log_change(int source, int d, int before, int after, int result, int dropped) {
  DiscTrayRecord& r = s_log[s_log_count % 32];
  r = DiscTrayRecord{s_log_count, guest_cycle_now(), uint32_t(source), d, before, after, result, dropped};
  ++s_log_count;
}

int roster_count() { return cdrom_get_roster_count(); }

}  // namespace

// Disc 0 opens the lid, and 1 to n inserts that disc. With fewer than two discs only the lid
// request is accepted. Refused requests are logged too.
int request_disc_change(int d, int source) {
  const int n = roster_count();
  int before = 0, after = 0, result = kDiscOk, dropped = 0;
  if (n < 2) {
    if (d != 0) result = kDiscNoRoster;
    else if (in_netplay()) result = kDiscNetplay;
    else cdrom_open_lid();
  } else {
    before = after = cdrom_get_mounted_disc();
    // The range is tested before netplay, so a bad number gives kDiscOutOfRange even during a
    // netplay session.
    if (d < 0 || d > n) {
      result = kDiscOutOfRange;
    } else if (in_netplay()) {
      result = kDiscNetplay;
    } else if (d == 0) {
      cdrom_open_lid();
    } else {
      const bool ok = cdrom_insert_disc(d);
      after = cdrom_get_mounted_disc();
      if (!ok) {
        // Rewind history is dropped after a failed insert as well as after a real change; putting
        // the same disc back in keeps it.
        dropped = rewind_clear();
        result = kDiscOpenFailed;
      } else if (d == before) {
        osd_savestate_menu_redraw();
      } else {
        dropped = rewind_clear();
        osd_savestate_menu_redraw();
        if (s_observer) s_observer(s_observer_user, d, cdrom_get_roster_path(d));
      }
    }
  }
  log_change(source, d, before, after, result, dropped);
  return result;
}

// Makes at most one automatic request for a given disc number, and returns -1 when it makes none.
// A different number arms it again.
int request_disc_change_once(int d, int wanted) {
  if (d != s_once_disc) s_once_disc = d, s_once_done = false;
  if (d <= 0 || !wanted || s_once_done) return -1;
  if (roster_count() >= 2 && d == cdrom_get_mounted_disc()) return -1;
  // Set before the request, so a failed attempt is not repeated on later calls.
  s_once_done = true;
  return request_disc_change(d, kDiscSourceAuto);
}

void reset_disc_change_once() { s_once_disc = 0, s_once_done = false; }

void set_disc_change_observer(void (*fn)(void*, int, const char*), void* user) {
  s_observer = fn;
  s_observer_user = fn ? user : nullptr;
}

int get_disc_count_if_multi() { return roster_count() >= 2 ? roster_count() : 0; }
int get_mounted_disc_if_multi() { return roster_count() >= 2 ? cdrom_get_mounted_disc() : 0; }
const char* get_disc_path_if_multi(int n) { return roster_count() >= 2 ? cdrom_get_roster_path(n) : nullptr; }

const char* disc_change_reason_name(int code) {
  static const char* const k[] = {"ok", "no_roster", "out_of_range", "netplay", "open_failed"};
  return code >= 0 && code < 5 ? k[code] : "unknown";
}

// Source codes start at 1, hence the shift by one into the table.
const char* disc_change_source_name(int code) {
  static const char* const k[] = {"menu", "hotkey_reinsert", "debug_select", "debug_reinsert", "debug_menu", "auto"};
  return code >= 1 && code <= 6 ? k[code - 1] : "unknown";
}

// Copies the ring in slot order and returns the total ever logged since the last clear, which can
// exceed 32. After 40 entries the oldest one kept is in slot 40 % 32 = 8.
uint64_t get_disc_tray_log(DiscTrayRecord out[32]) {
  if (out) std::memcpy(out, s_log, sizeof s_log);
  return s_log_count;
}

void disc_change_set_netplay_probe(int (*probe)()) { s_netplay_probe = probe; }
void disc_tray_log_clear() {
  std::memset(s_log, 0, sizeof s_log);
  s_log_count = 0;
}

// ---- the disc menu ----------------------------------------------------------------------------

namespace {

constexpr int kCanvasW = 640, kCanvasH = 480;

RuntimeMenu* s_menu = nullptr;
int s_selected = 0;
bool s_enabled = true;
char s_subtitle[64] = "";
uint32_t s_canvas[kCanvasW * kCanvasH];

// The key prefix "media." matters: cb_enabled uses it to grey out disc items during netplay. The
// maximum of the first item is replaced with the roster size in build_game_menu.
RuntimeMenuItem s_items[] = {
    {"media.disc", "Disc", "Selected disc", "Choose a disc, then select Insert disc and resume.", kMenuRange, 1, 2, 1,
     nullptr, 0, nullptr},
    {"media.insert", "Disc", "Insert disc and resume", "Change the disc while keeping your game running.",
     kMenuAction, 0, 0, 0, nullptr, 0, nullptr},
    {"system.resume", "Game", "Resume", "Return to your game without changing discs.", kMenuAction, 0, 0, 0,
     nullptr, 0, nullptr},
};

int cb_get(void*, const RuntimeMenuItem*, int* out) {
  *out = s_selected;
  return 1;
}
int cb_set(void*, const RuntimeMenuItem*, int v) { return game_menu_select_disc(v); }
int cb_enabled(void*, const RuntimeMenuItem* it) {
  if (it->key && std::strncmp(it->key, "media.", 6) == 0) return roster_count() >= 2 && !in_netplay();
  return 1;
}
// Any action other than media.insert closes the menu.
int cb_run(void*, const RuntimeMenuItem* it) {
  if (it->key && std::strcmp(it->key, "media.insert") == 0) game_menu_insert_disc();
  else close_game_menu();
  return 0;
}

void set_subtitle() {
  const int m = cdrom_get_mounted_disc();
  if (m > 0) std::snprintf(s_subtitle, sizeof s_subtitle, "Mounted: Disc %d", m);
  else std::snprintf(s_subtitle, sizeof s_subtitle, "No disc inserted");
}

}  // namespace

void build_game_menu() {
  runtime_menu_destroy(s_menu);
  s_menu = nullptr;
  s_selected = 0;
  s_enabled = true;
  const int n = roster_count();
  // Leaves s_menu null for a single disc, which makes open_game_menu return 0.
  if (n < 2) return;
  s_items[0].maximum = n;
  RuntimeMenuDefinition d{};
  d.title = "Game menu";
  d.subtitle = s_subtitle;
  d.items = s_items;
  d.item_count = 3;
  d.get_value = cb_get;
  d.set_value = cb_set;
  d.run_action = cb_run;
  d.is_enabled = cb_enabled;
  d.platform = "psx";
  d.accept_label = "Enter / Cross";
  d.back_label = "Esc / Circle";
  s_menu = runtime_menu_create(&d);
}

int open_game_menu() {
  if (!s_menu || !s_enabled || in_netplay()) return 0;
  set_subtitle();
  const int m = cdrom_get_mounted_disc();
  // Starts on the mounted disc, or on disc 1 when the drive is empty.
  s_selected = m > 0 ? m : 1;
  runtime_menu_open(s_menu);
  runtime_menu_set_message(s_menu, nullptr);
  return 1;
}

void close_game_menu() { runtime_menu_close(s_menu); }
int game_menu_is_open() { return runtime_menu_is_open(s_menu); }

void game_menu_input(int button, int repeat) {
  if (!s_menu || button < 0 || button > 6) return;
  runtime_menu_input(s_menu, button, 1, repeat);
}

int game_menu_select_disc(int n) {
  if (!runtime_menu_is_open(s_menu) || n < 1 || n > roster_count() || in_netplay()) return 0;
  s_selected = n;
  return 1;
}

// Closes the menu only on success. Otherwise it stays open with a message, so another disc can be
// chosen.
int game_menu_insert_disc() {
  if (!runtime_menu_is_open(s_menu)) return 0;
  const int r = request_disc_change(s_selected, kDiscSourceMenu);
  if (r == kDiscOk) {
    close_game_menu();
    return 1;
  }
  // The drive may be empty after the attempt, so the subtitle must not go on naming a mounted
  // disc.
  if (cdrom_get_mounted_disc() <= 0) std::snprintf(s_subtitle, sizeof s_subtitle, "No disc inserted");
  runtime_menu_set_message(s_menu, r == kDiscOpenFailed
                                       ? "Could not open that disc. Check its image files and try again."
                                       : "Disc changes are unavailable in this game mode.");
  return 0;
}

int game_menu_selected_disc() { return s_selected; }

void set_game_menu_enabled(int flag) {
  s_enabled = flag != 0;
  if (!s_enabled) close_game_menu();
}

const char* game_menu_subtitle() { return s_subtitle; }
const char* game_menu_message() { return runtime_menu_message(s_menu); }

// The returned pixels point to the static canvas, which the next call overwrites. When the menu is
// closed it returns 0 and leaves the outputs untouched.
int game_menu_draw(const uint32_t** pixels, int* width, int* height) {
  if (!runtime_menu_is_open(s_menu)) return 0;
  for (uint32_t& p : s_canvas) p = 0xFF10151Cu;
  runtime_menu_draw_soft(s_menu, s_canvas, kCanvasW, kCanvasH, kCanvasW * 4);
  if (pixels) *pixels = s_canvas;
  if (width) *width = kCanvasW;
  if (height) *height = kCanvasH;
  return 1;
}
