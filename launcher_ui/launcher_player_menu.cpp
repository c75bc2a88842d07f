// The right-click menu on a player's name and the "Report Message" popup it leads to. Ignoring and
// blocking change only this player's own moderation list; a report names the server's copy of a
// chat line by its id and carries nothing of the line itself.
#include <imgui.h>

#include <cstdio>
#include <string>

#include "host/host_ops.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_automatch.h"
#include "launcher_ui/launcher_moderation.h"
#include "launcher_ui/launcher_netplay_glyphs.h"
#include "launcher_ui/launcher_player_menu.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"

// Draws a context menu on the item submitted just before it and a modal report form, both driven
// by fields of the model. The menu turns the account's moderation kind into check marks, and a
// click writes the new kind back through moderation_set. Reporting runs through a flag instead:
// open_report_dialog fills the report fields and raises report_open, draw_report_dialog opens or
// closes its popup to match, and send_report passes the id, a reason key from this table and the
// note to the host. The form must therefore be drawn each frame for the flag to take effect.
const ReportReason kReportReasons[kReportReasonCount] = {
    {"harassment", "Harassment"},         {"hate_speech", "Hate speech"}, {"threats", "Threats"},
    {"sexual_content", "Sexual content"}, {"spam", "Spam"},               {"cheating_claim", "Cheating claim"},
    {"other", "Something else"},
};

namespace {

ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// The item is noted under its raw label, while the menu shows the ui_text form.
bool menu_item(const char* label, bool checked, bool enabled = true) {
  const bool chosen = ImGui::MenuItem(ui_text(label), nullptr, checked, enabled);
  launcher_note_item(label);
  return chosen;
}

const char* kIgnoreTip = "Hide their chat. They can still be in your lobby.";
const char* kIgnoreBlockedTip = "Already blocked, which includes this";
const char* kBlockTip = "Hide their chat, hide them from the lists, and ask the matchmaker not to pair you.";
const char* kReportTip =
    "Send this line to the server's moderation queue. The server records what IT relayed, not text from here.";

}  // namespace

// Kind 0 leaves both marks off, 1 checks Ignore, and 2 checks both but disables Ignore, since
// blocking already includes it. Without an account id the moderation list is not consulted.
PlayerMenuView player_menu_view(const char* account_id) {
  PlayerMenuView v{};
  v.has_account = account_id && account_id[0];
  if (!v.has_account) return v;
  v.state = moderation_kind(account_id);
  v.ignore_checked = v.state != 0;
  v.ignore_enabled = v.state != 2;
  v.block_checked = v.state == 2;
  v.ignore_tip = v.state == 2 ? kIgnoreBlockedTip : kIgnoreTip;
  return v;
}

// Toggles between 0 and 1. A blocked player (2) is left alone, so this path cannot turn a block
// into a mere ignore.
void player_menu_ignore(const char* account_id, const char* name) {
  const int state = moderation_kind(account_id);
  if (state == 2) return;
  moderation_set(account_id, name, state == 0 ? 1 : 0);
}

// Kinds 0 and 1 both become 2, and 2 becomes 0. The earlier ignore is not remembered: ignoring,
// blocking and unblocking ends at 0, not 1.
void player_menu_block(const char* account_id, const char* name) {
  moderation_set(account_id, name, moderation_kind(account_id) == 2 ? 0 : 2);
}

void draw_player_menu(LauncherModel* m, const LauncherTheme& t, const char* account_id, const char* name,
                      const char* message_id) {
  if (!m || !m->lobby_enabled || m->net.lan_mode) return;
  // Without a mouse: the context-menu key (or Shift+F10) or the pad's Y on the focused name.
  if (ImGui::IsItemFocused() &&
      (ImGui::IsKeyPressed(ImGuiKey_Menu, false) || ImGui::IsKeyPressed(ImGuiKey_GamepadFaceUp, false) ||
       (ImGui::GetIO().KeyShift && ImGui::IsKeyPressed(ImGuiKey_F10, false))))
    ImGui::OpenPopup("##player_menu");
  // Both this call and the focus test above refer to the last submitted item, so nothing may be
  // drawn between the name and this function. The popup id is hashed with the caller's ID stack,
  // so names listed in one window need separate ID scopes or they share one popup.
  if (!ImGui::BeginPopupContextItem("##player_menu")) return;
  launcher_note_item("##player_menu");
  const char* shown_name = name && name[0] ? name : "Player";
  char shown[512];
  remote_text_prepare(shown_name, shown, sizeof shown);
  // The name goes through "%s" because a percent sign in remote text would otherwise be read as a
  // format.
  ImGui::TextColored(col(t.text_muted), "%s", shown);
  ImGui::Separator();
  const PlayerMenuView v = player_menu_view(account_id);
  if (!v.has_account) {
    popup_text(t.text_muted, "Signed-out players cannot be ignored:");
    popup_text(t.text_muted, "there is no account to remember.");
    ImGui::EndPopup();
    return;
  }
  // Built from the original name, not the shown one, so the "Player" fallback is never stored in
  // the moderation list.
  const std::string label = clean_remote_text(name ? name : "");
  if (menu_item("Ignore Player", v.ignore_checked, v.ignore_enabled)) player_menu_ignore(account_id, label.c_str());
  hover_reason(v.ignore_tip, 360);
  if (menu_item("Block Player", v.block_checked)) player_menu_block(account_id, label.c_str());
  hover_reason(kBlockTip, 360);
  HostOps* h = m->hostops;
  if (h && h->send_report && message_id && message_id[0]) {
    ImGui::Separator();
    if (menu_item("Report Message...", false)) open_report_dialog(m, message_id, name);
    hover_reason(kReportTip, 360);
  }
  ImGui::Separator();
  if (menu_item("Moderation list...", false)) m->net.moderation_open = 1;
  ImGui::EndPopup();
}

// ---- the report ------------------------------------------------------------------------------------

void open_report_dialog(LauncherModel* m, const char* message_id, const char* name) {
  if (!m) return;
  // The id and name are copied because the form outlives the menu call that supplied them. Reason,
  // note and error are reset so that nothing carries over from an earlier report.
  LauncherNetplayFields& n = m->net;
  copy_text_bounded(n.report_message_id, sizeof n.report_message_id, message_id ? message_id : "");
  copy_text_bounded(n.report_name, sizeof n.report_name, name && name[0] ? name : "Player");
  n.report_reason = 0;
  n.report_note[0] = 0;
  n.report_error[0] = 0;
  n.report_open = 1;
}

// Returns 0 once the host accepts the report, otherwise -1. Only a refusal by the host sets
// report_error; a missing host, operation or message id returns without a text. On failure the
// form stays open with its note intact.
int send_report(LauncherModel* m) {
  if (!m) return -1;
  LauncherNetplayFields& n = m->net;
  HostOps* h = m->lobby_enabled ? m->hostops : nullptr;
  if (!h || !h->send_report || !n.report_message_id[0]) return -1;
  // The reason indexes kReportReasons, so an out-of-range value falls back to the first entry.
  if (n.report_reason < 0 || n.report_reason >= kReportReasonCount) n.report_reason = 0;
  n.report_message_id[sizeof n.report_message_id - 1] = 0;
  n.report_note[sizeof n.report_note - 1] = 0;
  const char* ids[1] = {n.report_message_id};
  if (h->send_report(h->user, ids, 1, kReportReasons[n.report_reason].key, n.report_note) == 0) {
    n.report_open = 0;
    n.report_error[0] = 0;
    copy_text_bounded(n.status, sizeof n.status, "Report sent to the moderation queue.");
    return 0;
  }
  copy_text_bounded(n.report_error, sizeof n.report_error, "Could not send the report. Are you still connected?");
  return -1;
}

void draw_report_dialog(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  LauncherNetplayFields& n = m->net;
  const char* name = "Report Message";
  // OpenPopup is called only while the popup is not yet open, and the position and size must be
  // set before BeginPopupModal, which consumes them.
  if (n.report_open && !ImGui::IsPopupOpen(name)) {
    ImGui::OpenPopup(name);
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(520, 0), ImGuiCond_Appearing);
  }
  if (!ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  // The flag was cleared elsewhere while the popup was still showing, so the popup follows it.
  if (!n.report_open) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  launcher_note_item(name);
  ImGui::TextColored(col(t.text_muted), "%s", ui_text("Reporting a message from"));
  ImGui::SameLine(0, 5);
  char shown[512];
  remote_text_prepare(n.report_name, shown, sizeof shown);
  ImGui::TextUnformatted(shown);
  ImGui::Spacing();

  if (n.report_reason < 0 || n.report_reason >= kReportReasonCount) n.report_reason = 0;
  ImGui::TextColored(col(t.text_muted), "%s", ui_text("Reason"));
  ImGui::SetNextItemWidth(260);
  if (ImGui::BeginCombo("##report_reason", ui_text(kReportReasons[n.report_reason].label))) {
    for (int i = 0; i < kReportReasonCount; ++i) {
      if (ImGui::Selectable(ui_text(kReportReasons[i].label), i == n.report_reason)) n.report_reason = i;
      launcher_note_item(kReportReasons[i].label);
    }
    ImGui::EndCombo();
  }
  launcher_note_item("##report_reason");
  ImGui::Spacing();
  ImGui::TextColored(col(t.text_muted), "%s", ui_text("Anything to add (optional)"));
  ImGui::SetNextItemWidth(460);
  ImGui::InputTextWithHint("##report_note", ui_text("What happened, in a sentence"), n.report_note,
                           sizeof n.report_note);
  launcher_note_item("##report_note");
  ImGui::Spacing();
  popup_wrapped_text(t.text_muted,
                     "The server already has the message and records its own copy, along with a little of the "
                     "conversation around it. Nothing is sent from here except the reason and your note.",
                     460);
  if (n.report_error[0]) {
    ImGui::Spacing();
    popup_text(t.warning, n.report_error);
  }
  ImGui::Spacing();
  const bool cancel = ImGui::Button(ui_text("Cancel"), ImVec2(120, 0));
  launcher_note_item("Cancel");
  // Clearing the flag matters as much as closing the popup: left set, it would reopen the form on
  // the next frame. Returning here also keeps a cancelled frame from sending.
  if (cancel || popup_cancel_pressed()) {
    n.report_open = 0;
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  ImGui::SameLine();
  HostOps* h = m->lobby_enabled ? m->hostops : nullptr;
  // The same conditions send_report checks, so the button is greyed out where the call would
  // return -1 without an explanation.
  const bool can_send = h && h->send_report && n.report_message_id[0];
  ImGui::BeginDisabled(!can_send);
  const bool send = ImGui::Button(ui_text("Send Report"), ImVec2(150, 0));
  launcher_note_item("Send Report");
  ImGui::EndDisabled();
  // After a failure the popup stays open, and the error appears on the next frame because its text
  // is drawn above the buttons.
  if (send && can_send && send_report(m) == 0) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}
