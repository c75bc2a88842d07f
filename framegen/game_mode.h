#pragma once
// Game-mode detection at start-up, and the millisecond clock and sleeps that survive signals.
#include <cstdint>

struct GameModeInputs {
  const char* env_game_mode = nullptr;          // PSX_GAME_MODE
  const char* env_desktop = nullptr;            // XDG_CURRENT_DESKTOP
  const char* env_gamescope_display = nullptr;  // GAMESCOPE_WAYLAND_DISPLAY
  const char* env_gamepad_ui = nullptr;         // SteamGamepadUI
  int32_t cli_game_mode = -1;                   // 1 --game-mode, 0 --no-game-mode, -1 neither
};

// Whether game mode is on; reason_out names the source that decided (a static text).
bool detect_game_mode(const GameModeInputs* inputs, const char** reason_out);

// Milliseconds on the monotonic clock (the wall clock when that cannot be read).
uint64_t now_ms();
// Sleeps that resume after a signal for the time left. sleep_ms is capped at 1,000,000 ms.
void sleep_us(uint32_t us);
void sleep_ms(uint32_t ms);
