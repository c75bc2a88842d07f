// Interpreter speed: runs the guest benchmark workload through the dispatcher, fallback and
// interpreter and reports guest instructions and guest cycles per host second, the ratio to the
// console's 33,868,800 cycles a second, and the same C compiled for the host.
//   interp_bench [PASSES] [irq] [pgxp]
// irq: the run as a game's main loop sees it, interrupts enabled (SR.IEc and IM2 set) with no
// interrupt source unmasked, so every safe point finds nothing to deliver.
// pgxp: precision tracking on (memory shadow allocated, every hook site taken).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <time.h>

#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "core/interp.h"
#include "geometry/pgxp.h"

typedef uint32_t u32;
typedef uint16_t u16;
typedef uint8_t u8;
#include "guest/interp_bench_work.h"

int main(int argc, char** argv) {
  const u32 passes = argc > 1 ? (u32)std::strtoul(argv[1], nullptr, 10) : 400;
  const std::string exe = std::string(CORVAEL_GUEST_DIR) + "/interp_bench_guest.exe";
  static CpuContext ctx;
  GuestRun run;
  std::string error;
  guest_machine_reset(&ctx);
  if (!guest_load_exe(&ctx, exe, &run, &error)) {
    std::fprintf(stderr, "interp_bench: %s\n", error.c_str());
    return 1;
  }
  uint32_t p = passes;
  std::memcpy(bus_ram_base() + 0x1F0000, &p, 4);
  const bool irq_on = argc > 2 && std::strcmp(argv[2], "irq") == 0;
  bool pgxp_on = false;
  for (int i = 2; i < argc; ++i) pgxp_on |= std::strcmp(argv[i], "pgxp") == 0;
  if (pgxp_on) pgxp_alloc_shadow(1);
  if (irq_on) {
    ctx.cop0[kCop0Status] |= 0x401;
    g_irq.i_mask = 0;
  }
  // Wall time is the figure; the process CPU time beside it tells how much of the wall time the
  // machine's other load took (a shared machine preempts the run).
  timespec c0, c1;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  const auto t0 = std::chrono::steady_clock::now();
  guest_run(&ctx, &run);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  const double cpu_secs = (double)(c1.tv_sec - c0.tv_sec) + (double)(c1.tv_nsec - c0.tv_nsec) * 1e-9;
  const u32 guest_result = guest_mailbox(1);

  const auto h0 = std::chrono::steady_clock::now();
  volatile u32 host_result = ib_run(passes);
  const double hsecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - h0).count();

  const double ips = run.steps / secs, cps = run.cycles / secs;
  std::printf("interp_bench%s%s: %u passes, %llu guest instructions, %llu guest cycles in %.3f s\n",
              irq_on ? " (interrupts enabled, nothing pending)" : "", pgxp_on ? " (precision tracking on)" : "", passes,
              (unsigned long long)run.steps, (unsigned long long)run.cycles, secs);
  std::printf("  %.1f M guest instructions/s, %.1f M guest cycles/s = %.2fx real time (33,868,800 Hz)\n",
              ips / 1e6, cps / 1e6, cps / 33868800.0);
  std::printf("  CPU time %.3f s: %.1f M guest instructions per CPU second = %.2fx real time\n", cpu_secs,
              run.steps / cpu_secs / 1e6, run.cycles / cpu_secs / 33868800.0);
  std::printf("  host C: %.4f s (%.0fx faster than interpreted)\n", hsecs, secs / (hsecs > 0 ? hsecs : 1e-9));
  if (guest_result != host_result) {
    std::printf("  MISMATCH: guest 0x%08X host 0x%08X\n", guest_result, (u32)host_result);
    return 1;
  }
  return 0;
}
