/*
 * Answers the rollback layer's hooks with zero or no action, and holds one BIOS offer between its
 * setter and getter.
 */
#include "netplay/netplay_stub.h"

void netplay_safe_point_step(CpuContext*, uint32_t) {}
void rb_selfcheck_safe_point(CpuContext*, uint32_t) {}
int rb_selfcheck_active() { return 0; }
uint32_t rollback_recover_null_pc(CpuContext*) { return 0; }

uint32_t rb_sticky_pc() { return 0; }
void flush_resume() {}
int rb_hold_pending() { return 0; }
uint64_t rb_boot_dig0_mismatch_since() { return 0; }

namespace {
// Starts all zero, so a read before the first set names neither BIOS.
BiosOffer s_offer{};
}

void set_local_bios_offer(const BiosOffer& offer) {
  s_offer = offer;
  if (!s_offer.can_openbios && !s_offer.can_scph1001) s_offer.can_openbios = 1;
}

BiosOffer local_bios_offer() { return s_offer; }
