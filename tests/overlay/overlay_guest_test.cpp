// End to end on the real bus, DMA and interpreter: a guest program runs code that a host load
// placed in RAM and code it copied there itself; the capture store records it, a shard compiled
// for the loaded function is found by the lazy loader with a live entry, and a second load over
// the executed code is preserved first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "clock/dma.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/function_entry.h"
#include "core/guest_runner.h"
#include "core/hash.h"
#include "overlay/capture_file.h"
#include "overlay/capture_store.h"
#include "overlay/overlay_freeze.h"
#include "overlay/native_exec.h"
#include "overlay/overlay_worker.h"
#include "overlay/shard_cache.h"
#include "overlay/shard_loader.h"
#include "overlay/shard_support.h"
#include "support/test_support.h"

using corvael_test::TempDir;
using corvael_test::read_text;

namespace {

bool executed(uint32_t phys) { return (g_mem.executed_words[phys >> 7] >> ((phys >> 2) & 31)) & 1; }

TEST(OverlayGuest, RuntimeLoadedCodeIsCapturedAndItsShardLoaded) {
  CpuContext ctx{};
  guest_machine_reset(&ctx);
  TempDir dir;
  OverlayWorkerSetup setup;
  setup.captures_path = dir.file("overlay_captures.json");
  setup.history = true;
  setup.game_id = "OVERLAY DEMO";
  ASSERT_TRUE(overlay_worker_setup(setup));
  GuestRun run;
  std::string error;
  ASSERT_TRUE(guest_load_exe(&ctx, corvael_test::guest_path("overlay_load.exe"), &run, &error)) << error;
  set_game_entered(1);

  // The overlay arrives by a host load: addiu v0, a0, 7 ; jr ra ; nop.
  const uint32_t overlay_a[3] = {0x24820007, 0x03E00008, 0x00000000};
  ASSERT_EQ(dma_inject_cdrom_block(0x100000, reinterpret_cast<const uint8_t*>(overlay_a), 12, -1), 1);
  ASSERT_EQ(get_capture_count(), 1u);
  EXPECT_EQ(get_capture_entry(0)->crc32, crc32_buffer(overlay_a, 12));
  guest_run(&ctx, &run);
  EXPECT_EQ(guest_mailbox(0), 12u);
  EXPECT_EQ(guest_mailbox(1), 202u);
  EXPECT_EQ(guest_mailbox(2), 211u);
  for (uint32_t a : {0x100000u, 0x100004u, 0x100008u, 0x101000u, 0x101004u, 0x101008u}) EXPECT_TRUE(executed(a)) << a;

  // A shard compiled for the loaded function, in this build's cache folder.
  const std::string root = dir.file("cache");
  set_shard_cache_location(root.c_str(), "OVERLAY_DEMO", 0x600D);
  const std::string build = shard_build_dir("gcc");
  ASSERT_EQ(std::system(("mkdir -p '" + build + "'").c_str()), 0);
  TestShard shard;
  shard.functions = {0x80100000};
  const std::string so = build + "/00100000_00000001.so";
  ASSERT_TRUE(build_test_shard(so, shard, &error)) << error;
  ASSERT_TRUE(corvael_test::write_file(
      shard_side_path(so, ".ranges"),
      test_manifest({{0x80100000, crc32_buffer(g_mem.ram + 0x100000, 12), {{0x80100000, 12}}}})));
  read_overlay_options(root.c_str(), "OVERLAY_DEMO", 0x600D);
  ASSERT_EQ(shard_cache().index.size(), 1u);
  EXPECT_FALSE(lazy_load_region_library(0x00000000, 0x100000));  // wrong segment form
  // The overlay freeze (a self-check window) loads nothing, and a rescan leaves the cache alone.
  set_overlay_freeze(1);
  EXPECT_FALSE(lazy_load_region_library(0x80000000, 0x100004));
  EXPECT_EQ(loaded_native_entry_count(), 0u);
  set_overlay_freeze(0);
  // Nor does a rollback match while it re-runs ticks.
  static int s_replaying;
  set_overlay_replay_query([] { return s_replaying; });
  s_replaying = 1;
  EXPECT_FALSE(lazy_load_region_library(0x80000000, 0x100004));
  EXPECT_EQ(loaded_native_entry_count(), 0u);
  // A rescan asked for meanwhile (a finished compile run) waits and runs once, after the re-run.
  const uint32_t stamp = native_load_stamp();
  rescan_overlay_cache();
  run_owed_overlay_rescan();
  EXPECT_EQ(native_load_stamp(), stamp);
  s_replaying = 0;
  run_owed_overlay_rescan();
  run_owed_overlay_rescan();
  EXPECT_EQ(native_load_stamp(), stamp + 1);
  EXPECT_TRUE(lazy_load_region_library(0x80000000, 0x100004));   // inside the function's range
  set_overlay_replay_query(nullptr);
  ASSERT_EQ(loaded_native_entry_count(), 1u);
  EXPECT_EQ(loaded_native_entry(0)->state, 0u);
  EXPECT_EQ(overlay_valid_entry_count(), 1);
  EXPECT_EQ(requested_regions(), std::vector<uint32_t>{0x100000});
  CpuContext native{};
  loaded_native_entry(0)->fn(&native);
  EXPECT_EQ(native.gpr[2], 0x80100000u);
  EXPECT_FALSE(lazy_load_region_library(0x80000000, 0x100000));  // already loaded

  // A second load over the executed overlay: the outgoing code is captured first.
  const uint32_t overlay_b[3] = {0x24820009, 0x03E00008, 0x00000000};
  ASSERT_EQ(dma_inject_cdrom_block(0x100000, reinterpret_cast<const uint8_t*>(overlay_b), 12, -1), 1);
  capture_wait_preserve_idle();
  const std::string text = read_text(dir.file("overlay_captures.json"));
  EXPECT_NE(text.find("\"load_addr\": \"0x80100000\",\n    \"size\": 8196,\n    \"guard_bytes\": 4,\n    \"bytes_b64\": \"" +
                      capture_base64(reinterpret_cast<const uint8_t*>(overlay_a), 12)),
            std::string::npos);
  EXPECT_NE(text.find("\"executed_pcs\": [\"0x80100000\", \"0x80100004\", \"0x80100008\", \"0x80101000\""),
            std::string::npos);
  EXPECT_FALSE(executed(0x100000));
  EXPECT_TRUE(executed(0x101000));  // a neighbour page: captured, not cleared
  EXPECT_EQ(get_capture_count(), 1u);
  EXPECT_EQ(get_capture_entry(0)->crc32, crc32_buffer(overlay_b, 12));

  // Shutdown writes what ran since (the main program's own text) and the history has a line each.
  overlay_capture_shutdown();
  EXPECT_NE(read_text(dir.file("overlay_captures.json")).find("\"load_addr\": \"0x80010000\""), std::string::npos);
  const std::string history = read_text(dir.file("overlay_captures.addendum.jsonl"));
  EXPECT_NE(history.find("\"game\":\"OVERLAY_DEMO\""), std::string::npos);
  EXPECT_NE(history.find("\"reason\":\"preserve-outgoing\""), std::string::npos);
  EXPECT_NE(history.find("\"reason\":\"shutdown-or-manual\""), std::string::npos);
}

}  // namespace
