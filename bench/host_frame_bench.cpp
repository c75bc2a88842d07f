// Frame-loop benchmark: one game session, unpaced, on a ROM of our own that redraws a full 320 x 240
// frame before each of 600 VBlanks. Reports guest frames per second of wall time and the share of
// that time spent in the host's frame step (frame_callback). Windowed (software present) when a
// display is available, else headless.
//   host_frame_bench [ROM] [--headless]
#include <SDL3/SDL.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/cmdline.h"
#include "host/frame_callback.h"
#include "host/frame_pacing.h"
#include "host/game_run.h"

namespace {
// Unpaced: the pacer never waits (set on the first frame, after the session set the pacing).
void unpace() { g_pacing.pacing_interval_ms = 0.0; }
}  // namespace

int main(int argc, char** argv) {
  std::string rom = std::string(CORVAEL_BENCH_ROM_DIR) + "/gamerun_bench.rom";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--headless")) g_host_flags.headless = true;
    else rom = argv[i];
  }
  if (!g_host_flags.headless && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) g_host_flags.headless = true;
  setenv("PSX_VSYNC", "0", 1);
  StartupOptions options;
  options.bios_path = rom;
  options.renderer = 0;
  host_register_frame_hook(unpace);
  GameRunInputs in;
  in.options = &options;
  const auto t0 = std::chrono::steady_clock::now();
  const int status = host_run_game(in);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double host = double(g_host_frame.host_ticks) / double(SDL_GetPerformanceFrequency());
  std::printf("host_frame_bench: %s, %llu frames in %.3f s: %.1f fps; host step %.1f%% (%.3f ms/frame)\n",
              g_host_flags.headless ? "headless" : "windowed", (unsigned long long)g_host_frame.frame, secs,
              g_host_frame.frame / secs, 100.0 * host / secs, g_host_frame.frame ? 1000.0 * host / g_host_frame.frame : 0.0);
  return status;
}
