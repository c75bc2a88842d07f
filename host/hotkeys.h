#pragma once

#include <string>
// Hotkeys and in-game menu actions: the frame's event pump (keyboard hotkeys, gamepad hot-plug,
// window close), the player-1 pad hotkeys, save and load of the selected slot, the modal loops of
// the SAVE STATES menu and of the paused state, the in-game menu's requests (disc, bindings,
// quit, relaunch) and the orderly shutdown. Also the pause stack and the menu's input-capture
// flag. Main thread only; the menu requests are atomics a menu provider may set from its own
// context.
#include <cstdint>

union SDL_Event;

// Pad hotkey codes of player 1's gamepad: 0 rewind, 1 save-state menu, 2 fast forward (held),
// 3 fast-forward toggle.
struct PadHotkeys {
  uint32_t code[4] = {1272, 2040, 1528, 0};
  uint32_t enable_mask = 0;  // bit n: action n's single-button chord needs no BACK
  bool rewind_extra_enable = false;
  uint32_t held_mask = 0;    // buttons of single-button chords held since their press
  uint32_t reserved_mask = 0;
  bool prev[5] = {};         // previous frame's state: menu chord, actions 0..3
};
extern PadHotkeys g_pad_hotkeys;

// The game configuration's direct shortcut: the action's code becomes 1000 + (1 << button) and
// its enable bit is set, so the single button works without BACK. False (with the message on
// standard error) when the action or the button name is not recognised.
bool apply_direct_shortcut(const char* action, const char* button, uint32_t codes[4]);
// Marks action n (0..3) as enabled in the hotkey enable mask.
void pad_hotkey_enable(int action);
bool pad_hotkey_held(int action, uint32_t code);
// The frame's held and reserved button masks (the reserved ones do not reach player 1's pad).
void pad_hotkey_masks_step();
// The frame's pad hotkeys on their press edges.
void pad_hotkeys_frame();

// 1 when the queue is drained, 0 when a netplay end was handed on, -1 when the program must close
// (the window was closed).
int pump_host_events();
bool host_quit_requested();
void host_quit_clear();

// SAVE STATES menu.
struct SaveStateMenu {
  int mode = 0;               // 0 closed, 1 open
  int slot = 0;               // 0..11
  int32_t open_key = 0;       // key code that opened it; ignored until its key-up
  bool opened_by_hotkey = false;
  bool prev_a = false, prev_x = false, prev_b = false, prev_hotkey = false;
  bool pad_seen = false;      // the pad's buttons were noted since it opened
  int last_dir = 0;
  uint64_t last_step_ms = 0;
};
extern SaveStateMenu g_savestate_menu;
void savestate_menu_toggle(int32_t keycode);
void savestate_slot_action(int save);
void step_savestate_slot(int step);
// Outside a match the menu runs modally; in a match it stays open over the running match (the
// other machines play on), its keys taken by the event pump and its pad buttons stepped each frame.
void run_savestate_menu_loop();
// A key event for the open menu: true when it took it (every key while it is open).
bool savestate_menu_key_event(const SDL_Event& e);
// An event while a match waits for the other machines: the save-states hotkey opens or closes the
// menu and the open menu takes every key, as in the frames that run.
bool savestate_menu_wait_event(const SDL_Event& e);
// Player 1's gamepad on the open menu: one step (a frame, or a pass of the modal loop).
void savestate_menu_pad_step();
void run_paused_loop();
// The disc menu's modal loop: runs while it is open (keys and player 1's gamepad drive it).
void run_game_menu_loop();

// FPS readout (DisplayPerf): -1 undecided, 0 off, 1 on.
extern int g_fps_readout;
void fps_readout_toggle();

// In-game menu requests.
void menu_request_disc(int disc);
// Each answers the request it replaced.
int menu_request_exit(int code);  // 1 quit, 2 back to the launcher, 3 relaunch
int menu_request_bindings_reload();
void apply_menu_requests();
// Every service a running game started, stopped in order (the debug server last); called once the
// run has ended, and by the netplay glue on its own exits.
void shutdown_host_services();
// After the run and its shutdown: a Return to launcher or a relaunch the menu asked for starts the
// program again (its answer is the status when that fails); otherwise `status`.
int finish_process_end(int status);
// The threads of the program other than the caller that still run, each name after a space in
// `names` (when given). Threads a library started for itself (the GL driver's, SDL's) are not
// the program's and are not counted.
int program_threads_running(std::string* names);
// One line on standard error when a thread of the program still runs at the end (with
// --verbose also when none does): registered to run at exit, and called before a relaunch.
void report_threads_at_exit();

// Pause stack (at most 8 named requests; the names are borrowed and must outlive their entry) and
// the menu's input capture. A null name pushes "host"; the veto sees the name and refuses with a
// nonzero answer.
void set_pause_veto(int (*veto)(const char* name));
int push_pause_reason(const char* name);
void pop_pause_reason();
int get_pause_depth();
const char* top_pause_reason();  // null when the stack is empty
int overlay_pause_pushed();       // 1 while the in-game menu's "overlay" pause is pushed
void release_overlay_pause();
void set_ui_input_capture(bool on);
int get_ui_input_capture();
