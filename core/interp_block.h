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
// A group's load-delay steps depend on its entry state and its ops alone: made once for a block's
// run from a given state, they are kept with the block (GroupMemo) and a group entering the block
// in that state runs its ops without them (see main_group_ops).
//
// Exactness: an op runs from the block only while its word still equals the word in memory (each
// op compares before it runs, so stores, DMA and loads into code are seen at the next op; a group
// of the run's main instance compares the words of its ops when it starts, since nothing it runs
// can write them, and a block once in each group it carries on into). The
// executed-word marks and instruction-cache tags of the whole block are checked when it is
// entered: every word marked and every tag a hit, or the entry steps instead. They stay so until
// g_fetch_epoch moves; from then on each op does the step's marking and tag work itself.
//
// This file owns the blocks (their ops, links, memo record and the table), their entry, and the
// pieces every group is made of (the batch's room, the plain-RAM stores and loads, the word
// compare, the closing branch, the load-delay steps of GroupDelay). The group runner's forms are
// in core/interp_group_run.h, the memo's test and run pieces in core/interp_group_memo.h, and the
// device-page reads a group makes itself in core/interp_group_io.h.
//
// IMPORTANT: main thread only.
#pragma once

#include <cstdint>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "clock/cost.h"
#include "clock/timers.h"
#include "core/interp_exec.h"
#include "core/interp_io_load.h"

namespace interp_x {

constexpr uint32_t kBlockMaxOps = 32;
constexpr uint32_t kBlockSlots = 4096;
constexpr uint32_t kNoBlockPc = 1;  // never a block start: blocks start at aligned addresses

struct DecodedBlock;

// What a transfer out of a block's closing branch or jump found about its target, kept for the
// next transfer there: no native overlay function and no translated game entry at the target
// (which is no re-entry counter address either), the block that starts there, and that block's
// op count when the page cache holding a must-interpret verdict lets its per-step rules rest but
// for the run's return address and the instruction guard (block_link_quiet), else 0. It holds
// while g_exec_rules_gen stays as it was when it was made (every block build moves it too).
struct BlockLink {
  uint32_t target;  // kNoBlockPc: none
  uint32_t gen;
  DecodedBlock* next;
  uint32_t quiet;
  // The group (its serial number, never 0) in which a group carrying on through this link last
  // found the target to be interpreted (see the fallback run).
  uint64_t interpreted_in;
};

// What a group of the run's main instance that runs ops [0, n) of a block from one load-delay
// state leaves: the countdown steps and charges of a group depend on that state and the ops alone
// (group_account makes them without the ops). A group that starts at the block's first op in the
// same state with the same n runs the ops without their countdown steps and charges their sum
// (see main_group_ops); it is made again when a group starts there in another state.
struct GroupMemo {
  uint8_t n;       // the ops it covers; 0: none made
  uint8_t i_in, p_in;
  // After the ops: ld_index, ld_pending and ld_prev; whether slot 32's countdown was written and
  // with what; the group's slot-32 flag set (1), cleared (2) or left (0).
  uint8_t i_out, p_out, prev_out, cd32_written, cd32;
  uint8_t slot32;
  // Made in a state with no countdown running and no load waiting, in which ld_index is read by
  // nothing (it only names a countdown at 0): it stands for every ld_index then, and leaves it as
  // it was when i_pass is set (no load among the ops), else at i_out.
  uint8_t i_any, i_pass;
  uint8_t out_clean;  // it leaves no countdown running and no load waiting
  uint16_t need0;   // the room the ops up to the first fold (or all) need (see group_account)
  uint32_t lat_in, lat_out;
  uint32_t charged_out;  // the cycles after the last fold
  uint16_t builds;
  // Per op at a fold (a multiply or divide start, a move from HI or LO): the cycles the batch
  // holds with the op's own, and the room the ops after it up to the next fold need.
  uint16_t fold[kBlockMaxOps];
  uint16_t need_after[kBlockMaxOps];
  // Per op (and the delay slot): the cycles the batch holds since the group's start or its last
  // fold up to the op's own cycle (a load's: its slot's cycle, before its latency), the clock a
  // store gives the write queue and a load meets it at (core/write_queue.h).
  uint16_t at[kBlockMaxOps + 1];
  alignas(16) uint8_t cd_in[32];
  alignas(16) uint8_t cd_out[32];
  // Per store of the block (and its delay slot): the address >> 12 of a page its inline path
  // found plain RAM without code (nor the fixed word) when g_code_pages_gen was store_gen, else
  // ~0u. Apart from the load-delay state: kept while the block is.
  uint32_t store_gen;
  uint32_t store_page[kBlockMaxOps + 1];
};

struct DecodedBlock {
  uint32_t pc;        // guest address of the first op; kNoBlockPc when free
  uint32_t count;     // ops; 0: the word at pc is not run from a block
  uint32_t epoch;     // g_fetch_epoch at the last check that found every mark and tag in place
  uint32_t checked;   // epoch is meaningful
  const uint32_t* code;  // the words in host memory (main RAM or the boot ROM)
  uint32_t ram_mask;     // g_mem.ram_mask when code was taken
  // Some op is made by the groups as a device-page read (DecodedOp::io): a group entered here runs
  // the main instance's form with such reads (see main_group_ops).
  uint8_t io;
  const DecodedOp* slot; // &ops[count]: the delay slot of the closing branch or jump, or null
  // The transfers out of the block: [1] to fall (the address after the closing branch's delay
  // slot), [0] to any other.
  BlockLink links[2];
  uint32_t fall;
  // The target of the closing branch or jump when it is taken (its group kGroupBranch).
  uint32_t target;
  DecodedOp ops[kBlockMaxOps + 1];
  // ops[k].insn for every op and the slot, side by side, for the compare at a group's start (and
  // three words more that the compare reads and masks off).
  uint32_t words[kBlockMaxOps + 4];
  // The group (its serial number, never 0) in which the words of ops [0, same_n) and, when that
  // range ends with the closing branch, of its delay slot were last found equal to memory by a
  // group of the run's main instance (see main_group_ops).
  uint32_t same_n;
  uint64_t same_in;
  GroupMemo memo;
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

// b (decoded, with ops) when its marks and tags are in place, with the switches block_ready
// tests known to be off.
inline DecodedBlock* block_marks_ready(DecodedBlock& b) {
  if (b.checked && b.epoch == g_fetch_epoch) [[likely]] return &b;
  return block_check(b) ? &b : nullptr;
}

// b (decoded, with ops) when it may run now, else null.
inline DecodedBlock* block_ready(DecodedBlock& b) {
  // Switches under which every step does its own work: the probe, mod instruction hooks,
  // immediate substitution, draw-distance clamps, charging other than plain batching (clock
  // ratio, conservative mode, a block counter); the cache switch not read yet.
  if ((sched_probe_flag | memory_hook_count | mod_immediate_active |
       draw_distance_active | (g_cycle_scale.factor ^ 0x10000u) | g_sched.conservative |
       g_sched.in_catch_up) != 0 ||
      g_sched.block_counter != nullptr || g_icache_switch < 0) [[unlikely]]
    return nullptr;
  return block_marks_ready(b);
}

// The block that starts at pc when it may run now, or null (the word at pc is then stepped).
inline DecodedBlock* block_enter(uint32_t pc) {
  if (g_blocks_switch <= 0) [[unlikely]] {
    if (g_blocks_switch == 0 || !blocks_switch_read()) return nullptr;
  }
  DecodedBlock& b = g_blocks[(pc >> 2) & (kBlockSlots - 1)];
  if (b.pc != pc || b.ram_mask != g_mem.ram_mask) [[unlikely]] block_build(b, pc);
  if (b.count == 0) return nullptr;
  return block_ready(b);
}

// ---- groups: plain ALU ops, plain-RAM stores, RAM loads, multiply/divide ---------------------
// The shifts, the register and immediate ALU and set-on-less-than instructions and LUI: with the
// widescreen sites, point precision and the software load slot off they read and write only
// general registers, charge one cycle (none in a load's shadow) and take the load-delay step. SB,
// SH and SW (with the mod address hooks off too) charge and step the same way, and when the store
// is aligned and takes the inline plain-RAM path of the bus's own callback (core/store_fast.h) it
// only writes RAM outside every page with executed code and counts the store: nothing in it reads
// the clock or changes code. LB, LBU, LH, LHU and LW that read main RAM inline retire the load in flight
// and issue their own as the step's fast load does (one into a register in the kernel area only
// when the value it reads is the register's already: the software load slot defers any other);
// LW, LH and LHU of GPUSTAT or a root counter's count or target are made as the step's slow load
// makes them while the clock stays in the scheduler's quiet window (core/interp_io_load.h), the
// batch folded before the read as that load's handler folds it. MULT, MULTU, DIV and DIVU, MFHI and MFLO fold the
// batch into the clock as the step does (the fold reads the clock: the group's cycles so far go in
// first) and MTHI and MTLO only move a register.
//
// A straight run of two or more of these ops inside a block runs as a group (a single one is
// stepped): the load-delay state is kept in locals and stored once at the end, and the cycles are
// added to the open batch once at the end (or at a fold). That is exact while every single charge
// would have taken the batch's fast path (no flush, no event check), so an op whose charge
// no longer fits the batch's room ends the group before it, as does a fold or a wait that would
// reach the next deadline; a store or load that would take the bus (or raise an address error)
// ends the group before it too, and the step runs it.

// The kind of a plain op (kPlainNone when it writes r0), kNotPlain for every other word.
uint8_t plain_kind(uint32_t insn);
// The same without the r0 case.
uint8_t plain_kind_of(uint32_t insn);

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

// store_fast::plain_address_offset for a store of a group: the card event store site is never one
// (decode_op), and the cache-isolation bit was found clear with the switches (no MTC0 runs in a
// group).
template <unsigned W>
[[gnu::always_inline]] inline uint32_t group_address_offset(uint32_t addr) {
  if (addr > 0xBFFFFFFFu || (addr & 0x1F800000) != 0) return store_fast::kNoOff;
  const uint32_t off = addr & 0x1FFFFFFF & g_mem.ram_mask;
  const uint32_t page = off >> 12;
  const uint32_t marks =
      (g_mem.executed_pages[page >> 5] | g_mem.overlay_code_pages[page >> 5]) >> (page & 31);
  if ((off <= 0xFFFF) | (marks & 1) | (off > kRamBacking - W) | (W == 4 && off == store_fast::kFixedWordOff))
      [[unlikely]]
    return store_fast::kNoOff;
  return off;
}

// A store of a group (kind kNotPlain, selector SB, SH or SW) at pc: the RAM offset the step's
// store would write inline (aligned, the bus's own callback, store_fast::plain_offset), else
// store_fast::kNoOff. switches: store_fast::plain_switches_clear() as of the group's first store
// (-1: none yet), which nothing in a group changes.
[[gnu::always_inline]] inline uint32_t group_store_offset(const CpuContext* ctx, const uint32_t* r, const DecodedOp& q,
                                                          uint32_t pc, int& switches) {
  if (switches < 0) switches = store_fast::plain_switches_clear() ? 1 : 0;
  const uint32_t addr = r[q.s] + simm_of(q.insn);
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

// Whether the stores of a group of the run's main instance may write RAM inline: the switches of
// store_fast::plain_switches_clear() and the cache-isolation bit clear, and the bus's own store
// callbacks in the context (read at the group's first store: nothing in a group changes them).
[[gnu::always_inline]] inline int main_store_switches(const CpuContext* ctx) {
  const uint32_t* sr = g_mem.status_register_ref;
  return store_fast::plain_switches_clear() && !(sr && (*sr & 0x10000)) && ctx->write8 == bus_write8 &&
                 ctx->write16 == bus_write16 && ctx->write32 == bus_write32
             ? 1
             : 0;
}

// group_store_offset for a group of the run's main instance: the RAM offset the step's store
// would write inline (aligned, the bus's own callback, store_fast::plain_offset), else
// store_fast::kNoOff. switches: main_store_switches as of the group's first store (-1: none yet).
template <unsigned W>
[[gnu::always_inline]] inline uint32_t main_store_offset(const CpuContext* ctx, const uint32_t* r, const DecodedOp& q,
                                                          int& switches) {
  if (switches < 0) switches = main_store_switches(ctx);
  const uint32_t addr = r[q.s] + simm_of(q.insn);
  if (!switches || (addr & (W - 1))) return store_fast::kNoOff;
  return group_address_offset<W>(addr);
}
[[gnu::always_inline]] inline uint32_t main_store_offset(const CpuContext* ctx, const uint32_t* r, const DecodedOp& q,
                                                          int& switches) {
  if (q.selector == 0x2B) return main_store_offset<4>(ctx, r, q, switches);
  if (q.selector == 0x29) return main_store_offset<2>(ctx, r, q, switches);
  return main_store_offset<1>(ctx, r, q, switches);
}

// The store itself, after its load-delay step: as the step's SB, SH or SW makes it.
[[gnu::always_inline]] inline void group_store(const uint32_t* r, const DecodedOp& q, uint32_t pc, uint32_t off) {
  const uint32_t v = r[q.d];
  guest_store_pc = pc;
  if (q.selector == 0x2B) store_fast::plain_write<4>(off, v);
  else if (q.selector == 0x29) store_fast::plain_write<2>(off, v & 0xFFFF);
  else store_fast::plain_write<1>(off, v & 0xFF);
}

// The cycles that charges made one after another now can add in all while each takes a fast path
// of the block charge (cycles_charge_in_block, then cycles_charge: no flush, no event check); 0
// when plain batching is not in force or the next charge would flush.
// kSwitchesKnown: the caller has just found plain batching in force (block_enter's test).
template <bool kSwitchesKnown = false>
inline uint32_t batch_room() {
  if (!kSwitchesKnown &&
      (((g_cycle_scale.factor ^ 0x10000u) | g_sched.conservative | sched_probe_flag | g_sched.in_catch_up) != 0 ||
       g_sched.block_counter != nullptr)) [[unlikely]]
    return 0;
  const uint32_t pending = g_sched.pending;
  if (guest_call_depth > 0) return 0xFFFFFFFFu - pending;
  if (pending != 0) return g_sched.pending_limit > pending ? g_sched.pending_limit - 1 - pending : 0;
  // The first charge opens a batch with limit 64.
  return g_sched.deadline > g_sched.base && g_sched.deadline - g_sched.base > 63 ? 63 : 0;
}

// A load of b that read other than main RAM inline is stepped from then on (it reads I/O or the
// scratchpad, or its address came out misaligned): the runs before it end at it.
inline void group_drop_load(DecodedBlock& b, uint32_t k) {
  b.ops[k].group = kGroupNone;
  b.ops[k].xop = kXRunEnd;
  b.ops[k].io = 0;
  b.ops[k].run = 0;
  b.memo.n = 0;
  for (uint32_t m = k; m-- > 0 && b.ops[m].run != 0;) b.ops[m].run = (uint8_t)(1 + b.ops[m + 1].run);
}

// A bit for every register (0 to 31) whose countdown is nonzero.
[[gnu::always_inline]] inline uint32_t running_countdowns(const uint8_t* cd) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cd));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cd + 16));
  const uint32_t z = (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(lo, zero)) |
                     ((uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(hi, zero)) << 16);
  return ~z;
#else
  uint32_t m = 0;
  for (uint32_t r = 0; r < 32; ++r) m |= (cd[r] != 0 ? 1u : 0u) << r;
  return m;
#endif
}

// The first op of b in [from, to) whose word in memory is not the decoded word, else to; when
// to reaches the closing branch (b.count), the delay slot's word is compared too and a changed
// slot answers the branch's index (a group does not run the branch then: the step runs both).
[[gnu::always_inline]] inline uint32_t block_same_words(const DecodedBlock& b, uint32_t from, uint32_t to) {
  const uint32_t end = to + (to == b.count && b.slot != nullptr ? 1 : 0);
  uint32_t m = from;
  const uint32_t* const code = b.code;
#if defined(__SSE2__)
  // Four words at a time; past `end` the compare is masked off. A read of four words from m stays
  // in the block's page (every word of a block lies in one) unless m is among its last three
  // words, where the words left are compared one by one.
  for (;;) {
    const uint32_t left = end - m;
    if (left < 4 && ((b.pc + 4 * m) & 0xFFF) > 0xFF0) [[unlikely]] {
      while (m < end && code[m] == b.words[m]) ++m;
      break;
    }
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(code + m));
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.words + m));
    const uint32_t eq = (uint32_t)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(c, w)));
    const uint32_t differ = ~eq & (left >= 4 ? 0xFu : (1u << left) - 1);
    if (differ != 0) {
      m += (uint32_t)__builtin_ctz(differ);
      break;
    }
    if (left <= 4) {
      m = end;
      break;
    }
    m += 4;
  }
#else
  while (m < end && code[m] == b.words[m]) ++m;
#endif
  if (m >= to) return m == end ? to : to - 1;
  return m;
}

// Whether a group's loads may read main RAM inline, as the step's load would: read at the group's
// first load (nothing in a group changes it).
[[gnu::always_inline]] inline bool group_loads_inline() {
  return g_load_delay_state > 0 && (lockstep_sandbox | frame_record_armed) == 0 && dma_depth < 1 &&
         (lockstep_state | data_shard_capture_active) == 0 && slow_load_poll_proof_known() == 0;
}

// A group load's value from main RAM at offset a (g: its group, LB to LW), sign- or zero-extended.
[[gnu::always_inline]] inline uint32_t group_ram_read(uint32_t g, uint32_t a) {
  uint32_t v;
  switch (g) {
    case kGroupLoadB: v = (uint32_t)(int32_t)(int8_t)g_mem.ram[a]; break;
    case kGroupLoadBu: v = g_mem.ram[a]; break;
    case kGroupLoadH: {
      uint16_t h;
      std::memcpy(&h, g_mem.ram + a, 2);
      v = (uint32_t)(int32_t)(int16_t)h;
      break;
    }
    case kGroupLoadHu: {
      uint16_t h;
      std::memcpy(&h, g_mem.ram + a, 2);
      v = h;
      break;
    }
    default: std::memcpy(&v, g_mem.ram + a, 4); break;
  }
  return v;
}

// A group load q (group g) of the run's main instance as it reads main RAM inline: 0 with the value
// in v and its RAM offset in a; 1 when the group's loads may not read inline (loads: group_loads_inline() as of the
// group's first load, -1 until then) or when it is a kernel-area load that would change its
// register (the software load slot defers it: the step runs it); 2 when its address is off main
// RAM or misaligned (it is then dropped from the groups).
[[gnu::always_inline]] inline int group_load_value(const uint32_t* r, const DecodedOp& q, uint32_t g, int& loads,
                                                   uint32_t& v, uint32_t& a) {
  if (loads < 0) loads = group_loads_inline() ? 1 : 0;
  const uint32_t addr = r[q.s] + simm_of(q.insn);
  if (!loads) [[unlikely]] return 1;
  if ((addr & (0x1F800000u | q.align)) != 0 || addr >= 0xC0000000u) [[unlikely]] return 2;
  a = addr & g_mem.ram_mask;
  v = group_ram_read(g, a);
  // (one that leaves its register as it is has nothing to defer: no deferred load is waiting in
  // a group)
  if (q.defers && v != r[q.d]) [[unlikely]] return 1;
  return 0;
}

// The charge room of a group's ops after a multiply, divide or HI/LO move folded the batch: the
// switches batch_room tests cannot change in a group, so only the deadline is looked at.
[[gnu::always_inline]] inline uint32_t group_room_after_fold() {
  // (the clock is far from wrapping: base + 63 cannot overflow)
  return guest_call_depth > 0 ? 0xFFFFFFFFu : g_sched.deadline > g_sched.base + 63 ? 63 : 0;
}

// The target of a group's closing branch or jump (word w) at pc, when it is taken.
[[gnu::always_inline]] inline uint32_t branch_target(uint32_t w, uint32_t pc) {
  return op_of(w) == 0x02 ? ((pc + 4) & 0xF0000000u) | (target_of(w) << 2) : pc + 4 + (simm_of(w) << 2);
}

// Whether a group's closing branch or jump q (word w) is taken.
[[gnu::always_inline]] inline int group_branch_taken(const uint32_t* r, const DecodedOp& q, uint32_t w) {
  switch (op_of(w)) {
    case 0x02: return 1;
    case 0x04: return r[q.s] == r[q.d];  // d: the rt field
    case 0x05: return r[q.s] != r[q.d];
    case 0x06: return (int32_t)r[q.s] <= 0;
    case 0x07: return (int32_t)r[q.s] > 0;
    default: return (rt_of(w) & 1) ? (int32_t)r[q.s] >= 0 : (int32_t)r[q.s] < 0;  // REGIMM
  }
}

// A group's closing branch or jump q (word w) at pc: whether it is taken, and its target.
[[gnu::always_inline]] inline int group_branch(const uint32_t* r, const DecodedOp& q, uint32_t w, uint32_t pc,
                                               uint32_t& target) {
  target = branch_target(w, pc);
  return group_branch_taken(r, q, w);
}

// The load-delay state of a group in the caller's locals (as the step keeps it in the context)
// and the countdown step every op of a group makes on it. live: a bit for every register whose
// countdown may be nonzero (every one that is, and some that ran down). Every countdown write of
// the group keeps it so. hot: live without bit 0, and bit 0 set while a load is waiting to retire
// or the countdown the next op consumes may run. An op none of whose mask bits is hot has every
// countdown it would clear at zero already (slot 32's is stored at the end) and is charged its
// cycle: that is its whole countdown step.
struct GroupDelay {
  uint8_t* __restrict cd;
  uint32_t &i, &p, &lat, &prev, &charged, &live, &hot;
  bool& slot32;
  [[gnu::always_inline]] void rehot() { hot = (live & ~1u) | (p != kNoLoadReg ? 1u : 0u) | ((live >> i) & 1u); }
  // A countdown slot just written with a value that may be nonzero (slot 32 has no bit).
  [[gnu::always_inline]] void set_live(uint32_t reg) { live |= (uint32_t)((1ull << reg) & 0xFFFFFFFFull); }
  // The step's operand step (operand_hook_listed) on the locals.
  [[gnu::always_inline]] void operand_step(const DecodedOp& q) {
    if ((q.mask & hot) == 0) [[likely]] {
      ++charged;
      slot32 = true;
      prev = kNoLoadReg;
      return;
    }
    if (cd[i]) {
      if (--cd[i] == 0) live &= ~(1u << i);
    } else {
      ++charged;
    }
    live &= ~(q.mask & ~1u);
    if (p == kNoLoadReg) {
      cd[q.clear[0]] = 0;
      cd[q.clear[1]] = 0;
      cd[q.clear[2]] = 0;
      slot32 = true;
      prev = kNoLoadReg;
    } else {
      cd[q.reg[0] ? q.reg[0] : p] = 0;
      cd[q.reg[1] ? q.reg[1] : p] = 0;
      cd[q.reg[2] ? q.reg[2] : p] = 0;
      cd[p] = (uint8_t)lat;
      live |= 1u << (p & 31);
      prev = p;
      i |= p & 31;
      p = kNoLoadReg;
    }
    hot = (live & ~1u) | ((live >> i) & 1u);  // rehot with no load waiting
  }
  // A group's closing branch or jump q at pc with its delay slot (a plain op, or a store whose
  // offset off the caller found), as the step's take_branch and delay_slot run them: both
  // operand steps, the branch record, the slot, and the next pc.
  [[gnu::always_inline]] void close_branch(CpuContext* ctx, uint32_t* r, const DecodedOp& q, const DecodedOp& slot,
                                           bool slot_plain, uint32_t pc, uint32_t off) {
    operand_step(q);
    uint32_t target;
    const int taken = group_branch(r, q, q.insn, pc, target);
    g_slot.target = target;
    g_slot.taken = (uint32_t)taken;
    operand_step(slot);
    if (slot_plain) plain_exec(r, slot);
    else group_store(r, slot, pc + 4, off);
    ctx->pc = taken ? target : pc + 8;
  }
  // MTHI or MTLO (q, group g).
  [[gnu::always_inline]] void move_to_hilo(CpuContext* ctx, const uint32_t* r, const DecodedOp& q, uint32_t g) {
    operand_step(q);
    if (g == kGroupMthi) ctx->hi = r[q.s];
    else ctx->lo = r[q.s];
  }
  // A group load q (group g) with qq and same as its charge found them: load_slot_retire (the byte
  // loads name their source without r0, the others with it), then fast_load_account's new load up
  // to its register, which the caller sets pending.
  [[gnu::always_inline]] void load_step(const DecodedOp& q, uint32_t g, uint32_t qq, bool same) {
    if (cd[i]) {
      if (--cd[i] == 0) live &= ~(1u << i);
    }
    if (q.s != 0 || g >= kGroupLoadH) {
      cd[q.s] = 0;
      live &= ~(1u << q.s);
    }
    cd[qq] = (uint8_t)lat;
    set_live(qq);
    if (qq == kNoLoadReg) slot32 = false;
    prev = qq;
    const uint32_t cleared = same ? i : (i | (p & 31));
    cd[cleared] = 0;
    live &= ~(1u << cleared);
    i = 0;
    lat = 5;
  }
  // A multiply or divide start, or a move from HI or LO (q, group g), with the fold of the batch
  // into the clock it makes: false, with nothing done, when its charge does not fit in room or the
  // clock would reach the next deadline first.
  [[gnu::always_inline]] bool muldiv_step(CpuContext* ctx, uint32_t* r, const DecodedOp& q, uint32_t g,
                                          uint32_t room) {
    const uint32_t c = cd[i] ? 0 : 1;
    if (charged + c > room || !fold_ok(c)) [[unlikely]] return false;
    if (g >= kGroupMfhi) {
      const uint64_t now = g_sched.base + g_sched.pending + charged + c;
      const uint64_t ready = ctx->muldiv_ready_cycle;
      const uint64_t stall = ready > now ? ready - now : 0;
      if (stall > 1 && now + stall >= g_sched.deadline) [[unlikely]] return false;
      operand_step(q);
      fold();
      if (stall == 1) {
        ctx->muldiv_ready_cycle = now;  // ready by the time the move issues
      } else if (stall > 1) {
        cd[i] = stall >= cd[i] ? 0 : uint8_t(cd[i] - stall);
        g_sched.base += stall;
      }
      if (q.d) r[q.d] = g == kGroupMfhi ? ctx->hi : ctx->lo;
    } else {
      operand_step(q);
      const uint32_t latency = muldiv_exec(ctx, 0x18 + (g - kGroupMult), r[q.s], r[q.t]);
      fold();
      ctx->muldiv_ready_cycle = g_sched.base + latency;
    }
    return true;
  }
  // sched_fold_inline with the group's cycles so far: false, with nothing done, when the clock
  // would reach the next deadline (the fold would run the events) after `extra` more cycles.
  [[gnu::always_inline]] bool fold_ok(uint32_t extra) const {
    return g_sched.base + g_sched.pending + charged + extra < g_sched.deadline;
  }
  [[gnu::always_inline]] void fold() {
    g_sched.base += (uint64_t)g_sched.pending + charged;
    g_sched.pending = 0;
    g_sched.pending_limit = 0;
    charged = 0;
  }
};

}  // namespace interp_x
