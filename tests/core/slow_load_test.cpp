// Slow-load latencies by region, their load-delay bookkeeping and the environment switches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "core_fixture.h"

class SlowLoadTest : public CoreFixture {
 protected:
  void TearDown() override {
    unsetenv("PSX_MMIO_WAIT");
    unsetenv("PSX_POLL_PROOF");
    unsetenv("PSX_LOAD_DELAY");
    slow_load_reset_switches();
    CoreFixture::TearDown();
  }
  // Cycles one load costs from a fresh context (no load in flight, slot 0 empty).
  uint64_t cost(uint32_t (*load)(CpuContext*, uint32_t), uint32_t addr) {
    cpu_context_init(&ctx);
    uint64_t before = charged();
    load(&ctx, addr);
    return charged() - before;
  }
};

static uint32_t word_load(CpuContext* c, uint32_t a) { return bus_load32_slow(c, a, 2, 1u << 4); }
static uint32_t half_load(CpuContext* c, uint32_t a) { return bus_load16_slow(c, a, 2, 1u << 4); }
static uint32_t byte_load(CpuContext* c, uint32_t a) { return bus_load8_slow(c, a, 2, 1u << 4); }

TEST_F(SlowLoadTest, LatencyByRegionIncludesSlotAndNoLoadInFlight) {
  // slot cycle (1) + latency + 2 (nothing was in flight)
  EXPECT_EQ(cost(word_load, 0x1F801814), 1u + 3 + 2);  // GPUSTAT
  EXPECT_EQ(cost(word_load, 0x1F801800), 1u + 26 + 2); // CD-ROM
  EXPECT_EQ(cost(byte_load, 0x1F801800), 1u + 8 + 2);
  EXPECT_EQ(cost(half_load, 0x1F801800), 1u + 14 + 2);
  EXPECT_EQ(cost(word_load, 0x1F801C00), 1u + 38 + 2); // SPU
  EXPECT_EQ(cost(half_load, 0x1F801C00), 1u + 18 + 2);
  EXPECT_EQ(cost(word_load, 0x1F801824), 1u + 3 + 2);  // MDEC
  EXPECT_EQ(cost(word_load, 0x1F801818), 1u + 2 + 2);  // between GPU and MDEC: other I/O
  EXPECT_EQ(cost(word_load, 0x1F801110), 1u + 3 + 2);  // timers
  EXPECT_EQ(cost(word_load, 0x1F801200), 1u + 2 + 2);  // other I/O
  EXPECT_EQ(cost(word_load, 0x80010000), 1u + 5 + 2);  // RAM via the slow path
  // The ROM and expansion regions 2 and 3 as a BIOS sets them: the whole read, 29 cycles a ROM
  // word, 8 a byte (clock/cost.h).
  EXPECT_EQ(cost(word_load, 0xBFC00000), 29u);
  EXPECT_EQ(cost(half_load, 0x9FC00002), 15u);
  EXPECT_EQ(cost(byte_load, 0x1FC00003), 8u);
  EXPECT_EQ(cost(word_load, 0xBFA00000), 11u);  // EXP3, 16-bit
  EXPECT_EQ(cost(word_load, 0xBF802020), 61u);  // EXP2
  EXPECT_EQ(cost(word_load, 0xBF000000), 1u + 2 + 2);  // EXP1 holds mod memory: host timing
  EXPECT_EQ(cost(word_load, 0xC0000000), 1u + 2 + 2);  // KSEG2 is not RAM
  EXPECT_EQ(cost(word_load, 0x1F800010), 1u);           // scratchpad: slot cycle only
  EXPECT_EQ(ctx.ld_latency, 0u);
  EXPECT_EQ(ctx.ld_pending, 2);
}

TEST_F(SlowLoadTest, InterpreterWordLoadColumn) {
  cpu_context_init(&ctx);
  ctx.ld_prev = kNoLoadReg;  // the previous step retired no load: two more cycles
  uint64_t before = charged();
  interp_load32_mmio(&ctx, 0x1F801814);
  EXPECT_EQ(charged() - before, 2u + 2);
  EXPECT_EQ(ctx.ld_pending, kNoLoadReg);
  EXPECT_EQ(ctx.ld_latency, 2u);
  ctx.ld_prev = 9;
  before = charged();
  interp_load32_mmio(&ctx, 0x1F801C00);
  EXPECT_EQ(charged() - before, 37u);
}

TEST_F(SlowLoadTest, MmioWaitOffChargesFlatTwo) {
  setenv("PSX_MMIO_WAIT", "0", 1);
  slow_load_reset_switches();
  EXPECT_EQ(cost(word_load, 0x1F801814), 1u + 2 + 2);
  EXPECT_EQ(cost(word_load, 0x1F801800), 1u + 2 + 2);
  EXPECT_EQ(cost(word_load, 0x1F802020), 1u + 2 + 2);  // EXP2 lies in the I/O window
  EXPECT_EQ(cost(word_load, 0xBFC00000), 29u);         // the ROM does not
}

// The guest's stores to the memory control reach the load costs, whatever their width: the
// interpreter's coprocessor-2 word load charges one cycle less.
TEST_F(SlowLoadTest, MemoryControlStoresSetTheRomLoadTime) {
  bus_write32(0xBF801010, 0x0013240F);  // read delay 1: 1ST 6, SEQ 4, a word 18
  EXPECT_EQ(cost(word_load, 0xBFC00000), 18u);
  bus_write16(0xBF801010, 0x24FF);  // read delay 16 in the low half: 1ST 20, SEQ 19, a word 77
  EXPECT_EQ(cost(word_load, 0xBFC00000), 77u);
  bus_write32(0xBF801020, 0x00030025);  // COM2 0: the floating period adds nothing
  EXPECT_EQ(cost(word_load, 0xBFC00000), 73u);
  cpu_context_init(&ctx);
  ctx.ld_prev = kNoLoadReg;
  const uint64_t before = charged();
  interp_load32_mmio(&ctx, 0xBFC00000);
  EXPECT_EQ(charged() - before, 73u - 4 + 2);
}

TEST_F(SlowLoadTest, PollProofChargesRamLoadsOnly) {
  setenv("PSX_POLL_PROOF", "40", 1);
  slow_load_reset_switches();
  EXPECT_EQ(cost(word_load, 0x80010000), 1u + 5 + 2 + 40);
  EXPECT_EQ(cost(word_load, 0x1F801070), 1u + 3 + 2);
}

TEST_F(SlowLoadTest, LoadIntoPendingRegisterRetiresSlotZero) {
  cpu_context_init(&ctx);
  bus_load32_slow(&ctx, 0x1F801814, 9, 0);  // t1 pending, latency 3
  uint64_t before = charged();
  bus_load32_slow(&ctx, 0x1F801814, 9, 0);  // same destination
  EXPECT_EQ(ctx.ld_prev, 0);
  EXPECT_EQ(ctx.ld_countdown[0], 0);  // slot 0 took the latency, then the slot was cleared
  EXPECT_EQ(charged() - before, 1u + 3);  // no extra two cycles
  EXPECT_EQ(ctx.ld_pending, 9);
}

TEST_F(SlowLoadTest, LoadDelayOffLeavesContextAndClockAlone) {
  setenv("PSX_LOAD_DELAY", "0", 1);
  slow_load_reset_switches();
  cpu_context_init(&ctx);
  CpuContext before = ctx;
  uint64_t c = charged();
  load_delay_account(&ctx, 0x1F801814, 3, 0xFF);
  EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0);
  EXPECT_EQ(charged(), c);
  bus_ram_base()[0x123] = 0x5C;
  EXPECT_EQ(bus_load8_slow(&ctx, 0x80000123, 3, 0), 0x5C);  // direct RAM byte still served
}

TEST_F(SlowLoadTest, ReadsGoThroughTheBus) {
  bus_ram_base()[0x2001] = 0x81;
  EXPECT_EQ(bus_load8_slow(&ctx, 0x80002001, 3, 0), 0x81);
  EXPECT_EQ(bus_load16_slow(&ctx, 0x80002000, 3, 0), 0x8100);
  g_irq.i_stat = 0x21;
  bus_set_open_data(0x12345678);
  EXPECT_EQ(bus_load32_slow(&ctx, 0x1F801070, 3, 0), 0x12340021u);  // upper half: the bus's last data
  EXPECT_EQ(bus_load32_slow(&ctx, 0xC0000004, 3, 0), 0u);
}

// Every word of the device page charges, for each width, what the region rules give it, with the
// device wait on and off: the page's table follows PSX_MMIO_WAIT when the switches are read again,
// and expansion region 2 beside the page keeps the timing its memory-control register sets.
TEST_F(SlowLoadTest, TheDevicePageChargesItsRegionRulesWithTheWaitOnAndOff) {
  struct Width {
    uint32_t (*load)(CpuContext*, uint32_t);
    SlowLoadKind kind;
    uint32_t step;
  };
  const Width widths[] = {{word_load, kLoadWord, 4}, {half_load, kLoadHalf, 2}, {byte_load, kLoadByte, 1}};
  for (const char* wait : {"1", "0", "1"}) {
    setenv("PSX_MMIO_WAIT", wait, 1);
    slow_load_reset_switches();
    for (const Width& w : widths) {
      for (uint32_t a = 0x1F801000; a < 0x1F802000; a += w.step) {
        SCOPED_TRACE(testing::Message() << "wait " << wait << " addr 0x" << std::hex << a << " width " << w.step);
        // Through KSEG1 as a game polls; the latency rule goes by the physical address.
        ASSERT_EQ(cost(w.load, 0xA0000000u | a), 1u + slow_load_latency(a, w.kind) + 2);
      }
    }
    EXPECT_EQ(cost(word_load, 0xBF801814), 1u + (wait[0] == '1' ? 3u : 2u) + 2);
  }
  // Expansion region 2 (1F802000h) with a faster read delay written to its register (1F80101Ch).
  const uint64_t exp2 = cost(word_load, 0xBF802020);
  bus_write32(0xBF80101C, 0x00070707);
  EXPECT_LT(cost(word_load, 0xBF802020), exp2);
}

// The registers a poll reads give the same value through the slow loads (the page's handlers) as
// through the raw bus read, at every width and lane, each counted as one I/O access. (The root
// counters move with the load's own cycles: their reads ahead are compared with stepping in the
// clock's tests.)
TEST_F(SlowLoadTest, PolledRegistersReadAsTheBusReadsThem) {
  g_irq.i_stat = 0x405;
  g_irq.i_mask = 0x00D;
  bus_write32(0xBF8010A0, 0x00123454);  // channel 2 MADR
  bus_write32(0xBF8010A4, 0x00100010);  // BCR
  bus_write32(0xBF8010F0, 0x08000800);  // DPCR
  std::vector<uint32_t> addrs = {0x1F801070, 0x1F801074, 0x1F801800, 0x1F801814};
  for (uint32_t a = 0x1F801080; a < 0x1F801100; a += 4) addrs.push_back(a);
  for (uint32_t seg : {0x00000000u, 0x80000000u, 0xA0000000u}) {
    for (uint32_t a : addrs) {
      for (uint32_t lane = 0; lane < 4; ++lane) {
        const uint32_t at = (seg | a) + lane;
        SCOPED_TRACE(testing::Message() << "addr 0x" << std::hex << at);
        const uint64_t n0 = g_bus_counters.io_accesses;
        EXPECT_EQ(bus_load8_slow(&ctx, at, 2, 0), mem_read8(at));
        if (!(lane & 1)) {
          EXPECT_EQ(bus_load16_slow(&ctx, at, 2, 0), mem_read16(at));
        }
        if (!lane) {
          EXPECT_EQ(bus_load32_slow(&ctx, at, 2, 0), mem_read32(at));
        }
        const uint64_t reads = lane == 0 ? 3 : (lane & 1) ? 1 : 2;
        EXPECT_EQ(g_bus_counters.io_accesses - n0, 2 * reads);
      }
    }
  }
}
