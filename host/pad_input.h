#pragma once
// Controller policy and pad input: four device slots (one per player) say what feeds a player
// (nothing, the keyboard, or a gamepad), in which mode and with which stick deadzone. Gamepads
// are assigned to slots here (steering wheels become JogCons), and once per frame every player's
// sample (button word, stick bytes, pad type) goes to the emulated pad ports. Main thread only;
// mode, gamepad handle and rumble state are atomics because the force-feedback step and the
// debug queries read them.
#include <atomic>
#include <cstdint>

struct SDL_Gamepad;
struct SDL_Haptic;

enum : uint32_t { kPadSlotNone = 0, kPadSlotKeyboard = 1, kPadSlotGamepad = 2 };

// The haptic device of a wheel with its two effects (-1 when absent).
struct WheelForceFeedback {
  SDL_Haptic* device = nullptr;
  int32_t constant_effect = -1;
  int32_t spring_effect = -1;
};

struct PadForceFeedback {
  WheelForceFeedback wheel;
  int16_t last_constant = 0;
  uint16_t last_spring = 0;
  uint8_t playing = 0;
  uint8_t haptic_initialised = 0;
};

struct PadRumble {
  uint8_t last_small = 0;  // 0 or 255 as sent
  uint8_t last_large = 0;
  uint8_t sent = 0;
  uint8_t rejection_logged = 0;
};

struct PadSlot {
  uint32_t kind = kPadSlotNone;
  char guid[41] = {};  // wanted gamepad (lower-case SDL GUID text); empty = any
  std::atomic<uint32_t> mode{1};  // 1 analog, 2 digital only, other: digital, analog-capable
  int32_t deadzone = 3277;        // 1 or more: own threshold, else global_deadzone
  std::atomic<SDL_Gamepad*> pad{nullptr};
  int32_t instance = -1;
  int32_t last_instance = -1;
  std::atomic<uint32_t> rumble_state{0};
  uint8_t wheel = 0;
  char name[64] = {};
  PadForceFeedback ffb;
  PadRumble rumble;
};
constexpr int kPadSlots = 4;
extern PadSlot g_pad_slots[kPadSlots];

struct PadSample {
  uint16_t buttons = 0xFFFF;
  uint8_t sticks[4] = {128, 128, 128, 128};
  uint8_t type = 0;  // 0 digital, 1 analog, 2 JogCon, 3 the fourth type
  uint8_t valid = 0;
};

// The session's pad settings, as the start-up resolved them (device text, mode, deadzone per
// port; the global deadzone when configured).
struct PadPortConfig {
  const char* device[kPadSlots] = {"auto", "none", "none", "none"};
  int mode[kPadSlots] = {1, 1, 1, 1};
  int deadzone[kPadSlots] = {3277, 3277, 3277, 3277};
  bool global_deadzone_set = false;
  int global_deadzone = 3277;
  int players = 1;
};

// Slot kind of a device text: ""/"none" 0, "keyboard" 1, anything else a gamepad (a text other
// than "auto", "gamepad" or "controller" is kept as the wanted GUID).
uint32_t pad_slot_kind_from_text(const char* text, char guid_out[41]);
// Session set-up of the slots from the resolved settings (kind, GUID, mode, deadzone), the
// deadzone settlement after the mapping was loaded, and the players the game takes.
void pad_slots_configure(const PadPortConfig& config);
// Closes every slot and forgets the per-slot state (tests, session end).
void pad_slots_reset();

void assign_gamepads();
void close_pad_slot(int slot);
void update_pad_input();
int sample_player_pad(int player, PadSample* out, bool suppressed, bool raw);
int host_pad_sample(int player, PadSample* out, bool suppressed);
int raw_pad_sample(int player, uint16_t* buttons, uint8_t sticks[4]);
int sample_pad_port(int port, PadSample* out);
int prepare_pad_port(int player, bool connect);
int neutral_pad_sample(int player, PadSample* out);
void apply_forced_pad_word(uint16_t word);
void apply_pad_sample(int port, const PadSample& sample);
bool dev_input_enabled();
// The millisecond clock of the suppression window (SDL ticks; tests pass their own).
void input_suppression_set_clock(uint64_t (*clock)());
// The input suppression window after menus and state loads: 90 ms of silence, then held inputs
// stay silent until released, at most 700 ms.
void set_input_suppression_window();
bool input_suppressed();
void gamepad_trigger_bytes(int player, uint8_t* flags, uint8_t* left, uint8_t* right);
void set_jogcon_force_feedback(bool on);
bool jogcon_ffb_enabled();
// The title's default, set before the player setting (no log line of its own).
void jogcon_ffb_set_default(bool on);

// The session's pad settings (filled by the game start) and the input set-up of a windowed
// session: input.ini and keybinds.ini, the slots and their deadzones, the gamepads.
extern PadPortConfig g_pad_port_config;
void input_session_start(const char* program_path);
// Whether the gamepad's name names a steering wheel.
bool gamepad_name_is_wheel(const char* name);
int run_controller_policy(int player_index, int player, int mode, uint32_t source_flags, const PadSlot& slot,
                          uint16_t buttons, const uint8_t sticks[4]);
// Players the game takes (1..4).
extern int g_pad_players;
