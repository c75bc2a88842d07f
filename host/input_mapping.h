#pragma once
// Gamepad mapping: the 24 PlayStation inputs with their gamepad sources (input.ini beside the
// program, sections [controller], [mapping] and per device [mapping.<sdl-guid>]), and the
// evaluation that turns one device slot's keyboard or gamepad into a pad button word and stick
// bytes. Main thread only; the tables are walked in place every frame.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct PadSlot;

enum : uint32_t { kPadSourceButton = 1, kPadSourceAxisPositive = 2, kPadSourceAxisNegative = 3 };

struct PadSource {
  uint32_t kind;
  uint32_t code;  // SDL gamepad button or axis number
  bool operator==(const PadSource&) const = default;
};

struct PadMappingEntry {
  uint16_t mask;          // bit cleared in the pad word while pressed (0 for stick directions)
  const char* name;
  std::vector<PadSource> sources;
  uint16_t digital_mask;  // d-pad bit a left-stick direction also presses in digital evaluation
};

constexpr int kPadMappingInputs = 24;
struct PadMappingTable {
  PadMappingEntry entry[kPadMappingInputs];
};

extern PadMappingTable g_default_pad_mapping;
// Per-device tables keyed by the lower-case SDL GUID text.
extern std::unordered_map<std::string, PadMappingTable> g_device_pad_mappings;
extern int32_t global_deadzone;  // raw axis units, 0..32767
extern int32_t anti_deadzone;    // smallest stick output once a stick leaves its deadzone
// Gamepad buttons held back from player 1 this frame (bit n = SDL button n): the pad hotkeys.
extern uint32_t g_pad_reserved_buttons;

// The exact text of a new input.ini.
extern const char kDefaultInputIni[];

// Index of an input name in the table order, -1 when unknown.
int pad_input_index(const std::string& name);
// Sources of a comma-separated list; tokens that name nothing are appended to `unknown`.
std::vector<PadSource> parse_pad_sources(const std::string& text, std::vector<std::string>* unknown = nullptr);
void set_default_pad_source(const char* name, const char* text);
// input.ini of a program path: the program's data folder + "input.ini".
std::string input_ini_path(const char* program_path);
// Rebuilds the mapping from input.ini (written with the defaults when missing) and reloads the
// keyboard bindings from the same folder.
void load_input_mapping(const char* program_path);

const PadMappingTable& pad_mapping_for_device(const PadSlot& slot);
// Low 16 bits: the active-low button word; all ones when nothing applies.
int device_pad_buttons(const PadSlot& slot, int player, bool analog);
void gamepad_stick_bytes(const PadSlot& slot, uint8_t out[4]);
void all_gamepads_stick_bytes(uint8_t out[4]);

// Radial stick conversion: inside the deadzone both bytes are 0x80; outside, the length is
// rescaled from the anti-deadzone (minimum radius) to full scale and each axis becomes
// (v + 32768) >> 8.
void stick_to_bytes(int x, int y, int deadzone, int anti, uint8_t* out_x, uint8_t* out_y);
inline void stick_shape(int x, int y, int dead_zone, int min_radius, uint8_t* out_x, uint8_t* out_y) {
  stick_to_bytes(x, y, dead_zone, min_radius, out_x, out_y);
}

// SDL keyboard state (512 entries) for the binding queries; tests may hand in their own.
const bool* host_keyboard_state();
void host_set_keyboard_state(const bool* state);  // null: SDL's
