// DMA from guest code: an ordering table cleared by channel 6, a display list walked by channel 2
// into the real GPU front end, and pixels read back by a channel-2 block transfer.
#include <gtest/gtest.h>

#include <string>

#include "clock/dma.h"
#include "clock/mdec.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "support/test_support.h"

namespace {

TEST(DmaGuest, OrderingTableAndDisplayListReachTheGpuInOrder) {
  CpuContext ctx{};
  GuestRun run;
  std::string error;
  ASSERT_TRUE(guest_run_exe_with_gpu(&ctx, "dma_list.exe", &run, &error)) << error;
  // Ordering table: each slot links to the one below, slot 0 ends the list.
  EXPECT_EQ(guest_mailbox(8), 0x00FFFFFFu);
  EXPECT_EQ(guest_mailbox(11) - guest_mailbox(10), 4u);
  EXPECT_EQ(guest_mailbox(10) - guest_mailbox(9), 4u);
  EXPECT_EQ(guest_mailbox(9) >> 24, 0u);
  // The walk held the CPU until it ended: the start bit is already clear when read back.
  EXPECT_EQ(guest_mailbox(6) & (1u << 24), 0u);
  EXPECT_EQ(guest_mailbox(7), 0x00FFFFFFu);
  const uint32_t expect[6] = {0x00020001, 0x00120011, 0x00140013,
                              0x00060005, 0x00080007, 0x00000000};
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(guest_mailbox(i), expect[i]) << i;
}

// Start rules: a block transfer waits for its trigger bit; the ordering-table channel keeps only
// bits 24, 28 and 30 of CHCR (bit 1 reads 1); a list ends at a next address with bit 23 set.
TEST(DmaGuest, BlockTransfersWaitForTheTriggerAndListsEndOnBit23) {
  CpuContext ctx{};
  GuestRun run;
  std::string error;
  ASSERT_TRUE(guest_run_exe_with_gpu(&ctx, "dma_sync.exe", &run, &error)) << error;
  EXPECT_EQ(guest_mailbox(0), 0x01000002u);  // started, waiting
  EXPECT_EQ(guest_mailbox(1), 0xDEADBEEFu);
  EXPECT_EQ(guest_mailbox(2), 0xDEADBEEFu);
  EXPECT_EQ(guest_mailbox(3), 0u);
  EXPECT_EQ(guest_mailbox(4), 0x00FFFFFFu);
  EXPECT_EQ(guest_mailbox(5), 0x00000002u);
  EXPECT_EQ(guest_mailbox(6), 0x50000002u);
  EXPECT_EQ(guest_mailbox(7), 0x00000002u);
  EXPECT_EQ(guest_mailbox(8), 5u);  // the decoy behind the end marker was not sent
  EXPECT_EQ(guest_mailbox(9), 0u);
  EXPECT_EQ(guest_mailbox(10), 0x00000401u);
}

// SPU and GPU bursts start on their device's request, a looping list never ends and halves the
// CPU's speed, and block
// transfers to the GPU take 0110h clocks per 100h words (2,048 words: 2,176 cycles), chopping
// adding its CPU windows and 6 cycles a hand-over (128 windows of 16 words: 127 x 38 cycles more);
// the console's figures: chopped into 1-word windows with 1-cycle CPU windows 16,693 cycles, into
// 8-word windows 4,011, 1-word windows with 2-cycle CPU windows 20,595, 2-word windows with
// 1-cycle CPU windows 10,520; in sync mode 1 8 KiB in 16-word blocks 3,607 cycles, in 1-word blocks
// 22,819, and read back from VRAM as fast (8 x 61 halfwords in 4-word blocks: 999 cycles).
TEST(DmaGuest, DeviceRequestsLoopingListAndBlockTiming) {
  CpuContext ctx{};
  GuestRun run;
  std::string error;
  ASSERT_TRUE(guest_run_exe_with_gpu(&ctx, "dma_timing.exe", &run, &error)) << error;
  EXPECT_EQ(ctx.gpr[2], 0x600Du);
  EXPECT_EQ(guest_mailbox(0), 1u);  // SPU stopped: the burst waits
  EXPECT_EQ(guest_mailbox(1), 0x01000001u);
  EXPECT_EQ(guest_mailbox(2), 1u);  // SPUCNT in DMA write: it runs
  EXPECT_EQ(guest_mailbox(3), 0x00000001u);
  EXPECT_EQ(guest_mailbox(4), 0u);
  EXPECT_EQ(guest_mailbox(26), 1u);  // GP1(04h) off: the GPU burst waits
  EXPECT_EQ(guest_mailbox(27), 0x01000001u);
  EXPECT_EQ(guest_mailbox(28), 1u);  // CPU to GP0: it runs
  EXPECT_EQ(guest_mailbox(29), 0x00000001u);
  // The looping list.
  EXPECT_EQ(guest_mailbox(5), 1u);
  EXPECT_EQ(guest_mailbox(6), 0x01000401u);
  EXPECT_EQ(guest_mailbox(7), 0x00840000u);
  EXPECT_EQ(guest_mailbox(8), 0u);
  EXPECT_EQ(guest_mailbox(9), 0x00000401u);
  EXPECT_EQ(guest_mailbox(10), 0x00840000u);
  EXPECT_EQ(guest_mailbox(11), 1u);
  EXPECT_EQ(guest_mailbox(12), 0x84840000u);
  EXPECT_EQ(guest_mailbox(13), 8u);
  // The CPU's work while the list loops takes the console's 25,632 cycles; alone, its 16 a pass
  // (each pass's load waits for the word the previous pass stored, still in the write queue).
  EXPECT_NEAR(double(guest_mailbox(30)), 25632.0, 25632.0 / 50)
      << guest_mailbox(30) << " against " << guest_mailbox(31);
  EXPECT_NEAR(double(guest_mailbox(31)) / 1000, 16.0, 0.05) << guest_mailbox(31);
  // Timings (the stopwatch adds the CHCR write and the polls: within 2% of the console's figures)
  // and the registers left behind.
  struct Case { uint32_t at, cycles, madr, bcr; };
  const Case cases[] = {{14, 3607, 8192, 0x00000010},
                        {17, 2176, 0, 2048},
                        {20, 2176 + 127 * 38, 8192, 0},
                        {23, 22819, 8192, 0x00000001},
                        {32, 16693, 8192, 0},
                        {35, 4011, 8192, 0},
                        {44, 20595, 8192, 0},
                        {47, 10520, 8192, 0}};
  for (const Case& c : cases) {
    EXPECT_GE(guest_mailbox(c.at), c.cycles - c.cycles / 50) << c.at;
    EXPECT_LE(guest_mailbox(c.at), c.cycles + c.cycles / 50 + 40) << c.at;
    EXPECT_EQ(guest_mailbox(c.at + 1), c.madr) << c.at;
    EXPECT_EQ(guest_mailbox(c.at + 2), c.bcr) << c.at;
  }
  // VRAM to RAM: the words written come back, in the time they took to write; short blocks
  // show a clock a word too many plainly (about 1,240 cycles for the last).
  const Case reads[] = {{38, 3607, 0, 0}, {40, 22819, 0, 0}, {42, 999, 0, 0}};
  for (const Case& c : reads) {
    EXPECT_NEAR(double(guest_mailbox(c.at)), c.cycles, c.cycles * 0.03) << c.at;
    EXPECT_EQ(guest_mailbox(c.at + 1), 0u) << c.at << ": words that differ";
  }
}

}  // namespace
