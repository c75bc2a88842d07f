// Poll-loop fast-forward: a short guest loop that reads GPUSTAT or a root counter and stores
// nothing, run forward whole while nothing it reads can change but as the clock moves it.
//
// A pass of such a loop (the straight code from its head to the slot of the branch back to it,
// every other branch leaving it) reads its registers, main RAM and GPUSTAT, and writes registers
// only. While no device event falls (the scheduler's quiet window), GPUSTAT changes only when the
// GPU's drawing ends, so a pass that begins with the registers the last one began with (but for one
// register counted up or down by one) makes what that pass made: the same cycles, the same steps,
// the same quiet safe point at its branch back. At the head, after two such passes in a row,
// poll_ff_arrive charges as many of them at once as end before the window closes, the drawing
// ends, the counted register reaches a value the loop compares it with, the poll hack would act,
// the debug poll comes due or the driver's step budget runs out, and moves every count the
// passes move. The pass after them runs stepped, so the loop ends on the same instruction and
// cycle as stepping ends it. With the idle skipper on and SR.IEc set, its detector runs at each
// pass's full check; the passes are run forward only while a pass changes nothing in the
// detector's state but the I/O and cycle counts it was last reset at, which then move on with
// the passes.
//
// A loop that reads the drive's interrupt flag or enable register as a byte instead (one read a
// pass, nothing else of the devices) is taken the same way: that register changes only at a
// drive event, or when a response posted ahead of its interrupt comes to show, which bounds the
// passes too (cdrom_flag_read_same_until).
//
// A loop that reads a root counter's count or target instead (timed: one counter read a pass, no
// GPUSTAT) is taken the same way, but its count moves with the clock, and so do the registers the
// pass writes before it reads them: such a pass is like the one before when only those differ.
// The passes to charge are then run on a copy of the registers, each counter read worked out ahead
// of the devices as the bus would answer it (the last pass's read, at g_poll_ff_timer_at, stood
// that far ahead of them, each later pass one pass further), up to the first pass that would leave
// the loop; the registers are those the last charged pass leaves.
//
// IMPORTANT: main (emulation) thread only.
#pragma once

#include <cstdint>

struct CpuContext;

// The switch: 1 unless PSX_POLL_FF=0 or a benchmark turned it off.
extern uint32_t g_poll_ff_on;
// Raised by a GPUSTAT, root counter count or target or drive flag read while the switch is on; the next settled transfer asks the
// fast-forward and lowers it. Code that reads no GPUSTAT pays one test of it per transfer.
extern uint32_t g_poll_ff_armed;
// The clock at the last root counter count or target read: the fast-forward works out the reads
// of the passes it charges from that read's lead over the devices, when it came in the last pass.
extern uint64_t g_poll_ff_timer_at;
// The bus at such a read (now: the clock it read at): arms the fast-forward as a GPUSTAT read does.
inline void poll_ff_timer_read(uint64_t now) {
  g_poll_ff_armed = g_poll_ff_on;
  g_poll_ff_timer_at = now;
}
// The last head whose loop the shape test refused (0: none): its transfers are answered at once.
extern uint32_t g_poll_ff_refused_head;

struct PollFfStats {
  uint64_t skips;   // fast-forwards made
  uint64_t passes;  // loop passes charged whole
  uint64_t cycles;  // guest cycles charged by them
};
extern PollFfStats g_poll_ff_stats;

// At the head t of a transfer whose safe point took the quiet form that runs no code (settle's
// 3), or no code but the idle skipper's answer from its own state (settle's 4), with the batch
// folded: records the pass that ended here and, when it is the second like
// the one before, runs passes forward as above. step_budget: steps the driver may run before one
// of its own step rules acts (its instruction guard). Returns the steps charged (0: none).
uint64_t poll_ff_arrive(CpuContext* ctx, uint32_t t, uint64_t step_budget);
