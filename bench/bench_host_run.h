#pragma once
// What the demo benchmarks share: one run of the program's own start-up with a per-frame hook,
// and a clock over guest cycles and host time that starts at the first frame (after start-up).
#include <sys/resource.h>
#include <time.h>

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

// CPU seconds (user and system) of the whole process, every thread counted.
inline double bench_process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}
// CPU seconds of the calling thread alone.
inline double bench_thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Counted from the first frame: guest cycles, wall time, the process's CPU time and the CPU time
// of the thread that runs the frames (the emulation thread).
struct BenchFrameClock {
  bool started = false;
  uint64_t start_cycles = 0;
  uint64_t frames = 0;
  std::chrono::steady_clock::time_point t0;
  double cpu0 = 0, thread_cpu0 = 0;

  // Call at every frame: false at the first one, where the clock starts; true once it has counted one.
  bool frame() {
    if (!started) {
      started = true;
      start_cycles = sched_now();
      t0 = std::chrono::steady_clock::now();
      cpu0 = bench_process_cpu_seconds();
      thread_cpu0 = bench_thread_cpu_seconds();
      return false;
    }
    ++frames;
    return true;
  }
  uint64_t guest_cycles() const { return sched_now() - start_cycles; }
  double guest_seconds() const { return double(guest_cycles()) / double(kBenchGuestHz); }
  double host_seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); }
  double cpu_seconds() const { return bench_process_cpu_seconds() - cpu0; }
  // (Call it on the thread that calls frame().)
  double thread_cpu_seconds() const { return bench_thread_cpu_seconds() - thread_cpu0; }
};
