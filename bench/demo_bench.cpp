// The built-in demo (boot ROM with no disc) run headless and unpaced through the program's own
// start-up for 30 guest seconds. Reports host frames per second and the ratio of guest time to
// host time (above 1 = faster than the console).
//   demo_bench [BOOT_ROM [GUEST_SECONDS]]   (default: the build's bios/corvael-boot.bin, 30 s; a
//   short run serves instruction counts under callgrind)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clock/sched.h"
#include "core/run_loop.h"
#include "host/frame_callback.h"
#include "host/startup.h"

namespace {

constexpr uint64_t kGuestHz = 33868800;
uint64_t s_guest_seconds = 30;
uint64_t s_start_cycles = 0;
uint64_t s_frames = 0;
bool s_started = false;
std::chrono::steady_clock::time_point s_t0;

void bench_frame() {
  if (!s_started) {  // timing starts at the first frame, after the start-up
    s_started = true;
    s_start_cycles = sched_now();
    s_t0 = std::chrono::steady_clock::now();
    return;
  }
  ++s_frames;
  if (sched_now() - s_start_cycles >= s_guest_seconds * kGuestHz) request_exit();
}

}  // namespace

int main(int argc, char** argv) {
  std::string rom = argc > 1 && argv[1][0] ? argv[1] : std::string(CORVAEL_BOOT_ROM_PATH);
  if (argc > 2) {
    const unsigned long n = std::strtoul(argv[2], nullptr, 10);
    s_guest_seconds = n == 0 ? 1 : n;
  }
  std::vector<std::string> args = {argv[0], "--headless", "--bios", rom};
  std::vector<char*> av;
  for (std::string& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  host_register_frame_hook(bench_frame);
  const int status = host_main(int(args.size()), av.data());
  const double host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - s_t0).count();
  const double guest_s = double(sched_now() - s_start_cycles) / double(kGuestHz);
  if (status != 0 || !s_started || host_s <= 0) {
    std::fprintf(stderr, "demo_bench: the run failed (status %d)\n", status);
    return 1;
  }
  std::printf("demo_bench: %llu frames in %.2f s host for %.2f s guest: %.1f frames/s, %.2fx real time\n",
              (unsigned long long)s_frames, host_s, guest_s, double(s_frames) / host_s, guest_s / host_s);
  return 0;
}
