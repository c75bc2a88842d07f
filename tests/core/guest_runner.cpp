/*
 * Rebuilds the emulated machine around a context owned by the caller, places a program or single
 * words in its RAM and runs them through the dispatcher. The order is reset, load, run: the load
 * fills in the entry point that the run starts from. The bus and the interrupt controller are
 * given pointers to the context's COP0 registers, so the context must outlive its use by the
 * machine.
 */
#include "core/guest_runner.h"

#include <cstring>

#include "clock/cost.h"
#include "clock/dma.h"
#include "clock/mdec.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/dispatch_diag.h"
#include "core/dispatch_fallback.h"
#include "core/exe_loader.h"
#include "core/function_entry.h"
#include "core/interp.h"
#include "core/slow_load.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "support/test_support.h"

void interp_reset();

namespace {
constexpr uint32_t kMailbox = 0x1F0000;
constexpr uint32_t kDefaultStack = 0x801FFF00;
}  // namespace

void guest_machine_reset(CpuContext* ctx) {
  bus_reset_all();
  // Bind the new context before the devices reset: the interrupt controller writes the CAUSE
  // word it is given, and the previous test's context may be gone.
  cpu_context_init(ctx);
  bus_set_status_register_ref(&ctx->cop0[kCop0Status]);
  irq_set_cause_register(&ctx->cop0[kCop0Cause]);
  sched_clock_reset();
  sched_read_event_step_env();
  icache_reset();
  sched_irq_init();
  timers_reset();
  slow_load_reset_switches();
  interp_reset();
  dispatch_fallback_reset();
  function_entry_reset();
  dispatch_diag_reset();
  // Puts the generated tables back, since a test may have installed its own.
  dispatch_tables_install(&generated_dispatch_tables);
  set_current_cpu_context(ctx);
}

bool guest_load_exe(CpuContext* ctx, const std::string& path, GuestRun* run, std::string* error) {
  std::string message;
  ExeImage image = exe_load_file(path, message);
  if (!image.valid) {
    if (error) *error = path + ": " + message;
    return false;
  }
  const uint32_t load = image.load_addr();
  const uint32_t size = (uint32_t)image.payload.size();
  // The mask turns the address into an offset in the 2 MiB RAM: 0x80010000 becomes 0x10000.
  std::memcpy(bus_ram_base() + (load & 0x1FFFFF), image.payload.data(), size);
  ram_mark_dirty(load & 0x1FFFFF, size);
  // No translated kernel either: code the program places in the first 64 KiB is interpreted.
  ram_mark_dirty(0, 0x10000);
  ctx->pc = 0;
  ctx->gpr[28] = image.gp();
  // The stack grows down, so sp starts at the end of the area the header names; a zero base
  // selects the default.
  ctx->gpr[29] = image.stack_base() ? image.stack_base() + image.stack_size() : kDefaultStack;
  ctx->gpr[31] = 0;
  run->entry = image.entry_pc();
  run->load_addr = load;
  run->size = size;
  return true;
}

void guest_run(CpuContext* ctx, GuestRun* run) {
  const uint64_t c0 = sched_now();
  const uint64_t s0 = g_interp.step_count;
  guest_dispatch_entry(ctx, run->entry);
  // The clock and the step counter run on across runs, so the results are differences.
  run->cycles = sched_now() - c0;
  run->steps = g_interp.step_count - s0;
}

bool guest_run_exe(CpuContext* ctx, const std::string& name, GuestRun* run, std::string* error) {
  guest_machine_reset(ctx);
  if (!guest_load_exe(ctx, corvael_test::guest_path(name), run, error)) return false;
  guest_run(ctx, run);
  return true;
}

bool guest_run_exe_with_gpu(CpuContext* ctx, const std::string& name, GuestRun* run, std::string* error) {
  guest_machine_reset(ctx);
  // guest_machine_reset leaves these devices alone, so without this their state would carry over
  // from an earlier program.
  dma_reset();
  mdec_init();
  renderer_select(kRendererSoftware);
  gpu_reset(1);
  if (!guest_load_exe(ctx, corvael_test::guest_path(name), run, error)) return false;
  guest_run(ctx, run);
  return true;
}

uint32_t guest_mailbox(uint32_t i) {
  uint32_t w;
  // Reads RAM directly and so charges no guest cycles; word 4 is at offset 0x1F0010.
  std::memcpy(&w, bus_ram_base() + kMailbox + 4 * i, 4);
  return w;
}

void guest_poke_words(uint32_t addr, const uint32_t* words, uint32_t count) {
  std::memcpy(bus_ram_base() + (addr & 0x1FFFFF), words, 4 * count);
  ram_mark_dirty(addr & 0x1FFFFF, 4 * count);
}
