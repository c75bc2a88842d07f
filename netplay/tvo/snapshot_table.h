#pragma once
// A small tick-keyed table of whole-machine state images. Rollback keeps the snapshots it may load
// back from here; rewind keeps its own table through the same operations. The table stores, finds
// and evicts opaque blobs and never looks inside them. Emulation thread only, no locking.
#include <cstddef>
#include <cstdint>

struct SnapPage;
struct SnapWriter;
struct SnapHeld;

// The unit of page sharing. Small pages share more of two snapshots that differ in scattered
// places (a machine's stack, its drawn lines, its sound buffers) for a few more allocations.
constexpr uint64_t kSnapPageBytes = 1024;

struct SnapshotEntry {
  uint32_t in_use;  // 1 = holds a snapshot
  uint32_t tick;
  void* blob;  // heap (malloc), owned by the table once stored; null while held as pages
  uint64_t size;
  SnapPage** pages;  // the snapshot as shared pages (`blob` null), else null
};

struct SnapshotTable {
  SnapshotEntry* entries;  // `capacity` entries, owned
  uint32_t capacity;       // 1..512
  uint32_t used;
  uint32_t cursor;  // where the search for a free entry starts
  // Page sharing (off unless snap_table_share_pages turned it on): only the `whole` newest
  // snapshots stay whole blobs; older ones are kept as pages of kSnapPageBytes, each page equal to
  // the same page of the next older paged snapshot shared with it.
  uint32_t whole;
  uint64_t page_bytes;  // bytes of every distinct page held
  void* scratch;        // the last paged snapshot find put together
  uint64_t scratch_cap;
  const SnapshotEntry* scratch_of;  // the entry the find buffer holds; null when none
};

// Answers true for a tick that eviction must keep (an agreed range, a pin, an episode's load
// tick). `ctx` is passed through unchanged.
using SnapProtectFn = bool (*)(void* ctx, uint32_t tick);

// New table; capacity 0 means 40, above 512 means 512. Null when memory runs out.
SnapshotTable* snap_table_create(uint32_t capacity);
// Turns page sharing on, keeping the `whole` (at least 1) newest snapshots whole.
void snap_table_share_pages(SnapshotTable* t, uint32_t whole);
// The heap memory the snapshots take: whole blobs, distinct pages and the find buffer.
uint64_t snap_table_bytes(const SnapshotTable* t);
// Frees every blob, the entries and the table. Null is ignored.
void snap_table_free(SnapshotTable* t);
// Frees every blob and marks every entry free.
void snap_table_clear(SnapshotTable* t);
uint32_t snap_table_capacity(const SnapshotTable* t);  // 0 for null
uint32_t snap_table_count(const SnapshotTable* t);     // entries in use; 0 for null
bool snap_table_has(const SnapshotTable* t, uint32_t tick);

// IMPORTANT: on true the table owns `blob` (it must come from malloc and is released with free);
// on false it stays the caller's. Refuses a null table, a null blob or size 0. A tick already held
// is replaced in place (the old blob freed). A full table evicts its lowest tick for which
// `protect` (when given) answers false; when every entry is protected the store is refused.
bool snap_table_store(SnapshotTable* t, uint32_t tick, void* blob, uint64_t size,
                      SnapProtectFn protect = nullptr, void* protect_ctx = nullptr);
// A snapshot of `tick` written in pieces straight into pages (page sharing on; null when it is off
// or memory runs out): each page equal to the same page of the newest paged snapshot below `tick`
// is shared with it, so only the pages that changed are copied. Nothing else may use the table
// between begin and end. End stores it as snap_table_store does (replacing the tick, a free entry,
// or eviction) and frees the writer; false, nothing stored, when an append failed or the store is
// refused.
SnapWriter* snap_table_write_begin(SnapshotTable* t, uint32_t tick);
bool snap_writer_append(SnapWriter* w, const void* bytes, size_t n);  // false once out of memory
bool snap_table_write_end(SnapshotTable* t, SnapWriter* w, SnapProtectFn protect = nullptr,
                          void* protect_ctx = nullptr);
void snap_writer_abandon(SnapWriter* w);  // frees the writer and the pages it holds
// Ends a writer as a held snapshot outside the table (below) instead of storing it; null, the
// writer freed, when an append failed.
SnapHeld* snap_table_write_hold(SnapshotTable* t, SnapWriter* w);

// A paged snapshot's pages held outside the table: nothing is copied, and they outlive the tick's
// drop or eviction. Null when the tick is absent, held whole, or memory runs out. The bytes are
// put together in the table's find buffer (valid until the next find, store or held read). Free
// it while its table still exists.
SnapHeld* snap_table_hold(SnapshotTable* t, uint32_t tick);
const void* snap_held_bytes(SnapshotTable* t, const SnapHeld* h, uint64_t* size_out);
uint64_t snap_held_size(const SnapHeld* h);  // 0 for null
void snap_held_free(SnapshotTable* t, SnapHeld* h);

// The stored blob (still owned by the table) and its size; null and size 0 when absent.
// `size_out` may be null. IMPORTANT: with page sharing, a paged snapshot is put together in the
// table's find buffer, valid until the next find or store on the table.
const void* snap_table_find(const SnapshotTable* t, uint32_t tick, uint64_t* size_out);
// Frees that tick's blob and entry; false when absent.
bool snap_table_drop(SnapshotTable* t, uint32_t tick);
// Frees every entry whose tick is greater than `tick`; returns how many.
uint32_t snap_table_drop_after(SnapshotTable* t, uint32_t tick);
// Smallest or largest tick in use (unsigned compare); 0 when the table is empty.
uint32_t snap_table_lowest_tick(const SnapshotTable* t);
uint32_t snap_table_highest_tick(const SnapshotTable* t);

// Milliseconds of the monotonic clock, truncated to 32 bits (wraps about every 49.7 days; compare
// times by wrapping difference). The scheduler itself reads time only through its host table's
// clock callback.
uint32_t tvo_now_ms();
