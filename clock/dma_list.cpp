// Display-list walk of DMA channel 2 (linked-list mode, RAM to GP0): a chain of nodes, each a
// header (top 8 bits: data words that follow, low 24 bits: next node; an address with bit 23 set,
// such as 0xFFFFFF, ends the list) and its words; a list that loops keeps the channel busy. The
// walk advances one unit (header or data word) per guest cycle; a start from guest code holds the
// CPU until the list is sent, charging the walk's cycles to the clock.
#include <chrono>
#include <cstring>

#include "clock/cost.h"
#include "clock/dma.h"
#include "clock/sched.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/function_entry.h"
#include "core/debug_slots.h"
#include "core/render_pass_slots.h"
#include "gpu/gpu.h"

namespace {

// The console ends a list on any next address with bit 23 set, not only on 0xFFFFFF.
inline bool is_end(uint32_t next) { return next & 0x800000; }
constexpr uint32_t kChannel2NodeLimit = 0x40000;

GpuWalkStats s_walk;           // not reset by dma_reset
uint32_t s_polls = 0;          // CHCR reads during the current walk
uint64_t s_walk_start_cycle = 0;
DmaHoldTotals s_hold;
DmaHoldRecord s_hold_ring[kDmaHoldRingSize];

// ---- Channel-2 bindings ----
uint32_t dma_list_map(void*, uint32_t address) { return bus_dma_word_offset(address); }
uint32_t dma_list_read(void*, uint32_t address) { return bus_read32(address); }
void dma_list_header(void*, uint32_t address, uint32_t header) {
  gpu_list_cache_check_addr(address, header);
}
bool dma_list_node(void*, uint32_t address, uint32_t count) {
  gpu_list_cache_check_block(address, count);
  gpu_write_seq_advance(address, count);
  return true;
}
void dma_list_word(void*, uint32_t address, uint32_t word) {
  gpu_set_gp0_source_addr(address);
  gpu_gp0_write(word);
}

const GpuListOps kChannel2Ops = {
    .map_address = dma_list_map,
    .read_word = dma_list_read,
    .on_header = dma_list_header,
    .on_node = dma_list_node,
    .on_word = dma_list_word,
    .on_done = dma_list_done,
};

inline uint32_t map(const GpuListOps* ops, void* ctx, uint32_t a) {
  return ops->map_address ? ops->map_address(ctx, a) : a;
}

void walk_end(GpuListWalker* w, const GpuListOps* ops, void* ctx) {
  w->countdown = 0;
  w->active = 0;
  w->state = 0;
  if (ops->on_done) ops->on_done(ctx, w->error != 0);
}

void walk_fail(GpuListWalker* w, const GpuListOps* ops, void* ctx) {
  w->error = 1;
  w->active = 0;
  w->state = 0;
  if (ops->on_done) ops->on_done(ctx, 1);
}

void note_last(uint64_t cycles) {
  const GpuListWalker& w = g_dma.walker;
  s_walk.nodes_last = w.nodes;
  s_walk.words_last = w.words;
  s_walk.cycles_last = cycles;
  if (s_walk.nodes_last > s_walk.nodes_max) s_walk.nodes_max = s_walk.nodes_last;
  if (s_walk.words_last > s_walk.words_max) s_walk.words_max = s_walk.words_last;
  if (s_walk.cycles_last > s_walk.cycles_max) s_walk.cycles_max = s_walk.cycles_last;
}

inline bool channel2_running() {
  return (g_dma.ch[2].chcr & kChcrStart) && ((g_dma.dpcr >> 11) & 1);
}

// Holds the CPU until the walk ends: charges the walker's countdown and lets the catch-up step it.
void hold() {
  const uint64_t c0 = g_sched.base;
  const auto t0 = std::chrono::steady_clock::now();
  const uint32_t w0 = g_dma.walker.words;
  uint32_t loops = 0;
  uint32_t last = w0;
  while (g_dma.walker.active && channel2_running()) {
    uint64_t n = gpu_list_walker_cycles_to_step(&g_dma.walker);
    const uint32_t pending = g_sched.pending;
    g_sched.pending = 0;
    g_sched.pending_limit = 0;
    if (n + pending > 0xFFFFFFFFu) sched_charge(pending);
    else n += pending;
    if (n > 0) sched_charge(uint32_t(n));
    // The charge itself may already have run the catch-up that advanced the walker.
    sched_check_events();
    ++loops;
    if (!g_dma.walker.active || g_dma.walker.words == last) break;
    last = g_dma.walker.words;
  }
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  const uint64_t host_us = uint64_t(ns) * 1000000 / 1000000000;
  DmaHoldRecord& r = s_hold_ring[s_hold.count & (kDmaHoldRingSize - 1)];
  r.seq = s_hold.count;
  r.cycle = c0;
  r.held_cycles = uint32_t(g_sched.base - c0);
  r.words = g_dma.walker.words - w0;
  r.steps = loops;
  r.host_us = host_us > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(host_us);
  r.frame = guest_frame_counter();
  r.kick_pc = guest_store_pc;
  r.madr = g_dma.ch[2].madr;
  r.in_exc = sched_in_interrupt() ? 1 : 0;
  r.still_active = g_dma.walker.active;
  s_hold.count += 1;
  s_hold.held_cycles += r.held_cycles;
  s_hold.host_us += host_us;
  s_hold.words += r.words;
  s_hold.steps += r.steps;
  if (r.in_exc) {
    s_hold.exc_count += 1;
    s_hold.exc_held_cycles += r.held_cycles;
    s_hold.exc_host_us += host_us;
  }
}

}  // namespace

void gpu_list_walker_init(GpuListWalker* w, uint32_t a, uint32_t limit) {
  w->active = 1;
  w->state = 1;
  w->read_words = 0;
  w->error = 0;
  w->start = w->current = a;
  w->next = w->count = w->index = 0;
  w->countdown = 1;
  w->nodes = 0;
  w->max_nodes = limit;
  w->words = 0;
  w->write_seq = 0xFFFFFFFFu;
}

void gpu_list_walker_clear(GpuListWalker* w) { std::memset(w, 0, sizeof *w); }

uint32_t gpu_list_walker_cycles_to_step(const GpuListWalker* w) {
  if (!w->active) return 0xFFFFFFFFu;
  return w->countdown ? w->countdown : 1;
}

// IMPORTANT: callbacks may re-enter the controller (a GP0 word that leads to a register write)
// and stop the walk; every callback return is followed by a check of `active`.
void gpu_list_walker_step(GpuListWalker* w, uint32_t cycles, const GpuListOps* ops, void* ctx) {
  if (!w->active || cycles == 0 || !ops || !ops->read_word) return;
  if (cycles < w->countdown) {
    w->countdown -= cycles;
    return;
  }
  uint32_t c = w->countdown;
  for (;;) {
    w->countdown = 0;
    cycles -= c;
    switch (w->state) {
      case 1: {
        if (w->nodes >= w->max_nodes) {
          walk_fail(w, ops, ctx);
          return;
        }
        w->current = map(ops, ctx, w->current);
        const uint32_t header = ops->read_word(ctx, w->current);
        if (ops->on_header) ops->on_header(ctx, w->current, header);
        if (!w->active) return;
        w->nodes += 1;
        w->words += 1;
        w->count = header >> 24;
        w->index = 0;
        w->next = header & 0xFFFFFF;
        if (w->count > 0) {
          w->state = 2;
          w->read_words = 1;
          c = 0;  // the node start follows in the same cycle
          continue;
        }
        w->write_seq += 1;
        w->read_words = ops->on_node ? ops->on_node(ctx, w->current, 0) : 1;
        if (!w->active) return;
        if (is_end(w->next)) {
          walk_end(w, ops, ctx);
          return;
        }
        w->current = map(ops, ctx, w->next);
        w->countdown = 1;
        break;
      }
      case 2:
        w->read_words = ops->on_node ? ops->on_node(ctx, w->current, w->count) : 1;
        if (!w->active) return;
        w->state = 3;
        w->countdown = 1;
        break;
      case 3: {
        const uint32_t address = map(ops, ctx, w->current + 4 * w->index + 4);
        if (w->read_words) {
          const uint32_t word = ops->read_word(ctx, address);
          if (ops->on_word) ops->on_word(ctx, address, word);
          if (!w->active) return;
        }
        w->words += 1;
        w->index += 1;
        if (w->index >= w->count) {
          if (is_end(w->next)) {
            walk_end(w, ops, ctx);
            return;
          }
          w->state = 1;
          w->current = map(ops, ctx, w->next);
        }
        w->countdown = 1;
        break;
      }
      default:
        walk_fail(w, ops, ctx);
        return;
    }
    if (!w->active || cycles == 0) return;
    c = 1;
  }
}

void dma_list_done(void*, int error) {
  // A list whose nodes lead back into themselves never reaches an end marker: on the console the
  // channel stays busy for good and raises no interrupt until a CHCR write stops it. The walk
  // stops forwarding after the node limit; the channel is left started.
  if (error && g_dma.walker.nodes >= g_dma.walker.max_nodes) {
    sched_set_bus_shared(1);
    note_last(g_sched.base - s_walk_start_cycle);
    g_dma.ch[2].madr = g_dma.walker.current;
    gpu_write_seq_reset_on_dma();
    return;
  }
  s_walk.completes += 1;
  note_last(g_sched.base - s_walk_start_cycle);
  gpu_timeline_record(5, g_dma.walker.nodes, g_dma.walker.words);
  // A finished list leaves its end marker in MADR.
  g_dma.ch[2].madr = error ? g_dma.walker.current : g_dma.walker.next;
  gpu_write_seq_reset_on_dma();
  dma_complete_channel(2);
}

void dma_gpu_walk_advance(uint32_t cycles) {
  gpu_list_walker_step(&g_dma.walker, cycles, &kChannel2Ops, nullptr);
}

// Called by dma_run_channel with the DMA context set for channel 2.
void dma_gpu_walk_start() {
  if (g_dma.walker.active) {
    s_walk.starts_dropped += 1;
  } else {
    const uint32_t a = bus_dma_word_offset(g_dma.ch[2].madr);
    gpu_write_seq_reset_on_transfer();
    gpu_scan_display_list(a);
    gpu_list_walker_init(&g_dma.walker, a, kChannel2NodeLimit);
    gpu_timeline_record(4, a, 0);
    event_ring_record(8, 2, g_dma.ch[2].chcr);
    s_walk.starts += 1;
    s_polls = 0;
    s_walk_start_cycle = g_sched.base;
  }
  while (render_pass_active && g_dma.walker.active)
    dma_gpu_walk_advance(0xFFFFFFFFu);
  if (g_sched.in_catch_up || sched_probe_flag || g_sched.budget.active) return;
  hold();
}

void dma_gpu_walk_cancel() {
  s_walk.cancels += 1;
  const uint64_t cycles = g_sched.base - s_walk_start_cycle;
  note_last(cycles);
  DmaCancelRecord& r = s_walk.cancel_ring[s_walk.cancel_ring_count & 7];
  r.pc = guest_store_pc;
  r.chcr = g_dma.ch[2].chcr;
  r.nodes = g_dma.walker.nodes;
  r.words = g_dma.walker.words;
  r.cycles = cycles > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(cycles);
  r.polls = s_polls;
  s_walk.cancel_ring_count += 1;
  gpu_write_seq_reset_on_dma();
  gpu_list_walker_clear(&g_dma.walker);
}

void dma_gpu_walk_note_chcr_read() {
  s_walk.reads_total += 1;
  if (g_dma.walker.active) {
    s_walk.reads_in_walk += 1;
    s_polls += 1;
  }
}

bool dma_gpu_transfer_active() { return g_dma.walker.active != 0; }

void dma_get_walk_stats(GpuWalkStats* out) {
  if (!out) return;
  *out = s_walk;
  out->active = g_dma.walker.active;
  out->initiator_pc = dma_start_pc[2];
}

void dma_get_hold_stats(DmaHoldTotals* totals, const DmaHoldRecord** ring) {
  if (totals) *totals = s_hold;
  if (ring) *ring = s_hold_ring;
}
