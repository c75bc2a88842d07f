// The back end's choice rules over fake device and surface records.
#include <gtest/gtest.h>

#include "render_vk/vk_backend.h"
#include "render_vk/vk_choice.h"

namespace {

// Short names keep the case tables below to one line per row. A family written G | C has both bits
// set, while C alone stands for a family without graphics.
constexpr VkQueueFlags G = VK_QUEUE_GRAPHICS_BIT, C = VK_QUEUE_COMPUTE_BIT;
constexpr VkPhysicalDeviceType kInt = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
constexpr VkPhysicalDeviceType kDis = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
constexpr VkPhysicalDeviceType kCpu = VK_PHYSICAL_DEVICE_TYPE_CPU;

// Builds a zeroed record and appends the families in list order, so a family's position in the
// braces is the index the cases expect back. The list must fit the record's fixed family arrays.
VkDeviceCandidate dev(VkPhysicalDeviceType type, std::initializer_list<std::pair<VkQueueFlags, bool>> families) {
  VkDeviceCandidate d{};
  d.type = type;
  for (auto [flags, present] : families) {
    d.family_flags[d.family_count] = flags;
    d.family_presents[d.family_count] = present;
    ++d.family_count;
  }
  return d;
}

TEST(VkChoice, DeviceAndQueueFamily) {
  struct Case {
    const char* what;
    std::vector<VkDeviceCandidate> devices;
    // When ok is false, the device and family in the row are fillers and are not compared.
    bool ok;
    uint32_t device, family;
  };
  // Order and suitability are tested apart. In the third row family 0 has graphics but cannot
  // present, so family 1 is the answer; in the sixth the discrete GPU has no usable family, so the
  // CPU device at index 1 wins despite its type.
  const std::vector<Case> cases = {
      {"discrete wins over an earlier integrated GPU", {dev(kInt, {{G, true}}), dev(kDis, {{G, true}})}, true, 1, 0},
      {"first of two discrete GPUs", {dev(kDis, {{G, true}}), dev(kDis, {{G, true}})}, true, 0, 0},
      {"family 1 when family 0 cannot present", {dev(kCpu, {{G, false}, {G | C, true}})}, true, 0, 1},
      {"first of two suitable families", {dev(kCpu, {{C, true}, {G, true}, {G, true}})}, true, 0, 1},
      {"presenting family without graphics does not count", {dev(kCpu, {{C, true}})}, false, 0, 0},
      {"discrete GPU that cannot present loses", {dev(kDis, {{G, false}}), dev(kCpu, {{G, true}})}, true, 1, 0},
      {"no devices", {}, false, 0, 0},
  };
  for (const Case& c : cases) {
    // No row expects 99, so a call that reports success without writing its outputs fails the
    // comparisons.
    uint32_t d = 99, f = 99;
    const bool ok = vk_choose_device(c.devices.data(), uint32_t(c.devices.size()), &d, &f);
    EXPECT_EQ(ok, c.ok) << c.what;
    if (ok && c.ok) {
      EXPECT_EQ(d, c.device) << c.what;
      EXPECT_EQ(f, c.family) << c.what;
    }
  }
  // Only the first eight devices are looked at.
  std::vector<VkDeviceCandidate> many(9, dev(kCpu, {{C, true}}));
  // The ninth device is the only one with a graphics family, so finding it would turn the result
  // true.
  many[8] = dev(kDis, {{G, true}});
  uint32_t d = 0, f = 0;
  EXPECT_FALSE(vk_choose_device(many.data(), 9, &d, &f));
}

TEST(VkChoice, SurfaceFormat) {
  const VkSurfaceFormatKHR rgba_srgb{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  const VkSurfaceFormatKHR bgra_srgb{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  const VkSurfaceFormatKHR bgra_p3{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_DISPLAY_P3_NONLINEAR_EXT};
  // The RGBA format comes first, so getting BGRA back shows a preference and not just the first
  // entry.
  const VkSurfaceFormatKHR a[] = {rgba_srgb, bgra_srgb};
  EXPECT_EQ(vk_choose_surface_format(a, 2).format, VK_FORMAT_B8G8R8A8_UNORM);
  // B8G8R8A8 only in another colour space: the first format as reported, with its space.
  const VkSurfaceFormatKHR b[] = {rgba_srgb, bgra_p3};
  const VkSurfaceFormatKHR got = vk_choose_surface_format(b, 2);
  EXPECT_EQ(got.format, VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(got.colorSpace, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
  // An empty list still yields a usable format, and the null pointer must not be read.
  EXPECT_EQ(vk_choose_surface_format(nullptr, 0).format, VK_FORMAT_B8G8R8A8_UNORM);
}

// The defaults describe an ordinary surface. In Vulkan a maxImageCount of 0 means there is no
// upper limit, and a currentExtent of 0xFFFFFFFF means the swapchain decides the size.
VkSurfaceCapabilitiesKHR caps(uint32_t cw, uint32_t ch, uint32_t min_count = 2, uint32_t max_count = 0) {
  VkSurfaceCapabilitiesKHR c{};
  c.currentExtent = {cw, ch};
  c.minImageExtent = {1, 1};
  c.maxImageExtent = {4096, 4096};
  c.minImageCount = min_count;
  c.maxImageCount = max_count;
  return c;
}

TEST(VkChoice, ExtentAndImageCount) {
  struct Case {
    const char* what;
    VkSurfaceCapabilitiesKHR caps;
    int win_w, win_h;
    uint32_t w, h;
  };
  VkSurfaceCapabilitiesKHR tiny_limits = caps(0xFFFFFFFFu, 0xFFFFFFFFu);
  tiny_limits.maxImageExtent = {800, 600};
  // Both limits are zero along with the current extent, so the 640 x 480 window size in its row
  // must not leak into the result.
  VkSurfaceCapabilitiesKHR minimised = caps(0, 0);
  minimised.minImageExtent = minimised.maxImageExtent = {0, 0};
  const Case cases[] = {
      {"the surface's current extent", caps(640, 480), 320, 240, 640, 480},
      {"0xFFFFFFFF takes the window size", caps(0xFFFFFFFFu, 0xFFFFFFFFu), 1280, 960, 1280, 960},
      {"the window size is clamped to the surface limits", tiny_limits, 1280, 960, 800, 600},
      {"a minimised window gives no extent", minimised, 640, 480, 0, 0},
      {"a window without area gives no extent", caps(0xFFFFFFFFu, 0xFFFFFFFFu), 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const VkExtent2D e = vk_choose_extent(c.caps, c.win_w, c.win_h);
    EXPECT_EQ(e.width, c.w) << c.what;
    EXPECT_EQ(e.height, c.h) << c.what;
  }
  // The expected count is one above the minimum, held to the maximum unless that is 0: 2 + 1 = 3
  // without a limit, 3 + 1 = 4 cut to 3, and 1 + 1 = 2 within 8.
  EXPECT_EQ(vk_choose_image_count(caps(1, 1, 2, 0)), 3u) << "min 2, max 0";
  EXPECT_EQ(vk_choose_image_count(caps(1, 1, 3, 3)), 3u) << "min 3, max 3";
  EXPECT_EQ(vk_choose_image_count(caps(1, 1, 1, 8)), 2u) << "min 1, max 8";
}

TEST(VkChoice, PresentMode) {
  const VkPresentModeKHR fifo_only[] = {VK_PRESENT_MODE_FIFO_KHR};
  const VkPresentModeKHR all[] = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR};
  // FIFO is not the first entry, so falling back to it cannot be mistaken for taking the first
  // mode listed.
  const VkPresentModeKHR immediate_fifo[] = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_FIFO_KHR};
  EXPECT_EQ(vk_choose_present_mode(1, immediate_fifo, 2), VK_PRESENT_MODE_FIFO_KHR) << "flag 1 without mailbox";
  EXPECT_EQ(vk_choose_present_mode(1, all, 3), VK_PRESENT_MODE_MAILBOX_KHR);
  EXPECT_EQ(vk_choose_present_mode(-1, all, 3), VK_PRESENT_MODE_MAILBOX_KHR) << "adaptive asks mailbox";
  EXPECT_EQ(vk_choose_present_mode(0, all, 3), VK_PRESENT_MODE_IMMEDIATE_KHR);
  EXPECT_EQ(vk_choose_present_mode(0, fifo_only, 1), VK_PRESENT_MODE_FIFO_KHR);
}

TEST(VkChoice, DepthFormatAndPipelineIndex) {
  EXPECT_EQ(vk_choose_depth_format(true, true), VK_FORMAT_D24_UNORM_S8_UINT);
  EXPECT_EQ(vk_choose_depth_format(false, true), VK_FORMAT_D32_SFLOAT_S8_UINT);
  // With neither flag set the answer is the same as when the first is set, so the returned format
  // alone does not tell that one is supported.
  EXPECT_EQ(vk_choose_depth_format(false, false), VK_FORMAT_D24_UNORM_S8_UINT);
  // The expected values fit ((first * 10 + second) * 3 + third) * 2 + fourth: (12 * 3 + 1) * 2 =
  // 74, and the largest key gives (29 * 3 + 2) * 2 + 1 = 179.
  EXPECT_EQ(vk_pipeline_index(1, 2, 1, 0), 74);
  EXPECT_EQ(vk_pipeline_index(2, 0, 0, 0), 120);
  EXPECT_EQ(vk_pipeline_index(2, 9, 2, 1), 179);
  EXPECT_EQ(vk_pipeline_index(3, 0, 0, 0), -1);
  // Without a range check this key would give 6, the same slot as (0, 1, 0, 0).
  EXPECT_EQ(vk_pipeline_index(0, 0, 3, 0), -1);
}

TEST(VkChoice, DisplayAspect) {
  vk_set_display_aspect(16, 0);
  EXPECT_EQ(g_vk.aspect_num, 4);
  EXPECT_EQ(g_vk.aspect_den, 3);
  vk_set_display_aspect(16, 9);
  EXPECT_EQ(g_vk.aspect_num, 16);
  EXPECT_EQ(g_vk.aspect_den, 9);
  // The 16:9 set just before makes this check tell a reset to 4:3 from a call that is merely
  // ignored.
  vk_set_display_aspect(-1, 9);
  EXPECT_EQ(g_vk.aspect_num, 4);
}

}  // namespace
