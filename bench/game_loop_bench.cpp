// A game's frame loop on the real bus, clock and devices: the guest program game_loop (our own)
// asks the drive for its status each frame (a CD interrupt), transforms a mesh with the GTE,
// clears an ordering table by DMA and sends it to the software renderer by DMA, then polls GPUSTAT
// and the root counters until its VBlank interrupt. Everything runs interpreted through the
// dispatcher, as a game's own code does. Reports guest cycles per host second (and the ratio to
// the console's 33,868,800 Hz), by wall time and by the process's CPU time, and the guest
// instructions run; host instructions per guest
// instruction come from callgrind over the measured function:
//   valgrind --tool=callgrind --toggle-collect='game_loop_measured(*' game_loop_bench 60
//   game_loop_bench [FRAMES]   (default 600)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <time.h>

#include "bench/bench_digest.h"
#include "cdrom/cdrom.h"
#include "clock/dma.h"
#include "clock/mdec.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "spu_sio/spu.h"

[[gnu::noinline]] void game_loop_measured(CpuContext* ctx, GuestRun* run) { guest_run(ctx, run); }

int main(int argc, char** argv) {
  const uint32_t frames = argc > 1 ? (uint32_t)std::strtoul(argv[1], nullptr, 10) : 600;
  const std::string exe = std::string(CORVAEL_GUEST_DIR) + "/game_loop.exe";
  static CpuContext ctx;
  GuestRun run;
  std::string error;
  guest_machine_reset(&ctx);
  dma_reset();
  mdec_init();
  spu_reset();
  cdrom_init("");  // no disc: the drive answers its status commands with the shell's state
  renderer_select(kRendererSoftware);
  gpu_reset(1);
  if (!guest_load_exe(&ctx, exe, &run, &error)) {
    std::fprintf(stderr, "game_loop_bench: %s\n", error.c_str());
    return 1;
  }
  const uint32_t f = frames == 0 ? 1 : frames;
  std::memcpy(bus_ram_base() + 0x1F0000, &f, 4);
  timespec c0, c1;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  const auto t0 = std::chrono::steady_clock::now();
  game_loop_measured(&ctx, &run);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  const double cpu = (double)(c1.tv_sec - c0.tv_sec) + (double)(c1.tv_nsec - c0.tv_nsec) * 1e-9;
  const uint32_t vblanks = guest_mailbox(1), cd_irqs = guest_mailbox(2), run_frames = guest_mailbox(3);
  std::printf("game_loop_bench: %u frames, %u VBlank and %u CD interrupts, %llu guest instructions, %llu guest "
              "cycles in %.3f s (CPU %.3f s)\n",
              run_frames, vblanks, cd_irqs, (unsigned long long)run.steps, (unsigned long long)run.cycles, secs, cpu);
  std::printf("  %.1f M guest cycles/s = %.2fx real time; %.1f M guest instructions/s; sum 0x%08X, %u polls\n",
              run.cycles / secs / 1e6, run.cycles / secs / 33868800.0, run.steps / secs / 1e6, guest_mailbox(4),
              guest_mailbox(5));
  std::printf("  by CPU time: %.1f M guest cycles/s = %.2fx real time\n", run.cycles / cpu / 1e6,
              run.cycles / cpu / 33868800.0);
  std::printf("  state digest %016llx\n", (unsigned long long)bench_state_digest());
  if (run_frames != f || vblanks < f || cd_irqs == 0) {
    std::fprintf(stderr, "game_loop_bench: the guest loop did not run as meant\n");
    return 1;
  }
  return 0;
}
