// Controller port (SIO0): the serial interface to the two pad sockets and the two memory-card
// sockets. Every byte the guest writes to the data register is shifted out over 1,088 cycles;
// the addressed device (pad.h, memcard.h) answers with one byte, and when it acknowledges, the
// acknowledge level and interrupt 7 follow 170 cycles later.
//
// The port is advanced by the scheduler (sio_tick / sio_next_event) and by register accesses from
// the bus. Everything is process-wide and touched only on the emulation thread.
#pragma once

#include <cstdint>

// Status bits.
constexpr uint16_t kSioStatTxReady = 1u << 0;
constexpr uint16_t kSioStatRxReady = 1u << 1;
constexpr uint16_t kSioStatTxIdle = 1u << 2;
constexpr uint16_t kSioStatAckLevel = 1u << 7;
constexpr uint16_t kSioStatIrq = 1u << 9;
// Control bits.
constexpr uint16_t kSioCtrlTxEnable = 1u << 0;
constexpr uint16_t kSioCtrlSelect = 1u << 1;
constexpr uint16_t kSioCtrlAck = 1u << 4;
constexpr uint16_t kSioCtrlReset = 1u << 6;
constexpr uint16_t kSioCtrlAckIrqEnable = 1u << 12;
constexpr uint16_t kSioCtrlSlot = 1u << 13;

constexpr int32_t kSioByteCycles = 1088;
constexpr int32_t kSioAckCycles = 170;
constexpr int32_t kSioSyncAckCycles = 1258;
constexpr uint32_t kSioNoEvent = 0xFFFFFFFFu;

// Who owns the bus, decided by the first byte of a selection.
enum : uint8_t { kSioOwnerNone = 0, kSioOwnerCard = 1, kSioOwnerPad = 2, kSioOwnerOther = 3 };
// Which device the current selection talks to.
enum : uint8_t { kSioDeviceNone = 0, kSioDevicePad = 1, kSioDeviceCard = 2 };

struct Sio0Port {
  // Registers.
  uint8_t rx_data;  // received byte (data register read)
  uint16_t stat;
  uint16_t mode;    // stored only
  uint16_t ctrl;
  uint16_t baud;    // stored only
  uint8_t last_tx;

  // Byte timing: one byte shifting, one waiting.
  uint8_t shift_active;
  int32_t shift_remaining;
  uint8_t shift_byte;
  uint8_t shift_irq_enable;  // control bit 12 when the byte in flight was written
  uint8_t tx_buffered;
  uint8_t tx_buffer_byte;
  uint8_t tx_buffer_irq_enable;

  // Acknowledge timing.
  uint8_t ack_active;
  int32_t ack_remaining;
  uint8_t irq_latched;      // control bit 12 copy of the byte that produced this acknowledge
  int32_t ack_level_reads;  // status reads left before bit 7 drops

  uint8_t timing_active;  // sio_tick does nothing while clear

  uint8_t bus_owner;
  uint32_t bus_byte_index;
  uint8_t active_device;
  uint8_t slot;  // control bit 13 sampled when a selection begins

  // Older acknowledge model counting register accesses; only a loaded state starts it.
  int32_t sio_irq_pending;
  int32_t sio_irq_countdown;

  // Counters.
  uint32_t transfer_count;  // bytes exchanged with a device
  uint32_t access_count;    // register accesses
  uint32_t tick_calls;
  uint32_t tx_writes;
  uint32_t tx_gated;
  uint32_t tx_writes_buffered;
  uint32_t tx_writes_dropped_busy;
  uint32_t tx_buffer_promoted;
  uint32_t tx_buffer_promoted_during_card;
  uint32_t pad_byte_processed_in_card_data;
  uint32_t mc_aborts;
  uint32_t mc_abort_last_state;
  uint32_t mc_abort_last_ctrl;
  uint32_t mc_probes;
  uint32_t mc_last_caller;  // guest function running at the last card probe
  uint16_t last_ctrl_on_tx;
  uint32_t irq_count;       // interrupts 7 raised by the port
  uint32_t pad_bytes;       // bytes answered by the pad / the card in immediate exchange mode
  uint32_t pad_acks;

  // Host side, never saved.
  int8_t sync_rx;  // immediate pad exchange (PSX_SIO_PAD_SYNC_RX), -1 until read
  uint32_t holds_frame_count;   // card_transaction_holds_frame memory
  uint64_t holds_frame_cycle;
  uint8_t holds_frame_valid;
};
extern Sio0Port g_sio;

// Power-on state of the port, the pad protocol and the card protocol (no socket connected).
void sio_reset();
// Guest store to 0x1F801040..0x1F80105F (offsets past 0x4F are ignored); value is the halfword or
// byte stored.
void sio_write_register(uint32_t address, uint32_t value);
// Guest load; byte loads pass the address rounded down to a multiple of 4.
uint32_t sio_read_register(uint32_t address);
void sio_tick(uint32_t cycles);
// Cycles until the next port event, kSioNoEvent when none or when bit 7 of the mask is clear.
uint32_t sio_next_event(uint32_t irq_mask);
void sio_advance(uint32_t cycles);
void sio_step(uint32_t cycles);
void sio_transfer_byte(uint8_t byte);
// Asserts an acknowledge at once (the legacy countdown's end).
void sio_ack();

// Device side: the answering device sets the received byte, ORs 7 into the status and sets
// status bit 7 when it acknowledges.
inline void sio_device_reply(uint8_t byte, bool ack) {
  g_sio.rx_data = byte;
  g_sio.stat |= 7;
  if (ack) g_sio.stat |= kSioStatAckLevel;
}

// Getters.
uint16_t sio_get_status();
uint16_t sio_get_control();
uint32_t sio_get_transfer_count();
void sio_get_irq_state(int* ack_pending, int* ack_countdown, uint16_t* status, uint16_t* control,
                       int* card_busy);
int sio_get_tx_count();
// ---- Card hand-off log ------------------------------------------------------------------------
// How a game hands the port between its card code and its interrupt handler: armed by a card
// selection (0x81 written while control bit 1 is set), it then logs the card command bytes
// written, the card's acknowledge interrupts and interrupt 7 being unmasked or masked. 256
// records, wrapping.
enum CardHandoffKind : uint8_t {
  kHandoffProbeAbort = 1,
  kHandoffB7Set = 2,
  kHandoffB7Clear = 3,
  kHandoffTx = 4,
  kHandoffCardAck = 5,
};
struct CardHandoffRecord {
  uint8_t kind, byte;
  uint16_t imask;  // the interrupt mask & 0x7FF
  uint32_t pc, func;
  uint16_t ctrl, stat;
  int32_t card_state;
  uint64_t cyc;
};
constexpr uint32_t kCardHandoffRing = 256;
// The ring (index = total % kCardHandoffRing) and the number of records ever logged.
const CardHandoffRecord* card_handoff_log(uint64_t* total);
int card_handoff_armed();
const char* card_handoff_kind_name(uint8_t kind);
// The bus's interrupt-mask write: logs interrupt 7 being unmasked or masked while armed.
void sio_trace_imask_change(uint32_t old_mask, uint32_t new_mask);

// ---- Machine state ---------------------------------------------------------------------------
// The port, the pad protocol, the card protocol and serial port 1's mode, control and baud
// registers as one 603-byte blob (the card images live in their files). Blobs of 549, 581, 589
// and 597 bytes from older writers load too (serial port 1's registers then reset to 0); a refused
// blob (wrong length, a state number or index out of range) changes nothing.
uint32_t sio_state_size();
void sio_save_state(uint8_t* out);  // out holds sio_state_size() bytes
int sio_state_size_ok(const uint8_t* blob, uint32_t length);
int sio_load_state(const uint8_t* blob, uint32_t length);
// Part boundaries inside the blob for digests: registers, pad protocol, card protocol, timing, end.
void sio_state_describe(uint32_t out[5]);
// Serial port 1's SIO_MODE, SIO_CTRL and SIO_BAUD as a program left them (the machine state's part).
void sio1_registers_get(uint16_t out[3]);
void sio1_registers_set(const uint16_t in[3]);
// ---- Diagnostics -------------------------------------------------------------------------------
// Byte and acknowledge timing as the debug server reports it ("sio_model" 1 = "cycle_paced").
struct SioTimingStats {
  uint64_t sio_model, sio_quantum_cycles, shift_active, shift_remaining, tx_buffered, ack_active,
      ack_remaining, bus_owner, bus_byte_index, tx_writes_buffered, tx_writes_dropped_busy,
      tx_writes_dropped_cross_device, tx_buffer_promoted, tx_buffer_promoted_during_card,
      pad_byte_processed_in_card_data, cross_device_pad_during_card;
};
void sio_timing_stats(SioTimingStats* out);
// Ten 64-bit fields, always zero.
void sio_burst_stats(uint64_t out[10]);
// "none", "card", "pad" or "unknown".
const char* sio_bus_owner_name(uint64_t owner);

// ---- Trace rings (allocated when the debug server starts; none of them changes the port) --------
// One routed byte. seq is the transfer count before it; the unnamed fields are 8-bit.
struct SioByteRecord {
  uint32_t seq;
  uint8_t tx, rx, mc_pre, mc_post, dev_pre, dev_post;
  uint16_t ctrl;
  uint32_t func;
  uint8_t abort, irq_cd, in_exc, ctr;  // ctr: the guest RAM byte at 0x7514
  uint32_t sr;
  uint8_t slot0, slot1;                 // states of the parked card contexts
};
// One acknowledge interrupt (src 1 card, 2 pad, 0 neither; delay 170).
struct SioIrqRecord {
  uint32_t seq, byte_seq, i_stat_before, i_stat_after, mc_state, active_device, ctrl, func, counter_7514;
  uint8_t src, slot, delay;
};
// One card command, from the selection that starts it to the byte that ends it.
enum : uint8_t {
  kTxnOpen = 0,
  kTxnSuccess = 1,
  kTxnAbortReselect = 2,
  kTxnAbortReset = 3,
  kTxnAbortSlot = 4,
  kTxnAbortBadCmd = 5,
  kTxnAbortOther = 6,
};
struct CardTxnRecord {
  uint32_t txn_seq, start_byte_seq, end_byte_seq, start_func, end_func;
  uint8_t slot, cmd;
  int16_t sector;  // -1 until the card state passes 5
  uint16_t acks;
  uint8_t terminal_state, end_reason;
  uint16_t bytes;
  uint8_t tx[256], rx[256];
};
constexpr uint32_t kSioTraceRing = 1048576;
constexpr uint32_t kCardTxnRing = 65536;
// Set while the rings exist: the port's paths test it once before recording.
extern bool g_sio_tracing;
void sio_trace_rings_start();
// The ring base and the next index; the total ever written as the result (0, no ring, before start).
// A byte record's slot is its sequence number modulo kSioTraceRing.
uint64_t sio_get_trace_ring(const SioByteRecord** ring, uint32_t* index);
uint64_t sio_get_irq_ring(const SioIrqRecord** ring, uint32_t* index);
// The closed records (ring, next index, whether one is open); the closed count as the result.
uint64_t card_txn_ring(const CardTxnRecord** ring, uint32_t* index, int* open);
const CardTxnRecord* card_txn_open_record();
const char* card_txn_reason_name(uint8_t reason);
// The port's recording points (only while g_sio_tracing): the state before a routed byte, the
// byte after it, an acknowledge interrupt around its raise, and a card command cut off by a
// control reset or a deselect.
struct SioBytePre {
  uint8_t mc_state, device;
  uint32_t aborts;
};
SioBytePre sio_trace_byte_pre();
void sio_trace_byte(uint8_t tx, const SioBytePre& pre);
void sio_trace_irq(uint32_t i_stat_before);
void sio_trace_card_cut(uint8_t reason);
// A card probe cut off after 0x81, 0x52 and one byte: the port arms its handoff log.
void sio_handoff_probe_abort();

// True while the card protocol is inside a command or a parked card context is unfinished.
int card_transaction_active();
// Netplay frame hook: 1 while a card transaction is making progress (or stalled for less than
// 5,644,800 cycles on the same transfer count).
int card_transaction_holds_frame();
