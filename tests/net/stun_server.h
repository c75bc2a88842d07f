/*
 * Runs a small STUN responder on a background thread, so tests can provoke matching, mismatched
 * and malformed replies without leaving the machine. The constructor binds the socket and starts
 * the thread, which passes each caller's address and transaction id to the same answer builder
 * tests can call directly. Destruction stops the thread.
 */
#pragma once
// A STUN server of our own on 127.0.0.1 for the tests, the answers it builds, and a free port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>
#include "support/test_support.h"

namespace {

// A UDP port that was free a moment ago (bound to the wildcard address, then closed).
inline uint16_t free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline const uint8_t kTx[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

struct Attr {
  uint16_t type;
  uint32_t addr;
  uint16_t port;
  bool xored = false;
};

// Addresses and ports go in as host-order values and are written big-endian; an empty list yields
// just the 20-byte header.
inline std::vector<uint8_t> stun_answer(const std::vector<Attr>& attrs, const uint8_t* tx = kTx) {
  std::vector<uint8_t> d = {0x01, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42};
  d.insert(d.end(), tx, tx + 12);
  for (const Attr& a : attrs) {
    // XORed with the top half of the magic cookie: port 0x1234 goes out as 0x3326.
    uint16_t p = a.xored ? uint16_t(a.port ^ 0x2112) : a.port;
    uint32_t v = a.xored ? a.addr ^ 0x2112A442u : a.addr;
    const uint8_t b[] = {uint8_t(a.type >> 8), uint8_t(a.type), 0, 8, 0, 1, uint8_t(p >> 8), uint8_t(p),
                         uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    d.insert(d.end(), b, b + sizeof b);
  }
  // The length field excludes the 20-byte header, so one attribute gives 32 - 20 = 12.
  const size_t len = d.size() - 20;
  d[2] = uint8_t(len >> 8);
  d[3] = uint8_t(len);
  return d;
}

constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// A STUN server of our own on loopback. It answers every request with `mode`.
class StunServer {
 public:
  enum Mode { kGood, kForeign, kBroken };
  explicit StunServer(Mode mode) : mode_(mode) {
    fd_ = corvael_test::bind_loopback(SOCK_DGRAM, &port_);
    // The 50 ms timeout lets serve() recheck stop_ when no traffic arrives; without it the join in
    // the destructor could block forever.
    timeval tv{0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  ~StunServer() {
    // The socket is closed only after the join, because serve() uses it until it returns.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      uint8_t buf[64];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Timeouts (-1) also land here; a request carrying attributes is neither counted nor
      // answered.
      if (n != 20) continue;
      ++requests_;
      uint8_t tx[12];
      std::memcpy(tx, buf + 8, 12);
      if (mode_ == kForeign) tx[0] ^= 0xFF;
      auto answer = stun_answer({{0x0020, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), true}}, tx);
      // Claims 6 bytes of attributes although 12 follow.
      if (mode_ == kBroken) answer[3] = 6;
      sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  Mode mode_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace
