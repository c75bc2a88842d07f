// The chat panel of the Netplay page and the lobby room: the log of the host's lines, the field
// kept in display form while the player types, and the send rule.
#include "launcher_ui/launcher_chat_panel.h"
#include "launcher_ui/launcher_player_menu.h"

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "host/host_ops.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_moderation.h"
#include "launcher_ui/launcher_netplay_glyphs.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"

// Draws a chat from a ChatOps table and keeps no per-chat state, since the draft, the last line
// seen and the focus request belong to the caller. server_chat_ops and room_chat_ops choose the
// host functions, and both chats then take the same path. Each frame draw_chat_panel fetches the
// lines one by one, terminates them, filters them with chat_line_shown and hands them to log_line.
// It then draws the field and passes a send to chat_send_input.
void (*netplay_player_menu)(LauncherModel*, const LauncherTheme&, const char*, const char*, const char*) = draw_player_menu;

namespace {

ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// The host's texts may lack their terminator; each is cut to its field.
void terminate(HostChatLine& l) {
  l.sender[sizeof l.sender - 1] = 0;
  l.message_id[sizeof l.message_id - 1] = 0;
  l.sender_account[sizeof l.sender_account - 1] = 0;
  l.text[sizeof l.text - 1] = 0;
}

void log_line(LauncherModel* m, const LauncherTheme& t, const HostChatLine& l) {
  char shown[1024];
  if (l.system) {
    remote_text_prepare(l.text, shown, sizeof shown);
    ImGui::TextColored(col(t.text_muted), "%s", shown);
    launcher_note_item((std::string("chat:") + l.text).c_str());
    return;
  }
  remote_text_prepare(l.sender[0] ? l.sender : "?", shown, sizeof shown);
  ImGui::TextColored(col(l.own ? t.ok : t.accent), "%s", shown);
  launcher_note_item(l.sender[0] ? l.sender : "?");
  // Called before the text is drawn, while the sender's name is still the last ImGui item. The
  // player's own lines get no menu, and an empty message id is passed as null.
  if (!l.own && netplay_player_menu)
    netplay_player_menu(m, t, l.sender_account, l.sender, l.message_id[0] ? l.message_id : nullptr);
  ImGui::SameLine(0, 6);
  remote_text_prepare(l.text, shown, sizeof shown);
  ImGui::TextUnformatted(shown);
  launcher_note_item((std::string("chat:") + l.text).c_str());
}

}  // namespace

ChatOps server_chat_ops(const HostOps* h) {
  if (!h) return {};
  return {h->user, h->send_game_chat, h->game_chat_count, h->game_chat_line};
}

ChatOps room_chat_ops(const HostOps* h) {
  if (!h) return {};
  return {h->user, h->send_lobby_chat, h->lobby_chat_count, h->lobby_chat_line};
}

bool chat_line_shown(const HostChatLine& line) {
  if (line.system || line.own) return true;
  // A line without an account id cannot be matched against the list, so it is shown.
  return !line.sender_account[0] || !moderation_is_listed(line.sender_account);
}

void draw_chat_panel(LauncherModel* m, const LauncherTheme& t, const ChatOps& ops, const char* id,
                     const ChatPanelTexts& texts, char input[256], int32_t* seen, uint8_t* refocus) {
  // Separates the fixed "##chat_log" and "##chat_edit" IDs of one chat from those of another.
  ImGui::PushID(id ? id : "chat");
  ImGui::TextColored(col(t.heading), "%s", ui_text(texts.title ? texts.title : ""));
  launcher_note_item(texts.title ? texts.title : "");
  ImGui::Spacing();

  // Height kept free for the input row: with 400 available and a frame height of 20, the log gets
  // 370. It never drops below 80.
  const float reserve = ImGui::GetFrameHeight() + 10;
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const int count = ops.count ? ops.count(ops.user) : 0;
  if (ImGui::BeginChild("##chat_log", ImVec2(0, std::max(avail.y - reserve, 80.0f)), ImGuiChildFlags_Borders)) {
    ImGui::PushTextWrapPos(0);
    int32_t last = 0;
    if (count <= 0) {
      ImGui::TextColored(col(t.text_muted), "%s", ui_text(texts.empty_log ? texts.empty_log : ""));
      launcher_note_item(texts.empty_log ? texts.empty_log : "");
    }
    for (int i = 0; i < count && ops.line; ++i) {
      HostChatLine l{};
      if (!ops.line(ops.user, i, &l)) continue;
      // Must come before the filter and the drawing, which read these fields as strings.
      terminate(l);
      // Recorded before the filter, so a hidden line counts as seen too and also moves the log to
      // its end.
      last = l.line_number;
      if (!chat_line_shown(l)) continue;
      ImGui::PushID(i);
      log_line(m, t, l);
      ImGui::PopID();
    }
    ImGui::PopTextWrapPos();
    // Any difference counts, including a number that went back. With 41 stored and 42 last, the
    // log scrolls once and stores 42; after that the player can scroll up undisturbed.
    if (seen && last != *seen) {
      ImGui::SetScrollHereY(1.0f);
      *seen = last;
    }
  }
  ImGui::EndChild();
  launcher_note_item("##chat_log");

  // 72 and 8 are the Send button's width and the gap before it, used again below; change them
  // together.
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 72 - 8);
  // ImGui gives the focus to the next widget submitted, so this has to stay directly before the
  // field.
  if (refocus && *refocus) {
    ImGui::SetKeyboardFocusHere();
    *refocus = 0;
  }
  const bool enter = ImGui::InputTextWithHint("##chat_edit", ui_text(texts.hint ? texts.hint : ""), input, 256,
                                              ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackEdit,
                                              chat_input_callback);
  launcher_note_item("##chat_edit");
  ImGui::SameLine(0, 8);
  const bool pressed = ImGui::Button(ui_text("Send"), ImVec2(72, 0));
  launcher_note_item("Send");
  // Enter ends editing in ImGui, so the focus is asked for again on the next frame. A click on
  // Send does not do this.
  if (enter && refocus) *refocus = 1;
  if ((enter || pressed) && m)
    chat_send_input(input, ops.send, ops.user, m->net.status, sizeof m->net.status,
                    texts.send_failure ? texts.send_failure : "");
  ImGui::PopID();
}
