// Keyboard and mouse bindings of the five player slots (keybinds.ini), and the per-frame
// questions the host asks of them: held pad buttons, keyboard-driven stick directions, whether a
// direction is held. Binding values: SDL scancodes 1..511, mouse buttons 513..517 (left, middle,
// right, first extra, second extra), 0 unbound. Host frame thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

constexpr int kKeybindPlayers = 5;
constexpr int kKeybindInputs = 24;
constexpr int32_t kKeybindMouseFirst = 513;
constexpr int32_t kKeybindMouseLast = 517;
constexpr int32_t kKeybindMaxValue = 517;

struct KeyBindings {
  int32_t primary[kKeybindPlayers][kKeybindInputs];
  int32_t secondary[kKeybindPlayers][kKeybindInputs];
  // An active override replaces the player's primary bindings and disables the secondary ones.
  int32_t override_binds[kKeybindPlayers][kKeybindInputs];
  uint8_t override_active[kKeybindPlayers];
  // Held-back latches: a binding reads as released until it has been physically released.
  uint8_t held_back[kKeybindPlayers][kKeybindMaxValue + 1];
  std::string path;
};
extern KeyBindings g_keybinds;

struct KeybindInput {
  const char* key;
  const char* label;
  uint16_t pad_mask;  // 0: stick direction
  int32_t default_binding;
};
extern const KeybindInput kKeybindInputTable[kKeybindInputs];

// Defaults into every player's primary bindings; secondary bindings unbound; latches and
// overrides cleared.
void keybinds_reset_defaults();
// Where keybinds.ini lives for a location (see keybinds.cpp for the folder rule).
void keybinds_set_path(const char* location);
void load_keybinds(const char* location);
void write_keybinds();
// A binding name to a value (SDL names first, then the aliases); 0 when unknown.
int32_t keybind_from_name(const char* name);
// A value to the name written into the file ("None" when unbound or nameless).
std::string keybind_name(int32_t value);

// The file codec, shared with the launcher (which writes the same file with its own header and
// input order). Tables are indexed by player 0..4 and the input order of kKeybindInputTable.
// Reads the [player1]..[player5] lines of an open file into the tables (entries the file leaves
// out keep what they hold); returns how many lines bound a face button, a shoulder button or a
// stick direction, the inputs every real binding file lists. With a path, each line of a player
// section that cannot be used (no "=", an unknown input or key) is named on standard error with
// the path and its line number.
int keybinds_parse(FILE* f, int32_t primary[kKeybindPlayers][kKeybindInputs],
                   int32_t secondary[kKeybindPlayers][kKeybindInputs], const char* path = nullptr);
// The whole file: the header, then [player1]..[player5] with one "%-9s = %s" line per input in
// `order` (indices into kKeybindInputTable; null: the table order).
std::string keybinds_format(const char* header, const int* order,
                            const int32_t primary[kKeybindPlayers][kKeybindInputs],
                            const int32_t secondary[kKeybindPlayers][kKeybindInputs]);
// Index of an input name in kKeybindInputTable, -1 when unknown.
int keybind_input_index(const char* name);

// keystate: host keyboard state indexed by scancode (512 entries).
uint16_t keybinds_pad_buttons(const bool* keystate, int player);
void keybinds_stick(const bool* keystate, int player, uint8_t out[4]);
int keybinds_any_direction(const bool* keystate, int player);
void keybinds_filter_keystate(const bool* in, bool* out);
void keybind_hold_back(int player, int32_t value);
void keybind_release_hold(int player, int32_t value);
int keybind_is_held_back(int player, int32_t value);
void keybinds_clear_overrides();
// Where the mouse button bits come from (bit n = button 513 + n); SDL's mouse state by default.
void keybinds_set_mouse_source(uint32_t (*source)());
