#pragma once
// Window-side helpers of the start-up: user-facing error dialogs, the display height, the OpenGL
// context request and the window's fullscreen modes. Main thread only.
struct SDL_Window;

// "title: message" on standard error always; a warning message box too unless the program runs
// headless or with a hidden window.
void show_error_dialog(const char* title, const char* message);
// Height in pixels of the window's display (the primary display without a window); 0 unknown.
unsigned display_height_pixels(SDL_Window* window);
void set_gl_context_attributes();

// 0 windowed, 1 desktop fullscreen, 2 exclusive fullscreen.
extern int g_window_mode;
// 0 success, -1 failure (SDL's error text says why; the mode is then unchanged).
int set_window_fullscreen_mode(SDL_Window* window, int mode);
