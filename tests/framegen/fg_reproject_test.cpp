// Depth reprojection without a GPU: the per-view parameters the warp reads and the tag triangles.
#include <gtest/gtest.h>

#include <vector>

#include "framegen/fg_reproject.h"
#include "tests/framegen/fg_scene.h"

namespace {

// Checks what depth reprojection hands to the warp: a projection and a motion matrix per view, and
// a list of tagged triangles. Projections are recovered from camera-placed vertices and motion
// from the verdict; the tag builder then walks the drawing operations in order, picks a tag for
// each triangle from its placements, marks and view, and finally repeats what must stay on top.
// The projections have to be rebuilt whenever records or placements change, because the builder
// reads them beside both.
FgSolveResult one_view(double tx, double ty, double tz) {
  FgSolveResult r{};
  r.ok = 1, r.views = 1;
  r.view[0].ok = 1;
  r.view[0].rotation[0] = 1;
  r.view[0].translation[0] = tx, r.view[0].translation[1] = ty, r.view[0].translation[2] = tz;
  r.view[0].view_rect[2] = 320, r.view[0].view_rect[3] = 240;
  return r;
}

std::vector<FgVertexPlacement> placed(uint32_t records, uint8_t state) {
  std::vector<FgVertexPlacement> p(3 * size_t(records));
  for (FgVertexPlacement& v : p) v.state = state, v.view = 0;
  return p;
}

// The tag of each triangle of the buffer, in order.
std::vector<int> tags(const FgTagBuffer& b) {
  // One tag stands for each triangle, read from its first vertex; the buffer holds plain triples
  // without shared vertices.
  std::vector<int> t;
  for (uint32_t i = 0; i < b.count; i += 3) t.push_back(int(b.vertices[i].tag));
  return t;
}

TEST(FgReproject, ViewParametersComeFromCameraPlacedVerticesOnly) {
  FgCaptureList list{};
  const double still[3] = {0, 0, 0};
  fg_scene_frame(fg_grid_scene(2, 2), 0.1, still, &list);
  std::vector<FgVertexPlacement> p = placed(list.count, kFgCamera);
  // Corner 0 is an object and corner 2 a neighbour, so neither may count. Corner 1 is left as the
  // sole camera vertex of view 1, and it is enough: the centre is its screen position less its
  // projected offset.
  p[0].state = kFgObject;
  p[1].view = 1, p[2].view = 1;
  p[2].state = kFgNeighbour;
  float out[16];
  fg_view_projection(&list, p.data(), out);
  EXPECT_NEAR(out[0], 160, 1e-3);
  EXPECT_NEAR(out[1], 120, 1e-3);
  EXPECT_NEAR(out[2], 256, 1e-3);
  EXPECT_EQ(out[3], 1);
  EXPECT_NEAR(out[4], 160, 1e-3);  // the one camera vertex of view 1
  EXPECT_EQ(out[7], 1);
  // Views without a camera vertex get a 0 in the last slot, which marks their parameters as
  // unusable.
  for (int v : {2, 3}) EXPECT_EQ(std::vector<float>(out + 4 * v, out + 4 * v + 4), std::vector<float>({0, 0, 1, 0}));
  fg_release_capture(&list);
}

TEST(FgReproject, MotionRowsCarryAPointToTheFraction) {
  const FgSolveResult r = one_view(10, -4, 20);
  float rows[48];
  // Each view takes three rows of four, a row of M followed by its part of T, so 48 floats serve
  // four views. For x, T is 0.25 x 10 - 10 = -7.5.
  fg_view_motion_rows(&r, 0.25f, rows);
  // No turn: M is the identity and T = f.t - t.
  const float want[12] = {1, 0, 0, -7.5f, 0, 1, 0, 3, 0, 0, 1, -15};
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(rows[i], want[i], 1e-5) << i;
  // Rows of views that the verdict does not hold are written as zeros.
  for (int i = 12; i < 48; ++i) EXPECT_EQ(rows[i], 0) << i;
  EXPECT_EQ(fg_largest_view_area(&r), 320 * 240);
}

class FgTags : public ::testing::Test {
 public:
  void SetUp() override {
    const double still[3] = {0, 0, 0};
    fg_scene_frame(fg_grid_scene(1, 1), 0, still, &list_);  // records 0, 1 (op 0)
    for (uint32_t i = 0; i < list_.count; ++i) list_.records[i].op_index = 0;
    fg_add_sprite(&list_, 0x500, 20, 200, 16, 16);  // records 2, 3 (op 2)
    list_.records[2].op_index = list_.records[3].op_index = 2;
    place_ = placed(list_.count, kFgCamera);
    // Entries 6 to 11 are the corners of records 2 and 3, the sprite, which has no identities and
    // so no motion.
    for (int k = 6; k < 12; ++k) place_[size_t(k)].state = kFgUnchanged;
    // A polygon operation draws the records whose op_index equals its number, while a rectangle
    // carries its own area.
    ops_ = {{kFgTagOpPolygon, 0, {}}, {kFgTagOpRect, 1, {0, 0, 100, 40}}, {kFgTagOpPolygon, 2, {}},
            {kFgTagOpRect, 3, {0, 0, 320, 240}}};
    marks_.assign(list_.count, 0);
    verdict_ = one_view(0, 0, 5);
    // Runs last because it reads the finished placements.
    fg_view_projection(&list_, place_.data(), params_);
  }
  void TearDown() override {
    fg_release_capture(&list_);
    fg_release_tags(&out_);
  }
  // Holds raw pointers into the fixture's vectors, so take it again after anything that resizes
  // them.
  FgTagFrame frame() { return {&list_, place_.data(), marks_.data(), ops_.data(), uint32_t(ops_.size()), 0}; }
  FgCaptureList list_{};
  std::vector<FgVertexPlacement> place_;
  std::vector<FgTagOp> ops_;
  std::vector<uint8_t> marks_;
  FgSolveResult verdict_{};
  float params_[16];
  FgTagBuffer out_{};
};

TEST_F(FgTags, OperationsInOrderThenTheStampsOfWhatMustStay) {
  const FgTagFrame base = frame();
  ASSERT_EQ(fg_build_tag_triangles(&base, nullptr, &verdict_, params_, &out_), 1);
  // Two camera triangles, the 100 x 40 rectangle, the sprite, the full-screen rectangle; then the
  // small rectangle and the sprite again over everything.
  EXPECT_EQ(tags(out_), std::vector<int>({1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FLOAT_EQ(out_.vertices[0].inv_z, 1.0f / list_.records[0].view_pos[0][2]);
  // The tag picture has twice the display's resolution, so a screen x of 100 becomes 200.
  EXPECT_FLOAT_EQ(out_.vertices[0].x, 2 * list_.records[0].screen_x[0]);
  EXPECT_EQ(out_.vertices[6].inv_z, 0);
  EXPECT_EQ(out_.vertices[7].x, 200);  // the rectangle's right edge in tag texels
  EXPECT_EQ(out_.vertices[7].y, 0);
}

TEST_F(FgTags, AMovedSpriteTakesTheOtherFrameAndIsNotStamped) {
  marks_[2] = marks_[3] = 1;
  const FgTagFrame base = frame();
  ASSERT_EQ(fg_build_tag_triangles(&base, nullptr, &verdict_, params_, &out_), 1);
  // The sprite changes from 0 to 3 and its two closing stamps vanish, leaving ten triangles; the
  // small rectangle is still stamped.
  EXPECT_EQ(tags(out_), std::vector<int>({1, 1, 0, 0, 3, 3, 0, 0, 0, 0}));
}

TEST_F(FgTags, TrianglesThatCannotMoveWithTheCamera) {
  struct Case {
    const char* what;
    // Lambdas without captures convert to this pointer. They reach the fixture through a base
    // reference, which compiles because its members are public; protected ones would be refused.
    void (*change)(FgTags&);
    int tag;
  };
  const Case cases[] = {
      {"an object that moved by itself stays", [](FgTags& t) {
         t.place_[0].state = kFgObject;
         t.place_[0].prev[0] = t.list_.records[0].view_pos[0][0] + 3;
       }, 2},
      {"an object that did not move goes with the camera", [](FgTags& t) {
         t.place_[0].state = kFgObject;
         for (int c = 0; c < 3; ++c) t.place_[0].prev[c] = t.list_.records[0].view_pos[0][c];
       }, 1},
      {"a vertex nearer than 1", [](FgTags& t) { t.list_.records[0].view_pos[0][2] = 0.5f; }, 2},
      {"views differ", [](FgTags& t) { t.place_[1].view = 1; }, 2},
      {"the view was refused", [](FgTags& t) { t.verdict_.view[0].ok = 0; }, 2},
      {"the view has no parameters", [](FgTags& t) { t.params_[3] = 0; }, 2},
      {"a neighbour-placed vertex", [](FgTags& t) { t.place_[2].state = kFgNeighbour; }, 2},
  };
  for (const Case& c : cases) {
    SetUp();
    c.change(*this);
    const FgTagFrame base = frame();
    ASSERT_EQ(fg_build_tag_triangles(&base, nullptr, &verdict_, params_, &out_), 1);
    // Each change touches the first triangle or its view, so only the first tag is compared.
    EXPECT_EQ(tags(out_)[0], c.tag) << c.what;
    if (c.tag != 1) {
      EXPECT_EQ(out_.vertices[0].inv_z, 0) << c.what;
    }
    TearDown();
  }
}

TEST_F(FgTags, ASmallViewKeepsItsPictureAndTheOtherFrameIsStampedAtItsOwnOffset) {
  // A second, small view (a tenth of the main one) with one id'd triangle.
  const int32_t small[4] = {0, 0, 96, 80};
  FgCaptureList other{};
  fg_add_sprite(&other, 0x600, 50, 60, 10, 10);
  FgCaptureRecord r = list_.records[0];
  fg_key_record(&r, 0x77, small);
  // Drawn by the sprite's operation, so its triangle follows the sprite's two, at index 6.
  r.op_index = 2;
  fg_capture_append(&list_, &r);
  place_.resize(3 * size_t(list_.count), place_[0]);
  // Record 4 owns entries 12 to 14; resize filled them with copies of a camera placement in view
  // 0.
  for (int k = 12; k < 15; ++k) place_[size_t(k)].view = 1;
  verdict_.views = 2;
  verdict_.view[1] = verdict_.view[0];
  verdict_.view[1].view_rect[2] = 96, verdict_.view[1].view_rect[3] = 80;
  fg_view_projection(&list_, place_.data(), params_);
  marks_.assign(list_.count, 0);
  const FgTagFrame base = frame();
  const FgTagOp none[1] = {};
  const FgTagFrame second = {&other, nullptr, nullptr, none, 0, 8};
  ASSERT_EQ(fg_build_tag_triangles(&base, &second, &verdict_, params_, &out_), 1);
  const std::vector<int> t = tags(out_);
  // Nine triangles from the operations, five stamps (rectangle 2, sprite 2, small view 1) and two
  // from the other frame make 16.
  ASSERT_EQ(t.size(), 16u);
  EXPECT_EQ(params_[7], 1) << "the small view has parameters";
  EXPECT_EQ(t[6], 0) << "the small view's triangle";
  EXPECT_EQ(t[13], 0) << "stamped again after the sprite";
  EXPECT_EQ(out_.vertices[3 * 14].x, 2 * (50 + 8)) << "the other frame at its wide offset";
  fg_release_capture(&other);
}

}  // namespace
