// What the Mods pages share: the search tests, the author line and its links, and the answers of
// the package and resource pickers.
#include <imgui.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_mods.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"
#include "net/knet_browser.h"

namespace {

ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// Changes only A to Z, whatever the locale, and leaves the bytes of multi-byte UTF-8 characters
// intact. Accented letters therefore match only in the same case.
void lower_ascii(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
}

// The search is one substring and is not split into words: "hd pack" finds "My HD Pack" but not
// "Pack HD". An empty or null search matches everything. The text is taken by value because it is
// lowered in place.
bool haystack_matches(const char* search, std::string text) {
  if (!search || !search[0]) return true;
  std::string needle = search;
  lower_ascii(needle);
  lower_ascii(text);
  return text.find(needle) != std::string::npos;
}

// The table's last error, or the fallback text, into mod_status.
void status_from_error(LauncherModel* m, const ModLauncherOps* t) {
  const char* e = t && t->mod_api_last_error ? t->mod_api_last_error(t->user_data) : nullptr;
  copy_text_bounded(m->mod_status, sizeof m->mod_status, e && e[0] ? e : "The mod operation failed.");
}

// Both package pickers end here. A null path leaves mod_status as it was, while a missing table or
// install call is reported like a failed install.
void install_package(LauncherModel* m, const ModLauncherOps* t, const char* path) {
  if (!m || !path) return;
  if (t && t->install_mod_package && t->install_mod_package(t->user_data, path))
    copy_text_bounded(m->mod_status, sizeof m->mod_status, "Package installed. Changes apply when you press PLAY.");
  else
    status_from_error(m, t);
}

}  // namespace

// ---- search ------------------------------------------------------------------------------------

bool mod_package_matches_search(const char* search, const TamselLauncherCModPackage& p) {
  if (!search || !search[0]) return true;
  std::string text = p.name;
  // The fields are joined with a blank, which keeps the end of one from running into the start of
  // the next. A search that contains a blank can still match across two neighbouring fields.
  for (const char* part : {p.id, p.author, p.description}) text += std::string(" ") + part;
  return haystack_matches(search, text);
}

bool mod_feature_matches_search(const char* search, const TamselLauncherCModFeature& f) {
  if (!search || !search[0]) return true;
  std::string text = f.name;
  for (const char* part : {f.id, f.group, f.author, f.description, f.package_name, f.package_id, f.issue_text})
    text += std::string(" ") + part;
  // The channel is a number in the feature, so its word is added to the text to make it
  // searchable, in the form that ui_text gives.
  if (f.channel == 1) text += std::string(" ") + ui_text("EXPERIMENTAL");
  if (f.channel == 2) text += std::string(" ") + ui_text("DEVELOPER");
  return haystack_matches(search, text);
}

// ---- author line and links ---------------------------------------------------------------------

std::vector<AuthorRun> author_line_runs(const char* author, const TamselLauncherCModAuthorLink* links, int count) {
  std::vector<AuthorRun> out;
  if (!author || !author[0]) return out;
  const std::string text = author;
  size_t p = 0;
  while (p < text.size()) {
    size_t best = std::string::npos;
    int which = -1;
    // At most eight links are looked at, however large count is, and a null links pointer turns
    // the whole line into plain text.
    for (int i = 0; links && i < count && i < 8; ++i) {
      const TamselLauncherCModAuthorLink& l = links[i];
      if (!l.name[0] || !l.url[0]) continue;
      const size_t at = text.find(l.name, p);
      // The name that occurs first in the rest of the line wins. The strict comparison means that
      // of two names starting at the same place, the one earlier in the list is taken.
      if (at != std::string::npos && (best == std::string::npos || at < best)) {
        best = at;
        which = i;
      }
    }
    if (which < 0) {
      out.push_back({text.substr(p), ""});
      break;
    }
    // Text before the name becomes a run with an empty URL, which the drawing code shows as plain.
    // "X and Y" with a link for Y gives "X and " and then Y with its URL.
    if (best > p) out.push_back({text.substr(p, best - p), ""});
    out.push_back({links[which].name, links[which].url});
    // Names with no characters were skipped above, so this step moves forward each time and the
    // loop ends. The search then goes on behind the name, so a name that occurs twice is linked
    // twice.
    p = best + std::strlen(links[which].name);
  }
  return out;
}

void draw_author_links(const char* author, const TamselLauncherCModAuthorLink* links, int count,
                       const LauncherTheme& t) {
  if (!author || !author[0]) return;
  ImGui::TextColored(col(t.text_muted), "%s", ui_text("by: "));
  for (const AuthorRun& part : author_line_runs(author, links, count)) {
    // No spacing between the runs: the blanks are already part of their text, and a gap would
    // break the line apart.
    ImGui::SameLine(0, 0);
    if (part.url.empty())
      ImGui::TextColored(col(t.text_muted), "%s", ui_text(part.text.c_str()));
    else
      draw_mod_link(part.text.c_str(), part.url.c_str(), t);
  }
}

bool mod_link_openable(const char* url) { return knet_browser_url_ok(url); }

// Tests the URL again by itself, so a caller that has not asked mod_link_openable first still
// cannot pass on another kind of link. True means that the browser call reported 1.
bool open_mod_link(const char* url) {
  if (!mod_link_openable(url)) return false;
  return knet_open_browser(url) == 1;
}

void draw_mod_link(const char* label, const char* url, const LauncherTheme& t) {
  // The URL serves as the ID, so links with the same label but different targets stay separate
  // items and have separate context menus.
  ImGui::PushID(url);
  // A URL that fails the test is still shown, as plain text with a tooltip that gives the reason.
  // This branch returns early and so needs its own PopID.
  if (!mod_link_openable(url)) {
    ImGui::TextColored(col(t.text), "%s", ui_text(label));
    launcher_note_item(label);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", ui_text("Only http and https links are opened."));
    ImGui::PopID();
    return;
  }
  const bool clicked = ImGui::TextLink(ui_text(label));
  launcher_note_item(label);
  if (clicked) open_mod_link(url);
  // The tooltip shows the real target, since the label is free text and may name something else.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", url);
  if (ImGui::BeginPopupContextItem("##link_menu")) {
    if (ImGui::Selectable(ui_text("Copy link"))) ImGui::SetClipboardText(url);
    ImGui::EndPopup();
  }
  ImGui::PopID();
}

// ---- picker callbacks --------------------------------------------------------------------------

void on_package_file_picked(LauncherModel* m, const ModLauncherOps* t, const char* path) { install_package(m, t, path); }

void on_feature_package_file_picked(LauncherModel* m, const ModLauncherOps* t, const char* path) {
  install_package(m, t, path);
}

// Hands the chosen path to the table and reports the result in mod_status. A null path skips both,
// so the status stays unchanged.
void on_mod_resource_file_picked(const ModResourcePick& pick, const char* path) {
  bool accepted = false;
  LauncherModel* m = pick.model;
  const ModLauncherOps* t = pick.table;
  if (path && m) {
    if (t && t->pick_mod_feature_resource_path &&
        t->pick_mod_feature_resource_path(t->user_data, pick.package.c_str(), pick.feature.c_str(), pick.key.c_str(),
                                          path)) {
      const std::string text = pick.label.substr(0, 255) + " verified. Changes apply on PLAY.";
      copy_text_bounded(m->mod_status, sizeof m->mod_status, text.c_str());
      accepted = true;
    } else {
      status_from_error(m, t);
    }
  }
  // Called last and on every path through the function, including a null path, because the walk
  // over missing files depends on it to continue or to stop. Coming after the status is written,
  // it may replace that text.
  if (pick.done) pick.done(path, accepted);
}
