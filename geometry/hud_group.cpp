// HUD element grouping (see hud_group.h): union-find over the elements, joined pairwise by the
// gap rules, then one anchor per group.
#include "geometry/hud_group.h"

#include <cstdint>
#include <cstdlib>

namespace {

int find(int* parent, int i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

// Distance between [a, a + aw) and [b, b + bw); 0 when they overlap.
int64_t gap(int64_t a, int64_t aw, int64_t b, int64_t bw) {
  if (a + aw <= b) return b - (a + aw);
  if (b + bw <= a) return a - (b + bw);
  return 0;
}

int32_t anchor_of(int64_t left, int64_t right, int width, bool use_centre) {
  if (use_centre) return (int32_t)(left + (right - left) / 2);
  const int64_t t = 3 * (left + right);
  if (t < 2 * (int64_t)width) return 0;
  if (t > 4 * (int64_t)width) return width;
  return width >> 1;
}

}  // namespace

void hud_group_anchor(HudRect* rects, int n, int width, bool all_centre, bool use_centre) {
  if (!rects || n <= 0 || width <= 0) return;
  if (all_centre) {
    for (int i = 0; i < n; ++i) {
      rects[i].anchor = width >> 1;
      rects[i].root = i;
    }
    return;
  }
  // One allocation: group extents (two per element, indexed by root), then the parent array.
  int64_t* ext = static_cast<int64_t*>(std::malloc((sizeof(int64_t) * 2 + sizeof(int)) * (size_t)n));
  if (!ext) {
    for (int i = 0; i < n; ++i) {
      rects[i].root = i;
      rects[i].anchor = anchor_of(rects[i].x, (int64_t)rects[i].x + rects[i].w, width, use_centre);
    }
    return;
  }
  int* parent = reinterpret_cast<int*>(ext + 2 * n);
  for (int i = 0; i < n; ++i) parent[i] = i;
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      const HudRect& a = rects[i];
      const HudRect& b = rects[j];
      const int64_t vgap = gap(a.top, a.height, b.top, b.height);
      const int64_t hgap = gap(a.x, a.w, b.x, b.w);
      const bool overlap_x = a.x < (int64_t)b.x + b.w && b.x < (int64_t)a.x + a.w;
      const bool join = overlap_x ? (vgap <= 4 || a.key == b.key)
                                  : ((a.key == b.key && hgap <= 24) || (j == i + 1 && hgap <= 24 && vgap <= 4));
      if (!join) continue;
      const int ri = find(parent, i), rj = find(parent, j);
      if (ri != rj) parent[rj] = ri;
    }
  // Group extents by root, then every element's root and anchor.
  for (int i = 0; i < n; ++i) {
    parent[i] = find(parent, i);
    ext[2 * i] = INT64_MAX;
    ext[2 * i + 1] = INT64_MIN;
  }
  for (int i = 0; i < n; ++i) {
    const int r = parent[i];
    const int64_t lo = rects[i].x, hi = (int64_t)rects[i].x + rects[i].w;
    if (lo < ext[2 * r]) ext[2 * r] = lo;
    if (hi > ext[2 * r + 1]) ext[2 * r + 1] = hi;
  }
  for (int i = 0; i < n; ++i) {
    const int r = parent[i];
    rects[i].root = r;
    rects[i].anchor = anchor_of(ext[2 * r], ext[2 * r + 1], width, use_centre);
  }
  std::free(ext);
}
