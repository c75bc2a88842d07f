// Native execution's controls: the switches and stamps, the block list, the unverified count,
// the run report's overlay_loader section, the shadow summary and stats snapshot, the escape from a
// native call, the register log and the lookup probe.
#include "overlay/native_exec.h"

#include <algorithm>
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
#include "overlay/overlay_freeze.h"
#include "overlay/overlay_hooks.h"
#include "overlay/shard_cache.h"
#include "overlay/shard_loader.h"

// --- switches and stamps ------------------------------------------------------------------------

void native_exec_activate(bool on) {
  // Each entry point that may run first (this one, the enable switch, the environment read, the
  // reset) installs the slots itself, so none of them depends on another having been called
  // before.
  install_overlay_slots();
  g_native.active = on;
  // native_exec_on repeats g_native.active as a plain integer, so the two must change together;
  // the generation on the next line advances at each call, even when the value stays the same.
  native_exec_on = on ? 1 : 0;
  ++g_exec_rules_gen;
}
void set_native_exec_enabled(bool on) {
  install_overlay_slots();
  // This switch is separate from active: turning it off leaves native_exec_on and the rules
  // generation alone, and the run report shows the layer as active only when both flags are set.
  g_native.native_on = on;
}
bool get_native_exec_enabled() { return g_native.native_on; }
void set_overlay_diff_mode(bool on) { g_native.diff = on; }
void set_overlay_diff_addr(uint32_t address) { g_native.diff_addr = address; }
bool in_shadow_run() { return g_native.in_shadow; }
uint32_t in_native_overlay() { return g_native.running_address; }
// Pairs with the relaxed store in set_running_native_address. The reader gets a whole address, but
// the load orders nothing else, so it says nothing about depth or the entry stack at that moment.
uint32_t native_overlay_active() { return __atomic_load_n(&g_native.running_address, __ATOMIC_RELAXED); }

void get_native_overlay_progress(int32_t* depth, uint32_t* address) {
  if (depth) *depth = g_native.depth;
  if (address) *address = g_native.running_address;
}

int native_running_entries(int32_t* out, int cap) {
  int n = 0;
  if (g_native.native_half && g_native.shadow_entry >= 0 && n < cap) out[n++] = g_native.shadow_entry;
  // The depth may count more levels than the stack holds, so it is clamped before indexing. With
  // depth 3 the order is stack[2], stack[1], stack[0]; with cap 2 and a native half running, the
  // result is the shadow entry and stack[2].
  for (int d = std::min(g_native.depth, kStackCap) - 1; d >= 0 && n < cap; --d) out[n++] = g_native.stack[d];
  return n;
}

void set_native_overlay_progress(int32_t depth, uint32_t address) {
  // A depth outside 0 to kStackCap leaves the current one in place, while the address below is
  // still written.
  if (depth >= 0 && depth <= kStackCap) g_native.depth = depth;
  set_running_native_address(address);
}

void set_native_cycle_hook(void (*hook)()) { set_pending_flush(hook); }

void read_native_exec_switches() {
  install_overlay_slots();
  if (const char* v = env_raw(EnvVar::PSX_NATIVE_BLOCK); v && *v) {
    const char* s = v;
    // Entries may be separated by spaces, tabs or commas in any mix. Each pass either consumes a
    // number or skips a word, so the loop moves forward on malformed text too.
    while (*s) {
      while (*s == ' ' || *s == '\t' || *s == ',') ++s;
      if (!*s) break;
      char* end = nullptr;
      // Base 0 lets the prefix choose the radix: 0x10 reads as 16, 010 as 8 and 10 as 10.
      const unsigned long a = std::strtoul(s, &end, 0);
      // No digits were read, so s has not moved; without skipping to the next separator the loop
      // would never end.
      if (end == s) {
        while (*s && *s != ' ' && *s != '\t' && *s != ',') ++s;
        continue;
      }
      s = end;
      // Zero, duplicates and whatever exceeds the list's capacity are dropped without stopping the
      // parse. Masking to 29 bits makes the segment irrelevant: 0x80012340 and 0xA0012340 both
      // become 0x00012340 and take one slot.
      if (a != 0 && !blocked(uint32_t(a) & 0x1FFFFFFF) && g_native.block_count < kBlockCap)
        g_native.block[g_native.block_count++] = uint32_t(a) & 0x1FFFFFFF;
    }
    set_overlay_last_message("PSX_NATIVE_BLOCK seeded %d native-block entr%s from '%s'", g_native.block_count,
                             g_native.block_count == 1 ? "y" : "ies", v);
  }
  if (env_flag(EnvVar::PSX_OVERLAY_NATIVE_OFF)) {
    g_native.native_on = false;
    set_overlay_last_message("PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
  }
  g_native.perf = env_flag(EnvVar::PSX_RUNTIME_PERF_DIAG);
  // Full suppression wins: the rate limit is looked at only when this flag is off.
  if (env_flag(EnvVar::PSX_OVERLAY_IRQ_SUPPRESS)) {
    set_overlay_irq_suppress(true, 0);
    set_overlay_last_message("PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot");
  } else if (const char* v = env_raw(EnvVar::PSX_OVERLAY_IRQ_RATELIMIT); v && *v) {
    uint32_t n = uint32_t(std::strtoul(v, nullptr, 0));
    // A rate of 0 is what the full suppression above passes, so 0 or unreadable text becomes 1
    // here to keep the two settings apart.
    if (n == 0) n = 1;
    set_overlay_irq_suppress(true, n);
    set_overlay_last_message("PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every %u call(s)", n);
  }
  if (const char* v = env_raw(EnvVar::PSX_OVERLAY_IRQ_BUDGET); v && *v) {
    g_native.irq_budget = uint32_t(std::strtoul(v, nullptr, 0));
    g_native.budget_last = ~0ull;
    set_overlay_last_message("PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every %u guest cycle(s)",
                             g_native.irq_budget);
  }
  if (env_flag(EnvVar::PSX_OVERLAY_IRQ_NO_CDROM)) {
    g_native.irq_no_cdrom = true;
    set_overlay_last_message("PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed");
  }
  if (env_flag(EnvVar::PSX_OVERLAY_IRQ_DEFER_CDROM)) {
    g_native.irq_defer_cdrom = true;
    set_overlay_last_message("PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred");
  }
  if (env_flag(EnvVar::PSX_OVERLAY_IRQ_POST_PUMP)) {
    g_native.post_pump = true;
    g_native.budget_last = ~0ull;
    set_overlay_last_message("PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled");
  }
  if (env_flag(EnvVar::PSX_OVERLAY_DIFF)) {
    g_native.diff = true;
    set_overlay_last_message("PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot");
  }
  if (const char* v = env_raw(EnvVar::PSX_OVERLAY_DIFF_ADDR); v && *v) {
    g_native.diff_addr = uint32_t(std::strtoul(v, nullptr, 0));
    set_overlay_last_message("PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x%08X", g_native.diff_addr);
  }
}

void native_exec_reset() {
  install_overlay_slots();
  // The whole state is replaced under the lock because the counters inside it may be copied by
  // native_exec_stats_snapshot on another thread.
  locked([] { g_native = NativeState{}; });
  native_exec_on = 0;
  // The caches, the call ring and the perf table live outside g_native, so the assignment above
  // does not reach them. A containing slot is emptied with entry -1, since 0 is a valid entry
  // number.
  std::fill(g_reject.begin(), g_reject.end(), RejectSlot{});
  std::fill(g_contain.begin(), g_contain.end(), ContainSlot{0, 0, -1});
  std::fill(g_ring.begin(), g_ring.end(), NativeCallRecord{});
  std::fill(g_perf.begin(), g_perf.end(), PerfSlot{0, 0});
  // -1 means not decided yet: native_fp_log_enabled, for one, reads its environment variable again
  // at the next call.
  g_unit_defer = g_unit_irq_defer = g_fp_log = -1;
  {
    std::lock_guard<std::mutex> guard(g_stats_lock);
    // An empty vector is enough here, as native_fp_record allocates the ring again when it finds
    // it empty.
    g_fp.clear();
    g_fp_seq = 0;
  }
  native_overlay_depth = 0;
  idle_skip_interp_depth = 0;
  shard_cycle_hook = nullptr;
}

void bump_code_write_stamp_impl() { advance_stamp(&g_native.code_stamp); }
void bump_load_stamp() { advance_stamp(&g_native.load_stamp); }
uint32_t native_load_stamp() { return g_native.load_stamp; }
void invalidate_native_generations() {
  // Only the generation moves. State, comparison passes and the diverged mark stay, so a verified
  // entry does not have to earn its passes again.
  for (uint32_t i = 0, n = loaded_native_entry_count(); i < n; ++i)
    loaded_native_entry_mut(i)->validation_generation += 0x80000000u;
}

// The store path calls this for every store into a page that holds native code.
void blacklist_self_modifying_overlay_impl(uint32_t phys, uint32_t width) {
  // The stamp advances for every such store, before and regardless of whether a running entry is
  // hit. The loop below looks only at entries on the running stack.
  bump_code_write_stamp();
  const uint32_t a = phys & 0x1FFFFFFF;
  for (int d = 0; d < g_native.depth; ++d) {
    LoadedNativeEntry& e = *loaded_native_entry_mut(uint32_t(g_native.stack[d]));
    for (uint32_t r = 0; r < e.range_count; ++r) {
      // Both intervals are half-open. For a range at 0x1000 of length 0x10, a 4-byte store at
      // 0x100C or at 0x0FFE overlaps, while one at 0x1010 does not.
      if (!(a < e.range_start[r] + e.range_length[r] && e.range_start[r] < a + width)) continue;
      // An entry can stand on the stack several times through recursion, or be hit by store after
      // store. It is counted once, and the last_write figures keep the store that caused the
      // change of state.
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
      // One overlapping range settles this entry; the outer loop goes on to its callers, which may
      // cover the same bytes.
      break;
    }
  }
}

// A state load or another whole-RAM write: every entry re-checks its bytes at its next offer.
void shard_regions_force_revalidate_impl() {
  invalidate_native_generations();
  bump_code_write_stamp();
}

// --- block list ---------------------------------------------------------------------------------

int add_native_block_entry(uint32_t address) {
  const uint32_t p = address & 0x1FFFFFFF;
  // The duplicate test comes before the capacity test, so adding a listed address to a full list
  // still answers the count and not -1.
  if (blocked(p)) return g_native.block_count;
  if (g_native.block_count >= kBlockCap) return -1;
  g_native.block[g_native.block_count] = p;
  return ++g_native.block_count;
}
void clear_native_block_list() {
  g_native.block_count = 0;
  g_native.block_hits = 0;
}
// The answer is the full length of the list even when n is smaller, so a caller can tell that its
// copy was cut short. With n of 0, out is not touched.
int get_native_block_list(uint32_t* out, int n) {
  for (int i = 0; i < n && i < g_native.block_count; ++i) out[i] = g_native.block[i];
  return g_native.block_count;
}
uint64_t get_native_block_hits() { return g_native.block_hits; }

uint32_t native_unverified_count() {
  uint32_t n = 0;
  for (uint32_t i = 0, count = loaded_native_entry_count(); i < count; ++i) {
    const LoadedNativeEntry& e = *loaded_native_entry(i);
    // The condition adds 0 or 1. An entry counts only after at least one skipped comparison, so
    // one that was never offered, or whose comparisons all ran, is left out.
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
  num("inprogress", in_native_overlay() ? 1 : 0, true);
  num("load_freeze", get_overlay_freeze() ? 1 : 0);
  num("resimulating", 0);
  num("loads_allowed", g_native.active ? 1 : 0);
  num("active", g_native.active && g_native.native_on ? 1 : 0);
  // The count can be negative, and converting -1 straight to uint64_t would print
  // 18446744073709551615, so such values are reported as 0.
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
    // The post-increment tests the old value: the first name gets no comma, and each later one
    // does.
    pm_str(t, named++ ? ",\"" : "\"");
    pm_hex8(t, e.guest_address | e.segment);
    pm_str(t, "\"");
  }
  pm_str(t, "]}");
}
// A static initialiser registers the section, so no start-up call has to do it.
const bool g_section_set = [] {
  g_pm_overlay_loader_section = overlay_loader_section;
  return true;
}();

}  // namespace

size_t native_shadow_summary(char* buf, size_t cap) {
  if (!buf || cap == 0) return 0;
  const NativeExecStats& st = g_native.stats;  // plain reads: the exit signals' writer calls this
  // The text is ended before the early return, so a caller that ignores the length still finds an
  // empty string.
  buf[0] = 0;
  if (st.shadow_calls == 0) return 0;
  // One byte is held back from the writer for the terminator stored at the end.
  PmText t{buf, cap - 1, 0};
  pm_str(&t, "native code: shadow comparison: ");
  // shadow_calls includes the skipped ones: 100 offered with 8 skipped is printed as 92 compared.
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

int request_native_overlay_escape_impl() {
  // Outside a comparison's native half nothing changes and the answer is 0. Inside it only the two
  // flags are raised; the teardown is not done here.
  if (!g_native.in_shadow || !g_native.native_half) return 0;
  g_native.escape_pending = true;
  native_bail_pending = 1;
  return 1;
}

namespace native_exec_internal {

// An entry whose comparison failed loses its passes (and, when it had them, its verification).
void unverify(LoadedNativeEntry& e) {
  // This test must precede the clearing of diff_passes. The check for a count above 0 matters
  // because native_exec_reset zeroes the counter but not the entries' passes, and the unsigned
  // count would otherwise wrap.
  if (e.diff_passes >= kTrustPasses && g_native.stats.verified > 0) --g_native.stats.verified;
  e.diff_passes = 0;
  e.compare_wait = 0;
}

void set_running_native_address(uint32_t address) {
  __atomic_store_n(&g_native.running_address, address, __ATOMIC_RELAXED);
}

}  // namespace native_exec_internal

namespace {

void escape_native_overlay() {
  // Drops a comparison that will not reach its normal end. The entry loses its passes, then what
  // the comparison holds is released: GTE tracking, the clock window, the instruction cache tags
  // and the device trace.
  if (g_native.shadow_entry >= 0) {
    LoadedNativeEntry& e = *loaded_native_entry_mut(uint32_t(g_native.shadow_entry));
    unverify(e);
    e.device_touch = 1;
  }
  gte_resume_tracking();
  // The window is closed only if it was opened, and the flag is cleared so that it cannot be ended
  // twice.
  if (g_native.window_open) sched_budget_end(&g_native.window);
  g_native.window_open = false;
  icache_restore_tags();
  shadow_trace_abandon();
  ++g_native.stats.escapes;
  // Has to be counted before shadow_entry is set to -1 a few lines below.
  if (g_native.shadow_entry >= 0) ++g_native.stats.escapes_native;
  g_native.in_shadow = false;
  g_native.native_half = false;
  g_native.shadow_entry = -1;
  g_native.half_ctx = nullptr;
  g_shadow_replay_failed = nullptr;
}

}  // namespace

void native_overlay_escape_to_impl(uint64_t) {
  // The flush runs before the hook is cleared; in the other order the cycles still pending in the
  // library would not be charged.
  call_flush(g_native.pending_flush);
  set_pending_flush(nullptr);
  // The comparison's native half never delivers interrupts (the clock is frozen), so there is no
  // level at which a comparison would be left by a handler's exit.
}

void native_overlay_reset_state_impl() {
  call_flush(g_native.pending_flush);
  set_pending_flush(nullptr);
  // Comes after the flush and before depth and address are cleared, so the pending cycles are
  // handed over while the comparison's window is still open.
  if (g_native.in_shadow) escape_native_overlay();
  g_native.depth = 0;
  set_running_native_address(0);
}

// --- register log -------------------------------------------------------------------------------

bool native_fp_log_enabled() {
  // The variable is read once and the answer kept, so calls on the hot path cost one comparison.
  if (g_fp_log < 0) {
    g_fp_log = env_flag(EnvVar::PSX_OVERLAY_FP_LOG) ? 1 : 0;
  }
  return g_fp_log != 0;
}

void native_fp_capture(const CpuContext& ctx, uint32_t* regs) {
  // The caller's buffer must hold 34 words: the general registers at 0 to 31, hi at 32 and lo at
  // 33.
  std::memcpy(regs, ctx.gpr, 32 * sizeof(uint32_t));
  regs[32] = ctx.hi;
  regs[33] = ctx.lo;
}

namespace {

uint32_t regs_crc(const uint32_t* regs) {
  uint8_t bytes[132];
  // Register 0 is left out as it is constant zero on MIPS. That leaves r1 to r31, hi and lo, 33
  // words or 132 bytes, taken in the host's byte order.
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
  // The slot comes from the count before the increment, so record 1 lands in slot 0 and record
  // kFpRingSize + 1 overwrites it.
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
  // Buffered output may fail only when it is flushed at the close, so a failed close also answers
  // -1.
  return std::fclose(f) == 0 ? n : -1;
}

long write_native_fp_log_to(FILE* f) {
  std::vector<NativeFpRecord> records;
  {
    // The records are copied under the lock and printed after it is released, so slow file output
    // does not hold up native_fp_record or a stats snapshot.
    std::lock_guard<std::mutex> guard(g_stats_lock);
    const uint64_t n = g_fp_seq < kFpRingSize ? g_fp_seq : kFpRingSize;
    records.reserve(size_t(n));
    // Once the ring has wrapped, the oldest record sits at the next slot to be written. After
    // kFpRingSize + 3 records, k starts at 3 and the last three come from slots 0 to 2.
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
  // Arming discards the earlier result. The entry starts at -2, distinct from the -1 used
  // elsewhere for no entry, and range count, validity and outcome start at -1.
  g_native.probe = NativeProbe{address & 0x1FFFFFFF, 0, 0, -2, -1, -1, -1, 0};
}
NativeProbe get_native_probe() { return g_native.probe; }

bool take_hottest_native_pc(uint32_t* address, uint64_t* count) {
  uint32_t best_address = 0;
  uint64_t best = 0;
  // With the perf switch off the table is neither read nor cleared, and the answer is 0, 0 and
  // false.
  if (g_native.perf) {
    for (const PerfSlot& p : g_perf)
      if (p.count > best) {
        // The comparison is strict, so the earliest slot wins a tie and empty slots are never
        // chosen.
        best = p.count;
        best_address = p.address;
      }
    // Clearing makes each answer cover only the calls counted since the previous one.
    std::fill(g_perf.begin(), g_perf.end(), PerfSlot{0, 0});
  }
  if (address) *address = best_address;
  if (count) *count = best;
  return best != 0;
}
