// GP1 control port, GPUSTAT, GPUREAD, the GPU reset and the VRAM shadow accessors.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "clock/dma.h"
#include "clock/timers.h"
#include "config/env_table.h"
#include "core/debug_slots.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_introspect.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/vram_dirty.h"
#include "gpu/ws_services.h"

GpuState g_gpu;
alignas(64) static uint16_t s_vram[kVramWidth * kVramHeight];

uint16_t* get_vram_shadow() { return s_vram; }
uint16_t* gpu_get_vram() { return s_vram; }
uint32_t gpu_vram_size() { return kVramBytes; }
int display_is_24bit() { return static_cast<int>(g_gpu.display_depth & 1); }
int gpu_display_settling() { return static_cast<int>(g_gpu.display_settling); }
void gpu_clear_display_settle() {
  g_gpu.display_settle_count = 0;
  g_gpu.display_settling = 0;
}
void reset_column_watermark() { g_gpu.rgb24_column_watermark = 0; }

uint32_t gpu_dot_clock_divider() {
  static constexpr uint32_t kDivider[4] = {10, 8, 5, 4};
  return g_gpu.hres2 ? 7 : kDivider[g_gpu.hres1 & 3];
}

void gpu_display_range(uint32_t* x1, uint32_t* x2, uint32_t* y1, uint32_t* y2) {
  if (x1) *x1 = g_gpu.h_display_x1;
  if (x2) *x2 = g_gpu.h_display_x2;
  if (y1) *y1 = g_gpu.v_display_y1;
  if (y2) *y2 = g_gpu.v_display_y2;
}

void gpu_set_default_video_mode(int pal) {
  g_gpu.video_mode_default = pal ? 1 : 0;
  g_gpu.video_mode = g_gpu.video_mode_default;
  sched_set_video_standard(static_cast<int>(g_gpu.video_mode));
}

void gpu_reset(int clear_vram) {
  ws_reset_frame_state(1);  // drops the widescreen decision of the current frame as well
  if (clear_vram) {
    // Power-on only: GP1(00h) leaves the GP1(09h) setting as it was.
    g_gpu.vram_upper_enable = 0;
    std::memset(s_vram, 0, sizeof s_vram);
    vram_dirty_mark_all();
  }
  renderer_init(s_vram);
  GpuState& g = g_gpu;
  g.gp0_state = kGp0Idle;
  g.gp0_words_collected = g.gp0_words_needed = 0;
  g.gp0_next_source_addr = g.gp0_cmd_source_addr = 0xFFFFFFFFu;
  std::memset(g.gp0_cmd_buf, 0, sizeof g.gp0_cmd_buf);
  g.polyline_color = g.polyline_prev_c = 0;
  g.polyline_prev_x = g.polyline_prev_y = 0;
  g.polyline_semi_trans = g.polyline_has_prev = 0;
  g.vram_write_x = g.vram_write_y = g.vram_write_w = g.vram_write_h = 0;
  g.vram_write_col = g.vram_write_row = 0;
  g.vram_write_remaining = 0;
  g.vram_read_active = 0;
  g.vram_read_x = g.vram_read_y = g.vram_read_w = g.vram_read_h = 0;
  g.vram_read_col = g.vram_read_row = 0;
  g.texpage_x = g.texpage_y = g.semi_transparency = g.texpage_colors = 0;
  g.dither_enabled = 0;
  renderer_set_dither(0);
  g.draw_to_display = g.texture_disable = g.set_mask_bit = g.check_mask_bit = 0;
  g.rect_flip_x = g.rect_flip_y = 0;
  gpu_draw_time_clear();
  g.interlace_field = g.reverse_flag = 0;
  g.draw_area_left = g.draw_area_top = g.draw_area_right = g.draw_area_bottom = 0;
  g.draw_offset_x = g.draw_offset_y = 0;
  g.texture_window_value = 0;
  g.hres2 = g.hres1 = g.vres = g.video_mode = 0;
  sched_set_video_standard(0);
  g.display_depth = g.vertical_interlace = g.irq1_flag = g.dma_direction = g.lcf = 0;
  g.display_area_x = g.display_area_y = 0;
  g.display_disabled = 1;
  g.h_display_x1 = 512;
  g.h_display_x2 = 3072;
  g.v_display_y1 = 16;
  g.v_display_y2 = 256;
  g.gpuread_latch = 0;
  g.gpustat_reads = 0;
  g.rgb24_column_watermark = 0;
  g.display_settle_count = 0;
  g.display_settling = 0;
  g.v_display_height = 0;
  g.doff_min = 0x7FFFFFFF;
  g.doff_max = static_cast<int32_t>(0x80000001u);
  g.doff_count = 0;
}

void gpu_reset_full() {
  gpu_reset(1);
  g_gpu.video_mode = g_gpu.video_mode_default;
  sched_set_video_standard(static_cast<int>(g_gpu.video_mode));
}

static void display_history_note(uint32_t x) {
  GpuState& g = g_gpu;
  for (uint32_t i = 0; i < g.display_area_history_count; ++i)
    if (g.display_area_history[i] == x) return;
  if (g.display_area_history_count < 4) {
    g.display_area_history[g.display_area_history_count++] = x;
    return;
  }
  for (int i = 0; i < 3; ++i) g.display_area_history[i] = g.display_area_history[i + 1];
  g.display_area_history[3] = x;
}

static void vertical_range(uint32_t word) {
  GpuState& g = g_gpu;
  const uint32_t y1 = word & 0x3FF, y2 = (word >> 10) & 0x3FF;
  if (y1 < y2) {
    // A 24-bit picture whose height changes is settling into a new mode: uploads seen meanwhile
    // do not count toward the covered columns.
    if ((g.display_depth & 1) && g.v_display_height != 0 && g.v_display_height != y2 - y1) {
      g.rgb24_column_watermark = 0;
      g.display_settle_count = 3;
    }
    g.v_display_height = y2 - y1;
  } else if ((g.display_depth & 1) && g.v_display_height != 0) {
    g.rgb24_column_watermark = 0;
    g.display_settle_count = 3;
  }
  g.v_display_y1 = y1;
  g.v_display_y2 = y2;
}

void gpu_gp1_write(uint32_t word) {
  GpuState& g = g_gpu;
  const uint32_t cmd = (word >> 24) & 0x3F;
  switch (cmd) {
    case 0x00:
      gpu_reset(0);
      break;
    case 0x01:
      if (g.gp0_state == kGp0VramWrite) renderer_hd_upload_end(0);
      g.gp0_state = kGp0Idle;
      g.gp0_words_collected = g.gp0_words_needed = 0;
      g.vram_write_remaining = 0;
      break;
    case 0x02:
      g.irq1_flag = 0;
      break;
    case 0x03:
      g.display_disabled = word & 1;
      break;
    case 0x04:
      g.dma_direction = word & 3;
      dma_gpu_request_changed();
      break;
    case 0x05:
      g.display_area_x = word & 0x3FF;
      g.display_area_y = (word >> 10) & 0x1FF;
      display_history_note(g.display_area_x);
      break;
    case 0x06:
      g.h_display_x1 = word & 0xFFF;
      g.h_display_x2 = (word >> 12) & 0xFFF;
      timers_video_changed();
      break;
    case 0x07:
      vertical_range(word);
      timers_video_changed();
      break;
    case 0x08:
      g.hres1 = word & 3;
      g.video_mode = (word >> 3) & 1;
      g.vres = (word >> 2) & 1;
      sched_set_video_standard(static_cast<int>(g.video_mode));
      if (((word >> 4) & 1) != g.display_depth) g.rgb24_column_watermark = 0;
      g.display_depth = (word >> 4) & 1;
      g.vertical_interlace = (word >> 5) & 1;
      if (!g.vertical_interlace) g.interlace_field = 0;
      g.reverse_flag = (word >> 7) & 1;
      g.hres2 = (word >> 6) & 1;
      timers_video_changed();
      break;
    case 0x09:
      // VRAM size (bit 0: allow lines 512-1023; the other bits have no effect). A retail console
      // has 1 MiB of VRAM: with bit 0 set, a texture page in the upper half (GP0(E1h) bit 11)
      // selects the missing second chip and textures disappear.
      g.vram_upper_enable = word & 1;
      break;
    default:
      if (cmd >= 0x10 && cmd <= 0x1F) {
        switch (word & 0x0F) {
          case 2: g.gpuread_latch = g.texture_window_value; break;
          case 3: g.gpuread_latch = (g.draw_area_top << 10) | g.draw_area_left; break;
          case 4: g.gpuread_latch = (g.draw_area_bottom << 10) | g.draw_area_right; break;
          case 5:
            g.gpuread_latch = ((static_cast<uint32_t>(g.draw_offset_y) << 11) & 0x3FF800) |
                              (static_cast<uint32_t>(g.draw_offset_x) & 0x7FF);
            break;
          case 7: g.gpuread_latch = 2; break;
          case 8: g.gpuread_latch = 0; break;
          default: break;
        }
        break;
      }
      // 0Ah-0Fh and 20h-3Fh: unused or internal on this GPU (20h sets the VRAM size of an older
      // revision); the console takes them without a visible effect.
      break;
  }
}

// PSX_POLLHACK_VBLANK: -1 unread, 0 off, 1 on.
static int s_pollhack = -1;
static uint64_t s_pollhack_raise;

static bool pollhack_enabled() {
  if (s_pollhack < 0) {
    s_pollhack = env_flag(EnvVar::PSX_POLLHACK_VBLANK) ? 1 : 0;
  }
  return s_pollhack == 1;
}

// The data request of the selected DMA direction: off 0, FIFO not full (the FIFO never fills
// here), CPU to GP0 the DMA-block bit, GPUREAD to CPU the VRAM-read bit.
bool gpu_dma_request() {
  switch (g_gpu.dma_direction & 3) {
    case 1: return true;
    case 2: return gpu_ready_for_dma_block();
    case 3: return g_gpu.vram_read_active & 1;
    default: return false;
  }
}

namespace {

// The fields GPUSTAT packs but for its ready and request bits: texpage_x up to lcf, which lie
// side by side, and vram_read_active.
constexpr size_t kStatusFieldsBegin = offsetof(GpuState, texpage_x);
constexpr size_t kStatusFieldsEnd = offsetof(GpuState, lcf) + sizeof(uint32_t);
constexpr size_t kStatusFieldBytes = kStatusFieldsEnd - kStatusFieldsBegin;
static_assert(kStatusFieldsBegin == 0 && kStatusFieldBytes % 16 == 0);
static_assert(offsetof(GpuState, reverse_flag) < kStatusFieldsEnd && offsetof(GpuState, hres1) < kStatusFieldsEnd &&
              offsetof(GpuState, vertical_interlace) < kStatusFieldsEnd &&
              offsetof(GpuState, dma_direction) < kStatusFieldsEnd && offsetof(GpuState, irq1_flag) < kStatusFieldsEnd);

// Those fields as the last packing found them, and the bits it made of them: a game reads GPUSTAT
// far more often than they change, so a read that finds them as they were takes its bits again.
struct StatusMemo {
  alignas(16) uint8_t fields[kStatusFieldBytes];
  uint32_t vram_read_active;
  uint32_t bits;
  bool valid;
};
StatusMemo s_status_memo;

bool status_fields_as_memo(const GpuState& g) {
  const StatusMemo& m = s_status_memo;
  if (!m.valid || m.vram_read_active != g.vram_read_active) return false;
#if defined(__SSE2__)
  const uint8_t* const a = reinterpret_cast<const uint8_t*>(&g) + kStatusFieldsBegin;
  __m128i same = _mm_set1_epi32(-1);
#pragma GCC unroll 8
  for (size_t k = 0; k < kStatusFieldBytes; k += 16)
    same = _mm_and_si128(same, _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k)),
                                               _mm_load_si128(reinterpret_cast<const __m128i*>(m.fields + k))));
  return _mm_movemask_epi8(same) == 0xFFFF;
#else
  return std::memcmp(reinterpret_cast<const uint8_t*>(&g) + kStatusFieldsBegin, m.fields, kStatusFieldBytes) == 0;
#endif
}

// GPUSTAT but for bits 25, 26 and 28.
[[gnu::noinline]] uint32_t status_fields_packed(const GpuState& g) {
  uint32_t s = 0;
  s |= (g.texpage_x & 0xF);
  s |= (g.texpage_y & 1) << 4;
  s |= (g.semi_transparency & 3) << 5;
  s |= (g.texpage_colors & 3) << 7;
  s |= (g.dither_enabled & 1) << 9;
  s |= (g.draw_to_display & 1) << 10;
  s |= (g.set_mask_bit & 1) << 11;
  s |= (g.check_mask_bit & 1) << 12;
  // Bit 13 is the interlace field while interlacing, and reads 1 otherwise.
  s |= (g.vertical_interlace & 1 ? g.interlace_field & 1 : 1u) << 13;
  s |= (g.reverse_flag & 1) << 14;
  s |= (g.texture_disable & 1) << 15;
  s |= (g.hres2 & 1) << 16;
  s |= (g.hres1 & 3) << 17;
  s |= (g.vres & 1) << 19;
  s |= (g.video_mode & 1) << 20;
  s |= (g.display_depth & 1) << 21;
  s |= (g.vertical_interlace & 1) << 22;
  s |= (g.display_disabled & 1) << 23;
  s |= (g.irq1_flag & 1) << 24;
  s |= (g.vram_read_active & 1) << 27;
  s |= (g.dma_direction & 3) << 29;
  s |= (g.lcf & 1) << 31;
  StatusMemo& m = s_status_memo;
  std::memcpy(m.fields, reinterpret_cast<const uint8_t*>(&g) + kStatusFieldsBegin, kStatusFieldBytes);
  m.vram_read_active = g.vram_read_active;
  m.bits = s;
  m.valid = true;
  return s;
}

}  // namespace

uint32_t gpu_read_status() {
  GpuState& g = g_gpu;
  // Poll hack: a game spinning on GPUSTAT for a whole frame gets a VBlank when switched on.
  if (++g.gpustat_reads >= 1000) {
    g.gpustat_reads = 0;
    if (pollhack_enabled()) {
      g.lcf ^= 1;
      ++s_pollhack_raise;
      irq_raise(0, 0);
      event_ring_record(10, 16, 0xFFFFFFFFu);  // a VBlank retired with no cycle of its own
    }
  }
  // The ready bits first: the fields are then packed (or found as they were) without being held
  // across the calls.
  uint32_t ready_cmd, ready_dma;
  gpu_ready_bits(&ready_cmd, &ready_dma);
  const uint32_t s = status_fields_as_memo(g) ? s_status_memo.bits : status_fields_packed(g);
  // The data request as gpu_dma_request gives it, with the bits above at hand.
  const uint32_t direction = g.dma_direction & 3;
  const uint32_t request =
      direction == 1 ? 1u : direction == 2 ? ready_dma : direction == 3 ? (g.vram_read_active & 1) : 0u;
  return s | request << 25 | ready_cmd << 26 | ready_dma << 28;
}

uint64_t gpu_pollhack_raises() { return s_pollhack_raise; }

uint32_t gpu_status_read_room() {
  if (!pollhack_enabled()) return UINT32_MAX;
  const uint32_t reads = g_gpu.gpustat_reads;
  return reads < 999 ? 999 - reads : 0;
}

void gpu_status_reads_skipped(uint32_t n) {
  GpuState& g = g_gpu;
  g.gpustat_reads = static_cast<decltype(g.gpustat_reads)>((uint64_t(g.gpustat_reads) + n) % 1000);
}

uint64_t gpu_busy_until_cycle() { return g_gpu.busy_until; }
uint64_t gpu_busy_from_cycle() { return g_gpu.busy_from; }

uint32_t gpu_read_data() {
  GpuState& g = g_gpu;
  if (!g.vram_read_active) return g.gpuread_latch;
  uint32_t word = 0;
  for (int half = 0; half < 2; ++half) {
    const int x = (g.vram_read_x + g.vram_read_col) & 0x3FF;
    const int y = (g.vram_read_y + g.vram_read_row) & 0x1FF;
    word |= static_cast<uint32_t>(renderer_vram_read(x, y)) << (16 * half);
    if (++g.vram_read_col >= g.vram_read_w) {
      g.vram_read_col = 0;
      if (++g.vram_read_row >= g.vram_read_h) {
        g.vram_read_active = 0;
        break;
      }
    }
  }
  g.gpuread_latch = word;
  gpu_trace_readback_word(word);
  return word;
}
