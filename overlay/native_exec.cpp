// Native execution of loaded shard entries: offers, validation, the run step, the shadow
// comparison, the block list and the status read-outs.
#include "overlay/native_exec.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "clock/cost.h"
#include "clock/idle_skip.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bios_backend.h"
#include "core/bios_image.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/function_entry.h"
#include "core/hash.h"
#include "core/interp.h"
#include "core/postmortem.h"
#include "core/shadow_trace.h"
#include "debug/host_timing.h"
#include "debug/request.h"
#include "geometry/gte.h"
#include "overlay/host_table.h"
#include "overlay/overlay_hooks.h"
#include "overlay/shard_cache.h"
#include "overlay/shard_loader.h"

uint32_t native_overlay_depth;
void (*shard_cycle_hook)() = nullptr;

namespace {

constexpr uint32_t kRejectSlots = 16384;
constexpr uint32_t kContainSlots = 16384;
constexpr uint32_t kRingSize = 16384;
constexpr int kStackCap = 64;
constexpr int kBlockCap = 64;
// An entry's first calls are compared in full; once kTrustPasses comparisons have passed it runs
// natively, and one call in kSampleEvery is compared again.
// An entry whose comparison could not compare (an interrupt inside its interpreted half) runs
// interpreted outside the comparison, its callees offered as usual, for kRetryAfterSkip - 1 calls
// before the next try.
constexpr uint32_t kTrustPasses = 3;
constexpr uint32_t kSampleEvery = 256;
constexpr uint32_t kRetryAfterSkip = 16;
constexpr size_t kDivergenceCap = 512;
constexpr uint32_t kDivergencePerAddress = 16;

struct RejectSlot {
  uint32_t address, interp_gen, code_stamp, load_stamp;
};
struct ContainSlot {
  uint32_t key, generation;
  int32_t result;
};
struct FirstDivergence {
  uint32_t native_gpr[32], interp_gpr[32];
  uint32_t native_hi, native_lo, interp_hi, interp_lo;
};
struct PerfSlot {
  uint32_t address;
  uint64_t count;
};
struct NativeFpRecord {
  uint64_t seq, cycle;
  uint32_t addr, in_crc, out_crc, native;
  uint32_t in_regs[34], out_regs[34];
};
constexpr uint32_t kFpRingSize = 65536;
struct NativeCallRecord {
  uint32_t addr, crc, frame;
  uint64_t seq;
  uint32_t returned;
};

struct NativeState {
  bool active = false;
  bool native_on = true;
  uint32_t running_address = 0;
  int32_t stack[kStackCap] = {};
  int depth = 0;
  OverlayFlushFn pending_flush = nullptr;
  uint32_t block[kBlockCap] = {};
  int block_count = 0;
  uint64_t block_hits = 0;
  uint32_t code_stamp = 1, load_stamp = 1;
  // Shadow comparison.
  bool diff = false;
  uint32_t diff_addr = 0;
  bool in_shadow = false;
  bool native_half = false;
  bool escape_pending = false;
  int32_t shadow_entry = -1;
  uint32_t call_seq = 0;
  uint64_t ring_seq = 0;
  NativeExecStats stats{};
  bool divergence_captured = false;
  FirstDivergence first{};
  SchedSnapshot window{};  // the clock window of a comparison's native half
  bool window_open = false;
  CpuContext* half_ctx = nullptr;  // the native half's scratch context
  bool half_stopped = false;
  std::vector<ShadowDivergenceRecord> divergences;
  // Lookup probe.
  NativeProbe probe{0, 0, 0, -2, -1, -1, -1, 0};
  int32_t run_outcome = 0;  // how the last run step ended: 2 ran, 4 switch or block list, 5 comparison due
  // Interrupt checks from native code.
  IrqCheckCounters checks{};
  int irq_suppress = 0;
  uint32_t rate_limit = 0, check_counter = 0;
  uint64_t suppressed_checks = 0;
  uint32_t irq_budget = 0;
  uint64_t budget_last = ~0ull;
  bool irq_no_cdrom = false, irq_defer_cdrom = false, post_pump = false;
  int32_t call_unit_depth = 0;
  // Per-address call counters (PSX_RUNTIME_PERF_DIAG).
  bool perf = false;
};
NativeState g_native;
std::vector<RejectSlot> g_reject(kRejectSlots);
std::vector<ContainSlot> g_contain(kContainSlots, ContainSlot{0, 0, -1});
std::vector<NativeCallRecord> g_ring(kRingSize);
std::vector<PerfSlot> g_perf(256);
std::vector<NativeFpRecord> g_fp;  // allocated when the log is first used
uint64_t g_fp_seq = 0;
std::mutex g_stats_lock;  // the debug thread's snapshot against the main thread's updates

// The counters change under the lock only where a debug-thread reader could see a torn pair;
// plain increments of single u64 words are atomic on this target and stay lock-free.
template <typename F>
void locked(F&& f) {
  std::lock_guard<std::mutex> guard(g_stats_lock);
  f();
}

bool in_ram_range(uint32_t start, uint32_t length) {
  const uint32_t ram = bus_ram_size();
  return (start & 0x1F800000) == 0 && length != 0 && start < ram && length <= ram - start;
}

uint32_t ranges_page_sum(const LoadedNativeEntry& e) {
  uint32_t sum = 0;
  for (uint32_t r = 0; r < e.range_count; ++r)
    if (in_ram_range(e.range_start[r], e.range_length[r]))
      sum += ram_page_counter_sum(e.range_start[r], e.range_length[r]);
  return sum;
}

bool ranges_crc(const LoadedNativeEntry& e, uint32_t* out) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t r = 0; r < e.range_count; ++r) {
    if (!in_ram_range(e.range_start[r], e.range_length[r])) {
      *out = 0;
      return false;
    }
    crc = crc32_update(crc, g_mem.ram + (e.range_start[r] & g_mem.ram_mask), e.range_length[r]);
  }
  *out = ~crc;
  return true;
}

void set_state(LoadedNativeEntry& e, uint32_t state) {
  if (e.state == state) return;
  if (e.state == 0 || state == 0) overlay_occupancy_toggle(e);
  if (e.state == 0) {
    overlay_valid_entry_add(-1);
    if (state == 1) ++g_native.stats.live_to_stale;
  } else if (state == 0) {
    overlay_valid_entry_add(1);
    if (e.state == 1) ++g_native.stats.stale_to_live;
  }
  e.state = state;
}

bool reject_hit(uint32_t pc) {
  const RejectSlot& s = g_reject[(pc >> 2) & (kRejectSlots - 1)];
  return s.address == pc && s.interp_gen == g_mem.code_generation && s.code_stamp == g_native.code_stamp &&
         s.load_stamp == g_native.load_stamp;
}
void reject_store(uint32_t pc) {
  g_reject[(pc >> 2) & (kRejectSlots - 1)] =
      RejectSlot{pc, g_mem.code_generation, g_native.code_stamp, g_native.load_stamp};
}

void advance_stamp(uint32_t* stamp) {
  if (++*stamp == 0) {
    std::fill(g_reject.begin(), g_reject.end(), RejectSlot{});
    *stamp = 1;
  }
}

// Addresses of the region that native code may serve without a cache entry being useless:
// below 0x10000, in the overlay region, or forced to the interpreter.
bool lookup_region(uint32_t phys) {
  return phys < 0x10000 || phys >= g_mem.overlay_region_floor || must_interpret(phys | 0x80000000u);
}

bool blocked(uint32_t phys) {
  for (int i = 0; i < g_native.block_count; ++i)
    if (g_native.block[i] == phys) return true;
  return false;
}

bool entry_contains(const LoadedNativeEntry& e, uint32_t phys) {
  for (uint32_t r = 0; r < e.range_count; ++r)
    if (phys >= e.range_start[r] && phys - e.range_start[r] < e.range_length[r]) return true;
  return false;
}

uint32_t lowest_range_start(const LoadedNativeEntry& e) {
  uint32_t lo = 0xFFFFFFFFu;
  for (uint32_t r = 0; r < e.range_count; ++r) lo = e.range_start[r] < lo ? e.range_start[r] : lo;
  return lo;
}

bool diff_filter_matches(const LoadedNativeEntry& e) {
  if (g_native.diff_addr == 0) return true;
  const uint32_t r = g_native.diff_addr & 0x1FFFFFFF;
  if (r == e.guest_address || entry_contains(e, r)) return true;
  for (uint32_t i = 0, n = loaded_native_entry_count(); i < n; ++i) {
    const LoadedNativeEntry* o = loaded_native_entry(i);
    if (o->guest_address != r) continue;
    for (uint32_t a = 0; a < o->range_count; ++a)
      for (uint32_t b = 0; b < e.range_count; ++b)
        if (o->range_start[a] < e.range_start[b] + e.range_length[b] &&
            e.range_start[b] < o->range_start[a] + o->range_length[a])
          return true;
  }
  return false;
}

void call_flush(OverlayFlushFn f) {
  if (f) f();
}

// The running shard's flush is also its cycle hook, for whoever must see the clock up to date.
void set_pending_flush(OverlayFlushFn f) {
  g_native.pending_flush = f;
  shard_cycle_hook = f;
}

// After a native call: one interrupt check, thinned by the cycle budget.
void post_call_pump(CpuContext* ctx) {
  const uint64_t now = sched_now();
  if (g_native.irq_budget && g_native.budget_last != ~0ull && now - g_native.budget_last < g_native.irq_budget) {
    ++g_native.suppressed_checks;
    return;
  }
  g_native.budget_last = now;
  if (ctx->pc) sched_safe_point_at(ctx, ctx->pc);
  else sched_safe_point(ctx);
}

// The native call itself (the run step's step 4).
int call_native(CpuContext* ctx, int32_t index) {
  LoadedNativeEntry& e = *loaded_native_entry_mut(uint32_t(index));
  ++g_native.stats.calls_total;
  NativeCallRecord& rec = g_ring[g_native.call_seq % kRingSize];
  rec = NativeCallRecord{e.guest_address | e.segment, e.checksum, guest_frame_counter(), ++g_native.ring_seq, 0};
  ++g_native.call_seq;
  const uint32_t saved_running = g_native.running_address;
  g_native.running_address = e.guest_address;
  if (g_native.perf) {
    PerfSlot& p = g_perf[((e.guest_address >> 2) * 0x9E3779B1u) & 0xFF];
    if (p.address == e.guest_address) {
      ++p.count;
    } else {
      p.address = e.guest_address;
      p.count = 1;
    }
  }
  if (g_native.depth < kStackCap) g_native.stack[g_native.depth] = index;
  if (g_native.depth < kStackCap) ++g_native.depth;
  ++native_overlay_depth;
  const OverlayFlushFn saved_flush = g_native.pending_flush;
  const uint32_t saved_phase = exec_phase;
  ++g_native.stats.dispatch_native;
  call_flush(g_native.pending_flush);
  set_pending_flush(loaded_library_flush(e.library));
  exec_phase = 2;
  e.fn(ctx);
  call_flush(g_native.pending_flush);
  set_pending_flush(saved_flush);
  exec_phase = saved_phase;
  if (g_native.post_pump && !g_native.in_shadow) post_call_pump(ctx);
  const uint32_t redispatch = g_redispatch_request.pending;
  if (g_native.depth > 0) --g_native.depth;
  if (native_overlay_depth) --native_overlay_depth;
  rec.returned = 1;
  g_native.running_address = saved_running;
  if (redispatch) {
    g_redispatch_request.pending = 0;
    --g_native.stats.dispatch_native;
    ++g_native.stats.dispatch_interp_fallback;
    return 0;
  }
  return 1;
}

void shadow_compare_call(CpuContext* x, int32_t index, uint32_t pc);

}  // namespace

// --- validation ------------------------------------------------------------------------------

bool screen_native_ranges(const uint32_t* starts, const uint32_t* lengths, uint32_t count) {
  if (count < 1 || count > 16 || !g_mem.ram) return false;
  for (uint32_t r = 0; r < count; ++r)
    if (lengths[r] < 4 || (starts[r] & 3) || (lengths[r] & 3) || !in_ram_range(starts[r], lengths[r])) return false;
  auto word_at = [](uint32_t a) {
    uint32_t w;
    std::memcpy(&w, g_mem.ram + (a & g_mem.ram_mask), 4);
    return w;
  };
  auto inside = [&](uint32_t a) {
    for (uint32_t r = 0; r < count; ++r)
      if (a >= (starts[r] & 0x1FFFFFFF) && a - (starts[r] & 0x1FFFFFFF) < lengths[r]) return true;
    return false;
  };
  auto is_transfer = [](uint32_t w) {
    const uint32_t op = w >> 26;
    return (op == 0 && ((w & 63) == 8 || (w & 63) == 9)) || op == 1 || (op >= 2 && op <= 7);
  };
  auto is_cop_branch = [](uint32_t w) { return (w >> 26) >= 16 && (w >> 26) <= 19 && ((w >> 21) & 31) == 8; };
  auto is_reserved = [](uint32_t w) { return (w >> 26) >= 20 && (w >> 26) <= 23; };
  for (uint32_t r = 0; r < count; ++r) {
    const uint32_t start = starts[r] & 0x1FFFFFFF;
    for (uint32_t a = start; a < start + lengths[r]; a += 4) {
      const uint32_t w = word_at(a);
      const uint32_t op = w >> 26;
      if (op >= 24) continue;
      if (op == 1) {
        const uint32_t rt = (w >> 16) & 31;
        if (rt != 0 && rt != 1 && rt != 16 && rt != 17) return false;
      }
      if (is_cop_branch(w) || is_reserved(w)) return false;
      if (is_transfer(w)) {
        const uint32_t slot = a + 4;
        if (slot > 0x7FFFFC || !inside(slot)) return false;
        const uint32_t d = word_at(slot);
        if (is_transfer(d) || is_cop_branch(d) || is_reserved(d)) return false;
      }
    }
  }
  return true;
}

bool validate_native_entry(LoadedNativeEntry& e) {
  if (e.state == 2) return false;
  const uint32_t sum = ranges_page_sum(e);
  if (sum == e.validation_generation) {
    if (e.state == 0) {
      ++g_native.stats.gen_fastpath;
      return true;
    }
    return false;
  }
  ++g_native.stats.full_checks;
  arm_write_watch();  // code written from now on is marked afresh
  uint32_t crc = 0;
  const bool in_ram = ranges_crc(e, &crc);
  g_native.stats.last_crc = crc;
  e.validation_generation = sum;
  const bool valid = in_ram && crc == e.checksum && screen_native_ranges(e.range_start, e.range_length, e.range_count);
  if (!valid) ++g_native.stats.failed_checks;
  if (valid) set_state(e, 0);
  else if (e.state == 0) set_state(e, 1);
  return valid;
}

bool validate_loaded_entry_for(int32_t index, uint32_t segment, uint32_t phys) {
  LoadedNativeEntry* e = index >= 0 ? loaded_native_entry_mut(uint32_t(index)) : nullptr;
  if (!e || e->state == 2 || e->segment != segment || e->range_count == 0 || !entry_contains(*e, phys) ||
      lowest_range_start(*e) != e->guest_address)
    return false;
  return validate_native_entry(*e);
}

int32_t resolve_containing_entry(uint32_t segment, uint32_t phys) {
  if (!g_native.active || phys > 0x7FFFFF) return -1;
  const uint32_t key = segment | phys;
  ContainSlot& slot = g_contain[((key & 0x3FFF) * 0x9E3779B1u) & (kContainSlots - 1)];
  const uint32_t gen = candidate_generation();
  if (slot.key == key && slot.generation == gen && slot.result >= 0 &&
      validate_loaded_entry_for(slot.result, segment, phys))
    return slot.result;
  int32_t best = -1;
  auto consider = [&](int32_t i) {
    if (!validate_loaded_entry_for(i, segment, phys)) return;
    if (best < 0 || loaded_native_entry(uint32_t(i))->flavour > loaded_native_entry(uint32_t(best))->flavour ||
        (loaded_native_entry(uint32_t(i))->flavour == loaded_native_entry(uint32_t(best))->flavour && i > best))
      best = i;
  };
  if (loaded_entry_pages_overflowed()) {
    for (uint32_t i = 0, n = loaded_native_entry_count(); i < n; ++i) consider(int32_t(i));
  } else {
    const PageItemLists& pages = loaded_entry_pages();
    if (!pages.first.empty())
      for (int32_t k = pages.first[phys >> 12]; k >= 0; k = pages.next[size_t(k)]) consider(pages.item[size_t(k)]);
  }
  slot = ContainSlot{key, gen, best};
  return best;
}

namespace {
void probe_note(NativeProbe* probe, uint32_t p, int32_t entry, int32_t valid) {
  ++probe->hits;
  uint32_t containing = 0;
  for (uint32_t i = 0, n = loaded_native_entry_count(); i < n; ++i) {
    const LoadedNativeEntry& e = *loaded_native_entry(i);
    if (e.state != 2 && entry_contains(e, p)) ++containing;
  }
  probe->containing = containing;
  probe->entry = entry;
  const LoadedNativeEntry* e = entry >= 0 ? loaded_native_entry(uint32_t(entry)) : nullptr;
  probe->entry_address = e ? (e->guest_address | e->segment) : 0;
  probe->range_count = e ? int32_t(e->range_count) : -1;
  probe->valid = valid;
}
}  // namespace

int validate_native_region(CpuContext* ctx, uint32_t pc) {
  const uint32_t top = pc >> 29;
  auto refuse = [&] {
    ++g_native.stats.refused;
    return 0;
  };
  if (top != 0 && top != 4 && top != 5) return refuse();
  const uint32_t p = pc & 0x1FFFFFFF, seg = pc & 0xE0000000u;
  const bool region = lookup_region(p);
  if (region && reject_hit(pc)) return refuse();
  bool lazy_loaded = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Exact entry.
    bool seen_segment = false;
    for (int32_t i = native_entry_first(p); i >= 0;) {
      LoadedNativeEntry& e = *loaded_native_entry_mut(uint32_t(i));
      const int32_t next = e.chain;
      if (e.guest_address == p && e.segment == seg) {
        seen_segment = true;
        if (e.state != 2 && validate_native_entry(e)) {
          if (e.device_touch) return refuse();
          return run_native_entry(ctx, pc, i, false);
        }
      }
      i = next;
    }
    // Containing entry.
    if (!seen_segment) {
      const int32_t c = resolve_containing_entry(seg, p);
      const bool valid = c >= 0 && validate_native_entry(*loaded_native_entry_mut(uint32_t(c)));
      NativeProbe* probe = g_native.probe.address != 0 && g_native.probe.address == p ? &g_native.probe : nullptr;
      if (probe) probe_note(probe, p, c, c < 0 ? -1 : valid ? 1 : 0);
      if (valid) {
        if (loaded_native_entry(uint32_t(c))->device_touch) {
          if (probe) probe->outcome = 3;
          return refuse();
        }
        ctx->pc = pc;
        const int r = run_native_entry(ctx, pc, c, true);
        if (probe) probe->outcome = g_native.run_outcome;
        if (!r) ctx->pc = 0;
        return r;
      }
      if (probe) probe->outcome = c < 0 ? 0 : 1;
    }
    // Lazy load, once per offer.
    if (lazy_loaded || !g_native.active || !region) break;
    lazy_loaded = true;
    const uint64_t span_start = host_clock_us();
    const bool loaded = lazy_load_region_library(seg, p);
    host_span_record(6, span_start, p);
    if (!loaded) break;
  }
  if (region) reject_store(pc);
  return refuse();
}

int run_native_entry(CpuContext* ctx, uint32_t pc, int32_t index, bool containing) {
  LoadedNativeEntry& e = *loaded_native_entry_mut(uint32_t(index));
  const uint32_t p = pc & 0x1FFFFFFF;
  auto refuse = [&] {
    ++g_native.stats.dispatch_interp_fallback;
    return 0;
  };
  const bool under_comparison = containing && g_native.in_shadow && g_native.shadow_entry == index;
  if (!under_comparison) {
    bool due = g_native.diff && diff_filter_matches(e) && p >= 0x10000 && (containing || !g_native.in_shadow);
    // A verified entry runs natively; one call in kSampleEvery is compared again, taken at a call
    // the comparison can make (an exact one outside an interrupt handler). An unverified entry
    // waiting for its retry runs interpreted. A restricting address compares its entry at every
    // call.
    if (due && g_native.diff_addr == 0) {
      const bool verified = e.diff_passes >= kTrustPasses;
      if (e.compare_wait > 0) {
        --e.compare_wait;
        if (!verified) {
          g_native.run_outcome = 5;
          return refuse();
        }
        due = false;
      } else if (verified) {
        due = !containing && !sched_in_interrupt();
      }
    }
    if (due) {
      g_native.run_outcome = 5;
      if (containing || sched_in_interrupt()) {
        ++g_native.stats.interior_gated;
        return refuse();
      }
      shadow_compare_call(ctx, index, pc);
      return 1;
    }
    g_native.run_outcome = 4;
    if (!g_native.native_on) {
      ++g_native.stats.would_run;
      return refuse();
    }
    if (blocked(e.guest_address)) {
      ++g_native.block_hits;
      ++g_native.stats.would_run;
      return refuse();
    }
  }
  g_native.run_outcome = 2;
  return call_native(ctx, index);
}

namespace {
// A switch read once: its first character decides.
bool first_char_switch(const char* name, bool fallback, const char* on_chars, const char* off_chars) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  if (on_chars && std::strchr(on_chars, v[0])) return true;
  if (off_chars && std::strchr(off_chars, v[0])) return false;
  return off_chars != nullptr;  // a list of off characters: anything else is on
}
// The switches read on first use: -1 unread, else 0 or 1 (a reset makes them unread again).
int8_t g_unit_defer = -1, g_unit_irq_defer = -1, g_fp_log = -1;
bool unit_defer_on() {
  if (g_unit_defer < 0) g_unit_defer = first_char_switch("PSX_OVERLAY_UNIT_DEFER", true, nullptr, "0Nn") ? 1 : 0;
  return g_unit_defer != 0;
}
bool unit_irq_defer_on() {
  if (g_unit_irq_defer < 0)
    g_unit_irq_defer = first_char_switch("PSX_OVERLAY_UNIT_IRQ_DEFER", false, "Yy1", nullptr) ? 1 : 0;
  return g_unit_irq_defer != 0;
}
}  // namespace

int shard_finish_call(CpuContext* ctx, uint32_t ret, uint32_t sp, uint32_t* next) {
  // (A callee that returned leaves ctx->pc at ret: the body goes on there by the transfer.)
  if (native_bail_pending || dispatch_return_mismatch || g_native.native_half || ctx->pc == 0 || ctx->pc == ret ||
      ctx->gpr[31] != ret || ctx->gpr[29] != sp)
    return -1;
  // The transfer's safe point first, as the step's caller makes it; one that moves execution
  // (an interrupt) leaves ra and sp as they were, and the call goes on from the handler.
  uint32_t t;
  if (!interp_settle_transfer(ctx, &t) &&
      (dispatch_return_mismatch || ctx->pc == 0 || ctx->gpr[31] != ret || ctx->gpr[29] != sp))
    return 1;
  return call_through_backend(ctx, ctx->pc, ret, next) ? 1 : 0;
}

int try_native_overlay(CpuContext* ctx, uint32_t address) {
  if (!g_native.active || !g_native.native_on) return 0;
  const uint32_t top = address >> 29;
  if (top != 0 && top != 4 && top != 5) return 0;
  const uint32_t p = address & 0x1FFFFFFF, seg = address & 0xE0000000u;
  bool known = false;
  for (int32_t i = native_entry_first(p); i >= 0 && !known;) {
    const LoadedNativeEntry* e = loaded_native_entry(uint32_t(i));
    known = e->segment == seg && e->guest_address == p;
    i = e->chain;
  }
  if (!known && !candidate_entry_bit(p)) return 0;
  // A call from translated code reaches its target here without the dispatcher: the safe point
  // the interpreter makes at every transfer target comes first (an interrupt pending at the call
  // is taken at the callee's first word). When it leaves elsewhere, the caller goes on there.
  if (!sched_at_last_check(address)) {
    ctx->pc = address;
    uint32_t t;
    if (!interp_settle_transfer(ctx, &t)) return 1;
    ctx->pc = 0;
  }
  const bool fp = native_fp_log_enabled();
  uint32_t in_regs[34];
  if (fp) native_fp_capture(*ctx, in_regs);
  const bool unit = unit_defer_on();
  if (unit) ++g_native.call_unit_depth;
  const int r = validate_native_region(ctx, address);
  if (unit) --g_native.call_unit_depth;
  if (seg != 0x80000000u) ++(r ? g_native.stats.segment_native : g_native.stats.segment_alias_interp);
  if (r && fp) native_fp_record(p, in_regs, *ctx, true);
  return r;
}

int native_overlay_dispatch(CpuContext* ctx, uint32_t address) {
  if (!g_native.active) return 0;
  const int r = validate_native_region(ctx, address);
  const uint32_t top = address >> 29;
  if (top == 0 || top == 5) ++(r ? g_native.stats.segment_native : g_native.stats.segment_alias_interp);
  return r;
}

bool native_overlay_refuses_at_once(uint32_t address) {
  if (!g_native.active) return true;
  const uint32_t top = address >> 29;
  if (top != 0 && top != 4 && top != 5) return true;
  return lookup_region(address & 0x1FFFFFFF) && reject_hit(address);
}

void native_overlay_count_refusals(uint32_t address, uint64_t n) {
  if (!g_native.active) return;
  g_native.stats.refused += n;
  const uint32_t top = address >> 29;
  if (top == 0 || top == 5) g_native.stats.segment_alias_interp += n;
}

int native_overlay_has_function(uint32_t phys) {
  return g_native.active && (phys & 0x1F800003u) == 0 && candidate_entry_bit(phys);
}

// --- switches and stamps ------------------------------------------------------------------------

void native_exec_activate(bool on) {
  g_native.active = on;
  ++g_exec_rules_gen;
}
bool native_exec_active() { return g_native.active; }
void set_native_exec_enabled(bool on) { g_native.native_on = on; }
bool get_native_exec_enabled() { return g_native.native_on; }
void set_overlay_diff_mode(bool on) { g_native.diff = on; }
void set_overlay_diff_addr(uint32_t address) { g_native.diff_addr = address; }
bool in_shadow_run() { return g_native.in_shadow; }
uint32_t native_overlay_active() { return g_native.running_address; }

void get_native_overlay_progress(int32_t* depth, uint32_t* address) {
  if (depth) *depth = g_native.depth;
  if (address) *address = g_native.running_address;
}

void set_native_overlay_progress(int32_t depth, uint32_t address) {
  if (depth >= 0 && depth <= kStackCap) g_native.depth = depth;
  g_native.running_address = address;
}

void set_native_cycle_hook(void (*hook)()) { set_pending_flush(hook); }

namespace {
bool switch_on(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && *v != '0';
}
}  // namespace

void read_native_exec_switches() {
  if (const char* v = std::getenv("PSX_NATIVE_BLOCK"); v && *v) {
    const char* s = v;
    while (*s) {
      while (*s == ' ' || *s == '\t' || *s == ',') ++s;
      if (!*s) break;
      char* end = nullptr;
      const unsigned long a = std::strtoul(s, &end, 0);
      if (end == s) {
        while (*s && *s != ' ' && *s != '\t' && *s != ',') ++s;
        continue;
      }
      s = end;
      if (a != 0 && !blocked(uint32_t(a) & 0x1FFFFFFF) && g_native.block_count < kBlockCap)
        g_native.block[g_native.block_count++] = uint32_t(a) & 0x1FFFFFFF;
    }
    set_overlay_last_message("PSX_NATIVE_BLOCK seeded %d native-block entr%s from '%s'", g_native.block_count,
                             g_native.block_count == 1 ? "y" : "ies", v);
  }
  if (switch_on("PSX_OVERLAY_NATIVE_OFF")) {
    g_native.native_on = false;
    set_overlay_last_message("PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
  }
  g_native.perf = switch_on("PSX_RUNTIME_PERF_DIAG");
  if (switch_on("PSX_OVERLAY_IRQ_SUPPRESS")) {
    set_overlay_irq_suppress(true, 0);
    set_overlay_last_message("PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot");
  } else if (const char* v = std::getenv("PSX_OVERLAY_IRQ_RATELIMIT"); v && *v) {
    uint32_t n = uint32_t(std::strtoul(v, nullptr, 0));
    if (n == 0) n = 1;
    set_overlay_irq_suppress(true, n);
    set_overlay_last_message("PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every %u call(s)", n);
  }
  if (const char* v = std::getenv("PSX_OVERLAY_IRQ_BUDGET"); v && *v) {
    g_native.irq_budget = uint32_t(std::strtoul(v, nullptr, 0));
    g_native.budget_last = ~0ull;
    set_overlay_last_message("PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every %u guest cycle(s)",
                             g_native.irq_budget);
  }
  if (switch_on("PSX_OVERLAY_IRQ_NO_CDROM")) {
    g_native.irq_no_cdrom = true;
    set_overlay_last_message("PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed");
  }
  if (switch_on("PSX_OVERLAY_IRQ_DEFER_CDROM")) {
    g_native.irq_defer_cdrom = true;
    set_overlay_last_message("PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred");
  }
  if (switch_on("PSX_OVERLAY_IRQ_POST_PUMP")) {
    g_native.post_pump = true;
    g_native.budget_last = ~0ull;
    set_overlay_last_message("PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled");
  }
  if (switch_on("PSX_OVERLAY_DIFF")) {
    g_native.diff = true;
    set_overlay_last_message("PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot");
  }
  if (const char* v = std::getenv("PSX_OVERLAY_DIFF_ADDR"); v && *v) {
    g_native.diff_addr = uint32_t(std::strtoul(v, nullptr, 0));
    set_overlay_last_message("PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x%08X", g_native.diff_addr);
  }
}

void native_exec_reset() {
  locked([] { g_native = NativeState{}; });
  std::fill(g_reject.begin(), g_reject.end(), RejectSlot{});
  std::fill(g_contain.begin(), g_contain.end(), ContainSlot{0, 0, -1});
  std::fill(g_ring.begin(), g_ring.end(), NativeCallRecord{});
  std::fill(g_perf.begin(), g_perf.end(), PerfSlot{0, 0});
  g_unit_defer = g_unit_irq_defer = g_fp_log = -1;
  {
    std::lock_guard<std::mutex> guard(g_stats_lock);
    g_fp.clear();
    g_fp_seq = 0;
  }
  native_overlay_depth = 0;
  idle_skip_interp_depth = 0;
  shard_cycle_hook = nullptr;
}

void bump_code_write_stamp() { advance_stamp(&g_native.code_stamp); }
void bump_load_stamp() { advance_stamp(&g_native.load_stamp); }
uint32_t code_write_stamp() { return g_native.code_stamp; }
uint32_t native_load_stamp() { return g_native.load_stamp; }
void invalidate_native_generations() {
  for (uint32_t i = 0, n = loaded_native_entry_count(); i < n; ++i)
    loaded_native_entry_mut(i)->validation_generation += 0x80000000u;
}

// The store path calls this for every store into a page that holds native code.
void blacklist_self_modifying_overlay(uint32_t phys, uint32_t width) {
  bump_code_write_stamp();
  const uint32_t a = phys & 0x1FFFFFFF;
  for (int d = 0; d < g_native.depth; ++d) {
    LoadedNativeEntry& e = *loaded_native_entry_mut(uint32_t(g_native.stack[d]));
    for (uint32_t r = 0; r < e.range_count; ++r) {
      if (!(a < e.range_start[r] + e.range_length[r] && e.range_start[r] < a + width)) continue;
      if (e.state != 2) {
        set_state(e, 2);
        locked([&] {
          ++g_native.stats.blacklisted_selfmod;
          g_native.stats.last_write_pc = guest_store_pc;
          g_native.stats.last_write_addr = a;
          g_native.stats.last_write_size = width;
        });
        set_overlay_last_message("blacklist self-mod entry 0x%08X (write 0x%08X)", e.guest_address, a);
      }
      break;
    }
  }
}

// A state load or another whole-RAM write: every entry re-checks its bytes at its next offer.
void shard_regions_force_revalidate() {
  invalidate_native_generations();
  bump_code_write_stamp();
}

// --- block list ---------------------------------------------------------------------------------

int add_native_block_entry(uint32_t address) {
  const uint32_t p = address & 0x1FFFFFFF;
  if (blocked(p)) return g_native.block_count;
  if (g_native.block_count >= kBlockCap) return -1;
  g_native.block[g_native.block_count] = p;
  return ++g_native.block_count;
}
void clear_native_block_list() {
  g_native.block_count = 0;
  g_native.block_hits = 0;
}
int get_native_block_list(uint32_t* out, int n) {
  for (int i = 0; i < n && i < g_native.block_count; ++i) out[i] = g_native.block[i];
  return g_native.block_count;
}
uint64_t get_native_block_hits() { return g_native.block_hits; }

uint32_t native_unverified_count() {
  uint32_t n = 0;
  for (uint32_t i = 0, count = loaded_native_entry_count(); i < count; ++i) {
    const LoadedNativeEntry& e = *loaded_native_entry(i);
    n += e.state != 2 && !e.diverged && e.diff_skips > 0 && e.diff_passes < kTrustPasses;
  }
  return n;
}

uint32_t native_verified_count() { return g_native.stats.verified; }

uint32_t native_trust_passes() { return kTrustPasses; }
uint32_t native_sample_every() { return kSampleEvery; }

namespace {
// The run report's overlay_loader section: plain reads of the counters (no lock: the writer may
// run in a signal handler, and a torn pair of figures is acceptable in a report).
void overlay_loader_section(PmText* t) {
  const NativeExecStats& s = g_native.stats;
  auto num = [&](const char* name, uint64_t v, bool first = false) {
    pm_str(t, first ? "\"" : ",\"");
    pm_str(t, name);
    pm_str(t, "\":");
    pm_dec(t, v);
  };
  pm_str(t, "{");
  num("inprogress", 0, true);
  num("load_freeze", 0);
  num("resimulating", 0);
  num("loads_allowed", g_native.active ? 1 : 0);
  num("active", g_native.active && g_native.native_on ? 1 : 0);
  num("valid_count", uint64_t(overlay_valid_entry_count() > 0 ? overlay_valid_entry_count() : 0));
  num("registered", loaded_native_entry_count());
  num("regions_checked", s.full_checks);
  pm_str(t, ",\"last_crc\":\"");
  pm_hex8(t, s.last_crc);
  pm_str(t, "\"");
  num("last_file_found", loaded_library_count() > 0 ? 1 : 0);
  num("loads", loaded_library_count());
  num("invalidations", s.live_to_stale);
  num("revalidations", s.stale_to_live);
  num("stale_blocked", s.failed_checks);
  num("disp_native", s.dispatch_native);
  num("disp_interp", s.dispatch_interp_fallback);
  num("native_calls", s.calls_total);
  num("shadow_calls", s.shadow_calls);
  num("shadow_skipped", s.shadow_skipped);
  num("shadow_sampled", s.shadow_sampled);
  num("divergences", s.divergences);
  num("verified", native_verified_count());
  num("unverified", native_unverified_count());
  // The entries disabled for the run after a divergence (at most 16 named).
  pm_str(t, ",\"disabled\":[");
  uint32_t named = 0;
  for (uint32_t i = 0, n = loaded_native_entry_count(); i < n && named < 16; ++i) {
    const LoadedNativeEntry& e = *loaded_native_entry(i);
    if (!e.diverged) continue;
    pm_str(t, named++ ? ",\"" : "\"");
    pm_hex8(t, e.guest_address | e.segment);
    pm_str(t, "\"");
  }
  pm_str(t, "]}");
}
const bool g_section_set = [] {
  g_pm_overlay_loader_section = overlay_loader_section;
  return true;
}();
}  // namespace

size_t native_shadow_summary(char* buf, size_t cap) {
  if (!buf || cap == 0) return 0;
  const NativeExecStats& st = g_native.stats;  // plain reads: the exit signals' writer calls this
  buf[0] = 0;
  if (st.shadow_calls == 0) return 0;
  PmText t{buf, cap - 1, 0};
  pm_str(&t, "native code: shadow comparison: ");
  pm_dec(&t, st.shadow_calls - st.shadow_skipped);
  pm_str(&t, " compared (");
  pm_dec(&t, st.shadow_sampled);
  pm_str(&t, " of them samples of verified entries), ");
  pm_dec(&t, st.shadow_skipped);
  pm_str(&t, " skipped (an interrupt or a device trace the comparison cannot replay), ");
  pm_dec(&t, st.divergences);
  pm_str(&t, " divergences, ");
  pm_dec(&t, st.disabled_divergent);
  pm_str(&t, " entries disabled; ");
  pm_dec(&t, native_verified_count());
  pm_str(&t, " entries verified (native, one call in ");
  pm_dec(&t, kSampleEvery);
  pm_str(&t, " compared), ");
  pm_dec(&t, native_unverified_count());
  pm_str(&t, " unverified (interpreted until ");
  pm_dec(&t, kTrustPasses);
  pm_str(&t, " compares pass); ");
  pm_dec(&t, st.calls_total);
  pm_str(&t, " native calls");
  buf[t.len] = 0;
  return t.len;
}

NativeExecStats native_exec_stats_snapshot() {
  std::lock_guard<std::mutex> guard(g_stats_lock);
  return g_native.stats;
}

// --- escape -------------------------------------------------------------------------------------

int request_native_overlay_escape() {
  if (!g_native.in_shadow || !g_native.native_half) return 0;
  g_native.escape_pending = true;
  native_bail_pending = 1;
  return 1;
}

namespace {
// An entry whose comparison failed loses its passes (and, when it had them, its verification).
void unverify(LoadedNativeEntry& e) {
  if (e.diff_passes >= kTrustPasses && g_native.stats.verified > 0) --g_native.stats.verified;
  e.diff_passes = 0;
  e.compare_wait = 0;
}

void escape_native_overlay() {
  if (g_native.shadow_entry >= 0) {
    LoadedNativeEntry& e = *loaded_native_entry_mut(uint32_t(g_native.shadow_entry));
    unverify(e);
    e.device_touch = 1;
  }
  gte_resume_tracking();
  if (g_native.window_open) sched_budget_end(&g_native.window);
  g_native.window_open = false;
  icache_restore_tags();
  shadow_trace_abandon();
  ++g_native.stats.escapes;
  if (g_native.shadow_entry >= 0) ++g_native.stats.escapes_native;
  g_native.in_shadow = false;
  g_native.native_half = false;
  g_native.shadow_entry = -1;
  g_native.half_ctx = nullptr;
  g_shadow_replay_failed = nullptr;
}
}  // namespace

void native_overlay_escape_to(uint64_t) {
  call_flush(g_native.pending_flush);
  set_pending_flush(nullptr);
  // The comparison's native half never delivers interrupts (the clock is frozen), so there is no
  // level at which a comparison would be left by a handler's exit.
}

void native_overlay_reset_state() {
  call_flush(g_native.pending_flush);
  set_pending_flush(nullptr);
  if (g_native.in_shadow) escape_native_overlay();
  g_native.depth = 0;
  g_native.running_address = 0;
}

// --- shadow comparison --------------------------------------------------------------------------

namespace {

// Compares the native end state with the interpreted one; the first difference decides.
void compare_states(const CpuContext& n, const CpuContext& i, ShadowDivergenceRecord* d) {
  d->kind = 0;
  d->index = -1;
  d->reg = -1;
  d->ram_off = -1;
  auto differ = [&](int kind, int index, uint32_t a, uint32_t b) {
    d->kind = kind;
    d->index = index;
    d->reg_native = a;
    d->reg_interp = b;
    return true;
  };
  // A next PC of 0 means the return through r31.
  const uint32_t npc = n.pc ? n.pc : n.gpr[31], ipc = i.pc ? i.pc : i.gpr[31];
  if (npc != ipc && differ(1, -1, npc, ipc)) return;
  for (int r = 0; r < 32; ++r)
    if (n.gpr[r] != i.gpr[r]) {
      d->reg = r;
      differ(2, r, n.gpr[r], i.gpr[r]);
      return;
    }
  if (n.hi != i.hi) {
    d->hi = 1;
    differ(3, -1, n.hi, i.hi);
    return;
  }
  if (n.lo != i.lo) {
    d->lo = 1;
    differ(4, -1, n.lo, i.lo);
    return;
  }
  for (int r = 0; r < 32; ++r)
    if (n.cop0[r] != i.cop0[r] && differ(5, r, n.cop0[r], i.cop0[r])) return;
  for (int r = 0; r < 32; ++r)
    if (n.reserved[r] != i.reserved[r] && differ(6, r, n.reserved[r], i.reserved[r])) return;
  for (int r = 0; r < 32; ++r)
    if (n.reserved[32 + r] != i.reserved[32 + r] && differ(7, r, n.reserved[32 + r], i.reserved[32 + r])) return;
  if (n.muldiv_ready_cycle != i.muldiv_ready_cycle &&
      differ(8, -1, uint32_t(n.muldiv_ready_cycle), uint32_t(i.muldiv_ready_cycle)))
    return;
  if (n.gte_ready_cycle != i.gte_ready_cycle && differ(9, -1, uint32_t(n.gte_ready_cycle), uint32_t(i.gte_ready_cycle)))
    return;
  for (uint32_t r = 0; r < kLoadSlots; ++r)
    if (n.ld_countdown[r] != i.ld_countdown[r] && differ(10, int(r), n.ld_countdown[r], i.ld_countdown[r])) return;
  if (n.ld_index != i.ld_index && differ(11, -1, n.ld_index, i.ld_index)) return;
  if (n.ld_prev != i.ld_prev && differ(12, -1, n.ld_prev, i.ld_prev)) return;
  if (n.ld_pending != i.ld_pending && differ(13, -1, n.ld_pending, i.ld_pending)) return;
  if (n.ld_latency != i.ld_latency && differ(14, -1, n.ld_latency, i.ld_latency)) return;
}

}  // namespace

const char* divergence_kind_name(int32_t kind) {
  switch (kind) {
    case 0: return "none";
    case 1: return "next address";
    case 2: return "register";
    case 3: return "hi";
    case 4: return "lo";
    case 5: return "cop0 register";
    case 6: case 7: return "coprocessor 2 register";
    case 8: return "multiply/divide timing";
    case 9: return "GTE timing";
    case 10: case 11: case 12: case 13: case 14: return "load delay state";
    case 15: return "cycle count";
    case 16: return "device accesses";
    case 17: return "RAM word";
    case 18: return "scheduler escape";
    default: return "state";
  }
}

namespace {

void record_divergence(const ShadowDivergenceRecord& d) {
  if (g_native.divergences.size() >= kDivergenceCap) return;
  uint32_t same = 0;
  for (const auto& r : g_native.divergences) same += r.addr == d.addr;
  if (same >= kDivergencePerAddress) return;
  locked([&] { g_native.divergences.push_back(d); });
}

// The first RAM word that the native half (live RAM now) left otherwise than the interpreted one
// (ram_interp, pad_interp): its offset and both values in d, -1 when RAM agreed. The pages the
// interpreted half's devices or loads may have written (marked dirty when they were: skip_dirty)
// are left out: the native half's device writes are only checked against the trace, so a DMA the
// interpreted half started never writes RAM in the native one.
void compare_ram(const uint8_t* ram_interp, const uint8_t* pad_interp, uint32_t ram_size, bool skip_dirty,
                 ShadowDivergenceRecord* d) {
  d->ram_off = -1;
  d->ram_native = d->ram_interp = 0;
  auto first_word = [&](const uint8_t* native, const uint8_t* interp, uint32_t n, int64_t base) {
    for (uint32_t w = 0; w + 4 <= n; w += 4) {
      uint32_t a, b;
      std::memcpy(&a, native + w, 4);
      std::memcpy(&b, interp + w, 4);
      if (a != b) {
        d->ram_off = base + w;
        d->ram_native = a;
        d->ram_interp = b;
        return true;
      }
    }
    return false;
  };
  for (uint32_t page = 0; page < ram_size >> 12; ++page) {
    const uint32_t at = page << 12;
    if (std::memcmp(g_mem.ram + at, ram_interp + at, 4096) == 0) continue;
    if (skip_dirty && ((g_mem.dirty_pages[page >> 5] >> (page & 31)) & 1)) continue;
    if (first_word(g_mem.ram + at, ram_interp + at, 4096, at)) return;
  }
  if (std::memcmp(g_mem.scratchpad, pad_interp, 1024) != 0) first_word(g_mem.scratchpad, pad_interp, 1024, 0x1F800000);
}

// The native half cannot agree any more (its device accesses left the trace, or it ran past the
// interpreted half's cycles, where a wait on the standing clock would never end): the bail word
// unwinds the compiled code at its next transfer and ends the continuation loop; the comparison
// then records the difference.
constexpr uint64_t kHalfCycleSlack = 65536;
void stop_native_half() {
  if (!g_native.native_half || g_native.half_stopped || !g_native.half_ctx) return;
  g_native.half_stopped = true;
  native_bail_pending = 1;
}

void shadow_compare_call(CpuContext* x, int32_t index, uint32_t pc) {
  LoadedNativeEntry& e = *loaded_native_entry_mut(uint32_t(index));
  const uint32_t ra = x->gpr[31];
  g_native.in_shadow = true;
  const bool saved_native_on = g_native.native_on;
  const uint32_t saved_phase = exec_phase;
  const uint32_t saved_bail = native_bail_pending;
  g_native.native_on = false;
  g_native.escape_pending = false;
  auto finish = [&] {
    g_native.in_shadow = false;
    g_native.escape_pending = false;
    g_native.native_on = saved_native_on;
  };
  // A return address inside the entry's own code (a loop resumed at its head, whose "return" is
  // its own back edge) ends the interpreted run there, while the native body goes on through it:
  // the two halves cannot be compared. The function is only interpreted (before any copy).
  if (((ra ^ pc) & 0xE0000000u) == 0 && entry_contains(e, ra & 0x1FFFFFFF)) {
    dispatch_target(x, pc, ra);
    ++g_native.stats.shadow_calls;
    ++g_native.stats.shadow_skipped;
    ++e.diff_skips;
    e.compare_wait = kRetryAfterSkip - 1;
    return finish();
  }
  const CpuContext before = *x;
  // Both halves start from the same RAM: the interpreted run's result is kept aside while the
  // native half runs on the RAM as it was before, and is put back afterwards.
  const uint32_t ram_size = bus_ram_size();
  // (Kept from call to call: a fresh 2 MiB buffer costs its page faults on every comparison.)
  static std::vector<uint8_t> ram_before, pad_before, ram_interp, pad_interp;
  ram_before.assign(g_mem.ram, g_mem.ram + ram_size);
  pad_before.assign(g_mem.scratchpad, g_mem.scratchpad + 1024);
  const uint32_t code_generation_before = g_mem.code_generation;
  const bool sample = g_native.diff_addr == 0 && e.diff_passes >= kTrustPasses;
  sched_fold();
  const uint64_t start = sched_now();
  const bool tags = icache_save_tags() != 0;
  const bool recording = tags && shadow_trace_record_begin();
  if (!recording) {
    dispatch_target(x, pc, ra);
    ++g_native.stats.shadow_calls;
    ++g_native.stats.shadow_skipped;
    ++e.diff_skips;
    e.compare_wait = kRetryAfterSkip - 1;
    if (tags) icache_restore_tags();
    return finish();
  }
  dispatch_target(x, pc, ra);
  uint32_t trace_ops = 0;
  bool interrupted = false;
  const bool recorded = shadow_trace_record_end(&trace_ops, &interrupted);
  ++g_native.stats.shadow_calls;
  // Something marked RAM as written otherwise than by a CPU store (a DMA, a load) while the
  // interpreted half ran: the RAM comparison leaves the dirty pages out.
  const bool ram_marked = g_mem.code_generation != code_generation_before;
  sched_fold();
  const CpuContext interp = *x;
  const uint64_t interp_end = sched_now();
  // The guest's counters stay as the interpreted half left them: the native half's instructions
  // and stores are the same ones again.
  struct Counts {
    uint64_t steps, mark, insns, max_between, stores;
    uint32_t store_pc;
  };
  const Counts counts{g_interp.step_count, g_interp.safe_point_mark, g_dispatch_stats.insns_run,
                      g_dispatch_stats.max_steps_between_safe_points, g_bus_counters.stores, guest_store_pc};
  if (!recorded || interrupted) {
    ++g_native.stats.shadow_skipped;
    ++e.diff_skips;
    e.compare_wait = kRetryAfterSkip - 1;
    icache_restore_tags();
    return finish();
  }
  ram_interp.assign(g_mem.ram, g_mem.ram + ram_size);
  pad_interp.assign(g_mem.scratchpad, g_mem.scratchpad + 1024);
  // The bus's page and word marks as the interpreted half left them: a native half that differs
  // may have run, stored to or entered code the interpreter did not, and the guest goes on from
  // the interpreted run.
  static std::vector<uint8_t> marks_interp;
  constexpr size_t kMarksAt = offsetof(GuestMemoryMap, dirty_pages);
  const auto* marks = reinterpret_cast<const uint8_t*>(&g_mem) + kMarksAt;
  marks_interp.assign(marks, marks + (sizeof(GuestMemoryMap) - kMarksAt));
  const uint32_t code_generation_interp = g_mem.code_generation, code_pages_gen_interp = g_code_pages_gen;
  std::memcpy(g_mem.ram, ram_before.data(), ram_size);
  std::memcpy(g_mem.scratchpad, pad_before.data(), 1024);

  // The native half runs in a cycle-watch window of the clock: it charges as the interpreted
  // half did, from the same start cycle, while the devices stand still and no safe point acts;
  // closing the window takes its cycles back.
  CpuContext scratch = before;
  SchedSnapshot& window = g_native.window;
  const bool replaying = shadow_trace_replay_begin();
  const bool swapped = replaying && icache_swap_tags() != 0;
  const bool frozen = swapped && sched_budget_begin(&window, interp_end - start + kHalfCycleSlack, stop_native_half) != 0;
  g_native.window_open = frozen;
  if (frozen) g_sched.base = start;
  const bool gte_suspended = frozen && gte_suspend_tracking() != 0;
  bool ran = false, stopped_at_kernel = false;
  const uint32_t saved_mismatch = dispatch_return_mismatch;
  if (gte_suspended) {
    g_native.shadow_entry = index;
    g_native.native_half = true;
    g_native.half_ctx = &scratch;
    g_native.half_stopped = false;
    g_shadow_replay_failed = stop_native_half;
    call_flush(g_native.pending_flush);
    const OverlayFlushFn saved_flush = g_native.pending_flush;
    set_pending_flush(loaded_library_flush(e.library));
    exec_phase = 2;
    e.fn(&scratch);
    call_flush(g_native.pending_flush);
    set_pending_flush(saved_flush);
    exec_phase = saved_phase;
    // The continuation stops at kernel code (its first 64 KiB and the boot ROM): its waits poll
    // what only device time changes, and on the standing clock they never end. The comparison
    // then finds the next PC different.
    auto kernel_code = [](uint32_t a) {
      const uint32_t phys = a & 0x1FFFFFFF;
      return phys < 0x10000 || phys - 0x1FC00000u < 0x80000u;
    };
    // A function it runs that jumps into kernel code stops there too (the dispatch loop hands back).
    guest_dispatch_stop_at_kernel = true;
    for (int n = 0; n < 8192 && scratch.pc != 0 && scratch.pc != ra && !native_bail_pending && !kernel_code(scratch.pc);
         ++n) {
      const uint32_t next = scratch.pc;
      scratch.pc = 0;
      exec_phase = 3;
      bios_backend_call(&scratch, next, ra);
      exec_phase = saved_phase;
    }
    guest_dispatch_stop_at_kernel = false;
    stopped_at_kernel = scratch.pc != 0 && scratch.pc != ra && kernel_code(scratch.pc);
    g_native.native_half = false;
    g_native.shadow_entry = -1;
    g_native.half_ctx = nullptr;
    g_shadow_replay_failed = nullptr;
    // An unwinding native half may leave the dispatcher's return word raised; the guest's own
    // run goes on without it.
    dispatch_return_mismatch = saved_mismatch;
    ran = true;
  }
  if (gte_suspended) gte_resume_tracking();
  const uint64_t native_end = frozen ? sched_now() : start;
  if (frozen) sched_budget_end(&window);
  g_native.window_open = false;
  icache_restore_tags();
  ShadowReplayResult replay{};
  const bool replayed = replaying && shadow_trace_replay_end(&replay);
  native_bail_pending = saved_bail;
  g_interp.step_count = counts.steps;
  g_interp.safe_point_mark = counts.mark;
  g_dispatch_stats.insns_run = counts.insns;
  g_dispatch_stats.max_steps_between_safe_points = counts.max_between;
  g_bus_counters.stores = counts.stores;
  guest_store_pc = counts.store_pc;

  ShadowDivergenceRecord d{};
  d.seq = g_native.stats.shadow_calls;
  d.addr = e.guest_address | e.segment;
  d.cycle_native = native_end - start;
  d.cycle_interp = interp_end - start;
  d.trace_ops = trace_ops;
  d.replay_ops = replay.position;
  d.trace_kind = replay.kind;
  d.trace_pc = replay.pc;
  d.trace_addr = replay.address;
  d.trace_expected = replay.expected;
  d.trace_actual = replay.actual;
  // A native half whose only mismatch was a device write of another value ran to its end: the
  // register or RAM word the value came from names the fault better than the write.
  const bool wrote_other_value = replaying && replay.kind == 3 && !replay.overrun && replay.position == trace_ops;
  if (!ran || (!replayed && !wrote_other_value)) {
    d.kind = 16;
    d.index = d.reg = -1;
    d.ram_off = -1;
  } else {
    compare_states(scratch, interp, &d);
    compare_ram(ram_interp.data(), pad_interp.data(), ram_size, ram_marked, &d);
    if (d.kind == 0 && d.ram_off >= 0) d.kind = 17;
    if (d.kind == 0 && !replayed) d.kind = 16;
    if (d.kind == 0 && d.cycle_native != d.cycle_interp) d.kind = 15;
    if (d.kind == 0 && g_native.escape_pending) d.kind = 18;
  }
  // The guest continues from the interpreted run.
  std::memcpy(g_mem.ram, ram_interp.data(), ram_size);
  std::memcpy(g_mem.scratchpad, pad_interp.data(), 1024);
  if (sample) ++g_native.stats.shadow_sampled;
  if (d.kind == 0) {
    if (e.diff_passes < 0xFFFFFFFFu) ++e.diff_passes;
    if (e.diff_passes == kTrustPasses) locked([] { ++g_native.stats.verified; });
    e.compare_wait = e.diff_passes >= kTrustPasses ? kSampleEvery - 1 : 0;
  } else {
    std::memcpy(reinterpret_cast<uint8_t*>(&g_mem) + kMarksAt, marks_interp.data(), marks_interp.size());
    g_mem.code_generation = code_generation_interp;
    g_code_pages_gen = code_pages_gen_interp;
    ++g_native.stats.divergences;
    unverify(e);
    e.device_touch = 1;
    // The device touch keeps the entry from running natively again in this run, with or without
    // the comparison; the player is told which one, once.
    if (!e.diverged) {
      e.diverged = 1;
      locked([] { ++g_native.stats.disabled_divergent; });
      // Kept for later runs when the native code itself differs: a state, RAM or cycle difference,
      // device accesses the replay refused, or a next address where the native half did not stop
      // at kernel code (the comparison's own stop there says nothing of the code, nor does a half
      // that could not be set up).
      if (ran && ((d.kind >= 1 && d.kind <= 15 && !(d.kind == 1 && stopped_at_kernel)) || d.kind == 17 ||
                  (d.kind == 16 && replaying)))
        record_divergent_entry(e.library, e.guest_address | e.segment);
      char detail[160] = "";
      if (d.kind == 2)
        std::snprintf(detail, sizeof detail, ": r%d 0x%08X native, 0x%08X interpreted", d.reg, d.reg_native,
                      d.reg_interp);
      else if (d.kind == 17)
        std::snprintf(detail, sizeof detail, ": the word at 0x%08llX 0x%08X native, 0x%08X interpreted",
                      (unsigned long long)d.ram_off, d.ram_native, d.ram_interp);
      else if (d.kind == 15)
        // The generator charges each block of the entry the interpreter's cycles: a difference is
        // its fault, in the block of code named.
        std::snprintf(detail, sizeof detail, ": %llu cycles native, %llu interpreted, in the block 0x%08X-0x%08X; a "
                      "fault of the shard generator", (unsigned long long)d.cycle_native,
                      (unsigned long long)d.cycle_interp, e.range_start[0] | 0x80000000u,
                      (e.range_start[0] + e.range_length[0] - 4) | 0x80000000u);
      std::fprintf(stderr, "native code: entry 0x%08X disabled for this run: its native run differs from the "
                   "interpreter's (%s%s)\n", e.guest_address | e.segment, divergence_kind_name(d.kind), detail);
    }
    if (g_native.escape_pending && e.state != 2) {
      set_state(e, 2);
      set_overlay_last_message("blacklist shadow scheduler divergence 0x%08X", e.guest_address);
    }
    if (!g_native.divergence_captured) {
      locked([&] {
        g_native.divergence_captured = true;
        g_native.stats.divergence_addr = d.addr;
        FirstDivergence& f = g_native.first;
        std::memcpy(f.native_gpr, scratch.gpr, sizeof f.native_gpr);
        std::memcpy(f.interp_gpr, interp.gpr, sizeof f.interp_gpr);
        f.native_hi = scratch.hi;
        f.native_lo = scratch.lo;
        f.interp_hi = interp.hi;
        f.interp_lo = interp.lo;
      });
    }
    record_divergence(d);
  }
  finish();
}

// A JSON dump into a caller buffer: the closing text's room is reserved up front, a record is
// written only when it fits whole, so no buffer is overrun whatever the values.
struct JsonDump {
  char* buf;
  size_t size, len = 0, body;
  JsonDump(char* b, size_t n, size_t closing) : buf(b), size(n), body(n > closing ? n - closing : 0) {
    if (size) buf[0] = 0;
  }
  bool add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (len >= body) return false;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + len, body - len, fmt, ap);
    va_end(ap);
    if (n < 0 || size_t(n) >= body - len) {
      buf[len] = 0;
      return false;
    }
    len += size_t(n);
    return true;
  }
  size_t close(const char* tail) {
    if (size == 0) return 0;
    const size_t n = std::strlen(tail);
    if (len + n + 1 > size) return len;
    std::memcpy(buf + len, tail, n + 1);
    return len + n;
  }
};

}  // namespace

size_t shadow_divergence_count() {
  std::lock_guard<std::mutex> guard(g_stats_lock);
  return g_native.divergences.size();
}
bool shadow_divergence(size_t i, ShadowDivergenceRecord* out) {
  std::lock_guard<std::mutex> guard(g_stats_lock);
  if (i >= g_native.divergences.size()) return false;
  *out = g_native.divergences[i];
  return true;
}

// Each dump reserves the room of its closing text up front and starts a record only when the
// record's largest form still fits, so no buffer is overrun whatever the values.
size_t native_ring_json(char* buf, size_t size) {
  JsonDump d(buf, size, 3);
  if (!d.add("{\"native_exec\":%d,\"calls_total\":%llu,\"would_run\":%llu,\"in_progress\":\"0x%08X\",\"recent\":[",
           g_native.native_on ? 1 : 0, (unsigned long long)g_native.stats.calls_total,
           (unsigned long long)g_native.stats.would_run, g_native.running_address))
    return d.len;
  for (uint32_t k = 0; k < kRingSize; ++k) {
    const NativeCallRecord& r = g_ring[(g_native.call_seq - 1 - k) % kRingSize];
    if (r.seq == 0) break;
    if (!d.add("%s{\"addr\":\"0x%08X\",\"crc\":\"0x%08X\",\"frame\":%u,\"seq\":%llu,\"returned\":%d}",
             k ? "," : "", r.addr, r.crc, r.frame, (unsigned long long)r.seq, int(r.returned)))
      break;
  }
  return d.close("]}");
}

size_t native_entries_json(char* buf, size_t size) {
  JsonDump d(buf, size, 2);
  if (!d.add("[")) return d.len;
  for (uint32_t i = 0, n = loaded_native_entry_count(); i < n; ++i) {
    const LoadedNativeEntry& e = *loaded_native_entry(i);
    uint32_t live = 0;
    const bool in_ram = ranges_crc(e, &live);
    if (!d.add("%s{\"addr\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,"
             "\"val_gen\":%u,\"gen\":%u,\"dll\":%d,\"diff_passes\":%u}",
             i ? "," : "", e.guest_address | e.segment, int(e.state), int(e.range_count), e.checksum, live,
             in_ram && live == e.checksum ? 1 : 0, e.validation_generation, ranges_page_sum(e), int(e.library),
             e.diff_passes))
      break;
  }
  return d.close("]");
}

size_t overlay_shadow_dump_json(char* buf, size_t size) {
  JsonDump d(buf, size, 3);
  const NativeExecStats s = native_exec_stats_snapshot();
  if (!d.add("{\"diff_mode\":%d,\"shadow_calls\":%llu,\"divergences\":%llu,\"skipped_device\":%llu,\"interior_gated\":%llu,"
           "\"in_shadow\":%d,\"native_exec\":%d,\"escapes\":%u,\"escapes_native\":%u,\"compared\":%llu,"
           "\"sampled\":%llu,\"verified\":%u,\"native_calls\":%llu,\"trust_passes\":%u,"
           "\"sample_every\":%u,\"records\":[",
           g_native.diff ? 1 : 0, (unsigned long long)s.shadow_calls, (unsigned long long)s.divergences,
           (unsigned long long)s.shadow_skipped, (unsigned long long)s.interior_gated, g_native.in_shadow ? 1 : 0,
           g_native.native_on ? 1 : 0, s.escapes, s.escapes_native,
           (unsigned long long)(s.shadow_calls - s.shadow_skipped), (unsigned long long)s.shadow_sampled,
           s.verified, (unsigned long long)s.calls_total, kTrustPasses,
           kSampleEvery))
    return d.len;
  ShadowDivergenceRecord r;
  for (size_t i = 0; shadow_divergence(i, &r); ++i)
    if (!d.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"kind\":%d,\"index\":%d,\"reg\":%d,\"reg_native\":\"0x%08X\","
             "\"reg_interp\":\"0x%08X\",\"hi\":%d,\"lo\":%d,\"ram_off\":%lld,\"ram_native\":\"0x%08X\","
             "\"ram_interp\":\"0x%08X\",\"cycle_native\":%llu,\"cycle_interp\":%llu,\"trace_ops\":%u,"
             "\"replay_ops\":%u,\"trace_kind\":%d,\"trace_pc\":\"0x%08X\",\"trace_addr\":\"0x%08X\","
             "\"trace_expected\":\"0x%08X\",\"trace_actual\":\"0x%08X\"}",
             i ? "," : "", (unsigned long long)r.seq, r.addr, r.kind, r.index, r.reg, r.reg_native, r.reg_interp, r.hi,
             r.lo, (long long)r.ram_off, r.ram_native, r.ram_interp, (unsigned long long)r.cycle_native,
             (unsigned long long)r.cycle_interp, r.trace_ops, r.replay_ops, r.trace_kind, r.trace_pc, r.trace_addr,
             r.trace_expected, r.trace_actual))
      break;
  return d.close("]}");
}

size_t overlay_shadow_detail_json(char* buf, size_t size) {
  static const char* const kNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                         "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                         "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
  // The closing text with the widest values: the hi and lo objects and the final braces.
  JsonDump d(buf, size, 96);
  bool captured;
  FirstDivergence f;
  uint32_t addr;
  {
    std::lock_guard<std::mutex> guard(g_stats_lock);
    captured = g_native.divergence_captured;
    f = g_native.first;
    addr = g_native.stats.divergence_addr;
  }
  if (!d.add("{\"captured\":%d,\"addr\":\"0x%08X\",\"regs\":[", captured ? 1 : 0, addr)) return d.len;
  bool any = false;
  for (int r = 0; captured && r < 32; ++r) {
    if (f.native_gpr[r] == f.interp_gpr[r]) continue;
    if (!d.add("%s{\"r\":%d,\"name\":\"%s\",\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}", any ? "," : "", r,
               kNames[r], f.native_gpr[r], f.interp_gpr[r]))
      break;
    any = true;
  }
  char tail[128];
  std::snprintf(tail, sizeof tail,
                "],\"hi\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"},\"lo\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}}",
                captured ? f.native_hi : 0, captured ? f.interp_hi : 0, captured ? f.native_lo : 0,
                captured ? f.interp_lo : 0);
  return d.close(tail);
}

size_t native_entries_for_json(uint32_t address, char* buf, size_t size) {
  const uint32_t p = address & 0x1FFFFFFF;
  JsonDump d(buf, size, 2);
  if (!d.add("[")) return d.len;
  bool any = false;
  for (uint32_t i = 0, n = loaded_native_entry_count(); i < n; ++i) {
    const LoadedNativeEntry& e = *loaded_native_entry(i);
    if (e.guest_address != p) continue;
    uint32_t live = 0;
    const bool in_ram = ranges_crc(e, &live);
    if (!d.add("%s{\"index\":%d,\"addr\":\"0x%08X\",\"seg\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\","
               "\"live\":\"0x%08X\",\"match\":%d,\"val_gen\":%u,\"gen\":%u,\"dll\":%d,\"diff_passes\":%u,"
               "\"device_touch\":%d}",
               any ? "," : "", int(i), e.guest_address | e.segment, e.segment, int(e.state), int(e.range_count),
               e.checksum, live, in_ram && live == e.checksum ? 1 : 0, e.validation_generation, ranges_page_sum(e),
               int(e.library), e.diff_passes, int(e.device_touch)))
      break;
    any = true;
  }
  return d.close("]");
}

size_t native_candidates_json(uint32_t address, char* buf, size_t size) {
  const uint32_t p = address & 0x1FFFFFFF;
  JsonDump d(buf, size, 3);
  if (!d.add("{\"recovered_region\":\"0x%08X\",\"entries\":[", recovered_region_of(p))) return d.len;
  ShardCacheState& c = shard_cache();
  if (c.buckets.empty()) return d.close("]}");
  int ci = 0;
  bool any = false;
  for (int32_t r = c.buckets[candidate_bucket(p)].newest; r >= 0; r = c.rows[size_t(r)].prev_of_bucket) {
    const ManifestCandidate& row = c.rows[size_t(r)];
    if ((row.fn.address & 0x1FFFFFFF) != p) continue;
    ShardIndexEntry& e = c.index[size_t(row.entry)];
    uint32_t live = 0;
    const bool in_ram = ranges_crc_in_ram(row.fn.range_start, row.fn.range_length, row.fn.range_count, &live);
    if (!in_ram) live = 0;
    bool contains = false;
    for (uint32_t k = 0; k < row.fn.range_count; ++k) {
      const uint32_t start = row.fn.range_start[k] & 0x1FFFFFFF;
      contains = contains || (p >= start && p - start < row.fn.range_length[k]);
    }
    const size_t slash = e.path.rfind('/');
    const std::string file = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
    char name[256];
    json_escape_into(name, sizeof name, file.c_str());
    if (!d.add("%s{\"li\":%d,\"ci\":%d,\"region\":\"0x%08X\",\"entry\":\"0x%08X\",\"file\":\"%s\",\"funcs\":%d,"
               "\"indexed\":%d,\"loaded\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,\"contains\":%d}",
               any ? "," : "", int(row.entry), ci, e.region_start, row.fn.address, name, int(e.manifest_functions),
               int(e.registered), shard_already_loaded(e) ? 1 : 0, row.fn.crc32, live,
               in_ram && live == row.fn.crc32 ? 1 : 0, contains ? 1 : 0))
      break;
    any = true;
    ++ci;
  }
  return d.close("]}");
}

// --- register log -------------------------------------------------------------------------------

bool native_fp_log_enabled() {
  if (g_fp_log < 0) {
    const char* v = std::getenv("PSX_OVERLAY_FP_LOG");
    g_fp_log = v && *v && *v != '0' ? 1 : 0;
  }
  return g_fp_log != 0;
}

void native_fp_capture(const CpuContext& ctx, uint32_t* regs) {
  std::memcpy(regs, ctx.gpr, 32 * sizeof(uint32_t));
  regs[32] = ctx.hi;
  regs[33] = ctx.lo;
}

namespace {
uint32_t regs_crc(const uint32_t* regs) {
  uint8_t bytes[132];
  std::memcpy(bytes, regs + 1, 132);
  return ~crc32_update(0xFFFFFFFFu, bytes, sizeof bytes);
}
}  // namespace

uint32_t native_context_crc(const CpuContext& ctx) {
  uint32_t regs[34];
  native_fp_capture(ctx, regs);
  return regs_crc(regs);
}

void native_fp_record(uint32_t address, const uint32_t* in_regs, const CpuContext& out, bool native) {
  std::lock_guard<std::mutex> guard(g_stats_lock);
  if (g_fp.empty()) g_fp.resize(kFpRingSize);
  NativeFpRecord& r = g_fp[g_fp_seq % kFpRingSize];
  r.seq = ++g_fp_seq;
  r.cycle = sched_now();
  r.addr = address & 0x1FFFFFFF;
  std::memcpy(r.in_regs, in_regs, sizeof r.in_regs);
  native_fp_capture(out, r.out_regs);
  r.in_crc = regs_crc(r.in_regs);
  r.out_crc = regs_crc(r.out_regs);
  r.native = native ? 1 : 0;
}

long write_native_fp_log(const char* path) {
  FILE* f = std::fopen(path, "w");
  if (!f) return -1;
  const long n = write_native_fp_log_to(f);
  return std::fclose(f) == 0 ? n : -1;
}

long write_native_fp_log_to(FILE* f) {
  std::vector<NativeFpRecord> records;
  {
    std::lock_guard<std::mutex> guard(g_stats_lock);
    const uint64_t n = g_fp_seq < kFpRingSize ? g_fp_seq : kFpRingSize;
    records.reserve(size_t(n));
    for (uint64_t k = g_fp_seq - n; k < g_fp_seq; ++k) records.push_back(g_fp[k % kFpRingSize]);
  }
  std::fputs("[", f);
  for (size_t i = 0; i < records.size(); ++i) {
    const NativeFpRecord& r = records[i];
    std::fprintf(f, "%s{\"seq\":%llu,\"cycle\":%llu,\"addr\":\"0x%08X\",\"in\":\"0x%08X\",\"out\":\"0x%08X\",\"native\":%d,"
                 "\"in_regs\":[",
                 i ? ",\n" : "", (unsigned long long)r.seq, (unsigned long long)r.cycle, r.addr, r.in_crc, r.out_crc,
                 int(r.native));
    for (int k = 0; k < 34; ++k) std::fprintf(f, "%s\"0x%08X\"", k ? "," : "", r.in_regs[k]);
    std::fputs("],\"out_regs\":[", f);
    for (int k = 0; k < 34; ++k) std::fprintf(f, "%s\"0x%08X\"", k ? "," : "", r.out_regs[k]);
    std::fputs("]}", f);
  }
  std::fputs("]\n", f);
  return std::ferror(f) ? -1 : long(records.size());
}

// --- probe ---------------------------------------------------------------------------------------

void arm_native_probe(uint32_t address) {
  g_native.probe = NativeProbe{address & 0x1FFFFFFF, 0, 0, -2, -1, -1, -1, 0};
}
NativeProbe get_native_probe() { return g_native.probe; }

bool take_hottest_native_pc(uint32_t* address, uint64_t* count) {
  uint32_t best_address = 0;
  uint64_t best = 0;
  if (g_native.perf) {
    for (const PerfSlot& p : g_perf)
      if (p.count > best) {
        best = p.count;
        best_address = p.address;
      }
    std::fill(g_perf.begin(), g_perf.end(), PerfSlot{0, 0});
  }
  if (address) *address = best_address;
  if (count) *count = best;
  return best != 0;
}

// --- interrupt checks ----------------------------------------------------------------------------

void set_overlay_irq_suppress(bool on, uint32_t rate_limit) {
  g_native.rate_limit = rate_limit;
  g_native.check_counter = 0;
  g_native.suppressed_checks = 0;
  g_native.irq_suppress = on ? 1 : 0;
}

void get_overlay_irq_suppress(int* flag, uint32_t* rate_limit, uint64_t* suppressed) {
  if (flag) *flag = g_native.irq_suppress;
  if (rate_limit) *rate_limit = g_native.rate_limit;
  if (suppressed) *suppressed = g_native.suppressed_checks;
}

IrqCheckCounters get_overlay_irq_check_counters() {
  std::lock_guard<std::mutex> guard(g_stats_lock);
  return g_native.checks;
}
int32_t get_call_unit_depth() { return g_native.call_unit_depth; }

namespace {

// The steps before a delivery; true when the check goes on to deliver.
bool irq_check_passes(CpuContext* ctx) {
  IrqCheckCounters& c = g_native.checks;
  if (g_native.call_unit_depth > 0 && unit_irq_defer_on()) return ++c.skip_unit, false;
  bool suppressed = g_native.in_shadow;
  if (!suppressed && g_native.irq_suppress)
    suppressed = g_native.rate_limit == 0 || ++g_native.check_counter % g_native.rate_limit != 0;
  if (!suppressed && g_native.irq_no_cdrom) suppressed = (g_irq.i_stat & g_irq.i_mask) == 4;
  if (!suppressed && g_native.irq_budget) {
    const uint64_t now = sched_now();
    if (g_native.budget_last != ~0ull && now - g_native.budget_last < g_native.irq_budget) suppressed = true;
    else g_native.budget_last = now;
  }
  if (suppressed) {
    ++c.skip_supp;
    ++g_native.suppressed_checks;
    return false;
  }
  if ((g_irq.i_stat & g_irq.i_mask) == 0) return ++c.skip_none, false;
  const uint32_t sr = ctx->cop0[kCop0Status];
  if (!(sr & 1u) || !(sr & 0x400u)) return ++c.skip_sr, false;
  if (!sched_interrupt_deliverable(ctx)) return ++c.skip_deliv, false;
  ++c.enter;
  return true;
}

// With the CD-ROM defer switch, the CD-ROM bit stays out of I_STAT while the safe point runs.
template <typename F>
void deliver_with_cdrom_defer(F&& safe_point) {
  const bool defer = g_native.irq_defer_cdrom && (g_irq.i_stat & 4u);
  if (defer) g_irq.i_stat &= ~4u;
  safe_point();
  if (defer) g_irq.i_stat |= 4u;
}

}  // namespace

void host_check_irq(CpuContext* ctx) {
  if (!irq_check_passes(ctx)) return;
  deliver_with_cdrom_defer([&] { sched_safe_point(ctx); });
}

void host_check_irq_at(CpuContext* ctx, uint32_t address) {
  if (!irq_check_passes(ctx)) return;
  deliver_with_cdrom_defer([&] { sched_safe_point_at(ctx, address); });
}
