// Software renderer: native-wide buffers (W 400, margin 40, key 0) drawn through the GP0 port at
// supersampling 1 and 2.
#include <gtest/gtest.h>

#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/soft_renderer.h"
#include "gpu/ws_services.h"

namespace {

constexpr int kW = 400, kM = 40;

class SoftWide : public ::testing::TestWithParam<int> {
 public:
  void SetUp() override {
    renderer_select(0);
    gpu_reset(1);
    gpu_ws_settings_reset();
    s = GetParam();
    sw_set_scale(s);
    for (uint32_t w : {0xE3000000u, 0xE4000000u | (511u << 10) | 1023u}) gpu_gp0_write(w);
    sw_wide_set_size(kW, kM);
    sw_wide_set_params(1, 0, 0, 0);
    ASSERT_EQ(sw_wide_select(0), 1);
  }
  void TearDown() override {
    sw_wide_set_size(0, 0);
    sw_set_scale(1);
    gpu_ws_settings_reset();
    ws_mode_reset();
    ws_set_phase_backdrop(0);
    ws_place_reset();
  }
  // Mode 2 for the backdrop answers; the wide surface of this fixture is put back afterwards (the mode
  // change pushes the layer's own surfaces).
  void native_wide_mode() {
    ws_set_mode(16, 9, 0, 0, 2);
    sw_wide_set_size(kW, kM);
    sw_wide_set_params(1, 0, 0, 0);
    ASSERT_EQ(sw_wide_select(0), 1);
  }
  // The wide buffer of key 0 as 32-bit pixels.
  std::vector<uint32_t> dump() {
    std::vector<uint32_t> out(static_cast<size_t>(s * kW) * 512 * s);
    int w = 0, h = 0;
    EXPECT_EQ(sw_wide_dump_full(out.data(), static_cast<int>(out.size()), &w, &h, 0), s * kW * 512 * s);
    EXPECT_EQ(w, s * kW);
    EXPECT_EQ(h, 512 * s);
    return out;
  }
  // Lit columns of one native row of the dump (first and last, -1 when none).
  std::pair<int, int> lit(const std::vector<uint32_t>& d, int row) {
    int first = -1, last = -1;
    for (int c = 0; c < s * kW; ++c)
      if (d[static_cast<size_t>(row * s) * s * kW + c] != 0xFF000000u) {
        if (first < 0) first = c;
        last = c;
      }
    return {first, last};
  }
  static void gp0(std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) gpu_gp0_write(w);
  }
  int s = 1;
};

TEST_P(SoftWide, VramXOfTheKeyLandsAtTheMargin) {
  gp0({0x20FFFFFFu, 0, 10u << 16, 10u});  // triangle (0,0), (0,10), (10,0)
  const auto d = dump();
  EXPECT_EQ(lit(d, 1).first, kM * s);
}

TEST_P(SoftWide, LinesAreShiftedNeverWidened) {
  native_wide_mode();
  ws_set_phase_backdrop(1);  // every draw of a frame without polygons is a backdrop
  gp0({0x40FFFFFFu, 30u << 16, (30u << 16) | 9u});
  EXPECT_EQ(lit(dump(), 30), std::make_pair(s * kM, s * (kM + 10) - 1));
}

TEST_P(SoftWide, FullWidthFlatRectangleClearsTheWholeWideRow) {
  gp0({0x60FFFFFFu, 4u << 16, (2u << 16) | 320u});
  EXPECT_EQ(lit(dump(), 4), std::make_pair(0, s * kW - 1));
  // A narrower one is only shifted.
  gp0({0x60FFFFFFu, (8u << 16) | 10u, (2u << 16) | 20u});
  EXPECT_EQ(lit(dump(), 8), std::make_pair(s * (10 + kM), s * (30 + kM) - 1));
}

TEST_P(SoftWide, TaggedBackdropSpriteIsStretchedOverTheWholeBuffer) {
  native_wide_mode();
  ws_set_phase_backdrop(1);  // every draw of a frame without polygons is a backdrop
  gp0({0x02FFFFFFu, 512u, (16u << 16) | 256u});  // a 15-bit texture of white texels at page 8
  gp0({0xE1000000u | 8u | (2u << 7)});
  gp0({0x64808080u, 20u << 16, 0, (4u << 16) | 320u});
  EXPECT_EQ(lit(dump(), 21), std::make_pair(0, s * kW - 1));
}

INSTANTIATE_TEST_SUITE_P(Scale, SoftWide, ::testing::Values(1, 2));

TEST(SoftWideSet, FifthKeyGetsNoBufferUntilTheWidthChanges) {
  sw_set_scale(1);
  sw_wide_set_size(kW, kM);
  for (int key : {0, 320, 640, 700}) EXPECT_EQ(sw_wide_select(key), 1) << key;
  EXPECT_EQ(sw_wide_select(900), 0);
  sw_wide_fill_rows(900, 0, 1, 0x7FFF);  // no buffer for it either
  uint32_t row[kW];
  EXPECT_EQ(sw_render_wide_display(row, sizeof row, 900, 0, 1), 0);
  sw_wide_set_size(kW + 8, kM);  // a new width frees all four
  EXPECT_EQ(sw_wide_select(900), 1);
  sw_wide_set_size(0, 0);
}

TEST(SoftWideSet, DisplayRepeatsTheEdgeRowAndDumpNeedsRoom) {
  sw_set_scale(1);
  sw_wide_set_size(kW, kM);
  sw_wide_fill_rows(0, 0, 1, 0x001F);
  sw_wide_fill_rows(0, 1, 1, 0x7C00);
  std::vector<uint32_t> out(2 * kW);
  EXPECT_EQ(sw_render_wide_display(out.data(), kW * 4, 0, -1, 2), 2 * kW);
  EXPECT_EQ(out[0], 0xFFFF0000u);       // row -1 repeats row 0 (red)
  EXPECT_EQ(out[kW + 5], 0xFFFF0000u);  // row 0
  sw_wide_fill_margins(0, 2, 1, 0x03E0, 2);
  EXPECT_EQ(sw_render_wide_display(out.data(), kW * 4, 0, 2, 1), kW);
  EXPECT_EQ(out[kW - kM], 0xFF00FF00u);
  EXPECT_EQ(out[kW - kM - 1], 0xFF000000u);
  int w = -5, h = -5;
  EXPECT_EQ(sw_wide_dump_full(out.data(), static_cast<int>(out.size()), &w, &h, 0), 0);
  EXPECT_EQ(w, -5);
  EXPECT_EQ(h, -5);
  // A wide rectangle from the selected buffer onto itself draws nothing.
  ASSERT_EQ(sw_wide_select(0), 1);
  sw_draw_wide_rect(0, 0, 0, 0, 4, 8, 1, 128, 128, 128, 1, -1);
  EXPECT_EQ(sw_render_wide_display(out.data(), kW * 4, 0, 4, 1), kW);
  EXPECT_EQ(out[kM], 0xFF000000u);
  sw_wide_set_size(0, 0);
}

}  // namespace
