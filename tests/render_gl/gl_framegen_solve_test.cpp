// The frame-generation planner with a real context on llvmpipe and the real camera solver: two
// capture slots filled with a scene that turns between the frames, one present, and what the
// statistics report; then the generated frames the timer presents after it.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/renderer.h"
#include "host/host_window.h"
#include "host/screenshot.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_present.h"
#include "support/test_support.h"
#include "tests/framegen/fg_scene.h"
#include "tests/render_gl/gl_display.h"
#include "tests/render_gl/gl_window_fixture.h"

namespace {

double number_after(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return -1e9;
  return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

std::string text_after(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "?";
  const size_t from = at + key.size() + 4;
  return json.substr(from, json.find('"', from) - from);
}

class GlFramegenSolve : public GlWindowTest {
 protected:
  void SetUp() override {
    open_gl(1, 320, 240);
    if (IsSkipped() || HasFatalFailure()) return;
    unsetenv("PSX_FRAME_GEN_FORCE");
  }
  void TearDown() override {
    frame_generation(0);
    frame_generation_method(0);
    gl_fg_planner_reset();
    for (GlFgSlot& s : g_gl_fg.slots) fg_release_capture(&s.list);
    if (ops_) gl_destroy_context();
    if (window_) SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  // Two completed slots: the older frame, then the newer one `turn` rad further; one present.
  std::string plan(int method, double turn) {
    frame_generation(1);
    frame_generation_method(method);
    // A generated frame of an earlier call may still have its cost query in flight: take it now,
    // so that the reset below starts this call's cost statistics empty (under load that frame can
    // cost more than a 120 Hz present interval, and the planner would rightly plan nothing).
    glFinish();
    gl_fg_harvest_generated(0);
    gl_fg_planner_reset();
    gl_set_framegen_rates(120, 60);
    const FgScene scene = fg_grid_scene(16, 12);
    const double still[3] = {0, 0, 0};
    for (int i = 0; i < 2; ++i) {
      GlFgSlot& s = g_gl_fg.slots[i];
      fg_clear_capture(&s.list);
      fg_scene_frame(scene, 0.4 + turn * i, still, &s.list);
      fg_add_sprite(&s.list, 0x500, 20, 200 + float(i), 16, 16);
      s.complete = 1;
      s.display[0] = 0, s.display[1] = 0, s.display[2] = 320, s.display[3] = 240;
      s.scale = 1;
    }
    g_gl_fg.before_last = 0, g_gl_fg.last_complete = 1, g_gl_fg.current_slot = 2;
    const int32_t view[4] = {0, 0, 320, 240};
    planned_ = gl_fg_plan_present(31, nullptr, 0, view, 0);
    char buf[4096];
    gl_framegen_stats(buf, sizeof buf);
    return std::string("{") + buf + "}";
  }
  int planned_ = 0;
};

TEST_F(GlFramegenSolve, ASceneTurningAFrameGivesTheTurnInTheStatistics) {
  for (int method : {0, 1}) {
    const std::string s = plan(method, 0.05);
    EXPECT_EQ(number_after(s, "verdict_ok"), 1) << s;
    EXPECT_NEAR(number_after(s, "cam_angle_deg"), 2.865, 0.01) << s;
    EXPECT_EQ(number_after(s, "views"), 1) << s;
    EXPECT_EQ(number_after(s, "prims"), 16 * 12 * 2 + 2) << s;
    EXPECT_EQ(number_after(s, "pairs"), 17 * 13) << s;
    EXPECT_EQ(number_after(s, "place_camera"), 16 * 12 * 2 * 3) << s;
    EXPECT_EQ(number_after(s, "clamped"), 0) << s;
    EXPECT_EQ(planned_, 1) << "one generated frame between two real ones at 120 Hz: " << s;
    EXPECT_EQ(text_after(s, "reject_why"), "") << s;
  }
}

TEST_F(GlFramegenSolve, ATurnTooFarIsRejectedWithTheSolversReason) {
  const std::string s = plan(1, 0.5);
  EXPECT_EQ(number_after(s, "verdict_ok"), 0) << s;
  EXPECT_EQ(text_after(s, "reject_why"), "camera turned too far") << s;
  EXPECT_EQ(number_after(s, "rejected"), 1) << s;
  EXPECT_EQ(planned_, 0);
}

uint64_t s_now;

// Generated frames end to end: the planner writes a plan after a real frame, the generated-frame
// timer draws and presents the frame due (on a still clock the test moves), the planned real
// present waits as the held frame and is shown when the plan ends; screenshots tell the real frame
// from the generated one.
class GlFramegenPresent : public GlFramegenSolve {
 protected:
  void SetUp() override {
    GlFramegenSolve::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    s_now = 7000000000ull;
    setenv("PSX_FRAME_GEN_FORCE", "1", 1);
  }
  void TearDown() override {
    unsetenv("PSX_FRAME_GEN_FORCE");
    unsetenv("PSX_PRESENT_SHOT_BURST");
    gl_present_shots_reset();
    screenshot_reset();
    gl_fg_services_reset();
    GlFramegenSolve::TearDown();
  }
  // A 30 frames-per-second guest on a 60 Hz display, forced (the captures carry no vertex ids): two
  // completed slots showing the same area, the newer picture in VRAM, one present record.
  int plan() {
    frame_generation(1);
    gl_fg_planner_reset();
    g_gl_fg_services.now_ns = [] { return s_now; };
    g_gl_fg_services.present = [](uint16_t, const void*, uint32_t) { gl_present_display(0, 0, 320, 240, 0, 0); };
    gl_set_framegen_rates(60, 30);
    for (int i = 0; i < 2; ++i) {
      GlFgSlot& s = g_gl_fg.slots[i];
      fg_clear_capture(&s.list);
      fg_add_sprite(&s.list, 0x500, 20, 200 + float(i), 16, 16);
      s.complete = 1;
      s.display[0] = 0, s.display[1] = 0, s.display[2] = 320, s.display[3] = 240;
      s.scale = 1;
    }
    g_gl_fg.before_last = 0, g_gl_fg.last_complete = 1, g_gl_fg.current_slot = 2;
    ops_->fill(0, 0, 320, 240, 0x03E0);  // green
    const int32_t view[4] = {0, 0, 320, 240};
    return gl_fg_plan_present(31, nullptr, 0, view, 0);
  }
};

TEST_F(GlFramegenPresent, ThirtyOnSixtyShowsOneGeneratedFrameThenTheHeldRealFrame) {
  setenv("PSX_PRESENT_SHOT_BURST", "2", 1);
  gl_present_shots_reset();
  corvael_test::TempDir dir;
  ASSERT_EQ(request_present_shot(dir.file("b").c_str()), 1);
  const uint64_t held_before = g_gl_fg.held_shown, shown_before = g_gl_fg.generated_shown;
  const FgTimerStats stats = g_fg_timer_stats;
  ASSERT_EQ(plan(), 1);
  EXPECT_EQ(g_fg_plan.count, 1);
  EXPECT_EQ(g_fg_plan.interval, 16666666u) << "1/60 s";
  EXPECT_EQ(g_fg_plan.t0, s_now);
  // The step at t0 (run by the planner at once) drew the frame at 0.5 and presented it.
  EXPECT_EQ(g_fg_timer_stats.renders, stats.renders + 1);
  EXPECT_EQ(g_gl_fg.generated_shown, shown_before + 1);
  EXPECT_EQ(g_fg_plan.next_frame, 2);
  EXPECT_EQ(g_fg_plan.last_present, s_now);
  EXPECT_EQ(g_gl_fg_held.show, 1) << "the real frame waits";
  EXPECT_EQ(gl_generated_present(), 0) << "the flag is only up during the generated present";
  // The burst saw the real frame, then the generated one.
  std::vector<std::string> names = corvael_test::list_dir(dir.path());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].rfind("b_00_r_", 0), 0u) << names[0];
  EXPECT_EQ(names[1].rfind("b_01_g_", 0), 0u) << names[1];
  // What the generated frame showed: the newer picture (nothing is redrawn here).
  uint8_t px[4] = {};
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glReadPixels(160, 120, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
  EXPECT_LT(px[0], 30);
  EXPECT_GT(px[1], 200);

  // The next step ends the plan and shows the held frame.
  s_now += g_fg_plan.interval;
  EXPECT_EQ(fg_timer(nullptr, s_now), 0u);
  EXPECT_EQ(g_fg_plan.planned, 0);
  EXPECT_EQ(g_gl_fg_plan.cycle_open, 0);
  EXPECT_EQ(g_gl_fg_held.show, 0);
  EXPECT_EQ(g_gl_fg.held_shown, held_before + 1);
  EXPECT_EQ(g_fg_timer_stats.cut_short, stats.cut_short);
}

TEST_F(GlFramegenPresent, DifferentDisplayAreasPresentNothingButTheStepStillAdvances) {
  ASSERT_EQ(plan(), 1);
  const uint64_t shown = g_gl_fg.generated_shown;
  // A new plan whose base slot, the older one, shows another area.
  fg_plan_start(&g_fg_plan, 2, s_now, 33333333, 8333333, g_fg_plan.frames_at_plan, 1, 1);
  g_gl_fg_plan.cycle_open = 1;
  g_gl_fg.slots[0].display[0] = 320;
  const uint64_t next = fg_timer(nullptr, s_now);
  EXPECT_EQ(next, s_now + 8333333);
  EXPECT_EQ(g_fg_plan.next_frame, 2);
  EXPECT_EQ(g_gl_fg.generated_shown, shown);

  // The newer slot as the base: the older frame's buffer elsewhere (a game flipping between two)
  // does not matter.
  s_now += 1000000000ull;
  fg_plan_start(&g_fg_plan, 2, s_now, 33333333, 8333333, g_fg_plan.frames_at_plan, 0, 1);
  g_gl_fg_plan.cycle_open = 1;
  fg_timer(nullptr, s_now);
  EXPECT_EQ(g_gl_fg.generated_shown, shown + 1);
}

}  // namespace
