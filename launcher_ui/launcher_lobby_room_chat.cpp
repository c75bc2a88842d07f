// The room chat of the Lobby page's side area: the lobby's chat slots (send, count, line) shown
// as a plain log with a field and "Send". The shared chat panel of the netplay pages takes this
// place with the same texts and the model's lobby chat fields.
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "host/host_ops.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_lobby_room.h"
#include "launcher_ui/launcher_netplay_glyphs.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"

namespace {
ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
}  // namespace

void draw_lobby_room_chat(LauncherModel* m, const LauncherTheme& t, HostOps* h) {
  LauncherNetplayFields& n = m->net;
  ImGui::PushID("lobby_chat");
  ImGui::TextColored(col(t.heading), "%s", "CHAT");
  ImGui::Spacing();
  const float row = ImGui::GetFrameHeight() + 10;
  const float log_h = std::max(ImGui::GetContentRegionAvail().y - row, 80.0f);
  ImGui::BeginChild("##chat_log", ImVec2(-1, log_h), ImGuiChildFlags_Borders);
  ImGui::PushTextWrapPos(0);
  const int count = h->lobby_chat_count(h->user);
  int seen = 0;
  if (count <= 0) ImGui::TextColored(col(t.text_muted), "%s", "Say hello \xE2\x80\x94 everyone in the room sees this.");
  for (int i = 0; i < count; ++i) {
    HostChatLine line{};
    if (!h->lobby_chat_line(h->user, i, &line)) continue;
    seen = line.line_number;
    char text[1024], from[160];
    remote_text_prepare(line.text, text, sizeof text);
    if (line.system) {
      ImGui::TextColored(col(t.text_muted), "%s", text);
    } else {
      remote_text_prepare(line.sender[0] ? line.sender : "?", from, sizeof from);
      ImGui::TextColored(col(line.own ? t.ok : t.accent), "%s", from);
      ImGui::SameLine(0, 6);
      ImGui::TextUnformatted(text);
    }
    launcher_note_item((std::string("chat:") + line.text).c_str());
  }
  if (seen != n.lobby_chat_seen) {
    ImGui::SetScrollHereY(1.0f);
    n.lobby_chat_seen = seen;
  }
  ImGui::PopTextWrapPos();
  ImGui::EndChild();
  if (n.lobby_chat_refocus) {
    ImGui::SetKeyboardFocusHere();
    n.lobby_chat_refocus = 0;
  }
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 80);
  const bool enter =
      ImGui::InputTextWithHint("##chat_edit", "Message the lobby\xE2\x80\xA6", n.lobby_chat_input, sizeof n.lobby_chat_input,
                               ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackEdit,
                               chat_input_callback);
  launcher_note_item("##chat_edit");
  ImGui::SameLine(0, 8);
  const bool send = ImGui::Button("Send", ImVec2(72, 0));
  launcher_note_item("Send");
  if (enter) n.lobby_chat_refocus = 1;
  if (enter || send)
    chat_send_input(n.lobby_chat_input, h->send_lobby_chat, h->user, n.status, sizeof n.status,
                    "Chat is not available in this room.");
  ImGui::PopID();
}
