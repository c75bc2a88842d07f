#pragma once
// The window icon "corvael.png": found beside the program (beside the AppImage file when the
// program runs from one) and set on SDL windows.
#include <filesystem>

struct SDL_Window;

// Base directory: the parent of APPIMAGE's absolute path when it is set and not empty, else the
// parent of the program path's absolute path, else SDL's base path, else ".". Candidates, first
// regular file wins: base/assets/corvael.png, base/corvael.png, base/../assets/corvael.png.
// Empty when none exists.
std::filesystem::path resolve_icon_path(const char* program_path);
// The path resolved on the first call (thread-safe); later calls return it whatever the argument.
const char* icon_asset_path(const char* program_path);
// Sets the icon on `window` (nothing for a null window). Every failure keeps the default icon
// silently.
void set_window_icon(SDL_Window* window, const char* program_path);
// Decodes an icon image (PNG or another stb_image format) and sets it on the window. False when
// the bytes do not decode or SDL refuses the surface.
bool set_window_icon_from_memory(SDL_Window* window, const unsigned char* bytes, size_t size);
