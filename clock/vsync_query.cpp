// Vsync-query fast path: the host replacement of the game's GPUSTAT/timer-1 polling routine and
// its event-horizon charge.
#include "clock/vsync_query.h"

#include <cstdio>

#include "cdrom/cdrom.h"
#include "clock/cost.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/contract.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/slow_load.h"

// Serves the guest's polling routine on the host. vsync_query_enter matches pc against the
// configured address and hands the stored addresses to vsync_poll_skip, which either declines with
// 0 before changing a register or replays the routine block by block. On a served call,
// horizon_charge may first add a long stretch of cycles. Settings, site lists and counters all
// live in g_vsync_query, and nothing is matched until a non-zero routine address is configured.
static constexpr VsyncQueryHle kVsyncPowerOn = {
    .func = 0, .counter_addr = 0, .gpustat_ptr_addr = 0, .timer1_ptr_addr = 0,
    .timer1_cache_addr = 0, .enabled = 1, .horizon_enabled = 1, .extra_horizon_enabled = 1,
    .horizon_any = 0, .horizon = {}, .extra = {}, .calls = 0, .handled = 0, .fallback_mode = 0,
    .fallback_diagnostic = 0, .fallback_layout = 0};

VsyncQueryHle g_vsync_query = kVsyncPowerOn;

// The guest's two pointer variables must hold exactly these addresses for a call to be served;
// timer 1's count is at 0x1F801100 + 16 * 1.
static constexpr uint32_t kGpuStatAddr = 0x1F801814;
static constexpr uint32_t kTimer1CountAddr = 0x1F801110;
static constexpr uint32_t kHorizonMin = 65;
// A little over two NTSC frames (2 * 566,121 = 1,132,242 cycles), so a distance far beyond that
// adds nothing.
static constexpr uint32_t kHorizonMax = 1200000;

// Also wipes the routine address and both site lists, so configuring and adding sites must come
// after it.
void vsync_query_reset() { g_vsync_query = kVsyncPowerOn; }

// Replaces the addresses only; switches, site lists and counters keep their values.
void vsync_query_configure(uint32_t func, uint32_t counter, uint32_t gpustat_ptr,
                           uint32_t timer1_ptr, uint32_t timer1_cache) {
  g_vsync_query.func = func;
  g_vsync_query.counter_addr = counter;
  g_vsync_query.gpustat_ptr_addr = gpustat_ptr;
  g_vsync_query.timer1_ptr_addr = timer1_ptr;
  g_vsync_query.timer1_cache_addr = timer1_cache;
}

int vsync_query_set_horizon_any(int flag) { return (int)(g_vsync_query.horizon_any = flag != 0); }
void vsync_query_set_enabled(int flag) { g_vsync_query.enabled = flag != 0; }
void vsync_query_set_horizon_enabled(int flag) { g_vsync_query.horizon_enabled = flag != 0; }
void vsync_query_set_extra_horizon_enabled(int flag) {
  g_vsync_query.extra_horizon_enabled = flag != 0;
}

static bool list_has(const VsyncSiteList& l, uint32_t addr) {
  for (uint32_t i = 0; i < l.count; ++i)
    if (l.sites[i] == addr) return true;
  return false;
}

static void list_add(VsyncSiteList* l, uint32_t addr) {
  // A full list drops further addresses silently, which keeps count within the array.
  if (addr == 0 || list_has(*l, addr) || l->count >= kVsyncSiteMax) return;
  l->sites[l->count++] = addr;
}

void vsync_skip_add_site(uint32_t ret_addr) { list_add(&g_vsync_query.horizon, ret_addr); }
void vsync_skip_add_extra_site(uint32_t ret_addr) { list_add(&g_vsync_query.extra, ret_addr); }

int vsync_query_enter(CpuContext* ctx, uint32_t pc) {
  const VsyncQueryHle& q = g_vsync_query;
  if (q.func == 0 || pc != q.func) return 0;
  return vsync_poll_skip(ctx, q.func, q.counter_addr, q.gpustat_ptr_addr, q.timer1_ptr_addr,
                         q.timer1_cache_addr);
}

// While the CD-ROM is loading, a call from a listed site charges the cycles up to the next
// interrupt (or CD-ROM event) at once instead of polling through them.
static void horizon_charge(uint32_t ra) {
  VsyncQueryHle& q = g_vsync_query;
  // An address in both lists counts as class 1, so the extra switch does not hold it back.
  const int site_class = list_has(q.horizon, ra) ? 1 : list_has(q.extra, ra) ? 2 : 0;
  if (!q.horizon_enabled || !cdrom_loading_active()) return;
  if (!(q.horizon_any || site_class == 1 || (site_class == 2 && q.extra_horizon_enabled))) return;
  uint32_t c = sched_cycles_to_next_irq();
  // With an interrupt 40 cycles away, the distance to the next CD-ROM event is used instead; an
  // answer of 30 or 0xFFFFFFFF then charges nothing.
  if (c <= 64) {
    c = cdrom_cycles_to_next_event(0xFFFFFFFF);
    if (c < kHorizonMin || c > 0xFFFFFFFEu) return;
  }
  if (c < kHorizonMin || c > kHorizonMax) return;
  sched_add_cycles(c);
  // Calls admitted only by horizon_any are class 0 and are counted under horizon, so that list can
  // show hits with no sites in it.
  VsyncSiteList& l = site_class == 2 ? q.extra : q.horizon;
  ++l.hits;
  l.cycles += c;
}

// One bit per guest register: R(29) | R(31) is 0xA0000000, for sp and ra.
static constexpr uint32_t R(unsigned n) { return 1u << n; }

int vsync_poll_skip(CpuContext* ctx, uint32_t A, uint32_t counter, uint32_t gstat_ptr,
                    uint32_t t1_ptr, uint32_t t1_cache) {
  VsyncQueryHle& q = g_vsync_query;
  ++q.calls;
  uint32_t* r = ctx->gpr;
  // Register 4 is a0, the routine's argument; only -1 is served here, and other values are left to
  // the guest code.
  if (!q.enabled || r[4] != 0xFFFFFFFFu) {
    ++q.fallback_mode;
    return 0;
  }
  if (g_precise.running) {
    ++q.fallback_diagnostic;
    return 0;
  }
  // Both pointers are read from guest memory on each call, so a changed pointer makes the call
  // fall back.
  if (ctx->read32(gstat_ptr) != kGpuStatAddr || ctx->read32(t1_ptr) != kTimer1CountAddr) {
    ++q.fallback_layout;
    return 0;
  }
  ++q.handled;
  // The charge comes before the replay and uses ra as the caller passed it, before it is saved and
  // reloaded.
  horizon_charge(r[31]);

  // 1. lui v0; lw v0, gstat_ptr(v0)
  icache_fetch(ctx, A);
  operand_hook(ctx, R(2));
  r[2] = 0x80090000;
  r[2] = load32_fast(ctx, gstat_ptr, 2, R(2));
  // 2. lui v1; lw v1, t1_ptr(v1)
  operand_hook(ctx, R(3));
  r[3] = 0x80090000;
  r[3] = load32_fast(ctx, t1_ptr, 3, R(3));
  // 3. frame: addiu sp, -32; sw ra/s1/s0
  icache_fetch(ctx, A + 0x10);
  operand_hook(ctx, R(29));
  r[29] -= 32;
  operand_hook(ctx, R(29) | R(31));
  // Holds the address of the sw being replayed: the addiu sits at A + 0x10, so the stores are at A
  // + 0x14, 0x18 and 0x1C.
  guest_store_pc = A + 0x14;
  ctx->write32(r[29] + 24, r[31]);
  operand_hook(ctx, R(29) | R(17));
  guest_store_pc = A + 0x18;
  ctx->write32(r[29] + 20, r[17]);
  operand_hook(ctx, R(29) | R(16));
  guest_store_pc = A + 0x1C;
  ctx->write32(r[29] + 16, r[16]);
  // 4. the GPUSTAT and timer-1 reads, accounted but not performed
  icache_fetch(ctx, A + 0x20);
  // The cost is charged for s0 and v0, the two destination registers, which then get 0 in place of
  // the hardware values.
  load_delay_account(ctx, kGpuStatAddr, 16, R(2));
  r[16] = 0;
  load_delay_account(ctx, kTimer1CountAddr, 2, R(3));
  r[2] = 0;
  // 5. lui v1; lw v1, t1_cache(v1)
  operand_hook(ctx, R(3));
  r[3] = 0x80090000;
  r[3] = load32_fast(ctx, t1_cache, 3, R(3));
  // 6. subu v0, v0, v1; andi s1, v0, 0xFFFF
  icache_fetch(ctx, A + 0x30);
  operand_hook(ctx, R(0));
  operand_hook(ctx, R(2) | R(3));
  // With the timer value taken as 0, a cached 0x0100 leaves 0xFF00 in s1.
  r[2] -= r[3];
  operand_hook(ctx, R(4));
  operand_hook(ctx, R(2) | R(17));
  r[17] = r[2] & 0xFFFF;
  // 7. lui v0; lw v0, counter(v0)
  sched_safe_point_at(ctx, A + 0x40);
  icache_fetch(ctx, A + 0x40);
  operand_hook(ctx, R(2));
  r[2] = 0x80090000;
  r[2] = load32_fast(ctx, counter, 2, R(2));
  operand_hook(ctx, 0);
  operand_hook(ctx, R(0));
  // 8. epilogue: restore ra/s1/s0, addiu sp, 32
  sched_safe_point_at(ctx, A + 0x130);
  icache_fetch(ctx, A + 0x130);
  // The registers come back from the guest stack, not from host copies, and sp is raised only
  // afterwards because the three offsets count from the lowered sp.
  r[31] = load32_fast(ctx, r[29] + 24, 31, R(29));
  r[17] = load32_fast(ctx, r[29] + 20, 17, R(29));
  r[16] = load32_fast(ctx, r[29] + 16, 16, R(29));
  operand_hook(ctx, R(29));
  r[29] += 32;
  // 9. jr ra; nop
  icache_fetch(ctx, A + 0x140);
  operand_hook(ctx, R(31) | R(0));
  operand_hook(ctx, R(0));
  sched_safe_point_at(ctx, r[31]);
  // Set after the safe point, from ra as it stands then.
  ctx->pc = r[31];
  return 1;
}

// Writes the members without surrounding braces, so the caller has to supply the enclosing object.
int vsync_query_stats_json(char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  const VsyncQueryHle& q = g_vsync_query;
  int n = std::snprintf(
      buf, size,
      "\"enabled\":%d,\"horizon_enabled\":%d,\"extra_horizon_enabled\":%d,\"horizon_any\":%d,"
      "\"calls\":%llu,\"handled\":%llu,\"fallback_mode\":%llu,\"fallback_diagnostic\":%llu,"
      "\"fallback_layout\":%llu,\"horizon_sites\":%u,\"horizon_hits\":%llu,"
      "\"horizon_cycles\":%llu,\"extra_horizon_sites\":%u,\"extra_horizon_hits\":%llu,"
      "\"extra_horizon_cycles\":%llu",
      (int)q.enabled, (int)q.horizon_enabled, (int)q.extra_horizon_enabled, (int)q.horizon_any,
      (unsigned long long)q.calls, (unsigned long long)q.handled,
      (unsigned long long)q.fallback_mode, (unsigned long long)q.fallback_diagnostic,
      (unsigned long long)q.fallback_layout, q.horizon.count,
      (unsigned long long)q.horizon.hits, (unsigned long long)q.horizon.cycles, q.extra.count,
      (unsigned long long)q.extra.hits, (unsigned long long)q.extra.cycles);
  if (n < 0) return 0;
  // snprintf returns the full length even when it cuts the text: 300 characters into a buffer of
  // 100 reports 99, the characters actually stored.
  return (size_t)n < size ? n : (int)size - 1;
}

void vsync_skip_get_stats(uint64_t* hits, uint64_t* cycles) {
  const VsyncQueryHle& q = g_vsync_query;
  if (hits) *hits = q.horizon.hits + q.extra.hits;
  if (cycles) *cycles = q.horizon.cycles + q.extra.cycles;
}
