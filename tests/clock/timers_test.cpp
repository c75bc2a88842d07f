#include <vector>

#include "clock/sched.h"
#include "clock/timers.h"
#include "clock_fixture.h"
#include "gpu/gpu.h"

namespace {

constexpr uint32_t kT0 = 0x1F801100;
constexpr uint32_t reg(uint32_t n, uint32_t off) { return kT0 + 16 * n + off; }

// Mode bits.
constexpr uint32_t kResetAtTarget = 1u << 3, kIrqTarget = 1u << 4, kIrqWrap = 1u << 5,
                   kRepeat = 1u << 6, kToggle = 1u << 7;

using TimersTest = ClockTest;

uint32_t timer_irq(uint32_t n) { return (g_irq.i_stat >> (4 + n)) & 1; }

TEST_F(TimersTest, FrameConstants) {
  struct Case { int pal; uint32_t line, frame, lines; };
  for (Case c : {Case{0, 2152, 566121, 263}, Case{1, 2167, 680624, 314}}) {
    sched_set_video_standard(c.pal);
    EXPECT_EQ(g_video_timing.cycles_per_line, c.line);
    EXPECT_EQ(g_video_timing.cycles_per_frame, c.frame);
    EXPECT_EQ(g_video_timing.lines_per_frame, c.lines);
    EXPECT_EQ(vblank_cycles_left(), c.frame);
  }
  // NTSC: 59.826 Hz (263 lines of 3,412.5 NTSC video clocks); PAL: 49.761 Hz (314 lines of 3,405
  // PAL video clocks).
  EXPECT_NEAR(33868800.0 / kNtscTiming.cycles_per_frame, 59.826, 0.0005);
  EXPECT_NEAR(33868800.0 / kPalTiming.cycles_per_frame, 49.761, 0.0005);
}

TEST_F(TimersTest, SelectingPalTwiceReportsOneChange) {
  const uint32_t before = sched_get_standard_changes();
  EXPECT_EQ(sched_set_video_standard(1), 1);
  EXPECT_EQ(sched_set_video_standard(1), 0);
  EXPECT_EQ(sched_is_pal(), 1u);
  EXPECT_EQ(sched_get_standard_changes(), before + 1);
}

// On the system clock the count holds for a cycle after the mode write.
TEST_F(TimersTest, TargetZeroCountsAFullLapBetweenInterrupts) {
  timer_write_register(reg(0, 8), 0);
  timer_write_register(reg(0, 4), kResetAtTarget | kIrqTarget | kRepeat);
  EXPECT_EQ(timers_next_event(0xFFFFFFFFu), 0x10001u);
  timers_advance(0x10000);
  EXPECT_EQ(timer_irq(0), 0u);
  EXPECT_EQ(timer_read_register(reg(0, 0)), 0xFFFFu);
  timers_advance(1);
  EXPECT_EQ(timer_irq(0), 1u);
  EXPECT_EQ(timer_read_register(reg(0, 0)), 0u);
  // count == target: a lap, not 0, after the reset's two cycles at 0.
  EXPECT_EQ(timers_next_event(0xFFFFFFFFu), 0x10002u);
}

// Reaching the target with bit 3 set shows the target for a cycle, then 0 for two: target 1 reads
// 0, 0, 1, 0, 0, 1 cycle by cycle after the mode write; a wrap at FFFFh shows 0 for one cycle,
// and a counter write holds the written value for a cycle.
TEST_F(TimersTest, ResetAndWrapHoldTheCount) {
  timer_write_register(reg(0, 8), 1);
  timer_write_register(reg(0, 4), kResetAtTarget | kIrqTarget | kRepeat);
  std::vector<uint32_t> seen;
  for (int i = 0; i < 6; i++) {
    seen.push_back(timer_read_register(reg(0, 0)));
    timers_advance(1);
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 0, 1, 0, 0, 1}));
  EXPECT_EQ(timer_irq(0), 1u);
  timer_write_register(reg(1, 4), 0);
  timer_write_register(reg(1, 0), 0xFFFE);
  seen.clear();
  for (int i = 0; i < 5; i++) {
    seen.push_back(timer_read_register(reg(1, 0)));
    timers_advance(1);
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{0xFFFE, 0xFFFE, 0xFFFF, 0, 1}));
}

// The dot clock runs at 11/7 of the CPU clock over the divider of the horizontal resolution, so
// it ticks 11 times in 7 x divider cycles and carries elevenths of a cycle between advances.
TEST_F(TimersTest, DotClockFollowsTheHorizontalResolution) {
  struct Case { uint32_t gp1_mode, divider; };
  for (Case c : {Case{0, 10}, Case{1, 8}, Case{0x40, 7}, Case{2, 5}, Case{3, 4}}) {
    SCOPED_TRACE(c.divider);
    gpu_gp1_write(0x08000000u | c.gp1_mode);
    timer_write_register(reg(0, 4), 1u << 8);
    timers_advance(7 * c.divider - 1);
    EXPECT_EQ(timer_read_register(reg(0, 0)), 10u);
    timers_advance(1);
    EXPECT_EQ(timer_read_register(reg(0, 0)), 11u);
    EXPECT_EQ(g_timers.remainder[0], 0u);
  }
  // 320 pixels: 5 cycles are 55 elevenths, short of the 56 of a dot; the sixth cycle carries 10.
  gpu_gp1_write(0x08000001u);
  timer_write_register(reg(0, 4), 1u << 8);
  timers_advance(5);
  EXPECT_EQ(timer_read_register(reg(0, 0)), 0u);
  timers_advance(1);
  EXPECT_EQ(timer_read_register(reg(0, 0)), 1u);
  EXPECT_EQ(g_timers.remainder[0], 10u);
  gpu_gp1_write(0x08000000u);
}

TEST_F(TimersTest, DividedSourcesConvertTicksToCycles) {
  // 3 ticks after one cycle: 320-pixel dots need 168 elevenths less the 11 already run.
  struct Case { uint32_t n, mode, expect; };
  gpu_gp1_write(0x08000001u);
  // The system clock holds the count for the cycle after the mode write.
  for (Case c : {Case{0, 1u << 8, 15}, Case{2, 1u << 9, 3 * 8 - 1}, Case{2, 0, 3}}) {
    SCOPED_TRACE(c.n);
    clock_power_on();
    timer_write_register(reg(c.n, 8), 3);
    timer_write_register(reg(c.n, 4), c.mode | kIrqTarget | kRepeat | kResetAtTarget);
    timers_advance(1);
    EXPECT_EQ(timers_next_event(1u << (4 + c.n)), c.expect);
    EXPECT_EQ(timers_next_event(0), 0xFFFFFFFFu);  // masked out
    timers_advance(c.expect - 1);
    EXPECT_EQ(timer_irq(c.n), 0u);
    timers_advance(1);
    EXPECT_EQ(timer_irq(c.n), 1u);
  }
  gpu_gp1_write(0x08000000u);
}

TEST_F(TimersTest, ReachedFlagsClearOnRead) {
  timer_write_register(reg(1, 8), 4);
  timer_write_register(reg(1, 4), 0);
  timers_advance(0x10001);
  const uint32_t first = timer_read_register(reg(1, 4));
  EXPECT_EQ(first & (3u << 11), 3u << 11);
  EXPECT_EQ(timer_read_register(reg(1, 4)) & (3u << 11), 0u);
}

// One-shot mode raises one interrupt, then keeps counting and flagging without raising more until
// the mode is written again; the enable bits stay as written.
TEST_F(TimersTest, OneShotPulseInterruptsOnceUntilTheModeIsWritten) {
  timer_write_register(reg(2, 8), 10);
  timer_write_register(reg(2, 4), kIrqTarget | kIrqWrap);
  timers_advance(11);
  EXPECT_EQ(timer_irq(2), 1u);
  const uint32_t mode = timer_read_register(reg(2, 4));
  EXPECT_EQ(mode, kIrqTarget | kIrqWrap | (1u << 10) | (1u << 11));  // pulse: line back to idle
  g_irq.i_stat = 0;
  timers_advance(0x30000);
  EXPECT_EQ(timer_irq(2), 0u);
  EXPECT_EQ(timer_read_register(reg(2, 4)), kIrqTarget | kIrqWrap | (1u << 10) | (3u << 11));
  EXPECT_EQ(g_timers.irq_count[2], 1u);
  EXPECT_EQ(timers_next_event(0xFFFFFFFFu), 0xFFFFFFFFu);
  // A mode write re-arms it.
  timer_write_register(reg(2, 4), kIrqTarget | kIrqWrap);
  EXPECT_EQ(timers_next_event(0xFFFFFFFFu), 11u);
  timers_advance(11);
  EXPECT_EQ(timer_irq(2), 1u);
}

// Toggle and one-shot: the line drops on the first event and stays low.
TEST_F(TimersTest, OneShotToggleLeavesTheLineLow) {
  timer_write_register(reg(0, 8), 4);
  timer_write_register(reg(0, 4), kIrqTarget | kToggle | kResetAtTarget);
  EXPECT_NE(timer_read_register(reg(0, 4)) & (1u << 10), 0u);
  timers_advance(5);
  EXPECT_EQ(timer_irq(0), 1u);
  timers_advance(40);
  EXPECT_EQ(timer_read_register(reg(0, 4)) & (1u << 10), 0u);
  EXPECT_EQ(g_timers.irq_count[0], 1u);
}

TEST_F(TimersTest, ToggleModeInterruptsOnEverySecondEvent) {
  timer_write_register(reg(0, 8), 10);
  timer_write_register(reg(0, 4), kIrqTarget | kRepeat | kToggle | kResetAtTarget);
  std::vector<uint32_t> seen;
  const uint64_t events_before = g_timers.irq_count[0];
  timers_advance(1);  // the held cycle; then a period of 12 (target, and 0 twice)
  for (int i = 0; i < 4; i++) {
    g_irq.i_stat = 0;
    timers_advance(i == 0 ? 10 : 12);
    seen.push_back(timer_irq(0));
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 0, 1, 0}));
  EXPECT_EQ(g_timers.irq_count[0] - events_before, 4u);  // every event counts
}

TEST_F(TimersTest, WrapInterruptComesAtTheOverflow) {
  timer_write_register(reg(1, 4), kIrqWrap | kRepeat);
  timer_write_register(reg(1, 0), 0xFFF0);
  EXPECT_EQ(timers_next_event(0xFFFFFFFFu), 0x11u);  // the written count holds for a cycle
  timers_advance(0x10);
  EXPECT_EQ(timer_irq(1), 0u);
  timers_advance(1);
  EXPECT_EQ(timer_irq(1), 1u);
}

// ---- Synchronisation with HBlank and VBlank ----
// With the GPU's reset display ranges (2,560 of 3,413 video cycles per line, lines 16-256) an
// NTSC line of 2,152 cycles ends in 538 cycles of HBlank, and the frame, which starts at the
// VBlank interrupt, begins with 23 lines (49,496 cycles) of VBlank.
constexpr uint32_t kLine = 2152, kHBlank = 538, kHBlankStart = kLine - kHBlank, kVBlank = 23 * kLine,
                   kFrame = 566121;

class TimerSyncTest : public ClockTest {
 protected:
  void SetUp() override {
    ClockTest::SetUp();
    gpu_reset(1);
  }
  // Devices see time the way the catch-up hands it out: the timers, then VBlank.
  static void advance(uint32_t cycles) {
    timers_advance(cycles);
    vblank_advance(cycles);
  }
};

struct SyncStep {
  uint32_t cycles, count;
};
struct SyncCase {
  const char* what;
  uint32_t n, mode;
  std::vector<SyncStep> steps;  // advance, then the count read back
};

TEST_F(TimerSyncTest, SyncModesCountAcrossTheBlanks) {
  const SyncCase cases[] = {
      // A timer that counts from the mode write loses its first cycle (held); one paused there lets
      // it pass.
      {"t0 free", 0, 0x0, {{kHBlankStart, kHBlankStart - 1}, {kHBlank, kLine - 1}}},
      {"t0 paused in HBlank", 0, 0x1,
       {{kHBlankStart, kHBlankStart - 1}, {kHBlank, kHBlankStart - 1}, {100, kHBlankStart + 99}}},
      {"t0 reset at HBlank", 0, 0x3,
       {{kHBlankStart - 1, kHBlankStart - 2}, {1, 0}, {kHBlank, kHBlank}, {kHBlankStart - 1, kLine - 1},
        {1, 0}}},
      {"t0 counts only in HBlank", 0, 0x5,
       {{kHBlankStart, 0}, {100, 100}, {kHBlank - 100, kHBlank}, {kHBlankStart - 1, kHBlank}, {1, 0},
        {7, 7}}},
      {"t0 waits for HBlank", 0, 0x7, {{kHBlankStart, 0}, {100, 100}, {kLine, kLine + 100}}},
      {"t1 paused in VBlank", 1, 0x1, {{kVBlank, 0}, {1000, 1000}}},
      {"t1 reset at VBlank", 1, 0x3, {{1000, 999}, {kFrame - 1001, (kFrame - 2) & 0xFFFF}, {1, 0}, {5, 5}}},
      {"t1 counts only in VBlank", 1, 0x5,
       {{kVBlank, kVBlank - 1}, {kFrame - kVBlank - 1, kVBlank - 1}, {1, 0}, {9, 9}}},
      // Started inside the first VBlank: the wait is for the start of the next one.
      {"t1 waits for VBlank", 1, 0x7, {{kFrame - 1, 0}, {1, 0}, {9, 9}}},
      {"t1 HBlank source", 1, 0x100, {{kHBlankStart - 1, 0}, {1, 1}, {kLine, 2}, {kFrame - kHBlankStart - kLine, 263}}},
      {"t1 HBlank source reset at VBlank", 1, 0x103, {{kFrame - 1, 263}, {1, 0}, {kHBlankStart, 1}}},
      {"t2 stopped (0)", 2, 0x1, {{5000, 0}}},
      {"t2 stopped (3)", 2, 0x7, {{5000, 0}}},
      {"t2 free (1)", 2, 0x3, {{5000, 4999}}},
      {"t2 free (2)", 2, 0x5, {{5000, 4999}}},
  };
  for (const SyncCase& c : cases) {
    SCOPED_TRACE(c.what);
    clock_power_on();
    timer_write_register(reg(c.n, 4), c.mode);
    uint32_t at = 0;
    for (const SyncStep& s : c.steps) {
      advance(s.cycles);
      at += s.cycles;
      EXPECT_EQ(timer_read_register(reg(c.n, 0)), s.count) << "at cycle " << at;
    }
  }
}

TEST_F(TimerSyncTest, StoppedTimer2KeepsAWrittenCount) {
  timer_write_register(reg(2, 4), 0x1);
  timer_write_register(reg(2, 0), 0x1234);
  advance(100000);
  EXPECT_EQ(timer_read_register(reg(2, 0)), 0x1234u);
}

// Through the real clock: the catch-up must land on each interrupt's own cycle, however the sync
// mode pauses or resets the count on the way (a deadline past it would deliver it late).
TEST_F(TimerSyncTest, SynchronisedInterruptsComeOnTheirCycle) {
  struct Case {
    const char* what;
    uint32_t n, mode, target, gp1, irq_cycle;
  };
  const uint32_t irq = kIrqTarget | kRepeat;
  const Case cases[] = {
      {"t0 counts only in HBlank", 0, 0x5 | irq, 300, 0, kHBlankStart + 300},
      {"t0 paused in HBlank", 0, 0x1 | irq, 1700, 0, kLine + 1700 - kHBlankStart + 1},
      {"t0 reset at HBlank", 0, 0x3 | irq, 1700, 0, kHBlankStart + 1700},
      {"t0 waits for HBlank", 0, 0x7 | irq, 100, 0, kHBlankStart + 100},
      {"t1 paused in VBlank", 1, 0x1 | irq, 100, 0, kVBlank + 100},
      {"t1 HBlank source", 1, 0x100 | irq, 2, 0, kLine + kHBlankStart},
      {"t1 HBlank source in VBlank only", 1, 0x105 | irq, 23, 0, 22 * kLine + kHBlankStart},
      {"t0 dot clock at 320 pixels", 0, 0x100 | irq, 11, 1, 56},
      {"t0 dot clock at 640 pixels", 0, 0x100 | irq, 11, 3, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock_power_on();
    gpu_gp1_write(0x08000000u | c.gp1);
    timer_write_register(reg(c.n, 8), c.target);
    timer_write_register(reg(c.n, 4), c.mode);
    sched_add_cycles(c.irq_cycle - 1);
    sched_flush_io_cycles();
    EXPECT_EQ(timer_irq(c.n), 0u);
    sched_add_cycles(1);
    EXPECT_EQ(timer_irq(c.n), 1u);
  }
  gpu_gp1_write(0x08000000u);
}

// A faster dot clock brings the next interrupt closer: the deadline follows the resolution change.
TEST_F(TimerSyncTest, ResolutionChangeMovesTheDeadline) {
  gpu_gp1_write(0x08000000u);  // 256 pixels: a dot per 70 elevenths
  timer_write_register(reg(0, 8), 11);
  timer_write_register(reg(0, 4), 0x100 | kIrqTarget | kRepeat);
  sched_add_cycles(10);  // 110 elevenths: one dot, 40 over
  sched_flush_io_cycles();
  gpu_gp1_write(0x08000003u);  // 640 pixels: 28 per dot; ten more dots need 240, 22 cycles
  sched_add_cycles(21);
  EXPECT_EQ(timer_irq(0), 0u);
  sched_add_cycles(1);
  EXPECT_EQ(timer_irq(0), 1u);
  gpu_gp1_write(0x08000000u);
}

TEST_F(TimersTest, UnusedOffsetsAndOutsideAddressesReadZero) {
  timer_write_register(reg(0, 8), 0x1234);
  EXPECT_EQ(timer_read_register(reg(0, 8)), 0x1234u);
  EXPECT_EQ(timer_read_register(reg(0, 0xC)), 0u);
  EXPECT_EQ(timer_read_register(0x1F801130), 0u);
  timer_write_register(0x1F801138, 5);  // ignored
  EXPECT_EQ(timer_read_register(reg(0, 8)), 0x1234u);
}

// A register write that brings a timer event closer than the current deadline moves the deadline,
// so that the interrupt is raised on its own cycle.
TEST_F(TimersTest, TimerWriteMovesTheDeadline) {
  sched_add_cycles(1);
  ASSERT_EQ(g_sched.deadline, 1u + 0x4000);
  sched_flush_io_cycles();
  timer_write_register(reg(0, 8), 20);
  timer_write_register(reg(0, 4), kIrqTarget | kRepeat);
  EXPECT_EQ(g_sched.deadline, 22u);  // the held cycle, then 20
  sched_add_cycles(20);
  EXPECT_EQ(timer_irq(0), 0u);
  sched_add_cycles(1);
  EXPECT_EQ(timer_irq(0), 1u);
}

TEST_F(TimersTest, CauseFollowsStatusAndMask) {
  uint32_t cause = 0;
  irq_set_cause_register(&cause);
  irq_raise(kIrqCdrom, 0);
  EXPECT_EQ(cause & 0x400u, 0u);
  g_irq.i_mask = 1u << kIrqCdrom;
  irq_update_cause();
  EXPECT_EQ(cause & 0x400u, 0x400u);
  g_irq.i_stat = 0;
  irq_update_cause();
  EXPECT_EQ(cause & 0x400u, 0u);
  irq_set_cause_register(nullptr);
}

TEST_F(TimersTest, TimerStateRoundTrips) {
  timer_write_register(reg(2, 8), 77);
  timer_write_register(reg(2, 4), (1u << 9) | kIrqTarget);
  timers_advance(13);
  uint16_t counts[3], targets[3];
  uint32_t modes[3], toggles[3], rems[3];
  timer_get_state(counts, modes, targets, toggles, rems);
  timers_reset();
  timer_set_state(counts, modes, targets, toggles, rems);
  EXPECT_EQ(timer_read_register(reg(2, 0)), 1u);
  EXPECT_EQ(g_timers.remainder[2], 5u);
  EXPECT_EQ(timer_read_register(reg(2, 8)), 77u);
}

// A count or a target read ahead of the devices (the root-counter poll inside a quiet window)
// gives what stepping the timer over the span gives, and leaves the timer as it was: spans that
// stay short of the target and the wrap, that reach them, a held cycle, each clock source, a
// stopped and a synchronised timer.
TEST_F(TimersTest, AReadAheadGivesWhatSteppingTheSpanGives) {
  struct Case {
    uint32_t n, mode, target, count, lead;  // lead: cycles stepped before the reads
  };
  const Case cases[] = {
      {0, 0, 100, 0, 0},                                    // system clock, the held cycle first
      {0, kResetAtTarget | kIrqTarget | kRepeat, 50, 0, 3},
      {0, kIrqWrap, 0, 0xFFF0, 1},                          // a wrap close by
      {0, 0x100, 900, 0, 5000},                             // dot clock
      {1, 0x100, 1000, 0, 7},                               // HBlank source
      {1, 0x100 | kResetAtTarget, 3, 0, 2200},
      {2, 0x200, 40, 0, 13},                                // system clock / 8, a remainder left
      {2, 0x200 | kResetAtTarget | kIrqTarget | kRepeat, 7, 0, 5},
      {2, 0x1, 10, 0, 9},                                   // sync mode 0: stopped
      {0, 0x1 | 0x2, 500, 0, 300},                          // synchronised: stepped
  };
  const uint32_t spans[] = {1, 2, 7, 36, 49, 50, 51, 3000, 70000};
  for (const Case& c : cases) {
    for (uint32_t span : spans) {
      SCOPED_TRACE(testing::Message() << "timer " << c.n << " mode 0x" << std::hex << c.mode << std::dec
                                      << " span " << span);
      clock_power_on();
      timer_write_register(reg(c.n, 8), c.target);
      timer_write_register(reg(c.n, 4), c.mode);
      if (c.count) timer_write_register(reg(c.n, 0), c.count);
      timers_advance(c.lead);
      const GuestTimer before = g_timers.timer[c.n];
      const uint32_t rem = g_timers.remainder[c.n];
      const uint32_t count = timer_read_register_ahead(reg(c.n, 0), span);
      const uint32_t target = timer_read_register_ahead(reg(c.n, 8), span);
      const GuestTimer& now = g_timers.timer[c.n];
      EXPECT_EQ(now.count, before.count);
      EXPECT_EQ(now.mode, before.mode);
      EXPECT_EQ(now.toggle_state, before.toggle_state);
      EXPECT_EQ(g_timers.remainder[c.n], rem);
      timers_advance(span);
      EXPECT_EQ(count, timer_read_register(reg(c.n, 0)));
      EXPECT_EQ(target, timer_read_register(reg(c.n, 8)));
    }
  }
}

}  // namespace
