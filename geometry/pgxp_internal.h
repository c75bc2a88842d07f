#pragma once
// Shared state of the precision tracker's translation units (shadow, hooks, journal, cache).
#include <cstddef>
#include <cstdint>

#include "geometry/pgxp.h"

struct PgxpState {
  uint32_t epoch = 1;
  bool enabled = false;
  bool active = false;
  uint32_t hold = 0;
  bool pending = false;
  bool cpu_mode = false;
  bool projection_correction = false;
  float tolerance = 0.5f;
  bool position_fallback = true;
  bool preserve_projection = false;
  bool culling = false;
  PgxpFeature feature{0, 0, 0};

  PgxpValue cpu[34]{};
  PgxpValue gd[32]{};
  PgxpValue gc[32]{};
  PgxpPrecise pcpu[34]{};
  PgxpPrecise pgd[32]{};
  PgxpPrecise pgc[32]{};
  PgxpValue* mem = nullptr;  // kPgxpShadowRecords, allocated on enable
  PgxpValue scratch[256]{};

  PgxpStats stats{};
  const uint32_t* trace_frame = nullptr;
  const uint32_t* trace_pc = nullptr;
};
extern PgxpState g_pgxp;

namespace pgxp {

// calloc of a table that is made only when its feature is switched on; a failure prints one line
// naming the feature and the size, and the feature stays off.
void* alloc_zeroed(const char* what, size_t count, size_t size);

inline bool live(const PgxpValue& v) { return v.epoch == g_pgxp.epoch; }
inline PgxpValue dead(uint32_t value) {
  PgxpValue d{};
  d.value = value;
  d.epoch = g_pgxp.epoch;
  return d;
}
inline bool precise_live(const PgxpPrecise& p, uint32_t word) {
  return p.epoch == g_pgxp.epoch && p.word == word;
}
inline void kill_precise(PgxpPrecise& p) { p.epoch = 0; }
inline void set_precise(PgxpPrecise& p, double v, uint32_t word) { p = {v, word, g_pgxp.epoch}; }

// Revalidation of a record taken over for the word `now`.
inline void revalidate(PgxpValue& r, uint32_t now) {
  if (now != r.value) r.flags &= (uint16_t)~kPgxpProjection;
  if ((r.flags & kPgxpLow) && ((now ^ r.value) & 0xFFFF))
    r.flags &= (uint16_t)~(kPgxpLow | kPgxpDepth | kPgxpProjection | kPgxpLooseLow);
  if ((r.flags & kPgxpHigh) && ((now ^ r.value) >> 16))
    r.flags &= (uint16_t)~(kPgxpHigh | kPgxpDepth | kPgxpLooseHigh);
  r.value = now;
}
inline PgxpValue taken_over(const PgxpValue& src, uint32_t now) {
  if (!live(src)) return dead(now);
  PgxpValue c = src;
  revalidate(c, now);
  return c;
}

// The memory record of a guest address, or null when the address is not tracked.
PgxpValue* record(uint32_t address);
// Journals a memory-shadow record before it is changed inside an open checkpoint.
void journal(PgxpValue* rec);
void update_active();
void store_trace(uint8_t op, uint8_t reg, const PgxpValue* src, uint32_t address, uint32_t value,
                 const PgxpValue* dst);
void clear_tables();
void checkpoint_mark_broken();
bool checkpoint_open();

}  // namespace pgxp
