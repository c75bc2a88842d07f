// The lobby client as far as the hand-off answer needs it, without a network: the disc
// fingerprint and BIOS offer it would announce, the "set_ready" and "start" message texts it
// would send, the hand-off fields of a launch record, and the BIOS agreement of a room. No lobby
// server is reached; the room of a hand-off has no member rows here, so an agreement is among the
// local offer alone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The match rules a host would put into its "start" message.
struct LobbyRules {
  int32_t valid;
  int32_t min_slots;        // seats that must be taken before the match can start
  int32_t max_slots;        // seats of the room
  int32_t spectators;       // spectators may join
  int32_t mods;             // the match runs the host's mod plan
  int32_t memcard_sharing;  // memory-card sharing is enabled for lobbies
  int32_t guest_memcard;    // the host takes player 2's card as its slot 2
  char bios[16];            // agreed BIOS name, empty when none
  uint32_t retail_crc;      // the agreed retail image's CRC-32, 0 when none
};

// A member row of the current room (the fields the hand-off reads).
struct LobbyMemberRow {
  int32_t slot;
  int32_t has_memcard_offer;
  int32_t has_card;
  int32_t share;
};

// 64 hexadecimal digits, stored lower-cased; anything else stores an empty fingerprint.
void lobby_set_disc_fp(const char* text);
const std::string& lobby_disc_fp();

int lobby_member_count();
bool lobby_member_row(int index, LobbyMemberRow* row);

// 0 with the BIOS name and the retail CRC written, 1 with an explanation when no BIOS suits every
// offer, -1 when the name buffer is missing or holds 8 characters or fewer.
int lobby_agree_bios(char* name, size_t name_size, uint32_t* retail_crc, char* error, size_t error_size);

// {"op":"set_ready","ready":...} with the local BIOS offer when one is known. 0 when the text
// fits the buffer (terminator included), -1 otherwise.
int lobby_send_ready(bool ready, char* buffer, size_t size);
// {"op":"start"} with the capabilities of valid rules before the closing brace; 0 or -1 as above.
int lobby_build_start(const LobbyRules* rules, char* buffer, size_t size);

// Applies the record's hand-off fields (player, lobby, server, room) and reads "handoff_seat":
// 0, or -1 with "the launch record has no seat".
int lobby_handoff_seat(const char* record, char* error, size_t error_size);
// What the last hand-off applied (the empty text when nothing was).
struct LobbyHandoff {
  std::string player_id, lobby_url, server_ip, room, seat;
};
const LobbyHandoff& lobby_handoff_state();

// The string value of "key" in a JSON text: the key in double quotes, the next colon, spaces,
// then a quoted value copied up to its closing quote or size - 1 characters (\n, \r and \t
// unfolded, any other backslash pair gives its second character). The buffer is cleared first;
// false when the key or a string value is missing.
bool lobby_json_get_string(const char* json, const char* key, char* buffer, size_t size);

// Forgets the disc fingerprint and the hand-off (tests).
void lobby_stub_reset();
