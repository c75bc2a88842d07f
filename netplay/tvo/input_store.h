#pragma once
// The inputs of every seat for the last 128 ticks: the own samples, inputs received from the
// peers and inputs invented when a peer's was late. Plus the scheduler's stall reason text and the
// wire-hole diagnostic. Emulation thread only.
#include <cstdint>

#include "netplay/tvo/input_record.h"

struct KnetStats;

constexpr uint32_t kInputStoreTicks = 128;
constexpr uint32_t kStallReasonMax = 79;

struct InputStore {
  InputRecord rows[8][kInputStoreTicks];  // tick t lives in slot t & 127
  int32_t seat_count;                     // 1..8
  uint32_t invented;
  uint32_t received;
  InputRecord templates[8];  // the neutral input: nothing pressed, every axis centred
};

void input_store_init(InputStore* store, int seats);
bool input_store_put(InputStore* store, int seat, const InputRecord* rec);
bool input_store_put_received(InputStore* store, int seat, const InputRecord* rec);
bool input_store_get(const InputStore* store, int seat, uint32_t tick, InputRecord* out);
// Invents the seat's last known input (at most 127 ticks back) for the tick, or the template.
bool input_store_invent_hold(InputStore* store, int seat, uint32_t tick, InputRecord* out = nullptr);
// Invents nothing pressed with centred axes, keeping the last known pad kind.
bool input_store_invent_neutral(InputStore* store, int seat, uint32_t tick,
                                InputRecord* out = nullptr);

// The replay's input source for a seat and guest tick: the session's input of its wire tick
// (while rollback is active and the session holds one of 8 bytes or more, stored as received),
// else the store's row, else a neutral invention. Answers true whenever `out` was filled.
bool input_store_fetch(InputStore* store, int seat, int local_seat, uint32_t tick,
                       bool rollback_active, InputRecord* out);

// At most 79 characters are kept; null or empty clears.
void tvo_set_stall_reason(const char* text);
const char* tvo_stall_reason();  // "" when not stalled
// Logs a hole in a peer's received inputs below its tip (rate limited per need and tip) and sets
// the stall reason to "wire_hole".
void tvo_wire_hole(int seat, uint32_t tick, uint32_t wire_tick, const KnetStats* stats,
                   const char* stall);
