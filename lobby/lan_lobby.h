// The serverless LAN lobby: one instance hosts a lobby of 2 to 8 seats, others find it by UDP
// broadcast, join it, chat, move seats, agree on the session BIOS and memory cards and start the
// match together. Every message is one UDP datagram of plain text tagged "QUIB" and a generation
// digit. A host keeps its lobby in the lobby file "netplay_lan_lobby.txt" (a guest on the same
// machine shares it); a guest that joined over the network mirrors the host's seat table in memory.
//
// All state belongs to one LanLobbyState. The program has one; tests make more and pick the one the
// calling thread uses with lan_use_state, so that a host and its guests run in one process.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct UserSettings;
struct BiosOffer;

constexpr int kLanMaxSeats = 8;
constexpr int kLanBrowseEntries = 16;
constexpr int kLanChatLines = 64;
constexpr int kLanFirstPort = 7777;
constexpr int kLanPortCount = 32;
// Texts a JOIN may claim: longer names and ids are cut.
constexpr size_t kLanNameMax = 63;
constexpr size_t kLanIdMax = 47;

// ---- the lobby record and its file -----------------------------------------------------------------

struct LanLobbyRecord {
  std::string lobby_name;
  std::string system_name;
  std::string host_endpoint;  // "a.b.c.d:port"; a record counts as loaded only when non-empty
  std::string host_player_name;
  std::string peer_name;
  std::string password;  // travels and is stored in clear; never logged
  bool started = false;
  int32_t host_seat = 0;
  int32_t seat_count = 2;
  uint32_t start_generation = 1;  // never 0
  std::string seat_names[kLanMaxSeats];
  std::string seat_ids[kLanMaxSeats];
  std::string caps_text;
};

void lan_lobby_record_init(LanLobbyRecord* r);
void lan_lobby_normalize(LanLobbyRecord* r);
void lan_lobby_copy(LanLobbyRecord* dst, const LanLobbyRecord& src);
void lan_lobby_destroy(LanLobbyRecord* r);
// Moves the record into the live record; the source is left with empty texts.
void lan_publish_state(LanLobbyRecord* r);
int lan_find_seat_by_id(const LanLobbyRecord& r, const char* id);
int lan_find_seat_by_name(const LanLobbyRecord& r, const char* name);
std::string lan_unique_player_name(const LanLobbyRecord& r, const char* wanted, int excluded_seat);
int lan_seat_player(LanLobbyRecord* r, const char* id, const char* wanted_name);
int lan_named_seats(const LanLobbyRecord& r);

// The file layout, one field a line (the readers behind lan_lobby_load and lan_lobby_save).
// Reading returns whether host_endpoint ended up non-empty; it never fails on content.
bool lan_lobby_read_text(LanLobbyRecord* r, const char* data, size_t size);
std::string lan_lobby_write_text(const LanLobbyRecord& r);

// From the live record or the lobby file; true when loaded with an endpoint.
bool lan_lobby_load(LanLobbyRecord* r);
// Normalises a copy, then writes the live record or publishes the file whole (temporary file of
// mode 0600, then rename). False with the reason in *error (when given) on failure.
bool lan_lobby_save(const LanLobbyRecord& r, std::string* error = nullptr);
std::string lan_lobby_file_path();
// Tests and tools: another lobby file for the calling thread's state (empty: the default).
void lan_set_lobby_file_path(const char* path);
// Exit handler: when this process hosts, removes the lobby file and clears the host role.
void lan_remove_lobby_file();
// Test hook called between writing the temporary file and renaming it (null: none).
void lan_set_save_hook(void (*hook)());

// Holds the advisory lock of the lobby file for a load, change and save. Nests; bounded wait.
class LanFileLock {
 public:
  LanFileLock();
  ~LanFileLock();
  bool held() const { return held_; }
  LanFileLock(const LanFileLock&) = delete;
  LanFileLock& operator=(const LanFileLock&) = delete;

 private:
  bool held_ = false;
};

// ---- per-seat setup records ------------------------------------------------------------------------

struct LanSeatBios {
  int32_t valid, prefer_openbios, can_openbios, can_scph1001;
  uint32_t retail_crc;
};
struct LanSeatMemcard {
  int32_t valid, has_card, share;
};
struct LanSwapAsk {
  int32_t pending;
  char asker_id[48];
  char asker_name[64];
  int32_t asker_seat;
};
struct LanMemcardOffer {
  int32_t valid, has_card, share;
};

void lan_seat_bios_reset(int seat);
// Empties a guest's seat of the record (name, id, BIOS and card offers; the match not started)
// and saves the record; false when it could not be saved.
bool lan_seat_free(LanLobbyRecord* r, int seat);
void lan_seat_bios_set(int seat, int prefer_openbios, int can_openbios, int can_scph1001, uint32_t crc);
const LanSeatBios& lan_seat_bios(int seat);
const LanSeatMemcard& lan_seat_memcard(int seat);

// ---- rules -----------------------------------------------------------------------------------------

// A rollback room's input delay until the host chooses one: a tick above the least a rollback
// match plays with (2), a margin for the Wi-Fi links a LAN often has. A delay room starts at
// kLobbyDelayModeDelay.
constexpr int32_t kLobbyRollbackDelay = 3;
constexpr int32_t kLobbyDelayModeDelay = 6;

struct LobbyRules {
  int32_t input_delay = kLobbyRollbackDelay;  // 2..20
  int32_t input_prediction = 10;  // 2..16
  int32_t rollback = 1;
  int32_t multitap_analog = 1;
  int32_t force_input_relay = 0;
  int32_t force_turn = 0;
  int32_t host_relay = 1;
  int32_t host_ice_relay = 1;
  int32_t guest_memcard = 1;
  int32_t delay_chosen = 0;  // the host set the input delay: switching rollback keeps it
};
LobbyRules& lobby_rules();
// Switches the host application sets once at start-up (neutral values until it does).
extern int lobby_caps_mode;
extern int game_max_players;

int lan_lobby_set_delay(void* user, int value);
int lan_lobby_set_prediction(void* user, int value);
int lan_lobby_set_rollback(void* user, int value);
int lan_lobby_set_multitap_analog(void* user, int value);
int lan_lobby_set_force_input_relay(void* user, int value);
int lan_lobby_set_force_turn(void* user, int value);
int lan_lobby_set_host_relay(void* user, int value);
int lan_lobby_set_host_ice_relay(void* user, int value);
int lan_lobby_rules_changed(void* user);
void lan_lobby_mod_plan(const UserSettings* settings);

// ---- texts of the protocol ---------------------------------------------------------------------------

int parse_endpoint_port(const char* endpoint);
bool endpoint_host_part(const char* endpoint, char out[64]);
const char* lan_player_id();
// The id of a generation-1 guest: "quib1-%08x-%04x" (host-order address, port).
void lan_quib1_id(uint32_t addr_host, uint16_t port_host, char out[48]);
int lan_lobby_beacon(char out[768], const LanLobbyRecord& r);
// The host's chat relay: at most 255 bytes, line ends become blanks, other control bytes drop.
size_t lan_chat_clean(const char* text, char out[256]);

struct LanLobbyListing {
  char endpoint[64];
  char name[64];
  char system[64];
  int32_t players;
  int32_t seat_count;
  int32_t has_password;
  int32_t answer_ms;
  int32_t input_delay;
  int32_t input_prediction;
  int32_t rollback;
  uint32_t start_generation;
  uint32_t last_seen;
};
// Reads one BEACON answer from `source` into a listing; false when malformed.
bool lan_read_beacon(const char* data, size_t size, const sockaddr_in& source, uint32_t now, LanLobbyListing* out);
void lan_add_discovered_lobby(const LanLobbyListing& l);
// Replaces the entry with the same endpoint or adds one.
void lan_note_listing(const LanLobbyListing& l);
// Removes listings last heard more than 8000 ms before now (the others keep their order).
void lan_prune_listings(uint32_t now);
int lan_browse_count();
const LanLobbyListing* lan_browse_entry(int index);

// Seat table parsers: the body after the tag line, changed in place. 0 or -1.
int lan_parse_update(char* body, LanLobbyRecord* r);
int lan_parse_update_ext(char* body, LanLobbyRecord* r);
// Applies a JOIN setup tail (the text after the password line) to a seat's records.
void lan_apply_join_tail(int seat, const char* tail);
// Appends the joiner's setup tail to a JOIN text of 448 bytes.
void lan_join_setup_tail(char* text, int* length);
// QUIB3, QUIB4 and QUIB5 UPDATE of a record (normalised copy), with their lengths.
void lan_write_updates(const LanLobbyRecord& r, std::string* q3, std::string* q4, std::string* q5);

// ---- chat ring -------------------------------------------------------------------------------------

struct LanChatLine {
  char sender_id[48];
  char sender_name[64];
  char text[256];
  int32_t kind;  // 1: a system line (no filter), 0: a player's line
};
void lan_chat_append(const char* sender_id, const char* sender_name, const char* text, int kind);
void lan_send_chat(const char* a, const char* b);
int lan_chat_count();
// The line at position k (0 = oldest) and its sequence number; false when there is none.
bool lan_chat_line(int k, LanChatLine* out, uint32_t* seq);
void lan_chat_reset();

// ---- sockets, browsing and the loop ---------------------------------------------------------------

bool lan_open_socket(bool bind_port, int port);
void lan_close_socket();
void lan_send_to(const sockaddr_in& to, const char* message);
bool lan_guest_send(const char* message);
void lan_lobby_browse(int window_ms);
void lan_browse_poll();
void lan_list_file_lobby();
void lan_refresh_list();
void lan_lobby_loop();
int lobby_network_step(void* user);
// One received datagram (zero-terminated, size bytes before the zero) through the handlers of
// the current role.
void lan_handle_datagram(char* data, size_t size, const sockaddr_in& from);

// ---- lobby operations ------------------------------------------------------------------------------

int lan_lobby_create(void* user, const char* name, char* endpoint, const char* password,
                     const UserSettings* settings, int lan, int seats);
int lan_lobby_join(void* user, const char* lobby_id, const char* password, char* bind_endpoint);
int lan_lobby_start(void* user, const UserSettings* settings);
int lan_lobby_leave(void* user);
int lan_lobby_kick(void* user, int seat);
int lan_lobby_move_seat(void* user, int from, int to);
int lan_lobby_take_seat(void* user, int seat);
int lan_lobby_swap_answer(void* user, int accept);
int lan_lobby_set_guest_memcard(void* user, int flag);
int lan_lobby_set_memcard_offer(void* user, int has_card, int share);
int lan_lobby_send_seat(void* user, int seat);
int lan_lobby_send_chat(void* user, const char* text);
int lan_lobby_swap_seats(int a, int b);
int lan_lobby_swap_result(const char* answerer_id, const char* asker_id, int accept);
void lan_lobby_update(const LanLobbyRecord& r);
// Back in the room after its match (whose start closed the room's socket): the record's started
// flag is cleared so that the room does not start again by itself, the session BIOS is forgotten
// (the next START names it), a host reopens its socket on the room's port and announces the room
// again, and a guest that joined over the network reopens its socket and asks for its seat at
// once. False when this machine is in no LAN room.
bool lan_lobby_return_to_room();
// Datagrams a guest heard from its host so far: a count that moves says the host is there.
uint32_t lan_host_heard_count();
void refresh_lobby_seat_setup();
void lan_record_own_memcard_offer();
void lan_lobby_send_memcard();
void log_settled_session_bios(const char* context);

// ---- the LAN room of a launch hand-off ---------------------------------------------------------

// A launch hand-off text whose "handoff_lan" object names a LAN lobby:
//   {"handoff_lan":{"lobby":"lan:a.b.c.d:port","host":true,"seats":2,"name":"...","password":"...",
//                   "player_name":"...","input_delay":6,"rollback":false,"wait_s":120}}
// The host hosts the lobby on that address, waits until every seat is taken and starts the match
// (its PLAY); a guest (host false or absent) joins it, asking again while the host is not up, and
// waits for the START. Then the pending LAN launch holds the match's settings and its key. 0, or
// -1 with the reason (naming the lobby) in error; every wait ends after wait_s (1..3600, 120).
bool lan_handoff_present(const char* text);
int lan_handoff_launch(const char* text, char* error, size_t size);

// ---- process-wide state of the lobby --------------------------------------------------------------

struct LanLobbyState;
LanLobbyState* lan_state_new();
void lan_state_free(LanLobbyState* s);
// The state the calling thread uses (null: the program's own).
void lan_use_state(LanLobbyState* s);

bool lan_is_host();
bool lan_is_guest();
bool lan_live();
// A LAN room this machine can come back to after a match: it hosts the room, or holds a seat its
// host gave it over the network.
bool lan_room_stands();
const LanLobbyRecord& lan_live_record();
const std::string& lan_host_endpoint();
int lan_own_seat();
int lan_swap_state();
const LanSwapAsk& lan_swap_ask();
int lan_guest_memcard_active();
uint32_t lan_last_start_generation();
int lan_host_guest_memcard_rule();  // the rule the last QUIB5 UPDATE announced (guest)
int lan_socket_fd();
// The session BIOS choice the lobby recorded ("" for none) and its crc.
const char* lan_session_bios_name();
uint32_t lan_session_bios_crc();
void lan_set_session_bios(const char* name, uint32_t crc);

// Test seams of the calling thread's state: the display name (empty: the lobby client's), the
// address that broadcasts go to (255.255.255.255 by default; host order), the source of the own
// BIOS offer (default: select_bios, then the offer it published), and the millisecond clock.
void lan_set_display_name(const char* name);
void lan_set_broadcast_address(uint32_t addr_host);
void lan_set_bios_source(void (*source)(const char* bios_path, BiosOffer* out));
void lan_set_clock(uint32_t (*now)());
void lan_set_host_game_name(const char* name);
