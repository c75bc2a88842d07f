// The online lobby client: one process-wide record of everything the client knows about its
// lobby server, the lobby it sits in and the match it is about to start, fed by one WebSocket
// connection carrying JSON text messages. The launcher or frame thread drives it through
// lobby_pump; the connect thread only publishes its result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "netplay/lobby_ops.h"  // TurnCredentials and the signal ring the match start reads

struct KnetIceLink;
struct KnetHostEndpointStatus;
struct KnetHostIceStats;

// ---- records ---------------------------------------------------------------------------------

struct LobbyIdentity {
  char player_id[40];
  char display_name[64];
  char server_host[128];
  int32_t server_port;
  char path[128];
  char server_peer[64];  // numeric address of the connected server (or the hand-off's)
};

struct LobbyListEntry {
  char lobby_id[40];
  char name[64];
  char game_name[64];
  char game_version[64];
  int32_t player_count;
  int32_t max_slots;
  int32_t has_password;
  char host_endpoint[64];
  char lan_endpoints[4][64];
  int32_t lan_count;
  int32_t rtt_ms;  // -1 until measured
  char host_country[4];
  int32_t allow_spectators;
  int32_t max_spectators;
  int32_t spectator_count;
};

struct OnlinePlayerEntry {
  char display_name[64];
  char country[4];
  char lobby_id[40];
  char lobby_name[64];
  int32_t hosting;
  char tag[12];
  char game_name[64];
  char account[40];
};

struct LobbyMember {
  int32_t slot;
  char player_id[40];
  char display_name[64];
  int32_t ready;
  int32_t kind;  // 0 player, 1 spectator
  int32_t bios_present, can_openbios, can_scph1001, prefer_openbios;
  uint32_t retail_crc;
  int32_t memcard_present, has_card, share;
  char country[4];
  char account[40];
  char path[8];
  int32_t path_fresh;
  // Filled when the row is read (not carried by the server's messages).
  int32_t host;    // the lobby's host
  int32_t local;   // this instance's player
  int32_t rtt_ms;  // measured round trip to this member, -1 unknown
  // The member's own account of the lobby's mods (sent with its ready state): known, and how
  // many of the offered packages it cannot use (not installed, another version, a problem).
  int32_t mod_known;
  int32_t mods_missing;
  // ...and how many files the lobby's mods still need it to select, with the features that need
  // them (";"-separated "package/feature").
  int32_t files_missing;
  char missing_files[256];
};

struct ChatLine {
  char from_player_id[40];
  char from[64];
  char text[256];
  char mid[40];
  char from_account[40];
  int32_t mine;
  int32_t system;
  uint32_t seq;
};

struct LobbyModEntry {
  char id[96];
  char ver[32];
  char name[64];
  char feats[384];
  int32_t builtin;
  uint32_t size;
  // The SHA-256 (64 lower-case hexadecimal digits) of the package archive the host serves for
  // this entry; empty when it serves none. A member installs a downloaded archive only when its
  // bytes have exactly this digest and `size`.
  char sha256[65];
};

constexpr int kLobbyMaxMods = 12;

struct LobbyMatchCaps {
  int32_t present;
  int32_t aspect_num, aspect_den;
  int32_t turbo_loads, bios_hle, fast_boot, auto_skip_fmv;
  int32_t input_delay, input_prediction;
  int32_t force_input_relay, relay_host, relay_via_ice;
  int32_t force_turn, rollback, multitap_analog, guest_memcard, guest_memcard_active;
  char language[16];
  char session_bios[16];
  uint32_t session_bios_crc;
  char mod_plan_fp[72];
  int32_t mod_count;
  LobbyModEntry mods[kLobbyMaxMods];
};

struct LobbyBiosOffer {
  int32_t present, can_openbios, can_scph1001, prefer_openbios;
  uint32_t retail_crc;
};
struct LobbyMemcardOffer {
  int32_t present, has_card, share;
};
struct LobbyModOffer {
  int32_t kind;  // 0: no offer
  int32_t count;
  LobbyModEntry mods[kLobbyMaxMods];
};

struct LobbyLaunchRecord {
  int32_t active;
  char lobby_id[40];
  int32_t session_id;
  int32_t local_slot;
  char host_endpoint[64];
  char guest_endpoint[64];
  char bind_endpoint[64];
  char peer_endpoint[64];
  int32_t player_count, max_slots;
  int32_t own_is_spectator, allow_spectators, max_spectators, spectator_count;
  int32_t spectator_slot_base, spectator_relay_base, host_spectates;
  int32_t transport_host, transport_ice, relay_via_ice_hub;
  char status[192];
  // The match's key from the launch message: the datagrams of the match are authenticated with it.
  // Never logged.
  uint8_t match_key[32];
  int32_t match_key_set;
};

constexpr int kLobbyMaxMembers = 12;
constexpr int kLobbyMaxListed = 32;
constexpr int kLobbyMaxPlayers = 64;
constexpr int kLobbyChatLines = 64;
constexpr int kLobbyQueueEntries = 8;
// The largest text any sender builds (set_blocks); a longer text is refused, never cut.
constexpr size_t kLobbyQueueText = 10560;
// Server frames are read whole up to the 16-bit length limit (a lobby_list of 32 full entries
// needs about 50 KB).
constexpr size_t kLobbyFrameBuffer = 65535 + 4;
constexpr size_t kLobbyUpgradeBuffer = 4096;

struct LobbyClient {
  // connection
  int fd;
  int32_t connected;  // TCP connected and upgrade request sent
  int32_t open;       // upgrade answered; frames may be sent
  int32_t greeted;    // the hello went out on this connection: the queued texts follow it
  LobbyIdentity id;
  char upgrade[kLobbyUpgradeBuffer];
  size_t upgrade_fill;
  uint8_t frames[kLobbyFrameBuffer];
  size_t frame_fill;
  char ws_key[32];  // the key of the last upgrade request
  // lists
  LobbyListEntry lobbies[kLobbyMaxListed];
  int32_t lobby_count;
  OnlinePlayerEntry players[kLobbyMaxPlayers];
  int32_t player_count;
  // own lobby
  int32_t in_lobby, is_host;
  char host_player_id[40];
  char local_bind[64];
  char game_name[64];
  char game_version[64];
  char disc_fp[65];
  LobbyLaunchRecord launch;
  LobbyMember members[kLobbyMaxMembers];
  int32_t member_count;
  int32_t own_ready, all_ready, launch_accepted;
  LobbyMatchCaps view;
  LobbyModOffer mod_offer;
  LobbyModEntry need_mods[kLobbyMaxMods];
  int32_t need_mods_count, need_mods_can_transfer;
  LobbyBiosOffer bios_offer;
  LobbyMemcardOffer memcard_offer;
  // seat swap
  int32_t ask_pending;
  char asker_player_id[40];
  char asker_name[64];
  int32_t asker_from_slot;
  int32_t swap_state;  // 0 none, 1 requested, 2 accepted, -1 declined
  // chat
  ChatLine chat[kLobbyChatLines];
  int32_t chat_head, chat_count;
  uint32_t chat_seq;
  ChatLine server_chat[kLobbyChatLines];
  int32_t server_chat_head, server_chat_count;
  uint32_t server_chat_seq;
  // outgoing queue
  char queue[kLobbyQueueEntries][kLobbyQueueText];
  int32_t queue_count;
  int32_t match_started;
  uint32_t update_count;  // room updates taken since the client started (each lobby_update counts)
  int32_t seat_rtt[12];
  uint64_t next_rtt_ping_ms;
  // create settings
  int32_t create_max_slots;
  int32_t create_allow_spectators;
  int32_t can_spectate;
  int32_t host_ice_relay_wanted;
};

// ---- state and accessors -----------------------------------------------------------------------

LobbyClient& lobby_client();
// Zeroes the record except player id, display name, game name and version, and the disc
// fingerprint; socket -1, RTT table -1.
void lobby_client_reset();
// Everything back to a fresh process (tests).
void lobby_client_reset_all();

const LobbyIdentity& lobby_client_identity();
const char* lobby_display_name();
void lobby_set_display_name(const char* name);
void lobby_set_game(const char* name, const char* version);
const char* lobby_game_version();
void lobby_set_disc_fp(const char* text);
const char* lobby_disc_fp();
int lobby_in_lobby();
int lobby_is_host();
const char* lobby_host_player_id();
int lobby_list_count();
int lobby_list_entry(int index, LobbyListEntry* out);
int lobby_player_count();
int lobby_player_entry(int index, OnlinePlayerEntry* out);
int lobby_member_count();
int lobby_member_row(int index, LobbyMember* out);
int lobby_member_slot_of(const char* player_id);
int lobby_row_is_host(const LobbyMember* row);
int lobby_own_ready();
int lobby_all_ready();
int lobby_slot_rtt(int slot);
int lobby_slot_valid(int slot);
int lobby_spectator_slot_base();
int lobby_spectator_slot(int index);
int lobby_spectator_relay_slot();
int lobby_allow_spectators();
int lobby_max_spectators();
int lobby_spectator_count();
int lobby_own_is_spectator();
void lobby_set_allow_spectators(int flag);
int lobby_allow_spectators_setting();
void lobby_set_max_slots(int count);
void lobby_set_can_spectate(int flag);
int lobby_chat_count();
int lobby_chat_line(int index, ChatLine* out);
int lobby_server_chat_count();
int lobby_server_chat_line(int index, ChatLine* out);
void lobby_chat_clear();
void lobby_set_status_text(const char* text);
int lobby_swap_ask_pending(char* name, size_t size, int* from_slot);
int lobby_swap_state();
void lobby_swap_state_ack();
// PSX_NET_LOBBY_URL when set and non-empty, else the default server URL.
const char* lobby_url();
// The default lobby server URL (a setting; ws://127.0.0.1:8765/ unless changed).
void lobby_set_default_url(const char* url);

// Switches the UDP probes (lobby list, automatch) off for the fuzz harnesses, whose inputs name
// arbitrary endpoints; on by default.
void lobby_set_probes_allowed(int flag);
int lobby_probes_allowed();

// ---- transport ----------------------------------------------------------------------------------

// Parses a lobby URL into the server host, port and path. 0; -1 for "wss://" or no host.
int lobby_parse_url(const char* url, int* port, char* path, size_t path_size);
int lobby_connect(const char* url);
void lobby_close();
int lobby_connected();
int lobby_connect_busy();
// One pump step (receiving, completing the connection, probe answers). Returns 0.
int lobby_pump();
// The ICE signal queue the match reads: emptied (the listening flag stays), and kept or not.
void lobby_ice_signal_reset();
void lobby_ice_signal_listen(int flag);
// The host endpoint driver's and the host ICE path's status: 1 when their first field is set.
int lobby_host_endpoint_stats(KnetHostEndpointStatus* out);
int lobby_host_path_stats(KnetHostIceStats* out);
// The match takes over the game port: the driver's sockets close.
void lobby_host_endpoint_close();
// Opens, aims or keeps the UDP ping socket between the two players.
void lobby_rtt_socket_update();
// Publishes the host's lobby on the LAN beacon when its bind address is private; else closes it.
void lobby_lan_beacon_publish();
// Frames of the frame buffer: complete text frames are dispatched, pings answered with pongs.
void lobby_parse_frames();
int ws_send_text(int fd, const char* text, int mask);
// Sends one masked control frame (a pong: 0x8A) with at most 125 payload bytes; 0 when sent.
int ws_send_control(int fd, uint8_t opcode, const uint8_t* payload, size_t length);
// Builds a frame header (2, 4 or 8 bytes with the mask) for a payload of length bytes; the header
// length, or -1 above 0xFFFF.
int ws_frame_header(size_t length, const uint8_t* mask, uint8_t* out);

// ---- the match program's channel ---------------------------------------------------------------

// Kept at an accepted launch: the room, this player's id, the server and the attach proof (the
// match key itself is not kept here).
void lobby_match_channel_arm();
// Connects to the armed launch's lobby server and attaches to its room, pumping for at most
// wait_ms: 1 attached, 0 nothing armed, -1 with the reason in `why`.
int lobby_match_channel_open(uint32_t wait_ms, char* why, size_t size);
// The server's answer to the attach: "attached" (1) or the "bad_attach" error (0).
void lobby_match_channel_message(int attached);

// ---- helpers ------------------------------------------------------------------------------------

int lobby_split_endpoint(const char* text, char* host, size_t host_size, int* port);
int lobby_endpoint_without_port(const char* text);
void lobby_lan_key(const LobbyListEntry* entry, char* out);
void lobby_udp_ping();
int lobby_input_relay_inferred();
int lobby_session_bios(char* name, size_t name_size, uint32_t* crc, char* reason, size_t reason_size);
void lobby_raise_seat_rtt(const char* player_id, int rtt_ms);
// "a.b.c.d" with four parts of at most 255 and nothing after.
int lobby_dotted_quad(const char* text, uint32_t* out);
int lobby_ipv4_private(const char* host);
int lobby_loopback_text(const char* host);
int endpoint_is_public_ipv4(const char* text);

// ---- outgoing -----------------------------------------------------------------------------------

// Queues a ready text (flushing when open): -1 unless connected and in a lobby.
int lobby_send_or_queue(const char* text);
// Queues a text and flushes when open: -1 when it is longer than a queue entry holds.
int lobby_queue_text(const char* text);
void lobby_flush_queue();
int lobby_send_hello();
int lobby_send_list();
int lobby_refresh_list();
int lobby_send_create(const char* name, const char* game_name, const char* game_version, const char* password,
                      const char* host_bind, const LobbyMatchCaps* caps);
int lobby_send_join(const char* lobby_id, const char* password, const char* guest_bind);
int lobby_leave();
int lobby_send_kick(int slot);
int lobby_send_move(int from, int to);
int lobby_send_seat_move(int to);
int lobby_send_seat_swap_request(int target);
int lobby_send_seat_swap_answer(int accept);
int lobby_send_chat(const char* text);
int lobby_send_server_chat(const char* text);
int lobby_send_ready(int ready);
int lobby_send_match_caps(const LobbyMatchCaps* caps);
int lobby_send_start(const LobbyMatchCaps* caps);
int lobby_send_signal(const char* to_player, int type, int flag, const char* text);
int lobby_send_host_signal(int type, int flag, const char* text);
int lobby_send_blocks(const char* accounts);
int lobby_send_turn_request();
int lobby_send_chat_report(const char* const* message_ids, int count, const char* reason, const char* note);

// ---- incoming -----------------------------------------------------------------------------------

void lobby_dispatch(const char* text);

// ---- match caps, mods, offers -------------------------------------------------------------------

void lobby_caps_defaults(LobbyMatchCaps* caps);
int lobby_match_caps(char* buffer, size_t size, const LobbyMatchCaps* caps);
// The caps of a start: as lobby_match_caps, but the host relay goes over ICE only when
// caps->relay_via_ice says the waiting room's links are there to take over.
int lobby_start_caps(char* buffer, size_t size, const LobbyMatchCaps* caps);
// Reads a match-caps object text into caps (defaults first, present = 1); 0 for text that is no
// JSON object.
int lobby_parse_match_caps(const char* text, LobbyMatchCaps* caps);
void lobby_read_match_caps(const char* message);
int lobby_match_caps_doc(char* buffer, size_t size, const LobbyMatchCaps* caps);
int lobby_match_caps_read_doc(const char* text, LobbyMatchCaps* caps);
void lobby_set_view(const LobbyMatchCaps* caps);
const LobbyMatchCaps& lobby_view();
int lobby_parse_mods(const char* text, const char* key, LobbyModEntry* entries);
int lobby_format_mods(char* buffer, const LobbyModEntry* entries, int count);
void lobby_set_bios_offer(const LobbyBiosOffer* offer);
const LobbyBiosOffer& lobby_bios_offer();
void lobby_set_memcard_offer(const LobbyMemcardOffer* offer);
const LobbyMemcardOffer& lobby_memcard_offer();
// The count of the lobby's offered mods this machine cannot use, sent with every ready message
// from now (-1: not sent).
void lobby_set_mods_missing(int count);
int lobby_mods_missing();
// The files this machine still has to select for the lobby's mods (count and ";"-separated
// "package/feature" refs), sent with the mod state; a text of other characters is not sent.
void lobby_set_mod_files_missing(int count, const char* refs);
int lobby_mod_files_missing();
const char* lobby_mod_files_refs();
int lobby_format_ready(int ready, char* buffer, size_t size);
int lobby_format_start(const LobbyMatchCaps* caps, char* buffer, size_t size);
// The host program's mod plan for the caps a hosting client sends (create, set_match_caps,
// start): the hook fills their mod part (fingerprint and list) from the features it has enabled;
// 0 with the reason when they cannot be offered, the mod part then empty. Without a hook the caps
// go as given. lobby_host_fill_mods runs it, printing "corvael: cannot publish lobby mod plan: %s".
void lobby_set_host_mods_hook(int (*fill)(LobbyMatchCaps* caps, char* why, size_t size));
int lobby_host_fill_mods(LobbyMatchCaps* caps, char* why, size_t size);
void lobby_set_mod_offer(const LobbyModOffer* offer);
const LobbyModOffer& lobby_mod_offer();
int lobby_need_mods_count();
int lobby_need_mods_entry(int index, LobbyModEntry* out);
void lobby_set_host_ice_relay(int flag);
int lobby_host_ice_relay_wanted();
int lobby_host_ice_relay_available();
// The hosting client's waiting room has a completed ICE link to every other player (a start may
// then relay over them).
int lobby_host_ice_links_ready();
// Another player's row says no link to it came up, not even through the relay.
int lobby_host_ice_link_failed();
// 0 once the connected server said it offers no TURN relay, else 1.
int lobby_server_offers_turn();
int lobby_bios_agree_text(char* name, size_t name_size, uint32_t* crc, char* reason, size_t reason_size);

// ---- mod transfer ------------------------------------------------------------------------------

// A member fetches an offered package archive from the room's host through the lobby server, one
// chunk at a time: it asks for the bytes from an offset, the host answers with at most
// kLobbyModChunk bytes of them (or a refusal text), and the member asks for the next. The server
// passes a request only to the room's host and an answer only from the host to a member of the
// same room; the member takes answers only from the host it knows.
constexpr size_t kLobbyModChunk = 32768;
struct LobbyModFetch {
  char from_player_id[40];
  char id[96];
  char ver[32];
  uint32_t offset;
};
struct LobbyModData {
  char from_player_id[40];
  char id[96];
  char ver[32];
  uint32_t offset, total;
  char error[256];  // the host's refusal, empty with data
  const uint8_t* data;
  size_t size;
};
// The host's and the member's sides, called from the pump (null: the message is dropped).
void lobby_set_mod_transfer_hooks(void (*on_fetch)(const LobbyModFetch*), void (*on_data)(const LobbyModData*));
// 0 sent; -1 not in a lobby, not connected, or a text that cannot be built.
int lobby_send_mod_fetch(const char* id, const char* ver, uint32_t offset);
int lobby_send_mod_data(const char* to_player_id, const char* id, const char* ver, uint32_t offset, uint32_t total,
                        const uint8_t* data, size_t size);
int lobby_send_mod_refusal(const char* to_player_id, const char* id, const char* ver, const char* text);
// Strict Base64 (RFC 4648 alphabet, padding required): false for anything else or more than cap bytes.
bool lobby_base64_decode(std::string_view text, uint8_t* out, size_t cap, size_t* size);

// ---- automatch ----------------------------------------------------------------------------------

struct AutomatchRuleset {
  char id[48];
  char label[64];
  char caps_summary[128];
  char game_version[64];
  int32_t max_slots;
};

struct AutomatchFound {
  char opponent_handle[64];
  char opponent_discord[64];
  char opponent_country[4];
  char ruleset_id[48];
  char ruleset_label[64];
  int32_t est_rtt_ms;
  int32_t accept_secs;
  int32_t secs_left;
};

enum AutomatchStateKind : int { kAutomatchIdle = 0, kAutomatchQueued, kAutomatchFound, kAutomatchAccepted, kAutomatchFailed };

int automatch_request_rulesets();
int lobby_automatch_rulesets_ready();
int automatch_ruleset_count();
int automatch_ruleset(int index, AutomatchRuleset* out);
int lobby_automatch_queue(const char* ruleset_id, int mods_enabled, const char* exemptions);
int automatch_cancel();
int automatch_accept(int accept);
int automatch_state();
int automatch_queued_secs();
int automatch_pool();
const char* automatch_fail_text();
int automatch_was_found_in_lobby();
int automatch_found_info(AutomatchFound* out);
void automatch_fail(const char* text);
void automatch_reset();

// ---- launch -------------------------------------------------------------------------------------

constexpr int kIceHandoverSeats = 8;
struct IceHandoverSeat {
  int32_t slot;
  char player_id[40];
  KnetIceLink* link;
};

const LobbyLaunchRecord& lobby_launch_record();
int lobby_launch_pending();
void lobby_launch_clear();
void lobby_match_end();
// A match of the room ended and the room stays for the next one: the launch is over, the room's
// links are built again for the next start, and every member (this one too) counts as not ready
// until the server's next update says who is back (the server drops every ready flag at a start).
void lobby_return_to_room();
// Room updates taken so far (a change says the server spoke of the room since).
uint32_t lobby_update_count();
void lobby_compute_match_endpoints();
int ice_handover_take_hub(IceHandoverSeat* out, int capacity);
KnetIceLink* ice_handover_take_guest();
const char* ice_handover_error();
void ice_handover_discard();
int ice_handover_pending();
int ice_handover_is_hub();
void lobby_ice_free(KnetIceLink* link);
int lobby_read_handoff_identity(const char* text, char* error, size_t size);
int lobby_handoff_seat(const char* text, char* error, size_t size);
int lobby_handoff_launch(const char* text, char* error, size_t size);
// "the lobby at ws://host:port/path (room id)", for messages about the launch.
void lobby_describe(char* out, size_t size);
// Match keys: 64 hexadecimal digits in texts (false, key zeroed, for anything else), a fresh
// random key (false without a random source).
bool lobby_match_key_from_hex(const char* hex, uint8_t key[32]);
void lobby_match_key_hex(const uint8_t key[32], char hex[65]);
bool lobby_new_match_key(uint8_t key[32]);
int lobby_handoff_done();
int lobby_handoff_field(const char* text, const char* key, char* out, size_t size);

// ---- lobby-list probe ---------------------------------------------------------------------------

void lobby_list_ping(int force);
int lobby_list_probe_running();
int lobby_list_probe_rows();
// The candidate endpoints of one listed lobby (at most 5), given the LAN endpoint a beacon gave
// (or null) and this machine's private addresses: their count.
int lobby_list_candidates(const LobbyListEntry* entry, const char* beacon_endpoint, const char* const* own_private,
                          int own_count, char out[5][64]);
