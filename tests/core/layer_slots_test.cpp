// The devices' tables of the layers above them: what an empty slot answers, and that the host's
// start-up leaves no slot empty (an empty one would switch its feature off without a word).
#include <gtest/gtest.h>

#include <cstring>

#include "core/cpu_context.h"
#include "core/mod_slots.h"
#include "core/overlay_slots.h"
#include "core/render_pass_slots.h"
#include "host/game_run.h"

namespace {

// Views the table's bytes as an array of pointers and counts the null ones, so a slot added to a
// table later is counted without a change here.
template <typename Table>
int empty_slots(const Table& t) {
  void* slot[sizeof(Table) / sizeof(void*)];
  // The division above rounds down: a 20-byte table with 8-byte pointers would give two slots and
  // leave 4 bytes unread. Such a size stops the build here.
  static_assert(sizeof slot == sizeof(Table), "a table holds function pointers only");
  std::memcpy(slot, &t, sizeof slot);
  int empty = 0;
  for (void* p : slot) empty += p == nullptr;
  return empty;
}

}  // namespace

TEST(LayerSlots, EmptyTablesAnswerAsTheLayersDoWhileOff) {
  // The tables are globals shared with the other tests in this program, so their contents are kept
  // for the end.
  const OverlaySlots overlay = g_overlay_slots;
  const ModSlots mod = g_mod_slots;
  const RenderPassSlots pass = g_render_pass_slots;
  g_overlay_slots = OverlaySlots{};
  g_mod_slots = ModSlots{};
  g_render_pass_slots = RenderPassSlots{};
  CpuContext ctx{};
  // Starts non-zero so that the 0 checked later must have been written by the call.
  uint8_t flag = 7;
  EXPECT_EQ(try_native_overlay(&ctx, 0x80100000), 0) << "interpreted";
  EXPECT_EQ(native_overlay_dispatch(&ctx, 0x80100000), 0);
  EXPECT_TRUE(native_overlay_refuses_at_once(0x80100000));
  EXPECT_FALSE(native_exec_active());
  EXPECT_EQ(overlay_occupancy_crc(0, &flag), 0u);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(request_native_overlay_escape(), 0);
  EXPECT_EQ(fill_host_callback_table(), nullptr);
  EXPECT_EQ(run_mod_call_hooks(&ctx, 0x80100000), 0) << "the guest makes the call";
  EXPECT_EQ(run_mod_entry_hooks(&ctx, 0x80100000), 0);
  // With no hook to change it, the last argument comes back as the result.
  EXPECT_EQ(run_mod_address_hooks(&ctx, 0x80100000, 0x8C820000, 0x801FFF00), 0x801FFF00u);
  EXPECT_EQ(mod_guard_active(), 0);
  // The depth goes in non-zero, so a call that left the record untouched would fail below.
  ModHookContext saved{7, nullptr, &ctx, 1};
  save_mod_hook_context(&saved);
  EXPECT_EQ(saved.depth, 0u);
  EXPECT_EQ(saved.context, nullptr);
  EXPECT_EQ(extend_disc_leadout(300000), 300000u) << "the image's own lead-out";
  EXPECT_EQ(get_mod_disc_track_count(), 0u);
  uint32_t source = 0;
  uint8_t sector[2352];
  EXPECT_EQ(read_mod_audio_sector(16, sector, sizeof sector, &source), 0) << "declined";
  EXPECT_FALSE(read_appended_disc_sector(400000, true, sector, sizeof sector));
  const uint64_t frames = mod_frame_counter;
  run_mod_frame_callbacks();
  EXPECT_EQ(mod_frame_counter, frames + 1) << "frames are counted without a runtime too";
  EXPECT_EQ(match_mod_gpu_packet(0x80100000, nullptr, 0), 0u);
  EXPECT_EQ(render_pass_device_guard(0x1F801800, 1), 1) << "no pass refuses a read";
  // EXPECT failures don't leave the test, so this restore is still reached after one; an ASSERT
  // above would skip it.
  g_overlay_slots = overlay;
  g_mod_slots = mod;
  g_render_pass_slots = pass;
}

TEST(LayerSlots, TheHostsStartUpFillsEverySlot) {
  host_install_layer_slots();
  EXPECT_EQ(empty_slots(g_overlay_slots), 0);
  EXPECT_EQ(empty_slots(g_mod_slots), 0);
  EXPECT_EQ(empty_slots(g_render_pass_slots), 0);
  // Installing again changes nothing.
  const OverlaySlots before = g_overlay_slots;
  host_install_layer_slots();
  // Compares the pointers themselves, since a slot refilled with a different function would still
  // count as filled.
  EXPECT_EQ(std::memcmp(&before, &g_overlay_slots, sizeof before), 0);
}
