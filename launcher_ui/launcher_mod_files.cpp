// Mod files: the requests that ask the player for a feature's files and folders, the walk over a
// feature's missing required files, the lobby's "Mod files needed" modal, and the commit at PLAY.
#include <SDL3/SDL.h>
#include <imgui.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "host/host_ops.h"
#include "launcher/launcher_browser.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_mods.h"
#include "launcher_ui/launcher_pages.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"

namespace {

ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// The model holds the host's mod table as an untyped pointer, and this is where it gets its type
// back. The result is null for a null model or when no table is set, and the table may lack single
// calls, so the functions below test both the table and each call they need before using it.
const ModLauncherOps* table_of(const LauncherModel* m) {
  return m ? static_cast<const ModLauncherOps*>(m->mod_host) : nullptr;
}

// The modal's memory: the key of the needed set last seen, and whether the modal is to be shown.
std::string files_prompt_key;
// ImGui also gets the address of this flag as the modal's open state, so the close button in the
// title bar clears it just as "Later" does.
bool files_prompt_open = false;

}  // namespace

// ---- texts and requests ------------------------------------------------------------------------

std::string mod_picker_title(const char* label) {
  std::string out;
  if (!label) return out;
  const auto* u = reinterpret_cast<const unsigned char*>(label);
  const size_t len = std::strlen(label);
  size_t at = 0;
  int kept = 0;
  // The limit counts the code points kept, not bytes, so a title can be up to 480 bytes of UTF-8.
  // Dropped control characters do not use up the 120.
  while (at < len && kept < 120) {
    uint32_t cp = 0;
    const int n = utf8_decode_one(u + at, len - at, &cp);
    // C0 and C1 controls and DEL would reach a dialog program's title (or a terminal) as they are.
    const bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
    if (!control) {
      // The source bytes are copied as they stand; cp serves only to decide whether the character
      // is kept.
      out.append(label + at, (size_t)n);
      ++kept;
    }
    at += (size_t)n;
  }
  return out;
}

// Splits at commas and drops empty parts, so "*.bin,,*.iso" gives two patterns. Blanks are kept:
// "a, b" gives "a" and " b". Null gives an empty list. The lobby's feature lists are split here
// too, so a change to these rules reaches collect_needed_mod_files.
std::vector<std::string> split_mod_patterns(const char* patterns) {
  std::vector<std::string> out;
  if (!patterns) return out;
  std::string part;
  for (const char* c = patterns;; ++c) {
    if (*c == ',' || *c == 0) {
      if (!part.empty()) out.push_back(part);
      part.clear();
      // The end of the string is first treated like a comma, so that the last part is stored
      // before the loop ends.
      if (*c == 0) break;
    } else {
      part += *c;
    }
  }
  return out;
}

bool mod_resource_is_folder(const char* kind) {
  return kind && (std::strcmp(kind, "directory") == 0 || std::strcmp(kind, "folder") == 0);
}

void request_open_folder(LauncherModel* m, const char* title, std::function<void(const char*)> done) {
  FilePickerRequest r;
  r.mode = kPickerFolder;
  r.title = title ? title : "";
  r.callback = std::move(done);
  request_file_picker(m, std::move(r));
}

// Puts all that the answer needs into a ModResourcePick, which the callback owns, because the
// strings passed in may be gone by the time the player chooses. The model and the table go in as
// plain pointers, so both must outlive the dialog. Without a table that can take a path nothing is
// asked, and done is not called.
void pick_mod_feature_resource(LauncherModel* m, const char* package, const char* feature,
                               const TamselLauncherCModResource& res,
                               std::function<void(const char* path, bool accepted)> done) {
  const ModLauncherOps* t = table_of(m);
  if (!t || !t->pick_mod_feature_resource_path) return;
  ModResourcePick pick;
  pick.model = m;
  pick.table = t;
  pick.package = package ? package : "";
  pick.feature = feature ? feature : "";
  pick.key = res.id;
  pick.label = res.label;
  pick.done = std::move(done);
  auto answer = [pick = std::move(pick)](const char* path) { on_mod_resource_file_picked(pick, path); };
  const std::string title = mod_picker_title(res.label);
  // The resource's format decides the kind of dialog: "directory" or "folder" asks for a folder,
  // and anything else asks for a file with the resource's patterns.
  if (mod_resource_is_folder(res.format)) {
    request_open_folder(m, title.c_str(), std::move(answer));
  } else {
    request_open_file(m, title.c_str(), split_mod_patterns(res.file_patterns),
                      res.file_description[0] ? res.file_description : nullptr, std::move(answer));
  }
}

// Asks for one file at a time. The loop stops at the first required resource without a path, opens
// its dialog and returns; the callback then calls this function again from the next index. With
// resource 0 set and 1 and 2 missing, it asks for 1, and once that is accepted it starts at 2.
// Package and feature are captured by value, since the walk goes on after the caller has returned.
void prompt_missing_mod_resources(LauncherModel* m, const std::string& package, const std::string& feature, int start) {
  const ModLauncherOps* t = table_of(m);
  if (!t || !t->mod_api_feature_resource_count || !t->mod_api_feature_resource || !t->pick_mod_feature_resource_path)
    return;
  const int n = t->mod_api_feature_resource_count(t->user_data, package.c_str(), feature.c_str());
  for (int i = start < 0 ? 0 : start; i < n; ++i) {
    TamselLauncherCModResource r{};
    if (!t->mod_api_feature_resource(t->user_data, package.c_str(), feature.c_str(), i, &r)) continue;
    // Only an empty path counts as missing here. The lobby's list tests path_valid instead, so a
    // path that is set but not valid is passed over here and still shown there.
    if (!r.required || r.path[0]) continue;
    const std::string label = r.label;
    pick_mod_feature_resource(m, package.c_str(), feature.c_str(), r,
                              [m, package, feature, i, label](const char* path, bool accepted) {
                                // There are three outcomes. An accepted path continues the walk,
                                // and a null path means nothing was chosen, so the walk ends with
                                // a hint. A path that was refused also ends it, but the status is
                                // left alone because on_mod_resource_file_picked has already put
                                // the table's error there.
                                if (accepted) {
                                  prompt_missing_mod_resources(m, package, feature, i + 1);
                                } else if (!path) {
                                  std::snprintf(m->mod_status, sizeof m->mod_status,
                                                "%.200s not selected. Select it under Files before PLAY.",
                                                label.c_str());
                                }
                              });
    return;
  }
}

// ---- the lobby's needed files ------------------------------------------------------------------

std::vector<NeededModFile> collect_needed_mod_files(const LauncherModel* m, const HostOps* h) {
  std::vector<NeededModFile> rows;
  const ModLauncherOps* t = table_of(m);
  if (!t || !h || !h->lobby_mod_count || !h->lobby_mod || !t->mod_api_feature_resource_count ||
      !t->mod_api_feature_resource)
    return rows;
  const int count = h->lobby_mod_count(h->user);
  for (int i = 0; i < count; ++i) {
    HostLobbyModInfo mod{};
    // The host's entry carries the lobby's feature list in its description text.
    if (!h->lobby_mod(h->user, i, &mod) || !mod.usable || !mod.description[0]) continue;
    // Each item is a feature id, perhaps followed by "=" and its option values.
    for (std::string feature : split_mod_patterns(mod.description)) {
      // Cuts off the option values: "tex=2" becomes "tex". Without "=" find gives npos, and substr
      // then keeps the whole item.
      feature = feature.substr(0, feature.find('='));
      const int n = t->mod_api_feature_resource_count(t->user_data, mod.id, feature.c_str());
      for (int k = 0; k < n; ++k) {
        TamselLauncherCModResource r{};
        if (!t->mod_api_feature_resource(t->user_data, mod.id, feature.c_str(), k, &r)) continue;
        if (!r.required || r.path_valid) continue;
        bool seen = false;
        // Rows are merged by label across all mods and features. If two features need a file with
        // the same label, only the first gets a row, and a pick made from that row goes to the
        // first one's package and feature.
        for (const NeededModFile& row : rows) seen |= std::strcmp(row.resource.label, r.label) == 0;
        if (seen) continue;
        rows.push_back({mod.id, feature, mod.name, r});
      }
    }
  }
  return rows;
}

// With the key empty again, the next draw that finds a needed file sees a longer key and opens the
// modal, even if the player had put off the same set before.
void reset_mod_files_prompt() {
  files_prompt_key.clear();
  files_prompt_open = false;
}

bool mod_files_prompt_open() { return files_prompt_open; }

// Runs every frame and collects the rows afresh, so a row vanishes by itself once its resource
// reports a valid path.
void draw_mod_files_needed(LauncherModel* m, const LauncherTheme& theme, const HostOps* h, bool is_host) {
  const std::vector<NeededModFile> rows = collect_needed_mod_files(m, h);
  std::string key;
  for (const NeededModFile& r : rows) key += r.package + "/" + r.feature + "/" + r.resource.id + ";";
  if (key != files_prompt_key) {
    // Only a key that has grown opens the modal. Choosing one of two files shortens the key, so a
    // modal the player has closed stays closed while the set shrinks.
    if (key.size() > files_prompt_key.size()) files_prompt_open = true;
    files_prompt_key = key;
  }
  const char* kTitle = "Mod files needed";
  if (rows.empty()) {
    // BeginPopupModal closes a popup whose open flag is false, so this also takes down a modal
    // that is on screen when the last file has been supplied.
    files_prompt_open = false;
  } else if (files_prompt_open && !builtin_picker_state().active && !ImGui::IsPopupOpen(kTitle)) {
    // Opening waits while the built-in picker is active. The flag stays set meanwhile, so the
    // modal comes up on a later frame.
    ImGui::OpenPopup(kTitle);
  }
  if (!ImGui::BeginPopupModal(kTitle, &files_prompt_open, ImGuiWindowFlags_AlwaysAutoResize)) return;
  const float wrap = ImGui::GetCursorPosX() + 520;
  ImGui::PushTextWrapPos(wrap);
  ImGui::TextUnformatted(ui_text(is_host ? "Mods enabled for this lobby use files from your own copy of other games. "
                                           "Select them before you start the match."
                                         : "The host enabled mods that use files from your own copy of other games. "
                                           "Select them so the match can start."));
  ImGui::PopTextWrapPos();
  ImGui::Spacing();
  for (const NeededModFile& r : rows) {
    // The rows' buttons share the same captions, and ImGui tells them apart only by this ID.
    ImGui::PushID((r.package + "/" + r.feature + "/" + r.resource.id).c_str());
    ImGui::Separator();
    ImGui::TextUnformatted(ui_text(r.resource.label));
    ImGui::SameLine();
    ImGui::TextColored(col(theme.text_muted), "(%s)", ui_text(r.package_name.c_str()));
    ImGui::PushTextWrapPos(wrap);
    if (r.resource.description[0]) ImGui::TextColored(col(theme.text_muted), "%s", ui_text(r.resource.description));
    ImGui::TextColored(col(theme.warning), "%s", ui_text(r.resource.status[0] ? r.resource.status : "Not selected"));
    ImGui::PopTextWrapPos();
    // A path can be set and still not be valid; such a row offers a change instead of a first
    // selection.
    const char* button = r.resource.path[0] ? "Change file" : "Select file";
    // No done callback is passed, so a pick from this list does not lead on to the next missing
    // file; each row is chosen by itself.
    if (ImGui::Button(ui_text(button)))
      pick_mod_feature_resource(m, r.package.c_str(), r.feature.c_str(), r.resource, nullptr);
    launcher_note_item(button);
    ImGui::PopID();
  }
  ImGui::Separator();
  ImGui::Spacing();
  if (ImGui::Button(ui_text("Later"))) {
    // The key is kept, so the same set does not bring the modal back on the next frame.
    files_prompt_open = false;
    ImGui::CloseCurrentPopup();
  }
  launcher_note_item("Later");
  ImGui::EndPopup();
}

// ---- PLAY and folders --------------------------------------------------------------------------

int commit_mods_before_play(LauncherModel* m) {
  const ModLauncherOps* t = table_of(m);
  // A host without a mod table or commit call has nothing to commit, which counts as success. The
  // result is 1 when PLAY may go on and 0 when it must stop, with the reason in mod_status.
  if (!t || !t->mod_api_commit) return 1;
  if (t->mod_api_commit(t->user_data, model_selected_content_path(m))) return 1;
  const char* e = t->mod_api_last_error ? t->mod_api_last_error(t->user_data) : nullptr;
  copy_text_bounded(m->mod_status, sizeof m->mod_status, e && e[0] ? e : "The mod operation failed.");
  return 0;
}

void open_mod_resource_folder(LauncherModel* m, const char* label, const char* path) {
  if (!m) return;
  std::string url, error;
  // Two steps can fail: building the URL, which reports through error, and the system opener,
  // whose reason comes from SDL. If neither leaves a text, the general message below is used.
  if (folder_file_url(path, &url, &error)) {
    if (SDL_OpenURL(url.c_str())) {
      std::snprintf(m->mod_status, sizeof m->mod_status, "%.200s opened.", label ? label : "");
      return;
    }
    const char* e = SDL_GetError();
    error = e && e[0] ? e : "";
  }
  if (error.empty()) error = "The system folder opener failed.";
  std::snprintf(m->mod_status, sizeof m->mod_status, "Could not open folder: %.200s", error.c_str());
}
