// Safe points and interrupt delivery.
//
// Translated code cannot be interrupted inside a host function, so the guest CPU takes interrupts
// only here. A delivery runs the guest's exception handler as a nested host call
// (bios_backend_dispatch); the handler's return-from-exception, its SYSCALL exit or the exception
// sentinel end it by a long jump back into the delivery, which then decides whether the
// interrupted registers come back, sets a hold-off and, for a handler that changed the current
// guest thread, hands the switch to the run loop (at once or deferred to a clean block edge).
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock/dma.h"
#include "clock/safe_point_quiet.h"
#include "clock/fiber.h"
#include "clock/idle_skip.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "config/env_table.h"
#include "core/bios_threads.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/exec_services.h"
#include "core/function_entry.h"
#include "core/interp.h"
#include "core/run_loop.h"
#include "core/runtime_services.h"
#include "core/debug_slots.h"
#include "gpu/gpu.h"
#include "core/mod_slots.h"
#include "core/netplay_slots.h"
#include "core/overlay_slots.h"
#include "core/savestate_slots.h"
#include "spu_sio/spu_sio.h"

IrqDeliveryState g_irq_delivery;
uint32_t sched_checks_since_vblank = 0;

namespace {

constexpr uint32_t kSentinel = 0x80000048;
constexpr uint32_t kVectorWord0 = 0x80000080;
constexpr uint32_t kVectorWord1 = 0x80000084;
constexpr uint32_t kBevVector = 0xBFC00180;
constexpr uint32_t kSrIEc = 1u;
constexpr uint32_t kSrIM2 = 0x400u;
constexpr uint32_t kSrBev = 1u << 22;
constexpr uint32_t kNetplaySkipPc[2] = {0x8006CD54u, 0x800768C8u};

jmp_buf s_escape_buffer;
IrqEntryRecord s_ring[kIrqRingSize];
uint64_t s_ring_seq = 0;

// Environment switches, each read once.
int32_t s_env_clear_latch = -1000;  // PSX_EXC_CLEAR_RESUME_LATCH
int32_t s_env_same_thread = -1000;  // PSX_SAME_THREAD_RESTORE
int32_t s_env_defer = -1;           // PSX_DEFER_SWITCH

int env_clear_latch() {
  if (s_env_clear_latch == -1000) {
    const char* v = env_raw(EnvVar::PSX_EXC_CLEAR_RESUME_LATCH);
    s_env_clear_latch = (v && *v) ? std::atoi(v) : 1;
  }
  return s_env_clear_latch;
}

int restore_mode() {
  if (s_env_same_thread == -1000) {
    const char* v = env_raw(EnvVar::PSX_SAME_THREAD_RESTORE);
    int m = -1;
    if (v && *v) {
      char* end = nullptr;
      long n = std::strtol(v, &end, 10);
      if (end != v && *end == 0 && n >= -1 && n <= 3) m = int(n);
    }
    s_env_same_thread = m;
  }
  if (s_env_same_thread >= 0) return s_env_same_thread;
  return (netplay_active() || rb_selfcheck_active()) ? 3 : 1;
}

int defer_switch_on() {
  if (s_env_defer < 0) {
    s_env_defer = env_flag(EnvVar::PSX_DEFER_SWITCH) ? 1 : 0;
  }
  return s_env_defer;
}

inline uint32_t pc29(uint32_t pc) { return pc & 0x1FFFFFFF; }
inline uint32_t latch_or_hint() {
  return interp_resume_pc ? interp_resume_pc : g_irq_delivery.hint_pc;
}
inline void take_block_pc() {
  const uint32_t pc = latch_or_hint();
  if (pc) g_irq_delivery.block_pc = pc;
}
inline uint32_t sw_pending(const CpuContext* ctx) {
  return ctx->cop0[kCop0Cause] & ctx->cop0[kCop0Status] & 0x300;
}
inline uint32_t hw_pending() { return g_irq.i_stat & g_irq.i_mask; }

inline void suspend_begin(bool* suspended) {
  ++lockstep_suspend_depth;
  *suspended = true;
}
inline void suspend_end(bool* suspended) {
  if (*suspended && lockstep_suspend_depth) --lockstep_suspend_depth;
  *suspended = false;
}

void set_gate(int16_t g) {
  IrqDeliveryState& d = g_irq_delivery;
  if (g != d.gate_state && g >= kGateHandlerRunning)
    event_ring_record(2, uint32_t(g - kGateHandlerRunning + 1), 0);
  d.gate_state = g;
}

// A save state, rollback or rewind step with nothing to do (no request waiting; no rollback
// session; rewind off or its ring not allocated, the settings read) would return at once: its
// call is left out.
inline void periodic_services(CpuContext* ctx, uint32_t pc) {
  if (!savestate_requests_idle()) savestate_run_requests(ctx, pc);
  if (!netplay_safe_point_idle()) netplay_safe_point_step(ctx, pc);
  rb_selfcheck_safe_point(ctx, pc);
  if (!rewind_safe_point_idle()) rewind_safe_point_step(ctx, pc);
}

// True when every periodic service would return at once.
inline bool periodic_services_idle() {
  return savestate_requests_idle() && netplay_safe_point_idle() && g_rb_selfcheck_state != 2 &&
         rewind_safe_point_idle();
}

void count_check() {
  if ((++g_irq_delivery.check_count & 16383) == 0) debug_server_poll();
}

// Counted check on the masked and early paths: the periodic services and the debug poll run
// only every 16,384th time there.
void count_rare(CpuContext* ctx, bool masked) {
  IrqDeliveryState& d = g_irq_delivery;
  const uint64_t n = masked ? ++d.masked_count : ++d.check_count;
  if ((n & 16383) == 0) {
    periodic_services(ctx, d.block_pc);
    debug_server_poll();
  }
}

// A switch made by an earlier handler and deferred to a clean block edge.
void carry_deferred_switch_now(CpuContext* ctx, bool* suspended);
inline void carry_deferred_switch(CpuContext* ctx, bool* suspended) {
  if (g_irq_delivery.switch_pending) carry_deferred_switch_now(ctx, suspended);
}

// Out of line: the full check's frame stays small when no switch waits.
[[gnu::noinline]] void carry_deferred_switch_now(CpuContext* ctx, bool* suspended) {
  IrqDeliveryState& d = g_irq_delivery;
  if (!d.switch_pending || !hle_scheduler_enabled()) return;
  if (!d.switch_from || !d.switch_to || current_tcb_first_word(ctx) != d.switch_from) {
    thread_ctx_trace_hook(0x21, d.switch_from, d.switch_to);
    d.switch_pending = d.switch_from = d.switch_to = 0;
    return;
  }
  const uint32_t bpc = d.block_pc;
  if (!bpc || (bpc & 3) || interp_resume_pc || !resume_pc_dispatchable(bpc)) return;
  if (!g_run_loop.loop_running) return;  // nothing to jump back to
  if (request_native_overlay_escape()) return;
  const uint32_t from = d.switch_from, to = d.switch_to;
  d.switch_pending = d.switch_from = d.switch_to = 0;
  save_context_to_tcb(ctx, from, bpc);
  set_current_tcb(ctx, to);
  thread_ctx_trace_hook(0x20, from, to);
  interp_active = 0;
  d.hint_pc = 0;
  suspend_end(suspended);
  run_loop_escape(kLoopSwitched, 0);
}

// Runs the handler; every long jump that ends or restarts it comes back here. Nothing in this
// frame that changes after setjmp is read after a jump unless it is volatile.
__attribute__((noinline)) void run_handler(CpuContext* ctx, uint32_t target,
                                           const ModHookContext* mod_ctx, uint32_t hold_count,
                                           IrqEntryRecord* rec) {
  volatile uint32_t next = target;
  for (;;) {
    const int code = setjmp(s_escape_buffer);
    if (code == 0) {
      bios_backend_dispatch(ctx, next);
      return;
    }
    restore_mod_hook_context(mod_ctx);
    g_irq_delivery.hold_count = hold_count;
    if (code == 2) {
      guest_dispatch_depth = 0;
      ++rec->redirects;
      irq_trace_hook(2, ctx->pc, 2);
      next = ctx->pc;
      continue;
    }
    if (code == 1) {
      guest_dispatch_depth = 0;
      irq_trace_hook(1, ctx->pc, 1);
    }
    return;
  }
}

// The steps of deliver, in its order.

// 1. Records: the statistics and the entry record (returned) of this delivery.
[[gnu::always_inline]] inline IrqEntryRecord* record_entry(CpuContext* ctx, IrqDeliveryState& d,
                                                            uint32_t entry_pending) {
  const uint32_t sr = ctx->cop0[kCop0Status];
  event_ring_record(1, latch_or_hint(), 0);
  ++d.stats.deliveries;
  if (entry_pending & 1) ++d.stats.vblank_deliveries;
  if (entry_pending & 4) ++d.stats.cdrom_deliveries;
  IrqEntryRecord* rec = &s_ring[s_ring_seq % kIrqRingSize];
  std::memset(rec, 0, sizeof *rec);
  rec->seq = s_ring_seq++;
  rec->cycle = sched_now();
  rec->frame = guest_frame_counter();
  rec->istat = g_irq.i_stat;
  rec->imask = g_irq.i_mask;
  rec->sr = sr;
  rec->d44 = ctx->read32(0x80079D44);
  rec->cdrom_active = dma_cdrom_active() ? 1 : 0;
  rec->vblank = (entry_pending & 1) ? 1 : 0;
  rec->dma_depth = dma_depth;
  lockstep_note_interrupt();
  return rec;
}

// 2. Enter the exception: the nesting depth, Cause and the mode stack of SR.
[[gnu::always_inline]] inline void enter_exception(CpuContext* ctx, IrqDeliveryState& d) {
  uint32_t& sr = ctx->cop0[kCop0Status];
  uint32_t& cause = ctx->cop0[kCop0Cause];
  d.handler_active = 1;
  ++d.depth;
  if (uint64_t(d.depth) > d.stats.max_depth) d.stats.max_depth = uint64_t(d.depth);
  // ExcCode 0: interrupt. Interrupts are taken between whole instructions, never inside a delay
  // slot, so BD and BT are clear.
  cause &= ~(kCauseBd | kCauseBt | 0x7Cu);
  if (g_irq.i_stat & g_irq.i_mask & 0x7FF) cause |= 0x400u;
  else cause &= ~0x400u;
  d.returned = 0;
  sr = (sr & ~0x3Fu) | ((sr << 2) & 0x3C);
}

// 3. Resume PC: the one the handler returns to (take: the PC the interrupt was taken at, 0
// when none was known), or the sentinel when that one cannot be dispatched.
[[gnu::always_inline]] inline uint32_t resume_pc_of(CpuContext* ctx, IrqDeliveryState& d, uint32_t& take) {
  take = latch_or_hint();
  if (take == 0 && restore_resume_pending()) take = ctx->pc;
  const uint32_t phys = pc29(take);
  const bool accepted = take != 0 && (take & 3) == 0 &&
                        (phys < g_mem.ram_size ||
                         (phys >= kRomPhys && phys < kRomPhys + kRomSize && resume_pc_dispatchable(take)));
  uint32_t resume = take;
  if (accepted) {
    d.reason = 0;
  } else {
    host_write32(kSentinel, 0);  // a no-op at the sentinel, so that it can be dispatched
    resume = kSentinel;
    d.reason = 3;
  }
  return resume;
}

// 6. Handler address: BEV selects the ROM vector; otherwise the two words at 0x80000080 are
// taken as lui rt,hi / addiu rt,rt,lo (the opcodes are not checked).
[[gnu::always_inline]] inline uint32_t handler_address(CpuContext* ctx) {
  uint32_t* r = ctx->gpr;
  const uint32_t sr = ctx->cop0[kCop0Status];
  uint32_t target;
  if (sr & kSrBev) {
    target = kBevVector;
  } else {
    const uint32_t w0 = ctx->read32(kVectorWord0), w1 = ctx->read32(kVectorWord1);
    target = ((w0 & 0xFFFF) << 16) + uint32_t(int32_t(int16_t(w1 & 0xFFFF)));
    const uint32_t rt = (w1 >> 16) & 31;
    if (rt) r[rt] = target;
  }
  return target;
}

// Steps 7 to 9: the handler runs as a nested call, with the state it may change saved before
// and put back after.
[[gnu::always_inline]] inline void run_nested_handler(CpuContext* ctx, IrqDeliveryState& d, uint32_t target,
                                                      IrqEntryRecord* rec) {
  // 7. Save and replace the state the nested call may change.
  Fiber* const saved_fiber = d.entry_fiber;
  const int32_t saved_fiber_status = d.fiber_status;
  d.entry_fiber = psx_fiber_current();
  d.fiber_status = 0;
  const uint32_t saved_interp_active = interp_active;
  interp_active = 0;
  if (dispatch_return_mismatch) {
    ++d.stats.return_latch_cleared;
    dispatch_return_mismatch = 0;
  }
  const bool latch_cleared = env_clear_latch() != 0;
  const uint32_t saved_latch = interp_resume_pc;
  if (latch_cleared) interp_resume_pc = 0;
  const uint32_t saved_phase = exec_phase;
  exec_phase = 3;
  jmp_buf saved_escape;
  std::memcpy(saved_escape, s_escape_buffer, sizeof saved_escape);
  const uint32_t saved_dispatch_depth = guest_dispatch_depth;
  guest_dispatch_depth = 0;
  ModHookContext mod_ctx;
  save_mod_hook_context(&mod_ctx);
  const uint32_t hold = d.hold_count;
  ++d.nested_count;

  // 8.
  run_handler(ctx, target, &mod_ctx, hold, rec);

  // 9.
  std::memcpy(s_escape_buffer, saved_escape, sizeof saved_escape);
  if (latch_cleared) interp_resume_pc = saved_latch;
  d.fiber_status = saved_fiber_status;
  d.entry_fiber = saved_fiber;
  exec_phase = saved_phase;
  interp_active = saved_interp_active;
  guest_dispatch_depth = saved_dispatch_depth;
}

// 10. Restore decision: whether the interrupted registers come back, by the rule the handler's
// exit and the mode meet, and the exit in the entry record.
[[gnu::always_inline]] inline void restore_decision(CpuContext* ctx, IrqDeliveryState& d, IrqEntryRecord* rec,
                                                    const uint32_t (&saved_gpr)[32], uint32_t saved_hi,
                                                    uint32_t saved_lo, uint32_t prev_active, uint32_t resume,
                                                    uint32_t entry_tcb, uint32_t now_tcb) {
  uint32_t* r = ctx->gpr;
  const uint32_t exit_pc = ctx->pc;
  const uint32_t R = d.resume_pc;
  const bool same_tcb = entry_tcb != 0 && entry_tcb == now_tcb;
  const int mode = restore_mode();
  const int32_t reason = d.reason;
  bool restore = false, rule1 = false, rule2 = false, rule3 = false;
  if (reason == 3) {
    restore = rule1 = true;
  } else if (pc29(R) == pc29(kSentinel) && (reason == 1 || reason == 2) && same_tcb) {
    restore = rule2 = true;
  } else {
    rule3 = true;
    switch (mode) {
      case 1: restore = R != 0 && pc29(exit_pc) == pc29(R); break;
      case 2: restore = R != 0 && pc29(exit_pc) == pc29(R) && same_tcb; break;
      case 3: restore = (reason == 1 || reason == 2) && same_tcb; break;
      default: break;
    }
  }
  rec->exit_pc = exit_pc;
  rec->exit_reason = uint32_t(reason);
  rec->v0_exit = r[2];
  rec->v1_exit = r[3];
  rec->ra_exit = r[31];
  if (restore) {
    const uint32_t k0 = r[26];
    const bool keep_k0 = mode == 1 && rule3 && reason == 1 && !prev_active && same_tcb &&
                         resume != 0 && resume != kSentinel && pc29(resume) == pc29(exit_pc) &&
                         pc29(resume) == pc29(R);
    std::memcpy(r, saved_gpr, sizeof saved_gpr);
    ctx->hi = saved_hi;
    ctx->lo = saved_lo;
    if (keep_k0) r[26] = k0;
    if (rule2) {
      if (restore_resume_pending()) {
        if (d.hint_pc) ctx->pc = d.hint_pc;
        else if (d.block_pc) ctx->pc = d.block_pc;
      } else {
        ctx->pc = 0;
      }
    }
  }
  rec->restored = restore ? 1 : 0;
  rec->same_thread = (restore && !rule1) ? 1 : 0;
}

// The handler's cycles, in the totals and by each source pending at entry; returns the cycle.
[[gnu::always_inline]] inline uint64_t account_handler_cycles(IrqDeliveryState& d, IrqEntryRecord* rec,
                                                              uint32_t entry_pending) {
  const uint64_t now = sched_now();
  rec->exit_cycle = now;
  const uint64_t spent = now - rec->cycle;
  d.stats.handler_cycles += spent;
  bool any = false;
  for (uint32_t b = 0; b <= 10; ++b) {
    if (!(entry_pending & (1u << b))) continue;
    any = true;
    d.stats.source_cycles[b] += spent;
    ++d.stats.source_count[b];
  }
  if (!any) {
    d.stats.other_cycles += spent;
    ++d.stats.other_count;
  }
  return now;
}

// 12. Hold-off.
[[gnu::always_inline]] inline void hold_off(IrqDeliveryState& d, uint64_t now, uint32_t istat_entry,
                                            uint32_t entry_imask) {
  const uint32_t pending_now = hw_pending();
  if (pending_now && g_irq.i_stat == istat_entry) {
    d.holdoff_until = now + kHoldOffSameIrq;
  } else if ((pending_now & (1u << kIrqSio)) ||
             ((istat_entry & entry_imask & (1u << kIrqSio)) && !(g_irq.i_stat & (1u << kIrqSio)))) {
    d.holdoff_until = 0;
  } else {
    d.holdoff_until = now + kHoldOffShort;
  }
}

// 13. A handler that changed the current thread: the switch is deferred to a clean block edge
// (the interrupted state put back) or carried out through the run loop at once.
[[gnu::always_inline]] inline void carry_thread_switch(CpuContext* ctx, IrqDeliveryState& d, uint32_t prev_active,
                                                       uint32_t resume, uint32_t entry_tcb, uint32_t now_tcb,
                                                       const uint32_t (&saved_gpr)[32], uint32_t saved_hi,
                                                       uint32_t saved_lo, uint32_t sr_before) {
  uint32_t* r = ctx->gpr;
  uint32_t& sr = ctx->cop0[kCop0Status];
  if (prev_active || !hle_scheduler_enabled() || !entry_tcb || !now_tcb || entry_tcb == now_tcb ||
      ctx->read32(now_tcb) != kTcbInUse)
    return;
  if (!g_run_loop.loop_running) return;  // no run loop to carry the switch out
  if (request_native_overlay_escape()) return;
  const bool defer = defer_switch_on() && (resume & 0x1FFF0000) != 0 &&
                     (guest_dispatch_depth != 0 || native_overlay_depth != 0) && resume != 0 &&
                     (resume & 3) == 0 && resume != kSentinel && resume_pc_dispatchable(resume);
  if (defer) {
    std::memcpy(r, saved_gpr, sizeof saved_gpr);
    ctx->hi = saved_hi;
    ctx->lo = saved_lo;
    sr = sr_before;
    ctx->pc = resume;
    set_current_tcb(ctx, entry_tcb);
    d.switch_from = entry_tcb;
    d.switch_to = now_tcb;
    d.switch_pending = 1;
    d.hint_pc = 0;
    thread_ctx_trace_hook(0x1F, entry_tcb, now_tcb);
    return;
  }
  thread_ctx_trace_hook(0x1E, entry_tcb, now_tcb);
  interp_active = 0;
  d.hint_pc = 0;
  run_loop_escape(kLoopSwitched, 0);
}

// Out of line: the decision's frame stays small when nothing is delivered.
[[gnu::noinline]] void deliver(CpuContext* ctx, bool* suspended) {
  IrqDeliveryState& d = g_irq_delivery;
  uint32_t* r = ctx->gpr;
  uint32_t& sr = ctx->cop0[kCop0Status];
  set_gate(kGateDelivering);

  // 1. Records.
  const uint32_t entry_pending = hw_pending();
  const uint32_t entry_imask = g_irq.i_mask;
  IrqEntryRecord* rec = record_entry(ctx, d, entry_pending);

  // 2. Enter the exception.
  const uint32_t prev_active = d.handler_active;
  const uint32_t istat_entry = g_irq.i_stat;
  const uint32_t sr_before = sr;
  enter_exception(ctx, d);

  // 3. Resume PC.
  uint32_t take;
  const uint32_t resume = resume_pc_of(ctx, d, take);

  // 4.
  ctx->cop0[kCop0Epc] = resume;
  d.resume_pc = resume;
  rec->take_pc = take;
  rec->real_epc = resume;
  rec->entry_sp = r[29];
  rec->pump_site = interp_safe_point_reason;
  rec->v0_saved = r[2];
  rec->v1_saved = r[3];
  rec->ra_saved = r[31];

  // 5. The interrupted registers.
  uint32_t saved_gpr[32];
  std::memcpy(saved_gpr, r, sizeof saved_gpr);
  const uint32_t saved_hi = ctx->hi, saved_lo = ctx->lo;
  const uint32_t entry_tcb = current_tcb_first_word(ctx);

  // 6. Handler address.
  const uint32_t target = handler_address(ctx);

  // 7 to 9. The handler.
  run_nested_handler(ctx, d, target, rec);

  // 10. Restore decision.
  const uint32_t now_tcb = current_tcb_first_word(ctx);
  restore_decision(ctx, d, rec, saved_gpr, saved_hi, saved_lo, prev_active, resume, entry_tcb, now_tcb);
  const uint64_t now = account_handler_cycles(d, rec, entry_pending);

  // 11.
  if (!(sr & kSrIEc)) sr = (sr & ~0x3Fu) | ((sr >> 2) & 0xF);
  d.returned = 0;
  d.reason = 0;
  if (d.depth > 0) --d.depth;
  d.handler_active = prev_active;

  // 12. Hold-off.
  hold_off(d, now, istat_entry, entry_imask);
  suspend_end(suspended);

  // 13. A handler that changed the current thread.
  carry_thread_switch(ctx, d, prev_active, resume, entry_tcb, now_tcb, saved_gpr, saved_hi, saved_lo, sr_before);
}

void delivery_state_clear() {
  IrqDeliveryState& d = g_irq_delivery;
  d.holdoff_until = 0;
  d.depth = 0;
  d.handler_active = 0;
  sched_checks_since_vblank = 0;
  d.check_count = 0;
  d.masked_count = 0;
  d.switch_pending = d.switch_from = d.switch_to = 0;
  d.resume_pc = 0;
  d.reason = 0;
  d.returned = 0;
  d.fiber_status = 0;
  d.block_pc = 0;
  d.hint_pc = 0;
  d.last_check_cycle = UINT64_MAX;
  interp_resume_pc = 0;
  vblank_sio_resync();
}

}  // namespace

// ---- the safe point ---------------------------------------------------------------------------

namespace {
void safe_point_walk(CpuContext* ctx);
void safe_point_full_check(CpuContext* ctx, bool again, bool* suspended);
void safe_point_decide(CpuContext* ctx, bool again, bool* suspended);
void safe_point_end(bool again, bool* suspended);

// Steps 9 to 12: the full check, the delivery decision and the end. kEnabled: SR.IEc is known
// to be set (the enabled-interrupts quiet safe point runs it in its own frame).
template <bool kEnabled>
[[gnu::always_inline]] inline void full_check_steps(CpuContext* ctx, bool again, bool* suspended_p) {
  IrqDeliveryState& d = g_irq_delivery;
  bool& suspended = *suspended_p;
  // 9.
  if (!kEnabled && !(ctx->cop0[kCop0Status] & kSrIEc)) return safe_point_end(again, suspended_p);
  take_block_pc();
  d.last_check_cycle = sched_now();
  suspend_begin(&suspended);
  count_check();
  if (!d.handler_active) {
    // SIO progress for the VBlank hold-back, then VBlank itself (left out when it would do nothing)
    if (!vblank_poll_idle()) vblank_poll();
    if (!hw_pending()) idle_skip_check(ctx, d.block_pc);
    if (!d.handler_active) {
      periodic_services(ctx, d.block_pc);
      carry_deferred_switch(ctx, &suspended);
      ++sched_checks_since_vblank;
    }
  } else if (!hw_pending()) {
    idle_skip_check(ctx, d.block_pc);
  }
  if (g_irq.i_stat != d.last_istat) {
    event_ring_record_istat(4, d.last_istat);
    d.last_istat = g_irq.i_stat;
  }

  // 10. with nothing pending, in this frame.
  if (!hw_pending() && !sw_pending(ctx)) [[likely]] {
    d.gate_state = 0;
    return safe_point_end(again, suspended_p);
  }
  safe_point_decide(ctx, again, suspended_p);
}

}  // namespace

// The quiet case stays in this small frame; the walk has a large one.
void sched_safe_point(CpuContext* ctx) {
  IrqDeliveryState& d = g_irq_delivery;
  if (g_sched.budget.active) return;
  sched_fold_inline();
  // Quiet safe point: no handler running, no switch waiting, nothing pending in I_STAT & I_MASK,
  // SR.IEc clear, no guest frame waiting for the frame hook, no netplay session and the idle-skip
  // switch already read. The full path below then only asks sched_interrupt_deliverable (which
  // answers "nothing pending") and stops at the SR.IEc test of the full check; this is the same
  // outcome without the walk. The tests are made after the fold, whose catch-up may raise
  // interrupts or queue a frame.
  //
  // With SR.IEc set and the rest as above, the walk's steps 3 to 8 come to the same counted
  // "nothing pending" answer and no frame-hook call (nothing is queued for it); the full check
  // then runs from step 9 as it does after them.
  //
  // In a netplay session the walk's netplay step only moves block_pc to the latch or the hint
  // (the frame hook has nothing to run), and with SR.IEc set the full check moves it there too:
  // that form is the same outcome in a session; the SR.IEc-clear one is not (it leaves block_pc).
  if ((d.handler_active | d.switch_pending | hw_pending()) == 0 && frame_hook_pending() == 0 &&
      idle_skip_switch_known() && (!netplay_active() || (ctx->cop0[kCop0Status] & kSrIEc))) [[likely]] {
    ++d.stats.q_nothing;
    if (!(ctx->cop0[kCop0Status] & kSrIEc)) return;
    bool suspended = false;
    safe_point_full_check(ctx, false, &suspended);
    return;
  }
  safe_point_walk(ctx);
}

namespace {

// The enabled form's full check runs no code: every call in it would return at once and nothing
// is pending after it, the idle skipper aside.
[[gnu::always_inline]] inline bool quiet_check_holds(const CpuContext* ctx) {
  const IrqDeliveryState& d = g_irq_delivery;
  return vblank_poll_idle() && periodic_services_idle() && ((d.check_count + 1) & 16383) != 0 &&
         g_irq.i_stat == d.last_istat && sw_pending(ctx) == 0;
}

// That full check's marks and counts.
[[gnu::always_inline]] inline void quiet_check_marks(uint32_t pc) {
  IrqDeliveryState& d = g_irq_delivery;
  const uint32_t block = interp_resume_pc ? interp_resume_pc : pc;
  if (block) d.block_pc = block;
  d.last_check_cycle = sched_now();
  ++d.check_count;
  ++sched_checks_since_vblank;
  d.gate_state = 0;
}

// With the idle skipper on, the same where its answer needs nothing but its own state
// (idle_skip_check_at_once, which reads none of the marks and skips nothing): true with that
// answer, the marks and counts made.
[[gnu::noinline]] bool quiet_check_idle_skip(CpuContext* ctx, uint32_t pc) {
  if (!quiet_check_holds(ctx)) return false;
  const uint32_t block = interp_resume_pc ? interp_resume_pc : pc;
  if (!idle_skip_check_at_once(block ? block : g_irq_delivery.block_pc)) return false;
  quiet_check_marks(pc);
  return true;
}

}  // namespace

int sched_safe_point_enabled_quiet(CpuContext* ctx, uint32_t pc) {
  IrqDeliveryState& d = g_irq_delivery;
  // The same preconditions as the quiet safe point, with SR.IEc set: sched_safe_point_at would
  // fold the batch into the clock, count the "nothing pending" answer and run the full check.
  if (g_sched.budget.active || g_sched.block_counter != nullptr ||
      (sched_probe_flag | g_sched.conservative) != 0 ||
      (!g_sched.in_catch_up && g_sched.base + g_sched.pending >= g_sched.deadline))
    return 0;
  // (a netplay session included: see sched_safe_point)
  if ((d.handler_active | d.switch_pending | hw_pending()) != 0 || !(ctx->cop0[kCop0Status] & kSrIEc) ||
      frame_hook_pending() != 0 || !idle_skip_switch_known())
    return 0;
  sched_quiet_fold();
  // The full check when every call in it would return at once and nothing is pending after it
  // (the VBlank poll idle, the idle skipper off, the services idle, the debug poll not due at this
  // count, I_STAT as the last check recorded it, no software interrupt): its marks and counts.
  // With the skipper on, the same where its answer needs only its own state: 3.
  if (g_idle_skip_switch == 0 && quiet_check_holds(ctx)) [[likely]] {
    quiet_check_marks(pc);
    return 2;
  }
  if (g_idle_skip_switch != 0 && quiet_check_idle_skip(ctx, pc)) return 3;
  const uint32_t saved = d.hint_pc;
  d.hint_pc = pc;
  bool suspended = false;
  full_check_steps<true>(ctx, false, &suspended);
  d.hint_pc = saved;
  return 1;
}

namespace {

void safe_point_decide(CpuContext* ctx, bool again, bool* suspended);

// 12.
void safe_point_end(bool again, bool* suspended) {
  if (again && !g_irq_delivery.switch_pending) frame_hook();
  suspend_end(suspended);
}

// Steps 3 to 12 of the safe point, after the fold.
[[gnu::noinline]] void safe_point_walk(CpuContext* ctx) {
  IrqDeliveryState& d = g_irq_delivery;
  bool again = false;
  bool suspended = false;
  const bool netplay = netplay_active() != 0;

  // 3. Frame hook (never inside a handler or while a switch waits).
  if (netplay) take_block_pc();
  if (!d.handler_active && !d.switch_pending) {
    frame_hook();
    again = sched_interrupt_deliverable(ctx) != 0;
  }

  if (d.handler_active) {
    ++d.stats.nested_active;
  } else {
    const uint32_t pending = hw_pending();
    const uint32_t sr = ctx->cop0[kCop0Status];
    // 5. The hosted game's netplay skip sites.
    if (netplay && pending == 1 && (d.block_pc == kNetplaySkipPc[0] || d.block_pc == kNetplaySkipPc[1]))
      goto end;
    // 6. Pending and enabled in I_MASK but masked by SR.
    if (!d.switch_pending && pending && !((sr & kSrIEc) && (sr & kSrIM2))) {
      ++d.stats.masked;
      count_rare(ctx, true);
      goto end;
    }
  }

  // 8. Early variant, used until the idle-skip switch has been read.
  if (!idle_skip_switch_known()) {
    const bool nothing = !hw_pending() && !sw_pending(ctx);
    if (nothing && !d.switch_pending) {
      if (idle_skip_enabled()) {
        idle_skip_check(ctx, latch_or_hint());
        if (hw_pending()) goto full_check;
      }
      count_rare(ctx, false);
      goto end;
    }
    if (!d.switch_pending && hw_pending()) {
      take_block_pc();
      d.last_check_cycle = sched_now();
      suspend_begin(&suspended);
      count_rare(ctx, false);
      goto decide;
    }
  }

full_check:
  safe_point_full_check(ctx, again, &suspended);
  return;

decide:
  safe_point_decide(ctx, again, &suspended);
  return;

end:
  safe_point_end(again, &suspended);
}

// Steps 9 to 12: the full check, the delivery decision and the end.
void safe_point_full_check(CpuContext* ctx, bool again, bool* suspended_p) {
  full_check_steps<false>(ctx, again, suspended_p);
}

// Steps 10 to 12.
void safe_point_decide(CpuContext* ctx, bool again, bool* suspended_p) {
  IrqDeliveryState& d = g_irq_delivery;
  bool& suspended = *suspended_p;
  {
  // 10. Delivery decision.
  const uint32_t sr = ctx->cop0[kCop0Status];
  const uint32_t pending = hw_pending();
  const uint32_t sw = sw_pending(ctx);
  if (!pending && !sw) {
    d.gate_state = 0;
    goto end;
  }
  if (d.handler_active && !(d.depth < 2 && !d.returned && d.reason == 0 && (sr & kSrIEc))) {
    ++d.stats.blocked_handler;
    set_gate(kGateHandlerRunning);
    goto end;
  }
  if (d.holdoff_until) {
    if (sched_now() < d.holdoff_until) {
      ++d.stats.blocked_holdoff;
      set_gate(kGateHoldOff);
      goto end;
    }
    d.holdoff_until = 0;
  }
  if (!(sr & kSrIEc)) {
    ++d.stats.blocked_disabled;
    set_gate(kGateDisabled);
    goto end;
  }
  if (!((pending && (sr & kSrIM2)) || sw)) {
    ++d.stats.blocked_nothing;
    set_gate(kGateNothing);
    goto end;
  }
  deliver(ctx, &suspended);
  }
end:
  safe_point_end(again, suspended_p);
}

}  // namespace

void sched_safe_point_at(CpuContext* ctx, uint32_t pc) {
  IrqDeliveryState& d = g_irq_delivery;
  const uint32_t saved = d.hint_pc;
  d.hint_pc = pc;
  sched_safe_point(ctx);
  d.hint_pc = saved;
}

void sched_safe_point_if_moved(CpuContext* ctx, uint32_t pc) {
  const IrqDeliveryState& d = g_irq_delivery;
  if (sched_now() != d.last_check_cycle || pc29(pc) != pc29(d.block_pc)) sched_safe_point_at(ctx, pc);
}

void sched_set_hint(uint32_t pc) {
  if (pc == 0 || (pc & 3) != 0) return;
  g_irq_delivery.block_pc = pc;
  g_irq_delivery.hint_pc = pc;
}

void sched_clear_hint() {
  g_irq_delivery.block_pc = 0;
  g_irq_delivery.hint_pc = 0;
  g_irq_delivery.last_check_cycle = UINT64_MAX;
}

uint32_t sched_get_block_pc() { return g_irq_delivery.block_pc; }
uint32_t sched_get_hint_pc() { return g_irq_delivery.hint_pc; }
uint32_t sched_get_resume_pc() { return interp_resume_pc; }
uint32_t sched_get_switch_state() { return interp_safe_point_reason; }

void sched_hold_interrupts() { ++g_irq_delivery.hold_count; }
void sched_release_interrupts() {
  if (g_irq_delivery.hold_count) --g_irq_delivery.hold_count;
}
void sched_hold_interrupts_zero() { g_irq_delivery.hold_count = 0; }

int sched_interrupt_deliverable(CpuContext* ctx) {
  IrqDeliveryState& d = g_irq_delivery;
  IrqDeliveryStats& s = d.stats;
  if (g_sched.budget.active) return ++s.q_window, 0;
  if (d.switch_pending) return ++s.q_deferred, 1;
  if (!hw_pending()) return ++s.q_nothing, 0;
  const uint32_t sr = ctx->cop0[kCop0Status];
  if (!((sr & kSrIEc) && (sr & kSrIM2))) return ++s.q_disabled, 0;
  if (d.holdoff_until && sched_now() < d.holdoff_until) return ++s.q_holdoff, 0;
  if (d.handler_active && (d.depth > 1 || d.returned || d.reason != 0)) return ++s.q_handler, 0;
  return ++s.q_yes, 1;
}

uint32_t sched_note_rfe() {
  IrqDeliveryState& d = g_irq_delivery;
  if (d.handler_active) {
    d.returned = 1;
    if (d.reason != 3) d.reason = 1;
  }
  return d.handler_active;
}

void sched_return_from_handler(CpuContext* ctx) {
  IrqDeliveryState& d = g_irq_delivery;
  if (!d.returned || !d.handler_active || ctx->pc == kSentinel) return;
  if (psx_fiber_current() != d.entry_fiber) return;
  d.returned = 0;
  if (d.reason == 3) d.reason = 1;
  native_overlay_escape_to(d.nested_count);
  std::longjmp(s_escape_buffer, 1);
}

void sched_leave_handler() {
  IrqDeliveryState& d = g_irq_delivery;
  irq_trace_hook(3, 0, 1);
  native_overlay_escape_to(d.nested_count);
  if (psx_fiber_current() != d.entry_fiber) {
    // The escape buffer lives on the entry fiber's stack: go there first; it completes the jump
    // in sched_take_fiber_escape.
    d.fiber_status = 1;
    psx_fiber_switch(d.entry_fiber);
    write_crash_line("interrupt handler left from a fiber that was resumed afterwards");
  }
  std::longjmp(s_escape_buffer, 1);
}

void sched_take_fiber_escape() {
  IrqDeliveryState& d = g_irq_delivery;
  if (d.fiber_status == 1 && d.handler_active && psx_fiber_current() == d.entry_fiber) {
    d.fiber_status = 0;
    std::longjmp(s_escape_buffer, 1);
  }
}

void sched_redispatch_in_handler() {
  if (!g_irq_delivery.handler_active) return;
  irq_trace_hook(2, 0, 2);
  std::longjmp(s_escape_buffer, 2);
}

void sched_note_syscall_exit() {
  IrqDeliveryState& d = g_irq_delivery;
  if (d.handler_active) d.reason = 2;
}

int sched_is_safe_resume_pc(uint32_t pc) {
  const IrqDeliveryState& d = g_irq_delivery;
  // Inside a handler the interrupted registers live in host locals of the delivery: nothing there
  // can be saved and resumed.
  if (mod_hook_running() || d.hold_count || d.handler_active) return 0;
  const uint32_t reason = interp_safe_point_reason;
  if (reason == 0) return 1;
  if (guest_dispatch_depth > 1 || pc == 0) return 0;
  if (d.handler_active || native_overlay_depth || (pc & 3)) return 0;
  if (pc29(pc) != pc29(interp_resume_pc)) return 0;
  return (reason >= 1 && reason <= 4) || reason == 6;
}

void sched_reset() {
  delivery_state_clear();
  lockstep_suspend_depth = 0;
  reset_pending_frames();
}

void sched_irq_init() {
  g_irq.i_stat = 0;
  g_irq.i_mask = 0;
  irq_update_cause();
  vblank_set_accumulator(0);
  delivery_state_clear();
  IrqDeliveryState& d = g_irq_delivery;
  d.hold_count = 0;
  d.gate_state = 0;
  d.last_istat = 0;
  d.nested_count = 0;
  d.entry_fiber = nullptr;
  d.stats = IrqDeliveryStats{};
  guest_dispatch_depth = 0;
  std::memset(s_ring, 0, sizeof s_ring);
  s_ring_seq = 0;
  s_env_clear_latch = -1000;
  s_env_same_thread = -1000;
  s_env_defer = -1;
}

const IrqEntryRecord* sched_irq_ring(uint64_t* count) {
  if (count) *count = s_ring_seq;
  return s_ring;
}

void sched_print_irq_context(const char* tag) {
  const uint64_t n = s_ring_seq < kIrqRingSize ? s_ring_seq : kIrqRingSize;
  for (uint64_t k = 0; k < n; ++k) {
    const IrqEntryRecord& r = s_ring[(s_ring_seq - 1 - k) % kIrqRingSize];
    if (!r.vblank) continue;
    std::fprintf(stderr,
                 "corvael: rb irqctx %s vb seq=%llu cyc=%llu restored=%u same_thr=%u reason=%u "
                 "exit_pc=%08x epc=%08x v0_exit=%08x v0_saved=%08x v1_exit=%08x v1_saved=%08x\n",
                 tag ? tag : "?", (unsigned long long)r.seq, (unsigned long long)r.cycle,
                 r.restored, r.same_thread, r.exit_reason, r.exit_pc, r.real_epc, r.v0_exit,
                 r.v0_saved, r.v1_exit, r.v1_saved);
    return;
  }
}
