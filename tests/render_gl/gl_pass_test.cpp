// Render passes, stereo pairs, the reprojection programs and the rendering probes on llvmpipe,
// driven as the render-pass runner would: begin, draws through the operations table, end. Runs
// with PSX_RENDER_PASS_VERIFY=1, so every full restore is checked against a snapshot.
#include "render_gl/gl_pass.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/xr_bridge.h"
#include "host/host_window.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_present.h"
#include "modrt/host_services.h"
#include "render_gl/gl_settings.h"
#include "render_gl/gl_stereo.h"
#include "render_gl/gl_temporal.h"
#include "render_gl/gl_wide.h"
#include "render_gl/gl_threaded.h"
#include "support/test_support.h"
#include "tests/host/demo_support.h"
#include "tests/render_gl/gl_window_fixture.h"

namespace {

class GlPass : public GlWindowTest {
 protected:
  void start(int scale) {
    open_gl(scale, 640, 240);
    if (!g_glb.context) return;
    std::vector<uint16_t> seed(1024 * 512);
    for (int i = 0; i < 1024 * 512; ++i) seed[i] = uint16_t((uint32_t(i) * 2654435761u) >> 16);
    gl_seed_vram(0, 0, 1024, 512, seed.data());
    flush_cpu_uploads();
  }
  // Interpolation from render passes, with a captured real frame of the pass image's size.
  void interpolation_on(int w, int h) {
    testing::internal::CaptureStdout();
    set_interpolation(1, 2, 60, 120, 60);
    set_interpolation_source(1);
    testing::internal::GetCapturedStdout();
    g_gl_interp.state = 1;
    g_gl_interp.w = w * g_glb.vram_scale, g_gl_interp.h = h * g_glb.vram_scale;
    ASSERT_EQ(gl_render_pass_status(), 0);
  }
  void TearDown() override {
    testing::internal::CaptureStdout();
    set_interpolation(0, 0, 60, 0, 60);
    set_interpolation_source(0);
    testing::internal::GetCapturedStdout();
    g_gl_stereo_cycles = saved_cycles_;
    close_gl();
  }
  std::vector<uint16_t> packed() {
    std::vector<uint16_t> w(1024 * 512, 0);
    gl_pack_vram_rect(0, 0, 1024, 512, w.data());
    return w;
  }
  uint64_t (*saved_cycles_)() = g_gl_stereo_cycles;
};

TEST_F(GlPass, DrawingInsideAndAFillOutsideAreUndoneExactly) {
  start(2);
  interpolation_on(320, 240);
  const std::vector<uint16_t> before = packed(), cpu_before = vram_;
  ASSERT_EQ(pass_begin(0, 0, 320, 240, 1, 1, 0), 1);
  EXPECT_EQ(g_glb.render_pass_active, 1);
  ops_->draw_flat_rect(10, 10, 50, 30, 0x7C1F);
  ops_->fill(600, 300, 16, 16, 0x03E0);
  EXPECT_EQ(pass_journaled(), 1u);
  ops_->fill(604, 304, 4, 4, 0x001F);
  EXPECT_EQ(pass_journaled(), 1u) << "inside an area already journaled";
  std::vector<uint16_t> during(1024 * 512, 0);
  gl_pack_vram_rect(600, 300, 16, 16, during.data());
  EXPECT_EQ(during[300 * 1024 + 600], 0x03E0) << "the outside write went ahead";
  pass_end(0, 0);
  EXPECT_EQ(pass_verify_vram(), 1);
  EXPECT_EQ(g_glb.render_pass_active, 0);
  EXPECT_EQ(packed(), before);
  EXPECT_EQ(vram_, cpu_before);
  EXPECT_EQ(pass_leaks(), 0);
}

TEST_F(GlPass, BeginRefusals) {
  start(1);
  interpolation_on(320, 240);
  GlPassBeginDiag d{};
  EXPECT_EQ(pass_begin(705, 0, 320, 240, 1, 1, 0), 0);
  pass_begin_diag(&d);
  EXPECT_STREQ(d.reason, "rect_range") << "x + width 1025";
  ASSERT_EQ(pass_begin(704, 0, 320, 240, 1, 1, 0), 1) << "x + width 1024 exactly";
  EXPECT_EQ(pass_begin(0, 0, 320, 240, 1, 1, 0), 0);
  pass_begin_diag(&d);
  EXPECT_STREQ(d.reason, "gl_active");
  EXPECT_EQ(d.active, 1);
  pass_end(0, 0);
  EXPECT_EQ(pass_begin(0, 0, 320, 240, 0, 1, 0), 0);
  pass_begin_diag(&d);
  EXPECT_STREQ(d.reason, "generation_state") << "no generation has this rectangle";
  g_gl_interp.w = 100;
  EXPECT_EQ(pass_begin(0, 0, 320, 240, 1, 1, 0), 0);
  pass_begin_diag(&d);
  EXPECT_STREQ(d.reason, "capture_size");
  pass_force_refuse(1);
  EXPECT_EQ(pass_begin(0, 0, 320, 240, 1, 1, 0), 0);
  pass_begin_diag(&d);
  EXPECT_STREQ(d.reason, "gl_status");
  EXPECT_EQ(d.status, 2);
  pass_force_refuse(0);
}

TEST_F(GlPass, PhasesEndUpAscendingAndReuseCountsOnce) {
  start(1);
  interpolation_on(320, 240);
  ASSERT_EQ(pass_begin(0, 0, 320, 240, 1, 1, 1), 1);
  ops_->draw_flat_rect(0, 0, 32, 32, 0x7C00);
  pass_end(30000, 1);
  ASSERT_EQ(pass_begin(0, 0, 320, 240, 0, 1, 1), 1);
  ops_->draw_flat_rect(0, 0, 32, 32, 0x001F);
  pass_end(10000, 1);
  EXPECT_EQ(pass_backups_reused(), 1u);
  const GlPassGeneration& g = g_gl_pass.gens[g_gl_pass.current_gen];
  ASSERT_EQ(g.count, 3);
  EXPECT_EQ(g.phases[0], 0);
  EXPECT_EQ(g.phases[1], 10000);
  EXPECT_EQ(g.phases[2], 30000);
  // Image 1 (phase 10000) is the second pass's picture: red where it drew.
  const GLuint tex = gl_generation_texture(g_gl_pass.current_gen, g.texture_index[1]);
  GLuint fbo = 0;
  gl_check_fbo(&fbo, tex, 0);
  uint8_t px[4] = {};
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  glReadPixels(4, 4, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  g_gl.DeleteFramebuffers(1, &fbo);
  EXPECT_GT(px[0], 200);
  EXPECT_EQ(px[2], 0);
  uint64_t bytes = 0;
  EXPECT_EQ(pass_image_textures(&bytes), 3);
  EXPECT_EQ(bytes, 3ull * 320 * 240 * 4);
  EXPECT_EQ(pass_verify_vram(), 1);
}

// An armed dump writes each image of a generation under the dump number, its index and its
// phase, GL row 0 first; the armed count runs out, and a missing directory still uses up a dump.
TEST_F(GlPass, ArmedDumpsWriteEveryImageOfAGenerationAsPng) {
  start(1);
  interpolation_on(320, 240);
  ASSERT_EQ(pass_begin(0, 0, 320, 240, 1, 1, 0), 1);
  ops_->draw_flat_rect(0, 0, 32, 32, 0x7C00);  // blue
  pass_end(30000, 1);
  ASSERT_EQ(pass_begin(0, 0, 320, 240, 0, 1, 0), 1);
  ops_->draw_flat_rect(0, 0, 32, 32, 0x001F);  // red
  pass_end(10000, 1);
  const int gen = g_gl_pass.current_gen;
  EXPECT_EQ(gl_dump_generation_pngs(gen), 0) << "not armed";
  corvael_test::TempDir dir;
  pass_dump_arm(dir.path().c_str(), 1);
  const uint64_t first = g_gl_pass.dump_number;
  ASSERT_EQ(gl_dump_generation_pngs(gen), 3);
  EXPECT_EQ(g_gl_pass.dump_count, 0);
  EXPECT_EQ(g_gl_pass.dump_number, first + 1);
  char name[64];
  struct Image {
    int index, phase;
    uint8_t r, b;
  } images[] = {{1, 10000, 255, 0}, {2, 30000, 0, 255}};
  std::vector<uint8_t> far[2];
  for (const Image& im : images) {
    std::snprintf(name, sizeof name, "g%03llu_%02d_a%05d.png", (unsigned long long)first, im.index, im.phase);
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    ASSERT_TRUE(demo_png_read(dir.file(name), &rgb, &w, &h)) << name;
    ASSERT_EQ(w, 320);
    ASSERT_EQ(h, 240);
    const size_t at = (size_t(4) * 320 + 4) * 3;
    EXPECT_NEAR(rgb[at], im.r, 8) << name;
    EXPECT_NEAR(rgb[at + 2], im.b, 8) << name;
    // Line 235 lies outside both rectangles: the restored real picture, the same in each image.
    const size_t line = size_t(235) * 320 * 3;
    far[im.index - 1].assign(rgb.begin() + long(line), rgb.begin() + long(line + 320 * 3));
  }
  EXPECT_EQ(far[0], far[1]) << "the first rows hold the rectangles, the last the untouched picture";
  std::snprintf(name, sizeof name, "g%03llu_00_a00000.png", (unsigned long long)first);
  EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << "the real frame is image 0";
  EXPECT_EQ(gl_dump_generation_pngs(gen), 0) << "the armed count ran out";
  pass_dump_arm((dir.path() + "/missing").c_str(), 1);
  EXPECT_EQ(gl_dump_generation_pngs(gen), 0);
  EXPECT_EQ(g_gl_pass.dump_number, first + 2);
  EXPECT_EQ(g_gl_pass.dump_count, 0);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Blending from render passes at 10 guest frames on 20 presents a second: long frames, so a loaded
// machine still meets every present. Returns the picture's centre (0xRRGGBB) after a present.
class GlPassShown : public GlPass {
 protected:
  void blending_from_passes(int blend_mode) {
    start(1);
    if (!g_glb.context) return;
    testing::internal::CaptureStdout();
    set_interpolation(1, blend_mode, 20, 20, 10);
    set_interpolation_source(1);
    testing::internal::GetCapturedStdout();
    set_display_aspect(4, 3);
  }
  uint32_t centre() {
    uint8_t rgb[3] = {};
    gl_read_window_buffer();
    glReadPixels(320, 120, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, rgb);
    return uint32_t(rgb[0]) << 16 | uint32_t(rgb[1]) << 8 | rgb[2];
  }
  // A real frame drawn at (0, y), with a generation of in-between images at 0.25 (blue) and 0.75
  // (green) drawn for it over `frames` frames.
  void frame_with_generation(int y, uint16_t colour, int frames) {
    ops_->fill(0, y, 320, 240, colour);
    ASSERT_EQ(pass_begin(0, y, 320, 240, 1, frames, 0), 1) << g_gl_pass.begin_diag.reason;
    ops_->fill(0, y, 320, 240, 0x03E0);  // green
    pass_end(49152, 1);
    ASSERT_EQ(pass_begin(0, y, 320, 240, 0, frames, 0), 1) << g_gl_pass.begin_diag.reason;
    ops_->fill(0, y, 320, 240, 0x7C00);  // blue
    pass_end(16384, 1);
    ASSERT_EQ(g_gl_pass.gens[g_gl_pass.current_gen].count, 3);
    // The clock skips presents that a late frame missed; on a loaded machine the passes may take
    // longer than a present period, so the frame they were drawn for starts the clock afresh.
    present_clock_reset(&g_gl_temporal.schedule);
  }
  // The display flipped to the buffer at (0, y), and presented.
  void present_at(int y) {
    g_gpu.display_area_x = 0, g_gpu.display_area_y = uint32_t(y);
    gl_present_display(0, y, 320, 240, 0, 1);
    g_gpu.display_area_y = 0;
  }
  GlPassDiag diag() {
    GlPassDiag d{};
    pass_diag(&d);
    return d;
  }
};

// The generation drawn for a frame is shown over its window and dumped once; the window's last
// present lies half way through a two-frame window, between the images at 0.25 and 0.75. An
// unchanged present is not captured again and carries on to the window's end, past the last
// image; a new frame without a generation drops it and shows the frame itself.
TEST_F(GlPassShown, LinearBlendingShowsTheGenerationDrawnForTheFrame) {
  blending_from_passes(0);
  if (IsSkipped() || HasFatalFailure()) return;
  ops_->fill(0, 0, 320, 240, 0x001F);  // red
  gl_present_display(0, 0, 320, 240, 0, 1);
  ASSERT_EQ(gl_render_pass_status(), 0);
  frame_with_generation(0, 0x7FFF, 2);  // white
  if (HasFatalFailure()) return;
  corvael_test::TempDir dir;
  pass_dump_arm(dir.path().c_str(), 1);
  const uint64_t dump = g_gl_pass.dump_number;
  gl_present_display(0, 0, 320, 240, 0, 1);
  const uint32_t half = centre();
  EXPECT_NEAR(int(half >> 16), 0, 2);
  EXPECT_NEAR(int(half >> 8 & 255), 128, 2);
  EXPECT_NEAR(int(half & 255), 128, 2);
  GlPassDiag d = diag();
  EXPECT_EQ(d.values[0], 1u) << "started showing";
  EXPECT_EQ(d.values[4], 2u) << "both presents of the window are in-between frames";
  EXPECT_EQ(d.values[7], 3u) << "images of the generation shown";
  EXPECT_GE(d.values[2], 1u) << "blends of two images";
  EXPECT_EQ(g_gl_pass.dump_count, 0);
  struct Image {
    int index, phase;
    uint32_t colour;
  } images[] = {{0, 0, 0xFFFFFF}, {1, 16384, 0x0000FF}, {2, 49152, 0x00FF00}};
  for (const Image& im : images) {
    char name[64];
    std::snprintf(name, sizeof name, "g%03llu_%02d_a%05d.png", (unsigned long long)dump, im.index, im.phase);
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    ASSERT_TRUE(demo_png_read(dir.file(name), &rgb, &w, &h)) << name;
    ASSERT_EQ(w * h, 320 * 240) << name;
    const size_t at = (size_t(120) * 320 + 160) * 3;
    EXPECT_EQ(uint32_t(rgb[at]) << 16 | uint32_t(rgb[at + 1]) << 8 | rgb[at + 2], im.colour) << name;
  }
  // Unchanged: no capture, the second frame of the window ends past the last image.
  uint32_t flip_aware = 0;
  uint64_t captures = 0, skipped = 0, skipped_after = 0;
  interpolation_source_diag(&flip_aware, nullptr, &captures, &skipped);
  EXPECT_EQ(flip_aware, 1u);
  gl_present_display(0, 0, 320, 240, 0, 1);
  uint64_t captures_after = 0;
  interpolation_source_diag(nullptr, nullptr, &captures_after, &skipped_after);
  EXPECT_EQ(skipped_after, skipped + 1);
  EXPECT_EQ(captures_after, captures);
  EXPECT_EQ(centre(), 0x00FF00u);
  EXPECT_EQ(diag().values[0], 1u) << "still the same generation";
  // A new frame and no generation for it.
  ops_->fill(0, 0, 320, 240, 0x03FF);  // yellow
  gl_present_display(0, 0, 320, 240, 0, 1);
  EXPECT_EQ(centre(), 0xFFFF00u);
  d = diag();
  EXPECT_EQ(d.values[1], 1u) << "dropped by the newer capture";
  EXPECT_EQ(d.values[7], 0u);
  EXPECT_EQ(d.values[3], 0u) << "no failed lookups";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3) << "one generation dumped";
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Hold shows each image alone. A generation drawn while its frame was already shown (flip-shown)
// is meant for the flip to the other buffer: presenting the buffer it was drawn in does not show
// it, the flip to the other one does.
TEST_F(GlPassShown, HoldFollowsTheFlipTheGenerationWasDrawnFor) {
  blending_from_passes(2);
  if (IsSkipped() || HasFatalFailure()) return;
  ops_->fill(0, 256, 320, 240, 0x001F);  // red in the second buffer
  present_at(256);
  ASSERT_EQ(gl_render_pass_status(), 0);
  pass_set_flip_shown(1);
  frame_with_generation(0, 0x7FFF, 2);  // white in the first buffer
  pass_set_flip_shown(0);
  if (HasFatalFailure()) return;
  // The counters run on over the tests of one process.
  const GlPassDiag base = diag();
  present_at(0);
  EXPECT_EQ(diag().values[0] - base.values[0], 0u) << "not at a present of the buffer it was drawn in";
  EXPECT_EQ(centre(), 0xFFFFFFu) << "hold shows the newest frame";
  present_at(256);
  EXPECT_EQ(diag().values[0] - base.values[0], 1u);
  EXPECT_EQ(centre(), 0x0000FFu) << "hold at phase 0.5 shows the image at 0.25";
  EXPECT_EQ(diag().values[4] - base.values[4], 2u);
  EXPECT_EQ(diag().values[2] - base.values[2], 0u) << "hold never blends two images";
  // Passes that outlast a present period: the presents that fell due meanwhile are serviced from
  // the generation.
  const uint64_t serviced = diag().values[5], shown = diag().values[4];
  const uint64_t due = uint64_t(g_gl_temporal.schedule.next_present);
  while (SDL_GetPerformanceCounter() < due) SDL_Delay(1);
  pass_service_presents();
  const GlPassDiag d = diag();
  EXPECT_GE(d.values[5], serviced + 1);
  EXPECT_EQ(d.values[4] - shown, d.values[5] - serviced);
}

// The cadence times each captured frame and its blends: the planner of the next generation finds
// the frame's waiting time spare and plans a phase into it; a window without a capture plans none.
TEST_F(GlPassShown, TheCadenceTimingsLeaveThePlannerTimeForPhases) {
  blending_from_passes(0);
  if (IsSkipped() || HasFatalFailure()) return;
  int32_t phases[16] = {};
  int wanted = -1;
  pass_plan(1, 0, phases, 16, &wanted);  // closes what earlier tests measured
  ops_->fill(0, 0, 320, 240, 0x001F);
  gl_present_display(0, 0, 320, 240, 0, 1);
  ASSERT_EQ(gl_render_pass_status(), 0);
  ops_->fill(0, 0, 320, 240, 0x03E0);
  gl_present_display(0, 0, 320, 240, 0, 1);
  const int n = pass_plan(1, 0, phases, 16, &wanted);
  GlPassPlanStats st{};
  gl_pass_plan_stats(&st);
  EXPECT_GT(st.blend_ms, 0.0);
  EXPECT_GT(st.capture_ms, st.blend_ms) << "the cadence waits for its second present";
  EXPECT_GT(st.spare_ms, 0.0);
  EXPECT_GT(st.budget_ms, 0.0);
  EXPECT_DOUBLE_EQ(st.window_ms, 100.0);
  ASSERT_GE(n, 1) << "spare " << st.spare_ms << " ms, budget " << st.budget_ms << " ms";
  EXPECT_GE(wanted, n);
  EXPECT_GT(phases[0], 0);
  EXPECT_LT(phases[0], 65536);
  EXPECT_EQ(pass_plan(1, 0, phases, 16, &wanted), 0) << "no capture since the last plan";
  EXPECT_EQ(wanted, 0);
}

// A frame captured from a native-wide surface: the generation's images are that surface's rows
// over its whole width, margins included, and the end puts the surface back.
TEST_F(GlPass, AFrameCapturedFromANativeWideSurfaceGivesWideImages) {
  start(1);
  ops_->wide_set_size(432, 56);
  ASSERT_EQ(ops_->wide_select(0), 1);
  ops_->wide_fill_rows(0, 0, 240, 0x001F);  // red, margins included
  ops_->wide_deselect();
  interpolation_on(432, 240);
  g_gl_interp.mode = 1;
  ASSERT_EQ(pass_begin(0, 0, 320, 240, 1, 1, 0), 1) << g_gl_pass.begin_diag.reason;
  GlPassBeginDiag d{};
  pass_begin_diag(&d);
  EXPECT_EQ(d.capture_source, 1);
  EXPECT_EQ(d.wide_image, 1);
  EXPECT_EQ(d.image_w, 432);
  ASSERT_EQ(ops_->wide_select(0), 1);
  ops_->wide_fill_rows(0, 0, 240, 0x03E0);  // green
  ops_->wide_deselect();
  pass_end(32768, 1);
  const GlPassGeneration& g = g_gl_pass.gens[g_gl_pass.current_gen];
  ASSERT_EQ(g.count, 2);
  EXPECT_EQ(g.wide, 1);
  EXPECT_EQ(g.pixel_w, 432);
  const auto texel = [&](int image, int x) {
    GLuint fbo = 0;
    gl_check_fbo(&fbo, gl_generation_texture(g_gl_pass.current_gen, g.texture_index[image]), 0);
    uint8_t px[4] = {};
    g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glReadPixels(x, 100, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    g_gl.DeleteFramebuffers(1, &fbo);
    return uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2];
  };
  EXPECT_EQ(texel(0, 10), 0xFF0000u) << "the real frame's left margin";
  EXPECT_EQ(texel(1, 10), 0x00FF00u) << "the pass's left margin";
  EXPECT_EQ(texel(1, 430), 0x00FF00u) << "the pass's right margin";
  uint8_t px[4] = {};
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_gl_wide.slots[0].framebuffer);
  glReadPixels(10, 100, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  EXPECT_GT(px[0], 200) << "the surface is back to red";
  EXPECT_LT(px[1], 30);
  EXPECT_EQ(pass_verify_vram(), 1);
  g_gl_interp.mode = 0;
}

TEST_F(GlPass, TheSixtyFourthJournalEntryCoversEverythingAndAFullJournalRefuses) {
  start(1);
  interpolation_on(320, 240);
  const std::vector<uint16_t> before = packed(), cpu_before = vram_;
  ASSERT_EQ(pass_begin(0, 0, 320, 240, 1, 1, 0), 1);
  for (int i = 0; i < 65; ++i) ops_->fill(400 + (i % 16) * 32, 256 + (i / 16) * 32, 8, 8, uint16_t(0x1000 + i));
  EXPECT_EQ(pass_journaled(), 64u);
  EXPECT_EQ(g_gl_pass.journal.rect[63][2], 1024) << "the 64th area is the whole VRAM";
  EXPECT_EQ(pass_leaks(), 0) << "the whole-VRAM area takes every later write";
  pass_end(0, 0);
  EXPECT_EQ(pass_verify_vram(), 1);
  EXPECT_EQ(packed(), before);
  EXPECT_EQ(vram_, cpu_before);
  // A journal holding 64 small areas has no room: the write is refused, counted and not done.
  ASSERT_EQ(pass_begin(0, 0, 320, 240, 0, 1, 0), 1);
  g_gl_pass.journal.count = 64;
  for (int i = 0; i < 64; ++i) {
    int32_t* r = g_gl_pass.journal.rect[i];
    r[0] = 1000, r[1] = 500, r[2] = 1, r[3] = 1;
  }
  testing::internal::CaptureStderr();
  ops_->fill(400, 300, 8, 8, 0x7FFF);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(pass_leaks(), 1);
  EXPECT_NE(err.find("corvael: render pass refused fill 400,300 8x8 outside 0,0 320x240"), std::string::npos) << err;
  std::vector<uint16_t> after(1024 * 512, 0);
  gl_pack_vram_rect(400, 300, 8, 8, after.data());
  EXPECT_EQ(after[300 * 1024 + 400], before[300 * 1024 + 400]);
  g_gl_pass.journal.count = 0;
  pass_end(0, 0);
}

TEST_F(GlPass, LocalViewKeepsTheDrawnColourButNotTheCpuCopy) {
  start(2);
  EXPECT_EQ(gl_local_view_status(), 2) << "local views exist only in dual raster";
  set_cpu_auth_dual(1);
  ASSERT_EQ(gl_local_view_status(), 0);
  EXPECT_EQ(local_view_end(1), 0) << "no local view open";
  const std::vector<uint16_t> before = packed(), cpu_before = vram_;
  ASSERT_EQ(local_view_begin(0, 0, 320, 240), 1);
  ops_->draw_flat_rect(16, 16, 32, 32, 0x7FFF);
  EXPECT_NE(vram_, cpu_before) << "dual raster draws into the CPU copy as well";
  ASSERT_EQ(local_view_end(1), 1);
  EXPECT_EQ(vram_, cpu_before) << "the CPU copy returns to its checkpoint";
  const std::vector<uint16_t> kept = packed();
  EXPECT_EQ(kept[20 * 1024 + 20] & 0x7FFF, 0x7FFF) << "the drawn colour stays for the present";
  EXPECT_EQ(kept[300 * 1024 + 500], before[300 * 1024 + 500]);
  ASSERT_EQ(local_view_begin(0, 0, 320, 240), 1);
  ops_->draw_flat_rect(16, 16, 32, 32, 0x1234);
  ASSERT_EQ(local_view_end(0), 1);
  EXPECT_EQ(packed(), kept) << "keep 0 restores everything";
  EXPECT_EQ(vram_, cpu_before);
  set_cpu_auth_dual(0);
}

// A stereo pair: each eye draws its own colour over the pass rectangle; the pair shows side by side
// while it is at most 24 frames old.
uint64_t s_cycles = 0;
uint64_t test_cycles() { return s_cycles; }

TEST_F(GlPass, StereoPairShowsSideBySideWhileFresh) {
  start(1);
  g_gl_stereo_cycles = test_cycles;
  set_display_aspect(4, 3);
  ASSERT_EQ(stereo_unavailable(), 0);
  const std::vector<uint16_t> before = packed();
  const uint16_t colours[2] = {0x001F, 0x7C00};  // red, blue
  for (int eye = 0; eye < 2; ++eye) {
    ASSERT_EQ(stereo_begin(0, 0, 320, 240, 1), 1);
    ops_->draw_flat_rect(0, 0, 320, 240, colours[eye]);
    ASSERT_EQ(stereo_end(eye, 1), 1);
  }
  EXPECT_EQ(packed(), before) << "both eyes restored VRAM";
  std::vector<uint8_t> eye(32 * 24 * 4);
  ASSERT_EQ(capture_readback(1, 32, 24, eye.data()), 1);
  EXPECT_GT(eye[2], 200) << "the right eye is blue";
  EXPECT_LT(eye[0], 50);
  EXPECT_EQ(stereo_end(0, 1), 0) << "no pass open";
  ASSERT_EQ(stereo_begin(0, 0, 320, 240, 1), 1);
  EXPECT_EQ(stereo_end(2, 1), 0) << "eye 2";
  const uint8_t view[24] = {1, 2, 3};
  const uint64_t frame = 564480, stamp = 1000 * frame;
  corvael_test::TempDir dir;
  stereo_dump_arm(dir.path().c_str(), 1);
  ASSERT_EQ(stereo_publish(7, stamp, view), 1);
  for (const char* name : {"p000007_left.png", "p000007_right.png", "p000007_sbs.png"})
    EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << name;
  StereoCaptureRecord rec[4];
  ASSERT_EQ(stereo_capture_records(rec, 4), 1);
  EXPECT_EQ(rec[0].sequence, 7u);
  EXPECT_EQ(rec[0].eye_w, 320);
  EXPECT_EQ(rec[0].view[2], 3);
  EXPECT_EQ(g_gl_stereo.dump_count, 0);
  ASSERT_EQ(stereo_set_presentation(1), 1);
  std::vector<uint8_t> rgba(320 * 240 * 4);
  EXPECT_EQ(capture_readback(0, 320, 240, rgba.data()), 0) << "the new staging pair has no eye yet";

  const uint64_t before_presents = g_gl_stereo.presents;
  s_cycles = stamp + 25 * frame;
  gl_present_display(0, 0, 320, 240, 0, 0);
  EXPECT_EQ(g_gl_stereo.presents, before_presents) << "25 frames old: the mono picture";
  s_cycles = stamp + 24 * frame;
  gl_present_display(0, 0, 320, 240, 0, 0);
  ASSERT_EQ(g_gl_stereo.presents, before_presents + 1) << "24 frames old: shown";
  EXPECT_EQ(g_glpres.last_kind, kGlPresentStereo);
  // The held copy of the window (bottom row first): red on the left half, blue on the right.
  const GlHold& hold = g_glpres.hold;
  ASSERT_GT(hold.width, 0);
  std::vector<uint8_t> rgb(size_t(hold.width) * hold.height * 3);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, hold.framebuffer);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, hold.width, hold.height, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  const int mid = hold.height / 2;
  const uint8_t* left = &rgb[(size_t(mid) * hold.width + hold.width / 4) * 3];
  const uint8_t* right = &rgb[(size_t(mid) * hold.width + hold.width * 3 / 4) * 3];
  EXPECT_GT(left[0], 200);
  EXPECT_LT(left[2], 50);
  EXPECT_LT(right[0], 50);
  EXPECT_GT(right[2], 200);
  StereoDiag d{};
  stereo_diag(&d);
  EXPECT_EQ(d.sequence, 7u);
  EXPECT_EQ(d.published, 1);
  EXPECT_EQ(d.left_w, 320);
  // Without a runtime the bridge reports "not_compiled".
  EXPECT_EQ(openxr_enable(1), 0);
  EXPECT_STREQ(xr_status_text(), "not_compiled");
  stereo_reset();
}

TEST_F(GlPass, ReprojectionProgramsCompileAndTheMeshDropsDeepCells) {
  start(1);
  ASSERT_EQ(gl_build_reprojection_shaders(), 1);
  const GlReprojection& r = g_gl_reproj;
  ASSERT_NE(r.mesh, 0u);
  // Source: a 2 x 2 green texture. Target: 1 x 1.
  GLuint src = 0, target = 0, fbo = 0, zt = 0;
  const uint8_t green[16] = {0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255};
  gl_new_texture(&src);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, green);
  gl_new_texture(&target);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  ASSERT_EQ(gl_check_fbo(&fbo, target, 0), 1);
  gl_new_texture(&zt);
  const float identity[12 * 4] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  const float views[16] = {0, 0, 1, 0};
  auto draw_cell = [&](float far_z) {
    const float z[4] = {100, 100, 100, far_z};
    float texels[16];
    for (int i = 0; i < 4; ++i)
      texels[i * 4] = 1.0f / z[i], texels[i * 4 + 1] = 1, texels[i * 4 + 2] = 0, texels[i * 4 + 3] = 1;
    glBindTexture(GL_TEXTURE_2D, zt);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 2, 2, 0, GL_RGBA, GL_FLOAT, texels);
    g_gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, 1, 1);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_STENCIL_TEST);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    g_gl.UseProgram(r.mesh);
    g_gl.ActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, zt);
    g_gl.ActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, src);
    g_gl.Uniform1i(r.mesh_u[0], 0);
    g_gl.Uniform2f(r.mesh_u[1], 2, 2);
    g_gl.Uniform2f(r.mesh_u[2], 1, 1);
    g_gl.Uniform2f(r.mesh_u[3], 2, 2);
    g_gl.Uniform2f(r.mesh_u[4], 1, 1);
    g_gl.Uniform2f(r.mesh_u[5], 0, 0);
    g_gl.Uniform4fv(r.mesh_u[6], 4, views);
    g_gl.Uniform4fv(r.mesh_u[7], 12, identity);
    g_gl.Uniform1i(r.mesh_u[8], 1);
    g_gl.Uniform2f(r.mesh_u[9], 0, 0);
    g_gl.Uniform1f(r.mesh_u[10], 1);
    g_gl.Uniform1i(r.mesh_u[11], 0);
    g_gl.BindVertexArray(r.empty_vao);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    g_gl.BindVertexArray(0);
    g_gl.ActiveTexture(GL_TEXTURE0);
    uint8_t px[4] = {};
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    return int(px[1]);
  };
  EXPECT_EQ(draw_cell(111), 0) << "Z 100..111 spans more than 100 x 1.06 + 4: discarded";
  EXPECT_EQ(draw_cell(110), 255) << "Z 100..110 is kept";
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  g_gl.DeleteFramebuffers(1, &fbo);
  glDeleteTextures(1, &src);
  glDeleteTextures(1, &target);
  glDeleteTextures(1, &zt);
}

TEST_F(GlPass, DepthTargetsFollowTheScaleAndTheWideWidth) {
  start(2);
  GlFrameGen& f = g_gl_fg;
  ASSERT_EQ(fg_ensure_depth_targets(0), 1);
  EXPECT_EQ(f.depth_vram.width, 2048);
  EXPECT_EQ(f.depth_vram.height, 1024);
  const GLuint first = f.depth_vram.framebuffer;
  ASSERT_EQ(fg_ensure_depth_targets(0), 1);
  EXPECT_EQ(f.depth_vram.framebuffer, first) << "kept while the scale holds";
  EXPECT_EQ(fg_ensure_depth_targets(1), 0) << "no native-wide width";
  ops_->wide_set_size(432, 56);
  ASSERT_EQ(fg_ensure_depth_targets(1), 1);
  EXPECT_EQ(f.depth_wide.width, 864);
  EXPECT_EQ(f.depth_wide.wide_width, 432);
  fg_delete_depth_targets();
  EXPECT_EQ(f.depth_vram.framebuffer, 0u);
}

TEST_F(GlPass, ProbesAndSettings) {
  start(4);
  ASSERT_EQ(g_glb.effective_scale, 4);
  std::vector<uint32_t> px(1228800);
  int w = 0, h = 0;
  EXPECT_EQ(read_display_hires(0, 0, 320, 240, px.data(), 1228800 - 1, &w, &h), 0) << "one pixel short";
  ASSERT_EQ(read_display_hires(0, 0, 320, 240, px.data(), 1228800, &w, &h), 1228800);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 960);
  EXPECT_EQ(px[0] >> 24, 0xFFu);
  dithering(2);
  EXPECT_EQ(gl_get_dithering(), 2);
  dithering(3);
  EXPECT_EQ(gl_get_dithering(), 0);
  texture_lod(1, 0);
  EXPECT_EQ(gl_get_aniso(), 1);
  texture_lod(1, 40);
  EXPECT_EQ(gl_get_aniso(), 16);
  set_ws_ablate(7);
  EXPECT_EQ(gl_get_ws_ablate(), 0);
  EXPECT_EQ(select_texture_bank(0), 1);
  EXPECT_EQ(select_texture_bank(5), 0) << "the image cache has no bank";
  EXPECT_EQ(g_gl_banks.bound, 0u);
  // A bank the cache holds (a 16 x 8 image: placed at the top-left of a black VRAM image) binds.
  std::vector<uint16_t> image(16 * 8, 0x7C1F);
  ASSERT_EQ(store_vram_image(6, 16, 8, image.data()), 1);
  EXPECT_EQ(select_texture_bank(6), 1);
  EXPECT_NE(g_gl_banks.bound, 0u);
  EXPECT_EQ(select_texture_bank(0), 1);
  EXPECT_EQ(g_gl_banks.bound, 0u);
  int sites[4];
  uint64_t counts[4];
  EXPECT_EQ(batch_sites(0, sites, counts, 0), 0);
  int a = 16, b = 9;
  EXPECT_EQ(gl_clamp_wide_aspect(320, &a, &b), 0);
  EXPECT_EQ(a, 16);
}

}  // namespace
