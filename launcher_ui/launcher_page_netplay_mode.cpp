// The netplay mode page (LAN / Direct IP or the lobby server) and the "Player Name" popup.
#include <imgui.h>

#include <cstdio>
#include <cstring>

#include "host/host_ops.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_netplay.h"
#include "launcher_ui/launcher_netplay_glyphs.h"
#include "launcher_ui/launcher_netplay_mode.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"

namespace {

// Lets the player choose between a direct connection and the lobby server, and asks for the name
// that others will see. Both cards end up on page 3 and differ in the lan_mode flag and the lobby
// mode they set, while an online choice that still needs a sign-in goes to page 9 instead. The
// account state is polled from the host operations each frame, and online_card_view turns it into
// the card's text and availability. The name popup follows name_prompt_open in the model: saving
// and cancelling both clear that flag, and a rejected name leaves it set.
constexpr const char* kChecking = "Checking your saved sign-in\xE2\x80\xA6";
constexpr const char* kStillChecking =
    "Still checking your saved sign-in \xE2\x80\x94 you can continue as a guest.";
constexpr const char* kSignInText =
    "Find players on the lobby server. Use the browser sign-in so your name is yours across sessions.";
constexpr const char* kGuestText =
    "Find players on the lobby server. This server does not offer sign-in, so you will play as a guest.";
constexpr const char* kRejected = "That name can't be used. Please pick another one.";

ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// A disabled lobby looks the same as a missing host, so the null tests in the callers cover both
// cases.
HostOps* host_of(const LauncherModel* m) { return m->lobby_enabled ? m->hostops : nullptr; }

// Besides the host's own flag this demands the state and sign-in operations. When it returns true,
// h and account_state are therefore known to be set, and the page uses them further down without
// testing again.
bool sign_in_offered(const HostOps* h) {
  return h && h->account_state && h->account_sign_in && h->account_flag && h->account_flag(h->user) != 0;
}

// Turns a missing host, a missing operation and a null name into an empty string, so callers can
// look at the first character directly.
const char* account_name(const HostOps* h) {
  const char* name = h && h->account_handle ? h->account_handle(h->user) : nullptr;
  return name ? name : "";
}

// The mode is set both in the model and in the host before the connection starts. The status text
// is also written first, so that anything connect_lobby_server puts there is not overwritten.
void go_online(LauncherModel* m) {
  m->net.lobby_list_shown = 0;
  m->net.lan_mode = 0;
  HostOps* h = host_of(m);
  if (h && h->set_lobby_mode) h->set_lobby_mode(h->user, 0);
  copy_text_bounded(m->net.status, sizeof m->net.status, "Connecting to lobby server\xE2\x80\xA6");
  connect_lobby_server(m);
  model_select_page(m, 3);
}

}  // namespace

// Replaces the time source of the page when set; otherwise ImGui::GetTime is used. It must count
// in seconds, since online_card_view compares differences with 5.0.
double (*netplay_mode_clock)() = nullptr;

// Above 900 the sizes are fixed. Below that the two cards share the width: at 830 each gets (830 -
// 30) / 2 = 400, and with the gap of 24 between them they take 824. The text wraps at 760 or at
// the available width, whichever is smaller.
NetplayModeLayout netplay_mode_layout(float avail) {
  if (avail > 900) return {420, 760};
  return {(avail - 30) * 0.5f, avail < 760 ? avail : 760};
}

// Decides how the online card looks without drawing anything. The caller owns check_start, where 0
// means that no check is being timed; any state other than a running check sets it back to 0, so
// the next check gets its full waiting time.
OnlineCardView online_card_view(const HostOps* h, double now, double* check_start) {
  OnlineCardView v{};
  v.offered = sign_in_offered(h);
  v.state = h && h->account_state ? h->account_state(h->user) : kAccountSignedOut;
  v.enabled = true;
  v.status = "";
  if (!v.offered) {
    *check_start = 0;
    v.text = kGuestText;
    return v;
  }
  v.text = kSignInText;
  if (v.state != kAccountWorking) {
    *check_start = 0;
    return v;
  }
  // A clock that reads 0 would store the value that means "not timing", so a tiny positive number
  // takes its place.
  if (*check_start == 0) *check_start = now > 0 ? now : 1e-9;
  // The card is blocked for the first five seconds only, so a slow check cannot keep the player
  // out. For a check that started at 12.0 it is still disabled at 17.0 and can be clicked at 17.1,
  // with the status line saying that the check goes on.
  if (now - *check_start <= 5.0) {
    v.enabled = false;
    v.text = kChecking;
    v.status = kChecking;
  } else {
    v.status = kStillChecking;
  }
  return v;
}

// Changes the name kept in the settings and lets the lobby name follow it, unless the player typed
// a lobby name. With "Player1" renamed to "Player2", "Player1's Lobby" becomes "Player2's Lobby",
// but "Friday games" stays. The old default must be built before the setting is overwritten, or
// the comparison would have nothing to match.
void rename_player_locally(LauncherModel* m, const char* name) {
  char old_default[96];
  std::snprintf(old_default, sizeof old_default, "%s's Lobby", m->settings.player_name);
  const bool chosen = m->host_form_lobby_name[0] && std::strcmp(m->host_form_lobby_name, old_default) != 0;
  copy_text_bounded(m->settings.player_name, sizeof m->settings.player_name, name);
  if (!chosen)
    std::snprintf(m->host_form_lobby_name, sizeof m->host_form_lobby_name, "%s's Lobby", effective_player_name(m));
  HostOps* h = host_of(m);
  if (h && h->set_player_name) h->set_player_name(h->user, m->settings.player_name);
}

// Returns true only when the name was accepted, which is the popup's signal to close. An empty
// name is refused without a message. A signed-in player's name goes to the account and the host
// but not into the local settings; a guest's goes through rename_player_locally.
bool save_player_name(LauncherModel* m, bool signed_in) {
  if (!m->player_name_edit[0]) return false;
  HostOps* h = host_of(m);
  if (h && signed_in) {
    // A non-zero result is a refusal. Returning here leaves the prompt flag set and the typed text
    // in place, so the player can correct the name under the error message.
    if (h->account_set_handle && h->account_set_handle(h->user, m->player_name_edit) != 0) {
      copy_text_bounded(m->net.name_error, sizeof m->net.name_error, kRejected);
      return false;
    }
    if (h->set_player_name) h->set_player_name(h->user, m->player_name_edit);
  } else {
    rename_player_locally(m, m->player_name_edit);
  }
  m->net.name_prompt_open = 0;
  m->net.name_error[0] = 0;
  return true;
}

// With a name already in use, this puts it back in the edit buffer, so that discarded typing does
// not reappear the next time the popup opens.
void cancel_player_name(LauncherModel* m) {
  const char* saved = effective_player_name(m);
  m->net.name_prompt_open = 0;
  m->net.name_error[0] = 0;
  if (saved && saved[0]) {
    copy_text_bounded(m->player_name_edit, sizeof m->player_name_edit, saved);
    return;
  }
  // No saved name and an empty one are the same case: back to the Dashboard, and the Netplay page
  // asks again next time.
  m->player_name_edit[0] = 0;
  m->net.name_prompt_offered = 0;
  model_select_page(m, 0);
}

void draw_netplay_mode_page(LauncherModel* m, const LauncherTheme& t) {
  // Kept between frames because online_card_view measures elapsed time with it. It also outlives a
  // visit to another page, so a check still running on return is timed from its first start.
  static double check_start = 0;
  HostOps* h = host_of(m);
  draw_netplay_view_choice(m);
  if (h && h->network_step) h->network_step(h->user);
  const NetplayModeLayout layout = netplay_mode_layout(ImGui::GetContentRegionAvail().x);

  ImGui::TextColored(col(t.heading), "%s", ui_text("NETPLAY"));
  launcher_note_item("NETPLAY");
  ImGui::Spacing();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + layout.wrap);
  ImGui::TextColored(col(t.text_muted), "%s",
                     ui_text("How do you want to play? You can change this any time by coming back here."));
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 18));

  // The top left corner of the first card. The second card and the account line are placed from
  // it, so they do not depend on where choice_card leaves the cursor.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  if (choice_card(t, "lan", "LAN / Direct IP",
                  "Play with someone on your network, or connect straight to an address they give you. No account, "
                  "no lobby server.",
                  false, layout.card_width)) {
    m->net.lobby_list_shown = 0;
    m->net.lan_mode = 1;
    if (h && h->set_lobby_mode) h->set_lobby_mode(h->user, 1);
    m->net.status[0] = 0;
    model_select_page(m, 3);
  }

  const OnlineCardView v = online_card_view(h, netplay_mode_clock ? netplay_mode_clock() : ImGui::GetTime(), &check_start);
  ImGui::SetCursorScreenPos(ImVec2(p.x + layout.card_width + 24, p.y));
  if (!v.enabled) ImGui::BeginDisabled();
  const bool online = choice_card(t, "online", "Online Netplay", v.text, true, layout.card_width);
  if (!v.enabled) ImGui::EndDisabled();
  // Without an offered sign-in the player goes online as a guest, and a signed-in player goes
  // straight on too. The order of the test matters: h may be null when nothing is offered, and the
  // first half then keeps it from being used.
  if (online && v.enabled) {
    if (!v.offered || (h->account_state && h->account_state(h->user) == kAccountSignedIn))
      go_online(m);
    else
      model_select_page(m, 9);
  }

  ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + 190));
  if (!v.offered) {
    // A moved cursor must be followed by an item for the window to take that room.
    ImGui::Dummy(ImVec2(0, 0));
    return;
  }
  if (v.state == kAccountSignedIn) {
    ImGui::TextColored(col(t.text_muted), "%s", ui_text("Signed in as"));
    ImGui::SameLine(0, 6);
    char shown[128];
    remote_text_prepare(account_name(h), shown, sizeof shown);
    ImGui::TextColored(col(t.ok), "%s", shown);
  } else if (v.state == kAccountWorking) {
    ImGui::TextColored(col(t.text_muted), "%s", ui_text(v.status));
    launcher_note_item(v.status);
  } else if (v.state == kAccountFailed) {
    const char* why = h->account_error ? h->account_error(h->user) : nullptr;
    char line[300];
    std::snprintf(line, sizeof line, "Not signed in%s%s", why && why[0] ? " \xE2\x80\x94 " : "", why && why[0] ? why : "");
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 760);
    ImGui::TextColored(col(t.warning), "%s", ui_text(line));
    ImGui::PopTextWrapPos();
  } else {
    ImGui::Dummy(ImVec2(0, 0));
  }
}

void draw_player_name_popup(LauncherModel* m, const LauncherTheme& t) {
  const char* id = "Player Name";
  // The model's flag opens the popup, and ImGui then keeps its own open state. The flag must be
  // cleared before the popup is closed, or this line would open it again on the next frame.
  if (m->net.name_prompt_open && !ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
  if (!m->net.name_prompt_open && !ImGui::IsPopupOpen(id)) return;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  if (!ImGui::BeginPopupModal(id, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  HostOps* h = host_of(m);
  const char* label = "Player name";
  // Set while the account block is drawn and handed to save_player_name at the end, so the name
  // goes to the same place that the field's label announces.
  bool signed_in = false;
  if (h && h->account_state && h->account_flag && h->account_flag(h->user)) {
    const int state = h->account_state(h->user);
    if (state == kAccountSignedIn) {
      signed_in = true;
      const char* name = account_name(h);
      char shown[128];
      remote_text_prepare(name[0] ? name : "Signed in", shown, sizeof shown);
      ImGui::TextColored(col(t.text_muted), "%s", ui_text("Signed in as"));
      ImGui::SameLine(0, 6);
      ImGui::TextColored(col(t.ok), "%s", shown);
      if (ImGui::Button(ui_text("Sign out"), ImVec2(120, 0))) {
        if (h->account_revoke) h->account_revoke(h->user);
        m->net.name_error[0] = 0;
      }
      launcher_note_item("Sign out");
      label = "Display name (other players see this)";
    } else if (state == kAccountWorking) {
      ImGui::TextColored(col(t.heading), "%s", ui_text("Waiting for the browser sign-in\xE2\x80\xA6"));
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 360);
      ImGui::TextColored(col(t.text_muted), "%s",
                         ui_text("Finish signing in on the page that opened in your browser, then come back here."));
      ImGui::PopTextWrapPos();
    } else {
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 360);
      ImGui::TextColored(col(t.text_muted), "%s",
                         ui_text("Use the browser sign-in so your name is yours across sessions. Optional \xE2\x80\x94 "
                                 "you can play as a guest."));
      ImGui::PopTextWrapPos();
      if (ImGui::Button(ui_text("Browser sign-in"), ImVec2(200, 0)) && h->account_sign_in) {
        // Zero means that the sign-in was started. A failure shares name_error with rejected
        // names, so its message appears under the name field and disappears with the next edit.
        if (h->account_sign_in(h->user) != 0) {
          const char* why = h->account_error ? h->account_error(h->user) : nullptr;
          copy_text_bounded(m->net.name_error, 128, why && why[0] ? why : "Could not start the sign-in.");
        } else {
          m->net.name_error[0] = 0;
        }
      }
      launcher_note_item("Browser sign-in");
      if (state == kAccountFailed && h->account_error) {
        const char* why = h->account_error(h->user);
        if (why && why[0]) {
          ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 360);
          ImGui::TextColored(col(t.warning), "%s", why);
          ImGui::PopTextWrapPos();
        }
      }
    }
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
  }
  ImGui::TextColored(col(t.text_muted), "%s", ui_text(label));
  ImGui::SetNextItemWidth(320);
  // With this flag InputText returns true for Enter, not for each change. Typing therefore has to
  // be detected separately through IsItemEdited, which clears an outdated error as soon as the
  // name changes.
  const bool enter = ImGui::InputText("##player_name", m->player_name_edit, sizeof m->player_name_edit,
                                      ImGuiInputTextFlags_EnterReturnsTrue);
  launcher_note_item("##player_name");
  if (ImGui::IsItemEdited()) {
    m->net.name_error[0] = 0;
  } else if (m->net.name_error[0]) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 320);
    ImGui::TextColored(col(t.warning), "%s", ui_text(m->net.name_error));
    ImGui::PopTextWrapPos();
  }
  ImGui::Spacing();
  if (ImGui::Button(ui_text("Cancel"), ImVec2(120, 0))) {
    cancel_player_name(m);
    ImGui::CloseCurrentPopup();
  }
  launcher_note_item("Cancel");
  ImGui::SameLine();
  // Read once into a local, so that BeginDisabled and EndDisabled stay paired. The same value also
  // stops Enter from submitting an empty name, which the disabled button alone would not do.
  const bool empty = m->player_name_edit[0] == 0;
  if (empty) ImGui::BeginDisabled();
  const bool save = ImGui::Button(ui_text("Save"), ImVec2(120, 0));
  launcher_note_item("Save");
  if (empty) ImGui::EndDisabled();
  if ((save || enter) && !empty && save_player_name(m, signed_in)) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}
