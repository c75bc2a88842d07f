#pragma once
// The overlay freeze: while it is set no shard library is loaded (neither lazily nor by a rescan of
// the cache), so a stretch of guest code that is run twice meets the same native code both times.
// The rollback self-check sets it for its window.
void set_overlay_freeze(int flag);
int get_overlay_freeze();
