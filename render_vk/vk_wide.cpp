// Widescreen buffers: up to four wider surfaces, keyed by the display's VRAM x origin, into which
// every batch is drawn a second time while one is selected, so geometry beyond the 4:3 picture is
// kept for a native widescreen present.
#include <algorithm>
#include <cstring>

#include "render_vk/vk_backend.h"

namespace {

bool wide_ready() { return g_vk.ready && g_vk.gpu_drawing_ready; }

// The framebuffer goes first because it was built on the two image views. The GPU must no longer
// be using the slot: vk_wide_destroy_all waits before calling this, and the failure paths in
// vk_wide_acquire run before any drawing targets the slot.
void destroy_slot(VkWideBuffer* w) {
  if (w->framebuffer) g_vk.fn.vkDestroyFramebuffer(g_vk.device, w->framebuffer, nullptr);
  vk_destroy_image(&w->colour);
  vk_destroy_image(&w->depth);
  *w = VkWideBuffer{};
  w->key = -1;
}

// Rows come from the draw area, inclusive at both ends and clamped to 0..511, while columns come
// only from the insets, so geometry left or right of the draw area is not cut off. With draw_y0 =
// 16, draw_y1 = 255 and scale 2, the scissor starts at row 32 and is 480 rows high.
void wide_scissor(VkCommandBuffer cmd) {
  const VkBackendState& s = g_vk;
  const VkDrawState& d = s.draw;
  const int sc = s.target_scale;
  const int y0 = d.draw_y0 > 0 ? d.draw_y0 : 0, y1 = d.draw_y1 < 511 ? d.draw_y1 : 511;
  const int h = y1 - y0 + 1 > 0 ? y1 - y0 + 1 : 0;
  const int w = s.wide_width - s.wide_inset_left - s.wide_inset_right;
  const VkRect2D r{{s.wide_inset_left * sc, y0 * sc}, {uint32_t((w > 0 ? w : 0) * sc), uint32_t(h * sc)}};
  s.fn.vkCmdSetScissor(cmd, 0, 1, &r);
}

// Added to a vertex's VRAM x, this gives its x on the wide surface, before scaling. With key 320,
// margin 53 and shift 0 the offset is -267, so VRAM x 320 lands at 53, just right of the left
// margin.
float wide_x_offset() {
  const VkBackendState& s = g_vk;
  return float(s.wide_shift + s.wide_margin - s.wide_current_key);
}

// Pushed to the shaders byte for byte, so order and sizes must match their push constant block.
// The two pad words put win at byte 32, a multiple of 16.
struct TexturedPush {
  float bias, x_offset, half_width;
  int32_t pass, set_mask, filter, pad[2];
  int32_t win[4];
};

// Clears rectangles of a slot's colour image (and stencil) to a 16-bit colour.
void clear_rects(int slot, const VkClearRect* rects, uint32_t n, uint16_t colour) {
  VkBackendState& s = g_vk;
  VkWideBuffer& w = s.wide[slot];
  VkCommandBuffer cmd = vk_begin_commands();
  if (!cmd) return;
  const int sc = s.target_scale;
  vk_to_layout(cmd, &w.colour, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  vk_begin_pass_on(cmd, w.colour.image, w.depth.image, w.framebuffer,
                   VkRect2D{{0, 0}, {uint32_t(s.wide_width * sc), 512 * uint32_t(sc)}});
  // vkCmdClearAttachments needs at least one rectangle, so with n = 0 the pass opens and closes
  // without a clear.
  if (n) {
    VkClearAttachment att[2]{};
    att[0].aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    att[0].colorAttachment = 0;
    // Red sits in the low five bits. Each channel is shifted up by 3 with no low bits filled in,
    // so 31 becomes 248/255 rather than 1.0. Bit 15 goes to both alpha and stencil, which keeps
    // the two in step.
    att[0].clearValue.color = {{float((colour & 31) << 3) / 255.0f, float(((colour >> 5) & 31) << 3) / 255.0f,
                                float(((colour >> 10) & 31) << 3) / 255.0f, (colour & 0x8000) ? 1.0f : 0.0f}};
    att[1].aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
    att[1].clearValue.depthStencil = {0.0f, (colour & 0x8000) ? 1u : 0u};
    s.fn.vkCmdClearAttachments(cmd, 2, att, n, rects);
  }
  s.fn.vkCmdEndRenderPass(cmd);
  s.work_pending = true;
}

}  // namespace

void vk_wide_set_size(int width, int margin) {
  VkBackendState& s = g_vk;
  if (!wide_ready() || (width == s.wide_width && margin == s.wide_margin)) return;
  // Queued batches must be drawn before the width and margin change, because the offset, viewport
  // and push constants read them at record time.
  vk_flush_both();
  if (width <= 0) {
    vk_wide_destroy_all();
    s.wide_width = s.wide_margin = 0;
    return;
  }
  // Only a new width makes the images the wrong size. A new margin just alters offsets and clear
  // rectangles, so the surfaces and their contents survive it.
  if (width != s.wide_width) vk_wide_destroy_all();
  s.wide_width = width;
  s.wide_margin = margin;
}

// Returns 1 only if something changed. Switching off forces the shift and insets to zero, so
// repeated calls with enabled = 0 count as unchanged whatever the other arguments are.
int vk_wide_set_params(int enabled, int shift, int left, int right) {
  VkBackendState& s = g_vk;
  const bool on = enabled != 0;
  if (!on) shift = left = right = 0;
  if (on == s.wide_enabled && shift == s.wide_shift && left == s.wide_inset_left && right == s.wide_inset_right)
    return 0;
  // wide_scissor and wide_x_offset read these fields when a batch is recorded, so batches queued
  // under the old values have to go out first.
  vk_flush_both();
  s.wide_enabled = on;
  s.wide_shift = shift;
  s.wide_inset_left = left;
  s.wide_inset_right = right;
  return 1;
}

int vk_wide_select(int key) {
  VkBackendState& s = g_vk;
  if (!wide_ready()) {
    s.wide_selected = -1;
    return 0;
  }
  // The flush runs while the old slot is still selected, so batches queued for it do not end up in
  // the new one. If no slot can be had, wide_selected becomes -1 and the next call tries again.
  if (s.wide_selected < 0 || s.wide[s.wide_selected].key != key) {
    vk_flush_both();
    s.wide_selected = vk_wide_acquire(key);
  }
  s.wide_current_key = key;
  return s.wide_selected;
}

int vk_wide_deselect() {
  VkBackendState& s = g_vk;
  if (s.wide_selected < 0) return 0;
  // Flushing before the selection is dropped gives the queued batches their second draw.
  vk_flush_both();
  s.wide_selected = -1;
  return 1;
}

// Returns the slot that already holds this key, or else builds one in the first free slot. Nothing
// is evicted: when the slots are all taken by other keys the result is -1, until
// vk_wide_destroy_all frees them.
int vk_wide_acquire(int key) {
  VkBackendState& s = g_vk;
  if (s.wide_width <= 0 || !wide_ready()) return -1;
  int slot = -1;
  for (int i = 0; i < kVkWideSlots; ++i)
    if (s.wide[i].colour.image && s.wide[i].key == key) return i;
  for (int i = 0; i < kVkWideSlots && slot < 0; ++i)
    if (!s.wide[i].colour.image) slot = i;
  if (slot < 0) return -1;
  VkWideBuffer& w = s.wide[slot];
  const uint32_t sc = uint32_t(s.target_scale), ww = uint32_t(s.wide_width) * sc, wh = 512 * sc;
  // If the colour image fails, the depth image is not attempted. Either way destroy_slot releases
  // what was made and leaves the slot free for a later try.
  if (!vk_create_image(VK_FORMAT_R8G8B8A8_UNORM, ww, wh,
                       VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                       VK_IMAGE_ASPECT_COLOR_BIT, &w.colour, true) ||
      !vk_create_image(s.depth_stencil_format, ww, wh,
                       VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                       VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, &w.depth, true)) {
    destroy_slot(&w);
    return -1;
  }
  const VkImageView views[2] = {w.colour.view, w.depth.view};
  VkFramebufferCreateInfo fi{};
  fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  fi.renderPass = s.vram_render_pass;
  fi.attachmentCount = 2;
  fi.pAttachments = views;
  fi.width = ww;
  fi.height = wh;
  fi.layers = 1;
  VkFramebuffer fb = VK_NULL_HANDLE;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  if (s.fn.vkCreateFramebuffer(s.device, &fi, nullptr, &fb) != VK_SUCCESS || !(cmd = vk_begin_commands())) {
    // The framebuffer is not stored in the slot yet, so destroy_slot would miss it. This covers
    // the case where it was created but no command buffer could be had.
    if (fb) s.fn.vkDestroyFramebuffer(s.device, fb, nullptr);
    destroy_slot(&w);
    return -1;
  }
  w.framebuffer = fb;
  const VkEntryPoints& f = s.fn;
  // A new image has undefined contents, so it is cleared to zero before anything draws on it or
  // reads it back. The clear needs the transfer layout, and drawing needs the attachment layout
  // afterwards.
  vk_to_layout(cmd, &w.colour, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  const VkClearColorValue zero{};
  const VkImageSubresourceRange colour{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  f.vkCmdClearColorImage(cmd, w.colour.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &colour);
  vk_to_layout(cmd, &w.colour, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  vk_clear_depth_stencil(cmd, &w.depth);
  s.work_pending = true;
  w.key = key;
  return slot;
}

void vk_wide_destroy_all() {
  VkBackendState& s = g_vk;
  bool any = false;
  for (const VkWideBuffer& w : s.wide) any = any || w.colour.image || w.depth.image;
  // Submitted commands may still refer to these images, so the GPU has to finish before they are
  // destroyed. The wait is skipped when no slot owns an image.
  if (any && s.device) vk_submit_wait();
  if (s.device)
    for (VkWideBuffer& w : s.wide) destroy_slot(&w);
  s.wide_selected = -1;
}

// A slot must be selected, since wide_selected is used as an index without a check. The pass is
// left open with viewport and scissor set; the caller binds a pipeline, draws and ends it.
void vk_begin_wide_pass(VkCommandBuffer cmd) {
  VkBackendState& s = g_vk;
  VkWideBuffer& w = s.wide[s.wide_selected];
  ++s.timing.wide;
  const int sc = s.target_scale;
  vk_to_layout(cmd, &w.colour, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  vk_begin_pass_on(cmd, w.colour.image, w.depth.image, w.framebuffer,
                   VkRect2D{{0, 0}, {uint32_t(s.wide_width * sc), 512 * uint32_t(sc)}});
  const VkViewport vp{0, 0, float(s.wide_width * sc), float(512 * sc), 0, 1};
  s.fn.vkCmdSetViewport(cmd, 0, 1, &vp);
  wide_scissor(cmd);
}

// Draws vertices first to first + n - 1 again from the shared vertex buffer. Nothing is copied;
// only the target, the x offset and the half width differ.
void vk_wide_redraw_untextured(VkPipeline pipeline, uint32_t reference, uint32_t first, uint32_t n) {
  VkBackendState& s = g_vk;
  VkCommandBuffer cmd = vk_begin_commands();
  if (!cmd) return;
  const VkEntryPoints& f = s.fn;
  vk_begin_wide_pass(cmd);
  f.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  f.vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, reference);
  // These values are in unscaled pixels; the target scale enters through the viewport and scissor.
  const float push[3] = {vk_bias(), wide_x_offset(), float(s.wide_width) / 2.0f};
  f.vkCmdPushConstants(cmd, s.layout_geo, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof push, push);
  const VkDeviceSize offset = 0;
  f.vkCmdBindVertexBuffers(cmd, 0, 1, &s.vertex_untextured.buffer, &offset);
  f.vkCmdDraw(cmd, n, 1, first, 0);
  f.vkCmdEndRenderPass(cmd);
}

// Draws the same vertices twice inside one render pass, first with first_pass and then with pass
// 2, each with its own pipeline and stencil reference. The descriptor set and vertex buffer are
// bound once and serve both draws.
void vk_wide_redraw_textured(VkPipeline first_pipe, uint32_t first_ref, int first_pass, VkPipeline second_pipe,
                             uint32_t second_ref, uint32_t first, uint32_t n) {
  VkBackendState& s = g_vk;
  VkCommandBuffer cmd = vk_begin_commands();
  if (!cmd) return;
  const VkEntryPoints& f = s.fn;
  const VkBatchKey& k = s.key_textured;
  vk_begin_wide_pass(cmd);
  f.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, s.layout_tex, 0, 1, &s.tex_set, 0, nullptr);
  const VkDeviceSize offset = 0;
  f.vkCmdBindVertexBuffers(cmd, 0, 1, &s.vertex_textured.buffer, &offset);
  TexturedPush push{vk_bias(), wide_x_offset(), float(s.wide_width) / 2.0f, first_pass, k.set_mask, k.filter, {0, 0},
                    {k.win[0], k.win[1], k.win[2], k.win[3]}};
  const VkShaderStageFlags stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  f.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, first_pipe);
  f.vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, first_ref);
  f.vkCmdPushConstants(cmd, s.layout_tex, stages, 0, sizeof push, &push);
  f.vkCmdDraw(cmd, n, 1, first, 0);
  // Only the pass number changes, but the whole block is pushed again.
  push.pass = 2;
  f.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, second_pipe);
  f.vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, second_ref);
  f.vkCmdPushConstants(cmd, s.layout_tex, stages, 0, sizeof push, &push);
  f.vkCmdDraw(cmd, n, 1, first, 0);
  f.vkCmdEndRenderPass(cmd);
}

void vk_wide_full_rect(int y, int h, const float rgb[3]) {
  VkBackendState& s = g_vk;
  if (s.wide_selected < 0 || !wide_ready() || !s.vertex_untextured.mapped) return;
  VkVertexBatch& b = s.batch_untextured;
  // The six vertices need room twice over: after the queued ones, which a flush can make, and
  // after base, where waiting for the GPU comes in.
  if (b.count + 6 > kVkUntexturedVertices) vk_flush_vertices();
  if (b.base + 6 > kVkUntexturedVertices) vk_submit_wait();
  const float a = s.draw.set_mask ? 1.0f : 0.0f, W = float(s.wide_width), y0 = float(y), y1 = float(y + h);
  const float corners[6][2] = {{0, y0}, {W, y0}, {W, y1}, {0, y0}, {W, y1}, {0, y1}};
  const uint32_t first = b.count;
  auto* v = static_cast<VkUntexturedVertex*>(s.vertex_untextured.mapped) + first;
  for (int i = 0; i < 6; ++i) v[i] = VkUntexturedVertex{corners[i][0], corners[i][1], rgb[0], rgb[1], rgb[2], a};
  b.count += 6;
  // Base and count end up equal, so these six vertices are not left behind as a pending batch;
  // they are drawn directly below.
  b.base = b.count;
  VkCommandBuffer cmd = vk_begin_commands();
  if (!cmd) return;
  VkBatchKey key{};
  key.blend = vk_blend_mode();
  key.set_mask = s.draw.set_mask;
  key.check_mask = s.draw.check_mask;
  VkPipeline pipeline;
  uint32_t reference;
  vk_untextured_variant(key, &pipeline, &reference);
  const VkEntryPoints& f = s.fn;
  vk_begin_wide_pass(cmd);
  if (pipeline) {
    f.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    f.vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, reference);
    // The corners already run from 0 to the wide width, so the x offset is zero here, unlike in
    // the batch redraws.
    const float push[3] = {vk_bias(), 0.0f, W / 2.0f};
    f.vkCmdPushConstants(cmd, s.layout_geo, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof push, push);
    const VkDeviceSize offset = 0;
    f.vkCmdBindVertexBuffers(cmd, 0, 1, &s.vertex_untextured.buffer, &offset);
    f.vkCmdDraw(cmd, 6, 1, first, 0);
  }
  f.vkCmdEndRenderPass(cmd);
  s.work_pending = true;
}

void vk_wide_fill_rows(int key, int y, int h, uint16_t colour) {
  VkBackendState& s = g_vk;
  if (!wide_ready() || s.wide_width <= 0) return;
  // Batches queued earlier must land before the fill, or they would be drawn over it.
  vk_flush_both();
  const int slot = vk_wide_acquire(key);
  if (slot < 0) return;
  ++s.timing.wclr;
  const int sc = s.target_scale;
  // Clamped after scaling to the 512 lines of the surface. With y = -8, h = 16 and scale 2, rows 0
  // to 15 are filled.
  const int y0 = y * sc > 0 ? y * sc : 0, y1 = (y + h) * sc < 512 * sc ? (y + h) * sc : 512 * sc;
  if (y0 >= y1) return;
  const VkClearRect r{{{0, y0}, {uint32_t(s.wide_width * sc), uint32_t(y1 - y0)}}, 0, 1};
  clear_rects(slot, &r, 1, colour);
}

// Bit 0 of flags fills the left margin and bit 1 the right. With width 426, margin 53 and scale 1
// these are columns 0..52 and 373..425, and the 320 between them stay untouched.
void vk_wide_fill_margins(int key, int y, int h, uint16_t colour, int flags) {
  VkBackendState& s = g_vk;
  const int sc = s.target_scale;
  // The two margins must leave at least some columns between them, otherwise nothing is filled.
  if (!wide_ready() || s.wide_width <= 0 || s.wide_margin <= 0 || 2 * s.wide_margin * sc >= s.wide_width * sc) return;
  vk_flush_both();
  const int slot = vk_wide_acquire(key);
  if (slot < 0) return;
  ++s.timing.wclr;
  const int y0 = y * sc > 0 ? y * sc : 0, y1 = (y + h) * sc < 512 * sc ? (y + h) * sc : 512 * sc;
  if (y0 >= y1) return;
  VkClearRect r[2]{};
  uint32_t n = 0;
  const uint32_t mw = uint32_t(s.wide_margin * sc), rows = uint32_t(y1 - y0);
  if (flags & 1) r[n++] = VkClearRect{{{0, y0}, {mw, rows}}, 0, 1};
  if (flags & 2) r[n++] = VkClearRect{{{s.wide_width * sc - int(mw), y0}, {mw, rows}}, 0, 1};
  clear_rects(slot, r, n, colour);
}

int vk_render_wide_display(uint32_t* out, int stride, int key, int y, int h) {
  VkBackendState& s = g_vk;
  if (!wide_ready() || s.wide_width <= 0 || !out) return 0;
  int slot = -1;
  for (int i = 0; i < kVkWideSlots; ++i)
    if (s.wide[i].colour.image && s.wide[i].key == key) slot = i;
  // Unlike the fills, a readback does not create a surface for an unknown key.
  if (slot < 0) return 0;
  vk_upload_dirty();
  vk_flush_both();
  const int sc = s.target_scale, ww = s.wide_width * sc;
  const int y0 = y * sc > 0 ? y * sc : 0;
  // Counts scaled rows, cut at the bottom of the surface. With y = 400, h = 240 and scale 2, y0 is
  // 800 and only 224 rows remain.
  const int n = h * sc < 512 * sc - y0 ? h * sc : 512 * sc - y0;
  if (n <= 0) return 0;
  VkBuffer buffer;
  VkDeviceMemory memory;
  void* mapped;
  if (!vk_create_host_buffer(VkDeviceSize(n) * VkDeviceSize(ww) * 4, &buffer, &memory, &mapped)) return 0;
  VkCommandBuffer cmd = vk_begin_commands();
  if (!cmd) {
    vk_release_host_buffer(buffer, memory);
    return 0;
  }
  VkWideBuffer& w = s.wide[slot];
  vk_to_layout(cmd, &w.colour, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  VkBufferImageCopy r{};
  r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  r.imageOffset = {0, y0, 0};
  r.imageExtent = {uint32_t(ww), uint32_t(n), 1};
  s.fn.vkCmdCopyImageToBuffer(cmd, w.colour.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &r);
  vk_to_layout(cmd, &w.colour, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  s.work_pending = true;
  // The mapped memory holds the pixels only once the GPU has finished the copy.
  vk_submit_wait();
  const auto* px = static_cast<const uint8_t*>(mapped);
  for (int j = 0; j < n; ++j) {
    // The stride is in bytes, so the row address is worked out on a byte pointer.
    uint32_t* row = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + size_t(j) * size_t(stride));
    for (int i = 0; i < ww; ++i) {
      const uint8_t* p = px + (size_t(j) * size_t(ww) + size_t(i)) * 4;
      // Turns R, G, B, A bytes into 0xAARRGGBB with alpha forced opaque, since the stored alpha
      // carries the mask bit. Bytes 16, 32, 48 give 0xFF102030.
      row[i] = 0xFF000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
  }
  vk_release_host_buffer(buffer, memory);
  return ww * n;
}

int vk_wide_dump_full(uint32_t* dst, int capacity, int* width, int* height, int key) {
  const VkBackendState& s = g_vk;
  if (!wide_ready() || s.wide_width <= 0 || !dst || capacity <= 0) return 0;
  const int sc = s.target_scale > 0 ? s.target_scale : 1, ww = s.wide_width * sc;
  // Capacity counts pixels, and lines are unscaled. With width 426 and scale 2, a row is 852
  // pixels; a capacity of 408960 holds 480 rows, which is 240 lines.
  const int lines = std::min(512, capacity / ww / sc);
  if (lines <= 0) return 0;
  const int n = vk_render_wide_display(dst, ww * 4, key, 0, lines);
  if (n <= 0) return 0;
  if (width) *width = ww;
  if (height) *height = n / ww;
  return n;
}
