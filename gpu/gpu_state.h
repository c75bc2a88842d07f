#pragma once
// GPU register and transfer state as the guest sees it, and the CPU-side VRAM.
//
// IMPORTANT: main (emulation) thread only. Back ends never write GpuState.
#include <cstdint>

constexpr int kVramWidth = 1024;
constexpr int kVramHeight = 512;
constexpr uint32_t kVramBytes = kVramWidth * kVramHeight * 2;  // 1 MiB

// The fields are listed in save-blob order (see gpu_save.cpp); the blob writes each at the width
// of its type here. The trailing block after `v_display_height` is never saved.
struct GpuState {
  // Texture page and drawing mode (GP0 E1h)
  uint32_t texpage_x;           // 4 bits, units of 64 pixels
  uint32_t texpage_y;           // 1 bit, units of 256 lines
  uint32_t semi_transparency;   // blend mode 0..3
  uint32_t texpage_colors;      // 0 = 4-bit, 1 = 8-bit, 2 = 15-bit
  uint32_t dither_enabled;
  uint32_t draw_to_display;
  uint32_t texture_disable;
  uint32_t texture_window_value;  // low 20 bits of the last E2h word
  uint32_t set_mask_bit;
  uint32_t check_mask_bit;
  uint32_t interlace_field;
  uint32_t reverse_flag;
  // Drawing area and offset (E3h-E5h)
  uint32_t draw_area_left;
  uint32_t draw_area_top;
  uint32_t draw_area_right;     // inclusive
  uint32_t draw_area_bottom;    // inclusive
  int32_t draw_offset_x;        // -1024..1023
  int32_t draw_offset_y;
  // Display mode (GP1)
  uint32_t hres1;
  uint32_t hres2;
  uint32_t vres;
  uint32_t video_mode;          // 0 NTSC, 1 PAL
  uint32_t display_depth;       // 1 = 24-bit
  uint32_t vertical_interlace;
  uint32_t display_disabled;
  uint32_t irq1_flag;
  uint32_t dma_direction;
  uint32_t lcf;                 // even/odd field, flipped at every VBlank
  uint32_t display_area_x;
  uint32_t display_area_y;
  uint32_t h_display_x1;
  uint32_t h_display_x2;
  uint32_t v_display_y1;
  uint32_t v_display_y2;
  uint32_t gpuread_latch;
  // GP0 port
  uint32_t gp0_state;           // GpuPortState
  uint32_t gp0_cmd_buf[16];
  uint32_t gp0_words_collected;
  uint32_t gp0_words_needed;
  uint32_t gp0_next_source_addr;
  uint32_t gp0_cmd_source_addr;
  uint32_t polyline_color;      // 24-bit 0xBBGGRR (blob: low 16 bits here, see gpu_save.cpp)
  int32_t polyline_prev_x;
  int32_t polyline_prev_y;
  uint32_t polyline_prev_c;     // 24-bit, as polyline_color
  uint32_t polyline_semi_trans;
  uint32_t polyline_has_prev;   // vertex phase 0..3
  // CPU-to-VRAM transfer
  uint16_t vram_write_x;
  uint16_t vram_write_y;
  uint16_t vram_write_w;
  uint16_t vram_write_h;
  uint16_t vram_write_col;
  uint16_t vram_write_row;
  uint32_t vram_write_remaining;  // data words still expected
  // VRAM-to-CPU transfer
  uint32_t vram_read_active;
  uint16_t vram_read_x;
  uint16_t vram_read_y;
  uint16_t vram_read_w;
  uint16_t vram_read_h;
  uint16_t vram_read_col;
  uint16_t vram_read_row;
  // 24-bit display tracking
  uint32_t rgb24_column_watermark;  // exclusive right column reached by wide uploads; 0 = none
  int32_t display_settle_count;     // saved with display_settling as one word
  uint32_t display_settling;
  uint32_t v_display_height;

  // ---- not saved as fields of their own ----
  uint32_t rect_flip_x;              // GP0(E1h) bits 12-13; the blob carries them in the word of
  uint32_t rect_flip_y;              // texture_disable (bits 1 and 2)
  uint32_t vram_upper_enable;        // GP1(09h) bit 0; the blob carries it in bit 3 of that word
  uint64_t busy_until;               // guest cycle at which the last drawing command is done; the
                                     // blob carries the cycles left in the settle word
  uint64_t busy_from;                // guest cycle at which the last drawing command starts (later
                                     // than now while it waits behind another); not saved

  // ---- never saved ----
  uint32_t display_area_history[4];  // last four distinct display X origins, oldest first
  uint32_t display_area_history_count;
  uint32_t video_mode_default;
  uint32_t gpustat_reads;            // GPUSTAT reads since the last VBlank
  int32_t doff_min, doff_max;        // draw offset Y range of the current frame
  uint32_t doff_count;
  int32_t last_doff_min, last_doff_max;
  uint32_t last_doff_count;
  uint32_t write_seq;                // display-list write-sequence word
};

enum GpuPortState : uint32_t {
  kGp0Idle = 0,
  kGp0Collecting = 1,
  kGp0VramWrite = 2,
  kGp0FlatPolyline = 3,
  kGp0ShadedPolyline = 4,
};

extern GpuState g_gpu;

uint16_t* get_vram_shadow();
uint16_t* gpu_get_vram();
uint32_t gpu_vram_size();
int display_is_24bit();
int gpu_display_settling();
void gpu_clear_display_settle();
void reset_column_watermark();

// 15-bit colour of a 24-bit GP0 colour word (red in bits 0-7).
constexpr uint16_t rgb15(uint32_t k) {
  return static_cast<uint16_t>(((k >> 3) & 0x1F) | (((k >> 11) & 0x1F) << 5) | (((k >> 19) & 0x1F) << 10));
}

// GP0 word count by opcode: -1 polyline, 0 unknown.
int gp0_word_count(uint32_t opcode);
uint64_t gpu_get_gp0_write_count();
void gpu_finish_vram_write();
void gpu_assemble_packet();
void gpu_execute_command(uint32_t opcode);

// Per-opcode and per-class packet counters (process-wide, never reset).
struct GpuPacketCounters {
  uint32_t opcode[256];
  uint64_t gp0_nop, gp0_fill, gp0_draw, gp0_copy, gp0_env;
};
extern GpuPacketCounters g_gpu_counters;

// Test seam: when set, fatal GPU command errors hand their message here instead of ending the run
// (the offending word is then dropped).
using GpuFatalSink = void (*)(const char* message);
void gpu_set_fatal_sink(GpuFatalSink sink);
