// Screenshot request slot, PNG writer and the SDL renderer path's flip, redraw and hold steps.
#include "host/screenshot.h"

#include <SDL3/SDL.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/hash.h"
#include "gpu/renderer.h"
#include "host/cmdline.h"
#include "host/frame_pacing.h"
#include "host/frame_stats.h"
#include "netplay/netplay_match.h"

SdlPresentState g_sdl_present;

namespace {

// Holds one request, not a queue. The result fields are atomics outside the lock, so a caller can
// poll them without waiting for it.
struct ScreenshotRequest {
  char path[kScreenshotPathMax];
  bool pending;
  std::mutex lock;  // guards path and pending
  std::atomic<bool> last_ok{false};
  std::atomic<uint32_t> completed{0};
};
ScreenshotRequest s_shot;

// Shifting makes the byte order independent of the host: 0x00000102 is stored as 00 00 01 02.
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}


}  // namespace

void png_write_chunk(FILE* f, const char* type, const uint8_t* data, uint32_t size) {
  uint8_t head[8];
  // The length counts the data only, while the CRC also covers the four type bytes.
  put_be32(head, size);
  std::memcpy(head + 4, type, 4);
  std::fwrite(head, 1, 8, f);
  if (size) std::fwrite(data, 1, size, f);
  uint32_t crc = crc32_update(0xFFFFFFFFu, type, 4);
  if (size) crc = crc32_update(crc, data, size);
  uint8_t tail[4];
  // The CRC starts from all ones and is inverted once, here, after the last update.
  put_be32(tail, ~crc);
  std::fwrite(tail, 1, 4, f);
}

// ---- Request slot -------------------------------------------------------------------------------

int request_present_shot(const char* path) {
  if (!path || !path[0]) return 0;
  if (g_host_flags.headless) return 0;
  if (renderer_get_id() == kRendererVulkan) return 0;
  std::lock_guard<std::mutex> hold(s_shot.lock);
  // A request that was not taken yet is replaced, so only the newest path gets written. A path
  // that is too long is cut to the buffer.
  std::snprintf(s_shot.path, sizeof s_shot.path, "%s", path);
  s_shot.pending = true;
  return 1;
}

int take_present_shot_request(char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  std::lock_guard<std::mutex> hold(s_shot.lock);
  // Testing and clearing pending under one lock hands each request to a single taker.
  if (!s_shot.pending) return 0;
  std::snprintf(buffer, size_t(size), "%s", s_shot.path);
  s_shot.pending = false;
  return 1;
}

int present_shot_pending() {
  std::lock_guard<std::mutex> hold(s_shot.lock);
  return s_shot.pending ? 1 : 0;
}

void finish_present_shot(int ok) {
  // The result is stored before the counter moves, so a caller that sees a new sequence number
  // does not read the result of the shot before it.
  s_shot.last_ok.store(ok != 0);
  s_shot.completed.fetch_add(1);
}

uint32_t get_screenshot_seq() { return s_shot.completed.load(); }
int last_present_shot_ok() { return s_shot.last_ok.load() ? 1 : 0; }

void screenshot_reset() {
  std::lock_guard<std::mutex> hold(s_shot.lock);
  s_shot.pending = false;
  s_shot.path[0] = 0;
  s_shot.last_ok.store(false);
  s_shot.completed.store(0);
}

// ---- PNG ------------------------------------------------------------------------------------------

uint64_t png_zlib_size(int width, int height) {
  // Every row has one filter byte in front of its pixels.
  const uint64_t raw = (uint64_t(width) * 3 + 1) * uint64_t(height);
  // Stored blocks hold up to 65535 bytes with 5 bytes of header each; the zlib header and checksum
  // add 6. For 320x240, raw is 961 * 240 = 230640, which needs 4 blocks, and the result is 230666.
  return raw + (raw + 65534) / 65535 * 5 + 6;
}

uint32_t png_adler32(const uint8_t* data, uint64_t size) {
  uint32_t a = 1, b = 0;
  while (size > 0) {
    // 5552 is the longest run for which b cannot overflow 32 bits, so the costly modulo is needed
    // only once per run.
    const uint64_t run = size < 5552 ? size : 5552;
    for (uint64_t i = 0; i < run; ++i) {
      a += data[i];
      b += a;
    }
    a %= 65521;
    b %= 65521;
    data += run;
    size -= run;
  }
  return (b << 16) | a;
}

// Expects rows packed without padding, width * 3 bytes each. The single writes are not checked,
// because ferror remembers a failure until the end.
bool png_write_rgb24(FILE* f, const uint8_t* rgb, int width, int height) {
  if (!f || !rgb || width < 1 || height < 1) return false;
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::fwrite(kSignature, 1, 8, f);
  uint8_t ihdr[13];
  put_be32(ihdr, uint32_t(width));
  put_be32(ihdr + 4, uint32_t(height));
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 2;   // RGB
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering (every row uses filter 0)
  ihdr[12] = 0;  // no interlace
  png_write_chunk(f, "IHDR", ihdr, 13);

  const uint64_t row_bytes = uint64_t(width) * 3 + 1;
  const uint64_t raw_size = row_bytes * uint64_t(height);
  const uint64_t zsize = png_zlib_size(width, height);
  // A PNG chunk length has 32 bits. The signature and IHDR are already in f at this point, so
  // after a false return the file is not a complete picture.
  if (zsize > 0xFFFFFFFFull) return false;
  uint8_t* raw = static_cast<uint8_t*>(std::malloc(raw_size));
  uint8_t* z = static_cast<uint8_t*>(std::malloc(zsize));
  if (!raw || !z) {
    std::free(raw);
    std::free(z);
    return false;
  }
  for (int y = 0; y < height; ++y) {
    uint8_t* row = raw + row_bytes * uint64_t(y);
    row[0] = 0;  // filter None
    std::memcpy(row + 1, rgb + uint64_t(y) * uint64_t(width) * 3, row_bytes - 1);
  }
  uint64_t o = 0;
  // The two zlib header bytes, read as one big-endian number, must be divisible by 31: 0x7801 is
  // 30721, or 31 * 991.
  z[o++] = 0x78;
  z[o++] = 0x01;
  uint64_t at = 0;
  do {
    const uint64_t left = raw_size - at;
    const uint32_t len = left > 65535 ? 65535u : uint32_t(left);
    z[o++] = (at + len == raw_size) ? 1 : 0;  // final-block flag; type 00 = stored
    // The length is stored low byte first, followed by its complement. The last block of the
    // 320x240 example has 34035 bytes, 0x84F3, and is written as F3 84 0C 7B.
    z[o++] = uint8_t(len);
    z[o++] = uint8_t(len >> 8);
    z[o++] = uint8_t(~len);
    z[o++] = uint8_t((~len) >> 8);
    std::memcpy(z + o, raw + at, len);
    o += len;
    at += len;
  } while (at < raw_size);
  // The checksum covers the uncompressed rows including their filter bytes and, unlike the block
  // lengths, is stored high byte first.
  put_be32(z + o, png_adler32(raw, raw_size));
  o += 4;
  png_write_chunk(f, "IDAT", z, uint32_t(o));
  png_write_chunk(f, "IEND", nullptr, 0);
  std::free(raw);
  std::free(z);
  return std::ferror(f) == 0;
}

// ---- SDL renderer path ----------------------------------------------------------------------------

void write_pending_screenshot_png(SDL_Renderer* renderer) {
  char path[kScreenshotPathMax];
  // Once a request is taken, every path below ends in finish_present_shot, so the sequence number
  // advances for a failed shot too.
  if (!take_present_shot_request(path, sizeof path)) return;
  bool ok = false;
  SDL_Surface* shot = renderer ? SDL_RenderReadPixels(renderer, nullptr) : nullptr;
  SDL_Surface* rgb = shot ? SDL_ConvertSurface(shot, SDL_PIXELFORMAT_RGB24) : nullptr;
  if (shot) SDL_DestroySurface(shot);
  uint8_t* packed = nullptr;
  int w = 0, h = 0;
  if (rgb) {
    w = rgb->w;
    h = rgb->h;
    if (w >= 1 && h >= 1) packed = static_cast<uint8_t*>(std::malloc(size_t(w) * size_t(h) * 3));
    if (packed) {
      // Surface rows may be padded to a larger pitch, so they are copied one by one into the
      // packed buffer.
      for (int y = 0; y < h; ++y)
        std::memcpy(packed + size_t(y) * w * 3, static_cast<const uint8_t*>(rgb->pixels) + size_t(y) * rgb->pitch,
                    size_t(w) * 3);
    }
    SDL_DestroySurface(rgb);
  }
  if (packed) {
    FILE* f = std::fopen(path, "wb");
    if (f) {
      ok = png_write_rgb24(f, packed, w, h);
      // fclose writes out what is still buffered, so a full disk may show up only here.
      if (std::fclose(f) != 0) ok = false;
    }
    std::free(packed);
  }
  finish_present_shot(ok ? 1 : 0);
}

int sdl_present_flip(SDL_Renderer* renderer) {
  if (!renderer) return 0;
  // The pixels must be read before the present, because the back buffer's contents are undefined
  // afterwards.
  write_pending_screenshot_png(renderer);
  // The on-screen layer's present record and count are published by the caller (present.cpp)
  // once the frame is shown.
  return SDL_RenderPresent(renderer) ? 1 : 0;
}

namespace {
void draw_last_picture(SDL_Renderer* r) {
  SdlPresentState& s = g_sdl_present;
  SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
  // Clearing first keeps the area outside the destination rectangle black, and the whole output
  // when there is no valid picture.
  SDL_RenderClear(r);
  if (s.last_texture && s.last_valid) {
    const SDL_FRect src{float(s.src_x), float(s.src_y), float(s.src_w), float(s.src_h)};
    const SDL_FRect dst{float(s.dst_x), float(s.dst_y), float(s.dst_w), float(s.dst_h)};
    SDL_RenderTexture(r, s.last_texture, &src, &dst);
  }
}
}  // namespace

void sdl_redraw_last_frame() {
  SDL_Renderer* r = g_sdl_present.renderer;
  if (!r) return;
  draw_last_picture(r);
  sdl_present_flip(r);
}

void present_hold_step() {
  SdlPresentState& s = g_sdl_present;
  const uint64_t now = SDL_GetTicks();
  // A last_hold_ms of 0 means no hold has been drawn yet, so the first one does not wait.
  if (s.last_hold_ms && s.last_hold_ms <= now) {
    double interval = host_refresh_interval_ms();
    // Written as a negated range test so that NaN also falls back to 33.
    if (!(interval >= 0.0 && interval <= 33.0)) interval = 33.0;
    // The wait is kept between 8 and 33 ms: an interval of 16.67 gives 17, and 6.94 rounds to 7
    // and is raised to 8.
    long limit = std::lround(interval);
    if (limit > 33) limit = 33;
    if (limit < 8) limit = 8;
    if (now - s.last_hold_ms < uint64_t(limit)) return;
  }
  const int id = renderer_get_id();
  if (id == kRendererOpenGL || id == kRendererVulkan) return;  // those presenters hold by themselves
  if (!s.renderer || !s.last_texture || !s.last_valid) return;
  draw_last_picture(s.renderer);
  sdl_present_flip(s.renderer);
  if (netplay_active()) netplay_present_gap_stamp();
  // A clock reading of 0 is stored as 1, because 0 stands for no earlier hold.
  s.last_hold_ms = now ? now : 1;
}
