// Guest cycle clock and scheduler.
//
// The machine has one time base, the 64-bit count of guest CPU cycles since reset (33,868,800 a
// second). Code charges cycles to it; devices are advanced lazily by a catch-up that runs when the
// clock passes the next device deadline (at most 16,384 cycles ahead) and before every guest I/O
// register access, so that every device sees its accesses and raises its interrupts on exact guest
// cycles. Everything here runs on the emulation thread; there are no locks.
#pragma once

#include <cstdint>

#include "clock/cost.h"

struct CpuContext;

using GuestCycle = uint64_t;

// Execution-budget window of a host-driven guest call (one at a time, never nested).
struct SchedBudget {
  uint32_t active;
  uint32_t trip_mode;
  uint32_t tripped;
  uint32_t callback_mode;
  uint64_t limit;  // cycles, 0 = no limit
  uint64_t start;  // clock at begin
  void (*callback)();  // one-shot; the render-pass callback leaves by a long jump
};

// IMPORTANT: the field names are read and written directly by translated code and the per-file
// charging helpers; keep them stable.
struct SchedState {
  uint64_t base;           // cycles charged and folded into the clock
  uint32_t pending;        // cycles batched by translated code and the bus, not yet folded
  uint32_t pending_limit;  // batch limit accompanying `pending`; cleared whenever it is folded
  uint32_t* block_counter; // cycles run by the current translated block, not yet charged
  uint64_t deadline;       // clock value at which the devices must be caught up; 0 forces one
  uint64_t caught_up;      // clock value up to which every device has been advanced
  uint32_t in_catch_up;    // charges made meanwhile only add to `base`
  uint32_t conservative;   // charges advance the devices one cycle at a time
  uint64_t bus_wait_marker;
  uint32_t netpoll_acc;    // cycles charged through sched_add_cycles since the last netplay poll
  uint64_t netpoll_next;
  uint64_t slow_hook_next;
  uint32_t sampler_period; // 0 = off
  void (*sampler_callback)(uint64_t cycle, uint32_t periods);
  uint64_t sampler_next;
  uint32_t frozen;
  uint64_t frozen_saved;
  uint64_t catch_up_count; // counted only while sched_stats_enabled is set
  SchedBudget budget;
};

extern SchedState g_sched;

// Set by the lockstep verifier while guest code runs a second time for comparison: its charges
// must not move the real clock (they reach `base` only while the clock is frozen).
extern uint32_t sched_probe_flag;
// Host frame statistics switch: while set, catch-ups are counted.
extern uint32_t sched_stats_enabled;
// Set by the state loader when the image carried the CPU cost fields; consumed (and cleared) by
// sched_reset_frame_clock.
extern uint32_t sched_cost_state_loaded;

// Filled by the budget begin operations, consumed by the end operations.
struct SchedSnapshot {
  uint64_t base;
  uint64_t deadline;
  uint64_t bus_wait_marker;
  uint32_t pending;
  uint32_t pending_limit;
  uint32_t* block_counter;
  uint32_t block_counter_value;  // 0 when block_counter is null
  uint32_t in_catch_up;
  int32_t guest_call_depth;
  uint32_t ratio_fraction;
  uint32_t ratio_gate_open;
  uint32_t ratio_conditions_match;
};

// Clock reads and charges.
uint64_t sched_now();
void sched_add_cycles(uint32_t n);
uint64_t sched_check_events();
uint64_t sched_catch_up();
uint64_t sched_next_deadline();
uint64_t sched_flush_io_cycles();
// Folds the pending batch and the running block counter into the clock (with the deadline check).
void sched_fold();
// The plain charge shared by the charging operations: n cycles straight into the clock.
void sched_charge(uint32_t n);

int sched_freeze_clock(uint64_t cycle);
uint64_t sched_thaw_clock();
void sched_clock_reset();
void sched_clock_reset_hook();
void sched_reset_frame_clock(CpuContext* ctx);
void sched_read_event_step_env();

// Budget windows.
int sched_watch_cycles_begin(SchedSnapshot* snap, uint64_t limit);
uint64_t sched_watch_cycles_elapsed();
int sched_watch_cycles_end(SchedSnapshot* snap);
int sched_budget_begin(SchedSnapshot* snap, uint64_t limit, void (*callback)());
void sched_budget_end(SchedSnapshot* snap);

uint32_t sched_cycles_to_next_masked_event();

// Empty periodic and trace hooks (the calls are in place).
void sched_netplay_hook();
void sched_slow_hook();
void trace_hook_noop();
void sched_sio_trace_hook(uint32_t flags);
uint32_t sched_starvation_probe_a();
uint32_t sched_starvation_probe_b();

// Charging contract of translated code, the runtime's own copy (the interpreter and host code
// use it; each generated file carries an identical one). Batches up to 64 cycles, never past the
// next deadline and without limit while translated code is nested, before the clock is touched;
// under a clock ratio the cycles are scaled first. sched_cycles_flush adds the batch plus n to
// the clock at once and checks the deadline.
void sched_cycles_flush(uint32_t n);
// Every case but "ratio 1, batch open and n still fits under its limit".
void sched_cycles_charge_rare(uint32_t n);

inline void sched_cycles_charge(uint32_t n) {
  const uint64_t next = uint64_t(g_sched.pending) + n;
  if (g_cycle_scale.factor == 0x10000 &&
      (g_sched.conservative | sched_probe_flag | g_sched.in_catch_up) == 0 &&
      g_sched.block_counter == nullptr && g_sched.pending != 0 && next < g_sched.pending_limit)
      [[likely]] {
    g_sched.pending = uint32_t(next);
    return;
  }
  sched_cycles_charge_rare(n);
}

// ---- Safe points and interrupt delivery -----------------------------------------------------
// Guest interrupts are taken only here. Bodies are neutral for now: they fold the batched cycles
// and deliver nothing.
void sched_safe_point(CpuContext* ctx);
void sched_safe_point_at(CpuContext* ctx, uint32_t pc);
void sched_safe_point_if_moved(CpuContext* ctx, uint32_t pc);
int sched_at_last_check(uint32_t pc);
void sched_set_hint(uint32_t pc);
void sched_clear_hint();
uint32_t sched_get_block_pc();
uint32_t sched_get_hint_pc();
uint32_t sched_get_resume_pc();
uint32_t sched_get_switch_state();
void sched_hold_interrupts();
void sched_release_interrupts();
void sched_hold_interrupts_zero();
void sched_hold_interrupts_set(uint32_t count);
uint32_t sched_in_interrupt();
// Full safe-point checks made outside any handler since the last VBlank (zeroed by each VBlank).
extern uint32_t sched_checks_since_vblank;
int sched_interrupt_deliverable(CpuContext* ctx);
uint32_t sched_note_rfe();
void sched_return_from_handler(CpuContext* ctx);
void sched_leave_handler();
void sched_redispatch_in_handler();
int sched_is_safe_resume_pc(uint32_t pc);
int sched_is_safe_resume_latch();
void sched_reset();
void sched_irq_init();
void sched_print_irq_context(const char* tag);
