// Native execution's shadow comparison: a native call run beside the interpreter and the two
// end states compared, the divergences recorded, and the status read-outs (JSON) of the ring,
// the entries and the divergences.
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
#include "core/write_queue.h"
#include "debug/host_timing.h"
#include "debug/request.h"
#include "geometry/gte.h"
#include "overlay/host_table.h"
#include "overlay/native_exec_internal.h"
#include "overlay/overlay_hooks.h"
#include "overlay/shard_cache.h"
#include "overlay/shard_loader.h"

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

}  // namespace

namespace native_exec_internal {

namespace {

// (Kept from call to call: a fresh 2 MiB buffer costs its page faults on every comparison.)
std::vector<uint8_t> ram_before, pad_before, ram_interp, pad_interp;
// The bus's page and word marks (from dirty_pages to the map's end) as the interpreted half left them.
std::vector<uint8_t> marks_interp;
constexpr size_t kMarksAt = offsetof(GuestMemoryMap, dirty_pages);

// The guest's counters stay as the interpreted half left them: the native half's instructions
// and stores are the same ones again.
struct Counts {
  uint64_t steps, mark, insns, max_between, stores;
  uint32_t store_pc;
};

// One comparison of an entry's native code with the interpreter (see shadow_compare_call): each
// half's result and the difference found.
struct ShadowCall {
  ShadowCall(CpuContext* x_, int32_t index_, uint32_t pc_)
      : x(x_), index(index_), pc(pc_), e(*loaded_native_entry_mut(uint32_t(index_))) {}

  CpuContext* const x;
  const int32_t index;
  const uint32_t pc;
  LoadedNativeEntry& e;
  uint32_t ra = 0;
  bool saved_native_on = false;
  uint32_t saved_phase = 0, saved_bail = 0;
  CpuContext before{}, interp{}, scratch{};
  uint32_t ram_size = 0;
  bool sample = false, ram_marked = false;
  uint64_t start = 0, interp_end = 0, native_end = 0;
  WriteQueue queue_before{}, queue_interp{};
  uint32_t trace_ops = 0;
  Counts counts{};
  uint32_t code_generation_interp = 0, code_pages_gen_interp = 0;
  bool replaying = false, replayed = false, ran = false, stopped_at_kernel = false;
  ShadowReplayResult replay{};
  ShadowDivergenceRecord d{};

  void begin() {
    ra = x->gpr[31];
    g_native.in_shadow = true;
    saved_native_on = g_native.native_on;
    saved_phase = exec_phase;
    saved_bail = native_bail_pending;
    g_native.native_on = false;
    g_native.escape_pending = false;
  }

  void finish() {
    g_native.in_shadow = false;
    g_native.escape_pending = false;
    g_native.native_on = saved_native_on;
  }

  // A comparison that could not be made: the interpreted run stands, the entry waits to be tried again.
  bool skipped() {
    finish();
    return false;
  }

  // The interpreted half (false: no comparison, the call is done).
  bool run_interpreted() {
    // A return address inside the entry's own code (a loop resumed at its head, whose "return" is
    // its own back edge) ends the interpreted run there, while the native body goes on through it:
    // the two halves cannot be compared. The function is only interpreted (before any copy).
    if (((ra ^ pc) & 0xE0000000u) == 0 && entry_contains(e, ra & 0x1FFFFFFF)) {
      dispatch_target(x, pc, ra);
      ++g_native.stats.shadow_calls;
      ++g_native.stats.shadow_skipped;
      ++e.diff_skips;
      e.compare_wait = kRetryAfterSkip - 1;
      return skipped();
    }
    before = *x;
    // Both halves start from the same RAM: the interpreted run's result is kept aside while the
    // native half runs on the RAM as it was before, and is put back afterwards.
    ram_size = bus_ram_size();
    ram_before.assign(g_mem.ram, g_mem.ram + ram_size);
    pad_before.assign(g_mem.scratchpad, g_mem.scratchpad + 1024);
    const uint32_t code_generation_before = g_mem.code_generation;
    sample = g_native.diff_addr == 0 && e.diff_passes >= kTrustPasses;
    sched_fold();
    start = sched_now();
    // The write queue too: each half starts with the queue as it was, and the guest goes on with
    // the interpreted half's.
    queue_before = g_write_queue;
    const bool tags = icache_save_tags() != 0;
    const bool recording = tags && shadow_trace_record_begin();
    if (!recording) {
      dispatch_target(x, pc, ra);
      ++g_native.stats.shadow_calls;
      ++g_native.stats.shadow_skipped;
      ++e.diff_skips;
      e.compare_wait = kRetryAfterSkip - 1;
      if (tags) icache_restore_tags();
      return skipped();
    }
    dispatch_target(x, pc, ra);
    trace_ops = 0;
    bool interrupted = false;
    const bool recorded = shadow_trace_record_end(&trace_ops, &interrupted);
    ++g_native.stats.shadow_calls;
    // Something marked RAM as written otherwise than by a CPU store (a DMA, a load) while the
    // interpreted half ran: the RAM comparison leaves the dirty pages out.
    ram_marked = g_mem.code_generation != code_generation_before;
    sched_fold();
    interp = *x;
    interp_end = sched_now();
    counts = Counts{g_interp.step_count, g_interp.safe_point_mark, g_dispatch_stats.insns_run,
                        g_dispatch_stats.max_steps_between_safe_points, g_bus_counters.stores, guest_store_pc};
    queue_interp = g_write_queue;
    if (!recorded || interrupted) {
      ++g_native.stats.shadow_skipped;
      ++e.diff_skips;
      e.compare_wait = kRetryAfterSkip - 1;
      icache_restore_tags();
      return skipped();
    }
    return true;
  }

  // The interpreted half's RAM, scratchpad and marks kept aside; RAM as it was before for the native half.
  void set_aside_interpreted() {
    ram_interp.assign(g_mem.ram, g_mem.ram + ram_size);
    pad_interp.assign(g_mem.scratchpad, g_mem.scratchpad + 1024);
    // The bus's page and word marks as the interpreted half left them: a native half that differs
    // may have run, stored to or entered code the interpreter did not, and the guest goes on from
    // the interpreted run.
    const auto* marks = reinterpret_cast<const uint8_t*>(&g_mem) + kMarksAt;
    marks_interp.assign(marks, marks + (sizeof(GuestMemoryMap) - kMarksAt));
    code_generation_interp = g_mem.code_generation;
  code_pages_gen_interp = g_code_pages_gen;
    std::memcpy(g_mem.ram, ram_before.data(), ram_size);
    std::memcpy(g_mem.scratchpad, pad_before.data(), 1024);
  }

  void run_native() {
    // The native half runs in a cycle-watch window of the clock: it charges as the interpreted
    // half did, from the same start cycle, while the devices stand still and no safe point acts;
    // closing the window takes its cycles back.
    scratch = before;
    g_write_queue = queue_before;
    SchedSnapshot& window = g_native.window;
    replaying = shadow_trace_replay_begin();
    const bool swapped = replaying && icache_swap_tags() != 0;
    const bool frozen = swapped && sched_budget_begin(&window, interp_end - start + kHalfCycleSlack, stop_native_half) != 0;
    g_native.window_open = frozen;
    if (frozen) g_sched.base = start;
    const bool gte_suspended = frozen && gte_suspend_tracking() != 0;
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
    native_end = frozen ? sched_now() : start;
    if (frozen) sched_budget_end(&window);
    g_native.window_open = false;
    icache_restore_tags();
    replayed = replaying && shadow_trace_replay_end(&replay);
    native_bail_pending = saved_bail;
    g_interp.step_count = counts.steps;
    g_interp.safe_point_mark = counts.mark;
    g_dispatch_stats.insns_run = counts.insns;
    g_dispatch_stats.max_steps_between_safe_points = counts.max_between;
    g_bus_counters.stores = counts.stores;
    guest_store_pc = counts.store_pc;
    g_write_queue = queue_interp;
  }

  void compare() {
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
  }

  void conclude() {
    // The guest continues from the interpreted run.
    std::memcpy(g_mem.ram, ram_interp.data(), ram_size);
    std::memcpy(g_mem.scratchpad, pad_interp.data(), 1024);
    if (sample) ++g_native.stats.shadow_sampled;
    if (d.kind == 0) {
      if (e.diff_passes < 0xFFFFFFFFu) ++e.diff_passes;
      if (e.diff_passes == kTrustPasses) locked([] { ++g_native.stats.verified; });
      e.compare_wait = e.diff_passes >= kTrustPasses ? kSampleEvery - 1 : 0;
    } else {
      note_divergence();
    }
    finish();
  }

  void note_divergence() {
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
        record_divergent_entry(e.library, e.guest_address | e.segment, e.checksum);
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
};

}  // namespace

void shadow_compare_call(CpuContext* x, int32_t index, uint32_t pc) {
  ShadowCall call(x, index, pc);
  call.begin();
  if (!call.run_interpreted()) return;
  call.set_aside_interpreted();
  call.run_native();
  call.compare();
  call.conclude();
}

}  // namespace native_exec_internal

namespace {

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
