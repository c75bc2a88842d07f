// Per-pixel memories of what the GTE projected: the vertex cache (view-space sources of each
// screen vertex, for the wide drawing path) and the screen-vertex table (16.16 positions, the
// precision tracker's fallback). Both cover the GTE's 2048 x 2048 screen range.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "geometry/geom_pass_internal.h"
#include "geometry/gte.h"
#include "geometry/pgxp.h"
#include "geometry/pgxp_internal.h"

// Weak, so its address is null when no definition is linked; set_geometry_correction tests it
// before the call.
void gpu_refresh_pgxp_shadow() __attribute__((weak));

namespace {

constexpr uint32_t kCells = 0x400000;
// Must stay a power of two: sequence numbers are mapped to ring slots with & (kRing - 1).
constexpr uint32_t kRing = 0x20000;

// Splits a packed vertex (x in the low half, y in the high half, both signed) and turns it into a
// row-major cell index. lo and hi are inclusive; anything outside them returns false and leaves *k
// unset. With -1024..1023, (-1024, -1024) gives 0, (0, 0) gives 2098176 and (1023, 1023) gives
// kCells - 1.
inline bool cell_of(uint32_t packed, int lo, int hi, uint32_t* k) {
  const int32_t x = (int16_t)(packed & 0xFFFF), y = (int16_t)(packed >> 16);
  if (x < lo || x > hi || y < lo || y > hi) return false;
  *k = (uint32_t)(y + 1024) * 2048 + (uint32_t)(x + 1024);
  return true;
}


uint32_t g_host_frame = 0;

// ---- vertex cache ----
struct RingEntry {
  // seq identifies the entry: a grid cell's reference holds only while the slot still carries that
  // number. Once the ring has gone round, the slot has a newer seq and the old reference is stale.
  uint32_t seq, hash, key;
  int32_t x, y, z;
  uint32_t h;
};
struct GridCell {
  // first and second are ring sequence numbers, 0 meaning none. stamp holds the host frame plus
  // one in its upper 31 bits; bit 0 is set when a third distinct point fell on the pixel in that
  // frame.
  uint32_t first, second, stamp;
};
static_assert(sizeof(RingEntry) == 28 && sizeof(GridCell) == 12);

struct VertexCache {
  RingEntry* ring = nullptr;
  GridCell* grid = nullptr;
  uint32_t last = 0;
};
VertexCache g_vc;

// What a render pass overwrote in the vertex cache, put back at its end.
struct VcCellUndo {
  uint32_t index;
  GridCell old;
};
struct VcRingUndo {
  uint32_t index;
  RingEntry old;
};
// While open, old ring entries and cells are saved before each overwrite. grid remembers which
// allocation the saved indexes belong to, so a cache switched off or on during the pass is noticed
// at its end.
struct VcJournal {
  bool open = false;
  bool broken = false;
  GridCell* grid = nullptr;
  uint32_t last = 0;
  VcCellUndo* cells = nullptr;
  size_t cell_count = 0, cell_cap = 0;
  VcRingUndo* ring = nullptr;
  size_t ring_count = 0, ring_cap = 0;
};
VcJournal g_vcj;

// Appends with doubling growth, starting at 4096 entries. If realloc fails, the old list stays
// valid and broken is set, which makes vertex_cache_pass_end clear the cache instead of undoing a
// partial list. T must be trivially copyable, as realloc moves raw bytes.
template <typename T>
void vc_journal_push(T*& list, size_t& count, size_t& cap, const T& entry) {
  if (count == cap) {
    const size_t grown = cap ? cap * 2 : 0x1000;
    void* p = std::realloc(list, grown * sizeof(T));
    if (!p) {
      g_vcj.broken = true;
      return;
    }
    list = static_cast<T*>(p);
    cap = grown;
  }
  list[count++] = entry;
}

// ---- screen-vertex table ----
struct ScreenCell {
  int32_t x16, y16;
  // ambiguous is set when two different precise positions reach the same pixel under one stamp;
  // such a cell is not used for lookups.
  uint32_t stamp, ambiguous;
};
static_assert(sizeof(ScreenCell) == 16);
struct UndoCell {
  ScreenCell* cell;
  ScreenCell old;
};
static_assert(sizeof(UndoCell) == 24);

// stamp numbers the table frames and is never left at 0, the value in zeroed cells. hold counts
// nested holds, and pending remembers that at least one frame step arrived during them. The bitmap
// and undo list serve the outermost checkpoint only.
struct ScreenTable {
  ScreenCell* cells = nullptr;
  bool geometry_correction = false;
  uint32_t stamp = 1;
  uint32_t hold = 0;
  bool pending = false;
  uint32_t lookups = 0, hits = 0, miss_unrecorded = 0, miss_ambiguous = 0;
  // Checkpoint journal.
  uint32_t nesting = 0;
  uint8_t* bitmap = nullptr;
  UndoCell* undo = nullptr;
  size_t undo_count = 0, undo_cap = 0;
  bool broken = false;
  ScreenCell* saved_cells = nullptr;
  uint32_t saved_stamp = 0, saved_hold = 0;
  bool saved_pending = false;
};
ScreenTable g_st;

void advance_stamp() {
  // On wrap-around, old cells could match the new small stamps, so the table is cleared and
  // counting restarts at 1.
  if (++g_st.stamp == 0) {
    if (g_st.cells) std::memset(g_st.cells, 0, sizeof(ScreenCell) * kCells);
    g_st.stamp = 1;
  }
}

void frame_step() {
  // Several steps during a hold collapse into one, carried out at the last release.
  if (g_st.hold) {
    g_st.pending = true;
    return;
  }
  advance_stamp();
}

// A cell written in the current table frame or the one before (display lists are drawn the frame
// after their vertices were projected).
inline bool cell_current(const ScreenCell& c) {
  // The test for stamp > 1 keeps zeroed cells out: at stamp 1 the frame before would be 0, the
  // mark of a cell never written.
  return c.stamp == g_st.stamp || (g_st.stamp > 1 && c.stamp == g_st.stamp - 1);
}

// Saves a cell's content before its first change within a checkpoint. Must be called before the
// write. The bitmap has one bit per cell, so later changes to the same cell cost nothing: cell 19
// is bit 3 of byte 2.
void journal_cell(ScreenCell* c) {
  // The undo list is tied to the table seen at checkpoint begin; with another table, or no bitmap,
  // changes can't be tracked.
  if (g_st.cells != g_st.saved_cells || !g_st.bitmap) {
    g_st.broken = true;
    return;
  }
  const uint32_t i = (uint32_t)(c - g_st.cells);
  uint8_t& b = g_st.bitmap[i >> 3];
  const uint8_t m = (uint8_t)(1u << (i & 7));
  if (b & m) return;
  if (g_st.undo_count == g_st.undo_cap) {
    const size_t cap = g_st.undo_cap ? g_st.undo_cap * 2 : 0x4000;
    void* p = std::realloc(g_st.undo, cap * sizeof(UndoCell));
    if (!p) {
      g_st.broken = true;
      return;
    }
    g_st.undo = (UndoCell*)p;
    g_st.undo_cap = cap;
  }
  // The bit is set only after there is room for the entry, so a marked cell has its old content in
  // the list.
  b |= m;
  g_st.undo[g_st.undo_count++] = {c, *c};
}

uint32_t fnv1a(const uint8_t* p, size_t n) {
  uint32_t h = 0x811C9DC5u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x01000193u;
  return h;
}

}  // namespace

// ---- host frames --------------------------------------------------------------------------------
void pgxp_host_frame(uint32_t host_frame) {
  g_host_frame = host_frame;
  frame_step();
}

// ---- vertex cache -------------------------------------------------------------------------------
void vertex_cache_enable(int on) {
  if (on) {
    // Already on: the cached vertices are kept.
    if (g_vc.grid) return;
    g_vc.grid = (GridCell*)pgxp::alloc_zeroed("vertex cache grid", kCells, sizeof(GridCell));
    // Both arrays exist or neither does, so the other functions test only the grid before using
    // the ring.
    g_vc.ring = g_vc.grid ? (RingEntry*)pgxp::alloc_zeroed("vertex cache ring", kRing, sizeof(RingEntry)) : nullptr;
    if (!g_vc.ring) {
      std::free(g_vc.grid);
      g_vc.grid = nullptr;
    }
    g_vc.last = 0;
    return;
  }
  std::free(g_vc.grid);
  std::free(g_vc.ring);
  g_vc.grid = nullptr;
  g_vc.ring = nullptr;
}

int vertex_cache_allocated() { return g_vc.grid ? 1 : 0; }
bool pgxp_vertex_cache_allocated() { return g_vc.grid != nullptr; }

// Computes the vertex's view-space position, writes it to the next ring slot and links it from the
// cell of its screen pixel. A cell keeps up to two distinct points per host frame; near-duplicates
// share a place.
void pgxp_cache_vertex(uint32_t packed, uint32_t key, int16_t vx, int16_t vy, int16_t vz, const GteWork* w) {
  uint32_t k;
  if (!g_vc.grid || !cell_of(packed, -1024, 1023, &k)) return;
  uint8_t bytes[16];
  // The casts to uint16_t keep a negative coordinate from spreading its sign bits, and the bytes
  // are laid out low first, so the hash doesn't depend on the host's byte order.
  const uint32_t words[4] = {key, (uint16_t)vx, (uint16_t)vy, (uint16_t)vz};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) bytes[i * 4 + j] = (uint8_t)(words[i] >> (8 * j));
  uint32_t hash = fnv1a(bytes, 16);
  if (hash == 0) hash = 1;
  uint32_t seq = g_vc.last + 1;
  // Sequence number 0 means an empty reference and is skipped on wrap.
  if (seq == 0) seq = 1;
  g_vc.last = seq;
  const int32_t tr[3] = {w->trx, w->try_, w->trz};
  int32_t view[3];
  for (int n = 0; n < 3; ++n) {
    const int16_t* m = &w->rt[3 * n];
    // The matrix has 12 fraction bits, so the translation is scaled by 0x1000 before the sum and
    // all is shifted back. With m = {0x1000, 0, 0}, vx = 5 and translation 10: (40960 + 20480) >>
    // 12 = 15. The sum is 64-bit so that it can't overflow.
    const int64_t s = (int64_t)tr[n] * 0x1000 + (int64_t)m[0] * vx + (int64_t)m[1] * vy + (int64_t)m[2] * vz;
    view[n] = (int32_t)(s >> 12);
  }
  RingEntry& e = g_vc.ring[seq & (kRing - 1)];
  GridCell& c = g_vc.grid[k];
  // e and c are references into the live arrays, so both must be journaled before the assignments
  // below.
  if (g_vcj.open) {
    vc_journal_push(g_vcj.ring, g_vcj.ring_count, g_vcj.ring_cap, VcRingUndo{seq & (kRing - 1), e});
    vc_journal_push(g_vcj.cells, g_vcj.cell_count, g_vcj.cell_cap, VcCellUndo{k, c});
  }
  e = {seq, hash, key, view[0], view[1], view[2], w->h};
  // The frame is stored plus one so that a zeroed stamp doesn't pass for host frame 0.
  const uint32_t f = (g_host_frame + 1) & 0x7FFFFFFF;
  // First vertex on this pixel in this host frame: older references and the ambiguity bit are
  // dropped.
  if ((c.stamp >> 1) != f) {
    c = {seq, 0, f << 1};
    return;
  }
  // True if the referenced entry is still in the ring and within 2 units of the new one on each
  // axis. The differences are 64-bit because the coordinates may span the whole int32 range.
  auto near = [&](uint32_t s, const RingEntry** out) {
    const RingEntry& o = g_vc.ring[s & (kRing - 1)];
    if (o.seq != s) return false;
    auto close = [](int32_t a, int32_t b) { return (int64_t)a - b <= 2 && (int64_t)b - a <= 2; };
    *out = &o;
    return close(o.x, e.x) && close(o.y, e.y) && close(o.z, e.z);
  };
  const RingEntry* o;
  if (c.first && near(c.first, &o)) {
    // Of two near-equal vertices the one with the smaller hash is kept, whichever came first.
    if (hash < o->hash) c.first = seq;
    return;
  }
  if (c.second == 0) {
    c.second = seq;
    return;
  }
  if (near(c.second, &o)) {
    if (hash < o->hash) c.second = seq;
    return;
  }
  // A third distinct point: the pixel can't be resolved, and lookups refuse it until a later frame
  // resets the cell.
  c.stamp |= 1;
}

void vertex_cache_pass_begin() {
  g_vcj.open = true;
  g_vcj.broken = false;
  g_vcj.grid = g_vc.grid;
  g_vcj.last = g_vc.last;
  // Only the counts are reset; the lists keep their capacity for the next pass.
  g_vcj.cell_count = g_vcj.ring_count = 0;
}

void vertex_cache_pass_end() {
  if (!g_vcj.open) return;
  g_vcj.open = false;
  if (g_vc.grid && (g_vcj.broken || g_vc.grid != g_vcj.grid)) {
    // What the pass changed is not known: forget everything rather than keep the pass's vertices.
    std::memset(g_vc.grid, 0, sizeof(GridCell) * kCells);
    std::memset(g_vc.ring, 0, sizeof(RingEntry) * kRing);
    g_vc.last = 0;
  } else if (g_vc.grid) {
    // Undone newest first: a slot or cell may be journaled several times in a pass, and its oldest
    // content must be written last.
    for (size_t i = g_vcj.ring_count; i-- > 0;) g_vc.ring[g_vcj.ring[i].index] = g_vcj.ring[i].old;
    for (size_t i = g_vcj.cell_count; i-- > 0;) g_vc.grid[g_vcj.cells[i].index] = g_vcj.cells[i].old;
    // Sequence numbers used by the pass are handed out again, in step with the restored ring.
    g_vc.last = g_vcj.last;
  }
  g_vcj.cell_count = g_vcj.ring_count = 0;
  g_vcj.broken = false;
}

// Fills out with the zero to two points still known for the pixel and returns their number.
int vertex_cache_lookup(uint32_t packed, PgxpCacheRecord out[2]) {
  uint32_t k;
  if (!g_vc.grid || !cell_of(packed, -1024, 1023, &k)) return 0;
  const GridCell& c = g_vc.grid[k];
  // The difference is the cell's age in host frames, modulo 2^31. A vertex cached in frame 10 is
  // stored as 11; in frame 14 the age is 4 and it is accepted, in frame 15 it is refused.
  if (c.first == 0 || (c.stamp & 1) || ((g_host_frame - (c.stamp >> 1) + 1) & 0x7FFFFFFF) > 4) return 0;
  int n = 0;
  for (uint32_t s : {c.first, c.second}) {
    if (!s) continue;
    const RingEntry& e = g_vc.ring[s & (kRing - 1)];
    // The ring has reused this slot for a newer vertex.
    if (e.seq != s) continue;
    out[n++] = {e.hash, e.key, e.x, e.y, e.z, e.h};
  }
  return n;
}

// ---- screen-vertex table ------------------------------------------------------------------------
void set_geometry_correction(int on) {
  g_st.lookups = g_st.hits = g_st.miss_unrecorded = g_st.miss_ambiguous = 0;
  g_st.geometry_correction = on != 0;
  if (on && !g_st.cells) {
    g_st.cells = (ScreenCell*)pgxp::alloc_zeroed("screen-vertex table (geometry correction)", kCells, sizeof(ScreenCell));
    if (!g_st.cells) g_st.geometry_correction = false;
  }
  advance_stamp();
  if (gpu_refresh_pgxp_shadow) gpu_refresh_pgxp_shadow();
}

int get_geometry_correction() { return g_st.geometry_correction ? 1 : 0; }

void screen_table_new_frame() {
  pgxp_bump_epoch();
  frame_step();
}

void screen_table_hold() {
  // Only the outermost hold clears pending; an inner one must not lose a frame step already
  // waiting.
  if (g_st.hold == 0) g_st.pending = false;
  ++g_st.hold;
  pgxp_suspend();
}

void screen_table_release() {
  // An unmatched release is ignored, which also keeps pgxp_resume paired with pgxp_suspend.
  if (g_st.hold == 0) return;
  pgxp_resume();
  if (--g_st.hold == 0 && g_st.pending) {
    g_st.pending = false;
    advance_stamp();
  }
}

void screen_table_capture(int16_t sx, int16_t sy, int32_t sum_x, int32_t sum_y) {
  if (g_st.hold || !g_st.geometry_correction || !g_st.cells || !g_pgxp.position_fallback) return;
  uint32_t k;
  // One pixel narrower on each side than the lookup range: the GTE saturates screen coordinates to
  // -1024 and 1023, so a vertex there may really lie elsewhere.
  if (!cell_of((uint16_t)sx | ((uint32_t)(uint16_t)sy << 16), -1023, 1022, &k)) return;
  ScreenCell* c = &g_st.cells[k];
  if (g_st.nesting) journal_cell(c);
  // The first position under a stamp claims the cell. Repeating it changes nothing; a different
  // one marks the cell ambiguous until a capture under a later stamp.
  if (c->stamp != g_st.stamp) *c = {sum_x, sum_y, g_st.stamp, 0};
  else if (c->x16 != sum_x || c->y16 != sum_y) c->ambiguous = 1;
}

namespace {
int table_find(uint32_t packed, int32_t* x16, int32_t* y16, bool count) {
  uint32_t k;
  if (g_st.hold || !g_st.geometry_correction || !g_st.cells || !cell_of(packed, -1024, 1023, &k)) return 0;
  // Requests refused above are not counted, so lookups equals hits plus the two kinds of miss.
  if (count) ++g_st.lookups;
  const ScreenCell& c = g_st.cells[k];
  if (!cell_current(c)) {
    if (count) ++g_st.miss_unrecorded;
    return 0;
  }
  if (c.ambiguous) {
    if (count) ++g_st.miss_ambiguous;
    return 0;
  }
  *x16 = c.x16;
  *y16 = c.y16;
  if (count) ++g_st.hits;
  return 1;
}
}  // namespace

int screen_table_lookup(uint32_t packed, int32_t* x16, int32_t* y16) { return table_find(packed, x16, y16, true); }
int screen_table_peek(uint32_t packed, int32_t* x16, int32_t* y16) { return table_find(packed, x16, y16, false); }

void screen_table_stats(uint32_t* lookups, uint32_t* hits, uint32_t* unrecorded, uint32_t* ambiguous) {
  if (lookups) *lookups = g_st.lookups;
  if (hits) *hits = g_st.hits;
  if (unrecorded) *unrecorded = g_st.miss_unrecorded;
  if (ambiguous) *ambiguous = g_st.miss_ambiguous;
}

void screen_table_checkpoint_begin() {
  pgxp_checkpoint_begin();
  // Nested checkpoints share the outermost one's journal, but pgxp_checkpoint_begin is called at
  // every level.
  if (g_st.nesting++ > 0) return;
  // Allocated once and reused. If calloc fails, journal_cell marks the journal broken at the first
  // write.
  if (g_st.cells && !g_st.bitmap) g_st.bitmap = (uint8_t*)std::calloc(kCells / 8, 1);
  g_st.saved_cells = g_st.cells;
  g_st.saved_stamp = g_st.stamp;
  g_st.saved_hold = g_st.hold;
  g_st.saved_pending = g_st.pending;
  g_st.undo_count = 0;
  g_st.broken = false;
}

void screen_table_checkpoint_end() {
  if (g_st.nesting == 0) {
    pgxp_checkpoint_rollback();
    return;
  }
  if (--g_st.nesting == 0) {
    // Clearing each bit along with its cell leaves the bitmap empty for the next checkpoint
    // without wiping all 512 KiB.
    for (size_t i = g_st.undo_count; i-- > 0;) {
      const UndoCell& u = g_st.undo[i];
      *u.cell = u.old;
      const uint32_t idx = (uint32_t)(u.cell - g_st.cells);
      if (g_st.bitmap) g_st.bitmap[idx >> 3] &= (uint8_t)~(1u << (idx & 7));
    }
    g_st.undo_count = 0;
    g_st.hold = g_st.saved_hold;
    g_st.pending = g_st.saved_pending;
    if (!g_st.broken && g_st.cells == g_st.saved_cells) {
      // The stamp only counts up, so a smaller one means it wrapped and the table was cleared
      // meanwhile; the saved stamp is then not brought back.
      if (g_st.stamp < g_st.saved_stamp) advance_stamp();
      else g_st.stamp = g_st.saved_stamp;
    } else {
      g_st.broken = false;
      advance_stamp();
    }
  }
  pgxp_checkpoint_rollback();
}

int screen_table_held() { return g_st.hold != 0; }
uint32_t screen_table_stamp() { return g_st.stamp; }

int lookup_precise_depth(uint32_t address, uint32_t packed, int32_t* x16, int32_t* y16, uint16_t* z) {
  if (g_st.hold) return 0;
  return pgxp_lookup_depth(address, packed, x16, y16, z);
}
