// A peer session over ICE links it opens or adopts: real agents on 127.0.0.1, signals carried in
// the process, a TURN relay (Debian's coturn) on loopback for the relay fallback. The fallback's
// time limits are driven by the session's clock, which these tests set; the agents run in real
// time. A public-looking remote candidate is only ever offered inside a network namespace of the
// test's own (it skips where none can be made).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "net/ice_link.h"
#include "net/ice_link_internal.h"
#include "net/knet_session.h"
#include "net/knet_socket.h"
#include "net/turn_server.h"

namespace {

constexpr uint64_t kConnectMs = 15000;
constexpr const char* kNetnsMark = "KNET_TEST_IN_NETNS";

// One side's signals: what it emitted, and how far they were carried to the other side.
struct Outbox {
  std::vector<KnetIceSignal> out;
  size_t sent = 0;
};

// The user record of a session under test: its signals and its clock.
struct Box {
  Outbox sig;
  bool fake_clock = false;
  uint64_t now = 1000;
};

void local_input(uint32_t, KnetInputRecord* r, void*) { r->len = 2; }
void tick_ready(uint32_t, const KnetInputRecord*, int, void*) {}
uint64_t box_clock(void* user) {
  auto* b = static_cast<Box*>(user);
  return b->fake_clock ? b->now : knet_now_ms();
}
void box_signal(const KnetIceSignal* sig, void* user) { static_cast<Box*>(user)->sig.out.push_back(*sig); }
void outbox_sink(const KnetIceSignal* sig, void* user) { static_cast<Outbox*>(user)->out.push_back(*sig); }

KnetSessionConfig session_config(uint8_t slots, uint8_t local) {
  KnetSessionConfig c{};
  c.slot_count = slots;
  c.local_slot = local;
  c.delay = 3;
  c.redundancy = 3;
  c.key = 0x1CE;
  c.magic = kKnetMagic;
  memset(c.secret, 0x42, sizeof c.secret);
  c.secret_set = 1;
  return c;
}

KnetSession* make_session(uint8_t slots, uint8_t local, Box* box) {
  const KnetSessionConfig c = session_config(slots, local);
  const KnetSessionCallbacks cb{local_input, tick_ready, box_clock, box_signal, box};
  return knet_session_create(&c, &cb);
}

KNetIceConfig loopback(bool controlling) {
  KNetIceConfig c{};
  c.bind_address = "127.0.0.1";
  c.controlling = controlling;
  return c;
}

KNetIceConfig with_turn(bool controlling, uint16_t turn_port) {
  KNetIceConfig c = loopback(controlling);
  c.turn_host = "127.0.0.1";
  c.turn_port = turn_port;
  c.turn_user = "knet";
  c.turn_pass = "relaypass";
  return c;
}

KnetIceSignal to_remote(KnetIceSignal s) {
  if (s.kind == KNET_ICE_LOCAL_DESCRIPTION) s.kind = KNET_ICE_REMOTE_DESCRIPTION;
  else if (s.kind == KNET_ICE_LOCAL_CANDIDATE) s.kind = KNET_ICE_REMOTE_CANDIDATE;
  return s;
}

// Carries what `from` emitted since the last call through `deliver`; `keep` may change or drop it.
void carry(Outbox& from, const std::function<void(const KnetIceSignal&)>& deliver,
           const std::function<bool(KnetIceSignal&)>& keep = nullptr) {
  while (from.sent < from.out.size()) {
    KnetIceSignal s = to_remote(from.out[from.sent++]);
    if (!keep || keep(s)) deliver(s);
  }
}

// A description without its candidate lines, so that nothing but what the test offers connects.
void strip_candidates(KnetIceSignal& s) {
  std::string in(s.text), out;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t nl = in.find('\n', pos);
    if (nl == std::string::npos) nl = in.size();
    const std::string line = in.substr(pos, nl - pos);
    if (line.find("candidate:") == std::string::npos) out += line + "\n";
    pos = nl + 1;
  }
  knet_copy_text(s.text, sizeof s.text, out.c_str());
}

// A candidate line for `ip:port` that the agent will check but never hear from.
KnetIceSignal remote_candidate(const char* ip, uint16_t port) {
  KnetIceSignal s{};
  s.kind = KNET_ICE_REMOTE_CANDIDATE;
  s.peer = 255;
  snprintf(s.text, sizeof s.text, "candidate:9 1 UDP 2013266431 %s %u typ host", ip, unsigned(port));
  return s;
}

// A UDP port on 127.0.0.1 that swallows what it gets (never read).
struct DeadPort {
  int fd = -1;
  uint16_t port = 0;
  DeadPort() {
    fd = knet_udp_socket();
    sockaddr_in sa;
    knet_resolve_ipv4("127.0.0.1", 0, &sa);
    knet_bind(fd, &sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~DeadPort() { knet_socket_close(&fd); }
};

std::string path_kind(KnetIceLink* l) {
  char kind[16];
  knet_ice_path_info(l, kind, sizeof kind, nullptr, 0, nullptr, 0);
  return kind;
}

// Polls until `done` holds or the time runs out; the agents run in real time.
bool poll_until(const std::function<void()>& step, const std::function<bool()>& done,
                uint64_t budget_ms = kConnectMs) {
  for (const uint64_t end = knet_now_ms() + budget_ms; knet_now_ms() < end;) {
    step();
    if (done()) return true;
    knet_sleep_us(2000);
  }
  return false;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(KnetSessionIce, FallbackLimitsFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* value;
    int enabled;
    uint64_t stall, early, dead;
  };
  const Case cases[] = {
      {nullptr, nullptr, 1, 5000, 2500, 6000},
      {"KNET_ICE_RELAY_FALLBACK_MS", "1000", 1, 5000, 2500, 6000},  // below its range
      {"KNET_ICE_RELAY_FALLBACK_MS", "60000", 1, 60000, 2500, 6000},
      {"KNET_ICE_RELAY_FALLBACK_MS", "2000", 1, 2000, 2000, 6000},  // early never beyond the stall
      {"KNET_ICE_RELAY_FALLBACK_MS", "", 1, 5000, 2500, 6000},
      {"KNET_ICE_RELAY_FALLBACK_MS", "3000ms", 1, 5000, 2500, 6000},
      {"KNET_ICE_RELAY_PRIVATE_MS", "1000", 1, 5000, 1000, 6000},
      {"KNET_ICE_RELAY_PRIVATE_MS", "30001", 1, 5000, 2500, 6000},
      {"KNET_ICE_RELAY_PRIVATE_MS", "9000", 1, 5000, 5000, 6000},
      {"KNET_ICE_RELAY_DEAD_MS", "1999", 1, 5000, 2500, 6000},
      {"KNET_ICE_RELAY_DEAD_MS", "30000", 1, 5000, 2500, 30000},
      {"KNET_ICE_NO_RELAY_FALLBACK", "1", 0, 5000, 2500, 6000},
      {"KNET_ICE_NO_RELAY_FALLBACK", "yes", 0, 5000, 2500, 6000},
      {"KNET_ICE_NO_RELAY_FALLBACK", "0", 1, 5000, 2500, 6000},
      {"KNET_ICE_NO_RELAY_FALLBACK", "0x1", 1, 5000, 2500, 6000},
  };
  ScopedEnv a("KNET_ICE_RELAY_FALLBACK_MS", nullptr), b("KNET_ICE_RELAY_PRIVATE_MS", nullptr),
      c("KNET_ICE_RELAY_DEAD_MS", nullptr), d("KNET_ICE_NO_RELAY_FALLBACK", nullptr);
  for (const Case& k : cases) {
    ScopedEnv set(k.name ? k.name : "KNET_ICE_RELAY_DEAD_MS", k.name ? k.value : nullptr);
    KnetIceFallbackLimits lim{};
    knet_ice_fallback_limits(&lim);
    const std::string what = std::string(k.name ? k.name : "(none)") + "=" + (k.value ? k.value : "");
    EXPECT_EQ(lim.enabled, k.enabled) << what;
    EXPECT_EQ(lim.stall_ms, k.stall) << what;
    EXPECT_EQ(lim.early_ms, k.early) << what;
    EXPECT_EQ(lim.dead_ms, k.dead) << what;
  }
}

TEST(KnetSessionIce, RefusedOpensAndAdoptionsLeaveNoLinks) {
  Box box;
  KnetSession* s = make_session(4, 0, &box);
  ASSERT_TRUE(s);
  const KNetIceConfig cfg = loopback(true);
  for (uint32_t mask : {0x00u, 0x01u, 0x03u, 0x100u, 0x102u})
    EXPECT_EQ(knet_session_open_ice_hub(s, &cfg, mask), -1) << mask;
  EXPECT_EQ(knet_session_open_ice_hub(s, nullptr, 0x02), -1);
  EXPECT_EQ(knet_session_open_ice(s, nullptr), -1);
  EXPECT_EQ(knet_session_ice_state(s), 0);
  EXPECT_EQ(knet_session_hub_mask(s), 0u);

  KnetIceSignal sig{};
  sig.kind = KNET_ICE_GATHERING_DONE;
  EXPECT_EQ(knet_session_signal(s, &sig), -1);
  for (int slot : {0, 1, 7, 8}) EXPECT_EQ(knet_session_signal_slot(s, slot, &sig), -1) << slot;

  // A link that is not completed is not adopted, and stays the caller's.
  Outbox ob;
  KNetIceConfig lc = loopback(false);
  KnetIceLink* fresh = knet_ice_create(&lc, outbox_sink, &ob);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(knet_session_adopt_ice_link(s, fresh), -1);
  EXPECT_EQ(knet_ice_adopt_host(s, nullptr), -1);
  const KnetIceHubPair bad_slot[] = {{0, fresh}}, bad_state[] = {{1, fresh}};
  EXPECT_EQ(knet_session_adopt_ice_hub(s, bad_slot, 1), -1);
  EXPECT_EQ(knet_session_adopt_ice_hub(s, bad_state, 1), -1);
  EXPECT_EQ(knet_session_adopt_ice_hub(s, bad_state, 0), -1);
  EXPECT_EQ(knet_session_adopt_ice_hub(s, bad_state, 8), -1);
  EXPECT_EQ(knet_session_ice_link(s, 1), nullptr);
  knet_ice_destroy(fresh);  // still ours

  // A hub that opens hands its signals out with the slot of their link.
  ASSERT_EQ(knet_session_open_ice_hub(s, &cfg, 0x0A), 0);
  EXPECT_EQ(knet_session_hub_mask(s), 0x0Au);
  EXPECT_EQ(knet_session_state(s), 0);
  EXPECT_TRUE(knet_session_ice_link(s, 1) && knet_session_ice_link(s, 3));
  ASSERT_FALSE(box.sig.out.empty());
  for (const KnetIceSignal& e : box.sig.out) EXPECT_TRUE(e.peer == 1 || e.peer == 3) << int(e.peer);
  EXPECT_EQ(knet_session_signal_slot(s, 2, &sig), -1);
  EXPECT_EQ(knet_session_signal(s, &sig), -1);  // no single link on a hub
  knet_session_free(s);
}

// Waits until a fresh link is gathering and its agent has gone quiet (it has no peer).
void settle(KnetSession* s) {
  poll_until([&] { knet_session_poll(s); },
             [&] { return knet_ice_state(knet_session_ice_link(s, 0)) == KNET_ICE_GATHERING; }, 3000);
  knet_sleep_us(100000);
  knet_session_poll(s);
}

// The failed-link rule without a relay server behind it: the restart itself only needs one
// configured, and the environment switch stops it.
TEST(KnetSessionIce, AFailedLinkRestartsInRelayOnlyOperationUnlessSwitchedOff) {
  DeadPort nobody;
  Box box;
  box.fake_clock = true;
  KnetSession* s = make_session(2, 1, &box);
  ASSERT_TRUE(s);
  const KNetIceConfig plain = loopback(true);
  ASSERT_EQ(knet_session_open_ice(s, &plain), 0);
  settle(s);
  knet_ice_on_state(knet_session_ice_link(s, 0), KNET_ICE_FAILED);
  box.now += 100000;
  knet_session_poll(s);
  EXPECT_EQ(knet_ice_fallback_done(knet_session_ice_link(s, 0)), 0);  // no TURN server: stays failed
  EXPECT_EQ(knet_session_ice_state(s), KNET_ICE_FAILED);

  const KNetIceConfig relayed = with_turn(true, nobody.port);
  ASSERT_EQ(knet_session_open_ice(s, &relayed), 0);
  KnetIceLink* l = knet_session_ice_link(s, 0);
  settle(s);
  knet_ice_on_state(l, KNET_ICE_FAILED);
  {
    ScopedEnv off("KNET_ICE_NO_RELAY_FALLBACK", "1");
    knet_session_poll(s);
    EXPECT_EQ(knet_ice_fallback_done(l), 0);
  }
  const size_t before = box.sig.out.size();
  knet_session_poll(s);
  EXPECT_EQ(knet_ice_fallback_done(l), 1);
  EXPECT_EQ(knet_ice_force_relay_on(l), 1);
  EXPECT_EQ(knet_session_ice_link(s, 0), l);  // the same link, restarted
  EXPECT_EQ(knet_session_state(s), 0);
  ASSERT_GT(box.sig.out.size(), before);  // the controlling side describes itself again
  EXPECT_EQ(box.sig.out[before].kind, KNET_ICE_LOCAL_DESCRIPTION);
  knet_session_free(s);
}

// A bare link standing in for a guest of the hub.
struct GuestLink {
  Outbox sig;
  KnetIceLink* link = nullptr;
};

TEST(KnetSessionIce, AHubReachesStateOneOnlyWhenEveryLinkCompletes) {
  Box box;
  KnetSession* host = make_session(4, 0, &box);
  ASSERT_TRUE(host);
  const KNetIceConfig hc = loopback(true);
  ASSERT_EQ(knet_session_open_ice_hub(host, &hc, 0x0E), 0);
  GuestLink g[4];
  const KNetIceConfig gc = loopback(false);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(g[i].link = knet_ice_create(&gc, outbox_sink, &g[i].sig));
  int held = 3;  // the guest whose signals wait
  std::vector<KnetIceSignal> waiting[4];
  auto step = [&] {
    knet_session_poll(host);
    // The hub's signals name the slot they are for.
    carry(box.sig, [&](const KnetIceSignal& s) {
      ASSERT_TRUE(s.peer >= 1 && s.peer <= 3) << int(s.peer);
      waiting[s.peer].push_back(s);
    });
    for (int i = 1; i <= 3; ++i) {
      if (i == held) continue;
      for (const KnetIceSignal& s : waiting[i]) knet_ice_signal_in(g[i].link, &s);
      waiting[i].clear();
      knet_ice_pump(g[i].link);
      carry(g[i].sig, [&](const KnetIceSignal& s) { EXPECT_EQ(knet_session_signal_slot(host, i, &s), 0); });
    }
  };
  ASSERT_TRUE(poll_until(step, [&] {
    return knet_ice_state(knet_session_ice_link(host, 1)) == KNET_ICE_COMPLETED &&
           knet_ice_state(knet_session_ice_link(host, 2)) == KNET_ICE_COMPLETED;
  }));
  for (int i = 0; i < 50; ++i) step();
  EXPECT_EQ(knet_session_state(host), 0);
  EXPECT_LT(knet_session_ice_state(host), KNET_ICE_COMPLETED);
  EXPECT_EQ(knet_ice_signalling_closed(knet_session_ice_link(host, 1)), 1);
  EXPECT_EQ(knet_ice_signalling_closed(knet_session_ice_link(host, 3)), 0);

  held = 0;
  ASSERT_TRUE(poll_until(step, [&] { return knet_session_state(host) >= 1; }))
      << knet_ice_state_name(knet_session_ice_state(host));
  EXPECT_EQ(knet_session_ice_state(host), KNET_ICE_COMPLETED);
  KnetStats st;
  knet_session_stats(host, &st);
  EXPECT_EQ(st.link_state, uint32_t(KNET_ICE_COMPLETED));
  EXPECT_STREQ(st.path, "host");
  knet_session_free(host);
  for (int i = 1; i <= 3; ++i) knet_ice_destroy(g[i].link);
}

// Two completed pairs of links, as a lobby would hand them over: the host adopts one end of each as
// its hub, each guest the other, and the match runs and moves a blob over them.
TEST(KnetSessionIce, AdoptedLinksCarryAMatchAndATransfer) {
  Outbox hub_sig[3], guest_sig[3];
  KnetIceLink* hub_end[3] = {};
  KnetIceLink* guest_end[3] = {};
  const KNetIceConfig hc = loopback(true), gc = loopback(false);
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(hub_end[i] = knet_ice_create(&hc, outbox_sink, &hub_sig[i]));
    ASSERT_TRUE(guest_end[i] = knet_ice_create(&gc, outbox_sink, &guest_sig[i]));
    ASSERT_EQ(knet_ice_start(hub_end[i]), 0);
    ASSERT_EQ(knet_ice_start(guest_end[i]), 0);
  }
  ASSERT_TRUE(poll_until(
      [&] {
        for (int i = 1; i <= 2; ++i) {
          knet_ice_pump(hub_end[i]);
          knet_ice_pump(guest_end[i]);
          carry(hub_sig[i], [&](const KnetIceSignal& s) { knet_ice_signal_in(guest_end[i], &s); });
          carry(guest_sig[i], [&](const KnetIceSignal& s) { knet_ice_signal_in(hub_end[i], &s); });
        }
      },
      [&] {
        for (int i = 1; i <= 2; ++i)
          if (knet_ice_state(hub_end[i]) != KNET_ICE_COMPLETED || knet_ice_state(guest_end[i]) != KNET_ICE_COMPLETED)
            return false;
        return true;
      }));

  Box hb, gb[3];
  KnetSession* host = make_session(3, 0, &hb);
  KnetSession* guest[3] = {nullptr, make_session(3, 1, &gb[1]), make_session(3, 2, &gb[2])};
  ASSERT_TRUE(host && guest[1] && guest[2]);
  const KnetIceHubPair dup[] = {{1, hub_end[1]}, {1, hub_end[2]}};
  EXPECT_EQ(knet_ice_adopt_hub(host, dup, 2), -1);
  const KnetIceHubPair pairs[] = {{2, hub_end[2]}, {1, hub_end[1]}};
  ASSERT_EQ(knet_ice_adopt_hub(host, pairs, 2), 0);
  EXPECT_EQ(knet_session_hub_mask(host), 0x06u);
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(knet_ice_adopt_host(guest[i], guest_end[i]), 0);
    EXPECT_EQ(knet_ice_signalling_closed(guest_end[i]), 1);
  }
  EXPECT_EQ(knet_ice_signalling_closed(hub_end[1]), 1);
  KnetSession* all[] = {host, guest[1], guest[2]};
  ASSERT_TRUE(poll_until([&] { for (KnetSession* x : all) knet_ice_fallback_step(x); },
                         [&] {
                           for (KnetSession* x : all)
                             if (!knet_session_running(x)) return false;
                           return true;
                         }));

  // A round over the links, in the rollback layer's names: every guest is asked, answers, and
  // the host releases them.
  ASSERT_EQ(knet_xfer_start(host, 3, 0, 300000, 0xC0FFEE), 0);
  EXPECT_EQ(knet_xfer_start(guest[1], 3, 0, 300000, 0xC0FFEE), -1);
  int answered = 0;
  ASSERT_TRUE(poll_until(
      [&] {
        for (KnetSession* x : all) knet_session_poll(x);
        for (int i = 1; i <= 2; ++i) {
          uint8_t op = 0, slot = 9;
          uint32_t size = 0, hash = 0;
          if (!knet_xfer_pending_request(guest[i], &op, &size, &hash, &slot)) continue;
          EXPECT_EQ(op, 3);
          EXPECT_EQ(slot, 0);
          EXPECT_EQ(size, 300000u);
          EXPECT_EQ(hash, 0xC0FFEEu);
          EXPECT_EQ(knet_xfer_answer(guest[i], 1), 0);
          answered++;
        }
      },
      [&] { return knet_session_ready_state(host, nullptr) == 1; }));
  EXPECT_EQ(answered, 2);
  int all_matched = 0;
  EXPECT_EQ(knet_session_ready_state(host, &all_matched), 1);
  EXPECT_EQ(all_matched, 1);
  knet_session_send_go(host);
  ASSERT_TRUE(poll_until([&] { for (KnetSession* x : all) knet_session_poll(x); },
                         [&] { return !knet_xfer_busy(guest[1]) && !knet_xfer_busy(guest[2]); }));

  std::vector<uint8_t> blob(300000);
  std::mt19937 rng(7);
  for (uint8_t& b : blob) b = uint8_t(rng());
  ASSERT_EQ(knet_xfer_begin(host, 0, 4, blob.data(), uint32_t(blob.size())), 0);
  ASSERT_TRUE(poll_until([&] { for (KnetSession* x : all) knet_session_poll(x); },
                         [&] { return knet_xfer_pending_mask(host) == 0; }, 20000));
  for (int i = 1; i <= 2; ++i) {
    uint8_t op = 9, arg = 0;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(knet_xfer_take(guest[i], &op, &arg, &data, &size), 1) << i;
    EXPECT_EQ(op, 0);
    EXPECT_EQ(arg, 4);
    ASSERT_EQ(size, blob.size());
    EXPECT_EQ(memcmp(data, blob.data(), size), 0);
  }
  KnetStats st;
  knet_session_stats(guest[1], &st);
  EXPECT_STREQ(st.path, "host");
  EXPECT_EQ(st.link_state, uint32_t(KNET_ICE_COMPLETED));
  for (KnetSession* x : all) knet_session_free(x);  // the links went with them
}

// A guest session's link that is kept connecting: its peer's own candidates are withheld, and the
// only remote candidate it learns is `ip`:`port`, which never answers. Once the session restarts
// the link in relay-only operation everything flows, and the pair meets through the relay.
struct StalledGuest {
  Box box;
  KnetSession* s = nullptr;
  Outbox peer_sig;
  KnetIceLink* peer = nullptr;
  bool restarted = false;

  bool open(uint16_t turn_port, const char* ip, uint16_t port) {
    box.fake_clock = true;
    s = make_session(2, 1, &box);
    const KNetIceConfig sc = with_turn(true, turn_port), pc = with_turn(false, turn_port);
    peer = knet_ice_create(&pc, outbox_sink, &peer_sig);
    if (!s || !peer || knet_session_open_ice(s, &sc) != 0 || knet_ice_start(peer) != 0) return false;
    // Descriptions without candidates, then the one remote candidate of the test's choice.
    bool offered = false;
    return poll_until(
        [&] {
          step();
          if (!offered && knet_ice_state(peer) >= KNET_ICE_GATHERING && peer_sig.sent > 0) {
            const KnetIceSignal c = remote_candidate(ip, port);
            offered = knet_session_signal(s, &c) == 0;
          }
        },
        [&] { return offered && knet_ice_state(knet_session_ice_link(s, 0)) >= KNET_ICE_GATHERING; }, 5000);
  }
  void step() {
    knet_session_poll(s);
    KnetIceLink* l = knet_session_ice_link(s, 0);
    restarted = restarted || knet_ice_force_relay_on(l);
    knet_ice_pump(peer);
    auto keep = [&](KnetIceSignal& sig) {
      if (restarted) return true;
      if (sig.kind != KNET_ICE_REMOTE_DESCRIPTION) return false;
      strip_candidates(sig);
      return true;
    };
    carry(box.sig, [&](const KnetIceSignal& sig) { knet_ice_signal_in(peer, &sig); }, keep);
    carry(peer_sig, [&](const KnetIceSignal& sig) { knet_session_signal(s, &sig); }, keep);
  }
  // Polls once at `ms` after the link's start (the session clock); true when it restarted then.
  bool restarts_at(uint64_t ms) {
    box.now = 1000 + ms;
    step();
    return restarted;
  }
  ~StalledGuest() {
    knet_session_free(s);
    knet_ice_destroy(peer);
  }
};

void expect_relayed_completion(StalledGuest& g) {
  EXPECT_EQ(knet_session_state(g.s), 0);
  ASSERT_TRUE(poll_until([&] { g.step(); },
                         [&] { return knet_session_ice_state(g.s) == KNET_ICE_COMPLETED && knet_session_state(g.s) >= 1; }))
      << knet_ice_state_name(knet_session_ice_state(g.s));
  EXPECT_EQ(path_kind(knet_session_ice_link(g.s, 0)), "relay");
  EXPECT_EQ(knet_ice_force_relay_on(g.peer), 1);  // the peer took the restart as its own
}

TEST(KnetSessionIce, PrivateOnlyRemotesRestartThroughTheRelayAtTheEarlyLimit) {
  TurnServer turn;
  std::string why;
  if (!TurnServer::installed(why)) GTEST_SKIP() << why;
  ASSERT_TRUE(turn.start(why)) << why;
  DeadPort dead;
  StalledGuest g;
  ASSERT_TRUE(g.open(turn.port(), "127.0.0.1", dead.port));
  EXPECT_EQ(knet_ice_remotes_private_only(knet_session_ice_link(g.s, 0)), 1);
  EXPECT_FALSE(g.restarts_at(2499));
  EXPECT_LE(knet_session_ice_state(g.s), KNET_ICE_CONNECTING);
  EXPECT_TRUE(g.restarts_at(2500));
  expect_relayed_completion(g);
}

// The stall limit read from the environment is 5000 ms for an out-of-range 1000; with the early
// limit raised to it, private remotes wait that long too.
TEST(KnetSessionIce, AnOutOfRangeStallLimitReadsAsTheDefault) {
  TurnServer turn;
  std::string why;
  if (!TurnServer::installed(why)) GTEST_SKIP() << why;
  ASSERT_TRUE(turn.start(why)) << why;
  ScopedEnv stall("KNET_ICE_RELAY_FALLBACK_MS", "1000"), early("KNET_ICE_RELAY_PRIVATE_MS", "30000");
  DeadPort dead;
  StalledGuest g;
  ASSERT_TRUE(g.open(turn.port(), "127.0.0.1", dead.port));
  EXPECT_FALSE(g.restarts_at(2500));
  EXPECT_FALSE(g.restarts_at(4999));
  EXPECT_TRUE(g.restarts_at(5000));
}

// Brings the loopback interface of a fresh network namespace up.
bool loopback_up() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  return ok;
}

// Runs this test alone again in a child inside a new network namespace where only loopback is up.
// 0 passed, 77 no namespace could be made, anything else failed.
int run_in_own_netns(const char* test_name) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 77;
  self[n] = 0;
  const std::string filter = std::string("--gtest_filter=") + test_name;
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  const pid_t pid = fork();
  if (pid < 0) return 77;
  if (pid == 0) {
    int flags = CLONE_NEWNET;
    if (uid != 0) flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0) _exit(77);
    if (uid != 0 && (!write_file("/proc/self/setgroups", "deny") ||
                     !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
                     !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")))
      _exit(77);
    if (!loopback_up()) _exit(77);
    setenv(kNetnsMark, "1", 1);
    execl(self, self, filter.c_str(), static_cast<char*>(nullptr));
    _exit(77);
  }
  int status = 0;
  for (const uint64_t end = knet_now_ms() + 60000; knet_now_ms() < end;) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    knet_sleep_us(20000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return 1;
}

// One public-looking remote candidate: the link waits for the stall limit. Its checks to that
// address go nowhere, since they run in a network namespace with nothing but loopback.
TEST(KnetSessionIce, APublicRemoteWaitsForTheStallLimit) {
  if (!getenv(kNetnsMark)) {
    const int rc = run_in_own_netns("KnetSessionIce.APublicRemoteWaitsForTheStallLimit");
    if (rc == 77) GTEST_SKIP() << "no network namespace of our own could be made here";
    EXPECT_EQ(rc, 0) << "the test failed inside its network namespace (see its output above)";
    return;
  }
  FILE* routes = fopen("/proc/net/route", "r");
  ASSERT_TRUE(routes);
  int lines = 0;
  for (int c; (c = fgetc(routes)) != EOF;) lines += c == '\n';
  fclose(routes);
  ASSERT_EQ(lines, 1) << "a route beyond loopback in the test's namespace";
  TurnServer turn;
  std::string why;
  if (!TurnServer::installed(why)) GTEST_SKIP() << why;
  ASSERT_TRUE(turn.start(why)) << why;
  StalledGuest g;
  ASSERT_TRUE(g.open(turn.port(), "198.51.100.7", 40000));
  EXPECT_EQ(knet_ice_remotes_private_only(knet_session_ice_link(g.s, 0)), 0);
  EXPECT_FALSE(g.restarts_at(2500));
  EXPECT_FALSE(g.restarts_at(4999));
  EXPECT_TRUE(g.restarts_at(5000));
  expect_relayed_completion(g);
}

// A guest session whose link connects (to a bare peer link that never speaks the session's
// protocol) and then carries nothing.
struct SilentGuest {
  Box box;
  KnetSession* s = nullptr;
  Outbox peer_sig;
  KnetIceLink* peer = nullptr;
  uint64_t through = 0;  // the session clock, still when the session reached state 1

  bool open(uint16_t turn_port, bool peer_relay_only) {
    box.fake_clock = true;
    s = make_session(2, 1, &box);
    const KNetIceConfig sc = with_turn(true, turn_port);
    KNetIceConfig pc = with_turn(false, turn_port);
    pc.force_relay = peer_relay_only;
    peer = knet_ice_create(&pc, outbox_sink, &peer_sig);
    if (!s || !peer || knet_session_open_ice(s, &sc) != 0 || knet_ice_start(peer) != 0) return false;
    through = box.now;
    return poll_until([&] { step(); }, [&] { return knet_session_state(s) >= 1; });
  }
  void step() {
    knet_session_poll(s);
    knet_ice_pump(peer);
    carry(box.sig, [&](const KnetIceSignal& sig) { knet_ice_signal_in(peer, &sig); });
    carry(peer_sig, [&](const KnetIceSignal& sig) { knet_session_signal(s, &sig); });
  }
  bool restarts_at(uint64_t ms) {
    box.now = through + ms;
    step();
    return knet_ice_force_relay_on(knet_session_ice_link(s, 0)) != 0;
  }
  ~SilentGuest() {
    knet_session_free(s);
    knet_ice_destroy(peer);
  }
};

TEST(KnetSessionIce, ASilentHostPairRestartsAfterTheDeadLimitARelayPairDoesNot) {
  TurnServer turn;
  std::string why;
  if (!TurnServer::installed(why)) GTEST_SKIP() << why;
  ASSERT_TRUE(turn.start(why)) << why;
  {
    SilentGuest g;
    ASSERT_TRUE(g.open(turn.port(), false));
    EXPECT_EQ(path_kind(knet_session_ice_link(g.s, 0)), "host");
    EXPECT_EQ(knet_ice_signalling_closed(knet_session_ice_link(g.s, 0)), 0);  // a relay may still come
    EXPECT_FALSE(g.restarts_at(5999));
    EXPECT_TRUE(g.restarts_at(6000));
    EXPECT_EQ(knet_session_state(g.s), 0);
  }
  {
    SilentGuest g;
    ASSERT_TRUE(g.open(turn.port(), true));
    EXPECT_EQ(path_kind(knet_session_ice_link(g.s, 0)), "relay");
    EXPECT_FALSE(g.restarts_at(6000));
    EXPECT_FALSE(g.restarts_at(60000));
    EXPECT_GE(knet_session_state(g.s), 1);
  }
  {
    // A host pair that carries the host's HELLOs (the host cannot start: slot 2 never comes) is
    // in use: it is left alone, and with traffic flowing its signalling closes.
    Box hb, gb;
    gb.fake_clock = true;
    KnetSession* host = make_session(3, 0, &hb);
    KnetSession* guest = make_session(3, 1, &gb);
    ASSERT_TRUE(host && guest);
    const KNetIceConfig hc = with_turn(true, turn.port()), gc = with_turn(false, turn.port());
    ASSERT_EQ(knet_session_open_ice_hub(host, &hc, 0x02), 0);
    ASSERT_EQ(knet_session_open_ice(guest, &gc), 0);
    auto step = [&] {
      knet_session_poll(host);
      knet_session_poll(guest);
      carry(hb.sig, [&](const KnetIceSignal& sig) { knet_session_signal(guest, &sig); });
      carry(gb.sig, [&](const KnetIceSignal& sig) { knet_session_signal_slot(host, 1, &sig); });
    };
    KnetStats st{};
    ASSERT_TRUE(poll_until(step, [&] {
      knet_session_stats(guest, &st);
      return st.accepted > 0;
    }));
    gb.now += 60000;
    step();
    KnetIceLink* l = knet_session_ice_link(guest, 0);
    EXPECT_EQ(path_kind(l), "host");
    EXPECT_EQ(knet_ice_force_relay_on(l), 0);
    EXPECT_EQ(knet_ice_signalling_closed(l), 1);
    EXPECT_FALSE(knet_session_running(guest));
    knet_session_free(guest);
    knet_session_free(host);
  }
}

}  // namespace
