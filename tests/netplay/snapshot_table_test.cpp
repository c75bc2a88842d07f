#include "netplay/tvo/snapshot_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

namespace {

void* blob_of(uint8_t value, size_t size = 16) {
  void* b = std::malloc(size);
  std::memset(b, value, size);
  return b;
}

SnapshotTable* full_table_10_20_30() {
  SnapshotTable* t = snap_table_create(3);
  for (uint32_t tick : {10u, 20u, 30u}) EXPECT_TRUE(snap_table_store(t, tick, blob_of(1), 16));
  return t;
}

bool in_set(void* ctx, uint32_t tick) {
  return static_cast<std::set<uint32_t>*>(ctx)->count(tick) != 0;
}

TEST(SnapshotTable, CapacityIsClamped) {
  struct Case {
    uint32_t asked, got;
  } cases[] = {{0, 40}, {1, 1}, {512, 512}, {1000, 512}};
  for (const Case& c : cases) {
    SnapshotTable* t = snap_table_create(c.asked);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(snap_table_capacity(t), c.got) << c.asked;
    snap_table_free(t);
  }
  EXPECT_EQ(snap_table_capacity(nullptr), 0u);
  EXPECT_EQ(snap_table_count(nullptr), 0u);
  snap_table_free(nullptr);
}

TEST(SnapshotTable, SameTickReplacesInPlace) {
  SnapshotTable* t = snap_table_create(4);
  ASSERT_TRUE(snap_table_store(t, 7, blob_of(1), 16));
  ASSERT_TRUE(snap_table_store(t, 7, blob_of(2, 32), 32));  // the first blob is freed (ASan)
  EXPECT_EQ(snap_table_count(t), 1u);
  uint64_t size = 0;
  const auto* b = static_cast<const uint8_t*>(snap_table_find(t, 7, &size));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(snap_table_find(t, 8, &size), nullptr);
  EXPECT_EQ(size, 0u);
  snap_table_free(t);
}

TEST(SnapshotTable, FullTableEvictsLowestUnprotected) {
  {
    SnapshotTable* t = full_table_10_20_30();
    ASSERT_TRUE(snap_table_store(t, 5, blob_of(5), 16));  // 5 is older, yet 10 goes
    EXPECT_FALSE(snap_table_has(t, 10));
    EXPECT_TRUE(snap_table_has(t, 5));
    EXPECT_EQ(snap_table_count(t), 3u);
    snap_table_free(t);
  }
  {
    std::set<uint32_t> keep{10};
    SnapshotTable* t = full_table_10_20_30();
    ASSERT_TRUE(snap_table_store(t, 40, blob_of(4), 16, in_set, &keep));
    EXPECT_TRUE(snap_table_has(t, 10));
    EXPECT_FALSE(snap_table_has(t, 20));
    EXPECT_EQ(snap_table_lowest_tick(t), 10u);
    EXPECT_EQ(snap_table_highest_tick(t), 40u);
    snap_table_free(t);
  }
  {
    // Everything protected: refused, and the blob stays ours to free.
    std::set<uint32_t> keep{10, 20, 30};
    SnapshotTable* t = full_table_10_20_30();
    void* b = blob_of(9);
    EXPECT_FALSE(snap_table_store(t, 40, b, 16, in_set, &keep));
    EXPECT_FALSE(snap_table_has(t, 40));
    EXPECT_EQ(snap_table_count(t), 3u);
    std::free(b);
    // A protected tick may still be replaced in place.
    EXPECT_TRUE(snap_table_store(t, 20, blob_of(2), 16, in_set, &keep));
    snap_table_free(t);
  }
}

TEST(SnapshotTable, RefusalsLeaveTheBlobWithTheCaller) {
  SnapshotTable* t = snap_table_create(2);
  void* b = blob_of(1);
  EXPECT_FALSE(snap_table_store(t, 1, b, 0));
  EXPECT_FALSE(snap_table_store(nullptr, 1, b, 16));
  EXPECT_FALSE(snap_table_store(t, 1, nullptr, 16));
  EXPECT_EQ(snap_table_count(t), 0u);
  std::free(b);  // still ours: ASan reports a double free otherwise
  snap_table_free(t);
}

TEST(SnapshotTable, DropsAndTickRange) {
  SnapshotTable* t = full_table_10_20_30();
  EXPECT_EQ(snap_table_drop_after(t, 20), 1u);
  EXPECT_FALSE(snap_table_has(t, 30));
  EXPECT_TRUE(snap_table_has(t, 20));
  EXPECT_TRUE(snap_table_drop(t, 10));
  EXPECT_FALSE(snap_table_drop(t, 10));
  EXPECT_EQ(snap_table_count(t), 1u);
  // The freed entries are reused before anything is evicted.
  ASSERT_TRUE(snap_table_store(t, 50, blob_of(5), 16));
  ASSERT_TRUE(snap_table_store(t, 60, blob_of(6), 16));
  EXPECT_EQ(snap_table_count(t), 3u);
  EXPECT_TRUE(snap_table_has(t, 20));
  snap_table_clear(t);
  EXPECT_EQ(snap_table_count(t), 0u);
  EXPECT_EQ(snap_table_lowest_tick(t), 0u);
  EXPECT_EQ(snap_table_highest_tick(t), 0u);
  // Ticks compare unsigned: the high tick is the highest.
  ASSERT_TRUE(snap_table_store(t, 0xFFFFFFF0u, blob_of(1), 16));
  ASSERT_TRUE(snap_table_store(t, 3, blob_of(1), 16));
  EXPECT_EQ(snap_table_highest_tick(t), 0xFFFFFFF0u);
  EXPECT_EQ(snap_table_lowest_tick(t), 3u);
  snap_table_free(t);
}

}  // namespace
