#pragma once
#include <cstdint>
// Neutral stand-ins for the save-state services the core calls until save states land.
struct CpuContext;

// Writes a save requested before the game was entered (none can be requested yet).
void savestate_run_deferred_save(CpuContext* ctx);
// Safe-point services: pending save/load requests and the rewind capture step (none pending).
void savestate_run_requests(CpuContext* ctx, uint32_t pc);
void rewind_safe_point_step(CpuContext* ctx, uint32_t pc);

// Slot names of multi-disc games carry the disc number (0 = no suffix). Kept for the save-state
// layer to read; nothing else happens yet.
void savestate_set_disc_suffix(int32_t disc);
int32_t savestate_get_disc_suffix();

// ---- On-screen layer, menus and the hotkey map --------------------------------------------------
// Until the on-screen layer exists a toast is a line on standard output ("corvael osd: text"); the
// last one is kept for tests.
void osd_show_toast(const char* text, int duration_ms);
const char* osd_last_toast();
int osd_last_toast_duration();
void osd_set_status_line(const char* text);
// The SAVE STATES menu display: mode 1 open, 0 closed; the selected slot 0..11.
void osd_set_savestate_menu(int mode, int slot);
int osd_savestate_menu_mode();
int osd_savestate_menu_slot();
// Host volume 0..100.
int get_volume_percent();
void set_volume_percent(int percent);
void adjust_volume_percent(int step);

// Hotkey actions of the keymap: 0 Fullscreen, 1 Turbo, 2 VolumeUp, 3 VolumeDown, 4 DisplayPerf,
// 5 Rewind, 6 SaveStateMenu, 7 Scanlines, 8 TurboToggle, 9 CaptureMark, 10 OpenLauncher. The map
// holds the default keys (config.ini is not read yet). Keys are SDL key codes and scan codes,
// modifiers SDL modifier bits.
int host_hotkey_matches(int action, uint32_t keycode, int32_t scancode, uint32_t modifiers);
int host_hotkey_held(int action, const bool* keystate, uint32_t modifiers);

// Save-state slots: none exists and no request can be made yet.
int savestate_slot_exists(int slot);
int request_save_slot(int slot);
int request_load_slot(int slot);
int savestate_is_mode_disabled();
// Rewind and the built-in disc menu (neither is built: nothing opens).
int rewind_open_menu();
int rewind_menu_is_open();
int rewind_is_mode_disabled();
void rewind_menu_input(int left, int right, int confirm, int close, uint64_t now_ms);
void rewind_menu_animate(uint64_t now_ms);
void rewind_frame_step();
void rewind_shutdown();
int open_game_menu();
void close_game_menu();
int game_menu_is_open();
void game_menu_input(int button, int repeat);
// Disc change: 0 accepted, else a reason code (no disc roster yet: refused).
int request_disc_change(int disc, int source);
