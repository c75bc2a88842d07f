// What a rollback match puts on the screen and reports about its frames: the catch-up throttle
// over a played sequence of live ticks and re-runs (new pictures against live ticks and the
// throttle's lines), and the `[FPS]` line's per-frame guest, admit and replay figures with the
// present gaps, counting each picture once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/frame_stats.h"
#include "host/rb_catchup_throttle.h"

namespace {

// Plays frames through the throttle, one every 16 ms, and counts what it chose.
struct Play {
  RbCatchupThrottle s;
  uint64_t now = 1000;
  int live = 0, catchups = 0, holds = 0, lines = 0;
  void frame(uint32_t t, bool replaying, uint32_t target = 0, bool media = false) {
    bool line = false;
    const RbCatchupChoice c = rb_catchup_decide(&s, t, replaying, media, target > t ? target - t : 0, now, &line);
    now += 16;
    lines += line ? 1 : 0;
    if (c == RbCatchupChoice::Present) ++live;
    else if (c == RbCatchupChoice::PresentCatchup) ++catchups;
    else ++holds;
  }
  void live_ticks(uint32_t from, uint32_t to) {
    for (uint32_t t = from; t <= to; ++t) frame(t, false);
  }
  void replay(uint32_t from, uint32_t to, uint32_t target, bool media = false) {
    for (uint32_t t = from; t <= to; ++t) frame(t, true, target, media);
  }
};

TEST(RbCatchupThrottle, ReRunTicksAreHeldAndALongCatchUpShowsAPictureEvery150Ms) {
  struct Case {
    const char* name;
    uint32_t load, target;  // the replay after live ticks 1..100; ticks past 100 are new
    bool media;
    int want_live, want_catchups, want_holds;
  } cases[] = {
      // 10 re-run ticks of the past, all held; the replay's two new ticks are shown.
      {"short re-run", 91, 102, false, 100 + 2, 0, 10},
      // 80 re-run ticks: 56 have 25 or more frames left, one every 150 ms (10 frames) of those
      // is shown once 150 ms passed since the last live picture; the rest are held.
      {"long catch-up", 21, 100, false, 100, 5, 75},
      // Media is shown only live: every replayed frame is held, the new ones too.
      {"media", 21, 102, true, 100, 0, 82},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Play p;
    p.live_ticks(1, 100);
    p.replay(c.load, c.target, c.target, c.media);
    EXPECT_EQ(p.live, c.want_live);
    EXPECT_EQ(p.catchups, c.want_catchups);
    EXPECT_EQ(p.holds, c.want_holds);
    EXPECT_EQ(p.lines, p.catchups) << "one line per catch-up picture";
    // Every new picture is a live tick or a catch-up line.
    EXPECT_EQ(p.live + p.catchups + p.holds, 100 + int(c.target - c.load + 1));
  }
}

TEST(RbCatchupThrottle, ALiveTickBelowTheLastShownComesAfterALoadAndIsShown) {
  Play p;
  p.live_ticks(1, 50);
  p.live_ticks(10, 12);  // a load went back to tick 10: live, so shown
  EXPECT_EQ(p.live, 53);
  p.replay(11, 12, 12);  // and a re-run of those is the past again
  EXPECT_EQ(p.holds, 2);
  // Tick 0 and an invalid tick count as seen.
  p.frame(0, true, 40);
  p.frame(0xFFFFFFFFu, true, 40);
  EXPECT_EQ(p.holds, 4);
}

uint64_t s_counter = 0;
uint64_t counter() { return s_counter; }
uint64_t frequency() { return 1000; }  // one tick a millisecond
uint64_t ticks_ms() { return s_counter; }

TEST(NetplayTiming, TheFpsLineCarriesGuestAdmitReplayAndPresentGaps) {
  setenv("PSX_NETPLAY_TIMING", "1", 1);
  frame_stats_reset();
  frame_stats_set_clock(counter, frequency, ticks_ms);
  fps_readout_set(true);
  testing::internal::CaptureStderr();
  frame_stats_step(100);
  // 60 frames: 12 ms of guest and 4 ms of wait each, 15 of them during a re-run; presents every
  // 16 ms but one 40 ms gap.
  for (int i = 0; i < 60; ++i) {
    netplay_timing_sample(12, 4, i < 15);
    s_counter += i == 30 ? 40 : 16;
    netplay_present_gap_stamp();
  }
  s_counter = 2000;
  frame_stats_step(160);
  // Without samples the line is the short one.
  s_counter = 3100;
  frame_stats_step(220);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("guest=12.00 ms/f admit=4.00 ms/f replay=25% present_gap_p95=16 ms max=40 ms (n=59)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[FPS] game: 54.5 fps (0.91x) | frames: 220\n"), std::string::npos) << err;
  fps_readout_set(false);
  frame_stats_set_clock(nullptr, nullptr, nullptr);
  frame_stats_reset();
  unsetenv("PSX_NETPLAY_TIMING");
}

// The readout counts pictures: of 100 frames over a second, the 40 a rollback played again are
// not counted (the window's title and the line would say 100 fps, 1.67x).
TEST(NetplayTiming, TheFpsReadoutCountsAFrameARollbackPlaysAgainOnce) {
  frame_stats_reset();
  frame_stats_set_clock(counter, frequency, ticks_ms);
  s_counter = 0;
  fps_readout_set(true);
  testing::internal::CaptureStderr();
  frame_stats_step(0);
  for (uint64_t frame = 1; frame <= 100; ++frame) {
    s_counter = frame * 10;
    frame_stats_step(frame, frame % 5 < 2);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[FPS] game: 60.0 fps (1.00x) | frames: 60\n"), std::string::npos) << err;
  fps_readout_set(false);
  frame_stats_set_clock(nullptr, nullptr, nullptr);
  frame_stats_reset();
}

}  // namespace
