// Decoded blocks: straight runs of guest code decoded once, so that the fallback run executes
// them without fetching, decoding and checking every word again.
//
// A block starts at the address it was entered at and ends after the first instruction that may
// leave the straight line (a branch or jump, SYSCALL, BREAK, a COP0 write or command, a word the
// step does not execute), at the end of its 4 KiB page or after kBlockMaxOps instructions. Each
// op keeps its word and the registers the per-instruction step clears; the instructions
// themselves run through the step's own code (interp_exec<true>), so every result, charge and
// load-delay state is the step's, except the plain ALU ops (see below), which a straight run of
// them executes as a group with the same results. A closing branch or jump also keeps its delay
// slot when the slot lies in the same page and is no control transfer; the branch runs it from
// there (a plain op or a store in the slot inline).
//
// Exactness: an op runs from the block only while its word still equals the word in memory (each
// op compares before it runs, so stores, DMA and loads into code are seen at the next op). The
// executed-word marks and instruction-cache tags of the whole block are checked when it is
// entered: every word marked and every tag a hit, or the entry steps instead. They stay so until
// g_fetch_epoch moves; from then on each op does the step's marking and tag work itself.
//
// IMPORTANT: main thread only.
#pragma once

#include <cstdint>

#include "clock/cost.h"
#include "core/interp_exec.h"

namespace interp_x {

constexpr uint32_t kBlockMaxOps = 32;
constexpr uint32_t kBlockSlots = 4096;
constexpr uint32_t kNoBlockPc = 1;  // never a block start: blocks start at aligned addresses

struct DecodedBlock {
  uint32_t pc;        // guest address of the first op; kNoBlockPc when free
  uint32_t count;     // ops; 0: the word at pc is not run from a block
  uint32_t epoch;     // g_fetch_epoch at the last check that found every mark and tag in place
  uint32_t checked;   // epoch is meaningful
  const uint32_t* code;  // the words in host memory (main RAM or the boot ROM)
  uint32_t ram_mask;     // g_mem.ram_mask when code was taken
  const DecodedOp* slot; // &ops[count]: the delay slot of the closing branch or jump, or null
  DecodedOp ops[kBlockMaxOps + 1];
};

extern DecodedBlock g_blocks[kBlockSlots];
// 1 when the fallback run uses decoded blocks (PSX_INTERP_BLOCKS=0 turns them off), -1 until read.
extern int g_blocks_switch;

// Decodes the block at pc into b (out of line: once per block).
void block_build(DecodedBlock& b, uint32_t pc);
// Checks the marks and tags of an entered block (out of line: after the epoch moved).
bool block_check(DecodedBlock& b);
// Reads the switch; forgets every block.
int blocks_switch_read();
void blocks_clear();

// The block that starts at pc when it may run now, or null (the word at pc is then stepped).
inline DecodedBlock* block_enter(uint32_t pc) {
  if (g_blocks_switch <= 0) [[unlikely]] {
    if (g_blocks_switch == 0 || !blocks_switch_read()) return nullptr;
  }
  DecodedBlock& b = g_blocks[(pc >> 2) & (kBlockSlots - 1)];
  if (b.pc != pc || b.ram_mask != g_mem.ram_mask) [[unlikely]] block_build(b, pc);
  if (b.count == 0) return nullptr;
  // Switches under which every step does its own work: the probe, mod instruction hooks,
  // immediate substitution, draw-distance clamps, charging other than plain batching (clock
  // ratio, conservative mode, a block counter); the cache switch not read yet.
  if ((sched_probe_flag | memory_hook_count | mod_immediate_active |
       draw_distance_active | (g_cycle_scale.factor ^ 0x10000u) | g_sched.conservative |
       g_sched.in_catch_up) != 0 ||
      g_sched.block_counter != nullptr || g_icache_switch < 0) [[unlikely]]
    return nullptr;
  if (b.checked && b.epoch == g_fetch_epoch) [[likely]] return &b;
  return block_check(b) ? &b : nullptr;
}

// ---- plain ALU ops and plain-RAM stores in a group ---------------------------------------------
// The shifts, the register and immediate ALU and set-on-less-than instructions and LUI: with the
// widescreen sites, point precision and the software load slot off they read and write only
// general registers, charge one cycle (none in a load's shadow) and take the load-delay step. SB,
// SH and SW (with the mod address hooks off too) charge and step the same way, and when the store
// is aligned and takes the inline plain-RAM path of the bus's own callback (core/store_fast.h) it
// only writes RAM outside every page with executed code and counts the store: nothing in it reads
// the clock or changes code. A straight run of two or more of these ops inside a block runs as a
// group (a single one is stepped): the load-delay step of each op as the step does it, the cycles
// added to the open batch once at the end. That is exact while no cycle of the group could close
// the batch (nothing runs in between that reads the clock), so a group runs only when every single
// charge would have taken the batch's fast path; a store that would take the callback (or raise an
// address error) ends the group before it, and the step runs it.

// The kind of a plain op, kNotPlain for every other word.
uint8_t plain_kind(uint32_t insn);

// True when n single-cycle charges made one after another now would each take a fast path of
// cycles_charge (no flush, no event check); plain batching is then in force.
inline bool batch_takes(uint32_t n) {
  if (((g_cycle_scale.factor ^ 0x10000u) | g_sched.conservative | sched_probe_flag |
       g_sched.in_catch_up) != 0 ||
      g_sched.block_counter != nullptr) [[unlikely]]
    return false;
  const uint64_t next = (uint64_t)g_sched.pending + n;
  if (guest_call_depth > 0) return next <= 0xFFFFFFFFu;
  if (g_sched.pending != 0) return next < g_sched.pending_limit;
  return n < 64 && g_sched.deadline > g_sched.base && g_sched.deadline - g_sched.base > 63;
}

// The n charges batch_takes allowed, at once (n may be less than it was asked for, or 0).
inline void batch_add(uint32_t n) {
  if (n == 0) return;
  if (guest_call_depth == 0 && g_sched.pending == 0) g_sched.pending_limit = 64;
  g_sched.pending += n;
}

// A store of a group (kind kNotPlain, selector SB, SH or SW) at pc: the RAM offset the step's
// store would write inline (aligned, the bus's own callback, store_fast::plain_offset), else
// store_fast::kNoOff. switches: store_fast::plain_switches_clear() as of the group's first store
// (-1: none yet), which nothing in a group changes.
[[gnu::always_inline]] inline uint32_t group_store_offset(const CpuContext* ctx, const DecodedOp& q, uint32_t pc,
                                                          int& switches) {
  if (switches < 0) switches = store_fast::plain_switches_clear() ? 1 : 0;
  const uint32_t addr = ctx->gpr[q.s] + simm_of(q.insn);
  if (!switches) return store_fast::kNoOff;
  if (q.selector == 0x2B) {
    if ((addr & 3) || ctx->write32 != bus_write32) return store_fast::kNoOff;
    return store_fast::plain_address_offset<4>(addr, pc);
  }
  if (q.selector == 0x29) {
    if ((addr & 1) || ctx->write16 != bus_write16) return store_fast::kNoOff;
    return store_fast::plain_address_offset<2>(addr, pc);
  }
  if (ctx->write8 != bus_write8) return store_fast::kNoOff;
  return store_fast::plain_address_offset<1>(addr, pc);
}

// The store itself, after its load-delay step: as the step's SB, SH or SW makes it.
[[gnu::always_inline]] inline void group_store(const CpuContext* ctx, const DecodedOp& q, uint32_t pc, uint32_t off) {
  const uint32_t v = ctx->gpr[q.d];
  guest_store_pc = pc;
  if (q.selector == 0x2B) store_fast::plain_write<4>(off, v);
  else if (q.selector == 0x29) store_fast::plain_write<2>(off, v & 0xFFFF);
  else store_fast::plain_write<1>(off, v & 0xFF);
}

// Runs the plain ops and stores of b from op k on as a group, at most `most` of them (op k's word
// already compared with memory), and returns how many ran; 0 when they may not run so now (op k
// is then stepped as usual). A changed word, or a store that would not take the plain-RAM path,
// ends the group before it.
inline uint32_t block_plain_run(CpuContext* ctx, const DecodedBlock& b, uint32_t k, uint32_t most) {
  uint32_t n = b.ops[k].run;
  if (n > most) n = most;
  if ((g_interp.soft_load.active | interp_ws_sites_active | interp_pgxp_enabled | memory_hook_count |
       (g_fetch_epoch ^ b.epoch)) != 0 ||
      !batch_takes(n)) [[unlikely]]
    return 0;
  const uint32_t pc0 = b.pc + 4 * k;
  uint32_t off = 0;
  int switches = -1;
  if (b.ops[k].kind == kNotPlain) {
    off = group_store_offset(ctx, b.ops[k], pc0, switches);
    if (off == store_fast::kNoOff) return 0;
  }
  uint32_t* const r = ctx->gpr;
  uint8_t* const cd = ctx->ld_countdown;
  uint32_t charged = 0;
  // The first op retires a load issued just before it (the whole load-delay step); no load is
  // pending after it, so each later op only consumes the slot and clears its registers, and the
  // retirement's last stores (the no-register slot, the previous load) are made once at the end.
  const DecodedOp& o = b.ops[k];
  const uint32_t i0 = ctx->ld_index;
  if (cd[i0]) --cd[i0];
  else ++charged;
  const uint32_t p = ctx->ld_pending;
  cd[o.reg[0] ? o.reg[0] : p] = 0;
  cd[o.reg[1] ? o.reg[1] : p] = 0;
  cd[o.reg[2] ? o.reg[2] : p] = 0;
  cd[p] = (uint8_t)ctx->ld_latency;
  ctx->ld_prev = (uint8_t)p;
  const uint32_t i = i0 | (p & 31);
  ctx->ld_index = (uint8_t)i;
  ctx->ld_pending = kNoLoadReg;
  if (o.kind != kNotPlain) plain_exec(r, o);
  else group_store(ctx, o, pc0, off);
  uint32_t j = 1;
  for (; j < n; ++j) {
    const DecodedOp& q = b.ops[k + j];
    if (b.code[k + j] != q.insn) [[unlikely]] break;
    if (q.kind == kNotPlain) {
      off = group_store_offset(ctx, q, pc0 + 4 * j, switches);
      if (off == store_fast::kNoOff) [[unlikely]] break;
    }
    if (cd[i]) --cd[i];
    else ++charged;
    cd[q.clear[0]] = 0;
    cd[q.clear[1]] = 0;
    cd[q.clear[2]] = 0;
    if (q.kind != kNotPlain) plain_exec(r, q);
    else group_store(ctx, q, pc0 + 4 * j, off);
  }
  if (j > 1) {
    cd[kNoLoadReg] = (uint8_t)ctx->ld_latency;
    ctx->ld_prev = kNoLoadReg;
  }
  batch_add(charged);
  return j;
}

}  // namespace interp_x
