#include <vector>

#include "clock/sched.h"
#include "clock/timers.h"
#include "clock_fixture.h"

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
  for (Case c : {Case{0, 2146, 564480, 263}, Case{1, 2157, 677376, 314}}) {
    sched_set_video_standard(c.pal);
    EXPECT_EQ(g_video_timing.cycles_per_line, c.line);
    EXPECT_EQ(g_video_timing.cycles_per_frame, c.frame);
    EXPECT_EQ(g_video_timing.lines_per_frame, c.lines);
    EXPECT_EQ(vblank_cycles_left(), c.frame);
  }
  // A frame is exactly a 60th or a 50th of 33,868,800 cycles.
  EXPECT_EQ(kNtscTiming.cycles_per_frame * 60, 33868800u);
  EXPECT_EQ(kPalTiming.cycles_per_frame * 50, 33868800u);
}

TEST_F(TimersTest, SelectingPalTwiceReportsOneChange) {
  const uint32_t before = sched_get_standard_changes();
  EXPECT_EQ(sched_set_video_standard(1), 1);
  EXPECT_EQ(sched_set_video_standard(1), 0);
  EXPECT_EQ(sched_is_pal(), 1u);
  EXPECT_EQ(sched_get_standard_changes(), before + 1);
}

TEST_F(TimersTest, TargetZeroCountsAFullLapBetweenInterrupts) {
  timer_write_register(reg(0, 8), 0);
  timer_write_register(reg(0, 4), kResetAtTarget | kIrqTarget | kRepeat);
  EXPECT_EQ(timers_next_event(0xFFFFFFFFu), 0x10000u);
  timers_advance(0xFFFF);
  EXPECT_EQ(timer_irq(0), 0u);
  EXPECT_EQ(timer_read_register(reg(0, 0)), 0xFFFFu);
  timers_advance(1);
  EXPECT_EQ(timer_irq(0), 1u);
  EXPECT_EQ(timer_read_register(reg(0, 0)), 0u);
  EXPECT_EQ(timers_next_event(0xFFFFFFFFu), 0x10000u);  // count == target: a lap, not 0
}

TEST_F(TimersTest, DotClockKeepsTheRemainder) {
  timer_write_register(reg(0, 4), 1u << 8);
  timers_advance(7);
  EXPECT_EQ(timer_read_register(reg(0, 0)), 1u);
  EXPECT_EQ(g_timers.remainder[0], 2u);
  timers_advance(3);
  EXPECT_EQ(timer_read_register(reg(0, 0)), 2u);
  EXPECT_EQ(g_timers.remainder[0], 0u);
}

TEST_F(TimersTest, DividedSourcesConvertTicksToCycles) {
  struct Case { uint32_t n, mode, cycles_per_tick; };
  for (Case c : {Case{0, 1u << 8, 5}, Case{1, 1u << 8, 2146}, Case{2, 1u << 9, 8},
                 Case{2, 0, 1}}) {
    SCOPED_TRACE(c.n);
    clock_power_on();
    timer_write_register(reg(c.n, 8), 3);
    timer_write_register(reg(c.n, 4), c.mode | kIrqTarget | kRepeat | kResetAtTarget);
    timers_advance(1);
    const uint32_t expect = 3 * c.cycles_per_tick - 1;  // one cycle already ran
    EXPECT_EQ(timers_next_event(1u << (4 + c.n)), expect);
    EXPECT_EQ(timers_next_event(0), 0xFFFFFFFFu);  // masked out
    timers_advance(expect - 1);
    EXPECT_EQ(timer_irq(c.n), 0u);
    timers_advance(1);
    EXPECT_EQ(timer_irq(c.n), 1u);
  }
}

TEST_F(TimersTest, ReachedFlagsClearOnRead) {
  timer_write_register(reg(1, 8), 4);
  timer_write_register(reg(1, 4), 0);
  timers_advance(0x10000);
  const uint32_t first = timer_read_register(reg(1, 4));
  EXPECT_EQ(first & (3u << 11), 3u << 11);
  EXPECT_EQ(timer_read_register(reg(1, 4)) & (3u << 11), 0u);
}

TEST_F(TimersTest, OneShotPulseInterruptsOnce) {
  timer_write_register(reg(2, 8), 10);
  timer_write_register(reg(2, 4), kIrqTarget | kIrqWrap);
  timers_advance(10);
  EXPECT_EQ(timer_irq(2), 1u);
  const uint32_t mode = timer_read_register(reg(2, 4));
  EXPECT_EQ(mode & (kIrqTarget | kIrqWrap), 0u);
  EXPECT_NE(mode & (1u << 10), 0u);  // pulse: request line back to idle
  g_irq.i_stat = 0;
  timers_advance(0x30000);
  EXPECT_EQ(timer_irq(2), 0u);
  EXPECT_EQ(timers_next_event(0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST_F(TimersTest, ToggleModeInterruptsOnEverySecondEvent) {
  timer_write_register(reg(0, 8), 10);
  timer_write_register(reg(0, 4), kIrqTarget | kRepeat | kToggle | kResetAtTarget);
  std::vector<uint32_t> seen;
  const uint64_t events_before = g_timers.irq_count[0];
  for (int i = 0; i < 4; i++) {
    g_irq.i_stat = 0;
    timers_advance(10);
    seen.push_back(timer_irq(0));
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 0, 1, 0}));
  EXPECT_EQ(g_timers.irq_count[0] - events_before, 4u);  // every event counts
}

TEST_F(TimersTest, WrapInterruptComesAtTheOverflow) {
  timer_write_register(reg(1, 4), kIrqWrap | kRepeat);
  timer_write_register(reg(1, 0), 0xFFF0);
  EXPECT_EQ(timers_next_event(0xFFFFFFFFu), 0x10u);
  timers_advance(0xF);
  EXPECT_EQ(timer_irq(1), 0u);
  timers_advance(1);
  EXPECT_EQ(timer_irq(1), 1u);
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
  EXPECT_EQ(g_sched.deadline, 21u);
  sched_add_cycles(19);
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

}  // namespace
