#pragma once
// Screenshots of the presented picture: one request slot per process (a path, staged by a tool and
// taken by whichever presenter runs), the completed-request counter that tools poll, the PNG
// writer of the SDL renderer path and the three SDL renderer steps that call it (flip, redraw of
// the last picture, hold step).
//
// PNG files are written with exactly three chunks (IHDR, one IDAT, IEND); the IDAT is a zlib
// stream of stored deflate blocks, so the writer needs no compressor.
#include <cstdint>
#include <cstdio>

struct SDL_Renderer;
struct SDL_Texture;

constexpr int kScreenshotPathMax = 512;  // bytes of the path buffer, terminator included

// ---- Request slot -------------------------------------------------------------------------------

// Stages a request for `path` (1). 0 for a null or empty path, a headless run or an active Vulkan
// back end. A new request replaces a pending one; longer paths are cut to 511 characters.
int request_present_shot(const char* path);
// Takes a pending request: copies its path (cut to size - 1), clears the slot and returns 1; else 0.
int take_present_shot_request(char* buffer, int size);
// 1 while a request waits to be taken.
int present_shot_pending();
// Completes a request that a presenter took: last result = ok, completed count + 1.
void finish_present_shot(int ok);
uint32_t get_screenshot_seq();
int last_present_shot_ok();
// Forgets a pending request and the counters (tests).
void screenshot_reset();

// ---- PNG ------------------------------------------------------------------------------------------

// Size of the zlib stream for w x h RGB pixels: (w*3+1)*h filtered bytes, 5 bytes per stored block
// of at most 65,535 bytes, 2 header bytes and the 4-byte Adler-32.
uint64_t png_zlib_size(int width, int height);
// Adler-32 in runs of at most 5,552 bytes (modulus 65,521).
uint32_t png_adler32(const uint8_t* data, uint64_t size);
// One chunk: length, type, data, CRC-32 over type and data.
void png_write_chunk(FILE* f, const char* type, const uint8_t* data, uint32_t size);
// Writes packed top-to-bottom RGB rows as a PNG. False on a bad size, an allocation failure or a
// stream error (what was written stays).
bool png_write_rgb24(FILE* file, const uint8_t* rgb, int width, int height);

// ---- SDL renderer path ----------------------------------------------------------------------------

// The SDL renderer path's state (filled by the presentation code).
struct SdlPresentState {
  SDL_Renderer* renderer;
  SDL_Texture* last_texture;  // holds the last presented picture
  int last_valid;
  int src_x, src_y, src_w, src_h;
  int dst_x, dst_y, dst_w, dst_h;
  uint64_t last_hold_ms;      // SDL ms of the last hold present, 0 = none
};
extern SdlPresentState g_sdl_present;

// Writes the pending request (if any) from the renderer's current pixels.
void write_pending_screenshot_png(SDL_Renderer* renderer);
// Every flip of the SDL renderer path: pending screenshot first, then present. 1 when presented.
int sdl_present_flip(SDL_Renderer* renderer);
// Redraws the last picture (modal loops).
void sdl_redraw_last_frame();
// Re-presents the held picture while the guest produces no frames (throttled).
void present_hold_step();
