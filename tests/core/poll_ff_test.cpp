// Polling loops of the guest program poll_loops run forward whole and stepped: the same mailbox,
// guest cycles, interpreter steps, RAM, VRAM, clock and idle-skip detector either way, and the
// fast-forward taken only where nothing the loop reads can change (GPUSTAT in the scheduler's
// quiet window, a root counter's count worked out ahead of the devices, the drive's flag register
// up to its next event, with no store in the loop), the idle skipper on or off.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench_digest.h"
#include "clock/idle_skip.h"
#include "clock/dma.h"
#include "clock/mdec.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "core/poll_ff.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "support/test_support.h"

namespace {

struct Outcome {
  uint32_t mb[128];
  uint64_t cycles, steps, digest, detector;
  PollFfStats ff;
  IdleSkipStats idle;
};

Outcome run_loop(uint32_t which, bool forward, bool idle_skip) {
  Outcome o{};
  CpuContext ctx{};
  GuestRun run;
  guest_machine_reset(&ctx);
  dma_reset();
  mdec_init();
  renderer_select(kRendererSoftware);
  gpu_reset(1);
  std::string error;
  EXPECT_TRUE(guest_load_exe(&ctx, corvael_test::guest_path("poll_loops.exe"), &run, &error)) << error;
  guest_poke_words(0x801F0000u + 4 * 100, &which, 1);
  const uint32_t saved = g_poll_ff_on;
  g_poll_ff_on = forward ? 1 : 0;
  g_poll_ff_stats = PollFfStats{};
  idle_skip_reset();
  idle_skip_set_enabled(idle_skip ? 1 : 0);
  guest_run(&ctx, &run);
  g_poll_ff_on = saved;
  o.ff = g_poll_ff_stats;
  o.idle = g_idle_skip_stats;
  o.detector = idle_skip_detector_digest();
  idle_skip_reset();
  for (uint32_t i = 0; i < 128; ++i) o.mb[i] = guest_mailbox(i);
  o.cycles = run.cycles;
  o.steps = run.steps;
  o.digest = bench_state_digest();
  return o;
}

struct LoopCase {
  const char* name;
  uint32_t which;
  bool idle_skip;  // the idle skipper on (its detector runs at every full check)
  bool forwarded;  // the fast-forward is to take passes of it
};

TEST(PollFf, LoopsRunForwardEndAsStepped) {
  const LoopCase cases[] = {
      {"GPUSTAT bit wait", 1, false, true},
      {"GPUSTAT wait whose count runs out first", 2, false, true},
      {"root counter wait", 3, false, true},
      {"loop with a store", 4, false, false},
      {"VBlank interrupts arriving mid-loop", 5, false, true},
      {"two waits, the drawing ending mid-loop", 6, false, true},
      {"bit wait, interrupts enabled", 7, false, true},
      {"bit wait, interrupts enabled, idle skipper on", 7, true, true},
      {"bit wait, interrupts disabled, idle skipper on", 1, true, true},
      {"counted wait, interrupts enabled, idle skipper on", 8, true, true},
      {"VBlank interrupts mid-loop, idle skipper on", 5, true, true},
      {"idle loop right after a GPUSTAT read, idle skipper on", 9, true, false},
      {"HBlank count wait, halfword reads", 10, false, true},
      {"bounded divided-clock wait past a target reset, interrupts enabled", 11, false, true},
      {"bounded divided-clock wait past a target reset, idle skipper on", 11, true, true},
      {"VBlank interrupts mid-way through a timer wait", 12, false, true},
      {"VBlank interrupts mid-way through a timer wait, idle skipper on", 12, true, true},
      {"drive interrupt waits, the flag register read as a byte", 13, false, true},
      {"drive interrupt waits, idle skipper on", 13, true, true},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome stepped = run_loop(c.which, false, c.idle_skip);
    const Outcome forward = run_loop(c.which, true, c.idle_skip);
    EXPECT_EQ(stepped.ff.passes, 0u);
    if (c.forwarded) {
      EXPECT_GT(forward.ff.passes, 0u);
    } else {
      EXPECT_EQ(forward.ff.passes, 0u);
    }
    EXPECT_EQ(std::memcmp(stepped.mb, forward.mb, sizeof stepped.mb), 0);
    for (uint32_t i = 100; i < 103; ++i) EXPECT_EQ(stepped.mb[i], forward.mb[i]) << "mailbox " << i;
    EXPECT_EQ(stepped.cycles, forward.cycles);
    EXPECT_EQ(stepped.steps, forward.steps);
    EXPECT_EQ(stepped.digest, forward.digest);
    EXPECT_EQ(stepped.detector, forward.detector);
    EXPECT_EQ(stepped.idle.skips, forward.idle.skips);
    EXPECT_EQ(stepped.idle.cycles_skipped, forward.idle.cycles_skipped);
    const uint32_t* mb = forward.mb;
    std::printf("%s: %u %u, %llu passes run forward in %llu goes\n", c.name, mb[101], mb[102],
                (unsigned long long)forward.ff.passes, (unsigned long long)forward.ff.skips);
    // What each loop waited for came.
    switch (c.which) {
      case 1: case 7: EXPECT_GT(mb[101], 700u); break;  // (so that the bound of case 2 runs out first)
      case 2: case 8: EXPECT_EQ(mb[101], 0u); EXPECT_EQ(mb[102] & (1u << 26), 0u); break;
      case 3: EXPECT_GE(mb[102], 0x6000u); break;
      case 10: EXPECT_GE(mb[102], 40u); EXPECT_GT(mb[101], 0u); break;
      case 11: EXPECT_GT(mb[101], 0u); EXPECT_LT(mb[102], 0x10u); break;
      case 12: EXPECT_EQ(mb[4], 2u); EXPECT_EQ(mb[0], 2u); EXPECT_GT(mb[101], 0u); break;
      case 13: for (uint32_t i = 101; i < 104; ++i) EXPECT_TRUE(mb[i] >= 1 && mb[i] <= 5) << "mailbox " << i; break;
      case 5: EXPECT_EQ(mb[4], 2u); EXPECT_EQ(mb[0], 2u); EXPECT_GT(mb[101], 0u); break;
      default: EXPECT_GT(mb[101], 0u);
    }
    if (c.which == 6) {
      EXPECT_GT(mb[102], mb[101]);
    }
    // (the detector's answer at the loop's first transfer came from its own state: the loop's
    // later transfers still ask it)
    if (c.which == 9) {
      EXPECT_GT(forward.idle.skips, 0u);
    }
  }
}

}  // namespace
