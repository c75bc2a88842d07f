// Widescreen placement of the front end's 2D content and the wide clip range, through GP0 words on
// the recording back end (320 x 240 picture at VRAM 0, 16:9).
#include "core/bus.h"
#include "geometry/pgxp.h"
#include "gpu/gpu_introspect.h"
#include "gpu/ws_place.h"
#include "gpu_fixture.h"

namespace {

class WsPlace : public GpuFrontEnd {
 public:
  void SetUp() override {
    GpuFrontEnd::SetUp();
    gpu_gp1_write(0x08000001u);
    gpu_gp1_write(gp1_width(320));
    gpu_gp1_write(0x07040010u);
    gpu_gp1_write(0x03000000u);
    send({0xE3000000u, 0xE4000000u | (239u << 10) | 319u});  // draw area 0..319 over the picture
    gpu_set_frame_number(100);
    g_recorded.clear();
  }
  void TearDown() override {
    gpu_set_projection_correction(0);
    renderer_set_table(&g_recording_ops, 0);
    GpuFrontEnd::TearDown();
  }
  // The first draw call named `op` of a packet, or empty args.
  static std::vector<int> drawn(const std::string& op, std::initializer_list<uint32_t> words) {
    g_recorded.clear();
    send(words);
    const auto calls = recorded(op);
    return calls.empty() ? std::vector<int>{} : calls.front().args;
  }
  static std::vector<int> flat_rect(int x, int y, int w, int h, uint32_t colour = 0x00FFFFFFu) {
    const std::vector<int> a =
        drawn("draw_flat_rect", {0x60000000u | colour, xy(x, y), (static_cast<uint32_t>(h) << 16) | static_cast<uint32_t>(w)});
    return a.empty() ? a : std::vector<int>(a.begin(), a.begin() + 4);
  }
};

TEST_F(WsPlace, VertexWordsDecodeEleven) {
  int x, y;
  ws_vertex_site_offset(0x00000400u, &x, &y);
  EXPECT_EQ(x, -1024);
  EXPECT_EQ(y, 0);
  ws_vertex_site_offset(0x07FF03FFu, &x, &y);
  EXPECT_EQ(x, 1023);
  EXPECT_EQ(y, -1);
}

// Native wide at 16:9 over 320 columns: E = 53.
TEST_F(WsPlace, NativeWideShiftsHudCornersAndWidensFullScreenRectangles) {
  EXPECT_EQ(flat_rect(10, 200, 20, 16), (std::vector<int>{10, 200, 20, 16})) << "widescreen off";
  ws_gameplay_title(2, 16, 9);
  ASSERT_EQ(ws_extra_columns(), 53);
  EXPECT_EQ(flat_rect(10, 200, 20, 16), (std::vector<int>{10, 200, 20, 16})) << "not a HUD candidate";
  EXPECT_EQ(flat_rect(0, 0, 320, 240), (std::vector<int>{-53, 0, 426, 240}));
  EXPECT_EQ(flat_rect(0, 1, 320, 239), (std::vector<int>{0, 1, 320, 239})) << "not from the top";
  ws_set_hud_corners(1);
  EXPECT_EQ(flat_rect(10, 200, 20, 16), (std::vector<int>{-43, 200, 20, 16}));
  EXPECT_EQ(flat_rect(290, 10, 20, 16), (std::vector<int>{343, 10, 20, 16}));
  EXPECT_EQ(flat_rect(150, 10, 20, 16), (std::vector<int>{150, 10, 20, 16})) << "centred: stays";
  // A HUD quad moves as a whole.
  const auto tri = drawn("draw_flat_triangle", {0x28FFFFFFu, xy(10, 10), xy(30, 10), xy(12, 30), xy(30, 30)});
  ASSERT_FALSE(tri.empty());
  EXPECT_EQ(tri[0], 10 - 53);
  // A packet range instead of the corners switch: only packets from inside it.
  ws_set_hud_corners(0);
  ws_set_left_hud_range(0x80010000u, 0x80010010u);
  EXPECT_EQ(flat_rect(10, 200, 20, 16), (std::vector<int>{10, 200, 20, 16})) << "sent through the port";
  EXPECT_EQ(ws_site_shift(10, 20), 0);
  g_gpu.gp0_cmd_source_addr = 0x8001000Cu;
  EXPECT_EQ(ws_site_shift(10, 20), -53);
  g_gpu.gp0_cmd_source_addr = 0x80010010u;
  EXPECT_EQ(ws_site_shift(10, 20), 0) << "the range ends before hi";
  // A frame decided native keeps everything in place.
  ws_set_hud_corners(1);
  ws_set_decision_override([] { return 1; });
  EXPECT_EQ(flat_rect(10, 200, 20, 16), (std::vector<int>{10, 200, 20, 16}));
  EXPECT_EQ(flat_rect(0, 0, 320, 240), (std::vector<int>{0, 0, 320, 240}));
  ws_set_decision_override(nullptr);
}

TEST_F(WsPlace, SquashModeSquashesSpritesTowardTheirThird) {
  ws_set_full_2d(1);
  ws_set_mode(16, 9, 0, 1, 1);  // hud_sprt_squash
  ASSERT_EQ(ws_squash_num(), 3);
  ASSERT_EQ(ws_squash_den(), 4);
  // 280 + 40: right third, toward 320: 320 + (3 (280 - 320) - 2) / 4 = 290, width 30.
  const auto right = drawn("draw_scaled_textured_rect", {0x64808080u, xy(280, 20), 0, (16u << 16) | 40u});
  ASSERT_GE(right.size(), 4u);
  EXPECT_EQ(std::vector<int>(right.begin(), right.begin() + 4), (std::vector<int>{290, 20, 30, 16}));
  int x = 0;
  EXPECT_EQ(ws_squash_sprite(&x, 0, 40, 16), 30);
  EXPECT_EQ(x, 0) << "left third: toward 0";
  x = 140;
  EXPECT_EQ(ws_squash_sprite(&x, 0, 40, 16), 30);
  EXPECT_EQ(x, 145) << "middle third: toward 160";
  ws_set_mode(16, 9, 0, 0, 1);
  x = 280;
  EXPECT_EQ(ws_squash_sprite(&x, 0, 40, 16), 0) << "hud_sprt_squash off";
}

TEST_F(WsPlace, SplitDividerIsOnlyAnOpaqueBlackTwoPixelBar) {
  ws_gameplay_title(2, 16, 9);
  ws_set_view_ages(1, 1);
  ws_set_split_view(1, 0);
  EXPECT_EQ(ws_spans_display_centre(159, 0, 161, 240, 0, 0), 1);
  EXPECT_EQ(ws_spans_display_centre(159, 0, 161, 240, 0x4210, 0), 0) << "grey";
  EXPECT_EQ(ws_spans_display_centre(159, 0, 161, 240, 0, 1), 0) << "semi-transparent";
  EXPECT_EQ(ws_spans_display_centre(159, 0, 162, 240, 0, 0), 0) << "three pixels wide";
  EXPECT_EQ(ws_spans_display_centre(159, 1, 161, 240, 0, 0), 0) << "not from the top";
  // Through GP0: the divider is drawn where it stands, opaque; a grey bar is placed as usual.
  const auto bar = flat_rect(159, 0, 2, 240, 0);
  EXPECT_EQ(bar, (std::vector<int>{159, 0, 2, 240}));
  ws_set_split_view(0, 0);
  EXPECT_EQ(ws_spans_display_centre(159, 0, 161, 240, 0, 0), 0) << "no split view";
}

TEST_F(WsPlace, WideClipRangeAndTheRescueOfOversizePolygons) {
  int l = 0, r = 0;
  ws_wide_clip_x(&l, &r);
  EXPECT_EQ(l, 0);
  EXPECT_EQ(r, 319);
  ws_gameplay_title(2, 16, 9);
  ws_wide_clip_x(&l, &r);
  EXPECT_EQ(l, -53);
  EXPECT_EQ(r, 372);
  EXPECT_EQ(ws_rect_outside_wide_clip(-60, 0, 8, 8), 0);
  EXPECT_EQ(ws_rect_outside_wide_clip(-62, 0, 8, 8), 1);
  EXPECT_EQ(ws_rect_outside_wide_clip(10, 10, 0, 8), 1) << "empty";
  const int xs[3] = {365, 380, 370}, ys[3] = {0, 0, 10};
  EXPECT_EQ(ws_outside_wide_clip(xs, ys), 0);
  // An object in the side area reaches the back end; beyond the wide range it is culled.
  EXPECT_FALSE(drawn("draw_flat_rect", {0x60FFFFFFu, xy(-40, 100), (8u << 16) | 8u}).empty());
  EXPECT_TRUE(drawn("draw_flat_rect", {0x60FFFFFFu, xy(-70, 100), (8u << 16) | 8u}).empty());
  ws_set_decision_override([] { return 1; });
  ws_wide_clip_x(&l, &r);
  EXPECT_EQ(l, 0) << "a native frame keeps the draw area";
  EXPECT_EQ(r, 319);
  ws_set_decision_override(nullptr);

  // A triangle 1024 wide, its far vertex clamped at 1023: dropped, unless on the OpenGL path with
  // projection correction every vertex has a precise position that agrees with its word.
  const uint32_t tri[4] = {0x20FFFFFFu, xy(-1, 10), xy(100, 20), xy(1023, 30)};
  auto sent = [&] {
    g_recorded.clear();
    gpu_set_gp0_source_addr(0x80020000u);
    for (int i = 0; i < 4; ++i) {
      gpu_set_gp0_source_addr(0x80020000u + 4u * static_cast<uint32_t>(i));
      gpu_gp0_write(tri[i]);
    }
    return !recorded("draw_flat_triangle").empty();
  };
  EXPECT_FALSE(sent()) << "software renderer";
  gpu_set_projection_correction(1);
  renderer_set_table(&g_recording_ops, kRendererOpenGL);
  EXPECT_FALSE(sent()) << "no precise vertices";
  const int xs4[4] = {-1, 100, 1023, 0}, ys4[4] = {10, 20, 30, 0};
  g_gpu.gp0_cmd_source_addr = 0x80020000u;
  for (int k = 0; k < 4; ++k) g_gpu.gp0_cmd_buf[k] = tri[k];
  EXPECT_EQ(ws_fits_primitive_limits(xs4, ys4, 0, 2), 1);
  // Precise positions for the three vertex words (the far one beyond the clamp): kept.
  pgxp_alloc_shadow(1);
  const int32_t precise_x[3] = {-1, 100, 1100};
  for (int k = 0; k < 3; ++k) {
    pgxp_push_screen_xy(precise_x[k] * 65536, ys4[k] * 65536, 100, tri[k + 1]);
    pgxp_store_gte_register(0x80020004u + 4u * static_cast<uint32_t>(k), 14);
  }
  EXPECT_EQ(ws_fits_primitive_limits(xs4, ys4, 0, 2), 0);
  EXPECT_TRUE(sent()) << "rescued on the OpenGL path";
  renderer_set_table(&g_recording_ops, kRendererSoftware);
  EXPECT_FALSE(sent()) << "never on the software renderer";
  // A vertex clamped at 1023 whose precise x lies inside the range is not rescued.
  pgxp_push_screen_xy(1000 * 65536, ys4[2] * 65536, 100, tri[3]);
  pgxp_store_gte_register(0x8002000Cu, 14);
  renderer_set_table(&g_recording_ops, kRendererOpenGL);
  EXPECT_FALSE(sent());
  pgxp_alloc_shadow(0);
}

// Per triangle the renderer gets the precise vertices at the position it draws (draw offset
// included): with geometry correction from the precision tracker; in a widened frame with
// projection correction a vertex clamped at 1023 takes its precise x when that lies beyond the clamp.
TEST_F(WsPlace, TrianglesHandTheRendererTheirPreciseVertices) {
  const uint32_t tri[4] = {0x20FFFFFFu, xy(900, 10), xy(1000, 20), xy(1023, 30)};
  auto pgxp = [&] {
    g_recorded.clear();
    for (int i = 0; i < 4; ++i) {
      gpu_set_gp0_source_addr(0x80020000u + 4u * static_cast<uint32_t>(i));
      gpu_gp0_write(tri[i]);
    }
    const auto calls = recorded("set_pgxp_vertices");
    return calls.empty() ? std::vector<int>{} : calls.front().args;
  };
  auto record = [&](int k, int32_t x16, int32_t y16) {
    pgxp_push_screen_xy(x16, y16, 100, tri[k + 1]);
    pgxp_store_gte_register(0x80020004u + 4u * static_cast<uint32_t>(k), 14);
  };
  pgxp_alloc_shadow(1);
  send({0xE4000000u | (511u << 10) | 1023u, 0xE5000000u | 5u});  // whole VRAM, offset x 5
  EXPECT_TRUE(pgxp().empty()) << "both corrections off: the renderer is not asked";
  gpu_set_projection_correction(1);
  EXPECT_EQ(pgxp(), (std::vector<int>{0, 0, 0, 0, 0, 0, 0})) << "no wide frame: no precise vertices";

  ws_gameplay_title(2, 16, 9);
  record(2, 1100 * 65536, 30 * 65536);
  uint64_t before = 0, after = 0;
  gpu_get_projection_correction(&before);
  EXPECT_EQ(pgxp(), (std::vector<int>{1, 905 << 16, 10 << 16, 1005 << 16, 20 << 16, 1105 << 16, 30 << 16}));
  gpu_get_projection_correction(&after);
  EXPECT_EQ(after - before, 1u) << "one vertex took its precise x";
  record(2, 1000 * 65536, 30 * 65536);
  EXPECT_EQ(pgxp()[0], 0) << "a precise x inside the range is not a clamp to undo";

  // Geometry correction: every vertex the tracker knows takes its sub-pixel position.
  gpu_set_projection_correction(0);
  set_geometry_correction(1);
  record(0, 900 * 65536 + 0x8000, 10 * 65536 + 0x4000);
  const std::vector<int> a = pgxp();
  set_geometry_correction(0);
  pgxp_alloc_shadow(0);
  ASSERT_EQ(a.size(), 7u);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a[1], (905 << 16) + 0x8000);
  EXPECT_EQ(a[2], (10 << 16) + 0x4000);
  EXPECT_EQ(a[3], 1005 << 16) << "no record: the word's position";
  EXPECT_EQ(a[5], 1028 << 16) << "the record of 1000 disagrees with the word's 1023";
}

// A textured polygon of a widened frame whose vertex words carry projection records goes to the
// OpenGL back end's projected-polygon path instead of the triangle draw, when one vertex lies at a
// depth not below half the projection distance; with any word lacking its record, on another
// renderer, or without projection correction it is drawn as it stands.
TEST_F(WsPlace, TexturedPolygonsWithProjectionRecordsTakeTheProjectedPath) {
  constexpr uint32_t kAt = 0x80020000u;
  // Raw-textured triangle: vertices in words 1, 3 and 5.
  const uint32_t tri[7] = {0x25808080u, xy(10, 10), 0x00000000u, xy(60, 10), 0x000A0030u, xy(10, 60), 0x00003000u};
  auto drawn = [&] {
    g_recorded.clear();
    for (int i = 0; i < 7; ++i) {
      gpu_set_gp0_source_addr(kAt + 4u * static_cast<uint32_t>(i));
      gpu_gp0_write(tri[i]);
    }
    return recorded("draw_textured_triangle").size();
  };
  // Each vertex word gets its record: screen position, depth z and the projection (x·z, y·z, z, h/2).
  auto records = [&](float z, float half_h) {
    for (int k = 0; k < 3; ++k) {
      const int x = k == 1 ? 60 : 10, y = k == 2 ? 60 : 10;
      pgxp_push_screen_xy(x * 65536, y * 65536, 100, tri[1 + 2 * k]);
      const float p[4] = {float(x) * z, float(y) * z, z, half_h};
      pgxp_set_projection(p);
      pgxp_store_gte_register(kAt + 4u * static_cast<uint32_t>(1 + 2 * k), 14);
    }
  };
  ws_gameplay_title(2, 16, 9);
  gpu_set_projection_correction(1);
  pgxp_alloc_shadow(1);
  renderer_set_table(&g_recording_ops, kRendererOpenGL);
  const uint64_t before = ws_place_counters().precise_wide_draws;
  EXPECT_EQ(drawn(), 1u) << "no projection records";
  records(400.0f, 150.0f);
  EXPECT_EQ(drawn(), 0u) << "drawn through the projected path";
  EXPECT_EQ(ws_place_counters().precise_wide_draws - before, 1u);
  records(100.0f, 150.0f);
  EXPECT_EQ(drawn(), 1u) << "every vertex nearer than half the projection distance, none at the clamp";
  records(400.0f, 150.0f);
  renderer_set_table(&g_recording_ops, kRendererSoftware);
  EXPECT_EQ(drawn(), 1u) << "software renderer";
  renderer_set_table(&g_recording_ops, kRendererOpenGL);
  gpu_set_projection_correction(0);
  EXPECT_EQ(drawn(), 1u) << "projection correction off";
  EXPECT_EQ(ws_place_counters().precise_wide_draws - before, 1u);
  pgxp_alloc_shadow(0);
}

TEST_F(WsPlace, DrawsAfterAPolygonInTheFrameAreNoBackdrops) {
  ws_gameplay_title(2, 16, 9);
  ws_set_phase_backdrop(1);
  g_gpu.gp0_cmd_buf[0] = 0x60000000u;
  EXPECT_EQ(ws_draw_has_sprite_tag(), 1);
  send({0x20FFFFFFu, xy(0, 0), xy(10, 0), xy(0, 10)});
  g_gpu.gp0_cmd_buf[0] = 0x60000000u;
  EXPECT_EQ(ws_draw_has_sprite_tag(), 0) << "a polygon was drawn this frame";
  gpu_set_frame_number(101);
  EXPECT_EQ(ws_draw_has_sprite_tag(), 1) << "the next frame starts over";
  ws_set_textured_edges(1, 100);
  g_gpu.gp0_cmd_buf[0] = 0x24808080u;
  EXPECT_EQ(ws_draw_has_sprite_tag(), 2) << "textured polygon under textured edges";
}

// A classification chosen by the debug server answers alone (no polygon gate) and counts its matches.
TEST_F(WsPlace, DebugClassificationModesReplaceTheGate) {
  ws_gameplay_title(2, 16, 9);
  send({0x20FFFFFFu, xy(0, 0), xy(10, 0), xy(0, 10)});  // a polygon this frame
  ws_take_match_counters();
  struct Case { int mode; uint32_t word0, word2, source; int want; };
  const Case cases[] = {
      {7, 0x60000000u, 0, 0x80010000u, 1},          {8, 0x60000000u, 0, 0x80010000u, 1},
      {8, 0x64808080u, 0, 0x80010000u, 0},          {6, 0x2C808080u, 0, 0x80010000u, 1},
      {2, 0x64808080u, 0x12340000u, 0x80010000u, 1}, {2, 0x64808080u, 0x12350000u, 0x80010000u, 0},
      {1, 0x60000000u, 0, 0x80010008u, 1},          {1, 0x60000000u, 0, 0x80010014u, 0},
      {9, 0x60000000u, 0, 0x80010000u, 0},
  };
  for (const Case& c : cases) {
    ws_set_debug_classification(c.mode, 0x80010000u, 0x80010010u, 0x1234);
    g_gpu.gp0_cmd_buf[0] = c.word0;
    g_gpu.gp0_cmd_buf[2] = c.word2;
    g_gpu.gp0_cmd_source_addr = c.source;
    EXPECT_EQ(ws_draw_has_sprite_tag(), c.want) << "mode " << c.mode << " word " << std::hex << c.word0;
  }
  EXPECT_EQ(ws_take_match_counters(), 0u) << "none of them tagged";
  ws_set_debug_classification(0, 0, 0, 0);
  g_gpu.gp0_cmd_buf[0] = 0x60000000u;
  EXPECT_EQ(ws_draw_has_sprite_tag(), 0) << "the polygon gate again";
}

}  // namespace
