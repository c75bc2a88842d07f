#pragma once
// Dynamic resolution: the internal scale changes while the game runs, between 1x and the ceiling
// fixed when the feature is armed. A change re-creates the VRAM surface at the new level, reseeds it
// from a 1x copy of the old one and puts the displayed and drawing areas back at full detail.
#include <cstdint>

#include "render_gl/gl_funcs.h"

struct GlDynResStats {
  uint64_t changes, deferred, refused;
  int32_t last_from, last_to;
  double total_ms, drain_ms, copy_reseed_ms, rects_back_ms, wide_ms;
  int32_t saved_rectangles;
  uint64_t vram_reallocations, wide_reallocations;
};

// Builds the scale-change programs and the 1x staging surface and sets the ceiling to the VRAM
// surface scale: the ceiling, or 0 when the resources could not be made.
int gl_dynres_arm();
int gl_get_dynres_ceiling();
// Clamps the level to 1..ceiling and applies it: 1 when the VRAM surface is now at that level.
int dyn_step(int level);
// The change itself on the thread holding the context: 1 done or nothing to do, 0 deferred (a
// render pass is active: the level waits for the next present) or refused.
int gl_change_resolution(int level);
// After a present, on the thread holding the context: a pending level is applied.
void gl_dynres_after_present();
GlDynResStats gl_get_dynres_stats();
// One scale-change pass: the 1x rectangle (x, y, w, h) of the target at new_scale from the texture's
// samples at old_scale starting at (sx, sy).
void gl_rescale_pass(GLuint texture, int sx, int sy, int old_scale, GLuint fbo, int x, int y, int w, int h,
                     int new_scale);
// Pauses frame generation after a governor step: kind 1 over budget, anything else stepped down.
// Producer side; the planner takes the reason and the deadline at its next present.
void gl_dynres_hold_framegen(int kind, double seconds);
// Frees the scale-change resources (the context goes).
void gl_dynres_forget();
