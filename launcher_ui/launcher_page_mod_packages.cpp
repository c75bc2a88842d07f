// The Mods page's "Installed packages" view: search, the package list and the selected package's
// details (author, source, licence, versions, removal and, without features, its options), and
// the Mods page's view switch.
#include <imgui.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/launcher_browser.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_mods.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"

namespace {

// Draws the package view by asking the host's operation table for its data each frame, so the
// model itself keeps little more than the selected index, the search text and a status line. The
// list runs before the details and may correct the selected index, and the details then read the
// package at that index in the same frame. Changes go straight to the host, and a refusal ends in
// report_mod_error. When the table supports features, package enabling and options are left out
// here and the page gets a switch between two views.
ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// Yields null both for a null model and for a model without a host table, so callers need a single
// test before they use an operation.
const ModLauncherOps* table_of(const LauncherModel* m) {
  return m ? static_cast<const ModLauncherOps*>(m->mod_host) : nullptr;
}

const char kEllipsis[] = "\xE2\x80\xA6";

// The search field of both views.
void search_field(LauncherModel* m, const char* hint) {
  ImGui::SetNextItemWidth(300);
  ImGui::InputTextWithHint("##mod_search", ui_text(hint), m->mod_search, sizeof m->mod_search);
  launcher_note_item("##mod_search");
}

// Walks the host's packages by index and keeps that index as the selection, so filtered rows do
// not shift the numbers. Packages that the host cannot describe or that mod_package_visible
// rejects are skipped entirely.
void package_list(LauncherModel* m, const ModLauncherOps* t, bool feature_view, const LauncherTheme& theme) {
  const int n = t->mod_api_package_count(t->user_data);
  int first_visible = -1, drawn = 0;
  bool selected_visible = false;
  const float width = ImGui::GetContentRegionAvail().x;
  for (int i = 0; i < n; ++i) {
    TamselLauncherCModPackage p{};
    if (!t->mod_api_package_info(t->user_data, i, &p) || !mod_package_visible(t, p.id)) continue;
    // Both marks are taken before the search filter. A search that hides the selected row
    // therefore leaves the selection and the details alone, and only a package that is gone or not
    // visible loses it.
    if (first_visible < 0) first_visible = i;
    if (i == m->mod_selected_package) selected_visible = true;
    if (!mod_package_matches_search(m->mod_search, p)) continue;
    // The name is cut to the column width less 16 so that it stays on the first line. The version,
    // plus the enabled state when there are no features, goes on the second, which is why the row
    // is given a height of 52.
    std::string text = fit_name_with_ellipsis(p.name, width - 16) + "\n" + p.version;
    if (!feature_view) text += p.enabled ? "  [enabled]" : "  [disabled]";
    ImGui::PushID(i);
    if (mod_text_selectable(text.c_str(), i == m->mod_selected_package, 52))
      m->mod_selected_package = i;
    launcher_note_item(p.id);
    ImGui::PopID();
    ++drawn;
  }
  if (drawn == 0) {
    ImGui::TextColored(col(theme.text_muted), "%s", ui_text("No matching packages."));
    launcher_note_item("No matching packages.");
  }
  // Repairs a stale index after the rows are drawn. With index 4 selected and only packages 0 to 2
  // left, the selection moves to the first visible one. With no visible package it stays as it is
  // and package_detail shows its hint.
  if (!selected_visible && first_visible >= 0) m->mod_selected_package = first_visible;
}

// One package option under its id; returns whether the user changed it, with the new value.
bool package_option_widget(const ModLauncherOps* t, const TamselLauncherCModPackage& p,
                           const TamselLauncherCModOption& o, char value[128]) {
  // The buffer starts as the stored value, so the field helpers edit a copy and the caller has a
  // complete string to send back. The type picks the widget: 0 is a checkbox, 1 a choice list, 3 a
  // text field, and other values fall to the integer field.
  std::snprintf(value, 128, "%s", o.value);
  bool changed = false;
  if (o.type == 0) {
    // Only the exact text "true" ticks the box. An empty or differently spelled value shows as
    // off, and nothing is written until the user clicks.
    bool on = std::strcmp(o.value, "true") == 0;
    if (ImGui::Checkbox(ui_text(o.label), &on)) {
      std::snprintf(value, 128, "%s", on ? "true" : "false");
      changed = true;
    }
    launcher_note_item(o.label);
  } else if (o.type == 1) {
    changed = mod_option_choice_field(
        o,
        [&](int i, TamselLauncherCModChoice* ch) {
          return t->mod_api_package_option_choice &&
                 t->mod_api_package_option_choice(t->user_data, p.id, o.id, i, ch);
        },
        value);
  } else if (o.type == 3) {
    changed = mod_option_text_field(o, value);
  } else {
    changed = mod_option_integer_field(o, value);
  }
  return changed;
}

void package_options(LauncherModel* m, const ModLauncherOps* t, const TamselLauncherCModPackage& p,
                     const LauncherTheme& theme) {
  std::string group;
  for (int i = 0; i < p.option_count; ++i) {
    TamselLauncherCModOption o{};
    if (!t->mod_api_package_option || !t->mod_api_package_option(t->user_data, p.id, i, &o)) continue;
    if (m->mod_search[0]) {
      // Reuses the package search for a single option: a copy of the package gets the option's
      // label as its name and the option's description and group as its description. The other
      // fields stay those of the package, so whatever the matcher reads from them still counts for
      // each of its options.
      TamselLauncherCModPackage probe = p;
      std::snprintf(probe.name, sizeof probe.name, "%s", o.label);
      // The precisions cap the text at 400 + 1 + 96 = 497 characters, so a long description cannot
      // push the group out of the searched text.
      std::snprintf(probe.description, sizeof probe.description, "%.400s %.96s", o.description, o.group);
      if (!mod_package_matches_search(m->mod_search, probe)) continue;
    }
    // The first shown option compares against the empty group: no header for an empty one.
    if (group != o.group) {
      ImGui::Spacing();
      const char* heading = o.group[0] ? o.group : "General";
      ImGui::TextColored(col(theme.accent), "%s", ui_text(heading));
      launcher_note_item(heading);
      ImGui::Separator();
      group = o.group;
    }
    // Option ids separate widgets whose labels are equal, for instance two options called "Mode"
    // in different groups.
    ImGui::PushID(o.id);
    char value[128];
    const bool changed = package_option_widget(t, p, o, value);
    if (o.description[0] && ImGui::IsItemHovered()) {
      ImGui::BeginTooltip();
      ImGui::PushTextWrapPos(420);
      ImGui::TextUnformatted(ui_text(o.description));
      ImGui::PopTextWrapPos();
      ImGui::EndTooltip();
    }
    // A table without the setter and a setter that returns zero are treated alike, as an error.
    // The shown value comes from the host again on the next frame, so a refused change does not
    // linger in this code.
    if (changed && !(t->set_mod_package_option && t->set_mod_package_option(t->user_data, p.id, o.id, value)))
      report_mod_error(m);
    ImGui::PopID();
  }
}

void remove_popup(LauncherModel* m, const TamselLauncherCModPackage& p) {
  // The title doubles as the popup's ID and must match the string given to OpenPopup in
  // package_detail. Both calls also have to be made at the same ID level, or the window would
  // never open.
  if (!ImGui::BeginPopupModal("Remove mod package?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420);
  ImGui::Text("Remove %s %s from this installation?", ui_text(p.name), ui_text(p.version));
  ImGui::PopTextWrapPos();
  if (ImGui::Button(ui_text("Cancel"), ImVec2(110, 0))) ImGui::CloseCurrentPopup();
  launcher_note_item("Cancel");
  ImGui::SameLine();
  if (ImGui::Button(ui_text("Remove"), ImVec2(110, 0))) {
    remove_mod_package(m, p);
    ImGui::CloseCurrentPopup();
  }
  launcher_note_item("Remove package");
  ImGui::EndPopup();
}

void package_detail(LauncherModel* m, const ModLauncherOps* t, bool feature_view, const LauncherTheme& theme) {
  TamselLauncherCModPackage p{};
  // The index may point past the end or at a hidden package, for example when nothing is
  // installed, so the lookup's result decides between the details and the hint. The code below
  // relies on p being filled.
  if (!t->mod_api_package_info(t->user_data, m->mod_selected_package, &p) || !mod_package_visible(t, p.id)) {
    ImGui::TextColored(col(theme.text_muted), "%s", ui_text("Install or select a package to configure it."));
    launcher_note_item("Install or select a package to configure it.");
    return;
  }
  ImGui::TextColored(col(theme.heading), "%s", ui_text(p.name));
  launcher_note_item(p.name);
  ImGui::SameLine();
  ImGui::TextColored(col(theme.text_muted), "%s", ui_text(p.version));
  if (p.author[0]) draw_author_links(p.author, p.author_links, p.author_link_count, theme);
  if (p.description[0]) {
    ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted(ui_text(p.description));
    ImGui::PopTextWrapPos();
  }
  if (p.source_url[0]) {
    ImGui::TextColored(col(theme.text_muted), "%s", ui_text("Source: "));
    ImGui::SameLine(0, 0);
    draw_mod_link(p.source_name[0] ? p.source_name : "Project page", p.source_url, theme);
  }
  if (p.license[0]) ImGui::TextColored(col(theme.text_muted), "License: %s", ui_text(p.license));
  ImGui::Spacing();
  // Tracks whether the row already holds a control, so that the version box and the Remove button
  // join it with SameLine only when something precedes them. Without it, a feature view would pull
  // the first control up beside the text above.
  bool line_started = false;
  if (!feature_view) {
    bool on = p.enabled != 0;
    // The checkbox works on a local copy, and the host alone holds the state. If the host refuses,
    // the next frame reads p.enabled again and the tick returns to its former place.
    if (ImGui::Checkbox(ui_text("Enabled"), &on) &&
        !(t->enable_mod_package && t->enable_mod_package(t->user_data, p.id, on ? 1 : 0)))
      report_mod_error(m);
    launcher_note_item("Enabled");
    line_started = true;
  }
  // The picker needs all three operations and at least two versions. With one installed version
  // there is nothing to switch to, and the version beside the name is enough.
  if (t->mod_api_version_count && t->mod_api_version_info && t->select_mod_package_version &&
      t->mod_api_version_count(t->user_data, p.id) > 1) {
    if (line_started) ImGui::SameLine();
    line_started = true;
    ImGui::SetNextItemWidth(170);
    const int versions = t->mod_api_version_count(t->user_data, p.id);
    if (ImGui::BeginCombo("##mod_version", ui_text(p.version))) {
      for (int i = 0; i < versions; ++i) {
        TamselLauncherCModVersion v{};
        if (!t->mod_api_version_info(t->user_data, p.id, i, &v)) continue;
        ImGui::PushID(i);
        if (ImGui::Selectable(ui_text(v.version), v.selected != 0) &&
            !t->select_mod_package_version(t->user_data, p.id, v.version))
          report_mod_error(m);
        if (v.selected) ImGui::SetItemDefaultFocus();
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
    launcher_note_item("##mod_version");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", ui_text("Select an installed version (rollback)"));
  }
  if (p.removable) {
    if (line_started) ImGui::SameLine();
    if (ImGui::Button(ui_text("Remove"))) ImGui::OpenPopup("Remove mod package?");
    launcher_note_item("Remove");
    // Called each frame, not just on the click, because ImGui keeps an opened modal alive only
    // while its body is submitted.
    remove_popup(m, p);
  }
  ImGui::Separator();
  if (!feature_view) package_options(m, t, p, theme);
}

}  // namespace

// Returns the text whole when it fits, otherwise the longest prefix that leaves room for the
// ellipsis. With a limit of 100 and an ellipsis 8 wide the room is 92, so if successive prefixes
// measure 60, 91 and 97, the one at 91 is kept. If not even the first character fits, the result
// is the ellipsis alone.
std::string fit_name_with_ellipsis(const char* text, float max_width) {
  const char* s = ui_text(text);
  const size_t len = std::strlen(s);
  if (ImGui::CalcTextSize(s, s + len).x <= max_width) return s;
  const float room = max_width - ImGui::CalcTextSize(kEllipsis).x;
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  size_t at = 0, fits = 0;
  while (at < len) {
    uint32_t cp = 0;
    // Steps by whole code points so that a multi-byte character is never split. The loop ends
    // because each decode moves the position forward, so the decoder must report at least one
    // byte.
    at += (size_t)utf8_decode_one(u + at, len - at, &cp);
    if (ImGui::CalcTextSize(s, s + at).x > room) break;
    fits = at;
  }
  return std::string(s, fits) + kEllipsis;
}

void draw_mod_install_button(LauncherModel* m, const ModLauncherOps* t, bool features_view) {
  const char* ext = t->package_file_extension && t->package_file_extension[0] ? t->package_file_extension : ".psxmod";
  const char* desc = t->package_file_description && t->package_file_description[0] ? t->package_file_description
                                                                                     : "Corvael mod package (.psxmod)";
  char label[96];
  // The precision keeps the label inside its buffer: 8 characters for "Install ", up to 80 for the
  // extension and the terminator make 89 of 96 bytes. The callbacks further down capture m and t
  // as plain pointers, so both must still exist when a file is picked.
  std::snprintf(label, sizeof label, "Install %.80s", ext);
  const bool pressed = ImGui::Button(ui_text(label));
  launcher_note_item(label);
  if (!pressed) return;
  char pattern[96];
  std::snprintf(pattern, sizeof pattern, "*%.80s", ext);
  if (features_view)
    request_open_file(m, "Install Mod Package", {pattern}, desc,
                      [m, t](const char* path) { on_feature_package_file_picked(m, t, path); });
  else
    request_open_file(m, "Install Mod Package", {pattern}, desc,
                      [m, t](const char* path) { on_package_file_picked(m, t, path); });
}

// Puts the text over an unlabelled Selectable, which lets a row hold two lines at a fixed height.
// The position is read first because the Selectable moves the cursor. Since the label is the same
// for each row, the caller must push its own ID around the call, as package_list does with the
// index.
bool mod_text_selectable(const char* text, bool selected, float height) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::Selectable("##row", selected, 0, ImVec2(0, height));
  const ImGuiStyle& style = ImGui::GetStyle();
  ImGui::GetWindowDrawList()->AddText(ImVec2(at.x + style.FramePadding.x * 0.5f, at.y + style.FramePadding.y * 0.5f),
                                      ImGui::GetColorU32(ImGuiCol_Text), ui_text(text));
  return clicked;
}

// Feature mode needs the whole set of operations. If even one is missing, the page falls back to
// packages with their own enable boxes and options.
bool mod_feature_mode(const ModLauncherOps* t) {
  return t && t->mod_api_feature_count && t->mod_api_feature_info && t->mod_api_feature_option &&
         t->enable_mod_feature && t->set_mod_feature_option;
}

// Removes just the version shown in p, not the package's other versions. On success the selection
// steps back by one, from 3 to 2, and stays at 0 when already there; package_list later replaces
// it if that row is not visible.
void remove_mod_package(LauncherModel* m, const TamselLauncherCModPackage& p) {
  const ModLauncherOps* t = table_of(m);
  if (!m) return;
  if (t && t->remove_mod_package_version && t->remove_mod_package_version(t->user_data, p.id, p.version)) {
    if (m->mod_selected_package > 0) --m->mod_selected_package;
  } else {
    report_mod_error(m);
  }
}

void draw_mod_packages(LauncherModel* m, const LauncherTheme& theme) {
  const ModLauncherOps* t = table_of(m);
  // The list and the details call these two operations without testing them again, so this check
  // has to come first.
  if (!t || !t->mod_api_package_count || !t->mod_api_package_info) return;
  const bool feature_view = mod_feature_mode(t);
  draw_mod_install_button(m, t, false);
  ImGui::SameLine();
  search_field(m, "Search mods and options...");
  if (m->mod_status[0]) {
    ImGui::SameLine();
    ImGui::TextColored(col(theme.warning), "%s", ui_text(m->mod_status));
    launcher_note_item("mod_status");
  }
  ImGui::Spacing();
  ImGui::BeginChild("##mod_list", ImVec2(300, 0), ImGuiChildFlags_Borders);
  package_list(m, t, feature_view, theme);
  ImGui::EndChild();
  ImGui::SameLine();
  ImGui::BeginChild("##mod_detail", ImVec2(0, 0), ImGuiChildFlags_Borders);
  package_detail(m, t, feature_view, theme);
  ImGui::EndChild();
}

void draw_mods_page(LauncherModel* m, const LauncherTheme& theme) {
  const ModLauncherOps* t = table_of(m);
  if (!t) return;
  if (mod_feature_mode(t)) {
    if (ImGui::RadioButton(ui_text("Features"), !m->mod_view_packages)) m->mod_view_packages = 0;
    launcher_note_item("Features");
    ImGui::SameLine();
    if (ImGui::RadioButton(ui_text("Installed packages"), m->mod_view_packages != 0)) m->mod_view_packages = 1;
    launcher_note_item("Installed packages");
  } else {
    // Forces the package view when the host has no features, so that a 0 left in the model cannot
    // lead to the features view, which would have no operations to work with.
    m->mod_view_packages = 1;
  }
  if (m->mod_view_packages)
    draw_mod_packages(m, theme);
  else
    draw_mod_features(m, theme);
}
