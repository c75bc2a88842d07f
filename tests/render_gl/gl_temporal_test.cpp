// Temporal frame blending: the rate rules and their lines, what keeps the history, and the
// change-adaptive program on llvmpipe.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/frame_pacing.h"
#include "host/host_window.h"
#include "host/mod_host_options.h"
#include "render_gl/gl_backend.h"
#include "gpu/renderer.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_threaded.h"
#include "render_gl/gl_temporal.h"
#include "savestate/osd.h"
#include "tests/render_gl/gl_display.h"

namespace {

// A hidden 320 x 240 window with the back end's context at scale 1 over a VRAM of its own.
struct BackEnd {
  SDL_Window* window = nullptr;
  std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512, 0);
  const RendererOps* ops = nullptr;
  // 1 when the context exists.
  int open() {
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) return 0;
    set_gl_context_attributes();
    window = SDL_CreateWindow("gl temporal test", 320, 240, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!window) return 0;
    ops = gl_get_ops_table();
    ops->init(vram.data());
    ops->set_scale(1);
    return gl_create_context(window);
  }
  void close() {
    gl_destroy_context();
    if (window) SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
};

// Configuration rules: the present rate follows the host or the wish and never falls below the
// guest rate; rates above 1000 turn blending off. The line says it runs on the main thread.
TEST(GlTemporal, RatesDecideWhetherBlendingRuns) {
  struct Case {
    const char* name;
    double host, wanted, guest;
    int on;
    double rate;
    const char* line;
  } cases[] = {
      {"60 Hz host, NTSC guest", 60, 0, 59.94, 1, 60,
       "corvael: GL temporal frame blending enabled: 60.0 presents/s from 59.940 guest frames/s on the main thread "
       "(linear blend; no motion vectors)\n"},
      {"guest above 1000", 144, 0, 2000, 0, 0, "corvael: GL temporal frame blending disabled (host 144.0 Hz)\n"},
      {"guest faster than the host", 60, 0, 72, 1, 72,
       "corvael: GL temporal frame blending enabled: 72.0 presents/s from 72.000 guest frames/s on the main thread "
       "(linear blend; no motion vectors)\n"},
      {"wanted rate over 1000", 60, 1200, 30, 0, 0, "corvael: GL temporal frame blending disabled (host 60.0 Hz)\n"},
      {"guest below 1", 60, 0, 0.5, 0, 0, "corvael: GL temporal frame blending disabled (host 60.0 Hz)\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(set_interpolation(1, 0, c.host, c.wanted, c.guest), c.on) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << c.name;
    double rate = -1;
    interpolation_diag(nullptr, nullptr, nullptr, nullptr, &rate, nullptr);
    EXPECT_EQ(rate, c.rate) << c.name;
  }
  set_interpolation(0, 0, 60, 0, 60);
}

// The same configuration twice, and a blend-mode change, keep the history; suspending empties it.
TEST(GlTemporal, OnlyRealChangesResetTheHistory) {
  testing::internal::CaptureStdout();
  set_interpolation(1, 1, 120, 0, 60);
  const uint64_t resets = g_gl_temporal.resets;
  set_interpolation(1, 1, 120, 0, 60);
  set_interpolation_blend(2);
  EXPECT_EQ(g_gl_temporal.resets, resets);
  EXPECT_EQ(g_gl_temporal.blend_mode, 2);
  set_interpolation_source(1);
  EXPECT_EQ(g_gl_temporal.resets, resets + 1);
  gl_reset_interpolation(1);
  EXPECT_EQ(g_gl_temporal.suspended, 1);
  EXPECT_EQ(g_gl_temporal.resets, resets + 2);
  gl_reset_interpolation(1);
  EXPECT_EQ(g_gl_temporal.resets, resets + 2);
  gl_reset_interpolation(0);
  set_interpolation_source(0);
  set_interpolation(0, 0, 60, 0, 60);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("corvael: GL temporal blending follows guest frame flips (flip-aware source)\n"),
            std::string::npos);
}

// Change-adaptive at alpha 0.3: a pixel whose channels differ by 0.25 shows prev; one that differs
// by 0.05 shows the 0.3 blend. Linear blends both.
TEST(GlTemporal, ChangeAdaptiveBlendSwitchesStronglyChangedPixels) {
  GL_TEST_REQUIRE_DISPLAY();
  ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
  set_gl_context_attributes();
  SDL_Window* window = SDL_CreateWindow("gl temporal test", 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  testing::internal::CaptureStdout();
  const int ok = gl_create_context(window);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(ok, 1) << log;
  const auto texture = [](const uint8_t* rgba) {
    GLuint t = 0;
    gl_new_texture(&t);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    return t;
  };
  const uint8_t prev_px[8] = {128, 128, 128, 255, 128, 128, 128, 255};
  const uint8_t curr_px[8] = {192, 128, 128, 255, 141, 128, 128, 255};  // +0.25 and +0.05 in red
  const GLuint prev = texture(prev_px), curr = texture(curr_px);
  GLuint target = 0, fbo = 0;
  target = texture(nullptr);
  ASSERT_EQ(gl_check_fbo(&fbo, target, 0), 1);
  struct Case {
    int mode;
    int red0, red1;
  } cases[] = {{1, 128, 132}, {0, 147, 132}};
  for (const Case& c : cases) {
    g_gl_temporal.blend_mode = c.mode;
    g_gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, 2, 1);
    gl_temporal_draw(prev, curr, 0.3f);
    uint8_t out[8] = {};
    glReadPixels(0, 0, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, out);
    EXPECT_NEAR(out[0], c.red0, 1) << "mode " << c.mode;
    EXPECT_NEAR(out[4], c.red1, 1) << "mode " << c.mode;
    EXPECT_EQ(out[1], 128);
  }
  g_gl_temporal.blend_mode = 0;
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  g_gl.DeleteFramebuffers(1, &fbo);
  const GLuint names[3] = {prev, curr, target};
  glDeleteTextures(3, names);
  gl_destroy_context();
  SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// The present clock of one real frame: a 60 Hz guest on a 120 Hz display gets two presents, half
// way and at the frame's end; a guest faster than the display gets none.
TEST(GlTemporal, ThePresentClockSpreadsPresentsOverTheFrame) {
  PresentSchedule s{};
  double next = 0;
  ASSERT_EQ(present_clock_frame(&s, 1000.0, 1e6, 60.0, 120.0, &next), 1);
  EXPECT_DOUBLE_EQ(next, 1000.0 + 1e6 / 120.0);
  uint64_t t = 0;
  double f = -1;
  ASSERT_EQ(present_clock_next(&s, 1000.0, &t, &f), 1);
  EXPECT_EQ(t, uint64_t(1000 + 8333));
  EXPECT_DOUBLE_EQ(f, 0.5);
  ASSERT_EQ(present_clock_next(&s, 1000.0, &t, &f), 1);
  EXPECT_DOUBLE_EQ(f, 1.0);
  EXPECT_EQ(present_clock_next(&s, 1000.0, &t, &f), 0) << "the frame has no third present";
  // The next frame continues where this one ended.
  ASSERT_EQ(present_clock_frame(&s, 1000.0 + 1e6 / 60.0, 1e6, 60.0, 120.0, &next), 1);
  EXPECT_DOUBLE_EQ(s.start, 1000.0 + 1e6 / 60.0);
  EXPECT_EQ(present_clock_frame(&s, 0.0, 1e6, 60.0, 50.0, &next), 0);
  EXPECT_EQ(s.period, 0.0) << "cleared";
}

// Blending takes each presented frame: two temporal presents per 10 Hz guest frame at 20 presents
// a second, the last showing the newest frame, each present one swap of the window; invalidating
// the present empties the history. (The clock skips presents that a late frame missed: long frames
// keep a loaded machine in time; the late frame itself is shown once, at once.)
TEST(GlTemporal, EachFrameIsCapturedAndPresentedOnTheCadence) {
  GL_TEST_REQUIRE_DISPLAY();
  BackEnd be;
  testing::internal::CaptureStdout();
  set_swap_interval(0);
  const int ok = be.open();
  set_interpolation(1, 0, 20, 0, 10);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(ok, 1) << SDL_GetError() << log;
  const RendererOps* ops = be.ops;
  set_display_aspect(4, 3);
  ops->set_draw_area(0, 0, 1023, 511);
  const auto centre = [] {
    uint8_t rgb[3] = {};
    gl_read_window_buffer();
    glReadPixels(160, 120, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, rgb);
    return uint32_t(rgb[0]) << 16 | uint32_t(rgb[1]) << 8 | rgb[2];
  };
  const auto swaps = [] {
    OsdPresentRect r{};
    osd_read_present_rect(&r);
    return r.ok_count;
  };
  const uint64_t presents = g_gl_temporal.temporal_presents, swapped = swaps();
  ops->fill(0, 0, 320, 240, 0x001F);  // red
  gl_present_display(0, 0, 320, 240, 0, 1);
  EXPECT_EQ(g_gl_temporal.frames_captured, 1u);
  ops->fill(0, 0, 320, 240, 0x7C00);  // blue
  gl_present_display(0, 0, 320, 240, 0, 1);
  EXPECT_EQ(g_gl_temporal.frames_captured, 2u);
  EXPECT_EQ(g_gl_interp.state, 2);
  EXPECT_EQ(g_gl_temporal.temporal_presents - presents, 4u);
  EXPECT_EQ(centre(), 0x0000FFu) << "the last present of a frame shows it whole";
  EXPECT_EQ(swaps() - swapped, 4u);
  // A frame that comes after its window: the clock set back two and a half frames, so that both
  // its presents are past and the four frames after which the clock starts afresh are not.
  const uint64_t late = g_gl_temporal.late_frames;
  g_gl_temporal.schedule.next_frame -= 2.5 * double(SDL_GetPerformanceFrequency()) / 10;
  ops->fill(0, 0, 320, 240, 0x03E0);  // green
  gl_present_display(0, 0, 320, 240, 0, 1);
  EXPECT_EQ(g_gl_temporal.late_frames - late, 1u);
  EXPECT_EQ(g_gl_temporal.temporal_presents - presents, 5u);
  EXPECT_EQ(centre(), 0x00FF00u) << "the late frame is shown";
  EXPECT_EQ(swaps() - swapped, 5u);
  invalidate_present();
  EXPECT_EQ(g_gl_temporal.frames_captured, 0u);
  // Suspended, a frame is presented the ordinary way.
  gl_reset_interpolation(1);
  gl_present_display(0, 0, 320, 240, 0, 1);
  EXPECT_EQ(g_gl_temporal.temporal_presents - presents, 5u);
  gl_reset_interpolation(0);
  testing::internal::CaptureStdout();
  set_interpolation(0, 0, 60, 0, 60);
  testing::internal::GetCapturedStdout();
  be.close();
}

// A mod's blending choice made while the game runs (the OpenGL context exists) reaches the back
// end at once: the blend mode, the source, and blending switched on at the mod's rate.
TEST(GlTemporal, AModsChoiceWhileTheGameRunsReachesTheBackEnd) {
  GL_TEST_REQUIRE_DISPLAY();
  BackEnd be;
  testing::internal::CaptureStdout();
  const int ok = be.open();
  const HostOptionState saved_options = g_host_options;
  const int saved_interpolation = g_pacing.frame_interpolation, saved_vsync = g_pacing.vsync_mode;
  const double saved_guest = g_pacing.guest_interval_ms;
  g_pacing.frame_interpolation = 0;
  g_pacing.guest_interval_ms = 1000.0 / 30;
  renderer_select(kRendererOpenGL);
  EXPECT_EQ(set_frame_interpolation_blend(1), 1);
  const int blend = g_gl_temporal.blend_mode, on_before = g_gl_temporal.on;
  EXPECT_EQ(host_set_frame_interpolation_source(1), 1);
  const int source = g_gl_temporal.flip_source;
  EXPECT_EQ(host_set_interpolated_frame_rate(120), 1);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(ok, 1) << SDL_GetError() << log;
  EXPECT_EQ(blend, 1);
  EXPECT_EQ(on_before, 0) << "a blend mode alone switches nothing on";
  EXPECT_EQ(source, 1);
  EXPECT_EQ(g_gl_temporal.on, 1);
  EXPECT_EQ(g_gl_temporal.present_rate, 120.0);
  EXPECT_NE(log.find("corvael: GL temporal frame blending enabled: 120.0 presents/s from 30.000 guest frames/s"),
            std::string::npos)
      << log;
  testing::internal::CaptureStdout();
  set_interpolation(0, 0, 60, 0, 60);
  set_interpolation_source(0);
  testing::internal::GetCapturedStdout();
  renderer_select(kRendererSoftware);
  g_host_options = saved_options;
  g_pacing.frame_interpolation = saved_interpolation, g_pacing.vsync_mode = saved_vsync;
  g_pacing.guest_interval_ms = saved_guest;
  be.close();
}

}  // namespace
