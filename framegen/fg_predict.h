#pragma once
// Motion prediction for generated frames: where each captured vertex of the base frame lies on the
// screen at a fraction f of the way from the older (0) to the newer (1) real frame, how far each
// view's picture pulls away from its edges, the fractional camera motion of a view, and the
// in-between positions of flat primitives (those without vertex identities).
//
// IMPORTANT: render-thread only; results go into caller-owned arrays.
#include <cstdint>

#include "framegen/fg_capture.h"
#include "framegen/fg_solver.h"

// Fills predicted x and y (3 per record of `base`), the margins (left, top, right, bottom per view,
// 16 floats; may be null) and the verdict's `clamped` and `guessed` counts.
void fg_build_reprojection(const FgCaptureList* base, FgSolveResult* verdict, const FgVertexPlacement* placements,
                           float* predicted_x, float* predicted_y, float* margins, float f);
// The motion carrying a view-space point of B to fraction f: P_f = M.P + T. False for a view the
// verdict does not have.
bool fg_view_motion_at(const FgSolveResult* verdict, int view, float M[9], float T[3], float f);
// Moves the flat primitives among `records` that `other` also has f of the way towards their
// position there, when no coordinate moved more than `limit` pixels.
void fg_match_flat_prims(const FgCaptureRecord* records, uint32_t n, const FgCaptureList* other, float* xs,
                         float* ys, float f, float limit);
// fg_match_flat_prims over the whole base list, for 0 < f < 1 and both lists present.
void fg_interpolate_flat_prims(const FgCaptureList* base, const FgCaptureList* other, float* xs, float* ys,
                               float f, float limit);
// One byte per record of `base`: 1 for a flat primitive of at most 48 x 48 pixels that moves
// between the two lists.
void fg_mark_moved_flat_prims(const FgCaptureList* base, const FgCaptureList* other, uint8_t* marks, float limit);
