#pragma once
// The host side of the Vulkan back end: the window flag it needs, its bring-up for the game window
// and its shutdown at the end of the session. The back end may be absent from a build; then a
// Vulkan request simply runs on the software renderer.
//
// IMPORTANT: main thread only.
#include <cstdint>

struct SDL_Window;

// Whether this build has the Vulkan back end (a start still falls back when no device is usable).
bool video_vulkan_built();
// SDL_WINDOW_VULKAN when the session asked for the Vulkan renderer and the back end is built, else 0.
uint64_t video_vulkan_window_flags(int renderer_setting);
// Brings the back end up for `window` with the host's swap interval, internal scale and aspect.
// Without a usable device its one failure line is printed and the run stays on the software
// renderer. Returns the renderer id in use.
int video_vulkan_start(SDL_Window* window, int scale, int aspect_num, int aspect_den);
struct VkCanvas;
// The on-screen layer's canvases (toasts and status line, volume bar, rewind strip, the SAVE
// STATES and disc menus) where every presenter puts them in a W x H image: the back end's canvas
// source. Built with the back end only.
void video_vulkan_layer_canvases(int W, int H, VkCanvas out[4]);
// Shuts the back end down when it is up (program exit, leaving a session).
void video_vulkan_stop();
// Presents the guest frame through the Vulkan back end: a black frame while the display shows
// nothing, a CPU-composed frame in 24-bit mode, the wide buffer of the display when one exists,
// else the displayed VRAM rectangle. Returns 1.
int video_vulkan_present();
