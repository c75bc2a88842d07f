// The camera-motion solver on captured frames of a made-up scene with a known turn and shift, and
// the placement of every vertex.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "framegen/fg_solver.h"
#include "fg_scene.h"

namespace {

// Solves the camera's motion between an older frame A and a newer frame B and checks it against
// the motion used to draw them. Vertices are paired by identity within a view, the pairs give a
// turn and shift, and each vertex of B is then placed by the camera, by its own motion, by its
// neighbours or not at all. Limits are approached from both sides, and refusals are told apart by
// their reason strings. The lists and the solver's arrays are allocated, so each test or its
// Frames helper must release them.
const double kNoShift[3] = {0, 0, 0};

// n scattered points in front of the camera, taken three by three as triangles.
FgScene point_cloud(int n, uint32_t first_id = 1) {
  FgScene s;
  for (int i = 0; i < n; ++i) {
    // The steps 37, 53 and 29 share no factor with 300, 200 and 100, so the points scatter without
    // repeating for the first 300. Depth stays between 450 and 549.
    s.points.push_back({first_id + uint32_t(i), -150.0 + (i * 37) % 300, -100.0 + (i * 53) % 200, 450.0 + (i * 29) % 100});
    // Keep n a multiple of three, since the frame builder drops an incomplete last triangle.
    s.tris.push_back(i);
  }
  return s;
}

struct Frames {
  FgCaptureList a{}, b{};
  std::vector<FgVertexPlacement> placements;
  FgSolveResult result{};
  CameraSolverTuning tuning{};
  Frames() { fg_init_solver_tuning(&tuning); }
  ~Frames() {
    fg_release_capture(&a);
    fg_release_capture(&b);
  }
  int gather() {
    // Placements are cleared on each call. The spare entry keeps data() on real storage even when
    // B is empty.
    placements.assign(size_t(b.count) * 3 + 1, FgVertexPlacement{});
    return fg_gather_views(&a, &b, &tuning, &result, placements.data());
  }
  const FgVertexPlacement* at(uint32_t record) const { return &placements[3 * record]; }
};

// The scalar part of the quaternion is the cosine of half the turn. Its sign is dropped because q
// and -q are the same turn, and the cap at 1 keeps rounding from making acos return NaN.
double angle_of(const FgViewSolve& v) { return 2 * std::acos(std::fmin(std::fabs(v.rotation[0]), 1.0)); }

// Pairs that one view of the two lists gives.
uint32_t pairs_of(const FgCaptureList& a, const FgCaptureList& b, const CameraSolverTuning& t) {
  FgViewSolve v{};
  // The solver looks at one view at a time, chosen by this key, so B must hold at least one
  // record.
  v.view_key = b.records[0].view_key;
  FgVertexItem *pa, *pb, *items;
  uint8_t* flags;
  uint32_t np, ni;
  fg_solve_camera(&a, &b, &t, &v, &pa, &pb, &flags, &np, &items, &ni);
  // The four arrays belong to the caller and are freed here even though only the pair count is
  // used.
  std::free(pa), std::free(pb), std::free(flags), std::free(items);
  return np;
}

FgCaptureRecord lone_vertex(uint32_t id, float x, float y, float z) {
  FgCaptureRecord r{};
  fg_key_record(&r, 1, kFgFullView);
  // The other two corners keep id 0, meaning no identity, so the record contributes a single
  // vertex.
  r.vertex_id[0] = id;
  r.view_pos[0][0] = x, r.view_pos[0][1] = y, r.view_pos[0][2] = z;
  r.proj_h[0] = 256;
  return r;
}

TEST(FgSolver, TwentyFourPairsAreTheLeast) {
  for (int lost : {1, 0}) {
    const FgScene scene = point_cloud(24);
    FgScene seen = scene;
    // Id 999 has no partner in A, which leaves 23 pairs, one below the least number accepted.
    if (lost) seen.points[23].id = 999;  // B has a vertex A never saw
    Frames f;
    fg_scene_frame(seen, 0, kNoShift, &f.b);
    fg_scene_frame(scene, 0.05, kNoShift, &f.a);
    f.gather();
    EXPECT_EQ(f.result.view[0].pairs, 24u - lost);
    if (lost) {
      EXPECT_STREQ(f.result.view[0].reason, "few pairs");
      EXPECT_EQ(f.result.view[0].ok, 0u);
      EXPECT_EQ(f.result.place_camera, 0u);
    } else {
      EXPECT_EQ(f.result.ok, 1u) << (f.result.reason ? f.result.reason : "");
      EXPECT_EQ(f.result.view[0].inliers, 24u);
    }
  }
}

TEST(FgSolver, AVertexPairsOnlyWithAClearlyNearestCandidate) {
  const struct {
    float d1, d2;  // distances of two A vertices of the same id (0: only one)
    uint32_t pairs;
  } cases[] = {{1.0f, 1.5f, 0}, {1.0f, 2.0f, 1}, {1.0f, 1.0f, 0}, {1.0f, 0, 1}, {2.0f, 1.0f, 1}};
  // A rival at 1.5 times the nearest distance is too close to choose between them, while one at
  // twice the distance is not. The last case shows that the order of the candidates in A does not
  // matter.
  for (const auto& c : cases) {
    FgCaptureList a{}, b{};
    const FgCaptureRecord rb = lone_vertex(5, 10, 20, 300);
    fg_capture_append(&b, &rb);
    const FgCaptureRecord r1 = lone_vertex(5, 10 + c.d1, 20, 300);
    fg_capture_append(&a, &r1);
    if (c.d2 > 0) {
      // The second candidate is offset along y, not x, so that at equal distances the two remain
      // different vertices and not duplicates of each other.
      const FgCaptureRecord r2 = lone_vertex(5, 10, 20 + c.d2, 300);
      fg_capture_append(&a, &r2);
    }
    CameraSolverTuning t;
    fg_init_solver_tuning(&t);
    EXPECT_EQ(pairs_of(a, b, t), c.pairs) << c.d1 << " " << c.d2;
    // Unless duplicates are dropped before matching, this copy would be a rival at the same
    // distance and the pair would be lost.
    fg_capture_append(&a, &r1);  // an identical duplicate counts once
    EXPECT_EQ(pairs_of(a, b, t), c.pairs) << "duplicate " << c.d1 << " " << c.d2;
    fg_release_capture(&a);
    fg_release_capture(&b);
  }
}

TEST(FgSolver, RecoversTheTurnAndShiftUpToTheLimits) {
  const struct {
    double turn, shift[3];
    // The first two turns lie on either side of the limit, at about 19.5 and 20.6 degrees.
    const char* reason;
  } cases[] = {{0.34, {0, 0, 0}, nullptr},
               {0.36, {0, 0, 0}, "camera turned too far"},
               {0.1, {4, -2, 10}, nullptr},
               {0, {0, 0, -300}, "camera moved too far"}};
  const FgScene scene = fg_grid_scene(10, 8);
  for (const auto& c : cases) {
    Frames f;
    fg_scene_frame(scene, 0, kNoShift, &f.a);
    fg_scene_frame(scene, c.turn, c.shift, &f.b);
    const int ok = f.gather();
    const FgViewSolve& v = f.result.view[0];
    EXPECT_EQ(ok, c.reason ? 0 : 1) << c.turn;
    EXPECT_STREQ(f.result.reason, c.reason) << c.turn;
    EXPECT_NEAR(angle_of(v), c.turn, 1e-5) << "kept also when refused";
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(v.translation[i], c.shift[i], 1e-3) << c.turn << " " << i;
    // The quaternion is returned with a non-negative scalar part, so one turn has one
    // representation.
    EXPECT_GE(v.rotation[0], 0);
    // Pairs count distinct vertices, 11 x 9 = 99, although inner ones occur in six triangles;
    // placements below count all 480 triangle corners.
    EXPECT_EQ(v.pairs, uint32_t(scene.points.size()));
    if (!c.reason) {
      EXPECT_EQ(f.result.place_camera, f.b.count * 3);
      EXPECT_EQ(f.result.place_unchanged, 0u);
    } else {
      EXPECT_EQ(f.result.place_unchanged, f.b.count * 3) << "a refused frame places nothing";
    }
  }
}

TEST(FgSolver, ViewsObjectsAndNeighbours) {
  const FgScene world = fg_grid_scene(10, 8);
  const FgScene thing = point_cloud(12, 5000);  // moves by itself
  const double shift[3] = {20, 0, 0};
  Frames f;
  fg_scene_frame(world, 0, kNoShift, &f.a);
  fg_scene_frame(thing, 0, kNoShift, &f.a);
  fg_scene_frame(world, 0.05, kNoShift, &f.b);
  const uint32_t thing_at = f.b.count;
  // The extra 20 units along x are not the camera's, so these vertices cannot follow it and must
  // be placed as objects.
  fg_scene_frame(thing, 0.05, shift, &f.b);
  // A triangle whose first vertex is a scene vertex and whose other two have no identity.
  FgCaptureRecord odd = f.b.records[0];
  odd.vertex_id[1] = odd.vertex_id[2] = 0;
  const uint32_t odd_at = f.b.count;
  fg_capture_append(&f.b, &odd);
  ASSERT_EQ(f.gather(), 1) << f.result.reason;
  const FgVertexPlacement* o = f.at(odd_at);
  EXPECT_EQ(o[0].state, kFgCamera);
  EXPECT_EQ(o[1].state, kFgNeighbour);
  EXPECT_EQ(o[2].state, kFgNeighbour);
  EXPECT_EQ(o[1].view, 0);
  for (uint32_t r = thing_at; r < odd_at; ++r)
    for (int v = 0; v < 3; ++v) {
      ASSERT_EQ(f.at(r)[v].state, kFgObject) << r;
      float want[3];
      // The cloud's triangles begin at thing_at in B, so that is subtracted to index its own
      // points.
      fg_scene_view(thing.points[size_t(thing.tris[3 * (r - thing_at) + v])], 0, kNoShift, want);
      // Exact equality works because the expected value comes from the same function and inputs
      // that filled frame A.
      EXPECT_EQ(f.at(r)[v].prev[0], want[0]) << "the previous position is A's";
    }
  EXPECT_EQ(f.result.place_object, 12u);
  EXPECT_EQ(f.result.place_neighbour, 2u);
  // Each corner gets exactly one state, so the four counters add up to all 165 x 3 = 495 corners.
  EXPECT_EQ(f.result.place_camera + f.result.place_object + f.result.place_neighbour + f.result.place_unchanged,
            f.b.count * 3);
}

TEST(FgSolver, ASmallRefusedViewDoesNotFailTheFrame) {
  const int32_t inset[4] = {240, 0, 320, 60};
  for (uint32_t partial : {0u, 1u}) {
    Frames f;
    f.tuning.partial_views = partial;
    const FgScene world = fg_grid_scene(10, 10);  // 200 triangles
    fg_scene_frame(world, 0, kNoShift, &f.a);
    fg_scene_frame(world, 0.05, kNoShift, &f.b);
    const uint32_t small_at = f.b.count;
    // Ids from 7000 exist only in B, so this view finds no pairs; its 10 records are few beside
    // the world's 200, and the frame is accepted with either partial_views setting.
    fg_scene_frame(point_cloud(30, 7000), 0, kNoShift, &f.b, inset);  // 10 records A never saw
    ASSERT_EQ(f.gather(), 1) << partial;
    EXPECT_EQ(f.result.views, 2u);
    EXPECT_EQ(f.result.view[1].ok, 0u);
    EXPECT_STREQ(f.result.view[1].reason, "few pairs");
    EXPECT_EQ(f.result.reason, nullptr);
    for (uint32_t r = small_at; r < f.b.count; ++r) {
      EXPECT_EQ(f.at(r)[0].state, kFgUnchanged);
      EXPECT_EQ(f.at(r)[0].view, -1);
    }
  }
}

TEST(FgSolver, FrameRefusals) {
  {
    Frames f;
    for (int i = 0; i < 5; ++i) {
      // Each area gives its own view key, so five records make five views.
      const int32_t rect[4] = {i * 10, 0, i * 10 + 10, 10};
      FgCaptureRecord r = lone_vertex(1 + i, 0, 0, 100);
      fg_key_record(&r, 1, rect);
      fg_capture_append(&f.b, &r);
    }
    EXPECT_EQ(f.gather(), 0);
    EXPECT_STREQ(f.result.reason, "too many views");
  }
  {
    Frames f;
    // Sprites carry no identities and no H, which leaves nothing to solve from.
    fg_add_sprite(&f.a, 1, 10, 10, 16, 16);
    fg_add_sprite(&f.b, 1, 10, 10, 16, 16);
    EXPECT_EQ(f.gather(), 0);
    EXPECT_STREQ(f.result.reason, "no projections");
  }
  {
    // Fewer than three pairs asked for and none found: still "few pairs", never a draw modulo 0.
    // The view counts as large from three records on, so it fails the frame.
    Frames f;
    f.tuning.min_pairs = 0;
    fg_scene_frame(point_cloud(9, 100), 0, kNoShift, &f.a);
    // The ids run from 200 here and from 100 in A, so no vertex can pair.
    fg_scene_frame(point_cloud(9, 200), 0, kNoShift, &f.b);
    EXPECT_EQ(f.gather(), 0);
    EXPECT_STREQ(f.result.reason, "few pairs");
    EXPECT_EQ(f.result.view[0].pairs, 0u);
  }
}

TEST(FgSolver, NaNCoordinatesSortLastAndLeaveTheMedianAlone) {
  const float nan = NAN;
  const struct {
    FgVertexItem a, b;
    int order;
  } cases[] = {
      {{1, 0, 0, 0, 0}, {2, 0, 0, 0, 0}, -1},       {{1, nan, 0, 0, 0}, {1, 5, 0, 0, 0}, 1},
      {{1, 5, 0, 0, 0}, {1, nan, 0, 0, 0}, -1},     {{1, nan, 0, 0, 0}, {1, nan, 0, 0, 0}, 0},
      {{1, 0, 0, nan, 0}, {1, 0, 0, 1e30f, 0}, 1},  {{1, 0, 1, 0, 9}, {1, 0, 1, 0, 3}, 0},
      {{2, nan, 0, 0, 0}, {1, 0, 0, 0, 0}, 1},
  };
  for (const auto& c : cases) {
    // Only the sign of a comparison result has meaning, so it is reduced to -1, 0 or 1 first.
    const int got = fg_compare_vertices(&c.a, &c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a.id << " " << c.a.x << " " << c.b.x;
  }

  // A vertex without a usable depth does not decide the view's median depth: a 300-unit move at
  // depth about 200 is still too far.
  const FgScene scene = fg_grid_scene(10, 8);
  const double shift[3] = {0, 0, -300};
  Frames f;
  fg_scene_frame(scene, 0, kNoShift, &f.a);
  fg_scene_frame(scene, 0, shift, &f.b);
  for (float z : {nan, INFINITY}) {
    FgCaptureRecord r = lone_vertex(9000, 0, 0, z);
    fg_capture_append(&f.b, &r);
    fg_capture_append(&f.b, &r);
  }
  EXPECT_EQ(f.gather(), 0);
  EXPECT_STREQ(f.result.reason, "camera moved too far");
  // The NaN vertex and the infinite one were each added twice and count once, which gives 99 + 2
  // items.
  EXPECT_EQ(f.result.view[0].items, uint32_t(scene.points.size()) + 2) << "NaN items de-duplicate too";
}

}  // namespace
