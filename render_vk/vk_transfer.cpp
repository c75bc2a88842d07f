// CPU-side VRAM and GPU images kept coherent: CPU-side writes recorded as dirty rectangles and
// uploaded before the GPU could observe them, VRAM-to-VRAM copies on the GPU repeated on the CPU
// side, and the reads that download the GPU's results first.
#include <cstring>
#include <utility>

#include "geometry/display_geometry.h"
#include "gpu/gpu_state.h"
#include "gpu/soft_renderer.h"
#include "netplay/netplay_entry.h"
#include "render_vk/vk_backend.h"

namespace {

struct BlitPush {
  float bias;
  int32_t pass, set_mask, divisor;
  int32_t src_off[2];
  int32_t pad[2];
  int32_t dst[4];  // x0, y0, x1, y1 in VRAM pixels
};
static_assert(sizeof(BlitPush) == 48, "blit push constants");

bool inside(const VkDirtyRect& n, const VkDirtyRect& e) {
  return n.x0 >= e.x0 && n.x1 <= e.x1 && n.y0 >= e.y0 && n.y1 <= e.y1;
}

// The next descriptor set of the ring pointed at `view` (nearest sampler, shader-read layout); a
// full ring is emptied by a queue wait first, which callers do before they record anything.
VkDescriptorSet ring_set(VkImageView view) {
  VkBackendState& s = g_vk;
  const VkDescriptorSet set = s.blit_sets[s.blit_ring_next++];
  const VkDescriptorImageInfo info{s.sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet w{};
  w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  w.dstSet = set;
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  w.pImageInfo = &info;
  s.fn.vkUpdateDescriptorSets(s.device, 1, &w, 0, nullptr);
  return set;
}

void ensure_ring_and_deferred(uint32_t deferred_needed) {
  VkBackendState& s = g_vk;
  if (s.blit_ring_next >= uint32_t(kVkBlitRing) || s.deferred_count + deferred_needed > uint32_t(kVkDeferredMax))
    vk_submit_wait();
}

void blit_scissor(VkCommandBuffer cmd, int x0, int y0, int x1, int y1) {
  const int sc = g_vk.target_scale;
  x0 = x0 < 0 ? 0 : x0, y0 = y0 < 0 ? 0 : y0;
  x1 = x1 > 1024 ? 1024 : x1, y1 = y1 > 512 ? 512 : y1;
  const VkRect2D r{{x0 * sc, y0 * sc}, {uint32_t((x1 > x0 ? x1 - x0 : 0) * sc), uint32_t((y1 > y0 ? y1 - y0 : 0) * sc)}};
  g_vk.fn.vkCmdSetScissor(cmd, 0, 1, &r);
}

void blit_draw(VkCommandBuffer cmd, VkPipeline pipeline, uint32_t reference, BlitPush& push, int pass) {
  if (!pipeline) return;
  const VkEntryPoints& f = g_vk.fn;
  push.pass = pass;
  f.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  f.vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, reference);
  f.vkCmdPushConstants(cmd, g_vk.layout_blit, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                       sizeof push, &push);
  f.vkCmdDraw(cmd, 6, 1, 0, 0);
}

// The VRAM render pass for blit draws from `source` through `set` (a ring set pointed at it), full
// viewport.
void begin_blit_pass(VkCommandBuffer cmd, VkImageRec* source, VkDescriptorSet set) {
  VkBackendState& s = g_vk;
  vk_to_layout(cmd, source, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  vk_to_layout(cmd, &s.vram, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  vk_begin_vram_pass(cmd);
  const int sc = s.target_scale;
  const VkViewport vp{0, 0, float(1024 * sc), float(512 * sc), 0, 1};
  s.fn.vkCmdSetViewport(cmd, 0, 1, &vp);
  s.fn.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, s.layout_blit, 0, 1, &set, 0, nullptr);
}

// The display-mode rule of pixel writes and uploads: entering or leaving 24-bit mode discards the
// pending rectangles.
void display_mode_rule() {
  VkBackendState& s = g_vk;
  const bool now = display_is_24bit() != 0;
  if (now == s.display_mode_24bit_memory) return;
  s.dirty_count = 0;
  if (!now) reset_column_watermark();
  s.display_mode_24bit_memory = now;
}

bool is_video_frame(int x, int y, int w, int h) {
  DisplayGeometry g{};
  get_display_geometry(&g);
  const int dx = int(g.display_x), dy = int(g.display_y);
  int w16 = (3 * int(g.width) + 1) >> 1;
  w16 = w16 > 8 ? w16 : 8;
  const int h1 = int(g.height) > 1 ? int(g.height) : 1;
  if (!(w > 256 || h > 256)) return false;
  if (!((dx & 1023) < (x & 1023) + w && (x & 1023) < (dx & 1023) + w16 && (dy & 511) < (y & 511) + h &&
        (y & 511) < (dy & 511) + h1))
    return false;
  return (h1 - 8 <= h && h <= h1 + 16 && w >= (3 * w16) >> 2) || int64_t(w) * h >= (int64_t(w16) * h1) >> 1;
}

}  // namespace

bool vk_netplay_active() {
  if (g_vk.netplay_override >= 0) return g_vk.netplay_override != 0;
  return netplay_active() != 0;
}

// ---- Dirty rectangles ----------------------------------------------------------------------------

void vk_mark_dirty(int x0, int y0, int x1, int y1) {
  VkBackendState& s = g_vk;
  x0 = x0 < 0 ? 0 : x0, y0 = y0 < 0 ? 0 : y0;
  x1 = x1 > 1023 ? 1023 : x1, y1 = y1 > 511 ? 511 : y1;
  if (x0 > x1 || y0 > y1) return;
  const VkDirtyRect n{x0, y0, x1, y1};
  for (int i = 0; i < s.dirty_count; ++i) {
    VkDirtyRect& e = s.dirty[i];
    if (inside(n, e)) return;
    if (inside(e, n)) {
      e = n;
      return;
    }
    if (n.y0 == e.y0 && n.y1 == e.y1 && n.x1 >= e.x0 - 1 && n.x0 <= e.x1 + 1) {
      e.x0 = n.x0 < e.x0 ? n.x0 : e.x0;
      e.x1 = n.x1 > e.x1 ? n.x1 : e.x1;
      return;
    }
    if (n.x0 == e.x0 && n.x1 == e.x1 && n.y1 >= e.y0 - 1 && n.y0 <= e.y1 + 1) {
      e.y0 = n.y0 < e.y0 ? n.y0 : e.y0;
      e.y1 = n.y1 > e.y1 ? n.y1 : e.y1;
      return;
    }
  }
  if (s.dirty_count == kVkDirtyMax) {
    if (s.gpu_drawing_ready) vk_upload_dirty();
    // Not ready, or the upload could not take them: everything becomes one bounding rectangle.
    if (s.dirty_count == kVkDirtyMax) {
      VkDirtyRect b = n;
      for (const VkDirtyRect& e : s.dirty) {
        b.x0 = e.x0 < b.x0 ? e.x0 : b.x0, b.y0 = e.y0 < b.y0 ? e.y0 : b.y0;
        b.x1 = e.x1 > b.x1 ? e.x1 : b.x1, b.y1 = e.y1 > b.y1 ? e.y1 : b.y1;
      }
      s.dirty[0] = b;
      s.dirty_count = 1;
      return;
    }
  }
  s.dirty[s.dirty_count++] = n;
}

void vk_mark_dirty_wrapped(int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) return;
  x &= 1023, y &= 511;
  w = w < 1024 ? w : 1024, h = h < 512 ? h : 512;
  int cols[2][2] = {{x, x + w - 1}, {0, -1}}, rows[2][2] = {{y, y + h - 1}, {0, -1}};
  if (x + w > 1024) cols[0][1] = 1023, cols[1][1] = x + w - 1025;
  if (y + h > 512) rows[0][1] = 511, rows[1][1] = y + h - 513;
  for (const auto& r : rows)
    for (const auto& c : cols)
      if (c[1] >= c[0] && r[1] >= r[0]) vk_mark_dirty(c[0], r[0], c[1], r[1]);
}

// ---- Upload --------------------------------------------------------------------------------------

void vk_upload_dirty() {
  VkBackendState& s = g_vk;
  const VkEntryPoints& f = s.fn;
  if (!s.dirty_count || !s.gpu_drawing_ready || !s.cpu_vram) return;
  vk_end_open_pass();
  VkDirtyRect rects[kVkDirtyMax];
  const int n = s.dirty_count;
  std::memcpy(rects, s.dirty, sizeof(VkDirtyRect) * size_t(n));
  s.dirty_count = 0;
  vk_flush_both();
  ++s.timing.upload;
  VkDeviceSize total = 0;
  for (int i = 0; i < n; ++i)
    total += (VkDeviceSize(rects[i].x1 - rects[i].x0 + 1) * VkDeviceSize(rects[i].y1 - rects[i].y0 + 1) + 1) & ~1ull;
  ensure_ring_and_deferred(2);
  VkBuffer b16 = VK_NULL_HANDLE, b32 = VK_NULL_HANDLE;
  VkDeviceMemory m16 = VK_NULL_HANDLE, m32 = VK_NULL_HANDLE;
  void *p16 = nullptr, *p32 = nullptr;
  const bool ok16 = vk_create_host_buffer(2 * total, &b16, &m16, &p16);
  const bool ok32 = ok16 && !s.staging_refuse_second && vk_create_host_buffer(4 * total, &b32, &m32, &p32);
  VkCommandBuffer cmd = ok32 ? vk_begin_commands() : VK_NULL_HANDLE;
  if (!cmd) {
    // Nothing is lost: the rectangles wait for the next upload.
    if (ok16) vk_release_host_buffer(b16, m16);
    if (ok32) vk_release_host_buffer(b32, m32);
    for (int i = n - 1; i >= 0; --i)
      if (s.dirty_count < kVkDirtyMax) s.dirty[s.dirty_count++] = rects[i];
    if (!s.upload_drop_logged) {
      s.upload_drop_logged = true;
      vk_log("upload staging unavailable; the written areas stay pending for the next upload");
    }
    return;
  }
  VkBufferImageCopy regions[kVkDirtyMax]{};
  VkDeviceSize word = 0;
  auto* w16 = static_cast<uint16_t*>(p16);
  auto* w32 = static_cast<uint32_t*>(p32);
  for (int i = 0; i < n; ++i) {
    const VkDirtyRect& r = rects[i];
    const uint32_t w = uint32_t(r.x1 - r.x0 + 1), h = uint32_t(r.y1 - r.y0 + 1);
    for (uint32_t y = 0; y < h; ++y) {
      const uint16_t* row = s.cpu_vram + size_t(r.y0 + int(y)) * 1024 + r.x0;
      std::memcpy(w16 + word + size_t(y) * w, row, size_t(w) * 2);
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t c = row[x];
        w32[word + size_t(y) * w + x] = (c & 31) << 3 | ((c >> 5) & 31) << 11 | ((c >> 10) & 31) << 19 |
                                        ((c & 0x8000) ? 0xFF000000u : 0u);
      }
    }
    regions[i].bufferOffset = word * 2;
    regions[i].bufferRowLength = w;
    regions[i].bufferImageHeight = h;
    regions[i].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    regions[i].imageOffset = {r.x0, r.y0, 0};
    regions[i].imageExtent = {w, h, 1};
    word += (VkDeviceSize(w) * h + 1) & ~1ull;
  }
  vk_to_layout(cmd, &s.mirror, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  f.vkCmdCopyBufferToImage(cmd, b16, s.mirror.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(n), regions);
  vk_to_layout(cmd, &s.mirror, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  for (int i = 0; i < n; ++i) regions[i].bufferOffset *= 2;
  vk_to_layout(cmd, &s.native_staging, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  f.vkCmdCopyBufferToImage(cmd, b32, s.native_staging.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(n),
                           regions);
  vk_defer_release(b16, m16);
  vk_defer_release(b32, m32);
  begin_blit_pass(cmd, &s.native_staging, ring_set(s.native_staging.view));
  const VkPipeline pipeline = vk_get_pipeline(2, 0, 0, 0);
  for (int i = 0; i < n; ++i) {
    const VkDirtyRect& r = rects[i];
    blit_scissor(cmd, r.x0, r.y0, r.x1 + 1, r.y1 + 1);
    ++s.timing.blit;
    BlitPush push{vk_bias(), 0, 0, s.target_scale, {0, 0}, {0, 0}, {r.x0, r.y0, r.x1 + 1, r.y1 + 1}};
    blit_draw(cmd, pipeline, 0, push, 1);
    blit_draw(cmd, pipeline, 1, push, 2);
  }
  f.vkCmdEndRenderPass(cmd);
  s.work_pending = true;
  s.readback_pending = true;
}

// ---- CPU-side writes -----------------------------------------------------------------------------

void vk_fill_rect(int x, int y, int w, int h, uint16_t value) {
  sw_fill_rect(x, y, w, h, value);
  // The software raster wraps a fill at the VRAM edges; the wrapped part is marked as well.
  if (g_vk.ready) vk_mark_dirty_wrapped(x, y, w, h);
}

void vk_poke_pixel(int x, int y, uint16_t value) {
  sw_poke_pixel(x, y, value);
  if (!g_vk.ready) return;
  display_mode_rule();
  vk_mark_dirty(x & 1023, y & 511, x & 1023, y & 511);
}

void vk_upload_rect(int x, int y, int w, int h, const uint16_t* words) {
  sw_upload_rect(x, y, w, h, words);
  if (!g_vk.ready) return;
  display_mode_rule();
  if (g_vk.display_mode_24bit_memory && w > 0 && h > 0 && is_video_frame(x, y, w, h) && (w < 1024 || h < 512))
    return;  // a video frame: the host shows it from the CPU side
  vk_mark_dirty_wrapped(x, y, w, h);
}

// ---- Copy ----

namespace {

// A piece of a copy's column or row range: its offset into the copy and its length.
struct Span {
  int at, len;
};

// Cuts the n columns (or rows) of a copy from `src` to `dst` where either side crosses the VRAM
// edge at `size`: at most three pieces, each contiguous on both sides.
int wrap_spans(int src, int dst, int n, int size, Span out[3]) {
  int cuts[4] = {0, n, n, n};
  int count = 1;
  for (int edge : {size - src, size - dst})
    if (edge > 0 && edge < n) cuts[count++] = edge;
  if (count == 3 && cuts[1] > cuts[2]) std::swap(cuts[1], cuts[2]);
  if (count == 3 && cuts[1] == cuts[2]) count = 2;
  cuts[count] = n;
  for (int i = 0; i < count; ++i) out[i] = Span{cuts[i], cuts[i + 1] - cuts[i]};
  return count;
}

}  // namespace

void vk_copy_rect(int sx, int sy, int dx, int dy, int w, int h) {
  VkBackendState& s = g_vk;
  if (!s.ready || w <= 0 || h <= 0) {
    sw_copy_rect(sx, sy, dx, dy, w, h);
    return;
  }
  vk_upload_dirty();
  vk_flush_both();
  // The console's copy wraps at the VRAM edges on both sides, like every other VRAM access.
  sx &= 1023, sy &= 511, dx &= 1023, dy &= 511;
  w = w < 1024 ? w : 1024, h = h < 512 ? h : 512;
  ++s.timing.copy;
  ensure_ring_and_deferred(0);
  VkCommandBuffer cmd = vk_begin_commands();
  if (cmd && s.gpu_drawing_ready) {
    const VkEntryPoints& f = s.fn;
    const int sc = s.target_scale;
    Span cols[3];
    const int ncols = wrap_spans(sx, dx, w, 1024, cols);
    const VkDescriptorSet set = ring_set(s.scaled_copy.view);
    const bool set_mask = s.draw.set_mask, check = s.draw.check_mask;
    int mode1;
    uint32_t ref1;
    vk_first_stencil(set_mask, check, &mode1, &ref1);
    const VkPipeline p1 = vk_get_pipeline(2, 0, mode1, 0);
    const VkPipeline p2 = vk_get_pipeline(2, 0, check ? 2 : 0, 0);
    // The console copies row by row, each row read whole before it is written. A row can read a
    // row the copy wrote earlier only when the destination lies `down` rows below the source (with
    // wrapping) and the columns meet; then the copy runs in bands of `down` rows, and each band
    // reads a fresh snapshot holding what the bands before it wrote.
    const int down = (dy - sy) & 511;
    const bool columns_meet = ((dx - sx) & 1023) < w || ((sx - dx) & 1023) < w;
    const int band = down > 0 && down < h && columns_meet ? down : h;
    for (int top = 0; top < h; top += band) {
      const int rows = h - top < band ? h - top : band;
      const int bsy = (sy + top) & 511, bdy = (dy + top) & 511;
      Span row_spans[3];
      const int nrows = wrap_spans(bsy, bdy, rows, 512, row_spans);
      VkImageCopy regions[9]{};
      int nregions = 0;
      for (int r = 0; r < nrows; ++r)
        for (int c = 0; c < ncols; ++c) {
          VkImageCopy& region = regions[nregions++];
          region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
          const int x = (sx + cols[c].at) & 1023, y = (bsy + row_spans[r].at) & 511;
          region.srcOffset = region.dstOffset = {x * sc, y * sc, 0};
          region.extent = {uint32_t(cols[c].len * sc), uint32_t(row_spans[r].len * sc), 1};
        }
      vk_to_layout(cmd, &s.vram, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      vk_to_layout(cmd, &s.scaled_copy, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      f.vkCmdCopyImage(cmd, s.vram.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s.scaled_copy.image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(nregions), regions);
      ++s.timing.blit;
      begin_blit_pass(cmd, &s.scaled_copy, set);
      for (int r = 0; r < nrows; ++r)
        for (int c = 0; c < ncols; ++c) {
          const int px = (sx + cols[c].at) & 1023, py = (bsy + row_spans[r].at) & 511;
          const int qx = (dx + cols[c].at) & 1023, qy = (bdy + row_spans[r].at) & 511;
          const int qx1 = qx + cols[c].len, qy1 = qy + row_spans[r].len;
          BlitPush push{vk_bias(), 0, set_mask, 1, {(px - qx) * sc, (py - qy) * sc}, {0, 0}, {qx, qy, qx1, qy1}};
          blit_scissor(cmd, qx, qy, qx1, qy1);
          blit_draw(cmd, p1, ref1, push, 1);
          blit_draw(cmd, p2, check ? 0 : 1, push, 2);
          vk_pack_merge(qx, qy, qx1 - 1, qy1 - 1);
        }
      f.vkCmdEndRenderPass(cmd);
    }
    s.work_pending = true;
    s.readback_pending = true;
  }
  // The CPU side follows the software raster's copy rule.
  if (s.cpu_vram) sw_copy_rect(sx, sy, dx, dy, w, h);
}

// ---- Reads ---------------------------------------------------------------------------------------

int vk_render_display(uint32_t* out, int stride, int x, int y, int w, int h) {
  vk_download_vram();
  return sw_render_display(out, stride, x, y, w, h);
}

int vk_render_display_hires(uint32_t* out, int stride, int x, int y, int w, int h) {
  vk_download_vram();
  return sw_render_display_hires(out, stride, x, y, w, h);
}

uint16_t vk_read_pixel(int x, int y) {
  vk_download_vram();
  const uint16_t* v = g_vk.cpu_vram;
  return v ? v[((y & 511) << 10) | (x & 1023)] : 0;
}

void vk_transfer_out(int x, int y, int w, int h, uint16_t* dst) {
  vk_download_vram();
  if (!dst || w <= 0 || h <= 0) return;
  const uint16_t* v = g_vk.cpu_vram;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) dst[size_t(j) * w + i] = v ? v[(((y + j) & 511) << 10) | ((x + i) & 1023)] : 0;
}
