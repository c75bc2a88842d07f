#pragma once
// The Vulkan back end's single record and the operations the rest of the program and the other
// Vulkan sources use. Everything here runs on the main thread; nothing is locked.
//
// IMPORTANT: Vulkan does not null a handle when its create call fails. Every create in this back end
// goes through a helper that tests the VkResult and leaves the handle null on failure, so that the
// teardown (which destroys whatever is non-null) never sees a stale value.
#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <cstdint>

struct SDL_Window;

// ---- Entry points, in lookup order -------------------------------------------------------------
#define CORVAEL_VK_GLOBAL_FNS(X) \
  X(vkCreateInstance)            \
  X(vkEnumerateInstanceExtensionProperties) \
  X(vkEnumerateInstanceLayerProperties)

#define CORVAEL_VK_INSTANCE_FNS(X)                  \
  X(vkDestroyInstance)                              \
  X(vkEnumeratePhysicalDevices)                     \
  X(vkGetPhysicalDeviceProperties)                  \
  X(vkGetPhysicalDeviceQueueFamilyProperties)       \
  X(vkGetPhysicalDeviceMemoryProperties)            \
  X(vkGetPhysicalDeviceFormatProperties)            \
  X(vkGetPhysicalDeviceSurfaceSupportKHR)           \
  X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR)      \
  X(vkGetPhysicalDeviceSurfaceFormatsKHR)           \
  X(vkGetPhysicalDeviceSurfacePresentModesKHR)      \
  X(vkCreateDevice)                                 \
  X(vkDestroySurfaceKHR)                            \
  X(vkGetDeviceProcAddr)

#define CORVAEL_VK_DEVICE_FNS(X)                                                                  \
  X(vkDestroyDevice) X(vkGetDeviceQueue) X(vkDeviceWaitIdle) X(vkQueueWaitIdle)                  \
  X(vkCreateSwapchainKHR) X(vkDestroySwapchainKHR) X(vkGetSwapchainImagesKHR)                    \
  X(vkAcquireNextImageKHR) X(vkQueuePresentKHR) X(vkCreateImageView) X(vkDestroyImageView)       \
  X(vkCreateImage) X(vkDestroyImage) X(vkGetImageMemoryRequirements) X(vkBindImageMemory)        \
  X(vkCreateBuffer) X(vkDestroyBuffer) X(vkGetBufferMemoryRequirements) X(vkBindBufferMemory)    \
  X(vkAllocateMemory) X(vkFreeMemory) X(vkMapMemory) X(vkUnmapMemory) X(vkCreateCommandPool)     \
  X(vkDestroyCommandPool) X(vkResetCommandPool) X(vkAllocateCommandBuffers)                      \
  X(vkFreeCommandBuffers) X(vkBeginCommandBuffer) X(vkEndCommandBuffer) X(vkResetCommandBuffer)  \
  X(vkQueueSubmit) X(vkCreateSemaphore) X(vkDestroySemaphore) X(vkCreateFence) X(vkDestroyFence) \
  X(vkWaitForFences) X(vkResetFences) X(vkCmdPipelineBarrier) X(vkCmdClearColorImage)            \
  X(vkCmdClearDepthStencilImage) X(vkCmdCopyBufferToImage) X(vkCmdCopyImageToBuffer)             \
  X(vkCmdBlitImage) X(vkCmdCopyImage) X(vkCreateRenderPass) X(vkDestroyRenderPass)               \
  X(vkCreateFramebuffer) X(vkDestroyFramebuffer) X(vkCreateShaderModule)                         \
  X(vkDestroyShaderModule) X(vkCreatePipelineLayout) X(vkDestroyPipelineLayout)                  \
  X(vkCreateGraphicsPipelines) X(vkCreateComputePipelines) X(vkDestroyPipeline)                  \
  X(vkCreateDescriptorSetLayout) X(vkDestroyDescriptorSetLayout) X(vkCreateDescriptorPool)       \
  X(vkDestroyDescriptorPool) X(vkAllocateDescriptorSets) X(vkUpdateDescriptorSets)               \
  X(vkCreateSampler) X(vkDestroySampler) X(vkCmdBeginRenderPass) X(vkCmdEndRenderPass)           \
  X(vkCmdBindPipeline) X(vkCmdBindVertexBuffers) X(vkCmdBindDescriptorSets) X(vkCmdPushConstants) \
  X(vkCmdSetViewport) X(vkCmdSetScissor) X(vkCmdSetStencilReference) X(vkCmdDispatch)            \
  X(vkCmdDraw) X(vkCmdClearAttachments)

struct VkEntryPoints {
#define CORVAEL_VK_FIELD(name) PFN_##name name;
  CORVAEL_VK_GLOBAL_FNS(CORVAEL_VK_FIELD)
  CORVAEL_VK_INSTANCE_FNS(CORVAEL_VK_FIELD)
  CORVAEL_VK_DEVICE_FNS(CORVAEL_VK_FIELD)
#undef CORVAEL_VK_FIELD
};

// ---- Records -------------------------------------------------------------------------------------
struct VkImageRec {
  VkImage image;
  VkDeviceMemory memory;
  VkImageView view;
  VkImageLayout layout;  // current layout; the single source of truth for transitions
  uint32_t width, height;
};

// A buffer in host-visible, host-coherent memory, mapped over its whole size for its whole life.
struct VkMappedBuffer {
  VkBuffer buffer;
  VkDeviceMemory memory;
  void* mapped;
};

// A vertex batch over one vertex buffer: vertices [0, base) were drawn, [base, count) wait.
struct VkVertexBatch {
  uint32_t base;
  uint32_t count;
};

struct VkStagingEntry {
  VkBuffer buffer;  // null: the entry is free
  VkDeviceMemory memory;
  uint64_t size;
  void* mapped;
  bool in_use;
};

// Counters of the current frame (the frame-timing ring keeps one per presented frame).
struct VkFrameTiming {
  uint32_t oneshot;   // vk_begin_commands calls
  uint32_t sync;      // vk_submit_wait calls
  uint32_t submit;    // one-shot buffers submitted
  uint64_t wait_us;   // time spent waiting for the queue
  uint32_t alloc;     // staging buffers created
  uint64_t alloc_kb;  // their size in whole KiB
};

struct VkDirtyRect {
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;  // inclusive VRAM pixels; x1 < x0 when empty
};

constexpr int kVkFrameSlots = 2;
constexpr int kVkMaxSwapchainImages = 8;
constexpr int kVkStagingPoolSize = 16;
constexpr int kVkDeferredMax = 1024;
constexpr int kVkBlitRing = 64;
constexpr int kVkPipelineCacheSize = 180;
constexpr uint32_t kVkUntexturedStride = 24, kVkTexturedStride = 76;
constexpr uint32_t kVkUntexturedVertices = 65536, kVkTexturedVertices = 24576;

// Causes that a recorder logs once when it has to skip its work.
enum VkSkipCause { kVkSkipNoCommandBuffer = 0, kVkSkipNoPipeline = 1, kVkSkipCauses = 2 };

struct VkBackendState {
  // ---- Loading, instance and device
  SDL_Window* window;
  VkEntryPoints fn;
  VkInstance instance;
  VkSurfaceKHR surface;
  VkPhysicalDevice physical_device;
  VkPhysicalDeviceMemoryProperties memory_properties;
  uint32_t queue_family;
  VkDevice device;  // null while the back end is not initialised
  VkQueue queue;
  VkCommandPool main_pool;
  VkCommandPool work_pool;
  VkCommandBuffer frame_cmd[kVkFrameSlots];
  VkSemaphore image_available[kVkFrameSlots];
  VkSemaphore render_finished[kVkFrameSlots];
  VkFence frame_fence[kVkFrameSlots];
  bool ready;

  // ---- Swapchain and render targets
  VkSwapchainKHR swapchain;  // null while being re-created or while the surface has no area
  VkFormat swapchain_format;
  VkColorSpaceKHR swapchain_color_space;
  VkExtent2D swapchain_extent;
  uint32_t swapchain_image_count;
  VkImage swapchain_images[kVkMaxSwapchainImages];
  VkImageRec vram, mirror, depth_stencil, scaled_copy, native_staging;
  VkFormat depth_stencil_format;
  VkRenderPass vram_render_pass;
  VkFramebuffer vram_framebuffer;
  VkMappedBuffer vertex_untextured, vertex_textured;
  VkVertexBatch batch_untextured, batch_textured;
  int target_scale;  // the internal scale the render targets were made with
  bool gpu_drawing_ready;

  // ---- Pipelines
  VkSampler sampler;
  VkDescriptorSetLayout dsl_tex, dsl_blit, dsl_pack;
  VkDescriptorPool descriptor_pool;
  VkDescriptorSet tex_set, pack_set;
  VkDescriptorSet blit_sets[kVkBlitRing];
  uint32_t blit_ring_next;
  VkPipelineLayout layout_geo, layout_tex, layout_blit, layout_pack;
  VkShaderModule geo_vert, geo_frag, tex_vert, tex_frag, blit_vert, blit_frag;
  VkPipeline pack_pipeline;
  VkPipeline pipelines[kVkPipelineCacheSize];
  uint32_t pipelines_created;  // graphics pipelines built since start-up (never reset)

  // ---- Work submission and staging
  VkCommandBuffer oneshot;  // the open recording, or null
  VkCommandBuffer submitted[64];  // one-shot buffers submitted since the last wait
  uint32_t submitted_count;
  bool work_pending;
  VkStagingEntry staging[kVkStagingPoolSize];
  struct {
    VkBuffer buffer;
    VkDeviceMemory memory;
  } deferred[kVkDeferredMax];
  uint32_t deferred_count;
  bool readback_pending;
  uint16_t* cpu_vram;  // the CPU-side VRAM (1024 x 512 words), or null
  VkDirtyRect dirty;
  VkDirtyRect pack_rect;
  bool display_mode_24bit_memory;
  uint64_t staging_failures;  // staging requests that could not be met (the first one is logged)
  bool skip_logged[kVkSkipCauses];
  VkFrameTiming timing;

  // ---- Settings (kept across shutdown)
  int internal_scale;     // 1-4
  int present_mode_flag;  // the host's swap interval: 0 off, 1 vsync, -1 adaptive
  int aspect_num, aspect_den;

  // ---- Test seams
  // Replaces the surface-capabilities query (a fake record for the swapchain rules); null in a run.
  bool (*surface_caps_override)(VkSurfaceCapabilitiesKHR* caps);
  int fail_step;  // an initialisation step (1-17) that fails on purpose; 0 in a run
};

extern VkBackendState g_vk;

// ---- Host interface ------------------------------------------------------------------------------
// Brings the back end up for `window` (created with SDL_WINDOW_VULKAN). False after printing exactly
// one "corvael: vulkan: ..." line; nothing is left behind then, so a later call starts clean.
bool vk_init(SDL_Window* window);
// Waits for the device and destroys everything; does nothing without a device.
void vk_shutdown();
void vk_set_display_aspect(int num, int den);
void vk_set_present_mode_flag(int value);
// The internal scale (clamped to 1-4); the render targets take it at the next vk_init.
void vk_set_scale(int scale);
int vk_get_scale();
// Registers the CPU-side VRAM the back end uploads from and downloads into.
void vk_set_cpu_vram(uint16_t* vram);

// ---- Shared inside the back end ------------------------------------------------------------------
void vk_log(const char* message);
// Logs `message` the first time `cause` makes a recorder skip its work.
void vk_log_skip_once(VkSkipCause cause, const char* message);

bool vk_pick_device();
bool vk_create_swapchain();
void vk_destroy_swapchain();
// Re-creates the swapchain when there is none (a 0x0 surface, a failed re-creation); true when one
// exists afterwards. Called by presentation once per frame before it acquires an image.
bool vk_swapchain_ensure();
bool vk_create_image(VkFormat format, uint32_t width, uint32_t height, VkImageUsageFlags usage,
                     VkImageAspectFlags aspect, VkImageRec* out, bool want_view);
void vk_destroy_image(VkImageRec* rec);
bool vk_create_vertex_buffer(VkDeviceSize size, VkMappedBuffer* out);
// First memory type allowed by `type_bits` whose properties include all of `want`; -1 when none.
int vk_memory_type(uint32_t type_bits, VkMemoryPropertyFlags want);
// Outcome of vk_create_mapped_buffer: made, the buffer refused, or no memory for it (nothing is
// left behind on failure).
enum VkMappedResult { kVkMappedOk = 0, kVkMappedNoBuffer = 1, kVkMappedNoMemory = 2 };
VkMappedResult vk_create_mapped_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkMappedBuffer* out);
bool vk_create_vram_image();
bool vk_create_pipelines();
bool vk_create_pipeline_objects();
void vk_destroy_pipeline_objects();
VkPipeline vk_get_pipeline(int kind, int blend, int stencil, int colour_write_off);
void vk_destroy_render_targets();

VkCommandBuffer vk_begin_commands();
void vk_submit_wait();
bool vk_create_host_buffer(VkDeviceSize size, VkBuffer* buffer, VkDeviceMemory* memory, void** mapped);
void vk_release_host_buffer(VkBuffer buffer, VkDeviceMemory memory);
void vk_destroy_host_buffer(VkBuffer buffer, VkDeviceMemory memory);
void vk_destroy_staging_pool();
// Keeps a staging buffer alive until the next vk_submit_wait; false when the list is full (the
// caller then submits and waits itself).
bool vk_defer_release(VkBuffer buffer, VkDeviceMemory memory);
void vk_download_vram();
void vk_restage_vram();

// Layout transitions of the image records (the record's layout is updated).
void vk_to_layout(VkCommandBuffer cmd, VkImageRec* image, VkImageLayout layout);
void vk_mark_dirty(int x0, int y0, int x1, int y1);
void vk_upload_dirty();
void vk_pack();
