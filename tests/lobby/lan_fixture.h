// A LAN lobby instance of its own for a test (or a test thread): fresh state, a private lobby
// file, a fixed BIOS offer and broadcasts kept on loopback.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lobby/lan_internal.h"
#include "lobby/lan_lobby.h"
#include "net/knet_socket.h"
#include "netplay/netplay_entry.h"

namespace lan_test {

inline std::string temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/corvael-lan-XXXXXX";
  if (!mkdtemp(pattern.data())) return "/tmp";
  return pattern;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The BIOS offer every instance of a test reports unless the test sets another one.
struct FakeBios {
  BiosOffer offer{1, 1, 0, 1, 0, 0};
};

inline thread_local FakeBios* t_bios = nullptr;
inline void fake_bios_source(const char*, BiosOffer* out) {
  static const BiosOffer none{1, 1, 0, 1, 0, 0};
  *out = t_bios ? t_bios->offer : none;
}

// One instance bound to the calling thread while it lives.
class Instance {
 public:
  explicit Instance(const std::string& dir, const char* display_name = "Player") : dir_(dir) {
    state_ = lan_state_new();
    lan_use_state(state_);
    lan_set_lobby_file_path((dir + "/netplay_lan_lobby.txt").c_str());
    lan_set_display_name(display_name);
    lan_set_broadcast_address(INADDR_LOOPBACK);
    lan_set_bios_source(fake_bios_source);
    t_bios = &bios;
  }
  ~Instance() {
    lan_use_state(state_);
    lan_close_socket();
    lan_state_free(state_);
    lan_use_state(nullptr);
    t_bios = nullptr;
  }
  void use() {
    lan_use_state(state_);
    t_bios = &bios;
  }
  LanLobbyState& state() { return *state_; }
  std::string file() const { return dir_ + "/netplay_lan_lobby.txt"; }
  FakeBios bios;

 private:
  std::string dir_;
  LanLobbyState* state_;
};

// A free UDP port on this machine (bound once, then released).
inline int free_udp_port() {
  int fd = knet_udp_socket();
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  knet_bind(fd, &any);
  socklen_t len = sizeof any;
  getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len);
  knet_socket_close(&fd);
  return ntohs(any.sin_port);
}

inline sockaddr_in address(const char* dotted, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, dotted, &a.sin_addr);
  a.sin_port = htons((uint16_t)port);
  return a;
}

// A hand-written client on its own socket: what any machine on the network can send.
struct RawClient {
  int fd = -1;
  int port = 0;  // the port it listens on
  RawClient() {
    fd = knet_udp_socket();
    knet_set_nonblocking(fd);
    sockaddr_in any = lan_test::address("127.0.0.1", 0);
    knet_bind(fd, &any);
    socklen_t len = sizeof any;
    getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len);
    port = ntohs(any.sin_port);
  }
  ~RawClient() { knet_socket_close(&fd); }
  void send(const std::string& text, int to_port) {
    const sockaddr_in to = lan_test::address("127.0.0.1", to_port);
    knet_sendto(fd, text.data(), text.size(), &to);
  }
  // Every datagram that arrives until one contains `text` (included), joined by "|"; the limit
  // is generous and only ends a wait whose event never comes (`what` names it in the failure).
  std::string drain_until(const std::string& text, const char* what, int ms = 20000) {
    std::string all;
    const uint64_t end = knet_now_ms() + (uint64_t)ms;
    char buf[8448];
    while (knet_now_ms() < end) {
      sockaddr_in from{};
      int wb = 0;
      const int n = knet_recvfrom(fd, buf, sizeof buf - 1, &from, &wb);
      if (n < 0) {
        knet_sleep_us(2000);
        continue;
      }
      all.append(buf, (size_t)n);
      all += "|";
      if (std::string(buf, (size_t)n).find(text) != std::string::npos) return all;
    }
    ADD_FAILURE() << "waited " << ms << " ms for " << what << "; received: " << all;
    return all;
  }
  // What the host at `to_port` answered to everything sent before: a PING goes after it, and the
  // host handles its datagrams in order, so its PONG closes the answer. The PONG is cut off.
  // (PINGs are answered at most five times a second per address: one that goes unanswered is
  // sent again.)
  std::string answered(int to_port) {
    std::string all;
    char buf[8448];
    const uint64_t end = knet_now_ms() + 20000;
    while (knet_now_ms() < end) {
      send("QUIB1 PING\n", to_port);
      const uint64_t again = knet_now_ms() + 1500;
      while (knet_now_ms() < again) {
        sockaddr_in from{};
        int wb = 0;
        const int n = knet_recvfrom(fd, buf, sizeof buf - 1, &from, &wb);
        if (n < 0) {
          knet_sleep_us(2000);
          continue;
        }
        const std::string d(buf, (size_t)n);
        if (d.rfind("QUIB1 PONG", 0) == 0) return all;
        all += d + "|";
      }
    }
    ADD_FAILURE() << "waited 20000 ms for the host's PONG after the earlier datagrams; received: " << all;
    return all;
  }
  // Every datagram that arrives within ms, joined by "|".
  std::string drain(int ms) {
    std::string all;
    const uint64_t end = knet_now_ms() + (uint64_t)ms;
    char buf[8448];
    while (knet_now_ms() < end) {
      sockaddr_in from{};
      int wb = 0;
      const int n = knet_recvfrom(fd, buf, sizeof buf - 1, &from, &wb);
      if (n < 0) {
        knet_sleep_us(2000);
        continue;
      }
      all.append(buf, (size_t)n);
      all += "|";
    }
    return all;
  }
};

// Feeds one datagram through the handlers of the current role.
inline void feed(const std::string& text, const sockaddr_in& from) {
  std::string copy = text;
  lan_handle_datagram(copy.data(), copy.size(), from);
}

}  // namespace lan_test
