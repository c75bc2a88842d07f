// The debug server's screenshot on the Vulkan back end (lavapipe): a picture drawn on the GPU side
// is read back through the command and equals the software renderer's picture of the same drawing;
// the OpenGL-only read-outs refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug/server.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "render_vk/vk_backend.h"
#include "tests/host/demo_support.h"
#include "tests/render_vk/vk_fixture.h"

namespace {

std::string dispatch(const std::string& line) {
  debug_dispatch_line(line.c_str());
  return debug_last_reply();
}

uint16_t pattern(int x, int y) { return uint16_t(((x * 5 + y) & 31) | (((x + y * 3) & 31) << 5) | (((x * 3) & 31) << 10)); }

// VRAM seeded with a pattern, a 320 x 240 display at (0, 0) and two fills drawn by the renderer.
void draw_scene() {
  uint16_t* vram = get_vram_shadow();
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) vram[y * 1024 + x] = pattern(x, y);
  renderer_load_vram(0, 0, 1024, 512, vram);
  gpu_gp1_write(0x03000000u);
  gpu_gp1_write(0x05000000u);
  gpu_gp1_write(0x06000000u | (3168u << 12) | 608u);
  gpu_gp1_write(0x07000000u | (256u << 10) | 16u);
  gpu_gp1_write(0x08000001u);
  renderer_fill_rect(16, 16, 64, 48, 0x7C1F);
  renderer_fill_rect(200, 100, 100, 120, 0x03E0);
}

std::vector<uint8_t> read_png(const std::string& path) {
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  EXPECT_TRUE(demo_png_read(path, &rgb, &w, &h)) << path;
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  return rgb;
}

using VkDebugCommands = vk_fixture::VkDevice;

TEST_F(VkDebugCommands, ScreenshotMatchesTheSoftwareRenderer) {
  debug_set_output_dir(dir_.path().c_str());
  renderer_select(kRendererSoftware);
  gpu_reset(1);
  draw_scene();
  ASSERT_EQ(dispatch(R"({"cmd":"screenshot","path":"sw.png"})"),
            "{\"id\":0,\"ok\":true,\"path\":\"sw.png\",\"width\":320,\"height\":240}\n");
  const std::vector<uint8_t> sw = read_png(dir_.file("sw.png"));

  gpu_reset(1);
  const RendererOps* vk = vk_get_ops_table();
  vk_set_scale(1);
  vk->init(get_vram_shadow());
  ASSERT_TRUE(vk_init(window_)) << log();
  renderer_set_table(vk, kRendererVulkan);
  draw_scene();
  ASSERT_EQ(dispatch(R"({"cmd":"screenshot","path":"vk.png"})"),
            "{\"id\":0,\"ok\":true,\"path\":\"vk.png\",\"width\":320,\"height\":240}\n");
  EXPECT_EQ(read_png(dir_.file("vk.png")), sw);
  EXPECT_EQ(dispatch(R"({"cmd":"gl_vram_diff"})"), "{\"id\":0,\"ok\":false,\"error\":\"GL pipeline inactive\"}\n");
  renderer_set_table(nullptr, kRendererSoftware);
  vk_set_cpu_vram(vram_.data());
}

}  // namespace
