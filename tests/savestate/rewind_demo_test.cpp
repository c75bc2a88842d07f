// Rewind on the real machine: the demo disc on the boot ROM through the real start-up, headless,
// with PSX_REWIND=1. Every capture records the digest of RAM, VRAM and sound RAM at that moment;
// loading an entry from the REWIND strip must bring back exactly that machine.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/run_loop.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "host/frame_callback.h"
#include "host/startup.h"
#include "savestate/rewind_strip.h"
#include "savestate/savestate_services.h"
#include "netplay/tvo/snapshot_table.h"
#include "spu_sio/spu.h"
#include "support/test_support.h"
#include "demo_session.h"

namespace {

uint64_t fnv(uint64_t h, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

uint64_t machine_digest() {
  uint64_t h = fnv(0xCBF29CE484222325ull, bus_ram_base(), bus_ram_size());
  h = fnv(h, get_vram_shadow(), 1024 * 512 * 2);
  return fnv(h, spu_get_ram(), spu_ram_size());
}

struct DemoRun {
  std::map<uint32_t, uint64_t> captured;  // frame number -> digest at the capture
  std::vector<uint32_t> capture_frames;
  int frame = 0;
  // Every capture every frame (interval 1): ring, strip and load.
  bool ring_checked = false;
  uint32_t target = 0;
  bool loaded = false;
  uint64_t loaded_digest = 0;
  int after_load = 0;
  int count_at_load = -1;
  std::string load_toast;
  uint32_t newest_at_load = 0;
  std::vector<uint32_t> frames_after_load;
  double mib_per_snapshot = 0;
  // A damaged entry: the load fails, says so and leaves the ring and the run alone.
  uint32_t damaged = 0;
  bool failed = false;
  int count_at_failure = -1;
  int frames_after_failure = 0;
  std::vector<int> hold_positions;
  // The 24-bit display run: captures at interval 15, FMV interval 4.
  bool fmv_run = false;
} g_run;

void observer(int event, uint32_t frame) {
  if (event == kRewindCaptured) {
    g_run.captured[frame] = machine_digest();
    g_run.capture_frames.push_back(frame);
  } else if (event == kRewindLoadFailed) {
    g_run.failed = true;
    g_run.count_at_failure = rewind_snapshot_count();
  } else if (event == kRewindLoaded) {
    g_run.loaded = true;
    g_run.loaded_digest = machine_digest();
    g_run.count_at_load = rewind_snapshot_count();
    g_run.load_toast = osd_last_toast();
    g_run.newest_at_load = rewind_entry_frame(rewind_snapshot_count() - 1);
  }
}

void rewind_hook() {
  DemoRun& r = g_run;
  ++r.frame;
  if (r.fmv_run) {
    if (r.frame >= 88) g_gpu.display_depth |= 1;  // the picture switches to 24-bit colour
    if (r.frame == 148) request_exit();
    return;
  }
  // The boot ROM starts the demo at about frame 34; the first capture follows.
  if (r.frame == 98 && !r.ring_checked) {
    r.ring_checked = true;
    ASSERT_EQ(rewind_snapshot_count(), 50);
    // The newest 50, oldest first, one per frame.
    const uint32_t newest = r.capture_frames.back();
    for (int i = 0; i < 50; ++i) ASSERT_EQ(rewind_entry_frame(i), newest - 49 + uint32_t(i)) << i;
    r.mib_per_snapshot = double(rewind_bytes_held()) / 50 / (1024.0 * 1024.0);

    // The strip: the opening button still held does nothing; holding right from entry 0 moves
    // at once, after 280 ms, then every 70 ms.
    ASSERT_EQ(rewind_open_menu(), 1);
    EXPECT_STREQ(osd_last_toast(), "Rewind");
    EXPECT_EQ(rewind_selected(), 49);
    rewind_menu_input(0, 0, 1, 1, 1000);  // confirm and back held since the opening
    EXPECT_TRUE(rewind_menu_is_open());
    rewind_menu_input(0, 0, 0, 0, 1000);
    rewind_menu_move(-49);
    ASSERT_EQ(rewind_selected(), 0);
    for (uint64_t t : {1000, 1100, 1279, 1280, 1300, 1349, 1350, 1420}) {
      rewind_menu_input(0, 1, 0, 0, t);
      r.hold_positions.push_back(rewind_selected());
    }
    rewind_menu_input(0, 0, 0, 0, 1500);
    // Confirm and back in the same frame: closed, nothing loaded.
    rewind_menu_input(0, 0, 1, 1, 1510);
    EXPECT_FALSE(rewind_menu_is_open());
    EXPECT_FALSE(rewind_load_requested());

    // Load the third-newest entry.
    ASSERT_EQ(rewind_open_menu(), 1);
    rewind_menu_input(0, 0, 0, 0, 2000);
    rewind_menu_input(1, 0, 0, 0, 2010);
    rewind_menu_input(0, 0, 0, 0, 2020);
    rewind_menu_input(1, 0, 0, 0, 2030);
    rewind_menu_input(0, 0, 0, 0, 2040);
    r.target = rewind_entry_frame(rewind_selected());
    EXPECT_EQ(r.target, newest - 2);
    rewind_menu_input(0, 0, 1, 0, 2050);
    EXPECT_TRUE(rewind_load_requested());
    return;
  }
  if (r.loaded && ++r.after_load == 4) {
    for (int i = 0; i < rewind_snapshot_count(); ++i) r.frames_after_load.push_back(rewind_entry_frame(i));
    // Damage one section size of the newest image: the whole image is refused before anything
    // of the machine changes.
    r.damaged = rewind_entry_frame(rewind_snapshot_count() - 1);
    SnapshotTable* t = g_rewind.ring;
    for (uint32_t i = 0; i < t->capacity; ++i)
      if (t->entries[i].in_use && t->entries[i].tick == r.damaged) static_cast<uint8_t*>(t->entries[i].blob)[kStateHeaderSize + 8] ^= 0x5A;
    ASSERT_EQ(rewind_open_menu(), 1);
    rewind_menu_input(0, 0, 0, 0, 5000);
    rewind_menu_input(0, 0, 1, 0, 5010);
  }
  if (r.failed) ++r.frames_after_failure;
  if (r.frames_after_failure == 3 || r.frame > 400) request_exit();
}

class RewindDemo : public ::testing::Test {
 protected:
  void SetUp() override {
    g_run = DemoRun{};
    rewind_reset_config();
    rewind_set_observer(observer);
    static const bool registered = (host_register_frame_hook(rewind_hook), true);  // once per process
    (void)registered;
    setenv("PSX_REWIND", "1", 1);
  }
  void TearDown() override {
    rewind_set_observer(nullptr);
    unsetenv("PSX_REWIND");
    unsetenv("PSX_REWIND_INTERVAL");
    rewind_reset_config();
  }
};

TEST_F(RewindDemo, LoadingAnEntryBringsBackTheMachineOfItsCapture) {
  corvael_test::TempDir dir;
  setenv("PSX_REWIND_INTERVAL", "0", 1);  // 0 becomes 1: a capture every frame
  std::vector<std::string> args = corvael_test::demo_session_args(dir);
  ASSERT_EQ(corvael_test::run_host_main(args), 0);

  ASSERT_TRUE(g_run.ring_checked) << "the demo never reached frame 98";
  EXPECT_EQ(g_run.hold_positions, (std::vector<int>{1, 1, 1, 2, 2, 2, 3, 4}));
  ASSERT_TRUE(g_run.loaded) << "the requested load never happened";
  ASSERT_TRUE(g_run.captured.count(g_run.target));
  EXPECT_EQ(g_run.loaded_digest, g_run.captured[g_run.target]) << "frame " << g_run.target;
  // The two newer entries are gone; capturing goes on from the loaded frame, one per frame again.
  EXPECT_EQ(g_run.load_toast, "Rewind loaded");
  EXPECT_EQ(g_run.count_at_load, 48);
  EXPECT_EQ(g_run.newest_at_load, g_run.target);
  const std::vector<uint32_t>& f = g_run.frames_after_load;
  ASSERT_GE(f.size(), 49u);
  EXPECT_GT(f.back(), g_run.target);
  for (size_t i = 1; i < f.size(); ++i) EXPECT_EQ(f[i], f[i - 1] + 1) << i;
  std::printf("rewind: %.2f MiB per snapshot of the demo\n", g_run.mib_per_snapshot);

  ASSERT_TRUE(g_run.failed) << "the damaged entry was not tried";
  EXPECT_STREQ(osd_last_toast(), "Rewind failed");
  EXPECT_FALSE(rewind_menu_is_open());
  EXPECT_EQ(g_run.count_at_failure, 50);
  EXPECT_EQ(g_run.frames_after_failure, 3);  // the run went on
}

TEST_F(RewindDemo, ATwentyFourBitPictureCapturesAtTheFmvInterval) {
  corvael_test::TempDir dir;
  g_run.fmv_run = true;
  std::vector<std::string> args = corvael_test::demo_session_args(dir);
  ASSERT_EQ(corvael_test::run_host_main(args), 0);
  // Frames before the switch every 15, after it every 4.
  std::vector<uint32_t> steps;
  for (size_t i = 1; i < g_run.capture_frames.size(); ++i)
    steps.push_back(g_run.capture_frames[i] - g_run.capture_frames[i - 1]);
  ASSERT_GE(steps.size(), 8u);
  EXPECT_EQ(steps[0], 15u);
  EXPECT_EQ(steps[1], 15u);
  EXPECT_EQ(steps.back(), 4u);
  EXPECT_EQ(steps[steps.size() - 2], 4u);
}

}  // namespace
