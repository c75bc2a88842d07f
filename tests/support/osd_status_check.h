#pragma once
// Where the on-screen layer's status canvas shows in a presenter's output, read from the output's
// pixels: the rectangle its background colour covers, and how many pixels of that rectangle are
// not the canvas pixel under them at one scale both ways. 0 such pixels: the canvas shows whole,
// every glyph at one size, whatever the presenter (software, OpenGL, Vulkan) scaled it by.
#include <gtest/gtest.h>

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

// The refused-card line at the toast's 63 characters (a canvas of 1,016 x 24), and the outputs every
// presenter is checked at: 640 x 480 (the line at half size), 1280 x 960 (at its own size) and a
// window made narrower, 560 x 480 (half size again); with the margin and the width it shows at.
inline constexpr const char kLongStatusLine[] = "Memory card 1 unplugged: the file is cut short, 10000 of 131072";
struct StatusOutput {
  int width, height, margin, shown_width;
};
inline constexpr StatusOutput kStatusOutputs[] = {{640, 480, 8, 508}, {1280, 960, 16, 1016}, {560, 480, 8, 508}};

// The long line's canvas shows whole in `out` as it should in output `o`: at the margin, at the
// width it fits, every glyph at one size both ways.
inline void expect_long_status_line(const std::vector<uint32_t>& out, const StatusOutput& o, const uint32_t* canvas,
                                    int w, int h) {
  ASSERT_EQ(w, 1016);
  ASSERT_EQ(h, 24);
  const ShownStatus shown = find_status_canvas(out, o.width, o.height, canvas, w, h);
  EXPECT_EQ(shown.x, o.margin);
  EXPECT_EQ(shown.y, o.margin);
  EXPECT_EQ(shown.width, o.shown_width);
  EXPECT_EQ(shown.height, o.shown_width * h / w);
  EXPECT_EQ(shown.differing, 0);
}

}  // namespace corvael_test
