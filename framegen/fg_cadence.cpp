// Cadence, budget and pacing helpers of frame generation.
#include "framegen/fg_cadence.h"

#include <cmath>

namespace {
// Works out how many frames to present or generate per guest frame and when, and limits generation
// when it costs too much. The arithmetic helpers keep no state, while the breaker, cost and
// ceiling records need their init call first. Samples go in through fg_note_cost, and
// fg_cost_estimate turns them into an estimate or asks for a probe. The constant marks times that
// have not happened yet.
constexpr double kNever = -1e30;
}

// ---- Cadence arithmetic ----

int fg_presents_per_frame(double period, double rate) {
  // Written as a negated comparison so that NaN is turned away too.
  if (!(period > 0) || !(rate > 0)) return 0;
  // The 1.5% tolerance absorbs small rate errors: a 1/30 s period at 60.5 Hz gives r = 2.017, and
  // 2 / 2.017 = 0.99 is accepted instead of asking for 3.
  const double r = period * rate;
  for (int k = 1; k < 64; ++k)
    if (double(k) / r >= 0.985) return k;
  return 64;
}

double fg_aligned_rate(double period, double rate) {
  if (!(period > 0) || !(rate > 0)) return rate;
  return double(fg_presents_per_frame(period, rate)) / period;
}

double fg_present_interval(int n, double period, double refresh) {
  if (refresh > 0) return 1.0 / refresh;
  if (n <= 0) return period > 0 ? period : 0;
  if (!(period > 0)) return 0;
  // The n generated frames and the real one share the period evenly: n = 1 at 1/30 s gives 1/60 s.
  return period / double(n + 1);
}

int fg_plan_generated_count(int cap, double period, double rate, double real_cost, double gen_cost, double share) {
  if (!(period > 0) || !(rate > 0) || cap <= 0) return 0;
  const double k = std::floor(period * rate + 0.5);
  if (!(k > 1)) return 0;
  const double budget = period * share;
  const double spare = real_cost > 0 ? budget - real_cost : budget;
  if (!(spare > 0)) return 0;
  // Without a measured cost at most one frame is planned, which gives the caller something to
  // measure.
  if (gen_cost <= 0) return spare >= budget / 3 ? 1 : 0;
  // Bounded in floating point before it becomes an int: a tiny cost must not overflow it.
  double fit = std::floor(spare / gen_cost);
  if (!(fit > 0)) fit = 0;
  // The smallest limit wins: cap 3, k = 4, 20 ms spare and 8 ms per frame give 2.
  double n = double(cap);
  if (k - 1 < n) n = k - 1;
  if (fit < n) n = fit;
  return int(n);
}

double fg_phase_at(uint64_t elapsed_ns, uint64_t lead_ns, uint64_t period_ns) {
  if (period_ns == 0) return 0;
  const double phase = (double(elapsed_ns) + double(lead_ns)) / double(period_ns);
  return phase < 0.985 ? phase : 0;
}

uint64_t fg_next_deadline(uint64_t deadline_ns, uint64_t now_ns, uint64_t interval_ns) {
  // A deadline missed by less than half an interval keeps its grid: with 10 ms steps, 100 seen at
  // 103 gives 110, but at 106 it restarts at 116.
  if (deadline_ns != 0 && deadline_ns <= now_ns && now_ns - deadline_ns < interval_ns / 2)
    return deadline_ns + interval_ns;
  return now_ns + interval_ns;
}

// ---- Breaker ----

void fg_init_pacing(FgBreaker* b, double initial_hold, double max_hold, double regrace) {
  b->next = b->last_end = kNever;
  b->hold = 0;
  b->initial_hold = initial_hold, b->max_hold = max_hold, b->regrace = regrace;
  b->trips = 0;
  b->last_trip = nullptr;
}

void fg_pacing_hold(FgBreaker* b, const char* reason, double now) {
  ++b->trips;
  b->last_trip = reason;
  // A trip during a running hold is counted but does not lengthen it.
  if (b->next > now) return;
  if (b->hold > 0 && now - b->last_end <= b->regrace)
    b->hold = std::fmin(b->max_hold, 2 * b->hold);
  else
    b->hold = b->initial_hold;
  b->next = b->last_end = now + b->hold;
}

bool fg_pacing_due(const FgBreaker* b, double now) { return now >= b->next; }

// ---- Generated-frame cost ----

void fg_init_stats(FgCostStats* s, double backoff_base, double backoff_max) {
  *s = FgCostStats{};
  s->over_since = -1;
  s->backoff = s->backoff_base = backoff_base;
  s->backoff_max = backoff_max;
}

void fg_skip_cost_samples(FgCostStats* s, int n) {
  // Takes the larger count; requests do not add up.
  if (s->skip_left < n) s->skip_left = n;
}

void fg_note_peak(FgCostStats* s, int level) {
  if (level > s->clamp_outliers) s->clamp_outliers = level;
}

void fg_note_cost(FgCostStats* s, double cost, double budget) {
  if (!(cost > 0)) return;
  if (s->skip_left > 0) {
    ++s->gen_cold;
    --s->skip_left;
    return;
  }
  ++s->gen_samples;
  if (s->probing) {
    s->probing = 0;
    // A probe replaces the average, since the old value may be what kept generation off.
    s->ema = cost;
    if (!(budget > 0)) {
      s->backoff = s->backoff_base;
      s->over_since = -1;
    } else if (cost > budget) {
      s->backoff = std::fmin(s->backoff_max, 2 * s->backoff);
    } else {
      s->backoff = s->backoff_base;
      s->over_since = -1;
    }
    return;
  }
  if (s->ema <= 0) {
    s->ema = cost;
  } else {
    // With an average of 2 ms, a 20 ms sample counts as 8 and moves it only to 3.2 ms.
    if (s->clamp_outliers && cost > 4 * s->ema) cost = 4 * s->ema;
    s->ema = 0.8 * s->ema + 0.2 * cost;
  }
  if (!(budget > 0) || budget >= s->ema) s->over_since = -1;
}

// After a full backoff over budget this returns 0, meaning no known cost, so that a frame can be
// tried. If no sample arrives within another backoff, the probe is dropped and the wait restarts.
double fg_cost_estimate(FgCostStats* s, double now, double budget) {
  if (!(s->ema > 0)) return 0;
  if (s->probing) {
    if (now - s->probe_at < s->backoff) return s->ema;
    s->probing = 0;
    s->over_since = now;
  }
  if (budget > 0 && s->ema > budget) {
    if (s->over_since < 0) {
      s->over_since = now;
      return s->ema;
    }
    if (now - s->over_since >= s->backoff) {
      ++s->gen_probes;
      s->probing = 1;
      s->over_since = s->probe_at = now;
      return 0;
    }
    return s->ema;
  }
  s->over_since = -1;
  return s->ema;
}

// ---- Ceiling ----

void fg_init_window(FgCeiling* c, int top, double step_s) {
  c->ceiling = c->top = top;
  c->last_step = kNever;
  c->step_s = step_s;
}

void fg_lower_ceiling(FgCeiling* c, int n, double now) {
  if (n <= 0) return;
  // Values 1 and 2 both give 1, so generation is never lowered to nothing here.
  const int most = (n > 2 ? n : 2) - 1;
  if (c->ceiling > most) c->ceiling = most;
  c->last_step = now;
}

int fg_window_advance(FgCeiling* c, double now) {
  while (c->ceiling < c->top && now - c->last_step >= c->step_s) {
    ++c->ceiling;
    // With no earlier step the elapsed time is enormous and would raise the ceiling to the top at
    // once, so one level is given and the clock starts.
    if (c->last_step == kNever) {
      c->last_step = now;
      break;
    }
    // Advancing by whole steps keeps the remainder: 12 s at 5 s per step gives two levels and
    // carries 2 s over.
    c->last_step += c->step_s;
  }
  return c->ceiling;
}

// ---- Guest cadence ----

bool fg_cadence_late(FgCadence* c, double now, double interval, double tolerance) {
  if (!(interval > 0)) return false;
  if (!c->primed) {
    c->primed = 1;
    c->expected = now + interval;
    return false;
  }
  const double d = c->expected;
  const bool late = now > d + tolerance;
  // Small jitter stays on the expected grid; a late frame, or one over an interval early, restarts
  // it from now.
  c->expected = late || now < d - interval ? now + interval : d + interval;
  return late;
}
