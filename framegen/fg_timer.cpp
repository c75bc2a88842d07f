// The generated-frame timer's steps.
#include "framegen/fg_timer.h"

#include <atomic>
#include <cmath>

#include "framegen/fg_cadence.h"

// fg_plan_start fills a plan it is handed, whereas fg_timer steps this one.
FgPlan g_fg_plan;
FgTimerStats g_fg_timer_stats;
FgTimerHost g_fg_timer_host;

namespace {

// The test against this is inclusive, so a present exactly half a second old is no longer recent.
constexpr uint64_t kRecentPresentNs = 499999999;

uint64_t frames_now() { return g_fg_timer_host.frames_received ? g_fg_timer_host.frames_received() : 0; }

// The plan is marked ended before the host is told, so plan_ended already sees planned as 0.
uint64_t end_plan(FgPlan& p) {
  p.planned = 0;
  if (g_fg_timer_host.plan_ended) g_fg_timer_host.plan_ended();
  return 0;
}

}  // namespace

// last_present is left alone, so the recent-present test in fg_timer can look back past the start
// of a plan.
void fg_plan_start(FgPlan* p, int count, uint64_t t0, uint64_t period, uint64_t interval, uint64_t frames,
                   int base_is_older, int forced) {
  p->planned = count > 0 ? 1 : 0;
  p->next_frame = 1;
  p->count = count;
  p->t0 = t0;
  p->period = period;
  p->interval = interval;
  // With t0 1000 and interval 100, an old deadline of 1040 is kept, while 1200 falls back to 1000.
  if (!(p->deadline >= t0 && p->deadline <= t0 + interval)) p->deadline = t0;
  p->frames_at_plan = frames;
  p->base_is_older = base_is_older;
  p->forced = forced;
}

uint64_t fg_timer(void*, uint64_t now) {
  FgPlan& p = g_fg_plan;
  FgTimerStats& s = g_fg_timer_stats;
  if (!p.planned) return 0;
  if (!p.forced) {
    const uint64_t frames = frames_now();
    const int backlog = g_fg_timer_host.backlog ? g_fg_timer_host.backlog() : 0;
    const bool unchanged = frames == p.frames_at_plan;
    if (backlog <= 0 && !unchanged) {
      // Once next_frame is count + 1 everything planned has had its turn, so ending then cuts
      // nothing short.
      if (p.next_frame <= p.count) ++s.cut_short, ++s.end_new_frame;
      p.frames_at_plan = frames;
      return end_plan(p);
    }
    if (backlog >= 1) {
      // The check that now is not before last_present keeps the unsigned subtraction from
      // wrapping.
      if (unchanged && backlog != 1 && p.last_present && now >= p.last_present &&
          now - p.last_present <= kRecentPresentNs) {
        ++s.queued_after_present;
        if (g_fg_timer_host.lower_ceiling) g_fg_timer_host.lower_ceiling(p.count, now);
      }
      if (p.next_frame <= p.count) {
        ++s.cut_short;
        if (unchanged)
          ++s.end_backlog;
        else
          ++s.end_new_frame;
      }
      p.frames_at_plan = frames;
      return end_plan(p);
    }
  }
  if (now < p.deadline) return p.deadline;
  // The plan ends one step after its last frame, when the deadline returned for that frame comes
  // due.
  if (p.next_frame > p.count) return end_plan(p);
  double phase = fg_phase_at(now - p.t0, p.interval, p.period);
  // A forced plan shows every frame it planned (as it runs on past new real frames): one that is
  // late is drawn at its own place in the cycle.
  if (phase == 0 && p.forced) phase = double(p.next_frame) / double(p.count + 1);
  if (phase == 0) {
    ++s.cut_short, ++s.end_phase;
    return end_plan(p);
  }
  ++s.renders;
  if (g_fg_timer_host.draw_present && g_fg_timer_host.draw_present(&p, phase, now)) {
    std::atomic_ref<uint64_t>(s.presented).fetch_add(1, std::memory_order_relaxed);
    p.last_present = now;
  }
  // This advances even when nothing was presented, so a failed draw is not retried.
  ++p.next_frame;
  p.deadline = fg_next_deadline(p.deadline, now, p.interval);
  return p.deadline;
}

int fg_redraw_coordinate(float relative, int origin, int32_t* rounded, int* exact) {
  if (!std::isfinite(relative)) return 0;
  const double v = double(relative) + origin;
  if (!(v >= -32767.0 && v <= 32767.0)) return 0;
  // Halves round upwards: 2.5 gives 3 and -2.5 gives -2.
  const double r = std::floor(v + 0.5);
  *rounded = int32_t(r);
  *exact = r == v;
  return 1;
}
