// Guest cycle clock and scheduler (first cut: charges move the clock, no device catch-up yet).
#include "clock/sched.h"

#include <cstring>

SchedState g_sched;
uint32_t sched_probe_flag = 0;
uint32_t sched_stats_enabled = 0;
uint32_t sched_cost_state_loaded = 0;

uint64_t sched_now() {
  uint64_t t = g_sched.base + g_sched.pending;
  if (g_sched.block_counter) t += *g_sched.block_counter;
  return t;
}
void sched_fold() {
  uint32_t c = 0;
  if (g_sched.block_counter) {
    c = *g_sched.block_counter;
    *g_sched.block_counter = 0;
  }
  g_sched.base += uint64_t(g_sched.pending) + c;
  g_sched.pending = 0;
  g_sched.pending_limit = 0;
}
void sched_charge(uint32_t n) { g_sched.base += n; }
void sched_add_cycles(uint32_t n) { g_sched.base += n; }
uint64_t sched_check_events() { return 0; }
uint64_t sched_catch_up() { g_sched.caught_up = g_sched.base; return 0x4000; }
uint64_t sched_next_deadline() { g_sched.deadline = g_sched.base + 0x4000; return 0x4000; }
uint64_t sched_flush_io_cycles() { sched_fold(); return 0; }
int sched_freeze_clock(uint64_t) { return 0; }
uint64_t sched_thaw_clock() { return g_sched.base; }
void sched_clock_reset() { std::memset(&g_sched, 0, sizeof g_sched); }
void sched_clock_reset_hook() {}
void sched_reset_frame_clock(CpuContext*) {}
void sched_read_event_step_env() {}
int sched_watch_cycles_begin(SchedSnapshot*, uint64_t) { return 0; }
uint64_t sched_watch_cycles_elapsed() { return 0; }
int sched_watch_cycles_end(SchedSnapshot*) { return 1; }
int sched_budget_begin(SchedSnapshot*, uint64_t, void (*)()) { return 0; }
void sched_budget_end(SchedSnapshot*) {}
uint32_t sched_cycles_to_next_masked_event() { return 0x4000; }
void sched_netplay_hook() {}
void sched_slow_hook() {}
void trace_hook_noop() {}
void sched_sio_trace_hook(uint32_t) {}
uint32_t sched_starvation_probe_a() { return 0; }
uint32_t sched_starvation_probe_b() { return 0; }
void sched_cycles_flush(uint32_t n) { sched_fold(); g_sched.base += n; }
void sched_cycles_charge(uint32_t n) { g_sched.base += n; }
