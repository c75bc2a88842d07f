// The lobby's content and mods popups. "Game ROM needed" asks for this player's own copy of the
// game; "Lobby Mods" shows the host the features everyone will run (a change applies in the mod
// table at once and goes out to the guests as the room's mod plan) and shows a guest the host's
// plan against this machine's packages. Transfers from the host are handled for every answer of
// the host table, though this program's table never starts one.
#include <imgui.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/host_ops.h"
#include "launcher/launcher_browser.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_automatch.h"
#include "launcher_ui/launcher_lobby_content.h"
#include "launcher_ui/launcher_mods.h"
#include "launcher_ui/launcher_netplay_glyphs.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"
#include "modrt/launcher_ops.h"

namespace {

// Kept outside the model, so the answer outlives leaving one lobby and joining another. It is
// forgotten once the content is ready, and content lost after that prompts again.
bool g_content_later = false;

ImVec4 col(const LauncherColor& c, float alpha = 1.0f) { return ImVec4(c.r, c.g, c.b, c.a * alpha); }

bool button(const char* label, float w) {
  const bool pressed = ImGui::Button(ui_text(label), ImVec2(w, 0));
  launcher_note_item(label);
  return pressed;
}

const char* or_default(const char* text, const char* fallback) { return text && text[0] ? text : fallback; }

void close_if_open(const char* name) {
  // ImGui closes a popup only from inside its own Begin and End, so it is begun once more just to
  // be closed. EndPopup may follow only a Begin that returned true.
  if (!ImGui::IsPopupOpen(name) || !ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

// ---- Game ROM needed -------------------------------------------------------------------------------

void draw_content_prompt(LauncherModel* m, const LauncherTheme& t, bool needs_content) {
  const char* name = "Game ROM needed";
  if (!needs_content) {
    g_content_later = false;
    close_if_open(name);
    return;
  }
  // The file browser takes the screen while a request is open; the popup comes back after it.
  if (builtin_picker_state().active) {
    // The "Later" flag is left alone here, so the OpenPopup below brings the prompt back once the
    // browser is done and the content is still missing.
    close_if_open(name);
    return;
  }
  if (!g_content_later && !ImGui::IsPopupOpen(name)) ImGui::OpenPopup(name);
  if (!ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  launcher_note_item(name);
  const char* title = or_default(m->game_title, "this game");
  const char* media = or_default(m->media_word, "ROM");
  char text[512];
  std::snprintf(text, sizeof text,
                "Every player runs the match from their own copy of %s. Select your %s so the match can start.", title,
                media);
  popup_wrapped_text(t.text, text, 520);
  // Content is there but was not accepted, so the file is named; otherwise the prompt would look
  // as if the selection had been lost. The text buffer can be reused because the first paragraph
  // is already drawn.
  if (m->content_present && m->content_file_name[0]) {
    ImGui::Spacing();
    std::snprintf(text, sizeof text, "%s is not a recognized copy of %s.", m->content_file_name, title);
    popup_wrapped_text(t.warning, text, 520);
  }
  ImGui::Spacing();
  char select[96];
  std::snprintf(select, sizeof select, "Select %s\xE2\x80\xA6", media);
  if (button(select, 180)) request_game_file_picker(m);
  ImGui::SameLine();
  if (button("Later", 120) || popup_cancel_pressed()) {
    // The flag has to be set along with the close. Without it the next frame would find the popup
    // closed and open it again.
    g_content_later = true;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

// ---- Lobby Mods: the host's view ---------------------------------------------------------------------

void switch_feature(LauncherModel* m, const ModLauncherOps* table, HostOps* h, const TamselLauncherCModFeature& f,
                    bool on) {
  if (!table->enable_mod_feature) return;
  // A refused change needs no undo in the UI: the checkbox is filled from the table again on the
  // next frame and falls back by itself.
  if (!table->enable_mod_feature(table->user_data, f.package_id, f.id, on ? 1 : 0)) {
    report_mod_error(m);
    return;
  }
  // The plan goes out only after the table has accepted the change, so guests are not sent a set
  // the host does not run. The prompt for files comes last and only when switching on.
  if (h && h->republish_mod_plan) h->republish_mod_plan(h->user);
  if (on) prompt_missing_mod_resources(m, f.package_id, f.id, 0);
}

void draw_host_view(LauncherModel* m, const LauncherTheme& t, const ModLauncherOps* table, HostOps* h) {
  popup_wrapped_text(t.text_muted, "Everyone in this lobby runs the mods you pick here.", 520);
  ImGui::Spacing();
  int listed = 0;
  if (ImGui::BeginChild("##lobby_mod_list", ImVec2(520, 300), ImGuiChildFlags_Borders)) {
    // A table lacking either call counts as having no features, which ends in the "No mod features
    // installed." line.
    const int n = table->mod_api_feature_count && table->mod_api_feature_info
                      ? table->mod_api_feature_count(table->user_data)
                      : 0;
    for (int i = 0; i < n; ++i) {
      TamselLauncherCModFeature f{};
      // Counting comes after this filter, so the empty message also shows when features exist but
      // none of them is listed.
      if (!table->mod_api_feature_info(table->user_data, i, &f) || !mod_feature_listed(table, &f)) continue;
      ++listed;
      // Both ids are pushed because the checkbox label "##en" is the same in every row, and two
      // packages may use the same feature id. The two pops at the end of the row have to match.
      ImGui::PushID(f.package_id);
      ImGui::PushID(f.id);
      bool on = f.enabled != 0;
      if (ImGui::Checkbox("##en", &on)) switch_feature(m, table, h, f, on);
      launcher_note_item((std::string("en:") + f.name).c_str());
      if (f.has_issue) {
        ImGui::SameLine();
        ImGui::TextColored(col(t.warning), "!");
        if (f.issue_text[0]) hover_reason(f.issue_text, 420);
      }
      ImGui::SameLine();
      ImGui::TextUnformatted(ui_text(f.name));
      launcher_note_item(f.name);
      if (f.package_name[0] || f.version[0]) {
        char from[192];
        // The package id stands in when the package has no name: a name of "Pack" with version
        // "1.2" gives "(Pack 1.2)".
        std::snprintf(from, sizeof from, "(%s %s)", f.package_name[0] ? f.package_name : f.package_id, f.version);
        ImGui::SameLine();
        ImGui::TextColored(col(t.text_muted), "%s", ui_text(from));
      }
      // f was read before the checkbox was handled, so a feature switched on in this frame shows
      // its options in the next one.
      if (f.enabled && f.option_count > 0 && table->mod_api_feature_option) {
        ImGui::Indent(24);
        for (int k = 0; k < f.option_count; ++k) {
          TamselLauncherCModOption o{};
          if (table->mod_api_feature_option(table->user_data, f.package_id, f.id, k, &o)) draw_mod_option(m, f, o);
        }
        ImGui::Unindent(24);
      }
      ImGui::Separator();
      ImGui::PopID();
      ImGui::PopID();
    }
    if (listed == 0) popup_text(t.text_muted, "No mod features installed.");
  }
  // EndChild is called even when BeginChild returned false, as ImGui requires for child windows.
  // Popups differ: they are ended only after a successful begin.
  ImGui::EndChild();
}

// ---- Lobby Mods: a guest's view ----------------------------------------------------------------------

void draw_arrow(ImDrawList* dl, ImVec2 p, float size, ImU32 c) {
  // Every part is a fraction of size, so the icon follows the font. At size 20 the shaft runs from
  // 2.4 to 11.6, the head from 10 to 15.6 and the tray lies at 18; shaft and head overlap so that
  // no gap shows.
  const float cx = p.x + size / 2, w = size * 0.5f;
  dl->AddLine(ImVec2(cx, p.y + size * 0.12f), ImVec2(cx, p.y + size * 0.58f), c, 2.0f);
  dl->AddTriangleFilled(ImVec2(cx - w / 2, p.y + size * 0.5f), ImVec2(cx + w / 2, p.y + size * 0.5f),
                        ImVec2(cx, p.y + size * 0.78f), c);
  dl->AddLine(ImVec2(p.x + size * 0.18f, p.y + size * 0.9f), ImVec2(p.x + size * 0.82f, p.y + size * 0.9f), c, 2.0f);
}

void fetch_row(LauncherModel* m, HostOps* h, int row, const char* name) {
  // 0 means the download started and clears the old message, -2 means another one is running. Any
  // other answer counts as a failure, as does a table without this call, which gives -1.
  const int r = h->mod_download_row ? h->mod_download_row(h->user, row) : -1;
  if (r == 0)
    m->mod_status[0] = 0;
  else if (r == -2)
    std::snprintf(m->mod_status, sizeof m->mod_status,
                  "Already downloading \xE2\x80\x94 let it finish, then get %s.", name);
  else
    std::snprintf(m->mod_status, sizeof m->mod_status, "Could not start the download for %s.", name);
}

// The download square at the row's right edge: progress, the arrow, or the dimmed arrow.
void draw_row_fetch(LauncherModel* m, const LauncherTheme& t, HostOps* h, int index, const HostLobbyModInfo& row,
                    int progress, bool allowed) {
  const float icon = ImGui::GetFontSize() + 4;
  const float right = ImGui::GetWindowContentRegionMax().x - icon;
  ImGui::SameLine();
  // The cursor only ever moves to the right. When the row's text already reaches past the icon
  // column, the icon follows the text and does not cover it.
  if (ImGui::GetCursorPosX() < right) ImGui::SetCursorPosX(right);
  char tip[320];
  // Only 0 to 99 is a running download. The value -1 for none, -2 for a failed one and 100 all go
  // on to the arrow, so a failed row can be tried again.
  if (progress >= 0 && progress <= 99) {
    ImGui::ProgressBar((float)progress / 100.0f, ImVec2(icon, icon), "");
    launcher_note_item("row progress");
    std::snprintf(tip, sizeof tip, "Downloading\xE2\x80\xA6 %d%%", progress);
    hover_reason(tip);
    return;
  }
  // The position is taken before the button or dummy is placed, as either one moves the cursor and
  // the arrow is drawn over that item.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  if (allowed) {
    // The invisible button takes the click and hover while the arrow is only painted. Every row
    // uses the same "##get" id, so the caller has to push an id for each row.
    const bool clicked = ImGui::InvisibleButton("##get", ImVec2(icon, icon));
    launcher_note_item("##get");
    draw_arrow(ImGui::GetWindowDrawList(), p, icon,
               ImGui::GetColorU32(col(ImGui::IsItemHovered() ? t.accent : t.text)));
    if (row.usable)
      std::snprintf(tip, sizeof tip,
                    "Get %s %s from the host again (replaces your copy \xE2\x80\x94 use this if the mod is not "
                    "working)",
                    row.name, row.version);
    else
      std::snprintf(tip, sizeof tip, "Download %s %s from the host", row.name, row.version);
    hover_reason(tip, 420);
    if (clicked) fetch_row(m, h, index, row.name);
    return;
  }
  // The dummy takes the same space as the button would, so rows line up whether or not downloads
  // are allowed.
  ImGui::Dummy(ImVec2(icon, icon));
  launcher_note_item("##get");
  draw_arrow(ImGui::GetWindowDrawList(), p, icon, ImGui::GetColorU32(col(t.text_muted, 0.45f)));
  std::snprintf(tip, sizeof tip, "%s %s cannot be downloaded from the host in this build", row.name, row.version);
  hover_reason(tip, 420);
}

void draw_host_runs(const LauncherTheme& t, const char* runs) {
  if (!runs[0]) return;
  ImGui::Indent(24);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460);
  // One output line for each newline-separated piece. "A\nB\n" gives two lines, since the final
  // newline leaves p at the terminator. A piece too long for the buffer is cut by snprintf.
  for (const char* p = runs; *p;) {
    const char* end = std::strchr(p, '\n');
    const int len = end ? (int)(end - p) : (int)std::strlen(p);
    char line[256];
    std::snprintf(line, sizeof line, "host runs: %.*s", len, p);
    popup_text(t.text_muted, line);
    if (!end) break;
    p = end + 1;
  }
  ImGui::PopTextWrapPos();
  ImGui::Unindent(24);
}

void draw_guest_view(LauncherModel* m, const LauncherTheme& t, const ModLauncherOps* table, HostOps* h) {
  popup_wrapped_text(t.text_muted, "The host picks this lobby's mods. You will run this set when the match starts.",
                     520);
  ImGui::Spacing();
  void* u = h ? h->user : nullptr;
  // Every host value has a default, so the view also works without a host table: no rows, nothing
  // missing and no progress. Downloads count as allowed unless the table says otherwise.
  const int rows = h && h->lobby_mod_count ? h->lobby_mod_count(u) : 0;
  const int missing = h && h->lobby_mods_unusable ? h->lobby_mods_unusable(u) : 0;
  const int progress = h && h->mod_download_progress ? h->mod_download_progress(u) : -1;
  const bool allowed = !h || !h->mod_downloads_allowed || h->mod_downloads_allowed(u) != 0;
  bool other_dump = false;
  if (ImGui::BeginChild("##lobby_plan_list", ImVec2(520, 260), ImGuiChildFlags_Borders)) {
    // rows is above 0 only when h is set, which is why the loop can use h without testing it
    // again.
    for (int i = 0; i < rows && h->lobby_mod; ++i) {
      HostLobbyModInfo row{};
      if (!h->lobby_mod(u, i, &row)) continue;
      // The strings are terminated here before any of them is searched or printed, so a field
      // filled to its last byte cannot be read past its end.
      row.id[sizeof row.id - 1] = row.version[sizeof row.version - 1] = row.name[sizeof row.name - 1] = 0;
      row.reason[sizeof row.reason - 1] = row.description[sizeof row.description - 1] = 0;
      // A reason mentioning "image" marks a mod made for another disc image. It is only remembered
      // here and explained once below the list.
      if (!row.usable && std::strstr(row.reason, "image")) other_dump = true;
      // Only usable rows can be hidden. A row that is not usable stays visible whatever its
      // package, because the guest has to see what keeps the match from starting.
      if (row.usable && !mod_package_visible(table, row.id)) continue;
      const int row_progress = h->mod_row_progress ? h->mod_row_progress(u, i) : -1;
      ImGui::PushID(i);
      if (row.usable)
        ImGui::TextColored(col(t.ok), "OK");
      else
        ImGui::TextColored(col(t.warning), "--");
      ImGui::SameLine();
      const std::string name = clean_remote_text(row.name);
      ImGui::TextUnformatted(ui_text(name.c_str()));
      launcher_note_item((std::string(row.usable ? "OK " : "-- ") + name).c_str());
      // The first case that applies wins: a failed download, then the given reason, then "not
      // installed". A usable row without a reason shows just its version, while version 1.2 of an
      // absent mod reads "1.2", a dash and "not installed".
      const char* status = row_progress == -2 ? "download failed"
                           : row.reason[0]    ? row.reason
                           : !row.usable      ? "not installed"
                                              : "";
      char detail[256];
      std::snprintf(detail, sizeof detail, "%s%s%s%s", row.version, status[0] ? "  \xE2\x80\x94 " : "", status,
                    row.built_in ? "  [built-in]" : "");
      ImGui::SameLine();
      popup_text(t.text_muted, clean_remote_text(detail).c_str());
      draw_row_fetch(m, t, h, i, row, row_progress, allowed);
      draw_host_runs(t, clean_remote_text(row.description).c_str());
      ImGui::Separator();
      ImGui::PopID();
    }
    // This tests the host's row count and not what was drawn, so a plan made up only of hidden
    // packages does not claim that no mods are enabled.
    if (rows <= 0) popup_text(t.text_muted, "The host has not enabled any mods \xE2\x80\x94 vanilla match.");
  }
  ImGui::EndChild();
  char text[512];
  // The count comes from the host table and not from the rows above, so the warning shows even
  // when a row could not be read.
  if (missing > 0) {
    ImGui::Spacing();
    std::snprintf(text, sizeof text, "%d mod(s) unavailable. The match cannot start until they are.", missing);
    popup_wrapped_text(t.warning, text, 520);
    if (other_dump)
      popup_wrapped_text(t.warning,
                         "One or more mods target a different dump of this game than yours. Downloading will not help "
                         "\xE2\x80\x94 the host and you need the same disc image.",
                         520);
    if (allowed) {
      std::snprintf(text, sizeof text,
                    "Download All fetches the %d missing mod(s) one after another; the arrow beside a row fetches "
                    "just that one. Downloading runs the host's code on your machine \xE2\x80\x94 only accept mods "
                    "from a host you trust.",
                    missing);
      popup_wrapped_text(t.text_muted, text, 520);
      // While a download runs, the bar and Cancel take the button's place, so a second Download
      // All cannot be started from here.
      if (progress >= 0 && progress <= 99) {
        ImGui::ProgressBar((float)progress / 100.0f, ImVec2(320, 0));
        launcher_note_item("download progress");
        ImGui::SameLine();
        // A missing count above 0 already implies a host table, so h needs no null test in this
        // branch.
        if (button("Cancel", 100) && h->mod_download_cancel) h->mod_download_cancel(u);
      } else if (button(missing == 1 ? "Download" : "Download All", 200)) {
        // 0 means started and clears whatever message an earlier attempt left in mod_status. A
        // table without the call gets the same text as a refused start.
        if (h->mod_download_all && h->mod_download_all(u) == 0)
          m->mod_status[0] = 0;
        else
          copy_text_bounded(m->mod_status, sizeof m->mod_status,
                            "The download did not start. Leave and re-join to be offered these mods, or install "
                            "them yourself.");
      }
    } else {
      popup_wrapped_text(t.text_muted,
                         "This build cannot download mods from the host yet. Install them yourself to play. You can "
                         "stay in the lobby \xE2\x80\x94 the match simply will not start until every player has "
                         "them.",
                         520);
    }
  } else if (rows > 0) {
    ImGui::Spacing();
    popup_text(t.ok, "You have every mod this lobby needs.");
  }
  char error[256] = "";
  // The buffer starts empty and is terminated again after the call, so an error reported without
  // text draws nothing.
  if (h && h->mod_transfer_error && h->mod_transfer_error(u, error, sizeof error) != 0) {
    error[sizeof error - 1] = 0;
    if (error[0]) {
      std::snprintf(text, sizeof text, "Transfer failed: %s", clean_remote_text(error).c_str());
      popup_wrapped_text(t.warning, text, 520);
    }
  }
}

void draw_lobby_mods(LauncherModel* m, const LauncherTheme& t, bool is_host) {
  const char* name = "Lobby Mods";
  const ModLauncherOps* table = static_cast<const ModLauncherOps*>(m->mod_host);
  if (!table) return;
  // A reference into the model, so clearing it here is what keeps the popup closed. The lobby's
  // Mods button sets the same field.
  uint8_t& wanted = m->net.lobby_mods_open;
  if (!wanted) {
    close_if_open(name);
    return;
  }
  // The popup is not opened while the file browser is active. The request stays set, so it opens
  // afterwards.
  if (!ImGui::IsPopupOpen(name) && !builtin_picker_state().active) ImGui::OpenPopup(name);
  bool open = true;
  if (!ImGui::BeginPopupModal(name, &open, ImGuiWindowFlags_AlwaysAutoResize)) {
    // When the title bar's close button is used, ImGui closes the modal itself, sets open to false
    // and returns false. The request has to be cleared here, or the popup would open again next
    // frame; EndPopup must not be called.
    if (!open) wanted = 0;
    return;
  }
  launcher_note_item(name);
  if (is_host)
    draw_host_view(m, t, table, m->hostops);
  else
    draw_guest_view(m, t, table, m->hostops);
  // Both views write to this one status, the host's for a refused switch and the guest's for
  // downloads, so it is drawn after either of them.
  if (m->mod_status[0]) popup_wrapped_text(t.warning, m->mod_status, 520);
  ImGui::Spacing();
  if (button("Close", 120) || popup_cancel_pressed()) {
    wanted = 0;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

}  // namespace

bool lobby_content_prompt_later() { return g_content_later; }
void reset_lobby_content_prompt() { g_content_later = false; }

void draw_lobby_content_popups(LauncherModel* m, const LauncherTheme& t, bool needs_content, bool is_host) {
  if (!m) return;
  draw_content_prompt(m, t, needs_content);
  draw_lobby_mods(m, t, is_host);
  // The file prompt waits until the other two have nothing to show, so they do not stack. The flag
  // is read after draw_lobby_mods, so closing "Lobby Mods" lets this run in the same frame.
  if (!m->net.lobby_mods_open && !needs_content) draw_mod_files_needed(m, t, m->hostops, is_host);
}
