#pragma once
// Declarations shared by the GPU front end's files only.
#include "core/netplay_slots.h"
#include <cstdint>

#include "clock/sched.h"
#include "gpu/gpu_state.h"

// Formats a fatal GPU command error into a 96-byte buffer and ends the run (or hands it to the
// test sink). Returns only when a sink took the message.
void gpu_fatal(const char* fmt, uint32_t op, uint32_t word) __attribute__((format(printf, 1, 0)));

// ---- Vertex words, primitive limits and the match test ------------------------------------------
// Helpers the GP0 command files share; the widescreen and precision services are in ws_place.h.

// Vertex word: x = bits 0-10, y = bits 16-26, each sign-extended from 11 bits.
inline void gpu_vertex_decode(uint32_t word, int* x, int* y) {
  *x = static_cast<int32_t>(word << 21) >> 21;
  *y = static_cast<int32_t>((word >> 16) << 21) >> 21;
}

// 0 when the triangle spans less than 1024 pixels across and 512 down; non-zero (refused)
// otherwise. The console refuses such primitives whole.
inline int gpu_primitive_too_large(int xa, int ya, int xb, int yb, int xc, int yc) {
  int lo_x = xa, hi_x = xa, lo_y = ya, hi_y = ya;
  if (xb < lo_x) lo_x = xb;
  if (xb > hi_x) hi_x = xb;
  if (xc < lo_x) lo_x = xc;
  if (xc > hi_x) hi_x = xc;
  if (yb < lo_y) lo_y = yb;
  if (yb > hi_y) hi_y = yb;
  if (yc < lo_y) lo_y = yc;
  if (yc > hi_y) hi_y = yc;
  return (hi_x - lo_x >= 1024 || hi_y - lo_y >= 512) ? 1 : 0;
}

// A netplay match runs: frames are paced one at a time by the match.
inline bool gpu_netplay_active() { return netplay_active() != 0; }

// ---- Drawing time (draw_time.cpp) ------------------------------------------------------------
// Each drawing command charges its estimated drawing time on the guest clock; GPUSTAT's ready
// bits (26 and 28, and 25 with it) stay clear until the clock has passed it: a command sent
// meanwhile waits in the FIFO behind the one still drawing.
void gpu_draw_time_charge(uint64_t gpu_clocks);
void gpu_draw_time_fill(int w, int h);
void gpu_draw_time_copy(int w, int h);
void gpu_draw_time_read(int w, int h);
// Primitives in VRAM coordinates (draw offset added); their pixels inside the draw area count, at
// the cost of their kind: flat, blended (semi-transparent, untextured), textured a texel a pixel,
// or textured with the texels stretched (blended or not). A textured triangle gives twice the
// area its texels cover: it is stretched when that is more than an eighth off its own.
enum GpuPixelKind { kPixelFlat, kPixelBlended, kPixelTextured, kPixelStretched };
void gpu_draw_time_triangle(int x0, int y0, int x1, int y1, int x2, int y2, GpuPixelKind kind,
                            int32_t texel_area_twice = 0);
void gpu_draw_time_rect(int x, int y, int w, int h, GpuPixelKind kind);
void gpu_draw_time_line(int x0, int y0, int x1, int y1, bool blended);
// A drawing command is still being drawn.
inline bool gpu_drawing() { return g_gpu.busy_until > sched_now(); }
void gpu_draw_time_clear();
// Cycles still to draw (for the state blob, at most 0x3FFFFF), and the way back.
uint32_t gpu_draw_time_remaining();
void gpu_draw_time_resume(uint32_t remaining);
// GPUSTAT bits 26 and 28 (inline: every GPUSTAT read asks them).
inline bool gpu_ready_for_command() { return g_gpu.gp0_state == kGp0Idle && !gpu_drawing(); }

// Not while words wait behind a command still drawing (a whole command charged to start later,
// or the words of the next one coming in), nor while a polygon or line takes its vertices. A
// command drawing with nothing behind it leaves the bit set: the console's status test reads
// 10000000h while a rectangle the CPU wrote draws.
inline bool gpu_taking_vertices() {
  // Polygons and lines take the DMA request away as soon as their command word is in.
  if (g_gpu.gp0_state == kGp0FlatPolyline || g_gpu.gp0_state == kGp0ShadedPolyline) return true;
  if (g_gpu.gp0_state == kGp0Collecting) {
    const uint32_t op = g_gpu.gp0_cmd_buf[0] >> 24;
    if (op >= 0x20 && op < 0x60) return true;
  }
  return false;
}
inline bool gpu_words_wait(uint64_t now) {
  return g_gpu.busy_until > now && (g_gpu.busy_from > now || g_gpu.gp0_state != kGp0Idle);
}
inline bool gpu_ready_for_dma_block() { return !gpu_words_wait(sched_now()) && !gpu_taking_vertices(); }
// Bits 26 and 28 at once (one look at the clock).
inline void gpu_ready_bits(uint32_t* cmd, uint32_t* dma) {
  const uint64_t now = sched_now();
  *cmd = g_gpu.gp0_state == kGp0Idle && g_gpu.busy_until <= now;
  *dma = !gpu_words_wait(now) && !gpu_taking_vertices();
}
