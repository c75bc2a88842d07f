// The lobby forms: "Host Lobby", "Join Direct", joining a server-list row (and its password
// prompt) and the ROOM block of the lobby page.
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/host_ops.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_jobs.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_netplay.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"
#include "lobby/lobby_page_ops.h"

namespace {

ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// Shared by create_lobby, which writes the reason a room was not made, and draw_host_lobby, which
// shows it under the buttons. Empty means no error. It is cleared on success, on Cancel and in
// each frame the dialog is not shown, so an old reason does not greet the next opening.
char host_error[160];

void muted(const LauncherTheme& t, const char* text) { ImGui::TextColored(col(t.text_muted), "%s", ui_text(text)); }

// Wraps at wrap pixels from the current cursor. A wrap of 0 passes 0 to ImGui, which then wraps at
// the window's right edge.
void warning_wrapped(const LauncherTheme& t, const char* text, float wrap) {
  ImGui::PushTextWrapPos(wrap > 0 ? ImGui::GetCursorPosX() + wrap : 0);
  ImGui::TextColored(col(t.warning), "%s", ui_text(text));
  ImGui::PopTextWrapPos();
}

// The item is noted under its untranslated label, straight after it is submitted and while it is
// still ImGui's last item. Callers may query that item afterwards too, as the tooltip of "Create
// Lobby" does. A disabled button returns false.
bool button(const char* label, float w, bool enabled = true) {
  ImGui::BeginDisabled(!enabled);
  const bool pressed = ImGui::Button(ui_text(label), ImVec2(w, 0));
  launcher_note_item(label);
  ImGui::EndDisabled();
  return pressed;
}

// ImGui character filter: a nonzero return drops the character. '7' gives 0 and is kept, while '.'
// or '-' gives 1 and is discarded.
int digits_only(ImGuiInputTextCallbackData* d) { return d->EventChar < '0' || d->EventChar > '9'; }

// A width of 0 leaves ImGui's default and -1 stretches to the right edge. Returns true in a frame
// where the text changed.
bool input(const char* id, char* buf, size_t size, float w, ImGuiInputTextFlags flags = 0) {
  if (w != 0) ImGui::SetNextItemWidth(w);
  const bool digits = (flags & ImGuiInputTextFlags_CharsDecimal) != 0;
  // CharsDecimal serves here as a request for digits only. ImGui's own version of that flag also
  // lets through '.', '+', '-', '*' and '/', which have no place in a port, so it is swapped for
  // the callback filter.
  if (digits) flags = (flags & ~ImGuiInputTextFlags_CharsDecimal) | ImGuiInputTextFlags_CallbackCharFilter;
  const bool changed = ImGui::InputText(id, buf, size, flags, digits ? digits_only : nullptr);
  launcher_note_item(id);
  return changed;
}

// The 0.5 pivot puts the window's middle, not its corner, on the middle of the viewport. The
// Appearing condition applies this as the window shows up, so the player can move it afterwards.
// Height 0 means fit to content, and a width of 0 leaves the size alone.
void centre_next(float width) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  if (width > 0) ImGui::SetNextWindowSize(ImVec2(width, 0), ImGuiCond_Appearing);
}

// Opens the modal while its flag is set; true while it is shown.
bool begin_modal(const char* name, bool open, float width) {
  // The flag stays set for as long as the dialog is up, so OpenPopup must be skipped once the
  // popup is open. It also means that closing takes two steps in the callers: clear the flag and
  // call CloseCurrentPopup. With the flag left set, the next frame would open the dialog again.
  if (open && !ImGui::IsPopupOpen(name)) ImGui::OpenPopup(name);
  centre_next(width);
  return ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize);
}

// Rejects an empty address and the two placeholder texts that can stand in the field instead of
// one. The form of the address is not checked. ip must not be null.
bool advertised_ip_usable(const char* ip) {
  return ip[0] && std::strcmp(ip, "Unavailable") != 0 && std::strcmp(ip, "Detecting...") != 0;
}

void address_preview(const LauncherLocalAddress& e, char* out, size_t size) {
  if (e.label[0])
    std::snprintf(out, size, "%s (%s)", e.label, e.address);
  else
    std::snprintf(out, size, "%s", e.address);
}

// The name this player saved reaches the lobby before a LAN room is made or joined: unlike the
// online path (which hands it over when it connects) nothing else has, and a room would seat the
// player as "Host" or "Player". A name already handed over (or an account's handle) stays.
void hand_over_player_name(LauncherModel* m, HostOps* h) {
  // A host without the player_name getter counts as having no name yet, so the saved name is still
  // handed over. An empty saved name is not sent.
  if (!h || !h->set_player_name || !m->settings.player_name[0]) return;
  const char* shown = h->player_name ? h->player_name(h->user) : nullptr;
  if (!shown || !shown[0]) h->set_player_name(h->user, m->settings.player_name);
}

// Runs from the "Create Lobby" button, inside the open modal, since success ends in
// CloseCurrentPopup. The order is: check the content, settle the port, push the settings and name
// to the host, create the room, then record it in the model. A refusal returns before the room
// fields are written and leaves the dialog open with the typed values.
void create_lobby(LauncherModel* m) {
  LauncherNetplayFields& n = m->net;
  HostOps* h = m->hostops;
  if (!model_can_host_lobby(m)) {
    const char* hint = netplay_content_hint(m);
    copy_text_bounded(host_error, sizeof host_error, hint[0] ? hint : "Disc TOC not valid for netplay.");
    return;
  }
  if (!m->lobby_enabled || !h || !h->create_lobby) return;
  const bool lan = n.lan_mode != 0;
  // An online room needs the lobby server, so the connection is started before anything else. Its
  // outcome is not tested here; the lobby_connected check after creation decides how the room is
  // shown.
  if (!lan) connect_lobby_server(m);
  char endpoint[96];
  std::snprintf(endpoint, sizeof endpoint, "%s:%s", m->advertised_ip, m->lan_port_edit);
  const int port = endpoint_port(endpoint);
  // A LAN room takes exactly the typed port or none, so a busy one is refused and the player picks
  // another.
  if (lan) {
    if (!udp_port_is_free(port)) {
      std::snprintf(host_error, sizeof host_error,
                    "Port %s is already in use. Choose a different port for this LAN lobby.", m->lan_port_edit);
      return;
    }
  } else {
    // An online room may move to another port. If 7777 is typed and the probe gives 7779, the
    // endpoint is rewritten to end in :7779. When the probe returns the typed port, the endpoint
    // is left as it is. A negative result means no port was found.
    const int p = probe_udp_port_from(port, 32);
    if (p < 0 || (p != port && set_endpoint_port(endpoint, sizeof endpoint, p) != 0)) {
      std::snprintf(host_error, sizeof host_error, "No free UDP port near %s. Try again.", m->lan_port_edit);
      return;
    }
  }
  const char* name = m->host_form_lobby_name[0] ? m->host_form_lobby_name : "Netplay Lobby";
  const int choice = std::clamp((int)m->lobby_seat_count, 2, 8);
  // The host's choice is first held to 2..8 and then cut to what the content allows in this mode:
  // a choice of 6 with a limit of 4 gives 4 seats. The result is written back so that the form
  // shows the number really used.
  const int seats = std::min(model_lobby_max_seats(m, lan), choice);
  m->lobby_seat_count = seats;
  // The netcode settings and the player name go to the host before create_lobby is called. Each
  // hook is optional, and a host that lacks one is skipped.
  if (h->set_rollback) h->set_rollback(h->user, m->lobby_rollback);
  if (h->set_input_prediction) h->set_input_prediction(h->user, m->lobby_prediction);
  if (h->set_input_delay) h->set_input_delay(h->user, m->lobby_delay);
  hand_over_player_name(m, h);
  const int r = h->create_lobby(h->user, name, endpoint, n.lobby_password, nullptr, lan ? 1 : 0, seats);
  // The host can still refuse the port after the checks above have passed. -4 is reported with the
  // same wording as those checks, according to the mode.
  if (r == -4) {
    if (lan)
      std::snprintf(host_error, sizeof host_error,
                    "Port %s is already in use. Choose a different port for this LAN lobby.", m->lan_port_edit);
    else
      std::snprintf(host_error, sizeof host_error, "No free UDP port near %s. Try again.", m->lan_port_edit);
    return;
  }
  if (r != 0) {
    copy_text_bounded(host_error, sizeof host_error, "Could not create lobby.");
    return;
  }
  // The port is read back from the endpoint because the online probe may have changed it. Port and
  // preferred address are updated before write_network_settings, so that the call sees the final
  // values.
  std::snprintf(m->lan_port_edit, sizeof m->lan_port_edit, "%d", endpoint_port(endpoint));
  copy_text_bounded(m->room_address, sizeof m->room_address, endpoint);
  copy_text_bounded(n.preferred_ip, sizeof n.preferred_ip, m->advertised_ip);
  write_network_settings(m);
  n.room_max_players = seats;
  host_error[0] = 0;
  // A room made in online mode is still treated as LAN when the host reports no lobby connection
  // or has no lobby_connected hook. draw_room_info then shows the address and port instead of a
  // lobby server.
  n.room_is_lan = lan ? 1 : (!h->lobby_connected || !h->lobby_connected(h->user) ? 1 : 0);
  n.host_lobby_open = 0;
  ImGui::CloseCurrentPopup();
}

// A server-list row's join once its password is known; the row is read again (it may be gone).
// 0 joined, else the status line says why.
int join_row(LauncherModel* m, const char* password) {
  HostOps* h = m->hostops;
  LauncherNetplayFields& n = m->net;
  LobbyRow row{};
  if (!h->lobby_row || !h->lobby_row(h->user, n.selected_lobby, &row)) {
    copy_text_bounded(n.status, sizeof n.status, "Selected lobby is no longer available.");
    return -1;
  }
  if (!h->join_lobby) return -1;
  char local[64];
  if (find_free_udp_port(local, sizeof local) != 0) {
    copy_text_bounded(n.status, sizeof n.status, "No free UDP port near 7778. Try again.");
    return -1;
  }
  // The id is used as a C string below, so it is terminated here whatever the host filled in.
  row.id[sizeof row.id - 1] = 0;
  hand_over_player_name(m, h);
  const int r = h->join_lobby(h->user, row.id, password, local);
  if (r == 0) {
    // The "lan:" prefix of the id tells the two kinds of room apart. "lan:host:7777" stores
    // "host:7777" as the room address, which draw_room_info later splits. An online row stores an
    // empty address.
    const bool lan = std::strncmp(row.id, "lan:", 4) == 0;
    n.room_is_lan = lan ? 1 : 0;
    copy_text_bounded(m->room_address, sizeof m->room_address, lan ? row.id + 4 : "");
    // A row with 0 or 1 seats is taken as not stating its size, and the content's own limit for
    // that mode is used.
    n.room_max_players = row.seats > 1 ? row.seats : model_lobby_max_seats(m, lan);
    n.status[0] = 0;
  } else if (r == -2) {
    copy_text_bounded(n.status, sizeof n.status, "Incorrect password.");
  } else if (r == -3) {
    copy_text_bounded(n.status, sizeof n.status,
                      "No LAN/Direct IP lobby at that address. If the host is online, join from the server list.");
  } else {
    copy_text_bounded(n.status, sizeof n.status, "Could not join lobby.");
  }
  return r;
}

}  // namespace

// Draws the form and, on "Create Lobby", calls create_lobby in the same frame. The fields edit the
// model directly, so typed values survive a failed attempt.
void draw_host_lobby(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  LauncherNetplayFields& n = m->net;
  HostOps* h = m->hostops;
  if (!begin_modal("Host Lobby", n.host_lobby_open, 520)) {
    host_error[0] = 0;
    return;
  }
  muted(t, "Lobby name");
  input("##host_lobby_name", m->host_form_lobby_name, sizeof m->host_form_lobby_name, 430);
  // Refers to the name field just submitted: starting to edit it drops the old name error, which
  // otherwise stays visible below.
  if (ImGui::IsItemActive())
    n.lobby_name_error[0] = 0;
  else if (n.lobby_name_error[0])
    warning_wrapped(t, n.lobby_name_error, 430);
  ImGui::Spacing();

  const bool lan = n.lan_mode != 0;
  const int limit = std::min(8, model_lobby_max_seats(m, lan));
  const int online_limit = model_lobby_max_seats(m, 0);
  int choice = std::clamp((int)m->lobby_seat_count, 2, 8);
  // Brings the stored choice into the current range in each frame, since the limit depends on the
  // LAN switch. A stored 8 with a limit of 4 becomes 4. The inner max keeps the result at 2 or
  // more even if the limit is lower.
  choice = std::min(choice, std::max(2, limit));
  m->lobby_seat_count = choice;
  muted(t, "Max Players");
  ImGui::SetNextItemWidth(140);
  // With a limit of 2 there is nothing to choose, so the combo is shown but disabled.
  const bool fixed = limit < 3;
  ImGui::BeginDisabled(fixed);
  char preview[16];
  std::snprintf(preview, sizeof preview, "%d", choice);
  if (ImGui::BeginCombo("##host_max_players", preview)) {
    for (int i = 2; i <= limit; ++i) {
      char item[16];
      std::snprintf(item, sizeof item, "%d", i);
      if (ImGui::Selectable(item, i == choice)) m->lobby_seat_count = i;
    }
    ImGui::EndCombo();
  }
  launcher_note_item("##host_max_players");
  ImGui::EndDisabled();
  ImGui::SameLine();
  if (lan && limit < online_limit) {
    char a[64], b[64];
    std::snprintf(a, sizeof a, "(LAN / Direct IP rooms are %d-player)", limit);
    std::snprintf(b, sizeof b, "Host online for up to %d players.", online_limit);
    muted(t, a);
    launcher_note_item(a);
    muted(t, b);
  } else if (fixed) {
    muted(t, "(this game is 2-player)");
    launcher_note_item("(this game is 2-player)");
  } else {
    // With no note to place beside the combo, NewLine ends the pending SameLine, so the next
    // widget starts on its own row.
    ImGui::NewLine();
  }

  // Offered for online rooms only, and only when the host has both the getter and the setter. The
  // host holds the value: it is read again each frame and not kept in the model.
  if (!lan && h && h->allow_spectators && h->set_allow_spectators) {
    ImGui::Spacing();
    bool allow = h->allow_spectators(h->user) != 0;
    if (ImGui::Checkbox(ui_text("Allow Spectators"), &allow)) h->set_allow_spectators(h->user, allow ? 1 : 0);
    launcher_note_item("Allow Spectators");
    ImGui::SameLine();
    char up[64];
    std::snprintf(up, sizeof up, "up to %d, on top of the players", 4);
    muted(t, up);
  }

  ImGui::Spacing();
  if (ImGui::BeginTable("##host_lan_conn", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("ip", ImGuiTableColumnFlags_WidthFixed, 300);
    ImGui::TableSetupColumn("port", ImGuiTableColumnFlags_WidthFixed, 120);
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    muted(t, "Advertised IP Address");
    ImGui::TableSetColumnIndex(1);
    muted(t, "Port");
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::SetNextItemWidth(-1);
    // With fewer than two known addresses there is nothing to pick, so the address is a read-only
    // field. Otherwise it is a combo over the local addresses.
    if (n.local_address_count < 2) {
      ImGui::InputText("##host_ip", m->advertised_ip, sizeof m->advertised_ip, ImGuiInputTextFlags_ReadOnly);
      launcher_note_item("##host_ip");
    } else {
      int shown = 0;
      for (int k = 0; k < n.local_address_count; ++k)
        if (!std::strcmp(n.local_addresses[k].address, m->advertised_ip)) shown = k;
      char pv[160];
      address_preview(n.local_addresses[shown], pv, sizeof pv);
      if (ImGui::BeginCombo("##host_ip", pv)) {
        for (int k = 0; k < n.local_address_count; ++k) {
          char item[160];
          address_preview(n.local_addresses[k], item, sizeof item);
          // The index serves as the ImGui id, so two entries with the same text remain separate
          // items.
          ImGui::PushID(k);
          if (ImGui::Selectable(item, k == shown)) {
            copy_text_bounded(m->advertised_ip, sizeof m->advertised_ip, n.local_addresses[k].address);
            // A pick sets both the address advertised now and the preferred one, then saves at
            // once without waiting for a room to be created.
            copy_text_bounded(n.preferred_ip, sizeof n.preferred_ip, n.local_addresses[k].address);
            write_network_settings(m);
          }
          ImGui::PopID();
        }
        ImGui::EndCombo();
      }
      launcher_note_item("##host_ip");
    }
    ImGui::TableSetColumnIndex(1);
    input("##host_port", m->lan_port_edit, sizeof m->lan_port_edit, -1, ImGuiInputTextFlags_CharsDecimal);
    // Saves once when the player leaves the field after changing it, rather than on each
    // keystroke.
    if (ImGui::IsItemDeactivatedAfterEdit()) write_network_settings(m);
    ImGui::EndTable();
  }

  ImGui::Spacing();
  muted(t, "Password (optional)");
  input("##host_password", n.lobby_password, sizeof n.lobby_password, 430, ImGuiInputTextFlags_Password);
  ImGui::Spacing();

  if (button("Cancel", 120)) {
    n.host_lobby_open = 0;
    host_error[0] = 0;
    ImGui::CloseCurrentPopup();
  }
  ImGui::SameLine();
  const bool can_host = model_can_host_lobby(m);
  // All three must hold before a room can be created: a valid port, a real address in place of a
  // placeholder, and content that can host.
  const bool ready = port_text_valid(m->lan_port_edit) && advertised_ip_usable(m->advertised_ip) && can_host;
  if (button("Create Lobby", 150, ready)) create_lobby(m);
  // The hovered item is still the "Create Lobby" button, as nothing else has been submitted since.
  // AllowWhenDisabled is required because the button is disabled in exactly this case, and ImGui
  // would otherwise report no hover.
  if (!can_host && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    const char* hint = netplay_content_hint(m);
    ImGui::SetTooltip("%s", ui_text(hint[0] ? hint : "Mount the supported .cue dump for netplay."));
  }
  // Drawn after the button, so a reason set by create_lobby shows in the same frame.
  if (host_error[0]) {
    warning_wrapped(t, host_error, 0);
    launcher_note_item("host_error");
  }
  ImGui::EndPopup();
}

// Joins by typed address without needing a server-list row. The result goes to the shared status
// text, drawn above the buttons, so a failure appears from the next frame. A failed join keeps the
// dialog and its fields.
void draw_join_direct(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  LauncherNetplayFields& n = m->net;
  if (!begin_modal("Join Direct", n.join_direct_open, 0)) return;
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460);
  ImGui::TextUnformatted(
      ui_text("Join a LAN/Direct IP lobby by IP (or pick a LAN row from the lobby list after Refresh \xE2\x80\x94 hosts "
              "announce via UDP broadcast). The host must create with LAN/Direct IP Only checked and keep the waiting "
              "room open. Use their LAN IP on the same network, or their Public IP with UDP port-forwarded to the "
              "host PC. Online (QuiB) lobbies: join from the server list instead."));
  ImGui::PopTextWrapPos();
  ImGui::Spacing();
  ImGui::SetNextItemWidth(280);
  ImGui::InputText(ui_text("Host IP"), m->direct_host_edit, 64);
  launcher_note_item("Host IP");
  ImGui::SetNextItemWidth(160);
  ImGui::InputText(ui_text("Port"), m->direct_port_edit, sizeof m->direct_port_edit,
                   ImGuiInputTextFlags_CallbackCharFilter, digits_only);
  launcher_note_item("Port");
  ImGui::SetNextItemWidth(280);
  ImGui::InputText(ui_text("Password (optional)"), n.join_password, sizeof n.join_password,
                   ImGuiInputTextFlags_Password);
  ImGui::Spacing();
  if (n.status[0]) {
    warning_wrapped(t, n.status, 460);
    launcher_note_item("join_status");
  }
  if (button("Cancel", 120)) {
    n.join_direct_open = 0;
    ImGui::CloseCurrentPopup();
  }
  ImGui::SameLine();
  const bool ready = m->direct_host_edit[0] && port_text_valid(m->direct_port_edit);
  HostOps* h = m->hostops;
  if (button("Join Direct", 140, ready) && m->lobby_enabled && h && h->join_lobby) {
    char target[128];
    // Builds the same "lan:host:port" form that LAN rows carry as their id, so one join_lobby hook
    // serves both ways in. The host part is cut at 63 characters.
    std::snprintf(target, sizeof target, "lan:%.63s:%s", m->direct_host_edit, m->direct_port_edit);
    char local[64];
    if (find_free_udp_port(local, sizeof local) != 0) {
      copy_text_bounded(n.status, sizeof n.status, "No free UDP port near 7778. Try again.");
    } else {
      hand_over_player_name(m, h);
      const int r = h->join_lobby(h->user, target, n.join_password, local);
      if (r == 0) {
        n.room_is_lan = 1;
        // Skips the four characters of "lan:", leaving "host:port" for the ROOM block.
        copy_text_bounded(m->room_address, sizeof m->room_address, target + 4);
        // There is no list row to tell the room's size, so the content's LAN limit stands in.
        n.room_max_players = model_lobby_max_seats(m, 1);
        n.status[0] = 0;
        n.join_direct_open = 0;
        ImGui::CloseCurrentPopup();
      } else if (r == -2) {
        copy_text_bounded(n.status, sizeof n.status, "Incorrect password.");
      } else if (r == -3) {
        copy_text_bounded(n.status, sizeof n.status,
                          "No response from that IP:port. Check the host is in the LAN waiting room, UDP is "
                          "forwarded, and the firewall allows the game port.");
      } else {
        copy_text_bounded(n.status, sizeof n.status,
                          "Could not join (lobby full, already started, or game/version mismatch).");
      }
    }
  }
  ImGui::EndPopup();
}

// Entry point for the selected server-list row. An open room is joined at once; a locked one only
// raises the prompt flag, and draw_lobby_password_prompt finishes the join. A negative
// selected_lobby means nothing is selected.
void join_selected_lobby(LauncherModel* m) {
  HostOps* h = m ? m->hostops : nullptr;
  if (!m || !m->lobby_enabled || !h) return;
  LauncherNetplayFields& n = m->net;
  if (n.selected_lobby < 0) {
    copy_text_bounded(n.status, sizeof n.status, "Select a lobby from the server list.");
    return;
  }
  LobbyRow row{};
  if (!h->lobby_row || !h->lobby_row(h->user, n.selected_lobby, &row)) {
    copy_text_bounded(n.status, sizeof n.status, "Selected lobby is no longer available.");
    return;
  }
  if (row.has_password) {
    // Clears what an earlier join attempt left in the field, which "Join Direct" shares, so the
    // prompt starts empty.
    n.join_password[0] = 0;
    n.password_prompt_open = 1;
    return;
  }
  // The result can be ignored, because join_row has already updated the status line and there is
  // no dialog to close.
  join_row(m, "");
}

// "Join Lobby": the password of a locked server-list row. A failed join keeps the dialog and the
// typed password; a join or a cancel wipes the password.
void draw_lobby_password_prompt(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  LauncherNetplayFields& n = m->net;
  if (n.password_prompt_open && !ImGui::IsPopupOpen("Join Lobby")) {
    ImGui::OpenPopup("Join Lobby");
    // Set only in the frame that opens the popup, so the dialog starts centred and can be moved
    // afterwards.
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  }
  if (!ImGui::BeginPopupModal("Join Lobby", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  // This is where the dialog really closes. Cancel and a successful join just clear the flag, and
  // the next frame arrives here. Clearing the flag from elsewhere closes it and wipes the password
  // in the same way.
  if (!n.password_prompt_open) {
    std::memset(n.join_password, 0, sizeof n.join_password);
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  launcher_note_item("Join Lobby");
  input("Password", n.join_password, sizeof n.join_password, 320, ImGuiInputTextFlags_Password);
  if (n.status[0]) {
    warning_wrapped(t, n.status, 320);
    launcher_note_item("join_status");
  }
  if (button("Cancel", 120)) {
    n.password_prompt_open = 0;
    std::memset(n.join_password, 0, sizeof n.join_password);
  }
  ImGui::SameLine();
  // These checks cover what join_row takes for granted about hostops; if one fails, the press does
  // nothing.
  if (button("Join", 120) && m->lobby_enabled && m->hostops && m->hostops->lobby_row && m->hostops->join_lobby) {
    if (join_row(m, n.join_password) == 0) {
      n.password_prompt_open = 0;
      std::memset(n.join_password, 0, sizeof n.join_password);
    }
  }
  ImGui::EndPopup();
}

// Splits at the last colon: "host:7779" gives "host" and "7779". Without a colon the whole text is
// the address and the port becomes 7777. A null address counts as empty. Parts too long for their
// buffers are cut, and both results are terminated.
void split_room_address(const char* address, char ip[64], char port[16]) {
  const char* a = address ? address : "";
  const char* colon = std::strrchr(a, ':');
  if (!colon) {
    std::snprintf(ip, 64, "%s", a);
    std::snprintf(port, 16, "7777");
    return;
  }
  // The %.*s precision limits the copy to the part before the colon, at most 63 characters plus
  // the terminator.
  std::snprintf(ip, 64, "%.*s", (int)std::min<size_t>((size_t)(colon - a), 63), a);
  std::snprintf(port, 16, "%s", colon + 1);
}

// Shows one of two layouts. A LAN room gets its address, port and the public address with its
// help, and returns early. An online room gets the lobby server and, if the host reports one, the
// match relay. h may be null; each hook is tested before use.
void draw_room_info(LauncherModel* m, const LauncherTheme& t, HostOps* h) {
  if (!m) return;
  LauncherNetplayFields& n = m->net;
  ImGui::TextColored(col(t.heading), "%s", ui_text("ROOM"));
  launcher_note_item("ROOM");
  ImGui::Spacing();
  if (n.room_is_lan) {
    char ip[64], port[16];
    split_room_address(m->room_address, ip, port);
    const float w = ImGui::GetContentRegionAvail().x;
    const float x0 = ImGui::GetCursorPosX();
    muted(t, "LAN IP Address");
    ImGui::SameLine(x0 + w - 96);
    muted(t, "Port");
    // The row is the address field, a gap of 8 and a port field of 96, hence 104. With w at 400
    // the address takes 296 and the port starts at 304, under its label at w - 96.
    ImGui::SetNextItemWidth(w - 104);
    read_only_field("##lobby_ip", ip, sizeof ip, t);
    ImGui::SameLine(0, 8);
    ImGui::SetNextItemWidth(96);
    read_only_field("##lobby_port", port, sizeof port, t);
    ImGui::Spacing();
    muted(t, "Public IP Address");
    // The public address is asked of the echo host only when the player presses "Detect".
    const float fh = ImGui::GetFrameHeight();
    const float detect_w = 80;
    // Leaves room for "Detect", the square "?" button and the two gaps of 8.
    ImGui::SetNextItemWidth(w - fh - detect_w - 16);
    char shown[64];
    copy_text_bounded(shown, sizeof shown, n.public_ip_probed ? n.public_ip : "");
    read_only_field("##lobby_public_ip", shown, sizeof shown, t);
    ImGui::SameLine(0, 8);
    if (ImGui::Button(ui_text("Detect"), ImVec2(detect_w, fh))) {
      // Marked as probed even if the request fails, since the field stays blank until then and
      // would hide the failure text. The old address is cleared first, so that it cannot pass for
      // a new answer.
      n.public_ip_probed = 1;
      n.public_ip[0] = 0;
      const bool got = m->lobby_enabled && h && h->public_address &&
                       h->public_address(h->user, n.public_ip, sizeof n.public_ip) && n.public_ip[0];
      if (!got)
        copy_text_bounded(n.public_ip, sizeof n.public_ip, "Unavailable (set an echo host in Network Settings)");
    }
    launcher_note_item("Detect");
    ImGui::SameLine(0, 8);
    // The press is ignored; the button is there to be hovered for the port-forwarding help.
    ImGui::Button("?", ImVec2(fh, fh));
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_DelayNormal)) {
      ImGui::BeginTooltip();
      ImGui::PushTextWrapPos(360);
      ImGui::TextUnformatted(ui_text(
          "Direct IP over the internet needs UDP port forwarding on your router.\n\n1. On your router, forward the Port "
          "shown above (UDP) from the Public IP Address to this PC's LAN IP Address.\n2. Remote friends Join Direct "
          "with your Public IP and that Port.\n3. Players on your local network can keep using the LAN IP "
          "Address.\n\nRouter menus differ (Port Forwarding, Virtual Server, or NAT). Leave the lobby open while they "
          "connect."));
      ImGui::PopTextWrapPos();
      ImGui::EndTooltip();
    }
    return;
  }
  char server[256];
  const char* url = h && h->lobby_url ? h->lobby_url(h->user) : nullptr;
  // Takes the first non-empty name: the URL the host reports, then the one in the settings field,
  // then a plain placeholder.
  copy_text_bounded(server, sizeof server,
                    url && url[0] ? url : (m->lobby_url_edit[0] ? m->lobby_url_edit : "lobby server"));
  muted(t, "Lobby Server");
  ImGui::SetNextItemWidth(-1);
  read_only_field("##lobby_server", server, sizeof server, t);
  // Emptied in each frame before the host is asked. If the hook is absent or writes nothing, the
  // relay section disappears instead of showing an earlier status.
  n.match_relay[0] = 0;
  if (h && h->connection_status) h->connection_status(h->user, n.match_relay, sizeof n.match_relay);
  if (n.match_relay[0]) {
    ImGui::Spacing();
    muted(t, "Match Relay");
    ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted(ui_text(n.match_relay));
    ImGui::PopTextWrapPos();
  }
}
