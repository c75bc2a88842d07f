// Launcher page loop on Mesa's llvmpipe in a private Xvfb: the Dashboard at 1100 x 880 through
// run_window. Reports (1) frames per second with every frame's event wait cut short (one SDL user
// event pushed per frame: the cost of a frame), and (2) the idle loop's own pace and the CPU share
// it takes while nothing happens (getrusage over wall time).
#include <SDL3/SDL.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_time.h"
#include "host/launcher_host.h"
#include "launcher/launcher_settings.h"
#include "launcher/launcher_window.h"
#include "launcher_ui/launcher_assets.h"
#include "launcher_ui/launcher_widgets.h"
#include "tests/render_gl/gl_display.h"

namespace {

int frames = 0;
bool busy = false;

void on_frame(LauncherModel*, int) {
  ++frames;
  if (busy) {
    SDL_Event e{};
    e.type = SDL_EVENT_USER;
    SDL_PushEvent(&e);
  }
}

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void run(int count, bool push, double* fps, double* cpu_share) {
  frames = 0;
  busy = push;
  setenv("QDV_SMOKE_FRAMES", std::to_string(count).c_str(), 1);
  LauncherHostInputs in;
  in.game_title = "Tollivant";
  LauncherHostConfig cfg;
  build_launcher_host_config(&cfg, in);
  LauncherSettings s{};
  char out[512];
  const double c0 = cpu_ms();
  const auto t0 = std::chrono::steady_clock::now();
  run_window("Launcher bench", &s, &cfg, nullptr, out, sizeof out);
  const double wall = ms_since(t0), cpu = cpu_ms() - c0;
  *fps = frames / (wall / 1e3);
  *cpu_share = cpu / wall;
}

}  // namespace

int main() {
  std::string why;
  if (!gl_test_display(&why)) {
    std::fprintf(stderr, "launcher_frame_bench: %s\n", why.c_str());
    return 1;
  }
  const std::string dir = std::filesystem::temp_directory_path() / ("launcher_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  if (chdir(dir.c_str()) != 0) return 1;
  launcher_set_asset_base(CORVAEL_BUILD_DIR);
  setenv("QDV_TEST_HIDDEN", "1", 1);
  setenv("QDV_FORCE_USABLE_BOUNDS", "1400x1200", 1);
  launcher_frame_hook = on_frame;
  double fps = 0, share = 0;
  run(30, true, &fps, &share);  // warm-up: fonts, textures, shaders
  run(600, true, &fps, &share);
  std::printf("launcher_frame_bench: Dashboard 1100 x 880, llvmpipe: %.1f frames/s unpaced (%.2f ms a frame)\n", fps,
              1e3 / fps);
  run(180, false, &fps, &share);
  std::printf("launcher_frame_bench: idle loop %.1f frames/s, CPU share %.1f %% of one core\n", fps, share * 100);
  std::filesystem::remove_all(dir);
  return 0;
}
