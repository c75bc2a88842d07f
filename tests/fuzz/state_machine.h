// The machine the state-image harness, its seed writer and the save-state bench share: the
// identity words its images carry and the power-on of every device.
#pragma once

#include <cstdint>

#include "cdrom/cdrom.h"
#include "clock/cost.h"
#include "clock/dma.h"
#include "clock/mdec.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "gpu/gpu.h"
#include "spu_sio/sio.h"
#include "spu_sio/spu.h"

constexpr uint32_t kFuzzStateBios = 0x0C0FFEE0u;
constexpr uint32_t kFuzzStateEntry = 0x80010000u;

inline void fuzz_state_machine_power_on(CpuContext* ctx) {
  bus_reset_all();
  cpu_context_init(ctx);
  bus_set_status_register_ref(&ctx->cop0[kCop0Status]);
  irq_set_cause_register(&ctx->cop0[kCop0Cause]);
  set_current_cpu_context(ctx);
  sched_clock_reset();
  icache_reset();
  sched_irq_init();
  timers_reset();
  gpu_reset(1);
  spu_reset();
  mdec_init();
  dma_reset();
  sio_reset();
  cdrom_init("/nonexistent/corvael-seed-no-disc.cue");
  ctx->pc = kFuzzStateEntry;
}
