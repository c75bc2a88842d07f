// I/O stores: I_STAT and I_MASK (with the I_MASK trace), GP0 with its source, the memory
// control registers and the 32-, 16- and 8-bit stores to the I/O window.
#include "core/bus.h"
#include "core/bus_internal.h"

#include "core/poll_ff.h"

#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "clock/cost.h"
#include "clock/dma.h"
#include "clock/mdec.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/cpu_context.h"
#include "core/runtime_services.h"
#include "core/shadow_trace.h"
#include "core/debug_slots.h"
#include "core/render_pass_slots.h"
#include "geometry/pgxp.h"
#include "gpu/gpu.h"
#include "core/overlay_slots.h"
#include "spu_sio/spu_sio.h"
#include "core/function_entry.h"
#include "core/zero_pages.h"

// ---------------------------------------------------------------------------------------
// I/O stores
// ---------------------------------------------------------------------------------------
static void unknown_write() { ++g_bus_counters.unknown_writes; }
// The old register value a narrow MDEC store merges into. Reading the data port would pop a
// decoded output word, so a narrow store there merges into 0 instead of losing output.
static uint32_t mdec_lane_base(uint32_t a) { return a == 0x1F801820u ? 0u : mdec_read_register(a); }


static inline uint32_t merge_lane(uint32_t old, uint32_t v, uint32_t mask) {
  return (old & ~mask) | (v & mask);
}

// I_STAT acknowledge: a written 0 clears the bit, a written 1 keeps it.
static void istat_ack(uint32_t v, uint32_t m) {
  uint32_t old = g_irq.i_stat;
  uint32_t now = old & ~(~v & m & 0x7FF);
  g_irq.i_stat = now;
  if ((old & 1) && !(now & 1)) ++g_bus_counters.vblank_acks;
  irq_update_cause();
}

void imask_write(uint32_t v, uint32_t m, uint32_t width) {
  uint32_t old = g_irq.i_mask;
  uint32_t now = (old ^ ((v ^ old) & m)) & 0x7FF;
  g_irq.i_mask = now;
  ImaskTraceRecord& r = s_imask_ring[s_imask_next];
  r.old_mask = old;
  r.new_mask = now;
  r.function_pc = current_function_pc;
  r.store_pc = guest_store_pc;
  r.width = (uint8_t)width;
  r.bit7_set = (now & 0x80) && !(old & 0x80);
  r.bit7_cleared = !(now & 0x80) && (old & 0x80);
  r.in_handler = sched_in_interrupt() != 0;
  ++s_imask_total;
  s_imask_enabled += r.bit7_set;
  s_imask_disabled += r.bit7_cleared;
  s_imask_next = (s_imask_next + 1) % kImaskTraceSize;
  sio_trace_imask_change(old, now);
  irq_update_cause();
}

const ImaskTraceRecord* imask_trace_ring(uint32_t* next_index, uint64_t* total) {
  if (next_index) *next_index = s_imask_next;
  if (total) *total = s_imask_total;
  return s_imask_ring;
}
uint32_t imask_trace_enabled_count() { return s_imask_enabled; }
uint32_t imask_trace_disabled_count() { return s_imask_disabled; }

// Where a GP0 word came from: the port, or the buffer the BIOS shell's copy routine reads.
static void gp0_write_with_source(uint32_t value) {
  uint32_t source = 0x1F801810;
  CpuContext* ctx = g_current_cpu_ctx;
  if (ctx && guest_store_pc == 0x80050B1C && bios_descriptor_is_bundled() &&
      ld32(s_ram + 0x50B1C) == ld32(s_rom + 0x38B1C))
    source = word_offset_of((ctx->gpr[4] - 4) & 0x1FFFFFFC);
  gpu_set_gp0_source_addr(source);
  gpu_gp0_write(value);
}

// False when the store goes no further: a shadow replay answers it from the trace.
static bool io_store_prologue(uint32_t phys, uint32_t value, uint32_t width) {
  if (__builtin_expect(g_shadow_trace_mode != 0, 0)) {
    if (g_shadow_trace_mode == 2) {
      shadow_trace_replay_write(width, phys, value);
      return false;
    }
    shadow_trace_record(true, width, phys, value);
  }
  s_bus_data = bus_driven_word(phys, value, width);
  sched_flush_io_cycles();
  ++g_bus_counters.io_accesses;
  io_write_trace_hook(phys, value, width);
  return true;
}

static void io_write32_register(uint32_t phys, uint32_t v);

// The drive sits on an 8-bit bus: a wider store is one byte transaction a lane, low lane first,
// all to the same port (its delay/size register does not step the address).
static void cdrom_store_lanes(uint32_t phys, uint32_t v, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i) cdrom_write_register(phys, (v >> (8 * i)) & 0xFF, 1);
}

// A memory-control register (1F801000h + 4 * index) takes its whole new value; the delay/size
// registers and COM_DELAY also set the external regions' access times.
static void memctl_store(uint32_t index, uint32_t v) {
  g_mem.mem_control[index] = v;
  memctl_timing_write(index, v);
}

[[gnu::noinline]] void narrow_store_through(void (*write)(uint32_t, uint32_t), uint32_t addr, uint32_t v,
                                            uint32_t mask) {
  g_narrow_store = NarrowStoreSource{1, v};
  write(addr, v & mask);
  g_narrow_store.armed = 0;
}

[[gnu::noinline]] void unaligned_store_through(uint32_t (*read)(uint32_t), void (*write)(uint32_t, uint32_t),
                                               uint32_t addr, uint32_t v, bool left) {
  const uint32_t a4 = addr & ~3u, sh = (addr & 3) * 8;
  const uint32_t bus = left ? v >> (24 - sh) : v << sh;
  if (a4 < 0xC0000000u && io_on_die(a4 & 0x1FFFFFFF)) {
    write(a4, bus);
    return;
  }
  const uint32_t keep = left ? ~(0xFFFFFFFFu >> (24 - sh)) : ~(0xFFFFFFFFu << sh);
  write(a4, (read(a4) & keep) | bus);
}

void io_write32(uint32_t phys, uint32_t v) {
  if (!io_store_prologue(phys, v, 4)) return;
  io_write32_register(phys, v);
}

// The on-die registers (io_on_die) ignore the byte enables: an 8- or 16-bit CPU store latches the
// whole word the CPU drives, the source register shifted to the addressed lane (sb +N: src << 8N,
// sh +2: src << 16). True when the store went that way.
static bool narrow_on_die_store(uint32_t phys) {
  if (!g_narrow_store.armed || !io_on_die(phys)) return false;
  io_write32_register(phys & ~3u, g_narrow_store.value << ((phys & 3) * 8));
  return true;
}

static void io_write32_register(uint32_t phys, uint32_t v) {
  uint32_t off = phys - kIoPhys;
  if (off < 0x40) {
    if (off <= 0x3C) memctl_store(off >> 2, v);
    else unknown_write();
  } else if (off < 0x60) {
    sio_write_register(phys, v);
  } else if (off < 0x64) {
    if (off == 0x60) g_mem.ram_size_register = v;
    else unknown_write();
  } else if (off == 0x70) {
    istat_ack(v, 0xFFFFFFFF);
  } else if (off == 0x74) {
    imask_write(v, 0xFFFFFFFF, 32);
  } else if (off >= 0x80 && off < 0x100) {
    dma_write_register32(phys, v);
  } else if (off >= 0x100 && off < 0x130) {
    timer_write_register(phys, v);
  } else if (off >= 0x800 && off < 0x804) {
    cdrom_store_lanes(phys, v, 4);
  } else if (off == 0x810) {
    gp0_write_with_source(v);
  } else if (off == 0x814) {
    gpu_gp1_write(v);
  } else if (off == 0x820 || off == 0x824) {
    mdec_write_register(phys, v);
  } else if (off >= 0xC00 && off < 0x1000) {
    spu_write_register(phys, v, 4);
  } else if (off >= 0x1000 && off < 0x2000) {
    // expansion 2: ignored
  } else {
    unknown_write();
  }
}

void io_write16(uint32_t phys, uint32_t value) {
  uint32_t v = value & 0xFFFF;
  if (!io_store_prologue(phys, v, 2)) return;
  if (narrow_on_die_store(phys)) return;
  uint32_t off = phys - kIoPhys;
  uint32_t shift = (phys & 2) * 8;
  uint32_t mask = 0xFFFFu << shift;
  if (off < 0x40) {
    memctl_store(off >> 2, merge_lane(g_mem.mem_control[off >> 2], v << shift, mask));
  } else if (off < 0x60) {
    sio_write_register(phys, v);
  } else if (off < 0x64) {
    g_mem.ram_size_register = merge_lane(g_mem.ram_size_register, v << shift, mask);
  } else if (off >= 0x70 && off < 0x73) {
    istat_ack(v << shift, mask);
  } else if (off >= 0x74 && off < 0x77) {
    imask_write(v << shift, mask, 16);
  } else if (off >= 0x80 && off < 0x100) {
    dma_write_register(phys & ~3u, v << shift, mask);
  } else if (off >= 0x100 && off < 0x130) {
    timer_write_register(phys, v);
  } else if (off >= 0x820 && off < 0x828) {
    uint32_t a = phys & ~3u;
    mdec_write_register(a, merge_lane(mdec_lane_base(a), v << shift, mask));
  } else if (off >= 0xC00 && off < 0x1000) {
    spu_write_register(phys, v, 2);
  } else if (off >= 0x800 && off < 0x804) {
    cdrom_store_lanes(phys, v, 2);
  } else {
    unknown_write();  // GPU, expansion 2 and the rest take no halfwords
  }
}

void io_write8(uint32_t phys, uint32_t value) {
  uint32_t v = value & 0xFF;
  if (!io_store_prologue(phys, v, 1)) return;
  if (narrow_on_die_store(phys)) return;
  uint32_t off = phys - kIoPhys;
  uint32_t shift = (phys & 3) * 8;
  uint32_t mask = 0xFFu << shift;
  if (off < 0x40) {
    memctl_store(off >> 2, merge_lane(g_mem.mem_control[off >> 2], v << shift, mask));
  } else if (off < 0x60) {
    // The data port takes the byte; the 16-bit mode, control and baud registers take the
    // halfword the CPU drives for the byte's lane (the source shifted to it), at the register
    // that holds the byte.
    if ((off & 0xF) < 8) {
      sio_write_register(phys & ~3u, v);
    } else {
      const uint32_t src = g_narrow_store.armed ? g_narrow_store.value : v;
      sio_write_register(phys & ~1u, (src << ((phys & 1) * 8)) & 0xFFFF);
    }
  } else if (off < 0x64) {
    g_mem.ram_size_register = merge_lane(g_mem.ram_size_register, v << shift, mask);
  } else if (off >= 0x70 && off < 0x74) {
    istat_ack(v << shift, mask);
  } else if (off >= 0x74 && off < 0x78) {
    imask_write(v << shift, mask, 8);
  } else if (off >= 0x80 && off < 0x100) {
    dma_write_register(phys & ~3u, v << shift, mask);
  } else if (off >= 0x100 && off < 0x130) {
    uint32_t a = phys & ~3u;
    timer_write_register(a, merge_lane(timer_read_register(a), v << shift, mask));
  } else if (off >= 0x800 && off < 0x804) {
    cdrom_write_register(phys, v, 1);
  } else if (off >= 0x820 && off < 0x828) {
    uint32_t a = phys & ~3u;
    mdec_write_register(a, merge_lane(mdec_lane_base(a), v << shift, mask));
  } else if (off >= 0xC00 && off < 0x1000) {
    // The SPU sits on the 16-bit SBUS: a byte store to an even address strobes /WR0 and the SPU
    // latches the whole halfword on the bus, the source's low 16 bits; one to an odd address
    // strobes /WR1 only, which the SPU ignores (partialwordwrites.md "SBUS behavior",
    // soundprocessingunitspu.md "SPU Bus-Width").
    if (!(phys & 1)) spu_write_register(phys, g_narrow_store.armed ? g_narrow_store.value & 0xFFFF : v, 2);
  } else if (off >= 0x1000 && off < 0x2000) {
    // expansion 2: ignored
  } else {
    unknown_write();
  }
}
