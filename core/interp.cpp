// Interpreter step for untranslated guest code (R3000A with the console's COP0 and the GTE as
// COP2). Ordinary instruction semantics follow the R3000A manual; what is specific to this system
// is the order of the work around each instruction, the cycle and load-delay accounting shared
// with translated code (core/contract.h), the stops, the address-error exception and the nested
// calls into translated code.
#include "core/interp.h"

#include "core/interp_exec.h"

#include "clock/idle_skip.h"

InterpState g_interp;
uint32_t interp_active;
uint32_t exec_phase;
uint32_t interp_resume_pc;
uint32_t interp_safe_point_reason;
uint32_t interp_pgxp_enabled;
uint32_t interp_ws_sites_active;

namespace interp_x {

int g_icache_switch = -1;
MaskCacheEntry g_mask_cache[kMaskCacheEntries];

int stop_step(CpuContext* ctx, uint32_t pc, uint32_t insn, const char* message) {
  g_interp.abort.count++;
  g_interp.abort.flag = 1;
  g_interp.abort.pc = pc;
  g_interp.abort.insn = insn;
  g_interp.abort.message = message;
  ctx->pc = 0;
  return 1;
}

DelaySlot g_slot;

// Enters the general exception vector for an exception raised by the instruction at pc. In a
// branch delay slot the console sets CAUSE.BD and points EPC at the branch, so that the return
// runs the branch again; BT and TAR tell whether and where the branch goes.
int raise_exception(CpuContext* ctx, uint32_t pc, uint32_t code) {
  ctx->pc = guest_exception_enter(ctx, pc, code);
  return 1;
}

// Address error: code 4 on load and instruction fetch, 5 on store; BadVaddr = the address.
int address_error(CpuContext* ctx, uint32_t pc, uint32_t addr, uint32_t code) {
  ctx->cop0[kCop0BadVaddr] = addr;
  return raise_exception(ctx, pc, code);
}

// Instruction exceptions (cpuspecifications.md, "Illegal Opcodes", the COP0 notes on TLBxx and on
// the cop0 loads, stores and condition jumps, and cop0r13's ExcCode and CE): the N/A words of the
// opcode tables raise Reserved Instruction (0Ah); a coprocessor word for a coprocessor SR does not
// enable, and the COP0 loads, stores and branches, raise Coprocessor Unusable (0Bh) with CE the
// coprocessor; BREAK raises Breakpoint (09h) at the general vector. A program runs these on
// purpose only with a handler installed; with an empty vector the step stops with the reason,
// so that the run ends as a failure instead of running zeros.
int instruction_exception(CpuContext* ctx, uint32_t pc, uint32_t insn, uint32_t code, uint32_t cop) {
  const uint32_t vector = (ctx->cop0[kCop0Status] & (1u << 22)) ? 0xBFC00180u : 0x80000080u;
  if (guest_code_word(vector) == 0) {
    if (code == 9) guest_break_fatal(ctx, insn >> 6, pc);
    return stop_step(ctx, pc, insn, code == 11 ? "coprocessor unusable (no exception handler)"
                                               : "reserved instruction (no exception handler)");
  }
  ctx->pc = guest_exception_enter(ctx, pc, code);
  ctx->cop0[kCop0Cause] = (ctx->cop0[kCop0Cause] & ~0x30000000u) | ((cop & 3) << 28);
  return 1;
}

int unassigned_primary(CpuContext* ctx, uint32_t pc, uint32_t insn) {
  const uint32_t op = op_of(insn);
  switch (op) {
    case 0x38:  // SWC0: with SR.CU0 set the console raises nothing and stores nothing
      if (ctx->cop0[kCop0Status] & (1u << 28)) return 0;
      return instruction_exception(ctx, pc, insn, 11, 0);
    case 0x30:  // LWC0
      return instruction_exception(ctx, pc, insn, 11, 0);
    case 0x11: case 0x13: case 0x31: case 0x33: case 0x39: case 0x3B: {
      // COP1 and COP3 are not fitted: with their SR enable bit clear (as the console runs) the
      // word raises Coprocessor Unusable; with it set nothing answers and the word does nothing.
      const uint32_t cop = op & 3;
      if (ctx->cop0[kCop0Status] & (1u << (28 + cop))) return 0;
      return instruction_exception(ctx, pc, insn, 11, cop);
    }
    default:
      return instruction_exception(ctx, pc, insn, 10);
  }
}

// Executes the delay slot; returns 1 when the slot raised an exception or stopped (ctx->pc then
// holds where to go, and the branch must not overwrite it). taken and target describe the branch
// for an exception raised in the slot. A slot decoded by the branch's block runs from there while
// it still equals the word in memory.
int run_delay_slot(CpuContext* ctx, uint32_t slot_pc, int taken, uint32_t target,
                   const DecodedOp* decoded, uint32_t epoch) {
  uint32_t w = guest_code_word(slot_pc);
  if (is_control_transfer(w)) [[unlikely]] {
    stop_step(ctx, slot_pc, w, "control-transfer in delay slot");
    return 1;
  }
  // Guest code run from inside the slot (a handler entered by SYSCALL or a safe point) has slots
  // of its own; only the outer slot's address is needed again afterwards.
  const uint32_t outer = g_slot.pc;
  g_slot = DelaySlot{slot_pc, target, (uint32_t)taken};
  uint32_t next;
  int r = decoded && decoded->insn == w ? interp_exec<true>(ctx, slot_pc, w, &next, decoded, epoch)
                                        : interp_step(ctx, slot_pc, w, &next);
  g_slot.pc = outer;
  g_interp.step_count++;
  g_dispatch_stats.insns_run++;
  if (r) [[unlikely]] return 1;
  return 0;
}

// ---- software load slot (kernel and BIOS code) -------------------------------------------------
// The general register an instruction writes (0 when none). Loads count as writing rt: a later
// load into the same register replaces the earlier one's value.
uint32_t written_register(uint32_t insn) {
  const uint32_t op = op_of(insn);
  switch (op) {
    case 0x00: {
      // Shifts, MFHI/MFLO, the ALU and set functions and JALR write rd.
      constexpr uint64_t kWritesRd = (1ull << 0) | (1ull << 2) | (1ull << 3) | (1ull << 4) |
                                     (1ull << 6) | (1ull << 7) | (1ull << 9) | (1ull << 16) |
                                     (1ull << 18) | (0xFFull << 32) | (1ull << 42) | (1ull << 43);
      return ((kWritesRd >> funct_of(insn)) & 1) ? rd_of(insn) : 0;
    }
    case 0x01: return (rt_of(insn) & 0x1E) == 0x10 ? 31 : 0;  // the linking REGIMM encodings
    case 0x03: return 31;
    case 0x10: case 0x12: return (rs_of(insn) == 0 || rs_of(insn) == 2) ? rt_of(insn) : 0;
    default:
      if ((op >= 0x08 && op <= 0x0F) || (op >= 0x20 && op <= 0x26)) return rt_of(insn);
      return 0;
  }
}

// A load word (opcode 20h-26h) whose address is misaligned for its width: the step raises the
// address error for it. The base register holds what the step will read.
static bool load_faults(const CpuContext* ctx, uint32_t insn) {
  const uint32_t op = op_of(insn), addr = ctx->gpr[rs_of(insn)] + simm_of(insn);
  if (op == 0x21 || op == 0x25) return addr & 1;
  return op == 0x23 && (addr & 3);
}

void soft_load_prologue(CpuContext* ctx, uint32_t insn) {
  InterpSoftLoad& s = g_interp.soft_load;
  if (s.armed) {
    if (s.reg) ctx->gpr[s.reg] = s.value;
    s.active = 0;
    s.armed = 0;
    return;
  }
  uint32_t op = op_of(insn);
  if ((op == 0x22 || op == 0x26) && rt_of(insn) == s.reg) {
    // LWL/LWR merging into the pending register merges with the loaded value.
    if (s.reg) ctx->gpr[s.reg] = s.value;
    s.active = 0;
    return;
  }
  if (written_register(insn) == s.reg) {
    if (op >= 0x20 && load_faults(ctx, insn)) {
      // A load into the same register that raises an address error writes nothing, so the
      // pending load still completes, during the exception handling (cpuspecifications.md: "If
      // an exception occurs during a load instruction, the rt register is left untouched"; Load
      // Delay: a load completes during an exception taken after it). The faulting load reads
      // its base with the old value; the handler's first step commits the pending one.
      s.armed = 1;
      return;
    }
    // The instruction in the load's delay slot writes the load's register itself: the console
    // keeps that instruction's result and the loaded value never arrives. The instruction still
    // reads the old value, which the register holds now.
    s.active = 0;
    return;
  }
  s.armed = 1;
}

// After a kernel-area load wrote `value` into rt (old value `old`): defer it by one instruction.
void soft_load_defer(CpuContext* ctx, uint32_t rt, uint32_t old, uint32_t value) {
  InterpSoftLoad& s = g_interp.soft_load;
  if (value == old) {
    // The register already holds the value; a pending older value of the same register must not
    // overwrite it later.
    if (s.active && s.reg == rt) s.active = s.armed = 0;
    return;
  }
  if (s.active && s.reg != rt && s.reg != 0) ctx->gpr[s.reg] = s.value;
  s.active = 1;
  s.armed = 0;
  s.reg = rt;
  s.value = value;
  ctx->gpr[rt] = old;
}

// ---- nested calls ------------------------------------------------------------------------------
bool plain_jump_call(uint32_t pc) {
  return g_precise.running || sched_probe_flag || dispatch_check_window_contains(pc);
}

void enter_return_mismatch(CpuContext* ctx, uint32_t target) {
  dispatch_return_mismatch = 1;
  dispatch_mismatch_entered++;
  record_return_mismatch(current_function_pc, ctx->gpr[29], target, ctx->gpr[31]);
}

// Handling after translated or native callee code ran for a JAL/JALR at pc (ret = pc + 8).
int after_nested_call(CpuContext* ctx, uint32_t target, uint32_t ret, uint32_t sp,
                      uint32_t* next_out) {
  if (dispatch_return_mismatch || ctx->pc != 0) return 1;
  if (ctx->gpr[29] == sp && ctx->gpr[31] == ret) {
    if (call_return_safe_point(ctx, ret, 5)) return 1;
    *next_out = ret;
    return 0;
  }
  enter_return_mismatch(ctx, target);
  ctx->pc = ctx->gpr[31];
  return 1;
}

int nested_call(CpuContext* ctx, uint32_t pc, uint32_t target, bool is_jal, uint32_t* next_out) {
  uint32_t ret = pc + 8;
  uint32_t sp = ctx->gpr[29];
  ctx->pc = 0;
  if (mixed_stack_guard(ctx, target)) return after_nested_call(ctx, target, ret, sp, next_out);
  if (try_native_overlay(ctx, target)) {
    if (call_return_check(ctx, ret, sp)) {
      if (!ctx->pc) ctx->pc = ctx->gpr[31];
      return 1;
    }
    if (ctx->pc != 0) return 1;
    if (call_return_safe_point(ctx, ret, 5)) return 1;
    *next_out = ret;
    return 0;
  }
  uint32_t phys = target & 0x1FFFFFFF;
  if (phys > 0xFFFF && must_interpret(target)) {
    if (!is_jal) {
      ctx->pc = target;
      return 1;
    }
    uint32_t w = guest_code_word(target);
    if (is_valid_instruction(w) && w != 0xFFFFFFFF && w != 0xFFFFFFFD) {
      ctx->pc = target;
      return 1;
    }
  }
  return call_through_backend(ctx, target, ret, next_out);
}

void jalr_record_begin(CpuContext* ctx, uint32_t pc, uint32_t target) {
  JalrRecord& r = g_interp.jalr_ring[g_interp.jalr_seq & 63];
  std::memset(&r, 0, sizeof r);
  r.seq = g_interp.jalr_seq;
  r.cyc = sched_now();
  r.pc = pc;
  r.tgt = target;
  r.sp_b = ctx->gpr[29];
  r.ra_b = ctx->gpr[31];
  r.s0_b = ctx->gpr[16];
  r.s3_b = ctx->gpr[19];
  r.last_func = current_function_pc;
  r.dblocks = g_dispatch_stats.blocks_run;
}

void jalr_record_end(CpuContext* ctx, uint32_t path) {
  JalrRecord& r = g_interp.jalr_ring[g_interp.jalr_seq & 63];
  r.path = path;
  r.pc_a = ctx->pc;
  r.ra_a = ctx->gpr[31];
  r.sp_a = ctx->gpr[29];
  r.s0_a = ctx->gpr[16];
  r.s3_a = ctx->gpr[19];
  r.v0_a = ctx->gpr[2];
  r.bail = dispatch_return_mismatch;
  r.in_exc = sched_in_interrupt();
  r.dblocks = g_dispatch_stats.blocks_run - r.dblocks;
  g_interp.jalr_seq++;
}

// ---- widescreen site consultations ---------------------------------------------------------------
uint32_t ws_addi(uint32_t pc, uint32_t insn, uint32_t rsv, uint32_t result) {
  uint32_t out = result;
  if (ws_site_addi_override(pc, insn, &out)) return out;
  if (ws_site_minus_bias(pc)) return rsv + simm_of(insn) - (uint32_t)ws_bias_value();
  if (ws_site_plus_bias(pc)) return rsv + simm_of(insn) + (uint32_t)ws_bias_value();
  return result;
}

int ws_branch(uint32_t pc, uint32_t insn, uint32_t rsv, int taken, bool bne) {
  if (taken && ws_site_branch_keep(pc) && ws_hud_margin() > 0) taken = 0;
  if (bne) return ws_branch_bne(pc, insn, rsv, taken);
  return ws_branch_decide(pc, insn, rsv, taken);
}

// ---- the step --------------------------------------------------------------------------------
int branch_to(CpuContext* ctx, uint32_t pc, int taken, uint32_t target, const DecodedOp* slot,
              uint32_t epoch) {
  if (run_delay_slot(ctx, pc + 4, taken, target, slot, epoch)) return 1;
  ctx->pc = taken ? target : pc + 8;
  return 1;
}

}  // namespace interp_x

using namespace interp_x;


uint32_t guest_code_word(uint32_t addr) {
  uint32_t phys = addr & 0x1FFFFFFF;
  if (phys < kRamBacking) [[likely]] {
    uint32_t w;
    std::memcpy(&w, g_mem.ram + ((phys & g_mem.ram_mask) & ~3u), 4);
    return w;
  }
  return guest_code_word_slow(addr);
}

uint32_t guest_code_word_slow(uint32_t addr) {
  uint32_t phys = addr & 0x1FFFFFFF;
  if (phys < kRamBacking) return guest_code_word(addr);
  if (phys - kRomPhys < kRomSize) {
    uint32_t w;
    std::memcpy(&w, g_mem.rom + ((phys - kRomPhys) & ~3u), 4);
    return w;
  }
  if (phys - kScratchPhys < kScratchSize) {
    uint32_t w;
    std::memcpy(&w, g_mem.scratchpad + ((phys - kScratchPhys) & ~3u), 4);
    return w;
  }
  // Extra heap and EXP1 hold mod code; of the I/O registers only the DMA and SPU ones are fetched.
  if (phys < 0x1000000 || (phys >= kExp1Phys && phys < kScratchPhys) || io_fetch_executes(phys))
    return mem_read32(addr & ~3u);
  return 0xFFFFFFFF;
}

uint32_t g_run_entry_pc;
uint64_t g_run_entry_steps;

// The instruction interp_step ran last, for interp_word_load_pc: its callers (translated code's
// steps among them) keep no other record of it. (It is not cleared after the step, which would
// cost every step a frame: the steps' own counts are asked first.)
static uint32_t s_step_pc;

// The instruction word at pc when pc lies in main RAM or the boot ROM (the code the bus fetches).
static bool ram_or_rom_word(uint32_t pc, uint32_t* word) {
  const uint32_t phys = pc & 0x1FFFFFFF;
  if (phys >= kRamBacking && phys - kRomPhys >= kRomSize) return false;
  *word = guest_code_word_slow(pc);
  return true;
}

bool interp_word_fetched_after(uint32_t pc, uint32_t* word) {
  return ram_or_rom_word(pc == g_slot.pc && g_slot.taken ? g_slot.target : pc + 4, word);
}

// The load is found from what the step keeps anyway, so that no load pays for it: a load in the
// delay slot being run is g_slot's; otherwise every transfer the interpreter makes (a branch taken
// or not, a jump, an exception, an interrupt's entry) leaves its target in ctx->pc and the step
// count at its safe point in safe_point_mark, so the load is the instruction as many steps past
// ctx->pc as were counted since; before a run's first transfer, as many past the run's entry
// (g_run_entry_pc) as it counted; then the instruction interp_step ran last (translated code's
// steps). When none of these words is such a load (a transfer whose safe point was skipped), the
// first such load in the straight run from ctx->pc or the run's entry is taken. (Translated code's
// own device reads name themselves.)
uint32_t interp_word_load_pc(const CpuContext* ctx, uint32_t addr, uint32_t dest, uint32_t sources) {
  if (sources == 0 || (sources & (sources - 1)) != 0) return 0;
  const uint32_t rs = (uint32_t)__builtin_ctz(sources);
  const uint32_t base = ctx->gpr[rs];
  auto is_it = [&](uint32_t w) {
    const uint32_t op = op_of(w);
    return (op == 0x23 || op == 0x22 || op == 0x26) && rt_of(w) == dest && rs_of(w) == rs &&
           ((base + simm_of(w)) & ~3u) == (addr & ~3u);
  };
  auto makes_it = [&](uint32_t pc) {
    uint32_t w;
    return pc != 0 && (pc & 3) == 0 && ram_or_rom_word(pc, &w) && is_it(w);
  };
  if (makes_it(g_slot.pc)) return g_slot.pc;
  constexpr uint32_t kStraight = 256;  // words of a straight run looked through
  auto counted = [&](uint32_t from, uint64_t since) {
    return from != 0 && since < kStraight && makes_it(from + 4 * (uint32_t)since) ? from + 4 * (uint32_t)since : 0;
  };
  auto first = [&](uint32_t from) -> uint32_t {
    uint32_t w;
    for (uint32_t k = 0; from != 0 && (from & 3) == 0 && k < kStraight; ++k) {
      const uint32_t pc = from + 4 * k;
      if (!ram_or_rom_word(pc, &w)) return 0;
      if (is_it(w)) return pc;
      if (is_control_transfer(w)) return 0;
    }
    return 0;
  };
  // (before the run's first transfer ctx->pc is not yet the run's: its entry and count stand in)
  uint32_t pc = counted(ctx->pc, g_interp.step_count - g_interp.safe_point_mark);
  if (pc == 0) pc = counted(g_run_entry_pc, g_interp.step_count - g_run_entry_steps);
  if (pc == 0 && makes_it(s_step_pc)) pc = s_step_pc;
  if (pc == 0) pc = first(ctx->pc);
  if (pc == 0) pc = first(g_run_entry_pc);
  return pc;
}

bool is_valid_instruction(uint32_t w) {
  uint32_t op = op_of(w);
  if (op == 0) {
    // SPECIAL functions 0, 2, 3, 4, 6, 7, 8, 9, 12, 13, 16-19, 24-27, 32-39, 42, 43.
    constexpr uint64_t kValid = (1ull << 0) | (1ull << 2) | (1ull << 3) | (1ull << 4) |
                                (1ull << 6) | (1ull << 7) | (1ull << 8) | (1ull << 9) |
                                (1ull << 12) | (1ull << 13) | (0xFull << 16) | (0xFull << 24) |
                                (0xFFull << 32) | (1ull << 42) | (1ull << 43);
    return (kValid >> funct_of(w)) & 1;
  }
  if (op == 1) {
    uint32_t rt = rt_of(w);
    return rt == 0 || rt == 1 || rt == 16 || rt == 17;
  }
  constexpr uint64_t kValidOp = (0x7FFFull << 2) | (1ull << 18) | (0x7Full << 32) |
                                (0xFull << 40) | (1ull << 46) | (1ull << 48) | (1ull << 50) |
                                (1ull << 56) | (1ull << 58);
  return (kValidOp >> op) & 1;
}

void interp_charge_cycles(uint32_t n) {
  if (sched_probe_flag || lockstep_sandbox) return;
  cycles_charge(n);
}

void interp_delay_slot(CpuContext* ctx, uint32_t slot_pc) { run_delay_slot(ctx, slot_pc, 0, 0); }

uint32_t guest_exception_enter(CpuContext* ctx, uint32_t pc, uint32_t code) {
  uint32_t* c = ctx->cop0;
  uint32_t cause = (c[kCop0Cause] & ~(kCauseBd | kCauseBt | 0x7Cu)) | ((code & 31) << 2);
  if (pc == g_slot.pc && pc != 0) {
    cause |= kCauseBd;
    c[kCop0Epc] = pc - 4;
    if (g_slot.taken) {
      cause |= kCauseBt;
      c[kCop0Tar] = g_slot.target;
    }
  } else {
    c[kCop0Epc] = pc;
  }
  c[kCop0Cause] = cause;
  const uint32_t sr = c[kCop0Status];
  c[kCop0Status] = (sr & ~0x3Fu) | ((sr & 0xF) << 2);
  return (c[kCop0Status] & (1u << 22)) ? 0xBFC00180u : 0x80000080u;
}

int interp_step(CpuContext* ctx, uint32_t pc, uint32_t insn, uint32_t* next_out) {
  s_step_pc = pc;
  return interp_exec(ctx, pc, insn, next_out);
}

// ---- software load slot accessors ---------------------------------------------------------------
void interp_pending_load_clear() { g_interp.soft_load = InterpSoftLoad{}; }

void interp_pending_load_save(uint32_t out[4]) {
  out[0] = g_interp.soft_load.active;
  out[1] = g_interp.soft_load.armed;
  out[2] = g_interp.soft_load.reg;
  out[3] = g_interp.soft_load.value;
}

void interp_pending_load_restore(const uint32_t in[4]) {
  g_interp.soft_load.active = in[0];
  g_interp.soft_load.armed = in[1];
  g_interp.soft_load.reg = in[2] & 31;
  g_interp.soft_load.value = in[3];
}

uint32_t interp_pending_load_take(uint32_t* regs) {
  InterpSoftLoad& s = g_interp.soft_load;
  if (!s.active) return 0;
  const uint32_t reg = s.reg;
  if (reg) regs[reg] = s.value;
  s = InterpSoftLoad{};
  return reg;
}

// ---- nested calls -------------------------------------------------------------------------------
int call_return_check(CpuContext* ctx, uint32_t ret, uint32_t sp) {
  if (!dispatch_return_mismatch) {
    if (ctx->gpr[29] == sp && ctx->gpr[31] == ret) return 0;
    enter_return_mismatch(ctx, ret);
    return 1;
  }
  if (ctx->pc == ret && ctx->gpr[29] == sp) {
    dispatch_return_mismatch = 0;
    dispatch_mismatch_resolved++;
    ctx->pc = 0;
    return 0;
  }
  return 1;
}

int call_return_safe_point(CpuContext* ctx, uint32_t ret, uint32_t reason) {
  if (sched_at_last_check(ret)) return 0;
  ctx->pc = ret;
  interp_run_safe_point(ctx, ret, reason);
  if (ctx->pc == ret) {
    ctx->pc = 0;
    return 0;
  }
  return 1;
}

namespace {
int call_through_backend_run(CpuContext* ctx, uint32_t target, uint32_t ret, uint32_t* next_out) {
  const uint32_t phase = exec_phase;
  exec_phase = 3;
  ctx->pc = 0;
  bios_backend_call(ctx, target, ret);
  exec_phase = phase;
  if (dispatch_return_mismatch) {
    g_interp.call_outcome = 11;
    return 1;
  }
  if (ctx->pc != 0) {
    g_interp.call_outcome = 12;
    return 1;
  }
  g_interp.call_outcome = 13;
  if (call_return_safe_point(ctx, ret, 5)) return 1;
  *next_out = ret;
  return 0;
}
}  // namespace

int call_through_backend(CpuContext* ctx, uint32_t target, uint32_t ret, uint32_t* next_out) {
  // The callee and the return's safe point run interpreted, also under a native call: the idle
  // skipper acts in them as in any interpreted code.
  const IdleSkipInterpScope interpreted(native_overlay_depth);
  return call_through_backend_run(ctx, target, ret, next_out);
}

bool jalr_ring_window_valid() { return g_interp.jalr_lo < g_interp.jalr_hi; }

namespace {
struct RegimmVerdict {
  uint32_t pc, generation, word;
  uint8_t verdict, valid;
};
constexpr uint32_t kRegimmCacheSize = 8192;
constexpr uint32_t kRegimmWindowWords = 257;  // 512 bytes either side of the BLTZ and itself
RegimmVerdict g_regimm_cache[kRegimmCacheSize];
}  // namespace

int interp_regimm_window_verdict(uint32_t pc) {
  if ((pc & 0x1FFFFFFF) >= bus_ram_size() || (pc & 0x1F800000) != 0) return 0;
  const uint32_t off = pc & g_mem.ram_mask & ~3u;
  uint32_t word;
  std::memcpy(&word, g_mem.ram + off, 4);
  RegimmVerdict& r = g_regimm_cache[(pc >> 2) & (kRegimmCacheSize - 1)];
  if (r.valid && r.pc == pc && r.generation == g_mem.code_generation && r.word == word)
    return r.verdict;
  ++g_interp.regimm_analyses;
  const uint32_t start = off >= 512 ? off - 512 : 0;
  uint32_t end = off + 516;
  if (end > bus_ram_size()) end = bus_ram_size();
  uint32_t count = (end - start) / 4;
  if (count > kRegimmWindowWords) count = kRegimmWindowWords;
  uint32_t words[kRegimmWindowWords];
  std::memcpy(words, g_mem.ram + start, 4 * count);
  const uint32_t index = (off - start) / 4;
  const int verdict =
      ws_interp_check_store_site(words, count) && index < count && ws_bltz_window_test(words, count, index);
  r = RegimmVerdict{pc, g_mem.code_generation, word, (uint8_t)(verdict ? 1 : 0), 1};
  return r.verdict;
}

void interp_run_safe_point(CpuContext* ctx, uint32_t hint_pc, uint32_t reason) {
  interp_resume_pc = hint_pc;
  interp_safe_point_reason = reason;
  sched_safe_point_at(ctx, hint_pc);
  interp_resume_pc = 0;
  interp_safe_point_reason = 0;
  g_interp.safe_point_mark = g_interp.step_count;
}

void interp_reset() {
  g_interp.soft_load = InterpSoftLoad{};
  g_interp.abort = InterpAbort{};
  g_interp.step_count = 0;
  g_interp.safe_point_mark = 0;
  g_interp.call_outcome = 0;
  g_interp.jalr_seq = 0;
  g_interp.jalr_lo = g_interp.jalr_hi = 0;
  interp_active = 0;
  exec_phase = 0;
  interp_resume_pc = 0;
  interp_safe_point_reason = 0;
  g_icache_switch = -1;
  g_slot = DelaySlot{};
  g_interp.regimm_analyses = 0;
  std::memset(g_regimm_cache, 0, sizeof g_regimm_cache);
}
