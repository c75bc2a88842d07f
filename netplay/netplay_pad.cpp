/*
 * Brings a pad record in place to one canonical form, so that a stick resting near its centre
 * reads exactly 0x80.
 */
#include "netplay/netplay_pad.h"

namespace {
uint8_t snap(uint8_t v) { return v >= 105 && v <= 151 ? 0x80 : v; }
}  // namespace

void netplay_normalize_pad(PadRecord* pad) {
  if (!pad) return;
  pad->valid = 1;
  if (pad->type > 3) pad->type = 0;
  if (pad->type == 0) {
    for (uint8_t& a : pad->axes) a = 0x80;
    return;
  }
  pad->axes[0] = snap(pad->axes[0]);
  if (pad->type == 3) return;
  for (int i = 1; i < 4; ++i) pad->axes[i] = snap(pad->axes[i]);
}
