// Two services of the launcher shell: its artwork loaded into OpenGL textures (optionally with one
// colour made transparent), and the gamepads it opens for navigation in eight process-wide slots.
// UI thread only; the texture calls need the launcher's GL context current.
#pragma once

#include <cstdint>

#include "launcher/launcher_bindings.h"

constexpr int kLauncherGamepadSlots = 8;

struct LauncherTexture {
  uint32_t texture;  // GL name, 0 none
  uint32_t width, height;
};

// Images that do not decode, are over 16,384 pixels a side or over 16,777,216 pixels (4096 x 4096)
// give {0, 0, 0}.
LauncherTexture launcher_texture_load(const char* path);
// Pixels whose red, green and blue each lie within `tolerance` of the top-left pixel's become
// transparent (a negative tolerance counts as 0).
LauncherTexture launcher_texture_load_keyed(const char* path, int tolerance);
void launcher_texture_free(LauncherTexture* t);
// RGBA pixels, rows top to bottom (the window icon); null when the image gives none.
unsigned char* launcher_load_pixels(const char* path, int* width, int* height);
void launcher_free_pixels(unsigned char* pixels);

// Lists connected gamepads (at most `capacity`, 1..8), opens new ones and closes those gone.
int launcher_refresh_gamepads(LauncherGamepadInfo* info, int capacity, int want_gyro);
// Bit n set while SDL gamepad button n is held; 0 for an unknown id.
uint32_t launcher_gamepad_buttons(uint32_t instance_id);
// 1 when no button is held and all six axes are within -7,999..7,999, or the id is not open.
int launcher_gamepad_at_rest(uint32_t instance_id);
void launcher_close_gamepads();
int launcher_open_gamepad_count();
int launcher_gamepad_gyro_on(uint32_t instance_id);
