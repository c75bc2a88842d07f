// Texture banks chosen from the GPU command stream, on the OpenGL back end on llvmpipe: a mod's
// Gouraud-shaded textured triangle, built in one of its memory blocks, names a bank in the top
// bytes of its colour words; the GPU front end draws it with the bank's image from the mod host's
// image cache instead of live VRAM, drops it where the bank cannot be had, and with the mod host's
// bank blending semi-transparent bank triangles share one batch and one pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bus.h"
#include "core/cpu_context.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "modrt/host_services.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_pgxp.h"
#include "render_gl/gl_settings.h"
#include "tests/core/guest_runner.h"
#include "tests/render_gl/gl_window_fixture.h"

namespace {

constexpr uint16_t kRed = 0x001F, kRedStp = 0x801F;

// Bank image `index`: the 15-bit texture page at VRAM x 640 filled with `texel`, black elsewhere.
void store_bank(uint32_t index, uint16_t texel) {
  std::vector<uint16_t> image(1024 * 512, 0);
  for (int y = 0; y < 64; ++y)
    for (int x = 640; x < 704; ++x) image[y * 1024 + x] = texel;
  ASSERT_EQ(store_vram_image(index, 1024, 512, image.data()), 1);
}

class GlBanks : public GlWindowTest {
 protected:
  void SetUp() override {
    open_gl(1, 320, 240);
    if (HasFatalFailure()) return;
    guest_machine_reset(&ctx_);
    reset_mod_host_services_for_test();
    set_mod_blend_hint(0);
    renderer_select(kRendererOpenGL);
    ASSERT_EQ(renderer_get_id(), kRendererOpenGL);
    gpu_reset(1);
    for (uint32_t w : {0xE3000000u, 0xE4000000u | 1023u | 511u << 10, 0xE5000000u}) gpu_gp0_write(w);
    block_ = register_mod_memory_block(256, 16);
    ASSERT_NE(block_, 0u);
  }
  void TearDown() override {
    set_mod_blend_hint(0);
    select_texture_bank(0);
    reset_mod_host_services_for_test();
    renderer_select(kRendererSoftware);
    close_gl();
  }
  // A raw-textured (opaque, or semi-transparent with `semi`) shaded triangle over (x, 10),
  // (x + 50, 10), (x, 60) sampling the page at x 640, naming `bank`; written to guest memory at
  // `at` and sent to GP0 word by word from there, as the DMA of a display list does.
  static void triangle(uint32_t at, int x, uint32_t bank, bool semi = false) {
    // (A block lies in the extra heap, outside main RAM: written through the bus.)
    const uint32_t c = 0x808080, page = 10u | 2u << 7;
    const uint32_t words[9] = {(semi ? 0x37000000u : 0x35000000u) | c,
                               10u << 16 | uint32_t(x),
                               0,
                               (bank & 0xFF) << 24 | c,
                               10u << 16 | uint32_t(x + 50),
                               page << 16 | 50u,
                               (bank >> 8 & 0xFF) << 24 | c,
                               60u << 16 | uint32_t(x),
                               50u << 8};
    for (uint32_t i = 0; i < 9; ++i) host_write32(at + 4 * i, words[i]);
    for (uint32_t i = 0; i < 9; ++i) {
      gpu_set_gp0_source_addr(at + 4 * i);
      gpu_gp0_write(words[i]);
    }
  }
  // The GL VRAM surface's word at (x, y) once the batches are drawn.
  static uint16_t at(int x, int y) {
    gl_flush_batches(kFlushSiteCaller);
    std::vector<uint16_t> vram(1024 * 512, 0);
    gl_pack_vram_rect(x, y, 1, 1, vram.data());
    return vram[size_t(y) * 1024 + size_t(x)];
  }
  CpuContext ctx_{};
  uint32_t block_ = 0;
};

TEST_F(GlBanks, AModTriangleDrawsWithItsBanksImageAndIsDroppedWithoutIt) {
  store_bank(1, kRed);
  // Bank 1 (live VRAM holds transparent zero texels there: only the bank's image shows).
  triangle(block_, 10, 1);
  EXPECT_EQ(at(20, 20), kRed);
  // Bank 0x0102 (both index bytes) is not in the cache: the triangle is not drawn at all.
  triangle(block_ + 64, 110, 0x0102);
  EXPECT_EQ(at(120, 20), 0);
  // The same packet words outside a mod block are an ordinary triangle from live VRAM (and the
  // bank was released after its own triangle).
  triangle(0x80100000u, 210, 1);
  EXPECT_EQ(at(220, 20), 0);
  // Word 6's top byte is the index's high byte: 0x0100 is a bank of its own.
  store_bank(0x0100, kRedStp);
  triangle(block_ + 128, 10, 0x0100);
  EXPECT_EQ(at(20, 20), kRedStp);
}

// Bank blending (the mod host's switch): two semi-transparent bank triangles draw in one batch and
// one pass, giving the same pixels as the two-pass draw of each alone.
TEST_F(GlBanks, BankBlendingBatchesSemiTransparentBankTriangles) {
  store_bank(1, kRedStp);
  std::vector<uint16_t> pictures[2];
  uint64_t flushes[2];
  for (int hint = 0; hint < 2; ++hint) {
    SCOPED_TRACE(hint);
    set_mod_blend_hint(hint);
    gpu_reset(1);
    for (uint32_t w : {0xE3000000u, 0xE4000000u | 1023u | 511u << 10, 0xE5000000u}) gpu_gp0_write(w);
    // Background to blend over: a fill of grey.
    for (uint32_t w : {0x02404040u, 0u, 100u << 16 | 200u}) gpu_gp0_write(w);
    gl_flush_batches(kFlushSiteCaller);
    const uint64_t before = g_gl_pgxp.textured_flushes;
    triangle(block_, 10, 1, true);
    triangle(block_ + 64, 30, 1, true);  // overlaps the first: blends over it
    gl_flush_batches(kFlushSiteCaller);
    flushes[hint] = g_gl_pgxp.textured_flushes - before;
    pictures[hint].assign(1024 * 512, 0);
    gl_pack_vram_rect(0, 0, 200, 100, pictures[hint].data());
  }
  EXPECT_EQ(flushes[0], 2u) << "without bank blending each semi-transparent triangle is drawn alone";
  EXPECT_EQ(flushes[1], 1u) << "with bank blending both share one batch";
  EXPECT_EQ(pictures[0], pictures[1]);
  EXPECT_NE(pictures[1][20 * 1024 + 35], pictures[1][20 * 1024 + 15]) << "the overlap blends twice";
}

}  // namespace
