#pragma once
// Wire promotion (the peers' real inputs replace the predictions of the input history, and a
// prediction that mattered opens a rollback episode) and the hc-fork watch (a core divergence
// that persists without a misprediction opens a state resync episode on the host).
// Emulation thread only.
#include <cstdint>

// One pass of promotion; the number of episodes it opened (the frame's inputs must then be
// admitted again).
int rb_wire_promote();
// Forgets every promotion book (rollback start).
void rb_promote_reset();
// The one-shot sweep after an FMV lockstep releases: every difference is only promoted.
void rb_promote_sweep();
// The pending deferred rewind, if any.
bool rb_deferred_rewind(uint32_t* tick, int* seat);
// Keeps a rewind at `tick` for when no episode is open (the earliest one kept wins).
void rb_defer_rewind(uint32_t tick, int seat);
// The host's watch of the first mismatched tick m: an episode at m once it persisted 16 ticks.
void rb_fork_watch(uint32_t m);
void netplay_fork_reset();
void netplay_fork_restart();
