// The "Lobby Settings" popup of the Lobby page: the room's addresses and the match settings the
// host chooses before the match (connection type, input delay, input prediction, the multitap
// analog switch).
// Guests see the host's current values, read-only.
#include <imgui.h>

#include <algorithm>
#include <string>

#include "host/host_ops.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_lobby_room.h"
#include "launcher_ui/launcher_netplay.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"

// Draws the modal settings popup while the model's lobby_settings_open is set, and carries the
// match settings between the model and the host. Values come in through lobby_settings_read before
// the widgets are drawn: a guest takes them again each frame, while the host takes them once until
// lobby_settings_loaded is cleared, so that a reread does not replace the host's own edits. Typed
// frame counts go out through the two setters, which clamp, store and then call the host. The
// connection type has no copy in the model and is asked from the host each frame. Host operations
// are optional, so each is tested for null before its call.
uint8_t lobby_settings_loaded = 0;

namespace {

constexpr const char* kPopup = "Lobby Settings";

ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// The last item's tooltip after the normal hover delay, wrapped at 360 units.
void wrapped_tip(const char* text) {
  // The test looks at the item submitted last, so this must be called straight after the widget it
  // explains. AllowWhenDisabled lets guests read the tips of the greyed-out settings.
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_DelayNormal | ImGuiHoveredFlags_AllowWhenDisabled)) return;
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(360);
  ImGui::TextUnformatted(text);
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
  launcher_note_item((std::string("tip:") + text).c_str());
}

// The click result is dropped: the button is there to be hovered. ImGui shows the part of the id
// before "##", so "?##input_delay_help" reads "?".
void help_button(const char* id, const char* tip) {
  const float fh = ImGui::GetFrameHeight();
  ImGui::Button(id, ImVec2(fh, fh));
  launcher_note_item(id);
  wrapped_tip(tip);
}

// The frame-count field: a change is clamped and sent, and sent again when the field is left
// after an edit.
void frames_field(LauncherModel* m, HostOps* h, const char* id, int* value,
                  void (*set)(LauncherModel*, HostOps*, int)) {
  ImGui::SetNextItemWidth(140);
  // The field edits a copy, so the model holds nothing but clamped values. Typing 12 into the
  // delay first gives 1, which is stored and sent as 2, and then 12, which goes through as it is.
  int v = *value;
  if (ImGui::InputInt(id, &v, 1)) set(m, h, v);
  launcher_note_item(id);
  if (ImGui::IsItemDeactivatedAfterEdit()) set(m, h, *value);
}

const char* kDelayTip =
    "Off (default): at match start the host sets input delay from the highest peer latency in the lobby.\n\nOn: use "
    "the frame value to the right for every player.";
const char* kDelayHelp =
    "Committed input delay D (send lead / buffer).\n\nWith rollback (Disable Rollback off), auto D from max peer RTT "
    "(WAN-aware):\n  0\xE2\x80\x93" "50 ms \xE2\x86\x92 4, 50\xE2\x80\x93" "80 \xE2\x86\x92 5, 80\xE2\x80\x93" "120 "
    "\xE2\x86\x92 7,\n  120\xE2\x80\x93" "160 \xE2\x86\x92 8, 160\xE2\x80\x93" "200 \xE2\x86\x92 9, 200+ \xE2\x86\x92 "
    "10.\nForced TURN floors at 6 (lobby RTT underestimates the relay path).\n\nWith delay-sync (Disable Rollback on), "
    "auto D covers one-way RTT at 60 Hz plus a 3-frame jitter pad:\n  D = ceil(RTT_ms / 33.3) + 3  (min 3, max "
    "20)\n\nToo low stalls when packets arrive late. Too high adds input lag for everyone.";
const char* kPredictionTip =
    "Rollback invent runway P. Off (default): host sets P from peer RTT at match start. On: use the frame value to "
    "the right.\n\nLocked when Disable Rollback is on (delay-sync).";
const char* kPredictionHelp =
    "How far ahead of the remote tip a peer may invent hold-last inputs before stalling (phase_lock).\n\nTip: "
    "prediction should be 4 + delay.\n\nAuto (checkbox off): P = 4 + D (clamped 6..16).\nManual: keep the same "
    "relationship unless you are deliberately tuning.\n\nOutside this window the fast peer freezes until the buffer "
    "refills; sustained freezes raise delay.";
const char* kMultitapTip =
    "Host-enforced analog sticks on multitap tap seats for this match (match_caps.multitap_analog). Off = faithful "
    "digital taps. Peers apply the host setting at launch.";

// ImGui needs a bool while the model keeps a byte. Any nonzero byte shows as ticked, and the byte
// is rewritten, as 0 or 1, just when the user changes it.
bool checkbox(const char* id, uint8_t* flag) {
  bool on = *flag != 0;
  const bool changed = ImGui::Checkbox(id, &on);
  launcher_note_item(id);
  if (changed) *flag = on ? 1 : 0;
  return changed;
}

// One "Manual ..." row: its title with "(frames)", the by-hand checkbox, the frame-count field
// (live only by hand) and the help button; `enabled` greys out the checkbox and the field.
struct FramesRow {
  const char* title;
  const char* check_id;
  const char* check_tip;
  const char* field_id;
  const char* help_id;
  const char* help;
  uint8_t* manual;
  int* value;
  void (*set)(LauncherModel*, HostOps*, int);
};

void frames_row(LauncherModel* m, HostOps* h, const LauncherTheme& t, const FramesRow& r, bool enabled) {
  ImGui::TextUnformatted(r.title);
  ImGui::SameLine();
  ImGui::TextColored(col(t.text_muted), "%s", "(frames)");
  ImGui::BeginDisabled(!enabled);
  checkbox(r.check_id, r.manual);
  wrapped_tip(r.check_tip);
  ImGui::SameLine();
  // The flag is read after the checkbox was drawn, so ticking it brings the field to life in the
  // same frame. The help button stands outside both disabled scopes and does not depend on
  // `enabled`.
  ImGui::BeginDisabled(!*r.manual);
  frames_field(m, h, r.field_id, r.value, r.set);
  ImGui::EndDisabled();
  ImGui::EndDisabled();
  ImGui::SameLine();
  help_button(r.help_id, r.help);
  ImGui::Spacing();
}

// The room's connection type, when the host offers the choice: its current entry, and the
// entries to choose from.
void draw_connection_type(HostOps* h) {
  // Without all three of these operations the row is left out. set_connection_type may still be
  // null; the list then opens but a pick changes nothing.
  if (!h || !h->connection_type_count || !h->connection_type_name || !h->connection_type) return;
  // The destructor adds the spacing on each way out below, including the early return for a closed
  // list.
  struct Spaced {
    ~Spaced() { ImGui::Spacing(); }
  } after;
  void* u = h->user;
  const int count = h->connection_type_count(u), current = h->connection_type(u);
  // An index outside 0..count-1 or a null name falls back to a fixed text, so `shown` is never
  // null where it is measured and joined below.
  const char* shown = current >= 0 && current < count ? h->connection_type_name(u, current) : nullptr;
  if (!shown) shown = "Unsupported connection type";
  // As wide as the longest entry (200 at least), so that no name is cut.
  float widest = ImGui::CalcTextSize(shown).x;
  for (int i = 0; i < count; ++i)
    if (const char* name = h->connection_type_name(u, i)) widest = std::max(widest, ImGui::CalcTextSize(name).x);
  // The width is the longest text, the padding on both sides and a square for the arrow. With a
  // text of 180, a padding of 4 and a frame height of 20 that is 208; a text of 150 gives 178 and
  // is raised to 200.
  ImGui::SetNextItemWidth(std::max(200.0f, widest + ImGui::GetStyle().FramePadding.x * 2 + ImGui::GetFrameHeight()));
  const bool open = ImGui::BeginCombo("Connection type", shown);
  launcher_note_item("Connection type");
  launcher_note_item((std::string("connection type:") + shown).c_str());
  // EndCombo may be called only when BeginCombo returned true.
  if (!open) return;
  for (int i = 0; i < count; ++i) {
    const char* name = h->connection_type_name(u, i);
    if (!name) continue;
    // The index keeps two entries with the same name apart for ImGui.
    ImGui::PushID(i);
    if (ImGui::Selectable(name, i == current) && i != current && h->set_connection_type) h->set_connection_type(u, i);
    launcher_note_item(name);
    ImGui::PopID();
  }
  ImGui::EndCombo();
}

}  // namespace

// A missing operation leaves the model's value as it was. Values from the host are clamped to the
// same ranges as typed ones, so a delay of 25 arrives as 20 and 0 as 2.
void lobby_settings_read(LauncherModel* m, HostOps* h, bool is_host) {
  if (!m || !h || (is_host && lobby_settings_loaded)) return;
  if (is_host) lobby_settings_loaded = 1;
  void* u = h->user;
  if (h->input_delay) m->lobby_delay = std::clamp(h->input_delay(u), 2, 20);
  if (h->input_prediction) m->lobby_prediction = std::clamp(h->input_prediction(u), 2, 16);
  if (h->rollback) m->lobby_rollback = h->rollback(u) != 0;
  LauncherNetplayFields& n = m->net;
  // In a LAN room both relay options are forced off without asking the host.
  if (n.room_is_lan) {
    n.lobby_input_relay = n.lobby_force_turn = 0;
    return;
  }
  if (h->force_input_relay) n.lobby_input_relay = h->force_input_relay(u) != 0;
  if (h->force_turn) n.lobby_force_turn = h->force_turn(u) != 0;
}

// The clamped value is stored even without a host, and the host receives that value rather than
// the typed one.
void lobby_settings_set_delay(LauncherModel* m, HostOps* h, int value) {
  m->lobby_delay = std::clamp(value, 2, 20);
  if (h && h->set_input_delay) h->set_input_delay(h->user, m->lobby_delay);
}

// The upper limit here is 16, not the 20 of the delay; lobby_settings_read uses the same limits,
// and the two must stay equal.
void lobby_settings_set_prediction(LauncherModel* m, HostOps* h, int value) {
  m->lobby_prediction = std::clamp(value, 2, 16);
  if (h && h->set_input_prediction) h->set_input_prediction(h->user, m->lobby_prediction);
}

void draw_lobby_settings_popup(LauncherModel* m, const LauncherTheme& t, HostOps* h, bool is_host) {
  LauncherNetplayFields& n = m->net;
  if (!n.lobby_settings_open) return;
  if (!ImGui::IsPopupOpen(kPopup)) ImGui::OpenPopup(kPopup);
  ImGui::SetNextWindowSize(ImVec2(520, 0));
  bool open = true;
  if (!ImGui::BeginPopupModal(kPopup, &open, ImGuiWindowFlags_AlwaysAutoResize)) {
    // The title bar's close button lands here, because BeginPopupModal then returns false with
    // `open` cleared. Were the flag left set, the next frame would open the popup again. EndPopup
    // must not be called on this path.
    if (!open) n.lobby_settings_open = 0;
    return;
  }
  draw_room_info(m, t, h);
  ImGui::Dummy(ImVec2(0, 14));
  ImGui::TextColored(col(t.heading), "%s", "MATCH SETTINGS");
  launcher_note_item("MATCH SETTINGS");
  if (!is_host) {
    ImGui::SameLine(0, 0);
    ImGui::TextColored(col(t.text_muted), "%s", " (set by the host)");
    launcher_note_item(" (set by the host)");
  }
  ImGui::Spacing();
  lobby_settings_read(m, h, is_host);

  // One disabled scope makes the match settings read-only for guests. It ends before the Close
  // button, which guests need too.
  ImGui::BeginDisabled(!is_host);
  draw_connection_type(h);
  FramesRow delay{"Manual Input Delay", "##manual_input_delay", kDelayTip, "##lobby_input_delay", "?##input_delay_help",
                 kDelayHelp, &n.delay_fixed, &m->lobby_delay, lobby_settings_set_delay};
  frames_row(m, h, t, delay, true);
  FramesRow prediction{"Manual Input Prediction", "##manual_input_prediction", kPredictionTip,
                       "##lobby_input_prediction", "?##input_prediction_help", kPredictionHelp, &n.prediction_fixed,
                       &m->lobby_prediction, lobby_settings_set_prediction};
  frames_row(m, h, t, prediction, m->lobby_rollback != 0);

  if (model_uses_multitap(m)) {
    bool on = h && h->multitap_analog ? h->multitap_analog(h->user) != 0 : model_multitap_analog(m);
    if (ImGui::Checkbox("Multitap analog (hack)", &on)) {
      // The model offers a toggle rather than a setter, so it is flipped just when it differs from
      // the new state. If the host says on, the model says off and the user unticks the box, the
      // model already agrees and the host alone is told.
      if (on != model_multitap_analog(m)) model_toggle_multitap_analog(m);
      if (h && h->set_multitap_analog) h->set_multitap_analog(h->user, on ? 1 : 0);
    }
    launcher_note_item("Multitap analog (hack)");
    wrapped_tip(kMultitapTip);
    ImGui::Spacing();
  }
  ImGui::EndDisabled();

  ImGui::Spacing();
  const bool close = ImGui::Button("Close", ImVec2(120, 0));
  launcher_note_item("Close");
  if (close || !open || ImGui::IsKeyPressed(ImGuiKey_Escape, false) ||
      ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false)) {
    n.lobby_settings_open = 0;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}
