#pragma once
// The lobby client state the match start uses for ICE: queued signals from the lobby, TURN
// credentials and their refresh. The online lobby client fills this record; until it exists
// the record stays disconnected and tests fill it directly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TurnCredentials {
  int32_t ok;
  char stun_host[128];
  uint16_t stun_port;   // 3478 when not given
  char turn_host[128];
  uint16_t turn_port;   // 3478 when not given
  char username[192];
  char password[128];   // a secret: never logged
  uint32_t ttl_secs;    // lifetime, 86400 when not given
  int64_t received;     // wall-clock seconds of receipt, 0 = none
  int32_t request_pending;
};

struct LobbySignal {
  int32_t kind;
  int32_t sender;
  char text[2048];
  char from[40];  // the sender's player id as the server names it ("" when it names none)
};

struct LobbyClientState {
  bool connected = false;
  std::vector<std::string> outgoing;  // at most 8 texts wait for the next flush
  TurnCredentials turn{};
  LobbySignal ring[32]{};
  int ring_read = 0;
  int ring_count = 0;
};

LobbyClientState& lobby_client_state();
// The wall clock in seconds (time(nullptr) unless a test sets another).
void lobby_set_wall_clock(int64_t (*now_seconds)());

// Takes the oldest queued signal: kind, sender and its text (cut to the buffer, terminated).
bool lobby_signal_pop(int32_t* kind, int32_t* sender, char* buf, size_t size);
// The same, with the sender's player id (cut to from_size, terminated).
bool lobby_signal_pop_from(int32_t* kind, int32_t* sender, char* buf, size_t size, char* from, size_t from_size);
// -1 when the lobby is not connected; 0 otherwise, after queueing a "get_turn_credentials"
// request unless credentials with more than 60 s of lifetime are held.
int32_t lobby_request_turn_credentials();
// The credential record, cleared first when it has expired or was received in the future.
const TurnCredentials& lobby_turn_credentials();
