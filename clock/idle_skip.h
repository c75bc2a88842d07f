// Idle-loop skipping: a guest loop whose iterations store nothing (or only count one counter
// down), touch no I/O register and leave the registers as before (or count one register down)
// changes nothing but the clock until a device event ends it. The skipper, run from the safe
// point while no interrupt is pending, recognises such a loop, measures one iteration and charges
// as many whole iterations as fit before the next enabled device event in one step, adjusting
// the countdown register or in-memory counter as if they had run.
#pragma once

#include <cstdint>

struct CpuContext;

struct IdleSkipStats {
  uint64_t skips;
  uint64_t cycles_skipped;
  uint64_t iterations_skipped;
  uint32_t last_pc;
  uint32_t last_quantum;
};
extern IdleSkipStats g_idle_skip_stats;

// 0 in a netplay session or during the determinism self-check; else the switch, reading
// PSX_IDLE_SKIP (first character '1' = on) when it was not set yet.
int idle_skip_enabled();
extern int32_t g_idle_skip_switch;  // the main switch, -1 until read
// Whether the switch has been decided (the start-up reads it before the guest runs).
inline int idle_skip_switch_known() { return g_idle_skip_switch >= 0; }
// Start-up: the switch from PSX_IDLE_SKIP when set, else from the game configuration; the same
// for the store-counter mode (PSX_IDLE_SKIP_EXT / idle_skip_store_counters). Returns 1 when the
// environment decided the main switch.
int idle_skip_configure(int config_idle_skip, int config_store_counters);
// Forces the switch (debug command, netplay, tests).
void idle_skip_set_enabled(int on);
void idle_skip_set_store_counter_mode(int on);
// The detector and skipper; pc is the block PC of the safe point. Every safe point with
// interrupts enabled asks it, so a switch known to be off is answered inline.
void idle_skip_check_switched(CpuContext* ctx, uint32_t pc);
inline void idle_skip_check(CpuContext* ctx, uint32_t pc) {
  if (g_idle_skip_switch != 0) idle_skip_check_switched(ctx, pc);
}
// The check's answers that need no more than its own state and the I/O count: with the skipper
// off or not to run here, and when an I/O access came since the last check (it starts again at pc,
// skipping nothing). Returns 1 with that answer made, 0 with nothing changed (idle_skip_check
// then runs the rest).
int idle_skip_check_at_once(uint32_t pc);
// The check does nothing while a native call's own code runs (native_overlay_depth above this
// word). The guest code that a native call hands to the interpreter runs as the interpreted game
// runs it, and is skipped in the same places: interp_settle_transfer (a native body's transfers)
// and call_through_backend (the callees it calls through the interpreter) set this word to the
// native call depth while they run and restore it after.
extern uint32_t idle_skip_interp_depth;
// Sets the word to the native call depth for the scope's life and puts the outer value back.
struct IdleSkipInterpScope {
  explicit IdleSkipInterpScope(uint32_t native_depth) : outer(idle_skip_interp_depth) {
    idle_skip_interp_depth = native_depth;
  }
  ~IdleSkipInterpScope() { idle_skip_interp_depth = outer; }
  IdleSkipInterpScope(const IdleSkipInterpScope&) = delete;
  IdleSkipInterpScope& operator=(const IdleSkipInterpScope&) = delete;
  const uint32_t outer;
};

// For a loop run forward whole (core/poll_ff.cpp): idle_skip_watch_take copies the detector's
// state at the end of a pass; idle_skip_watch_moved tells whether the next pass changed nothing
// in it but its I/O and cycle references, moved by io and cycles (no skip made or weighed, the
// streak short of the one that skips), so that each further like pass does the same;
// idle_skip_watch_forward moves the references as that many more passes would.
void idle_skip_watch_take();
bool idle_skip_watch_moved(uint64_t io, uint64_t cycles);
void idle_skip_watch_forward(uint64_t io, uint64_t cycles);
// A digest of the detector's whole state (two runs that end in the same state give the same).
uint64_t idle_skip_detector_digest();

void idle_skip_set_store_callback(void (*store)(uint32_t addr, uint32_t value));
// Null arguments select private dummy words.
void idle_skip_set_ext_words(uint32_t* enable, uint32_t* last_addr, uint32_t* last_value);
// Keeps min(count, 16) sites; a null list or a negative count keeps none.
void idle_skip_set_audited_sites(const uint32_t* sites, int count);

// Forgets the current candidate loop (after a state load or rollback): no candidate PC, streak 0,
// not armed, counter slot -2, reference cycle as given.
void idle_skip_reset_detector(uint64_t reference_cycle);
// Machine start: switches unread, detector and statistics cleared, hooks uninstalled.
void idle_skip_reset();
