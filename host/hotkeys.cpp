// Event pump, keyboard and pad hotkeys, the SAVE STATES menu and paused loops, menu requests and
// the orderly shutdown.
#include "host/hotkeys.h"

#include "host/dynres.h"

#include <SDL3/SDL.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "cdrom/cdrom.h"
#include "config/env_table.h"
#include "core/fatal.h"
#include "core/start_notes.h"
#include "core/run_loop.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "debug/server.h"
#include "host/audio_out.h"
#include "host/cmdline.h"
#include "host/data_paths.h"
#include "host/fast_forward.h"
#include "host/frame_stats.h"
#include "host/game_menu_host.h"
#include "host/gl_hooks.h"
#include "host/host_window.h"
#include "host/input_mapping.h"
#include "host/introspection.h"
#include "host/keybinds.h"
#include "host/menu_hooks.h"
#include "host/mouse_capture.h"
#include "host/netplay_glue.h"
#include "host/pad_input.h"
#include "host/present.h"
#include "host/relaunch.h"
#include "host/rumble.h"
#include "host/video_setup.h"
#include "net/knet_account.h"
#include "netplay/netplay_match.h"
#include "netplay/netplay_entry.h"
#include "savestate/savestate_services.h"
#include "spu_sio/memcard.h"

// Turns keyboard, window and gamepad input into host actions, and holds the run in modal loops
// while the save state menu, the game menu or a pause is up. Key events come through
// pump_host_events, pad chords through pad_hotkeys_frame; both open the same menus, whose loops
// then read the events themselves. Requests from the in-game menu wait in atomics until
// apply_menu_requests carries them out. Every way out sets s_quit, which the loops watch through
// host_quit_requested. A menu that wants the program started again also sets s_process_end, which
// finish_process_end consumes after the run.
PadHotkeys g_pad_hotkeys;
SaveStateMenu g_savestate_menu;
int g_fps_readout = -1;

namespace {

// Action numbers handed to host_hotkey_matches through hk. They are separate from the pad actions
// 0 to 3, which index g_pad_hotkeys.code.
enum : int { kFullscreen = 0, kVolumeUp = 2, kVolumeDown = 3, kDisplayPerf = 4, kRewind = 5, kSaveStateMenu = 6,
             kScanlines = 7, kTurboToggle = 8, kCaptureMark = 9, kOpenLauncher = 10 };
constexpr uint32_t kBack = SDL_GAMEPAD_BUTTON_BACK;

// Latched by a window close, an exit signal or a menu exit; it stays set until host_quit_clear.
bool s_quit;
// What follows the end of the run that a menu asked for: the process ends, or starts again.
enum class ProcessEnd { kNone, kLauncher, kRelaunch };
ProcessEnd s_process_end = ProcessEnd::kNone;
// A nonzero answer refuses the pause; null means nothing is refused.
int (*s_pause_veto)(const char* name);
// Holds the callers' pointers, not copies, so a name has to outlive its entry.
const char* s_pause_stack[8];
int s_pause_depth;
bool s_ui_capture;
// True while the overlay's own entry is on the pause stack, so that it is pushed once and popped
// once however often apply_menu_requests runs.
bool s_paused_by_overlay;
// One-place mailboxes where 0 means no request. A second request before the next
// apply_menu_requests replaces the first.
std::atomic<int> s_pending_disc{0}, s_pending_exit{0}, s_bindings_changed{0};

// Fetched anew at each use, since a hot-plug can change the pad in slot 0. Null when there is
// none.
SDL_Gamepad* player1_pad() { return g_pad_slots[0].pad.load(); }

// A null pad reads as nothing pressed, so callers need no check of their own.
bool button(SDL_Gamepad* pad, int b) { return pad && SDL_GetGamepadButton(pad, (SDL_GamepadButton)b); }

void toast(const char* text, int ms) { osd_show_toast(text, ms); }

// The slot is kept, so the next opening starts on the slot last chosen.
void close_savestate_menu(bool with_toast) {
  g_savestate_menu.mode = 0;
  osd_set_savestate_menu(0, g_savestate_menu.slot);
  if (with_toast) toast("Save states closed", 800);
}

// Closes every slot before assigning again, so none keeps hold of a pad that has gone.
void reassign_all() {
  for (int i = 0; i < kPadSlots; ++i) close_pad_slot(i);
  assign_gamepads();
}

// Quit and gamepad hot-plug inside the modal loops.
bool modal_common_event(const SDL_Event& e) {
  // True means the event is dealt with. The caller must still look at s_quit, because a close
  // request also returns true.
  if (e.type == SDL_EVENT_QUIT || e.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED) {
    // A match ends with its reason (the other players are told, the program exits).
    if (netplay_active()) netplay_end("sdl_window_close");
    set_exit_origin("sdl_window_close");
    s_quit = true;
    return true;
  }
  if (e.type == SDL_EVENT_GAMEPAD_ADDED) {
    assign_gamepads();
    return true;
  }
  if (e.type == SDL_EVENT_GAMEPAD_REMOVED) {
    reassign_all();
    return true;
  }
  return false;
}

// Redraws the held picture and sleeps.
void modal_frame(int sleep_ms) {
  rewind_menu_animate(SDL_GetTicks());
  if (g_host_window) {
    g_present.re_present = 1;
    frame_present();
  }
  SDL_Delay((uint32_t)sleep_ms);
}

void leave_modal() {
  mouse_capture_reset();
  set_input_suppression_window();
  dynres_request_savestate_hold();  // the frames around a menu or pause say nothing about load
}

void toggle_fullscreen() {
  if (!g_host_window) return;
  // Any mode other than 0 counts as fullscreen here, so the toggle goes back to windowed from all
  // of them.
  const int target = g_window_mode == 0 ? 1 : 0;
  if (set_window_fullscreen_mode(g_host_window, target) != 0) {
    toast("Fullscreen change failed", 1500);
    return;
  }
  toast(target ? "Fullscreen" : "Windowed", 1500);
}

void volume_step(int step) {
  adjust_volume_percent(step);
  audio_set_volume_percent(get_volume_percent());
}

// F6: the presenter's scanlines, through the same switch the settings menu and the debug server
// use. Only the OpenGL presenter draws them.
void scanlines_toggle() {
  if (!host_gl().set_scanlines) {
    toast("Scanlines need the OpenGL renderer", 1500);
    return;
  }
  float strength = 0.5f;
  // Reads the strength together with the state and passes it back below, so switching off and on
  // does not lose a strength set elsewhere.
  const int on = host_get_scanlines(&strength) ? 0 : 1;
  host_set_scanlines(on, strength);
  toast(on ? "Scanlines on" : "Scanlines off", 1200);
}

void disc_reinsert() {
  if (!cdrom_disc_mounted()) {
    toast("No disc to reinsert", 1500);
    return;
  }
  // The match test comes first, so during a match no disc request is made at all.
  if (netplay_active() || request_disc_change(0, 2) != 0) toast("Disc changes are unavailable in this game mode.", 1500);
  else toast("CD reinsert", 1500);
}

bool is_ctrl_c(const SDL_KeyboardEvent& k) { return k.key == SDLK_C && (k.mod & SDL_KMOD_CTRL); }

bool hk(int action, const SDL_KeyboardEvent& k) {
  return host_hotkey_matches(action, (uint32_t)k.key, (int32_t)k.scancode, (uint32_t)k.mod) != 0;
}

// Keys of the open disc menu as menu buttons; -1 for keys it ignores.
int disc_menu_button(const SDL_KeyboardEvent& k) {
  // Tested before the fixed keys, so a launcher hotkey bound to an arrow or Return still gives 0
  // and not that key's menu button.
  if (hk(kOpenLauncher, k)) return 0;
  switch (k.key) {
    case SDLK_ESCAPE:
    case SDLK_BACKSPACE: return 1;
    case SDLK_UP: return 2;
    case SDLK_DOWN: return 3;
    case SDLK_LEFT: return 4;
    case SDLK_RIGHT: return 5;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
    case SDLK_SPACE: return 6;
    default: return -1;
  }
}

}  // namespace

// ---- pad hotkeys -----------------------------------------------------------------------------

bool apply_direct_shortcut(const char* action, const char* button_name, uint32_t codes[4]) {
  // The position in this table is the pad action number: it indexes g_pad_hotkeys.code and the
  // bits of enable_mask.
  static const char* const kActions[4] = {"rewind", "save_state_menu", "fast_forward", "fast_forward_toggle"};
  int index = -1;
  for (int i = 0; i < 4; ++i)
    if (action && !std::strcmp(action, kActions[i])) index = i;
  const SDL_GamepadButton b = button_name ? SDL_GetGamepadButtonFromString(button_name) : SDL_GAMEPAD_BUTTON_INVALID;
  // Buttons above 25 are refused because pad_hotkey_held takes masks of 26 bits. An accepted
  // button becomes 1000 plus its bit: button 4 gives 1000 + 16 = 1016.
  if (index < 0 || b == SDL_GAMEPAD_BUTTON_INVALID || (int)b > 25) {
    std::fprintf(stderr, "corvael: [controller] direct_shortcut '%s' / button '%s' not recognised; ignored\n",
                 action ? action : "", button_name ? button_name : "");
    return false;
  }
  (codes ? codes : g_pad_hotkeys.code)[index] = 1000u + (1u << (int)b);
  // A game that names a direct shortcut means the one button: its chord needs no BACK.
  pad_hotkey_enable(index);
  return true;
}

void pad_hotkey_enable(int action) {
  // An enabled action may fire from its single button without BACK; see pad_hotkey_held.
  if (action >= 0 && action < 4) g_pad_hotkeys.enable_mask |= 1u << action;
  if (action == 0) g_pad_hotkeys.rewind_extra_enable = true;
}

namespace {
bool action_enabled(int action) {
  if (action < 0 || action > 3 || !(g_pad_hotkeys.enable_mask >> action & 1)) return false;
  // Rewind needs its extra flag besides the mask bit, and loses its single button while the mode
  // has rewind disabled.
  if (action == 0) return g_pad_hotkeys.rewind_extra_enable && !rewind_is_mode_disabled();
  return true;
}
// Clearing the lowest set bit leaves 0 for a power of two: 8 & 7 is 0, while 12 & 11 is 8. Zero
// itself is refused.
bool single_bit(uint32_t m) { return m && !(m & (m - 1)); }
}  // namespace

// Tells whether the binding in code is held on player 1's pad. Codes 1 to 26 mean BACK with button
// code - 1, codes 100 to 111 BACK with one direction of an axis, and codes above 1000 a mask of
// buttons that must all be down. Other codes are never held.
bool pad_hotkey_held(int action, uint32_t code) {
  SDL_Gamepad* pad = player1_pad();
  if (!pad || code == 0 || code == 1000 || (int32_t)code < 0) return false;
  const bool back = button(pad, kBack);
  if (code >= 1 && code <= 26) return back && button(pad, (int)code - 1);
  if (code >= 100 && code <= 111) {
    // Two codes per axis, odd for the positive side: 100 is axis 0 below -16000, 101 is axis 0
    // above 16000, 103 is axis 1 above 16000.
    const int axis = (int)(code - 100) / 2;
    const int v = SDL_GetGamepadAxis(pad, (SDL_GamepadAxis)axis);
    return back && ((code & 1) ? v > 16000 : v < -16000);
  }
  if (code <= 1000) return false;
  const uint32_t mask = code - 1000;
  if (mask >> 26) return false;
  // A single button would clash with normal play, so it needs BACK unless its action is enabled. A
  // mask of two or more buttons needs neither.
  if (single_bit(mask) && !action_enabled(action) && !back) return false;
  for (int b = 0; b < 26; ++b)
    if ((mask >> b & 1) && !button(pad, b)) return false;
  return true;
}

// Works out which buttons are reserved for hotkeys and publishes them in g_pad_reserved_buttons.
void pad_hotkey_masks_step() {
  PadHotkeys& h = g_pad_hotkeys;
  uint32_t bound = 0;
  for (int a = 0; a < 4; ++a) {
    const uint32_t c = h.code[a];
    // Only enabled single-button bindings reserve their button outright; chords are left out.
    if (c > 1000 && single_bit(c - 1000) && (c - 1000) < (1u << 26) && action_enabled(a)) bound |= c - 1000;
  }
  uint32_t current = 0;
  if (SDL_Gamepad* pad = player1_pad())
    for (int b = 0; b < 26; ++b)
      if (button(pad, b)) current |= 1u << b;
  // A button held while bound stays reserved until it is released, even if its binding goes away
  // meanwhile. With bit 16 held and bound then dropping to 0, 16 & (0 | 16) is still 16; after the
  // release it is 0.
  h.held_mask = current & (bound | h.held_mask);
  h.reserved_mask = h.held_mask | bound;
  g_pad_reserved_buttons = h.reserved_mask;
}

// Acts on the press of a chord, not on its being held, by comparing with prev. Place 0 of prev is
// the game menu chord, places 1 to 4 are the actions 0 to 3.
void pad_hotkeys_frame() {
  SDL_Gamepad* pad = player1_pad();
  if (!pad) return;
  PadHotkeys& h = g_pad_hotkeys;
  const bool chord = button(pad, kBack) && button(pad, SDL_GAMEPAD_BUTTON_LEFT_STICK);
  // A run without a window counts as focused.
  const bool focus = !g_host_window || (SDL_GetWindowFlags(g_host_window) & SDL_WINDOW_INPUT_FOCUS);
  // The chord is ignored while the save state or rewind menu is up, but prev still records it, so
  // a chord held until that menu closes does not then open this one.
  if (chord && !h.prev[0] && focus && !g_savestate_menu.mode && !rewind_menu_is_open()) open_game_menu();
  h.prev[0] = chord;
  for (int a = 0; a < 4; ++a) {
    const bool held = h.code[a] && pad_hotkey_held(a, h.code[a]);
    const bool edge = held && !h.prev[a + 1];
    h.prev[a + 1] = held;
    // Action 2 has no branch below; its press is only recorded.
    if (!edge) continue;
    if (a == 1 && !rewind_menu_is_open()) {
      mouse_capture_reset();
      if (g_savestate_menu.mode) {
        close_savestate_menu(true);
      } else {
        g_savestate_menu.mode = 1;
        // Makes the first savestate_menu_pad_step take stock of the buttons held, so the opening
        // chord does not act inside the menu.
        g_savestate_menu.pad_seen = false;
        g_savestate_menu.opened_by_hotkey = true;
        // No key opened the menu, so there is no key press to ignore.
        g_savestate_menu.open_key = 0;
        osd_set_savestate_menu(1, g_savestate_menu.slot);
      }
    } else if (a == 0 && !rewind_menu_is_open()) {
      mouse_capture_reset();
      rewind_open_menu();
    } else if (a == 3) {
      fast_forward_toggle();
    }
  }
}

// ---- event pump ------------------------------------------------------------------------------

// An exit signal during the run stops it like a closed window.
bool host_quit_requested() {
  // The signal is copied into s_quit so that code testing s_quit directly sees it too.
  if (!s_quit && signal_stop_requested()) s_quit = true;
  return s_quit;
}
void host_quit_clear() { s_quit = false; }

void fps_readout_toggle() {
  fps_readout_set(!fps_readout_on());
  toast(fps_readout_on() ? "FPS readout on" : "FPS readout off", 1500);
}

void savestate_menu_toggle(int32_t keycode) {
  mouse_capture_reset();
  if (rewind_menu_is_open()) return;
  if (g_savestate_menu.mode) {
    close_savestate_menu(true);
    return;
  }
  // Remembered so that savestate_menu_key_event ignores this key until it is released; otherwise
  // the press that opened the menu could also close it.
  g_savestate_menu.open_key = keycode;
  g_savestate_menu.opened_by_hotkey = true;
  g_savestate_menu.mode = 1;
  g_savestate_menu.pad_seen = false;
  osd_set_savestate_menu(1, g_savestate_menu.slot);
}

// Returns -1 as soon as the window is to close, leaving later events in the queue, and 1 once the
// queue is empty.
int pump_host_events() {
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    // Mouse capture and the menu filter see each event first; what either consumes reaches no
    // hotkey.
    if (mouse_capture_event(&e) || menu_event_filter_consumes(&e)) continue;
    if (e.type == SDL_EVENT_QUIT || e.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED) {
      if (netplay_active()) netplay_end("sdl_window_close");
      set_exit_origin("sdl_window_close");
      s_quit = true;
      return -1;
    }
    if (e.type == SDL_EVENT_GAMEPAD_ADDED) {
      assign_gamepads();
      continue;
    }
    if (e.type == SDL_EVENT_GAMEPAD_REMOVED) {
      // A pad that fills no slot can go without disturbing the others.
      for (int i = 0; i < kPadSlots; ++i)
        if (g_pad_slots[i].instance == (int32_t)e.gdevice.which) {
          reassign_all();
          break;
        }
      continue;
    }
    // In a match the open SAVE STATES menu takes the keys here; elsewhere its modal loop does.
    if (netplay_active() && savestate_menu_key_event(e)) continue;
    if (e.type != SDL_EVENT_KEY_DOWN) continue;
    const SDL_KeyboardEvent& k = e.key;
    if (game_menu_is_open()) {
      game_menu_input(disc_menu_button(k), k.repeat ? 1 : 0);
      continue;
    }
    // A held key repeats just the volume steps and the disc reinsert. The toggles would flip back
    // and forth.
    if (k.repeat) {
      if (is_ctrl_c(k)) disc_reinsert();
      else if (hk(kVolumeUp, k)) volume_step(5);
      else if (hk(kVolumeDown, k)) volume_step(-5);
      continue;
    }
    if (hk(kOpenLauncher, k) && !g_savestate_menu.mode && !rewind_menu_is_open()) {
      if (open_game_menu()) continue;
      // No menu in this run (PSX_OVERLAY=0, or a build without it): say so instead of doing nothing.
      if (!attached_menu_provider() && !game_menu_is_open()) {
        const char* overlay = env_raw(EnvVar::PSX_OVERLAY);
        toast(overlay && overlay[0] == '0' ? "In-game menu is off (PSX_OVERLAY=0)" : "In-game menu unavailable", 2000);
      }
    }
    // One press does one thing: where two actions share a key, the earlier branch wins.
    if (hk(kRewind, k)) {
      mouse_capture_reset();
      rewind_open_menu();
    } else if (hk(kSaveStateMenu, k)) {
      savestate_menu_toggle((int32_t)k.key);
    } else if (is_ctrl_c(k)) {
      disc_reinsert();
    } else if (hk(kTurboToggle, k)) {
      fast_forward_toggle();
    } else if (hk(kCaptureMark, k)) {
      toast("Capture mark needs a debug-tools build", 2000);
    } else if (hk(kDisplayPerf, k)) {
      fps_readout_toggle();
    } else if (hk(kScanlines, k)) {
      scanlines_toggle();
    } else if (hk(kVolumeUp, k)) {
      volume_step(5);
    } else if (hk(kVolumeDown, k)) {
      volume_step(-5);
    } else if (hk(kFullscreen, k)) {
      toggle_fullscreen();
    }
  }
  return 1;
}

// ---- save and load -------------------------------------------------------------------------------

void step_savestate_slot(int step) {
  // Adding 12 after the first remainder keeps a step below zero in range: slot 0 with step -1
  // gives -1, then 11. Slot 11 with step 1 gives 0.
  g_savestate_menu.slot = ((g_savestate_menu.slot + step) % 12 + 12) % 12;
  osd_set_savestate_menu(g_savestate_menu.mode, g_savestate_menu.slot);
}

void savestate_slot_action(int save) {
  const int slot = g_savestate_menu.slot;
  // This test covers both offline play and matches, before either path is taken.
  if (savestate_is_mode_disabled()) {
    toast("Save states are unavailable in this game mode", 1800);
    return;
  }
  // In a match only the host saves or loads, and every machine does it at one tick.
  if (netplay_active()) {
    if (!netplay_is_host()) {
      toast("Save states are host-only in netplay", 1800);
      return;
    }
    // The menu stays open when the request is refused, so the player can choose another slot.
    if ((save ? netplay_save_slot(slot) : netplay_load_slot(slot)) && g_savestate_menu.mode) close_savestate_menu(false);
    return;
  }
  bool requested;
  if (save) {
    requested = request_save_slot(slot) != 0;
  } else {
    if (!savestate_slot_exists(slot)) {
      char text[32];
      // Slots count from 0 inside and from 1 on screen.
      std::snprintf(text, sizeof text, "Slot %d is empty", slot + 1);
      toast(text, 1200);
      return;
    }
    mouse_capture_reset();
    set_input_suppression_window();
    requested = request_load_slot(slot) != 0;
  }
  if (requested && g_savestate_menu.mode) close_savestate_menu(false);
}

bool savestate_menu_key_event(const SDL_Event& e) {
  SaveStateMenu& m = g_savestate_menu;
  // False lets the event go on to others. While the menu is open every key event returns true,
  // also keys that do nothing, so none triggers a hotkey behind it.
  if (!m.mode || (e.type != SDL_EVENT_KEY_DOWN && e.type != SDL_EVENT_KEY_UP)) return false;
  if (e.type == SDL_EVENT_KEY_UP) {
    if (m.open_key && (int32_t)e.key.key == m.open_key) m.open_key = 0;
    return true;
  }
  const SDL_KeyboardEvent& k = e.key;
  if (k.repeat || (m.open_key && (int32_t)k.key == m.open_key)) return true;
  const SDL_Keycode c = k.key;
  // Keys 1 to 9 choose slots 0 to 8; then 0, minus and equals choose 9, 10 and 11, following the
  // keyboard row.
  if (c >= SDLK_1 && c <= SDLK_9) {
    m.slot = (int)(c - SDLK_1);
    osd_set_savestate_menu(m.mode, m.slot);
  } else if (c == SDLK_0 || c == SDLK_MINUS || c == SDLK_EQUALS) {
    m.slot = c == SDLK_0 ? 9 : c == SDLK_MINUS ? 10 : 11;
    osd_set_savestate_menu(m.mode, m.slot);
  } else if (hk(kSaveStateMenu, k) || c == SDLK_ESCAPE || c == SDLK_BACKSPACE) {
    close_savestate_menu(true);
  } else if (c == SDLK_LEFT || c == SDLK_UP) {
    step_savestate_slot(-1);
  } else if (c == SDLK_RIGHT || c == SDLK_DOWN) {
    step_savestate_slot(1);
  } else if (c == SDLK_RETURN || c == SDLK_SPACE) {
    // Return or Space loads; with Shift held it saves.
    savestate_slot_action((k.mod & SDL_KMOD_SHIFT) ? 1 : 0);
  } else if (c == SDLK_L) {
    savestate_slot_action(0);
  } else if (c == SDLK_S) {
    savestate_slot_action(1);
  }
  return true;
}

bool savestate_menu_wait_event(const SDL_Event& e) {
  // An open menu gets the event whole. A closed one reacts to a fresh press of its own key alone,
  // and not over the game menu.
  if (g_savestate_menu.mode) return savestate_menu_key_event(e);
  if (e.type != SDL_EVENT_KEY_DOWN || e.key.repeat || !hk(kSaveStateMenu, e.key) || game_menu_is_open()) return false;
  savestate_menu_toggle((int32_t)e.key.key);
  return true;
}

// Called repeatedly while the menu is open; buttons act on their press, directions repeat while
// held.
void savestate_menu_pad_step() {
  SaveStateMenu& m = g_savestate_menu;
  if (!m.mode) return;
  SDL_Gamepad* pad = player1_pad();
  const int lx = pad ? SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTX) : 0;
  const bool prev = button(pad, SDL_GAMEPAD_BUTTON_DPAD_LEFT) || button(pad, SDL_GAMEPAD_BUTTON_DPAD_UP) || lx < -16000;
  const bool next = button(pad, SDL_GAMEPAD_BUTTON_DPAD_RIGHT) || button(pad, SDL_GAMEPAD_BUTTON_DPAD_DOWN) || lx > 16000;
  const bool a = button(pad, SDL_GAMEPAD_BUTTON_SOUTH), x = button(pad, SDL_GAMEPAD_BUTTON_WEST),
             b = button(pad, SDL_GAMEPAD_BUTTON_EAST);
  const uint32_t code = g_pad_hotkeys.code[1];
  const bool hot = code && pad_hotkey_held(1, code);
  // The first step after the menu opened only notes what is held: a button held then does not act.
  if (!m.pad_seen) {
    // Setting the previous state to the present one makes every press test below fail in this
    // step.
    m.prev_a = a, m.prev_x = x, m.prev_b = b, m.prev_hotkey = hot;
    m.pad_seen = true;
  }
  // Set while the chord that opened the menu may still be down. Releasing it clears the flag, and
  // the next press then closes the menu.
  if (!code || (m.opened_by_hotkey && !hot)) m.opened_by_hotkey = false;
  if (code && !m.opened_by_hotkey && hot && !m.prev_hotkey) {
    close_savestate_menu(true);  // the chord pressed anew closes the menu
  } else if (a && !m.prev_a) {
    savestate_slot_action(0);
  } else if (x && !m.prev_x) {
    savestate_slot_action(1);
  } else if (b && !m.prev_b) {
    close_savestate_menu(true);
  }
  m.prev_a = a, m.prev_x = x, m.prev_b = b, m.prev_hotkey = hot;
  // Tested again because a button above may have closed the menu.
  if (m.mode) {
    const int dir = next ? 1 : prev ? -1 : 0;
    const uint64_t now = SDL_GetTicks();
    if (!dir) {
      m.last_dir = 0;
    } else if (dir != m.last_dir || now - m.last_step_ms >= 160) {
      step_savestate_slot(dir);
      m.last_dir = dir;
      m.last_step_ms = now;
    }
  }
}

// Runs until the menu closes or the program is to quit. The game does not advance meanwhile;
// modal_frame keeps showing its last picture.
void run_savestate_menu_loop() {
  SaveStateMenu& m = g_savestate_menu;
  for (int i = 0; i < kPadSlots; ++i) pad_ffb_stop(i);
  mouse_capture_release();
  mouse_capture_reset();
  while (m.mode && !host_quit_requested()) {
    SDL_Event e;
    while (m.mode && SDL_PollEvent(&e)) {
      if (modal_common_event(e)) {
        if (s_quit) break;
        continue;
      }
      savestate_menu_key_event(e);
    }
    // The break above leaves just the event loop, so quit and close are tested again before
    // another frame is drawn.
    if (s_quit || !m.mode) break;
    savestate_menu_pad_step();
    modal_frame(8);
  }
  leave_modal();
}

// Lasts as long as any entry is on the pause stack, whoever pushed it.
void run_paused_loop() {
  mouse_capture_release();
  mouse_capture_reset();
  while (get_pause_depth() > 0 && !host_quit_requested()) {
    if (!g_host_flags.headless) {
      SDL_Event e;
      while (SDL_PollEvent(&e)) {
        if (menu_event_filter_consumes(&e)) continue;
        modal_common_event(e);
      }
    }
    // Must run inside the loop: closing the overlay releases its pause here, and without this call
    // that pause would never end.
    apply_menu_requests();
    // A debug client that paused the machine must still be answered (and be able to resume it).
    debug_server_poll();
    modal_frame(g_host_flags.headless ? 1 : 8);
  }
  leave_modal();
}

void run_game_menu_loop() {
  if (!game_menu_is_open()) return;
  mouse_capture_set_window(g_host_window, 0);
  mouse_capture_reset();
  // Menu buttons 1..6 from player 1's gamepad, each on its press; buttons already held when the
  // menu opened do not act.
  static const SDL_GamepadButton kPadButtons[6] = {SDL_GAMEPAD_BUTTON_EAST,      SDL_GAMEPAD_BUTTON_DPAD_UP,
                                                   SDL_GAMEPAD_BUTTON_DPAD_DOWN, SDL_GAMEPAD_BUTTON_DPAD_LEFT,
                                                   SDL_GAMEPAD_BUTTON_DPAD_RIGHT, SDL_GAMEPAD_BUTTON_SOUTH};
  auto chord = [](SDL_Gamepad* pad) { return button(pad, kBack) && button(pad, SDL_GAMEPAD_BUTTON_LEFT_STICK); };
  bool prev[6];
  SDL_Gamepad* pad = player1_pad();
  // Seeded with the buttons held now, so that just a later press counts.
  for (int i = 0; i < 6; ++i) prev[i] = button(pad, kPadButtons[i]);
  bool prev_chord = chord(pad);
  const bool headless = g_host_flags.headless;
  while (game_menu_is_open() && !host_quit_requested()) {
    if (!headless) {
      SDL_Event e;
      // The open test is repeated for each event, because the one before may have closed the menu.
      while (game_menu_is_open() && SDL_PollEvent(&e)) {
        if (modal_common_event(e)) {
          if (s_quit) break;
          continue;
        }
        if (e.type != SDL_EVENT_KEY_DOWN) continue;
        const SDL_KeyboardEvent& k = e.key;
        if (hk(kOpenLauncher, k)) {
          // Repeats are swallowed, so holding the key that opened the menu does not close it
          // again.
          if (!k.repeat) close_game_menu();
          continue;
        }
        const int b = disc_menu_button(k);
        if (b > 0) game_menu_input(b, k.repeat ? 1 : 0);
      }
    }
    if (s_quit || !game_menu_is_open()) break;
    pad = player1_pad();
    const bool c = chord(pad);
    if (c && !prev_chord) close_game_menu();
    prev_chord = c;
    for (int i = 0; i < 6; ++i) {
      const bool now = button(pad, kPadButtons[i]);
      // Array place i is menu button i + 1. The open test stops a second button of the same pass
      // from reaching a menu the first one closed.
      if (now && !prev[i] && game_menu_is_open()) game_menu_input(i + 1, 0);
      prev[i] = now;
    }
    modal_frame(headless ? 1 : 8);
  }
  // A chord still held must not open the menu again at the next frame.
  g_pad_hotkeys.prev[0] = chord(player1_pad());
  reset_pending_frames();
  g_audio_pump.output_reset = 1;
  leave_modal();
}

// ---- menu requests ----------------------------------------------------------------------------

void menu_request_disc(int disc) { s_pending_disc.store(disc); }
// Returns the request it replaced, or 0 when none was waiting.
int menu_request_exit(int code) { return s_pending_exit.exchange(code); }
int menu_request_bindings_reload() { return s_bindings_changed.exchange(1); }

void release_overlay_pause() {
  if (!s_paused_by_overlay) return;
  pop_pause_reason();
  s_paused_by_overlay = false;
}

// Carries out what the in-game menu asked for since the last call: disc, pause and display state,
// bindings, and last of all an exit. Exchanging with 0 takes each request once.
void apply_menu_requests() {
  const bool provider = attached_menu_provider() != nullptr;
  if (provider) publish_menu_display_state();
  if (const int disc = s_pending_disc.exchange(0)) {
    const int r = request_disc_change(disc, 1);
    if (r != 0) {
      toast("Disc unavailable. Check files and choose again.", 5000);
      host_menu_provider_set_open(1);  // back to the menu to choose again
    }
    std::printf("corvael: in-game menu disc %d -> %d\n", disc, r);
  }
  if (provider) {
    const bool open = host_menu_provider_is_open() != 0;
    set_ui_input_capture(open);
    if (menu_pause_while_open() && open) {
      // When the push is refused the flag stays false, so the next call tries again while the menu
      // is open.
      if (!s_paused_by_overlay && push_pause_reason("overlay")) s_paused_by_overlay = true;
    } else {
      release_overlay_pause();
    }
    MenuDisplayState requested;
    if (take_pending_menu_display_state(&requested)) {
      apply_menu_display_state(&requested);
      // Published again after applying, so the menu shows the state now in force.
      publish_menu_display_state();
    }
  }
  if (s_bindings_changed.exchange(0)) {
    const char* program = g_host_argc > 0 && g_host_argv ? g_host_argv[0] : "";
    load_program_keybinds(program);
    load_input_mapping(program);
  }
  // Code 2 goes to the launcher, 3 starts the program again, and any other nonzero code quits.
  const int code = s_pending_exit.exchange(0);
  if (!code) return;
  if (code == 2) {
    // The pause wish and the open state are cleared before the pause is released, so the next call
    // does not push it again.
    menu_pause_while_open_clear();
    host_menu_provider_set_open(0);
    release_overlay_pause();
    std::printf("corvael: in-game menu -> frontend loop%s\n", "");
    // A match ends back in its room (or, with no room to go back to, the program ends).
    if (netplay_active()) {
      netplay_end("menu_to_frontend");
      return;
    }
    // Offline the run has no way back into a launcher in this process: the program starts again
    // with the launcher forced, so it shows whether or not this run began in one.
    if (g_host_flags.headless) {
      toast("The launcher needs a window; this run is headless.", 3000);
      return;
    }
    // The run ends as a closed window does (every service stopped, every thread joined); the
    // program then starts again (finish_process_end).
    set_exit_origin("menu_to_frontend");
    // s_quit alone would end the process; this value makes finish_process_end start it again.
    s_process_end = ProcessEnd::kLauncher;
    s_quit = true;
    return;
  }
  if (code == 3) {
    std::printf("corvael: in-game menu -> relaunch for restart-only settings\n");
    std::fflush(stdout);
    set_exit_origin("menu_relaunch");
    s_process_end = ProcessEnd::kRelaunch;
    s_quit = true;
    return;
  }
  // Quit in a match ends the match first (the other players hear of it); the program then ends.
  if (netplay_active()) netplay_end("menu_quit");
  set_exit_origin("menu_quit");
  s_quit = true;
}

// Call it after the run has ended and its services are stopped. Without a restart request it hands
// status back unchanged; the request is cleared on reading, so it acts once.
int finish_process_end(int status) {
  const ProcessEnd end = s_process_end;
  s_process_end = ProcessEnd::kNone;
  if (end == ProcessEnd::kNone) return status;
  report_threads_at_exit();
  std::fflush(stdout);
  if (end == ProcessEnd::kLauncher) return relaunch_into_launcher(g_host_argc, g_host_argv);
  std::fprintf(stderr, "corvael: relaunching\n");
  // A relaunch that did not happen is a failure: status 1, never 0.
  return host_relaunch_or_fail(g_host_argv);
}

// Counts this process's threads from their names in /proc, leaving out the calling thread and
// those whose name starts with a known library prefix. Each counted name is appended to names with
// a blank before it; names may be null.
int program_threads_running(std::string* names) {
  namespace fs = std::filesystem;
  static const char* const kLibraryPrefixes[] = {"llvmpipe", "lp:", "gallium", "gdrv", "disk$", "SDL", "pulse",
                                                  "threaded-ml", "gmain", "gdbus", "dconf", "pool-", "vkcube",
                                                  "lavapipe", "mesa", "glsl", "shader"};
  const std::string self = std::to_string(long(syscall(SYS_gettid)));
  int count = 0;
  std::error_code ec;
  // The error_code forms keep a failed directory read from throwing; the walk then ends with the
  // count so far.
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == self) continue;
    std::ifstream f(it->path() / "comm");
    std::string name;
    if (!f || !std::getline(f, name)) continue;  // it ended meanwhile
    bool library = false;
    // rfind from position 0 tests the start alone: "SDLAudio" matches "SDL", "mySDL" does not.
    for (const char* p : kLibraryPrefixes) library = library || name.rfind(p, 0) == 0;
    if (library) continue;
    ++count;
    if (names) *names += " " + name;
  }
  return count;
}

void report_threads_at_exit() {
  std::string names;
  const int n = program_threads_running(&names);
  // Remaining threads are reported in every run, a clean end just when start notes are on.
  if (n > 0)
    std::fprintf(stderr, "corvael: at exit %d thread(s) of the program still run:%s\n", n, names.c_str());
  else if (start_notes())
    std::fprintf(stderr, "corvael: at exit no thread of the program still runs\n");
  std::fflush(stderr);
}

// The debug server stops last, so it is still up while the other services go down.
void shutdown_host_services() {
  knet_account_shutdown();
  mouse_capture_shutdown();
  rewind_shutdown();
  card_flush_all();
  audio_out_shutdown();
  for (int i = 0; i < kPadSlots; ++i) close_pad_slot(i);
  debug_server_stop();
}

// ---- pause stack and input capture -------------------------------------------------------------

void set_pause_veto(int (*veto)(const char* name)) { s_pause_veto = veto; }

// Returns 1 when pushed. On 0, from the veto or a full stack of 8, nothing was added and the
// caller must not pop.
int push_pause_reason(const char* name) {
  if (!name) name = "host";
  if ((s_pause_veto && s_pause_veto(name)) || s_pause_depth >= 8) return 0;
  s_pause_stack[s_pause_depth++] = name;
  // A paused picture is not blended with the frames before it.
  if (s_pause_depth == 1 && host_gl().reset_interpolation) host_gl().reset_interpolation(1);
  return 1;
}

const char* top_pause_reason() { return s_pause_depth > 0 ? s_pause_stack[s_pause_depth - 1] : nullptr; }

// Takes off the top entry without looking at its name, so pushes and pops have to nest. On an
// empty stack it does nothing; interpolation is switched back when the last entry goes.
void pop_pause_reason() {
  if (s_pause_depth > 0 && --s_pause_depth == 0 && host_gl().reset_interpolation) host_gl().reset_interpolation(0);
}

int get_pause_depth() { return s_pause_depth; }
int overlay_pause_pushed() { return s_paused_by_overlay ? 1 : 0; }
void set_ui_input_capture(bool on) { s_ui_capture = on; }
int get_ui_input_capture() { return s_ui_capture ? 1 : 0; }
