#include "netplay/tvo/snapshot_table.h"

#include <cstdlib>
#include <ctime>

namespace {

constexpr uint32_t kDefaultCapacity = 40;
constexpr uint32_t kMaxCapacity = 512;

void release(SnapshotEntry& e) {
  std::free(e.blob);
  e = SnapshotEntry{};
}

int find_index(const SnapshotTable* t, uint32_t tick) {
  if (!t) return -1;
  for (uint32_t i = 0; i < t->capacity; ++i)
    if (t->entries[i].in_use && t->entries[i].tick == tick) return static_cast<int>(i);
  return -1;
}

}  // namespace

SnapshotTable* snap_table_create(uint32_t capacity) {
  if (capacity == 0) capacity = kDefaultCapacity;
  if (capacity > kMaxCapacity) capacity = kMaxCapacity;
  auto* t = static_cast<SnapshotTable*>(std::calloc(1, sizeof(SnapshotTable)));
  if (!t) return nullptr;
  t->entries = static_cast<SnapshotEntry*>(std::calloc(capacity, sizeof(SnapshotEntry)));
  if (!t->entries) {
    std::free(t);
    return nullptr;
  }
  t->capacity = capacity;
  return t;
}

void snap_table_free(SnapshotTable* t) {
  if (!t) return;
  snap_table_clear(t);
  std::free(t->entries);
  std::free(t);
}

void snap_table_clear(SnapshotTable* t) {
  if (!t) return;
  for (uint32_t i = 0; i < t->capacity; ++i) release(t->entries[i]);
  t->used = 0;
  t->cursor = 0;
}

uint32_t snap_table_capacity(const SnapshotTable* t) { return t ? t->capacity : 0; }
uint32_t snap_table_count(const SnapshotTable* t) { return t ? t->used : 0; }
bool snap_table_has(const SnapshotTable* t, uint32_t tick) { return find_index(t, tick) >= 0; }

bool snap_table_store(SnapshotTable* t, uint32_t tick, void* blob, uint64_t size,
                      SnapProtectFn protect, void* protect_ctx) {
  if (!t || !blob || size == 0) return false;
  const int same = find_index(t, tick);
  if (same >= 0) {
    SnapshotEntry& e = t->entries[same];
    std::free(e.blob);
    e.blob = blob;
    e.size = size;
    return true;
  }
  if (t->used < t->capacity) {
    for (uint32_t n = 0; n < t->capacity; ++n) {
      const uint32_t i = (t->cursor + n) % t->capacity;
      SnapshotEntry& e = t->entries[i];
      if (e.in_use) continue;
      e = SnapshotEntry{1, tick, blob, size};
      t->used += 1;
      t->cursor = (i + 1) % t->capacity;
      return true;
    }
  }
  // Full: the lowest tick goes, unless the caller needs it kept (then the next lowest).
  int victim = -1;
  for (uint32_t i = 0; i < t->capacity; ++i) {
    const SnapshotEntry& e = t->entries[i];
    if (!e.in_use) continue;
    if (protect && protect(protect_ctx, e.tick)) continue;
    if (victim < 0 || e.tick < t->entries[victim].tick) victim = static_cast<int>(i);
  }
  if (victim < 0) return false;
  SnapshotEntry& e = t->entries[victim];
  std::free(e.blob);
  e = SnapshotEntry{1, tick, blob, size};
  t->cursor = (static_cast<uint32_t>(victim) + 1) % t->capacity;
  return true;
}

const void* snap_table_find(const SnapshotTable* t, uint32_t tick, uint64_t* size_out) {
  const int i = find_index(t, tick);
  if (size_out) *size_out = i >= 0 ? t->entries[i].size : 0;
  return i >= 0 ? t->entries[i].blob : nullptr;
}

bool snap_table_drop(SnapshotTable* t, uint32_t tick) {
  const int i = find_index(t, tick);
  if (i < 0) return false;
  release(t->entries[i]);
  if (t->used > 0) t->used -= 1;
  return true;
}

uint32_t snap_table_drop_after(SnapshotTable* t, uint32_t tick) {
  if (!t) return 0;
  uint32_t dropped = 0;
  for (uint32_t i = 0; i < t->capacity; ++i) {
    if (!t->entries[i].in_use || t->entries[i].tick <= tick) continue;
    release(t->entries[i]);
    if (t->used > 0) t->used -= 1;
    ++dropped;
  }
  return dropped;
}

uint32_t snap_table_lowest_tick(const SnapshotTable* t) {
  if (!t) return 0;
  bool any = false;
  uint32_t low = 0;
  for (uint32_t i = 0; i < t->capacity; ++i) {
    const SnapshotEntry& e = t->entries[i];
    if (!e.in_use) continue;
    if (!any || e.tick < low) low = e.tick;
    any = true;
  }
  return low;
}

uint32_t snap_table_highest_tick(const SnapshotTable* t) {
  if (!t) return 0;
  uint32_t high = 0;
  for (uint32_t i = 0; i < t->capacity; ++i)
    if (t->entries[i].in_use && t->entries[i].tick > high) high = t->entries[i].tick;
  return high;
}

uint32_t tvo_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}
