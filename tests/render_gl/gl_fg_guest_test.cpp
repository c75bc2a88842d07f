// Frame generation fed by a running game: our guest program (tests/guest/fg_mesh.c) projects a
// turning grid with RTPT and sends its triangles to the GPU port, through the real interpreter,
// bus, GTE and GPU front end, onto the OpenGL back end in threaded mode on llvmpipe; the host's
// frame step presents each buffer. The widescreen drawing path hands each triangle's vertex
// capture to the back end, and the camera solver finds the turn between the real frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock/dma.h"
#include "clock/mdec.h"
#include "core/cpu_context.h"
#include "core/interp.h"
#include "geometry/gte.h"
#include "geometry/pgxp.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/ws_place.h"
#include "host/screenshot.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_fg_reproject.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_ring.h"
#include "render_gl/gl_ring_ops.h"
#include "render_gl/gl_threaded.h"
#include "support/test_support.h"
#include "tests/core/guest_runner.h"
#include "tests/render_gl/gl_window_fixture.h"

namespace {

constexpr uint32_t kTriangles = 16 * 12 * 2;
constexpr int kHud[4] = {8, 4, 100, 40};  // the program's HUD panel

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Reads back a screenshot of the back end's writer (IHDR, one IDAT of stored blocks, filter 0 rows)
// as RGB rows, top first.
bool decode_shot(const std::string& path, int* w, int* h, std::vector<uint8_t>* rgb) {
  std::vector<uint8_t> f;
  if (!corvael_test::read_file(path, f) || f.size() < 45) return false;
  *w = int(be32(&f[16]));
  *h = int(be32(&f[20]));
  const size_t at = 33;
  if (std::memcmp(&f[at + 4], "IDAT", 4) != 0) return false;
  const uint32_t len = be32(&f[at]);
  if (at + 8 + len > f.size()) return false;
  const uint8_t* z = &f[at + 8];
  std::vector<uint8_t> raw;
  for (size_t o = 2; o + 5 <= len;) {
    const bool last = z[o] & 1;
    const uint32_t n = z[o + 1] | (z[o + 2] << 8);
    if (o + 5 + n > len) return false;
    raw.insert(raw.end(), z + o + 5, z + o + 5 + n);
    o += 5 + n;
    if (last) break;
  }
  const size_t row = size_t(*w) * 3 + 1;
  if (raw.size() != row * size_t(*h)) return false;
  rgb->clear();
  for (int y = 0; y < *h; ++y) rgb->insert(rgb->end(), raw.begin() + y * row + 1, raw.begin() + (y + 1) * row);
  return true;
}

class GlFrameGenGuest : public GlWindowTest {
 protected:
  void TearDown() override {
    if (g_glb.context) {
      frame_generation(0);
      gl_stop_threads();
    }
    unsetenv("PSX_FRAME_GEN_FORCE");
    unsetenv("PSX_PRESENT_SHOT_BURST");
    gl_present_shots_reset();
    gl_fg_planner_reset();
    gl_fg_services_reset();
    renderer_select(kRendererSoftware);
    vertex_cache_enable(0);
    close_gl();
  }
  // The machine on, the OpenGL renderer current on a 320 x 240 picture, and the render thread;
  // frame generation knows no display views yet (an earlier test's stay in the back end and
  // would bring the first generated frame two frames earlier than the tests expect it).
  void power_on() {
    open_gl(1, 320, 240);
    if (HasFatalFailure()) return;
    g_gl_fg.view_count = 0;
    guest_machine_reset(&ctx_);
    dma_reset();
    mdec_init();
    renderer_select(kRendererOpenGL);
    ASSERT_EQ(renderer_get_id(), kRendererOpenGL);
    gpu_reset(1);
    gpu_gp1_write(0x08000001u);
    gpu_gp1_write(0x06000000u | 0x260u | ((0x260u + 8u * 320u) << 12));
    gpu_gp1_write(0x07000000u | 16u | (256u << 10));
    gpu_gp1_write(0x03000000u);
    ASSERT_EQ(gl_start_threaded(2), 1);
  }
  // Frame generation on with forced plans for a 120 Hz display and a 60 Hz game, on a still
  // clock (a generated frame is due at the plan's own time however long a present takes).
  static void frame_generation_on() {
    setenv("PSX_FRAME_GEN_FORCE", "1", 1);
    frame_generation_method(0);
    frame_generation(1);  // synchronises: the render thread waits until the next frame end
    gl_fg_planner_reset();
    g_gl_fg_services.now_ns = [] { return uint64_t(5000000000); };
    gl_set_framegen_rates(120, 60);
  }
  // One game frame: the program draws into the buffer at `base` with the camera turned by `turn`
  // rad (and the HUD panel over it when `hud`), then the host's frame step presents that buffer
  // and ends the frame.
  void frame(int base, double turn, bool hud = false) {
    GuestRun r{};
    std::string error;
    ASSERT_TRUE(guest_load_exe(&ctx_, corvael_test::guest_path("fg_mesh.exe"), &r, &error)) << error;
    const uint32_t in[5] = {uint32_t(base), uint32_t(std::lround(std::cos(turn) * 4096)),
                            uint32_t(std::lround(std::sin(turn) * 4096)), 0, hud ? 0x48554421u : 0};
    guest_poke_words(0x801F0000u, in, 5);
    guest_run(&ctx_, &r);
    ASSERT_EQ(g_interp.abort.count, 0u) << std::hex << g_interp.abort.pc;
    ASSERT_EQ(guest_mailbox(3), kTriangles);
    pgxp_host_frame(++host_frame_);
    gl_present_area(base, 0, 320, 240, 0, 0);
    gl_thread_frame_end();
    // The render thread catches up before the next frame: no present is skipped as stale, however
    // loaded the machine is.
    gl_ring_drain();
  }
  CpuContext ctx_{};
  uint32_t host_frame_ = 0;
};

TEST_F(GlFrameGenGuest, AGamesProjectedTrianglesReachTheCameraSolverWithTheirVertices) {
  power_on();
  if (HasFatalFailure() || !g_glb.context) return;
  frame_generation_on();
  for (int f = 0; f < 6; ++f) {
    frame((f & 1) * 320, 0.02 * f);
    if (HasFatalFailure()) return;
  }
  gl_ring_drain();
  gl_sync("test");
  EXPECT_EQ(vertex_cache_allocated(), 1) << "the cache lives while the back end captures vertices";
  const GlFrameGen& g = g_gl_fg;
  EXPECT_GE(g.vertex_captures, 5 * uint64_t(kTriangles)) << "one capture per drawn triangle";
  ASSERT_GE(g.last_complete, 0);
  const FgCaptureList& list = g.slots[g.last_complete].list;
  ASSERT_EQ(list.count, kTriangles) << "every triangle of the shown buffer";
  uint32_t identified = 0;
  for (uint32_t i = 0; i < list.count; ++i) {
    const FgCaptureRecord& r = list.records[i];
    if (r.vertex_id[0] && r.vertex_id[1] && r.vertex_id[2]) ++identified;
    if (i == 0) {
      // The grid's first corner (-200, -150, -32) seen 500 units away by the turned camera.
      EXPECT_NEAR(r.view_pos[0][1], -150, 1);
      EXPECT_NEAR(r.view_pos[0][2], 500 - 32 * std::cos(0.1) + 200 * std::sin(0.1), 2);
      EXPECT_EQ(r.proj_h[0], 256.0f);
      EXPECT_NEAR(r.screen_x[0], 160 + r.view_pos[0][0] * 256 / r.view_pos[0][2], 1.5);
    }
  }
  EXPECT_EQ(identified, kTriangles) << "every vertex has its source";
  const GlFgPlanner& p = g_gl_fg_plan;
  const FgSolveResult& v = p.solve;
  const char* why = v.reason ? v.reason : "";
  EXPECT_STRNE(why, "no projections");
  EXPECT_EQ(p.verdict_ok, 1) << why;
  ASSERT_EQ(v.views, 1u);
  EXPECT_GT(v.view[0].inliers, v.view[0].pairs / 2);
  EXPECT_NEAR(2 * std::acos(std::fmin(1.0, std::fabs(v.view[0].rotation[0]))), 0.02, 0.005)
      << "the turn between the last two frames";

  // Off: the cache goes with the first triangle drawn and nothing more is captured.
  frame_generation(0);
  const uint64_t captures = g.vertex_captures;
  frame(0, 0.2);
  gl_ring_drain();
  gl_sync("test");
  EXPECT_EQ(vertex_cache_allocated(), 0);
  EXPECT_EQ(g.vertex_captures, captures);
}

// A 30 frames-per-second game on a 60 Hz display under depth reprojection: the game turns its
// camera a little every frame and draws a 100 x 40 HUD panel last. After each real frame one
// generated frame is shown; a burst of screenshots sees real and generated frames alternate, the
// grid of a generated frame differs from the real frame before it, and the HUD panel is the same
// in all of them. The plans are forced: unforced, the count comes from the measured time of a
// real frame on llvmpipe, which a loaded machine stretches past the budget (no plan at all).
TEST_F(GlFrameGenGuest, ThirtyOnSixtyUnderReprojectionAlternatesAndKeepsTheHud) {
  power_on();
  if (HasFatalFailure() || !g_glb.context) return;
  corvael_test::TempDir dir;
  setenv("PSX_PRESENT_SHOT_BURST", "4", 1);
  setenv("PSX_FRAME_GEN_FORCE", "1", 1);
  gl_present_shots_reset();
  frame_generation_method(1);
  frame_generation(1);
  gl_fg_planner_reset();
  // The clock moves one game frame per frame and stands still in between.
  static uint64_t clock;
  clock = 5000000000ull;
  g_gl_fg_services.now_ns = [] { return clock; };
  gl_set_framegen_rates(60, 30);
  const uint64_t reprojected = g_gl_fg_rp.reprojected;
  for (int f = 0; f < 8; ++f, clock += 33333333) {
    if (f == 4) {
      ASSERT_EQ(request_present_shot(dir.file("b").c_str()), 1);
    }
    frame((f & 1) * 320, 0.03 * f, true);
    if (HasFatalFailure()) return;
  }
  gl_ring_drain();
  gl_sync("test");
  unsetenv("PSX_PRESENT_SHOT_BURST");
  EXPECT_GT(g_gl_fg_rp.reprojected, reprojected)
      << "generated frames came from the depth reprojection; shown " << g_gl_fg.generated_shown << ", fallbacks "
      << g_gl_fg_rp.fallbacks << ", verdict " << g_gl_fg_plan.verdict_ok << " " << g_gl_fg_plan.reject_why;
  std::vector<std::string> names = corvael_test::list_dir(dir.path());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 4u);
  std::vector<std::vector<uint8_t>> shots(4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(names[i][5], i % 2 ? 'g' : 'r') << names[i];
    int w = 0, h = 0;
    ASSERT_TRUE(decode_shot(dir.file(names[i]), &w, &h, &shots[i])) << names[i];
    ASSERT_EQ(w, 320);
    ASSERT_EQ(h, 240);
  }
  const auto px = [](const std::vector<uint8_t>& s, int x, int y) { return &s[(size_t(y) * 320 + x) * 3]; };
  for (int i = 1; i < 4; ++i) {
    int differ = 0;
    for (int y = kHud[1]; y < kHud[1] + kHud[3]; ++y)
      differ += std::memcmp(px(shots[0], kHud[0], y), px(shots[i], kHud[0], y), size_t(kHud[2]) * 3) != 0;
    EXPECT_EQ(differ, 0) << "HUD rows that differ in shot " << i;
  }
  EXPECT_GT(px(shots[0], kHud[0] + 50, kHud[1] + 20)[0], 200) << "the panel is there";
  for (int i = 1; i < 4; i += 2) {
    int differ = 0;
    for (int y = 60; y < 180; ++y) differ += std::memcmp(px(shots[i - 1], 60, y), px(shots[i], 60, y), 200 * 3) != 0;
    EXPECT_GT(differ, 10) << "the generated frame " << i << " shows the grid turned on";
  }
}

// A pixel that two projected vertices reached holds both sources; the triangle's capture takes
// the one drawn from the call site of another vertex with a single source, else the one nearer in
// depth to the first such vertex (the first recorded on a tie), and none when no vertex of the
// triangle has a single source.
TEST_F(GlFrameGenGuest, TwoSourcesAtOnePixelAreResolvedByCallSiteThenDepth) {
  power_on();
  if (HasFatalFailure() || !g_glb.context) return;
  frame_generation_on();
  const int xs[3] = {400, 401, 402}, ys[3] = {7, 8, 9};
  ws_wide_polygon(1, 2, 3, xs, ys);
  ASSERT_EQ(vertex_cache_allocated(), 1) << "the first triangle drawn allocates the cache";
  gl_thread_frame_end();
  GteWork w{};
  w.rt[0] = w.rt[4] = w.rt[8] = 4096;  // view space = model space
  w.h = 256;
  const auto pack = [](int x, int y) { return uint32_t(uint16_t(x)) | uint32_t(uint16_t(y)) << 16; };
  struct Source {
    uint32_t key;
    int16_t z;
  };
  struct Case {
    const char* what;
    bool singles;          // vertices 0 and 1 have one source each (call sites 0x100 and 0x200)
    Source second[2];      // vertex 2's two sources, in the order they were projected
    int32_t expected_z;    // the depth vertex 2 takes, 0 for none
  };
  const Case cases[] = {
      {"vertex 1's call site", true, {{0x300, 900}, {0x200, 120}}, 120},
      {"vertex 1's call site, recorded first", true, {{0x200, 900}, {0x300, 120}}, 900},
      {"nearer vertex 0's depth 100", true, {{0x300, 900}, {0x400, 120}}, 120},
      {"a tie keeps the first", true, {{0x300, 110}, {0x400, 90}}, 110},
      {"no single source to compare with", false, {{0x300, 110}, {0x400, 90}}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    pgxp_host_frame(++host_frame_);
    const uint32_t words[3] = {pack(10 + 40 * n, 20), pack(30 + 40 * n, 60), pack(50 + 40 * n, 100)};
    ++n;
    if (c.singles) {
      pgxp_cache_vertex(words[0], 0x100, 1, 2, 100, &w);
      pgxp_cache_vertex(words[1], 0x200, 3, 4, 300, &w);
    }
    for (const Source& s : c.second) pgxp_cache_vertex(words[2], s.key, 5, 6, s.z, &w);
    for (int k = 0; k < 3; ++k) g_gpu.gp0_cmd_buf[1 + k] = words[k];
    ws_wide_polygon(1, 2, 3, xs, ys);
    gl_ring_drain();
    gl_sync("test");
    const int32_t* cap = g_gl_fg.vertex_capture;
    ASSERT_EQ(g_gl_fg.vertex_capture_valid, 1) << c.what;
    EXPECT_EQ(cap[11], c.singles ? 100 : 0) << c.what;
    EXPECT_EQ(cap[14], c.singles ? 300 : 0) << c.what;
    EXPECT_EQ(cap[17], c.expected_z) << c.what;
    EXPECT_EQ(cap[2] != 0, c.expected_z != 0) << c.what << ": an id with the source";
    EXPECT_EQ(cap[20], c.expected_z ? 256 : 0) << c.what << ": its projection distance";
    EXPECT_EQ(cap[3], 400) << "the positions drawn";
    EXPECT_EQ(cap[8], 9);
    gl_thread_frame_end();
  }
}

}  // namespace
