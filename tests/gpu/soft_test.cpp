// Software renderer pixel rules and rasterisers, checked against hand-computed VRAM.
#include <gtest/gtest.h>

#include <vector>

#include "gpu/display_profile.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/soft_renderer.h"
#include "gpu/vram_dirty.h"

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
  uint16_t& px(int x, int y) { return vram[(y & 511) * 1024 + (x & 1023)]; }
  int count_nonzero(int x0, int y0, int w, int h) {
    int n = 0;
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) n += px(x, y) != 0;
    return n;
  }
};

uint16_t rgb(int r, int g, int b) { return static_cast<uint16_t>(r | (g << 5) | (b << 10)); }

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

TEST_F(Soft, GouraudSpanTruncates) {
  sw_draw_shaded_triangle(0, 0, rgb(0, 0, 0), 4, 0, rgb(31, 0, 0), 0, 4, rgb(0, 0, 0));
  EXPECT_EQ(px(0, 0), 0);
  EXPECT_EQ(px(1, 0), 7);
  EXPECT_EQ(px(2, 0), 15);
  EXPECT_EQ(px(3, 0), 23);
}

TEST_F(Soft, SpanClippedOnTheLeftKeepsItsGradient) {
  sw_set_draw_area(2, 0, 1023, 511);
  sw_draw_shaded_triangle(0, 0, rgb(0, 0, 0), 4, 0, rgb(31, 0, 0), 0, 4, rgb(0, 0, 0));
  EXPECT_EQ(px(1, 0), 0);
  EXPECT_EQ(px(2, 0), 15);
}

TEST_F(Soft, LinesPlotBothEndsAndStepGouraud) {
  sw_draw_shaded_line(0, 0, rgb(0, 0, 0), 3, 1, rgb(31, 0, 0));
  EXPECT_EQ(px(0, 0), 0);  // colour 0 at the start
  EXPECT_EQ(px(1, 0), 10);
  EXPECT_EQ(px(2, 1), 20);
  EXPECT_EQ(px(3, 1), 31);
  EXPECT_EQ(px(2, 0), 0);
  EXPECT_EQ(px(1, 1), 0);
  sw_draw_flat_line(5, 5, 5, 5, 0x1234);
  EXPECT_EQ(px(5, 5), 0x1234);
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
  DisplayOrigin wide{1023, 0, 1};
  EXPECT_EQ(read_display_pixel(&wide, 0, 0), 0xFF000000u);  // 24-bit at X origin 1023: black
}
