// Puts the clock, the interrupt controller, the timers and the cost models back to their
// power-on state, as the machine start does.
#pragma once

#include <gtest/gtest.h>

#include "clock/cost.h"
#include "clock/sched.h"
#include "clock/timers.h"

inline void clock_power_on() {
  sched_clock_reset();
  timers_reset();
  // The interrupt counts run from process start (the reset leaves them), as at a machine start.
  for (uint64_t& n : g_timers.irq_count) n = 0;
  sched_irq_init();
  sched_set_video_standard(0);
  sched_set_frame_callback(nullptr);
  sched_probe_flag = 0;
  sched_stats_enabled = 0;
  sched_set_ratio_gated(0);
  sched_clear_ratio_conditions();
  sched_set_ratio_reader(nullptr);
  sched_set_clock_ratio(1);
  sched_set_ratio_batch(0);
  icache_reset();
  memctl_timing_bios_defaults();
}

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_power_on(); }
  void TearDown() override { clock_power_on(); }
};
