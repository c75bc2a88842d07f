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

// Forgets the pages m's stores found (out of line).
void memo_store_pages_reset(GroupMemo& m);

// main_store_offset for a store q of width W of a block with memo m, which keeps the page the
// store's last address lay in while no page gains a code mark.
template <unsigned W>
[[gnu::always_inline]] inline uint32_t memo_store_offset(const CpuContext* ctx, const uint32_t* r, const DecodedOp& q,
                                                         int& switches, GroupMemo& m) {
  const uint32_t addr = r[q.s] + simm_of(q.insn);
  if (switches > 0 && !(addr & (W - 1)) && m.store_page[q.index] == addr >> 12 &&
      m.store_gen == g_code_pages_gen) [[likely]]
    return addr & 0x1FFFFFFF & g_mem.ram_mask;
  const uint32_t off = main_store_offset<W>(ctx, r, q, switches);
  if (off != store_fast::kNoOff && (off >> 12) != (store_fast::kFixedWordOff >> 12)) {
    if (m.store_gen != g_code_pages_gen) memo_store_pages_reset(m);
    m.store_page[q.index] = addr >> 12;
  }
  return off;
}

// A store q of width W of a memo run of the block at pcb, as group_store makes it, with its word
// put in the write queue: false, with nothing done, when it may not write RAM inline.
template <unsigned W>
[[gnu::always_inline]] inline bool memo_store(const CpuContext* ctx, const uint32_t* r, const DecodedOp& q,
                                              int& switches, GroupMemo& m, uint32_t pcb) {
  const uint32_t off = memo_store_offset<W>(ctx, r, q, switches, m);
  if (off == store_fast::kNoOff) [[unlikely]] return false;
  guest_store_pc = pcb + 4 * q.index;
  store_fast::plain_write<W>(off, W == 4 ? r[q.d] : r[q.d] & ((1u << (8 * W)) - 1));
  write_queue_put(off, g_sched.base + g_sched.pending + m.at[q.index]);
  return true;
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

// Runs the ops of b from op k on as a group, at most `most` of them (op k's word already compared
// with memory), and returns how many ran; 0 when they may not run so now (op k is then stepped as
// usual). A changed word, or an op that may not run in the group now (see above), ends the group
// before it. Op 0 only right after block_enter returned b, with nothing run in between.
// A load of b that read other than main RAM inline is stepped from then on (it reads I/O or the
// scratchpad, or its address came out misaligned): the runs before it end at it.
inline void group_drop_load(DecodedBlock& b, uint32_t k) {
  b.ops[k].group = kGroupNone;
  b.ops[k].xop = kXGroup + kGroupNone;
  b.ops[k].io = 0;
  b.ops[k].run = 0;
  b.memo.n = 0;
  for (uint32_t m = k; m-- > 0 && b.ops[m].run != 0;) b.ops[m].run = (uint8_t)(1 + b.ops[m + 1].run);
}

// A load of b that read a device register a group reads itself (core/interp_io_load.h), charged
// latency lat there, is made by the groups from then on as such a read; the memo made with its
// old charge is given up.
inline void group_mark_io(DecodedBlock& b, uint32_t k, uint32_t lat) {
  b.io = 1;
  b.ops[k].io = (uint8_t)lat;
  b.ops[k].xop = b.ops[k].group == kGroupLoadW ? kXIoLoadW : b.ops[k].group == kGroupLoadH ? kXIoLoadH : kXIoLoadHu;
  b.memo.n = 0;
}

// A load of b (op k) off main RAM before which a group of the form without device-page reads
// ended: dropped from the groups, marked as a device-page read (see group_mark_io) or left for the
// step, as that form's group finds it.
inline void group_load_left(const CpuContext* ctx, DecodedBlock& b, uint32_t k) {
  const DecodedOp& q = b.ops[k];
  BusIoReader rd = nullptr;
  int ok = -1;
  const int lat = q.defers ? 0 : io_group_reader(q.group, ctx->gpr[q.s] + simm_of(q.insn), rd, ok);
  if (lat == 0) group_drop_load(b, k);
  else if (lat > 0 && (uint32_t)lat != q.io) group_mark_io(b, k, (uint32_t)lat);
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

// A group's closing branch or jump q (word w) at pc: whether it is taken, and its target.
[[gnu::always_inline]] inline int group_branch(const uint32_t* r, const DecodedOp& q, uint32_t w, uint32_t pc,
                                               uint32_t& target) {
  target = pc + 4 + (simm_of(w) << 2);
  switch (op_of(w)) {
    case 0x02:
      target = ((pc + 4) & 0xF0000000u) | (target_of(w) << 2);
      return 1;
    case 0x04: return r[q.s] == r[q.d];  // d: the rt field
    case 0x05: return r[q.s] != r[q.d];
    case 0x06: return (int32_t)r[q.s] <= 0;
    case 0x07: return (int32_t)r[q.s] > 0;
    default: return (rt_of(w) & 1) ? (int32_t)r[q.s] >= 0 : (int32_t)r[q.s] < 0;  // REGIMM
  }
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

// GroupDelay's locals by value.
struct GroupState {
  uint32_t i, p, lat, prev, charged, live, hot;
  bool slot32;
};

// The countdown steps and charges a group of the main instance makes over ops [0, m) of b (every
// one of them run in the group), on cd and s; a fold only sets the charge back to 0 (the clock is
// not touched). live and hot are found from cd first. memo: when not null, its folds' charges and
// the rooms the ops need are filled in. False when a memo cannot stand for these steps (a move
// from HI or LO in a load's shadow, a closing branch without a slot a group runs, an op that is
// no group op).
bool group_account(const DecodedBlock& b, uint32_t m, uint8_t* cd, GroupState& s, GroupMemo* memo);
// b's memo is not for a group of ops [0, end) in this state: made for it when it may be (out of
// line). True when it now is.
bool block_memo_miss(DecodedBlock& b, uint32_t end, const uint8_t* cd, uint32_t i, uint32_t p, uint32_t lat);

// Whether b's memo stands for a group of its ops [0, end) from this state (see GroupMemo).
[[gnu::always_inline]] inline bool block_memo_ready(DecodedBlock& b, uint32_t end, const uint8_t* cd, uint32_t i,
                                                    uint32_t p, uint32_t lat) {
  const GroupMemo& m = b.memo;
  bool same = m.n == end && (m.i_in == i || m.i_any) && m.p_in == p && m.lat_in == lat;
#if defined(__SSE2__)
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cd));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cd + 16));
  const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(m.cd_in));
  const __m128i y = _mm_load_si128(reinterpret_cast<const __m128i*>(m.cd_in + 16));
  same &= _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, x), _mm_cmpeq_epi8(c, y))) == 0xFFFF;
#else
  same &= std::memcmp(cd, m.cd_in, 32) == 0;
#endif
  if (same) [[likely]] return true;
  return block_memo_miss(b, end, cd, i, p, lat);
}

// The load-delay state and the batch's cycles a memo run leaves, into the group's locals.
[[gnu::always_inline]] inline void memo_apply(const GroupMemo& m, uint8_t* cd, uint32_t& i, uint32_t& p, uint32_t& lat,
                                              uint32_t& prev, uint32_t& charged, bool& slot32) {
  if (!m.i_pass) i = m.i_out;
  p = m.p_out;
  lat = m.lat_out;
  prev = m.prev_out;
  std::memcpy(cd, m.cd_out, 32);
  if (m.cd32_written) cd[kNoLoadReg] = m.cd32;
  if (m.slot32) slot32 = m.slot32 == 1;
  charged = m.charged_out;
}

// The ops of a group (block_plain_run below), n at most, in a batch with room cycles left. Nothing
// in a group writes the decoded ops, and it writes the registers and countdowns through r and cd
// alone: restrict spares the reloads every byte store would otherwise force. The words in memory
// are read through a plain pointer, so that a store reaching them is seen at the next op as before.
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
  ctx->ld_index = (uint8_t)i;
  ctx->ld_pending = (uint8_t)p;
  ctx->ld_latency = lat;
  ctx->ld_prev = (uint8_t)prev;
  if (slot32) cd[kNoLoadReg] = (uint8_t)lat;
  batch_add(charged);
  return j;
}

// group_ops for the run's main instance (block_plain_run's kBound): the same ops with the same
// results and the same rules for ending a group, with the words of the ops compared at the group's
// start (below) and the room tested by a bound, and with the carry made. drop: 1 + the index in the block of a load to be dropped from the groups
// (0: none), which the caller drops.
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
template <bool kIo, class Carry>
[[gnu::always_inline]] inline uint32_t main_group_ops(CpuContext* ctx, DecodedBlock*& last, uint32_t k, uint32_t n,
                                                      uint32_t room, bool& transferred, uint32_t& drop,
                                                      uint32_t& mark, uint64_t group, Carry&& carry) {
  DecodedBlock* blk = last;
  // The ops are walked by pointer (qp) and known by their index in the block (DecodedOp::index):
  // the group began at op k of the block it is in now (0 after a carry: only a group from op 0
  // carries on), and may run up to the op at index `end`, and to `stop` before it tests its room
  // again (see bound).
  uint32_t pcb = blk->pc;
  uint32_t* __restrict const r = ctx->gpr;
  uint8_t* __restrict const cd = ctx->ld_countdown;
  const DecodedOp* __restrict ops = blk->ops;
  uint32_t end = k + n;
  // The load-delay state as the step keeps it in the context (slot 32's countdown, which only a
  // step with no load in flight writes and nothing in a group reads, is stored at the end).
  uint32_t i = ctx->ld_index, p = ctx->ld_pending, lat = ctx->ld_latency, prev = ctx->ld_prev;
  bool slot32 = false;
  uint32_t charged = 0;
  int switches = -1;  // the plain-store switches, read at the group's first store
  int loads = -1;     // the inline-load switches, read at the group's first load
  [[maybe_unused]] int io_ok = -1;  // io_group_reads_ok(), read at the group's first device-page read
  [[maybe_unused]] int io = 0;      // a memo run's device-page read that left it (see memo_io_load)
  uint32_t live = 0;
  uint32_t hot = 0;
  GroupDelay gd{cd, i, p, lat, prev, charged, live, hot, slot32};
  // The state was left by a memo run whose memo has out_clean set (see block_start).
  bool clean = false;
  // The ops from *at (index from) on that may run before the room is used up if each charges its
  // most, one cycle: the plain ops, stores and moves to HI and LO run up to `stop` without a test
  // of their own (a charge they do not make only ends the group sooner than needed). The others
  // test their charge and set it again.
  auto bound = [&](const DecodedOp* at, uint32_t from) __attribute__((always_inline)) {
    const uint32_t left = room - charged;
    return left >= end - from ? ops + end : at + left;
  };
  // A load of a memo run (group g): false when it may not run in the group (the countdown steps
  // then run up to it and the group goes on as without the memo, which ends it there).
  auto memo_load = [&](const DecodedOp& q, uint32_t g) __attribute__((always_inline)) {
    uint32_t v, a;
    if (group_load_value(r, q, g, loads, v, a) != 0) [[unlikely]] return false;
    // (a wait for the write queue: the steps charge it)
    if (write_queue_word(a) &&
        write_queue_wait(a, g_sched.base + g_sched.pending + blk->memo.at[q.index]) != 0) [[unlikely]]
      return false;
    if (q.d) r[q.d] = v;
    return true;
  };
  // A load q (group g) whose address lies off main RAM, as a device-page read the group makes
  // itself (core/interp_io_load.h): 0 when made (its load-delay step and charge taken, the group's
  // cycles folded into the clock, the register read and written), 4 when made and the group is to
  // end after it (it changed I_STAT); else the group ends before it, and 1 leaves the op as it
  // is, 2 has it marked as a device read (mark: 1 + its index, its latency << 8) and 3 dropped.
  [[maybe_unused]] auto io_load = [&](const DecodedOp& q, uint32_t g) __attribute__((always_inline)) -> int {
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
    const uint32_t v = io_group_value(g, rd, addr);
    const uint32_t rt = q.d;
    p = rt;
    hot = live | 1u;  // rehot with a load waiting (rt) and slot 0 next
    if (rt) r[rt] = v;
    return g_irq.i_stat != istat ? 4 : 0;
  };
  // A device-page read of a memo run (group G), its charge in the memo's fold: 0 when the group may
  // not make it now, else 1, or 2 when it changed I_STAT (the group ends after it).
  [[maybe_unused]] auto memo_io_load = [&]<uint32_t G>(const DecodedOp& q) __attribute__((always_inline)) -> int {
    const uint32_t addr = r[q.s] + simm_of(q.insn);
    BusIoReader rd = nullptr;
    if (io_group_reader<G>(addr, rd, io_ok) != (int)q.io) [[unlikely]] return 0;
    const uint64_t now = g_sched.base + g_sched.pending + blk->memo.fold[q.index];
    if (!io_group_quiet(now)) [[unlikely]] return 0;
    io_group_fold(now);
    const uint32_t istat = g_irq.i_stat;
    const uint32_t v = io_group_value(G, rd, addr);
    if (q.d) r[q.d] = v;
    return g_irq.i_stat != istat ? 2 : 1;
  };
  // A multiply or divide start of a memo run, with the fold it makes (fold: the batch's cycles up
  // to it, its own in); false when the clock would reach the next deadline.
  auto memo_muldiv = [&](const DecodedOp& q, uint32_t funct, uint32_t fold) __attribute__((always_inline)) {
    const uint64_t now = g_sched.base + g_sched.pending + fold;
    if (now >= g_sched.deadline) [[unlikely]] return false;
    const uint32_t latency = muldiv_exec(ctx, funct, r[q.s], r[q.t]);
    g_sched.base = now;
    g_sched.pending = 0;
    g_sched.pending_limit = 0;
    ctx->muldiv_ready_cycle = now + latency;
    return true;
  };
  const DecodedOp* qp = ops + k;
  const DecodedOp* stop;
  // The words of the ops the group may run are compared with memory here, once, and the group
  // runs no further than the first that changed (nothing a group runs writes a page with executed
  // code, so none changes while it runs); a block whose words this group has compared already is
  // not compared again.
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
  stop = bound(qp, (uint32_t)(qp - ops));
  for (; qp < stop; ++qp) {
  next_op:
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
      gd.operand_step(q);
      group_store(r, q, pcb + 4 * q.index, off);
      write_queue_put(off, g_sched.base + g_sched.pending + charged);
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
      goto after_branch;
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
  goto group_end;

after_branch:
  if (k == 0) {
    uint32_t most = 0;
    // (the closing branch is the block's last op)
    if (DecodedBlock* const next = carry(*blk, blk->count + 1, charged, most, std::bool_constant<kIo>{})) {
      // The transfer's safe point folded the batch with the group's cycles: the next block's
      // ops open a new one, as batch_room finds it after that fold; with fewer than three
      // ops to group or no room its first op is stepped (0 ops ran in the block).
      charged = 0;
      blk = next;
      pcb = next->pc;
      ops = next->ops;
      qp = ops;
      end = next->ops[0].run;
      if (end > most) end = most;
      // (the carry left the clock short of the deadline)
      room = guest_call_depth > 0 ? 0xFFFFFFFFu : g_sched.deadline - g_sched.base > 63 ? 63 : 0;
      if (end <= 2 || room == 0) goto group_end;
      if (next->same_in != group || next->same_n < end) {
        const uint32_t same = block_same_words(*next, 0, end);
        if (same == end) {
          next->same_in = group;
          next->same_n = end;
        }
        end = same;
      }
      goto block_start;
    }
  }
  transferred = true;
  goto group_end;

  // A group at a block's first op, in the load-delay state its memo was made in, runs the ops
  // without their countdown steps and charges their sum (the memo is made first when the group
  // runs the block's whole run in another state); one that may not run an op so makes the steps
  // up to it and goes on as above.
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
  for (const DecodedOp* const qe = ops + end; qp < qe; ++qp) {
    const DecodedOp& q = *qp;
    switch (q.xop) {
      CORVAEL_PLAIN_CASES(q, r, continue);
      case kPlainNone: continue;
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
        io = memo_io_load.template operator()<kGroupLoadW>(q);
        if (io != 1) [[unlikely]] goto memo_io_leave;
        break;
      [[unlikely]] case kXIoLoadH:
        if constexpr (!kIo) goto memo_leave;
        io = memo_io_load.template operator()<kGroupLoadH>(q);
        if (io != 1) [[unlikely]] goto memo_io_leave;
        break;
      [[unlikely]] case kXIoLoadHu:
        if constexpr (!kIo) goto memo_leave;
        io = memo_io_load.template operator()<kGroupLoadHu>(q);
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
        // (the memo holds no move in a load's shadow: the stall leaves the countdowns alone)
        const uint64_t now = g_sched.base + g_sched.pending + blk->memo.fold[q.index];
        if (now >= g_sched.deadline) [[unlikely]] goto memo_leave;
        const uint64_t ready = ctx->muldiv_ready_cycle;
        const uint64_t stall = ready > now ? ready - now : 0;
        if (stall > 1 && now + stall >= g_sched.deadline) [[unlikely]] goto memo_leave;
        g_sched.base = now;
        g_sched.pending = 0;
        g_sched.pending_limit = 0;
        if (stall == 1) ctx->muldiv_ready_cycle = now;
        else if (stall > 1) g_sched.base += stall;
        if (q.d) r[q.d] = q.xop == kXGroup + kGroupMfhi ? ctx->hi : ctx->lo;
        break;
      }
      case kXGroup + kGroupBranch: {
        const DecodedOp& slot = *blk->slot;  // (a plain op or a store: the memo holds no other)
        const uint32_t pc = pcb + 4 * q.index;
        uint32_t off = 0;
        if (slot.kind == kNotPlain) {
          off = slot.xop == kXStoreW   ? memo_store_offset<4>(ctx, r, slot, switches, blk->memo)
                : slot.xop == kXStoreH ? memo_store_offset<2>(ctx, r, slot, switches, blk->memo)
                                       : memo_store_offset<1>(ctx, r, slot, switches, blk->memo);
          if (off == store_fast::kNoOff) [[unlikely]] goto memo_leave;
        }
        uint32_t target;
        const int taken = group_branch(r, q, q.insn, pc, target);
        g_slot.target = target;
        g_slot.taken = (uint32_t)taken;
        if (slot.kind != kNotPlain) {
          plain_exec(r, slot);
        } else {
          group_store(r, slot, pc + 4, off);
          write_queue_put(off, g_sched.base + g_sched.pending + blk->memo.at[slot.index]);
        }
        ctx->pc = taken ? target : pc + 8;
        memo_apply(blk->memo, cd, i, p, lat, prev, charged, slot32);
        clean = blk->memo.out_clean;
        qp += 2;
        goto after_branch;
      }
      // A memo holds group ops alone. No op has xop 255: its case makes the compiler's jump
      // table span the whole byte, so the dispatch makes no range test (with the default alone
      // unreachable it still tested the bound, two host instructions for every op).
      case 255: goto memo_leave;
      default: __builtin_unreachable();
    }
    // After a fold: the ops up to the next fold (or the end) open a new batch.
    room = group_room_after_fold();
    if (blk->memo.need_after[q.index] > room) [[unlikely]] {
      ++qp;
      goto memo_leave;
    }
  }
  // (the run ended before a closing branch)
  memo_apply(blk->memo, cd, i, p, lat, prev, charged, slot32);
  goto group_end;

memo_io_leave:
  // A device-page read the memo run could not make (io 0), or one that ends the group after it.
  if (io == 2) {
    ++qp;
    end = (uint32_t)(qp - ops);
  }
memo_leave:
  // The countdown steps and charges of the ops before *qp, on the state the block was entered in
  // (which the memo run left as it was); the folds among them were made.
  {
    GroupState st{i, p, lat, prev, charged, 0, 0, slot32};
    group_account(*blk, (uint32_t)(qp - ops), cd, st, nullptr);
    i = st.i;
    p = st.p;
    lat = st.lat;
    prev = st.prev;
    charged = st.charged;
    live = st.live;
    hot = st.hot;
    slot32 = st.slot32;
  }
  if (qp < ops + end) {
    stop = bound(qp, (uint32_t)(qp - ops));
    if (qp < stop) goto next_op;
  }

group_end:
  ctx->ld_index = (uint8_t)i;
  ctx->ld_pending = (uint8_t)p;
  ctx->ld_latency = lat;
  ctx->ld_prev = (uint8_t)prev;
  if (slot32) cd[kNoLoadReg] = (uint8_t)lat;
  batch_add(charged);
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
