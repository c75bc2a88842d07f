// The ICE round-trip probe over real loopback ICE links, and a peer session whose host is a hub of
// ICE links and whose guest speaks through one link with the callback adapters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/ice_link.h"
#include "net/knet_rtt_probe.h"
#include "net/knet_session.h"
#include "net/knet_socket.h"
#include "net/turn_server.h"

namespace {

KNetIceConfig loopback(bool controlling) {
  KNetIceConfig c{};
  c.bind_address = "127.0.0.1";
  c.controlling = controlling;
  return c;
}

// Signals queued by each side, delivered to the other as the lobby server would.
struct Mail {
  // Entries before `sent` have been delivered. Signals are stored by value, so they outlive the
  // callback that brought them.
  std::vector<KnetIceSignal> out;
  size_t sent = 0;
};
void mail_sink(const KnetIceSignal* sig, void* user) { static_cast<Mail*>(user)->out.push_back(*sig); }
// What is local to the sender is remote to the receiver, so descriptions and candidates are
// relabelled. Other kinds, such as the end of gathering, pass unchanged.
KnetIceSignal to_remote(KnetIceSignal s) {
  if (s.kind == KNET_ICE_LOCAL_DESCRIPTION) s.kind = KNET_ICE_REMOTE_DESCRIPTION;
  else if (s.kind == KNET_ICE_LOCAL_CANDIDATE) s.kind = KNET_ICE_REMOTE_CANDIDATE;
  return s;
}

// text('Q', 2000, 5) gives "KNETIR2Q2000 5": the time the question was sent, then the milliseconds
// the peer held it before replying.
std::string text(char letter, uint64_t first, uint32_t second) {
  return "KNETIR2" + std::string(1, letter) + std::to_string(first) + " " + std::to_string(second);
}
// Hands a message straight to the probe with an arrival time of the test's choosing, so samples
// are exact and need no connected link.
int take(KnetRttProbe* p, const std::string& t, uint64_t arrival) {
  return knet_rtt_probe_take(p, reinterpret_cast<const uint8_t*>(t.data()), t.size(), arrival, arrival);
}

}  // namespace

TEST(KnetRttProbe, SamplesKeepTheMinimum) {
  Mail mail;
  KNetIceConfig cfg = loopback(true);
  KnetRttProbe* p = nullptr;
  ASSERT_EQ(knet_rtt_probe_create(&p, &cfg, mail_sink, &mail), 0);
  EXPECT_EQ(knet_rtt_probe_ms(p), -1);
  // The sample is arrival less send time, 1080 - 1000 = 80. The result 2 marks a message that was
  // taken as a sample.
  EXPECT_EQ(take(p, text('Q', 1000, 0), 1080), 2);
  EXPECT_EQ(take(p, text('Q', 2000, 5), 2065), 2);  // 65 less 5 waited at the peer
  EXPECT_EQ(take(p, text('Q', 3000, 0), 3095), 2);
  // The samples are 80, 60 and 95. The smallest is kept, so the later and slower one does not
  // raise it.
  EXPECT_EQ(knet_rtt_probe_ms(p), 60);
  EXPECT_EQ(p->samples, 3u);
  // 10 - 50 would fall below zero, so the sample is held at 0 and does not wrap to a huge value.
  EXPECT_EQ(take(p, text('Q', 4000, 50), 4010), 2);  // waited longer than measured: 0
  EXPECT_EQ(knet_rtt_probe_ms(p), 0);
  // Stamped in the future, older than 59999 ms, or not a probe text: ignored.
  for (const std::string& t : {text('Q', 9000, 0), text('Q', 1, 0), std::string("KNETIR2Qx"),
                               std::string("KNETIR1Q5 0"), std::string("KNETIR2")})
    EXPECT_EQ(take(p, t, 61000 - (t == text('Q', 9000, 0) ? 53000 : 0)), 0) << t;
  // The first text arrives at 61000 - 53000 = 8000, before its own stamp of 9000; the second is
  // 60999 ms old. None of the five adds to the count.
  EXPECT_EQ(p->samples, 4u);
  char status[16];
  knet_rtt_probe_status(p, status, sizeof status);
  // The status describes the link and not the samples: four were taken, but no candidate pair was
  // ever chosen.
  EXPECT_STREQ(status, "pending");
  knet_rtt_probe_status(nullptr, status, sizeof status);
  EXPECT_STREQ(status, "none");
  knet_rtt_probe_free(&p);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(knet_rtt_probe_create(&p, nullptr, mail_sink, &mail), -1);
}

TEST(KnetRttProbe, TwoLoopbackProbesMeasureTheHostPath) {
  Mail ma, mb;
  KNetIceConfig ca = loopback(true), cb = loopback(false);
  KnetRttProbe *a = nullptr, *b = nullptr;
  ASSERT_EQ(knet_rtt_probe_create(&a, &ca, mail_sink, &ma), 0);
  ASSERT_EQ(knet_rtt_probe_create(&b, &cb, mail_sink, &mb), 0);
  const uint64_t end = knet_now_ms() + 15000;
  // Waits for a second sample, so the exchange is shown to repeat and not just to work once.
  while (knet_now_ms() < end && (knet_rtt_probe_ms(a) < 0 || a->samples < 2)) {
    // Both probes must be driven in every round, since the side that only answers also does its
    // work inside this call.
    knet_rtt_probe(a);
    knet_rtt_probe(b);
    // The size is read again on each pass and the index advances before delivery, so signals added
    // meanwhile are neither lost nor sent twice.
    while (ma.sent < ma.out.size()) {
      const KnetIceSignal s = to_remote(ma.out[ma.sent++]);
      knet_rtt_probe_signal_in(b, &s);
    }
    while (mb.sent < mb.out.size()) {
      const KnetIceSignal s = to_remote(mb.out[mb.sent++]);
      knet_rtt_probe_signal_in(a, &s);
    }
    knet_sleep_us(2000);
  }
  EXPECT_GE(knet_rtt_probe_ms(a), 0);
  EXPECT_LT(knet_rtt_probe_ms(a), 1000);
  EXPECT_EQ(knet_rtt_probe_ms(b), -1);  // the controlled side only answers
  char status[16];
  knet_rtt_probe_status(a, status, sizeof status);
  EXPECT_STREQ(status, "host");
  knet_rtt_probe_free(&a);
  knet_rtt_probe_free(&b);
}

// A peer that never answers: with a TURN server the probe restarts on the relay once after 3500 ms
// and is pending again; without one it stays pending and never restarts.
TEST(KnetRttProbe, StalledLinkFallsBackToTurnOnce) {
  TurnServer turn;
  std::string why;
  if (!TurnServer::installed(why)) GTEST_SKIP() << why;
  ASSERT_TRUE(turn.start(why)) << why;
  Mail ma, mb;
  // Neither probe's signals are ever delivered, so both links stall in the same way and the TURN
  // settings are the only difference between them.
  KNetIceConfig with = loopback(true), without = loopback(true);
  with.turn_host = "127.0.0.1";
  with.turn_port = turn.port();
  with.turn_user = "knet";
  with.turn_pass = "relaypass";
  KnetRttProbe *a = nullptr, *b = nullptr;
  ASSERT_EQ(knet_rtt_probe_create(&a, &with, mail_sink, &ma), 0);
  ASSERT_EQ(knet_rtt_probe_create(&b, &without, mail_sink, &mb), 0);
  // The extra 600 ms let the limit pass with room to spare, and show that the probe is still
  // pending after its restart.
  const uint64_t end = knet_now_ms() + kKnetRttFallbackMs + 600;
  while (knet_now_ms() < end) {
    knet_rtt_probe(a);
    knet_rtt_probe(b);
    knet_sleep_us(5000);
  }
  EXPECT_EQ(a->fallback_tried, 1);
  EXPECT_EQ(b->fallback_tried, 0);
  char status[16];
  knet_rtt_probe_status(a, status, sizeof status);
  EXPECT_STREQ(status, "pending");
  knet_rtt_probe_status(b, status, sizeof status);
  EXPECT_STREQ(status, "pending");
  EXPECT_EQ(knet_rtt_probe_ms(a), -1);
  knet_rtt_probe_free(&a);
  knet_rtt_probe_free(&b);
}

namespace {
struct Player {
  // Counts the ticks handed to tick_ready; the play loop ends once both players reach 100.
  uint32_t ready = 0;
  std::vector<KnetIceSignal> signals;
};
void local_input(uint32_t tick, KnetInputRecord* r, void*) {
  r->len = 1;
  // The input is the low byte of the tick, so it differs from one tick to the next and wraps to 0
  // at 256.
  r->data[0] = uint8_t(tick);
}
void tick_ready(uint32_t, const KnetInputRecord*, int, void* user) { static_cast<Player*>(user)->ready++; }
void session_signal(const KnetIceSignal* sig, void* user) {
  static_cast<Player*>(user)->signals.push_back(*sig);
}
// Both ends are built from the same key, magic, secret and timing values, and differ only in the
// local slot.
KnetSessionConfig cfg_for(uint8_t local) {
  KnetSessionConfig c{};
  c.slot_count = 2;
  c.local_slot = local;
  c.delay = 2;
  c.redundancy = 3;
  c.key = 77;
  c.magic = kKnetMagic;
  memset(c.secret, 0x3C, sizeof c.secret);
  c.secret_set = 1;
  return c;
}
}  // namespace

TEST(KnetSessionIce, HubHostAndLinkGuestPlayOverLoopbackIce) {
  Mail ma, mb;
  KNetIceConfig ca = loopback(true), cb = loopback(false);
  KnetIceLink* host_link = knet_ice_create(&ca, mail_sink, &ma);
  KnetIceLink* guest_link = knet_ice_create(&cb, mail_sink, &mb);
  ASSERT_TRUE(host_link && guest_link);
  ASSERT_EQ(knet_ice_start(host_link), 0);
  ASSERT_EQ(knet_ice_start(guest_link), 0);
  uint64_t end = knet_now_ms() + 15000;
  // Either state will do: a link can carry data once connected, even if its checks have not
  // completed.
  auto connected = [](KnetIceLink* l) {
    return knet_ice_state(l) == KNET_ICE_CONNECTED || knet_ice_state(l) == KNET_ICE_COMPLETED;
  };
  while (knet_now_ms() < end && !(connected(host_link) && connected(guest_link))) {
    knet_ice_pump(host_link);
    knet_ice_pump(guest_link);
    while (ma.sent < ma.out.size()) {
      const KnetIceSignal s = to_remote(ma.out[ma.sent++]);
      knet_ice_signal_in(guest_link, &s);
    }
    while (mb.sent < mb.out.size()) {
      const KnetIceSignal s = to_remote(mb.out[mb.sent++]);
      knet_ice_signal_in(host_link, &s);
    }
    knet_sleep_us(2000);
  }
  ASSERT_TRUE(connected(host_link) && connected(guest_link));

  Player hp, gp;
  KnetSessionCallbacks hcb{local_input, tick_ready, nullptr, session_signal, &hp};
  KnetSessionCallbacks gcb{local_input, tick_ready, nullptr, session_signal, &gp};
  KnetSessionConfig hc = cfg_for(0), gc = cfg_for(1);
  KnetSession* host = knet_session_create(&hc, &hcb);
  KnetSession* guest = knet_session_create(&gc, &gcb);
  // Links are indexed by the slot of the guest they lead to. Slot 0 is the host itself, so its
  // entry stays null.
  KnetIceLink* links[8] = {};
  links[1] = host_link;
  ASSERT_EQ(knet_session_open_hub(host, links), 0);
  // The guest knows nothing of ICE here: it calls the two functions with guest_link as their user
  // pointer.
  ASSERT_EQ(knet_session_open_callbacks(guest, knet_ice_endpoint_send, knet_ice_endpoint_recv, guest_link), 0);

  // The sinks: a hub link's signals name its slot.
  KnetHubLinkCtx ctx{host, 1};
  KnetIceSignal sig{};
  sig.kind = KNET_ICE_GATHERING_DONE;
  // 255 names no slot. The hub's forwarder replaces it with the slot from its context, 1, while
  // the guest's forwarder passes it on unchanged.
  sig.peer = 255;
  knet_ice_hub_forward_event(&sig, &ctx);
  knet_ice_forward_event(&sig, guest);
  ASSERT_EQ(hp.signals.size(), 1u);
  EXPECT_EQ(hp.signals[0].peer, 1);
  ASSERT_EQ(gp.signals.size(), 1u);
  EXPECT_EQ(gp.signals[0].peer, 255);

  end = knet_now_ms() + 10000;
  while (knet_now_ms() < end && (hp.ready < 100 || gp.ready < 100)) {
    for (KnetSession* s : {host, guest}) {
      knet_session_poll(s);
      // The tick moves on only after a successful advance. When the other side's input has not
      // arrived, the same tick is tried again in the next round.
      if (knet_session_running(s) && knet_session_advance(s, knet_session_tick(s)) == KNET_OK)
        knet_session_tick_next(s);
    }
    knet_sleep_us(500);
  }
  EXPECT_GE(hp.ready, 100u);
  EXPECT_GE(gp.ready, 100u);
  // The sessions go first because they still send and receive through the links. These links were
  // lent and not adopted, so the test destroys them itself.
  knet_session_free(host);
  knet_session_free(guest);
  knet_ice_destroy(host_link);
  knet_ice_destroy(guest_link);
}
