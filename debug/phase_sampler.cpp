// The phase sampler thread (a statistical profile of the emulation thread that costs it
// nothing) and the execution-phase, interrupt and stall commands that read it.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "clock/sched.h"
#include "clock/timers.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/function_entry.h"
#include "core/interp.h"
#include "debug/debug_internal.h"
#include "debug/json_fields.h"
#include "debug/request.h"
#include "debug/server.h"
#include "host/frame_callback.h"
#include "host/hotkeys.h"
#include "overlay/native_exec.h"
#include "spu_sio/memcard.h"
#include "spu_sio/sio.h"

namespace {

// One bucket per second, reused every 64 seconds. The profile command reads at most 62 finished
// seconds, so its oldest bucket stays clear of the one being filled and of the next one, should
// the second change during the read.
constexpr int kBuckets = 64;
constexpr uint32_t kHotSlots = 4096;

// A key of 0 marks a free slot. Slots are never released, so an address keeps its place and its
// count for as long as the table lives.
struct HotSlot {
  std::atomic<uint32_t> key;
  std::atomic<uint64_t> count;
};
struct HotTable {
  HotSlot slots[kHotSlots];
  // Samples whose address found neither its own slot nor a free one within the probe limit.
  std::atomic<uint64_t> drops;
};

// Written only by the sampler thread; read by the commands on the emulation thread. Every word
// is a relaxed atomic so the two threads never race on plain memory.
struct PhaseTables {
  // The absolute second a bucket's counts belong to. A reader must compare it before using the
  // counts, since the bucket may still hold a second from an earlier round.
  std::atomic<uint64_t> second[kBuckets];
  // Parallel arrays indexed by bucket. The exc counts overlap the phase counts, because a sample
  // can fall in a phase and in the interrupt handler at once.
  std::atomic<uint32_t> total[kBuckets], interp[kBuckets], native[kBuckets], stat[kBuckets], gpu[kBuckets],
      exc[kBuckets];
  // Running totals since the tables were made; they are not cleared when a bucket is reused.
  std::atomic<uint64_t> samples_total, interp_total, native_total, static_total;
  HotTable native_hot, static_hot;
};
// Null until the first tick or start, so commands test it and report zeros. It is not freed when
// the sampler stops, which keeps the gathered profile readable afterwards.
PhaseTables* s_phase;
// The compiled function in progress when compiled code names it (set_current_function_word);
// while it is 0 the sampler counts the guest function being dispatched (current_function_pc).
uint32_t s_compiled_function_word;
// A plain bool, so starting and stopping must be done from one thread.
bool s_sampler_started;
pthread_t s_sampler_thread;
std::atomic<bool> s_sampler_stop{false};

// The emulation words the sampler reads, through relaxed atomic loads.
uint32_t load_word(const uint32_t& w) { return __atomic_load_n(&w, __ATOMIC_RELAXED); }

constexpr auto kRelaxed = std::memory_order_relaxed;

// A separate load and store instead of an atomic add. This is correct only with a single writer; a
// second thread sampling into the same tables would lose counts.
void bump(std::atomic<uint32_t>& v) { v.store(v.load(kRelaxed) + 1, kRelaxed); }
void bump(std::atomic<uint64_t>& v) { v.store(v.load(kRelaxed) + 1, kRelaxed); }

void hot_count(HotTable& t, uint32_t key) {
  // Drops the two low address bits, which do not vary between word-aligned functions, and
  // multiplies with unsigned wraparound. The remainder keeps 12 bits: 0x80010004 starts at slot
  // 2481. Addresses 0x4000 bytes apart start at the same slot and depend on the probing below.
  uint32_t slot = ((key >> 2) * 0x9E3779B1u) % kHotSlots;
  // Looks at up to 16 neighbouring slots, wrapping at the table's end. As slots are never
  // released, meeting a free one proves the address is not stored further along.
  for (int i = 0; i < 16; ++i, slot = (slot + 1) % kHotSlots) {
    HotSlot& s = t.slots[slot];
    const uint32_t k = s.key.load(kRelaxed);
    if (k == key) {
      bump(s.count);
      return;
    }
    if (k == 0) {
      s.key.store(key, kRelaxed);
      s.count.store(1, kRelaxed);
      return;
    }
  }
  bump(t.drops);
}

// One sample of the emulation thread's phase into the tables.
void sample(PhaseTables& p) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole milliseconds first, then seconds: 12 s and 345678901 ns give 12345 ms and second 12. The
  // profile command must number seconds from the same clock, or it would look in the wrong
  // buckets.
  const uint64_t ms = uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
  const uint64_t sec = ms / 1000;
  const int b = int(sec % kBuckets);
  // Second 76 lands in bucket 12, which last held second 12. The mismatch shows that the old
  // counts must be cleared before this sample is added.
  if (p.second[b].load(kRelaxed) != sec) {
    p.second[b].store(sec, kRelaxed);
    for (auto* a : {p.total, p.interp, p.native, p.stat, p.gpu, p.exc}) a[b].store(0, kRelaxed);
  }
  bump(p.total[b]);
  bump(p.samples_total);
  // While native overlay code runs, the sample is native whatever the phase word says (the
  // native function may call back into the host), keyed by the native function's address.
  const uint32_t native = native_overlay_active();
  // Phases 1 to 4 are interpreter, native, static and GPU. Another value adds to the total alone,
  // and the profile command later reports it as other.
  switch (native ? 2u : load_word(exec_phase)) {
    case 1:
      bump(p.interp[b]);
      bump(p.interp_total);
      break;
    case 2: {
      bump(p.native[b]);
      bump(p.native_total);
      const uint32_t key = native ? native : load_word(current_function_pc);
      // Address 0 would look like a free slot in the table, so it is left out. The phase total has
      // already been raised, which means the table's counts can add up to less than that total.
      if (key) hot_count(p.native_hot, key);
      break;
    }
    case 3: {
      bump(p.stat[b]);
      bump(p.static_total);
      uint32_t key = load_word(s_compiled_function_word);
      if (!key) key = load_word(current_function_pc);
      if (key) hot_count(p.static_hot, key);
      break;
    }
    case 4:
      bump(p.gpu[b]);
      break;
    default:
      break;
  }
  // Counted on top of the phase, not instead of it, so the exception share is not part of a sum
  // that reaches 1.
  if (load_word(g_irq_delivery.handler_active)) bump(p.exc[b]);
}

void* sampler_body(void*) {
  pthread_setname_np(pthread_self(), "psx-phase");
  while (!s_sampler_stop.load(kRelaxed)) {
    // Sleeps 1 ms before each sample, for at most roughly 1000 samples a second. It also bounds
    // how long a stop request waits. A sleep cut short by a signal merely brings the next sample
    // forward.
    timespec d{0, 1000000};
    nanosleep(&d, nullptr);
    sample(*s_phase);
  }
  return nullptr;
}

// Uses the clock and rounding of sample(), so both sides agree on which second a bucket belongs
// to.
uint64_t now_second() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u) / 1000;
}

}  // namespace

// Storing 0 hands naming back to current_function_pc. The relaxed store pairs with the sampler's
// relaxed load: the sampler may see a slightly old address but never a torn one.
void set_current_function_word(uint32_t address) {
  __atomic_store_n(&s_compiled_function_word, address, __ATOMIC_RELAXED);
}

// Takes one sample on the calling thread. It must not be used while the sampler thread runs,
// because the counters allow just one writer.
void phase_sampler_tick() {
  if (!s_phase) s_phase = new PhaseTables();
  sample(*s_phase);
}

void phase_sampler_start() {
  if (s_sampler_started) return;
  // The tables must exist before the thread does, since its loop uses them without a null check.
  // Tables from an earlier run are kept, so counting goes on from there.
  if (!s_phase) s_phase = new PhaseTables();
  // Clears the flag left by an earlier stop; otherwise a restarted thread would leave its loop at
  // once.
  s_sampler_stop.store(false, kRelaxed);
  // The started mark is set only when the thread was created. A failed start can then be tried
  // again, and a stop after it does not join a thread that never existed.
  if (pthread_create(&s_sampler_thread, nullptr, sampler_body, nullptr) == 0) s_sampler_started = true;
}

void phase_sampler_stop() {
  if (!s_sampler_started) return;
  // The flag goes up before the join, or the join would wait forever. The join itself provides the
  // ordering, so a relaxed store is enough.
  s_sampler_stop.store(true, kRelaxed);
  pthread_join(s_sampler_thread, nullptr);
  s_sampler_started = false;
}

// ---- commands -----------------------------------------------------------------------------------

void debug_cmd_phase_profile(int id, const char* line) {
  int window = arg_int(line, "window", 10);
  window = window < 1 ? 1 : window > 62 ? 62 : window;
  uint64_t c[6] = {};
  uint64_t all = 0, interp_all = 0;
  if (PhaseTables* p = s_phase) {
    const uint64_t s = now_second();
    // Covers finished seconds only: at second 100 a window of 10 reads 90 to 99 and leaves out the
    // one still being filled.
    for (uint64_t t = s - uint64_t(window); t < s; ++t) {
      const int b = int(t % kBuckets);
      // A second without samples, for example while the sampler was stopped, is passed over, so
      // the shares are relative to samples taken and not to elapsed time.
      if (p->second[b].load(kRelaxed) != t) continue;
      c[0] += p->total[b].load(kRelaxed);
      c[1] += p->interp[b].load(kRelaxed);
      c[2] += p->native[b].load(kRelaxed);
      c[3] += p->stat[b].load(kRelaxed);
      c[4] += p->gpu[b].load(kRelaxed);
      c[5] += p->exc[b].load(kRelaxed);
    }
    all = p->samples_total.load(kRelaxed);
    interp_all = p->interp_total.load(kRelaxed);
  }
  const uint64_t classified = c[1] + c[2] + c[3] + c[4];
  // With 1000 samples split 300, 400, 200 and 50, other is 50. The comparison prevents unsigned
  // wraparound, since the separate relaxed reads are not one consistent snapshot.
  const uint64_t other = c[0] > classified ? c[0] - classified : 0;
  // Gives 0 when there are no samples, so an idle sampler does not cause a division by zero.
  auto share = [&](uint64_t v) { return c[0] ? double(v) / double(c[0]) : 0.0; };
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("window_s", window).u("samples", unsigned(c[0]))
      .u("interp_samples", unsigned(c[1])).fixed("interp_share", share(c[1]), 4).u("native_samples", unsigned(c[2]))
      .fixed("native_share", share(c[2]), 4).u("static_samples", unsigned(c[3])).fixed("static_share", share(c[3]), 4)
      .u("gpu_samples", unsigned(c[4])).fixed("gpu_share", share(c[4]), 4).u("other_samples", unsigned(other))
      .fixed("other_share", share(other), 4).u("exc_samples", unsigned(c[5])).fixed("exc_share", share(c[5]), 4)
      .u64("samples_total", all).u64("interp_total", interp_all).raw("}"));
}

void debug_cmd_phase_hot(int id, const char* line) {
  int top = arg_int(line, "top", 20);
  // The upper limit equals the size of the best array below, so the insertion cannot write past
  // it.
  top = top < 1 ? 1 : top > 64 ? 64 : top;
  char set[16];
  // Only the first letter counts: text beginning with a small s selects the static set, and a
  // missing or different value selects the native one.
  const bool is_static = arg_str(line, "set", set, sizeof set) && set[0] == 's';
  struct Hit {
    uint32_t addr;
    uint64_t samples;
  };
  Hit best[64];
  int held = 0;
  uint64_t set_total = 0, drops = 0;
  if (PhaseTables* p = s_phase) {
    const HotTable& t = is_static ? p->static_hot : p->native_hot;
    // The divisor for the shares. It includes samples dropped by the hash table or taken without
    // an address, so the shares can add up to less than 1.
    set_total = (is_static ? p->static_total : p->native_total).load(kRelaxed);
    drops = t.drops.load(kRelaxed);
    for (const HotSlot& s : t.slots) {
      const uint32_t key = s.key.load(kRelaxed);
      if (!key) continue;
      const uint64_t n = s.count.load(kRelaxed);
      // Finds the place in a list kept in descending order. Equal counts stay in slot order,
      // because an entry moves up only past strictly smaller ones.
      int at = held;
      while (at > 0 && best[at - 1].samples < n) --at;
      if (at >= top) continue;
      // When the list is full its last entry falls out. With top 3 and counts 50, 30, 10, a new 40
      // goes to place 1, 30 moves to place 2 and 10 is lost.
      const int last = held < top ? held : top - 1;
      for (int i = last; i > at; --i) best[i] = best[i - 1];
      best[at] = Hit{key, n};
      if (held < top) ++held;
    }
  }
  DebugText t(4096 + 128, 4000);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).str("set", is_static ? "static" : "native")
      .u64("phase_samples_total", set_total).u64("hash_drops", drops).list("top");
  // Stops between entries once the text is full, so the closing brackets still produce valid JSON.
  for (int i = 0; i < held && !t.full(); ++i)
    JsonFields(t.s).add("%s{", i ? "," : "").hex("addr", best[i].addr, 8).u64("samples", best[i].samples)
        .fixed("share", set_total ? double(best[i].samples) / double(set_total) : 0.0, 4).raw("}");
  t.add("]}");
  reply_append(t.s.c_str());
}

void debug_cmd_ce_profile(int id, const char*) {
  // A fixed reply with no measurement behind it: cur_frame is all ones, the remaining numbers are
  // 0 and the frames list is empty.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).object("ce").u("cur_frame", 0xFFFFFFFFu)
      .u("cur_entries", 0u).u("cur_max_kb", 0u).object("trip").u("frame", 0u).u("kb", 0u).hex64("base", 0ull, 0)
      .hex64("dealloc", 0ull, 0).hex64("sp", 0ull, 0).raw("}").json("frames", "[]").raw("}}"));
}

void debug_cmd_stack_profile(int id, const char*) {
  // Static to spare the stack 24 KiB, so this handler must not run on two threads at once.
  static char buf[24576];
  host_memory_samples_json(buf, sizeof buf);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).json("sp", buf).raw("}"));
}

void debug_cmd_irq_exc_stats(int id, const char*) {
  const IrqDeliveryState& d = g_irq_delivery;
  const IrqDeliveryStats& st = d.stats;
  // Every delivery passes the handler exit once it finishes; those still running are the depth.
  const uint64_t running = d.depth > 0 ? uint64_t(d.depth) : 0;
  // With 10 deliveries and a depth of 1 there are 9 exits. The comparison keeps the result at 0
  // instead of wrapping if the depth is ever the larger number.
  const uint64_t exits = st.deliveries > running ? st.deliveries - running : 0;
  static const char* const names[12] = {"vblank", "gpu", "cdrom", "dma", "tmr0", "tmr1",
                                        "tmr2", "sio0", "sio1", "spu", "lightpen", "sw"};
  DebugText t(2048);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("cycle", sched_now()).u64("frame", guest_frame_counter())
      .u64("deliveries", st.deliveries).u64("exits", exits).u64("exc_cycles", st.handler_cycles).object("src");
  // The first 11 names follow the order of the per-source arrays. The twelfth, sw, has no array
  // slot and takes the separate other counters, so the names and the limit of 11 must change
  // together.
  for (int i = 0; i < 12; ++i) {
    const uint64_t n = i < 11 ? st.source_count[i] : st.other_count;
    const uint64_t cyc = i < 11 ? st.source_cycles[i] : st.other_cycles;
    JsonFields(t.s).add("%s\"%s\":{", i ? "," : "", names[i]).u64("n", n).u64("cyc", cyc).raw("}");
  }
  t.add("}}");
  reply_append(t.s.c_str());
}

void debug_cmd_starv_ring(int id, const char* line) {
  // The clock keeps no starvation records in this build: the ring is always empty.
  (void)arg_int(line, "count", 128);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("total", 0ull).i("returned", 0)
      .json("entries", "[]").raw("}"));
}

void debug_cmd_freeze_check(int id, const char* line) {
  int window = arg_int(line, "window", 256);
  window = window < 1 ? 1 : window > 65536 ? 65536 : window;
  // Histogram of the newest entries of the function-entry ring, oldest first.
  struct Pair {
    uint32_t func, count;
  };
  Pair table[16];
  int held = 0;
  const uint64_t total = g_fn_entry.entry_seq;
  // Limited by the entries made so far, the requested window and the ring's size, as older entries
  // have been overwritten. With 100 entries and a window of 256, n is 100; the reply shows both
  // numbers.
  uint64_t n = std::min<uint64_t>({total, uint64_t(window), kFnEntryRing});
  uint32_t lo = 0, hi = 0;
  for (uint64_t i = total - n; i < total; ++i) {
    const uint32_t a = g_fn_entry.entry_ring[i % kFnEntryRing].addr;
    // The first entry sets both ends of the range, so the initial 0 does not count as a lowest
    // address. With no entries both ends remain 0.
    if (i == total - n || a < lo) lo = a;
    if (i == total - n || a > hi) hi = a;
    int k = 0;
    while (k < held && table[k].func != a) ++k;
    if (k < held) {
      ++table[k].count;
    } else if (held < 16) {
      table[held++] = Pair{a, 1};
    } else {
      // With 16 functions held, a new one may replace the least counted, but only if that was seen
      // once. Functions seen twice or more keep their place, and a newcomer that finds none is not
      // counted, so the histogram can add up to less than recent_total.
      int small = 0;
      for (int j = 1; j < 16; ++j)
        if (table[j].count < table[small].count) small = j;
      if (table[small].count <= 1) table[small] = Pair{a, 1};
    }
  }
  // Most frequent first; the stable sort leaves equal counts in table order. A guest stuck in a
  // loop tends to show as a few high counts within a narrow address range.
  std::stable_sort(table, table + held, [](const Pair& a, const Pair& b) { return a.count > b.count; });
  int ack_pending = 0, ack_countdown = 0, card_busy = 0;
  uint16_t sio_stat = 0, sio_ctrl = 0;
  sio_get_irq_state(&ack_pending, &ack_countdown, &sio_stat, &sio_ctrl, &card_busy);
  const IrqDeliveryState& d = g_irq_delivery;
  DebugText t(8192, 8128);
  // Counters no part of the program keeps (precise slices, dirty-RAM execution, interrupt nesting
  // gates, the removed frame stepping) read 0; "paused" is the host's pause stack.
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).hex("current_func", current_function_pc, 8)
      .hex("last_store_pc", guest_store_pc, 8).u64("total_checks", d.check_count)
      .u("dispatch_count", unsigned(g_dispatch_stats.blocks_run)).i("in_exception", int(d.handler_active))
      .i("post_exception_cooldown", 0).u64("exception_entries", d.nested_count).u64("exception_reentry_blocks", 0ull)
      .i("sio_irq_pending", ack_pending).i("sio_irq_countdown", ack_countdown).hex("sio_stat", unsigned(sio_stat), 4)
      .hex("sio_ctrl", unsigned(sio_ctrl), 4).i("sio_card_active", card_busy).hex("i_stat", g_irq.i_stat, 8)
      .hex("i_mask", g_irq.i_mask, 8).raw(",");
  JsonFields(t.s).hex("async_rfe_resume_pc", 0u, 8).hex("dirty_safe_resume_pc", interp_resume_pc, 8)
      .u64("async_rfe_set", 0ull).u64("async_rfe_fire", 0ull).u64("reach_dirty", 0ull).u64("reach_traps", 0ull)
      .hex("reach_async", 0u, 8).u64("dirty_ram_blocks", 0ull).u64("dirty_ram_insns", 0ull)
      .u64("dirty_ram_aborts", 0ull).u64("dirty_ram_guard_yields", 0ull).u64("slice_fired", 0ull)
      .u64("slice_irq_taken", 0ull).hex("slice_block", 0u, 8).hex("slice_first_pc", 0u, 8)
      .hex("slice_first_insn", 0u, 8).hex("slice_committed", 0u, 8).hex("slice_istat", 0u, 8).hex("slice_imask", 0u, 8)
      .hex("slice_sr", 0u, 8).u("slice_entry_deliverable", 0u).raw(",");
  // The null pointers ask the serial interrupt ring for its total without its entries. Total
  // entries, cycle and frame counts are useful in pairs of requests: values that stand still
  // between two show what has stopped.
  JsonFields(t.s).u64("fn_entry_total", total).u("sio_irq_total", unsigned(sio_get_irq_ring(nullptr, nullptr)))
      .u("sio_byte_seq", sio_get_transfer_count()).i("mc_max_state", card_get_max_state())
      .i("mc_aborts", int(g_sio.mc_aborts)).i("mc_read_done", int(g_card.read_done)).i("tx_writes", sio_get_tx_count())
      .u64("psx_cycle_count", sched_now()).u64("frame_count", guest_frame_counter())
      .i("paused", get_pause_depth() > 0 ? 1 : 0).i("step_count", 0).u("run_to", 0u)
      .i("client_connected", debug_event_socket_open() ? 1 : 0).i("window", window).hex("recent_func_min", lo, 8)
      .hex("recent_func_max", hi, 8).u("recent_total", unsigned(n)).u64("pczero_count", 0ull).hex("pczero_addr", 0u, 8)
      .hex("pczero_ra", 0u, 8).u("pczero_in_exc", 0u).hex("pczero_async_rfe", 0u, 8).hex("pczero_dirty_safe", 0u, 8)
      .u64("nestgate_depth", 0ull).u64("nestgate_rfepend", 0ull).u64("nestgate_escreason", 0ull)
      .u64("nestgate_iec", 0ull).list("hist");
  for (int i = 0; i < held && !t.full(); ++i)
    JsonFields(t.s).add("%s{", i ? "," : "").hex("func", table[i].func, 8).u("count", table[i].count).raw("}");
  t.add("]}");
  reply_append(t.s.c_str());
}
