// Root counters driven by guest code through the real dispatcher, bus, clock and GPU front end:
// the sync modes read at HBlank and VBlank starts the program finds itself, the dot clock at each
// horizontal resolution and a one-shot interrupt. The program sets the display ranges: 2,560 of
// 3,413 video cycles per line and lines 16-256, so an NTSC line of 2,152 cycles has 538 cycles of
// HBlank and a frame starts with 23 lines (49,496 cycles) of VBlank. Counts read a few cycles
// after a point the program polls for allow for the polling.
#include <gtest/gtest.h>

#include <string>

#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kLine = 2152, kHBlank = 538, kVBlank = 23 * kLine;
constexpr uint32_t kSlack = 200;  // cycles the program may need to notice a point and read

// The program runs once for all the checks below.
class TimerGuest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CpuContext ctx{};
    GuestRun run;
    guest_machine_reset(&ctx);
    renderer_select(kRendererSoftware);
    gpu_reset(1);
    s_loaded = guest_load_exe(&ctx, corvael_test::guest_path("timer_sync.exe"), &run, &s_error);
    if (s_loaded) guest_run(&ctx, &run);
    for (uint32_t i = 0; i < 64; ++i) s_mb[i] = guest_mailbox(i);
  }
  void SetUp() override {
    ASSERT_TRUE(s_loaded) << s_error;
    ASSERT_NE(s_mb[34], 0xFFFFFFFFu) << "the program did not reach its end";
  }
  static uint32_t mb(uint32_t i) { return s_mb[i]; }
  static inline bool s_loaded = false;
  static inline std::string s_error;
  static inline uint32_t s_mb[64];
};

TEST_F(TimerGuest, Timer0FollowsHBlank) {
  EXPECT_EQ(mb(0), kLine - kHBlank);  // paused in HBlank: one line's picture part
  EXPECT_EQ(mb(1), kHBlank);          // counts only in HBlank, from 0 at its start
  // Reset at HBlank: runs freely within the line, back near 0 just after the next HBlank start.
  EXPECT_GE(mb(2), 1000u);
  EXPECT_LT(mb(2), 1000u + kSlack);
  EXPECT_LT(mb(3), kSlack);
  // Waits for an HBlank, then runs freely through the following lines.
  EXPECT_EQ(mb(4), 0u);
  EXPECT_GE(mb(5), 1000u);
  EXPECT_LT(mb(5), 1000u + kSlack);
  EXPECT_GE(mb(6), kLine);
  EXPECT_LT(mb(6), kLine + kSlack);
}

TEST_F(TimerGuest, Timer1FollowsVBlank) {
  EXPECT_LT(mb(7), kSlack);  // reset at the VBlank start
  EXPECT_GE(mb(8), 20000u);
  EXPECT_LT(mb(8), 20000u + kSlack);
  EXPECT_EQ(mb(9), kVBlank);  // counts only in VBlank
  EXPECT_EQ(mb(10), 0u);      // paused during VBlank
  // ... and counting after it: at least 60,000 cycles after the VBlank start.
  EXPECT_GE(mb(11), 60000u - kVBlank);
  EXPECT_LT(mb(11), 60000u - kVBlank + kSlack);
  EXPECT_EQ(mb(12), 0u);  // waits for a VBlank, then free
  EXPECT_GE(mb(13), 10000u);
  EXPECT_LT(mb(13), 10000u + kSlack);
  // Counting HBlanks, reset at VBlank: 263 lines a frame, 0 at the frame's start.
  EXPECT_EQ(mb(14), 263u);
  EXPECT_EQ(mb(15), 0u);
}

TEST_F(TimerGuest, DotClockFollowsTheHorizontalResolution) {
  // Dots per CPU cycle: 11 / (7 x divider).
  const uint32_t dividers[5] = {10, 8, 7, 5, 4};
  for (uint32_t i = 0; i < 5; ++i) {
    const uint32_t dots = mb(16 + 2 * i), cycles = mb(17 + 2 * i);
    const double expect = cycles * 11.0 / (7.0 * dividers[i]);
    EXPECT_NEAR(double(dots), expect, 2.0) << "divider " << dividers[i];
  }
}

TEST_F(TimerGuest, OneShotKeepsItsEnableBitsAndInterruptsOnce) {
  EXPECT_EQ(mb(26), 0x0518u);  // as written, request line idle
  EXPECT_EQ(mb(27), 0x0D18u);  // target reached
  EXPECT_EQ(mb(28), 0u);       // no second interrupt
  EXPECT_EQ(mb(29), 0x0D18u);  // still counting to the target
  EXPECT_EQ(mb(30), 0x10u);    // a mode write re-arms it
}

TEST_F(TimerGuest, Timer2SyncModesStopOrRun) {
  EXPECT_EQ(mb(31), 0x1234u);  // sync mode 0: stopped
  EXPECT_EQ(mb(32), 0x1234u);  // 3: stopped
  EXPECT_GE(mb(33), 0x1234u + 3000u);  // 1: free
  EXPECT_GE(mb(34), 0x1234u + 3000u);  // 2: free
}

// Reset at the target shows the target for a cycle and 0 for two: target 999 repeats every
// 1,001 cycles (40 periods: 40,040; polling adds or takes a few cycles at each end).
TEST_F(TimerGuest, TargetResetPeriodIsTargetPlusTwo) {
  EXPECT_GE(mb(35), 40040u - 60u);
  EXPECT_LE(mb(35), 40040u + 60u);
}

// The frames are the console's: NTSC 59.826 Hz, 566,121 cycles (263 lines of 3,412.5 NTSC video
// clocks), 70,765 counts of the system clock / 8; PAL 49.761 Hz, 680,624 cycles (314 lines of
// 3,405 PAL video clocks), 85,078 counts.
TEST_F(TimerGuest, FramesLastTheConsolesTimeInBothStandards) {
  EXPECT_GE(mb(36), 566121u / 8 - 2);
  EXPECT_LE(mb(36), 566121u / 8 + 2);
  EXPECT_GE(mb(37), 680624u / 8 - 2);
  EXPECT_LE(mb(37), 680624u / 8 + 2);
}

}  // namespace
