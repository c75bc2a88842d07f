// The host ICE path in one process: a host holder and a guest holder on loopback, their
// signalling carried by the test in place of the lobby server, without a STUN server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "net/knet_host_ice.h"
#include "net/knet_socket.h"
#include "net/turn_server.h"

namespace {

struct Wire {
  struct Sig {
    int type;
    uint32_t tag;
    std::string text;
  };
  std::deque<Sig> to_peer;
  std::vector<std::string> ops;
  static void signal(const char*, int type, uint32_t tag, const char* text, void* user) {
    static_cast<Wire*>(user)->to_peer.push_back({type, tag, text});
  }
  static int op(const char* text, void* user) {
    static_cast<Wire*>(user)->ops.emplace_back(text);
    return 0;
  }
};

// The host's (slot 0) or the guest's (slot 1) holder of a two-seat room on loopback.
KnetHostIceConfig side_config(bool host, Wire* wire) {
  static const KnetHostIcePeer host_peers[] = {{"guest-1", 1}};
  static const KnetHostIcePeer guest_peers[] = {{"host-0", 0}};
  KnetHostIceConfig c;
  c.enabled = 1;
  c.host = host ? 1 : 0;
  c.own_slot = host ? 0 : 1;
  c.peers = host ? host_peers : guest_peers;
  c.peer_count = 1;
  c.bind_address = "127.0.0.1";
  c.on_signal = &Wire::signal;
  c.on_op = &Wire::op;
  c.user = wire;
  return c;
}

// Pumps both holders and carries their signals (each guest signal shown to `seen` first) until the
// guest reports its path, for at most 10 s.
void carry_until_reported(KnetHostIcePath* host, KnetHostIcePath* guest, const KnetHostIceConfig& hc,
                          const KnetHostIceConfig& gc, Wire* host_wire, Wire* guest_wire,
                          const std::function<void(const Wire::Sig&)>& seen) {
  const uint64_t end = knet_now_ms() + 10000;
  while (knet_now_ms() < end && guest_wire->ops.empty()) {
    knet_host_ice_path(host, &hc);
    knet_host_ice_path(guest, &gc);
    for (; !guest_wire->to_peer.empty(); guest_wire->to_peer.pop_front()) {
      const Wire::Sig& s = guest_wire->to_peer.front();
      if (seen) seen(s);
      knet_host_ice_signal_in(host, "guest-1", 1, s.type, s.tag, s.text.c_str());
    }
    for (; !host_wire->to_peer.empty(); host_wire->to_peer.pop_front()) {
      const Wire::Sig& s = host_wire->to_peer.front();
      knet_host_ice_signal_in(guest, "host-0", 0, s.type, s.tag, s.text.c_str());
    }
    knet_sleep_us(5000);
  }
}

TEST(KnetHostIce, GuestReachesTheHostAndTheLinkIsTaken) {
  setenv("KNET_HOST_ICE_NO_STUN", "1", 1);
  KnetHostIcePath* host = knet_host_ice_new();
  KnetHostIcePath* guest = knet_host_ice_new();
  Wire host_wire, guest_wire;
  const KnetHostIceConfig hc = side_config(true, &host_wire), gc = side_config(false, &guest_wire);

  // The guest's offer reaches the host before the host's path is on (the room update that seats
  // the guest comes in the same read as the offer): it waits there, and the link comes up.
  for (int i = 0; i < 400 && guest_wire.to_peer.empty(); ++i) {
    knet_host_ice_path(guest, &gc);
    knet_sleep_us(5000);
  }
  ASSERT_FALSE(guest_wire.to_peer.empty());
  knet_host_ice_path(host, nullptr);
  knet_host_ice_path(host, nullptr);
  while (!guest_wire.to_peer.empty()) {
    const Wire::Sig s = guest_wire.to_peer.front();
    guest_wire.to_peer.pop_front();
    EXPECT_EQ(knet_host_ice_signal_in(host, "guest-1", 1, s.type, s.tag, s.text.c_str()), 0) << "kept while off";
  }
  knet_host_ice_path(host, nullptr);
  const uint64_t end = knet_now_ms() + 10000;
  while (knet_now_ms() < end && guest_wire.ops.empty()) {
    knet_host_ice_path(host, &hc);
    knet_host_ice_path(guest, &gc);
    while (!guest_wire.to_peer.empty()) {
      const Wire::Sig s = guest_wire.to_peer.front();
      guest_wire.to_peer.pop_front();
      knet_host_ice_signal_in(host, "guest-1", 1, s.type, s.tag, s.text.c_str());
    }
    while (!host_wire.to_peer.empty()) {
      const Wire::Sig s = host_wire.to_peer.front();
      host_wire.to_peer.pop_front();
      knet_host_ice_signal_in(guest, "host-0", 0, s.type, s.tag, s.text.c_str());
    }
    knet_sleep_us(5000);
  }
  ASSERT_EQ(guest_wire.ops, std::vector<std::string>{"{\"op\":\"path_report\",\"path\":\"direct\",\"ice\":\"host\"}"});
  EXPECT_TRUE(host_wire.ops.empty()) << "only a guest reports";
  EXPECT_EQ(knet_host_ice_signal_in(guest, "someone-else", 3, 133, 1, "a=candidate"), -1);

  // The first hole-punch probes measure a round trip.
  for (int i = 0; i < 200 && (host->slots[0].rtt_ms < 0 || guest->slots[0].rtt_ms < 0); ++i) {
    knet_host_ice_path(host, &hc);
    knet_host_ice_path(guest, &gc);
    knet_sleep_us(5000);
  }
  EXPECT_GE(guest->slots[0].rtt_ms, 0);
  EXPECT_GE(host->slots[0].rtt_ms, 0);

  KnetHostIceStats st;
  knet_host_ice_stats(host, &st);
  EXPECT_EQ(st.mode, 1);
  EXPECT_EQ(st.active, 1);
  EXPECT_EQ(st.completed, 1);
  EXPECT_STREQ(st.entries[0].path_kind, "host");
  EXPECT_EQ(knet_host_ice_take_link(host, "nobody"), nullptr);
  KnetIceLink* link = knet_host_ice_take_link(host, "guest-1");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(knet_ice_state(link), KNET_ICE_COMPLETED);
  EXPECT_EQ(host->slots[0].active, 0);
  knet_ice_free(link);
  knet_host_ice_free(&host);
  knet_host_ice_free(&guest);
  EXPECT_EQ(host, nullptr);
  unsetenv("KNET_HOST_ICE_NO_STUN");
}

// A host holder and a guest holder on loopback with a TURN server of the test's own, their
// signalling carried by the test; `pass` decides which signals reach the other side (and may
// change them on the way).
struct RelayedRoom {
  TurnServer turn;
  KnetHostIcePath* host = knet_host_ice_new();
  KnetHostIcePath* guest = knet_host_ice_new();
  Wire host_wire, guest_wire;
  const KnetHostIcePeer host_peers[1] = {{"guest-1", 1}};
  const KnetHostIcePeer guest_peers[1] = {{"host-0", 0}};
  KnetHostIceConfig hc, gc;
  std::function<bool(Wire::Sig&)> pass = [](Wire::Sig&) { return true; };
  size_t dropped = 0;

  bool start(std::string& why) {
    if (!turn.start(why)) return false;
    hc.enabled = 1;
    hc.host = 1;
    hc.peers = host_peers;
    hc.peer_count = 1;
    hc.bind_address = "127.0.0.1";
    hc.stun_host = "";  // no STUN server: the relay is the only way besides the loopback
    hc.turn_host = "127.0.0.1";
    hc.turn_port = turn.port();
    hc.turn_user = "knet";
    hc.turn_pass = "relaypass";
    hc.on_signal = &Wire::signal;
    hc.on_op = &Wire::op;
    hc.user = &host_wire;
    gc = hc;
    gc.host = 0;
    gc.own_slot = 1;
    gc.peers = guest_peers;
    gc.user = &guest_wire;
    return true;
  }
  void step() {
    knet_host_ice_path(host, &hc);
    knet_host_ice_path(guest, &gc);
    for (; !guest_wire.to_peer.empty(); guest_wire.to_peer.pop_front()) {
      Wire::Sig& s = guest_wire.to_peer.front();
      if (pass(s)) knet_host_ice_signal_in(host, "guest-1", 1, s.type, s.tag, s.text.c_str());
      else ++dropped;
    }
    for (; !host_wire.to_peer.empty(); host_wire.to_peer.pop_front()) {
      Wire::Sig& s = host_wire.to_peer.front();
      if (pass(s)) knet_host_ice_signal_in(guest, "host-0", 0, s.type, s.tag, s.text.c_str());
      else ++dropped;
    }
  }
  // Steps until both ends of the link are completed (60 s at most).
  bool linked() {
    for (const uint64_t end = knet_now_ms() + 60000; knet_now_ms() < end; knet_sleep_us(5000)) {
      step();
      KnetHostIceStats h, g;
      knet_host_ice_stats(host, &h);
      knet_host_ice_stats(guest, &g);
      if (h.completed == 1 && g.completed == 1) return true;
    }
    return false;
  }
  static std::string path(const KnetHostIcePath* p) {
    KnetHostIceStats st;
    knet_host_ice_stats(p, &st);
    return st.active ? st.entries[0].path_kind : "";
  }
  ~RelayedRoom() {
    knet_host_ice_free(&host);
    knet_host_ice_free(&guest);
  }
};

// A room that asks for the relay links through it alone, and the links the match takes over are
// relayed ones.
TEST(KnetHostIce, ARoomThatAsksForTheRelayLinksThroughItAlone) {
  RelayedRoom room;
  std::string why;
  if (!TurnServer::installed(why)) GTEST_SKIP() << why;
  ASSERT_TRUE(room.start(why)) << why;
  room.hc.force_relay = room.gc.force_relay = 1;
  ASSERT_TRUE(room.linked());
  EXPECT_EQ(RelayedRoom::path(room.host), "relay");
  EXPECT_EQ(RelayedRoom::path(room.guest), "relay");
  EXPECT_EQ(room.guest->slots[0].tag, 1u) << "linked at the first try";
  EXPECT_EQ(room.guest_wire.ops, std::vector<std::string>{"{\"op\":\"path_report\",\"path\":\"relay\"}"});
  KnetIceLink* link = knet_host_ice_take_link(room.guest, "host-0");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(knet_ice_force_relay_on(link), 1);
  knet_ice_free(link);
}

// The host turns the relay on in a room whose link is already through directly: the guest builds
// the link again through the relay (the match would otherwise run over the direct one).
TEST(KnetHostIce, TurningTheRelayOnRebuildsALinkThatIsThrough) {
  RelayedRoom room;
  std::string why;
  if (!TurnServer::installed(why)) GTEST_SKIP() << why;
  ASSERT_TRUE(room.start(why)) << why;
  ASSERT_TRUE(room.linked());
  EXPECT_EQ(RelayedRoom::path(room.guest), "host");
  room.hc.force_relay = room.gc.force_relay = 1;
  room.step();
  EXPECT_EQ(room.guest->slots[0].tag, 2u);
  ASSERT_TRUE(room.linked());
  EXPECT_EQ(RelayedRoom::path(room.guest), "relay");
  EXPECT_EQ(RelayedRoom::path(room.host), "relay");
}

// The host cannot build its end when the guest's link starts again (its agent cannot be made:
// here an address of the wrong family to bind): the guest's signals wait, and once the host can
// build agents again the slot is built afresh with them and the two link.
TEST(KnetHostIce, AHostEndThatCouldNotBeBuiltAgainIsBuiltOnceItCan) {
  RelayedRoom room;
  std::string why;
  if (!TurnServer::installed(why)) GTEST_SKIP() << why;
  ASSERT_TRUE(room.start(why)) << why;
  ASSERT_TRUE(room.linked());
  room.hc.bind_address = "::1";
  room.hc.force_relay = room.gc.force_relay = 1;
  for (int i = 0; i < 50 && room.guest_wire.to_peer.empty(); ++i, knet_sleep_us(5000)) room.step();
  ASSERT_EQ(room.guest->slots[0].tag, 2u);
  for (int i = 0; i < 20; ++i, knet_sleep_us(5000)) room.step();
  EXPECT_EQ(RelayedRoom::path(room.host), "") << "no end for the new link yet";
  room.hc.bind_address = "127.0.0.1";
  ASSERT_TRUE(room.linked());
  EXPECT_EQ(room.guest->slots[0].tag, 2u) << "the guest's link set of the change";
  EXPECT_EQ(RelayedRoom::path(room.host), "relay");
}

// The guest's first link gets nowhere (no candidate of either end reaches the other): once the stall limit
// passed, the guest opens its link again relay-only under a new tag, the host builds its end
// afresh, and the two link through the relay. Without a TURN server the guest waits instead.
TEST(KnetHostIce, AStalledGuestLinkFallsBackThroughTheRelayOnce) {
  setenv("KNET_ICE_RELAY_FALLBACK_MS", "2000", 1);
  for (const bool with_turn : {true, false}) {
    SCOPED_TRACE(with_turn ? "with a TURN server" : "without one");
    RelayedRoom room;
    std::string why;
    if (!TurnServer::installed(why)) GTEST_SKIP() << why;
    ASSERT_TRUE(room.start(why)) << why;
    if (!with_turn) room.hc.turn_host = room.gc.turn_host = nullptr;
    // The first link set's candidates are lost on the way, those in its descriptions too.
    room.pass = [](Wire::Sig& s) {
      if (s.tag != 1) return true;
      if (s.type != 131) return false;
      std::string kept;
      for (size_t at = 0, nl; at < s.text.size(); at = nl + 1) {
        nl = s.text.find('\n', at);
        if (nl == std::string::npos) nl = s.text.size();
        const std::string line = s.text.substr(at, nl - at);
        if (line.rfind("a=candidate", 0) != 0) kept += line + "\n";
      }
      s.text = kept;
      return true;
    };
    if (with_turn) {
      ASSERT_TRUE(room.linked());
      EXPECT_EQ(room.guest->slots[0].tag, 2u);
      EXPECT_EQ(room.guest->slots[0].fell_back, 1);
      EXPECT_EQ(RelayedRoom::path(room.guest), "relay");
      EXPECT_EQ(RelayedRoom::path(room.host), "relay");
    } else {
      for (const uint64_t end = knet_now_ms() + 4000; knet_now_ms() < end; knet_sleep_us(5000)) room.step();
      EXPECT_EQ(room.guest->slots[0].tag, 1u) << "no relay to fall back on";
      EXPECT_EQ(room.guest->slots[0].fell_back, 0);
    }
    EXPECT_GT(room.dropped, 0u);
  }
  unsetenv("KNET_ICE_RELAY_FALLBACK_MS");
}

// The guest's TURN credentials come after its link was opened (as they do once it is seated): its
// link, not yet through, starts again at once with the relay's candidates, and links through them.
TEST(KnetHostIce, CredentialsThatComeLateReopenALinkNotYetThrough) {
  RelayedRoom room;
  std::string why;
  if (!TurnServer::installed(why)) GTEST_SKIP() << why;
  ASSERT_TRUE(room.start(why)) << why;
  room.gc.turn_host = nullptr;
  room.pass = [](Wire::Sig& s) { return s.tag != 1; };  // the first link set gets nowhere
  for (int i = 0; i < 20; ++i) room.step();
  EXPECT_EQ(room.guest->slots[0].tag, 1u);
  room.gc.turn_host = room.hc.turn_host;
  room.step();
  EXPECT_EQ(room.guest->slots[0].tag, 2u) << "no wait for the stall limit";
  ASSERT_TRUE(room.linked());
  EXPECT_EQ(room.guest->slots[0].fell_back, 0);
  EXPECT_EQ(room.guest->slots[0].tag, 2u);
}

TEST(KnetHostIce, PendingSignalsAndProbes) {
  KnetPendingSignals p;
  KnetIceSignal sig{};
  sig.kind = KNET_ICE_REMOTE_CANDIDATE;
  for (int i = 0; i < kKnetPendingPerName; ++i) ASSERT_EQ(knet_pending_add(&p, "a", &sig, 1, 1000), 0) << i;
  EXPECT_EQ(knet_pending_add(&p, "a", &sig, 1, 1000), -1) << "the 25th";
  EXPECT_EQ(p.overflow, 1u);
  for (int i = 0; i < kKnetPendingNames - 1; ++i) ASSERT_EQ(knet_pending_add(&p, std::to_string(i).c_str(), &sig, 1, 20000), 0);
  EXPECT_EQ(knet_pending_add(&p, "ninth", &sig, 1, 20000), -1);
  knet_pending_expire(&p, 31001);
  EXPECT_EQ(p.entries[0].signals, nullptr) << "created 30 s before";
  EXPECT_NE(p.entries[1].signals, nullptr);
  knet_pending_clear(&p);

  EXPECT_EQ(knet_hole_punch_smooth(-1, 40), 40);
  EXPECT_EQ(knet_hole_punch_smooth(100, 40), 85);
  char letter = 0;
  uint64_t first = 0;
  uint32_t second = 0;
  const char q[] = "KNETHP1Q123456 7";
  ASSERT_EQ(knet_hole_punch_parse(reinterpret_cast<const uint8_t*>(q), sizeof q - 1, &letter, &first, &second), 1);
  EXPECT_EQ(letter, 'Q');
  EXPECT_EQ(first, 123456u);
  EXPECT_EQ(second, 7u);
  const char bare[] = "KNETHP1P99";
  ASSERT_EQ(knet_hole_punch_parse(reinterpret_cast<const uint8_t*>(bare), sizeof bare - 1, &letter, &first, &second), 1);
  EXPECT_EQ(second, 0u);
  const char bad[] = "KNETHP1Px";
  EXPECT_EQ(knet_hole_punch_parse(reinterpret_cast<const uint8_t*>(bad), sizeof bad - 1, &letter, &first, &second), 0);

  KnetHostIcePath* h = knet_host_ice_new();
  const KnetHostIcePeer peers[] = {{"host-0", 0}};
  KnetHostIceConfig c;
  c.enabled = 1;
  c.peers = peers;
  c.peer_count = 0;  // the host is not seated yet: signals wait
  knet_host_ice_path(h, &c);
  EXPECT_EQ(knet_host_ice_is_signal_kind(132), 1);
  EXPECT_EQ(knet_host_ice_signal_in(h, "host-0", 0, 132, 1, "x"), -1) << "a local kind on the wire";
  EXPECT_EQ(knet_host_ice_signal_in(h, "host-0", 0, 133, 256, "x"), -1);
  EXPECT_EQ(h->rejected, 2u);
  knet_host_ice_free(&h);
}

}  // namespace

// A guest's link that the host never heard of (its signals lost) stalls; the guest's next agent
// reaches the host: the host takes the new agent's description and candidates as one link.
TEST(KnetHostIce, AGuestRetryAfterLostSignalsReachesTheHost) {
  setenv("KNET_HOST_ICE_NO_STUN", "1", 1);
  KnetHostIcePath* host = knet_host_ice_new();
  KnetHostIcePath* guest = knet_host_ice_new();
  Wire host_wire, guest_wire;
  const KnetHostIceConfig hc = side_config(true, &host_wire), gc = side_config(false, &guest_wire);
  // The first agent's signals never arrive.
  knet_host_ice_path(guest, &gc);
  for (int i = 0; i < 40; ++i) {
    knet_host_ice_path(guest, &gc);
    knet_sleep_us(5000);
  }
  ASSERT_TRUE(guest->slots[0].active);
  const uint32_t first = guest->slots[0].tag;
  guest_wire.to_peer.clear();
  // Its stall and the wait after it are over: the next pass makes a new agent.
  guest->slots[0].created_ms = 0;
  guest->slots[0].retry_ms = 1;
  knet_host_ice_path(host, &hc);
  carry_until_reported(host, guest, hc, gc, &host_wire, &guest_wire, [&](const Wire::Sig& sig) {
    EXPECT_EQ(sig.tag, first + 1) << "every signal of the new agent carries its tag (type " << sig.type << ")";
  });
  EXPECT_EQ(guest_wire.ops, std::vector<std::string>{"{\"op\":\"path_report\",\"path\":\"direct\",\"ice\":\"host\"}"});
  KnetHostIceStats st;
  knet_host_ice_stats(host, &st);
  EXPECT_EQ(st.completed, 1);
  knet_host_ice_free(&host);
  knet_host_ice_free(&guest);
  unsetenv("KNET_HOST_ICE_NO_STUN");
}
