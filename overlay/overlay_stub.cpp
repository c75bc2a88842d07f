// Neutral overlay pipeline hooks.
#include "overlay/overlay_stub.h"

void clear_write_watch_bitmap() {}

uint32_t overlay_occupancy_crc(uint32_t, uint8_t* flag_out) {
  if (flag_out) *flag_out = 0;
  return 0;
}
