// Neutral overlay pipeline hooks.
#include "overlay/overlay_stub.h"

void clear_write_watch_bitmap() {}
void blacklist_self_modifying_overlay(uint32_t, uint32_t) {}
void shard_regions_force_revalidate() {}

int try_native_overlay(CpuContext*, uint32_t) { return 0; }
int native_overlay_dispatch(CpuContext*, uint32_t) { return 0; }
int native_overlay_has_function(uint32_t) { return 0; }
uint32_t overlay_occupancy_crc(uint32_t, uint8_t* flag_out) {
  if (flag_out) *flag_out = 0;
  return 0;
}

uint32_t native_overlay_depth;
int request_native_overlay_escape() { return 0; }
void native_overlay_escape_to(uint64_t) {}
void native_overlay_reset_state() {}
