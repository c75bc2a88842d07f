// Guest cycle clock and scheduler.
//
// The clock is `base` plus whatever translated code and the bus have batched (`pending`) plus the
// running block's counter. Devices only see time through the catch-up, which steps them from
// `caught_up` to `base` in chunks that end exactly on the next device event, so an interrupt due
// on cycle N of a long span is raised with sched_now() == N.
#include "clock/sched.h"

#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "clock/dma.h"
#include "clock/idle_skip.h"
#include "clock/timers.h"
#include "config/env_table.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/interp.h"
#include "core/write_queue.h"
#include "core/netplay_slots.h"
#include "spu_sio/spu_sio.h"

SchedState g_sched;
uint32_t sched_probe_flag = 0;
uint32_t sched_stats_enabled = 0;
uint32_t sched_cost_state_loaded = 0;

namespace {

constexpr uint64_t kMaxDeadlineStep = 0x4000;  // devices are queried at least every 16,384 cycles
constexpr uint64_t kNetpollStep = 0x10000;
constexpr uint64_t kSlowHookStep = 0x100000;

inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Cycles until the nearest device needs attention (0xFFFFFFFF: none reports an event).
uint32_t device_next_event() {
  uint32_t step = vblank_cycles_left();
  step = min_u32(step, timers_next_event(0xFFFFFFFFu));
  step = min_u32(step, cdrom_cycles_to_next_event(0xFFFFFFFFu));
  step = min_u32(step, dma_next_event());
  step = min_u32(step, sio_next_event(0xFFFFFFFFu));
  step = min_u32(step, spu_sample_event_next());
  return step;
}

// device_next_event from device time `now`, answered from the last query while no event has
// been reached since and nothing outside the stepping has changed a device.
inline uint32_t next_event_from(uint64_t now) {
  if (g_sched.event_known && g_sched.event_at > now) {
    const uint64_t d = g_sched.event_at - now;
    return d > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(d);
  }
  const uint32_t step = device_next_event();
  g_sched.event_at = now + step;
  g_sched.event_known = 1;
  return step;
}

// Cycles charged by device callbacks while a catch-up steps device time. They go to the clock
// after the catch-up instead of moving the device time being stepped, so none is lost and the
// devices see them at the next catch-up.
uint64_t s_charged_in_catch_up = 0;

// Takes back into s_charged_in_catch_up whatever callbacks added to `base` beyond device time.
inline void reclaim_charges(uint64_t device_time) {
  if (g_sched.base > device_time) {
    s_charged_in_catch_up += g_sched.base - device_time;
    g_sched.base = device_time;
  }
}

// Moves device time forward by k cycles, every device in the fixed order.
void advance_devices(uint32_t k) {
  g_sched.base += k;
  const uint64_t t = g_sched.base;
  sio_tick(k);
  cdrom_tick(k);
  dma_step(k);
  timers_advance(k);
  vblank_advance(k);
  spu_sample_event_tick();
  reclaim_charges(t);
}

void netpoll_account(uint32_t n) {
  if (uint64_t(g_sched.netpoll_acc) + n > 0xFFFF) {
    g_sched.netpoll_acc = 0;
    if (netplay_active()) netplay_poll();
  } else {
    g_sched.netpoll_acc += n;
  }
}

// Under a budget window devices stand still; the check recurs every 16,384 cycles and expires
// the window once more than `limit` cycles have passed since it opened.
void budget_check() {
  SchedBudget& b = g_sched.budget;
  g_sched.bus_wait_marker = 0;
  g_sched.deadline = g_sched.base + kMaxDeadlineStep;
  if (b.limit == 0 || g_sched.base - b.start <= b.limit) return;
  if (b.trip_mode) {
    b.active = 0;
    b.limit = 0;
    b.tripped = 1;
    g_sched.deadline = 0;
    return;
  }
  void (*cb)() = b.callback;
  b.callback = nullptr;
  if (cb) cb();  // the render-pass callback leaves by a long jump
}

void snapshot_fill(SchedSnapshot* s) {
  s->base = g_sched.base;
  s->deadline = g_sched.deadline;
  s->bus_wait_marker = g_sched.bus_wait_marker;
  s->pending = g_sched.pending;
  s->pending_limit = g_sched.pending_limit;
  s->block_counter = g_sched.block_counter;
  s->block_counter_value = g_sched.block_counter ? *g_sched.block_counter : 0;
  s->in_catch_up = g_sched.in_catch_up;
  s->guest_call_depth = guest_call_depth;
  SchedRatioState r;
  sched_get_ratio_state(&r);
  s->ratio_fraction = r.fraction;
  s->ratio_gate_open = r.gate_open;
  s->ratio_conditions_match = r.conditions_match;
}

// Restores the batch and nesting words of a snapshot (both end operations do this).
void snapshot_restore_batch(const SchedSnapshot* s) {
  g_sched.pending = s->pending;
  g_sched.pending_limit = s->pending_limit;
  g_sched.block_counter = s->block_counter;
  if (s->block_counter) *s->block_counter = s->block_counter_value;
  g_sched.in_catch_up = s->in_catch_up;
  guest_call_depth = s->guest_call_depth;
}

void window_open(SchedSnapshot* snap, uint64_t limit) {
  snapshot_fill(snap);
  SchedBudget& b = g_sched.budget;
  b.start = g_sched.base;
  g_sched.deadline = g_sched.base + kMaxDeadlineStep;
  g_sched.pending = 0;
  g_sched.pending_limit = 0;
  g_sched.block_counter = nullptr;
  g_sched.in_catch_up = 0;
  g_sched.bus_wait_marker = 0;
  b.limit = limit;
  b.callback = nullptr;
}

}  // namespace

void sched_charge(uint32_t n) {
  if (sched_probe_flag || g_sched.conservative) {
    sched_add_cycles(n);
    return;
  }
  g_sched.base += n;
  if (!g_sched.in_catch_up && g_sched.base >= g_sched.deadline) sched_check_events();
}

void sched_fold() {
  uint32_t* counter = g_sched.block_counter;
  uint32_t c = 0;
  if (counter && *counter) {
    c = *counter;
    *counter = 0;
    g_sched.block_counter = nullptr;  // a catch-up started by the charge must not count it twice
  }
  uint32_t p = g_sched.pending;
  g_sched.pending = 0;
  g_sched.pending_limit = 0;
  if (uint64_t(p) + c > 0xFFFFFFFFu) {
    sched_charge(p);
    sched_charge(c);
  } else {
    sched_charge(p + c);
  }
  g_sched.block_counter = counter;
}

void sched_add_cycles(uint32_t n) {
  if (sched_probe_flag) {
    if (g_sched.frozen) g_sched.base += n;
    return;
  }
  if (n == 0) return;
  if (g_sched.budget.active) {
    g_sched.base += n;
    if (g_sched.base >= g_sched.deadline) budget_check();
    return;
  }
  if (g_sched.conservative) {
    if (g_sched.in_catch_up) {
      // A device charging from inside the stepping below: time only.
      g_sched.base += n;
      return;
    }
    g_sched.in_catch_up = 1;
    s_charged_in_catch_up = 0;
    uint64_t t = g_sched.base;
    vblank_poll();
    reclaim_charges(t);
    for (uint32_t i = 0; i < n; i++) {
      advance_devices(1);
      t = g_sched.base;
      vblank_poll();
      reclaim_charges(t);
    }
    g_sched.in_catch_up = 0;
    g_sched.deadline = 0;
    g_sched.caught_up = g_sched.base;
    // Cycles the devices charged meanwhile reach them at the next check (deadline 0).
    g_sched.base += s_charged_in_catch_up;
    s_charged_in_catch_up = 0;
  } else {
    g_sched.base += n;
    if (!g_sched.in_catch_up && g_sched.base >= g_sched.deadline) sched_catch_up();
  }
  netpoll_account(n);
}

namespace {

// The deadline from the devices' next event (`event`, from device time `caught_up`).
uint64_t deadline_from(uint32_t event) {
  uint64_t step = event;
  if (step == 0) step = 1;
  if (step > kMaxDeadlineStep) step = kMaxDeadlineStep;
  if (g_sched.sampler_period && g_sched.sampler_next > g_sched.base &&
      g_sched.sampler_next - g_sched.base < step) {
    step = g_sched.sampler_next - g_sched.base;
  }
  g_sched.deadline = g_sched.base + step;
  // The devices' time is `caught_up` (this never runs inside a catch-up's stepping).
  uint64_t quiet = g_sched.caught_up + event;
  if (quiet > g_sched.deadline) quiet = g_sched.deadline;
  if (quiet > g_sched.netpoll_next) quiet = g_sched.netpoll_next;
  if (quiet > g_sched.slow_hook_next) quiet = g_sched.slow_hook_next;
  if (g_sched.conservative || sched_probe_flag || g_sched.budget.active) quiet = 0;
  g_sched.quiet_until = quiet;
  return step;
}

}  // namespace

uint64_t sched_next_deadline() {
  g_sched.event_known = 0;  // called after a device changed: ask them all afresh
  return deadline_from(next_event_from(g_sched.caught_up));
}

uint64_t sched_catch_up() {
  if (sched_stats_enabled) g_sched.catch_up_count++;
  const uint64_t target = g_sched.base;
  g_sched.bus_wait_marker = 0;
  g_sched.in_catch_up = 1;
  if (g_sched.caught_up < target) {
    // During the loop `base` is device time, so sched_now() reads the cycle being stepped.
    g_sched.base = g_sched.caught_up;
    s_charged_in_catch_up = 0;
    for (;;) {
      const uint64_t t = g_sched.base;
      vblank_poll();
      reclaim_charges(t);
      if (g_sched.base >= target) break;
      uint32_t step = next_event_from(g_sched.base);
      if (step == 0) step = 1;
      uint64_t span = target - g_sched.base;
      uint32_t left = span > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(span);
      uint32_t n = min_u32(step, left);
      if (n >= 2 && left >= step) {
        // The event lies within reach: land exactly on it with a final single cycle.
        advance_devices(n - 1);
        advance_devices(1);
      } else {
        advance_devices(n);
      }
    }
    g_sched.caught_up = target;
    g_sched.base = target + s_charged_in_catch_up;
    s_charged_in_catch_up = 0;
  }

  if (g_sched.sampler_period && g_sched.sampler_callback) {
    const uint64_t period = g_sched.sampler_period;
    if (g_sched.sampler_next == 0 || target + period < g_sched.sampler_next) {
      g_sched.sampler_next = target + period;
    } else if (target >= g_sched.sampler_next) {
      uint64_t k = (target - g_sched.sampler_next) / period + 1;
      g_sched.sampler_next += period * k;
      g_sched.sampler_callback(target, k > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(k));
    }
  }

  uint64_t step = deadline_from(next_event_from(g_sched.caught_up));
  g_sched.in_catch_up = 0;

  if (target >= g_sched.netpoll_next) {
    g_sched.netpoll_next = target + kNetpollStep;
    sched_netplay_hook();
    if (netplay_active()) netplay_poll();
  }
  if (target >= g_sched.slow_hook_next) {
    g_sched.slow_hook_next = target + kSlowHookStep;
    sched_slow_hook();
  }
  return step;
}

uint64_t sched_check_events() {
  if (g_sched.budget.active) {
    budget_check();
    return 0;
  }
  if (g_sched.in_catch_up) return 0;
  return sched_catch_up();
}

namespace {

// The part of the I/O flush after the fold: the devices brought up to the clock.
uint64_t flush_folded() {
  if (g_sched.budget.active) {
    budget_check();
    return 0;
  }
  if (g_sched.caught_up == g_sched.base) return deadline_from(next_event_from(g_sched.caught_up));
  if (!g_sched.in_catch_up) return sched_catch_up();
  return 0;
}

// After the fold: the clock is inside the window no device event, deadline or hook ends, and
// nothing (a budget window, a catch-up in progress, the lockstep verifier's second run) asks for
// the devices' own stepping.
inline bool quiet_window_open() {
  return g_sched.base < g_sched.quiet_until && g_sched.base < g_sched.deadline && !g_sched.budget.active &&
         !g_sched.in_catch_up && !sched_probe_flag;
}

}  // namespace

uint64_t sched_flush_io_cycles() {
  sched_fold();
  const uint64_t step = flush_folded();
  // The access that follows may change a device (a write that moves an event asks again itself).
  sched_forget_next_event();
  return step;
}

uint64_t sched_flush_io_pure_read() {
  sched_fold();
  return flush_folded();
}

uint64_t sched_flush_io_quiet_lead() {
  sched_fold();
  if (quiet_window_open() && g_sched.base > g_sched.caught_up) return g_sched.base - g_sched.caught_up;
  flush_folded();
  return 0;
}

uint64_t sched_flush_io_quiet_read() {
  sched_fold();
  if (quiet_window_open()) return 0;
  return flush_folded();
}

int sched_freeze_clock(uint64_t cycle) {
  if (!sched_probe_flag || g_sched.frozen) return 0;
  g_sched.frozen_saved = g_sched.base;
  g_sched.base = cycle;
  g_sched.frozen = 1;
  return 1;
}

uint64_t sched_thaw_clock() {
  uint64_t value = g_sched.base;
  if (g_sched.frozen) {
    g_sched.base = g_sched.frozen_saved;
    g_sched.frozen = 0;
  }
  return value;
}

void sched_clock_reset() {
  std::memset(&g_sched, 0, sizeof g_sched);
  write_queue_clear();
  guest_call_depth = 0;
}

void sched_clock_reset_hook() {}

void sched_reset_frame_clock(CpuContext* ctx) {
  if (g_sched.block_counter) *g_sched.block_counter = 0;
  g_sched.block_counter = nullptr;
  g_sched.pending = 0;
  g_sched.pending_limit = 0;
  guest_call_depth = 0;
  g_sched.caught_up = g_sched.base;
  g_sched.deadline = 0;
  sched_forget_next_event();
  g_sched.in_catch_up = 0;
  idle_skip_reset_detector(g_sched.base);
  const uint32_t cost_state_loaded = sched_cost_state_loaded;
  sched_cost_state_loaded = 0;
  if (ctx && !cost_state_loaded) {
    ctx->muldiv_ready_cycle = g_sched.base;
    ctx->gte_ready_cycle = g_sched.base;
    std::memset(ctx->ld_countdown, 0, sizeof ctx->ld_countdown);
    ctx->ld_index = 0;
    ctx->ld_prev = kNoLoadReg;
    ctx->ld_pending = kNoLoadReg;
    ctx->ld_latency = 0;
  }
  // A kernel-area load still waiting for its register must not land in restored registers.
  interp_pending_load_clear();
  dispatch_stats_frame_mark();
}

void sched_read_event_step_env() {
  if (env_flag(EnvVar::PSX_EVENT_STEP_CONSERVATIVE)) g_sched.conservative = 1;
}

// ---- budget windows ---------------------------------------------------------------------------

int sched_watch_cycles_begin(SchedSnapshot* snap, uint64_t limit) {
  if (!snap || g_sched.budget.active) return 0;
  window_open(snap, limit);
  g_sched.budget.trip_mode = 1;
  g_sched.budget.tripped = 0;
  g_sched.budget.callback_mode = 0;
  g_sched.budget.active = 1;
  return 1;
}

uint64_t sched_watch_cycles_elapsed() {
  if (!g_sched.budget.trip_mode) return 0;
  return g_sched.base + g_sched.pending - g_sched.budget.start;
}

int sched_watch_cycles_end(SchedSnapshot* snap) {
  SchedBudget& b = g_sched.budget;
  const bool tripped = b.tripped != 0;
  b.active = 0;
  b.trip_mode = 0;
  b.tripped = 0;
  b.limit = 0;
  g_sched.quiet_until = 0;  // the devices stood still; the next read catches up and looks again
  if (snap) {
    if (!tripped) {
      // The call's cycles are taken back: device time never moved during the window.
      g_sched.base = snap->base;
      g_sched.deadline = snap->deadline;
      g_sched.bus_wait_marker = snap->bus_wait_marker;
    }
    snapshot_restore_batch(snap);
  }
  return tripped ? 0 : 1;
}

int sched_budget_begin(SchedSnapshot* snap, uint64_t limit, void (*callback)()) {
  if (!snap || g_sched.budget.active) return 0;
  window_open(snap, limit);
  g_sched.budget.callback = callback;
  g_sched.budget.callback_mode = 1;
  g_sched.budget.trip_mode = 0;
  g_sched.budget.tripped = 0;
  g_sched.budget.active = 1;
  return 1;
}

void sched_budget_end(SchedSnapshot* snap) {
  SchedBudget& b = g_sched.budget;
  b.callback_mode = 0;
  b.active = 0;
  b.callback = nullptr;
  b.limit = 0;
  g_sched.quiet_until = 0;
  if (!snap) return;
  g_sched.base = snap->base;
  g_sched.deadline = snap->deadline;
  g_sched.bus_wait_marker = snap->bus_wait_marker;
  snapshot_restore_batch(snap);
  SchedRatioState r = {snap->ratio_fraction, snap->ratio_gate_open, snap->ratio_conditions_match};
  sched_set_ratio_state(&r);
}

namespace {

struct PassWatchdog {
  uint32_t armed;
  void (*callback)();
};
PassWatchdog s_watchdog{0, nullptr};

// The window's callback is one-shot; the watchdog's stays until it jumps.
void pass_watchdog_expired() {
  if (s_watchdog.callback) s_watchdog.callback();
  if (s_watchdog.armed && g_sched.budget.active) g_sched.budget.callback = pass_watchdog_expired;
}

}  // namespace

int sched_arm_pass_watchdog(SchedSnapshot* save, uint64_t budget, void (*callback)()) {
  if (!save || s_watchdog.armed || !sched_budget_begin(save, budget, pass_watchdog_expired)) return 0;
  s_watchdog.armed = 1;
  s_watchdog.callback = callback;
  return 1;
}

uint64_t sched_disarm_pass_watchdog(SchedSnapshot* save) {
  if (!s_watchdog.armed) return 0;
  const uint64_t used = g_sched.base + g_sched.pending - g_sched.budget.start;
  s_watchdog = PassWatchdog{0, nullptr};
  sched_budget_end(save);
  return used;
}

int sched_pass_watchdog_armed() { return s_watchdog.armed ? 1 : 0; }

uint32_t sched_cycles_to_next_masked_event() {
  const uint32_t mask = g_irq.i_mask;
  uint32_t step = 0xFFFFFFFFu;
  if (mask & 1u) step = vblank_cycles_left();
  step = min_u32(step, timers_next_event(mask));
  step = min_u32(step, cdrom_cycles_to_next_event(mask));
  step = min_u32(step, dma_cycles_to_step(mask));
  step = min_u32(step, sio_next_event(mask));
  if (mask & (1u << kIrqSpu)) step = min_u32(step, spu_sample_event_next());
  return step == 0 ? 1 : step;
}

// ---- periodic and trace hooks (the calls are in place; nothing rides on them yet) -------------

void sched_netplay_hook() {}
void sched_slow_hook() {}
void sched_netplay_hook_forward() { sched_netplay_hook(); }
void sched_slow_hook_forward() { sched_slow_hook(); }
void trace_hook_noop() {}

// ---- charging contract of translated code -----------------------------------------------------

void sched_cycles_flush(uint32_t n) {
  const uint32_t p = g_sched.pending;
  g_sched.pending = 0;
  g_sched.pending_limit = 0;
  const bool overflow = uint64_t(p) + n > 0xFFFFFFFFu;
  if (g_sched.conservative || sched_probe_flag) {
    if (overflow) {
      sched_add_cycles(p);
      sched_add_cycles(n);
    } else {
      sched_add_cycles(p + n);
    }
    return;
  }
  if (g_sched.in_catch_up) {
    g_sched.base += uint64_t(p) + n;
    return;
  }
  if (overflow) {
    g_sched.base += p;
    if (g_sched.base >= g_sched.deadline) sched_check_events();
    g_sched.base += n;
  } else {
    g_sched.base += p + n;
  }
  if (g_sched.base >= g_sched.deadline) sched_check_events();
}

void sched_cycles_charge_block(uint32_t n) {
  uint32_t* counter = g_sched.block_counter;
  const uint32_t old = *counter;
  if (uint64_t(old) + n > 0x0FFFFFFFu) {
    g_sched.block_counter = nullptr;
    *counter = 0;
    sched_cycles_flush(old);
    g_sched.block_counter = counter;
    *counter = n;
  } else {
    *counter = old + n;
  }
}

void sched_cycles_charge_scaled(uint32_t n) {
  GuestCycleScale& s = g_cycle_scale;
  const uint64_t d = uint64_t(n) * s.factor + s.fraction;
  s.fraction = uint32_t(d & 0xFFFF);
  const uint64_t scaled64 = d >> 16;
  if (scaled64 == 0) return;
  const uint32_t scaled = uint32_t(scaled64);
  if (!s.batch || g_sched.conservative || sched_probe_flag) {
    sched_cycles_flush(scaled);
    return;
  }
  if (g_sched.in_catch_up) {
    g_sched.base += scaled;
    return;
  }
  const uint32_t p = g_sched.pending;
  const uint64_t next = uint64_t(p) + scaled;
  if (next > 0xFFFFFFFFu) {
    sched_cycles_flush(scaled);
    return;
  }
  if (p == 0) {
    if (g_sched.base >= g_sched.deadline) {
      g_sched.pending_limit = 1;
    } else {
      const uint64_t away = g_sched.deadline - g_sched.base;
      g_sched.pending_limit = away < 64 ? uint32_t(away) : 64;
    }
  }
  if (next < g_sched.pending_limit) g_sched.pending = uint32_t(next);
  else sched_cycles_flush(scaled);
}

void sched_cycles_charge_batch_start(uint32_t n) {
  // First charge of a batch: the limit keeps the batch short of the next deadline.
  if (g_sched.base >= g_sched.deadline) {
    g_sched.pending_limit = 1;
    sched_cycles_flush(n);
    return;
  }
  const uint64_t away = g_sched.deadline - g_sched.base;
  if (away > 63) {
    g_sched.pending_limit = 64;
    g_sched.pending = n;
    return;
  }
  g_sched.pending_limit = uint32_t(away);
  if (n < g_sched.pending_limit) g_sched.pending = n;
  else sched_cycles_flush(n);
}

void sched_cycles_charge_rare(uint32_t n) {
  if (g_cycle_scale.factor != 0x10000) {
    sched_cycles_charge_scaled(n);
    return;
  }
  if (g_sched.conservative || sched_probe_flag) {
    sched_cycles_flush(n);
    return;
  }
  if (g_sched.in_catch_up) {
    g_sched.base += n;
    return;
  }
  if (g_sched.block_counter) {
    sched_cycles_charge_block(n);
    return;
  }
  const uint32_t p = g_sched.pending;
  const uint64_t next = uint64_t(p) + n;
  if (next > 0xFFFFFFFFu) {
    sched_cycles_flush(n);
    return;
  }
  if (guest_call_depth > 0) {
    g_sched.pending = uint32_t(next);
    return;
  }
  if (p == 0) {
    sched_cycles_charge_batch_start(n);
    return;
  }
  if (next < g_sched.pending_limit) g_sched.pending = uint32_t(next);
  else sched_cycles_flush(n);
}
