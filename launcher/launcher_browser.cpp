// File requests and the built-in browser: one process-wide request, the folder read again every
// frame, and the chosen path checked before the callback hears of it.
#include "launcher/launcher_browser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <imgui.h>

#include "config/env_table.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_pickers.h"
#include "launcher/launcher_script.h"
#include "launcher/launcher_theme.h"

namespace fs = std::filesystem;

namespace {

// The single request of the process. The lambda zeroes the state and gives it a title before the
// first request arrives.
BuiltinPickerState g_picker = [] {
  BuiltinPickerState s{};
  std::snprintf(s.title, sizeof s.title, "%s", "Select file");
  return s;
}();
// Set when a native dialog gives neither a choice nor a cancel, and not cleared in this file. It
// is a report for native_picker_failed; request_file_picker does not read it and tries the native
// dialog again next time.
bool g_native_failed = false;
// The callback receives a pointer into this buffer, and the next native request writes over it, so
// a callback that keeps the path must copy it.
char g_native_result[512];

void copy_cut(char* dest, size_t size, const std::string& text) { copy_text_bounded(dest, size, text.c_str()); }

// Drops the callback without calling it. Code that owes the requester an answer moves the callback
// out first, as finish_builtin_picker does.
void reset_state() {
  g_picker.active = false;
  g_picker.is_inline = false;
  g_picker.focus_name = false;
  g_picker.mode = kPickerOpen;
  copy_cut(g_picker.title, sizeof g_picker.title, "Select file");
  g_picker.folder[0] = g_picker.name[0] = g_picker.message[0] = 0;
  g_picker.overwrite_confirmed = false;
  g_picker.filters.clear();
  g_picker.description.clear();
  g_picker.callback = nullptr;
}

// Existence tests: a path that cannot be examined counts as absent.
bool is_regular(const fs::path& p) {
  // The overload with an error code reports failure in ec instead of throwing, so an unreadable
  // path cannot end the frame with an exception.
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}
bool exists_any(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

std::string working_directory() {
  std::error_code ec;
  const fs::path p = fs::current_path(ec);
  // The current folder can fail to resolve, for instance after it was deleted. Callers get an
  // empty string then.
  return ec ? std::string() : p.string();
}

std::string lower(std::string s) {
  // Folds ASCII letters and leaves other bytes alone, so UTF-8 names stay intact and the locale
  // plays no part. Accented letters therefore still compare by case.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

ImVec4 color(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

bool env_forces_builtin() {
  const char* v = env_raw(EnvVar::TAMSEL_UI_BUILTIN_FILE_PICKER);
  // Unset, empty, "0", "false" and "FALSE" leave the native picker in use. Other values force the
  // built-in one, even "False" or "no".
  return v && v[0] && std::strcmp(v, "0") != 0 && std::strcmp(v, "false") != 0 && std::strcmp(v, "FALSE") != 0;
}

// A typed name without a root is read against the folder shown.
fs::path against_folder(const char* name) {
  // With "/games" shown, "a.cue" becomes "/games/a.cue", while "/tmp/a.cue" stays as typed.
  fs::path p(name);
  if (!p.has_root_directory()) p = fs::path(g_picker.folder) / p;
  return p;
}

// A finishing press: the popup closes first, then the request ends.
void finish_from_draw(bool in_modal, const char* path) {
  // ImGui closes the popup being drawn, so this has to run between its Begin and End. Doing it
  // before the callback also keeps it apart from a new request that the callback may open.
  if (in_modal) ImGui::CloseCurrentPopup();
  finish_builtin_picker(path);
}

// The picker's buttons for the automation script's `press:` (the picker draws outside the pages,
// whose items reach the script through their own hook).
void note_for_script(const char* label) {
  // ImGui reports the rectangle of the last item submitted, so this must directly follow the
  // button it describes.
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  launcher_script_note_item(label, a.x, a.y, b.x, b.y, false);
}

}  // namespace

// ---- requests ----------------------------------------------------------------------------------

void request_file_picker(LauncherModel* model, FilePickerRequest request) {
  // The environment override is tested first; when it is set, the native picker is not even
  // probed.
  if (env_forces_builtin() || !native_picker_available()) {
    open_builtin_file_browser(model, std::move(request));
    return;
  }
  // These pointers borrow from request.filters, so the request must stay unmoved and unchanged
  // until the native call returns.
  std::vector<const char*> patterns;
  for (const std::string& f : request.filters) patterns.push_back(f.c_str());
  const char* title = request.title.empty() ? nullptr : request.title.c_str();
  const char* description = request.description.empty() ? nullptr : request.description.c_str();
  const int count = (int)patterns.size();
  const char* const* list = patterns.empty() ? nullptr : patterns.data();
  PickerResult r;
  if (request.mode == kPickerSave)
    r = native_pick_save_file(title, list, count, description, g_native_result, sizeof g_native_result);
  else if (request.mode == kPickerFolder)
    r = native_pick_folder(title, g_native_result, sizeof g_native_result);
  else
    r = native_pick_file(title, list, count, description, g_native_result, sizeof g_native_result);
  // 1 is a choice and 0 a cancel, which the callback hears as null. Both end the request before
  // this function returns. Other results fall through to the built-in browser, which answers in a
  // later frame.
  if (r == 1 || r == 0) {
    if (request.callback) request.callback(r == 1 ? g_native_result : nullptr);
    return;
  }
  g_native_failed = true;
  open_builtin_file_browser(model, std::move(request));
}

void request_open_file(LauncherModel* model, const char* title, std::vector<std::string> filters,
                       const char* description, std::function<void(const char*)> callback) {
  // Null texts become empty strings here, and request_file_picker or the browser then treats empty
  // as not given.
  FilePickerRequest r;
  r.mode = kPickerOpen;
  r.title = title ? title : "";
  r.filters = std::move(filters);
  r.description = description ? description : "";
  r.callback = std::move(callback);
  request_file_picker(model, std::move(r));
}

// Builds the request but leaves the callback empty for the caller to fill in. Null entries in the
// pattern list are skipped.
FilePickerRequest make_game_picker_request(const LauncherModel* model, const char* title, const char* const* patterns,
                                           int count, const char* description, bool is_inline) {
  FilePickerRequest r;
  r.title = title && title[0] ? title : "Select game file";
  for (int i = 0; patterns && i < count; ++i)
    if (patterns[i]) r.filters.emplace_back(patterns[i]);
  if (description) r.description = description;
  const char* hint = env_raw(EnvVar::TAMSEL_DISC_HINT);
  // The current content is the preferred starting point, then the hint from the environment. Each
  // must be an existing regular file, otherwise initial_path stays empty and the browser chooses a
  // folder itself.
  if (model && model->content_path[0] && is_regular(model->content_path))
    r.initial_path = model->content_path;
  else if (hint && is_regular(hint))
    r.initial_path = hint;
  r.is_inline = is_inline;
  return r;
}

void request_game_file_picker(LauncherModel* model) {
  const char* media = model && model->media_word && model->media_word[0] ? model->media_word : "ROM";
  char title[96];
  std::snprintf(title, sizeof title, "Select %s", media);
  const FamilyDescriptor* family = model ? model->family : nullptr;
  const char* const* patterns = family ? family->disc_patterns : nullptr;
  const int count = family ? family->disc_pattern_count : 0;
  FilePickerRequest r = make_game_picker_request(model, title, patterns, count, nullptr, false);
  // Captures the bare model pointer. The built-in browser may answer many frames later, so the
  // model must live until the request ends. A cancel leaves the content as it was.
  r.callback = [model](const char* path) {
    if (path && model) identify_content_file(model, path);
  };
  request_file_picker(model, std::move(r));
}

// ---- the built-in browser ----------------------------------------------------------------------

void open_builtin_file_browser(const LauncherModel* model, FilePickerRequest request) {
  // Opening a request while another is active replaces it, and the earlier callback is dropped
  // without being called.
  reset_state();
  g_picker.active = true;
  g_picker.mode = request.mode;
  g_picker.is_inline = request.is_inline;
  g_picker.filters = std::move(request.filters);
  g_picker.description = std::move(request.description);
  g_picker.callback = std::move(request.callback);
  // Title for a request that has none, chosen by mode.
  const char* fallback =
      request.mode == kPickerFolder ? "Select folder" : (request.mode == kPickerSave ? "Save file" : "Select file");
  copy_cut(g_picker.title, sizeof g_picker.title, request.title.empty() ? fallback : request.title);

  std::string start;
  const char* appimage = env_raw(EnvVar::TAMSEL_APPIMAGE_PATH);
  const char* home = env_raw(EnvVar::HOME);
  // The first candidate that passes its test wins: the requested path, the current content, the
  // folder of the AppImage, the working folder unless it is the root, HOME, and last the working
  // folder whatever it is.
  if (!request.initial_path.empty() && (is_regular(request.initial_path) || is_folder(request.initial_path)))
    start = request.initial_path;
  else if (model && model->content_path[0] && is_regular(model->content_path))
    start = model->content_path;
  else if (appimage && exists_any(fs::path(appimage).parent_path()))
    start = fs::path(appimage).parent_path().string();
  // The folder the program was started from (where a player's discs usually sit beside it);
  // the file-system root, as some desktop launchers leave it, says nothing, so HOME follows.
  else if (const std::string here = working_directory(); !here.empty() && fs::path(here) != fs::path(here).root_path())
    start = here;
  else if (home)
    start = home;
  else
    start = working_directory();
  // A file as starting point is split: "/games/a.cue" shows folder "/games" and puts the full path
  // in the name field. In folder mode the name is not filled in.
  if (is_regular(start)) {
    if (g_picker.mode != kPickerFolder) copy_cut(g_picker.name, sizeof g_picker.name, start);
    start = fs::path(start).parent_path().string();
  }
  // HOME is taken above without a test, so a start that is empty or not a folder is replaced here.
  if (start.empty() || !is_folder(start)) start = working_directory();
  copy_cut(g_picker.folder, sizeof g_picker.folder, start);
  g_picker.focus_name = true;
}

void finish_builtin_picker(const char* path) {
  // Taken out before the reset, which would clear it, and called after the reset, so a callback
  // that opens another request does not have its new state wiped.
  std::function<void(const char*)> callback = std::move(g_picker.callback);
  // The path may point into the state that the reset clears.
  const std::string kept = path ? std::string(path) : std::string();
  reset_state();
  // Null stands for a cancel. The tested pointer is the argument itself, since kept is empty for a
  // null path.
  if (callback) callback(path ? kept.c_str() : nullptr);
}

// Abandons the request silently: the requester's callback is not called, unlike with a cancel.
void reset_builtin_picker() { reset_state(); }

const BuiltinPickerState& builtin_picker_state() { return g_picker; }

bool native_picker_failed() { return g_native_failed; }

// Compares the file name without its folder, ignoring ASCII case. One matching pattern is enough,
// and an empty list accepts everything.
bool builtin_picker_accepts(const fs::path& path) {
  if (g_picker.filters.empty()) return true;
  const std::string name = lower(path.filename().string());
  for (const std::string& f : g_picker.filters) {
    const std::string p = lower(f);
    // "*.*" is treated like "*", so it also takes names without a dot.
    if (p.empty() || p == "*" || p == "*.*") return true;
    // Just a leading star is a wildcard: "*.cue" becomes the ending ".cue" and matches "Game.CUE".
    // A star elsewhere is compared as a plain character.
    if (p[0] == '*') {
      const std::string rest = p.substr(1);
      // The length test comes first because the subtraction would wrap around for a name shorter
      // than the ending.
      if (rest.size() <= name.size() && name.compare(name.size() - rest.size(), rest.size(), rest) == 0) return true;
    }
    if (p == name) return true;
  }
  return false;
}

bool browser_entry_less(const BrowserEntry& a, const BrowserEntry& b) {
  // Folders sort before files, then names without regard to ASCII case. Names that differ in case
  // alone count as equal, so their order is not fixed.
  if (a.is_folder != b.is_folder) return a.is_folder;
  return lower(a.path.filename().string()) < lower(b.path.filename().string());
}

// ---- the browser's steps -----------------------------------------------------------------------

bool builtin_picker_list(std::vector<BrowserEntry>* out) {
  out->clear();
  std::error_code ec;
  // With skip_permission_denied a folder that may not be read gives an empty list and no error, so
  // the message below is for other failures, such as a missing folder.
  fs::directory_iterator it(g_picker.folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    // The list is read on every draw, so a more exact message already shown, such as the one from
    // builtin_picker_enter_folder, is not overwritten.
    if (!g_picker.message[0]) copy_cut(g_picker.message, sizeof g_picker.message, "Unable to open this folder.");
    return false;
  }
  // Advancing with an error code does not throw. An error partway ends the loop, and the entries
  // found so far are still sorted and returned as a success.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& e = *it;
    std::error_code tec;
    fs::file_type type = e.symlink_status(tec).type();
    // symlink_status does not follow links, so links and undetermined types are looked up again
    // through status. A link to a folder is then listed as a folder, and an entry whose target
    // cannot be examined is left out.
    if (tec || type == fs::file_type::none || type == fs::file_type::unknown || type == fs::file_type::symlink) {
      std::error_code sec;
      const fs::file_status st = fs::status(e.path(), sec);
      if (sec) continue;
      type = st.type();
    }
    const bool folder = type == fs::file_type::directory;
    // Folder mode lists folders alone. The other modes list all folders, so that one can walk
    // through them, plus the files the filters accept.
    if (g_picker.mode == kPickerFolder ? !folder : !(folder || builtin_picker_accepts(e.path()))) continue;
    out->push_back(BrowserEntry{e.path(), folder});
  }
  std::sort(out->begin(), out->end(), browser_entry_less);
  return true;
}

void builtin_picker_enter_folder() {
  // The input field has already written the typed text into g_picker.folder, so this judges it and
  // does not restore the old folder on failure.
  if (is_folder(g_picker.folder))
    g_picker.message[0] = 0;
  else
    copy_cut(g_picker.message, sizeof g_picker.message, "That folder does not exist or cannot be opened.");
}

void builtin_picker_up() {
  const std::string parent = fs::path(g_picker.folder).parent_path().string();
  // A relative path of one part, such as "games", has no parent and stays. At "/" the parent is
  // "/" again, so the folder does not change.
  if (parent.empty()) return;
  copy_cut(g_picker.folder, sizeof g_picker.folder, parent);
  g_picker.name[0] = g_picker.message[0] = 0;
}

void builtin_picker_home() {
  const char* home = env_raw(EnvVar::HOME);
  // Without HOME the button does nothing.
  if (!home) return;
  copy_cut(g_picker.folder, sizeof g_picker.folder, home);
  g_picker.name[0] = g_picker.message[0] = 0;
}

void builtin_picker_click(const BrowserEntry& entry) {
  if (entry.is_folder) {
    // One click opens a folder, and the name is cleared because it belonged to the folder left
    // behind. A clicked file puts its full path in the name field.
    copy_cut(g_picker.folder, sizeof g_picker.folder, entry.path.string());
    g_picker.name[0] = 0;
  } else {
    copy_cut(g_picker.name, sizeof g_picker.name, entry.path.string());
  }
  g_picker.message[0] = 0;
}

void builtin_picker_set_name(const char* text) {
  // The text field edits g_picker.name in place and passes that same buffer, which must not be
  // copied onto itself. Other callers may pass null for an empty name.
  if (text != g_picker.name) copy_cut(g_picker.name, sizeof g_picker.name, text ? text : "");
  // After an edit, an existing file has to be confirmed again before it is replaced.
  g_picker.overwrite_confirmed = false;
}

// Checks the choice for the current mode. On success it fills *path and leaves the request open
// for the caller to finish. On failure *path is untouched and g_picker.message says why.
bool builtin_picker_confirm(std::string* path) {
  // The result is the folder shown, whatever the name field holds.
  if (g_picker.mode == kPickerFolder) {
    if (is_folder(g_picker.folder)) {
      *path = g_picker.folder;
      return true;
    }
    copy_cut(g_picker.message, sizeof g_picker.message, "Open an existing folder first.");
    return false;
  }
  if (g_picker.mode == kPickerSave) {
    fs::path p(g_picker.name);
    // A name ending in a slash, such as "saves/", has no file part and is refused. The filters are
    // not applied when saving, so any extension passes.
    if (!g_picker.name[0] || !p.has_filename()) {
      copy_cut(g_picker.message, sizeof g_picker.message, "Type a file name to save as.");
      return false;
    }
    p = against_folder(g_picker.name);
    fs::path dir = p.parent_path();
    if (dir.empty()) dir = g_picker.folder;
    if (!is_folder(dir)) {
      copy_cut(g_picker.message, sizeof g_picker.message, "That folder does not exist.");
      return false;
    }
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    // A first press on an existing file arms overwrite_confirmed and returns false below; a second
    // press passes here. A name that is not there yet passes at once.
    if (ec || st.type() == fs::file_type::not_found || g_picker.overwrite_confirmed) {
      *path = p.string();
      return true;
    }
    g_picker.overwrite_confirmed = true;
    copy_cut(g_picker.message, sizeof g_picker.message, "That file already exists. Press Overwrite to replace it.");
    return false;
  }
  // Open: a typed bare name means a file of the folder shown, as in save mode.
  const fs::path p = g_picker.name[0] ? against_folder(g_picker.name) : fs::path();
  // An empty name gives an empty path, which is_regular rejects. The filters apply here too, so
  // typing the name of a file that the list hides does not get round them.
  if (is_regular(p) && builtin_picker_accepts(p)) {
    *path = p.string();
    return true;
  }
  if (!g_picker.description.empty())
    std::snprintf(g_picker.message, sizeof g_picker.message, "Select an existing file matching: %s",
                  g_picker.description.c_str());
  else
    copy_cut(g_picker.message, sizeof g_picker.message, "Select an existing file of the right type.");
  return false;
}

const char* builtin_picker_confirm_label() {
  if (g_picker.mode == kPickerFolder) return "Use this folder";
  // The label follows the overwrite question, so the button says what the next press will do.
  if (g_picker.mode == kPickerSave) return g_picker.overwrite_confirmed ? "Overwrite" : "Save here";
  return "Use selected file";
}

// ---- drawing -----------------------------------------------------------------------------------

void draw_builtin_file_browser(const LauncherTheme& theme, bool in_modal) {
  // The title goes through "%s" because it comes from the requester and may contain a percent
  // sign.
  ImGui::TextColored(color(theme.accent), "%s", g_picker.title);
  ImGui::TextColored(color(theme.text_muted), "Built-in browser (no desktop file-picker service required)");
  if (!g_picker.description.empty())
    ImGui::TextColored(color(theme.text_muted), "Showing: %s", g_picker.description.c_str());
  ImGui::Dummy(ImVec2(0, 6));

  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Folder");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(500);
  // EnterReturnsTrue holds the folder check back until Enter, so half-typed paths are not judged
  // by builtin_picker_enter_folder.
  if (ImGui::InputText("##builtin_picker_directory", g_picker.folder, sizeof g_picker.folder,
                       ImGuiInputTextFlags_EnterReturnsTrue))
    builtin_picker_enter_folder();
  if (ImGui::Button("Up", ImVec2(82, 30))) builtin_picker_up();
  ImGui::SameLine();
  if (ImGui::Button("Home", ImVec2(82, 30))) builtin_picker_home();

  // A local copy of the listing: a click may change g_picker.folder inside the loop below without
  // disturbing it, and the new folder shows on the next frame.
  std::vector<BrowserEntry> entries;
  builtin_picker_list(&entries);
  ImGui::BeginChild("##builtin_picker_entries", ImVec2(0, 300), ImGuiChildFlags_Borders);
  for (const BrowserEntry& e : entries) {
    const std::string path = e.path.string();
    // ImGui does not show the text after "##" but uses it for the item's identity, so the full
    // path keeps the rows distinct.
    const std::string label = (e.is_folder ? "[Folder] " : "") + e.path.filename().string() + "##" + path;
    // A click stores the full path, so a clicked file is highlighted, while a bare name typed by
    // hand does not match.
    const bool selected = !e.is_folder && path == g_picker.name;
    if (ImGui::Selectable(label.c_str(), selected, ImGuiSelectableFlags_AllowDoubleClick)) builtin_picker_click(e);
  }
  ImGui::EndChild();

  if (g_picker.mode != kPickerFolder) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(g_picker.mode == kPickerSave ? "Save as" : "File");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-FLT_MIN);
    // The focus call acts on the next widget, so it stands right before the name field. The flag
    // is cleared at once, or the field would take the keyboard back on each frame.
    if (g_picker.focus_name) {
      ImGui::SetKeyboardFocusHere();
      g_picker.focus_name = false;
    }
    if (ImGui::InputText("##builtin_picker_selected", g_picker.name, sizeof g_picker.name))
      builtin_picker_set_name(g_picker.name);
  }
  if (g_picker.message[0]) ImGui::TextColored(color(theme.warning), "%s", g_picker.message);
  ImGui::Dummy(ImVec2(0, 6));

  const bool confirmed = ImGui::Button(builtin_picker_confirm_label(), ImVec2(180, 34));
  // Noted before the press is handled, because builtin_picker_confirm can turn "Save here" into
  // "Overwrite" and the script should see the label that was drawn.
  note_for_script(builtin_picker_confirm_label());
  if (confirmed) {
    std::string path;
    if (builtin_picker_confirm(&path)) {
      finish_from_draw(in_modal, path.c_str());
      // The state has been reset, and the callback may have opened another request, so nothing
      // more is drawn for this one. After a failed check, drawing goes on with Cancel and the
      // message shows on the next frame.
      return;
    }
  }
  ImGui::SameLine();
  const bool cancelled = ImGui::Button("Cancel", ImVec2(110, 34));
  note_for_script("Cancel");
  if (cancelled) finish_from_draw(in_modal, nullptr);
}

void draw_builtin_picker_modal(const LauncherTheme& theme) {
  // Inline requests are not drawn here; they need a direct call to draw_builtin_file_browser with
  // in_modal false.
  if (!g_picker.active || g_picker.is_inline) return;
  // Called on each frame while the request is active, which ties the popup to g_picker.active
  // without a separate opening step. ImGui keeps a popup that is already open.
  ImGui::OpenPopup("##builtin_picker_modal");
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // The width is fixed, and a height of 0 lets the window fit its content.
  ImGui::SetNextWindowSize(ImVec2(720, 0), ImGuiCond_Always);
  if (ImGui::BeginPopupModal("##builtin_picker_modal", nullptr,
                             ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize)) {
    draw_builtin_file_browser(theme, true);
    ImGui::EndPopup();
  }
}

void draw_picker_warning_modal(const LauncherTheme& theme) {
  // Static because the popup is drawn over many frames after the warning was taken; the copies do
  // not depend on the picker's pointers.
  static std::string title, text;
  const char* t = nullptr;
  const char* x = nullptr;
  // A warning that arrives while the popup is open replaces the text shown.
  if (picker_take_warning(&t, &x)) {
    title = t;
    text = x;
    ImGui::OpenPopup("##picker_warning");
  }
  if (ImGui::BeginPopupModal("##picker_warning", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::TextColored(color(theme.warning), "%s", title.c_str());
    ImGui::TextUnformatted(text.c_str());
    if (ImGui::Button("OK", ImVec2(110, 34))) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
}
