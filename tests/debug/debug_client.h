#pragma once
// Helpers of the debug server tests: a request run in-process through the dispatcher, a request
// over loopback to a running server, and small reply readers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "debug/server.h"

namespace debug_test {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One request line through the dispatcher on this thread; the reply text.
inline std::string dispatch(const std::string& line) {
  debug_dispatch_line(line.c_str());
  return debug_last_reply();
}

inline uint64_t count_of(const std::string& text, const std::string& needle) {
  uint64_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The number after "key": in text (0 when absent).
inline uint64_t number_after(const std::string& text, const std::string& key) {
  const size_t at = text.find("\"" + key + "\":");
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size() + 3, nullptr, 10);
}

// A connection to 127.0.0.1:port, retried for up to wait_s seconds; -1 when none came.
inline int connect_to(int port, double wait_s) {
  const auto start = Clock::now();
  for (;;) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    if (seconds_since(start) > wait_s) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Everything the server sends until it closes (at most 45 s).
inline std::string read_all(int fd) {
  std::string got;
  const auto start = Clock::now();
  char buf[65536];
  while (seconds_since(start) < 45) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

// One request over loopback: the bytes as given, then the whole reply.
inline std::string ask(int port, const std::string& bytes) {
  const int fd = connect_to(port, 20);
  if (fd < 0) return "<no connection>";
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string reply = read_all(fd);
  close(fd);
  return reply;
}

}  // namespace debug_test
