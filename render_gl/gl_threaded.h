#pragma once
// Threaded mode of the OpenGL back end: the switch into it, the render thread's context
// hand-over, the per-frame hand-off, the synchronisation that gives GL back to the main thread,
// the VRAM copy the render thread works on, and the present records that carry a frame's
// on-screen canvases to the render thread.
//
// While the render thread owns the context, the software raster works on the render thread's
// 1 MiB copy of VRAM; every synchronisation copies it back over the front end's VRAM and points
// everything at the front end's, and the frame-end release copies the front end's VRAM into the
// copy again.
#include <cstdint>

#include "render_gl/gl_funcs.h"

// 1 when threaded mode may run now: a ready context, GPU authority (no dual raster, HD texture
// mode or latched 24-bit presentation), no 24-bit display, no netplay, the OpenGL renderer.
int gl_threaded_eligible();
// Starts the render thread with `frames` (1..8) frames in flight. 1 threaded.
int gl_start_threaded(int frames);
// Once per emulated frame after the host's frame step.
void gl_thread_frame_end();
// Back to direct mode (shutdown).
void gl_stop_threads();
// The render thread's context callback: take (1) or release (0) the main context.
void gl_thread_begin_end(void* user, int begin);
// The named synchronisation of other subsystems (nothing on the render thread).
void gl_sync_named(const char* reason);

// ---- Present thread (gl_present_slots.cpp) --------------------------------------------------------

// Starts the present thread on a shared context when the host asked for it (main thread, with the
// context), printing what happened.
void gl_present_thread_begin();
void gl_present_thread_teardown();
// Ends a frame: the swap, or the hand-off of the current slot to the present thread.
void gl_present_handoff();
// Reads PSX_GL_SWAP_PACE_HZ (a context's creation): with it, each swap with VSync on waits for the
// next boundary of that rate, standing in for a driver that paces swaps on one that never blocks.
void gl_swap_pace_read();
// The current present slot's framebuffer, (re)created at the window's size; 0 without the thread.
GLuint gl_present_slot_fbos();
// Binds the window (the current slot while the present thread runs) for reading.
void gl_read_window_buffer();

// ---- Present records ----------------------------------------------------------------------------

// 80 bytes, then the canvases whose mask bits are set (each width x height 32-bit pixels).
struct PresentRecordHeader {
  int32_t osd_live;
  uint32_t mask;
  int32_t widths[4];
  int32_t heights[4];
  float fade;
  uint32_t args[8];
  uint32_t arg_count;
};
static_assert(sizeof(PresentRecordHeader) == 80, "the present record header is 80 bytes");

// Records a present (op 31 with six argument words) with the frame's canvases. 1 recorded.
int gl_present_record_write(uint16_t op, int count, const uint32_t* words);
// Runs a present record on the render thread (skipping every other one while the render thread
// is two or more frames behind).
void gl_execute_present_record(uint16_t op, const void* payload, uint32_t bytes);
// The present of one record without the stale rule: its canvases, then the display-area present.
void gl_present_record_body(uint16_t op, const void* payload, uint32_t bytes);
// The canvases of the record being executed (null outside one): pixels, width and height of
// canvas i (0 status, 1 volume, 2 rewind strip, 3 menu), the fade and the OSD-live flag.
struct GlPresentSnapshot {
  int valid;
  const uint32_t* pixels[4];
  int widths[4], heights[4];
  float fade;
  int osd_live;
};
const GlPresentSnapshot* gl_present_snapshot();
// Takes a pending screenshot request for this present (1 with the path). On the render thread only
// a present recorded while the request was pending takes it, so that the shot shows the frame it
// was asked for, not one still in flight.
int gl_present_take_shot(char* path, int size);
// Whether on-screen text is live: the record's flag on the render thread, else the layer's.
int gl_osd_live();
// Presents the render thread skipped because it was behind.
uint64_t gl_presents_stale();
uint64_t gl_present_records();
