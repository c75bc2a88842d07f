// Software renderer pixel rules and rasterisers, checked against hand-computed VRAM.
#include <gtest/gtest.h>

#include <vector>

#include "gpu/display_profile.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/soft_renderer.h"
#include "gpu/vram_dirty.h"
#include "tests/gpu/state_load_case.h"

namespace {

class Soft : public ::testing::Test {
 public:
  void SetUp() override {
    renderer_select(0);
    gpu_reset(1);
    sw_set_scale(1);
    vram_dirty_enable(0);
  }
  uint16_t* vram = get_vram_shadow();
  // The tests write VRAM behind the renderer's back, so its texture page copies go first.
  uint16_t& px(int x, int y) {
    sw_page_copies_forget_all();
    return vram[(y & 511) * 1024 + (x & 1023)];
  }
  int count_nonzero(int x0, int y0, int w, int h) {
    int n = 0;
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) n += px(x, y) != 0;
    return n;
  }
};

uint16_t rgb(int r, int g, int b) { return static_cast<uint16_t>(r | (g << 5) | (b << 10)); }
// 24-bit GP0 colour.
uint32_t c24(int r, int g, int b) { return static_cast<uint32_t>(r | (g << 8) | (b << 16)); }
uint16_t grey15(int c5) { return rgb(c5, c5, c5); }

void gp0(std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) gpu_gp0_write(w);
}
uint32_t xy(int x, int y) { return (static_cast<uint32_t>(y & 0x7FF) << 16) | static_cast<uint32_t>(x & 0x7FF); }

// The console's dither offsets (hardware reference), by VRAM line and column modulo 4.
constexpr int kDitherTable[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};

}  // namespace

// ---- Coverage ----

TEST_F(Soft, TriangleFillRuleCoversTopLeftOnly) {
  sw_draw_flat_triangle(0, 0, 4, 0, 0, 4, 0x7FFF);
  EXPECT_EQ(count_nonzero(0, 0, 8, 8), 10);
  const int spans[4] = {4, 3, 2, 1};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(px(x, y) != 0, x < spans[y]) << x << "," << y;
  // All on one row: nothing. Two on the top row: top row drawn.
  sw_draw_flat_triangle(10, 20, 14, 20, 18, 20, 0x7FFF);
  EXPECT_EQ(count_nonzero(0, 20, 30, 1), 0);
}

TEST_F(Soft, QuadSplitAlongDiagonalWritesEveryPixelOnce) {
  // Additive blending of colour 1 reveals any pixel written twice.
  sw_set_draw_mode(1, 1);
  sw_draw_flat_triangle(3, 2, 17, 5, 1, 12, rgb(1, 0, 0));
  sw_draw_flat_triangle(1, 12, 17, 5, 19, 14, rgb(1, 0, 0));
  int ones = 0;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 24; ++x) {
      EXPECT_LE(px(x, y), 1) << x << "," << y;
      ones += px(x, y) == 1;
    }
  EXPECT_GT(ones, 100);
}

TEST_F(Soft, GouraudSpanTruncatesAtEightBits) {
  // Red 0 to 255 over 4 pixels: int(255 f) = 0, 63, 127, 191, written as 0, 7, 15, 23.
  sw_draw_shaded_triangle(0, 0, c24(0, 0, 0), 4, 0, c24(255, 0, 0), 0, 4, c24(0, 0, 0));
  EXPECT_EQ(px(0, 0), 0);
  EXPECT_EQ(px(1, 0), 7);
  EXPECT_EQ(px(2, 0), 15);
  EXPECT_EQ(px(3, 0), 23);
  // Interpolated before the cut: blue 0 to 15 over 5 pixels is int(15 x 0.6) = 9 at pixel 3,
  // written as 1; cutting the vertex colours to 5 bits first (0 to 1) would give 0 there.
  sw_draw_shaded_triangle(0, 20, c24(0, 0, 0), 5, 20, c24(0, 0, 15), 0, 25, c24(0, 0, 0));
  EXPECT_EQ(px(3, 20), rgb(0, 0, 1));
  EXPECT_EQ(px(2, 20), 0);  // int(15 x 0.4) = 6
}

TEST_F(Soft, SpanClippedOnTheLeftKeepsItsGradient) {
  sw_set_draw_area(2, 0, 1023, 511);
  sw_draw_shaded_triangle(0, 0, c24(0, 0, 0), 4, 0, c24(255, 0, 0), 0, 4, c24(0, 0, 0));
  EXPECT_EQ(px(1, 0), 0);
  EXPECT_EQ(px(2, 0), 15);
}

TEST_F(Soft, LinesPlotBothEndsAndStepGouraud) {
  // Red 0 to 255 in three steps: 0, 85, 170, 255, written as 0, 10, 21, 31.
  sw_draw_shaded_line(0, 0, c24(0, 0, 0), 3, 1, c24(255, 0, 0));
  EXPECT_EQ(px(0, 0), 0);  // colour 0 at the start
  EXPECT_EQ(px(1, 0), 10);
  EXPECT_EQ(px(2, 1), 21);
  EXPECT_EQ(px(3, 1), 31);
  EXPECT_EQ(px(2, 0), 0);
  EXPECT_EQ(px(1, 1), 0);
  sw_draw_flat_line(5, 5, 5, 5, c24(0xA0, 0x88, 0x20));
  EXPECT_EQ(px(5, 5), rgb(20, 17, 4));
}

// ---- Dithering ----

// A black-to-white Gouraud quad, black along its top edge and white along its bottom edge 256
// lines down: every pixel of line y has the 8-bit value int(255 y / 256) = y - 1 (0 on line 0), so
// with dithering each pixel reads (y - 1 + offset) / 8, saturated, with the offset of its position
// in the console's table, and without it (y - 1) / 8.
TEST_F(Soft, GouraudGradientDithersWithTheConsoleTable) {
  for (bool dither : {true, false}) {
    gpu_reset(1);
    gp0({0xE3000000u, 0xE4000000u | (511u << 10) | 1023u, 0xE1000000u | (dither ? 1u << 9 : 0u)});
    gp0({0x38000000u, xy(0, 0), 0x000000u, xy(64, 0), 0xFFFFFFu, xy(0, 256), 0xFFFFFFu, xy(64, 256)});
    int mismatches = 0;
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < 64; ++x) {
        const int v = y == 0 ? 0 : y - 1;
        int e = v + (dither ? kDitherTable[y & 3][x & 3] : 0);
        e = e < 0 ? 0 : (e > 255 ? 255 : e);
        if (px(x, y) != grey15(e >> 3)) ++mismatches;
      }
    EXPECT_EQ(mismatches, 0) << (dither ? "dithered" : "undithered");
    // Known positions: line 9 (value 8) reads 0 where the offset is negative, 1 elsewhere.
    EXPECT_EQ(px(0, 9), grey15(1));  // offset +2
    EXPECT_EQ(px(1, 9), grey15(dither ? 0 : 1));  // offset -2
    EXPECT_EQ(px(0, 256), 0);  // the bottom line is not drawn
  }
}

// Which primitives dither: colour 8 in every channel reads 0 where the offset is negative (the
// pixels with x + y even) when dithered, 1 everywhere when not.
TEST_F(Soft, DitheringCoversShadedModulatedPolygonsAndLinesOnly) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    bool dithered;
  };
  const uint32_t c8 = 0x080808u;
  const uint32_t page15 = (2u << 7) | (1u << 4);  // 15-bit page at (0, 256), texels rgb(1, 1, 1)
  const std::vector<Case> cases = {
      {"flat triangle", {0x20000000u | c8, xy(0, 0), xy(8, 0), xy(0, 8)}, false},
      {"flat rectangle", {0x60000000u | c8, xy(0, 0), (4u << 16) | 4u}, false},
      {"Gouraud quad", {0x38000000u | c8, xy(0, 0), c8, xy(4, 0), c8, xy(0, 4), c8, xy(4, 4)}, true},
      {"flat line", {0x40000000u | c8, xy(0, 0), xy(3, 0)}, true},
      {"Gouraud line", {0x50000000u | c8, xy(0, 0), c8, xy(3, 0)}, true},
      {"flat polyline", {0x48000000u | c8, xy(0, 0), xy(3, 0), 0x55555555u}, true},
      {"modulated textured triangle",
       {0x24808080u, xy(0, 0), 0, xy(8, 0), (page15 << 16) | 8u, xy(0, 8), 8u << 8}, true},
      {"raw textured triangle", {0x25808080u, xy(0, 0), 0, xy(8, 0), (page15 << 16) | 8u, xy(0, 8), 8u << 8}, false},
      {"modulated quad drawn as a rectangle",
       {0x2C808080u, xy(0, 0), 0, xy(4, 0), (page15 << 16) | 4u, xy(0, 4), 4u << 8, xy(4, 4), 0x0404u}, true},
      {"Gouraud textured triangle",
       {0x34808080u, xy(0, 0), 0, 0x808080u, xy(8, 0), (page15 << 16) | 8u, 0x808080u, xy(0, 8), 8u << 8}, true},
      {"modulated sprite", {0x7C808080u, xy(0, 0), 0}, false},
  };
  for (const auto& c : cases) {
    gpu_reset(1);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) px(x, 256 + y) = grey15(1);
    gp0({0xE3000000u, 0xE4000000u | (511u << 10) | 1023u, 0xE1000000u | (1u << 9) | page15});
    for (uint32_t w : c.words) gpu_gp0_write(w);
    for (int x = 0; x < 4; ++x) {
      const bool dark = c.dithered && x % 2 == 0;  // line 0: offsets -4, 0, -3, 1
      EXPECT_EQ(px(x, 0), grey15(dark ? 0 : 1)) << c.name << " x " << x;
    }
  }
}

TEST_F(Soft, DitherFollowsNativePositionsWhenSupersampled) {
  sw_set_scale(2);
  sw_set_dither(1);
  sw_draw_flat_line(0, 0, 1, 0, c24(8, 8, 8));
  // Native pixel 0 (offset -4) covers hires columns 0-1, native pixel 1 (offset 0) columns 2-3.
  EXPECT_EQ(g_sw.hires[0], 0);
  EXPECT_EQ(g_sw.hires[1], 0);
  EXPECT_EQ(g_sw.hires[2048 + 1], 0);
  EXPECT_EQ(g_sw.hires[2], grey15(1));
  EXPECT_EQ(g_sw.hires[3], grey15(1));
  // A triangle whose left edge starts spans on odd buffer columns: buffer line 11 is native line
  // 5 (offsets +2, -2, +3, -1), and buffer columns 13-18 are native columns 6, 7, 7, 8, 8, 9.
  const uint32_t c8 = c24(8, 8, 8);
  sw_draw_shaded_triangle(8, 4, c8, 0, 12, c8, 16, 12, c8);
  const int expect[6] = {1, 0, 0, 1, 1, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(g_sw.hires[11 * 2048 + 13 + i], grey15(expect[i])) << 13 + i;
  EXPECT_EQ(g_sw.hires[11 * 2048 + 12], 0);  // left of the span
  sw_set_dither(0);
  sw_set_scale(1);
}

// ---- Rectangle flips ----

TEST_F(Soft, SpriteFlipsMirrorTheTexture) {
  // A 16 x 16 texture of distinct texels at (0, 256), 15-bit page.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) px(x, 256 + y) = static_cast<uint16_t>(1 + x + 16 * y);
  const uint32_t page15 = (2u << 7) | (1u << 4);
  gp0({0xE3000000u, 0xE4000000u | (511u << 10) | 1023u});
  struct Case { uint32_t flips; int u, v, dx, dy; } cases[] = {
      {0, 0, 0, 0, 0}, {1, 15, 0, 1, 0}, {2, 0, 15, 0, 1}, {3, 15, 15, 1, 1}};
  for (const auto& c : cases) {
    gp0({0xE1000000u | page15 | (c.flips << 12)});
    gp0({0x7D000000u, xy(100, 0), static_cast<uint32_t>(c.u | (c.v << 8))});  // raw 16 x 16
    int wrong = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const int sx = c.dx ? 15 - x : x, sy = c.dy ? 15 - y : y;
        wrong += px(100 + x, y) != px(sx, 256 + sy);
      }
    EXPECT_EQ(wrong, 0) << "flips " << c.flips;
  }
  // The coordinate runs down from u and wraps: u 3 mirrored reads texels 3, 2, 1, 0, then 255.
  gp0({0xE1000000u | page15 | (1u << 12)});
  px(255, 256) = 0x7777;
  gp0({0x65000000u, xy(200, 0), 3u, (1u << 16) | 5u});
  EXPECT_EQ(px(200, 0), px(3, 256));
  EXPECT_EQ(px(203, 0), px(0, 256));
  EXPECT_EQ(px(204, 0), 0x7777);
  // Polygons are never flipped.
  gp0({0x2D000000u, xy(300, 0), 0, xy(304, 0), (page15 << 16) | 4u, xy(300, 1), 1u << 8, xy(304, 1), 0x0104u});
  EXPECT_EQ(px(300, 0), px(0, 256));
}

TEST_F(Soft, RectanglesClipAndEmptySizesDrawNothing) {
  sw_set_draw_area(10, 10, 20, 20);
  sw_draw_flat_rect(5, 5, 10, 10, 0x7FFF);
  EXPECT_EQ(count_nonzero(0, 0, 30, 30), 25);
  sw_draw_flat_rect(12, 12, 0, 4, 0x7FFF);
  sw_draw_flat_rect(12, 12, 4, -1, 0x7FFF);
  EXPECT_EQ(count_nonzero(0, 0, 30, 30), 25);
}

// ---- Pixel rules ----

TEST_F(Soft, BlendModes) {
  struct Case { int mode, b, f, out; } cases[] = {
      {0, 10, 20, 15}, {1, 20, 20, 31}, {1, 3, 4, 7}, {2, 3, 10, 0}, {2, 10, 3, 7}, {3, 30, 31, 31}, {3, 4, 8, 6}};
  for (const auto& c : cases) {
    px(0, 0) = rgb(c.b, c.b, c.b);
    sw_set_draw_mode(1, c.mode);
    sw_draw_flat_rect(0, 0, 1, 1, rgb(c.f, c.f, c.f));
    EXPECT_EQ(px(0, 0), rgb(c.out, c.out, c.out)) << "mode " << c.mode;
  }
}

TEST_F(Soft, MaskBits) {
  px(0, 0) = 0x8000;
  vram_dirty_enable(1);
  vram_dirty_clear();
  sw_set_mask_bits(0, 1);
  sw_draw_flat_rect(0, 0, 2, 1, 0x001F);
  EXPECT_EQ(px(0, 0), 0x8000);
  EXPECT_EQ(px(1, 0), 0x001F);
  sw_draw_flat_rect(0, 3, 1, 1, 0x001F);
  EXPECT_EQ(vram_dirty_count(), 2);  // lines 0 and 3; the kept pixel marked nothing by itself
  vram_dirty_clear();
  sw_draw_flat_rect(0, 0, 1, 1, 0x001F);
  EXPECT_EQ(vram_dirty_count(), 0);
  sw_set_mask_bits(1, 0);
  sw_draw_flat_rect(4, 0, 1, 1, 0x001F);
  EXPECT_EQ(px(4, 0), 0x801F);
  vram_dirty_enable(0);
}

// A triangle marks the VRAM line of each row it writes a pixel on, and no other: rows the mask
// test keeps whole mark nothing, a row with one pixel free is marked.
TEST_F(Soft, TriangleMarksOnlyTheLinesItWrites) {
  vram_dirty_enable(1);
  vram_dirty_clear();
  sw_draw_shaded_triangle(0, 0, c24(200, 40, 90), 12, 0, c24(10, 250, 30), 0, 12, c24(90, 90, 250));
  EXPECT_EQ(vram_dirty_count(), 12);  // rows 0-11, spans 12 down to 1 pixel
  for (int x = 0; x < 16; ++x) px(x, 2) = px(x, 5) = px(x + 1, 7) = 0x8000;
  vram_dirty_clear();
  sw_set_mask_bits(0, 1);
  sw_draw_shaded_triangle(0, 0, c24(20, 40, 90), 12, 0, c24(10, 20, 30), 0, 12, c24(90, 9, 25));
  EXPECT_EQ(vram_dirty_count(), 10);
  EXPECT_EQ(px(3, 2), 0x8000);
  EXPECT_NE(px(0, 7), 0x8000);
  sw_set_mask_bits(0, 0);
  vram_dirty_enable(0);
}

// ---- Texels ----

TEST_F(Soft, TexelFetchDepthsPalettesAndWrap) {
  // 4-bit page at x 64: the word at column 65 holds indexes for u = 4..7.
  px(65, 0) = 0x4321;
  for (int i = 0; i < 16; ++i) px(320 + i, 500) = static_cast<uint16_t>(0x100 + i);
  const unsigned page4 = 1;  // x 64, 4-bit
  EXPECT_EQ(sw_fetch_texel(5, 0, page4, 320, 500), 0x102);
  EXPECT_EQ(sw_fetch_texel(7, 0, page4, 320, 500), 0x104);
  // 8-bit: the high byte of column 66 for u = 5.
  px(66, 0) = 0x0900;
  EXPECT_EQ(sw_fetch_texel(5, 0, 1 | (1 << 7), 320, 500), 0x109);
  // 15-bit page at x 960 wraps to column 191.
  px(191, 256 + 3) = 0x7ABC;
  EXPECT_EQ(sw_fetch_texel(255, 3, 15 | (1 << 4) | (2 << 7), 0, 0), 0x7ABC);
}

TEST_F(Soft, TextureWindow) {
  for (int x = 0; x < 32; ++x) px(x, 0) = static_cast<uint16_t>(x + 1);
  sw_set_texture_window(1 | (1 << 10));  // mask x 1, offset x 1
  const unsigned page15 = 2 << 7;
  EXPECT_EQ(sw_fetch_texel(0, 0, page15, 0, 0), 9);
  EXPECT_EQ(sw_fetch_texel(15, 0, page15, 0, 0), 16);
  EXPECT_EQ(sw_fetch_texel(16, 0, page15, 0, 0), 25);
}

TEST_F(Soft, ModulationTransparencyAndSemiTexels) {
  const unsigned page15 = 2 << 7;
  px(0, 300) = rgb(16, 31, 8);
  px(1, 300) = 0x0000;                   // transparent
  px(2, 300) = 0x8000;                   // black with the mask bit: drawn
  px(3, 300) = rgb(4, 4, 4);             // no bit 15: opaque even when semi-transparent
  px(4, 300) = static_cast<uint16_t>(0x8000 | rgb(4, 4, 4));
  for (int x = 0; x < 5; ++x) px(x, 10) = rgb(8, 8, 8);
  sw_set_draw_mode(1, 1);
  sw_set_modulation(255, 128, 64, 0);
  sw_draw_textured_rect(0, 10, 5, 1, 0, 44, 0, 0, static_cast<int>(page15 | 1 << 4));
  EXPECT_EQ(px(0, 10), rgb(31, 31, 4));  // (16*31)>>4 = 31, 31 neutral, (8*8)>>4 = 4
  EXPECT_EQ(px(1, 10), rgb(8, 8, 8));
  EXPECT_EQ(px(2, 10), 0x8000 | rgb(8, 8, 8));        // blended add of black, bit 15 kept
  EXPECT_EQ(px(3, 10), rgb(7, 4, 2));                 // opaque, modulated
  EXPECT_EQ(px(4, 10), 0x8000 | rgb(15, 12, 10));     // blended: 8 + modulated
}

TEST_F(Soft, TexturedRectWrapsAndScaledRectMirrors) {
  const int page15 = (2 << 7) | (1 << 4);  // page y 256
  for (int x = 0; x < 256; ++x) px(x, 256) = static_cast<uint16_t>(x + 1);
  sw_set_modulation(128, 128, 128, 1);
  sw_draw_textured_rect(0, 0, 16, 1, 250, 0, 0, 0, page15);
  EXPECT_EQ(px(5, 0), 256);
  EXPECT_EQ(px(6, 0), 1);  // u wrapped to 0
  sw_draw_scaled_textured_rect(0, 1, 32, 1, 0, 0, 16, 0, 0, 0, page15);
  EXPECT_EQ(px(0, 1), 1);
  EXPECT_EQ(px(1, 1), 1);
  EXPECT_EQ(px(2, 1), 2);
  sw_draw_scaled_textured_rect(0, 2, 32, 1, 16, 0, 0, 0, 0, 0, page15);
  EXPECT_EQ(px(0, 2), 17);
  EXPECT_EQ(px(1, 2), 17);
  EXPECT_EQ(px(2, 2), 16);
}

TEST_F(Soft, TexturedTriangleAffineAndPerspectiveAgree) {
  const int page15 = (2 << 7) | (1 << 4);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) px(x, 256 + y) = static_cast<uint16_t>(1 + x + 32 * y);
  sw_set_modulation(128, 128, 128, 1);
  sw_draw_textured_triangle(100, 0, 0, 0, 132, 0, 31, 0, 100, 32, 0, 31, 0, 0, page15);
  std::vector<uint16_t> affine(vram + 0, vram + 32 * 1024);
  for (int y = 0; y < 32; ++y)
    for (int x = 100; x < 132; ++x) px(x, y) = 0;
  sw_set_perspective_weights(1, 1.0f, 1.0f, 1.0f);
  sw_draw_textured_triangle(100, 0, 0, 0, 132, 0, 31, 0, 100, 32, 0, 31, 0, 0, page15);
  EXPECT_EQ(std::vector<uint16_t>(vram, vram + 32 * 1024), affine);
  EXPECT_EQ(px(100, 0), 1);
}

TEST_F(Soft, CollinearTexturedTriangleDrawsNothingAndDropsSubpixels) {
  sw_set_pgxp_vertices(1, 0, 0, 0, 0, 0, 0);
  sw_draw_textured_triangle(0, 0, 0, 0, 5, 5, 0, 0, 10, 10, 0, 0, 0, 0, 2 << 7);
  EXPECT_EQ(g_sw.pgxp_valid, 0);
}

// ---- Transfers and display ----

TEST_F(Soft, FillWrapsAndIgnoresDrawAreaAndMask) {
  sw_set_draw_area(0, 0, 0, 0);
  sw_set_mask_bits(1, 1);
  px(1021, 7) = 0x8000;
  vram_dirty_enable(1);
  vram_dirty_clear();
  sw_fill_rect(1020, 7, 8, 2, 0x1111);
  for (int x : {1020, 1021, 1023, 0, 3}) EXPECT_EQ(px(x, 7), 0x1111) << x;
  EXPECT_EQ(px(4, 7), 0);
  EXPECT_EQ(vram_dirty_count(), 2);
  vram_dirty_enable(0);
}

TEST_F(Soft, CopyRowsInOrderAndAppliesMaskRules) {
  for (int x = 0; x < 4; ++x) px(x, 0) = static_cast<uint16_t>(x + 1);
  sw_copy_rect(0, 0, 0, 1, 4, 3);  // overlapping downward: repeats row 0
  for (int y = 1; y <= 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(px(x, y), x + 1);
  sw_set_mask_bits(1, 0);
  sw_copy_rect(0, 0, 10, 0, 2, 1);
  EXPECT_EQ(px(10, 0), 0x8001);
  sw_set_mask_bits(0, 1);
  px(20, 0) = 0x8000;
  sw_copy_rect(0, 0, 20, 0, 2, 1);
  EXPECT_EQ(px(20, 0), 0x8000);
  EXPECT_EQ(px(21, 0), 2);
}

TEST_F(Soft, RenderDisplayExpandsChannels) {
  px(0, 0) = 0x7FFF;
  px(1, 0) = 0x0001;
  px(2, 0) = 0x8000;
  uint32_t out[3];
  EXPECT_EQ(sw_render_display(out, sizeof out, 0, 0, 3, 1), 3);
  EXPECT_EQ(out[0], 0xFFFFFFFFu);
  EXPECT_EQ(out[1], 0xFF080000u);
  EXPECT_EQ(out[2], 0xFF000000u);
}

TEST_F(Soft, SupersamplingBuffer) {
  struct Case { int n, scale, w, h; bool buffer; } cases[] = {
      {3, 3, 3072, 1536, true}, {9, 4, 4096, 2048, true}, {0, 1, 1024, 512, false}, {1, 1, 1024, 512, false}};
  for (const auto& c : cases) {
    sw_set_scale(c.n);
    EXPECT_EQ(sw_get_scale(), c.scale);
    EXPECT_EQ(g_sw.hires_width, c.w);
    EXPECT_EQ(g_sw.hires_height, c.h);
    EXPECT_EQ(g_sw.hires != nullptr, c.buffer);
  }
  sw_set_scale(2);
  std::vector<uint16_t> img(1024 * 512);
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint16_t>(i * 7);
  sw_upload_rect(0, 0, 1024, 512, img.data());
  EXPECT_EQ(g_sw.hires[(2 * 3 + 1) * 2048 + 2 * 5], img[3 * 1024 + 5]);
  sw_draw_flat_triangle(0, 0, 4, 0, 0, 4, 0x7FFF);
  int n = 0;
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) n += g_sw.hires[y * 2048 + x] == 0x7FFF;
  EXPECT_EQ(n, 36);  // the 8-pixel triangle at scale 2: 8+7+...+1
  std::vector<uint32_t> out(640 * 480);
  EXPECT_EQ(sw_render_display_hires(out.data(), 640 * 4, 0, 0, 320, 240), 307200);
  sw_set_scale(1);
}

// ---- Colour profiles ----

TEST(DisplayProfile, TablesAndReaders) {
  int id = -1;
  EXPECT_EQ(display_profile_parse("crt", &id), 1);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(display_profile_parse("Crt", &id), 0);
  EXPECT_EQ(display_profile_parse(nullptr, &id), 0);
  DisplayProfileRequest crt{1, -1.0, 0};
  DisplayColorProfile* t = display_profile_build_lut(&crt);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(display_profile_is_identity(t), 0);
  uint8_t r, g, b;
  display_profile_lookup(t, 0, &r, &g, &b);
  EXPECT_EQ(r, 13);
  EXPECT_EQ(g, 13);
  EXPECT_EQ(b, 13);
  display_profile_free(t);
  DisplayProfileRequest raw{0, -1.0, 0};
  t = display_profile_build_lut(&raw);
  EXPECT_EQ(display_profile_is_identity(t), 1);
  display_profile_lookup(t, 0x8001, &r, &g, &b);
  EXPECT_EQ(r, 8);
  display_profile_free(t);

  gpu_reset(1);
  get_vram_shadow()[0] = 0x7FFF;
  display_profile_select(9);  // out of range: raw
  DisplayOrigin d{0, 0, 0};
  EXPECT_EQ(read_display_pixel(&d, 0, 0), 0xFFF8F8F8u);
}

TEST_F(Soft, TwentyFourBitReaderWrapsWithinTheRow) {
  // Row 3: bytes 2046, 2047 (word 1023) then 0, 1, 2, 3 (words 0 and 1).
  px(1023, 3) = 0xBBAA;
  px(0, 3) = 0xDDCC;
  px(1, 3) = 0xFFEE;
  DisplayOrigin d{1023, 0, 1};
  EXPECT_EQ(read_display_pixel(&d, 0, 3), 0xFFAABBCCu);
  EXPECT_EQ(read_display_pixel(&d, 1, 3), 0xFFDDEEFFu);
  DisplayOrigin left{0, 3, 1};
  EXPECT_EQ(read_display_pixel(&left, 682, 0), 0xFFAABBCCu);  // bytes 2046, 2047, 0
}

// ---- State load ----

// The renderer draws the frame after a load with the loaded mask bits and texture window.
TEST_F(Soft, LoadedStateDrawsLikeTheSavingRun) {
  const std::vector<uint16_t> saved = gpu_state_load::frame(false);
  EXPECT_EQ(gpu_state_load::differing(saved, gpu_state_load::frame(true)), 0);
}
