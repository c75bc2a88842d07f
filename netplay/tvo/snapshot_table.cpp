/*
 * Keeps state images by tick in a fixed array of entries, each image held either as one heap blob
 * or as an array of pointers to reference-counted pages. Stored blobs and finished writers both go
 * through place, which picks the entry and then lets share turn the oldest blobs into pages. A
 * page equal to the one at the same position in the nearest older paged snapshot is counted once
 * more instead of copied, so snapshots, writers and held snapshots can own the same page. Reads of
 * paged data are put together in one scratch buffer per table, and scratch_of records which entry
 * it currently shows.
 */
#include "netplay/tvo/snapshot_table.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

// A page is freed when its last owner lets go, and its bytes are not changed after it is filled,
// which is what lets several snapshots point at it. The size is kept because the last page of a
// snapshot may be short.
struct SnapPage {
  uint32_t refs;
  uint32_t size;
  // Start of the page bytes: the allocation is offsetof(data) plus the real length, so
  // sizeof(SnapPage) is not the size of a page.
  uint8_t data[1];
};

namespace {

constexpr uint32_t kDefaultCapacity = 40;
constexpr uint32_t kMaxCapacity = 512;
constexpr uint64_t kPageBytes = kSnapPageBytes;

// Rounds up, so a partial last page counts: 2500 bytes give (2500 + 1023) / 1024 = 3 pages, the
// last holding 452 bytes.
uint64_t page_count(uint64_t size) { return (size + kPageBytes - 1) / kPageBytes; }

// Gives up one reference per page and frees the pointer array. Only e.pages and e.size are used,
// so callers also pass temporary entries to undo a half-built page list or to end a held snapshot.
void drop_pages(SnapshotTable* t, SnapshotEntry& e) {
  if (!e.pages) return;
  const uint64_t n = page_count(e.size);
  for (uint64_t i = 0; i < n; ++i) {
    SnapPage* p = e.pages[i];
    // A null slot comes from a page list that page_out could not finish. Otherwise the count drops
    // here, and page_bytes shrinks only with the last reference because a shared page was counted
    // once.
    if (!p || --p->refs) continue;
    t->page_bytes -= p->size;
    std::free(p);
  }
  std::free(e.pages);
  e.pages = nullptr;
}

// Frees what the entry holds; the entry stays in use.
void free_contents(SnapshotTable* t, SnapshotEntry& e) {
  // Without this, a later find on the reused entry would match scratch_of and return the previous
  // snapshot's bytes.
  if (t->scratch_of == &e) t->scratch_of = nullptr;
  std::free(e.blob);
  e.blob = nullptr;
  drop_pages(t, e);
}

// Leaves t->used alone: the drop functions lower it themselves, clear sets it to zero, and
// eviction refills the entry at once so the count stays right.
void release(SnapshotTable* t, SnapshotEntry& e) {
  free_contents(t, e);
  e = SnapshotEntry{};
}

// The paged entry with the highest tick below `tick`, or null.
const SnapshotEntry* paged_below(const SnapshotTable* t, uint32_t tick) {
  const SnapshotEntry* best = nullptr;
  for (uint32_t i = 0; i < t->capacity; ++i) {
    const SnapshotEntry& e = t->entries[i];
    if (e.in_use && e.pages && e.tick < tick && (!best || e.tick > best->tick)) best = &e;
  }
  return best;
}

// Turns a whole entry into pages, sharing every page equal to the next older paged snapshot's.
// On no memory the entry stays whole.
void page_out(SnapshotTable* t, SnapshotEntry& e) {
  // The new list is built beside the blob and swapped in only when complete, so a failed
  // allocation midway loses nothing. The entry has no pages yet, so paged_below cannot pick it as
  // its own reference.
  const uint64_t n = page_count(e.size);
  auto** pages = static_cast<SnapPage**>(std::calloc(n, sizeof(SnapPage*)));
  if (!pages) return;
  const SnapshotEntry* ref = paged_below(t, e.tick);
  const uint64_t ref_n = ref ? page_count(ref->size) : 0;
  const auto* src = static_cast<const uint8_t*>(e.blob);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t at = i * kPageBytes;
    const uint32_t len = uint32_t(e.size - at < kPageBytes ? e.size - at : kPageBytes);
    SnapPage* old = i < ref_n ? ref->pages[i] : nullptr;
    // The length is compared first, since a short last page must not match a full one or be read
    // past its end.
    if (old && old->size == len && std::memcmp(old->data, src + at, len) == 0) {
      ++old->refs;
      pages[i] = old;
      continue;
    }
    auto* p = static_cast<SnapPage*>(std::malloc(offsetof(SnapPage, data) + len));
    if (!p) {
      // The copy carries the partial list while the real entry keeps its blob. The list came from
      // calloc, so slots not yet reached are null and drop_pages skips them.
      SnapshotEntry undo = e;
      undo.pages = pages;
      drop_pages(t, undo);
      return;
    }
    p->refs = 1;
    p->size = len;
    std::memcpy(p->data, src + at, len);
    t->page_bytes += len;
    pages[i] = p;
  }
  std::free(e.blob);
  e.blob = nullptr;
  e.pages = pages;
}

// Keeps at most `whole` whole entries: the oldest whole ones go to pages, oldest first.
void share(SnapshotTable* t) {
  // Zero means page sharing is off. With whole = 2 and blobs at ticks 10, 11 and 12, the first
  // pass counts 3 and pages out 10, and the second counts 2 and stops. Going oldest first gives
  // each later page-out a nearby older snapshot to share with.
  if (!t->whole) return;
  for (;;) {
    uint32_t whole = 0;
    SnapshotEntry* oldest = nullptr;
    for (uint32_t i = 0; i < t->capacity; ++i) {
      SnapshotEntry& e = t->entries[i];
      if (!e.in_use || !e.blob) continue;
      ++whole;
      if (!oldest || e.tick < oldest->tick) oldest = &e;
    }
    if (whole <= t->whole || !oldest) return;
    page_out(t, *oldest);
    // The same entry would be chosen again on the next pass, so the loop would not end.
    if (oldest->blob) return;  // no memory: keep it whole
  }
}

// A tick is in the table at most once, because place replaces an existing one, so the first match
// is the answer. A null table gives -1, which callers treat as an absent tick.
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

void snap_table_share_pages(SnapshotTable* t, uint32_t whole) {
  if (!t) return;
  // Zero is raised to 1 because a zero in t->whole means sharing is off. Blobs already stored
  // beyond the limit are converted right away.
  t->whole = whole ? whole : 1;
  share(t);
}

uint64_t snap_table_bytes(const SnapshotTable* t) {
  if (!t) return 0;
  // page_bytes counts a shared page once and also includes pages that only a writer or held
  // snapshot still owns. The loop adds blobs and the pointer arrays of paged entries.
  uint64_t n = t->page_bytes + t->scratch_cap;
  for (uint32_t i = 0; i < t->capacity; ++i) {
    const SnapshotEntry& e = t->entries[i];
    if (e.in_use && e.blob) n += e.size;
    if (e.in_use && e.pages) n += page_count(e.size) * sizeof(SnapPage*);
  }
  return n;
}

void snap_table_free(SnapshotTable* t) {
  if (!t) return;
  snap_table_clear(t);
  std::free(t->scratch);
  std::free(t->entries);
  std::free(t);
}

// The entry array, the scratch buffer and the page sharing setting survive, so the table can be
// filled again at once.
void snap_table_clear(SnapshotTable* t) {
  if (!t) return;
  for (uint32_t i = 0; i < t->capacity; ++i) release(t, t->entries[i]);
  t->used = 0;
  t->cursor = 0;
}

uint32_t snap_table_capacity(const SnapshotTable* t) { return t ? t->capacity : 0; }
uint32_t snap_table_count(const SnapshotTable* t) { return t ? t->used : 0; }
bool snap_table_has(const SnapshotTable* t, uint32_t tick) { return find_index(t, tick) >= 0; }

namespace {

// Puts a filled entry (blob or pages) in the table for `tick`: in place of the same tick, else in
// a free entry, else over the lowest unprotected tick. False (nothing changed) when every entry is
// protected.
bool place(SnapshotTable* t, const SnapshotEntry& filled, SnapProtectFn protect, void* protect_ctx) {
  // Replacing a tick needs no other entry, so protect is not asked, even when that tick is one the
  // caller wants kept.
  const int same = find_index(t, filled.tick);
  if (same >= 0) {
    SnapshotEntry& e = t->entries[same];
    free_contents(t, e);
    e = filled;
    share(t);
    return true;
  }
  if (t->used < t->capacity) {
    for (uint32_t n = 0; n < t->capacity; ++n) {
      // The scan starts after the last filled entry and wraps, so entries freed by a drop anywhere
      // in the array are still found.
      const uint32_t i = (t->cursor + n) % t->capacity;
      SnapshotEntry& e = t->entries[i];
      if (e.in_use) continue;
      e = filled;
      t->used += 1;
      t->cursor = (i + 1) % t->capacity;
      share(t);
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
  // Nothing has been released yet, so on refusal the caller still owns what it passed in.
  if (victim < 0) return false;
  SnapshotEntry& e = t->entries[victim];
  // The victim may be the snapshot whose pages the new one shares. Those pages live on, because
  // the new entry holds its own references.
  release(t, e);
  e = filled;
  t->cursor = (static_cast<uint32_t>(victim) + 1) % t->capacity;
  share(t);
  return true;
}

}  // namespace

// After true the caller must not touch the blob again: with page sharing on, a tick older than the
// other whole ones can be paged out and its blob freed before this returns.
bool snap_table_store(SnapshotTable* t, uint32_t tick, void* blob, uint64_t size,
                      SnapProtectFn protect, void* protect_ctx) {
  if (!t || !blob || size == 0) return false;
  return place(t, SnapshotEntry{1, tick, blob, size, nullptr}, protect, protect_ctx);
}

// ---- snapshots written in pieces ------------------------------------------------------------

struct SnapHeld {
  uint64_t size;
  SnapPage** pages;
};

// Collects bytes into pages before any table entry exists. The ref array is borrowed from a stored
// entry without a reference, so dropping or replacing that entry during the write would leave it
// dangling.
struct SnapWriter {
  SnapshotTable* table;
  uint32_t tick;
  bool failed;
  uint64_t size;            // bytes appended
  SnapPage** pages;         // one per whole page written so far
  uint64_t page_cap;        // room in `pages`
  uint64_t done;            // pages filled in `pages`
  SnapPage* const* ref;     // the reference snapshot's pages (null: none)
  uint64_t ref_n;
  uint32_t fill;            // bytes waiting in `staging`
  uint8_t staging[kPageBytes];
};

namespace {

// Adds page i of the writer from `src` (len bytes): the reference's page i when equal, else a copy.
bool writer_page(SnapWriter* w, const uint8_t* src, uint32_t len, uint64_t i) {
  if (i >= w->page_cap) {
    // The first allocation has room for 1024 pointers, enough for a 1 MiB snapshot, and doubles
    // after that. When realloc fails the old array is still in w->pages and is freed with the
    // writer.
    const uint64_t cap = w->page_cap ? w->page_cap * 2 : 1024;
    auto** grown = static_cast<SnapPage**>(std::realloc(w->pages, cap * sizeof(SnapPage*)));
    if (!grown) return false;
    w->pages = grown;
    w->page_cap = cap;
  }
  SnapPage* old = i < w->ref_n ? w->ref[i] : nullptr;
  if (old && old->size == len && std::memcmp(old->data, src, len) == 0) {
    ++old->refs;
    w->pages[i] = old;
    // done moves only once the slot is filled, since the array from realloc is not zeroed and
    // writer_free must not read slots beyond it.
    w->done = i + 1;
    return true;
  }
  auto* p = static_cast<SnapPage*>(std::malloc(offsetof(SnapPage, data) + len));
  if (!p) return false;
  p->refs = 1;
  p->size = len;
  std::memcpy(p->data, src, len);
  w->table->page_bytes += len;
  w->pages[i] = p;
  w->done = i + 1;
  return true;
}

// Frees the writer and the pages it filled.
void writer_free(SnapWriter* w) {
  // done * kPageBytes makes drop_pages walk exactly the filled slots, whatever w->size says after
  // a failed append.
  SnapshotEntry undo{1, w->tick, nullptr, w->done * kPageBytes, w->pages};
  if (undo.pages) drop_pages(w->table, undo);
  std::free(w);
}

}  // namespace

SnapWriter* snap_table_write_begin(SnapshotTable* t, uint32_t tick) {
  if (!t || !t->whole) return nullptr;
  auto* w = static_cast<SnapWriter*>(std::malloc(sizeof(SnapWriter)));
  if (!w) return nullptr;
  w->table = t;
  w->tick = tick;
  w->failed = false;
  w->size = 0;
  w->pages = nullptr;
  w->page_cap = 0;
  w->done = 0;
  w->fill = 0;
  const SnapshotEntry* ref = paged_below(t, tick);
  w->ref = ref ? ref->pages : nullptr;
  w->ref_n = ref ? page_count(ref->size) : 0;
  return w;
}

// Pieces of any length come out as the same pages. Appending 600 and then 1500 bytes stages 600,
// tops that up with 424 to finish page 0, copies page 1 directly and leaves 52 bytes staged for
// the end call. A failure is sticky, and later calls return false at once.
bool snap_writer_append(SnapWriter* w, const void* bytes, size_t n) {
  if (!w || w->failed) return false;
  const auto* src = static_cast<const uint8_t*>(bytes);
  while (n > 0 && !w->failed) {
    const uint64_t index = w->size / kPageBytes;
    if (w->fill == 0 && n >= kPageBytes) {
      // A whole page straight from the caller's bytes.
      if (!writer_page(w, src, uint32_t(kPageBytes), index)) w->failed = true;
      w->size += kPageBytes;
      src += kPageBytes;
      n -= kPageBytes;
      continue;
    }
    const size_t take = n < kPageBytes - w->fill ? n : size_t(kPageBytes - w->fill);
    std::memcpy(w->staging + w->fill, src, take);
    w->fill += uint32_t(take);
    w->size += take;
    src += take;
    n -= take;
    if (w->fill == kPageBytes) {
      if (!writer_page(w, w->staging, uint32_t(kPageBytes), index)) w->failed = true;
      w->fill = 0;
    }
  }
  return !w->failed;
}

// The writer is gone after this call whatever the result, unlike a refused snap_table_store, which
// leaves the blob with the caller. Bytes still staged become a short last page: at size 2100 its
// index is 2100 / 1024 = 2.
bool snap_table_write_end(SnapshotTable* t, SnapWriter* w, SnapProtectFn protect, void* protect_ctx) {
  if (!w) return false;
  if (!t || t != w->table || w->failed || w->size == 0 ||
      (w->fill && !writer_page(w, w->staging, w->fill, w->size / kPageBytes))) {
    writer_free(w);
    return false;
  }
  if (!place(t, SnapshotEntry{1, w->tick, nullptr, w->size, w->pages}, protect, protect_ctx)) {
    writer_free(w);
    return false;
  }
  std::free(w);
  return true;
}

SnapHeld* snap_table_write_hold(SnapshotTable* t, SnapWriter* w) {
  if (!w) return nullptr;
  auto* h = static_cast<SnapHeld*>(std::malloc(sizeof(SnapHeld)));
  if (!h || !t || t != w->table || w->failed || w->size == 0 ||
      (w->fill && !writer_page(w, w->staging, w->fill, w->size / kPageBytes))) {
    std::free(h);
    writer_free(w);
    return nullptr;
  }
  // The page references pass from the writer to the held snapshot, so only the writer struct is
  // freed and no count changes.
  h->size = w->size;
  h->pages = w->pages;
  std::free(w);
  return h;
}

void snap_writer_abandon(SnapWriter* w) {
  if (w) writer_free(w);
}

namespace {
// Puts the pages of a snapshot of `size` bytes together in the table's find buffer.
const void* assemble(SnapshotTable* t, SnapPage* const* pages, uint64_t size) {
  // The buffer only grows, and a failed realloc leaves the old contents and capacity in place.
  if (t->scratch_cap < size) {
    void* grown = std::realloc(t->scratch, size);
    if (!grown) return nullptr;
    t->scratch = grown;
    t->scratch_cap = size;
  }
  auto* dst = static_cast<uint8_t*>(t->scratch);
  const uint64_t n = page_count(size);
  for (uint64_t k = 0; k < n; ++k) std::memcpy(dst + k * kPageBytes, pages[k]->data, pages[k]->size);
  return t->scratch;
}
}  // namespace

const void* snap_table_find(const SnapshotTable* t, uint32_t tick, uint64_t* size_out) {
  const int i = find_index(t, tick);
  if (size_out) *size_out = 0;
  if (i < 0) return nullptr;
  const SnapshotEntry& e = t->entries[i];
  if (!e.pages) {
    if (size_out) *size_out = e.size;
    return e.blob;
  }
  // The find buffer belongs to the table: filling it changes no snapshot.
  auto* w = const_cast<SnapshotTable*>(t);
  // Repeated finds of the same paged tick return the buffer without copying again.
  if (w->scratch_of == &e) {
    if (size_out) *size_out = e.size;
    return w->scratch;
  }
  if (!assemble(w, e.pages, e.size)) return nullptr;
  w->scratch_of = &e;
  if (size_out) *size_out = e.size;
  return w->scratch;
}

// ---- held snapshots -------------------------------------------------------------------------

SnapHeld* snap_table_hold(SnapshotTable* t, uint32_t tick) {
  const int i = find_index(t, tick);
  if (i < 0 || !t->entries[i].pages) return nullptr;
  const SnapshotEntry& e = t->entries[i];
  const uint64_t n = page_count(e.size);
  auto* h = static_cast<SnapHeld*>(std::malloc(sizeof(SnapHeld)));
  auto** pages = static_cast<SnapPage**>(std::malloc(n * sizeof(SnapPage*)));
  if (!h || !pages) {
    std::free(h);
    std::free(pages);
    return nullptr;
  }
  for (uint64_t k = 0; k < n; ++k) {
    pages[k] = e.pages[k];
    // Each page gets one more owner, so the table may drop the tick while the held copy stays
    // readable.
    ++pages[k]->refs;
  }
  h->size = e.size;
  h->pages = pages;
  return h;
}

const void* snap_held_bytes(SnapshotTable* t, const SnapHeld* h, uint64_t* size_out) {
  if (size_out) *size_out = 0;
  if (!t || !h) return nullptr;
  const void* b = assemble(t, h->pages, h->size);
  // The buffer now shows the held bytes, so a find must not take it for the entry it showed
  // before.
  t->scratch_of = nullptr;
  if (b && size_out) *size_out = h->size;
  return b;
}

uint64_t snap_held_size(const SnapHeld* h) { return h ? h->size : 0; }

void snap_held_free(SnapshotTable* t, SnapHeld* h) {
  if (!h) return;
  if (t) {
    SnapshotEntry undo{1, 0, nullptr, h->size, h->pages};
    drop_pages(t, undo);
  } else {
    std::free(h->pages);
  }
  std::free(h);
}

bool snap_table_drop(SnapshotTable* t, uint32_t tick) {
  const int i = find_index(t, tick);
  if (i < 0) return false;
  release(t, t->entries[i]);
  if (t->used > 0) t->used -= 1;
  return true;
}

uint32_t snap_table_drop_after(SnapshotTable* t, uint32_t tick) {
  if (!t) return 0;
  uint32_t dropped = 0;
  for (uint32_t i = 0; i < t->capacity; ++i) {
    // The given tick itself stays: with 100, tick 100 is kept and 101 goes.
    if (!t->entries[i].in_use || t->entries[i].tick <= tick) continue;
    release(t, t->entries[i]);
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
    // The any flag is needed because 0 is a valid tick and cannot mark an unset minimum. An empty
    // table and one whose lowest tick is 0 both return 0, so use the count to tell them apart.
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
  // The sum is made in 64 bits and cut only at the end, so the value wraps cleanly: 4294967 s and
  // 296 ms make 4294967296, which becomes 0.
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}
