// Window icon look-up and decoding.
#include "host/window_icon.h"

#include <SDL3/SDL.h>
#include <stb_image.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "config/env_table.h"
#include "hdtex/png_chunks.h"

namespace fs = std::filesystem;

namespace {
// Relative paths are taken from the current directory, so "bin/corvael" started in /opt gives
// /opt/bin. An error returns an empty path, which resolve_icon_path takes as "try the next base".
fs::path parent_of_absolute(const char* path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  if (ec) return {};
  return abs.parent_path();
}

// The error_code overload makes a missing or unreadable candidate count as false instead of
// throwing.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
}  // namespace

fs::path resolve_icon_path(const char* program_path) {
  fs::path base;
  // A non-empty APPIMAGE settles the choice: if its path cannot be made absolute, the program path
  // is not tried and the SDL base path is next.
  if (const char* app = env_raw(EnvVar::APPIMAGE); app && app[0]) base = parent_of_absolute(app);
  else if (program_path && program_path[0]) base = parent_of_absolute(program_path);
  if (base.empty()) {
    if (const char* sdl = SDL_GetBasePath(); sdl && sdl[0]) base = sdl;
  }
  if (base.empty()) base = ".";
  const fs::path candidates[] = {base / "assets" / "corvael.png", base / "corvael.png",
                                 base / ".." / "assets" / "corvael.png"};
  for (const fs::path& c : candidates)
    if (is_regular(c)) return c;
  return {};
}

const char* icon_asset_path(const char* program_path) {
  static std::once_flag once;
  static std::string path;
  // An empty result is kept as well, so an icon file that appears later is not noticed until the
  // program restarts.
  std::call_once(once, [&] { path = resolve_icon_path(program_path).string(); });
  return path.c_str();
}

bool set_window_icon_from_memory(SDL_Window* window, const unsigned char* bytes, size_t size) {
  // Icons are small: a header over 1,024 pixels a side, or a PNG chunk longer than the bytes
  // left, is refused before anything is decoded.
  constexpr int kMaxSide = 1024;
  // stb_image takes the length as an int, hence the upper bound on size before the casts below.
  if (!window || !bytes || size == 0 || size > 0x7FFFFFFF || !png_chunk_fault(bytes, size).empty()) return false;
  int w = 0, h = 0, comp = 0;
  // Only the header is read here, so the side limit holds before pixels are allocated: at most
  // 1024 x 1024 x 4 bytes, 4 MiB.
  if (!stbi_info_from_memory(bytes, int(size), &w, &h, &comp) || w < 1 || h < 1 || w > kMaxSide || h > kMaxSide)
    return false;
  stbi_uc* px = stbi_load_from_memory(bytes, int(size), &w, &h, &comp, 4);
  if (!px) return false;
  bool ok = false;
  if (w > 0 && h > 0) {
    // The surface borrows px instead of copying it, so the pixels are freed only after the surface
    // is destroyed. A row is w * 4 bytes because four channels were requested, whatever the file
    // holds.
    SDL_Surface* s = SDL_CreateSurfaceFrom(w, h, SDL_PIXELFORMAT_ABGR8888, px, w * 4);
    if (s) {
      ok = SDL_SetWindowIcon(window, s);
      SDL_DestroySurface(s);
    }
  }
  stbi_image_free(px);
  return ok;
}

void set_window_icon(SDL_Window* window, const char* program_path) {
  if (!window) return;
  const char* path = icon_asset_path(program_path);
  if (!path[0]) return;
  std::vector<uint8_t> bytes;
  if (!read_image_file(path, 16u << 20, &bytes)) return;
  // Checked here as well as in set_window_icon_from_memory, because that function returns only
  // false and the reason would be lost.
  if (const std::string fault = png_chunk_fault(bytes.data(), bytes.size()); !fault.empty()) {
    std::fprintf(stderr, "corvael: window icon %s refused: %s\n", path, fault.c_str());
    return;
  }
  set_window_icon_from_memory(window, bytes.data(), bytes.size());
}
