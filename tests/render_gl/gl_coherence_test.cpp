// VRAM coherence of the OpenGL back end on Mesa's llvmpipe, with the GPU surfaces as the authority:
// transfers (uploads, fills, copies, pokes, draws) go through the "opengl" table, the GPU copy is
// read back into the CPU copy, and the result must equal the software renderer running the same
// calls on its own VRAM, at scales 1, 2 and 4. Also the CPU-write queue, the coherence log and
// tile map, the read-back rectangle, the peek and difference read-outs, the 24-bit movie
// shortcut and the save-state restaging.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "geometry/display_geometry.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/soft_renderer.h"
#include "host/host_window.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_pgxp.h"
#include "tests/render_gl/gl_display.h"

namespace {

uint16_t pattern(int x, int y) {
  const int r = (x * 5 + y) & 31, g = (x + y * 3) & 31, b = (x * 3 + y * 7) & 31;
  return uint16_t(r | (g << 5) | (b << 10) | (((x ^ y) & 15) == 0 ? 0x8000 : 0));
}

std::vector<uint16_t> seed() {
  std::vector<uint16_t> w(1024 * 512);
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) w[y * 1024 + x] = pattern(x, y);
  return w;
}

std::vector<uint16_t> block(int w, int h, int salt) {
  std::vector<uint16_t> p(size_t(w) * h);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      p[size_t(j) * w + i] = uint16_t(((i * 3 + salt) & 31) | (((j + salt) & 31) << 5) | ((((i + j) * 5) & 31) << 10) |
                                      ((i + j + salt) % 5 == 0 ? 0x8000 : 0));
  return p;
}

struct Case {
  const char* name;
  std::function<void(const RendererOps*)> run;
};

std::vector<Case> transfer_cases() {
  std::vector<Case> c;
  c.push_back({"upload", [](const RendererOps* o) {
                 const auto p = block(40, 30, 1);
                 o->upload(100, 50, 40, 30, p.data());
               }});
  c.push_back({"upload wrapped at both edges", [](const RendererOps* o) {
                 const auto p = block(100, 20, 2);
                 o->upload(1000, 500, 100, 20, p.data());
               }});
  c.push_back({"upload with mask bits, then a copy that honours them", [](const RendererOps* o) {
                 const auto p = block(32, 32, 3);
                 o->upload(200, 200, 32, 32, p.data());
                 o->set_mask_bits(0, 1);
                 o->copy(0, 0, 200, 200, 32, 32);
               }});
  c.push_back({"fill", [](const RendererOps* o) { o->fill(16, 16, 64, 48, 0x7C1F); }});
  c.push_back({"fill wrapped", [](const RendererOps* o) { o->fill(1000, 500, 100, 50, 0x03E0); }});
  c.push_back({"copy", [](const RendererOps* o) { o->copy(300, 100, 10, 300, 64, 40); }});
  c.push_back({"copy overlapping one line down", [](const RendererOps* o) { o->copy(50, 60, 50, 61, 80, 30); }});
  c.push_back({"copy overlapping one line up", [](const RendererOps* o) { o->copy(50, 61, 50, 60, 80, 30); }});
  c.push_back({"copy overlapping three lines down and sideways",
               [](const RendererOps* o) { o->copy(20, 20, 25, 23, 70, 50); }});
  c.push_back({"copy overlapping sideways", [](const RendererOps* o) { o->copy(20, 20, 24, 20, 70, 50); }});
  c.push_back({"copy past column 1023", [](const RendererOps* o) { o->copy(1000, 0, 500, 40, 100, 10); }});
  c.push_back({"copy into the last lines and past them", [](const RendererOps* o) { o->copy(0, 10, 0, 500, 30, 20); }});
  c.push_back({"copy with set-mask", [](const RendererOps* o) {
                 o->set_mask_bits(1, 0);
                 o->copy(400, 400, 420, 10, 50, 50);
               }});
  c.push_back({"copy with check-mask and set-mask", [](const RendererOps* o) {
                 o->set_mask_bits(1, 1);
                 o->copy(400, 400, 420, 10, 50, 50);
               }});
  c.push_back({"poke", [](const RendererOps* o) {
                 o->poke(1023, 511, 0x8001);
                 o->poke(5, 6, 0x1234);
               }});
  c.push_back({"draw, then copy what was drawn", [](const RendererOps* o) {
                 o->draw_flat_rect(30, 30, 20, 10, 0x001F);
                 o->copy(30, 30, 600, 300, 20, 10);
               }});
  c.push_back({"negative, empty and oversized rectangles", [](const RendererOps* o) {
                 o->fill(-5, -3, 2000, 600, 0x1234);
                 o->fill(10, 10, 0, 50, 0x7FFF);
                 o->copy(-1, -1, 1020, 510, 5000, 5000);
                 o->copy(3, 3, 7, 7, 0, 10);
                 const uint16_t one = 0x4321;
                 o->upload(100, 100, -1, 5, &one);
                 o->upload(-1, -1, 1, 1, &one);
               }});
  c.push_back({"whole-VRAM upload over a draw, as a state load makes", [](const RendererOps* o) {
                 o->draw_flat_rect(10, 10, 100, 100, 0x7C00);
                 const auto p = block(1024, 512, 6);
                 o->upload(0, 0, 1024, 512, p.data());
                 o->draw_flat_rect(20, 20, 8, 8, 0x001F);
               }});
  c.push_back({"textured draw of a freshly uploaded and filled page", [](const RendererOps* o) {
                 o->set_modulation(128, 128, 128, 1);
                 const auto p = block(64, 64, 7);
                 o->upload(640, 0, 64, 64, p.data());
                 o->fill(660, 10, 8, 8, 0x7FFF);
                 o->draw_textured_rect(100, 300, 64, 64, 0, 0, 0, 0, 10 | (2 << 7));
               }});
  return c;
}

// The calls a case makes, run by the software renderer on its own VRAM.
RendererOps software_ops(const RendererOps* gl) {
  RendererOps o = *gl;
  o.set_mask_bits = sw_set_mask_bits;
  o.fill = sw_fill_rect;
  o.copy = sw_copy_rect;
  o.upload = sw_upload_rect;
  o.poke = sw_poke_pixel;
  o.draw_flat_rect = sw_draw_flat_rect;
  o.draw_textured_rect = sw_draw_textured_rect;
  o.set_modulation = sw_set_modulation;
  return o;
}

int first_difference(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, int* count) {
  int first = -1, n = 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) {
      if (first < 0) first = int(i);
      ++n;
    }
  *count = n;
  return first;
}

class GlCoherenceTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    GL_TEST_REQUIRE_DISPLAY();
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
    set_gl_context_attributes();
    window_ = SDL_CreateWindow("gl coherence test", 320, 240, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    seed_ = seed();
    vram_ = seed_;
    ops_ = gl_get_ops_table();
    ops_->init(vram_.data());
    ops_->set_scale(GetParam());
    testing::internal::CaptureStdout();
    const int ok = gl_create_context(window_);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(ok, 1) << out;
    ASSERT_EQ(g_glb.vram_scale, GetParam()) << out;
    ASSERT_EQ(gl_get_cpu_auth_dual(), 0) << "the GPU surfaces are the authority";
    flush_cpu_uploads();  // start-up queued the CPU copy whole
  }
  void TearDown() override {
    gl_destroy_context();
    g_gpu.display_depth = 0;
    if (window_) SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  // Back to the seeded VRAM on both sides, default drawing state.
  void reseed() {
    vram_ = seed_;
    ops_->set_mask_bits(0, 0);
    ops_->set_draw_area(0, 0, 1023, 511);
    ops_->set_draw_offset(0, 0);
    ops_->set_draw_mode(0, 0);
    restage_vram_after_savestate();
  }
  // The GPU's VRAM through the CPU copy (transfer out after the read-back).
  std::vector<uint16_t> gpu_words() {
    std::vector<uint16_t> out(1024 * 512);
    ops_->vram_transfer_out(0, 0, 1024, 512, out.data());
    return out;
  }

  SDL_Window* window_ = nullptr;
  std::vector<uint16_t> vram_, seed_;
  const RendererOps* ops_ = nullptr;
};

TEST_P(GlCoherenceTest, TransfersEqualTheSoftwareRenderer) {
  const RendererOps sw = software_ops(ops_);
  for (const Case& c : transfer_cases()) {
    reseed();
    // The reference: the software renderer alone on its own copy.
    std::vector<uint16_t> ref = seed_;
    sw_init(ref.data());
    c.run(&sw);
    ops_->init(vram_.data());
    reseed();
    c.run(ops_);
    // The GPU copy, packed from the upscaled surface, read back into the CPU copy.
    const std::vector<uint16_t> got = gpu_words();
    int n = 0;
    const int at = first_difference(got, ref, &n);
    EXPECT_EQ(n, 0) << c.name << ": first at (" << (at % 1024) << ", " << (at / 1024) << ") gl "
                    << (at >= 0 ? got[at] : 0) << " software " << (at >= 0 ? ref[at] : 0);
    // Nothing is left between the two copies.
    int count = -1, box[4];
    EXPECT_EQ(vram_diff(&count, box, nullptr, nullptr), 1) << c.name;
    EXPECT_EQ(count, 0) << c.name << " box " << box[0] << "," << box[1] << " " << box[2] << "," << box[3];
  }
}

TEST_P(GlCoherenceTest, ReadBackTakesTheDrawnRectangleOnly) {
  reseed();
  ops_->draw_flat_rect(1008, 496, 16, 16, 0x7FFF);
  // A CPU-side change elsewhere that the GPU does not have must survive the read-back.
  vram_[10] = 0x1111;
  const uint64_t before = coh_total();
  sync_cpu();
  for (int y = 496; y < 512; ++y)
    for (int x = 1008; x < 1024; ++x) ASSERT_EQ(vram_[y * 1024 + x], 0x7FFF) << x << "," << y;
  EXPECT_EQ(vram_[10], 0x1111);
  EXPECT_EQ(vram_[495 * 1024 + 1008], seed_[495 * 1024 + 1008]);
  GlCohEvent e{};
  bool ensured = false;
  for (uint64_t i = before; i < coh_total(); ++i)
    if (coh_get(i, &e) && e.kind == 7) {
      ensured = true;
      EXPECT_EQ(e.x0, 1008);
      EXPECT_EQ(e.y0, 496);
      EXPECT_EQ(e.x1, 1023);
      EXPECT_EQ(e.y1, 511);
    }
  EXPECT_TRUE(ensured);
  // Nothing pending: a second read-back reads nothing.
  const uint64_t after = coh_total();
  sync_cpu();
  EXPECT_EQ(coh_total(), after);
}

TEST_P(GlCoherenceTest, DualRasterNeverReadsBack) {
  reseed();
  set_cpu_auth_dual(1);
  ops_->draw_flat_rect(0, 0, 8, 8, 0x001F);  // the software raster draws into the CPU copy
  vram_[100] = 0x2222;                       // and nothing from the GPU overwrites the CPU copy
  const uint64_t before = coh_total();
  sync_cpu();
  for (uint64_t i = before; i < coh_total(); ++i) {
    GlCohEvent e{};
    ASSERT_TRUE(coh_get(i, &e));
    EXPECT_NE(e.kind, 7);
  }
  EXPECT_EQ(vram_[100], 0x2222);
  EXPECT_EQ(vram_[0], 0x001F);
  EXPECT_EQ(g_glc.readback_pending, 0);
  set_cpu_auth_dual(0);
}

TEST_P(GlCoherenceTest, QueueUploadAndFillBookkeeping) {
  reseed();
  // Merging.
  gl_queue_cpu_rect(0, 0, 9, 9);
  gl_queue_cpu_rect(10, 0, 19, 9);
  ASSERT_EQ(g_glc.queue_count, 1);
  gl_queue_cpu_rect(0, 10, 19, 19);
  ASSERT_EQ(g_glc.queue_count, 1);
  EXPECT_EQ(g_glc.queue[0][0], 0);
  EXPECT_EQ(g_glc.queue[0][1], 0);
  EXPECT_EQ(g_glc.queue[0][2], 19);
  EXPECT_EQ(g_glc.queue[0][3], 19);
  gl_queue_cpu_rect(5, 5, 6, 6);
  EXPECT_EQ(g_glc.queue_count, 1);
  flush_cpu_uploads();
  // Seventeen disjoint rectangles once ready: the 17th flushes sixteen and stays alone.
  for (int i = 0; i < 17; ++i) gl_queue_cpu_rect(i * 20, 100, i * 20 + 9, 109);
  ASSERT_EQ(g_glc.queue_count, 1);
  EXPECT_EQ(g_glc.queue[0][0], 320);
  flush_cpu_uploads();
  // The wrapped form splits at both edges.
  gl_queue_cpu_rect_wrapped(1000, 500, 100, 20);
  ASSERT_EQ(g_glc.queue_count, 4);
  const int want[4][4] = {{1000, 500, 1023, 511}, {0, 500, 75, 511}, {1000, 0, 1023, 7}, {0, 0, 75, 7}};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(g_glc.queue[i][k], want[i][k]) << i << "," << k;
  flush_cpu_uploads();
  // A word with only the mask bit: black, alpha 255, stencil 1 (a check-mask draw keeps it).
  const uint16_t word = 0x8000;
  ops_->upload(700, 300, 1, 1, &word);
  uint16_t got = 0;
  ASSERT_EQ(fbo_peek(700, 300, 1, 1, &got), 1);
  EXPECT_EQ(got, 0x8000);
  ops_->set_mask_bits(0, 1);
  ops_->draw_flat_rect(700, 300, 1, 1, 0x7FFF);
  ASSERT_EQ(fbo_peek(700, 300, 1, 1, &got), 1);
  EXPECT_EQ(got, 0x8000) << "the stencil holds the mask bit";
  ops_->set_mask_bits(0, 0);
  // The wrapped fill logs its unwrapped end and marks tiles of all four corners.
  std::memset(g_glc.tiles, 0, sizeof g_glc.tiles);
  const uint64_t before = coh_total();
  ops_->fill(1000, 500, 100, 50, 0);
  GlCohEvent e{};
  bool filled = false;
  for (uint64_t i = before; i < coh_total(); ++i)
    if (coh_get(i, &e) && e.kind == 2) {
      filled = true;
      EXPECT_EQ(e.x0, 1000);
      EXPECT_EQ(e.y0, 500);
      EXPECT_EQ(e.x1, 1099);
      EXPECT_EQ(e.y1, 549);
    }
  EXPECT_TRUE(filled);
  EXPECT_EQ(present_rect_dirty(1000, 500, 24, 12), 1);
  EXPECT_EQ(present_rect_dirty(500, 200, 16, 16), 0);
  EXPECT_EQ(present_rect_dirty(-20, 200, 16, 16), 0);
  EXPECT_EQ(present_rect_dirty(1024, 0, 16, 16), 0);
}

TEST_P(GlCoherenceTest, PeekAndDifferenceReadOuts) {
  reseed();
  int count = -1, box[4] = {0, 0, 0, 0}, pos[16];
  uint32_t values[8];
  EXPECT_EQ(vram_diff(&count, box, pos, values), 1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(box[0], 1024);
  EXPECT_EQ(box[1], 512);
  EXPECT_EQ(box[2], -1);
  EXPECT_EQ(box[3], -1);
  // 2000 CPU-only differences: the 1st, 978th and 1955th are sampled.
  for (int i = 0; i < 2000; ++i) vram_[i] ^= 1;
  EXPECT_EQ(vram_diff(&count, box, pos, values), 4);
  EXPECT_EQ(count, 2000);
  EXPECT_EQ(pos[0], 0);
  EXPECT_EQ(pos[2], 977);
  EXPECT_EQ(pos[4], 1954 % 1024);
  EXPECT_EQ(pos[5], 1);
  EXPECT_EQ(values[0], uint32_t(vram_[0]) << 16 | seed_[0]);
  for (int i = 0; i < 2000; ++i) vram_[i] ^= 1;
  uint16_t out[30] = {};
  EXPECT_EQ(fbo_peek(1000, 0, 30, 1, out), 0);
  EXPECT_EQ(fbo_peek(-1, 0, 1, 1, out), 0);
  EXPECT_EQ(fbo_peek(990, 3, 30, 1, out), 1);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(out[i], seed_[3 * 1024 + 990 + i]) << i;
}

TEST_P(GlCoherenceTest, MovieFramesStayInTheCpuCopyUntilTheDisplayLeaves24Bit) {
  reseed();
  ops_->draw_flat_rect(0, 0, 4, 4, 0x001F);  // the GPU has something the CPU copy does not yet
  // A 320 x 240 NTSC picture at (0, 0) in 24-bit colour.
  g_gpu.display_area_x = 0;
  g_gpu.display_area_y = 0;
  g_gpu.h_display_x1 = 0x260;
  g_gpu.h_display_x2 = 0xC60;
  g_gpu.v_display_y1 = 16;
  g_gpu.v_display_y2 = 256;
  g_gpu.hres1 = 1;
  g_gpu.hres2 = 0;
  g_gpu.vres = 0;
  g_gpu.video_mode = 0;
  g_gpu.display_disabled = 0;
  g_gpu.display_depth = 1;
  DisplayGeometry g{};
  get_display_geometry(&g);
  ASSERT_EQ(g.width, 320u);
  ASSERT_EQ(g.height, 240u);
  const std::vector<uint16_t> frame = block(480, 240, 9);
  const std::vector<uint16_t> small = block(64, 64, 4);
  ops_->upload(0, 0, 480, 240, frame.data());  // entering 24-bit reads the GPU copy back first
  EXPECT_EQ(g_glc.pending24, 1);
  EXPECT_EQ(g_glc.queue_count, 0) << "a movie frame is not queued";
  ops_->upload(600, 300, 64, 64, small.data());
  EXPECT_EQ(g_glc.queue_count, 1) << "an ordinary upload is";
  EXPECT_EQ(vram_[0], frame[0]);
  EXPECT_EQ(g_glc.readback_pending, 0);
  // Leaving 24-bit: the movie's area is cleared on the GPU and later read back into the CPU copy.
  g_gpu.display_depth = 0;
  ops_->fill(900, 400, 4, 4, 0);
  EXPECT_EQ(g_glc.pending24, 0);
  const std::vector<uint16_t> got = gpu_words();
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[300 * 1024 + 600], small[0]);
}

TEST_P(GlCoherenceTest, RestagingALoadedImageLeavesNoDifference) {
  reseed();
  ops_->draw_flat_rect(0, 0, 64, 64, 0x03E0);
  // A load writes the CPU copy whole.
  const std::vector<uint16_t> image = block(1024, 512, 5);
  vram_ = image;
  EXPECT_EQ(restage_vram_after_savestate(), 0);
  invalidate_present();
  int count = -1, box[4];
  EXPECT_EQ(vram_diff(&count, box, nullptr, nullptr), 1);
  EXPECT_EQ(count, 0);
  sync_cpu();
  EXPECT_EQ(vram_, image) << "nothing drawn before the load comes back";
}

TEST_P(GlCoherenceTest, HdTextureModeWaitsForTheUploadBracketAndRefreshesFromTheCpuCopy) {
  reseed();
  gl_hd_upload_bracket(1);
  set_hd_texture_mode(1);
  EXPECT_EQ(g_glb.hd_mode, 0) << "not inside an upload";
  gl_hd_upload_bracket(0);
  ASSERT_EQ(g_glb.hd_mode, 1);
  set_hd_texture_mode(1);
  EXPECT_EQ(g_glb.hd_mode, 1);
  // The software raster keeps the CPU copy; the raw surface is refreshed from it, not packed.
  ops_->draw_flat_rect(40, 40, 4, 4, 0x001F);
  EXPECT_EQ(vram_[40 * 1024 + 40], 0x001F);
  vram_[41 * 1024 + 41] = 0x4444;  // only the CPU copy has it
  uint16_t got = 0;
  ASSERT_EQ(fbo_peek(41, 41, 1, 1, &got), 1);
  EXPECT_EQ(got, 0x4444);
  EXPECT_EQ(g_glc.readback_pending, 0);
  // Leaving restages the GPU surfaces from the CPU copy.
  set_hd_texture_mode(0);
  EXPECT_EQ(g_glb.hd_mode, 0);
  int count = -1, box[4];
  EXPECT_EQ(vram_diff(&count, box, nullptr, nullptr), 1);
  EXPECT_EQ(count, 0);
}

INSTANTIATE_TEST_SUITE_P(Scales, GlCoherenceTest, ::testing::Values(1, 2, 4),
                         [](const testing::TestParamInfo<int>& i) { return "x" + std::to_string(i.param); });

// The event log and tile map need no context.
TEST(GlCoherenceLog, DrawEventMarksItsTilesAndTheRingWraps) {
  gl_coherence_reset();
  std::memset(g_glc.tiles, 0, sizeof g_glc.tiles);
  gl_coherence_event(5, 1000, 500, 1100, 600);
  for (int band = 0; band < 32; ++band)
    EXPECT_EQ(g_glc.tiles[band], band == 31 ? (3ull << 62) : 0ull) << band;
  gl_coherence_event(3, 0, 0, 100, 100);
  EXPECT_EQ(g_glc.tiles[0], 0ull) << "copy sources mark nothing";
  const uint64_t start = coh_total();
  for (int i = 0; i < 65537; ++i) gl_coherence_event(8, i & 1023, 0, 0, 0);
  GlCohEvent e{};
  EXPECT_EQ(coh_get(start, &e), 0) << "overwritten by the 65,537th";
  ASSERT_EQ(coh_get(start + 65536, &e), 1);
  EXPECT_EQ(e.x0, 65536 & 1023);
}

TEST(GlCoherenceLog, QueueBeforeReadinessKeepsTheBoundingBox) {
  gl_coherence_reset();
  ASSERT_EQ(g_glb.ready, 0);
  for (int i = 0; i < 17; ++i) gl_queue_cpu_rect(i * 20, i * 10, i * 20 + 9, i * 10 + 5);
  ASSERT_EQ(g_glc.queue_count, 1);
  EXPECT_EQ(g_glc.queue[0][0], 0);
  EXPECT_EQ(g_glc.queue[0][1], 0);
  EXPECT_EQ(g_glc.queue[0][2], 329);
  EXPECT_EQ(g_glc.queue[0][3], 165);
  gl_queue_cpu_rect(5, 5, 4, 4);
  gl_queue_cpu_rect(2000, 0, 3000, 5);
  EXPECT_EQ(g_glc.queue_count, 1) << "empty and off-VRAM rectangles are ignored";
  gl_coherence_reset();
}

}  // namespace
