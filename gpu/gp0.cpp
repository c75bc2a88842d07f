// GP0 command port: packet collection, the CPU-to-VRAM pixel stream and polylines.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/fatal.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_introspect.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/packet_probes.h"
#include "gpu/vram_dirty.h"
#include "core/mod_slots.h"

// Execution-phase word sampled by the profilers; the GPU stores 4 while it handles a GP0 word.
extern uint32_t exec_phase __attribute__((weak));

// Packets are counted in gpu_assemble_packet; polylines bypass it, so gp0_write_word counts them
// when their command word arrives.
GpuPacketCounters g_gpu_counters;
static uint64_t s_gp0_writes;
// Sized for the largest upload, 1024 x 512 pixels; rows are packed at the rectangle's own width,
// not at the VRAM stride.
static uint16_t s_staging[kVramWidth * kVramHeight];
static GpuFatalSink s_fatal_sink;

void gpu_set_fatal_sink(GpuFatalSink sink) { s_fatal_sink = sink; }

// With a sink installed this returns to the caller, which must then abandon the command itself.
// The format must consume exactly two unsigned values.
void gpu_fatal(const char* fmt, uint32_t op, uint32_t word) {
  char message[96];
  std::snprintf(message, sizeof message, fmt, op, word);
  if (s_fatal_sink) {
    s_fatal_sink(message);
    return;
  }
  emulation_fatal(message);
}

// ---- Word counts ----

int gp0_word_count(uint32_t op) {
  // The count includes the command word; -1 marks a polyline of open length and 0 an unknown
  // command (0xF0-0xFE).
  op &= 0xFF;
  if (op == 0x02) return 3;
  if (op < 0x20) return 1;
  if (op < 0x40) {
    // Polygons: bit 4 shaded, bit 3 quad, bit 2 textured.
    static const int kPoly[8] = {4, 7, 5, 9, 6, 9, 8, 12};
    // Bits 4, 3 and 2 form the index: 0x2C gives 3, so 9 words, a command plus four vertex and
    // texture pairs.
    return kPoly[(op >> 2) & 7];
  }
  if (op < 0x60) {
    if (op & 0x08) return -1;               // polylines 0x48-0x4F, 0x58-0x5F
    return (op & 0x10) ? 4 : 3;             // shaded / flat line
  }
  if (op < 0x80) {
    if (op < 0x64) return 3;
    if (op < 0x68) return 4;
    return (op & 0x04) ? 3 : 2;             // fixed-size textured / flat
  }
  if (op < 0xA0) return 4;
  if (op < 0xE0) return 3;
  if (op < 0xF0) return 1;
  if (op == 0xFF) return 1;
  return 0;
}

uint64_t gpu_get_gp0_write_count() { return s_gp0_writes; }

void gpu_set_gp0_source_addr(uint32_t guest_addr) { g_gpu.gp0_next_source_addr = guest_addr; }

// ---- CPU-to-VRAM transfer ----

void gpu_finish_vram_write() {
  const int x = g_gpu.vram_write_x, y = g_gpu.vram_write_y;
  const int w = g_gpu.vram_write_w, h = g_gpu.vram_write_h;
  const uint16_t* vram = get_vram_shadow();
  if (w != 0 && h != 0) {
    // Reads back from VRAM instead of keeping the incoming words, so pixels the mask test
    // preserved reach the renderer unchanged. Coordinates wrap: x 1020 with c 6 reads column 2.
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c)
        s_staging[r * w + c] = vram[((y + r) & 0x1FF) * kVramWidth + ((x + c) & 0x3FF)];
  }
  renderer_upload_rect(x, y, w, h, s_staging);
  if ((g_gpu.display_depth & 1) && w >= 256 && g_gpu.display_settle_count <= 0) {
    uint32_t right = static_cast<uint32_t>(x + w > 1024 ? 1024 : x + w);
    if (right > g_gpu.rgb24_column_watermark) g_gpu.rgb24_column_watermark = right;
  }
  g_gpu.gp0_state = kGp0Idle;
  g_gpu.vram_write_remaining = 0;
  // Translation patches of pixels this upload brought back (one flag test while none is armed).
  xlate_on_vram_upload(x, y, w, h);
}

// Returns false once the rectangle is complete.
static bool vram_write_pixel(uint16_t p) {
  uint16_t* vram = get_vram_shadow();
  const int x = (g_gpu.vram_write_x + g_gpu.vram_write_col) & 0x3FF;
  const int y = (g_gpu.vram_write_y + g_gpu.vram_write_row) & 0x1FF;
  // A protected pixel is skipped but still uses up its place in the rectangle, so the column and
  // row advance below regardless.
  if (!(g_gpu.check_mask_bit && (renderer_vram_read(x, y) & 0x8000))) {
    vram[y * kVramWidth + x] = g_gpu.set_mask_bit ? static_cast<uint16_t>(p | 0x8000) : p;
    if (g_vram_dirty.enabled) vram_dirty_mark_line(static_cast<unsigned>(y));
  }
  if (++g_gpu.vram_write_col == g_gpu.vram_write_w) {
    g_gpu.vram_write_col = 0;
    if (++g_gpu.vram_write_row == g_gpu.vram_write_h) {
      gpu_finish_vram_write();
      return false;
    }
  }
  return true;
}

static void vram_write_word(uint32_t word) {
  gpu_trace_upload_word(word);
  // The low half is the left pixel. In a 3 x 1 upload the second word's low half completes the
  // rectangle, and returning here discards the padding half and leaves the finished transfer's
  // counter alone.
  if (!vram_write_pixel(static_cast<uint16_t>(word))) return;
  if (!vram_write_pixel(static_cast<uint16_t>(word >> 16))) return;
  // With the count from vram_write_start the pixel path finishes first: 4 x 1 starts at 2 words,
  // the first leaves 1, and the second returns above.
  if (--g_gpu.vram_write_remaining == 0) gpu_finish_vram_write();
}

// ---- Polylines ----

static bool is_polyline_terminator(uint32_t word) { return (word & 0xF000F000u) == 0x50005000u; }

static void polyline_vertex(uint32_t word, int* vx, int* vy) {
  gpu_vertex_decode(word, vx, vy);
  *vx += g_gpu.draw_offset_x;
  *vy += g_gpu.draw_offset_y;
}

// Differences of 1023 across and 511 down still pass, the same limits as draw_line. Both ends
// already carry the draw offset.
static bool segment_in_limits(int vx, int vy) {
  return std::abs(vx - g_gpu.polyline_prev_x) < 1024 && std::abs(vy - g_gpu.polyline_prev_y) < 512;
}

// polyline_has_prev counts vertices and stops at 2. The terminator is recognised only from then
// on, so the first two words are always taken as vertices.
static void flat_polyline_word(uint32_t word) {
  if (g_gpu.polyline_has_prev > 1 && is_polyline_terminator(word)) {
    g_gpu.gp0_state = kGp0Idle;
    return;
  }
  int vx, vy;
  polyline_vertex(word, &vx, &vy);
  if (g_gpu.polyline_has_prev != 0 && segment_in_limits(vx, vy)) {
    renderer_draw_flat_line(g_gpu.polyline_prev_x, g_gpu.polyline_prev_y, vx, vy, g_gpu.polyline_color);
    gpu_draw_time_line(g_gpu.polyline_prev_x, g_gpu.polyline_prev_y, vx, vy, g_gpu.polyline_semi_trans != 0);
  }
  // Stored even when the segment was too long: only that segment is dropped, and the next one
  // starts from this vertex.
  g_gpu.polyline_prev_x = vx;
  g_gpu.polyline_prev_y = vy;
  if (g_gpu.polyline_has_prev < 2) ++g_gpu.polyline_has_prev;
}

// polyline_has_prev is the step here: 0 first vertex, 1 second colour, 2 vertex, 3 colour or
// terminator. The words V0 C1 V1 C2 V2 end take it through 1, 2, 3, 2, 3 and then idle.
static void shaded_polyline_word(uint32_t word) {
  int vx, vy;
  switch (g_gpu.polyline_has_prev) {
    case 0:
      polyline_vertex(word, &vx, &vy);
      g_gpu.polyline_prev_x = vx;
      g_gpu.polyline_prev_y = vy;
      g_gpu.polyline_prev_c = g_gpu.polyline_color;
      g_gpu.polyline_has_prev = 1;
      break;
    case 1:
    case 3:
      // Tested only where a colour is due after at least one segment; a vertex word with the same
      // bit pattern is drawn normally.
      if (g_gpu.polyline_has_prev == 3 && is_polyline_terminator(word)) {
        g_gpu.gp0_state = kGp0Idle;
        return;
      }
      g_gpu.polyline_color = word & 0xFFFFFF;
      g_gpu.polyline_has_prev = 2;
      break;
    default:
      polyline_vertex(word, &vx, &vy);
      if (segment_in_limits(vx, vy)) {
        renderer_draw_shaded_line(g_gpu.polyline_prev_x, g_gpu.polyline_prev_y, g_gpu.polyline_prev_c, vx, vy,
                                  g_gpu.polyline_color);
        gpu_draw_time_line(g_gpu.polyline_prev_x, g_gpu.polyline_prev_y, vx, vy, g_gpu.polyline_semi_trans != 0);
      }
      g_gpu.polyline_prev_x = vx;
      g_gpu.polyline_prev_y = vy;
      g_gpu.polyline_prev_c = g_gpu.polyline_color;
      g_gpu.polyline_has_prev = 3;
      break;
  }
}

// ---- Packets ----

void gpu_assemble_packet() {
  // Opcodes outside the groups below, such as 0xE0 or 0x1F, show up only in the per-opcode table.
  const uint32_t op = g_gpu.gp0_cmd_buf[0] >> 24;
  ++g_gpu_counters.opcode[op];
  if (op >= 0x20 && op < 0x80) {
    ++g_gpu_counters.gp0_draw;
  } else if (op <= 0x01) {
    ++g_gpu_counters.gp0_nop;
  } else if (op == 0x02) {
    ++g_gpu_counters.gp0_fill;
  } else if (op >= 0x80 && op < 0xE0) {
    ++g_gpu_counters.gp0_copy;
  } else if (op >= 0xE1 && op <= 0xE6) {
    ++g_gpu_counters.gp0_env;
  }
  gpu_probe_and_execute(op);
}

// The state decides what a word means, so pixel data or a vertex is never mistaken for a command,
// whatever its top byte.
static void gp0_write_word(uint32_t word) {
  switch (g_gpu.gp0_state) {
    case kGp0Idle: {
      const uint32_t op = word >> 24;
      const int n = gp0_word_count(op);
      if (n == 0) {
        gpu_fatal("GPU GP0 unknown command 0x%02X (word 0x%08X)", op, word);
        return;
      }
      if (n < 0) {
        g_gpu.polyline_has_prev = 0;
        g_gpu.polyline_semi_trans = (word >> 25) & 1;
        g_gpu.polyline_color = g_gpu.polyline_prev_c = word & 0xFFFFFF;
        // Set once for the whole polyline, as the per-word handlers do not touch the draw mode.
        renderer_set_draw_mode(static_cast<int>(g_gpu.polyline_semi_trans), static_cast<int>(g_gpu.semi_transparency));
        ++g_gpu_counters.gp0_draw;
        ++g_gpu_counters.opcode[op];
        g_gpu.gp0_state = (word & (1u << 28)) ? kGp0ShadedPolyline : kGp0FlatPolyline;
        return;
      }
      g_gpu.gp0_cmd_buf[0] = word;
      // Latched with the command word, so a source address set for later words does not replace
      // the packet's own.
      g_gpu.gp0_cmd_source_addr = g_gpu.gp0_next_source_addr;
      g_gpu.gp0_words_collected = 1;
      g_gpu.gp0_words_needed = static_cast<uint32_t>(n);
      if (n == 1) {
        gpu_assemble_packet();
      } else {
        g_gpu.gp0_state = kGp0Collecting;
      }
      return;
    }
    case kGp0Collecting:
      // The restore path keeps collected < needed <= 12; guard anyway so a corrupt state can never
      // write past the buffer.
      if (g_gpu.gp0_words_collected >= 16) {
        g_gpu.gp0_state = kGp0Idle;
        return;
      }
      g_gpu.gp0_cmd_buf[g_gpu.gp0_words_collected++] = word;
      if (g_gpu.gp0_words_collected >= g_gpu.gp0_words_needed) {
        // Must precede execution: an upload command (0xA0-0xBF) switches the state to
        // kGp0VramWrite, which going idle afterwards would undo, and its pixels would be parsed as
        // commands.
        g_gpu.gp0_state = kGp0Idle;
        gpu_assemble_packet();
      }
      return;
    case kGp0VramWrite:
      vram_write_word(word);
      return;
    case kGp0FlatPolyline:
      flat_polyline_word(word);
      return;
    case kGp0ShadedPolyline:
      shaded_polyline_word(word);
      return;
    default:
      g_gpu.gp0_state = kGp0Idle;
      return;
  }
}

void gpu_gp0_write(uint32_t word) {
  ++s_gp0_writes;
  // A weak symbol without a definition has a null address, so the address is tested before the
  // word is read or written.
  if (&exec_phase == nullptr) {
    gp0_write_word(word);
    return;
  }
  const uint32_t saved_phase = exec_phase;
  exec_phase = 4;
  gp0_write_word(word);
  exec_phase = saved_phase;
}
