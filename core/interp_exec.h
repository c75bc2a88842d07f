// The interpreter step as an inline body, so that the drivers' loops (the dispatch fallback) run
// it without a call per instruction; interp_step in core/interp.cpp is the same body out of line.
// Only core/interp.cpp and core/dispatch_fallback.cpp include this header.
//
// IMPORTANT: main (emulation) thread only.
#pragma once

#include "core/interp.h"
#include "core/insn_use.h"

#include <cstring>

#include "clock/cost.h"
#include "clock/dma.h"
#include "clock/sched.h"
#include "core/bus.h"
#include "core/clip_site.h"
#include "core/contract.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/exec_services.h"
#include "core/lockstep.h"
#include "core/slow_load.h"
#include "core/store_fast.h"
#include "core/debug_slots.h"
#include "geometry/gte.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen.h"
#include "core/mod_slots.h"
#include "core/overlay_slots.h"

// Switches that turn the point-precision and widescreen-site consultations on.
extern uint32_t interp_pgxp_enabled;
extern uint32_t interp_ws_sites_active;

namespace interp_x {


// The per-instruction step while the lockstep probe runs: the countdown bookkeeping without any
// cycle charge.
inline void operand_step_uncharged(CpuContext* ctx, uint32_t mask) {
  uint32_t i = ctx->ld_index;
  if (ctx->ld_countdown[i]) ctx->ld_countdown[i]--;
  mask &= ~1u;
  while (mask) {
    ctx->ld_countdown[__builtin_ctz(mask)] = 0;
    mask &= mask - 1;
  }
  uint32_t p = ctx->ld_pending;
  ctx->ld_countdown[p] = (uint8_t)ctx->ld_latency;
  ctx->ld_prev = (uint8_t)p;
  ctx->ld_index = (uint8_t)(i | (p & 31));
  ctx->ld_pending = kNoLoadReg;
}

// Instruction-cache switch as the step sees it: -1 until the clock's model has read it.
extern int g_icache_switch;

// Registers the step clears, for recently executed words. The list is a pure function of the
// instruction word, so an entry is valid exactly when its word equals the word being executed:
// code changed by stores, DMA or loads simply misses. Direct-mapped by guest PC. An instruction
// touches at most three registers; r0 is never listed, so 0 marks an unused slot (and the
// zero-filled table is already valid: word 0 touches no register but r0).
struct MaskCacheEntry {
  uint32_t insn;
  uint8_t reg[4];  // reg[3] unused
};
constexpr uint32_t kMaskCacheEntries = 65536;
extern MaskCacheEntry g_mask_cache[kMaskCacheEntries];

inline const uint8_t* cached_register_list(uint32_t pc, uint32_t insn) {
  MaskCacheEntry& e = g_mask_cache[(pc >> 2) & (kMaskCacheEntries - 1)];
  if (e.insn == insn) [[likely]] return e.reg;
  uint32_t m = register_mask(insn) & ~1u;
  e.insn = insn;
  for (uint32_t k = 0; k < 4; ++k) {
    e.reg[k] = m ? (uint8_t)__builtin_ctz(m) : 0;
    m &= m - 1;
  }
  return e.reg;
}

// operand_hook (core/contract.h) with the mask given as its register list: the same charge,
// countdown clears and retirement, without a loop over the mask bits. An unused slot clears the
// pending load's slot instead, which the retirement overwrites right after.
template <bool kBlock = false>
inline void operand_hook_listed(CpuContext* ctx, const uint8_t* reg) {
  const uint32_t i = ctx->ld_index;
  if (ctx->ld_countdown[i]) --ctx->ld_countdown[i];  // in a load's shadow: free
  else charge_step<kBlock>(1);
  const uint32_t p = ctx->ld_pending;
  uint8_t* const cd = ctx->ld_countdown;
  const uint32_t a = reg[0], b = reg[1], c = reg[2];
  cd[a ? a : p] = 0;
  cd[b ? b : p] = 0;
  cd[c ? c : p] = 0;
  cd[p] = (uint8_t)ctx->ld_latency;
  ctx->ld_prev = (uint8_t)p;
  ctx->ld_index = (uint8_t)(i | (p & 31));
  ctx->ld_pending = kNoLoadReg;
}

inline bool is_control_transfer(uint32_t w) {
  uint32_t op = op_of(w);
  if (op >= 1 && op <= 7) return true;
  return op == 0 && (funct_of(w) == 8 || funct_of(w) == 9);
}

// The delay slot being executed (pc 0 = none) and its branch's decision, for an exception raised
// in the slot.
struct DelaySlot {
  uint32_t pc;
  uint32_t target;
  uint32_t taken;
};
extern DelaySlot g_slot;

inline bool kernel_area(uint32_t pc) {
  return (pc & 0x1FFF0000) == 0 || ((pc & 0x1FFFFFFF) - kRomPhys) < kRomSize;
}

inline void mark_executed(uint32_t pc) {
  uint32_t phys = pc & 0x1FFFFFFF;
  if (phys >= kRamBacking || (pc & 3)) return;
  phys &= g_mem.ram_mask;
  uint32_t& w = g_mem.executed_words[phys >> 7];
  uint32_t bit = 1u << ((phys >> 2) & 31);
  if (!(w & bit)) [[unlikely]] {
    w |= bit;
    uint32_t& pages = g_mem.executed_pages[phys >> 17];
    const uint32_t page_bit = 1u << ((phys >> 12) & 31);
    if (!(pages & page_bit)) {
      pages |= page_bit;
      ++g_code_pages_gen;
    }
  }
}

// One instruction of a decoded block (core/interp_block.h): its word and its register list.
struct DecodedOp {
  uint32_t insn;
  uint8_t reg[3];  // as cached_register_list: the registers the step clears, 0 = unused
  uint8_t selector;  // the step's jump-table entry: the primary opcode, or 64 + the SPECIAL function
  // Plain ALU ops and stores (core/interp_block.h): the registers the step clears with an unused
  // slot as kNoLoadReg, the number of plain ops and SB, SH, SW from this one on within the block
  // (0: this op is neither), its kind (kNotPlain for a store) and its destination (a store's value
  // register) and source registers.
  uint8_t clear[3];
  uint8_t run;
  uint8_t kind, d, s, t;
  uint8_t group;  // how the op runs in a group (GroupOp), kGroupNone when it ends one
  // A load into a register in the kernel area, which the software load slot defers when it
  // changes the register: a group runs it only when the loaded value equals the register's.
  uint8_t defers;
  uint8_t index;  // the op's place in its block (the delay slot's: after the closing branch)
  uint8_t align;  // a load's address bits that must be clear: 3 for a word, 1 for a half-word, 0
  // How a group that runs the op without its countdown step runs it (core/interp_block.h): its
  // plain kind, kXStoreB, kXStoreH or kXStoreW for a group's SB, SH or SW, else kXGroup + its
  // group; kXRunEnd when its run is 0.
  uint8_t xop;
  // A load a group makes as a device-page read (core/interp_io_load.h): the latency it is charged;
  // 0 for every other op.
  uint8_t io;
  // Bit 0 and a bit for every register in reg: a group's countdown step is its short form when
  // none of these meets the group's set of countdowns that may be running (core/interp_block.h).
  uint32_t mask;
};

constexpr uint32_t step_selector(uint32_t insn) {
  return op_of(insn) ? op_of(insn) : 64 + funct_of(insn);
}

// Plain ALU ops: the shifts, the register and immediate ALU and set-on-less-than instructions
// and LUI. With the widescreen sites, point precision and the software load slot off they read
// and write only general registers and take the per-instruction charge and load-delay step.
enum PlainKind : uint8_t {
  kNotPlain = 0, kPlainSll, kPlainSrl, kPlainSra, kPlainSllv, kPlainSrlv, kPlainSrav, kPlainAdd,
  kPlainSub, kPlainAnd, kPlainOr, kPlainXor, kPlainNor, kPlainSlt, kPlainSltu, kPlainAddi,
  kPlainSlti, kPlainSltiu, kPlainAndi, kPlainOri, kPlainXori, kPlainLui,
  kPlainNone,  // any of them with r0 as its destination: nothing to do
};

// The ops a group runs (core/interp_block.h): plain ops, SB/SH/SW, the byte, half-word and word
// loads, the multiply/divide starts, the moves from and to HI and LO, and the branches and jumps
// without a link.
enum GroupOp : uint8_t {
  kGroupNone = 0, kGroupPlain, kGroupStore, kGroupLoadB, kGroupLoadBu, kGroupLoadH, kGroupLoadHu,
  kGroupLoadW, kGroupMult, kGroupMultu, kGroupDiv, kGroupDivu, kGroupMfhi, kGroupMflo, kGroupMthi,
  kGroupMtlo,
  kGroupBranch,  // BEQ, BNE, BLEZ, BGTZ, BLTZ, BGEZ and J closing a block, with their delay slot
};
// DecodedOp::xop of an op that is not plain: kXGroup + its group, but for SB, SH and SW of a
// group, which have their own.
constexpr uint8_t kXGroup = 32;
constexpr uint8_t kXStoreB = kXGroup + kGroupBranch + 1, kXStoreH = kXStoreB + 1, kXStoreW = kXStoreB + 2;
// The xop of a load a group makes as a device-page read (DecodedOp::io): LW, LH, LHU.
constexpr uint8_t kXIoLoadW = kXStoreW + 1, kXIoLoadH = kXIoLoadW + 1, kXIoLoadHu = kXIoLoadW + 2;
// The xop of every op whose run is 0 (DecodedOp::run): one no group runs (kGroupNone), or a
// block's last op that only the page or the op limit ends the block at. A memo run covers its
// block's run from op 0, so it meets such an op or its closing branch and needs no bound test.
constexpr uint8_t kXRunEnd = kXGroup + kGroupNone;

// A plain op's value from its operands (a: rs, b: rt, w: its word).
template <uint8_t K>
[[gnu::always_inline]] inline uint32_t plain_value(uint32_t a, uint32_t b, uint32_t w) {
  if constexpr (K == kPlainSll) return b << sa_of(w);
  else if constexpr (K == kPlainSrl) return b >> sa_of(w);
  else if constexpr (K == kPlainSra) return (uint32_t)((int32_t)b >> sa_of(w));
  else if constexpr (K == kPlainSllv) return b << (a & 31);
  else if constexpr (K == kPlainSrlv) return b >> (a & 31);
  else if constexpr (K == kPlainSrav) return (uint32_t)((int32_t)b >> (a & 31));
  else if constexpr (K == kPlainAdd) return a + b;
  else if constexpr (K == kPlainSub) return a - b;
  else if constexpr (K == kPlainAnd) return a & b;
  else if constexpr (K == kPlainOr) return a | b;
  else if constexpr (K == kPlainXor) return a ^ b;
  else if constexpr (K == kPlainNor) return ~(a | b);
  else if constexpr (K == kPlainSlt) return (int32_t)a < (int32_t)b;
  else if constexpr (K == kPlainSltu) return a < b;
  else if constexpr (K == kPlainAddi) return a + simm_of(w);
  else if constexpr (K == kPlainSlti) return (int32_t)a < (int32_t)simm_of(w);
  else if constexpr (K == kPlainSltiu) return a < simm_of(w);
  else if constexpr (K == kPlainAndi) return a & imm_of(w);
  else if constexpr (K == kPlainOri) return a | imm_of(w);
  else if constexpr (K == kPlainXori) return a ^ imm_of(w);
  else {
    static_assert(K == kPlainLui);
    return imm_of(w) << 16;
  }
}

// The cases of a switch on a plain kind that write the op's value (o: the op, r: the registers,
// then: what follows the write).
#define CORVAEL_PLAIN_CASE(K, o, r, then) \
  case K: (r)[(o).d] = plain_value<K>((r)[(o).s], (r)[(o).t], (o).insn); then
#define CORVAEL_PLAIN_CASES(o, r, then)                                                              \
  CORVAEL_PLAIN_CASE(kPlainSll, o, r, then); CORVAEL_PLAIN_CASE(kPlainSrl, o, r, then);              \
  CORVAEL_PLAIN_CASE(kPlainSra, o, r, then); CORVAEL_PLAIN_CASE(kPlainSllv, o, r, then);             \
  CORVAEL_PLAIN_CASE(kPlainSrlv, o, r, then); CORVAEL_PLAIN_CASE(kPlainSrav, o, r, then);            \
  CORVAEL_PLAIN_CASE(kPlainAdd, o, r, then); CORVAEL_PLAIN_CASE(kPlainSub, o, r, then);              \
  CORVAEL_PLAIN_CASE(kPlainAnd, o, r, then); CORVAEL_PLAIN_CASE(kPlainOr, o, r, then);               \
  CORVAEL_PLAIN_CASE(kPlainXor, o, r, then); CORVAEL_PLAIN_CASE(kPlainNor, o, r, then);              \
  CORVAEL_PLAIN_CASE(kPlainSlt, o, r, then); CORVAEL_PLAIN_CASE(kPlainSltu, o, r, then);             \
  CORVAEL_PLAIN_CASE(kPlainAddi, o, r, then); CORVAEL_PLAIN_CASE(kPlainSlti, o, r, then);            \
  CORVAEL_PLAIN_CASE(kPlainSltiu, o, r, then); CORVAEL_PLAIN_CASE(kPlainAndi, o, r, then);           \
  CORVAEL_PLAIN_CASE(kPlainOri, o, r, then); CORVAEL_PLAIN_CASE(kPlainXori, o, r, then);             \
  CORVAEL_PLAIN_CASE(kPlainLui, o, r, then)

[[gnu::always_inline]] inline void plain_exec(uint32_t* r, const DecodedOp& o) {
  switch (o.kind) {
    CORVAEL_PLAIN_CASES(o, r, break);
    case kPlainNone: return;
    default: __builtin_unreachable();  // every caller has tested for kNotPlain
  }
}


// Out of line (core/interp.cpp): stops, exceptions, delay slots, software load slot, nested calls
// and the widescreen consultations.
int stop_step(CpuContext* ctx, uint32_t pc, uint32_t insn, const char* message);
int raise_exception(CpuContext* ctx, uint32_t pc, uint32_t code);
int address_error(CpuContext* ctx, uint32_t pc, uint32_t addr, uint32_t code);
// Breakpoint (9), Reserved Instruction (10) and Coprocessor Unusable (11, CAUSE.CE = cop) raised
// by the instruction at pc; with no handler at the exception vector the step stops instead.
int instruction_exception(CpuContext* ctx, uint32_t pc, uint32_t insn, uint32_t code, uint32_t cop = 0);
// The words the primary-opcode table has no case for: the coprocessor 1 and 3 instructions,
// LWC0/SWC0 and the unassigned opcodes.
int unassigned_primary(CpuContext* ctx, uint32_t pc, uint32_t insn);
// taken and target describe the branch for an exception raised in the slot; decoded: the slot as
// the branch's block decoded it (null: none), used while it still equals the word in memory, with
// the block's epoch.
int run_delay_slot(CpuContext* ctx, uint32_t slot_pc, int taken, uint32_t target,
                   const DecodedOp* decoded = nullptr, uint32_t epoch = 0);
void soft_load_prologue(CpuContext* ctx, uint32_t insn);
void soft_load_defer(CpuContext* ctx, uint32_t rt, uint32_t old, uint32_t value);
bool plain_jump_call(uint32_t pc);
int nested_call(CpuContext* ctx, uint32_t pc, uint32_t target, bool is_jal, uint32_t* next_out);
void jalr_record_begin(CpuContext* ctx, uint32_t pc, uint32_t target);
void jalr_record_end(CpuContext* ctx, uint32_t path);
uint32_t ws_addi(uint32_t pc, uint32_t insn, uint32_t rsv, uint32_t result);
int ws_branch(uint32_t pc, uint32_t insn, uint32_t rsv, int taken, bool bne);
int branch_to(CpuContext* ctx, uint32_t pc, int taken, uint32_t target,
              const DecodedOp* slot = nullptr, uint32_t epoch = 0);

}  // namespace interp_x

namespace interp_x {

// The store of slot_store: inline into plain RAM, else the callback with the slot's address
// recorded as run_delay_slot records it.
template <unsigned W>
[[gnu::always_inline]] inline void slot_store_w(CpuContext* ctx, uint32_t slot_pc, uint32_t addr, uint32_t v) {
  auto* const write = W == 4 ? ctx->write32 : W == 2 ? ctx->write16 : ctx->write8;
  auto* const own = W == 4 ? bus_write32 : W == 2 ? bus_write16 : bus_write8;
  const uint32_t off = write == own ? store_fast::plain_offset<W>(addr, slot_pc) : store_fast::kNoOff;
  if (off != store_fast::kNoOff) [[likely]] return store_fast::plain_write<W>(off, v);
  const uint32_t outer = g_slot.pc;
  g_slot.pc = slot_pc;
  if constexpr (W == 4) write(addr, v);
  else narrow_store_through(write, addr, v, W == 2 ? 0xFFFFu : 0xFFu);
  g_slot.pc = outer;
}

// A store (SB, SH, SW) in the delay slot of a branch or jump run from a decoded block, with its
// word unchanged in memory and its address aligned: the step's load-delay step and store, with the
// slot record as run_delay_slot keeps it (the callback, when the store takes it, runs with the
// slot's address recorded). False, with nothing done, for an unaligned address or mod write hooks.
[[gnu::always_inline]] inline bool slot_store(CpuContext* ctx, uint32_t slot_pc, const DecodedOp& o,
                                              uint32_t target, int taken) {
  uint32_t* const r = ctx->gpr;
  const uint32_t addr = r[o.s] + simm_of(o.insn);
  const uint32_t sel = o.selector;
  if ((addr & (sel == 0x2B ? 3u : sel == 0x29 ? 1u : 0u)) != 0 || memory_hook_count) [[unlikely]]
    return false;
  g_slot.target = target;
  g_slot.taken = (uint32_t)taken;
  operand_hook_listed<true>(ctx, o.reg);
  const uint32_t v = r[o.d];
  guest_store_pc = slot_pc;
  if (sel == 0x2B) slot_store_w<4>(ctx, slot_pc, addr, v);
  else if (sel == 0x29) slot_store_w<2>(ctx, slot_pc, addr, v);
  else slot_store_w<1>(ctx, slot_pc, addr, v);
  if (write_queue_ram(addr)) [[likely]] write_queue_put(addr & g_mem.ram_mask, sched_now());
  return true;
}

inline bool is_slot_store(uint32_t selector) { return selector == 0x28 || selector == 0x29 || selector == 0x2B; }

// The delay slot of a branch or jump run from a decoded block: a plain op or a store decoded with
// the block, its word unchanged in memory, runs here as the step runs it (no exception can arise
// in it, so the slot record only takes the branch's decision); everything else takes
// run_delay_slot.
template <bool kBlock>
[[gnu::always_inline]] inline int delay_slot(CpuContext* ctx, uint32_t slot_pc, int taken, uint32_t target,
                                             const DecodedOp* slot, uint32_t epoch) {
  if constexpr (kBlock) {
    if (slot && (slot->kind != kNotPlain || is_slot_store(slot->selector)) &&
        (g_interp.soft_load.active | interp_ws_sites_active | interp_pgxp_enabled |
         (g_fetch_epoch ^ epoch)) == 0) [[likely]] {
      const uint32_t phys = slot_pc & 0x1FFFFFFF;
      uint32_t w;
      if (phys < kRamBacking) [[likely]] std::memcpy(&w, g_mem.ram + (phys & g_mem.ram_mask), 4);
      else w = guest_code_word_slow(slot_pc);
      if (w == slot->insn) [[likely]] {
        if (slot->kind != kNotPlain) {
          g_slot.target = target;
          g_slot.taken = (uint32_t)taken;
          operand_hook_listed<true>(ctx, slot->reg);
          plain_exec(ctx->gpr, *slot);
        } else if (!slot_store(ctx, slot_pc, *slot, target, taken)) {
          return run_delay_slot(ctx, slot_pc, taken, target, slot, epoch);
        }
        ++g_interp.step_count;
        ++g_dispatch_stats.insns_run;
        return 0;
      }
    }
  }
  return run_delay_slot(ctx, slot_pc, taken, target, slot, epoch);
}

// branch_to, with the decoded slot of a block run inline.
template <bool kBlock>
[[gnu::always_inline]] inline int take_branch(CpuContext* ctx, uint32_t pc, int taken, uint32_t target,
                                              const DecodedOp* slot, uint32_t epoch) {
  if constexpr (kBlock) {
    if (delay_slot<true>(ctx, pc + 4, taken, target, slot, epoch)) return 1;
    ctx->pc = taken ? target : pc + 8;
    return 1;
  } else {
    return branch_to(ctx, pc, taken, target, slot, epoch);
  }
}

// A byte load run from a decoded block: when bus_load8_slow would read plain RAM with no extra
// cycles, its bookkeeping (the sources without r0), charge and read inline with the block form
// of the charge; otherwise bus_load8_slow itself.
[[gnu::always_inline]] inline uint8_t block_load8(CpuContext* ctx, uint32_t addr, uint32_t dest, uint32_t src) {
  if (fast_load_ok(addr) && g_load_delay_state > 0 && (lockstep_sandbox | frame_record_armed) == 0 &&
      dma_depth < 1 && slow_load_poll_proof_known() == 0) [[likely]] {
    fast_load_account<true>(ctx, addr, dest, src & ~1u);
    return g_mem.ram[addr & g_mem.ram_mask];
  }
  return bus_load8_slow(ctx, addr, dest, src);
}

// hilo_start and hilo_wait (clock/cost.h) run from a decoded block: under plain charging with
// no block counter their fold is sched_fold_inline and the clock ratio scales nothing, so the
// common cases run inline; anything else takes the functions themselves.
inline bool hilo_inline_ok() {
  return (g_sched.block_counter == nullptr) & ((sched_probe_flag | g_sched.conservative) == 0) &
         (g_cycle_scale.factor == 0x10000);
}

// sched_now inline.
inline uint64_t clock_now() {
  return g_sched.base + g_sched.pending + (g_sched.block_counter ? *g_sched.block_counter : 0);
}

template <bool kBlock>
[[gnu::always_inline]] inline void block_hilo_start(CpuContext* ctx, uint32_t latency) {
  if (kBlock && hilo_inline_ok()) [[likely]] {
    sched_fold_inline();
    ctx->muldiv_ready_cycle = clock_now() + latency;
    return;
  }
  hilo_start(ctx, latency);
}

template <bool kBlock>
[[gnu::always_inline]] inline void block_hilo_wait(CpuContext* ctx) {
  if (kBlock && hilo_inline_ok()) [[likely]] {
    sched_fold_inline();
    const uint64_t now = clock_now();
    if (now >= ctx->muldiv_ready_cycle) return;
    const uint64_t stall = ctx->muldiv_ready_cycle - now;
    if (stall == 1) {  // a result one cycle away is ready by the time the move issues
      ctx->muldiv_ready_cycle = now;
      return;
    }
    uint8_t& cd = ctx->ld_countdown[ctx->ld_index];
    cd = stall >= cd ? 0 : uint8_t(cd - stall);
    uint64_t n = stall;
    while (n > 0xFFFFFFFFu) {
      sched_charge(0xFFFFFFFFu);
      n -= 0xFFFFFFFFu;
    }
    if (n) sched_charge(uint32_t(n));
    return;
  }
  hilo_wait(ctx);
}

// MULT, MULTU, DIV and DIVU (funct 0x18 to 0x1B) on a and b: HI and LO as the console leaves them
// (division by zero and the overflowing quotient included); returns the unit's latency.
[[gnu::always_inline]] inline uint32_t muldiv_exec(CpuContext* ctx, uint32_t funct, uint32_t a, uint32_t b) {
  switch (funct) {
    case 0x18: {
      const int64_t p = (int64_t)(int32_t)a * (int64_t)(int32_t)b;
      ctx->lo = (uint32_t)p;
      ctx->hi = (uint32_t)((uint64_t)p >> 32);
      return mult_cost_signed(a);
    }
    case 0x19: {
      const uint64_t p = (uint64_t)a * b;
      ctx->lo = (uint32_t)p;
      ctx->hi = (uint32_t)(p >> 32);
      return mult_cost_unsigned(a);
    }
    case 0x1A: {
      const int32_t n = (int32_t)a, d = (int32_t)b;
      if (d == 0) {
        ctx->hi = a;
        ctx->lo = n < 0 ? 1u : 0xFFFFFFFFu;
      } else if (a == 0x80000000u && d == -1) {
        ctx->lo = 0x80000000u;
        ctx->hi = 0;
      } else {
        ctx->lo = (uint32_t)(n / d);
        ctx->hi = (uint32_t)(n % d);
      }
      return kDivCycles;
    }
    default:
      if (b == 0) {
        ctx->lo = 0xFFFFFFFFu;
        ctx->hi = a;
      } else {
        ctx->lo = a / b;
        ctx->hi = a % b;
      }
      return kDivCycles;
  }
}

// The instruction-cache step of one fetch: a tag hit costs nothing.
[[gnu::always_inline]] inline void icache_step(CpuContext* ctx, uint32_t pc) {
  // The cache model is on unless PSX_ICACHE=0; a tag hit is the common case.
  if (g_icache_switch > 0) [[likely]] {
    if (g_icache.tag[(pc >> 2) & 0x3FF] != icache_tag_key(pc)) [[unlikely]] icache_fetch_interp(ctx, pc);
  } else if (g_icache_switch < 0) [[unlikely]] {
    icache_fetch_interp(ctx, pc);
    g_icache_switch = icache_enabled() ? 1 : 0;
  }
}

// The prologue's rarely-on items outside a decoded block, each in its own order: the software
// load slot, the mod instruction hooks, immediate substitution and the draw-distance clamps.
// Returns the word to run (a substituted immediate changes it).
[[gnu::always_inline]] inline uint32_t prologue_items(CpuContext* ctx, uint32_t pc, uint32_t insn) {
  uint32_t* r = ctx->gpr;
  if (g_interp.soft_load.active) soft_load_prologue(ctx, insn);
  if (memory_hook_count) run_mod_instruction_hooks(ctx, pc, insn);
  if (mod_immediate_active) insn = mod_immediate_lookup(pc, insn);
  if (draw_distance_active) {
    const DrawDistanceSite* site = draw_distance_lookup(pc, insn);
    if (site && (game_text_contains(site->addr) || draw_distance_in_exe_text(site->addr)) && site->reg > 0 &&
        site->reg < 32) {
      if ((int32_t)r[site->reg] > site->max) r[site->reg] = (uint32_t)site->max;
      r[0] = 0;
    }
  }
  return insn;
}

// The opcode groups of interp_exec, each the body its case had, returning what the case
// returned (0: go on at *next_out; otherwise control left the straight line).

// MULT, MULTU, DIV, DIVU (funct): HI and LO busy for the latency.
template <bool kBlock>
[[gnu::always_inline]] inline int exec_muldiv(CpuContext* ctx, uint32_t insn, uint32_t funct, uint32_t a, uint32_t b) {
  const uint32_t latency = muldiv_exec(ctx, funct, a, b);
  if (interp_pgxp_enabled) [[unlikely]] pgxp_hook_muldiv(ctx, insn, ctx->hi, ctx->lo, a, b);
  block_hilo_start<kBlock>(ctx, latency);
  return 0;
}

// ---- jumps and branches ----

// JR: the jump to rs after the delay slot.
template <bool kBlock>
[[gnu::always_inline]] inline int exec_jr(CpuContext* ctx, uint32_t pc, uint32_t a, const DecodedOp* slot,
                                          uint32_t epoch) {
  if (delay_slot<kBlock>(ctx, pc + 4, 1, a, slot, epoch)) return 1;
  if (a & 3) [[unlikely]] return address_error(ctx, a, a, 4);
  ctx->pc = a;
  return 1;
}

// JALR: the link in rd, the delay slot, then the jump or the nested call.
template <bool kBlock>
[[gnu::always_inline]] inline int exec_jalr(CpuContext* ctx, uint32_t pc, uint32_t insn, uint32_t a, uint32_t* next_out,
                                            const DecodedOp* slot, uint32_t epoch) {
  uint32_t* r = ctx->gpr;
  const uint32_t rd = rd_of(insn);
  if (rd) r[rd] = pc + 8;
  if (a & 3) [[unlikely]] {
    if (delay_slot<kBlock>(ctx, pc + 4, 1, a, slot, epoch)) return 1;
    return address_error(ctx, a, a, 4);
  }
  const bool ring = g_interp.jalr_lo < g_interp.jalr_hi &&
                    (pc & 0x1FFFFFFF) - g_interp.jalr_lo < g_interp.jalr_hi - g_interp.jalr_lo;
  if (ring) [[unlikely]] jalr_record_begin(ctx, pc, a);
  if (delay_slot<kBlock>(ctx, pc + 4, 1, a, slot, epoch)) return 1;
  if (rd != 31 || plain_jump_call(pc)) {
    ctx->pc = a;
    if (ring) jalr_record_end(ctx, rd != 31 ? 14 : 1);
    return 1;
  }
  int res = nested_call(ctx, pc, a, false, next_out);
  if (ring) jalr_record_end(ctx, g_interp.call_outcome ? g_interp.call_outcome : 14);
  r[0] = 0;
  return res;
}

// REGIMM (BLTZ, BGEZ and their linking forms).
template <bool kBlock>
[[gnu::always_inline]] inline int exec_regimm(CpuContext* ctx, uint32_t pc, uint32_t insn, const DecodedOp* slot,
                                              uint32_t epoch) {
  uint32_t* r = ctx->gpr;
  const uint32_t rs = rs_of(insn), rt = rt_of(insn);
  // The console decodes every rt by its bits: bit 0 selects greater-or-equal over
  // less-than, bits 4-1 equal to 1000b add the link. The other rt values are plain BLTZ or
  // BGEZ.
  const int32_t a = (int32_t)r[rs];
  const uint32_t target = pc + 4 + (simm_of(insn) << 2);
  const bool ge = rt & 1;
  int taken;
  if ((rt & 0x1E) == 0x10) {
    r[31] = pc + 8;
    taken = ge ? a >= 0 : a < 0;
    if (interp_ws_sites_active) [[unlikely]] taken = ws_branch(pc, insn, (uint32_t)a, taken, false);
  } else if (interp_ws_sites_active) [[unlikely]] {
    if (ge) taken = ws_site_bgez(pc) ? ws_bgez_taken((uint32_t)a) : a >= 0;
    else if (ws_site_bltz(pc) || (ws_sites_enabled() && interp_regimm_window_verdict(pc)))
      taken = ws_bltz_taken((uint32_t)a);
    else
      taken = a < 0;
    taken = ws_branch(pc, insn, (uint32_t)a, taken, false);
  } else {
    taken = ge ? a >= 0 : a < 0;
  }
  return take_branch<kBlock>(ctx, pc, taken, target, slot, epoch);
}

// J.
template <bool kBlock>
[[gnu::always_inline]] inline int exec_j(CpuContext* ctx, uint32_t pc, uint32_t insn, const DecodedOp* slot,
                                         uint32_t epoch) {
  const uint32_t target = ((pc + 4) & 0xF0000000u) | (target_of(insn) << 2);
  if (delay_slot<kBlock>(ctx, pc + 4, 1, target, slot, epoch)) return 1;
  ctx->pc = target;
  return 1;
}

// JAL: the link in ra, the delay slot, then the jump or the nested call.
template <bool kBlock>
[[gnu::always_inline]] inline int exec_jal(CpuContext* ctx, uint32_t pc, uint32_t insn, uint32_t* next_out,
                                           const DecodedOp* slot, uint32_t epoch) {
  uint32_t* r = ctx->gpr;
  const uint32_t target = ((pc + 4) & 0xF0000000u) | (target_of(insn) << 2);
  r[31] = pc + 8;
  if (delay_slot<kBlock>(ctx, pc + 4, 1, target, slot, epoch)) return 1;
  if (plain_jump_call(pc)) {
    ctx->pc = target;
    return 1;
  }
  int res = nested_call(ctx, pc, target, true, next_out);
  r[0] = 0;
  return res;
}

// BEQ, BNE.
template <bool kBlock>
[[gnu::always_inline]] inline int exec_beq_bne(CpuContext* ctx, uint32_t pc, uint32_t insn, const DecodedOp* slot,
                                               uint32_t epoch) {
  uint32_t* r = ctx->gpr;
  const uint32_t op = op_of(insn);
  const uint32_t rs = rs_of(insn), rt = rt_of(insn);
  const uint32_t a = r[rs], b = r[rt];
  int taken = (a == b) == (op == 0x04);
  if (interp_ws_sites_active) [[unlikely]] {
    if (op == 0x04) {
      if (taken && ws_site_branch_keep(pc) && ws_hud_margin() > 0) taken = 0;
    } else {
      taken = ws_branch(pc, insn, a, taken, true);
    }
  }
  return take_branch<kBlock>(ctx, pc, taken, pc + 4 + (simm_of(insn) << 2), slot, epoch);
}

// BLEZ, BGTZ.
template <bool kBlock>
[[gnu::always_inline]] inline int exec_blez_bgtz(CpuContext* ctx, uint32_t pc, uint32_t insn, const DecodedOp* slot,
                                                 uint32_t epoch) {
  uint32_t* r = ctx->gpr;
  const uint32_t op = op_of(insn);
  const uint32_t rs = rs_of(insn);
  const int32_t a = (int32_t)r[rs];
  int taken = op == 0x06 ? a <= 0 : a > 0;
  if (interp_ws_sites_active) [[unlikely]] taken = ws_branch(pc, insn, (uint32_t)a, taken, false);
  return take_branch<kBlock>(ctx, pc, taken, pc + 4 + (simm_of(insn) << 2), slot, epoch);
}

// ---- immediates ----

// ADDI (no overflow trap), ADDIU.
[[gnu::always_inline]] inline int exec_addi(CpuContext* ctx, uint32_t pc, uint32_t insn) {
  uint32_t* r = ctx->gpr;
  const uint32_t op = op_of(insn);
  const uint32_t rs = rs_of(insn), rt = rt_of(insn);
  const uint32_t a = r[rs];
  uint32_t v = a + simm_of(insn);
  if (interp_ws_sites_active) [[unlikely]] {
    if (ws_xclip_active() && xclip_site_step(ctx, pc, insn)) return 0;
    if (op == 0x09 && rs == 0 && rt != 0 && ws_site_fixed_immediate(pc, insn))
      v = (uint32_t)ws_fixed_immediate_value((int32_t)simm_of(insn));
    else
      v = ws_addi(pc, insn, a, v);
  }
  if (rt) r[rt] = v;
  if (interp_pgxp_enabled) [[unlikely]] pgxp_hook_alu(ctx, insn, v, a, simm_of(insn));
  return 0;
}

// SLTI, SLTIU.
[[gnu::always_inline]] inline int exec_slti(CpuContext* ctx, uint32_t pc, uint32_t insn) {
  uint32_t* r = ctx->gpr;
  const uint32_t op = op_of(insn);
  const uint32_t rs = rs_of(insn), rt = rt_of(insn);
  const uint32_t a = r[rs];
  uint32_t v = op == 0x0A ? (int32_t)a < (int32_t)simm_of(insn) : a < simm_of(insn);
  if (interp_ws_sites_active) [[unlikely]] {
    uint32_t out = v;
    const int32_t imm = (int32_t)simm_of(insn);
    if (op == 0x0A) {
      if (ws_site_compare_override(ctx, pc, insn, v, &out) || ws_site_compare_result(pc, insn, v, &out))
        v = out;
      else if (ws_site_depth(pc))
        v = (int32_t)a < ws_depth_bound(imm);
      else if (ws_site_slti_lower(pc))
        v = ws_slti_lower(a, imm);
      else if (ws_site_slti(pc))
        v = ws_slti_bound(a, imm);
      else if (ws_sites_enabled() && ws_is_clip_immediate((uint16_t)imm) && clip_compare_window(pc))
        v = ws_slti_bound(a, imm);  // a clip compare found by the code-window analysis
    } else {
      if (ws_site_compare_result(pc, insn, v, &out))
        v = out;
      else if (ws_site_depth(pc))
        v = a < (uint32_t)ws_depth_bound(imm);
      else if (ws_site_vxrange(pc))
        v = ws_sltiu_range(a, imm);
      else if (ws_site_range(pc))
        v = a < (uint32_t)imm + 2u * (uint32_t)ws_bias_value();
      else if (ws_sites_enabled() && ws_is_clip_immediate((uint16_t)imm) && clip_compare_window(pc))
        v = ws_sltiu_bound(a, imm);
    }
  }
  if (rt) r[rt] = v;
  if (interp_pgxp_enabled) [[unlikely]] pgxp_hook_alu(ctx, insn, v, a, simm_of(insn));
  return 0;
}

// ANDI, ORI, XORI.
[[gnu::always_inline]] inline int exec_logic_imm(CpuContext* ctx, uint32_t pc, uint32_t insn) {
  uint32_t* r = ctx->gpr;
  const uint32_t op = op_of(insn);
  const uint32_t rs = rs_of(insn), rt = rt_of(insn);
  const uint32_t a = r[rs], imm = imm_of(insn);
  uint32_t v = op == 0x0C ? a & imm : op == 0x0D ? a | imm : a ^ imm;
  if (op == 0x0D && interp_ws_sites_active && rs == 0 && rt != 0 && ws_site_fixed_immediate(pc, insn))
      [[unlikely]]
    v = (uint32_t)ws_fixed_immediate_value((int32_t)imm);
  if (rt) r[rt] = v;
  if (interp_pgxp_enabled) [[unlikely]] pgxp_hook_alu(ctx, insn, v, a, imm);
  return 0;
}

// LUI.
[[gnu::always_inline]] inline int exec_lui(CpuContext* ctx, uint32_t pc, uint32_t insn) {
  uint32_t* r = ctx->gpr;
  const uint32_t rt = rt_of(insn);
  uint32_t v = imm_of(insn) << 16;
  if (interp_ws_sites_active && ws_site_fixed_immediate(pc, insn)) [[unlikely]] v = ws_fixed_upper_value(v);
  if (rt) r[rt] = v;
  if (interp_pgxp_enabled) [[unlikely]] pgxp_hook_alu(ctx, insn, v, 0, imm_of(insn));
  return 0;
}

// ---- COP0 and the GTE ----

// COP0: MFC0, CFC0, MTC0, CTC0 and the commands.
[[gnu::always_inline]] inline int exec_cop0(CpuContext* ctx, uint32_t pc, uint32_t insn) {
  uint32_t* r = ctx->gpr;
  const uint32_t rs = rs_of(insn), rt = rt_of(insn);
  const uint32_t rd = rd_of(insn);
  switch (rs) {
    case 0x00: case 0x02:  // MFC0, CFC0: the value arrives like a load
      // Registers 0, 1, 2, 4 and 10 and the control registers (CFC0) do not exist: reading
      // them raises Reserved Instruction.
      if (rs == 0x02 || ((1u << rd) & 0x417u)) [[unlikely]] return instruction_exception(ctx, pc, insn, 10);
      if (rt) r[rt] = ctx->cop0[rd];
      ctx->ld_pending = (uint8_t)rt;
      ctx->ld_latency = 0;
      return 0;
    case 0x04: case 0x06: {  // MTC0, CTC0
      if (rd == kCop0Cause)
        ctx->cop0[rd] = (ctx->cop0[rd] & ~0x300u) | (r[rt] & 0x300u);
      else
        ctx->cop0[rd] = r[rt];
      if (rd == kCop0Status || rd == kCop0Cause) {
        const uint32_t sr = ctx->cop0[kCop0Status];
        if ((sr & ctx->cop0[kCop0Cause] & 0x300) && (sr & 1) && pc != g_slot.pc) {
          // A software interrupt became pending and enabled: take it before the next
          // instruction. In a delay slot that is the branch target, where the transfer's
          // safe point takes it.
          ctx->pc = pc + 4;
          interp_run_safe_point(ctx, pc + 4, 0);
          return ctx->pc != pc + 4;
        }
      }
      return 0;
    }
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x14: case 0x15: case 0x16: case 0x17:
    case 0x18: case 0x19: case 0x1A: case 0x1B: case 0x1C: case 0x1D: case 0x1E: case 0x1F:
      // COP0 commands: RFE is the only one the console has. The TLB commands (TLBR, TLBWI,
      // TLBWR, TLBP) raise a Reserved Instruction exception; the others do nothing.
      switch (funct_of(insn)) {
        case 0x10: {  // RFE
          const uint32_t sr = ctx->cop0[kCop0Status];
          ctx->cop0[kCop0Status] = (sr & ~0xFu) | ((sr >> 2) & 0xF);
          sched_note_rfe();
          return 0;
        }
        case 0x01: case 0x02: case 0x06: case 0x08:
          return raise_exception(ctx, pc, 10);
        default:
          return 0;
      }
    case 0x08:  // BC0F/BC0T: no COP0 condition branches, Coprocessor Unusable
      return instruction_exception(ctx, pc, insn, 11, 0);
    default:
      return instruction_exception(ctx, pc, insn, 10);
  }
}

// COP2 (GTE): Coprocessor Unusable while SR.CU2 is clear, as LWC2 and SWC2.
[[gnu::always_inline]] inline int exec_cop2(CpuContext* ctx, uint32_t pc, uint32_t insn) {
  uint32_t* r = ctx->gpr;
  const uint32_t rs = rs_of(insn), rt = rt_of(insn);
  if (!(ctx->cop0[kCop0Status] & kSrCu2)) [[unlikely]] return instruction_exception(ctx, pc, insn, 11, 2);
  if (rs & 0x10) {
    gte_command(ctx, insn & 0x1FFFFFF);
    return 0;
  }
  const uint32_t rd = rd_of(insn);
  uint32_t v;
  switch (rs) {
    case 0x00:
      gte_ready_wait_for_read(ctx, rt);
      v = gte_read_data(ctx, rd);
      if (rt) r[rt] = v;
      break;
    case 0x02:
      gte_ready_wait_for_read(ctx, rt);
      v = gte_read_control(ctx, rd);
      if (rt) r[rt] = v;
      break;
    case 0x04:
      gte_ready_wait(ctx);
      v = r[rt];
      gte_write_data(ctx, rd, v);
      break;
    case 0x06:
      gte_ready_wait(ctx);
      v = r[rt];
      gte_write_control(ctx, rd, v);
      break;
    default:  // no GTE instruction
      return instruction_exception(ctx, pc, insn, 10);
  }
  if (interp_pgxp_enabled) [[unlikely]] pgxp_hook_cop2(ctx, insn, v, 0);
  return 0;
}

// ---- loads and stores ----

// LB, LH, LWL, LW, LBU, LHU, LWR.
template <bool kBlock>
[[gnu::always_inline]] inline int exec_load(CpuContext* ctx, uint32_t pc, uint32_t insn) {
  uint32_t* r = ctx->gpr;
  const uint32_t op = op_of(insn);
  const uint32_t rs = rs_of(insn), rt = rt_of(insn);
  uint32_t addr = r[rs] + simm_of(insn);
  if (memory_hook_count) [[unlikely]] addr = run_mod_address_hooks(ctx, pc, insn, addr);
  if ((op == 0x21 || op == 0x25) && (addr & 1)) return address_error(ctx, pc, addr, 4);
  if (op == 0x23 && (addr & 3)) return address_error(ctx, pc, addr, 4);
  const bool kernel = rt != 0 && kernel_area(pc);
  const uint32_t old = r[rt];
  const uint32_t src = 1u << rs;
  uint32_t v;
  switch (op) {
    case 0x20:
      v = (uint32_t)(int32_t)(int8_t)(kBlock ? block_load8(ctx, addr, rt, src) : bus_load8_slow(ctx, addr, rt, src));
      break;
    case 0x24: v = kBlock ? block_load8(ctx, addr, rt, src) : bus_load8_slow(ctx, addr, rt, src); break;
    case 0x21: case 0x25: {
      uint32_t h = load16_fast<kBlock>(ctx, addr, rt, src);
      if (interp_ws_sites_active && ws_site_clip_edge(pc)) [[unlikely]]
        h = ws_clip_edge_value(h, ws_clip_edge_margin()) & 0xFFFF;
      v = op == 0x21 ? (uint32_t)(int32_t)(int16_t)h : h;
      break;
    }
    case 0x23:
      v = load32_fast<kBlock>(ctx, addr, rt, src);
      if (interp_ws_sites_active) [[unlikely]] {
        if (ws_site_load_a(pc)) v = ws_load_a_value(v);
        if (ws_site_plane_nx(pc)) v = ws_plane_nx_value(v);
        if (ws_site_xclip_load(pc)) v = ws_xclip_load_value(v);
      }
      break;
    case 0x22: {  // LWL: the high bytes of rt from the word's low end
      const uint32_t w = load32_fast<kBlock>(ctx, addr & ~3u, rt, src);
      const uint32_t sh = (addr & 3) * 8;
      v = (old & (0x00FFFFFFu >> sh)) | (w << (24 - sh));
      break;
    }
    default: {  // LWR
      const uint32_t w = load32_fast<kBlock>(ctx, addr & ~3u, rt, src);
      const uint32_t sh = (addr & 3) * 8;
      v = (old & ~(0xFFFFFFFFu >> sh)) | (w >> sh);
      break;
    }
  }
  if (rt) r[rt] = v;
  if (interp_pgxp_enabled) [[unlikely]] pgxp_hook_load(ctx, insn, addr, v);
  if (kernel) [[unlikely]] soft_load_defer(ctx, rt, old, v);
  r[0] = 0;
  return 0;
}

// SB, SH, SWL, SW, SWR.
[[gnu::always_inline]] inline int exec_store(CpuContext* ctx, uint32_t pc, uint32_t insn) {
  uint32_t* r = ctx->gpr;
  const uint32_t op = op_of(insn);
  const uint32_t rs = rs_of(insn), rt = rt_of(insn);
  uint32_t addr = r[rs] + simm_of(insn);
  if (memory_hook_count) [[unlikely]] addr = run_mod_address_hooks(ctx, pc, insn, addr);
  uint32_t v = r[rt];
  switch (op) {
    case 0x28:
      guest_store_pc = pc;
      guest_store8(ctx, pc, addr, v);
      break;
    case 0x29:
      if (addr & 1) return address_error(ctx, pc, addr, 5);
      if (interp_ws_sites_active && ws_site_store_half(pc)) [[unlikely]] v = ws_store_half_value(v);
      guest_store_pc = pc;
      guest_store16(ctx, pc, addr, v);
      break;
    case 0x2B:
      if (addr & 3) return address_error(ctx, pc, addr, 5);
      guest_store_pc = pc;
      guest_store32(ctx, pc, addr, v);
      break;
    case 0x2A:  // SWL (out of line, as SWR: rare)
      guest_store_pc = pc;
      unaligned_store_through(ctx->read32, ctx->write32, addr, v, true);
      break;
    default:  // SWR
      guest_store_pc = pc;
      unaligned_store_through(ctx->read32, ctx->write32, addr, v, false);
      break;
  }
  if (write_queue_ram(addr)) [[likely]] write_queue_put(addr & g_mem.ram_mask, clock_now());
  if (interp_pgxp_enabled) [[unlikely]] pgxp_hook_store(ctx, insn, addr, v);
  return 0;
}

// LWC2.
[[gnu::always_inline]] inline int exec_lwc2(CpuContext* ctx, uint32_t pc, uint32_t insn) {
  uint32_t* r = ctx->gpr;
  const uint32_t rs = rs_of(insn), rt = rt_of(insn);
  if (!(ctx->cop0[kCop0Status] & kSrCu2)) [[unlikely]] return instruction_exception(ctx, pc, insn, 11, 2);
  const uint32_t addr = r[rs] + simm_of(insn);
  if (addr & 3) return address_error(ctx, pc, addr, 4);
  gte_ready_wait(ctx);
  const uint32_t v = interp_load32_mmio(ctx, addr);
  gte_write_data(ctx, rt, v);
  if (interp_pgxp_enabled) [[unlikely]] pgxp_hook_cop2(ctx, insn, v, addr);
  return 0;
}

// SWC2.
[[gnu::always_inline]] inline int exec_swc2(CpuContext* ctx, uint32_t pc, uint32_t insn) {
  uint32_t* r = ctx->gpr;
  const uint32_t rs = rs_of(insn), rt = rt_of(insn);
  if (!(ctx->cop0[kCop0Status] & kSrCu2)) [[unlikely]] return instruction_exception(ctx, pc, insn, 11, 2);
  const uint32_t addr = r[rs] + simm_of(insn);
  if (addr & 3) return address_error(ctx, pc, addr, 5);
  gte_ready_wait(ctx);
  guest_store_pc = pc;
  const uint32_t v = gte_read_data(ctx, rt);
  ctx->write32(addr, v);
  if (write_queue_ram(addr)) write_queue_put(addr & g_mem.ram_mask, clock_now());
  pgxp_track_gte_store(addr, rt);
  if (interp_pgxp_enabled) [[unlikely]] pgxp_hook_cop2(ctx, insn, v, addr);
  return 0;
}

}  // namespace interp_x

// See interp_step (core/interp.h). kBlock: the instruction runs from a decoded block
// (core/interp_block.h), which was entered with its words marked executed and its tags hits and
// gives the instruction's register list (op) and a branch's decoded delay slot (slot, or null);
// epoch is g_fetch_epoch as of that check. While the epoch has not moved the marks and tags still
// hold, and the step skips that work; otherwise it does it. The mod switches are off in a block.
template <bool kBlock = false>
[[gnu::always_inline]] inline int interp_exec(CpuContext* ctx, uint32_t pc, uint32_t insn,
                                              uint32_t* next_out, const interp_x::DecodedOp* op_info = nullptr,
                                              uint32_t epoch = 0, const interp_x::DecodedOp* slot = nullptr) {
  using namespace interp_x;
  uint32_t* r = ctx->gpr;

  // 1. Prologue.
  // One test for the four rarely-on prologue items (software load slot, mod instruction hooks,
  // immediate substitution, draw-distance clamps); inside, each runs in its own order as before.
  if constexpr (kBlock) {
    if (g_interp.soft_load.active) [[unlikely]] soft_load_prologue(ctx, insn);
  } else if ((g_interp.soft_load.active | memory_hook_count | mod_immediate_active |
              draw_distance_active) != 0) [[unlikely]] {
    insn = prologue_items(ctx, pc, insn);
  }
  const uint32_t op = op_of(insn);
  *next_out = pc + 4;
  if constexpr (kBlock) {
    // 2. (decoded block: never entered while the lockstep probe runs)
    if (g_fetch_epoch != epoch) [[unlikely]] {
      mark_executed(pc);
      icache_step(ctx, pc);
    }
    if (op - 0x20 > 6) operand_hook_listed<true>(ctx, op_info->reg);
  } else {
    mark_executed(pc);
    // 2. Instruction fetch cost and per-instruction charge.
    if (!sched_probe_flag) [[likely]] {
      icache_step(ctx, pc);
      if (op - 0x20 > 6) operand_hook_listed(ctx, cached_register_list(pc, insn));
    } else if (op - 0x20 > 6) {
      operand_step_uncharged(ctx, register_mask(insn));
    }
  }

  // 3. Decode and execute.
  const uint32_t rs = rs_of(insn), rt = rt_of(insn);
  const uint32_t rd = rd_of(insn);
  const uint32_t a = r[rs], b = r[rt];
  uint32_t v;
  // SPECIAL functions share one jump table with the primary opcodes, at 64 + function.
  switch (kBlock ? op_info->selector : step_selector(insn)) {
    case 64 + 0x00: v = b << sa_of(insn); goto alu_rd;
    case 64 + 0x02: v = b >> sa_of(insn); goto alu_rd;
    case 64 + 0x03: v = (uint32_t)((int32_t)b >> sa_of(insn)); goto alu_rd;
    case 64 + 0x04: v = b << (a & 31); goto alu_rd;
    case 64 + 0x06: v = b >> (a & 31); goto alu_rd;
    case 64 + 0x07: v = (uint32_t)((int32_t)b >> (a & 31)); goto alu_rd;
    // JR and JALR to a misaligned address complete the jump (JALR links); the fetch at the
    // target then raises the address error, with EPC and BadVaddr the target.
    case 64 + 0x08:  // JR
      return exec_jr<kBlock>(ctx, pc, a, slot, epoch);
    case 64 + 0x09:  // JALR
      return exec_jalr<kBlock>(ctx, pc, insn, a, next_out, slot, epoch);
    case 64 + 0x0C: {  // SYSCALL
      ctx->pc = pc;
      bios_syscall_entry(ctx, insn >> 6);
      r[0] = 0;
      return ctx->pc != 0;
    }
    case 64 + 0x0D:  // BREAK: the guest's handler takes it, code 9
      return instruction_exception(ctx, pc, insn, 9);
    case 64 + 0x10:
      block_hilo_wait<kBlock>(ctx);
      if (rd) r[rd] = ctx->hi;
      if (interp_pgxp_enabled) [[unlikely]] pgxp_hook_alu(ctx, insn, ctx->hi, a, b);
      return 0;
    case 64 + 0x11:
      ctx->hi = a;
      if (interp_pgxp_enabled) [[unlikely]] pgxp_hook_alu(ctx, insn, a, a, b);
      return 0;
    case 64 + 0x12:
      block_hilo_wait<kBlock>(ctx);
      if (rd) r[rd] = ctx->lo;
      if (interp_pgxp_enabled) [[unlikely]] pgxp_hook_alu(ctx, insn, ctx->lo, a, b);
      return 0;
    case 64 + 0x13:
      ctx->lo = a;
      if (interp_pgxp_enabled) [[unlikely]] pgxp_hook_alu(ctx, insn, a, a, b);
      return 0;
    case 64 + 0x18:  // MULT
      return exec_muldiv<kBlock>(ctx, insn, 0x18, a, b);
    case 64 + 0x19:  // MULTU
      return exec_muldiv<kBlock>(ctx, insn, 0x19, a, b);
    case 64 + 0x1A:  // DIV
      return exec_muldiv<kBlock>(ctx, insn, 0x1A, a, b);
    case 64 + 0x1B:  // DIVU
      return exec_muldiv<kBlock>(ctx, insn, 0x1B, a, b);
    // ADD and SUB never trap: executed as ADDU and SUBU.
    // x-clip sites (moves of the clip quotient) are executed by the clip-site consultation.
    case 64 + 0x20: case 64 + 0x21:
      if (interp_ws_sites_active && ws_xclip_active() && xclip_site_step(ctx, pc, insn)) [[unlikely]]
        return 0;
      v = a + b;
      goto alu_rd;
    case 64 + 0x22: case 64 + 0x23:
      v = a - b;
      if (interp_ws_sites_active && rs == 0 && ws_site_negsub(pc)) [[unlikely]]
        v = (uint32_t)(-(ws_hud_margin() + (int32_t)b));
      goto alu_rd;
    case 64 + 0x24: v = a & b; goto alu_rd;
    case 64 + 0x25:
      if (interp_ws_sites_active && ws_xclip_active() && xclip_site_step(ctx, pc, insn)) [[unlikely]]
        return 0;
      v = a | b;
      goto alu_rd;
    case 64 + 0x26: v = a ^ b; goto alu_rd;
    case 64 + 0x27: v = ~(a | b); goto alu_rd;
    case 64 + 0x2A:
      v = (int32_t)a < (int32_t)b;
      if (interp_ws_sites_active) [[unlikely]] {
        uint32_t out = v;
        if (ws_site_slt_override(pc, insn, a, b, &out) ||
            ws_site_compare_override(ctx, pc, insn, v, &out) ||
            ws_site_compare_result(pc, insn, v, &out))
          v = out;
      }
      goto alu_rd;
    case 64 + 0x2B:
      v = a < b;
      if (interp_ws_sites_active) [[unlikely]] {
        uint32_t out = v;
        if (ws_site_slt_override(pc, insn, a, b, &out) || ws_site_compare_result(pc, insn, v, &out))
          v = out;
      }
      goto alu_rd;
    // Unassigned SPECIAL functions raise Reserved Instruction, as every N/A word of the opcode
    // tables does on the console.
    case 64 + 1: case 64 + 5: case 64 + 10: case 64 + 11: case 64 + 14: case 64 + 15:
    case 64 + 20: case 64 + 21: case 64 + 22: case 64 + 23: case 64 + 28: case 64 + 29:
    case 64 + 30: case 64 + 31: case 64 + 40: case 64 + 41: case 64 + 44: case 64 + 45:
    case 64 + 46: case 64 + 47: case 64 + 48: case 64 + 49: case 64 + 50: case 64 + 51:
    case 64 + 52: case 64 + 53: case 64 + 54: case 64 + 55: case 64 + 56: case 64 + 57:
    case 64 + 58: case 64 + 59: case 64 + 60: case 64 + 61: case 64 + 62: case 64 + 63:
      return instruction_exception(ctx, pc, insn, 10);
    alu_rd:
      if (rd) r[rd] = v;
      if (interp_pgxp_enabled) [[unlikely]] {
        // Shifts hand over the shifted value and the amount.
        const uint32_t f = insn & 0x3F;
        if ((insn >> 26) == 0 && f < 8) pgxp_hook_alu(ctx, insn, v, b, f < 4 ? sa_of(insn) : (a & 31));
        else pgxp_hook_alu(ctx, insn, v, a, b);
      }
      return 0;

    case 0x01:  // REGIMM
      return exec_regimm<kBlock>(ctx, pc, insn, slot, epoch);

    case 0x02:  // J
      return exec_j<kBlock>(ctx, pc, insn, slot, epoch);

    case 0x03:  // JAL
      return exec_jal<kBlock>(ctx, pc, insn, next_out, slot, epoch);

    case 0x04: case 0x05:  // BEQ, BNE
      return exec_beq_bne<kBlock>(ctx, pc, insn, slot, epoch);
    case 0x06: case 0x07:  // BLEZ, BGTZ
      return exec_blez_bgtz<kBlock>(ctx, pc, insn, slot, epoch);

    case 0x08: case 0x09:  // ADDI (no overflow trap), ADDIU
      return exec_addi(ctx, pc, insn);
    case 0x0A: case 0x0B:  // SLTI, SLTIU
      return exec_slti(ctx, pc, insn);
    case 0x0C: case 0x0D: case 0x0E:  // ANDI, ORI, XORI
      return exec_logic_imm(ctx, pc, insn);
    case 0x0F:  // LUI
      return exec_lui(ctx, pc, insn);

    case 0x10:  // COP0
      return exec_cop0(ctx, pc, insn);

    case 0x12:  // COP2 (GTE): Coprocessor Unusable while SR.CU2 is clear, as LWC2 and SWC2
      return exec_cop2(ctx, pc, insn);

    // ---- loads ----
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26:
      return exec_load<kBlock>(ctx, pc, insn);

    // ---- stores ----
    case 0x28: case 0x29: case 0x2A: case 0x2B: case 0x2E:
      return exec_store(ctx, pc, insn);

    case 0x32:  // LWC2
      return exec_lwc2(ctx, pc, insn);
    case 0x3A:  // SWC2
      return exec_swc2(ctx, pc, insn);

    default:
      return unassigned_primary(ctx, pc, insn);
  }
}
