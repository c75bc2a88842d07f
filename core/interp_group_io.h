// The device-page reads a group of a decoded block makes itself (the reads, their fold of the
// group's cycles into the clock and their quiet window: core/interp_io_load.h): the read in a memo
// run, and what becomes of a load that turned out to read a device page (marked as such a read,
// dropped from the groups, or left for the step). The read inside a group, with its load-delay
// step, is main_group_ops' own (core/interp_group_run.h), on the group's locals.
//
// IMPORTANT: main thread only.
#pragma once

#include <cstdint>

#include "core/interp_block.h"
#include "core/interp_io_load.h"

namespace interp_x {

// A load of b that read a device register a group reads itself (core/interp_io_load.h), charged
// latency lat there, is made by the groups from then on as such a read; the memo made with its
// old charge is given up.
inline void group_mark_io(DecodedBlock& b, uint32_t k, uint32_t lat) {
  b.io = 1;
  b.ops[k].io = (uint8_t)lat;
  b.ops[k].xop = b.ops[k].group == kGroupLoadW ? kXIoLoadW : b.ops[k].group == kGroupLoadH ? kXIoLoadH : kXIoLoadHu;
  b.memo.n = 0;
}

// A load of b (op k) off main RAM before which a group of the form without device-page reads
// ended: dropped from the groups, marked as a device-page read (see group_mark_io) or left for the
// step, as that form's group finds it.
inline void group_load_left(const CpuContext* ctx, DecodedBlock& b, uint32_t k) {
  const DecodedOp& q = b.ops[k];
  BusIoReader rd = nullptr;
  int ok = -1;
  const int lat = q.defers ? 0 : io_group_reader(q.group, ctx->gpr[q.s] + simm_of(q.insn), rd, ok);
  if (lat == 0) group_drop_load(b, k);
  else if (lat > 0 && (uint32_t)lat != q.io) group_mark_io(b, k, (uint32_t)lat);
}

// A device-page read q of a memo run of memo m (group G), its charge in the memo's fold: 0 when
// the group may not make it now, else 1, or 2 when it changed I_STAT (the group ends after it).
// io_ok: io_group_reads_ok() as of the group's first device-page read (-1 until then).
template <uint32_t G>
[[gnu::always_inline]] inline int memo_io_load(uint32_t* r, const DecodedOp& q, const GroupMemo& m, int& io_ok) {
  const uint32_t addr = r[q.s] + simm_of(q.insn);
  BusIoReader rd = nullptr;
  if (io_group_reader<G>(addr, rd, io_ok) != (int)q.io) [[unlikely]] return 0;
  const uint64_t now = g_sched.base + g_sched.pending + m.fold[q.index];
  if (!io_group_quiet(now)) [[unlikely]] return 0;
  io_group_fold(now);
  const uint32_t istat = g_irq.i_stat;
  const uint32_t v = io_group_value(G, rd, addr, word_after(q));
  if (q.d) r[q.d] = v;
  return g_irq.i_stat != istat ? 2 : 1;
}

}  // namespace interp_x
