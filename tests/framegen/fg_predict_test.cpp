// Motion prediction: vertices carried with the solved camera, objects, neighbours on edges and in
// triangles, welding, small views, margins and flat sprites.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "framegen/fg_predict.h"
#include "fg_scene.h"

namespace {

// Moves captured vertices to a fraction f between two frames, where f = 0 is the older frame and f
// = 1 the newer, and compares them with positions worked out by hand or rendered at that fraction.
// Most tests build records and placements side by side, three placements to a record, and pass
// them with a verdict to the reprojection, which writes one x and y per vertex and its counters
// into the verdict. Flat sprites have no placements and are matched between two lists instead.
const double kNoShift[3] = {0, 0, 0};

// An accepted verdict with still cameras in `views` views: the first the whole display, the others
// a tenth of it.
FgSolveResult still_verdict(uint32_t views = 1, uint32_t mode = 0) {
  FgSolveResult r{};
  r.ok = 1, r.views = views, r.mode = mode;
  for (uint32_t k = 0; k < views; ++k) {
    FgViewSolve& v = r.view[k];
    // The quaternion keeps its scalar part first, so 1 here with zeros elsewhere is no turn, and
    // the zeroed translation is no shift.
    v.ok = 1, v.rotation[0] = 1;
    const float rect[4] = {0, 0, k ? 32.0f : 320.0f, 240};
    for (int i = 0; i < 4; ++i) v.view_rect[i] = rect[i];
  }
  return r;
}

// Triangles whose screen position is their view x, y (H = z = 256); an object vertex moves by
// `move` pixels at f = 0.5.
struct Builder {
  FgCaptureList list{};
  std::vector<FgVertexPlacement> pl;
  ~Builder() { fg_release_capture(&list); }
  void tri(const float xy[3][2], const uint8_t state[3], const float move[3], int8_t view = 0) {
    FgCaptureRecord r{};
    for (int v = 0; v < 3; ++v) {
      r.screen_x[v] = r.view_pos[v][0] = xy[v][0];
      r.screen_y[v] = r.view_pos[v][1] = xy[v][1];
      // With H equal to depth the projection scale is 1, so a move of one view unit is a move of
      // one pixel.
      r.view_pos[v][2] = 256, r.proj_h[v] = 256;
      r.vertex_id[v] = state[v] == kFgNeighbour ? 0 : 1;
      // Unchanged vertices belong to no view and get -1. The placements must stay parallel to the
      // list: entry 3 * record + corner.
      FgVertexPlacement p{state[v], state[v] ? view : int8_t(-1), 1, {0, 0, 0}};
      // At f = 0.5 the object is half way from prev to now: prev = now + 2 * move.
      p.prev[0] = xy[v][0] + 2 * move[v], p.prev[1] = xy[v][1], p.prev[2] = 256;
      pl.push_back(p);
    }
    fg_capture_append(&list, &r);
  }
  std::vector<float> x, y;
  // Call after the last tri(), because the outputs are sized from the record count. The verdict is
  // not const: the clamped and guessed counters are written to it.
  void predict(FgSolveResult* verdict, float f = 0.5f, float* margins = nullptr) {
    x.assign(3 * list.count, 0), y.assign(3 * list.count, 0);
    fg_build_reprojection(&list, verdict, pl.data(), x.data(), y.data(), margins, f);
  }
};

constexpr uint8_t kObj = kFgObject, kNb = kFgNeighbour;

TEST(FgPredict, CameraPlacedVerticesFollowTheFractionalCamera) {
  const FgScene scene = fg_grid_scene(12, 10);
  // Half of both the turn and the shift gives the frame a camera half way along would have
  // captured, which is the reference for f = 0.5.
  const double shift[3] = {6, -2, 10}, half[3] = {3, -1, 5};
  FgCaptureList a{}, b{}, mid{};
  fg_scene_frame(scene, 0, kNoShift, &a);
  fg_scene_frame(scene, 0.05, shift, &b);
  fg_scene_frame(scene, 0.025, half, &mid);
  CameraSolverTuning t;
  fg_init_solver_tuning(&t);
  FgSolveResult r;
  std::vector<FgVertexPlacement> pl(3 * b.count);
  ASSERT_EQ(fg_gather_views(&a, &b, &t, &r, pl.data()), 1) << r.reason;
  std::vector<float> x(3 * b.count), y(3 * b.count);
  const struct {
    float f;
    const FgCaptureList* want;
  } cases[] = {{0, &a}, {0.5f, &mid}};
  for (const auto& c : cases) {
    fg_build_reprojection(&b, &r, pl.data(), x.data(), y.data(), nullptr, c.f);
    EXPECT_EQ(r.clamped, 0u);
    for (uint32_t i = 0; i < 3 * b.count; ++i) {
      ASSERT_NEAR(x[i], c.want->records[i / 3].screen_x[i % 3], 2e-3) << c.f << " " << i;
      ASSERT_NEAR(y[i], c.want->records[i / 3].screen_y[i % 3], 2e-3) << c.f << " " << i;
    }
  }
  fg_build_reprojection(&b, &r, pl.data(), x.data(), y.data(), nullptr, 1);
  // Entry 7 is record 2, corner 1 (3 * 2 + 1). The comparison is exact because f = 1 must hand
  // back the recorded floats without a round trip through the projection.
  EXPECT_EQ(x[7], b.records[2].screen_x[1]) << "at 1 the current positions";

  float M[9], T[3];
  ASSERT_TRUE(fg_view_motion_at(&r, 0, M, T, 0.5f));
  // The verdict holds one view, so asking for index 1 must fail.
  EXPECT_FALSE(fg_view_motion_at(&r, 1, M, T, 0.5f));
  const float* P = b.records[5].view_pos[2];
  const float* Q = mid.records[5].view_pos[2];
  // M is stored row by row and takes a point from the newer frame's view space to the view space
  // at the fraction.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(M[3 * i] * P[0] + M[3 * i + 1] * P[1] + M[3 * i + 2] * P[2] + T[i], Q[i], 1e-2);
  fg_release_capture(&a), fg_release_capture(&b), fg_release_capture(&mid);
}

TEST(FgPredict, ADepthThatWouldCrossTheCameraIsClamped) {
  FgCaptureList list{};
  FgCaptureRecord r{};
  r.view_pos[0][0] = 10, r.view_pos[0][2] = 40, r.proj_h[0] = 256;
  r.screen_x[0] = 64;  // 10 x 256 / 40
  r.vertex_id[0] = 1;
  fg_capture_append(&list, &r);
  // The depth goes from -34 to 40, so half way it is (40 - 34) / 2 = 3. The screen centre is at 0
  // in this record, so clamping to depth 16 gives 10 x 256 / 16 = 160.
  FgVertexPlacement pl[3] = {{kFgObject, 0, 1, {10, 0, -34}}, {0, -1, 0, {}}, {0, -1, 0, {}}};
  FgSolveResult v = still_verdict();
  float x[3], y[3];
  fg_build_reprojection(&list, &v, pl, x, y, nullptr, 0.5f);  // depth 3 at half way
  EXPECT_EQ(v.clamped, 1u);
  EXPECT_FLOAT_EQ(x[0], 160) << "projected at depth 16";
  fg_release_capture(&list);
}

TEST(FgPredict, NeighboursTakeTheEdgeTheyLieOnElseTheTriangleMean) {
  const struct {
    float off;  // distance of the neighbour from the edge
    float moved;
  } cases[] = {{0.5f, 6}, {0.8f, -2}};
  for (const auto& c : cases) {
    Builder b;
    const float edge[3][2] = {{100, 100}, {132, 100}, {116, 60}};
    const uint8_t objects[3] = {kObj, kObj, kObj};
    const float ends[3] = {4, 8, 0};
    b.tri(edge, objects, ends);
    // The neighbour sits above or below the middle of the first triangle's edge from (100, 100) to
    // (132, 100). At 0.5 pixels off it takes the mix of the edge's ends, (4 + 8) / 2 = 6; at 0.8
    // it is too far and takes the mean of its own triangle's other corners, -2.
    const float other[3][2] = {{116, 100 + c.off}, {116, 140}, {140, 140}};
    const uint8_t states[3] = {kNb, kObj, kObj};
    const float mean[3] = {0, -2, -2};
    b.tri(other, states, mean);
    FgSolveResult v = still_verdict();
    b.predict(&v);
    EXPECT_FLOAT_EQ(b.x[3] - 116, c.moved) << c.off;
    EXPECT_FLOAT_EQ(b.y[3], 100 + c.off);
    EXPECT_FLOAT_EQ(b.x[1] - 132, 8);
    EXPECT_EQ(v.guessed, 0u);
  }
}

TEST(FgPredict, WeldingStaysInsideAView) {
  const struct {
    int8_t second_view;
    float a, b;
  } cases[] = {{0, 6, 6}, {1, 4, 8}};
  for (const auto& c : cases) {
    Builder b;
    const float at[3][2] = {{100, 100}, {300, 10}, {300, 200}};
    const uint8_t states[3] = {kObj, kFgUnchanged, kFgUnchanged};
    const float m1[3] = {4, 0, 0}, m2[3] = {8, 0, 0};
    // Two vertices on the same screen point move by 4 and 8. In one view they are welded and both
    // move by the mean, 6; in different views each keeps its own move, even though the points
    // coincide.
    b.tri(at, states, m1, 0);
    b.tri(at, states, m2, c.second_view);
    FgSolveResult v = still_verdict(2);
    v.view[1].view_rect[2] = 320;  // both views whole-screen
    b.predict(&v);
    EXPECT_FLOAT_EQ(b.x[0] - 100, c.a) << int(c.second_view);
    EXPECT_FLOAT_EQ(b.x[3] - 100, c.b) << int(c.second_view);
  }
}

TEST(FgPredict, ReprojectionLeavesSmallViewsAndMeasuresMargins) {
  Builder b;
  const float left_edge[3][2] = {{0.5f, 100}, {50, 100}, {50, 150}};
  const uint8_t states[3] = {kObj, kFgUnchanged, kFgUnchanged};
  const float right4[3] = {4, 0, 0};
  b.tri(left_edge, states, right4, 0);
  const float inset[3][2] = {{10, 10}, {20, 10}, {20, 20}};
  b.tri(inset, states, right4, 1);
  for (uint32_t mode : {0u, 1u}) {
    FgSolveResult v = still_verdict(2, mode);
    // Four values for each of up to four views, in the order left, top, right, bottom.
    float margins[16];
    b.predict(&v, 0.5f, margins);
    EXPECT_FLOAT_EQ(b.x[0], 4.5f);
    EXPECT_FLOAT_EQ(margins[0], 4.5f) << "uncovered strip on the left";
    // Mode 0 moves the inset's vertex from 10 to 14; mode 1 leaves it, since 32 x 240 is small
    // beside 320 x 240.
    EXPECT_FLOAT_EQ(b.x[3], mode ? 10 : 14) << "a view a tenth of the largest stays in reprojection";
  }
}

TEST(FgPredict, FlatSpritesMoveWithinTheLimit) {
  const struct {
    float moved;
    float w, h;
    float at_quarter;
    uint8_t mark;
  } cases[] = {{10, 16, 16, 102.5f, 1}, {30, 16, 16, 100, 0}, {10, 100, 40, 102.5f, 0}, {0, 16, 16, 100, 0}};
  for (const auto& c : cases) {
    FgCaptureList base{}, other{};
    fg_add_sprite(&base, 77, 100, 50, c.w, c.h);
    fg_add_sprite(&other, 77, 100 + c.moved, 50, c.w, c.h);
    float xs[6], ys[6];
    // The positions are changed in place, so they must start as the base frame's own; a sprite
    // that is not moved simply keeps them.
    for (int i = 0; i < 6; ++i) xs[i] = base.records[i / 3].screen_x[i % 3], ys[i] = base.records[i / 3].screen_y[i % 3];
    // A quarter of a 10-pixel move takes x from 100 to 102.5. The 30-pixel move exceeds the limit
    // of 24 and is taken as no match for motion.
    fg_interpolate_flat_prims(&base, &other, xs, ys, 0.25f, 24);
    EXPECT_FLOAT_EQ(xs[0], c.at_quarter) << c.moved;
    EXPECT_FLOAT_EQ(ys[0], 50);
    // Filled with 9 so that a mark of 0 is known to have been written.
    uint8_t marks[2] = {9, 9};
    fg_mark_moved_flat_prims(&base, &other, marks, 24);
    EXPECT_EQ(marks[0], c.mark) << c.moved << " " << c.w;
    // Without another frame nothing can have moved, so marks left by the previous call must be
    // cleared.
    fg_mark_moved_flat_prims(&base, nullptr, marks, 24);
    EXPECT_EQ(marks[0], 0);
    fg_release_capture(&base), fg_release_capture(&other);
  }
}

}  // namespace

namespace {

TEST(FgPredict, PositionsFarAwayOrNotNumbersStayPut) {
  Builder b;
  const float far[3][2] = {{1e20f, 5}, {10, 10}, {-3e30f, 1e30f}};
  const uint8_t states[3] = {kNb, kObj, kObj};
  const float move[3] = {0, 4, 4};
  b.tri(far, states, move);
  const float odd[3][2] = {{NAN, 5}, {10, 10}, {12, 300}};
  b.tri(odd, states, move);
  FgSolveResult v = still_verdict();
  float margins[16];
  b.predict(&v, 0.5f, margins);
  EXPECT_EQ(b.x[0], 1e20f);
  // NaN is unequal even to itself, so an equality check could not show that the position was
  // passed through.
  EXPECT_TRUE(std::isnan(b.x[3]));
  EXPECT_FLOAT_EQ(b.x[1], 14) << "the vertices welded at (10, 10) share their motion";
}

}  // namespace
