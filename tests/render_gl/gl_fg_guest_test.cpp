// Frame generation fed by a running game: our guest program (tests/guest/fg_mesh.c) projects a
// turning grid with RTPT and sends its triangles to the GPU port, through the real interpreter,
// bus, GTE and GPU front end, onto the OpenGL back end in threaded mode on llvmpipe; the host's
// frame step presents each buffer. The widescreen drawing path hands each triangle's vertex
// capture to the back end, and the camera solver finds the turn between the real frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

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
#include "render_gl/gl_backend.h"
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

class GlFrameGenGuest : public GlWindowTest {
 protected:
  void TearDown() override {
    if (g_glb.context) {
      frame_generation(0);
      gl_stop_threads();
    }
    unsetenv("PSX_FRAME_GEN_FORCE");
    gl_fg_planner_reset();
    gl_fg_services_reset();
    renderer_select(kRendererSoftware);
    vertex_cache_enable(0);
    close_gl();
  }
  // The machine on, the OpenGL renderer current on a 320 x 240 picture, and the render thread.
  void power_on() {
    open_gl(1, 320, 240);
    if (HasFatalFailure()) return;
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
  // rad, then the host's frame step presents that buffer and ends the frame.
  void frame(int base, double turn) {
    GuestRun r{};
    std::string error;
    ASSERT_TRUE(guest_load_exe(&ctx_, corvael_test::guest_path("fg_mesh.exe"), &r, &error)) << error;
    const uint32_t in[3] = {uint32_t(base), uint32_t(std::lround(std::cos(turn) * 4096)),
                            uint32_t(std::lround(std::sin(turn) * 4096))};
    guest_poke_words(0x801F0000u, in, 3);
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
