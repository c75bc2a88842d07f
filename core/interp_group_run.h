// The forms of the group runner: the ops of a decoded block (core/interp_block.h, which says what
// a group runs and when it ends) run as a group. group_ops is the kernel-area instance's form;
// main_group_ops the run's main instance's, with the words compared at the group's start, the memo
// run (core/interp_group_memo.h), the carry into linked blocks and, in its kIo form, the
// device-page reads (core/interp_group_io.h); block_plain_run picks the form for a block.
//
// IMPORTANT: main thread only.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "clock/timers.h"
#include "core/interp_block.h"
#include "core/interp_exec.h"
#include "core/interp_group_io.h"
#include "core/interp_group_memo.h"
#include "core/write_queue.h"

namespace interp_x {

// The end of a group (group_ops, main_group_ops): its load-delay state stored in the context
// (slot 32's countdown with it when the state has it) and its charge added to the batch.
struct GroupEnd {
  uint8_t* __restrict const& cd;
  uint32_t &i, &p, &lat, &prev, &charged;
  bool& slot32;

  [[gnu::always_inline]] void operator()(CpuContext* ctx) const {
    ctx->ld_index = (uint8_t)i;
    ctx->ld_pending = (uint8_t)p;
    ctx->ld_latency = lat;
    ctx->ld_prev = (uint8_t)prev;
    if (slot32) cd[kNoLoadReg] = (uint8_t)lat;
    batch_add(charged);
  }
};

// group_ops: runs the ops of blk from op k on as a group, at most n of them (op k's word already
// compared with memory), in a batch with room cycles left, and returns how many ran; 0 when they
// may not run so now (op k is then stepped as usual). A changed word, or an op that may not run in
// the group now (core/interp_block.h), ends the group before it. Op 0 only right after block_enter
// returned the block, with nothing run in between. Nothing in a group writes the decoded ops, and
// it writes the registers and countdowns through r and cd alone: restrict spares the reloads every
// byte store would otherwise force. The words in memory are read through a plain pointer, so that
// a store reaching them is seen at the next op as before.
// drop: 1 + the index of a load to be dropped from the groups (0: none), which the caller drops.
//
// carry(block, ops, charged, most), called after the closing branch of a group that began at its
// block's first op has left the next PC in ctx->pc with `ops` of the block run and `charged`
// cycles not yet in the batch: the block linked at that PC when the transfer's rules let execution
// carry on there with no code run in between (the caller has then made the transfer's safe point,
// with the group's cycles, moved its loop to that block and set `most` to the block's quiet ops),
// else null with nothing done. The group then goes on with that block's first op (its word
// compared as every op's): the load-delay state in the locals and the switches read so far stand,
// since nothing but group ops and the quiet fold ran. When it runs none of that block it returns
// 0, and the caller compares the first word before it steps the op.
template <class Carry>
[[gnu::always_inline]] inline uint32_t group_ops(CpuContext* ctx, DecodedBlock* blk, uint32_t k, uint32_t n,
                                                 uint32_t room, bool& transferred, uint32_t& drop, Carry&& carry) {
  uint32_t pc0 = blk->pc + 4 * k;
  uint32_t* __restrict const r = ctx->gpr;
  uint8_t* __restrict const cd = ctx->ld_countdown;
  const DecodedOp* __restrict ops = blk->ops + k;
  const uint32_t* code = blk->code + k;
  // The load-delay state as the step keeps it in the context (slot 32's countdown, which only a
  // step with no load in flight writes and nothing in a group reads, is stored at the end).
  uint32_t i = ctx->ld_index, p = ctx->ld_pending, lat = ctx->ld_latency, prev = ctx->ld_prev;
  bool slot32 = false;
  uint32_t charged = 0;
  int switches = -1;  // the plain-store switches, read at the group's first store
  int loads = -1;     // the inline-load switches, read at the group's first load
  uint32_t live = running_countdowns(cd);
  uint32_t hot = 0;
  GroupDelay gd{cd, i, p, lat, prev, charged, live, hot, slot32};
  gd.rehot();
  const GroupEnd end_group{cd, i, p, lat, prev, charged, slot32};
  // Every op tests the room itself (the kernel-area instance of the run: its short groups run
  // faster so than with main_group_ops' bound).
  auto bound = [&](uint32_t) __attribute__((always_inline)) { return n; };
  uint32_t j = 0;
  uint32_t stop = bound(0);
  for (; j < stop; ++j) {
    const DecodedOp& q = ops[j];
    if (code[j] != q.insn) [[unlikely]] break;
    const uint32_t pc = pc0 + 4 * j;
    if (q.kind != kNotPlain) {
      if (charged >= room) [[unlikely]] break;
      gd.operand_step(q);
      // (in the kernel-area instance a NOP, common in its short loops, skips the kind's jump)
      if (q.kind != kPlainNone) plain_exec(r, q);
      continue;
    }
    const uint32_t g = q.group;
    if (g == kGroupStore) {
      if (charged >= room) [[unlikely]] break;
      const uint32_t off = group_store_offset(ctx, r, q, pc, switches);
      if (off == store_fast::kNoOff) [[unlikely]] break;
      gd.operand_step(q);
      group_store(r, q, pc, off);
      write_queue_put(off, g_sched.base + g_sched.pending + charged);
      continue;
    }
    if (g <= kGroupLoadW) {
      // The load's charge: the slot's cycle, its latency and 2 more when no load is in flight.
      const bool same = q.d == p;
      const uint32_t qq = same ? 0 : p;
      uint32_t cost = (cd[i] ? 0 : 1) + 5 + ((qq >> 4) & 2);
      if (charged + cost > room) [[unlikely]] break;
      if (loads < 0) loads = group_loads_inline() ? 1 : 0;
      const uint32_t addr = r[q.s] + simm_of(q.insn);
      const uint32_t align = g >= kGroupLoadW ? 3u : g >= kGroupLoadH ? 1u : 0u;
      if (!loads) [[unlikely]] break;
      if ((addr & (0x1F800000u | align)) != 0 || addr >= 0xC0000000u) [[unlikely]] {
        drop = j + 1;
        break;
      }
      const uint32_t a = addr & g_mem.ram_mask;
      if (write_queue_word(a)) [[unlikely]] {
        const uint32_t w = write_queue_wait(a, g_sched.base + g_sched.pending + charged + (cd[i] ? 0 : 1));
        if (charged + cost + w > room) break;
        cost += w;
      }
      const uint32_t v = group_ram_read(g, a);
      // A kernel-area load that would change its register is deferred by the software load slot:
      // the step runs it. One that leaves it as it is has nothing to defer (no deferred load is
      // waiting in a group).
      if (q.defers && v != r[q.d]) [[unlikely]] break;
      gd.load_step(q, g, qq, same);
      const uint32_t rt = q.d;
      charged += cost;
      stop = bound(j + 1);
      p = rt;
      hot = live | 1u;  // rehot with a load waiting (rt) and slot 0 next
      if (rt) r[rt] = v;
      continue;
    }
    if (g == kGroupBranch) {
      // The block's closing branch or jump with its decoded delay slot (a plain op or a store), as
      // the step's take_branch and delay_slot run them; the slot's word is compared with memory.
      const DecodedOp* const slot = blk->slot;
      if (slot == nullptr || charged + 2 > room) [[unlikely]] break;
      const bool slot_plain = slot->kind != kNotPlain;
      if ((!slot_plain && slot->group != kGroupStore) || code[j + 1] != slot->insn) [[unlikely]] break;
      uint32_t off = 0;
      if (!slot_plain) {
        off = group_store_offset(ctx, r, *slot, pc + 4, switches);
        if (off == store_fast::kNoOff) [[unlikely]] break;
      }
      gd.close_branch(ctx, r, q, *slot, slot_plain, pc, off);
      if (!slot_plain) write_queue_put(off, g_sched.base + g_sched.pending + charged);
      j += 2;
      if (k == 0) {
        uint32_t most = 0;
        if (DecodedBlock* const next = carry(*blk, j, charged, most)) {
          // The transfer's safe point folded the batch with the group's cycles: the next block's
          // ops open a new one, as batch_room finds it after that fold; with fewer than three
          // ops to group or no room its first op is stepped (0 ops ran in the block).
          charged = 0;
          blk = next;
          pc0 = next->pc;
          ops = next->ops;
          code = next->code;
          n = next->ops[0].run;
          if (n > most) n = most;
          // (the carry left the clock short of the deadline)
          room = guest_call_depth > 0 ? 0xFFFFFFFFu : g_sched.deadline - g_sched.base > 63 ? 63 : 0;
          if (n <= 2 || room == 0) {
            j = 0;
            break;
          }
          stop = bound(0);
          j = ~0u;  // ++j: the block's first op
          continue;
        }
      }
      transferred = true;
      break;
    }
    if (g >= kGroupMthi) {
      if (charged >= room) [[unlikely]] break;
      gd.move_to_hilo(ctx, r, q, g);
      continue;
    }
    // The multiply/divide starts and the moves from HI and LO fold the batch into the clock.
    if (!gd.muldiv_step(ctx, r, q, g, room)) [[unlikely]] break;
    // The batch is closed (the switches batch_room tests cannot change in a group): the ops after
    // this one open the next.
    room = group_room_after_fold();
    if (room == 0) {
      ++j;
      break;
    }
    stop = bound(j + 1);
  }
  end_group(ctx);
  return j;
}

// The steps of main_group_ops' memo run and device-page reads below hold the group's locals by
// reference (the registers r, the countdowns cd, the load-delay state, the charge, the room and
// the switches read so far), as lambdas on them would. A local that the steps' forms as lambdas
// did not hold (the plain-store switches, clean, the op pointer) is passed to the step instead,
// by reference or as a value: held, it changes the compiler's code for the whole runner.

// A load of a memo run (group g): false when it may not run in the group (the countdown steps
// then run up to it and the group goes on as without the memo, which ends it there).
struct MemoLoad {
  uint32_t* __restrict const& r;
  int& loads;
  DecodedBlock*& blk;

  [[gnu::always_inline]] bool operator()(const DecodedOp& q, uint32_t g) const {
    uint32_t v, a;
    if (group_load_value(r, q, g, loads, v, a) != 0) [[unlikely]] return false;
    // (a wait for the write queue: the steps charge it)
    if (write_queue_word(a) &&
        write_queue_wait(a, g_sched.base + g_sched.pending + blk->memo.at[q.index]) != 0) [[unlikely]]
      return false;
    if (q.d) r[q.d] = v;
    return true;
  }
};

// A load q (group g) whose address lies off main RAM, as a device-page read the group makes
// itself (core/interp_io_load.h; the memo run's form and what becomes of such a load after the
// group: core/interp_group_io.h): 0 when made (its load-delay step and charge taken, the group's
// cycles folded into the clock, the register read and written), 4 when made and the group is to
// end after it (it changed I_STAT); else the group ends before it, and 1 leaves the op as it
// is, 2 has it marked as a device read (mark: 1 + its index, its latency << 8) and 3 dropped.
// It works on the group's locals through references, as a lambda on them would: as a function
// taking GroupDelay it changes the compiler's register and stack layout of the whole runner.
struct IoLoad {
  uint32_t* __restrict const& r;
  int& io_ok;
  uint32_t& mark;
  uint32_t& p;
  uint8_t* __restrict const& cd;
  uint32_t& i;
  uint32_t& charged;
  uint32_t& room;
  GroupDelay& gd;
  uint32_t& lat;
  uint32_t& hot;
  uint32_t& live;

  [[gnu::always_inline]] int operator()(const DecodedOp& q, uint32_t g) const {
    const uint32_t addr = r[q.s] + simm_of(q.insn);
    BusIoReader rd = nullptr;
    const int io_lat = q.defers ? 0 : io_group_reader(g, addr, rd, io_ok);
    if (io_lat <= 0) return io_lat < 0 ? 1 : 3;
    if ((uint32_t)io_lat != q.io) {
      mark = (q.index + 1u) | ((uint32_t)io_lat << 8);
      return 2;
    }
    const bool same = q.d == p;
    const uint32_t qq = same ? 0 : p;
    const uint32_t cost = (cd[i] ? 0 : 1) + io_load_charge((uint32_t)io_lat, qq);
    if (charged + cost > room) return 1;
    const uint64_t now = g_sched.base + g_sched.pending + charged + cost;
    if (!io_group_quiet(now)) return 1;
    gd.load_step(q, g, qq, same);
    lat = (uint32_t)io_lat & 0x7F;
    io_group_fold(now);
    charged = 0;
    const uint32_t istat = g_irq.i_stat;
    const uint32_t v = io_group_value(g, rd, addr, word_after(q));
    const uint32_t rt = q.d;
    p = rt;
    hot = live | 1u;  // rehot with a load waiting (rt) and slot 0 next
    if (rt) r[rt] = v;
    return g_irq.i_stat != istat ? 4 : 0;
  }
};

// A multiply or divide start of a memo run, with the fold it makes (fold: the batch's cycles up
// to it, its own in); false when the clock would reach the next deadline.
struct MemoMuldiv {
  CpuContext*& ctx;
  uint32_t* __restrict const& r;

  [[gnu::always_inline]] bool operator()(const DecodedOp& q, uint32_t funct, uint32_t fold) const {
    const uint64_t now = g_sched.base + g_sched.pending + fold;
    if (now >= g_sched.deadline) [[unlikely]] return false;
    const uint32_t latency = muldiv_exec(ctx, funct, r[q.s], r[q.t]);
    g_sched.base = now;
    g_sched.pending = 0;
    g_sched.pending_limit = 0;
    ctx->muldiv_ready_cycle = now + latency;
    return true;
  }
};

// The countdown steps and charges of the ops of a memo run's block before *at (ops: its first),
// made when the run hands over: on the state the block was entered in (which the memo run left as
// it was), the folds among them made; the group's load-delay state is left as after them. (The
// index is taken here, after the state is read: taken by the caller, it moves the code.)
struct MemoAccount {
  DecodedBlock*& blk;
  uint8_t* __restrict const& cd;
  uint32_t &i, &p, &lat, &prev, &charged, &live, &hot;
  bool& slot32;

  [[gnu::always_inline]] void operator()(const DecodedOp* at, const DecodedOp* ops) const {
    GroupState st{i, p, lat, prev, charged, 0, 0, slot32};
    group_account(*blk, (uint32_t)(at - ops), cd, st, nullptr);
    i = st.i;
    p = st.p;
    lat = st.lat;
    prev = st.prev;
    charged = st.charged;
    live = st.live;
    hot = st.hot;
    slot32 = st.slot32;
  }
};

// The bound of main_group_ops' steps: the ops from *at (index from) on that may run before the
// room is used up if each charges its most, one cycle (ops + end at most). The plain ops, stores
// and moves to HI and LO run up to it without a test of their own (a charge they do not make only
// ends the group sooner than needed); the others test their charge and set it again.
struct Bound {
  uint32_t& room;
  uint32_t& charged;
  uint32_t& end;
  const DecodedOp* __restrict& ops;

  [[gnu::always_inline]] const DecodedOp* operator()(const DecodedOp* at, uint32_t from) const {
    const uint32_t left = room - charged;
    return left >= end - from ? ops + end : at + left;
  }
};

// The group's move into the block next that carry gave (see main_group_ops), with most its quiet
// ops: the transfer's safe point folded the batch with the group's cycles, so the block's ops open
// a new one, as batch_room finds it after that fold (the carry left the clock short of the
// deadline). The caller sets the block's address before it and the op pointer after it: set here,
// they change the code.
struct CarryInto {
  uint32_t& charged;
  DecodedBlock*& blk;
  const DecodedOp* __restrict& ops;
  uint32_t& end;
  uint32_t& room;

  [[gnu::always_inline]] void operator()(DecodedBlock& next, uint32_t most) const {
    charged = 0;
    blk = &next;
    ops = next.ops;
    end = next.ops[0].run;
    if (end > most) end = most;
    room = guest_call_depth > 0 ? 0xFFFFFFFFu : g_sched.deadline - g_sched.base > 63 ? 63 : 0;
  }
};

// The words of the ops of the block a group carried into compared with memory (see main_group_ops),
// unless this group compared them already: end is cut at the first that changed.
struct CarriedWords {
  uint32_t& end;

  [[gnu::always_inline]] void operator()(DecodedBlock& next, uint64_t group) const {
    if (next.same_in != group || next.same_n < end) {
      const uint32_t same = block_same_words(next, 0, end);
      if (same == end) {
        next.same_in = group;
        next.same_n = end;
      }
      end = same;
    }
  }
};

// A store q of main_group_ops' steps that runs in the group at off (see main_store_offset; pcb:
// the block's address): its load-delay step, the store and its write-queue entry.
struct StoreTaken {
  GroupDelay& gd;
  uint32_t* __restrict const& r;
  uint32_t& charged;

  [[gnu::always_inline]] void operator()(const DecodedOp& q, uint32_t pcb, uint32_t off) const {
    gd.operand_step(q);
    group_store(r, q, pcb + 4 * q.index, off);
    write_queue_put(off, g_sched.base + g_sched.pending + charged);
  }
};

// A device-page read a memo run could not make (io 0), or one that ends the group after it (io 2:
// the group ends at the op after it, which the op pointer qp moves to): qp after it.
struct MemoIoEnd {
  uint32_t& end;
  const DecodedOp* __restrict& ops;

  [[gnu::always_inline]] const DecodedOp* operator()(int io, const DecodedOp* qp) const {
    if (io == 2) {
      ++qp;
      end = (uint32_t)(qp - ops);
    }
    return qp;
  }
};

// The load of main_group_ops' steps into rt that runs in the group, with its value v, after its
// load-delay step and charge.
struct LoadTaken {
  uint32_t& p;
  uint32_t& hot;
  uint32_t& live;
  uint32_t* __restrict const& r;

  [[gnu::always_inline]] void operator()(uint32_t rt, uint32_t v) const {
    p = rt;
    hot = live | 1u;  // rehot with a load waiting (rt) and slot 0 next
    if (rt) r[rt] = v;
  }
};

// A move from HI or LO of a memo run, with the fold it makes and its stall for the multiply or
// divide (the memo holds no move in a load's shadow: the stall leaves the countdowns alone); false
// when the clock would reach the next deadline.
struct MemoMoveFrom {
  CpuContext*& ctx;
  uint32_t* __restrict const& r;

  [[gnu::always_inline]] bool operator()(const DecodedOp& q, uint64_t now) const {
    const uint64_t ready = ctx->muldiv_ready_cycle;
    const uint64_t stall = ready > now ? ready - now : 0;
    if (stall > 1 && now + stall >= g_sched.deadline) [[unlikely]] return false;
    g_sched.base = now;
    g_sched.pending = 0;
    g_sched.pending_limit = 0;
    if (stall == 1) ctx->muldiv_ready_cycle = now;
    else if (stall > 1) g_sched.base += stall;
    if (q.d) r[q.d] = q.xop == kXGroup + kGroupMfhi ? ctx->hi : ctx->lo;
    return true;
  }
};

// The offset of the store in the delay slot of a memo run's closing branch (see memo_store_offset),
// kNoOff when it may not run in the group.
struct MemoSlotOffset {
  CpuContext*& ctx;
  uint32_t* __restrict const& r;
  DecodedBlock*& blk;

  [[gnu::always_inline]] uint32_t operator()(const DecodedOp& slot, int& switches) const {
    return slot.xop == kXStoreW   ? memo_store_offset<4>(ctx, r, slot, switches, blk->memo)
           : slot.xop == kXStoreH ? memo_store_offset<2>(ctx, r, slot, switches, blk->memo)
                                  : memo_store_offset<1>(ctx, r, slot, switches, blk->memo);
  }
};

// The closing branch or jump q of a memo run with its delay slot (a plain op or a store at off:
// the memo holds no other; pc: the branch's address), as the step's take_branch and delay_slot run
// them, and the memo's load-delay state and charge applied after them (clean: out_clean).
struct MemoBranch {
  CpuContext*& ctx;
  uint32_t* __restrict const& r;
  DecodedBlock*& blk;
  uint8_t* __restrict const& cd;
  uint32_t &i, &p, &lat, &prev, &charged;
  bool& slot32;

  [[gnu::always_inline]] void operator()(const DecodedOp& q, const DecodedOp& slot, uint32_t pc, uint32_t off,
                                         bool& clean) const {
    const uint32_t target = blk->target;
    const int taken = group_branch_taken(r, q, q.insn);
    g_slot.target = target;
    g_slot.taken = (uint32_t)taken;
    if (slot.kind != kNotPlain) {
      plain_exec(r, slot);
    } else {
      group_store(r, slot, pc + 4, off);
      write_queue_put(off, g_sched.base + g_sched.pending + blk->memo.at[slot.index]);
    }
    ctx->pc = taken ? target : blk->fall;
    memo_apply(blk->memo, cd, i, p, lat, prev, charged, slot32);
    clean = blk->memo.out_clean;
  }
};

// The ops of a group run one by one with their countdown steps (main_group_ops' walk outside a
// memo run), from *qp on, the room tested by the bound: true when the block's closing branch ran
// with its delay slot (qp past both), false when the group ends at *qp. It works on the group's
// locals through references, as the steps above do.
template <bool kIo>
struct StepRun {
  CpuContext*& ctx;
  uint32_t* __restrict const& r;
  uint8_t* __restrict const& cd;
  DecodedBlock*& blk;
  const DecodedOp* __restrict& ops;
  const DecodedOp*& qp;
  uint32_t& pcb;
  uint32_t& i;
  uint32_t& p;
  uint32_t& charged;
  uint32_t& room;
  int& switches;
  int& loads;
  uint32_t& drop;
  GroupDelay& gd;
  const Bound& bound;
  const StoreTaken& store_taken;
  const LoadTaken& load_taken;
  const IoLoad& io_load;

  [[gnu::always_inline]] bool operator()() const {
    const DecodedOp* stop = bound(qp, (uint32_t)(qp - ops));
    for (; qp < stop; ++qp) {
      const DecodedOp& q = *qp;
      if (q.kind != kNotPlain) {
        gd.operand_step(q);
        plain_exec(r, q);
        continue;
      }
      const uint32_t g = q.group;
      if (g == kGroupStore) {
        const uint32_t off = main_store_offset(ctx, r, q, switches);
        if (off == store_fast::kNoOff) [[unlikely]] break;
        store_taken(q, pcb, off);
        continue;
      }
      if (g <= kGroupLoadW) {
        // The load's charge: the slot's cycle, its latency and 2 more when no load is in flight.
        const bool same = q.d == p;
        const uint32_t qq = same ? 0 : p;
        uint32_t cost = (cd[i] ? 0 : 1) + 5 + ((qq >> 4) & 2);
        if (charged + cost > room) [[unlikely]] break;
        uint32_t v, a;
        if (const int no = group_load_value(r, q, g, loads, v, a)) [[unlikely]] {
          if (!kIo) {
            // (whether it is a device-page read the groups make is found after the group)
            if (no == 2) drop = q.index + 1;
          } else if (no == 2) {
            const int made = io_load(q, g);
            if (made == 0 || made == 4) {
              // (the fold closed the batch: the ops after this one open the next)
              room = group_room_after_fold();
              if (made == 4 || room == 0) {
                ++qp;
                break;
              }
              stop = bound(qp + 1, q.index + 1);
              continue;
            }
            if (made == 3) drop = q.index + 1;
          }
          break;
        }
        if (write_queue_word(a)) [[unlikely]] {
          const uint32_t w = write_queue_wait(a, g_sched.base + g_sched.pending + charged + (cd[i] ? 0 : 1));
          if (charged + cost + w > room) break;
          cost += w;
        }
        gd.load_step(q, g, qq, same);
        const uint32_t rt = q.d;
        charged += cost;
        stop = bound(qp + 1, q.index + 1);
        load_taken(rt, v);
        continue;
      }
      if (g == kGroupBranch) {
        // The block's closing branch or jump with its decoded delay slot (a plain op or a store), as
        // the step's take_branch and delay_slot run them; the slot's word is compared with memory.
        const DecodedOp* const slot = blk->slot;
        if (slot == nullptr || charged + 2 > room) [[unlikely]] break;
        const uint32_t pc = pcb + 4 * q.index;
        const bool slot_plain = slot->kind != kNotPlain;
        if (!slot_plain && slot->group != kGroupStore) [[unlikely]] break;
        uint32_t off = 0;
        if (!slot_plain) {
          off = main_store_offset(ctx, r, *slot, switches);
          if (off == store_fast::kNoOff) [[unlikely]] break;
        }
        gd.close_branch(ctx, r, q, *slot, slot_plain, pc, off);
        if (!slot_plain) write_queue_put(off, g_sched.base + g_sched.pending + charged);
        qp += 2;
        return true;
      }
      if (g >= kGroupMthi) {
        gd.move_to_hilo(ctx, r, q, g);
        continue;
      }
      // The multiply/divide starts and the moves from HI and LO fold the batch into the clock.
      if (!gd.muldiv_step(ctx, r, q, g, room)) [[unlikely]] break;
      // The batch is closed (the switches batch_room tests cannot change in a group): the ops after
      // this one open the next.
      room = group_room_after_fold();
      if (room == 0) {
        ++qp;
        break;
      }
      stop = bound(qp + 1, q.index + 1);
    }
    return false;
  }
};

// group_ops for the run's main instance (block_plain_run's kBound): the same ops with the same
// results and the same rules for ending a group, with the words of the ops compared at the group's
// start (below) and the room tested by a bound, and with the carry made. drop: 1 + the index in the
// block of a load to be dropped from the groups (0: none), which the caller drops.
//
// A block the group enters at its first op in the load-delay state of its memo (GroupMemo) runs
// from the memo: its ops without their countdown steps, and the memo's charges. An op that may not
// run in the group so (a store or load off plain RAM, a fold that would reach the deadline, too
// little room) makes the memo run hand over: the steps of the ops before it are made then
// (group_account) and the group goes on with it as without the memo, so the group ends where it
// would have ended and leaves what it would have left.
//
// carry(block, ops, charged, most, io), called after the closing branch of a group that began at its
// block's first op has left the next PC in ctx->pc with `ops` of the block run and `charged`
// cycles not yet in the batch: the block linked at that PC when the transfer's rules let execution
// carry on there with no code run in between (the caller has then made the transfer's safe point,
// with the group's cycles, and set `most` to the block's quiet ops), else null with nothing done.
// The group then goes on with that block's first op (the block's words compared as below): the
// load-delay state in the locals and the switches read so far stand, since nothing but group ops
// and the quiet fold ran. When it runs none of that block it returns 0, and the caller compares
// the first word before it steps the op. last: the group's block; on return the block it ended in.
// group: the group's serial number (see DecodedBlock::same_in). kIo: the form that makes the
// device-page reads of DecodedOp::io itself, run for blocks with such reads (DecodedBlock::io; io,
// std::bool_constant<kIo>, tells carry whether the group may have made one); the form without
// them leaves a memo run at such a read and ends its group before any load off main RAM with drop
// set, and its caller finds what that load is (group_load_left).
//
// The ops are walked by pointer (qp) and known by their index in the block (DecodedOp::index): the
// group began at op k of the block it is in now (0 after a carry: only a group from op 0 carries
// on), and may run up to the op at index `end`, and to StepRun's `stop` before it tests its room
// again (see Bound). The load-delay state is kept in locals as the step keeps it in the context (slot 32's
// countdown, which only a step with no load in flight writes and nothing in a group reads, is
// stored at the end). The words of the ops the group may run are compared with memory at its
// start, once, and the group runs no further than the first that changed (nothing a group runs
// writes a page with executed code, so none changes while it runs); a block whose words this group
// has compared already is not compared again.
//
// At block_start, a group at a block's first op in the load-delay state its memo was made in runs
// the ops without their countdown steps and charges their sum (the memo is made first when the
// group runs the block's whole run in another state); one that may not run an op so makes the
// steps up to it and goes on as above. A memo holds group ops alone. No op has xop 255: its case
// makes the compiler's jump table span the whole byte, so the memo run's dispatch makes no range
// test (with the default alone unreachable it still tested the bound, two host instructions for
// every op).
template <bool kIo, class Carry>
[[gnu::always_inline]] inline uint32_t main_group_ops(CpuContext* ctx, DecodedBlock*& last, uint32_t k, uint32_t n,
                                                      uint32_t room, bool& transferred, uint32_t& drop,
                                                      uint32_t& mark, uint64_t group, Carry&& carry) {
  DecodedBlock* blk = last;
  uint32_t pcb = blk->pc;
  uint32_t* __restrict const r = ctx->gpr;
  uint8_t* __restrict const cd = ctx->ld_countdown;
  const DecodedOp* __restrict ops = blk->ops;
  uint32_t end = k + n;
  uint32_t i = ctx->ld_index, p = ctx->ld_pending, lat = ctx->ld_latency, prev = ctx->ld_prev;
  bool slot32 = false;
  uint32_t charged = 0;
  int switches = -1;  // the plain-store switches, read at the group's first store
  int loads = -1;     // the inline-load switches, read at the group's first load
  [[maybe_unused]] int io_ok = -1;  // io_group_reads_ok(), read at the group's first device-page read
  // (io: a memo run's device-page read that left it; see memo_io_load, core/interp_group_io.h)
  [[maybe_unused]] int io = 0;
  uint32_t live = 0;
  uint32_t hot = 0;
  GroupDelay gd{cd, i, p, lat, prev, charged, live, hot, slot32};
  bool clean = false;  // the state was left by a memo run whose memo has out_clean set (see block_start)
  const Bound bound{room, charged, end, ops};
  const MemoLoad memo_load{r, loads, blk};
  const LoadTaken load_taken{p, hot, live, r};
  [[maybe_unused]] const MemoIoEnd memo_io_end{end, ops};
  const StoreTaken store_taken{gd, r, charged};
  [[maybe_unused]] const IoLoad io_load{r, io_ok, mark, p, cd, i, charged, room, gd, lat, hot, live};
  const MemoMuldiv memo_muldiv{ctx, r};
  const MemoMoveFrom memo_move_from{ctx, r};
  const GroupEnd end_group{cd, i, p, lat, prev, charged, slot32};
  const CarryInto carry_into{charged, blk, ops, end, room};
  const CarriedWords carried_words{end};
  const MemoSlotOffset memo_slot_offset{ctx, r, blk};
  const MemoBranch memo_branch{ctx, r, blk, cd, i, p, lat, prev, charged, slot32};
  const MemoAccount memo_account{blk, cd, i, p, lat, prev, charged, live, hot, slot32};
  const DecodedOp* qp = ops + k;
  const StepRun<kIo> step_run{ctx,  r,        cd,    blk,  ops, qp,    pcb,         i,          p,      charged,
                               room, switches, loads, drop, gd,  bound, store_taken, load_taken, io_load};
  {
    const uint32_t same = block_same_words(*blk, k + 1, end);
    if (k == 0 && same == end) {
      blk->same_in = group;
      blk->same_n = end;
    }
    end = same;
  }
  if (k == 0) goto block_start;
  live = running_countdowns(cd);
  gd.rehot();
step_from:
  if (step_run()) goto after_branch;
  goto group_end;

after_branch:
  if (k == 0) {
    uint32_t most = 0;
    // (the closing branch is the block's last op)
    if (DecodedBlock* const next = carry(*blk, blk->count + 1, charged, most, std::bool_constant<kIo>{})) {
      pcb = next->pc;
      carry_into(*next, most);
      qp = ops;
      // (with fewer than three ops to group or no room its first op is stepped: 0 ops ran in it)
      if (end <= 2 || room == 0) goto group_end;
      carried_words(*next, group);
      goto block_start;
    }
  }
  transferred = true;
  goto group_end;

block_start:
  // (a memo made with no countdown running and no load waiting stands for every ld_index there)
  if ((!(clean && blk->memo.i_any && blk->memo.n == end && blk->memo.lat_in == lat) &&
       !block_memo_ready(*blk, end, cd, i, p, lat)) ||
      blk->memo.need0 > room) [[unlikely]] {
    clean = false;
    live = running_countdowns(cd);
    gd.rehot();
    goto step_from;
  }
  for (;; ++qp) {  // (the run ends at the op after it, whose xop is kXRunEnd, or with the closing branch)
    const DecodedOp& q = *qp;
    switch (q.xop) {
      CORVAEL_PLAIN_CASES(q, r, continue);
      case kPlainNone: continue;
      case kXRunEnd: goto memo_end;
      case kXStoreW:
        if (!memo_store<4>(ctx, r, q, switches, blk->memo, pcb)) [[unlikely]] goto memo_leave;
        continue;
      case kXStoreH:
        if (!memo_store<2>(ctx, r, q, switches, blk->memo, pcb)) [[unlikely]] goto memo_leave;
        continue;
      case kXStoreB:
        if (!memo_store<1>(ctx, r, q, switches, blk->memo, pcb)) [[unlikely]] goto memo_leave;
        continue;
      case kXGroup + kGroupLoadB:
        if (!memo_load(q, kGroupLoadB)) [[unlikely]] goto memo_leave;
        continue;
      case kXGroup + kGroupLoadBu:
        if (!memo_load(q, kGroupLoadBu)) [[unlikely]] goto memo_leave;
        continue;
      case kXGroup + kGroupLoadH:
        if (!memo_load(q, kGroupLoadH)) [[unlikely]] goto memo_leave;
        continue;
      case kXGroup + kGroupLoadHu:
        if (!memo_load(q, kGroupLoadHu)) [[unlikely]] goto memo_leave;
        continue;
      case kXGroup + kGroupLoadW:
        if (!memo_load(q, kGroupLoadW)) [[unlikely]] goto memo_leave;
        continue;
      case kXGroup + kGroupMthi: ctx->hi = r[q.s]; continue;
      case kXGroup + kGroupMtlo: ctx->lo = r[q.s]; continue;
      [[unlikely]] case kXIoLoadW:
        if constexpr (!kIo) goto memo_leave;
        io = memo_io_load<kGroupLoadW>(r, q, blk->memo, io_ok);
        if (io != 1) [[unlikely]] goto memo_io_leave;
        break;
      [[unlikely]] case kXIoLoadH:
        if constexpr (!kIo) goto memo_leave;
        io = memo_io_load<kGroupLoadH>(r, q, blk->memo, io_ok);
        if (io != 1) [[unlikely]] goto memo_io_leave;
        break;
      [[unlikely]] case kXIoLoadHu:
        if constexpr (!kIo) goto memo_leave;
        io = memo_io_load<kGroupLoadHu>(r, q, blk->memo, io_ok);
        if (io != 1) [[unlikely]] goto memo_io_leave;
        break;
      case kXGroup + kGroupMult:
        if (!memo_muldiv(q, 0x18, blk->memo.fold[q.index])) [[unlikely]] goto memo_leave;
        break;
      case kXGroup + kGroupMultu:
        if (!memo_muldiv(q, 0x19, blk->memo.fold[q.index])) [[unlikely]] goto memo_leave;
        break;
      case kXGroup + kGroupDiv:
        if (!memo_muldiv(q, 0x1A, blk->memo.fold[q.index])) [[unlikely]] goto memo_leave;
        break;
      case kXGroup + kGroupDivu:
        if (!memo_muldiv(q, 0x1B, blk->memo.fold[q.index])) [[unlikely]] goto memo_leave;
        break;
      case kXGroup + kGroupMfhi:
      case kXGroup + kGroupMflo: {
        const uint64_t now = g_sched.base + g_sched.pending + blk->memo.fold[q.index];
        if (now >= g_sched.deadline) [[unlikely]] goto memo_leave;
        if (!memo_move_from(q, now)) [[unlikely]] goto memo_leave;
        break;
      }
      case kXGroup + kGroupBranch: {
        const DecodedOp& slot = *blk->slot;  // (a plain op or a store: the memo holds no other)
        const uint32_t pc = blk->fall - 8;
        uint32_t off = 0;
        if (slot.kind == kNotPlain) {
          off = memo_slot_offset(slot, switches);
          if (off == store_fast::kNoOff) [[unlikely]] goto memo_leave;
        }
        memo_branch(q, slot, pc, off, clean);
        qp += 2;
        goto after_branch;
      }
      case 255: goto memo_leave;  // (no op has it: see above)
      default: __builtin_unreachable();
    }
    room = group_room_after_fold();  // after a fold: the ops up to the next fold (or the end) open a new batch
    if (blk->memo.need_after[q.index] > room) [[unlikely]] {
      ++qp;
      goto memo_leave;
    }
  }
memo_end:
  memo_apply(blk->memo, cd, i, p, lat, prev, charged, slot32);  // (the run ended before a closing branch)
  goto group_end;

memo_io_leave:
  qp = memo_io_end(io, qp);
memo_leave:
  memo_account(qp, ops);  // (the steps and charges of the ops before *qp)
  if (qp < ops + end) goto step_from;

group_end:
  end_group(ctx);
  last = blk;
  return (uint32_t)(qp - ops) - k;
}

// main_group_ops with the device-page reads, out of the run loop's way.
template <class Carry>
[[gnu::noinline]] uint32_t main_group_io_ops(CpuContext* ctx, DecodedBlock*& last, uint32_t k, uint32_t n,
                                             uint32_t room, bool& transferred, uint32_t& drop, uint32_t& mark,
                                             uint64_t group, Carry& carry) {
  return main_group_ops<true>(ctx, last, k, n, room, transferred, drop, mark, group, carry);
}

// chained: b was entered right after a group that ran its whole previous block, with nothing
// but the quiet fold in between: the switches and the software load slot are as that group found
// them, and a group leaves the load-delay slot a register's.
// b: the loop's block, which carry may move on (see main_group_ops); kBound: the run's main instance,
// which runs main_group_ops (else group_ops); group: the group's serial number there.
template <bool kBound, class Carry>
[[gnu::always_inline]] inline uint32_t block_plain_run(CpuContext* ctx, DecodedBlock*& bp, uint32_t k, uint32_t most,
                                bool& transferred, bool chained, uint64_t group, Carry&& carry) {
  DecodedBlock& b = *bp;
  uint32_t n = b.ops[k].run;
  if (n > most) n = most;
  // The load-delay slot the next op consumes is a register's (a restored state may hold another).
  if (!chained &&
      (g_interp.soft_load.active | interp_ws_sites_active | interp_pgxp_enabled | (ctx->ld_index & ~31u)) != 0)
    [[unlikely]]
    return 0;
  // A group at the block's first op starts right after block_enter, which found the mod
  // instruction hooks off, plain batching in force and the marks and tags checked at this epoch;
  // nothing has run since.
  if (k != 0 && (memory_hook_count | (g_fetch_epoch ^ b.epoch)) != 0) [[unlikely]] return 0;
  const uint32_t room = k == 0 ? batch_room<true>() : batch_room();
  if (room == 0) [[unlikely]] return 0;
  uint32_t drop = 0;
  if constexpr (kBound) {
    // A block none of whose ops the groups make as a device-page read runs the form without such
    // reads; one whose group ends before such a load has it dropped or marked after the group.
    if (!b.io) {
      uint32_t mark = 0;
      const uint32_t j = main_group_ops<false>(ctx, bp, k, n, room, transferred, drop, mark, group, carry);
      if (drop) [[unlikely]] group_load_left(ctx, *bp, drop - 1);
      return j;
    }
    uint32_t mark = 0;
    const uint32_t j = main_group_io_ops(ctx, bp, k, n, room, transferred, drop, mark, group, carry);
    if (drop) [[unlikely]] group_drop_load(*bp, drop - 1);
    if (mark) [[unlikely]] group_mark_io(*bp, (mark & 0xFF) - 1, mark >> 8);
    return j;
  } else {
    const uint32_t j = group_ops(ctx, &b, k, n, room, transferred, drop, carry);
    if (drop) [[unlikely]] group_drop_load(*bp, k + drop - 1);  // (k is 0 when carry moved b)
    return j;
  }
}

}  // namespace interp_x
