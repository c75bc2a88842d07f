// A seat's BIOS offer, kept for the lobby (see netplay_entry.h).
#include "netplay/netplay_entry.h"

namespace {
BiosOffer s_offer{};
}

void set_local_bios_offer(const BiosOffer& offer) {
  s_offer = offer;
  if (!s_offer.can_openbios && !s_offer.can_scph1001) s_offer.can_openbios = 1;
}

BiosOffer local_bios_offer() { return s_offer; }
