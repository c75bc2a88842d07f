#pragma once
// CPU and GPU VRAM coherence of the OpenGL back end: the queue of CPU-written rectangles and its
// upload flush, the raw VRAM surface refresh, the read-back into the CPU copy, the GPU-side VRAM
// copy, the transfer slots (fill, copy, poke, upload, reads, display output), the 24-bit step
// around movie playback, and the coherence operations the host, netplay and the debug server call.
//
// Which copy is the authority: the GPU surfaces normally; the CPU copy in dual raster (netplay),
// in HD texture mode and while the display is in 24-bit colour.
//
// IMPORTANT: everything here runs on the thread that owns the GL context.
#include <cstdint>

constexpr int kGlCpuQueueMax = 16;

struct GlCoherence {
  // CPU-write queue: inclusive rectangles the CPU copy has and the GPU surfaces do not.
  int queue_count;
  int queue[kGlCpuQueueMax][5];  // x1, y1, x2, y2, 1
  // Where the raw VRAM surface lags the VRAM surface (inclusive).
  int raw_stale;
  int raw[4];
  // Where the CPU copy lags the GPU (inclusive); without a valid box a read-back takes all VRAM.
  int readback_pending;
  int gpu_valid;
  int gpu[4];
  // 24-bit display: the CPU copy holds the movie; the displayed area is cleared when it ends.
  int pending24;
  int deferred_valid;
  int deferred[4];
  int generated_replay;
  int hd_changed;
  // Present tile map: one word per 16-line band, bit n for columns 16n..16n+15.
  uint64_t tiles[32];
  uint64_t tile_marks;
};
extern GlCoherence g_glc;

// Test hook: when set, answers `display_is_24bit` for the back end.
extern int (*g_gl_test_display_24bit)();
// Whether the display is in 24-bit colour (through the test hook when it is set).
int gl_display_24bit();

// ---- Bookkeeping ----
// Widens an inclusive box (sets it when not valid).
void gl_widen_box(int* valid, int box[4], int x0, int y0, int x1, int y1);
// Logs an event; kinds 1, 2, 4 and 5 mark the present tiles under the rectangle.
void gl_coherence_event(int kind, int x0, int y0, int x1, int y1);
void gl_clear_rect_tracked(int x, int y, int w, int h, float r, float g, float b);
void gl_note_display_area();
// A primitive wrote this native box: raw surface stale, GPU copy newer.
void gl_note_gpu_write(int x0, int y0, int x1, int y1);
// Before a primitive: the CPU writes reach the GPU surfaces; textured ones also refresh the raw
// surface where the page or palette they sample lags.
void gl_before_primitive();
void gl_before_textured(int page, int clut_x, int clut_y);
// 1 when the software raster must draw the primitive as well (the CPU copy is the authority).
int gl_soft_raster_needed();
// Resets the coherence state for a fresh context.
void gl_coherence_reset();
void gl_mark_all_tiles();

// ---- CPU-write queue, refresh and read-back ----
void gl_queue_cpu_rect(int x1, int y1, int x2, int y2);
void gl_queue_cpu_rect_wrapped(int x, int y, int w, int h);
void gl_flush_pending_uploads();
void gl_pbo_upload();
void gl_texture_source_check(int page_x, int page_y, int depth, int palette_x, int palette_y);
void gl_read_back_core();
void gl_vram_copy_core(int sx, int sy, int dx, int dy, int w, int h);
// The 24-bit step every VRAM-changing operation runs first.
void gl_invalidate_present_cached();

// ---- Transfer slots of the direct table ----
void gl_direct_fill_rect(int x, int y, int w, int h, uint16_t colour);
void gl_direct_copy_rect(int sx, int sy, int dx, int dy, int w, int h);
int gl_direct_render_display(uint32_t* out, int pitch, int x, int y, int w, int h);
int gl_direct_render_display_hires(uint32_t* out, int pitch, int x, int y, int w, int h);
void gl_direct_poke_pixel(int x, int y, uint16_t value);
uint16_t gl_direct_vram_read(int x, int y);
void gl_direct_upload_rect(int x, int y, int w, int h, const uint16_t* pixels);
void gl_direct_transfer_out(int x, int y, int w, int h, uint16_t* out);

// ---- Coherence operations ----
void sync_cpu();
void invalidate_present();
// The state every copy pass leaves behind: blending, stencil and scissor off, nothing bound.
void gl_copy_state_reset();
int restage_vram_after_savestate();
int set_cpu_auth_dual(int on);
int gl_get_cpu_auth_dual();
void set_hd_texture_mode(int on);
void gl_hd_upload_bracket(int begin);
int present_rect_dirty(int x, int y, int w, int h);
void flush_cpu_uploads();
// Reads VRAM words from the GPU. On the producer of a running render thread the read is queued
// (ring op 34) and 1 means "queued": `out` must stay valid until the render thread has run the
// record (a synchronisation waits for it). Outside a 15-bit display that is queued, it reads at once.
int fbo_peek(int x, int y, int w, int h, uint16_t* out);
// The direct form (also the executor's): synchronises, then reads.
int gl_fbo_peek_exec(int x, int y, int w, int h, uint16_t* out);
int vram_diff(int* count, int box[4], int positions[16], uint32_t values[8]);
