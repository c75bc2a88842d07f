// VBlank step and frame hook.
#include <gtest/gtest.h>

#include "gpu/gpu.h"
#include "gpu/gpu_state.h"

namespace {
int s_calls;
// s_depth is back at 0 by the time a test looks, so the peak is kept apart; 2 would mean a
// callback ran inside another.
int s_depth, s_max_depth;
void counting_callback() {
  ++s_calls;
  ++s_depth;
  if (s_depth > s_max_depth) s_max_depth = s_depth;
  frame_hook();  // a nested safe point inside the host frame must not re-enter
  --s_depth;
}
void unregistering_callback() {
  ++s_calls;
  gpu_set_frame_callback(nullptr);
}

class FrameHook : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pending count outlives a test, so it is cleared on both sides.
    reset_pending_frames();
    s_calls = s_depth = s_max_depth = 0;
    gpu_set_frame_callback(counting_callback);
  }
  void TearDown() override {
    gpu_set_frame_callback(nullptr);
    reset_pending_frames();
  }
};
}  // namespace

TEST_F(FrameHook, CallbackRunsAtTheNextSafePointOncePerVblank) {
  gpu_vblank_hook();
  EXPECT_EQ(s_calls, 0);  // not from inside the clock's VBlank check
  EXPECT_EQ(frame_hook_pending(), 1);
  frame_hook();
  EXPECT_EQ(s_calls, 1);
  frame_hook();
  EXPECT_EQ(s_calls, 1);

  gpu_vblank_hook();
  gpu_vblank_hook();
  // Two VBlanks before one safe point are owed two calls: 1 + 2 = 3.
  frame_hook();
  EXPECT_EQ(s_calls, 3);
  EXPECT_EQ(s_max_depth, 1);
  EXPECT_EQ(frame_hook_pending(), 0);
}

TEST_F(FrameHook, ResetDropsPendingFramesAndRequestMarksOne) {
  gpu_vblank_hook();
  reset_pending_frames();
  frame_hook();
  EXPECT_EQ(s_calls, 0);
  EXPECT_EQ(frame_hook_request(), 0);
  // The result tells whether a frame was already pending; the second request adds none, so a
  // single call follows.
  EXPECT_EQ(frame_hook_request(), 1);
  frame_hook();
  EXPECT_EQ(s_calls, 1);
}

TEST_F(FrameHook, CallbackThatUnregistersDropsTheRest) {
  gpu_set_frame_callback(unregistering_callback);
  gpu_vblank_hook();
  gpu_vblank_hook();
  // Registering a non-null callback keeps the two waiting frames; the first call then unregisters,
  // and the second frame is dropped.
  gpu_set_frame_callback(unregistering_callback);
  frame_hook();
  EXPECT_EQ(s_calls, 1);
  EXPECT_EQ(frame_hook_pending(), 0);
}

TEST_F(FrameHook, VblankFlipsFieldAndCountsSettle) {
  gpu_reset(0);
  g_gpu.vertical_interlace = 1;
  g_gpu.display_settle_count = 2;
  gpu_vblank_hook();
  EXPECT_EQ(g_gpu.lcf, 1u);
  EXPECT_EQ(g_gpu.interlace_field, 0u);
  EXPECT_EQ(g_gpu.display_settling, 1u);
  EXPECT_EQ(g_gpu.display_settle_count, 1);
  // The count goes 2, 1, 0 and stays there; the settling flag is clear after the third VBlank,
  // whose odd number of flips leaves status bit 31 set.
  gpu_vblank_hook();
  gpu_vblank_hook();
  EXPECT_EQ(g_gpu.display_settling, 0u);
  EXPECT_EQ(g_gpu.display_settle_count, 0);
  EXPECT_EQ(gpu_read_status() >> 31, 1u);
}
