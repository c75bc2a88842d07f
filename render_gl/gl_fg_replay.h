#pragma once
// The redraw of a real frame's recorded operations in a generated frame: the base slot's records
// run again in order through the executor's handlers, drawn into the generated-frame target, with
// its polygons at their predicted positions. The replay flag (g_glc.generated_replay) is 1 for the
// whole redraw, so the CPU copy of VRAM and the raw surface stay as the real frame left them.
//
// IMPORTANT: render thread only, with the context current.
#include <cstdint>

#include "framegen/fg_solver.h"
#include "render_gl/gl_funcs.h"

struct GlFgSlot;

struct GlFgRedraw {
  const GlFgSlot* base;
  int reprojected;  // the target holds a depth reprojection: only moved sprites and objects redraw
  // Positions per record of the base slot's list (3 each, relative to the display origin); null:
  // polygons are drawn where they were recorded.
  const float *predicted_x, *predicted_y;
  const uint8_t* moved_flat;               // after a reprojection: one mark per record, may be null
  const FgVertexPlacement* placements;     // 3 per record, may be null
  float f;                                 // fraction of the way from the older to the newer frame
  int32_t area[4];                         // the display area: x, y, w, h (lines clamped to 0..511)
  // A native-wide picture: the wide target the redraw reaches in place of the native-wide surface
  // whose key is `wide_key`, while the recorded frame has that surface selected (0: the redraw
  // reaches no native-wide surface).
  GLuint wide_target;
  int wide_key;
};

struct GlFgReplayStats {
  uint64_t frames, polygons, rects, fills, skipped;  // skipped: a position not a number or too far
  uint64_t wide_rects, wide_fills;                   // of a native-wide picture, into the wide target
  double last_ms;  // CPU time of the last redraw
};
extern GlFgReplayStats g_gl_fg_replay;

// Replays `job`'s base slot into `target` (a VRAM-sized framebuffer with a depth-stencil buffer at
// the VRAM surface scale): the draw state the slot began with is put back first, and the one in
// force now afterwards. The number of primitives drawn, or -1 when the slot has no records.
int gl_fg_redraw(const GlFgRedraw* job, GLuint target);

// Copies the edge strips (x, y, w, h in console pixels) from `source` into `target`; `origin` is
// the console position of the source's pixel (0, 0) and `scale` that of both.
void gl_fg_copy_strips(GLuint source, const int32_t origin[2], GLuint target, const int32_t (*strips)[4], int n,
                       int scale);

// Frees the work arrays.
void gl_fg_release_replay();
