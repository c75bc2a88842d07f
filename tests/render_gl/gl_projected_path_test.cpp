// The projected-polygon path from the GPU command stream, on the OpenGL back end on llvmpipe: in a
// native-wide frame with projection correction, a textured triangle whose vertex words carry the
// precision tracker's projection records is drawn by the back end's projected-polygon operation,
// from the precise homogeneous vertices, and its texels land in VRAM where the triangle lies.
#include <gtest/gtest.h>

#include <vector>

#include "core/bus.h"
#include "core/cpu_context.h"
#include "geometry/pgxp.h"
#include "gpu/gpu.h"
#include "gpu/gpu_introspect.h"
#include "gpu/renderer.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_oversize.h"
#include "tests/core/guest_runner.h"
#include "tests/gpu/ws_fixture.h"
#include "tests/render_gl/gl_window_fixture.h"

namespace {

constexpr uint32_t kAt = 0x80020000u;
constexpr uint16_t kRed = 0x001F;

uint32_t xy(int x, int y) { return uint32_t(y & 0x7FF) << 16 | uint32_t(x & 0x7FF); }

class GlProjectedPath : public GlWindowTest {
 protected:
  void SetUp() override {
    open_gl(1, 320, 240);
    if (HasFatalFailure()) return;
    guest_machine_reset(&ctx_);
    renderer_select(kRendererOpenGL);
    ASSERT_EQ(renderer_get_id(), kRendererOpenGL);
    gpu_reset(1);
    // A 320 x 240 picture at VRAM 0, drawn over; the texture page at x 640 (15-bit) filled red.
    for (uint32_t w : {0x08000001u, gp1_width(320), 0x07040010u, 0x03000000u}) gpu_gp1_write(w);
    for (uint32_t w : {0xE3000000u, 0xE4000000u | (239u << 10) | 319u, 0xE5000000u}) gpu_gp0_write(w);
    for (uint32_t w : {0x020000FFu, 640u, 64u << 16 | 64u}) gpu_gp0_write(w);
    ws_gameplay_title(2, 16, 9);
    gpu_set_projection_correction(1);
    pgxp_alloc_shadow(1);
  }
  void TearDown() override {
    pgxp_alloc_shadow(0);
    gpu_set_projection_correction(0);
    ws_layer_off();
    renderer_select(kRendererSoftware);
    close_gl();
  }
  // A raw-textured triangle over (x, 10), (x + 50, 10), (x, 60) sampling the red page, sent to GP0
  // word by word from guest memory; with `records` each vertex word first gets its projection
  // record (depth 400, half the projection distance 150).
  static void triangle(int x, bool records) {
    const uint32_t page = 10u | 2u << 7;
    const uint32_t words[7] = {0x25808080u, xy(x, 10), 0u, xy(x + 50, 10), page << 16 | 50u, xy(x, 60), 50u << 8};
    for (uint32_t i = 0; i < 7; ++i) host_write32(kAt + 4 * i, words[i]);
    if (records)
      for (int k = 0; k < 3; ++k) {
        const int vx = k == 1 ? x + 50 : x, vy = k == 2 ? 60 : 10;
        const float z = 400.0f;
        pgxp_push_screen_xy(vx * 65536, vy * 65536, 100, words[1 + 2 * k]);
        const float p[4] = {float(vx) * z, float(vy) * z, z, 150.0f};
        pgxp_set_projection(p);
        pgxp_store_gte_register(kAt + 4u * uint32_t(1 + 2 * k), 14);
      }
    for (uint32_t i = 0; i < 7; ++i) {
      gpu_set_gp0_source_addr(kAt + 4 * i);
      gpu_gp0_write(words[i]);
    }
  }
  static uint16_t at(int x, int y) {
    gl_flush_batches(kFlushSiteCaller);
    std::vector<uint16_t> vram(1024 * 512, 0);
    gl_pack_vram_rect(x, y, 1, 1, vram.data());
    return vram[size_t(y) * 1024 + size_t(x)];
  }
  CpuContext ctx_{};
};

TEST_F(GlProjectedPath, TexturedTrianglesWithProjectionRecordsAreDrawnFromThePreciseVertices) {
  const uint64_t before = gl_projected_triangles();
  triangle(10, false);
  EXPECT_EQ(gl_projected_triangles(), before) << "no records: the ordinary triangle draw";
  EXPECT_EQ(at(20, 20), kRed);
  triangle(110, true);
  EXPECT_GT(gl_projected_triangles(), before) << "drawn through the projected-polygon path";
  EXPECT_EQ(at(120, 20), kRed) << "inside the triangle";
  EXPECT_EQ(at(155, 55), 0) << "beyond its diagonal";
}

}  // namespace
