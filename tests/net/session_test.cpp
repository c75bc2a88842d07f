// The peer session over an in-memory bus (callback endpoints) with a clock of the test's own:
// creation rules, the handshake, the delay change, batches, digests, the advance and the pump.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>
#include <algorithm>
#include <string>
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
  // A build from before INPUTS_CARRY: its HELLO and JOIN announce nothing (18 bytes) and it
  // refuses an INPUTS_CARRY as an unknown type.
  bool old_form = false;
};
struct Bus {
  std::vector<Port*> ports;
  std::vector<Bytes> sent;
  int loss_pct = 0;       // each delivery lost with this chance
  uint32_t rng = 12345;  // a fixed sequence, so a failure repeats
  bool keep_sent = true;
  // The datagrams of port cut_from that carry an input of cut_tick and none of cut_tick + 2 or
  // later are lost.
  int cut_from = -1;
  uint32_t cut_tick = 0;
  int refused_by_old = 0;
  // Every datagram of these types that port drop_from sends is lost.
  int drop_from = -1;
  std::vector<uint16_t> drop_types;
};

uint16_t type_of(const Bytes& d) { return d.size() >= 6 ? uint16_t(d[4] | d[5] << 8) : 0; }

// The datagram key of the sessions of config() below.
const KnetAuthKey& bus_key() {
  static KnetAuthKey k = [] {
    KnetAuthKey key{};
    uint8_t secret[kKnetSecretBytes];
    memset(secret, 'k', sizeof secret);
    knet_auth_key_derive(&key, secret, sizeof secret);
    return key;
  }();
  return k;
}

// Opens a datagram that went over the bus; false when it does not verify or decode.
bool open_sent(const Bytes& d, KnetMsg* m) {
  const int inner = knet_msg_auth_open(d.data(), int(d.size()), &bus_key());
  return inner > 0 && knet_msg_decode(d.data(), inner, kKnetMagic, m) == 0;
}

// What an old build sends instead of a HELLO or JOIN with features: the 18-byte form, sealed again
// under the same sequence number.
Bytes without_features(const Bytes& d) {
  const uint16_t type = type_of(d);
  if (type != KNET_MSG_HELLO && type != KNET_MSG_JOIN) return d;
  uint64_t seq = 0;
  const int inner = knet_msg_auth_open(d.data(), int(d.size()), &bus_key(), &seq);
  KnetMsg m;
  if (inner <= 0 || knet_msg_decode(d.data(), inner, kKnetMagic, &m) != 0) return d;
  uint8_t b[kKnetMsgMax];
  int n = type == KNET_MSG_HELLO ? knet_msg_hello(b, sizeof b, kKnetMagic, m.key, m.sender, m.hello_slots, m.hello_delay)
                                 : knet_msg_join(b, sizeof b, kKnetMagic, m.key, m.sender);
  n = knet_msg_auth_seal(b, n, sizeof b, &bus_key(), seq);
  return Bytes(b, b + n);
}

int bus_send(void* user, const void* data, size_t len) {
  auto* p = static_cast<Port*>(user);
  Bytes d(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
  Bus* b = p->bus;
  if (p->old_form) d = without_features(d);
  if (b->keep_sent) b->sent.push_back(d);
  if (p->index == b->drop_from &&
      std::find(b->drop_types.begin(), b->drop_types.end(), type_of(d)) != b->drop_types.end())
    return int(len);
  KnetMsg m;
  if (p->index == b->cut_from && open_sent(d, &m) && m.entry_count) {
    bool carries = false;
    for (int e = 0; e < m.entry_count; ++e) carries = carries || m.entries[e].tick == b->cut_tick;
    if (carries && m.entries[m.entry_count - 1].tick < b->cut_tick + 2) return int(len);
  }
  for (Port* o : b->ports) {
    if (o == p) continue;
    b->rng = b->rng * 1103515245u + 12345u;
    if (b->loss_pct && int((b->rng >> 16) % 100) < b->loss_pct) continue;
    if (o->old_form && type_of(d) == KNET_MSG_INPUTS_CARRY) {
      b->refused_by_old++;
      continue;
    }
    o->inbox.push_back(o->old_form ? without_features(d) : d);  // an old build reads 18 bytes of them
  }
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

// A bus of sessions, one per config, all opened on callback endpoints; the ports named in
// `old_form` behave as a build from before INPUTS_CARRY.
struct Net {
  Bus bus;
  std::vector<Peer*> peers;
  explicit Net(const std::vector<KnetSessionConfig>& cfgs, const std::vector<int>& old_form = {}) {
    for (size_t i = 0; i < cfgs.size(); ++i) {
      auto* p = new Peer;
      p->port = Port{&bus, int(i), {}};
      p->port.old_form = std::find(old_form.begin(), old_form.end(), int(i)) != old_form.end();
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
  uint64_t seq = 0;  // the peer's sequence numbers
  void deliver(uint8_t* b, int n, const KnetAuthKey* with = nullptr) {
    ASSERT_GT(n, 0);
    n = knet_msg_auth_seal(b, n, kKnetMsgMax, with ? with : &key, ++seq);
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

// An input asked for past the delay (an episode that reaches beyond the ticks played) is produced
// from the current sample and stored as the one that is sent; the ones already stored are never
// rewritten.
TEST(KnetSession, LocalInputsFilledThroughATickAheadAreTheOnesSent) {
  Rig rig(config(2, 0));
  rig.start();
  knet_session_set_tick(rig.s, 10);
  knet_session_fill_local(rig.s, 10);  // 10..13 from tick 10's sample
  rig.in.fill = 0x40;
  rig.bus.sent.clear();
  ASSERT_EQ(knet_session_fill_local_through(rig.s, 16), 1);
  KnetInputRecord r{};
  for (uint32_t t = 10; t <= 16; ++t) {
    ASSERT_EQ(knet_session_input(rig.s, 0, t, &r), 1) << t;
    EXPECT_EQ(r.data[0], t <= 13 ? uint8_t(0x11 ^ 10) : uint8_t(0x40 ^ 10)) << t;
  }
  // They go out with the batches once the tick is within the delay of them, as every input does.
  knet_session_set_tick(rig.s, 13);
  g_now += 20;
  knet_send_inputs(rig.s);
  const auto batches = rig.sent_of(KNET_MSG_INPUTS);
  ASSERT_FALSE(batches.empty());
  const KnetInputRecord& top = batches.back().entries[batches.back().entry_count - 1];
  EXPECT_EQ(top.tick, 16u);
  EXPECT_EQ(top.data[0], uint8_t(0x40 ^ 10));
  knet_session_set_tick(rig.s, 10);
  rig.in.fill = 0x77;
  EXPECT_EQ(knet_session_fill_local_through(rig.s, 16), 1);
  ASSERT_EQ(knet_session_input(rig.s, 0, 16, &r), 1);
  EXPECT_EQ(r.data[0], uint8_t(0x40 ^ 10)) << "a stored input stays as sent";
  // Refused: behind the tick, or further ahead than half the ring.
  EXPECT_EQ(knet_session_fill_local_through(rig.s, 9), 0);
  EXPECT_EQ(knet_session_fill_local_through(rig.s, 10 + 65), 0);
  EXPECT_EQ(knet_session_input(rig.s, 0, 17, &r), 0);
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

// Datagrams recorded off the wire and sent again: each copy after the first is dropped and
// counted, changes nothing (no note, no last-heard time, no receive time), and a number that
// arrived late but was never seen still counts.
TEST(KnetSession, RecordedDatagramsSentAgainAreDroppedAndCounted) {
  Rig rig(config(2, 0));
  uint8_t b[kKnetMsgMax];
  std::vector<Bytes> recorded;
  for (uint32_t i = 0; i < 3; ++i) {
    rig.deliver(b, knet_msg_note(b, sizeof b, kKnetMagic, 0xC0FFEE, 1, 1, i, 0, 0));
    recorded.push_back(rig.host_port.inbox.back());
  }
  rig.host_port.inbox.pop_back();  // the third is held back: it arrives late, once
  knet_session_pump(rig.s);
  int notes = 0;
  while (knet_pop_note(rig.s, nullptr, nullptr, nullptr, nullptr)) ++notes;
  EXPECT_EQ(notes, 2);

  KnetStats before, after;
  knet_session_stats(rig.s, &before);
  EXPECT_EQ(before.replay_drops, 0u);
  g_now += 700;
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < 2; ++i) rig.host_port.inbox.push_back(recorded[i]);
  knet_session_pump(rig.s);
  knet_session_stats(rig.s, &after);
  EXPECT_EQ(after.replay_drops, 6u);
  EXPECT_EQ(after.accepted, before.accepted);
  EXPECT_EQ(after.last_heard_ms[1], before.last_heard_ms[1] + 700) << "a replay keeps no peer alive";
  EXPECT_GE(after.since_last_recv_ms, 700u);
  EXPECT_EQ(knet_pop_note(rig.s, nullptr, nullptr, nullptr, nullptr), 0);

  rig.host_port.inbox.push_back(recorded[2]);
  rig.host_port.inbox.push_back(recorded[2]);
  knet_session_pump(rig.s);
  knet_session_stats(rig.s, &after);
  EXPECT_EQ(after.accepted, before.accepted + 1);
  EXPECT_EQ(after.replay_drops, 7u);
  EXPECT_EQ(after.last_heard_ms[1], 0);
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

// A peer's program that restarts joins again under a new sequence base while this side still runs
// the old match: from its first JOIN numbered above the old session's inputs, nothing of it counts
// as life or starts anything, so the match ends on the liveness limit. A JOIN of the old session
// that arrives late (numbered below its inputs) is the late joiner it always was.
TEST(KnetSession, ARestartedPeerIsRefusedAsANewSession) {
  struct Case {
    const char* name;
    uint64_t join_seq_from_top;  // the JOIN's number above the old session's last input (0: below)
    bool refused;
  };
  for (const Case c : {Case{"late JOIN of the running session", 0, false}, Case{"restarted program", 1000000, true}}) {
    SCOPED_TRACE(c.name);
    Rig rig(config(2, 0));
    rig.start();
    ASSERT_TRUE(knet_session_running(rig.s));
    const uint64_t join_seq_old = rig.seq;  // the JOIN that started the match
    rig.seq += 2;                           // two numbers the session never sees in order
    for (uint32_t t = 0; t < 4; ++t) rig.inputs_from_peer(0, {t});
    knet_session_pump(rig.s);
    const size_t starts = rig.sent_of(KNET_MSG_START).size();
    KnetStats before, after;
    knet_session_stats(rig.s, &before);

    uint8_t b[kKnetMsgMax];
    if (c.join_seq_from_top == 0) {
      const uint64_t keep = rig.seq;
      rig.seq = join_seq_old;  // sent before the inputs, arriving after them
      rig.deliver(b, knet_msg_join(b, sizeof b, kKnetMagic, 0xC0FFEE, 1));
      rig.seq = keep;
    } else {
      rig.seq += c.join_seq_from_top;
      rig.deliver(b, knet_msg_join(b, sizeof b, kKnetMagic, 0xC0FFEE, 1));
    }
    g_now += 300;
    knet_session_poll(rig.s);
    EXPECT_EQ(rig.sent_of(KNET_MSG_START).size() > starts, !c.refused) << "the host repeats START only to its own joiner";

    // The new program keeps greeting and joining for a while; the survivor keeps polling.
    for (int i = 0; i < 30; ++i) {
      rig.deliver(b, knet_msg_hello(b, sizeof b, kKnetMagic, 0xC0FFEE, 1, 2, 3));
      if (c.refused) rig.deliver(b, knet_msg_join(b, sizeof b, kKnetMagic, 0xC0FFEE, 1));
      rig.inputs_from_peer(0, {uint32_t(i)});
      g_now += 100;
      knet_session_poll(rig.s);
    }
    knet_session_stats(rig.s, &after);
    if (c.refused) {
      EXPECT_EQ(after.new_session_drops, 1u + 30u * 3u);
      EXPECT_EQ(after.accepted, before.accepted);
      EXPECT_EQ(after.last_heard_ms[1], before.last_heard_ms[1] + 3300) << "nothing of the new session is life";
      EXPECT_EQ(knet_peer_silent(rig.s, 2000), 1);
    } else {
      EXPECT_EQ(after.new_session_drops, 0u);
      EXPECT_LT(after.last_heard_ms[1], 200);
      EXPECT_EQ(knet_peer_silent(rig.s, 2000), 0);
    }
  }
}

// Inputs of another generation are no proof of life either.
TEST(KnetSession, InputsOfAnotherGenerationKeepNoPeerAlive) {
  Rig rig(config(2, 0));
  rig.start();
  rig.inputs_from_peer(0, {0});
  knet_session_pump(rig.s);
  KnetStats before, after;
  knet_session_stats(rig.s, &before);
  g_now += 500;
  rig.inputs_from_peer(0, {1}, 7);
  knet_session_pump(rig.s);
  knet_session_stats(rig.s, &after);
  EXPECT_EQ(after.last_heard_ms[1], before.last_heard_ms[1] + 500);
  EXPECT_GE(after.since_last_recv_ms, 500u);
  rig.inputs_from_peer(0, {1});
  knet_session_pump(rig.s);
  knet_session_stats(rig.s, &after);
  EXPECT_EQ(after.last_heard_ms[1], 0);
}

// ---- Digest reports and episode-control queues ----

namespace {
constexpr uint32_t kKey = 0xC0FFEE;

// Seals an episode-control datagram with a generation and hands it to the rig's host.
void deliver_tagged(Rig& rig, uint8_t* b, int n, uint16_t gen = 0) {
  ASSERT_GT(n, 0);
  rig.deliver(b, knet_msg_seal(b, n, kKnetMsgMax, gen));
}

void drain(Rig& rig) {
  while (!rig.host_port.inbox.empty()) knet_session_pump(rig.s);
}

int count_lines(const std::string& text, const char* needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}
}  // namespace

TEST(KnetSessionQueues, SyncRepeatsFoldAndAFullQueueDropsWithALine) {
  Rig rig(config(2, 0));
  uint8_t b[kKnetMsgMax];
  testing::internal::CaptureStderr();
  for (uint32_t i = 0; i < 33; ++i) {
    // Each queued message arrives twice, as a repeating sender sends it.
    for (int rep = 0; rep < (i < 32 ? 2 : 1); ++rep)
      deliver_tagged(rig, b, knet_msg_build_rb_sync(b, sizeof b, kKnetMagic, kKey, 1, 1, 2, 3, 7, i, 10 + i, 20 + i));
  }
  drain(rig);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(knet_session_queue_drops(rig.s), 1u);
  EXPECT_EQ(count_lines(err, "tamsel_net: RB_SYNC dropped -- episode-control queue full (32 entries, 1 "
                             "dropped this session)"), 1);
  // Drops 2..63 are silent, the 64th prints again.
  testing::internal::CaptureStderr();
  for (uint32_t i = 0; i < 63; ++i)
    deliver_tagged(rig, b, knet_msg_build_rb_sync(b, sizeof b, kKnetMagic, kKey, 1, 1, 2, 3, 7, 100 + i, 0, 0));
  drain(rig);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(knet_session_queue_drops(rig.s), 64u);
  EXPECT_EQ(count_lines(err, "tamsel_net: RB_SYNC dropped"), 1);
  EXPECT_EQ(count_lines(err, "(32 entries, 64 dropped this session)"), 1);

  uint32_t epoch = 0, tick = 0, v0 = 0, v1 = 0;
  uint8_t seat = 0, kind = 0, flags = 0;
  int n = 0;
  while (knet_pop_rb_sync(rig.s, &epoch, &tick, &v0, &v1, &seat, &kind, &flags)) {
    EXPECT_EQ(tick, uint32_t(n));
    EXPECT_EQ(v0, 10u + uint32_t(n));
    EXPECT_EQ(v1, 20u + uint32_t(n));
    EXPECT_EQ(epoch, 7u);
    EXPECT_EQ(seat, 1);
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(flags, 3);
    n++;
  }
  EXPECT_EQ(n, 32);
  EXPECT_EQ(knet_session_last_sender(rig.s), 1);
}

TEST(KnetSessionQueues, FullEpochQueuesTakeOnlyALaterEpoch) {
  Rig rig(config(2, 0));
  uint8_t b[kKnetMsgMax];
  for (uint32_t i = 0; i < 32; ++i)
    deliver_tagged(rig, b, knet_msg_rb_baseline(b, sizeof b, kKnetMagic, kKey, 1, 7, i, 1, 0, 2, 3));
  // Same sender, epoch and load tick: the digests are updated in place, nothing is appended.
  deliver_tagged(rig, b, knet_msg_rb_baseline(b, sizeof b, kKnetMagic, kKey, 1, 7, 5, 0xAA, 1, 0xBB, 0xCC));
  deliver_tagged(rig, b, knet_msg_rb_baseline(b, sizeof b, kKnetMagic, kKey, 1, 6, 99, 0, 0, 0, 0));
  deliver_tagged(rig, b, knet_msg_rb_baseline(b, sizeof b, kKnetMagic, kKey, 1, 8, 50, 0, 0, 0, 0));
  testing::internal::CaptureStderr();
  drain(rig);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(knet_session_queue_drops(rig.s), 1u);  // epoch 6
  EXPECT_NE(err.find("RB_BASELINE dropped"), std::string::npos);
  std::vector<uint32_t> epochs, loads;
  uint32_t e, load, core, ready, av, ext;
  while (knet_pop_rb_baseline(rig.s, &e, &load, &core, &ready, &av, &ext)) {
    epochs.push_back(e);
    loads.push_back(load);
    if (load == 5) {
      EXPECT_EQ(core, 0xAAu);
      EXPECT_EQ(ready, 1u);
      EXPECT_EQ(av, 0xBBu);
      EXPECT_EQ(ext, 0xCCu);
    }
  }
  ASSERT_EQ(epochs.size(), 32u);
  EXPECT_EQ(loads.front(), 1u);  // load tick 0, the oldest, made room
  EXPECT_EQ(epochs.back(), 8u);
  EXPECT_EQ(loads.back(), 50u);

  // The same rule guards RB_POST and RB_SEAL_ROWS; a wrapped epoch still counts as later.
  for (uint32_t i = 0; i < 32; ++i)
    deliver_tagged(rig, b, knet_msg_rb_post(b, sizeof b, kKnetMagic, kKey, 1, 0, 0xFFFFFFFFu, i, 0, 0));
  deliver_tagged(rig, b, knet_msg_rb_post(b, sizeof b, kKnetMagic, kKey, 1, 0, 0, 77, 0, 0));
  for (uint32_t i = 0; i < 33; ++i)
    deliver_tagged(rig, b, knet_msg_rb_seal_rows(b, sizeof b, kKnetMagic, kKey, 1, 0, 4, i, 0, nullptr, 0));
  drain(rig);
  EXPECT_EQ(knet_session_queue_drops(rig.s), 2u);  // the 33rd seal rows; the second drop prints nothing
  int posts = 0;
  uint32_t tip = 0;
  while (knet_pop_rb_post(rig.s, nullptr, &tip, nullptr, nullptr, nullptr)) posts++;
  EXPECT_EQ(posts, 32);
  EXPECT_EQ(tip, 77u);
}

TEST(KnetSessionQueues, ResolvedKeepsTheLatestTickPerSender) {
  KnetSessionConfig c = config(3, 0);
  Rig rig(c);
  uint8_t b[kKnetMsgMax];
  const struct {
    uint8_t sender;
    uint32_t tick;
  } arrivals[] = {{1, 100}, {1, 90}, {2, 5}, {2, 0x80000005u}, {0, 1}};  // sender 0 is the host itself
  for (const auto& a : arrivals)
    deliver_tagged(rig, b, knet_msg_rb_resolved(b, sizeof b, kKnetMagic, kKey, a.sender, a.tick));
  drain(rig);
  uint32_t tick = 0;
  ASSERT_EQ(knet_pop_rb_resolved(rig.s, &tick), 1);
  EXPECT_EQ(tick, 100u);
  EXPECT_EQ(knet_session_last_sender(rig.s), 1);
  ASSERT_EQ(knet_pop_rb_resolved(rig.s, &tick), 1);
  EXPECT_EQ(tick, 5u);  // 0x80000005 is not later than 5 in signed distance
  EXPECT_EQ(knet_pop_rb_resolved(rig.s, &tick), 0);
}

TEST(KnetSessionQueues, PopsNameTheSenderAndTheInputResetEmptiesEverything) {
  Rig rig(config(3, 0));
  uint8_t b[kKnetMsgMax];
  EXPECT_EQ(knet_session_last_sender(rig.s), -1);
  deliver_tagged(rig, b, knet_msg_rb_post(b, sizeof b, kKnetMagic, kKey, 2, 1, 3, 40, 0x11, 0x22));
  deliver_tagged(rig, b, knet_msg_rb_post(b, sizeof b, kKnetMagic, kKey, 2, 0, 3, 40, 0x33, 0x44));  // repeat: in place
  deliver_tagged(rig, b, knet_msg_rb_post(b, sizeof b, kKnetMagic, kKey, 1, 1, 3, 41, 0, 0), 5);  // stale generation
  deliver_tagged(rig, b, knet_msg_rb_post(b, sizeof b, kKnetMagic, kKey, 1, 1, 3, 42, 0, 0));
  {
    // Untagged, it reads as generation 0, which this session still has.
    const int n = knet_msg_rb_post(b, sizeof b, kKnetMagic, kKey, 1, 1, 3, 43, 0, 0);
    rig.deliver(b, n);
  }
  drain(rig);
  uint32_t epoch, tip, core, av;
  uint8_t flag;
  ASSERT_EQ(knet_pop_rb_post(rig.s, &epoch, &tip, &core, &av, &flag), 1);
  EXPECT_EQ(knet_session_last_sender(rig.s), 2);
  EXPECT_EQ(tip, 40u);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(core, 0x33u);
  EXPECT_EQ(av, 0x44u);
  ASSERT_EQ(knet_pop_rb_post(rig.s, &epoch, &tip, &core, &av, &flag), 1);
  EXPECT_EQ(tip, 42u);
  EXPECT_EQ(knet_session_last_sender(rig.s), 1);
  ASSERT_EQ(knet_pop_rb_post(rig.s, &epoch, &tip, &core, &av, &flag), 1);
  EXPECT_EQ(tip, 43u);
  EXPECT_EQ(knet_pop_rb_post(rig.s, &epoch, &tip, &core, &av, &flag), 0);

  // Digest reports keep the newest 256.
  for (uint32_t i = 0; i < 300; ++i)
    deliver_tagged(rig, b, knet_msg_digest_report(b, sizeof b, kKnetMagic, kKey, 1, i, i * 3));
  deliver_tagged(rig, b, knet_msg_build_rb_sync(b, sizeof b, kKnetMagic, kKey, 1, 0, 0, 0, 1, 1, 1, 1));
  deliver_tagged(rig, b, knet_msg_rb_resolved(b, sizeof b, kKnetMagic, kKey, 1, 1));
  drain(rig);
  uint32_t tick = 0, digest = 0;
  ASSERT_EQ(knet_pop_digest_report(rig.s, &tick, &digest), 1);
  EXPECT_EQ(tick, 44u);
  EXPECT_EQ(digest, 132u);
  knet_session_reset_inputs(rig.s);
  EXPECT_EQ(knet_session_last_sender(rig.s), -1);
  EXPECT_EQ(knet_pop_digest_report(rig.s, &tick, &digest), 0);
  EXPECT_EQ(knet_pop_rb_sync(rig.s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(knet_pop_rb_resolved(rig.s, &tick), 0);
}

TEST(KnetSessionQueues, SendsOnlyWhileRunningAndRoundTrip) {
  Net net({config(2, 0), config(2, 1)});
  KnetSealRow rows[25];
  for (int i = 0; i < 25; ++i)
    rows[i] = KnetSealRow{0, uint16_t(i), uint16_t(1000 + i), 1, 2, 3, uint8_t(i), uint8_t(0xF0 + i)};
  EXPECT_EQ(knet_send_rb_resolved(net[1], 1), -1);
  EXPECT_EQ(knet_send_digest_report(net[1], 1, 1), -1);
  EXPECT_EQ(knet_send_rb_seal_rows(net[1], 1, 2, 3, 1, 500, rows, 25), -1);
  net.poll(4);
  ASSERT_TRUE(knet_session_running(net[0]));
  ASSERT_TRUE(knet_session_running(net[1]));
  EXPECT_EQ(knet_send_rb_seal_rows(net[1], 9, 2, 3, 1, 500, rows, 25), 0);
  EXPECT_EQ(knet_send_rb_sync(net[1], 9, 12, 13, 14, 1, 5, 6), 0);
  EXPECT_EQ(knet_send_rb_baseline(net[1], 9, 100, 1, 1, 2, 3), 0);
  EXPECT_EQ(knet_send_digest_report(net[1], 77, 0xD16E57), 0);
  net.poll(3);  // the state digest rides in a batch, or goes on its own after a frame

  uint32_t epoch = 0, v0 = 0, v1 = 0, first_tick = 0;
  uint8_t seat = 0;
  KnetSealRow got[kKnetMaxSealRows];
  int count = 0;
  ASSERT_EQ(knet_pop_rb_seal_rows(net[0], &epoch, &v0, &v1, &seat, &first_tick, got, &count), 1);
  EXPECT_EQ(knet_session_last_sender(net[0]), 1);
  EXPECT_EQ(epoch, 9u);
  EXPECT_EQ(first_tick, 500u);
  ASSERT_EQ(count, 24);
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(got[i].tick, 500u + uint32_t(i));
    EXPECT_EQ(got[i].v1, 1000 + i);
    EXPECT_EQ(got[i].c3, i);
    EXPECT_EQ(got[i].d, uint8_t(0xF0 + i));
    EXPECT_EQ(got[i].c0, 1);
  }
  uint32_t tick = 0;
  uint8_t kind = 0, flags = 0;
  ASSERT_EQ(knet_pop_rb_sync(net[0], &epoch, &tick, &v0, &v1, &seat, &kind, &flags), 1);
  EXPECT_EQ(tick, 12u);
  EXPECT_EQ(kind, 5);
  uint32_t load = 0;
  ASSERT_EQ(knet_pop_rb_baseline(net[0], &epoch, &load, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(load, 100u);
  uint32_t digest = 0;
  ASSERT_EQ(knet_pop_digest_report(net[0], &tick, &digest), 1);
  EXPECT_EQ(digest, 0xD16E57u);
}

// ---- Ready checks ----

TEST(KnetSessionReady, StartRefusals) {
  Net net({config(3, 0), config(3, 1), config(3, 2)});
  EXPECT_EQ(knet_ready_start(net[0], 0, 0, 0, 0), -1);  // not running yet
  net.poll(4);
  ASSERT_TRUE(knet_session_running(net[0]));
  const struct {
    int who;
    uint8_t op;
    uint32_t size;
    int want;
  } cases[] = {
      {1, 0, 0, -1},        // a guest
      {0, 5, 0, -1},        // op 5 is a guest's
      {0, 7, 0, -1},        // unknown op
      {0, 0, 8388609, -1},  // above 8 MiB
      {0, 6, 8388608, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(knet_ready_start(net[c.who], c.op, 0, c.size, 0), c.want) << int(c.op) << " " << c.size;
  // An open check whose targets have not all answered refuses another.
  EXPECT_EQ(knet_ready_start(net[0], 0, 0, 0, 0), -1);
  // A target slot that is the own one leaves no target.
  knet_ready_clear(net[0]);
  knet_session_set_target_slot(net[0], 0);
  EXPECT_EQ(knet_ready_start(net[0], 0, 0, 0, 0), -1);
}

TEST(KnetSessionReady, HostCollectsAnswersAndReleasesEveryGuest) {
  Net net({config(3, 0), config(3, 1), config(3, 2)});
  net.poll(4);
  ASSERT_EQ(knet_ready_start(net[0], 0, 2, 4096, 0xABCD), 0);
  net.poll(1);
  int all = -1;
  EXPECT_EQ(knet_session_ready_state(net[0], &all), 0);
  KnetStats st;
  knet_session_stats(net[0], &st);
  EXPECT_EQ(st.check_targets, 0b110u);
  for (int g = 1; g <= 2; ++g) {
    uint8_t op = 9, slot = 9;
    uint32_t size = 0, value = 0;
    ASSERT_EQ(knet_ready_request_info(net[g], &op, &slot, &size, &value), 1) << g;
    EXPECT_EQ(op, 0);
    EXPECT_EQ(slot, 2);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(value, 0xABCDu);
  }
  EXPECT_EQ(knet_ready_answer(net[0], 1), -1);  // the host answers nothing
  ASSERT_EQ(knet_ready_answer(net[1], 1), 0);
  EXPECT_EQ(knet_ready_answer(net[1], 1), -1);  // nothing waits any more
  net.poll(2);
  EXPECT_EQ(knet_session_ready_state(net[0], &all), 0);
  int accepted = 0;
  EXPECT_EQ(knet_ready_slot_state(net[0], 1, &accepted), 1);
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(knet_ready_slot_state(net[0], 2, &accepted), 0);
  ASSERT_EQ(knet_ready_answer(net[2], 0), 0);
  net.poll(2);
  ASSERT_EQ(knet_session_ready_state(net[0], &all), 1);
  EXPECT_EQ(all, 0);  // slot 2 refused
  // Slot 2 is asked again and changes its mind: a refusal does not close a sized check.
  knet_session_send_go(net[0]);  // closes without a release
  EXPECT_EQ(knet_session_ready_state(net[0], &all), 0);
  ASSERT_EQ(knet_ready_start(net[0], 0, 2, 4096, 0xABCE), 0);
  net.poll(1);
  ASSERT_EQ(knet_ready_answer(net[1], 1), 0);
  ASSERT_EQ(knet_ready_answer(net[2], 1), 0);
  net.poll(2);
  ASSERT_EQ(knet_session_ready_state(net[0], &all), 1);
  EXPECT_EQ(all, 1);
  knet_session_send_go(net[0]);
  net.poll(2);
  // The guests stop repeating once released.
  const size_t sent = net.bus.sent.size();
  uint32_t answers = 0;
  net.poll(20);
  KnetAuthKey key;
  uint8_t secret[32];
  memset(secret, 'k', sizeof secret);
  knet_auth_key_derive(&key, secret, sizeof secret);
  for (size_t i = sent; i < net.bus.sent.size(); ++i) {
    const Bytes& d = net.bus.sent[i];
    KnetMsg m;
    const int inner = knet_msg_auth_open(d.data(), int(d.size()), &key);
    if (inner > 0 && knet_msg_decode(d.data(), inner, kKnetMagic, &m) == 0 &&
        m.type == KNET_MSG_READY_ANSWER)
      answers++;
  }
  EXPECT_EQ(answers, 0u);
  EXPECT_EQ(knet_ready_request_info(net[1], nullptr, nullptr, nullptr, nullptr), 0);
}

// A check may name the blob's SHA-256: every guest reads it beside size and value; a check
// without one names none.
TEST(KnetSessionReady, ACheckCarriesTheBlobsSha256) {
  Net net({config(3, 0), config(3, 1), config(3, 2)});
  net.poll(4);
  uint8_t sha[32];
  for (int i = 0; i < 32; ++i) sha[i] = uint8_t(0xA0 + i);
  ASSERT_EQ(knet_ready_start_sha(net[0], 2, 0, 0x40004, 0x1234, sha), 0);
  net.poll(1);
  for (int g = 1; g <= 2; ++g) {
    uint8_t got[32] = {};
    uint32_t size = 0, value = 0;
    ASSERT_EQ(knet_ready_request_info(net[g], nullptr, nullptr, &size, &value), 1) << g;
    EXPECT_EQ(size, 0x40004u);
    EXPECT_EQ(value, 0x1234u);
    ASSERT_EQ(knet_ready_request_sha(net[g], got), 1) << g;
    EXPECT_EQ(std::memcmp(got, sha, 32), 0) << g;
    ASSERT_EQ(knet_ready_answer(net[g], 1), 0);
  }
  net.poll(2);
  int all = 0;
  ASSERT_EQ(knet_session_ready_state(net[0], &all), 1);
  EXPECT_EQ(all, 1);
  knet_session_send_go(net[0]);
  net.poll(2);
  ASSERT_EQ(knet_ready_start(net[0], 0, 1, 64, 7), 0);
  net.poll(1);
  EXPECT_EQ(knet_ready_request_info(net[1], nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(knet_ready_request_sha(net[1], nullptr), 0);
}

TEST(KnetSessionReady, LateAcceptGetsGoAgainARefusalNothing) {
  Rig rig(config(2, 0));
  rig.start();
  ASSERT_TRUE(knet_session_running(rig.s));
  ASSERT_EQ(knet_ready_start(rig.s, 0, 1, 10, 5), 0);
  uint8_t b[kKnetMsgMax];
  // An answer to another question, from the host's own index or with a changed value counts nothing.
  rig.deliver(b, knet_msg_ready_answer(b, sizeof b, kKnetMagic, kKey, 1, 0, 1, 1, 10, 6, 1));
  rig.deliver(b, knet_msg_ready_answer(b, sizeof b, kKnetMagic, kKey, 0, 0, 1, 1, 10, 5, 1));
  rig.deliver(b, knet_msg_ready_answer(b, sizeof b, kKnetMagic, kKey, 1, 0, 1, 1, 10, 5, 2));  // another round
  knet_session_pump(rig.s);
  EXPECT_EQ(knet_session_ready_state(rig.s, nullptr), 0);
  // Unanswered, the request is repeated every 8 ms with the answered mask.
  const size_t asked = rig.sent_of(KNET_MSG_READY_REQUEST).size();
  g_now += 8;
  knet_session_poll(rig.s);
  EXPECT_EQ(rig.sent_of(KNET_MSG_READY_REQUEST).size(), asked + 1);
  rig.deliver(b, knet_msg_ready_answer(b, sizeof b, kKnetMagic, kKey, 1, 0, 1, 1, 10, 5, 1));
  knet_session_pump(rig.s);
  int all = 0;
  ASSERT_EQ(knet_session_ready_state(rig.s, &all), 1);
  EXPECT_EQ(all, 1);
  knet_session_send_go(rig.s);
  ASSERT_EQ(rig.sent_of(KNET_MSG_READY_GO).size(), 1u);
  rig.deliver(b, knet_msg_ready_answer(b, sizeof b, kKnetMagic, kKey, 1, 0, 1, 1, 10, 5, 1));
  knet_session_pump(rig.s);
  EXPECT_EQ(rig.sent_of(KNET_MSG_READY_GO).size(), 2u);
  rig.deliver(b, knet_msg_ready_answer(b, sizeof b, kKnetMagic, kKey, 1, 0, 1, 0, 10, 5, 1));
  knet_session_pump(rig.s);
  EXPECT_EQ(rig.sent_of(KNET_MSG_READY_GO).size(), 2u);
  const KnetMsg go = rig.sent_of(KNET_MSG_READY_GO).back();
  EXPECT_EQ(go.ready_size, 10u);
  EXPECT_EQ(go.ready_value, 5u);
}

TEST(KnetSessionReady, GuestRepeatsItsAnswerToARepeatedRequest) {
  Rig rig(config(2, 1));
  uint8_t b[kKnetMsgMax];
  rig.deliver(b, knet_msg_start(b, sizeof b, kKnetMagic, kKey, 0));
  knet_session_pump(rig.s);
  ASSERT_TRUE(knet_session_running(rig.s));
  const auto request = [&](uint8_t mask) {
    rig.deliver(b, knet_msg_ready_request(b, sizeof b, kKnetMagic, kKey, 0, 2, 0, mask, 0, 3, 1));
  };
  request(0);
  knet_session_pump(rig.s);
  ASSERT_EQ(knet_ready_request_info(rig.s, nullptr, nullptr, nullptr, nullptr), 1);
  ASSERT_EQ(knet_ready_answer(rig.s, 0), 0);
  for (int i = 0; i < 5; ++i) request(0);
  request(0b10);  // our answer already arrived: ignored
  knet_session_pump(rig.s);
  const auto answers = rig.sent_of(KNET_MSG_READY_ANSWER);
  ASSERT_EQ(answers.size(), 6u);
  for (const KnetMsg& m : answers) EXPECT_EQ(m.ready_accept, 0);
  EXPECT_EQ(knet_ready_request_info(rig.s, nullptr, nullptr, nullptr, nullptr), 0);

  // A sized accept of op 0 repeats every 50 ms until READY_GO for the same question.
  rig.deliver(b, knet_msg_ready_request(b, sizeof b, kKnetMagic, kKey, 0, 0, 0, 0, 64, 1, 2));
  knet_session_pump(rig.s);
  ASSERT_EQ(knet_ready_answer(rig.s, 1), 0);
  EXPECT_EQ(knet_session_advance(rig.s, 0), KNET_STATE_XFER);
  const size_t before = rig.sent_of(KNET_MSG_READY_ANSWER).size();
  for (int i = 0; i < 10; ++i) {
    g_now += 10;
    knet_session_poll(rig.s);
  }
  EXPECT_EQ(rig.sent_of(KNET_MSG_READY_ANSWER).size(), before + 2);
  rig.deliver(b, knet_msg_ready_go(b, sizeof b, kKnetMagic, kKey, 0, 0, 0, 64, 2, 2));  // other value
  knet_session_pump(rig.s);
  g_now += 60;
  knet_session_poll(rig.s);
  EXPECT_EQ(rig.sent_of(KNET_MSG_READY_ANSWER).size(), before + 3);
  rig.deliver(b, knet_msg_ready_go(b, sizeof b, kKnetMagic, kKey, 0, 0, 0, 64, 1, 2));
  knet_session_pump(rig.s);
  g_now += 60;
  knet_session_poll(rig.s);
  EXPECT_EQ(rig.sent_of(KNET_MSG_READY_ANSWER).size(), before + 3);
  EXPECT_NE(knet_session_advance(rig.s, 0), KNET_STATE_XFER);

  // A late copy of round 1 after round 2: stale, neither answered nor asked again.
  request(0);
  knet_session_pump(rig.s);
  EXPECT_EQ(rig.sent_of(KNET_MSG_READY_ANSWER).size(), before + 3);
  EXPECT_EQ(knet_ready_request_info(rig.s, nullptr, nullptr, nullptr, nullptr), 0);
  // A late copy of round 2 gets its answer again (accepting, as given).
  rig.deliver(b, knet_msg_ready_request(b, sizeof b, kKnetMagic, kKey, 0, 0, 0, 0, 64, 1, 2));
  knet_session_pump(rig.s);
  ASSERT_EQ(rig.sent_of(KNET_MSG_READY_ANSWER).size(), before + 4);
  EXPECT_EQ(rig.sent_of(KNET_MSG_READY_ANSWER).back().ready_accept, 1);
  EXPECT_EQ(rig.sent_of(KNET_MSG_READY_ANSWER).back().ready_round, 2u);
  EXPECT_EQ(knet_ready_request_info(rig.s, nullptr, nullptr, nullptr, nullptr), 0);
}

// Under 30 +/- 30 ms of simulated latency the host's request, repeated every 8 ms until answered,
// reaches the guest several times and out of order, also after the guest answered and after the
// host went on to its next check. The round number keeps each check one question: the guest's
// caller sees every check once, in order, and a late copy of an answered one gets its answer again.
TEST(KnetSessionReady, DelayedRepeatsUnderJitterAreOneQuestionEach) {
  setenv("KNET_SIM_LATENCY_MS", "30", 1);
  setenv("KNET_SIM_JITTER_MS", "30", 1);
  setenv("KNET_SIM_SEED", "7", 1);
  {
    Net net({config(2, 0), config(2, 1)});
    const auto step = [&] {
      g_now += 1;
      knet_session_poll(net[0]);
      knet_session_poll(net[1]);
    };
    for (int i = 0; i < 5000 && !(knet_session_running(net[0]) && knet_session_running(net[1])); ++i) step();
    ASSERT_TRUE(knet_session_running(net[0]) && knet_session_running(net[1]));
    constexpr uint32_t kChecks = 12;
    std::vector<uint32_t> seen;
    uint32_t started = 0, settled = 0;
    bool open = false;
    for (int i = 0; i < 60000 && settled < kChecks; ++i) {
      step();
      if (!open && started < kChecks) {
        ASSERT_EQ(knet_ready_start(net[0], 1, 1, 0, 100 + started), 0);
        ++started;
        open = true;
      } else if (open && knet_session_ready_state(net[0], nullptr)) {
        knet_session_send_go(net[0]);
        open = false;
        ++settled;
      }
      uint32_t value = 0;
      if (knet_ready_request_info(net[1], nullptr, nullptr, nullptr, &value)) {
        seen.push_back(value);
        ASSERT_EQ(knet_ready_answer(net[1], 1), 0);
      }
    }
    ASSERT_EQ(settled, kChecks);
    // The copies still on the way arrive and are answered, none asked again.
    for (int i = 0; i < 500; ++i) {
      step();
      uint32_t value = 0;
      if (knet_ready_request_info(net[1], nullptr, nullptr, nullptr, &value)) {
        seen.push_back(value);
        knet_ready_answer(net[1], 1);
      }
    }
    std::vector<uint32_t> want;
    for (uint32_t k = 0; k < kChecks; ++k) want.push_back(100 + k);
    EXPECT_EQ(seen, want);
    EXPECT_FALSE(knet_xfer_busy(net[1]));
  }
  unsetenv("KNET_SIM_LATENCY_MS");
  unsetenv("KNET_SIM_JITTER_MS");
  unsetenv("KNET_SIM_SEED");
}

// ---- Reliable transfers ----

namespace {
std::vector<uint8_t> random_blob(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1664525u + 1013904223u;
    b = uint8_t(seed >> 24);
  }
  return v;
}
}  // namespace

TEST(KnetSessionXfer, BeginRefusalsChunkSplitAndGuestIds) {
  Rig rig(config(2, 0));
  const std::vector<uint8_t> blob = random_blob(8388609, 1);
  EXPECT_EQ(knet_xfer_begin(rig.s, 0, 0, blob.data(), 10), -1);  // not running
  rig.start();
  const struct {
    uint8_t op;
    uint32_t size;
    const uint8_t* data;
    int want;
  } cases[] = {{0, 8388609, blob.data(), -1}, {0, 0, blob.data(), -1}, {0, 5, nullptr, -1},
               {5, 10, blob.data(), -1},      {7, 10, blob.data(), -1}, {0, 1121, blob.data(), 0},
               {0, 10, blob.data(), -1}};  // the last: another transfer is active
  for (const auto& c : cases)
    EXPECT_EQ(knet_xfer_begin(rig.s, c.op, 0, c.data, c.size), c.want) << int(c.op) << " " << c.size;
  const auto chunks = rig.sent_of(KNET_MSG_XFER_CHUNK);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].chunk_len, 1120);
  EXPECT_EQ(chunks[1].chunk_offset, 1120u);
  EXPECT_EQ(chunks[1].chunk_len, 1);
  EXPECT_EQ(rig.sent_of(KNET_MSG_XFER_HEAD).at(0).xfer_id, 1u);
  knet_xfer_release(rig.s, -1, 0);
  EXPECT_EQ(knet_xfer_begin(rig.s, 1, 0, blob.data(), 1120), 0);
  EXPECT_EQ(rig.sent_of(KNET_MSG_XFER_CHUNK).size(), 3u);  // one chunk more

  // A guest: op 0 is refused, op 5 goes to the host with a guest id.
  Rig guest(config(3, 2));
  uint8_t b[kKnetMsgMax];
  guest.deliver(b, knet_msg_start(b, sizeof b, kKnetMagic, kKey, 0));
  knet_session_pump(guest.s);
  EXPECT_EQ(knet_xfer_begin(guest.s, 0, 0, blob.data(), 10), -1);
  ASSERT_EQ(knet_xfer_begin(guest.s, 5, 0, blob.data(), 10), 0);
  EXPECT_EQ(knet_xfer_pending_mask(guest.s), 1u);
  const KnetMsg head = guest.sent_of(KNET_MSG_XFER_HEAD).at(0);
  EXPECT_EQ(head.xfer_id, 1u | (1u << 24) | (1u << 30));
}

TEST(KnetSessionXfer, ReceiverAcksTheGaplessCountDuplicatesAndOlderIds) {
  Rig rig(config(2, 1));  // a guest fed by hand from the host's index 0
  uint8_t b[kKnetMsgMax];
  rig.deliver(b, knet_msg_start(b, sizeof b, kKnetMagic, kKey, 0));
  knet_session_pump(rig.s);
  const std::vector<uint8_t> blob = random_blob(10 * 1120, 7);
  const uint32_t hash = knet_msg_fnv1a(blob.data(), blob.size());
  const auto head = [&](uint32_t id) {
    rig.deliver(b, knet_msg_xfer_head(b, sizeof b, kKnetMagic, kKey, 0, 0, 3, id, uint32_t(blob.size()), hash));
  };
  const auto chunk = [&](uint32_t id, int i, const uint8_t* data) {
    rig.deliver(b, knet_msg_xfer_chunk(b, sizeof b, kKnetMagic, kKey, 0, id, uint32_t(i) * 1120, data, 1120));
  };
  const auto last_ack = [&] { return rig.sent_of(KNET_MSG_XFER_ACK).back().xfer_acked; };
  head(5);
  knet_session_pump(rig.s);
  EXPECT_EQ(last_ack(), 0u);
  EXPECT_EQ(knet_session_advance(rig.s, 0), KNET_STATE_XFER);
  for (int i = 0; i < 10; ++i)
    if (i != 3) chunk(5, i, blob.data() + i * 1120);
  knet_session_pump(rig.s);
  for (const KnetMsg& m : rig.sent_of(KNET_MSG_XFER_ACK)) EXPECT_LE(m.xfer_acked, 3360u);
  EXPECT_EQ(last_ack(), 3360u);
  // Out-of-range chunks change nothing.
  rig.deliver(b, knet_msg_xfer_chunk(b, sizeof b, kKnetMagic, kKey, 0, 5, 11200, blob.data(), 1));
  rig.deliver(b, knet_msg_xfer_chunk(b, sizeof b, kKnetMagic, kKey, 0, 5, 11199, blob.data(), 2));
  knet_session_pump(rig.s);
  // A forged chunk 3 (sealed with the secret, wrong bytes): the hash fails, the receiver starts over.
  std::vector<uint8_t> wrong(1120, 0xEE);
  chunk(5, 3, wrong.data());
  knet_session_pump(rig.s);
  EXPECT_EQ(last_ack(), 0u);
  EXPECT_EQ(knet_xfer_take(rig.s, nullptr, nullptr, nullptr, nullptr), 0);
  // The next pass delivers.
  for (int i = 0; i < 10; ++i) chunk(5, i, blob.data() + i * 1120);
  knet_session_pump(rig.s);
  EXPECT_EQ(last_ack(), 11200u);
  uint8_t op = 9, arg = 0;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(knet_xfer_take(rig.s, &op, &arg, &data, &size), 1);
  EXPECT_EQ(op, 0);
  EXPECT_EQ(arg, 3);
  ASSERT_EQ(size, blob.size());
  EXPECT_EQ(memcmp(data, blob.data(), size), 0);
  knet_xfer_release_taken(rig.s, 0);
  EXPECT_EQ(knet_xfer_incoming_mask(rig.s), 0u);

  // A duplicate header after release is answered with the full size; an older id is ignored.
  const size_t acks = rig.sent_of(KNET_MSG_XFER_ACK).size();
  head(5);
  knet_session_pump(rig.s);
  ASSERT_EQ(rig.sent_of(KNET_MSG_XFER_ACK).size(), acks + 1);
  EXPECT_EQ(last_ack(), 11200u);
  head(4);
  head(5 + (1u << 30) - 1);  // older by the modular comparison
  knet_session_pump(rig.s);
  EXPECT_EQ(rig.sent_of(KNET_MSG_XFER_ACK).size(), acks + 1);
  EXPECT_EQ(knet_xfer_incoming_mask(rig.s), 0u);

  // Three failed hashes drop the transfer with a message and mark the slot.
  head(6);
  testing::internal::CaptureStderr();
  for (int pass = 0; pass < 3; ++pass) {
    for (int i = 0; i < 10; ++i) chunk(6, i, i == 3 ? wrong.data() : blob.data() + i * 1120);
    knet_session_pump(rig.s);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("knet_state: xfer_id=6 from slot 0 failed its hash 3 times — dropped"), std::string::npos) << err;
  EXPECT_EQ(knet_xfer_failed_mask(rig.s), 1u);
  EXPECT_EQ(knet_xfer_incoming_mask(rig.s), 0u);
  EXPECT_NE(knet_session_advance(rig.s, 0), KNET_STATE_XFER);
}

TEST(KnetSessionXfer, EightMebibytesReachThreeGuestsUnderLoss) {
  Net net({config(4, 0), config(4, 1), config(4, 2), config(4, 3)});
  net.bus.keep_sent = false;
  net.poll(4);
  ASSERT_TRUE(knet_session_running(net[3]));
  net.bus.loss_pct = 10;
  const std::vector<uint8_t> blob = random_blob(8u << 20, 99);
  testing::internal::CaptureStderr();
  ASSERT_EQ(knet_xfer_begin(net[0], 0, 1, blob.data(), uint32_t(blob.size())), 0);
  int rounds = 0;
  while (knet_xfer_pending_mask(net[0]) && rounds < 20000) {
    net.poll(1);
    rounds++;
  }
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(knet_xfer_pending_mask(net[0]), 0u) << rounds;
  for (int g = 1; g <= 3; ++g) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    int slot = -1;
    ASSERT_EQ(knet_xfer_take_slot(net[g], nullptr, nullptr, &data, &size, &slot), 1) << g;
    EXPECT_EQ(slot, 0);
    ASSERT_EQ(size, blob.size());
    EXPECT_EQ(memcmp(data, blob.data(), size), 0) << g;
  }
  const uint8_t* data = nullptr;
  int slot = -1;
  ASSERT_EQ(knet_xfer_take_slot(net[0], nullptr, nullptr, &data, nullptr, &slot), 1);
  EXPECT_EQ(slot, 0);
}

// The window and chunk budget a transfer starts with, read from its first progress line.
std::pair<unsigned, unsigned> begin_params(KnetSession* s, const std::vector<uint8_t>& blob) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(knet_xfer_begin(s, 0, 0, blob.data(), uint32_t(blob.size())), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  unsigned w = 0, c = 0;
  const size_t at = err.find("cwnd=");
  if (at != std::string::npos) sscanf(err.c_str() + at, "cwnd=%u chunks=%u", &w, &c);
  EXPECT_NE(err.find(" (ice)"), std::string::npos);
  return {w, c};
}

TEST(KnetSessionXfer, AnIceStallHalvesTheNextTransfersStart) {
  // The callback endpoint is how an ICE link is carried: windows adapt and stalls shrink them.
  Net net({config(2, 0), config(2, 1)});
  net.bus.keep_sent = false;
  net.poll(4);
  const std::vector<uint8_t> blob = random_blob(2u << 20, 5);
  const auto stall_and_drop = [&] {
    net.bus.loss_pct = 100;
    testing::internal::CaptureStderr();
    for (int r = 0; r < 12; ++r) net.poll(1);  // 120 ms without an acknowledgement
    testing::internal::GetCapturedStderr();
    net.bus.loss_pct = 0;
    knet_xfer_release(net[0], -1, 0);
    knet_xfer_release(net[1], -1, 0);
  };
  // Nothing remembered yet: the floor values.
  EXPECT_EQ(begin_params(net[0], blob), std::make_pair(32768u, 16u));
  stall_and_drop();
  EXPECT_EQ(begin_params(net[0], blob), std::make_pair(32768u, 16u));
  // A clean transfer grows the window; its end is remembered.
  testing::internal::CaptureStderr();
  for (int r = 0; r < 5000 && knet_xfer_pending_mask(net[0]); ++r) net.poll(1);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(knet_xfer_pending_mask(net[0]), 0u);
  knet_xfer_release(net[0], -1, 0);
  knet_xfer_release(net[1], -1, 0);
  const auto grown = begin_params(net[0], blob);
  EXPECT_GT(grown.first, 32768u);
  EXPECT_GT(grown.second, 16u);
  stall_and_drop();
  const auto after = begin_params(net[0], blob);
  EXPECT_EQ(after.first, std::max(32768u, grown.first / 2));
  EXPECT_EQ(after.second, std::max(16u, grown.second / 2));
}

// A steady two-player delay match over the bus, one clock millisecond per wait step and a frame
// time between played ticks: on a clean bus each machine sends an INPUTS batch and one digest a
// tick (in one datagram between these builds); with a lossy bus every tick is still released on both (a machine waiting to confirm a
// tick repeats its digest, and the repeat is answered), at a bounded count a tick.
TEST(KnetSession, ASteadyMatchSendsABatchAndADigestATickAndHealsLosses) {
  struct Case {
    int loss_pct;
    double most_per_tick;
  } cases[] = {{0, 3.0}, {10, 5.0}, {25, 6.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loss_pct);
    Net net({config(2, 0), config(2, 1)});
    net.bus.keep_sent = false;
    net.poll(3);
    ASSERT_TRUE(knet_session_running(net[0]) && knet_session_running(net[1]));
    net.bus.loss_pct = c.loss_pct;
    size_t sent_at_60 = 0;
    uint32_t counted = 0;
    net.bus.keep_sent = true;  // every datagram handed to the bus from here
    const uint32_t kTicks = 400;
    for (int step = 0; step < 200000 && (knet_session_tick(net[0]) < kTicks || knet_session_tick(net[1]) < kTicks);
         ++step) {
      bool played = false;
      for (int i = 0; i < 2; ++i) {
        KnetSession* s = net[i];
        knet_session_poll(s);
        if (knet_session_tick(s) < kTicks && knet_session_advance(s, knet_session_tick(s)) == KNET_OK) {
          knet_session_tick_next(s);
          played = true;
        }
      }
      if (!sent_at_60 && knet_session_tick(net[0]) >= 60 && knet_session_tick(net[1]) >= 60) {
        sent_at_60 = net.bus.sent.size();
        counted = std::min(knet_session_tick(net[0]), knet_session_tick(net[1]));
      }
      g_now += played ? 16 : 1;
    }
    ASSERT_EQ(knet_session_tick(net[0]), kTicks);
    ASSERT_EQ(knet_session_tick(net[1]), kTicks);
    EXPECT_EQ(net.peers[0]->in.ready.size(), kTicks);
    EXPECT_EQ(net.peers[1]->in.ready.size(), kTicks);
    const double per_tick = double(net.bus.sent.size() - sent_at_60) / 2.0 / double(kTicks - counted);
    EXPECT_LE(per_tick, c.most_per_tick);
    std::printf("loss %d %%: %.2f datagrams per played tick per machine\n", c.loss_pct, per_tick);

  }
}

namespace {

// Plays both machines of a two-slot bus to `ticks` the way the steady test above does; each played
// tick first hands `on_tick` the machine and its tick. Returns whether both got there.
template <class OnTick>
bool play_to(Net& net, uint32_t ticks, OnTick on_tick) {
  for (int step = 0; step < 200000 && (knet_session_tick(net[0]) < ticks || knet_session_tick(net[1]) < ticks);
       ++step) {
    bool played = false;
    for (int i = 0; i < 2; ++i) {
      KnetSession* s = net[i];
      knet_session_poll(s);
      const uint32_t t = knet_session_tick(s);
      if (t < ticks && knet_session_advance(s, t) == KNET_OK) {
        on_tick(i, t);
        knet_session_tick_next(s);
        played = true;
      }
    }
    g_now += played ? 16 : 1;
  }
  return knet_session_tick(net[0]) == ticks && knet_session_tick(net[1]) == ticks;
}

}  // namespace

// Between two builds that announce it, the input digests and the state digests ride in the batch
// (INPUTS_CARRY), one datagram a tick per machine; the first batches with an input lost, and the
// digests they carried, are healed by the later ones; with a build that announces nothing, only
// the older datagrams go, both ways, and the match plays alike.
// The host's HELLOs and JOINs lost until the START has put the guest in the match (they went
// out before the guest listened): the guest has heard nothing of what the host reads and follows,
// and would take it for an older build all match. The host's HELLOs after the START tell it.
TEST(KnetSession, AGuestStartedBeforeAnyHelloOfTheHostLearnsWhatTheHostReads) {
  Net net({config(2, 0), config(2, 1)});
  net.bus.drop_from = 0;
  net.bus.drop_types = {KNET_MSG_HELLO, KNET_MSG_JOIN};
  net.poll(3);
  ASSERT_TRUE(knet_session_running(net[0]) && knet_session_running(net[1]));
  EXPECT_EQ(knet_session_peer_features(net[1], 0) & kKnetRbDenseLoads, 0u);
  net.bus.drop_types.clear();
  net.poll(50);
  EXPECT_EQ(knet_session_peer_features(net[1], 0), kKnetFeatures);
  EXPECT_EQ(knet_session_peer_features(net[0], 1), kKnetFeatures);
}

TEST(KnetSession, InputsAndDigestsRideInOneDatagramOnlyToAPeerThatReadsIt) {
  struct Case {
    const char* name;
    std::vector<int> old_form;  // ports of a build without INPUTS_CARRY
    // Machine 1's first two batches with its input of tick 104 lost (with the digests they
    // carried): the next ones repeat it.
    bool cut;
  } cases[] = {{"both read it", {}, false}, {"the first batches of a tick lost", {}, true},
               {"an older peer", {1}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool carry = c.old_form.empty();
    Net net({config(2, 0), config(2, 1)}, c.old_form);
    net.bus.keep_sent = false;
    net.poll(3);
    ASSERT_TRUE(knet_session_running(net[0]) && knet_session_running(net[1]));
    // What each machine learnt the other reads and follows: everything, or nothing from the older one.
    EXPECT_EQ(knet_session_peer_features(net[0], 1), carry ? kKnetFeatures : 0u);
    EXPECT_EQ(knet_session_peer_features(net[1], 0), carry ? kKnetFeatures : 0u);
    net.bus.keep_sent = true;
    const uint32_t kTicks = 300;
    std::vector<uint32_t> reports_sent;  // machine 0's state digests, as a rollback match sends one a tick
    std::vector<std::pair<uint32_t, uint32_t>> reports_got;
    const auto take_reports = [&] {
      uint32_t tick = 0, digest = 0;
      while (knet_pop_digest_report(net[1], &tick, &digest)) {
        EXPECT_EQ(knet_session_last_sender(net[1]), 0);
        reports_got.push_back({tick, digest});
      }
    };
    ASSERT_TRUE(play_to(net, kTicks, [&](int i, uint32_t t) {
      if (i == 1) take_reports();
      if (i == 0) {
        EXPECT_EQ(knet_send_digest_report(net[0], t, 0xD0000000u | t), 0);
        reports_sent.push_back(t);
      }
      if (i == 1 && t == 90 && c.cut) {
        net.bus.cut_from = 1;
        net.bus.cut_tick = 104;
      }
    })) << knet_session_tick(net[0]) << " " << knet_session_tick(net[1]);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(net.peers[size_t(i)]->in.ready.size(), kTicks) << i;
      EXPECT_EQ(knet_session_mismatch(net[i], nullptr, nullptr, nullptr), 0) << i;
    }
    net.poll(3);  // the last state digests go out
    // Machine 1 took every state digest of machine 0, in order, named as machine 0's.
    take_reports();
    ASSERT_EQ(reports_got.size(), reports_sent.size());
    for (size_t k = 0; k < reports_got.size(); ++k) {
      EXPECT_EQ(reports_got[k].first, reports_sent[k]);
      EXPECT_EQ(reports_got[k].second, 0xD0000000u | reports_sent[k]);
    }

    // What went over the bus once both ran.
    int by_type[32] = {}, carried_digests = 0, carried_reports = 0, lost = 0, healed = 0;
    for (const Bytes& d : net.bus.sent) {
      KnetMsg m;
      ASSERT_TRUE(open_sent(d, &m));
      by_type[m.type & 31]++;
      if (m.type != KNET_MSG_INPUTS_CARRY) continue;
      carried_digests += m.digest_count;
      carried_reports += m.report_count;
      // Machine 1's batches with its input of tick 104: the first two lost, the later two arrive.
      if (m.sender == 1 && m.entries[0].tick <= 104 && m.entries[m.entry_count - 1].tick >= 104)
        (m.entries[m.entry_count - 1].tick < 106 ? lost : healed)++;
    }
    const double per_tick = double(net.bus.sent.size()) / 2.0 / double(kTicks);
    if (carry) {
      EXPECT_EQ(by_type[KNET_MSG_INPUTS] + by_type[KNET_MSG_INPUT_DIGEST] + by_type[KNET_MSG_DIGEST_REPORT], 0);
      EXPECT_GE(carried_digests, int(2 * kTicks));  // each machine's digest of every tick
      EXPECT_EQ(carried_reports, int(kTicks));
      EXPECT_LE(per_tick, c.cut ? 1.2 : 1.05);
      if (c.cut) {
        EXPECT_EQ(lost, 2);
        EXPECT_GE(healed, 2);
      }
    } else {
      EXPECT_EQ(by_type[KNET_MSG_INPUTS_CARRY], 0);
      EXPECT_EQ(net.bus.refused_by_old, 0);
      EXPECT_GT(by_type[KNET_MSG_INPUTS], 0);
      EXPECT_GE(by_type[KNET_MSG_INPUT_DIGEST], int(2 * kTicks));
      EXPECT_EQ(by_type[KNET_MSG_DIGEST_REPORT], int(kTicks));
    }
    std::printf("%s: %.2f datagrams per played tick per machine\n", c.name, per_tick);
  }
}
