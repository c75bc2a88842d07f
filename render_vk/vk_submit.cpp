// Work submission through the one-shot command buffer, the staging-buffer pool, and the whole-VRAM
// operations between the CPU-side VRAM and the GPU images (upload of dirty areas, pack, download,
// restage).
#include <chrono>
#include <cstdio>
#include <cstring>

#include "gpu/gpu_state.h"
#include "netplay/netplay_entry.h"
#include "render_vk/vk_backend.h"
#include "render_vk/vk_choice.h"

namespace {

// Both handles must match. A null buffer matches nothing, so an empty entry is not mistaken for a
// hit; -1 means the buffer is not in the pool.
int pool_index(VkBuffer buffer, VkDeviceMemory memory) {
  for (int i = 0; i < kVkStagingPoolSize; ++i)
    if (buffer && g_vk.staging[i].buffer == buffer && g_vk.staging[i].memory == memory) return i;
  return -1;
}

// Logs the first failure and merely counts the rest, so a lasting shortage does not flood the log.
void staging_failed(VkDeviceSize size) {
  if (g_vk.staging_failures++ == 0) {
    char line[128];
    std::snprintf(line, sizeof line, "staging buffer of %llu bytes unavailable (later failures are counted)",
                  (unsigned long long)size);
    vk_log(line);
  }
}

void free_buffer(VkBuffer buffer, VkDeviceMemory memory, bool mapped) {
  const VkEntryPoints& f = g_vk.fn;
  if (mapped && memory) f.vkUnmapMemory(g_vk.device, memory);
  if (buffer) f.vkDestroyBuffer(g_vk.device, buffer, nullptr);
  if (memory) f.vkFreeMemory(g_vk.device, memory, nullptr);
}

// Moves the vertices still to be drawn to the start of their buffer.
void compact_batch(VkVertexBatch* batch, const VkMappedBuffer& vb, uint32_t stride) {
  // base is the first vertex not yet drawn and count the end of the used part: base 30 and count
  // 50 move 20 vertices to the front and leave count 20, base 0. The ranges can overlap, hence
  // memmove. Pending GPU work must be finished first, as it may still read the old positions.
  if (!vb.mapped) return;
  if (batch->base > 0 && batch->count > batch->base) {
    auto* bytes = static_cast<uint8_t*>(vb.mapped);
    std::memmove(bytes, bytes + size_t(batch->base) * stride, size_t(batch->count - batch->base) * stride);
    batch->count -= batch->base;
  } else if (batch->count <= batch->base) {
    batch->count = 0;
  }
  batch->base = 0;
}

}  // namespace

// ---- One-shot command buffer and submission ------------------------------------------------------

VkCommandBuffer vk_begin_commands() {
  // Hands out the open one-shot buffer, or begins one. Callers share it and must not end it
  // themselves; vk_submit_wait does that. The result is null without a device or pool or when
  // allocation fails. The oneshot counter counts requests, not buffers.
  VkBackendState& s = g_vk;
  ++s.timing.oneshot;
  if (s.oneshot) return s.oneshot;
  if (!s.device || !s.work_pool) return VK_NULL_HANDLE;
  // The list of submitted buffers is full: wait for them, so they can be freed.
  if (s.submitted_count == sizeof s.submitted / sizeof s.submitted[0]) {
    // vk_submit_wait frees the list only when work is pending, so the flag is set to make sure
    // that it does.
    s.work_pending = true;
    vk_submit_wait();
  }
  VkCommandBufferAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  ai.commandPool = s.work_pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  if (s.fn.vkAllocateCommandBuffers(s.device, &ai, &cmd) != VK_SUCCESS) return VK_NULL_HANDLE;
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (s.fn.vkBeginCommandBuffer(cmd, &bi) != VK_SUCCESS) {
    s.fn.vkFreeCommandBuffers(s.device, s.work_pool, 1, &cmd);
    return VK_NULL_HANDLE;
  }
  s.oneshot = cmd;
  return cmd;
}

void vk_submit_wait() {
  VkBackendState& s = g_vk;
  const VkEntryPoints& f = s.fn;
  ++s.timing.sync;
  if (!s.device) return;
  // A render pass still open in the one-shot buffer has to be ended before the buffer itself can
  // be.
  vk_end_open_pass();
  if (s.oneshot) {
    VkCommandBuffer cmd = s.oneshot;
    // Cleared first, so the next vk_begin_commands starts a new buffer instead of adding to this
    // one.
    s.oneshot = VK_NULL_HANDLE;
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    if (f.vkEndCommandBuffer(cmd) == VK_SUCCESS && f.vkQueueSubmit(s.queue, 1, &si, VK_NULL_HANDLE) == VK_SUCCESS)
      ++s.timing.submit;
    // Listed even if ending or submitting failed, so that it is freed below all the same.
    s.submitted[s.submitted_count++] = cmd;
    // Whatever was submitted must be finished before its buffer is freed.
    s.work_pending = true;
  }
  if (s.work_pending) {
    const auto t0 = std::chrono::steady_clock::now();
    f.vkQueueWaitIdle(s.queue);
    s.timing.wait_us += uint32_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
    if (s.submitted_count) f.vkFreeCommandBuffers(s.device, s.work_pool, s.submitted_count, s.submitted);
    s.submitted_count = 0;
    // A pool may be reset only when none of its buffers is executing, which the queue wait above
    // guarantees.
    f.vkResetCommandPool(s.device, s.work_pool, VK_COMMAND_POOL_RESET_RELEASE_RESOURCES_BIT);
    s.work_pending = false;
  }
  // The buffers put off by vk_defer_release may go back now, because no submitted work can still
  // be reading them.
  for (uint32_t i = 0; i < s.deferred_count; ++i) vk_release_host_buffer(s.deferred[i].buffer, s.deferred[i].memory);
  s.deferred_count = 0;
  s.blit_ring_next = 0;
  compact_batch(&s.batch_untextured, s.vertex_untextured, kVkUntexturedStride);
  compact_batch(&s.batch_textured, s.vertex_textured, kVkTexturedStride);
}

// ---- Staging pool --------------------------------------------------------------------------------

bool vk_create_host_buffer(VkDeviceSize size, VkBuffer* buffer, VkDeviceMemory* memory, void** mapped) {
  // The outputs are nulled first, so the caller sees null handles after any failure.
  VkBackendState& s = g_vk;
  *buffer = VK_NULL_HANDLE;
  *memory = VK_NULL_HANDLE;
  *mapped = nullptr;
  if (!s.device || size == 0) {
    staging_failed(size);
    return false;
  }
  const int reuse = vk_pick_staging(s.staging, kVkStagingPoolSize, size);
  if (reuse >= 0) {
    VkStagingEntry& e = s.staging[reuse];
    e.in_use = true;
    *buffer = e.buffer;
    *memory = e.memory;
    *mapped = e.mapped;
    return true;
  }
  VkMappedBuffer nb;
  // Both transfer directions are requested so that a pooled buffer can serve an upload now and a
  // download later.
  if (vk_create_mapped_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, &nb) !=
      kVkMappedOk) {
    staging_failed(size);
    return false;
  }
  // Into the first free entry; with all sixteen taken it stays outside the pool.
  for (VkStagingEntry& e : s.staging)
    if (!e.buffer) {
      e = VkStagingEntry{nb.buffer, nb.memory, size, nb.mapped, true};
      break;
    }
  ++s.timing.alloc;
  s.timing.alloc_kb += uint32_t(size / 1024);
  *buffer = nb.buffer;
  *memory = nb.memory;
  *mapped = nb.mapped;
  return true;
}

// Returns a pooled buffer for reuse with its memory kept and mapped; one outside the pool is
// really freed. The GPU must be done with it, otherwise vk_defer_release is the way.
void vk_release_host_buffer(VkBuffer buffer, VkDeviceMemory memory) {
  const int i = pool_index(buffer, memory);
  if (i >= 0) {
    g_vk.staging[i].in_use = false;
    return;
  }
  free_buffer(buffer, memory, true);
}

// Unlike the release above, this frees a pooled buffer too and empties its entry. Buffers that
// were not pooled, such as the presenter's own staging buffers, take the last line.
void vk_destroy_host_buffer(VkBuffer buffer, VkDeviceMemory memory) {
  const int i = pool_index(buffer, memory);
  if (i >= 0) {
    VkStagingEntry& e = g_vk.staging[i];
    free_buffer(e.buffer, e.memory, e.mapped != nullptr);
    e = VkStagingEntry{};
    return;
  }
  free_buffer(buffer, memory, true);
}

// The deferred list goes first: it can hold buffers outside the pool, which the loop over the
// entries would not find.
void vk_destroy_staging_pool() {
  for (uint32_t i = 0; i < g_vk.deferred_count; ++i)
    vk_release_host_buffer(g_vk.deferred[i].buffer, g_vk.deferred[i].memory);
  g_vk.deferred_count = 0;
  for (VkStagingEntry& e : g_vk.staging)
    if (e.buffer) vk_destroy_host_buffer(e.buffer, e.memory);
}

// False means the list is full and the buffer still belongs to the caller. Otherwise the next
// vk_submit_wait releases it.
bool vk_defer_release(VkBuffer buffer, VkDeviceMemory memory) {
  VkBackendState& s = g_vk;
  if (s.deferred_count == uint32_t(kVkDeferredMax)) return false;
  s.deferred[s.deferred_count].buffer = buffer;
  s.deferred[s.deferred_count].memory = memory;
  ++s.deferred_count;
  return true;
}

// ---- GPU to CPU-side VRAM ------------------------------------------------------------------------

void vk_download_vram() {
  VkBackendState& s = g_vk;
  const VkEntryPoints& f = s.fn;
  if (!s.ready || !s.gpu_drawing_ready || !s.readback_pending || !s.cpu_vram) return;
  // During a match the CPU-side VRAM is the authority and is never overwritten.
  if (!vk_netplay_active()) {
    // The order matters: CPU-side changes go up, the waiting draws are flushed, and only then is
    // the whole VRAM packed into the mirror that is read back.
    vk_upload_dirty();
    vk_flush_both();
    vk_pack_merge(0, 0, 1023, 511);
    vk_pack();
    VkBuffer buffer;
    VkDeviceMemory memory;
    void* mapped;
    // 1024 by 512 pixels of two bytes, 1048576 bytes in all.
    if (!vk_create_host_buffer(1024 * 512 * 2, &buffer, &memory, &mapped)) return;  // stays pending
    VkCommandBuffer cmd = vk_begin_commands();
    if (!cmd) {
      vk_release_host_buffer(buffer, memory);
      vk_log_skip_once(kVkSkipNoCommandBuffer, "no one-shot command buffer; GPU work skipped");
      return;
    }
    vk_to_layout(cmd, &s.mirror, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {1024, 512, 1};
    f.vkCmdCopyImageToBuffer(cmd, s.mirror.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &copy);
    vk_to_layout(cmd, &s.mirror, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    s.work_pending = true;
    vk_submit_wait();
    // The mapped memory holds the copy only after vk_submit_wait has returned.
    std::memcpy(s.cpu_vram, mapped, 1024 * 512 * 2);
    vk_release_host_buffer(buffer, memory);
  }
  // Also cleared during a match, where the copy was left out, so the request does not stay open.
  s.readback_pending = false;
}

void vk_restage_vram() {
  VkBackendState& s = g_vk;
  if (!s.ready || !s.cpu_vram) return;
  // Earlier dirty areas are dropped because the whole VRAM is marked next; the corners are
  // inclusive.
  s.dirty_count = 0;
  s.display_mode_24bit_memory = false;
  vk_mark_dirty(0, 0, 1023, 511);
  vk_upload_dirty();
  // Raised again only after the upload, which therefore runs with the flag down.
  if (display_is_24bit()) s.display_mode_24bit_memory = true;
}
