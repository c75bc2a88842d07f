// MDEC decoder (0x1F801820 data/command, 0x1F801824 status/control). Guest code or DMA channel 0
// feeds command and parameter words; a decode command turns each macroblock (monochrome: block)
// into pixels as soon as its input has arrived and the last one's pixels have been read, the
// table commands run inside the write that delivers their last parameter; decoded pixels are read
// back by guest code or DMA channel 1. While one unit's pixels wait to be read the decoder takes
// in the next unit and then stops: the words after it wait in the 32-word input FIFO, whose full
// state the status word shows (bit 30) and which holds DMA channel 0 back.
//
// IMPORTANT: emulation thread only; no locks.
#pragma once

#include <cstdint>

// The input FIFO's depth: DMA channel 0 moves blocks of up to 20h words at a request, and a
// block may not be larger than the unit's buffer can hold.
constexpr uint32_t kMdecInputFifoWords = 32;

struct MdecDecoder {
  uint32_t command;
  uint32_t expected_halfwords;
  uint32_t input_count;
  uint32_t output_size;
  uint32_t output_pos;
  uint8_t luma_quant[64];    // zigzag order
  uint8_t chroma_quant[64];
  int16_t scale_table[64];   // transposed, each entry the written value >> 3
  uint8_t output_bit15;
  uint8_t output_signed;
  uint8_t output_depth;      // 0 4-bit, 1 8-bit, 2 24-bit, 3 15-bit
  uint8_t current_block;
  uint8_t busy;              // a command is collecting its parameters
  uint8_t input_full;        // the input FIFO holds kMdecInputFifoWords words or more
  uint8_t enable_dma_in;
  uint8_t enable_dma_out;
  uint32_t last_status;
  uint32_t decode_macroblocks;
  uint32_t decode_blocks;
  uint32_t decode_stop_reason;  // 1 input used up; 3-7 input ended after Cr, Cb, Y1, Y2, Y3
  uint32_t decode_input_pos;
  uint32_t decode_input_end;
  uint32_t dma_in_words;
  uint32_t dma_out_words;
  uint32_t dma_read_underflows;
  // ---- buffers (storage kept across resets; grown by doubling only) ----
  uint16_t* input;
  uint32_t input_capacity;   // halfwords
  uint8_t* output;
  uint32_t output_capacity;  // bytes
};
extern MdecDecoder g_mdec;

// ---- Registers, queue and DMA hooks --------------------------------------------------------------
void mdec_init();
void mdec_write_register(uint32_t address, uint32_t value);
uint32_t mdec_read_register(uint32_t address);
void mdec_queue_word(uint32_t word);
// DMA input path: takes words until output is pending or the data runs out; returns words taken.
uint32_t mdec_write_block(const uint32_t* words, uint32_t n);
uint32_t mdec_read_output_word();
uint32_t mdec_read_output_block(uint32_t* words, uint32_t n);
// Both asked by DMA channels 0 and 1 at every step of theirs.
inline bool mdec_has_output() { return g_mdec.output_pos < g_mdec.output_size; }
inline bool mdec_can_accept_input() {
  // Parameters keep coming while decoded macroblocks wait to be read, until the input FIFO is
  // full; a new command waits for the output to drain.
  if (!g_mdec.busy) return !mdec_has_output();
  return g_mdec.input_count < g_mdec.expected_halfwords && !g_mdec.input_full;
}
void mdec_run_command();
void mdec_dma_in_started(uint32_t address);
void mdec_dma_out_started(uint32_t address);
void mdec_dma_in_finished(uint32_t address, uint32_t words);
void mdec_dma_out_finished(uint32_t address, uint32_t words);
uint32_t mdec_get_decode_count();
bool mdec_recently_active(uint32_t n);
int64_t mdec_cycles_since_use();

// ---- Decoding --------------------------------------------------------------------------------------
// A decode command: mdec_decode_begin when its command word arrives, mdec_decode_advance after
// parameters arrive and after the output has been read.
void mdec_decode_begin();
// Forgets where the scan of the unit being received stood (reset, power-on, state load).
void mdec_decode_scan_reset();
// Decodes every unit whose input is complete while the output has room (bounded; without,
// every one), sets the current block and the FIFO's full state; true once the command's last unit
// is decoded.
bool mdec_decode_advance(bool bounded);
// Halfwords of the decode command received and not yet taken by the decoder (the input FIFO).
uint32_t mdec_decode_unread();
int mdec_decode_block(int16_t out[64], const uint8_t q[64], uint32_t* pos, uint32_t count);
void mdec_idct_scalar(int16_t block[64]);
void mdec_idct_vector(int16_t block[64]);
// One pixel in the current output depth (3 bytes for 24-bit, 2 for 15-bit); returns the next out.
uint8_t* mdec_yuv_to_rgb(uint8_t* out, int32_t y, int32_t cr, int32_t cb);
// Eight 24-bit pixels (24 bytes); pixel j uses chroma value j >> 1.
void mdec_yuv_row_to_rgb24(const int16_t y[8], const int16_t cb[4], const int16_t cr[4],
                           uint32_t xor_mask, uint8_t* out);
// Cross-checks the fast transform and colour paths against independent formulations. Returns 1
// when they agree; otherwise 0 with the reason in why (when given).
int mdec_self_test(char* why, uint32_t why_size);
// Internal: decode-command counter and last colour decode clock.
void mdec_note_decode_command();
void mdec_note_colour_decode();

// ---- State blob ------------------------------------------------------------------------------------
constexpr uint32_t kMdecStateFixed = 340;
uint32_t mdec_state_size();
void mdec_save_state(uint8_t* buffer);
int mdec_state_validate(const uint8_t* data, uint32_t length);
int mdec_load_state(const uint8_t* data, uint32_t length);

// ---- Diagnostics -----------------------------------------------------------------------------------
struct MdecDebugState {
  uint32_t command, expected_halfwords, input_count, output_size, output_pos, output_depth,
      output_signed, output_bit15, busy, input_full, enable_dma_in, enable_dma_out, last_status,
      decode_macroblocks, decode_blocks, decode_stop_reason, decode_input_pos, decode_input_end,
      dma_in_words, dma_out_words, dma_read_underflows;
};
struct MdecTraceRecord {
  uint64_t seq;
  uint32_t frame, kind, value, command, input_count, expected_halfwords, output_size, output_pos,
      macroblocks, blocks, stop_reason, underruns;
};
constexpr uint32_t kMdecTraceSize = 4096;
void mdec_fill_debug_state(MdecDebugState* out);
uint64_t mdec_get_trace();
uint32_t mdec_read_trace(uint64_t from, uint64_t to, MdecTraceRecord* out, uint32_t max);
void mdec_clear_trace();
