// The launcher's side of the binding files the game reads: the names of inputs, keys, gamepad
// sources and hotkeys; keybinds.ini (keyboard keys, through the runtime's own codec); input.ini
// (the pad binding store: default mapping, remembered gamepads with their mappings, dead zones
// and names); the KeyMap section of config.ini (hotkeys); and the per-player gamepad assignment.
//
// Every file is rewritten whole through a temporary file and a rename. A file that exists but
// cannot be read is never overwritten: defaults are used in memory and one line naming the file
// and the error goes to standard error. UI thread only; the tables and stores are process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct LauncherModel;

constexpr int kPsxInputs = 24;
constexpr int kLauncherHotkeys = 18;

// ---- names -------------------------------------------------------------------------------------

extern const char* const psx_input_names[kPsxInputs];
extern const char* const psx_default_pad_sources[kPsxInputs];
extern const char* const hotkey_names[kLauncherHotkeys];
extern const char* const hotkey_default_texts[kLauncherHotkeys];
// The [KeyMap] hotkey that plays host shortcut `shortcut` (0 Rewind, 1 Save states, 2 Fast-forward,
// 3 Fast-forward toggle) in the game, or -1.
int shortcut_hotkey_index(int shortcut);

// A key name of keybinds.ini to a key code (0 unbound, 1..511 scancodes, 513..517 mouse).
int32_t parse_key_name(const char* name);
// The text shown for a key code: "(unbound)", "Mouse1".."Mouse5" or SDL's scancode name.
void launcher_key_text(int32_t code, char* out, size_t size);
// Ctrl+, Alt+, Shift+ (in that order) and SDL's name of the key code; false when there is no
// chord (key 0 or a key SDL cannot name), out then empty.
bool launcher_chord_text(int32_t keycode, uint32_t modifiers, char* out, size_t size);
// kind 0 none, 1 button, 2 axis (direction: negative "-", else "+").
void gamepad_source_text(int kind, int index, int direction, char* out, size_t size);
// The fallback display name of a gamepad (out holds 64 bytes).
void format_gamepad_label(const char* identifier, char* out);
// A display name that names something: not empty and not the placeholder "Gamepad".
bool gamepad_name_usable(const char* name);
// A name a rename may store: not empty, and without CR, LF, '[' or '=', which would break the
// lines of input.ini.
bool gamepad_name_allowed(const char* name);
constexpr const char* kGamepadNameRefusal = "A gamepad name cannot contain line breaks, '[' or '='.";
// The text with control characters (CR, LF, ...) as spaces: a written value never adds a line.
std::string binding_line_text(const char* text);

// ---- keybinds.ini ------------------------------------------------------------------------------

void read_psx_keybinds(const char* path);
void write_psx_keybinds(const char* path);
int32_t psx_keybind_get(const char* path, int player, int input, int slot);
void psx_keybind_set(const char* path, int player, int input, int slot, int32_t key);
void psx_keybinds_save(const char* path);
void psx_keybinds_reset_player(const char* path, int player);
// Forgets what was read, so the next use reads the file again (tests; a new launcher run).
void psx_keybinds_unload();

void launcher_refresh_player_binding_texts(LauncherModel* m, int player);
void launcher_refresh_binding_texts(LauncherModel* m);
void launcher_set_keybind(LauncherModel* m, int player, int input, int slot, int32_t key);
void launcher_bind_key(LauncherModel* m, int player, int input, int32_t key);
void launcher_save_keybinds(LauncherModel* m, int player);
void launcher_reset_player_bindings(LauncherModel* m, int player);

// ---- input.ini: pad binding stores -------------------------------------------------------------

struct PadBindSpec {
  const char* const* input_names;
  const char* const* default_sources;
  int count;
  int repair_group_length;
  unsigned default_deadzone;
  int name_width;
  const char* header;
  const char* const* marker_prefixes;
  int repair_group_start;
};
extern const PadBindSpec kPsxPadSpec;

constexpr int MOX_PAD_MAX_STORES = 4;
constexpr int kPadBindDevices = 16;

struct PadBindDevice {
  char identifier[40];
  char name[64];
  int name_custom;
  int deadzone;
  char mapping[kPsxInputs][48];
  int used;
};
struct PadBindStore {
  const PadBindSpec* spec;
  char mapping[kPsxInputs][48];
  PadBindDevice devices[kPadBindDevices];
  int loaded;
  int unreadable;  // the file exists but could not be read: it is never written
  char path[1024];
};

PadBindStore* pad_store_get(const PadBindSpec* spec, const char* path);
void pad_store_reload(const PadBindSpec* spec, const char* path);
void parse_pad_binds(PadBindStore* store, const char* path);
void write_pad_binds(PadBindStore* store, const char* path);
PadBindDevice* pad_store_device(PadBindStore* store, const char* identifier);
void pad_map_set_value(const PadBindSpec* spec, char (*mapping)[48], const char* key, const char* value);
void pad_spec_copy_defaults(const PadBindSpec* spec, char (*mapping)[48]);
bool pad_spec_repair_group(const PadBindSpec* spec, char (*mapping)[48]);
void pad_store_binding_text(const PadBindSpec* spec, const char* path, const char* identifier, int input, char* out,
                            int size);
void pad_store_set_binding(const PadBindSpec* spec, const char* path, const char* identifier, int input, int kind,
                           int index, int direction);
void pad_store_reset_gamepad(const PadBindSpec* spec, const char* path, const char* identifier);
void pad_store_remember_gamepad(const PadBindSpec* spec, const char* path, const char* identifier, const char* name,
                                int deadzone);
void pad_store_set_gamepad_settings(const PadBindSpec* spec, const char* path, const char* identifier,
                                    const char* name, int custom, int deadzone);
void pad_store_rename_gamepad(const PadBindSpec* spec, const char* path, const char* identifier, const char* name);
void pad_store_forget_gamepad(const PadBindSpec* spec, const char* path, const char* identifier);
int pad_store_gamepad_count(const PadBindSpec* spec, const char* path);
int pad_store_gamepad_at(const PadBindSpec* spec, const char* path, int n, char* id_out, int id_size, char* name_out,
                         int name_size);
void pad_store_gamepad_name(const PadBindSpec* spec, const char* path, const char* identifier, char* out, int size);
int pad_store_name_is_custom(const PadBindSpec* spec, const char* path, const char* identifier);
int pad_store_deadzone(const PadBindSpec* spec, const char* path, const char* identifier);
void sibling_path(const char* base, const char* name, char* out, size_t size);
// Frees every store (tests).
void pad_stores_clear();

// ---- config.ini KeyMap and start-up ------------------------------------------------------------

// The whole file in a heap buffer ended by a NUL (caller frees), or null with length 0.
char* read_text_file(const char* path, size_t* out_length);
// Sets one key of one section, keeping the rest of the file; false when nothing was written.
bool ini_set_value(const char* path, const char* section, const char* key, const char* value);
void launcher_set_hotkey(LauncherModel* m, int index, int32_t key, uint32_t modifiers);
void launcher_load_bindings(LauncherModel* m, const char* config_path, const char* keybinds_path);

// ---- gamepad assignment ------------------------------------------------------------------------

struct LauncherGamepadInfo {
  uint32_t instance_id;
  char name[64];
  char guid[40];
  int32_t gyro_valid;
  float gyro_z;
};

void launcher_set_pad_binding(LauncherModel* m, int player, int input, int kind, int index, int direction);
void launcher_fill_gamepad_names(LauncherModel* m);
void launcher_assign_gamepads(LauncherModel* m, const LauncherGamepadInfo* list, int count);
void launcher_sync_gamepads(LauncherModel* m, const LauncherGamepadInfo* list, int count);
void launcher_refresh_player_gamepad(LauncherModel* m, int player_index);
void launcher_rename_gamepad(LauncherModel* m, int player, const char* name);
void launcher_save_player_gamepad(LauncherModel* m, int player);
void launcher_forget_gamepad(LauncherModel* m, int player);
int launcher_known_gamepad_count();
int launcher_known_gamepad_at(int n, char* id_out, int id_size, char* name_out, int name_size);
int launcher_gamepad_name_is_custom(const char* identifier);
