/*
 * Feeds digests, seat reports and input keys to three pieces of the rollback code and checks what
 * each one decides. The tracker pairs our digest of a tick with the peers' digests and moves a
 * confirmed tick forward while they match, so most tests add digests for both sides and then read
 * that tick, the first mismatch or the result of a gap skip. The agreement table collects four
 * values per seat for one epoch, and the classifier grades a used input against the one that
 * arrived. Each test builds its own state, so their order does not matter.
 */
#include "netplay/tvo/digest_tracker.h"

#include <gtest/gtest.h>

#include <memory>

#include "netplay/tvo/input_record.h"
#include "netplay/tvo/mispredict.h"

namespace {

// The default mask 0 names no seat. The tests that keep it report only as seat 1, and that one
// report is enough to confirm a tick.
std::unique_ptr<DigestTracker> tracker(uint32_t expected = 0) {
  auto t = std::make_unique<DigestTracker>();
  digest_tracker_reset(t.get());
  digest_tracker_set_expected(t.get(), expected);
  return t;
}

TEST(DigestTracker, ConfirmsUpToFirstMismatch) {
  auto t = tracker();
  // Ticks 0 to 2 agree, tick 3 differs and tick 4 agrees again.
  for (uint32_t tick = 0; tick < 3; ++tick) {
    digest_tracker_add_local(t.get(), tick, 0x100 + tick);
    digest_tracker_add_peer(t.get(), 1, tick, 0x100 + tick);
  }
  digest_tracker_add_local(t.get(), 3, 0xAAAA);
  digest_tracker_add_peer(t.get(), 1, 3, 0xBBBB);
  digest_tracker_add_local(t.get(), 4, 7);
  digest_tracker_add_peer(t.get(), 1, 4, 7);
  // The equal digests at tick 4 do not count, because confirmation cannot pass the mismatch at 3.
  EXPECT_EQ(digest_tracker_confirmed(t.get()), 2u);
  EXPECT_TRUE(digest_tracker_confirmed_through(t.get(), 2));
  EXPECT_FALSE(digest_tracker_confirmed_through(t.get(), 3));
  uint32_t tick = 0, local = 0, peer = 0, flags = 0;
  ASSERT_TRUE(digest_tracker_first_mismatch(t.get(), &tick, &local, &peer, &flags));
  EXPECT_EQ(tick, 3u);
  EXPECT_EQ(local, 0xAAAAu);
  EXPECT_EQ(peer, 0xBBBBu);
  // With the empty mask the flags come back as 1. With a mask set they equal that mask, as the
  // test with several seats shows.
  EXPECT_EQ(flags, 1u);
  EXPECT_FALSE(digest_tracker_skip_gap(t.get()));  // the next tick holds digests: no hole

  // Resetting to a tick makes that tick the confirmed one without any digest for it, and drops the
  // stored digests, so tick 4 is gone afterwards.
  digest_tracker_reset_to(t.get(), 40);
  EXPECT_EQ(digest_tracker_confirmed(t.get()), 40u);
  EXPECT_FALSE(digest_tracker_local(t.get(), 4, nullptr));
}

// Ticks 2 and 130 are 128 apart. Both digests are 5, so only the tick kept with the slot can stop
// them from being taken for a match.
TEST(DigestTracker, ReusedSlotDoesNotPair) {
  auto t = tracker();
  digest_tracker_add_local(t.get(), 2, 5);
  digest_tracker_add_peer(t.get(), 1, 130, 5);  // same slot, another tick
  // A confirmed tick of 0 is ambiguous: it is returned when nothing is confirmed and also when
  // tick 0 is. Only the confirmed_through query tells the two apart.
  EXPECT_EQ(digest_tracker_confirmed(t.get()), 0u);
  EXPECT_FALSE(digest_tracker_confirmed_through(t.get(), 0));
  EXPECT_FALSE(digest_tracker_peer(t.get(), 2, nullptr));
}

TEST(DigestTracker, SeveralSeatsConfirmTogether) {
  auto t = tracker(0x06);  // seats 1 and 2
  digest_tracker_add_local(t.get(), 0, 9);
  digest_tracker_add_peer(t.get(), 1, 0, 9);
  EXPECT_FALSE(digest_tracker_confirmed_through(t.get(), 0));
  digest_tracker_add_peer(t.get(), 5, 0, 9);  // not expected: ignored
  digest_tracker_add_peer(t.get(), 9, 0, 9);
  EXPECT_FALSE(digest_tracker_confirmed_through(t.get(), 0));
  // Seat 2 was the last seat of the mask still owed for tick 0, so this one report completes it.
  digest_tracker_add_peer(t.get(), 2, 0, 9);
  EXPECT_TRUE(digest_tracker_confirmed_through(t.get(), 0));

  // Seat 2 disagrees with seat 1 and with us: blocked, and seat 2's value is reported.
  digest_tracker_add_local(t.get(), 1, 4);
  digest_tracker_add_peer(t.get(), 1, 1, 4);
  digest_tracker_add_peer(t.get(), 2, 1, 8);
  EXPECT_EQ(digest_tracker_confirmed(t.get()), 0u);
  uint32_t tick = 0, local = 0, peer = 0, flags = 0;
  ASSERT_TRUE(digest_tracker_first_mismatch(t.get(), &tick, &local, &peer, &flags));
  EXPECT_EQ(tick, 1u);
  EXPECT_EQ(peer, 8u);
  // The flags hold the whole expected mask, not just 0x04 for the seat that differs.
  EXPECT_EQ(flags, 0x06u);
}

// Both sides lack ticks 11 and 13 after the confirmed tick 10, while 12 and 14 agree. The skip
// then moves the confirmed tick to 14. When tick 13 holds 1 against 2, the skip is refused and the
// tick stays at 10, although 14 still agrees.
TEST(DigestTracker, SkipsHoleOnlyWhenLaterTicksAgree) {
  for (bool bad13 : {false, true}) {
    auto t = tracker();
    digest_tracker_reset_to(t.get(), 10);
    for (uint32_t tick : {12u, 14u}) {
      digest_tracker_add_local(t.get(), tick, tick);
      digest_tracker_add_peer(t.get(), 1, tick, tick);
    }
    if (bad13) {
      digest_tracker_add_local(t.get(), 13, 1);
      digest_tracker_add_peer(t.get(), 1, 13, 2);
    }
    EXPECT_EQ(digest_tracker_skip_gap(t.get()), !bad13);
    EXPECT_EQ(digest_tracker_confirmed(t.get()), bad13 ? 10u : 14u);
  }
}

// A lost peer report right after the confirmed tick must not hide a divergence behind it: the
// first later tick with both digests decides, named at the first unconfirmed tick.
TEST(DigestTracker, AMismatchBehindALostReportIsFound) {
  auto t = tracker();
  digest_tracker_reset_to(t.get(), 10);
  for (uint32_t tick = 11; tick <= 14; ++tick) digest_tracker_add_local(t.get(), tick, tick);
  // The peer's reports for 11 and 12 are lost; 13 arrives as 113 against our 13, and 14 matches.
  for (uint32_t tick : {13u, 14u}) digest_tracker_add_peer(t.get(), 1, tick, tick + (tick == 13 ? 100 : 0));
  uint32_t at = 0, local = 0, peer = 0;
  ASSERT_TRUE(digest_tracker_first_mismatch(t.get(), &at, &local, &peer));
  // The tick and the values come from different places: 11 is the first unconfirmed tick, while 13
  // and 113 are the digests of tick 13, where the difference showed.
  EXPECT_EQ(at, 11u);
  EXPECT_EQ(local, 13u);
  EXPECT_EQ(peer, 113u);
  // Equal later ticks: no mismatch, and the hole stays unconfirmed.
  auto u = tracker();
  digest_tracker_reset_to(u.get(), 10);
  for (uint32_t tick = 11; tick <= 14; ++tick) digest_tracker_add_local(u.get(), tick, tick);
  digest_tracker_add_peer(u.get(), 1, 13, 13);
  EXPECT_FALSE(digest_tracker_first_mismatch(u.get(), &at, &local, &peer));
  EXPECT_EQ(digest_tracker_confirmed(u.get()), 10u);
  // The lost reports are skipped once the later ticks agree.
  EXPECT_TRUE(digest_tracker_skip_gap(u.get()));
  // The skip ends at 13, the last tick with both digests; tick 14 has only ours.
  EXPECT_EQ(digest_tracker_confirmed(u.get()), 13u);
}

TEST(SeatAgreementTable, ReportsAndConsensus) {
  SeatAgreementTable t;
  // 0x0B is binary 1011, hence the three seats; 0x21 is the epoch each report has to carry.
  seat_table_init(&t, 0x0B, 0x21);  // seats 0, 1, 3
  const uint32_t a[4] = {1, 2, 3, 4};
  const uint32_t b[4] = {1, 2, 9, 4};
  EXPECT_FALSE(seat_table_put(&t, 1, 0x22, a, true));  // another epoch
  EXPECT_FALSE(seat_table_put(&t, 2, 0x21, a, true));  // not expected
  EXPECT_FALSE(seat_table_put(&t, 8, 0x21, a, true));
  uint32_t out[4];
  int seat = 0;
  // Without any report there is no consensus, and the output is zeroed rather than left as it was.
  EXPECT_FALSE(seat_table_consensus(&t, nullptr, out, &seat));
  EXPECT_EQ(out[0], 0u);
  ASSERT_TRUE(seat_table_put(&t, 0, 0x21, a, true));
  ASSERT_TRUE(seat_table_put(&t, 1, 0x21, a, false));
  EXPECT_EQ(seat_table_missing(&t), 0x08u);
  // 0x0A joins seat 1 (0x02), which reported but is not ready, and seat 3 (0x08), which has not
  // reported.
  EXPECT_EQ(seat_table_not_ready(&t), 0x0Au);
  // Consensus covers only the seats that have reported, so it holds here with seat 3 still
  // missing. A caller that needs everyone has to check all_received as well.
  EXPECT_TRUE(seat_table_consensus(&t, nullptr, out, &seat));
  EXPECT_EQ(seat, -1);
  ASSERT_TRUE(seat_table_put(&t, 3, 0x21, b, true));
  ASSERT_TRUE(seat_table_put(&t, 1, 0x21, a, true));  // a repeat overwrites and readies
  EXPECT_TRUE(seat_table_all_received(&t));
  EXPECT_TRUE(seat_table_all_ready(&t));
  // Seat 3 sent 9 where the others sent 3, so it is the seat named. With no values of our own
  // passed in, the output keeps the agreed 3; with ours passed in, it shows the 9 instead.
  EXPECT_FALSE(seat_table_consensus(&t, nullptr, out, &seat));
  EXPECT_EQ(seat, 3);
  EXPECT_EQ(out[2], 3u);  // the reference
  EXPECT_FALSE(seat_table_consensus(&t, a, out, &seat));
  EXPECT_EQ(out[2], 9u);  // against ours: the value that differs from it
  EXPECT_EQ(out[0], 1u);
}

TEST(SeatAgreementTable, SingleSeat) {
  EXPECT_EQ(single_seat(0x10), 4);
  EXPECT_EQ(single_seat(0x11), -1);
  EXPECT_EQ(single_seat(0), -1);
  // 0x180 has bits 7 and 8 set; dropping bit 8 leaves 0x80, a single seat.
  EXPECT_EQ(single_seat(0x180), 7);  // only the low 8 bits count
}

// ---- Misprediction classifier ----------------------------------------------------------------

bool yes(void*) { return true; }
bool no(void*) { return false; }

// The first field is fixed at 50, so two keys can differ only in buttons, sticks and the predicted
// flag.
InputKey key(int8_t x, int8_t y, bool predicted, uint16_t buttons = 0xFFFF) {
  return InputKey{50, buttons, x, y, static_cast<uint8_t>(predicted ? 1 : 0)};
}

TEST(Mispredict, ClassifiesAgainstTolerance) {
  MispredictTolerance tol;
  mispredict_tolerance_init(&tol);
  MispredictHooks confirmed{};
  confirmed.confirmed = yes;
  MispredictHooks unconfirmed{};
  unconfirmed.confirmed = no;
  // Each row is a used input, the input that arrived, the mode and the expected grade. Lenient
  // mode takes a predicted (30,20) against (25,22) as near only if the confirmed hook says yes; a
  // row that was not predicted is graded close or near by distance. Strict mode accepts (40,10)
  // against (30,4) but not 6 against -6.
  struct Case {
    InputKey history, wire;
    bool lenient;
    const MispredictHooks* hooks;
    int code;
  } cases[] = {
      {key(5, 5, true), key(5, 5, false), false, &confirmed, kMispredictIdentical},
      {key(5, 5, true), key(5, 5, false), true, &confirmed, kMispredictIdentical},
      {key(0, 0, true, 0xFFFE), key(0, 0, false), false, &confirmed, kMispredictDifferent},
      {key(0, 0, true, 0xFFFE), key(0, 0, false), true, &confirmed, kMispredictDifferent},
      {key(13, 0, true), key(2, 0, false), false, &confirmed, kMispredictDifferent},
      {key(40, 10, true), key(30, 4, false), false, &confirmed, kMispredictStrictEquivalent},
      {key(6, 0, true), key(-6, 0, false), false, &confirmed, kMispredictDifferent},
      {key(40, 0, true), key(-1, 0, false), false, &confirmed, kMispredictDifferent},
      {key(60, 0, true), key(50, 0, false), true, &confirmed, kMispredictDifferent},
      {key(30, 20, true), key(25, 22, false), true, &confirmed, kMispredictNearConfirmed},
      {key(30, 20, true), key(25, 22, false), true, &unconfirmed, kMispredictDifferent},
      {key(85, 20, true), key(80, 22, false), true, &confirmed, kMispredictDifferent},
      {key(30, 20, true), key(30, -85, false), true, &confirmed, kMispredictDifferent},
      {key(30, 20, false), key(28, 22, false), true, &confirmed, kMispredictClose},
      {key(30, 20, false), key(20, 22, false), true, &confirmed, kMispredictNear},
  };
  for (const Case& c : cases) {
    // All rows share this one check, so the sticks and the mode are printed to show which row
    // failed.
    EXPECT_EQ(mispredict_classify(&c.history, &c.wire, c.lenient, &tol, c.hooks), c.code)
        << int(c.history.axis0) << "," << int(c.history.axis1) << " vs " << int(c.wire.axis0)
        << "," << int(c.wire.axis1) << (c.lenient ? " lenient" : " strict");
  }
  // Saturation 0 switches the +/-85 test off.
  tol.saturation = 0;
  // The table grades this same pair as different under the default tolerance, so the saturation
  // test alone was what rejected it.
  const InputKey a = key(85, 20, true), b = key(80, 22, false);
  EXPECT_EQ(mispredict_classify(&a, &b, true, &tol, &confirmed), kMispredictNearConfirmed);
}

TEST(Mispredict, KeyAndHooks) {
  InputRecord r{};
  r.tick = 7;
  r.buttons = 0xFFF0;
  r.axis0 = -3;
  r.predicted = 5;
  InputKey k;
  input_key_make(&r, &k);
  // Any nonzero predicted value becomes 1 in the key, here from 5.
  EXPECT_EQ(k.predicted, 1);
  EXPECT_EQ(k.axis0, -3);
  MispredictHooks veto{};
  veto.identical_veto = yes;
  // The key is compared with itself, so only the veto hook can change the result. A null tolerance
  // is accepted too.
  EXPECT_EQ(mispredict_classify(&k, &k, true, nullptr, &veto), kMispredictIdenticalVetoed);
  EXPECT_EQ(mispredict_classify(&k, &k, true, nullptr, nullptr), kMispredictIdentical);
  // Without hooks the strict path still judges the sticks.
  const InputKey near_a = key(40, 10, true), near_b = key(30, 4, false);
  const InputKey far_a = key(6, 0, true), far_b = key(-6, 0, false);
  EXPECT_EQ(mispredict_classify(&near_a, &near_b, false, nullptr, nullptr),
            kMispredictStrictEquivalent);
  EXPECT_EQ(mispredict_classify(&far_a, &far_b, false, nullptr, nullptr), kMispredictDifferent);
  MispredictHooks over{};
  over.over_accept = yes;
  // Equal sticks and one differing button bit would be graded different; the over_accept hook
  // turns that into an accepted result.
  const InputKey a = key(20, 0, true, 0xFFFE), b = key(20, 0, false);
  EXPECT_EQ(mispredict_classify(&a, &b, false, nullptr, &over), kMispredictOverAccepted);
}

}  // namespace
