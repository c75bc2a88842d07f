// Memory-card protocol: the read ('R'), write ('W') and identify ('S') commands, with one live
// context and one parked context per slot for conversations interrupted by a pad selection.
#include <cstring>

#include "core/debug_slots.h"
#include "spu_sio/memcard.h"
#include "spu_sio/sio.h"

CardProtocol g_card;

namespace {

// Only the flag outlives the clearing, because it describes the card in the slot and not the
// interrupted conversation.
void empty_context(CardContext& c) {
  const uint8_t flag = c.flag;
  std::memset(&c, 0, sizeof c);
  c.flag = flag;
}

// XORs both address bytes with the 128 data bytes. For frame 0x0012 filled with one repeated value
// the data cancels out and the result is 0x12.
uint8_t frame_checksum(uint8_t hi, uint8_t lo, const uint8_t* data) {
  uint8_t x = hi ^ lo;
  for (uint32_t i = 0; i < kCardFrameSize; i++) x ^= data[i];
  return x;
}

void answer(uint8_t byte, bool ack) { sio_device_reply(byte, ack); }

// End status of a write, decided when the checksum byte arrives.
uint8_t write_end_status(CardContext& c, uint8_t received) {
  // The range is worked out before the checksum test because it picks the error: a bad checksum
  // gives 'N' for an existing frame, while a frame from 1024 up gives 0xFF either way.
  const bool in_range = c.address < kCardFrames;
  if (received != frame_checksum(c.address_hi, c.address_lo, c.data)) return in_range ? 'N' : 0xFF;
  if (!in_range) return 0xFF;
  // The frame goes into the image first and the file is saved next, so 'G' is answered only when
  // the last save result is 0.
  if (card_write_frame(g_card.slot, c.address, c.data) != 0) return 'N';
  card_flush(g_card.slot);
  return card_last_save_result(g_card.slot) == 0 ? 'G' : 'N';
}

}  // namespace

void card_protocol_reset() {
  std::memset(&g_card, 0, sizeof g_card);
  g_card.live.flag = 0x08;
  g_card.parked[0].flag = 0x08;
  g_card.parked[1].flag = 0x08;
}

int card_in_command() { return g_card.live.state != 0; }
void card_reset_state() { g_card.live.state = 0; }
int card_get_max_state() { return g_card.max_state; }

void card_park() {
  // An idle live context is not parked, so it cannot overwrite a conversation kept earlier for the
  // slot.
  if (g_card.live.state == 0) return;
  if (g_card.slot == 0 || g_card.slot == 1) g_card.parked[g_card.slot] = g_card.live;
  g_card.live.state = 0;
}

void card_restore(int slot) {
  if (slot == 0 || slot == 1) g_card.live = g_card.parked[slot];
}

void card_deselect(int card_was_device) {
  // The flag has to be copied before the parked contexts are emptied, since emptying keeps
  // whatever flag it finds there.
  if (card_was_device && (g_card.slot == 0 || g_card.slot == 1))
    g_card.parked[g_card.slot].flag = g_card.live.flag;
  g_card.live.state = 0;
  empty_context(g_card.parked[0]);
  empty_context(g_card.parked[1]);
}

// The state says which byte of the conversation is expected next, and each byte gets one reply. An
// acknowledged reply means the command goes on; every reply without acknowledge leaves the state
// at 0. After the shared states 1 to 3, a read runs through 4 to 12, a write through 4, 5 and 13
// to 18, and an identify through 23, 24 and 19 to 22.
void card_handle_byte(uint8_t b) {
  CardContext& c = g_card.live;
  if (c.state > g_card.max_state) g_card.max_state = c.state;
  switch (c.state) {
    case 0:
      if (b != 0x81) {
        answer(0xFF, false);
        break;
      }
      // The slot is taken once, at the first byte, and the rest of the command works on it.
      g_card.slot = g_sio.slot;
      if (card_is_present(g_card.slot)) {
        ++g_card.acks;
        c.state = 1;
        answer(0xFF, true);
      } else {
        answer(0xFF, false);
      }
      break;
    case 1:
      ++g_card.cmds;
      if (b == 'R' || b == 'W' || b == 'S') {
        if (b == 'R') ++g_card.reads;
        c.command = b;
        c.state = 2;
        answer(c.flag, true);
      } else {
        c.state = 0;
        answer(0xFF, false);
      }
      break;
    case 2:
      c.state = 3;
      answer(0x5A, true);
      break;
    case 3:
      c.state = c.command == 'S' ? 23 : 4;
      answer(0x5D, true);
      break;
    case 4:
      c.address_hi = b;
      c.state = 5;
      answer(0x00, true);
      break;
    case 5:
      c.address_lo = b;
      // Address bytes 0x01 and 0x02 give frame 258.
      c.address = (uint16_t)((c.address_hi << 8) | c.address_lo);
      c.index = 0;
      if (c.command == 'R') {
        // The whole frame is copied here, so the bytes sent later and their checksum belong to the
        // same contents. Beyond the card the data is all 0xFF, which cancels in the XOR: frame
        // 0x0400 has checksum 0x04 and ends with status 0xFF.
        if (c.address < kCardFrames) card_read_frame(g_card.slot, c.address, c.data);
        else std::memset(c.data, 0xFF, sizeof c.data);
        c.checksum = frame_checksum(c.address_hi, c.address_lo, c.data);
        c.state = 6;
        answer(0x00, true);
      } else {
        c.state = 13;
        answer(c.address_hi, true);
      }
      break;
    case 6:
      c.state = 7;
      answer(0x5C, true);
      break;
    case 7:
      c.state = 8;
      answer(0x5D, true);
      break;
    case 8:
      c.state = 9;
      answer(c.address_hi, true);
      break;
    case 9:
      c.index = 0;
      c.state = 10;
      answer(c.address_lo, true);
      break;
    case 10: {
      // The mask keeps the index inside the 128-byte buffer whatever the context holds.
      const uint8_t v = c.data[c.index & 127];
      if (++c.index >= (int32_t)kCardFrameSize) c.state = 11;
      answer(v, true);
      break;
    }
    case 11:
      c.state = 12;
      answer(c.checksum, true);
      break;
    case 12:
      c.state = 0;
      ++g_card.read_done;
      // Each completed read frame goes into the card read summary (the first 32 after a reset).
      card_read_summary_record(g_card.slot, c.command, c.address, c.checksum, uint32_t(c.index), c.data);
      answer(c.address < kCardFrames ? 'G' : 0xFF, false);
      break;
    // The first data byte arrives while the low address byte is still being echoed, so it is
    // stored here and state 14 collects the other 127.
    case 13:
      c.data[0] = b;
      c.index = 1;
      c.state = 14;
      answer(c.address_lo, true);
      break;
    case 14:
      c.data[c.index & 127] = b;
      if (++c.index >= (int32_t)kCardFrameSize) c.state = 15;
      answer(0x00, true);
      break;
    case 15:
      // The write and the save happen on this byte. The result waits in the checksum field until
      // state 18 sends it.
      c.checksum = write_end_status(c, b);
      c.state = 16;
      answer(0x00, true);
      break;
    case 16:
      c.state = 17;
      answer(0x5C, true);
      break;
    case 17:
      c.state = 18;
      answer(0x5D, true);
      break;
    case 18:
      // The flag is cleared at the end of every write command, also one that ended with 'N' or
      // 0xFF.
      c.flag = 0x00;
      c.state = 0;
      ++g_card.writes_done;
      answer(c.checksum, false);
      break;
    // Identify: 5C 5D (command acknowledge), then 04 00 00 80.
    case 23:
      c.state = 24;
      answer(0x5C, true);
      break;
    case 24:
      c.state = 19;
      answer(0x5D, true);
      break;
    case 19:
      c.state = 20;
      answer(0x04, true);
      break;
    case 20:
      c.state = 21;
      answer(0x00, true);
      break;
    case 21:
      c.state = 22;
      answer(0x00, true);
      break;
    case 22:
      c.state = 0;
      answer(0x80, false);
      break;
    default:
      c.state = 0;
      answer(0xFF, false);
      break;
  }
  if (c.state > g_card.max_state) g_card.max_state = c.state;
}
