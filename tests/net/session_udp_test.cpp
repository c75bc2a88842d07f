// Two processes play a match of 1000 ticks over loopback UDP with 20 % simulated loss on each side,
// while a third with another secret talks at the host the whole time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "net/knet_session.h"
#include "net/knet_socket.h"

namespace {

constexpr uint32_t kTicks = 1000;
constexpr uint64_t kBoundMs = 30000;

struct Play {
  uint32_t hash = 2166136261u;
  uint32_t first_running_tick = 0xFFFFFFFF;
};

void local_input(uint32_t tick, KnetInputRecord* r, void*) {
  r->len = 4;
  r->data[0] = uint8_t(tick);
  r->data[1] = uint8_t(tick >> 8);
  r->data[2] = uint8_t(tick * 7);
  r->data[3] = 0x42;
}

void tick_ready(uint32_t tick, const KnetInputRecord* recs, int n, void* user) {
  auto* p = static_cast<Play*>(user);
  if (tick >= kTicks) return;
  p->hash = (p->hash ^ knet_input_digest(tick, recs, n)) * 16777619u;
}

KnetSessionConfig config(uint8_t local, uint8_t secret) {
  KnetSessionConfig c{};
  c.slot_count = 2;
  c.local_slot = local;
  c.delay = 3;
  c.redundancy = 3;
  c.key = 0x5E55;
  c.magic = kKnetMagic;
  memset(c.secret, secret, sizeof c.secret);
  c.secret_set = 1;
  return c;
}

// Plays until kTicks are confirmed and the peer has left (or a while after), bounded in time.
bool play(KnetSession* s, Play* p) {
  const uint64_t start = knet_now_ms();
  uint64_t done_at = 0;
  while (knet_now_ms() - start < kBoundMs) {
    knet_session_poll(s);
    if (knet_session_running(s) && p->first_running_tick == 0xFFFFFFFF)
      p->first_running_tick = knet_session_tick(s);
    // Past the last counted tick a side keeps advancing, so that its digests of the last ticks
    // are still resent to a peer that lost them.
    if (knet_session_running(s)) {
      if (knet_session_advance(s, knet_session_tick(s)) == KNET_OK) knet_session_tick_next(s);
      if (knet_session_tick(s) == kTicks && !done_at) done_at = knet_now_ms();
    }
    if (done_at && (knet_session_timed_out(s, 0) || knet_now_ms() - done_at > 1500)) break;
    knet_session_wait(s, 1);
  }
  knet_session_leave(s);
  return done_at != 0;
}

uint16_t port_of(KnetSession* s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(knet_session_endpoint(s)->sock, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The host on an ephemeral loopback port; `peer` gets the address a guest dials.
KnetSession* open_host(uint8_t secret, Play* play, std::string* peer) {
  const KnetSessionCallbacks cb{local_input, tick_ready, nullptr, nullptr, play};
  const KnetSessionConfig hc = config(0, secret);
  KnetSession* host = knet_session_create(&hc, &cb);
  if (!host || knet_session_open_udp(host, "127.0.0.1:0", nullptr) != 0) {
    knet_session_free(host);
    return nullptr;
  }
  *peer = "127.0.0.1:" + std::to_string(port_of(host));
  return host;
}

}  // namespace

TEST(KnetSessionUdp, TwoProcessesUnderLossAgreeAndAStrangerChangesNothing) {
  setenv("KNET_SIM_LOSS_PCT", "20", 1);
  Play host_play;
  std::string peer;
  KnetSession* host = open_host('h', &host_play, &peer);
  ASSERT_NE(host, nullptr);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto spawn = [&](uint8_t secret, bool report) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    Play p;
    KnetSessionCallbacks gcb{local_input, tick_ready, nullptr, nullptr, &p};
    KnetSessionConfig gc = config(1, secret);
    KnetSession* g = knet_session_create(&gc, &gcb);
    const bool ok = g && knet_session_open_udp(g, "127.0.0.1:0", peer.c_str()) == 0 && play(g, &p);
    if (report) {
      const uint32_t msg[3] = {ok ? 1u : 0u, p.hash, p.first_running_tick};
      (void)!write(fds[1], msg, sizeof msg);
    }
    knet_session_free(g);
    _exit(0);
  };
  const pid_t stranger = spawn('x', false);
  usleep(50000);  // the stranger speaks first
  const pid_t guest = spawn('h', true);

  const bool host_ok = play(host, &host_play);
  uint32_t msg[3] = {};
  ASSERT_EQ(read(fds[0], msg, sizeof msg), ssize_t(sizeof msg));
  KnetStats st;
  knet_session_stats(host, &st);
  kill(stranger, SIGTERM);
  waitpid(stranger, nullptr, 0);
  waitpid(guest, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
  unsetenv("KNET_SIM_LOSS_PCT");

  EXPECT_TRUE(host_ok);
  EXPECT_EQ(msg[0], 1u);
  EXPECT_EQ(host_play.first_running_tick, 0u);
  EXPECT_EQ(msg[2], 0u);
  EXPECT_EQ(msg[1], host_play.hash);
  EXPECT_EQ(st.mismatch, 0u);
  EXPECT_GT(st.auth_drops, 0u);  // the stranger was heard and refused
  knet_session_free(host);
}

// An 8 MiB blob from the host to a guest in another process over loopback UDP, with 10 % loss on
// both ends (so acknowledgements are lost too).
TEST(KnetSessionUdp, EightMebibyteBlobCrossesALossyLink) {
  setenv("KNET_SIM_LOSS_PCT", "10", 1);
  std::string blob(8u << 20, '\0');
  uint32_t seed = 4242;
  for (char& c : blob) {
    seed = seed * 1664525u + 1013904223u;
    c = char(seed >> 24);
  }
  const uint32_t want = knet_hash(blob.data(), blob.size());
  Play hp;
  std::string peer;
  KnetSession* host = open_host('b', &hp, &peer);
  ASSERT_NE(host, nullptr);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t guest = fork();
  if (guest == 0) {
    Play p;
    KnetSessionCallbacks gcb{local_input, tick_ready, nullptr, nullptr, &p};
    KnetSessionConfig gc = config(1, 'b');
    KnetSession* g = knet_session_create(&gc, &gcb);
    uint32_t got = 0;
    if (g && knet_session_open_udp(g, "127.0.0.1:0", peer.c_str()) == 0) {
      const uint64_t start = knet_now_ms();
      while (knet_now_ms() - start < kBoundMs && !knet_session_slot_left(g, 0)) {
        knet_session_poll(g);
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        if (!got && knet_xfer_take(g, nullptr, nullptr, &data, &size)) got = knet_hash(data, size) | 1u;
        knet_session_wait(g, 1);
      }
    }
    (void)!write(fds[1], &got, sizeof got);
    knet_session_free(g);
    _exit(0);
  }
  const uint64_t start = knet_now_ms();
  bool begun = false, done = false;
  while (knet_now_ms() - start < kBoundMs && !done) {
    knet_session_poll(host);
    if (!begun && knet_session_running(host))
      begun = knet_xfer_begin(host, 0, 0, blob.data(), uint32_t(blob.size())) == 0;
    done = begun && knet_xfer_pending_mask(host) == 0;
    knet_session_wait(host, 1);
  }
  for (int i = 0; i < 20; ++i) knet_session_leave(host);
  uint32_t got = 0;
  EXPECT_EQ(read(fds[0], &got, sizeof got), ssize_t(sizeof got));
  waitpid(guest, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
  unsetenv("KNET_SIM_LOSS_PCT");
  EXPECT_TRUE(done);
  EXPECT_EQ(got, want | 1u);
  knet_session_free(host);
}
