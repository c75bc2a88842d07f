// Controller port (SIO0): registers, byte and acknowledge timing, byte routing to pad and card.
#include "spu_sio/sio.h"

#include <cstdlib>
#include <cstring>

#include "clock/sched.h"
#include "clock/timers.h"
#include "config/env_table.h"
#include "core/cpu_context.h"
#include "core/debug_slots.h"
#include "spu_sio/memcard.h"
#include "spu_sio/pad.h"

// A write to the data register puts a byte in the shifter, or in a one-byte buffer behind it, and
// sio_step counts the cycles until it completes. byte_complete then hands it to sio_transfer_byte,
// which routes it to the pad or the card by active_device; an acknowledge from the device starts a
// second countdown, at whose end ack_fire may raise the interrupt. control_write cancels all this
// on reset, deselect or loss of transmit enable. g_sio holds the port's state, and timing_active
// tells sio_tick whether there is anything to count.
Sio0Port g_sio;

namespace {

constexpr uint32_t kSioBase = 0x1F801040;
// JOY_MODE's bits: baud factor, character length, parity, clock polarity (bits 0-5, 8).
constexpr uint32_t kJoyModeBits = 0x13F;
// SIO_MODE, SIO_CTRL and SIO_BAUD of serial port 1 (slots 0, 1, 3), outside the port-0 state.
uint16_t s_sio1_regs[4];
// At 33,868,800 cycles a second this is a sixth of a second, or 564,480 cycles a frame.
constexpr uint64_t kHoldFrameCycles = 5644800;  // ten NTSC frames

CardHandoffRecord s_handoff[kCardHandoffRing];
uint64_t s_handoff_total;
int s_handoff_armed;

void handoff_log(uint8_t kind, uint8_t byte, uint32_t imask) {
  // The total is never wrapped, so it gives both the next slot and the number of records ever
  // written; old records are overwritten.
  CardHandoffRecord& r = s_handoff[s_handoff_total % kCardHandoffRing];
  r = CardHandoffRecord{kind,           byte,   uint16_t(imask & 0x7FF), guest_store_pc,
                        current_function_pc, g_sio.ctrl, g_sio.stat,            g_card.live.state,
                        sched_now()};
  ++s_handoff_total;
}

void handoff_reset() {
  std::memset(s_handoff, 0, sizeof s_handoff);
  s_handoff_total = 0;
  s_handoff_armed = 0;
}

// Card protocol states 10..12 send the read data.
bool card_in_read_data() { return g_card.live.state >= 10 && g_card.live.state <= 12; }

// Drops both countdowns and the buffered byte without completing them. The callers must set
// status, bus owner and timing_active themselves.
void clear_timing() {
  g_sio.shift_active = 0;
  g_sio.shift_remaining = 0;
  g_sio.shift_byte = 0;
  g_sio.shift_irq_enable = 0;
  g_sio.tx_buffered = 0;
  g_sio.tx_buffer_byte = 0;
  g_sio.tx_buffer_irq_enable = 0;
  g_sio.ack_active = 0;
  g_sio.ack_remaining = 0;
  g_sio.irq_latched = 0;
}

void legacy_step() {
  // The countdown falls by one per call, on register accesses and sio_advance, not by cycles. A
  // pending request whose countdown is already 0 does not fire here.
  if (g_sio.sio_irq_pending && g_sio.sio_irq_countdown > 0) {
    if (--g_sio.sio_irq_countdown == 0) sio_ack();
  }
}

void count_access() {
  if (++g_sio.access_count % 1024 == 0) debug_server_poll();
}

void raise_irq7(uint32_t value) {
  ++g_sio.irq_count;
  // Read before the interrupt is raised, so the trace gets the earlier state.
  const uint32_t i_stat = g_irq.i_stat;
  irq_raise(kIrqSio, value);
  if (g_sio_tracing) [[unlikely]] sio_trace_irq(i_stat);
  event_ring_record(10, 28, value);
}

void byte_complete() {
  const uint8_t b = g_sio.shift_byte;
  if (b == 0x01 && g_card.live.state >= 10 && g_card.live.state <= 12)
    ++g_sio.pad_byte_processed_in_card_data;
  // An acknowledge level still visible from the previous byte must not count as this device's
  // request: only the device's own answer may set bit 7 here.
  g_sio.stat &= ~kSioStatAckLevel;
  sio_transfer_byte(b);
  g_sio.shift_active = 0;
  // The device's answer is only noted here and hidden from the console again; ack_fire shows it
  // after kSioAckCycles.
  const bool ack = (g_sio.stat & kSioStatAckLevel) != 0;
  g_sio.stat &= ~kSioStatAckLevel;
  if (ack) {
    // Uses the enable bit as it was when this byte was written, not as it is now.
    g_sio.irq_latched = g_sio.shift_irq_enable;
    g_sio.ack_active = 1;
    g_sio.ack_remaining = kSioAckCycles;
  }
  // A waiting byte starts at once, even while the acknowledge of the previous one is still
  // counting down, so both timers can run together.
  if (g_sio.tx_buffered) {
    g_sio.shift_byte = g_sio.tx_buffer_byte;
    g_sio.shift_irq_enable = g_sio.tx_buffer_irq_enable;
    g_sio.shift_active = 1;
    g_sio.shift_remaining = kSioByteCycles;
    g_sio.tx_buffered = 0;
    g_sio.stat |= 6;
    ++g_sio.bus_byte_index;
    ++g_sio.tx_buffer_promoted;
    if (g_sio.bus_owner == kSioOwnerCard) ++g_sio.tx_buffer_promoted_during_card;
  } else {
    g_sio.stat |= 7;
    // With an acknowledge still waiting, the timing has to go on so that sio_tick reaches
    // ack_fire.
    if (!g_sio.ack_active) g_sio.timing_active = 0;
  }
}

void ack_fire() {
  g_sio.ack_active = 0;
  g_sio.stat |= kSioStatAckLevel;
  // The level lasts for two status reads: both see it, and the second clears it for the third.
  g_sio.ack_level_reads = 2;
  // The interrupt fires if it was enabled when the byte was written or is enabled now.
  if (g_sio.irq_latched || (g_sio.ctrl & kSioCtrlAckIrqEnable)) {
    g_sio.stat |= kSioStatIrq;
    g_sio.irq_latched = 0;
    if (s_handoff_armed && g_sio.active_device == kSioDeviceCard) handoff_log(kHandoffCardAck, g_sio.rx_data, g_irq.i_mask);
    raise_irq7(0);
    if (!g_sio.shift_active && !g_sio.tx_buffered && !g_sio.ack_active) g_sio.timing_active = 0;
  }
}

// Exchanges the byte within the register write, so the answer is there at once and only the
// acknowledge is delayed. Anything still shifting or waiting is discarded first.
void immediate_exchange(uint8_t b) {
  ++g_sio.bus_byte_index;
  clear_timing();
  g_sio.bus_owner = kSioOwnerPad;
  g_sio.timing_active = 0;
  // Cleared before the transfer so that the test below sees only this device's acknowledge.
  g_sio.stat &= ~kSioStatAckLevel;
  sio_transfer_byte(b);
  ++g_sio.pad_bytes;
  // Without both an acknowledge and its interrupt enable, no countdown is started.
  if ((g_sio.stat & kSioStatAckLevel) && (g_sio.ctrl & kSioCtrlAckIrqEnable)) {
    g_sio.stat &= ~(kSioStatTxReady | kSioStatTxIdle | kSioStatAckLevel);
    g_sio.ack_active = 1;
    g_sio.ack_remaining = kSioSyncAckCycles;
    g_sio.irq_latched = 1;
    g_sio.timing_active = 1;
    event_ring_record(9, 28, kSioSyncAckCycles);
    ++g_sio.pad_acks;
  } else {
    g_sio.stat |= 5;
  }
}

void data_write(uint8_t b) {
  // Once armed, the handoff log stays armed until sio_reset.
  if (b == 0x81 && (g_sio.ctrl & 0x2)) s_handoff_armed = 1;
  if (s_handoff_armed && (b == 0x81 || b == 0x52 || b == 0x53 || b == 0x57)) handoff_log(kHandoffTx, b, g_irq.i_mask);
  ++g_sio.tx_writes;
  g_sio.last_tx = b;
  g_sio.last_ctrl_on_tx = g_sio.ctrl;
  // With transmit off the byte is counted and dropped; no device sees it.
  if (!(g_sio.ctrl & kSioCtrlTxEnable)) {
    ++g_sio.tx_gated;
    return;
  }
  // A negative value means the setting has not been read yet. It is looked up once and then kept,
  // also across sio_reset.
  if (g_sio.sync_rx < 0) {
    g_sio.sync_rx = env_flag(EnvVar::PSX_SIO_PAD_SYNC_RX) ? 1 : 0;
  }
  // Only pad traffic takes the immediate path; while a card is the active device its bytes stay
  // timed.
  if (g_sio.sync_rx && g_sio.active_device != kSioDeviceCard &&
      (g_sio.active_device == kSioDevicePad || g_sio.bus_owner == kSioOwnerPad || b == 0x01)) {
    immediate_exchange(b);
    return;
  }
  // The first byte after a select decides the owner for the bytes that follow.
  if (g_sio.bus_byte_index == 0)
    g_sio.bus_owner = b == 0x81 ? kSioOwnerCard : b == 0x01 ? kSioOwnerPad : kSioOwnerOther;
  ++g_sio.bus_byte_index;
  const uint8_t irq_enable = (g_sio.ctrl & kSioCtrlAckIrqEnable) ? 1 : 0;
  // Three quick writes show the three cases: the first starts shifting, the second waits in the
  // buffer, the third is counted as dropped.
  if (!g_sio.shift_active) {
    g_sio.stat &= ~(kSioStatTxReady | kSioStatTxIdle);
    g_sio.shift_byte = b;
    g_sio.shift_active = 1;
    g_sio.shift_remaining = kSioByteCycles;
    g_sio.shift_irq_enable = irq_enable;
    g_sio.timing_active = 1;
  } else if (!g_sio.tx_buffered) {
    g_sio.stat &= ~kSioStatTxIdle;
    g_sio.tx_buffer_byte = b;
    g_sio.tx_buffer_irq_enable = irq_enable;
    g_sio.tx_buffered = 1;
    ++g_sio.tx_writes_buffered;
  } else {
    ++g_sio.tx_writes_dropped_busy;
  }
}

void count_card_abort() {
  ++g_sio.mc_aborts;
  g_sio.mc_abort_last_state = (uint32_t)g_card.live.state;
  g_sio.mc_abort_last_ctrl = g_sio.ctrl;
}

void control_write(uint16_t v) {
  // The old word is needed below to tell a bit that changes from one that stays the same.
  const uint16_t o = g_sio.ctrl;
  g_sio.ctrl = v;
  if (v & kSioCtrlAck) {
    g_sio.stat &= ~(kSioStatAckLevel | kSioStatIrq);
    g_sio.ack_level_reads = 0;
  }
  if (v & kSioCtrlReset) {
    // Must come before card_reset_state, because the count records the state in which the card was
    // interrupted.
    if (card_in_command()) count_card_abort();
    if (g_sio_tracing) [[unlikely]] sio_trace_card_cut(kTxnAbortReset);
    g_sio.stat = 5;
    // The control register ends up 0, but the tests below still use the written word. A reset that
    // also drops select therefore runs the deselect branch too.
    g_sio.mode = g_sio.ctrl = g_sio.baud = 0;
    pad_protocol_idle();
    card_reset_state();
    // Parked commands of both slots are dropped as well, so that a later byte cannot pick one up
    // again.
    g_card.parked[0].state = 0;
    g_card.parked[1].state = 0;
    g_sio.active_device = kSioDeviceNone;
    g_sio.sio_irq_pending = 0;
    g_sio.sio_irq_countdown = 0;
    g_sio.ack_level_reads = 0;
    clear_timing();
    g_sio.bus_owner = kSioOwnerNone;
    g_sio.bus_byte_index = 0;
    g_sio.timing_active = 0;
  }
  // Turning transmit off in mid-transfer cancels it: the byte in the shifter does not reach the
  // device and no interrupt follows.
  if ((o & kSioCtrlTxEnable) && !(v & kSioCtrlTxEnable) &&
      (g_sio.shift_active || g_sio.tx_buffered || g_sio.ack_active)) {
    clear_timing();
    g_sio.stat |= 5;
    g_sio.timing_active = 0;
    if (!(v & kSioCtrlSelect)) {
      g_sio.bus_owner = kSioOwnerNone;
      g_sio.bus_byte_index = 0;
    }
  }
  // A new select starts counting from zero, so data_write chooses the owner again.
  if (!(o & kSioCtrlSelect) && (v & kSioCtrlSelect)) {
    g_sio.bus_owner = kSioOwnerNone;
    g_sio.bus_byte_index = 0;
  }
  // Ends the exchange: pad protocol back to idle, timers dropped, and the next byte is routed as a
  // first byte.
  if ((o & kSioCtrlSelect) && !(v & kSioCtrlSelect)) {
    if (g_sio_tracing && card_in_command()) [[unlikely]] sio_trace_card_cut(kTxnAbortOther);
    // The argument must be worked out before active_device is cleared below.
    card_deselect(g_sio.active_device == kSioDeviceCard);
    g_sio.stat |= 5;
    pad_protocol_idle();
    g_sio.active_device = kSioDeviceNone;
    clear_timing();
    g_sio.bus_owner = kSioOwnerNone;
    g_sio.bus_byte_index = 0;
    g_sio.timing_active = 0;
  }
}

// A byte with no device behind it: 0xFF, no acknowledge.
void nobody_answers() {
  g_sio.stat |= 5;
  card_reset_state();
  g_sio.rx_data = 0xFF;
}

void select_pad(uint8_t b) {
  // A card command still under way is parked before the pad takes over; route_new_selection asks
  // for it back when a byte other than 0x01 arrives.
  if (card_in_command()) card_park();
  g_sio.active_device = kSioDevicePad;
  pad_handle_byte(b);
}

// A byte reaching an idle port: the first byte decides the device.
void route_new_selection(uint8_t b) {
  // Taken when a byte is routed as the first one, so changing the slot bit in the middle of an
  // exchange does not move it to the other slot.
  g_sio.slot = (g_sio.ctrl & kSioCtrlSlot) ? 1 : 0;
  if (b == 0x01) {
    select_pad(b);
  } else if (b == 0x81) {
    card_restore(g_sio.slot);
    g_card.slot = g_sio.slot;
    // 0x81 begins a new command, so one that is still open after the restore is counted as aborted
    // and reset before the card gets the byte.
    if (card_in_command()) {
      count_card_abort();
      card_reset_state();
    }
    ++g_sio.mc_probes;
    g_sio.mc_last_caller = current_function_pc;
    g_sio.active_device = kSioDeviceCard;
    card_handle_byte(b);
  } else {
    card_restore(g_sio.slot);
    // A first byte that addresses no device can still continue a parked card command, provided it
    // belongs to the selected slot. Otherwise the byte gets 0xFF.
    if (card_in_command() && g_card.slot == g_sio.slot) {
      g_sio.active_device = kSioDeviceCard;
      card_handle_byte(b);
    } else {
      nobody_answers();
    }
  }
}

}  // namespace

void sio_reset() {
  handoff_reset();
  // Saved across the clear so that the setting is not read again; a value other than 0 or 1
  // becomes -1, which makes data_write look it up.
  const int8_t sync_rx = g_sio.sync_rx;
  std::memset(&g_sio, 0, sizeof g_sio);
  std::memset(s_sio1_regs, 0, sizeof s_sio1_regs);
  g_sio.sync_rx = sync_rx == 0 || sync_rx == 1 ? sync_rx : -1;
  g_sio.stat = 5;
  g_sio.rx_data = 0xFF;
  pad_reset_all();
  card_protocol_reset();
}

void sio_transfer_byte(uint8_t b) {
  SioBytePre pre{};
  // Taken before routing, because the device handlers change the state it describes.
  if (g_sio_tracing) [[unlikely]] pre = sio_trace_byte_pre();
  switch (g_sio.active_device) {
    case kSioDeviceNone:
      route_new_selection(b);
      break;
    case kSioDevicePad:
      pad_handle_byte(b);
      break;
    case kSioDeviceCard:
      if (card_in_command()) {
        card_handle_byte(b);
      } else if (b == 0x81) {
        card_handle_byte(b);  // a new command without a deselect
      } else {
        // The card's command is over and this byte does not start another, so the port is released
        // and the byte treated as a first one.
        g_sio.active_device = kSioDeviceNone;
        g_sio.slot = (g_sio.ctrl & kSioCtrlSlot) ? 1 : 0;
        if (b == 0x01) select_pad(b);
        else nobody_answers();
      }
      break;
    default:
      nobody_answers();
      break;
  }
  if (g_sio_tracing) [[unlikely]] sio_trace_byte(b, pre);
  // card_transaction_holds_frame watches this counter to see whether bytes are still moving.
  ++g_sio.transfer_count;
}

// Plays the events inside the step in time order. With 100 cycles left on the byte, 40 on the
// acknowledge and a step of 120, the acknowledge fires at 40, the byte completes at 100, and the
// last 20 go to whatever that byte started.
void sio_step(uint32_t cycles) {
  int64_t left = cycles;
  for (;;) {
    const bool s = g_sio.shift_active != 0;
    const bool a = g_sio.ack_active != 0;
    if (!s && !a) break;
    const int64_t ds = s ? g_sio.shift_remaining : INT64_MAX;
    const int64_t da = a ? g_sio.ack_remaining : INT64_MAX;
    const int64_t d = ds < da ? ds : da;
    // The next event lies beyond this step, so the timers are only reduced. An event due exactly
    // at the end still fires now.
    if (d > left) {
      if (s) g_sio.shift_remaining -= (int32_t)left;
      if (a) g_sio.ack_remaining -= (int32_t)left;
      break;
    }
    // A countdown already below zero counts as due now and must not add cycles back.
    const int64_t used = d > 0 ? d : 0;
    left -= used;
    if (s) g_sio.shift_remaining -= (int32_t)used;
    if (a) g_sio.ack_remaining -= (int32_t)used;
    // On the same cycle the byte completion goes first.
    if (s && ds <= da) byte_complete();
    else ack_fire();
  }
}

// Unlike sio_advance, this skips the port while no timing is active and leaves the access-based
// countdown alone.
void sio_tick(uint32_t cycles) {
  if (cycles == 0) return;
  ++g_sio.tick_calls;
  if (g_sio.timing_active) sio_step(cycles);
}

uint32_t sio_next_event(uint32_t irq_mask) {
  // With the port's interrupt masked there is nothing to wake up for, whatever is counting.
  if (!(irq_mask & (1u << kIrqSio))) return kSioNoEvent;
  uint32_t best = kSioNoEvent;
  auto consider = [&](int32_t v) {
    // Countdowns at zero or below are ignored, so the result is at least 1 when there is an event.
    if (v > 0 && (uint32_t)v < best) best = (uint32_t)v;
  };
  if (g_sio.sio_irq_pending) consider(g_sio.sio_irq_countdown);
  if (g_sio.timing_active) {
    if (g_sio.ack_active) consider(g_sio.ack_remaining);
    if (g_sio.shift_active) consider(g_sio.shift_remaining);
  }
  return best;
}

void sio_advance(uint32_t cycles) {
  if (cycles > 0) sio_step(cycles);
  legacy_step();
}

void sio_ack() {
  g_sio.stat |= kSioStatTxReady | kSioStatTxIdle | kSioStatAckLevel | kSioStatIrq;
  g_sio.sio_irq_pending = 0;
  g_sio.ack_level_reads = 2;
  // The value 1 tells this path apart from ack_fire, which passes 0.
  raise_irq7(1);
}

uint32_t sio_read_register(uint32_t address) {
  count_access();
  // Done before the register is read, so an acknowledge that falls due on this access already
  // shows in the value returned.
  legacy_step();
  const uint32_t off = address - kSioBase;
  switch (off) {
    case 0x0: {
      const uint8_t v = g_sio.rx_data;
      // Only the ready bit is cleared; reading again returns the same byte.
      g_sio.stat &= ~kSioStatRxReady;
      // A card data byte the guest reads arms the card data-write ring: the guest store that
      // puts this byte into RAM is recorded next.
      if (g_sio.active_device == kSioDeviceCard && card_in_read_data())
        card_data_write_arm(v, uint32_t(g_card.live.state), uint32_t(g_card.live.index), g_card.slot);
      return v;
    }
    case 0x4: {
      // Copied first, so the read that uses up the level still reports it.
      const uint16_t v = g_sio.stat;
      if (g_sio.ack_level_reads > 0 && --g_sio.ack_level_reads == 0)
        g_sio.stat &= ~kSioStatAckLevel;
      return v;
    }
    case 0x8: return g_sio.mode;
    case 0xA: return g_sio.ctrl;
    case 0xE: return g_sio.baud;
    // The offset gives the slot: 0x18 is 0, 0x1A is 1 and 0x1E is 3. Slot 2 is the internal
    // register below, which needs its own handling.
    case 0x18: case 0x1A: case 0x1E: return s_sio1_regs[(off >> 1) & 3];
    case 0x1C: {
      // Serial port 1's internal register reads what was written with its bytes swapped, five
      // bits of each kept and the rest set: C0C0h with five-bit characters (as after a reset:
      // the console reads C0C0h there after a control store of 5678h), 8080h with longer ones
      // (serialinterfacessio.md, SIO1_MISC).
      const uint32_t x = s_sio1_regs[2];
      // A stored 5678h swaps to 7856h and keeps 1816h; it then reads D8D6h with five-bit
      // characters and 9896h with longer ones.
      const uint32_t swapped = ((x >> 8) | (x << 8)) & 0x1F1F;
      return swapped | ((s_sio1_regs[0] & 0xC) == 0 ? 0xC0C0u : 0x8080u);
    }
    default: return 0;
  }
}

void sio_write_register(uint32_t address, uint32_t value) {
  count_access();
  const uint32_t off = address - kSioBase;
  switch (off) {
    case 0x0: data_write((uint8_t)value); break;
    case 0x8: g_sio.mode = (uint16_t)(value & kJoyModeBits); break;
    case 0xA: control_write((uint16_t)value); break;
    case 0xE: g_sio.baud = (uint16_t)value; break;
    // Serial port 1 (nothing connected): its registers keep what is written, the mode its bits
    // 0-7 (bit 8 is SIO0's clock polarity); a control word with the reset bit (6) clears them
    // (the internal register too).
    case 0x18: s_sio1_regs[0] = (uint16_t)(value & 0xFF); break;
    case 0x1A:
      // The resetting word itself is not kept, so the control register reads 0 afterwards.
      if (value & kSioCtrlReset) std::memset(s_sio1_regs, 0, sizeof s_sio1_regs);
      else s_sio1_regs[1] = (uint16_t)value;
      break;
    case 0x1C: s_sio1_regs[2] = (uint16_t)value; break;
    case 0x1E: s_sio1_regs[3] = (uint16_t)value; break;
    default: break;
  }
  legacy_step();
}

uint16_t sio_get_status() { return g_sio.stat; }
uint16_t sio_get_control() { return g_sio.ctrl; }
uint32_t sio_get_transfer_count() { return g_sio.transfer_count; }
int sio_get_tx_count() { return (int)g_sio.tx_writes; }

void sio_get_irq_state(int* ack_pending, int* ack_countdown, uint16_t* status, uint16_t* control,
                       int* card_busy) {
  if (ack_pending) *ack_pending = g_sio.sio_irq_pending;
  if (ack_countdown) *ack_countdown = g_sio.sio_irq_countdown;
  if (status) *status = g_sio.stat;
  if (control) *control = g_sio.ctrl;
  if (card_busy) *card_busy = card_transaction_active();
}

void sio_handoff_probe_abort() {
  // Arms the log without waiting for an 0x81 byte, so the events after this one are recorded too.
  s_handoff_armed = 1;
  handoff_log(kHandoffProbeAbort, 0x52, g_irq.i_mask);
}

void sio_trace_imask_change(uint32_t old_mask, uint32_t new_mask) {
  // Only a change of bit 7, the port's own interrupt, is recorded: 0x80 to 0x00 logs a clear,
  // while 0x80 to 0x81 logs nothing.
  if (!s_handoff_armed || ((old_mask ^ new_mask) & 0x80) == 0) return;
  handoff_log((new_mask & 0x80) ? kHandoffB7Set : kHandoffB7Clear, 0, new_mask);
}

const CardHandoffRecord* card_handoff_log(uint64_t* total) {
  // The ring is returned as stored, not in time order. Once the total is above 0, the newest
  // record is at (total - 1) modulo the ring size.
  if (total) *total = s_handoff_total;
  return s_handoff;
}
int card_handoff_armed() { return s_handoff_armed; }
const char* card_handoff_kind_name(uint8_t kind) {
  static const char* const k[] = {"probe_abort", "b7_set", "b7_clear", "tx", "card_ack"};
  return kind >= 1 && kind <= 5 ? k[kind - 1] : "unknown";
}

int card_transaction_active() {
  // A command parked while the pad is served still counts as active.
  return g_card.live.state != 0 || g_card.parked[0].state != 0 || g_card.parked[1].state != 0;
}

int card_transaction_holds_frame() {
  if (!card_transaction_active()) {
    g_sio.holds_frame_valid = 0;
    return 0;
  }
  const uint64_t now = sched_now();
  // The first call, or a byte transferred since the last one, restarts the waiting time. A stalled
  // card command therefore holds the frame for kHoldFrameCycles at most, until another byte moves.
  if (!g_sio.holds_frame_valid || g_sio.holds_frame_count != g_sio.transfer_count) {
    g_sio.holds_frame_valid = 1;
    g_sio.holds_frame_count = g_sio.transfer_count;
    g_sio.holds_frame_cycle = now;
    return 1;
  }
  // The test keeps the unsigned difference from wrapping if the clock is behind the stored cycle.
  const uint64_t since = now > g_sio.holds_frame_cycle ? now - g_sio.holds_frame_cycle : 0;
  return since < kHoldFrameCycles ? 1 : 0;
}

void sio1_registers_get(uint16_t out[3]) {
  out[0] = s_sio1_regs[0];
  out[1] = s_sio1_regs[1];
  // Slot 2, the internal register, is left out, so the third value is slot 3. sio1_registers_set
  // uses the same order and does not touch slot 2.
  out[2] = s_sio1_regs[3];
}

void sio1_registers_set(const uint16_t in[3]) {
  s_sio1_regs[0] = in[0];
  s_sio1_regs[1] = in[1];
  s_sio1_regs[3] = in[2];
}
