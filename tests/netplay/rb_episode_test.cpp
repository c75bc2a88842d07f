// Rollback episodes against a scripted peer: the layer runs bound to a peer session that is never
// opened (its tick set by hand); what it sends goes to the script, which the test reads, and what
// the peer says is handed to the message handlers in the episode step's order. The clock is the
// test's. Covers wire promotion, the load-tick choice, begin/follow with the tie-break, zombie
// epochs and deferred joins, baselines with ready-ACK and GO, posts, commit, and divergences.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/knet_msg.h"
#include "netplay/netplay_pad.h"
#include "netplay/netplay_entry.h"
#include "netplay/rb_episode.h"
#include "netplay/rb_host.h"
#include "netplay/rb_promote.h"
#include "netplay/tvo/digest_tracker.h"
#include "netplay/tvo/input_store.h"
#include "netplay/tvo/rb_session.h"
#include "netplay/tvo/snapshot_table.h"
#include "rb_fixture.h"

namespace {

struct Sent {
  int type;  // 20 sync, 21 rows, 22 baseline, 23 post, 25 resolved
  uint32_t epoch, a, b, c;
  uint8_t seat, kind, flags;
  uint32_t core, ready, av, ext;
};

// The scripted peer: every send is recorded; the peer's inputs by (seat, wire tick).
struct Script {
  std::vector<Sent> sent;
  std::vector<std::pair<uint64_t, PadRecord>> inputs;  // key seat << 32 | wire tick
  uint64_t now = 1000;
  uint32_t peer_tip = 0;     // the peer's highest received input tick (0: none)
  uint16_t live = 0xFFFF;    // the local pad's live buttons (active-low)
  uint32_t peer_features = 0;  // what the peer announced (kKnetFeatures bits): none, an old build

  int count(int type, int kind = -1) const {
    int n = 0;
    for (const Sent& s : sent) n += s.type == type && (kind < 0 || s.kind == kind) ? 1 : 0;
    return n;
  }
  const Sent* last(int type, int kind = -1) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (it->type == type && (kind < 0 || it->kind == kind)) return &*it;
    return nullptr;
  }
};
Script* s_script = nullptr;

int f_sync(uint32_t e, uint32_t a, uint32_t b, uint32_t c, uint8_t seat, uint8_t kind, uint8_t flags) {
  s_script->sent.push_back(Sent{20, e, a, b, c, seat, kind, flags, 0, 0, 0, 0});
  return 0;
}
int f_rows(uint32_t e, uint32_t base, uint32_t target, uint8_t seat, uint32_t first, const InputRecord*, int n) {
  s_script->sent.push_back(Sent{21, e, base, target, first, seat, 0, uint8_t(n), 0, 0, 0, 0});
  return 0;
}
int f_base(uint32_t e, uint32_t load, uint32_t core, uint32_t ready, uint32_t av, uint32_t ext) {
  s_script->sent.push_back(Sent{22, e, load, 0, 0, 0, 0, 0, core, ready, av, ext});
  return 0;
}
int f_post(uint32_t e, uint32_t tip, uint32_t core, uint32_t av, uint8_t flag) {
  s_script->sent.push_back(Sent{23, e, tip, 0, 0, 0, 0, flag, core, 0, av, 0});
  return 0;
}
int f_resolved(uint32_t tick) {
  s_script->sent.push_back(Sent{25, 0, tick, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  return 0;
}
bool f_tip(int, uint32_t* out) {
  *out = s_script->peer_tip;
  return s_script->peer_tip != 0;
}
bool f_live(uint16_t* out) {
  *out = s_script->live;
  return true;
}
bool f_input(int seat, uint32_t wire_tick, KnetInputRecord* out) {
  const uint64_t key = uint64_t(uint32_t(seat)) << 32 | wire_tick;
  for (const auto& [k, pad] : s_script->inputs)
    if (k == key) {
      *out = KnetInputRecord{};
      out->tick = wire_tick;
      out->len = sizeof pad;
      std::memcpy(out->data, &pad, sizeof pad);
      out->valid = 1;
      return true;
    }
  return false;
}
uint64_t f_clock() { return s_script->now; }

uint32_t f_features(int) { return s_script->peer_features; }

const RbWire kScriptWire = {f_sync, f_rows, f_base, f_post, f_resolved, f_tip, f_input, f_live, f_features};

constexpr uint16_t kNone = 0xFFFF, kCross = 0x4000;

class Episodes : public ::testing::Test {
 protected:
  void SetUp() override {
    s_script = &script;
    rb_set_wire(&kScriptWire);
    rb_set_clock(f_clock);
  }
  void start(int local_seat = 0) {
    layer.local = local_seat;
    if (!capturing) testing::internal::CaptureStderr();
    capturing = true;
    ASSERT_TRUE(layer.start(nullptr));
    log();
  }
  void TearDown() override {
    layer.stop();
    if (capturing) testing::internal::GetCapturedStderr();
    rb_set_wire(nullptr);
    rb_set_clock(nullptr);
    s_script = nullptr;
  }
  std::string log() {
    const std::string s = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    return s;
  }
  static void snaps(std::initializer_list<uint32_t> ticks) {
    for (uint32_t t : ticks) {
      void* blob = std::malloc(8);
      ASSERT_TRUE(snap_table_store(g_rb.table, t, blob, 8));
    }
  }
  void confirm(uint32_t t) {
    layer.tracker.confirmed_valid = 1;
    layer.tracker.confirmed_tick = t;
  }
  // A predicted history row of the peer seat.
  void predicted(int seat, uint32_t t, uint16_t buttons, uint8_t mode = 0) {
    InputRecord r{};
    r.tick = t;
    r.buttons = buttons;
    r.present = 1;
    r.predicted = 1;
    r.pad_mode = mode;
    r.axis2 = r.axis3 = 0x80;
    ASSERT_TRUE(input_store_put(&layer.store, seat, &r));
  }
  void wire(int seat, uint32_t t, uint16_t buttons, uint8_t type = 0) {
    PadRecord p{buttons, {0x80, 0x80, 0x80, 0x80}, type, 1};
    script.inputs.push_back({uint64_t(uint32_t(seat)) << 32 | rb_wire_tick_for(t), p});
  }
  InputRecord row(int seat, uint32_t t) {
    InputRecord r{};
    EXPECT_TRUE(input_store_get(&layer.store, seat, t, &r)) << t;
    return r;
  }
  // The peer seals its rows of the open window.
  void peer_seals(int seat) {
    RbSession* s = g_rb_session;
    std::vector<InputRecord> rows(s->window_length);
    for (InputRecord& r : rows) {
      r.buttons = kNone;
      r.present = 1;
      r.axis2 = r.axis3 = 0x80;
    }
    rb_on_seal_rows(seat, s->epoch, s->window_base, s->target_tick, uint8_t(seat), 0, rows.data(),
                    uint32_t(rows.size()));
  }
  // What the snapshot loader does once the episode's snapshot is applied.
  void loaded() {
    g_rb.load_pending = false;
    g_rb.local_applied = true;
    rb_baseline_step();
  }
  void peer_baseline(int seat, uint32_t ready, uint32_t core_xor = 0) {
    rb_on_baseline_msg(seat, g_rb_session->epoch, g_rb_session->load_tick, g_rb.base_core ^ core_xor, ready,
                       g_rb.base_av, g_rb.base_ext);
  }
  // This machine (seat 0) opens an episode for seat 1's misprediction at 50 (load 48, target 54)
  // at session tick 52 and reaches its replay (tick 49).
  void replaying_own() {
    start(0);
    snaps({48});
    confirm(48);
    layer.tick(52);
    ASSERT_EQ(rb_begin(50, 1), 1);
    ASSERT_EQ(g_rb_session->target_tick, 54u);
    peer_seals(1);
    loaded();
    peer_baseline(1, 0);
    script.now += 50;
    peer_baseline(1, 1);
    ASSERT_EQ(g_rb_session->phase, uint32_t(kRbReplay));
  }

  Script script;
  rb_test::Layer layer;
  bool capturing = false;
};

// ---- wire promotion ---------------------------------------------------------------------------

TEST_F(Episodes, ReleaseAfterAHeldPredictionCorrectsHistoryAndTheTicksAheadWithoutAnEpisode) {
  start();
  layer.tick(50);
  for (uint32_t t = 49; t <= 55; ++t) predicted(1, t, uint16_t(kNone & ~kCross));
  wire(1, 49, kNone);
  confirm(49);
  EXPECT_EQ(rb_wire_promote(), 0);
  for (uint32_t t = 49; t <= 55; ++t) {
    EXPECT_EQ(row(1, t).buttons, kNone) << t;
    EXPECT_EQ(row(1, t).predicted, 0) << t;
  }
  EXPECT_FALSE(rb_episode_open());
  EXPECT_EQ(script.count(20, kRbBegin), 0);
  const std::string out = log();
  EXPECT_NE(out.find("corvael: rb scrub-ahead release slot=1 from=50 end=59 sim=50 n=6 btn=ffff\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("corvael: rb wire hc-silent-promote sim=50 n=1 first_t=49 slot=1 pub=bfff wire=ffff"),
            std::string::npos)
      << out;
}

TEST_F(Episodes, PadTypeDifferenceAtACompletedTickAsksForARewind) {
  start();
  snaps({48});
  confirm(48);
  layer.tick(50);
  predicted(1, 49, kNone, 0);
  wire(1, 49, kNone, 1);
  EXPECT_EQ(rb_wire_promote(), 1);
  ASSERT_TRUE(rb_episode_open());
  EXPECT_EQ(g_rb_session->mismatch_tick, 49u);
  EXPECT_EQ(g_rb_session->load_tick, 48u);
  EXPECT_EQ(g_rb_session->edge_seat, 1);
  ASSERT_NE(script.last(20, kRbBegin), nullptr);
  EXPECT_EQ(script.last(20, kRbBegin)->b, 48u);
  EXPECT_EQ(row(1, 49).pad_mode, 1) << "the history takes the wire row";
  EXPECT_NE(log().find("corvael: rb wire rewind-request sim=50 t=49 slot=1"), std::string::npos);
}

TEST_F(Episodes, InACooldownAMismatchIsOnlyPromotedAndTheFirstPassAfterOpensTheEpisode) {
  start();
  snaps({32, 48});
  confirm(32);
  layer.tick(50);
  rb_cooldown(5, "test");
  predicted(1, 49, kNone, 0);
  wire(1, 49, uint16_t(kNone & ~kCross), 0);
  predicted(1, 50, kNone, 0);
  EXPECT_EQ(rb_wire_promote(), 0);
  EXPECT_FALSE(rb_episode_open());
  EXPECT_EQ(row(1, 49).predicted, 0);
  uint32_t t = 0;
  int seat = -1;
  ASSERT_TRUE(rb_deferred_rewind(&t, &seat));
  EXPECT_EQ(t, 49u);
  EXPECT_EQ(seat, 1);
  EXPECT_NE(log().find("corvael: rb wire promote-no-resim sim=50 n=1 reason=cooldown first_t=49 slot=1"),
            std::string::npos);
  layer.tick(55);
  EXPECT_EQ(rb_wire_promote(), 1);
  ASSERT_TRUE(rb_episode_open());
  EXPECT_EQ(g_rb_session->mismatch_tick, 49u);
  EXPECT_FALSE(rb_deferred_rewind(nullptr, nullptr));
  EXPECT_NE(log().find("corvael: rb deferred rewind t=49 slot=1"), std::string::npos);
}

// ---- load choice ------------------------------------------------------------------------------

TEST_F(Episodes, LoadChoiceRaisesToPeerResolvedAndWalksDown) {
  start();
  snaps({96, 112, 128});
  g_rb.agreed_valid = true;
  g_rb.agreed_tick = g_rb.agreed_low = 100;
  g_rb.peer_resolved = 120;
  confirm(100);
  uint32_t load = 0;
  ASSERT_TRUE(choose_load(130, &load));
  EXPECT_EQ(load, 112u);
  EXPECT_NE(log().find("corvael: rb choose_load raise 100\xE2\x86\x92"
                       "120 (agreed=100 hc_iv=96"),
            std::string::npos);
  // A NACK floor equal to that load refuses the begin.
  g_rb.nack_floor = 112;
  EXPECT_EQ(rb_begin(130, 1), 0);
  EXPECT_FALSE(rb_episode_open());
  EXPECT_NE(log().find("corvael: rb choose_load refuse load=112 \xE2\x89\xA4 peer NACK floor 112\n"), std::string::npos);
}

// The boot's misprediction at 58 with ticks up to 55 confirmed: a peer that keeps its last ticks'
// snapshots is asked to load the confirmed tick 55, an old build the interval tick 48; a confirmed
// tick too old for a peer a few ticks ahead to hold still is not loaded between the interval ticks.
TEST_F(Episodes, ALoadBetweenIntervalTicksNeedsAPeerThatKeepsItsLastTicks) {
  struct Case {
    uint32_t features, sim, load;
  };
  for (const Case& c : {Case{kKnetFeatures, 60, 55}, Case{kKnetRbLowerLoadKeeps, 60, 48},
                        Case{kKnetFeatures, 64, 48}}) {
    script.peer_features = c.features;
    start();
    snaps({32, 48, 53, 54, 55, 56, 57, 58, 59});
    g_rb.agreed_valid = true;
    g_rb.agreed_tick = g_rb.agreed_low = 48;
    confirm(55);
    layer.tick(c.sim);
    ASSERT_EQ(rb_begin(58, 1), 1) << c.load;
    EXPECT_EQ(g_rb_session->load_tick, c.load);
    ASSERT_NE(script.last(20, kRbBegin), nullptr);
    EXPECT_EQ(script.last(20, kRbBegin)->b, c.load);
    layer.stop();
  }
}

// At a long delay a misprediction is found several ticks after the last confirmed tick, while the
// peer, whose inputs come a delay ahead of its tick, stands behind this machine: at delay 7 with
// ticks up to 50 confirmed and the misprediction at 60 found at tick 62, a peer whose newest input
// here is for tick 61 played tick 54 and holds 50 still, so 50 is loaded; one whose input is for 70
// (at 63) may have dropped it, so the interval tick 48 is; so is it with no input heard yet.
TEST_F(Episodes, AtALongDelayTheConfirmedTickIsLoadedWhileThePeerStillHoldsIt) {
  struct Case {
    uint32_t peer_tip, load;
  };
  for (const Case& c : {Case{61, 50}, Case{70, 48}, Case{0, 48}}) {
    script.peer_features = kKnetFeatures;
    script.peer_tip = c.peer_tip;
    layer.delay = 7;
    start();
    snaps({32, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61});
    g_rb.agreed_valid = true;
    g_rb.agreed_tick = g_rb.agreed_low = 48;
    confirm(50);
    layer.tick(62);
    ASSERT_EQ(rb_begin(60, 1), 1) << c.peer_tip;
    EXPECT_EQ(g_rb_session->load_tick, c.load) << c.peer_tip;
    ASSERT_NE(script.last(20, kRbBegin), nullptr);
    EXPECT_EQ(script.last(20, kRbBegin)->b, c.load) << c.peer_tip;
    layer.stop();
  }
}

// The follower's side: such a load up to its own confirmed tick is joined when the opener announces
// the rule, and refused as past the agreed interval tick when it does not.
TEST_F(Episodes, AFollowerJoinsALoadBetweenIntervalTicksUpToItsConfirmedTick) {
  struct Case {
    uint32_t features, load;
    bool joins;
  };
  for (const Case& c : {Case{kKnetFeatures, 55, true}, Case{kKnetRbLowerLoadKeeps, 55, false}}) {
    script.peer_features = c.features;
    start(1);
    snaps({32, 48, 53, 54, 55, 56, 57, 58, 59});
    g_rb.agreed_valid = true;
    g_rb.agreed_tick = g_rb.agreed_low = 48;
    confirm(55);
    layer.tick(60);
    const int nacks = script.count(20, kRbNack);
    rb_on_sync(0, 1u << 3 | 0, 58, c.load, 61, 1, kRbBegin, kRbFlagLight);
    EXPECT_EQ(rb_episode_open(), c.joins) << c.load;
    EXPECT_EQ(script.count(20, kRbNack) > nacks, !c.joins) << c.load;
    if (!c.joins) {
      EXPECT_NE(log().find("past frontier=" + std::to_string(c.features == kKnetFeatures ? 55 : 48)),
                std::string::npos);
    }
    layer.stop();
  }
}

// A load a tick or two past the follower's confirmed tick, one it played already: the opener
// confirmed it on this machine's digest, and its own digest of the tick is still on the way. The
// join waits for it (no NACK): it follows once the tick is confirmed here, and refuses as past the
// frontier when the wait runs out or the digests of a tick up to the load differ.
TEST_F(Episodes, AFollowerWaitsForTheConfirmationOfALoadJustPastItsFrontier) {
  struct Case {
    const char* name;
    uint32_t confirmed_to;  // the confirmed tick when the step runs (55: unchanged)
    uint64_t later_ms;      // the clock's advance before the step
    bool mismatch;          // the digests of tick 56 differ
    bool played;            // this machine has its own digests of 56 and 57
    bool opens, nacked, waits;
  };
  for (const Case& c : {Case{"confirmed", 57, 20, false, true, true, false, false},
                        Case{"still on the way", 55, 99, false, true, false, false, true},
                        Case{"never came", 56, 100, false, true, false, true, false},
                        Case{"digests differ", 55, 0, true, true, false, true, false},
                        Case{"no digest of its own", 55, 0, false, false, false, true, false}}) {
    script.peer_features = kKnetFeatures;
    start(1);
    snaps({32, 48, 53, 54, 55, 56, 57, 58, 59});
    g_rb.agreed_valid = true;
    g_rb.agreed_tick = g_rb.agreed_low = 48;
    confirm(55);
    if (c.played) {
      digest_tracker_add_local(&layer.tracker, 56, 0x1111);
      digest_tracker_add_local(&layer.tracker, 57, 0x1112);
    }
    if (c.mismatch) digest_tracker_add_peer(&layer.tracker, 0, 56, 0x2222);
    confirm(55);
    layer.tick(60);
    const int nacks = script.count(20, kRbNack);
    rb_on_sync(0, 1u << 3 | 0, 58, 57, 61, 1, kRbBegin, kRbFlagLight);
    EXPECT_FALSE(rb_episode_open()) << c.name;
    if (!c.mismatch && c.played) {
      EXPECT_EQ(script.count(20, kRbNack), nacks) << c.name;
      EXPECT_NE(log().find("corvael: rb follow WAIT epoch=8 load=57 \xE2\x80\x94 past frontier=55"), std::string::npos)
          << c.name;
      confirm(c.confirmed_to);
      script.now += c.later_ms;
      rb_join_step();
    }
    EXPECT_EQ(rb_episode_open(), c.opens) << c.name;
    if (c.opens) {
      EXPECT_EQ(g_rb_session->load_tick, 57u);
      EXPECT_FALSE(g_rb.join.valid);
    }
    EXPECT_EQ(script.count(20, kRbNack) > nacks, c.nacked) << c.name;
    if (c.nacked) {
      EXPECT_NE(log().find("past frontier="), std::string::npos) << c.name;
    }
    EXPECT_EQ(g_rb.join.valid, c.waits) << c.name;
    layer.stop();
  }
}

TEST_F(Episodes, ForkCapLoadsBelowTheCapOrRefuses) {
  struct Case {
    std::initializer_list<uint32_t> ticks;
    uint32_t hc;
    bool opens;
    uint32_t load;
  };
  for (const Case& c : {Case{{48, 64}, 48, true, 48}, Case{{64, 80}, 64, false, 0}}) {
    start();
    snaps(c.ticks);
    confirm(c.hc);
    layer.tick(70);
    g_rb.fork_cap = 50;
    EXPECT_EQ(rb_begin(70, 1), c.opens ? 1 : 0);
    EXPECT_EQ(rb_episode_open(), c.opens);
    if (c.opens) {
      EXPECT_EQ(g_rb_session->load_tick, c.load);
      EXPECT_NE(log().find("corvael: rb choose_load bisect load=48 (< fork cap 50)"), std::string::npos);
    } else {
      EXPECT_NE(log().find("corvael: rb begin REFUSED mismatch=70 slot=1"), std::string::npos);
    }
    layer.stop();
  }
}

TEST_F(Episodes, ABeginSoonAfterACommitBeyondTheFrontierIsDeferred) {
  start();
  snaps({210});
  layer.tick(215);
  tvo_engine_raise_frontier(g_rb_session, 200);
  g_rb.commit_ms = script.now - 100;
  EXPECT_EQ(rb_begin(212, 1), 0);
  EXPECT_FALSE(rb_episode_open());
  EXPECT_NE(log().find("corvael: rb begin DEFER mismatch=212 load=210 frontier=200 \xE2\x80\x94 tip-hold agreed "
                       "holdoff"),
            std::string::npos);
  // Past the holdoff the same begin opens.
  script.now += 300;
  EXPECT_EQ(rb_begin(212, 1), 1);
  EXPECT_EQ(g_rb_session->load_tick, 210u);
}

// Just after a commit at 48 (within its holdoff), a misprediction at 58 loads a tick both machines
// confirmed since (both played it live past the episode) when the peer keeps its last ticks'
// snapshots, instead of emulating the boot's ticks again from the committed one; with an old build,
// or nothing confirmed past the commit, the load stays at the committed tick.
TEST_F(Episodes, SoonAfterACommitATickConfirmedSinceIsLoaded) {
  struct Case {
    uint32_t features, hc, load;
  };
  for (const Case& c : {Case{kKnetFeatures, 55, 55}, Case{kKnetRbLowerLoadKeeps, 55, 48}, Case{kKnetFeatures, 48, 48}}) {
    script.peer_features = c.features;
    start();
    snaps({32, 48, 53, 54, 55, 56, 57});
    g_rb.agreed_valid = true;
    g_rb.agreed_tick = g_rb.agreed_low = 48;
    confirm(c.hc);
    layer.tick(58);
    tvo_engine_raise_frontier(g_rb_session, 48);
    g_rb.commit_ms = script.now - 100;
    ASSERT_EQ(rb_begin(58, 1), 1) << c.load;
    EXPECT_EQ(g_rb_session->load_tick, c.load);
    ASSERT_NE(script.last(20, kRbBegin), nullptr);
    EXPECT_EQ(script.last(20, kRbBegin)->b, c.load);
    layer.stop();
  }
}

TEST_F(Episodes, AnAgreedTickWhoseSnapshotsAgedOutIsHealedOrForced) {
  struct Case {
    bool confirmed;
    uint32_t want;
    const char* line;
  };
  for (const Case& c : {Case{true, 80, "corvael: rb agreed HEAL 32\xE2\x86\x92" "80 (aged out of ring; hc=90 oldest=64)"},
                        Case{false, 96, "corvael: rb agreed HEAL-FORCE 32\xE2\x86\x92" "96 (hc=0 oldest=64)"}}) {
    start();
    snaps({64, 80, 96});
    g_rb.agreed_valid = true;
    g_rb.agreed_tick = g_rb.agreed_low = 32;
    if (c.confirmed) confirm(90);
    rb_agreed_heal();
    EXPECT_EQ(g_rb.agreed_tick, c.want);
    EXPECT_NE(log().find(c.line), std::string::npos) << c.line;
    layer.stop();
  }
}

TEST_F(Episodes, PeerResolvedStallWaitsHalfASecondThenOpensUntilANewerResolvedIsSent) {
  start();
  g_rb.peer_resolved = 100;
  EXPECT_EQ(rb_peer_resolved_stall(100), 0) << "the peer has it";
  EXPECT_EQ(rb_peer_resolved_stall(120), 1);
  script.now += 499;
  EXPECT_EQ(rb_peer_resolved_stall(120), 1);
  script.now += 1;
  EXPECT_EQ(rb_peer_resolved_stall(120), 0);
  EXPECT_NE(log().find("corvael: rb peer RESOLVED stall force \xE2\x80\x94 waited 500 ms want=120 peer=100"),
            std::string::npos);
  EXPECT_EQ(rb_peer_resolved_stall(120), 0) << "stays open";
  rb_resolved_raise(130);
  EXPECT_EQ(script.count(25), 3);
  EXPECT_EQ(rb_peer_resolved_stall(140), 1) << "a newer RESOLVED closes it again";
  g_rb.peer_gate = true;
  script.now += 10000;
  EXPECT_EQ(rb_peer_resolved_stall(140), 1) << "no limit while the peer gate is set";
}

TEST_F(Episodes, AnIdlePeerAbortBelowTheAgreedTickLowersItAndReloads) {
  start(1);
  snaps({80, 96});
  g_rb.agreed_valid = true;
  g_rb.agreed_tick = g_rb.agreed_low = 100;
  layer.tick(110);
  rb_on_sync(0, 8, 1, 90, 0, 0, kRbAbort, 0);
  // Honoured at 90, then the reload of the snapshot at 80 clamps every agreement record to it.
  EXPECT_EQ(g_rb.agreed_tick, 80u);
  EXPECT_EQ(g_rb.agreed_low, 80u);
  EXPECT_TRUE(g_rb.realign_load);
  EXPECT_EQ(g_rb.load_tick_req, 80u);
  EXPECT_EQ(knet_session_tick(layer.session), 81u);
  EXPECT_FALSE(snap_table_has(g_rb.table, 96)) << "newer snapshots are dropped";
  EXPECT_EQ(g_rb.cooldown_until, 81u + 24u) << "class 1 after a realign: 24 ticks";
  EXPECT_NE(log().find("corvael: rb peer abort realign honor 90 (snap=80, agreed was 100"), std::string::npos);
}

// This machine's episode waits for its own snapshot load when the peer, in no episode of this
// machine's, asks for a realign below it: the episode ends and the realign's load is the one taken
// (before, the realign took the episode's pending load away and the episode waited in its
// baseline for ever).
TEST_F(Episodes, AnIdlePeerRealignBeforeAnEpisodesLoadEndsTheEpisode) {
  start(1);
  snaps({80, 96});
  confirm(96);
  g_rb.agreed_valid = true;
  g_rb.agreed_tick = g_rb.agreed_low = 100;
  layer.tick(110);
  ASSERT_EQ(rb_begin(104, 0), 1);
  rb_episode_loaded();
  ASSERT_EQ(g_rb_session->phase, uint32_t(kRbBaseline));
  ASSERT_TRUE(g_rb.load_pending);
  ASSERT_FALSE(g_rb.local_applied);
  const uint32_t epoch = g_rb_session->epoch;
  rb_on_sync(0, epoch + 9, 0, 90, 0, 0, kRbAbort, 0);
  EXPECT_FALSE(rb_episode_open());
  EXPECT_TRUE(g_rb.realign_load);
  EXPECT_TRUE(g_rb.load_pending);
  EXPECT_EQ(g_rb.load_tick_req, 80u);
  const std::string out = log();
  EXPECT_NE(out.find("yields to the peer's realign (its load not taken yet)"), std::string::npos) << out;
  EXPECT_NE(out.find("corvael: rb episode ABORT \xE2\x80\x94 realign before the episode's load"), std::string::npos)
      << out;
}

// While a state load of the match is under way no episode opens: a misprediction opens none and a
// peer's BEGIN is refused with a NACK, so its initiator gives it up at once. The load itself waits
// for the rollback work under way: an episode re-running ticks, or a realign's snapshot load, would
// go on over the loaded state (a different number of ticks on each machine), and the machines would
// part at the load for good.
TEST_F(Episodes, WhileAStateLoadIsUnderWayNoEpisodeOpensAndTheLoadWaitsForRollbackWork) {
  start(1);
  snaps({48});
  confirm(48);
  layer.tick(52);
  EXPECT_TRUE(rb_state_load_may_apply()) << "idle";
  rb_set_state_load_hold(true);
  EXPECT_EQ(rb_begin(50, 0), 0);
  EXPECT_FALSE(rb_episode_open());
  const uint32_t epoch = 1u << 3 | 0;
  rb_on_sync(0, epoch, 50, 48, 52, 1, kRbBegin, 0);
  EXPECT_FALSE(rb_episode_open());
  EXPECT_EQ(script.count(20, kRbNack), 1);
  EXPECT_TRUE(rb_state_load_may_apply());
  std::string out = log();
  EXPECT_NE(out.find("corvael: rb begin REFUSED mismatch=50 slot=0 \xE2\x80\x94 a state load is under way"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("corvael: rb follow REFUSED epoch=8 load=48 \xE2\x80\x94 a state load is under way"),
            std::string::npos)
      << out;
  rb_set_state_load_hold(false);
  EXPECT_EQ(rb_begin(50, 0), 1) << "over: the misprediction opens its episode";
  layer.stop();
  script = Script{};

  // An episode open when the load comes runs on (the hold bars only new ones); the load waits.
  replaying_own();
  rb_set_state_load_hold(true);
  EXPECT_FALSE(rb_state_load_may_apply()) << "an episode replays";
  for (uint32_t t = 49; t < 54; ++t) layer.tick(t + 1);
  rb_post_send(54);
  EXPECT_TRUE(rb_episode_open());
  EXPECT_EQ(g_rb_session->phase, uint32_t(kRbVerify));
  EXPECT_FALSE(rb_state_load_may_apply()) << "an episode verifies";
  layer.stop();
  script = Script{};

  // A realign the peer asked for while no episode was open: its snapshot load comes first.
  start(1);
  snaps({80, 96});
  g_rb.agreed_valid = true;
  g_rb.agreed_tick = g_rb.agreed_low = 100;
  layer.tick(110);
  rb_set_state_load_hold(true);
  rb_on_sync(0, 8, 1, 90, 0, 0, kRbAbort, 0);
  ASSERT_TRUE(g_rb.realign_load);
  EXPECT_FALSE(rb_state_load_may_apply()) << "a realign's load is pending";
}

// ---- protocol ---------------------------------------------------------------------------------

TEST_F(Episodes, DualInitiationTheLowerSeatKeepsItsEpisode) {
  // Seat 1 opened too: it yields with an ABORT of class 0 and follows seat 0's BEGIN.
  start(1);
  snaps({48});
  confirm(48);
  layer.tick(52);
  ASSERT_EQ(rb_begin(50, 0), 1);
  const uint32_t ours = g_rb_session->epoch;
  EXPECT_EQ(ours & 7, 1u);
  const uint32_t theirs = 1u << 3 | 0;
  rb_on_sync(0, theirs, 50, 48, 54, 1, kRbBegin, 0);
  EXPECT_EQ(script.count(20, kRbAbort), 3);
  EXPECT_EQ(script.last(20, kRbAbort)->a, 0u) << "class 0";
  ASSERT_TRUE(rb_episode_open());
  EXPECT_EQ(g_rb_session->epoch, theirs);
  EXPECT_TRUE(g_rb_session->following);
  const std::string out = log();
  EXPECT_NE(out.find("corvael: rb tie-break YIELD our epoch=9 to peer epoch=8 (slot 0 beats 1)"), std::string::npos)
      << out;
  EXPECT_NE(out.find("corvael: rb rewind cooldown cleared (tie-break yield)"), std::string::npos);
  layer.stop();

  // Seat 0 keeps its own and drops the other BEGIN.
  script.sent.clear();
  start(0);
  snaps({48});
  confirm(48);
  layer.tick(52);
  ASSERT_EQ(rb_begin(50, 1), 1);
  const uint32_t mine = g_rb_session->epoch;
  rb_on_sync(1, 1u << 3 | 1, 50, 48, 54, 0, kRbBegin, 0);
  rb_on_sync(1, 1u << 3 | 1, 50, 48, 54, 0, kRbBegin, 0);
  EXPECT_EQ(g_rb_session->epoch, mine);
  EXPECT_EQ(script.count(20, kRbAbort), 0);
  const std::string won = log();
  EXPECT_NE(won.find("corvael: rb tie-break WIN our epoch=8 over peer epoch=9 (slot 0 beats 1) \xE2\x80\x94 drop"),
            std::string::npos);
  EXPECT_EQ(won.find("tie-break WIN our", won.find("tie-break WIN our") + 1), std::string::npos) << "repeat counted";
}

// Both machines opened at once: each sees both BEGINs and both keep the same one, the episode with
// the lower load tick (the lower slot's on equal loads). The other opener joins it at once with
// one ABORT of its own (class 0, three copies) and no round trip; the keeper drops the other BEGIN.
// A yield to the higher load would make the yielder load a snapshot past its own misprediction.
// Both machines must follow one rule: with a peer that does not announce it, the lower slot's
// episode goes on whatever its load.
TEST_F(Episodes, DualInitiationBothMachinesKeepTheEpisodeWithTheLowerLoad) {
  struct Case {
    uint32_t load0, load1;  // each seat's own load tick
    bool announced;         // the peer announced the lower-load rule
    int keeper;             // the seat whose episode both go on with
    const char* why;
  };
  const Case cases[] = {
      {48, 48, true, 0, "slot 0 beats 1"},
      {32, 48, true, 0, "load 32 below 48"},
      {48, 32, true, 1, "load 32 below 48"},
      {32, 32, true, 0, "slot 0 beats 1"},
      {48, 32, false, 0, "slot 0 beats 1"},
  };
  for (const Case& c : cases) {
    uint32_t kept[2] = {0, 0};
    for (int seat = 0; seat < 2; ++seat) {
      SCOPED_TRACE(testing::Message() << "loads " << c.load0 << "/" << c.load1 << ", seat " << seat
                                      << (c.announced ? "" : ", old peer"));
      const uint32_t own = seat == 0 ? c.load0 : c.load1, peer = seat == 0 ? c.load1 : c.load0;
      script.sent.clear();
      script.peer_features = c.announced ? kKnetRbLowerLoadKeeps : 0;
      start(seat);
      snaps({32, 48});
      confirm(own);
      layer.tick(52);
      ASSERT_EQ(rb_begin(50, 1 - seat), 1);
      ASSERT_EQ(g_rb_session->load_tick, own);
      const uint32_t mine = g_rb_session->epoch, theirs = 1u << 3 | uint32_t(1 - seat);
      ASSERT_EQ(mine, 1u << 3 | uint32_t(seat));
      // Two copies of the peer's BEGIN: the second changes nothing.
      for (int copy = 0; copy < 2; ++copy) rb_on_sync(1 - seat, theirs, 50, peer, 56, uint8_t(seat), kRbBegin, 0);
      ASSERT_TRUE(rb_episode_open());
      const std::string out = log();
      if (seat == c.keeper) {
        EXPECT_EQ(g_rb_session->epoch, mine);
        EXPECT_FALSE(g_rb_session->following);
        EXPECT_EQ(script.count(20, kRbAbort), 0);
        EXPECT_NE(out.find("rb tie-break WIN our epoch=" + std::to_string(mine) + " over peer epoch=" +
                           std::to_string(theirs) + " (" + c.why + ")"),
                  std::string::npos)
            << out;
      } else {
        EXPECT_EQ(g_rb_session->epoch, theirs);
        EXPECT_TRUE(g_rb_session->following);
        EXPECT_EQ(script.count(20, kRbAbort), 3);
        EXPECT_EQ(script.last(20, kRbAbort)->epoch, mine);
        EXPECT_EQ(script.last(20, kRbAbort)->a, 0u) << "class 0";
        EXPECT_EQ(script.count(20, kRbNack), 0) << "joined, not refused";
        EXPECT_NE(out.find("rb tie-break YIELD our epoch=" + std::to_string(mine) + " to peer epoch=" +
                           std::to_string(theirs) + " (" + c.why + ")"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("tie-break YIELD", out.find("tie-break YIELD") + 1), std::string::npos) << "one yield";
      }
      kept[seat] = g_rb_session->epoch;
      EXPECT_EQ(g_rb_session->load_tick, c.keeper == 0 ? c.load0 : c.load1);
      layer.stop();
    }
    EXPECT_EQ(kept[0], kept[1]) << "loads " << c.load0 << "/" << c.load1 << ": both go on with one episode";
    EXPECT_EQ(kept[0] & 7, uint32_t(c.keeper));
  }
}

// Seat 1 had loaded its own episode's snapshot (48) when seat 0's BEGIN wins the tie-break, and it
// cannot join that one (no snapshot at 50): before the next frame it goes on from its snapshot's
// tick instead of playing on from tick 56 in the state of tick 48 (any abort after the snapshot
// was applied that queues no realign does the same).
TEST_F(Episodes, AYieldAfterTheSnapshotWasLoadedGoesBackToItWhenThePeersEpisodeIsNotJoined) {
  start(1);
  snaps({48});
  confirm(48);
  layer.tick(56);
  ASSERT_EQ(rb_begin(52, 0), 1);
  ASSERT_EQ(g_rb_session->load_tick, 48u);
  g_rb.local_applied = true;
  rb_on_sync(0, 1u << 3 | 0, 51, 50, 56, 1, kRbBegin, 0);
  EXPECT_FALSE(rb_episode_open());
  EXPECT_TRUE(rb_snap_busy()) << "the admission asks the rollback layer";
  EXPECT_FALSE(try_admit());
  EXPECT_TRUE(g_rb.realign_load);
  EXPECT_EQ(g_rb.load_tick_req, 48u);
  EXPECT_EQ(knet_session_tick(layer.session), 49u);
  const std::string out = log();
  EXPECT_NE(out.find("(slot 0 beats 1; post-snap)"), std::string::npos) << out;
  EXPECT_NE(out.find("corvael: rb realign queued tick=48 \xE2\x86\x92 sim=49 pin=0 (aborted after its snapshot was applied)"),
            std::string::npos)
      << out;
}

// A late copy of a BEGIN this machine already refused (its initiator gave up on the NACK) does not
// win the tie-break against the episode opened since: yielding to it would leave both without one.
TEST_F(Episodes, ALateCopyOfARefusedBeginDoesNotTakeTheTieBreak) {
  start(1);
  snaps({48});
  confirm(48);
  layer.tick(60);
  const uint32_t theirs = 1u << 3 | 0;
  rb_on_sync(0, theirs, 42, 40, 60, 1, kRbBegin, 0);
  ASSERT_FALSE(rb_episode_open());
  ASSERT_EQ(rb_begin(58, 0), 1);
  const uint32_t ours = g_rb_session->epoch;
  const int nacks = script.count(20, kRbNack);
  rb_on_sync(0, theirs, 42, 40, 60, 1, kRbBegin, 0);
  ASSERT_TRUE(rb_episode_open());
  EXPECT_EQ(g_rb_session->epoch, ours);
  EXPECT_EQ(script.count(20, kRbAbort), 0);
  EXPECT_GT(script.count(20, kRbNack), nacks) << "the late copy is answered again";
  EXPECT_EQ(log().find("tie-break YIELD"), std::string::npos);
}

// The peer never sends its baseline (it left the episode and its ABORTs were lost): after 4 s this
// machine goes on from the snapshot it loaded, and its ABORT names that tick.
TEST_F(Episodes, ABaselineWaitWithoutThePeersBaselineEndsAfterFourSeconds) {
  start(0);
  snaps({48});
  confirm(48);
  layer.tick(52);
  ASSERT_EQ(rb_begin(50, 1), 1);
  peer_seals(1);
  loaded();
  g_rb.pin_valid = true;  // the loader pins the applied snapshot
  g_rb.pin_tick = 48;
  script.now += 3900;
  rb_baseline_step();
  ASSERT_TRUE(rb_episode_open());
  script.now += 200;
  rb_baseline_step();
  EXPECT_FALSE(rb_episode_open());
  const Sent* abort = script.last(20, kRbAbort);
  ASSERT_NE(abort, nullptr);
  EXPECT_EQ(abort->a, 0u);
  EXPECT_EQ(abort->b, 48u);
  EXPECT_TRUE(g_rb.realign_load);
  EXPECT_EQ(g_rb.load_tick_req, 48u);
  EXPECT_NE(log().find("corvael: rb baseline wait timeout load=48 \xE2\x80\x94 no peer baseline in 4000 ms"),
            std::string::npos);
}

// The peer's sealed rows are its own inputs as it sent them: one whose datagrams were all lost is
// known from them (the session's ring takes it), and one that arrived is never replaced.
TEST_F(Episodes, APeersSealedRowsFillTheInputsThatNeverArrived) {
  start(0);
  snaps({48});
  confirm(48);
  layer.tick(52);
  ASSERT_EQ(rb_begin(50, 1), 1);
  KnetInputRecord got{};
  ASSERT_EQ(knet_session_remote_input(layer.session, 1, rb_wire_tick_for(49), &got), 0);
  std::vector<InputRecord> rows(3);
  for (InputRecord& r : rows) {
    r.buttons = uint16_t(kNone & ~kCross);
    r.present = 1;
    r.axis2 = r.axis3 = 0x80;
  }
  rows[2].predicted = 1;  // an invented row says nothing
  rb_on_seal_rows(1, g_rb_session->epoch, 48, g_rb_session->target_tick, 1, 0, rows.data(), 3);
  for (uint32_t t : {48u, 49u}) {
    ASSERT_EQ(knet_session_remote_input(layer.session, 1, rb_wire_tick_for(t), &got), 1) << t;
    PadRecord pad;
    std::memcpy(&pad, got.data, sizeof pad);
    EXPECT_EQ(pad.buttons, uint16_t(kNone & ~kCross)) << t;
  }
  EXPECT_EQ(knet_session_remote_input(layer.session, 1, rb_wire_tick_for(50), &got), 0);
}

TEST_F(Episodes, FollowerEpisodeRunsToCommitAndAZombieBeginGets24Nacks) {
  start(1);
  snaps({48});
  confirm(48);
  layer.tick(52);
  const uint32_t epoch = 1u << 3 | 0;
  // Early rows and an early baseline wait for the episode.
  rb_on_baseline_msg(0, epoch, 48, 0x1234, 0, 0, 0);
  EXPECT_TRUE(g_rb.base_stash[0].valid);
  rb_on_sync(0, epoch, 50, 48, 52, 1, kRbBegin, 0);
  ASSERT_TRUE(rb_episode_open());
  peer_seals(0);
  EXPECT_EQ(g_rb_session->phase, uint32_t(kRbBaseline));
  EXPECT_TRUE(g_rb.load_pending);
  EXPECT_FALSE(g_rb.base_stash[0].valid) << "the stashed baseline was applied";
  loaded();
  ASSERT_TRUE(g_rb.base_ready);
  ASSERT_NE(script.last(22), nullptr);
  EXPECT_EQ(script.last(22)->ready, 0u);
  // The initiator's plain baseline (equal): the follower answers with ready-ACKs (bursts at most
  // every 40 ms) but waits for GO.
  script.now += 50;
  peer_baseline(0, 0);
  EXPECT_EQ(script.last(22)->ready, 1u);
  EXPECT_EQ(g_rb_session->phase, uint32_t(kRbBaseline));
  script.now += 50;
  peer_baseline(0, 1);  // GO
  ASSERT_EQ(g_rb_session->phase, uint32_t(kRbReplay));
  EXPECT_EQ(knet_session_tick(layer.session), 49u);
  EXPECT_TRUE(g_rb.armed);
  for (uint32_t t = 49; t < 52; ++t) layer.tick(t + 1);
  rb_post_send(52);
  ASSERT_EQ(g_rb_session->phase, uint32_t(kRbVerify));
  // A post for another tip is ignored, once logged.
  rb_on_post_msg(0, epoch, 51, g_rb.post_core, g_rb.post_av, 1);
  rb_on_post_msg(0, epoch, 51, g_rb.post_core, g_rb.post_av, 1);
  EXPECT_EQ(g_rb_session->phase, uint32_t(kRbVerify));
  // The verified post with no confirmed input past the tip holds there (RESOLVED eight times);
  // the peer's COMMIT at the target ends the hold: commit, RESOLVED and COMMIT three times each.
  rb_on_post_msg(0, epoch, 52, g_rb.post_core, g_rb.post_av, 1);
  ASSERT_EQ(g_rb_session->phase, uint32_t(kRbTipHold));
  EXPECT_EQ(script.count(25), 8);
  for (int copy = 0; copy < 3; ++copy) rb_on_sync(0, epoch, 0, 52, 0, 0, kRbCommit, 0);
  EXPECT_FALSE(rb_episode_open());
  EXPECT_EQ(g_rb.last_commit_epoch, epoch);
  EXPECT_EQ(script.count(20, kRbCommit), 3);
  EXPECT_EQ(script.count(25), 11);
  const std::string out = log();
  EXPECT_NE(out.find("corvael: rb ownership final tip=52 frontier=52 min_ahead=6 \xE2\x86\x92 tip-hold"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("corvael: rb post ignore stale tip=51 (episode tip=52"), std::string::npos) << out;
  EXPECT_EQ(out.find("post ignore stale", out.find("post ignore stale") + 1), std::string::npos);
  EXPECT_NE(out.find("corvael: rb episode commit through=52 (tip-hold)"), std::string::npos);
  EXPECT_NE(out.find("corvael: rb baseline ready-ACK sent load=48 (burst=8)"), std::string::npos);

  // The same BEGIN again: a zombie epoch, refused with 24 NACKs in all.
  rb_on_sync(0, epoch, 50, 48, 52, 1, kRbBegin, 0);
  EXPECT_FALSE(rb_episode_open());
  for (int i = 0; i < 40; ++i) rb_nack_repeat();
  EXPECT_EQ(script.count(20, kRbNack), 24);
  EXPECT_NE(log().find("corvael: rb follow REFUSED epoch=8 load=48 \xE2\x80\x94 already committed (zombie epoch)"),
            std::string::npos);
}

// An episode this machine refused (its NACK makes the initiator give up) and the initiator then
// aborted is never joined from a late BEGIN copy, even after a realign took this machine back
// before its load: joined, it would wait four seconds for a post nobody sends.
TEST_F(Episodes, AnEpisodeThatEndedIsNeverJoinedFromALateBeginCopy) {
  for (const bool refused_here : {true, false}) {
    SCOPED_TRACE(refused_here ? "refused here" : "aborted by its initiator");
    TearDown();
    capturing = false;
    SetUp();
    start(1);
    layer.tick(60);
    const uint32_t epoch = 1u << 3 | 0;
    if (refused_here) {
      rb_on_sync(0, epoch, 50, 48, 52, 1, kRbBegin, 0);  // no snapshot of 48: refused
      ASSERT_FALSE(rb_episode_open());
      ASSERT_GT(script.count(20, kRbNack), 0);
    }
    rb_on_sync(0, epoch, 1, 0, 0, 0, kRbAbort, 0);
    layer.tick(40);  // a realign took this machine back before the load tick
    rb_on_sync(0, epoch, 50, 48, 52, 1, kRbBegin, 0);
    snaps({48});
    confirm(48);
    layer.tick(49);
    rb_join_step();
    EXPECT_FALSE(rb_episode_open());
    const std::string out = log();
    EXPECT_EQ(out.find("rb follow DEFER epoch=8"), std::string::npos) << out;
    EXPECT_EQ(out.find("rb follow JOIN epoch=8"), std::string::npos) << out;
    // A repeated refusal of one epoch is not printed again.
    if (!refused_here) {
      EXPECT_NE(out.find("episode already ended (late BEGIN copy)"), std::string::npos) << out;
    }
  }
}

TEST_F(Episodes, ABeginWhoseLoadIsNotSimulatedYetIsJoinedLaterWithoutNack) {
  start(1);
  layer.tick(40);
  const uint32_t epoch = 1u << 3 | 0;
  rb_on_sync(0, epoch, 50, 48, 52, 1, kRbBegin, 0);
  EXPECT_FALSE(rb_episode_open());
  EXPECT_EQ(script.count(20, kRbNack), 0);
  EXPECT_NE(log().find("corvael: rb follow DEFER epoch=8 load=48 \xE2\x80\x94 not reached yet (sim=40)"),
            std::string::npos);
  layer.tick(48);
  rb_join_step();
  EXPECT_FALSE(rb_episode_open()) << "not past the load tick yet";
  snaps({48});
  confirm(48);
  layer.tick(49);
  rb_join_step();
  ASSERT_TRUE(rb_episode_open());
  EXPECT_EQ(g_rb_session->epoch, epoch);
  EXPECT_EQ(script.count(20, kRbNack), 0);
  EXPECT_NE(log().find("corvael: rb follow JOIN epoch=8 load=48 (sim=49)"), std::string::npos);
}

TEST_F(Episodes, EarlySealRowsApplyWhenTheEpisodeOpens) {
  start(1);
  snaps({48});
  confirm(48);
  layer.tick(52);
  const uint32_t epoch = 1u << 3 | 0;
  InputRecord rows[5]{};
  for (InputRecord& r : rows) {
    r.buttons = kNone;
    r.present = 1;
  }
  rb_on_seal_rows(0, epoch, 48, 52, 0, 0, rows, 5);
  EXPECT_TRUE(g_rb.rows_stash[0].valid);
  rb_on_sync(0, epoch, 50, 48, 52, 1, kRbBegin, 0);
  ASSERT_TRUE(rb_episode_open());
  EXPECT_EQ(g_rb_session->phase, uint32_t(kRbBaseline)) << "stashed rows sealed every seat";
  EXPECT_NE(log().find("corvael: rb seal_rows unstash epoch=8 slot=0 row_begin=0 n=5"), std::string::npos);
}

TEST_F(Episodes, MessagesFromASeatThatIsNotAnOccupiedRemoteSeatAreDropped) {
  start(0);
  snaps({48});
  confirm(48);
  layer.tick(52);
  // Seat 5 is not in the match and seat 0 is this machine: neither may start or feed an episode.
  rb_on_sync(5, 1u << 3 | 1, 50, 48, 52, 0, kRbBegin, 0);
  rb_on_sync(0, 1u << 3 | 1, 50, 48, 52, 0, kRbBegin, 0);
  EXPECT_FALSE(rb_episode_open());
  rb_on_baseline_msg(5, 9, 48, 1, 1, 1, 1);
  EXPECT_FALSE(g_rb.base_stash[5].valid);
  EXPECT_FALSE(g_rb.base_stash[1].valid) << "never attributed to the only remote seat";
  EXPECT_EQ(g_rb.foreign_drops, 3u);
  // A BEGIN whose span no window can hold is refused with a NACK instead of waiting forever.
  rb_on_sync(1, 1u << 3 | 1, 50, 48, 40, 0, kRbBegin, 0);
  rb_on_sync(1, 2u << 3 | 1, 50, 48, 48 + 64, 0, kRbBegin, 0);
  EXPECT_FALSE(rb_episode_open());
  EXPECT_EQ(script.count(20, kRbNack), 2);
}

TEST_F(Episodes, HeldInputChangesWhenAPeerWordAfterTheTipDiffers) {
  start(0);
  layer.tick(60);
  g_rb_session->config.max_span = 4;
  EXPECT_FALSE(rb_held_input_changed(0));
  InputRecord r{};
  r.tick = 50;
  r.buttons = kNone;
  r.present = 1;
  ASSERT_TRUE(input_store_put(&layer.store, 1, &r));
  wire(1, 51, kNone);
  wire(1, 52, kNone);
  EXPECT_FALSE(rb_held_input_changed(50)) << "the same word as long as inputs have arrived";
  EXPECT_EQ(rb_seat_input_word(1, 52), kNone);
  EXPECT_EQ(rb_seat_input_word(1, 53), -1);
  wire(1, 54, uint16_t(kNone & ~kCross));
  EXPECT_FALSE(rb_held_input_changed(50)) << "tick 53 has not arrived: the scan stops there";
  wire(1, 53, uint16_t(kNone & ~kCross));
  EXPECT_TRUE(rb_held_input_changed(50));
}

TEST_F(Episodes, AnEdgeSeatMismatchDuringReplayRaisesTheTargetOrReplaysAgain) {
  replaying_own();
  if (HasFatalFailure()) return;
  const uint32_t epoch = g_rb_session->epoch;
  // Beyond the old target: raised without a load.
  script.sent.clear();
  EXPECT_EQ(rb_begin(58, 1), 1);
  EXPECT_EQ(g_rb_session->target_tick, 58u);
  EXPECT_EQ(g_rb_session->phase, uint32_t(kRbReplay));
  EXPECT_FALSE(g_rb.load_pending);
  ASSERT_NE(script.last(20, kRbBegin), nullptr);
  EXPECT_EQ(script.last(20, kRbBegin)->c, 58u);
  EXPECT_EQ(script.last(20, kRbBegin)->flags & kRbFlagRereplay, 0);
  // Another seat's mismatch is not this episode's.
  EXPECT_EQ(rb_tip_extend(56, 0), 0);
  // Before the replayed tick: the span is replayed again from the episode's snapshot.
  layer.tick(53);
  EXPECT_EQ(rb_begin(50, 1), 1);
  EXPECT_EQ(g_rb_session->epoch, epoch);
  EXPECT_TRUE(g_rb.load_pending);
  EXPECT_EQ(rb_hold_pending(), 1);  // the frame loop keeps its picture until the load has run
  EXPECT_TRUE(g_rb.rereplay_active);
  EXPECT_EQ(g_rb.load_tick_req, 48u);
  EXPECT_EQ(script.last(20, kRbBegin)->flags & kRbFlagRereplay, kRbFlagRereplay);
  EXPECT_NE(log().find("corvael: rb tip-extend rereplay load=48 prefer=49 target=58 has_prefer=0"), std::string::npos);
  // The loader's answer restarts the replay after the load tick.
  g_rb.rereplay_active = false;
  rb_rereplay_from(48);
  EXPECT_EQ(knet_session_tick(layer.session), 49u);
  EXPECT_TRUE(g_rb.armed);
  EXPECT_FALSE(g_rb.load_pending);
  EXPECT_EQ(rb_hold_pending(), 0);
}

TEST_F(Episodes, PeerResolvedIsTheLowestEverySeatAnnounced) {
  layer.seats = 3;
  start(0);
  struct Step {
    int seat;
    uint32_t tick, want;
  };
  for (const Step& st : {Step{1, 100, 0}, Step{2, 80, 80}, Step{2, 120, 100}, Step{1, 90, 100}, Step{1, 130, 120}}) {
    rb_on_resolved(st.seat, st.tick);
    EXPECT_EQ(g_rb.peer_resolved, st.want) << st.seat << " " << st.tick;
  }
  // A COMMIT's three copies announce once; a later COMMIT of the epoch with a higher tick again.
  for (int copy = 0; copy < 3; ++copy) rb_on_sync(1, 9, 0, 140, 0, 0, kRbCommit, 0);
  EXPECT_EQ(g_rb.peer_commit_tick, 140u);
  rb_on_sync(1, 9, 0, 0, 0, 0, kRbCommit, 0);
  EXPECT_EQ(g_rb.peer_commit_tick, 140u) << "tick 0 is ignored";
  rb_on_sync(1, 9, 0, 150, 0, 0, kRbCommit, 0);
  EXPECT_EQ(g_rb.peer_commit_tick, 150u);
}

TEST(EpisodeBudget, ReadyBudgetIsTenRoundTripsWithinFourToTwelveSeconds) {
  struct Case {
    uint32_t rtt, budget;
  };
  for (const Case& c : {Case{0, 4000}, Case{3, 4000}, Case{250, 4000}, Case{700, 7000}, Case{1200, 12000},
                        Case{2000, 12000}})
    EXPECT_EQ(rb_ready_budget_ms(c.rtt), c.budget) << c.rtt;
}

TEST_F(Episodes, TheInitiatorAbortsWhenThePeerNeverAcksWithinTheBudget) {
  start(0);
  snaps({32, 48});
  confirm(48);
  layer.tick(52);
  ASSERT_EQ(rb_begin(50, 1), 1);
  peer_seals(1);
  loaded();
  peer_baseline(1, 0);
  g_rb.post_rtt_ms = 700;
  script.now += 6990;
  rb_replay_begin();
  EXPECT_TRUE(rb_episode_open());
  script.now += 10;
  rb_replay_begin();
  EXPECT_FALSE(rb_episode_open());
  const std::string out = log();
  EXPECT_NE(out.find("corvael: rb ready timeout \xE2\x80\x94 abort (no peer ready-ACK) waited=7000ms budget=7000"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("corvael: rb episode ABORT \xE2\x80\x94 ready timeout (peer never ACK'd baseline)"),
            std::string::npos);
}

// A BEGIN whose load is at most a snapshot interval (16) behind this machine's agreed tick, for a
// misprediction past that tick, raced this machine's RESOLVED and is joined; one further behind,
// or one whose mismatch is not past the agreed tick (a late copy of an ended episode), is still
// refused as a zombie load, with NACKs.
TEST_F(Episodes, ALoadJustBehindTheAgreedTickIsJoinedForAMispredictionPastIt) {
  struct Case {
    uint32_t load, mismatch;
    bool joined;
  };
  const Case cases[] = {{100, 115, true}, {96, 115, true}, {80, 115, false}, {100, 112, false}};
  for (const Case& c : cases) {
    layer.stop();
    script.sent.clear();
    start(1);
    snaps({80, 96, 100, 112});
    confirm(112);
    g_rb.agreed_valid = true;
    g_rb.agreed_tick = g_rb.agreed_low = 112;
    layer.tick(118);
    rb_on_sync(0, 1u << 3 | 0, c.mismatch, c.load, 118, 1, kRbBegin, kRbFlagLight);
    const std::string out = log();
    EXPECT_EQ(rb_episode_open(), c.joined) << c.load << " " << c.mismatch << "\n" << out;
    EXPECT_EQ(out.find("behind agreed tip=112 (zombie load)") == std::string::npos, c.joined) << out;
    EXPECT_EQ(script.count(20, kRbNack) == 0, c.joined);
    if (c.joined) {
      EXPECT_EQ(g_rb_session->load_tick, c.load);
      EXPECT_NE(out.find("corvael: rb follow load=" + std::to_string(c.load) + " just behind agreed tip=112"),
                std::string::npos)
          << out;
    }
  }
}

// The opener's side of that race: its load clamped below its agreed tick to what the peer has
// resolved (the peer's RESOLVED of the agreed tick still on its way) is agreed on both machines,
// so the episode stays light (no ready-ACK round trip) when it lies a snapshot interval at most
// behind; further back it is a full episode.
TEST_F(Episodes, ALoadClampedJustBehindTheAgreedTickOpensALightEpisode) {
  struct Case {
    uint32_t resolved, load;
    bool light;
  };
  for (const Case& c : {Case{100, 100, true}, Case{96, 96, true}, Case{80, 80, false}}) {
    start(0);
    snaps({c.load, 112});
    confirm(c.load);
    g_rb.agreed_valid = true;
    g_rb.agreed_tick = g_rb.agreed_low = 112;
    g_rb.peer_resolved = c.resolved;
    layer.tick(117);
    ASSERT_EQ(rb_begin(115, 1), 1) << c.load << "\n" << log();
    const std::string out = log();
    EXPECT_EQ(g_rb_session->load_tick, c.load) << out;
    EXPECT_EQ((g_rb_session->episode_flags & kRbEpisodeLight) != 0, c.light) << c.load << "\n" << out;
    ASSERT_NE(script.last(20, kRbBegin), nullptr);
    EXPECT_EQ((script.last(20, kRbBegin)->flags & kRbFlagLight) != 0, c.light) << "the BEGIN tells the peer";
    layer.stop();
    script.sent.clear();
  }
}

// ---- divergence -------------------------------------------------------------------------------

TEST_F(Episodes, BaselineMismatchesSetTheForkCapAndFourInARowAreAnUnrecoverableFork) {
  start(0);
  snaps({480, 496, 500});
  confirm(500);
  g_rb.agreed_valid = true;
  g_rb.agreed_tick = g_rb.agreed_low = 500;
  layer.tick(505);
  ASSERT_EQ(rb_begin(501, 1), 1);
  ASSERT_EQ(g_rb_session->load_tick, 500u);
  peer_seals(1);
  loaded();
  peer_baseline(1, 0, 0x1);
  EXPECT_FALSE(rb_episode_open());
  EXPECT_EQ(rb_fork_cap(), 500u);
  EXPECT_NE(log().find("corvael: rb fork cap \xE2\x80\x94 next load must be < 500 (baseline mismatch there)"),
            std::string::npos);
  for (int i = 0; i < 3; ++i) rb_diverge("baseline core mismatch local=00000001 peer=00000002");
  const std::string out = log();
  EXPECT_NE(out.find("corvael: rb DESYNC \xE2\x80\x94 unrecoverable fork at tick="), std::string::npos) << out;
  EXPECT_NE(out.find("(4 consecutive baseline mismatches"), std::string::npos) << out;
  EXPECT_EQ(g_rb.cooldown_until, knet_session_tick(layer.session) + 600);
  EXPECT_TRUE(rb_in_cooldown());
}

TEST_F(Episodes, TwoResimDivergencesAtOneTickStartTheResimStorm) {
  start(0);
  snaps({48});
  confirm(48);
  layer.tick(52);
  rb_diverge("resim core diverge sim=50 local=00000001 peer=00000002");
  EXPECT_EQ(log().find("resim diverge storm"), std::string::npos);
  rb_diverge("resim core diverge sim=51 local=00000001 peer=00000002");
  EXPECT_EQ(log().find("resim diverge storm"), std::string::npos) << "another tick restarts the count";
  rb_diverge("resim core diverge sim=51 local=00000001 peer=00000002");
  const std::string out = log();
  EXPECT_NE(out.find("corvael: rb DESYNC \xE2\x80\x94 resim diverge storm sim=51 (2\xC3\x97 same tick"),
            std::string::npos)
      << out;
  EXPECT_TRUE(rb_in_cooldown());
}

TEST_F(Episodes, PostDivergenceWithARealignPointAbortsClassZeroAndThePeerClearsItsCooldown) {
  start(0);
  snaps({32, 48});
  confirm(48);
  g_rb.agreed_valid = true;
  g_rb.agreed_tick = g_rb.agreed_low = 48;
  layer.tick(52);
  ASSERT_EQ(rb_begin(50, 1), 1);
  rb_cooldown(40, "pending");
  g_rb.cooldown_streak = 2;
  const uint32_t epoch = g_rb_session->epoch;
  for (uint32_t t = 48; t <= 52; ++t) {
    digest_tracker_add_local(&layer.tracker, t, 0x100 + t);
    digest_tracker_add_peer(&layer.tracker, 1, t, t < 51 ? 0x100 + t : 0x999);
  }
  log();
  rb_diverge("post core diverge local=00000001 peer=00000002");
  EXPECT_FALSE(rb_episode_open());
  const std::string dump = log();
  EXPECT_NE(dump.find("corvael: rb POST-DIVERGE diag epoch=8 load=48 tip="), std::string::npos) << dump;
  EXPECT_NE(dump.find("  t=51 L=00000133 P=00000999 MISMATCH\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("corvael: rb POST-DIVERGE fc FIRST_MISMATCH t=51 local=00000133 peer=00000999"),
            std::string::npos)
      << dump;
  const Sent* abort = script.last(20, kRbAbort);
  ASSERT_NE(abort, nullptr);
  EXPECT_EQ(abort->a, 0u) << "class 0";
  EXPECT_EQ(abort->b, 48u) << "the realign tick";
  EXPECT_EQ(script.count(20, kRbAbort), 3);
  EXPECT_FALSE(rb_in_cooldown());
  EXPECT_EQ(g_rb.cooldown_streak, 0u);
  EXPECT_TRUE(g_rb.realign_load);
  layer.stop();

  // The peer that receives that ABORT for its open episode clears its cooldown too.
  script.sent.clear();
  start(1);
  snaps({32, 48});
  confirm(48);
  layer.tick(52);
  rb_on_sync(0, epoch, 50, 48, 54, 1, kRbBegin, 0);
  ASSERT_TRUE(rb_episode_open());
  rb_cooldown(40, "pending");
  g_rb.cooldown_streak = 3;
  for (int copy = 0; copy < 3; ++copy) rb_on_sync(0, epoch, 0, 48, 0, 0, kRbAbort, 0);
  EXPECT_FALSE(rb_episode_open());
  EXPECT_EQ(log().find("peer abort (idle)"), std::string::npos) << "the copies of one ABORT act once";
  EXPECT_FALSE(rb_in_cooldown());
  EXPECT_EQ(g_rb.cooldown_streak, 0u);
  EXPECT_EQ(script.count(20, kRbAbort), 0) << "a peer's ABORT is not answered";
}

}  // namespace

// ---- the per-frame step and the replayed ticks -------------------------------------------------

class EpisodeStep : public Episodes {
 protected:
  // A followed episode 48..52 that reached its replay (tick 49 armed).
  uint32_t replaying() {
    start(1);
    snaps({48});
    confirm(48);
    layer.tick(52);
    const uint32_t epoch = 1u << 3 | 0;
    rb_on_sync(0, epoch, 50, 48, 52, 1, kRbBegin, 0);
    peer_seals(0);
    loaded();
    script.now += 50;
    peer_baseline(0, 0);
    script.now += 50;
    peer_baseline(0, 1);
    return epoch;
  }
};

TEST_F(EpisodeStep, FinishedTicksArmTheNextAndTheTargetSendsThePostAndAPeerCommitEndsItOnce) {
  const uint32_t epoch = replaying();
  ASSERT_EQ(g_rb_session->phase, uint32_t(kRbReplay));
  EXPECT_TRUE(try_admit());
  g_rb.resume_pending = true;
  EXPECT_FALSE(try_admit()) << "a pending resume admits nothing";
  g_rb.resume_pending = false;
  for (uint32_t t = 49; t < 52; ++t) {
    ASSERT_EQ(knet_session_tick(layer.session), t);
    ASSERT_TRUE(g_rb.armed) << t;
    finish_frame();
    EXPECT_EQ(g_rb_session->phase, uint32_t(kRbReplay));
  }
  EXPECT_EQ(script.count(23), 0);
  finish_frame();  // the target tick
  EXPECT_EQ(g_rb_session->phase, uint32_t(kRbVerify));
  EXPECT_FALSE(g_rb.armed);
  ASSERT_NE(script.last(23), nullptr);
  EXPECT_EQ(script.last(23)->a, 52u);
  EXPECT_FALSE(try_admit()) << "no tick runs while the post is out";
  // The step repeats the post while the peer's is missing, backing off: not at once, then after
  // gaps that double from 32 ms (no round trip measured yet) to a quarter of a second.
  const int posts = script.count(23);
  rb_episode_step();
  EXPECT_EQ(script.count(23), posts);
  std::vector<uint64_t> repeats;
  const uint64_t sent = script.now;
  for (int ms = 0; ms < 1500; ++ms) {
    ++script.now;
    const int before = script.count(23);
    rb_episode_step();
    if (script.count(23) > before) repeats.push_back(script.now - sent);
  }
  EXPECT_EQ(repeats, (std::vector<uint64_t>{32, 96, 224, 474, 724, 974, 1224, 1474}));
  ASSERT_EQ(g_rb_session->phase, uint32_t(kRbVerify));
  // The peer's COMMIT at the target, three copies: acted on once; one with tick 0 never.
  rb_on_sync(0, epoch, 0, 0, 0, 0, kRbCommit, 0);
  EXPECT_TRUE(rb_episode_open());
  for (int copy = 0; copy < 3; ++copy) rb_on_sync(0, epoch, 0, 52, 0, 0, kRbCommit, 0);
  EXPECT_FALSE(rb_episode_open());
  const std::string out = log();
  const std::string ends = "corvael: rb tip-hold peer COMMIT epoch=8 tick=52 \xE2\x80\x94 finalize (peer left episode)";
  ASSERT_NE(out.find(ends), std::string::npos) << out;
  EXPECT_EQ(out.find(ends, out.find(ends) + 1), std::string::npos);
  EXPECT_NE(out.find("corvael: rb finish_frame sim=52 target=52"), std::string::npos);
}

// The follower of a light episode with one peer replays once the rows are sealed and its snapshot
// is loaded, without the initiator's baseline; that one is compared when it comes: equal, the
// baseline counts as agreed; different, a divergence ends the replay. A normal episode's follower
// still waits.
TEST_F(EpisodeStep, ALightEpisodesFollowerReplaysBeforeTheInitiatorsBaselineAndComparesItLater) {
  struct Case {
    uint8_t flags;
    uint32_t core_xor;
    bool early;
    const char* line;
  };
  const Case cases[] = {
      {kRbFlagLight, 0, true, "corvael: rb baseline agreed late load=48"},
      {kRbFlagLight, 1, true, "baseline core mismatch"},
      {0, 0, false, "corvael: rb waiting peer baseline"},
  };
  for (const Case& c : cases) {
    layer.stop();
    script.sent.clear();
    start(1);
    snaps({48});
    confirm(48);
    layer.tick(52);
    rb_on_sync(0, 1u << 3 | 0, 50, 48, 52, 1, kRbBegin, c.flags);
    peer_seals(0);
    loaded();
    rb_episode_step();
    ASSERT_TRUE(rb_episode_open());
    EXPECT_EQ(g_rb_session->phase, uint32_t(c.early ? kRbReplay : kRbBaseline)) << int(c.flags);
    EXPECT_EQ(g_rb.armed, c.early);
    EXPECT_FALSE(g_rb.base_agreed);
    if (c.early) {
      // Until the initiator's baseline shows it has them, the rows and the baseline go out again
      // every 40 ms, in the replay and after the post too.
      for (uint32_t t = 49; t <= 52; ++t) finish_frame();
      ASSERT_EQ(g_rb_session->phase, uint32_t(kRbVerify));
      const int rows = script.count(21), bases = script.count(22);
      for (int ms = 0; ms < 100; ++ms) {
        ++script.now;
        rb_episode_step();
      }
      EXPECT_GE(script.count(21) - rows, 2);
      EXPECT_LE(script.count(21) - rows, 3);
      EXPECT_GE(script.count(22) - bases, 16);
      EXPECT_EQ(script.last(22)->ready, 1u);
      peer_baseline(0, 0, c.core_xor);
      const int rows_then = script.count(21);
      for (int ms = 0; ms < 100; ++ms) {
        ++script.now;
        rb_episode_step();
      }
      if (c.core_xor == 0) {
        EXPECT_EQ(script.count(21), rows_then) << "the initiator has the rows";
      }
      EXPECT_EQ(g_rb.base_agreed, c.core_xor == 0);
      EXPECT_EQ(rb_episode_open() && g_rb_session->phase == kRbVerify, c.core_xor == 0);
    }
    const std::string out = log();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(out.find("corvael: rb light follow replays before the initiator's baseline load=48") !=
                  std::string::npos,
              c.early)
        << out;
  }
}

// The initiator's post can come while this machine still replays: it is kept and taken the moment
// this machine posts the same tip (agreeing or not), instead of waiting a round trip for a resent
// copy. One for another tip is not taken.
TEST_F(EpisodeStep, APeerPostThatCameDuringTheReplayIsTakenWhenThisMachinePostsThatTip) {
  // This machine's post at 52: the fixture plays the episode alike every time.
  replaying();
  for (uint32_t t = 49; t <= 52; ++t) finish_frame();
  ASSERT_EQ(g_rb_session->phase, uint32_t(kRbVerify));
  const uint32_t core = g_rb.post_core, av = g_rb.post_av;
  struct Case {
    uint32_t tip, core_xor;
    uint32_t phase_after;
    const char* line;
  };
  const Case cases[] = {
      {52, 0, kRbTipHold, "corvael: rb ownership final tip=52"},
      {52, 1, 0, "post core diverge"},
      {51, 0, kRbVerify, "corvael: rb verify wait peer POST"},
  };
  for (const Case& c : cases) {
    layer.stop();
    script.sent.clear();
    const uint32_t epoch = replaying();
    ASSERT_EQ(g_rb_session->phase, uint32_t(kRbReplay));
    rb_on_post_msg(0, epoch, c.tip, core ^ c.core_xor, av, 1);
    finish_frame();
    rb_on_post_msg(0, epoch, c.tip, core ^ c.core_xor, av, 1);  // a resent copy
    for (uint32_t t = 50; t <= 52; ++t) finish_frame();
    rb_episode_step();
    const std::string out = log();
    EXPECT_EQ(g_rb_session->phase, c.phase_after) << c.tip << " " << c.core_xor << "\n" << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    const std::string kept = "corvael: rb post kept early seat=0 tip=" + std::to_string(c.tip);
    EXPECT_NE(out.find(kept), std::string::npos) << out;
    EXPECT_EQ(out.find(kept, out.find(kept) + 1), std::string::npos) << "a copy is not logged again";
    EXPECT_EQ(out.find("corvael: rb post early seat=0 tip=52") != std::string::npos, c.tip == 52) << out;
  }
}

// A heal episode the peer ends first (its commit reaches the held tip) is settled like one that
// goes Live on its own: nothing stays pending into the next episode.
TEST_F(EpisodeStep, APeerCommitThatEndsAHealEpisodeSettlesTheHeal) {
  const uint32_t epoch = replaying();
  g_rb.heal_pending = true;
  for (int i = 0; i < 4; ++i) finish_frame();
  rb_on_sync(0, epoch, 0, 52, 0, 0, kRbCommit, 0);
  EXPECT_FALSE(rb_episode_open());
  EXPECT_FALSE(g_rb.heal_pending);
  EXPECT_GT(g_rb.heal_sticky_until, 52u) << "the re-heal window opens from the tip";
  EXPECT_NE(log().find("corvael: rb post-FMV heal KF tip=52 "), std::string::npos) << log();
}

TEST_F(EpisodeStep, PostsMissingForFourSecondsAreAVerifyTimeout) {
  replaying();
  for (int i = 0; i < 4; ++i) finish_frame();
  ASSERT_EQ(g_rb_session->phase, uint32_t(kRbVerify));
  rb_episode_step();
  script.now += 3999;
  rb_episode_step();
  EXPECT_EQ(log().find("verify timeout"), std::string::npos);
  script.now += 2;
  rb_episode_step();
  EXPECT_NE(log().find("verify timeout (peer POST missing)"), std::string::npos);
}

// A peer that answers with its post for another tip, again and again, disagrees about the
// episode: the verify gives up after four round trips (at least 300 ms), not after four seconds.
// A post for the right tip within that time verifies as always.
TEST_F(EpisodeStep, APeerPostingAnotherTipEndsTheVerifyAfterFourRoundTrips) {
  struct Case {
    uint32_t rtt_ms, limit_ms;
    bool answered;  // the right post arrives just inside the limit
  } cases[] = {{0, 300, false}, {200, 800, false}, {500, 2000, false}, {0, 300, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rtt " << c.rtt_ms << (c.answered ? " answered" : ""));
    TearDown();
    capturing = false;
    SetUp();
    const uint32_t epoch = replaying();
    for (int i = 0; i < 4; ++i) finish_frame();
    ASSERT_EQ(g_rb_session->phase, uint32_t(kRbVerify));
    g_rb.post_rtt_ms = c.rtt_ms;
    rb_episode_step();
    rb_on_post_msg(0, epoch, 51, g_rb.post_core, g_rb.post_av, 1);
    for (uint32_t ms = 0; ms + 1 < c.limit_ms; ms += 50) {
      script.now += 50;
      if (ms % 200 == 0) rb_on_post_msg(0, epoch, 51, g_rb.post_core, g_rb.post_av, 1);
      rb_episode_step();
    }
    EXPECT_EQ(log().find("verify timeout"), std::string::npos) << "just inside the limit";
    if (c.answered) rb_on_post_msg(0, epoch, 52, g_rb.post_core, g_rb.post_av, 1);
    script.now += 52;
    rb_episode_step();
    EXPECT_EQ(log().find("verify timeout (peer POST for another tip)") != std::string::npos, !c.answered) << log();
  }
}

// A peer still verifying an episode that ended here (its ABORTs were lost) is answered with one
// ABORT of that epoch per 40 ms of its posts, and the peer that receives it leaves the verify at
// once instead of after four seconds. A post for the last committed episode is no such case.
TEST_F(EpisodeStep, APostForAnEpisodeThatEndedHereIsAnsweredWithAnAbort) {
  const uint32_t epoch = replaying();
  rb_episode_abort("test: this side gave up");
  const int aborts = script.count(20, kRbAbort);
  // A copy that comes with this side's own ABORTs still on the link is not answered: an answer
  // (no realign tick) could overtake them.
  rb_on_post_msg(0, epoch, 52, 0x1234, 0x5678, 1);
  EXPECT_EQ(script.count(20, kRbAbort), aborts);
  script.now += 40;
  rb_on_post_msg(0, epoch, 52, 0x1234, 0x5678, 1);
  ASSERT_EQ(script.count(20, kRbAbort), aborts + 1);
  EXPECT_EQ(script.last(20, kRbAbort)->epoch, epoch);
  script.now += 10;
  rb_on_post_msg(0, epoch, 52, 0x1234, 0x5678, 1);
  EXPECT_EQ(script.count(20, kRbAbort), aborts + 1) << "at most one answer per 40 ms";
  script.now += 40;
  rb_on_post_msg(0, epoch, 52, 0x1234, 0x5678, 1);
  EXPECT_EQ(script.count(20, kRbAbort), aborts + 2);
  rb_on_post_msg(0, epoch + 8, 52, 0x1234, 0x5678, 1);
  script.now += 40;
  rb_on_post_msg(0, epoch + 8, 52, 0x1234, 0x5678, 1);
  EXPECT_EQ(script.count(20, kRbAbort), aborts + 2) << "an episode never heard of is not answered";
  EXPECT_NE(log().find("corvael: rb post for ended epoch=8 tip=52 \xE2\x80\x94 ABORT answered"), std::string::npos);

  // The verifying side: the answer ends its wait within the round trip.
  TearDown();
  capturing = false;
  SetUp();
  const uint32_t open_epoch = replaying();
  for (int i = 0; i < 4; ++i) finish_frame();
  ASSERT_EQ(g_rb_session->phase, uint32_t(kRbVerify));
  rb_episode_step();
  script.now += 80;
  rb_on_sync(0, open_epoch, 1, 0, 0, 0, kRbAbort, 0);
  EXPECT_FALSE(rb_episode_open());
  EXPECT_NE(log().find("rb episode ABORT \xE2\x80\x94 peer abort epoch=8 class=1"), std::string::npos);
}

// The messages an episode waits on reach a lossy link's peer without a resend gap: the opener's
// first BEGIN and each machine's first post go out three times, and a follower's first ready
// baseline goes the moment the initiator's baseline is in, not a resend gap after its own ready-0
// burst.
TEST_F(EpisodeStep, TheFirstBeginPostAndReadyBaselineOfAnEpisodeGoOutWithoutAResendGap) {
  start(0);
  snaps({48});
  confirm(48);
  layer.tick(52);
  ASSERT_EQ(rb_begin(50, 1), 1);
  EXPECT_EQ(script.count(20, kRbBegin), 3);
  layer.stop();

  script.sent.clear();
  start(1);
  snaps({48});
  confirm(48);
  layer.tick(52);
  const uint32_t epoch = 1u << 3 | 0;
  rb_on_sync(0, epoch, 50, 48, 52, 1, kRbBegin, 0);
  for (int copy = 0; copy < 2; ++copy) rb_on_sync(0, epoch, 50, 48, 52, 1, kRbBegin, 0);
  peer_seals(0);
  loaded();
  ASSERT_NE(script.last(22), nullptr);
  EXPECT_EQ(script.last(22)->ready, 0u) << "the initiator's baseline is not in yet";
  script.now += 5;
  peer_baseline(0, 0);
  ASSERT_NE(script.last(22), nullptr);
  EXPECT_EQ(script.last(22)->ready, 1u) << "the ready-ACK waits for no resend gap";
  const int bases = script.count(22);
  script.now += 5;
  rb_episode_step();
  EXPECT_EQ(script.count(22), bases) << "its repeats keep the gap";
  peer_baseline(0, 1);
  ASSERT_EQ(g_rb_session->phase, uint32_t(kRbReplay));
  for (uint32_t t = 49; t <= 52; ++t) finish_frame();
  ASSERT_EQ(g_rb_session->phase, uint32_t(kRbVerify));
  EXPECT_EQ(script.count(23), 3);
  // The peer's copies of its post count once: the tip is agreed, the episode goes on to its hold.
  for (int copy = 0; copy < 3; ++copy) rb_on_post_msg(0, epoch, 52, g_rb.post_core, g_rb.post_av, 1);
  EXPECT_NE(g_rb_session->phase, uint32_t(kRbVerify));
  EXPECT_EQ(script.count(20, kRbAbort), 0);
  EXPECT_EQ(log().find("diverge"), std::string::npos);
}

// While the episode seals, the step (run many times a frame while a tick waits) sends its rows
// again every 40 ms, not on every call: each export is one datagram per 24 rows, and on every call
// they flooded the link ahead of the BEGINs and posts.
TEST_F(EpisodeStep, TheSealedRowsAreSentAgainEvery40MsWhileTheEpisodeSeals) {
  start(0);
  snaps({48});
  confirm(48);
  layer.tick(52);
  ASSERT_EQ(rb_begin(50, 1), 1);
  ASSERT_EQ(g_rb_session->phase, uint32_t(kRbSealing));
  ASSERT_GT(script.count(21), 0) << "the rows go out as the episode opens";
  const uint64_t opened = script.now;
  std::vector<uint64_t> sends;
  for (int ms = 0; ms < 200; ++ms) {
    ++script.now;
    for (int call = 0; call < 20; ++call) {
      const int before = script.count(21);
      rb_episode_step();
      if (script.count(21) > before) sends.push_back(script.now - opened);
    }
  }
  ASSERT_EQ(g_rb_session->phase, uint32_t(kRbSealing)) << "the peer has sealed nothing";
  EXPECT_EQ(sends, (std::vector<uint64_t>{40, 80, 120, 160, 200}));
}

// A committed episode's late post gets no ABORT (the commit's RESOLVED answers it).
TEST_F(EpisodeStep, ALatePostOfACommittedEpisodeIsNotAnsweredWithAnAbort) {
  const uint32_t epoch = replaying();
  for (int i = 0; i < 4; ++i) finish_frame();
  ASSERT_EQ(g_rb_session->phase, uint32_t(kRbVerify));
  for (int copy = 0; copy < 3; ++copy) rb_on_sync(0, epoch, 0, 52, 0, 0, kRbCommit, 0);
  ASSERT_FALSE(rb_episode_open());
  const int aborts = script.count(20, kRbAbort);
  script.now += 100;
  rb_on_post_msg(0, epoch, 52, g_rb.post_core, g_rb.post_av, 1);
  EXPECT_EQ(script.count(20, kRbAbort), aborts);
}

TEST_F(EpisodeStep, AReplayThatFinishesNoTickForFiveSecondsIsAborted) {
  replaying();
  ASSERT_EQ(g_rb_session->phase, uint32_t(kRbReplay));
  script.now += 4999;
  rb_replay_stall_watch();
  EXPECT_TRUE(rb_episode_open());
  script.now += 2;
  rb_replay_stall_watch();
  EXPECT_FALSE(rb_episode_open());
  EXPECT_NE(log().find("corvael: rb episode ABORT \xE2\x80\x94 replay stall (no finish_frame after resume)"),
            std::string::npos);
}

// A peer's digest report of a re-run tick may be the one of its own run before it joined (played
// on an invented input and delivered late). It aborts nothing: the posts at the tip decide, so
// equal tips go on to the hold and a real fork still ends in a post divergence.
TEST_F(EpisodeStep, ARerunTickWhosePeerReportDiffersIsLeftToThePosts) {
  for (const bool fork : {false, true}) {
    SCOPED_TRACE(fork ? "the tips differ" : "the tips agree");
    script.sent.clear();
    const uint32_t epoch = replaying();
    finish_frame();  // tick 49
    digest_tracker_add_local(&layer.tracker, 49, 0x149);
    digest_tracker_add_peer(&layer.tracker, 1, 49, 0x999);
    EXPECT_EQ(rb_resim_check(49, 0x149, 0x999), 1) << "the difference is claimed";
    EXPECT_EQ(rb_resim_check(49, 0x149, 0x999), 1);
    EXPECT_TRUE(rb_episode_open());
    EXPECT_EQ(script.count(20, kRbAbort), 0);
    const std::string said = log();
    EXPECT_NE(said.find("corvael: rb resim digest differs sim=49 local=00000149 peer=00000999"), std::string::npos)
        << said;
    EXPECT_EQ(said.find("rb resim digest differs", said.find("rb resim digest differs") + 1), std::string::npos)
        << "once per episode";
    for (int i = 0; i < 3; ++i) finish_frame();
    ASSERT_EQ(g_rb_session->phase, uint32_t(kRbVerify));
    rb_on_post_msg(0, epoch, 52, fork ? g_rb.post_core ^ 1 : g_rb.post_core, g_rb.post_av, 1);
    const std::string out = log();
    if (fork) {
      EXPECT_FALSE(rb_episode_open());
      EXPECT_NE(out.find("corvael: rb episode ABORT \xE2\x80\x94 post core diverge"), std::string::npos) << out;
      EXPECT_TRUE(g_rb.realign_load);
    } else {
      EXPECT_EQ(script.count(20, kRbAbort), 0) << out;
      EXPECT_EQ(out.find("ABORT"), std::string::npos) << out;
    }
    layer.stop();
  }
}

TEST_F(EpisodeStep, WithoutABindingNothingRunsAndNoTickIsAdmitted) {
  replaying();
  layer.stop();
  const size_t sent = script.sent.size();
  rb_episode_step();
  finish_frame();
  EXPECT_FALSE(try_admit());
  EXPECT_EQ(script.sent.size(), sent);
}

// ---- ownership after a verified post: Live, tip-hold, chain hop ---------------------------------

class Ownership : public EpisodeStep {
 protected:
  // Both seats' inputs are confirmed (received, not predicted) for ticks 53 .. 52 + ahead.
  void confirmed_past_tip(uint32_t ahead) {
    for (int seat = 0; seat < 2; ++seat)
      for (uint32_t t = 53; t <= 52 + ahead; ++t) {
        InputRecord r{};
        r.tick = t;
        r.buttons = kNone;
        r.present = 1;
        r.axis2 = r.axis3 = 0x80;
        ASSERT_TRUE(input_store_put(&layer.store, seat, &r));
      }
  }
  // The followed episode 48..52 replayed and verified (equal posts); returns its epoch.
  uint32_t verified(uint32_t ahead) {
    const uint32_t epoch = replaying();
    confirmed_past_tip(ahead);
    for (int i = 0; i < 4; ++i) finish_frame();
    EXPECT_EQ(g_rb_session->phase, uint32_t(kRbVerify));
    rb_on_post_msg(0, epoch, 52, g_rb.post_core, g_rb.post_av, 1);
    return epoch;
  }
  // Steps the hold `ms` later.
  void step_after(uint64_t ms) {
    script.now += ms;
    rb_episode_step();
  }
};

TEST_F(Ownership, TheFrontierPastTheTipChoosesHoldLiveOrAChainHop) {
  struct Case {
    uint32_t ahead;
    bool held, open;
    const char* text;
  };
  const Case cases[] = {
      {0, true, true, "rb ownership final tip=52 frontier=52 min_ahead=6 \xE2\x86\x92 tip-hold"},
      {1, false, false, "rb ownership final tip=52 frontier=53 min_ahead=6 \xE2\x86\x92 Live (confirmed ahead)"},
      {6, false, false, "rb ownership final tip=52 frontier=58 min_ahead=6 \xE2\x86\x92 Live (confirmed ahead)"},
      {7, false, false, "rb ownership chain tip=52 frontier=59 \xE2\x80\x94 wait FOLLOW (slot 1;"},
  };
  for (const Case& c : cases) {
    script = Script{};
    verified(c.ahead);
    const std::string out = log();
    EXPECT_NE(out.find(c.text), std::string::npos) << c.ahead << "\n" << out;
    EXPECT_EQ(rb_tip_hold_active(), c.held) << c.ahead;
    EXPECT_EQ(rb_episode_open(), c.open) << c.ahead;
    if (!c.held) {
      EXPECT_EQ(script.count(20, kRbCommit), 3) << c.ahead;
      EXPECT_EQ(g_rb.commit_count, 1u);
    }
    if (c.ahead == 7) {
      EXPECT_EQ(g_rb.chain_hops, 1u);
      EXPECT_EQ(g_rb.chain_start_tip, 52u);
    }
    layer.stop();
  }
}

TEST_F(Ownership, AfterALiveDecisionAChainIsSuppressedFor48Ticks) {
  verified(1);
  EXPECT_EQ(g_rb.chain_suppress_tick, 52u + 48u);
  EXPECT_EQ(g_rb.chain_suppress_ms, script.now + 800);
  EXPECT_NE(log().find("rb ownership chain suppress until tip=100 +800ms (from tip=52)"), std::string::npos);
  // Input confirmed far past the tip within the window goes Live instead of hopping.
  confirmed_past_tip(20);
  script.now += 900;  // the time window has passed, the tick window has not
  rb_ownership_final(52);
  EXPECT_EQ(g_rb.chain_hops, 0u);
  EXPECT_EQ(g_rb.chain_suppress_ms, 0u);
  EXPECT_NE(log().find("rb ownership chain SUPPRESS tip=52 frontier=72 min_ahead=6 (until_tip=100) \xE2\x86\x92 Live"),
            std::string::npos);
}

TEST_F(Ownership, AQuietHoldCommitsAfterTheSettleWaitOrAt250Ms) {
  // The session tick reaches through + target_lead: 150 ms of quiet settle.
  verified(0);
  ASSERT_TRUE(rb_tip_hold_active());
  EXPECT_NE(log().find("corvael: rb tip-hold through=52 until="), std::string::npos);
  layer.tick(54);
  step_after(10);  // the settle wait starts
  step_after(149);
  EXPECT_TRUE(rb_tip_hold_active());
  step_after(1);
  EXPECT_FALSE(rb_episode_open());
  EXPECT_NE(log().find("corvael: rb episode commit through=52"), std::string::npos);
  layer.stop();

  // The tick stays below the lead: the safety cap at 250 ms.
  script = Script{};
  verified(0);
  step_after(249);
  EXPECT_TRUE(rb_tip_hold_active());
  step_after(1);
  EXPECT_FALSE(rb_episode_open());
  EXPECT_NE(log().find("corvael: rb tip-hold SAFETY CAP 250 \xE2\x80\x94 commit through=52 held=0"), std::string::npos);
}

TEST_F(Ownership, AHeldLocalButtonHoldsTo2000MsARemoteOneTo500Ms) {
  struct Case {
    bool local;
    uint64_t cap;
    const char* text;
  };
  for (const Case& c : {Case{true, 2000, "ABSOLUTE CAP 2000"}, Case{false, 500, "REMOTE-HELD CAP 500"}}) {
    script = Script{};
    if (c.local) script.live = uint16_t(kNone & ~kCross);
    verified(0);
    ASSERT_TRUE(rb_tip_hold_active());
    if (!c.local) {
      InputRecord r = row(0, 52);
      r.buttons = uint16_t(kNone & ~kCross);
      ASSERT_TRUE(input_store_put(&layer.store, 0, &r));
    }
    layer.tick(60);
    step_after(300);
    EXPECT_NE(log().find("rb tip-hold SAFETY deferred (digital held) through=52"), std::string::npos) << c.cap;
    step_after(c.cap - 301);
    EXPECT_TRUE(rb_tip_hold_active()) << c.cap;
    step_after(1);
    EXPECT_FALSE(rb_episode_open()) << c.cap;
    EXPECT_NE(log().find(c.text), std::string::npos) << c.cap;
    layer.stop();
  }
}

// With the peer's inputs already past the tip, a held button keeps the hold no longer than 400 ms
// (the match cannot play past its prediction window while it lasts).
TEST_F(Ownership, WithThePeerPastTheTipAHeldButtonKeepsTheHoldNoLongerThan400Ms) {
  script.live = uint16_t(kNone & ~kCross);
  verified(0);
  ASSERT_TRUE(rb_tip_hold_active());
  script.peer_tip = 54;  // two ticks past the tip: ahead and near
  layer.tick(56);
  step_after(300);
  EXPECT_TRUE(rb_tip_hold_active());
  step_after(99);
  EXPECT_TRUE(rb_tip_hold_active());
  step_after(2);
  EXPECT_FALSE(rb_episode_open());
  const std::string out = log();
  EXPECT_NE(out.find("rb tip-hold DEFER-PEER CAP 400 \xE2\x80\x94 commit through=52 held=1"), std::string::npos) << out;
}

// Live play stopped at the hold's gate (a button held past the tip and the lead): with the peer's
// inputs past the tip the hold ends at the next step instead of freezing the match until its cap;
// while the peer is not past the tip it holds on.
TEST_F(Ownership, AHoldThatStopsLivePlayEndsAtOnceWhenThePeerIsPastTheTip) {
  script.live = uint16_t(kNone & ~kCross);
  verified(0);
  ASSERT_TRUE(rb_tip_hold_active());
  layer.tick(56);
  script.peer_tip = 52;  // at the tip, not past it
  rb_set_stall_reason("tip_hold_buttons");
  step_after(20);
  EXPECT_TRUE(rb_tip_hold_active());
  script.peer_tip = 54;
  rb_set_stall_reason(nullptr);  // the gate let the last tick through: the hold goes on
  step_after(20);
  EXPECT_TRUE(rb_tip_hold_active());
  rb_set_stall_reason("tip_hold_buttons");
  step_after(20);
  rb_set_stall_reason(nullptr);
  EXPECT_FALSE(rb_episode_open());
  const std::string out = log();
  EXPECT_NE(out.find("rb tip-hold GATE commit through=52 elapsed="), std::string::npos) << out;
  EXPECT_NE(out.find("rb episode commit through=52"), std::string::npos) << out;
}

// A misprediction while the episode holds at its tip 52, with the machine already at 56: the span
// grows to 56 and the rereplay waits for the hold's end (a later one folds in its earlier wrong
// tick), then replays the span again from the episode's snapshot. One beyond the
// window's reach commits the hold instead.
// This machine has posted 52 and waits for the peer's post: the peer may commit at 52 before an
// extension could reach it. A misprediction past 52 leaves the episode as it is and is kept for
// the next one.
TEST_F(Ownership, AMispredictionPastThePostedTipIsKeptForTheNextEpisode) {
  const uint32_t epoch = replaying();
  for (int i = 0; i < 4; ++i) finish_frame();
  ASSERT_EQ(g_rb_session->phase, uint32_t(kRbVerify));
  ASSERT_TRUE(g_rb.post_sent);
  layer.tick(56);
  EXPECT_EQ(rb_begin(55, -1), 1);
  EXPECT_EQ(g_rb_session->epoch, epoch);
  EXPECT_EQ(g_rb_session->target_tick, 52u);
  EXPECT_EQ(g_rb_session->phase, uint32_t(kRbVerify));
  EXPECT_TRUE(g_rb.post_sent) << "the post stands";
  uint32_t kept = 0;
  EXPECT_TRUE(rb_deferred_rewind(&kept, nullptr));
  EXPECT_EQ(kept, 55u);
  EXPECT_NE(log().find("rb tip-extend after post DEFER epoch=" + std::to_string(epoch) + " mismatch=55 tip=52"),
            std::string::npos);
  // The peer's post of 52 ends the episode there (its hold too); the next pass opens the kept one.
  rb_on_post_msg(0, epoch, 52, g_rb.post_core, g_rb.post_av, 1);
  step_after(260);
  ASSERT_FALSE(rb_episode_open()) << log();
  EXPECT_EQ(g_rb.agreed_tick, 52u);
  layer.tick(57);
  EXPECT_EQ(rb_wire_promote(), 1);
  ASSERT_TRUE(rb_episode_open());
  EXPECT_NE(g_rb_session->epoch, epoch);
  EXPECT_EQ(g_rb_session->mismatch_tick, 55u);
  EXPECT_FALSE(rb_deferred_rewind(nullptr, nullptr));
}

// The hold began with this machine's post of 52: the peer may have committed there already. A
// misprediction past the tip is not an extension the peer could refuse: the hold commits at 52
// and a fresh episode replays the wrong ticks.
TEST_F(Ownership, AMispredictionPastTheHeldTipCommitsTheHoldAndOpensAFreshEpisode) {
  const uint32_t epoch = verified(0);
  ASSERT_TRUE(rb_tip_hold_active());
  layer.tick(56);
  EXPECT_EQ(rb_begin(55, -1), 1);
  const std::string out = log();
  EXPECT_NE(out.find("corvael: rb episode commit through=52"), std::string::npos) << out;
  EXPECT_EQ(out.find("rb tip-extend epoch="), std::string::npos) << out;
  EXPECT_TRUE(rb_episode_open());
  EXPECT_NE(g_rb_session->epoch, epoch);
  EXPECT_EQ(g_rb_session->mismatch_tick, 55u);
  EXPECT_FALSE(g_rb.deferred_ext);
}

// A peer's extension while this machine holds (a build that extends a hold past its tip): the
// ticks played past the tip are replayed again when the hold ends, from the earliest wrong tick.
TEST_F(Ownership, APeersExtensionDuringTheHoldIsReplayedAgainWhenTheHoldEnds) {
  verified(0);
  ASSERT_TRUE(rb_tip_hold_active());
  layer.tick(56);
  rb_follow_extend(55, 56, 0, kRbFlagRereplay);
  EXPECT_TRUE(rb_tip_hold_active());
  EXPECT_EQ(g_rb_session->target_tick, 56u);
  EXPECT_TRUE(g_rb.deferred_ext);
  EXPECT_EQ(g_rb.deferred_ext_tick, 52u);
  EXPECT_EQ(rb_hold_pending(), 0);  // nothing loads while the hold lasts
  EXPECT_NE(log().find("corvael: rb tip-extend FOLLOW rereplay DEFER epoch="), std::string::npos) << log();
  // This machine's own misprediction inside the grown span joins the kept rereplay.
  EXPECT_EQ(rb_begin(54, -1), 1);
  EXPECT_EQ(g_rb.deferred_first_bad, 54u);
  EXPECT_EQ(g_rb.coalesce_n, 1u);
  step_after(250);  // the hold's safety cap ends it
  const std::string end = log();
  EXPECT_TRUE(rb_episode_open());
  EXPECT_FALSE(rb_tip_hold_active());
  EXPECT_FALSE(g_rb.deferred_ext);
  // The verified state of 52 is this machine's final one (parked): the replay starts after it.
  // Seat 0's rows after 52 are not there: the scan puts the first wrong tick at 53.
  EXPECT_NE(end.find("corvael: rb tip-hold deferred rereplay flush from=52 first_bad=53 tip=56 coalesce_n=1 parked=1 "
                       "prefer_plus=53"),
            std::string::npos)
      << end;
  EXPECT_TRUE(g_rb.load_pending);
  EXPECT_EQ(g_rb.load_tick_req, 48u);
  EXPECT_EQ(rb_hold_pending(), 1);
  layer.stop();

  script = Script{};
  verified(0);
  layer.tick(53);
  rb_follow_extend(48 + 70, 48 + 70, 0, kRbFlagRereplay);
  const std::string capped = log();
  EXPECT_NE(capped.find("rb tip-extend FOLLOW SPAN CAP epoch="), std::string::npos) << capped;
  EXPECT_NE(capped.find("corvael: rb episode commit through=52"), std::string::npos) << capped;
}

// The flush of a kept rereplay: the span first takes in the input confirmed past it (at most 24
// ticks), then the replay restarts at the first tick whose sealed input differs from the held tip's,
// no later than the first wrong tick the extensions reported.
TEST_F(Ownership, TheDeferredRereplayTakesInConfirmedInputAndRestartsAtTheFirstChangedRow) {
  struct Case {
    uint32_t confirmed_through;  // both seats' input past the span, 0 for none
    uint32_t reported;           // the earliest wrong tick the extensions reported
    uint32_t target, restart;
  };
  const Case cases[] = {
      {0, 56, 57, 54},   // seat 0's row changes at 54: the scan finds it before 56
      {0, 54, 57, 54},   // reported and changed are the same tick
      {0, 0, 57, 53},    // none reported: the tick after the tip
      {60, 56, 60, 54},  // confirmed input through 60 joins the span first
      {99, 56, 81, 54},  // at most 24 ticks are taken in
  };
  for (const Case& c : cases) {
    script = Script{};
    verified(0);
    ASSERT_TRUE(rb_tip_hold_active());
    for (uint32_t t = 52; t <= 56; ++t) {
      InputRecord r{};
      r.tick = t;
      r.buttons = t == 54 ? uint16_t(kNone & ~kCross) : kNone;
      r.present = 1;
      r.axis2 = r.axis3 = 0x80;
      ASSERT_TRUE(input_store_put(&layer.store, 0, &r));
    }
    for (int seat = 0; seat < 2; ++seat)
      for (uint32_t t = 57; t <= c.confirmed_through; ++t) {
        InputRecord r{};
        r.tick = t;
        r.buttons = kNone;
        r.present = 1;
        r.axis2 = r.axis3 = 0x80;
        ASSERT_TRUE(input_store_put(&layer.store, seat, &r));
      }
    layer.tick(57);  // the peer's extension grows the span to the live tick 57
    rb_follow_extend(56, 57, 0, kRbFlagRereplay);
    ASSERT_TRUE(g_rb.deferred_ext);
    ASSERT_TRUE(tvo_engine_refetch(g_rb_session, 0, 52, 56));
    g_rb.deferred_first_bad = c.reported;
    g_rb.fin_valid = false;  // not parked: the restart is the scan's tick
    log();
    ASSERT_EQ(rb_deferred_rereplay_flush(), 1);
    const std::string out = log();
    EXPECT_EQ(g_rb_session->target_tick, c.target) << c.confirmed_through;
    if (c.target > 57)
      EXPECT_NE(out.find("corvael: rb tip-hold absorb frontier 57\xE2\x86\x92" + std::to_string(c.target)),
                std::string::npos)
          << out;
    else
      EXPECT_EQ(out.find("absorb frontier"), std::string::npos) << out;
    EXPECT_NE(out.find("parked=0 prefer_plus=" + std::to_string(c.restart)), std::string::npos) << out;
    EXPECT_GE(g_rb.tip_hold_until, c.target + tvo_engine_max_span(g_rb_session));
    layer.stop();
  }
}

TEST_F(Ownership, APeerFarAheadCommitsTheHoldAsARace) {
  verified(0);
  script.peer_tip = 52 + 25;
  layer.tick(54);
  step_after(260);
  EXPECT_FALSE(rb_episode_open());
  EXPECT_NE(log().find("rb tip-hold RACE CAP 24 \xE2\x80\x94 commit through=52"), std::string::npos);
}

// The initiator's replay raises its target to input confirmed beyond it, at most to 23 ticks past
// the window's base and not past a chain hop's mismatch; its BEGIN tells the follower, and the
// confirmed rows are in the input store. A light episode with one peer keeps its target: its
// follower replayed without waiting and has posted that tip already.
TEST_F(Episodes, AReplayExtendsItsTargetToInputConfirmedBeyondIt) {
  struct Case {
    uint32_t through, chain_mismatch, want;
    bool light;
  };
  for (const Case& c : {Case{60, 0, 60, false}, Case{90, 0, 71, false}, Case{60, 57, 57, false},
                        Case{54, 0, 54, false}, Case{60, 0, 54, true}}) {
    script = Script{};
    replaying_own();
    if (HasFatalFailure()) return;
    ASSERT_EQ(knet_session_tick(layer.session), 49u);
    for (uint32_t t = 49; t <= c.through; ++t) {
      InputRecord r{};
      r.tick = t;
      r.buttons = kNone;
      r.present = 1;
      r.axis2 = r.axis3 = 0x80;
      ASSERT_TRUE(input_store_put(&layer.store, 0, &r));
      wire(1, t, t == c.want ? uint16_t(kNone & ~kCross) : kNone);
    }
    g_rb.chain_mismatch = c.chain_mismatch;
    if (c.light) g_rb_session->episode_flags |= kRbEpisodeLight;
    script.sent.clear();
    finish_frame();
    EXPECT_EQ(g_rb_session->target_tick, c.want) << c.through;
    EXPECT_EQ(g_rb_session->phase, uint32_t(kRbReplay));
    const std::string out = log();
    if (c.want > 54) {
      ASSERT_NE(script.last(20, kRbBegin), nullptr) << c.through;
      EXPECT_EQ(script.last(20, kRbBegin)->c, c.want);
      EXPECT_EQ(script.last(20, kRbBegin)->b, 48u) << "the load stays";
      const InputRecord r = row(1, c.want);
      EXPECT_EQ(r.buttons, uint16_t(kNone & ~kCross)) << c.through;
      EXPECT_FALSE(r.predicted);
      const std::string line = "corvael: rb ownership extend sim=49 target 54\xE2\x86\x92" + std::to_string(c.want) +
                               " frontier=" + std::to_string(c.through);
      EXPECT_NE(out.find(line), std::string::npos) << out;
    } else {
      EXPECT_EQ(script.last(20, kRbBegin), nullptr);
      EXPECT_EQ(out.find("rb ownership extend"), std::string::npos) << out;
    }
    layer.stop();
  }
}

// ---- the NACK reaction of the initiator ---------------------------------------------------------

class Nacks : public Episodes {
 protected:
  // Seat 0 opens an episode for seat 1 (mismatch 50) at live tick `live`; returns its epoch.
  uint32_t opened(const std::vector<uint32_t>& snapshots, uint32_t live) {
    start(0);
    for (uint32_t t : snapshots) snaps({t});
    confirm(48);
    layer.tick(live);
    EXPECT_EQ(rb_begin(50, 1), 1);
    log();
    return g_rb_session->epoch;
  }
  void nack(uint32_t epoch, uint32_t load, uint32_t frontier) {
    rb_on_sync(1, epoch, 50, load, frontier, 1, kRbNack, 0);
  }
};

TEST_F(Nacks, APeerAheadRaisesTheFloorOnceAndReopensALightEpisode) {
  const uint32_t epoch = opened({32, 48, 52}, 56);
  nack(epoch, 48, 52);
  EXPECT_EQ(g_rb.nack_floor, 48u);
  EXPECT_TRUE(g_rb.agreed_valid);
  EXPECT_EQ(g_rb.agreed_tick, 52u);
  ASSERT_TRUE(rb_episode_open()) << log();
  EXPECT_NE(g_rb_session->epoch, epoch);
  EXPECT_EQ(g_rb_session->load_tick, 52u);
  EXPECT_LE(g_rb_session->target_tick, 56u);
  EXPECT_TRUE(g_rb.peer_ahead_light);
  const Sent* abort = script.last(20, kRbAbort);
  ASSERT_NE(abort, nullptr);
  EXPECT_EQ(abort->a, 1u);
  const std::string out = log();
  EXPECT_NE(out.find("corvael: rb peer NACK floor=48 (peer frontier=52 ahead"), std::string::npos) << out;
  EXPECT_NE(out.find("corvael: rb NACK keep-live peer-ahead load=48 frontier=52 live=56 (no rewind)"),
            std::string::npos);
  EXPECT_NE(out.find("corvael: rb peer-ahead light reopen mismatch=56 load=52"), std::string::npos);
  // A NACK of the old epoch finds it closed; one of the new epoch with a lower load keeps the floor.
  nack(epoch, 48, 52);
  nack(g_rb_session->epoch, 40, 52);
  EXPECT_EQ(g_rb.nack_floor, 48u);
  EXPECT_EQ(log().find("peer NACK floor="), std::string::npos);
}

// The floor of a peer-ahead NACK (48) outlives the peer's lead when the reopened episode fails and
// both machines realign to 48: both then hold 48 as their agreed tick, and a floor there would
// refuse the one snapshot both accept for every later misprediction.
TEST_F(Nacks, ARealignAtOrBelowTheFloorDropsItAndTheAgreedSnapshotLoadsAgain) {
  const uint32_t epoch = opened({32, 48, 52}, 56);
  nack(epoch, 48, 52);
  ASSERT_EQ(g_rb.nack_floor, 48u);
  ASSERT_TRUE(rb_episode_open());
  // The peer aborts the reopened episode and names 48 as the realign tick.
  rb_on_sync(1, g_rb_session->epoch, 2, 48, 0, 1, kRbAbort, 0);
  EXPECT_FALSE(rb_episode_open());
  EXPECT_EQ(g_rb.nack_floor, 0u);
  EXPECT_EQ(g_rb.agreed_tick, 48u);
  const std::string out = log();
  EXPECT_NE(out.find("corvael: rb peer NACK floor=48 dropped (realign to 48 at or below it)"), std::string::npos)
      << out;
  // Past the cooldown the next misprediction loads the agreed snapshot.
  g_rb.realign_load = g_rb.load_pending = false;
  layer.tick(120);
  ASSERT_EQ(rb_begin(110, 1), 1) << log();
  EXPECT_EQ(g_rb_session->load_tick, 48u);
}

TEST_F(Nacks, APeerAheadRealignKeepsTheFloor) {
  const uint32_t epoch = opened({32, 48, 52}, 56);
  g_rb.local_applied = true;
  nack(epoch, 48, 52);
  EXPECT_EQ(g_rb.nack_floor, 48u);
  EXPECT_NE(log().find("corvael: rb NACK peer-ahead realign load=48 \xE2\x86\x92 52 (frontier=52)"), std::string::npos);
}

// The episode's snapshot was applied, and the demote tick has none to go back to: the machine does
// not play on from the live tick in the state of tick 48, it goes on from 48.
TEST_F(Nacks, AKeepLiveAfterTheSnapshotWasAppliedGoesOnFromTheLoadTick) {
  const uint32_t epoch = opened({48}, 60);
  g_rb.local_applied = true;
  nack(epoch, 48, 0);
  EXPECT_FALSE(rb_episode_open());
  EXPECT_FALSE(g_rb.realign_load);
  EXPECT_TRUE(rb_snap_busy()) << "the admission asks the rollback layer";
  EXPECT_FALSE(try_admit());
  EXPECT_TRUE(g_rb.realign_load);
  EXPECT_EQ(g_rb.load_tick_req, 48u);
  EXPECT_EQ(knet_session_tick(layer.session), 49u);
}

// The peer is past the refused load, but this machine has no snapshot of the peer's frontier to
// reopen at, and the floor would refuse every older one: it demotes with a realign tick the peer
// honours (also when far past the demote tick, where a keep-live would leave both apart).
TEST_F(Nacks, APeerAheadAtATickWithoutASnapshotHereDemotesWithARealign) {
  const uint32_t epoch = opened({32, 44, 48}, 60);
  nack(epoch, 48, 52);
  EXPECT_FALSE(rb_episode_open());
  EXPECT_EQ(g_rb.nack_floor, 0u);
  const Sent* abort = script.last(20, kRbAbort);
  ASSERT_NE(abort, nullptr);
  EXPECT_EQ(abort->a, 0u);
  EXPECT_EQ(abort->b, 44u);
  EXPECT_TRUE(g_rb.realign_load);
  EXPECT_EQ(g_rb.load_tick_req, 44u);
  const std::string out = log();
  EXPECT_NE(out.find("corvael: rb NACK peer frontier=52 has no snapshot here \xE2\x80\x94 demote (load=48)"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("keep-live deep"), std::string::npos) << out;
}

TEST_F(Nacks, TheDemoteTickDecidesKeepLiveRealignOrTheHoleGuard) {
  struct Case {
    const char* name;
    std::vector<uint32_t> snaps;
    uint32_t live, load, frontier;
    std::vector<uint32_t> wire;  // ticks of the peer's received inputs
    uint32_t cls, realign;
    bool cooldown;
    const char* text;
  };
  const Case cases[] = {
      {"load 0", {32, 48}, 52, 0, 0, {}, 1, 0, true,
       "rb NACK keep-live demote=0 realign_wire=0 live=52 (snap never applied"},
      {"frontier 0", {32, 44, 48}, 52, 48, 0, {}, 0, 44, false,
       "rb NACK realign (live past refused load) demote=44 realign=44 live_was=52 load=48"},
      {"hole", {32, 44, 48}, 52, 48, 0, {47, 48, 49, 50, 51, 52}, 0, 48, false,
       "rb NACK hole-guard realign_to=48 (demote=44 hole_end=46)"},
      {"load ahead of live", {32, 44, 48}, 46, 48, 0, {}, 0, 44, false,
       "rb NACK keep-live demote=44 realign_wire=44 live=46"},
      // A frontier at the refused load: the peer stands there without a snapshot of it.
      {"frontier at the load", {32, 44, 48}, 52, 48, 48, {}, 0, 44, false,
       "rb NACK realign (live past refused load) demote=44 realign=44 live_was=52 load=48"},
  };
  for (const Case& c : cases) {
    script = Script{};
    for (uint32_t t : c.wire) wire(1, t, kNone);
    const uint32_t epoch = opened(c.snaps, c.live);
    nack(epoch, c.load, c.frontier);
    EXPECT_FALSE(rb_episode_open()) << c.name;
    const Sent* abort = script.last(20, kRbAbort);
    ASSERT_NE(abort, nullptr) << c.name;
    EXPECT_EQ(abort->a, c.cls) << c.name;
    EXPECT_EQ(abort->b, c.realign) << c.name;
    EXPECT_EQ(g_rb.realign_load, c.realign != 0 && c.live > c.load) << c.name;
    EXPECT_EQ(rb_in_cooldown(), c.cooldown) << c.name;
    if (c.cooldown) {
      EXPECT_EQ(g_rb.cooldown_until, c.live + 24) << c.name;
    }
    const std::string out = log();
    EXPECT_NE(out.find(c.text), std::string::npos) << c.name << "\n" << out;
    layer.stop();
  }
}

TEST_F(Nacks, AMachineFarPastTheDemoteTickKeepsLiveAndGatesOnThePeer) {
  const uint32_t epoch = opened({32, 48}, 60);
  g_rb.peer_resolved = 50;
  g_rb.peer_resolved_seat[1] = 50;
  nack(epoch, 48, 40);
  EXPECT_FALSE(rb_episode_open());
  EXPECT_TRUE(g_rb.peer_gate);
  EXPECT_EQ(g_rb.peer_resolved, 40u);
  EXPECT_EQ(g_rb.peer_resolved_seat[1], 40u);
  EXPECT_FALSE(g_rb.realign_load);
  EXPECT_EQ(script.last(20, kRbAbort)->a, 1u);
  EXPECT_NE(log().find("corvael: rb NACK keep-live deep frontier=40 soft_agreed=32 live=60 load=48"),
            std::string::npos);
  // The peer's RESOLVED rising opens the gate again.
  rb_on_resolved(1, 41);
  EXPECT_FALSE(g_rb.peer_gate);
}

TEST_F(Nacks, ANackAtTheFollowerIsIgnored) {
  start(1);
  snaps({48});
  confirm(48);
  layer.tick(52);
  const uint32_t epoch = 1u << 3 | 0;
  rb_on_sync(0, epoch, 50, 48, 52, 1, kRbBegin, 0);
  ASSERT_TRUE(rb_episode_open());
  rb_on_sync(0, epoch, 50, 48, 52, 0, kRbNack, 0);
  EXPECT_TRUE(rb_episode_open());
  EXPECT_EQ(g_rb.nack_floor, 0u);
}

// Idle peer ABORTs (no episode open here): class 1 without a realign tick changes nothing, class 3
// starts 90 ticks of cooldown, and a second ABORT of the same epoch does nothing.
TEST_F(Episodes, IdlePeerAbortsByClassAndASecondAbortOfAnEpochIsIgnored) {
  start(0);
  layer.tick(200);
  rb_on_sync(1, 9, 1, 0, 0, 1, kRbAbort, 0);
  EXPECT_FALSE(rb_in_cooldown());
  rb_on_sync(1, 17, 3, 0, 0, 1, kRbAbort, 0);
  EXPECT_TRUE(rb_in_cooldown());
  EXPECT_EQ(g_rb.cooldown_until, 290u);
  rb_cooldown(0, "test");
  rb_on_sync(1, 17, 3, 0, 0, 1, kRbAbort, 0);
  EXPECT_FALSE(rb_in_cooldown()) << "the same epoch's ABORT again";
  EXPECT_NE(log().find("corvael: rb rewind cooldown until sim=290 (peer abort (idle) epoch=17 class=3)"),
            std::string::npos);
}
