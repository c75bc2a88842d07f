// VRAM copies that wrap at the VRAM edges and overlap themselves, compared word for word with the
// software renderer; and a GPU state loaded on the Vulkan renderer, drawn through the GP0 port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/renderer.h"
#include "gpu/soft_renderer.h"
#include "render_vk/vk_backend.h"
#include "tests/gpu/state_load_case.h"
#include "tests/render_vk/vk_fixture.h"

namespace {

using vk_fixture::VkDevice;

class VkTransfer : public VkDevice {
 protected:
  void TearDown() override {
    if (renderer_get_id() == kRendererVulkan) gpu_state_load::settle();
    renderer_set_table(nullptr, 0);
    VkDevice::TearDown();
  }
  const RendererOps& vk() { return *vk_get_ops_table(); }
  bool up(int scale) {
    vk_set_scale(scale);
    vk().init(vram_.data());
    return vk_init(window_);
  }
};

// Every word differs from its neighbours, and every third carries the mask bit.
std::vector<uint16_t> seed_words() {
  std::vector<uint16_t> v(1024 * 512);
  for (size_t i = 0; i < v.size(); ++i) {
    const uint32_t h = uint32_t(i) * 2654435761u;
    v[i] = uint16_t((h >> 17) & 0x7FFF) | (i % 3 == 0 ? 0x8000 : 0);
  }
  return v;
}

struct CopyCase {
  const char* name;
  int sx, sy, dx, dy, w, h;
  int set_mask, check_mask;
};

// The copies, one after another on the same VRAM; each may read what the earlier ones wrote.
const CopyCase kCopies[] = {
    {"source across the right edge", 1000, 0, 200, 300, 100, 10, 0, 0},
    {"source across line 511", 50, 505, 600, 100, 40, 20, 0, 0},
    {"destination across the right edge", 10, 100, 990, 200, 80, 8, 0, 0},
    {"destination across line 511", 300, 40, 300, 500, 32, 30, 0, 0},
    {"both sides across both edges", 1000, 500, 1010, 505, 50, 30, 0, 0},
    {"down 3 rows and right 4 (rows read rows written)", 100, 50, 104, 53, 64, 40, 0, 0},
    {"down across line 511 onto itself", 700, 490, 690, 500, 40, 40, 0, 0},
    {"up and left over itself", 400, 220, 396, 216, 60, 30, 0, 0},
    {"whole width, two rows down", 0, 130, 0, 132, 1024, 9, 0, 0},
    {"set mask", 20, 400, 900, 400, 200, 16, 1, 0},
    {"check mask, overlapping down", 150, 300, 152, 302, 48, 24, 0, 1},
    {"check and set mask across the edge", 990, 20, 5, 508, 60, 12, 1, 1},
};

TEST_F(VkTransfer, CopiesWrapAndOverlapLikeTheSoftwareRenderer) {
  // The software table's VRAM after each copy (the two tables share the software raster's state,
  // so the reference runs first).
  const std::vector<uint16_t> seed = seed_words();
  std::vector<std::vector<uint16_t>> want;
  std::vector<uint16_t> soft(seed);
  const RendererOps& sw = g_soft_renderer_ops;
  sw.init(soft.data());
  sw.set_scale(1);
  for (const CopyCase& c : kCopies) {
    sw.set_mask_bits(c.set_mask, c.check_mask);
    sw.copy(c.sx, c.sy, c.dx, c.dy, c.w, c.h);
    want.push_back(soft);
  }
  for (int scale : {1, 3}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    ASSERT_TRUE(up(scale)) << log();
    vk().upload(0, 0, 1024, 512, seed.data());
    for (size_t k = 0; k < want.size(); ++k) {
      const CopyCase& c = kCopies[k];
      vk().set_mask_bits(c.set_mask, c.check_mask);
      vk().copy(c.sx, c.sy, c.dx, c.dy, c.w, c.h);
      vk_download_vram();
      int bad = 0, first = -1;
      for (size_t i = 0; i < vram_.size(); ++i)
        if (vram_[i] != want[k][i] && bad++ == 0) first = int(i);
      EXPECT_EQ(bad, 0) << c.name << ": first at (" << first % 1024 << "," << first / 1024 << ")";
    }
    vk_shutdown();
  }
  sw.set_mask_bits(0, 0);
}

// The mask bits, drawing offset and texture window of a loaded state reach the back end.
TEST_F(VkTransfer, LoadedStateDrawsLikeTheSavingRun) {
  ASSERT_TRUE(up(2)) << log();
  renderer_set_table(&vk(), kRendererVulkan);
  const std::vector<uint16_t> saved = gpu_state_load::frame(false);
  EXPECT_EQ(gpu_state_load::differing(saved, gpu_state_load::frame(true)), 0);
}

}  // namespace
