/*
 * Small helpers without state of their own: each result depends only on the arguments. They turn a
 * time into two neighbouring table entries and a blend, filter measured samples, cap a time
 * budget, pick a slot from bit masks and stamps, and compare keys. slot_pick_free falls back on
 * slot_pick_oldest, so both look at no more than 32 slots, one per mask bit.
 */
#include "framegen/rp_helpers.h"

#include <cmath>

bool pass_phase_lookup(const int32_t* phases, int count, int no_blend, int* lo_out, int* hi_out,
                       float* blend_out, double x) {
  // Negated so that NaN, for which the comparison is false, is rejected along with x above 4.
  if (!(x <= 4) || !phases || count <= 0) return false;
  const double at = x * 65536;
  int lo = 0, hi = 0;
  float blend = 0;
  if (at > phases[0]) {
    int n = 0;
    while (n + 1 < count && phases[n + 1] <= at) ++n;
    if (n == count - 1) {
      lo = hi = count - 1;
    } else if (phases[n] >= phases[n + 1]) {
      lo = hi = n;
    } else {
      const double t = (at - phases[n]) / double(phases[n + 1] - phases[n]);
      // Positions within 1/256 of an entry snap to it: between 0 and 65536, x = 0.002 gives t =
      // 0.002 and uses entry 0 alone, unblended.
      if (t <= 1.0 / 256) {
        lo = hi = n;
      } else if (t >= 255.0 / 256) {
        lo = hi = n + 1;
      } else {
        lo = n, hi = n + 1;
        blend = float(t);
      }
    }
  }
  if (no_blend) hi = lo, blend = 0;
  if (lo_out) *lo_out = lo;
  if (hi_out) *hi_out = hi;
  if (blend_out) *blend_out = blend;
  return true;
}

double pass_smooth(double previous, double sample) {
  if (!std::isfinite(sample) || sample < 0) return previous;
  return previous > 0 ? 0.75 * previous + 0.25 * sample : sample;
}

double pass_budget(double slack, double extra, double limit, double fraction) {
  if (!(limit > 0) || !(fraction > 0) || !(slack > 0 || extra > 0)) return 0;
  const double s = slack > 0 ? slack : 0, e = extra > 0 ? extra : 0;
  const double v = (s + e) * (fraction < 1 ? fraction : 1);
  return v < limit ? v : limit;
}

int slot_pick_oldest(uint32_t mask, const uint64_t* stamps, int count) {
  const int n = count < 32 ? count : 32;
  int best = -1;
  for (int i = 0; i < n; ++i)
    if ((mask >> i & 1) && (best < 0 || stamps[i] < stamps[best])) best = i;
  return best;
}

int slot_pick_free(int exclude, uint32_t busy_mask, const uint64_t* stamps, int count) {
  const int n = count < 32 ? count : 32;
  for (int i = 0; i < n; ++i)
    if (i != exclude && !(busy_mask >> i & 1)) return i;
  // None free: the oldest of all but the excluded one.
  const uint32_t all_but = exclude >= 0 && exclude < 32 ? ~(1u << exclude) : ~0u;
  // Busy bits no longer count here, so the slot returned may be in use.
  return slot_pick_oldest(all_but, stamps, count);
}

bool view_key_match(int invert, const int32_t a[5], const int32_t b[5]) {
  if (a[2] != b[2] || a[3] != b[3] || a[4] != b[4]) return false;
  const bool same = a[0] == b[0] && a[1] == b[1];
  return invert ? !same : same;
}
