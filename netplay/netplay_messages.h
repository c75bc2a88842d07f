#pragma once
// What all machines of a match boot (BIOS agreement), the small codecs the lobbies use for BIOS
// offers, and the tables that turn the netplay code's results into sentences for the player:
// match ends, network start failures, seat-mapping errors and the transport decision.
#include <cstddef>
#include <cstdint>

#include "netplay/netplay_entry.h"  // BiosOffer

// The BIOS every machine boots: kind 0 the open-source BIOS, 1 the common retail dump (crc),
// 2 no agreement (seat_a, and seat_b for a pair, else -1; both -1 for the other kinds).
struct BiosChoice {
  int32_t kind;
  uint32_t crc;
  int32_t seat_a;
  int32_t seat_b;
};

BiosChoice netplay_bios_agree(const BiosOffer* offers, int count);
// The lobby's wire name of a choice: "openbios", "scph1001" or "".
const char* netplay_bios_name(int32_t kind);
// The player's text for kind 2, an empty text for the other kinds.
void netplay_bios_mismatch_text(const BiosChoice& choice, const BiosOffer* offers, int count, char* buf,
                                size_t size);
// A label for a known retail dump's CRC-32, else "BIOS %08x".
void bios_model_name(uint32_t crc, char* buf, size_t size);
// "%08x", or an empty text for 0.
void format_crc32_hex(uint32_t crc, char* buf, size_t size);
// Exactly eight hexadecimal digits between optional leading blanks and trailing white space; 0
// for anything else.
uint32_t parse_hex32(const char* text);

// The sentence for a match end reason id, or null for an unknown one.
const char* netplay_end_reason(const char* reason_id);
// The end sentence as printed: the reason's sentence, and for a match that never linked the
// address it dialled ("" or null when this side only listened). Empty for an unknown reason.
void netplay_end_message(const char* reason_id, const char* peer, char* buf, size_t size);
// The text shown when the match start fails (result code, the stage and system error the
// network layer reported).
void netplay_network_error_text(int code, const char* listen, const char* peer, int stage, int sys_errno,
                                const char* sys_text, char* buf, size_t size);

// Maps the ICE hub's entries (lobby seats, in order, ended early by a negative seat) onto
// session slots 1..slot_count-1, by table or by seat (+1 with the offset flag). 0, or -1 with
// *error 1..4.
int netplay_seat_map(const int32_t* seat_of_slot, int by_table, int slot_count, int seat_offset,
                     const int32_t* entry_seats, int entry_count, int32_t* out_slots, int* error);
const char* netplay_seat_error_name(int error);

// The match start's transport: 2 adopt the lobby's ICE links, 1 ICE, 0 plain UDP, -1 refuse.
int32_t netplay_choose_transport(int32_t transport, int host_relay_ice, int host_relay, int force_input_relay,
                                 int in_lobby, int peer_given, int ice_available);
// True when now - start has reached limit (clock values in one unit; a clock that went back
// counts as no time).
bool elapsed_at_least(int64_t start, int64_t now, int64_t limit);

// The name of the running match's transport ("none" without a match).
const char* netplay_transport_name();
