// The high-resolution window on Mesa's llvmpipe: the tile table (one tile, a spanning tile, two
// tiles under a small GPU limit, the does-not-fit line once), and the displayed picture of one call
// list at scale 2 with and without the window, pixel for pixel.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/renderer.h"
#include "host/host_window.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_hires.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_threaded.h"
#include "tests/render_gl/gl_display.h"

namespace {

constexpr int kPage15 = 10 | (2 << 7);  // 15-bit texels at VRAM (640, 0)

class GlHires : public ::testing::Test {
 protected:
  void SetUp() override {
    GL_TEST_REQUIRE_DISPLAY();
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
    set_gl_context_attributes();
    vram_.assign(1024 * 512, 0);
    set_display_aspect(4, 3);
  }
  void TearDown() override {
    stop();
    unsetenv("PSX_GL_HIRES_WINDOW");
    gl_test_reread_environment();
    g_gl_test_limits = nullptr;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  void stop() {
    gl_destroy_context();
    if (window_) SDL_DestroyWindow(window_);
    window_ = nullptr;
  }
  // Starts at `scale` with PSX_GL_HIRES_WINDOW = `hires` (null: unset) and optional GPU limits.
  std::string start(int scale, const char* hires, const GlScaleLimits* limits = nullptr) {
    if (hires) setenv("PSX_GL_HIRES_WINDOW", hires, 1);
    else unsetenv("PSX_GL_HIRES_WINDOW");
    gl_test_reread_environment();
    g_gl_test_limits = limits;
    window_ = SDL_CreateWindow("gl hires test", 640, 480, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    EXPECT_NE(window_, nullptr) << SDL_GetError();
    ops_ = gl_get_ops_table();
    ops_->init(vram_.data());
    ops_->set_scale(scale);
    testing::internal::CaptureStdout();
    set_swap_interval(0);
    const int ok = gl_create_context(window_);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, 1) << out;
    EXPECT_EQ(g_glb.effective_scale, scale) << out;
    ops_->set_draw_area(0, 0, 1023, 511);
    ops_->set_draw_offset(0, 0);
    return out;
  }
  std::string fit_output(int x0, int x1, const HiresWindowTile** tile) {
    testing::internal::CaptureStdout();
    *tile = gl_hires_window_fit(x0, x1);
    return testing::internal::GetCapturedStdout();
  }
  // The window after a present of the display area [0, 320) x [0, 240).
  std::vector<uint8_t> presented() {
    invalidate_present();
    gl_present_display(0, 0, 320, 240, 0, 1);
    std::vector<uint8_t> rgb(640 * 480 * 3);
    gl_read_window_buffer();
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, 640, 480, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    return rgb;
  }
  // A frame's calls: fills, an upload used as a texture, triangles with edges between native
  // pixels, lines, blending, mask bits and a copy.
  void call_list() {
    const RendererOps* o = ops_;
    o->fill(0, 0, 320, 240, 0x0842);
    std::vector<uint16_t> tex(32 * 32);
    for (int i = 0; i < 32 * 32; ++i) tex[size_t(i)] = uint16_t((i * 37) & 0x7FFF) | (i % 7 == 0 ? 0x8000 : 0);
    o->upload(640, 0, 32, 32, tex.data());
    o->upload(200, 180, 32, 32, tex.data());
    o->set_draw_mode(0, 0);
    o->set_mask_bits(0, 0);
    o->set_texture_window(0);
    o->set_modulation(128, 128, 128, 0);
    o->set_dither(0);
    o->draw_flat_triangle(10, 10, 150, 30, 40, 170, 0x7C1F);
    o->draw_shaded_triangle(160, 20, 0x0000FF, 300, 60, 0x00FF00, 190, 200, 0xFF0000);
    o->draw_textured_rect(20, 180, 32, 32, 0, 0, 0, 0, kPage15);
    o->draw_textured_triangle(60, 100, 0, 0, 140, 110, 31, 0, 90, 170, 15, 31, 0, 0, kPage15);
    o->draw_flat_line(5, 230, 310, 150, 0x03FF);
    o->draw_shaded_line(300, 5, 0xFFFFFF, 250, 235, 0x0000FF);
    o->set_draw_mode(1, 1);
    o->draw_flat_rect(100, 60, 90, 70, 0x4210);
    o->draw_textured_rect(230, 100, 32, 32, 0, 0, 0, 0, kPage15 | (1 << 5));
    o->set_draw_mode(0, 0);
    o->set_mask_bits(1, 0);
    o->draw_flat_rect(250, 150, 40, 40, 0x001F);
    o->set_mask_bits(0, 1);
    o->draw_flat_rect(240, 140, 60, 60, 0x7FE0);
    o->set_mask_bits(0, 0);
    o->set_draw_area(0, 0, 200, 120);
    o->draw_flat_triangle(180, 90, 319, 100, 200, 239, 0x3DEF);
    o->set_draw_area(0, 0, 1023, 511);
    o->copy(200, 180, 280, 10, 32, 32);
    o->draw_flat_triangle(300, 0, 700, 40, 310, 239, 0x1CE7);  // crosses the tile's right edge
  }

  SDL_Window* window_ = nullptr;
  std::vector<uint16_t> vram_;
  const RendererOps* ops_ = nullptr;
};

TEST_F(GlHires, FirstPresentMakesOneTileAndPrintsIt) {
  const std::string boot = start(2, "1");
  if (HasFatalFailure()) return;
  ASSERT_EQ(g_glb.hires_window, 1) << boot;
  EXPECT_EQ(g_glb.vram_scale, 1);
  testing::internal::CaptureStdout();
  gl_present_display(0, 0, 320, 240, 0, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("corvael: GL high-resolution window x=[0,320) at 2x: 640x1024 (5 MiB; 1 tile)\n"),
            std::string::npos)
      << out;
  ASSERT_EQ(g_gl_hires.count, 1);
  EXPECT_EQ(g_gl_hires.last_range[0], 0);
  EXPECT_EQ(g_gl_hires.last_range[1], 320);
  // Already covered: the same tile, no GL work, no line; an empty range gets nothing.
  const HiresWindowTile* t = nullptr;
  EXPECT_EQ(fit_output(64, 300, &t), "");
  EXPECT_EQ(t, &g_gl_hires.tiles[0]);
  EXPECT_EQ(fit_output(500, 500, &t), "");
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(g_gl_hires.windows_created, 1u);
}

TEST_F(GlHires, SideBySideDisplaysShareOneTileWhenItFitsElseGetTwo) {
  start(2, "1");
  if (HasFatalFailure()) return;
  const HiresWindowTile* t = nullptr;
  fit_output(0, 320, &t);
  std::string out = fit_output(512, 832, &t);
  EXPECT_NE(out.find("x=[0,832) at 2x: 1664x1024 (13 MiB; 1 tile)\n"), std::string::npos) << out;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(g_gl_hires.count, 1);
  EXPECT_EQ(g_gl_hires.evictions, 1u);
  stop();

  // A GPU limit of 1024 holds 512 columns at 2x: the second display gets its own tile.
  static const GlScaleLimits small{1024, 1024, 1024, 1024};
  start(2, nullptr, &small);
  if (HasFatalFailure()) return;
  ASSERT_EQ(g_glb.hires_window, 1);
  fit_output(0, 320, &t);
  out = fit_output(512, 832, &t);
  EXPECT_NE(out.find("x=[512,832) at 2x: 640x1024 (5 MiB; 2 tiles)\n"), std::string::npos) << out;
  ASSERT_EQ(g_gl_hires.count, 2);
  EXPECT_EQ(g_gl_hires.tiles[0].x0, 0);
  EXPECT_EQ(g_gl_hires.tiles[1].x0, 512);
}

TEST_F(GlHires, AFifthRangeThatNeitherSpansNorMergesIsReportedOnce) {
  static const GlScaleLimits small{1024, 1024, 1024, 1024};
  start(2, nullptr, &small);
  if (HasFatalFailure()) return;
  const HiresWindowTile* t = nullptr;
  // Each new range is too far from the others for one spanning tile (over 512 columns).
  for (int x : {0, 576, 128, 320}) {
    fit_output(x, x + 64, &t);
    ASSERT_NE(t, nullptr) << x;
  }
  ASSERT_EQ(g_gl_hires.count, 4);
  std::string out = fit_output(192, 256, &t);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(out,
            "corvael: GL high-resolution window [192,256) at 2x does not fit beside 4 tiles (GPU limit 1024, 2048 "
            "MiB budget); that display presents at 1x\n");
  out = fit_output(384, 448, &t);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(out, "") << "the line is written once a run";
  // A range overlapping two tiles merges them into one that fits.
  out = fit_output(30, 150, &t);
  ASSERT_NE(t, nullptr) << out;
  EXPECT_EQ(t->x0, 0);
  EXPECT_EQ(t->x1, 192);
  EXPECT_EQ(g_gl_hires.count, 3);
}

TEST_F(GlHires, OneCallListShowsTheSamePictureWithAndWithoutTheWindow) {
  std::vector<uint8_t> pictures[2];
  for (int hires = 0; hires < 2; ++hires) {
    start(2, hires ? "1" : "0");
    if (HasFatalFailure()) return;
    ASSERT_EQ(g_glb.hires_window, hires);
    presented();  // the window makes its tile at the first present
    call_list();
    pictures[hires] = presented();
    if (hires) {
      EXPECT_EQ(g_gl_hires.count, 1);
      EXPECT_GT(g_gl_draw.list_flushes, 0u);
      EXPECT_EQ(gl_drawlist_count(), 0);
    }
    stop();
  }
  ASSERT_EQ(pictures[0].size(), pictures[1].size());
  size_t differ = 0, first = 0;
  for (size_t i = 0; i < pictures[0].size(); i += 3)
    if (pictures[0][i] != pictures[1][i] || pictures[0][i + 1] != pictures[1][i + 1] ||
        pictures[0][i + 2] != pictures[1][i + 2]) {
      if (!differ) first = i / 3;
      ++differ;
    }
  EXPECT_EQ(differ, 0u) << "first at window (" << first % 640 << ", " << first / 640 << ")";
  // Something was drawn.
  size_t lit = 0;
  for (uint8_t c : pictures[1]) lit += c > 16;
  EXPECT_GT(lit, 100000u);
}

TEST(GlDrawList, PoolGrowsAsTheAppendRuleSays) {
  // No GL: the list only stores. A first pool takes 65,536 floats when that suffices, else
  // 131,072 doubled until it does; a pool doubles after that.
  struct Case {
    int first, then;
    uint64_t pool, grown;
  } const cases[] = {{60000, 6000, 65536, 131072}, {100000, 60000, 131072, 262144}};
  std::vector<float> v(100000, 1.0f);
  for (const Case& c : cases) {
    gl_draw_forget();
    ASSERT_NE(gl_drawlist_append(2, v.data(), c.first / 6, 6), nullptr);
    int items = 0;
    uint64_t floats = 0;
    gl_drawlist_capacity(&items, &floats);
    EXPECT_EQ(items, 256);
    EXPECT_EQ(floats, c.pool) << c.first;
    ASSERT_NE(gl_drawlist_append(2, v.data(), c.then / 6, 6), nullptr);
    gl_drawlist_capacity(&items, &floats);
    EXPECT_EQ(floats, c.grown) << c.first;
    EXPECT_EQ(gl_drawlist_count(), 2);
    gl_drawlist_flush();
    EXPECT_EQ(gl_drawlist_count(), 0);
  }
  gl_draw_forget();
}

}  // namespace
