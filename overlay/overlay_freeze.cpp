#include "overlay/overlay_freeze.h"

namespace {
int s_freeze;
}

void set_overlay_freeze(int flag) { s_freeze = flag ? 1 : 0; }
int get_overlay_freeze() { return s_freeze; }
