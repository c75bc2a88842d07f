// The built-in demo with native shards against the interpreted demo. Child runs of this
// program, each in a fresh process whose working folder is a temporary one (the overlay cache
// and the capture store of the demo live there):
//   1. capture and compile: the demo plays with the overlay cache on while the autocompile
//      translates and compiles its code in the background; the run ends 60 frames after the first
//      native call once the autocompile has finished (its optimised pass over the quick shards)
//      (at most 30,000 frames once 300 s of host time have passed: the demo's frames come faster
//      than a busy machine compiles);
//   2. native: from the compiled cache, autocompile off, headless and unpaced for GUEST_SECONDS;
//   3. interpreted with the overlay cache on and native execution off (PSX_OVERLAY_NATIVE_OFF):
//      the same capture work as run 2, so the pair differs only in native execution;
//   4. interpreted without the overlay cache.
// Reports frames per second and the ratio of guest time to host time (wall time; the process's CPU
// time, every thread counted; the emulation thread's CPU time) of runs 2 to 4, the native
// calls and live entries of run 2, the idle-loop skips of each run, and whether the runs drew the
// same VRAM and ended with the same RAM at the same guest cycle.
// Runs 2 and 4 are made once more with the poll-loop fast-forward off (PSX_POLL_FF=0). With
// ROUNDS above 1 every run but the first is made ROUNDS times, interleaved, and each reports its
// median and range.
//   native_demo_bench [GUEST_SECONDS [ROUNDS]]   (default 30 and 1; the boot ROM of the build)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_host_run.h"
#include "clock/idle_skip.h"
#include "core/poll_ff.h"
#include "core/run_loop.h"
#include "core/bus.h"
#include "core/hash.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "overlay/compile_backend.h"
#include "overlay/native_exec.h"
#include "overlay/shard_loader.h"

namespace {

constexpr const char* kChildVar = "CORVAEL_NATIVE_DEMO_CHILD";

// ---- the child: one run of the program ----------------------------------------------------------

uint64_t s_guest_seconds = 30;
bool s_capture = false;  // run 1: stop 60 frames after the first native call
uint64_t s_native_stop = 0;
BenchFrameClock s_clock;
uint32_t s_vram = 0;
uint32_t s_ram = 0;
// Taken at the stop, on the emulation thread: wall time, the process's CPU time (every thread of
// it, the overlay worker's too; the autocompile's compiler runs in processes of its own, and the
// timed runs have it off) and the emulation thread's own CPU time.
double s_host = 0, s_cpu = 0, s_thread_cpu = 0;
int s_threads = 0;

int thread_count() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  int n = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "Threads: %d", &n) == 1) break;
  std::fclose(f);
  return n;
}

void stop() {
  s_host = s_clock.host_seconds();
  s_cpu = s_clock.cpu_seconds();
  s_thread_cpu = s_clock.thread_cpu_seconds();
  s_threads = thread_count();
  renderer_vram_read(0, 0);  // a GPU back end brings its drawing into the CPU-side VRAM first
  s_vram = crc32_buffer(gpu_get_vram(), 1024 * 512 * 2);
  s_ram = crc32_buffer(g_mem.ram, g_mem.ram_size);
  request_exit();
}

void child_frame() {
  if (!s_clock.frame()) return;
  if (s_capture) {
    if (s_native_stop == 0 && native_exec_stats_snapshot().calls_total > 0) s_native_stop = s_clock.frames + 60;
    // The autocompile publishes quick shards first and builds them once more, optimised, over the
    // same names: the run ends once that is done, so the timed runs load what a player's next
    // start loads.
    if ((s_native_stop != 0 && s_clock.frames >= s_native_stop && !autocompile_running()) ||
        (s_clock.frames >= 30000 && s_clock.host_seconds() >= 300))
      stop();
    return;
  }
  if (s_clock.guest_cycles() >= s_guest_seconds * kBenchGuestHz) stop();
}

int child_main(const char* self, const char* rom) {
  const int status = bench_host_main({self, "--headless", "--bios", rom}, child_frame);
  const double host_s = s_host > 0 ? s_host : s_clock.host_seconds();
  const double guest_s = s_clock.guest_seconds();
  std::printf("native_demo_bench child: status=%d frames=%llu host=%.3f guest=%.3f calls=%llu live=%d vram=%08X ff=%llu skips=%llu skipped=%llu cyc=%llu ram=%08X cpu=%.3f thread=%.3f threads=%d\n",
              status, (unsigned long long)s_clock.frames, host_s, guest_s,
              (unsigned long long)native_exec_stats_snapshot().calls_total, overlay_valid_entry_count(), s_vram,
              (unsigned long long)g_poll_ff_stats.passes, (unsigned long long)g_idle_skip_stats.skips,
              (unsigned long long)g_idle_skip_stats.cycles_skipped, (unsigned long long)s_clock.guest_cycles(), s_ram,
              s_cpu, s_thread_cpu, s_threads);
  std::fflush(stdout);
  return status;
}

// ---- the parent: three children -----------------------------------------------------------------

struct ChildRun {
  bool ok = false;
  unsigned long long frames = 0, calls = 0, ff = 0, skips = 0, skipped = 0, cycles = 0;
  double host = 0, guest = 0, cpu = 0, thread_cpu = 0;
  int live = 0, threads = 0;
  unsigned vram = 0, ram = 0;
  std::string output;
};

// Runs this program (through its link in dir) again in dir with the extra environment; its output comes back through a pipe
// (no shell: the paths are arguments and environment values).
ChildRun run_child(const std::string& self, const std::string& dir, const std::vector<std::string>& env,
                   const char* what) {
  ChildRun r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv(kChildVar, "1", 1);
    setenv("SDL_VIDEO_DRIVER", "dummy", 1);
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
    execl(self.c_str(), self.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return r;
  }
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.output.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const size_t at = r.output.rfind("native_demo_bench child: ");
  int child_status = -1;
  if (at != std::string::npos &&
      std::sscanf(r.output.c_str() + at, "native_demo_bench child: status=%d frames=%llu host=%lf guest=%lf calls=%llu live=%d vram=%X ff=%llu skips=%llu skipped=%llu cyc=%llu ram=%X cpu=%lf thread=%lf threads=%d",
                  &child_status, &r.frames, &r.host, &r.guest, &r.calls, &r.live, &r.vram, &r.ff, &r.skips, &r.skipped,
                  &r.cycles, &r.ram, &r.cpu, &r.thread_cpu, &r.threads) == 15)
    r.ok = child_status == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && r.host > 0;
  std::fprintf(stderr, "native_demo_bench: %s run %s in %.1f s wall\n", what, r.ok ? "done" : "FAILED", wall);
  if (!r.ok) std::fprintf(stderr, "%s\n", r.output.c_str());
  return r;
}

void report(const char* name, const ChildRun& r) {
  std::printf("  %-12s %llu frames in %.2f s host for %.2f s guest: %.1f frames/s, %.2fx real time", name, r.frames,
              r.host, r.guest, double(r.frames) / r.host, r.guest / r.host);
  if (r.calls) std::printf(" (%llu native calls, %d live entries)", r.calls, r.live);
  if (r.ff) std::printf(" (%llu poll-loop passes run forward)", r.ff);
  if (r.skips) std::printf(" (%llu idle-loop skips, %llu cycles)", r.skips, r.skipped);
  std::printf("\n    CPU %.2f s (%d threads at the end), %.2fx real time by CPU; emulation thread %.2f s, %.2fx\n", r.cpu,
              r.threads, r.guest / r.cpu, r.thread_cpu, r.guest / r.thread_cpu);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* child = std::getenv(kChildVar); child && child[0] == '1') {
    const char* seconds = std::getenv("CORVAEL_NATIVE_DEMO_SECONDS");
    if (seconds) s_guest_seconds = std::strtoull(seconds, nullptr, 10);
    if (s_guest_seconds == 0) s_guest_seconds = 1;
    s_capture = std::getenv("CORVAEL_NATIVE_DEMO_CAPTURE") != nullptr;
    return child_main(argv[0], CORVAEL_BOOT_ROM_PATH);  // argv[0]: the link
  }
  const unsigned long seconds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 30;
  const unsigned long rounds = std::max(1ul, argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1ul);
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  char tmpl[] = "/tmp/native-demo-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  // The children run through a link in the folder: the program keeps its overlay cache, capture
  // store and memory cards beside itself.
  const std::string link = dir + "/native_demo_bench";
  if (symlink(self, link.c_str()) != 0) return 1;
  const std::string secs = "CORVAEL_NATIVE_DEMO_SECONDS=" + std::to_string(seconds ? seconds : 1);

  const auto c0 = std::chrono::steady_clock::now();
  const ChildRun capture = run_child(link, dir, {"PSX_OVERLAY_CACHE=1", "CORVAEL_NATIVE_DEMO_CAPTURE=1"}, "capture and compile");
  const double capture_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
  // Each round runs every kind once, in the same order (paired runs under the same machine load).
  struct Kind {
    const char* name;
    std::vector<std::string> env;
    std::vector<ChildRun> runs;
  };
  std::vector<Kind> kinds = {
      {"native:", {"PSX_OVERLAY_CACHE=1", "PSX_OVERLAY_AUTOCOMPILE_OFF=1", secs}, {}},
      {"native off:", {"PSX_OVERLAY_CACHE=1", "PSX_OVERLAY_AUTOCOMPILE_OFF=1", "PSX_OVERLAY_NATIVE_OFF=1", secs}, {}},
      {"interpreted:", {secs}, {}},
      {"native, poll loops stepped:", {"PSX_OVERLAY_CACHE=1", "PSX_OVERLAY_AUTOCOMPILE_OFF=1", "PSX_POLL_FF=0", secs}, {}},
      {"interpreted, poll loops stepped:", {"PSX_POLL_FF=0", secs}, {}},
  };
  bool all_ok = capture.ok;
  for (unsigned long round = 0; round < rounds && all_ok; ++round)
    for (Kind& k : kinds) {
      k.runs.push_back(run_child(link, dir, k.env, k.name));
      all_ok = all_ok && k.runs.back().ok;
    }
  const std::vector<const char*> rm = {"rm", "-rf", dir.c_str(), nullptr};
  if (fork() == 0) {
    execvp(rm[0], const_cast<char* const*>(rm.data()));
    _exit(127);
  }
  wait(nullptr);
  if (!all_ok) return 1;
  const ChildRun& native = kinds[0].runs[0];
  // Figures of a "native" run without a native call would compare the interpreter with itself.
  if (native.calls == 0) {
    std::fprintf(stderr,
                 "native_demo_bench: FAILED: the native run made no native call (%d live entries; the capture run "
                 "made %llu native calls in %llu frames)\n",
                 native.live, capture.calls, capture.frames);
    return 1;
  }
  std::printf("native_demo_bench: capture and compile took %.1f s (%llu frames, %llu native calls at its end)\n",
              capture_s, capture.frames, capture.calls);
  // Guest time over host time: by wall time, by the process's CPU time, by the emulation thread's.
  using Clock = double (*)(const ChildRun&);
  const Clock wall = [](const ChildRun& r) { return r.guest / r.host; };
  const Clock cpu = [](const ChildRun& r) { return r.guest / r.cpu; };
  const Clock thread = [](const ChildRun& r) { return r.guest / r.thread_cpu; };
  const Clock speed = wall;
  const auto median_by = [](const Kind& k, Clock c) {
    std::vector<double> v;
    for (const ChildRun& r : k.runs) v.push_back(c(r));
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const auto median = [&](const Kind& k) { return median_by(k, wall); };
  bool same_frames = true, same_vram = true, same_ram = true;
  for (const Kind& k : kinds) {
    report(k.name, k.runs.front());
    if (k.runs.size() > 1) {
      double lo = 1e300, hi = 0;
      for (const ChildRun& r : k.runs) {
        lo = std::min(lo, speed(r));
        hi = std::max(hi, speed(r));
      }
      std::printf("    median of %zu rounds %.2fx real time (%.2f-%.2f)", k.runs.size(), median(k), lo, hi);
      for (const auto& [what, c] : {std::pair<const char*, Clock>{"CPU", cpu}, {"emulation thread", thread}}) {
        lo = 1e300, hi = 0;
        for (const ChildRun& r : k.runs) {
          lo = std::min(lo, c(r));
          hi = std::max(hi, c(r));
        }
        std::printf(", by %s %.2fx (%.2f-%.2f)", what, median_by(k, c), lo, hi);
      }
      std::printf("\n");
    }
    for (const ChildRun& r : k.runs) {
      same_frames = same_frames && r.frames == native.frames;
      same_vram = same_vram && r.vram == native.vram;
      same_ram = same_ram && r.ram == native.ram && r.cycles == native.cycles;
    }
  }
  std::printf("  native / native off: %.2fx; native / interpreted: %.2fx (medians); same frames %s, same VRAM %s, same RAM and clock %s\n",
              median(kinds[0]) / median(kinds[1]), median(kinds[0]) / median(kinds[2]), same_frames ? "yes" : "NO",
              same_vram ? "yes" : "NO", same_ram ? "yes" : "NO");
  // The same pairs by CPU time: the process's (every thread) and the emulation thread's alone.
  std::printf("  by CPU: native / native off %.2fx, native / interpreted %.2fx; by the emulation thread's CPU: %.2fx, %.2fx\n",
              median_by(kinds[0], cpu) / median_by(kinds[1], cpu), median_by(kinds[0], cpu) / median_by(kinds[2], cpu),
              median_by(kinds[0], thread) / median_by(kinds[1], thread),
              median_by(kinds[0], thread) / median_by(kinds[2], thread));
  return 0;
}
