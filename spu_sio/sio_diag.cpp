// Controller-port diagnostics for the debug server: the byte-timing statistics record, the burst
// record (always zero: bytes are paced one by one), and the byte, interrupt and card-transaction
// rings the port records into once the server started them. None of it changes the port.
#include <cstdlib>
#include <cstring>

#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "spu_sio/memcard.h"
#include "spu_sio/sio.h"

void sio_timing_stats(SioTimingStats* out) {
  if (!out) return;
  const Sio0Port& s = g_sio;
  *out = SioTimingStats{};
  out->sio_model = 1;  // cycle paced
  out->sio_quantum_cycles = 64;
  out->shift_active = s.shift_active;
  // Sign-extended to 64 bits, so a negative remainder would show as a huge number: -5 becomes
  // 18446744073709551611.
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

// Clears all ten fields, 80 bytes; a null array is ignored.
void sio_burst_stats(uint64_t out[10]) {
  if (out) std::memset(out, 0, 10 * sizeof(uint64_t));
}

// Takes the 64-bit value the timing statistics carry. kSioOwnerOther (3) has no case of its own
// and reads as "unknown".
const char* sio_bus_owner_name(uint64_t owner) {
  switch (owner) {
    case kSioOwnerNone: return "none";
    case kSioOwnerCard: return "card";
    case kSioOwnerPad: return "pad";
    default: return "unknown";
  }
}

// ---- trace rings ---------------------------------------------------------------------------------

bool g_sio_tracing;

namespace {

// The ring pointers stay null until sio_trace_rings_start allocates them. A card command is built
// up in open and copied into txns only when it closes, so the ring holds finished records only.
struct SioRings {
  SioByteRecord* bytes;  // slot = the byte's sequence number modulo the ring size
  uint64_t byte_total;
  uint32_t byte_next;
  SioIrqRecord* irqs;
  uint64_t irq_total;
  CardTxnRecord* txns;
  uint64_t txn_total;
  CardTxnRecord open;
  bool is_open;
};
SioRings s_rings;

// Clamps to the 8-bit record fields instead of wrapping: -1 becomes 0 and 300 becomes 255.
uint8_t sat8(int32_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// The guest RAM byte at 0x7514 that the card-manager code counts in.
uint8_t counter_7514() {
  const uint8_t* ram = bus_ram_base();
  return ram ? ram[0x7514] : 0;
}

// Requires an open record; callers test is_open or have just filled it. The copy goes into the
// ring before the handoff call, which fires only for a three-byte command starting 0x81, 0x52 that
// ended as kTxnAbortOther.
void txn_close(uint8_t reason, int32_t terminal_state) {
  CardTxnRecord& r = s_rings.open;
  r.end_reason = reason;
  r.terminal_state = sat8(terminal_state);
  s_rings.txns[s_rings.txn_total % kCardTxnRing] = r;
  ++s_rings.txn_total;
  s_rings.is_open = false;
  if (reason == kTxnAbortOther && r.bytes == 3 && r.tx[0] == 0x81 && r.tx[1] == 0x52) sio_handoff_probe_abort();
}

void txn_open(uint32_t seq) {
  CardTxnRecord& r = s_rings.open;
  std::memset(&r, 0, sizeof r);
  // The total grows only on close, so this number modulo kCardTxnRing is also the slot the record
  // will take: number 65537 lands in slot 1.
  r.txn_seq = uint32_t(s_rings.txn_total);
  r.start_byte_seq = r.end_byte_seq = seq;
  r.start_func = current_function_pc;
  r.slot = uint8_t(g_card.slot);
  r.sector = -1;
  s_rings.is_open = true;
}

// A byte the card answered: kept in the open record, which closes when the card is idle again.
void txn_byte(uint8_t tx, uint8_t mc_pre, uint32_t seq) {
  if (!s_rings.is_open) txn_open(seq);
  CardTxnRecord& r = s_rings.open;
  // Only the first 256 bytes are kept, while the count goes on and stops at 65535 rather than
  // wrapping to 0, which would overwrite the start of the arrays.
  if (r.bytes < 256) {
    r.tx[r.bytes] = tx;
    r.rx[r.bytes] = g_sio.rx_data;
  }
  if (r.bytes < 0xFFFF) ++r.bytes;
  r.end_byte_seq = seq;
  r.end_func = current_function_pc;
  // The first non-zero command sticks; the sector below is refreshed on every byte past state 5.
  if (!r.cmd && g_card.live.command) r.cmd = g_card.live.command;
  if (g_card.live.state > 5) r.sector = int16_t(g_card.live.address);
  if (tx == 0x81 && (g_sio.stat & kSioStatAckLevel)) ++r.acks;
  const int32_t post = g_card.live.state;
  // A non-zero state means the command is still running, so the record stays open. On reaching 0,
  // the state before this byte picks the reason: 12, 18 or 22 is a success, 1 a bad command,
  // anything else kTxnAbortOther.
  if (post != 0) return;
  // No card behind the slot never leaves state 0: the probe ends with its byte.
  const uint8_t reason = mc_pre == 12 || mc_pre == 18 || mc_pre == 22 ? kTxnSuccess
                         : mc_pre == 1                                ? kTxnAbortBadCmd
                                                                      : kTxnAbortOther;
  txn_close(reason, mc_pre);
}

}  // namespace

void sio_trace_rings_start() {
  // Each ring is allocated only if missing, so a repeated call keeps recorded data and retries a
  // failed allocation. Tracing turns on only when all three exist, because the recorders index
  // them without a null check.
  if (!s_rings.bytes) s_rings.bytes = static_cast<SioByteRecord*>(std::calloc(kSioTraceRing, sizeof(SioByteRecord)));
  if (!s_rings.irqs) s_rings.irqs = static_cast<SioIrqRecord*>(std::calloc(kSioTraceRing, sizeof(SioIrqRecord)));
  if (!s_rings.txns) s_rings.txns = static_cast<CardTxnRecord*>(std::calloc(kCardTxnRing, sizeof(CardTxnRecord)));
  g_sio_tracing = s_rings.bytes && s_rings.irqs && s_rings.txns;
}

// Must be taken before the byte is routed: sio_trace_byte compares this abort count with the later
// one to detect a command cut off by the byte.
SioBytePre sio_trace_byte_pre() { return SioBytePre{sat8(g_card.live.state), g_sio.active_device, g_sio.mc_aborts}; }

void sio_trace_byte(uint8_t tx, const SioBytePre& pre) {
  if (!g_sio_tracing) return;
  // The byte must not have been counted yet when this runs. The slot follows the sequence number,
  // not byte_total, so byte 1048577 sits in slot 1 even if tracing started late.
  const uint32_t seq = g_sio.transfer_count;
  const bool aborted = g_sio.mc_aborts != pre.aborts;
  SioByteRecord& b = s_rings.bytes[seq % kSioTraceRing];
  const CpuContext* ctx = current_cpu_context();
  b = SioByteRecord{seq,
                    tx,
                    g_sio.rx_data,
                    pre.mc_state,
                    sat8(g_card.live.state),
                    pre.device,
                    g_sio.active_device,
                    g_sio.ctrl,
                    current_function_pc,
                    uint8_t(aborted ? 1 : 0),
                    sat8(g_sio.sio_irq_countdown),
                    uint8_t(sched_in_interrupt() ? 1 : 0),
                    counter_7514(),
                    ctx ? ctx->cop0[12] : 0u,
                    sat8(g_card.parked[0].state),
                    sat8(g_card.parked[1].state)};
  ++s_rings.byte_total;
  s_rings.byte_next = (seq + 1) % kSioTraceRing;
  // A new selection that cut a command off closes it before its own record opens.
  if (aborted && s_rings.is_open) txn_close(kTxnAbortReselect, pre.mc_state);
  // A pad selection (0x01) leaves an open card record alone, so pad traffic between card bytes
  // does not end it.
  if (g_sio.active_device == kSioDeviceCard) {
    // After an abort the earlier state belonged to the command just closed, so 0 is passed to keep
    // it from deciding the new record's end reason.
    txn_byte(tx, aborted ? 0 : pre.mc_state, seq);
  } else if (s_rings.is_open && pre.device == kSioDeviceNone && tx != 0x01) {
    // The selected slot holds no command to resume.
    txn_close(kTxnAbortSlot, pre.mc_state);
  }
}

// Call after the interrupt is raised: the caller supplies the old status and the new one is read
// here. The acknowledged byte is already counted by then, hence the minus one: with a count of 42
// the record points at byte 41.
void sio_trace_irq(uint32_t i_stat_before) {
  if (!g_sio_tracing) return;
  SioIrqRecord& r = s_rings.irqs[s_rings.irq_total % kSioTraceRing];
  const uint8_t d = g_sio.active_device;
  r = SioIrqRecord{uint32_t(s_rings.irq_total),
                   g_sio.transfer_count - 1,
                   i_stat_before,
                   g_irq.i_stat,
                   uint32_t(g_card.live.state),
                   d,
                   g_sio.ctrl,
                   current_function_pc,
                   counter_7514(),
                   uint8_t(d == kSioDeviceCard ? 1 : d == kSioDevicePad ? 2 : 0),
                   g_sio.slot,
                   uint8_t(kSioAckCycles)};
  ++s_rings.irq_total;
}

// The final state is read from the live card, so call this before that state is cleared, or 0 is
// recorded. Does nothing when no command is open.
void sio_trace_card_cut(uint8_t reason) {
  if (g_sio_tracing && s_rings.is_open) txn_close(reason, g_card.live.state);
}

// Any out pointer may be null. Once the ring has wrapped, the next index is also where the oldest
// record sits.
uint64_t sio_get_trace_ring(const SioByteRecord** ring, uint32_t* index) {
  if (ring) *ring = s_rings.bytes;
  if (index) *index = s_rings.byte_next;
  return s_rings.byte_total;
}

uint64_t sio_get_irq_ring(const SioIrqRecord** ring, uint32_t* index) {
  if (ring) *ring = s_rings.irqs;
  if (index) *index = uint32_t(s_rings.irq_total % kSioTraceRing);
  return s_rings.irq_total;
}

uint64_t card_txn_ring(const CardTxnRecord** ring, uint32_t* index, int* open) {
  if (ring) *ring = s_rings.txns;
  if (index) *index = uint32_t(s_rings.txn_total % kCardTxnRing);
  if (open) *open = s_rings.is_open ? 1 : 0;
  return s_rings.txn_total;
}

// Points at the shared working record, not a copy: later card bytes change it, and the next
// command reuses it.
const CardTxnRecord* card_txn_open_record() { return s_rings.is_open ? &s_rings.open : nullptr; }

const char* card_txn_reason_name(uint8_t reason) {
  // Indexed by the kTxn values, so the order here and the bound of 6 must follow that enum.
  static const char* const k[] = {"open",          "success",       "abort_reselect", "abort_reset",
                                  "abort_slot",    "abort_bad_cmd", "abort_other"};
  return reason <= 6 ? k[reason] : "unknown";
}
