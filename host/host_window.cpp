/*
 * Shows start-up errors, measures the display, requests an OpenGL context and moves the window
 * between its three modes. A switch away from mode 0 first records the window's geometry and
 * decorations in s_saved, and the way back to 0 replays that record. g_window_mode is written only
 * after the SDL calls that a switch depends on have succeeded, so it decides both whether a call
 * has work to do and whether a new record is taken. The context attributes have to be set before
 * the window is created, because SDL uses them at that point.
 */
#include "host/host_window.h"

#include <SDL3/SDL.h>

#include <cmath>
#include <cstdio>

#include "host/cmdline.h"

int g_window_mode = 0;

namespace {
struct SavedWindowState {
  bool saved;
  bool maximised, bordered, resizable, cursor_visible;
  int x, y, w, h;
};
SavedWindowState s_saved;
}  // namespace

void show_error_dialog(const char* title, const char* message) {
  if (!title) title = "corvael";
  if (!message) message = "";
  std::fprintf(stderr, "%s: %s\n", title, message);
  std::fflush(stderr);
  if (g_host_flags.headless || g_host_flags.hidden_window) return;
  SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_WARNING, title, message, nullptr);
}

unsigned display_height_pixels(SDL_Window* window) {
  SDL_DisplayID id = window ? SDL_GetDisplayForWindow(window) : 0;
  if (!id) id = SDL_GetPrimaryDisplay();
  if (!id) return 0;
  const SDL_DisplayMode* mode = SDL_GetCurrentDisplayMode(id);
  if (!mode || mode->h <= 0) return 0;
  const float density = mode->pixel_density > 0.0f ? mode->pixel_density : 1.0f;
  // SDL gives the mode's height in screen coordinates, so the density turns it into pixels: 864 at
  // a density of 1.25 is 1080.
  return (unsigned)std::lround((double)mode->h * density);
}

void set_gl_context_attributes() {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
}

int set_window_fullscreen_mode(SDL_Window* window, int mode) {
  if (!window || mode < 0 || mode > 2) return -1;
  if (mode == g_window_mode) return 0;
  // Only a departure from mode 0 takes a snapshot. Going straight from 1 to 2 keeps the old one,
  // since the window's size and state then belong to fullscreen.
  if (g_window_mode == 0) {
    const SDL_WindowFlags flags = SDL_GetWindowFlags(window);
    s_saved.maximised = (flags & SDL_WINDOW_MAXIMIZED) != 0;
    s_saved.bordered = (flags & SDL_WINDOW_BORDERLESS) == 0;
    s_saved.resizable = (flags & SDL_WINDOW_RESIZABLE) != 0;
    if (s_saved.maximised) {
      // A maximised window reports its maximised size. It is restored first, and the sync waits
      // for that to take effect, so the position and size read below are the normal ones.
      SDL_RestoreWindow(window);
      SDL_SyncWindow(window);
    }
    SDL_GetWindowPosition(window, &s_saved.x, &s_saved.y);
    SDL_GetWindowSize(window, &s_saved.w, &s_saved.h);
    s_saved.cursor_visible = SDL_CursorVisible();
    s_saved.saved = true;
  }
  if (mode == 1) {
    const SDL_DisplayID id = SDL_GetDisplayForWindow(window);
    SDL_Rect bounds;
    if (!id || !SDL_GetDisplayBounds(id, &bounds)) return -1;
    // A null mode makes the later switch a desktop fullscreen; the exclusive branch passes a real
    // display mode instead.
    if (!SDL_SetWindowFullscreen(window, false) || !SDL_SetWindowFullscreenMode(window, nullptr)) return -1;
    if (!SDL_RestoreWindow(window)) return -1;
    SDL_SyncWindow(window);
    if (!SDL_SetWindowFullscreen(window, true)) return -1;
    g_window_mode = 1;
    SDL_HideCursor();
    return 0;
  }
  if (mode == 2) {
    const SDL_DisplayID id = SDL_GetDisplayForWindow(window);
    const SDL_DisplayMode* desktop = id ? SDL_GetDesktopDisplayMode(id) : nullptr;
    if (!desktop) return -1;
    SDL_DisplayMode closest;
    if (!SDL_GetClosestFullscreenDisplayMode(id, desktop->w, desktop->h, desktop->refresh_rate, true, &closest))
      return -1;
    if (!SDL_SetWindowFullscreen(window, false) || !SDL_SetWindowFullscreenMode(window, &closest)) return -1;
    if (!SDL_RestoreWindow(window)) return -1;
    SDL_SyncWindow(window);
    SDL_SetWindowBordered(window, s_saved.bordered);
    SDL_SetWindowResizable(window, s_saved.resizable);
    SDL_SetWindowSize(window, s_saved.w, s_saved.h);
    SDL_SetWindowPosition(window, s_saved.x, s_saved.y);
    if (!SDL_SetWindowFullscreen(window, true)) return -1;
    g_window_mode = 2;
    SDL_HideCursor();
    return 0;
  }
  if (!SDL_SetWindowFullscreen(window, false) || !SDL_SetWindowFullscreenMode(window, nullptr)) return -1;
  SDL_RestoreWindow(window);
  SDL_SyncWindow(window);
  SDL_SetWindowBordered(window, s_saved.bordered);
  SDL_SetWindowResizable(window, s_saved.resizable);
  SDL_SetWindowSize(window, s_saved.w, s_saved.h);
  SDL_SetWindowPosition(window, s_saved.x, s_saved.y);
  // Maximising comes last, so the normal size and position are already in place beneath it.
  if (s_saved.maximised) SDL_MaximizeWindow(window);
  g_window_mode = 0;
  if (s_saved.cursor_visible) SDL_ShowCursor();
  else SDL_HideCursor();
  return 0;
}
