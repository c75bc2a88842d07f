// Cadence arithmetic, the breaker, the generated-frame cost estimate, the ceiling and the guest
// cadence tracker.
#include <gtest/gtest.h>

#include <cmath>

#include "framegen/fg_cadence.h"

namespace {

// The count comes from period times rate: 144 / 30 = 4.8 gives 5 presents, and 4000 / 30 = 133 is
// capped at 64. A zero, negative or NaN input gives 0.
TEST(FgCadence, PresentsPerFrameAndAlignedRate) {
  const struct {
    double period, rate;
    int k;
  } cases[] = {{1.0 / 30, 60, 2}, {1.0 / 30, 144, 5}, {1.0 / 60, 60, 1}, {1.0 / 30, 4000, 64},
               {0, 60, 0},        {1.0 / 30, -1, 0}, {NAN, 60, 0}};
  for (const auto& c : cases) EXPECT_EQ(fg_presents_per_frame(c.period, c.rate), c.k) << c.period << " " << c.rate;
  // Five whole presents in each 1/30 s frame need 5 x 30 = 150 Hz, so the aligned rate can exceed
  // the one passed in.
  EXPECT_DOUBLE_EQ(fg_aligned_rate(1.0 / 30, 144), 150);
  EXPECT_DOUBLE_EQ(fg_aligned_rate(0, 144), 144);
  EXPECT_DOUBLE_EQ(fg_present_interval(1, 1.0 / 30, 60), 1.0 / 60);
  // Two generated frames and the real one share the period: 0.03 / 3.
  EXPECT_DOUBLE_EQ(fg_present_interval(2, 0.03, 0), 0.01);
  EXPECT_DOUBLE_EQ(fg_present_interval(0, 0.03, 0), 0.03);
  EXPECT_DOUBLE_EQ(fg_present_interval(2, 0, 0), 0);
}

TEST(FgCadence, PlannedCount) {
  const struct {
    int cap;
    double period, rate, real_cost, gen_cost;
    int n;
  } cases[] = {
      {15, 1.0 / 30, 60, 0.010, 0.004, 1},   // k 2, spare 0.0183: min(15, 1, 4)
      {15, 1.0 / 30, 60, 0, 0, 1},           // no estimate, the whole budget spare
      {15, 1.0 / 30, 60, 0.02, 0, 0},        // no estimate, less than a third spare
      {15, 1.0 / 60, 60, 0, 0.001, 0},       // one present per frame
      {15, 1.0 / 30, 240, 0.004, 0.004, 6},  // k 8, spare 0.0243: floor 6, then
      {3, 1.0 / 30, 240, 0, 0.001, 3},       // the cap
      {0, 1.0 / 30, 240, 0, 0.001, 0},
      {15, 1.0 / 30, 60, 0.03, 0.001, 0},    // no spare time
      // A tiny cost must not overflow the conversion to int.
      {15, 1.0 / 30, 4000, 0, 1e-300, 15},
      {1 << 30, 1.0 / 30, 4000, 0, 1e-300, 132},
      {15, 1.0 / 30, 60, 0, NAN, 0},
  };
  // The last argument is the share of the period that may be spent: 0.85 / 30 = 0.0283 s, less
  // 0.010 s of real cost, leaves the 0.0183 s of the first row. The 132 row is 133 presents less
  // the real one, so the cap of 64 on presents per frame does not apply here.
  for (const auto& c : cases)
    EXPECT_EQ(fg_plan_generated_count(c.cap, c.period, c.rate, c.real_cost, c.gen_cost, 0.85), c.n)
        << c.cap << " " << c.rate << " " << c.real_cost << " " << c.gen_cost;
}

TEST(FgCadence, PhaseAndDeadline) {
  EXPECT_NEAR(fg_phase_at(0, 8333333, 16666667), 0.5, 1e-7);
  // The first two arguments add up to a full period, phase 1.0, which falls back to 0.
  EXPECT_EQ(fg_phase_at(8333334, 8333333, 16666667), 0) << "at or beyond 0.985";
  EXPECT_EQ(fg_phase_at(5, 5, 0), 0);
  const struct {
    uint64_t deadline, now, interval, next;
  } cases[] = {{1000, 1000, 100, 1100}, {1000, 1049, 100, 1100}, {1000, 1050, 100, 1150},
               {0, 500, 100, 600},      {1000, 900, 100, 1000}};
  // Lateness under half an interval keeps the old grid (1049 gives 1100). From half an interval
  // on, the deadline restarts from now (1050 gives 1150), and one still ahead is returned
  // unchanged.
  for (const auto& c : cases) EXPECT_EQ(fg_next_deadline(c.deadline, c.now, c.interval), c.next) << c.now;
}

TEST(FgCadence, BreakerEscalatesWithinTheRegraceAndRestartsAfter) {
  FgBreaker b;
  fg_init_pacing(&b, 0.5, 8, 2);
  EXPECT_TRUE(fg_pacing_due(&b, 0));
  double now = 10;
  for (double want : {0.5, 1.0, 2.0, 4.0, 8.0, 8.0}) {
    fg_pacing_hold(&b, "guest late", now);
    EXPECT_DOUBLE_EQ(b.hold, want);
    EXPECT_FALSE(fg_pacing_due(&b, now + want - 0.01));
    EXPECT_TRUE(fg_pacing_due(&b, now + want));
    // One second is inside the regrace of 2 s, so each trip doubles the hold until it reaches the
    // limit of 8.
    now = b.last_end + 1;  // the next trip 1 s after the hold ended
  }
  const double held_until = b.next;
  fg_pacing_hold(&b, "queue backed up", b.last_end - 0.5);
  EXPECT_EQ(b.next, held_until) << "a trip while held only counts";
  EXPECT_EQ(b.trips, 7u);
  EXPECT_STREQ(b.last_trip, "queue backed up");
  // Three seconds after the end is past the regrace, so the hold starts again at 0.5.
  fg_pacing_hold(&b, "guest late", b.last_end + 3);
  EXPECT_DOUBLE_EQ(b.hold, 0.5);
}

TEST(FgCadence, CostEstimateProbesAfterTheBackoff) {
  FgCostStats s;
  fg_init_stats(&s, 2, 16);
  EXPECT_EQ(fg_cost_estimate(&s, 0, 0.003), 0) << "no estimate yet";
  // The next sample is counted as cold and kept out of the average; otherwise its 0.5 s would
  // swamp the estimate.
  fg_skip_cost_samples(&s, 1);
  fg_note_cost(&s, 0.5, 0.003);
  EXPECT_EQ(s.gen_cold, 1u);
  fg_note_cost(&s, 0.004, 0.003);
  fg_note_cost(&s, 0.006, 0.003);
  // 0.8 x 0.004 + 0.2 x 0.006.
  EXPECT_NEAR(s.ema, 0.0044, 1e-12);
  EXPECT_EQ(s.gen_samples, 2u);
  EXPECT_NEAR(fg_cost_estimate(&s, 100, 0.003), 0.0044, 1e-12);  // over since now
  EXPECT_NEAR(fg_cost_estimate(&s, 101.9, 0.003), 0.0044, 1e-12);
  EXPECT_EQ(fg_cost_estimate(&s, 102, 0.003), 0) << "a probe, once";
  EXPECT_EQ(s.gen_probes, 1u);
  EXPECT_NEAR(fg_cost_estimate(&s, 102.1, 0.003), 0.0044, 1e-12);
  // A probe's sample replaces the average instead of blending in, which would give 0.00452, and a
  // failed probe doubles the backoff from 2 to 4.
  fg_note_cost(&s, 0.005, 0.003);  // the probe's frame is still over the budget
  EXPECT_EQ(s.probing, 0);
  EXPECT_DOUBLE_EQ(s.backoff, 4);
  EXPECT_DOUBLE_EQ(s.ema, 0.005);

  FgCostStats c;
  fg_init_stats(&c, 2, 16);
  fg_note_cost(&c, 0.004, 0);
  // Later samples are now limited to 4 times the current average, here 4 x 0.004.
  fg_note_peak(&c, 4);
  fg_note_cost(&c, 0.1, 0);  // counts as 0.016 once resources are noted
  EXPECT_NEAR(c.ema, 0.8 * 0.004 + 0.2 * 0.016, 1e-12);
}

TEST(FgCadence, CeilingDropsAtATripAndClimbsBackEveryTwoSeconds) {
  FgCeiling c;
  fg_init_window(&c, 15, 2);
  EXPECT_EQ(fg_window_advance(&c, 5), 15);
  // The ceiling drops to one below the planned count of 3, not one below the old ceiling.
  fg_lower_ceiling(&c, 3, 100);
  EXPECT_EQ(c.ceiling, 2);
  EXPECT_EQ(fg_window_advance(&c, 101.9), 2);
  EXPECT_EQ(fg_window_advance(&c, 102), 3);
  // One call catches up on all the steps due: 24 s since the last step is 12 steps, from 3 to 15.
  EXPECT_EQ(fg_window_advance(&c, 126), 15);
  // One less than a plan of 1 would be 0, but the ceiling stays at 1 or more.
  fg_lower_ceiling(&c, 1, 130);
  EXPECT_EQ(c.ceiling, 1);
  fg_lower_ceiling(&c, 0, 131);
  EXPECT_EQ(c.last_step, 130) << "nothing planned: nothing lowered";
}

TEST(FgCadence, GuestLateOnlyBeyondTheTolerance) {
  FgCadence c{};
  const double i = 1.0 / 60, tol = 2.0 / 60;
  // The first call has nothing to compare with and only sets the next expected time.
  EXPECT_FALSE(fg_cadence_late(&c, 10, i, tol));
  EXPECT_FALSE(fg_cadence_late(&c, 10 + i, i, tol));
  EXPECT_FALSE(fg_cadence_late(&c, 10 + 2 * i + 0.03, i, tol)) << "within two frames";
  // The expected time moved on from the schedule, not from the late arrival before it, so this
  // frame is 0.05 s late against a tolerance of 0.033. Counted from that arrival it would be only
  // 0.02 s late and pass.
  EXPECT_TRUE(fg_cadence_late(&c, 10 + 3 * i + 0.05, i, tol));
  EXPECT_NEAR(c.expected, 10 + 4 * i + 0.05, 1e-9) << "resynchronised";
  EXPECT_FALSE(fg_cadence_late(&c, 20, 0, tol));
}

}  // namespace
