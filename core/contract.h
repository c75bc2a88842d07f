#pragma once
// The per-file helpers of the translated-code contract: cycle charging, the per-instruction
// load-delay step and the fast RAM loads. Every translated file carries exactly this code, and
// the interpreter includes it too, so interpreted and translated instructions charge the same
// cycles and keep the same load-delay state in the CpuContext.
//
// Load-delay model: ld_countdown[r] counts the instructions that may still run in the shadow of
// an outstanding load of register r; such an instruction costs nothing. An instruction that
// touches r ends the shadow. A load issued by one instruction is "pending" (ld_pending) and is
// retired by the next step, which gives its register the load's latency.
//
// IMPORTANT: main thread only; all words are plain globals shared with the scheduler.
#include <cstdint>

#include "clock/cost.h"
#include "clock/sched.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/exec_services.h"
#include "core/slow_load.h"
#include "core/write_queue.h"

// --- cycle charging ---------------------------------------------------------------------

// Folds the batch plus n into the clock and runs the event check once the deadline is reached.
inline void cycles_flush(uint32_t n) {
  uint32_t pend = g_sched.pending;
  g_sched.pending = 0;
  g_sched.pending_limit = 0;
  uint64_t total = (uint64_t)pend + n;
  if (g_sched.conservative | sched_probe_flag) {
    if (total > 0xFFFFFFFFu) {
      sched_add_cycles(pend);
      sched_add_cycles(n);
    } else {
      sched_add_cycles((uint32_t)total);
    }
    return;
  }
  if (g_sched.in_catch_up) {
    g_sched.base += total;
    return;
  }
  if (total > 0xFFFFFFFFu) {
    g_sched.base += pend;
    if (g_sched.base >= g_sched.deadline) sched_check_events();
    g_sched.base += n;
  } else {
    g_sched.base += total;
  }
  if (g_sched.base >= g_sched.deadline) sched_check_events();
}

// Rare branches of cycles_charge: block counter, ratio scaling, first charge of a batch.
[[gnu::noinline]] inline void cycles_charge_slow(uint32_t n) {
  if (g_cycle_scale.factor == 0x10000) {
    if (g_sched.conservative | sched_probe_flag) return cycles_flush(n);
    if (g_sched.in_catch_up) {
      g_sched.base += n;
      return;
    }
    if (uint32_t* bc = g_sched.block_counter) {
      uint64_t sum = (uint64_t)*bc + n;
      if (sum > 0x0FFFFFFF) {
        uint32_t old = *bc;
        g_sched.block_counter = nullptr;
        cycles_flush(old);
        g_sched.block_counter = bc;
        *bc = n;
      } else {
        *bc = (uint32_t)sum;
      }
      return;
    }
    uint64_t next = (uint64_t)g_sched.pending + n;
    if (next > 0xFFFFFFFFu) return cycles_flush(n);
    if (guest_call_depth > 0) {
      g_sched.pending = (uint32_t)next;
      return;
    }
    if (g_sched.pending == 0) {
      if (g_sched.base >= g_sched.deadline) {
        g_sched.pending_limit = 1;
        return cycles_flush(n);
      }
      uint64_t room = g_sched.deadline - g_sched.base;
      if (room > 63) {
        g_sched.pending_limit = 64;
        g_sched.pending = (uint32_t)next;  // batched whole, whatever its size
        return;
      }
      g_sched.pending_limit = (uint32_t)room;
    }
    if (next < g_sched.pending_limit) g_sched.pending = (uint32_t)next;
    else cycles_flush(n);
    return;
  }
  // Clock ratio other than 1.0: scale first, carrying the 16.16 fraction.
  uint64_t d = (uint64_t)n * g_cycle_scale.factor + g_cycle_scale.fraction;
  g_cycle_scale.fraction = (uint32_t)(d & 0xFFFF);
  n = (uint32_t)(d >> 16);
  if (n == 0) return;
  if (g_cycle_scale.batch && !(g_sched.conservative | sched_probe_flag)) {
    if (g_sched.in_catch_up) {
      g_sched.base += n;
      return;
    }
    uint64_t next = (uint64_t)g_sched.pending + n;
    if (next > 0xFFFFFFFFu) return cycles_flush(n);
    if (g_sched.pending == 0) {
      if (g_sched.base >= g_sched.deadline) {
        g_sched.pending_limit = 1;
      } else {
        uint64_t room = g_sched.deadline - g_sched.base;
        g_sched.pending_limit = room < 64 ? (uint32_t)room : 64;
      }
    }
    if (next < g_sched.pending_limit) g_sched.pending = (uint32_t)next;
    else cycles_flush(n);
    return;
  }
  cycles_flush(n);
}

// Charges n guest cycles. Common cases at ratio 1.0 with plain batching: a batch open with room
// left (one add), and the first charge after a flush with the deadline more than 63 cycles away
// (the batch opens with limit 64); everything else is cycles_charge_slow.
inline void cycles_charge(uint32_t n) {
  uint64_t next = (uint64_t)g_sched.pending + n;
  if (((g_cycle_scale.factor ^ 0x10000u) | g_sched.conservative | sched_probe_flag |
       g_sched.in_catch_up) == 0 &&
      g_sched.block_counter == nullptr) [[likely]] {
    if (guest_call_depth > 0) {
      if (next <= 0xFFFFFFFFu) [[likely]] {
        g_sched.pending = (uint32_t)next;
        return;
      }
    } else if (g_sched.pending != 0) [[likely]] {
      if (next < g_sched.pending_limit) [[likely]] {
        g_sched.pending = (uint32_t)next;
        return;
      }
    } else if (g_sched.deadline > g_sched.base && g_sched.deadline - g_sched.base > 63) {
      g_sched.pending_limit = 64;
      g_sched.pending = n;  // batched whole, whatever its size
      return;
    }
  }
  cycles_charge_slow(n);
}

// End of a block: fold the running block counter, then the batch.
inline void block_end_flush() {
  if (uint32_t* bc = g_sched.block_counter) {
    uint32_t v = *bc;
    if (v) {
      *bc = 0;
      g_sched.block_counter = nullptr;
      cycles_flush(v);
      g_sched.block_counter = bc;
    }
  }
  if (g_sched.pending) cycles_flush(0);
}

// Leaving a translated function.
inline void function_epilogue() {
  if (guest_call_depth > 0) --guest_call_depth;
  if (guest_call_depth == 0) block_end_flush();
}

// --- load-delay step ---------------------------------------------------------------------

// The instruction step: mask has bit r set for every register the instruction reads or writes.
inline void operand_hook(CpuContext* ctx, uint32_t mask) {
  uint32_t i = ctx->ld_index;
  if (ctx->ld_countdown[i]) --ctx->ld_countdown[i];  // in a load's shadow: free
  else cycles_charge(1);
  for (uint32_t m = mask & ~1u; m; m &= m - 1) ctx->ld_countdown[__builtin_ctz(m)] = 0;
  uint32_t p = ctx->ld_pending;
  ctx->ld_countdown[p] = (uint8_t)ctx->ld_latency;
  ctx->ld_prev = (uint8_t)p;
  ctx->ld_index = (uint8_t)(i | (p & 31));
  ctx->ld_pending = kNoLoadReg;
}

inline bool load_delay_on() {
  int32_t s = g_load_delay_state;
  if (s < 0) s = load_delay_enabled();
  return s != 0;
}

// cycles_charge for the interpreter's decoded blocks, which run only while charging is plain
// batching (ratio 1.0, not conservative, no probe, no catch-up, no block counter): a batch open
// with room left takes the cycles at once, as cycles_charge does then; the rest is cycles_charge.
inline void cycles_charge_in_block(uint32_t n) {
  const uint64_t next = (uint64_t)g_sched.pending + n;
  if (g_sched.pending != 0 && next < g_sched.pending_limit) [[likely]] g_sched.pending = (uint32_t)next;
  else cycles_charge(n);
}

// kBlock (the fast loads below too): charged as cycles_charge_in_block.
template <bool kBlock = false>
inline void charge_step(uint32_t n) {
  if constexpr (kBlock) cycles_charge_in_block(n);
  else cycles_charge(n);
}

// The first steps of every load, fast or slow: consume the slot, clear the source registers
// countdowns, retire the load in flight. The caller then issues the new load with its latency.
template <bool kBlock = false>
inline void load_slot_retire(CpuContext* ctx, uint32_t dest, uint32_t mask) {
  uint32_t i = ctx->ld_index;
  if (ctx->ld_countdown[i]) --ctx->ld_countdown[i];
  else charge_step<kBlock>(1);
  if constexpr (kBlock) {
    if (mask) ctx->ld_countdown[__builtin_ctz(mask)] = 0;  // a block's loads name one source
  } else {
    for (uint32_t m = mask; m; m &= m - 1) ctx->ld_countdown[__builtin_ctz(m)] = 0;
  }
  uint32_t p = ctx->ld_pending;
  bool same = dest == p;
  uint32_t q = same ? 0 : p;
  ctx->ld_countdown[q] = (uint8_t)ctx->ld_latency;
  ctx->ld_prev = (uint8_t)q;
  ctx->ld_pending = kNoLoadReg;
  ctx->ld_countdown[same ? i : (i | (p & 31))] = 0;
  ctx->ld_index = 0;
}

// A RAM load of the word at RAM offset off, its slot's cycle charged: the wait for that word
// when the write queue still holds it (core/write_queue.h).
template <bool kBlock = false>
inline void write_queue_load(uint32_t off) {
  if (write_queue_word(off)) [[unlikely]] {
    const uint32_t w = write_queue_wait(off, sched_now());
    if (w) charge_step<kBlock>(w);
  }
}

// Bookkeeping of a RAM load of addr issued into dest (latency 5, plus 2 when no load was in
// flight, after the wait for a word still in the write queue).
template <bool kBlock = false>
inline void fast_load_account(CpuContext* ctx, uint32_t addr, uint32_t dest, uint32_t mask) {
  load_slot_retire<kBlock>(ctx, dest, mask);
  write_queue_load<kBlock>(addr & g_mem.ram_mask);
  ctx->ld_latency = 5;
  charge_step<kBlock>(5 + ((ctx->ld_prev >> 4) & 2));
  ctx->ld_pending = (uint8_t)dest;
}

// True when addr may be read inline from main RAM. KSEG2 (0xC0000000 and up) is not memory:
// the bus reads it as 0 and counts it, so it must take the slow path too.
inline bool fast_load_ok(uint32_t addr) {
  return ((addr & 0x1F800000) | (lockstep_state | data_shard_capture_active)) == 0 &&
         addr < 0xC0000000u;
}

template <bool kBlock = false>
inline uint32_t load32_fast(CpuContext* ctx, uint32_t addr, uint32_t dest, uint32_t mask) {
  if (!fast_load_ok(addr)) [[unlikely]] return bus_load32_slow(ctx, addr, dest, mask);
  if (load_delay_on()) fast_load_account<kBlock>(ctx, addr, dest, mask);
  uint32_t v;
  __builtin_memcpy(&v, g_mem.ram + (addr & g_mem.ram_mask & 0x1FFFFFFC), 4);
  return v;
}

template <bool kBlock = false>
inline uint16_t load16_fast(CpuContext* ctx, uint32_t addr, uint32_t dest, uint32_t mask) {
  if (!fast_load_ok(addr)) [[unlikely]] return bus_load16_slow(ctx, addr, dest, mask);
  if (load_delay_on()) fast_load_account<kBlock>(ctx, addr, dest, mask);
  uint16_t v;
  __builtin_memcpy(&v, g_mem.ram + (addr & g_mem.ram_mask & 0x1FFFFFFE), 2);
  return v;
}
