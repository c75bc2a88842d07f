// Capture records: the word hash, the keys of drawing areas, and the list's growth.
#include <gtest/gtest.h>

#include "framegen/fg_capture.h"

namespace {

// Pins down how records get their keys and how the list holding them grows. Both keys follow from
// the drawing area, but the primitive key also mixes in the caller's value, so two different
// drawings in one area share a view key. The list is filled past its capacity, cleared for reuse,
// then released, in that order.
TEST(FgCapture, HashOfNoWordsKeepsTheBasisAndViewKeysFollowTheArea) {
  EXPECT_EQ(fg_hash_words(kFgHashBasis, nullptr, 0), 0x811C9DC5u);
  const uint32_t word = 0x61;  // one word: four bytes fed low first
  uint32_t h = kFgHashBasis;
  for (uint32_t b : {0x61u, 0u, 0u, 0u}) h = (h ^ b) * 16777619u;
  EXPECT_EQ(fg_hash_words(kFgHashBasis, &word, 1), h);

  const int32_t full[4] = {0, 0, 320, 240}, left[4] = {0, 0, 160, 240};
  FgCaptureRecord a{}, b{}, c{};
  fg_key_record(&a, 0x1234, full);
  fg_key_record(&b, 0x9999, full);
  fg_key_record(&c, 0x1234, left);
  EXPECT_EQ(a.view_key, 0xFB274F7Au);
  EXPECT_EQ(b.view_key, a.view_key) << "whatever is drawn";
  EXPECT_NE(a.prim_key, b.prim_key);
  EXPECT_NE(c.view_key, a.view_key) << "split-screen views are told apart by their areas";
  EXPECT_EQ(a.view_rect[2], 320.0f);
  const uint32_t words[4] = {0, 0, 320, 240};
  EXPECT_EQ(a.prim_key, fg_hash_words(0x1234, words, 4));
}

TEST(FgCapture, GrowsTo1024ThenDoublesAndClearingKeepsTheArray) {
  FgCaptureList list{};
  FgCaptureRecord r{};
  for (uint32_t i = 0; i < 1024; ++i) {
    r.op_index = i;
    ASSERT_EQ(fg_capture_append(&list, &r), 1);
  }
  EXPECT_EQ(list.capacity, 1024u);
  // The array is full at 1024 records, so this append must double it and carry the old records
  // over; op_index 1023 is read back below to show that.
  ASSERT_EQ(fg_capture_append(&list, &r), 1);
  EXPECT_EQ(list.capacity, 2048u) << "the 1025th record";
  EXPECT_EQ(list.count, 1025u);
  EXPECT_EQ(list.records[1023].op_index, 1023u);
  const FgCaptureRecord* array = list.records;
  fg_clear_capture(&list);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.records, array);
  fg_release_capture(&list);
  EXPECT_EQ(list.records, nullptr);
  EXPECT_EQ(list.capacity, 0u);
}

}  // namespace
