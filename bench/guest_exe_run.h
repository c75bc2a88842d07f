#pragma once
// One run of a guest test program for the benches that pair the interpreter with native code
// (native_bench, game_code_bench): the machine reset, the program loaded with everything from
// 64 KiB up left to the overlay layer, the pass count in the mailbox, and the run timed. A run
// with `capture` set sets the overlay worker up first and starts capture with a CD-ROM data load,
// as a game's first read does; the measured runs go through `measured`, a function of the bench's
// own so that callgrind can collect them apart from the capture run.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clock/dma.h"
#include "clock/sched.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/function_entry.h"
#include "core/guest_runner.h"
#include "overlay/overlay_worker.h"

struct GuestExeTiming {
  double secs;
  uint64_t cycles, steps;
};

inline GuestExeTiming run_guest_exe(const char* bench, const std::string& exe, uint32_t passes,
                                    const OverlayWorkerSetup* capture, void (*measured)(CpuContext*, GuestRun*)) {
  static CpuContext ctx;
  ctx = CpuContext{};
  guest_machine_reset(&ctx);
  if (capture) overlay_worker_setup(*capture);
  GuestRun run;
  std::string error;
  if (!guest_load_exe(&ctx, exe, &run, &error)) {
    std::fprintf(stderr, "%s: %s\n", bench, error.c_str());
    std::exit(1);
  }
  g_mem.overlay_region_floor = 0x10000;  // no translated game code: everything from 64 KiB up
  set_game_entered(1);
  if (capture) {
    const uint8_t data[16] = {};
    dma_inject_cdrom_block(0x100000, data, sizeof data, -1);
  }
  std::memcpy(bus_ram_base() + 0x1F0000, &passes, 4);
  const uint64_t c0 = sched_now();
  const auto t0 = std::chrono::steady_clock::now();
  if (capture) guest_run(&ctx, &run);
  else measured(&ctx, &run);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), sched_now() - c0, run.steps};
}
