// The Mods page's "Features" view: install, "Disable all" and search on top; the features grouped
// in collapsing sections on the left; the selected feature's origin, files, validation findings
// and options on the right.
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/launcher_browser.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_mods.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"

namespace {

ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// A null model yields a null table, so callers can pass the model straight in and test only the
// result. The cast relies on mod_host pointing at a ModLauncherOps whenever it is set.
const ModLauncherOps* table_of(const LauncherModel* m) {
  return m ? static_cast<const ModLauncherOps*>(m->mod_host) : nullptr;
}

// Shared by the tooltip in channel_tag and the paragraph in feature_detail, so both give the same
// wording for channel 1; kDeveloperText does the same for channel 2.
const char kExperimentalText[] =
    "Works, but has not been validated on this game. Expect rough edges, and turn it off if something looks wrong.";
const char kDeveloperText[] =
    "A work-in-progress instrument rather than a player feature. Released builds do not include it -- you are "
    "seeing it because this is a local build.";

// Plain byte order, independent of locale and case sensitive: "Zoom" sorts before "audio" because
// 'Z' is 90 and 'a' is 97.
int bytes_compare(const char* a, const char* b) {
  return std::strcmp(a, b);  // strcmp compares as unsigned char
}

// Falls back to the package id when the package has no name. The result points into f, so it must
// not outlive it.
const char* package_label(const TamselLauncherCModFeature& f) { return f.package_name[0] ? f.package_name : f.package_id; }

void top_bar(LauncherModel* m, const ModLauncherOps* t, const LauncherTheme& theme) {
  draw_mod_install_button(m, t, true);
  ImGui::SameLine();
  // The click takes effect before build_rows runs in draw_mod_features, so the list below already
  // shows the new states in the same frame.
  if (ImGui::Button(ui_text("Disable all"))) disable_all_mod_features(m);
  launcher_note_item("Disable all");
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", ui_text("Disable every installed mod feature"));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(300);
  // Edits the model's buffer in place; build_rows and feature_list read it later in the same
  // frame. sizeof gives the capacity only while mod_search is an array member.
  ImGui::InputTextWithHint("##mod_search", ui_text("Search features, groups, packages..."), m->mod_search,
                           sizeof m->mod_search);
  launcher_note_item("##mod_search");
  if (m->mod_status[0]) {
    ImGui::PushTextWrapPos(0);
    ImGui::TextColored(col(theme.warning), "%s", ui_text(m->mod_status));
    ImGui::PopTextWrapPos();
    launcher_note_item("mod_status");
  }
  ImGui::Spacing();
}

// This frame's rows; `visible` counts the listed features.
std::vector<ModFeatureRow> build_rows(LauncherModel* m, const ModLauncherOps* t, int* visible) {
  std::vector<ModFeatureRow> rows;
  *visible = 0;
  const int n = t->mod_api_feature_count(t->user_data);
  // With no features the selection returns to 0 so that no stale index survives until features
  // appear again.
  if (n <= 0) {
    m->mod_selected_feature = 0;
    return rows;
  }
  // The selection is an index into the host's feature table, not a row position. If the table
  // shrinks from 6 to 3 entries, a selection of 5 becomes 2.
  if (m->mod_selected_feature >= n) m->mod_selected_feature = n - 1;
  int first_visible = -1;
  bool selected_visible = false;
  for (int i = 0; i < n; ++i) {
    ModFeatureRow r{};
    r.index = i;
    if (!t->mod_api_feature_info(t->user_data, i, &r.feature) || !mod_feature_listed(t, &r.feature)) continue;
    // Counted before the search filter, which lets feature_list tell "nothing installed" (visible
    // is 0) from "nothing matches" (visible above 0, rows empty).
    ++*visible;
    if (first_visible < 0) first_visible = i;
    // Also tested before the search filter, so typing a search that hides the selected feature
    // does not change the selection.
    if (i == m->mod_selected_feature) selected_visible = true;
    if (!mod_feature_matches_search(m->mod_search, r.feature)) continue;
    rows.push_back(r);
  }
  // Grouping depends on this sort: feature_list opens one header per run of equal groups, and
  // unsorted rows would repeat headers.
  std::stable_sort(rows.begin(), rows.end(), mod_feature_row_less);
  // Moves the selection only when the selected feature is not listed. It goes to the top sorted
  // row, or to the first listed feature when the search leaves no rows.
  if (!selected_visible && *visible > 0) m->mod_selected_feature = rows.empty() ? first_visible : rows.front().index;
  return rows;
}

void channel_tag(const TamselLauncherCModFeature& f, const LauncherTheme& theme) {
  // Other channel values get no tag. The return comes before SameLine, so the layout is untouched
  // in that case.
  if (f.channel != 1 && f.channel != 2) return;
  const bool exp = f.channel == 1;
  ImGui::SameLine();
  ImGui::TextColored(col(exp ? theme.warning : theme.heading), "%s", exp ? "EXP" : "DEV");
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s\n%s", ui_text(exp ? "EXPERIMENTAL" : "DEVELOPER"),
                      ui_text(exp ? kExperimentalText : kDeveloperText));
}

void feature_row(LauncherModel* m, const ModFeatureRow& r, const LauncherTheme& theme) {
  const TamselLauncherCModFeature& f = r.feature;
  // Package id and feature id together scope the widgets, because "##enabled" repeats in each row
  // and two packages may use the same feature id. Both pushes need their own PopID at the end.
  ImGui::PushID(f.package_id);
  ImGui::PushID(f.id);
  // A local copy that the checkbox flips. The row itself is not updated; the next build_rows reads
  // the host's state, so a refused change shows the old value again.
  bool on = f.enabled != 0;
  char tip[160];
  // Built before the checkbox can flip the value, so it names what a click will do. The name is
  // cut at 128 bytes, which with the longer prefix "Disable " and the terminator needs 137 of the
  // 160 bytes.
  std::snprintf(tip, sizeof tip, "%s %.128s", on ? "Disable" : "Enable", f.name);
  if (ImGui::Checkbox("##enabled", &on)) set_mod_feature_enabled(m, f, on);
  launcher_note_item(tip);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", ui_text(tip));
  if (f.has_issue) {
    ImGui::SameLine();
    ImGui::TextColored(col(theme.warning), "!");
    if (f.issue_text[0] && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", ui_text(f.issue_text));
  }
  channel_tag(f, theme);
  ImGui::SameLine();
  // Measured after the checkbox and tags, so a row with more markers gets shorter text.
  const float width = ImGui::GetContentRegionAvail().x;
  // One selectable holds two lines: the name, then the origin, such as "Pack  1.2". Each line is
  // shortened separately so that neither pushes past the row.
  std::string text = fit_name_with_ellipsis(f.name, width - 8) + "\n";
  std::string origin = package_label(f);
  if (f.version[0]) origin += std::string("  ") + f.version;
  text += fit_name_with_ellipsis(origin.c_str(), width - 8);
  // Stores the table index, so the selection stays on the same feature when sorting or searching
  // moves its row.
  if (mod_text_selectable(text.c_str(), r.index == m->mod_selected_feature, 44))
    m->mod_selected_feature = r.index;
  launcher_note_item(f.name);
  ImGui::PopID();
  ImGui::PopID();
}

void feature_list(LauncherModel* m, const std::vector<ModFeatureRow>& rows, int visible, const LauncherTheme& theme) {
  size_t at = 0;
  while (at < rows.size()) {
    const std::string group = rows[at].feature.group;
    // Finds the end of the run that shares this group. Groups "", "", "Audio" give the ranges 0 to
    // 2 and 2 to 3. The first comparison always matches, so each pass advances.
    size_t end = at;
    while (end < rows.size() && group == rows[end].feature.group) ++end;
    // Ungrouped features sort first. The "##general" suffix gives their header an ImGui id
    // different from that of a group really named "General".
    const std::string header = group.empty() ? std::string(ui_text("General")) + "##general" : group;
    // Must precede the header it applies to. It is repeated each frame during a search, so a
    // collapsed section cannot hide matches.
    if (m->mod_search[0]) ImGui::SetNextItemOpen(true);
    const bool open = ImGui::CollapsingHeader(ui_text(header.c_str()), ImGuiTreeNodeFlags_DefaultOpen);
    launcher_note_item(group.empty() ? "General" : group.c_str());
    if (open)
      for (size_t i = at; i < end; ++i) feature_row(m, rows[i], theme);
    at = end;
  }
  if (rows.empty()) {
    const char* text = visible == 0 ? "No mod features installed." : "No matching features.";
    ImGui::TextColored(col(theme.text_muted), "%s", ui_text(text));
    launcher_note_item(text);
  }
}

void files_section(LauncherModel* m, const ModLauncherOps* t, const TamselLauncherCModFeature& f,
                   const LauncherTheme& theme) {
  // These table entries are optional; without all three the section is left out.
  if (!t->mod_api_feature_resource_count || !t->mod_api_feature_resource || !t->pick_mod_feature_resource_path) return;
  const int n = t->mod_api_feature_resource_count(t->user_data, f.package_id, f.id);
  if (n <= 0) return;
  ImGui::Spacing();
  ImGui::Separator();
  ImGui::Spacing();
  ImGui::TextColored(col(theme.accent), "%s", ui_text("Files"));
  for (int i = 0; i < n; ++i) {
    TamselLauncherCModResource r{};
    // Skipping here, before PushID, keeps the id stack balanced.
    if (!t->mod_api_feature_resource(t->user_data, f.package_id, f.id, i, &r)) continue;
    // Buttons such as "Select file" repeat for each resource and need this scope to stay distinct.
    ImGui::PushID(r.id);
    if (r.required)
      ImGui::TextUnformatted(ui_text(r.label));
    else
      ImGui::Text("%s %s", ui_text(r.label), ui_text("(optional)"));
    if (r.description[0]) {
      ImGui::PushTextWrapPos(0);
      ImGui::TextUnformatted(ui_text(r.description));
      ImGui::PopTextWrapPos();
    }
    const char* status = r.status[0] ? r.status : "Not selected";
    // A valid path uses the heading colour and an optional resource with no path is muted.
    // Everything else warns, including an optional resource whose chosen path is not valid.
    const LauncherColor& c = r.path_valid ? theme.heading : (!r.required && !r.path[0] ? theme.text_muted : theme.warning);
    ImGui::PushTextWrapPos(0);
    ImGui::TextColored(col(c), "%s", ui_text(status));
    ImGui::PopTextWrapPos();
    launcher_note_item(status);
    if (r.path[0]) {
      // Keeps what follows the last separator of either kind, so "mods/tex\a.png" shows as
      // "a.png". The tooltip carries the full path.
      const char* name = r.path;
      for (const char* p = r.path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
      ImGui::TextColored(col(theme.text_muted), "%s", ui_text(name));
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", ui_text(r.path));
    }
    const bool folder = mod_resource_is_folder(r.format);
    const char* button = folder ? (r.path[0] ? "Change folder" : "Select folder") : (r.path[0] ? "Change file" : "Select file");
    if (ImGui::Button(ui_text(button))) pick_mod_feature_resource(m, f.package_id, f.id, r, nullptr);
    launcher_note_item(button);
    // Required resources get no clear button; their path can only be replaced.
    if (!r.required && r.path[0]) {
      ImGui::SameLine();
      if (ImGui::Button(ui_text("Clear selection"))) {
        if (t->pick_mod_feature_resource_path(t->user_data, f.package_id, f.id, r.id, ""))
          std::snprintf(m->mod_status, sizeof m->mod_status, "%.200s selection cleared. Changes apply on PLAY.", r.label);
        else
          report_mod_error(m);
      }
      launcher_note_item("Clear selection");
    }
    if (folder && r.path[0]) {
      ImGui::SameLine();
      if (ImGui::Button(ui_text("Open folder"))) open_mod_resource_folder(m, r.label, r.path);
      launcher_note_item("Open folder");
    }
    ImGui::Spacing();
    ImGui::PopID();
  }
}

void validation_section(const ModLauncherOps* t, const TamselLauncherCModFeature& f, const LauncherTheme& theme) {
  if (!t->mod_api_feature_issue_count || !t->mod_api_feature_issue) return;
  const int n = t->mod_api_feature_issue_count(t->user_data, f.package_id, f.id);
  if (n <= 0) return;
  ImGui::Spacing();
  ImGui::TextColored(col(theme.accent), "%s", ui_text("Validation"));
  ImGui::Separator();
  // The loop index serves as the id, since findings may repeat the same text.
  for (int i = 0; i < n; ++i) {
    TamselLauncherCModIssue issue{};
    if (!t->mod_api_feature_issue(t->user_data, f.package_id, f.id, i, &issue)) continue;
    ImGui::PushID(i);
    ImGui::PushTextWrapPos(0);
    ImGui::TextColored(col(issue.severity == 2 ? theme.warning : theme.text_muted), "%s", ui_text(issue.message));
    ImGui::PopTextWrapPos();
    if (issue.subject[0]) ImGui::TextColored(col(theme.text_muted), "Resource: %s", ui_text(issue.subject));
    // Prints "pack / feat" when the package is known and just "feat" otherwise. Findings that
    // involve no other feature skip the line.
    if (issue.feature_id[0])
      ImGui::TextColored(col(theme.text_muted), "Also involved: %s%s%s", ui_text(issue.package_id),
                         issue.package_id[0] ? " / " : "", ui_text(issue.feature_id));
    ImGui::PopID();
  }
}

void feature_detail(LauncherModel* m, const ModLauncherOps* t, int visible, const LauncherTheme& theme) {
  TamselLauncherCModFeature f{};
  // Reads the feature afresh instead of using the rows, so a feature filtered out by the search
  // still shows, and a switch flipped in the list this frame is already reflected.
  if (visible == 0 || !t->mod_api_feature_info(t->user_data, m->mod_selected_feature, &f) ||
      !mod_feature_listed(t, &f)) {
    ImGui::TextColored(col(theme.text_muted), "%s", ui_text("Install or select a feature to configure it."));
    launcher_note_item("Install or select a feature to configure it.");
    return;
  }
  ImGui::TextColored(col(theme.heading), "%s", ui_text(f.name));
  launcher_note_item(f.name);
  if (f.channel == 2) {
    ImGui::SameLine();
    ImGui::TextColored(col(theme.heading), "%s", ui_text("DEVELOPER"));
  } else if (f.channel == 1) {
    ImGui::SameLine();
    ImGui::TextColored(col(theme.warning), "%s", ui_text("EXPERIMENTAL"));
  }
  if (f.group[0]) {
    ImGui::SameLine();
    ImGui::TextColored(col(theme.text_muted), "%s", ui_text(f.group));
  }
  ImGui::TextColored(col(theme.text_muted), "%s %s%s%s", ui_text("From"), ui_text(package_label(f)),
                     f.version[0] ? " " : "", ui_text(f.version));
  if (f.author[0]) draw_author_links(f.author, f.author_links, f.author_link_count, theme);
  if (f.source_url[0]) {
    ImGui::TextColored(col(theme.text_muted), "%s", ui_text("Source: "));
    // Zero spacing, because the label already ends in a space.
    ImGui::SameLine(0, 0);
    draw_mod_link(f.source_name[0] ? f.source_name : "Project page", f.source_url, theme);
  }
  if (f.channel == 1 || f.channel == 2) {
    ImGui::PushTextWrapPos(0);
    ImGui::TextColored(col(f.channel == 1 ? theme.warning : theme.heading), "%s",
                       ui_text(f.channel == 1 ? kExperimentalText : kDeveloperText));
    ImGui::PopTextWrapPos();
    ImGui::Spacing();
  }
  if (f.description[0]) {
    ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted(ui_text(f.description));
    ImGui::PopTextWrapPos();
    ImGui::Spacing();
  }
  files_section(m, t, f, theme);
  // Shown even when has_issue is not set, but then muted instead of in the warning colour.
  if (f.issue_text[0]) {
    ImGui::Spacing();
    ImGui::PushTextWrapPos(0);
    ImGui::TextColored(col(f.has_issue ? theme.warning : theme.text_muted), "%s", ui_text(f.issue_text));
    ImGui::PopTextWrapPos();
  }
  validation_section(t, f, theme);
  if (f.option_count > 0) {
    ImGui::Spacing();
    ImGui::Separator();
    std::string group;
    for (int i = 0; i < f.option_count; ++i) {
      TamselLauncherCModOption o{};
      if (!t->mod_api_feature_option(t->user_data, f.package_id, f.id, i, &o)) continue;
      // A heading is drawn when the group changes between neighbouring options: "Video", "Video",
      // "Audio" gives two headings. Because group starts empty, leading ungrouped options have
      // none, and "Configuration" appears only when ungrouped options follow a named group.
      if (group != o.group) {
        ImGui::Spacing();
        const char* heading = o.group[0] ? o.group : "Configuration";
        ImGui::TextColored(col(theme.accent), "%s", ui_text(heading));
        launcher_note_item(heading);
        ImGui::Separator();
        group = o.group;
      }
      draw_mod_option(m, f, o);
    }
  }
}

}  // namespace

// Orders by group, name, package id, then feature id. The two ids settle ties between equal names,
// so rows keep their places from frame to frame. Group must stay the first key for feature_list.
bool mod_feature_row_less(const ModFeatureRow& a, const ModFeatureRow& b) {
  if (int c = bytes_compare(a.feature.group, b.feature.group)) return c < 0;
  if (int c = bytes_compare(a.feature.name, b.feature.name)) return c < 0;
  if (int c = bytes_compare(a.feature.package_id, b.feature.package_id)) return c < 0;
  return bytes_compare(a.feature.id, b.feature.id) < 0;
}

void set_mod_feature_enabled(LauncherModel* m, const TamselLauncherCModFeature& f, bool on) {
  const ModLauncherOps* t = table_of(m);
  if (!t || !t->enable_mod_feature) return;
  if (!t->enable_mod_feature(t->user_data, f.package_id, f.id, on ? 1 : 0)) {
    report_mod_error(m);
    return;
  }
  // Missing files are asked for only after the host has accepted the switch to on; a refusal has
  // already returned with the error reported.
  if (on) prompt_missing_mod_resources(m, f.package_id, f.id, 0);
}

// Works as all or nothing: it takes a snapshot of the features, switches them off one by one, and
// on the first refusal turns the ones already switched back on.
void disable_all_mod_features(LauncherModel* m) {
  const ModLauncherOps* t = table_of(m);
  if (!t || !t->mod_api_feature_count || !t->mod_api_feature_info || !t->enable_mod_feature) return;
  const int n = t->mod_api_feature_count(t->user_data);
  // A negative count is raised to 0, since the cast to size_t would otherwise request a huge
  // vector. The vector must not be resized later, because switched holds pointers into it.
  std::vector<TamselLauncherCModFeature> all((size_t)std::max(n, 0));
  for (int i = 0; i < n; ++i)
    if (!t->mod_api_feature_info(t->user_data, i, &all[(size_t)i])) {
      report_mod_error(m);
      // Any failed read stops here, before a single feature has been changed.
      return;
    }
  std::vector<const TamselLauncherCModFeature*> switched;
  for (const TamselLauncherCModFeature& f : all) {
    // Hidden features keep their state, and those already off are left out so that a rollback
    // cannot turn them on.
    if (mod_feature_hidden(t, &f) || !f.enabled) continue;
    if (t->enable_mod_feature(t->user_data, f.package_id, f.id, 0)) {
      switched.push_back(&f);
      continue;
    }
    char kept[256] = "";
    const char* e = t->mod_api_last_error ? t->mod_api_last_error(t->user_data) : nullptr;
    // The message is copied before the rollback, whose own calls into the host could replace the
    // last error.
    copy_text_bounded(kept, sizeof kept, e ? e : "");
    // Restores in reverse order. If A and B were switched off and C refuses, B comes back first,
    // then A. Results are ignored, and the status keeps the original refusal.
    for (auto it = switched.rbegin(); it != switched.rend(); ++it)
      t->enable_mod_feature(t->user_data, (*it)->package_id, (*it)->id, 1);
    if (kept[0])
      copy_text_bounded(m->mod_status, sizeof m->mod_status, kept);
    else
      report_mod_error(m);
    return;
  }
  copy_text_bounded(m->mod_status, sizeof m->mod_status, "All mod features disabled. Changes apply on PLAY.");
}

void draw_mod_features(LauncherModel* m, const LauncherTheme& theme) {
  const ModLauncherOps* t = table_of(m);
  // Must come before the drawing calls: top_bar, build_rows and feature_detail use the table
  // without a null check on it.
  if (!m || !mod_feature_mode(t)) return;
  top_bar(m, t, theme);
  int visible = 0;
  // Runs after top_bar, so it sees this frame's search text, and before both panes, which need its
  // corrected selection and visible count.
  const std::vector<ModFeatureRow> rows = build_rows(m, t, &visible);
  ImGui::BeginChild("##mod_feature_list", ImVec2(330, 0), ImGuiChildFlags_Borders);
  feature_list(m, rows, visible, theme);
  // ImGui requires EndChild after each BeginChild, whatever BeginChild returns.
  ImGui::EndChild();
  ImGui::SameLine();
  ImGui::BeginChild("##mod_feature_detail", ImVec2(0, 0), ImGuiChildFlags_Borders);
  // Drawn after the list, so a row clicked this frame appears here at once.
  feature_detail(m, t, visible, theme);
  ImGui::EndChild();
}
