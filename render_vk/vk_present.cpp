// Presentation: one swapchain image per guest frame from a VRAM rectangle, a wide buffer, a frame
// composed on the CPU or nothing, fitted to the display aspect, with the on-screen layer's
// canvases on top; and the frame-timing ring the debug server reads.
#include <SDL3/SDL.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "render_vk/spirv/present_frag.h"
#include "render_vk/spirv/present_vert.h"
#include "render_vk/vk_backend.h"

namespace {

using Clock = std::chrono::steady_clock;
// The clock is monotonic, so the difference cannot go negative when the system time is changed;
// the result is cut to 32 bits.
uint32_t micros_since(Clock::time_point t0) {
  return uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
}

// Where the last picture went, in swapchain pixels with x1 and y1 exclusive. The present functions
// set it once they have an image, so a frame skipped by acquire leaves the previous value;
// vk_present_clear sets it to all zeros.
VkDestRect s_last_destination{0, 0, 0, 0};

// Set when the swapchain no longer matches the window: the window's size changed, or acquisition
// or presentation answered suboptimal or out of date. The next acquisition makes it again first.
std::atomic<bool> s_swapchain_stale{false};

// SDL may call an event watch on a thread other than the one that presents, so this touches no
// Vulkan object: it raises the atomic flag, and acquire does the rebuilding at the start of the
// next frame.
bool on_window_event(void*, SDL_Event* e) {
  if (e->type == SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED && g_vk.window &&
      e->window.windowID == SDL_GetWindowID(g_vk.window))
    s_swapchain_stale.store(true);
  // SDL ignores the result of an event watch; the event stays in the queue either way.
  return true;
}

// Gives a null handle when creation fails; the callers store the result as it is.
VkSemaphore new_semaphore() {
  VkSemaphoreCreateInfo sci{};
  sci.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  VkSemaphore sem = VK_NULL_HANDLE;
  return g_vk.fn.vkCreateSemaphore(g_vk.device, &sci, nullptr, &sem) == VK_SUCCESS ? sem : VK_NULL_HANDLE;
}

// The swapchain made again for the surface as it is now, once the device is idle. The frame
// semaphores are made again too: a present the swapchain refused may leave its wait undone, and
// the semaphore would still be signalled at its next use.
void rebuild_swapchain() {
  VkBackendState& s = g_vk;
  const VkEntryPoints& f = s.fn;
  // Lowered before the work starts, so a size change that arrives during the rebuild raises it
  // again and is not lost.
  s_swapchain_stale.store(false);
  f.vkDeviceWaitIdle(s.device);
  // The framebuffers and views refer to the swapchain's images and must go before it. The pipeline
  // and render pass go too, because the new swapchain may have another format; present_pass makes
  // them all again when next needed.
  vk_destroy_present_targets();
  vk_destroy_swapchain();
  for (int i = 0; i < kVkFrameSlots; ++i) {
    for (VkSemaphore* sem : {&s.image_available[i], &s.render_finished[i]}) {
      if (*sem) f.vkDestroySemaphore(s.device, *sem, nullptr);
      *sem = new_semaphore();
    }
  }
  // The outcome is not returned: acquire looks at s.swapchain, or asks vk_swapchain_ensure, before
  // it uses the swapchain.
  vk_create_swapchain();
}

// What acquire hands to the recording functions. slot picks the objects owned per frame in flight
// (command buffer, fence, semaphores, descriptor set) and index those owned per swapchain image
// (view, framebuffer). The two advance independently: slot 0 may well receive image 2.
struct Frame {
  VkCommandBuffer cmd;
  VkImage image;
  uint32_t index;
  int slot;
};

// Readies the slot's command buffer and a swapchain image. After true the buffer is recording and
// the slot's fence is unsignalled, so the caller must go on to finish_frame; otherwise the next
// wait for that fence would never end. After false nothing was recorded and the caller drops the
// frame.
bool acquire(Frame* out) {
  VkBackendState& s = g_vk;
  const VkEntryPoints& f = s.fn;
  if (s.swapchain && s_swapchain_stale.load()) rebuild_swapchain();
  if (!vk_swapchain_ensure()) return false;
  // Slots alternate with the number of frames presented: counter 4 gives slot 0, counter 5 gives
  // slot 1. finish_frame advances the counter, so a skipped frame leaves the slot to the next
  // attempt.
  const int slot = int(s.present_counter & 1);
  // Until this fence is signalled the GPU may still be executing the slot's command buffer and
  // reading its descriptor set, both of which are about to be rewritten.
  f.vkWaitForFences(s.device, 1, &s.frame_fence[slot], VK_TRUE, UINT64_MAX);
  // Started after the fence wait, so acquire_us covers the acquisition and a rebuild it provokes,
  // but not the time spent waiting for an older frame.
  const auto t0 = Clock::now();
  uint32_t index = 0;
  VkResult r =
      f.vkAcquireNextImageKHR(s.device, s.swapchain, UINT64_MAX, s.image_available[slot], VK_NULL_HANDLE, &index);
  if (r == VK_ERROR_OUT_OF_DATE_KHR) {
    // Nothing was acquired: the swapchain is made again and asked once more.
    rebuild_swapchain();
    // The semaphore is read from the array again because rebuild_swapchain has replaced it.
    // Without a swapchain the result counts as out of date. One retry is made per frame; if that
    // fails too, the flag leaves the matter to the next frame.
    r = s.swapchain ? f.vkAcquireNextImageKHR(s.device, s.swapchain, UINT64_MAX, s.image_available[slot],
                                              VK_NULL_HANDLE, &index)
                    : VK_ERROR_OUT_OF_DATE_KHR;
    if (r == VK_ERROR_OUT_OF_DATE_KHR) s_swapchain_stale.store(true);
  }
  s.timing.acquire_us += micros_since(t0);
  // A suboptimal image was acquired and its semaphore signalled: it is shown, and the swapchain is
  // made again before the next frame.
  if (r == VK_SUBOPTIMAL_KHR) s_swapchain_stale.store(true);
  if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) return false;
  if (index >= s.swapchain_image_count || index >= uint32_t(kVkMaxSwapchainImages)) {
    // An image this back end cannot address: the swapchain is made again and the frame skipped.
    // The image-available semaphore was signalled for it, so it is replaced as well.
    vk_log("swapchain image index out of range; the swapchain is re-created");
    f.vkDeviceWaitIdle(s.device);
    vk_destroy_present_targets();
    vk_destroy_swapchain();
    f.vkDestroySemaphore(s.device, s.image_available[slot], nullptr);
    s.image_available[slot] = new_semaphore();
    return false;
  }
  // Reset only now that the frame is certain to go ahead. On the earlier returns the fence stays
  // signalled, and the next wait for it passes at once.
  f.vkResetFences(s.device, 1, &s.frame_fence[slot]);
  VkCommandBuffer cmd = s.frame_cmd[slot];
  f.vkResetCommandBuffer(cmd, 0);
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  f.vkBeginCommandBuffer(cmd, &bi);
  *out = Frame{cmd, s.swapchain_images[index], index, slot};
  return true;
}

// Records a layout change and memory dependency for a colour image with one mip level and one
// layer. No layout is tracked here, unlike the images passed to vk_to_layout, so the caller must
// name the layout the image really has; UNDEFINED as the old layout discards its contents.
void swapchain_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                       VkPipelineStageFlags src, VkPipelineStageFlags dst, VkAccessFlags src_access,
                       VkAccessFlags dst_access) {
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  b.srcAccessMask = src_access;
  b.dstAccessMask = dst_access;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  g_vk.fn.vkCmdPipelineBarrier(cmd, src, dst, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// The swapchain image from undefined to transfer destination, cleared to opaque black.
void clear_swapchain_image(const Frame& fr) {
  // The old contents may be discarded because the clear covers the whole image. This also works
  // after present_pass has returned false, since that function gives up before it records
  // anything.
  swapchain_barrier(fr.cmd, fr.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                    VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                    VK_ACCESS_TRANSFER_WRITE_BIT);
  const VkClearColorValue black{{0, 0, 0, 1}};
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  g_vk.fn.vkCmdClearColorImage(fr.cmd, fr.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
}

// Scales a source rectangle into d. The source must already be in the transfer source layout and
// the swapchain image in the transfer destination layout, which clear_swapchain_image provides.
// Second corners are exclusive, and source coordinates are texels of the real image, so scaled
// images need scaled coordinates.
void blit_to(const Frame& fr, VkImage src, int sx0, int sy0, int sx1, int sy1, const VkDestRect& d, bool linear) {
  VkImageBlit b{};
  b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  b.srcOffsets[0] = {sx0, sy0, 0};
  b.srcOffsets[1] = {sx1, sy1, 1};
  b.dstOffsets[0] = {d.x0, d.y0, 0};
  b.dstOffsets[1] = {d.x1, d.y1, 1};
  g_vk.fn.vkCmdBlitImage(fr.cmd, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, fr.image,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST);
}

// Latches the failure: with present_failed set, present_pass returns false at its first test, so
// creation is not tried and logged again each frame, and the callers use clear and blit instead.
// The result is false so that present_pass can return it directly.
bool pass_failed(const char*) {
  vk_log("present pass unavailable, using blit");
  g_vk.present_failed = true;
  return false;
}

// Writes the handle only on success. Clamping makes a coordinate beyond the image repeat the edge
// texel instead of wrapping round to the opposite side.
bool make_sampler(VkFilter filter, VkSampler* out) {
  VkSamplerCreateInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  si.magFilter = si.minFilter = filter;
  si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  VkSampler sm = VK_NULL_HANDLE;
  if (g_vk.fn.vkCreateSampler(g_vk.device, &si, nullptr, &sm) != VK_SUCCESS) return false;
  *out = sm;
  return true;
}

// The objects that live until shutdown: modules, samplers, set layout, pool, sets, pipeline layout.
bool create_present_objects() {
  // Each handle goes into the shared state as soon as it exists, so after a failure halfway
  // vk_destroy_present_objects still finds and frees what was made.
  VkBackendState& s = g_vk;
  const VkEntryPoints& f = s.fn;
  s.present_vert = vk_make_shader_module(kSpirv_present_vert, sizeof kSpirv_present_vert);
  s.present_frag = vk_make_shader_module(kSpirv_present_frag, sizeof kSpirv_present_frag);
  if (!s.present_vert || !s.present_frag) return false;
  if (!make_sampler(VK_FILTER_NEAREST, &s.present_nearest) || !make_sampler(VK_FILTER_LINEAR, &s.present_linear))
    return false;
  const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                             VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo li{};
  li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  li.bindingCount = 1;
  li.pBindings = &binding;
  VkDescriptorSetLayout dsl = VK_NULL_HANDLE;
  if (f.vkCreateDescriptorSetLayout(s.device, &li, nullptr, &dsl) != VK_SUCCESS) return false;
  s.present_dsl = dsl;
  // Two sets, one per frame slot: a set must not be updated while a frame in flight still reads
  // it, and present_pass rewrites its set each frame.
  const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2};
  VkDescriptorPoolCreateInfo pi{};
  pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pi.maxSets = 2;
  pi.poolSizeCount = 1;
  pi.pPoolSizes = &size;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  if (f.vkCreateDescriptorPool(s.device, &pi, nullptr, &pool) != VK_SUCCESS) return false;
  s.present_pool = pool;
  const VkDescriptorSetLayout layouts[2] = {dsl, dsl};
  VkDescriptorSetAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  ai.descriptorPool = pool;
  ai.descriptorSetCount = 2;
  ai.pSetLayouts = layouts;
  VkDescriptorSet sets[2] = {};
  if (f.vkAllocateDescriptorSets(s.device, &ai, sets) != VK_SUCCESS) return false;
  s.present_sets[0] = sets[0];
  s.present_sets[1] = sets[1];
  // Sixteen bytes hold the four floats of the source rectangle in texture coordinates: left, top,
  // right, bottom. present_pass pushes the same range.
  const VkPushConstantRange range{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16};
  VkPipelineLayoutCreateInfo pli{};
  pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  pli.setLayoutCount = 1;
  pli.pSetLayouts = &s.present_dsl;
  pli.pushConstantRangeCount = 1;
  pli.pPushConstantRanges = &range;
  VkPipelineLayout pl = VK_NULL_HANDLE;
  if (f.vkCreatePipelineLayout(s.device, &pli, nullptr, &pl) != VK_SUCCESS) return false;
  // Stored last on purpose: present_pass takes a non-null layout as the sign that everything in
  // this function has been created.
  s.present_layout = pl;
  return true;
}

// The render pass and pipeline for the current swapchain format.
bool create_present_pipeline() {
  VkBackendState& s = g_vk;
  const VkEntryPoints& f = s.fn;
  VkAttachmentDescription att{};
  att.format = s.swapchain_format;
  att.samples = VK_SAMPLE_COUNT_1_BIT;
  // The clear covers the whole render area, which turns the bars around the picture black without
  // a separate clear command.
  att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  att.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  // Leaves the image in the layout that the clear-and-blit route also ends in, so draw_canvases
  // and finish_frame need not know which route drew the picture.
  att.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  const VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription sub{};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sub.colorAttachmentCount = 1;
  sub.pColorAttachments = &ref;
  VkSubpassDependency deps[2]{};
  deps[0].srcSubpass = VK_SUBPASS_EXTERNAL;
  deps[0].dstSubpass = 0;
  // finish_frame makes the submission wait for the acquired image at this same stage. Starting the
  // dependency here keeps the change from the undefined layout behind that wait, so the image is
  // not touched before it has been handed over.
  deps[0].srcStageMask = deps[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  deps[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  deps[1].srcSubpass = 0;
  deps[1].dstSubpass = VK_SUBPASS_EXTERNAL;
  deps[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  // Makes the picture's colour writes complete and visible to the transfer work that follows,
  // which is the canvas blits and the final barrier.
  deps[1].dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
  deps[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  deps[1].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  VkRenderPassCreateInfo rpi{};
  rpi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  rpi.attachmentCount = 1;
  rpi.pAttachments = &att;
  rpi.subpassCount = 1;
  rpi.pSubpasses = &sub;
  rpi.dependencyCount = 2;
  rpi.pDependencies = deps;
  VkRenderPass rp = VK_NULL_HANDLE;
  if (f.vkCreateRenderPass(s.device, &rpi, nullptr, &rp) != VK_SUCCESS) return false;
  // Kept before the pipeline is attempted, so vk_destroy_present_targets can free it even if the
  // pipeline fails.
  s.present_pass = rp;

  VkPipelineShaderStageCreateInfo stages[2]{};
  for (auto& st : stages) {
    st.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    st.pName = "main";
  }
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = s.present_vert;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = s.present_frag;
  // No bindings or attributes: the vertex shader receives no vertex data and has to derive its
  // three positions by itself.
  VkPipelineVertexInputStateCreateInfo vin{};
  vin.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  // Blending stays off through the zero initialisation, so the picture replaces the black beneath
  // it whatever its alpha.
  VkPipelineColorBlendAttachmentState cba{};
  cba.colorWriteMask =
      VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  VkPipelineColorBlendStateCreateInfo cb{};
  cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  cb.attachmentCount = 1;
  cb.pAttachments = &cba;
  // Viewport and scissor are set while recording, so a new destination rectangle does not need a
  // new pipeline.
  const VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  const VkPipeline p = vk_create_pipeline(stages, vin, nullptr, cb, dyn, 2, s.present_layout, rp);
  if (!p) return false;
  s.present_pipeline = p;
  return true;
}

// Draws the part of source given by uv into d, with black around it. The source must be in the
// shader-read layout. Each failure returns before the first command is recorded, which lets the
// caller fall back to clear and blit in the same command buffer.
bool present_pass(const Frame& fr, VkImageView source, bool linear, const VkDestRect& d, const float uv[4]) {
  VkBackendState& s = g_vk;
  const VkEntryPoints& f = s.fn;
  if (s.present_failed) return false;
  if (!s.present_layout && !create_present_objects()) return pass_failed("objects");
  if (!s.present_pipeline && !create_present_pipeline()) return pass_failed("pipeline");
  // From here on a failure does not set present_failed, so the pass is tried again on the next
  // frame.
  if (fr.index > 7 || fr.index >= s.swapchain_image_count) return false;
  // Made the first time an image comes up and kept until vk_destroy_present_targets. A view can
  // already exist without its framebuffer when an earlier frame got that far and then failed, and
  // it is reused.
  if (!s.present_framebuffers[fr.index]) {
    if (!s.present_views[fr.index]) {
      VkImageViewCreateInfo vi{};
      vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
      vi.image = fr.image;
      vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
      vi.format = s.swapchain_format;
      vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      VkImageView view = VK_NULL_HANDLE;
      if (f.vkCreateImageView(s.device, &vi, nullptr, &view) != VK_SUCCESS) return false;
      s.present_views[fr.index] = view;
    }
    VkFramebufferCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    fi.renderPass = s.present_pass;
    fi.attachmentCount = 1;
    fi.pAttachments = &s.present_views[fr.index];
    fi.width = s.swapchain_extent.width;
    fi.height = s.swapchain_extent.height;
    fi.layers = 1;
    VkFramebuffer fb = VK_NULL_HANDLE;
    if (f.vkCreateFramebuffer(s.device, &fi, nullptr, &fb) != VK_SUCCESS) return false;
    s.present_framebuffers[fr.index] = fb;
  }
  const VkDescriptorImageInfo info{linear ? s.present_linear : s.present_nearest, source,
                                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet w{};
  w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  // The set of this slot may be rewritten because acquire has waited for the slot's fence; the
  // other slot's set may still be in use.
  w.dstSet = s.present_sets[fr.slot];
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  w.pImageInfo = &info;
  f.vkUpdateDescriptorSets(s.device, 1, &w, 0, nullptr);
  const VkClearValue clear{{{0, 0, 0, 1}}};
  VkRenderPassBeginInfo rb{};
  rb.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  rb.renderPass = s.present_pass;
  rb.framebuffer = s.present_framebuffers[fr.index];
  rb.renderArea = {{0, 0}, s.swapchain_extent};
  rb.clearValueCount = 1;
  rb.pClearValues = &clear;
  f.vkCmdBeginRenderPass(fr.cmd, &rb, VK_SUBPASS_CONTENTS_INLINE);
  // The viewport places the picture, while the clear above ignores it. With a 1920x1080 window and
  // a 4:3 picture, d is 240,0 to 1680,1080, which gives a viewport of 1440x1080 at x 240 and black
  // bars of 240 pixels on either side.
  const VkViewport vp{float(d.x0), float(d.y0), float(d.x1 - d.x0), float(d.y1 - d.y0), 0, 1};
  const VkRect2D sc{{d.x0, d.y0}, {uint32_t(d.x1 - d.x0), uint32_t(d.y1 - d.y0)}};
  f.vkCmdSetViewport(fr.cmd, 0, 1, &vp);
  f.vkCmdSetScissor(fr.cmd, 0, 1, &sc);
  f.vkCmdBindPipeline(fr.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, s.present_pipeline);
  f.vkCmdBindDescriptorSets(fr.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, s.present_layout, 0, 1, &s.present_sets[fr.slot],
                            0, nullptr);
  f.vkCmdPushConstants(fr.cmd, s.present_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16, uv);
  f.vkCmdDraw(fr.cmd, 3, 1, 0, 0);
  f.vkCmdEndRenderPass(fr.cmd);
  return true;
}

// The on-screen layer's canvases over the picture: copied into the canvas image one below the
// other, then each blitted into its rectangle with the nearest texel (the OpenGL presenter draws
// them the same way, unblended). Nothing is drawn when a buffer or the image cannot be had.
void draw_canvases(const Frame& fr, int W, int H) {
  VkBackendState& s = g_vk;
  const VkEntryPoints& f = s.fn;
  // Zero-initialised, so entries that the source leaves alone have no pixels and are passed over
  // by the tests below.
  VkCanvas canvases[4] = {};
  if (s.canvas_source) s.canvas_source(W, H, canvases);
  uint64_t total = 0;
  uint32_t atlas_w = 0, atlas_h = 0;
  for (const VkCanvas& c : canvases)
    if (c.pixels && c.width > 0 && c.height > 0) {
      // Canvases are stacked: the image needs the greatest width and the sum of the heights. For
      // 320x240 and 200x50 that is 320x290, with 307200 + 40000 = 347200 bytes of staging. The sum
      // is kept in 64 bits so that large sizes do not overflow it.
      total += uint64_t(c.width) * uint64_t(c.height) * 4;
      atlas_w = uint32_t(c.width) > atlas_w ? uint32_t(c.width) : atlas_w;
      atlas_h += uint32_t(c.height);
    }
  // Without a usable canvas the frame avoids the wait below, which otherwise gives up the overlap
  // between the two frame slots.
  if (!total) return;
  // The previous frame may still read the staging buffer and the canvas image.
  f.vkWaitForFences(s.device, 1, &s.frame_fence[fr.slot ^ 1], VK_TRUE, UINT64_MAX);
  // The buffer grows and is not shrunk. Its record is emptied before the new one is requested, so
  // a failure leaves capacity 0 and the next frame with canvases tries again.
  if (s.canvas_capacity < total) {
    if (s.canvas_staging.buffer) vk_destroy_host_buffer(s.canvas_staging.buffer, s.canvas_staging.memory);
    s.canvas_staging = VkMappedBuffer{};
    s.canvas_capacity = 0;
    if (vk_create_mapped_buffer(total, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &s.canvas_staging) != kVkMappedOk) return;
    s.canvas_capacity = total;
  }
  // Grows in one direction without shrinking in the other: after 320x290, a need for 200x400 gives
  // 320x400. Canvas sets that alternate between two shapes therefore do not cause a new image
  // every frame.
  if (s.canvas_image.width < atlas_w || s.canvas_image.height < atlas_h) {
    const uint32_t w = atlas_w > s.canvas_image.width ? atlas_w : s.canvas_image.width;
    const uint32_t h = atlas_h > s.canvas_image.height ? atlas_h : s.canvas_image.height;
    vk_destroy_image(&s.canvas_image);
    if (!vk_create_image(VK_FORMAT_B8G8R8A8_UNORM, w, h, VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                         VK_IMAGE_ASPECT_COLOR_BIT, &s.canvas_image, false))
      return;
  }
  VkBufferImageCopy regions[4]{};
  // regions is packed and counted by n, whereas rows is indexed by canvas number, since the blit
  // loop below walks the canvases again and must find the row of each.
  int rows[4] = {}, n = 0;
  uint64_t offset = 0;
  int row = 0;
  for (int i = 0; i < 4; ++i) {
    const VkCanvas& c = canvases[i];
    if (!c.pixels || c.width <= 0 || c.height <= 0) continue;
    const size_t bytes = size_t(c.width) * size_t(c.height) * 4;
    std::memcpy(static_cast<uint8_t*>(s.canvas_staging.mapped) + offset, c.pixels, bytes);
    VkBufferImageCopy& r = regions[n];
    // The row length and image height fields stay zero, which tells Vulkan that the rows are
    // tightly packed, matching the plain memcpy above.
    r.bufferOffset = offset;
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageOffset = {0, row, 0};
    r.imageExtent = {uint32_t(c.width), uint32_t(c.height), 1};
    rows[i] = row;
    row += c.height;
    offset += bytes;
    ++n;
  }
  vk_to_layout(fr.cmd, &s.canvas_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  // n is at least 1 here, because a total of zero has already returned; Vulkan does not allow a
  // copy with no regions.
  f.vkCmdCopyBufferToImage(fr.cmd, s.canvas_staging.buffer, s.canvas_image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           uint32_t(n), regions);
  vk_to_layout(fr.cmd, &s.canvas_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  // The picture was written by a clear, a blit or the present pass: those writes come first.
  swapchain_barrier(fr.cmd, fr.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                    VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                    VK_ACCESS_TRANSFER_WRITE_BIT);
  for (int i = 0; i < 4; ++i) {
    const VkCanvas& c = canvases[i];
    // The target size is tested here and not when copying: it is a divisor below, and a canvas
    // with an empty target has merely been copied without being shown.
    if (!c.pixels || c.width <= 0 || c.height <= 0 || c.target_width <= 0 || c.target_height <= 0) continue;
    // Cut at the image edges: the whole canvas goes into what is left of its rectangle at the right
    // and bottom, as the OpenGL presenter's viewport does; rows or columns above or left of the
    // image are dropped.
    const VkCanvasCopy cc = vk_canvas_clip(W, H, c.target_width, c.target_height, c.x, c.y);
    if (cc.width <= 0 || cc.height <= 0) continue;
    // src_x and src_y count pixels of the target rectangle and are scaled back to canvas texels. A
    // canvas 320 wide shown 640 wide at x -100 loses 100 target pixels, so reading starts at 100 *
    // 320 / 640 = 50.
    const int sx = int(int64_t(cc.src_x) * c.width / c.target_width);
    const int sy = int(int64_t(cc.src_y) * c.height / c.target_height);
    if (sx >= c.width || sy >= c.height) continue;
    VkImageBlit b{};
    b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // The row offset selects this canvas within the stacked image.
    b.srcOffsets[0] = {sx, rows[i] + sy, 0};
    b.srcOffsets[1] = {c.width, rows[i] + c.height, 1};
    b.dstOffsets[0] = {cc.x, cc.y, 0};
    b.dstOffsets[1] = {cc.x + cc.width, cc.y + cc.height, 1};
    f.vkCmdBlitImage(fr.cmd, s.canvas_image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, fr.image,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, VK_FILTER_NEAREST);
  }
}

// Draws the on-screen layer's canvases (when it has any) and presents the image.
void finish_frame(const Frame& fr) {
  // Expects the swapchain image in the transfer destination layout with the picture already
  // recorded. It closes the command buffer, submits it, queues the present and moves on to the
  // other slot, so it must run exactly once for each successful acquire.
  VkBackendState& s = g_vk;
  const VkEntryPoints& f = s.fn;
  const int W = int(s.swapchain_extent.width), H = int(s.swapchain_extent.height);
  draw_canvases(fr, W, H);
  // Presentation requires this layout. No destination access is named because the semaphore
  // signalled by the submission makes the writes visible to the presentation.
  swapchain_barrier(fr.cmd, fr.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                    VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                    0);
  f.vkEndCommandBuffer(fr.cmd);
  // The image is first touched either by the transfer clear or by the render pass, depending on
  // the route. Both stages must wait for the image to be available; earlier stages may start
  // before that.
  const VkPipelineStageFlags wait_stage =
      VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.waitSemaphoreCount = 1;
  si.pWaitSemaphores = &s.image_available[fr.slot];
  si.pWaitDstStageMask = &wait_stage;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &fr.cmd;
  si.signalSemaphoreCount = 1;
  si.pSignalSemaphores = &s.render_finished[fr.slot];
  // The fence is signalled when the GPU has finished this frame; acquire waits for it when the
  // slot comes round again.
  f.vkQueueSubmit(s.queue, 1, &si, s.frame_fence[fr.slot]);
  const auto t0 = Clock::now();
  VkPresentInfoKHR pi{};
  pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
  pi.waitSemaphoreCount = 1;
  pi.pWaitSemaphores = &s.render_finished[fr.slot];
  pi.swapchainCount = 1;
  pi.pSwapchains = &s.swapchain;
  pi.pImageIndices = &fr.index;
  const VkResult r = f.vkQueuePresentKHR(s.queue, &pi);
  // A suboptimal present still showed the image, so it is reported as a success below and the
  // rebuild is left to the next acquire.
  if (r == VK_SUBOPTIMAL_KHR || r == VK_ERROR_OUT_OF_DATE_KHR) s_swapchain_stale.store(true);
  if (s.present_report) s.present_report(r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR, W, H);
  s.timing.present_us += micros_since(t0);
  ++s.present_counter;
}

// Files the running record in the ring and starts an empty one. It comes after finish_frame so
// that present_us is included. A frame that acquire skipped does not get here, so its counts and
// times run on into the next record.
void close_timing() {
  VkBackendState& s = g_vk;
  s.timing.f = s.ring_count;
  s.timing.qpc = SDL_GetPerformanceCounter();
  // ring_count is not wrapped; the remainder picks the entry, overwriting the oldest once the ring
  // is full, and vk_timing_json works out the newest records from the full count.
  s.ring[s.ring_count % kVkTimingRing] = s.timing;
  ++s.ring_count;
  s.timing = VkFrameTiming{};
}

// Called before a frame is recorded, so that the drawing a picture depends on is finished on the
// GPU. The flush comes first because what it records has to be in the one-shot buffer that
// vk_submit_wait submits.
void drain() {
  vk_flush_both();
  vk_submit_wait();
}

}  // namespace

// Tries the full width first and falls back to the full height if the result is too tall. 800x800
// at 4:3 gives h 600 and the rectangle 0,100 to 800,700; 1920x1080 gives h 1440, too tall, so p is
// 1440 and the picture starts at x 240. Products are taken in 64 bits; num and den must not be
// zero.
VkDestRect vk_aspect_fit(int W, int H, int num, int den) {
  const int h = int(int64_t(den) * W / num);
  if (H < h) {
    const int p = int(int64_t(num) * H / den);
    const int x0 = (W - p) / 2;
    return VkDestRect{x0, 0, p + x0, H};
  }
  const int y0 = (H - h) / 2;
  return VkDestRect{0, y0, W, h + y0};
}

// Right and bottom are cut first, then left and top. In a 640x480 image, a 200x100 target at
// -50,430 first becomes 200x50, then loses 50 columns: the result is 150x50 at 0,430 with src_x
// 50. The source offsets are in target pixels, which draw_canvases converts.
VkCanvasCopy vk_canvas_clip(int W, int H, int w, int h, int x, int y) {
  VkCanvasCopy c{x, y, x + w > W ? W - x : w, y + h > H ? H - y : h, 0, 0};
  // A canvas that starts above or left of the image loses the rows and columns outside it.
  if (c.y < 0) {
    c.src_y = -c.y;
    c.height += c.y;
    c.y = 0;
  }
  if (c.x < 0) {
    c.src_x = -c.x;
    c.width += c.x;
    c.x = 0;
  }
  // A rectangle wholly outside comes out negative, for example 640 - 700 = -60, and is turned into
  // an empty one that the caller skips.
  if (c.width < 0) c.width = 0;
  if (c.height < 0) c.height = 0;
  return c;
}

VkDestRect vk_last_destination() { return s_last_destination; }

void vk_watch_window_size(bool on) {
  if (on) {
    // Cleared before the watch is installed, so a size change reported right after that is kept.
    s_swapchain_stale.store(false);
    SDL_AddEventWatch(on_window_event, nullptr);
  } else {
    // SDL finds the watch by the same function and user pointer it was added with.
    SDL_RemoveEventWatch(on_window_event, nullptr);
  }
}

bool vk_swapchain_stale() { return s_swapchain_stale.load(); }

// Shows a VRAM rectangle given in unscaled 1024x512 coordinates. False means the back end was not
// ready and nothing was done; a frame skipped because no image could be acquired still returns
// true.
bool vk_present_display(int x, int y, int width, int height, bool linear, bool force_4_3) {
  VkBackendState& s = g_vk;
  if (!s.ready || !s.gpu_drawing_ready) return false;
  // Changes to the CPU-side VRAM go to the image before the drain, so the finished picture
  // includes them.
  vk_upload_dirty();
  drain();
  Frame fr;
  if (!acquire(&fr)) return true;
  const int W = int(s.swapchain_extent.width), H = int(s.swapchain_extent.height);
  const VkDestRect d = vk_aspect_fit(W, H, force_4_3 ? 4 : s.aspect_num, force_4_3 ? 3 : s.aspect_den);
  s_last_destination = d;
  vk_to_layout(fr.cmd, &s.vram, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  // Normalised coordinates do not depend on the VRAM image's scale. A 320x240 rectangle at 320,0
  // gives 0.3125, 0, 0.625, 0.46875.
  const float uv[4] = {float(x) / 1024.0f, float(y) / 512.0f, float(x + width) / 1024.0f, float(y + height) / 512.0f};
  const bool ok = present_pass(fr, s.vram.view, linear, d, uv);
  // Done on both routes: the blit below reads from this layout, and the image ends in the same one
  // whether or not the pass succeeded.
  vk_to_layout(fr.cmd, &s.vram, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  if (!ok) {
    clear_swapchain_image(fr);
    // A blit addresses real texels, so the coordinates are multiplied by the scale: at scale 2,
    // columns 320 to 640 become 640 to 1280.
    const int sc = s.target_scale;
    blit_to(fr, s.vram.image, x * sc, y * sc, (x + width) * sc, (y + height) * sc, d, linear);
  }
  finish_frame(fr);
  close_timing();
  return true;
}

// Shows rows first to first + count of the wide buffer stored under key. False also covers the
// case where no buffer with an image has that key; no work has been done by then.
bool vk_present_wide(int key, int first, int count, bool linear) {
  VkBackendState& s = g_vk;
  if (!s.ready || !s.gpu_drawing_ready || s.wide_width <= 0) return false;
  VkWideBuffer* wb = nullptr;
  for (VkWideBuffer& w : s.wide)
    if (w.colour.image && w.key == key) {
      wb = &w;
      break;
    }
  if (!wb) return false;
  vk_upload_dirty();
  drain();
  Frame fr;
  if (!acquire(&fr)) return true;
  const int W = int(s.swapchain_extent.width), H = int(s.swapchain_extent.height);
  // c is the width without the two margins, or the full width if the margins would leave nothing.
  // The picture is sized so that those c columns take up 4:3, which makes the whole 4 * ww to 3 *
  // c. With ww 480 and a margin of 60, c is 360 and the ratio is 1920 to 1080, or 16:9.
  const int ww = s.wide_width, c = ww - 2 * s.wide_margin > 0 ? ww - 2 * s.wide_margin : ww;
  VkDestRect d;
  const int h = int(int64_t(3) * c * W / (int64_t(4) * ww));
  if (H < h) {
    const int p = int(int64_t(4) * ww * H / (int64_t(3) * c));
    d = VkDestRect{(W - p) / 2, 0, p + (W - p) / 2, H};
  } else {
    d = VkDestRect{0, (H - h) / 2, W, h + (H - h) / 2};
  }
  s_last_destination = d;
  vk_to_layout(fr.cmd, &wb->colour, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  const float uv[4] = {0.0f, float(first) / 512.0f, 1.0f, float(first + count) / 512.0f};
  if (!present_pass(fr, wb->colour.view, linear, d, uv)) {
    clear_swapchain_image(fr);
    vk_to_layout(fr.cmd, &wb->colour, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    const int sc = s.target_scale;
    // Blit offsets must lie inside the source image, so the rows are limited to the buffer,
    // whereas the sampler clamps by itself. At scale 2, first -4 and count 240 give y0 0 and y1
    // 472.
    const int y0 = first * sc > 0 ? first * sc : 0;
    const int y1 = (first + count) * sc < 512 * sc ? (first + count) * sc : 512 * sc;
    blit_to(fr, wb->colour.image, 0, y0, ww * sc, y1, d, linear);
  }
  // Returned to the attachment layout on both routes, ready for further drawing into the buffer.
  vk_to_layout(fr.cmd, &wb->colour, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  finish_frame(fr);
  close_timing();
  return true;
}

// Presents a black image; finish_frame still puts the canvases on top.
void vk_present_clear() {
  VkBackendState& s = g_vk;
  if (!s.ready) return;
  drain();
  Frame fr;
  if (!acquire(&fr)) return;
  clear_swapchain_image(fr);
  s_last_destination = VkDestRect{0, 0, 0, 0};
  finish_frame(fr);
  close_timing();
}

// Shows tightly packed pixels of four bytes, in the order blue, green, red, alpha in memory.
// Missing pixels or an empty size present black instead, as does a failure to create the buffers.
// This route uses the blit and not the present pass.
void vk_present_cpu_frame(const uint32_t* pixels, int width, int height, bool linear, bool force_4_3) {
  VkBackendState& s = g_vk;
  if (!s.ready || !pixels || width <= 0 || height <= 0) {
    vk_present_clear();
    return;
  }
  drain();
  if (uint32_t(width) != s.cpu_frame.width || uint32_t(height) != s.cpu_frame.height) {
    // Frames already submitted must be finished before the old image and staging buffer are
    // destroyed.
    s.fn.vkQueueWaitIdle(s.queue);
    vk_free_cpu_frame_image();
    const bool ok =
        vk_create_mapped_buffer(VkDeviceSize(width) * VkDeviceSize(height) * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                &s.cpu_frame_staging) == kVkMappedOk &&
        vk_create_image(VK_FORMAT_B8G8R8A8_UNORM, uint32_t(width), uint32_t(height),
                        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                        &s.cpu_frame, false);
    if (!ok) {
      // Either of the two may have been created before the other failed; both are released so that
      // no half pair remains.
      vk_free_cpu_frame_image();
      vk_present_clear();
      return;
    }
  }
  // No fence is needed before overwriting the staging buffer: the queue wait at the end of this
  // function ensured that the previous CPU frame has been read.
  std::memcpy(s.cpu_frame_staging.mapped, pixels, size_t(width) * size_t(height) * 4);
  Frame fr;
  if (!acquire(&fr)) return;
  vk_to_layout(fr.cmd, &s.cpu_frame, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkBufferImageCopy r{};
  r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  r.imageExtent = {uint32_t(width), uint32_t(height), 1};
  s.fn.vkCmdCopyBufferToImage(fr.cmd, s.cpu_frame_staging.buffer, s.cpu_frame.image,
                              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
  vk_to_layout(fr.cmd, &s.cpu_frame, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  clear_swapchain_image(fr);
  const int W = int(s.swapchain_extent.width), H = int(s.swapchain_extent.height);
  VkDestRect d = vk_aspect_fit(W, H, force_4_3 ? 4 : s.aspect_num, force_4_3 ? 3 : s.aspect_den);
  // Frames under 240 lines keep their line height and are centred in the fitted rectangle. With
  // 224 lines and ph 1080, nh is 1008 and the picture runs from 36 to 1044. At least one line is
  // kept so that the rectangle does not become empty.
  if (height < 240) {
    const int ph = d.y1 - d.y0;
    const int nh = int64_t(height) * ph < 240 ? 1 : int(int64_t(height) * ph / 240);
    d.y0 += (ph - nh) / 2;
    d.y1 = d.y0 + nh;
  }
  s_last_destination = d;
  blit_to(fr, s.cpu_frame.image, 0, 0, width, height, d, linear);
  finish_frame(fr);
  // Waits until the copy has read the staging buffer, which the next call fills without any wait
  // of its own.
  s.fn.vkQueueWaitIdle(s.queue);
  close_timing();
}

// The GPU must be done with the image and its buffer; the resize path in vk_present_cpu_frame
// waits for the queue before it calls this.
void vk_free_cpu_frame_image() {
  VkBackendState& s = g_vk;
  if (!s.device) return;
  vk_destroy_image(&s.cpu_frame);
  if (s.cpu_frame_staging.buffer) vk_destroy_host_buffer(s.cpu_frame_staging.buffer, s.cpu_frame_staging.memory);
  s.cpu_frame_staging = VkMappedBuffer{};
}

// Frees what depends on the current swapchain. The device must no longer use any of it, which is
// why rebuild_swapchain and acquire wait for it to be idle first. The handles are nulled, so a
// second call does nothing and present_pass recreates them on demand.
void vk_destroy_present_targets() {
  VkBackendState& s = g_vk;
  const VkEntryPoints& f = s.fn;
  for (int i = 0; i < kVkMaxSwapchainImages; ++i) {
    if (s.present_framebuffers[i]) f.vkDestroyFramebuffer(s.device, s.present_framebuffers[i], nullptr);
    if (s.present_views[i]) f.vkDestroyImageView(s.device, s.present_views[i], nullptr);
    s.present_framebuffers[i] = VK_NULL_HANDLE;
    s.present_views[i] = VK_NULL_HANDLE;
  }
  if (s.present_pipeline) f.vkDestroyPipeline(s.device, s.present_pipeline, nullptr);
  if (s.present_pass) f.vkDestroyRenderPass(s.device, s.present_pass, nullptr);
  s.present_pipeline = VK_NULL_HANDLE;
  s.present_pass = VK_NULL_HANDLE;
}

void vk_destroy_present_objects() {
  VkBackendState& s = g_vk;
  const VkEntryPoints& f = s.fn;
  if (!s.device) return;
  vk_destroy_present_targets();
  if (s.present_layout) f.vkDestroyPipelineLayout(s.device, s.present_layout, nullptr);
  // Destroying the pool frees its descriptor sets as well, so the sets are merely nulled at the
  // end.
  if (s.present_pool) f.vkDestroyDescriptorPool(s.device, s.present_pool, nullptr);
  if (s.present_dsl) f.vkDestroyDescriptorSetLayout(s.device, s.present_dsl, nullptr);
  for (VkSampler* sm : {&s.present_nearest, &s.present_linear}) {
    if (*sm) f.vkDestroySampler(s.device, *sm, nullptr);
    *sm = VK_NULL_HANDLE;
  }
  for (VkShaderModule* m : {&s.present_vert, &s.present_frag}) {
    if (*m) f.vkDestroyShaderModule(s.device, *m, nullptr);
    *m = VK_NULL_HANDLE;
  }
  if (s.canvas_staging.buffer) vk_destroy_host_buffer(s.canvas_staging.buffer, s.canvas_staging.memory);
  s.canvas_staging = VkMappedBuffer{};
  s.canvas_capacity = 0;
  vk_destroy_image(&s.canvas_image);
  s.present_layout = VK_NULL_HANDLE;
  s.present_pool = VK_NULL_HANDLE;
  s.present_dsl = VK_NULL_HANDLE;
  s.present_sets[0] = s.present_sets[1] = VK_NULL_HANDLE;
}

// Writes the latest records as a JSON array, oldest first, and returns its length without the
// terminator. Three bytes are the minimum, for the two brackets and the terminator; a smaller
// buffer gets an empty string if it has room, and the result is 0.
int vk_timing_json(char* buffer, int size, int maximum) {
  if (!buffer || size < 3) {
    if (buffer && size > 0) buffer[0] = '\0';
    return 0;
  }
  const VkBackendState& s = g_vk;
  int pos = 0;
  buffer[pos++] = '[';
  // The number of records is the least of those made so far, those asked for and the ring's size;
  // a negative maximum counts as zero and gives an empty array.
  uint32_t n = s.ring_count < uint32_t(maximum > 0 ? maximum : 0) ? s.ring_count : uint32_t(maximum > 0 ? maximum : 0);
  n = n < uint32_t(kVkTimingRing) ? n : uint32_t(kVkTimingRing);
  for (uint32_t i = 0; i < n; ++i) {
    // Stops early when the buffer is nearly full, so a buffer of 257 bytes or fewer yields just
    // the brackets. As the oldest come first, the newest records are the ones left out.
    if (pos >= size - 256) break;
    // With ring_count 10 and n 3 this visits records 7, 8 and 9, each reduced to its place in the
    // ring.
    const VkFrameTiming& t = s.ring[(s.ring_count - n + i) % kVkTimingRing];
    char rec[512];
    const int len = std::snprintf(
        rec, sizeof rec,
        "%s{\"f\":%u,\"qpc\":%llu,\"wait_us\":%u,\"acquire_us\":%u,\"present_us\":%u,\"alloc\":%u,\"alloc_kb\":%u,"
        "\"oneshot\":%u,\"submit\":%u,\"sync\":%u,\"pack\":%u,\"blit\":%u,\"upload\":%u,\"copy\":%u,\"geo\":%u,"
        "\"tex\":%u,\"wide\":%u,\"wclr\":%u}",
        i ? "," : "", t.f, (unsigned long long)t.qpc, t.wait_us, t.acquire_us, t.present_us, t.alloc, t.alloc_kb,
        t.oneshot, t.submit, t.sync, t.pack, t.blit, t.upload, t.copy, t.geo, t.tex, t.wide, t.wclr);
    // A record goes in whole or not at all, always leaving room for the closing bracket.
    if (len < 0 || pos + len + 2 > size) break;
    std::memcpy(buffer + pos, rec, size_t(len));
    pos += len;
  }
  buffer[pos++] = ']';
  buffer[pos] = '\0';
  return pos;
}
