#pragma once
// Hooks through which the in-game menu provider reaches the host: the frame callback that draws
// over presented frames (it may run on a rendering thread), the event filter, the provider record
// and a spare host pointer, the two change masks over the menu's display settings, and the
// command line text of a relaunch.
#include <cstdint>

#include "host/launcher_host.h"

union SDL_Event;

// The in-game menu's display settings, thirteen 32-bit fields compared in this order.
struct MenuDisplayState {
  int32_t fullscreen;
  int32_t texture_filter;
  int32_t fmv_filter;
  int32_t scanlines;
  int32_t scanline_strength_pct;
  int32_t smooth_presentation;
  int32_t dynamic_resolution;
  int32_t frame_generation;
  int32_t frame_interpolation;
  int32_t internal_resolution;
  int32_t internal_scale;
  int32_t render_thread;
  int32_t present_thread;
};
static_assert(sizeof(MenuDisplayState) == 13 * 4, "thirteen 32-bit fields");

// Bit 0 fullscreen, 1 texture filter, 2 FMV filter, 3 scanlines or strength, 4 smooth
// presentation, 5 dynamic resolution, 6 frame generation. 0 when either record is null.
uint32_t diff_display_state(const MenuDisplayState* old_state, const MenuDisplayState* new_state);
// Bit 0 frame interpolation, 1 resolution or internal scale, 2 render or present thread.
uint32_t diff_display_state_tail(const MenuDisplayState* old_state, const MenuDisplayState* new_state);

// ---- Menu frame callback --------------------------------------------------------------------------
// IMPORTANT: run_menu_frame_callback may run on a rendering thread while the main thread replaces
// the callback: the record is exchanged atomically and the old one is freed only once no reader
// holds it. A replacement made from inside the running callback returns 1 and leaves the running
// record allocated (it cannot be freed under its own caller); otherwise 0 after the old record is
// freed. 0 also on an allocation failure, the old callback staying in place.
using MenuFrameFn = void (*)(int width, int height, void* user_data);
int set_menu_frame_callback(MenuFrameFn fn, void* user_data);
bool has_menu_frame_callback();
void run_menu_frame_callback(int width, int height);

// ---- Event filter and provider --------------------------------------------------------------------
using MenuEventFilterFn = int (*)(const SDL_Event* event, void* user_data);
void set_menu_event_filter(MenuEventFilterFn fn, void* user_data);
// False for a null event or without a filter, else whether the filter answered nonzero.
bool menu_event_filter_consumes(const SDL_Event* event);

// ---- In-game menu host table --------------------------------------------------------------------
struct SDL_Window;

// The in-game menu reads and changes these settings as one record (word 0 fullscreen mode, 1
// texture filter, 2 FMV filter, 5 linear filter, 11 render thread; the rest the menu passes
// through unchanged).
using GameMenuSettings = MenuDisplayState;

// What the host offers an in-game menu provider. No slot takes user data; a null slot means the
// operation is missing. Operations answer refusals with -1, queries with 0.
struct GameMenuHostOps {
  uint32_t version;  // 1
  int (*set_pause)(int on);                 // 0 refused (netplay), 1 stored
  int (*netplay_active)();
  void (*read_settings)(GameMenuSettings* out);
  // Change flags: bit 0 frame interpolation, bit 1 resolution or scale, bit 2 render or present
  // thread (restart-only settings that differ from the start and from now); bit 31 when a netplay
  // match defers a texture filter, FMV filter, dynamic resolution or frame generation change.
  int (*apply_settings)(const GameMenuSettings* settings);
  int (*change_mod)(const char* package, const char* feature, const char* option_key, const char* value);
  int (*reload_bindings)();                 // the previous request
  int (*request_exit)(int code);            // 0 quit, 1 back to the launcher, 2 quick restart
  int (*disc_count)();                      // 0 unless two or more discs
  int (*current_disc)();
  const char* (*disc_name)(int n);
  int (*insert_disc)(int n);                // 0 requested, -1 out of range, 3 netplay
  void (*refresh_launcher_host_config)(LauncherHostConfig* config);
  int (*fill_settings_form)(void* form);
  int (*apply_settings_form)(const void* form);
  void* reserved;                           // left null
  uint32_t needs_several_discs;             // nonzero: attach only with two or more discs
};

// A menu provider record starts with its interface version (only 1 is accepted). The host
// calls attach once the game window exists, passes every SDL event to event before its own
// handling (an event answered nonzero is not handled further), asks is_open every frame and
// calls frame as the last drawing step of each presented frame (on the thread that presents).
struct MenuProvider {
  uint32_t version;
  const char* name;
  void* user_data;
  int (*attach)(void* user_data, SDL_Window* window, void* gl_context, const GameMenuHostOps* host);
  int (*event)(void* user_data, const SDL_Event* event);
  int (*is_open)(void* user_data);
  void (*set_open)(void* user_data, int open);
  void (*frame)(void* user_data, int width, int height);
  void (*detach)(void* user_data);
};
using GameMenuProvider = MenuProvider;
// Null detaches; a record of another version is refused (false) and nothing changes.
bool attach_menu_provider(const MenuProvider* provider);
const MenuProvider* get_menu_provider();
void set_menu_host_pointer(void* p);
void* get_menu_host_pointer();

// ---- Relaunch command line ------------------------------------------------------------------------
// The arguments joined by single spaces in one malloc'd string (free with std::free; empty for
// argc <= 0; null when the allocation fails). An argument without blanks (space, tab, newline,
// vertical tab) or double quotes is copied as it is; any other one (a null entry counts as empty)
// is quoted so that a command-line parser reads the same argument back: inner quotes become \",
// backslashes before a quote or before the closing quote are doubled, other backslashes stay.
char* build_command_line(int argc, const char* const* argv);
