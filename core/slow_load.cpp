// Slow loads: the load-delay bookkeeping of the inline loads plus a per-region access latency.
//
// Latencies are cycles per access by address class; the I/O figures model the bus wait of the
// device windows (SPU and CD-ROM are 16-bit/8-bit devices on slow buses, so a word costs two or
// four accesses), the last column is the interpreter's coprocessor-2 word load, which charges
// one cycle less because its own step already charged the instruction. The BIOS ROM and the
// expansion regions 2 and 3 take what their memory-control registers set (clock/cost.h).
#include "core/slow_load.h"

#include <cstdlib>

#include "clock/cost.h"
#include "clock/dma.h"
#include "clock/sched.h"
#include "config/env_table.h"
#include "core/bus.h"
#include "core/contract.h"
#include "core/cpu_context.h"
#include "core/exec_services.h"
#include "core/interp.h"
#include "core/debug_slots.h"

int32_t g_load_delay_state = -1;
static int32_t s_mmio_wait = -1;
int64_t g_poll_proof_state = -1;

int load_delay_enabled() {
  if (g_load_delay_state < 0) {
    g_load_delay_state = env_flag(EnvVar::PSX_LOAD_DELAY);
  }
  return g_load_delay_state;
}

static bool mmio_wait_on() {
  if (s_mmio_wait < 0) {
    s_mmio_wait = env_flag(EnvVar::PSX_MMIO_WAIT);
  }
  return s_mmio_wait != 0;
}

static uint32_t poll_proof_cycles() {
  if (g_poll_proof_state < 0) {
    const char* e = env_raw(EnvVar::PSX_POLL_PROOF);
    long v = (e && *e) ? std::strtol(e, nullptr, 10) : 0;
    g_poll_proof_state = v > 0 ? (v > 0x7FFFFFFF ? 0x7FFFFFFF : v) : 0;
  }
  return (uint32_t)g_poll_proof_state;
}

uint32_t slow_load_poll_proof() { return poll_proof_cycles(); }

bool g_io_latency_ready;

void slow_load_reset_switches() {
  g_load_delay_state = -1;
  s_mmio_wait = -1;
  g_poll_proof_state = -1;
  g_io_latency_ready = false;
}

static inline bool is_scratchpad(uint32_t addr) {
  return addr < 0xC0000000u && ((addr & 0x1FFFFFFF) - kScratchPhys) < kScratchSize;
}
// Main-RAM region: none of the bits 0x1F800000. KSEG2 is not memory (the bus reads it as 0),
// so it is classed with the unbacked rest.
static inline bool is_ram_region(uint32_t addr) {
  return addr < 0xC0000000u && (addr & 0x1F800000) == 0;
}

//                          word half byte interp
static const uint8_t kLatRam[4] = {5, 5, 5, 4};
static const uint8_t kLatSpu[4] = {38, 18, 18, 37};
static const uint8_t kLatCdrom[4] = {26, 14, 8, 25};
static const uint8_t kLatFast[4] = {3, 3, 3, 2};   // GPU, MDEC, memctl, SIO, IRQ, DMA, timers
static const uint8_t kLatOther[4] = {2, 2, 2, 1};  // other I/O, I/O without wait, EXP1, the rest

uint32_t slow_load_latency(uint32_t addr, SlowLoadKind kind) {
  if (is_scratchpad(addr)) return 0;
  if (is_ram_region(addr)) return kLatRam[kind];
  uint32_t phys = addr & 0x1FFFFFFF;
  // The BIOS ROM and expansion regions 2 and 3: the access time their delay/size registers set.
  if (addr < 0xC0000000u) {
    const uint32_t region = memctl_region_of(phys);
    if (region != kMemctlRegions && (region != kMemctlExp2 || mmio_wait_on())) return memctl_load_latency(region, kind);
  }
  if (addr < 0xC0000000u && phys >= kIoPhys && phys <= 0x1F802FFF) {
    if (!mmio_wait_on()) return kLatOther[kind];
    uint32_t off = phys - kIoPhys;
    if (off >= 0xC00 && off < 0x1000) return kLatSpu[kind];
    if (off >= 0x800 && off < 0x810) return kLatCdrom[kind];
    if (((phys - 0x1F801810) & ~0x17u) == 0) return kLatFast[kind];  // GPU and MDEC
    if (off < 0x24 || (off >= 0x40 && off < 0x60) || (off >= 0x70 && off < 0x78)) return kLatFast[kind];
    if (off >= 0x80 && off < 0x140) return kLatFast[kind];
    return kLatOther[kind];
  }
  return kLatOther[kind];
}

// Steps 1-6 of every slow load: consume a slot, clear the sources, retire the previous load,
// issue this one with its latency, and the poll proof.
static void slow_account(CpuContext* ctx, uint32_t addr, uint32_t dest, uint32_t sources,
                         SlowLoadKind kind) {
  load_slot_retire(ctx, dest, sources & ~1u);
  if (is_scratchpad(addr)) {
    ctx->ld_latency = 0;
    ctx->ld_pending = (uint8_t)dest;
    return;
  }
  if (is_ram_region(addr)) write_queue_load(addr & g_mem.ram_mask);
  uint32_t lat = slow_load_latency(addr, kind);
  ctx->ld_latency = lat;
  cycles_charge(lat + ((ctx->ld_prev >> 4) & 2));
  ctx->ld_pending = (uint8_t)dest;
  if (is_ram_region(addr) && !lockstep_sandbox) {
    uint32_t extra = poll_proof_cycles();
    if (extra) cycles_charge(extra);
  }
}

// The device page's latencies by word, worked out once from slow_load_latency (the page lies
// outside the regions whose memory-control registers set their timing, so only PSX_MMIO_WAIT
// moves them, and slow_load_reset_switches asks for them again).
uint8_t g_io_latency[kIoPageSize / 4][4];

static void io_latency_fill() {
  for (uint32_t w = 0; w < kIoPageSize / 4; ++w) {
    const uint32_t off = 4 * w;
    const bool on_die = mmio_wait_on() && ((off >= 0x70 && off < 0x78) || (off >= 0x80 && off < 0x130));
    for (uint32_t k = 0; k < 4; ++k)
      g_io_latency[w][k] = (uint8_t)(slow_load_latency(kIoPhys + off, SlowLoadKind(k)) | (on_die ? kIoOnDie : 0));
  }
  g_io_latency_ready = true;
}

// Offset of addr in the device page when an aligned load of width bytes there may take the page's
// table (load delay on), else kIoPageSize.
static inline uint32_t io_page_offset(uint32_t addr, uint32_t width) {
  const uint32_t off = (addr & 0x1FFFFFFF) - kIoPhys;
  if (off >= kIoPageSize || addr >= 0xC0000000u || (off & (width - 1)) != 0) return kIoPageSize;
  if (g_load_delay_state <= 0 && !load_delay_enabled()) return kIoPageSize;
  if (!g_io_latency_ready) [[unlikely]] io_latency_fill();
  return off;
}

// slow_account for the device page, its latency from the table.
static inline void io_account(CpuContext* ctx, uint32_t off, uint32_t dest, uint32_t sources, SlowLoadKind kind) {
  load_slot_retire(ctx, dest, sources & ~1u);
  const uint32_t entry = g_io_latency[off / 4][kind];
  ctx->ld_latency = entry & 0x7F;
  cycles_charge(io_load_charge(entry, ctx->ld_prev));
  ctx->ld_pending = (uint8_t)dest;
}

// A word's slow load: the device page's latency from its table, else the region's.
[[gnu::always_inline]] static inline uint32_t load32_body(CpuContext* ctx, uint32_t addr, uint32_t dest, uint32_t sources) {
  const uint32_t off = io_page_offset(addr, 4);
  if (off < kIoPageSize) {
    io_account(ctx, off, dest, sources, kLoadWord);
    return bus_io_read32(addr);
  }
  if (load_delay_enabled()) slow_account(ctx, addr, dest, sources, kLoadWord);
  return bus_read32(addr);
}

// A root counter's register (1F801100h-1F80112Fh) read as a word: its upper half reads the
// instruction word fetched after the load, so the load is named to the bus (guest_load_pc): pc,
// or when 0 the interpreter's step that makes it.
static inline bool is_timer_word(uint32_t addr) {
  return addr < 0xC0000000u && (addr & 0x1FFFFFFF) - 0x1F801100u < 0x30u;
}
[[gnu::noinline]] static uint32_t timer_load32(CpuContext* ctx, uint32_t addr, uint32_t dest, uint32_t sources,
                                               uint32_t pc) {
  guest_load_pc = pc != 0 ? pc : interp_word_load_pc(ctx, addr, dest, sources);
  const uint32_t v = load32_body(ctx, addr, dest, sources);
  guest_load_pc = 0;
  return v;
}

uint32_t bus_load32_slow(CpuContext* ctx, uint32_t addr, uint32_t dest, uint32_t sources) {
  if (is_timer_word(addr)) [[unlikely]] return timer_load32(ctx, addr, dest, sources, 0);
  return load32_body(ctx, addr, dest, sources);
}

uint32_t bus_load32_slow_at(CpuContext* ctx, uint32_t addr, uint32_t dest, uint32_t sources, uint32_t pc) {
  if (is_timer_word(addr)) [[unlikely]] return timer_load32(ctx, addr, dest, sources, pc);
  return load32_body(ctx, addr, dest, sources);
}

uint16_t bus_load16_slow(CpuContext* ctx, uint32_t addr, uint32_t dest, uint32_t sources) {
  const uint32_t off = io_page_offset(addr, 2);
  if (off < kIoPageSize) {
    io_account(ctx, off, dest, sources, kLoadHalf);
    return bus_io_read16(addr);
  }
  if (load_delay_enabled()) slow_account(ctx, addr, dest, sources, kLoadHalf);
  return bus_read16(addr);
}

uint8_t bus_load8_slow(CpuContext* ctx, uint32_t addr, uint32_t dest, uint32_t sources) {
  const uint32_t off = io_page_offset(addr, 1);
  if (off < kIoPageSize) {
    io_account(ctx, off, dest, sources, kLoadByte);
    return bus_io_read8(addr);
  }
  if (load_delay_enabled()) slow_account(ctx, addr, dest, sources, kLoadByte);
  if (lockstep_state || lockstep_sandbox) return bus_read8(addr);
  if (dma_depth < 1 && is_ram_region(addr) && !data_shard_capture_active && !frame_record_armed)
    return g_mem.ram[addr & g_mem.ram_mask];
  return bus_read8(addr);
}

void load_delay_account(CpuContext* ctx, uint32_t addr, uint32_t dest, uint32_t sources) {
  if (load_delay_enabled()) slow_account(ctx, addr, dest, sources, kLoadWord);
}

uint32_t interp_load32_mmio(CpuContext* ctx, uint32_t addr) {
  ctx->ld_countdown[ctx->ld_index] = 0;
  ctx->ld_index = 0;
  if (is_scratchpad(addr)) {
    ctx->ld_latency = 0;
  } else {
    if (is_ram_region(addr)) write_queue_load(addr & g_mem.ram_mask);
    uint32_t lat = slow_load_latency(addr, kLoadInterpWord);
    ctx->ld_latency = lat;
    cycles_charge(lat + ((ctx->ld_prev >> 4) & 2));
  }
  ctx->ld_pending = kNoLoadReg;
  if (is_ram_region(addr) && !lockstep_sandbox) {
    uint32_t extra = poll_proof_cycles();
    if (extra) cycles_charge(extra);
  }
  if (lockstep_state || lockstep_sandbox) return bus_read32(addr);
  uint32_t off = addr & g_mem.ram_mask;
  if (dma_depth <= 0 && is_ram_region(addr) && !data_shard_capture_active && !frame_record_armed &&
      off <= g_mem.ram_mask - 3) {
    uint32_t v;
    __builtin_memcpy(&v, g_mem.ram + off, 4);
    return v;
  }
  return bus_read32(addr);
}
