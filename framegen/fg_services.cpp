// The render-pass planner, cost tracker and write journal.
#include "framegen/fg_services.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "framegen/rp_helpers.h"

// ---- Render passes ----

int pass_plan_phases(const PassPlanRequest* r, int32_t* out, int* candidates) {
  if (candidates) *candidates = 0;
  if (!r || !out || r->max_count == 0) return 0;
  if (!(r->period > 0) || !(r->window_length > 0) || !std::isfinite(r->period) || !std::isfinite(r->window_length) ||
      !std::isfinite(r->start) || !std::isfinite(r->window_start))
    return 0;
  double t = r->start;
  // Jumps straight to the first present after the window start. With start 0, period 10 and a
  // window of 20 from 25, t becomes 30; the presents at 30 and 40 give phases 0.25 and 0.75, and
  // the one at 50 ends the loop.
  if (t <= r->window_start) t += (std::floor((r->window_start - t) / r->period) + 1) * r->period;
  double g[64];
  int f = 0;
  for (; f < 64; t += r->period) {
    const double phase = (t - r->window_start) / r->window_length;
    if (phase >= 1) break;
    // A present this close to the window start is dropped and uses no slot in g.
    if (phase < 1.0 / 64) continue;
    g[f++] = phase;
  }
  if (candidates) *candidates = f;
  if (f == 0) return 0;
  int count = f < 16 ? f : 16;
  if (uint32_t(count) > r->max_count) count = int(r->max_count);
  // A negative budget means no limit. With no known cost, a positive budget allows just one pass;
  // a budget of 10 at cost 3 allows three.
  if (r->budget >= 0) {
    double affordable;
    if (r->cost > 0)
      affordable = std::fmax(0, std::floor(r->budget / r->cost));
    else
      affordable = r->budget > 0 ? 1 : 0;
    // Compared as doubles first, so a huge quotient is never cast to int.
    if (affordable < count) count = int(affordable);
  }
  if (count <= 0) return 0;
  auto fixed = [](double phase) {
    long v = std::lround(phase * 65536);
    // A phase just under 1 can round to 65536, so it is held at 65535.
    return int32_t(v < 1 ? 1 : v > 65535 ? 65535 : v);
  };
  if (count == f) {
    for (int i = 0; i < f; ++i) out[i] = fixed(g[i]);
    return f;
  }
  int written = 0, prev = -1;
  for (int k = 0; k < count; ++k) {
    // Takes the middle of count equal slices: 5 candidates cut to 2 pick indices 1 and 3.
    int idx = int(std::floor((k + 0.5) * f / count));
    if (idx > f - 1) idx = f - 1;
    if (idx == prev) continue;
    out[written++] = fixed(g[idx]);
    prev = idx;
  }
  return written;
}

// Returns 0 until three samples are in, including while a new measurement runs.
double pass_cost_estimate(const PassCostTracker* t) { return t && t->count > 2 ? t->estimate : 0; }

void pass_cost_note(PassCostTracker* t, double ticks, int textures_allocated) {
  if (!std::isfinite(ticks) || ticks < 0) return;
  // Runs that allocated textures are ignored for up to eight in a row; the ninth is accepted, so
  // measuring cannot stall for good.
  if (textures_allocated && t->set_aside < 8) {
    ++t->set_aside;
    return;
  }
  t->set_aside = 0;
  t->plans = 0;
  if (t->count < 3) {
    t->samples[t->count++] = ticks;
    if (t->count < 3) return;
    const double a = t->samples[0], b = t->samples[1], c = t->samples[2];
    // The median of three: 9, 2 and 5 give 5, so one outlier has no effect.
    t->estimate = std::fmax(std::fmin(a, b), std::fmin(std::fmax(a, b), c));
    if (t->previous > 0) {
      // A drop of at least a quarter restores the default interval. Otherwise the wait grows 60,
      // 120, 240, 480, 960 and stays there.
      if (t->estimate <= 0.75 * t->previous)
        t->reprobe_interval = 0;
      else
        t->reprobe_interval =
            t->reprobe_interval == 0 ? 60 : (t->reprobe_interval * 2 > 960 ? 960 : t->reprobe_interval * 2);
      t->previous = 0;
    }
    return;
  }
  t->estimate = pass_smooth(t->estimate, ticks);
}

// Counts plans since the last accepted sample, because pass_cost_note resets the counter. When
// due, it clears the samples and keeps the old estimate for comparison.
int pass_cost_reprobe_due(PassCostTracker* t) {
  if (t->count <= 2) return 0;
  ++t->plans;
  const uint32_t interval = t->reprobe_interval ? t->reprobe_interval : 30;
  if (t->plans < interval) return 0;
  t->count = 0, t->set_aside = 0, t->plans = 0;
  t->previous = t->estimate;
  return 1;
}

namespace {
bool inside(const int a[4], const int32_t b[4]) {
  return a[0] >= b[0] && a[1] >= b[1] && a[0] + a[2] <= b[0] + b[2] && a[1] + a[3] <= b[1] + b[3];
}
}  // namespace

int pass_clip_rect(const PassJournalRows* j, const int pass[4], int vram_w, int vram_h, int journal_allowed,
                   int rect[4]) {
  if (rect[2] <= 0 || rect[3] <= 0) return 0;
  int x0 = rect[0], y0 = rect[1];
  // The far edges are summed in 64 bits so that a large position plus size cannot overflow.
  int64_t x1 = int64_t(rect[0]) + rect[2], y1 = int64_t(rect[1]) + rect[3];
  if (x0 < 0) x0 = 0;
  if (y0 < 0) y0 = 0;
  if (x1 > vram_w) x1 = vram_w;
  if (y1 > vram_h) y1 = vram_h;
  if (x1 <= x0 || y1 <= y0) return 0;
  rect[0] = x0, rect[1] = y0, rect[2] = int(x1 - x0), rect[3] = int(y1 - y0);
  const int32_t p[4] = {pass[0], pass[1], pass[2], pass[3]};
  if (inside(rect, p)) return 0;
  for (int i = 0; i < j->count; ++i)
    if (inside(rect, j->rect[i])) return 0;
  if (!journal_allowed || j->count >= kPassJournalMax) return 2;
  // The last free entry covers the whole VRAM. Once it is saved, every later clipped write lies
  // inside it and needs no further entry.
  if (j->count == kPassJournalMax - 1) rect[0] = 0, rect[1] = 0, rect[2] = vram_w, rect[3] = vram_h;
  return 1;
}

int pass_save_rect(PassJournalRows* j, const int rect[4], const uint16_t* vram) {
  int x0 = rect[0] < 0 ? 0 : rect[0], y0 = rect[1] < 0 ? 0 : rect[1];
  int x1 = rect[0] + rect[2] > 1024 ? 1024 : rect[0] + rect[2];
  int y1 = rect[1] + rect[3] > 512 ? 512 : rect[1] + rect[3];
  if (x1 <= x0 || y1 <= y0 || j->count >= kPassJournalMax || !vram) return -1;
  const int i = j->count, w = x1 - x0, h = y1 - y0;
  const uint64_t need = uint64_t(w) * uint64_t(h);
  // Row buffers outlive a restore and grow only when an entry needs more pixels than its slot has
  // held.
  if (j->capacity[i] < need) {
    auto* grown = static_cast<uint16_t*>(std::realloc(j->rows[i], need * 2));
    if (!grown) return -1;
    j->rows[i] = grown;
    j->capacity[i] = need;
  }
  for (int r = 0; r < h; ++r) std::memcpy(j->rows[i] + size_t(r) * w, vram + size_t(y0 + r) * 1024 + x0, size_t(w) * 2);
  j->rect[i][0] = x0, j->rect[i][1] = y0, j->rect[i][2] = w, j->rect[i][3] = h;
  j->count = i + 1;
  return i;
}

void pass_restore_rects(PassJournalRows* j, uint16_t* vram) {
  // Areas can overlap, and a later entry may hold pixels already changed after an earlier save.
  // Going backwards lets the oldest copy win.
  for (int i = j->count - 1; i >= 0 && vram; --i) {
    const int x = j->rect[i][0], y = j->rect[i][1], w = j->rect[i][2], h = j->rect[i][3];
    for (int r = 0; r < h; ++r) std::memcpy(vram + size_t(y + r) * 1024 + x, j->rows[i] + size_t(r) * w, size_t(w) * 2);
  }
  j->count = 0;
}

void pass_free_rects(PassJournalRows* j) {
  for (int i = 0; i < kPassJournalMax; ++i) {
    std::free(j->rows[i]);
    j->rows[i] = nullptr;
    j->capacity[i] = 0;
  }
  j->count = 0;
}
