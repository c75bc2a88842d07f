#pragma once
// Slow loads: every guest load that does not read plain RAM inline. They keep the same
// load-delay bookkeeping in the CpuContext as the inline loads of core/contract.h, charge the
// access latency of the region read (MMIO wait), optionally charge extra cycles for RAM loads
// (poll proof), then read through the bus.
#include <cstdint>

struct CpuContext;

// dest: destination register; sources: mask of the registers the instruction reads (bit 0
// ignored).
uint32_t bus_load32_slow(CpuContext* ctx, uint32_t addr, uint32_t dest, uint32_t sources);
// The same for a word load whose address (pc) the caller holds (translated code), for a root
// counter's upper half, which reads the instruction word fetched after the load.
uint32_t bus_load32_slow_at(CpuContext* ctx, uint32_t addr, uint32_t dest, uint32_t sources, uint32_t pc);
uint16_t bus_load16_slow(CpuContext* ctx, uint32_t addr, uint32_t dest, uint32_t sources);
uint8_t bus_load8_slow(CpuContext* ctx, uint32_t addr, uint32_t dest, uint32_t sources);
// Bookkeeping and charging of a word load without the read.
void load_delay_account(CpuContext* ctx, uint32_t addr, uint32_t dest, uint32_t sources);
// The interpreter's coprocessor-2 word load (no destination general register).
uint32_t interp_load32_mmio(CpuContext* ctx, uint32_t addr);

// PSX_LOAD_DELAY (on unless it starts with "0"); read once.
int load_delay_enabled();
// Tri-state cache of load_delay_enabled: negative until first read. Fast loads test it inline.
extern int32_t g_load_delay_state;

// Latency classes by access kind.
enum SlowLoadKind { kLoadWord = 0, kLoadHalf = 1, kLoadByte = 2, kLoadInterpWord = 3 };
// Latency in cycles of a load of the given kind at addr (scratchpad 0).
uint32_t slow_load_latency(uint32_t addr, SlowLoadKind kind);

// The device page's latencies by word (1F801000h + 4 x index) and kind, as slow_load_latency
// gives them, once g_io_latency_ready is set (by the page's first slow load; cleared when the
// switches are read again); kIoOnDie marks the on-die registers (interrupt control, DMA, timers).
extern uint8_t g_io_latency[0x1000 / 4][4];
extern bool g_io_latency_ready;
constexpr uint32_t kIoOnDie = 0x80;

// What a device-page load charges besides its slot's cycle, from its g_io_latency entry and the
// register of the load the previous step left in flight (prev, kNoLoadReg for none): the latency,
// 2 more with no load in flight; an on-die register behind a load in flight waits 1 more, as the
// shared decoder is still busy (cpuspecifications.md, Load Timing and Load Shadow: back-to-back
// on-die loads take 5 cycles, one followed by enough other work about 3).
[[gnu::always_inline]] inline uint32_t io_load_charge(uint32_t entry, uint32_t prev) {
  const uint32_t none = (prev >> 4) & 2;
  return (entry & 0x7F) + (none ? none : entry >> 7);
}

// The extra cycles charged to every RAM load (PSX_POLL_PROOF, 0 unless set; read once).
uint32_t slow_load_poll_proof();
// Its value once read, -1 before: the interpreter's loads test it inline.
extern int64_t g_poll_proof_state;
inline uint32_t slow_load_poll_proof_known() {
  return g_poll_proof_state >= 0 ? (uint32_t)g_poll_proof_state : slow_load_poll_proof();
}

// Re-reads the environment switches on next use (tests).
void slow_load_reset_switches();
