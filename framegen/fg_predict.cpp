// Motion prediction for generated frames.
#include "framegen/fg_predict.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Works out where the triangles of one real frame stand at fraction f of the motion that leads to
// it. fg_build_reprojection collects a screen motion per vertex: placed vertices get theirs from
// the 3D camera or object motion, neighbours borrow from placed geometry, and welding averages
// vertices that coincide. These steps share the mx and my arrays and must run in that order,
// because each reads what the earlier ones left. Flat primitives take a separate path: they are
// paired by key with those of another capture list and shifted in a straight line.
struct ViewMotion {
  double R[9], Rf[9], t[3], tf[3];
};

// The fractional camera motion of a view: half-angle scaled by f about the same axis.
void view_motion(const FgViewSolve& v, double f, ViewMotion* m) {
  const double* q = v.rotation;
  // q and -q describe the same rotation, so the absolute value picks the shorter one. The fmin
  // keeps a value rounded slightly above 1 from making acos return NaN.
  const double theta = std::acos(std::fmin(std::fabs(q[0]), 1.0));
  const double s = std::sqrt(std::fmax(1 - q[0] * q[0], 0.0));
  double qf[4] = {1, 0, 0, 0};
  // With almost no rotation the axis is undefined and the division by s would blow up, so qf stays
  // the identity.
  if (s > 1e-9) {
    // Dividing by s makes the axis a unit vector, and sigma flips it when q[0] is negative.
    // Example: a 60 degree turn has q[0] = 0.866 and s = 0.5; at f = 0.5 the half-angle falls from
    // 30 to 15 degrees, a turn of 30.
    const double sigma = q[0] < 0 ? -1.0 : 1.0, k = sigma * std::sin(f * theta) / s;
    qf[0] = std::cos(f * theta), qf[1] = q[1] * k, qf[2] = q[2] * k, qf[3] = q[3] * k;
  }
  fg_quat_to_matrix(q, m->R);
  fg_quat_to_matrix(qf, m->Rf);
  for (int i = 0; i < 3; ++i) m->t[i] = v.translation[i], m->tf[i] = f * v.translation[i];
}

// P_f = Rf.R^T.(P - t) + tf
void carry(const ViewMotion& m, const double P[3], double out[3]) {
  // P belongs to the newer frame. Removing t and applying the transposed R takes it back to the
  // older view, then Rf and tf bring it forward by the fraction: f = 0 gives the older position, f
  // = 1 gives P again.
  const double d[3] = {P[0] - m.t[0], P[1] - m.t[1], P[2] - m.t[2]};
  double a[3];
  for (int i = 0; i < 3; ++i) a[i] = m.R[i] * d[0] + m.R[3 + i] * d[1] + m.R[6 + i] * d[2];
  for (int i = 0; i < 3; ++i) out[i] = m.Rf[3 * i] * a[0] + m.Rf[3 * i + 1] * a[1] + m.Rf[3 * i + 2] * a[2] + m.tf[i];
}

// Screen position quantised to 1/16 pixel, ties to even; false when it is not a usable number.
bool quantise(double v, int32_t* out) {
  // Positions that round to the same sixteenth share a key: 10.03 gives 160, while 10.04 gives
  // 161.
  const double q = std::nearbyint(16 * v);
  // Written as a negated comparison so that NaN is rejected too; the bound keeps the conversion to
  // int32_t defined.
  if (!(std::fabs(q) < 1073741824.0)) return false;
  *out = int32_t(q);
  return true;
}

// Open-addressing sums of motions by a pair of keys.
struct MotionTable {
  struct Entry {
    int32_t kx, ky;
    uint32_t n;  // 0 = free
    double sx, sy;
  };
  Entry* e = nullptr;
  uint32_t mask = 0;
  bool make(uint32_t entries) {
    // The size is a power of two so that mask can replace a modulo, and at least twice the entries
    // so that probing finds a free slot: 100 entries give 256 slots. Callers must pass no fewer
    // entries than the distinct keys they will add.
    uint32_t size = 64;
    while (size < 2 * uint64_t(entries) && size < 0x80000000u) size *= 2;
    e = static_cast<Entry*>(std::calloc(size, sizeof(Entry)));
    mask = size - 1;
    return e != nullptr;
  }
  ~MotionTable() { std::free(e); }
  Entry* at(int32_t kx, int32_t ky) {
    uint32_t slot = (uint32_t(ky) * 19349663u ^ uint32_t(kx) * 73856093u) & mask;
    while (e[slot].n && (e[slot].kx != kx || e[slot].ky != ky)) slot = (slot + 1) & mask;
    Entry* x = &e[slot];
    // Writing the key does not claim the slot; it stays free until the caller raises n. A lookup
    // that finds nothing therefore returns an entry with n = 0 and takes up no room.
    if (!x->n) x->kx = kx, x->ky = ky;
    return x;
  }
};

bool placed_state(uint8_t s) { return s == kFgCamera || s == kFgObject; }

bool is_flat(const FgCaptureRecord& r) { return !r.vertex_id[0] && !r.vertex_id[1] && !r.vertex_id[2]; }

}  // namespace

namespace {

// The reprojection's working state: every vertex's motion on screen (mx, my), whether an edge of
// placed geometry gave a neighbour its motion (edge_placed) and the distance of the nearest such
// edge so far (best); its steps, in their order, below.
struct Reprojection {
  const FgCaptureList* base;
  FgSolveResult* verdict;
  const FgVertexPlacement* placements;
  uint32_t nrec, nv, views;
  double ff;
  const ViewMotion* vm;
  // Motions are in pixels, indexed 3 * record + corner like placements. fg_build_reprojection
  // allocates and frees these arrays; a motion of zero leaves the vertex where it was captured.
  double* mx = nullptr;
  double* my = nullptr;
  uint8_t* edge_placed = nullptr;
  float* best = nullptr;

  double sx(uint32_t i) const { return double(base->records[i / 3].screen_x[i % 3]); }
  double sy(uint32_t i) const { return double(base->records[i / 3].screen_y[i % 3]); }

  // Camera and object vertices; counts the neighbours and the vertices that move.
  void place(uint32_t& neighbours_out, uint32_t& moving_out) {
    uint32_t neighbours = 0, moving = 0;
    for (uint32_t i = 0; i < nv; ++i) {
      const FgVertexPlacement& pl = placements[i];
      if (pl.state == kFgNeighbour) ++neighbours;
      // This count includes the neighbours, since welding enters them too; it sizes the welding
      // table.
      if (pl.state != kFgUnchanged) ++moving;
      if (!placed_state(pl.state)) continue;
      const FgCaptureRecord& rec = base->records[i / 3];
      const double P[3] = {rec.view_pos[i % 3][0], rec.view_pos[i % 3][1], rec.view_pos[i % 3][2]};
      const double H = rec.proj_h[i % 3];
      // Vertices nearer than 1, or with a NaN depth, keep zero motion because the projection below
      // divides by this depth.
      if (!(P[2] >= 1)) continue;
      double Pf[3];
      if (pl.state == kFgObject) {
        for (int c = 0; c < 3; ++c) Pf[c] = pl.prev[c] + ff * (P[c] - pl.prev[c]);
      } else {
        if (pl.view < 0 || uint32_t(pl.view) >= views) continue;
        carry(vm[pl.view], P, Pf);
      }
      // Stops a vertex from coming so close to the eye, or behind it, that the division throws it
      // far across the screen. For a captured depth of 100 the floor is 25, so a predicted depth
      // of 10 becomes 25.
      const double floor_z = std::fmax(0.25 * P[2], 16.0);
      if (Pf[2] < floor_z) {
        Pf[2] = floor_z;
        ++verdict->clamped;
      }
      // The difference of two projections is stored, so any constant screen offset cancels out.
      // Example: with x = 100 and H = 320, going from depth 200 to 160 moves the vertex from 160
      // to 200, a motion of 40.
      mx[i] = Pf[0] * H / Pf[2] - P[0] * H / P[2];
      my[i] = Pf[1] * H / Pf[2] - P[1] * H / P[2];
    }
    neighbours_out = neighbours, moving_out = moving;
  }

  // Neighbours on an edge of placed geometry take the edge's motion (T-junctions).
  void edge_neighbours(uint32_t neighbours) {
    constexpr int kLo = -64, kHi = 128;
    double c0x = INFINITY, c0y = INFINITY, c1x = -INFINITY, c1y = -INFINITY;
    for (uint32_t i = 0; i < nv; ++i) {
      // The starting distance is also the limit: an edge further than 0.75 pixel from the
      // neighbour never gives it a motion.
      best[i] = 0.75f;
      if (placements[i].state != kFgNeighbour) continue;
      const double cx = std::floor(sx(i) / 16), cy = std::floor(sy(i) / 16);
      if (!std::isfinite(cx) || !std::isfinite(cy)) continue;
      // Without a usable neighbour the bounds stay at plus and minus infinity, and the window test
      // below fails.
      c0x = std::fmin(c0x, cx), c0y = std::fmin(c0y, cy), c1x = std::fmax(c1x, cx), c1y = std::fmax(c1y, cy);
    }
    // The window of cells, clamped before any of it becomes an int.
    const double wx0 = std::fmax(c0x, kLo), wy0 = std::fmax(c0y, kLo);
    const double wx1 = std::fmin(c1x, kHi), wy1 = std::fmin(c1y, kHi);
    if (wx0 <= wx1 && wy0 <= wy1) {
      const int gx0 = int(wx0), gy0 = int(wy0), gx1 = int(wx1), gy1 = int(wy1);
      {
        const int gw = gx1 - gx0 + 1, gh = gy1 - gy0 + 1;
        // One extra element lets cell c always find its end in start[c + 1], the last cell
        // included.
        auto* start = static_cast<uint32_t*>(std::calloc(size_t(gw) * gh + 1, sizeof(uint32_t)));
        auto* cell_of = static_cast<int32_t*>(std::malloc((size_t(nv) + 1) * sizeof(int32_t)));
        auto* binned = static_cast<uint32_t*>(std::malloc((size_t(neighbours) + 1) * sizeof(uint32_t)));
        if (start && cell_of && binned) {
          for (uint32_t i = 0; i < nv; ++i) {
            cell_of[i] = -1;
            if (placements[i].state != kFgNeighbour) continue;
            const double cx = std::floor(sx(i) / 16), cy = std::floor(sy(i) / 16);
            if (!(cx >= gx0 && cx <= gx1 && cy >= gy0 && cy <= gy1)) continue;
            cell_of[i] = (int(cy) - gy0) * gw + (int(cx) - gx0);
            // Counting one place ahead lets the running sum below produce start offsets: counts of
            // 2, 0 and 3 become 0, 2, 2, 5.
            ++start[cell_of[i] + 1];
          }
          for (int c = 0; c < gw * gh; ++c) start[c + 1] += start[c];
          auto* fill = static_cast<uint32_t*>(std::malloc((size_t(gw) * gh + 1) * sizeof(uint32_t)));
          if (fill) {
            // Filling the bins advances the offsets, so it works on a copy; start must stay intact
            // for the edge search.
            std::memcpy(fill, start, size_t(gw) * gh * sizeof(uint32_t));
            for (uint32_t i = 0; i < nv; ++i)
              if (cell_of[i] >= 0) binned[fill[cell_of[i]]++] = i;
            std::free(fill);
            for (uint32_t r = 0; r < nrec; ++r)
              for (int e = 0; e < 3; ++e) {
                const uint32_t ia = 3 * r + e, ib = 3 * r + (e + 1) % 3;
                // Both ends need a motion of their own, since the neighbour receives a blend of
                // the two.
                if (!placed_state(placements[ia].state) || !placed_state(placements[ib].state)) continue;
                const double ax = sx(ia), ay = sy(ia), bx = sx(ib), by = sy(ib);
                const double ex = bx - ax, ey = by - ay, len2 = ex * ex + ey * ey;
                if (!(len2 >= 1) || !std::isfinite(len2)) continue;
                const double x0 = std::fmax(std::floor(std::fmin(ax, bx) / 16), gx0);
                const double x1 = std::fmin(std::floor(std::fmax(ax, bx) / 16), gx1);
                const double y0 = std::fmax(std::floor(std::fmin(ay, by) / 16), gy0);
                const double y1 = std::fmin(std::floor(std::fmax(ay, by) / 16), gy1);
                // Skips edges whose bounding box misses the window or covers more than 4096 cells,
                // which bounds the work for one edge.
                if (x0 > x1 || y0 > y1 || (x1 - x0 + 1) * (y1 - y0 + 1) > 4096) continue;
                for (int cy = int(y0); cy <= int(y1); ++cy)
                  for (int cx = int(x0); cx <= int(x1); ++cx) {
                    const int c = (cy - gy0) * gw + (cx - gx0);
                    for (uint32_t k = start[c]; k < start[c + 1]; ++k) {
                      const uint32_t p = binned[k];
                      const double px = sx(p), py = sy(p);
                      // u is the neighbour's position along the edge, 0 at a and 1 at b. The ends
                      // are excluded, so a neighbour lying at a corner is left to the averaging
                      // step.
                      const double u = ((px - ax) * ex + (py - ay) * ey) / len2;
                      if (!(u > 0 && u < 1)) continue;
                      const double qx = ax + u * ex - px, qy = ay + u * ey - py;
                      const double d = std::sqrt(qx * qx + qy * qy);
                      // Only a strictly nearer edge replaces an earlier one, so on a tie the first
                      // edge in list order stays.
                      if (!(d < best[p])) continue;
                      best[p] = float(d);
                      edge_placed[p] = 1;
                      // Blends the motions of the two ends: with u = 0.25 and end motions of 4 and
                      // 8 the neighbour moves by 5.
                      mx[p] = mx[ia] + u * (mx[ib] - mx[ia]);
                      my[p] = my[ia] + u * (my[ib] - my[ia]);
                    }
                  }
              }
          }
        }
        std::free(start), std::free(cell_of), std::free(binned);
      }
    }
  }

  // Other neighbours take the mean motion of the triangles around them.
  void mean_neighbours(uint32_t neighbours) {
    MotionTable table;
    if (table.make(neighbours)) {
      for (uint32_t r = 0; r < nrec; ++r) {
        const uint32_t b0 = 3 * r;
        double m[2] = {0, 0};
        int n = 0;
        for (int i = 0; i < 3; ++i)
          if (placed_state(placements[b0 + i].state) && std::isfinite(mx[b0 + i]) && std::isfinite(my[b0 + i]))
            m[0] += mx[b0 + i], m[1] += my[b0 + i], ++n;
        // A triangle without a placed corner has nothing to contribute, but its neighbours can
        // still receive a mean through the position they share with other triangles.
        if (!n) continue;
        m[0] /= n, m[1] /= n;
        double spread = 0;
        for (int i = 0; i < 3; ++i)
          if (placed_state(placements[b0 + i].state) && std::isfinite(mx[b0 + i]) && std::isfinite(my[b0 + i])) {
            const double dx = mx[b0 + i] - m[0], dy = my[b0 + i] - m[1];
            // Holds the largest squared distance of a corner's motion from the mean. Above 1 the
            // corners disagree by more than a pixel, and each neighbour fed from this triangle
            // counts as guessed.
            spread = std::fmax(spread, dx * dx + dy * dy);
          }
        for (int i = 0; i < 3; ++i) {
          const uint32_t v = b0 + i;
          int32_t kx, ky;
          if (placements[v].state != kFgNeighbour || edge_placed[v] || !quantise(sx(v), &kx) || !quantise(sy(v), &ky))
            continue;
          MotionTable::Entry* e = table.at(kx, ky);
          // Each triangle adds its mean once, whatever its size, to the sum for this screen
          // position.
          e->sx += m[0], e->sy += m[1], ++e->n;
          if (spread > 1) ++verdict->guessed;
        }
      }
      for (uint32_t v = 0; v < nv; ++v) {
        int32_t kx, ky;
        if (placements[v].state != kFgNeighbour || edge_placed[v] || !quantise(sx(v), &kx) || !quantise(sy(v), &ky))
          continue;
        const MotionTable::Entry* e = table.at(kx, ky);
        // Neighbours whose position no triangle contributed to have n = 0 and keep zero motion.
        if (e->n) mx[v] = e->sx / e->n, my[v] = e->sy / e->n;
      }
    }
  }

  // Welding: vertices shared by neighbouring primitives of one view move together.
  void weld(uint32_t moving) {
    MotionTable table;
    if (table.make(moving)) {
      // Mixing the view into the top byte of the x key keeps vertices of different views apart
      // when they lie on the same pixel.
      auto key = [&](uint32_t v, int32_t* kx, int32_t* ky) {
        if (!quantise(sx(v), kx) || !quantise(sy(v), ky)) return false;
        *kx = int32_t(uint32_t(*kx) ^ (uint32_t(int32_t(placements[v].view)) << 24));
        return true;
      };
      for (uint32_t v = 0; v < nv; ++v) {
        int32_t kx, ky;
        // Unchanged vertices neither add to a mean nor receive one.
        if (placements[v].state == kFgUnchanged || !key(v, &kx, &ky)) continue;
        MotionTable::Entry* e = table.at(kx, ky);
        e->sx += mx[v], e->sy += my[v], ++e->n;
      }
      for (uint32_t v = 0; v < nv; ++v) {
        int32_t kx, ky;
        if (placements[v].state == kFgUnchanged || !key(v, &kx, &ky)) continue;
        const MotionTable::Entry* e = table.at(kx, ky);
        // n cannot be 0 here, because the first pass entered this same vertex. Separate passes
        // keep already averaged motions out of the sums: motions of 3 and 5 both become 4.
        mx[v] = e->sx / e->n, my[v] = e->sy / e->n;
      }
    }
  }

  // Reprojection leaves small views (inset pictures, split-screen panels) where they are.
  void hold_small_views() {
    double area[4], largest = 0;
    for (uint32_t k = 0; k < views; ++k) {
      const float* rc = verdict->view[k].view_rect;
      area[k] = (double(rc[2]) - rc[0]) * (double(rc[3]) - rc[1]);
      largest = std::fmax(largest, area[k]);
    }
    for (uint32_t v = 0; v < nv; ++v) {
      const int k = placements[v].view;
      // Example: beside a 320 x 240 view the threshold is 11520 square pixels, so a 100 x 80 panel
      // stays still.
      if (k >= 0 && uint32_t(k) < views && area[k] < 0.15 * largest) mx[v] = my[v] = 0;
    }
  }

  // How far each view's edge vertices move inwards (the margins to fill).
  void edge_margins(float* margins) {
    for (uint32_t v = 0; v < nv; ++v) {
      const int k = placements[v].view;
      if (k < 0 || uint32_t(k) >= views || placements[v].state == kFgUnchanged) continue;
      if (!std::isfinite(mx[v]) || !std::isfinite(my[v])) continue;
      const float* rc = verdict->view[k].view_rect;
      float* m = margins + 4 * k;
      const double x = sx(v), y = sy(v);
      // Only vertices within a pixel of the edge, or beyond it, count, and the largest inward move
      // wins. With the left edge at 0, a vertex at 0.5 moving by 6 gives a margin of 6.5; outward
      // moves leave the margin at 0.
      if (x <= rc[0] + 1.0) m[0] = float(std::fmax(m[0], x + mx[v] - rc[0]));
      if (y <= rc[1] + 1.0) m[1] = float(std::fmax(m[1], y + my[v] - rc[1]));
      if (x >= rc[2] - 1.0) m[2] = float(std::fmax(m[2], rc[2] - (x + mx[v])));
      if (y >= rc[3] - 1.0) m[3] = float(std::fmax(m[3], rc[3] - (y + my[v])));
    }
  }
};

}  // namespace

void fg_build_reprojection(const FgCaptureList* base, FgSolveResult* verdict, const FgVertexPlacement* placements,
                           float* predicted_x, float* predicted_y, float* margins, float f) {
  const uint32_t nrec = base->count, nv = 3 * nrec;
  // The captured positions go in first, so each early return below leaves a complete, unmoved
  // picture.
  for (uint32_t r = 0; r < nrec; ++r)
    for (int i = 0; i < 3; ++i)
      predicted_x[3 * r + i] = base->records[r].screen_x[i], predicted_y[3 * r + i] = base->records[r].screen_y[i];
  if (margins) std::memset(margins, 0, 16 * sizeof(float));
  verdict->clamped = verdict->guessed = 0;
  // At f = 1 the result is the base frame itself; the negated test also catches NaN.
  if (!verdict->ok || !(f < 1)) return;
  const double ff = f > 0 ? double(f) : 0.0;
  // The local motions and the caller's 16 margins have room for four views.
  const uint32_t views = verdict->views < 4 ? verdict->views : 4;
  ViewMotion vm[4];
  for (uint32_t k = 0; k < views; ++k) view_motion(verdict->view[k], ff, &vm[k]);
  Reprojection rp{base, verdict, placements, nrec, nv, views, ff, vm};

  // The extra element avoids a zero-sized request, which may return null and look like a failure.
  // Zeroed memory means no motion for vertices that no step touches.
  auto* mx = static_cast<double*>(std::calloc(size_t(nv) + 1, sizeof(double)));
  auto* my = static_cast<double*>(std::calloc(size_t(nv) + 1, sizeof(double)));
  auto* edge_placed = static_cast<uint8_t*>(std::calloc(size_t(nv) + 1, 1));
  auto* best = static_cast<float*>(std::malloc((size_t(nv) + 1) * sizeof(float)));
  if (!mx || !my || !edge_placed || !best) {
    std::free(mx), std::free(my), std::free(edge_placed), std::free(best);
    return;
  }
  rp.mx = mx, rp.my = my, rp.edge_placed = edge_placed, rp.best = best;

  // 1. Camera and object vertices.
  uint32_t neighbours = 0, moving = 0;
  rp.place(neighbours, moving);
  // 2. Neighbours on an edge of placed geometry, then the others.
  if (neighbours) rp.edge_neighbours(neighbours);
  if (neighbours) rp.mean_neighbours(neighbours);
  // 3. Welding.
  if (moving) rp.weld(moving);
  // 4. Small views stay.
  if (verdict->mode) rp.hold_small_views();

  for (uint32_t v = 0; v < nv; ++v) {
    predicted_x[v] = float(rp.sx(v) + mx[v]);
    predicted_y[v] = float(rp.sy(v) + my[v]);
  }

  // Runs last because the margins must reflect the motions after welding and after small views
  // were held.
  if (margins) rp.edge_margins(margins);
  std::free(mx), std::free(my), std::free(edge_placed), std::free(best);
}

bool fg_view_motion_at(const FgSolveResult* verdict, int view, float M[9], float T[3], float f) {
  // On false, M and T are left untouched.
  if (view < 0 || uint32_t(view) >= verdict->views || view >= 4) return false;
  ViewMotion m;
  view_motion(verdict->view[view], f, &m);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      M[3 * i + j] = float(m.Rf[3 * i] * m.R[3 * j] + m.Rf[3 * i + 1] * m.R[3 * j + 1] + m.Rf[3 * i + 2] * m.R[3 * j + 2]);
  for (int i = 0; i < 3; ++i)
    T[i] = float(m.tf[i] - (double(M[3 * i]) * m.t[0] + double(M[3 * i + 1]) * m.t[1] + double(M[3 * i + 2]) * m.t[2]));
  return true;
}

void fg_match_flat_prims(const FgCaptureRecord* records, uint32_t n, const FgCaptureList* other, float* xs,
                         float* ys, float f, float limit) {
  // Both lists are walked in order and the search resumes after the last match, so a record of
  // `other` is used at most once and pairs never cross.
  uint32_t cursor = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const FgCaptureRecord& a = records[i];
    if (!is_flat(a)) continue;
    const FgCaptureRecord* found = nullptr;
    int misses = 0;
    for (uint32_t j = cursor; j < other->count && misses < 8; ++j) {
      const FgCaptureRecord& b = other->records[j];
      if (!is_flat(b)) continue;
      if (b.prim_key == a.prim_key && b.view_key == a.view_key) {
        found = &b;
        cursor = j + 1;
        break;
      }
      // Only flat records with other keys count as misses. After eight the primitive is given up,
      // and the cursor stays put for the next one.
      ++misses;
    }
    if (!found) continue;
    float dx[3], dy[3];
    bool within = true, moved = false;
    for (int k = 0; k < 3; ++k) {
      dx[k] = found->screen_x[k] - a.screen_x[k];
      dy[k] = found->screen_y[k] - a.screen_y[k];
      if (std::fabs(dx[k]) > limit || std::fabs(dy[k]) > limit) within = false;
      if (dx[k] != 0 || dy[k] != 0) moved = true;
    }
    // One corner beyond the limit rejects the whole triangle, so it is not torn. Nothing is
    // written for skipped records, so callers must fill xs and ys beforehand.
    if (!within || !moved) continue;
    for (int k = 0; k < 3; ++k) {
      xs[3 * i + k] = a.screen_x[k] + f * dx[k];
      ys[3 * i + k] = a.screen_y[k] + f * dy[k];
    }
  }
}

void fg_interpolate_flat_prims(const FgCaptureList* base, const FgCaptureList* other, float* xs, float* ys,
                               float f, float limit) {
  if (!base || !other || !(f > 0 && f < 1)) return;
  fg_match_flat_prims(base->records, base->count, other, xs, ys, f, limit);
}

void fg_mark_moved_flat_prims(const FgCaptureList* base, const FgCaptureList* other, uint8_t* marks, float limit) {
  if (!base || !marks) return;
  // Clearing first means that a missing `other` list or a failed allocation reports nothing as
  // moved.
  std::memset(marks, 0, base->count);
  if (!other || base->count == 0) return;
  const size_t nv = size_t(base->count) * 3;
  auto* xs = static_cast<float*>(std::malloc(nv * sizeof(float)));
  auto* ys = static_cast<float*>(std::malloc(nv * sizeof(float)));
  if (xs && ys) {
    for (uint32_t r = 0; r < base->count; ++r)
      for (int k = 0; k < 3; ++k) xs[3 * r + k] = base->records[r].screen_x[k], ys[3 * r + k] = base->records[r].screen_y[k];
    // The halfway positions serve only as a test: a record that found a partner and moved now
    // differs from its captured position.
    fg_match_flat_prims(base->records, base->count, other, xs, ys, 0.5f, limit);
    for (uint32_t r = 0; r < base->count; ++r) {
      const FgCaptureRecord& rec = base->records[r];
      const float w = std::fmax(std::fmax(rec.screen_x[0], rec.screen_x[1]), rec.screen_x[2]) -
                      std::fmin(std::fmin(rec.screen_x[0], rec.screen_x[1]), rec.screen_x[2]);
      const float h = std::fmax(std::fmax(rec.screen_y[0], rec.screen_y[1]), rec.screen_y[2]) -
                      std::fmin(std::fmin(rec.screen_y[0], rec.screen_y[1]), rec.screen_y[2]);
      // The size is that of the single triangle's bounding box, not of a whole picture made from
      // several.
      if (!(w <= 48 && h <= 48)) continue;
      for (int k = 0; k < 3; ++k)
        if (xs[3 * r + k] != rec.screen_x[k] || ys[3 * r + k] != rec.screen_y[k]) marks[r] = 1;
    }
  }
  std::free(xs), std::free(ys);
}
