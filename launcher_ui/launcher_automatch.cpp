// The automatch popups: the queue picker the footer opens, and the offer of a found match that the
// host's automatch state keeps up until this player answers or the pair is made.
#include "launcher_ui/launcher_automatch.h"

#include <imgui.h>

#include <cstdio>

#include "host/host_ops.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_netplay.h"
#include "launcher_ui/launcher_netplay_glyphs.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"

namespace {

// Each frame draw_automatch runs the two popup functions in turn; they poll the host through
// optional HostOps entries and turn clicks into host calls. Queues and offers are read afresh
// every time, and only the opponent's name is kept, in g_opponent. Whether a popup should be up is
// held in the model (automatch_picker_open, match_found_shown) as well as in ImGui's own popup
// stack, and the code here keeps the two in step. Host text passes through remote_text_prepare
// before it is drawn, while the launcher's own text passes through ui_text.
ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// A line of outside text after `prefix` (plain text, never a format), prepared as remote text.
void remote_line(const LauncherColor& c, const char* prefix, const char* text) {
  // Prefix and text together are cut to 255 bytes before they are prepared. The item hook gets the
  // unprepared line, not the display form.
  char line[256], shown[512];
  std::snprintf(line, sizeof line, "%s%s", prefix, text);
  remote_text_prepare(line, shown, sizeof shown);
  ImGui::TextColored(col(c), "%s", shown);
  launcher_note_item(line);
}

bool button(const char* label, float w, float h = 0) {
  const bool pressed = ImGui::Button(ui_text(label), ImVec2(w, h));
  launcher_note_item(label);
  return pressed;
}

// Opens the modal when asked and not open, centred when it appears and sized to its content.
bool begin_centred_modal(const char* name, bool wanted) {
  if (wanted && !ImGui::IsPopupOpen(name)) ImGui::OpenPopup(name);
  // The 0.5 pivot puts the window's middle, not its corner, on the viewport's centre. The position
  // applies only on appearing, so a popup the player has dragged stays where it was put.
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  // ImGui wants EndPopup only after a true return, so the caller must call it on every path after
  // true and on none after false.
  if (!ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return false;
  launcher_note_item(name);
  return true;
}

void draw_queue_picker(LauncherModel* m, const LauncherTheme& t, HostOps* h) {
  const char* name = "Automatch";
  if (!begin_centred_modal(name, m->net.automatch_picker_open)) return;
  // Reached when the flag was cleared outside this popup while ImGui still holds it open.
  // CloseCurrentPopup acts on the popup being drawn, so the close has to happen between begin and
  // end.
  if (!m->net.automatch_picker_open) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  popup_wrapped_text(t.text,
                     "Pick a queue. The server owns these settings for the whole match -- both players agreed to "
                     "them by queueing here, so neither side can change them once a pair is found.",
                     460);
  ImGui::Spacing();
  const int n = h->automatch_ruleset_count ? h->automatch_ruleset_count(h->user) : 0;
  if (n <= 0) popup_text(t.warning, "This server has no automatch queues.");
  for (int i = 0; i < n && h->automatch_ruleset; ++i) {
    HostAutomatchRuleset row{};
    if (!h->automatch_ruleset(h->user, i, &row)) continue;
    // The host may fill a field to its last byte, so each text is terminated before it is read as
    // a string.
    row.id[sizeof row.id - 1] = row.label[sizeof row.label - 1] = 0;
    row.caps_summary[sizeof row.caps_summary - 1] = row.game_version[sizeof row.game_version - 1] = 0;
    // The index keeps the button IDs apart when two queues carry the same label.
    ImGui::PushID(i);
    char shown[256];
    remote_text_prepare(row.label[0] ? row.label : row.id, shown, sizeof shown);
    const bool join = ImGui::Button(shown, ImVec2(280, 34));
    launcher_note_item(row.label[0] ? row.label : row.id);
    if (row.caps_summary[0]) remote_line(t.text_muted, "", row.caps_summary);
    if (row.game_version[0]) remote_line(t.text_muted, "Release ", row.game_version);
    ImGui::Spacing();
    ImGui::PopID();
    // Tested after PopID, so the early return leaves ImGui's ID stack balanced. The remaining rows
    // are simply not drawn in this last frame.
    if (join) {
      join_automatch_queue(m, row.id);
      m->net.automatch_picker_open = 0;
      ImGui::CloseCurrentPopup();
      ImGui::EndPopup();
      return;
    }
  }
  if (button("Cancel", 120) || popup_cancel_pressed()) {
    m->net.automatch_picker_open = 0;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

// The opponent's name as the offer last gave it: the host describes an offer only while it waits
// for this player's answer, and the wait for the other player still names them.
char g_opponent[64];

void draw_offer(LauncherModel* m, const LauncherTheme& t, HostOps* h) {
  const char* name = "Match found";
  // A host without this entry counts as state 0, which takes the branch that closes the popup.
  const int state = h->automatch_state ? h->automatch_state(h->user) : 0;
  const bool waiting = state == 2 || state == 3;
  if (!waiting) {
    // Clearing both here makes the next offer open anew and keeps the previous opponent's name out
    // of it.
    m->net.match_found_shown = 0;
    g_opponent[0] = 0;
    if (ImGui::IsPopupOpen(name) && ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
      ImGui::CloseCurrentPopup();
      ImGui::EndPopup();
    }
    return;
  }
  // Opened once per offer; when another dialog took its place, it comes back once that one is gone.
  const bool open_now = !m->net.match_found_shown ||
                        (!ImGui::IsPopupOpen(name) && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId));
  // Stored only after open_now is worked out. With the flag at 0 the popup opens at once, even
  // over another dialog; on later frames it reopens only when no popup is open at this level.
  m->net.match_found_shown = 1;
  if (!begin_centred_modal(name, open_now)) return;

  HostAutomatchOffer offer{};
  const bool filled = h->automatch_offer && h->automatch_offer(h->user, &offer);
  offer.opponent_handle[sizeof offer.opponent_handle - 1] = 0;
  offer.opponent_account[sizeof offer.opponent_account - 1] = 0;
  offer.opponent_country[sizeof offer.opponent_country - 1] = 0;
  offer.ruleset_label[sizeof offer.ruleset_label - 1] = 0;
  // An empty handle leaves the earlier name in place, so the waiting line below can still use it.
  if (filled && offer.opponent_handle[0]) copy_text_bounded(g_opponent, sizeof g_opponent, offer.opponent_handle);
  if (filled) {
    draw_region_flag(t, offer.opponent_country);
    remote_line(t.text, "", offer.opponent_handle[0] ? offer.opponent_handle : "Opponent");
    if (offer.opponent_account[0]) {
      ImGui::SameLine();
      remote_line(t.text_muted, "@", offer.opponent_account);
    }
    ImGui::Spacing();
    if (offer.ruleset_label[0]) remote_line(t.text_muted, "Queue: ", offer.ruleset_label);
    char latency[64];
    // A negative round trip means unknown; 0 is a real value and shows as "~0 ms".
    if (offer.rtt_ms < 0)
      std::snprintf(latency, sizeof latency, "Estimated latency: unknown");
    else
      std::snprintf(latency, sizeof latency, "Estimated latency: ~%d ms", offer.rtt_ms);
    popup_text(t.text_muted, latency);
    ImGui::Spacing();
    if (state == 2) {
      char left[48];
      std::snprintf(left, sizeof left, "Auto-declines in %ds", offer.seconds_left);
      popup_text(automatch_countdown_colour(t, offer.seconds_left), left);
    }
  } else {
    popup_text(t.text, "An opponent is ready.");
    ImGui::Spacing();
  }
  if (state == 2) {
    ImGui::Spacing();
    // The button is the left operand, so it is drawn even when the host has no accept entry. The
    // popup is not closed on a click: it follows automatch_state, which is polled again next
    // frame.
    if (button("Accept", 140, 34) && h->automatch_accept) h->automatch_accept(h->user, 1);
    ImGui::SameLine();
    if (button("Decline", 140, 34) && h->automatch_accept) h->automatch_accept(h->user, 0);
    popup_wrapped_text(t.text_muted, "Declining or letting this lapse puts you on a short queue cooldown.", 460);
  } else {
    char line[128];
    std::snprintf(line, sizeof line, "Waiting for %s to accept...", g_opponent[0] ? g_opponent : "the other player");
    // Goes through remote_line although the sentence is the launcher's own, because it contains
    // the opponent's name.
    remote_line(t.heading, "", line);
    ImGui::Spacing();
    popup_wrapped_text(t.text_muted, "If they decline you go back to the front of the queue, not the back.", 460);
  }
  ImGui::EndPopup();
}

}  // namespace

void popup_text(const LauncherColor& c, const char* text) {
  ImGui::TextColored(col(c), "%s", ui_text(text));
  launcher_note_item(text);
}

void popup_wrapped_text(const LauncherColor& c, const char* text, float wrap) {
  // ImGui takes the wrap position as a window-local x, not a width, so the cursor is added: at x 8
  // a wrap of 460 breaks at 468.
  ImGui::PushTextWrapPos(wrap > 0 ? ImGui::GetCursorPosX() + wrap : 0);
  popup_text(c, text);
  ImGui::PopTextWrapPos();
}

bool popup_cancel_pressed() {
  // While a field is active, Escape belongs to that field and must not also close the popup.
  if (!ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows) || ImGui::IsAnyItemActive()) return false;
  return ImGui::IsKeyPressed(ImGuiKey_Escape, false) || ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false);
}

const LauncherColor& automatch_countdown_colour(const LauncherTheme& t, int seconds_left) {
  return seconds_left > 5 ? t.text : t.warning;
}

void draw_automatch(LauncherModel* m, const LauncherTheme& t) {
  if (!m || !m->lobby_enabled || !m->hostops) return;
  HostOps* h = m->hostops;
  // The picker goes first, so a queue joined in this frame has been passed on before draw_offer
  // polls the state.
  draw_queue_picker(m, t, h);
  draw_offer(m, t, h);
}
