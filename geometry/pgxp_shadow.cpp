// Precision shadow: the record tables, epochs and suspension, the GTE-facing operations and the
// lookups through which the GPU side reads precise vertices back.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/bus.h"
#include "geometry/gte.h"
#include "geometry/pgxp.h"
#include "geometry/pgxp_internal.h"

// The interpreter's single test per hook site; it follows `active`.
extern uint32_t interp_pgxp_enabled;

// The GPU side re-evaluates whether the memory shadow is needed; absent in builds without it.
void gpu_refresh_pgxp_shadow() __attribute__((weak));

// The single instance behind every translation unit of the tracker. Its epoch starts at 1, so a
// zeroed record, whose epoch is 0, does not count as live and a freshly calloc'ed or cleared table
// needs no further setup.
PgxpState g_pgxp;

namespace pgxp {

namespace {
PgxpStoreTrace* g_store_ring = nullptr;
uint64_t g_store_count = 0;
PgxpTriRecord g_tri_ring[kPgxpTriRingSize];
uint64_t g_tri_count = 0;
PgxpMissEntry g_miss_ring[kPgxpMissRingSize];
uint64_t g_miss_count = 0;
}  // namespace

// Zeroed memory matters here because epoch 0 marks a record as not live. The caller gets null on
// failure and has to leave its feature off; the size is multiplied as doubles only for the
// message.
void* alloc_zeroed(const char* what, size_t count, size_t size) {
  void* p = std::calloc(count, size);
  if (!p)
    std::fprintf(stderr, "corvael: %s: cannot allocate %.1f MiB; it stays off\n", what,
                 double(count) * double(size) / (1024.0 * 1024.0));
  return p;
}

// Masking with 0x1FFFFFFF drops the segment bits, so cached and uncached views of one physical
// word share one record. The memory table holds three regions back to back: 8 MiB of RAM words
// from index 0, the next 8 MiB from 0x200000 and a 1 MiB window from 0x400000. The low two address
// bits are dropped, so byte and halfword addresses reach the record of their containing word.
PgxpValue* record(uint32_t a) {
  const uint32_t p = a & 0x1FFFFFFF;
  if ((a & 0x1F800000) == 0) {
    if (!g_pgxp.mem) return nullptr;
    // RAM mirrors fold onto the same records. With 2 MiB of RAM, 0x80200010 becomes physical
    // 0x200010, is masked to 0x10 and uses record 4, the same one as address 0x10.
    const uint32_t size = bus_ram_size() > 0x200000 ? 0x800000 : 0x200000;
    return &g_pgxp.mem[(p & (size - 1)) >> 2];
  }
  if (p >= 0x00800000 && p < 0x01000000)
    return g_pgxp.mem ? &g_pgxp.mem[0x200000 + ((p - 0x00800000) >> 2)] : nullptr;
  if (p >= 0x1F000000 && p < 0x1F100000)
    return g_pgxp.mem ? &g_pgxp.mem[0x400000 + ((p - 0x1F000000) >> 2)] : nullptr;
  // The scratchpad has its own fixed array, so this case works even when the memory table was
  // never allocated.
  if ((a & 0x1FFFFC00) == 0x1F800000) return &g_pgxp.scratch[(a >> 2) & 0xFF];
  return nullptr;
}

// Has to run after every change of enabled or hold. The interpreter tests only its own flag, so a
// missed call would leave its hooks out of step with the tracker.
void update_active() {
  g_pgxp.active = g_pgxp.enabled && g_pgxp.hold == 0;
  interp_pgxp_enabled = g_pgxp.active ? 1u : 0u;
}

// Zeroing sets every epoch to 0, which no current epoch equals. The records are overwritten
// without being journaled, so an open checkpoint cannot undo this and has to be marked broken by
// the caller.
void clear_tables() {
  if (g_pgxp.mem) std::memset(g_pgxp.mem, 0, sizeof(PgxpValue) * kPgxpShadowRecords);
  std::memset(g_pgxp.scratch, 0, sizeof g_pgxp.scratch);
  std::memset(g_pgxp.cpu, 0, sizeof g_pgxp.cpu);
  std::memset(g_pgxp.gd, 0, sizeof g_pgxp.gd);
  std::memset(g_pgxp.gc, 0, sizeof g_pgxp.gc);
  std::memset(g_pgxp.pcpu, 0, sizeof g_pgxp.pcpu);
  std::memset(g_pgxp.pgd, 0, sizeof g_pgxp.pgd);
  std::memset(g_pgxp.pgc, 0, sizeof g_pgxp.pgc);
}

void store_trace(uint8_t op, uint8_t reg, const PgxpValue* src, uint32_t address, uint32_t value,
                 const PgxpValue* dst) {
  if (!g_store_ring) return;
  // The running count is masked into the ring, which requires a power-of-two ring size. The count
  // itself never wraps to the ring size, so seq tells a reader how old an entry is.
  PgxpStoreTrace& e = g_store_ring[g_store_count & (kPgxpStoreRingSize - 1)];
  e.seq = g_store_count++;
  e.f = g_pgxp.trace_frame ? *g_pgxp.trace_frame : 0;
  e.pc = g_pgxp.trace_pc ? *g_pgxp.trace_pc : 0;
  e.a = address;
  e.v = value;
  e.op = op;
  e.reg = reg;
  e.src_live = src && live(*src) ? 1 : 0;
  e.zero = 0;
  e.src_flags = src ? src->flags : 0;
  const bool dl = dst && live(*dst);
  // Flags of a destination that is not live are reported as 0, while its coordinates are copied as
  // they stand. Check the flags before reading anything into x16 and y16.
  e.dst_flags = dl ? dst->flags : 0;
  e.x16 = dst ? dst->x16 : 0;
  e.y16 = dst ? dst->y16 : 0;
}

// The record may be null when the address is not tracked; the entry then holds zeros for the
// shadow value, flags and liveness. Flags are cut to their low 8 bits.
void miss(uint32_t addr, uint32_t packet, const PgxpValue* rec, uint8_t reason) {
  PgxpMissEntry& e = g_miss_ring[g_miss_count & (kPgxpMissRingSize - 1)];
  e.seq = g_miss_count++;
  e.addr = addr;
  e.packet = packet;
  e.shadow = rec ? rec->value : 0;
  e.flags = rec ? (uint8_t)rec->flags : 0;
  e.live = rec && live(*rec) ? 1 : 0;
  e.reason = reason;
}

bool alloc_store_ring() {
  if (g_store_ring) return true;
  g_store_ring = (PgxpStoreTrace*)alloc_zeroed("pgxp store trace ring", kPgxpStoreRingSize, sizeof(PgxpStoreTrace));
  return g_store_ring != nullptr;
}

bool alloc_memory_shadow() {
  if (g_pgxp.mem) return true;
  g_pgxp.mem = (PgxpValue*)alloc_zeroed("pgxp memory shadow", kPgxpShadowRecords, sizeof(PgxpValue));
  return g_pgxp.mem != nullptr;
}

}  // namespace pgxp

using namespace pgxp;

// ---- control ------------------------------------------------------------------------------------
void pgxp_bump_epoch() {
  // While tracking is held, the request is only remembered. Any number of requests during one hold
  // collapse into a single bump, made by pgxp_resume when the count returns to 0.
  if (g_pgxp.hold > 0) {
    g_pgxp.pending = true;
    return;
  }
  // Raising the epoch invalidates every record at once without touching the tables, because
  // liveness is an equality test against this number.
  const uint32_t old = g_pgxp.epoch++;
  // After 0xFFFFFFFF the counter would reuse old numbers, and ancient records could look live
  // again. The tables are therefore cleared and counting restarts at 1, skipping 0, which stands
  // for a dead record. Checkpoint contents no longer match after that, hence the broken mark.
  if (old == 0xFFFFFFFFu) {
    clear_tables();
    g_pgxp.epoch = 1;
    checkpoint_mark_broken();
  }
}

void pgxp_alloc_shadow(int on) {
  const bool want = on != 0;
  if (want == g_pgxp.enabled) return;
  if (want) {
    // The result is ignored on purpose of control flow: the trace ring is only diagnostic, and
    // store_trace does nothing while it is null. Only the memory shadow is required for tracking.
    alloc_store_ring();
    if (!alloc_memory_shadow()) return;  // the line above named it; tracking stays off
  }
  // The bump follows the switch in both directions, so records left from an earlier enabled period
  // are not taken for current ones after tracking is turned on again. The tables stay allocated
  // when it is turned off.
  g_pgxp.enabled = want;
  pgxp_bump_epoch();
  update_active();
}

int pgxp_get_enabled() { return g_pgxp.enabled ? 1 : 0; }
int pgxp_get_active() { return g_pgxp.active ? 1 : 0; }
void pgxp_set_cpu_mode(int on) { g_pgxp.cpu_mode = on != 0; }
int pgxp_get_cpu_mode() { return g_pgxp.cpu_mode ? 1 : 0; }
void pgxp_set_projection_correction(int on) {
  // An unchanged setting returns early and keeps all records. A real change drops them, since
  // records made under the other setting differ in whether they carry a projection.
  if (g_pgxp.projection_correction == (on != 0)) return;
  g_pgxp.projection_correction = on != 0;
  pgxp_bump_epoch();
}
int pgxp_get_projection_correction() { return g_pgxp.projection_correction ? 1 : 0; }
void pgxp_set_tolerance(float t) { g_pgxp.tolerance = t; }
float pgxp_get_tolerance() { return g_pgxp.tolerance; }
void pgxp_set_position_fallback(int on) { g_pgxp.position_fallback = on != 0; }
int pgxp_get_position_fallback() { return g_pgxp.position_fallback ? 1 : 0; }
void pgxp_set_preserve_projection(int on) { g_pgxp.preserve_projection = on != 0; }
int pgxp_get_preserve_projection() { return g_pgxp.preserve_projection ? 1 : 0; }
void pgxp_set_culling(int on) { g_pgxp.culling = on != 0; }
int pgxp_get_culling() { return g_pgxp.culling ? 1 : 0; }

void pgxp_request_feature(int on, int cpu_mode, int culling) {
  const int r = on ? 1 : 0;
  // The two sub-options are forced to 0 when the feature itself is off, so a reader never sees CPU
  // mode or culling requested alone. A later request replaces an earlier one that was not yet
  // taken.
  g_pgxp.feature = {r, r && cpu_mode ? 1 : 0, r && culling ? 1 : 0};
}
PgxpFeature pgxp_take_feature() {
  const PgxpFeature f = g_pgxp.feature;
  g_pgxp.feature = {0, 0, 0};
  return f;
}
PgxpFeature pgxp_peek_feature() { return g_pgxp.feature; }
void pgxp_clear_feature() { g_pgxp.feature = {0, 0, 0}; }

// Holds nest: each suspend needs its own resume, and tracking restarts only when the last one is
// released. Surplus resumes are ignored, so the count cannot wrap below 0.
void pgxp_suspend() {
  ++g_pgxp.hold;
  update_active();
}

void pgxp_resume() {
  if (g_pgxp.hold == 0) return;
  // The count must already be 0 when the bump is made, otherwise pgxp_bump_epoch would just set
  // pending again.
  if (--g_pgxp.hold == 0 && g_pgxp.pending) {
    g_pgxp.pending = false;
    pgxp_bump_epoch();
  }
  update_active();
}

void pgxp_track_store(uint32_t address) {
  if (!g_pgxp.active) return;
  PgxpValue* r = record(address);
  if (!r) return;
  // The journal copies the record as it is now, so it has to run before the change; the other way
  // round, a rollback would restore the dead record.
  journal(r);
  r->epoch = 0;
}

// The GTE decides (tracking suspended, register range) and forwards to pgxp_store_gte_register.
void pgxp_track_gte_store(uint32_t address, uint32_t reg) { gte_note_sxy_store(address, reg); }

// ---- GTE side -----------------------------------------------------------------------------------
void pgxp_gte_command_start(uint32_t f) {
  // Tests enabled rather than active, so commands executed while tracking is held still drop
  // precise values that they make stale.
  if (!g_pgxp.enabled) return;
  kill_precise(g_pgxp.pgd[24]);
  // These command numbers leave the IR and MAC1 to MAC3 entries alone here: 6, 45 and 46 deliver
  // their result through MAC0, and 18 is MVMVA, whose results pgxp_precise_mvmva replaces. MAC0,
  // entry 24, was dropped above for every command.
  if (f == 6 || f == 18 || f == 45 || f == 46) return;
  for (int i = 8; i <= 11; ++i) kill_precise(g_pgxp.pgd[i]);
  for (int i = 25; i <= 27; ++i) kill_precise(g_pgxp.pgd[i]);
}

// Shifts the three-entry screen FIFO in registers 12 to 14 and mirrors the newest entry in 15. The
// shift has to go from oldest to newest, or an entry would be overwritten before it is moved on. A
// depth of 0 counts as no depth, so its flag is left out.
void pgxp_push_screen_xy(int32_t x16, int32_t y16, uint16_t z, uint32_t packed) {
  if (!g_pgxp.active) return;
  PgxpValue* d = g_pgxp.gd;
  d[12] = d[13];
  d[13] = d[14];
  PgxpValue v{};
  v.x16 = x16;
  v.y16 = y16;
  v.z = z;
  v.flags = z ? (kPgxpLow | kPgxpHigh | kPgxpDepth) : (kPgxpLow | kPgxpHigh);
  v.value = packed;
  v.epoch = g_pgxp.epoch;
  d[14] = d[15] = v;
  ++g_pgxp.stats.produced;
}

// Attaches the projection to the newest FIFO entry and its mirror, so it must be called after the
// push of the vertex it belongs to.
void pgxp_set_projection(const float p[4]) {
  if (!g_pgxp.active || !g_pgxp.projection_correction) return;
  for (int r : {14, 15}) {
    std::memcpy(g_pgxp.gd[r].projection, p, sizeof(float) * 4);
    g_pgxp.gd[r].flags |= kPgxpProjection;
  }
}

void pgxp_gte_register_written(uint32_t reg, uint32_t value) {
  if (!g_pgxp.active || reg > 31) return;
  PgxpValue* d = g_pgxp.gd;
  // Writing register 15 pushes the FIFO as a command would. The new entry gets the current epoch
  // but no precision flags: lookups find a live record of an integer word and do not use its
  // coordinates.
  if (reg == 15) {
    d[12] = d[13];
    d[13] = d[14];
    d[14] = d[15] = dead(value);
    return;
  }
  d[reg] = dead(value);
  // Register 15 mirrors 14, so a direct write to 14 has to reach both without moving the FIFO.
  if (reg == 14) d[15] = d[14];
}

void pgxp_store_gte_register(uint32_t address, uint32_t reg) {
  if (!g_pgxp.active || reg > 31) return;
  PgxpValue* m = record(address);
  if (!m) return;
  journal(m);
  if (live(g_pgxp.gd[reg])) {
    *m = g_pgxp.gd[reg];
    ++g_pgxp.stats.swc2_stores;
  }
}

bool pgxp_store_moved_sxy(uint32_t address, uint32_t reg, uint32_t old_packed, uint32_t new_packed) {
  if (!g_pgxp.active || (address & 3) || reg < 12 || reg > 15) return false;
  // Only bits 11 to 15 of each half may differ, which means the 11-bit coordinate the GPU draws is
  // the same before and after.
  if (((old_packed ^ new_packed) & 0x07FF07FF) != 0) return false;
  const PgxpValue& s = g_pgxp.gd[reg];
  if (!live(s) || s.value != old_packed || s.z == 0 || (s.flags & 7) != 7) return false;
  // The integer change is added to the precise position, so the fraction survives. An x half going
  // from 0x0064 to 0x0864 gives dx = 2048, and a precise 100.25 becomes 2148.25. The sum is made
  // in 64 bits and refused if it no longer fits the 32-bit field.
  const int64_t dx = (int64_t)(int16_t)(new_packed & 0xFFFF) - (int16_t)(old_packed & 0xFFFF);
  const int64_t dy = (int64_t)(int16_t)(new_packed >> 16) - (int16_t)(old_packed >> 16);
  const int64_t x = s.x16 + dx * 65536, y = s.y16 + dy * 65536;
  if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX) return false;
  PgxpValue* m = record(address);
  if (!m) return false;
  journal(m);
  *m = s;
  m->x16 = (int32_t)x;
  m->y16 = (int32_t)y;
  m->value = new_packed;
  m->epoch = g_pgxp.epoch;
  return true;
}

namespace {
// Limits a 16.16 position to the range from -4096 up to just below 4096 pixels, since 0x10000000 /
// 65536 = 4096.
inline int32_t clamp16_16(int64_t v) {
  return (int32_t)(v < -0x10000000LL ? -0x10000000LL : (v > 0xFFFFFFFLL ? 0xFFFFFFFLL : v));
}
inline bool screen_coord(int32_t v, uint32_t half) {
  // An 11-bit screen coordinate from -1023 to 1022 whose bits 11-12 repeat its sign.
  if (v < -1023 || v > 1022) return false;
  const uint32_t s = v < 0 ? 3u : 0u;
  return ((half >> 11) & 3) == s;
}
}  // namespace

bool pgxp_precise_projection(const PgxpProjectionIn* in, int32_t* x16, int32_t* y16) {
  if (in->den <= 0 || in->shift != 12) return false;
  // If IR1 or IR2 was saturated, it differs from the shifted sum, and the hardware's vertex was
  // not made from the unclamped values used below. Such vertices are left to the ordinary result.
  if (in->ir1 != (int32_t)(in->mac[0] >> 12) || in->ir2 != (int32_t)(in->mac[1] >> 12)) return false;
  // These bounds keep the shifted depth within 1 to 65535. They also keep the divisor below away
  // from zero.
  if (in->mac[2] < 4096 || in->mac[2] > 0xFFFFFFF) return false;
  if (in->sz3 != (uint32_t)(in->mac[2] >> 12) || in->h >= 2 * in->sz3) return false;
  // The MAC inputs carry 12 fraction bits that cancel in the quotient, leaving 16.16 pixels. With
  // mac[0] = 100 * 4096, mac[2] = 512 * 4096 and h = 256, q is 8 and the x term is 3276800, which
  // is 50 pixels or 100 * 256 / 512, before the num/den scale and the offset. The results are
  // limited as doubles first, because converting a value outside int64_t is undefined.
  const double q = double(in->h) * 65536.0 / double(in->mac[2]);
  const double x = std::floor(double(in->mac[0]) * q * in->num / in->den + in->ofx);
  const double y = std::floor(double(in->mac[1]) * q + in->ofy);
  *x16 = clamp16_16((int64_t)std::fmax(std::fmin(x, 1e12), -1e12));
  *y16 = clamp16_16((int64_t)std::fmax(std::fmin(y, 1e12), -1e12));
  return true;
}

bool pgxp_check_projection(int32_t x16, int32_t y16, uint32_t packed) {
  const uint32_t hx = packed & 0xFFFF, hy = packed >> 16;
  const int32_t x = (int16_t)hx, y = (int16_t)hy;
  auto ok = [&](int32_t p16, int32_t v, uint32_t half) {
    // Normally the floor of the precise value must equal the packed integer. With projection
    // preserved and a value in screen range, a wider window applies: for v = 100 anything above 96
    // and below 105 passes. The difference is 64-bit, as v * 65536 plus a 32-bit position could
    // overflow.
    const int64_t d = (int64_t)p16 - (int64_t)v * 65536;
    if (g_pgxp.preserve_projection && screen_coord(v, half)) return d >= -0x3FFFF && d <= 0x4FFFF;
    return (p16 >> 16) == v;
  };
  const bool good = ok(x16, x, hx) && ok(y16, y, hy);
  if (good) ++g_pgxp.stats.ppp_produced;
  else ++g_pgxp.stats.ppp_window_fallback;
  return good;
}

void pgxp_capture_vertex(const PgxpVertexCapture* c) {
  int32_t x16 = clamp16_16(c->sum_x), y16 = clamp16_16(c->sum_y);
  if (c->custom) {
    pgxp_push_screen_xy(x16, y16, c->sz3, c->sxy2);
  } else {
    if (g_pgxp.preserve_projection && g_pgxp.active) {
      PgxpProjectionIn in{{c->mac[0], c->mac[1], c->mac[2]}, c->shift, c->ir1, c->ir2, c->sz3, c->h,
                          c->ofx, c->ofy, c->num, c->den};
      int32_t px, py;
      // The unrounded position replaces the sums only if it still agrees with the packed word the
      // hardware produced; otherwise the values set at the top stay in use.
      if (pgxp_precise_projection(&in, &px, &py) && pgxp_check_projection(px, py, c->sxy2)) {
        x16 = px;
        y16 = py;
      }
    }
    pgxp_push_screen_xy(x16, y16, c->sz3, c->sxy2);
    if (g_pgxp.projection_correction && c->shift == 12 && !c->lm) {
      const double z = double(c->mac[2] >> 12), hd = double(c->h);
      // The factor applies to x only, matching pgxp_precise_projection; a den that is not positive
      // means no scaling.
      const double k = c->den > 0 ? double(c->num) / double(c->den) : 1.0;
      // The first three values are homogeneous: for a nonzero z, dividing the first by the third
      // gives ofx in pixels plus mac1 * h * k / z, the screen x, and the second gives y in the
      // same way.
      const float p[4] = {float(c->ofx / 65536.0 * z + c->mac1 * hd * k), float(c->ofy / 65536.0 * z + c->mac2 * hd),
                          float(z), float(hd / 2)};
      pgxp_set_projection(p);
    }
  }
  // The position table gets the low 32 bits of the original sums, not the refined or clamped
  // position, and it is filled even when tracking is inactive.
  screen_table_capture((int16_t)(c->sxy2 & 0xFFFF), (int16_t)(c->sxy2 >> 16), (int32_t)(uint32_t)c->sum_x,
                       (int32_t)(uint32_t)c->sum_y);
}

// Integer and tolerance steps of the word consistency test for one half. Returns 0 pass, 1 the
// integer test failed, 2 the tolerance test failed.
namespace {
int half_test(int64_t p16, int32_t v, uint32_t half, bool loose) {
  const int64_t d = p16 - (int64_t)v * 65536;
  bool ok;
  // A loose half may lie anywhere above v - 1 and below v + 2, whatever the projection setting.
  if (loose) ok = d >= -0xFFFF && d <= 0x1FFFF;
  else if (g_pgxp.preserve_projection && screen_coord(v, half)) ok = d >= -0x3FFFF && d <= 0x4FFFF;
  else ok = (p16 >> 16) == v;
  if (!ok) return 1;
  const float tol = g_pgxp.tolerance;
  // A negative tolerance switches this second step off, leaving the integer test alone to decide.
  if (tol < 0) return 0;
  const float u = float(d) / 65536.0f;
  // A strict half is measured from v itself, a loose one from the interval v to v + 1. With the
  // tolerance at 0.5, v = 100 and a precise 100.75, the strict test returns 2 while the loose one
  // passes.
  if (!loose) return std::fabs(u) <= tol ? 0 : 2;
  if (u >= 0 && u <= 1) return 0;
  if (u < 0) return -u <= tol ? 0 : 2;
  return u - 1 <= tol ? 0 : 2;
}

// Word consistency test of a precise position against the packed word and the GPU's integers.
int word_test(int32_t in_x16, int32_t in_y16, bool loose_x, bool loose_y, uint32_t packed, int32_t x, int32_t y,
              int64_t* ox, int64_t* oy) {
  int64_t px = in_x16, py = in_y16;
  const uint32_t wl = packed & 0xFFFF, wh = packed >> 16;
  auto wrap = [](int64_t& p, int32_t v, uint32_t w) {
    const int32_t s11 = (int32_t)(w << 21) >> 21;
    const uint32_t top = (w >> 11) & 0x1F;
    // The GPU's integer comes from 11 bits, while the record may follow all 16. When the upper
    // five bits are not a plain sign extension, the position is moved by the same whole amount:
    // for w = 0x0800 and v = 0, a precise 2048.5 becomes 0.5.
    if (v == s11 && v != (int16_t)w && top != 0 && top != 0x1F) p += (int64_t)(v - (int16_t)w) * 65536;
  };
  wrap(px, x, wl);
  wrap(py, y, wh);
  *ox = px;
  *oy = py;
  const int a = half_test(px, x, wl, loose_x), b = half_test(py, y, wh, loose_y);
  // An integer failure in either half outranks a tolerance failure in the other, as callers keep
  // the depth only in the second case.
  if (a == 1 || b == 1) return 1;
  if (a == 2 || b == 2) return 2;
  return 0;
}
}  // namespace

int pgxp_lookup_vertex(uint32_t address, uint32_t packed, int32_t x, int32_t y, int32_t* x16, int32_t* y16,
                       uint16_t* z) {
  PgxpStats& s = g_pgxp.stats;
  ++s.lookups;
  // Falls back to the GPU's own integers as 16.16, so all three outputs are set on every return
  // path. The return value 0 tells the caller that the position is not precise, even if a depth
  // came with it.
  auto native = [&](uint16_t depth) {
    *x16 = x * 65536;
    *y16 = y * 65536;
    *z = depth;
    return 0;
  };
  if (g_pgxp.enabled && address != 0xFFFFFFFFu) {
    const PgxpValue* r = record(address);
    if (r && live(*r) && (r->flags & (kPgxpLow | kPgxpHigh))) {
      // A record for another word is stale or was made for different data. It is counted and then
      // passed over, so the position table still gets its chance.
      if (r->value != packed || (r->flags & 3) != 3) {
        ++s.value_mismatch;
      } else {
        int64_t ox, oy;
        const int t = word_test(r->x16, r->y16, r->flags & kPgxpLooseLow, r->flags & kPgxpLooseHigh, packed, x, y,
                                &ox, &oy);
        if (t == 0) {
          ++s.dataflow_hit;
          *x16 = (int32_t)ox;
          *y16 = (int32_t)oy;
          *z = (r->flags & kPgxpDepth) ? r->z : 0;
          if (*z) ++s.w_valid;
          return 2;
        }
        ++s.native;
        // A record that matched the word but failed the position test ends the lookup without
        // trying the table. An integer failure discards the depth as well; a tolerance failure
        // keeps it, so the vertex can still carry z with integer coordinates.
        if (t == 1) {
          ++s.trunc_reject;
          return native(0);
        }
        ++s.tolerance_reject;
        if (r->flags & kPgxpDepth) {
          ++s.depth_only;
          return native(r->z);
        }
        return native(0);
      }
    }
  }
  int32_t fx, fy;
  // The table is keyed by the packed word alone and has no depth, so a hit returns z = 0 and the
  // lower rank 1.
  if (g_pgxp.position_fallback && screen_table_lookup(packed, &fx, &fy)) {
    int64_t ox, oy;
    const int t = word_test(fx, fy, false, false, packed, x, y, &ox, &oy);
    if (t == 0) {
      ++s.fallback_hit;
      *x16 = (int32_t)ox;
      *y16 = (int32_t)oy;
      *z = 0;
      return 1;
    }
    ++(t == 1 ? s.trunc_reject : s.tolerance_reject);
  }
  ++s.native;
  return native(0);
}

// Predicts the result of pgxp_lookup_vertex without touching the statistics, using the peek form
// of the table search. Both follow the same order of tests and have to be changed together.
int pgxp_has_vertex(uint32_t address, uint32_t packed, int32_t x, int32_t y) {
  if (g_pgxp.enabled && address != 0xFFFFFFFFu) {
    const PgxpValue* r = record(address);
    if (r && live(*r) && (r->flags & (kPgxpLow | kPgxpHigh)) && r->value == packed && (r->flags & 3) == 3) {
      int64_t ox, oy;
      return word_test(r->x16, r->y16, r->flags & kPgxpLooseLow, r->flags & kPgxpLooseHigh, packed, x, y, &ox,
                       &oy) == 0
                 ? 2
                 : 0;
    }
  }
  int32_t fx, fy;
  if (g_pgxp.position_fallback && screen_table_peek(packed, &fx, &fy)) {
    int64_t ox, oy;
    return word_test(fx, fy, false, false, packed, x, y, &ox, &oy) == 0 ? 1 : 0;
  }
  return 0;
}

int pgxp_lookup_depth(uint32_t address, uint32_t packed, int32_t* x16, int32_t* y16, uint16_t* z) {
  if (!g_pgxp.enabled) return 0;
  PgxpStats& s = g_pgxp.stats;
  ++s.word_lookups;
  const PgxpValue* r = record(address);
  uint8_t reason = 0;
  // The reason codes are tested from the broadest failure to the narrowest, and their order
  // matches the names in pgxp_miss_reason_name. No position test is made here: the outputs are the
  // record as stored, and they are left untouched on a miss.
  if (!r || !live(*r)) {
    ++s.word_untracked;
    reason = 1;
  } else if (r->value != packed) {
    ++s.word_mismatch;
    reason = 2;
  } else if ((r->flags & 3) != 3) {
    ++s.word_partial;
    reason = 3;
  } else if (!(r->flags & kPgxpDepth) || r->z == 0) {
    ++s.word_no_z;
    reason = 4;
  }
  if (reason) {
    miss(address, packed, r, reason);
    return 0;
  }
  ++s.word_hit;
  *x16 = r->x16;
  *y16 = r->y16;
  *z = r->z;
  return 1;
}

bool pgxp_read_projection(uint32_t address, uint32_t value, float out[4]) {
  if (!g_pgxp.enabled || !g_pgxp.projection_correction) return false;
  const PgxpValue* r = record(address);
  if (!r || !live(*r) || r->value != value) return false;
  // All three flags are needed: revalidate drops the projection when a word changes, and a
  // projection without both precise halves is not used.
  if ((r->flags & (kPgxpLow | kPgxpHigh | kPgxpProjection)) != (kPgxpLow | kPgxpHigh | kPgxpProjection)) return false;
  std::memcpy(out, r->projection, sizeof(float) * 4);
  return true;
}

bool pgxp_precise_nclip(uint32_t sxy0, uint32_t sxy1, uint32_t sxy2, int64_t* out) {
  if (!g_pgxp.active) return false;
  const uint32_t w[3] = {sxy0, sxy1, sxy2};
  int64_t px[3], py[3];
  for (int i = 0; i < 3; ++i) {
    const PgxpValue& r = g_pgxp.gd[12 + i];
    // Each FIFO entry must still describe the word the command is using; a single entry that fails
    // makes the whole result fall back to the integer one.
    if (!live(r) || (r.flags & 3) != 3 || r.value != w[i]) return false;
    const uint32_t hx = w[i] & 0xFFFF, hy = w[i] >> 16;
    if (half_test(r.x16, (int16_t)hx, hx, r.flags & kPgxpLooseLow) ||
        half_test(r.y16, (int16_t)hy, hy, r.flags & kPgxpLooseHigh))
      return false;
    px[i] = r.x16;
    py[i] = r.y16;
  }
  // The factors are 16.16, so the product has 32 fraction bits: an area of one pixel by one pixel
  // gives 1 << 32. A difference of two 32-bit values needs 33 bits, hence the 128-bit products.
  const __int128 c = (__int128)(px[1] - px[0]) * (py[2] - py[0]) - (__int128)(py[1] - py[0]) * (px[2] - px[0]);
  *out = (int64_t)c;
  ++g_pgxp.stats.nclip_precise;
  return true;
}

// ---- SXY copies ---------------------------------------------------------------------------------
bool pgxp_read_sxy(uint32_t index, uint32_t value, PgxpValue* out) {
  if (index > 3) return false;
  const PgxpValue& r = g_pgxp.gd[12 + index];
  if (!live(r) || r.value != value) return false;
  if (out) *out = r;
  return true;
}
PgxpValue pgxp_get_sxy(uint32_t index) { return index > 3 ? PgxpValue{} : g_pgxp.gd[12 + index]; }
void pgxp_set_sxy(uint32_t index, const PgxpValue& v) {
  if (index <= 3) g_pgxp.gd[12 + index] = v;
}
bool pgxp_read_sxy_projection(uint32_t index, uint32_t value, float out[4]) {
  PgxpValue r;
  if (!pgxp_read_sxy(index, value, &r)) return false;
  if ((r.flags & (kPgxpLow | kPgxpHigh | kPgxpProjection)) != (kPgxpLow | kPgxpHigh | kPgxpProjection)) return false;
  std::memcpy(out, r.projection, sizeof(float) * 4);
  return true;
}

// ---- rings and statistics -----------------------------------------------------------------------
PgxpRingView pgxp_store_ring_view() {
  // The total is a running count and may exceed the ring size. Before the ring is allocated, the
  // view has a null pointer and size 0.
  return {g_store_ring, g_store_ring ? kPgxpStoreRingSize : 0u, g_store_count};
}
PgxpRingView pgxp_tri_ring_view() { return {g_tri_ring, kPgxpTriRingSize, g_tri_count}; }
PgxpRingView pgxp_miss_ring_view() { return {g_miss_ring, kPgxpMissRingSize, g_miss_count}; }
void pgxp_tri_ring_push(const PgxpTriRecord& record) {
  PgxpTriRecord& e = g_tri_ring[g_tri_count & 0xFFFF];
  // The whole record is copied first, so whatever the caller put in seq and pass is replaced by
  // the two assignments after it.
  e = record;
  e.seq = g_tri_count++;
  e.pass = checkpoint_open() ? 1 : 0;
}
void pgxp_set_trace_context(const uint32_t* frame, const uint32_t* pc) {
  // Only the pointers are kept and store_trace reads through them at each store, so both targets
  // must outlive the tracing or be reset to null, which records 0.
  g_pgxp.trace_frame = frame;
  g_pgxp.trace_pc = pc;
}
const char* pgxp_miss_reason_name(uint8_t reason) {
  static const char* const names[] = {"?", "untracked", "mismatch", "partial", "no_z"};
  return reason <= 4 ? names[reason] : "?";
}
void pgxp_get_stats(PgxpStats* out) { *out = g_pgxp.stats; }
void pgxp_count_rect(int bypass) { ++(bypass ? g_pgxp.stats.rect_bypass : g_pgxp.stats.rect_partial); }
void pgxp_count_nclip(int disagree, int corrected) {
  if (disagree) ++g_pgxp.stats.nclip_disagree;
  if (corrected) ++g_pgxp.stats.nclip_corrected;
}
void pgxp_count_triangle(int n) {
  // Sorts triangles by their number of precise vertices: three or more, none, or something
  // between.
  if (n >= 3) ++g_pgxp.stats.tri_precise;
  else if (n <= 0) ++g_pgxp.stats.tri_native;
  else ++g_pgxp.stats.tri_mixed;
}

// ---- debug reads --------------------------------------------------------------------------------
uint32_t pgxp_get_epoch() { return g_pgxp.epoch; }
void pgxp_set_epoch(uint32_t epoch) { g_pgxp.epoch = epoch; }
uint32_t pgxp_get_hold() { return g_pgxp.hold; }

bool pgxp_peek(int kind, uint32_t key, PgxpPeek* out) {
  const PgxpValue* r = nullptr;
  if (kind == 0) r = record(key);
  else if (kind == 1 && key < 34) r = &g_pgxp.cpu[key];
  else if (kind == 2 && key < 32) r = &g_pgxp.gd[key];
  if (!r) return false;
  *out = {live(*r) ? 1 : 0, r->value, r->flags, r->x16, r->y16, r->z};
  return true;
}

namespace {
bool debug_word_ok(uint32_t a) {
  // Stricter than record(): the address must be word aligned and its backing memory has to exist,
  // including an extra-heap check for the region above RAM.
  if ((a & 3) || a > 0xBFFFFFFFu) return false;
  const uint32_t p = a & 0x1FFFFFFF;
  if ((a & 0x1F800000) == 0) return g_pgxp.mem != nullptr && p < 0x00800000;
  if ((a & 0x1FFFFC00) == 0x1F800000) return true;
  return p >= 0x00800000 && p < 0x01000000 && g_pgxp.mem && extra_heap_contains(p, 4);
}
}  // namespace

bool pgxp_read_word(uint32_t address, uint32_t value, PgxpWordRecord* out) {
  if (!debug_word_ok(address)) return false;
  const PgxpValue* r = record(address);
  if (!r) return false;
  out->address = address;
  out->value = value;
  out->epoch = r->epoch;
  // Success means only that the address is tracked. The record is copied even when stale, so
  // callers need this field, or their own epoch and value checks, before using it.
  out->live_matching = live(*r) && r->value == value ? 1 : 0;
  out->record = *r;
  return true;
}

// ---- MVMVA ----------------------------------------------------------------------------------------
namespace {
// Precise value of one half of a live record whose register holds `value`.
bool record_half(const PgxpValue& r, uint32_t value, int hi, double* out) {
  if (!live(r) || r.value != value) return false;
  const uint16_t bit = hi ? kPgxpHigh : kPgxpLow, loose = hi ? kPgxpLooseHigh : kPgxpLooseLow;
  if (!(r.flags & bit)) return false;
  const int32_t p16 = hi ? r.y16 : r.x16;
  const int32_t v = (int16_t)(hi ? value >> 16 : value & 0xFFFF);
  const double d = p16 / 65536.0 - v;
  if (r.flags & loose) {
    // The same open interval that half_test applies to loose halves, but with no tolerance step.
    if (!(d > -1.0 && d < 2.0)) return false;
  } else if ((p16 >> 16) != v) {
    return false;
  }
  *out = p16 / 65536.0;
  return true;
}
}  // namespace

void pgxp_precise_mvmva(const PgxpMvmvaOp* op) {
  if (!g_pgxp.active) return;
  for (int i = 0; i < 3; ++i) {
    // The result registers first get plain integer records, so every early return below leaves
    // correct words without precision. Only components that pass the checks at the end receive a
    // precise value again.
    g_pgxp.gd[25 + i] = dead((uint32_t)op->mac[i]);
    g_pgxp.gd[9 + i] = dead((uint32_t)(int32_t)op->ir[i]);
    kill_precise(g_pgxp.pgd[25 + i]);
    kill_precise(g_pgxp.pgd[9 + i]);
  }
  if (!g_pgxp.cpu_mode || op->matrix > 2 || op->translation == 2) return;
  bool any = false;
  double m[9], v[3], t[3];
  const uint32_t base = op->matrix * 8;
  for (int i = 0; i < 9; ++i) {
    m[i] = op->m[i];
    // Matrix elements are packed two to a control register, the even one in the low half. Element
    // 3, for example, is the high half of base + 1, with element 2 below it; element 8 stands
    // alone, sign-extended, in base + 4.
    const uint32_t value = i < 8 ? (uint16_t)op->m[i & ~1] | ((uint32_t)(uint16_t)op->m[i | 1] << 16)
                                 : (uint32_t)(int32_t)op->m[8];
    double p;
    if (record_half(g_pgxp.gc[base + i / 2], value, i & 1, &p)) {
      m[i] = p;
      any = true;
    }
  }
  for (int i = 0; i < 3; ++i) {
    v[i] = op->v[i];
    double p;
    if (op->vector < 3) {
      // V0..V2: x low and y high of data register 2k, z low of data register 2k + 1.
      const uint32_t reg = op->vector * 2 + (i == 2 ? 1 : 0);
      const uint32_t value = i < 2 ? (uint16_t)op->v[0] | ((uint32_t)(uint16_t)op->v[1] << 16) : (uint32_t)op->v[2];
      if (record_half(g_pgxp.gd[reg], value, i == 1, &p)) {
        v[i] = p;
        any = true;
      }
    } else {
      const uint32_t word = (uint32_t)op->v[i];
      if (precise_live(g_pgxp.pgd[9 + i], word)) {
        v[i] = g_pgxp.pgd[9 + i].precise;
        any = true;
      }
    }
  }
  for (int i = 0; i < 3; ++i) {
    t[i] = 0;
    if (op->translation == 3) continue;
    // Translation 0 reads control registers 5 to 7 and translation 1 reads 13 to 15. Their precise
    // values are tied to the full 32-bit word and are ignored if the register has changed since.
    const uint32_t reg = (op->translation == 0 ? 5 : 13) + i;
    const uint32_t word = (uint32_t)op->t[i];
    t[i] = op->t[i];
    if (precise_live(g_pgxp.pgc[reg], word)) {
      t[i] = g_pgxp.pgc[reg].precise;
      any = true;
    }
  }
  // With no precise input the sum would only repeat the integer result, so nothing is stored.
  if (!any) return;
  constexpr uint32_t kMacFlags[3] = {(1u << 30) | (1u << 27), (1u << 29) | (1u << 26), (1u << 28) | (1u << 25)};
  constexpr uint32_t kIrFlag[3] = {1u << 24, 1u << 23, 1u << 22};
  for (int n = 0; n < 3; ++n) {
    const int64_t isum = (int64_t)op->t[n] * 0x1000 + (int64_t)op->m[3 * n] * op->v[0] +
                         (int64_t)op->m[3 * n + 1] * op->v[1] + (int64_t)op->m[3 * n + 2] * op->v[2];
    // The integer sum is rebuilt as a check. If it does not give the reported MAC, or an overflow
    // flag is set for that component, the precise sum would describe another value and is dropped.
    if ((int32_t)(isum >> op->shift) != op->mac[n] || (op->flag & kMacFlags[n])) continue;
    // The matrix has 12 fraction bits, so the translation is scaled by 4096 to match. With t = 10,
    // one matrix element of 4096 and a precise input of 1.5, the sum is 47104 and gives 11.5 after
    // the shift, while the integers give 11.
    double p = t[n] * 4096.0 + m[3 * n] * v[0] + m[3 * n + 1] * v[1] + m[3 * n + 2] * v[2];
    if (op->shift == 12) p /= 4096.0;
    set_precise(g_pgxp.pgd[25 + n], p, (uint32_t)op->mac[n]);
    // IR shares the precise value only when it was not clamped; a saturated IR holds a different
    // number from MAC.
    if (op->ir[n] == op->mac[n] && !(op->flag & kIrFlag[n])) set_precise(g_pgxp.pgd[9 + n], p, (uint32_t)(int32_t)op->ir[n]);
  }
}
