#pragma once
// Depth reprojection, the part without a GPU: the per-view projection and motion parameters the
// warp reads, and the tag triangles that say, pixel by pixel, how the base picture moves in a
// generated frame (keep it, move it with a view's camera, leave it in place, or take the other
// real frame's picture).
//
// IMPORTANT: render-thread only; the caller owns every array.
#include <cstdint>

#include "framegen/fg_capture.h"
#include "framegen/fg_solver.h"

enum : uint8_t { kFgTagKeep = 0, kFgTagCamera = 1, kFgTagStill = 2, kFgTagOther = 3 };

// One vertex of a tag triangle: tag-image texels (twice the picture's pixels), 1/z (0 when the
// tag carries no depth), the tag and the view index.
struct FgTagVertex {
  float x, y, inv_z, tag, view;
};
static_assert(sizeof(FgTagVertex) == 20, "a tag vertex is five floats");

struct FgTagBuffer {
  FgTagVertex* vertices;
  uint32_t count, capacity;  // starts at 65536 and doubles; kept between frames
};
void fg_release_tags(FgTagBuffer* buffer);

enum : uint8_t { kFgTagOpRect = 0, kFgTagOpPolygon = 1 };

// A drawing operation of a recorded frame, in the frame's order: a rectangle (x, y, w, h relative
// to the display origin) or a polygon, whose capture records carry `op_index` == `index`.
struct FgTagOp {
  uint8_t kind;
  uint32_t index;
  float rect[4];
};

struct FgTagFrame {
  const FgCaptureList* list;
  const FgVertexPlacement* placements;  // base frame only; 3 per record
  const uint8_t* moved_flat;            // one per record (fg_mark_moved_flat_prims), may be null
  const FgTagOp* ops;
  uint32_t op_count;
  float wide_offset;  // where the display sits inside a widened surface
};

// (cx, cy, H, 1) per view from its camera-placed vertices of depth >= 1; (0, 0, 1, 0) for a view
// without any (unusable).
void fg_view_projection(const FgCaptureList* base, const FgVertexPlacement* placements, float out[16]);
// Three rows (M_r0, M_r1, M_r2, T_r) per view, from fg_view_motion_at; zero for views the verdict
// lacks.
void fg_view_motion_rows(const FgSolveResult* verdict, float f, float out[48]);
// The largest view-rectangle area among the verdict's views; 0 without views.
float fg_largest_view_area(const FgSolveResult* verdict);
// 1 when an object-placed vertex of the record (its three placements) moved more than half a unit
// of view space between its previous and current position.
int fg_record_moved_by_itself(const FgCaptureRecord* record, const FgVertexPlacement placements[3]);
// The tag triangles of the base frame (and the stamps of `other`, which may be null), replacing
// the buffer's contents: 1, or 0 when the buffer could not grow (it is then empty).
int fg_build_tag_triangles(const FgTagFrame* base, const FgTagFrame* other, const FgSolveResult* verdict,
                           const float view_params[16], FgTagBuffer* out);
