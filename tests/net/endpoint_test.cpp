// The peer endpoint on loopback UDP and over hand-made links, and the receive-side link simulator.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "net/knet_endpoint.h"
#include "net/knet_msg.h"
#include "net/knet_socket.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Exercises KnetEndpoint as relay, direct peer and hub, and the simulator that holds received
// datagrams back. The relay and peer tests use real UDP sockets on loopback, while the hub test
// passes its own send and receive functions over in-memory queues. Simulator tests that depend on
// time install test_clock, so time moves just when a test changes g_now. That value is shared and
// not reset between tests, so they count from whatever it holds.
uint64_t g_now = 5000;
uint64_t test_clock(void*) { return g_now; }

// The 32 secret bytes are equal; two different fills give a test its right key and a wrong one.
KnetAuthKey test_key(uint8_t fill) {
  uint8_t secret[32];
  memset(secret, fill, sizeof secret);
  KnetAuthKey k;
  knet_auth_key_derive(&k, secret, sizeof secret);
  return k;
}

// A sealed JOIN (type 2) or START (type 3) from `sender`.
Bytes sealed(uint16_t type, uint8_t sender, const KnetAuthKey& key) {
  uint8_t b[kKnetMsgMax];
  // Any type but KNET_MSG_START builds a JOIN. START takes no sender here, so callers pass 0 for
  // it.
  int n = type == KNET_MSG_START ? knet_msg_start(b, sizeof b, kKnetMagic, 1, 0)
                                 : knet_msg_join(b, sizeof b, kKnetMagic, 1, sender);
  // The number is shared by all senders and tests and rises with each message, so no two carry the
  // same one and a refusal cannot stem from a repeat. Sealing makes the message longer, hence the
  // new length.
  static uint64_t seq = 0;
  n = knet_msg_auth_seal(b, n, sizeof b, &key, ++seq);
  return Bytes(b, b + n);
}

// A bound loopback UDP socket with its port.
struct Udp {
  int fd = -1;
  uint16_t port = 0;
  Udp() {
    // The system picks the port. The socket must not block, or a read after a false wake-up would
    // hang the test.
    fd = corvael_test::bind_loopback(SOCK_DGRAM, &port);
    knet_set_nonblocking(fd);
  }
  ~Udp() { close(fd); }
  void send_to(uint16_t to, const Bytes& d) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Datagrams waiting within a short bounded wait.
  int drain() const {
    // Ends after 50 ms without a datagram, so a result of 0 means that nothing came for that long.
    int n = 0;
    uint8_t b[1500];
    while (knet_wait_readable(fd, 50) > 0 && recv(fd, b, sizeof b, 0) > 0) n++;
    return n;
  }
};

// The endpoints are opened on port 0, which lets the system choose; this asks the socket which
// port it got, in host order.
uint16_t local_port(const KnetEndpoint& ep) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(ep.sock, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Gives up after about half a second. 0 from the endpoint may mean a dropped or held datagram as
// well as an empty socket, so it tries again; any other value, an error included, goes to the
// caller.
int recv_wait(KnetEndpoint* ep, uint8_t* b, size_t cap) {
  for (int i = 0; i < 50; ++i) {
    const int n = knet_endpoint_recv(ep, b, cap);
    if (n != 0) return n;
    knet_wait_readable(ep->sock, 10);
  }
  return 0;
}

// A null argument unsets its variable, so settings from outside cannot reach the test. The seed is
// unset as well, which gives the simulator its default one.
struct SimEnv {
  SimEnv(const char* lat, const char* jit, const char* loss) {
    set("KNET_SIM_LATENCY_MS", lat);
    set("KNET_SIM_JITTER_MS", jit);
    set("KNET_SIM_LOSS_PCT", loss);
    unsetenv("KNET_SIM_SEED");
  }
  ~SimEnv() {
    for (const char* v : {"KNET_SIM_LATENCY_MS", "KNET_SIM_JITTER_MS", "KNET_SIM_LOSS_PCT"}) unsetenv(v);
  }
  static void set(const char* k, const char* v) {
    if (v)
      setenv(k, v, 1);
    else
      unsetenv(k);
  }
};

}  // namespace

TEST(KnetEndpoint, RelayChecksTagAndSourceAndNeverEchoes) {
  const KnetAuthKey key = test_key(7), other = test_key(8);
  KnetEndpoint relay;
  knet_endpoint_init(&relay);
  knet_endpoint_set_auth(&relay, &key);
  ASSERT_EQ(knet_endpoint_open_relay(&relay, "127.0.0.1:0"), 0);
  const uint16_t port = local_port(relay);
  Udp g1, g2, forger;
  uint8_t b[kKnetMsgMax];

  // A JOIN with a good tag ties the sender's address to slot 1, and the relay also hands the
  // message to its own caller.
  g1.send_to(port, sealed(KNET_MSG_JOIN, 1, key));
  ASSERT_GT(recv_wait(&relay, b, sizeof b), 0);
  EXPECT_TRUE(relay.peer_known[1]);
  g2.send_to(port, sealed(KNET_MSG_JOIN, 2, key));
  ASSERT_GT(recv_wait(&relay, b, sizeof b), 0);
  EXPECT_EQ(g1.drain(), 1);  // g2's JOIN reached g1 ...
  EXPECT_EQ(g2.drain(), 0);  // ... and never came back to g2

  // A forged tag from a new address is neither registered nor forwarded; nor is a stranger who
  // claims a registered slot with a good tag, nor a guest's START.
  forger.send_to(port, sealed(KNET_MSG_JOIN, 3, other));
  forger.send_to(port, sealed(KNET_MSG_JOIN, 1, key));
  g1.send_to(port, sealed(KNET_MSG_JOIN, 4, key));  // a registered guest claiming a second slot
  g2.send_to(port, sealed(KNET_MSG_START, 0, key));
  int handed = 0;
  // The loop goes on after a 0, because a refused datagram must not hide the ones queued behind
  // it.
  for (int i = 0; i < 10; ++i) {
    if (knet_endpoint_recv(&relay, b, sizeof b) > 0) handed++;
    knet_wait_readable(relay.sock, 10);
  }
  EXPECT_EQ(handed, 1);  // only the START, for the session to ignore
  EXPECT_FALSE(relay.peer_known[3]);
  EXPECT_FALSE(relay.peer_known[4]);
  // The wrong tag, the stranger in slot 1 and g1's claim to slot 4. The guest's START is not among
  // them: its tag is good, so it is handed up but not forwarded.
  EXPECT_EQ(relay.forged, 3u);
  EXPECT_EQ(g1.drain(), 0);

  // The host's own sends reach every registered guest.
  EXPECT_GT(knet_endpoint_send(&relay, b, 20), 0);
  EXPECT_EQ(g1.drain(), 1);
  EXPECT_EQ(g2.drain(), 1);
  knet_endpoint_close(&relay);
}

TEST(KnetEndpoint, DirectPeerLearnsThenKeepsOneSource) {
  KnetEndpoint ep;
  knet_endpoint_init(&ep);
  // With no peer address given, the endpoint learns it from what it receives. No key is set, so
  // plain filler bytes are accepted.
  ASSERT_EQ(knet_endpoint_open_peer(&ep, "127.0.0.1:0", nullptr), 0);
  const uint16_t port = local_port(ep);
  Udp a, b;
  uint8_t buf[64];
  const Bytes d(20, 0x5A);
  a.send_to(port, d);
  ASSERT_EQ(recv_wait(&ep, buf, sizeof buf), 20);
  b.send_to(port, d);
  ASSERT_EQ(recv_wait(&ep, buf, sizeof buf), 20);  // anyone until adoption
  // Until adoption the learned address follows the latest sender, so b has replaced a. Adopting
  // now fixes b, and a's next datagram is dropped.
  EXPECT_EQ(ntohs(ep.learned.sin_port), b.port);
  knet_endpoint_adopt_source(&ep);
  a.send_to(port, d);
  EXPECT_EQ(recv_wait(&ep, buf, sizeof buf), 0);
  b.send_to(port, d);
  EXPECT_EQ(recv_wait(&ep, buf, sizeof buf), 20);
  knet_endpoint_close(&ep);

  // Nothing can be sent to port 0, so it is refused as a peer while it is fine as the local port.
  // The failed call leaves the endpoint closed.
  EXPECT_EQ(knet_endpoint_open_peer(&ep, "127.0.0.1:0", "127.0.0.1:0"), -1);  // port 0 peer
  EXPECT_EQ(ep.kind, KNET_EP_CLOSED);
  EXPECT_EQ(knet_endpoint_open_udp(&ep, "127.0.0.1:99999"), -1);
}

namespace {
// One guest's link in memory: the test fills in with what the endpoint is to receive, and out
// collects what the endpoint sent.
struct FakeLink {
  std::deque<Bytes> in;
  std::vector<Bytes> out;
};
int fake_send(void* l, const void* d, size_t n) {
  static_cast<FakeLink*>(l)->out.emplace_back(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
  return int(n);
}
// Follows the receive contract the hub expects: -1 when nothing waits, else 0 with the length in
// *out. A datagram longer than cap is cut to it.
int fake_recv(void* l, void* buf, size_t cap, size_t* out) {
  auto* f = static_cast<FakeLink*>(l);
  if (f->in.empty()) return -1;
  Bytes d = f->in.front();
  f->in.pop_front();
  const size_t n = d.size() < cap ? d.size() : cap;
  memcpy(buf, d.data(), n);
  *out = n;
  return 0;
}
}  // namespace

TEST(KnetEndpoint, HubScansRoundRobinAndChecksSenders) {
  const KnetAuthKey key = test_key(7), other = test_key(8);
  FakeLink l2, l5;
  // The index is the guest's slot, and a null entry is a slot without a link. The cast works
  // because the pointer comes back to fake_send and fake_recv, which turn it into a FakeLink
  // again.
  KnetIceLink* links[8] = {};
  links[2] = reinterpret_cast<KnetIceLink*>(&l2);
  links[5] = reinterpret_cast<KnetIceLink*>(&l5);
  KnetEndpoint hub;
  knet_endpoint_init(&hub);
  knet_endpoint_set_auth(&hub, &key);
  ASSERT_EQ(knet_endpoint_open_hub(&hub, fake_send, fake_recv, links), 0);
  l2.in.push_back(Bytes(13, 1));  // too short: discarded, the same link read again
  l2.in.push_back(sealed(KNET_MSG_JOIN, 2, key));
  l5.in.push_back(sealed(KNET_MSG_JOIN, 5, key));
  // The scan starts at 6 and wraps round, so it meets link 2 before link 5 although both have
  // data. It then leaves next_link one past the link it served, so a busy guest cannot starve the
  // others.
  hub.next_link = 6;
  uint8_t b[kKnetMsgMax];
  EXPECT_GT(knet_endpoint_recv(&hub, b, sizeof b), 0);
  EXPECT_EQ(hub.next_link, 3);
  EXPECT_TRUE(hub.peer_known[2]);
  EXPECT_EQ(l5.out.size(), 1u);  // forwarded to the other link only
  EXPECT_TRUE(l2.out.empty());
  // A forged tag, another slot's sender byte and a guest's START go nowhere.
  l2.in.push_back(sealed(KNET_MSG_JOIN, 2, other));
  l2.in.push_back(sealed(KNET_MSG_JOIN, 5, key));
  l2.in.push_back(sealed(KNET_MSG_START, 0, key));
  // The scan starts at 3 now, so link 5 is served before the three bad messages on link 2. The
  // next call reads those three and finds nothing to hand up.
  EXPECT_GT(knet_endpoint_recv(&hub, b, sizeof b), 0);  // slot 5's JOIN
  EXPECT_EQ(knet_endpoint_recv(&hub, b, sizeof b), 0);
  // Unlike the relay, the hub counts a guest's START as forged and does not hand it to the caller.
  EXPECT_EQ(hub.forged, 3u);
  EXPECT_EQ(l5.out.size(), 1u);
  EXPECT_EQ(l2.out.size(), 1u);
  KnetIceLink* none[8] = {};
  EXPECT_EQ(knet_endpoint_open_hub(&hub, fake_send, fake_recv, none), -1);
  knet_endpoint_close(&hub);
}

TEST(KnetLinkSim, EnvironmentSetUp) {
  // A value over its limit is not treated alike everywhere: loss is cut to 90 and jitter to the
  // latency, while a latency above 2000 keeps the simulator off. Text that is no number and a
  // number far too long count as no setting.
  struct Case {
    const char *lat, *jit, *loss;
    bool engaged;
    uint32_t latency, jitter, lossv;
    const char* line;
  } cases[] = {
      {nullptr, nullptr, "95", true, 0, 0, 90, "KNET_SIM_LOSS_PCT=95 clamped to 90"},
      {"2000", nullptr, nullptr, true, 2000, 0, 0, "LINK SIMULATOR ENGAGED"},
      {"2001", nullptr, nullptr, false, 0, 0, 0, "KNET_SIM_LATENCY_MS=2001 exceeds the 2000 ms ceiling"},
      {"50", "80", nullptr, true, 50, 50, 0, "KNET_SIM_JITTER_MS=80 clamped to the 50 ms latency"},
      {"x5", nullptr, "0", false, 0, 0, 0, ""},
      {"99999999999", nullptr, nullptr, false, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SimEnv env(c.lat, c.jit, c.loss);
    testing::internal::CaptureStderr();
    KnetLinkSim* sim = knet_link_sim_init();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sim != nullptr, c.engaged) << (c.lat ? c.lat : "-");
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    if (sim) {
      EXPECT_EQ(sim->latency, c.latency);
      EXPECT_EQ(sim->jitter, c.jitter);
      EXPECT_EQ(sim->loss, c.lossv);
      EXPECT_EQ(sim->rng, kKnetSimDefaultSeed);
      testing::internal::CaptureStderr();
      // The capture keeps what the simulator writes on closing out of the test's output.
      knet_link_sim_free(sim);
      testing::internal::GetCapturedStderr();
    }
  }
}

// The queue holds what the link holds: it grows past its first 256 slots to its ceiling, every
// delay within the jitter's range, and only a datagram past the ceiling goes undelayed. Released
// earliest due first, equally due ones in the order they were held.
TEST(KnetLinkSim, HoldReleaseOverflowAndJitterRange) {
  // The jitter of 80 is cut to the latency of 50, so a datagram is due between 0 and 100 ms after
  // it was held.
  SimEnv env("50", "80", nullptr);
  testing::internal::CaptureStderr();
  KnetLinkSim* sim = knet_link_sim_init();
  ASSERT_NE(sim, nullptr);
  sim->clock = test_clock;
  uint8_t d[1200] = {};
  for (int i = 0; i < kKnetSimMaxSlots; ++i) {
    d[0] = uint8_t(i);
    ASSERT_EQ(knet_link_sim_hold(sim, d, 100, nullptr), 1) << i;
  }
  EXPECT_EQ(sim->queue, uint32_t(kKnetSimMaxSlots));
  EXPECT_EQ(sim->overflow, 0u);
  // The subtraction is unsigned, so a due time before g_now would wrap to a huge number and fail
  // the check too.
  for (uint32_t i = 0; i < sim->queue; ++i) EXPECT_LE(sim->slots[sim->heap[i]].due - g_now, 100u);
  EXPECT_EQ(knet_link_sim_hold(sim, d, 100, nullptr), 0);  // past the ceiling: undelayed
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("hold queue full at 16384, delivering undelayed (total 1)"), std::string::npos);
  uint8_t out[1200];
  uint64_t last_due = 0;
  g_now += 100;
  for (int i = 0; i < kKnetSimMaxSlots; ++i) {
    // heap[0] names the slot that is due first. It has to be read before the release, which takes
    // that slot off the heap.
    const uint64_t due = sim->slots[sim->heap[0]].due;
    ASSERT_EQ(knet_link_sim_release(sim, out, sizeof out, nullptr), 100);
    EXPECT_GE(due, last_due);
    last_due = due;
  }
  EXPECT_EQ(sim->queue, 0u);
  EXPECT_EQ(knet_link_sim_release(sim, out, sizeof out, nullptr), 0);
  testing::internal::CaptureStderr();
  knet_link_sim_free(sim);
  testing::internal::GetCapturedStderr();

  // Without jitter the due time is exactly 50 ms after the hold, which the order test below needs.
  SimEnv flat("50", nullptr, nullptr);
  testing::internal::CaptureStderr();
  sim = knet_link_sim_init();
  ASSERT_NE(sim, nullptr);
  sim->clock = test_clock;
  const uint64_t t0 = g_now;
  d[0] = 0;
  ASSERT_EQ(knet_link_sim_hold(sim, d, 100, nullptr), 1);  // due t0 + 50
  // Turning the clock back by 5 ms makes the two datagrams held later due earlier, at t0 + 45. The
  // release order 1, 2, 0 then shows that the due time goes first and the order of holding settles
  // ties.
  g_now = t0 - 5;
  for (uint8_t i = 1; i <= 2; ++i) {
    d[0] = i;
    ASSERT_EQ(knet_link_sim_hold(sim, d, 100, nullptr), 1);  // due t0 + 45, both
  }
  g_now = t0 + 44;
  EXPECT_EQ(knet_link_sim_release(sim, out, sizeof out, nullptr), 0);  // nothing due yet
  g_now = t0 + 50;
  for (uint8_t want : {1, 2, 0}) {
    ASSERT_EQ(knet_link_sim_release(sim, out, sizeof out, nullptr), 100);
    EXPECT_EQ(out[0], want);
  }

  // A held 1200-byte datagram into a 1000-byte buffer is the caller's bug.
  ASSERT_EQ(knet_link_sim_hold(sim, d, 1200, nullptr), 1);
  g_now += 200;
  // gtest allows one stderr capture at a time, so the one begun before the simulator was created
  // has to end before the next starts.
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  EXPECT_EQ(knet_link_sim_release(sim, out, 1000, nullptr), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("dropping a 1200-byte datagram into a 1000-byte buffer"), std::string::npos);
  // The datagram that did not fit is gone from the queue; it is not kept for a later call with a
  // larger buffer.
  EXPECT_EQ(sim->queue, 0u);
  testing::internal::CaptureStderr();
  knet_link_sim_free(sim);
  testing::internal::GetCapturedStderr();
}

TEST(KnetLinkSim, EndpointDelaysThroughTheHook) {
  SimEnv env("30", nullptr, nullptr);
  KnetEndpoint ep;
  knet_endpoint_init(&ep);
  ep.clock = test_clock;
  ASSERT_EQ(knet_endpoint_open_peer(&ep, "127.0.0.1:0", nullptr), 0);
  Udp peer;
  peer.send_to(local_port(ep), Bytes(20, 3));
  // Waits for the datagram to reach the socket, since the single receive below must find it there
  // and hold it.
  knet_wait_readable(ep.sock, 200);
  uint8_t b[64];
  testing::internal::CaptureStderr();
  EXPECT_EQ(knet_endpoint_recv(&ep, b, sizeof b), 0);  // held
  ASSERT_NE(ep.sim, nullptr);
  EXPECT_EQ(ep.sim->held, 1u);
  // Exactly the latency: a datagram is released once its due time is reached, not a millisecond
  // later. Nothing new is in the socket, so the 20 bytes come from the hold queue.
  g_now += 30;
  EXPECT_EQ(knet_endpoint_recv(&ep, b, sizeof b), 20);
  EXPECT_EQ(ntohs(ep.learned.sin_port), peer.port);  // the held source is learned on release
  knet_endpoint_close(&ep);
  testing::internal::GetCapturedStderr();
}
