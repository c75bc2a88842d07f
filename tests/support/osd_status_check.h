#pragma once
// Where the on-screen layer's status canvas shows in a presenter's output, read from the output's
// pixels: the rectangle its background colour covers, and how many pixels of that rectangle are
// not the canvas pixel under them at one scale both ways. 0 such pixels: the canvas shows whole,
// every glyph at one size, whatever the presenter (software, OpenGL, Vulkan) scaled it by.
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace corvael_test {

struct ShownStatus {
  int x = 0, y = 0, width = 0, height = 0;
  long differing = -1;  // -1: no background pixel found
};

// Two 0xRRGGBB colours at most two steps apart in every channel (presenters convert colour apart).
inline bool near_colour(uint32_t a, uint32_t b) {
  for (int shift = 0; shift < 24; shift += 8)
    if (std::abs(int((a >> shift) & 255) - int((b >> shift) & 255)) > 2) return false;
  return true;
}

// `out`: W x H pixels 0xRRGGBB, top row first; `canvas`: w x h pixels 0xAARRGGBB as
// osd_compose_status gives them, filled with 0xFF202020 around its text. The picture under the
// canvas must hold no pixel of the canvas's background colour.
inline ShownStatus find_status_canvas(const std::vector<uint32_t>& out, int W, int H, const uint32_t* canvas, int w,
                                      int h) {
  ShownStatus s;
  int x0 = W, y0 = H, x1 = -1, y1 = -1;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (near_colour(out[size_t(y) * W + x], 0x202020)) {
        x0 = x < x0 ? x : x0, y0 = y < y0 ? y : y0;
        x1 = x > x1 ? x : x1, y1 = y > y1 ? y : y1;
      }
  if (x1 < 0) return s;
  s.x = x0, s.y = y0, s.width = x1 - x0 + 1, s.height = y1 - y0 + 1;
  s.differing = 0;
  // One scale both ways, else every pixel counts as differing.
  if (int64_t(s.width) * h != int64_t(s.height) * w) {
    s.differing = long(s.width) * s.height;
    return s;
  }
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      // The canvas pixel under the output pixel's centre.
      const int cx = int((2 * int64_t(x) + 1) * w / (2 * int64_t(s.width)));
      const int cy = int((2 * int64_t(y) + 1) * h / (2 * int64_t(s.height)));
      if (!near_colour(out[size_t(y0 + y) * W + x0 + x], canvas[size_t(cy) * w + cx] & 0xFFFFFF)) ++s.differing;
    }
  return s;
}

}  // namespace corvael_test
