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
#include "tests/debug/debug_client.h"
#include "tests/debug/picture_scene.h"
#include "tests/render_vk/vk_fixture.h"

namespace {

using debug_test::dispatch;
using picture_scene::pattern;
using picture_scene::read_shot;

using VkDebugCommands = vk_fixture::VkDevice;

TEST_F(VkDebugCommands, ScreenshotMatchesTheSoftwareRenderer) {
  debug_set_output_dir(dir_.path().c_str());
  renderer_select(kRendererSoftware);
  gpu_reset(1);
  picture_scene::draw();
  ASSERT_EQ(dispatch(R"({"cmd":"screenshot","path":"sw.png"})"),
            "{\"id\":0,\"ok\":true,\"path\":\"sw.png\",\"width\":320,\"height\":240}\n");
  const std::vector<uint8_t> sw = read_shot(dir_.file("sw.png"));

  gpu_reset(1);
  const RendererOps* vk = vk_get_ops_table();
  vk_set_scale(1);
  vk->init(get_vram_shadow());
  ASSERT_TRUE(vk_init(window_)) << log();
  renderer_set_table(vk, kRendererVulkan);
  picture_scene::draw();
  ASSERT_EQ(dispatch(R"({"cmd":"screenshot","path":"vk.png"})"),
            "{\"id\":0,\"ok\":true,\"path\":\"vk.png\",\"width\":320,\"height\":240}\n");
  EXPECT_EQ(read_shot(dir_.file("vk.png")), sw);
  EXPECT_EQ(dispatch(R"({"cmd":"gl_vram_diff"})"), "{\"id\":0,\"ok\":false,\"error\":\"GL pipeline inactive\"}\n");
  renderer_set_table(nullptr, kRendererSoftware);
  vk_set_cpu_vram(vram_.data());
}

}  // namespace
