// Game-mode detection and the time helpers (see the header).
#include "framegen/game_mode.h"

#include <cerrno>
#include <cstring>
#include <ctime>

// Decides whether game mode is on, and supplies a millisecond clock and sleeps that keep no state
// between calls. The command line beats PSX_GAME_MODE, which beats the desktop hints, so either of
// the first two can also switch the mode off. An empty variable counts as unset; only the exact
// text "0" means off.
bool detect_game_mode(const GameModeInputs* in, const char** reason_out) {
  const char* reason;
  bool on;
  if (!in) {
    reason = "no environment";
    on = false;
  } else if (in->cli_game_mode >= 0) {
    on = in->cli_game_mode != 0;
    reason = on ? "--game-mode" : "--no-game-mode";
  } else if (in->env_game_mode && in->env_game_mode[0]) {
    reason = "PSX_GAME_MODE";
    on = std::strcmp(in->env_game_mode, "0") != 0;
  } else if ((in->env_desktop && std::strstr(in->env_desktop, "gamescope")) ||
             (in->env_gamescope_display && in->env_gamescope_display[0])) {
    reason = "gamescope session";
    on = true;
  } else if (in->env_gamepad_ui && !std::strcmp(in->env_gamepad_ui, "1")) {
    reason = "Steam gamepad session";
    on = true;
  } else {
    reason = "desktop";
    on = false;
  }
  if (reason_out) *reason_out = reason;
  return on;
}

uint64_t now_ms() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return uint64_t(std::time(nullptr)) * 1000u;
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

namespace {
void sleep_for(timespec want) {
  // On EINTR nanosleep leaves the unslept time in left, which becomes the next request; any other
  // error ends the loop.
  timespec left{};
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}
}  // namespace

void sleep_us(uint32_t us) {
  if (!us) return;
  // Split because tv_nsec must stay below one second: 1,500,000 us becomes 1 s and 500,000,000 ns.
  sleep_for(timespec{time_t(us / 1000000u), long(us % 1000000u) * 1000L});
}

void sleep_ms(uint32_t ms) {
  if (!ms) return;
  if (ms > 1000000u) ms = 1000000u;
  sleep_for(timespec{time_t(ms / 1000u), long(ms % 1000u) * 1000000L});
}
