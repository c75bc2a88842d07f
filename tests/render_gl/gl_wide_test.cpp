// Native-wide surfaces on Mesa's llvmpipe at scale 2: the four slots, the row and margin fills, the
// GPU-limit refusal and the wide rectangle copy, read back through slots 39 and 40.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "geometry/widescreen_mode.h"
#include "gpu/renderer.h"
#include "gpu/ws_place.h"
#include "host/host_window.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_pgxp.h"
#include "render_gl/gl_ring.h"
#include "render_gl/gl_threaded.h"
#include "render_gl/gl_wide.h"
#include "tests/render_gl/gl_display.h"

namespace {

constexpr int kWidth = 432, kMargin = 56, kScale = 2;

class GlWide : public ::testing::Test {
 protected:
  void SetUp() override {
    GL_TEST_REQUIRE_DISPLAY();
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
    set_gl_context_attributes();
    window_ = SDL_CreateWindow("gl wide test", 320, 240, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    vram_.assign(1024 * 512, 0);
    ops_ = gl_get_ops_table();
    ops_->init(vram_.data());
    ops_->set_scale(kScale);
    testing::internal::CaptureStdout();
    const int ok = gl_create_context(window_);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(ok, 1) << out;
    ASSERT_EQ(g_glb.effective_scale, kScale) << out;
    ops_->set_draw_area(0, 0, 1023, 511);
    ops_->wide_set_size(kWidth, kMargin);
    // The surfaces' own pictures: the centre is not taken from VRAM unless a test says so.
    set_wide_fast(0);
  }
  void TearDown() override {
    set_wide_fast(1);
    gl_destroy_context();
    if (window_) SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  // The whole surface of `key` as BGRA words (empty when it has none).
  std::vector<uint32_t> dump(int key) {
    std::vector<uint32_t> px(size_t(kWidth * kScale) * 512 * kScale);
    int w = 0, h = 0;
    const int n = ops_->wide_dump_full(px.data(), int(px.size()), &w, &h, key);
    if (n == 0) return {};
    EXPECT_EQ(w, kWidth * kScale);
    EXPECT_EQ(h, 512 * kScale);
    return px;
  }
  static uint32_t at(const std::vector<uint32_t>& px, int x, int y) { return px[size_t(y) * kWidth * kScale + x]; }

  SDL_Window* window_ = nullptr;
  std::vector<uint16_t> vram_;
  const RendererOps* ops_ = nullptr;
};

// In native-wide mode the widescreen polygon path notes each triangle it handles: one the
// widening stretched past the console's limits (x extent above 1023 or y extent above 511) counts
// a wide triangle recovery while a native-wide surface is selected, on the render thread too
// (op 29); within the limits, without a selected surface or outside native-wide mode nothing is
// counted.
TEST_F(GlWide, TrianglesPastTheConsolesLimitsCountWhileASurfaceIsSelected) {
  renderer_select(kRendererOpenGL);
  ASSERT_EQ(renderer_get_id(), kRendererOpenGL);
  struct Case {
    const char* what;
    int mode;
    bool selected, threaded;
    int xs[3], ys[3];
    uint64_t counted;
  } cases[] = {
      {"1024 columns wide", 2, true, false, {-200, 824, 0}, {0, 10, 20}, 1},
      {"512 lines tall", 2, true, false, {0, 10, 20}, {-1, 511, 5}, 1},
      {"1023 by 511", 2, true, false, {0, 1023, 5}, {0, 511, 5}, 0},
      {"no surface selected", 2, false, false, {-200, 824, 0}, {0, 10, 20}, 0},
      {"not native-wide", 0, true, false, {-200, 824, 0}, {0, 10, 20}, 0},
      {"on the render thread", 2, true, true, {-200, 824, 0}, {0, 10, 20}, 1},
  };
  for (const Case& c : cases) {
    ws_set_mode(16, 9, 0, 0, c.mode);
    ops_->wide_set_size(kWidth, kMargin);
    if (c.selected) {
      ASSERT_EQ(ops_->wide_select(0), 1) << c.what;
    } else {
      ops_->wide_deselect();
    }
    if (c.threaded) {
      ASSERT_EQ(gl_start_threaded(2), 1);
    }
    const uint64_t before = wide_triangle_recovery_count();
    ws_wide_polygon(-1, -1, -1, c.xs, c.ys);
    if (c.threaded) {
      gl_ring_drain();
      gl_stop_threads();
    }
    EXPECT_EQ(wide_triangle_recovery_count() - before, c.counted) << c.what;
  }
  ws_set_mode(4, 3, 0, 0, 0);
  renderer_select(kRendererSoftware);
}

// Four keys get surfaces; a fifth gets none, leaves the selection empty and prints nothing. A new
// margin at the same width keeps the surfaces.
TEST_F(GlWide, FourSlotsAndAFifthKeyGetsNoSurface) {
  testing::internal::CaptureStdout();
  for (int key : {0, 320, 640, 100}) EXPECT_EQ(ops_->wide_select(key), 1) << key;
  EXPECT_EQ(ops_->wide_select(200), 0);
  EXPECT_EQ(g_gl_wide.selected, 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const uint64_t created = g_gl_wide.created;
  ops_->wide_set_size(kWidth, 40);
  EXPECT_EQ(ops_->wide_select(320), 1);
  EXPECT_EQ(g_gl_wide.created, created);
  EXPECT_EQ(g_gl_wide.margin, 40);
  // A width change frees them all: keys come back lazily.
  ops_->wide_set_size(kWidth + 16, 40);
  EXPECT_EQ(g_gl_wide.slots[0].framebuffer, 0u);
  EXPECT_EQ(ops_->wide_select(200), 1);
}

// Rows from 500, count 50 at scale 2 are surface rows 1000..1023; a first row of 512 clears
// nothing; margins clear only their sides; read-back clips to the surface and forces alpha.
TEST_F(GlWide, FillsCoverTheirRowsAndSidesOnly) {
  ops_->wide_fill_rows(0, 0, 512, 0x001F);
  ops_->wide_fill_rows(0, 500, 50, 0x83E0);
  ops_->wide_fill_rows(0, 512, 10, 0x7C00);
  ops_->wide_fill_margins(0, 0, 10, 0x7C00, 1);
  std::vector<uint32_t> px = dump(0);
  ASSERT_FALSE(px.empty());
  EXPECT_EQ(at(px, 500, 999), 0xFFFF0000u) << "red above row 1000";
  EXPECT_EQ(at(px, 500, 1000), 0xFF00FF00u);
  EXPECT_EQ(at(px, 0, 1023), 0xFF00FF00u);
  EXPECT_EQ(at(px, kMargin * kScale - 1, 0), 0xFF0000FFu) << "left margin blue";
  EXPECT_EQ(at(px, kMargin * kScale, 0), 0xFFFF0000u);
  EXPECT_EQ(at(px, kWidth * kScale - 1, 0), 0xFFFF0000u) << "right margin untouched";
  EXPECT_EQ(at(px, 0, 20), 0xFFFF0000u) << "margin rows end at 10";
  // Lines 500..600 read back as 12 native lines: 24 surface rows.
  std::vector<uint32_t> rows(size_t(kWidth * kScale) * 200, 0);
  EXPECT_EQ(ops_->render_wide_display(rows.data(), kWidth * kScale * 4, 0, 500, 100), kWidth * kScale * 24);
  EXPECT_EQ(rows[0], 0xFF00FF00u);
  EXPECT_EQ(rows[size_t(kWidth * kScale) * 24], 0u) << "nothing past the surface";
  EXPECT_EQ(ops_->render_wide_display(rows.data(), kWidth * kScale * 4, 999, 0, 10), 0) << "no surface";
  // Margins as wide as half the surface clear nothing.
  ops_->wide_set_size(kWidth, kWidth / 2);
  ops_->wide_fill_margins(0, 0, 10, 0x001F, 3);
  EXPECT_EQ(at(dump(0), 0, 0), 0xFF0000FFu);
}

// A surface over the GPU limit is refused with one line per width, also for the mirror's test.
TEST_F(GlWide, ASurfaceOverTheGpuLimitIsRefusedOncePerWidth) {
  char line[200];
  ASSERT_EQ(gl_wide_exceeds_limit(432, 10, 4096, line, sizeof line), 1);
  EXPECT_STREQ(line, "corvael: GL native-wide surface 4320x5120 at 10x exceeds the GPU limit 4096; presenting 4:3\n");
  EXPECT_EQ(gl_wide_exceeds_limit(432, 9, 4096, line, sizeof line), 1) << "5120 lines at 10x, 4608 at 9x";
  EXPECT_EQ(gl_wide_exceeds_limit(432, 8, 4096, line, sizeof line), 0);
  EXPECT_EQ(gl_wide_exceeds_limit(432, 10, 0, line, sizeof line), 0) << "no limit";
  const int limit = g_glb.dim_limit;
  g_glb.dim_limit = 800;  // 864 columns at 2x
  testing::internal::CaptureStdout();
  EXPECT_EQ(ops_->wide_select(0), 0);
  ops_->wide_fill_rows(0, 0, 10, 0x001F);
  ops_->wide_set_size(kWidth + 8, kMargin);
  EXPECT_EQ(ops_->wide_select(0), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  g_glb.dim_limit = limit;
  EXPECT_EQ(out,
            "corvael: GL native-wide surface 864x1024 at 2x exceeds the GPU limit 800; presenting 4:3\n"
            "corvael: GL native-wide surface 880x1024 at 2x exceeds the GPU limit 800; presenting 4:3\n");
}

// Slot 44 copies from another key's surface: 0x0000 texels are skipped, a texel with only the mask
// bit is copied (black); modulation halves at 64; the selected surface is never its own source.
TEST_F(GlWide, AWideRectangleSkipsTransparentTexelsAndCopiesTheMaskBit) {
  const int src = 0, dst = 320;
  ops_->wide_fill_rows(src, 0, 10, 0x0000);
  ops_->wide_fill_rows(src, 10, 10, 0x8000);
  ops_->wide_fill_rows(src, 20, 10, 0x03E0);
  ops_->wide_fill_rows(dst, 0, 512, 0x001F);
  ASSERT_EQ(ops_->wide_select(dst), 1);
  ops_->wide_set_params(0, 0, 0, 0);
  // VRAM column dst lands at the margin; source column src likewise.
  ops_->draw_wide_rect(src, src, 0, dst, 0, 50, 30, 128, 128, 128, 1, -1);
  ops_->draw_wide_rect(src, src, 20, dst, 40, 50, 10, 64, 64, 64, 0, -1);
  ops_->draw_wide_rect(dst, dst, 0, dst, 0, 50, 30, 128, 128, 128, 1, -1);  // onto itself: nothing
  const std::vector<uint32_t> px = dump(dst);
  ASSERT_FALSE(px.empty());
  const int x = kMargin * kScale;
  EXPECT_EQ(at(px, x, 5 * kScale), 0xFFFF0000u) << "0x0000 skipped";
  EXPECT_EQ(at(px, x, 15 * kScale), 0xFF000000u) << "0x8000 copied";
  EXPECT_EQ(at(px, x + 99, 25 * kScale + 1), 0xFF00FF00u);
  EXPECT_EQ(at(px, x + 100, 25 * kScale), 0xFFFF0000u) << "50 columns only";
  EXPECT_EQ(at(px, x - 1, 25 * kScale), 0xFFFF0000u);
  EXPECT_EQ(at(px, x, 30 * kScale), 0xFFFF0000u) << "30 rows only";
  const uint32_t half = at(px, x, 45 * kScale);
  EXPECT_NEAR(int((half >> 8) & 0xFF), 128, 2) << std::hex << half;
  EXPECT_EQ(half & 0xFF00FF, 0u);
  // Blend mode 1 adds onto the destination: red stays, green arrives.
  ops_->draw_wide_rect(src, src, 20, dst, 60, 10, 10, 128, 128, 128, 1, 1);
  EXPECT_EQ(at(dump(dst), x, 65 * kScale), 0xFFFFFF00u);
}

// With the fast path on and no wide parameters, reading a surface first seeds its 4:3 centre from
// VRAM at the same scale: the centre equals VRAM, the margins keep their own picture, and the
// centre joins the stencil-dirty box.
TEST_F(GlWide, TheCentreIsSeededFromVramBeforeAReadBack) {
  const int key = 320, inner = kWidth - 2 * kMargin;
  std::vector<uint16_t> words(size_t(inner) * 240);
  for (size_t i = 0; i < words.size(); ++i) words[i] = uint16_t((i * 2654435761u) >> 17) & 0x7FFF;
  ops_->upload(key, 0, inner, 240, words.data());
  ops_->wide_fill_rows(key, 0, 512, 0x001F);
  ASSERT_EQ(ops_->wide_select(key), 1);
  ops_->draw_wide_rect(key + 1, 0, 0, key - kMargin, 0, kWidth, 100, 128, 128, 128, 1, -1);  // no such source
  set_wide_fast(1);
  EXPECT_EQ(gl_wide_centre_from_vram(), 1);
  const std::vector<uint32_t> px = dump(key);
  ASSERT_FALSE(px.empty());
  // The VRAM surface's own pixels over the same columns.
  const int w = inner * kScale, h = 512 * kScale;
  std::vector<uint32_t> vram(size_t(w) * h);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_glb.vram.framebuffer);
  glReadPixels(key * kScale, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, vram.data());
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  int differ = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) differ += at(px, kMargin * kScale + x, y) != (vram[size_t(y) * w + x] | 0xFF000000u);
  EXPECT_EQ(differ, 0);
  EXPECT_EQ(at(px, kMargin * kScale - 1, 7), 0xFFFF0000u) << "left margin keeps its fill";
  EXPECT_EQ(at(px, (kWidth - kMargin) * kScale, 7), 0xFFFF0000u) << "right margin keeps its fill";
  const int* box = g_gl_wide.slots[0].box;
  EXPECT_EQ(box[0], kMargin) << "the centre";
  EXPECT_EQ(box[2], kWidth - kMargin);
  // With wide parameters the surface keeps its own centre.
  ops_->wide_fill_rows(key, 0, 512, 0x001F);
  ops_->wide_set_params(1, 0, 0, 0);
  EXPECT_EQ(gl_wide_centre_from_vram(), 0);
  EXPECT_EQ(at(dump(key), kMargin * kScale + 10, 10), 0xFFFF0000u);
}

// The margins-only rebuild keeps the centre part of the box dirty; a full rebuild empties it.
TEST_F(GlWide, AMarginsOnlyRebuildKeepsTheCentreDirty) {
  ops_->wide_set_size(400, 40);
  ASSERT_EQ(ops_->wide_select(0), 1);
  GlWideSurface& s = g_gl_wide.slots[0];
  s.box[0] = s.box[1] = s.box[2] = s.box[3] = 0;
  gl_wide_box_add(0, 10, 0, 60, 240);
  const GlWideUpkeep before = g_gl_wide_upkeep;
  gl_wide_box_rebuild(0, 1);
  EXPECT_EQ(g_gl_wide_upkeep.rebuilds - before.rebuilds, 1u);
  EXPECT_EQ(g_gl_wide_upkeep.partial_rebuilds - before.partial_rebuilds, 1u);
  EXPECT_EQ(g_gl_wide_upkeep.rebuild_area - before.rebuild_area, uint64_t(30 * 240 * kScale * kScale));
  ASSERT_EQ(g_gl_stencil_tiles.count, 1);
  EXPECT_EQ(g_gl_stencil_tiles.tiles[0][0], 10 * kScale);
  EXPECT_EQ(g_gl_stencil_tiles.tiles[0][2], 30 * kScale);
  EXPECT_EQ(std::vector<int>(s.box, s.box + 4), (std::vector<int>{40, 0, 60, 240}));
  gl_wide_box_rebuild(0, 0);
  EXPECT_EQ(s.box[2], 0) << "emptied";
  gl_wide_box_add(0, 370, 10, 500, 20);  // clamped to the width
  EXPECT_EQ(s.box[2], 400);
  gl_wide_box_rebuild(0, 1);
  EXPECT_EQ(s.box[2], 0) << "inside the right margin: nothing stays";
}

}  // namespace
