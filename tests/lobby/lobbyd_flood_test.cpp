// corvael-lobbyd against clients that misbehave on loopback: a room member that floods chat and
// never reads, the same member with the rate limit opened so that only its unread answers stop
// it (it is dropped in the middle of a room broadcast), and 64 connections that never send a
// byte. The server is stepped by the test between the clients' moves; every loop is bounded and
// waits for the event it needs. Runs under AddressSanitizer in CI.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "net/knet_socket.h"
#include "tools/lobbyd/lobbyd.h"

namespace {

// A WebSocket client of its own: masked text frames out, the server's frames in.
struct Peer {
  int fd = -1;
  std::string in;
  bool open = false, closed = false;
  std::vector<std::string> texts;

  Peer(uint16_t port, int rcvbuf = 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connect(fd, (sockaddr*)&a, sizeof a);
  }
  ~Peer() {
    if (fd >= 0) close(fd);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool raw(const std::string& bytes) { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size(); }
  void upgrade() {
    raw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  }
  // Sends one text frame; false when the socket took none of it (full) or is gone.
  bool text(const std::string& t) {
    std::string f;
    f += (char)0x81;
    if (t.size() < 126) {
      f += (char)(0x80 | t.size());
    } else {
      f += (char)(0x80 | 126);
      f += (char)(t.size() >> 8);
      f += (char)(t.size() & 0xFF);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (size_t i = 0; i < t.size(); ++i) f += (char)(t[i] ^ mask[i & 3]);
    const ssize_t n = ::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) closed = true;
    return n == (ssize_t)f.size();
  }
  void read() {
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closed = true;
        break;
      }
      if (n < 0) break;
      in.append(buf, (size_t)n);
    }
    if (!open) {
      const size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      open = in.rfind("HTTP/1.1 101", 0) == 0;
      in.erase(0, end + 4);
    }
    while (in.size() >= 2) {
      size_t len = (uint8_t)in[1] & 0x7F, h = 2;
      if (len == 126) {
        if (in.size() < 4) return;
        len = (size_t)(uint8_t)in[2] << 8 | (uint8_t)in[3];
        h = 4;
      }
      if (in.size() < h + len) return;
      texts.push_back(in.substr(h, len));
      in.erase(0, h + len);
    }
  }
  bool got(const std::string& part) const {
    for (const std::string& t : texts)
      if (t.find(part) != std::string::npos) return true;
    return false;
  }
  std::string first(const std::string& part) const {
    for (const std::string& t : texts)
      if (t.find(part) != std::string::npos) return t;
    return "";
  }
};

// Steps the server (and reads the listening peers) until done() or the time cap.
bool serve_until(Lobbyd& server, const std::vector<Peer*>& readers, const std::function<bool()>& done,
                 uint64_t cap_ms = 10000) {
  const uint64_t end = knet_now_ms() + cap_ms;
  while (knet_now_ms() < end) {
    server.step(2);
    for (Peer* p : readers) p->read();
    if (done()) return true;
  }
  return false;
}

std::string id_in(const std::string& text, const char* key) {
  const std::string k = std::string("\"") + key + "\":\"";
  const size_t at = text.find(k);
  if (at == std::string::npos) return "";
  return text.substr(at + k.size(), text.find('"', at + k.size()) - at - k.size());
}

// Ann hosts a room of three seats, Bo joins, then the flooder: all of them open and seated.
struct Room3 {
  Lobbyd& server;
  Peer ann, bo, flooder;
  Room3(Lobbyd& s, uint16_t port) : server(s), ann(port), bo(port), flooder(port, 4096) {}

  bool meet() {
    for (Peer* p : {&ann, &bo, &flooder}) p->upgrade();
    if (!serve_until(server, {&ann, &bo, &flooder}, [&] { return ann.got("welcome") && bo.got("welcome") && flooder.got("welcome"); }))
      return false;
    ann.text("{\"op\":\"create\",\"name\":\"R\",\"game_name\":\"G\",\"game_version\":\"1\",\"max_slots\":3}");
    if (!serve_until(server, {&ann}, [&] { return ann.got("\"op\":\"created\""); })) return false;
    const std::string id = id_in(ann.first("\"op\":\"created\""), "lobby_id");
    const std::string join = "{\"op\":\"join\",\"lobby_id\":\"" + id + "\",\"game_name\":\"G\",\"game_version\":\"1\"}";
    bo.text(join);
    flooder.text(join);
    return serve_until(server, {&ann, &bo, &flooder},
                       [&] { return ann.got("\"player_count\":3") && flooder.got("\"op\":\"joined\""); });
  }
  // One chat line from each of Ann and Bo, each seen by the other.
  bool exchange(const std::string& tag, const std::function<void()>& meanwhile) {
    ann.text("{\"op\":\"chat\",\"text\":\"ann " + tag + "\"}");
    bo.text("{\"op\":\"chat\",\"text\":\"bo " + tag + "\"}");
    return serve_until(server, {&ann, &bo}, [&] {
      meanwhile();
      return ann.got("\"bo " + tag + "\"") && bo.got("\"ann " + tag + "\"");
    });
  }
};

const std::string kLine = "{\"op\":\"chat\",\"text\":\"" + std::string(200, 'x') + "\"}";

// Floods at the server's own limits: the rate limit refuses the excess and closes the flooder.
TEST(LobbydFlood, AFlooderThatNeverReadsIsClosedAndTheRoomChatsOn) {
  LobbydConfig cfg;
  cfg.port = 0;
  Lobbyd server(cfg);
  ASSERT_TRUE(server.start());
  Room3 room(server, server.port());
  ASSERT_TRUE(room.meet());
  ASSERT_TRUE(room.exchange("before", [] {}));
  int round = 0;
  const auto flood = [&] {
    for (int i = 0; i < 50 && !room.flooder.closed; ++i) room.flooder.text(kLine);
  };
  // Ann and Bo keep talking while the flood runs, one exchange at a time.
  while (server.status().flooders_dropped == 0 && round < 200)
    ASSERT_TRUE(room.exchange("r" + std::to_string(round++), flood)) << server.status_json() << " round " << round;
  EXPECT_EQ(server.status().flooders_dropped, 1u);
  EXPECT_GT(server.status().messages_rate_limited, 200u);
  EXPECT_TRUE(serve_until(server, {&room.ann, &room.bo}, [&] { return room.ann.got("\"player_count\":2"); }))
      << "the others hear that the flooder left";
  EXPECT_TRUE(room.exchange("after", [] {}));
  EXPECT_EQ(server.status().clients, 2);
  EXPECT_EQ(server.status().slow_readers_dropped, 0u);
}

// With the rate limit opened, the flooder's own unread answers pass the outgoing limit in the
// middle of a broadcast to its room; it is closed after the broadcast, the others get every line.
TEST(LobbydFlood, AReaderThatDoesNotKeepUpIsClosedByItsOutgoingLimit) {
  LobbydConfig cfg;
  cfg.port = 0;
  cfg.msg_rate = 1000000;
  cfg.msg_burst = 1000000;
  cfg.out_limit = 64 * 1024;
  Lobbyd server(cfg);
  ASSERT_TRUE(server.start());
  Room3 room(server, server.port());
  ASSERT_TRUE(room.meet());
  ASSERT_TRUE(room.exchange("before", [] {}));
  size_t flooded = 0;
  const auto flood = [&] {
    for (int i = 0; i < 50 && !room.flooder.closed; ++i) flooded += room.flooder.text(kLine);
  };
  int round = 0;
  while (server.status().slow_readers_dropped == 0 && round < 2000)
    ASSERT_TRUE(room.exchange("r" + std::to_string(round++), flood)) << server.status_json() << " round " << round;
  EXPECT_EQ(server.status().slow_readers_dropped, 1u);
  EXPECT_EQ(server.status().flooders_dropped, 0u);
  EXPECT_GT(flooded, 100u);
  EXPECT_TRUE(serve_until(server, {&room.ann, &room.bo}, [&] { return room.ann.got("\"player_count\":2"); }));
  EXPECT_TRUE(room.exchange("after", [] {}));
  EXPECT_EQ(server.status().clients, 2);
}

// 64 connections that never send a byte fill the table; the handshake deadline (5 s) closes them
// all, and then a real client is served.
TEST(LobbydFlood, SilentConnectionsAreClosedAndARealClientGetsIn) {
  LobbydConfig cfg;
  cfg.port = 0;
  Lobbyd server(cfg);
  ASSERT_TRUE(server.start());
  std::vector<Peer*> silent;
  for (int i = 0; i < Lobbyd::kMaxClients; ++i) silent.push_back(new Peer(server.port()));
  const uint64_t started = knet_now_ms();
  ASSERT_TRUE(serve_until(server, {}, [&] { return server.status().clients == Lobbyd::kMaxClients; }));
  {
    Peer late(server.port());  // no room for it while the silent ones hold the table
    ASSERT_TRUE(serve_until(server, {&late}, [&] { return late.closed; }));
    EXPECT_EQ(server.status().connections_refused_full, 1u);
  }
  const uint64_t spent = knet_now_ms() - started;
  const bool cleared = serve_until(server, {}, [&] { return server.status().handshake_timeouts == (uint64_t)Lobbyd::kMaxClients; },
                                   spent < 10000 ? 10000 - spent : 0);
  EXPECT_TRUE(cleared) << server.status().handshake_timeouts << " of 64 closed within 10 s";
  EXPECT_EQ(server.status().clients, 0);
  int seen_closed = 0;
  for (Peer* p : silent) {
    p->read();
    seen_closed += p->closed;
    delete p;
  }
  EXPECT_EQ(seen_closed, Lobbyd::kMaxClients);
  Peer real(server.port());
  real.upgrade();
  EXPECT_TRUE(serve_until(server, {&real}, [&] { return real.got("\"op\":\"welcome\""); }));
  EXPECT_EQ(server.status().clients, 1);
}

}  // namespace
