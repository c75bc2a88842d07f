// GPU state blob (save states, rollback snapshots, render-pass checkpoints) and the state hash.
//
// Layout, little-endian, no header or padding, 288 bytes: the GpuState fields from `texpage_x`
// to `v_display_height` in declaration order, 32-bit fields as 4 bytes, 16-bit fields as 2,
// `gp0_cmd_buf` as 16 words. `display_settle_count` and `display_settling` share one word:
// bits 0-7 the count, bit 8 the flag, bit 9 always set (marks that bit 8 is meaningful), bits
// 10-31 the guest cycles the GPU still needs to finish drawing (0 in older blobs).
// Fields packed into spare bits of their words:
// - the `texture_disable` word: bit 0 the field, bits 1 and 2 the rectangle x and y flips, bit 3
//   `vram_upper_enable`;
// - the `polyline_semi_trans` word: bit 0 the field, bits 8-15 and 16-23 the blue bytes of
//   `polyline_color` and `polyline_prev_c` (their red and green bytes are the two 16-bit fields),
//   bit 31 set. Older blobs, without bit 31, hold both colours as 15-bit values.
#include <cstring>
#include <initializer_list>

#include "clock/timers.h"
#include "gpu/display_list.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/ws_services.h"

// ---- Blob primitives ----

int gpu_blob_put_bytes(GpuBlobWriter* w, const void* src, uint32_t n) {
  w->size += n;
  if (!w->cur) return 1;  // size pass
  if (!w->end || static_cast<uint32_t>(w->end - w->cur) < n) return 0;
  std::memcpy(w->cur, src, n);  // host is little-endian (x86-64, AArch64)
  w->cur += n;
  return 1;
}

int gpu_blob_put_u32(GpuBlobWriter* w, uint32_t v) { return gpu_blob_put_bytes(w, &v, 4); }

int gpu_blob_get_u32(GpuBlobReader* r, uint32_t* out) {
  if (!r->cur || static_cast<uint32_t>(r->end - r->cur) < 4) return 0;
  std::memcpy(out, r->cur, 4);
  r->cur += 4;
  return 1;
}

int gpu_blob_get_u16(GpuBlobReader* r, uint16_t* out) {
  if (!r->cur || static_cast<uint32_t>(r->end - r->cur) < 2) return 0;
  std::memcpy(out, r->cur, 2);
  r->cur += 2;
  return 1;
}

namespace {

constexpr uint32_t kBlobSize = 288;
constexpr uint32_t kCheckpointMax = 512;

struct Writer {
  GpuBlobWriter* w;
  bool ok;
  void u32(uint32_t v) { ok = gpu_blob_put_u32(w, v) && ok; }
  void u32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void u16(uint32_t v) {
    const uint16_t h = static_cast<uint16_t>(v);
    ok = gpu_blob_put_bytes(w, &h, 2) && ok;
  }
};

struct Reader {
  GpuBlobReader* r;
  bool ok;
  void u32(uint32_t& v) {
    if (ok) ok = gpu_blob_get_u32(r, &v) != 0;
  }
  void u32(int32_t& v) {
    uint32_t u = 0;
    u32(u);
    if (ok) v = static_cast<int32_t>(u);
  }
  void u16(uint16_t& v) {
    if (ok) ok = gpu_blob_get_u16(r, &v) != 0;
  }
  void u16(uint32_t& v) {
    uint16_t h = 0;
    u16(h);
    if (ok) v = h;
  }
};

constexpr uint32_t kPolylineColoursMarker = 0x80000000u;

// A 15-bit colour as the 24-bit colour whose channels are its 5-bit values times 8.
uint32_t colour24_of_15(uint32_t c) { return ((c & 31) << 3) | (((c >> 5) & 31) << 11) | (((c >> 10) & 31) << 19); }

// One field list for both directions.
template <typename IO, typename S>
void visit_fields(IO& io, S& g) {
  io.u32(g.texpage_x); io.u32(g.texpage_y); io.u32(g.semi_transparency); io.u32(g.texpage_colors);
  io.u32(g.dither_enabled); io.u32(g.draw_to_display); io.u32(g.texture_disable);
  io.u32(g.texture_window_value); io.u32(g.set_mask_bit); io.u32(g.check_mask_bit);
  io.u32(g.interlace_field); io.u32(g.reverse_flag);
  io.u32(g.draw_area_left); io.u32(g.draw_area_top); io.u32(g.draw_area_right); io.u32(g.draw_area_bottom);
  io.u32(g.draw_offset_x); io.u32(g.draw_offset_y);
  io.u32(g.hres1); io.u32(g.hres2); io.u32(g.vres); io.u32(g.video_mode); io.u32(g.display_depth);
  io.u32(g.vertical_interlace); io.u32(g.display_disabled); io.u32(g.irq1_flag); io.u32(g.dma_direction);
  io.u32(g.lcf); io.u32(g.display_area_x); io.u32(g.display_area_y);
  io.u32(g.h_display_x1); io.u32(g.h_display_x2); io.u32(g.v_display_y1); io.u32(g.v_display_y2);
  io.u32(g.gpuread_latch); io.u32(g.gp0_state);
  for (auto& w : g.gp0_cmd_buf) io.u32(w);
  io.u32(g.gp0_words_collected); io.u32(g.gp0_words_needed);
  io.u32(g.gp0_next_source_addr); io.u32(g.gp0_cmd_source_addr);
  io.u16(g.polyline_color); io.u32(g.polyline_prev_x); io.u32(g.polyline_prev_y); io.u16(g.polyline_prev_c);
  io.u32(g.polyline_semi_trans); io.u32(g.polyline_has_prev);
  io.u16(g.vram_write_x); io.u16(g.vram_write_y); io.u16(g.vram_write_w); io.u16(g.vram_write_h);
  io.u16(g.vram_write_col); io.u16(g.vram_write_row); io.u32(g.vram_write_remaining);
  io.u32(g.vram_read_active);
  io.u16(g.vram_read_x); io.u16(g.vram_read_y); io.u16(g.vram_read_w); io.u16(g.vram_read_h);
  io.u16(g.vram_read_col); io.u16(g.vram_read_row);
  io.u32(g.rgb24_column_watermark);
}

bool write_blob(GpuBlobWriter* out) {
  Writer w{out, true};
  GpuState g = g_gpu;
  g.texture_disable = (g.texture_disable & 1) | ((g.rect_flip_x & 1) << 1) | ((g.rect_flip_y & 1) << 2) |
                      ((g.vram_upper_enable & 1) << 3);
  g.polyline_semi_trans = (g.polyline_semi_trans & 1) | (((g.polyline_color >> 16) & 0xFF) << 8) |
                          (((g.polyline_prev_c >> 16) & 0xFF) << 16) | kPolylineColoursMarker;
  visit_fields(w, g);
  w.u32((static_cast<uint32_t>(g.display_settle_count) & 0xFF) | ((g.display_settling & 1) << 8) | 0x200u |
        (gpu_draw_time_remaining() << 10));
  w.u32(g.v_display_height);
  return w.ok;
}

// A blob from a file or a peer must not be able to steer the GP0 port outside its buffers.
bool port_state_valid(const GpuState& g) {
  if (g.gp0_state > kGp0ShadedPolyline) return false;
  if (g.gp0_words_needed > 12 || g.gp0_words_collected > g.gp0_words_needed) return false;
  if (g.gp0_state == kGp0Collecting && (g.gp0_words_collected < 1 || g.gp0_words_collected >= g.gp0_words_needed))
    return false;
  if (g.gp0_state == kGp0VramWrite) {
    if (g.vram_write_w < 1 || g.vram_write_w > 1024 || g.vram_write_h < 1 || g.vram_write_h > 512) return false;
    if (g.vram_write_col >= g.vram_write_w || g.vram_write_row >= g.vram_write_h) return false;
    // A write with no word left has already ended (the port goes idle on its last word).
    if (g.vram_write_remaining < 1 ||
        g.vram_write_remaining > (static_cast<uint32_t>(g.vram_write_w) * g.vram_write_h + 1) / 2)
      return false;
  }
  // The drawing area and offset hold what their commands can set: 10-bit coordinates and a
  // signed 11-bit offset (the rasteriser adds the offset to every vertex).
  for (uint32_t a : {g.draw_area_left, g.draw_area_top, g.draw_area_right, g.draw_area_bottom})
    if (a > 0x3FF) return false;
  for (int32_t o : {g.draw_offset_x, g.draw_offset_y})
    if (o < -1024 || o > 1023) return false;
  // A polyline's previous vertex is a signed 11-bit coordinate plus that offset.
  for (int32_t v : {g.polyline_prev_x, g.polyline_prev_y})
    if (v < -2048 || v > 2046) return false;
  if (g.polyline_has_prev > 3) return false;
  if (g.vram_read_active > 1) return false;
  if (g.vram_read_active) {
    if (g.vram_read_w < 1 || g.vram_read_w > 1024 || g.vram_read_h < 1 || g.vram_read_h > 512) return false;
    if (g.vram_read_col >= g.vram_read_w || g.vram_read_row >= g.vram_read_h) return false;
  }
  return true;
}

// Decodes a blob into a copy; nothing changes unless the whole blob reads and passes the checks.
bool decode_blob(GpuBlobReader* in, GpuState* out, uint32_t* settle_out) {
  GpuState g = g_gpu;
  Reader r{in, true};
  visit_fields(r, g);
  uint32_t settle = 0;
  r.u32(settle);
  r.u32(g.v_display_height);
  if (!r.ok || !port_state_valid(g)) return false;
  g.display_settle_count = static_cast<int32_t>(settle & 0xFF);
  g.display_settling = (settle & 0x200) ? ((settle >> 8) & 1) : ((settle & 0x1FF) != 0 ? 1 : 0);
  g.rect_flip_x = (g.texture_disable >> 1) & 1;
  g.rect_flip_y = (g.texture_disable >> 2) & 1;
  g.vram_upper_enable = (g.texture_disable >> 3) & 1;
  g.texture_disable &= 1;
  if (g.polyline_semi_trans & kPolylineColoursMarker) {
    g.polyline_color |= ((g.polyline_semi_trans >> 8) & 0xFF) << 16;
    g.polyline_prev_c |= ((g.polyline_semi_trans >> 16) & 0xFF) << 16;
  } else {
    g.polyline_color = colour24_of_15(g.polyline_color);
    g.polyline_prev_c = colour24_of_15(g.polyline_prev_c);
  }
  g.polyline_semi_trans &= 1;
  *out = g;
  *settle_out = settle;
  return true;
}

// The render-pass checkpoint.
struct PassCheckpoint {
  uint8_t blob[kCheckpointMax];
  uint32_t length;  // 0 = none held
  uint32_t gpustat_reads;
  int32_t doff_min, doff_max;
  uint32_t doff_count;
};
PassCheckpoint s_pass;

// The renderer keeps its own copy of the E2h-E6h settings and the dither switch (a primitive does
// not carry them): after a load it is told the loaded values, or it would go on drawing with the
// mask bits and texture window of the run the state replaced.
void send_draw_state() {
  renderer_set_texture_window(g_gpu.texture_window_value);
  renderer_set_draw_area(static_cast<int>(g_gpu.draw_area_left), static_cast<int>(g_gpu.draw_area_top),
                         static_cast<int>(g_gpu.draw_area_right), static_cast<int>(g_gpu.draw_area_bottom));
  renderer_set_draw_offset(g_gpu.draw_offset_x, g_gpu.draw_offset_y);
  renderer_set_mask_bits(static_cast<int>(g_gpu.set_mask_bit), static_cast<int>(g_gpu.check_mask_bit));
  renderer_set_dither(static_cast<int>(g_gpu.dither_enabled));
}

}  // namespace

int gpu_save_state(GpuBlobWriter* w) { return write_blob(w) ? 1 : 0; }

int gpu_load_state(GpuBlobReader* r) {
  GpuState g;
  uint32_t settle = 0;
  if (!decode_blob(r, &g, &settle)) return 0;
  g_gpu = g;
  gpu_draw_time_resume((settle & 0x200) ? settle >> 10 : 0);
  return 1;
}

uint32_t gpu_state_size() {
  GpuBlobWriter w{nullptr, nullptr, 0};
  write_blob(&w);
  return w.size;
}

void gpu_state_write(uint8_t* buffer) {
  GpuBlobWriter w{buffer, buffer + kBlobSize, 0};
  write_blob(&w);
}

int gpu_state_restore(const uint8_t* blob, uint32_t length) {
  if (!blob || length != gpu_state_size()) return 0;
  GpuBlobReader r{blob, blob + length};
  if (!gpu_load_state(&r)) return 0;
  sched_set_video_standard(static_cast<int>(g_gpu.video_mode & 1));
  ws_reset_frame_state(0);  // keeps the widescreen decision already taken for this frame
  send_draw_state();
  // Reopens the upload bracket of a CPU-to-VRAM transfer that was open when the state was saved.
  renderer_hd_upload_end(g_gpu.gp0_state == kGp0VramWrite ? 1 : 0);
  ws_update_surfaces();
  return 1;
}

int gpu_pass_snapshot() {
  if (gpu_state_size() > kCheckpointMax) return 0;
  GpuBlobWriter w{s_pass.blob, s_pass.blob + kCheckpointMax, 0};
  if (!write_blob(&w)) return 0;
  s_pass.length = w.size;
  s_pass.gpustat_reads = g_gpu.gpustat_reads;
  s_pass.doff_min = g_gpu.doff_min;
  s_pass.doff_max = g_gpu.doff_max;
  s_pass.doff_count = g_gpu.doff_count;
  gpu_list_tables_snapshot();
  ws_snapshot_frame_state();
  return 1;
}

void gpu_pass_restore() {
  if (s_pass.length == 0) return;
  GpuBlobReader r{s_pass.blob, s_pass.blob + s_pass.length};
  gpu_load_state(&r);
  g_gpu.gpustat_reads = s_pass.gpustat_reads;
  g_gpu.doff_min = s_pass.doff_min;
  g_gpu.doff_max = s_pass.doff_max;
  g_gpu.doff_count = s_pass.doff_count;
  gpu_list_tables_restore();
  gpu_pass_restore_ws();
  send_draw_state();
  ws_update_surfaces();
  gpu_pass_restore_ws();
  s_pass.length = 0;
}

uint64_t gpu_state_hash() {
  if (gpu_state_size() > kCheckpointMax) return 0;
  uint8_t buf[kCheckpointMax];
  GpuBlobWriter w{buf, buf + sizeof buf, 0};
  if (!write_blob(&w)) return 0;
  uint64_t h = kGpuHashStart;
  for (uint32_t i = 0; i < w.size; ++i) h = gpu_fnv_step(h, buf[i]);
  return (h ^ g_gpu.gpustat_reads) * kGpuHashPrime;
}
