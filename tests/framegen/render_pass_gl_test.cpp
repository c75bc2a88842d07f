// The render-pass runner with the OpenGL back end as its renderer side, on llvmpipe: the render
// function draws through the back end's operations table while the runner holds the guest state,
// and the back end keeps the pass's pictures and restores VRAM.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../core/guest_runner.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "framegen/render_pass_runner.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_pass.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_stereo.h"
#include "render_gl/gl_temporal.h"
#include "tests/render_gl/gl_window_fixture.h"

namespace {

struct Painter {
  const RendererOps* ops;
  uint16_t colours[2];
  int calls;
  int x, y, w, h;
};

// Paints the next colour over its rectangle and writes into guest RAM (which the runner undoes).
int paint(CpuContext*, void* user, uint32_t) {
  auto* p = static_cast<Painter*>(user);
  p->ops->draw_flat_rect(p->x, p->y, p->w, p->h, p->colours[p->calls++ & 1]);
  bus_write32(0x80040000, 0x12345678);
  return 1;
}

class RenderPassGl : public GlWindowTest {
 protected:
  void start() {
    open_gl(1, 640, 240);
    if (!g_glb.context) return;
    std::vector<uint16_t> seed(1024 * 512);
    for (int i = 0; i < 1024 * 512; ++i) seed[i] = uint16_t((uint32_t(i) * 2654435761u) >> 16);
    gl_seed_vram(0, 0, 1024, 512, seed.data());
    flush_cpu_uploads();
    guest_machine_reset(&ctx_);
    render_pass_set_renderer(nullptr);
    render_pass_reset();
    bus_write32(0x80040000, 0xAAAA5555);
  }
  void TearDown() override {
    testing::internal::CaptureStdout();
    set_interpolation(0, 0, 60, 0, 60);
    set_interpolation_source(0);
    testing::internal::GetCapturedStdout();
    close_gl();
  }
  std::vector<uint16_t> packed() {
    std::vector<uint16_t> w(1024 * 512, 0);
    gl_pack_vram_rect(0, 0, 1024, 512, w.data());
    return w;
  }
  CpuContext ctx_{};
};

}  // namespace

TEST_F(RenderPassGl, InterpolationPassAddsItsPictureAndRestoresVram) {
  start();
  if (!g_glb.context) return;
  testing::internal::CaptureStdout();
  set_interpolation(1, 2, 60, 120, 60);
  set_interpolation_source(1);
  testing::internal::GetCapturedStdout();
  g_gl_interp.state = 1;
  g_gl_interp.w = 320, g_gl_interp.h = 240;
  ASSERT_EQ(render_pass_refusal(), 0) << "the back end allows passes";
  const std::vector<uint16_t> before = packed();
  Painter p{ops_, {0x001F, 0x7C00}, 0, 0, 0, 32, 32};
  const RenderPassRequest r{16, 30000, 0, 0, 320, 240};
  ASSERT_TRUE(render_pass_interpolate(&ctx_, &r, paint, &p));
  EXPECT_EQ(packed(), before) << "VRAM restored";
  EXPECT_EQ(bus_read32(0x80040000), 0xAAAA5555u) << "RAM restored";
  const GlPassGeneration& g = g_gl_pass.gens[g_gl_pass.current_gen];
  ASSERT_EQ(g.count, 2) << "the real image and the pass's";
  EXPECT_EQ(g.phases[1], 30000);
  EXPECT_EQ(g_glb.render_pass_active, 0);

  // A rectangle the back end refuses: its reason, and the function never ran.
  const RenderPassRequest off{16, 30000, 800, 0, 320, 240};
  EXPECT_FALSE(render_pass_interpolate(&ctx_, &off, paint, &p));
  RenderPassOutcome o{};
  render_pass_last_outcome(&o);
  EXPECT_STREQ(o.reason, "rect_range");
  EXPECT_EQ(p.calls, 1);
}

TEST_F(RenderPassGl, StereoPairAndCaptureReadTheEyesBack) {
  start();
  if (!g_glb.context) return;
  set_display_aspect(4, 3);
  ASSERT_EQ(render_pass_stereo_refusal(), 0);
  const std::vector<uint16_t> before = packed();
  Painter p{ops_, {0x001F, 0x7C00}, 0, 0, 0, 320, 240};  // red, then blue
  const RenderPassRequest pair{16, 8, 0, 0, 320, 240};
  ASSERT_TRUE(render_pass_stereo_pair(&ctx_, &pair, paint, &p));
  EXPECT_EQ(p.calls, 2);
  EXPECT_EQ(packed(), before) << "both eyes restored VRAM";
  EXPECT_EQ(bus_read32(0x80040000), 0xAAAA5555u);
  StereoDiag d{};
  stereo_diag(&d);
  EXPECT_EQ(d.published, 1);
  EXPECT_EQ(d.sequence, 1u);

  // A capture of a small rectangle: the buffer must hold it, and the eye comes back painted.
  Painter green{ops_, {0x03E0, 0x03E0}, 0, 0, 0, 32, 24};
  const RenderPassRequest cap{16, 0, 0, 0, 32, 24};
  std::vector<uint8_t> rgba(32 * 24 * 4, 0);
  EXPECT_FALSE(render_pass_capture(&ctx_, &cap, paint, &green, rgba.data(), rgba.size() - 4));
  EXPECT_EQ(green.calls, 0);
  ASSERT_TRUE(render_pass_capture(&ctx_, &cap, paint, &green, rgba.data(), rgba.size()));
  EXPECT_GT(rgba[1], 200) << "green";
  EXPECT_LT(rgba[0], 50);
  EXPECT_EQ(packed(), before);
}
