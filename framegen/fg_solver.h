#pragma once
// The camera-motion solver: for each view (drawing area) of a frame, the rigid motion of the
// camera between two captured frames A and B (B ~ R.A + t on view-space positions of vertices
// with the same identity), found by random-sample consensus over three-point fits and refined
// over the inliers; then the placement of every vertex of B: with the camera, as an object of its
// own, like its neighbours, or unchanged.
//
// IMPORTANT: render-thread only. Deterministic: the sampler and the eigen sweeps are fixed, so one
// pair of lists always gives one verdict.
#include <cstdint>

#include "framegen/fg_capture.h"

struct CameraSolverTuning {
  uint32_t iterations;     // consensus trials
  float inlier_px;         // inlier tolerance in screen pixels
  float min_inlier_ratio;  // least share of pairs that must be inliers
  uint32_t min_pairs;      // least pairs and inliers; a view this large fails the frame (3 at least)
  float max_turn_rad;
  float max_move_ratio;    // largest translation as a share of the view's median depth
  float object_slack;      // an unexplained vertex moving less than slack * |z| + 1 is an object
  uint32_t partial_views;  // accept a frame with the views that solved
  uint32_t mode;           // copied into the verdict (1: reprojection)
};

struct FgVertexItem {
  uint32_t id;
  float x, y, z, h;
};

struct FgViewSolve {
  uint32_t view_key;
  uint32_t items;  // vertex items of the view in B
  uint32_t pairs;
  uint32_t inliers;
  uint32_t ok;
  float view_rect[4];
  double rotation[4];  // unit quaternion w, x, y, z with w >= 0
  double translation[3];
  const char* reason;  // null when none
};

struct FgSolveResult {
  uint32_t ok;
  uint32_t mode;
  const char* reason;
  uint32_t views;
  uint32_t records;  // records of B
  uint32_t place_camera, place_object, place_neighbour, place_unchanged;
  uint32_t clamped, guessed;  // written by the motion predictor
  FgViewSolve view[4];
};

// How a vertex of B moves in a generated frame.
enum : uint8_t { kFgUnchanged = 0, kFgCamera = 1, kFgObject = 2, kFgNeighbour = 3 };

struct FgVertexPlacement {
  uint8_t state;
  int8_t view;      // 0..3, -1 none
  uint8_t matched;  // found among the solver's pairs
  float prev[3];    // previous view-space position (objects)
};

void fg_init_solver_tuning(CameraSolverTuning* tuning);
// The per-frame step: views of B, one solve each, placements (3 per record of B). Returns `ok`.
int fg_gather_views(const FgCaptureList* a, const FgCaptureList* b, const CameraSolverTuning* tuning,
                    FgSolveResult* result, FgVertexPlacement* placements);
// Solves the view whose key is `view->view_key`; 1 when accepted. Hands out (caller frees with
// free): the pairs with A's positions, the pairs as B's items, one inlier byte per pair, and B's
// sorted items; also when refused, unless memory ran out (then all are null).
int fg_solve_camera(const FgCaptureList* a, const FgCaptureList* b, const CameraSolverTuning* tuning,
                    FgViewSolve* view, FgVertexItem** out_pairs_a, FgVertexItem** out_pairs_b,
                    uint8_t** out_inlier_flags, uint32_t* out_pair_count, FgVertexItem** out_items_b,
                    uint32_t* out_item_count);
// The sorted, de-duplicated items of a view; `items` holds 3 * count + 1. Returns the count.
uint32_t fg_collect_view_vertices(const FgCaptureList* list, uint32_t view_key, FgVertexItem* items);
// Order of vertex items: id, then x, y, z; a NaN coordinate sorts after every number. <0, 0, >0.
int fg_compare_vertices(const FgVertexItem* a, const FgVertexItem* b);
// 1 when R.a + t lies within one scaled screen pixel of b (h: the pair's projection distance).
bool fg_is_inlier(const double R[9], const double t[3], const FgVertexItem* a, const FgVertexItem* b,
                  const CameraSolverTuning* tuning, float h);
// Row-major rotation of a unit quaternion (w, x, y, z).
void fg_quat_to_matrix(const double q[4], double M[9]);
// Index of the view with the most items (the first on a tie); -1 without views.
int fg_main_view(const FgSolveResult* result);
