// The lobby page in its plain form, with its room block and seats. Each frame it steps the
// lobby's network, shows its errors once and takes over a launch it has ready.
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

}  // namespace

void draw_lobby_page(LauncherModel* m, const LauncherTheme& t) {
  HostOps* h = m->hostops;
  section_title("LOBBY");
  launcher_note_item("LOBBY");
  if (!m->lobby_enabled || !h) return;
  lobby_frame(m);
  LobbySnapshot s;
  read_lobby_snapshot(m, h, &s);
  ImGui::BeginChild("##room", ImVec2(420, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY);
  draw_room_info(m, t, h);
  ImGui::EndChild();
  ImGui::SameLine();
  ImGui::BeginChild("##seats", ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY);
  ImGui::TextColored(col(t.heading), "%s", ui_text("PLAYERS"));
  for (int i = 0; i < s.room_seat_count; ++i) {
    char line[128];
    if (s.seat_taken[i])
      std::snprintf(line, sizeof line, "%d. %s%s%s", i + 1, s.seats[i].display_name, s.seats[i].host ? " (host)" : "",
                    s.seats[i].local ? " (you)" : "");
    else
      std::snprintf(line, sizeof line, "%d. (open)", i + 1);
    char shown[256];
    remote_text_prepare(line, shown, sizeof shown);
    ImGui::TextUnformatted(ui_text(shown));
    launcher_note_item(line);
  }
  ImGui::EndChild();
  status_line(m, t);
  draw_mod_files_needed(m, t, h, h->is_host && h->is_host(h->user) != 0);
}
