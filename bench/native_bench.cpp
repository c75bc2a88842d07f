// Native overlay speed: the interpreter benchmark's workload (the guest program native_work)
// captured once, translated by the shard generator, then run through the interpreter and as a
// native shard in one process; reports guest cycles per host second for each and their ratio to
// the console's 33,868,800 cycles a second.
//   native_bench [PASSES [native|interp|both [ROUNDS]]]   (ROUNDS interleaved rounds, 5 by default,
//   the ratio their median; native or interp runs only that half once, for instruction
//   counts under callgrind: --toggle-collect='measured_guest_run(*' counts the half alone, and
//   --toggle-collect='guest_run(*' the half and the one-pass capture run before it;
//   NATIVE_BENCH_UNIT_BYTES sets the generator's largest C unit, 100000000 keeping every body whole)
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

#include "clock/dma.h"
#include "clock/sched.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/function_entry.h"
#include "core/guest_runner.h"
#include "overlay/native_exec.h"
#include "overlay/overlay_worker.h"
#include "overlay/shard_cache.h"
#include "tools/shardgen/shardgen.h"
#include "bench/guest_exe_run.h"

// The measured runs' guest_run, apart from the capture run's (callgrind collects by function).
[[gnu::noinline]] void measured_guest_run(CpuContext* ctx, GuestRun* run) { guest_run(ctx, run); }

namespace {

struct Timed {
  double secs;
  uint64_t cycles;
  uint32_t result;
};

Timed run_once(const std::string& exe, uint32_t passes, const OverlayWorkerSetup* capture) {
  const GuestExeTiming g = run_guest_exe("native_bench", exe, passes, capture, measured_guest_run);
  return Timed{g.secs, g.cycles, guest_mailbox(1)};
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t passes = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 200;
  const std::string only = argc > 2 ? argv[2] : "";
  const std::string exe = std::string(CORVAEL_GUEST_DIR) + "/native_work.exe";
  char tmpl[] = "/tmp/native-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  OverlayWorkerSetup setup;
  setup.captures_path = dir + "/overlay_captures.json";
  setup.game_id = "NATIVEBENCH";
  run_once(exe, 1, &setup);
  overlay_capture_shutdown();

  const std::string root = dir + "/cache";
  set_shard_cache_location(root.c_str(), "NATIVEBENCH", 1);
  const std::string build = shard_build_dir("gcc");
  if (std::system(("mkdir -p '" + build + "'").c_str()) != 0) return 1;
  shardgen::Toolchain tc;
  tc.include_dirs = {CORVAEL_SOURCE_DIR, CORVAEL_GENERATED_DIR};
  // NATIVE_BENCH_UNIT_BYTES: the generator's largest C unit (a body over it is cut into pieces).
  if (const char* ub = std::getenv("NATIVE_BENCH_UNIT_BYTES"); ub && *ub) tc.unit_bytes = std::strtoul(ub, nullptr, 10);
  shardgen::RunResult gen;
  std::string error;
  const auto g0 = std::chrono::steady_clock::now();
  if (!shardgen::generate_shards(setup.captures_path, build, tc, &gen, &error) || gen.ok == 0) {
    std::fprintf(stderr, "native_bench: generator: %s (ok %u)\n", error.c_str(), gen.ok);
    return 1;
  }
  const double gsecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - g0).count();
  read_overlay_options(root.c_str(), "NATIVEBENCH", 1);

  if (!only.empty() && only != "both") {
    set_native_exec_enabled(only == "native");
    const Timed t = run_once(exe, passes, nullptr);
    std::printf("native_bench: %s only: %llu guest cycles in %.3f s (%llu native calls)\n", only.c_str(),
                (unsigned long long)t.cycles, t.secs, (unsigned long long)native_exec_stats_snapshot().calls_total);
    if (!std::getenv("NATIVE_BENCH_KEEP")) std::system(("rm -rf '" + dir + "'").c_str());  // kept for profiles
    return 0;
  }
  // Interleaved rounds, the order turning each round, so that both halves meet the machine in the
  // same state; the ratio is the median of the rounds' own ratios.
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const auto [interps, natives, ratios, isecs, nsecs, native_calls, same_result, same_cycles] =
      run_interleaved_rounds<Timed>(rounds, [&] { return run_once(exe, passes, nullptr); },
                                    [](const Timed& a, const Timed& b) { return a.result == b.result; });
  const Timed& interp = interps[0];
  const Timed& native = natives[0];
  const double kConsole = 33868800.0;
  const double icps = double(interp.cycles) / median_of(isecs), ncps = double(native.cycles) / median_of(nsecs);
  std::printf("native_bench: %u passes; %u functions translated in %.1f s; %d interleaved rounds\n", passes, gen.ok, gsecs, rounds);
  std::printf("  interpreted: %llu guest cycles in %.3f s (median) = %.1f M cycles/s = %.2fx real time\n",
              (unsigned long long)interp.cycles, median_of(isecs), icps / 1e6, icps / kConsole);
  std::printf("  native:      %llu guest cycles in %.3f s (median) = %.1f M cycles/s = %.2fx real time (%llu native calls a run)\n",
              (unsigned long long)native.cycles, median_of(nsecs), ncps / 1e6, ncps / kConsole,
              (unsigned long long)native_calls);
  std::printf("  native / interpreted: %.2fx (median of the rounds:", median_of(ratios));
  for (double r : ratios) std::printf(" %.2f", r);
  std::printf("); same result %s, same cycles %s\n", same_result ? "yes" : "NO", same_cycles ? "yes" : "NO");
  std::system(("rm -rf '" + dir + "'").c_str());
  return same_result && same_cycles ? 0 : 1;
}
