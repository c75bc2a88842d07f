// A small scene drawn through the GP0 port by the software renderer and written as a PNG beside
// the test (tests/gpu/golden_scene.png in the build tree) so a reader can look at it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "stb/stb_image_write.h"

#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/soft_renderer.h"

namespace {

void gp0(std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) gpu_gp0_write(w);
}
uint32_t xy(int x, int y) { return (static_cast<uint32_t>(y & 0x7FF) << 16) | static_cast<uint32_t>(x & 0x7FF); }

// Palette at (0, 480): 16 colours; 4-bit checker texture 16 x 16 at page x 640.
void upload_texture() {
  gp0({0xA0000000u, 480u << 16, (1u << 16) | 16u});
  for (int i = 0; i < 16; i += 2) {
    const uint32_t a = static_cast<uint32_t>((i * 2) | ((31 - i * 2) << 10));
    const uint32_t b = static_cast<uint32_t>(((i + 1) * 2) | (((i + 1) * 2) << 5));
    gp0({a | (b << 16)});
  }
  gp0({0xA0000000u, 640u, (16u << 16) | 4u});  // 4 VRAM pixels (16 texels) per row
  for (int v = 0; v < 16; ++v)
    for (int w = 0; w < 2; ++w) {
      uint32_t word = 0;
      for (int k = 0; k < 8; ++k) {
        const int u = w * 8 + k;
        const uint32_t index = ((u / 4 + v / 4) & 1) ? static_cast<uint32_t>(1 + (u + v) % 15) : 0u;
        word |= index << (4 * k);
      }
      gp0({word});
    }
}

uint64_t fnv(const uint32_t* p, size_t n) {
  uint64_t h = 0x14650FB0739D0383ull;
  for (size_t i = 0; i < n; ++i)
    for (int k = 0; k < 4; ++k) h = (h ^ ((p[i] >> (8 * k)) & 0xFF)) * 0x100000001B3ull;
  return h;
}

}  // namespace

TEST(GoldenScene, FillPaletteQuadGouraudLine) {
  renderer_select(0);
  gpu_reset(1);
  sw_set_scale(1);
  gp0({0xE3000000u, 0xE4000000u | (239u << 10) | 319u, 0xE5000000u});
  gp0({0x02402010u, 0, (240u << 16) | 320u});  // background
  upload_texture();
  const uint32_t clut = (480u << 6) | 0u;
  const uint32_t page = 10u;  // x 640, 4-bit
  // A rotated textured quad (two triangles) and an axis-aligned one (a rectangle).
  gp0({0x2C808080u, xy(40, 20), (clut << 16) | 0x0000u, xy(110, 40), (page << 16) | 0x000Fu, xy(20, 90),
       0x0F00u, xy(90, 110), 0x0F0Fu});
  gp0({0x2C808080u, xy(140, 20), (clut << 16) | 0x0000u, xy(204, 20), (page << 16) | 0x0010u, xy(140, 84),
       0x1000u, xy(204, 84), 0x1010u});
  // Gouraud triangle.
  gp0({0x300000FFu, xy(230, 30), 0x0000FF00u, xy(310, 120), 0x00FF0000u, xy(220, 140)});
  // Lines: flat and shaded.
  gp0({0x40FFFFFFu, xy(10, 200), xy(310, 150)});
  gp0({0x500000FFu, xy(10, 230), 0x00FF0000u, xy(310, 180)});

  std::vector<uint32_t> frame(320 * 240);
  ASSERT_EQ(renderer_render_display(frame.data(), 320 * 4, 0, 0, 320, 240), 320 * 240);
  std::vector<uint8_t> rgba(frame.size() * 4);
  for (size_t i = 0; i < frame.size(); ++i) {
    rgba[i * 4 + 0] = static_cast<uint8_t>(frame[i] >> 16);
    rgba[i * 4 + 1] = static_cast<uint8_t>(frame[i] >> 8);
    rgba[i * 4 + 2] = static_cast<uint8_t>(frame[i]);
    rgba[i * 4 + 3] = 255;
  }
  EXPECT_NE(stbi_write_png("golden_scene.png", 320, 240, 4, rgba.data(), 320 * 4), 0);

  // Hand-checked pixels.
  EXPECT_EQ(frame[0], 0xFF102142u);                    // background 0x402010 -> (2, 4, 8)
  EXPECT_EQ(frame[140 * 320 + 220], 0xFF102142u);      // Gouraud bottom vertex row: excluded
  EXPECT_EQ(frame[200 * 320 + 10], 0xFFFFFFFFu);       // line start
  EXPECT_EQ(frame[230 * 320 + 10], 0xFFFF0000u);       // shaded line start: red
  EXPECT_EQ(frame[180 * 320 + 310], 0xFF0000FFu);      // shaded line end: blue
  // The axis-aligned quad stretches 16 texels over 64 pixels. Pixel 156: u 4, v 0, index
  // 1 + 4 % 15 = 5, palette entry 5 = (10, 10, 0). Pixel 140: index 0, entry 0 = blue 31.
  EXPECT_EQ(frame[20 * 320 + 156], 0xFF525200u);
  EXPECT_EQ(frame[20 * 320 + 140], 0xFF0000FFu);
  // Whole-frame hash of the picture as reviewed in golden_scene.png.
  EXPECT_EQ(fnv(frame.data(), frame.size()), 7178538258501474832ull);
}

// Dithering: the same black-to-white Gouraud quad and colour triangle drawn with dithering on
// (left) and off (right). Written three times enlarged as golden_dither.png so the 4 x 4 pattern
// and the banding it hides can be seen.
TEST(GoldenScene, DitheredAndUnditheredGradients) {
  renderer_select(0);
  gpu_reset(1);
  sw_set_scale(1);
  gp0({0xE3000000u, 0xE4000000u | (255u << 10) | 255u});
  gp0({0x02000000u, 0, (256u << 16) | 256u});
  for (int half = 0; half < 2; ++half) {
    const int x = half * 128;
    gp0({0xE1000000u | (half == 0 ? 1u << 9 : 0u)});
    gp0({0xE5000000u | static_cast<uint32_t>(x)});
    gp0({0x38000000u, xy(8, 8), 0x000000u, xy(56, 8), 0xFFFFFFu, xy(8, 248), 0xFFFFFFu, xy(56, 248)});
    gp0({0x30FF4010u, xy(64, 8), 0x00102040u, xy(120, 64), 0x0040C0FFu, xy(72, 248)});
    gp0({0x500000FFu, xy(64, 252), 0x00FF0000u, xy(120, 252)});
  }
  constexpr int kW = 256, kH = 256, kZoom = 3;
  std::vector<uint32_t> frame(kW * kH);
  ASSERT_EQ(renderer_render_display(frame.data(), kW * 4, 0, 0, kW, kH), kW * kH);
  std::vector<uint8_t> rgb(kW * kZoom * kH * kZoom * 3);
  for (int y = 0; y < kH * kZoom; ++y)
    for (int x = 0; x < kW * kZoom; ++x) {
      const uint32_t p = frame[(y / kZoom) * kW + x / kZoom];
      uint8_t* o = &rgb[(static_cast<size_t>(y) * kW * kZoom + x) * 3];
      o[0] = static_cast<uint8_t>(p >> 16);
      o[1] = static_cast<uint8_t>(p >> 8);
      o[2] = static_cast<uint8_t>(p);
    }
  EXPECT_NE(stbi_write_png("golden_dither.png", kW * kZoom, kH * kZoom, 3, rgb.data(), kW * kZoom * 3), 0);

  // Line 17 of the grey quads has the 8-bit value int(255 x 9 / 240) = 9: dithered it reads
  // (9 + offset) / 8, the offsets of line 17 (+2, -2, +3, -1 from column 8) giving 1, 0, 1, 1;
  // undithered every pixel reads 1.
  auto grey = [&](int x, int y) { return frame[y * kW + x] & 0xFF; };
  EXPECT_EQ(grey(8, 17), 8u);
  EXPECT_EQ(grey(9, 17), 0u);
  EXPECT_EQ(grey(10, 17), 8u);
  EXPECT_EQ(grey(11, 17), 8u);
  for (int x = 136; x < 140; ++x) EXPECT_EQ(grey(x, 17), 8u) << x;
  EXPECT_EQ(fnv(frame.data(), frame.size()), 17090810966817528673ull);  // as reviewed in golden_dither.png
}
