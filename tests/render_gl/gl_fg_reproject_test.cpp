// Depth reprojection on llvmpipe: a saved real picture of a scene that turns between two frames,
// the solver's verdict from the planner, and what the warp draws into a target.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/renderer.h"
#include "host/host_window.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_fg_replay.h"
#include "render_gl/gl_fg_reproject.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_helpers.h"
#include "tests/framegen/fg_scene.h"
#include "tests/render_gl/gl_display.h"
#include "tests/render_gl/gl_fg_slots.h"
#include "tests/render_gl/gl_window_fixture.h"

namespace {

constexpr int kW = 320, kH = 240;
// The HUD: a 100 x 40 flat rectangle.
constexpr int kHud[4] = {200, 180, 100, 40};
// Where a moving sprite is in the newer frame.
constexpr int kSprite[2] = {30, 20};


class GlFgReproject : public GlWindowTest {
 protected:
  void SetUp() override {
    open_gl(1, kW, kH);
    if (IsSkipped() || HasFatalFailure()) return;
    unsetenv("PSX_FRAME_GEN_FORCE");
    frame_generation(1);
    frame_generation_method(1);
    gl_fg_planner_reset();
    gl_set_framegen_rates(120, 60);
    ASSERT_TRUE(fg_create_depth_target(&target_, kW, kH));
    ASSERT_TRUE(fg_create_depth_target(&source_, kW, kH));
  }
  void TearDown() override {
    if (!ops_) return;
    unsetenv("PSX_RP_DEBUG");
    unsetenv("PSX_RP_NOPREV");
    delete_target(target_);
    delete_target(source_);
    frame_generation(0);
    frame_generation_method(0);
    gl_fg_planner_reset();
    gl_fg_release_slots();
    gl_destroy_context();
    if (window_) SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  static void delete_target(GlFgDepthTarget& t) {
    if (t.framebuffer) g_gl.DeleteFramebuffers(1, &t.framebuffer);
    if (t.texture) glDeleteTextures(1, &t.texture);
    if (t.renderbuffer) g_gl.DeleteRenderbuffers(1, &t.renderbuffer);
    t = GlFgDepthTarget{};
  }
  // The older frame in slot 0, the newer one `turn` rad further in slot 1; one triangle operation
  // per captured triangle and the HUD rectangle last; the planner's verdict; the newer picture
  // saved (each pixel says where it is: red x, green y; the HUD white).
  void scene(double turn) {
    gl_fg_planner_reset();
    // A generated frame the planner's timer drew for an earlier scene would be harvested as the
    // cost of generated frames (on llvmpipe far over the budget) whenever its GPU time is ready.
    gl_fg_timing_forget();
    const FgScene sc = fg_grid_scene(16, 12);
    const double still[3] = {0, 0, 0};
    for (int i = 0; i < 2; ++i) {
      GlFgSlot& s = g_gl_fg.slots[i];
      fg_clear_capture(&s.list);
      s.command_used = 0, s.offset_count = 0;
      fg_scene_frame(sc, turn * i, still, &s.list);
      // A small sprite that moves 10 pixels between the frames.
      fg_add_sprite(&s.list, 0x500, float(kSprite[0] - 10 * (1 - i)), float(kSprite[1]), 16, 16);
      for (uint32_t k = 0; k < s.list.count; ++k) {
        s.list.records[k].op_index = k;
        gl_fg_append_command(s, 9, std::vector<int32_t>(7, 0));
      }
      gl_fg_append_command(s, 13, {kHud[0], kHud[1], kHud[2], kHud[3], 0});
      s.complete = 1;
      s.display[0] = 0, s.display[1] = 0, s.display[2] = kW, s.display[3] = kH;
      s.scale = 1;
    }
    g_gl_fg.before_last = 0, g_gl_fg.last_complete = 1, g_gl_fg.current_slot = 2;
    const int32_t view[4] = {0, 0, kW, kH};
    const int planned = gl_fg_plan_present(31, nullptr, 0, view, 0);
    char stats[4096];
    gl_framegen_stats(stats, sizeof stats);
    ASSERT_EQ(planned, 1) << stats;
    ASSERT_EQ(g_gl_fg_plan.base_is_older, 0);
    std::vector<uint8_t> px(size_t(kW) * kH * 4);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        uint8_t* p = &px[(size_t(y) * kW + x) * 4];
        const bool hud = x >= kHud[0] && x < kHud[0] + kHud[2] && y >= kHud[1] && y < kHud[1] + kHud[3];
        p[0] = hud ? 255 : uint8_t(x * 255 / (kW - 1)), p[1] = hud ? 255 : uint8_t(y), p[2] = hud ? 255 : 64;
        p[3] = 255;
      }
    source_pixels_ = px;
    glBindTexture(GL_TEXTURE_2D, source_.texture);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    ASSERT_EQ(fg_save_real_image(1, source_.framebuffer, 0, 0, kW, kH, 1), 1);
    // The older picture: all blue.
    std::vector<uint8_t> blue(px.size());
    for (size_t k = 0; k < blue.size(); k += 4) blue[k + 2] = 255, blue[k + 3] = 255;
    glBindTexture(GL_TEXTURE_2D, source_.texture);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, blue.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    ASSERT_EQ(fg_save_real_image(0, source_.framebuffer, 0, 0, kW, kH, 1), 1);
  }

 public:
  std::vector<uint8_t> read_target() {
    std::vector<uint8_t> px(size_t(kW) * kH * 4);
    g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, target_.framebuffer);
    glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return px;
  }
  static const uint8_t* at(const std::vector<uint8_t>& px, int x, int y) { return &px[(size_t(y) * kW + x) * 4]; }

 public:
  GlFgDepthTarget target_{}, source_{};
  std::vector<uint8_t> source_pixels_;
};

TEST_F(GlFgReproject, ATurningCameraMovesTheSceneAndLeavesTheHudAlone) {
  scene(0.05);
  ASSERT_EQ(gl_build_reprojection_shaders(), 1);
  const uint64_t before = g_gl_fg_rp.reprojected;
  ASSERT_EQ(fg_render_generated(0.5f, 0, 1, 0, target_.framebuffer, 0, 0, kW, kH, 1), 1);
  EXPECT_EQ(g_gl_fg_rp.reprojected, before + 1);
  const std::vector<uint8_t> out = read_target();
  for (int y = kHud[1]; y < kHud[1] + kHud[3]; ++y)
    for (int x = kHud[0]; x < kHud[0] + kHud[2]; ++x)
      ASSERT_EQ(std::memcmp(at(out, x, y), at(source_pixels_, x, y), 4), 0) << "HUD pixel " << x << "," << y;
  // Half of a 0.05 rad turn at H = 256 shifts the middle of the picture by about 6 pixels; the
  // picture there is still the scene's, only taken from elsewhere.
  const uint8_t* mid = at(out, 160, 120);
  EXPECT_EQ(mid[2], 64);
  const double source_x = mid[0] * (kW - 1) / 255.0;
  EXPECT_GT(std::abs(source_x - 160), 3) << source_x;
  EXPECT_LT(std::abs(source_x - 160), 10) << source_x;
  EXPECT_NEAR(mid[1], 120, 2);
  // A second generated frame of the same real frame reuses the tag image.
  const double tag_ms = g_gl_fg_rp.tag_ms;
  ASSERT_EQ(fg_render_generated(0.75f, 0, 1, 0, target_.framebuffer, 0, 0, kW, kH, 1), 1);
  EXPECT_EQ(g_gl_fg_rp.tag_ms, tag_ms);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(GlFgReproject, AMovingSpriteShowsTheOtherFramesPictureUnlessThatIsSwitchedOff) {
  for (const bool no_prev : {false, true}) {
    if (no_prev) setenv("PSX_RP_NOPREV", "1", 1);
    fg_release_gl();
    scene(0.05);
    ASSERT_EQ(gl_build_reprojection_shaders(), 1);
    ASSERT_EQ(fg_render_generated(0.5f, 0, 1, 0, target_.framebuffer, 0, 0, kW, kH, 1), 1);
    const std::vector<uint8_t> out = read_target();
    // Right of where the sprite was: where it was is kept (stamped from the older frame).
    const uint8_t* p = at(out, kSprite[0] + 12, kSprite[1] + 4);
    const uint8_t* base = at(source_pixels_, kSprite[0] + 12, kSprite[1] + 4);
    if (no_prev)
      EXPECT_EQ(std::memcmp(p, base, 4), 0) << "the base picture";
    else
      EXPECT_EQ(p[0] + p[1], 0) << "the older (blue) picture";
    EXPECT_EQ(p[2], no_prev ? 64 : 255);
  }
  unsetenv("PSX_RP_NOPREV");
}

// Two camera-placed halves of the picture facing the camera, the left at depth 100 and the right
// at `right_z`, and a camera that does not move; the grid drawn in its debug colours.
std::vector<uint8_t> two_depths(GlFgReproject& t, float right_z) {
  gl_fg_planner_reset();
  GlFgSlot& s = g_gl_fg.slots[1];
  fg_clear_capture(&s.list);
  s.command_used = 0, s.offset_count = 0;
  const float xs[2][2] = {{0, 160}, {160, kW}};
  for (int half = 0; half < 2; ++half) {
    const float z = half ? right_z : 100;
    const float x0 = xs[half][0], x1 = xs[half][1];
    const float tri[2][3][2] = {{{x0, 0}, {x1, 0}, {x0, kH}}, {{x1, 0}, {x1, kH}, {x0, kH}}};
    for (const auto& v3 : tri) {
      FgCaptureRecord r{};
      fg_key_record(&r, 0x900u + s.list.count, kFgFullView);
      r.op_index = s.list.count;
      for (int k = 0; k < 3; ++k) {
        r.vertex_id[k] = 1 + s.list.count * 3 + uint32_t(k);
        r.screen_x[k] = v3[k][0], r.screen_y[k] = v3[k][1];
        r.view_pos[k][0] = (v3[k][0] - 160) * z / 256, r.view_pos[k][1] = (v3[k][1] - 120) * z / 256;
        r.view_pos[k][2] = z;
        r.proj_h[k] = 256;
      }
      fg_capture_append(&s.list, &r);
      gl_fg_append_command(s, 9, std::vector<int32_t>(7, 0));
    }
  }
  s.complete = 1;
  GlFgPlanner& p = g_gl_fg_plan;
  p.placements = static_cast<FgVertexPlacement*>(std::calloc(3 * s.list.count, sizeof(FgVertexPlacement)));
  for (uint32_t k = 0; k < 3 * s.list.count; ++k) p.placements[k].state = kFgCamera;
  p.solve = FgSolveResult{};
  p.solve.ok = 1, p.solve.views = 1, p.solve.view[0].ok = 1, p.solve.view[0].rotation[0] = 1;
  p.solve.view[0].view_rect[2] = kW, p.solve.view[0].view_rect[3] = kH;
  g_gl_fg_rp.tag_slot = -1;
  EXPECT_EQ(fg_render_generated(0.5f, 0, 1, -1, t.target_.framebuffer, 0, 0, kW, kH, 1), 1);
  return t.read_target();
}

TEST_F(GlFgReproject, GridCellsAcrossADepthStepMoveOnlyWhenTheStepIsSmall) {
  setenv("PSX_RP_DEBUG", "1", 1);
  fg_release_gl();
  scene(0.05);  // the saved pictures
  ASSERT_EQ(gl_build_reprojection_shaders(), 1);
  // 105 <= 1.06 x 100 + 4: the cell over the step is drawn in the grid's colours (blue 0.5).
  EXPECT_NEAR(at(two_depths(*this, 105), 159, 120)[2], 128, 1);
  // 111 > 1.06 x 100 + 4: it is discarded and the base picture shows.
  const std::vector<uint8_t> out = two_depths(*this, 111);
  EXPECT_EQ(std::memcmp(at(out, 159, 120), at(source_pixels_, 159, 120), 4), 0);
  EXPECT_NEAR(at(out, 100, 120)[2], 128, 1) << "inside one surface the grid is drawn";
}

TEST_F(GlFgReproject, ABaseSavedAtAnotherScaleOrSizeFallsBack) {
  scene(0.05);
  ASSERT_EQ(gl_build_reprojection_shaders(), 1);
  const uint64_t fallbacks = g_gl_fg_rp.fallbacks;
  EXPECT_EQ(fg_render_generated(0.5f, 0, 1, 0, target_.framebuffer, 0, 0, kW / 2, kH / 2, 2), 0);
  EXPECT_EQ(fg_render_generated(0.5f, 0, 1, 0, target_.framebuffer, 0, 0, kW, kH - 1, 1), 0);
  EXPECT_EQ(fg_render_generated(0.5f, 0, 3, 0, target_.framebuffer, 0, 0, kW, kH, 1), 0) << "nothing saved";
  EXPECT_EQ(g_gl_fg_rp.fallbacks, fallbacks + 3);
  EXPECT_EQ(fg_render_generated(0.5f, 0, 1, 0, target_.framebuffer, 0, 0, 0, kH, 1), 0) << "no area";
  EXPECT_EQ(g_gl_fg_rp.fallbacks, fallbacks + 3);
  char buf[4096];
  gl_framegen_stats(buf, sizeof buf);
  EXPECT_NE(std::string(buf).find("\"reproject_fallback\":" + std::to_string(fallbacks + 3)), std::string::npos)
      << buf;
}

TEST_F(GlFgReproject, TheTagDebugViewColoursWhatMovesAndWhatStays) {
  setenv("PSX_RP_DEBUG", "2", 1);
  fg_release_gl();
  scene(0.05);
  ASSERT_EQ(gl_build_reprojection_shaders(), 1);
  ASSERT_EQ(fg_render_generated(0.5f, 0, 1, 0, target_.framebuffer, 0, 0, kW, kH, 1), 1);
  const std::vector<uint8_t> out = read_target();
  const uint8_t* hud = at(out, 250, 200);
  EXPECT_EQ(hud[0], 255) << "kept: red";
  EXPECT_EQ(hud[1], 0);
  EXPECT_NEAR(hud[2], 128, 1);
  const uint8_t* world = at(out, 160, 120);
  EXPECT_EQ(world[0] + world[1] + world[2], 0) << "moved with the camera: black";
}

}  // namespace

namespace {

// The generated-frame timer over the same pair: a plan at the test's time, one step.
void timer_step(uint64_t at) {
  fg_plan_start(&g_fg_plan, 1, at, 16666667, 8333333, g_fg_plan.frames_at_plan, 0, 1);
  g_gl_fg_plan.cycle_open = 1;
  fg_timer(nullptr, at);
}

}  // namespace

TEST_F(GlFgReproject, TheTimerReprojectsAndFallsBackToTheNewerPictureAtAnotherScale) {
  scene(0.05);
  ASSERT_EQ(gl_build_reprojection_shaders(), 1);
  const uint64_t reprojected = g_gl_fg_rp.reprojected, fallbacks = g_gl_fg_rp.fallbacks;
  const uint64_t shown = g_gl_fg.generated_shown;
  timer_step(9000000000ull);
  EXPECT_EQ(g_gl_fg_rp.reprojected, reprojected + 1);
  EXPECT_EQ(g_gl_fg.generated_shown, shown + 1);
  ASSERT_NE(g_gl_fg_gen.framebuffer, 0u);
  EXPECT_EQ(g_gl_fg_gen.scale, 1);
  // The pictures were kept at scale 1; the surface now says 2 (as between a scale change and the
  // next kept picture).
  g_glb.vram_scale = 2;
  timer_step(9100000000ull);
  g_glb.vram_scale = 1;
  EXPECT_EQ(g_gl_fg_rp.fallbacks, fallbacks + 1);
  EXPECT_EQ(g_gl_fg_rp.reprojected, reprojected + 1);
  EXPECT_EQ(g_gl_fg.generated_shown, shown + 2) << "presented from the newer picture";
  EXPECT_EQ(g_gl_fg_gen.scale, 2);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(GlFgReproject, AfterAReprojectionTheMovingSpriteIsRedrawnFOfTheWayAndTheWorldIsNot) {
  scene(0.05);
  ASSERT_EQ(gl_build_reprojection_shaders(), 1);
  // The newer frame's operations get colours: the sprite's two triangles yellow, the first world
  // triangle magenta over the middle of the picture.
  GlFgSlot& s = g_gl_fg.slots[1];
  s.state.area[2] = kW - 1, s.state.area[3] = kH - 1;
  auto words = [&](int op_index) { return reinterpret_cast<int32_t*>(s.commands + s.offsets[op_index] + 8); };
  const int sprite = int(s.list.count) - 2;
  for (int k = 0; k < 2; ++k) words(sprite + k)[6] = 0x03FF;
  const int32_t world[7] = {60, 60, 260, 60, 160, 200, 0x7C1F};
  std::memcpy(words(0), world, sizeof world);
  const uint64_t polygons = g_gl_fg_replay.polygons;
  timer_step(9000000000ull);
  EXPECT_EQ(g_gl_fg_replay.polygons, polygons + 2) << "only the sprite";
  std::vector<uint8_t> out(size_t(kW) * kH * 4);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_gl_fg_gen.framebuffer);
  glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  auto yellow = [&](int x, int y) {
    const uint8_t* p = at(out, x, y);
    return p[0] > 200 && p[1] > 200 && p[2] < 30;
  };
  // Older at 20, newer at 30: 25 at 0.5.
  const int y = kSprite[1] + 8;
  EXPECT_FALSE(yellow(23, y));
  EXPECT_TRUE(yellow(25, y));
  EXPECT_TRUE(yellow(40, y));
  EXPECT_FALSE(yellow(42, y));
  int magenta = 0;
  for (size_t k = 0; k < out.size(); k += 4) magenta += out[k] > 200 && out[k + 1] < 30 && out[k + 2] > 200;
  EXPECT_EQ(magenta, 0);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}
