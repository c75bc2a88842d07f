#pragma once
// Looking into the GPU front end: register views, counters, the capture tables GP0 execution
// fills (uploads, readbacks, drawn quads, the primitive trace), the primitive-trace CSV, the text
// dump of GpuState and the switches of the correction features. Only the switches and the
// capture arming change anything.
//
// IMPORTANT: the accessors read plain globals without locks; call them on the emulation thread.
#include <cstddef>
#include <cstdint>

// ---- records ----
struct UploadTrace {  // 100 bytes
  uint16_t x, y, w, h;
  uint32_t data[4];   // first four data words (fw0, fw1, ...)
  uint32_t words;     // data words seen
  uint32_t func, sp, ra, s1, s2, a0, a1, frame;
  uint32_t stk[10];
};
static_assert(sizeof(UploadTrace) == 100);

struct ReadbackTrace {  // 44 bytes
  uint16_t x, y, w, h;
  uint32_t func, sp, s1;
  uint32_t data[4];   // first four words read through GPUREAD
  uint32_t reads;
  uint32_t frame;
};
static_assert(sizeof(ReadbackTrace) == 44);

struct CapturedQuad {  // 48 bytes
  int32_t x[4], y[4];
  uint32_t colour[4];  // command words 0, 2, 4, 6 & 0xFFFFFF
};
static_assert(sizeof(CapturedQuad) == 48);

struct PrimitiveTraceRecord {  // 24 bytes
  uint32_t frame;
  uint32_t src_addr;
  int16_t cam_x, cam_y, x, y, xmin, xmax, base_x;
  uint8_t opcode, tagged;
};
static_assert(sizeof(PrimitiveTraceRecord) == 24);

constexpr uint32_t kPrimTraceCapacity = 0x200000;

struct GpuDrawEnv {
  int left, top, right, bottom, offset_x, offset_y;
};

// ---- frame number (advanced at every VBlank) ----
uint32_t gpu_frame_number();
void gpu_set_frame_number(uint32_t frame);  // state loads and tests
void gpu_frame_advance();

// ---- register views and counters ----
void gpu_get_display_ranges(uint32_t* x1, uint32_t* x2, uint32_t* y1, uint32_t* y2, uint32_t* hres1, uint32_t* hres2);
void gpu_get_draw_env(GpuDrawEnv* out);
void gpu_get_gp0_counters(uint64_t* nop, uint64_t* fill, uint64_t* draw, uint64_t* env, uint64_t* copy);
uint32_t gpu_opcode_count(uint32_t op);
uint32_t gpu_packet_words(uint32_t op);

// ---- quad capture (at most 32 drawn quads while armed) ----
void gpu_capture_quads_start();
// Disarms; the count of quads recorded since arming (0 when not armed) and the record array.
int gpu_capture_quads_take(CapturedQuad** out);

// ---- upload and readback logs ----
int gpu_upload_log_count();
int gpu_upload_log_get(int i, int* x, int* y, int* w, int* h, int* fw0, int* fw1, int* words);
int gpu_upload_log_get_caller(int i, int* func, int* sp, int* ra, int* s1, uint32_t (*stk)[10]);
int gpu_upload_log_get_regs(int i, int* s2, int* a0, int* a1, int* frame);
uint64_t gpu_readback_log_total();
int gpu_readback_log_count();
// Entries oldest first.
int gpu_readback_log_get(int i, int* x, int* y, int* w, int* h, int* func, int* sp, int* s1, int* fw0, int* fw1,
                         int* reads);
uint32_t gpu_readback_log_frame(int i);

// ---- GP0 trace ring (not kept) ----
uint64_t gpu_trace_ring_total();
uint64_t gpu_trace_ring_capacity();
int gpu_trace_max_words();
void gpu_trace_ring_range(uint32_t* oldest, uint32_t* newest);
int gpu_trace_frame_get(uint32_t frame, void* records, int capacity);
void gpu_trace_mark(int frozen);

// ---- primitive trace ----
// The 48 MiB ring exists only while the debug server (its only reader) runs: it is allocated at
// the first draw packet after the server started and freed by gpu_prim_trace_release.
void gpu_set_prim_trace(int on);
uint64_t gpu_prim_trace_count();
void gpu_prim_trace_release();
// Rows written; 0 when no record was ever written (no file is made); -1 when the file cannot be
// opened. The path is used as given: callers holding outside paths confine them first.
long gpu_write_prim_trace_csv(uint32_t first_frame, uint32_t last_frame, const char* path);

// ---- VRAM and state ----
uint16_t gpu_peek_vram_pixel(uint32_t x, uint32_t y);
// One line: rows 1-36 of GpuState, the 16 command words, rows 38-61 (" name value" pairs in hex);
// cut at the end of the buffer.
void gpu_state_dump(char* buf, size_t size);

// ---- correction switches ----
void gpu_set_projection_correction(int on);
int gpu_get_projection_correction(uint64_t* count);
void gpu_count_projection_vertices(uint64_t n);
void gpu_set_texture_correction(int on);
int gpu_get_texture_correction();
void gpu_refresh_pgxp_shadow();
// The texture-correction counters are the widescreen frame state's (ws_texcorr_stats).
uint32_t gpu_perspective_weight_sets();
int gpu_gl_present_gate();

// ---- hooks called by GP0 execution and the ports ----
void gpu_trace_upload_begin();            // a CPU-to-VRAM transfer started (rectangle in GpuState)
void gpu_trace_upload_word(uint32_t word);
void gpu_trace_readback_begin();          // a VRAM-to-CPU transfer started
void gpu_trace_readback_word(uint32_t word);
// A drawn quad that survived the drawing-area test (the executor tests g_gpu_quads_armed first).
void gpu_trace_quad(const int x[4], const int y[4], const uint32_t colour[4]);
extern int g_gpu_quads_armed;
void gpu_trace_primitive(uint32_t op);    // a draw packet in gp0_cmd_buf
