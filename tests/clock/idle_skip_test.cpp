// Idle-loop skipping on a simulated loop: each visit charges one iteration's cycles and calls the
// detector at the loop head, as the safe point does.
#include <gtest/gtest.h>

#include "clock/idle_skip.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "clock_fixture.h"

namespace {

constexpr uint32_t kLoopPc = 0x80010100;

struct IdleSkip : ClockTest {
  void SetUp() override {
    ClockTest::SetUp();
    idle_skip_reset();
    idle_skip_set_enabled(1);
    g_bus_counters = BusCounters{};
    g_irq.i_mask = 0;
  }
  void TearDown() override {
    idle_skip_reset();
    ClockTest::TearDown();
  }
  // Devices caught up and the next VBlank `cycles` away.
  void vblank_in(uint32_t cycles) {
    sched_catch_up();
    vblank_set_accumulator(g_video_timing.cycles_per_frame - cycles);
    sched_catch_up();  // the deadline follows the moved VBlank
  }
  CpuContext ctx{};
};

TEST_F(IdleSkip, FortyCycleLoopSkipsToTheNextVBlank) {
  idle_skip_check(&ctx, kLoopPc);  // restart at the loop head
  for (int i = 0; i < 4; ++i) {   // arm, then three identical iterations
    sched_charge(40);
    idle_skip_check(&ctx, kLoopPc);
  }
  EXPECT_EQ(g_idle_skip_stats.skips, 0u);
  sched_charge(40);
  vblank_in(10000);
  const uint64_t before = sched_now();
  idle_skip_check(&ctx, kLoopPc);  // the fourth identical iteration
  EXPECT_EQ(g_idle_skip_stats.skips, 1u);
  EXPECT_EQ(g_idle_skip_stats.iterations_skipped, 250u);  // ceil(10000 / 40)
  EXPECT_EQ(sched_now() - before, 10000u);
  EXPECT_EQ(g_irq.i_stat & 1, 1u);  // the catch-up raised VBlank
}

// The devices last caught up one iteration ago: the next event is that much nearer than they
// say, and the skip ends on it, not one lag past it (native code catches up less often than the
// interpreter, so the two would end their skips apart).
TEST_F(IdleSkip, SkipEndsOnTheEventWhileTheDevicesLag) {
  idle_skip_check(&ctx, kLoopPc);
  for (int i = 0; i < 4; ++i) {
    sched_charge(40);
    idle_skip_check(&ctx, kLoopPc);
  }
  vblank_in(10040);
  sched_charge(40);  // not caught up
  const uint64_t before = sched_now();
  idle_skip_check(&ctx, kLoopPc);
  EXPECT_EQ(g_idle_skip_stats.skips, 1u);
  EXPECT_EQ(g_idle_skip_stats.iterations_skipped, 250u);
  EXPECT_EQ(sched_now() - before, 10000u);
}

TEST_F(IdleSkip, CountdownRegisterLimitsTheSkip) {
  ctx.gpr[8] = 10;
  idle_skip_check(&ctx, kLoopPc);
  for (int i = 0; i < 5; ++i) {
    --ctx.gpr[8];
    sched_charge(40);
    if (i == 4) vblank_in(10000);
    idle_skip_check(&ctx, kLoopPc);
  }
  EXPECT_EQ(g_idle_skip_stats.iterations_skipped, 4u);  // the register held 5
  EXPECT_EQ(ctx.gpr[8], 1u);
}

TEST_F(IdleSkip, LoopsWithSideEffectsAreNeverSkipped) {
  struct Case {
    const char* name;
    bool store, io, store_counter_mode;
  };
  const Case cases[] = {
      {"store every iteration", true, false, false},
      {"I/O every iteration", false, true, false},
      {"store counter at a site not audited", true, false, true},
  };
  const uint32_t site = kLoopPc + 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.store_counter_mode) {
      idle_skip_set_store_counter_mode(1);
      idle_skip_set_audited_sites(&site, 1);
      idle_skip_set_store_callback(host_write32);
      idle_skip_set_ext_words(&g_store_record.enable, &g_store_record.last_addr,
                              &g_store_record.last_value);
    }
    vblank_in(100000);
    uint32_t counter = 500;
    for (int i = 0; i < 40; ++i) {
      if (c.store) {
        ++g_bus_counters.stores;
        g_store_record.last_addr = 0x80020000;
        g_store_record.last_value = --counter;
      }
      if (c.io) ++g_bus_counters.io_accesses;
      sched_charge(40);
      idle_skip_check(&ctx, kLoopPc);
    }
    EXPECT_EQ(g_idle_skip_stats.skips, 0u);
  }
}

}  // namespace
