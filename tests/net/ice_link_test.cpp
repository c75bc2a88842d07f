// ICE links over the real agent on 127.0.0.1: two links in one process signalling sink to sink, a
// TURN relay (Debian's coturn on loopback) for relay-only links, the receive queue, the candidate
// filters and the restarts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "net/ice_link.h"
#include "net/ice_link_internal.h"
#include "net/knet_socket.h"
#include "net/turn_server.h"

extern char** environ;

namespace {

// An upper bound in milliseconds, not a fixed wait: pump_until returns as soon as both links have
// reached the state.
constexpr uint64_t kConnectMs = 15000;

// One end of a test pair. Its address is the user pointer given to knet_ice_create, so a Side has
// to stay in place until its link is destroyed. `forwarded` is the index of the first signal in
// `out` not yet handed to the peer and never passes out.size().
struct Side {
  KnetIceLink* link = nullptr;
  std::vector<KnetIceSignal> out;  // everything the link emitted, in order
  size_t forwarded = 0;
};

// Copies the signal, so tests can read it long after the callback has returned.
void sink(const KnetIceSignal* sig, void* user) { static_cast<Side*>(user)->out.push_back(*sig); }

// Fields not set here keep their value-initialised defaults, which leaves the link without a TURN
// server and free to use direct paths.
KNetIceConfig loopback_config(bool controlling) {
  KNetIceConfig c{};
  c.bind_address = "127.0.0.1";
  c.controlling = controlling;
  return c;
}

// Delivers what `from` emitted since the last call to `to`, as the caller's signalling would.
void forward(Side& from, Side& to) {
  while (from.forwarded < from.out.size()) {
    // Works on a copy, so `out` keeps the local kinds that the tests check afterwards.
    KnetIceSignal s = from.out[from.forwarded++];
    // What is local to the sender is remote to the receiver; other kinds, such as the end of
    // gathering, pass unchanged.
    if (s.kind == KNET_ICE_LOCAL_DESCRIPTION) s.kind = KNET_ICE_REMOTE_DESCRIPTION;
    else if (s.kind == KNET_ICE_LOCAL_CANDIDATE) s.kind = KNET_ICE_REMOTE_CANDIDATE;
    knet_ice_signal_in(to.link, &s);
  }
}

// Pumps both links until both reach `state` (or the deadline passes).
bool pump_until(Side& a, Side& b, int state, uint64_t budget_ms = kConnectMs) {
  // Signals move only inside this loop, so two links make no progress towards each other unless a
  // test pumps them here or forwards by hand.
  const uint64_t end = knet_now_ms() + budget_ms;
  while (knet_now_ms() < end) {
    knet_ice_pump(a.link);
    knet_ice_pump(b.link);
    forward(a, b);
    forward(b, a);
    // States are compared by order, so a link already completed satisfies a wait for connected.
    // FAILED is ruled out by name, so a failed link is not taken for one that got far enough; the
    // loop then runs on to its deadline and returns false.
    if (knet_ice_state(a.link) >= state && knet_ice_state(b.link) >= state && knet_ice_state(a.link) != KNET_ICE_FAILED &&
        knet_ice_state(b.link) != KNET_ICE_FAILED)
      return true;
    knet_sleep_us(2000);
  }
  return false;
}

// Sends one datagram and waits (bounded) for it on the other side.
std::vector<uint8_t> pass(KnetIceLink* from, KnetIceLink* to, const std::vector<uint8_t>& data) {
  // Larger than the payloads used here; it is shrunk to the received length, so comparing vectors
  // checks the size as well as the bytes.
  std::vector<uint8_t> got(2048);
  const uint64_t end = knet_now_ms() + 3000;
  uint64_t next_send = 0;
  while (knet_now_ms() < end) {
    // UDP may lose a datagram even on loopback, so the same one goes out again every 200 ms until
    // something arrives or 3 s have passed.
    if (knet_now_ms() >= next_send) {
      // Expects the full length back, so the sending link must already be in a state that lets
      // data through.
      EXPECT_EQ(knet_ice_send(from, data.data(), data.size()), int(data.size()));
      next_send = knet_now_ms() + 200;
    }
    size_t n = 0;
    if (knet_ice_recv(to, got.data(), got.size(), &n) == 0) {
      got.resize(n);
      return got;
    }
    knet_sleep_us(1000);
  }
  // Empty means nothing arrived in time, which fails the caller's comparison with its non-empty
  // data.
  return {};
}

// Creates and starts two links and pumps them until both reach `state`.
void connect_pair(Side& a, Side& b, const KNetIceConfig& ca, const KNetIceConfig& cb, int state) {
  a.link = knet_ice_create(&ca, sink, &a);
  b.link = knet_ice_create(&cb, sink, &b);
  // A failed ASSERT leaves this helper only, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well.
  ASSERT_TRUE(a.link && b.link);
  ASSERT_EQ(knet_ice_start(a.link), 0);
  ASSERT_EQ(knet_ice_start(b.link), 0);
  ASSERT_TRUE(pump_until(a, b, state)) << knet_ice_state_name(knet_ice_state(a.link)) << " / "
                                       << knet_ice_state_name(knet_ice_state(b.link));
}

// The path kind the first link reports, and one datagram of `size` bytes across the pair.
void expect_path_and_data(Side& a, Side& b, const char* want_kind, size_t size) {
  char kind[16];
  // Only the kind is wanted here; the two address outputs are passed as null with size 0.
  knet_ice_path_info(a.link, kind, sizeof kind, nullptr, 0, nullptr, 0);
  EXPECT_STREQ(kind, want_kind);
  std::vector<uint8_t> data(size);
  // The bytes run 1, 14, 27 and so on modulo 256. As 13 is odd, the pattern repeats only after 256
  // bytes, so shifted or swapped data shows up.
  for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 13 + 1);
  EXPECT_EQ(pass(a.link, b.link, data), data);
}

// Collects candidates from descriptions, which hold many lines, as well as from trickled signals,
// which a check on the signal kind alone would miss.
std::vector<std::string> candidate_lines(const Side& s) {
  std::vector<std::string> lines;
  for (const KnetIceSignal& sig : s.out) {
    std::string t(sig.text);
    size_t pos = 0;
    while (pos < t.size()) {
      size_t nl = t.find('\n', pos);
      // A last line without a newline ends at the end of the text. For "a\nb" the second pass has
      // pos 2 and nl 3, then pos becomes 4 and the loop stops.
      if (nl == std::string::npos) nl = t.size();
      std::string line = t.substr(pos, nl - pos);
      if (line.find("candidate:") != std::string::npos) lines.push_back(line);
      pos = nl + 1;
    }
  }
  return lines;
}

// Does the setup by hand rather than through connect_pair, because it checks what each link has
// emitted after the start and before any signal is forwarded.
TEST(KnetIce, TwoLoopbackLinksCompleteAndCarryData) {
  Side a, b;
  KNetIceConfig ca = loopback_config(true), cb = loopback_config(false);
  a.link = knet_ice_create(&ca, sink, &a);
  b.link = knet_ice_create(&cb, sink, &b);
  ASSERT_TRUE(a.link && b.link);
  ASSERT_EQ(knet_ice_start(a.link), 0);
  ASSERT_EQ(knet_ice_start(b.link), 0);
  ASSERT_FALSE(a.out.empty());  // the controlling side describes itself at once
  EXPECT_EQ(a.out[0].kind, KNET_ICE_LOCAL_DESCRIPTION);
  EXPECT_EQ(a.out[0].peer, 255);
  EXPECT_TRUE(b.out.empty());  // the other waits for the peer's description

  ASSERT_TRUE(pump_until(a, b, KNET_ICE_COMPLETED)) << knet_ice_state_name(knet_ice_state(a.link)) << " / "
                                                    << knet_ice_state_name(knet_ice_state(b.link));
  EXPECT_STREQ(knet_ice_state_name(knet_ice_state(a.link)), "completed");
  // Trickled candidates always come before the end of gathering.
  for (const Side* s : {&a, &b}) {
    // For a description at 0, candidates at 1 and 2 and the end at 3, the check is 3 > 2. If the
    // end was never signalled, `done` stays 0 and the check fails.
    size_t last_cand = 0, done = 0;
    for (size_t i = 0; i < s->out.size(); ++i) {
      if (s->out[i].kind == KNET_ICE_LOCAL_CANDIDATE) last_cand = i;
      if (s->out[i].kind == KNET_ICE_GATHERING_DONE && !done) done = i;
    }
    EXPECT_GT(done, last_cand);
  }

  char kind[16], local[64], remote[64];
  knet_ice_path_info(a.link, kind, sizeof kind, local, sizeof local, remote, sizeof remote);
  EXPECT_STREQ(kind, "host");
  // rfind with position 0 tests for a prefix; the port after the colon differs from run to run.
  EXPECT_EQ(std::string(local).rfind("127.0.0.1:", 0), 0u) << local;
  EXPECT_EQ(std::string(remote).rfind("127.0.0.1:", 0), 0u) << remote;

  std::vector<uint8_t> data(1200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  EXPECT_EQ(pass(a.link, b.link, data), data);
  // The way back carries different bytes: the first payload starts with 0, the reversed one with
  // 1199 * 7 mod 256 = 201.
  std::reverse(data.begin(), data.end());
  EXPECT_EQ(pass(b.link, a.link, data), data);
  EXPECT_EQ(knet_ice_dropped(b.link), 0u);

  knet_ice_close_signalling(b.link);
  EXPECT_EQ(knet_ice_signalling_closed(b.link), 1);
  knet_ice_destroy(a.link);
  knet_ice_destroy(b.link);
}

// Both ends relay-only by default. Tests that want a direct path first, with the relay held in
// reserve, clear force_relay afterwards.
KNetIceConfig relay_config(bool controlling, uint16_t turn_port) {
  KNetIceConfig c = loopback_config(controlling);
  c.turn_host = "127.0.0.1";
  c.turn_port = turn_port;
  c.turn_user = "knet";
  c.turn_pass = "relaypass";
  c.force_relay = 1;
  return c;
}

TEST(KnetIce, ForceRelayThroughTurnSignalsOnlyRelayCandidates) {
  // Declared before the sides and alive until the test ends, so the relay is still running when
  // the links are destroyed.
  TurnServer turn;
  std::string why;
  // A machine without the relay program skips the test instead of failing it.
  if (!TurnServer::installed(why)) GTEST_SKIP() << why;
  ASSERT_TRUE(turn.start(why)) << why;
  Side a, b;
  ASSERT_NO_FATAL_FAILURE(
      connect_pair(a, b, relay_config(true, turn.port()), relay_config(false, turn.port()), KNET_ICE_CONNECTED));
  EXPECT_EQ(knet_ice_force_relay_on(a.link), 1);
  EXPECT_EQ(knet_ice_has_turn(a.link), 1);
  for (const Side* s : {&a, &b}) {
    const std::vector<std::string> lines = candidate_lines(*s);
    // Without this check an empty list would pass the loop below unseen.
    EXPECT_FALSE(lines.empty());
    for (const std::string& l : lines) EXPECT_NE(l.find(" typ relay"), std::string::npos) << l;
  }
  expect_path_and_data(a, b, "relay", 1200);
  knet_ice_destroy(a.link);
  knet_ice_destroy(b.link);
}

// A direct link falls back to the relay: the restarted side describes itself again, the peer
// takes that as a restart and adopts relay-only operation, and the pair meets through TURN.
TEST(KnetIce, FallbackRestartMeetsAgainThroughTurn) {
  TurnServer turn;
  std::string why;
  if (!TurnServer::installed(why)) GTEST_SKIP() << why;
  ASSERT_TRUE(turn.start(why)) << why;
  Side a, b;
  KNetIceConfig ca = relay_config(true, turn.port()), cb = relay_config(false, turn.port());
  // The TURN settings stay in place: the pair first meets directly, and the later restart still
  // has a relay to go to.
  ca.force_relay = cb.force_relay = 0;
  ASSERT_NO_FATAL_FAILURE(connect_pair(a, b, ca, cb, KNET_ICE_COMPLETED));
  expect_path_and_data(a, b, "host", 100);

  // Marks where the restart's signals begin, so out[before] is the first thing the fresh agent
  // emits.
  const size_t before = a.out.size();
  ASSERT_EQ(knet_ice_restart_relay(a.link), 0);
  // The drop in state also matters for the pump_until below: had this link stayed at completed,
  // that call could return before the pair had met again.
  EXPECT_LE(knet_ice_state(a.link), KNET_ICE_GATHERING);  // a fresh agent, gathering again
  // The fallback happens once per link, so a second request is refused even while the first is
  // still under way.
  EXPECT_EQ(knet_ice_restart_relay(a.link), -1);
  ASSERT_GT(a.out.size(), before);
  EXPECT_EQ(a.out[before].kind, KNET_ICE_LOCAL_DESCRIPTION);
  ASSERT_TRUE(pump_until(a, b, KNET_ICE_CONNECTED));
  // Nothing called restart on b; it switched because a's second description reached it through
  // forward().
  EXPECT_EQ(knet_ice_force_relay_on(b.link), 1);
  EXPECT_EQ(knet_ice_fallback_done(b.link), 1);
  expect_path_and_data(a, b, "relay", 600);
  knet_ice_destroy(a.link);
  knet_ice_destroy(b.link);
}

TEST(KnetIce, ReceiveQueueBoundsAndCuts) {
  KNetIceConfig c = loopback_config(false);
  // The link is never started. knet_ice_deliver puts datagrams straight into the queue, so no
  // network timing is involved.
  KnetIceLink* l = knet_ice_create(&c, nullptr, nullptr);
  ASSERT_TRUE(l);
  // One byte over the largest datagram the queue takes, with a read buffer of exactly that largest
  // size.
  std::vector<uint8_t> big(2049, 1), buf(2048);
  // A value that recv has to overwrite, which shows that the length is set to 0 when the queue is
  // empty.
  size_t n = 99;
  EXPECT_EQ(knet_ice_recv(l, buf.data(), buf.size(), &n), -1);
  EXPECT_EQ(n, 0u);
  // Oversized and empty datagrams are ignored without being counted; `dropped` counts the ones
  // pushed out of a full queue.
  knet_ice_deliver(l, big.data(), 2049);
  knet_ice_deliver(l, big.data(), 0);
  EXPECT_EQ(knet_ice_recv(l, buf.data(), buf.size(), &n), -1);
  EXPECT_EQ(knet_ice_dropped(l), 0u);
  knet_ice_deliver(l, big.data(), 2048);
  ASSERT_EQ(knet_ice_recv(l, buf.data(), buf.size(), &n), 0);
  EXPECT_EQ(n, 2048u);

  // 257 unread: the oldest goes, counted, and the second-oldest comes next.
  for (uint32_t i = 0; i < 257; ++i) {
    uint8_t d[4];
    std::memcpy(d, &i, 4);
    knet_ice_deliver(l, d, 4);
  }
  EXPECT_EQ(knet_ice_dropped(l), 1u);
  uint64_t at = 0;
  ASSERT_EQ(knet_ice_recv_stamped(l, buf.data(), buf.size(), &n, &at), 0);
  uint32_t first;
  std::memcpy(&first, buf.data(), 4);
  EXPECT_EQ(first, 1u);
  EXPECT_GT(at, 0u);
  // Empties the 255 datagrams still queued, so the next checks see only their own.
  while (knet_ice_recv(l, buf.data(), buf.size(), &n) == 0) {
  }

  // A datagram bigger than the buffer is cut, counted, and the next one is whole.
  std::vector<uint8_t> d1200(1200, 0xAB), d10(10, 0xCD);
  knet_ice_deliver(l, d1200.data(), d1200.size());
  knet_ice_deliver(l, d10.data(), d10.size());
  uint8_t small[100];
  ASSERT_EQ(knet_ice_recv(l, small, sizeof small, &n), 0);
  // The 1100 bytes that did not fit are gone; the following read returns the next datagram, not
  // the rest of this one.
  EXPECT_EQ(n, 100u);
  EXPECT_EQ(knet_ice_truncated(l), 1u);
  ASSERT_EQ(knet_ice_recv(l, small, sizeof small, &n), 0);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(small[0], 0xCD);
  EXPECT_EQ(knet_ice_recv(l, nullptr, 10, &n), -1);
  EXPECT_EQ(knet_ice_recv(l, small, 0, &n), -1);
  knet_ice_destroy(l);
}

TEST(KnetIce, StatesAndSendingGate) {
  KNetIceConfig c = loopback_config(false);
  KnetIceLink* l = knet_ice_create(&c, nullptr, nullptr);
  ASSERT_TRUE(l);
  EXPECT_EQ(knet_ice_state(l), KNET_ICE_IDLE);
  // Feeds state changes in by hand, so the gate on sending is tested without an agent that has to
  // connect.
  knet_ice_on_state(l, KNET_ICE_CONNECTING);
  EXPECT_EQ(knet_ice_send(l, "x", 1), -1);
  // A number outside the known states is stored as 0, idle, so later comparisons by order do not
  // take it for a connected link.
  knet_ice_on_state(l, 9);
  EXPECT_EQ(knet_ice_state(l), 0);
  EXPECT_STREQ(knet_ice_state_name(7), "unknown");
  EXPECT_STREQ(knet_ice_state_name(0), "idle");
  EXPECT_STREQ(knet_ice_state_name(4), "completed");
  // Null handles are accepted: the state reads as idle, start fails, create without a config gives
  // null, and destroy does nothing.
  EXPECT_EQ(knet_ice_state(nullptr), 0);
  EXPECT_EQ(knet_ice_start(nullptr), -1);
  EXPECT_EQ(knet_ice_create(nullptr, nullptr, nullptr), nullptr);
  knet_ice_destroy(nullptr);
  knet_ice_destroy(l);
}

KnetIceSignal signal_of(int kind, const char* text) {
  KnetIceSignal s{};
  s.kind = kind;
  // Cuts a text that is too long and terminates it in either case.
  std::snprintf(s.text, sizeof s.text, "%s", text);
  return s;
}

TEST(KnetIce, RemoteCandidatesClassifiedAndFiltered) {
  KNetIceConfig c = loopback_config(false);
  KnetIceLink* l = knet_ice_create(&c, nullptr, nullptr);
  ASSERT_TRUE(l);
  // This line has the "a=" prefix and the next has not; both spellings are accepted.
  KnetIceSignal s = signal_of(KNET_ICE_REMOTE_CANDIDATE, "a=candidate:1 1 UDP 2013266431 192.168.1.5 5000 typ host");
  EXPECT_EQ(knet_ice_signal_in(l, &s), 0);
  s = signal_of(KNET_ICE_REMOTE_CANDIDATE, "candidate:2 1 UDP 2013266431 10.0.0.2 5001 typ host");
  EXPECT_EQ(knet_ice_signal_in(l, &s), 0);
  // Holds as long as the remote addresses counted so far are all private; one public address below
  // clears it.
  EXPECT_EQ(knet_ice_remotes_private_only(l), 1);
  // A name in place of the address is counted but is no IPv4 address; the agent refuses it.
  s = signal_of(KNET_ICE_REMOTE_CANDIDATE, "a=candidate:3 1 UDP 2013266431 peer.example 5002 typ host");
  EXPECT_EQ(knet_ice_signal_in(l, &s), -1);
  EXPECT_EQ(knet_ice_refused(l), 1u);
  EXPECT_EQ(knet_ice_remotes_private_only(l), 1);
  s = signal_of(KNET_ICE_REMOTE_CANDIDATE, "a=candidate:4 1 UDP 2013266431 100.64.0.1 5003 typ host");
  EXPECT_EQ(knet_ice_signal_in(l, &s), 0);
  EXPECT_EQ(knet_ice_remotes_private_only(l), 0);
  // Garbage is refused and counted, never fatal.
  s = signal_of(KNET_ICE_REMOTE_CANDIDATE, "a=candidate:x");
  EXPECT_EQ(knet_ice_signal_in(l, &s), -1);
  // The result is not checked for this text or the unterminated one below; the test asks only that
  // the link survives them.
  s = signal_of(KNET_ICE_REMOTE_DESCRIPTION, "not a description at all\n");
  knet_ice_signal_in(l, &s);
  // Unterminated text from a peer is read within its buffer only.
  std::memset(s.text, 'z', sizeof s.text);
  s.kind = KNET_ICE_REMOTE_CANDIDATE;
  knet_ice_signal_in(l, &s);
  knet_ice_destroy(l);

  // Under force_relay, non-relay remote candidates are not even counted.
  c.force_relay = 1;
  l = knet_ice_create(&c, nullptr, nullptr);
  ASSERT_TRUE(l);
  s = signal_of(KNET_ICE_REMOTE_CANDIDATE, "a=candidate:1 1 UDP 2013266431 192.168.1.5 5000 typ host");
  // Skipping the candidate is not an error: the call returns 0 and the count stays empty, which
  // also makes "private only" 0.
  EXPECT_EQ(knet_ice_signal_in(l, &s), 0);
  EXPECT_EQ(knet_ice_remotes_private_only(l), 0);
  s = signal_of(KNET_ICE_REMOTE_CANDIDATE, "a=candidate:5 1 UDP 16777215 192.168.1.6 5000 typ relay raddr 0.0.0.0 rport 0");
  EXPECT_EQ(knet_ice_signal_in(l, &s), 0);
  EXPECT_EQ(knet_ice_remotes_private_only(l), 1);
  knet_ice_destroy(l);
}

TEST(KnetIce, CandidateTextHelpers) {
  struct Cls {
    const char* text;
    int cls;
  } cls[] = {{"a=candidate:1 1 UDP 1 8.8.8.8 1 typ host", 1},
             {"candidate:1 1 UDP 1 172.31.0.1 1 typ host", 0},
             {"candidate:1 1 UDP 1 172.32.0.1 1 typ host", 1},
             {"1 1 UDP 1 169.254.1.1 1 typ host", 0},
             {"a=candidate:1 1 UDP 1 127.0.0.1", 0},
             {"a=candidate:1 1 UDP 1", -1},
             {"a=candidate:1 1 UDP 1 256.1.1.1 1 typ host", -1},
             {"a=candidate:1 1 UDP 1 1.2.3 1 typ host", -1},
             {"a=candidate:1\t1\tUDP\t1\t9.9.9.9", 1},
             {"", -1}};
  for (const Cls& c : cls) EXPECT_EQ(knet_ice_candidate_address_class(c.text), c.cls) << c.text;
  EXPECT_EQ(knet_ice_candidate_address_class(nullptr), -1);

  struct Path {
    const char* local;
    const char* remote;
    const char* kind;
  } paths[] = {{"a=candidate:1 1 UDP 1 1.1.1.1 1 typ host", "a=candidate:1 1 UDP 1 2.2.2.2 1 typ srflx raddr", "srflx"},
               {"a=candidate:1 1 UDP 1 1.1.1.1 1 typ relay raddr", "a=candidate:1 1 UDP 1 2.2.2.2 1 typ host", "relay"},
               {"a=candidate:1 1 UDP 1 1.1.1.1 1 typ srflx raddr", "", "srflx"},
               {"", "", "unknown"},
               {"x typ prflx", "y", "prflx"}};
  // The path takes its name from both ends: host with srflx is "srflx", and relay with host is
  // "relay". One empty side is fine, while two give "unknown".
  for (const Path& p : paths) {
    char kind[16];
    knet_ice_path_kind(p.local, p.remote, kind, sizeof kind);
    EXPECT_STREQ(kind, p.kind) << p.local << " / " << p.remote;
  }
}

TEST(KnetIce, StripNonRelayLines) {
  // Mixes CRLF, LF, a lone CR, a blank line and a last line without an ending; each comes out
  // ending in a single LF. Candidate lines are recognised behind leading spaces, and a relay line
  // that stays keeps its spaces.
  const char* in =
      "v=0\r\n"
      "a=ice-ufrag:abcd\r\n"
      "a=candidate:1 1 UDP 2013266431 192.168.1.5 5000 typ host\r\n"
      "  candidate:2 1 UDP 1677721855 203.0.113.9 5001 typ srflx raddr 192.168.1.5 rport 5000\n"
      "\n"
      "  a=candidate:3 1 UDP 16777215 198.51.100.7 5002 typ relay raddr 0.0.0.0 rport 0\r"
      "a=end-of-candidates";
  char out[4096];
  ASSERT_EQ(knet_ice_strip_non_relay(in, out, sizeof out), 0);
  EXPECT_STREQ(out,
               "v=0\n"
               "a=ice-ufrag:abcd\n"
               "\n"
               "  a=candidate:3 1 UDP 16777215 198.51.100.7 5002 typ relay raddr 0.0.0.0 rport 0\n"
               "a=end-of-candidates\n");
  // Output that would not fit in 4095 bytes fails (the caller keeps the unfiltered text).
  const std::string big(4093, 'x');
  // The 4093 characters gain a newline, 4094 in all, and are accepted; one more makes 4095 and is
  // refused.
  EXPECT_EQ(knet_ice_strip_non_relay(big.c_str(), out, sizeof out), 0);
  const std::string bigger(4094, 'x');
  EXPECT_EQ(knet_ice_strip_non_relay(bigger.c_str(), out, sizeof out), -1);
  // Four characters and the terminator need 5 bytes, one more than the 4 given.
  EXPECT_EQ(knet_ice_strip_non_relay("a\nb\n", out, 4), -1);
  EXPECT_EQ(knet_ice_strip_non_relay(nullptr, out, sizeof out), -1);
}

TEST(KnetIce, RestartsIntoRelayOnlyOperation) {
  // Relay restart needs a TURN server and happens once.
  KNetIceConfig plain = loopback_config(true);
  KnetIceLink* l = knet_ice_create(&plain, nullptr, nullptr);
  ASSERT_TRUE(l);
  EXPECT_EQ(knet_ice_restart_relay(l), -1);
  EXPECT_EQ(knet_ice_force_relay_on(l), 0);
  knet_ice_destroy(l);

  KNetIceConfig with_turn = relay_config(true, 9);  // nothing answers there: no traffic needed
  with_turn.force_relay = 0;
  Side s;
  s.link = knet_ice_create(&with_turn, sink, &s);
  ASSERT_TRUE(s.link);
  ASSERT_EQ(knet_ice_start(s.link), 0);
  // Closed first so that the check after the restart means something: a restart has to open
  // signalling again for the new description and candidates.
  knet_ice_close_signalling(s.link);
  ASSERT_EQ(knet_ice_restart_relay(s.link), 0);
  EXPECT_EQ(knet_ice_force_relay_on(s.link), 1);
  EXPECT_EQ(knet_ice_fallback_done(s.link), 1);
  EXPECT_EQ(knet_ice_signalling_closed(s.link), 0);
  EXPECT_EQ(knet_ice_restart_relay(s.link), -1);
  knet_ice_destroy(s.link);

  // A second description from the peer on a non-controlling link with TURN: relay-only adopted,
  // a fresh agent takes the description and gathers (it describes itself again).
  Side peer, me;
  KNetIceConfig pc = loopback_config(true);
  peer.link = knet_ice_create(&pc, sink, &peer);
  KNetIceConfig mc = relay_config(false, 9);
  mc.force_relay = 0;
  me.link = knet_ice_create(&mc, sink, &me);
  ASSERT_TRUE(peer.link && me.link);
  ASSERT_EQ(knet_ice_start(peer.link), 0);
  ASSERT_EQ(knet_ice_start(me.link), 0);
  ASSERT_FALSE(peer.out.empty());
  // Delivered by hand and without pumping, so nothing me emits goes back to the peer and the exact
  // signal counts below hold.
  KnetIceSignal desc = peer.out[0];
  desc.kind = KNET_ICE_REMOTE_DESCRIPTION;
  knet_ice_signal_in(me.link, &desc);
  ASSERT_EQ(me.out.size(), 1u);
  EXPECT_EQ(knet_ice_force_relay_on(me.link), 0);
  // The same description a second time is enough: its arrival counts as the restart, not a change
  // in its text.
  knet_ice_signal_in(me.link, &desc);
  EXPECT_EQ(knet_ice_force_relay_on(me.link), 1);
  EXPECT_EQ(knet_ice_fallback_done(me.link), 1);
  ASSERT_EQ(me.out.size(), 2u);
  EXPECT_EQ(me.out[1].kind, KNET_ICE_LOCAL_DESCRIPTION);
  // The new description is filtered: loopback host candidates are no longer in it.
  EXPECT_EQ(std::string(me.out[1].text).find(" typ host"), std::string::npos) << me.out[1].text;
  knet_ice_destroy(peer.link);
  knet_ice_destroy(me.link);
}

// Links made and destroyed over and over while another pair carries traffic: no callback may reach
// a destroyed link (the sanitizer builds check the threads).
TEST(KnetIce, CreateDestroyCyclesUnderTraffic) {
  Side a, b;
  // This pair stays up through all cycles and keeps traffic running while other links come and go.
  ASSERT_NO_FATAL_FAILURE(connect_pair(a, b, loopback_config(true), loopback_config(false), KNET_ICE_CONNECTED));
  const uint8_t payload[64] = {7};
  uint8_t buf[2048];
  size_t n = 0;
  for (int cycle = 0; cycle < 200; ++cycle) {
    // These live for one cycle, and their addresses are the user pointers of c and d. Both links
    // must be destroyed before the closing brace, or a late callback would write into a dead Side.
    Side c, d;
    KNetIceConfig cc = loopback_config(true), dc = loopback_config(false);
    c.link = knet_ice_create(&cc, sink, &c);
    d.link = knet_ice_create(&dc, sink, &d);
    ASSERT_TRUE(c.link && d.link) << cycle;
    knet_ice_start(c.link);
    knet_ice_start(d.link);
    // Three passes without a sleep: the links are torn down at whatever stage they have reached,
    // not after a finished connection.
    for (int i = 0; i < 3; ++i) {
      knet_ice_pump(c.link);
      knet_ice_pump(d.link);
      forward(c, d);
      forward(d, c);
      // Results are ignored, since a lost datagram does not matter here; the loops below keep the
      // receive queues short.
      knet_ice_send(a.link, payload, sizeof payload);
      knet_ice_send(b.link, payload, sizeof payload);
      while (knet_ice_recv(b.link, buf, sizeof buf, &n) == 0) {
      }
      while (knet_ice_recv(a.link, buf, sizeof buf, &n) == 0) {
      }
    }
    // Even cycles destroy d first and odd ones c, so both orders of teardown are covered.
    knet_ice_destroy(cycle % 2 ? c.link : d.link);
    knet_ice_destroy(cycle % 2 ? d.link : c.link);
  }
  knet_ice_destroy(a.link);
  knet_ice_destroy(b.link);
}

}  // namespace
