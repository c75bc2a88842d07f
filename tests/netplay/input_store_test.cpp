/*
 * Checks how input rows are stored per seat and tick, and what is handed out when the wanted row
 * is absent. A row can be put locally, received from the wire or invented, and a fetch tries the
 * session first, then the store, then a neutral invention. The last tests cover the stall reason
 * text and the wire hole log line, which also sets that text. The fake host supplies the clock,
 * the arrived ticks and the captured log.
 */
#include "netplay/tvo/input_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "netplay/netplay_pad.h"
#include "tests/netplay/tvo_fake_host.h"

namespace {

// Every axis is off centre, so a test can tell a copied row from an invented neutral one.
InputRecord real(uint32_t tick, uint16_t buttons, uint8_t mode = 1) {
  InputRecord r{};
  r.tick = tick;
  r.buttons = buttons;
  r.axis0 = 20;
  r.axis1 = -20;
  r.axis2 = 0x10;
  r.axis3 = 0xF0;
  r.pad_mode = mode;
  r.present = 1;
  return r;
}

std::unique_ptr<InputStore> store(int seats) {
  auto s = std::make_unique<InputStore>();
  input_store_init(s.get(), seats);
  return s;
}

// Seat counts are clamped to 1 through 8. A store of two seats takes seats 0 and 1, so 2 is the
// first one refused.
TEST(InputStore, SeatCountAndRefusals) {
  EXPECT_EQ(store(0)->seat_count, 1);
  EXPECT_EQ(store(-3)->seat_count, 1);
  EXPECT_EQ(store(9)->seat_count, 8);
  auto s = store(2);
  InputRecord r = real(5, 0x1234);
  EXPECT_FALSE(input_store_put(s.get(), 2, &r));
  EXPECT_FALSE(input_store_put(s.get(), -1, &r));
  EXPECT_FALSE(input_store_put(nullptr, 0, &r));
  // The seat is valid now, so the cleared present flag alone causes the refusal.
  r.present = 0;
  EXPECT_FALSE(input_store_put(s.get(), 0, &r));
  EXPECT_FALSE(input_store_invent_hold(s.get(), 2, 5));
}

TEST(InputStore, SlotsAreCheckedByTick) {
  auto s = store(2);
  InputRecord r = real(5, 0x1234);
  // Set on purpose, to show that the receiving path clears the flag.
  r.predicted = 1;
  ASSERT_TRUE(input_store_put_received(s.get(), 1, &r));
  InputRecord got{};
  ASSERT_TRUE(input_store_get(s.get(), 1, 5, &got));
  EXPECT_EQ(got.predicted, 0);  // received rows are real
  EXPECT_EQ(got.axis3, 0xF0);
  EXPECT_EQ(s->received, 1u);
  // Tick 133 maps to the slot of tick 5, and the tick kept in the row makes the lookup miss.
  EXPECT_FALSE(input_store_get(s.get(), 1, 5 + 128, &got));  // same slot, other tick
  InputRecord later = real(5 + 128, 0x4321);
  ASSERT_TRUE(input_store_put(s.get(), 1, &later));
  EXPECT_FALSE(input_store_get(s.get(), 1, 5, &got));  // the reused slot misses
}

TEST(InputStore, HeldInventionLooksBack127Ticks) {
  // Rows 127 and 128 ticks back are 873 and 872. Tick 872 shares its slot with tick 1000, the row
  // being invented, so 873 is the oldest one that can still be held.
  for (uint32_t back : {127u, 128u}) {
    auto s = store(2);
    InputRecord r = real(1000 - back, 0x0F0F, 2);
    ASSERT_TRUE(input_store_put(s.get(), 1, &r));
    InputRecord inv{};
    ASSERT_TRUE(input_store_invent_hold(s.get(), 1, 1000, &inv));
    EXPECT_EQ(inv.predicted, 1);
    EXPECT_EQ(inv.tick, 1000u);
    if (back == 127) {
      EXPECT_EQ(inv.buttons, 0x0F0F);
      EXPECT_EQ(inv.axis0, 20);
      EXPECT_EQ(inv.axis3, 0xF0);
    } else {
      EXPECT_EQ(inv.buttons, 0xFFFF);  // the template
      EXPECT_EQ(inv.axis2, 0x80);
    }
    EXPECT_EQ(s->invented, 1u);
  }
  auto s = store(1);
  InputRecord inv{};
  // The search has to stop at tick 0, since an unsigned tick would wrap below it. The invented row
  // is also stored, as the lookup after it shows.
  ASSERT_TRUE(input_store_invent_hold(s.get(), 0, 0, &inv));  // nothing before tick 0
  EXPECT_EQ(inv.buttons, 0xFFFF);
  EXPECT_TRUE(input_store_get(s.get(), 0, 0, nullptr));
}

TEST(InputStore, NeutralInventionKeepsOnlyThePadKind) {
  auto s = store(2);
  // All button bits are 0 here, so the 0xFFFF expected below cannot have been copied from this
  // row.
  InputRecord r = real(40, 0x0000, 3);
  ASSERT_TRUE(input_store_put(s.get(), 1, &r));
  InputRecord inv{};
  ASSERT_TRUE(input_store_invent_neutral(s.get(), 1, 41, &inv));
  EXPECT_EQ(inv.buttons, 0xFFFF);
  EXPECT_EQ(inv.pad_mode, 3);
  EXPECT_EQ(inv.axis0, 0);
  EXPECT_EQ(inv.axis2, 0x80);  // centred raw axes, not a full deflection
  EXPECT_EQ(inv.axis3, 0x80);
}

TEST(InputStore, FetchPrefersTheSessionThenTheStore) {
  FakeTvoHost host;
  host.install();
  const PadRecord pad{0xFFFB, {0x80, 0x80, 0x33, 0x44}, 9, 1};  // kind 9 reads as digital
  // Static because the lambda below captures nothing and could not use an ordinary local.
  static KnetInputRecord s_wire;
  s_wire = KnetInputRecord{};
  s_wire.len = 8;
  s_wire.valid = 1;
  std::memcpy(s_wire.data, &pad, 8);
  TvoKnetLink link{};
  link.remote_input = [](KnetSession*, int, uint32_t tick, KnetInputRecord* out) {
    *out = s_wire;
    out->tick = tick;
    // The session has an input for tick 12 only; other ticks have to come from elsewhere.
    return tick == 12;
  };
  tvo_set_knet_link(&link);
  auto s = store(2);
  InputRecord out{};
  ASSERT_TRUE(input_store_fetch(s.get(), 1, 0, 12, true, &out));
  EXPECT_EQ(out.buttons, 0xFFFB);
  EXPECT_EQ(out.pad_mode, 0);
  EXPECT_EQ(out.axis2, 0x80);  // digital: centred
  EXPECT_EQ(s->received, 1u);
  // Not active: the store's row; nothing stored: a neutral invention.
  InputRecord kept = real(13, 0x1111);
  input_store_put(s.get(), 1, &kept);
  ASSERT_TRUE(input_store_fetch(s.get(), 1, 0, 13, false, &out));
  EXPECT_EQ(out.buttons, 0x1111);
  // The session has nothing for 14 and neither does the store. The 0x1111 of tick 13 is not
  // carried over: the fallback is neutral, not held.
  ASSERT_TRUE(input_store_fetch(s.get(), 1, 0, 14, true, &out));
  EXPECT_EQ(out.buttons, 0xFFFF);
  EXPECT_EQ(out.predicted, 1);
}

TEST(StallReason, CutAt79Characters) {
  const std::string long_text(100, 'x');
  tvo_set_stall_reason(long_text.c_str());
  EXPECT_EQ(std::string(tvo_stall_reason()), std::string(79, 'x'));
  tvo_set_stall_reason("");
  EXPECT_STREQ(tvo_stall_reason(), "");
  // Sets a text first, so that the null below is seen to clear it.
  tvo_set_stall_reason("prepare_tip");
  tvo_set_stall_reason(nullptr);
  EXPECT_STREQ(tvo_stall_reason(), "");
}

TEST(WireHole, ReportsHoleOncePerSecond) {
  FakeTvoHost host;
  host.delay = 3;
  host.install();
  // Seat 1 has ticks 14 and 15 but not the needed 11, so the hole runs from 11 to 13, a span of 3.
  host.arrived = {{1, 14}, {1, 15}};
  const KnetStats* st = host.at(15, 5);
  tvo_wire_hole(1, 10, 11, st, "runway_grace");
  EXPECT_STREQ(tvo_stall_reason(), "wire_hole");
  ASSERT_EQ(host.count_lines("WIRE_HOLE"), 1);
  const std::string& line = FakeTvoHost::lines().back();
  EXPECT_NE(line.find("need=11 tip=15 hole_end=13 hole_span=3 first_present=14"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("red_win_lo≈12 need_in_red_win=0 stall=runway_grace"), std::string::npos)
      << line;
  // At 999 ms the repeat is still held back; one more millisecond completes the second and lets it
  // through.
  host.now += 999;
  tvo_wire_hole(1, 10, 11, st, "runway_grace");
  EXPECT_EQ(host.count_lines("WIRE_HOLE"), 1);
  host.now += 1;
  tvo_wire_hole(1, 10, 11, st, "runway_grace");
  EXPECT_EQ(host.count_lines("WIRE_HOLE"), 2);
  // The clock has not moved since the last report, so only the tip going from 15 to 16 can cause
  // this one.
  tvo_wire_hole(1, 10, 11, host.at(16, 6), "runway_grace");  // a new tip reports at once
  EXPECT_EQ(host.count_lines("WIRE_HOLE"), 3);
}

}  // namespace
