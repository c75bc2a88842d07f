#pragma once
// Shared fixture of the core tests: a power-on memory map, an idle clock with a far deadline
// and a fresh context installed as the current one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "clock/cost.h"
#include "clock/dma.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/exec_services.h"
#include "core/runtime_services.h"
#include "core/function_entry.h"
#include "core/slow_load.h"

class CoreFixture : public ::testing::Test {
 protected:
  CpuContext ctx;

  void SetUp() override {
    // Cycle figures below leave out the instruction-cache model (read once, on first use).
    setenv("PSX_ICACHE", "0", 0);
    bus_reset_all();
    std::memset(&g_sched, 0, sizeof g_sched);
    g_sched.deadline = ~0ull >> 1;
    g_cycle_scale.factor = 0x10000;
    g_cycle_scale.fraction = 0;
    g_cycle_scale.batch = 0;
    g_irq.i_stat = g_irq.i_mask = 0;
    g_irq.cause = nullptr;
    guest_call_depth = 0;
    lockstep_state = 0;
    data_shard_capture_active = 0;
    dma_depth = 0;
    g_host_store_depth = 0;
    slow_load_reset_switches();
    dispatch_tables_install(nullptr);
    cpu_context_init(&ctx);
    set_current_cpu_context(&ctx);
    bus_set_status_register_ref(&ctx.cop0[kCop0Status]);
  }
  void TearDown() override { bus_set_status_register_ref(nullptr); }

  // Cycles charged so far, batched or folded.
  static uint64_t charged() { return g_sched.base + g_sched.pending; }
};
