#pragma once
// The choice rules of the Vulkan back end as pure functions over plain records, so that they can be
// checked against fake device and surface descriptions.
#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <cstdint>

constexpr uint32_t kVkMaxDevices = 8, kVkMaxFamilies = 16;

// What vk_pick_device learns of one physical device.
struct VkDeviceCandidate {
  VkPhysicalDeviceType type;
  uint32_t family_count;                     // at most kVkMaxFamilies are looked at
  VkQueueFlags family_flags[kVkMaxFamilies];
  bool family_presents[kVkMaxFamilies];      // the family can present to the surface
};

// The first family with graphics that can present; -1 when none.
int vk_suitable_family(const VkDeviceCandidate& d);
// Index of the chosen device (the first discrete one with a suitable family, else the first with a
// suitable family) and its family; false when no device qualifies.
bool vk_choose_device(const VkDeviceCandidate* devices, uint32_t count, uint32_t* device, uint32_t* family);

// B8G8R8A8_UNORM in sRGB non-linear, else the first format as reported. `count` is 0 only for a
// surface without formats: B8G8R8A8_UNORM / sRGB non-linear is assumed then.
VkSurfaceFormatKHR vk_choose_surface_format(const VkSurfaceFormatKHR* formats, uint32_t count);
// The current extent, or the window's pixel size when the surface leaves it to the swapchain
// (width 0xFFFFFFFF); clamped to the surface's limits. A zero width or height means "no swapchain".
VkExtent2D vk_choose_extent(const VkSurfaceCapabilitiesKHR& caps, int window_w, int window_h);
// Minimum plus one, lowered to a non-zero maximum.
uint32_t vk_choose_image_count(const VkSurfaceCapabilitiesKHR& caps);
// Mailbox for a non-zero flag, immediate for 0, each when offered; FIFO otherwise.
VkPresentModeKHR vk_choose_present_mode(int flag, const VkPresentModeKHR* modes, uint32_t count);
// D24_UNORM_S8_UINT when it can be a depth-stencil attachment, else D32_SFLOAT_S8_UINT when that
// can, else D24_UNORM_S8_UINT all the same.
VkFormat vk_choose_depth_format(bool d24s8_attachment, bool d32s8_attachment);
// Index into the 180-entry pipeline cache of (kind 0-2, blend 0-9, stencil 0-2, colour-write-off
// 0-1); -1 for a key outside those ranges.
int vk_pipeline_index(int kind, int blend, int stencil, int colour_write_off);

// The pool entry a staging request of `size` bytes reuses: the smallest idle one that is large
// enough, the lower entry on equal sizes; -1 when none.
struct VkStagingEntry;
int vk_pick_staging(const VkStagingEntry* pool, int entries, uint64_t size);
