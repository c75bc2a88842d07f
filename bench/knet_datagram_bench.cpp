// Datagrams a two-player delay match sends per played tick: two peer sessions on loopback, each on
// a thread of its own that plays 60 ticks a second the way the match's frame wait does (poll,
// advance, wait a millisecond, until the tick is admitted; then the frame runs), talking through
// a relay in this program that counts every datagram and byte each way. The link simulator's
// settings (KNET_SIM_LATENCY_MS, KNET_SIM_JITTER_MS, KNET_SIM_LOSS_PCT) apply as in a match.
// Prints datagrams and bytes per played tick per peer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "net/knet_session.h"
#include "net/knet_socket.h"

namespace {

void local_input(uint32_t tick, KnetInputRecord* r, void*) {
  r->len = 8;
  std::memset(r->data, int(tick & 0xFF), 8);
}
void tick_ready(uint32_t, const KnetInputRecord*, int, void*) {}

KnetSessionConfig config(uint8_t local) {
  KnetSessionConfig c{};
  c.slot_count = 2;
  c.local_slot = local;
  c.delay = 3;
  c.redundancy = 3;
  c.key = 0xBE5C;
  c.magic = kKnetMagic;
  std::memset(c.secret, 0x42, sizeof c.secret);
  c.secret_set = 1;
  return c;
}

int loopback_socket(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  *port = ntohs(a.sin_port);
  return fd;
}

// Relays between the two sides: what arrives at `side[i]` goes out of the other socket to the
// peer that last spoke to that one.
struct Relay {
  int side[2] = {-1, -1};
  uint16_t port[2] = {0, 0};
  sockaddr_in from[2]{};
  bool known[2] = {false, false};
  std::atomic<uint64_t> datagrams[2]{}, bytes[2]{};
  std::atomic<uint64_t> kinds[2][32]{};  // by message type (the u16 at offset 4)
  std::atomic<bool> stop{false};

  void run() {
    pollfd p[2] = {{side[0], POLLIN, 0}, {side[1], POLLIN, 0}};
    char b[2048];
    while (!stop) {
      if (poll(p, 2, 5) <= 0) continue;
      for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 256; ++k) {
          sockaddr_in src{};
          socklen_t sl = sizeof src;
          const ssize_t n = recvfrom(side[i], b, sizeof b, 0, reinterpret_cast<sockaddr*>(&src), &sl);
          if (n <= 0) break;
          from[i] = src;
          known[i] = true;
          datagrams[i] += 1;
          if (n >= 6) kinds[i][(uint8_t(b[4]) | uint8_t(b[5]) << 8) & 31] += 1;
          bytes[i] += uint64_t(n);
          if (known[1 - i])
            sendto(side[1 - i], b, size_t(n), 0, reinterpret_cast<sockaddr*>(&from[1 - i]), sizeof from[1 - i]);
        }
    }
  }
};

uint64_t now_us() {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// One peer: `ticks` played ticks at 60 a second; then it keeps answering until `others` has
// played them too.
void play(KnetSession* s, uint32_t ticks, uint64_t deadline_ms, std::atomic<uint32_t>* played,
          const std::atomic<uint32_t>* others) {
  const uint64_t frame_us = 16667;
  uint64_t next = now_us();
  while ((knet_session_tick(s) < ticks || *others < ticks) && knet_now_ms() < deadline_ms) {
    if (knet_session_tick(s) >= ticks) {
      knet_session_poll(s);
      knet_session_wait(s, 1);
      continue;
    }
    knet_session_poll(s);
    if (knet_session_running(s) && knet_session_advance(s, knet_session_tick(s)) == KNET_OK) {
      knet_session_tick_next(s);
      played->store(knet_session_tick(s));
      // The frame runs: nothing is polled until its end.
      next += frame_us;
      const uint64_t now = now_us();
      if (next > now) std::this_thread::sleep_for(std::chrono::microseconds(next - now));
      else next = now;
      continue;
    }
    knet_session_wait(s, 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t ticks = argc > 1 ? uint32_t(std::atoi(argv[1])) : 1200;
  Relay relay;
  for (int i = 0; i < 2; ++i) relay.side[i] = loopback_socket(&relay.port[i]);
  if (relay.side[0] < 0 || relay.side[1] < 0) {
    std::fprintf(stderr, "knet_datagram_bench: no loopback sockets\n");
    return 1;
  }
  KnetSessionCallbacks cb{local_input, tick_ready, nullptr, nullptr, nullptr};
  KnetSession* s[2];
  for (int i = 0; i < 2; ++i) {
    KnetSessionConfig c = config(uint8_t(i));
    s[i] = knet_session_create(&c, &cb);
    const std::string peer = "127.0.0.1:" + std::to_string(relay.port[i]);
    if (!s[i] || knet_session_open_udp(s[i], "127.0.0.1:0", peer.c_str()) != 0) {
      std::fprintf(stderr, "knet_datagram_bench: peer %d cannot open\n", i);
      return 1;
    }
  }
  std::thread relaying([&] { relay.run(); });
  const uint64_t deadline = knet_now_ms() + 120000;
  std::atomic<uint32_t> played[2]{};
  uint64_t base_dg[2] = {}, base_bytes[2] = {};
  uint32_t base_tick = 0;
  // Counting starts once both run (the handshake is not a played tick).
  std::thread peers[2];
  for (int i = 0; i < 2; ++i) peers[i] = std::thread(play, s[i], ticks, deadline, &played[i], &played[1 - i]);
  while (knet_now_ms() < deadline && (played[0] < 60 || played[1] < 60))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  base_tick = played[0] < played[1] ? played[0].load() : played[1].load();
  uint64_t base_kinds[2][32];
  for (int i = 0; i < 2; ++i) {
    base_dg[i] = relay.datagrams[i], base_bytes[i] = relay.bytes[i];
    for (int k = 0; k < 32; ++k) base_kinds[i][k] = relay.kinds[i][k];
  }
  while (knet_now_ms() < deadline && (played[0] < ticks || played[1] < ticks))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  uint64_t end_dg[2], end_bytes[2], end_kinds[2][32];
  for (int i = 0; i < 2; ++i) {
    end_dg[i] = relay.datagrams[i], end_bytes[i] = relay.bytes[i];
    for (int k = 0; k < 32; ++k) end_kinds[i][k] = relay.kinds[i][k];
  }
  for (auto& t : peers) t.join();
  const uint32_t last = played[0] < played[1] ? played[0].load() : played[1].load();
  relay.stop = true;
  relaying.join();
  const double n = last > base_tick ? double(last - base_tick) : 1.0;
  std::printf("knet_datagram_bench: 2 slots, delay 3, ticks %u..%u%s\n", base_tick, last,
              last >= ticks ? "" : " (NOT finished)");
  for (int i = 0; i < 2; ++i) {
    std::printf("  peer %d: %.2f datagrams and %.0f bytes per played tick (by type:", i,
                double(end_dg[i] - base_dg[i]) / n, double(end_bytes[i] - base_bytes[i]) / n);
    for (int k = 0; k < 32; ++k)
      if (end_kinds[i][k] > base_kinds[i][k]) std::printf(" %d=%.2f", k, double(end_kinds[i][k] - base_kinds[i][k]) / n);
    std::printf(")\n");
  }
  for (KnetSession* x : s) knet_session_free(x);
  return last >= ticks ? 0 : 1;
}
