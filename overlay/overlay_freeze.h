#pragma once
// The overlay freeze: while it is set no shard library is loaded (neither lazily nor by a rescan of
// the cache), so a stretch of guest code that is run twice meets the same native code both times.
// The rollback self-check sets it for its window.
void set_overlay_freeze(int flag);
int get_overlay_freeze();

// The same holds while a rollback match re-runs ticks: the match installs this question when it
// starts and clears it when it ends (null, the default, answers no).
using OverlayReplayQuery = int (*)();
void set_overlay_replay_query(OverlayReplayQuery query);

// True while nothing may load: the freeze is set or the match is re-running ticks.
bool overlay_loads_held();
