// Display geometry from the GPU display registers.
#include "geometry/display_geometry.h"

#include <gtest/gtest.h>

#include <cstring>

#include "gpu/gpu_state.h"

namespace {

// Baseline the register tests vary: X2 - X1 is 0xA00 = 2560 clocks, which at 8 clocks a pixel
// gives 320, and Y2 - Y1 is 240 lines. Fields not set here, such as pal, vres and depth24, are
// zero.
DisplayRegisters ntsc320() {
  DisplayRegisters r{};
  r.hres1 = 1;
  r.x1 = 0x260;
  r.x2 = 0xC60;
  r.y1 = 16;
  r.y2 = 256;
  return r;
}

DisplayGeometry geom(const DisplayRegisters& r) {
  DisplayGeometry g;
  // With this fill a field the conversion leaves unwritten reads as 0xCCCCCCCC, so it cannot pass
  // for one of the expected zeros.
  std::memset(&g, 0xCC, sizeof g);
  display_geometry_from_registers(r, &g);
  return g;
}

TEST(DisplayGeometry, StandardNtsc320) {
  DisplayRegisters r = ntsc320();
  r.display_x = 512;
  r.display_y = 256;
  DisplayGeometry g = geom(r);
  EXPECT_EQ(g.display_x, 512u);
  EXPECT_EQ(g.display_y, 256u);
  EXPECT_EQ(g.width, 320u);
  EXPECT_EQ(g.height, 240u);
  EXPECT_EQ(g.frame_height, 240u);
  EXPECT_EQ(g.frame_top, 0u);
  EXPECT_EQ(g.cut_top, 0u);
  EXPECT_EQ(g.screen_offset_y, 0);
  EXPECT_EQ(g.depth24, 0u);
  EXPECT_EQ(g.disabled, 0u);
}

// Expected width is the clock span over the clocks per pixel, plus 2, cut down to a multiple of 4
// and held to 4..640. Six pixels give 6 + 2 = 8, five give 7 and so 4; the last row's 4000 / 4 =
// 1000 becomes 640.
TEST(DisplayGeometry, Width) {
  struct { uint32_t hres1, hres2, x1, x2, width; } cases[] = {
      {1, 0, 0x260, 0xC60, 320},
      {0, 0, 0x260, 0xC60, 256},   // 2560 / 10 + 2 = 258 -> 256
      {2, 0, 0x260, 0xC60, 512},
      {3, 0, 0x260, 0xC60, 640},
      {0, 1, 0x260, 0xC60, 364},   // 368 mode: 2560 / 7 + 2 = 367 -> 364
      {0, 0, 5, 5, 256},           // X1 >= X2: nominal width
      {1, 0, 9, 3, 320},
      {2, 0, 9, 3, 512},
      {3, 0, 9, 3, 640},
      {1, 1, 9, 3, 368},           // 368 mode wins over resolution 1
      {1, 0, 100, 101, 4},         // less than one pixel: never 0
      {1, 0, 100, 100 + 8 * 5, 4}, // five pixels still 4
      {1, 0, 100, 100 + 8 * 6, 8},
      {3, 0, 0, 4000, 640},        // wider than 640 is cut
  };
  for (auto c : cases) {
    DisplayRegisters r = ntsc320();
    r.hres1 = c.hres1;
    r.hres2 = c.hres2;
    r.x1 = c.x1;
    r.x2 = c.x2;
    EXPECT_EQ(geom(r).width, c.width) << c.hres1 << "/" << c.hres2 << " " << c.x1 << ".." << c.x2;
  }
}

// A reversed or empty range falls back to 240 lines, while an ordered range outside the visible
// lines gives 0, so the two cases must stay apart. The offset says how far the middle of the
// clamped range lies from the middle of the screen.
TEST(DisplayGeometry, Vertical15Bit) {
  struct { uint32_t pal, vres, y1, y2, height; int32_t offset; } cases[] = {
      {1, 0, 20, 308, 288, 1},     // (20 + 308 - 326) / 2
      {0, 0, 16, 256, 240, 0},
      {0, 1, 16, 256, 480, 0},     // 480-line mode doubles
      {1, 1, 20, 308, 512, 2},     // 576 doubled lines capped at 512; offset doubled
      {0, 0, 100, 50, 240, 0},     // Y1 >= Y2: 240 whatever the standard
      {1, 0, 100, 100, 240, 0},
      {1, 1, 100, 50, 480, 0},
      {0, 0, 300, 400, 0, 0},      // wholly below the visible range
      {0, 0, 0, 10, 0, 0},         // wholly above it
      {0, 0, 0, 300, 240, 0},      // clamped to 16..256
      {0, 0, 40, 259, 216, 12},    // Y2 clamped to 256: (40 + 256 - 272) / 2
      {0, 0, 17, 20, 3, -117},     // (17 + 20 - 272) / 2 = -117.5 -> -117 (toward zero)
  };
  for (auto c : cases) {
    DisplayRegisters r = ntsc320();
    r.pal = c.pal;
    r.vres = c.vres;
    r.y1 = c.y1;
    r.y2 = c.y2;
    DisplayGeometry g = geom(r);
    EXPECT_EQ(g.height, c.height) << c.pal << c.vres << " " << c.y1 << ".." << c.y2;
    EXPECT_EQ(g.frame_height, c.height);
    EXPECT_EQ(g.frame_top, 0u);
    EXPECT_EQ(g.cut_top, 0u);
    EXPECT_EQ(g.screen_offset_y, c.offset) << c.y1 << ".." << c.y2;
  }
}

// Here the picture sits in a frame of full height: frame_top counts the blank lines above it,
// cut_top the lines lost off its top. For 26..256 that is 26 - 16 = 10 blank lines plus 230 of
// picture, 240 in all. The doubled PAL row gives 20 + 556 = 576, so the 512 cap of the 15-bit case
// does not apply.
TEST(DisplayGeometry, Vertical24Bit) {
  struct { uint32_t pal, vres, y1, y2, height, frame_height, frame_top, cut_top; } cases[] = {
      {0, 0, 10, 256, 240, 240, 0, 6},      // starts 6 lines above scanline 16
      {0, 0, 26, 256, 230, 240, 10, 0},
      {1, 0, 20, 308, 288, 288, 0, 0},
      {0, 1, 10, 256, 480, 480, 0, 12},     // 480-line row, top and cut doubled
      {1, 1, 30, 308, 556, 576, 20, 0},
      {0, 0, 300, 400, 0, 240, 0, 0},       // unusable range
  };
  for (auto c : cases) {
    DisplayRegisters r = ntsc320();
    r.depth24 = 1;
    r.pal = c.pal;
    r.vres = c.vres;
    r.y1 = c.y1;
    r.y2 = c.y2;
    DisplayGeometry g = geom(r);
    EXPECT_EQ(g.depth24, 1u);
    EXPECT_EQ(g.height, c.height) << c.y1 << ".." << c.y2;
    EXPECT_EQ(g.frame_height, c.frame_height) << c.y1 << ".." << c.y2;
    EXPECT_EQ(g.frame_top, c.frame_top) << c.y1 << ".." << c.y2;
    EXPECT_EQ(g.cut_top, c.cut_top) << c.y1 << ".." << c.y2;
  }
}

// Both ranges are unusable (X1 = X2, Y1 > Y2), so the flags must survive the fallbacks on both
// axes.
TEST(DisplayGeometry, FlagsReportedWhateverTheRanges) {
  DisplayRegisters r = ntsc320();
  r.disabled = 1;
  r.depth24 = 1;
  r.y1 = 500;
  r.y2 = 2;
  r.x1 = 7;
  r.x2 = 7;
  DisplayGeometry g = geom(r);
  EXPECT_EQ(g.disabled, 1u);
  EXPECT_EQ(g.depth24, 1u);
}

TEST(DisplayGeometry, ReadsTheGpuState) {
  // g_gpu is shared by the whole process, so it is copied here and put back before the checks. The
  // PAL range 20..308 at 15 bits must give the same 288 lines and offset 1 as the register table
  // above.
  GpuState saved = g_gpu;
  g_gpu.display_area_x = 320;
  g_gpu.display_area_y = 16;
  g_gpu.h_display_x1 = 0x260;
  g_gpu.h_display_x2 = 0xC60;
  g_gpu.v_display_y1 = 20;
  g_gpu.v_display_y2 = 308;
  g_gpu.hres1 = 1;
  g_gpu.hres2 = 0;
  g_gpu.vres = 0;
  g_gpu.video_mode = 1;
  g_gpu.display_depth = 0;
  g_gpu.display_disabled = 1;
  DisplayGeometry g;
  get_display_geometry(&g);
  g_gpu = saved;
  EXPECT_EQ(g.display_x, 320u);
  EXPECT_EQ(g.display_y, 16u);
  EXPECT_EQ(g.width, 320u);
  EXPECT_EQ(g.height, 288u);
  EXPECT_EQ(g.screen_offset_y, 1);
  EXPECT_EQ(g.disabled, 1u);
}

}  // namespace
