// Matches that start from a lobby: corvael-lobbyd on 127.0.0.1, two players meeting in a room over
// its WebSocket protocol (the test is their outside launcher: create, join, ready, PLAY), and two
// headless instances of the program that each take their seat from a launch record
// (TAMSEL_NETPLAY_LAUNCH) and play the demo with equal checksums. Launch records without a key,
// with another key on one side or without a local address are refused with their reason, and no
// refused instance ends with status 0. A proxy that records the guest's datagrams and sends them
// again after the guest was killed neither keeps the host's match alive nor gets one accepted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lobby/lobby_client.h"
#include "lobby/lobby_json.h"
#include "net/knet_socket.h"
#include "support/test_support.h"
#include "tests/netplay/netplay_instance.h"

namespace {

using namespace netplay_test;

std::string tail(const std::string& s) { return s.substr(s.size() > 5000 ? s.size() - 5000 : 0); }

// The lobby server as a child process on 127.0.0.1.
struct Lobbyd {
  pid_t pid = -1;
  uint16_t port = 0;

  bool start() {
    const int fd = corvael_test::bind_loopback(SOCK_STREAM, &port);
    close(fd);
    pid = fork();
    if (pid == 0) {
      const std::string program = corvael_test::build_dir() + "/tools/corvael-lobbyd", p = std::to_string(port);
      execl(program.c_str(), program.c_str(), "--bind", "127.0.0.1", "--port", p.c_str(), (char*)nullptr);
      _exit(127);
    }
    // Up once a connection is taken.
    const uint64_t t0 = now_ms();
    while (now_ms() - t0 < 20000) {
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
      const bool up = connect(s, (sockaddr*)&a, sizeof a) == 0;
      close(s);
      if (up) return true;
      usleep(20000);
    }
    return false;
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }
  ~Lobbyd() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// One player's connection to the lobby server: masked text frames out, the server's frames in.
struct Player {
  int fd = -1;
  std::string in;
  bool open = false;
  std::vector<std::string> texts;

  explicit Player(uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connect(fd, (sockaddr*)&a, sizeof a);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    raw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  }
  ~Player() {
    if (fd >= 0) close(fd);
  }
  void raw(const std::string& b) { ::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }
  void text(const std::string& t) {
    std::string f(1, (char)0x81);
    if (t.size() < 126) {
      f += (char)(0x80 | t.size());
    } else {
      f += (char)(0x80 | 126);
      f += (char)(t.size() >> 8);
      f += (char)(t.size() & 0xFF);
    }
    const char mask[4] = {0x5A, 0x11, 0x7E, 0x23};
    f.append(mask, 4);
    for (size_t i = 0; i < t.size(); ++i) f += (char)(t[i] ^ mask[i & 3]);
    raw(f);
  }
  void read() {
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, size_t(n));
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
        len = size_t((uint8_t)in[2]) << 8 | (uint8_t)in[3];
        h = 4;
      }
      if (in.size() < h + len) return;
      texts.push_back(in.substr(h, len));
      in.erase(0, h + len);
    }
  }
  // The latest message holding `part` once it came (bounded); empty on the time-out.
  std::string wait(const std::string& part, uint64_t ms = 10000) {
    const uint64_t t0 = now_ms();
    for (;;) {
      read();
      for (auto it = texts.rbegin(); it != texts.rend(); ++it)
        if (it->find(part) != std::string::npos) return *it;
      if (now_ms() - t0 > ms) return "";
      usleep(5000);
    }
  }
};

std::string field_text(const std::string& json, const std::string& key) {
  const std::string head = "\"" + key + "\":\"";
  const size_t at = json.find(head);
  if (at == std::string::npos) return "";
  const size_t from = at + head.size();
  return json.substr(from, json.find('"', from) - from);
}

std::string replace_once(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

std::string random_key_hex() {
  uint8_t key[32];
  EXPECT_EQ(knet_random_bytes(key, sizeof key), 0);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", key[i]);
  return hex;
}

// What each player's launcher kept of the room: its id, its seat, the last room state and the
// launch, as the launch record hands them to the program.
struct Seat {
  std::string player_id, seat, room, launch;
  std::string record(const std::string& url, const std::string& launch_text) const {
    return "{\"handoff_player_id\":\"" + player_id + "\",\"handoff_lobby_url\":\"" + url +
           "\",\"handoff_server_ip\":\"127.0.0.1\",\"handoff_seat\":" + seat + ",\"handoff_room\":" + room +
           ",\"handoff_launch\":" + launch_text + "}";
  }
};

// The "start" text of the host program's settle answer (`--netplay-query`); empty without one.
std::string settled_start(const std::string& seat_record) {
  corvael_test::TempDir dir;
  const std::string program = dir.file("corvael"), rec = dir.file("settle.json");
  std::filesystem::create_symlink(corvael_test::build_dir() + "/corvael", program);
  corvael_test::write_file(rec, "{\"handoff_query\":\"settle\"," + seat_record.substr(1));
  const corvael_test::ChildRun r = corvael_test::run_program(program, {"--headless", "--netplay-query", rec}, "");
  EXPECT_EQ(r.status, 0) << r.output;
  LobbyJson doc;
  const std::string answer = corvael_test::read_text(rec + ".answer");
  const LobbyJsonNode* start = doc.parse(answer.c_str()) ? doc.object(doc.root(), "start") : nullptr;
  EXPECT_NE(start, nullptr) << answer;
  return start ? std::string(doc.source(start)) : "";
}

// Two players meet in a room of the server, get ready and the host presses PLAY.
bool meet(const Lobbyd& server, uint16_t host_port, uint16_t guest_port, Seat* host, Seat* guest) {
  Player a(server.port), b(server.port);
  const std::string wa = a.wait("\"welcome\""), wb = b.wait("\"welcome\"");
  host->player_id = field_text(wa, "player_id");
  guest->player_id = field_text(wb, "player_id");
  if (host->player_id.empty() || guest->player_id.empty()) return false;
  LobbyMatchCaps caps{};
  lobby_caps_defaults(&caps);
  caps.present = 1;
  caps.input_delay = 2;
  // The BIOS the room settled on (the host's start fills in what every player can run).
  std::snprintf(caps.session_bios, sizeof caps.session_bios, "openbios");
  char frag[4096];
  if (lobby_match_caps(frag, sizeof frag, &caps) <= 0) return false;
  a.text("{\"op\":\"hello\",\"display_name\":\"Ann\",\"game_name\":\"demo\"}");
  b.text("{\"op\":\"hello\",\"display_name\":\"Bo\",\"game_name\":\"demo\"}");
  a.text("{\"op\":\"create\",\"name\":\"Room\",\"game_name\":\"demo\",\"game_version\":\"1\",\"max_slots\":2,"
         "\"host_bind\":\"0.0.0.0:" + std::to_string(host_port) + "\"" + frag + "}");
  host->seat = a.wait("\"created\"");
  const std::string room_id = field_text(host->seat, "lobby_id");
  if (room_id.empty()) return false;
  b.text("{\"op\":\"join\",\"lobby_id\":\"" + room_id + "\",\"password\":\"\",\"game_name\":\"demo\","
         "\"game_version\":\"1\",\"guest_bind\":\"0.0.0.0:" + std::to_string(guest_port) + "\"}");
  guest->seat = b.wait("\"joined\"");
  if (guest->seat.empty()) return false;
  a.text("{\"op\":\"set_ready\",\"ready\":true}");
  b.text("{\"op\":\"set_ready\",\"ready\":true}");
  if (a.wait("\"all_ready\":true").empty() || b.wait("\"all_ready\":true").empty()) return false;
  host->room = a.wait("\"lobby_update\"");
  guest->room = b.wait("\"lobby_update\"");
  // PLAY: the host's program settles the start (the match caps, the agreed BIOS and a fresh match
  // key) and its launcher sends it; the server passes the key to the seated players.
  const std::string start = settled_start(host->record(server.url(), "{}"));
  if (start.find("\"match_key\":\"") == std::string::npos) return false;
  a.text(start);
  host->launch = a.wait("\"launch\"");
  guest->launch = b.wait("\"launch\"");
  return !host->launch.empty() && !guest->launch.empty();
}

Env lobby_env(const std::string& record) {
  return {{"TAMSEL_NETPLAY_LAUNCH", record},
          {"SDL_VIDEO_DRIVER", "offscreen"},
          {"SDL_AUDIO_DRIVER", "dummy"},
          {"PSX_NET_TEST_TRACE", "1"},
          {"PSX_NET_TEST_PADS", "7"},
          {"LSAN_OPTIONS", "detect_leaks=0"}};
}

// Starts the program on a launch record (written owner-only into its folder).
std::unique_ptr<Instance> start_on_record(const std::string& record_text) {
  auto x = std::make_unique<Instance>();
  const std::string path = x->dir.file("launch.json");
  corvael_test::write_file(path, record_text);
  chmod(path.c_str(), 0600);
  // The bundled BIOS beside the program: the launcher starts on it when no BIOS is chosen.
  std::filesystem::create_directory_symlink(corvael_test::build_dir() + "/bios", x->dir.file("bios"));
  x->start_with(lobby_env(path), {"--launcher", "--headless"}, "", 2);
  return x;
}

template <class Done>
bool wait_until(std::vector<Instance*> m, uint64_t bound_ms, Done done) {
  const uint64_t t0 = now_ms();
  for (;;) {
    bool all = true;
    for (Instance* x : m) {
      x->read_some();
      all = all && done(*x);
    }
    if (all) return true;
    if (now_ms() - t0 > bound_ms) return false;
    usleep(20000);
  }
}

class LobbyMatch : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef CORVAEL_SANITIZED
    GTEST_SKIP() << "needs the program at full speed";
#endif
    ASSERT_TRUE(server.start()) << "corvael-lobbyd did not come up";
    ports = free_ports(2);
    ASSERT_TRUE(meet(server, ports[0], ports[1], &host, &guest));
  }
  Lobbyd server;
  std::vector<uint16_t> ports;
  Seat host, guest;
};

TEST_F(LobbyMatch, TheLaunchCarriesTheKeyAndBothPlayTheDemoAlike) {
  // The server hands the seated players the host's key, the same on both sides.
  const std::string key = field_text(host.launch, "match_key");
  ASSERT_EQ(key.size(), 64u) << host.launch;
  EXPECT_EQ(field_text(guest.launch, "match_key"), key);

  auto h = start_on_record(host.record(server.url(), host.launch));
  auto g = start_on_record(guest.record(server.url(), guest.launch));
  const uint32_t ticks = 3008;
  ASSERT_TRUE(wait_until({h.get(), g.get()}, 480000,
                         [&](Instance& x) { return x.last_sim() >= ticks || x.status != -2; }))
      << tail(h->output) << tail(g->output);
  for (Instance* x : {h.get(), g.get()}) {
    ASSERT_EQ(x->status, -2) << tail(x->output);
    EXPECT_TRUE(x->has("netplay handoff: ")) << tail(x->output);
    EXPECT_EQ(x->output.find(key), std::string::npos) << "the key is never printed";
  }
  for (Instance* x : {h.get(), g.get()})
    EXPECT_TRUE(x->has("corvael: netplay session BIOS = the open-source BIOS (match only")) << tail(x->output);
  EXPECT_TRUE(h->has("psx_netplay: started transport=lan slot=0 ")) << tail(h->output);
  EXPECT_TRUE(g->has("psx_netplay: started transport=lan slot=1 ")) << tail(g->output);
  // The advertised ports on the wildcard address.
  EXPECT_TRUE(h->has("bind=0.0.0.0:" + std::to_string(ports[0]))) << tail(h->output);
  EXPECT_TRUE(g->has("bind=0.0.0.0:" + std::to_string(ports[1]))) << tail(g->output);
  size_t compared = 0;
  for (uint32_t sim = 0; sim <= ticks; sim += 64) {
    ASSERT_EQ(h->trace.count(sim), 1u) << sim;
    ASSERT_EQ(g->trace.count(sim), 1u) << sim;
    EXPECT_EQ(h->trace[sim], g->trace[sim]) << "sim " << sim;
    ++compared;
  }
  EXPECT_GE(compared, 47u);
  EXPECT_NE(h->trace[0], h->trace[ticks / 64 * 64]) << "the guest ran";

  g->stop();
  ASSERT_TRUE(wait_until({h.get()}, 30000, [](Instance& x) { return x.status != -2; })) << tail(h->output);
  EXPECT_EQ(h->status, 1);
  EXPECT_TRUE(h->has("corvael: netplay ended (netplay_peer_disconnect)")) << tail(h->output);
}

// Launch records that cannot make a match: each instance ends with its reason and status 1.
TEST_F(LobbyMatch, RecordsWithoutAKeyOrABindAreRefusedWithTheirReason) {
  const std::string key = field_text(host.launch, "match_key");
  ASSERT_EQ(key.size(), 64u);
  const std::string keyless = replace_once(host.launch, ",\"match_key\":\"" + key + "\"", "");
  ASSERT_EQ(keyless.find("match_key"), std::string::npos);
  // A host endpoint without a port: nothing to listen on.
  const std::string host_ep = "127.0.0.1:" + std::to_string(ports[0]);
  const std::string portless = replace_once(host.launch, "\"host_endpoint\":\"" + host_ep + "\"",
                                            "\"host_endpoint\":\"127.0.0.1\"");
  ASSERT_NE(portless, host.launch);
  // A room settled on a retail BIOS this machine has no dump of.
  const std::string retail = replace_once(host.launch, "\"session_bios\":\"openbios\",\"session_bios_crc\":\"\"",
                                          "\"session_bios\":\"scph1001\",\"session_bios_crc\":\"0badf00d\"");
  ASSERT_NE(retail, host.launch) << host.launch;
  struct Case {
    const char* name;
    std::string launch;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"no key", keyless,
       {"netplay handoff: the launch from the lobby at " + server.url() + " (room ", "carries no match key"}},
      {"no bind", portless, {"corvael: netplay refused — empty bind", "from the lobby at " + server.url()}},
      {"no such BIOS", retail,
       {"corvael: session BIOS scph1001 (crc 0badf00d) required but no validated dump found — aborting launch"}},
  };
  std::vector<std::unique_ptr<Instance>> runs;
  for (const Case& c : cases) runs.push_back(start_on_record(host.record(server.url(), c.launch)));
  std::vector<Instance*> all;
  for (auto& r : runs) all.push_back(r.get());
  ASSERT_TRUE(wait_until(all, 120000, [](Instance& x) { return x.status != -2; }));
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(runs[i]->status, 1) << tail(runs[i]->output);
    for (const std::string& s : cases[i].says) EXPECT_TRUE(runs[i]->has(s)) << s << "\n" << tail(runs[i]->output);
    EXPECT_FALSE(runs[i]->has("psx_netplay: started")) << tail(runs[i]->output);
  }
}

// The guest was handed another key: neither side accepts the other's datagrams, and both end
// with the key mismatch instead of waiting for a link that never comes.
TEST_F(LobbyMatch, AnotherKeyOnOneSideEndsBothWithTheKeyMismatch) {
  const std::string key = field_text(guest.launch, "match_key");
  ASSERT_EQ(key.size(), 64u);
  auto h = start_on_record(host.record(server.url(), host.launch));
  auto g = start_on_record(guest.record(server.url(), replace_once(guest.launch, key, random_key_hex())));
  ASSERT_TRUE(wait_until({h.get(), g.get()}, 120000, [](Instance& x) { return x.status != -2; }))
      << tail(h->output) << tail(g->output);
  for (Instance* x : {h.get(), g.get()}) {
    EXPECT_EQ(x->status, 1) << tail(x->output);
    EXPECT_TRUE(x->has("did not verify under this match's key")) << tail(x->output);
    EXPECT_TRUE(x->has("corvael: netplay ended (netplay_key_mismatch)")) << tail(x->output);
    EXPECT_TRUE(x->has("corvael: netplay datagrams accepted=0 ")) << tail(x->output);
  }
}

// ---- replayed datagrams --------------------------------------------------------------------

// A UDP proxy between the two machines: the guest dials the proxy, which passes its datagrams on
// to the host's port (recording them) and the host's answers back.
struct Proxy {
  int to_host = -1, to_guest = -1;  // talks with the host, and with the guest (which dials it)
  uint16_t guest_side = 0;
  sockaddr_in host{}, guest{};
  bool host_known = false, guest_known = false;
  std::vector<std::string> recorded;

  explicit Proxy(uint16_t host_port) {
    host.sin_family = AF_INET;
    host.sin_port = htons(host_port);
    inet_pton(AF_INET, "127.0.0.1", &host.sin_addr);
    host_known = true;
    uint16_t host_side = 0;
    to_host = corvael_test::bind_loopback(SOCK_DGRAM, &host_side);
    to_guest = corvael_test::bind_loopback(SOCK_DGRAM, &guest_side);
    fcntl(to_host, F_SETFL, O_NONBLOCK);
    fcntl(to_guest, F_SETFL, O_NONBLOCK);
  }
  ~Proxy() {
    close(to_host);
    close(to_guest);
  }
  void step(bool record) {
    char b[2048];
    for (int i = 0; i < 256; ++i) {
      sockaddr_in src{};
      socklen_t sl = sizeof src;
      const ssize_t n = recvfrom(to_host, b, sizeof b, 0, (sockaddr*)&src, &sl);
      if (n <= 0) break;
      host = src;
      host_known = true;
      if (guest_known) sendto(to_guest, b, size_t(n), 0, (sockaddr*)&guest, sizeof guest);
    }
    for (int i = 0; i < 256; ++i) {
      sockaddr_in src{};
      socklen_t sl = sizeof src;
      const ssize_t n = recvfrom(to_guest, b, sizeof b, 0, (sockaddr*)&src, &sl);
      if (n <= 0) break;
      guest = src;
      guest_known = true;
      if (record && recorded.size() < 4000) recorded.emplace_back(b, size_t(n));
      if (host_known) sendto(to_host, b, size_t(n), 0, (sockaddr*)&host, sizeof host);
    }
  }
  // Sends `count` recorded datagrams again, in order, to the host.
  void replay(size_t* next, int count) {
    for (int i = 0; i < count && !recorded.empty(); ++i, ++*next) {
      const std::string& d = recorded[*next % recorded.size()];
      sendto(to_host, d.data(), d.size(), 0, (sockaddr*)&host, sizeof host);
    }
  }
};

// `peer` 0: no PSX_NET_PEER (the host listens and learns its guest from its first datagrams).
Env direct_env(int slot, uint16_t bind, uint16_t peer) {
  Env e = {{"PSX_NETPLAY", "1"},
          {"PSX_NET_SLOT", std::to_string(slot)},
          {"PSX_NET_SLOTS", "2"},
          {"PSX_NET_BIND", addr(bind)},
          {"PSX_NET_SECRET", "replay-test-passphrase"},
          {"PSX_NET_TEST_TRACE", "1"},
          {"PSX_NET_TEST_PADS", "7"},
          {"SDL_AUDIO_DRIVER", "dummy"},
          {"LSAN_OPTIONS", "detect_leaks=0"}};
  if (peer) e.push_back({"PSX_NET_PEER", addr(peer)});
  return e;
}

// The two-player host without a peer address listens; the guest dials it through the proxy.
TEST(ReplayedDatagrams, AKilledGuestsRecordedDatagramsKeepNoMatchAlive) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  const std::vector<uint16_t> ports = free_ports(2);
  Proxy proxy(ports[0]);
  Instance h, g;
  h.start(direct_env(0, ports[0], 0), true);
  g.start(direct_env(1, ports[1], proxy.guest_side), true);
  // Play through the proxy, recording the guest's last datagrams (a window's worth and more).
  const uint64_t t0 = now_ms();
  while (now_ms() - t0 < 240000 && (h.last_sim() < 320 || g.last_sim() < 320) && h.status == -2 && g.status == -2) {
    proxy.step(h.last_sim() >= 192);
    h.read_some();
    g.read_some();
    usleep(1000);
  }
  ASSERT_GE(h.last_sim(), 320u) << tail(h.output) << tail(g.output);
  EXPECT_TRUE(h.has(" peer= session=")) << "the host listened:\n" << tail(h.output);
  ASSERT_GT(proxy.recorded.size(), 100u);
  g.stop();
  // The guest is gone; its recorded datagrams keep arriving at the host from the guest's address.
  size_t next = 0;
  const uint64_t t1 = now_ms();
  while (h.status == -2 && now_ms() - t1 < 60000) {
    proxy.step(false);
    proxy.replay(&next, 4);
    h.read_some();
    usleep(2000);
  }
  h.read_some();
  ASSERT_NE(h.status, -2) << "the replayed datagrams kept the match alive:\n" << tail(h.output);
  EXPECT_EQ(h.status, 1) << tail(h.output);
  EXPECT_TRUE(h.has("corvael: netplay ended (netplay_peer_disconnect)")) << tail(h.output);
  const size_t at = h.output.find("corvael: netplay datagrams accepted=");
  ASSERT_NE(at, std::string::npos) << tail(h.output);
  const std::string counts = h.output.substr(at);
  unsigned accepted = 0, forged = 0, replayed = 0;
  ASSERT_EQ(std::sscanf(counts.c_str(), "corvael: netplay datagrams accepted=%u refused_tag=%u refused_replayed=%u",
                        &accepted, &forged, &replayed),
            3)
      << counts;
  EXPECT_GT(replayed, 100u) << "the replays were dropped and counted";
  EXPECT_GE(next, size_t(replayed));
}

}  // namespace
