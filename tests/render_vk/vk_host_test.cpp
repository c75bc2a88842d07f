// The program with the boot ROM and the demo disc as a child process in a window under Xvfb:
// `--renderer vulkan` on lavapipe (validation layer on) drawing and presenting the game, and
// without any Vulkan driver playing on in software, against the software renderer's VRAM after
// 300 frames.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/test_support.h"

namespace {

using corvael_test::env;

bool on_path(const char* tool) {
  return std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) == 0;
}

// Runs the demo for 300 frames with `renderer` and the extra environment; the output is returned.
std::string run_demo(const corvael_test::TempDir& dir, const std::string& renderer, const std::string& extra_env) {
  const std::string log = dir.file(renderer + ".log");
  const std::string command = "cd '" + dir.path() + "' && SDL_VIDEO_DRIVER=x11 SDL_AUDIO_DRIVER=dummy PSX_VSYNC=0 " +
                              "DEMO_STOP_FRAME=300 DEMO_VRAM_RAW='" + dir.file(renderer + ".raw") + "' " + extra_env + " '" CORVAEL_XVFB_RUN "' -s '-screen 0 1280x1024x24' '" +
                              env("DEMO_PROBE") + "' --no-launcher --bios '" + env("DEMO_BOOT_ROM") + "' --disc '" +
                              env("DEMO_DISC_CUE") + "' --renderer " + renderer + " > '" + log + "' 2>&1";
  const int rc = std::system(command.c_str());
  std::string out = corvael_test::read_text(log);
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << out;
  return out;
}

std::string vram_hash(const std::string& out) {
  const size_t at = out.find("vram=");
  return at == std::string::npos ? std::string() : out.substr(at + 5, 64);
}

// Words of two VRAM dumps that are more than one colour step apart (or differ in the mask bit).
int far_words(const std::string& a, const std::string& b) {
  if (a.size() != 1024 * 512 * 2 || b.size() != a.size()) return -1;
  int far = 0;
  for (size_t i = 0; i < a.size(); i += 2) {
    const int x = uint8_t(a[i]) | uint8_t(a[i + 1]) << 8, y = uint8_t(b[i]) | uint8_t(b[i + 1]) << 8;
    bool near = ((x ^ y) & 0x8000) == 0;
    for (int sh = 0; sh < 15; sh += 5) near = near && std::abs(((x >> sh) & 31) - ((y >> sh) & 31)) <= 1;
    far += !near;
  }
  return far;
}

int vulkan_lines(const std::string& out) {
  int n = 0;
  const std::string prefix = "corvael: vulkan: ";
  for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) ++n;
  return n;
}

// The Vulkan run draws on the GPU: its VRAM may differ from the software renderer's by one colour
// step (shaded colours), and further on at most 2% of a 320 x 240 picture (edge pixels of
// triangles and lines).
TEST(VkHost, VulkanRequestDrawsLikeSoftwareAndPlaysOnWithoutADevice) {
  if (!on_path("xvfb-run") || !on_path("Xvfb")) GTEST_SKIP() << "xvfb-run / Xvfb not installed (package xvfb)";
  corvael_test::TempDir dir;
  const std::string soft = run_demo(dir, "software", "");
  const std::string hash = vram_hash(soft);
  ASSERT_EQ(hash.size(), 64u) << soft;
  const std::string soft_vram = corvael_test::read_text(dir.file("software.raw"));

  const std::string vk = run_demo(dir, "vulkan", "VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation");
  EXPECT_NE(vk.find("corvael: vulkan: device = llvmpipe ("), std::string::npos) << vk;
  EXPECT_NE(vk.find("corvael: vulkan: instance/device/swapchain/VRAM + raw mirror/pipelines ready\n"),
            std::string::npos)
      << vk;
  EXPECT_NE(vk.find("corvael: renderer = vulkan (vulkan)\n"), std::string::npos) << vk;
  EXPECT_EQ(vk.find("Validation Error"), std::string::npos) << vk;
  const int far = far_words(soft_vram, corvael_test::read_text(dir.file("vulkan.raw")));
  EXPECT_GE(far, 0);
  EXPECT_LE(far, 320 * 240 * 2 / 100);

  const std::string none = run_demo(dir, "vulkan", "VK_ICD_FILENAMES=/nonexistent");
  EXPECT_EQ(vulkan_lines(none), 1) << none;
  EXPECT_EQ(vram_hash(none), hash) << none;
}

}  // namespace
