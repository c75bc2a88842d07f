#pragma once
// Which frames of a rollback match reach the screen. A re-run tick (at or below the last tick
// shown: a replay's, or a live tick played before, after a realign or an episode that ended short
// of the ticks played) is a picture of the past: it is held, except that a long catch-up (25
// frames or more of it left) shows one of its frames at most every 150 ms, so the player sees it
// move. A frame beyond the last tick shown is new and shown, unless media plays (media frames are
// shown only live). Held frames re-present the last picture.
#include <cstdint>

struct RbCatchupThrottle {
  uint32_t last_tick = 0;     // the tick presented last outside re-runs, or the highest since (0 none)
  uint64_t last_live_ms = 0;  // the last present of a live picture (0 none)
  uint32_t line_tick = 0;     // the tick of the last catch-up line (0 none)
};

enum class RbCatchupChoice { Present, PresentCatchup, Hold };

// One frame: `t` the match tick the frame shows, `replaying` whether the frame re-runs a tick,
// `media` whether media plays, `frontier_rem` the frames left to the replay's target.
// PresentCatchup asks for the "rb catchup" line (once per tick: `*line` says whether now).
RbCatchupChoice rb_catchup_decide(RbCatchupThrottle* s, uint32_t t, bool replaying, bool media,
                                  uint32_t frontier_rem, uint64_t now_ms, bool* line);

// The match's throttle, for the present step: true when this frame is to be held. Prints the
// catch-up line and counts the choices.
bool rb_catchup_hold_frame();
struct RbCatchupCounts {
  uint64_t presents, catchups, holds;
};
RbCatchupCounts rb_catchup_counts();
