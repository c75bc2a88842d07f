// The Vulkan back end on Mesa's lavapipe in a real SDL window under Xvfb, with the Khronos
// validation layer forced on (VK_INSTANCE_LAYERS): every test fails on a "Validation Error".
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "render_vk/vk_backend.h"
#include "tests/render_vk/vk_fixture.h"
#include "support/test_support.h"
#include "support/xvfb.h"

namespace {

using vk_fixture::VkDevice;
using vk_fixture::XvfbEnvironment;

const auto* const s_xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

TEST_F(VkDevice, BringsUpShutsDownTwiceAndComesUpAgain) {
  ASSERT_TRUE(vk_init(window_)) << log();
  const std::string out = log();
  EXPECT_NE(out.find("corvael: vulkan: device = llvmpipe"), std::string::npos) << out;
  EXPECT_EQ(count(out, "corvael: vulkan: instance/device/swapchain/VRAM + raw mirror/pipelines ready\n"), 1) << out;
  EXPECT_TRUE(g_vk.ready);
  EXPECT_TRUE(g_vk.gpu_drawing_ready);
  EXPECT_NE(g_vk.swapchain, VK_NULL_HANDLE);
  EXPECT_EQ(g_vk.swapchain_extent.width, 640u);
  EXPECT_GE(g_vk.swapchain_image_count, 2u);
  vk_shutdown();
  EXPECT_EQ(g_vk.device, VK_NULL_HANDLE);
  EXPECT_EQ(g_vk.instance, VK_NULL_HANDLE);
  EXPECT_FALSE(g_vk.ready);
  vk_shutdown();
  ASSERT_TRUE(vk_init(window_)) << log();
  EXPECT_EQ(count(log(), "pipelines ready"), 2);
}

TEST_F(VkDevice, ScaleFourSizesTheScaledTargetsOnly) {
  vk_set_scale(4);
  ASSERT_TRUE(vk_init(window_)) << log();
  for (const VkImageRec* r : {&g_vk.vram, &g_vk.depth_stencil, &g_vk.scaled_copy}) {
    EXPECT_EQ(r->width, 4096u);
    EXPECT_EQ(r->height, 2048u);
  }
  for (const VkImageRec* r : {&g_vk.mirror, &g_vk.native_staging}) {
    EXPECT_EQ(r->width, 1024u);
    EXPECT_EQ(r->height, 512u);
  }
  // The targets keep their size when the scale changes later.
  vk_set_scale(2);
  EXPECT_EQ(g_vk.vram.width, 4096u);
}

// A failure at any step leaves nothing behind (the validation layer reports leaked children when
// their parent is destroyed) and prints exactly one failure line; the next vk_init starts clean.
TEST_F(VkDevice, FailedInitLeavesNothingAndPrintsOneLine) {
  struct Case {
    int step;
    const char* line;
  };
  const Case cases[] = {
      {1, "SDL_Vulkan_LoadLibrary failed (no Vulkan ICD?)"}, {5, "vkCreateInstance failed"},
      {7, "SDL_Vulkan_CreateSurface failed"},                {8, "no Vulkan physical devices"},
      {11, "vkCreateCommandPool(work) failed"},              {12, "vkCreateSwapchainKHR failed"},
      {14, "sync object creation failed"},                   {15, "vram image create failed"},
      {16, "render pass failed"},
  };
  for (const Case& c : cases) {
    const size_t before = log().size();
    g_vk.fail_step = c.step;
    EXPECT_FALSE(vk_init(window_)) << c.step;
    const std::string out = log().substr(before);
    int failure_lines = 0;
    for (size_t at = out.find("corvael: vulkan: "); at != std::string::npos; at = out.find("corvael: vulkan: ", at + 1))
      if (out.compare(at, 26, "corvael: vulkan: device = ") != 0) ++failure_lines;
    EXPECT_EQ(failure_lines, 1) << "step " << c.step << ":\n" << out;
    EXPECT_NE(out.find(std::string("corvael: vulkan: ") + c.line + "\n"), std::string::npos) << out;
    EXPECT_EQ(g_vk.device, VK_NULL_HANDLE) << c.step;
    EXPECT_EQ(g_vk.instance, VK_NULL_HANDLE) << c.step;
    EXPECT_EQ(g_vk.surface, VK_NULL_HANDLE) << c.step;
    EXPECT_EQ(g_vk.vram.image, VK_NULL_HANDLE) << c.step;
    EXPECT_EQ(g_vk.oneshot, VK_NULL_HANDLE) << c.step;
    EXPECT_FALSE(g_vk.ready || g_vk.gpu_drawing_ready || g_vk.work_pending) << c.step;
  }
  g_vk.fail_step = 0;
  EXPECT_TRUE(vk_init(window_)) << log();
}

TEST_F(VkDevice, PipelineVariantsAreBuiltOncePerKey) {
  ASSERT_TRUE(vk_init(window_)) << log();
  const uint32_t before = g_vk.pipelines_created;
  const VkPipeline a = vk_get_pipeline(1, 2, 1, 0);
  ASSERT_NE(a, VK_NULL_HANDLE);
  EXPECT_EQ(vk_get_pipeline(1, 2, 1, 0), a);
  EXPECT_EQ(g_vk.pipelines_created, before + 1);
  EXPECT_EQ(g_vk.pipelines[74], a);
  const VkPipeline blit = vk_get_pipeline(2, 0, 0, 0);
  ASSERT_NE(blit, VK_NULL_HANDLE);
  EXPECT_EQ(g_vk.pipelines[120], blit);
  // Every blend type, stencil mode and write mask of each kind builds (some exist already).
  uint32_t existing = 0;
  for (VkPipeline p : g_vk.pipelines) existing += p != VK_NULL_HANDLE;
  const uint32_t built = g_vk.pipelines_created;
  for (int kind = 0; kind < 3; ++kind)
    for (int blend = 0; blend < 5; ++blend)
      for (int stencil = 0; stencil < 3; ++stencil)
        for (int off = 0; off < 2; ++off) EXPECT_NE(vk_get_pipeline(kind, blend, stencil, off), VK_NULL_HANDLE);
  EXPECT_EQ(g_vk.pipelines_created, built + 90 - existing);
}

TEST_F(VkDevice, StagingPoolReusesAndCountsFailures) {
  ASSERT_TRUE(vk_init(window_)) << log();
  vk_submit_wait();
  for (VkStagingEntry& e : g_vk.staging)
    if (e.buffer) vk_destroy_host_buffer(e.buffer, e.memory);
  VkBuffer b4k, b2k, b;
  VkDeviceMemory m4k, m2k, m;
  void* p;
  ASSERT_TRUE(vk_create_host_buffer(4096, &b4k, &m4k, &p));
  ASSERT_TRUE(vk_create_host_buffer(2048, &b2k, &m2k, &p));
  vk_release_host_buffer(b4k, m4k);
  vk_release_host_buffer(b2k, m2k);
  ASSERT_TRUE(vk_create_host_buffer(1000, &b, &m, &p));
  EXPECT_EQ(b, b2k) << "a 1,000-byte request takes the smaller idle buffer";
  ASSERT_TRUE(vk_create_host_buffer(4096, &b, &m, &p));
  EXPECT_EQ(b, b4k);
  // Fill the pool (14 more), then a seventeenth buffer lives outside it.
  std::vector<std::pair<VkBuffer, VkDeviceMemory>> held;
  for (int i = 0; i < 14; ++i) {
    ASSERT_TRUE(vk_create_host_buffer(256, &b, &m, &p));
    held.push_back({b, m});
  }
  const uint32_t allocs = g_vk.timing.alloc;
  ASSERT_TRUE(vk_create_host_buffer(256, &b, &m, &p));
  EXPECT_EQ(g_vk.timing.alloc, allocs + 1);
  for (const VkStagingEntry& e : g_vk.staging) EXPECT_NE(e.buffer, b);
  vk_release_host_buffer(b, m);  // destroyed now; a leak would be reported at device destruction
  for (auto& [hb, hm] : held) vk_release_host_buffer(hb, hm);

  // A request no heap can hold fails, is counted, and is logged once.
  EXPECT_FALSE(vk_create_host_buffer(VkDeviceSize(1) << 46, &b, &m, &p));
  EXPECT_FALSE(vk_create_host_buffer(VkDeviceSize(1) << 46, &b, &m, &p));
  EXPECT_EQ(b, VK_NULL_HANDLE);
  EXPECT_EQ(g_vk.staging_failures, 2u);
  EXPECT_EQ(count(log(), "corvael: vulkan: staging buffer of"), 1) << log();
}

TEST_F(VkDevice, SubmitWaitWithNothingPendingOnlyCountsSync) {
  ASSERT_TRUE(vk_init(window_)) << log();
  vk_submit_wait();
  const VkFrameTiming before = g_vk.timing;
  vk_submit_wait();
  EXPECT_EQ(g_vk.timing.sync, before.sync + 1);
  EXPECT_EQ(g_vk.timing.submit, before.submit);
  EXPECT_EQ(g_vk.timing.oneshot, before.oneshot);
  EXPECT_EQ(g_vk.timing.wait_us, before.wait_us);
  EXPECT_EQ(g_vk.timing.alloc, before.alloc);
}

// After a wait, the vertices a batch still holds move to the start of its buffer.
TEST_F(VkDevice, SubmitWaitMovesUndrawnVerticesToTheStart) {
  ASSERT_TRUE(vk_init(window_)) << log();
  auto* tex = static_cast<uint8_t*>(g_vk.vertex_textured.mapped);
  for (uint32_t i = 0; i < 5 * kVkTexturedStride; ++i) tex[i] = uint8_t(i / kVkTexturedStride + 1);
  g_vk.batch_textured = {2, 5};   // two drawn, three waiting
  g_vk.batch_untextured = {4, 4}; // all drawn
  vk_submit_wait();
  EXPECT_EQ(g_vk.batch_textured.base, 0u);
  EXPECT_EQ(g_vk.batch_textured.count, 3u);
  EXPECT_EQ(tex[0], 3);
  EXPECT_EQ(tex[kVkTexturedStride], 4);
  EXPECT_EQ(tex[3 * kVkTexturedStride - 1], 5);
  EXPECT_EQ(g_vk.batch_untextured.base, 0u);
  EXPECT_EQ(g_vk.batch_untextured.count, 0u);
}

// The CPU-side VRAM goes into the GPU images at start-up and comes back unchanged through the
// pack pass and the download, at native and at a higher internal scale.
TEST_F(VkDevice, VramRoundTripsThroughTheGpu) {
  for (int scale : {1, 4}) {
    uint32_t x = 0x12345678u;
    for (uint16_t& w : vram_) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      w = uint16_t(x);
    }
    const std::vector<uint16_t> want = vram_;
    vk_set_scale(scale);
    ASSERT_TRUE(vk_init(window_)) << log();
    std::fill(vram_.begin(), vram_.end(), 0);
    g_vk.readback_pending = true;
    vk_download_vram();
    EXPECT_FALSE(g_vk.readback_pending);
    size_t bad = 0;
    for (size_t i = 0; i < want.size(); ++i) bad += vram_[i] != want[i];
    EXPECT_EQ(bad, 0u) << "scale " << scale << ": first word " << std::hex << vram_[0] << " want " << want[0];
    // Restaging after a change of the CPU-side VRAM shows the change after the next download.
    vram_[5 * 1024 + 7] = 0x8001;
    vk_restage_vram();
    vram_[5 * 1024 + 7] = 0;
    g_vk.readback_pending = true;
    vk_download_vram();
    EXPECT_EQ(vram_[5 * 1024 + 7], 0x8001);
    vk_shutdown();
  }
}

// Draws a flat rectangle (two triangles) over VRAM pixels [x0, x1) x [y0, y1) with a geo pipeline
// variant, in one render pass of the VRAM target.
void draw_rect(int blend, int stencil, uint32_t reference, float x0, float y0, float x1, float y1, float r, float g,
               float b) {
  VkBackendState& s = g_vk;
  const VkEntryPoints& f = s.fn;
  const VkPipeline pipeline = vk_get_pipeline(0, blend, stencil, 0);
  ASSERT_NE(pipeline, VK_NULL_HANDLE);
  const float v[6][6] = {{x0, y0, r, g, b, 0}, {x1, y0, r, g, b, 0}, {x0, y1, r, g, b, 0},
                         {x1, y0, r, g, b, 0}, {x1, y1, r, g, b, 0}, {x0, y1, r, g, b, 0}};
  std::memcpy(s.vertex_untextured.mapped, v, sizeof v);
  VkCommandBuffer cmd = vk_begin_commands();
  ASSERT_NE(cmd, VK_NULL_HANDLE);
  vk_to_layout(cmd, &s.vram, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  const uint32_t w = s.vram.width, h = s.vram.height;
  VkRenderPassBeginInfo rb{};
  rb.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  rb.renderPass = s.vram_render_pass;
  rb.framebuffer = s.vram_framebuffer;
  rb.renderArea = {{0, 0}, {w, h}};
  f.vkCmdBeginRenderPass(cmd, &rb, VK_SUBPASS_CONTENTS_INLINE);
  f.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  const VkViewport vp{0, 0, float(w), float(h), 0, 1};
  const VkRect2D sc{{0, 0}, {w, h}};
  f.vkCmdSetViewport(cmd, 0, 1, &vp);
  f.vkCmdSetScissor(cmd, 0, 1, &sc);
  f.vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, reference);
  const float push[3] = {vk_bias(), 0, 512};
  f.vkCmdPushConstants(cmd, s.layout_geo, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof push, push);
  const VkDeviceSize offset = 0;
  f.vkCmdBindVertexBuffers(cmd, 0, 1, &s.vertex_untextured.buffer, &offset);
  f.vkCmdDraw(cmd, 6, 1, 0, 0);
  f.vkCmdEndRenderPass(cmd);
  vk_to_layout(cmd, &s.vram, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  s.work_pending = true;
  s.readback_pending = true;
  vk_submit_wait();
}

// Blend types over a background of 20/31 with an incoming 8/31 (every channel): 0.5B + 0.5F,
// B + F, B - F and B + 0.25F, read back through the pack pass.
TEST_F(VkDevice, BlendTypesCombineAsTheConsoleDoes) {
  std::fill(vram_.begin(), vram_.end(), uint16_t(20 | 20 << 5 | 20 << 10));
  ASSERT_TRUE(vk_init(window_)) << log();
  const int want[5] = {8, 14, 28, 12, 22};
  for (int blend = 0; blend < 5; ++blend) {
    const float x = float(16 * blend);
    draw_rect(blend, 0, 0, x, 0, x + 8, 8, 8 / 31.0f, 8 / 31.0f, 8 / 31.0f);
  }
  vk_download_vram();
  for (int blend = 0; blend < 5; ++blend) {
    const uint16_t got = vram_[4 * 1024 + 16 * blend + 4];
    EXPECT_EQ(got & 31, want[blend]) << "blend type " << blend;
    EXPECT_EQ((got >> 10) & 31, want[blend]) << "blend type " << blend;
  }
  EXPECT_EQ(vram_[4 * 1024 + 12], uint16_t(20 | 20 << 5 | 20 << 10)) << "outside the rectangles";
}

// Stencil mode 2 (equal, invert) with reference 0: the first draw passes and sets the mask bit in
// the stencil, the second over the same pixels fails; mode 1 (equal, keep) then draws only where
// the bit matches its reference.
TEST_F(VkDevice, StencilModesFollowTheMaskBit) {
  vk_set_scale(2);
  ASSERT_TRUE(vk_init(window_)) << log();
  draw_rect(0, 2, 0, 0, 0, 8, 8, 1, 0, 0);
  draw_rect(0, 2, 0, 0, 0, 8, 8, 0, 1, 0);
  draw_rect(0, 1, 1, 0, 0, 16, 8, 0, 0, 1);  // blue only where the bit is set
  vk_download_vram();
  EXPECT_EQ(vram_[4 * 1024 + 4], uint16_t(31 << 10)) << "inside: red, then green refused, then blue";
  EXPECT_EQ(vram_[4 * 1024 + 12], 0) << "outside the first rectangle the bit is clear: nothing drawn";
}

// A surface without area (a minimised window) has no swapchain and gives no frame; the next
// attempt with a non-zero extent makes one.
VkExtent2D s_fake_extent;
bool fake_caps(VkSurfaceCapabilitiesKHR* caps) {
  g_vk.surface_caps_override = nullptr;
  const VkResult r = g_vk.fn.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(g_vk.physical_device, g_vk.surface, caps);
  g_vk.surface_caps_override = fake_caps;
  caps->currentExtent = s_fake_extent;
  if (s_fake_extent.width == 0) caps->minImageExtent = caps->maxImageExtent = {0, 0};
  return r == VK_SUCCESS;
}

TEST_F(VkDevice, ZeroExtentMakesNoSwapchainUntilTheSurfaceHasArea) {
  s_fake_extent = {0, 0};
  g_vk.surface_caps_override = fake_caps;
  ASSERT_TRUE(vk_init(window_)) << log();
  EXPECT_EQ(g_vk.swapchain, VK_NULL_HANDLE);
  EXPECT_FALSE(vk_swapchain_ensure());
  EXPECT_FALSE(vk_swapchain_ensure());
  EXPECT_EQ(g_vk.swapchain, VK_NULL_HANDLE);
  s_fake_extent = {640, 480};
  EXPECT_TRUE(vk_swapchain_ensure());
  EXPECT_NE(g_vk.swapchain, VK_NULL_HANDLE);
  EXPECT_EQ(g_vk.swapchain_extent.width, 640u);
  EXPECT_EQ(log().find("vkCreateSwapchainKHR failed"), std::string::npos) << log();
}

// The window resized under the running back end: its size event makes the swapchain again before
// the next frame, which is letterboxed to the new size; and back.
TEST_F(VkDevice, WindowResizeRebuildsTheSwapchainForTheNextFrame) {
  std::vector<uint16_t> vram(1024 * 512, 0x7C00);
  vk_set_cpu_vram(vram.data());
  ASSERT_TRUE(vk_init(window_)) << log();
  struct Size {
    int w, h;
    VkDestRect want;  // a 4:3 picture
  } const sizes[] = {{1000, 500, {167, 0, 833, 500}}, {640, 480, {0, 0, 640, 480}}, {500, 1000, {0, 312, 500, 687}}};
  ASSERT_TRUE(vk_present_display(0, 0, 320, 240, false, true));
  for (const Size& z : sizes) {
    SCOPED_TRACE(std::to_string(z.w) + "x" + std::to_string(z.h));
    ASSERT_TRUE(SDL_SetWindowSize(window_, z.w, z.h)) << SDL_GetError();
    for (int i = 0; i < 1000 && !vk_swapchain_stale(); ++i) {
      SDL_PumpEvents();
      if (!vk_swapchain_stale()) SDL_Delay(10);
    }
    ASSERT_TRUE(vk_swapchain_stale()) << "no size event";
    ASSERT_TRUE(vk_present_display(0, 0, 320, 240, false, true));
    EXPECT_FALSE(vk_swapchain_stale());
    EXPECT_EQ(g_vk.swapchain_extent.width, uint32_t(z.w));
    EXPECT_EQ(g_vk.swapchain_extent.height, uint32_t(z.h));
    const VkDestRect d = vk_last_destination();
    EXPECT_EQ(d.x0, z.want.x0);
    EXPECT_EQ(d.y0, z.want.y0);
    EXPECT_EQ(d.x1, z.want.x1);
    EXPECT_EQ(d.y1, z.want.y1);
  }
  vk_set_cpu_vram(vram_.data());
}

}  // namespace
