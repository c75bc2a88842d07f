#include <vector>

#include "clock/sched.h"
#include "core/cpu_context.h"
#include "clock/timers.h"
#include "clock_fixture.h"
#include "core/bus.h"
#include "gpu/gpu.h"

namespace {

std::vector<uint64_t> g_frame_times;
void record_frame() { g_frame_times.push_back(sched_now()); }

// A device callback that charges cycles while the catch-up runs.
void charge_from_callback() {
  g_frame_times.push_back(sched_now());
  sched_add_cycles(10);
}

class SchedTest : public ClockTest {
 protected:
  void SetUp() override {
    ClockTest::SetUp();
    g_frame_times.clear();
    sched_set_frame_callback(record_frame);
  }
  // Puts the next VBlank `cycles` away from the current device time.
  void vblank_in(uint32_t cycles) {
    vblank_set_accumulator(g_video_timing.cycles_per_frame - cycles);
  }
};

TEST_F(SchedTest, NoPendingEventsGivesTheMaximumStep) {
  sched_add_cycles(123);  // deadline 0 after reset: the first charge catches up
  EXPECT_EQ(g_sched.caught_up, 123u);
  EXPECT_EQ(g_sched.deadline, 123u + 0x4000);
  EXPECT_EQ(sched_next_deadline(), 0x4000u);
}

// An event inside a catch-up span runs with the clock reading exactly its cycle, not the target.
TEST_F(SchedTest, CatchUpLandsExactlyOnEvents) {
  struct Case { uint32_t due, span; };
  for (Case c : {Case{5, 100}, Case{1, 100}, Case{100, 100}, Case{2, 3}}) {
    SCOPED_TRACE(c.due);
    clock_power_on();
    g_frame_times.clear();
    sched_set_frame_callback(record_frame);
    vblank_in(c.due);
    sched_add_cycles(c.span);
    ASSERT_EQ(g_frame_times.size(), 1u);
    EXPECT_EQ(g_frame_times[0], c.due);
    EXPECT_EQ(g_irq.i_stat & 1u, 1u);
    EXPECT_EQ(g_sched.base, c.span);
    EXPECT_EQ(g_sched.caught_up, c.span);
    EXPECT_EQ(vblank_get_accumulator(), c.span - c.due);
  }
}

TEST_F(SchedTest, EventBeyondTheSpanWaitsForTheNextCatchUp) {
  vblank_in(150);
  sched_add_cycles(100);
  EXPECT_TRUE(g_frame_times.empty());
  EXPECT_EQ(g_sched.deadline, 150u);  // the deadline is the event itself
  sched_add_cycles(49);
  EXPECT_TRUE(g_frame_times.empty());
  sched_add_cycles(1);
  ASSERT_EQ(g_frame_times.size(), 1u);
  EXPECT_EQ(g_frame_times[0], 150u);
}

TEST_F(SchedTest, ChargeDuringCatchUpNeverNestsACatchUp) {
  sched_stats_enabled = 1;
  sched_set_frame_callback(charge_from_callback);
  vblank_in(5);
  sched_add_cycles(100);
  EXPECT_EQ(g_sched.catch_up_count, 1u);
  ASSERT_EQ(g_frame_times.size(), 1u);
  EXPECT_EQ(g_frame_times[0], 5u);
  // The charge goes to the clock after the span; devices see it at the next catch-up.
  EXPECT_EQ(g_sched.base, 110u);
  EXPECT_EQ(g_sched.caught_up, 100u);
  EXPECT_EQ(vblank_get_accumulator(), 95u);
  sched_flush_io_cycles();
  EXPECT_EQ(g_sched.caught_up, 110u);
  EXPECT_EQ(vblank_get_accumulator(), 105u);
}

TEST_F(SchedTest, FoldSplitsAnOverflowingBatchWithoutLosingCycles) {
  sched_next_deadline();
  uint32_t counter = 0x20;
  g_sched.block_counter = &counter;
  g_sched.pending = 0xFFFFFFF0u;
  EXPECT_EQ(sched_now(), 0x100000010ull);
  sched_fold();
  EXPECT_EQ(g_sched.base, 0x100000010ull);
  EXPECT_EQ(g_sched.pending, 0u);
  EXPECT_EQ(counter, 0u);
  EXPECT_EQ(g_sched.block_counter, &counter);  // the pointer survives the fold
  g_sched.block_counter = nullptr;
}

TEST_F(SchedTest, FlushIoBringsDevicesToTheAccessCycle) {
  sched_next_deadline();
  g_sched.pending = 37;
  sched_flush_io_cycles();
  EXPECT_EQ(g_sched.base, 37u);
  EXPECT_EQ(g_sched.caught_up, 37u);
  EXPECT_EQ(vblank_get_accumulator(), 37u);
  // Already caught up: only the deadline is recomputed.
  sched_flush_io_cycles();
  EXPECT_EQ(g_sched.deadline, 37u + 0x4000);
}

TEST_F(SchedTest, WatchWindowUnderLimitGivesTheCyclesBack) {
  sched_add_cycles(1000);
  const uint32_t acc = vblank_get_accumulator();
  SchedSnapshot snap;
  ASSERT_EQ(sched_watch_cycles_begin(&snap, 100000), 1);
  EXPECT_EQ(sched_watch_cycles_begin(&snap, 100000), 0);  // windows do not nest
  sched_add_cycles(50000);
  EXPECT_EQ(sched_watch_cycles_elapsed(), 50000u);
  EXPECT_EQ(vblank_get_accumulator(), acc);  // device time stands still
  EXPECT_EQ(sched_watch_cycles_end(&snap), 1);
  EXPECT_EQ(g_sched.base, 1000u);
}

TEST_F(SchedTest, WatchWindowOverLimitTripsAndKeepsTheCycles) {
  SchedSnapshot snap;
  ASSERT_EQ(sched_watch_cycles_begin(&snap, 1000), 1);
  for (int i = 0; i < 5; i++) sched_add_cycles(0x1000);
  EXPECT_EQ(g_sched.budget.tripped, 1u);
  EXPECT_EQ(g_sched.budget.active, 0u);
  EXPECT_EQ(sched_watch_cycles_end(&snap), 0);
  EXPECT_EQ(g_sched.base, 5u * 0x1000);
  sched_flush_io_cycles();  // devices catch up on what the call consumed
  EXPECT_EQ(g_sched.caught_up, 5u * 0x1000);
  EXPECT_EQ(vblank_get_accumulator(), 5u * 0x1000);
}

int g_watchdog_calls;
void count_watchdog() { ++g_watchdog_calls; }

TEST_F(SchedTest, PassWatchdogAsksAgainUntilDisarmedAndGivesTheCyclesBack) {
  sched_add_cycles(1000);
  const uint32_t acc = vblank_get_accumulator();
  g_watchdog_calls = 0;
  SchedSnapshot snap, other;
  ASSERT_EQ(sched_arm_pass_watchdog(&snap, 20000, count_watchdog), 1);
  EXPECT_EQ(sched_arm_pass_watchdog(&other, 20000, count_watchdog), 0) << "one at a time";
  EXPECT_EQ(sched_budget_begin(&other, 10, nullptr), 0) << "the watchdog is a budget window";
  for (int i = 0; i < 4; i++) sched_add_cycles(0x1000);
  EXPECT_EQ(g_watchdog_calls, 0) << "16,384 cycles are within the budget";
  sched_add_cycles(0x1000);
  sched_add_cycles(0x4000);
  EXPECT_EQ(g_watchdog_calls, 1);
  sched_add_cycles(0x4000);
  EXPECT_EQ(g_watchdog_calls, 2) << "a callback that returns is asked again";
  EXPECT_EQ(vblank_get_accumulator(), acc) << "device time stands still";
  EXPECT_EQ(sched_disarm_pass_watchdog(&snap), 5u * 0x1000 + 2u * 0x4000);
  EXPECT_EQ(g_sched.base, 1000u);
  EXPECT_EQ(sched_pass_watchdog_armed(), 0);
  sched_add_cycles(0x8000);
  EXPECT_EQ(g_watchdog_calls, 2);
  EXPECT_EQ(g_sched.budget.active, 0u);
}

TEST_F(SchedTest, NullSnapshotIsRefused) {
  EXPECT_EQ(sched_watch_cycles_begin(nullptr, 10), 0);
  EXPECT_EQ(sched_budget_begin(nullptr, 10, nullptr), 0);
  EXPECT_EQ(g_sched.budget.active, 0u);
}

TEST_F(SchedTest, ProbeChargesMoveOnlyAFrozenClock) {
  sched_add_cycles(500);
  EXPECT_EQ(sched_freeze_clock(10), 0);  // not a probe run
  sched_probe_flag = 1;
  sched_add_cycles(100);
  EXPECT_EQ(g_sched.base, 500u);
  ASSERT_EQ(sched_freeze_clock(10), 1);
  EXPECT_EQ(sched_freeze_clock(20), 0);
  sched_add_cycles(7);
  EXPECT_EQ(sched_thaw_clock(), 17u);
  EXPECT_EQ(g_sched.base, 500u);
  sched_probe_flag = 0;
}

TEST_F(SchedTest, ResetFrameClockRebasesOnTheLoadedClock) {
  CpuContext ctx{};
  ctx.ld_countdown[3] = 4;
  g_sched.base = 1000000;  // what a state load writes
  g_sched.pending = 12;
  sched_reset_frame_clock(&ctx);
  EXPECT_EQ(g_sched.pending, 0u);
  EXPECT_EQ(g_sched.caught_up, 1000000u);
  EXPECT_EQ(g_sched.deadline, 0u);
  EXPECT_EQ(ctx.muldiv_ready_cycle, 1000000u);
  EXPECT_EQ(ctx.ld_countdown[3], 0);
  EXPECT_EQ(ctx.ld_pending, 32);
  EXPECT_EQ(ctx.ld_prev, 32);
  // A loaded image that carried the cost fields keeps them (the flag is one-shot).
  ctx.ld_countdown[3] = 4;
  sched_cost_state_loaded = 1;
  sched_reset_frame_clock(&ctx);
  EXPECT_EQ(ctx.ld_countdown[3], 4);
  EXPECT_EQ(sched_cost_state_loaded, 0u);
}

// The batching contract of translated code.
TEST_F(SchedTest, ChargeBatchesShortOfTheDeadline) {
  sched_next_deadline();  // deadline 16,384 away
  sched_cycles_charge(100);
  EXPECT_EQ(g_sched.pending, 100u);  // a first charge is batched whole (limit 64)
  EXPECT_EQ(g_sched.pending_limit, 64u);
  sched_cycles_charge(1);
  EXPECT_EQ(g_sched.pending, 0u);
  EXPECT_EQ(g_sched.base, 101u);

  g_sched.deadline = g_sched.base + 10;
  sched_cycles_charge(1);
  EXPECT_EQ(g_sched.pending_limit, 10u);
  for (int i = 0; i < 8; i++) sched_cycles_charge(1);
  EXPECT_EQ(g_sched.pending, 9u);
  sched_cycles_charge(1);  // reaches the limit: flushed, deadline met, devices caught up
  EXPECT_EQ(g_sched.pending, 0u);
  EXPECT_EQ(g_sched.caught_up, 111u);

  g_sched.deadline = g_sched.base;  // at the deadline: flushed at once
  sched_cycles_charge(3);
  EXPECT_EQ(g_sched.pending, 0u);
  EXPECT_EQ(g_sched.caught_up, 114u);
}

TEST_F(SchedTest, ScaledChargeOfManyCyclesFlushesAtOnce) {
  sched_set_clock_ratio(2);
  sched_set_ratio_batch(1);
  sched_next_deadline();
  g_sched.deadline = g_sched.base + 1000;
  sched_cycles_charge(200);  // scales to 100, above the limit of 64
  EXPECT_EQ(g_sched.pending, 0u);
  EXPECT_EQ(g_sched.base, 100u);
  sched_cycles_charge(20);
  EXPECT_EQ(g_sched.pending, 10u);
}

TEST_F(SchedTest, NestedTranslatedCodeBatchesWithoutLimit) {
  sched_next_deadline();
  guest_call_depth = 1;
  sched_cycles_charge(1);
  for (int i = 0; i < 1000; i++) sched_cycles_charge(1);
  EXPECT_EQ(g_sched.pending, 1001u);
  EXPECT_EQ(g_sched.base, 0u);
  guest_call_depth = 0;
  sched_fold();
  EXPECT_EQ(g_sched.base, 1001u);
}

TEST_F(SchedTest, ConservativeModeStepsDevicesCycleByCycle) {
  g_sched.conservative = 1;
  vblank_in(5);
  sched_charge(100);
  ASSERT_EQ(g_frame_times.size(), 1u);
  EXPECT_EQ(g_frame_times[0], 5u);
  EXPECT_EQ(g_sched.caught_up, 100u);
  EXPECT_EQ(g_sched.deadline, 0u);
  g_sched.conservative = 0;
}

int g_budget_calls = 0;
void budget_expired() { g_budget_calls++; }

TEST_F(SchedTest, CallbackWindowFiresOnceWhenTheLimitPasses) {
  g_budget_calls = 0;
  SchedSnapshot snap;
  ASSERT_EQ(sched_budget_begin(&snap, 0x5000, budget_expired), 1);
  for (int i = 0; i < 12; i++) sched_add_cycles(0x1000);
  EXPECT_EQ(g_budget_calls, 1);
  EXPECT_TRUE(g_frame_times.empty());
  sched_budget_end(&snap);
  EXPECT_EQ(g_sched.base, 0u);
  EXPECT_EQ(g_sched.budget.active, 0u);
}

TEST_F(SchedTest, SampleEventsStayOffWithoutTheSpuInterruptEnable) {
  // The SPU stand-in reports its interrupt disabled: the audio callback rides on VBlank alone.
  EXPECT_EQ(spu_sample_event_next(), 0xFFFFFFFFu);
  for (int i = 0; i < 10; i++) sched_add_cycles(768);
  EXPECT_TRUE(g_frame_times.empty());
}

TEST_F(SchedTest, NextInterruptCountsOnlyUnmaskedSources) {
  sched_add_cycles(1000);
  EXPECT_EQ(sched_cycles_to_next_irq(), 0xFFFFFFFFu);
  g_irq.i_mask = 1;
  EXPECT_EQ(sched_cycles_to_next_irq(), g_video_timing.cycles_per_frame - 1000);
  timer_write_register(0x1F801108, 300);
  timer_write_register(0x1F801104, 0x50);
  EXPECT_EQ(sched_cycles_to_next_irq(), g_video_timing.cycles_per_frame - 1000);
  g_irq.i_mask |= 1u << 4;
  EXPECT_EQ(sched_cycles_to_next_irq(), 301u);  // the cycle held after the mode write, then 300
  EXPECT_EQ(sched_cycles_to_next_masked_event(), 301u);
}

// GPUSTAT and a root counter's count or target, read while no device event falls due, leave the
// devices where they stand (the next catch-up steps them over the same span). What such reads
// give, where the devices end and when the interrupts fall must be what reads that bring every
// device up first give.
struct QuietReadRun {
  std::vector<uint32_t> reads;
  uint16_t counts[3], targets[3];
  uint32_t modes[3], toggles[3], remainders[3];
  std::vector<uint64_t> frames;
  uint64_t irqs;
  uint32_t i_stat, accumulator, read_ahead;
};

QuietReadRun quiet_read_run(uint32_t n, uint32_t mode, uint32_t target, bool through_bus) {
  clock_power_on();
  gpu_reset(1);
  g_frame_times.clear();
  sched_set_frame_callback(record_frame);
  vblank_set_accumulator(g_video_timing.cycles_per_frame - 9000);  // a VBlank inside the run
  const uint32_t base = 0x1F801100 + 16 * n;
  timer_write_register(base + 8, target);
  timer_write_register(base + 4, mode);
  sched_next_deadline();
  QuietReadRun r{};
  for (uint32_t i = 0; i < 600; ++i) {
    g_sched.pending += 11 + (i * 7) % 53;
    const uint32_t addr = i % 5 == 4 ? 0x1F801814u : (i % 7 == 3 ? base + 8 : base);
    if (through_bus) {
      // A counter's upper half is open bus (the bus's last data): the count is the low half.
      const uint32_t v = mem_read32(addr);
      r.reads.push_back(addr == 0x1F801814u ? v : v & 0xFFFF);
      if (g_sched.caught_up < g_sched.base) ++r.read_ahead;
    } else {
      sched_flush_io_cycles();
      r.reads.push_back(addr == 0x1F801814u ? gpu_read_status() : timer_read_register(addr));
    }
  }
  sched_catch_up();
  timer_get_state(r.counts, r.modes, r.targets, r.toggles, r.remainders);
  r.frames = g_frame_times;
  r.irqs = g_timers.irq_count[n];
  r.i_stat = g_irq.i_stat;
  r.accumulator = vblank_get_accumulator();
  return r;
}

TEST_F(SchedTest, ReadsWhileNothingFallsDueMatchReadsAfterACatchUp) {
  struct Case { const char* name; uint32_t n, mode, target; };
  const Case cases[] = {
      {"system clock", 2, 0x000, 0},
      {"system clock / 8", 2, 0x200, 0},
      {"HBlank source", 1, 0x100, 0},
      {"reset at each VBlank", 1, 0x003, 0},
      {"paused outside HBlank", 0, 0x005, 0},
      {"dot clock", 0, 0x100, 0},
      {"target interrupt, repeated", 2, 0x058, 700},
      {"HBlank source, target interrupt", 1, 0x158, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QuietReadRun ref = quiet_read_run(c.n, c.mode, c.target, false);
    const QuietReadRun got = quiet_read_run(c.n, c.mode, c.target, true);
    EXPECT_GT(got.read_ahead, 100u);  // most reads were served ahead of the devices
    EXPECT_EQ(got.reads, ref.reads);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(got.counts[k], ref.counts[k]);
      EXPECT_EQ(got.modes[k], ref.modes[k]);
      EXPECT_EQ(got.remainders[k], ref.remainders[k]);
    }
    EXPECT_EQ(got.frames, ref.frames);
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.irqs, ref.irqs);
    EXPECT_EQ(got.i_stat, ref.i_stat);
    EXPECT_EQ(got.accumulator, ref.accumulator);
  }
}

TEST_F(SchedTest, GpuStatusReadCatchesUpOnlyWhenAnEventFellDue) {
  gpu_reset(1);
  sched_add_cycles(1);  // the first catch-up after the reset
  vblank_in(500);
  sched_next_deadline();
  g_sched.pending = 100;
  mem_read32(0x1F801814);
  EXPECT_EQ(g_sched.base, 101u);
  EXPECT_EQ(g_sched.caught_up, 1u);  // nothing due: the devices stay
  g_sched.pending = 450;             // the VBlank at 501 lies before this read
  mem_read32(0x1F801814);
  EXPECT_EQ(g_sched.caught_up, 551u);
  ASSERT_EQ(g_frame_times.size(), 1u);
  EXPECT_EQ(g_frame_times[0], 501u);
  EXPECT_EQ(g_irq.i_stat & 1u, 1u);
  // A register write may start what the devices' last answer did not know of (a DMA transfer
  // asks for no new deadline): the next read brings the devices up first.
  sched_next_deadline();
  g_sched.pending = 20;
  mem_write32(0x1F8010F0, 0x07654321);  // DPCR
  g_sched.pending = 30;
  mem_read32(0x1F801814);
  EXPECT_EQ(g_sched.caught_up, 601u);
  g_sched.pending = 30;
  mem_read32(0x1F801814);
  EXPECT_EQ(g_sched.caught_up, 601u);  // and then stay again
}

}  // namespace
