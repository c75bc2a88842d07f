// Native execution of loaded shard entries: the state they share, the native calls (offers,
// the run step, a shard's finish of a call) and their validation, and the interrupt checks
// native code makes. The switches, block list, escape, register log and probe are in
// native_exec_control.cpp; the shadow comparison and the status read-outs in native_exec_shadow.cpp.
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
#include "config/env_table.h"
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
#include "overlay/native_exec_internal.h"
#include "overlay/overlay_hooks.h"
#include "overlay/shard_cache.h"
#include "overlay/shard_loader.h"

// Decides whether a guest address can run as native shard code and, if so, runs it. An offer
// reaches validate_native_region, which looks for an entry starting at the address, then for one
// whose ranges contain it, then tries one library load and looks again. An entry's code is checked
// against guest RAM before run_native_entry applies the comparison, the native switch and the
// block list, and call_native enters it. Offers and interrupt checks share g_native; page write
// counters spare a new checksum while the code stays unwritten. Native code's own interrupt checks
// pass one common filter before reaching a scheduler safe point.
void (*shard_cycle_hook)() = nullptr;

namespace {

// Both table sizes must stay powers of two, since slots are picked with a mask of size - 1.
constexpr uint32_t kRejectSlots = 16384;
constexpr uint32_t kContainSlots = 16384;

}  // namespace

namespace native_exec_internal {

NativeState g_native;
std::vector<RejectSlot> g_reject(kRejectSlots);
// The result -1 means no entry, so a fresh slot cannot pass for a hit, even for key 0.
std::vector<ContainSlot> g_contain(kContainSlots, ContainSlot{0, 0, -1});
std::vector<NativeCallRecord> g_ring(kRingSize);
// The size goes with the 0xFF index mask in call_native.
std::vector<PerfSlot> g_perf(256);
std::vector<NativeFpRecord> g_fp;  // allocated when the log is first used
uint64_t g_fp_seq = 0;
std::mutex g_stats_lock;  // the debug thread's snapshot against the main thread's updates

}  // namespace native_exec_internal

namespace {

// Compares without forming start + length, which could wrap. With 2 MB of RAM, start 0x1FFFF0 and
// length 0x20 fails because only 0x10 bytes remain. A start that carries segment bits such as
// 0x80000000 fails as well, so ranges must hold physical addresses.
bool in_ram_range(uint32_t start, uint32_t length) {
  const uint32_t ram = bus_ram_size();
  return (start & 0x1F800000) == 0 && length != 0 && start < ram && length <= ram - start;
}

}  // namespace

namespace native_exec_internal {

// The sum serves only to be compared for equality with an earlier one, so wrapping, or counting a
// page twice when two ranges touch it, does no harm. Ranges outside RAM add nothing here;
// ranges_crc is what fails them.
uint32_t ranges_page_sum(const LoadedNativeEntry& e) {
  uint32_t sum = 0;
  for (uint32_t r = 0; r < e.range_count; ++r)
    if (in_ram_range(e.range_start[r], e.range_length[r]))
      sum += ram_page_counter_sum(e.range_start[r], e.range_length[r]);
  return sum;
}

// One CRC-32 runs on through all ranges in their stored order, so the stored checksum holds only
// for that order. A single range outside RAM fails the whole entry and gives 0.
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

// Keeps the occupancy and the count of valid entries in step with the state: both change only when
// an entry enters or leaves state 0 (valid). A move between 1 (stale) and 2 touches neither. State
// changes must go through here, or those totals drift from the entries.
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

}  // namespace native_exec_internal

namespace {

bool reject_hit(uint32_t pc) {
  // Addresses 64 KB apart share a slot (0x80010000 and 0x80020000 both give index 0), so the full
  // address is compared. The three generation values drop old refusals without clearing the table:
  // a change in any one of them makes every earlier slot miss.
  const RejectSlot& s = g_reject[(pc >> 2) & (kRejectSlots - 1)];
  return s.address == pc && s.interp_gen == g_mem.code_generation && s.code_stamp == g_native.code_stamp &&
         s.load_stamp == g_native.load_stamp;
}
void reject_store(uint32_t pc) {
  g_reject[(pc >> 2) & (kRejectSlots - 1)] =
      RejectSlot{pc, g_mem.code_generation, g_native.code_stamp, g_native.load_stamp};
}

}  // namespace

namespace native_exec_internal {

void advance_stamp(uint32_t* stamp) {
  // After a wrap, old slots could match a reused stamp value, so the table is emptied and counting
  // restarts at 1, leaving 0 out.
  if (++*stamp == 0) {
    std::fill(g_reject.begin(), g_reject.end(), RejectSlot{});
    *stamp = 1;
  }
}

}  // namespace native_exec_internal

namespace {

// Addresses of the region that native code may serve without a cache entry being useless:
// below 0x10000, in the overlay region, or forced to the interpreter.
bool lookup_region(uint32_t phys) {
  // must_interpret is asked with the KSEG0 form of the address, whichever segment the offer came
  // from.
  return phys < 0x10000 || phys >= g_mem.overlay_region_floor || must_interpret(phys | 0x80000000u);
}

}  // namespace

namespace native_exec_internal {

// Matches the start address of an entry exactly; run_native_entry passes the entry's own address,
// so blocking a function also blocks calls into its middle.
bool blocked(uint32_t phys) {
  for (int i = 0; i < g_native.block_count; ++i)
    if (g_native.block[i] == phys) return true;
  return false;
}

bool entry_contains(const LoadedNativeEntry& e, uint32_t phys) {
  // Subtracting after the lower-bound test keeps the comparison right even where start + length
  // would wrap.
  for (uint32_t r = 0; r < e.range_count; ++r)
    if (phys >= e.range_start[r] && phys - e.range_start[r] < e.range_length[r]) return true;
  return false;
}

}  // namespace native_exec_internal

namespace {

uint32_t lowest_range_start(const LoadedNativeEntry& e) {
  uint32_t lo = 0xFFFFFFFFu;
  for (uint32_t r = 0; r < e.range_count; ++r) lo = e.range_start[r] < lo ? e.range_start[r] : lo;
  return lo;
}

// Selects an entry for comparison by the restricting address, with 0 selecting all. The address
// matches if it is the entry's start, lies in its ranges, or is the start of another loaded entry
// whose ranges overlap this one's, so variants sharing code are compared together.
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

}  // namespace

namespace native_exec_internal {

void call_flush(OverlayFlushFn f) {
  if (f) f();
}

// The running shard's flush is also its cycle hook, for whoever must see the clock up to date.
void set_pending_flush(OverlayFlushFn f) {
  g_native.pending_flush = f;
  shard_cycle_hook = f;
}

}  // namespace native_exec_internal

namespace {

// After a native call: one interrupt check, thinned by the cycle budget.
void post_call_pump(CpuContext* ctx) {
  const uint64_t now = sched_now();
  // The value ~0 means no check has been made yet, so the first one always passes. With a budget
  // of 1000 cycles and a last check at 5000, a call ending at 5600 is skipped and one ending at
  // 6000 is checked.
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
  // The record is written with returned = 0 before the call and set to 1 after it, so a dump taken
  // in between shows which calls were still open.
  NativeCallRecord& rec = g_ring[g_native.call_seq % kRingSize];
  rec = NativeCallRecord{e.guest_address | e.segment, e.checksum, guest_frame_counter(), ++g_native.ring_seq, 0};
  ++g_native.call_seq;
  const uint32_t saved_running = g_native.running_address;
  set_running_native_address(e.guest_address);
  if (g_native.perf) {
    PerfSlot& p = g_perf[((e.guest_address >> 2) * 0x9E3779B1u) & 0xFF];
    // The table has one slot per hash value: a different entry landing here takes the slot over
    // and starts again at 1, so counts are approximate when addresses collide.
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
  // Native calls nest, so the outer shard's flush and phase are kept on the host stack and put
  // back after the call.
  const OverlayFlushFn saved_flush = g_native.pending_flush;
  const uint32_t saved_phase = exec_phase;
  ++g_native.stats.dispatch_native;
  // The order keeps the clock right: the outer shard's pending cycles are charged before its hook
  // is replaced, and the callee's are charged before the outer hook comes back. Swapping the hook
  // first would leave charges out when the callee or the check below reads the time.
  call_flush(g_native.pending_flush);
  set_pending_flush(loaded_library_flush(e.library));
  exec_phase = 2;
  e.fn(ctx);
  call_flush(g_native.pending_flush);
  set_pending_flush(saved_flush);
  exec_phase = saved_phase;
  // Runs while the entry still counts as running, and after the flush, so the check sees the
  // callee's full cost. A shadow comparison makes no such check.
  if (g_native.post_pump && !g_native.in_shadow) post_call_pump(ctx);
  const uint32_t redispatch = g_redispatch_request.pending;
  if (g_native.depth > 0) --g_native.depth;
  if (native_overlay_depth) --native_overlay_depth;
  rec.returned = 1;
  set_running_native_address(saved_running);
  // A shard can ask through host_request_redispatch for its work to go to the interpreter. The
  // request is consumed here, the call is moved from the native count to the fallback count, and 0
  // tells the caller to interpret.
  if (redispatch) {
    g_redispatch_request.pending = 0;
    --g_native.stats.dispatch_native;
    ++g_native.stats.dispatch_interp_fallback;
    return 0;
  }
  return 1;
}

}  // namespace

// --- validation ------------------------------------------------------------------------------

bool screen_native_ranges(const uint32_t* starts, const uint32_t* lengths, uint32_t count) {
  // Accepts only ranges of whole words in RAM in which every jump or branch has its delay slot
  // inside the ranges, with no second transfer in that slot. For a single range 0x10000 of length
  // 0x20, a JR at 0x1001C fails because its slot, 0x10020, lies outside.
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
      // Opcodes from 24 up, the loads and stores among them, are no transfers and need no further
      // test.
      if (op >= 24) continue;
      if (op == 1) {
        // Of the opcode 1 branches only BLTZ, BGEZ, BLTZAL and BGEZAL (rt 0, 1, 16, 17) are
        // accepted; another rt value refuses the whole entry.
        const uint32_t rt = (w >> 16) & 31;
        if (rt != 0 && rt != 1 && rt != 16 && rt != 17) return false;
      }
      if (is_cop_branch(w) || is_reserved(w)) return false;
      if (is_transfer(w)) {
        const uint32_t slot = a + 4;
        // The slot may lie in a different range of the same entry, so it is looked up in all of
        // them rather than against the end of this one.
        if (slot > 0x7FFFFC || !inside(slot)) return false;
        const uint32_t d = word_at(slot);
        if (is_transfer(d) || is_cop_branch(d) || is_reserved(d)) return false;
      }
    }
  }
  return true;
}

// Tells whether the entry's code in RAM still matches its checksum, and updates its state. An
// entry in state 2 is refused for good as far as this check goes.
bool validate_native_entry(LoadedNativeEntry& e) {
  if (e.state == 2) return false;
  const uint32_t sum = ranges_page_sum(e);
  // An equal sum means no counted write since the last full check, so that check's result, held in
  // the state, is the answer for a failure as well as for a success.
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
  // Stored whatever the outcome: a stale entry costs no new checksum until one of its pages
  // changes.
  e.validation_generation = sum;
  const bool valid = in_ram && crc == e.checksum && screen_native_ranges(e.range_start, e.range_length, e.range_count);
  if (!valid) ++g_native.stats.failed_checks;
  // A stale entry becomes valid again when its old bytes return to RAM, as when an overlay is
  // loaded a second time.
  if (valid) set_state(e, 0);
  else if (e.state == 0) set_state(e, 1);
  return valid;
}

bool validate_loaded_entry_for(int32_t index, uint32_t segment, uint32_t phys) {
  LoadedNativeEntry* e = index >= 0 ? loaded_native_entry_mut(uint32_t(index)) : nullptr;
  // An entry may be entered in its middle only if its start is also its lowest range address. The
  // segment must match too, so code loaded for 0x80012340 does not serve 0xA0012340.
  if (!e || e->state == 2 || e->segment != segment || e->range_count == 0 || !entry_contains(*e, phys) ||
      lowest_range_start(*e) != e->guest_address)
    return false;
  return validate_native_entry(*e);
}

int32_t resolve_containing_entry(uint32_t segment, uint32_t phys) {
  if (!g_native.active || phys > 0x7FFFFF) return -1;
  const uint32_t key = segment | phys;
  // Keys with equal low 14 bits share a slot, for instance 0x80012340 and 0x80016340, so the full
  // key is compared.
  ContainSlot& slot = g_contain[((key & 0x3FFF) * 0x9E3779B1u) & (kContainSlots - 1)];
  const uint32_t gen = candidate_generation();
  // Only a found entry is answered from the cache, and it is validated again because its code may
  // have been overwritten since. A cached -1 leads to a new search.
  if (slot.key == key && slot.generation == gen && slot.result >= 0 &&
      validate_loaded_entry_for(slot.result, segment, phys))
    return slot.result;
  int32_t best = -1;
  auto consider = [&](int32_t i) {
    if (!validate_loaded_entry_for(i, segment, phys)) return;
    // The higher flavour wins, and between equal flavours the higher index. The winner therefore
    // does not depend on the order of the search, and the page lists and the full scan agree.
    if (best < 0 || loaded_native_entry(uint32_t(i))->flavour > loaded_native_entry(uint32_t(best))->flavour ||
        (loaded_native_entry(uint32_t(i))->flavour == loaded_native_entry(uint32_t(best))->flavour && i > best))
      best = i;
  };
  // When the page lists have overflowed they may lack entries, so all loaded entries are tried.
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
  // Counts stale entries as well as valid ones, so the probe can tell code that no longer matches
  // from an address no entry covers.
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
  // Only KUSEG, KSEG0 and KSEG1 addresses below 0x20000000 of each segment are offered to shards.
  if (top != 0 && top != 4 && top != 5) return refuse();
  const uint32_t p = pc & 0x1FFFFFFF, seg = pc & 0xE0000000u;
  const bool region = lookup_region(p);
  if (region && reject_hit(pc)) return refuse();
  bool lazy_loaded = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Exact entry.
    bool seen_segment = false;
    // Several entries can start at one address with different code; the first whose checksum fits
    // the present RAM is used.
    for (int32_t i = native_entry_first(p); i >= 0;) {
      LoadedNativeEntry& e = *loaded_native_entry_mut(uint32_t(i));
      const int32_t next = e.chain;
      if (e.guest_address == p && e.segment == seg) {
        seen_segment = true;
        if (e.state != 2 && validate_native_entry(e)) {
          // This refusal, like those of run_native_entry, is not put in the reject table, so the
          // entry is found and judged again at the next offer.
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
        // The entry function receives no address, so the interior address travels in ctx->pc. When
        // the call is refused or handed back, pc returns to 0.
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
  // Reached only when no usable entry was found. Inside the region this is remembered, so repeated
  // offers skip the search until code or loaded libraries change.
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
  // A comparison that enters its own entry in the middle must run it natively, so this case passes
  // by the comparison, the switch and the block list. Gating it would leave nothing to compare.
  const bool under_comparison = containing && g_native.in_shadow && g_native.shadow_entry == index;
  if (!under_comparison) {
    bool due = g_native.diff && diff_filter_matches(e) && p >= 0x10000 && (containing || !g_native.in_shadow);
    // A verified entry runs natively; one call in kSampleEvery is compared again, taken at a call
    // the comparison can make (an exact one outside an interrupt handler). An unverified entry
    // waiting for its retry runs interpreted. A restricting address compares its entry at every
    // call.
    if (due && g_native.diff_addr == 0) {
      const bool verified = e.diff_passes >= kTrustPasses;
      // With a wait of 3, an unverified entry is interpreted for three calls and becomes due at
      // the fourth. A verified one runs natively through the wait, then goes on running natively
      // until an exact call outside an interrupt comes up for comparison.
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
      // A due call that cannot be compared, being interior or inside an interrupt handler, is
      // interpreted rather than run unchecked.
      if (containing || sched_in_interrupt()) {
        ++g_native.stats.interior_gated;
        return refuse();
      }
      shadow_compare_call(ctx, index, pc);
      return 1;
    }
    g_native.run_outcome = 4;
    // Tested after the comparison, which therefore still works with native execution switched off.
    // The would_run count shows how many calls the switch or the block list held back.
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
bool first_char_switch(EnvVar var, bool fallback, const char* on_chars, const char* off_chars) {
  const char* v = env_raw(var);
  // Unset and empty both give the fallback. With only an off list "0Nn", "no" is off but "false"
  // is on, because f is not listed; with only an on list "Yy1", "true" is off.
  if (!v || !*v) return fallback;
  if (on_chars && std::strchr(on_chars, v[0])) return true;
  if (off_chars && std::strchr(off_chars, v[0])) return false;
  return off_chars != nullptr;  // a list of off characters: anything else is on
}

}  // namespace

namespace native_exec_internal {

// The switches read on first use: -1 unread, else 0 or 1 (a reset makes them unread again).
int8_t g_unit_defer = -1, g_unit_irq_defer = -1, g_fp_log = -1;

}  // namespace native_exec_internal

namespace {

bool unit_defer_on() {
  // The environment is read once; a later change counts only after the value is set back to -1.
  if (g_unit_defer < 0) g_unit_defer = first_char_switch(EnvVar::PSX_OVERLAY_UNIT_DEFER, true, nullptr, "0Nn") ? 1 : 0;
  return g_unit_defer != 0;
}
bool unit_irq_defer_on() {
  if (g_unit_irq_defer < 0)
    g_unit_irq_defer = first_char_switch(EnvVar::PSX_OVERLAY_UNIT_IRQ_DEFER, false, "Yy1", nullptr) ? 1 : 0;
  return g_unit_irq_defer != 0;
}

}  // namespace

// Carries on a call that a shard has begun but whose callee has not yet run. It returns -1, with
// nothing done, unless ra and sp still hold the values of the call and no bail, mismatch or return
// is in play. Otherwise 1 means execution left for elsewhere or the back end took the call
// through, and 0 that it did not.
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
  // Uses the present ctx->pc, not the original target, since the safe point may have moved it to a
  // handler.
  return call_through_backend(ctx, ctx->pc, ret, next) ? 1 : 0;
}

int try_native_overlay_impl(CpuContext* ctx, uint32_t address) {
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
  // With neither an entry starting here nor a candidate bit, the offer ends before any safe point,
  // search or library load.
  if (!known && !candidate_entry_bit(p)) return 0;
  // A call from translated code reaches its target here without the dispatcher: the safe point
  // the interpreter makes at every transfer target comes first (an interrupt pending at the call
  // is taken at the callee's first word). When it leaves elsewhere, the caller goes on there.
  if (!sched_at_last_check(address)) {
    ctx->pc = address;
    uint32_t t;
    // Returning 1 says the call is dealt with: ctx->pc already holds the place where the caller
    // must go on.
    if (!interp_settle_transfer(ctx, &t)) return 1;
    ctx->pc = 0;
  }
  const bool fp = native_fp_log_enabled();
  uint32_t in_regs[34];
  // The registers are captured before the call because the callee overwrites them; the record is
  // written only if native code ran.
  if (fp) native_fp_capture(*ctx, in_regs);
  const bool unit = unit_defer_on();
  // The depth is raised just for the call itself, and irq_check_passes can defer checks while it
  // is above 0.
  if (unit) ++g_native.call_unit_depth;
  const int r = validate_native_region(ctx, address);
  if (unit) --g_native.call_unit_depth;
  if (seg != 0x80000000u) ++(r ? g_native.stats.segment_native : g_native.stats.segment_alias_interp);
  if (r && fp) native_fp_record(p, in_regs, *ctx, true);
  return r;
}

int native_overlay_dispatch_impl(CpuContext* ctx, uint32_t address) {
  if (!g_native.active) return 0;
  const int r = validate_native_region(ctx, address);
  const uint32_t top = address >> 29;
  if (top == 0 || top == 5) ++(r ? g_native.stats.segment_native : g_native.stats.segment_alias_interp);
  return r;
}

// Answers without counting anything or changing state, so a caller can skip offers bound to fail
// and report them later through native_overlay_count_refusals_impl.
bool native_overlay_refuses_at_once_impl(uint32_t address) {
  if (!g_native.active) return true;
  const uint32_t top = address >> 29;
  if (top != 0 && top != 4 && top != 5) return true;
  return lookup_region(address & 0x1FFFFFFF) && reject_hit(address);
}

void native_overlay_count_refusals_impl(uint32_t address, uint64_t n) {
  if (!g_native.active) return;
  // Adds what n separate refused dispatches would have added, including the alias count for KUSEG
  // and KSEG1, so the statistics stay comparable.
  g_native.stats.refused += n;
  const uint32_t top = address >> 29;
  if (top == 0 || top == 5) g_native.stats.segment_alias_interp += n;
}

int native_overlay_has_function_impl(uint32_t phys) {
  // The mask demands a word address in the low 8 MB and ignores the segment bits: 0x80012340
  // passes, 0x1F801070 does not.
  return g_native.active && (phys & 0x1F800003u) == 0 && candidate_entry_bit(phys);
}

// --- interrupt checks ----------------------------------------------------------------------------

void set_overlay_irq_suppress(bool on, uint32_t rate_limit) {
  g_native.rate_limit = rate_limit;
  // Restarting the counter fixes the phase of the rate: with a limit of 4, checks 1 to 3 are
  // suppressed and the fourth goes on. A limit of 0 suppresses them all.
  g_native.check_counter = 0;
  g_native.suppressed_checks = 0;
  g_native.irq_suppress = on ? 1 : 0;
}

void get_overlay_irq_suppress(int* flag, uint32_t* rate_limit, uint64_t* suppressed) {
  // Each out pointer may be null when its value is not wanted.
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
  // Each check ends in exactly one of these counters, either a skip reason or enter, so their sum
  // is the number of checks made.
  IrqCheckCounters& c = g_native.checks;
  if (g_native.call_unit_depth > 0 && unit_irq_defer_on()) return ++c.skip_unit, false;
  // During a comparison the check stops here, without advancing the rate counter or the budget.
  bool suppressed = g_native.in_shadow;
  if (!suppressed && g_native.irq_suppress)
    suppressed = g_native.rate_limit == 0 || ++g_native.check_counter % g_native.rate_limit != 0;
  // Holds the check back only when the CD-ROM bit is the sole pending one; together with another
  // source it goes on.
  if (!suppressed && g_native.irq_no_cdrom) suppressed = (g_irq.i_stat & g_irq.i_mask) == 4;
  if (!suppressed && g_native.irq_budget) {
    // budget_last is shared with post_call_pump, so a check made in either place delays the next
    // in both. It moves even if no interrupt turns out to be pending.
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
  // Status bit 0 enables interrupts and bit 10 unmasks the hardware interrupt line; without both,
  // the CPU would not take the interrupt.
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
  // The bit is OR-ed back rather than the old value restored, so acknowledgements made meanwhile
  // survive: I_STAT 5 is seen as 1, and if the handler clears that, 4 remains.
  if (defer) g_irq.i_stat |= 4u;
}

}  // namespace

void host_check_irq(CpuContext* ctx) {
  if (!irq_check_passes(ctx)) return;
  deliver_with_cdrom_defer([&] { sched_safe_point(ctx); });
}

// Differs from host_check_irq only in handing the safe point an explicit guest address; the filter
// and its counters are the same.
void host_check_irq_at(CpuContext* ctx, uint32_t address) {
  if (!irq_check_passes(ctx)) return;
  deliver_with_cdrom_defer([&] { sched_safe_point_at(ctx, address); });
}
