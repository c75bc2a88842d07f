// The lobby snapshot of one frame and the action bar at the lobby page's foot: Leave, Settings,
// Mods and, on the right, PLAY for the host (which settles the match timing from the members'
// round trips), the game choice for a guest without one, or the waiting note.
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_ops.h"
#include "launcher/launcher_browser.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_jobs.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_lobby_room.h"
#include "launcher_ui/launcher_mods.h"
#include "launcher_ui/launcher_netplay.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"
#include "modrt/launcher_ops.h"

namespace {

// A held PLAY is tried again at most this often (seconds) once every row shows its link, and this
// much later while some row shows none (the lobby gives up waiting for links that do not come).
constexpr double kPlayRetrySeconds = 0.5;
constexpr double kPlayRetryPathlessSeconds = 4.5;

// The room page's clock (a test's own when it sets one).
double now_seconds() {
  if (lobby_room_clock) return lobby_room_clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// Needs a terminated buf; the snapshot's zeroed arrays provide that. A full buffer drops further
// names, and one that does not fit is cut: with size 8, "Ann" and "Bob" become "Ann, Bo".
void append(char* buf, size_t size, const char* text) {
  const size_t len = std::strlen(buf);
  if (len + 1 >= size) return;
  std::snprintf(buf + len, size - len, "%s%s", len ? ", " : "", text);
}

const ModLauncherOps* mod_table(const LauncherModel* m) {
  return m ? static_cast<const ModLauncherOps*>(m->mod_host) : nullptr;
}

void describe_mod_ref(const ModLauncherOps* t, const std::string& ref, std::vector<std::string>* labels) {
  // A reference has the form package/feature, split at the first slash. One without a slash, or a
  // table lacking the resource calls, adds nothing.
  const size_t slash = ref.find('/');
  if (slash == std::string::npos || !t || !t->mod_api_feature_resource_count || !t->mod_api_feature_resource) return;
  const std::string package = ref.substr(0, slash), feature = ref.substr(slash + 1);
  const int n = t->mod_api_feature_resource_count(t->user_data, package.c_str(), feature.c_str());
  for (int i = 0; i < n; ++i) {
    TamselLauncherCModResource r{};
    if (!t->mod_api_feature_resource(t->user_data, package.c_str(), feature.c_str(), i, &r) || !r.required) continue;
    r.label[sizeof r.label - 1] = 0;
    // Features can ask for the same file, so a label is listed once however many references lead
    // to it.
    if (std::find(labels->begin(), labels->end(), r.label) == labels->end()) labels->push_back(r.label);
  }
}

// The large bar buttons with their tooltip after the normal hover delay.
bool bar_button(const char* label, float x, float y, float w, const char* tip) {
  ImGui::SetCursorScreenPos(ImVec2(x, y));
  const bool pressed = ImGui::Button(ui_text(label), ImVec2(w, 46));
  launcher_note_item(label);
  if (tip && ImGui::IsItemHovered(ImGuiHoveredFlags_DelayNormal)) ImGui::SetTooltip("%s", ui_text(tip));
  return pressed;
}

}  // namespace

std::string describe_mod_ref_list(const LauncherModel* m, const char* refs) {
  const ModLauncherOps* t = mod_table(m);
  std::vector<std::string> labels;
  const std::string all = refs ? refs : "";
  size_t pos = 0;
  // References are separated by semicolons and empty pieces are skipped: "a/x;;b/y" yields two.
  // After the last piece pos is size + 1, which ends the loop even when the text ends in a
  // semicolon.
  while (pos <= all.size()) {
    size_t end = all.find(';', pos);
    if (end == std::string::npos) end = all.size();
    if (end > pos) describe_mod_ref(t, all.substr(pos, end - pos), &labels);
    pos = end + 1;
  }
  std::string out;
  for (const std::string& l : labels) out += (out.empty() ? "" : ", ") + l;
  return out;
}

void read_lobby_snapshot(LauncherModel* m, HostOps* h, LobbySnapshot* s) {
  if (!s) return;
  // Clearing comes before the null checks, so a caller without a model or host table still gets an
  // empty snapshot. It also gives append its empty strings to start from.
  std::memset(s, 0, sizeof *s);
  if (!m || !h) return;
  void* u = h->user;
  s->is_host = h->is_host && h->is_host(u) != 0;
  const int count = h->member_count ? h->member_count(u) : 0;
  const int size = h->seat_count ? h->seat_count(u) : 0;
  if (size > 1) {
    // The size is remembered in the model, so a later frame in which the table reports 0 or 1
    // still shows the last known room. The model keeps the full number while the snapshot stops at
    // 8: a count of 12 stores 12 and shows 8 seats.
    m->net.room_max_players = size;
    s->room_seat_count = std::min(size, 8);
  } else {
    int v = m->net.room_max_players;
    if (v < 1) v = model_lobby_max_seats(m, m->net.lan_mode);
    // Without a reported size the remembered one is used, then the model's maximum, and the result
    // is never below 2 or above 8.
    s->room_seat_count = v > 1 ? std::min(v, 8) : 2;
  }
  if (h->spectators_allowed && h->spectators_allowed(u)) {
    s->spectator_capacity = std::min(h->spectator_limit ? h->spectator_limit(u) : 0, 4);
    s->first_spectator_seat = h->spectator_slot ? h->spectator_slot(u, 0) : 0;
    // With no valid first spectator slot the capacity becomes 0, which also makes the member loop
    // below ignore spectator rows.
    if (s->first_spectator_seat < 1 || s->spectator_capacity < 0) s->spectator_capacity = 0;
  }
  for (int i = 0; i < count && h->member_row; ++i) {
    LobbyMember r{};
    if (!h->member_row(u, i, &r)) continue;
    r.display_name[sizeof r.display_name - 1] = 0;
    if (r.kind == 1) {
      // Spectator slots are turned into an index from the first spectator slot: with the first at
      // 8, slot 9 becomes spectators[1]. Rows outside the capacity are dropped.
      const int k = r.slot - s->first_spectator_seat;
      if (s->spectator_capacity && k >= 0 && k < s->spectator_capacity) {
        s->spectators[k] = r;
        s->spectator_taken[k] = r.display_name[0] != 0;
      }
    } else if (r.slot >= 0 && r.slot < 8) {
      s->seats[r.slot] = r;
      // A row with an empty name is stored but leaves the seat free. The counting loops below test
      // seat_taken and not the row itself.
      s->seat_taken[r.slot] = r.display_name[0] != 0;
    }
  }
  // The counts cover only the seats the room has. A member in a slot past room_seat_count is
  // stored above but does not count here.
  for (int i = 0; i < s->room_seat_count; ++i) {
    if (!s->seat_taken[i]) continue;
    ++s->taken_count;
    // A member holds up the start by not being ready, or by lacking some of the lobby's mods.
    const LobbyMember& mb = s->seats[i];
    // The host is never waited for. Missing mods count only when the member's mod state is known,
    // so a ready member whose state is unknown does not hold up the start.
    if (mb.host || (mb.ready && !(mb.mod_known && mb.mods_missing > 0))) continue;
    ++s->waiting_count;
    append(s->waiting_names, sizeof s->waiting_names, s->seats[i].display_name);
  }
  // Members who have the mods but still have to select files for them: each with its list.
  for (int i = 0; i < s->room_seat_count; ++i) {
    const LobbyMember& mb = s->seats[i];
    // Members lacking whole mods were counted as waiting above, so they are left out here. The
    // local player's own files are gathered separately at the end.
    if (!s->seat_taken[i] || mb.host || mb.local || !mb.mod_known || mb.mods_missing > 0 || mb.files_missing <= 0) continue;
    ++s->missing_files_count;
    const std::string files = describe_mod_ref_list(m, mb.missing_files);
    append(s->missing_files_text, sizeof s->missing_files_text,
           (std::string(mb.display_name) + (files.empty() ? "" : " (" + files + ")")).c_str());
  }
  // Players whose link to this machine found no path, not even through a relay.
  for (int i = 0; i < s->room_seat_count; ++i) {
    const LobbyMember& mb = s->seats[i];
    if (!s->seat_taken[i] || mb.local) continue;
    // An empty path means no link is shown yet and "fail" means the search ended without one. The
    // two counts never overlap: the first lengthens the PLAY retry, the second feeds the warning.
    s->pathless_count += mb.path[0] == 0;
    if (std::strcmp(mb.path, "fail") != 0) continue;
    ++s->unlinked_count;
    append(s->unlinked_names, sizeof s->unlinked_names, mb.display_name);
  }
  // The files this machine still has to choose for the lobby's mods.
  for (const NeededModFile& f : collect_needed_mod_files(m, h)) {
    ++s->needed_files_count;
    append(s->needed_files_text, sizeof s->needed_files_text, f.resource.label);
  }
  s->play_blocked = !model_play_allowed(m);
  s->linked_consoles = false;
}

int lobby_delay_for(int worst, bool rollback) {
  // Without rollback the round trip is rounded up to steps of 33 ms, plus 3, with a cap of 20. 100
  // ms gives 132 / 33 = 4 and a delay of 7; an unmeasured 0 gives 4.
  if (!rollback) return worst < 1 ? 4 : std::min((worst + 32) / 33 + 3, 20);
  if (worst < 50) return 4;
  if (worst < 80) return 5;
  if (worst < 120) return 7;
  if (worst < 160) return 8;
  if (worst < 200) return 9;
  return 10;
}

// Prediction grows with the delay: 4 gives 8, 7 gives 11, and from 12 on it stays at 16.
int lobby_prediction_for(int delay) { return delay < 2 ? 6 : std::min(delay + 4, 16); }

const char* lobby_play_block_reason(const LobbySnapshot& s) {
  // The first matching reason wins, and an empty string is what enables PLAY. A new blocking
  // condition therefore belongs in this list, or the button stays usable.
  if (s.taken_count < 2) return "Waiting for another player to join";
  if (s.play_blocked) return "Select your copy of the game first";
  if (s.needed_files_count > 0) return "Select the files this lobby's mods need first";
  if (s.waiting_count > 0) return "Waiting for every player to be ready (their copy of the game, or this lobby's mods)";
  if (s.missing_files_count > 0) return "Waiting for every player to select the files this lobby's mods need";
  return "";
}

std::string lobby_play_link_warning(const LobbySnapshot& s) {
  if (s.unlinked_count <= 0) return "";
  return std::string("No connection path to ") + s.unlinked_names +
         " was found, not even through a relay: a match started now may not connect. Wait for the link, or ask " +
         (s.unlinked_count > 1 ? "them" : "that player") + " to check their firewall.";
}

void start_lobby_match(LauncherModel* m) {
  // Runs for a pressed PLAY and again for each retry of a held one, so the timing always comes
  // from the current member rows. The settings go out before start_match: rollback, delay, the
  // prediction derived from that delay, then readiness.
  HostOps* h = m ? m->hostops : nullptr;
  if (!m || !h) return;
  void* u = h->user;
  if (h->set_rollback) h->set_rollback(u, m->lobby_rollback);
  int worst = 0;
  bool unlinked = false;
  if (h->member_count && h->member_row) {
    const int n = h->member_count(u);
    for (int i = 0; i < n; ++i) {
      LobbyMember r{};
      if (!h->member_row(u, i, &r) || r.local) continue;
      // The slowest remote member sets the timing for everyone. The local row is skipped, as it
      // has no link to measure.
      worst = std::max(worst, r.rtt_ms);
      unlinked = unlinked || !std::strcmp(r.path, "fail");
    }
  }
  bool predict = m->lobby_rollback != 0;
  // A fixed delay leaves lobby_delay as it is, and the prediction below is then derived from that
  // value. With rollback on, nothing fixed and a worst trip of 90 ms, the delay is 7 and the
  // prediction 11.
  if (!m->net.delay_fixed && h->set_input_delay) {
    m->lobby_delay = lobby_delay_for(worst, m->lobby_rollback != 0);
    h->set_input_delay(u, m->lobby_delay);
  }
  if (predict && !m->net.prediction_fixed && h->set_input_prediction) {
    m->lobby_prediction = lobby_prediction_for(m->lobby_delay);
    h->set_input_prediction(u, m->lobby_prediction);
  }
  // The host reports itself ready unless the table counts unusable mods. A table without that
  // count is taken as having none.
  if (h->set_ready) h->set_ready(u, !h->lobby_mods_unusable || h->lobby_mods_unusable(u) == 0 ? 1 : 0);
  LauncherNetplayFields& net = m->net;
  // The hold is dropped before each attempt and set again only by the links case below, so any
  // other outcome ends the retries.
  net.play_held = 0;
  if (!h->start_match || h->start_match(u, nullptr) != 0) {
    // The room's links are still coming up: the PLAY waits for them (the status line says so)
    // and is pressed again once every player's row shows its link. A player without any link
    // ends the wait: the warning beside PLAY names who.
    const char* code = h->launch_status ? h->launch_status(u) : nullptr;
    if (code && !std::strcmp(code, "relay_links_not_up") && !unlinked) {
      net.play_held = 1;
      net.play_retry_at = now_seconds() + kPlayRetrySeconds;
      return;
    }
    copy_text_bounded(net.status, sizeof net.status,
                      "Could not start lobby (need at least two players, or server rejected start).");
    return;
  }
  net.status[0] = 0;
  if (h->launch_ready && h->launch_ready(u))
    accept_lobby_launch(m);
  else
    copy_text_bounded(net.status, sizeof net.status, "Starting match\xE2\x80\xA6");
}

void draw_lobby_actions(LauncherModel* m, const LauncherTheme& t, float left, float top, float width) {
  if (!m || !m->lobby_enabled || !m->hostops) return;
  HostOps* h = m->hostops;
  LobbySnapshot s;
  read_lobby_snapshot(m, h, &s);
  LauncherNetplayFields& n = m->net;

  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.72f, 0.20f, 0.24f, 1));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.84f, 0.28f, 0.32f, 1));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.58f, 0.14f, 0.18f, 1));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  const bool leave = bar_button("Leave Lobby", left, top, 150, nullptr);
  // The pop matches the four pushes above and comes before the early return, as ImGui's style
  // stack has to be balanced within the frame.
  ImGui::PopStyleColor(4);
  if (leave) {
    // The room's fields are reset here so the next lobby does not inherit its size or open popups.
    // The return skips the rest of the bar, whose snapshot describes the room just left.
    n.room_is_lan = 0;
    n.lobby_settings_open = n.lobby_mods_open = 0;
    n.room_max_players = 0;
    if (h->leave_lobby) h->leave_lobby(h->user);
    model_select_page(m, 3);
    m->netplay_view_armed = 0;
    return;
  }
  if (bar_button(s.is_host ? "Settings" : "Room Info", left + 160, top, 130,
                 s.is_host ? "Room address, match settings, and the mod plan"
                           : "Room address and the settings the host chose"))
    n.lobby_settings_open = 1;
  if (mod_table(m) && bar_button(s.is_host ? "Mods" : "View Mods", left + 300, top, 130,
                                 s.is_host ? "Pick the mods everyone in this lobby will run"
                                           : "See the mods the host has enabled for this lobby"))
    n.lobby_mods_open = 1;

  const float x = left + width - 210;
  ImGui::SetCursorScreenPos(ImVec2(x, top));
  if (s.is_host) {
    const char* why = lobby_play_block_reason(s);
    const bool enabled = !why[0];
    const bool pressed = primary_action_button("##lobby_play", "PLAY", enabled, true, 210, 46);
    // ImGui reports no hover for a disabled item without this flag, and the reason is needed just
    // when PLAY is disabled.
    if (!enabled && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
      ImGui::SetTooltip("%s", ui_text(why));
    const std::string warning = enabled ? lobby_play_link_warning(s) : "";
    if (!warning.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", ui_text(warning.c_str()));
    if (pressed && enabled) start_lobby_match(m);
    else if (n.play_held && !enabled) n.play_held = 0;
    else if (n.play_held && now_seconds() >= n.play_retry_at + (s.pathless_count ? kPlayRetryPathlessSeconds : 0))
      start_lobby_match(m);
    // PLAY stays usable (the host's own port may still be reachable), but not silently.
    if (!warning.empty()) {
      const float from = left + 440;
      // The text is drawn only when more than 120 units are left between the buttons and PLAY.
      // With left 0 and width 800 that is 578 against 560, so it fits; in a narrower bar the
      // tooltip still carries the warning.
      if (x - 12 > from + 120) {
        ImGui::SetCursorScreenPos(ImVec2(from, top));
        ImGui::PushTextWrapPos(x - 12);
        ImGui::TextColored(col(t.warning), "%s", ui_text(warning.c_str()));
        ImGui::PopTextWrapPos();
      }
      launcher_note_item(("play warning:" + warning).c_str());
    }
  } else if (s.play_blocked) {
    char label[64];
    std::snprintf(label, sizeof label, "Select %s\xE2\x80\xA6", m->media_word ? m->media_word : "Disc");
    if (primary_action_button("##lobby_select_rom", label, true, true, 210, 46)) request_game_file_picker(m);
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s", ui_text("The match cannot start until you select your copy of the game."));
  } else {
    const char* wait = "Waiting for the host to start\xE2\x80\xA6";
    const float th = ImGui::GetTextLineHeight();
    // The note is plain text, so it is centred by hand on the 46-high row of buttons.
    ImGui::SetCursorScreenPos(ImVec2(x, top + (46 - th) / 2));
    ImGui::TextColored(col(t.text_muted), "%s", ui_text(wait));
    launcher_note_item("waiting for host");
  }
}
