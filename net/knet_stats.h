#pragma once
// The peer session's statistics snapshot and input record, as far as the rollback scheduler reads
// them. Until the peer session exists this is the whole record; the session replaces this header
// with its own, keeping these field names.
#include <cstdint>

struct KnetStats {
  uint32_t tick;         // the session's simulation tick
  uint8_t delay;         // the session's input delay
  uint32_t remote_tip;   // highest tick present in the input rings of the active peer seats
  int32_t remote_lead;   // remote_tip minus the session tick
};

struct KnetInputRecord {
  uint32_t tick;
  uint16_t length;  // at most 32
  uint8_t data[32];
  uint8_t present;
};

struct KnetSession;
