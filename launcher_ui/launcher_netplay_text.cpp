// The netplay status line: the lobby's error codes as sentences, the lobby launch check, the
// connect and automatch actions and the display-name prompt.
#include <cstdio>
#include <cstring>
#include <string>

#include "host/host_ops.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_jobs.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_window.h"
#include "launcher_ui/launcher_netplay.h"
#include "lobby/lobby_page_ops.h"
#include "modrt/launcher_ops.h"
#include "netplay/netplay_settings.h"

namespace {

// The size passed is that of the status array inside the model, so status has to stay an array
// member; with a pointer there, sizeof would give the size of the pointer.
void set_status(LauncherModel* m, const char* text) { copy_text_bounded(m->net.status, sizeof m->net.status, text); }

// One row of the table below. Both members point at string literals, so rows own nothing and the
// table can be constexpr. A code is compared whole and case-sensitively.
struct CodeText {
  const char* code;
  const char* text;
};

// The codes whose whole effect is one status line.
constexpr CodeText kStatusTexts[] = {
    {"password_invalid", "That password can't be used. Use a shorter one without control characters."},
    {"need_players", "Need two players before starting."},
    {"missing_endpoints", "Peer connection info missing \xE2\x80\x94 have guests rejoin, then retry Play."},
    {"host_slot_fixed", "Host stays in seat 1. Rearrange guests among the other seats."},
    {"not_host", "Only the host can start the match."},
    {"missing_match_key",
     "The lobby server sent no match key, so the match cannot be authenticated. Update the lobby server."},
    {"bad_match_key", "The lobby server refused the match key. Retry Play."},
    {"not_all_ready", "Lobby server is outdated (ready gate). Retry Play, or redeploy tamsel-net-server main."},
    {"connect_timeout_ice", "Online connection timed out. Allow the game through your firewall, then rejoin and retry."},
    {"connect_timeout_lan",
     "LAN connection timed out. Check the address, firewall, and that both players are still in the lobby."},
    {"peer_disconnected", "The other player stopped responding. Rejoin to retry."},
    {"relay_links_not_up",
     "PLAY waits for the link to every player (through the relay where needed): the match starts by itself once each "
     "player's row shows its link."},
    {"relay_needs_turn",
     "This lobby server has no TURN relay, so a room always through the relay cannot start. Choose \"Direct, "
     "relayed only if needed\"."},
    {"transport_unavailable", "Online transport could not start. This build must include ICE/NAT traversal."},
    {"netplay_start_failed", "Netplay could not start. Check the log and retry."},
    {"disc_mismatch", "Disc dump does not match the host (TOC / tracks). Mount the same supported .cue dump."},
    {"version_mismatch", "Game version does not match the lobby."},
    {"game_mismatch", "This lobby is for a different game."},
    {"peer_needs_mods",
     "Cannot start yet: a player is missing mods this lobby uses. Open Mods to see who, or turn the mod off."},
    {"peer_not_ready", "Cannot start yet: a player has not selected their copy of the game."},
    {"local_not_ready", "Cannot start yet: select your copy of the game first."},
    {"peer_needs_files",
     "Cannot start yet: a player has not selected the files this lobby's mods need (a ROM of another game)."},
    {"need_mods", "This lobby needs mods you do not have. Open Mods to see which, install them, then join again."},
    {"mod_offer_too_large", "Too many mods installed to announce to the lobby. Remove some and try again."},
};

}  // namespace

// Takes one pending code from the host, turns it into one visible effect and then clears it, so
// the same code is not shown again on the next call. With no code pending the status line keeps
// its old text.
void netplay_error_text(LauncherModel* m, HostOps* h) {
  if (!m || !h || !h->launch_status) return;
  const char* code = h->launch_status(h->user);
  if (!code || !code[0]) return;
  // The code is copied before other host calls are made, so the comparisons below do not depend on
  // how long the host keeps its string unchanged.
  char c[160];
  copy_text_bounded(c, sizeof c, code);
  LauncherNetplayFields& n = m->net;
  // The relay text is looked up first and beats the fixed table, so a code known to both shows the
  // relay wording. A host without host_relays counts as 0.
  const char* relay = relay_start_error_text(c, h->host_relays ? h->host_relays(h->user) : 0);
  const CodeText* fixed = nullptr;
  // There is no break, so if a code were ever listed twice the later row would win.
  for (const CodeText& e : kStatusTexts)
    if (std::strcmp(c, e.code) == 0) fixed = &e;
  // A refused name has to go from the settings, because connect_lobby_server sends any non-empty
  // name again. The reason goes to the prompt's own error field and the status line is left alone.
  if (std::strcmp(c, "name_rejected") == 0) {
    m->settings.player_name[0] = 0;
    copy_text_bounded(n.name_error, sizeof n.name_error, "That name can't be used. Please pick another one.");
    n.name_prompt_open = 1;
    n.name_prompt_offered = 1;
  } else if (std::strcmp(c, "lobby_name_rejected") == 0) {
    copy_text_bounded(n.lobby_name_error, sizeof n.lobby_name_error,
                      "That lobby name can't be used. Please rename the lobby.");
    // The lobby dialog is opened so that the error is seen next to the name it is about; the
    // status line does not change.
    n.host_lobby_open = 1;
  } else if (relay) {
    set_status(m, relay);
  } else if (fixed) {
    set_status(m, fixed->text);
  } else if (std::strcmp(c, "cooldown") == 0) {
    // The cooldown reason comes from the host at this moment. A missing hook, a null and an empty
    // text all end in the built-in words after "Matchmaking: ".
    const char* why = h->automatch_error ? h->automatch_error(h->user) : nullptr;
    std::snprintf(n.status, sizeof n.status, "Matchmaking: %s", why && why[0] ? why : "Cooldown For Declining");
  } else {
    // An unknown code is shown raw, so a code xyz reads "Lobby error: xyz" and a new server code
    // is still visible to the player.
    set_status(m, (std::string("Lobby error: ") + c).c_str());
  }
  if (h->clear_launch_status) h->clear_launch_status(h->user);
}

// The disc message outranks the general content note. The result is the model's own text and not a
// copy, so a caller that keeps it sees later changes.
const char* netplay_content_hint(const LauncherModel* m) {
  if (!m) return "";
  if (m->disc_info.disc_toc_message[0]) return m->disc_info.disc_toc_message;
  return m->content_note;
}

// launch_ready has to be called before the launch is read. The h given here serves only that call;
// accept_lobby_launch takes its host from m->hostops.
void take_lobby_launch(LauncherModel* m, HostOps* h) {
  if (!m || !h) return;
  if (h->launch_ready) h->launch_ready(h->user);
  accept_lobby_launch(m);
}

// Reads the launch, checks the selected content, commits the mods and only then fills in the
// netplay settings. Either refusal resets the session and leaves settings.netplay and
// requested_action as they were.
void accept_lobby_launch(LauncherModel* m) {
  HostOps* h = m ? m->hostops : nullptr;
  if (!m || !m->lobby_enabled || !h || !h->launch_from_lobby) return;
  NetplayLaunchSettings launch{};
  // A failed read and an inactive launch both mean there is nothing to start, so neither touches
  // the status line or the session.
  if (!h->launch_from_lobby(h->user, &launch) || launch.active == 0) return;
  if (!model_play_allowed(m)) {
    // The noun goes into both messages: a media_word of "disc" gives "Cannot start: select your
    // disc first.", while null or empty gives "ROM".
    const char* noun = m->media_word && m->media_word[0] ? m->media_word : "ROM";
    std::fprintf(stderr, "netplay: launch refused: no verified %s selected\n", noun);
    std::snprintf(m->net.status, sizeof m->net.status, "Cannot start: select your %s first.", noun);
    if (h->reset_session) h->reset_session(h->user);
    return;
  }
  // The match runs the room's mods (none in a vanilla room) in place of the player's own
  // selection, which comes back when the match ends.
  const auto* mods = static_cast<const ModLauncherOps*>(m->mod_host);
  // Without a mod host, or without its commit hook, this step is skipped and the launch goes on.
  if (mods && mods->mod_api_netplay_commit) {
    const char* content = model_selected_content_path(m);
    // Zero means failure here, the opposite of automatch_queue. A null content path is passed as
    // an empty string.
    if (!mods->mod_api_netplay_commit(mods->user_data, content ? content : "")) {
      const char* why = mods->mod_api_last_error ? mods->mod_api_last_error(mods->user_data) : nullptr;
      why = why && why[0] ? why : "this lobby's mods could not be set up";
      std::fprintf(stderr, "netplay: launch refused: %s\n", why);
      std::snprintf(m->net.status, sizeof m->net.status, "Cannot start: %s", why);
      if (h->reset_session) h->reset_session(h->user);
      return;
    }
  }
  netplay_settings_from_launch(launch, &m->settings.netplay);
  if (h->reset_session) h->reset_session(h->user);
  // Set last, so whoever acts on the request finds settings.netplay already filled in.
  m->requested_action = 1;
}

// Can be called repeatedly: a new connection is begun only when none is up or pending, while the
// lobby list is refreshed each time the hook exists.
void connect_lobby_server(LauncherModel* m) {
  HostOps* h = m ? m->hostops : nullptr;
  if (!m || !m->lobby_enabled || !h) return;
  // The name is handed over before connecting so that the connection can start with it. An empty
  // name is not sent.
  if (m->settings.player_name[0] && h->set_player_name) h->set_player_name(h->user, m->settings.player_name);
  const bool connected = h->lobby_connected && h->lobby_connected(h->user);
  const bool pending = !connected && h->connection_active && h->connection_active(h->user);
  if (!pending && h->lobby_connect && !connected) h->lobby_connect(h->user);
  if (h->refresh_lobbies) h->refresh_lobbies(h->user);
  m->net.lobby_list_shown = 1;
  // connected was read before lobby_connect ran, so this text appears even if that call connects
  // at once.
  if (!connected) set_status(m, "Connecting to lobby server\xE2\x80\xA6");
}

// Zero from the host means queued, and then any older status text is wiped. Otherwise the host's
// reason is shown, or a general sentence when it gives none. A null ruleset becomes an empty
// string.
void join_automatch_queue(LauncherModel* m, const char* ruleset_id) {
  HostOps* h = m ? m->hostops : nullptr;
  if (!m || !m->lobby_enabled || !h || !h->automatch_queue) return;
  if (h->automatch_queue(h->user, ruleset_id ? ruleset_id : "") == 0) {
    m->net.status[0] = 0;
    return;
  }
  const char* why = h->automatch_error ? h->automatch_error(h->user) : nullptr;
  set_status(m, why && why[0] ? why : "Could not join the automatch queue.");
}

// A non-empty account handle replaces the locally typed name, but only with the lobby enabled and
// account_state at 2. In all other cases the stored name is returned, which may be empty.
const char* effective_player_name(const LauncherModel* m) {
  if (!m) return "";
  const HostOps* h = m->hostops;
  if (m->lobby_enabled && h && h->account_state && h->account_handle && h->account_state(h->user) == 2) {
    const char* handle = h->account_handle(h->user);
    if (handle && handle[0]) return handle;
  }
  return m->settings.player_name;
}

// Starts with the name in effect and without an old error. The name_rejected branch of
// netplay_error_text opens the prompt by itself instead, because it has an error to show.
void open_name_prompt(LauncherModel* m) {
  if (!m) return;
  copy_text_bounded(m->player_name_edit, sizeof m->player_name_edit, effective_player_name(m));
  m->net.name_error[0] = 0;
  m->net.name_prompt_open = 1;
}
