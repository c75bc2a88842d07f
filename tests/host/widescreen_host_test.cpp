// The host's widescreen mode: chosen from the display aspect and the title's switches once the
// game's entry point is reached, set again only when it changed, and back to 4:3 after a reset.
#include <gtest/gtest.h>

#include "core/function_entry.h"
#include "geometry/widescreen_mode.h"
#include "host/present.h"
#include "host/video_setup.h"

namespace {

struct WidescreenHost : ::testing::Test {
  void SetUp() override {
    ws_mode_reset();
    g_ws_host = WidescreenHostState{};
    set_game_entered(0);
  }
  void TearDown() override {
    set_game_entered(0);
    ws_mode_reset();
    g_host_video.aspect_num = 4;
    g_host_video.aspect_den = 3;
  }
};

TEST_F(WidescreenHost, ModeFollowsTheAspectAndTheTitleSwitches) {
  struct Case {
    int num, den;
    bool native_wide, offer;
    int mode;
  } cases[] = {
      {4, 3, true, true, 0},     // 4:3 stays native
      {16, 9, true, true, 2},    // native wide where the title allows it
      {32, 18, true, true, 2},   // reduced: the same as 16:9
      {16, 9, false, true, 1},   // else squash by the aspect
      {21, 9, false, true, 1},
      {16, 9, false, false, 0},  // a title that offers no widescreen stays 4:3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.num << ":" << c.den << " native_wide " << c.native_wide << " offer " << c.offer);
    ws_mode_reset();
    widescreen_host_configure(c.native_wide, c.offer, false, false, 0, 0);
    g_ws_host.applied = false;
    g_host_video.aspect_num = c.num;
    g_host_video.aspect_den = c.den;
    set_game_entered(1);
    widescreen_aspect_update();
    EXPECT_TRUE(g_ws_host.applied);
    EXPECT_EQ(ws_mode(), c.mode);
    EXPECT_EQ(ws_aspect_wider(), c.num * 3 > c.den * 4 ? 1 : 0);
    if (c.mode == 1) {
      // 16:9 squashes by 3:4, 21:9 by 4:7.
      EXPECT_EQ(ws_squash_num() * c.num * 3, ws_squash_den() * c.den * 4);
    }
  }
}

// The adaptive view follows the window up to 16:9, or up to 21:9 for a title that offers ultrawide
// (game.toml [widescreen] offer_ultrawide).
TEST_F(WidescreenHost, AdaptiveViewFollowsTheWindowUpToTheTitlesWidestAspect) {
  struct Case {
    int w, h;
    bool ultrawide;
    int num, den;
  } cases[] = {
      {1024, 768, false, 4, 3},   {1024, 768, true, 4, 3},    // 4:3 stays
      {1280, 1024, true, 4, 3},                               // narrower than 4:3: 4:3
      {1920, 1080, false, 16, 9}, {1920, 1080, true, 16, 9},  // 16:9 either way
      {1600, 1000, true, 8, 5},                               // between: the window's own
      {2560, 1080, false, 16, 9}, {2560, 1080, true, 21, 9},  // 64:27: capped at the title's widest
      {2560, 1200, false, 16, 9}, {2560, 1200, true, 32, 15},  // 32:15: the window's own up to 21:9
      {5120, 1440, true, 21, 9},                              // 32:9: 21:9 at most
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " offer_ultrawide " << c.ultrawide);
    widescreen_host_configure(true, true, true, c.ultrawide, 0, 0);
    int num = 0, den = 0;
    adaptive_view_aspect(c.w, c.h, g_ws_host.wide_limit_num, g_ws_host.wide_limit_den, &num, &den);
    EXPECT_EQ(num, c.num);
    EXPECT_EQ(den, c.den);
  }
}

TEST_F(WidescreenHost, NothingBeforeTheEntryPointOnceWhenUnchangedAndOffAfterAReset) {
  widescreen_host_configure(true, true, false, false, 0, 0);
  g_host_video.aspect_num = 16;
  g_host_video.aspect_den = 9;
  widescreen_aspect_update();  // the BIOS is still running
  EXPECT_FALSE(g_ws_host.applied);
  EXPECT_EQ(ws_mode(), 0);
  EXPECT_EQ(g_ws_host.mode_changes, 0u);

  set_game_entered(1);
  for (int frame = 0; frame < 5; ++frame) widescreen_aspect_update();
  EXPECT_EQ(ws_mode(), 2);
  EXPECT_EQ(g_ws_host.mode_changes, 1u) << "an unchanged mode and aspect call nothing again";
  EXPECT_GT(ws_extra_columns(), 0);

  // The view option changed (the debug server's "ws_nw"): squash from the next update.
  g_ws_host.wide_allowed = false;
  widescreen_forget_mode();
  widescreen_aspect_update();
  EXPECT_EQ(ws_mode(), 1);
  EXPECT_EQ(g_ws_host.mode_changes, 2u);

  set_game_entered(0);  // a reset: the entry point is no longer reached
  widescreen_aspect_update();
  EXPECT_FALSE(g_ws_host.applied);
  EXPECT_EQ(ws_mode(), 0);
  EXPECT_EQ(g_ws_host.mode, -1);
}

}  // namespace
