#pragma once
// One run of a guest test program for the benches that pair the interpreter with native code
// (native_bench, game_code_bench): the machine reset, the program loaded with everything from
// 64 KiB up left to the overlay layer, the pass count in the mailbox, and the run timed. A run
// with `capture` set sets the overlay worker up first and starts capture with a CD-ROM data load,
// as a game's first read does; the measured runs go through `measured`, a function of the bench's
// own so that callgrind can collect them apart from the capture run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock/dma.h"
#include "clock/sched.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/function_entry.h"
#include "core/guest_runner.h"
#include "overlay/native_exec.h"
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

// The median of v (the mean of the middle two for an even count).
inline double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Interleaved rounds of an interpreted and a native run, the order turning each round so that
// both halves meet the machine in the same state: `run`() times one run with native execution as
// set, `same`(a, b) tells whether two runs ended with the same results. Every run is compared
// with the first interpreted one; native_calls are those of the last native run.
template <class Timed>
struct InterleavedRounds {
  std::vector<Timed> interps, natives;
  std::vector<double> ratios, isecs, nsecs;  // interpreted / native time of each round; each half's
  uint64_t native_calls = 0;
  bool same_result = true, same_cycles = true;
};

template <class Timed, class Run, class Same>
InterleavedRounds<Timed> run_interleaved_rounds(int rounds, Run run, Same same) {
  InterleavedRounds<Timed> r;
  for (int k = 0; k < rounds; ++k) {
    Timed pair[2];
    for (int h = 0; h < 2; ++h) {
      const bool native_half = (h == 0) == (k % 2 == 1);
      set_native_exec_enabled(native_half);
      const uint64_t calls0 = native_exec_stats_snapshot().calls_total;
      pair[native_half ? 1 : 0] = run();
      if (native_half) r.native_calls = native_exec_stats_snapshot().calls_total - calls0;
    }
    r.interps.push_back(pair[0]);
    r.natives.push_back(pair[1]);
    r.ratios.push_back(pair[0].secs / pair[1].secs);
    r.isecs.push_back(pair[0].secs);
    r.nsecs.push_back(pair[1].secs);
    const Timed& first = r.interps[0];
    r.same_result &= same(pair[1], first) && same(pair[0], first);
    r.same_cycles &= pair[1].cycles == first.cycles && pair[0].cycles == first.cycles;
  }
  return r;
}
