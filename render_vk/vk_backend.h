#pragma once
// The Vulkan back end's single record and the operations the rest of the program and the other
// Vulkan sources use. Everything here runs on the main thread; nothing is locked.
//
// IMPORTANT: Vulkan does not null a handle when its create call fails. Every create in this back end
// goes through a helper that tests the VkResult and leaves the handle null on failure, so that the
// teardown (which destroys whatever is non-null) never sees a stale value.
#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <cstddef>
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

// One frame's record of the timing ring; the field names are the keys of the debug server's JSON.
struct VkFrameTiming {
  uint32_t f;           // frame number (running count of closed records)
  uint64_t qpc;         // SDL performance counter when the record was closed
  uint32_t wait_us;     // waiting for the queue
  uint32_t acquire_us;  // acquiring the swapchain image
  uint32_t present_us;  // publishing and presenting
  uint32_t alloc;       // staging buffers created
  uint32_t alloc_kb;    // their size in whole KiB
  uint32_t oneshot;     // vk_begin_commands calls
  uint32_t submit;      // one-shot buffers submitted
  uint32_t sync;        // vk_submit_wait calls
  uint32_t pack, blit, upload, copy, geo, tex, wide, wclr;
};

struct VkDirtyRect {
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;  // inclusive VRAM pixels; x1 < x0 when empty
};

// The state the operations table sets (one instance, main thread only).
struct VkDrawState {
  bool texture_filter;
  int draw_x0, draw_y0, draw_x1, draw_y1;  // inclusive, as given
  bool semi;
  int semi_mode;  // 0: B/2+F/2, 1: B+F, 2: B-F, 3: B+F/4
  bool set_mask, check_mask;
  int win_mask_x, win_mask_y, win_off_x, win_off_y;  // units of 8 texels
  int mod_r, mod_g, mod_b;
  bool raw_texture;
  bool dither;  // GP0(E1h) bit 9
  bool precise_valid;
  float precise_x[3], precise_y[3];
  bool persp_valid;
  float persp_w[3];
};

// What a batch's pending vertices share; a primitive with another key flushes the batch first.
struct VkBatchKey {
  int blend;  // -1 opaque, else the blend mode 0..3
  bool set_mask, check_mask;
  bool filter;  // textured only
  int win[4];   // textured only
};

constexpr int kVkDirtyMax = 64;
constexpr int kVkTimingRing = 256;
constexpr int kVkWideSlots = 4;

// A widescreen buffer: the picture drawn a second time into a wider surface.
struct VkWideBuffer {
  VkImageRec colour, depth;
  VkFramebuffer framebuffer;
  int key;  // VRAM x origin of the display it mirrors, -1 for a free slot
};

// A canvas of the on-screen layer: 32-bit B, G, R, A pixels, or absent (null pixels), and the
// rectangle of the swapchain image it is scaled into (nearest texel; clipped at the image edges).
struct VkCanvas {
  const uint32_t* pixels;
  int width, height;
  int x, y, target_width, target_height;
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
  VkDirtyRect dirty[kVkDirtyMax];  // CPU-side writes not yet uploaded
  int dirty_count;
  VkDirtyRect pack_rect;  // drawn on the GPU and not yet packed into the raw mirror
  bool display_mode_24bit_memory;
  bool upload_drop_logged;
  uint64_t staging_failures;  // staging requests that could not be met (the first one is logged)
  bool skip_logged[kVkSkipCauses];
  VkFrameTiming timing;

  // ---- Drawing state and batches
  VkDrawState draw;
  VkBatchKey key_untextured, key_textured;
  VkDirtyRect untextured_box;  // pending bounding box of the untextured batch
  // The VRAM render pass left open by the last batch flush, so that the next flush over the same
  // area continues it; anything else recorded into the command buffer ends it first.
  bool vram_pass_open;
  VkRect2D vram_pass_area;

  // ---- Presentation
  uint32_t present_counter;
  VkSampler present_nearest, present_linear;
  VkDescriptorSetLayout present_dsl;
  VkDescriptorPool present_pool;
  VkDescriptorSet present_sets[kVkFrameSlots];
  VkPipelineLayout present_layout;
  VkShaderModule present_vert, present_frag;
  VkRenderPass present_pass;
  VkPipeline present_pipeline;
  VkImageView present_views[kVkMaxSwapchainImages];
  VkFramebuffer present_framebuffers[kVkMaxSwapchainImages];
  bool present_failed;
  VkMappedBuffer canvas_staging;
  uint64_t canvas_capacity;
  VkImageRec canvas_image;  // the canvases stacked top to bottom, blitted from
  VkImageRec cpu_frame;
  VkMappedBuffer cpu_frame_staging;
  VkFrameTiming ring[kVkTimingRing];
  uint32_t ring_count;

  // ---- Widescreen buffers
  VkWideBuffer wide[kVkWideSlots];
  int wide_width, wide_margin;
  bool wide_enabled;
  int wide_shift, wide_inset_left, wide_inset_right;
  int wide_selected;
  int wide_current_key;
  bool wide_skip_next;

  // ---- Settings (kept across shutdown)
  int internal_scale;     // 1-4
  int present_mode_flag;  // the host's swap interval: 0 off, 1 vsync, -1 adaptive
  int aspect_num, aspect_den;

  // ---- Test seams
  // Replaces the surface-capabilities query (a fake record for the swapchain rules); null in a run.
  bool (*surface_caps_override)(VkSurfaceCapabilitiesKHR* caps);
  int fail_step;  // an initialisation step (1-17) that fails on purpose; 0 in a run
  int netplay_override;  // -1: ask the match; 0 or 1: answer this instead
  // The on-screen layer's canvases (status, volume bar, rewind menu, menus) placed in a W x H
  // swapchain image; null while the layer does not exist (the host sets it).
  void (*canvas_source)(int W, int H, VkCanvas out[4]);
  // Told after each present: whether the swapchain took the image, and the image's size.
  void (*present_report)(bool ok, int W, int H);
  bool staging_refuse_second;  // refuse every second staging request of an upload (tests only)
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
// Records the first clear of a depth-stencil image (depth 0, stencil 0) into attachment layout.
void vk_clear_depth_stencil(VkCommandBuffer cmd, VkImageRec* image);
// A shader module from SPIR-V words; null on failure.
VkShaderModule vk_make_shader_module(const uint32_t* code, size_t bytes);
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
// A graphics pipeline of the back end's fixed state (triangle lists, one dynamic viewport and
// scissor, filled polygons without culling, one sample) with these stages, vertex input,
// depth-stencil state (null for none), blending and dynamic states; null when it cannot be made.
VkPipeline vk_create_pipeline(const VkPipelineShaderStageCreateInfo stages[2],
                              const VkPipelineVertexInputStateCreateInfo& vin,
                              const VkPipelineDepthStencilStateCreateInfo* ds,
                              const VkPipelineColorBlendStateCreateInfo& cb, const VkDynamicState* dyn,
                              uint32_t dyn_count, VkPipelineLayout layout, VkRenderPass pass);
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
void vk_mark_dirty_wrapped(int x, int y, int w, int h);
void vk_upload_dirty();
void vk_pack();
bool vk_netplay_active();

// ---- Operations table, batches and passes (vk_ops.cpp) -------------------------------------------
struct RendererOps;
const RendererOps* vk_get_ops_table();
void vk_reset_draw_state();
void vk_attach_vram(uint16_t* vram);
void vk_set_texture_filter(int on);
int vk_get_texture_filter();
void vk_set_dither(int on);
void vk_set_draw_mode(int semi, int mode);
void vk_set_mask_bits(int set, int check);
void vk_set_texture_window(uint32_t word);
void vk_set_modulation(int r, int g, int b, int raw);
void vk_set_pgxp_vertices(int valid, int x0, int y0, int x1, int y1, int x2, int y2);
void vk_set_perspective_weights(int valid, float w0, float w1, float w2);
void vk_set_draw_area(int x0, int y0, int x1, int y1);
void vk_get_draw_area(int* x0, int* y0, int* x1, int* y1);
void vk_set_draw_offset(int x, int y);
float vk_bias();
int vk_blend_mode();
void vk_begin_vram_pass(VkCommandBuffer cmd);
// The barriers of a drawing pass on `colour` and `depth`, then the VRAM render pass on `framebuffer`.
void vk_begin_pass_on(VkCommandBuffer cmd, VkImage colour, VkImage depth, VkFramebuffer framebuffer,
                      const VkRect2D& area);
// Ends the VRAM render pass a batch flush left open (recorders call it before anything that may
// not be recorded inside it).
void vk_end_open_pass();
// The draw area clipped to VRAM, at the internal scale (the scissor of every batch).
VkRect2D vk_draw_area_rect();
void vk_set_viewport_scissor(VkCommandBuffer cmd);
void vk_flush_vertices();
void vk_flush_textured();
void vk_flush_both();
void vk_pack_merge(int x0, int y0, int x1, int y1);
// The stencil mode and reference of the first draw under the mask bits.
void vk_first_stencil(bool set_mask, bool check_mask, int* mode, uint32_t* reference);
// Untextured admission: upload, textured flush, key; and room for n more vertices (the returned
// pointer is where they go, null when not ready).
void vk_untextured_admit();
struct VkUntexturedVertex {
  float x, y, r, g, b, a;
};
struct VkTexturedVertex {
  float x, y, u, v, r, g, b, a, page_x, page_y, clut_x, clut_y, depth, raw, umin, vmin, umax, vmax, persp_w;
};
static_assert(sizeof(VkUntexturedVertex) == 24 && sizeof(VkTexturedVertex) == 76, "vertex records");
VkUntexturedVertex* vk_untextured_room(uint32_t n);
void vk_untextured_push(const VkUntexturedVertex* v, uint32_t n);
// Textured admission for one triangle: where its three vertices go (null when not ready), and
// the step that counts them in and adds their box to the pack rectangle.
VkTexturedVertex* vk_textured_admit(int page, int clut_x, int clut_y, int blend);
void vk_textured_commit(const VkTexturedVertex* v, bool precise);

// ---- Primitives (vk_draw.cpp) --------------------------------------------------------------------
void vk_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour);
void vk_draw_shaded_triangle(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2, uint32_t c2);
void vk_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                               int u2, int v2, int clut_x, int clut_y, int page);
void vk_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                      uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, int clut_x,
                                      int clut_y, int page, int raw);
void vk_draw_flat_rect(int x, int y, int w, int h, uint16_t colour);
void vk_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, int page);
void vk_draw_scaled_textured_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x,
                                  int clut_y, int page);
void vk_draw_flat_line(int x0, int y0, int x1, int y1, uint32_t colour);
void vk_draw_shaded_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1);
// The texel clamp rectangle (umin, vmin, umax, vmax) and coordinate shift a textured triangle gets.
void vk_triangle_clamp(const int x[3], const int y[3], int u[3], int v[3], bool perspective, int clamp[4]);
// The clamp of one rectangle axis, with the mirrored-axis shift applied to c0 and c1.
void vk_rect_axis_clamp(int* c0, int* c1, int* lo, int* hi);

// ---- Transfers (vk_transfer.cpp) -----------------------------------------------------------------
void vk_fill_rect(int x, int y, int w, int h, uint16_t value);
void vk_copy_rect(int sx, int sy, int dx, int dy, int w, int h);
int vk_render_display(uint32_t* out, int stride, int x, int y, int w, int h);
int vk_render_display_hires(uint32_t* out, int stride, int x, int y, int w, int h);
void vk_poke_pixel(int x, int y, uint16_t value);
uint16_t vk_read_pixel(int x, int y);
void vk_upload_rect(int x, int y, int w, int h, const uint16_t* words);
void vk_transfer_out(int x, int y, int w, int h, uint16_t* dst);

// ---- Presentation and timing (vk_present.cpp) ----------------------------------------------------
struct VkDestRect {
  int x0, y0, x1, y1;
};
// The aspect-correct destination of a num:den picture in a W x H swapchain image.
VkDestRect vk_aspect_fit(int W, int H, int num, int den);
bool vk_present_display(int x, int y, int width, int height, bool linear, bool force_4_3);
bool vk_present_wide(int key, int first, int count, bool linear);
void vk_present_cpu_frame(const uint32_t* pixels, int width, int height, bool linear, bool force_4_3);
void vk_present_clear();
int vk_timing_json(char* buffer, int size, int maximum);
// The destination rectangle of the last presented frame (for tests and the debug server).
VkDestRect vk_last_destination();
// Watches the window's size events (on while the back end is up): a new size makes the swapchain
// again before the next frame, as a suboptimal or out-of-date answer from the swapchain does.
void vk_watch_window_size(bool on);
// True while the swapchain waits to be made again.
bool vk_swapchain_stale();
void vk_destroy_present_targets();
void vk_destroy_present_objects();
void vk_free_cpu_frame_image();
// Where vk_finish_frame puts a canvas of w x h: the clipped copy rectangle within the W x H image
// (width or height 0 when nothing is copied) and the first source row and column it takes.
struct VkCanvasCopy {
  int x, y, width, height, src_x, src_y;
};
VkCanvasCopy vk_canvas_clip(int W, int H, int w, int h, int x, int y);

// ---- Widescreen buffers (vk_wide.cpp) ------------------------------------------------------------
void vk_wide_set_size(int width, int margin);
int vk_wide_set_params(int enabled, int shift, int left, int right);
int vk_wide_select(int key);
int vk_wide_deselect();
void vk_wide_fill_rows(int key, int y, int h, uint16_t colour);
void vk_wide_fill_margins(int key, int y, int h, uint16_t colour, int flags);
int vk_render_wide_display(uint32_t* out, int stride, int key, int y, int h);
// The whole wide surface of `key` (every line, at the internal scale, as many rows as `capacity`
// pixels hold); pixels written, 0 without that surface.
int vk_wide_dump_full(uint32_t* dst, int capacity, int* width, int* height, int key);
int vk_wide_acquire(int key);
void vk_wide_destroy_all();
void vk_begin_wide_pass(VkCommandBuffer cmd);
// Draws vertices [first, first + n) of the untextured batch again into the selected buffer.
void vk_wide_redraw_untextured(VkPipeline pipeline, uint32_t reference, uint32_t first, uint32_t n);
void vk_wide_redraw_textured(VkPipeline first_pipe, uint32_t first_ref, int first_pass, VkPipeline second_pipe,
                             uint32_t second_ref, uint32_t first, uint32_t n);
// Draws a full-width flat rectangle across the selected buffer.
void vk_wide_full_rect(int y, int h, const float rgb[3]);
// The stencil variant of the untextured batch under the given mask bits.
void vk_untextured_variant(const VkBatchKey& key, VkPipeline* pipeline, uint32_t* reference);
