#pragma once
// The few peer-session calls the scheduler makes, reached through one table so that the engine
// builds and is tested without a live session. The match start installs the session's own
// functions; a null table or slot reads as "no session".
#include <cstdint>

#include "net/knet_session.h"

struct TvoKnetLink {
  // The session's current input delay byte.
  uint8_t (*delay)(KnetSession* s);
  // Schedules an input-delay change; 1 when accepted.
  int (*set_delay)(KnetSession* s, int d);
  // Ms since that peer input arrived; -1 when not arrived or the local seat.
  int (*input_slack_ms)(KnetSession* s, int seat, uint32_t wire_tick);
  // A seat's input of a wire tick: the local ring for the own seat, else the peer's.
  bool (*input)(KnetSession* s, int seat, uint32_t wire_tick, KnetInputRecord* out);
  bool (*remote_input)(KnetSession* s, int seat, uint32_t wire_tick, KnetInputRecord* out);
  // A fresh statistics snapshot; false without one.
  bool (*stats)(KnetSession* s, KnetStats* out);
};

// Copies the table (null clears it).
void tvo_set_knet_link(const TvoKnetLink* link);
const TvoKnetLink& tvo_knet_link();
