// What the launcher's Lobby page asks of the lobbies: one list of LAN and online lobbies, the
// counts of the lobby this instance sits in, the launch check that turns a started LAN lobby into
// launch settings, the status text and the mods the server asked for. Each operation first asks
// whether this instance hosts a LAN lobby, is a LAN guest, or neither (the online lobby).
//
// IMPORTANT: main thread only (the launcher's thread, between network steps); no locks.
#pragma once

#include <cstddef>
#include <cstdint>

// One row of the lobby list as the launcher page reads it.
struct LobbyRow {
  char id[40];
  char title[64];
  char system[64];
  char version[32];
  int32_t players;
  int32_t seats;
  int32_t has_password;
  int32_t answer_ms;
  int32_t kind;  // 1 a linked-consoles lobby; this host's lobbies leave it 0
  char host_country[4];
  int32_t allow_spectators;
  int32_t max_spectators;
  int32_t spectator_count;
  int32_t answer_estimated;  // the answer time is an estimate; this host's lobbies leave it 0
};
static_assert(sizeof(LobbyRow) == 240, "LobbyRow layout is shared with the launcher");

struct LobbyMember;

// One mod the lobby server asked for (the last need_mods refusal).
struct LobbyNeededMod {
  char id[96];
  char version[32];
  char name[64];
  int32_t builtin;
  uint32_t size;
};
static_assert(sizeof(LobbyNeededMod) == 200, "LobbyNeededMod layout is shared with the launcher");

// The launch settings a lobby hands to the match start (the host's launch operation): the LAN
// launch check fills them, and so does the online launch from the lobby client's launch record.
struct NetplayLaunchSettings {
  int32_t active;
  int32_t local_slot;
  int32_t input_player;  // -1: the first pad
  char bind[64];
  char peer[64];
  uint32_t session_id;
  int32_t input_delay;
  int32_t input_prediction;
  int32_t seats;       // players of the match (a host-relayed match counts the relay once more)
  int32_t slot_count;  // the seat table's slots
  uint32_t occupied_mask;
  int32_t force_input_relay, force_turn;  // 0 for a LAN launch
  int32_t rollback;
  int32_t spectator, relay_slot, host_spectates;
  int32_t guest_memcard;
  int32_t extra_seat;  // the host relays the match: a fifth seat is allowed
  int32_t from_lobby;  // 1 for every lobby launch: the seat table below is valid
  int32_t slot_seats[9];  // seat of slot n, -1 without one
  int32_t host_relay_ice;  // the host relays over the ICE links the lobby built
  uint8_t match_key[32];   // the match's key (never logged); match_key_set 0: the launch gave none
  int32_t match_key_set;
  char lobby[160];         // the lobby the launch came from, for messages
  int32_t transport_ice;   // an ICE match: the program signals through the lobby
  int32_t reserved;
};

// The one pending LAN launch of the process.
NetplayLaunchSettings& pending_lan_launch();

// List scope: 1 LAN only, 2 online only, anything else both (online rows first).
void hostops_set_list_scope(int scope);
int hostops_list_scope();

void hostops_refresh_lobbies(void* user);
int hostops_lobby_count(void* user);
int hostops_lobby_row(void* user, int n, LobbyRow* out);
int hostops_in_lobby(void* user);
int hostops_lobby_players(void* user);
// Member n of the current lobby: the n-th named seat of a LAN lobby (everyone ready, no round
// trip measured), else the online lobby's member row with its host, local and round-trip fields.
int hostops_lobby_member(void* user, int n, LobbyMember* out);
int hostops_lan_launch_ready(void* user);
void hostops_reset_session(void* user);
const char* hostops_lobby_status(void* user);
void hostops_clear_lobby_status(void* user);
int hostops_lobby_seat_count(void* user);
int hostops_needed_mod(void* user, int n, LobbyNeededMod* out);
// The lobby file loads (read with the live flag cleared) and its lobby has not started.
bool lan_file_lobby_open();
// The chat context (1 inside a LAN or online lobby, else 0): a change starts a fresh LAN chat
// ring (sequence numbers keep rising).
int lan_chat_context_now();
void lan_chat_note_context(int context);
// The LAN seat-swap state after the page has shown an answer: a pending request (1) stays,
// anything else becomes 0.
void lan_swap_state_ack();
