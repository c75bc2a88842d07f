// DMA controller: registers, channel start/stop/completion, the stepped transfers (MDEC in/out,
// CD-ROM), completion timers and the scheduling queries. The display-list walk is in
// dma_list.cpp, the state blob and the diagnostic records in dma_state.cpp.
#include "clock/dma.h"

#include <cstdio>
#include <cstring>

#include "cdrom/cdrom.h"
#include "clock/cost.h"
#include "clock/mdec.h"
#include "clock/timers.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/exec_services.h"
#include "core/debug_slots.h"
#include "core/render_pass_slots.h"
#include "gpu/gpu.h"
#include "core/overlay_slots.h"
#include "spu_sio/spu.h"

DmaState g_dma;

int32_t dma_depth = 0;
int32_t dma_current_channel = -1;
uint32_t dma_last_madr = 0;
uint32_t dma_last_bcr = 0;
uint32_t dma_last_start_pc = 0;
uint32_t dma_start_pc[7];

namespace {

constexpr uint32_t kDmaBase = 0x1F801080;
constexpr uint32_t kDpcr = 0x1F8010F0;
constexpr uint32_t kDicr = 0x1F8010F4;
constexpr uint32_t kMaxBlockWords = 0x80000;
constexpr uint32_t kNever = 0xFFFFFFFFu;
constexpr uint32_t kOtcChcrWritable = kChcrStart | kChcrTrigger | (1u << 30);

// Overlay-load records (read by the debug server).
struct LoadRecord {
  int32_t id;
  uint32_t address;
  uint32_t size;
};
LoadRecord s_load_ring[65536];
uint16_t s_load_next = 0;
uint32_t s_load_count = 0;

inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }
inline uint32_t addr_mask() { return g_mem.ram_mask & 0x7FFFFF; }
inline uint32_t start_address(uint32_t madr) { return madr & g_mem.ram_mask & 0x7FFFFC; }
inline uint32_t step_of(uint32_t chcr) { return (chcr & kChcrStepBack) ? uint32_t(-4) : 4u; }
inline bool channel_enabled(uint32_t n) { return (g_dma.dpcr >> (4 * n + 3)) & 1; }
inline bool channel_started(uint32_t n) { return g_dma.ch[n].chcr & kChcrStart; }
inline bool in_window(uint32_t a) { return a >= 0x1C0000 && a <= 0x1FFFFF; }
// DMA request lines a device holds without a transfer of its own in flight: the SPU while SPUCNT
// selects a DMA transfer, the GPU while GPUSTAT bit 25 is set.
inline bool device_requests(uint32_t n) {
  if (n == 4) return ((spu_get_control() >> 4) & 3) >= 2;
  return n == 2 && gpu_dma_request();
}

void load_record_append(int32_t id, uint32_t address, uint32_t size) {
  s_load_ring[s_load_next] = {id, address, size};
  ++s_load_next;
  ++s_load_count;
}

// Guest code may arrive by DMA: every range the controller writes is marked dirty so that code
// placed there is checked again before it runs. words words from start with step ±4, wrapping
// inside RAM.
void mark_written(uint32_t start, uint32_t words, uint32_t step) {
  if (words == 0) return;
  const uint32_t size = g_mem.ram_size;
  if (uint64_t(words) * 4 >= size) {
    ram_mark_dirty(0, size);
    return;
  }
  const uint32_t bytes = words * 4;
  uint32_t lo = start;
  if (step != 4) lo = (start + 4 - bytes) & addr_mask();  // lowest word of a backward run
  if (uint64_t(lo) + bytes <= size) {
    ram_mark_dirty(lo, bytes);
  } else {
    ram_mark_dirty(lo, size - lo);
    ram_mark_dirty(0, bytes - (size - lo));
  }
}

void arm_timer(uint32_t n, uint32_t words, uint32_t cycles) {
  if (render_pass_active) {
    dma_complete_channel(n);
    return;
  }
  DmaCompletionTimer& t = g_dma.timer[n];
  t.active = 1;
  t.words = words;
  t.cycles_left = cycles;
  event_ring_record(8, n, g_dma.ch[n].chcr);
}

void context_enter(uint32_t n) {
  DmaChannel& c = g_dma.ch[n];
  dma_current_channel = int32_t(n);
  dma_last_bcr = c.bcr;
  dma_start_pc[n] = dma_last_start_pc = guest_store_pc;
  dma_depth += 1;
  dma_last_madr = c.madr;
}

void context_leave() {
  dma_depth -= 1;
  dma_current_channel = -1;
}

// Cycles of a block transfer: the controller moves a word a clock and loads a DRAM row every 16
// words (0110h clocks per 100h words). With chopping (sync mode 0, CHCR bit 8) it gives the bus
// back to the CPU for 1 << CHCR.20-22 cycles after every 1 << CHCR.16-18 words, and the bus
// changing hands there and back costs 6 cycles more (the console: 8 KiB to the GPU in 1-word
// windows with 1-cycle CPU windows 16,693 cycles, in 8-word windows 4,011). In sync mode 1
// every block is a request of its own: the bus changes hands between blocks (10 cycles each), and
// the first request takes 104 cycles to be granted (8 KiB in 1-word blocks 22,819 cycles, in
// 16-word blocks 3,607). Where the two windows together last three clocks (a 1-word window with
// a 2-cycle CPU window, a 2-word window with a 1-cycle one) the hand-over takes a clock more: the
// console's 20,595 and 10,520 cycles for 8 KiB.
constexpr uint32_t kBlockHandover = 10, kFirstRequest = 104, kChopHandover = 6;

uint32_t block_cycles(uint32_t words, uint32_t chcr, uint32_t blocks) {
  uint64_t cycles = uint64_t(words) + (uint64_t(words) + 15) / 16;
  if (chcr_sync_mode(chcr) == 1 && blocks > 0) cycles += kFirstRequest + uint64_t(blocks) * kBlockHandover;
  if (chcr_sync_mode(chcr) == 0 && (chcr & kChcrChop) && words > 0) {
    const uint64_t dma_window = 1ull << ((chcr >> 16) & 7), cpu_window = 1ull << ((chcr >> 20) & 7);
    const uint64_t handover = kChopHandover + (dma_window + cpu_window == 3 ? 1 : 0);
    cycles += ((uint64_t(words) + dma_window - 1) / dma_window - 1) * (cpu_window + handover);
  }
  return cycles > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(cycles);
}

// Where a block transfer leaves MADR and BCR: sync mode 0 keeps both as written unless chopping
// counts them down (MADR to the end, the word count to 0); sync mode 1 leaves MADR at the end and
// counts the blocks to 0.
void block_registers_after(DmaChannel& c, uint32_t end) {
  const uint32_t sync = chcr_sync_mode(c.chcr);
  if (sync == 1) {
    c.madr = end;
    c.bcr &= 0xFFFF;
  } else if (c.chcr & kChcrChop) {
    c.madr = end;
    c.bcr &= 0xFFFF0000u;
  }
}

void run_gpu_block(DmaChannel& c) {
  const uint32_t low = c.bcr & 0xFFFF, high = c.bcr >> 16;
  const uint32_t sync = chcr_sync_mode(c.chcr);
  const uint32_t step = step_of(c.chcr);
  uint32_t a = start_address(c.madr);
  if (c.chcr & kChcrFromRam) {
    const uint32_t words = sync == 1 ? low * high : (low ? low : 0x10000);
    if (words == 0) {
      c.madr = a;
      dma_complete_channel(2);
      return;
    }
    for (uint32_t i = 0; i < words; ++i) {
      dma_last_madr = a;
      const uint32_t w = bus_read32(a);
      gpu_set_gp0_source_addr(a);
      gpu_gp0_write(w);
      a = (a + step) & addr_mask();
    }
    block_registers_after(c, a);
    arm_timer(2, words, block_cycles(words, c.chcr, sync == 1 ? high : 0));
    return;
  }
  if (sync != 1) {
    dma_complete_channel(2);
    return;
  }
  const uint32_t words = low * high;
  const uint32_t first = a;
  for (uint32_t i = 0; i < words; ++i) {
    dma_last_madr = a;
    bus_write32(a, gpu_read_data());
    a = (a + step) & addr_mask();
  }
  mark_written(first, words, step);
  if (words == 0) {
    c.madr = a;
    dma_complete_channel(2);
    return;
  }
  block_registers_after(c, a);
  // VRAM to RAM moves a word a clock as the other way does.
  arm_timer(2, words, block_cycles(words, c.chcr, high));
}

void run_cdrom(DmaChannel& c) {
  if (c.chcr & kChcrFromRam) {
    c.chcr &= ~(kChcrStart | kChcrTrigger);
    return;
  }
  DmaTransfer& r = g_dma.cdrom;
  if (r.active) return;
  r.active = 1;
  r.started = 0;
  r.length = r.remaining = dma_length_words(3);
  r.accumulated = 0;
  r.start_address = start_address(c.madr);
  dma_cdrom_history_open();
  if (r.length == 0) {
    dma_cdrom_history_close(r.start_address, 1);
    std::memset(&r, 0, sizeof r);
    std::memset(&g_dma.timer[3], 0, sizeof g_dma.timer[3]);
    dma_complete_channel(3);
  }
}

void run_spu(DmaChannel& c, uint32_t words) {
  const uint32_t step = step_of(c.chcr);
  const uint32_t first = start_address(c.madr);
  uint32_t a = first;
  if (c.chcr & kChcrFromRam) {
    for (uint32_t i = 0; i < words; ++i) {
      dma_last_madr = a;
      spu_dma_write(bus_read32(a));
      a = (a + step) & addr_mask();
    }
    audio_event_log(8, words, first);
  } else {
    for (uint32_t i = 0; i < words; ++i) {
      dma_last_madr = a;
      bus_write32(a, spu_dma_read());
      a = (a + step) & addr_mask();
    }
    mark_written(first, words, step);
    audio_event_log(11, words, first);
  }
  block_registers_after(c, a);
  const uint64_t cycles = uint64_t(words) * 48;
  arm_timer(4, words, cycles > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(cycles));
}

void run_expansion(DmaChannel& c, uint32_t words) {
  const uint32_t step = step_of(c.chcr);
  const uint32_t first = start_address(c.madr);
  uint32_t a = first;
  const bool from_ram = c.chcr & kChcrFromRam;
  for (uint32_t i = 0; i < words; ++i) {
    dma_last_madr = a;
    if (from_ram) (void)bus_read32(a);
    else bus_write32(a, 0);
    a = (a + step) & addr_mask();
  }
  if (!from_ram) mark_written(first, words, step);
  c.madr = a;
  dma_complete_channel(5);
}

// Ordering-table clear: a backward chain of links ending in the end marker. Direction, step and
// sync mode are ignored and MADR stays where the guest put it.
void run_otc(DmaChannel& c) {
  const uint32_t low = c.bcr & 0xFFFF;
  const uint32_t words = low ? low : 0x10000;
  const uint32_t first = start_address(c.madr);
  uint32_t a = first;
  for (uint32_t i = 0; i < words; ++i) {
    dma_last_madr = a;
    bus_write32(a, i + 1 == words ? 0xFFFFFFu : ((a - 4) & 0xFFFFFF));
    a = (a - 4) & addr_mask();
  }
  mark_written(first, words, uint32_t(-4));
  dma_complete_channel(6);
}

void start_mdec(uint32_t n) {
  DmaTransfer& r = n == 0 ? g_dma.mdec_in : g_dma.mdec_out;
  if (r.active) return;  // a restart while in flight is ignored
  r.active = 1;
  r.started = 0;
  r.length = r.remaining = dma_length_words(n);
  r.accumulated = 0;
  const uint32_t a = start_address(g_dma.ch[n].madr);
  if (n == 0) mdec_dma_in_started(a);
  else mdec_dma_out_started(a);
  r.started = 1;
}

void mdec_finish(uint32_t n, uint32_t address) {
  const uint32_t length = (n == 0 ? g_dma.mdec_in : g_dma.mdec_out).length;
  if (n == 0) mdec_dma_in_finished(address, length);
  else mdec_dma_out_finished(address, length);
  dma_stop_channel(n);
  dma_complete_channel(n);
}

void cdrom_step(uint32_t cycles) {
  DmaChannel& c = g_dma.ch[3];
  DmaTransfer& r = g_dma.cdrom;
  const uint32_t step = step_of(c.chcr);
  uint32_t a = start_address(c.madr);
  r.accumulated = uint64_t(r.accumulated) + cycles > 0xFFFFFFFFu ? 0xFFFFFFFFu
                                                                 : r.accumulated + cycles;
  dma_current_channel = 3;
  dma_last_bcr = c.bcr;
  dma_last_start_pc = dma_start_pc[3];
  if (r.remaining == r.length && r.accumulated > 0 && !in_window(a))
    preserve_outgoing_capture(a, min_u32(uint32_t(uint64_t(r.length) * 4 > 0xFFFFFFFFu
                                                      ? 0xFFFFFFFFu
                                                      : r.length * 4),
                                         g_mem.ram_size - a));
  uint32_t moved = 0;
  if (r.remaining > 0 && r.accumulated > 0) {
    while (cdrom_dma_ready()) {
      const uint32_t w = cdrom_dma_read_word();
      dma_last_madr = a;
      bus_write32(a, w);
      dma_cdrom_history_word(w);
      ram_mark_dirty(a, 4);
      a = (a + step) & addr_mask();
      r.remaining -= 1;
      moved += 1;
      if (moved == r.accumulated || r.remaining == 0) break;
    }
  }
  if (moved == 0) return;
  r.accumulated -= moved;
  c.madr = a;
  if (r.remaining != 0) return;
  dma_cdrom_history_close(a, 1);
  const uint32_t bytes = r.length * 4;
  if (!(c.chcr & kChcrStepBack) && bytes != 0 && !in_window(r.start_address)) {
    const uint32_t size = min_u32(bytes, g_mem.ram_size - r.start_address);
    const int32_t id = cdrom_get_seek_target();
    if (id >= 0) load_record_append(id, r.start_address, size);
    capture_overlay_on_load(r.start_address, size, g_mem.ram + r.start_address);
  }
  c.madr = a;
  std::memset(&r, 0, sizeof r);
  std::memset(&g_dma.timer[3], 0, sizeof g_dma.timer[3]);
  dma_complete_channel(3);
}

inline uint32_t dicr_master(uint32_t dicr) {
  return ((dicr >> 15) & 1) | (((dicr >> 23) & 1) & uint32_t(((dicr >> 24) & 0x7F) != 0));
}

}  // namespace

uint32_t dma_dicr_with_master(uint32_t dicr) {
  return (dicr & 0x7FFFFFFF) | (dicr_master(dicr) << 31);
}

uint32_t dma_length_words(uint32_t n) {
  const DmaChannel& c = g_dma.ch[n];
  const uint32_t low = c.bcr & 0xFFFF, high = c.bcr >> 16;
  if (n == 3 && low == 0) return cdrom_dma_length_words();
  if (chcr_sync_mode(c.chcr) == 1) return (low ? low : 0x10000) * (high ? high : 1);
  return low ? low : 0x10000;
}

void dma_reset() {
  sched_set_bus_shared(0);
  std::memset(g_dma.ch, 0, sizeof g_dma.ch);
  std::memset(&g_dma.mdec_in, 0, sizeof g_dma.mdec_in);
  std::memset(&g_dma.mdec_out, 0, sizeof g_dma.mdec_out);
  std::memset(&g_dma.cdrom, 0, sizeof g_dma.cdrom);
  std::memset(&g_dma.walker, 0, sizeof g_dma.walker);
  std::memset(g_dma.timer, 0, sizeof g_dma.timer);
  g_dma.dpcr = 0x07654321;
  g_dma.dicr = 0;
  dma_trace_clear();
  dma_cdrom_history_clear();
}

uint32_t dma_get_dicr() { return dma_dicr_with_master(g_dma.dicr); }
uint32_t dma_get_dpcr() { return g_dma.dpcr; }

uint32_t dma_read_register(uint32_t address) {
  if (address == kDpcr) return g_dma.dpcr;
  if (address == kDicr) return dma_get_dicr();
  if (address >= kDmaBase && address < kDpcr) {
    const uint32_t n = (address - kDmaBase) >> 4;
    switch (address & 0xF) {
      case 0x0: return g_dma.ch[n].madr;
      case 0x4: return g_dma.ch[n].bcr;
      case 0x8:
        if (n == 2) {
          dma_gpu_walk_note_chcr_read();
          dma_gpu_request_changed();
        }
        return g_dma.ch[n].chcr;
      case 0xC: return 0;
      default: break;
    }
  }
  ++g_dma.unknown_reads;
  return 0;
}

void dma_write_register(uint32_t address, uint32_t value, uint32_t mask) {
  auto merge = [&](uint32_t old) { return (old & ~mask) | (value & mask); };
  if (address == kDpcr) {
    g_dma.dpcr = merge(g_dma.dpcr);
    return;
  }
  if (address == kDicr) {
    const uint32_t before = g_dma.dicr;
    const uint32_t i_stat_before = g_irq.i_stat;
    // Bits 0-5 are read/write; bit 6 reads 0 whatever is written (the console reads 0x38 back
    // for 0x78), though the register map lists it with them.
    const uint32_t m = mask & 0x00FF803F;
    uint32_t nv = (before & ~m) | (value & m);
    nv &= ~(value & mask & 0x7F000000);
    nv &= 0x7FFFFFFF;
    g_dma.dicr = nv;
    if (!dicr_master(before) && dicr_master(nv)) irq_raise(kIrqDma, (nv >> 24) & 0x7F);
    dma_trace_record_write(value, mask, before, i_stat_before);
    return;
  }
  if (address >= kDmaBase && address < kDpcr) {
    const uint32_t n = (address - kDmaBase) >> 4;
    DmaChannel& c = g_dma.ch[n];
    switch (address & 0xF) {
      case 0x0: c.madr = merge(c.madr) & 0xFFFFFFu; return;  // bits 24-31 always zero (dmachannels.md)
      case 0x4: c.bcr = merge(c.bcr); return;
      case 0x8:
        c.chcr = merge(c.chcr);
        // The ordering-table channel stores only its start, trigger and bit 30; it always steps
        // backwards and reads every other bit as 0.
        if (n == 6) c.chcr = (c.chcr & kOtcChcrWritable) | kChcrStepBack;
        if (mask & kChcrStart) {
          if (c.chcr & kChcrStart) dma_run_channel(n);
          else dma_stop_channel(n);
        }
        return;
      case 0xC: return;
      default: break;
    }
  }
  ++g_dma.unknown_writes;
}

void dma_write_register32(uint32_t address, uint32_t value) {
  dma_write_register(address, value, 0xFFFFFFFFu);
}

void dma_run_channel(uint32_t n) {
  if (n > 6) return;
  DmaChannel& c = g_dma.ch[n];
  if (!(c.chcr & kChcrStart) || !channel_enabled(n)) return;
  // A block transfer (sync mode 0) waits, start bit set, until the trigger bit is written too or
  // the device asks for data: the SPU raises its request whenever SPUCNT selects a DMA transfer
  // (bits 4-5 = 2 or 3), the GPU with GPUSTAT bit 25, so their bursts start without the trigger.
  if (chcr_sync_mode(c.chcr) == 0 && !(c.chcr & kChcrTrigger) && !device_requests(n)) return;
  const uint32_t dicr_before = g_dma.dicr;
  const uint32_t i_stat_before = g_irq.i_stat;
  c.chcr &= ~kChcrTrigger;
  const uint32_t words = dma_length_words(n);
  dma_trace_record('S', int32_t(n), words, dicr_before, i_stat_before);
  event_ring_record(5, n, c.chcr);
  event_ring_record(9, n + 1, words);

  const uint32_t sync = chcr_sync_mode(c.chcr);
  if (n == 2 && sync == 2) {
    context_enter(2);
    if (c.chcr & kChcrFromRam) dma_gpu_walk_start();
    else dma_complete_channel(2);
    context_leave();
    return;
  }
  if (((n == 3 && (c.bcr & 0xFFFF) == 0) || sync == 1) && words > kMaxBlockWords) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "DMA ch%d insane transfer length 0x%X words (MADR=0x%08X BCR=0x%08X CHCR=0x%08X)",
                  int(n), words, c.madr, c.bcr, c.chcr);
    emulation_fatal(text);
  }
  context_enter(n);
  switch (n) {
    case 0:
    case 1: start_mdec(n); break;
    case 2: run_gpu_block(c); break;
    case 3: run_cdrom(c); break;
    case 4: run_spu(c, words); break;
    case 5: run_expansion(c, words); break;
    case 6: run_otc(c); break;
  }
  context_leave();
}

void dma_spu_request_changed() {
  const DmaChannel& c = g_dma.ch[4];
  if ((c.chcr & kChcrStart) && chcr_sync_mode(c.chcr) == 0 && !g_dma.timer[4].active &&
      device_requests(4))
    dma_run_channel(4);
}

void dma_gpu_request_changed() {
  const DmaChannel& c = g_dma.ch[2];
  if ((c.chcr & kChcrStart) && !(c.chcr & kChcrTrigger) && chcr_sync_mode(c.chcr) == 0 &&
      !g_dma.timer[2].active && device_requests(2))
    dma_run_channel(2);
}

void dma_stop_channel(uint32_t n) {
  if (n > 6) return;
  if (n == 0) std::memset(&g_dma.mdec_in, 0, sizeof g_dma.mdec_in);
  if (n == 1) std::memset(&g_dma.mdec_out, 0, sizeof g_dma.mdec_out);
  if (n == 3) {
    if (dma_cdrom_history_is_open()) dma_cdrom_history_close(g_dma.ch[3].madr, 0);
    std::memset(&g_dma.cdrom, 0, sizeof g_dma.cdrom);
  }
  if (n == 2 && g_dma.walker.active) dma_gpu_walk_cancel();
  if (n == 2) sched_set_bus_shared(0);
  std::memset(&g_dma.timer[n], 0, sizeof g_dma.timer[n]);
}

void dma_complete_channel(uint32_t n) {
  if (n > 6) return;
  const uint32_t old = g_dma.dicr;
  const uint32_t i_stat_before = g_irq.i_stat;
  DmaChannel& c = g_dma.ch[n];
  c.chcr &= ~(kChcrStart | kChcrTrigger);
  if ((g_dma.dicr >> (16 + n)) & (g_dma.dicr >> 23) & 1) {
    g_dma.dicr |= 1u << (24 + n);
    // The master flag rises only with the first flag; later completions add flags silently.
    if (!(old & 0x8000) && !(old & 0x7F000000)) irq_raise(kIrqDma, (g_dma.dicr >> 24) & 0x7F);
  }
  dma_trace_record('C', int32_t(n), 0, old, i_stat_before);
  event_ring_record(6, n, c.chcr);
  event_ring_record(10, n + 1, c.chcr);
}

void dma_mdec_step(uint32_t n, uint32_t cycles) {
  DmaChannel& c = g_dma.ch[n];
  DmaTransfer& r = n == 0 ? g_dma.mdec_in : g_dma.mdec_out;
  if (!(c.chcr & kChcrStart) || !channel_enabled(n)) return;
  const bool from_ram = c.chcr & kChcrFromRam;
  if ((n == 0) != from_ram) {
    mdec_finish(n, start_address(c.madr));
    return;
  }
  if (n == 0 ? !mdec_can_accept_input() : !mdec_has_output()) return;
  const uint32_t price = n == 0 ? 1 : 14;
  uint32_t limit;
  if (uint64_t(r.accumulated) + cycles > 0xFFFFFFFFu) {
    r.accumulated = 0xFFFFFFFFu;
    limit = n == 0 ? 0xFFFFFFFFu : 0x12492492u;
  } else {
    r.accumulated += cycles;
    if (r.accumulated < price) return;
    limit = r.accumulated / price;
  }
  const uint32_t step = step_of(c.chcr);
  uint32_t a = start_address(c.madr);
  uint32_t moved = 0;
  if (n == 1) {
    dma_depth += 1;
    dma_current_channel = 1;
    dma_last_bcr = c.bcr;
    dma_last_start_pc = dma_start_pc[1];
    if (r.remaining == 0) {
      context_leave();
      return;
    }
    const uint32_t first = a;
    while (mdec_has_output()) {
      dma_last_madr = a;
      bus_write32(a, mdec_read_output_word());
      a = (a + step) & addr_mask();
      r.remaining -= 1;
      moved += 1;
      if (r.remaining == 0 || moved == limit) break;
    }
    mark_written(first, moved, step);
    context_leave();
  } else if (step == 4) {
    if (r.remaining == 0) return;
    while (mdec_can_accept_input()) {
      if (a + 4 > g_mem.ram_size) break;
      const uint32_t k = min_u32(min_u32(limit, r.remaining), (g_mem.ram_size - a) / 4);
      const uint32_t taken =
          mdec_write_block(reinterpret_cast<const uint32_t*>(g_mem.ram + a), k);
      if (taken == 0) break;
      a = (a + 4 * taken) & addr_mask();
      moved += taken;
      r.remaining -= taken;
      limit -= taken;
      if (limit == 0 || r.remaining == 0) break;
    }
  } else {
    if (r.remaining == 0) return;
    while (mdec_can_accept_input()) {
      mdec_queue_word(bus_read32(a));
      a = (a + step) & addr_mask();
      r.remaining -= 1;
      moved += 1;
      if (r.remaining == 0 || moved == limit) break;
    }
  }
  if (moved == 0) return;
  c.madr = a;
  r.accumulated -= price * moved;  // moved never exceeds accumulated / price
  if (r.remaining > 0) return;
  mdec_finish(n, a);
}

void dma_step(uint32_t cycles) {
  if (cycles == 0) return;
  dma_depth += 1;
  // Channel 0 waits (for the MDEC's FIFO) without a call while it has the right direction.
  if (g_dma.mdec_in.active && (mdec_can_accept_input() || !(g_dma.ch[0].chcr & kChcrFromRam)))
    dma_mdec_step(0, cycles);
  if (g_dma.mdec_out.active) dma_mdec_step(1, cycles);
  if (g_dma.walker.active && channel_started(2) && channel_enabled(2)) {
    dma_current_channel = 2;
    dma_last_madr = g_dma.walker.current;
    dma_last_bcr = g_dma.ch[2].bcr;
    dma_last_start_pc = dma_start_pc[2];
    dma_gpu_walk_advance(cycles);
  }
  if (g_dma.cdrom.active && channel_started(3) && channel_enabled(3) &&
      !(g_dma.ch[3].chcr & kChcrFromRam) && cdrom_dma_ready())
    cdrom_step(cycles);
  for (uint32_t n = 0; n < 7; ++n) {
    DmaCompletionTimer& t = g_dma.timer[n];
    if (!t.active) continue;
    if (cycles >= t.cycles_left) {
      std::memset(&t, 0, sizeof t);
      dma_complete_channel(n);
    } else {
      t.cycles_left -= cycles;
    }
  }
  dma_depth -= 1;
  dma_current_channel = -1;
}

uint32_t dma_next_event() {
  uint32_t best = kNever;
  for (uint32_t n = 0; n < 2; ++n) {
    const DmaTransfer& r = n == 0 ? g_dma.mdec_in : g_dma.mdec_out;
    if (!r.active || r.remaining == 0) continue;
    // Waiting for the MDEC (input room, output) is the common case while a picture decodes.
    const bool ready = n == 0 ? mdec_can_accept_input() : mdec_has_output();
    const bool from_ram = g_dma.ch[n].chcr & kChcrFromRam;
    if (!ready && (n == 0) == from_ram) continue;
    if (!channel_started(n) || !channel_enabled(n)) continue;
    if ((n == 0) != from_ram) {
      best = min_u32(best, 1);
      continue;
    }
    const uint32_t price = n == 0 ? 1 : 14;
    best = min_u32(best, r.accumulated >= price ? 1 : price - r.accumulated);
  }
  const DmaTransfer& cd = g_dma.cdrom;
  if (cd.active && cd.remaining > 0 && channel_started(3) && channel_enabled(3)) {
    if ((g_dma.ch[3].chcr & kChcrFromRam) || cdrom_dma_ready()) best = min_u32(best, 1);
  }
  if (g_dma.walker.active && channel_started(2) && channel_enabled(2))
    best = min_u32(best, gpu_list_walker_cycles_to_step(&g_dma.walker));
  for (const DmaCompletionTimer& t : g_dma.timer)
    if (t.active) best = min_u32(best, t.cycles_left);
  return best;
}

namespace {
// Shared by the two interrupt estimates; gate says whether DICR must enable the source.
uint32_t cycles_to_irq_gated(uint32_t mask, bool gate) {
  if (!(mask & (1u << kIrqDma))) return kNever;
  auto allowed = [&](uint32_t bit) {
    return !gate || (((g_dma.dicr >> 23) & 1) && ((g_dma.dicr >> bit) & 1));
  };
  uint32_t best = kNever;
  auto record = [&](const DmaTransfer& r, uint32_t bit) {
    if (!r.active || r.remaining == 0 || !allowed(bit)) return;
    best = min_u32(best, r.accumulated >= r.remaining ? 0 : r.remaining - r.accumulated);
  };
  record(g_dma.mdec_in, 16);
  record(g_dma.mdec_out, 17);
  record(g_dma.cdrom, 19);
  if (g_dma.walker.active && allowed(18))
    best = min_u32(best, gpu_list_walker_cycles_to_step(&g_dma.walker));
  for (uint32_t n = 0; n < 7; ++n)
    if (g_dma.timer[n].active && allowed(16 + n)) best = min_u32(best, g_dma.timer[n].cycles_left);
  return best;
}
}  // namespace

uint32_t dma_cycles_to_irq(uint32_t mask) { return cycles_to_irq_gated(mask, false); }
uint32_t dma_cycles_to_step(uint32_t mask) { return cycles_to_irq_gated(mask, true); }

bool dma_cdrom_active() {
  return g_dma.cdrom.active && channel_started(3) && channel_enabled(3) &&
         !(g_dma.ch[3].chcr & kChcrFromRam);
}

int dma_inject_cdrom_block(uint32_t address, const uint8_t* bytes, uint32_t size, int32_t id) {
  if ((address & 3) || (size & 3)) return 0;
  if (!bytes && size > 0) return 0;
  const uint32_t a = address & g_mem.ram_mask & 0x7FFFFC;
  if (a >= g_mem.ram_size || size > g_mem.ram_size - a) return 0;
  if (size == 0) return 1;
  const int32_t saved_channel = dma_current_channel;
  const uint32_t saved_madr = dma_last_madr, saved_bcr = dma_last_bcr;
  dma_depth += 1;
  dma_current_channel = 3;
  dma_last_bcr = size / 4;
  if (!in_window(a)) preserve_outgoing_capture(a, size);
  for (uint32_t i = 0; i < size; i += 4) {
    uint32_t w;
    std::memcpy(&w, bytes + i, 4);
    dma_last_madr = a + i;
    bus_write32(a + i, w);
  }
  ram_mark_dirty(a, size);
  if (!in_window(a)) {
    if (id >= 0) load_record_append(id, a, size);
    capture_overlay_on_load(a, size, g_mem.ram + a);
  }
  dma_current_channel = saved_channel;
  dma_last_madr = saved_madr;
  dma_last_bcr = saved_bcr;
  dma_depth -= 1;
  return 1;
}

uint32_t dma_load_record_count() { return s_load_count; }

void dma_get_load_record(uint32_t seq, int32_t* id, uint32_t* address, uint32_t* size) {
  if (seq >= s_load_count || (s_load_count > 65536 && seq < s_load_count - 65536)) {
    if (id) *id = -1;
    return;
  }
  const LoadRecord& r = s_load_ring[seq & 0xFFFF];
  if (id) *id = r.id;
  if (address) *address = r.address;
  if (size) *size = r.size;
}
