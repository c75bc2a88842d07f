// A room of corvael-lobbyd as the players' outside launchers see it: the server as a child
// process, one WebSocket connection per player, the meeting (create, join, ready, PLAY) and the
// launch records the programs take their seats from.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lobby/lobby_client.h"
#include "lobby/lobby_json.h"
#include "net/knet_socket.h"
#include "support/test_support.h"
#include "tests/netplay/netplay_instance.h"

namespace netplay_lobby {

using namespace netplay_test;


inline std::string tail(const std::string& s) { return s.substr(s.size() > 5000 ? s.size() - 5000 : 0); }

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
  // The server ends (its players' connections close with it).
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  ~Lobbyd() { stop(); }
};

// One player's connection to the lobby server: masked text frames out, the server's frames in.
struct Player {
  int fd = -1;
  std::string in;
  bool open = false;
  std::vector<std::string> texts;

  explicit Player(uint16_t port, const char* ip = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    connect(fd, (sockaddr*)&a, sizeof a);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    raw(std::string("GET / HTTP/1.1\r\nHost: ") + ip + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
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

inline std::string field_text(const std::string& json, const std::string& key) {
  const std::string head = "\"" + key + "\":\"";
  const size_t at = json.find(head);
  if (at == std::string::npos) return "";
  const size_t from = at + head.size();
  return json.substr(from, json.find('"', from) - from);
}

inline std::string replace_once(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

inline std::string random_key_hex() {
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
  std::string record(const std::string& url, const std::string& launch_text,
                     const std::string& server_ip = "127.0.0.1") const {
    return "{\"handoff_player_id\":\"" + player_id + "\",\"handoff_lobby_url\":\"" + url +
           "\",\"handoff_server_ip\":\"" + server_ip + "\",\"handoff_seat\":" + seat + ",\"handoff_room\":" + room +
           ",\"handoff_launch\":" + launch_text + "}";
  }
};

// The "start" text of the host program's settle answer (`--netplay-query`); empty without one.
inline std::string settled_start(const std::string& seat_record) {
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

// The players meet in a room of the server at `url` with a seat for each: the first creates it
// (binding `ports[0]`), the others join, all get ready and the host presses PLAY. `seats` gets
// what each launcher kept of the room; the connections stay open as long as the caller keeps them.
// `rollback` false: the host's launcher starts the match in delay-sync mode. `host_relay` true:
// the start asks the host to relay the match.
inline bool meet_all(const std::vector<Player*>& players, const std::string& url, const std::vector<uint16_t>& ports,
                     std::vector<Seat>* seats, bool rollback = true, bool host_relay = false) {
  seats->assign(players.size(), Seat{});
  for (size_t i = 0; i < players.size(); ++i) {
    (*seats)[i].player_id = field_text(players[i]->wait("\"welcome\""), "player_id");
    if ((*seats)[i].player_id.empty()) return false;
  }
  LobbyMatchCaps caps{};
  lobby_caps_defaults(&caps);
  caps.present = 1;
  caps.input_delay = 2;
  // The BIOS the room settled on (the host's start fills in what every player can run).
  std::snprintf(caps.session_bios, sizeof caps.session_bios, "openbios");
  char frag[4096];
  if (lobby_match_caps(frag, sizeof frag, &caps) <= 0) return false;
  static const char* const kNames[] = {"Ann", "Bo", "Cy", "Di"};
  for (size_t i = 0; i < players.size(); ++i)
    players[i]->text(std::string("{\"op\":\"hello\",\"display_name\":\"") + kNames[i % 4] +
                     "\",\"game_name\":\"demo\"}");
  Player& a = *players[0];
  Seat& host = (*seats)[0];
  a.text("{\"op\":\"create\",\"name\":\"Room\",\"game_name\":\"demo\",\"game_version\":\"1\",\"max_slots\":" +
         std::to_string(players.size()) + ",\"host_bind\":\"0.0.0.0:" + std::to_string(ports[0]) + "\"" + frag + "}");
  host.seat = a.wait("\"created\"");
  const std::string room_id = field_text(host.seat, "lobby_id");
  if (room_id.empty()) return false;
  for (size_t i = 1; i < players.size(); ++i) {
    players[i]->text("{\"op\":\"join\",\"lobby_id\":\"" + room_id + "\",\"password\":\"\",\"game_name\":\"demo\","
                     "\"game_version\":\"1\",\"guest_bind\":\"0.0.0.0:" + std::to_string(ports[i]) + "\"}");
    (*seats)[i].seat = players[i]->wait("\"joined\"");
    if ((*seats)[i].seat.empty()) return false;
  }
  for (Player* p : players) p->text("{\"op\":\"set_ready\",\"ready\":true}");
  for (Player* p : players)
    if (p->wait("\"all_ready\":true").empty()) return false;
  for (size_t i = 0; i < players.size(); ++i) (*seats)[i].room = players[i]->wait("\"lobby_update\"");
  // PLAY: the host's program settles the start (the match caps, the agreed BIOS and a fresh match
  // key) and its launcher sends it; the server passes the key to the seated players.
  std::string start = settled_start(host.record(url, "{}"));
  if (start.find("\"match_key\":\"") == std::string::npos) return false;
  if (!rollback) start = replace_once(start, "\"rollback\":true", "\"rollback\":false");
  // A host that relays the match: the start asks for it (over the host's own socket). The host's
  // rules ask for it by default; without `host_relay` the players send to each other.
  if (host_relay && start.find("\"relay\":\"host\"") == std::string::npos)
    start = replace_once(start, "\"force_input_relay\"", "\"relay\":\"host\",\"force_input_relay\"");
  if (!host_relay) {
    start = replace_once(start, "\"relay_via\":\"ice\",", "");
    start = replace_once(start, "\"relay\":\"host\",", "");
  }
  a.text(start);
  for (size_t i = 0; i < players.size(); ++i) {
    (*seats)[i].launch = players[i]->wait("\"launch\"");
    if ((*seats)[i].launch.empty()) return false;
  }
  return true;
}

// Two players meet: `a` hosts.
inline bool meet_on(Player& a, Player& b, const std::string& url, uint16_t host_port, uint16_t guest_port, Seat* host,
                    Seat* guest, bool host_relay = false) {
  std::vector<Seat> seats;
  if (!meet_all({&a, &b}, url, {host_port, guest_port}, &seats, true, host_relay)) return false;
  *host = seats[0];
  *guest = seats[1];
  return true;
}

inline bool meet(const Lobbyd& server, uint16_t host_port, uint16_t guest_port, Seat* host, Seat* guest,
                 bool host_relay = false) {
  Player a(server.port), b(server.port);
  return meet_on(a, b, server.url(), host_port, guest_port, host, guest, host_relay);
}

inline Env lobby_env(const std::string& record) {
  return {{"TAMSEL_NETPLAY_LAUNCH", record},
          {"SDL_VIDEO_DRIVER", "offscreen"},
          {"SDL_AUDIO_DRIVER", "dummy"},
          {"PSX_NET_TEST_TRACE", "1"},
          {"PSX_NET_TEST_PADS", "7"},
          {"LSAN_OPTIONS", "detect_leaks=0"}};
}

// Starts the program on a launch record (written owner-only into its folder); `prepare` is given
// that folder first (a player's own files).
inline std::unique_ptr<Instance> start_on_record(const std::string& record_text, const std::string& netns = "",
                                                 const Env& more = {}, int players = 2,
                                                 const std::function<void(const std::string&)>& prepare = {}) {
  auto x = std::make_unique<Instance>();
  x->netns = netns;
  if (prepare) prepare(x->dir.path());
  const std::string path = x->dir.file("launch.json");
  corvael_test::write_file(path, record_text);
  chmod(path.c_str(), 0600);
  // The bundled BIOS beside the program: the launcher starts on it when no BIOS is chosen.
  std::filesystem::create_directory_symlink(corvael_test::build_dir() + "/bios", x->dir.file("bios"));
  Env env = lobby_env(path);
  env.insert(env.end(), more.begin(), more.end());
  x->start_with(env, {"--launcher", "--headless"}, "", players);
  return x;
}

template <class Done>
inline bool wait_until(std::vector<Instance*> m, uint64_t bound_ms, Done done) {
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

}  // namespace netplay_lobby
