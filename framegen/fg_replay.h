#pragma once
// The redraw of a recorded real frame in a generated frame, the part without a GPU: where a
// recorded polygon lands (rounded to the drawing grid, or handed on with its exact sub-pixel
// position), where a polygon that moved by itself lands after a depth reprojection, and the
// strips along the views' edges that are taken from the newer real picture.
//
// IMPORTANT: render-thread only; the caller owns every array.
#include <cstdint>

#include "framegen/fg_capture.h"
#include "framegen/fg_solver.h"

// The three vertices of a redrawn polygon (positions relative to the display origin `ox`, `oy`),
// rounded to whole pixels in `x`, `y`, and as 16.16 fixed point in `fixed` (x0, y0, x1, y1, x2,
// y2). `sub_pixel` is 1 when any vertex was not already whole. 0 (the polygon is skipped) when a
// coordinate is not a number or lies outside the drawing range.
int fg_redraw_vertices(const float xs[3], const float ys[3], int ox, int oy, int32_t x[3], int32_t y[3],
                       int32_t fixed[6], int* sub_pixel);

// After a depth reprojection: 1 and the record's positions (relative to the display origin) at
// fraction f when it is a polygon that moved by itself (fg_record_moved_by_itself), spans at most
// 96 x 64 pixels and has every vertex at depth 1 or more, now and at f. Each vertex moves from its
// previous to its current view position by f, and its screen position changes by the change of
// its projection (x * H / z, y * H / z).
int fg_object_redraw_position(const FgCaptureRecord* record, const FgVertexPlacement placements[3], float f,
                              float xs[3], float ys[3]);

// The view of a record's placements (the first vertex that has one), -1 none.
int fg_record_view(const FgVertexPlacement placements[3]);

// The edge strips of a generated frame: for every view of the verdict and every side whose margin
// (left, top, right, bottom per view, as the motion predictor writes them) is positive, a strip ceil(margin) + 1
// pixels wide (at most the view's size) along that side of the view rectangle, moved by the
// display origin (`ox` + `wide_offset`, `oy`) and clamped to `area` (x, y, w, h). Each strip is
// x, y, w, h in console pixels; the count (at most 16).
int fg_edge_strips(const FgSolveResult* verdict, const float margins[16], int ox, int oy, float wide_offset,
                   const int32_t area[4], int32_t strips[16][4]);
