// The redraw's positions: rounding and sub-pixel hand-over, the object rule after a reprojection,
// and the edge strips taken from the newer picture.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "framegen/fg_replay.h"

namespace {

TEST(FgReplay, VerticesAreRoundedAndHandedOnExactlyWhenNotWhole) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x0;
    int ok, sub_pixel;
    int32_t rounded, fixed;
  } cases[] = {
      {105.0f, 1, 0, 121, 121 << 16},
      {104.5f, 1, 1, 121, (120 << 16) + 32768},  // half rounds up
      {-3.25f, 1, 1, 13, (12 << 16) + 49152},
      {nan, 0, 0, 0, 0},
      {40000.0f, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const float xs[3] = {c.x0, 10, 20}, ys[3] = {1, 2, 3};
    int32_t x[3], y[3], fixed[6];
    int sub_pixel = -1;
    ASSERT_EQ(fg_redraw_vertices(xs, ys, 16, 8, x, y, fixed, &sub_pixel), c.ok) << c.x0;
    if (!c.ok) continue;
    EXPECT_EQ(sub_pixel, c.sub_pixel) << c.x0;
    EXPECT_EQ(x[0], c.rounded) << c.x0;
    EXPECT_EQ(fixed[0], c.fixed) << c.x0;
    EXPECT_EQ(x[1], 26);
    EXPECT_EQ(y[2], 11) << "the origin is added";
    EXPECT_EQ(fixed[5], 11 << 16);
  }
}

// A small object triangle 100 units away (H 200) that moved 10 units right since the older frame.
struct Object {
  FgCaptureRecord record{};
  FgVertexPlacement placements[3]{};
  Object(float extent, float depth, float moved) {
    for (int k = 0; k < 3; ++k) {
      const float vx = k == 1 ? extent / 2 : 0, vy = k == 2 ? extent / 2 : 0;
      record.view_pos[k][0] = vx, record.view_pos[k][1] = vy, record.view_pos[k][2] = depth;
      record.proj_h[k] = 200;
      record.screen_x[k] = 160 + vx * 200 / depth, record.screen_y[k] = 120 + vy * 200 / depth;
      placements[k].state = kFgObject;
      placements[k].view = 0;
      placements[k].prev[0] = vx - moved, placements[k].prev[1] = vy, placements[k].prev[2] = depth;
    }
  }
};

TEST(FgReplay, AnObjectThatMovedByItselfIsPlacedFOfTheWay) {
  Object o(20, 100, 10);
  float xs[3], ys[3];
  ASSERT_EQ(fg_object_redraw_position(&o.record, o.placements, 0.5f, xs, ys), 1);
  // 5 units back at depth 100 with H 200: 10 pixels left of the recorded position.
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(xs[k], o.record.screen_x[k] - 10, 1e-4) << k;
    EXPECT_NEAR(ys[k], o.record.screen_y[k], 1e-4) << k;
  }
  EXPECT_EQ(fg_record_view(o.placements), 0);
}

TEST(FgReplay, TheObjectRuleRefusesStillLargeAndNearRecords) {
  float xs[3], ys[3];
  Object still(20, 100, 0.25f);
  EXPECT_EQ(fg_object_redraw_position(&still.record, still.placements, 0.5f, xs, ys), 0) << "moved 0.25";
  Object wide(100, 100, 10);  // 100 pixels across
  EXPECT_EQ(fg_object_redraw_position(&wide.record, wide.placements, 0.5f, xs, ys), 0);
  Object near(0.2f, 0.5f, 10);
  EXPECT_EQ(fg_object_redraw_position(&near.record, near.placements, 0.5f, xs, ys), 0);
  Object camera(20, 100, 10);
  for (FgVertexPlacement& p : camera.placements) p.state = kFgCamera;
  EXPECT_EQ(fg_object_redraw_position(&camera.record, camera.placements, 0.5f, xs, ys), 0) << "moves with the camera";
  EXPECT_EQ(fg_object_redraw_position(nullptr, camera.placements, 0.5f, xs, ys), 0);
}

TEST(FgReplay, EdgeStripsAreAMarginAndAPixelWideAndStayInsideTheDisplay) {
  FgSolveResult verdict{};
  verdict.views = 2;
  const float rects[2][4] = {{0, 0, 320, 200}, {0, 200, 320, 240}};
  for (int k = 0; k < 2; ++k)
    for (int c = 0; c < 4; ++c) verdict.view[k].view_rect[c] = rects[k][c];
  float margins[16] = {};
  margins[0] = 3.2f;    // view 0 left
  margins[2] = 0.5f;    // view 0 right
  margins[4 + 3] = 90;  // view 1 bottom: more than the view is tall
  margins[4 + 1] = -2;  // pulled inwards: nothing
  const int32_t area[4] = {16, 8, 320, 236};  // the bottom 4 lines are outside
  int32_t strips[16][4];
  ASSERT_EQ(fg_edge_strips(&verdict, margins, 16, 8, 0, area, strips), 3);
  const int32_t want[3][4] = {{16, 8, 5, 200}, {16 + 318, 8, 2, 200}, {16, 208, 320, 36}};
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(strips[i][c], want[i][c]) << i << " " << c;
  // A widened surface moves the strips by its offset; the area clamps them (the right strip of
  // view 0 falls outside).
  ASSERT_EQ(fg_edge_strips(&verdict, margins, 16, 8, 4, area, strips), 2);
  EXPECT_EQ(strips[0][0], 20);
  EXPECT_EQ(strips[1][0], 20);
  EXPECT_EQ(strips[1][2], 316);
  verdict.views = 0;
  EXPECT_EQ(fg_edge_strips(&verdict, margins, 16, 8, 0, area, strips), 0);
}

}  // namespace
