// The host's own bodies of the HostOps slots: network facts (local and public addresses, the
// match connection status), the player name and lobby URL with their persistence, the lobby
// rules as the launcher reads them, seat swaps, spectators, chat, automatch, account and
// moderation glue, and the checks of the mods a lobby offers.
//
// IMPORTANT: main thread only. probe_public_ip blocks its caller for up to about 6 s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct HostLocalAddressRow;
struct HostAutomatchOffer;
struct HostAutomatchRuleset;
struct HostChatLine;
struct HostOnlinePlayer;
struct HostLobbyModInfo;
struct LobbyModEntry;

// ---- addresses and status ----------------------------------------------------------------------

// Up interfaces that are not loopback, distinct IPv4 addresses other than 0.0.0.0 and
// 127.0.0.1, in the system's order: their count (rows beyond `cap` are not written).
int list_local_ipv4(HostLocalAddressRow* out, int cap);
int hostops_local_addresses(void* user, char* buf, size_t size);
int hostops_local_address_row(void* user, int n, HostLocalAddressRow* out);

// The public-IP echo service, "host[:port]" (port 80 when none); empty (the default) switches
// the probe off.
void hostops_set_public_ip_service(const char* host_port);
// Asks the echo service over HTTP and writes the dotted IPv4 address of its answer: 1, else 0.
int probe_public_ip(void* user, char* buf, size_t size);
// The dotted IPv4 address an echo reply carries (body after the first blank line): the first run
// of digits and dots (at most 63), accepted only as a dotted quad. Empty when none.
std::string public_ip_from_reply(const char* reply);

// What the network layer knows of the lobby's links and the host path.
struct KnetLinkSummary {
  int32_t role;  // 1 this machine carries the match, 2 guest
  int32_t count;
  struct Seat {
    int32_t seat;
    int32_t state;  // ICE link state: 4 completed, 5 failed
    char path_kind[8];
  } seats[8];
  int32_t connected;
};
struct KnetHostPathSummary {
  int32_t role;  // 1 this machine carries the match, 2 guest
  int32_t endpoint_open;
  uint32_t port;
  char status[200];
  char public_address[64];
  char description[32];
  char host_address[64];
  char path_kind[8];
  int32_t checking;
};
int knet_link_summary(KnetLinkSummary* out);
int knet_host_path_summary(KnetHostPathSummary* out);
int hostops_connection_status_text(void* user, char* buf, size_t size);
// The status text from the summaries (null: none), the lobby's members and its rules.
int connection_status_from(const KnetLinkSummary* links, const KnetHostPathSummary* path, char* buf, size_t size);

// ---- identity and connection -------------------------------------------------------------------

const char* hostops_get_lobby_url(void* user);
void hostops_set_lobby_url(void* user, const char* url);
int hostops_lobby_connect(void* user);
void hostops_set_player_name(void* user, const char* name);
const char* hostops_get_player_name(void* user);
// Writes the name and URL (each when non-empty) into settings.toml, keeping every other line;
// nothing for a file with a syntax error or an unknown settings path.
void save_netplay_identity(const char* name, const char* url);
void host_set_account_server(const char* url);
// data directory / name into buf; false when it does not fit.
bool data_file_path(const char* name, char* buf, size_t size);
// The saved lobby URL and the game identity the connect publishes (tests and main).
void hostops_forget_identity();
void hostops_set_game_identity(const char* game_name, int players);

// ---- rules as the launcher reads them ----------------------------------------------------------

int hostops_input_delay(void* user);
int hostops_input_prediction(void* user);
int hostops_force_input_relay(void* user);
int hostops_force_turn(void* user);
int hostops_rollback(void* user);
int hostops_multitap_analog(void* user);
int hostops_guest_memory_card(void* user);
int hostops_host_relays(void* user);
// The room's connection type: in a lobby-server room 0 "direct when possible" (relayed only
// where no direct path is found) or 1 every link through the server's TURN relay (the forced
// TURN rule); a LAN / Direct IP room has its one type. Only the room's host chooses; -1 refused.
int hostops_connection_type_count(void* user);
const char* hostops_connection_type_name(void* user, int index);
int hostops_connection_type(void* user);
int hostops_set_connection_type(void* user, int index);
int hostops_host_relay_over_ice(void* user);
int hostops_lobby_mod_count(void* user);
int hostops_may_change_rules(void* user);
int hostops_is_host(void* user);

// ---- spectators, seats and chat ----------------------------------------------------------------

int hostops_allow_spectators(void* user);
int hostops_set_allow_spectators(void* user, int flag);
int hostops_spectators_allowed(void* user);
int hostops_spectator_limit(void* user);
int hostops_spectator_count(void* user);
int hostops_spectator_relay(void* user);
int hostops_spectator_slot(void* user, int n);
int hostops_swap_question(void* user, char* buf, size_t size, int* seat);
int hostops_swap_state(void* user);
void hostops_clear_swap_state(void* user);
int hostops_lobby_chat_count(void* user);
int hostops_lobby_chat_line(void* user, int n, HostChatLine* out);
// Game chat: CR and LF become blanks, other bytes below 32 drop, at most 255 kept.
size_t hostops_clean_game_chat(const char* text, char out[256]);
int hostops_server_chat(void* user, const char* text);
int hostops_game_chat_count(void* user);
int hostops_game_chat_line(void* user, int n, HostChatLine* out);

// ---- online players, automatch, moderation -----------------------------------------------------

int hostops_online_player_count(void* user);
int hostops_online_player(void* user, int n, HostOnlinePlayer* out);
int hostops_automatch_rulesets(void* user);
int hostops_automatch_ruleset(void* user, int n, HostAutomatchRuleset* out);
int hostops_automatch_queue(void* user, const char* ruleset_id);
int hostops_automatch_offer(void* user, HostAutomatchOffer* out);
int hostops_send_report(void* user, const char* const* message_ids, int count, const char* reason, const char* note);
int hostops_set_blocks(void* user, const char* accounts);
int hostops_set_lobby_mode(void* user, int mode);

// ---- lobby mods --------------------------------------------------------------------------------

// The installed mod packages as the host asks for them (the launcher's mod operations provide
// them; without a source no package is installed).
struct HostModPackage {
  char id[96];
  char version[32];
  char name[64];
  char description[384];
  char problem[96];
  int32_t has_problem;   // the package does not fit this game image
  int32_t optional;      // the package record's flag: not required by a lobby
};
struct HostModPackages {
  int (*count)();
  int (*record)(int n, HostModPackage* out);
  // Null when the source lists no versions.
  int (*version_count)(int n);
  int (*version)(int n, int k, char* buf, size_t size, int* optional);
};
void hostops_set_mod_packages(const HostModPackages* source);
// The installed packages of the mod runtime's launcher table (the program's own source).
const HostModPackages* launcher_mod_packages();
// The package list index of the installed package with that id, or -1.
int find_installed_mod_package(const char* id, HostModPackage* out);
void make_lobby_mod_entry(LobbyModEntry* entry, const HostModPackage& package);
// 1 when the mod can be used here; else 0 with the reason ("not installed", "version mismatch",
// the package's own problem text or "does not match your game image").
int check_lobby_mod(const LobbyModEntry* entry, char* reason, size_t size);
void publish_lobby_mod_offer();
int hostops_lobby_mod(void* user, int n, HostLobbyModInfo* out);
int hostops_lobby_mods_unusable(void* user);
// The files this machine still has to select for the lobby's usable mods: the count of required
// resources without a valid path, and the features that need them (";"-separated
// "package/feature" into `refs`). 0 off the mod runtime's thread or without a lobby view.
int hostops_lobby_needed_files(std::string* refs);
// The feature ids of a lobby mod entry's feature text ("feature=option~value+...,feature2").
std::vector<std::string> lobby_entry_features(const char* feats);
