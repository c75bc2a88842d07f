// Dynamic resolution on llvmpipe: a 2 -> 1 -> 2 round trip keeps every 1x pixel and the wide
// surface's picture, a level below 1 steps to 1, and the high-resolution window refuses and counts
// every request.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <string>
#include <vector>

#include "gpu/renderer.h"
#include "host/host_window.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_dynres.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_wide.h"
#include "tests/render_gl/gl_display.h"

namespace {

class GlDynRes : public ::testing::Test {
 protected:
  // `limits`: GL limits in place of the driver's (a small texture limit gives the window).
  void start(int scale, const GlScaleLimits* limits) {
    GL_TEST_REQUIRE_DISPLAY();
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
    set_gl_context_attributes();
    window_ = SDL_CreateWindow("gl dynres test", 320, 240, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    vram_.assign(1024 * 512, 0);
    ops_ = gl_get_ops_table();
    ops_->init(vram_.data());
    ops_->set_scale(scale);
    g_gl_test_limits = limits;
    set_dynamic_resolution(1);
    testing::internal::CaptureStdout();
    const int ok = gl_create_context(window_);
    const std::string out = testing::internal::GetCapturedStdout();
    g_gl_test_limits = nullptr;
    ASSERT_EQ(ok, 1) << out;
  }
  void TearDown() override {
    gl_destroy_context();
    set_dynamic_resolution(0);
    if (window_) SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  std::vector<uint16_t> packed() {
    std::vector<uint16_t> w(1024 * 512, 0);
    gl_pack_vram_rect(0, 0, 1024, 512, w.data());
    return w;
  }
  SDL_Window* window_ = nullptr;
  std::vector<uint16_t> vram_;
  const RendererOps* ops_ = nullptr;
};

TEST_F(GlDynRes, ARoundTripKeepsEveryNativePixelAndLevelZeroStepsToOne) {
  start(2, nullptr);
  ASSERT_EQ(gl_get_dynres_ceiling(), 2);
  std::vector<uint16_t> seed(1024 * 512);
  for (int i = 0; i < 1024 * 512; ++i) seed[i] = uint16_t((i * 2654435761u) >> 16);
  gl_seed_vram(0, 0, 1024, 512, seed.data());
  ops_->draw_flat_rect(10, 10, 50, 30, 0x7C1F);
  const std::vector<uint16_t> before = packed();
  // The displayed frame's wide surface: red, its left margin blue.
  ops_->wide_set_size(432, 56);
  ASSERT_EQ(ops_->wide_select(0), 1);
  ops_->wide_fill_rows(0, 0, 512, 0x001F);
  ops_->wide_fill_margins(0, 0, 512, 0x7C00, 1);
  std::vector<uint32_t> row(432 * 2 * 2);
  ASSERT_EQ(dyn_step(1), 1);
  EXPECT_EQ(g_glb.vram_scale, 1);
  EXPECT_EQ(g_glb.effective_scale, 1);
  EXPECT_EQ(packed(), before) << "2 -> 1";
  // The wide surface follows the level with its picture, still selected, read back at once.
  ASSERT_NE(gl_wide_surface_for(0), nullptr) << "2 -> 1";
  EXPECT_EQ(gl_wide_surface_for(0)->scale, 1);
  EXPECT_EQ(g_gl_wide.selected, gl_wide_surface_for(0)->framebuffer);
  ASSERT_EQ(ops_->render_wide_display(row.data(), 432 * 4, 0, 20, 1), 432);
  EXPECT_EQ(row[0], 0xFF0000FFu) << "left margin";
  EXPECT_EQ(row[431], 0xFFFF0000u) << "right margin";
  ASSERT_EQ(dyn_step(2), 1);
  EXPECT_EQ(g_glb.vram_scale, 2);
  EXPECT_EQ(packed(), before) << "2 -> 1 -> 2";
  ASSERT_EQ(ops_->render_wide_display(row.data(), 432 * 2 * 4, 0, 20, 1), 432 * 2 * 2);
  EXPECT_EQ(row[0], 0xFF0000FFu) << "left margin at 2x";
  EXPECT_EQ(row[432 * 2 + 56 * 2 - 1], 0xFF0000FFu) << "left margin at 2x, second row";
  EXPECT_EQ(row[432 * 2 - 1], 0xFFFF0000u) << "right margin at 2x";
  EXPECT_EQ(dyn_step(2), 1) << "nothing to do";
  ASSERT_EQ(dyn_step(0), 1);
  EXPECT_EQ(g_glb.vram_scale, 1);
  EXPECT_EQ(dyn_step(7), 1) << "clamped to the ceiling";
  EXPECT_EQ(g_glb.vram_scale, 2);
  EXPECT_EQ(gl_get_dynres_stats().last_to, 2);
  // Drawing goes on at the new level.
  ops_->draw_flat_rect(100, 100, 8, 8, 0x03E0);
  EXPECT_EQ(packed()[100 * 1024 + 100], 0x03E0);
}

TEST_F(GlDynRes, TheHighResolutionWindowRefusesAndCountsEveryRequest) {
  static const GlScaleLimits small{1024, 1024, 1024, 1024};
  start(2, &small);
  ASSERT_EQ(g_glb.hires_window, 1);
  const uint64_t refused = gl_get_dynres_stats().refused;
  EXPECT_EQ(dyn_step(1), 0);
  EXPECT_EQ(dyn_step(2), 0);
  EXPECT_EQ(gl_change_resolution(1), 0);
  EXPECT_EQ(gl_get_dynres_stats().refused, refused + 3);
  EXPECT_EQ(gl_get_dynres_ceiling(), 0);
}

// A step during a render pass waits for the next present; turning the wish off returns to the
// ceiling after the next present, and turning it on again answers the ceiling at once.
TEST_F(GlDynRes, AStepDuringARenderPassAndTheWishOffWaitForThePresent) {
  start(2, nullptr);
  ASSERT_EQ(gl_get_dynres_ceiling(), 2);
  const uint64_t deferred = gl_get_dynres_stats().deferred;
  g_glb.render_pass_active = 1;
  EXPECT_EQ(dyn_step(1), 0);
  EXPECT_EQ(g_glb.vram_scale, 2);
  EXPECT_EQ(gl_get_dynres_stats().deferred, deferred + 1);
  EXPECT_EQ(g_glb.dynres_pending, 1);
  g_glb.render_pass_active = 0;
  set_display_aspect(4, 3);
  gl_present_display(0, 0, 320, 240, 0, 1);
  EXPECT_EQ(g_glb.vram_scale, 1) << "applied after the present";
  EXPECT_EQ(g_glb.dynres_pending, 0);
  EXPECT_EQ(set_dynamic_resolution(0), 2);
  EXPECT_EQ(g_glb.vram_scale, 1);
  invalidate_present();
  gl_present_display(0, 0, 320, 240, 0, 1);
  EXPECT_EQ(g_glb.vram_scale, 2) << "back at the ceiling";
  EXPECT_EQ(gl_get_dynres_ceiling(), 0) << "the wish is off";
  EXPECT_EQ(set_dynamic_resolution(1), 2) << "armed: the ceiling at once";
  EXPECT_EQ(gl_get_dynres_stats().last_to, 2);
}

}  // namespace
