// Packet-level widescreen probes: backdrop coverage of native-wide frames, margin fill and wide
// parameters, overhang marks and the split-screen repeat, with the widescreen layer set up by the
// test (mode and aspect, display width, split view).
#include "core/bus.h"
#include "gpu/display_list.h"
#include "gpu/gpu_introspect.h"
#include "gpu/packet_probes.h"
#include "gpu/ws_services.h"
#include "gpu_fixture.h"

namespace {

class Probes : public GpuFrontEnd {
 public:
  void SetUp() override {
    GpuFrontEnd::SetUp();
    gpu_ws_settings_reset();
    gpu_probes_reset();
    gpu_gp1_write(0x08000001u);  // 320 x 240 NTSC picture
    gpu_gp1_write(0x06C60260u);
    gpu_gp1_write(0x07040010u);
    gpu_set_frame_number(10);
    g_recorded.clear();
  }
  void TearDown() override {
    gpu_ws_settings_reset();
    g_list.item_count = 0;
    GpuFrontEnd::TearDown();
  }
  // Native wide, W = 320, e = 40 (aspect 133:80).
  static void native_wide() {
    ws_gameplay_title(2, 133, 80);
    gpu_gp1_write(gp1_width(320));
  }
  // 16 x 16 textured sprites over [x0, x1) x [0, 240).
  static void tiles(int x0, int x1) {
    for (int y = 0; y < 240; y += 16)
      for (int x = x0; x < x1; x += 16) send({0x7C808080u, xy(x, y), 0});
  }
  static void polygon() { send({0x20FFFFFFu, xy(0, 0), xy(10, 0), xy(0, 10)}); }
};

TEST_F(Probes, BackdropCoverageOfTheMargins) {
  native_wide();
  struct Case { int x0, x1, full, is_short, canon, left, right; } cases[] = {
      {0, 320, 1, 1, 100, 0, 0},      // the 4:3 picture only: falls short of both margins
      {-40, 360, 1, 0, 100, 100, 100},  // margins covered too
      {0, 272, 0, 0, 85, 0, 0},       // 85 % of the picture
  };
  uint32_t frame = 10;
  for (const auto& c : cases) {
    gpu_set_frame_number(frame += 20);
    tiles(c.x0, c.x1);
    polygon();  // the first polygon closes the grid and evaluates it
    const BackdropResults& r = g_probes.grid.res;
    EXPECT_EQ(r.eval_frame, static_cast<int>(frame)) << c.x0 << ".." << c.x1;
    EXPECT_EQ(r.full, c.full) << c.x0 << ".." << c.x1;
    EXPECT_EQ(r.is_short, c.is_short) << c.x0 << ".." << c.x1;
    EXPECT_EQ(r.canon_pct, c.canon) << c.x0 << ".." << c.x1;
    EXPECT_EQ(r.left_pct, c.left) << c.x0 << ".." << c.x1;
    EXPECT_EQ(r.right_pct, c.right) << c.x0 << ".." << c.x1;
  }
}

TEST_F(Probes, SecondShortFrameSetsTheVeto) {
  native_wide();
  gpu_set_frame_number(100);
  tiles(0, 320);
  polygon();
  EXPECT_EQ(g_probes.grid.res.is_short, 1);
  EXPECT_EQ(gpu_backdrop_veto(), 0);
  gpu_set_frame_number(101);
  tiles(0, 320);
  polygon();
  EXPECT_EQ(g_probes.grid.res.evaluations, 2u);
  EXPECT_EQ(gpu_backdrop_veto(), 1);
  gpu_set_frame_number(108);  // more than 6 frames after the last short frame
  EXPECT_EQ(gpu_backdrop_veto(), 0);
}

TEST_F(Probes, MarginFillAndWideParametersOnlyUpTo384Columns) {
  native_wide();
  g_gpu_ws.vb_window_size = 0x1000;  // a guest vertex-buffer window is recorded
  g_gpu_ws.split_columns_complete = 1;
  g_gpu_ws.split_columns[0] = 1;
  g_gpu.display_area_history[0] = 0;
  g_gpu.display_area_history_count = 1;
  struct Case { int W; size_t fills; int enabled; } cases[] = {{320, 1, 1}, {400, 0, 0}};
  for (const auto& c : cases) {
    gpu_probes_reset();
    gpu_gp1_write(gp1_width(c.W));
    g_recorded.clear();
    polygon();
    EXPECT_EQ(recorded("wide_fill_margins").size(), c.fills) << c.W;
    ASSERT_FALSE(recorded("wide_set_params").empty());
    EXPECT_EQ(recorded("wide_set_params").back().args[0], c.enabled) << c.W;
  }
  // The rows of a line are filled once per generation.
  gpu_probes_reset();
  gpu_gp1_write(gp1_width(320));
  g_recorded.clear();
  polygon();
  polygon();
  EXPECT_EQ(recorded("wide_fill_margins").size(), 1u);
}

TEST_F(Probes, OverhangingPolygonsMarkTheFrame) {
  auto four_overhanging = [] {
    for (int i = 0; i < 4; ++i) send({0x20FFFFFFu, xy(-60, 0), xy(-30, 0), xy(-40, 10)});
  };
  gpu_set_frame_number(50);
  four_overhanging();
  EXPECT_EQ(g_probes.ovh_recorded_frame, 50);
  EXPECT_NE(g_probes.last_ovh_frame, 50);
  gpu_set_frame_number(51);
  four_overhanging();
  EXPECT_EQ(g_probes.last_ovh_frame, 51);
  EXPECT_EQ(g_probes.ovh_prims, 4);
  send({0x30FF0000u, xy(0, 0), 0, xy(10, 0), 0, xy(0, 10)});
  EXPECT_EQ(g_probes.last_3d_frame, 51u);
}

// The activity test and the veto of the decision follow what the probes saw in the frames drawn.
TEST_F(Probes, OverhangKeepsTheFrameWideAndAShortBackdropVetoesIt) {
  ws_set_mode(133, 80, 0, 0, 2);
  gpu_gp1_write(gp1_width(320));
  auto at = [](uint32_t f) {
    gpu_set_frame_number(f);
    ws_note_sprite_tag_frame();  // gameplay: the eligibility gate is open
  };
  auto four_overhanging = [] {
    for (int i = 0; i < 4; ++i) send({0x20FFFFFFu, xy(-60, 0), xy(-30, 0), xy(-40, 10)});
  };
  at(50);
  four_overhanging();
  EXPECT_EQ(ws_decide(), 1) << "one frame of overhang is not yet activity";
  at(51);
  four_overhanging();
  EXPECT_EQ(ws_decide(), 0);
  at(52);
  tiles(0, 320);
  polygon();
  EXPECT_EQ(ws_decide(), 0) << "a single short backdrop does not veto";
  at(53);
  tiles(0, 320);
  polygon();
  EXPECT_EQ(g_probes.grid.res.veto_flag, 1);
  EXPECT_EQ(ws_decide(), 1) << "the second short backdrop in a row keeps the frame native";
}

TEST_F(Probes, RepeatFlaggedUiQuadRunsOnBothHalves) {
  ws_set_auto_ui_squash(1);
  ws_gameplay_title(1, 16, 9);
  ws_set_split_view(1, 0);
  const uint32_t packet[2] = {0x78FFFFFFu, xy(150, 10)};  // 16 x 16 flat sprite
  g_list.item_count = 1;
  g_list.items[0] = UiGroupItem{};
  g_list.items[0].src = bus_dma_word_offset(0x1F801810u);
  g_list.items[0].hash = gpu_fnv_words(packet, 2);
  g_list.items[0].words = 2;
  g_list.items[0].repeat = 1;
  struct Case { int right_age; size_t runs; } cases[] = {{2, 2}, {9, 1}};
  for (const auto& c : cases) {
    ws_set_view_ages(1, c.right_age);
    g_recorded.clear();
    send({packet[0], packet[1]});
    EXPECT_EQ(recorded("draw_flat_rect").size(), c.runs) << c.right_age;
    EXPECT_EQ(g_probes.repeat_index, -1);
  }
}

// The wide surfaces follow the decision: off and squash modes deselect with zero parameters;
// native wide sizes the buffer and selects the display buffer being drawn, or the local half's.
TEST_F(Probes, WideSurfacesFollowTheModeAndTheDrawArea) {
  gpu_gp1_write(0x03000000u);  // display on
  for (int mode : {0, 1}) {
    g_recorded.clear();
    ws_gameplay_title(mode, 16, 9);
    ASSERT_FALSE(recorded("wide_deselect").empty()) << mode;
    EXPECT_EQ(recorded("wide_set_params").back().args, (std::vector<int>{0, 0, 0, 0})) << mode;
    EXPECT_TRUE(recorded("wide_select").empty()) << mode;
  }
  g_recorded.clear();
  send({0xE3000000u, 0xE4000000u | (239u << 10) | 319u});  // draw area over the shown picture
  ws_gameplay_title(2, 16, 9);
  ASSERT_FALSE(recorded("wide_select").empty());
  EXPECT_EQ(recorded("wide_set_size").back().args, (std::vector<int>{426, 53}));
  EXPECT_EQ(recorded("wide_select").back().args[0], 0);
  // Drawing into the other buffer at x 320: deselected, until it becomes a display buffer.
  g_recorded.clear();
  send({0xE3000000u | 320u, 0xE4000000u | (239u << 10) | 639u});
  EXPECT_FALSE(recorded("wide_deselect").empty());
  g_gpu.display_area_history[0] = 320;
  g_gpu.display_area_history_count = 1;
  g_recorded.clear();
  send({0xE3000000u | 320u});
  ASSERT_FALSE(recorded("wide_select").empty());
  EXPECT_EQ(recorded("wide_select").back().args[0], 320);
  // Split view on slot 1: the right half's origin, the wide half as the surface width.
  ws_set_view_ages(1, 1);
  ws_set_split_view(1, 1);
  g_recorded.clear();
  send({0xE3000000u | 160u, 0xE4000000u | (239u << 10) | 319u});
  ASSERT_FALSE(recorded("wide_select").empty());
  EXPECT_EQ(recorded("wide_set_size").back().args, (std::vector<int>{426, 133}));
  EXPECT_EQ(recorded("wide_select").back().args[0], 160);
}

}  // namespace
