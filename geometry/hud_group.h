#pragma once
// HUD element grouping: the 2D elements of a frame that lie close together or share a kind key
// are joined into groups, and each group gets one screen anchor (left edge, centre or right edge)
// from the horizontal position of the whole group, so the squash keeps a HUD block together.
#include <cstdint>

struct HudRect {
  int32_t key;          // kind of element; equal keys attract
  int32_t x, w;         // horizontal extent
  int32_t top, height;  // vertical extent
  int32_t anchor;       // out: anchor x of the element's group
  int32_t root;         // out: index of the group's representative element
};

// Nothing happens for a null array, n = 0 or width <= 0. all_centre: every element anchors at
// width / 2 alone. use_centre: a group anchors at its own centre instead of at the edge or middle
// of the third its centre falls in.
void hud_group_anchor(HudRect* rects, int n, int width, bool all_centre, bool use_centre);
