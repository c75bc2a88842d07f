#pragma once
// Pairs the local state digest of every recent tick with the peers' digest of the same tick and
// keeps the highest tick through which every tick agreed; with several peer seats each reports
// separately and disagreement among them is noted. Beside it, a per-epoch table of four-word
// records per seat with received and ready masks.
#include <cstdint>

constexpr uint32_t kDigestSlots = 128;

struct DigestTracker {
  uint32_t local_tick[kDigestSlots];
  uint32_t local_digest[kDigestSlots];
  uint8_t local_valid[kDigestSlots];
  uint32_t peer_tick[kDigestSlots];
  uint32_t peer_digest[kDigestSlots];  // the lowest expected seat's when several report
  uint8_t peer_valid[kDigestSlots];
  uint32_t confirmed_tick;
  uint8_t confirmed_valid;
  uint32_t expected_seats;  // peer seats awaited (low 8 bits); 0 = one peer, taken as it comes
  uint32_t report_tick[kDigestSlots];
  uint8_t report_seats[kDigestSlots];
  uint8_t peers_disagree[kDigestSlots];
  uint32_t seat_digest[kDigestSlots][8];
};

void digest_tracker_reset(DigestTracker* t);  // keeps expected_seats
void digest_tracker_reset_to(DigestTracker* t, uint32_t tick);
void digest_tracker_set_expected(DigestTracker* t, uint32_t mask);
void digest_tracker_add_local(DigestTracker* t, uint32_t tick, uint32_t digest);
void digest_tracker_add_peer(DigestTracker* t, int seat, uint32_t tick, uint32_t digest);
uint32_t digest_tracker_confirmed(const DigestTracker* t);
bool digest_tracker_confirmed_through(const DigestTracker* t, uint32_t tick);
bool digest_tracker_local(const DigestTracker* t, uint32_t tick, uint32_t* out);
bool digest_tracker_peer(const DigestTracker* t, uint32_t tick, uint32_t* out);
// The tick after the confirmed one when both digests are present and differ (or the peers
// disagree): true with the tick, the local digest and the peer digest. `flags_out` (optional) is 1
// for a plain mismatch, else the expected seat mask.
bool digest_tracker_first_mismatch(const DigestTracker* t, uint32_t* tick_out, uint32_t* local_out,
                                   uint32_t* peer_out, uint32_t* flags_out = nullptr);
// Moves the confirmed tick over a hole (ticks lacking the local or the peer digest, as a lost
// report leaves) when every later paired tick agrees; true when it moved.
bool digest_tracker_skip_gap(DigestTracker* t);

struct SeatAgreementTable {
  uint32_t expected;  // seat mask (low 8 bits)
  uint32_t epoch;
  uint32_t received;
  uint32_t ready;
  uint32_t records[8][4];
};

void seat_table_init(SeatAgreementTable* t, uint32_t expected, uint32_t epoch);
bool seat_table_put(SeatAgreementTable* t, int seat, uint32_t epoch, const uint32_t* record,
                    bool ready);
bool seat_table_all_received(const SeatAgreementTable* t);
bool seat_table_all_ready(const SeatAgreementTable* t);
uint32_t seat_table_missing(const SeatAgreementTable* t);
uint32_t seat_table_not_ready(const SeatAgreementTable* t);
// Consensus of the expected seats that reported: true when they agree on all four words. `out`
// holds the reference words (or, against a local record, the first disagreeing value per word);
// `seat_out` the first seat that differs from the reference, -1 when none. Outputs may be null.
bool seat_table_consensus(const SeatAgreementTable* t, const uint32_t* local, uint32_t* out,
                          int* seat_out);
// The index of the only set bit of an 8-bit mask; -1 for 0 or several bits.
int single_seat(uint32_t mask);
