// Overlay capture: how fast a snapshot of all 2 MiB of RAM with every page captured is written
// as a captures file (MB/s of file written, including the digest and publication), and what the
// main thread pays when the frame step starts an autocapture job (RAM and bitmap copies, the
// page mask, the thread start), in microseconds.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/bus.h"
#include "core/function_entry.h"
#include "core/interp.h"
#include "overlay/capture_store.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  char dir[] = "/tmp/corvael-capture-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string path = std::string(dir) + "/overlay_captures.json";
  bus_reset_all();
  for (uint32_t i = 0; i < 0x200000; ++i) g_mem.ram[i] = uint8_t(i * 2654435761u >> 24);
  // Every fourth word executed, every 64th a dispatch entry in kseg0 form.
  for (uint32_t w = 0; w < 0x200000 / 128; ++w) {
    g_mem.executed_words[w] = 0x11111111u;
    g_mem.dispatch_entry_bits[0][w] = g_mem.dispatch_entry_bits[2][w] = 0x00010001u;
  }
  for (uint32_t p = 0; p < 16; ++p) g_mem.executed_pages[p] = ~0u;
  ++g_code_pages_gen;
  std::vector<uint32_t> mask(16, ~0u);
  set_capture_path(path.c_str());
  set_capture_enabled(true);
  double best_mbs = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    write_capture_snapshot(16, mask.data(), g_mem.dispatch_entry_bits[0], g_mem.dispatch_entry_bits[1],
                           g_mem.executed_words, g_mem.ram, "autocap", uint64_t(r + 1));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    struct stat st {};
    stat(path.c_str(), &st);
    const double mbs = double(st.st_size) / 1e6 / s;
    if (mbs > best_mbs) best_mbs = mbs;
    std::printf("write %d: %.1f MB in %.1f ms = %.1f MB/s\n", r, double(st.st_size) / 1e6, s * 1e3, mbs);
  }
  // Snapshot start on the main thread.
  set_game_entered(1);
  const uint8_t b[4] = {};
  capture_overlay_on_load(0x1F0000, 4, b);
  set_autocapture_enabled(true);
  // A compile back end that always starts, so that no digest stays pending between rounds.
  set_capture_compile_hooks(CaptureCompileHooks{nullptr, [](uint64_t) { return 1; }, nullptr});
  double best_us = 1e30;
  uint64_t frame = 1000000, ms = 1000000000;
  for (int r = 0; r < rounds; ++r) {
    for (uint32_t w = 0; w < 0x200000 / 128; ++w) g_mem.executed_words[w] = 0x11111111u;
    g_interp.step_count += 1000000;
    const auto t0 = std::chrono::steady_clock::now();
    run_capture_writer_at(frame, ms);
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    if (us < best_us) best_us = us;
    std::printf("snapshot start %d: %.0f us\n", r, us);
    if (get_capture_job_status().job_state == 0) {
      std::printf("no snapshot was started (gate %s)\n", capture_writer_state_name());
      return 1;
    }
    while (get_capture_job_status().job_state != 2) usleep(1000);
    run_capture_writer_at(frame + 1, ms + 1);
    frame += 100000;
    ms += 100000000;
  }
  std::printf("best: capture writing %.1f MB/s, snapshot start %.0f us\n", best_mbs, best_us);
  capture_store_reset();
  std::system((std::string("rm -rf '") + dir + "'").c_str());
  return 0;
}
