// Interpreter for guest code that has no translated host function (or may not use it).
//
// One step executes one R3000A instruction on the CpuContext. The step keeps no loop of its own:
// the dispatch fallback, the precise slices and the lockstep replays drive it. Its cycle and
// load-delay accounting is the same as the per-instruction step of translated code (core/contract.h
// holds the shared code), so the two can be compared instruction by instruction.
//
// IMPORTANT: main (emulation) thread only; every word here is a plain global.
#pragma once

#include <cstdint>

struct CpuContext;

// ---- process-wide interpreter state ----------------------------------------------------------
// Deferred result of a load executed in kernel (first 64 KiB of a segment) or BIOS ROM code: the
// instruction after the load still sees the old register value.
struct InterpSoftLoad {
  uint32_t active;  // a value is pending
  uint32_t armed;   // the instruction after the load has started; commit at the next step
  uint32_t reg;
  uint32_t value;
};

// Set when a step meets an instruction it does not execute; read and cleared by the driver.
struct InterpAbort {
  uint32_t flag;
  uint32_t pc;
  uint32_t insn;
  const char* message;
  uint64_t count;
};

struct JalrRecord {
  uint64_t seq;
  uint64_t cyc;
  uint32_t f, pc, tgt, sp_b, ra_b, s0_b, s3_b;
  uint32_t path, pc_a, ra_a, sp_a, s0_a, s3_a, v0_a, bail, rfe, esc, in_exc;
  uint64_t dstatic, dblocks, dexc;
  uint32_t last_func;
};

struct InterpState {
  InterpSoftLoad soft_load;
  InterpAbort abort;
  uint64_t step_count;       // grown by every driver after each executed step
  uint64_t safe_point_mark;  // step count at the last safe point run by a driver
  uint32_t call_outcome;     // outcome of the last nested call through the BIOS back end
  // JALR diagnostic ring.
  JalrRecord jalr_ring[64];
  uint64_t jalr_seq;
  uint32_t jalr_lo, jalr_hi;
  uint64_t regimm_analyses;  // window analyses run for the BLTZ consultation (cache misses)
};

extern InterpState g_interp;

// The executed-code bitmaps live in the memory map (g_mem.executed_words / executed_pages): the
// step sets them, guest stores clear them per page, the overlay capture reads them.

// Resume latch handed to the safe point while an interpreter driver runs one: the PC at which the
// interrupted guest sequence must resume (0 = none) and the reason code (0 none, 1 interpreted
// transfer in the dispatch fallback, 2 return address reached, 3 left interpretable code,
// 4 instruction guard, 5 after a nested call, 6 end of a long run, 7 inside a precise slice).
extern uint32_t interp_resume_pc;
extern uint32_t interp_safe_point_reason;

// Phase words: interp_active is 1 while an interpreter driver runs; exec_phase is 1 while it
// interprets and 3 while a nested compiled or BIOS call made from interpreted code runs.
extern uint32_t interp_active;
extern uint32_t exec_phase;

// ---- the step ------------------------------------------------------------------------------
// Executes insn (the word the caller fetched at pc). Returns 0 when execution continues at
// *next_pc_out (pc + 4 unless a nested call redirected it); 1 when control transferred or the
// step stopped: ctx->pc then holds the target (0 after a stop or when no address is known).
int interp_step(CpuContext* ctx, uint32_t pc, uint32_t insn, uint32_t* next_pc_out);
// Executes the delay slot at slot_pc and counts one step. A control transfer in the slot is
// refused ("control-transfer in delay slot").
void interp_delay_slot(CpuContext* ctx, uint32_t slot_pc);
// The word at a guest address, as instruction fetch sees it.
uint32_t guest_code_word(uint32_t addr);
// The same with the main-RAM case inline (the drivers' fetch).
uint32_t guest_code_word_slow(uint32_t addr);
bool is_valid_instruction(uint32_t word);
// The instruction word fetched after the one at pc: the next to run (a taken branch's target
// when pc is the delay slot being run), in main RAM or the boot ROM; false anywhere else.
bool interp_word_fetched_after(uint32_t pc, uint32_t* word);
// The address of the interpreter's word load (LW, LWL, LWR) into register dest from the base
// register in sources (1 << rs) reading the word at addr, being made now, or 0 when it cannot be
// told (see the definition).
uint32_t interp_word_load_pc(const CpuContext* ctx, uint32_t addr, uint32_t dest, uint32_t sources);
// The entry of the interpreter's current run and the step count there (interp_word_load_pc).
extern uint32_t g_run_entry_pc;
extern uint64_t g_run_entry_steps;
// Takes the exception `code` (CAUSE ExcCode) raised by the instruction at pc: EPC, CAUSE (with BD,
// BT and TAR when pc is the delay slot being executed) and the SR mode push. Returns the vector.
uint32_t guest_exception_enter(CpuContext* ctx, uint32_t pc, uint32_t code);
// n guest cycles, scaled by the clock ratio, through the batched path of the clock.
void interp_charge_cycles(uint32_t n);

// ---- software load slot ----------------------------------------------------------------------
void interp_pending_load_clear();
void interp_pending_load_save(uint32_t out[4]);
void interp_pending_load_restore(const uint32_t in[4]);
// Commits a pending value into regs and returns its register number (0 when none was pending).
uint32_t interp_pending_load_take(uint32_t* regs);

// ---- nested calls --------------------------------------------------------------------------
// 0 when the callee came back as expected (or a running mismatch resolved), 1 otherwise.
int call_return_check(CpuContext* ctx, uint32_t expected_ret, uint32_t expected_sp);
// Safe point at the return address of a nested call; 1 when it moved execution elsewhere.
int call_return_safe_point(CpuContext* ctx, uint32_t ret, uint32_t reason);
// Calls target through the BIOS back end; returns as interp_step does.
int call_through_backend(CpuContext* ctx, uint32_t target, uint32_t ret, uint32_t* next_pc_out);

bool jalr_ring_window_valid();

// Widescreen verdict for the BLTZ at pc (RAM only): the code window 512 bytes either side passes
// the store-site check and the BLTZ window test. Cached per PC, checked against the code
// generation and the word.
int interp_regimm_window_verdict(uint32_t pc);

// Clears the abort record's flag (drivers).
inline void interp_abort_clear() { g_interp.abort.flag = 0; }

// Runs a driver's safe point with the resume hint and reason set (cleared afterwards), and
// records the step mark.
void interp_run_safe_point(CpuContext* ctx, uint32_t hint_pc, uint32_t reason);
