// Rollback netplay: neutral stand-ins for the rollback layer, which is not built yet (the match
// itself is netplay/netplay_match.h and plays delay-sync).
#pragma once
#include <cstdint>

#include "netplay/netplay_match.h"

struct CpuContext;

// Safe-point steps of the rollback layer and of the determinism self-check (no snapshot, no
// self-check).
void netplay_safe_point_step(CpuContext* ctx, uint32_t pc);
void rb_selfcheck_safe_point(CpuContext* ctx, uint32_t pc);
int rb_selfcheck_active();
// Recovery PC after a dispatch returned with nothing to resume (answers only while a state-restore
// resume is pending; 0 = none).
uint32_t rollback_recover_null_pc(CpuContext* ctx);
// The rollback layer's last known dispatchable guest PC (0 = none).
uint32_t rb_sticky_pc();
// The rollback layer's resume after a load, its pending load and boot digest sync: none.
void flush_resume();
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
// The lobby keeps the last offer published (an offer with neither BIOS announces the open-source
// one) and would send it with its ready message; no lobby exists, so it is only kept.
void set_local_bios_offer(const BiosOffer& offer);
BiosOffer local_bios_offer();
