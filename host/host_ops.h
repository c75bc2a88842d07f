// The host operations table the launcher's lobby, LAN, netplay, automatch, account and
// moderation pages call: one user-data word (left 0, handed to every slot first) and 124 slots,
// slot n at offset n * sizeof(void*). A null slot means the feature is absent. Texts cross as
// NUL-terminated byte strings; records are filled into caller-provided records of fixed size,
// zeroed first, every text cut to its field. Operations refuse with -1, queries with 0.
//
// IMPORTANT: main thread only (the launcher's UI thread or the frame thread).
#pragma once

#include <cstddef>
#include <cstdint>

// Gives the launcher's pages one table of function pointers into the host, along with the
// fixed-size records that some of the slots fill. A page takes the table from host_ops, checks
// that a slot is not null, and calls it with the table's user word as first argument; row slots
// take an index and a record owned by the caller. The program holds a single table: slots 1-45 are
// set when it is built, and host_ops_fill_dynamic writes the later ones in place, so a pointer
// taken earlier sees the change. Slots are identified by position, which makes the order of the
// members part of the contract.
struct UserSettings;
struct LobbyRow;
struct LobbyMember;
struct LobbyNeededMod;
struct NetplayLaunchSettings;

// ---- records the slots fill ------------------------------------------------------------------

struct HostLocalAddressRow {
  // Even the longest IPv6 text, 46 bytes with its NUL, fits here.
  char address[64];
  char interface_name[64];
};
// As in the other records here, the text widths are multiples of 4, so the int32_t fields follow
// without padding: 64 + 64 + 4 + 64 puts rtt_ms at offset 196 and the record ends at 204. Changing
// a width moves every later field, so the code that fills the record and the code that reads it
// must be built together.
struct HostAutomatchOffer {
  char opponent_handle[64];
  char opponent_account[64];
  char opponent_country[4];
  char ruleset_label[64];
  int32_t rtt_ms;
  int32_t seconds_left;
};
struct HostAutomatchRuleset {
  char id[48];
  char label[64];
  char caps_summary[128];
  char game_version[48];
  int32_t seats;  // 2 when the server sent none
};
// Shared by the lobby chat (slot 82) and the game chat (slot 88), so a change of layout reaches
// both.
struct HostChatLine {
  char sender[64];
  char message_id[40];  // the server's id of the line (reports name it); empty in a LAN room
  char sender_account[40];
  char text[256];
  int32_t own;
  int32_t system;
  int32_t line_number;
};
struct HostOnlinePlayer {
  char name[64];
  char lobby_id[40];
  char country[4];
  char account[64];
  int32_t hosting;
  int32_t reserved;
  int32_t is_self;
};
// The widths add up to 492 bytes: usable sits at 192, reason at 196, built_in at 292 and
// description at 300.
struct HostLobbyModInfo {
  char id[96];
  char version[32];
  char name[64];
  int32_t usable;
  char reason[96];
  int32_t built_in;  // the package is built into the program
  int32_t flags;
  char description[192];  // what the host runs of the package, one reference a line
};

// ---- the table ---------------------------------------------------------------------------------

using HostOpsAbsent = void (*)(void*);

// Every member is one pointer wide, and the number beside it is its word index. A new operation
// has to take over an absent slot or go at the end; inserted in the middle, it would renumber all
// that follow. The table is value-initialized before its slots are assigned, so a slot nobody
// assigns reads as null.
struct HostOps {
  // Takes word 0, which is why slot numbers start at 1. Most adapters ignore it; network_step
  // hands it on to the lobby URL getter and to the lobby's own step.
  void* user;
  // identity and connection
  const char* (*lobby_url)(void*);                                        // 1
  void (*set_lobby_url)(void*, const char*);                              // 2
  int (*lobby_connect)(void*);                                            // 3
  int (*lobby_connected)(void*);                                          // 4
  // Has to be called repeatedly, as it drives the account client, the mod downloads and the lobby
  // connection. In a room it recounts the unusable mods and needed files and sends the current
  // ready state again only if something differs: going from 2 unusable mods to 1 sends once, and
  // the next step with 1 sends nothing. Outside a room the count goes back to -1. The lobby's own
  // step runs last and supplies the result.
  int (*network_step)(void*);                                             // 5
  void (*set_player_name)(void*, const char*);                            // 6
  const char* (*player_name)(void*);                                      // 7
  // lobby list and addresses
  void (*refresh_lobbies)(void*);                                         // 8
  int (*lobby_count)(void*);                                              // 9
  int (*lobby_row)(void*, int, LobbyRow*);                                // 10
  int (*local_address)(void*, char*, size_t);                             // 11
  int (*public_address)(void*, char*, size_t);                            // 12
  // the lobby
  int (*create_lobby)(void*, const char* name, char* endpoint, const char* password, const UserSettings* settings,
                      int lan, int seats);                                // 13
  int (*join_lobby)(void*, const char* lobby_id, const char* password, char* bind_endpoint);  // 14
  int (*leave_lobby)(void*);                                              // 15
  int (*in_lobby)(void*);                                                 // 16
  int (*is_host)(void*);                                                  // 17
  int (*member_count)(void*);                                             // 18
  int (*member_row)(void*, int, LobbyMember*);                            // 19
  int (*move_seat)(void*, int from, int to);                              // 20
  int (*own_ready)(void*);                                                // 21
  // Needs a non-empty game name in the lobby client as well as ready members, so a room where
  // everyone is ready but no game is named still gives 0.
  int (*all_ready)(void*);                                                // 22
  // Any nonzero value means ready. Becoming ready first selects the BIOS from bios.cfg and
  // publishes the mod offer; withdrawing skips both. Either way the count of unusable mods is
  // stored before the ready message is sent, as -1 when not in a lobby.
  int (*set_ready)(void*, int);                                           // 23
  int (*start_match)(void*, const UserSettings*);                         // 24
  int (*launch_ready)(void*);                                             // 25
  void (*reset_session)(void*);                                           // 26
  int (*launch_from_lobby)(void*, NetplayLaunchSettings*);                // 27
  int (*local_address_row)(void*, int, HostLocalAddressRow*);             // 28
  int (*kick_seat)(void*, int);                                           // 29
  const char* (*launch_status)(void*);                                    // 30
  void (*clear_launch_status)(void*);                                     // 31
  // rules
  int (*input_delay)(void*);                                              // 32
  int (*set_input_delay)(void*, int);                                     // 33
  int (*force_input_relay)(void*);                                        // 34
  int (*set_force_input_relay)(void*, int);                               // 35
  int (*seat_count)(void*);                                               // 36
  int (*force_turn)(void*);                                               // 37
  int (*set_force_turn)(void*, int);                                      // 38
  int (*rollback)(void*);                                                 // 39
  int (*set_rollback)(void*, int);                                        // 40
  int (*input_prediction)(void*);                                         // 41
  int (*set_input_prediction)(void*, int);                                // 42
  int (*multitap_analog)(void*);                                          // 43
  int (*set_multitap_analog)(void*, int);                                 // 44
  // Also 1 while a connection attempt is still running, when slot 4 can still give 0.
  int (*connection_active)(void*);                                        // 45
  // mods (filled only with the mod system)
  int (*own_mod_offer_count)(void*);                                      // 46
  int (*needed_mod)(void*, int, LobbyNeededMod*);                         // 47
  // With the mod system the slot is present but its function returns null every time, so a
  // non-null slot does not promise a text. Slot 49 likewise answers -1 every time.
  const char* (*reserved48)(void*);                                       // 48
  int (*reserved49)(void*);                                               // 49
  void (*mod_download_cancel)(void*);                                     // 50
  int (*mod_download_progress)(void*);  // 0..100, -1 none                // 51
  int (*mod_transfer_error)(void*, char*, size_t);                        // 52
  // Placeholders that are never assigned and so stay null. They keep republish_mod_plan at word
  // 56; dropping one would shift every later slot.
  HostOpsAbsent absent53, absent54, absent55;                             // 53-55
  void (*republish_mod_plan)(void*);                                      // 56
  int (*lobby_mod_count)(void*);                                          // 57
  int (*lobby_mod)(void*, int, HostLobbyModInfo*);                        // 58
  // The same function supplies the count that set_ready and network_step store for the room, so a
  // page asking here uses the same rule as the members' rows.
  int (*lobby_mods_unusable)(void*);                                      // 59
  int (*mod_download_all)(void*);                                         // 60
  int (*mod_downloads_allowed)(void*);                                    // 61
  int (*mod_download_row)(void*, int);  // 0 started, -2 one already runs // 62
  int (*mod_row_progress)(void*, int);  // 0..100, -2 failed, -1 none     // 63
  // seats, spectators, cards and chat
  int (*request_seat_move)(void*, int);                                   // 64
  int (*ask_for_seat)(void*, int);                                        // 65
  int (*swap_question)(void*, char*, size_t, int*);                       // 66
  int (*swap_answer)(void*, int);                                         // 67
  int (*swap_state)(void*);                                               // 68
  void (*clear_swap_state)(void*);                                        // 69
  int (*allow_spectators)(void*);                                         // 70
  int (*set_allow_spectators)(void*, int);                                // 71
  int (*spectators_allowed)(void*);                                       // 72
  int (*spectator_limit)(void*);                                          // 73
  int (*spectator_count)(void*);                                          // 74
  int (*spectator_relay)(void*);                                          // 75
  int (*spectator_slot)(void*, int);                                      // 76
  int (*offer_memory_cards)(void*, int offer, int share);                 // 77
  int (*guest_memory_card)(void*);                                        // 78
  int (*set_guest_memory_card)(void*, int);                               // 79
  int (*send_lobby_chat)(void*, const char*);                             // 80
  int (*lobby_chat_count)(void*);                                         // 81
  int (*lobby_chat_line)(void*, int, HostChatLine*);                      // 82
  int (*may_change_rules)(void*);                                         // 83
  int (*online_player_count)(void*);                                      // 84
  int (*online_player)(void*, int, HostOnlinePlayer*);                    // 85
  int (*send_game_chat)(void*, const char*);                              // 86
  int (*game_chat_count)(void*);                                          // 87
  int (*game_chat_line)(void*, int, HostChatLine*);                       // 88
  HostOpsAbsent absent89;                                                 // 89
  // account
  int (*account_flag)(void*);                                             // 90
  int (*account_sign_in)(void*);                                          // 91
  int (*account_state)(void*);                                            // 92
  // The pointer leads into a string kept for this slot alone. A second call replaces it, so copy
  // the text first; calling slots 94 or 95 leaves it intact, since each has its own string.
  const char* (*account_player_id)(void*);                                // 93
  const char* (*account_handle)(void*);                                   // 94
  const char* (*account_error)(void*);                                    // 95
  int (*account_revoke)(void*);                                           // 96
  // A null handle is passed on as an empty string.
  int (*account_set_handle)(void*, const char*);                          // 97
  // moderation and automatch
  int (*send_report)(void*, const char* const* message_ids, int count, const char* reason, const char* note);  // 98
  int (*set_blocks)(void*, const char*);                                  // 99
  int (*set_lobby_mode)(void*, int);                                      // 100
  int (*automatch_rulesets)(void*);                                       // 101
  int (*automatch_ruleset_count)(void*);                                  // 102
  int (*automatch_ruleset)(void*, int, HostAutomatchRuleset*);            // 103
  int (*automatch_queue)(void*, const char*);                             // 104
  int (*automatch_cancel)(void*);                                         // 105
  int (*automatch_state)(void*);                                          // 106
  int (*automatch_seconds)(void*);                                        // 107
  int (*automatch_pool)(void*);                                           // 108
  int (*automatch_offer)(void*, HostAutomatchOffer*);                     // 109
  // Any nonzero answer is passed on as 1, and 0 declines.
  int (*automatch_accept)(void*, int);                                    // 110
  const char* (*automatch_error)(void*);                                  // 111
  // the room's connection type (the host chooses; a member sees the host's choice)
  int (*connection_type_count)(void*);                                    // 112
  const char* (*connection_type_name)(void*, int);                        // 113
  int (*connection_type)(void*);                                          // 114
  int (*set_connection_type)(void*, int);                                 // 115
  HostOpsAbsent absent116, absent117;                                     // 116-117
  // The text itself decides the route: if it is recognized as a LAN handoff the LAN launch runs,
  // otherwise the online one. The error buffer and its size go unchanged to whichever is chosen.
  int (*accept_launch_record)(void*, const char*, char*, size_t);         // 118
  int (*host_relays)(void*);                                              // 119
  int (*set_host_relays)(void*, int);                                     // 120
  int (*connection_status)(void*, char*, size_t);                         // 121
  HostOpsAbsent absent122;                                                // 122
  int (*host_relay_over_ice)(void*);                                      // 123
  int (*set_host_relay_over_ice)(void*, int);                             // 124
};
// Checks four positions and the total of 125 words, the user word plus 124 slots, which is 1000
// bytes with 8-byte pointers. An added or removed member fails the build, but two swapped
// neighbours such as 50 and 51 keep every checked offset, so match the order to the slot numbers
// by hand.
static_assert(offsetof(HostOps, lobby_url) == 1 * sizeof(void*) &&
                  offsetof(HostOps, needed_mod) == 47 * sizeof(void*) &&
                  offsetof(HostOps, absent89) == 89 * sizeof(void*) &&
                  offsetof(HostOps, set_host_relay_over_ice) == 124 * sizeof(void*) &&
                  sizeof(HostOps) == 125 * sizeof(void*),
              "HostOps slot n sits at offset n * sizeof(void*)");

// The program's table: slots 1-45 are fixed; host_ops_fill_dynamic writes the others (46-52
// and 56-61 only with the mod system).
HostOps* host_ops();
// Until the first call, slots 46 and up are null. It may be called again with another value: false
// clears the mod slots, 62 and 63 included, and turns lobby mod fetching off with them. The slots
// from 64 on are written whatever the flag says, apart from the absent ones.
void host_ops_fill_dynamic(bool mods_enabled);
// Slot n (1..124) as a raw pointer, null when absent (tests and the launcher's feature checks).
void* host_ops_slot(const HostOps* ops, int n);
