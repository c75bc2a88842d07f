#pragma once
// The host side of the OpenGL renderer: the context on the game window (software fallback when it
// cannot be made), the hidden validation window of headless OpenGL runs, the present of the
// composed picture and the tear-down.
//
// IMPORTANT: main thread only.
#include <cstdint>
#include <string>

struct SDL_Window;

// After the game window (created with the OpenGL flag) exists: creates the context. 1 when the
// OpenGL back end runs; 0 after falling back to the software renderer (the line is printed).
int gl_video_start(SDL_Window* window, int vsync_interval);
// The headless OpenGL path: a hidden 640 x 480 window with its context. 0 ready, 1 refused.
int gl_video_start_hidden();
// The post effects of the session: its post AA mode, the user's effect file (empty: none) and the
// bloom strength.
void gl_video_effects(const std::string& post_shader, float bloom);
// Presents a composed picture (0xAARRGGBB rows) through the back end; `movie` marks a 24-bit frame.
void gl_video_present(const uint32_t* pixels, int width, int height, int movie, int four_three);
void gl_video_present_blank();
// Presents the displayed area of VRAM (VRAM pixels) from the back end's VRAM surface.
// four_three: the picture keeps 4:3 in a wider window (a frame that is not widened).
void gl_video_present_area(int x, int y, int width, int height, int linear, int four_three);
// The native-wide surface of the frame buffer at VRAM column `key`, rows y..y+height-1; 0 when the
// back end has no such surface.
int gl_video_present_wide(int key, int y, int height, int linear);
// The next presents draw even when nothing changed (after a state load, a menu, a reset).
void gl_video_invalidate();
// A mod's temporal-blending choice made while the OpenGL context exists reaches the back end: the
// blend mode and the source, and blending switched on at the mod's rate (refused, with its line,
// while the render thread draws). Before the context exists nothing happens here: the start
// applies the stored choice.
void gl_video_interpolation_changed();
// Destroys the context and the hidden window (nothing when none exists).
void gl_video_teardown();
