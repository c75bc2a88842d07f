// Cycle-cost models (first cut: ratio 1, fixed costs, no cache model).
#include "clock/cost.h"

#include "clock/sched.h"

GuestCycleScale g_cycle_scale = {1, 1, 0x10000, 0, 0, 0, {}, 0, 0, nullptr, 0};
ICacheTags g_icache;

uint32_t sched_scale_cycles(uint32_t n) { return n; }
void sched_set_clock_ratio(uint32_t) {}
uint32_t sched_get_clock_ratio() { return 1; }
uint32_t sched_get_effective_ratio() { return 1; }
uint32_t sched_get_effective_clock_ratio() { return 1; }
void sched_set_ratio_gated(int) {}
void sched_set_ratio_gate_open(int) {}
void sched_host_set_ratio_gate_open(int) {}
void sched_set_ratio_reader(uint32_t (*)(uint32_t, uint32_t)) {}
void sched_clear_ratio_conditions() {}
int sched_add_ratio_condition(uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
void sched_check_ratio_conditions() {}
void sched_get_ratio_state(SchedRatioState* out) { if (out) *out = {}; }
void sched_set_ratio_state(const SchedRatioState*) {}
void sched_set_ratio_batch(uint32_t) {}
void sched_read_ratio_batch_env() {}
uint32_t mult_cost_signed(uint32_t) { return 7; }
uint32_t mult_cost_unsigned(uint32_t) { return 7; }
void hilo_start(CpuContext*, uint32_t) {}
void hilo_wait(CpuContext*) {}
uint32_t gte_command_cost(uint32_t) { return 0; }
void gte_start(CpuContext*, uint32_t) {}
void gte_ready_wait(CpuContext*) {}
void gte_ready_wait_for_read(CpuContext*, uint32_t) {}
void icache_reset() {}
int icache_enabled() { return 0; }
void icache_fetch(CpuContext*, uint32_t) {}
void icache_fetch_interp(CpuContext*, uint32_t) {}
void icache_fetch_host(CpuContext*, uint32_t) {}
void icache_isolated_store(uint32_t, uint32_t, uint32_t) {}
int icache_save_tags() { return 0; }
int icache_swap_tags() { return 0; }
void icache_unswap_tags() {}
void icache_restore_tags() {}
