// Match start clamps and refusals, input staging and pad application through the guest's pad
// ports, the delay-sync admission with starvation, the catch-up budget, own-view shedding, the
// guest sandbox lock, the forced guest timing and the host's seat table.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/hash.h"
#include "host/netplay_glue.h"
#include "net/knet_msg.h"
#include "net/knet_session.h"
#include "net/knet_socket.h"
#include "netplay/netplay_match.h"
#include "netplay/netplay_match_internal.h"
#include "netplay/netplay_messages.h"
#include "savestate/slots.h"
#include "spu_sio/memcard.h"
#include "spu_sio/pad.h"
#include "support/test_support.h"

namespace {

NetplaySettings base(uint16_t peer_port = 9) {
  NetplaySettings s;
  netplay_settings_defaults(&s);
  s.enabled = 1;
  netplay_copy_text(s.bind, sizeof s.bind, "127.0.0.1:0");
  const std::string peer = "127.0.0.1:" + std::to_string(peer_port);
  netplay_copy_text(s.peer, sizeof s.peer, peer.c_str());
  return s;
}

// Two loopback UDP ports that were free a moment ago.
void free_udp_ports(uint16_t* a, uint16_t* b) {
  const int fa = corvael_test::bind_loopback(SOCK_DGRAM, a), fb = corvael_test::bind_loopback(SOCK_DGRAM, b);
  close(fa);
  close(fb);
}

// Binds the settings to 127.0.0.1:port and returns that address.
std::string bind_on(NetplaySettings& s, uint16_t port) {
  const std::string bind = "127.0.0.1:" + std::to_string(port);
  netplay_copy_text(s.bind, sizeof s.bind, bind.c_str());
  return bind;
}

struct Started {
  int rc;
  std::string err;
};

Started start(const NetplaySettings& s) {
  testing::internal::CaptureStderr();
  const int rc = psx_netplay(&s);
  return {rc, testing::internal::GetCapturedStderr()};
}

class Match : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PSX_NET_SECRET", "test-passphrase", 1);
    unsetenv("PSX_NET_ALLOW_STUN_ONLY");
    unsetenv("PSX_NET_TURN_HOST");
  }
  void TearDown() override { netplay_shutdown(); }
};

TEST_F(Match, SeatsSlotDelayAndPredictionAreClamped) {
  struct Case {
    int seats, host_spectates, slot, rollback, delay, prediction;
    int want_seats, want_slot, want_delay, want_prediction;
    const char* line;  // expected on standard error, or null
    int from_lobby = 0;
  } cases[] = {
      {9, 1, 0, 0, 2, 4, 5, 0, 2, 4, "corvael: netplay seats 9 → 5 (at most 4 players)"},
      {9, 0, 0, 0, 2, 4, 4, 0, 2, 4, "corvael: netplay seats 9 → 4 (at most 4 players)"},
      {1, 0, 0, 0, 2, 4, 2, 0, 2, 4, nullptr},
      {2, 0, 7, 0, 2, 4, 2, 1, 2, 4, nullptr},
      {2, 0, 0, 1, 1, 4, 2, 0, 2, 4, "corvael: rb session delay floor 1 → 2 (rollback min)"},
      {2, 0, 0, 1, 2, 4, 2, 0, 2, 4, nullptr},     // rollback plays a clean link at delay mode's 2
      {2, 0, 0, 1, 1, 4, 2, 0, 1, 4, nullptr, 1},  // a lobby's delay is the one its room set
      {2, 0, 0, 1, 3, 4, 2, 0, 3, 4, nullptr},
      {2, 0, 0, 1, 0, 4, 2, 0, 0, 4, nullptr},
      {2, 0, 0, 0, 3, 4, 2, 0, 3, 4, nullptr},
      {2, 0, 0, 0, 25, 1, 2, 0, 20, 2, nullptr},
      {2, 0, 0, 0, 2, 40, 2, 0, 2, 16, nullptr},
  };
  for (const Case& c : cases) {
    NetplaySettings s = base();
    s.seats = c.seats;
    s.host_spectates = c.host_spectates;
    s.slot = c.slot;
    s.rollback = c.rollback;
    s.delay = c.delay;
    s.prediction = c.prediction;
    s.from_lobby = c.from_lobby;
    if (c.from_lobby) {
      s.match_key_set = 1;  // a lobby's launch carries its key
      for (int i = 0; i < 32; ++i) s.match_key[i] = uint8_t(i + 1);
    }
    const Started r = start(s);
    SCOPED_TRACE(r.err);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(netplay_seat_count(), c.want_seats);
    EXPECT_EQ(netplay_local_slot(), c.want_slot);
    EXPECT_EQ(g_match.input_delay, c.want_delay);
    EXPECT_EQ(g_match.prediction, c.want_prediction);
    if (c.line) {
      EXPECT_NE(r.err.find(c.line), std::string::npos);
    }
    if (c.rollback && (c.delay == 0 || c.delay >= 2 || c.from_lobby)) {
      EXPECT_EQ(r.err.find("delay floor"), std::string::npos);
    }
    EXPECT_NE(r.err.find("psx_netplay: started transport=lan slot="), std::string::npos);
    netplay_shutdown();
    EXPECT_FALSE(netplay_active());
  }
}

TEST_F(Match, RefusalsAnswerTheirCode) {
  struct Case {
    const char* what;
    void (*set)(NetplaySettings&);
    int rc;
    const char* line;
  } cases[] = {
      {"63 digits", [](NetplaySettings& s) { std::memset(s.settings_fingerprint, 'a', 63); }, -5, nullptr},
      {"a g", [](NetplaySettings& s) {
         std::memset(s.settings_fingerprint, 'a', 64);
         s.settings_fingerprint[10] = 'g';
       }, -5, nullptr},
      {"spectator relay 256", [](NetplaySettings& s) { s.spectator = 1; s.relay_slot = 256; }, -1,
       "spectator without a usable relay slot (256, seats=2)"},
      {"spectator relay 0", [](NetplaySettings& s) { s.spectator = 1; s.relay_slot = 0; }, -1, nullptr},
      {"spectator relay below seats", [](NetplaySettings& s) { s.spectator = 1; s.relay_slot = 1; }, -1, nullptr},
      {"ICE without TURN", [](NetplaySettings& s) { s.transport = 1; }, -4, "ICE STUN-only (no TURN)"},
      {"peer without port", [](NetplaySettings& s) { netplay_copy_text(s.peer, sizeof s.peer, "127.0.0.1"); }, -3,
       "the peer address '127.0.0.1' is not host:port"},
      {"peer port too large", [](NetplaySettings& s) { netplay_copy_text(s.peer, sizeof s.peer, "127.0.0.1:70000"); },
       -3, "is not host:port"},
      {"bind not an address", [](NetplaySettings& s) { netplay_copy_text(s.bind, sizeof s.bind, "; rm -rf /:7777"); },
       -3, "the bind address"},
      {"not enabled", [](NetplaySettings& s) { s.enabled = 0; }, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetplaySettings s = base();
    c.set(s);
    const Started r = start(s);
    EXPECT_EQ(r.rc, c.rc) << r.err;
    if (c.line) {
      EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    }
    EXPECT_FALSE(netplay_active());
  }
  // An upper-case fingerprint is accepted.
  NetplaySettings s = base();
  std::memset(s.settings_fingerprint, 'A', 64);
  EXPECT_EQ(start(s).rc, 0);
}

// The ICE path: TURN from the environment (its password never printed), STUN only with the
// override, a forced relay only with TURN; the adopt path refuses without handed-over links.
TEST_F(Match, IceStartsItsLinkOrRefusesWithTheReason) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
    bool host_relay_ice;
    int rc;
    const char* line;
  };
  const Case cases[] = {
      {"no TURN", {}, false, -4, "ICE STUN-only (no TURN)"},
      {"STUN only allowed", {{"PSX_NET_ALLOW_STUN_ONLY", "1"}}, false, 0, "psx_netplay: started transport=ice "},
      {"forced relay without TURN",
       {{"PSX_NET_ALLOW_STUN_ONLY", "1"}, {"PSX_NET_FORCE_TURN", "1"}},
       false,
       -4,
       "FORCE_TURN requires Coturn credentials"},
      {"TURN from the environment",
       {{"PSX_NET_TURN_HOST", "127.0.0.1"}, {"PSX_NET_TURN_USER", "u1"}, {"PSX_NET_TURN_PASS", "hunter22pass"}},
       false,
       0,
       "turn=127.0.0.1:3478 user=u1 "},
      {"host relay without links", {}, true, -5, "no ICE connection was handed over for this launch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [k, v] : c.env) setenv(k, v, 1);
    NetplaySettings s = base();
    s.transport = 1;
    s.host_relay_ice = c.host_relay_ice ? 1 : 0;
    const Started r = start(s);
    for (const auto& [k, v] : c.env) unsetenv(k);
    EXPECT_EQ(r.rc, c.rc) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("hunter22pass"), std::string::npos);
    EXPECT_EQ(netplay_active() != 0, c.rc == 0);
    if (c.rc == 0) {
      EXPECT_STREQ(netplay_transport_name(), "ice");
    }
    netplay_shutdown();
  }
}

// The adopt path refuses what it cannot seat, and every refusal frees the links it was handed
// (stand-in links here: a refused start never touches them).
namespace fake_handover {
int hub_count;  // 0: this side is a guest
int seats[2];
int freed;
std::string status;
KnetIceLink* const kLink = reinterpret_cast<KnetIceLink*>(uintptr_t(0x1000));
int pending() { return 1; }
int hub() { return hub_count > 0; }
int take_hub(NetplayHubLink* out, int capacity) {
  for (int i = 0; i < hub_count && i < capacity; ++i) out[i] = {seats[i], kLink};
  return hub_count;
}
KnetIceLink* take_guest() { return hub_count ? nullptr : kLink; }
const char* error() { return "none"; }
void free_link(KnetIceLink* l) { freed += l == kLink; }
void set_status(const char* text) { status = text; }
}  // namespace fake_handover

TEST_F(Match, TheAdoptPathRefusesWhatItCannotSeatAndFreesTheLinks) {
  namespace f = fake_handover;
  static const NetplayIceHandover table = {f::pending, f::hub, f::take_hub, f::take_guest, f::error, f::free_link,
                                           f::set_status};
  netplay_set_ice_handover(&table);
  struct Case {
    const char* what;
    int hub_count, seat0, seat1, slot, spectator;
    int freed;
    const char* line;
  };
  const Case cases[] = {
      {"hub on a guest seat", 1, 1, -1, 1, 0, 1, "host launch with a non-host seat (1)"},
      {"hub seats that cannot be mapped", 2, 1, 1, 0, 0, 2, "cannot seat the connected players: "},
      {"guest on the host seat", 0, 0, 0, 0, 0, 1, "guest launch holding the host seat"},
      {"spectator", 0, 0, 0, 1, 1, 0, "spectators are not on the ICE host-relay path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    f::hub_count = c.hub_count;
    f::seats[0] = c.seat0;
    f::seats[1] = c.seat1;
    f::freed = 0;
    f::status.clear();
    NetplaySettings s = base();
    s.host_relay_ice = 1;
    s.seats = c.hub_count == 2 ? 3 : 2;
    s.slot = c.slot;
    s.spectator = c.spectator;
    s.relay_slot = c.spectator ? 64 : 0;
    const Started r = start(s);
    EXPECT_EQ(r.rc, -5) << r.err;
    EXPECT_NE(r.err.find(std::string("psx_netplay: host relay over ICE refused: ") + c.line), std::string::npos)
        << r.err;
    EXPECT_EQ(f::freed, c.freed);
    EXPECT_NE(f::status.find(c.line), std::string::npos) << f::status;
    EXPECT_FALSE(netplay_active());
  }
  netplay_set_ice_handover(nullptr);
}

TEST_F(Match, NoSecretNoMatch) {
  unsetenv("PSX_NET_SECRET");
  const Started r = start(base());
  EXPECT_EQ(r.rc, -2);
  EXPECT_NE(r.err.find("PSX_NET_SECRET"), std::string::npos);
}

TEST_F(Match, SparseOccupiedMaskIsPrinted) {
  NetplaySettings s = base();
  s.seats = 3;
  s.occupied_mask = 0b101;
  Started r = start(s);
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.err.find("psx_netplay: occupied_mask=0x5 (sparse seats get local neutral inputs)"), std::string::npos);
  EXPECT_EQ(netplay_remote_mask(), 0b100u);
  netplay_shutdown();
  s.occupied_mask = 0b111;
  r = start(s);
  EXPECT_EQ(r.err.find("occupied_mask"), std::string::npos);
}

// A raw peer session on loopback plays slot 1 against the match on slot 0.
struct Peer {
  KnetSession* s = nullptr;
  static void input(uint32_t, KnetInputRecord* r, void*) {
    r->len = 8;
    PadRecord p = netplay_neutral_pad();
    std::memcpy(r->data, &p, 8);
  }
  static void ready(uint32_t, const KnetInputRecord*, int, void*) {}
  ~Peer() { knet_session_free(s); }
};

// The raw session on `slot` bound to `bind_port` and dialling `remote`, keyed like the match.
void open_peer(Peer& p, int slot, uint16_t bind_port, const std::string& remote) {
  KnetSessionConfig cfg{};
  cfg.slot_count = 2;
  cfg.local_slot = uint8_t(slot);
  cfg.delay = 2;
  cfg.redundancy = 3;
  cfg.key = g_match.session_key;
  cfg.magic = kKnetMagic;
  ASSERT_TRUE(netplay_match_secret(cfg.secret));
  cfg.secret_set = 1;
  KnetSessionCallbacks cbs{Peer::input, Peer::ready, nullptr, nullptr, nullptr};
  p.s = knet_session_create(&cfg, &cbs);
  ASSERT_NE(p.s, nullptr);
  ASSERT_EQ(knet_session_open_udp(p.s, ("127.0.0.1:" + std::to_string(bind_port)).c_str(), remote.c_str()), 0);
}

// The match with settings `s` on one end of a fresh loopback port pair, the raw peer (the other
// of slots 0 and 1) on the other end.
void start_against_peer(NetplaySettings s, Peer& peer) {
  uint16_t mine = 0, theirs = 0;
  free_udp_ports(&mine, &theirs);
  const std::string remote = "127.0.0.1:" + std::to_string(theirs);
  netplay_copy_text(s.peer, sizeof s.peer, remote.c_str());
  const std::string bind = bind_on(s, mine);
  ASSERT_EQ(start(s).rc, 0);
  open_peer(peer, s.slot == 0 ? 1 : 0, theirs, bind);
}

TEST_F(Match, FirstSampleOfATickIsSentLaterOnesOnlyRefreshTheLiveView) {
  Peer peer;
  start_against_peer(base(), peer);
  if (HasFatalFailure()) return;
  const uint64_t t0 = knet_now_ms();
  while (!(netplay_session_running() && knet_session_running(peer.s)) && knet_now_ms() - t0 < 10000) {
    netplay_poll();
    knet_session_poll(peer.s);
    knet_sleep_us(1000);
  }
  ASSERT_TRUE(netplay_session_running());

  PadRecord a = netplay_neutral_pad(), b = netplay_neutral_pad();
  a.buttons = 0xFFF7;  // Start
  b.buttons = 0xFFEF;  // Up
  ASSERT_TRUE(netplay_needs_local_sample());
  netplay_stage_local_input(&a);
  EXPECT_FALSE(netplay_needs_local_sample());
  netplay_stage_local_input(&b);
  KnetInputRecord sent{};
  netplay_local_input(netplay_tick(), &sent, nullptr);
  PadRecord got;
  std::memcpy(&got, sent.data, 8);
  EXPECT_EQ(sent.len, 8);
  EXPECT_EQ(got.buttons, 0xFFF7);
  uint16_t live = 0;
  EXPECT_TRUE(netplay_live_buttons(&live));
  EXPECT_EQ(live, 0xFFEF);

  // Both machines admit tick 0 and run it; the next tick takes a fresh sample.
  bool admitted = false;
  while (!admitted && knet_now_ms() - t0 < 10000) {
    knet_session_poll(peer.s);
    // The peer holds the same content: it confirms the four identity parts and has seen ours;
    // it holds the host's cards too.
    for (uint8_t p = 0; p < 4; ++p)
      knet_send_rb_sync(peer.s, 0x504D4431u, g_match.identity[2 * p], g_match.identity[2 * p + 1], 3, 1, 4, p);
    if (knet_ready_request_info(peer.s, nullptr, nullptr, nullptr, nullptr) == 1) knet_ready_answer(peer.s, 1);
    if (knet_session_advance(peer.s, knet_session_tick(peer.s)) == KNET_OK) knet_session_tick_next(peer.s);
    admitted = netplay_barrier_step() == 1;
    knet_sleep_us(1000);
  }
  ASSERT_TRUE(admitted);
  // The frame's step comes in two parts around the picture: the tick moves on with the second,
  // once.
  netplay_step_frame_start();
  EXPECT_EQ(netplay_tick(), 0u);
  EXPECT_TRUE(netplay_live_tick_owed());
  netplay_step_frame_finish();
  netplay_step_frame_finish();
  EXPECT_EQ(netplay_tick(), 1u);
  EXPECT_FALSE(netplay_live_tick_owed());
  EXPECT_TRUE(netplay_needs_local_sample());
  // Killing the peer (it leaves) is seen as a lost peer.
  knet_session_leave(peer.s);
  const uint64_t t1 = knet_now_ms();
  while (!netplay_peer_lost(netplay_liveness()) && knet_now_ms() - t1 < 5000) {
    netplay_poll();
    knet_sleep_us(1000);
  }
  EXPECT_TRUE(netplay_peer_lost(netplay_liveness()));
}

// A machine held by the load barrier (its load applied, or applied and waiting for LOAD-ready)
// runs no frame, yet its peer may be up to D ticks ahead and need this machine's confirmation of
// a tick whose peer input arrived only after the hold began: the held machine still confirms it.
TEST_F(Match, AMachineHeldByTheLoadBarrierStillConfirmsTheTicksItsPeerNeeds) {
  struct Case {
    int sync_state, load_applied;
  } cases[] = {{9, 0}, {10, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sync_state);
    Peer peer;
    start_against_peer(base(), peer);
    if (HasFatalFailure()) return;
    const uint64_t t0 = knet_now_ms();
    while (!(netplay_session_running() && knet_session_running(peer.s)) && knet_now_ms() - t0 < 10000) {
      netplay_poll();
      knet_session_poll(peer.s);
      knet_sleep_us(1000);
    }
    ASSERT_TRUE(netplay_session_running());
    // The match admits tick 0 while the peer has only confirmed it (its input for tick D is not
    // made yet), runs it and is then held at tick 1.
    bool admitted = false;
    while (!admitted && knet_now_ms() - t0 < 10000) {
      knet_session_poll(peer.s);
      for (uint8_t p = 0; p < 4; ++p)
        knet_send_rb_sync(peer.s, 0x504D4431u, g_match.identity[2 * p], g_match.identity[2 * p + 1], 3, 1, 4, p);
      if (knet_ready_request_info(peer.s, nullptr, nullptr, nullptr, nullptr) == 1) knet_ready_answer(peer.s, 1);
      knet_digest_tick(peer.s, 0);
      admitted = netplay_barrier_step() == 1;
      knet_sleep_us(1000);
    }
    ASSERT_TRUE(admitted);
    netplay_step_frame();
    ASSERT_EQ(netplay_tick(), 1u);
    g_match.sync_state = c.sync_state;
    g_match.load_applied = c.load_applied;
    // The peer plays on: ticks 0 to D, the last of them confirmed only by the held match.
    const uint32_t last = knet_session_delay(peer.s);
    int held = 0, steps = 0;
    while (knet_session_tick(peer.s) <= last && knet_now_ms() - t0 < 10000) {
      held += netplay_barrier_step() == 0;
      ++steps;
      knet_session_poll(peer.s);
      if (knet_session_advance(peer.s, knet_session_tick(peer.s)) == KNET_OK) knet_session_tick_next(peer.s);
      knet_sleep_us(1000);
    }
    EXPECT_EQ(knet_session_tick(peer.s), last + 1) << "the peer waits for ever on the held machine's confirmation";
    EXPECT_EQ(held, steps);
    EXPECT_STREQ(netplay_stall_reason(), "load_barrier");
    EXPECT_EQ(netplay_tick(), 1u);
    // Nothing beyond: the held machine made no input past tick D.
    for (int i = 0; i < 20; ++i) {
      netplay_barrier_step();
      knet_session_poll(peer.s);
      EXPECT_NE(knet_session_advance(peer.s, knet_session_tick(peer.s)), KNET_OK);
      knet_sleep_us(1000);
    }
    netplay_shutdown();
  }
}

TEST_F(Match, InputsReachThePadPortsThroughTheSeatLayout) {
  ASSERT_EQ(start(base()).rc, 0);
  pad_reset_ports(2);
  KnetInputRecord recs[2] = {};
  PadRecord twist = netplay_neutral_pad();
  twist.type = 3;
  twist.axes[0] = 140;
  twist.axes[1] = 140;
  twist.axes[2] = 10;
  twist.axes[3] = 20;
  twist.buttons = 0xFFFE;
  std::memcpy(recs[0].data, &twist, 8);
  recs[0].len = 8;
  recs[0].valid = 1;
  std::memset(recs[1].data, 0x00, sizeof recs[1].data);  // everything pressed, but only 6 bytes
  recs[1].len = 6;
  recs[1].valid = 1;
  netplay_apply_tick_inputs(0, recs, 2, nullptr);
  uint8_t axes[4];
  pad_get_axes(0, axes);
  EXPECT_EQ(pad_get_buttons(0), 0xFFFE);
  EXPECT_EQ(axes[0], 128);  // snapped
  EXPECT_EQ(g_pad.port[0].negcon[2], 140);  // axis 1 rides as an extra channel, untouched
  EXPECT_EQ(g_pad.port[0].negcon[0], 10);
  EXPECT_EQ(pad_get_buttons(1), 0xFFFF);  // neutral
  pad_get_axes(1, axes);
  EXPECT_EQ(axes[0], 0x80);
  EXPECT_EQ(axes[3], 0x80);

  // A port map sends slot 1 to port 5: no pad is driven.
  netplay_shutdown();
  NetplaySettings s = base();
  s.has_port_map = 1;
  s.port_map[0] = 0;
  s.port_map[1] = 5;
  ASSERT_EQ(start(s).rc, 0);
  pad_reset_ports(2);
  PadRecord press = netplay_neutral_pad();
  press.buttons = 0x0000;
  netplay_apply_pad(1, &press);
  for (uint32_t p = 0; p < 4; ++p) EXPECT_EQ(pad_get_buttons(p), 0xFFFF) << p;
}

std::string card_path(int slot) {
  const char* p = nullptr;
  card_get_info(slot, &p, nullptr, nullptr, nullptr);
  return p ? p : "";
}

TEST_F(Match, AGuestPlaysOnItsOwnCardsAndTheHostCanTakeTheGuestCard) {
  corvael_test::TempDir dir;
  savestate_configure(dir.path().c_str(), 0x1234, 0x80010000, "openbios", 0x1234);
  const MemoryCardPaths user = {nullptr, 1, nullptr, 1};
  card_load_files(dir.path().c_str(), &user);
  ASSERT_EQ(card_path(0), dir.file("card1.mcd"));

  NetplaySettings s = base();
  s.slot = 1;
  ASSERT_EQ(start(s).rc, 0);
  testing::internal::CaptureStdout();
  netplay_card_setup();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string sandbox = dir.path() + "/netplay/slot1";
  EXPECT_NE(out.find("corvael: netplay guest sandbox -> " + sandbox), std::string::npos) << out;
  EXPECT_EQ(card_path(0), sandbox + "/card1.mcd");
  EXPECT_EQ(card_path(1), sandbox + "/card2.mcd");
  EXPECT_TRUE(card_is_present(0));
  EXPECT_EQ(std::string(savestate_get_root()), sandbox);
  netplay_shutdown();
  EXPECT_EQ(card_path(0), dir.file("card1.mcd"));
  EXPECT_EQ(card_path(1), dir.file("card2.mcd"));
  EXPECT_EQ(std::string(savestate_get_root()), dir.path());

  s = base();
  s.guest_memcard = 1;
  ASSERT_EQ(start(s).rc, 0);
  testing::internal::CaptureStdout();
  netplay_card_setup();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(card_path(0), dir.file("card1.mcd"));
  EXPECT_EQ(card_path(1), dir.path() + "/netplay/guest_card2.mcd");
  netplay_shutdown();
  EXPECT_EQ(card_path(1), dir.file("card2.mcd"));
}

int g_advance_result;
int g_advance_calls;
int fake_advance(uint32_t, void*) {
  ++g_advance_calls;
  return g_advance_result;
}

TEST_F(Match, StarvationLatchesAfterFourFailuresAndClearsAfterThreeLeads) {
  ASSERT_EQ(start(base()).rc, 0);
  netplay_clear_starvation();
  testing::internal::CaptureStderr();
  g_advance_result = KNET_WAIT_REMOTE;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(netplay_delay_sync_admission(100, 0, 2, fake_advance, nullptr), 0);
  EXPECT_FALSE(g_match.starving);
  EXPECT_EQ(netplay_delay_sync_admission(100, 0, 2, fake_advance, nullptr), 0);
  EXPECT_TRUE(g_match.starving);
  for (int i = 0; i < 8; ++i) netplay_delay_sync_admission(100, 0, 2, fake_advance, nullptr);
  // Inputs are there again, but the lead is short: held, and the advance is not even asked.
  g_advance_result = KNET_OK;
  g_advance_calls = 0;
  EXPECT_EQ(netplay_delay_sync_admission(100, 1, 2, fake_advance, nullptr), 0);
  EXPECT_EQ(netplay_delay_sync_admission(100, 2, 2, fake_advance, nullptr), 0);
  EXPECT_EQ(netplay_delay_sync_admission(100, 2, 2, fake_advance, nullptr), 0);
  EXPECT_EQ(g_advance_calls, 0);
  EXPECT_EQ(netplay_delay_sync_admission(100, 2, 2, fake_advance, nullptr), 1);  // the third runs the frame
  EXPECT_EQ(g_advance_calls, 1);
  EXPECT_FALSE(g_match.starving);
  const std::string err = testing::internal::GetCapturedStderr();
  size_t n = 0;
  for (size_t at = err.find("delay_sync_starvation latched"); at != std::string::npos;
       at = err.find("delay_sync_starvation latched", at + 1))
    ++n;
  EXPECT_EQ(n, 1u) << err;
  EXPECT_NE(err.find("corvael: delay_sync_starvation latched sim=100 lead=0 D=2 (enter=4)"), std::string::npos);
  EXPECT_NE(err.find("cleared sim=100 lead=2 D=2 — resume 1:1"), std::string::npos);

  // The first 60 ticks never count, and a bad enter count falls back to 4.
  netplay_clear_starvation();
  g_advance_result = KNET_WAIT_REMOTE;
  for (int i = 0; i < 10; ++i) netplay_delay_sync_admission(59, 0, 2, fake_advance, nullptr);
  EXPECT_FALSE(g_match.starving);
  for (const char* bad : {"65", "4x"}) {
    setenv("PSX_NET_STARVATION_ENTER_FRAMES", bad, 1);
    netplay_clear_starvation();
    for (int i = 0; i < 3; ++i) netplay_delay_sync_admission(100, 0, 2, fake_advance, nullptr);
    EXPECT_FALSE(g_match.starving) << bad;
    netplay_delay_sync_admission(100, 0, 2, fake_advance, nullptr);
    EXPECT_TRUE(g_match.starving) << bad;
  }
  setenv("PSX_NET_STARVATION_ENTER_FRAMES", "0", 1);
  netplay_clear_starvation();
  netplay_delay_sync_admission(100, 0, 2, fake_advance, nullptr);
  EXPECT_TRUE(g_match.starving);
  unsetenv("PSX_NET_STARVATION_ENTER_FRAMES");
}

TEST(MatchBudget, CatchUpAndOwnViewShedding) {
  struct Case {
    int cap, lead, delay, burst, want;
  } cases[] = {
      {0, 10, 2, 0, 0}, {0, 10, 2, 5, 0}, {8, 10, 2, 0, 8}, {8, 3, 2, 5, 5}, {8, 4, 2, 0, 2}, {65, 10, 2, 0, 0},
      {8, 0, 2, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(netplay_catchup_budget(c.cap, c.lead, c.delay, c.burst), c.want) << c.cap << " " << c.lead;

  testing::internal::CaptureStderr();
  EXPECT_EQ(netplay_view_shed_at(6, 2, 1000), 1);   // excess 4 sheds at once
  EXPECT_EQ(netplay_view_shed_at(3, 2, 1001), 1);   // excess 1: held for 60 ticks
  EXPECT_EQ(netplay_view_shed_at(3, 2, 1059), 1);
  EXPECT_EQ(netplay_view_shed_at(4, 2, 1060), 1);   // excess 2 keeps the state
  EXPECT_EQ(netplay_view_shed_at(3, 2, 1060), 0);   // restored
  EXPECT_EQ(netplay_view_shed_at(5, 2, 1061), 0);   // excess 3 does not shed
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("corvael: netplay own view SHED: this peer is behind, presenting the shared frame (sim=1000 "
                     "remote_lead=6 D=2; 0 checks shed)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("own view restored: caught up (sim=1060"), std::string::npos) << err;
}

TEST(MatchSandbox, TwoInstancesGetTwoFolders) {
  corvael_test::TempDir dir;
  char first[512];
  ASSERT_EQ(netplay_sandbox_acquire((dir.path() + "//").c_str(), 1, first, sizeof first), 0);
  EXPECT_EQ(std::string(first), dir.path() + "/netplay/slot1");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    char other[512] = {};
    const int rc = netplay_sandbox_acquire(dir.path().c_str(), 1, other, sizeof other);
    const std::string line = std::to_string(rc) + " " + other;
    (void)!write(fds[1], line.c_str(), line.size());
    _exit(0);
  }
  close(fds[1]);
  char buf[600] = {};
  ssize_t n = 0, got;
  while ((got = read(fds[0], buf + n, sizeof buf - 1 - size_t(n))) > 0) n += got;
  close(fds[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(std::string(buf), "0 " + dir.path() + "/netplay/slot1-" + std::to_string(child));
  netplay_sandbox_release();
}

TEST(MatchDeterminism, GuestTimingSwitchesAreForced) {
  setenv("PSX_ICACHE", "0", 1);
  setenv("PSX_IDLE_SKIP", "1", 1);
  unsetenv("PSX_LOAD_DELAY");
  setenv("PSX_MMIO_WAIT", "1", 1);
  testing::internal::CaptureStderr();
  netplay_force_determinism();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_STREQ(std::getenv("PSX_ICACHE"), "1");
  EXPECT_STREQ(std::getenv("PSX_IDLE_SKIP"), "0");
  EXPECT_STREQ(std::getenv("PSX_LOAD_DELAY"), "1");
  EXPECT_NE(err.find("corvael: netplay forces PSX_ICACHE=1 (was '0')"), std::string::npos) << err;
  EXPECT_NE(err.find("corvael: netplay forces PSX_IDLE_SKIP=0 (was '1')"), std::string::npos) << err;
  EXPECT_EQ(err.find("PSX_MMIO_WAIT"), std::string::npos);  // already the match's value
  EXPECT_EQ(err.find("PSX_LOAD_DELAY"), std::string::npos);  // unset: set silently
  // A second match forces again; afterwards an offline run gets the player's own values, the
  // ones from before the first match.
  netplay_force_determinism();
  netplay_restore_determinism();
  EXPECT_STREQ(std::getenv("PSX_ICACHE"), "0");
  EXPECT_STREQ(std::getenv("PSX_IDLE_SKIP"), "1");
  EXPECT_EQ(std::getenv("PSX_LOAD_DELAY"), nullptr);
  EXPECT_STREQ(std::getenv("PSX_MMIO_WAIT"), "1");
  for (const char* name : {"PSX_ICACHE", "PSX_IDLE_SKIP", "PSX_MMIO_WAIT"}) unsetenv(name);
}

TEST(HostGlue, LobbySeatTable) {
  LobbySeatTable t;
  const int32_t seats[] = {3, 1, 1, -1, 5};
  lobby_rules_build(seats, 5, 1, 5, 0, &t);
  EXPECT_EQ(t.count, 3);
  EXPECT_EQ(t.mask, 7u);
  EXPECT_EQ(t.seats[0], 1);
  EXPECT_EQ(t.seats[1], 3);
  EXPECT_EQ(t.seats[2], 5);
  EXPECT_EQ(t.seats[3], -1);
  EXPECT_EQ(t.local_index, 2);
  lobby_rules_build(seats, 5, 1, 5, 1, &t);
  EXPECT_EQ(t.local_index, 0);  // the host keeps index 0
  const int32_t only[] = {4};
  lobby_rules_build(only, 1, 4, 4, 0, &t);
  EXPECT_EQ(t.count, 2);
  EXPECT_EQ(t.mask, 3u);
  EXPECT_EQ(t.local_index, -1);
}

TEST(HostGlue, AdmitStallLimit) {
  EXPECT_EQ(netplay_admit_stall_ms(nullptr), 20000u);
  EXPECT_EQ(netplay_admit_stall_ms("1999"), 20000u);
  EXPECT_EQ(netplay_admit_stall_ms("600001"), 20000u);
  EXPECT_EQ(netplay_admit_stall_ms("600000"), 600000u);
  EXPECT_EQ(netplay_admit_stall_ms("2000"), 2000u);
  EXPECT_EQ(netplay_admit_stall_ms("5s"), 20000u);
}

}  // namespace

// ---- content agreement ------------------------------------------------------------------------

namespace {

constexpr uint32_t kContentEpoch = 0x504D4431u;
const char kIdentity[] = "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978";

class Content : public ::testing::Test {
 protected:
  void TearDown() override { netplay_shutdown(); }
  // Seat `seat` sends its four parts (equal unless `bad_part`), with confirmed mask `c`.
  static void parts(int seat, uint32_t c, int bad_part = -1, uint8_t extra_flags = 0) {
    for (int p = 0; p < 4; ++p) {
      const uint32_t b = g_match.identity[2 * p + 1] ^ (p == bad_part ? 1u : 0u);
      EXPECT_EQ(netplay_content_receive(seat, kContentEpoch, g_match.identity[2 * p], b, c, uint8_t(seat), 4,
                                        uint8_t(p | extra_flags)),
                1);
    }
  }
};

}  // namespace

TEST_F(Content, AgreementNeedsEveryPartAndEveryPeersFullView) {
  ASSERT_TRUE(netplay_content_arm(kIdentity, 0, 0b11));
  EXPECT_EQ(g_match.identity[0], 0x00112233u);
  EXPECT_EQ(g_match.identity[7], 0x4b5a6978u);
  EXPECT_EQ(netplay_content_state(), 0);
  parts(1, 0b10);  // the peer has not seen our confirmation yet
  EXPECT_EQ(g_match.confirmed_mask, 0b11u);
  EXPECT_EQ(netplay_content_state(), 0);
  parts(1, 0b11);
  EXPECT_EQ(netplay_content_state(), 1);
  // Other kinds and epochs are not content messages.
  EXPECT_EQ(netplay_content_receive(1, 8, 0, 0, 0, 1, 3, 0), 0);
  EXPECT_EQ(netplay_content_receive(1, kContentEpoch + 1, 0, 0, 0, 1, 4, 0), 0);
  // Without an identity there is nothing to agree.
  ASSERT_TRUE(netplay_content_arm("", 0, 0b11));
  EXPECT_EQ(netplay_content_state(), 1);
  EXPECT_EQ(netplay_content_receive(1, kContentEpoch, 0, 0, 0, 1, 4, 0), 0);
}

TEST_F(Content, ADifferingPartOrAPeersStopEndsItAndForeignSendersAreDropped) {
  struct Case {
    const char* name;
    int sender, claimed, bad_part;
    uint8_t flags;
    bool differs;
  };
  const Case cases[] = {
      {"differing part", 1, 1, 2, 0, true},
      {"peer's stop", 1, 1, -1, 0x80, true},
      {"stop from a seat outside the match", 2, 2, -1, 0x80, false},
      {"stop claiming another seat", 1, 0, -1, 0x80, false},
      {"stop naming this machine", 0, 0, -1, 0x80, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(netplay_content_arm(kIdentity, 0, 0b11));
    testing::internal::CaptureStderr();
    for (int p = 0; p < 4; ++p)
      netplay_content_receive(c.sender, kContentEpoch, g_match.identity[2 * p],
                              g_match.identity[2 * p + 1] ^ (p == c.bad_part ? 1u : 0u), 3, uint8_t(c.claimed), 4,
                              uint8_t(p | c.flags));
    parts(1, 0b11, c.bad_part);  // a second report prints nothing more
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line =
        "corvael: LAN content differs between peers; choose matching mods, options and media before restarting.\n";
    if (c.differs || c.bad_part >= 0) {
      EXPECT_EQ(netplay_content_state(), -1) << c.name;
      EXPECT_EQ(err.find(line), err.rfind(line)) << c.name;
      EXPECT_NE(err.find(line), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(netplay_content_state(), 1) << c.name << " (the rightful peer agreed afterwards)";
      EXPECT_GT(g_match.content_foreign, 0u) << c.name;
    }
  }
}

// A real match on loopback whose peer holds other content: the match holds its frames with
// "content_mismatch" and tells the peer with the stop flag.
TEST_F(Match, DifferentContentHoldsTheFramesAndStopsThePeer) {
  Peer peer;
  start_against_peer(base(), peer);
  if (HasFatalFailure()) return;
  ASSERT_EQ(g_match.identity_armed, 1);
  testing::internal::CaptureStderr();
  bool stopped = false;
  const uint64_t t0 = knet_now_ms();
  while (!stopped && knet_now_ms() - t0 < 10000) {
    knet_session_poll(peer.s);
    if (knet_session_running(peer.s))
      for (uint8_t p = 0; p < 4; ++p)
        knet_send_rb_sync(peer.s, kContentEpoch, ~g_match.identity[2 * p], g_match.identity[2 * p + 1], 3, 1, 4, p);
    EXPECT_EQ(netplay_barrier_step(), 0);
    uint32_t e = 0, a = 0, b = 0, c = 0;
    uint8_t seat = 0, kind = 0, flags = 0;
    while (knet_pop_rb_sync(peer.s, &e, &a, &b, &c, &seat, &kind, &flags))
      stopped = stopped || (e == kContentEpoch && kind == 4 && (flags & 0x80));
    knet_sleep_us(2000);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stopped) << "the peer was told";
  EXPECT_STREQ(g_match.stall_reason, "content_mismatch");
  EXPECT_NE(err.find("corvael: LAN content differs between peers;"), std::string::npos) << err;
}

// ---- the initial memory-card sync -------------------------------------------------------------

TEST(CardBundle, ShapesOfReceivedBundlesAndUploads) {
  struct Case {
    const char* name;
    bool upload;
    uint32_t size;
    int at;  // byte set to `value` (-1 none)
    uint8_t value;
    bool ok;
    const char* why;
  };
  const Case cases[] = {
      {"bundle", false, 0x40004, -1, 0, true, ""},
      {"bundle, both present", false, 0x40004, 1, 1, true, ""},
      {"one byte long", false, 0x40005, -1, 0, false, "262149 bytes, not 262148"},
      {"short", false, 0x40003, -1, 0, false, "262147 bytes, not 262148"},
      {"present byte 2", false, 0x40004, 0, 2, false, "a present byte is neither 0 nor 1"},
      {"reserved byte", false, 0x40004, 3, 1, false, "reserved bytes are not zero"},
      {"upload", true, 0x20004, -1, 0, true, ""},
      {"no card", true, 4, 0, 0, true, ""},
      {"4 bytes not zero", true, 4, 2, 1, false, "a 4-byte upload that is not zero (4 bytes)"},
      {"upload without its flag", true, 0x20004, 0, 0, false, "a bad header (131076 bytes)"},
      {"upload one byte long", true, 0x20005, -1, 0, false, "neither 131076 nor 4 bytes (131077 bytes)"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> blob(c.size, 0);
    if (c.upload && c.size == 0x20004) blob[0] = 1;
    if (c.at >= 0) blob[size_t(c.at)] = c.value;
    char why[96] = "";
    const bool ok = c.upload ? netplay_card_upload_check(blob.data(), c.size, why, sizeof why)
                             : netplay_card_bundle_check(blob.data(), c.size, why, sizeof why);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_STREQ(why, c.why) << c.name;
    }
  }
}

namespace {

uint32_t fnv1a(uint32_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// Two 8-byte blocks that give the same FNV-1a 32 of a bundle when they are its last 8 bytes.
bool fnv_equal_blocks(const std::vector<uint8_t>& bundle, uint64_t* a, uint64_t* b) {
  const uint32_t prefix = fnv1a(0x811C9DC5u, bundle.data(), bundle.size() - 8);
  std::unordered_map<uint32_t, uint64_t> seen;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 2000000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const uint32_t h = fnv1a(prefix, reinterpret_cast<const uint8_t*>(&x), 8);
    auto [it, fresh] = seen.emplace(h, x);
    if (!fresh && it->second != x) {
      *a = it->second;
      *b = x;
      return true;
    }
  }
  return false;
}

}  // namespace

// The match runs as the guest against a raw host session on loopback. Equal cards: the probe is
// answered "match" and nothing is sent. Cards whose bundles differ only in one 8-byte block that
// a birthday search made FNV-1a-equal: the SHA-256 tells them apart, the guest asks for the
// bundle, and installs it; a bundle with another SHA-256 than announced is refused.
TEST_F(Match, TheCardProbeDecidesBySha256AndTheGuestInstallsTheHostsBundle) {
  corvael_test::TempDir dir;
  NetplaySettings s = base();
  s.slot = 1;
  Peer host;
  start_against_peer(s, host);
  if (HasFatalFailure()) return;
  ASSERT_EQ(g_match.is_host, 0);
  card_set_path(0, nullptr);
  ASSERT_EQ(card_set_path(1, dir.file("card2.mcd").c_str()), 0);
  // The guest's own card 2 and the host's, equal but for their last 8 bytes.
  std::vector<uint8_t> own(0x40004, 0);
  own[1] = 1;
  for (size_t i = 0x20004; i < own.size(); ++i) own[i] = uint8_t(i * 7);
  uint64_t a = 0, b = 0;
  ASSERT_TRUE(fnv_equal_blocks(own, &a, &b));
  std::vector<uint8_t> theirs = own;
  std::memcpy(own.data() + own.size() - 8, &a, 8);
  std::memcpy(theirs.data() + theirs.size() - 8, &b, 8);
  ASSERT_EQ(knet_hash(own.data(), own.size()), knet_hash(theirs.data(), theirs.size()));
  ASSERT_NE(own, theirs);
  ASSERT_EQ(card_replace_image(1, own.data() + 0x20004), 0);

  const auto run_until = [&](auto done) {
    const uint64_t t0 = knet_now_ms();
    while (!done() && knet_now_ms() - t0 < 10000) {
      knet_session_poll(host.s);
      for (uint8_t p = 0; p < 4; ++p)
        knet_send_rb_sync(host.s, 0x504D4431u, g_match.identity[2 * p], g_match.identity[2 * p + 1], 3, 0, 4, p);
      netplay_barrier_step();
      knet_sleep_us(1000);
    }
    return done();
  };
  const auto probe = [&](const std::vector<uint8_t>& bundle) {
    uint8_t sha[32];
    sha256_digest(bundle.data(), bundle.size(), sha);
    return knet_ready_start_sha(host.s, 2, 0, uint32_t(bundle.size()), knet_hash(bundle.data(), bundle.size()), sha);
  };
  ASSERT_TRUE(run_until([&] { return knet_session_running(host.s) && netplay_content_state() == 1; }));
  EXPECT_EQ(g_match.initial_sync_done, 0);
  // 1. The host's bundle has the same FNV-1a but another SHA-256: "mismatch", and the bundle is sent.
  ASSERT_EQ(probe(theirs), 0);
  int all = -1;
  ASSERT_TRUE(run_until([&] { return knet_session_ready_state(host.s, &all) == 1; }));
  EXPECT_EQ(all, 0) << "told apart";
  knet_session_send_go(host.s);
  ASSERT_EQ(knet_xfer_begin(host.s, 2, 0, theirs.data(), uint32_t(theirs.size())), 0);
  ASSERT_TRUE(run_until([&] { return g_match.initial_sync_done == 1; }));
  std::vector<uint8_t> now(0x20000);
  ASSERT_EQ(card_copy_image(1, now.data()), 0);
  EXPECT_TRUE(std::equal(now.begin(), now.end(), theirs.begin() + 0x20004)) << "the host's card is installed";
  // The host takes its own finished transfer.
  ASSERT_TRUE(run_until([&] { return knet_xfer_take(host.s, nullptr, nullptr, nullptr, nullptr) == 1; }));
  knet_xfer_release_taken(host.s, 0);
  // 2. Equal cards: "match" and nothing is sent.
  g_match.initial_sync_done = 0;
  ASSERT_EQ(probe(theirs), 0);
  ASSERT_TRUE(run_until([&] { return knet_session_ready_state(host.s, &all) == 1; }));
  EXPECT_EQ(all, 1);
  EXPECT_EQ(g_match.initial_sync_done, 1);
  knet_session_send_go(host.s);
  // 3. A bundle whose SHA-256 is not the announced one is refused and the cards stay.
  g_match.initial_sync_done = 0;
  ASSERT_EQ(probe(own), 0);
  ASSERT_TRUE(run_until([&] { return knet_session_ready_state(host.s, &all) == 1; }));
  knet_session_send_go(host.s);
  std::vector<uint8_t> forged = own;
  forged[10] ^= 1;
  ASSERT_EQ(knet_xfer_begin(host.s, 2, 0, forged.data(), uint32_t(forged.size())), 0);
  testing::internal::CaptureStdout();
  const bool sent = run_until([&] { return knet_xfer_take(host.s, nullptr, nullptr, nullptr, nullptr) == 1; });
  for (int i = 0; i < 50; ++i) netplay_barrier_step();  // the guest takes the blob
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(sent);
  EXPECT_NE(out.find("corvael: netplay MEMCARD bundle from seat 0 refused \xE2\x80\x94 SHA-256 differs from the "
                     "announced one; local cards kept"),
            std::string::npos)
      << out;
  EXPECT_EQ(g_match.initial_sync_done, 0);
  ASSERT_EQ(card_copy_image(1, now.data()), 0);
  EXPECT_TRUE(std::equal(now.begin(), now.end(), theirs.begin() + 0x20004)) << "the local card stays";
}

// ---- the guest card upload ----------------------------------------------------------------------

namespace {

// Runs the match and the raw peer (which keeps sending its content parts as `peer_seat`) until
// `done` (asked once per round), at most 10 s.
template <class Done>
bool run_with(KnetSession* peer, int peer_seat, Done done) {
  const uint64_t t0 = knet_now_ms();
  for (;;) {
    if (done()) return true;
    if (knet_now_ms() - t0 > 10000) return false;
    knet_session_poll(peer);
    if (knet_session_running(peer))
      for (uint8_t p = 0; p < 4; ++p)
        knet_send_rb_sync(peer, 0x504D4431u, g_match.identity[2 * p], g_match.identity[2 * p + 1], 3,
                          uint8_t(peer_seat), 4, p);
    netplay_barrier_step();
    knet_sleep_us(1000);
  }
}

// A card image whose bytes depend on seed, with the header frame a card file must begin with.
std::vector<uint8_t> card_pattern(uint8_t seed) {
  std::vector<uint8_t> v(0x20000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 13 + seed);
  v[0] = 'M';
  v[1] = 'C';
  uint8_t x = 0;
  for (size_t i = 0; i < 127; ++i) x ^= v[i];
  v[127] = x;
  return v;
}

}  // namespace

// With the guest-card setting the card seat uploads its slot-1 card, or 4 zero bytes without one,
// before anything else, and goes back to the idle state once its transfer is done.
TEST_F(Match, TheCardSeatUploadsItsSlotOneCardOrFourZeroBytes) {
  for (const bool present : {true, false}) {
    corvael_test::TempDir dir;
    NetplaySettings s = base();
    s.slot = 1;
    s.guest_memcard = 1;
    Peer host;
    start_against_peer(s, host);
    if (HasFatalFailure()) return;
    const std::vector<uint8_t> image = card_pattern(5);
    card_set_path(1, nullptr);
    if (present) {
      ASSERT_EQ(card_set_path(0, dir.file("card1.mcd").c_str()), 0);
      ASSERT_EQ(card_replace_image(0, image.data()), 0);
    } else {
      card_set_path(0, nullptr);
    }
    testing::internal::CaptureStdout();
    std::vector<uint8_t> got;
    uint8_t op = 0, arg = 0;
    EXPECT_TRUE(run_with(host.s, 0, [&] {
      const uint8_t* data = nullptr;
      uint32_t size = 0;
      if (knet_xfer_take(host.s, &op, &arg, &data, &size) != 1) return false;
      got.assign(data, data + size);
      knet_xfer_release_taken(host.s, 0);
      return true;
    }));
    EXPECT_TRUE(run_with(host.s, 0, [] { return g_match.sync_state == 0; }));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(op, 5);
    EXPECT_EQ(arg, 1) << "the sender's slot";
    EXPECT_EQ(g_match.card_upload_sent, 1);
    EXPECT_EQ(g_match.initial_sync_done, 0) << "the host's bundle probe decides";
    if (present) {
      ASSERT_EQ(got.size(), 0x20004u);
      EXPECT_EQ(got[0], 1);
      EXPECT_EQ(got[1] | got[2] | got[3], 0);
      EXPECT_TRUE(std::equal(image.begin(), image.end(), got.begin() + 4));
      EXPECT_NE(
          out.find("corvael: netplay MEMCARD upload \xE2\x80\x94 sending local slot-1 card to host (131076 bytes)"),
          std::string::npos)
          << out;
    } else {
      EXPECT_EQ(got, std::vector<uint8_t>(4, 0));
      EXPECT_NE(out.find("corvael: netplay MEMCARD upload \xE2\x80\x94 sending local slot-1 card to host (4 bytes)"),
                std::string::npos)
          << out;
    }
    netplay_shutdown();
  }
}

// The host waits for the card seat's upload before its bundle probe: a card becomes its slot 2
// (in the match's guest card file), no card or a malformed upload leaves its own slot-2 card.
TEST_F(Match, TheHostInstallsTheUploadAsSlotTwoThenProbes) {
  struct Case {
    const char* name;
    uint32_t size;
    const char* line;
    bool installed;
  };
  const Case cases[] = {
      {"a card", 0x20004, "corvael: netplay MEMCARD upload \xE2\x80\x94 seat 1 card installed as slot 2 (131076 bytes)",
       true},
      {"no card", 4, "corvael: netplay MEMCARD upload \xE2\x80\x94 seat 1 has no card; using host cards", false},
      {"one byte long", 0x20005,
       "corvael: netplay MEMCARD upload from seat 1 refused \xE2\x80\x94 neither 131076 nor 4 bytes (131077 bytes); "
       "using host cards",
       false},
  };
  for (const Case& c : cases) {
    corvael_test::TempDir dir;
    savestate_configure(dir.path().c_str(), 0x1234, 0x80010000, "openbios", 0x1234);
    NetplaySettings s = base();
    s.guest_memcard = 1;
    Peer guest;
    start_against_peer(s, guest);
    if (HasFatalFailure()) return;
    const std::vector<uint8_t> own = card_pattern(1), theirs = card_pattern(2);
    card_set_path(0, nullptr);
    ASSERT_EQ(card_set_path(1, dir.file("card2.mcd").c_str()), 0);
    ASSERT_EQ(card_replace_image(1, own.data()), 0);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(run_with(guest.s, 1, [] { return netplay_content_state() == 1; })) << c.name;
    for (int i = 0; i < 20; ++i) netplay_barrier_step();
    EXPECT_EQ(g_match.card_probe_started, 0) << c.name << ": no probe before the upload";
    std::vector<uint8_t> blob(c.size, 0);
    if (c.size > 4) {
      blob[0] = 1;
      std::copy(theirs.begin(), theirs.end(), blob.begin() + 4);
    }
    ASSERT_EQ(knet_xfer_begin(guest.s, 5, 1, blob.data(), uint32_t(blob.size())), 0);
    EXPECT_TRUE(run_with(guest.s, 1, [] { return g_match.card_probe_started == 1; })) << c.name;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_match.guest_card_settled, 1) << c.name;
    EXPECT_EQ(g_match.sync_state, 2) << c.name << ": the bundle probe is out";
    EXPECT_NE(out.find(c.line), std::string::npos) << c.name << "\n" << out;
    std::vector<uint8_t> now(0x20000);
    ASSERT_EQ(card_copy_image(1, now.data()), 0) << c.name;
    EXPECT_EQ(now, c.installed ? theirs : own) << c.name;
    EXPECT_EQ(card_path(1) == dir.path() + "/netplay/guest_card2.mcd", c.installed) << c.name << " " << card_path(1);
    netplay_shutdown();
    EXPECT_EQ(card_path(1), dir.file("card2.mcd")) << c.name;
    savestate_slots_reset();
  }
}

// A guest whose cards differ answers the host's probe "mismatch": the host sends its bundle and,
// once its own transfer is done, finishes the initial card sync and lets frames run.
TEST_F(Match, TheHostFinishesTheSyncWhenItsOwnBundleTransferIsDone) {
  corvael_test::TempDir dir;
  Peer guest;
  start_against_peer(base(), guest);
  if (HasFatalFailure()) return;
  card_set_path(0, nullptr);
  ASSERT_EQ(card_set_path(1, dir.file("card2.mcd").c_str()), 0);
  const std::vector<uint8_t> own = card_pattern(3);
  ASSERT_EQ(card_replace_image(1, own.data()), 0);
  testing::internal::CaptureStdout();
  uint8_t op = 0, slot = 0;
  uint32_t size = 0, hash = 0;
  ASSERT_TRUE(run_with(guest.s, 1, [&] { return knet_xfer_pending_request(guest.s, &op, &size, &hash, &slot) == 1; }));
  EXPECT_EQ(op, 2);
  EXPECT_EQ(size, 0x40004u);
  EXPECT_EQ(g_match.sync_state, 2);
  ASSERT_EQ(knet_xfer_answer(guest.s, 0), 0);
  std::vector<uint8_t> got;
  EXPECT_TRUE(run_with(guest.s, 1, [&] {
    const uint8_t* data = nullptr;
    uint32_t n = 0;
    if (knet_xfer_take(guest.s, &op, nullptr, &data, &n) != 1) return false;
    got.assign(data, data + n);
    knet_xfer_release_taken(guest.s, 0);
    return true;
  }));
  EXPECT_TRUE(run_with(guest.s, 1, [] { return g_match.initial_sync_done == 1; }));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_match.sync_state, 0);
  ASSERT_EQ(got.size(), 0x40004u) << out;
  EXPECT_EQ(got[1], 1);
  EXPECT_TRUE(std::equal(own.begin(), own.end(), got.begin() + 0x20004));
  EXPECT_NE(out.find("corvael: netplay MEMCARD sending the host's cards (262148 bytes)"), std::string::npos) << out;
}
