// The built-in demo (boot ROM with no disc) run headless and unpaced through the program's own
// start-up for 30 guest seconds. Reports host frames per second and the ratio of guest time to
// host time (above 1 = faster than the console).
//   demo_bench [BOOT_ROM [GUEST_SECONDS [nowait]]]   (default: the build's bios/corvael-boot.bin,
//   30 s; a short run serves instruction counts under callgrind)
// nowait: the kernel's VBlank wait loop is interpreted pass by pass instead of taken whole (the
// same guest result), so that the figure is what a game pays outside that wait. Host instructions
// per guest second: the difference of two callgrind runs, `demo_bench "" 2 nowait` and
// `demo_bench "" 4 nowait`, over two guest seconds. The real-time ratio is given by wall time and
// by the process's CPU time from the first frame to the last (the one to compare on a busy machine).
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_digest.h"
#include "bench/bench_host_run.h"
#include "core/dispatch_fallback.h"
#include "core/interp.h"
#include "core/poll_ff.h"
#include "core/run_loop.h"

namespace {

uint64_t s_guest_seconds = 30;
BenchFrameClock s_clock;
uint64_t s_steps0 = 0;
uint64_t s_digest = 0;
double s_cpu0 = 0, s_cpu_s = 0;

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void bench_frame() {
  if (!s_clock.started) {
    s_steps0 = g_interp.step_count;
    s_cpu0 = cpu_seconds();
  }
  if (s_clock.frame() && s_clock.guest_cycles() >= s_guest_seconds * kBenchGuestHz) {
    s_cpu_s = cpu_seconds() - s_cpu0;
    s_digest = bench_state_digest();
    request_exit();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string rom = argc > 1 && argv[1][0] ? argv[1] : std::string(CORVAEL_BOOT_ROM_PATH);
  if (argc > 2) {
    const unsigned long n = std::strtoul(argv[2], nullptr, 10);
    s_guest_seconds = n == 0 ? 1 : n;
  }
  const bool nowait = argc > 3 && std::string(argv[3]) == "nowait";
  if (nowait) g_wait_passes_on = 0;
  const int status = bench_host_main({argv[0], "--headless", "--bios", rom}, bench_frame);
  const double host_s = s_clock.host_seconds();
  const double guest_s = s_clock.guest_seconds();
  if (status != 0 || !s_clock.started || host_s <= 0 || s_cpu_s <= 0) {
    std::fprintf(stderr, "demo_bench: the run failed (status %d)\n", status);
    return 1;
  }
  std::printf("demo_bench%s: %llu frames in %.2f s host for %.2f s guest: %.1f frames/s, %.2fx real time\n",
              nowait ? " (VBlank wait interpreted)" : "", (unsigned long long)s_clock.frames, host_s, guest_s,
              double(s_clock.frames) / host_s, guest_s / host_s);
  std::printf("  by CPU time: %.3f s, %.2fx real time\n", s_cpu_s, guest_s / s_cpu_s);
  std::printf("  %llu guest cycles, %llu interpreted guest instructions, %.1f M guest cycles/s\n",
              (unsigned long long)s_clock.guest_cycles(), (unsigned long long)(g_interp.step_count - s_steps0),
              double(s_clock.guest_cycles()) / host_s / 1e6);
  std::printf("  poll loops run forward: %llu times, %llu passes, %llu guest cycles\n",
              (unsigned long long)g_poll_ff_stats.skips, (unsigned long long)g_poll_ff_stats.passes,
              (unsigned long long)g_poll_ff_stats.cycles);
  std::printf("  state digest at the last frame %016llx\n", (unsigned long long)s_digest);
  return 0;
}
