// Runs one game session through host_run_game, as main does after the launcher: the test ROM is
// the BIOS. Options: --bios PATH, --headless, --shot PATH (a screenshot requested on frame 20),
// --no-openbios (no falling back to the built-in BIOS, as game.toml "openbios = false").
// Prints "probe: status=N shots=N ok=N frames=N present=NAME gl_driver=0|1" at the end: the SDL
// renderer showing the picture on frame 20 (or "none") and whether an OpenGL driver was mapped
// into the process by then.
#include <SDL3/SDL.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/bios_setup.h"
#include "host/cmdline.h"
#include "host/frame_callback.h"
#include "host/game_run.h"
#include "host/screenshot.h"

namespace {
std::string s_shot;
std::string s_present = "none";
int s_gl_driver = 0;

bool gl_driver_mapped() {
  FILE* f = std::fopen("/proc/self/maps", "r");
  if (!f) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f))
    found = std::strstr(line, "libGLX_mesa") || std::strstr(line, "_dri.so") || std::strstr(line, "libEGL_mesa");
  std::fclose(f);
  return found;
}

void request_on_frame() {
  if (g_host_frame.frame != 20) return;
  if (!s_shot.empty()) request_present_shot(s_shot.c_str());
  if (g_sdl_present.renderer)
    if (const char* name = SDL_GetRendererName(g_sdl_present.renderer)) s_present = name;
  s_gl_driver = gl_driver_mapped() ? 1 : 0;
}
}  // namespace

int main(int argc, char** argv) {
  StartupOptions options;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--bios") && i + 1 < argc) {
      options.bios_path = argv[++i];
      options.bios_given = true;
    } else if (!std::strcmp(argv[i], "--no-openbios")) {
      bios_openbios_allowed = false;
    } else if (!std::strcmp(argv[i], "--headless")) {
      g_host_flags.headless = true;
    } else if (!std::strcmp(argv[i], "--shot") && i + 1 < argc) {
      s_shot = argv[++i];
    }
  }
  options.renderer = 0;
  host_register_frame_hook(request_on_frame);
  GameRunInputs in;
  in.options = &options;
  in.program_path = argv[0];
  const int status = host_run_game(in);
  std::printf("probe: status=%d shots=%u ok=%d frames=%llu present=%s gl_driver=%d\n", status, get_screenshot_seq(),
              last_present_shot_ok(), (unsigned long long)g_host_frame.frame, s_present.c_str(), s_gl_driver);
  return status;
}
