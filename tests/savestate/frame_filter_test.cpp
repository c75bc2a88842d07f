// The half blend and the flash limiter on pixel buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "savestate/frame_filter.h"

namespace {

std::vector<uint32_t> frame(int w, int h, uint32_t v) { return std::vector<uint32_t>(size_t(w) * h, v); }

uint32_t grey(int v) { return 0xFF000000u | uint32_t(v) * 0x010101u; }

TEST(FrameBlend, AveragesWithThePreviousFrame) {
  FrameBlend* b = frame_blend_create();
  auto a = frame(5, 3, 0);
  EXPECT_EQ(frame_blend_apply(b, a.data(), 5, 3, 20), 0) << "the first frame passes unchanged";
  EXPECT_EQ(a[0], 0u);
  auto c = frame(5, 3, 0xFFFFFFFFu);
  EXPECT_EQ(frame_blend_apply(b, c.data(), 5, 3, 20), 1);
  for (uint32_t p : c) ASSERT_EQ(p, 0x7F7F7F7Fu);
  // The unblended 0xFFFFFFFF was stored: blending it with itself leaves white.
  auto d = frame(5, 3, 0xFFFFFFFFu);
  EXPECT_EQ(frame_blend_with_previous(b, d.data(), 5, 3, 20), 1);
  EXPECT_EQ(d[14], 0xFFFFFFFFu);
  // A size change starts over; so do bad arguments, which change nothing.
  auto e = frame(4, 3, 0x12345678u);
  EXPECT_EQ(frame_blend_apply(b, e.data(), 4, 3, 16), 0);
  EXPECT_EQ(e[0], 0x12345678u);
  EXPECT_EQ(frame_blend_apply(b, e.data(), 4, 3, 15), 0);
  EXPECT_EQ(frame_blend_apply(b, nullptr, 4, 3, 16), 0);
  frame_blend_reset(b);
  EXPECT_EQ(frame_blend_apply(b, e.data(), 4, 3, 16), 0);
  frame_blend_destroy(b);
}

TEST(FlashLimiter, SingleJumpIsAttenuatedOnTwoFrames) {
  FlashLimiter* f = flash_limiter_create();
  ASSERT_EQ(flash_limiter_threshold(f), 12);
  const int w = 16, h = 8;
  for (int i = 0; i < 5; ++i) {
    auto s = frame(w, h, grey(50));
    ASSERT_EQ(flash_limiter_apply(f, s.data(), w, h, w * 4), 0) << "a steady picture is never attenuated";
  }
  auto j = frame(w, h, grey(150));
  EXPECT_EQ(flash_limiter_apply(f, j.data(), w, h, w * 4), 1);
  // Weight 12 * 256 / 100 = 30: 50 + (100 * 30 >> 8) = 61.
  EXPECT_EQ(j[0], grey(61));
  auto j2 = frame(w, h, grey(150));
  EXPECT_EQ(flash_limiter_apply(f, j2.data(), w, h, w * 4), 1);
  auto j3 = frame(w, h, grey(150));
  EXPECT_EQ(flash_limiter_apply(f, j3.data(), w, h, w * 4), 0) << "two in a row, then it passes";
  EXPECT_EQ(j3[0], grey(150));
  FlashLimiterStats st;
  flash_limiter_stats(f, &st);
  EXPECT_EQ(st.frames_analysed, 8u);
  EXPECT_EQ(st.frames_attenuated, 2u);
  EXPECT_EQ(st.flashes_detected, 0u);
  EXPECT_EQ(st.largest_change, 100u);
  flash_limiter_destroy(f);
}

TEST(FlashLimiter, AlternationStartsAHoldAndIsAttenuatedThroughout) {
  FlashLimiter* f = flash_limiter_create();
  const int w = 8, h = 4;
  auto dark = frame(w, h, grey(20));
  flash_limiter_apply(f, dark.data(), w, h, w * 4);
  int bright_attenuated = 0;
  uint32_t brightest_shown = 0;
  for (int i = 1; i <= 40; ++i) {
    auto p = frame(w, h, grey(i % 2 ? 220 : 20));
    const int a = flash_limiter_apply(f, p.data(), w, h, w * 4);
    if (i % 2) bright_attenuated += a;
    brightest_shown = std::max(brightest_shown, p[0] & 0xFF);
  }
  FlashLimiterStats st;
  flash_limiter_stats(f, &st);
  // The first reversal (bright, then dark) is the one flash; later ones fall inside the hold.
  EXPECT_EQ(st.flashes_detected, 1u);
  EXPECT_EQ(st.hold_active, 1u);
  // Inside the hold every bright frame is held back, not only two in a row; the dark frames lie
  // within the threshold of what is shown and pass.
  EXPECT_EQ(bright_attenuated, 20);
  EXPECT_LT(brightest_shown, 40u);
  flash_limiter_set_threshold(f, 0);
  auto p = frame(w, h, grey(220));
  EXPECT_EQ(flash_limiter_apply(f, p.data(), w, h, w * 4), 0) << "threshold 0 switches it off";
  flash_limiter_set_threshold(f, 999);
  EXPECT_EQ(flash_limiter_threshold(f), 255);
  flash_limiter_destroy(f);
}

TEST(FlashLimiter, SamplesEveryFourthColumnOfEverySecondRow) {
  // Only the sampled pixels are bright: a 1-wide frame samples column 0, an odd height rows 0, 2, 4.
  struct Case {
    int w, h;
  };
  for (Case c : {Case{1, 5}, Case{9, 5}}) {
    FlashLimiter* f = flash_limiter_create();
    auto base = frame(c.w, c.h, grey(0));
    flash_limiter_apply(f, base.data(), c.w, c.h, c.w * 4);
    auto next = frame(c.w, c.h, grey(0));
    for (int y = 0; y < c.h; y += 2)
      for (int x = 0; x < c.w; x += 4) next[size_t(y) * c.w + x] = grey(200);
    flash_limiter_apply(f, next.data(), c.w, c.h, c.w * 4);
    FlashLimiterStats st;
    flash_limiter_stats(f, &st);
    EXPECT_EQ(st.largest_change, 200u) << c.w << "x" << c.h;
    flash_limiter_destroy(f);
  }
}

}  // namespace
