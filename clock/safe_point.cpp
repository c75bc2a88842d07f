// Safe points and interrupt delivery: neutral bodies until delivery is built. A safe point folds
// the batched cycles into the clock and delivers nothing.
#include "clock/sched.h"

#include <cstdint>

#include "clock/timers.h"
#include "gpu/gpu.h"

uint32_t sched_checks_since_vblank = 0;

namespace {
uint32_t s_hold_count = 0;
uint32_t s_block_pc = 0;
uint32_t s_hint_pc = 0;
}  // namespace

void sched_safe_point(CpuContext*) {
  if (g_sched.budget.active) return;
  sched_fold();
}

void sched_safe_point_at(CpuContext* ctx, uint32_t pc) {
  uint32_t saved = s_hint_pc;
  s_hint_pc = pc;
  sched_safe_point(ctx);
  s_hint_pc = saved;
}

void sched_safe_point_if_moved(CpuContext* ctx, uint32_t pc) { sched_safe_point_at(ctx, pc); }
int sched_at_last_check(uint32_t) { return 0; }

void sched_set_hint(uint32_t pc) {
  if (pc == 0 || (pc & 3) != 0) return;
  s_block_pc = pc;
  s_hint_pc = pc;
}

void sched_clear_hint() {
  s_block_pc = 0;
  s_hint_pc = 0;
}

uint32_t sched_get_block_pc() { return s_block_pc; }
uint32_t sched_get_hint_pc() { return s_hint_pc; }
uint32_t sched_get_resume_pc() { return 0; }
uint32_t sched_get_switch_state() { return 0; }
void sched_hold_interrupts() { s_hold_count++; }
void sched_release_interrupts() { if (s_hold_count) s_hold_count--; }
void sched_hold_interrupts_zero() { s_hold_count = 0; }
void sched_hold_interrupts_set(uint32_t count) { s_hold_count = count; }
uint32_t sched_in_interrupt() { return 0; }
int sched_interrupt_deliverable(CpuContext*) { return 0; }
uint32_t sched_note_rfe() { return 0; }
void sched_return_from_handler(CpuContext*) {}
void sched_leave_handler() {}
void sched_redispatch_in_handler() {}
int sched_is_safe_resume_pc(uint32_t) { return s_hold_count == 0; }
int sched_is_safe_resume_latch() { return s_hold_count == 0; }

namespace {
void delivery_state_clear() {
  s_block_pc = 0;
  s_hint_pc = 0;
  sched_checks_since_vblank = 0;
  vblank_sio_resync();
}
}  // namespace

void sched_reset() {
  delivery_state_clear();
  reset_pending_frames();
}

void sched_irq_init() {
  g_irq.i_stat = 0;
  g_irq.i_mask = 0;
  irq_update_cause();
  vblank_set_accumulator(0);
  delivery_state_clear();
  s_hold_count = 0;
}

void sched_print_irq_context(const char*) {}
