// Rollback netplay: the entry points the core and the host call into the rollback layer, and a
// seat's BIOS offer (netplay/bios_offer.cpp).
#pragma once
#include <cstdint>

#include "netplay/netplay_match.h"

struct CpuContext;

// The safe point's side of the rollback layer is the devices' netplay slots (core/netplay_slots.h:
// the session and self-check state, netplay_active, netplay_safe_point_idle and the calls); this
// layer fills them.
void netplay_install_slots();
// Safe-point step of a rollback match (netplay/rb_start.cpp: a pending snapshot, a resume), and
// the determinism self-check's (netplay/rb_selfcheck.cpp).
void netplay_safe_point_step_impl(CpuContext* ctx, uint32_t pc);
void rb_selfcheck_block_edge(CpuContext* cpu, uint32_t pc);
extern const bool& g_rb_save_pending;
extern const bool& g_rb_load_pending;
extern const bool& g_rb_realign_load;
extern const bool& g_rb_resume_pending;
uint32_t rollback_recover_null_pc_impl(CpuContext* ctx);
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
