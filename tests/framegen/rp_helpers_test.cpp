// Render-pass helpers: the phase lookup around a present, smoothing, budget, cache slots, view keys
// and the VRAM journal's last slot.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "framegen/fg_services.h"
#include "framegen/rp_helpers.h"

TEST(PassPhaseLookup, EntriesBlendsAndEnds) {
  // Phases are fractions of 65536 in ascending order: 16384 is 0.25, 32768 is 0.5, 49152 is 0.75.
  const int32_t phases[] = {16384, 32768, 49152};
  const struct {
    double x;
    int lo, hi;
    float blend;
  } cases[] = {
      {0.1, 0, 0, 0},      // before the first entry
      {0.25, 0, 0, 0},     // exactly an entry: no blend
      {0.375, 0, 1, 0.5f}, // halfway between two
      {0.5, 1, 1, 0},
      {0.2501, 0, 0, 0},   // within 1/256 of the lower entry
      {0.4999, 1, 1, 0},   // within 1/256 of the upper entry
      {0.9, 2, 2, 0},      // past the last
      {4.0, 2, 2, 0},
  };
  for (const auto& c : cases) {
    // No case expects -1, so a lookup that returns true without writing an output fails below.
    int lo = -1, hi = -1;
    float blend = -1;
    ASSERT_TRUE(pass_phase_lookup(phases, 3, 0, &lo, &hi, &blend, c.x)) << c.x;
    EXPECT_EQ(lo, c.lo) << c.x;
    EXPECT_EQ(hi, c.hi) << c.x;
    EXPECT_FLOAT_EQ(blend, c.blend) << c.x;
  }
  int lo = -1, hi = -1;
  float blend = -1;
  // A third argument of 1 turns blending off: 0.375 gave entries 0 and 1 at 0.5 above, and must
  // now give a single entry.
  ASSERT_TRUE(pass_phase_lookup(phases, 3, 1, &lo, &hi, &blend, 0.375));
  EXPECT_EQ(hi, lo);
  EXPECT_EQ(blend, 0);
  // 7 is no index into three entries, so a write to lo by one of the refused calls would show.
  lo = 7;
  EXPECT_FALSE(pass_phase_lookup(phases, 3, 0, &lo, &hi, &blend, 4.01));
  EXPECT_FALSE(pass_phase_lookup(phases, 3, 0, &lo, &hi, &blend, std::nan("")));
  EXPECT_FALSE(pass_phase_lookup(phases, 0, 0, &lo, &hi, &blend, 0.3));
  EXPECT_FALSE(pass_phase_lookup(nullptr, 3, 0, &lo, &hi, &blend, 0.3));
  EXPECT_EQ(lo, 7) << "outputs untouched on refusal";
}

TEST(PassHelpers, SmoothAndBudget) {
  EXPECT_DOUBLE_EQ(pass_smooth(0, 4), 4);
  // A sample moves the average by a quarter of the difference: 4 + (8 - 4) / 4 = 5. An average of
  // 0 takes the sample whole; a negative or infinite sample changes nothing.
  EXPECT_DOUBLE_EQ(pass_smooth(4, 8), 5);
  EXPECT_DOUBLE_EQ(pass_smooth(4, -1), 4);
  EXPECT_DOUBLE_EQ(pass_smooth(4, std::numeric_limits<double>::infinity()), 4);
  // (0.004 + 0.002) * 0.5 = 0.003. The third argument is a ceiling: below, 0.006 is cut to 0.001.
  EXPECT_DOUBLE_EQ(pass_budget(0.004, 0.002, 1, 0.5), 0.003);
  EXPECT_DOUBLE_EQ(pass_budget(-1, 0.002, 1, 2), 0.002) << "negative slack counts as 0, fraction capped";
  EXPECT_DOUBLE_EQ(pass_budget(0.004, 0.002, 0.001, 1), 0.001);
  EXPECT_EQ(pass_budget(0, 0, 1, 1), 0);
  EXPECT_EQ(pass_budget(1, 1, 0, 1), 0);
  EXPECT_EQ(pass_budget(1, 1, 1, 0), 0);
}

TEST(PassHelpers, SlotPicks) {
  const uint64_t stamps[4] = {50, 10, 10, 5};
  EXPECT_EQ(slot_pick_oldest(0b0110, stamps, 4), 1) << "lowest index on a tie";
  EXPECT_EQ(slot_pick_oldest(0b1111, stamps, 3), 1) << "count limits the search";
  EXPECT_EQ(slot_pick_oldest(0, stamps, 4), -1);
  EXPECT_EQ(slot_pick_oldest(0b1111, stamps, 0), -1);
  // Slots 2 and 3 are both free; the lower index wins although slot 3 has the older stamp.
  EXPECT_EQ(slot_pick_free(0, 0b0010, stamps, 4), 2);
  EXPECT_EQ(slot_pick_free(3, 0b0111, stamps, 4), 1) << "all busy: the oldest other than the excluded";
  EXPECT_EQ(slot_pick_free(-1, 0, stamps, 0), -1);
}

TEST(PassHelpers, ViewKeys) {
  // other_eye differs only in element 0, which a first argument of 1 leaves out of the comparison.
  const int32_t a[5] = {1, 2, 3, 4, 5}, same[5] = {1, 2, 3, 4, 5}, other_eye[5] = {9, 2, 3, 4, 5},
                other_frame[5] = {1, 2, 3, 4, 6};
  EXPECT_TRUE(view_key_match(0, a, same));
  EXPECT_FALSE(view_key_match(1, a, same));
  EXPECT_FALSE(view_key_match(0, a, other_eye));
  EXPECT_TRUE(view_key_match(1, a, other_eye));
  EXPECT_FALSE(view_key_match(0, a, other_frame));
  EXPECT_FALSE(view_key_match(1, a, other_frame));
}

TEST(PassJournal, SixtyFifthSaveFailsAndTheLastSlotIsTheSurface) {
  std::vector<uint16_t> vram(1024 * 512);
  for (size_t i = 0; i < vram.size(); ++i) vram[i] = uint16_t(i * 7);
  const std::vector<uint16_t> before = vram;
  PassJournalRows j{};
  const int pass[4] = {0, 0, 64, 64};
  for (int i = 0; i < 64; ++i) {
    // The rectangles are 4 wide and 10 apart, so none lies inside an earlier one and each needs
    // its own slot.
    int r[4] = {100 + i * 10, 300, 4, 4};
    ASSERT_EQ(pass_clip_rect(&j, pass, 1024, 512, 1, r), 1) << i;
    ASSERT_EQ(pass_save_rect(&j, r, vram.data()), i);
    // The 64th save widens to the whole surface, so later writes are covered although no slot is
    // left.
    if (i == 63) {
      EXPECT_EQ(j.rect[63][0], 0);
      EXPECT_EQ(j.rect[63][2], 1024);
      EXPECT_EQ(j.rect[63][3], 512);
    }
  }
  int r[4] = {900, 400, 4, 4};
  EXPECT_EQ(pass_save_rect(&j, r, vram.data()), -1);
  EXPECT_EQ(pass_clip_rect(&j, pass, 1024, 512, 1, r), 0) << "inside the whole-surface slot";
  // Overwriting every pixel proves that the restore rebuilds areas outside the small rectangles
  // too.
  for (auto& p : vram) p = 0xFFFF;
  pass_restore_rects(&j, vram.data());
  EXPECT_EQ(j.count, 0);
  EXPECT_EQ(vram, before);
  pass_free_rects(&j);
  EXPECT_EQ(j.rows[0], nullptr);
}
