// A lobby server stand-in for the tests: a WebSocket server on 127.0.0.1 that the test steps
// by hand (no thread), speaking what the lobby client expects: the HTTP upgrade with its accept
// value (or a wrong one on request), unmasked text frames out, masked client frames in. Also the
// frame codec for a socketpair the client writes into directly.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lobby/lobby_client.h"
#include "lobby/lobby_json.h"
#include "net/knet_socket.h"
#include "support/test_support.h"

namespace lobby_test {

inline std::string base64(const uint8_t* in, size_t n) {
  std::vector<char> out(4 * ((n + 2) / 3) + 1);
  lobby_base64(in, n, out.data());
  return out.data();
}

inline std::string accept_of(const std::string& key) {
  const std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t d[SHA_DIGEST_LENGTH];
  SHA1((const unsigned char*)s.data(), s.size(), d);
  return base64(d, sizeof d);
}

// A server frame: FIN and the opcode, the length (7 or 16 bits), no mask.
inline std::string server_frame(const std::string& payload, int opcode = 1, bool masked = false) {
  std::string f;
  f += (char)(0x80 | opcode);
  const uint8_t m = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f += (char)(m | payload.size());
  } else {
    f += (char)(m | 126);
    f += (char)(payload.size() >> 8);
    f += (char)(payload.size() & 0xFF);
  }
  if (masked) f += std::string(4, '\0');
  return f + payload;
}

struct ClientFrame {
  int opcode;
  bool masked;
  size_t header;
  std::string text;
};

// Takes the complete client frames off the front of buf.
inline std::vector<ClientFrame> take_frames(std::string& buf) {
  std::vector<ClientFrame> out;
  for (;;) {
    if (buf.size() < 2) break;
    const uint8_t b1 = (uint8_t)buf[1];
    size_t len = b1 & 0x7F, h = 2;
    if (len == 126) {
      if (buf.size() < 4) break;
      len = (size_t)(uint8_t)buf[2] << 8 | (uint8_t)buf[3];
      h = 4;
    }
    const bool masked = b1 & 0x80;
    const size_t mh = h + (masked ? 4 : 0);
    if (buf.size() < mh + len) break;
    ClientFrame f{(uint8_t)buf[0] & 0x0F, masked, mh, buf.substr(mh, len)};
    if (masked)
      for (size_t i = 0; i < len; ++i) f.text[i] ^= buf[h + (i & 3)];
    out.push_back(f);
    buf.erase(0, mh + len);
  }
  return out;
}

inline std::string drain(int fd) {
  std::string out;
  char b[65536];
  for (;;) {
    const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(b, (size_t)n);
  }
  return out;
}

enum class Upgrade { kGood, kWrongAccept, kNot101 };

class LobbyServer {
 public:
  explicit LobbyServer(Upgrade mode = Upgrade::kGood) : mode_(mode) {
    listen_fd_ = corvael_test::bind_loopback(SOCK_STREAM | SOCK_NONBLOCK, &port_);
    if (listen_fd_ >= 0) listen(listen_fd_, 4);
  }
  ~LobbyServer() {
    if (conn_ >= 0) close(conn_);
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "/lobby") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + path;
  }
  bool connected() const { return conn_ >= 0; }
  bool upgraded() const { return upgraded_; }
  const std::string& request() const { return request_; }
  // Bytes sent right behind the upgrade answer, in the same write.
  std::string after_upgrade;

  // Accepts, answers the upgrade and collects frames; returns false once the client has gone.
  bool step() {
    if (conn_ < 0) {
      conn_ = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK);
      if (conn_ < 0) return true;
    }
    char b[65536];
    for (;;) {
      const ssize_t n = recv(conn_, b, sizeof b, 0);
      if (n == 0) {
        gone_ = true;
        return false;
      }
      if (n < 0) break;
      in_.append(b, (size_t)n);
    }
    if (!upgraded_) {
      const size_t end = in_.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      request_ = in_.substr(0, end + 4);
      in_.erase(0, end + 4);
      const size_t k = request_.find("Sec-WebSocket-Key: ");
      const std::string key = k == std::string::npos ? "" : request_.substr(k + 19, 24);
      std::string answer;
      if (mode_ == Upgrade::kNot101)
        answer = "HTTP/1.1 200 OK\r\nX-Note: 101\r\n\r\n";
      else
        answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " +
                 (mode_ == Upgrade::kWrongAccept ? accept_of(key + "x") : accept_of(key)) + "\r\n\r\n";
      send_raw(answer + after_upgrade);
      upgraded_ = true;
    }
    for (ClientFrame& f : take_frames(in_)) frames.push_back(f);
    return true;
  }
  void send_raw(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = send(conn_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        at += (size_t)n;
        continue;
      }
      pollfd p{conn_, POLLOUT, 0};
      if (poll(&p, 1, 1000) <= 0) return;
    }
  }
  void send_text(const std::string& text) { send_raw(server_frame(text)); }
  bool gone() const { return gone_; }

  std::vector<ClientFrame> frames;

 private:
  Upgrade mode_;
  int listen_fd_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
  bool upgraded_ = false;
  bool gone_ = false;
  std::string in_, request_;
};

// Steps the lobby client and the server until done() or the time (ms) has passed.
template <class F>
bool pump_until(LobbyServer& server, F done, uint64_t ms = 2000) {
  const uint64_t until = knet_now_ms() + ms;
  while (knet_now_ms() < until) {
    lobby_pump();
    server.step();
    if (done()) return true;
    knet_sleep_us(1000);
  }
  return false;
}

}  // namespace lobby_test
