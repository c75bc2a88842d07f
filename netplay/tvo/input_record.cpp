/*
 * Converts pads to input rows and back, shifting the first two axes by 128 in opposite directions
 * so that the shifts cancel, and putting a neutral state in place of missing input.
 */
#include "netplay/tvo/input_record.h"

#include "netplay/netplay_pad.h"

void input_record_from_pad(const PadRecord* pad, uint32_t tick, bool predicted, InputRecord* out) {
  if (!out) return;
  InputRecord r{};
  r.tick = tick;
  r.predicted = predicted ? 1 : 0;
  r.present = 1;
  if (pad) {
    PadRecord p = *pad;
    netplay_normalize_pad(&p);
    r.buttons = p.buttons;
    // The subtraction wraps within a byte: 0x80 becomes 0, 0xFF becomes 127 and 0x00 becomes -128.
    r.axis0 = static_cast<int8_t>(static_cast<uint8_t>(p.axes[0] - 128));
    r.axis1 = static_cast<int8_t>(static_cast<uint8_t>(p.axes[1] - 128));
    r.axis2 = p.axes[2];
    r.axis3 = p.axes[3];
    r.pad_mode = p.type;
  } else {
    // The raw axes centre at 0x80: a zero there would read as a full deflection.
    r.buttons = 0xFFFF;
    r.axis2 = 0x80;
    r.axis3 = 0x80;
  }
  *out = r;
}

void input_record_to_pad(const InputRecord* rec, PadRecord* out) {
  if (!out) return;
  PadRecord p{0xFFFF, {0x80, 0x80, 0x80, 0x80}, 0, 1};
  if (rec && rec->present) {
    p.buttons = rec->buttons;
    // Undoes the wrap: -128 is 0x80 as a byte, and adding 128 gives 256, stored as 0.
    p.axes[0] = static_cast<uint8_t>(static_cast<uint8_t>(rec->axis0) + 128);
    p.axes[1] = static_cast<uint8_t>(static_cast<uint8_t>(rec->axis1) + 128);
    p.axes[2] = rec->axis2;
    p.axes[3] = rec->axis3;
    // A kind outside 0..3 falls back to 0.
    p.type = rec->pad_mode < 4 ? rec->pad_mode : 0;
    netplay_normalize_pad(&p);
  }
  *out = p;
}
