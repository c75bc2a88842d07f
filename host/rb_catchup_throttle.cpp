// The rollback catch-up throttle and its use by the present step.
#include "host/rb_catchup_throttle.h"

#include <SDL3/SDL.h>

#include <cstdio>

#include "netplay/netplay_match.h"
#include "netplay/rb_host.h"
#include "netplay/tvo/rb_session.h"

namespace {
constexpr uint32_t kCatchupFrames = 25;  // frames left below which a catch-up shows nothing
constexpr uint64_t kCatchupGapMs = 150;  // the least time between two catch-up pictures

RbCatchupThrottle s_throttle;
RbCatchupCounts s_counts{};
}  // namespace

RbCatchupChoice rb_catchup_decide(RbCatchupThrottle* s, uint32_t t, bool replaying, bool media,
                                  uint32_t frontier_rem, uint64_t now_ms, bool* line) {
  if (line) *line = false;
  const bool valid = t != 0 && t != 0xFFFFFFFFu;
  const bool seen = !valid || t <= s->last_tick;
  RbCatchupChoice choice = RbCatchupChoice::Present;
  if (replaying && seen) {
    if (media || frontier_rem < kCatchupFrames || (s->last_live_ms && now_ms - s->last_live_ms < kCatchupGapMs))
      return RbCatchupChoice::Hold;
    choice = RbCatchupChoice::PresentCatchup;
    if (line && t != s->line_tick) {
      *line = true;
      s->line_tick = t;
    }
  } else if (replaying && media) {
    return RbCatchupChoice::Hold;
  }
  s->last_live_ms = now_ms ? now_ms : 1;
  // A live frame is the match's own tick (lower after a load or in a new match); a replay only
  // moves it on.
  if (valid && (!replaying || t > s->last_tick)) s->last_tick = t;
  return choice;
}

bool rb_catchup_hold_frame() {
  if (!netplay_active() || !netplay_rollback_active()) return false;
  const uint32_t t = netplay_picture_tick();
  // Live ticks played before (a realign took them back, or an episode ended short of them) are
  // re-runs as a replay's are: their pictures are the past.
  const bool replaying = netplay_rerunning() != 0;
  const uint32_t target = netplay_replaying() ? rb_episode_target() : 0;
  const uint32_t rem = target > t ? target - t : 0;
  bool line = false;
  const RbCatchupChoice c = rb_catchup_decide(&s_throttle, t, replaying, replaying && rb_media_active(), rem,
                                              SDL_GetTicks(), &line);
  if (line) {
    std::printf("corvael: rb catchup frontier_rem=%u sim=%u target=%u present=live\n", rem, t, target);
    std::fflush(stdout);
  }
  if (c == RbCatchupChoice::Hold) {
    ++s_counts.holds;
    return true;
  }
  ++(c == RbCatchupChoice::Present ? s_counts.presents : s_counts.catchups);
  return false;
}

RbCatchupCounts rb_catchup_counts() { return s_counts; }
