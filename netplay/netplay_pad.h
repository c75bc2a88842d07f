#pragma once
// The 8-byte pad input record a match carries per seat and tick (also the payload of an input on
// the wire), and its normalisation.
#include <cstdint>

struct PadRecord {
  uint16_t buttons;  // active low, Start = bit 3
  uint8_t axes[4];   // 0x80 centred
  uint8_t type;      // 0 digital, 1..3 analog kinds
  uint8_t valid;     // 1
};
static_assert(sizeof(PadRecord) == 8, "the pad record is 8 bytes");

// Sets `valid`; a type above 3 becomes 0; type 0 centres all four axes; types 1..3 snap axis 0 to
// 0x80 inside 105..151, and types 1 and 2 snap axes 1..3 the same way (type 3 carries extra
// channels there). Null: nothing.
void netplay_normalize_pad(PadRecord* pad);
