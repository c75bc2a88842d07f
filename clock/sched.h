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
  // Clock value before which no device event, deadline or periodic hook falls, as the last
  // deadline computation saw it from the devices' own time (`caught_up`): a read whose value no
  // device changes between its events may leave the devices where they stand until then. 0 while
  // every read must catch up (conservative stepping, the lockstep verifier, after a reset).
  uint64_t quiet_until;
  // The devices' nearest event as last asked (event_known set): a device time. The devices move
  // it only at their events, so a catch-up that ends short of it need not ask them again; a
  // register access, a reset or a state change from outside their stepping forgets it.
  uint64_t event_at;
  uint32_t event_known;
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
inline uint64_t sched_now() {
  uint64_t t = g_sched.base + g_sched.pending;
  if (g_sched.block_counter) t += *g_sched.block_counter;
  return t;
}
void sched_add_cycles(uint32_t n);
uint64_t sched_check_events();
uint64_t sched_catch_up();
uint64_t sched_next_deadline();
uint64_t sched_flush_io_cycles();
// sched_flush_io_cycles for a register read whose value depends on no device's progress between
// device events (GPUSTAT: the GPU changes at commands, which are register writes, and at DMA and
// VBlank events, and its busy bits compare the clock with the drawing end): while no event falls
// between the devices' time and now, the clock is folded and the devices stay where they are;
// the next catch-up steps them over the same span with the same result.
uint64_t sched_flush_io_quiet_read();
// sched_flush_io_cycles for a register read that changes no device's next event (a root
// counter's registers): the devices are caught up, and the next catch-up need not ask them again.
uint64_t sched_flush_io_pure_read();
// For a read whose value the devices' stepping changes, but which can be worked out ahead of them
// (a root counter's count or target): folds the clock and, while no device event falls between
// the devices' time and now, returns how far the clock is ahead of the devices, which stay where
// they are; otherwise brings them up as sched_flush_io_pure_read does and returns 0.
uint64_t sched_flush_io_quiet_lead();
// Something outside the devices' own stepping changed (or may have changed) what they will do
// next: the next catch-up asks them for their next event, and no read is served ahead of them
// until then.
inline void sched_forget_next_event() {
  g_sched.event_known = 0;
  g_sched.quiet_until = 0;
}
// Folds the pending batch and the running block counter into the clock (with the deadline check).
void sched_fold();
// The plain charge shared by the charging operations: n cycles straight into the clock.
void sched_charge(uint32_t n);

int sched_freeze_clock(uint64_t cycle);
uint64_t sched_thaw_clock();
void sched_clock_reset();
void sched_clock_reset_hook();
void sched_reset_frame_clock(CpuContext* ctx);
// The largest clock a machine state may carry: 2^56 cycles, over 67 years of guest time at
// 33,868,800 cycles a second, so no running machine reaches it. A state reader refuses a larger
// value: the catch-up would step the devices through the whole span, and the sums the clock
// enters (deadlines, sampler and budget ends) would come near wrapping.
constexpr uint64_t kSchedMaxStateCycle = uint64_t(1) << 56;
void sched_read_event_step_env();

// Budget windows.
int sched_watch_cycles_begin(SchedSnapshot* snap, uint64_t limit);
uint64_t sched_watch_cycles_elapsed();
int sched_watch_cycles_end(SchedSnapshot* snap);
int sched_budget_begin(SchedSnapshot* snap, uint64_t limit, void (*callback)());
void sched_budget_end(SchedSnapshot* snap);

uint32_t sched_cycles_to_next_masked_event();

// Guest-cycle watchdog of a render pass: a budget window (devices stand still, no safe point
// acts, closing it takes the cycles back) whose callback runs once `budget` cycles have passed
// and then again every 16,384 cycles until it leaves by a long jump or the watchdog is disarmed.
// Refused (0) while a watchdog or another budget window is open.
int sched_arm_pass_watchdog(SchedSnapshot* save, uint64_t budget, void (*callback)());
// Closes the window and restores what arming saved; the cycles run meanwhile.
uint64_t sched_disarm_pass_watchdog(SchedSnapshot* save);
int sched_pass_watchdog_armed();

// Empty periodic and trace hooks (the calls are in place).
void sched_netplay_hook();
void sched_slow_hook();
void trace_hook_noop();

// Charging contract of translated code, the runtime's own copy (the interpreter and host code
// use it; each generated file carries an identical one). Batches up to 64 cycles, never past the
// next deadline and without limit while translated code is nested, before the clock is touched;
// under a clock ratio the cycles are scaled first. sched_cycles_flush adds the batch plus n to
// the clock at once and checks the deadline.
void sched_cycles_flush(uint32_t n);
// Every case but "ratio 1, batch open and n still fits under its limit".
void sched_cycles_charge_rare(uint32_t n);

// sched_fold with its common case inline (no block counter published, plain charging): the
// batch goes straight into the clock, then the deadline check; everything else takes sched_fold.
inline void sched_fold_inline() {
  if (g_sched.block_counter != nullptr || (sched_probe_flag | g_sched.conservative) != 0) {
    sched_fold();
    return;
  }
  g_sched.base += g_sched.pending;
  g_sched.pending = 0;
  g_sched.pending_limit = 0;
  if (!g_sched.in_catch_up && g_sched.base >= g_sched.deadline) sched_check_events();
}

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
// Guest interrupts are taken only at safe points, which translated code, the interpreter and the
// dispatchers reach at block edges. A safe point folds the batched cycles into the clock, runs the
// host services due between guest instructions and, when an enabled interrupt is pending,
// delivers it by calling the guest's exception handler as a nested host call. The handler's end
// is caught by a long jump back into the delivery (escape_buffer); the interrupted code then
// resumes when the safe point returns. Deliveries nest at most two deep.
//
// IMPORTANT: the long jumps that end a handler unwind host frames of translated code, the
// interpreter and the dispatcher: none of those frames may hold an object with a destructor.

struct Fiber;

// gate_state values (the last delivery verdict).
constexpr int16_t kGateDelivering = 0x100;
constexpr int16_t kGateHandlerRunning = 0x201;
constexpr int16_t kGateHoldOff = 0x202;
constexpr int16_t kGateDisabled = 0x203;
constexpr int16_t kGateNothing = 0x204;

// Hold-off after a delivery: the same interrupt still pending with I_STAT unchanged waits this
// long before the next delivery; any other outcome but an SIO case waits the short one.
constexpr uint64_t kHoldOffSameIrq = 8192;
constexpr uint64_t kHoldOffShort = 128;

struct IrqDeliveryStats {
  uint64_t deliveries;
  uint64_t vblank_deliveries;
  uint64_t cdrom_deliveries;
  uint64_t blocked_handler;    // gate 0x201
  uint64_t blocked_holdoff;    // gate 0x202
  uint64_t blocked_disabled;   // gate 0x203
  uint64_t blocked_nothing;    // gate 0x204
  uint64_t nested_active;      // safe points reached inside a handler
  uint64_t masked;             // safe points that found a pending interrupt masked by SR
  uint64_t return_latch_cleared;
  uint64_t handler_cycles;
  uint64_t source_cycles[11];  // per I_STAT bit 0-10
  uint64_t source_count[11];
  uint64_t other_cycles;
  uint64_t other_count;
  uint64_t max_depth;          // deepest nesting reached
  // sched_interrupt_deliverable outcomes.
  uint64_t q_window, q_deferred, q_nothing, q_disabled, q_holdoff, q_handler, q_yes;
};

struct IrqDeliveryState {
  uint32_t handler_active;
  int32_t depth;
  uint32_t hold_count;
  uint64_t holdoff_until;
  int32_t reason;      // 0 normal, 1 returned by RFE, 2 left through SYSCALL, 3 no resume PC
  uint32_t returned;
  uint32_t resume_pc;
  Fiber* entry_fiber;
  int32_t fiber_status;
  uint64_t nested_count;
  uint32_t block_pc;
  uint32_t hint_pc;
  uint64_t last_check_cycle;  // UINT64_MAX after a reset
  uint64_t check_count;
  uint32_t masked_count;
  uint32_t last_istat;
  int16_t gate_state;
  // Deferred thread switch made by a handler.
  uint32_t switch_pending;
  uint32_t switch_from;
  uint32_t switch_to;
  IrqDeliveryStats stats;
};
extern IrqDeliveryState g_irq_delivery;

// One record per delivery: entry fields at the start, exit fields after the restore decision.
struct IrqEntryRecord {
  uint64_t seq;
  uint64_t cycle;
  uint32_t frame;
  uint32_t istat;
  uint32_t imask;
  uint32_t sr;
  uint32_t d44;
  uint32_t cdrom_active;
  uint32_t vblank;
  int32_t dma_depth;
  uint32_t take_pc;
  uint32_t real_epc;
  uint32_t exit_pc;
  uint32_t exit_reason;
  uint32_t same_thread;
  uint32_t restored;
  uint32_t v0_exit, v0_saved;
  uint32_t v1_exit, v1_saved;
  uint32_t ra_exit, ra_saved;
  uint32_t redirects;
  uint32_t entry_sp;
  uint32_t pump_site;
  uint64_t exit_cycle;
};
constexpr uint32_t kIrqRingSize = 4096;
// The ring and the number of records written so far.
const IrqEntryRecord* sched_irq_ring(uint64_t* count);

void sched_safe_point(CpuContext* ctx);
// The form generated code calls: hint_pc = pc for the duration of the safe point.
void sched_safe_point_at(CpuContext* ctx, uint32_t pc);
// sched_safe_point_at unless neither the clock nor the block PC moved since the last check.
void sched_safe_point_if_moved(CpuContext* ctx, uint32_t pc);
// sched_safe_point_quiet: the quiet safe point with SR.IEc clear (clock/safe_point_quiet.h, inline).
// sched_safe_point_at(ctx, pc) when SR.IEc is set and the rest of the quiet case holds (no
// handler, no switch waiting, nothing pending, no frame queued, the idle-skip switch read, no
// netplay session, the fold only adding the batch to the clock): the same fold, count and full
// check, without the layers around it. 0, with nothing done, otherwise; 2 when the full check ran
// no code (no poll, service, idle-skip or hook call, nothing pending, I_STAT unchanged since the
// last check: only the marks and counts sched_safe_point_enabled_repeat makes); 3 when it ran
// none either but the idle skipper's answer that needs only its own state (which the repeat form
// does not make: no chaining after it); else 1.
int sched_safe_point_enabled_quiet(CpuContext* ctx, uint32_t pc);
// 1 when sched_now equals last_check_cycle and pc equals block_pc (29-bit compare).
inline int sched_at_last_check(uint32_t pc) {
  uint64_t now = g_sched.base + g_sched.pending;
  if (g_sched.block_counter) now += *g_sched.block_counter;
  const IrqDeliveryState& d = g_irq_delivery;
  return now == d.last_check_cycle && ((pc ^ d.block_pc) & 0x1FFFFFFF) == 0;
}
void sched_set_hint(uint32_t pc);
void sched_clear_hint();
uint32_t sched_get_block_pc();
uint32_t sched_get_hint_pc();
uint32_t sched_get_resume_pc();     // the resume latch's PC
uint32_t sched_get_switch_state();  // the resume latch's safe-point reason
void sched_hold_interrupts();
void sched_release_interrupts();
void sched_hold_interrupts_zero();
inline uint32_t sched_in_interrupt() { return g_irq_delivery.handler_active; }
// Full safe-point checks made outside any handler since the last VBlank (zeroed by each VBlank).
extern uint32_t sched_checks_since_vblank;
int sched_interrupt_deliverable(CpuContext* ctx);
// The guest ran its return-from-exception sequence; returns handler_active.
uint32_t sched_note_rfe();
// Before each dispatch: ends the handler (long jump, code 1) once its RFE ran.
void sched_return_from_handler(CpuContext* ctx);
// Ends the running handler (long jump, code 1), from whichever fiber runs.
[[noreturn]] void sched_leave_handler();
// Inside a handler: ends the current dispatch (code 2); the handler continues from ctx->pc.
void sched_redispatch_in_handler();
// The handler leaves through the SYSCALL exception return (reason 2).
void sched_note_syscall_exit();
// On the fiber that took the interrupt: when a handler was left from another fiber, completes
// the long jump now (called right after a fiber switch comes back).
void sched_take_fiber_escape();
int sched_is_safe_resume_pc(uint32_t pc);
void sched_reset();
void sched_irq_init();
void sched_print_irq_context(const char* tag);
