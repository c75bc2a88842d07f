// The launcher's Dashboard, Settings and Controller pages: the section registry they are built
// from, the settings rows and boxes (display, audio, input, hotkeys), the Dashboard's game, disc,
// controller and memory-card panels, the Controller page, and the small path helpers they share
// (asset paths, same-file tests, folder URLs for the desktop's file manager).
//
// Every page reads LauncherModel each frame and changes it at once, directly or through the
// model's operations; binding captures are armed in the model and completed by the page loop.
//
// IMPORTANT: UI thread only, inside a Dear ImGui frame (the path helpers excepted).
#pragma once

#include <cstdint>
#include <string>

struct LauncherModel;
struct LauncherTheme;

// ---- the section registry ----------------------------------------------------------------------

struct LauncherSection {
  const char* id;
  int32_t page;    // 0 Dashboard, 1 Settings, 2 Controller
  int32_t column;  // 0 left, 1 right, 2 placed by the page
  bool (*visible)(const LauncherModel* m);  // null: always
  void (*draw)(LauncherModel* m, const LauncherTheme& theme);
};
// Ends with a row whose id is null.
extern const LauncherSection launcher_sections[];

// The registry row of `id` when the page's list (of `count` ids) holds it and its test passes.
const LauncherSection* find_visible_section(const char* const* list, int count, const char* id,
                                            const LauncherModel* m);
bool save_section_visible(const LauncherModel* m);
bool input_section_visible(const LauncherModel* m);
bool system_section_visible(const LauncherModel* m);

// The hotkeys this family offers: bit i for hotkey i (0, 4, 7, 8, 9, 14, 15 and 17).
constexpr uint32_t kPsxHotkeyMask = 0x2C391;

// ---- process-wide layout values ----------------------------------------------------------------

extern bool settings_two_columns;           // the Settings page's choice of this frame
extern float dashboard_window_height;        // the Dashboard's window height of this frame
extern bool dashboard_game_without_save;     // the game panel fills the left column
extern bool dashboard_save_in_side_column;   // the save panel sits under the controller panel
extern bool memcard_fill_height;             // the save panel fills the height it is given
extern int controller_tab;                   // the selected PLAYER tab of the Dashboard

// ---- pages -------------------------------------------------------------------------------------

void draw_dashboard_page(LauncherModel* m, const LauncherTheme& theme, int width);
void draw_settings_page(LauncherModel* m, const LauncherTheme& theme);
// The Assist Tools page: its switch, the fast-forward speed and the host shortcuts.
void draw_assist_tools_page(LauncherModel* m, const LauncherTheme& theme);
void draw_controller_page(LauncherModel* m, const LauncherTheme& theme);

// ---- sections and panels -----------------------------------------------------------------------

void draw_game_section(LauncherModel* m, const LauncherTheme& theme);
void draw_game_panel(LauncherModel* m, const LauncherTheme& theme, bool fill);
void draw_disc_selection_panel(LauncherModel* m, const LauncherTheme& theme, float width);
void draw_controller_section(LauncherModel* m, const LauncherTheme& theme);
void draw_player_panel(LauncherModel* m, const LauncherTheme& theme, int player, float width);
void draw_input_source_choices(LauncherModel* m, int player);
void draw_controller_config_section(LauncherModel* m, const LauncherTheme& theme);
void draw_save_section(LauncherModel* m, const LauncherTheme& theme);
void draw_memcard_panel(LauncherModel* m, const LauncherTheme& theme);
void draw_memcard_slot(LauncherModel* m, const LauncherTheme& theme, int slot);
void draw_video_section(LauncherModel* m, const LauncherTheme& theme);
void draw_display_controls(LauncherModel* m, const LauncherTheme& theme);
void draw_audio_section(LauncherModel* m, const LauncherTheme& theme);
void draw_audio_controls(LauncherModel* m, const LauncherTheme& theme);
void draw_input_section(LauncherModel* m, const LauncherTheme& theme);
void draw_hotkeys_section(LauncherModel* m, const LauncherTheme& theme);
void draw_system_section(LauncherModel* m, const LauncherTheme& theme);

// ---- setting rows ------------------------------------------------------------------------------

void draw_fullscreen_row(LauncherModel* m, const LauncherTheme& theme);
void draw_window_scale_row(LauncherModel* m, const LauncherTheme& theme);
void draw_run_ahead_row(LauncherModel* m, const LauncherTheme& theme);
void draw_aspect_ratio_row(LauncherModel* m, const LauncherTheme& theme);

// ---- texts the panels show ---------------------------------------------------------------------

// A memory card's shown name: the path's last part, or "Memory Card <slot+1>" for an empty path
// or one ending in a separator; at most 39 characters.
std::string memcard_display_name(const char* path, int slot);
// "%d / 15" of the used blocks (bits 0..14 of the mask).
std::string memcard_used_text(uint16_t mask);
// The label of the players' shared keyboard keys: the other inputs of `player` (0-based) that
// hold the key text of (input, slot), listed once each in input order, at most 159 characters.
std::string also_bound_list(const LauncherModel* m, int player, int input, int slot);
// How many of the player's 48 key texts equal `text`.
int key_text_uses(const LauncherModel* m, int player, const char* text);

// ---- paths -------------------------------------------------------------------------------------

// The path with '/' separators; relative ones joined to the program's base directory.
std::string launcher_resolve_path(const char* path);
// Whether the stored path and the text (taken as it is, then resolved) name one existing file.
bool launcher_same_file(const std::string& stored, const char* path);
// A file: URL of an existing folder, or false with the problem in error.
bool folder_file_url(const char* folder, std::string* url, std::string* error);
// The path normalised and percent-encoded behind "file://" (or "file:" / "file:///").
std::string file_url_from_path(const std::string& path);
