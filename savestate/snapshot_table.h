// A small table of whole-machine state images keyed by a 32-bit tick (a frame number for rewind, a
// simulation tick for rollback). It never looks inside the images: it stores, finds and evicts
// opaque heap blobs. A stored blob belongs to the table, which frees it when the entry is replaced,
// evicted, dropped or cleared. A full table makes room by evicting the entry with the lowest tick.
// At most one entry in use carries a given tick; ticks compare as unsigned 32-bit values. Every
// operation is a linear scan over at most 512 entries; blobs are handed over, never copied.
//
// Emulation thread only; no locking.
#pragma once

#include <cstddef>
#include <cstdint>

struct SnapshotEntry {
  uint32_t in_use;  // 1 = holds a snapshot
  uint32_t tick;
  uint8_t* blob;    // malloc'd, owned by the table once stored
  uint64_t size;
};

struct SnapshotTable {
  SnapshotEntry* entries;  // capacity entries, owned
  uint32_t capacity;       // 1..512
  uint32_t used;           // entries in use
  uint32_t cursor;         // where the search for a free entry starts
};

constexpr uint32_t kSnapTableDefaultCapacity = 40;
constexpr uint32_t kSnapTableMaxCapacity = 512;

// A new table; capacity 0 means 40, above 512 means 512; null when memory runs out.
SnapshotTable* snap_table_create(uint32_t capacity);
// Frees every blob, the entries and the table; a null table is ignored.
void snap_table_free(SnapshotTable* table);
// Frees every blob and marks every entry free.
void snap_table_clear(SnapshotTable* table);
uint32_t snap_table_capacity(const SnapshotTable* table);
uint32_t snap_table_count(const SnapshotTable* table);
bool snap_table_has(const SnapshotTable* table, uint32_t tick);
// Takes ownership of a malloc'd blob: replaces the entry of the same tick, else fills a free entry,
// else evicts the entry with the lowest tick. A null table, a null blob or a size of 0 is refused
// (false) and the blob stays the caller's.
bool snap_table_store(SnapshotTable* table, uint32_t tick, uint8_t* blob, size_t size);
// The stored blob (still the table's) and its size; null and size 0 when absent.
const uint8_t* snap_table_find(const SnapshotTable* table, uint32_t tick, size_t* size_out);
// Frees that tick's entry; false when absent.
bool snap_table_drop(SnapshotTable* table, uint32_t tick);
// Frees every entry whose tick is greater than the given one; returns how many.
uint32_t snap_table_drop_after(SnapshotTable* table, uint32_t tick);
// Smallest or largest tick in use; 0 when the table is empty.
uint32_t snap_table_lowest_tick(const SnapshotTable* table);
uint32_t snap_table_highest_tick(const SnapshotTable* table);
