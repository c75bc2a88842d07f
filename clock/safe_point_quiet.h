// The quiet safe point with SR.IEc clear, inline: every interpreted transfer takes it.
//
// IMPORTANT: main (emulation) thread only.
#pragma once

#include "clock/idle_skip.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/cpu_context.h"
#include "gpu/gpu.h"
#include "core/netplay_slots.h"

// The quiet safe point's fold: the batch goes into the clock and the "nothing pending" answer
// is counted. extra: cycles charged into the open batch just before it, not added to it yet (a
// group's, which batch_add would add: the fold ends the batch either way).
[[gnu::always_inline]] inline void sched_quiet_fold(uint32_t extra = 0) {
  g_sched.base += (uint64_t)g_sched.pending + extra;
  g_sched.pending = 0;
  g_sched.pending_limit = 0;
  ++g_irq_delivery.stats.q_nothing;
}

// The safe point when its outcome is the quiet one with SR.IEc clear and its fold can only add
// the batch to the clock: makes that fold, counts the "nothing pending" answer and returns true,
// as sched_safe_point would. Otherwise changes nothing and returns false.
inline bool sched_safe_point_quiet(CpuContext* ctx) {
  const IrqDeliveryState& d = g_irq_delivery;
  // The fold may only add the batch to the clock (no block counter, plain charging, no event
  // due), so the quiet test reads the same state before it as after it.
  if (g_sched.budget.active || g_sched.block_counter != nullptr ||
      (sched_probe_flag | g_sched.conservative) != 0 ||
      (!g_sched.in_catch_up && g_sched.base + g_sched.pending >= g_sched.deadline))
    return false;
  if ((d.handler_active | d.switch_pending | (g_irq.i_stat & g_irq.i_mask) | (ctx->cop0[kCop0Status] & 1u)) != 0 ||
      frame_hook_pending() != 0 || !idle_skip_switch_known() || netplay_active())
    return false;
  sched_quiet_fold();
  return true;
}

// The debug poll is due at the next full check's count.
inline bool sched_check_poll_due() { return ((g_irq_delivery.check_count + 1) & 16383) == 0; }

// sched_safe_point_enabled_quiet's answer 2 (the full check running no code) once more, at pc
// (nonzero, with no resume latch set), for a safe point that follows one which gave that answer
// with nothing run in between but code that moves only the clock and main RAM: no I/O access,
// coprocessor write, event or host call, the clock still short of the deadline. Every test of
// that answer then comes out as it did (SR, the charging switches, the interrupt and frame state,
// the VBlank accumulator, the SIO count and the service flags are where it found them); only the
// debug poll's count moves, so it must not be due (sched_check_poll_due). The same fold, count,
// marks and counters.
[[gnu::always_inline]] inline void sched_safe_point_enabled_repeat(uint32_t pc, uint32_t extra = 0) {
  IrqDeliveryState& d = g_irq_delivery;
  sched_quiet_fold(extra);
  d.block_pc = pc;
  d.last_check_cycle = g_sched.base;
  ++d.check_count;
  ++sched_checks_since_vblank;
}
