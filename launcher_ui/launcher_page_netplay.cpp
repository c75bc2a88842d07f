// The Netplay page in its plain form: the lobby list and its join button (the footer holds the
// other actions and the frame the dialogs). Each frame it steps the lobby's network, shows its
// errors once and takes over a launch it has ready.
#include <imgui.h>

#include <cstdio>
#include <cstring>

#include "host/host_ops.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_moderation.h"
#include "launcher_ui/launcher_mods.h"
#include "launcher_ui/launcher_netplay.h"
#include "launcher_ui/launcher_netplay_glyphs.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"
#include "lobby/lobby_page_ops.h"

namespace {

ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// The lobby's per-frame work shared by the Netplay and lobby pages.
void lobby_frame(LauncherModel* m) {
  HostOps* h = m->hostops;
  if (!m->lobby_enabled || !h) return;
  if (h->network_step) h->network_step(h->user);
  netplay_error_text(m, h);
  // The host prepares a started lobby's launch when asked whether one waits.
  if (h->launch_ready) h->launch_ready(h->user);
  accept_lobby_launch(m);
}

void status_line(const LauncherModel* m, const LauncherTheme& t) {
  if (!m->net.status[0]) return;
  ImGui::PushTextWrapPos(0);
  ImGui::TextColored(col(t.warning), "%s", ui_text(m->net.status));
  ImGui::PopTextWrapPos();
  launcher_note_item("netplay_status");
}

bool page_button(const char* label, float w) {
  const bool pressed = ImGui::Button(ui_text(label), ImVec2(w, 40));
  launcher_note_item(label);
  return pressed;
}

}  // namespace

void draw_netplay_page(LauncherModel* m, const LauncherTheme& t) {
  LauncherNetplayFields& n = m->net;
  HostOps* h = m->hostops;
  section_title(n.lan_mode ? "NETPLAY \xC2\xB7 LAN / DIRECT IP" : "NETPLAY \xC2\xB7 ONLINE");
  launcher_note_item("NETPLAY");
  if (!m->lobby_enabled || !h) return;
  read_network_settings(m);
  sync_blocked_list(m);
  lobby_frame(m);
  if (!n.name_prompt_offered && !effective_player_name(m)[0]) {
    n.name_prompt_offered = 1;
    open_name_prompt(m);
  }
  ImGui::Spacing();
  status_line(m, t);
  ImGui::Spacing();

  const int rows = h->lobby_count ? h->lobby_count(h->user) : 0;
  if (n.selected_lobby >= rows) n.selected_lobby = -1;
  if (ImGui::BeginChild("##lobby_rows", ImVec2(0, 240), ImGuiChildFlags_Borders)) {
    for (int i = 0; i < rows && h->lobby_row; ++i) {
      LobbyRow row{};
      if (!h->lobby_row(h->user, i, &row)) continue;
      row.title[sizeof row.title - 1] = 0;
      char text[160];
      std::snprintf(text, sizeof text, "%s%s  %d/%d", row.title, row.has_password ? "  [password]" : "",
                    row.players, row.seats);
      ImGui::PushID(i);
      if (ImGui::Selectable(ui_text(text), n.selected_lobby == i, ImGuiSelectableFlags_AllowDoubleClick)) {
        n.selected_lobby = i;
        if (ImGui::IsMouseDoubleClicked(0)) join_selected_lobby(m);
      }
      launcher_note_item(row.title);
      ImGui::PopID();
    }
    if (rows == 0) ImGui::TextColored(col(t.text_muted), "%s", ui_text("No lobbies found yet."));
  }
  ImGui::EndChild();
  ImGui::BeginDisabled(n.selected_lobby < 0);
  if (page_button("Join Lobby", 160)) join_selected_lobby(m);
  ImGui::EndDisabled();
}
