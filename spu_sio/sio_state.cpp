// The serial ports' part of a machine state: the controller port's registers and byte timing, the
// pad protocol with its four ports, the card protocol with both parked contexts and serial port
// 1's three registers, as one packed little-endian blob of 603 bytes. Older writers stopped at
// 549, 581, 589 and 597 bytes; those load with the missing pad fields at their standard values and
// serial port 1's registers at 0.
//
// One walk over the fields serves the writer and the reader. A load decodes into copies of the
// three records, checks every state number and index against what it will select or index, and
// only then replaces the live records.
#include <cstring>

#include "clock/blob_io.h"
#include "spu_sio/memcard.h"
#include "spu_sio/pad.h"
#include "spu_sio/sio.h"

namespace {

constexpr uint32_t kSioStateBytes = 603;
constexpr uint32_t kOldest = 549, kWithRumble = 581, kWithJog = 589, kWithModes = 597;
constexpr int32_t kCardLastState = 22;

struct Extra {
  int32_t slot;       // the port's slot, -1 none
  int32_t pad_state;
  int16_t pending[kPadPorts];
  uint8_t trace_src, trace_slot, trace_delay, trace_card_state;
  uint32_t transfer_count;
  uint16_t sio1[3];  // serial port 1: SIO_MODE, SIO_CTRL, SIO_BAUD
};

using blob_walk::Counter;
using blob_walk::Reader;
using blob_walk::Writer;

template <class C>
constexpr void walk_card_context(C& c, CardContext& k) {
  c.i32(k.state);
  c.u8(k.command);
  c.u16(k.address);
  c.u8(k.address_hi);
  c.u8(k.address_lo);
  c.bytes(k.data, kCardFrameSize);
  c.i32(k.index);
  c.u8(k.checksum);
  c.u8(k.flag);
}

template <class C>
constexpr void walk(C& c, Sio0Port& s, PadState& pad, CardProtocol& card, Extra& x) {
  c.u8(s.last_tx);
  c.u8(s.rx_data);
  c.u16(s.stat);
  c.u16(s.mode);
  c.u16(s.ctrl);
  c.u16(s.baud);
  for (PadPort& p : pad.port) c.u8(p.type);
  c.u8(pad.connected);
  c.i32(x.pad_state);
  c.i32(x.slot);
  c.bytes(pad.proto.reply, 8);
  c.u8(pad.proto.length);
  c.u8(pad.proto.index);
  c.u8(pad.proto.command);
  for (PadPort& p : pad.port) c.u8(p.config_mode);
  for (int16_t& v : x.pending) c.u16(v);
  c.i32(card.live.state);
  c.i32(card.slot);
  c.u8(card.live.command);
  c.u16(card.live.address);
  c.u8(card.live.address_hi);
  c.u8(card.live.address_lo);
  c.bytes(card.live.data, kCardFrameSize);
  c.i32(card.live.index);
  c.u8(card.live.checksum);
  c.u8(card.live.flag);
  walk_card_context(c, card.parked[0]);
  walk_card_context(c, card.parked[1]);
  c.i32(s.active_device);
  c.i32(s.timing_active);
  c.i32(s.shift_active);
  c.u8(s.shift_byte);
  c.i32(s.shift_remaining);
  c.i32(s.tx_buffered);
  c.u8(s.tx_buffer_byte);
  c.i32(s.shift_irq_enable);
  c.i32(s.tx_buffer_irq_enable);
  c.i32(s.ack_active);
  c.i32(s.ack_remaining);
  c.i32(s.irq_latched);
  c.i32(s.bus_owner);
  c.i32(s.bus_byte_index);
  c.i32(s.sio_irq_pending);
  c.i32(s.sio_irq_countdown);
  c.i32(s.ack_level_reads);
  c.u8(x.trace_src);
  c.u8(x.trace_slot);
  c.u8(x.trace_delay);
  c.u8(x.trace_card_state);
  c.i32(x.transfer_count);
  if (!c.has(kWithRumble)) return;
  for (PadPort& p : pad.port) c.bytes(p.rumble_map, 6);
  for (PadPort& p : pad.port) c.u8(p.small_motor);
  for (PadPort& p : pad.port) c.u8(p.large_motor);
  if (!c.has(kWithJog)) return;
  for (PadPort& p : pad.port) c.u8(p.jog_last);
  for (PadPort& p : pad.port) c.u8(p.jog_cmd);
  if (!c.has(kWithModes)) return;
  for (PadPort& p : pad.port) c.u8(p.mode_locked);
  for (PadPort& p : pad.port) c.u8(p.analog_type);
  if (!c.has(kSioStateBytes)) return;
  for (uint16_t& v : x.sio1) c.u16(v);
}

constexpr uint32_t counted_size() {
  Sio0Port s{};
  PadState pad{};
  CardProtocol card{};
  Extra x{};
  Counter c;
  walk(c, s, pad, card, x);
  return c.n;
}
static_assert(counted_size() == kSioStateBytes, "controller-port state blob layout");

bool card_context_ok(const CardContext& k) {
  return k.state >= 0 && k.state <= kCardLastState && k.index >= 0 &&
         k.index <= int32_t(kCardFrameSize);
}

// Scratch records of a load (emulation thread only).
Sio0Port s_port;
PadState s_pad;
CardProtocol s_card;

}  // namespace

uint32_t sio_state_size() { return kSioStateBytes; }

int sio_state_size_ok(const uint8_t* blob, uint32_t length) {
  return blob && (length == kSioStateBytes || length == kWithModes || length == kWithJog ||
                  length == kWithRumble || length == kOldest);
}

void sio_save_state(uint8_t* out) {
  if (!out) return;
  Extra x{};
  x.slot = g_sio.slot <= 1 ? int32_t(g_sio.slot) : -1;
  x.pad_state = g_pad.proto.state;
  for (uint32_t i = 0; i < kPadPorts; ++i)
    x.pending[i] = int16_t(int8_t(g_pad.port[i].pending_type));
  x.trace_src = g_sio.bus_owner == kSioOwnerCard ? 1 : (g_sio.bus_owner == kSioOwnerPad ? 2 : 0);
  x.trace_slot = g_sio.slot;
  x.trace_delay = uint8_t(kSioAckCycles);
  x.trace_card_state = uint8_t(g_card.live.state);
  x.transfer_count = g_sio.transfer_count;
  sio1_registers_get(x.sio1);
  Writer w{out};
  walk(w, g_sio, g_pad, g_card, x);
}

int sio_load_state(const uint8_t* blob, uint32_t length) {
  if (!sio_state_size_ok(blob, length)) return 0;
  s_port = g_sio;
  s_pad = g_pad;
  s_card = g_card;
  Extra x{};
  Reader r{blob, length};
  walk(r, s_port, s_pad, s_card, x);

  // Everything that selects or indexes something must be in range before anything changes.
  if (x.slot < -1 || x.slot > 1) return 0;
  if (x.pad_state < 0 || x.pad_state > 2) return 0;
  if (s_pad.proto.length <= 8 && s_pad.proto.index > 8) return 0;
  if (!card_context_ok(s_card.live) || !card_context_ok(s_card.parked[0]) ||
      !card_context_ok(s_card.parked[1]))
    return 0;

  s_pad.proto.state = uint8_t(x.pad_state);
  s_port.slot = x.slot >= 0 ? uint8_t(x.slot) : 0xFF;
  s_pad.proto.port = s_port.slot;
  if (s_pad.proto.length > 8) {
    // A reply longer than the buffer: the pad protocol starts over from idle.
    s_pad.proto.length = 0;
    s_pad.proto.state = 0;
    s_pad.proto.index = 0;
    s_pad.proto.command = 0;
  }
  for (uint32_t i = 0; i < kPadPorts; ++i)
    s_pad.port[i].pending_type = uint8_t(x.pending[i] & 0xFF);
  s_port.transfer_count = x.transfer_count;

  static const uint8_t kStandardRumble[6] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
  for (PadPort& p : s_pad.port) {
    if (length < kWithRumble) {
      std::memcpy(p.rumble_map, kStandardRumble, 6);
      p.small_motor = 0;
      p.large_motor = 0;
    }
    if (length < kWithJog) {
      p.jog_last = 0;
      p.jog_cmd = 0;
      p.jog_strength = 0;
    }
    if (length < kWithModes) {
      p.mode_locked = 0;
      p.analog_type = p.type == 2 ? 2 : 1;
    } else {
      p.mode_locked = p.mode_locked ? 1 : 0;
      if (p.analog_type != 2) p.analog_type = 1;
    }
  }

  g_sio = s_port;
  g_pad = s_pad;
  g_card = s_card;
  sio1_registers_set(x.sio1);  // zero from a blob without them
  return 1;
}

void sio_state_describe(uint32_t out[5]) {
  if (!out) return;
  out[0] = 10;
  out[1] = 46;
  out[2] = 483;
  out[3] = 541;
  out[4] = kSioStateBytes;
}
