// The presents of the OpenGL back end on Mesa's llvmpipe under Xvfb: the display-area present from
// the VRAM surface (letterbox, sharp downscale, scanlines, gamma, unchanged-frame skips and forced
// presents), the CPU-image and hold presents, the overlays over the picture, the screenshots and
// bursts, and the PNG writer byte for byte. Presents are observed through the probe ring, the
// present counters and the held window copy, which the present takes just before its overlays.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/renderer.h"
#include "host/host_window.h"
#include "host/screenshot.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_png.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_post.h"
#include "render_gl/gl_pgxp.h"
#include "render_gl/gl_ring.h"
#include "render_gl/gl_threaded.h"
#include "savestate/osd.h"
#include "stb/stb_image.h"
#include "support/osd_status_check.h"
#include "support/test_support.h"
#include "support/xvfb.h"

namespace {

using corvael_test::XvfbEnvironment;
const auto* const s_xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// ---- PNG ------------------------------------------------------------------------------------------

std::vector<uint8_t> png_bytes(const std::vector<uint8_t>& rgb, int w, int h, int* result) {
  corvael_test::TempDir dir;
  const std::string path = dir.file("x.png");
  FILE* f = std::fopen(path.c_str(), "wb");
  *result = gl_write_png(f, rgb.empty() ? nullptr : rgb.data(), w, h);
  std::fclose(f);
  std::vector<uint8_t> out;
  corvael_test::read_file(path, out);
  return out;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The IDAT chunk's data.
std::vector<uint8_t> idat_of(const std::vector<uint8_t>& png) {
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const uint32_t len = be32(&png[at]);
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) return {png.begin() + long(at + 8), png.begin() + long(at + 8 + len)};
    at += 12 + len;
  }
  return {};
}

TEST(GlPng, OnePixelIsOneStoredBlockOfFifteenBytesAndDecodes) {
  int ok = 0;
  const std::vector<uint8_t> png = png_bytes({0x12, 0x34, 0x56}, 1, 1, &ok);
  ASSERT_EQ(ok, 1);
  const std::vector<uint8_t> idat = idat_of(png);
  // Header, a final stored block of 4 bytes (filter byte and RGB), Adler-32 of those 4 bytes.
  const uint32_t a = 1 + 0x00 + 0x12 + 0x34 + 0x56, b = 1 + (1 + 0x12) + (1 + 0x12 + 0x34) + a;
  const std::vector<uint8_t> want = {0x78, 0x01, 0x01, 0x04, 0x00, 0xFB, 0xFF, 0x00, 0x12, 0x34, 0x56,
                                     uint8_t(b >> 8), uint8_t(b), uint8_t(a >> 8), uint8_t(a)};
  EXPECT_EQ(idat, want);
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load_from_memory(png.data(), int(png.size()), &w, &h, &n, 3);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 1);
  EXPECT_EQ(px[0], 0x12);
  EXPECT_EQ(px[2], 0x56);
  stbi_image_free(px);
}

TEST(GlPng, StoredBlocksSplitAfter65535FilteredBytes) {
  struct Case {
    int w, h;
    int blocks;
  } cases[] = {{1456, 15, 1},    // 15 x (3 x 1456 + 1) = 65,535 bytes
               {21845, 1, 2}};  // 65,536 bytes: 65,535 and 1
  for (const Case& c : cases) {
    std::vector<uint8_t> rgb(size_t(c.w) * c.h * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7);
    int ok = 0;
    const std::vector<uint8_t> png = png_bytes(rgb, c.w, c.h, &ok);
    ASSERT_EQ(ok, 1);
    const std::vector<uint8_t> z = idat_of(png);
    ASSERT_GE(z.size(), 7u);
    EXPECT_EQ(z[2], c.blocks == 1 ? 1 : 0) << c.w;
    EXPECT_EQ(z[3] | z[4] << 8, 65535) << c.w;
    if (c.blocks == 2) {
      const size_t second = 2 + 5 + 65535;
      ASSERT_GT(z.size(), second + 5);
      EXPECT_EQ(z[second], 1);  // BFINAL
      EXPECT_EQ(z[second + 1] | z[second + 2] << 8, 1);
      EXPECT_EQ(z[second + 3] | z[second + 4] << 8, 0xFFFE);
    }
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load_from_memory(png.data(), int(png.size()), &w, &h, &n, 3);
    ASSERT_NE(px, nullptr) << c.w;
    EXPECT_EQ(std::memcmp(px, rgb.data(), rgb.size()), 0) << c.w;
    stbi_image_free(px);
  }
}

TEST(GlPng, EmptyImagesAreRefused) {
  int ok = 1;
  png_bytes({}, 0, 0, &ok);
  EXPECT_EQ(ok, 0);
  png_bytes({1, 2, 3}, 1, 0, &ok);
  EXPECT_EQ(ok, 0);
}

// ---- Settings and pure rules ----------------------------------------------------------------------

TEST(GlPresentRules, SettingsClampAndIgnoreWhatTheyMust) {
  set_display_aspect(0, 9);
  EXPECT_EQ(g_glpres.aspect_w, 4);
  EXPECT_EQ(g_glpres.aspect_h, 3);
  struct {
    float in, want;
  } gammas[] = {{1.004f, 1.0f}, {7.0f, 3.0f}, {0.1f, 0.5f}, {NAN, 1.0f}, {2.2f, 2.2f}};
  for (const auto& g : gammas) {
    set_post_gamma(g.in);
    EXPECT_FLOAT_EQ(get_post_gamma(), g.want) << g.in;
  }
  // Gamma 1.004 with 1.0 stored changes nothing; a change forces two presents.
  set_post_gamma(1.0f);
  g_glpres.countdown = 0;
  set_post_gamma(1.004f);
  EXPECT_EQ(g_glpres.countdown, 0u);
  set_post_gamma(7.0f);
  EXPECT_EQ(g_glpres.countdown, 2u);
  EXPECT_EQ(g_glpres.last_kind, -1);
  set_post_gamma(1.0f);

  set_fmv_filter(2);
  set_fmv_filter(4);
  set_fmv_filter(-1);
  EXPECT_EQ(get_fmv_filter(), 2);
  set_fmv_filter(0);
  set_scanlines(1, 1.7f);
  EXPECT_FLOAT_EQ(get_scanline_strength(), 1.0f);
  set_scanlines(0, -0.5f);
  EXPECT_FLOAT_EQ(get_scanline_strength(), 0.0f);

  gl_present_thread_config(1, 7);
  EXPECT_EQ(g_glpres.thread_slots, 4);
  gl_present_thread_config(0, 0);
  EXPECT_EQ(g_glpres.thread_slots, 2);

  struct {
    const char* text;
    int want;
  } bursts[] = {{"500", 240}, {"0", 0}, {"-3", 0}, {"x", 0}, {"10", 10}, {nullptr, 0}};
  for (const auto& b : bursts) EXPECT_EQ(gl_parse_shot_burst(b.text), b.want) << (b.text ? b.text : "null");
  // A burst keeps one window-sized RGB frame per frame, within 1 GiB.
  EXPECT_EQ(gl_shot_burst_fit(240, 640, 480), 240);
  EXPECT_EQ(gl_shot_burst_fit(240, 3840, 2160), 43);
  EXPECT_EQ(gl_shot_burst_fit(240, 16384, 16384), 1);
}

TEST(GlPresentRules, ProbeTakeWithNullPointersChangesNothing) {
  g_glpres.skipped = 3;
  g_glpres.presents = 4;
  present_probe_take(nullptr, nullptr, nullptr, nullptr);
  uint64_t skipped = 0, presents = 0;
  present_probe_take(&skipped, &presents, nullptr, nullptr);
  EXPECT_EQ(skipped, 3u);
  EXPECT_EQ(presents, 4u);
  present_probe_take(&skipped, &presents, nullptr, nullptr);
  EXPECT_EQ(skipped, 0u);
}

// ---- On the GPU -----------------------------------------------------------------------------------

uint16_t pattern(int x, int y) {
  // 8 x 8 blocks of distinct colours.
  const int bx = x / 8, by = y / 8;
  return uint16_t(((bx * 5) & 31) | (((by * 3) & 31) << 5) | (((bx + by) * 7 & 31) << 10));
}

class GlPresent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (XvfbEnvironment::display().empty()) GTEST_SKIP() << "Xvfb did not start (package xvfb)";
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
    set_gl_context_attributes();
    vram_.assign(1024 * 512, 0);
    for (int y = 0; y < 512; ++y)
      for (int x = 0; x < 1024; ++x) vram_[size_t(y) * 1024 + x] = pattern(x, y);
    set_display_aspect(4, 3);
    set_post_gamma(1.0f);
    set_scanlines(0, 0.0f);
    osd_reset();
    screenshot_reset();
  }
  void TearDown() override {
    gl_destroy_context();
    gl_present_shots_reset();
    unsetenv("PSX_PRESENT_SHOT_BURST");
    if (window_) SDL_DestroyWindow(window_);
    window_ = nullptr;
    osd_reset();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  void start(int scale, int w, int h) {
    window_ = SDL_CreateWindow("gl present test", w, h, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    const RendererOps* ops = gl_get_ops_table();
    ops->init(vram_.data());
    ops->set_scale(scale);
    testing::internal::CaptureStdout();
    set_swap_interval(0);
    const int ok = gl_create_context(window_);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(ok, 1) << out;
    ASSERT_EQ(g_glb.effective_scale, scale) << out;
    flush_cpu_uploads();
    present_probe_reset();
  }
  // A screenshot of the next present of the display area (320 x 240 at the origin), as RGB rows
  // from the top; empty when none was written.
  std::vector<uint8_t> present_shot(const std::string& path, int* w, int* h) {
    std::vector<uint8_t> rgb;
    int n = 0;
    EXPECT_EQ(request_present_shot(path.c_str()), 1);
    gl_present_area(0, 0, 320, 240, 0, 0);
    EXPECT_EQ(last_present_shot_ok(), 1);
    if (unsigned char* png = stbi_load(path.c_str(), w, h, &n, 3)) {
      rgb.assign(png, png + size_t(*w) * size_t(*h) * 3);
      stbi_image_free(png);
    }
    return rgb;
  }
  // The window as the last present left it before its overlays (the held copy), bottom row first.
  std::vector<uint8_t> held_window(int* w, int* h) {
    const GlHold& hold = g_glpres.hold;
    *w = hold.width;
    *h = hold.height;
    std::vector<uint8_t> rgb(size_t(hold.width) * hold.height * 3);
    g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, hold.framebuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, hold.width, hold.height, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return rgb;
  }
  GlPresentProbe last_probe() {
    GlPresentProbe r{};
    EXPECT_EQ(pres_get(pres_total() - 1, &r), 1);
    return r;
  }
  uint64_t presents() {
    uint64_t p = 0;
    present_probe_take(nullptr, &p, nullptr, nullptr);
    return p;
  }
  uint64_t skipped() {
    uint64_t s = 0;
    present_probe_take(&s, nullptr, nullptr, nullptr);
    return s;
  }

  SDL_Window* window_ = nullptr;
  std::vector<uint16_t> vram_;
};

// The 8-bit colour the VRAM surface holds for an uploaded 15-bit word (channels c x 8).
void expect_vram_colour(const uint8_t* px, uint16_t word, const std::string& where) {
  const int want[3] = {(word & 31) * 8, ((word >> 5) & 31) * 8, ((word >> 10) & 31) * 8};
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c], want[c], 2) << where << " channel " << c;
}

TEST_F(GlPresent, DisplayAreaIsLetterboxedFromTheVramSurfaceAtScales1And4) {
  for (int scale : {1, 4}) {
    start(scale, 1280, 720);
    if (HasFatalFailure()) return;
    gl_present_area(64, 16, 320, 240, 0, 0);
    const GlPresentProbe r = last_probe();
    EXPECT_EQ(r.kind, kGlPresentVram);
    EXPECT_EQ(r.viewport[0], 160);
    EXPECT_EQ(r.viewport[2], 960);
    EXPECT_EQ(r.viewport[3], 720);
    EXPECT_EQ(r.src[0], 64);
    EXPECT_EQ(r.window_rgb[0], 0);  // no probe samples without PSX_GL_PRESENT_PROBE
    EXPECT_EQ(r.vram_sampled, 0);
    int w = 0, h = 0;
    const std::vector<uint8_t> win = held_window(&w, &h);
    ASSERT_EQ(w, 1280);
    // Pillarbox black, picture pixels at the centres of display pixels (each 3 x 3 window pixels).
    EXPECT_EQ(win[(size_t(360) * 1280 + 80) * 3 + 1], 0);
    for (int k = 0; k < 8; ++k) {
      const int dx = 4 + k * 37, dy = 3 + k * 29;
      const int wx = 160 + dx * 3 + 1, wy = 719 - (dy * 3 + 1);
      expect_vram_colour(&win[(size_t(wy) * 1280 + wx) * 3], pattern(64 + dx, 16 + dy),
                         "scale " + std::to_string(scale) + " pixel " + std::to_string(dx) + "," + std::to_string(dy));
    }
    gl_destroy_context();
    SDL_DestroyWindow(window_);
    window_ = nullptr;
  }
}

TEST_F(GlPresent, UnchangedFramesAreSkippedUntilSomethingForcesThem) {
  start(1, 320, 240);
  if (HasFatalFailure()) return;
  gl_present_area(0, 0, 320, 240, 0, 0);
  gl_present_area(0, 0, 320, 240, 0, 0);
  EXPECT_EQ(presents(), 1u);
  EXPECT_EQ(skipped(), 1u);
  // A changed tile under the rectangle, or another width, is presented.
  const RendererOps* ops = gl_get_ops_table();
  ops->fill(300, 200, 4, 4, 0x7FFF);
  gl_present_area(0, 0, 320, 240, 0, 0);
  gl_present_area(0, 0, 256, 240, 0, 0);
  EXPECT_EQ(presents(), 2u);
  // A change outside the rectangle does not count.
  ops->fill(600, 300, 4, 4, 0x7FFF);
  gl_present_area(0, 0, 256, 240, 0, 0);
  EXPECT_EQ(skipped(), 1u);
  // After invalidate_present the next 8 are drawn.
  invalidate_present();
  for (int i = 0; i < 9; ++i) gl_present_area(0, 0, 256, 240, 0, 0);
  EXPECT_EQ(presents(), 8u);
  EXPECT_EQ(skipped(), 1u);
  // Gamma 7 stores 3.0 and forces two presents.
  set_post_gamma(7.0f);
  for (int i = 0; i < 3; ++i) gl_present_area(0, 0, 256, 240, 0, 0);
  EXPECT_EQ(presents(), 2u);
  EXPECT_EQ(skipped(), 1u);
  // A rectangle reaching past column 1023 checks up to 1023 only; one wholly outside checks none.
  gl_present_area(1000, 0, 100, 240, 0, 0);
  ops->fill(1020, 10, 4, 4, 0x1F);
  gl_present_area(1000, 0, 100, 240, 0, 0);
  gl_present_area(1100, 600, 50, 50, 0, 0);
  gl_present_area(1100, 600, 50, 50, 0, 0);
  EXPECT_EQ(presents(), 3u);
  EXPECT_EQ(skipped(), 1u);
  // A live toast is repainted every frame.
  osd_show_toast("HI", 2000);
  gl_present_area(1100, 600, 50, 50, 0, 0);
  EXPECT_EQ(presents(), 1u);
}

TEST_F(GlPresent, HoldBeforeAnyPresentIsNothingAndAfterOneIsThePictureWithoutOverlays) {
  start(1, 640, 480);
  if (HasFatalFailure()) return;
  EXPECT_EQ(present_hold_last(), 0);
  osd_show_toast("OVERLAY", 5000);
  corvael_test::TempDir dir;
  int w = 0, h = 0, n = 0;
  const std::vector<uint8_t> png = present_shot(dir.file("shot.png"), &w, &h);
  ASSERT_FALSE(png.empty());
  ASSERT_EQ(w, 640);
  int hw = 0, hh = 0;
  const std::vector<uint8_t> held = held_window(&hw, &hh);
  // The status canvas sits at (8, 8): the screenshot's top-left differs from the held picture
  // there and equals it far from the canvas.
  int differ = 0;
  for (int y = 8; y < 24; ++y)
    for (int x = 8; x < 100; ++x)
      for (int c = 0; c < 3; ++c) differ += png[(size_t(y) * 640 + x) * 3 + c] != held[(size_t(479 - y) * 640 + x) * 3 + c];
  EXPECT_GT(differ, 100);
  for (int c = 0; c < 3; ++c)
    EXPECT_EQ(png[(size_t(400) * 640 + 500) * 3 + c], held[(size_t(79) * 640 + 500) * 3 + c]);
  // The hold re-present shows the held copy (a screenshot of it, with no overlay left, equals it).
  osd_reset();
  presents();
  const std::string again = dir.file("again.png");
  ASSERT_EQ(request_present_shot(again.c_str()), 1);
  ASSERT_EQ(present_hold_last(), 1);
  EXPECT_EQ(presents(), 1u);
  ASSERT_EQ(last_present_shot_ok(), 1);
  unsigned char* re = stbi_load(again.c_str(), &w, &h, &n, 3);
  ASSERT_NE(re, nullptr);
  int mismatched = 0;
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640 * 3; ++x) mismatched += re[size_t(y) * 640 * 3 + x] != held[size_t(479 - y) * 640 * 3 + x];
  EXPECT_EQ(mismatched, 0);
  stbi_image_free(re);
}

// The refused-card line (63 characters, a canvas of 1,016 x 24) over a black picture, read back
// from a screenshot: shown whole, every glyph at one size both ways, at 640 x 480 (half size),
// 1280 x 960 (its own size) and in a window made narrower (560 x 480).
TEST_F(GlPresent, ALongStatusLineShowsWholeAtEveryWindowSize) {
  std::fill(vram_.begin(), vram_.end(), 0);
  corvael_test::TempDir dir;
  for (const corvael_test::StatusOutput& z : corvael_test::kStatusOutputs) {
    SCOPED_TRACE(testing::Message() << z.width << "x" << z.height);
    start(1, z.width, z.height);
    if (HasFatalFailure()) return;
    osd_show_toast(corvael_test::kLongStatusLine, 60000);
    int w = 0, h = 0;
    const std::vector<uint8_t> png = present_shot(dir.file("shot.png"), &w, &h);
    ASSERT_EQ(w, z.width);
    ASSERT_EQ(h, z.height);
    std::vector<uint32_t> px(size_t(w) * h);
    for (size_t i = 0; i < px.size(); ++i)
      px[i] = uint32_t(png[i * 3]) << 16 | uint32_t(png[i * 3 + 1]) << 8 | png[i * 3 + 2];
    const uint32_t* canvas = nullptr;
    int cw = 0, ch = 0;
    ASSERT_EQ(osd_compose_status(&canvas, &cw, &ch), 1);
    corvael_test::expect_long_status_line(px, z, canvas, cw, ch);
    gl_destroy_context();
    SDL_DestroyWindow(window_);
    window_ = nullptr;
  }
}

TEST_F(GlPresent, SharpDownscaleAboveFiveQuartersAndTheHalfTexelInset) {
  start(4, 640, 480);
  if (HasFatalFailure()) return;
  struct {
    int vw, vh, scale;
    int sharp;
  } cases[] = {{1024, 960, 4, 0},  // ratio 1.25: not sharp
               {1000, 960, 4, 3},  // 1.28
               {1280, 700, 4, 3},  // height ratio 960 / 700
               {320, 240, 1, 0},   // scale 1: never
               {427, 320, 3, 3}};  // three times wider at scale 3
  for (const auto& c : cases) {
    gl_present_draw(g_glb.vram.texture, 0, 0, 320, 240, 0, 1024, 512, GlViewport{0, 0, c.vw, c.vh}, 1, 1, c.scale);
    EXPECT_EQ(g_gl_present_draw_info.sharp, c.sharp) << c.vw << "x" << c.vh;
    EXPECT_EQ(g_gl_present_draw_info.linear, c.sharp ? 1 : 0) << c.vw << "x" << c.vh;
  }
  gl_present_draw(g_glb.vram.texture, 0, 0, 320, 240, 0, 1024, 512, GlViewport{0, 0, 1280, 960}, 1, 1, 4);
  EXPECT_FLOAT_EQ(g_gl_present_draw_info.uv_rect[0], 0.125f / 1024.0f);
  gl_present_draw(g_glb.vram.texture, 0, 0, 320, 240, 0, 1024, 512, GlViewport{0, 0, 1280, 960}, 1, 1, 1);
  EXPECT_FLOAT_EQ(g_gl_present_draw_info.uv_rect[0], 0.5f / 1024.0f);
  // A 4x picture in a 1x-sized window averages each 4 x 4 block: an 8 x 8 block stays its colour.
  gl_present_area(0, 0, 320, 240, 0, 0);
  int w = 0, h = 0;
  const std::vector<uint8_t> win = held_window(&w, &h);
  // 320 x 240 into 640 x 480 at scale 4: ratio 2.
  const size_t at = (size_t(479 - (12 * 2 + 1)) * 640 + (12 * 2 + 1)) * 3;
  expect_vram_colour(&win[at], pattern(12, 12), "block centre");
}

TEST_F(GlPresent, ScanlinesDarkenLineEdgesOnceThePictureIsEnlarged) {
  start(1, 1280, 960);
  if (HasFatalFailure()) return;
  std::fill(vram_.begin(), vram_.end(), uint16_t(0x7FFF));
  restage_vram_after_savestate();
  set_scanlines(1, 1.0f);
  gl_present_area(0, 0, 320, 240, 0, 0);
  int w = 0, h = 0;
  const std::vector<uint8_t> win = held_window(&w, &h);
  // Each line is 4 window rows: one of them is near full brightness, one dark (the beam's phase
  // follows the half-texel inset of the picture).
  int lo = 255, hi = 0;
  for (int r = 400; r < 404; ++r) {
    const int v = win[(size_t(959 - r) * 1280 + 640) * 3];
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_GT(hi, 230);
  EXPECT_LT(lo, 100);
  // Gamma brightens mid-grey.
  set_scanlines(0, 0.0f);
  std::fill(vram_.begin(), vram_.end(), uint16_t(16 | 16 << 5 | 16 << 10));
  restage_vram_after_savestate();
  set_post_gamma(2.0f);
  gl_present_area(0, 0, 320, 240, 0, 0);
  const std::vector<uint8_t> g = held_window(&w, &h);
  EXPECT_NEAR(g[(size_t(480) * 1280 + 640) * 3], 255.0 * std::sqrt(16.0 / 31.0), 3.0);
}

TEST_F(GlPresent, CpuImagesKeepTheirLineProportionAndMovieFiltering) {
  start(1, 1280, 720);
  if (HasFatalFailure()) return;
  std::vector<uint32_t> img(320 * 160, 0xFF00FF00u);
  present(img.data(), 320, 160, 0, 1, 0);
  GlPresentProbe r = last_probe();
  EXPECT_EQ(r.kind, kGlPresentCpu);
  EXPECT_EQ(r.viewport[3], 480);
  EXPECT_EQ(r.viewport[1], 120);
  // Movie filter 2 with the smoothing flag: linear, sharp bilinear; without the flag nearest.
  set_fmv_filter(2);
  GLint filter = 0, sharp = -1;
  present(img.data(), 320, 160, 1, 1, 0);
  glBindTexture(GL_TEXTURE_2D, g_glb.present_texture);
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &filter);
  g_gl.UseProgram(g_glb.present_program);
  PFNGLGETUNIFORMIVPROC get_uniform = reinterpret_cast<PFNGLGETUNIFORMIVPROC>(SDL_GL_GetProcAddress("glGetUniformiv"));
  get_uniform(g_glb.present_program, g_gl_present_u.sharp, &sharp);
  EXPECT_EQ(filter, GL_LINEAR);
  EXPECT_EQ(sharp, 1);
  present(img.data(), 320, 160, 0, 1, 0);
  glBindTexture(GL_TEXTURE_2D, g_glb.present_texture);
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &filter);
  get_uniform(g_glb.present_program, g_gl_present_u.sharp, &sharp);
  EXPECT_EQ(filter, GL_NEAREST);
  EXPECT_EQ(sharp, 0);
  g_gl.UseProgram(0);
  set_fmv_filter(0);
  // Chroma smoothing counts only 24-bit frames.
  fmv_chroma(1);
  present_d24(1);
  present(img.data(), 320, 160, 1, 1, 0);
  present_d24(0);
  present(img.data(), 320, 160, 1, 1, 0);
  fmv_chroma(0);
  EXPECT_EQ(fmv_chroma_stats(), 1u);
}

TEST_F(GlPresent, ImageOverlaysAreClippedToTheWindow) {
  start(1, 320, 240);
  if (HasFatalFailure()) return;
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, 320, 240);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  std::vector<uint32_t> red(64 * 64, 0xFFFF0000u);
  gl_draw_image_overlay(red.data(), 64, 64, 64, 64, 300, 220, 320, 240);
  gl_draw_image_overlay(red.data(), 64, 64, 64, 64, 0, 0, 0, 0);  // no window: nothing
  uint8_t in[3] = {}, out[3] = {};
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(310, 5, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, in);     // window (310, 234) from the top
  glReadPixels(290, 5, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, out);
  EXPECT_EQ(in[0], 255);
  EXPECT_EQ(out[0], 0);
  uint8_t top_left[3] = {};
  glReadPixels(5, 234, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, top_left);
  EXPECT_EQ(top_left[0], 0);
}

// ---- Screenshots ----------------------------------------------------------------------------------

TEST_F(GlPresent, BurstsOfOneOfTheCapAndCutShortByAResize) {
  start(1, 64, 48);
  if (HasFatalFailure()) return;
  struct Case {
    const char* length;
    int resize_before;  // present index at which the window is resized (-1 none)
    size_t files;
    int ok;
  } cases[] = {{"1", -1, 1, 1}, {"500", -1, 240, 1}, {"10", 5, 5, 0}};
  for (const Case& c : cases) {
    SDL_SetWindowSize(window_, 64, 48);
    SDL_SyncWindow(window_);
    gl_present_shots_reset();
    setenv("PSX_PRESENT_SHOT_BURST", c.length, 1);
    corvael_test::TempDir dir;
    const std::string base = dir.file("b");
    ASSERT_EQ(request_present_shot(base.c_str()), 1);
    const uint32_t seq = get_screenshot_seq();
    for (int i = 0; i < 260 && get_screenshot_seq() == seq; ++i) {
      if (i == c.resize_before) {
        SDL_SetWindowSize(window_, 80, 48);
        SDL_SyncWindow(window_);
      }
      present_blank();
    }
    ASSERT_EQ(get_screenshot_seq(), seq + 1) << c.length;
    EXPECT_EQ(last_present_shot_ok(), c.ok) << c.length;
    const std::vector<std::string> names = corvael_test::list_dir(dir.path());
    ASSERT_EQ(names.size(), c.files) << c.length;
    EXPECT_EQ(names.front().rfind("b_00_r_f", 0), 0u) << names.front();
    const std::string last = c.files == 5 ? "b_04_r_f" : c.files == 1 ? "b_00_r_f" : "b_239_r_f";
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.rfind(last, 0) == 0; }))
        << last;
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load((dir.path() + "/" + names.front()).c_str(), &w, &h, &n, 3);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 64);
    stbi_image_free(px);
  }
}

// ---- Post effects -----------------------------------------------------------------------------------

// The built-in anti-aliasing presets and user effect files compile and run on llvmpipe over a
// rectangle of at least 8 x 8 pixels; a pass that does not compile switches its effect off once.
TEST_F(GlPresent, PostEffectsRunOverRectanglesOfEightPixelsAndMore) {
  start(1, 320, 240);
  if (HasFatalFailure()) return;
  corvael_test::TempDir dir;
  ASSERT_TRUE(corvael_test::write_file(dir.file("red.glsl"), "void main() { o = vec4(1.0, 0.0, 0.0, 1.0); }\n"));
  ASSERT_TRUE(corvael_test::write_file(dir.file("red.pfx"), "pfx 1\npass red\nshader red.glsl\n"));
  ASSERT_TRUE(corvael_test::write_file(dir.file("bad.pfx"), "pfx 1\npass bad\nshader bad.glsl\n"));
  ASSERT_TRUE(corvael_test::write_file(dir.file("bad.glsl"), "void main() { o = nonsense; }\n"));
  const auto window_pixel = [](int x, int y) {
    uint8_t rgb[3] = {};
    gl_read_window_buffer();
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, y, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, rgb);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    return uint32_t(rgb[0]) << 16 | uint32_t(rgb[1]) << 8 | rgb[2];
  };
  struct Case {
    const char* name;
    int aa;
    const char* file;
    int w, h;
    uint64_t runs;
  } const cases[] = {
      {"fxaa 8 x 8", 1, nullptr, 8, 8, 1},      {"fxaa 7 x 8", 1, nullptr, 7, 8, 0},
      {"fxaa_hq 8 x 8", 2, nullptr, 8, 8, 1},   {"fxaa_hq 8 x 7", 2, nullptr, 8, 7, 0},
      {"user file 40 x 30", 0, "red.pfx", 40, 30, 1},
      {"user file and fxaa", 1, "red.pfx", 64, 64, 2},
  };
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    post_aa(unsigned(c.aa));
    post_shader(c.file ? dir.file(c.file).c_str() : nullptr);
    const uint64_t before = gl_post_effect_runs();
    gl_run_post_effect(1, 1, 10, 10, c.w, c.h);
    EXPECT_EQ(gl_post_effect_runs() - before, c.runs) << c.name;
    if (c.file && c.runs) {
      EXPECT_EQ(window_pixel(10 + c.w / 2, 10 + c.h / 2), 0xFF0000u) << c.name;
    }
  }
  post_aa(0);
  post_shader(dir.file("bad.pfx").c_str());
  for (int i = 0; i < 2; ++i) gl_run_post_effect(1, 1, 0, 0, 64, 64);
  EXPECT_EQ(get_post_shader(), 0);
  post_shader(nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("corvael: post shader '" + dir.file("red.pfx") + "' (1 passes)"), std::string::npos) << out;
  // The effect's name is its path cut to 31 characters.
  const std::string off =
      "corvael: post effect '" + dir.file("bad.pfx").substr(0, 31) + "' pass 'bad' did not compile; effect off";
  ASSERT_NE(out.find(off), std::string::npos) << out;
  EXPECT_EQ(out.find(off), out.rfind(off)) << "reported once";
  EXPECT_EQ(out.find("fxaa' pass"), std::string::npos) << out;
  EXPECT_EQ(pfx_report(0), 1);
}

// Bloom brightens additive pixels only: they are marked in the stencil while they draw, the
// present captures the marks into the mask, and the composite adds the blurred glow under it.
TEST_F(GlPresent, BloomBrightensAdditivePixelsAndLeavesOpaqueOnesAlone) {
  start(2, 640, 480);
  if (HasFatalFailure()) return;
  const RendererOps* o = gl_get_ops_table();
  o->set_draw_area(0, 0, 1023, 511);
  const auto window_pixel = [](int x, int y) {  // window pixels from the top
    uint8_t rgb[3] = {};
    gl_read_window_buffer();
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, 479 - y, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, rgb);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    return rgb[0] + rgb[1] + rgb[2];
  };
  int additive[2] = {}, opaque[2] = {};
  uint64_t runs[2] = {};
  for (int on = 0; on < 2; ++on) {
    set_bloom(on ? 1.5f : 0.0f);
    EXPECT_EQ(g_gl_pgxp.bloom_marking, on);
    o->fill(0, 0, 320, 240, 0x0000);
    o->set_draw_mode(1, 1);  // additive, over black: the same colour as the opaque one
    o->draw_flat_rect(40, 80, 40, 40, 0x5EF7);
    o->set_draw_mode(0, 0);
    o->draw_flat_rect(200, 80, 40, 40, 0x5EF7);
    BloomDebugReport before{};
    bloom_debug(&before, -1.0f, 0.0f);
    invalidate_present();
    gl_present_display(0, 0, 320, 240, 0, 1);
    BloomDebugReport after{};
    bloom_debug(&after, -1.0f, 0.0f);
    runs[on] = after.runs - before.runs;
    additive[on] = window_pixel(120, 200);
    opaque[on] = window_pixel(440, 200);
  }
  EXPECT_EQ(runs[0], 0u);
  EXPECT_EQ(runs[1], 1u);
  EXPECT_EQ(additive[0], opaque[0]);
  EXPECT_EQ(opaque[1], opaque[0]) << "opaque pixels are not marked";
  EXPECT_GT(additive[1], additive[0] + 30) << "the glow over the additive rectangle";
  EXPECT_GT(gl_post_mask_captures(), 0u);
  // A threshold above 0 replaces the bloom threshold; strengths outside [0, 2] are ignored.
  BloomDebugReport r{};
  bloom_debug(&r, 5.0f, 0.8f);
  EXPECT_FLOAT_EQ(r.strength, 1.5f);
  EXPECT_FLOAT_EQ(r.threshold, 0.8f);
  bloom_debug(nullptr, 0.0f, 0.55f);
  EXPECT_EQ(get_bloom(), 0.0f);
}

// ---- Threaded mode --------------------------------------------------------------------------------

TEST_F(GlPresent, UploadsOnTheRenderThreadAreSeenAfterASyncAndSurviveTheRelease) {
  start(1, 320, 240);
  if (HasFatalFailure()) return;
  renderer_select(kRendererOpenGL);
  ASSERT_EQ(gl_start_threaded(2), 1);
  const RendererOps* ops = gl_get_ops_table();
  ASSERT_NE(ops, gl_direct_ops_table()) << "the recording table is current";
  const uint16_t block[4] = {0x1234, 0x2345, 0x3456, 0x4567};
  ops->upload(700, 400, 2, 2, block);  // where nothing draws
  EXPECT_EQ(ops->vram_read(701, 401), 0x4567);
  uint16_t out[4] = {};
  ops->vram_transfer_out(700, 400, 2, 2, out);
  EXPECT_EQ(std::vector<uint16_t>(out, out + 4), std::vector<uint16_t>(block, block + 4));
  // The frame-end release copies the front end's VRAM into the render thread's: still there.
  gl_thread_frame_end();
  EXPECT_EQ(gl_ring_is_held(), 0);
  EXPECT_EQ(ops->vram_read(700, 400), 0x1234);
  // A present goes to the render thread as a record; its present happens there.
  gl_thread_frame_end();
  const uint64_t before = pres_total();
  gl_present_area(0, 0, 320, 240, 0, 0);
  gl_ring_drain();
  EXPECT_EQ(pres_total(), before + 1);
  EXPECT_EQ(gl_present_records(), 1u);
  gl_stop_threads();
  EXPECT_EQ(gl_get_ops_table(), gl_direct_ops_table());
  EXPECT_EQ(vram_[size_t(401) * 1024 + 700], 0x3456);
  renderer_select(kRendererSoftware);
}

// The debug server's display ring peeks the whole VRAM every frame: with the render thread running
// the peek is a record, so the producer never takes the context for it.
TEST_F(GlPresent, AThreadedPeekIsQueuedAndLandsInOrderWithoutASync) {
  start(1, 320, 240);
  if (HasFatalFailure()) return;
  renderer_select(kRendererOpenGL);
  ASSERT_EQ(gl_start_threaded(2), 1);
  const RendererOps* ops = gl_get_ops_table();
  const uint16_t block[4] = {0x1234, 0x2345, 0x3456, 0x4567};
  ops->upload(700, 400, 2, 2, block);
  GlRingStats before{}, after{};
  gl_ring_get_stats(&before);
  std::vector<uint16_t> words(1024 * 512, 0xDEAD);
  EXPECT_EQ(fbo_peek(0, 0, 1024, 512, words.data()), 1);
  EXPECT_EQ(fbo_peek(1000, 0, 30, 1, words.data()), 0) << "refused at once";
  gl_ring_get_stats(&after);
  EXPECT_EQ(after.syncs, before.syncs);
  EXPECT_EQ(gl_ring_is_held(), 0);
  gl_ring_drain();
  EXPECT_EQ(words[size_t(400) * 1024 + 700], 0x1234) << "the upload recorded before the peek";
  EXPECT_EQ(words[size_t(401) * 1024 + 701], 0x4567);
  gl_stop_threads();
  renderer_select(kRendererSoftware);
}

}  // namespace
