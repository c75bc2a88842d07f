// What the lobby client's files share among themselves: the side records next to LobbyClient and
// the readers that fill records from a parsed message.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "lobby/lobby_client.h"
#include "lobby/lobby_json.h"

struct KnetHostEndpoint;
struct KnetHostIcePath;
struct KnetBeaconSocket;
struct KnetUdpSocket;
struct KnetRttProbe;

// The hand-over between the caller's thread and the connect thread.
struct LobbyConnectAttempt {
  std::thread thread;
  bool thread_running = false;
  std::atomic<uint32_t> generation{0};
  std::atomic<int> cancel{0};
  std::atomic<int> connecting{0};
  std::atomic<int> result_fd{-1};
  std::atomic<int> result_err{-1};
  std::atomic<uint32_t> result_gen{0};
  std::atomic<int> result_ready{0};
  // At program end an attempt that still runs is left to finish on its own.
  ~LobbyConnectAttempt() {
    if (thread.joinable()) thread.detach();
  }
};

struct AutomatchRecord {
  int32_t rulesets_received, rulesets_requested;
  int32_t ruleset_count;
  AutomatchRuleset rulesets[8];
  int32_t state;
  char ticket_id[40];
  char match_id[40];
  int32_t queued_secs;
  int32_t pool;
  char failure[160];
  AutomatchFound found;
  uint64_t deadline;
  // probe
  char probe_host[128];
  int32_t probe_port;
  uint32_t probe_magic;
  int32_t probe_type;
  uint32_t probe_nonce;
  uint64_t probe_sent_ms;
  int probe_fd;
  int32_t probe_rtt_ms;
  int32_t rtt_reported;
  int32_t found_in_lobby;
};

struct IceHandoverRecord {
  int32_t pending;
  int32_t hub;
  int32_t seat_count;
  IceHandoverSeat seats[kIceHandoverSeats];
  KnetIceLink* guest_link;
  uint64_t start_ms;
  char error[200];
};

constexpr int kListProbeRows = 160;
struct ListProbeRow {
  uint64_t token;
  uint32_t addr;  // network order, where the ping went
  uint16_t port;  // network order
  int32_t lobby;  // its row in the list (-1: the row left the list while the ping was out)
  int32_t pending;
};

struct LobbySide {
  // host endpoint advertisement
  int32_t adv_state;
  uint64_t adv_time;
  KnetHostEndpoint* host_ep;
  KnetHostIcePath* host_ice;
  KnetBeaconSocket* beacon_pub;
  KnetBeaconSocket* beacon_listen;
  KnetUdpSocket* rtt_sock;
  uint64_t rtt_next;
  KnetRttProbe* rtt_probe;
  char rtt_peer[40];
  int32_t rtt_force_relay;
  char path_class[16];
  uint64_t path_time;
  uint64_t state_log_time;
  int32_t last_rtt_sent;
  int32_t listening;  // the ICE signal queue keeps signals
  int32_t reping;     // lobby_refresh_list asked for a full re-ping
  int32_t handoff_done;
  uint64_t turn_retry_ms;  // a refused TURN request is not repeated before this time
  int32_t no_turn_told;    // the server said once that it offers no TURN relay
  int32_t server_no_turn;  // the server this client is connected to said so
  // A TURN request refused as asked too early (no seat yet, or no second player): asked again as
  // soon as the room has this many members with this player seated.
  int32_t turn_seat_members;
  uint64_t start_wait_since;  // a start first waited for the room's links then (0: none waits)
  uint64_t last_start_wait;   // ...and last asked then
  // lobby-list probe
  KnetUdpSocket* list_sock;
  ListProbeRow rows[kListProbeRows];
  int32_t row_count;
  int32_t probing;
  uint64_t probe_deadline;
  int32_t probe_again;  // a list came during the probe with rows it did not ping: they follow it
};

LobbySide& lobby_side();
AutomatchRecord& automatch_record();
IceHandoverRecord& ice_handover();
LobbyConnectAttempt& lobby_attempt();

uint64_t lobby_now_ms();
// Clock override for tests (null restores the monotonic clock).
void lobby_set_clock(uint64_t (*now)());

// Readers of parsed messages (lobby_dispatch and the hand-off).
void lobby_dispatch_doc(const LobbyJson& doc, const LobbyJsonNode* msg);
// The message's match_caps object into the lobby view (nothing when absent).
void lobby_read_caps_node(const LobbyJson& doc, const LobbyJsonNode* msg);
void lobby_parse_caps_node(const LobbyJson& doc, const LobbyJsonNode* obj, LobbyMatchCaps* caps);
int lobby_parse_mods_node(const LobbyJson& doc, const LobbyJsonNode* array, LobbyModEntry* entries);
void lobby_parse_lobby_fields(const LobbyJson& doc, const LobbyJsonNode* msg);
void lobby_launch_message(const LobbyJson& doc, const LobbyJsonNode* msg);
int automatch_dispatch(const LobbyJson& doc, const LobbyJsonNode* msg, const char* op);
// "mod_fetch" and "mod_data": 1 when the op was one of them.
int lobby_mod_transfer_dispatch(const LobbyJson& doc, const LobbyJsonNode* msg, const char* op);
void automatch_error(const char* code, int retry_secs);
// A server without automatch queues answers the launcher's question for them with the error
// "automatch_off": while no queue was joined that is the answer (no queues), not a lobby error.
// True when `code` was taken so.
bool automatch_rulesets_refused(const char* code);
void lobby_list_probe_start(int force);
// Pump steps beside the connection: the automatch probe answer and the lobby's match paths.
void automatch_probe_answer();
void lobby_pump_match_paths();
// The pump's step that asks again for TURN credentials refused before this player's seat.
void lobby_turn_after_seat();
// Joins a finished connect thread (program end, tests).
void lobby_connect_wait();
void lobby_list_probe_collect();
// A new list replaced the one being timed: `moved` gives each former row's new place (-1: gone or
// changed). The pings still out follow their rows; rows the probe did not ping are timed after it.
void lobby_list_probe_follow(const int* moved, int old_count);

// Lobby-side clean-ups shared by close, leave and the incoming ops.
void lobby_host_path_clear();
void lobby_rtt_socket_close();
void lobby_clear_lobby_state();
void lobby_caps_reset_view();
void lobby_seat_rtt_clear();
void lobby_close_probe_sockets();
void lobby_signal_queue_reset();
void lobby_signal_queue_push(int type, int flag, const char* text, const char* from);
void automatch_to_idle();
void lobby_lan_beacon_close_publisher();

// Queues a text without flushing (the next flush carries it): -1 when it is too long.
int lobby_queue_only(const char* text);

// Text helpers.
int lobby_text_all_hex(const char* text);
int lobby_id_char(char c);
int lobby_feats_char(char c);
int lobby_language_char(char c);

#define LOBBY_LOG(...) std::fprintf(stderr, "psx_lobby: " __VA_ARGS__)
