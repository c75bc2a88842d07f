// The launcher's platform shell: one SDL window with an OpenGL 3.3 core context, sized for the
// screen it opens on, with its pixel size, its logical size in UI units and the UI scale.
//
// IMPORTANT: main thread only; the context stays current on it for the whole launcher run.
#pragma once

#include <cstdint>

struct SDL_Window;

struct LauncherPlatform {
  SDL_Window* window;
  void* gl_context;
  int32_t logical_width;
  int32_t logical_height;
  int32_t pixel_width;
  int32_t pixel_height;
  float display_scale;
  float ui_scale;
  uint8_t close_requested;  // the user asked to close the window (set by the page loop)
};

bool platform_open(LauncherPlatform* p, const char* title, int width, int height);
void platform_refresh_metrics(LauncherPlatform* p);
void platform_swap(LauncherPlatform* p);
void platform_close(LauncherPlatform* p);
void platform_set_window_icon(LauncherPlatform* p, const char* path);
void platform_set_owns_sdl(bool owns);

// The first-placement size rule: the requested size, or the requested size fitted into the room
// of a usable area (area minus 64 pixels a side). Without an area pass 0 x 0.
void platform_initial_size(int width, int height, int area_w, int area_h, int* out_w, int* out_h);
