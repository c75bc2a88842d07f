// The peer session over an in-memory bus (callback endpoints) with a clock of the test's own:
// creation rules, the handshake, the delay change, batches, digests, the advance and the pump.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "net/knet_session.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint64_t g_now = 1000;
uint64_t test_clock(void*) { return g_now; }

// Every session on the bus receives what any other sends; a tap keeps a copy of everything sent.
struct Bus;
struct Port {
  Bus* bus;
  int index;
  std::deque<Bytes> inbox;
};
struct Bus {
  std::vector<Port*> ports;
  std::vector<Bytes> sent;
};

int bus_send(void* user, const void* data, size_t len) {
  auto* p = static_cast<Port*>(user);
  const Bytes d(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
  p->bus->sent.push_back(d);
  for (Port* o : p->bus->ports)
    if (o != p) o->inbox.push_back(d);
  return int(len);
}

int bus_recv(void* user, void* buf, size_t cap, size_t* out) {
  auto* p = static_cast<Port*>(user);
  if (p->inbox.empty()) return -1;
  Bytes d = p->inbox.front();
  p->inbox.pop_front();
  if (d.size() > cap) return -1;
  memcpy(buf, d.data(), d.size());
  *out = d.size();
  return 0;
}

struct Inputs {
  std::vector<uint32_t> ready;  // ticks released
  uint8_t fill = 0x11;
  int len = 2;
};

void local_input(uint32_t tick, KnetInputRecord* r, void* user) {
  auto* in = static_cast<Inputs*>(user);
  r->len = uint16_t(in->len);
  memset(r->data, in->fill ^ uint8_t(tick), sizeof r->data);
}
void tick_ready(uint32_t tick, const KnetInputRecord*, int, void* user) {
  static_cast<Inputs*>(user)->ready.push_back(tick);
}

KnetSessionConfig config(uint8_t slots, uint8_t local, uint8_t delay = 3, char secret = 'k') {
  KnetSessionConfig c{};
  c.slot_count = slots;
  c.local_slot = local;
  c.delay = delay;
  c.redundancy = 3;
  c.key = 0xC0FFEE;
  c.magic = kKnetMagic;
  memset(c.secret, secret, sizeof c.secret);
  c.secret_set = 1;
  return c;
}

struct Peer {
  Inputs in;
  Port port;
  KnetSession* s = nullptr;
  ~Peer() { knet_session_free(s); }
};

// A bus of sessions, one per config, all opened on callback endpoints.
struct Net {
  Bus bus;
  std::vector<Peer*> peers;
  explicit Net(const std::vector<KnetSessionConfig>& cfgs) {
    for (size_t i = 0; i < cfgs.size(); ++i) {
      auto* p = new Peer;
      p->port = Port{&bus, int(i), {}};
      bus.ports.push_back(&p->port);
      KnetSessionCallbacks cb{local_input, tick_ready, test_clock, nullptr, &p->in};
      p->s = knet_session_create(&cfgs[i], &cb);
      EXPECT_NE(p->s, nullptr);
      EXPECT_EQ(knet_session_open_callbacks(p->s, bus_send, bus_recv, &p->port), 0);
      peers.push_back(p);
    }
  }
  ~Net() {
    for (Peer* p : peers) delete p;
  }
  KnetSession* operator[](int i) { return peers[size_t(i)]->s; }
  void poll(int rounds) {
    for (int r = 0; r < rounds; ++r) {
      g_now += 10;
      for (Peer* p : peers) knet_session_poll(p->s);
    }
  }
};

KnetSession* make(const KnetSessionConfig& c) {
  static Inputs in;
  KnetSessionCallbacks cb{local_input, tick_ready, test_clock, nullptr, &in};
  return knet_session_create(&c, &cb);
}

}  // namespace

TEST(KnetSession, CreationRules) {
  struct Case {
    uint8_t slots, local, relay, secret_set;
    bool made;
  } cases[] = {
      {1, 0, 0, 1, false}, {9, 0, 0, 1, false}, {2, 3, 0, 1, false},  // slot count, local slot
      {2, 2, 1, 1, false},                                             // spectator relay below count
      {2, 2, 2, 1, true},  {2, 2, 0, 1, true},  {2, 0, 0, 0, false},   // no secret: no session
  };
  for (const Case& c : cases) {
    KnetSessionConfig cfg = config(c.slots, c.local);
    cfg.relay_slot = c.relay;
    cfg.secret_set = c.secret_set;
    KnetSession* s = make(cfg);
    EXPECT_EQ(s != nullptr, c.made) << int(c.slots) << " " << int(c.local) << " " << int(c.relay);
    knet_session_free(s);
  }
  KnetSessionCallbacks none{};
  KnetSessionConfig cfg = config(2, 0);
  EXPECT_EQ(knet_session_create(&cfg, &none), nullptr);
  EXPECT_STREQ(knet_status_name(9), "unknown");
  EXPECT_STREQ(knet_status_name(7), "wait_confirm");
}

TEST(KnetSession, SpectatorWritesItsRelaySlot) {
  KnetSessionConfig spec = config(2, 2);
  spec.relay_slot = 2;
  Net net({config(2, 0), config(2, 1), spec});
  net.poll(3);
  bool seen = false;
  KnetAuthKey key;
  uint8_t secret[32];
  memset(secret, 'k', sizeof secret);
  knet_auth_key_derive(&key, secret, sizeof secret);
  for (const Bytes& d : net.bus.sent) {
    const int inner = knet_msg_auth_open(d.data(), int(d.size()), &key);
    ASSERT_GT(inner, 0);
    KnetMsg m;
    ASSERT_EQ(knet_msg_decode(d.data(), inner, kKnetMagic, &m), 0);
    if (m.type == KNET_MSG_JOIN && m.sender == 2) seen = true;
  }
  EXPECT_TRUE(seen);
}

TEST(KnetSession, UnoccupiedSlotJoinsByItself) {
  std::vector<KnetSessionConfig> cfgs = {config(3, 0), config(3, 2)};
  for (auto& c : cfgs) c.slot_mask = 0b101;
  Net net(cfgs);
  net.poll(4);
  ASSERT_TRUE(knet_session_running(net[0]));
  ASSERT_TRUE(knet_session_running(net[1]));
  EXPECT_EQ(knet_session_tick(net[1]), 0u);
  // The empty slot never makes anyone wait and reads as neutral.
  KnetInputRecord r;
  ASSERT_EQ(knet_session_remote_input(net[0], 1, 7, &r), 1);
  EXPECT_EQ(r.len, 0);
  int ok = 0;
  for (uint32_t t = 0; t < 20 && ok < 10; ++t) {
    for (int k = 0; k < 20; ++k) {
      net.poll(1);
      const int a = knet_session_advance(net[0], knet_session_tick(net[0]));
      const int b = knet_session_advance(net[1], knet_session_tick(net[1]));
      if (a == KNET_OK) knet_session_tick_next(net[0]);
      if (b == KNET_OK) knet_session_tick_next(net[1]);
      if (a == KNET_OK && b == KNET_OK) {
        ok++;
        break;
      }
    }
  }
  EXPECT_GE(ok, 10);
}

TEST(KnetSession, GuestTakesHostDelayBeforeRunning) {
  Net net({config(2, 0, 6), config(2, 1, 4)});
  net.poll(3);
  ASSERT_TRUE(knet_session_running(net[1]));
  EXPECT_EQ(knet_session_delay(net[1]), 6);
  KnetInputRecord r;
  for (uint32_t t = 0; t < 6; ++t) EXPECT_EQ(knet_session_input(net[1], 1, t, &r), 1) << t;
}

TEST(KnetSession, DelayChangeScheduling) {
  Net net({config(2, 0), config(2, 1)});
  net.poll(3);
  ASSERT_TRUE(knet_session_running(net[0]));
  EXPECT_EQ(knet_session_set_delay(net[0], 3), 0);  // unchanged, nothing pending
  knet_session_set_tick(net[0], 100);
  knet_session_set_tick(net[1], 100);
  EXPECT_EQ(knet_session_set_delay(net[0], 25), 1);  // clamped to 20, at 100 + 2*3 + 8
  net.poll(1);
  for (KnetSession* s : {net[0], net[1]}) {
    knet_session_set_tick(s, 113);
    EXPECT_EQ(knet_session_delay(s), 3);
    knet_session_tick_next(s);
    EXPECT_EQ(knet_session_delay(s), 20);
  }
}

TEST(KnetSession, DelayChangeFromAGuestIsIgnored) {
  Net net({config(2, 0), config(2, 1)});
  net.poll(3);
  knet_session_set_tick(net[1], 50);
  EXPECT_EQ(knet_session_set_delay(net[1], 9), 1);
  net.poll(2);
  knet_session_set_tick(net[0], 90);
  EXPECT_EQ(knet_session_delay(net[0]), 3);
}

TEST(KnetSession, InputDigestOfKnownTick) {
  KnetInputRecord recs[2]{};
  const uint8_t bytes[8] = {0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00};
  for (auto& r : recs) {
    r.len = 8;
    memcpy(r.data, bytes, 8);
    r.valid = 1;
  }
  EXPECT_EQ(knet_input_digest(5, recs, 2), 0xA018CE7Cu);
}

namespace {
// A host whose peer is a hand-driven port: the test reads what it sends and writes what it gets.
struct Rig {
  Bus bus;
  Port host_port{&bus, 0, {}}, peer_port{&bus, 1, {}};
  Inputs in;
  KnetSession* s = nullptr;
  KnetAuthKey key{};
  explicit Rig(KnetSessionConfig c) {
    bus.ports = {&host_port, &peer_port};
    KnetSessionCallbacks cb{local_input, tick_ready, test_clock, nullptr, &in};
    s = knet_session_create(&c, &cb);
    knet_session_open_callbacks(s, bus_send, bus_recv, &host_port);
    knet_auth_key_derive(&key, c.secret, sizeof c.secret);
  }
  ~Rig() { knet_session_free(s); }
  void deliver(uint8_t* b, int n, const KnetAuthKey* with = nullptr) {
    ASSERT_GT(n, 0);
    n = knet_msg_auth_seal(b, n, kKnetMsgMax, with ? with : &key);
    host_port.inbox.emplace_back(b, b + n);
  }
  void start() {  // a guest's JOIN makes the host start
    uint8_t b[kKnetMsgMax];
    deliver(b, knet_msg_join(b, sizeof b, kKnetMagic, 0xC0FFEE, 1));
    g_now += 200;
    knet_session_poll(s);
  }
  std::vector<KnetMsg> sent_of(uint16_t type) {
    std::vector<KnetMsg> out;
    for (const Bytes& d : bus.sent) {
      KnetMsg m;
      const int inner = knet_msg_auth_open(d.data(), int(d.size()), &key);
      if (inner > 0 && knet_msg_decode(d.data(), inner, kKnetMagic, &m) == 0 && m.type == type)
        out.push_back(m);
    }
    return out;
  }
  void inputs_from_peer(uint32_t ack, std::vector<uint32_t> ticks, uint16_t gen = 0, int len = 2) {
    std::vector<KnetInputRecord> recs;
    for (uint32_t t : ticks) {
      KnetInputRecord r{};
      r.tick = t;
      r.len = uint16_t(len);
      r.valid = 1;
      recs.push_back(r);
    }
    uint8_t b[kKnetMsgMax];
    deliver(b, knet_msg_inputs(b, sizeof b, kKnetMagic, 0xC0FFEE, 1, gen, ack, recs.data(), int(recs.size())));
  }
};
}  // namespace

TEST(KnetSession, BatchCoversUnacknowledgedTicks) {
  Rig rig(config(2, 0));
  rig.start();
  ASSERT_TRUE(knet_session_running(rig.s));
  for (uint32_t t = 0; t <= 13; ++t) {
    knet_session_set_tick(rig.s, t);
    knet_session_fill_local(rig.s, t);
  }
  knet_session_set_tick(rig.s, 10);
  rig.inputs_from_peer(5, {0});
  knet_session_pump(rig.s);
  rig.bus.sent.clear();
  g_now += 20;
  knet_send_inputs(rig.s);
  auto batches = rig.sent_of(KNET_MSG_INPUTS);
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].entry_count, 8);
  EXPECT_EQ(batches[0].entries[0].tick, 6u);
  EXPECT_EQ(batches[0].entries[7].tick, 13u);

  // Acknowledged at 0 with top 200: only the last 64 ticks go out.
  Rig far(config(2, 0));
  far.start();
  for (uint32_t t = 100; t <= 200; ++t) {
    knet_session_set_tick(far.s, t);
    knet_session_fill_local(far.s, t);
  }
  knet_session_set_tick(far.s, 197);
  far.bus.sent.clear();
  g_now += 20;
  knet_send_inputs(far.s);
  batches = far.sent_of(KNET_MSG_INPUTS);
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches[0].entries[0].tick, 137u);
  EXPECT_EQ(batches.back().entries[batches.back().entry_count - 1].tick, 200u);
}

TEST(KnetSession, InputWindowLengthCutAndGeneration) {
  Rig rig(config(2, 0));
  rig.in.len = 40;
  rig.start();
  // cur 0, delay 3, R 3: tick 3 + 3 + 8 = 14 is the last one accepted.
  rig.inputs_from_peer(0, {14, 15});
  knet_session_pump(rig.s);
  KnetInputRecord r;
  EXPECT_EQ(knet_session_remote_input(rig.s, 1, 14, &r), 1);
  EXPECT_EQ(knet_session_remote_input(rig.s, 1, 15, &r), 0);

  knet_session_advance(rig.s, 0);
  ASSERT_EQ(knet_session_input(rig.s, 0, 3, &r), 1);
  EXPECT_EQ(r.len, 32);

  // After a reset the old generation's inputs are ignored.
  knet_session_reset_inputs(rig.s);
  rig.inputs_from_peer(0, {1}, 0);
  knet_session_pump(rig.s);
  EXPECT_EQ(knet_session_remote_input(rig.s, 1, 1, &r), 0);
  rig.inputs_from_peer(0, {1}, 1);
  knet_session_pump(rig.s);
  EXPECT_EQ(knet_session_remote_input(rig.s, 1, 1, &r), 1);
}

TEST(KnetSession, DigestMismatchHoldsUntilReset) {
  Rig rig(config(2, 0));
  rig.start();
  uint8_t b[kKnetMsgMax];
  rig.deliver(b, knet_msg_input_digest(b, sizeof b, kKnetMagic, 0xC0FFEE, 1, 0, 5, 0x12345678));
  knet_session_pump(rig.s);
  std::vector<uint32_t> ticks;
  for (uint32_t t = 0; t <= 8; ++t) ticks.push_back(t);
  rig.inputs_from_peer(0, ticks);
  knet_session_pump(rig.s);
  int st = 0;
  for (uint32_t t = 0; t < 6; ++t) {
    knet_session_set_tick(rig.s, t);
    st = knet_session_advance(rig.s, t);
  }
  EXPECT_EQ(st, KNET_DESYNC);
  uint32_t tick = 0, local = 0, remote = 0;
  ASSERT_EQ(knet_session_mismatch(rig.s, &tick, &local, &remote), 1);
  EXPECT_EQ(tick, 5u);
  EXPECT_EQ(remote, 0x12345678u);
  EXPECT_NE(local, remote);
  knet_session_set_tick(rig.s, 6);
  EXPECT_EQ(knet_session_advance(rig.s, 6), KNET_DESYNC);
  knet_session_reset_inputs(rig.s);
  EXPECT_EQ(knet_session_mismatch(rig.s, &tick, &local, &remote), 0);
  EXPECT_NE(knet_session_advance(rig.s, 0), KNET_DESYNC);
}

TEST(KnetSession, PumpBoundKeyAndForgery) {
  Rig rig(config(2, 0));
  uint8_t b[kKnetMsgMax];
  for (int i = 0; i < 100; ++i) rig.deliver(b, knet_msg_note(b, sizeof b, kKnetMagic, 0xC0FFEE, 1, 1, uint32_t(i), 0, 0));
  knet_session_pump(rig.s);
  EXPECT_EQ(rig.host_port.inbox.size(), 36u);
  rig.host_port.inbox.clear();
  while (knet_pop_note(rig.s, nullptr, nullptr, nullptr, nullptr)) {
  }

  // Another session key, or a tag under another secret: nothing changes, not even last-heard.
  KnetStats before, after;
  knet_session_stats(rig.s, &before);
  rig.deliver(b, knet_msg_join(b, sizeof b, kKnetMagic, 0xBAD, 1));
  KnetAuthKey other;
  const uint8_t wrong[32] = {1};
  knet_auth_key_derive(&other, wrong, sizeof wrong);
  rig.deliver(b, knet_msg_join(b, sizeof b, kKnetMagic, 0xC0FFEE, 1), &other);
  rig.deliver(b, knet_msg_note(b, sizeof b, kKnetMagic, 0xC0FFEE, 1, 9, 9, 9, 9), &other);
  g_now += 500;
  knet_session_pump(rig.s);
  knet_session_stats(rig.s, &after);
  EXPECT_EQ(after.accepted, before.accepted);
  EXPECT_EQ(after.last_heard_ms[1], before.last_heard_ms[1] + 500);
  EXPECT_EQ(after.auth_drops, 2u);
  EXPECT_EQ(knet_pop_note(rig.s, nullptr, nullptr, nullptr, nullptr), 0);
  knet_session_poll(rig.s);
  EXPECT_FALSE(knet_session_running(rig.s));  // the forged JOIN did not start the match

  // A DELAY_CHANGE refreshes the last receive but no slot's last-heard time.
  rig.deliver(b, knet_msg_delay_change(b, sizeof b, kKnetMagic, 0xC0FFEE, 5, 10));
  knet_session_pump(rig.s);
  knet_session_stats(rig.s, &after);
  EXPECT_EQ(after.since_last_recv_ms, 0u);
  EXPECT_EQ(after.last_heard_ms[1], before.last_heard_ms[1] + 500);
}

TEST(KnetSession, NoteQueueKeepsTheNewest) {
  Rig rig(config(2, 0));
  uint8_t b[kKnetMsgMax];
  for (int i = 0; i < 33; ++i) rig.deliver(b, knet_msg_note(b, sizeof b, kKnetMagic, 0xC0FFEE, 1, 2, uint32_t(i), 0, 0));
  knet_session_pump(rig.s);
  uint32_t v = 99;
  ASSERT_EQ(knet_pop_note(rig.s, nullptr, &v, nullptr, nullptr), 1);
  EXPECT_EQ(v, 1u);
  int n = 1;
  while (knet_pop_note(rig.s, nullptr, &v, nullptr, nullptr)) n++;
  EXPECT_EQ(n, 32);
  EXPECT_EQ(v, 32u);
  // NAME from sender 9 and from the own index are ignored; from slot 1 it is kept.
  rig.deliver(b, knet_msg_name(b, sizeof b, kKnetMagic, 0xC0FFEE, 0, 1, "self", 4));
  rig.deliver(b, knet_msg_name(b, sizeof b, kKnetMagic, 0xC0FFEE, 1, 4, "ada", 3));
  knet_session_pump(rig.s);
  uint8_t attr = 0;
  char name[8];
  ASSERT_EQ(knet_take_name(rig.s, &attr, name, sizeof name), 1);
  EXPECT_STREQ(name, "ada");
  EXPECT_EQ(attr, 4);
  EXPECT_EQ(knet_take_name(rig.s, &attr, name, sizeof name), 0);
}

TEST(KnetSession, SilenceTimeouts) {
  KnetSession* s = make(config(2, 0));
  static Port port{nullptr, 0, {}};
  static Bus bus;
  port.bus = &bus;
  knet_session_open_callbacks(s, bus_send, bus_recv, &port);
  EXPECT_EQ(knet_session_timed_out(s, 2000), 0);
  g_now += 119999;
  EXPECT_EQ(knet_session_timed_out(s, 2000), 0);
  g_now += 2;
  EXPECT_EQ(knet_session_timed_out(s, 2000), 1);
  EXPECT_EQ(knet_peer_silent(s, 0), 0);
  knet_session_free(s);
}
