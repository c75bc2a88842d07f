#pragma once
// What the demo benchmarks share: one run of the program's own start-up with a per-frame hook,
// and a clock over guest cycles and host time that starts at the first frame (after start-up).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "clock/sched.h"
#include "host/frame_callback.h"
#include "host/startup.h"

constexpr uint64_t kBenchGuestHz = 33868800;

// Runs host_main with these arguments (args[0] is the program) and frame_hook called at every frame.
inline int bench_host_main(std::vector<std::string> args, void (*frame_hook)()) {
  setenv("PSX_FAST", "1", 0);  // a headless run is paced to the console unless asked for speed
  std::vector<char*> av;
  for (std::string& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  host_register_frame_hook(frame_hook);
  return host_main(int(args.size()), av.data());
}

struct BenchFrameClock {
  bool started = false;
  uint64_t start_cycles = 0;
  uint64_t frames = 0;
  std::chrono::steady_clock::time_point t0;

  // Call at every frame: false at the first one, where the clock starts; true once it has counted one.
  bool frame() {
    if (!started) {
      started = true;
      start_cycles = sched_now();
      t0 = std::chrono::steady_clock::now();
      return false;
    }
    ++frames;
    return true;
  }
  uint64_t guest_cycles() const { return sched_now() - start_cycles; }
  double guest_seconds() const { return double(guest_cycles()) / double(kBenchGuestHz); }
  double host_seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); }
};
