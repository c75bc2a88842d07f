// Transform history on guest RAM through the real bus: blends of matrices, angles and vectors,
// pairing rules between two frames, and the write-back.
#include <gtest/gtest.h>

#include <cmath>

#include "core/bus.h"
#include "framegen/fg_transform_history.h"

namespace {

// The tests place their records at fixed offsets from here. A matrix with its translation ends at
// byte 32, so the angles at +0x40 and the scalars at +0x80 and +0x90 do not overlap it.
constexpr uint32_t kBase = 0x80040000;
// Matrix elements are 4.12 fixed point, row by row, so 4096 is 1.0.
const int16_t kIdentity[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
const int16_t kTurn90[9] = {0, -4096, 0, 4096, 0, 0, 0, 0, 4096};  // 90 degrees about z

// Writes the guest layout that the history reads: nine 16-bit elements in bytes 0 to 17, two bytes
// left alone, then three 32-bit translations from byte 20.
void put_matrix(uint32_t at, const int16_t m[9], int32_t tx = 0, int32_t ty = 0, int32_t tz = 0) {
  for (int k = 0; k < 9; ++k) bus_write16(at + 2 * k, uint16_t(m[k]));
  bus_write32(at + 20, uint32_t(tx));
  bus_write32(at + 24, uint32_t(ty));
  bus_write32(at + 28, uint32_t(tz));
}

class TransformHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_reset_all();
    // The capacity of 16 entries matters to the test that fills the table.
    h = transform_history_create(16);
    ASSERT_NE(h, nullptr);
  }
  void TearDown() override { transform_history_free(h); }
  TransformHistory* h = nullptr;
};

}  // namespace

TEST(TransformBlend, RotationsAnglesAndFallbacks) {
  int16_t out[9];
  // Two orientations are never more than pi apart, so a limit of 2 pi lets every turn through.
  // Half of 90 degrees is 45, and 4096 * cos 45 is 2896.
  ASSERT_TRUE(transform_blend_matrix(kIdentity, kTurn90, 0.5, 2 * M_PI, out));
  const int16_t turn45[9] = {2896, -2896, 0, 2896, 2896, 0, 0, 0, 4096};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(out[k], turn45[k]) << k;

  // Rounding can push the quaternion dot product of two equal matrices past 1.
  const int16_t odd[9] = {4096, -3, 0, 3, 4095, 1, 1, -2, 4096};
  // An arc cosine of a value above 1 would be NaN. The tolerance of 2 allows for rounding on the
  // way through the quaternion and back.
  ASSERT_TRUE(transform_blend_matrix(odd, odd, 0.3, 2 * M_PI, out));
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(out[k], odd[k], 2) << k;

  // A mirror has determinant -1 and no quaternion can stand for it. The refused blend still fills
  // out, with the later matrix.
  const int16_t mirrored[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, -4096};
  EXPECT_FALSE(transform_blend_matrix(mirrored, kTurn90, 0.5, 2 * M_PI, out));
  for (int k = 0; k < 9; ++k) EXPECT_EQ(out[k], kTurn90[k]) << "a mirror with a rotation takes the later";
  EXPECT_FALSE(transform_blend_matrix(kIdentity, kTurn90, 0.5, 1.2, out)) << "90 degrees beyond 1.2 rad";

  // Rows of 4000 are about 2 percent short and still count as a rotation; a row of 4300 is 5
  // percent long and does not.
  const int16_t short_rows[9] = {4000, 0, 0, 0, 4000, 0, 0, 0, 4000};
  const int16_t long_row[9] = {4300, 0, 0, 0, 4096, 0, 0, 0, 4096};
  EXPECT_TRUE(transform_is_rotation(short_rows));
  EXPECT_FALSE(transform_is_rotation(long_row));
  // long_row is no rotation, so the elements are averaged: (4096 + 4300) / 2 = 4198. In far, the
  // first element is 8192 away, and the blend is refused.
  ASSERT_TRUE(transform_blend_matrix(kIdentity, long_row, 0.5, 2 * M_PI, out));
  EXPECT_EQ(out[0], 4198) << "element-wise when close";
  const int16_t far[9] = {-4096, 0, 0, 0, 4300, 0, 0, 0, 4096};
  EXPECT_FALSE(transform_blend_matrix(kIdentity, far, 0.5, 2 * M_PI, out));
  EXPECT_EQ(out[0], -4096);

  // A full turn is 4096. From 4000 up to 100 is 196 steps; half of that gives 4098, which the mask
  // wraps to 2.
  EXPECT_EQ(transform_blend_angle(4000, 100, 0.5), 2) << "the short way, masked";
  EXPECT_EQ(transform_blend_angle(100, 4000, 0.5), 2);
  EXPECT_EQ(transform_blend_angle(0, 2048, 0.5), 1024);
}

TEST_F(TransformHistoryTest, TwoFramesBlendAndWriteBack) {
  put_matrix(kBase, kIdentity, 100, 0, -50);
  for (int k = 0; k < 3; ++k) bus_write16(kBase + 0x40 + 2 * k, uint16_t(k == 0 ? 4000 : 10));
  bus_write32(kBase + 0x80, 10);
  transform_history_begin_frame(h, 7);
  // Recording takes no value: it reads guest RAM at the address, so the value must be written
  // first. The last argument is a tag that must agree between frames.
  ASSERT_TRUE(transform_history_record(h, kTransformMatrixTranslation, kBase, 1));
  ASSERT_TRUE(transform_history_record(h, kTransformAngles, kBase + 0x40, 0));
  ASSERT_TRUE(transform_history_record(h, kTransformScalar, kBase + 0x80, 0));
  // Kinds 0 and 8 are refused.
  EXPECT_FALSE(transform_history_record(h, 8, kBase, 0));
  EXPECT_FALSE(transform_history_record(h, 0, kBase, 0));

  put_matrix(kBase, kTurn90, 300, 0, -50);
  bus_write16(kBase + 0x40, 100);
  bus_write32(kBase + 0x80, 30);
  transform_history_begin_frame(h, 8);
  ASSERT_TRUE(transform_history_record(h, kTransformMatrixTranslation, kBase, 1));
  ASSERT_TRUE(transform_history_record(h, kTransformAngles, kBase + 0x40, 0));
  ASSERT_TRUE(transform_history_record(h, kTransformScalar, kBase + 0x80, 0));
  ASSERT_TRUE(transform_history_record(h, kTransformScalar, kBase + 0x90, 0));  // new this frame

  TransformMatchStats st{};
  // A move limit of 0 means no limit: the matrix moves by 200 here and still pairs.
  const TransformLimits limits{0, 2 * M_PI};
  ASSERT_EQ(transform_history_match(h, &limits, &st), 3);
  EXPECT_EQ(st.unmatched, 1u);
  EXPECT_EQ(st.frames_between, 1);

  TransformValue v{};
  // A quarter of the way from 10 to 30 is 15. The result is 1 for a pair, 0 for a record without a
  // partner, and -1 when nothing of that kind was recorded at the address, even if another kind
  // was.
  EXPECT_EQ(transform_history_query(h, kTransformScalar, kBase + 0x80, &v, 0.25), 1);
  EXPECT_EQ(v.t[0], 15);
  EXPECT_EQ(transform_history_query(h, kTransformScalar, kBase + 0x90, &v, 0.25), 0);
  EXPECT_EQ(transform_history_query(h, kTransformVector32, kBase, &v, 0.25), -1);

  // Writes the blends into guest RAM over the later frame's values: the translation becomes (100 +
  // 300) / 2 = 200, the scalar 20.
  transform_history_apply(h, 0.5);
  TransformValue m{};
  transform_history_load(kBase, &m);
  EXPECT_EQ(m.m[0], 2896);
  EXPECT_EQ(m.m[1], -2896);
  EXPECT_EQ(m.m[3], 2896);
  EXPECT_EQ(m.t[0], 200);
  EXPECT_EQ(m.t[2], -50);
  EXPECT_EQ(bus_read16(kBase + 0x40), 2);
  EXPECT_EQ(bus_read32(kBase + 0x80), 20u);
}

TEST_F(TransformHistoryTest, PairingRules) {
  const struct {
    const char* what;
    // gap is the distance in frame numbers. The move limit applies per frame, so 60 over a gap of
    // 2 allows 120 inclusive, and an angle limit of 0 is no limit.
    uint32_t gap;
    int32_t tag_later;
    int32_t move_later;
    double max_move, max_angle;
    const int16_t* later;
    int pairs;
  } cases[] = {
      {"one frame apart", 1, 1, 0, 0, 0, kTurn90, 1},
      {"eight frames apart", 8, 1, 0, 0, 0, kTurn90, 1},
      {"nine frames apart", 9, 1, 0, 0, 0, kTurn90, 0},
      {"another tag", 1, 2, 0, 0, 0, kTurn90, 0},
      {"turn past the angle limit", 1, 1, 0, 0, 1.0, kTurn90, 0},
      {"moved within 2 frames x 60", 2, 1, 120, 60, 0, kIdentity, 1},
      {"moved past 2 frames x 60", 2, 1, 121, 60, 0, kIdentity, 0},
  };
  for (const auto& c : cases) {
    put_matrix(kBase, kIdentity);
    // Each case begins two frames, so the records of the case before are no longer candidates for
    // pairing.
    transform_history_begin_frame(h, 100);
    ASSERT_TRUE(transform_history_record(h, kTransformMatrixTranslation, kBase, 1));
    put_matrix(kBase, c.later, c.move_later);
    transform_history_begin_frame(h, 100 + c.gap);
    ASSERT_TRUE(transform_history_record(h, kTransformMatrixTranslation, kBase, c.tag_later));
    const TransformLimits limits{c.max_move, c.max_angle};
    EXPECT_EQ(transform_history_match(h, &limits, nullptr), c.pairs) << c.what;
  }
}

TEST_F(TransformHistoryTest, LastRecordOfAnAddressWinsAndTheTableFills) {
  bus_write32(kBase, 5);
  transform_history_begin_frame(h, 1);
  ASSERT_TRUE(transform_history_record(h, kTransformScalar, kBase, 0));
  transform_history_begin_frame(h, 2);
  bus_write32(kBase, 1000);
  ASSERT_TRUE(transform_history_record(h, kTransformScalar, kBase, 0));
  bus_write32(kBase, 7);
  ASSERT_TRUE(transform_history_record(h, kTransformScalar, kBase, 0));
  // Had 1000 been kept, the move of 995 would break the limit of 10 and leave no pair.
  const TransformLimits limits{10, 0};
  ASSERT_EQ(transform_history_match(h, &limits, nullptr), 1) << "7 is the value kept, within 10 of 5";
  // Sorting kept one of the two entries: 15 more fill the table of 16.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(transform_history_record(h, kTransformScalar, kBase + 4 * i, 0));
  // Recording appends even for a known address, so a full table refuses it; duplicates are merged
  // only when matching.
  EXPECT_FALSE(transform_history_record(h, kTransformScalar, kBase, 0)) << "table full";
  TransformHistory* none = transform_history_create(0);
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(transform_history_record(nullptr, 1, kBase, 0));
}

// ---- Coprocessor captures on the real coprocessor ----

#include "core/cpu_context.h"
#include "framegen/render_pass_hooks.h"
#include "geometry/gte.h"

namespace {

constexpr uint32_t kRtps = 0x00080001;  // one vertex, results shifted by 12

// Two elements share a control register, the first in the low half. Going through uint16_t keeps a
// negative low element from setting the bits of its neighbour. The z translation of 1000 keeps the
// vertex at a depth above zero.
void set_rt_tr(CpuContext& ctx, const int16_t m[9], int32_t tx) {
  auto pair = [](int16_t lo, int16_t hi) { return uint32_t(uint16_t(lo)) | uint32_t(uint16_t(hi)) << 16; };
  ctx.gte_ctrl[0] = pair(m[0], m[1]), ctx.gte_ctrl[1] = pair(m[2], m[3]), ctx.gte_ctrl[2] = pair(m[4], m[5]);
  ctx.gte_ctrl[3] = pair(m[6], m[7]), ctx.gte_ctrl[4] = uint32_t(int32_t(m[8]));
  ctx.gte_ctrl[5] = uint32_t(tx), ctx.gte_ctrl[6] = 0, ctx.gte_ctrl[7] = 1000;
}

// Arming must come before the command, since the capture takes the matrix while the command runs;
// finishing closes the frame and matches it with the one before. A failed ASSERT leaves only this
// helper, not the test.
void one_frame(TransformCapture* c, CpuContext& ctx, const int16_t m[9], int32_t tx, int32_t jump_limit) {
  ASSERT_TRUE(transform_capture_arm(c));
  set_rt_tr(ctx, m, tx);
  gte_command(&ctx, kRtps);
  transform_capture_finish(c, 1, jump_limit);
}

}  // namespace

TEST(TransformCapture, RecordsMatchesAndReplaysTheBlendInAPass) {
  CpuContext ctx{};
  ctx.pc = 0x80012340;
  // With y and z zero, the results are the matrix's first column times 1000 plus the translation.
  ctx.gte_data[0] = 1000;  // vertex (1000, 0, 0)
  ctx.gte_data[1] = 0;
  TransformCapture* c = transform_capture_create(8);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(transform_capture_create(0), nullptr);
  EXPECT_EQ(transform_capture_create(0x40001), nullptr);

  one_frame(c, ctx, kIdentity, 0, 1000);
  TransformCaptureStats st{};
  transform_capture_stats(c, &st);
  EXPECT_EQ(st.unmatched, 1u) << "no previous frame yet";
  const int16_t turn30[9] = {3547, -2048, 0, 2048, 3547, 0, 0, 0, 4096};
  one_frame(c, ctx, turn30, 100, 1000);
  transform_capture_stats(c, &st);
  EXPECT_EQ(st.matched, 1u);
  EXPECT_EQ(st.moved, 1u);
  EXPECT_FALSE(transform_capture_replay(c, 32768)) << "only inside a pass";

  // This flag is global. It has to return to 0 below, or the next one_frame could not arm.
  render_pass_active = 1;
  EXPECT_FALSE(transform_capture_arm(c)) << "not inside a pass";
  // 32768 is half of 65536, so the replay blends midway between the two captured frames.
  ASSERT_TRUE(transform_capture_replay(c, 32768));
  // Loads the later frame's own matrix, as a pass would. Without the blend IR1 would be 965 and
  // IR2 500, instead of about 1015 and 258.
  set_rt_tr(ctx, turn30, 100);
  gte_command(&ctx, kRtps);
  // 15 degrees: cos 3956, sin 1060 in 4.12; the translation halfway, 50.
  EXPECT_NEAR(int16_t(ctx.gte_data[9]), 3956 * 1000 / 4096 + 50, 1) << "IR1 under the blend";
  EXPECT_NEAR(int16_t(ctx.gte_data[10]), 1060 * 1000 / 4096, 1);
  EXPECT_EQ(ctx.gte_ctrl[0], uint32_t(3547) | uint32_t(uint16_t(-2048)) << 16) << "RT comes back after the command";
  transform_capture_stats(c, &st);
  EXPECT_EQ(st.replayed, 1u);
  render_pass_active = 0;
  gte_command(&ctx, kRtps);
  EXPECT_EQ(gte_transform_hook, nullptr) << "a replay left over outside a pass removes itself";

  // The translation goes from 100 to 5100, and 5000 is beyond the limit of 1000.
  one_frame(c, ctx, kTurn90, 100 + 5000, 1000);
  transform_capture_stats(c, &st);
  EXPECT_EQ(st.jumps, 1u) << "moved more than the jump limit";
  transform_history_reset();
  EXPECT_EQ(gte_transform_hook, nullptr);
  transform_capture_destroy(c);
}
