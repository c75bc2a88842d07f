/*
 * Holds overlay loads back while the flag is set or the installed query, asked anew each time,
 * answers nonzero.
 */
#include "overlay/overlay_freeze.h"

namespace {
int s_freeze;
OverlayReplayQuery s_replaying;
}

void set_overlay_freeze(int flag) { s_freeze = flag ? 1 : 0; }
int get_overlay_freeze() { return s_freeze; }
void set_overlay_replay_query(OverlayReplayQuery query) { s_replaying = query; }
bool overlay_loads_held() { return s_freeze || (s_replaying && s_replaying()); }
