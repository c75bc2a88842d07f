#include "netplay/tvo/snapshot_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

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

namespace {

// A machine-sized image whose page p holds `base + p` except in the pages listed in `changed`,
// which hold the tick; its size is not a whole number of pages.
constexpr size_t kPage = kSnapPageBytes;
constexpr size_t kImage = 64 * kPage + 100;
std::vector<uint8_t> image(uint32_t tick, std::initializer_list<size_t> changed) {
  std::vector<uint8_t> v(kImage);
  for (size_t p = 0; p * kPage < kImage; ++p) {
    uint8_t fill = uint8_t(p);
    for (size_t c : changed)
      if (c == p) fill = uint8_t(0x80 + tick);
    std::memset(v.data() + p * kPage, fill, std::min<size_t>(kPage, kImage - p * kPage));
  }
  return v;
}
void* copy_of(const std::vector<uint8_t>& v) {
  void* b = std::malloc(v.size());
  std::memcpy(b, v.data(), v.size());
  return b;
}

// Page sharing: every snapshot reads back byte for byte (whole or put together from pages), the
// older ones take only their changed pages, and dropping, evicting or replacing one leaves the
// pages the others share intact.
TEST(SnapshotTable, SharedPagesReadBackAndSurviveDropsAndEviction) {
  SnapshotTable* t = snap_table_create(5);
  snap_table_share_pages(t, 2);
  std::map<uint32_t, std::vector<uint8_t>> want;
  const auto store = [&](uint32_t tick, std::initializer_list<size_t> changed) {
    want[tick] = image(tick, changed);
    ASSERT_TRUE(snap_table_store(t, tick, copy_of(want[tick]), kImage));
  };
  const auto check = [&] {
    for (const auto& [tick, bytes] : want) {
      uint64_t size = 0;
      const auto* b = static_cast<const uint8_t*>(snap_table_find(t, tick, &size));
      ASSERT_NE(b, nullptr) << tick;
      ASSERT_EQ(size, kImage) << tick;
      EXPECT_EQ(std::memcmp(b, bytes.data(), kImage), 0) << "tick " << tick;
    }
  };
  store(10, {});
  store(11, {3});
  store(12, {3, 64});  // the short last page
  store(13, {5});
  store(14, {});
  check();
  // Three paged (10, 11, 12) with 65 + 1 + 2 distinct pages, two whole.
  const uint64_t pointers = 3 * 65 * sizeof(void*);
  EXPECT_EQ(snap_table_bytes(t), (65 + 3) * kPage - (kPage - 100) * 2 + pointers + 2 * kImage + kImage);
  ASSERT_TRUE(snap_table_drop(t, 11));
  want.erase(11);
  check();
  store(12, {7});  // replaced in place while paged
  store(15, {});
  store(16, {1});  // full: 10 goes
  want.erase(10);
  EXPECT_FALSE(snap_table_has(t, 10));
  check();
  EXPECT_EQ(snap_table_drop_after(t, 13), 3u);
  for (uint32_t tick : {14u, 15u, 16u}) want.erase(tick);
  check();
  snap_table_clear(t);
  EXPECT_EQ(snap_table_bytes(t), kImage) << "only the find buffer is left";
  snap_table_free(t);
}

// A snapshot written in pieces of any size goes straight into pages: it reads back byte for byte,
// takes only the pages that differ from the newest snapshot below its tick, replaces its tick in
// place, and a writer abandoned or failed leaves the table as it was.
TEST(SnapshotTable, ASnapshotWrittenInPiecesSharesTheUnchangedPagesOfTheOneBefore) {
  SnapshotTable* t = snap_table_create(4);
  EXPECT_EQ(snap_table_write_begin(t, 1), nullptr) << "page sharing off";
  snap_table_share_pages(t, 1);
  const auto write = [&](uint32_t tick, const std::vector<uint8_t>& bytes, size_t piece) {
    SnapWriter* w = snap_table_write_begin(t, tick);
    if (!w) return false;
    for (size_t at = 0; at < bytes.size(); at += piece)
      if (!snap_writer_append(w, bytes.data() + at, std::min(piece, bytes.size() - at))) break;
    return snap_table_write_end(t, w);
  };
  const auto reads_back = [&](uint32_t tick, const std::vector<uint8_t>& bytes) {
    uint64_t size = 0;
    const auto* b = static_cast<const uint8_t*>(snap_table_find(t, tick, &size));
    return b && size == bytes.size() && std::memcmp(b, bytes.data(), size) == 0;
  };
  const std::vector<uint8_t> a = image(10, {}), b = image(11, {2, 64}), c = image(12, {5});
  ASSERT_TRUE(write(10, a, 7));             // pieces that straddle every page boundary
  const uint64_t first = snap_table_bytes(t);
  ASSERT_TRUE(write(11, b, 3 * kPage + 1));  // whole pages straight from the caller's bytes
  EXPECT_EQ(snap_table_bytes(t) - first, kPage + 100 + 65 * sizeof(void*)) << "only the two changed pages";
  ASSERT_TRUE(write(12, c, kImage));
  EXPECT_TRUE(reads_back(10, a));
  EXPECT_TRUE(reads_back(11, b));
  EXPECT_TRUE(reads_back(12, c));
  ASSERT_TRUE(write(11, c, kPage));  // in place
  EXPECT_EQ(snap_table_count(t), 3u);
  EXPECT_TRUE(reads_back(11, c));
  ASSERT_TRUE(snap_table_drop(t, 10));
  EXPECT_TRUE(reads_back(11, c)) << "a page the dropped snapshot shared stays";
  const uint64_t before = snap_table_bytes(t);
  SnapWriter* w = snap_table_write_begin(t, 13);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(snap_writer_append(w, b.data(), b.size()));
  snap_writer_abandon(w);
  EXPECT_FALSE(snap_table_has(t, 13));
  EXPECT_EQ(snap_table_bytes(t), before);
  w = snap_table_write_begin(t, 14);
  EXPECT_FALSE(snap_table_write_end(t, w)) << "nothing written";
  EXPECT_EQ(snap_table_bytes(t), before);
  snap_table_free(t);
}

// A held snapshot (the pin) shares the table's pages: holding copies nothing, it reads back after
// its tick was dropped or evicted, and freeing it gives back only the pages no snapshot shares.
TEST(SnapshotTable, AHeldSnapshotSharesItsPagesAndOutlivesItsTick) {
  SnapshotTable* t = snap_table_create(2);
  snap_table_share_pages(t, 1);
  const std::vector<uint8_t> a = image(1, {}), b = image(2, {4}), c = image(3, {6});
  for (const auto& [tick, bytes] : {std::pair{1u, &a}, std::pair{2u, &b}}) {
    SnapWriter* w = snap_table_write_begin(t, tick);
    ASSERT_TRUE(snap_writer_append(w, bytes->data(), bytes->size()));
    ASSERT_TRUE(snap_table_write_end(t, w));
  }
  EXPECT_EQ(snap_table_hold(t, 9), nullptr);
  const uint64_t before = snap_table_bytes(t);
  SnapHeld* h = snap_table_hold(t, 2);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(snap_held_size(h), kImage);
  EXPECT_EQ(snap_table_bytes(t), before) << "nothing copied";
  ASSERT_TRUE(snap_table_drop(t, 2));
  SnapWriter* w = snap_table_write_begin(t, 3);
  ASSERT_TRUE(snap_writer_append(w, c.data(), c.size()));
  ASSERT_TRUE(snap_table_write_end(t, w));
  ASSERT_TRUE(snap_table_store(t, 4, copy_of(c), kImage));  // full: 1 goes
  uint64_t size = 0;
  const auto* bytes = static_cast<const uint8_t*>(snap_held_bytes(t, h, &size));
  ASSERT_NE(bytes, nullptr);
  ASSERT_EQ(size, kImage);
  EXPECT_EQ(std::memcmp(bytes, b.data(), kImage), 0);
  const uint64_t held = snap_table_bytes(t);
  snap_held_free(t, h);
  // Freed: its own page 4, and page 6, which it shared with the evicted tick 1 alone (tick 3 has
  // its own page 6 and shares tick 1's page 4).
  EXPECT_EQ(held - snap_table_bytes(t), 2 * kPage);
  snap_table_free(t);
}

}  // namespace
