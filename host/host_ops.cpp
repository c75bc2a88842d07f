// The program's HostOps table: the fixed slots, the ones the launcher configuration fills, and
// the thin adapters that give the lobby services their user-data word.
#include "host/host_ops.h"

#include <cstring>
#include <string>
#include <utility>

#include "host/bios_setup.h"
#include "host/cmdline.h"
#include "host/hostops_services.h"
#include "host/lobby_mod_fetch.h"
#include "host/netplay_glue.h"
#include "lobby/lan_lobby.h"
#include "lobby/lobby_client.h"
#include "lobby/lobby_page_ops.h"
#include "net/knet_account.h"

namespace {

// ---- adapters ----------------------------------------------------------------------------------

int connected(void*) { return lobby_connected(); }
int own_ready(void*) { return lobby_own_ready(); }
int all_ready(void*) { return lobby_all_ready() && lobby_client().game_name[0] ? 1 : 0; }

int set_ready(void*, int ready) {
  if (ready) {
    const std::string bios = read_setup_cfg(g_host_argv ? g_host_argv[0] : "", "bios.cfg").string();
    select_bios(bios.empty() ? nullptr : bios.c_str());
    publish_lobby_mod_offer();
  }
  lobby_set_mods_missing(lobby_in_lobby() ? hostops_lobby_mods_unusable(nullptr) : -1);
  return lobby_send_ready(ready ? 1 : 0);
}

// The network step, which points the account client at the lobby server in use (a player who
// never saved a lobby URL signs in with the one the settings or the program give), has a saved
// sign-in checked once (the account client does nothing without one or after the first try), and
// tells the room when this machine's count of unusable lobby mods, or of the files those mods
// still need, changes (a package installed, a file chosen, the host's offer changed), so that
// every member's row says it.
int network_step(void* user) {
  host_set_account_server(hostops_get_lobby_url(user));
  knet_account_begin_session();
  lobby_mod_fetch_step();
  if (lobby_in_lobby()) {
    const int was_missing = lobby_mods_missing(), was_files = lobby_mod_files_missing();
    const std::string was_refs = lobby_mod_files_refs();
    std::string refs;
    lobby_set_mods_missing(hostops_lobby_mods_unusable(nullptr));
    lobby_set_mod_files_missing(hostops_lobby_needed_files(&refs), refs.c_str());
    if (was_missing != lobby_mods_missing() || was_files != lobby_mod_files_missing() || was_refs != lobby_mod_files_refs())
      lobby_send_ready(lobby_own_ready());
  } else if (lobby_mods_missing() >= 0) {
    lobby_set_mods_missing(-1);
    lobby_set_mod_files_missing(0, "");
  }
  return lobby_network_step(user);
}

int launch_from_lobby(void*, NetplayLaunchSettings* out) { return launch_netplay_from_lobby(out); }

int connection_active(void*) { return lobby_connected() || lobby_connect_busy() ? 1 : 0; }
int own_mod_offer_count(void*) { return lobby_mod_offer().count; }
void republish_mod_plan(void*) { lan_lobby_mod_plan(nullptr); }

// The lobby Mods popup's transfer slots.
void download_cancel(void*) { lobby_mod_download_cancel(); }
int download_progress(void*) { return lobby_mod_download_progress(); }
int transfer_error(void*, char* buf, size_t size) { return lobby_mod_transfer_error(buf, size); }
int download_all(void*) { return lobby_mod_download_all(); }
int downloads_allowed(void*) { return lobby_mod_downloads_allowed(); }
int download_row(void*, int row) { return lobby_mod_download_row(row); }
int row_progress(void*, int row) { return lobby_mod_row_progress(row); }

const char* null_text(void*) { return nullptr; }
int fail(void*) { return -1; }

// The first question whether the server offers sign-in (the Online card asks it) has the account
// client ask the server once; the card waits for that answer, so a server without accounts sends
// the first click on Online straight to the guest path.
int account_flag(void*) {
  knet_account_probe_offer();
  return knet_account_browser_offered();
}
int account_sign_in(void*) { return knet_account_begin_browser_signin(); }
int account_state(void*) { return knet_account_state(); }
// The account texts live until the next call of the same slot.
const char* keep(std::string& slot, std::string text) {
  slot = std::move(text);
  return slot.c_str();
}
std::string g_player_id, g_handle, g_error;
const char* account_player_id(void*) { return keep(g_player_id, knet_account_player_id()); }
const char* account_handle(void*) { return keep(g_handle, knet_account_handle()); }
const char* account_error(void*) { return keep(g_error, knet_account_error()); }
int account_revoke(void*) { return knet_account_revoke(); }
int account_set_handle(void*, const char* handle) { return knet_account_change_handle(handle ? handle : ""); }

int automatch_count(void*) { return automatch_ruleset_count(); }
int automatch_leave(void*) { return automatch_cancel(); }
int automatch_now(void*) { return automatch_state(); }
int automatch_secs(void*) { return automatch_queued_secs(); }
int automatch_size(void*) { return automatch_pool(); }
int automatch_answer(void*, int accept) { return automatch_accept(accept ? 1 : 0); }
const char* automatch_text(void*) { return automatch_fail_text(); }
// A record naming a LAN lobby runs that room here; any other is an online room's launch.
int accept_launch(void*, const char* text, char* error, size_t size) {
  return lan_handoff_present(text) ? lan_handoff_launch(text, error, size) : lobby_handoff_launch(text, error, size);
}

// ---- the table ---------------------------------------------------------------------------------

// Slots 1-45 are fixed for the life of the program.
HostOps fixed_table() {
  HostOps o{};
  o.user = nullptr;
  o.lobby_url = hostops_get_lobby_url;
  o.set_lobby_url = hostops_set_lobby_url;
  o.lobby_connect = hostops_lobby_connect;
  o.lobby_connected = connected;
  o.network_step = network_step;
  o.set_player_name = hostops_set_player_name;
  o.player_name = hostops_get_player_name;
  o.refresh_lobbies = hostops_refresh_lobbies;
  o.lobby_count = hostops_lobby_count;
  o.lobby_row = hostops_lobby_row;
  o.local_address = hostops_local_addresses;
  o.public_address = probe_public_ip;
  o.create_lobby = lan_lobby_create;
  o.join_lobby = lan_lobby_join;
  o.leave_lobby = lan_lobby_leave;
  o.in_lobby = hostops_in_lobby;
  o.is_host = hostops_is_host;
  o.member_count = hostops_lobby_players;
  o.member_row = hostops_lobby_member;
  o.move_seat = lan_lobby_move_seat;
  o.own_ready = own_ready;
  o.all_ready = all_ready;
  o.set_ready = set_ready;
  o.start_match = lan_lobby_start;
  o.launch_ready = hostops_lan_launch_ready;
  o.reset_session = hostops_reset_session;
  o.launch_from_lobby = launch_from_lobby;
  o.local_address_row = hostops_local_address_row;
  o.kick_seat = lan_lobby_kick;
  o.launch_status = hostops_lobby_status;
  o.clear_launch_status = hostops_clear_lobby_status;
  o.input_delay = hostops_input_delay;
  o.set_input_delay = lan_lobby_set_delay;
  o.force_input_relay = hostops_force_input_relay;
  o.set_force_input_relay = lan_lobby_set_force_input_relay;
  o.seat_count = hostops_lobby_seat_count;
  o.force_turn = hostops_force_turn;
  o.set_force_turn = lan_lobby_set_force_turn;
  o.rollback = hostops_rollback;
  o.set_rollback = lan_lobby_set_rollback;
  o.input_prediction = hostops_input_prediction;
  o.set_input_prediction = lan_lobby_set_prediction;
  o.multitap_analog = hostops_multitap_analog;
  o.set_multitap_analog = lan_lobby_set_multitap_analog;
  o.connection_active = connection_active;
  return o;
}

HostOps g_ops = fixed_table();


}  // namespace

HostOps* host_ops() { return &g_ops; }

void host_ops_fill_dynamic(bool mods_enabled) {
  HostOps& o = g_ops;
  // mods
  o.own_mod_offer_count = mods_enabled ? own_mod_offer_count : nullptr;
  o.needed_mod = mods_enabled ? hostops_needed_mod : nullptr;
  o.reserved48 = mods_enabled ? null_text : nullptr;
  o.reserved49 = mods_enabled ? fail : nullptr;
  o.mod_download_cancel = mods_enabled ? download_cancel : nullptr;
  o.mod_download_progress = mods_enabled ? download_progress : nullptr;
  o.mod_transfer_error = mods_enabled ? transfer_error : nullptr;
  o.republish_mod_plan = mods_enabled ? republish_mod_plan : nullptr;
  o.lobby_mod_count = mods_enabled ? hostops_lobby_mod_count : nullptr;
  o.lobby_mod = mods_enabled ? hostops_lobby_mod : nullptr;
  o.lobby_mods_unusable = mods_enabled ? hostops_lobby_mods_unusable : nullptr;
  o.mod_download_all = mods_enabled ? download_all : nullptr;
  o.mod_downloads_allowed = mods_enabled ? downloads_allowed : nullptr;
  o.mod_download_row = mods_enabled ? download_row : nullptr;
  o.mod_row_progress = mods_enabled ? row_progress : nullptr;
  lobby_mod_fetch_enable(mods_enabled);
  // seats, spectators, cards and chat
  o.request_seat_move = lan_lobby_take_seat;
  o.ask_for_seat = lan_lobby_send_seat;
  o.swap_question = hostops_swap_question;
  o.swap_answer = lan_lobby_swap_answer;
  o.swap_state = hostops_swap_state;
  o.clear_swap_state = hostops_clear_swap_state;
  o.allow_spectators = hostops_allow_spectators;
  o.set_allow_spectators = hostops_set_allow_spectators;
  o.spectators_allowed = hostops_spectators_allowed;
  o.spectator_limit = hostops_spectator_limit;
  o.spectator_count = hostops_spectator_count;
  o.spectator_relay = hostops_spectator_relay;
  o.spectator_slot = hostops_spectator_slot;
  o.offer_memory_cards = lan_lobby_set_memcard_offer;
  o.guest_memory_card = hostops_guest_memory_card;
  o.set_guest_memory_card = lan_lobby_set_guest_memcard;
  o.send_lobby_chat = lan_lobby_send_chat;
  o.lobby_chat_count = hostops_lobby_chat_count;
  o.lobby_chat_line = hostops_lobby_chat_line;
  o.may_change_rules = hostops_may_change_rules;
  o.online_player_count = hostops_online_player_count;
  o.online_player = hostops_online_player;
  o.send_game_chat = hostops_server_chat;
  o.game_chat_count = hostops_game_chat_count;
  o.game_chat_line = hostops_game_chat_line;
  // account
  o.account_flag = account_flag;
  o.account_sign_in = account_sign_in;
  o.account_state = account_state;
  o.account_player_id = account_player_id;
  o.account_handle = account_handle;
  o.account_error = account_error;
  o.account_revoke = account_revoke;
  o.account_set_handle = account_set_handle;
  // moderation and automatch
  o.send_report = hostops_send_report;
  o.set_blocks = hostops_set_blocks;
  o.set_lobby_mode = hostops_set_lobby_mode;
  o.automatch_rulesets = hostops_automatch_rulesets;
  o.automatch_ruleset_count = automatch_count;
  o.automatch_ruleset = hostops_automatch_ruleset;
  o.automatch_queue = hostops_automatch_queue;
  o.automatch_cancel = automatch_leave;
  o.automatch_state = automatch_now;
  o.automatch_seconds = automatch_secs;
  o.automatch_pool = automatch_size;
  o.automatch_offer = hostops_automatch_offer;
  o.automatch_accept = automatch_answer;
  o.automatch_error = automatch_text;
  o.connection_type_count = hostops_connection_type_count;
  o.connection_type_name = hostops_connection_type_name;
  o.connection_type = hostops_connection_type;
  o.set_connection_type = hostops_set_connection_type;
  o.accept_launch_record = accept_launch;
  o.host_relays = hostops_host_relays;
  o.set_host_relays = lan_lobby_set_host_relay;
  o.connection_status = hostops_connection_status_text;
  o.host_relay_over_ice = hostops_host_relay_over_ice;
  o.set_host_relay_over_ice = lan_lobby_set_host_ice_relay;
}

void* host_ops_slot(const HostOps* ops, int n) {
  if (!ops || n < 1 || n > 124) return nullptr;
  void* slot = nullptr;
  std::memcpy(&slot, reinterpret_cast<const char*>(ops) + size_t(n) * sizeof(void*), sizeof slot);
  return slot;
}
