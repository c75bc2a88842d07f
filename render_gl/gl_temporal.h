#pragma once
// Temporal frame blending: when the host presents faster than the guest renders, each present
// mixes the two newest guest frames (linear), mixes them only where they barely differ
// (change-adaptive) or holds the newest (hold). No motion vectors. It runs only without the render
// thread: the threaded start is refused while it is on.
#include <cstdint>

#include "render_gl/gl_funcs.h"

struct GlTemporalState {
  int on = 0, suspended = 0;
  int blend_mode = 0;  // 0 linear, 1 change-adaptive, 2 hold
  int flip_source = 0;
  double host_rate = 0, present_rate = 0, guest_rate = 0;
  int diag = 0;
  uint32_t frames_captured = 0;
  uint64_t temporal_presents = 0;
  uint64_t resets = 0;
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
// Empties the capture history (every configuration change).
void gl_temporal_reset_state();

// Draws the temporal program into the bound framebuffer's viewport: prev on unit 0, curr on unit 1.
void gl_temporal_draw(GLuint prev, GLuint curr, float alpha);
