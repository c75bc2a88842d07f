/*
 * Selection rules that turn queried device, surface and staging facts into one choice. They call
 * no Vulkan entry point and touch no shared state, so results depend on the arguments alone. Only
 * device choice builds on another function here, the queue family search. Where nothing fits, a
 * function answers with -1, false, a zero extent or a fallback value, which callers must tell
 * apart.
 */
#include "render_vk/vk_choice.h"

#include "render_vk/vk_backend.h"

// One family must both draw and present, because the back end keeps a single queue.
int vk_suitable_family(const VkDeviceCandidate& d) {
  const uint32_t n = d.family_count < kVkMaxFamilies ? d.family_count : kVkMaxFamilies;
  for (uint32_t f = 0; f < n; ++f)
    if ((d.family_flags[f] & VK_QUEUE_GRAPHICS_BIT) && d.family_presents[f]) return int(f);
  return -1;
}

bool vk_choose_device(const VkDeviceCandidate* devices, uint32_t count, uint32_t* device, uint32_t* family) {
  if (count > kVkMaxDevices) count = kVkMaxDevices;
  int best_score = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const int f = vk_suitable_family(devices[i]);
    if (f < 0) continue;
    const int score = devices[i].type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU ? 2 : 1;
    // Strictly greater keeps the earliest of equals: scores 1, 2, 2 pick index 1. Without a usable
    // device, the outputs stay unwritten.
    if (score > best_score) {
      best_score = score;
      *device = i;
      *family = uint32_t(f);
    }
  }
  return best_score > 0;
}

VkSurfaceFormatKHR vk_choose_surface_format(const VkSurfaceFormatKHR* formats, uint32_t count) {
  if (count == 0) return VkSurfaceFormatKHR{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  for (uint32_t i = 0; i < count; ++i)
    if (formats[i].format == VK_FORMAT_B8G8R8A8_UNORM && formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
      return formats[i];
  return formats[0];
}

VkExtent2D vk_choose_extent(const VkSurfaceCapabilitiesKHR& caps, int window_w, int window_h) {
  VkExtent2D e = caps.currentExtent;
  // This special width means the surface leaves the size to the swapchain, so the window's size is
  // used.
  if (e.width == 0xFFFFFFFFu) {
    e.width = window_w > 0 ? uint32_t(window_w) : 0;
    e.height = window_h > 0 ? uint32_t(window_h) : 0;
  }
  // A minimised window reports 0 x 0 (and so may its limits): no swapchain can be made for it.
  if (e.width == 0 || e.height == 0) return VkExtent2D{0, 0};
  auto clamp = [](uint32_t v, uint32_t lo, uint32_t hi) { return v < lo ? lo : (hi != 0 && v > hi) ? hi : v; };
  e.width = clamp(e.width, caps.minImageExtent.width, caps.maxImageExtent.width);
  e.height = clamp(e.height, caps.minImageExtent.height, caps.maxImageExtent.height);
  if (e.width == 0 || e.height == 0) return VkExtent2D{0, 0};
  return e;
}

uint32_t vk_choose_image_count(const VkSurfaceCapabilitiesKHR& caps) {
  uint32_t n = caps.minImageCount + 1;
  // A maximum of 0 means no upper limit: minimum 2 gives 3 images, but 2 when the maximum is 2.
  if (caps.maxImageCount != 0 && caps.maxImageCount < n) n = caps.maxImageCount;
  return n;
}

VkPresentModeKHR vk_choose_present_mode(int flag, const VkPresentModeKHR* modes, uint32_t count) {
  const VkPresentModeKHR want = flag != 0 ? VK_PRESENT_MODE_MAILBOX_KHR : VK_PRESENT_MODE_IMMEDIATE_KHR;
  if (count > 8) count = 8;
  for (uint32_t i = 0; i < count; ++i)
    if (modes[i] == want) return want;
  // FIFO is the one mode every surface must support, so it needs no search.
  return VK_PRESENT_MODE_FIFO_KHR;
}

VkFormat vk_choose_depth_format(bool d24s8_attachment, bool d32s8_attachment) {
  if (d24s8_attachment) return VK_FORMAT_D24_UNORM_S8_UINT;
  if (d32s8_attachment) return VK_FORMAT_D32_SFLOAT_S8_UINT;
  return VK_FORMAT_D24_UNORM_S8_UINT;
}

int vk_pipeline_index(int kind, int blend, int stencil, int colour_write_off) {
  if (kind < 0 || kind > 2 || blend < 0 || blend > 9 || stencil < 0 || stencil > 2 || colour_write_off < 0 ||
      colour_write_off > 1)
    return -1;
  // Mixed-radix index, unique per combination: (1, 4, 2, 1) gives 1 + 2 * (2 + 3 * 14) = 89. The
  // largest is 179, which just fits kVkPipelineCacheSize.
  return colour_write_off + 2 * (stencil + 3 * (blend + 10 * kind));
}

int vk_pick_staging(const VkStagingEntry* pool, int entries, uint64_t size) {
  int best = -1;
  for (int i = 0; i < entries; ++i) {
    const VkStagingEntry& e = pool[i];
    if (!e.buffer || e.in_use || e.size < size) continue;
    // Best fit leaves larger buffers free: for 100 bytes, free sizes 256 and 128 yield the 128
    // entry.
    if (best < 0 || e.size < pool[best].size) best = i;
  }
  return best;
}
