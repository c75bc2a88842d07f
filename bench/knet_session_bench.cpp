// Peer-session throughput: a host relay and 7 guests on loopback UDP at delay 3, all driven from one
// thread. Prints the datagrams accepted per second (all sessions) and the host's cost per tick (its
// poll and advance, in microseconds) at 8 slots.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "net/knet_session.h"
#include "net/knet_socket.h"

namespace {

// Fills the record with eight copies of the tick's low byte, so consecutive ticks send different
// input and the pattern repeats after 256: ticks 1 and 257 both give 0x01.
void local_input(uint32_t tick, KnetInputRecord* r, void*) {
  r->len = 8;
  memset(r->data, int(tick & 0xFF), 8);
}
void tick_ready(uint32_t, const KnetInputRecord*, int, void*) {}

// Sessions differ only in the local slot, 0 being the host. Key, secret, delay and redundancy come
// from this one place, so both ends of each link agree on them.
KnetSessionConfig config(uint8_t local) {
  KnetSessionConfig c{};
  c.slot_count = 8;
  c.local_slot = local;
  c.delay = 3;
  c.redundancy = 3;
  c.key = 0xBE5C;
  c.magic = kKnetMagic;
  memset(c.secret, 0x42, sizeof c.secret);
  c.secret_set = 1;
  return c;
}

double now_us() {
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count()) /
         1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t ticks = argc > 1 ? uint32_t(atoi(argv[1])) : 2000;
  KnetSessionCallbacks cb{local_input, tick_ready, nullptr, nullptr, nullptr};
  std::vector<KnetSession*> s(8);
  KnetSessionConfig hc = config(0);
  s[0] = knet_session_create(&hc, &cb);
  if (!s[0] || knet_session_open_udp_host(s[0], "127.0.0.1:0") != 0) {
    fprintf(stderr, "knet_session_bench: cannot open the host relay on 127.0.0.1\n");
    return 1;
  }
  // The host was opened on port 0, which lets the system pick a free one. The guests need the real
  // number, so it is read back from the bound socket, in network byte order, before any guest
  // opens.
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(knet_session_endpoint(s[0])->sock, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  for (uint8_t i = 1; i < 8; ++i) {
    KnetSessionConfig gc = config(i);
    s[i] = knet_session_create(&gc, &cb);
    if (!s[i] || knet_session_open_udp(s[i], "127.0.0.1:0", host.c_str()) != 0) {
      fprintf(stderr, "knet_session_bench: guest %u cannot open\n", unsigned(i));
      return 1;
    }
  }
  const uint64_t deadline = knet_now_ms() + 60000;
  double host_us = 0;
  uint32_t host_ticks = 0;
  // The clock starts before the first poll, so the time the sessions take to get running counts in
  // the rate.
  const double t0 = now_us();
  bool done = false;
  while (!done && knet_now_ms() < deadline) {
    // Assumed finished until some session below proves to be short of the target. A session that
    // has reached it is still polled while the others catch up.
    done = true;
    for (int i = 0; i < 8; ++i) {
      const double b = i == 0 ? now_us() : 0;
      knet_session_poll(s[i]);
      // The order matters: a session advances only while running and below the target, and its
      // tick moves on only after KNET_OK. Otherwise the same tick is tried again on the next pass.
      if (knet_session_running(s[i]) && knet_session_tick(s[i]) < ticks &&
          knet_session_advance(s[i], knet_session_tick(s[i])) == KNET_OK) {
        knet_session_tick_next(s[i]);
        if (i == 0) host_ticks++;
      }
      // Adds up each host pass, including those where no tick advanced, so the printed cost per
      // tick also carries the polls spent waiting.
      if (i == 0) host_us += now_us() - b;
      if (knet_session_tick(s[i]) < ticks) done = false;
    }
  }
  const double secs = (now_us() - t0) / 1e6;
  uint64_t accepted = 0, inputs = 0;
  for (KnetSession* x : s) {
    KnetStats st;
    knet_session_stats(x, &st);
    accepted += st.accepted;
    inputs += st.inputs_sent;
  }
  printf("knet_session_bench: 8 slots, delay 3, %u ticks%s in %.2f s\n", ticks, done ? "" : " (NOT finished)", secs);
  printf("  datagrams accepted: %llu (%.0f/s), INPUTS sent: %llu\n", (unsigned long long)accepted,
         double(accepted) / secs, (unsigned long long)inputs);
  printf("  host cost per tick: %.1f us (poll + advance over %u ticks)\n",
         host_ticks ? host_us / host_ticks : 0.0, host_ticks);
  for (KnetSession* x : s) knet_session_free(x);
  return done ? 0 : 1;
}
