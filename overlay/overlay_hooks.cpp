// The overlay pipeline's hooks that the bus and the dispatcher call: the code-write watch and the
// occupancy word.
#include "overlay/overlay_hooks.h"

#include <cstring>

#include "overlay/shard_loader.h"

namespace {

// One bit per word of 8 MiB of RAM. The counter counts the calls; -1 means a validation armed
// the watch, so the next call clears the bitmap and counts from 1 again.
constexpr uint32_t kWatchWords = 0x800000 / 4 / 32;
uint32_t g_watch_bitmap[kWatchWords];
int32_t g_watch_counter;

}  // namespace

void clear_write_watch_bitmap() {
  if (g_watch_counter == -1) {
    std::memset(g_watch_bitmap, 0, sizeof g_watch_bitmap);
    g_watch_counter = 1;
    return;
  }
  ++g_watch_counter;
}

void arm_write_watch() { g_watch_counter = -1; }

void write_watch_mark(uint32_t phys) {
  phys &= 0x7FFFFC;
  g_watch_bitmap[phys >> 7] |= 1u << ((phys >> 2) & 31);
}

bool write_watch_marked(uint32_t phys) {
  phys &= 0x7FFFFC;
  return (g_watch_bitmap[phys >> 7] >> ((phys >> 2) & 31)) & 1;
}

int32_t write_watch_counter() { return g_watch_counter; }

uint32_t overlay_occupancy_crc(uint32_t, uint8_t* flag_out) {
  if (flag_out) *flag_out = 0;
  return overlay_occupancy_word();
}
