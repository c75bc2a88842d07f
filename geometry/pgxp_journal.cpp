// Checkpoint journal of the precision shadow: render passes re-run guest code and must leave
// every record as it was. Each memory-shadow record changed inside an open checkpoint is saved
// once (a bitmap remembers which), the register tables are saved whole at the outermost begin.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "geometry/pgxp.h"
#include "geometry/pgxp_internal.h"

namespace {

struct UndoEntry {
  PgxpValue* rec;
  uint32_t bit;
  PgxpValue old;
};

constexpr uint32_t kBitmapBits = kPgxpShadowRecords + 256;  // scratchpad records last

struct Journal {
  uint32_t nesting = 0;
  bool broken = false;
  uint8_t* bitmap = nullptr;  // 557,088 bytes, kept once allocated
  UndoEntry* undo = nullptr;
  size_t undo_count = 0, undo_cap = 0;
  // Saved at the outermost begin.
  PgxpValue cpu[34], gd[32], gc[32];
  PgxpPrecise pcpu[34], pgd[32], pgc[32];
  uint32_t epoch = 0, hold = 0;
  bool pending = false;
  const PgxpValue* mem = nullptr;
};
Journal g_j;

// The register shadows and the tracker's counters, which a checkpoint keeps whole (both records
// use the same field names and sizes).
template <typename To, typename From>
void copy_registers(To& to, const From& from) {
  static_assert(sizeof to.cpu == sizeof from.cpu && sizeof to.pcpu == sizeof from.pcpu);
  std::memcpy(to.cpu, from.cpu, sizeof to.cpu);
  std::memcpy(to.gd, from.gd, sizeof to.gd);
  std::memcpy(to.gc, from.gc, sizeof to.gc);
  std::memcpy(to.pcpu, from.pcpu, sizeof to.pcpu);
  std::memcpy(to.pgd, from.pgd, sizeof to.pgd);
  std::memcpy(to.pgc, from.pgc, sizeof to.pgc);
  to.epoch = from.epoch;
  to.hold = from.hold;
  to.pending = from.pending;
}

bool grow_undo() {
  const size_t cap = g_j.undo_cap ? g_j.undo_cap * 2 : 0x10000;
  void* p = std::realloc(g_j.undo, cap * sizeof(UndoEntry));
  if (!p) return false;
  g_j.undo = (UndoEntry*)p;
  g_j.undo_cap = cap;
  return true;
}

}  // namespace

namespace pgxp {

bool checkpoint_open() { return g_j.nesting > 0; }
void checkpoint_mark_broken() {
  if (g_j.nesting) g_j.broken = true;
}

void journal(PgxpValue* rec) {
  if (!g_j.nesting) return;
  uint32_t bit;
  if (rec >= g_pgxp.scratch && rec < g_pgxp.scratch + 256) {
    bit = kPgxpShadowRecords + (uint32_t)(rec - g_pgxp.scratch);
  } else {
    if (!g_j.bitmap || g_pgxp.mem != g_j.mem || !g_pgxp.mem) {
      g_j.broken = true;
      return;
    }
    bit = (uint32_t)(rec - g_pgxp.mem);
  }
  if (!g_j.bitmap) {
    g_j.broken = true;
    return;
  }
  uint8_t& b = g_j.bitmap[bit >> 3];
  const uint8_t m = (uint8_t)(1u << (bit & 7));
  if (b & m) return;
  if (g_j.undo_count == g_j.undo_cap && !grow_undo()) {
    g_j.broken = true;
    return;
  }
  b |= m;
  g_j.undo[g_j.undo_count++] = {rec, bit, *rec};
}

}  // namespace pgxp

void pgxp_checkpoint_begin() {
  if (g_j.nesting++ > 0) return;
  g_j.broken = false;
  if (!g_j.bitmap) {
    g_j.bitmap = (uint8_t*)std::calloc(kBitmapBits / 8, 1);
    if (!g_j.bitmap) g_j.broken = true;
  }
  g_j.undo_count = 0;
  g_j.mem = g_pgxp.mem;
  copy_registers(g_j, g_pgxp);
}

void pgxp_checkpoint_rollback() {
  if (g_j.nesting == 0) return;
  if (--g_j.nesting > 0) return;
  for (size_t i = g_j.undo_count; i-- > 0;) {
    const UndoEntry& e = g_j.undo[i];
    *e.rec = e.old;
    if (g_j.bitmap) g_j.bitmap[e.bit >> 3] &= (uint8_t)~(1u << (e.bit & 7));
  }
  g_j.undo_count = 0;
  copy_registers(g_pgxp, g_j);
  pgxp::update_active();
  if (g_j.broken || g_pgxp.mem != g_j.mem) {
    g_j.broken = false;
    pgxp_bump_epoch();
  }
}

bool pgxp_restore_word(uint32_t address, uint32_t value, const PgxpSavedWord* saved) {
  if (!g_j.nesting || g_j.broken || !saved) return false;
  if (saved->address != address || saved->value != value || saved->epoch != g_j.epoch) return false;
  PgxpWordRecord cur;
  if (!pgxp_read_word(address, value, &cur)) return false;
  PgxpValue* r = pgxp::record(address);
  if (!r) return false;
  pgxp::journal(r);
  if (saved->kind == 0) {
    *r = PgxpValue{};
    return true;
  }
  if (saved->kind != 1) return false;
  *r = saved->record;
  r->epoch = g_pgxp.epoch;
  return true;
}
