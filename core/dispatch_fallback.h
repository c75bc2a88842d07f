// Fallback dispatch for guest addresses that translated code cannot reach by itself (jumps through
// registers into code loaded at run time, returns into patched kernel code, must-interpret
// targets), and the guards around that traffic: recursion guard, instruction guard, precise
// slices, entries into translated game code from interpreted code, the dispatch check window and
// the range interpreter.
//
// IMPORTANT: main thread only. Runs nest (a nested call from interpreted code re-enters
// dispatch_target); the recursion guard bounds the nesting.
#pragma once

#include <cstdint>

struct CpuContext;

// Shared by the interpretation loops (the fallback run and the built-in BIOS back end):
// safe_point_moved runs a safe point at pc with a reason code and answers whether it moved
// execution elsewhere; interp_settle_transfer finishes an interpreted control transfer (returns
// from an interrupt handler, runs the transfer's safe point unless it was just checked) and leaves
// the target in *target. False: the loop must stop (a return mismatch, no next address, or the
// safe point moved execution).
bool safe_point_moved(CpuContext* ctx, uint32_t pc, uint32_t reason);
bool interp_settle_transfer(CpuContext* ctx, uint32_t* target);

// Counters, named by the keys under which the dirty-RAM statistics report them.
struct DispatchStats {
  uint64_t blocks_run;       // fallback runs completed
  uint64_t insns_run;        // interpreter steps
  uint64_t aborts;           // steps stopped
  uint64_t guard_yields;     // runs cut by the instruction guard
  uint64_t native_handoffs;  // runs that ended by entering translated, kernel or overlay code
  uint64_t dirty_dispatches;
  uint64_t vector_48_dispatches;        // dispatches to 0x80000048
  uint64_t vector_48_outside_handler;   // ... while no interrupt handler runs
  uint64_t unresolved;
  uint64_t long_run_safe_points;        // safe points at the end of runs over 4,095 steps
  uint64_t max_steps_between_safe_points;
};
extern DispatchStats g_dispatch_stats;

struct UnresolvedDispatchRecord {
  uint32_t valid;
  uint32_t target;
  uint32_t ra;
  uint32_t in_handler;
  uint32_t resume_hint;
};
extern UnresolvedDispatchRecord g_unresolved_dispatch;

struct MidBlockAbortRecord {
  uint32_t entry, ra, sp;
  uint64_t steps;
  uint32_t pc, insn;
  const char* message;
  uint64_t count;
};
extern MidBlockAbortRecord g_mid_block_abort;

// One dirty-block slot: a guest physical entry address that was interpreted.
struct DirtyBlockSlot {
  uint32_t pc;  // 0 = free
  uint64_t hits;
  uint64_t insns;
  uint64_t entries;
  uint32_t occ_crc;
  uint8_t occ_ok;
  uint32_t ext_ra;
};
constexpr uint32_t kDirtyBlockSlots = 262144;
extern DirtyBlockSlot g_dirty_blocks[kDirtyBlockSlots];

struct PreciseSliceRecord {
  uint32_t start_pc, start_insn;
  uint32_t must_interpret, in_game_text;
  uint32_t exit_pc, exit_reason;
  uint64_t steps;
  uint32_t irq_pc, irq_istat, irq_imask, irq_sr;
};
struct PreciseSliceState {
  uint32_t running;
  uint32_t always;   // PSX_PRECISE_ALWAYS
  uint32_t margin;   // PSX_PRECISE_MARGIN
  uint32_t settings_read;
  PreciseSliceRecord last;
  uint64_t slices;
  uint64_t deliveries;
};
extern PreciseSliceState g_precise;

// Number of translated game functions currently entered from interpreted code.
extern uint32_t mixed_entry_depth;

struct InterpRangeResult {
  uint32_t status;  // 1 target 0 reached, 2 bad call out, 3 return mismatch, 4 budget,
                    // 5 unresolved dispatch, 6 refused, 7 callee left another PC
  uint32_t start, current, end, ra;
  uint64_t steps;
};

// 1 when handled (ctx->pc says where to continue, 0 when the run ended without a next address),
// 0 when the target is unknown.
int dispatch_target(CpuContext* ctx, uint32_t target, uint32_t ret);
// dispatch_target for the dispatcher loop's own step, made once the BIOS table has no entry for
// target. A run entered in the first 64 KiB whose transfer ends it at an address there, to which
// the loop's next step would come the same way, may take that round trip itself: it then
// makes every count, record and test of the loop's step and of dispatch_target on the way and runs
// on at the new address, which it leaves in *at (the address the loop's step now stands at).
int dispatch_target_looped(CpuContext* ctx, uint32_t target, uint32_t ret, uint32_t* at);
// Whether the dispatcher loop's step for pc, with the hooks off, reaches dispatch_target_looped:
// no call vector, no BIOS shell or game text, no BIOS table entry (the tables and the RAM mask as
// they are now; core/cpu_context.cpp).
bool dispatch_step_reaches_fallback(uint32_t pc);
// The address the dispatcher loop's step looks the BIOS table up at (and reports unknown).
uint32_t dispatch_table_phys(uint32_t pc);
// 1 (the default): runs take the loop's round trips themselves (dispatch_target_looped); 0: every
// round trip goes back through the loop (tests compare the two).
extern int g_loop_round_trips;
// Passes of kernel-area wait loops that such runs applied whole, each one what the pass recorded
// before it made (a statistic for tests and benchmarks; nothing reads it).
extern uint64_t g_wait_passes_applied;
// 1 (the default): those passes are applied whole; 0: every pass is interpreted one by one (the
// same guest result, at full cost). Only benchmarks set it, to measure a game's cost without the
// kernel's VBlank wait taken whole; dispatch_fallback_reset leaves it as it is.
extern int g_wait_passes_on;
// Translated code calls it at each block start while slices are enabled: 0 lets the block run,
// 1 means the interpreter ran it (ctx->pc holds where to continue).
int precise_slice(CpuContext* ctx, uint32_t block_pc, uint32_t block_cycles, int force);
// Reads PSX_PRECISE_SLICE once (start-up) and sets precise_slice_enabled.
void precise_slice_init();
int mixed_stack_guard(CpuContext* ctx, uint32_t target);
int interpret_range(CpuContext* ctx, uint32_t start, uint32_t end, uint64_t budget);
void interp_range_result(InterpRangeResult* out);
void dispatch_check_window(uint32_t* lo, uint32_t* hi);
void set_dispatch_check_window(uint32_t lo, uint32_t hi);
// True when the physical form of addr lies inside the dispatch check window.
bool dispatch_check_window_contains(uint32_t addr);
void dispatch_stats_frame_mark();

// The recursion limit in force (reads PSX_RECURSION_LIMIT on first use).
uint32_t dispatch_recursion_limit();
// Forgets the cached switches and clears counters, tables and records (tests, machine start).
void dispatch_fallback_reset();
