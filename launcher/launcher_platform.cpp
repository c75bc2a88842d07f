// The launcher's SDL window and GL context, its sizing for the screen and its scale metrics.
#include "launcher/launcher_platform.h"

#include <SDL3/SDL.h>
#define SDL_MAIN_NOIMPL
#include <SDL3/SDL_main.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/env_table.h"
#include "core/start_notes.h"
#include "launcher/launcher_gamepads.h"
#include "launcher/launcher_script.h"
#include "launcher/launcher_window.h"

namespace {

// Opens and closes the launcher's SDL window and its OpenGL context, and keeps the pixel, logical
// and scale figures in LauncherPlatform. Opening sizes the window twice: first from the primary
// display before a window exists, then from the display it landed on, with the UI scale and
// borders known. platform_refresh_metrics must run after each size change, or the stored figures
// go stale. This flag decides whether closing, or a failed window or context, also shuts SDL down.
bool g_owns_sdl = true;

void quit_if_owned() {
  if (g_owns_sdl) SDL_Quit();
}

// "QDV_FORCE_USABLE_BOUNDS" as WxH with both sides at least 1.
bool forced_area(int* w, int* h) {
  const char* v = env_raw(EnvVar::QDV_FORCE_USABLE_BOUNDS);
  int a = 0, b = 0;
  // The outputs are written after the whole text has passed, so a bad value leaves the caller's
  // numbers untouched.
  if (!v || std::sscanf(v, "%dx%d", &a, &b) != 2 || a < 1 || b < 1) return false;
  *w = a;
  *h = b;
  return true;
}

}  // namespace

void platform_set_owns_sdl(bool owns) { g_owns_sdl = owns; }

// With 1100x880 in a 1366x768 area the room is 1302x704, the smaller ratio is 704/880 = 0.8, and
// the result is 880x704. A missing area, or one with no room left, keeps the request.
void platform_initial_size(int width, int height, int area_w, int area_h, int* out_w, int* out_h) {
  *out_w = width;
  *out_h = height;
  // The 64 is taken once from each dimension, which is 32 for each edge of a centred window.
  const int room_w = area_w - 64, room_h = area_h - 64;
  if (area_w <= 0 || area_h <= 0 || room_w <= 0 || room_h <= 0) return;
  if (width <= room_w && height <= room_h) return;
  const double sw = (double)room_w / width, sh = (double)room_h / height;
  const double s = sw < sh ? sw : sh;
  if (!(s > 0.0 && s < 1.0)) return;
  const int scaled_w = (int)(width * s), scaled_h = (int)(height * s);
  // A width scaled below 820 is raised to 820 if the room allows, and a height below 600 to 600,
  // at the cost of the aspect ratio. A 1024x600 area leaves 960x536: the width scales to about 670
  // and becomes 820, while the height cannot reach 600.
  int w = scaled_w <= 819 && room_w > 819 ? 820 : (room_w < scaled_w ? room_w : scaled_w);
  int h = room_h > 599 && scaled_h <= 599 ? 600 : (room_h < scaled_h ? room_h : scaled_h);
  *out_w = w > 0 ? w : width;
  *out_h = h > 0 ? h : height;
}

bool platform_open(LauncherPlatform* p, const char* title, int width, int height) {
  std::memset(p, 0, sizeof *p);
  boot_timing_mark("mox:platform_open:begin");
  // SDL expects this call before SDL_Init in a program that does not enter through SDL's own main
  // wrapper.
  SDL_SetMainReady();
  SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS5", "1");
  if (!SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD | SDL_INIT_SENSOR)) {
    std::fprintf(stderr, "[launcher] SDL_Init failed: %s\n", SDL_GetError());
    return false;
  }
  // The version is one packed number: 3002010 splits into 3, 2 and 10.
  const int v = SDL_GetVersion();
  if (start_notes())
    std::fprintf(stderr, "[launcher] SDL runtime %d.%d.%d (%s)\n", v / 1000000, v / 1000 % 1000, v % 1000,
                 SDL_GetRevision());
  // These attributes must be set before the window is created, as they shape its pixel format and
  // the later context.
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_WindowFlags flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIGH_PIXEL_DENSITY;
  // The hook is a pointer that is null until something sets it, so it is tested before the call.
  if (launcher_script_hidden_window && launcher_script_hidden_window()) flags |= SDL_WINDOW_HIDDEN;

  const bool valid = width >= 1 && height >= 1;
  int w = width, h = height;
  if (valid) {
    int aw = 0, ah = 0;
    SDL_Rect r{};
    // When the query fails too, the area stays 0 x 0 and platform_initial_size keeps the requested
    // size.
    if (!forced_area(&aw, &ah) && SDL_GetDisplayUsableBounds(SDL_GetPrimaryDisplay(), &r)) {
      aw = r.w;
      ah = r.h;
    }
    platform_initial_size(width, height, aw, ah, &w, &h);
  }
  p->window = SDL_CreateWindow(title ? title : "Launcher", w, h, flags);
  if (!p->window) {
    std::fprintf(stderr, "[launcher] SDL_CreateWindow failed: %s\n", SDL_GetError());
    quit_if_owned();
    return false;
  }
  p->gl_context = SDL_GL_CreateContext(p->window);
  if (!p->gl_context) {
    std::fprintf(stderr, "[launcher] SDL_GL_CreateContext failed: %s\n", SDL_GetError());
    SDL_DestroyWindow(p->window);
    p->window = nullptr;
    quit_if_owned();
    return false;
  }
  SDL_GL_MakeCurrent(p->window, (SDL_GLContext)p->gl_context);
  SDL_GL_SetSwapInterval(1);
  // The second sizing needs ui_scale, which can be read just once the window exists.
  platform_refresh_metrics(p);

  if (valid) {
    const float u = p->ui_scale > 0.0f ? p->ui_scale : 1.0f;
    // The request is in logical units. At a ui_scale of 1.5, 1100x880 becomes a window of
    // 1650x1320.
    const int tw = (int)(width * u), th = (int)(height * u);
    int ax = 0, ay = 0, aw = 0, ah = 0;
    bool area = forced_area(&aw, &ah);
    if (!area) {
      SDL_Rect r{};
      if (SDL_GetDisplayUsableBounds(SDL_GetDisplayForWindow(p->window), &r)) {
        ax = r.x;
        ay = r.y;
        aw = r.w;
        ah = r.h;
        area = true;
      }
    }
    if (!area) {
      if (u != 1.0f) {
        SDL_SetWindowSize(p->window, tw, th);
        SDL_SetWindowPosition(p->window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
        platform_refresh_metrics(p);
      }
    } else {
      int top = 0, left = 0, bottom = 0, right = 0;
      SDL_GetWindowBordersSize(p->window, &top, &left, &bottom, &right);
      const int margin = 2 * (int)(u * 16);
      const int room_w = aw - left - right - margin, room_h = ah - top - bottom - margin;
      int ww = tw, wh = th;
      bool maximize = false;
      // Each side is limited on its own here, without keeping the ratio, and the window is then
      // maximized.
      if (room_w > 0 && room_h > 0 && (tw > room_w || th > room_h)) {
        ww = tw < room_w ? tw : room_w;
        wh = th < room_h ? th : room_h;
        maximize = true;
      }
      SDL_SetWindowSize(p->window, ww, wh);
      // Centres the window with its borders and steps over the left and top ones, as the position
      // is that of the client area. For a 1920x1040 area at 0,0, a 30 pixel title bar and a
      // 1100x880 window, x is 410 and y is 30 + 130 / 2 = 95.
      int x = ax + left + (aw - ww - left - right) / 2;
      int y = ay + top + (ah - wh - top - bottom) / 2;
      if (x < ax + left) x = ax + left;
      if (y < ay + top) y = ay + top;
      SDL_SetWindowPosition(p->window, x, y);
      if (maximize) SDL_MaximizeWindow(p->window);
      // Window changes may be applied later by the window system; waiting here lets the refresh
      // read the final size.
      SDL_SyncWindow(p->window);
      platform_refresh_metrics(p);
    }
  }
  boot_timing_mark("mox:platform_open:window+gl_ready");
  return true;
}

void platform_refresh_metrics(LauncherPlatform* p) {
  if (!p || !p->window) return;
  int w = 0, h = 0;
  SDL_GetWindowSize(p->window, &w, &h);
  SDL_GetWindowSizeInPixels(p->window, &p->pixel_width, &p->pixel_height);
  const float d = SDL_GetWindowDisplayScale(p->window);
  float scale = d > 0.0f ? d : 1.0f;
  const char* forced = env_raw(EnvVar::QDV_FORCE_SCALE);
  if (forced && forced[0]) {
    const float f = std::strtof(forced, nullptr);
    // A forced scale counts above 1 and up to 4; other values leave the display's own scale in
    // use.
    if (f > 1.0f && f <= 4.0f) scale = f;
  }
  p->display_scale = scale;
  p->logical_width = w;
  p->logical_height = h;
  p->ui_scale = 1.0f;
  // Equal window and pixel widths mean the window system does no scaling itself, so the UI must. A
  // 2200 pixel window at scale 2 becomes 1100 logical units with ui_scale 2; a window of 1100
  // units with 2200 pixels keeps ui_scale 1.
  if (scale > 1.0f && w > 0 && w == p->pixel_width) {
    p->logical_width = (int32_t)(p->pixel_width / scale);
    p->logical_height = (int32_t)(p->pixel_height / scale);
    // Recomputed from the truncated width so that logical width times ui_scale covers the window:
    // 1000 at 1.5 gives 666 units and a factor of about 1.5015.
    if (p->logical_width > 0) p->ui_scale = (float)w / (float)p->logical_width;
  }
}

void platform_swap(LauncherPlatform* p) {
  if (p && p->window) SDL_GL_SwapWindow(p->window);
}

void platform_close(LauncherPlatform* p) {
  if (p->gl_context) {
    // The context goes before the window it was made for, and SDL itself last.
    SDL_GL_DestroyContext((SDL_GLContext)p->gl_context);
    p->gl_context = nullptr;
  }
  if (p->window) {
    SDL_DestroyWindow(p->window);
    p->window = nullptr;
  }
  quit_if_owned();
}

void platform_set_window_icon(LauncherPlatform* p, const char* path) {
  if (!p || !p->window || !path || !path[0]) return;
  int w = 0, h = 0;
  unsigned char* pixels = launcher_load_pixels(path, &w, &h);
  if (!pixels) return;
  // The surface borrows the pixel buffer and does not copy it, so the buffer is freed after the
  // surface is destroyed.
  SDL_Surface* s = SDL_CreateSurfaceFrom(w, h, SDL_PIXELFORMAT_RGBA32, pixels, w * 4);
  if (s) {
    SDL_SetWindowIcon(p->window, s);
    SDL_DestroySurface(s);
  }
  launcher_free_pixels(pixels);
}
