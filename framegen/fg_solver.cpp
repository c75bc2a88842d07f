// Camera-motion solver and vertex placement.
#include "framegen/fg_solver.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Finds how the camera moved between two captured frames and labels each vertex of the newer one
// by how it follows that motion. fg_gather_views splits the records of list b into at most four
// views and calls fg_solve_camera for each, which pairs vertices by identity, searches for a rigid
// motion with random three-point fits, refines it on the agreeing pairs and checks that it is
// plausible. The pairs come back in sorted order, and the placement step relies on that to look
// vertices up by binary search. Labels are then adjusted per triangle and counted.
constexpr const char* kFewPairs = "few pairs";
constexpr const char* kNoCamera = "no consistent camera";
constexpr const char* kFewInliers = "few inliers";
constexpr const char* kTurnedTooFar = "camera turned too far";
constexpr const char* kMovedTooFar = "camera moved too far";
constexpr const char* kOutOfMemory = "out of memory";
constexpr const char* kTooManyViews = "too many views";
constexpr const char* kNoProjections = "no projections";

// The sampler draws three distinct pairs, so fewer than 3 cannot be asked for.
uint32_t least_pairs(const CameraSolverTuning* t) { return t->min_pairs < 3 ? 3 : t->min_pairs; }

// Floats ordered with every NaN after every number and NaNs equal among themselves.
int compare_float(float a, float b) {
  if (a < b) return -1;
  if (a > b) return 1;
  if (a == b) return 0;
  const bool na = std::isnan(a), nb = std::isnan(b);
  // std::sort and std::lower_bound need a consistent order, which a plain < does not give once NaN
  // appears.
  return na == nb ? 0 : na ? 1 : -1;
}

bool item_less(const FgVertexItem& a, const FgVertexItem& b) { return fg_compare_vertices(&a, &b) < 0; }

// One vertex seen in both lists: a is its position in list A, b its position in list B.
struct Pair {
  double a[3], b[3];
  double tol2;  // squared inlier tolerance: one scaled screen pixel at B's depth
  uint32_t b_index;
};

// A pixel at depth z spans z / h view units, so at z 512, h 256 and a limit of 1 pixel the
// tolerance is 2 and its square 4. The floors of 1 keep tiny depths from shrinking it to nothing
// and avoid a division by 0.
double tolerance2(const CameraSolverTuning* tuning, double bz, double h) {
  const double z = std::fabs(bz) > 1 ? std::fabs(bz) : 1, hh = h > 1 ? h : 1;
  const double tol = double(tuning->inlier_px) * z / hh;
  return tol * tol;
}

// A rigid motion b = R * a + t. R is row-major and matches q, which is stored scalar part first.
struct Model {
  double q[4];
  double R[9];
  double t[3];
};

// Eigen decomposition of a symmetric 4 x 4 matrix by cyclic Jacobi rotations; V gets the
// eigenvectors as columns.
void jacobi4(double A[4][4], double V[4][4]) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) V[i][j] = i == j ? 1.0 : 0.0;
  // The six positions above the diagonal, each zeroed in turn. A later rotation can disturb an
  // earlier zero, hence the repeated sweeps.
  static constexpr int kP[6] = {0, 0, 0, 1, 1, 2}, kQ[6] = {1, 2, 3, 2, 3, 3};
  for (int sweep = 0; sweep < 50; ++sweep) {
    double off = 0;
    for (int k = 0; k < 6; ++k) off += A[kP[k]][kQ[k]] * A[kP[k]][kQ[k]];
    if (off < 1e-30) break;
    for (int k = 0; k < 6; ++k) {
      const int p = kP[k], q = kQ[k];
      const double apq = A[p][q];
      // theta divides by this element, so one that is practically zero is skipped.
      if (std::fabs(apq) < 1e-300) continue;
      const double theta = (A[q][q] - A[p][p]) / (2 * apq);
      // Picks the smaller of the two possible rotations, at most 45 degrees, which keeps the
      // iteration stable.
      const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
      const double c = 1 / std::sqrt(t * t + 1), s = t * c;
      A[p][p] -= t * apq;
      A[q][q] += t * apq;
      A[p][q] = A[q][p] = 0;
      // The 2 x 2 block of p and q is already updated above; only the other rows and their mirror
      // entries still need the rotation.
      for (int r = 0; r < 4; ++r) {
        if (r == p || r == q) continue;
        const double g = A[r][p], h = A[r][q];
        A[r][p] = A[p][r] = c * g - s * h;
        A[r][q] = A[q][r] = s * g + c * h;
      }
      for (int r = 0; r < 4; ++r) {
        const double g = V[r][p], h = V[r][q];
        V[r][p] = c * g - s * h;
        V[r][q] = s * g + c * h;
      }
    }
  }
}

// Horn's closed-form fit of the rotation taking the A positions onto the B positions of the
// chosen pairs. False when the eigenvector has no length.
bool fit(const Pair* pairs, const uint32_t* chosen, uint32_t n, Model* m) {
  // Subtracting both centroids removes the translation, so the rotation can be solved alone. n
  // must not be 0.
  double ca[3] = {0, 0, 0}, cb[3] = {0, 0, 0};
  for (uint32_t k = 0; k < n; ++k)
    for (int i = 0; i < 3; ++i) ca[i] += pairs[chosen[k]].a[i], cb[i] += pairs[chosen[k]].b[i];
  for (int i = 0; i < 3; ++i) ca[i] /= n, cb[i] /= n;
  double S[3][3] = {};
  for (uint32_t k = 0; k < n; ++k) {
    const Pair& p = pairs[chosen[k]];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) S[i][j] += (p.a[i] - ca[i]) * (p.b[j] - cb[j]);
  }
  const double xx = S[0][0], xy = S[0][1], xz = S[0][2], yx = S[1][0], yy = S[1][1], yz = S[1][2], zx = S[2][0],
               zy = S[2][1], zz = S[2][2];
  // The unit quaternion that fits best is the eigenvector of this matrix with the largest
  // eigenvalue.
  double N[4][4] = {{xx + yy + zz, yz - zy, zx - xz, xy - yx},
                    {yz - zy, xx - yy - zz, xy + yx, zx + xz},
                    {zx - xz, xy + yx, -xx + yy - zz, yz + zy},
                    {xy - yx, zx + xz, yz + zy, -xx - yy + zz}};
  double V[4][4];
  jacobi4(N, V);
  // After jacobi4 the diagonal of N holds the eigenvalues, in no particular order.
  int best = 0;
  for (int i = 1; i < 4; ++i)
    if (N[i][i] > N[best][best]) best = i;
  double q[4] = {V[0][best], V[1][best], V[2][best], V[3][best]};
  const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (!(len > 0)) return false;
  for (double& c : q) c /= len;
  // q and -q are the same rotation; a non-negative scalar part makes the result unique in
  // practice.
  if (q[0] < 0)
    for (double& c : q) c = -c;
  std::memcpy(m->q, q, sizeof q);
  fg_quat_to_matrix(q, m->R);
  // The translation carries the rotated A centroid onto the B centroid.
  for (int i = 0; i < 3; ++i)
    m->t[i] = cb[i] - (m->R[3 * i] * ca[0] + m->R[3 * i + 1] * ca[1] + m->R[3 * i + 2] * ca[2]);
  return true;
}

bool pair_inlier(const Model& m, const Pair& p) {
  double d2 = 0;
  for (int i = 0; i < 3; ++i) {
    const double v = m.R[3 * i] * p.a[0] + m.R[3 * i + 1] * p.a[1] + m.R[3 * i + 2] * p.a[2] + m.t[i] - p.b[i];
    d2 += v * v;
  }
  // A NaN distance fails this comparison, so such a pair is never an inlier.
  return p.tol2 > d2;
}

// Fills flags for every pair and packs the indices of the inliers into chosen, ready for fit.
uint32_t mark_inliers(const Model& m, const Pair* pairs, uint32_t n, uint8_t* flags, uint32_t* chosen) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < n; ++i) {
    flags[i] = pair_inlier(m, pairs[i]) ? 1 : 0;
    if (flags[i]) chosen[count++] = i;
  }
  return count;
}

// Median depth of a view from a 64-bin histogram of its finite depths.
double median_depth(const FgVertexItem* items, uint32_t n) {
  double lo = 0, hi = 0;
  uint32_t finite = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const double z = items[i].z;
    if (!std::isfinite(z)) continue;
    lo = finite == 0 ? z : std::fmin(lo, z);
    hi = finite == 0 ? z : std::fmax(hi, z);
    ++finite;
  }
  if (finite == 0) return 0;
  if (lo == hi) return lo;
  uint32_t bins[64] = {};
  const double span = hi - lo;
  for (uint32_t i = 0; i < n; ++i) {
    const double z = items[i].z;
    if (!std::isfinite(z)) continue;
    // The factor just under 64 puts the deepest vertex in bin 63 rather than one past the end.
    double b = (z - lo) / span * 63.999;
    b = b < 0 ? 0 : b > 63 ? 63 : b;
    ++bins[int(b)];
  }
  uint32_t running = 0;
  for (int i = 0; i < 64; ++i) {
    running += bins[i];
    // Answers with the centre of the bin that reaches half the count, so the error is about half a
    // bin. Depths from 0 to 640 that reach half in bin 20 give 205.
    if (uint64_t(running) * 2 >= finite) return lo + (i + 0.5) * span / 64;
  }
  return hi;
}

}  // namespace

void fg_init_solver_tuning(CameraSolverTuning* tuning) {
  tuning->iterations = 64;
  tuning->inlier_px = 1.0f;
  tuning->min_inlier_ratio = 0.5f;
  tuning->min_pairs = 24;
  tuning->max_turn_rad = 0.35f;
  tuning->max_move_ratio = 0.5f;
  tuning->object_slack = 0.25f;
  tuning->partial_views = 0;
  tuning->mode = 0;
}

// Expects a unit quaternion; any other length would add scale to the matrix.
void fg_quat_to_matrix(const double q[4], double M[9]) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  M[0] = 1 - 2 * (y * y + z * z), M[1] = 2 * (x * y - w * z), M[2] = 2 * (x * z + w * y);
  M[3] = 2 * (x * y + w * z), M[4] = 1 - 2 * (x * x + z * z), M[5] = 2 * (y * z - w * x);
  M[6] = 2 * (x * z - w * y), M[7] = 2 * (y * z + w * x), M[8] = 1 - 2 * (x * x + y * y);
}

// Compares exact float values and leaves h out, so two items differing only in h count as the same
// vertex.
int fg_compare_vertices(const FgVertexItem* a, const FgVertexItem* b) {
  if (a->id != b->id) return a->id < b->id ? -1 : 1;
  if (const int c = compare_float(a->x, b->x)) return c;
  if (const int c = compare_float(a->y, b->y)) return c;
  return compare_float(a->z, b->z);
}

// Uses the same tolerance and test as the solver, so both agree on what an inlier is.
bool fg_is_inlier(const double R[9], const double t[3], const FgVertexItem* a, const FgVertexItem* b,
                  const CameraSolverTuning* tuning, float h) {
  Model m{};
  std::memcpy(m.R, R, sizeof m.R);
  std::memcpy(m.t, t, sizeof m.t);
  const Pair p{{a->x, a->y, a->z}, {b->x, b->y, b->z}, tolerance2(tuning, b->z, h), 0};
  return pair_inlier(m, p);
}

// items needs room for three entries per record. Vertices without an identity are skipped, and
// sorting puts duplicates side by side so that one pass removes them. An identity can still occur
// several times at different positions.
uint32_t fg_collect_view_vertices(const FgCaptureList* list, uint32_t view_key, FgVertexItem* items) {
  uint32_t n = 0;
  for (uint32_t r = 0; r < list->count; ++r) {
    const FgCaptureRecord& rec = list->records[r];
    if (rec.view_key != view_key) continue;
    for (int v = 0; v < 3; ++v)
      if (rec.vertex_id[v])
        items[n++] = {rec.vertex_id[v], rec.view_pos[v][0], rec.view_pos[v][1], rec.view_pos[v][2], rec.proj_h[v]};
  }
  std::sort(items, items + n, item_less);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (kept == 0 || fg_compare_vertices(&items[kept - 1], &items[i]) != 0) items[kept++] = items[i];
  return kept;
}

int fg_solve_camera(const FgCaptureList* a, const FgCaptureList* b, const CameraSolverTuning* tuning,
                    FgViewSolve* view, FgVertexItem** out_pairs_a, FgVertexItem** out_pairs_b,
                    uint8_t** out_inlier_flags, uint32_t* out_pair_count, FgVertexItem** out_items_b,
                    uint32_t* out_item_count) {
  *out_pairs_a = *out_pairs_b = *out_items_b = nullptr;
  *out_inlier_flags = nullptr;
  *out_pair_count = *out_item_count = 0;
  // view_key must be set before the call; the result fields are reset here, so an early return
  // leaves an identity motion and ok at 0.
  view->items = view->pairs = view->inliers = view->ok = 0;
  view->rotation[0] = 1, view->rotation[1] = view->rotation[2] = view->rotation[3] = 0;
  view->translation[0] = view->translation[1] = view->translation[2] = 0;
  view->reason = nullptr;
  const uint32_t min_pairs = least_pairs(tuning);

  // The extra element keeps the allocation size above zero for an empty list, where malloc may
  // return null and look like a failure.
  auto* items_a = static_cast<FgVertexItem*>(std::malloc((size_t(a->count) * 3 + 1) * sizeof(FgVertexItem)));
  auto* items_b = static_cast<FgVertexItem*>(std::malloc((size_t(b->count) * 3 + 1) * sizeof(FgVertexItem)));
  if (!items_a || !items_b) {
    std::free(items_a), std::free(items_b);
    view->reason = kOutOfMemory;
    return 0;
  }
  const uint32_t na = fg_collect_view_vertices(a, view->view_key, items_a);
  const uint32_t nb = fg_collect_view_vertices(b, view->view_key, items_b);
  view->items = nb;

  // Pairs: the nearest A vertex of the same identity, when it is unambiguous.
  auto* pairs = static_cast<Pair*>(std::malloc((size_t(nb) + 1) * sizeof(Pair)));
  if (!pairs) {
    std::free(items_a), std::free(items_b);
    view->reason = kOutOfMemory;
    return 0;
  }
  uint32_t np = 0;
  for (uint32_t i = 0; i < nb; ++i) {
    const FgVertexItem& bi = items_b[i];
    // Items are sorted by identity first, so this finds the start of the run of A vertices sharing
    // it.
    const FgVertexItem* lo = std::lower_bound(items_a, items_a + na, bi.id,
                                              [](const FgVertexItem& x, uint32_t id) { return x.id < id; });
    const FgVertexItem* nearest = nullptr;
    double d1 = INFINITY, d2 = INFINITY;
    uint32_t candidates = 0;
    for (const FgVertexItem* c = lo; c < items_a + na && c->id == bi.id; ++c) {
      const double dx = double(c->x) - bi.x, dy = double(c->y) - bi.y, dz = double(c->z) - bi.z;
      const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
      ++candidates;
      if (!nearest || d < d1) {
        d2 = d1;
        d1 = d;
        nearest = c;
      } else {
        d2 = std::fmin(d, d2);
      }
    }
    // With several candidates, the nearest must be at most half as far as the second nearest.
    // Distances 3 and 10 pass; 3 and 5 do not, since 3 is more than 2.5. Repeated geometry would
    // otherwise yield false pairs.
    if (!nearest || !(candidates == 1 || d1 <= 0.5 * d2)) continue;
    pairs[np++] = {{nearest->x, nearest->y, nearest->z}, {bi.x, bi.y, bi.z}, tolerance2(tuning, bi.z, bi.h), i};
  }
  std::free(items_a);
  view->pairs = np;

  auto* pairs_a = static_cast<FgVertexItem*>(std::malloc((size_t(np) + 1) * sizeof(FgVertexItem)));
  auto* pairs_b = static_cast<FgVertexItem*>(std::malloc((size_t(np) + 1) * sizeof(FgVertexItem)));
  auto* flags = static_cast<uint8_t*>(std::calloc(size_t(np) + 1, 1));
  auto* chosen = static_cast<uint32_t*>(std::malloc((size_t(np) + 1) * sizeof(uint32_t)));
  if (!pairs_a || !pairs_b || !flags || !chosen) {
    std::free(pairs_a), std::free(pairs_b), std::free(flags), std::free(chosen), std::free(pairs), std::free(items_b);
    view->reason = kOutOfMemory;
    return 0;
  }
  // Pairs follow the order of items_b, so pairs_b stays sorted for the binary search in
  // fg_gather_views, and both arrays share their index with flags.
  for (uint32_t i = 0; i < np; ++i) {
    const FgVertexItem& bi = items_b[pairs[i].b_index];
    pairs_a[i] = {bi.id, float(pairs[i].a[0]), float(pairs[i].a[1]), float(pairs[i].a[2]), bi.h};
    pairs_b[i] = bi;
  }
  *out_pairs_a = pairs_a, *out_pairs_b = pairs_b, *out_inlier_flags = flags, *out_items_b = items_b;
  *out_pair_count = np, *out_item_count = nb;

  // Every exit from here on goes through this. It releases only the scratch arrays; the four
  // output arrays belong to the caller, even when the solve fails.
  auto done = [&](const char* reason) {
    std::free(pairs);
    std::free(chosen);
    view->reason = reason;
    view->ok = reason ? 0 : 1;
    return reason ? 0 : 1;
  };
  // This also keeps np above 0 for the modulo below, as min_pairs is at least 3.
  if (np < min_pairs) return done(kFewPairs);

  // Consensus: three-point fits from a fixed generator, the first best model kept.
  Model best{};
  uint32_t best_score = 0;
  // The seed depends on nothing but the pair count, so the same input always gives the same
  // motion.
  uint32_t state = np ^ 0x9E3779B9u;
  for (uint32_t trial = 0; trial < tuning->iterations; ++trial) {
    uint32_t pick[3];
    for (uint32_t& k : pick) {
      state = state * 1664525u + 1013904223u;
      k = (state >> 8) % np;
    }
    // A draw with a repeated pair still uses up its trial.
    if (pick[0] == pick[1] || pick[0] == pick[2] || pick[1] == pick[2]) continue;
    Model m;
    if (!fit(pairs, pick, 3, &m)) continue;
    uint32_t score = 0;
    for (uint32_t i = 0; i < np; ++i) score += pair_inlier(m, pairs[i]) ? 1 : 0;
    if (score > best_score) best_score = score, best = m;
  }
  // A usable model must be supported by at least three pairs.
  if (best_score <= 2) return done(kNoCamera);

  // Refitting on all inliers averages out the error of the three drawn points. The second round
  // uses the set the first one produced, which may have changed.
  for (int pass = 0; pass < 2; ++pass) {
    const uint32_t n = mark_inliers(best, pairs, np, flags, chosen);
    Model m;
    if (n > 2 && fit(pairs, chosen, n, &m)) best = m;
  }
  // Marks once more, because the last refit changed the model and the flags handed out must match
  // it.
  const uint32_t inliers = mark_inliers(best, pairs, np, flags, chosen);
  view->inliers = inliers;
  std::memcpy(view->rotation, best.q, sizeof best.q);
  std::memcpy(view->translation, best.t, sizeof best.t);

  // Both limits apply. By default 60 pairs need 30 inliers by the ratio, while 30 pairs need 24 by
  // the minimum.
  if (float(inliers) < float(np) * tuning->min_inlier_ratio || inliers < min_pairs) return done(kFewInliers);
  // The turn angle is twice the arc cosine of the scalar part: 0.98 gives about 0.40 rad, over the
  // default 0.35. The clamp to 1 stops a rounding excess from producing NaN.
  if (2 * std::acos(std::fmin(std::fabs(best.q[0]), 1.0)) > double(tuning->max_turn_rad)) return done(kTurnedTooFar);
  const double median = median_depth(items_b, nb);
  const double shift = std::sqrt(best.t[0] * best.t[0] + best.t[1] * best.t[1] + best.t[2] * best.t[2]);
  // The allowed shift grows with the typical depth of the view. If the median is not positive,
  // this check does not apply.
  if (median > 0 && shift > double(tuning->max_move_ratio) * median) return done(kMovedTooFar);
  return done(nullptr);
}

int fg_gather_views(const FgCaptureList* a, const FgCaptureList* b, const CameraSolverTuning* tuning,
                    FgSolveResult* result, FgVertexPlacement* placements) {
  std::memset(result, 0, sizeof *result);
  result->mode = tuning->mode;
  result->records = b->count;
  const uint32_t nv = 3 * b->count;
  // placements must have room for three entries per record of b. All start as unchanged with no
  // view, which is what the early returns below leave behind.
  for (uint32_t i = 0; i < nv; ++i) placements[i] = FgVertexPlacement{kFgUnchanged, -1, 0, {0, 0, 0}};

  // Views in order of first appearance among the records with identities.
  uint32_t keys[4], first[4], sizes[4] = {};
  uint32_t views = 0;
  for (uint32_t r = 0; r < b->count; ++r) {
    const FgCaptureRecord& rec = b->records[r];
    // Records with no identity at all belong to no view and cannot take up one of the four slots.
    if (!rec.vertex_id[0] && !rec.vertex_id[1] && !rec.vertex_id[2]) continue;
    uint32_t k = 0;
    while (k < views && keys[k] != rec.view_key) ++k;
    if (k == views) {
      if (views == 4) {
        result->reason = kTooManyViews;
        return 0;
      }
      keys[k] = rec.view_key, first[k] = r;
      ++views;
    }
    ++sizes[k];
  }
  result->views = views;
  if (views == 0) {
    result->reason = kNoProjections;
    return 0;
  }

  const uint32_t min_pairs = least_pairs(tuning);
  bool failed = false, any_ok = false;
  for (uint32_t k = 0; k < views; ++k) {
    FgViewSolve& v = result->view[k];
    v.view_key = keys[k];
    std::memcpy(v.view_rect, b->records[first[k]].view_rect, sizeof v.view_rect);
    FgVertexItem *pa, *pb, *items;
    uint8_t* flags;
    uint32_t np, ni;
    const int ok = fg_solve_camera(a, b, tuning, &v, &pa, &pb, &flags, &np, &items, &ni);
    // A failing view matters only if it has enough records; sizes counts records, not vertices or
    // pairs. The first such reason is the one reported.
    if (!ok && sizes[k] >= min_pairs) {
      failed = true;
      if (!result->reason) result->reason = v.reason;
    }
    if (ok) {
      any_ok = true;
      for (uint32_t r = 0; r < b->count; ++r) {
        const FgCaptureRecord& rec = b->records[r];
        if (rec.view_key != keys[k]) continue;
        for (int i = 0; i < 3; ++i) {
          if (!rec.vertex_id[i]) continue;
          FgVertexPlacement& pl = placements[3 * r + i];
          // Each identified vertex of a solved view starts out following the camera, even with no
          // partner in list a.
          pl.state = kFgCamera;
          pl.view = int8_t(k);
          // h stays 0 because the comparison ignores it. The coordinates are the same captured
          // floats, so an exact match is expected for paired vertices.
          const FgVertexItem key{rec.vertex_id[i], rec.view_pos[i][0], rec.view_pos[i][1], rec.view_pos[i][2], 0};
          const FgVertexItem* at = std::lower_bound(pb, pb + np, key, item_less);
          if (at == pb + np || fg_compare_vertices(at, &key) != 0) continue;
          pl.matched = 1;
          const uint32_t j = uint32_t(at - pb);
          if (flags[j]) continue;
          const float dx = pa[j].x - key.x, dy = pa[j].y - key.y, dz = pa[j].z - key.z;
          const float dist = std::sqrt(dx * dx + dy * dy + dz * dz);
          // An outlier close enough to its old position is taken as an object with its own motion.
          // At depth 400 and the default slack the limit is 101 units. Beyond it the pairing is
          // not trusted: the vertex stays with the camera but remains matched.
          if (dist < tuning->object_slack * std::fabs(key.z) + 1.0f) {
            pl.state = kFgObject;
            pl.prev[0] = pa[j].x, pl.prev[1] = pa[j].y, pl.prev[2] = pa[j].z;
          }
        }
      }
    }
    // fg_solve_camera either set these pointers to null or handed over ownership, so freeing them
    // is right in both cases.
    std::free(pa), std::free(pb), std::free(flags), std::free(items);
  }

  if (failed) {
    // With partial_views set, one solved view is enough to accept the frame; otherwise a single
    // failed view of sufficient size rejects it all.
    if (tuning->partial_views && any_ok) {
      for (uint32_t i = 0; i < nv; ++i) {
        FgVertexPlacement& pl = placements[i];
        if (pl.view >= 0 && !result->view[pl.view].ok) pl.state = kFgUnchanged, pl.view = -1;
      }
      result->ok = 1;
    } else {
      for (uint32_t i = 0; i < nv; ++i) placements[i].state = kFgUnchanged;
      result->ok = 0;
    }
  } else {
    result->ok = 1;
  }

  if (result->ok) {
    for (uint32_t r = 0; r < b->count; ++r) {
      FgVertexPlacement* t = placements + 3 * r;
      const FgCaptureRecord& rec = b->records[r];
      // An unmatched vertex in a triangle with an object vertex has no evidence of following the
      // camera, so it is handed to its neighbours. Matched ones keep the camera.
      if (t[0].state == kFgObject || t[1].state == kFgObject || t[2].state == kFgObject)
        for (int i = 0; i < 3; ++i)
          if (t[i].state == kFgCamera && !t[i].matched) t[i].state = kFgNeighbour;
      // In a partly placed triangle, only unchanged vertices without an identity become
      // neighbours. They take the view of the last vertex that has one.
      const int zeros = (t[0].state == kFgUnchanged) + (t[1].state == kFgUnchanged) + (t[2].state == kFgUnchanged);
      if (zeros == 1 || zeros == 2) {
        const int8_t view = t[2].view >= 0 ? t[2].view : t[1].view >= 0 ? t[1].view : t[0].view >= 0 ? t[0].view : -1;
        for (int i = 0; i < 3; ++i)
          if (t[i].state == kFgUnchanged && !rec.vertex_id[i]) t[i].state = kFgNeighbour, t[i].view = view;
      }
    }
  }
  // Counting comes last so that the totals reflect the adjusted labels.
  for (uint32_t i = 0; i < nv; ++i) {
    switch (placements[i].state) {
      case kFgCamera: ++result->place_camera; break;
      case kFgObject: ++result->place_object; break;
      case kFgNeighbour: ++result->place_neighbour; break;
      default: ++result->place_unchanged; break;
    }
  }
  return int(result->ok);
}

// On a tie the earlier view wins, and with no views the result is -1, so callers must check before
// indexing.
int fg_main_view(const FgSolveResult* result) {
  int best = -1;
  for (uint32_t k = 0; k < result->views && k < 4; ++k)
    if (best < 0 || result->view[k].items > result->view[best].items) best = int(k);
  return best;
}
