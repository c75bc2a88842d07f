#include <cstring>

#include "clock/sched.h"
#include "clock/timers.h"
#include "clock_fixture.h"
#include "core/cpu_context.h"

namespace {

class CostTest : public ClockTest {
 protected:
  void SetUp() override {
    ClockTest::SetUp();
    std::memset(&ctx, 0, sizeof ctx);
    ctx.ld_pending = 32;
    ctx.ld_prev = 32;
    sched_next_deadline();
  }
  // Cycles a call charged to the clock.
  template <typename F>
  uint64_t cost_of(F&& f) {
    const uint64_t before = sched_now();
    f();
    return sched_now() - before;
  }
  CpuContext ctx;
};

TEST_F(CostTest, RatioThreeCarriesTheFraction) {
  sched_set_clock_ratio(3);
  EXPECT_EQ(g_cycle_scale.factor, 0x5555u);
  uint32_t charged[4];
  for (uint32_t& c : charged) c = sched_scale_cycles(1);
  EXPECT_EQ(charged[0], 0u);
  EXPECT_EQ(charged[1], 0u);
  EXPECT_EQ(charged[2], 0u);
  EXPECT_EQ(charged[3], 1u);
}

TEST_F(CostTest, RatioIsClampedToOneThroughSixtyFour) {
  sched_set_clock_ratio(0);
  EXPECT_EQ(sched_get_clock_ratio(), 1u);
  EXPECT_EQ(g_cycle_scale.factor, 0x10000u);
  sched_set_clock_ratio(100);
  EXPECT_EQ(sched_get_clock_ratio(), 64u);
  EXPECT_EQ(g_cycle_scale.factor, 0x400u);
}

TEST_F(CostTest, ClosedModGateKeepsFullCost) {
  sched_set_ratio_gated(1);
  sched_set_clock_ratio(4);
  EXPECT_EQ(sched_get_effective_ratio(), 1u);
  sched_host_set_ratio_gate_open(1);
  EXPECT_EQ(sched_get_effective_ratio(), 4u);
}

uint32_t g_fake_word = 0;
uint32_t fake_reader(uint32_t, uint32_t) { return g_fake_word; }

TEST_F(CostTest, RamConditionIsCheckedAtEachVBlank) {
  sched_set_ratio_reader(fake_reader);
  sched_set_clock_ratio(4);
  ASSERT_EQ(sched_add_ratio_condition(0x80001000, 2, 0xFFFFFFFF, 0x1234), 1);
  EXPECT_EQ(sched_get_effective_ratio(), 1u);  // unproven until the first check
  g_fake_word = 0xAB1234;  // the mask is cut to the width
  vblank_set_accumulator(g_video_timing.cycles_per_frame);
  vblank_check();
  EXPECT_EQ(sched_get_effective_ratio(), 4u);
  g_fake_word = 0x1235;
  vblank_set_accumulator(g_video_timing.cycles_per_frame);
  vblank_check();
  EXPECT_EQ(sched_get_effective_ratio(), 1u);
}

TEST_F(CostTest, BadRatioConditionsAreRefused) {
  struct Case { uint32_t addr, width; };
  for (Case c : {Case{0x80001000, 3}, Case{0x80001002, 4}, Case{0x80001001, 2},
                 Case{0x1F800000, 4}, Case{0xBFC00000, 4}}) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(sched_add_ratio_condition(c.addr, c.width, 0xFF, 1), 0);
  }
  EXPECT_EQ(g_cycle_scale.condition_count, 0u);
  for (int i = 0; i < 8; i++) EXPECT_EQ(sched_add_ratio_condition(0x1000 + 4 * i, 4, 1, 1), 1);
  EXPECT_EQ(sched_add_ratio_condition(0x2000, 4, 1, 1), 0);
}

TEST_F(CostTest, RatioStateRestoresFractionOnlyUnderARatio) {
  sched_set_clock_ratio(3);
  SchedRatioState st = {0x1234, 0, 0};
  sched_set_ratio_state(&st);
  EXPECT_EQ(g_cycle_scale.fraction, 0x1234u);
  sched_set_clock_ratio(1);
  sched_set_ratio_state(&st);
  EXPECT_EQ(g_cycle_scale.fraction, 0u);
}

TEST_F(CostTest, MultiplierLatencyByOperandWidth) {
  struct Case { uint32_t rs; uint32_t signed_cost, unsigned_cost; };
  for (Case c : {Case{0xFFFFFFFF, 7, 14}, Case{0x00100000, 14, 14}, Case{0x800, 10, 10},
                 Case{0x7FF, 7, 7}, Case{0, 7, 7}, Case{0xFFFFF800, 7, 14},
                 Case{0xFFF00000, 10, 14}, Case{0x80000000, 14, 14}}) {
    SCOPED_TRACE(c.rs);
    EXPECT_EQ(mult_cost_signed(c.rs), c.signed_cost);
    EXPECT_EQ(mult_cost_unsigned(c.rs), c.unsigned_cost);
  }
}

TEST_F(CostTest, ReadingHiLoEarlyStalls) {
  hilo_start(&ctx, 14);
  g_sched.pending = 4;  // batched cycles count: the wait folds them first
  ctx.ld_countdown[0] = 20;
  EXPECT_EQ(cost_of([&] { hilo_wait(&ctx); }), 10u);
  EXPECT_EQ(ctx.ld_countdown[0], 10);
  EXPECT_EQ(cost_of([&] { hilo_wait(&ctx); }), 0u);  // ready now
}

TEST_F(CostTest, ResultOneCycleAwayDoesNotStall) {
  hilo_start(&ctx, 2);
  sched_charge(1);
  EXPECT_EQ(cost_of([&] { hilo_wait(&ctx); }), 0u);
  EXPECT_EQ(ctx.muldiv_ready_cycle, sched_now());
}

TEST_F(CostTest, GteCommandsWaitForThePreviousOne) {
  EXPECT_EQ(gte_command_cost((0x4A180001 & ~0x3Fu) | 0x30), 22u);  // RTPT
  EXPECT_EQ(gte_command_cost(0x02), 0u);
  gte_start(&ctx, gte_command_cost(0x3F));  // 38
  sched_charge(8);
  EXPECT_EQ(cost_of([&] { gte_start(&ctx, 7); }), 30u);
  EXPECT_EQ(ctx.gte_ready_cycle, sched_now() + 7);
  sched_charge(2);
  EXPECT_EQ(cost_of([&] { gte_ready_wait_for_read(&ctx, 5); }), 5u);
  EXPECT_EQ(ctx.ld_latency, 5u);
  EXPECT_EQ(ctx.ld_pending, 5);
  EXPECT_EQ(cost_of([&] { gte_ready_wait(&ctx); }), 0u);
}

TEST_F(CostTest, InstructionCacheFillsFromTheFetchedWord) {
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0x80010008); }), 5u);
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0x80010008); }), 0u);
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0x8001000C); }), 0u);
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0x80010000); }), 7u);
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0x80010004); }), 0u);
  // A line 4 KiB away maps onto the same tags and evicts it.
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0x80011000); }), 7u);
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0x80010000); }), 7u);
}

// The tags hold physical addresses (memorymap.md, i-Cache tag format): a line filled through KSEG0
// serves the KUSEG copy of the same code and the other way round; KSEG1 reads past it.
TEST_F(CostTest, KusegAndKseg0ShareLinesAndKseg1BypassesThem) {
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0x80060000); }), 7u);
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0x00060004); }), 0u);
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0x00061010); }), 7u);
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0x80061018); }), 0u);
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0xA0060000); }), 6u);
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0x80060000); }), 0u) << "the KSEG1 read left the line";
  // An isolated store through either address reaches the same line.
  icache_isolated_store((1u << 11) | 1, 0x00060000, 0);
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0x80060008); }), 7u);
}

// memorycontrol.md's access-time formula for the values a BIOS writes (COM_DELAY 00031125h: COM0
// 5, COM2 1, COM3 1) and for the corners of its clamps.
TEST_F(CostTest, RegionReadCyclesFollowTheDelayRegisterAndComDelay) {
  struct Case {
    const char* what;
    uint32_t delay_size, com;
    uint32_t first, seq, byte, half, word;
  } const cases[] = {
      {"BIOS ROM 0013243Fh: 8-bit, read delay 4, COM2", 0x0013243F, 0x00031125, 8, 7, 8, 15, 29},
      {"EXP3 00003022h: 16-bit, read delay 3", 0x00003022, 0x00031125, 6, 5, 6, 6, 11},
      {"EXP2 00070777h: COM0 and COM2, read delay 8", 0x00070777, 0x00031125, 16, 15, 16, 31, 61},
      {"CD-ROM 00020843h: pre-strobe COM3 1", 0x00020843, 0x00031125, 8, 7, 8, 15, 29},
      {"SPU 200931E1h: 16-bit, COM0, read delay 15", 0x200931E1, 0x00031125, 22, 21, 22, 22, 43},
      {"fastest: 1ST at least 6", 0x00000000, 0x00000000, 6, 3, 6, 9, 15},
      {"recovery with COM0 0 takes a cycle off", 0x00000100, 0x00000000, 6, 2, 6, 8, 12},
      {"pre-strobe COM3 15 raises both minima", 0x00000800, 0x0000F000, 21, 17, 21, 38, 72},
      {"slowest read delay, power-on", 0x000000FF, 0x00000000, 19, 18, 19, 37, 73},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MemctlAccessTime t = memctl_read_time(c.delay_size, c.com);
    EXPECT_EQ(t.first, c.first);
    EXPECT_EQ(t.seq, c.seq);
    EXPECT_EQ(memctl_read_cycles(c.delay_size, c.com, 1), c.byte);
    EXPECT_EQ(memctl_read_cycles(c.delay_size, c.com, 2), c.half);
    EXPECT_EQ(memctl_read_cycles(c.delay_size, c.com, 4), c.word);
  }
}

// An uncached fetch costs its word read less the issue cycle the step charges: from the ROM as a
// BIOS sets it 29 - 1 (cpuspecifications.md, Load Timing: 27..33 a word); a line filled from the
// ROM through KSEG0 every word's read. KSEG2 and the I/O window keep 4, RAM 6.
TEST_F(CostTest, FetchesOutsideRamTakeTheirRegionsReadTime) {
  struct Case {
    uint32_t address;
    uint64_t cycles;
  } const cases[] = {
      {0xBFC00000, 28}, {0xBFC7FFFC, 28}, {0xBFA00000, 10}, {0xBF802000, 60},
      {0xBF801080, 4},  {0xFFFE0000, 4},  {0xA0001000, 6},
      {0x9FC00100, 4 * 29 - 1},  // a whole line
      {0x9FC00100, 0},           // it hits
      {0x9FC0020C, 29 - 1},      // the line's last word
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, c.address); }), c.cycles);
  }
}

// The BIOS's first store sets the ROM's timing, but "the instruction at bfc00014 is still read
// using the old timings" (memorycontrol.md): the two fetches after the write take the old one. A
// data access from the region takes the new one at once.
TEST_F(CostTest, ADelayRegisterWriteTakesEffectAtTheSecondFetchAfterIt) {
  memctl_timing_power_on();
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0xBFC00000); }), 72u);
  memctl_timing_write(8, 0x00031125);
  memctl_timing_write(4, 0x0013243F);
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0xBFC00010); }), 72u);
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0xBFC00014); }), 72u);
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0xBFC00018); }), 28u);
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0x80001000); }), 7u) << "RAM is not behind the memory control";

  memctl_timing_write(4, 0x001300FF);  // the slowest read delay again
  EXPECT_EQ(memctl_load_latency(kMemctlBios, 0), 73u - 3) << "a load takes it at once";
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0xBFC0001C); }), 72u);
}

// A state image written before the memory-control registers were stored: a machine that loads one
// before its BIOS set the timing takes the BIOS's values; registers it wrote itself stay.
TEST_F(CostTest, SettlingTakesTheBiosValuesForRegistersNeverWritten) {
  memctl_timing_power_on();
  memctl_timing_write(3, 0x00003052);  // EXP3 with a slower read delay
  memctl_timing_settle();
  EXPECT_EQ(memctl_load_latency(kMemctlBios, 0), 29u - 3);
  EXPECT_EQ(memctl_load_latency(kMemctlBios, 2), 8u - 3);
  EXPECT_EQ(memctl_load_latency(kMemctlExp3, 1), memctl_read_cycles(0x00003052, 0x00031125, 2) - 3);
  EXPECT_EQ(memctl_load_latency(kMemctlExp2, 3), 61u - 4);
}

TEST_F(CostTest, MissEndsTheLoadShadow) {
  ctx.ld_index = 7;
  ctx.ld_countdown[7] = 3;
  icache_fetch(&ctx, 0x80020000);
  EXPECT_EQ(ctx.ld_countdown[7], 0);
  EXPECT_EQ(ctx.ld_index, 0);
}

TEST_F(CostTest, IsolatedStoresInvalidateOrSetTags) {
  const uint32_t kIcacheOn = 1u << 11;
  icache_fetch(&ctx, 0x80030000);
  // The tag keeps the store's address, so a later miss in the line finds its tag matching and
  // refills the whole line (memorymap.md, i-Cache fill behaviour): 7 cycles, every word valid.
  icache_isolated_store(kIcacheOn | 1, 0x80030000, 0);  // invalidate the line
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0x80030004); }), 7u);
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0x80030000); }), 0u);
  icache_isolated_store(kIcacheOn | 4, 0x80030000, 0x5);  // tag test: words 0 and 2 valid
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0x80030000); }), 0u);
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0x80030008); }), 0u);
  icache_isolated_store(kIcacheOn | 4, 0x80030000, 0x5);
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0x80030004); }), 7u);
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0x8003000C); }), 0u);
  icache_isolated_store(1, 0x80030000, 0);  // cache disabled in cache control: no effect
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0x80030004); }), 0u);
}

TEST_F(CostTest, SwappedTagsComeBack) {
  icache_fetch(&ctx, 0x80040000);
  ASSERT_EQ(icache_save_tags(), 1);
  EXPECT_EQ(icache_save_tags(), 0);
  ASSERT_EQ(icache_swap_tags(), 1);
  icache_fetch(&ctx, 0x80050000);  // evicts in the swapped set
  icache_unswap_tags();
  EXPECT_EQ(cost_of([&] { icache_fetch(&ctx, 0x80040000); }), 0u);
  EXPECT_EQ(icache_swap_tags(), 0);  // back to idle
}

}  // namespace
