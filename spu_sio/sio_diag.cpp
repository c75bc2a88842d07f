// Controller-port diagnostics for the debug server: the byte-timing statistics record and the
// burst record (always zero: bytes are paced one by one). None of it changes the port.
#include <cstring>

#include "spu_sio/sio.h"

void sio_timing_stats(SioTimingStats* out) {
  if (!out) return;
  const Sio0Port& s = g_sio;
  *out = SioTimingStats{};
  out->sio_model = 1;  // cycle paced
  out->sio_quantum_cycles = 64;
  out->shift_active = s.shift_active;
  out->shift_remaining = uint64_t(int64_t(s.shift_remaining));
  out->tx_buffered = s.tx_buffered;
  out->ack_active = s.ack_active;
  out->ack_remaining = uint64_t(int64_t(s.ack_remaining));
  out->bus_owner = s.bus_owner;
  out->bus_byte_index = s.bus_byte_index;
  out->tx_writes_buffered = s.tx_writes_buffered;
  out->tx_writes_dropped_busy = s.tx_writes_dropped_busy;
  out->tx_buffer_promoted = s.tx_buffer_promoted;
  out->tx_buffer_promoted_during_card = s.tx_buffer_promoted_during_card;
  out->pad_byte_processed_in_card_data = s.pad_byte_processed_in_card_data;
}

void sio_burst_stats(uint64_t out[10]) {
  if (out) std::memset(out, 0, 10 * sizeof(uint64_t));
}

const char* sio_bus_owner_name(uint64_t owner) {
  switch (owner) {
    case kSioOwnerNone: return "none";
    case kSioOwnerCard: return "card";
    case kSioOwnerPad: return "pad";
    default: return "unknown";
  }
}
