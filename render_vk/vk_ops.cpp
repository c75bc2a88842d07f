// The "vulkan" operations table: the draw state its setters keep, the two vertex batches and their
// flushes into the VRAM image, the pack pass that refreshes the raw mirror from the VRAM image, and
// the render-pass helpers the primitives, transfers and widescreen buffers share.
//
// The VRAM image holds every 5-bit colour component c as the byte c << 3 (the upload conversion),
// and the shaders write drawn colours in the same form. Blending two such values in 8 bits then
// gives exactly the console's 5-bit results, and the pack pass reads c back unchanged.
#include <cmath>
#include <cstring>

#include "gpu/renderer.h"
#include "gpu/soft_renderer.h"
#include "render_vk/vk_backend.h"

namespace {

// Both corners are inclusive: x0 equal to x1 is one column, and a box is empty only when an end
// lies before its start.
bool box_empty(const VkDirtyRect& r) { return r.x1 < r.x0 || r.y1 < r.y0; }

// Grows the box to the whole pixels around a point: x = 3.25 covers 3 to 4, and x = 5 covers just
// 5. The first point replaces an empty box, whose old corners must not take part in the union.
void box_extend(VkDirtyRect* r, float x, float y) {
  // Values of magnitude 2^23 or more are already whole.
  const auto lo = [](float v) { return std::fabs(v) >= 8388608.0f ? int(v) : int(std::floor(v)); };
  const auto hi = [](float v) { return std::fabs(v) >= 8388608.0f ? int(v) : int(std::ceil(v)); };
  const int x0 = lo(x), x1 = hi(x), y0 = lo(y), y1 = hi(y);
  if (box_empty(*r)) {
    *r = VkDirtyRect{x0, y0, x1, y1};
    return;
  }
  if (x0 < r->x0) r->x0 = x0;
  if (y0 < r->y0) r->y0 = y0;
  if (x1 > r->x1) r->x1 = x1;
  if (y1 > r->y1) r->y1 = y1;
}

// Vertices from base up to count wait to be drawn. A flush moves base up to count, so with count
// 12 and base 6 six are pending, and none afterwards.
uint32_t pending(const VkVertexBatch& b) { return b.count - b.base; }

bool same_textured_key(const VkBatchKey& a, const VkBatchKey& b) {
  return a.blend == b.blend && a.set_mask == b.set_mask && a.check_mask == b.check_mask && a.filter == b.filter &&
         std::memcmp(a.win, b.win, sizeof a.win) == 0;
}

// A snapshot of the draw state. An untextured key leaves the filter and the texture window at
// their defaults, so changing those does not split an untextured batch.
VkBatchKey current_key(bool textured) {
  const VkDrawState& d = g_vk.draw;
  VkBatchKey k{};
  k.blend = vk_blend_mode();
  k.set_mask = d.set_mask;
  k.check_mask = d.check_mask;
  if (textured) {
    k.filter = d.texture_filter;
    k.win[0] = d.win_mask_x;
    k.win[1] = d.win_mask_y;
    k.win[2] = d.win_off_x;
    k.win[3] = d.win_off_y;
  }
  return k;
}

// Makes room for n vertices in a batch of `capacity`: a flush when they would not fit after the
// pending ones, then a queue wait when even the arena's free end is too small.
void make_room(VkVertexBatch* b, uint32_t capacity, uint32_t n, void (*flush)()) {
  // A flush frees no space, it just moves base up to count; hence the second test. With capacity
  // 100, base 90, count 96 and n = 6, the flush moves base to 96, and 102 is still too many, so
  // the queue wait follows.
  if (b->count + n > capacity) flush();
  if (b->base + n > capacity) vk_submit_wait();
}

// May return null. The callers then leave out the draw but keep their bookkeeping going.
VkPipeline variant(int kind, int blend_type, int stencil, int colour_off) {
  const VkPipeline p = vk_get_pipeline(kind, blend_type, stencil, colour_off);
  if (!p) vk_log_skip_once(kVkSkipNoPipeline, "a pipeline variant is missing; its draws are skipped");
  return p;
}

VkCommandBuffer commands() {
  VkCommandBuffer cmd = vk_begin_commands();
  if (!cmd) vk_log_skip_once(kVkSkipNoCommandBuffer, "no one-shot command buffer; GPU work skipped");
  return cmd;
}

// The memory layout of the textured push constants. The two pad words place win at byte 32, a
// multiple of 16, as a vector of four integers requires; without them it would start at byte 24.
struct TexturedPush {
  float bias, x_offset, half_width;
  int32_t pass, set_mask, filter, pad[2];
  int32_t win[4];
};
static_assert(sizeof(TexturedPush) == 48, "textured push constants");

}  // namespace

// ---- State ---------------------------------------------------------------------------------------

void vk_reset_draw_state() {
  // Defaults: the draw area is the full 1024 by 512 VRAM with inclusive corners. The wide
  // selection is -1 because the flushes take 0 and above as a selected buffer.
  VkDrawState& d = g_vk.draw;
  d = VkDrawState{};
  d.draw_x1 = 1023;
  d.draw_y1 = 511;
  d.mod_r = d.mod_g = d.mod_b = 128;
  g_vk.untextured_box = VkDirtyRect{};
  g_vk.wide_selected = -1;
  g_vk.wide_current_key = 0;
  for (VkWideBuffer& w : g_vk.wide) w.key = -1;
}

void vk_attach_vram(uint16_t* vram) {
  g_vk.cpu_vram = vram;
  // The software renderer gets the same pointer, so both work on one CPU copy of VRAM.
  sw_init(vram);
}

void vk_set_texture_filter(int on) { g_vk.draw.texture_filter = on != 0; }
int vk_get_texture_filter() { return g_vk.draw.texture_filter ? 1 : 0; }

void vk_set_draw_mode(int semi, int mode) {
  g_vk.draw.semi = semi != 0;
  // Only the low two bits count, so mode 5 acts as 1. No flush is needed: a batch keeps the key it
  // was admitted with, and the new mode is compared when the next primitive is admitted.
  g_vk.draw.semi_mode = mode & 3;
}

void vk_set_dither(int on) { g_vk.draw.dither = on != 0; }

void vk_set_mask_bits(int set, int check) {
  g_vk.draw.set_mask = set != 0;
  g_vk.draw.check_mask = check != 0;
  sw_set_mask_bits(set, check);  // the CPU side's copies honour them too
}

void vk_set_texture_window(uint32_t word) {
  VkDrawState& d = g_vk.draw;
  // Four 5-bit fields from the low end up: mask x, mask y, offset x, offset y. Word 0x421 gives 1,
  // 1, 1 and 0.
  d.win_mask_x = int(word & 31);
  d.win_mask_y = int((word >> 5) & 31);
  d.win_off_x = int((word >> 10) & 31);
  d.win_off_y = int((word >> 15) & 31);
}

void vk_set_modulation(int r, int g, int b, int raw) {
  VkDrawState& d = g_vk.draw;
  d.mod_r = r & 255;
  d.mod_g = g & 255;
  d.mod_b = b & 255;
  d.raw_texture = raw != 0;
}

void vk_set_pgxp_vertices(int valid, int x0, int y0, int x1, int y1, int x2, int y2) {
  VkDrawState& d = g_vk.draw;
  d.precise_valid = valid != 0;
  if (!valid) return;
  // Coordinates arrive as 16.16 fixed point: 688128 becomes 10.5. An invalid call returns earlier
  // and leaves the old corners in place, where the cleared flag keeps them unused.
  const float k = 1.0f / 65536.0f;
  d.precise_x[0] = float(x0) * k, d.precise_y[0] = float(y0) * k;
  d.precise_x[1] = float(x1) * k, d.precise_y[1] = float(y1) * k;
  d.precise_x[2] = float(x2) * k, d.precise_y[2] = float(y2) * k;
}

void vk_set_perspective_weights(int valid, float w0, float w1, float w2) {
  VkDrawState& d = g_vk.draw;
  // A single weight at or below zero turns perspective off for the whole triangle, which keeps 0
  // free as the "no perspective" value in the vertices. The software renderer receives the weights
  // as passed in.
  d.persp_valid = valid && w0 > 0 && w1 > 0 && w2 > 0;
  d.persp_w[0] = w0, d.persp_w[1] = w1, d.persp_w[2] = w2;
  sw_set_perspective_weights(valid, w0, w1, w2);
}

void vk_set_draw_area(int x0, int y0, int x1, int y1) {
  VkDrawState& d = g_vk.draw;
  if (x0 == d.draw_x0 && y0 == d.draw_y0 && x1 == d.draw_x1 && y1 == d.draw_y1) return;
  // The flushes read the draw area when they record their scissor. Pending vertices must therefore
  // be drawn before it changes, or they would be clipped to the new area. An unchanged area
  // returns above and so does not break up a batch.
  vk_flush_textured();
  vk_flush_vertices();
  d.draw_x0 = x0, d.draw_y0 = y0, d.draw_x1 = x1, d.draw_y1 = y1;
}

void vk_get_draw_area(int* x0, int* y0, int* x1, int* y1) {
  const VkDrawState& d = g_vk.draw;
  if (x0) *x0 = d.draw_x0;
  if (y0) *y0 = d.draw_y0;
  if (x1) *x1 = d.draw_x1;
  if (y1) *y1 = d.draw_y1;
}

void vk_set_draw_offset(int, int) {}  // the front end adds the offset to every coordinate

// Half a target pixel less 1/64, measured in VRAM pixels: 0.484375 at scale 1 and 0.234375 at
// scale 2. A scale of zero counts as 1, which avoids a division by zero.
float vk_bias() { return 0.5f / float(g_vk.target_scale > 0 ? g_vk.target_scale : 1) - 1.0f / 64.0f; }
// -1 means opaque. Users add one to get the pipeline's blend index, so opaque is 0 and modes 0-3
// become 1-4.
int vk_blend_mode() { return g_vk.draw.semi ? g_vk.draw.semi_mode : -1; }

// Chooses the stencil mode and reference from the two mask settings. Without the check, mode 0 is
// used with the mask bit as reference; with it the reference is 0 and the mode tells whether the
// bit is set as well. Set off and check on gives mode 1, reference 0.
void vk_first_stencil(bool set_mask, bool check_mask, int* mode, uint32_t* reference) {
  if (!check_mask) {
    *mode = 0;
    *reference = set_mask ? 1 : 0;
  } else {
    *mode = set_mask ? 2 : 1;
    *reference = 0;
  }
}

void vk_untextured_variant(const VkBatchKey& key, VkPipeline* pipeline, uint32_t* reference) {
  int mode;
  vk_first_stencil(key.set_mask, key.check_mask, &mode, reference);
  *pipeline = variant(0, key.blend + 1, mode, 0);
}

// ---- Passes --------------------------------------------------------------------------------------

void vk_begin_pass_on(VkCommandBuffer cmd, VkImage colour, VkImage depth, VkFramebuffer framebuffer,
                      const VkRect2D& area) {
  VkBackendState& s = g_vk;
  // Vulkan passes cannot nest, so a pass left open by an earlier batch has to end before the
  // barriers and the new pass are recorded.
  vk_end_open_pass();
  VkImageMemoryBarrier b[2]{};
  for (VkImageMemoryBarrier& x : b) {
    x.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    x.srcQueueFamilyIndex = x.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  }
  b[0].srcAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  b[0].dstAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  // Old and new layout are equal: the barrier changes no layout, it makes the earlier pass's
  // stencil writes visible to this one's tests. The image must already be in this layout.
  b[0].oldLayout = b[0].newLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  b[0].image = depth;
  b[0].subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
  s.fn.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                            VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT, 0,
                            0, nullptr, 0, nullptr, 1, &b[0]);
  b[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  // Read access is included because blending reads the pixels that earlier passes wrote. The
  // caller has to bring the colour image into the attachment layout first.
  b[1].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  b[1].oldLayout = b[1].newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  b[1].image = colour;
  b[1].subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  s.fn.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0, nullptr, 0, nullptr, 1, &b[1]);
  VkRenderPassBeginInfo rb{};
  rb.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  rb.renderPass = s.vram_render_pass;
  rb.framebuffer = framebuffer;
  rb.renderArea = area;
  // vram_pass_open is not set here; begin_batch_pass does that for itself. A caller that begins a
  // pass directly has to end it too.
  s.fn.vkCmdBeginRenderPass(cmd, &rb, VK_SUBPASS_CONTENTS_INLINE);
}

void vk_begin_vram_pass(VkCommandBuffer cmd) {
  const uint32_t sc = uint32_t(g_vk.target_scale);
  vk_begin_pass_on(cmd, g_vk.vram.image, g_vk.depth_stencil.image, g_vk.vram_framebuffer,
                   VkRect2D{{0, 0}, {1024 * sc, 512 * sc}});
}

// Clips the inclusive draw area to VRAM and scales it. Columns 0 to 319 at scale 2 give a width of
// 640. An inverted area gives a zero extent, not a negative one that would wrap around as
// unsigned.
VkRect2D vk_draw_area_rect() {
  const VkDrawState& d = g_vk.draw;
  const int sc = g_vk.target_scale;
  const int x0 = d.draw_x0 > 0 ? d.draw_x0 : 0, y0 = d.draw_y0 > 0 ? d.draw_y0 : 0;
  const int x1 = d.draw_x1 < 1023 ? d.draw_x1 : 1023, y1 = d.draw_y1 < 511 ? d.draw_y1 : 511;
  const int w = x1 - x0 + 1 > 0 ? x1 - x0 + 1 : 0, h = y1 - y0 + 1 > 0 ? y1 - y0 + 1 : 0;
  return VkRect2D{{x0 * sc, y0 * sc}, {uint32_t(w * sc), uint32_t(h * sc)}};
}

// The VRAM render pass over the draw area only: a batch draws nothing outside its scissor, and a
// smaller render area is much cheaper on a tiling or software rasteriser.
// Consecutive flushes over the same area share one render pass.
static void begin_batch_pass(VkCommandBuffer cmd) {
  VkBackendState& s = g_vk;
  VkRect2D area = vk_draw_area_rect();
  // A render area must not be empty in Vulkan, so one pixel stands in. The scissor is still taken
  // from the empty rectangle, and nothing is drawn.
  if (area.extent.width == 0 || area.extent.height == 0) area = VkRect2D{{0, 0}, {1, 1}};
  // A byte comparison works here because VkRect2D is four 32-bit values without padding.
  if (s.vram_pass_open && std::memcmp(&area, &s.vram_pass_area, sizeof area) == 0) return;
  vk_begin_pass_on(cmd, s.vram.image, s.depth_stencil.image, s.vram_framebuffer, area);
  s.vram_pass_open = true;
  s.vram_pass_area = area;
}

void vk_end_open_pass() {
  VkBackendState& s = g_vk;
  if (!s.vram_pass_open) return;
  s.vram_pass_open = false;
  // The batch passes are recorded in the one-shot buffer. If there is none, there is no command to
  // end and clearing the flag is enough.
  if (s.oneshot) s.fn.vkCmdEndRenderPass(s.oneshot);
}

void vk_set_viewport_scissor(VkCommandBuffer cmd) {
  const VkBackendState& s = g_vk;
  const int sc = s.target_scale;
  // The viewport spans the whole VRAM image whatever the draw area is, so a vertex position always
  // means the same pixel; the clipping is left to the scissor.
  const VkViewport vp{0, 0, float(1024 * sc), float(512 * sc), 0, 1};
  s.fn.vkCmdSetViewport(cmd, 0, 1, &vp);
  const VkRect2D sr = vk_draw_area_rect();
  s.fn.vkCmdSetScissor(cmd, 0, 1, &sr);
}

void vk_pack_merge(int x0, int y0, int x1, int y1) {
  VkDirtyRect& p = g_vk.pack_rect;
  // Boxes clipped against the draw area arrive inverted when they lie outside it, and are dropped
  // here.
  if (x0 > x1 || y0 > y1) return;
  if (box_empty(p)) {
    p = VkDirtyRect{x0, y0, x1, y1};
    return;
  }
  // The union is one bounding box: columns 0-9 and 20-29 become 0-29, so the pack may also cover
  // pixels that did not change.
  if (x0 < p.x0) p.x0 = x0;
  if (y0 < p.y0) p.y0 = y0;
  if (x1 > p.x1) p.x1 = x1;
  if (y1 > p.y1) p.y1 = y1;
}

// ---- Batches -------------------------------------------------------------------------------------

void vk_untextured_admit() {
  VkBackendState& s = g_vk;
  vk_upload_dirty();
  vk_flush_textured();
  const VkBatchKey k = current_key(false);
  VkBatchKey& bk = s.key_untextured;
  if (pending(s.batch_untextured) &&
      (bk.blend != k.blend || bk.set_mask != k.set_mask || bk.check_mask != k.check_mask))
    vk_flush_vertices();
  // The key changes only when nothing is pending, because waiting vertices are drawn with the key
  // stored here.
  if (!pending(s.batch_untextured)) bk = k;
}

VkUntexturedVertex* vk_untextured_room(uint32_t n) {
  VkBackendState& s = g_vk;
  if (!s.gpu_drawing_ready || !s.vertex_untextured.mapped) return nullptr;
  // May flush or wait, so the write position must be computed from the count afterwards, never
  // before. The caller adds to the count itself.
  make_room(&s.batch_untextured, kVkUntexturedVertices, n, vk_flush_vertices);
  return static_cast<VkUntexturedVertex*>(s.vertex_untextured.mapped) + s.batch_untextured.count;
}

void vk_untextured_push(const VkUntexturedVertex* v, uint32_t n) {
  VkBackendState& s = g_vk;
  VkUntexturedVertex* at = vk_untextured_room(n);
  if (!at) return;
  // Alpha carries the mask bit the pixels get (0 or 1), plus 2 for a dithered primitive; the
  // fragment shader takes the two apart.
  const float a = s.key_untextured.set_mask ? 1.0f : 0.0f;
  for (uint32_t i = 0; i < n; ++i) {
    at[i] = v[i];
    // Dithered with the mask bit set gives 3; undithered without it gives 0. The mask bit is taken
    // from the batch key, so it agrees with the stencil setup of the flush.
    at[i].a = a + (v[i].a > 1.5f ? 2.0f : 0.0f);
    // Collects the area this batch touches; vk_flush_vertices clips it and hands it on to the pack
    // rectangle.
    box_extend(&s.untextured_box, v[i].x, v[i].y);
  }
  s.batch_untextured.count += n;
  s.readback_pending = true;
}

// Prepares the textured batch for one triangle and returns where to write it. Textures are sampled
// from the mirror, not from the VRAM image, so anything drawn over the page or palette must be
// packed into the mirror first. The pointer holds until the matching vk_textured_commit.
VkTexturedVertex* vk_textured_admit(int page, int clut_x, int clut_y, int blend) {
  VkBackendState& s = g_vk;
  if (!s.gpu_drawing_ready || !s.vertex_textured.mapped) return nullptr;
  int depth = (page >> 7) & 3;
  if (depth == 3) depth = 2;
  const int page_x = (page & 15) * 64, page_y = ((page >> 4) & 1) * 256;
  // Besides keeping the order, this adds the untextured batch's area to the pack rectangle, which
  // the overlap test below has to see.
  vk_flush_vertices();
  vk_upload_dirty();
  const VkDirtyRect& p = s.pack_rect;
  if (!box_empty(p)) {
    // The page's width in VRAM pixels for each depth. At depth 0, a page at x 0 covers columns
    // 0-63, so a pack rectangle over columns 60-70 overlaps it.
    const int w = depth == 0 ? 64 : depth == 1 ? 128 : 256;
    bool overlap = p.x0 < page_x + w && page_x <= p.x1 && p.y0 <= page_y + 255 && page_y <= p.y1;
    // Depths 0 and 1 also read a palette, one row of 16 or 256 entries. Depth 2 has none, so
    // clut_x and clut_y are ignored.
    if (!overlap && depth < 2) {
      const int n = depth == 0 ? 16 : 256;
      overlap = p.x0 < clut_x + n && clut_x <= p.x1 && p.y0 <= clut_y && clut_y <= p.y1;
    }
    if (overlap) {
      // Pending textured triangles are already counted in the pack rectangle but not yet drawn.
      // They have to be drawn before the pack, or it would copy the pixels from before them.
      vk_flush_textured();
      if (s.gpu_drawing_ready && !box_empty(s.pack_rect)) vk_pack();
    }
  }
  VkBatchKey k = current_key(true);
  k.blend = blend;
  // Opaque triangles join a pending batch with an equal key; a blended one always starts its own.
  // The flush draws the whole batch once per pass, so overlapping blended triangles in one batch
  // would blend in the wrong order.
  if (pending(s.batch_textured) && !(blend == -1 && same_textured_key(k, s.key_textured))) vk_flush_textured();
  make_room(&s.batch_textured, kVkTexturedVertices, 3, vk_flush_textured);
  if (!pending(s.batch_textured)) s.key_textured = k;
  return static_cast<VkTexturedVertex*>(s.vertex_textured.mapped) + s.batch_textured.count;
}

void vk_textured_commit(const VkTexturedVertex* v, bool precise) {
  VkBackendState& s = g_vk;
  // From here on the three vertices are pending. The area is merged now and not at the flush, so
  // the next triangle already notices when it samples what this one draws.
  s.batch_textured.count += 3;
  int x0 = int(std::floor(v[0].x)), x1 = x0, y0 = int(std::floor(v[0].y)), y1 = y0;
  for (int i = 1; i < 3; ++i) {
    const int x = int(std::floor(v[i].x)), y = int(std::floor(v[i].y));
    x0 = x < x0 ? x : x0, x1 = x > x1 ? x : x1;
    y0 = y < y0 ? y : y0, y1 = y > y1 ? y : y1;
  }
  // Precise corners can lie between pixels, and floor alone would lose the last one: 10.5 becomes
  // 10 and is widened to 11.
  if (precise) ++x1, ++y1;
  const VkDrawState& d = s.draw;
  x0 = x0 > d.draw_x0 ? x0 : d.draw_x0, y0 = y0 > d.draw_y0 ? y0 : d.draw_y0;
  x1 = x1 < d.draw_x1 ? x1 : d.draw_x1, y1 = y1 < d.draw_y1 ? y1 : d.draw_y1;
  vk_pack_merge(x0, y0, x1, y1);
  s.readback_pending = true;
}

void vk_flush_vertices() {
  VkBackendState& s = g_vk;
  VkVertexBatch& b = s.batch_untextured;
  // While drawing is not ready, the vertices stay pending rather than being lost.
  if (!pending(b) || !s.gpu_drawing_ready) return;
  const uint32_t first = b.base, n = pending(b);
  // Moved before the command buffer is requested, so if none is available this batch is dropped
  // and not tried again.
  b.base = b.count;
  ++s.timing.geo;
  VkCommandBuffer cmd = commands();
  if (!cmd) return;
  const VkEntryPoints& f = s.fn;
  VkPipeline pipeline;
  uint32_t reference;
  vk_untextured_variant(s.key_untextured, &pipeline, &reference);
  // The pass below names this layout as the image's current one, so the change has to be recorded
  // before it begins.
  vk_to_layout(cmd, &s.vram, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  begin_batch_pass(cmd);
  vk_set_viewport_scissor(cmd);
  if (pipeline) {
    f.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    f.vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, reference);
    // Bias, x offset and half the target's width: VRAM is 1024 columns wide, hence 512.
    const float push[3] = {vk_bias(), 0.0f, 512.0f};
    f.vkCmdPushConstants(cmd, s.layout_geo, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof push, push);
    const VkDeviceSize offset = 0;
    f.vkCmdBindVertexBuffers(cmd, 0, 1, &s.vertex_untextured.buffer, &offset);
    f.vkCmdDraw(cmd, n, 1, first, 0);
  }
  // Repeats the same vertices into the selected wide buffer, unless vk_draw_flat_rect asked to
  // handle that itself.
  if (s.wide_selected >= 0 && !s.wide_skip_next && pipeline) vk_wide_redraw_untextured(pipeline, reference, first, n);
  // The request covers a single flush; left set, it would keep later primitives out of the wide
  // buffer.
  s.wide_skip_next = false;
  s.work_pending = true;
  VkDirtyRect& box = s.untextured_box;
  if (!box_empty(box)) {
    const VkDrawState& d = s.draw;
    // The area is clipped to the draw area the scissor just used. vk_set_draw_area flushes before
    // changing it, so it is still the area these vertices were meant for.
    vk_pack_merge(box.x0 > d.draw_x0 ? box.x0 : d.draw_x0, box.y0 > d.draw_y0 ? box.y0 : d.draw_y0,
                  box.x1 < d.draw_x1 ? box.x1 : d.draw_x1, box.y1 < d.draw_y1 ? box.y1 : d.draw_y1);
    box = VkDirtyRect{};
  }
  s.readback_pending = true;
}

// Draws the same vertices twice, since texels decide per pixel what happens. A blended batch goes
// through an unblended and then a blended pipeline. An opaque one is fully drawn first, then
// repeated with colour writes off, which leaves just the stencil to change. The pack rectangle
// needs no update, as vk_textured_commit has extended it.
void vk_flush_textured() {
  VkBackendState& s = g_vk;
  VkVertexBatch& b = s.batch_textured;
  if (!pending(b) || !s.gpu_drawing_ready) return;
  const uint32_t first = b.base, n = pending(b);
  b.base = b.count;
  ++s.timing.tex;
  VkCommandBuffer cmd = commands();
  if (!cmd) return;
  const VkEntryPoints& f = s.fn;
  const VkBatchKey& k = s.key_textured;
  const bool semi = k.blend >= 0;
  int mode;
  uint32_t ref1;
  vk_first_stencil(k.set_mask, k.check_mask, &mode, &ref1);
  const VkPipeline p1 = variant(1, 0, mode, 0);
  const uint32_t ref2 = k.check_mask ? 0 : 1;
  // With mask set and check both off, blend mode 1 gives blend index 2, stencil mode 0, reference
  // 1 and colour on. An opaque batch gives index 0, mode 0, reference 1 and colour off.
  const VkPipeline p2 = variant(1, semi ? k.blend + 1 : 0, k.check_mask ? 2 : 0, semi ? 0 : 1);
  const int pass1 = semi ? 1 : 0;
  // The shader reads the mirror while the VRAM image is the attachment; both layouts must be
  // settled before the pass begins.
  vk_to_layout(cmd, &s.mirror, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  vk_to_layout(cmd, &s.vram, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  begin_batch_pass(cmd);
  vk_set_viewport_scissor(cmd);
  f.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, s.layout_tex, 0, 1, &s.tex_set, 0, nullptr);
  const VkDeviceSize offset = 0;
  f.vkCmdBindVertexBuffers(cmd, 0, 1, &s.vertex_textured.buffer, &offset);
  TexturedPush push{vk_bias(), 0.0f, 512.0f, pass1, k.set_mask, k.filter, {0, 0}, {k.win[0], k.win[1], k.win[2], k.win[3]}};
  const VkShaderStageFlags stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  if (p1) {
    f.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p1);
    f.vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, ref1);
    f.vkCmdPushConstants(cmd, s.layout_tex, stages, 0, sizeof push, &push);
    f.vkCmdDraw(cmd, n, 1, first, 0);
  }
  if (p2) {
    // The only push constant that differs between the two draws.
    push.pass = 2;
    f.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p2);
    f.vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, ref2);
    f.vkCmdPushConstants(cmd, s.layout_tex, stages, 0, sizeof push, &push);
    f.vkCmdDraw(cmd, n, 1, first, 0);
  }
  // The wide buffer gets both passes or neither, while the draws above are skipped one by one when
  // a pipeline is missing.
  if (s.wide_selected >= 0 && p1 && p2) vk_wide_redraw_textured(p1, ref1, pass1, p2, ref2, first, n);
  s.work_pending = true;
  s.readback_pending = true;
}

void vk_flush_both() {
  vk_flush_textured();
  vk_flush_vertices();
}

// Refreshes the mirror over the pack rectangle with a compute dispatch. Batches are not flushed
// here: a caller that needs pending triangles in the mirror has to flush first, as
// vk_textured_admit does.
void vk_pack() {
  VkBackendState& s = g_vk;
  const VkEntryPoints& f = s.fn;
  if (!s.gpu_drawing_ready || box_empty(s.pack_rect)) return;
  // A dispatch is not allowed inside a render pass.
  vk_end_open_pass();
  ++s.timing.pack;
  // Copied and then emptied, so drawing after this pack starts a new rectangle.
  const VkDirtyRect r = s.pack_rect;
  s.pack_rect = VkDirtyRect{};
  VkCommandBuffer cmd = commands();
  if (!cmd) return;
  vk_to_layout(cmd, &s.vram, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  vk_to_layout(cmd, &s.mirror, VK_IMAGE_LAYOUT_GENERAL);
  f.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, s.pack_pipeline);
  f.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, s.layout_pack, 0, 1, &s.pack_set, 0, nullptr);
  const int32_t push[3] = {s.target_scale, r.x0, r.y0};
  f.vkCmdPushConstants(cmd, s.layout_pack, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, push);
  // Rounds up to groups of eight pixels. The corners are inclusive, so columns 0-7 give 15 / 8 = 1
  // group and 0-8 give 16 / 8 = 2. The shader gets the upper left corner through the push
  // constants.
  f.vkCmdDispatch(cmd, uint32_t(r.x1 - r.x0 + 8) / 8, uint32_t(r.y1 - r.y0 + 8) / 8, 1);
  // Back to the layout in which the textured flush samples the mirror.
  vk_to_layout(cmd, &s.mirror, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  vk_to_layout(cmd, &s.vram, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  s.work_pending = true;
}

// ---- The table -----------------------------------------------------------------------------------

namespace {
void set_scale_slot(int s) { vk_set_scale(s); }
int get_scale_slot() { return vk_get_scale(); }
}  // namespace

const RendererOps* vk_get_ops_table() {
  // Built once and kept for the life of the program, so the returned pointer stays valid. The last
  // four slots are null: this table has no function for them.
  static const RendererOps table = {
      .name = "vulkan",
      .init = vk_attach_vram,
      .set_scale = set_scale_slot,
      .get_scale = get_scale_slot,
      .texture_filter = vk_set_texture_filter,
      .get_texture_filter = vk_get_texture_filter,
      .set_draw_mode = vk_set_draw_mode,
      .set_mask_bits = vk_set_mask_bits,
      .set_texture_window = vk_set_texture_window,
      .set_modulation = vk_set_modulation,
      .set_pgxp_vertices = vk_set_pgxp_vertices,
      .set_perspective_weights = vk_set_perspective_weights,
      .set_dither = vk_set_dither,
      .fill = vk_fill_rect,
      .copy = vk_copy_rect,
      .draw_flat_triangle = vk_draw_flat_triangle,
      .draw_shaded_triangle = vk_draw_shaded_triangle,
      .draw_textured_triangle = vk_draw_textured_triangle,
      .draw_shaded_textured_triangle = vk_draw_shaded_textured_triangle,
      .draw_flat_rect = vk_draw_flat_rect,
      .draw_textured_rect = vk_draw_textured_rect,
      .draw_scaled_textured_rect = vk_draw_scaled_textured_rect,
      .draw_flat_line = vk_draw_flat_line,
      .draw_shaded_line = vk_draw_shaded_line,
      .render_display = vk_render_display,
      .render_display_hires = vk_render_display_hires,
      .poke = vk_poke_pixel,
      .vram_read = vk_read_pixel,
      .upload = vk_upload_rect,
      .vram_transfer_out = vk_transfer_out,
      .set_draw_area = vk_set_draw_area,
      .get_draw_area = vk_get_draw_area,
      .set_draw_offset = vk_set_draw_offset,
      .wide_set_size = vk_wide_set_size,
      .wide_set_params = vk_wide_set_params,
      .wide_select = vk_wide_select,
      .wide_deselect = vk_wide_deselect,
      .wide_fill_rows = vk_wide_fill_rows,
      .wide_fill_margins = vk_wide_fill_margins,
      .render_wide_display = vk_render_wide_display,
      .wide_dump_full = vk_wide_dump_full,
      .set_pgxp_depths = nullptr,
      .hd_track_event = nullptr,
      .hd_upload = nullptr,
      .draw_wide_rect = nullptr,
  };
  return &table;
}
