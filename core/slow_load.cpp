// Slow loads (placeholder bodies until the latency tables land).
#include "core/slow_load.h"

#include "core/bus.h"

int32_t g_load_delay_state = -1;
uint32_t bus_load32_slow(CpuContext*, uint32_t addr, uint32_t, uint32_t) { return bus_read32(addr); }
uint16_t bus_load16_slow(CpuContext*, uint32_t addr, uint32_t, uint32_t) { return bus_read16(addr); }
uint8_t bus_load8_slow(CpuContext*, uint32_t addr, uint32_t, uint32_t) { return bus_read8(addr); }
void load_delay_account(CpuContext*, uint32_t, uint32_t, uint32_t) {}
uint32_t interp_load32_mmio(CpuContext*, uint32_t addr) { return bus_read32(addr); }
int load_delay_enabled() { return 1; }
uint32_t slow_load_latency(uint32_t, SlowLoadKind) { return 2; }
void slow_load_reset_switches() { g_load_delay_state = -1; }
