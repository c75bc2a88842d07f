#pragma once
// The match settings record: filled from built-in defaults, then the environment, then the command
// line or a lobby launch; read once when a match starts.
#include <cstddef>
#include <cstdint>

struct NetplaySettings {
  int32_t enabled;            // a match is requested
  int32_t slot;               // requested session slot (0 = host)
  int32_t spectator;          // watches, contributes no input
  int32_t relay_slot;         // spectator: session slot whose relay it listens to
  int32_t host_spectates;     // host runs the match with a muted pad
  int32_t has_port_map;       // port_map is valid
  int32_t port_map[5];        // guest pad port per session slot, -1 none
  int32_t seats;              // session slots
  int32_t players;            // shown player count; <= 0 means seats
  uint32_t occupied_mask;     // bit n: slot n occupied; 0 = all
  int32_t input_player;       // local pad feeding this machine (0..3), else pad 0
  int32_t delay;              // input delay in ticks
  int32_t prediction;         // prediction limit in ticks
  int32_t force_input_relay;  // "server_relay"
  int32_t host_relay;         // "host_relay"
  int32_t host_relay_ice;     // "ice_host_relay"
  int32_t force_turn;         // relayed ICE candidates only
  int32_t transport;          // 0 automatic, 1 ICE, 2 LAN
  int32_t rollback;           // 1 rollback, 0 delay-sync
  int32_t guest_memcard;      // host takes the first guest's slot-1 card as its slot 2
  char settings_fingerprint[65];  // empty or 64 hexadecimal digits
  uint32_t session_id;        // 0 is treated as 1
  char bind[64];              // "host:port"
  char peer[64];
  // A lobby launch: the match's key it carried (never logged) and the lobby it came from. A launch
  // from a lobby without a key is refused; without a lobby the key comes from PSX_NET_SECRET.
  int32_t from_lobby;
  int32_t match_key_set;
  uint8_t match_key[32];
  char lobby[160];
};

// Zeroes the record and sets the defaults (seats 2, prediction 4, input player -1, delay 2,
// session id 1, bind "0.0.0.0:7777"). Null: nothing.
void netplay_settings_defaults(NetplaySettings* s);
// Applies the PSX_NETPLAY and PSX_NET_* environment switches over the record. Null: nothing.
void netplay_read_settings(NetplaySettings* s);
// Copies text into a fixed field, cut to size - 1 characters and always terminated.
void netplay_copy_text(char* dst, size_t size, const char* src);
// PSX_NET_FORCE_TURN for every reader: unset or empty keeps the setting, a leading "0" turns
// relay-only candidates off, anything else on.
int netplay_force_turn_env(int setting);
