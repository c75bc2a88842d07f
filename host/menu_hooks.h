#pragma once
// Hooks through which the in-game menu provider reaches the host: the frame callback that draws
// over presented frames (it may run on a rendering thread), the event filter, the provider record
// and a spare host pointer, the two change masks over the menu's display settings, and the
// command line text of a relaunch.
#include <cstdint>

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

// A provider record starts with its interface version (only 1 is accepted).
struct MenuProvider {
  int32_t version;
  const char* name;
  void* user_data;
  int (*start)(void* user_data);
  int (*handle_event)(const SDL_Event* event, void* user_data);
  void (*frame)(int width, int height, void* user_data);
  int (*is_open)(void* user_data);
  int32_t default_selection;
};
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
