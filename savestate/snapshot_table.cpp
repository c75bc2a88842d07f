// Tick-keyed table of state images (see snapshot_table.h).
#include "savestate/snapshot_table.h"

#include <cstdlib>

namespace {
// Frees the blob and zeroes the whole entry, so that no stale tick or pointer is left behind. The
// table's used count is the caller's business: clearing resets it once, the two drop functions
// lower it for each entry released.
void release(SnapshotEntry& e) {
  std::free(e.blob);
  e = SnapshotEntry{0, 0, nullptr, 0};
}

SnapshotEntry* entry_of(const SnapshotTable* t, uint32_t tick) {
  if (!t) return nullptr;
  for (uint32_t i = 0; i < t->capacity; ++i)
    if (t->entries[i].in_use && t->entries[i].tick == tick) return &t->entries[i];
  return nullptr;
}
}  // namespace

SnapshotTable* snap_table_create(uint32_t capacity) {
  if (capacity == 0) capacity = kSnapTableDefaultCapacity;
  if (capacity > kSnapTableMaxCapacity) capacity = kSnapTableMaxCapacity;
  // Zeroed memory is already an empty table: used and cursor are 0 and every entry is free with a
  // null blob.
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
bool snap_table_has(const SnapshotTable* t, uint32_t tick) { return entry_of(t, tick) != nullptr; }

bool snap_table_store(SnapshotTable* t, uint32_t tick, uint8_t* blob, size_t size) {
  if (!t || !blob || size == 0) return false;
  // This lookup must come before the search for a free entry, or one tick could end up in two
  // entries. The entry was already counted, so used stays as it is.
  if (SnapshotEntry* same = entry_of(t, tick)) {
    std::free(same->blob);
    same->blob = blob;
    same->size = size;
    return true;
  }
  // An index equal to capacity means that no entry is chosen yet; the eviction scan below relies
  // on the same mark to accept its first candidate.
  uint32_t index = t->capacity;
  if (t->used < t->capacity) {
    for (uint32_t n = 0; n < t->capacity; ++n) {
      // With capacity 4 and cursor 3 the entries are tried in the order 3, 0, 1, 2.
      const uint32_t i = (t->cursor + n) % t->capacity;
      if (!t->entries[i].in_use) {
        index = i;
        break;
      }
    }
    if (index < t->capacity) ++t->used;
  }
  if (index == t->capacity) {
    // Full: the lowest tick makes room.
    for (uint32_t i = 0; i < t->capacity; ++i)
      if (t->entries[i].in_use && (index == t->capacity || t->entries[i].tick < t->entries[index].tick)) index = i;
    // The new tick takes no part in the comparison: an image older than all the stored ones still
    // replaces the lowest. One leaves and one enters, so used does not change.
    std::free(t->entries[index].blob);
  }
  t->entries[index] = SnapshotEntry{1, tick, blob, size};
  t->cursor = (index + 1) % t->capacity;
  return true;
}

const uint8_t* snap_table_find(const SnapshotTable* t, uint32_t tick, size_t* size_out) {
  const SnapshotEntry* e = entry_of(t, tick);
  if (size_out) *size_out = e ? size_t(e->size) : 0;
  return e ? e->blob : nullptr;
}

bool snap_table_drop(SnapshotTable* t, uint32_t tick) {
  SnapshotEntry* e = entry_of(t, tick);
  if (!e) return false;
  release(*e);
  if (t->used) --t->used;
  return true;
}

uint32_t snap_table_drop_after(SnapshotTable* t, uint32_t tick) {
  if (!t) return 0;
  uint32_t dropped = 0;
  for (uint32_t i = 0; i < t->capacity; ++i) {
    // Strictly greater: of the ticks 10, 20 and 30, a call with 20 frees only 30.
    if (t->entries[i].in_use && t->entries[i].tick > tick) {
      release(t->entries[i]);
      if (t->used) --t->used;
      ++dropped;
    }
  }
  return dropped;
}

uint32_t snap_table_lowest_tick(const SnapshotTable* t) {
  // Tick 0 is a valid key, so a flag, not low == 0, tells that nothing has been found yet.
  bool any = false;
  uint32_t low = 0;
  for (uint32_t i = 0; t && i < t->capacity; ++i)
    if (t->entries[i].in_use && (!any || t->entries[i].tick < low)) {
      low = t->entries[i].tick;
      any = true;
    }
  return low;
}

uint32_t snap_table_highest_tick(const SnapshotTable* t) {
  uint32_t high = 0;
  for (uint32_t i = 0; t && i < t->capacity; ++i)
    if (t->entries[i].in_use && t->entries[i].tick > high) high = t->entries[i].tick;
  return high;
}
