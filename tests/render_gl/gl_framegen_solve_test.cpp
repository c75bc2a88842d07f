// The frame-generation planner with a real context on llvmpipe and the real camera solver: two
// capture slots filled with a scene that turns between the frames, one present, and what the
// statistics report.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/renderer.h"
#include "host/host_window.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_framegen.h"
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

}  // namespace
