#pragma once
#include <cstddef>
#include <cstdint>
// Save-state services the core and the host call, and stand-ins for the layers around them.
struct CpuContext;

// The state image and the slots are real (state_image.h, slots.h); the rest of this header stands in
// for the layers that are not built yet.
#include "savestate/slots.h"
#include "savestate/state_image.h"

// Rewind's capture step at every safe point (rewind is not built: nothing happens).
void rewind_safe_point_step(CpuContext* ctx, uint32_t pc);

// Host and texture-replacement services the slot runner calls. Until the on-screen layer exists a
// save-state toast is an ordinary toast; after a load nothing more needs re-applying (no mod plan,
// no GPU renderer copy beyond the one the load wrote); no texture pack means no residency chunk.
void show_savestate_toast(int kind, int slot, const char* message);
void host_slot_result_toast(int is_load, int slot, int ok);
void after_savestate_load();
int hd_save_chunk(uint8_t** data, size_t* size);
int hd_load_chunk(const uint8_t* data, size_t size);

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
