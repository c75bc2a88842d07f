// The tick-keyed table of state images that rewind and rollback keep their snapshots in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "netplay/tvo/snapshot_table.h"

namespace {

// The block comes from malloc because a successful store hands it to the table, which frees it
// later; no test frees a stored blob itself.
uint8_t* blob(uint8_t fill) {
  auto* b = static_cast<uint8_t*>(std::malloc(16));
  std::memset(b, fill, 16);
  return b;
}

TEST(SnapshotTable, CapacityIsFortyWhenZeroAndAtMostFiveHundredTwelve) {
  struct {
    uint32_t asked, got;
  } cases[] = {{0, 40}, {1, 1}, {200, 200}, {512, 512}, {1000, 512}};
  for (const auto& c : cases) {
    SnapshotTable* t = snap_table_create(c.asked);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(snap_table_capacity(t), c.got) << c.asked;
    snap_table_free(t);
  }
  snap_table_free(nullptr);
  EXPECT_EQ(snap_table_count(nullptr), 0u);
}

TEST(SnapshotTable, SameTickReplacesAndAFullTableEvictsTheLowestTick) {
  SnapshotTable* t = snap_table_create(3);
  ASSERT_TRUE(snap_table_store(t, 7, blob(1), 16));
  ASSERT_TRUE(snap_table_store(t, 7, blob(2), 16));  // the first blob is freed (the leak checker sees it)
  EXPECT_EQ(snap_table_count(t), 1u);
  uint64_t size = 0;
  const auto* b = static_cast<const uint8_t*>(snap_table_find(t, 7, &size));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(size, 16u);
  // Clearing drops the entries but leaves the table usable, so the stores below start from empty
  // with room for 3.
  snap_table_clear(t);
  EXPECT_EQ(snap_table_count(t), 0u);

  for (uint32_t tick : {10u, 20u, 30u}) ASSERT_TRUE(snap_table_store(t, tick, blob(uint8_t(tick)), 16));
  // The victim is picked among the entries already held, before 5 counts: 10, 20, 30 becomes 5,
  // 20, 30.
  ASSERT_TRUE(snap_table_store(t, 5, blob(5), 16));  // older than all of them, yet 10 goes
  EXPECT_FALSE(snap_table_has(t, 10));
  EXPECT_TRUE(snap_table_has(t, 5));
  EXPECT_EQ(snap_table_count(t), 3u);
  EXPECT_EQ(snap_table_lowest_tick(t), 5u);
  EXPECT_EQ(snap_table_highest_tick(t), 30u);
  // A miss also resets the size, which still held 16 from the find of tick 7.
  EXPECT_EQ(snap_table_find(t, 10, &size), nullptr);
  EXPECT_EQ(size, 0u);
  snap_table_free(t);
}

TEST(SnapshotTable, DropAfterAndDropFreeOnlyTheirEntries) {
  SnapshotTable* t = snap_table_create(8);
  // An empty table answers 0 for both ends, the same as a lone entry at tick 0, so only the count
  // tells them apart.
  EXPECT_EQ(snap_table_lowest_tick(t), 0u);
  EXPECT_EQ(snap_table_highest_tick(t), 0u);
  for (uint32_t tick : {10u, 20u, 30u}) ASSERT_TRUE(snap_table_store(t, tick, blob(1), 16));
  // The bound is exclusive: 20 stays, 30 goes, and the result is the number of entries removed.
  EXPECT_EQ(snap_table_drop_after(t, 20), 1u);
  EXPECT_TRUE(snap_table_has(t, 20));
  EXPECT_FALSE(snap_table_has(t, 30));
  EXPECT_TRUE(snap_table_drop(t, 10));
  EXPECT_FALSE(snap_table_drop(t, 10));
  EXPECT_EQ(snap_table_count(t), 1u);
  // Freed entries are used again.
  for (uint32_t tick = 100; tick < 107; ++tick) ASSERT_TRUE(snap_table_store(t, tick, blob(1), 16));
  // Tick 20 plus seven new ones exactly fills the 8 places. Were the places of 10 and 30 lost, 20
  // would be evicted as the lowest.
  EXPECT_EQ(snap_table_count(t), 8u);
  EXPECT_TRUE(snap_table_has(t, 20));
  snap_table_free(t);
}

TEST(SnapshotTable, RefusedBlobsStayTheCallers) {
  SnapshotTable* t = snap_table_create(2);
  uint8_t* b = blob(9);
  // A false result leaves ownership with the caller, so the same block can be offered again and is
  // freed once below.
  EXPECT_FALSE(snap_table_store(t, 1, b, 0));
  EXPECT_FALSE(snap_table_store(nullptr, 1, b, 16));
  EXPECT_FALSE(snap_table_store(t, 1, nullptr, 16));
  EXPECT_EQ(b[0], 9);  // still ours, still readable
  std::free(b);
  EXPECT_EQ(snap_table_count(t), 0u);
  snap_table_free(t);
}

}  // namespace
