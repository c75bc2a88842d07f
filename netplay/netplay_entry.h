// Rollback netplay: the entry points the core and the host call into the rollback layer, and a
// seat's BIOS offer (netplay/bios_offer.cpp).
#pragma once
#include <cstdint>

#include "netplay/netplay_match.h"

struct CpuContext;

// Safe-point step of a rollback match (netplay/rb_start.cpp: a pending snapshot, a resume), and
// the determinism self-check's (netplay/rb_selfcheck.cpp).
void netplay_safe_point_step(CpuContext* ctx, uint32_t pc);
// True when netplay_safe_point_step would return at once (no rollback session exists, or it has no
// snapshot to save, no realign load to take and no resume to flush): the safe point then leaves the
// call out, and its quiet forms stand.
struct RbSession;
extern RbSession* g_rb_session;
extern const bool& g_rb_save_pending;
extern const bool& g_rb_load_pending;
extern const bool& g_rb_realign_load;
extern const bool& g_rb_resume_pending;
inline bool netplay_safe_point_idle() {
  return g_rb_session == nullptr ||
         !(g_rb_save_pending | g_rb_resume_pending | (g_rb_load_pending & g_rb_realign_load));
}
// The self-check's state (0 off); every safe point asks it, so the test is inline.
extern int g_rb_selfcheck_state;
void rb_selfcheck_block_edge(CpuContext* cpu, uint32_t pc);
inline void rb_selfcheck_safe_point(CpuContext* ctx, uint32_t pc) {
  if (g_rb_selfcheck_state == 2) [[unlikely]]
    rb_selfcheck_block_edge(ctx, pc);
}
inline int rb_selfcheck_active() { return g_rb_selfcheck_state != 0 ? 1 : 0; }
// After a dispatch returned with nothing to resume while a state-restore resume is pending: the
// resume is given up (0); no address is guessed for it.
uint32_t rollback_recover_null_pc(CpuContext* ctx);
// The rollback layer's last snapshot PC that was a true next PC (0 = none).
uint32_t rb_sticky_pc();
// The resume after a rollback load and the boot digest sync (netplay/rb_host.h).
void flush_resume();
// True while the rollback layer holds a snapshot load that has not run yet (an episode's, a
// rereplay's or a realign's): the frame loop keeps presenting the last picture meanwhile.
int rb_hold_pending();
uint64_t rb_boot_dig0_mismatch_since();

// A seat's BIOS offer: the five fields this player sends to a lobby, in this order, and whether
// the seat is this machine's own player (set by whoever fills a seat list for the agreement).
struct BiosOffer {
  int32_t present;
  int32_t can_openbios;
  int32_t can_scph1001;
  int32_t prefer_openbios;
  uint32_t retail_crc;
  int32_t is_local;
};
static_assert(sizeof(BiosOffer) == 24, "BiosOffer is six 32-bit fields");
// The last offer published (an offer with neither BIOS announces the open-source one); the LAN
// lobby hands it to the online lobby client with its ready message (lobby/lan_loop.cpp).
void set_local_bios_offer(const BiosOffer& offer);
BiosOffer local_bios_offer();
