#include "netplay/tvo/scheduler.h"

#include <gtest/gtest.h>

#include <string>

#include "netplay/tvo/input_store.h"
#include "tests/netplay/tvo_fake_host.h"

namespace {

class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override { clear_tvo_switches(); }
  void TearDown() override { clear_tvo_switches(); }

  // One decision for seat 1; returns the reason and whether it stalled.
  std::string decide(uint32_t wire, uint32_t tip, int32_t lead, bool* stalled = nullptr,
                     int p = 4) {
    const char* why = nullptr;
    const bool s = tvo_invent_decide(1, wire, wire, host.at(tip, lead), p, &why);
    if (stalled) *stalled = s;
    return why ? why : "";
  }

  FakeTvoHost host;
};

TEST_F(Scheduler, BootTipWaitHoldsEvenWhenLate) {
  host.delay = 2;
  host.install();
  bool stalled = false;
  EXPECT_EQ(decide(3, 2, 1, &stalled), "boot_tip_wait");
  EXPECT_TRUE(stalled);
  host.now += 5000;
  EXPECT_EQ(decide(3, 2, 1, &stalled), "boot_tip_wait");
  EXPECT_TRUE(stalled);
  EXPECT_STREQ(tvo_stall_reason(), "boot_tip_wait");
  EXPECT_EQ(host.count_lines("boot tip wait"), 1);
  EXPECT_NE(decide(3, 3, 1), "boot_tip_wait");
  // A null snapshot stalls without a reason.
  const char* why = "x";
  EXPECT_TRUE(tvo_invent_decide(1, 3, 3, nullptr, 4, &why));
  EXPECT_STREQ(why, "");
}

TEST_F(Scheduler, PredictionCapFreezesUntilAdmitted) {
  host.install();
  EXPECT_NE(decide(14, 10, -4), "pcap_freeze");
  EXPECT_EQ(decide(15, 10, -5), "pcap_freeze");
  EXPECT_EQ(decide(16, 10, -6), "pcap_freeze");
  TvoCounters c = tvo_counters();
  EXPECT_EQ(c.pcap_stalls, 2u);
  EXPECT_EQ(c.pcap_enters, 1u);
  EXPECT_EQ(c.freeze, 1);
  tvo_after_admit(false);
  EXPECT_EQ(tvo_counters().freeze, 0);
  EXPECT_EQ(host.count_lines("pcap FREEZE exit"), 1);
  EXPECT_STREQ(tvo_stall_reason(), "");
}

TEST_F(Scheduler, AdaptiveBumpOnlyOnSeatZeroAndUpTo16) {
  struct Case {
    int seat, delay;
    bool bumped;
  } cases[] = {{0, 3, true}, {1, 3, false}, {0, 15, true}, {0, 16, false}};
  for (const Case& k : cases) {
    FakeTvoHost h;
    h.seat = k.seat;
    h.delay = k.delay;
    h.install();
    for (int i = 0; i < 3; ++i) {  // three freeze entries inside five seconds
      const char* why = nullptr;
      tvo_invent_decide(1, 100, 100, h.at(20, -5), 4, &why);
      EXPECT_STREQ(why, "pcap_freeze");
      tvo_after_admit(false);
      h.now += 1000;
    }
    EXPECT_EQ(h.delay_requests.size(), k.bumped ? 1u : 0u) << k.seat << " D=" << k.delay;
    if (k.bumped) {
      EXPECT_EQ(h.delay_requests[0], k.delay + 1);
    }
  }
}

TEST_F(Scheduler, RunwayGraceWithoutRoundTripIs12ms) {
  host.delay = 0;
  host.install();
  bool stalled = false;
  EXPECT_EQ(decide(20, 20, 3, &stalled), "runway_grace");
  host.now += 11;
  EXPECT_EQ(decide(20, 20, 3, &stalled), "runway_grace");
  EXPECT_TRUE(stalled);
  EXPECT_EQ(host.count_lines("invent grace budget=12 ms"), 1);
  host.now += 1;
  EXPECT_EQ(decide(20, 20, 3, &stalled), "RUNWAY_EMPTY");
  EXPECT_FALSE(stalled);
  EXPECT_EQ(tvo_counters().runway_empty, 1u);
  EXPECT_EQ(tvo_counters().invent_gap1, 1u);
  EXPECT_EQ(host.count_lines("reason=RUNWAY_EMPTY"), 1);
}

TEST_F(Scheduler, BudgetsScaleWithDelayAndRoundTrip) {
  host.delay = 3;
  host.rtt = 30;
  host.install();
  // Consecutive needed wire ticks 17 ms apart teach the tick interval.
  for (uint32_t w = 1; w <= 4; ++w) {
    tvo_invent_grace(2, w, 12, false);
    host.now += 17;
  }
  EXPECT_EQ(tvo_counters().tick_ema, 17u);
  tvo_invent_grace(2, 5, 12, false);
  host.now += 1;
  tvo_invent_grace(2, 5, 12, false);
  EXPECT_EQ(host.count_lines("budget=12 ms (floor=8 rtt=30 rtt_raw=30 tick_ema=17 delay_ms=51"),
            1);
  // Gap 1 with a healthy peer tip: cap min(30 / 2 + 4, 20) = 19 ms.
  tvo_pacing_step(6, 6, host.at(40, 2));
  bool stalled = false;
  EXPECT_EQ(decide(41, 40, 2, &stalled), "gap1_grace");
  host.now += 1;
  EXPECT_EQ(decide(41, 40, 2, &stalled), "gap1_grace");
  EXPECT_EQ(host.count_lines("budget=19 ms"), 1);
  host.now += 18;
  EXPECT_EQ(decide(41, 40, 2, &stalled), "GAP1_PHASE");  // the peer tip is still fresh
  EXPECT_FALSE(stalled);
  // A peer tip that has not moved for long: case B, invented as legacy after its grace.
  host.now += 100;
  EXPECT_EQ(decide(42, 41, 1, &stalled), "gap1_grace");
  host.now += 19;
  EXPECT_EQ(decide(42, 41, 1, &stalled), "GAP1_LEGACY");
  EXPECT_EQ(tvo_counters().gap1_case_b, 2u);
}

TEST_F(Scheduler, FifteenExpiriesSwitchTheGraceOffFor5s) {
  host.install();
  auto expire = [&](uint32_t wire) {
    EXPECT_TRUE(tvo_invent_grace(1, wire, 12, true));
    host.now += 13;
    EXPECT_FALSE(tvo_invent_grace(1, wire, 12, true));
  };
  for (uint32_t w = 1; w <= 14; ++w) expire(w);
  // A grace that ends in time (its input came) resets the streak when the next one starts.
  EXPECT_TRUE(tvo_invent_grace(1, 100, 12, true));
  for (uint32_t w = 101; w <= 114; ++w) expire(w);
  EXPECT_EQ(host.count_lines("invent grace OFF"), 0);
  expire(115);
  EXPECT_EQ(host.count_lines("invent grace OFF 5s"), 1);
  EXPECT_FALSE(tvo_invent_grace(1, 200, 12, true));  // no grace at all now
  host.now += 5000;
  EXPECT_TRUE(tvo_invent_grace(1, 201, 12, true));
}

TEST_F(Scheduler, SwitchesReadWithFallbackAndDefaults) {
  setenv("TVO_RB_GAP1_GRACE_MS", "0", 1);
  host.install();
  bool stalled = true;
  EXPECT_EQ(decide(41, 40, 1, &stalled), "GAP1_LEGACY");  // a flat cap of 0 invents at once
  EXPECT_FALSE(stalled);

  clear_tvo_switches();
  setenv("TVO_RB_INVENT_GRACE_MS", "", 1);  // empty: the PSX_RB_ spelling counts
  setenv("PSX_RB_INVENT_GRACE_MS", "0", 1);
  host.install();
  EXPECT_EQ(decide(20, 20, 3, &stalled), "RUNWAY_EMPTY");

  clear_tvo_switches();
  setenv("TVO_RB_INVENT_GRACE_MS", "12ms", 1);  // malformed: the default 8
  host.install();
  EXPECT_EQ(decide(20, 20, 3, &stalled), "runway_grace");
  EXPECT_EQ(host.count_lines("invent grace floor=8 ms"), 1);
}

TEST_F(Scheduler, LockstepAndCushionNeverInvent) {
  host.install();
  host.lock = true;
  EXPECT_EQ(decide(20, 20, 3), "lockstep_no_invent");
  host.lock = false;
  tvo_arm_cushion();
  EXPECT_EQ(decide(21, 20, 3), "cushion_rebuild");
  // The cushion completes once the peers run at least D ahead again.
  host.delay = 2;
  tvo_pacing_step(21, 21, host.at(30, 1));
  EXPECT_EQ(tvo_counters().cushion, 1);
  tvo_pacing_step(22, 22, host.at(30, 2));
  EXPECT_EQ(tvo_counters().cushion, 0);
  EXPECT_EQ(host.count_lines("cushion rebuilt FULL remote_lead=2 D=2"), 1);
  // An absurd lead invents only inside a catch-up window.
  tvo_arm_cushion();
  EXPECT_EQ(decide(23, 40, 17), "cushion_rebuild");
  tvo_arm_invent_catchup();
  EXPECT_NE(decide(24, 40, 17), "cushion_rebuild");
}

TEST_F(Scheduler, WireTickForAndDelayCommit) {
  host.delay = 5;
  host.install();
  EXPECT_TRUE(tvo_consumption_mode());
  EXPECT_EQ(tvo_wire_tick_for(100), 100u);
  setenv("PSX_RB_ZERO_DELAY", "1", 1);
  host.install();
  EXPECT_FALSE(tvo_consumption_mode());
  EXPECT_EQ(tvo_wire_tick_for(100), 105u);
  EXPECT_EQ(host.count_lines("consumption ZERO-DELAY"), 1);

  host.session_delay = 1;  // 0 and 1 are ignored
  tvo_delay_commit();
  EXPECT_EQ(host.delay, 5);
  host.session_delay = 7;
  tvo_delay_commit();
  EXPECT_EQ(host.delay, 7);
  EXPECT_EQ(host.count_lines("delay committed 5 → 7"), 1);
}

TEST_F(Scheduler, DebtIsPaidAtMost6msPerWireTick) {
  host.install();
  tvo_note_mispredict(0);  // 20 ms while the tick is unmeasured
  ASSERT_EQ(tvo_counters().debt_ms, 20u);
  const uint32_t left[] = {14, 8, 2, 0};
  const uint32_t paid[] = {6, 6, 6, 2};
  for (int i = 0; i < 4; ++i) {
    const uint32_t wire = 10 + i;
    EXPECT_TRUE(tvo_pacing_step(wire, wire, host.at(wire + 2, 2))) << i;
    EXPECT_STREQ(tvo_stall_reason(), "timesync_pace");
    EXPECT_EQ(tvo_counters().debt_ms, left[i]);
    host.now += paid[i] - 1;
    EXPECT_TRUE(tvo_pacing_step(wire, wire, host.at(wire + 2, 2)));
    host.now += 1;
    EXPECT_FALSE(tvo_pacing_step(wire, wire, host.at(wire + 2, 2))) << i;
    host.now += 300;  // keep the tick unmeasured
  }
  EXPECT_EQ(host.count_lines("timesync pacing (debt="), 2);  // the first and the emptying shave
}

TEST_F(Scheduler, MispredictionsAtTheCapStopTimeSyncFor10s) {
  host.install();
  for (int i = 0; i < 3; ++i) tvo_note_mispredict(0);  // 20, 40, 50 (the cap)
  ASSERT_EQ(tvo_counters().debt_ms, 50u);
  for (int i = 0; i < 17; ++i) tvo_note_mispredict(0);
  EXPECT_EQ(host.count_lines("timesync OFF 10s"), 0);
  tvo_note_mispredict(0);
  EXPECT_EQ(host.count_lines("timesync OFF 10s"), 1);
  EXPECT_EQ(tvo_counters().debt_ms, 0u);
  tvo_note_mispredict(0);
  EXPECT_EQ(tvo_counters().suppressed_off, 1u);
  host.now += 10000;
  tvo_note_mispredict(0);
  EXPECT_EQ(tvo_counters().debt_ms, 20u);
  // Inside an episode a misprediction only counts.
  host.episode = true;
  tvo_note_mispredict(5);
  EXPECT_EQ(tvo_counters().suppressed_rb, 1u);
  EXPECT_EQ(tvo_counters().mispredict, 24u);
}

TEST_F(Scheduler, RunningAheadBuildsDebt) {
  host.install();
  for (uint32_t i = 0; i < 7; ++i) tvo_pacing_step(50, 50, host.at(49, -1));
  EXPECT_EQ(tvo_counters().debt_ms, 0u);
  tvo_pacing_step(50, 50, host.at(49, -1));
  EXPECT_EQ(tvo_counters().debt_ms, 8u);
  tvo_pacing_step(50, 50, host.at(52, 2));  // back behind: the count restarts
  for (uint32_t i = 0; i < 7; ++i) tvo_pacing_step(50, 50, host.at(49, -1));
  EXPECT_EQ(tvo_counters().debt_ms, 8u);
  // The once-a-second lines stayed at one each.
  EXPECT_EQ(host.count_lines("tvo: runway sim=50"), 1);
  EXPECT_EQ(host.count_lines("tvo: phase ctrl"), 1);
  host.now += 1000;
  tvo_pacing_step(50, 50, host.at(52, 2));
  EXPECT_EQ(host.count_lines("tvo: runway sim=50"), 2);
}

TEST_F(Scheduler, InventBurstsAndCrossOsLineAreRateLimited) {
  setenv("TVO_RB_GAP1_GRACE_MS", "0", 1);
  setenv("PSX_NETPLAY_CROSS_OS_PACING_DIAG", "1", 1);  // the alias counts while the name is unset
  host.install();
  for (uint32_t w = 100; w < 133; ++w) decide(w, w - 1, 1);  // 33 invents inside 50 ms
  EXPECT_EQ(host.count_lines("tvo: invent sim="), 3);
  EXPECT_EQ(host.count_lines("(burst)"), 2);
  host.now += 50;
  decide(200, 199, 1);
  EXPECT_EQ(host.count_lines("tvo: invent sim="), 4);

  for (int i = 0; i < 5; ++i) tvo_pacing_step(300, 300, host.at(302, 2));
  EXPECT_EQ(host.count_lines("tvo: cross_os_pacing platform=linux"), 1);
  host.now += 1000;
  tvo_pacing_step(300, 300, host.at(302, 2));
  EXPECT_EQ(host.count_lines("tvo: cross_os_pacing platform=linux"), 2);

  setenv("TVO_CROSS_OS_PACING_DIAG", "yes", 1);  // only exactly "1" enables it
  host.install();
  tvo_pacing_step(300, 300, host.at(302, 2));
  EXPECT_EQ(host.count_lines("cross_os_pacing"), 0);
}

// Runs `windows` auto-delay windows: a first evaluation, then per window `samples` distinct ticks
// 17 ms apart with `misses` late arrivals of `late_ms`, evaluated five seconds after the last.
struct Window {
  int delay;
  uint32_t samples;
  uint32_t misses;
  uint32_t late_ms;
  int32_t lead;
  bool relay;
  int windows = 3;
};

std::vector<int> run_window(FakeTvoHost& host, const Window& w) {
  host.delay = w.delay;
  host.session_delay = static_cast<uint8_t>(w.delay);
  host.install();
  if (w.relay) {
    TvoHostTable t = g_tvo_host;
    t.relay_pacing = 1;
    g_tvo_host = t;
  }
  uint32_t tick = 1000;
  tvo_pacing_step(tick, tick, host.at(tick + w.lead, w.lead));  // first evaluation: empty
  for (int k = 0; k < w.windows; ++k) {
    const uint32_t start = host.now;
    for (uint32_t i = 0; i < w.samples; ++i) {
      ++tick;
      host.now = i + 1 == w.samples ? start + 5000 : host.now + 17;
      if (i < w.misses) {
        const char* why = nullptr;
        tvo_invent_decide(1, tick, tick, host.at(tick, w.lead), 4, &why);  // waits for the input
        host.now += w.late_ms;
        tvo_note_remote_arrival();
        host.now -= w.late_ms;
      }
      tvo_pacing_step(tick, tick, host.at(tick + w.lead, w.lead));
    }
  }
  return host.delay_requests;
}

// The first full window is the start's and proposes nothing; a raise needs two windows in a row
// that ask for it, and answers waits of two ticks or more only.
TEST_F(Scheduler, AutoDelayProposals) {
  struct Case {
    Window w;
    std::vector<int> proposed;
  } cases[] = {
      {{3, 150, 6, 40, 0, false}, {5}},      // 40 per mille late by 40 ms: two ticks more
      {{3, 150, 6, 34, 0, false}, {4}},      // late by two ticks: one more
      {{3, 150, 6, 40, 0, false, 2}, {}},    // one window after the start's: not yet
      {{3, 150, 6, 20, 0, false}, {}},       // late by about a tick: prediction covers it
      {{3, 150, 6, 40, 2, false}, {}},       // the inputs arrive two ticks ahead on average: stays
      {{3, 150, 3, 40, 0, false}, {}},       // 20 per mille: stays
      {{3, 119, 6, 30, 0, false}, {}},       // too few samples
      {{16, 150, 6, 30, 0, false}, {}},      // already at the ceiling
      {{8, 150, 0, 0, 6, false}, {4}},       // plenty of lead and no misses: lower
      {{4, 150, 0, 0, 6, false}, {2}},       // never below 2
      {{3, 150, 0, 0, 6, false}, {2}},       // a launcher's 3 on a clean link: down to 2
      {{4, 150, 0, 0, 6, true}, {6}},        // nor below 6 on a forced relay
      {{2, 150, 0, 0, 0, false}, {}},        // a room's own 2 on a clean link: kept
      {{2, 150, 6, 40, 0, false}, {4}},      // and raised from there when the inputs come late
      {{2, 150, 6, 20, 0, false}, {3}},      // at 2, by a tick already
      {{2, 150, 6, 12, 0, false}, {}},       // not for less
      {{2, 150, 0, 0, 0, true}, {6}},        // a forced relay still needs its 6
  };
  for (const Case& c : cases) {
    FakeTvoHost h;
    EXPECT_EQ(run_window(h, c.w), c.proposed) << "D=" << c.w.delay << " samples=" << c.w.samples
                                              << " misses=" << c.w.misses << " late=" << c.w.late_ms
                                              << " lead=" << c.w.lead << " windows=" << c.w.windows;
    // Each window weighed after the start's leaves its line, whether it asked for a change or not.
    EXPECT_EQ(h.count_lines("tvo: auto delay window "), c.w.samples >= 120 ? c.w.windows - 1 : 0);
  }
}

TEST_F(Scheduler, AutoDelayOnlyFromSeatZero) {
  FakeTvoHost h;
  h.seat = 1;
  h.delay = 3;
  h.session_delay = 3;
  Window w{3, 150, 6, 40, 0, false};
  // run_window installs again; keep the seat.
  EXPECT_TRUE(run_window(h, w).empty());
  EXPECT_EQ(h.count_lines("tvo: auto delay window "), 0);
}

}  // namespace
