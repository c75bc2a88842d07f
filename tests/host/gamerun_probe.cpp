// Runs one game session through host_run_game, as main does after the launcher: the test ROM is
// the BIOS. Options: --bios PATH, --headless, --shot PATH (a screenshot requested on frame 20),
// --no-openbios (no falling back to the built-in BIOS, as game.toml "openbios = false").
// Prints "probe: status=N shots=N ok=N frames=N" at the end.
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
void request_on_frame() {
  if (!s_shot.empty() && g_host_frame.frame == 20) request_present_shot(s_shot.c_str());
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
  std::printf("probe: status=%d shots=%u ok=%d frames=%llu\n", status, get_screenshot_seq(), last_present_shot_ok(),
              (unsigned long long)g_host_frame.frame);
  return status;
}
