#pragma once
// Temporal frame blending: when the host presents faster than the guest renders, each present
// mixes the two newest guest frames (linear), mixes them only where they barely differ
// (change-adaptive) or holds the newest (hold). No motion vectors. It runs only without the render
// thread: the threaded start is refused while it is on.
#include <cstdint>

#include "render_gl/gl_funcs.h"

// The present clock: when the presents between two real frames are due and at which blend
// fraction. Times are in the caller's clock units; all zero means unset.
struct PresentSchedule {
  double next_frame, next_present, start, end, period, blend_start, blend_end;
};
void present_clock_reset(PresentSchedule* s);
// A new real frame at `now` (clock rate p units a second, guest rate g, display rate d): 1 with the
// next present time, or 0 (record cleared) unless 1 <= g <= d <= 1000 and a frame and a period are
// at least one unit.
int present_clock_frame(PresentSchedule* s, double now, double p, double g, double d, double* next_present);
// The next present of the current frame: 1 with its time and blend fraction, 0 when the frame has
// no more presents.
int present_clock_next(PresentSchedule* s, double now, uint64_t* time, double* blend);
// As present_clock_frame, with the blend fractions at the frame's start and end (a, b).
int present_clock_frame_blend(PresentSchedule* s, double now, double p, double g, double d, double a, double b,
                              double* next_present);
// The last present due at or before now and not after `limit`: 1 with its time, else 0.
int present_clock_due(PresentSchedule* s, double now, double limit, uint64_t* time);
void present_clock_skip(PresentSchedule* s);
// The rounded frame end, 0 when unset.
uint64_t present_clock_frame_end(const PresentSchedule* s);

// Where a present falls between two new source frames.
struct FlipPhase {
  int32_t count, per_frame, pending;
};
void present_clock_reset_alt(FlipPhase* f);
// One present (new_frame: a new source frame arrived); the presents since the last new frame, with
// the blend fractions of this present and the next. A null record gives 0 and 1.
int flip_phase_step(FlipPhase* f, int new_frame, double* fraction, double* next_fraction);
// 1 when any of a, b, c is non-zero, or d != f, or e != g.
int present_source_changed(int a, int b, int c, int d, int e, int f, int g);

// The capture history: three textures, the newest and the previous index.
struct GlInterpCapture {
  int w, h, src_w, src_h, four_three, linear;
  int state;  // 0 none, 1 one frame, 2 two or more
  int last, previous;
  int vram_x, vram_y, mode;  // where the last capture was presented from, and its mode word
  uint64_t captures, skipped;
  GLuint framebuffer;
};
extern GlInterpCapture g_gl_interp;

struct GlTemporalState {
  int on = 0, suspended = 0;
  int blend_mode = 0;  // 0 linear, 1 change-adaptive, 2 hold
  int flip_source = 0;
  double host_rate = 0, present_rate = 0, guest_rate = 0;
  int diag = 0;
  uint32_t frames_captured = 0;
  uint64_t temporal_presents = 0;
  uint64_t late_frames = 0;  // frames that came after their window: each shown once, at once
  uint64_t resets = 0;
  uint64_t schedule_steps = 0;
  PresentSchedule schedule{};
  FlipPhase flip{0, 1, 0};
  uint64_t window_start = 0, window_captures = 0, window_presents = 0;
  // Render-pass generations: the one a capture matched (shown from the next schedule step) and
  // the one being shown, with its time base and span in counter ticks and the capture size then.
  int gen_pending = -1, gen_current = -1;
  double gen_base = 0, gen_span = 0;
  int gen_capture_w = 0, gen_capture_h = 0;
  uint64_t gen_started = 0, gen_dropped = 0, gen_presents = 0, gen_blends = 0, gen_late = 0, gen_failures = 0;
};
extern GlTemporalState g_gl_temporal;

// Configures blending and prints its line; the present rate is the wanted one (0 = the host's),
// raised to the guest rate. Blending stays on only for guest rates 1..1000 and present rates up to
// 1000. Returns the on flag that results.
int set_interpolation(int on, int blend_mode, double host_rate, double wanted_rate, double guest_rate);
void set_interpolation_blend(int blend_mode);
void set_interpolation_source(int source);
// Suspends (1) or resumes (0); threaded, it is recorded (op 30) to reach the render thread in order.
void gl_reset_interpolation(int suspend);
void gl_reset_interpolation_direct(int suspend);
int gl_interpolation_enabled();
void interpolation_diag(uint32_t* on, uint32_t* suspended, uint32_t* frames, double* host_rate, double* present_rate,
                        uint64_t* temporal_presents);
void interpolation_source_diag(uint32_t* flip_aware, uint32_t* presents_per_frame, uint64_t* captures,
                               uint64_t* skipped);
// Empties the capture history (every configuration change).
void gl_temporal_reset_state();

// Where a presented frame comes from: its VRAM position, the mode word (0 the display area, 1 a
// native-wide surface) and whether VRAM under it changed since the last present.
struct GlTemporalSource {
  int vram_x, vram_y, mode, changed;
};
// Takes a presented frame: captures rows [y, y+h) of columns [x, x+w) of `framebuffer` (native
// units; the surface is at `scale`) into the history, then presents the due blends. 0 when
// blending does not take it (the caller presents the ordinary way).
int gl_temporal_take_frame(GLuint framebuffer, int x, int y, int w, int h, int scale, int linear, int four_three,
                           const GlTemporalSource& src);
// Captures into the history (1 done). Following guest flips (source 1), a frame that did not
// change is not captured again (counted as skipped), and a capture picks the render-pass
// generation that was drawn for it, if any, to be shown next.
int gl_interp_capture(GLuint framebuffer, int x, int y, int w, int h, int scale, int linear, int four_three,
                      const GlTemporalSource& src);
// Presents the in-between frame of the shown generation for counter time `t`: 1 when drawn (the
// caller swaps), 0 when no generation is shown or its images do not fit the capture.
int gl_temporal_generation_present(uint64_t t);
// The presents of the schedule after a capture (waiting for each one's time).
void gl_temporal_cadence();
// Frees the capture framebuffer (the context goes).
void gl_temporal_forget();

// Draws the temporal program into the bound framebuffer's viewport: prev on unit 0, curr on unit 1.
void gl_temporal_draw(GLuint prev, GLuint curr, float alpha);
