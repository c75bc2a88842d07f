// The swapchain, the VRAM render targets, the vertex buffers and the order in which the drawing
// resources are built after the VRAM image exists.
#include <SDL3/SDL.h>

#include <cstring>

#include "render_vk/vk_backend.h"
#include "render_vk/vk_choice.h"

namespace {

// Logs and returns false, so a bool function can report and leave in one statement.
bool fail(const char* message) {
  vk_log(message);
  return false;
}

// When the override is set it replaces the driver query entirely, its own result included. `caps`
// is to be read only after a true result.
bool surface_caps(VkSurfaceCapabilitiesKHR* caps) {
  if (g_vk.surface_caps_override) return g_vk.surface_caps_override(caps);
  return g_vk.fn.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(g_vk.physical_device, g_vk.surface, caps) == VK_SUCCESS;
}

// The image itself and its device-local memory; `no_type` / `alloc_failed` name the failures.
bool make_image(VkFormat format, uint32_t width, uint32_t height, VkImageUsageFlags usage, VkImageRec* out,
                const char* create_failed, const char* no_type, const char* alloc_failed) {
  const VkEntryPoints& f = g_vk.fn;
  VkDevice dev = g_vk.device;
  VkImageCreateInfo ii{};
  ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = format;
  ii.extent = {width, height, 1};
  ii.mipLevels = 1;
  ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = usage;
  ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkImage image = VK_NULL_HANDLE;
  if (f.vkCreateImage(dev, &ii, nullptr, &image) != VK_SUCCESS) return fail(create_failed);
  // The handle goes into the record before memory is found, because nothing is released here on a
  // later failure: the half-filled record stays valid for vk_destroy_image, which skips null
  // members.
  out->image = image;
  out->layout = VK_IMAGE_LAYOUT_UNDEFINED;
  out->width = width;
  out->height = height;
  VkMemoryRequirements req{};
  f.vkGetImageMemoryRequirements(dev, image, &req);
  const int type = vk_memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (type < 0) return fail(no_type);
  VkMemoryAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = uint32_t(type);
  VkDeviceMemory memory = VK_NULL_HANDLE;
  if (f.vkAllocateMemory(dev, &ai, nullptr, &memory) != VK_SUCCESS) return fail(alloc_failed);
  out->memory = memory;
  // Memory has to be bound before make_view runs, since Vulkan creates views of ordinary images
  // only once they have backing memory.
  if (f.vkBindImageMemory(dev, image, memory, 0) != VK_SUCCESS) return fail(alloc_failed);
  return true;
}

// Needs an image that make_image completed. On failure `rec->view` is left as it was, and the
// image and its memory stay with the record.
bool make_view(VkImageRec* rec, VkFormat format, VkImageAspectFlags aspect, const char* failed) {
  VkImageViewCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  vi.image = rec->image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = format;
  // The range reads aspect, first mip, mip count, first layer, layer count: the single level and
  // layer that make_image creates.
  vi.subresourceRange = {aspect, 0, 1, 0, 1};
  VkImageView view = VK_NULL_HANDLE;
  if (g_vk.fn.vkCreateImageView(g_vk.device, &vi, nullptr, &view) != VK_SUCCESS) return fail(failed);
  rec->view = view;
  return true;
}

// Unmaps while the memory still exists, and destroys the buffer before freeing what backs it. The
// record is then reset, so a second call does nothing.
void destroy_vertex_buffer(VkMappedBuffer* vb) {
  const VkEntryPoints& f = g_vk.fn;
  if (vb->mapped) f.vkUnmapMemory(g_vk.device, vb->memory);
  if (vb->buffer) f.vkDestroyBuffer(g_vk.device, vb->buffer, nullptr);
  if (vb->memory) f.vkFreeMemory(g_vk.device, vb->memory, nullptr);
  *vb = VkMappedBuffer{};
}

}  // namespace

// ---- Swapchain -----------------------------------------------------------------------------------

namespace {
// True means that the attempt did not fail, not that a swapchain exists, so callers test
// `s.swapchain`. `log_failure` silences the messages for repeated attempts.
bool create_swapchain(bool log_failure) {
  VkBackendState& s = g_vk;
  const VkEntryPoints& f = s.fn;
  VkSurfaceCapabilitiesKHR caps{};
  if (!surface_caps(&caps)) {
    if (log_failure) vk_log("vkCreateSwapchainKHR failed");
    return false;
  }
  uint32_t nfmt = 16;
  VkSurfaceFormatKHR formats[16] = {};
  // Only negative results are errors. VK_INCOMPLETE is positive, so a surface offering 20 formats
  // still yields the first 16, while a real error hands an empty list to the choice.
  if (f.vkGetPhysicalDeviceSurfaceFormatsKHR(s.physical_device, s.surface, &nfmt, formats) < 0) nfmt = 0;
  const VkSurfaceFormatKHR format = vk_choose_surface_format(formats, nfmt);
  int ww = 0, wh = 0;
  // The size is asked in pixels, not window units, because the two differ on high-density
  // displays. Without a window both stay 0 and vk_choose_extent has only the capabilities to go
  // by.
  if (s.window) SDL_GetWindowSizeInPixels(s.window, &ww, &wh);
  const VkExtent2D extent = vk_choose_extent(caps, ww, wh);
  // Stored ahead of the zero-area exit, so the state describes the latest attempt even when no
  // swapchain comes out of it.
  s.swapchain_format = format.format;
  s.swapchain_color_space = format.colorSpace;
  s.swapchain_extent = extent;
  // A surface without area (a minimised window) gets no swapchain: no frame is shown until the
  // next attempt finds one.
  if (extent.width == 0 || extent.height == 0) return true;
  uint32_t nmodes = 8;
  VkPresentModeKHR modes[8] = {};
  if (f.vkGetPhysicalDeviceSurfacePresentModesKHR(s.physical_device, s.surface, &nmodes, modes) < 0) nmodes = 0;
  VkSwapchainCreateInfoKHR ci{};
  ci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
  ci.surface = s.surface;
  ci.minImageCount = vk_choose_image_count(caps);
  ci.imageFormat = format.format;
  ci.imageColorSpace = format.colorSpace;
  ci.imageExtent = extent;
  ci.imageArrayLayers = 1;
  // The images can be drawn to as colour attachments and can also be the target of transfer
  // commands.
  ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // Passing the current transform back means that the presentation engine applies no rotation of
  // its own.
  ci.preTransform = caps.currentTransform;
  ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  ci.presentMode = vk_choose_present_mode(s.present_mode_flag, modes, nmodes);
  ci.clipped = VK_TRUE;
  VkSwapchainKHR sc = VK_NULL_HANDLE;
  if (f.vkCreateSwapchainKHR(s.device, &ci, nullptr, &sc) != VK_SUCCESS) {
    if (log_failure) vk_log("vkCreateSwapchainKHR failed");
    return false;
  }
  // The handle is published only after creation succeeded, since vk_swapchain_ensure takes a
  // non-null value as ready to use.
  s.swapchain = sc;
  uint32_t n = kVkMaxSwapchainImages;
  if (f.vkGetSwapchainImagesKHR(s.device, sc, &n, s.swapchain_images) < 0) n = 0;
  // The count is held to the size of `swapchain_images`, so a loop over it cannot run past the
  // array.
  s.swapchain_image_count = n > uint32_t(kVkMaxSwapchainImages) ? kVkMaxSwapchainImages : n;
  return true;
}
}  // namespace

bool vk_create_swapchain() { return create_swapchain(true); }

// The images belong to the swapchain and go with it, so their handles are only forgotten. The null
// handle is what makes vk_swapchain_ensure build a new one. The GPU must have finished with the
// images before the call.
void vk_destroy_swapchain() {
  VkBackendState& s = g_vk;
  if (s.swapchain) s.fn.vkDestroySwapchainKHR(s.device, s.swapchain, nullptr);
  s.swapchain = VK_NULL_HANDLE;
  s.swapchain_image_count = 0;
  std::memset(s.swapchain_images, 0, sizeof s.swapchain_images);
}

// Returns true only when there is a swapchain to draw to. An existing one is returned at once,
// without checking whether the window has changed size, so a resize needs vk_destroy_swapchain
// first.
bool vk_swapchain_ensure() {
  static bool retry_failure_logged = false;
  VkBackendState& s = g_vk;
  if (!s.ready) return false;
  if (s.swapchain) return true;
  // Retried once per frame: a failure is logged the first time only.
  if (!create_swapchain(!retry_failure_logged)) retry_failure_logged = true;
  // Success re-arms the message, so a later run of failures is logged once again. An attempt on a
  // surface without area neither sets nor clears the flag.
  if (s.swapchain) retry_failure_logged = false;
  return s.swapchain != VK_NULL_HANDLE;
}

// ---- Images and buffers --------------------------------------------------------------------------

bool vk_create_image(VkFormat format, uint32_t width, uint32_t height, VkImageUsageFlags usage,
                     VkImageAspectFlags aspect, VkImageRec* out, bool want_view) {
  if (!make_image(format, width, height, usage, out, "image create failed", "image memory alloc failed",
                  "image memory alloc failed"))
    return false;
  // `aspect` matters only for the view. If the view fails, the image and memory remain in `out`
  // for vk_destroy_image.
  return !want_view || make_view(out, format, aspect, "image view failed");
}

// Releases in reverse order of creation: the view refers to the image and the image to the memory.
// Null members are skipped and the record is reset, so partly built records and repeated calls are
// fine. The GPU must no longer be using the image.
void vk_destroy_image(VkImageRec* rec) {
  const VkEntryPoints& f = g_vk.fn;
  if (rec->view) f.vkDestroyImageView(g_vk.device, rec->view, nullptr);
  if (rec->image) f.vkDestroyImage(g_vk.device, rec->image, nullptr);
  if (rec->memory) f.vkFreeMemory(g_vk.device, rec->memory, nullptr);
  *rec = VkImageRec{};
}

// Takes the lowest index that the resource allows and that has all the wanted properties. With
// `type_bits` 0b0110, where type 1 lacks a wanted flag and type 2 has them all, the result is 2;
// type 0 is not considered. Returns -1 when nothing fits.
int vk_memory_type(uint32_t type_bits, VkMemoryPropertyFlags want) {
  const VkPhysicalDeviceMemoryProperties& m = g_vk.memory_properties;
  // Vulkan has at most 32 memory types, so the shift stays within the 32-bit mask.
  for (uint32_t i = 0; i < m.memoryTypeCount; ++i)
    if ((type_bits & (1u << i)) && (m.memoryTypes[i].propertyFlags & want) == want) return int(i);
  return -1;
}

// Unlike make_image, releases its partial work itself: after a failure `out` is empty and the
// caller has nothing to destroy. `out` is overwritten first, so it must not still own a buffer.
// The memory stays mapped, and being coherent it needs no explicit flush after CPU writes.
VkMappedResult vk_create_mapped_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkMappedBuffer* out) {
  const VkEntryPoints& f = g_vk.fn;
  VkDevice dev = g_vk.device;
  *out = VkMappedBuffer{};
  VkBufferCreateInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  bi.size = size;
  bi.usage = usage;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkBuffer buffer = VK_NULL_HANDLE;
  if (f.vkCreateBuffer(dev, &bi, nullptr, &buffer) != VK_SUCCESS) return kVkMappedNoBuffer;
  VkMemoryRequirements req{};
  f.vkGetBufferMemoryRequirements(dev, buffer, &req);
  const int type =
      vk_memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  // An allocation larger than its whole heap is not asked of the driver.
  const VkPhysicalDeviceMemoryProperties& mp = g_vk.memory_properties;
  // The negative type has to be tested first, because the second half uses it as an index.
  if (type < 0 || req.size > mp.memoryHeaps[mp.memoryTypes[type].heapIndex].size) {
    f.vkDestroyBuffer(dev, buffer, nullptr);
    return kVkMappedNoMemory;
  }
  VkMemoryAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = uint32_t(type);
  VkDeviceMemory memory = VK_NULL_HANDLE;
  if (f.vkAllocateMemory(dev, &ai, nullptr, &memory) != VK_SUCCESS) {
    f.vkDestroyBuffer(dev, buffer, nullptr);
    return kVkMappedNoMemory;
  }
  void* mapped = nullptr;
  // A failed bind skips the mapping, so neither way into this branch leaves memory mapped and
  // there is nothing to unmap.
  if (f.vkBindBufferMemory(dev, buffer, memory, 0) != VK_SUCCESS ||
      f.vkMapMemory(dev, memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) {
    f.vkDestroyBuffer(dev, buffer, nullptr);
    f.vkFreeMemory(dev, memory, nullptr);
    return kVkMappedNoMemory;
  }
  *out = VkMappedBuffer{buffer, memory, mapped};
  return kVkMappedOk;
}

bool vk_create_vertex_buffer(VkDeviceSize size, VkMappedBuffer* out) {
  // Turns the detailed result into a log message and a bool; the default case covers a missing
  // memory type, an oversized request and failed allocation, binding or mapping.
  switch (vk_create_mapped_buffer(size, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, out)) {
    case kVkMappedOk: return true;
    case kVkMappedNoBuffer: return fail("vertex buffer failed");
    default: return fail("vertex buffer memory failed");
  }
}

// Must run before vk_create_pipelines, which adds the view and relies on the scale fixed here. The
// clear is only recorded, not submitted.
bool vk_create_vram_image() {
  VkBackendState& s = g_vk;
  // Held to 1 to 4: a setting of 0 gives 1 and 7 gives 4, for an image of 4096 by 2048. Sizes
  // elsewhere must come from `target_scale`, since `internal_scale` can lie outside that range.
  const uint32_t sc = uint32_t(s.internal_scale < 1 ? 1 : s.internal_scale > 4 ? 4 : s.internal_scale);
  s.target_scale = int(sc);
  if (!make_image(VK_FORMAT_R8G8B8A8_UNORM, 1024 * sc, 512 * sc,
                  VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                  &s.vram, "vram image create failed", "no device-local memory", "vram memory alloc failed"))
    return false;
  VkCommandBuffer cmd = vk_begin_commands();
  if (!cmd) return fail("vkAllocateCommandBuffers(work) failed");
  // A new image has an undefined layout, and a clear command requires a transfer destination (or
  // general) layout.
  vk_to_layout(cmd, &s.vram, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  const VkClearColorValue zero{};
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  s.fn.vkCmdClearColorImage(cmd, s.vram.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
  vk_to_layout(cmd, &s.vram, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  s.work_pending = true;
  return true;
}

namespace {
// The stages and access that a layout stands for, as the source or the destination of a barrier.
void layout_sync(VkImageLayout layout, VkPipelineStageFlags* stages, VkAccessFlags* access) {
  // The shader layouts name all commands because the layout alone does not tell which shader stage
  // reads or writes. The default covers the undefined layout, whose contents need no waiting for;
  // depth-stencil layouts have no case of their own.
  switch (layout) {
    case VK_IMAGE_LAYOUT_GENERAL:
      *stages = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
      *access = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
      break;
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
      *stages = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
      *access = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
      break;
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
      *stages = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
      *access = VK_ACCESS_SHADER_READ_BIT;
      break;
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
      *stages = VK_PIPELINE_STAGE_TRANSFER_BIT;
      *access = VK_ACCESS_TRANSFER_READ_BIT;
      break;
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
      *stages = VK_PIPELINE_STAGE_TRANSFER_BIT;
      *access = VK_ACCESS_TRANSFER_WRITE_BIT;
      break;
    default:
      *stages = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
      *access = 0;
      break;
  }
}
}  // namespace

void vk_to_layout(VkCommandBuffer cmd, VkImageRec* image, VkImageLayout layout) {
  // An image already in the layout gets no barrier, so two writes in the same layout are not
  // ordered by calling this between them.
  if (!cmd || !image->image || image->layout == layout) return;
  // A transition like this one may not be recorded inside the VRAM render pass. Coming after the
  // early return, it leaves an open pass alone when no transition is needed.
  vk_end_open_pass();
  VkPipelineStageFlags src_stages, dst_stages;
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  // From transfer destination to shader read, for example, the barrier makes transfer writes
  // visible to shader reads in all later commands.
  layout_sync(image->layout, &src_stages, &b.srcAccessMask);
  layout_sync(layout, &dst_stages, &b.dstAccessMask);
  // A first use (undefined) waits for nothing; as a destination "top of pipe" would order nothing.
  if (dst_stages == VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT) dst_stages = VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
  b.oldLayout = image->layout;
  b.newLayout = layout;
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image->image;
  // Colour aspect only: the depth-stencil image gets its layouts from vk_clear_depth_stencil
  // instead.
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  g_vk.fn.vkCmdPipelineBarrier(cmd, src_stages, dst_stages, 0, 0, nullptr, 0, nullptr, 1, &b);
  // The record follows the order of recording, not of execution, so command buffers must be
  // submitted in the order they were recorded.
  image->layout = layout;
}

// Must be called outside a render pass; unlike vk_to_layout it does not end one.
void vk_clear_depth_stencil(VkCommandBuffer cmd, VkImageRec* image) {
  const VkEntryPoints& f = g_vk.fn;
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  b.srcAccessMask = 0;
  b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  // The old contents may be discarded because the whole image is cleared next. The barrier waits
  // for no earlier use of the image, which suits the newly created one vk_create_pipelines passes.
  b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image->image;
  b.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
  f.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
  const VkClearDepthStencilValue clear{0.0f, 0};
  f.vkCmdClearDepthStencilImage(cmd, image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &clear, 1,
                                &b.subresourceRange);
  // The same barrier struct is reused with its image and range, now making the clear visible to
  // depth and stencil tests.
  b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  b.newLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  f.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &b);
  // Matches the initial layout of the second attachment in the VRAM render pass, which makes no
  // transition itself.
  image->layout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
}

// ---- The drawing resources -----------------------------------------------------------------------

bool vk_create_pipelines() {
  // Needs the image and scale from vk_create_vram_image. A failure returns at once and leaves what
  // was built in the state, for vk_destroy_render_targets to release its share;
  // `gpu_drawing_ready` is not set until everything exists.
  VkBackendState& s = g_vk;
  const VkEntryPoints& f = s.fn;
  const uint32_t sc = uint32_t(s.target_scale);
  // 1-2: the VRAM view and the raw mirror.
  if (!make_view(&s.vram, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, "vram image view failed")) return false;
  // Stays 1024 by 512 at every scale, because it holds the raw 16-bit words that vk_upload_dirty
  // copies in one texel per VRAM pixel.
  if (!vk_create_image(VK_FORMAT_R16_UINT, 1024, 512,
                       VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                           VK_IMAGE_USAGE_STORAGE_BIT,
                       VK_IMAGE_ASPECT_COLOR_BIT, &s.mirror, true))
    return false;
  // 3: the depth-stencil format.
  VkFormatProperties d24{}, d32{};
  // The optimal-tiling features are the ones that count, since make_image creates its images with
  // that tiling.
  f.vkGetPhysicalDeviceFormatProperties(s.physical_device, VK_FORMAT_D24_UNORM_S8_UINT, &d24);
  f.vkGetPhysicalDeviceFormatProperties(s.physical_device, VK_FORMAT_D32_SFLOAT_S8_UINT, &d32);
  s.depth_stencil_format =
      vk_choose_depth_format(d24.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT,
                             d32.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT);
  // 4: depth-stencil, scaled copy and native staging images.
  if (!vk_create_image(s.depth_stencil_format, 1024 * sc, 512 * sc,
                       VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                       VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, &s.depth_stencil, true) ||
      !vk_create_image(VK_FORMAT_R8G8B8A8_UNORM, 1024 * sc, 512 * sc,
                       VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                       &s.scaled_copy, true) ||
      !vk_create_image(VK_FORMAT_R8G8B8A8_UNORM, 1024, 512,
                       VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                       VK_IMAGE_ASPECT_COLOR_BIT, &s.native_staging, true))
    return false;
  // 5: first clears of the mirror and the depth-stencil image.
  VkCommandBuffer cmd = vk_begin_commands();
  if (!cmd) return fail("vkAllocateCommandBuffers(work) failed");
  const VkImageSubresourceRange colour{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  // The mirror ends in the shader-read layout, the same one vk_upload_dirty returns it to after
  // each copy.
  vk_to_layout(cmd, &s.mirror, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  const VkClearColorValue zero{};
  f.vkCmdClearColorImage(cmd, s.mirror.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &colour);
  vk_to_layout(cmd, &s.mirror, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  vk_clear_depth_stencil(cmd, &s.depth_stencil);
  s.work_pending = true;

  // 6: the VRAM render pass.
  VkAttachmentDescription att[2]{};
  att[0].format = VK_FORMAT_R8G8B8A8_UNORM;
  att[0].samples = VK_SAMPLE_COUNT_1_BIT;
  // Passes draw only parts of VRAM, such as the dirty rectangles of an upload, so the existing
  // pixels have to be loaded or the rest would be lost.
  att[0].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  att[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  att[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  att[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // Equal layouts mean that the pass changes nothing behind vk_to_layout's record. In return the
  // image must already be in this layout when the pass begins, as begin_blit_pass arranges.
  att[0].initialLayout = att[0].finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  att[1].format = s.depth_stencil_format;
  att[1].samples = VK_SAMPLE_COUNT_1_BIT;
  // Depth values do not survive from one pass to the next, while the stencil below is loaded and
  // stored and therefore persists.
  att[1].loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  att[1].storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  att[1].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  att[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
  att[1].initialLayout = att[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  // The numbers are positions in `att`, and the framebuffer's views must follow the same order:
  // colour 0, depth-stencil 1.
  const VkAttachmentReference colour_ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  const VkAttachmentReference ds_ref{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  VkSubpassDescription sub{};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sub.colorAttachmentCount = 1;
  sub.pColorAttachments = &colour_ref;
  sub.pDepthStencilAttachment = &ds_ref;
  VkRenderPassCreateInfo rpi{};
  rpi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  rpi.attachmentCount = 2;
  rpi.pAttachments = att;
  rpi.subpassCount = 1;
  rpi.pSubpasses = &sub;
  VkRenderPass rp = VK_NULL_HANDLE;
  if (f.vkCreateRenderPass(s.device, &rpi, nullptr, &rp) != VK_SUCCESS) return fail("render pass failed");
  s.vram_render_pass = rp;
  // 7: its framebuffer.
  const VkImageView views[2] = {s.vram.view, s.depth_stencil.view};
  VkFramebufferCreateInfo fbi{};
  fbi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  fbi.renderPass = rp;
  fbi.attachmentCount = 2;
  fbi.pAttachments = views;
  // Matches the scaled size of both attachments: 2048 by 1024 at scale 2.
  fbi.width = 1024 * sc;
  fbi.height = 512 * sc;
  fbi.layers = 1;
  VkFramebuffer fb = VK_NULL_HANDLE;
  if (f.vkCreateFramebuffer(s.device, &fbi, nullptr, &fb) != VK_SUCCESS) return fail("framebuffer failed");
  s.vram_framebuffer = fb;
  // 8: sampler, descriptors, layouts, shader modules, pack pipeline.
  if (!vk_create_pipeline_objects()) return false;
  // 9: the vertex buffers, untextured first.
  if (!vk_create_vertex_buffer(VkDeviceSize(kVkUntexturedVertices) * kVkUntexturedStride, &s.vertex_untextured) ||
      !vk_create_vertex_buffer(VkDeviceSize(kVkTexturedVertices) * kVkTexturedStride, &s.vertex_textured))
    return false;
  // 10-11: run the first clears, then copy the CPU-side VRAM in before the first draw.
  vk_submit_wait();
  // Has to be set before the upload, which returns without doing anything while it is false.
  s.gpu_drawing_ready = true;
  // The bounds are inclusive, so these cover the whole of VRAM. If staging memory is short the
  // area stays pending for a later upload, and setup still counts as successful.
  vk_mark_dirty(0, 0, 1023, 511);
  vk_upload_dirty();
  return true;
}

// Also serves a setup that stopped halfway and may be called twice, as absent objects are skipped.
// The GPU must be idle. What vk_create_pipeline_objects made is not released here.
void vk_destroy_render_targets() {
  VkBackendState& s = g_vk;
  const VkEntryPoints& f = s.fn;
  // The framebuffer goes before the image views it was built from, which vk_destroy_image destroys
  // further down.
  if (s.vram_framebuffer) f.vkDestroyFramebuffer(s.device, s.vram_framebuffer, nullptr);
  if (s.vram_render_pass) f.vkDestroyRenderPass(s.device, s.vram_render_pass, nullptr);
  s.vram_framebuffer = VK_NULL_HANDLE;
  s.vram_render_pass = VK_NULL_HANDLE;
  destroy_vertex_buffer(&s.vertex_untextured);
  destroy_vertex_buffer(&s.vertex_textured);
  vk_destroy_image(&s.vram);
  vk_destroy_image(&s.mirror);
  vk_destroy_image(&s.depth_stencil);
  vk_destroy_image(&s.scaled_copy);
  vk_destroy_image(&s.native_staging);
  // With the flag down vk_upload_dirty does nothing, and vk_mark_dirty keeps collecting areas,
  // merging a full list into one bounding rectangle.
  s.gpu_drawing_ready = false;
}
