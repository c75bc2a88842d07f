// Fallback dispatch: decides whether a target the dispatcher could not serve still runs as
// translated game code, as a native overlay function or through a mod call hook, or must be
// interpreted, and then drives interp_step until execution reaches code that can run natively
// again. Also the mixed-stack entry into translated game code, the dispatch check window and the
// range interpreter. The run's state, round trips and wait-loop fast-forward are in
// dispatch_round_trip.h, the precise slices in dispatch_slices.cpp.
#include "core/dispatch_fallback.h"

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
#include "core/dispatch_round_trip.h"
#include "core/exec_services.h"
#include "core/function_entry.h"
#include "core/interp.h"
#include "core/interp_block.h"
#include "core/interp_exec.h"
#include "core/zero_pages.h"
#include "core/debug_slots.h"
#include "core/mod_slots.h"
#include "core/overlay_slots.h"

DispatchStats g_dispatch_stats;
UnresolvedDispatchRecord g_unresolved_dispatch;
MidBlockAbortRecord g_mid_block_abort;
DirtyBlockSlot g_dirty_blocks[kDirtyBlockSlots];
PreciseSliceState g_precise;
uint32_t mixed_entry_depth;
int g_loop_round_trips = 1;
uint64_t g_wait_passes_applied;
int g_wait_passes_on = 1;

namespace {

// The interpretation loop of a dirty run. Returns 0 when the first step aborted (the target is
// treated as unknown), 1 otherwise; ctx->pc holds where execution continues (0 = unresolved).
// kEntryLow: the run was entered in the first 64 KiB, so that it ends at its first transfer (no
// block link is used or made inside it); when that transfer goes to the first 64 KiB again it may
// take the dispatcher loop's round trip itself and go on as the next run (round_trip_applies), its
// first block through the link of the block it left.
// Code in the DMA or SPU registers: the words the registers hold run one step at a time until
// control leaves them (they change as the devices run, so nothing is decoded or kept). ctx->pc:
// where execution goes on (0 after a stop).
void run_io_code(CpuContext* ctx, uint32_t pc) {
  for (uint32_t n = 0; n < 4096; ++n) {
    uint32_t next;
    const int r = interp_step(ctx, pc, guest_code_word(pc), &next);
    ++g_interp.step_count;
    ++g_dispatch_stats.insns_run;
    if (g_interp.abort.flag) {
      ctx->pc = 0;
      return;
    }
    if (r) return;
    pc = next;
    if (!io_fetch_executes(phys_of(pc))) break;
  }
  ctx->pc = pc;
}

// The fast-forward at a transfer inside a run that takes its block link: the run's instruction
// guard is further away than the passes it charges.
[[gnu::cold, gnu::noinline]] void poll_ff_link(CpuContext* ctx, uint32_t t, int settled, uint64_t steps) {
  if (settled >= 3) poll_ff_arrive(ctx, t, kGuardSteps - kBlockMaxOps - 1 - steps);
  else g_poll_ff_armed = 0;
}

// The carry of the run's main instance (see main_group_ops): after the closing branch of a group
// that began at a chained block's first op, the transfer that settles through settle_chained and
// takes its link into a block whose marks are in place, made without leaving the group; the
// loop's quiet count moves to that block (its block, address and page move as the group returns).
// The loop's locals it reads and sets are held by reference.
struct RunCarry {
  bool& chained;
  CpuContext*& ctx;
  RunContext& run;
  uint64_t& steps0;
  const uint64_t& group;
  uint32_t& quiet;

  template <class Io>
  [[gnu::always_inline]] DecodedBlock* operator()(DecodedBlock& from, uint32_t ran, uint32_t charged, uint32_t& most,
                                                  Io io) const {
    if (!chained) return nullptr;
    const uint32_t t = ctx->pc;
    const uint64_t now = g_sched.base + g_sched.pending + charged;  // no block counter
    const uint64_t count = g_interp.step_count + ran;
    const IrqDeliveryState& d = g_irq_delivery;
    const uint32_t ie = ctx->cop0[kCop0Status] & 1;
    if (now >= g_sched.deadline || (ie && sched_check_poll_due()) ||
        (now == d.last_check_cycle && ((t ^ d.block_pc) & 0x1FFFFFFF) == 0) || t == run.ret ||
        phys_of(t) <= 0xFFFF)  // (t = 0 among them)
      return nullptr;
    BlockLink& link = from.links[t == from.fall ? 1 : 0];
    // (the page cache holds a must-interpret verdict: the block was entered through a link)
    if (link.target != t || link.gen != g_exec_rules_gen ||
        (call_hook_total | (uint32_t)((count & 4095) == 0)) != 0 || count - steps0 >= kGuardSteps - kBlockMaxOps)
      return nullptr;
    if (link.interpreted_in != group) {
      if (!must_interpret(t)) return nullptr;
      link.interpreted_in = group;
    }
    DecodedBlock* const nb = link.next;
    // (its words are compared with memory where it runs, once in this group: see group_ops)
    if (!nb->checked || nb->epoch != g_fetch_epoch) return nullptr;
    // A device read of the group armed the poll-loop fast-forward: the transfer below asks
    // it, but at a head whose loop it refused, where it is only lowered (io: the group may
    // have made such reads; the form without them makes none).
    if constexpr (decltype(io)::value) {
      if (g_poll_ff_armed) [[unlikely]] {
        if (t != g_poll_ff_refused_head) return nullptr;
        g_poll_ff_armed = 0;
      }
    }
    // The loop's path: the counts, settle_chained's safe point (the fold with the group's
    // cycles, as batch_add would have left them in the batch), the link taken.
    g_interp.step_count = count;
    g_dispatch_stats.insns_run += ran;
    note_steps_between_safe_points();
    if (ie) sched_safe_point_enabled_repeat(t, charged);
    else sched_quiet_fold(charged);
    // (the resume latch and its reason are clear: the safe point before this block's entry
    // cleared them, and group ops leave them)
    g_interp.safe_point_mark = count;
    // (the loop's block, address and page are moved to the group's last block when it
    // returns; its op index stays 0: only a group from a block's first op carries on)
    const uint32_t n = link.quiet;
    quiet = run.ret - (t + 4) >= 4 * n - 7 ? n : 0;
    most = quiet;
    return nb;
  }
};

// The run's instruction guard: it yields to the dispatcher at pc so that interrupts and frames
// keep flowing.
[[gnu::cold, gnu::noinline]] void guard_yield(CpuContext* ctx, uint32_t pc) {
  ++g_dispatch_stats.guard_yields;
  ctx->pc = pc;
  g_mid_block_abort.pc = pc;
  g_mid_block_abort.insn = guest_code_word(pc);
  g_mid_block_abort.message = "instruction guard";
  if (g_interp.step_count - g_interp.safe_point_mark > 4095) safe_point_moved(ctx, pc, 4);
}

// The round trip of the run's kernel-area instance after it ended at a kernel-area transfer
// target, taken here as the dispatcher loop would take it on entering a run at the target again:
// true when the run goes on as the next one (its state set for next_run), false when the dispatch
// ends. The run's locals it reads and sets are held by reference.
struct RunRoundTrip {
  CpuContext*& ctx;
  RunContext& run;
  uint32_t& pc;
  uint64_t& steps0;
  uint64_t& steps;
  uint32_t& page;
  bool& page_must_interpret;
  DecodedBlock*& b;
  uint32_t& k;
  uint32_t& quiet;
  BlockLink*& fill;
  bool& chained;
  bool& low_transfer;
  bool& low_chain;
  bool& trip_proven;
  bool& wait_pass;
  DecodedBlock*& low_from;
  WaitMemo& memo;

  [[gnu::always_inline]] bool operator()() const {
    const uint32_t t = ctx->pc;
    low_transfer = false;
    const bool repeat = trip_proven && chained && low_chain && t == run.entry;
    trip_proven = round_trip_applies(ctx, run, t, repeat);
    if (trip_proven) [[likely]] {
      take_round_trip(ctx, run, t, repeat);
      // The dirty-entry poll (on a repeat nothing became pending since the last one found no
      // interrupt deliverable). Its safe point may run any code: no repeat and no chained entry
      // after it; when it moves execution elsewhere the dispatch ends there, before a run. Its
      // quiet forms (SR.IEc clear, or set with a full check that runs no code) make what it makes
      // then and run no code: the repeat and the chained entry stand after them.
      bool polled = false, polled_quiet = false;
      if (g_fb.dirty_entry_poll &&
          ((g_fb.dirty_poll_counter & 63) == 0 || (!repeat && interrupt_deliverable_now(ctx)))) [[unlikely]] {
        const int quiet = (ctx->cop0[kCop0Status] & 1) ? sched_safe_point_enabled_quiet(ctx, t)
                          : sched_safe_point_quiet(ctx) ? 2
                                                        : 0;
        if (quiet == 0) sched_safe_point_at(ctx, t);
        g_interp.safe_point_mark = g_interp.step_count;
        if (quiet != 2) {
          if (ctx->pc != 0 && ctx->pc != t) return false;
          polled = true;
          trip_proven = false;
        } else {
          polled_quiet = true;
        }
      }
      pc = t;
      steps0 = g_interp.step_count;
      steps = 0;
      page = 0xFFFFFFFF;
      page_must_interpret = false;
      k = 0;
      fill = nullptr;
      if (repeat && !polled) [[likely]] {
        // The block the run was entered at again, through the link it took then (the generation
        // stands), chained as then, with the quiet count found then (block_quiet_ops_fresh's
        // inputs stand: the block, the return address, the kernel patch ranges and the page's
        // must-interpret verdict).
        b = interp_x::block_marks_ready(*low_from);
        if (!b) quiet = 0;
        else {
          wait_pass = true;
          if (wait_passes_due(*b, memo)) wait_passes(ctx, run, *b, t, memo, polled_quiet);
          steps0 = g_interp.step_count;  // (the passes applied count no steps of this run)
        }
        return true;
      }
      memo.block = nullptr;
      b = nullptr;
      quiet = 0;
      chained = false;
      // The run's first block through the link of the block it left, as a transfer inside a run
      // takes it: the round trip ran no code but its counts and records, which change no switch.
      if (low_from) {
        BlockLink* const link = &low_from->links[t == low_from->fall ? 1 : 0];
        if (link->target == t && link->gen == g_exec_rules_gen) [[likely]] {
          chained = low_chain && !polled;
          b = chained ? interp_x::block_marks_ready(*link->next) : block_ready(*link->next);
          if (b) quiet = block_quiet_ops_fresh(*b, run, link->quiet);
        } else {
          fill = link;
        }
      }
      return true;
    }
    return false;
  }
};

// The hand-back of a pass of a wait loop after the repeat round trip (kernel-area instance): the
// passes run in wait_pass_loop for as long as each one stays whole, and the pass that does not is
// handed back here. 0: the loop goes on as it is, 1: it continues, 2: it steps the op, 3: it takes
// the group's transfer (res set). The run's locals it reads and sets are held by reference.
struct WaitPassBack {
  CpuContext*& ctx;
  RunContext& run;
  DecodedBlock*& b;
  uint32_t& k;
  uint32_t& pc;
  uint32_t& quiet;
  uint64_t& steps0;
  WaitMemo& memo;
  bool& wait_pass;
  int& res;

  [[gnu::always_inline]] int operator()() const {
    uint32_t ran = 0;
    const int left = wait_pass_loop(ctx, run, b, quiet, steps0, memo, ran);
    wait_pass = false;
    if (left == kWaitPassGroupOpen) {
      if (ran == 0) return 2;
      g_interp.step_count += ran;
      g_dispatch_stats.insns_run += ran;
      k = ran;
      pc += 4 * ran;
      return 1;
    }
    if (left == kWaitPassTransfer) {
      res = 2;
      return 3;
    }
    if (left == kWaitPassBlockGone) {
      quiet = 0;
      return 1;
    }
    return 0;
  }
};

// A group the loop runs from op k of b (see block_plain_run): 0 when none of it ran and the op is
// stepped, 1 when the loop continues after it, 2 when it ended with a transfer (res set), 3 when
// the block it carried on into changed at its first word. The run's locals it reads and sets are
// held by reference.
template <bool kEntryLow>
struct RunGroup {
  CpuContext*& ctx;
  RunContext& run;
  DecodedBlock*& b;
  uint32_t& k;
  uint32_t& pc;
  uint32_t& page;
  uint32_t& quiet;
  bool& chained;
  uint64_t& steps0;
  int& res;

  [[gnu::always_inline]] int operator()() const {
    bool transferred = false;
    // The run's transfer path for a group's closing branch in a chained block when it settles
    // through settle_chained and takes its link into a block whose marks are in place, made
    // without leaving the group; the loop's state moves to that block (op 0, chained) as that
    // path leaves it.
    // Inside one group only group ops run, which move none of must_interpret's inputs (the
    // code-rule switches, the RAM size and mask, the region bounds, the dirty pages: a group's
    // stores only write RAM outside the kernel area and every code page), so its verdict for
    // a link's target, once found in a group, holds for the rest of that group.
    const uint64_t group = kEntryLow ? 0 : ++g_fb.group_serial;
    RunCarry carry{chained, ctx, run, steps0, group, quiet};
    const DecodedBlock* const entered = b;
    // (the kernel-area instance carries on nowhere)
    auto none = [](DecodedBlock&, uint32_t, uint32_t, uint32_t&) -> DecodedBlock* { return nullptr; };
    uint32_t n;
    if constexpr (kEntryLow)
      n = block_plain_run<false>(ctx, b, k, quiet - k, transferred, chained && k == 0, 0, none);
    else
      n = block_plain_run<true>(ctx, b, k, quiet - k, transferred, chained && k == 0, group, carry);
    if (!kEntryLow && b != entered) {
      pc = b->pc;
      page = phys_of(pc) >> 12;
    }
    if (n) {
      g_interp.step_count += n;
      g_dispatch_stats.insns_run += n;
      if (transferred) {
        res = 2;  // (a group's transfer)
        return 2;
      }
      k += n;
      pc += 4 * n;
      return 1;
    }
    // A block the group carried on into, with none of it run: its first word may have changed.
    if (!kEntryLow && b->code[k] != b->ops[k].insn) [[unlikely]] return 3;
    return 0;
  }
};

// A step of the run aborted: returns the run's steps, and when the run aborted after its first
// step, makes the record of the mid-run abort (ctx->pc = 0). Out of the loop's way, as the guard's
// yield: on the loop's own path these moved its hot code.
[[gnu::cold, gnu::noinline]] uint64_t run_abort(CpuContext* ctx, const RunContext& run, uint64_t steps0) {
  const uint64_t steps = g_interp.step_count - steps0;
  ++g_dispatch_stats.aborts;
  if (steps == 1) return steps;
  g_mid_block_abort = MidBlockAbortRecord{run.entry, ctx->gpr[31], ctx->gpr[29], steps,
                                          g_interp.abort.pc, g_interp.abort.insn,
                                          g_interp.abort.message, g_mid_block_abort.count + 1};
  ctx->pc = 0;
  return steps;
}

// A transfer of the run that takes the link of the block it left (link, to t on page pg; res and
// settled: the step's and the settling's results). The link's findings: the native overlay and
// translated game tests of the transfer path answer no, and since nothing ran in between, the page
// rule finds must_interpret's verdict just taken; the guard is further away than a block. The
// link's block starts at t, decoded under this RAM mask (a build, a mask change and a block given
// up all move the generation). The run's locals it sets are held by reference.
struct LinkTake {
  CpuContext*& ctx;
  RunContext& run;
  uint32_t& pc;
  uint32_t& page;
  bool& page_must_interpret;
  bool& chained;
  DecodedBlock*& b;
  uint32_t& k;
  uint32_t& quiet;

  [[gnu::always_inline]] void operator()(BlockLink* link, uint32_t t, uint32_t pg, int res, int settled,
                                         uint64_t steps) const {
    // (the steps it charges are the next transfer's to count: the guard is not due before it)
    if (g_poll_ff_armed) [[unlikely]] {
      if (t != g_poll_ff_refused_head) poll_ff_link(ctx, t, settled, steps);
      else g_poll_ff_armed = 0;
    }
    pc = t;
    page = pg;
    page_must_interpret = true;
    chained = ((res ^ 2) | k | (settled ^ 3)) == 0;  // a group from op 0, the quiet fold
    b = chained ? interp_x::block_marks_ready(*link->next) : block_ready(*link->next);
    if (b) {
      // block_quiet_ops with the page cache holding a must-interpret verdict for the block's
      // page, and the kernel-area rule and the game index as the link found them.
      k = 0;
      const uint32_t n = link->quiet;
      quiet = run.ret - (t + 4) >= 4 * n - 7 ? n : 0;
    }
  }
};

// The run loop starts on a 64-byte boundary: its speed depends on where its dispatch and its
// short op handlers fall within the host's 64-byte fetch blocks (the same code placed 32 bytes
// further on ran interp_bench 12 % slower), so code added elsewhere in the library must not move it.
template <bool kEntryLow>
[[gnu::aligned(64)]] int interpret_run_from(CpuContext* ctx, RunContext& run) {
  uint32_t pc = run.entry;
  // Steps of this run, delay slots included.
  uint64_t steps0 = g_interp.step_count;
  uint64_t steps = 0;
  uint32_t page = 0xFFFFFFFF;
  bool page_must_interpret = false;

  // The decoded block being run (null: steps), the index of its next op, and the number of its
  // ops after which the per-step rules below cannot act (see block_quiet_ops).
  DecodedBlock* b = nullptr;
  uint32_t k = 0, quiet = 0;
  // The link the last transfer's findings are to be kept in.
  BlockLink* fill = nullptr;
  // b was entered through a link after a group that began at its block's first op (so right after
  // the block's entry found the switches off) closed the block, and the transfer's safe point was
  // the quiet fold: no code but group ops ran since the switches were found off, so they are
  // off still.
  bool chained = false;
  // The run ended at a kernel-area transfer target (kEntryLow), out of the block low_from, and
  // low_chain: the transfer closed a group that began at the block's first op and its safe point
  // was the quiet fold.
  bool low_transfer = false, low_chain = false;
  // The last round trip's tests held (round_trip_applies' repeat).
  bool trip_proven = false;
  // b was entered again by the repeat round trip (kEntryLow), at op 0: the pass goes to
  // wait_pass_loop.
  bool wait_pass = false;
  DecodedBlock* low_from = nullptr;
  WaitMemo memo;
  if constexpr (kEntryLow) {
    memo.block = nullptr;
    memo.shaped = nullptr;
  }
next_run:
  for (;;) {
    if (!b) {
      k = 0;
      chained = false;
      b = block_enter(pc);
      if (b) {
        quiet = block_quiet_ops(*b, run, page, page_must_interpret, steps);
        if (fill) *fill = BlockLink{pc, g_exec_rules_gen, b, block_link_quiet(*b), 0};
      }
      fill = nullptr;
    }
    uint32_t next;
    int res;
    if constexpr (kEntryLow) {
      if (wait_pass) {
        // A pass of a wait loop after the repeat round trip, handed back.
        const int back = WaitPassBack{ctx, run, b, k, pc, quiet, steps0, memo, wait_pass, res}();
        if (back == 1) continue;
        if (back == 2) goto step_op;
        if (back == 3) goto transfer;
      }
    } else if (false) {
      goto step_op;  // (the label is the kernel-area instance's)
    }
    if (b && b->code[k] == b->ops[k].insn) [[likely]] {
      // A group of two or more ops, each but the block's last followed by a quiet op (so the
      // per-step rules need not run), and ending with the closing branch or before the last op; a
      // single op is stepped, which costs less than a group's entry.
      if (b->ops[k].run > 2 && k + 2 < quiet) {
        const int went = RunGroup<kEntryLow>{ctx, run, b, k, pc, page, quiet, chained, steps0, res}();
        if (went == 1) continue;
        if (went == 2) goto transfer;
        if (went == 3) goto changed;
      }
    step_op:
      res = interp_exec<true>(ctx, pc, b->ops[k].insn, &next, &b->ops[k], b->epoch, b->slot);
    } else {
    changed:
      if (b) {  // the word changed since the block was decoded: decode it again next time
        b->pc = kNoBlockPc;
        ++g_exec_rules_gen;
        b = nullptr;
      }
      res = interp_exec(ctx, pc, fetch(pc), &next);
    }
    ++g_interp.step_count;
    ++g_dispatch_stats.insns_run;
    // steps (this run's count) is taken right after the step on every path that reads it; the
    // block's quiet ops read it only at the next block entry.

    if (g_interp.abort.flag) [[unlikely]] {
      steps = run_abort(ctx, run, steps0);
      if (steps == 1) return 0;
      break;
    }

  transfer:
    if (res) {
      steps = g_interp.step_count - steps0;
      DecodedBlock* const from = b;
      b = nullptr;
      uint32_t t;
      const int settled = chained && ((res ^ 2) | k) == 0 && ctx->pc != 0 && settle_chained_applies(ctx)
                              ? settle_chained(ctx, &t)
                              : settle_transfer(ctx, &t);
      if (!settled) break;
      if (kEntryLow) {
        low_transfer = phys_of(t) <= 0xFFFF;
        low_from = from;
        low_chain = ((res ^ 2) | k | (settled ^ 3)) == 0;
        break;
      }
      if (t == run.ret || phys_of(t) <= 0xFFFF) break;
      if (!must_interpret(t)) break;
      BlockLink* link = from ? &from->links[t == from->fall ? 1 : 0] : nullptr;
      const uint32_t pg = phys_of(t) >> 12;
      if (link && link->target == t && link->gen == g_exec_rules_gen &&
          (call_hook_total | (uint32_t)((g_interp.step_count & 4095) == 0)) == 0 &&
          (pg != page || page_must_interpret) && steps < kGuardSteps - kBlockMaxOps) [[likely]] {
        LinkTake{ctx, run, pc, page, page_must_interpret, chained, b, k, quiet}(link, t, pg, res, settled, steps);
        continue;
      }
      if (native_overlay_has_function(phys_of(t))) {
        if (native_overlay_dispatch(ctx, t)) {
          ++g_dispatch_stats.native_handoffs;
          break;
        }
        link = nullptr;
      }
      if (run.from_game_text && mixed_stack_guard(ctx, t)) {
        ++g_dispatch_stats.native_handoffs;
        break;
      }
      if (call_hook_total && run_mod_call_hooks(ctx, t)) break;
      if ((g_interp.step_count & 4095) == 0) debug_server_poll();
      if (link && !game_index_slot(t) && t != 0x8001A954) fill = link;
      pc = t;
    } else {
      if (b) {
        if (++k < quiet) {
          pc = next;
          continue;
        }
        if (k == b->count) b = nullptr;
      }
      steps = g_interp.step_count - steps0;
      if (run.from_game_text && game_index_slot(next) && game_has_entry(next) &&
          mixed_stack_guard(ctx, next)) {
        ++g_dispatch_stats.native_handoffs;
        break;
      }
      if (next == run.ret) {
        safe_point_moved(ctx, next, 2);
        break;
      }
      if (phys_of(next) <= 0xFFFF && !g_interp.soft_load.active &&
          kernel_patch_range_ends_at(next) && kernel_bless_check(phys_of(next))) {
        ctx->pc = next;
        ++g_dispatch_stats.native_handoffs;
        break;
      }
      pc = next;
    }

    // Page rule: stay while the code must be interpreted or has no translation.
    const uint32_t pg = phys_of(pc) >> 12;
    if (pg != page) {
      page = pg;
      page_must_interpret = must_interpret(pc) != 0;
    }
    if (!page_must_interpret &&
        (!game_text_contains(pc) || (game_index_slot(pc) && game_lookup_guarded(pc)))) {
      safe_point_moved(ctx, pc, 3);
      break;
    }

    if (steps >= kGuardSteps) [[unlikely]] {
      guard_yield(ctx, pc);
      break;
    }
  }

  if (run.slot) run.slot->insns += steps;
  ++g_dispatch_stats.blocks_run;
  g_fb.last_run_end = ctx->pc;
  if (g_interp.soft_load.active) interp_pending_load_take(ctx->gpr);
  if (kEntryLow && low_transfer) {
    // The dispatcher loop would enter a run at the target again: take that round trip here.
    const RunRoundTrip trip{ctx,         run,       pc,       steps0, steps,   page,         page_must_interpret,
                            b,           k,         quiet,    fill,   chained, low_transfer, low_chain,
                            trip_proven, wait_pass, low_from, memo};
    if (trip()) goto next_run;
  }
  return 1;
}

int interpret_run(CpuContext* ctx, RunContext& run) {
  g_run_entry_pc = run.entry;
  g_run_entry_steps = g_interp.step_count;
  return phys_of(run.entry) <= 0xFFFF ? interpret_run_from<true>(ctx, run) : interpret_run_from<false>(ctx, run);
}

}  // namespace

uint32_t dispatch_recursion_limit() {
  if (g_fb.recursion_limit == 0) {
    const char* v = env_raw(EnvVar::PSX_RECURSION_LIMIT);
    uint32_t limit = 256;
    if (v && *v) {
      char* end = nullptr;
      unsigned long n = std::strtoul(v, &end, 10);
      limit = (end == v || n < 32) ? 32 : (n > 0xFFFFFFFFul ? 0xFFFFFFFFu : (uint32_t)n);
    }
    g_fb.recursion_limit = limit;
  }
  return g_fb.recursion_limit;
}

int dispatch_target(CpuContext* ctx, uint32_t target, uint32_t ret) {
  return dispatch_target_looped(ctx, target, ret, nullptr);
}

int dispatch_target_looped(CpuContext* ctx, uint32_t target, uint32_t ret, uint32_t* at) {
  // 1. Recursion guard.
  const uint32_t limit = g_fb.recursion_limit ? g_fb.recursion_limit : dispatch_recursion_limit();
  if (!g_fb.recursion_tripped && guest_dispatch_depth > limit) [[unlikely]] {
    g_fb.recursion_tripped = 1;
    emulation_fatal(
        "dispatch recursion guard tripped \xE2\x80\x94 runaway self-call (see dispatch_depth + "
        "dirty_block cycle for the recursing PC)");
  }
  // 2, 3.
  game_entry_check(ctx, target);
  if (target == 0x8001A954) reentry_counter_update(kReentryDispatch8001A954);
  else if (target == 0x80046264) reentry_counter_update(kReentryDispatch80046264);

  // 4. Phase words, restored on every return.
  const uint32_t saved_active = interp_active, saved_phase = exec_phase;
  interp_active = 1;
  exec_phase = 1;
  const uint32_t phys = phys_of(target);
  RunContext run{target, ret, false, nullptr, nullptr};
  int handled = 1;

  if (g_fb.window_lo < g_fb.window_hi && phys - g_fb.window_lo < g_fb.window_hi - g_fb.window_lo &&
      target != kVector48) {
    // 5. Inside the dispatch check window: interpret without counts, hooks or dirty table.
    g_interp.abort.flag = 0;
    if (!interpret_run(ctx, run)) handled = 0;
    goto done;
  }

  if (target == kVector48) {
    // 6. The exception-return sentinel.
    ++g_dispatch_stats.vector_48_dispatches;
    ctx->pc = 0;
    if (sched_in_interrupt()) {
      interp_active = saved_active;
      exec_phase = saved_phase;
      sched_leave_handler();
    }
    ++g_dispatch_stats.vector_48_outside_handler;
    goto done;
  }

  if (phys - kScratchPhys < kScratchSize && target < 0xC0000000u) [[unlikely]] {
    // The scratchpad is not executable: the first fetch from it is an instruction bus error,
    // with EPC the fetch address.
    ctx->pc = guest_exception_enter(ctx, target, 6);
    goto done;
  }
  if (phys - kIoPhys < 0x2000 && target < 0xC0000000u) [[unlikely]] {
    // Code in the I/O window: a bus error at the interrupt-control and MDEC registers, the words of
    // the DMA and SPU registers run (the rest stays an unknown target).
    if (io_fetch_bus_error(phys)) {
      ctx->pc = guest_exception_enter(ctx, target, 6);
      goto done;
    }
    if (io_fetch_executes(phys)) {
      run_io_code(ctx, target);
      goto done;
    }
  }

  // 7. Translated game code (game_index_slot: the inline pre-test of the lookup).
  if (game_index_slot(target) && game_lookup_guarded(target)) {
    ++mixed_entry_depth;
    entry_verify_arm(target, ctx);
    exec_phase = 3;
    const int r = game_enter(ctx, target);
    exec_phase = 1;
    entry_verify_finish(target, ctx, r);
    --mixed_entry_depth;
    if (r) goto done;
  }

  // 8. Game text without a usable translation.
  if (game_text_contains(target)) {
    segment_miss_check(target, game_has_entry, ctx->gpr[31], ctx->gpr[29], guest_frame_counter());
    run.from_game_text = true;
  }

  // 9. Native overlays.
  if (native_overlay_dispatch(ctx, target)) goto done;

  // 10. Unknown-target test.
  if (!run.from_game_text && !must_interpret(target)) {
    const bool in_ram = (target & 0x1F800000) == 0;
    const uint32_t p = phys & g_mem.ram_mask;
    const bool region = p >= g_mem.overlay_region_floor || (p >= 0x10000 && p < g_mem.text_image_lo);
    const uint32_t w = in_ram ? guest_code_word(target) : 0xFFFFFFFF;
    if (!in_ram || !region || !is_valid_instruction(w) || w == 0xFFFFFFFF || w == 0xFFFFFFFD) {
      handled = 0;
      goto done;
    }
    ram_mark_dirty(p, 4);
  }

  // 11. Interpretation.
  {
    ++g_dispatch_stats.dirty_dispatches;
    g_interp.abort.flag = 0;
    if (call_hook_total && run_mod_call_hooks(ctx, target)) goto done;
    run.slot = dirty_block_slot(phys);
    mark_dispatch_entry(target);
    if (run.slot) {
      ++run.slot->hits;
      if (target != g_fb.last_run_end) {
        ++run.slot->entries;
        uint8_t flag = 0;
        run.slot->occ_crc = overlay_occupancy_crc(target, &flag);
        run.slot->occ_ok = flag;
        run.slot->ext_ra = ctx->gpr[31];
      }
    }
    g_fb.last_run_end = 0;
    if (dirty_entry_poll_enabled()) {
      const bool due = (++g_fb.dirty_poll_counter & 63) == 0;
      if (interrupt_deliverable_now(ctx) || due) {
        sched_safe_point_at(ctx, target);
        g_interp.safe_point_mark = g_interp.step_count;
        if (ctx->pc != 0 && ctx->pc != target) goto done;
      }
    }
    run.at = at;
    if (!interpret_run(ctx, run)) {
      handled = 0;
      goto done;
    }
  }

done:
  if (handled) {
    // 12. End of dispatch.
    if (ctx->pc == 0) {
      ++g_dispatch_stats.unresolved;
      if (!g_unresolved_dispatch.valid)
        g_unresolved_dispatch = {1, run.entry, ctx->gpr[31], sched_in_interrupt(), interp_resume_pc};
    }
    if (g_interp.step_count - g_interp.safe_point_mark > 4095) {
      ++g_dispatch_stats.long_run_safe_points;
      const uint32_t next = ctx->pc;
      note_steps_between_safe_points();
      interp_run_safe_point(ctx, next, 6);
    }
  }
  interp_active = saved_active;
  exec_phase = saved_phase;
  return handled;
}

int mixed_stack_guard(CpuContext* ctx, uint32_t target) {
  if (target == 0x8001A954) reentry_counter_update(kReentryInterp8001A954);
  if (!game_lookup_guarded(target)) return 0;
  ++mixed_entry_depth;
  entry_verify_arm(target, ctx);
  const uint32_t phase = exec_phase;
  exec_phase = 3;
  const int r = game_enter(ctx, target);
  exec_phase = phase;
  entry_verify_finish(target, ctx, r);
  --mixed_entry_depth;
  return r;
}

int interpret_range(CpuContext* ctx, uint32_t start, uint32_t end, uint64_t budget) {
  InterpRangeResult& res = g_fb.range_result;
  if (!ctx || (start & 3) || (end & 3) || g_fb.window_lo < g_fb.window_hi ||
      phys_of(start) >= phys_of(end) || (start >> 29) != (end >> 29)) {
    res = InterpRangeResult{6, start, start, end, ctx ? ctx->gpr[31] : 0, 0};
    return 0;
  }
  g_fb.window_lo = phys_of(start);
  g_fb.window_hi = phys_of(end);
  ctx->pc = start;
  const uint64_t steps0 = g_interp.step_count;
  uint32_t status = 0;
  uint32_t a = start;
  for (;;) {
    a = ctx->pc;
    if (a == end) break;  // success: status stays 0
    if (a == 0) {  // execution lost its next address: a failure, not the end of the range
      status = 1;
      break;
    }
    if (dispatch_return_mismatch) {
      status = 3;
      break;
    }
    const uint32_t ra = ctx->gpr[31];
    if (phys_of(a) - g_fb.window_lo >= g_fb.window_hi - g_fb.window_lo) {
      // A call out of the window made by the JAL/JALR at ra - 8.
      const uint32_t site = ra - 8;
      const bool site_in = phys_of(site) - g_fb.window_lo < g_fb.window_hi - g_fb.window_lo;
      const bool ra_ok = ra == end || phys_of(ra) - g_fb.window_lo < g_fb.window_hi - g_fb.window_lo;
      const uint32_t w = guest_code_word(site);
      const bool is_call = (w >> 26) == 3 || ((w >> 26) == 0 && (w & 63) == 9);
      if (!site_in || !ra_ok || !is_call) {
        status = 2;
        break;
      }
      ctx->pc = 0;
      bios_backend_call(ctx, a, ra);
      if (dispatch_return_mismatch) {
        status = 3;
        break;
      }
      if (ctx->pc != 0 && ctx->pc != ra) {
        status = 7;
        break;
      }
      ctx->pc = ra;
      continue;
    }
    if (g_interp.step_count - steps0 > budget) {
      status = 4;
      break;
    }
    if (!dispatch_target(ctx, a, end)) {
      status = 5;
      break;
    }
  }
  g_fb.window_lo = g_fb.window_hi = 0;
  interp_pending_load_take(ctx->gpr);
  if (status == 0) return 1;
  res = InterpRangeResult{status, start, a, end, ctx->gpr[31], g_interp.step_count - steps0};
  return 0;
}

void interp_range_result(InterpRangeResult* out) {
  if (out) *out = g_fb.range_result;
}

void dispatch_check_window(uint32_t* lo, uint32_t* hi) {
  if (lo) *lo = g_fb.window_lo;
  if (hi) *hi = g_fb.window_hi;
}

void set_dispatch_check_window(uint32_t lo, uint32_t hi) {
  g_fb.window_lo = phys_of(lo);
  g_fb.window_hi = phys_of(hi);
}

bool dispatch_check_window_contains(uint32_t addr) {
  return g_fb.window_lo < g_fb.window_hi && phys_of(addr) - g_fb.window_lo < g_fb.window_hi - g_fb.window_lo;
}

void dispatch_stats_frame_mark() {
  g_fb.dirty_poll_counter = 0;
  g_interp.safe_point_mark = g_interp.step_count;
}

void dispatch_fallback_reset() {
  g_dispatch_stats = DispatchStats{};
  g_unresolved_dispatch = UnresolvedDispatchRecord{};
  g_mid_block_abort = MidBlockAbortRecord{};
  zero_pages(g_dirty_blocks, sizeof g_dirty_blocks);  // 12 MiB, most of it never used
  g_precise = PreciseSliceState{};
  mixed_entry_depth = 0;
  // The group count runs on: links outlive the reset and keep the groups they were found in.
  const uint64_t groups = g_fb.group_serial;
  g_fb = kFallbackStart;
  g_fb.group_serial = groups;
}

bool safe_point_moved(CpuContext* ctx, uint32_t pc, uint32_t reason) {
  note_steps_between_safe_points();
  ctx->pc = pc;
  interp_run_safe_point(ctx, pc, reason);
  return ctx->pc != pc;
}

bool interp_settle_transfer(CpuContext* ctx, uint32_t* target) {
  int settled;
  {
    const IdleSkipInterpScope interpreted(native_overlay_depth);
    settled = settle_transfer(ctx, target);
  }
  // (these drivers run no instruction guard: the budget keeps the step count short of its next
  // multiple of 4,096, where the drivers' own polls come)
  if (g_poll_ff_armed) [[unlikely]] {
    if (settled >= 3 && *target != g_poll_ff_refused_head)
      poll_ff_arrive(ctx, *target, 4095 - (g_interp.step_count & 4095));
    else g_poll_ff_armed = 0;
  }
  return settled != 0;
}
