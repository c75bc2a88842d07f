// The generated-frame timer on a scripted renderer: real frames arrive and queue up as the test
// says, draws are recorded, the clock is the test's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "framegen/fg_timer.h"

namespace {

// Static storage, because the host hooks below are lambdas without captures: a test scripts them
// through this object and reads back what they recorded.
struct Script {
  uint64_t frames = 0;
  int backlog = 0;
  int draw_ok = 1;
  std::vector<double> phases;
  std::vector<int> lowered;
  int ended = 0;
} s_script;

constexpr uint64_t kMs = 1000000;

class FgTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    s_script = Script{};
    // The plan and the counters are globals that outlive a test. Without this reset the absolute
    // counts expected below, such as presented == 1, would depend on which tests ran before.
    g_fg_plan = FgPlan{};
    g_fg_timer_stats = FgTimerStats{};
    g_fg_timer_host.frames_received = [] { return s_script.frames; };
    g_fg_timer_host.backlog = [] { return s_script.backlog; };
    g_fg_timer_host.lower_ceiling = [](int n, uint64_t) { s_script.lowered.push_back(n); };
    g_fg_timer_host.draw_present = [](const FgPlan*, double phase, uint64_t) {
      // Recorded before the result is returned, so a draw told to fail still leaves its phase
      // here.
      s_script.phases.push_back(phase);
      return s_script.draw_ok;
    };
    g_fg_timer_host.plan_ended = [] { ++s_script.ended; };
  }
  void TearDown() override { g_fg_timer_host = FgTimerHost{}; }
  // A 30 frames-per-second guest on a 60 Hz display: one generated frame 1/60 s apart.
  static void thirty_on_sixty(uint64_t t0, int forced = 0) {
    fg_plan_start(&g_fg_plan, 1, t0, 33333333, 16666667, s_script.frames, 0, forced);
  }
};

TEST_F(FgTimer, ThirtyOnSixtyDrawsTheMidpointThenEndsAndShowsTheHeldFrame) {
  const uint64_t t0 = 1000 * kMs;
  thirty_on_sixty(t0);
  EXPECT_EQ(g_fg_plan.deadline, t0);
  const uint64_t next = fg_timer(nullptr, t0);
  ASSERT_EQ(s_script.phases.size(), 1u);
  // 16666667 / 33333333 is 0.500000015, a hair over one half, hence the tolerance.
  EXPECT_NEAR(s_script.phases[0], 0.5, 1e-6);
  EXPECT_EQ(next, t0 + 16666667);
  EXPECT_EQ(g_fg_plan.next_frame, 2);
  EXPECT_EQ(g_fg_plan.last_present, t0);
  EXPECT_EQ(g_fg_timer_stats.presented, 1u);
  EXPECT_EQ(fg_timer(nullptr, t0 + 5 * kMs), next) << "not yet due";
  // The single planned frame is drawn and next_frame is already 2, so this call only ends the
  // plan. Reaching the end this way does not count in cut_short.
  EXPECT_EQ(fg_timer(nullptr, next), 0u);
  EXPECT_EQ(g_fg_plan.planned, 0);
  EXPECT_EQ(s_script.ended, 1);
  EXPECT_EQ(g_fg_timer_stats.cut_short, 0u);
  EXPECT_EQ(fg_timer(nullptr, next + kMs), 0u) << "no plan";
}

TEST_F(FgTimer, ATimerFarLateRestartsItsGridFromNow) {
  const uint64_t t0 = 50 * kMs, interval = 8333333;
  // The 100 ms guest frame leaves room: the last call comes about 28 ms into it, so the lateness
  // is tested without the fraction running out.
  fg_plan_start(&g_fg_plan, 3, t0, 100 * kMs, interval, 0, 0, 0);
  fg_timer(nullptr, t0);
  const uint64_t due = g_fg_plan.deadline;
  EXPECT_EQ(due, t0 + interval);
  // 9 ms late on 8.3 ms: past half an interval.
  EXPECT_EQ(fg_timer(nullptr, due + 9 * kMs), due + 9 * kMs + interval);
  // 2 ms late: stays on the grid.
  const uint64_t grid = g_fg_plan.deadline;
  // Half of 8.333 ms is 4.167 ms. 2 ms is below that, so the next deadline counts from the missed
  // one and the delay is not passed on.
  EXPECT_EQ(fg_timer(nullptr, grid + 2 * kMs), grid + interval);
}

TEST_F(FgTimer, ANewRealFrameEndsThePlanUnlessForced) {
  thirty_on_sixty(0);
  s_script.frames = 1;
  EXPECT_EQ(fg_timer(nullptr, 0), 0u);
  EXPECT_TRUE(s_script.phases.empty());
  EXPECT_EQ(g_fg_timer_stats.cut_short, 1u);
  EXPECT_EQ(g_fg_timer_stats.end_new_frame, 1u);
  EXPECT_EQ(g_fg_plan.frames_at_plan, 1u);
  EXPECT_EQ(s_script.ended, 1);

  thirty_on_sixty(100 * kMs, 1);
  // Both reasons to stop are now present, a frame count past the plan's 1 and a backlog of 3, and
  // the forced plan ignores them.
  s_script.frames = 2;
  s_script.backlog = 3;
  EXPECT_NE(fg_timer(nullptr, 100 * kMs), 0u);
  EXPECT_EQ(s_script.phases.size(), 1u) << "forced plans run on";
  EXPECT_EQ(g_fg_timer_stats.cut_short, 1u);
}

TEST_F(FgTimer, QueuedRealFramesEndThePlanAndLowerTheCeilingSoonAfterAPresent) {
  fg_plan_start(&g_fg_plan, 3, kMs, 33333333, 8333333, 0, 0, 0);
  fg_timer(nullptr, kMs);
  s_script.backlog = 2;
  // 9 ms is still before the second deadline at 1 + 8.333 = 9.333 ms, so the backlog ends a plan
  // even when no frame is due yet.
  EXPECT_EQ(fg_timer(nullptr, 9 * kMs), 0u);
  EXPECT_EQ(s_script.lowered, std::vector<int>{3});
  EXPECT_EQ(g_fg_timer_stats.queued_after_present, 1u);
  EXPECT_EQ(g_fg_timer_stats.end_backlog, 1u);
  // Exactly one queued frame, or a present long ago: the plan ends, the ceiling stays.
  struct Case {
    int backlog;
    uint64_t last_present, now;
  } cases[] = {{1, 1 * kMs, 2 * kMs}, {2, 1 * kMs, 1 * kMs + 500 * kMs}, {2, 0, 5 * kMs}};
  for (const Case& c : cases) {
    fg_plan_start(&g_fg_plan, 3, 0, 33333333, 8333333, 0, 0, 0);
    // Set after the start, so that the case decides how old the last present is. Zero stands for
    // no present at all: 5 ms after it does not count as soon.
    g_fg_plan.last_present = c.last_present;
    s_script.backlog = c.backlog;
    EXPECT_EQ(fg_timer(nullptr, c.now), 0u);
    EXPECT_EQ(s_script.lowered.size(), 1u) << c.backlog << " " << c.now;
  }
  EXPECT_EQ(g_fg_timer_stats.end_backlog, 4u);
}

TEST_F(FgTimer, TheFractionRunningOutEndsThePlanAndAFailedDrawStillAdvances) {
  // Two frames at 60 Hz on a 30 Hz guest: the second is due at 1.0 of the way.
  fg_plan_start(&g_fg_plan, 2, 0, 33333333, 16666667, 0, 0, 0);
  s_script.draw_ok = 0;
  const uint64_t next = fg_timer(nullptr, 0);
  EXPECT_EQ(g_fg_plan.next_frame, 2) << "not drawn, still advanced";
  EXPECT_EQ(g_fg_timer_stats.presented, 0u);
  EXPECT_EQ(g_fg_plan.last_present, 0u);
  // The second frame would lie at 2 x 16666667 = 33333334 ns of a 33333333 ns guest frame, so its
  // fraction is no longer below 1.
  EXPECT_EQ(fg_timer(nullptr, next), 0u);
  EXPECT_EQ(g_fg_timer_stats.end_phase, 1u);
  EXPECT_EQ(g_fg_timer_stats.cut_short, 1u);
}

TEST_F(FgTimer, AForcedPlanDrawsItsLateFramesAtTheirPlacesInTheCycle) {
  // Three frames on a 60 Hz guest at 240 Hz, the timer first run after the guest frame is over.
  fg_plan_start(&g_fg_plan, 3, 0, 16666667, 4166667, 0, 0, 1);
  uint64_t now = 20 * kMs;
  for (int i = 0; i < 3; ++i) now = fg_timer(nullptr, now + 30 * kMs);
  EXPECT_EQ(fg_timer(nullptr, now + 30 * kMs), 0u) << "the plan ends after its third frame";
  ASSERT_EQ(s_script.phases.size(), 3u);
  // The tolerance is tight on purpose: 4166667 / 16666667 is 0.250000015 and would fail. The
  // expected values are 1/4, 2/4 and 3/4, the frame's number over the planned count plus one,
  // however late the call.
  EXPECT_NEAR(s_script.phases[0], 0.25, 1e-9);
  EXPECT_NEAR(s_script.phases[1], 0.5, 1e-9);
  EXPECT_NEAR(s_script.phases[2], 0.75, 1e-9);
  EXPECT_EQ(g_fg_timer_stats.presented, 3u);
  EXPECT_EQ(g_fg_timer_stats.end_phase, 0u);
}

TEST_F(FgTimer, ANewPlanKeepsADeadlineAlreadyInsideItsFirstInterval) {
  g_fg_plan.deadline = 105 * kMs;
  fg_plan_start(&g_fg_plan, 1, 100 * kMs, 33333333, 16666667, 0, 0, 0);
  EXPECT_EQ(g_fg_plan.deadline, 105 * kMs);
  // 130 ms lies beyond the first interval, which ends at 116.67 ms, so the deadline falls back to
  // the plan's start.
  g_fg_plan.deadline = 130 * kMs;
  fg_plan_start(&g_fg_plan, 1, 100 * kMs, 33333333, 16666667, 0, 0, 0);
  EXPECT_EQ(g_fg_plan.deadline, 100 * kMs);
}

TEST(FgRedrawCoordinate, RoundsToNearestAndSkipsWhatIsNotADrawablePosition) {
  // Halves go up, not away from zero: 10.5 gives 11 and -0.5 gives 0. The origin is part of the
  // range check, as 32000 + 1000 = 33000 is refused.
  struct Case {
    float v;
    int origin, ok, rounded, exact;
  } cases[] = {{10.5f, 0, 1, 11, 0},      {-0.5f, 0, 1, 0, 0},   {12.0f, 100, 1, 112, 1},
               {-2.4f, 0, 1, -2, 0},      {std::nanf(""), 0, 0, 0, 0},
               {std::numeric_limits<float>::infinity(), 0, 0, 0, 0},
               {3e9f, 0, 0, 0, 0},        {-40000.0f, 0, 0, 0, 0}, {32000.0f, 1000, 0, 0, 0}};
  for (const Case& c : cases) {
    // Neither start value is an expected result, so an output left unwritten on success fails the
    // test.
    int32_t r = -99;
    int exact = -1;
    EXPECT_EQ(fg_redraw_coordinate(c.v, c.origin, &r, &exact), c.ok) << c.v;
    if (c.ok) {
      EXPECT_EQ(r, c.rounded) << c.v;
      EXPECT_EQ(exact, c.exact) << c.v;
    }
  }
}

}  // namespace
