#pragma once
// Frame presentation: the software present (the displayed picture composed on the CPU and drawn
// with SDL's 2D renderer into the window), the blank frame for a switched-off display, the
// display-aspect tracking of the window and the fallback that turns SDL vsync off when presents
// keep blocking.
//
// IMPORTANT: main thread only.
#include <cstddef>
#include <cstdint>

struct SDL_Texture;

struct PresentState {
  uint32_t* buffer;      // 0xAARRGGBB pixels
  size_t capacity;       // pixels
  SDL_Texture* texture;  // ARGB8888 streaming texture
  int tex_w, tex_h;
  int logical_w;
  int scale_mode;        // last scale mode set, -1 none
  int presented_once;
  int blank_shown;
  int re_present;        // set by state loads, menus and the frame-loop reset
  int slow_presents;
  uint64_t presents;     // frames presented
};
extern PresentState g_present;

// Presents the displayed picture; 1 when a frame was presented.
int frame_present();
// Creates the SDL renderer, texture and present buffer on demand. 0 or -1.
int sw_present_init();
int sw_present_texture_ensure(int width, int height);
// Grows the present buffer to at least `pixels`. 1 on success.
int present_buffer_reserve(size_t pixels);
// Tracks the window's aspect (adaptive-aspect option only).
void display_aspect_from_window();
// Frees the texture and the present buffer (the renderer is the SDL renderer path's).
void present_shutdown();

// The in-game menu's draw callback: the GPU presenters call the hook with their output size after
// the on-screen canvases; it does nothing unless both sizes are 1 or more and a callback is set.
// Null clears the callback.
void host_set_menu_draw_callback(void (*draw)(int width, int height, void* user), void* user);
void host_menu_draw_hook(int width, int height);
// 1 on the thread that is inside the menu's draw callback.
int host_in_menu_draw();

// The SDL logical size for an aspect and scale: height scale*480, width scale*num*480/den.
void present_logical_size(int aspect_num, int aspect_den, int scale, int* w, int* h);
