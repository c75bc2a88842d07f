// The two dynamic-resolution governors fed scripted frames on the test's own clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "framegen/dynres_governor.h"

namespace {
constexpr double kBudget = 0.5 / 30;  // 30 frames close a load window

struct LoadRig {
  DynResGovernor g;
  double now = 100.0;
  LoadRig(int floor, int ceiling, int level) { dynres_load_start(&g, nullptr, floor, ceiling, level); }
  // One closed window of 30 frames at `load`, `late` of them late.
  int window(double load, int late) {
    int level = g.level;
    for (int i = 0; i < 30; ++i) {
      const double interval = i < late ? kBudget * 1.2 : kBudget;
      const DynResSample s{kBudget, interval, kBudget * load, 0};
      now += interval;
      level = dynres_load_step(&g, &s, now);
    }
    return level;
  }
};

struct CostRig {
  DynResCostGovernor g;
  double now = 100.0;
  CostRig(int floor, int ceiling, int level, bool descent) {
    DynResCostTuning t;
    if (!descent) t.descent_arm_s = 0;
    dynres_cost_start(&g, &t, floor, ceiling, level);
  }
  // One closed window (15 frames): each frame drawn at `load` of the budget, its interval
  // `interval_factor` times the budget.
  int window(double load, double interval_factor = 1.0) {
    int level = g.level;
    for (int i = 0; i < 15; ++i) {
      const double interval = kBudget * interval_factor;
      const DynResCostSample s{kBudget, interval, 1, kBudget * load, 0, 0, -1};
      now += interval;
      level = dynres_cost_step(&g, &s, now);
    }
    return level;
  }
};
}  // namespace

TEST(LoadGovernor, StartClampsAndPredictsFromArea) {
  DynResGovernor g;
  dynres_load_start(&g, nullptr, 5, 0, 9);
  EXPECT_EQ(g.ceiling, 1);
  EXPECT_EQ(g.floor, 1);
  EXPECT_EQ(g.level, 1);
  dynres_load_start(&g, nullptr, 50, 40, -3);
  EXPECT_EQ(g.ceiling, 32);
  EXPECT_EQ(g.floor, 32);
  EXPECT_STREQ(g.last_reason, "start");
  // 0.95 x (9/16 x 0.6 + 0.4)
  EXPECT_NEAR(dynres_load_predict(&g, 4, 3, 0.95), 0.7006, 1e-3);
  EXPECT_DOUBLE_EQ(dynres_load_predict(&g, 0, 3, 0.95), 0.95);
  EXPECT_EQ(dynres_load_force(&g, 99), 32);
}

TEST(LoadGovernor, BusyWindowsStepDownWithTheirReason) {
  {
    LoadRig r(1, 8, 4);
    EXPECT_EQ(r.window(0.95, 1), 4);  // one late frame: not busy yet
    EXPECT_EQ(r.window(0.93, 0), 3);
    EXPECT_STREQ(r.g.last_reason, "busy for two windows");
  }
  {
    LoadRig r(1, 8, 4);
    EXPECT_EQ(r.window(0.95, 2), 3);  // predicted 0.70 at level 3
    EXPECT_STREQ(r.g.last_reason, "busy with late frames");
    EXPECT_EQ(r.g.downs, 1u);
  }
  {
    LoadRig r(4, 4, 4);  // floor = ceiling: never a step, windows still counted
    for (int i = 0; i < 4; ++i) r.window(0.99, 5);
    EXPECT_EQ(r.g.level, 4);
    EXPECT_EQ(r.g.windows, 4u);
  }
}

TEST(LoadGovernor, RelapsesBlockTheLevelWithDoublingBackOff) {
  LoadRig r(1, 8, 5);
  const double expected[] = {10, 20, 40, 80, 160, 160};
  for (double want : expected) {
    r.g.level = 5;
    r.g.pending = 0;
    r.g.last_up_time[5] = r.now - 1;  // entered by an up step a second ago
    r.now += 3;                       // past the least time between down steps
    r.window(0.95, 2);
    ASSERT_LT(r.g.level, 5);
    EXPECT_NEAR(r.g.up_blocked_until[5] - r.now, want, 0.05);
  }
  EXPECT_EQ(r.g.relapses, 6u);
  // Sixty seconds in the level after entering it forgets the relapses.
  r.g.level = 5;
  r.g.pending = 0;
  r.g.last_up_time[5] = r.now - 61;
  r.window(0.5, 0);
  EXPECT_DOUBLE_EQ(r.g.relapse_block[5], 10.0);
}

TEST(LoadGovernor, AStepThatDidNotLowerTheLoadIsUndoneAndBlocksDownSteps) {
  LoadRig r(1, 4, 4);
  const double blocks[] = {30, 60};
  for (double want : blocks) {
    ASSERT_EQ(r.window(0.95, 2), 3);
    r.window(0.95, 0);  // first window after the step: still waiting
    const double verdict = r.now + kBudget * 30;
    r.window(0.93, 0);  // fell by 0.02 of a predicted 0.25
    EXPECT_STREQ(r.g.last_reason, "down step did not lower the load (not resolution-bound)");
    EXPECT_NEAR(r.g.down_blocked_until - verdict, want, 0.05);
    for (int i = 0; i < 4 && r.g.level != 4; ++i) r.window(0.5, 0);  // at least a second later
    EXPECT_EQ(r.g.level, 4);
    EXPECT_STREQ(r.g.last_reason, "undo");
    while (r.now < r.g.down_blocked_until) r.window(0.5, 0);  // calm until the block ends
  }
  EXPECT_EQ(r.g.undos, 2u);
}

TEST(LoadGovernor, GapsHoldAndForcingFreezesTheLevel) {
  LoadRig r(1, 8, 4);
  const DynResSample frame{kBudget, kBudget, kBudget * 0.5, 0};
  dynres_load_step(&r.g, &frame, r.now += kBudget);
  const DynResSample gap{kBudget, kBudget * 5, 0, 0};
  dynres_load_step(&r.g, &gap, r.now += kBudget * 5);
  EXPECT_STREQ(r.g.last_reason, "gap");
  EXPECT_EQ(r.g.held_windows, 1u);
  EXPECT_NEAR(r.g.hold_until - r.now, 1.0, 1e-9);
  dynres_load_hold(&r.g, r.now, 0.2);  // never shortens a hold
  EXPECT_NEAR(r.g.hold_until - r.now, 1.0, 1e-9);
  EXPECT_EQ(dynres_load_force(&r.g, 2), 2);
  r.now += 2;
  EXPECT_EQ(r.window(0.99, 9), 2);
  EXPECT_EQ(r.g.windows, 0u);
  dynres_load_force(&r.g, 0);
  EXPECT_STREQ(r.g.last_reason, "force released");
  EXPECT_EQ(r.g.level, 2);
}

TEST(CostGovernor, OverTheIntervalDescendsFastFromTheArea) {
  CostRig r(1, 8, 6, true);
  EXPECT_EQ(r.window(1.2), 4);  // highest n with n^2 x 1.2 / 36 <= 0.78
  EXPECT_STREQ(r.g.last_reason, "fast descent (predicted from area)");
  EXPECT_EQ(r.g.fast_downs, 1u);
  EXPECT_EQ(dynres_cost_fast_target(&r.g, 6, 1.2), 4);
  CostRig slow(1, 8, 6, false);
  EXPECT_EQ(slow.window(1.2), 5);
  EXPECT_STREQ(slow.g.last_reason, "render cost over the interval");
}

TEST(CostGovernor, TwoFailedDownStepsAreUndoneAndBlockDownSteps) {
  CostRig r(1, 8, 6, false);
  EXPECT_EQ(r.window(0.9), 6);  // one busy window is not enough
  EXPECT_EQ(r.window(0.9), 5);
  EXPECT_STREQ(r.g.last_reason, "render cost over budget");
  r.window(0.9);   // waiting
  r.window(0.88);  // fell by 0.02 of about 0.22: one strike
  EXPECT_EQ(r.g.strike, 1);
  EXPECT_EQ(r.window(0.88), 4);  // busy again: the second down step
  r.window(0.88);
  const double verdict = r.now + kBudget * 15;
  EXPECT_EQ(r.window(0.87), 6);
  EXPECT_STREQ(r.g.last_reason, "two down steps did not lower the cost: undone, down steps blocked");
  EXPECT_NEAR(r.g.down_blocked_until - verdict, 20.0, 0.05);
  EXPECT_EQ(r.g.undos, 1u);
}

TEST(CostGovernor, ASlowGuestIsNotAReasonToStepDown) {
  CostRig r(1, 8, 6, false);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.window(0.5, 1.05), 6);
  EXPECT_STREQ(r.g.last_reason, "guest-bound (no step)");
  EXPECT_EQ(r.g.guest_bound, 1);
  EXPECT_EQ(r.g.guest_bound_windows, 3u);
  EXPECT_EQ(r.g.downs, 0u);
}

TEST(CostGovernor, ThinWindowsDecideNothingAndDescentRearms) {
  CostRig r(1, 8, 6, true);
  for (int i = 0; i < 15; ++i) {
    const DynResCostSample s{kBudget, kBudget, 0, -1, 0, 0, -1};
    dynres_cost_step(&r.g, &s, r.now += kBudget);
  }
  EXPECT_EQ(r.g.thin_windows, 1u);
  EXPECT_EQ(r.g.level, 6);
  r.g.descent_armed = 0;
  dynres_cost_arm_descent(&r.g);
  EXPECT_EQ(r.g.descent_armed, 1);
  EXPECT_DOUBLE_EQ(r.g.descent_until, 0.0);
}

// One long frame is a pause and holds the governor; frames that keep taking more than four
// budgets for longer than gap_run_s are a game too slow for the level, and it steps down.
TEST(LoadGovernor, ShortGapsHoldButASustainedRunOfGapsStepsDown) {
  LoadRig r(1, 4, 4);
  const DynResSample pause{kBudget, kBudget * 10, kBudget * 10, 0};
  r.now += pause.interval;
  EXPECT_EQ(dynres_load_step(&r.g, &pause, r.now), 4);
  EXPECT_STREQ(r.g.last_reason, "gap");
  EXPECT_GT(r.g.hold_until, r.now);
  EXPECT_EQ(r.window(0.5, 0), 4);  // an ordinary frame ends the gap run

  int level = 4;
  for (int i = 0; i < 400 && level == 4; ++i) {  // 9 budgets a frame: 0.15 s each
    const DynResSample slow{kBudget, kBudget * 9, kBudget * 9, 0};
    r.now += slow.interval;
    level = dynres_load_step(&r.g, &slow, r.now);
  }
  EXPECT_LT(level, 4);
  EXPECT_GE(r.g.downs, 1u);
}
