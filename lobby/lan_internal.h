// The LAN lobby's state record and what its files share.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "lobby/lan_lobby.h"
#include "netplay/netplay_entry.h"  // BiosOffer

struct LanSeatEndpoint {
  sockaddr_in addr;
  int32_t connected;
  uint32_t last_heard;  // tick of the last JOIN from this address
};

// Answers to BROWSE and PING from any sender are limited per source address and second.
constexpr int kLanAnswerSources = 32;
constexpr int kLanAnswersPerSecond = 5;
struct LanAnswerLimiter {
  uint32_t window_start;
  int32_t used;
  uint32_t addr[kLanAnswerSources];
  int32_t count[kLanAnswerSources];
};

struct LanChatRing {
  LanChatLine lines[kLanChatLines];
  int32_t count, start;
  uint32_t first_seq, total;
};

// A "QUIB6 KEY" datagram from the host: true when it was one (its key kept when well formed).
bool lan_take_match_key(const char* data, size_t size);

struct LanLobbyState {
  // roles
  bool is_host = false;
  bool is_guest = false;
  bool live = false;
  LanLobbyRecord live_record;
  std::string host_endpoint;
  int32_t own_seat = -1;
  LanSeatEndpoint seat_ep[kLanMaxSeats] = {};
  LanSeatBios seat_bios[kLanMaxSeats] = {};
  LanSeatMemcard seat_memcard[kLanMaxSeats] = {};
  LanSwapAsk swap_ask = {};
  int32_t swap_state = 0;
  uint32_t last_beacon = 0;
  uint32_t last_join = 0;
  uint32_t host_heard = 0;  // datagrams from the host (guest side)
  LanMemcardOffer memcard_offer = {};
  int32_t host_guest_memcard = 0;  // announced by the host (guest side)
  int32_t guest_memcard_active = 0;
  uint32_t last_start_generation = 0;
  uint32_t caps_start_generation = 0;
  int32_t create_seat_count = 0;
  std::string session_bios;  // "" none, "openbios", "scph1001"
  // What the last online ready message carried (the per-frame step resends on a change).
  uint32_t ready_sent = 0;
  BiosOffer ready_bios = {};
  LanMemcardOffer ready_card = {};
  uint32_t session_bios_crc = 0;
  // The room's match key: the host makes it with the room and sends it in its JOIN answer (the
  // LAN text travels in clear); a guest keeps the one its host sent. Never logged.
  uint8_t match_key[32] = {};
  bool match_key_set = false;
  LobbyRules rules;
  // sockets and browsing
  int fd = -1;
  int browse_fd = -1;
  uint32_t browse_start = 0, browse_deadline = 0;
  LanLobbyListing browse[kLanBrowseEntries] = {};
  int32_t browse_count = 0;
  int32_t file_answer_ms = -1;
  bool list_file_pending = false;
  LanAnswerLimiter limiter = {};
  // chat
  LanChatRing chat = {};
  int32_t chat_context = 0;  // 1 while the last chat send ran inside a lobby
  // identity and seams
  std::string own_id;
  std::string display_name;
  std::string file_path;
  std::string game_name;
  uint32_t broadcast = 0xFFFFFFFFu;
  void (*bios_source)(const char*, BiosOffer*) = nullptr;
  uint32_t (*clock)() = nullptr;
  int lock_fd = -1;
  int lock_depth = 0;
};

LanLobbyState& lan();
uint32_t lan_now();
bool lan_trace();
// The display name this instance uses, "Player" when empty (or the given fallback).
std::string lan_display_name_or(const char* fallback);
// Re-checks the BIOS (settings' path or none) and returns the own offer.
BiosOffer lan_own_bios_offer(const char* bios_path);
// An answer to BROWSE or PING for this source fits the limit (and is counted).
bool lan_answer_allowed(uint32_t addr_host, uint32_t now);
// An empty record (two seats, generation 1) becomes the live record.
void lan_publish_empty();
// Loads with the live flag cleared for this one load.
bool lan_load_file_record(LanLobbyRecord* r);
// "a.b.c.d:port" of the endpoint into an address; false without a dotted host part.
bool lan_endpoint_address(const char* endpoint, sockaddr_in* out);
uint32_t lan_clamp_generation(uint32_t g);
int lan_clamp(int v, int lo, int hi);
// Reads a decimal line: blanks first, trailing garbage ignored, empty reads 0.
long lan_read_number(const char* line);
// The next line of a body split in place: its start, with *cursor after its "\n" (or at the
// end). *ended tells whether it had a "\n". Null at the end of the body.
char* lan_take_line(char** cursor, bool* ended);
void lan_membership_ends();

#define LAN_TRACE(...)                                   \
  do {                                                   \
    if (lan_trace()) std::fprintf(stderr, __VA_ARGS__);  \
  } while (0)
