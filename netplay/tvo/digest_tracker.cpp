/*
 * Digests go into rings indexed by the low bits of the tick. Each accepted add then tries to walk
 * the confirmed tick forward over ticks where both sides match. The mismatch and gap queries start
 * from that confirmed tick: one names a divergence, the other steps over ticks that never got
 * paired. The seat table shares no state with the tracker. It is filled for one epoch, then
 * questioned through its masks and a word-by-word comparison.
 */
#include "netplay/tvo/digest_tracker.h"

#include <cstring>

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

// Ticks 5 and 133 share slot 5, so the stored tick on each side must match too, or a digest from
// an earlier lap would count.
bool paired_equal(const DigestTracker* t, uint32_t tick) {
  const uint32_t s = tick & (kDigestSlots - 1);
  return t->local_valid[s] && t->local_tick[s] == tick && t->peer_valid[s] &&
         t->peer_tick[s] == tick && t->local_digest[s] == t->peer_digest[s] &&
         !t->peers_disagree[s];
}

void advance(DigestTracker* t) {
  // Past the highest tick value the next tick would wrap to 0 and the walk would start over.
  if (t->confirmed_valid && t->confirmed_tick == kNone) return;
  // With nothing confirmed the walk begins at tick 0; a run that starts elsewhere needs
  // digest_tracker_reset_to first.
  uint32_t tick = t->confirmed_valid ? t->confirmed_tick + 1 : 0;
  // One late digest can release several ticks: with 9 confirmed and 11 and 12 already matched,
  // pairing 10 moves the confirmed tick to 12.
  while (paired_equal(t, tick)) {
    t->confirmed_tick = tick;
    t->confirmed_valid = 1;
    if (tick == kNone) break;
    ++tick;
  }
}

}  // namespace

void digest_tracker_reset(DigestTracker* t) {
  if (!t) return;
  const uint32_t expected = t->expected_seats;
  std::memset(t, 0, sizeof(*t));
  t->expected_seats = expected;
}

// Takes `tick` as agreed without any digest for it, so tick + 1 is the next one that must match.
void digest_tracker_reset_to(DigestTracker* t, uint32_t tick) {
  if (!t) return;
  digest_tracker_reset(t);
  t->confirmed_tick = tick;
  t->confirmed_valid = 1;
}

// Slots already paired keep their result; the new mask counts from the next peer report.
void digest_tracker_set_expected(DigestTracker* t, uint32_t mask) {
  if (t) t->expected_seats = mask & 0xFF;
}

void digest_tracker_add_local(DigestTracker* t, uint32_t tick, uint32_t digest) {
  if (!t) return;
  const uint32_t s = tick & (kDigestSlots - 1);
  t->local_tick[s] = tick;
  t->local_digest[s] = digest;
  t->local_valid[s] = 1;
  advance(t);
}

void digest_tracker_add_peer(DigestTracker* t, int seat, uint32_t tick, uint32_t digest) {
  if (!t) return;
  const uint32_t s = tick & (kDigestSlots - 1);
  const uint32_t expected = t->expected_seats & 0xFF;
  // Without a mask the seat is ignored and the latest report for a slot wins.
  if (expected == 0) {
    t->peer_tick[s] = tick;
    t->peer_digest[s] = digest;
    t->peer_valid[s] = 1;
    t->peers_disagree[s] = 0;
    advance(t);
    return;
  }
  // The range test must come before the shift, which is undefined for a negative seat.
  if (seat < 0 || seat > 7 || !(expected & (1u << seat))) return;
  // A different tick in the slot starts a new round of reports. The old tick's peer digest is
  // dropped, so it cannot pass for the result of the new round.
  if (t->report_tick[s] != tick || t->report_seats[s] == 0) {
    t->report_tick[s] = tick;
    t->report_seats[s] = 0;
    if (t->peer_valid[s] && t->peer_tick[s] != tick) t->peer_valid[s] = 0;
  }
  t->seat_digest[s][seat] = digest;
  t->report_seats[s] = static_cast<uint8_t>(t->report_seats[s] | (1u << seat));
  // With expected 0x06, seat 1 alone gives 0x02 and the tick stays unpaired until seat 2 reports
  // as well.
  if ((t->report_seats[s] & expected) != expected) {
    advance(t);
    return;
  }
  int lowest = 0;
  while (!(expected & (1u << lowest))) ++lowest;
  const uint32_t common = t->seat_digest[s][lowest];
  // If seats 1 and 2 send A and B, the peer digest is A. The flag keeps the tick from being
  // confirmed even when the local digest is also A.
  uint8_t disagree = 0;
  for (int k = 0; k < 8; ++k)
    if ((expected & (1u << k)) && t->seat_digest[s][k] != common) disagree = 1;
  t->peer_tick[s] = tick;
  t->peer_digest[s] = common;
  t->peer_valid[s] = 1;
  t->peers_disagree[s] = disagree;
  advance(t);
}

// Zero means either nothing confirmed or tick 0 confirmed; digest_tracker_confirmed_through tells
// the two apart.
uint32_t digest_tracker_confirmed(const DigestTracker* t) {
  return t && t->confirmed_valid ? t->confirmed_tick : 0;
}

bool digest_tracker_confirmed_through(const DigestTracker* t, uint32_t tick) {
  return t && t->confirmed_valid && t->confirmed_tick >= tick;
}

bool digest_tracker_local(const DigestTracker* t, uint32_t tick, uint32_t* out) {
  if (!t) return false;
  const uint32_t s = tick & (kDigestSlots - 1);
  if (!t->local_valid[s] || t->local_tick[s] != tick) return false;
  if (out) *out = t->local_digest[s];
  return true;
}

// Succeeds even when the peers disagree, and then yields the lowest expected seat's digest.
bool digest_tracker_peer(const DigestTracker* t, uint32_t tick, uint32_t* out) {
  if (!t) return false;
  const uint32_t s = tick & (kDigestSlots - 1);
  if (!t->peer_valid[s] || t->peer_tick[s] != tick) return false;
  if (out) *out = t->peer_digest[s];
  return true;
}

bool digest_tracker_first_mismatch(const DigestTracker* t, uint32_t* tick_out, uint32_t* local_out,
                                   uint32_t* peer_out, uint32_t* flags_out) {
  if (!t) return false;
  if (t->confirmed_valid && t->confirmed_tick == kNone) return false;
  const uint32_t tick = t->confirmed_valid ? t->confirmed_tick + 1 : 0;
  uint32_t local = 0, peer = 0;
  // A lost report leaves a hole after the confirmed tick; the first later tick with both digests
  // tells whether the machines still agree (a difference is named at the first unconfirmed tick).
  uint32_t probe = tick;
  // The probe passes ticks that lack only the peer digest and gives up at the first missing local
  // one. With 9 confirmed, no peer digest for 10 and a difference at 11, the result names tick 10
  // but carries the digests of 11.
  while (!(digest_tracker_local(t, probe, &local) && digest_tracker_peer(t, probe, &peer))) {
    if (!digest_tracker_local(t, probe, nullptr) || probe - tick >= kDigestSlots - 1) return false;
    ++probe;
  }
  const uint32_t s = probe & (kDigestSlots - 1);
  const bool disagree = t->peers_disagree[s] != 0;
  if (local == peer && !disagree) return false;
  uint32_t flags = 1;
  if (disagree) {
    const uint32_t expected = t->expected_seats & 0xFF;
    flags = expected;
    // The first expected seat whose own report differs from ours names the peer value.
    for (int k = 0; k < 8; ++k) {
      // `peer` starts as the lowest seat's digest, which may equal ours. The search then moves on
      // to a seat that really differs.
      if (!(expected & (1u << k))) continue;
      if (t->seat_digest[s][k] != local) {
        peer = t->seat_digest[s][k];
        break;
      }
    }
  }
  if (tick_out) *tick_out = tick;
  if (local_out) *local_out = local;
  if (peer_out) *peer_out = peer;
  if (flags_out) *flags_out = flags;
  return true;
}

bool digest_tracker_skip_gap(DigestTracker* t) {
  if (!t || !t->confirmed_valid || t->confirmed_tick == kNone) return false;
  const uint32_t base = t->confirmed_tick;
  const uint32_t next = base + 1;
  // A hole: the next tick lacks a digest on either side (a peer's report can be lost).
  if (digest_tracker_local(t, next, nullptr) && digest_tracker_peer(t, next, nullptr)) return false;
  bool any = false;
  uint32_t highest = base;
  // Slots are visited in ring order, not tick order, so nothing is changed until all have been
  // checked. With 9 confirmed and 10 unpaired, matches at 11 and 12 move the confirmed tick to 12,
  // but a difference at 12 leaves it at 9.
  for (uint32_t s = 0; s < kDigestSlots; ++s) {
    if (!t->local_valid[s] || !t->peer_valid[s]) continue;
    const uint32_t tick = t->local_tick[s];
    // The two sides of a slot can hold ticks from different laps; such a slot is no pair.
    if (t->peer_tick[s] != tick || tick <= base) continue;
    if (t->local_digest[s] != t->peer_digest[s] || t->peers_disagree[s]) return false;
    if (tick > highest) highest = tick;
    any = true;
  }
  if (!any) return false;
  t->confirmed_tick = highest;
  advance(t);
  return true;
}

void seat_table_init(SeatAgreementTable* t, uint32_t expected, uint32_t epoch) {
  if (!t) return;
  std::memset(t, 0, sizeof(*t));
  t->expected = expected & 0xFF;
  t->epoch = epoch;
}

bool seat_table_put(SeatAgreementTable* t, int seat, uint32_t epoch, const uint32_t* record,
                    bool ready) {
  // A record from another epoch is refused, so a late message cannot fill the current table.
  if (!t || epoch != t->epoch || seat < 0 || seat > 7 || !(t->expected & (1u << seat)))
    return false;
  // A null record is stored as zeros and still counts as received.
  for (int w = 0; w < 4; ++w) t->records[seat][w] = record ? record[w] : 0;
  t->received |= 1u << seat;
  // The ready bit is sticky: a later put without `ready` replaces the words but does not clear it.
  if (ready) t->ready |= 1u << seat;
  return true;
}

uint32_t seat_table_missing(const SeatAgreementTable* t) {
  return t ? t->expected & ~t->received & 0xFF : 0;
}
uint32_t seat_table_not_ready(const SeatAgreementTable* t) {
  return t ? t->expected & ~t->ready & 0xFF : 0;
}
// An empty expected mask counts as complete at once; a null table does not.
bool seat_table_all_received(const SeatAgreementTable* t) {
  return t && seat_table_missing(t) == 0;
}
bool seat_table_all_ready(const SeatAgreementTable* t) { return t && seat_table_not_ready(t) == 0; }

// `local` affects only the words written to `out`. Peers that agree with each other give true even
// if all of them differ from it, and a single reporting seat agrees with itself.
bool seat_table_consensus(const SeatAgreementTable* t, const uint32_t* local, uint32_t* out,
                          int* seat_out) {
  uint32_t words[4] = {0, 0, 0, 0};
  int first_diff = -1;
  const uint32_t considered = t ? t->expected & t->received & 0xFF : 0;
  if (considered == 0) {
    if (out) std::memcpy(out, words, sizeof(words));
    if (seat_out) *seat_out = -1;
    return false;
  }
  int lowest = 0;
  while (!(considered & (1u << lowest))) ++lowest;
  for (int w = 0; w < 4; ++w) {
    const uint32_t ref = t->records[lowest][w];
    bool agree = true;
    int last_vs_local = -1;
    for (int k = 0; k < 8; ++k) {
      if (!(considered & (1u << k))) continue;
      const uint32_t v = t->records[k][w];
      if (v != ref) {
        agree = false;
        // Words are compared in order, so if seat 3 differs in word 0 and seat 2 in word 1, seat 3
        // is named.
        if (first_diff < 0) first_diff = k;
      }
      if (local && v != local[w]) last_vs_local = k;
    }
    words[w] = ref;
    // For a split word the value comes from the highest seat that differs from `local`: 5, 5, 7
    // against a local 5 gives 7.
    if (local && !agree && last_vs_local >= 0) words[w] = t->records[last_vs_local][w];
  }
  if (out) std::memcpy(out, words, sizeof(words));
  if (seat_out) *seat_out = first_diff;
  return first_diff < 0;
}

int single_seat(uint32_t mask) {
  mask &= 0xFF;
  // Clearing the lowest set bit leaves something only when several were set: 0x06 & 0x05 is 0x04,
  // so the result is -1.
  if (mask == 0 || (mask & (mask - 1))) return -1;
  int i = 0;
  while (!(mask & 1u)) {
    mask >>= 1;
    ++i;
  }
  return i;
}
