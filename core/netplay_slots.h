#pragma once
// The calls the devices make into the match and rollback layer, and the state their safe points
// test. The devices own this table and include nothing of the netplay layer: the netplay layer
// fills it (netplay_install_slots: the host's start-up, a match's start, the rollback start and the
// self-check's) and until then every query answers "no match" and every call does nothing.
#include <cstdint>

struct CpuContext;
struct KnetSession;
struct RbSession;

// The rollback session (null outside a rollback match; the rollback layer creates and frees it)
// and the determinism self-check's state (0 off, 2 stepping block edges): every safe point tests
// them, so they live here and the netplay layer sets them.
extern RbSession* g_rb_session;
extern int g_rb_selfcheck_state;

struct NetplaySlots {
  // The match's state the safe points read: each points at a zero of the devices' own until the
  // table is filled.
  const int32_t* match_started;
  KnetSession* const* match_session;
  const bool* rb_save_pending;
  const bool* rb_load_pending;
  const bool* rb_realign_load;
  const bool* rb_resume_pending;
  // Safe-point step of a rollback match (a pending snapshot, a resume).
  void (*safe_point_step)(CpuContext* ctx, uint32_t pc);
  // The self-check's step at a block edge.
  void (*selfcheck_block_edge)(CpuContext* ctx, uint32_t pc);
  // After a dispatch returned with nothing to resume (0: the resume is given up).
  uint32_t (*recover_null_pc)(CpuContext* ctx);
  // The match's poll from the scheduler.
  void (*poll)();
};
extern NetplaySlots g_netplay_slots;

// Whether a match is on (its session open and the match started); every safe point asks it.
inline int netplay_active() {
  return *g_netplay_slots.match_started && *g_netplay_slots.match_session ? 1 : 0;
}
// True when netplay_safe_point_step would return at once (no rollback session exists, or it has no
// snapshot to save, no realign load to take and no resume to flush): the safe point then leaves the
// call out, and its quiet forms stand.
inline bool netplay_safe_point_idle() {
  const NetplaySlots& s = g_netplay_slots;
  return g_rb_session == nullptr ||
         !(*s.rb_save_pending | *s.rb_resume_pending | (*s.rb_load_pending & *s.rb_realign_load));
}
void netplay_safe_point_step(CpuContext* ctx, uint32_t pc);
// The self-check's step at a block edge (through its slot).
void netplay_selfcheck_block_edge(CpuContext* ctx, uint32_t pc);
inline void rb_selfcheck_safe_point(CpuContext* ctx, uint32_t pc) {
  if (g_rb_selfcheck_state == 2) [[unlikely]]
    netplay_selfcheck_block_edge(ctx, pc);
}
inline int rb_selfcheck_active() { return g_rb_selfcheck_state != 0 ? 1 : 0; }
// After a dispatch returned with nothing to resume while a state-restore resume is pending: the
// resume is given up (0); no address is guessed for it.
uint32_t rollback_recover_null_pc(CpuContext* ctx);
void netplay_poll();
