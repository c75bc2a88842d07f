// Device slots, gamepad assignment, per-player samples and their hand-over to the pad ports.
#include "host/pad_input.h"

#include <SDL3/SDL.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/env_table.h"
#include "host/hotkeys.h"
#include "host/input_mapping.h"
#include "host/keybinds.h"
#include "host/mouse_capture.h"
#include "host/rumble.h"
#include "netplay/netplay_entry.h"
#include "spu_sio/pad.h"

// Turns keyboard and gamepad state into the button word, stick bytes and pad type that the
// emulated pad ports receive. A session loads the mapping, configures the slots and then opens
// gamepads into them; after that update_pad_input samples the players and hands each result to its
// port. The slot array is the shared state: assignment and closing change it, sampling reads it.
// Button words are active low, so 0xFFFF means nothing is pressed and several sources are merged
// with a bitwise AND.
PadSlot g_pad_slots[kPadSlots];
int g_pad_players = 1;

namespace {

// The controller presentation policy a mod could install per player (none is in this system).
struct ControllerPolicyInput {
  uint32_t struct_size, player, player_index, mode, mode_again, stick_out, dpad_active, buttons;
  uint32_t lx, ly, rx, ry;
};
// Without a callback the slot's own mode applies and the other two fields are ignored;
// prepare_pad_port reads them once a callback is set.
struct ControllerPolicy {
  uint32_t (*callback)(const ControllerPolicyInput*) = nullptr;
  int initial_mode = 1;
  int analog_capable = 1;
};
ControllerPolicy s_policy[kPadSlots];

// Ends of the two phases of the suppression window. input_suppressed tests the long one for zero,
// so both must be set and cleared together.
uint64_t s_suppress_short, s_suppress_long;  // SDL ticks; 0 inactive
bool s_jogcon_ffb;

const char* const kWheelNames[] = {"wheel", "g29",  "g920", "g923", "g27",       "g25",          "driving force",
                                   "t150",  "t300", "t500", "t248", "tx racing", "thrustmaster", "fanatec",
                                   "moza"};

// 33 bytes hold the 32 hex digits and the terminator. The text is lower-cased because the wanted
// GUID is stored that way, which lets callers compare with a plain ==.
std::string guid_text(SDL_JoystickID id) {
  char buf[33] = {};
  SDL_GUIDToString(SDL_GetGamepadGUIDForID(id), buf, sizeof buf);
  std::string s = buf;
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

bool open_in_other_slot(int self, SDL_JoystickID id) {
  for (int i = 0; i < kPadSlots; ++i)
    if (i != self && g_pad_slots[i].pad.load() && g_pad_slots[i].instance == (int32_t)id) return true;
  return false;
}

// A gamepad that another gamepad slot used last stays set aside for that slot even while it is
// closed, so players do not swap devices on reassignment. A slot's own last gamepad is exempt.
bool reserved_for_other_slot(int self, SDL_JoystickID id) {
  if (g_pad_slots[self].last_instance == (int32_t)id) return false;
  for (int i = 0; i < kPadSlots; ++i)
    if (i != self && g_pad_slots[i].kind == kPadSlotGamepad && g_pad_slots[i].last_instance == (int32_t)id) return true;
  return false;
}

// Fills the slot only after a handle was obtained; on failure nothing in it changes. last_instance
// is written together with instance but survives close_pad_slot, which is how a later assignment
// finds the same device again.
void open_slot(int s, SDL_JoystickID id) {
  PadSlot& S = g_pad_slots[s];
  SDL_Gamepad* pad = SDL_GetGamepadFromID(id);
  if (!pad) pad = SDL_OpenGamepad(id);
  if (!pad) return;  // the player keeps the keyboard bindings
  S.pad.store(pad);
  S.instance = S.last_instance = (int32_t)id;
  const std::string g = guid_text(id);
  std::snprintf(S.guid, sizeof S.guid, "%s", g.c_str());
  const char* name = SDL_GetGamepadName(pad);
  std::snprintf(S.name, sizeof S.name, "%s", name && name[0] ? name : "(unnamed)");
  S.wheel = gamepad_name_is_wheel(S.name) ? 1 : 0;
  S.rumble = PadRumble{};
  std::printf("corvael runtime: opened controller for slot %d (instance %d): %s\n", s + 1, (int)id, S.name);
  if (S.wheel) std::printf("corvael runtime: steering wheel detected for slot %d; using JogCon SIO input\n", s + 1);
}

// Tests the buttons first to last, both included, on gamepads that are already open; one that
// nobody opened yields no handle and is passed over.
bool pad_button_down_any(int first, int last) {
  int count = 0;
  SDL_JoystickID* ids = SDL_GetGamepads(&count);
  bool down = false;
  for (int i = 0; ids && i < count && !down; ++i) {
    SDL_Gamepad* pad = SDL_GetGamepadFromID(ids[i]);
    for (int b = first; pad && b <= last && !down; ++b) down = SDL_GetGamepadButton(pad, (SDL_GamepadButton)b);
  }
  SDL_free(ids);
  return down;
}

uint64_t sdl_ticks() { return SDL_GetTicks(); }
uint64_t (*s_clock)() = sdl_ticks;

// Every connected gamepad as a temporary slot with its own mapping and the global deadzone.
template <typename Fn>
void for_each_connected_gamepad(Fn fn) {
  int count = 0;
  SDL_JoystickID* ids = SDL_GetGamepads(&count);
  for (int i = 0; ids && i < count; ++i) {
    SDL_Gamepad* pad = SDL_GetGamepadFromID(ids[i]);
    // A gamepad opened here is not closed again, so the next call finds it by its ID instead of
    // reopening it.
    if (!pad) pad = SDL_OpenGamepad(ids[i]);
    if (!pad) continue;
    PadSlot t;
    t.kind = kPadSlotGamepad;
    // Zero is below the smallest own threshold, which selects global_deadzone for this temporary
    // slot.
    t.deadzone = 0;
    t.pad.store(pad);
    std::snprintf(t.guid, sizeof t.guid, "%s", guid_text(ids[i]).c_str());
    fn(t);
  }
  SDL_free(ids);
}

}  // namespace

void input_suppression_set_clock(uint64_t (*clock)()) { s_clock = clock ? clock : sdl_ticks; }

// The GUID is cleared before anything is decided, so a slot going from a GUID back to "auto"
// forgets the old one. Matching ignores case: "AUTO" gives a gamepad slot with no wanted GUID,
// while an unknown word is kept as a GUID, cut to 40 characters.
uint32_t pad_slot_kind_from_text(const char* text, char guid_out[41]) {
  std::string t = text ? text : "";
  for (char& c : t) c = (char)std::tolower((unsigned char)c);
  if (guid_out) guid_out[0] = 0;
  if (t.empty() || t == "none") return kPadSlotNone;
  if (t == "keyboard") return kPadSlotKeyboard;
  if (t != "auto" && t != "gamepad" && t != "controller" && guid_out) std::snprintf(guid_out, 41, "%s", t.c_str());
  return kPadSlotGamepad;
}

void pad_slots_configure(const PadPortConfig& c) {
  for (int i = 0; i < kPadSlots; ++i) {
    PadSlot& S = g_pad_slots[i];
    S.kind = pad_slot_kind_from_text(c.device[i], S.guid);
    S.mode.store((uint32_t)c.mode[i]);
  }
  // Deadzones: the configured global one (else 3277), each port its own (else the global), and
  // then player 1's becomes the global one.
  auto clamp_dz = [](int v) { return v < 1 ? 1 : v > 32767 ? 32767 : v; };
  // Clamping keeps a configured value within 1..32767: 0 becomes 1 and 40000 becomes 32767.
  global_deadzone = c.global_deadzone_set ? clamp_dz(c.global_deadzone) : 3277;
  for (int i = 0; i < kPadSlots; ++i) g_pad_slots[i].deadzone = c.deadzone[i] > 0 ? clamp_dz(c.deadzone[i]) : global_deadzone;
  // Must follow the loop. With a global value of 5000 and 8000 for the first port, a port without
  // its own value gets 5000, and then the global becomes 8000; done earlier, that port would
  // inherit 8000.
  global_deadzone = g_pad_slots[0].deadzone;
  g_pad_players = c.players < 1 ? 1 : c.players > 4 ? 4 : c.players;
}

void pad_slots_reset() {
  for (int i = 0; i < kPadSlots; ++i) {
    // Closing comes first because it needs the handles that the lines below wipe: clearing ffb or
    // the pad before it would leave the device open with no way to reach it.
    close_pad_slot(i);
    PadSlot& S = g_pad_slots[i];
    S.kind = kPadSlotNone;
    S.guid[0] = 0;
    S.mode.store(1);
    S.deadzone = 3277;
    S.last_instance = -1;
    S.name[0] = 0;
    S.ffb = PadForceFeedback{};
    S.rumble = PadRumble{};
  }
  s_suppress_short = s_suppress_long = 0;
}

bool gamepad_name_is_wheel(const char* name) {
  if (!name) return false;
  std::string n = name;
  for (char& c : n) c = (char)std::tolower((unsigned char)c);
  for (const char* w : kWheelNames)
    if (n.find(w) != std::string::npos) return true;
  return false;
}

// Works through the slots in order: drops a gamepad that no longer fits, looks for a new one, then
// sets up the port. A slot whose gamepad still fits keeps it, so the call can be repeated when
// devices come or go.
void assign_gamepads() {
  mouse_capture_reset();
  for (int s = 0; s < kPadSlots; ++s) {
    PadSlot& S = g_pad_slots[s];
    if (SDL_Gamepad* pad = S.pad.load()) {
      const std::string g = guid_text(SDL_GetGamepadID(pad));
      // An empty GUID on either side counts as a match; a wanted GUID is compared only when the
      // device reports one.
      const bool keep =
          S.kind == kPadSlotGamepad && SDL_GamepadConnected(pad) && (!S.guid[0] || g.empty() || g == S.guid);
      if (!keep) close_pad_slot(s);
    }
    if (S.kind == kPadSlotGamepad && !S.pad.load()) {
      int count = 0;
      SDL_JoystickID* ids = SDL_GetGamepads(&count);
      // Order of choice: the gamepad this slot had last, then the first with the wanted GUID, then
      // the first free one. The last choice ignores the wanted GUID, so the player still gets a
      // device; the next assignment closes it as a mismatch and searches again.
      SDL_JoystickID take = 0, preferred = 0, fallback = 0;
      for (int i = 0; ids && i < count; ++i) {
        const SDL_JoystickID id = ids[i];
        if (open_in_other_slot(s, id) || reserved_for_other_slot(s, id)) continue;
        const std::string g = guid_text(id);
        if ((int32_t)id == S.last_instance && (!S.guid[0] || g == S.guid)) {
          take = id;
          break;
        }
        if (!preferred && S.guid[0] && g == S.guid) preferred = id;
        if (!fallback) fallback = id;
      }
      SDL_free(ids);
      if (!take) take = preferred ? preferred : fallback;
      if (take) open_slot(s, take);
    }
    if (!netplay_active()) {
      const int effective = prepare_pad_port(s, false);
      const uint32_t mode = S.wheel ? kPadJogCon : effective == 1 ? kPadAnalog : kPadDigital;
      // Capability goes before the type, since prepare_pad_port may just have turned it off on a
      // policy's word.
      if (mode != kPadDigital) pad_set_analog_capable((uint32_t)s, 1);
      pad_set_type_axes((uint32_t)s, mode, 128, 128, 128, 128);
    }
  }
}

// Force feedback and rumble are stopped while the handles are still open. A slot without a gamepad
// passes through too, and last_instance is left alone for reassignment.
void close_pad_slot(int slot) {
  if (slot < 0 || slot >= kPadSlots) return;
  PadSlot& S = g_pad_slots[slot];
  pad_ffb_stop(slot);
  wheel_ffb_close(&S.ffb.wheel);
  S.ffb.haptic_initialised = 0;
  if (SDL_Gamepad* pad = S.pad.load()) {
    if (S.rumble_state.load()) SDL_RumbleGamepad(pad, 0, 0, 0);
    SDL_CloseGamepad(pad);
    S.pad.store(nullptr);
    S.instance = -1;
  }
  S.rumble_state.store(0);
  S.wheel = 0;
}

// Returns the mode that applies, the policy's initial one when there is a callback. Without a
// policy a port loses analog capability in just one case: mode 2 with no wheel.
int prepare_pad_port(int player, bool connect) {
  if (player < 0 || player >= kPadSlots) return 0;
  const PadSlot& S = g_pad_slots[player];
  const ControllerPolicy& p = s_policy[player];
  const int mode = p.callback ? p.initial_mode : (int)S.mode.load();
  pad_set_connected((uint32_t)player, connect || S.kind != kPadSlotNone);
  pad_set_analog_capable((uint32_t)player, p.callback ? p.analog_capable : (mode != 2 || S.wheel));
  return mode;
}

// Prepares the port but reads no device, leaving buttons released and sticks centred. With
// developer input on, the first player's port is connected even if its slot is empty.
int neutral_pad_sample(int player, PadSample* out) {
  const int r = prepare_pad_port(player, player == 0 && dev_input_enabled());
  if (out) {
    *out = PadSample{};
    out->type = r == 1 ? 1 : 0;
    out->valid = 1;
  }
  return r;
}

// Lets an installed callback choose between 1 (analog) and 2 (digital). With no callback, or with
// another answer, which is logged, the caller's mode comes back unchanged.
int run_controller_policy(int player_index, int player, int mode, uint32_t source_flags, const PadSlot& slot,
                          uint16_t buttons, const uint8_t sticks[4]) {
  if (player_index < 0 || player_index >= kPadSlots || !s_policy[player_index].callback) return mode;
  ControllerPolicyInput in{};
  in.struct_size = sizeof in;
  in.player = (uint32_t)player;
  in.player_index = (uint32_t)player_index;
  in.mode = in.mode_again = slot.mode.load() == 2 ? 2 : 1;
  const bool all_pads = source_flags & 1;
  auto stick_out = [](SDL_Gamepad* pad, int threshold) {
    // Measures the distance from the centre, not each axis: x 3000 and y 2000 give about 3606,
    // which exceeds 3277 although neither axis does.
    const double x = SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTX), y = SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTY);
    return std::sqrt(x * x + y * y) > threshold;
  };
  if (SDL_Gamepad* pad = slot.pad.load()) {
    in.stick_out = stick_out(pad, slot.deadzone >= 1 ? slot.deadzone : global_deadzone);
    // Bits 4 to 7 are the directions, active low. With 0xFFEF the masked value is 0x00E0, so a
    // direction is held.
    in.dpad_active = (device_pad_buttons(slot, player, true) & 0x00F0) != 0x00F0;
  }
  if (all_pads)
    for_each_connected_gamepad([&](const PadSlot& t) {
      in.stick_out |= stick_out(t.pad.load(), global_deadzone);
      in.dpad_active |= (device_pad_buttons(t, player, true) & 0x00F0) != 0x00F0;
    });
  in.dpad_active |= keybinds_any_direction(host_keyboard_state(), player) != 0;
  in.buttons = buttons;
  in.lx = sticks[0], in.ly = sticks[1], in.rx = sticks[2], in.ry = sticks[3];
  const uint32_t r = s_policy[player_index].callback(&in);
  if (r == 1 || r == 2) return (int)r;
  std::fprintf(stderr, "corvael: mod controller policy returned invalid mode %u (player %u)\n", r, (unsigned)player);
  return mode;
}

// Returns 0 for a bad argument or an empty slot; otherwise 1, even when the input is silenced. raw
// asks for stick data whatever the slot's mode is.
int sample_player_pad(int p, PadSample* out, bool suppressed, bool raw) {
  if (!out || p < 0 || p >= kPadSlots) return 0;
  *out = PadSample{};
  const PadSlot& S = g_pad_slots[p];
  const int P = p + 1;
  const bool dev = p == 0 && dev_input_enabled();
  if (!dev && S.kind == kPadSlotNone) return 0;
  const bool* keys = host_keyboard_state();
  const int m = (int)S.mode.load();
  SDL_Gamepad* pad = S.pad.load();
  uint8_t sticks[4] = {128, 128, 128, 128};
  // Sticks are read before the policy runs so that its callback can see them; in the remaining
  // modes it gets centred values.
  if (m == 1 || S.wheel || raw) {
    if (S.kind == kPadSlotKeyboard) keybinds_stick(keys, P, sticks);
    else if (S.kind == kPadSlotGamepad && pad) gamepad_stick_bytes(S, sticks);
  }
  const bool analog = run_controller_policy(p, P, m, dev ? 1u : 0u, S, 0xFFFF, sticks) == 1;
  uint8_t type;
  bool analog_form, overlay;
  if (analog) {
    type = S.wheel ? 2 : 1;
    analog_form = overlay = true;
  } else if (S.wheel) {
    type = 2;
    analog_form = true;
    overlay = raw;
  } else {
    type = 0;
    analog_form = overlay = raw;
  }
  out->type = type;
  out->valid = 1;
  // Type and valid are already set, so a silenced player still shows the same pad to the game,
  // with nothing pressed, rather than a vanished or changed one.
  if (get_ui_input_capture() || suppressed) return 1;
  int buttons = 0xFFFF;
  if (S.kind != kPadSlotNone) buttons = device_pad_buttons(S, P, analog_form);
  // 0xFFFE from the device and 0xBFFF from the keys merge to 0xBFFE: both buttons are down.
  buttons &= keybinds_pad_buttons(keys, P);
  if (dev) {
    for_each_connected_gamepad([&](const PadSlot& t) { buttons &= device_pad_buttons(t, P, analog_form); });
    if (overlay) {
      keybinds_stick(keys, P, sticks);
      all_gamepads_stick_bytes(sticks);
    }
  } else if (overlay) {
    keybinds_stick(keys, P, sticks);
  }
  out->buttons = (uint16_t)buttons;
  if (analog || S.wheel || raw) std::memcpy(out->sticks, sticks, 4);
  if (get_ui_input_capture()) {
    *out = PadSample{};
    out->type = type;
    out->valid = 1;
  }
  return 1;
}

int host_pad_sample(int player, PadSample* out, bool suppressed) { return sample_player_pad(player, out, suppressed, false); }

// Skips the suppression window but still obeys the UI capture. On 0 the outputs are left
// untouched.
int raw_pad_sample(int player, uint16_t* buttons, uint8_t sticks[4]) {
  if (player < 0 || player > 3) return 0;
  PadSample s;
  if (!sample_player_pad(player, &s, false, true)) return 0;
  if (buttons) *buttons = s.buttons;
  if (sticks) std::memcpy(sticks, s.sticks, 4);
  return 1;
}

// Unlike sample_player_pad, this ignores the suppression window and developer input, and stick
// keys count just for a keyboard slot.
int sample_pad_port(int port, PadSample* out) {
  if (!out || port < 0 || port >= kPadSlots) return 0;
  const PadSlot& S = g_pad_slots[port];
  if (S.kind == kPadSlotNone) return 0;
  *out = PadSample{};
  const int P = port + 1;
  const bool analog = run_controller_policy(port, P, (int)S.mode.load(), 0, S, 0xFFFF, out->sticks) == 1;
  const bool analog_form = analog || S.wheel;
  // The player's keys press with any device of the port, as in the offline sample: a port on
  // "auto" with no gamepad plugged in plays from the keyboard.
  int buttons = device_pad_buttons(S, P, analog_form);
  if (S.kind != kPadSlotKeyboard) buttons &= keybinds_pad_buttons(host_keyboard_state(), P);
  out->buttons = (uint16_t)buttons;
  if (analog_form) {
    if (S.kind == kPadSlotKeyboard) keybinds_stick(host_keyboard_state(), P, out->sticks);
    else if (S.pad.load()) gamepad_stick_bytes(S, out->sticks);
  }
  out->type = S.wheel ? 2 : analog ? 1 : 0;
  out->valid = 1;
  // Keys typed into an open text field are the field's.
  if (get_ui_input_capture()) {
    out->buttons = 0xFFFF;
    std::memset(out->sticks, 128, sizeof out->sticks);
  }
  return 1;
}

void apply_pad_sample(int port, const PadSample& s) {
  if (port < 0 || port >= kPadSlots) return;
  pad_set_buttons((uint32_t)port, s.buttons);
  pad_set_axes((uint32_t)port, s.sticks[0], s.sticks[1], s.sticks[2], s.sticks[3]);
  pad_request_type((uint32_t)port, s.type > 3 ? 0 : s.type);
}

void apply_forced_pad_word(uint16_t w) {
  pad_set_buttons(0, w);
  const PadSlot& S = g_pad_slots[0];
  int mode = (S.kind == kPadSlotNone && dev_input_enabled()) ? 1 : (int)S.mode.load();
  if (s_policy[0].callback) {
    const uint8_t centred[4] = {128, 128, 128, 128};
    mode = run_controller_policy(0, 1, mode, 0, S, w, centred);
  }
  const bool analog = mode == 1;
  uint8_t lx = 128, ly = 128;
  if (analog) {
    // Builds a stick from the directions. 0xFFDF has bit 0x0020 clear, so lx becomes 255; when
    // opposite directions are both held, right and down win.
    lx = !(w & 0x0020) ? 255 : !(w & 0x0080) ? 0 : 128;
    ly = !(w & 0x0040) ? 255 : !(w & 0x0010) ? 0 : 128;
  }
  pad_set_axes(0, lx, ly, 128, 128);
  pad_request_type(0, S.wheel ? 2 : analog ? 1 : 0);
}

void update_pad_input() {
  const int n = g_pad_players < 1 ? 1 : g_pad_players > 4 ? 4 : g_pad_players;
  // A player without a sample keeps what the port last received.
  for (int i = 0; i < n; ++i) {
    PadSample s;
    if (host_pad_sample(i, &s, input_suppressed())) apply_pad_sample(i, s);
    else if (i == 0) mouse_capture_reset();
  }
}

bool dev_input_enabled() {
  // The variable is read on the first call and the answer kept, so later changes have no effect.
  static int cached = -1;
  if (cached < 0) {
    std::string v = env_raw(EnvVar::PSX_DEV_INPUT) ? env_raw(EnvVar::PSX_DEV_INPUT) : "";
    size_t a = 0, b = v.size();
    while (a < b && std::isspace((unsigned char)v[a])) ++a;
    while (b > a && std::isspace((unsigned char)v[b - 1])) --b;
    v = v.substr(a, b - a);
    for (char& c : v) c = (char)std::tolower((unsigned char)c);
    cached = (v == "1" || v == "true" || v == "yes" || v == "on") ? 1 : 0;
  }
  return cached == 1;
}

void set_input_suppression_window() {
  const uint64_t now = s_clock();
  s_suppress_short = now + 90;
  s_suppress_long = now + 700;
}

// With the window set at 1000, everything is silent before 1090; until 1700 it stays so while
// something is held. The first call that finds all released closes the window, so a fresh press at
// 1200 then counts.
bool input_suppressed() {
  if (!s_suppress_long) return false;
  const uint64_t now = s_clock();
  if (now < s_suppress_short) return true;
  if (now < s_suppress_long) {
    const bool* k = host_keyboard_state();
    const bool keys = k && (k[SDL_SCANCODE_RETURN] || k[SDL_SCANCODE_KP_ENTER] || k[SDL_SCANCODE_SPACE] || k[SDL_SCANCODE_L]);
    if (keys || keybinds_pad_buttons(k, 1) != 0xFFFF || pad_button_down_any(0, 25)) return true;
  }
  s_suppress_short = s_suppress_long = 0;
  return false;
}

// Flag 1 means a gamepad is open, 2 and 4 that it has the left and right trigger axis, which tells
// a missing trigger from one at rest.
void gamepad_trigger_bytes(int player, uint8_t* flags, uint8_t* left, uint8_t* right) {
  if (flags) *flags = 0;
  if (left) *left = 0;
  if (right) *right = 0;
  if (player < 0 || player > 3) return;
  SDL_Gamepad* pad = g_pad_slots[player].pad.load();
  if (!pad) return;
  // Rounds to the nearest step: 16384 gives 4194303 / 32767, which is 128.
  auto scale = [](int v) -> uint8_t { return v <= 0 ? 0 : v >= 32767 ? 255 : (uint8_t)((v * 255 + 16383) / 32767); };
  uint8_t f = 1;
  if (SDL_GamepadHasAxis(pad, SDL_GAMEPAD_AXIS_LEFT_TRIGGER)) {
    f |= 2;
    if (left) *left = scale(SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFT_TRIGGER));
  }
  if (SDL_GamepadHasAxis(pad, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER)) {
    f |= 4;
    if (right) *right = scale(SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER));
  }
  if (flags) *flags = f;
}

// Turning it off stops running effects at once; jogcon_ffb_set_default does not.
void set_jogcon_force_feedback(bool on) {
  if (on == s_jogcon_ffb) return;
  s_jogcon_ffb = on;
  if (!on)
    for (int i = 0; i < kPadSlots; ++i) pad_ffb_stop(i);
  std::printf("corvael: EXPERIMENTAL JogCon wheel force feedback %s (player setting)\n", on ? "on" : "off");
}

bool jogcon_ffb_enabled() { return s_jogcon_ffb; }
void jogcon_ffb_set_default(bool on) { s_jogcon_ffb = on; }

PadPortConfig g_pad_port_config;

void input_session_start(const char* program_path) {
  // The order matters: the slot set-up settles global_deadzone after the mapping is loaded, and
  // assignment needs the slots' kinds and GUIDs.
  load_input_mapping(program_path);
  pad_slots_configure(g_pad_port_config);
  assign_gamepads();
}
