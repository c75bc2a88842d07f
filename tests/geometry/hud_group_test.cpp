// HUD element grouping: which elements join and where each group anchors.
#include <gtest/gtest.h>

#include <vector>

#include "geometry/hud_group.h"

namespace {

// The two trailing -1 values fill the result fields, root and anchor, so an element the call left
// alone can be recognised.
HudRect rect(int key, int x, int w, int top, int height) { return HudRect{key, x, w, top, height, -1, -1}; }

// Takes the vector by value because hud_group_anchor writes its results into the elements.
std::vector<int> roots(std::vector<HudRect> r, int width = 320, bool all_centre = false, bool use_centre = false) {
  hud_group_anchor(r.data(), static_cast<int>(r.size()), width, all_centre, use_centre);
  std::vector<int> out;
  for (const HudRect& e : r) out.push_back(e.root);
  return out;
}

TEST(HudGroup, JoinRules) {
  struct Case {
    const char* what;
    std::vector<HudRect> rects;
    std::vector<int> roots;
  };
  // A root is the index of the group's first element, not its key. Gaps run edge to edge: x 10
  // with width 20 ends at 30, so x 54 is 24 away. Consecutive means adjacent in the list: keys 1
  // and 2 stay apart with key 3 between them.
  const Case cases[] = {
      {"stacked 4 apart", {rect(1, 10, 20, 0, 10), rect(2, 15, 20, 14, 10)}, {0, 0}},
      {"stacked 5 apart, other keys", {rect(1, 10, 20, 0, 10), rect(2, 15, 20, 15, 10)}, {0, 1}},
      {"stacked far apart, same key", {rect(1, 10, 20, 0, 10), rect(1, 15, 20, 100, 10)}, {0, 0}},
      {"same key 24 apart", {rect(1, 10, 20, 0, 10), rect(1, 54, 20, 50, 10)}, {0, 0}},
      {"same key 25 apart", {rect(1, 10, 20, 0, 10), rect(1, 55, 20, 0, 10)}, {0, 1}},
      {"consecutive, 24 and 4 apart", {rect(1, 10, 20, 0, 10), rect(2, 54, 20, 14, 10)}, {0, 0}},
      {"consecutive, 24 and 5 apart", {rect(1, 10, 20, 0, 10), rect(2, 54, 20, 15, 10)}, {0, 1}},
      {"24 and 4 apart, not consecutive",
       {rect(1, 10, 20, 0, 10), rect(3, 200, 20, 100, 10), rect(2, 54, 20, 14, 10)},
       {0, 1, 2}},
      {"joined through a middle element",
       {rect(1, 0, 10, 0, 10), rect(2, 5, 10, 12, 10), rect(3, 12, 10, 24, 10)},
       {0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(roots(c.rects), c.roots) << c.what;
}

TEST(HudGroup, GroupsAnchorByTheThirdTheirCentreFallsIn) {
  struct Case {
    int width, left, right;
    bool use_centre;
    int anchor;
  };
  // With t = 3 * (left + right), the thirds split at 2W and 4W: for W = 320, 0..60 gives 180
  // (left), 100..220 gives 960 (middle) and 260..320 gives 1740 (right).
  const Case cases[] = {
      {320, 0, 60, false, 0},    {320, 260, 320, false, 320}, {320, 100, 220, false, 160},
      {300, 50, 150, false, 150},  // t = 600 = 2W: the middle
      {320, 100, 221, true, 160},  // own centre, truncated
  };
  for (const Case& c : cases) {
    // A group of two: a bar spanning left .. right and an element right below its left end.
    std::vector<HudRect> r = {rect(7, c.left, c.right - c.left, 0, 8), rect(8, c.left, 10, 8, 8)};
    hud_group_anchor(r.data(), 2, c.width, false, c.use_centre);
    EXPECT_EQ(r[0].anchor, c.anchor) << c.left << ".." << c.right << " in " << c.width;
    // The small element follows its group's extent: alone, 100..110 would give t = 630, below 640,
    // and anchor left.
    EXPECT_EQ(r[1].anchor, c.anchor);
    EXPECT_EQ(r[1].root, 0);
  }
}

TEST(HudGroup, AllCentreAndEmptyInput) {
  std::vector<HudRect> r = {rect(1, 0, 10, 0, 10), rect(1, 5, 10, 0, 10), rect(2, 300, 10, 0, 10)};
  hud_group_anchor(r.data(), 3, 321, true, false);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r[static_cast<size_t>(i)].anchor, 160);
    // Elements 0 and 1 share a key and overlap, yet all_centre leaves each as its own root.
    EXPECT_EQ(r[static_cast<size_t>(i)].root, i);
  }
  HudRect one = rect(1, 0, 10, 0, 10);
  hud_group_anchor(&one, 1, 0, false, false);
  EXPECT_EQ(one.root, -1) << "W = 0 leaves the input";
  // Passes by returning: a null array must not be read despite the count of 3.
  hud_group_anchor(nullptr, 3, 320, false, false);
}

}  // namespace
