// The fallback run's own state and the steps its interpretation loop folds: the cheap tests of a
// target (game index slot, dirty-block slot, pending interrupt), the round trips through the
// dispatcher loop a kernel-area run takes (pass after pass in a wait loop, wait_pass_loop), and the
// fast-forward of kernel-area wait loops.
// Part of dispatch_fallback.cpp and included by it alone: the state is that file's own (an
// anonymous namespace), and the run loop is compiled with these helpers inlined whole.
#pragma once

#include <cstdlib>
#include <cstring>

#include "clock/safe_point_quiet.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "config/env_table.h"
#include "core/bios_backend.h"
#include "core/bios_hle.h"
#include "core/poll_ff.h"
#include "core/bios_image.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/dispatch_diag.h"
#include "core/exec_services.h"
#include "core/function_entry.h"
#include "core/interp.h"
#include "core/interp_block.h"
#include "core/interp_exec.h"
#include "core/interp_group_run.h"
#include "core/zero_pages.h"
#include "core/debug_slots.h"
#include "core/mod_slots.h"
#include "core/overlay_slots.h"

using interp_x::block_enter;
using interp_x::block_ready;
using interp_x::BlockLink;
using interp_x::block_plain_run;
using interp_x::DecodedBlock;
using interp_x::kBlockMaxOps;
using interp_x::kNoBlockPc;

namespace {

constexpr uint32_t kGuardSteps = 1000000;
constexpr uint32_t kVector48 = 0x80000048;

struct FallbackState {
  uint32_t recursion_limit;  // 0 = not read yet
  uint32_t recursion_tripped;
  int32_t dirty_entry_poll;  // -1 = not read yet
  uint64_t dirty_poll_counter;
  uint32_t last_run_end;
  uint32_t window_lo, window_hi;
  InterpRangeResult range_result;
  // The slot dirty_block_slot found last and its address (slots never move or go until the reset).
  uint32_t slot_phys;
  DirtyBlockSlot* slot_last;
  // The kernel-area target round_trip_rules_hold found last, under this g_exec_rules_gen, and
  // g_fetch_epoch at the last round trip that made every test (the execution record's clears move it).
  uint32_t trip_target, trip_gen, trip_epoch;
  uint64_t group_serial;  // the groups the fallback run has started
  // The native overlay layer was on when round_trip_rules_hold found trip_target (it moves the
  // generation when it switches).
  bool trip_native;
};
constexpr FallbackState kFallbackStart = {0, 0, -1, 0, 0, 0, 0, {}, 0, nullptr, kNoBlockPc, 0, 0, 0, false};
FallbackState g_fb = kFallbackStart;

inline uint32_t phys_of(uint32_t a) { return a & 0x1FFFFFFF; }

inline uint32_t fetch(uint32_t addr) {
  const uint32_t phys = addr & 0x1FFFFFFF;
  if (phys < kRamBacking) [[likely]] {
    uint32_t w;
    std::memcpy(&w, g_mem.ram + ((phys & g_mem.ram_mask) & ~3u), 4);
    return w;
  }
  return guest_code_word_slow(addr);
}

// Cheap pre-test of game_has_entry for the per-step check: false when the game index has no slot
// for the address (the common case); true sends the address to the full lookup.
inline bool game_index_slot(uint32_t addr) {
  const DispatchTables* t = g_dispatch_tables;
  const uint32_t phys = addr & 0x1FFFFFFF;
  if (!t->game_index || phys - t->game_index_lo > t->game_index_hi - t->game_index_lo) return false;
  return t->game_index[(phys - t->game_index_lo) >> 2] != 0;
}

bool dirty_entry_poll_enabled() {
  if (g_fb.dirty_entry_poll < 0) {
    g_fb.dirty_entry_poll = env_flag(EnvVar::PSX_DIRTY_ENTRY_POLL) ? 1 : 0;
  }
  return g_fb.dirty_entry_poll != 0;
}

DirtyBlockSlot* dirty_block_slot(uint32_t phys) {
  if (phys == 0) return nullptr;
  if (phys == g_fb.slot_phys) return g_fb.slot_last;
  uint32_t h = (phys * 0x9E3779B1u) >> 14;  // 18 bits: 262,144 slots
  for (uint32_t i = 0; i < 128; ++i) {
    DirtyBlockSlot* s = &g_dirty_blocks[(h + i) & (kDirtyBlockSlots - 1)];
    if (s->pc == 0) s->pc = phys;
    if (s->pc == phys) {
      g_fb.slot_phys = phys;
      g_fb.slot_last = s;
      return s;
    }
  }
  return nullptr;
}

[[gnu::always_inline]] inline void mark_dispatch_entry(uint32_t target) {
  const uint32_t phys = phys_of(target);
  if (phys >= kRamBacking || (target & 3)) return;
  const uint32_t p = phys & g_mem.ram_mask;
  const uint32_t word = p >> 7, bit = 1u << ((p >> 2) & 31);
  g_mem.dispatch_entry_bits[0][word] |= bit;
  const uint32_t seg = target >> 29;
  if (seg == 0) g_mem.dispatch_entry_bits[1][word] |= bit;
  else if (seg == 4) g_mem.dispatch_entry_bits[2][word] |= bit;
  else if (seg == 5) g_mem.dispatch_entry_bits[3][word] |= bit;
}

// A pending interrupt that the guest would take now.
bool interrupt_deliverable_now(const CpuContext* ctx) {
  const uint32_t sr = ctx->cop0[kCop0Status];
  return (g_irq.i_stat & g_irq.i_mask) && !sched_in_interrupt() && (sr & 1) && (sr & 0x400);
}

[[gnu::always_inline]] inline void note_steps_between_safe_points() {
  const uint64_t since = g_interp.step_count - g_interp.safe_point_mark;
  if (since > g_dispatch_stats.max_steps_between_safe_points)
    g_dispatch_stats.max_steps_between_safe_points = since;
}

struct RunContext {
  uint32_t entry;
  uint32_t ret;
  bool from_game_text;
  DirtyBlockSlot* slot;
  // The dispatcher loop's step stands at *at (dispatch_target_looped), else null.
  uint32_t* at;
};

// The parts of the dispatcher loop's step for t (a kernel-area address, t != ret) that follow from
// the dispatch tables, the RAM mask and the native overlay switch, all of which move
// g_exec_rules_gen when they change: the step reaches dispatch_target_looped, and dispatch_target
// finds no translated game code and no game text there (whether the native overlay layer is on is
// kept for round_trip_applies, which asks the layer about t on every trip), no re-entry counter
// address, the exception-return sentinel or the scratchpad, and no null-pointer entry (the first
// 64 bytes of a segment, which would freeze the function trace).
[[gnu::noinline]] bool round_trip_rules_hold(uint32_t t) {
  if (!dispatch_step_reaches_fallback(t) || game_index_slot(t) || game_text_contains(t) ||
      t == 0x8001A954 || t == 0x80046264 || t == kVector48 ||
      (t & 0x1FFFFFC0) == 0 || phys_of(t) - kScratchPhys < kScratchSize)
    return false;
  g_fb.trip_target = t;
  g_fb.trip_gen = g_exec_rules_gen;
  g_fb.trip_native = native_exec_active();
  return true;
}

// Whether the round trip through the dispatcher loop to t, which a kernel-area run (entered at
// run.entry) just ended at after its transfer's safe point, would come straight back into a run at
// t, changing nothing on the way but what take_round_trip changes. On the way: the end of
// dispatch_target (no long-run safe point), the loop (no handler return pending, no return
// mismatch, t is not the loop's return address), the loop's step (the function-entry hook with its
// rings and records idle but the entry ring, no mod entry hook, no BIOS HLE service at t, the
// BIOS table as round_trip_rules_hold found it) and dispatch_target up to the run (the game entered
// or no entry address, no check window, the native overlay layer off or its refusal of t known
// from its rejected-lookup cache, t to be interpreted, no mod call hook); the dirty-entry
// poll's safe point, when due, is made after take_round_trip as dispatch_target makes it.
//
// repeat: the run since the last round trip to t (whose tests held) was one group from the first
// op of the block entered chained right after it, closing the block with its transfer back to t,
// and the quiet fold as the transfer's safe point. No code but group ops and the fold ran since
// those tests, so what only host code, I/O, coprocessor writes, events or a full safe point can
// change came out as it did then: the hooks, switches, records and the handler state, t's rules,
// the interrupt state (nothing became pending), must_interpret (dirty pages stay dirty), t's
// dirty-block slot and its dispatch-entry marks (only the execution record's clears, which move the
// fetch epoch, take them). What group ops and the fold move is tested again: the stack pointer, the
// poll count, the generation and the epoch (and the translation switch, which another thread may
// set); the fold left the safe-point mark at the step count.
[[gnu::always_inline]] inline bool round_trip_applies(const CpuContext* ctx, const RunContext& run, uint32_t t,
                                                      bool repeat) {
  const uint32_t* r = ctx->gpr;
  if (repeat) {
    return (g_xlate_flags.load(std::memory_order_relaxed) & (kXlateApply | kXlateCapture)) == 0 &&
           (g_fn_entry.last_sp ^ r[29]) <= 0xFFFF &&
           ((g_fb.trip_gen ^ g_exec_rules_gen) | (g_fb.trip_epoch ^ g_fetch_epoch)) == 0 &&
           (!g_fb.trip_native || native_overlay_refuses_at_once(t));
  }
  const uint32_t hook_serves = (uint32_t)(guest_dispatch_hook != nullptr &&
                                       (guest_dispatch_hook != bios_hle_hook ||
                                        bios_hle_hook_claims(phys_of(t), g_bios_current.descriptor.shell_entry_phys)));
  // An armed boot trigger acts at its own address alone: elsewhere the hook's step does nothing
  // for it (the boot ROM's waits for the drive run before the trigger, in every match).
  const uint32_t boot_trigger = (uint32_t)(mod_boot_trigger_armed && mod_boot_trigger_at(t));
  if ((g_loop_round_trips ^ 1) | hook_serves | boot_trigger | entry_hook_count | call_hook_total |
      dispatch_probe_armed | dispatch_return_mismatch |
      (g_irq_delivery.returned & g_irq_delivery.handler_active) |
      (g_xlate_flags.load(std::memory_order_relaxed) & (kXlateApply | kXlateCapture)))
    return false;
  if (!run.at || t == run.ret || g_interp.step_count - g_interp.safe_point_mark > 4095 ||
      g_fb.window_lo < g_fb.window_hi || g_fb.dirty_entry_poll < 0 ||
      (g_fn_entry.last_sp ^ r[29]) > 0xFFFF || dispatch_mismatch_abandoned != g_fn_entry.last_abandoned ||
      (!g_fn_entry.trace_frozen && g_fn_entry.trace) ||
      (!guest_game_entered && g_fn_entry.game_entry_addr != 0))
    return false;
  if ((t != g_fb.trip_target || g_fb.trip_gen != g_exec_rules_gen) && !round_trip_rules_hold(t)) return false;
  if (!must_interpret(t) || parity_trace_armed()) return false;
  if (g_fb.trip_native && !native_overlay_refuses_at_once(t)) return false;
  g_fb.trip_epoch = g_fetch_epoch;
  return true;
}

// The round trip's changes, in the order the loop makes them (the run's end is made before): the
// function-entry hook's ring record and its freeze count, the step's cleared next-PC word, and
// dispatch_target's counts, dirty-block slot, entry marks and poll count, the native overlay
// layer's refusal counts (t is the last run end,
// so the slot's entry count stays). The run then starts at t. repeat (round_trip_applies): the run
// was entered at t and its slot and marks stand.
[[gnu::always_inline]] inline void take_round_trip(CpuContext* ctx, RunContext& run, uint32_t t, bool repeat) {
  const uint32_t* r = ctx->gpr;
  fn_entry_ring_push(sched_now(), t, r[31], r[29]);
  fn_entry_freeze_step(t);
  ctx->pc = 0;
  ++g_dispatch_stats.dirty_dispatches;
  g_interp.abort.flag = 0;
  if (!repeat) {
    run.slot = dirty_block_slot(phys_of(t));
    mark_dispatch_entry(t);
    run.entry = t;
    run.from_game_text = false;
    *run.at = t;
  }
  if (run.slot) ++run.slot->hits;
  if (g_fb.trip_native) native_overlay_count_refusals(t, 1);
  g_fb.last_run_end = 0;
  if (g_fb.dirty_entry_poll) ++g_fb.dirty_poll_counter;
}

// interp_settle_transfer, inline in the fallback run: 0 for false; 3 when it ran no code but the
// quiet safe point's fold and count, with SR.IEc clear or with SR.IEc set and a full check that
// ran no code either (sched_safe_point_enabled_quiet's 2: nothing that could change a switch),
// 4 when that full check made only the idle skipper's answer from its own state (the enabled
// form's 3: no chaining after it, the poll-loop fast-forward asked as after 3), 2 when it ran
// none at all (the clock and the address of the last full check), else 1.
[[gnu::always_inline]] inline int settle_transfer(CpuContext* ctx, uint32_t* target) {
  if (dispatch_return_mismatch) return 0;
  int pure = 3;
  if (sched_in_interrupt()) {
    sched_return_from_handler(ctx);
    pure = 1;
  }
  const uint32_t t = ctx->pc;
  if (t == 0) return 0;
  if (sched_at_last_check(t)) {
    if (pure == 3) pure = 2;
  } else {
    // The quiet safe point ends the same way through every driver: the step mark and the resume
    // latch as interp_run_safe_point leaves them.
    note_steps_between_safe_points();
    ctx->pc = t;
    if (!(ctx->cop0[kCop0Status] & 1)) {
      if (sched_safe_point_quiet(ctx)) [[likely]] {
        interp_resume_pc = 0;
        interp_safe_point_reason = 0;
        g_interp.safe_point_mark = g_interp.step_count;
      } else {
        pure = 1;
        interp_run_safe_point(ctx, t, 1);
        if (ctx->pc != t || dispatch_return_mismatch) return 0;
      }
    } else {
      // Interrupts enabled: interp_run_safe_point's latch around the full check.
      interp_resume_pc = t;
      interp_safe_point_reason = 1;
      const int quiet = sched_safe_point_enabled_quiet(ctx, t);
      if (quiet != 2) pure = quiet == 3 ? 4 : 1;
      if (!quiet) sched_safe_point_at(ctx, t);
      interp_resume_pc = 0;
      interp_safe_point_reason = 0;
      g_interp.safe_point_mark = g_interp.step_count;
      if (ctx->pc != t || dispatch_return_mismatch) return 0;
    }
  }
  ctx->pc = t;
  *target = t;
  return pure;
}

// settle_transfer for a block entered through a link right after a transfer that took the quiet
// fold (3 above), closed by a group that began at its first op: since that fold only group ops ran,
// and they move nothing the quiet safe point tests but the clock (no handler or switch can start,
// nothing can become pending, SR and the charging switches stay, no event runs inside a batch), so
// its outcome follows from the deadline alone; with SR.IEc set (the fold's full check ran no code)
// the full check's tests come out as they did then too, and only its debug poll's count moves.
// Only while the target is known, the clock is short of the deadline (as a group leaves it) and,
// with SR.IEc set, the debug poll is not due.
[[gnu::always_inline]] inline bool settle_chained_applies(const CpuContext* ctx) {
  return g_sched.base + g_sched.pending < g_sched.deadline &&
         ((ctx->cop0[kCop0Status] & 1) == 0 || !sched_check_poll_due());
}
[[gnu::always_inline]] inline int settle_chained(CpuContext* ctx, uint32_t* target) {
  const uint32_t t = ctx->pc;
  int pure = 2;
  if (!sched_at_last_check(t)) {
    note_steps_between_safe_points();
    if (ctx->cop0[kCop0Status] & 1) {
      sched_safe_point_enabled_repeat(t);
    } else {
      sched_quiet_fold();
    }
    interp_resume_pc = 0;
    interp_safe_point_reason = 0;
    g_interp.safe_point_mark = g_interp.step_count;
    pure = 3;
  }
  *target = t;
  return pure;
}

// The number of ops of block b, entered now, after each of which (but the last) the per-step
// rules of interpret_run cannot act, so that they need not run: b->count when that holds for the
// whole block, else 0. page and page_must_interpret are the loop's page cache, steps its count.
[[gnu::always_inline]] inline uint32_t block_quiet_ops(const DecodedBlock& b, const RunContext& run, uint32_t page,
                         bool page_must_interpret, uint64_t steps) {
  const uint32_t n = b.count;
  if (n < 2) return 0;
  const uint32_t first = b.pc + 4, last = b.pc + 4 * (n - 1);  // the addresses the rules see
  const uint32_t phys = phys_of(b.pc);
  // The page cache holds this page, or is empty (the run's first block: the page rule after the
  // first op fills it with the verdict for the next address, and no step clears a dirty page, so a
  // must-interpret verdict now holds then too); no return address or guard limit in the block, and
  // no kernel-area address unless no kernel patch range can end anywhere (the kernel-area rule then
  // never acts).
  if (phys >> 12 != page) {
    if (page != 0xFFFFFFFF || !must_interpret(first)) return 0;
    page_must_interpret = true;
  }
  if (run.ret - first < last - first + 1 || (phys <= 0xFFFF && g_kernel_patch_ends_may_match) ||
      steps + n >= kGuardSteps)
    return 0;
  // No game index slot (the game-text entry rule and the page rule look one up).
  const DispatchTables* t = g_dispatch_tables;
  if (t->game_index && phys_of(last) >= t->game_index_lo && phys_of(first) <= t->game_index_hi) {
    for (uint32_t a = first; a <= last; a += 4)
      if (game_index_slot(a)) return 0;
  }
  // The page rule: the page must be interpreted, or the block lies in the game text.
  if (!page_must_interpret && !(game_text_contains(first) && game_text_contains(last))) return 0;
  return n;
}

// block_quiet_ops for the first block b of a run (page cache empty, no steps yet), given what
// block_link_quiet found for it.
[[gnu::always_inline]] inline uint32_t block_quiet_ops_fresh(const DecodedBlock& b, const RunContext& run,
                                                            uint32_t link_quiet) {
  const uint32_t first = b.pc + 4, last = b.pc + 4 * (b.count - 1);
  if (link_quiet == 0 || run.ret - first < last - first + 1 ||
      (phys_of(b.pc) <= 0xFFFF && g_kernel_patch_ends_may_match) || !must_interpret(first))
    return 0;
  return link_quiet;
}

// The quiet ops of a linked block b (BlockLink): b starts above the kernel area, so the kernel-area
// rule cannot act in it, and the page cache holds its page with a must-interpret verdict whenever
// a link to it is taken; what is left of block_quiet_ops' rules but the return address and the
// guard is the game index.
uint32_t block_link_quiet(const DecodedBlock& b) {
  const uint32_t n = b.count;
  if (n < 2) return 0;
  const DispatchTables* t = g_dispatch_tables;
  if (t->game_index) {
    for (uint32_t a = b.pc + 4; a <= b.pc + 4 * (n - 1); a += 4)
      if (game_index_slot(a)) return 0;
  }
  return n;
}

// A pass of a kernel-area wait loop: the run entered at t, one group of its block from the first
// op through the closing branch back to t, the transfer's quiet fold and the round trip's repeat
// (round_trip_applies) back to t. When the block holds only plain ops, loads whose base registers
// no earlier op of the block writes, and a closing branch with a plain op in its slot, such a pass
// reads nothing but the code words, the registers, the load-delay state, the words its loads read
// from main RAM, the switches and handler state the repeat stands on, and the clock (the batch
// room at its start and the deadline at its safe point). It writes the registers and the
// load-delay state and moves only counts, marks, the clock and the function-entry ring.
//
// WaitMemo keeps the entry state of the pass about to run. At the start of the next one (the next
// repeat), when that state is the same again, with the same words under its loads, the pass left
// everything it reads as it found it but the clock, the counts and the marks, and the next pass
// makes exactly what it made: its cycles and steps come out as the recorded ones, and every count,
// mark and ring record moves by one pass. wait_passes then applies as many such passes whole as
// run before anything a pass tests would come out otherwise: the batch room or the deadline, the
// debug poll due at the full check's count, the dirty-entry poll due at the round trip's count
// (taken in when a poll of the run took the quiet form: every one before the deadline does then),
// the instruction freeze's address, the last full check's cycle. Nothing else can act before the
// scheduler's next deadline (no event runs, nothing becomes pending, no code but the loop's own
// runs, and that code stores nothing), so the passes one by one would have left the same.
constexpr uint32_t kWaitLoads = 4;
struct WaitMemo {
  const DecodedBlock* block;  // the block of the recorded entry state; null: none recorded
  // What the shape test found for `shaped` under `shaped_gen`: 0 the block does not qualify, else
  // 1 + the number of its loads, with their base registers and offsets.
  const DecodedBlock* shaped;
  uint32_t shaped_gen;
  uint32_t shape;
  uint8_t load_reg[kWaitLoads];
  uint32_t load_off[kWaitLoads];
  // The entry state: the registers, the load-delay bytes (countdowns, index, previous load,
  // pending load and latency), the words under the loads, the clock and the step count.
  uint32_t regs[32];
  uint8_t ld[offsetof(CpuContext, ld_latency) + 4 - offsetof(CpuContext, ld_countdown)];
  uint32_t words[kWaitLoads];
  uint64_t base, steps;
  // Passes of `block` in a row whose entry state was not the one before (a loop that counts):
  // from kWaitMisses on the run stops recording it.
  uint32_t misses;
  // A dirty-entry poll made on the way here since the run recorded `block` took the quiet form
  // that runs no code (the full check's marks and counts alone): every one before the scheduler's
  // next deadline does, but for the debug poll's count.
  bool poll_quiet;
};
constexpr uint32_t kWaitMisses = 8;
static_assert(sizeof(WaitMemo::ld) == 40);

uint32_t wait_shape(const DecodedBlock& b, WaitMemo& m) {
  uint32_t written = 0, loads = 0;
  for (uint32_t k = 0; k < b.count; ++k) {
    const interp_x::DecodedOp& o = b.ops[k];
    if (o.kind != interp_x::kNotPlain) {
      written |= 1u << o.d;
    } else if (o.group >= interp_x::kGroupLoadB && o.group <= interp_x::kGroupLoadW) {
      if (((written >> o.s) & 1) || loads == kWaitLoads) return 0;
      m.load_reg[loads] = o.s;
      m.load_off[loads] = interp_x::simm_of(o.insn);
      ++loads;
      written |= 1u << o.d;
    } else if (!(k + 1 == b.count && o.group == interp_x::kGroupBranch && b.slot &&
                 b.slot->kind != interp_x::kNotPlain)) {
      return 0;
    }
  }
  return 1 + loads;
}

// The main-RAM word under load l of the recorded shape with the registers r, or false when the
// load would not read main RAM inline (the pass then is no whole group).
[[gnu::always_inline]] inline bool wait_load_word(const WaitMemo& m, const uint32_t* r, uint32_t l, uint32_t& w) {
  const uint32_t addr = r[m.load_reg[l]] + m.load_off[l];
  if ((addr & 0x1F800000u) != 0 || addr >= 0xC0000000u) return false;
  std::memcpy(&w, g_mem.ram + ((addr & g_mem.ram_mask) & ~3u), 4);
  return true;
}

[[gnu::always_inline]] inline bool wait_state_same(const WaitMemo& m, const CpuContext* ctx) {
  uint64_t diff = 0;
  for (uint32_t k = 0; k < 16; ++k) {
    uint64_t a, c;
    std::memcpy(&a, reinterpret_cast<const uint8_t*>(ctx->gpr) + 8 * k, 8);
    std::memcpy(&c, reinterpret_cast<const uint8_t*>(m.regs) + 8 * k, 8);
    diff |= a ^ c;
  }
  const uint8_t* const ld = reinterpret_cast<const uint8_t*>(ctx) + offsetof(CpuContext, ld_countdown);
  for (uint32_t k = 0; k < 5; ++k) {
    uint64_t a, c;
    std::memcpy(&a, ld + 8 * k, 8);
    std::memcpy(&c, m.ld + 8 * k, 8);
    diff |= a ^ c;
  }
  return diff == 0;
}

// Whether wait_passes may apply or record anything for a pass of block b (its cheap first test,
// made inline before the call).
[[gnu::always_inline]] inline bool wait_passes_due(const DecodedBlock& b, const WaitMemo& m) {
  return g_wait_passes_on && !(m.block == &b && m.misses >= kWaitMisses);
}

// At the start of a pass of block b at t after a repeat round trip (ctx->pc 0, the batch folded;
// polled_quiet: its dirty-entry poll was made, in the quiet form): applies the passes the last one
// recorded when it was such a pass and the state is its entry state again, then records the entry
// state of the pass about to run.
[[gnu::noinline]] void wait_passes(CpuContext* ctx, const RunContext& run, const DecodedBlock& b, uint32_t t,
                                   WaitMemo& m, bool polled_quiet) {
  if (!wait_passes_due(b, m)) return;
  if (m.shaped != &b || m.shaped_gen != g_exec_rules_gen) {
    m.shaped = &b;
    m.shaped_gen = g_exec_rules_gen;
    m.shape = wait_shape(b, m);
  }
  const uint32_t loads = m.shape - 1;
  if (m.shape == 0 || g_sched.pending != 0 || g_sched.block_counter != nullptr) {
    m.block = nullptr;
    return;
  }
  const uint32_t* r = ctx->gpr;
  uint32_t words[kWaitLoads];
  for (uint32_t l = 0; l < loads; ++l) {
    if (!wait_load_word(m, r, l, words[l])) {
      m.block = nullptr;
      return;
    }
  }
  bool same = m.block == &b && wait_state_same(m, ctx);
  for (uint32_t l = 0; same && l < loads; ++l) same = words[l] == m.words[l];
  if (!same) {
    m.misses = m.block == &b ? m.misses + 1 : 0;
    m.poll_quiet = polled_quiet;
    m.block = &b;
    std::memcpy(m.regs, r, sizeof m.regs);
    std::memcpy(m.ld, reinterpret_cast<const uint8_t*>(ctx) + offsetof(CpuContext, ld_countdown), sizeof m.ld);
    std::memcpy(m.words, words, sizeof words);
    m.base = g_sched.base;
    m.steps = g_interp.step_count;
    return;
  }
  m.misses = 0;
  m.poll_quiet |= polled_quiet;
  const uint64_t base = g_sched.base, cycles = base - m.base, n = g_interp.step_count - m.steps;
  m.base = base;
  m.steps = g_interp.step_count;
  if (cycles == 0 || n == 0) return;
  // Pass j (1 to count) starts at base + (j - 1) x cycles; the last one bounds the clock's tests.
  const uint64_t deadline = g_sched.deadline;
  uint64_t count;
  if (guest_call_depth > 0) {
    // The batch room is the whole word; the safe point needs the clock short of the deadline.
    count = deadline > base ? (deadline - base - 1) / cycles : 0;
  } else {
    // The group's batch room (63 with the batch empty) at every pass's start, which keeps its
    // safe point short of the deadline too (a pass charges at most the room).
    count = deadline > base + 63 ? (deadline - base - 64) / cycles + 1 : 0;
    if (cycles > 63) count = 0;
  }
  IrqDeliveryState& d = g_irq_delivery;
  const bool ie = ctx->cop0[kCop0Status] & 1;
  // The dirty-entry poll's safe point comes at pass j's round trip when its count + j is a
  // multiple of 64: in the quiet form (when one was seen) a check more, else the last pass before.
  const uint64_t poll_phase = g_fb.dirty_poll_counter & 63;
  const bool polls_in = g_fb.dirty_entry_poll && m.poll_quiet;
  if (g_fb.dirty_entry_poll && !polls_in && count > 63 - poll_phase) count = 63 - poll_phase;
  uint64_t polls = polls_in ? (poll_phase + count) / 64 : 0;
  if (ie) {
    // The debug poll due at the next full check's count (pass j's and every poll's): the checks
    // stop short of the next multiple of 16,384.
    const uint64_t room = 16383 - (d.check_count & 16383);
    while (count + polls > room) {
      const uint64_t over = count + polls - room;
      count = over >= count ? 0 : count - over;
      polls = polls_in ? (poll_phase + count) / 64 : 0;
    }
  }
  // Pass j's safe point finds the clock at the last full check when it is base + j x cycles at t.
  if (((t ^ d.block_pc) & 0x1FFFFFFF) == 0 && d.last_check_cycle > base) {
    const uint64_t before = (d.last_check_cycle - base - 1) / cycles;
    if (count > before) count = before;
  }
  if (count == 0 || (g_fn_entry.freeze_addr && phys_of(t) == g_fn_entry.freeze_addr)) return;

  // The passes: the group's steps and cycles, the transfer's safe point (the fold, its count and,
  // with SR.IEc set, the full check's marks and counts), the run's end and the round trip's ring
  // record and counts.
  const uint64_t steps = n * count;
  g_interp.step_count += steps;
  g_dispatch_stats.insns_run += steps;
  if (n > g_dispatch_stats.max_steps_between_safe_points) g_dispatch_stats.max_steps_between_safe_points = n;
  fn_entry_ring_push_run(base + cycles, cycles, count, t, r[31], r[29]);
  const uint64_t cycle = base + count * cycles;
  g_sched.base = cycle;
  // (a poll's fold adds nothing to the clock: the batch is empty)
  d.stats.q_nothing += count + polls;
  if (ie) {
    d.block_pc = t;
    d.last_check_cycle = cycle;
    d.check_count += count + polls;
    sched_checks_since_vblank += (uint32_t)(count + polls);
    if (polls) d.gate_state = 0;
  }
  g_interp.safe_point_mark = g_interp.step_count;
  if (run.slot) {
    run.slot->insns += steps;
    run.slot->hits += count;
  }
  g_dispatch_stats.blocks_run += count;
  g_dispatch_stats.dirty_dispatches += count;
  if (g_fb.dirty_entry_poll) g_fb.dirty_poll_counter += count;
  if (g_fb.trip_native) native_overlay_count_refusals(t, count);
  g_wait_passes_applied += count;
  m.base = cycle;
  m.steps = g_interp.step_count;
}

// The passes of a kernel-area wait loop, each run whole here while it stays one: at the start of a
// pass at b (entered by the repeat round trip, chained, at op 0; quiet its quiet ops) the group
// from its first op, the transfer's safe point (settle_chained's quiet fold) and the repeat round
// trip back to b, made as interpret_run_from makes them one after another, with the tests that
// decide its path made in the same order and on the same state (the fold moves nothing the round
// trip's repeat tests). Whenever a pass would leave that path the loop hands it over at the point
// it reached, with nothing of the rest done:
//   0: before the group (its first word changed, or the op is stepped): the pass runs as usual;
//   1: the group ran `ran` ops (0 or more) and did not close the block: the run goes on after them;
//   2: the group closed the block (its counts made) and the transfer is not the loop's: the
//      transfer is made as usual;
//   3: the round trip was made and the block may not run now (block_marks_ready): b is null.
// steps0 moves with each pass as the run's does.
enum : int { kWaitPassBeforeGroup, kWaitPassGroupOpen, kWaitPassTransfer, kWaitPassBlockGone };
[[gnu::noinline]] int wait_pass_loop(CpuContext* ctx, RunContext& run, DecodedBlock*& b, uint32_t quiet,
                                     uint64_t& steps0, WaitMemo& memo, uint32_t& ran) {
  auto none = [](DecodedBlock&, uint32_t, uint32_t, uint32_t&, auto) -> DecodedBlock* { return nullptr; };
  const uint32_t t = run.entry;
  for (;;) {
    if (b->code[0] != b->ops[0].insn || b->ops[0].run <= 2 || quiet <= 2) [[unlikely]]
      return kWaitPassBeforeGroup;
    bool transferred = false;
    const uint32_t n = block_plain_run<true>(ctx, b, 0, quiet, transferred, true, 0, none);
    if (!transferred) [[unlikely]] {
      ran = n;
      return kWaitPassGroupOpen;
    }
    g_interp.step_count += n;
    g_dispatch_stats.insns_run += n;
    // The transfer's safe point is settle_chained's quiet fold (3: not at the last full check),
    // the run's end takes no load, the dirty-entry poll is not due at the round trip, and the
    // round trip's repeat tests hold.
    if (ctx->pc != t || !settle_chained_applies(ctx) || sched_at_last_check(t) || g_interp.soft_load.active ||
        (g_fb.dirty_entry_poll && ((g_fb.dirty_poll_counter + 1) & 63) == 0) ||
        !round_trip_applies(ctx, run, t, true)) [[unlikely]]
      return kWaitPassTransfer;
    uint32_t at;
    settle_chained(ctx, &at);
    // The run's end (g_fb.last_run_end, which the round trip clears, left out) and the round trip.
    if (run.slot) run.slot->insns += g_interp.step_count - steps0;
    ++g_dispatch_stats.blocks_run;
    take_round_trip(ctx, run, t, true);
    b = interp_x::block_marks_ready(*b);
    if (!b) [[unlikely]]
      return kWaitPassBlockGone;
    if (wait_passes_due(*b, memo)) wait_passes(ctx, run, *b, t, memo, false);
    steps0 = g_interp.step_count;
  }
}

}  // namespace
