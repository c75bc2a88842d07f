// The speed a player gets from native code on a game's own code: the guest program game_code
// (our own: GTE maths with a depth sort into an ordering table, a linked list of objects walked
// and updated, LZ-style decompression, no devices) captured once, translated by the shard
// generator, then run interpreted and natively in one process, in interleaved rounds. Reports
// guest cycles per host second for each half, their ratio (the median of the rounds' own), the
// native calls a run makes and the host time per call, and checks that both halves end with the
// same results and cycles.
//   game_code_bench [PASSES [native|interp|both [ROUNDS]]]   (200 passes, 5 rounds by default;
//   native or interp runs that half once, for callgrind: --toggle-collect='game_code_measured(*')
#include <sys/stat.h>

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
#include "overlay/shard_cache.h"
#include "tools/shardgen/shardgen.h"
#include "bench/guest_exe_run.h"

[[gnu::noinline]] void game_code_measured(CpuContext* ctx, GuestRun* run) { guest_run(ctx, run); }

namespace {

struct Timed {
  double secs;
  uint64_t cycles, steps;
  uint32_t result[5];
};

Timed run_once(const std::string& exe, uint32_t passes, const OverlayWorkerSetup* capture) {
  const GuestExeTiming g = run_guest_exe("game_code_bench", exe, passes, capture, game_code_measured);
  Timed t{};
  t.secs = g.secs;
  t.cycles = g.cycles;
  t.steps = g.steps;
  for (int i = 0; i < 5; ++i) t.result[i] = guest_mailbox(uint32_t(i + 1));
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t passes = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 200;
  const std::string only = argc > 2 ? argv[2] : "";
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const std::string exe = std::string(CORVAEL_GUEST_DIR) + "/game_code.exe";
  char tmpl[] = "/tmp/game-code-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  auto clean = [&] {
    if (!std::getenv("GAME_CODE_BENCH_KEEP")) (void)std::system(("rm -rf '" + dir + "'").c_str());
  };
  OverlayWorkerSetup setup;
  setup.captures_path = dir + "/overlay_captures.json";
  setup.game_id = "GAMECODEBENCH";
  const Timed captured = run_once(exe, 2, &setup);
  overlay_capture_shutdown();
  if (captured.result[4] != 2) {
    std::fprintf(stderr, "game_code_bench: the capture run ended early (passes run %u)\n", captured.result[4]);
    return 1;
  }

  const std::string root = dir + "/cache";
  set_shard_cache_location(root.c_str(), "GAMECODEBENCH", 1);
  const std::string build = shard_build_dir("gcc");
  if (std::system(("mkdir -p '" + build + "'").c_str()) != 0) return 1;
  shardgen::Toolchain tc;
  tc.include_dirs = {CORVAEL_SOURCE_DIR, CORVAEL_GENERATED_DIR};
  if (const char* opt = std::getenv("PSX_SHARDGEN_OPT"); opt && *opt) tc.optimise = opt;
  shardgen::RunResult gen;
  std::string error;
  const auto g0 = std::chrono::steady_clock::now();
  if (!shardgen::generate_shards(setup.captures_path, build, tc, &gen, &error) || gen.ok == 0) {
    std::fprintf(stderr, "game_code_bench: generator: %s (ok %u)\n", error.c_str(), gen.ok);
    clean();
    return 1;
  }
  const double gsecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - g0).count();
  read_overlay_options(root.c_str(), "GAMECODEBENCH", 1);

  if (!only.empty() && only != "both") {
    set_native_exec_enabled(only == "native");
    const Timed t = run_once(exe, passes, nullptr);
    std::printf("game_code_bench: %s only: %llu guest cycles, %llu guest instructions in %.3f s (%llu native calls)\n",
                only.c_str(), (unsigned long long)t.cycles, (unsigned long long)t.steps, t.secs,
                (unsigned long long)native_exec_stats_snapshot().calls_total);
    clean();
    return 0;
  }
  const auto [interps, natives, ratios, isecs, nsecs, native_calls, same_result, same_cycles] =
      run_interleaved_rounds<Timed>(
          rounds, [&] { return run_once(exe, passes, nullptr); },
          [](const Timed& a, const Timed& b) { return std::memcmp(a.result, b.result, sizeof a.result) == 0; });
  const Timed& interp = interps[0];
  const Timed& native = natives[0];
  const double kConsole = 33868800.0;
  const double icps = double(interp.cycles) / median_of(isecs), ncps = double(native.cycles) / median_of(nsecs);
  std::printf("game_code_bench: %u passes; %u functions translated in %.1f s; %d interleaved rounds\n", passes,
              gen.ok, gsecs, rounds);
  std::printf("  interpreted: %llu guest cycles in %.3f s (median) = %.1f M cycles/s = %.2fx real time\n",
              (unsigned long long)interp.cycles, median_of(isecs), icps / 1e6, icps / kConsole);
  std::printf("  native:      %llu guest cycles in %.3f s (median) = %.1f M cycles/s = %.2fx real time; %llu native "
              "calls a run (%.2f us each), %llu guest instructions\n",
              (unsigned long long)native.cycles, median_of(nsecs), ncps / 1e6, ncps / kConsole,
              (unsigned long long)native_calls, native_calls ? median_of(nsecs) * 1e6 / double(native_calls) : 0.0,
              (unsigned long long)native.steps);
  std::printf("  native / interpreted: %.2fx (median of the rounds:", median_of(ratios));
  for (double r : ratios) std::printf(" %.2f", r);
  std::printf("); same results %s, same cycles %s\n", same_result ? "yes" : "NO", same_cycles ? "yes" : "NO");
  clean();
  return same_result && same_cycles ? 0 : 1;
}
