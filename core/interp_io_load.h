// Device-page loads made inside a group of the interpreter's decoded blocks (core/interp_block.h).
//
// A game's wait loop reads GPUSTAT and the root counters between its RAM loads. The step makes
// such a load as bus_load32_slow and bus_load16_slow do: the load-delay step with the register's
// latency from the device page's table, its charge into the open batch, then the page's handler,
// whose first act folds the batch into the clock (running the events a deadline passed brings) and
// which then reads the register. A group makes the same load itself while the clock, with the
// load's charge in, stays inside the scheduler's quiet window (short of the deadline and of every
// device event): it takes the load-delay step and the charge as the step does, folds the group's
// cycles into the clock as the handler's fold would, and calls the same handler, which then folds
// nothing and steps no device. Only for the registers whose handler moves no device (GPUSTAT, a
// counter's count or target: BusIoQuietReaders), aligned, with nothing watching the bus; so the
// clock, the order of every charge and read and every result stay the step's. A read that changes
// I_STAT (the GPUSTAT poll hack) ends the group after it: the safe point's quiet forms that a
// group's transfer may take assume that nothing became pending since the last full check.
//
// IMPORTANT: main thread only.
#pragma once

#include <cstdint>

#include "clock/data_shard.h"
#include "clock/sched.h"
#include "core/bus.h"
#include "core/interp_exec.h"
#include "core/lockstep.h"
#include "core/shadow_trace.h"
#include "core/slow_load.h"
#include "core/render_pass_slots.h"

namespace interp_x {

// Whether a group may make device-page reads itself now: the page's latency table is made,
// nothing watches or replays the bus and no budget window is open (read at a group's first such
// read: nothing in a group changes it).
[[gnu::always_inline]] inline bool io_group_reads_ok() {
  return g_io_latency_ready && !g_sched.budget.active &&
         (lockstep_state | data_shard_capture_active | render_pass_active | g_shadow_trace_mode) == 0;
}

// What a group finds for a load of group G (LW, LH or LHU) at addr: the latency the step's slow
// load charges there (nonzero) with the register's handler in rd when the group may make the read
// itself, 0 when the register is none the group reads (the load is dropped from the groups). -1
// while it is such a register but the group may not read it now (ok: io_group_reads_ok() as of
// the group's first such read, -1 until then): the step makes it.
template <uint32_t G>
[[gnu::always_inline]] inline int io_group_reader(uint32_t addr, BusIoReader& rd, int& ok) {
  static_assert(G == kGroupLoadW || G == kGroupLoadH || G == kGroupLoadHu);
  constexpr uint32_t kAlign = G == kGroupLoadW ? 3 : 1;
  constexpr uint32_t kKind = G == kGroupLoadW ? kLoadWord : kLoadHalf;
  const uint32_t off = (addr & 0x1FFFFFFF) - kIoPhys;
  if (off >= kIoPageSize || addr >= 0xC0000000u || (off & kAlign) != 0) return 0;
  rd = G == kGroupLoadW ? g_bus_io_quiet.word[off >> 2] : g_bus_io_quiet.half[off >> 2];
  if (rd == nullptr) return 0;
  if (ok < 0) ok = io_group_reads_ok() ? 1 : 0;
  if (!ok) [[unlikely]] return -1;
  return g_io_latency[off >> 2][kKind];
}
// The same for a load of group g (other groups: none).
[[gnu::always_inline]] inline int io_group_reader(uint32_t g, uint32_t addr, BusIoReader& rd, int& ok) {
  switch (g) {
    case kGroupLoadW: return io_group_reader<kGroupLoadW>(addr, rd, ok);
    case kGroupLoadH: return io_group_reader<kGroupLoadH>(addr, rd, ok);
    case kGroupLoadHu: return io_group_reader<kGroupLoadHu>(addr, rd, ok);
    default: return 0;
  }
}

// The clock after a group's cycles and the load's charge (now) lies inside the quiet window: the
// handler's fold runs no event and its read steps no device (a group runs only with plain
// batching, so no catch-up and no lockstep replay is in progress; io_group_reads_ok found no
// budget window open).
[[gnu::always_inline]] inline bool io_group_quiet(uint64_t now) {
  return now < g_sched.deadline && now < g_sched.quiet_until;
}

// The group's cycles so far, the load's charge in, folded into the clock as the handler's fold
// would fold the batch.
[[gnu::always_inline]] inline void io_group_fold(uint64_t now) {
  g_sched.base = now;
  g_sched.pending = 0;
  g_sched.pending_limit = 0;
}

// The instruction word after a load a group makes, the next one fetched (a group makes no load in
// a delay slot or as its block's last op): the next op's, beside it in the block.
[[gnu::always_inline]] inline uint32_t word_after(const DecodedOp& q) { return (&q)[1].insn; }

// The read, as the slow load gives its value to LW, LH and LHU; next the instruction word after
// the load (word_after), which a counter read as a word gives in its upper half.
[[gnu::always_inline]] inline uint32_t io_group_value(uint32_t g, BusIoReader rd, uint32_t addr, uint32_t next) {
  const uint32_t v = rd(addr & 0x1FFFFFFF, next);
  if (g == kGroupLoadW) return v;
  if (g == kGroupLoadH) return (uint32_t)(int32_t)(int16_t)v;
  return v & 0xFFFF;
}

}  // namespace interp_x
