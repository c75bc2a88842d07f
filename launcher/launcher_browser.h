// File requests of the launcher pages and the built-in file browser.
//
// A page describes what it wants in one FilePickerRequest and hands it to request_file_picker.
// The desktop's own dialog (launcher_pickers.h) serves it when one is available and works; else
// the built-in browser below takes it and is drawn by the page loop on the following frames. In
// both cases the answer reaches the page through the request's callback: the chosen path, or null
// for a cancel. The callback is called at most once; a request replaced by a newer one before it
// finished is dropped without a call.
//
// Hosting contract for the page loop (the main frame and the setup wizard):
//   - every frame, while builtin_picker_state().active is set and .is_inline is clear, call
//     draw_builtin_picker_modal(theme) once (it opens and draws the "##builtin_picker_modal"
//     popup centred on the main viewport, 720 wide);
//   - while .active and .is_inline are both set, the setup wizard widens its own window from 640
//     to 720 and calls draw_builtin_file_browser(theme, false) in place of its own content.
// The browser needs a current Dear ImGui frame; it reads the folder again on every frame.
//
// IMPORTANT: UI thread only. The state is process-wide and unlocked; the callback runs on the UI
// thread, inside request_file_picker (desktop dialog) or inside draw_builtin_file_browser.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct LauncherModel;
struct LauncherTheme;

// 0 open an existing file, 1 name a file to save, 2 choose a folder.
using PickerMode = int32_t;
constexpr PickerMode kPickerOpen = 0;
constexpr PickerMode kPickerSave = 1;
constexpr PickerMode kPickerFolder = 2;

struct FilePickerRequest {
  PickerMode mode = kPickerOpen;
  std::string title;                 // empty: a default by mode
  std::vector<std::string> filters;  // patterns such as "*.cue"; empty: every file
  std::string description;           // the filter set's name, e.g. "GLSL shader (.glsl .glslp)"
  std::string initial_path;          // a file or folder to start from; may be empty
  bool is_inline = false;            // drawn inside the setup wizard instead of the modal
  std::function<void(const char*)> callback;  // the chosen path, or null for a cancel
};

// The one request the built-in browser shows. Defaults: every flag clear, mode 0, title "Select
// file", the texts and lists empty.
struct BuiltinPickerState {
  bool active;
  bool is_inline;
  bool focus_name;  // the name field takes keyboard focus on the next frame
  PickerMode mode;
  char title[96];
  char folder[1024];  // the folder listed, edited directly by the folder field
  char name[1024];    // the chosen file: a full path (a clicked entry) or a typed name
  char message[256];  // the problem shown under the fields; empty: none
  bool overwrite_confirmed;  // save mode: the user was told that the target exists
  std::vector<std::string> filters;
  std::string description;
  std::function<void(const char*)> callback;
};

// One row of the listing.
struct BrowserEntry {
  std::filesystem::path path;
  bool is_folder;
};

// ---- requests ----------------------------------------------------------------------------------

// Serves a request: the built-in browser when "TAMSEL_UI_BUILTIN_FILE_PICKER" is set to anything
// but "", "0", "false" or "FALSE", or when no desktop dialog is available; else the desktop dialog
// at once (chosen or cancelled answer the callback before this returns), falling back to the
// built-in browser when the dialog fails.
void request_file_picker(LauncherModel* model, FilePickerRequest request);
// The short form: an open-file request with the given title, filters, description and callback.
void request_open_file(LauncherModel* model, const char* title, std::vector<std::string> filters,
                       const char* description, std::function<void(const char*)> callback);
// A request for the game's disc image (open mode): title "Select game file" when empty, the
// non-null patterns, and as starting file the model's disc image or "TAMSEL_DISC_HINT" when either
// names an existing file. The caller adds its callback.
FilePickerRequest make_game_picker_request(const LauncherModel* model, const char* title, const char* const* patterns,
                                           int count, const char* description, bool is_inline);
// The game picker of the pages: "Select <media word>" with the family's disc patterns; a chosen
// path becomes the model's content (identify_content_file), a cancel does nothing.
void request_game_file_picker(LauncherModel* model);

// ---- the built-in browser ----------------------------------------------------------------------

// Makes the built-in browser take the request (a request still shown is dropped uncalled) and
// chooses where it starts: the request's initial path, the model's disc image, the folder of
// "TAMSEL_APPIMAGE_PATH", "HOME", the working directory.
void open_builtin_file_browser(const LauncherModel* model, FilePickerRequest request);
// Draws the browser for the current request; once per frame while active. in_modal: drawn inside
// the main frame's popup, which a finishing press closes first.
void draw_builtin_file_browser(const LauncherTheme& theme, bool in_modal);
// The main frame's part of the hosting contract: nothing unless active and not inline.
void draw_builtin_picker_modal(const LauncherTheme& theme);
// Ends the request: resets the state, then calls the request's callback with path (null: cancel).
// The callback may start a new request.
void finish_builtin_picker(const char* path);
// Drops the current request without calling its callback and resets the state.
void reset_builtin_picker();
const BuiltinPickerState& builtin_picker_state();
// Whether a desktop dialog failed during this run (it is still tried first on later requests).
bool native_picker_failed();

// The filter test on the file name of path, letter case ignored: "", "*" and "*.*" accept every
// name, "*suffix" names ending in suffix, any other pattern the one name it spells.
bool builtin_picker_accepts(const std::filesystem::path& path);
// Listing order: folders first, then lower-cased file names as byte strings.
bool browser_entry_less(const BrowserEntry& a, const BrowserEntry& b);

// ---- the browser's steps -----------------------------------------------------------------------
// What the widgets of draw_builtin_file_browser do; the drawing calls them, and so can a test.

// The folder listing in display order; false (and the message "Unable to open this folder." when
// no other is shown) when the folder cannot be read.
bool builtin_picker_list(std::vector<BrowserEntry>* out);
void builtin_picker_enter_folder();  // Enter in the folder field
void builtin_picker_up();
void builtin_picker_home();
void builtin_picker_click(const BrowserEntry& entry);
void builtin_picker_set_name(const char* text);  // an edit of the name field
// The confirm button: true with the path to finish with, else false with the message set.
bool builtin_picker_confirm(std::string* path);
// The confirm button's label for the current mode and state.
const char* builtin_picker_confirm_label();

// ---- the filter warning ------------------------------------------------------------------------

// Shows the desktop dialog's "file type not allowed" warning (launcher_pickers.h) as a modal with
// an OK button, from the frame it was armed until the user dismisses it; call once per frame.
void draw_picker_warning_modal(const LauncherTheme& theme);
