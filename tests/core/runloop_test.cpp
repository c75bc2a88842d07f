// Guest programs run through the run loop: VBlank interrupts delivered to a handler behind the
// exception vector, nested delivery, two guest threads switching through ChangeThread in both
// scheduler modes, and the idle-loop skipper on a program that waits for VBlank.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "clock/idle_skip.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bios_threads.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "core/interp.h"
#include "core/run_loop.h"
#include "gpu/gpu.h"
#include "support/test_support.h"

extern uint32_t g_guest_frame;

namespace {

constexpr uint64_t kFrame = kNtscTiming.cycles_per_frame;

// The host frame handler's part that matters here: one guest frame per frame-hook call.
void count_guest_frame() { ++g_guest_frame; }

struct RunLoopFixture : ::testing::Test {
  void start(const char* exe) {
    guest_machine_reset(&ctx);
    bios_threads_reset();
    run_loop_reset();
    idle_skip_reset();
    g_guest_frame = 0;
    gpu_set_frame_callback(count_guest_frame);
    std::string error;
    ASSERT_TRUE(guest_load_exe(&ctx, corvael_test::guest_path(exe), &info, &error)) << error;
    ctx.pc = info.entry;
    const uint64_t c0 = sched_now();
    guest_run_loop(&ctx);
    cycles = sched_now() - c0;
    EXPECT_EQ(g_interp.abort.count, 0u) << "aborted at 0x" << std::hex << g_interp.abort.pc;
    EXPECT_EQ(g_run_loop.loop_state, kLoopEnd);
  }
  void TearDown() override {
    // The interrupt controller and the bus keep pointers into this fixture's context.
    irq_set_cause_register(nullptr);
    bus_set_status_register_ref(nullptr);
    gpu_set_frame_callback(nullptr);
    unsetenv("PSX_HLE_SCHEDULER");
    unsetenv("PSX_IDLE_SKIP");
  }
  std::vector<uint32_t> mailbox(uint32_t n) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < n; ++i) v.push_back(guest_mailbox(i));
    return v;
  }
  CpuContext ctx{};
  GuestRun info;
  uint64_t cycles = 0;
};

TEST_F(RunLoopFixture, VBlankHandlerRunsThreeTimesAtFrameRate) {
  start("irq_vblank.exe");
  EXPECT_EQ(guest_mailbox(4), 3u);  // VBlanks counted by the handler
  EXPECT_EQ(guest_mailbox(0), 3u);  // deliveries
  EXPECT_EQ(guest_mailbox(2), 1u);  // never nested
  EXPECT_EQ(guest_mailbox(1), 0u);  // every handler ran to its end
  EXPECT_GE(cycles, 3 * kFrame);
  EXPECT_LT(cycles, 3 * kFrame + 20000);
  EXPECT_EQ(g_irq_delivery.stats.vblank_deliveries, 3u);
  EXPECT_EQ(g_irq_delivery.handler_active, 0u);
  EXPECT_EQ(g_irq_delivery.depth, 0);
  // Each VBlank marked a guest frame that a later safe point handed to the frame handler.
  EXPECT_EQ(g_guest_frame, 3u);
  uint64_t n = 0;
  const IrqEntryRecord* ring = sched_irq_ring(&n);
  ASSERT_EQ(n, 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ring[i].vblank, 1u);
    EXPECT_EQ(ring[i].restored, 1u);      // the handler returned to the interrupted PC
    EXPECT_EQ(ring[i].exit_reason, 1u);   // through RFE
    EXPECT_EQ(ring[i].exit_pc, ring[i].real_epc);
    EXPECT_GE(ring[i].cycle, (i + 1) * kFrame);
    EXPECT_LT(ring[i].cycle, (i + 1) * kFrame + 2000);
  }
}

TEST_F(RunLoopFixture, NestedDeliveryStopsAtTwoLevels) {
  start("irq_nested.exe");
  EXPECT_EQ(guest_mailbox(0), 2u);  // one outer and one nested delivery
  EXPECT_EQ(guest_mailbox(2), 2u);  // deepest level
  EXPECT_EQ(guest_mailbox(1), 0u);
  EXPECT_EQ(g_irq_delivery.stats.max_depth, 2u);
  // The nested handler re-enabled interrupts with the software interrupt still pending: refused.
  EXPECT_GT(g_irq_delivery.stats.blocked_handler, 0u);
  EXPECT_EQ(g_irq_delivery.depth, 0);
}

struct PingPong : RunLoopFixture, ::testing::WithParamInterface<const char*> {};

TEST_P(PingPong, SameOrderInBothSchedulerModes) {
  setenv("PSX_HLE_SCHEDULER", GetParam(), 1);
  start("thread_pingpong.exe");
  EXPECT_EQ(mailbox(8), (std::vector<uint32_t>{7, 0xA0, 0xB0, 0xA1, 0xB1, 0xA2, 0xB2, 0xEE}));
  // The program's result word reached crt0's return path on the main thread.
  EXPECT_EQ(ctx.gpr[2], 7u);
  uint64_t traced = 0;
  context_trace_ring(&traced);
  EXPECT_GE(traced, 10u);  // every switch saved one TCB and restored another
  if (GetParam()[0] == '0') {
    EXPECT_STREQ(hle_scheduler_name(), "LLE (host fibers)");
    EXPECT_EQ(bios_thread_slots_in_use(), 2u);
    EXPECT_EQ(bios_thread_slot(1)->finished, 1u);  // thread B's dispatch returned
  } else {
    EXPECT_STREQ(hle_scheduler_name(), "HLE (deterministic TCB)");
    EXPECT_EQ(bios_thread_slots_in_use(), 0u);
    EXPECT_EQ(g_run_loop.escapes, 5u);  // five ChangeThread calls; the last return is not one
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PingPong, ::testing::Values("1", "0"));

TEST_F(RunLoopFixture, IdleSkipKeepsTheMailboxAndSkips) {
  start("irq_vblank.exe");
  const std::vector<uint32_t> plain = mailbox(8);
  const uint64_t plain_cycles = cycles;
  EXPECT_EQ(g_idle_skip_stats.skips, 0u);

  setenv("PSX_IDLE_SKIP", "1", 1);
  start("irq_vblank.exe");
  EXPECT_EQ(mailbox(8), plain);
  EXPECT_GE(g_idle_skip_stats.skips, 3u);  // at least once per frame
  EXPECT_GT(g_idle_skip_stats.cycles_skipped, 3 * kFrame / 2);
  EXPECT_GE(cycles, 3 * kFrame);
  EXPECT_LT(cycles, plain_cycles + 20000);
}

}  // namespace
