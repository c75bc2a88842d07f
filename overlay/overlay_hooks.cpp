// The overlay pipeline's hooks that the bus and the dispatcher call: the code-write watch and the
// occupancy word.
#include "overlay/overlay_hooks.h"

#include <cstring>

#include "overlay/host_table.h"
#include "overlay/shard_loader.h"

namespace {

// One bit per word of 8 MiB of RAM. The counter counts the calls; -1 means a validation armed
// the watch, so the next call clears the bitmap and counts from 1 again.
constexpr uint32_t kWatchWords = 0x800000 / 4 / 32;
uint32_t g_watch_bitmap[kWatchWords];
int32_t g_watch_counter;

}  // namespace

void clear_write_watch_bitmap_impl() {
  if (g_watch_counter == -1) {
    std::memset(g_watch_bitmap, 0, sizeof g_watch_bitmap);
    g_watch_counter = 1;
    return;
  }
  ++g_watch_counter;
}

void arm_write_watch() { g_watch_counter = -1; }

void write_watch_mark_impl(uint32_t phys) {
  phys &= 0x7FFFFC;
  g_watch_bitmap[phys >> 7] |= 1u << ((phys >> 2) & 31);
}

bool write_watch_marked(uint32_t phys) {
  phys &= 0x7FFFFC;
  return (g_watch_bitmap[phys >> 7] >> ((phys >> 2) & 31)) & 1;
}

int32_t write_watch_counter() { return g_watch_counter; }

uint32_t overlay_occupancy_crc_impl(uint32_t, uint8_t* flag_out) {
  if (flag_out) *flag_out = 0;
  return overlay_occupancy_word();
}

void install_overlay_slots() {
  OverlaySlots& s = g_overlay_slots;
  s.try_native = try_native_overlay_impl;
  s.dispatch = native_overlay_dispatch_impl;
  s.has_function = native_overlay_has_function_impl;
  s.refuses_at_once = native_overlay_refuses_at_once_impl;
  s.count_refusals = native_overlay_count_refusals_impl;
  s.occupancy_crc = overlay_occupancy_crc_impl;
  s.request_escape = request_native_overlay_escape_impl;
  s.escape_to = native_overlay_escape_to_impl;
  s.reset_state = native_overlay_reset_state_impl;
  s.clear_write_watch = clear_write_watch_bitmap_impl;
  s.write_watch_mark = write_watch_mark_impl;
  s.blacklist_self_modifying = blacklist_self_modifying_overlay_impl;
  s.bump_code_write_stamp = bump_code_write_stamp_impl;
  s.force_revalidate = shard_regions_force_revalidate_impl;
  s.preserve_outgoing_capture = preserve_outgoing_capture_impl;
  s.capture_on_load = capture_overlay_on_load_impl;
  s.host_callback_table = fill_host_callback_table_impl;
}
