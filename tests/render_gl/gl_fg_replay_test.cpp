// The redraw of a recorded real frame in a generated frame, on llvmpipe: two capture slots hold the
// recorded operations of a 30 frames-per-second guest (a background, a textured quad that moves and
// a 100 x 40 HUD sprite that stays), the newer frame is drawn for real into VRAM, and the planner's
// plan (forced: the captures carry no vertex ids) has the timer draw the generated frame at 0.5.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/renderer.h"
#include "hdtex/session.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_fg_replay.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_hires.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_ring_ops.h"
#include "render_gl/gl_wide.h"
#include "tests/framegen/fg_scene.h"
#include "tests/render_gl/gl_display.h"
#include "tests/render_gl/gl_fg_slots.h"
#include "tests/render_gl/gl_window_fixture.h"

namespace {

constexpr int kW = 320, kH = 240;
constexpr int kQuadY = 40, kQuadSize = 16;
constexpr int kHud[4] = {200, 180, 100, 40};
constexpr uint16_t kRed = 0x001F, kWhite = 0x7FFF, kBlue = 0x7C00, kGreen = 0x03E0;
// Native-wide pictures: 416 columns, a 48-column margin each side; a second surface (keyed 320)
// is the source of a wide rectangle at wide columns 12..15.
constexpr int kWide = 416, kMargin = 48, kSourceKey = 320, kWideRectX = -36, kWideRectW = 4;
// 15-bit texture page at VRAM x 512, y 0; the quad's texels at v 0, the HUD's at v 64.
constexpr int kPage = 8 | (2 << 7);

uint64_t s_now;
std::vector<int> s_hd_flags;  // the HD layer's generated-frame flag at each HUD draw
RendererOps s_noting_ops;
void noting_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, int page) {
  s_hd_flags.push_back(hd_generated_frame());
  gl_direct_ops_table()->draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, page);
}
float s_nan_from = -1;  // records from this index on get NaN positions (test services)

void nan_predictions(const FgCaptureList* base, FgSolveResult* verdict, const FgVertexPlacement* placements,
                     float* px, float* py, float* margins, float f) {
  fg_build_reprojection(base, verdict, placements, px, py, margins, f);
  for (uint32_t r = 0; r < base->count; ++r)
    if (float(r) >= s_nan_from) px[3 * r] = std::nanf("");
}

// The prediction as the timer makes it, with one view over the display and a margin on its left
// side, as a camera that turned leaves it: the strip along that edge comes from the newer frame.
float s_left_margin = 0;
void left_margin(const FgCaptureList* base, FgSolveResult* verdict, const FgVertexPlacement* placements, float* px,
                 float* py, float* margins, float f) {
  fg_build_reprojection(base, verdict, placements, px, py, margins, f);
  verdict->views = 1;
  const float rect[4] = {0, 0, float(kW), float(kH)};
  std::memcpy(verdict->view[0].view_rect, rect, sizeof rect);
  margins[0] = s_left_margin;
}

class GlFgReplay : public GlWindowTest {
 protected:
  void SetUp() override { start(1); }
  // The back end at `scale` with the quad's and the HUD's texels uploaded.
  void start(int scale) {
    open_gl(scale, kW, kH);
    if (IsSkipped() || HasFatalFailure()) return;
    s_now = 7000000000ull;
    s_nan_from = -1;
    setenv("PSX_FRAME_GEN_FORCE", "1", 1);
    std::vector<uint16_t> quad(kQuadSize * kQuadSize, kRed), hud(size_t(kHud[2]) * kHud[3], kWhite);
    ops_->upload(512, 0, kQuadSize, kQuadSize, quad.data());
    ops_->upload(512, 64, kHud[2], kHud[3], hud.data());
  }
  void TearDown() override {
    if (!ops_) return;
    unsetenv("PSX_FRAME_GEN_FORCE");
    gl_fg_services_reset();
    g_gl_exec_table = nullptr;
    frame_generation(0);
    gl_fg_planner_reset();
    gl_fg_release_slots();
    close_gl();
  }
  // One slot: the recorded operations with the quad at `qx`, and its capture records; with
  // `wide_extras` the native-wide surface keyed 0 has its left margin cleared after the
  // background, and a wide rectangle from the surface keyed 320 drawn over the quad's rows.
  static void record(GlFgSlot& s, int qx, bool wide_extras = false) {
    fg_clear_capture(&s.list);
    s.command_used = 0, s.offset_count = 0;
    gl_fg_append_command(s, kOpDrawArea, {0, 0, kW - 1, kH - 1});
    gl_fg_append_command(s, kOpDrawOffset, {0, 0});
    gl_fg_append_command(s, kOpModulation, {128, 128, 128, 1});
    gl_fg_append_command(s, kOpFill, {0, 0, kW, kH, 0x03E0});  // leading: not redrawn
    gl_fg_append_command(s, kOpFlatRect, {0, 0, kW, kH, kBlue});
    if (wide_extras) gl_fg_append_command(s, kOpWideFillMargins, {0, 0, kH, 0, 1});
    const int x0 = qx, x1 = qx + kQuadSize, y0 = kQuadY, y1 = kQuadY + kQuadSize, t = kQuadSize - 1;
    const float xs[2][3] = {{float(x0), float(x1), float(x0)}, {float(x1), float(x0), float(x1)}};
    const float ys[2][3] = {{float(y0), float(y0), float(y1)}, {float(y0), float(y1), float(y1)}};
    gl_fg_append_command(s, kOpTexturedTriangle, {x0, y0, 0, 0, x1, y0, t, 0, x0, y1, 0, t, 0, 0, kPage});
    gl_fg_append_command(s, kOpTexturedTriangle, {x1, y0, t, 0, x0, y1, 0, t, x1, y1, t, t, 0, 0, kPage});
    for (int k = 0; k < 2; ++k) {
      FgCaptureRecord r{};
      fg_key_record(&r, 0x700u + uint32_t(k), kFgFullView);
      r.op_index = uint32_t(s.offset_count - 2 + k);
      for (int v = 0; v < 3; ++v) r.screen_x[v] = xs[k][v], r.screen_y[v] = ys[k][v];
      fg_capture_append(&s.list, &r);
    }
    gl_fg_append_command(s, kOpTexturedRect, {kHud[0], kHud[1], kHud[2], kHud[3], 0, 64, 0, 0, kPage});
    if (wide_extras)
      gl_fg_append_command(s, kOpWideRect, {kSourceKey, kWideRectX + kSourceKey, kQuadY, kWideRectX, kQuadY, kWideRectW,
                                            kQuadSize, 128, 128, 128, 1, -1});
    s.complete = 1;
    s.display[0] = 0, s.display[1] = 0, s.display[2] = kW, s.display[3] = kH;
    s.scale = 1;
  }
  // The older frame with the quad at `older_x`, the newer at `newer_x`, drawn into VRAM through the
  // executor's handlers; then the present the planner plans (the timer's step at t0 runs at once).
  int plan(int older_x, int newer_x) {
    draw_real(older_x, newer_x);
    return present();
  }
  void draw_real(int older_x, int newer_x, bool wide_extras = false) {
    frame_generation(1);
    frame_generation_method(0);
    gl_fg_planner_reset();
    g_gl_fg_services.now_ns = [] { return s_now; };
    g_gl_fg_services.present = [](uint16_t, const void*, uint32_t) { gl_present_display(0, 0, kW, kH, 0, 0); };
    gl_set_framegen_rates(60, 30);
    record(g_gl_fg.slots[0], older_x, wide_extras);
    record(g_gl_fg.slots[1], newer_x, wide_extras);
    const GlFgSlot& newer = g_gl_fg.slots[1];
    for (int i = 0; i < newer.offset_count; ++i) {
      const uint8_t* c = newer.commands + newer.offsets[i];
      uint64_t head;
      std::memcpy(&head, c, 8);
      gl_run_record(uint16_t(head), 0, c + 8, uint32_t(head >> 32));
    }
    gl_flush_batches(kFlushSiteCaller);
  }
  static int present() {
    g_gl_fg.before_last = 0, g_gl_fg.last_complete = 1, g_gl_fg.current_slot = 2;
    const int32_t view[4] = {0, 0, kW, kH};
    return gl_fg_plan_present(31, nullptr, 0, view, 0);
  }
  // The newer frame presented from its native-wide surface keyed 0 (op 32): what the planner
  // answers; the timer's step at t0 draws the generated frame at once.
  static int present_wide() {
    g_gl_fg_services.present = [](uint16_t, const void*, uint32_t) { gl_present_wide(0, 0, kH, 0); };
    for (GlFgSlot& slot : g_gl_fg.slots) slot.wide_width = kWide, slot.wide_margin = kMargin;
    g_gl_fg.slots[0].wide = 1;
    g_gl_fg.before_last = 0, g_gl_fg.last_complete = 1, g_gl_fg.current_slot = 2;
    const int32_t view[4] = {0, 0, kW, kH};
    const uint32_t words[4] = {0, 0, uint32_t(kH), 0};
    return gl_fg_plan_present(32, words, sizeof words, view, 0);
  }
  // A native-wide picture at scale `s`, and its pixel at wide column x, line y.
  static std::vector<uint8_t> read_wide(GLuint framebuffer, int s = 1) {
    std::vector<uint8_t> px(size_t(kWide) * kH * 4 * s * s);
    g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    glReadPixels(0, 0, kWide * s, kH * s, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return px;
  }
  static const uint8_t* wide_at(const std::vector<uint8_t>& px, int x, int y, int s = 1) {
    return &px[(size_t(y) * s * kWide * s + size_t(x) * s) * 4];
  }
  static std::vector<uint8_t> read(GLuint framebuffer) {
    std::vector<uint8_t> px(size_t(kW) * kH * 4);
    g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return px;
  }
  static const uint8_t* at(const std::vector<uint8_t>& px, int x, int y) { return &px[(size_t(y) * kW + x) * 4]; }
  static bool red(const uint8_t* p) { return p[0] > 200 && p[1] < 30 && p[2] < 30; }
  static bool blue(const uint8_t* p) { return p[0] < 30 && p[1] < 30 && p[2] > 200; }
  static bool green(const uint8_t* p) { return p[0] < 30 && p[1] > 200 && p[2] < 30; }
  static bool black(const uint8_t* p) { return p[0] < 30 && p[1] < 30 && p[2] < 30; }
  // The back end again at 2x in the high-resolution window (VRAM at 1x).
  void restart_in_the_high_resolution_window() {
    close_gl();
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    gl_test_reread_environment();
    start(2);
    unsetenv("PSX_GL_HIRES_WINDOW");
    gl_test_reread_environment();
  }
};

TEST_F(GlFgReplay, AQuadThatMovedTenPixelsSitsFiveAlongAndTheHudIsIdentical) {
  const uint64_t shown = g_gl_fg.generated_shown;
  const GlFgReplayStats before = g_gl_fg_replay;
  ASSERT_EQ(plan(100, 110), 1);
  EXPECT_EQ(g_fg_plan.count, 1);
  EXPECT_EQ(g_fg_plan.interval, 16666666u);
  ASSERT_EQ(g_gl_fg.generated_shown, shown + 1) << "the step at t0 presented the frame at 0.5";
  EXPECT_EQ(g_gl_fg_replay.frames, before.frames + 1);
  EXPECT_EQ(g_gl_fg_replay.polygons, before.polygons + 2);
  EXPECT_EQ(g_gl_fg_replay.rects, before.rects + 2) << "the background and the HUD";
  EXPECT_EQ(g_gl_fg_replay.fills, before.fills) << "the leading fill stays out";
  EXPECT_EQ(g_glc.generated_replay, 0);

  const std::vector<uint8_t> real = read(g_glb.vram.framebuffer), gen = read(g_gl_fg_gen.framebuffer);
  const int y = kQuadY + kQuadSize / 2;
  // The real frame: the quad at 110..125.
  EXPECT_TRUE(blue(at(real, 109, y)));
  EXPECT_TRUE(red(at(real, 110, y)));
  EXPECT_TRUE(red(at(real, 125, y)));
  // The generated frame: 5 px along, with nothing of the newer quad left behind.
  EXPECT_TRUE(blue(at(gen, 104, y)));
  EXPECT_TRUE(red(at(gen, 105, y)));
  EXPECT_TRUE(red(at(gen, 120, y)));
  EXPECT_TRUE(blue(at(gen, 121, y)));
  EXPECT_TRUE(blue(at(gen, 125, y)));
  EXPECT_TRUE(red(at(gen, 112, kQuadY))) << "top row";
  EXPECT_TRUE(red(at(gen, 112, kQuadY + kQuadSize - 1))) << "bottom row";
  // The HUD, pixel for pixel.
  int differ = 0;
  for (int j = kHud[1] - 1; j <= kHud[1] + kHud[3]; ++j)
    for (int i = kHud[0] - 1; i <= kHud[0] + kHud[2]; ++i)
      differ += std::memcmp(at(real, i, j), at(gen, i, j), 4) != 0;
  EXPECT_EQ(differ, 0);
  EXPECT_GT(at(gen, kHud[0] + 50, kHud[1] + 20)[1], 200) << "white";
  // The draw state of the real frame is back.
  int a0, b0, a1, b1;
  ops_->get_draw_area(&a0, &b0, &a1, &b1);
  EXPECT_EQ(a1, kW - 1);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

  // The next step ends the plan with the held real frame.
  s_now += g_fg_plan.interval;
  EXPECT_EQ(fg_timer(nullptr, s_now), 0u);
  EXPECT_EQ(g_gl_fg.generated_shown, shown + 1);
}

// A double-buffered game shows its two frames at two origins; the newer frame, the base of the
// redraw, is drawn all the same.
TEST_F(GlFgReplay, TheOlderFrameShownFromTheOtherBufferStillGivesAGeneratedFrame) {
  draw_real(100, 110);
  g_gl_fg.slots[0].display[0] = 512;
  const uint64_t shown = g_gl_fg.generated_shown;
  ASSERT_EQ(present(), 1);
  ASSERT_EQ(g_fg_plan.base_is_older, 0);
  ASSERT_EQ(g_gl_fg.generated_shown, shown + 1);
  const std::vector<uint8_t> gen = read(g_gl_fg_gen.framebuffer);
  const int y = kQuadY + kQuadSize / 2;
  EXPECT_TRUE(blue(at(gen, 104, y)));
  EXPECT_TRUE(red(at(gen, 105, y)));
  EXPECT_TRUE(red(at(gen, 120, y)));
  EXPECT_TRUE(blue(at(gen, 121, y)));
}

TEST_F(GlFgReplay, APolygonWhosePredictedPositionIsNotANumberIsLeftOut) {
  g_gl_fg_services.build_reprojection = nan_predictions;
  s_nan_from = 1;  // the quad's second triangle
  const GlFgReplayStats before = g_gl_fg_replay;
  ASSERT_EQ(plan(100, 100), 1);
  EXPECT_EQ(g_gl_fg_replay.skipped, before.skipped + 1);
  EXPECT_EQ(g_gl_fg_replay.polygons, before.polygons + 1);
  const std::vector<uint8_t> gen = read(g_gl_fg_gen.framebuffer);
  EXPECT_TRUE(red(at(gen, 102, kQuadY + 2))) << "the first triangle";
  EXPECT_TRUE(blue(at(gen, 113, kQuadY + 13))) << "the second is not drawn";
}

TEST_F(GlFgReplay, TheEdgeStripComesFromTheNewerFrame) {
  g_gl_fg_services.build_reprojection = left_margin;
  s_left_margin = 20.5f;  // a strip ceil(20.5) + 1 = 22 pixels wide: x 0..21
  ASSERT_EQ(plan(0, 10), 1);
  const std::vector<uint8_t> real = read(g_glb.vram.framebuffer), gen = read(g_gl_fg_gen.framebuffer);
  const int y = kQuadY + kQuadSize / 2;
  // The newer frame has the quad at 10..25, the redraw puts it at 5..20.
  ASSERT_TRUE(red(at(real, 10, y)));
  ASSERT_TRUE(blue(at(real, 9, y)));
  EXPECT_TRUE(blue(at(gen, 7, y))) << "inside the strip: the newer frame, where the quad has not come yet";
  EXPECT_TRUE(red(at(gen, 12, y)));
  EXPECT_TRUE(red(at(gen, 21, y))) << "the strip's last column shows the newer quad";
  EXPECT_TRUE(blue(at(gen, 22, y))) << "past the strip: the redraw";
  EXPECT_TRUE(blue(at(gen, 24, y)));
  // Every row of the strip is the newer frame's, pixel for pixel; the rest of the frame is not.
  int differ = 0;
  for (int j = 0; j < kH; ++j)
    for (int i = 0; i < 22; ++i) differ += std::memcmp(at(real, i, j), at(gen, i, j), 4) != 0;
  EXPECT_EQ(differ, 0);
  EXPECT_NE(std::memcmp(at(real, 24, y), at(gen, 24, y), 4), 0);

  // Without a margin there is no strip: the redraw alone.
  s_left_margin = 0;
  ASSERT_EQ(plan(0, 10), 1);
  const std::vector<uint8_t> plain = read(g_gl_fg_gen.framebuffer);
  EXPECT_TRUE(red(at(plain, 7, y)));
  EXPECT_TRUE(blue(at(plain, 21, y)));
}

TEST_F(GlFgReplay, TheRedrawLeavesTheRealFramesVramAndStateAlone) {
  s_noting_ops = *gl_direct_ops_table();
  s_noting_ops.draw_textured_rect = noting_textured_rect;
  g_gl_exec_table = &s_noting_ops;
  s_hd_flags.clear();
  ASSERT_EQ(plan(100, 110), 1);
  // The next real frame has begun with another state and a CPU write still waiting for the GPU
  // when another generated frame of the pair is due.
  const std::vector<uint16_t> yellow(64, 0x03FF);
  ops_->upload(0, 300, 8, 8, yellow.data());
  ops_->set_draw_area(0, 0, 99, 99);
  ops_->set_draw_offset(3, 4);
  ops_->set_draw_mode(1, 2);
  s_now += 1000000000ull;
  fg_plan_start(&g_fg_plan, 1, s_now, 33333333, 16666666, g_fg_plan.frames_at_plan, 0, 1);
  g_gl_fg_plan.cycle_open = 1;
  const uint64_t shown = g_gl_fg.generated_shown;
  fg_timer(nullptr, s_now);
  ASSERT_EQ(g_gl_fg.generated_shown, shown + 1);
  int a0, b0, a1, b1;
  ops_->get_draw_area(&a0, &b0, &a1, &b1);
  EXPECT_EQ(a1, 99) << "the state in force before the generated frame";
  EXPECT_EQ(g_gl_draw.offset[0], 3);
  EXPECT_EQ(g_gl_prim.semi, 1);
  EXPECT_EQ(g_gl_prim.blend_mode, 2);
  // VRAM as the real frame drew it: the quad at 110, and the waiting write in the surface.
  const std::vector<uint8_t> real = read(g_glb.vram.framebuffer);
  EXPECT_TRUE(blue(at(real, 105, kQuadY + 8)));
  EXPECT_TRUE(red(at(real, 112, kQuadY + 8)));
  uint8_t written[4] = {};
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_glb.vram.framebuffer);
  glReadPixels(4, 304, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, written);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  EXPECT_GT(written[0], 200);
  EXPECT_GT(written[1], 200);
  EXPECT_LT(written[2], 30);
  // The generated frame drew with the recorded state, not the one in force.
  const std::vector<uint8_t> gen = read(g_gl_fg_gen.framebuffer);
  EXPECT_TRUE(red(at(gen, 108, kQuadY + 8))) << "outside the drawing area in force";
  // The HD layer knew which HUD draw belonged to the generated frame.
  EXPECT_EQ(s_hd_flags, (std::vector<int>{0, 1, 1}));
  EXPECT_EQ(hd_generated_frame(), 0);
}

// A picture presented from its native-wide surface (416 columns, a 48-column margin each side): the
// generated frame is drawn at the wide width, the redraw reaching the wide target in the surface's
// place, while the real surface, still selected for the next frame, keeps the real frame's quad.
TEST_F(GlFgReplay, ANativeWidePictureIsRedrawnIntoTheWideTargetNotIntoItsSurface) {
  gl_direct_wide_set_size(kWide, kMargin);
  ASSERT_EQ(gl_direct_wide_select(0), 1);
  draw_real(100, 110);
  const uint64_t shown = g_gl_fg.generated_shown;
  ASSERT_EQ(present_wide(), 1) << g_gl_fg_plan.noplan_why;
  ASSERT_EQ(g_gl_fg.generated_shown, shown + 1);
  ASSERT_EQ(g_gl_fg_gen.wide_width, kWide);
  const GlWideSurface* surface = gl_wide_surface_for(0);
  ASSERT_NE(surface, nullptr);
  const std::vector<uint8_t> real = read_wide(surface->framebuffer), gen = read_wide(g_gl_fg_gen.wide_framebuffer);
  const int y = kQuadY + kQuadSize / 2;
  // VRAM column x is the wide column x + 48: the real quad at 158..173, the generated one at 153..168.
  EXPECT_FALSE(red(wide_at(real, 153, y)));
  EXPECT_FALSE(red(wide_at(real, 157, y)));
  EXPECT_TRUE(red(wide_at(real, 158, y)));
  EXPECT_TRUE(blue(wide_at(gen, 152, y)));
  EXPECT_TRUE(red(wide_at(gen, 153, y)));
  EXPECT_TRUE(red(wide_at(gen, 168, y)));
  EXPECT_TRUE(blue(wide_at(gen, 170, y)));
  EXPECT_TRUE(blue(wide_at(gen, kMargin + 2, 4))) << "the background redrawn at the wide columns";
  EXPECT_EQ(g_gl_wide.selected, surface->framebuffer) << "the selection in force is back";
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A native-wide frame's own margin fill and its wide rectangle (a piece drawn from the surface
// keyed 320) are redrawn into the wide target: the left margin is black again after the redrawn
// background (which reaches the margins blue) wherever the generated quad (cols 13..28, the newer
// one at 18..33) is not, and the rectangle (cols 12..15) covers the generated quad. In the
// high-resolution window (VRAM at 1x, the surfaces at the window scale) the wide target has the
// window scale; the real surface keeps the real frame in both.
TEST_F(GlFgReplay, ANativeWideFramesMarginFillAndWideRectangleAreRedrawn) {
  for (const int scale : {1, 2}) {
    SCOPED_TRACE(scale == 1 ? "VRAM at 1x" : "the high-resolution window at 2x");
    if (scale == 2) {
      gl_fg_services_reset();
      frame_generation(0);
      gl_fg_planner_reset();
      gl_fg_release_slots();
      restart_in_the_high_resolution_window();
      if (IsSkipped() || HasFatalFailure()) return;
      ASSERT_EQ(g_glb.hires_window, 1);
      ASSERT_NE(gl_hires_window_fit(0, kW), nullptr);
    }
    gl_direct_wide_set_size(kWide, kMargin);
    gl_direct_wide_fill_rows(kSourceKey, 0, 512, kGreen);
    ASSERT_EQ(gl_direct_wide_select(0), 1);
    const GlFgReplayStats before = g_gl_fg_replay;
    draw_real(-40, -30, true);
    const uint64_t shown = g_gl_fg.generated_shown;
    ASSERT_EQ(present_wide(), 1) << g_gl_fg_plan.noplan_why;
    ASSERT_EQ(g_gl_fg.generated_shown, shown + 1);
    EXPECT_EQ(g_gl_fg_gen.wide_scale, scale);
    EXPECT_EQ(g_gl_fg_replay.wide_fills, before.wide_fills + 1);
    EXPECT_EQ(g_gl_fg_replay.wide_rects, before.wide_rects + 1);
    const GlWideSurface* surface = gl_wide_surface_for(0);
    ASSERT_NE(surface, nullptr);
    ASSERT_EQ(surface->scale, scale);
    const std::vector<uint8_t> real = read_wide(surface->framebuffer, scale),
                               gen = read_wide(g_gl_fg_gen.wide_framebuffer, scale);
    const int y = kQuadY + kQuadSize / 2;
    EXPECT_TRUE(red(wide_at(real, 31, y, scale))) << "the newer quad";
    EXPECT_TRUE(red(wide_at(real, 20, y, scale)));
    EXPECT_TRUE(black(wide_at(real, 10, y, scale))) << "the real margin fill";
    EXPECT_TRUE(red(wide_at(gen, 20, y, scale))) << "the generated quad";
    EXPECT_TRUE(black(wide_at(gen, 31, y, scale))) << "the margin fill after the background";
    EXPECT_TRUE(green(wide_at(gen, 14, y, scale))) << "the wide rectangle over the generated quad";
    EXPECT_TRUE(blue(wide_at(gen, kMargin + 200, 4, scale))) << "the background";
    EXPECT_EQ(g_gl_wide.selected, surface->framebuffer) << "the selection in force is back";
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  }
}

// The redraw of a 4:3 picture reaches no native-wide surface, even one selected for the next frame.
TEST_F(GlFgReplay, ThePlainRedrawLeavesASelectedWideSurfaceAlone) {
  gl_direct_wide_set_size(416, 48);
  ASSERT_EQ(gl_direct_wide_select(0), 1);
  draw_real(100, 110);
  const GlWideSurface* surface = gl_wide_surface_for(0);
  ASSERT_NE(surface, nullptr);
  std::vector<uint8_t> before(size_t(416) * kH * 4), after(before.size());
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, surface->framebuffer);
  glReadPixels(0, 0, 416, kH, GL_RGBA, GL_UNSIGNED_BYTE, before.data());
  const uint64_t shown = g_gl_fg.generated_shown;
  ASSERT_EQ(present(), 1);
  ASSERT_EQ(g_gl_fg.generated_shown, shown + 1);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, surface->framebuffer);
  glReadPixels(0, 0, 416, kH, GL_RGBA, GL_UNSIGNED_BYTE, after.data());
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  EXPECT_TRUE(before == after);
  EXPECT_TRUE(red(at(read(g_gl_fg_gen.framebuffer), 105, kQuadY + 8))) << "the generated frame was redrawn";
}

// The high-resolution window at 2x (VRAM at 1x, the displayed columns in a tile at 2x): the
// generated frame is redrawn at the window scale into a tile of its own, and the real tile keeps
// the real frame's quad.
TEST_F(GlFgReplay, TheHighResolutionWindowRedrawsIntoATileOfItsOwn) {
  restart_in_the_high_resolution_window();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(g_glb.hires_window, 1);
  ASSERT_EQ(g_glb.effective_scale, 2);
  ASSERT_NE(gl_hires_window_fit(0, kW), nullptr);  // the tile for the display
  const GlFgReplayStats before = g_gl_fg_replay;
  const uint64_t shown = g_gl_fg.generated_shown;
  ASSERT_EQ(plan(100, 110), 1);
  ASSERT_EQ(g_gl_fg.generated_shown, shown + 1);
  EXPECT_EQ(g_gl_fg_replay.frames, before.frames + 1) << "redrawn";
  ASSERT_EQ(g_gl_fg_gen.tile_scale, 2);
  const HiresWindowTile& real_tile = g_gl_hires.tiles[0];
  ASSERT_LE(real_tile.x0, 0);
  const int columns = g_gl_fg_gen.tile_columns;
  ASSERT_EQ(columns, real_tile.x1 - real_tile.x0);
  const auto read_row = [&](GLuint framebuffer, int y) {
    std::vector<uint8_t> px(size_t(columns) * 2 * 4);
    g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    glReadPixels(0, y * 2, columns * 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return px;
  };
  const int y = kQuadY + kQuadSize / 2;
  const std::vector<uint8_t> real = read_row(real_tile.framebuffer, y), gen = read_row(g_gl_fg_gen.tile_framebuffer, y);
  const auto px = [&](const std::vector<uint8_t>& row, int x) { return &row[size_t((x - real_tile.x0) * 2) * 4]; };
  EXPECT_FALSE(red(px(real, 106)));
  EXPECT_FALSE(red(px(real, 108)));
  EXPECT_TRUE(red(px(real, 110)));
  EXPECT_TRUE(blue(px(gen, 104)));
  EXPECT_TRUE(red(px(gen, 105)));
  EXPECT_TRUE(red(px(gen, 120)));
  EXPECT_TRUE(blue(px(gen, 122)));
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

}  // namespace
