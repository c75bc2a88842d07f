// Guest memory map and bus.
//
// Decoding (shared by reads, writes and peeks): KSEG2 is not memory except the cache-control
// word; KUSEG/KSEG0/KSEG1 fold onto one physical space; main RAM (addresses with none of the
// bits 0x1F800000) is mirrored through ram_mask; then extra heap, EXP1, scratchpad, the I/O
// window and the BIOS ROM by range. Multi-byte values are little-endian.
//
// This file keeps the backing stores and the state, the I/O reads, the device page's read
// table, the raw reads and stores and the bus callbacks: the interpreter's path through the bus.
// The regions, allocators, page tracking and the extra-memory save state are in bus_map.cpp, the
// I/O stores in bus_io_write.cpp, the render-pass stores in bus_render_pass.cpp.
#include "core/bus.h"
#include "core/poll_ff.h"
#include "core/bus_internal.h"

#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "clock/cost.h"
#include "clock/dma.h"
#include "clock/mdec.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "config/env_table.h"
#include "core/cpu_context.h"
#include "core/interp.h"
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
// Backing stores and state
// ---------------------------------------------------------------------------------------
namespace bus_detail {

alignas(64) uint8_t s_ram[kRamBacking];
alignas(64) uint8_t s_extra_heap[kExtraHeapSize];
alignas(64) uint8_t s_exp1[kExp1Size];
alignas(64) uint8_t s_scratch[kScratchSize];
alignas(64) uint8_t s_rom[kRomSize];

}  // namespace bus_detail

// Constant-initialised so that the host pointers are valid before any constructor runs; the
// remaining fields start at zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
uint32_t g_exec_rules_gen;
uint32_t g_code_pages_gen;

GuestMemoryMap g_mem = {
    .ram = s_ram,
    .extra_heap = s_extra_heap,
    .exp1 = s_exp1,
    .scratchpad = s_scratch,
    .rom = s_rom,
    .ram_size = 0x200000,
    .ram_mask = 0x1FFFFF,
    .text_image_lo = 0x10000,
    .overlay_region_floor = 0x98000,
};
#pragma GCC diagnostic pop
BusCounters g_bus_counters;
BusStoreRecord g_store_record;
NarrowStoreSource g_narrow_store;
StoreWatchFn g_store_watch;
int32_t g_host_store_depth;
uint32_t g_lockstep_nesting;

namespace bus_detail {

// I_MASK trace.
ImaskTraceRecord s_imask_ring[kImaskTraceSize];
uint32_t s_imask_next;
uint64_t s_imask_total;
uint32_t s_imask_enabled;
uint32_t s_imask_disabled;

}  // namespace bus_detail

// d44 trace: every 32-bit store to physical 0x79D44 (a word a title's state machine keeps).
static FixedWordWriteRecord s_d44_ring[32];
static uint64_t s_d44_seq;

namespace bus_detail {

// PSX_KELV_CARD_EVCB_PROTECT: read once, on when it starts with "1".
int s_card_guard = -1;

uint32_t s_bus_data;

}  // namespace bus_detail

static inline uint16_t ld16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
static inline void st16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

template <unsigned W>
static inline uint32_t load_le(const uint8_t* p) {
  if constexpr (W == 4) return ld32(p);
  else if constexpr (W == 2) return ld16(p);
  else return *p;
}
template <unsigned W>
static inline void store_le(uint8_t* p, uint32_t v) {
  if constexpr (W == 4) st32(p, v);
  else if constexpr (W == 2) st16(p, (uint16_t)v);
  else *p = (uint8_t)v;
}


// ---------------------------------------------------------------------------------------
// I/O reads
// ---------------------------------------------------------------------------------------
static inline uint32_t lane8(uint32_t word, uint32_t addr) { return (word >> ((addr & 3) * 8)) & 0xFF; }
static inline uint32_t lane16(uint32_t word, uint32_t addr) { return (word >> ((addr & 2) * 8)) & 0xFFFF; }

template <unsigned W>
static inline uint32_t lane_of(uint32_t word, uint32_t addr) {
  if constexpr (W == 1) return lane8(word, addr);
  else if constexpr (W == 2) return lane16(word, addr);
  else return word;
}

constexpr uint32_t kGpuStatPhys = 0x1F801814;
constexpr uint32_t kTimerPhys = 0x1F801100, kTimerSize = 0x30;

uint32_t bus_open_data() { return s_bus_data; }
void bus_set_open_data(uint32_t word) { s_bus_data = word; }

static uint32_t unknown_read() {
  ++g_bus_counters.unknown_reads;
  return 0;
}

// A 16-bit register read as a word: nothing drives the upper half, which keeps the bus's last
// data (I_STAT, I_MASK).
static inline uint32_t with_open_upper(uint32_t reg16) { return (reg16 & 0xFFFF) | (s_bus_data & 0xFFFF0000u); }

// The same for a root counter's count, mode or target, whose upper half reads the instruction word
// the CPU fetched after the load (unpredictablethings.md lists these halves among the locations
// that return the opcode to be executed next; the console reads T0_TARGET as a word after a word
// store of 12345678h as 3C045678h, 3C04h from the LUI $a0 after the LW). A load the interpreter
// makes is named (guest_load_pc); for one it cannot name, or an instruction off RAM and ROM, the
// half keeps the bus's last data.
static uint32_t timer_upper() {
  uint32_t word;
  if (guest_load_pc != 0 && interp_word_fetched_after(guest_load_pc, &word)) return word & 0xFFFF0000u;
  return s_bus_data & 0xFFFF0000u;
}
static inline uint32_t timer_word(uint32_t reg16) { return (reg16 & 0xFFFF) | timer_upper(); }

// The drive's 8-bit ports: a wider read is one byte transaction a byte lane, and the CD-ROM's
// delay/size register leaves the address where it is (no auto-increment), so each lane reads the
// same port again (0x18 from the status port reads 0x1818 and 0x18181818).
template <unsigned W>
static inline uint32_t cdrom_read_lanes(uint32_t phys) {
  uint32_t v = cdrom_read_register(phys);
  for (unsigned i = 1; i < W; ++i) v |= uint32_t(cdrom_read_register(phys)) << (8 * i);
  return v;
}

// Expansion region 3 (1FA00000h, iomap.md): nothing is fitted, and its 16-bit bus (delay/size
// 00003022h, bit 12) takes a word in two halfword transactions with no device driving them. The
// first finds the bus's last data on its lines; for the second only the low byte lane still
// holds what the first carried, the high lane floats up (a word after 12345678h reads
// FF785678h).
// A store there goes out in halfword transactions and leaves on the low 16 lines what the last
// one drove: a word's upper half (a word read after a word store of 12345678h: FF341234h); a
// halfword's low byte, its high byte keeping only bit 7 (a halfword read after 5678h: 7F78h); a
// byte on its lane, the other floating up (after 78h: FF78h).
template <unsigned W>
static inline uint32_t exp3_lines_after_store(uint32_t phys, uint32_t driven) {
  if constexpr (W == 4) return (driven & 0xFFFF0000u) | driven >> 16;
  const uint32_t half = (driven >> ((phys & 2) * 8)) & 0xFFFF;
  uint32_t lines;
  if constexpr (W == 2) lines = (half & 0xFF) | ((half >> 8) | 0x7F) << 8;
  else lines = (phys & 1) ? (half & 0xFF00) | 0xFF : (half & 0xFF) | 0xFF00;
  return (driven & 0xFFFF0000u) | lines;
}

template <unsigned W>
static inline uint32_t exp3_read(uint32_t addr) {
  const uint32_t first = s_bus_data & 0xFFFF;
  if constexpr (W == 1) return (first >> ((addr & 1) * 8)) & 0xFF;
  else if constexpr (W == 2) return first;
  else return s_bus_data = first | (first & 0xFF) << 16 | 0xFF000000u;
}

template <unsigned W>
static uint32_t io_read(uint32_t phys, uint32_t) {
  if (render_pass_active && !render_pass_device_guard(phys, W)) return 0;
  if (__builtin_expect(g_shadow_trace_mode == 2, 0)) return shadow_trace_replay_read(W, phys);
  // A root counter's count or target: read ahead of the devices while nothing falls due (the mode
  // register's read clears its reached flags, so it takes the devices' own time).
  uint64_t timer_lead = 0;
  if (W == 4 && phys == kGpuStatPhys) {
    sched_flush_io_quiet_read();
    g_poll_ff_armed = g_poll_ff_on;
  }
  else if (phys - kTimerPhys < kTimerSize && (phys & 0xC) != 4) {
    timer_lead = sched_flush_io_quiet_lead();
    poll_ff_timer_read(g_sched.base);
  }
  else if (phys - kTimerPhys < kTimerSize) sched_flush_io_pure_read();
  else sched_flush_io_cycles();
  ++g_bus_counters.io_accesses;
  uint32_t off = phys - kIoPhys;
  uint32_t v;
  if (off < 0x40) {  // memory control
    if (W == 4 && off > 0x3C) v = unknown_read();
    else v = lane_of<W>(g_mem.mem_control[off >> 2], phys);
  } else if (off < 0x60) {  // SIO
    // A byte read takes the addressed lane of its register: the data port's byte, a lane of the
    // 32-bit status word, a half of the 16-bit mode, control and baud registers.
    if constexpr (W == 1) {
      if ((off & 0xF) < 4) v = sio_read_register(phys & ~3u) & 0xFF;
      else if ((off & 0xF) < 8) v = lane8(sio_read_register(phys & ~3u), phys);
      else v = (sio_read_register(phys & ~1u) >> ((phys & 1) * 8)) & 0xFF;
    } else if (W == 4 && (off & 0xF) >= 8) {
      // The mode and control, or the internal register and the baud rate: two 16-bit registers
      // in one word (unpredictablethings.md, "I/O Read Datasize").
      v = sio_read_register(phys) | sio_read_register(phys + 2) << 16;
    } else {
      v = sio_read_register(phys) & (W == 2 ? 0xFFFF : 0xFFFFFFFF);
    }
  } else if (off < 0x64) {
    if (W == 4 && off != 0x60) v = unknown_read();
    else v = lane_of<W>(g_mem.ram_size_register, phys);
  } else if (off >= 0x70 && off < 0x78) {  // I_STAT / I_MASK
    bool istat = off < 0x74;
    if (W == 4 && (off & 3)) {
      v = unknown_read();
    } else {
      if (istat && !render_pass_active) sio_advance(0);
      // Bits 0-10 are the register, 11-15 read 0, and 16-31 are open bus.
      const uint32_t reg = istat ? g_irq.i_stat : g_irq.i_mask;
      v = lane_of<W>(with_open_upper(reg & 0x7FF), phys);
    }
  } else if (off >= 0x80 && off < 0x100) {  // DMA
    if constexpr (W == 4) v = dma_read_register(phys);
    else v = lane_of<W>(dma_read_register(phys & ~3u), phys);
  } else if (off >= 0x100 && off < 0x130) {  // timers
    const uint32_t reg = phys & ~(W == 1 ? 3u : 0u);
    if (timer_lead) v = timer_read_register_ahead(reg, uint32_t(timer_lead));
    else v = timer_read_register(reg);
    v = W == 1 ? lane8(with_open_upper(v), phys) : W == 2 ? v & 0xFFFF : timer_word(v);
  } else if (off >= 0x800 && off < 0x804) {  // CD-ROM
    v = cdrom_read_lanes<W>(phys);
  } else if (off == 0x810 || off - 0x814 < 4) {  // GPU
    if constexpr (W == 4) v = off == 0x810 ? gpu_read_data() : gpu_read_status();
    else if (off != 0x810) v = lane_of<W>(gpu_read_status(), phys);  // a lane of GPUSTAT
    else v = unknown_read();
  } else if (off >= 0x820 && off < 0x828) {  // MDEC
    if constexpr (W == 4) v = (off & 3) ? unknown_read() : mdec_read_register(phys);
    else v = lane_of<W>(mdec_read_register(phys & ~3u), phys);
  } else if (off >= 0xC00 && off < 0x1000) {  // SPU
    // A word read on the 16-bit SBUS is two halfword transactions (partialwordwrites.md); a byte
    // read is the addressed lane of its halfword (soundprocessingunitspu.md "SPU Bus-Width": 8-,
    // 16- and 32-bit reads are implemented).
    if constexpr (W == 1) v = (spu_read_register(phys & ~1u) >> ((phys & 1) * 8)) & 0xFF;
    else if constexpr (W == 4) v = spu_read_register(phys) | (uint32_t)spu_read_register(phys + 2) << 16;
    else v = spu_read_register(phys);
  } else if (off >= 0x1000 && off < 0x2000) {  // 0x1F802000-0x1F802FFF (expansion 2)
    // Nothing fitted answers: the data lines float high (open bus), as on expansion 1.
    v = W == 4 ? 0xFFFFFFFFu : (1u << (8 * W)) - 1;
  } else {
    v = unknown_read();
  }
  if constexpr (W == 4) s_bus_data = v;
  if (__builtin_expect(g_shadow_trace_mode == 1, 0)) shadow_trace_record(false, W, phys, v);
  return io_read_trace_hook(phys, v, W);
}

// ---------------------------------------------------------------------------------------
// The device page by table
// ---------------------------------------------------------------------------------------
// A poll of a device register reads the same few words over and over: the slow loads hand
// aligned reads of 1F801000h-1F801FFFh straight to a handler looked up by the
// register's word, past the memory map's decode. The registers games poll have handlers of their
// own (GPUSTAT, the root counters' counts and targets, I_STAT and I_MASK, the DMA registers, the
// drive's registers); every other word of the page takes io_read, which the handlers follow step
// for step.
namespace {

using IoReader = uint32_t (*)(uint32_t phys, uint32_t addr);
constexpr uint32_t kIoPageWords = kIoPageSize / 4;

inline uint32_t io_read_traced(uint32_t phys, uint32_t v, uint32_t width) {
  return read_trace_armed ? io_read_trace_hook(phys, v, width) : v;
}

template <unsigned W>
uint32_t io_read_general(uint32_t phys, uint32_t addr) {
  return io_read<W>(phys, addr);
}

uint32_t io_read_gpustat(uint32_t phys, uint32_t) {
  sched_flush_io_quiet_read();
  g_poll_ff_armed = g_poll_ff_on;
  ++g_bus_counters.io_accesses;
  return io_read_traced(phys, s_bus_data = gpu_read_status(), 4);
}

// A count or a target (offsets 0-3 and 8-15 of a counter's block); a word's upper half is next's
// (kNext: the instruction word after the load, which the caller holds), else timer_upper's.
template <unsigned W, bool kNext>
[[gnu::always_inline]] static inline uint32_t timer_read_ahead(uint32_t phys, uint32_t next) {
  const uint64_t lead = sched_flush_io_quiet_lead();
  poll_ff_timer_read(g_sched.base);
  ++g_bus_counters.io_accesses;
  uint32_t v = lead ? timer_read_register_ahead(phys, uint32_t(lead)) : timer_read_register(phys);
  if constexpr (W == 2) v &= 0xFFFF;
  else v = s_bus_data = v | (kNext ? next & 0xFFFF0000u : timer_upper());
  return io_read_traced(phys, v, W);
}
template <unsigned W>
uint32_t io_read_timer_ahead(uint32_t phys, uint32_t) {
  return timer_read_ahead<W, false>(phys, 0);
}

// The same two reads for a group of the interpreter's decoded blocks, which calls them with the
// clock folded (nothing pending) inside the quiet window: the handlers' fold and window test
// there change nothing and find the window open.
uint32_t io_read_gpustat_folded(uint32_t phys, uint32_t) {
  g_poll_ff_armed = g_poll_ff_on;
  ++g_bus_counters.io_accesses;
  return io_read_traced(phys, s_bus_data = gpu_read_status(), 4);
}

template <unsigned W>
[[gnu::noinline]] uint32_t io_read_timer_ahead_folded_at_clock(uint32_t phys, uint32_t next) {
  return timer_read_ahead<W, true>(phys, next);
}
template <unsigned W>
uint32_t io_read_timer_ahead_folded(uint32_t phys, uint32_t next) {
  // (with the devices at the clock the lead is 0, and the handler's flush asks them again)
  if (g_sched.base <= g_sched.caught_up) [[unlikely]] return io_read_timer_ahead_folded_at_clock<W>(phys, next);
  const uint64_t lead = g_sched.base - g_sched.caught_up;
  poll_ff_timer_read(g_sched.base);
  ++g_bus_counters.io_accesses;
  // A word's upper half goes on the bus before the counter is read (the counters never look at
  // the bus), so that nothing is kept across the call.
  if constexpr (W == 4) s_bus_data = next & 0xFFFF0000u;
  uint32_t v = timer_read_register_ahead(phys, uint32_t(lead));
  if constexpr (W == 2) v &= 0xFFFF;
  else v = s_bus_data |= v;
  return io_read_traced(phys, v, W);
}

// The interrupt controller's I_STAT and I_MASK (any lane).
template <unsigned W>
uint32_t io_read_irq(uint32_t phys, uint32_t) {
  sched_flush_io_cycles();
  ++g_bus_counters.io_accesses;
  const bool istat = phys < 0x1F801074;
  if (istat) sio_advance(0);  // (no render pass runs on this path)
  const uint32_t reg = istat ? g_irq.i_stat : g_irq.i_mask;
  const uint32_t v = lane_of<W>(with_open_upper(reg & 0x7FF), phys);
  if constexpr (W == 4) s_bus_data = v;
  return io_read_traced(phys, v, W);
}

// A DMA register (a channel's MADR, BCR, CHCR, DPCR, DICR; any lane).
template <unsigned W>
uint32_t io_read_dma(uint32_t phys, uint32_t) {
  sched_flush_io_cycles();
  ++g_bus_counters.io_accesses;
  uint32_t v;
  if constexpr (W == 4) v = s_bus_data = dma_read_register(phys);
  else v = lane_of<W>(dma_read_register(phys & ~3u), phys);
  return io_read_traced(phys, v, W);
}

// The drive's index/status register and the three beside it, by byte or word. A byte read of the
// interrupt flag or enable register (1F801803h) changes nothing in the drive, and what it reads
// changes only at a drive event: while none falls due it is read without catching the devices up
// (as GPUSTAT is), and a loop that polls it may be run forward (core/poll_ff.h).
template <unsigned W>
uint32_t io_read_cdrom(uint32_t phys, uint32_t) {
  if (W == 1 && phys == kCdFlagPhys) {
    sched_flush_io_quiet_read();
    g_poll_ff_armed = g_poll_ff_on;
  } else {
    sched_flush_io_cycles();
  }
  ++g_bus_counters.io_accesses;
  const uint32_t v = cdrom_read_lanes<W>(phys);
  if constexpr (W == 4) s_bus_data = v;
  return io_read_traced(phys, v, W);
}

template <unsigned W>
struct IoReadTable {
  IoReader fn[kIoPageWords];
  IoReadTable() {
    for (IoReader& f : fn) f = io_read_general<W>;
    if constexpr (W != 1) {  // a byte of a counter takes its lane in io_read
      for (uint32_t p = kTimerPhys; p < kTimerPhys + kTimerSize; p += 4)
        if ((p & 0xC) != 4) fn[(p - kIoPhys) / 4] = io_read_timer_ahead<W>;
    }
    if constexpr (W == 4) fn[(kGpuStatPhys - kIoPhys) / 4] = io_read_gpustat;
    fn[0x70 / 4] = fn[0x74 / 4] = io_read_irq<W>;
    for (uint32_t off = 0x80; off < 0x100; off += 4) fn[off / 4] = io_read_dma<W>;
    fn[0x800 / 4] = io_read_cdrom<W>;
  }
};
const IoReadTable<4> s_io_read32;
const IoReadTable<2> s_io_read16;
const IoReadTable<1> s_io_read8;

// The handlers above whose read in the quiet window moves nothing but the register's own state,
// in their folded forms.
BusIoQuietReaders quiet_readers() {
  BusIoQuietReaders q{};
  for (uint32_t w = 0; w < kIoPageWords; ++w) {
    if (s_io_read32.fn[w] == io_read_gpustat) q.word[w] = io_read_gpustat_folded;
    if (s_io_read32.fn[w] == io_read_timer_ahead<4>) q.word[w] = io_read_timer_ahead_folded<4>;
    if (s_io_read16.fn[w] == io_read_timer_ahead<2>) q.half[w] = io_read_timer_ahead_folded<2>;
  }
  return q;
}

// Nothing watches or replays the bus: the read callbacks would go straight to the raw read.
inline bool io_reads_plain() {
  return (lockstep_state | data_shard_capture_active | render_pass_active | g_shadow_trace_mode) == 0;
}

}  // namespace

const BusIoQuietReaders g_bus_io_quiet = quiet_readers();

uint32_t bus_io_read32(uint32_t addr) {
  if (!io_reads_plain()) [[unlikely]] return bus_read32(addr);
  const uint32_t phys = addr & 0x1FFFFFFF;
  return s_io_read32.fn[(phys - kIoPhys) / 4](phys, addr);
}

uint16_t bus_io_read16(uint32_t addr) {
  if (!io_reads_plain()) [[unlikely]] return bus_read16(addr);
  const uint32_t phys = addr & 0x1FFFFFFF;
  return (uint16_t)s_io_read16.fn[(phys - kIoPhys) / 4](phys, addr);
}

uint8_t bus_io_read8(uint32_t addr) {
  if (!io_reads_plain()) [[unlikely]] return bus_read8(addr);
  const uint32_t phys = addr & 0x1FFFFFFF;
  return (uint8_t)s_io_read8.fn[(phys - kIoPhys) / 4](phys, addr);
}

// ---------------------------------------------------------------------------------------
// Raw reads
// ---------------------------------------------------------------------------------------
template <unsigned W>
static uint32_t mem_read_w(uint32_t addr);

// An access whose bytes straddle the end of a region: compose it byte by byte, each byte
// decoded on its own, so nothing outside the backing stores is touched.
template <unsigned W>
static uint32_t read_bytes(uint32_t addr) {
  uint32_t v = 0;
  for (unsigned i = 0; i < W; ++i) v |= mem_read_w<1>(addr + i) << (8 * i);
  return v;
}

template <unsigned W>
static uint32_t mem_read_w(uint32_t addr) {
  if (W == 4 && addr == kCacheControlAddr) return g_mem.cache_control;
  if (addr > 0xBFFFFFFF) [[unlikely]] {
    ++g_bus_counters.kseg2_reads;
    return 0;
  }
  uint32_t phys = addr & 0x1FFFFFFF;
  if ((addr & 0x1F800000) == 0) [[likely]] {
    uint32_t off = phys & g_mem.ram_mask;
    if (off > kRamBacking - W) [[unlikely]] return read_bytes<W>(addr);
    uint32_t v = load_le<W>(s_ram + off);
    if (W == 4 && frame_record_armed) [[unlikely]] frame_record_read(phys, v);
    return v;
  }
  if (phys < 0x1000000) {  // extra heap
    uint32_t off = phys - kExtraHeapPhys;
    uint32_t used = g_mem.extra_heap_used;
    if (used <= kExtraHeapSize && inside_used(off, used, W)) return load_le<W>(s_extra_heap + off);
    return 0;
  }
  if (phys < kExp1Phys) return 0;
  if (phys < kScratchPhys) {  // EXP1
    uint32_t off = phys - kExp1Phys;
    if (inside_used(off, g_mem.exp1_size, W)) return load_le<W>(s_exp1 + off);
    return W == 4 ? 0xFFFFFFFFu : (1u << (8 * W)) - 1;
  }
  if (phys < kScratchPhys + kScratchSize) {
    uint32_t off = phys - kScratchPhys;
    if (off > kScratchSize - W) return read_bytes<W>(addr);
    return load_le<W>(s_scratch + off);
  }
  if (phys >= kIoPhys && phys <= kIoEnd) return io_read<W>(phys, addr);
  if (phys - kExp3Phys < kExp3Size) return exp3_read<W>(addr);
  if (phys >= kRomPhys && phys < kRomPhys + kRomSize) {
    uint32_t off = phys - kRomPhys;
    if (off > kRomSize - W) return read_bytes<W>(addr);
    return load_le<W>(s_rom + off);
  }
  return 0;
}

uint8_t mem_read8(uint32_t addr) { return (uint8_t)mem_read_w<1>(addr); }
uint16_t mem_read16(uint32_t addr) { return (uint16_t)mem_read_w<2>(addr); }
uint32_t mem_read32(uint32_t addr) { return mem_read_w<4>(addr); }

// ---------------------------------------------------------------------------------------
// Raw stores
// ---------------------------------------------------------------------------------------
static inline bool ram_word_equals_rom(uint32_t ram_off, uint32_t rom_off) {
  return ld32(s_ram + ram_off) == ld32(s_rom + rom_off);
}

// Title- and BIOS-specific guards against stores to the null page (32-bit, after game entry).
static bool null_page_store_dropped(uint32_t off) {
  uint32_t pc = guest_store_pc;
  if (pc == 0x00000F00) return bios_descriptor_is_bundled() && ram_word_equals_rom(0xF00, 0x10A00);
  if (off != 0) return false;
  switch (pc) {
    case 0x80012434: case 0x800125AC: case 0xBFC04E90:
    case 0xBFC04EF0: case 0xBFC05164: case 0xBFC0D634:
      return true;
    case 0x80056EB4: return bios_descriptor_is_bundled() && ram_word_equals_rom(0x56EB4, 0x3EEB4);
    case 0x800585E4: return bios_descriptor_is_bundled() && ram_word_equals_rom(0x585E4, 0x405E4);
    case 0x80058788: return bios_descriptor_is_bundled() && ram_word_equals_rom(0x58788, 0x40788);
    case 0x80059C50: return bios_descriptor_is_bundled() && ram_word_equals_rom(0x59C50, 0x41C50);
    default: return false;
  }
}

// The BIOS card-event routine at 0x1CE4 would reset the status of a memory-card event that
// has already occurred back to "busy" (0x2000); with the switch on that store is dropped.
static bool card_event_store_dropped(uint32_t p, uint32_t value) {
  if (s_card_guard < 0) {
    s_card_guard = env_flag(EnvVar::PSX_KELV_CARD_EVCB_PROTECT);
  }
  if (!s_card_guard || value != 0x2000 || guest_store_pc != 0x1CE4 || !guest_game_entered) return false;
  if (p <= 3 || p + 8 > 0x7FFFFF) return false;
  if (!bios_descriptor_is_bundled() || !ram_word_equals_rom(0x1CE4, 0x117E4)) return false;
  if (ld32(s_ram + p - 4) != 0xF0000011 || ld32(s_ram + p) != 0x4000 || ld32(s_ram + p + 8) != 0x2000)
    return false;
  uint32_t spec = ld32(s_ram + p + 4);
  return spec == 0x4 || spec == 0x8000 || spec == 0x100 || spec == 0x200 || spec == 0x2000;
}

static void d44_record(uint32_t value) {
  FixedWordWriteRecord& r = s_d44_ring[s_d44_seq & 31];
  r.seq = s_d44_seq++;
  r.new_value = value;
  r.old_value = ld32(s_ram + 0x79D44);
  r.store_pc = guest_store_pc;
  r.dma_depth = dma_depth;
  r.dma_channel = dma_current_channel;
  r.dma_madr = dma_last_madr;
  r.dma_bcr = dma_last_bcr;
  r.frame = g_guest_frame;
}

const FixedWordWriteRecord* bus_fixed_word_ring(uint64_t* total) {
  if (total) *total = s_d44_seq;
  return s_d44_ring;
}

// Rare side effects of a RAM store: kernel area, shipped text image, executed or overlay-code
// pages, device and host stores.
template <unsigned W>
[[gnu::noinline]] static void ram_store_side_effects(uint32_t off, uint32_t v) {
  uint32_t page = off >> 12;
  if (off <= 0xFFFF) {
    uint32_t bit = 1u << (page & 31);
    if (!(g_mem.dirty_pages[page >> 5] & bit)) {
      g_mem.dirty_pages[page >> 5] |= bit;
      ++g_mem.code_generation;
    }
    if (kernel_bless_active) kernel_bless_store_invalidate(off);
  }
  if (g_text_image.armed && off >= g_text_image.start && off + W <= g_text_image.end) {
    uint8_t bytes[4];
    store_le<W>(bytes, v);
    if (std::memcmp(bytes, g_text_image.bytes + (off - g_text_image.start), W) != 0)
      page_set(g_mem.text_modified_pages, page);
  }
  if (off < g_mem.ram_size) {
    if (page_test(g_mem.executed_pages, page)) {
      std::memset(&g_mem.executed_words[page * 32], 0, 128);
      for (auto& bm : g_mem.dispatch_entry_bits) std::memset(&bm[page * 32], 0, 128);
      g_mem.executed_pages[page >> 5] &= ~(1u << (page & 31));
      ++g_fetch_epoch;
    }
    if (page_test(g_mem.overlay_code_pages, page)) {
      ++g_mem.page_write_counter[page];
      clear_write_watch_bitmap();
      write_watch_mark(off);
      blacklist_self_modifying_overlay(off, W);
    }
  }
  if (dma_depth > 0 || g_host_store_depth > 0) pgxp_track_store(off);
}

template <unsigned W>
static void mem_write_w(uint32_t addr, uint32_t value);

template <unsigned W>
static void write_bytes(uint32_t addr, uint32_t v) {
  for (unsigned i = 0; i < W; ++i) mem_write_w<1>(addr + i, (v >> (8 * i)) & 0xFF);
}

// RAM store pipeline; off is the masked RAM offset.
template <unsigned W>
static inline void ram_store(uint32_t off, uint32_t v) {
  if (parity_watch_armed) [[unlikely]] {
    uint32_t pc = (dma_depth > 0 && dma_last_start_pc) ? dma_last_start_pc : guest_store_pc;
    parity_watch_store(off, W, pc);
  }
  if (card_data_record_armed) [[unlikely]] card_data_write_record(off, v, W);
  // Common case: outside the kernel area, no text image, no marks on the page, CPU store.
  uint32_t page = off >> 12;
  uint32_t marks = (g_mem.executed_pages[page >> 5] | g_mem.overlay_code_pages[page >> 5]) >>
                   (page & 31);
  if ((off <= 0xFFFF) | (marks & 1) | g_text_image.armed | (uint32_t)(dma_depth > 0) |
      (uint32_t)(g_host_store_depth > 0)) [[unlikely]]
    ram_store_side_effects<W>(off, v);
  if (off > kRamBacking - W) [[unlikely]] {
    // Straddles the end of the backing: the bytes past it are dropped.
    for (unsigned i = 0; i < W && off + i < kRamBacking; ++i) s_ram[off + i] = (uint8_t)(v >> (8 * i));
    return;
  }
  store_le<W>(s_ram + off, v);
}

template <unsigned W>
static void mem_write_w(uint32_t addr, uint32_t v) {
  if constexpr (W == 1) v &= 0xFF;
  if constexpr (W == 2) v &= 0xFFFF;
  ++g_bus_counters.stores;
  if (g_store_record.enable) [[unlikely]] {
    if (W == 4) {
      g_store_record.last_addr = addr;
      g_store_record.last_value = v;
    } else {
      g_store_record.last_addr = 0xFFFFFFFF;
    }
  }
  // Cache isolation: CPU stores go to the cache, not to memory. DMA and host stores bypass it.
  uint32_t* sr = g_mem.status_register_ref;
  if (sr && (*sr & 0x10000) && dma_depth == 0 && g_host_store_depth == 0) [[unlikely]] {
    if (lockstep_state == 1) lockstep_note_store();
    icache_isolated_store(g_mem.cache_control, addr, v);
    if ((g_mem.cache_control & 0x81) == 0x80)
      for (unsigned i = 0; i < W; ++i) s_scratch[(addr + i) & 0x3FF] = (uint8_t)(v >> (8 * i));
    return;
  }
  if (addr <= 0xBFFFFFFF && (addr & 0x1F800000) == 0) [[likely]] {
    uint32_t phys = addr & 0x1FFFFFFF;
    uint32_t off = phys & g_mem.ram_mask;
    if constexpr (W == 4) {
      if (off < 0x10 && guest_game_entered && null_page_store_dropped(off)) [[unlikely]] return;
      if (off == 0x79D44) [[unlikely]] d44_record(v);
      if (s_card_guard != 0 && guest_store_pc == 0x1CE4 && card_event_store_dropped(off, v))
        [[unlikely]] return;
    }
    if (write_trace_armed) [[unlikely]] write_trace_store(off, v, W);
    ram_store<W>(off, v);
    return;
  }
  if (W == 4 && addr == kCacheControlAddr) {
    g_mem.cache_control = v;
    icache_set_control(v);
    return;
  }
  if (addr > 0xBFFFFFFF) {
    ++g_bus_counters.kseg2_writes;
    return;
  }
  uint32_t phys = addr & 0x1FFFFFFF;
  if (phys < 0x1000000) {  // extra heap
    uint32_t off = phys - kExtraHeapPhys;
    uint32_t used = g_mem.extra_heap_used;
    if (used <= kExtraHeapSize && inside_used(off, used, W)) store_le<W>(s_extra_heap + off, v);
    return;
  }
  if (phys < kExp1Phys) return;
  if (phys < kScratchPhys) {
    uint32_t off = phys - kExp1Phys;
    if (inside_used(off, g_mem.exp1_size, W)) store_le<W>(s_exp1 + off, v);
    return;
  }
  if (phys < kScratchPhys + kScratchSize) {
    uint32_t off = phys - kScratchPhys;
    if (dma_depth > 0 || g_host_store_depth > 0) pgxp_track_store(phys);
    if (off > kScratchSize - W) {
      write_bytes<W>(addr, v);
      return;
    }
    store_le<W>(s_scratch + off, v);
    return;
  }
  if (phys >= kIoPhys && phys <= kIoEnd) {
    if constexpr (W == 4) io_write32(phys, v);
    else if constexpr (W == 2) io_write16(phys, v);
    else io_write8(phys, v);
    return;
  }
  // ROM and unbacked ranges: dropped; the word still goes out on the bus to expansion 3.
  if (phys - kExp3Phys < kExp3Size) s_bus_data = exp3_lines_after_store<W>(phys, bus_driven_word(phys, v, W));
}

void mem_write8(uint32_t addr, uint32_t v) { mem_write_w<1>(addr, v); }
void mem_write16(uint32_t addr, uint32_t v) { mem_write_w<2>(addr, v); }
void mem_write32(uint32_t addr, uint32_t v) { mem_write_w<4>(addr, v); }

// ---------------------------------------------------------------------------------------
// Bus callbacks
// ---------------------------------------------------------------------------------------
template <unsigned W>
static inline uint32_t bus_read_w(uint32_t addr) {
  if (lockstep_state == 2) [[unlikely]] return lockstep_read(addr, W, 0);
  if (W != 1 && data_shard_capture_active && dma_depth == 0 && !sched_in_interrupt()) [[unlikely]]
    data_shard_note_read(addr, W);
  if (lockstep_state == 1 && !g_lockstep_nesting && lockstep_suspend_depth == 0 && dma_depth <= 0)
      [[unlikely]] {
    g_lockstep_nesting = 1;
    uint32_t v = mem_read_w<W>(addr);
    g_lockstep_nesting = 0;
    if (!sched_in_interrupt()) lockstep_read(addr, W, v);
    return v;
  }
  return mem_read_w<W>(addr);
}

template <unsigned W>
static inline void bus_write_w(uint32_t addr, uint32_t v) {
  if (g_store_watch) [[unlikely]] g_store_watch(addr, v);
  if (render_pass_active) [[unlikely]] {
    render_pass_store(addr, v, W);
    return;
  }
  if (lockstep_state == 2) [[unlikely]] {
    lockstep_write(addr, W, v);
    return;
  }
  if (W != 1 && data_shard_capture_active) [[unlikely]] {
    if (dma_depth > 0) shard_poison_dma();
    else if (!sched_in_interrupt()) data_shard_note_write(addr, W);
  }
  if (lockstep_state == 1 && !g_lockstep_nesting && lockstep_suspend_depth == 0 && dma_depth <= 0)
      [[unlikely]] {
    if (!sched_in_interrupt()) lockstep_write(addr, W, v);
    g_lockstep_nesting = 1;
    mem_write_w<W>(addr, v);
    g_lockstep_nesting = 0;
    return;
  }
  mem_write_w<W>(addr, v);
}

uint32_t bus_read32(uint32_t addr) { return bus_read_w<4>(addr); }
uint16_t bus_read16(uint32_t addr) { return (uint16_t)bus_read_w<2>(addr); }
uint8_t bus_read8(uint32_t addr) { return (uint8_t)bus_read_w<1>(addr); }
uint32_t bus_read32_plain(uint32_t addr) { return bus_read_w<4>(addr); }
uint16_t bus_read16_plain(uint32_t addr) { return (uint16_t)bus_read_w<2>(addr); }
uint8_t bus_read8_plain(uint32_t addr) { return (uint8_t)bus_read_w<1>(addr); }
void bus_write32(uint32_t addr, uint32_t v) { bus_write_w<4>(addr, v); }
void bus_write16(uint32_t addr, uint32_t v) { bus_write_w<2>(addr, v & 0xFFFF); }
void bus_write8(uint32_t addr, uint32_t v) { bus_write_w<1>(addr, v & 0xFF); }

void host_write32(uint32_t addr, uint32_t v) {
  ++g_host_store_depth;
  bus_write_w<4>(addr, v);
  --g_host_store_depth;
}
void host_write16(uint32_t addr, uint32_t v) {
  ++g_host_store_depth;
  bus_write_w<2>(addr, v & 0xFFFF);
  --g_host_store_depth;
}
void host_write8(uint32_t addr, uint32_t v) {
  ++g_host_store_depth;
  bus_write_w<1>(addr, v & 0xFF);
  --g_host_store_depth;
}
