// corvael-lobbyd against clients that misbehave on loopback: a room member that floods chat and
// never reads, the same member with the rate limit opened so that only its unread answers stop
// it (it is dropped in the middle of a room broadcast), and one address's silent sockets and idle
// WebSockets beside the program's own lobby client and a four-player match. The server is
// stepped by the test between the clients' moves; every loop is bounded and waits for the event
// it needs. Runs under AddressSanitizer in CI.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/hash.h"
#include "lobby/lobby_client.h"
#include "lobby/lobby_internal.h"
#include "net/knet_socket.h"
#include "tools/lobbyd/lobbyd.h"

namespace {

// A WebSocket client of its own: masked text frames out, the server's frames in.
struct Peer {
  int fd = -1;
  std::string in;
  bool open = false, closed = false;
  std::vector<std::string> texts;

  // Connects to 127.0.0.1 from the loopback address `from`.
  explicit Peer(uint16_t port, int rcvbuf = 0, const char* from = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    inet_pton(AF_INET, from, &own.sin_addr);
    bind(fd, (sockaddr*)&own, sizeof own);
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

// The proof a match program attaches with: the SHA-256 of the tag and the match key's digits.
std::string attach_proof(const std::string& key) {
  const std::string text = "corvael-match-attach-v1" + key;
  uint8_t d[32];
  sha256_digest(text.data(), text.size(), d);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string(hex);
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

// One address opens 64 WebSockets that never speak and 64 sockets that never send a byte: it
// gets its share of the table and no more, so the program's own lobby client from another
// address is welcomed while they are open. The idle WebSockets answer no ping and are closed
// after the idle deadline; the lobby client answers its pings and stays; and a four-player match
// with its four match programs still starts from one address.
TEST(LobbydFlood, IdleConnectionsOfOneAddressLockNobodyOut) {
  LobbydConfig cfg;
  cfg.port = 0;
  // Short deadlines, far enough apart that each step below ends well before the next deadline.
  cfg.handshake_ms = 2500;
  cfg.idle_ms = 8000;
  cfg.ice_launch = true;
  Lobbyd server(cfg);
  ASSERT_TRUE(server.start());
  // The lobby client is pumped in every round once it connects: it answers its pings meanwhile.
  const auto serve = [&](const std::vector<Peer*>& readers, const std::function<bool()>& done, uint64_t cap_ms = 20000) {
    return serve_until(server, readers, [&] {
      lobby_pump();
      return done();
    }, cap_ms);
  };
  std::vector<Peer*> flood;  // everything from 127.0.0.2
  const auto open_from_2 = [&](int n, bool websocket) {
    std::vector<Peer*> batch;
    for (int i = 0; i < n; ++i) {
      batch.push_back(new Peer(server.port(), 0, "127.0.0.2"));
      if (websocket) batch.back()->upgrade();
      flood.push_back(batch.back());
    }
    return batch;
  };
  const auto settled = [](const std::vector<Peer*>& batch) {
    for (const Peer* p : batch)
      if (!p->closed && !p->got("\"op\":\"welcome\"")) return false;
    return true;
  };
  const auto welcomed = [](const std::vector<Peer*>& batch) {
    int n = 0;
    for (const Peer* p : batch) n += p->got("\"op\":\"welcome\"") && !p->closed;
    return n;
  };
  // WebSockets eight at a time (a batch waits for its upgrades), `n` of them; the number welcomed.
  const auto websockets = [&](int n) {
    int in = 0;
    for (int b = 0; b < n / Lobbyd::kMaxWaitingPerAddress; ++b) {
      const std::vector<Peer*> batch = open_from_2(Lobbyd::kMaxWaitingPerAddress, true);
      if (!serve(batch, [&] { return settled(batch); })) return -1;
      in += welcomed(batch);
    }
    return in;
  };
  const auto refusals = [&] {
    const LobbydStatus s = server.status();
    return s.connections_refused_full + s.connections_refused_address_waiting + s.connections_refused_address_full;
  };
  lobby_client_reset_all();

  // 16 WebSockets, then 64 silent sockets, of which the address may hold 8 waiting.
  EXPECT_EQ(websockets(16), 16);
  const std::vector<Peer*> silent = open_from_2(64, false);
  ASSERT_TRUE(serve(silent, [&] { return server.status().connections_refused_address_waiting == 56; }))
      << server.status_json();
  EXPECT_EQ(server.status().clients, 24);
  // The program's lobby client from 127.0.0.1, while every one of them is still open.
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
  ASSERT_EQ(lobby_connect(url.c_str()), 0);
  EXPECT_TRUE(serve({}, [] { return lobby_client().open && lobby_client_identity().player_id[0]; }));
  const uint64_t welcomed_at = knet_now_ms();
  EXPECT_EQ(server.status().handshake_timeouts, 0u) << "the silent sockets were still open";
  EXPECT_EQ(server.status().idle_timeouts, 0u) << "the idle WebSockets were still open";
  EXPECT_EQ(refusals(), 56u) << "none for 127.0.0.1";
  // Once the silent ones are past their upgrade deadline, 48 more WebSockets: 16 fill the
  // address's 32, the rest are refused.
  ASSERT_TRUE(serve({}, [&] { return server.status().handshake_timeouts == 8; })) << server.status_json();
  EXPECT_EQ(websockets(48), 16);
  EXPECT_EQ(server.status().connections_refused_address_full, 32u);
  EXPECT_EQ(server.status().clients, Lobbyd::kMaxPerAddress + 1);

  // Past the idle deadline the 32 idle WebSockets are closed; the lobby client, which answers
  // its pings, outlives a deadline of its own and stays.
  EXPECT_TRUE(serve({}, [&] { return server.status().idle_timeouts == 32; })) << server.status_json();
  serve({}, [&] { return knet_now_ms() - welcomed_at > (uint64_t)cfg.idle_ms * 4 / 3 || !lobby_connected(); });
  EXPECT_TRUE(lobby_connected());
  EXPECT_EQ(server.status().idle_timeouts, 32u);
  EXPECT_EQ(server.status().clients, 1);
  int seen_closed = 0;
  for (Peer* p : flood) {
    p->read();
    seen_closed += p->closed;
  }
  EXPECT_EQ(seen_closed, 128);
  EXPECT_NE(server.status_json().find("\"handshake_timeouts\":8,\"idle_timeouts\":32,\"connections_refused_full\":0,"
                                      "\"connections_refused_address_waiting\":56,\"connections_refused_address_full\":32"),
            std::string::npos)
      << server.status_json();
  const uint64_t refused = refusals();

  // Four players on 127.0.0.1 meet, get ready and start; their four match programs attach.
  Peer p0(server.port()), p1(server.port()), p2(server.port()), p3(server.port());
  const std::vector<Peer*> players = {&p0, &p1, &p2, &p3};
  for (Peer* p : players) p->upgrade();
  ASSERT_TRUE(serve_until(server, players, [&] { return welcomed(players) == 4; }));
  p0.text("{\"op\":\"create\",\"name\":\"Four\",\"game_name\":\"G\",\"game_version\":\"1\",\"max_slots\":4}");
  ASSERT_TRUE(serve_until(server, players, [&] { return p0.got("\"op\":\"created\""); }));
  const std::string room = id_in(p0.first("\"op\":\"created\""), "lobby_id");
  for (Peer* p : {&p1, &p2, &p3})
    p->text("{\"op\":\"join\",\"lobby_id\":\"" + room + "\",\"game_name\":\"G\",\"game_version\":\"1\"}");
  ASSERT_TRUE(serve_until(server, players, [&] { return p0.got("\"player_count\":4"); }));
  for (Peer* p : players) p->text("{\"op\":\"set_ready\",\"ready\":true}");
  ASSERT_TRUE(serve_until(server, players, [&] { return p0.got("\"all_ready\":true"); }));
  const std::string key(64, 'b');
  p0.text("{\"op\":\"start\",\"match_key\":\"" + key + "\"}");
  ASSERT_TRUE(serve_until(server, players, [&] {
    for (const Peer* p : players)
      if (!p->got("\"match_key\":\"" + key + "\"")) return false;
    return true;
  }));
  Peer m0(server.port()), m1(server.port()), m2(server.port()), m3(server.port());
  const std::vector<Peer*> programs = {&m0, &m1, &m2, &m3};
  for (Peer* m : programs) m->upgrade();
  ASSERT_TRUE(serve_until(server, programs, [&] { return welcomed(programs) == 4; }));
  const std::string proof = attach_proof(key);
  for (size_t i = 0; i < 4; ++i)
    programs[i]->text("{\"op\":\"attach\",\"lobby_id\":\"" + room + "\",\"player_id\":\"" +
                      id_in(players[i]->first("\"op\":\"welcome\""), "player_id") + "\",\"proof\":\"" + proof + "\"}");
  EXPECT_TRUE(serve_until(server, programs, [&] {
    for (const Peer* m : programs)
      if (!m->got("\"op\":\"attached\"")) return false;
    return true;
  }));
  EXPECT_EQ(server.status().clients, 9);
  EXPECT_EQ(refusals(), refused);
  lobby_client_reset_all();
  lobby_connect_wait();
  for (Peer* p : flood) delete p;
}

// Eight addresses, each with as many idle WebSockets as an address may hold, would fill the whole
// table: the upgraded connections keep to their share of it, an idle one of the address holding
// the most giving way to another address's upgrade, so a newcomer still gets in and GET /status is
// still answered.
TEST(LobbydFlood, EightAddressesOfIdleWebSocketsLeaveRoomForANewcomerAndStatus) {
  LobbydConfig cfg;
  cfg.port = 0;
  cfg.handshake_ms = 60000;
  cfg.idle_ms = 600000;
  Lobbyd server(cfg);
  ASSERT_TRUE(server.start());
  std::vector<std::unique_ptr<Peer>> all;
  int welcomed = 0;
  for (int a = 0; a < 8; ++a) {
    const std::string from = "127.0.0." + std::to_string(2 + a);
    for (int b = 0; b < Lobbyd::kMaxPerAddress / Lobbyd::kMaxWaitingPerAddress; ++b) {
      std::vector<Peer*> batch;
      for (int i = 0; i < Lobbyd::kMaxWaitingPerAddress; ++i) {
        all.push_back(std::make_unique<Peer>(server.port(), 0, from.c_str()));
        all.back()->upgrade();
        batch.push_back(all.back().get());
      }
      ASSERT_TRUE(serve_until(server, batch, [&] {
        for (const Peer* p : batch)
          if (!p->closed && !p->got("\"op\":\"welcome\"")) return false;
        return true;
      })) << from << " " << server.status_json();
      for (const Peer* p : batch) welcomed += p->got("\"op\":\"welcome\"");
    }
  }
  EXPECT_EQ(welcomed, 8 * Lobbyd::kMaxPerAddress - 4) << "four upgrades of the last address were refused";
  const LobbydStatus held = server.status();
  EXPECT_EQ(held.clients, Lobbyd::kMaxClients - Lobbyd::kHeldForNewcomers);
  EXPECT_EQ(held.idle_connections_evicted, 28u) << "the last address's upgrades took the others' idle places";
  EXPECT_EQ(held.upgrades_refused_full, 4u);
  EXPECT_EQ(held.connections_refused_full, 0u);
  // A newcomer from a ninth address is welcomed; GET /status from a tenth is answered.
  Peer newcomer(server.port(), 0, "127.0.0.10");
  newcomer.upgrade();
  ASSERT_TRUE(serve_until(server, {&newcomer}, [&] { return newcomer.got("\"op\":\"welcome\""); }))
      << server.status_json();
  Peer status(server.port(), 0, "127.0.0.11");
  std::string answer;
  bool asked = false, ended = false;
  ASSERT_TRUE(serve_until(server, {}, [&] {
    asked = asked || status.raw("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    char buf[4096];
    const ssize_t n = recv(status.fd, buf, sizeof buf, 0);
    if (n > 0) answer.append(buf, (size_t)n);
    ended = ended || n == 0;
    return ended;
  })) << server.status_json();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("\"idle_connections_evicted\":29"), std::string::npos) << answer;
}

}  // namespace
