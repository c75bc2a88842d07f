// Two players meet through the project's lobby server on loopback: two child processes, each a
// real lobby client, against corvael-lobbyd's handler stepped by the test; every loop has a time
// cap. Also the server's checks on its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "host/cmdline.h"
#include "host/netplay_glue.h"
#include "launcher/launcher_window.h"
#include "lobby/lobby_client.h"
#include "lobby/lobby_page_ops.h"
#include "net/ice_link.h"
#include "net/knet_host_ice.h"
#include "net/knet_account.h"
#include "net/knet_chat.h"
#include "net/knet_msg.h"
#include <sys/mount.h>
#include <sys/stat.h>
#include "net/knet_session.h"
#include "net/knet_socket.h"
#include "net/knet_stun.h"
#include "netplay/netplay_match.h"
#include "netplay/netplay_messages.h"
#include "lobby/lobby_internal.h"
#include <arpa/inet.h>
#include <atomic>
#include <thread>
#include "net/turn_server.h"
#include <sched.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include "core/hash.h"
#include "support/test_support.h"
#include "tools/lobbyd/lobbyd.h"
#include "tests/lobby/netns.h"

namespace {

using lobby_test::run_in_namespace;

// Pumps the client until done() or the time is over.
bool until(const std::function<bool()>& done, uint64_t ms = 30000) {
  const uint64_t end = knet_now_ms() + ms;
  while (knet_now_ms() < end) {
    lobby_pump();
    if (done()) return true;
    knet_sleep_us(2000);
  }
  return false;
}

struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string text;
};

Child spawn(const std::function<void(FILE*)>& body) {
  Child c;
  int fds[2];
  if (pipe(fds) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    close(fds[0]);
    FILE* out = fdopen(fds[1], "w");
    setvbuf(out, nullptr, _IOLBF, 0);
    body(out);
    std::fclose(out);
    _exit(0);
  }
  close(fds[1]);
  c.out = fds[0];
  fcntl(c.out, F_SETFL, O_NONBLOCK);
  return c;
}

void read_child(Child& c) {
  char buf[4096];
  ssize_t n;
  while ((n = read(c.out, buf, sizeof buf)) > 0) c.text.append(buf, (size_t)n);
}

std::string last_chat() {
  ChatLine l{};
  return lobby_chat_count() > 0 && lobby_chat_line(lobby_chat_count() - 1, &l) ? l.text : "";
}

// Refreshes the list until a lobby shows, then joins the first one: false when none showed.
bool join_first_listed(const std::string& bind) {
  uint64_t next = 0;
  if (!until([&] {
        if (knet_now_ms() >= next) {
          lobby_refresh_list();
          next = knet_now_ms() + 200;
        }
        return lobby_list_count() > 0;
      }, 30000))
    return false;
  LobbyListEntry e{};
  lobby_list_entry(0, &e);
  return lobby_send_join(e.lobby_id, "", bind.c_str()) == 0;
}

void host_a(FILE* out, const std::string& url, int port) {
  lobby_set_display_name("Ann");
  lobby_set_game("Tollivant", "1.2");
  lobby_connect(url.c_str());
  if (!until([] { return lobby_client().open && lobby_client_identity().player_id[0]; })) return (void)std::fprintf(out, "A no welcome\n");
  LobbyMatchCaps caps{};
  lobby_caps_defaults(&caps);
  caps.present = 1;
  caps.input_delay = 3;
  lobby_send_create("Room", nullptr, nullptr, "", ("127.0.0.1:" + std::to_string(port)).c_str(), &caps);
  if (!until([] { return lobby_member_count() == 2; }, 30000)) return (void)std::fprintf(out, "A nobody joined\n");
  lobby_send_chat("hello");
  lobby_send_ready(1);
  if (!until([] { return lobby_all_ready() != 0; })) return (void)std::fprintf(out, "A never all ready\n");
  if (!until([] { return last_chat() == "oh ****"; })) std::fprintf(out, "A chat '%s'\n", last_chat().c_str());
  if (lobby_send_start(&caps) != 0) return (void)std::fprintf(out, "A start refused: %s\n", lobby_launch_record().status);
  if (!until([] { return lobby_launch_pending() != 0; })) return (void)std::fprintf(out, "A no launch: %s\n", lobby_launch_record().status);
  const LobbyLaunchRecord& l = lobby_launch_record();
  std::fprintf(out, "A session=%d host=%s delay=%d key=%d/%08x\n", l.session_id, l.host_endpoint,
               lobby_view().input_delay, l.match_key_set, knet_msg_fnv1a(l.match_key, sizeof l.match_key));
  until([] { return false; }, 300);  // the guest takes its launch before the host leaves
}

void guest_b(FILE* out, const std::string& url, int port) {
  lobby_set_display_name("Bo");
  lobby_set_game("Tollivant", "1.2");
  lobby_connect(url.c_str());
  if (!until([] { return lobby_client().open != 0; })) return (void)std::fprintf(out, "B no welcome\n");
  if (!join_first_listed("127.0.0.1:" + std::to_string(port))) return (void)std::fprintf(out, "B no lobby listed\n");
  if (!until([] { return lobby_in_lobby() && lobby_member_count() == 2; })) return (void)std::fprintf(out, "B not seated\n");
  if (!until([] { return last_chat() == "hello"; })) std::fprintf(out, "B chat '%s'\n", last_chat().c_str());
  lobby_send_chat("oh darn");
  lobby_send_ready(1);
  if (!until([] { return lobby_launch_pending() != 0; }, 30000)) return (void)std::fprintf(out, "B no launch: %s\n", lobby_launch_record().status);
  const LobbyLaunchRecord& l = lobby_launch_record();
  std::fprintf(out, "B session=%d peer=%s delay=%d key=%d/%08x\n", l.session_id, l.peer_endpoint,
               lobby_view().input_delay, l.match_key_set, knet_msg_fnv1a(l.match_key, sizeof l.match_key));
}

TEST(LobbyFlow, TwoPlayersMeetReadyAndLaunch) {
  knet_chat_load_words("darn\n");
  LobbydConfig cfg;
  cfg.port = 0;
  Lobbyd server(cfg);
  ASSERT_TRUE(server.start());
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
  const int pa = corvael_test::free_loopback_port(), pb = corvael_test::free_loopback_port();
  Child a = spawn([&](FILE* out) { host_a(out, url, pa); });
  Child b = spawn([&](FILE* out) { guest_b(out, url, pb); });
  ASSERT_GT(a.pid, 0);
  ASSERT_GT(b.pid, 0);
  const uint64_t end = knet_now_ms() + 120000;
  int done = 0;
  bool a_done = false, b_done = false;
  while (done < 2 && knet_now_ms() < end) {
    server.step(5);
    read_child(a);
    read_child(b);
    int st;
    if (!a_done && waitpid(a.pid, &st, WNOHANG) == a.pid) a_done = true, ++done;
    if (!b_done && waitpid(b.pid, &st, WNOHANG) == b.pid) b_done = true, ++done;
  }
  if (!a_done) kill(a.pid, SIGKILL), waitpid(a.pid, nullptr, 0);
  if (!b_done) kill(b.pid, SIGKILL), waitpid(b.pid, nullptr, 0);
  read_child(a);
  read_child(b);
  int sa = -1, sb = -2;
  char host[64] = "", peer[64] = "";
  int da = 0, db = 0;
  int ka = 0, kb = 0;
  unsigned ha = 0, hb = 1;
  ASSERT_EQ(std::sscanf(a.text.c_str(), "A session=%d host=%63s delay=%d key=%d/%x", &sa, host, &da, &ka, &ha), 5)
      << a.text << b.text;
  ASSERT_EQ(std::sscanf(b.text.c_str(), "B session=%d peer=%63s delay=%d key=%d/%x", &sb, peer, &db, &kb, &hb), 5)
      << a.text << b.text;
  EXPECT_EQ(sa, sb);
  // The host's PLAY made the match key; both launches carry the same one.
  EXPECT_EQ(ka, 1);
  EXPECT_EQ(kb, 1);
  EXPECT_EQ(ha, hb);
  EXPECT_STREQ(peer, host);
  EXPECT_EQ(std::string(host), "127.0.0.1:" + std::to_string(pa));
  EXPECT_EQ(da, 3);
  EXPECT_EQ(db, 3);
  close(a.out);
  close(b.out);
}


// A member that stays in the lobby for the given time: the host creates (with force_turn as
// asked), the guest joins the first listed lobby.
// Once the other member's row shows a measured latency and a connection type, prints
// "VIEW <own name> sees <name> path=<type> rtt=known" once.
void member(FILE* out, const std::string& url, bool host, bool force_turn, uint64_t ms) {
  lobby_set_display_name(host ? "Ann" : "Bo");
  lobby_set_game("Tollivant", "1.2");
  lobby_connect(url.c_str());
  if (!until([] { return lobby_client().open != 0; })) return;
  const std::string bind = "127.0.0.1:" + std::to_string(corvael_test::free_loopback_port());
  if (host) {
    LobbyMatchCaps caps{};
    lobby_caps_defaults(&caps);
    caps.present = 1;
    caps.force_turn = force_turn;
    lobby_send_create("Room", nullptr, nullptr, "", bind.c_str(), &caps);
  } else {
    join_first_listed(bind);
  }
  bool told = false;
  until(
      [&] {
        for (int i = 0; !told && i < lobby_member_count(); ++i) {
          LobbyMember r{};
          if (!hostops_lobby_member(nullptr, i, &r) || r.local || !r.path[0] || r.rtt_ms < 0) continue;
          std::fprintf(out, "VIEW %s sees %s path=%s rtt=%s\n", host ? "Ann" : "Bo", r.display_name, r.path,
                       r.rtt_ms >= 0 ? "known" : "unknown");
          std::fflush(out);
          told = true;
        }
        return false;
      },
      ms);
}

// A lobby server on loopback that hands out credentials for the TURN server.
LobbydConfig with_turn(const TurnServer& turn) {
  LobbydConfig cfg;
  cfg.port = 0;
  cfg.turn_host = "127.0.0.1";
  cfg.turn_port = turn.port();
  cfg.turn_secret = turn.secret;
  return cfg;
}

// Inside the namespace: TURN server, lobby server and two members; prints the reports.
void path_reports_in_namespace(FILE* out) {
  if (std::system("ip link set lo up") != 0) return (void)std::fprintf(out, "SKIP no loopback in the namespace\n");
  TurnServer turn;
  turn.secret = "flow-secret";
  std::string why;
  if (!TurnServer::installed(why)) return (void)std::fprintf(out, "SKIP %s\n", why.c_str());
  if (!turn.start(why)) return (void)std::fprintf(out, "FAIL %s\n", why.c_str());
  for (int force = 0; force < 2; ++force) {
    Lobbyd server(with_turn(turn));
    if (!server.start()) return (void)std::fprintf(out, "FAIL the lobby server did not start\n");
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
    Child a = spawn([&](FILE* o) { member(o, url, true, force, 120000); });
    Child b = spawn([&](FILE* o) { member(o, url, false, force, 120000); });
    const uint64_t end = knet_now_ms() + 120000;
    const auto seen = [&] { return a.text.find("VIEW ") != std::string::npos && b.text.find("VIEW ") != std::string::npos; };
    while ((server.path_reports().size() < 2 || !seen()) && knet_now_ms() < end) {
      server.step(5);
      read_child(a);
      read_child(b);
    }
    kill(a.pid, SIGKILL);
    kill(b.pid, SIGKILL);
    waitpid(a.pid, nullptr, 0);
    waitpid(b.pid, nullptr, 0);
    close(a.out);
    close(b.out);
    std::fprintf(out, "force=%d", force);
    for (const std::string& r : server.path_reports()) std::fprintf(out, " [%s]", r.c_str());
    // Each member's view of the other, on the same line.
    for (const Child* c : {&a, &b})
      if (const size_t p = c->text.find("VIEW "); p != std::string::npos)
        std::fprintf(out, " {%s}", c->text.substr(p + 5, c->text.find('\n', p) - p - 5).c_str());
    std::fprintf(out, "\n");
  }
}

TEST(LobbyFlow, BothMembersReportTheirPath) {
  const std::string text = run_in_namespace(path_reports_in_namespace);
  if (text.rfind("SKIP ", 0) == 0) GTEST_SKIP() << text;
  // Two members: each reports once; direct over host candidates, relay with force_turn.
  for (const char* want : {"force=0", "force=1"}) {
    const size_t at = text.find(want);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    // The server numbers players, rooms and messages from one counter, so the ids depend on the
    // order the two members got in: count the reports instead of naming them.
    const std::string path = want[6] == '0' ? " direct]" : " relay]";
    auto count = [&](const std::string& what) {
      int n = 0;
      for (size_t p = line.find(what); p != std::string::npos; p = line.find(what, p + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count(" [p"), 2) << line;
    EXPECT_EQ(count(path), 2) << line;
    // And each member's room view shows the other's latency and that connection type.
    const std::string type = want[6] == '0' ? "path=direct rtt=known}" : "path=relay rtt=known}";
    EXPECT_NE(line.find("{Ann sees Bo " + type), std::string::npos) << line;
    EXPECT_NE(line.find("{Bo sees Ann " + type), std::string::npos) << line;
  }
}

// The program's own route from an accepted launch: the launch operation, the launcher's match
// settings and the match start, which adopts the links the waiting room connected; the sessions
// then link over them.
void start_adopted_match(FILE* out, bool host) {
  NetplayLaunchSettings p{};
  if (!launch_netplay_from_lobby(&p)) return (void)std::fprintf(out, "%d no launch settings\n", host);
  StartupOptions o;
  netplay_settings_from_launch(p, &o.netplay);
  const int rc = host_netplay_start(&o, 2);
  std::fprintf(out, "%d start=%d transport=%s slot=%d\n", host, rc, netplay_transport_name(), netplay_local_slot());
  if (rc != 0) return;
  // The links' limits count from the adoption: a link up and not yet running has not failed.
  std::fprintf(out, "%d failed=%d\n", host, netplay_ice_failed(nullptr, 0) ? 1 : 0);
  const bool running = until(
      [] {
        knet_session_poll(g_netplay_match_session);
        return knet_session_running(g_netplay_match_session) != 0;
      },
      15000);
  std::fprintf(out, "%d running=%d\n", host, running ? 1 : 0);
  // The guest's START may still be on its way when the host runs: keep polling a little.
  until(
      [] {
        knet_session_poll(g_netplay_match_session);
        return false;
      },
      500);
  netplay_shutdown();
}

// A member of the room comes to the lobby server: false (said to `out`) when no welcome came.
bool member_comes(FILE* out, const std::string& url, bool host) {
  lobby_set_display_name(host ? "Ann" : "Bo");
  lobby_set_game("Tollivant", "1.2");
  lobby_connect(url.c_str());
  if (until([] { return lobby_client().open != 0; })) return true;
  std::fprintf(out, "%d no welcome\n", host);
  return false;
}

// Relay through the host over ICE: both members build their links before the start, the launch
// leaves a hand-over on each, the host takes its one seat, the guest its link, and a datagram
// crosses (or, with `match`, the match start takes them). Runs inside the namespace (TURN server
// for STUN on loopback).
void hub_member(FILE* out, const std::string& url, bool host, bool match) {
  if (!member_comes(out, url, host)) return;
  const std::string bind = "127.0.0.1:" + std::to_string(corvael_test::free_loopback_port());
  LobbyMatchCaps caps{};
  lobby_caps_defaults(&caps);
  caps.present = 1;
  caps.relay_host = 1;
  if (host) {
    lobby_send_create("Room", nullptr, nullptr, "", bind.c_str(), &caps);
  } else {
    if (!join_first_listed(bind)) return (void)std::fprintf(out, "%d nothing listed\n", host);
  }
  const auto linked = [] {
    KnetHostIceStats st{};
    return lobby_host_path_stats(&st) && st.completed >= 1;
  };
  if (!until([&] { return lobby_member_count() == 2 && linked(); }, 60000)) {
    KnetHostIceStats st{};
    lobby_host_path_stats(&st);
    return (void)std::fprintf(out, "%d no ICE link (members %d, mode %d, active %d, caps %d/%d/%d)\n", host,
                              lobby_member_count(), st.mode, st.active, lobby_view().present, lobby_view().relay_host,
                              lobby_view().relay_via_ice);
  }
  lobby_send_ready(1);
  if (host) {
    if (!until([] { return lobby_all_ready() != 0; })) return (void)std::fprintf(out, "host never all ready\n");
    lobby_send_start(&caps);
  }
  if (!until([] { return lobby_launch_pending() != 0; }))
    return (void)std::fprintf(out, "%d no launch: %s\n", host, lobby_launch_record().status);
  std::fprintf(out, "%d hub=%d pending=%d\n", host, lobby_launch_record().relay_via_ice_hub, ice_handover_pending());
  if (match) return start_adopted_match(out, host);
  KnetIceLink* link = nullptr;
  if (host) {
    IceHandoverSeat seats[8];
    const int n = ice_handover_take_hub(seats, 8);
    std::fprintf(out, "host seats=%d slot=%d\n", n, n > 0 ? seats[0].slot : -1);
    if (n > 0) link = seats[0].link;
  } else {
    link = ice_handover_take_guest();
  }
  if (!link) return (void)std::fprintf(out, "%d no link: %s\n", host, ice_handover_error());
  // The host sends until the guest answers; the guest answers every datagram until the host has
  // left the room (each side takes its link when its own launch comes, at its own time).
  bool got = false;
  uint64_t next_send = 0;
  until(
      [&] {
        knet_ice_pump(link);
        char buf[64];
        size_t len = 0;
        while (knet_ice_recv(link, buf, sizeof buf, &len) == 0) {
          if (host) return true;
          if (!got) std::fprintf(out, "guest got %.*s\n", (int)len, buf);
          got = true;
          knet_ice_send(link, "thanks", 6);
        }
        if (host && knet_now_ms() >= next_send) {
          knet_ice_send(link, "crossed", 7);
          next_send = knet_now_ms() + 50;
        }
        return !host && got && lobby_member_count() < 2;
      },
      60000);
  lobby_ice_free(link);
}

using Member = std::function<void(FILE*, const std::string& url, bool host)>;

// The host and the guest of a room, each a child process, with the server stepped here until both
// ended (four minutes at most) and `between` run at each step: what they printed, the host's first.
std::string room_of_two(Lobbyd& server, const std::string& url, const Member& member,
                        const std::function<void()>& between = [] {}) {
  Child a = spawn([&](FILE* o) { member(o, url, true); });
  Child b = spawn([&](FILE* o) { member(o, url, false); });
  const uint64_t end = knet_now_ms() + 240000;
  bool a_done = false, b_done = false;
  while ((!a_done || !b_done) && knet_now_ms() < end) {
    server.step(5);
    between();
    read_child(a);
    read_child(b);
    if (!a_done && waitpid(a.pid, nullptr, WNOHANG) == a.pid) a_done = true;
    if (!b_done && waitpid(b.pid, nullptr, WNOHANG) == b.pid) b_done = true;
  }
  if (!a_done) kill(a.pid, SIGKILL), waitpid(a.pid, nullptr, 0);
  if (!b_done) kill(b.pid, SIGKILL), waitpid(b.pid, nullptr, 0);
  read_child(a);
  read_child(b);
  return a.text + b.text;
}


void hub_room_in_namespace(FILE* out, const Member& member) {
  if (std::system("ip link set lo up") != 0) return (void)std::fprintf(out, "SKIP no loopback in the namespace\n");
  // The namespace has loopback only, where the ICE agent gathers nothing unless told to bind there.
  setenv("KNET_HOST_ICE_BIND", "127.0.0.1", 1);
  TurnServer turn;
  turn.secret = "flow-secret";
  std::string why;
  if (!TurnServer::installed(why)) return (void)std::fprintf(out, "SKIP %s\n", why.c_str());
  if (!turn.start(why)) return (void)std::fprintf(out, "FAIL %s\n", why.c_str());
  Lobbyd server(with_turn(turn));
  if (!server.start()) return (void)std::fprintf(out, "FAIL the lobby server did not start\n");
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
  std::fprintf(out, "%s", room_of_two(server, url, member).c_str());
}

void hub_in_namespace(FILE* out, bool match) {
  hub_room_in_namespace(out, [match](FILE* o, const std::string& url, bool host) { hub_member(o, url, host, match); });
}

TEST(LobbyFlow, RelayViaTheIceHubHandsTheLinksToTheMatch) {
  const std::string text = run_in_namespace([](FILE* out) { hub_in_namespace(out, false); });
  if (text.rfind("SKIP ", 0) == 0) GTEST_SKIP() << text;
  EXPECT_NE(text.find("1 hub=1 pending=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("0 hub=1 pending=1\n"), std::string::npos) << text;  // the launch names the match "host"
  EXPECT_NE(text.find("host seats=1 slot=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("guest got crossed\n"), std::string::npos) << text;
}

// The same room through the program's match start: the host adopts its hub of one guest link,
// the guest its link to the host, and both sessions run over them.
TEST(LobbyFlow, TheMatchStartAdoptsTheWaitingRoomsLinks) {
  const std::string text = run_in_namespace([](FILE* out) { hub_in_namespace(out, true); });
  if (text.rfind("SKIP ", 0) == 0) GTEST_SKIP() << text;
  EXPECT_NE(text.find("1 start=0 transport=ice_hub slot=0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("0 start=0 transport=ice slot=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("1 failed=0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("0 failed=0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("1 running=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("0 running=1\n"), std::string::npos) << text;
}

// A room the host relays over its ICE links: its PLAY pressed as soon as the guest is seated and
// ready (the links not up yet), then the guest leaves and comes back. The early PLAY takes nothing
// from the room (a start that went anyway is followed by the return to the room a match ends
// with): the host builds its relayed link to the returning guest, and the next PLAY hands both
// players the room's links.
void rejoin_member(FILE* out, const std::string& url, bool host) {
  if (!member_comes(out, url, host)) return;
  const std::string bind = "127.0.0.1:" + std::to_string(corvael_test::free_loopback_port());
  LobbyMatchCaps caps{};
  lobby_caps_defaults(&caps);
  caps.present = 1;
  caps.relay_host = 1;
  const auto linked = [] {
    KnetHostIceStats st{};
    return lobby_host_path_stats(&st) && st.completed >= 1;
  };
  if (host) {
    lobby_send_create("Room", nullptr, nullptr, "", bind.c_str(), &caps);
    if (!until([] { return lobby_member_count() == 2; })) return (void)std::fprintf(out, "host: the guest never came\n");
    lobby_send_ready(1);
    if (!until([] { return lobby_all_ready() != 0; })) return (void)std::fprintf(out, "host: never all ready\n");
    const int early = lobby_send_start(&caps);
    std::fprintf(out, "early start=%d %s\n", early, lobby_launch_record().status);
    if (early == 0 && until([] { return lobby_launch_pending() != 0; })) lobby_return_to_room();
    lobby_send_chat("come again");
    if (!until([] { return lobby_member_count() == 1; })) return (void)std::fprintf(out, "host: the guest stayed\n");
    std::fprintf(out, "host: the guest left\n");
    lobby_send_ready(1);
    if (!until([&] { return lobby_member_count() == 2 && linked() && lobby_all_ready(); }, 90000)) {
      KnetHostIceStats st{};
      lobby_host_path_stats(&st);
      return (void)std::fprintf(out, "host: no link after the rejoin (members %d, completed %d, relay_via_ice %d)\n",
                                lobby_member_count(), st.completed, lobby_view().relay_via_ice);
    }
    if (lobby_send_start(&caps) != 0) return (void)std::fprintf(out, "host: start refused: %s\n", lobby_launch_record().status);
  } else {
    if (!join_first_listed(bind)) return (void)std::fprintf(out, "guest: nothing listed\n");
    if (!until([] { return lobby_in_lobby() && lobby_member_count() == 2; })) return (void)std::fprintf(out, "guest: not seated\n");
    lobby_send_ready(1);
    if (!until([] { return last_chat() == "come again"; }, 60000)) return (void)std::fprintf(out, "guest: no word from the host\n");
    if (lobby_launch_pending()) lobby_return_to_room();
    lobby_leave();
    until([] { return false; }, 1000);  // the host sees the room without its guest
    if (!join_first_listed(bind)) return (void)std::fprintf(out, "guest: nothing listed the second time\n");
    if (!until([] { return lobby_in_lobby() && lobby_member_count() == 2; })) return (void)std::fprintf(out, "guest: not seated again\n");
    if (!until([&] { return linked(); }, 90000)) return (void)std::fprintf(out, "guest: no link after the rejoin\n");
    lobby_send_ready(1);
  }
  if (!until([] { return lobby_launch_pending() != 0; }, 60000))
    return (void)std::fprintf(out, "%d no launch: %s\n", host, lobby_launch_record().status);
  std::fprintf(out, "%d hub=%d pending=%d\n", host, lobby_launch_record().relay_via_ice_hub, ice_handover_pending());
  until([] { return false; }, 500);  // the guest takes its launch before the host leaves
}

TEST(LobbyFlow, APlayAfterAGuestLeavesAndRejoinsRelaysOverTheRoomsLinks) {
  const std::string text = run_in_namespace([](FILE* out) { hub_room_in_namespace(out, rejoin_member); });
  if (text.rfind("SKIP ", 0) == 0) GTEST_SKIP() << text;
  EXPECT_NE(text.find("early start=-1 relay_links_not_up\n"), std::string::npos) << text;
  EXPECT_NE(text.find("host: the guest left\n"), std::string::npos) << text;
  EXPECT_NE(text.find("1 hub=1 pending=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("0 hub=1 pending=1\n"), std::string::npos) << text;
}

// A room whose STUN server's name no resolver answers (the lobby names stun.corvael.test, the
// network's name server stays silent, and its resolver would wait 30 s a question, five times):
// the host's pump goes on after its seat, its TURN credentials come as soon as the guest is seated,
// and the advertise that asks STUN for the host's public address ends with the queries' own
// time-outs. A look-up that held the pump would hold it for minutes, far past the limits below.
void unresolvable_member(FILE* out, const std::string& url, bool host) {
  if (!member_comes(out, url, host)) return;
  // The players' address is not loopback's, so that the host's advertise asks STUN what it maps to.
  const std::string bind = "10.0.0.2:" + std::to_string(corvael_test::free_loopback_port());
  LobbyMatchCaps caps{};
  lobby_caps_defaults(&caps);
  caps.present = 1;
  if (host) {
    lobby_send_create("Room", nullptr, nullptr, "", bind.c_str(), &caps);
    if (!until([] { return lobby_in_lobby() != 0; })) return (void)std::fprintf(out, "host: no seat\n");
  } else if (!join_first_listed(bind)) {
    return (void)std::fprintf(out, "guest: nothing listed\n");
  }
  const bool turn = until([] { return lobby_client_state().turn.ok; }, 60000);
  std::fprintf(out, "%d turn=%d stun=%s\n", host, turn ? 1 : 0, lobby_client_state().turn.stun_host);
  if (host) {
    const bool advertised = until([] { return lobby_side().adv_state == 2; }, 60000);
    std::fprintf(out, "host advertised=%d endpoint=%s\n", advertised ? 1 : 0, lobby_launch_record().host_endpoint);
    until([] { return false; }, 300);
  } else {
    until([] { return lobby_member_count() < 2; }, 120000);  // until the host has left
  }
}

void unresolvable_stun_in_namespace(FILE* out) {
  if (std::system("ip link set lo up && ip addr add 10.0.0.2/24 dev lo") != 0)
    return (void)std::fprintf(out, "SKIP no loopback in the namespace\n");
  setenv("KNET_HOST_ICE_BIND", "10.0.0.2", 1);
  const std::string conf = testing::TempDir() + "corvael-flow-resolv-" + std::to_string(getpid()) + ".conf";
  corvael_test::write_file(conf, "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
  const bool own_resolver = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                            mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  std::remove(conf.c_str());
  if (!own_resolver) return (void)std::fprintf(out, "SKIP no mount namespace of its own (root)\n");
  // The name server: a socket that takes the questions and answers none.
  const int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return (void)std::fprintf(out, "FAIL no port 53\n");
  LobbydConfig cfg;
  cfg.bind = "10.0.0.2";
  cfg.port = 0;
  cfg.turn_host = "stun.corvael.test";
  cfg.turn_port = 3478;
  cfg.turn_secret = "flow-secret";
  Lobbyd server(cfg);
  if (!server.start()) return (void)std::fprintf(out, "FAIL the lobby server did not start\n");
  const std::string url = "ws://10.0.0.2:" + std::to_string(server.port()) + "/";
  int questions = 0;
  const std::string text = room_of_two(server, url, unresolvable_member, [&] {
    char buf[512];
    while (recv(dns, buf, sizeof buf, MSG_DONTWAIT) > 0) ++questions;
  });
  close(dns);
  std::fprintf(out, "%sasked=%d\n", text.c_str(), questions > 0 ? 1 : 0);
}

TEST(LobbyFlow, AStunNameNoResolverAnswersHoldsNeitherTheHostsPumpNorItsTurnCredentials) {
  const std::string text = run_in_namespace(unresolvable_stun_in_namespace);
  if (text.rfind("SKIP ", 0) == 0) GTEST_SKIP() << text;
  EXPECT_NE(text.find("1 turn=1 stun=stun.corvael.test\n"), std::string::npos) << text;
  EXPECT_NE(text.find("0 turn=1 stun=stun.corvael.test\n"), std::string::npos) << text;
  EXPECT_NE(text.find("host advertised=1 endpoint=10.0.0.2:"), std::string::npos) << text;
  EXPECT_NE(text.find("asked=1\n"), std::string::npos) << "the name server was asked for the STUN server\n" << text;
}

// A STUN responder on one address: every Binding request gets its source as XOR-MAPPED-ADDRESS.
class StunResponder {
 public:
  explicit StunResponder(const char* ip) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(19302);
    inet_pton(AF_INET, ip, &a.sin_addr);
    timeval tv{0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = bind(fd_, (sockaddr*)&a, sizeof a) == 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        uint8_t b[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        if (recvfrom(fd_, b, sizeof b, 0, (sockaddr*)&from, &len) != 20) continue;
        uint8_t r[32] = {0x01, 0x01, 0x00, 0x0C};
        std::memcpy(r + 4, b + 4, 16);  // magic cookie and transaction id
        const uint16_t port = ntohs(from.sin_port) ^ 0x2112;
        const uint32_t addr = ntohl(from.sin_addr.s_addr) ^ 0x2112A442u;
        const uint8_t attr[12] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, (uint8_t)(port >> 8), (uint8_t)port,
                                  (uint8_t)(addr >> 24), (uint8_t)(addr >> 16), (uint8_t)(addr >> 8), (uint8_t)addr};
        std::memcpy(r + 20, attr, sizeof attr);
        sendto(fd_, r, sizeof r, 0, (sockaddr*)&from, len);
      }
    });
  }
  ~StunResponder() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The host advertises what STUN maps its bind endpoint to. Inside the namespace loopback carries
// a "public" 203.0.113.7 for the host and 203.0.113.1 for the servers, and private 10.0.0.x.
void advertise_in_namespace(FILE* out) {
  if (std::system("ip link set lo up && ip addr add 203.0.113.7/32 dev lo && ip addr add 203.0.113.1/32 dev lo && "
                  "ip addr add 10.0.0.7/32 dev lo && ip addr add 10.0.0.1/32 dev lo") != 0)
    return (void)std::fprintf(out, "SKIP cannot set up the namespace's addresses\n");
  const char* log = "/tmp/corvael-advertise.log";
  std::fflush(stderr);
  const int saved = dup(2);
  for (int private_map = 0; private_map < 2; ++private_map) {
    StunResponder stun(private_map ? "10.0.0.1" : "203.0.113.1");
    if (!stun.ok()) return (void)std::fprintf(out, "FAIL the STUN responder did not start\n");
    knet_stun_set_default_server(private_map ? "10.0.0.1" : "203.0.113.1");
    LobbydConfig cfg;
    cfg.bind = "203.0.113.1";
    cfg.port = 0;
    Lobbyd server(cfg);
    if (!server.start()) return (void)std::fprintf(out, "FAIL the lobby server did not start\n");
    const int fd = open(log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    lobby_client_reset_all();
    lobby_set_game("Tollivant", "1.2");
    lobby_connect(("ws://203.0.113.1:" + std::to_string(server.port()) + "/").c_str());
    const auto step_until = [&](const std::function<bool()>& done, uint64_t ms) {
      const uint64_t end = knet_now_ms() + ms;
      while (knet_now_ms() < end && !done()) {
        server.step(2);
        lobby_pump();
      }
    };
    step_until([] { return lobby_client().open != 0; }, 30000);
    lobby_send_create("Room", nullptr, nullptr, "", private_map ? "10.0.0.7:7777" : "203.0.113.7:7777", nullptr);
    step_until([] { return lobby_side().adv_state == 2; }, 30000);
    step_until([] { return false; }, 200);
    lobby_client_reset_all();
    std::fflush(stderr);
    dup2(saved, 2);
    std::fprintf(out, "== %d\n%s", private_map, corvael_test::read_text(log).c_str());
  }
  std::remove(log);
}

// A peer gone silent over the relay ends the match as the relay lost only when the lobby's TURN
// server does not answer either: a relay that answers leaves the peer as what went away.
TEST(LobbyFlow, TheRelayIsBlamedForALostPeerOnlyWhenItStopsAnswering) {
  StunResponder relay("127.0.0.3");
  ASSERT_TRUE(relay.ok());
  TurnCredentials& t = lobby_client_state().turn;
  const TurnCredentials kept = t;
  struct {
    int ok;
    const char* host;
    bool answers;
  } cases[] = {{1, "127.0.0.3", true}, {1, "127.0.0.4", false}, {0, "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    t = TurnCredentials{};
    t.ok = c.ok;
    std::snprintf(t.turn_host, sizeof t.turn_host, "%s", c.host);
    t.turn_port = 19302;
    EXPECT_EQ(netplay_relay_answers(), c.answers);
  }
  t = kept;
}

TEST(LobbyFlow, HostAdvertisesItsMappedEndpoint) {
  const std::string text = run_in_namespace(advertise_in_namespace);
  if (text.rfind("SKIP ", 0) == 0) GTEST_SKIP() << text;
  const std::string pub = text.substr(0, text.find("== 1\n"));
  const std::string priv = text.substr(text.find("== 1\n"));
  const auto count = [](const std::string& s, const std::string& what) {
    int n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(pub, "psx_lobby: advertised host_endpoint=203.0.113.7:7777 (LAN via local beacon)\n"), 1) << pub;
  EXPECT_EQ(count(pub, "STUN mapped private"), 0) << pub;
  EXPECT_EQ(count(priv, "psx_lobby: STUN mapped private 10.0.0."), 4) << priv;
  EXPECT_EQ(count(priv, "psx_lobby: STUN advertise failed (0) — keeping 203.0.113.1:7777\n"), 1) << priv;
  EXPECT_EQ(count(priv, "psx_lobby: advertised host_endpoint=203.0.113.1:7777"), 1) << priv;
}

// Steps the server until done() or the time is over (the account worker runs on its own thread).
bool serve_until(Lobbyd& server, const std::function<bool()>& done, uint64_t ms = 5000) {
  const uint64_t end = knet_now_ms() + ms;
  while (knet_now_ms() < end) {
    server.step(2);
    lobby_pump();
    if (done()) return true;
  }
  return false;
}

TEST(LobbyFlow, SignInCarriesTheSessionAndAWrongProofForgetsTheSecret) {
  corvael_test::TempDir dir;
  const std::string file = dir.file("netplay_secret");
  for (int wrong = 0; wrong < 2; ++wrong) {
    LobbydConfig cfg;
    cfg.port = 0;
    Lobbyd server(cfg);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.add_account("acct1", wrong ? "another" : "s3cr3t"));
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
    corvael_test::write_file(file, "acct1 s3cr3t\n");
    chmod(file.c_str(), 0600);
    knet_account_reset_for_tests();
    knet_account_set_secret_path(file.c_str());
    knet_account_init(url.c_str());
    knet_account_begin_session();
    serve_until(server, [] { return knet_account_state() != kAccountWorking; });
    if (wrong) {
      EXPECT_EQ(knet_account_state(), kAccountSignedOut);
      EXPECT_EQ(access(file.c_str(), F_OK), -1);  // the refused secret is gone
      break;
    }
    ASSERT_EQ(knet_account_state(), kAccountSignedIn) << knet_account_error();
    lobby_client_reset_all();
    lobby_connect(url.c_str());
    // A room asked for while the connection opens (the server has not answered the upgrade yet)
    // goes out after the hello that carries the session: the server seats only signed-in players.
    const uint64_t end = knet_now_ms() + 20000;
    while (!lobby_connected() && knet_now_ms() < end) {
      lobby_pump();
      knet_sleep_us(2000);
    }
    ASSERT_TRUE(lobby_connected());
    ASSERT_FALSE(lobby_client().open);
    LobbyMatchCaps caps{};
    lobby_caps_defaults(&caps);
    ASSERT_EQ(lobby_send_create("Room", nullptr, nullptr, "", "127.0.0.1:7777", &caps), 0);
    EXPECT_TRUE(serve_until(server, [] { return lobby_client().in_lobby != 0; }))
        << "create refused: " << lobby_launch_record().status;
    const auto proven = [&] {
      for (int i = 0; i < 4; ++i)
        if (server.signed_in_as(i) == "acct1") return true;
      return false;
    };
    EXPECT_TRUE(serve_until(server, proven));
    // A malformed request is answered and the connection stays.
    lobby_queue_text("{\"op\":");
    EXPECT_TRUE(serve_until(server, [] { return !std::strcmp(lobby_launch_record().status, "bad_request"); }));
    EXPECT_TRUE(lobby_connected());
    lobby_client_reset_all();
  }
  knet_account_reset_for_tests();
}

// Before the player picks Online the launcher knows whether this server signs players in: one
// without an account file says no, and Online goes straight to the guest path.
TEST(LobbyFlow, TheLauncherLearnsWhetherTheServerOffersSignIn) {
  corvael_test::TempDir dir;
  for (const bool accounts : {false, true}) {
    LobbydConfig cfg;
    cfg.port = 0;
    if (accounts) cfg.account_file = dir.file("accounts");
    Lobbyd server(cfg);
    ASSERT_TRUE(server.start());
    knet_account_reset_for_tests();
    knet_account_init(("ws://127.0.0.1:" + std::to_string(server.port()) + "/").c_str());
    knet_account_probe_offer();
    EXPECT_EQ(knet_account_state(), kAccountWorking) << "the Online card waits for the answer";
    serve_until(server, [] { return knet_account_state() != kAccountWorking; });
    EXPECT_EQ(knet_account_state(), kAccountSignedOut) << accounts;
    EXPECT_EQ(knet_account_browser_offered(), accounts ? 1 : 0) << accounts;
  }
  knet_account_reset_for_tests();
}

TEST(Lobbyd, RequestsAreChecked) {
  LobbydConfig cfg;
  cfg.turn_host = "127.0.0.1";
  cfg.turn_secret = "s3cret";
  Lobbyd server(cfg);
  const int c = server.add_client_for_tests("127.0.0.1");
  const int d = server.add_client_for_tests("127.0.0.1");
  EXPECT_NE(server.take_sent(c).at(0).find("\"op\":\"welcome\""), std::string::npos);
  server.take_sent(d);
  for (const char* bad : {"nonsense", "{\"op\":\"nope\"}", "[1]", "{\"op\":\"set_ready\"}"}) {
    server.handle(c, bad);
    const auto s = server.take_sent(c);
    ASSERT_EQ(s.size(), 1u) << bad;
    EXPECT_TRUE(s[0] == "{\"op\":\"error\",\"code\":\"bad_request\"}" ||
                s[0] == "{\"op\":\"error\",\"code\":\"not_in_lobby\"}")
        << bad << " " << s[0];
  }
  server.handle(c, "{\"op\":\"create\",\"game_name\":\"G\",\"game_version\":\"1\",\"host_bind\":\"0.0.0.0:7000\"}");
  const std::string created = server.take_sent(c).at(0);
  EXPECT_NE(created.find("\"host_endpoint\":\"127.0.0.1:7000\""), std::string::npos) << created;
  const size_t at = created.find("\"lobby_id\":\"") + 12;
  const std::string id = created.substr(at, created.find('"', at) - at);
  server.handle(d, ("{\"op\":\"join\",\"lobby_id\":\"" + id + "\",\"game_name\":\"G\",\"game_version\":\"2\"}").c_str());
  EXPECT_EQ(server.take_sent(d).at(0), "{\"op\":\"error\",\"code\":\"version_mismatch\"}");
  server.handle(d, ("{\"op\":\"join\",\"lobby_id\":\"" + id + "\",\"game_name\":\"G\",\"game_version\":\"1\"}").c_str());
  server.take_sent(c);
  server.take_sent(d);
  // A signal reaches only the room, with the sender the server knows.
  server.handle(d, "{\"op\":\"signal\",\"to_player_id\":\"\",\"type\":3,\"flag\":1,\"text\":\"x\",\"from_player_id\":\"forged\"}");
  const auto sig = server.take_sent(c);
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_NE(sig[0].find("\"from_player_id\":\"p2\""), std::string::npos) << sig[0];
  EXPECT_TRUE(server.take_sent(d).empty());
  server.handle(d, "{\"op\":\"start\"}");
  EXPECT_EQ(server.take_sent(d).at(0), "{\"op\":\"error\",\"code\":\"not_host\"}");
  server.handle(c, "{\"op\":\"get_turn_credentials\"}");
  const std::string turn = server.take_sent(c).at(0);
  EXPECT_NE(turn.find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(turn.find("s3cret"), std::string::npos);
}

// PLAY passes the host's match key to the room's seated members (players and spectators) inside
// their launch, and to nobody else; a start without a well-formed key launches nothing.
TEST(Lobbyd, TheMatchKeyGoesToTheSeatedMembersOfTheRoomOnly) {
  LobbydConfig cfg;
  Lobbyd server(cfg);
  const int a = server.add_client_for_tests("127.0.0.1");
  const int b = server.add_client_for_tests("127.0.0.1");
  const int watcher = server.add_client_for_tests("127.0.0.1");
  const int outside = server.add_client_for_tests("127.0.0.1");
  server.take_sent(a);  // the welcome
  server.handle(a, "{\"op\":\"create\",\"game_name\":\"G\",\"game_version\":\"1\",\"max_slots\":3,"
                   "\"allow_spectators\":true}");
  const std::string created = server.take_sent(a).at(0);
  const size_t at = created.find("\"lobby_id\":\"") + 12;
  const std::string join = "{\"op\":\"join\",\"lobby_id\":\"" + created.substr(at, created.find('"', at) - at) +
                           "\",\"game_name\":\"G\",\"game_version\":\"1\"}";
  server.handle(b, join.c_str());
  server.handle(watcher, join.c_str());
  server.handle(watcher, "{\"op\":\"seat_move\",\"to_slot\":64}");
  server.handle(a, "{\"op\":\"set_ready\",\"ready\":true}");
  server.handle(b, "{\"op\":\"set_ready\",\"ready\":true}");
  for (int c : {a, b, watcher, outside}) server.take_sent(c);
  const std::string key(64, 'c');
  for (const std::string& bad : {std::string(), std::string(63, 'c'), std::string(63, 'c') + "g",
                                std::string(65, 'c')}) {
    SCOPED_TRACE(bad);
    server.handle(a, ("{\"op\":\"start\",\"match_key\":\"" + bad + "\"}").c_str());
    EXPECT_EQ(server.take_sent(a).at(0), "{\"op\":\"error\",\"code\":\"bad_match_key\"}");
    EXPECT_TRUE(server.take_sent(b).empty());
  }
  server.handle(a, "{\"op\":\"start\",\"match_key\":1}");
  EXPECT_EQ(server.take_sent(a).at(0), "{\"op\":\"error\",\"code\":\"bad_match_key\"}");
  server.handle(a, "{\"op\":\"start\"}");
  EXPECT_EQ(server.take_sent(a).at(0), "{\"op\":\"error\",\"code\":\"bad_match_key\"}");
  server.handle(a, ("{\"op\":\"start\",\"match_key\":\"" + key + "\"}").c_str());
  for (int c : {a, b, watcher}) {
    std::string launch;
    for (const std::string& t : server.take_sent(c))
      if (t.rfind("{\"op\":\"launch\"", 0) == 0) launch = t;
    EXPECT_NE(launch.find(",\"match_key\":\"" + key + "\"}"), std::string::npos) << c << " " << launch;
  }
  EXPECT_TRUE(server.take_sent(outside).empty());
  EXPECT_EQ(server.status_json().find(key), std::string::npos);
}

// What the room tells its members about each one beside the seat: the mod state sent with
// set_ready and the path last reported; a repeated path says nothing, a leave forgets both.
TEST(Lobbyd, TheRoomCarriesEachMembersModStateAndPath) {
  LobbydConfig cfg;
  Lobbyd server(cfg);
  const int a = server.add_client_for_tests("127.0.0.1");
  const int b = server.add_client_for_tests("127.0.0.1");
  server.take_sent(a);
  server.handle(a, "{\"op\":\"create\",\"game_name\":\"G\",\"game_version\":\"1\",\"max_slots\":2}");
  const std::string created = server.take_sent(a).at(0);
  const size_t at = created.find("\"lobby_id\":\"") + 12;
  server.handle(b, ("{\"op\":\"join\",\"lobby_id\":\"" + created.substr(at, created.find('"', at) - at) +
                    "\",\"game_name\":\"G\",\"game_version\":\"1\"}")
                       .c_str());
  server.take_sent(a);
  server.take_sent(b);
  auto last = [&](int c) {
    const std::vector<std::string> sent = server.take_sent(c);
    return sent.empty() ? std::string() : sent.back();
  };
  server.handle(b, "{\"op\":\"set_ready\",\"ready\":true,\"mod_state\":{\"v\":1,\"missing\":2}}");
  std::string room = last(a);
  EXPECT_NE(room.find("\"mod_state\":{\"v\":1,\"missing\":2}"), std::string::npos) << room;
  server.handle(b, "{\"op\":\"path_report\",\"path\":\"relay\"}");
  room = last(a);
  EXPECT_NE(room.find("\"path\":\"relay\""), std::string::npos) << room;
  EXPECT_EQ(last(b), room) << "both members hear it";
  server.handle(b, "{\"op\":\"path_report\",\"path\":\"relay\"}");
  EXPECT_TRUE(server.take_sent(a).empty()) << "an unchanged path is not announced";
  server.handle(b, "{\"op\":\"path_report\",\"path\":\"sideways\"}");
  EXPECT_EQ(last(b), "{\"op\":\"error\",\"code\":\"bad_request\"}");
  server.handle(b, ("{\"op\":\"set_ready\",\"ready\":true,\"mod_state\":{\"v\":1,\"missing\":\"" +
                    std::string(400, 'x') + "\"}}")
                       .c_str());
  room = last(a);
  EXPECT_EQ(room.find("mod_state"), std::string::npos) << "an oversized state is dropped: " << room;
  server.handle(b, "{\"op\":\"leave\"}");
  server.handle(b, ("{\"op\":\"join\",\"lobby_id\":\"" + created.substr(at, created.find('"', at) - at) +
                    "\",\"game_name\":\"G\",\"game_version\":\"1\"}")
                       .c_str());
  room = last(a);
  EXPECT_EQ(room.find("\"path\""), std::string::npos) << room;
}

TEST(Lobbyd, ServerChatReachesTheGameAndTheListNamesWhereEachPlayerIs) {
  LobbydConfig cfg;
  Lobbyd server(cfg);
  const int a = server.add_client_for_tests("127.0.0.1");
  const int b = server.add_client_for_tests("127.0.0.1");
  const int other = server.add_client_for_tests("127.0.0.1");
  server.handle(a, "{\"op\":\"hello\",\"display_name\":\"Ann\",\"game_name\":\"G\"}");
  server.handle(b, "{\"op\":\"hello\",\"display_name\":\"Bob\",\"game_name\":\"G\"}");
  server.handle(other, "{\"op\":\"hello\",\"display_name\":\"Oli\",\"game_name\":\"H\"}");
  for (int c : {a, b, other}) server.take_sent(c);
  server.handle(b, "{\"op\":\"server_chat\",\"game_name\":\"G\",\"text\":\"hi all\",\"from_player_id\":\"forged\"}");
  for (int c : {a, b}) {
    const auto got = server.take_sent(c);
    ASSERT_EQ(got.size(), 1u) << c;
    EXPECT_EQ(got[0].rfind("{\"op\":\"server_chat\",\"text\":\"hi all\",\"from_player_id\":\"p2\",\"from\":\"Bob\"", 0), 0u)
        << got[0];
  }
  EXPECT_TRUE(server.take_sent(other).empty()) << "another game's players hear nothing";
  server.handle(b, "{\"op\":\"server_chat\",\"text\":\"\"}");
  EXPECT_EQ(server.take_sent(b).at(0), "{\"op\":\"error\",\"code\":\"bad_request\"}");

  server.handle(b, "{\"op\":\"create\",\"name\":\"Bob's Lobby\",\"game_name\":\"G\",\"game_version\":\"1\",\"host_bind\":\"0.0.0.0:7000\"}");
  server.take_sent(b);
  server.handle(a, "{\"op\":\"list\"}");
  const std::string list = server.take_sent(a).at(0);
  EXPECT_NE(list.find("{\"display_name\":\"Ann\",\"game_name\":\"G\",\"hosting\":false,\"lobby_id\":\"\",\"lobby_name\":\"\","
                      "\"tag\":\"p1\",\"account\":\"\"}"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("\"display_name\":\"Bob\",\"game_name\":\"G\",\"hosting\":true,\"lobby_id\":\"L"), std::string::npos)
      << list;
  EXPECT_NE(list.find("\"lobby_name\":\"Bob's Lobby\",\"tag\":\"p2\""), std::string::npos) << list;
}

// A player who listed hears of every room that opens, fills, empties or closes with a fresh list
// (its own game's rooms); a player who never listed hears nothing, nor does a change the list
// does not show (a member's ready).
TEST(Lobbyd, TheListComesAgainWhenARoomOpensFillsEmptiesOrCloses) {
  LobbydConfig cfg;
  Lobbyd server(cfg);
  const int watcher = server.add_client_for_tests("127.0.0.1");
  const int host = server.add_client_for_tests("127.0.0.1");
  const int guest = server.add_client_for_tests("127.0.0.1");
  const int quiet = server.add_client_for_tests("127.0.0.1");
  for (int c : {watcher, host, guest, quiet})
    server.handle(c, ("{\"op\":\"hello\",\"display_name\":\"P" + std::to_string(c) + "\",\"game_name\":\"G\"}").c_str());
  server.handle(watcher, "{\"op\":\"list\"}");
  const std::string first = server.take_sent(watcher).back();
  ASSERT_NE(first.find("\"lobbies\":[]"), std::string::npos) << first;
  // The lists the watcher got since the last look: the "player_count" of each, or -1 without a room.
  const auto counts = [&] {
    std::vector<int> got;
    for (const std::string& m : server.take_sent(watcher)) {
      if (m.rfind("{\"op\":\"lobby_list\"", 0) != 0) continue;
      const size_t at = m.find("\"player_count\":");
      got.push_back(at == std::string::npos ? -1 : std::atoi(m.c_str() + at + 15));
    }
    return got;
  };
  server.handle(host, "{\"op\":\"create\",\"name\":\"Room\",\"game_name\":\"G\",\"game_version\":\"1\",\"host_bind\":\"0.0.0.0:7000\"}");
  EXPECT_EQ(counts(), std::vector<int>{1}) << "opens";
  std::string lobby_id;
  for (const std::string& m : server.take_sent(host)) {
    const size_t at = m.find("\"lobby_id\":\"");
    if (lobby_id.empty() && at != std::string::npos) lobby_id = m.substr(at + 12, m.find('"', at + 12) - at - 12);
  }
  ASSERT_FALSE(lobby_id.empty());
  server.handle(guest, ("{\"op\":\"join\",\"lobby_id\":\"" + lobby_id + "\",\"game_name\":\"G\",\"game_version\":\"1\",\"guest_bind\":\"0.0.0.0:7001\"}").c_str());
  EXPECT_EQ(counts(), std::vector<int>{2}) << "fills";
  server.handle(guest, "{\"op\":\"set_ready\",\"ready\":true}");
  EXPECT_EQ(counts(), std::vector<int>{}) << "a ready changes nothing the list shows";
  server.handle(guest, "{\"op\":\"leave\"}");
  EXPECT_EQ(counts(), std::vector<int>{1}) << "empties";
  server.handle(host, "{\"op\":\"leave\"}");
  EXPECT_EQ(counts(), std::vector<int>{-1}) << "closes";
  for (const std::string& m : server.take_sent(quiet)) EXPECT_EQ(m.find("lobby_list"), std::string::npos) << m;
}

// The lists a player gets unasked show its own game's rooms only: another game's room changes
// send it nothing.
// A player of `game` that said hello and, with `list`, asked for the list (its answer taken).
int player_of(Lobbyd& server, const char* name, const char* game, bool list) {
  const int c = server.add_client_for_tests("127.0.0.1");
  server.handle(c, ("{\"op\":\"hello\",\"display_name\":\"" + std::string(name) + "\",\"game_name\":\"" + game + "\"}").c_str());
  if (list) server.handle(c, "{\"op\":\"list\"}");
  server.take_sent(c);
  return c;
}

TEST(Lobbyd, ListsSentUnaskedAreOfTheOwnGame) {
  LobbydConfig cfg;
  Lobbyd server(cfg);
  const int watcher = player_of(server, "W", "G", true);
  const int other = player_of(server, "O", "H", false);
  server.handle(other, "{\"op\":\"create\",\"name\":\"Theirs\",\"game_name\":\"H\",\"game_version\":\"1\"}");
  for (const std::string& m : server.take_sent(watcher)) EXPECT_EQ(m.find("lobby_list"), std::string::npos) << m;
}

// A flood of room changes reaches a player who listed as a burst of lists and then one at the
// pace, the last showing how the rooms stand.
int64_t g_list_clock = 1000;
int64_t list_clock() { return g_list_clock; }

TEST(Lobbyd, ListsSentUnaskedComeAtAPace) {
  LobbydConfig cfg;
  cfg.msg_burst = 1000;
  Lobbyd server(cfg);
  server.set_clock_for_tests(list_clock);
  const int watcher = player_of(server, "W", "G", true);
  const int host = player_of(server, "P", "G", false);
  const auto lists = [&] {
    std::vector<std::string> got;
    for (std::string& m : server.take_sent(watcher))
      if (m.rfind("{\"op\":\"lobby_list\"", 0) == 0) got.push_back(m);
    return got;
  };
  const char* create = "{\"op\":\"create\",\"name\":\"Mine\",\"game_name\":\"G\",\"game_version\":\"1\"}";
  for (int i = 0; i < 30; ++i) {
    server.handle(host, create);
    server.handle(host, "{\"op\":\"leave\"}");
  }
  server.handle(host, create);
  EXPECT_EQ(lists().size(), size_t(Lobbyd::kListPushBurst)) << "61 changes";
  server.step(0);
  EXPECT_TRUE(lists().empty()) << "nothing more before the pace allows";
  g_list_clock += Lobbyd::kListPushGapMs;
  server.step(0);
  const std::vector<std::string> last = lists();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_NE(last[0].find("\"lobbies\":[{\"lobby_id\":\"L"), std::string::npos) << last[0];
  EXPECT_NE(last[0].find("\"name\":\"Mine\""), std::string::npos) << last[0];
  g_list_clock += Lobbyd::kListPushGapMs;
  server.step(0);
  EXPECT_TRUE(lists().empty()) << "the list it has shows the rooms";
}

// Seats in a three-seat room: a free seat is taken at once, a taken one only with its
// occupant's yes; a second question before the answer, a stale answer and an unknown slot are refused.
TEST(Lobbyd, ATakenSeatChangesHandsOnlyWhenItsOccupantAgrees) {
  LobbydConfig cfg;
  Lobbyd server(cfg);
  const int a = server.add_client_for_tests("127.0.0.1");
  const int b = server.add_client_for_tests("127.0.0.1");
  server.handle(a, "{\"op\":\"hello\",\"display_name\":\"Ann\",\"game_name\":\"G\"}");
  server.handle(b, "{\"op\":\"hello\",\"display_name\":\"Bob\",\"game_name\":\"G\"}");
  server.handle(a, "{\"op\":\"create\",\"name\":\"R\",\"game_name\":\"G\",\"game_version\":\"1\",\"max_slots\":3}");
  const std::string created = server.take_sent(a).back();
  const size_t at = created.find("\"lobby_id\":\"") + 12;
  const std::string id = created.substr(at, created.find('"', at) - at);
  server.handle(b, ("{\"op\":\"join\",\"lobby_id\":\"" + id + "\",\"game_name\":\"G\",\"game_version\":\"1\"}").c_str());
  server.take_sent(a);
  server.take_sent(b);
  const auto seats_of = [](const std::string& update) {
    return update.substr(update.find("\"slots\":"), update.find("],\"spectators\"") - update.find("\"slots\":"));
  };

  server.handle(b, "{\"op\":\"seat_move\",\"to_slot\":2}");
  const auto moved = server.take_sent(a);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_NE(seats_of(moved[0]).find("{\"slot\":2,\"player_id\":\"p2\""), std::string::npos) << moved[0];
  EXPECT_EQ(seats_of(moved[0]).find("\"slot\":1,"), std::string::npos) << "the old seat is free";
  server.take_sent(b);
  for (const char* bad : {"{\"op\":\"seat_move\",\"to_slot\":0}", "{\"op\":\"seat_move\",\"to_slot\":2}",
                          "{\"op\":\"seat_move\",\"to_slot\":3}", "{\"op\":\"seat_move\",\"to_slot\":64}",
                          "{\"op\":\"seat_swap_request\"}"}) {
    server.handle(b, bad);
    const auto s = server.take_sent(b);
    ASSERT_EQ(s.size(), 1u) << bad;
    EXPECT_EQ(s[0].rfind("{\"op\":\"error\"", 0), 0u) << bad << " " << s[0];
  }
  EXPECT_TRUE(server.take_sent(a).empty());

  server.handle(b, "{\"op\":\"seat_swap_request\",\"target_slot\":0}");
  EXPECT_EQ(server.take_sent(a), std::vector<std::string>{"{\"op\":\"seat_swap_ask\",\"asker_player_id\":\"p2\","
                                                          "\"asker_name\":\"Bob\",\"from_slot\":2}"});
  server.handle(b, "{\"op\":\"seat_swap_request\",\"target_slot\":0}");
  EXPECT_EQ(server.take_sent(b).at(0), "{\"op\":\"error\",\"code\":\"swap_pending\"}");
  server.handle(a, "{\"op\":\"seat_swap_answer\",\"accept\":false,\"asker_player_id\":\"p2\"}");
  EXPECT_EQ(server.take_sent(b), std::vector<std::string>{"{\"op\":\"seat_swap_result\",\"accept\":false}"});
  EXPECT_TRUE(server.take_sent(a).empty()) << "a refusal changes no seat";
  server.handle(a, "{\"op\":\"seat_swap_answer\",\"accept\":true,\"asker_player_id\":\"p2\"}");
  EXPECT_EQ(server.take_sent(a).at(0), "{\"op\":\"error\",\"code\":\"no_swap_request\"}");

  server.handle(b, "{\"op\":\"seat_swap_request\",\"target_slot\":0}");
  server.take_sent(a);
  server.handle(a, "{\"op\":\"seat_swap_answer\",\"accept\":true,\"asker_player_id\":\"p2\"}");
  const auto after = server.take_sent(b);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], "{\"op\":\"seat_swap_result\",\"accept\":true}");
  EXPECT_NE(seats_of(after[1]).find("{\"slot\":0,\"player_id\":\"p2\""), std::string::npos) << after[1];
  EXPECT_NE(seats_of(after[1]).find("{\"slot\":2,\"player_id\":\"p1\""), std::string::npos) << after[1];
  EXPECT_NE(after[1].find("\"host_player_id\":\"p1\""), std::string::npos) << "the host stays the host";
}


// A room of two made through the handler: the host a, the guest b (both said hello for game G).
std::string two_in_a_room(Lobbyd& server, int a, int b) {
  server.handle(a, "{\"op\":\"hello\",\"display_name\":\"Ann\",\"game_name\":\"G\"}");
  server.handle(b, "{\"op\":\"hello\",\"display_name\":\"Bob\",\"game_name\":\"G\"}");
  server.handle(a, "{\"op\":\"create\",\"name\":\"R\",\"game_name\":\"G\",\"game_version\":\"1\"}");
  const std::string created = server.take_sent(a).back();
  const size_t at = created.find("\"lobby_id\":\"") + 12;
  const std::string id = created.substr(at, created.find('"', at) - at);
  server.handle(b, ("{\"op\":\"join\",\"lobby_id\":\"" + id + "\",\"game_name\":\"G\",\"game_version\":\"1\"}").c_str());
  return id;
}

// A member's request for a mod package reaches the room's host only, and the host's answer only
// the member it names in the same room; the server names the sender, and a request or answer of
// the wrong side, of a stranger or with a damaged chunk is refused.
TEST(Lobbyd, ModPackageChunksGoBetweenTheHostAndOneMemberOfItsRoom) {
  LobbydConfig cfg;
  Lobbyd server(cfg);
  const int a = server.add_client_for_tests("127.0.0.1");
  const int b = server.add_client_for_tests("127.0.0.1");
  const int c = server.add_client_for_tests("127.0.0.1");
  two_in_a_room(server, a, b);
  server.handle(c, "{\"op\":\"create\",\"name\":\"S\",\"game_name\":\"G\",\"game_version\":\"1\"}");
  const std::string other_room = server.take_sent(c).back();
  const size_t c_at = other_room.find("\"host_player_id\":\"") + 18;
  const std::string stranger = other_room.substr(c_at, other_room.find('"', c_at) - c_at);
  for (int i : {a, b}) server.take_sent(i);
  auto only = [&](int client) {
    const std::vector<std::string> sent = server.take_sent(client);
    return sent.size() == 1 ? sent[0] : "(" + std::to_string(sent.size()) + " messages)";
  };
  server.handle(b, "{\"op\":\"mod_fetch\",\"id\":\"share-mod\",\"ver\":\"1.2.0\",\"offset\":32768}");
  const std::string fetch = only(a);
  const size_t at = fetch.find("\"from_player_id\":\"") + 18;
  const std::string guest = fetch.substr(at, fetch.find('"', at) - at);
  EXPECT_EQ(fetch, "{\"op\":\"mod_fetch\",\"from_player_id\":\"" + guest +
                       "\",\"id\":\"share-mod\",\"ver\":\"1.2.0\",\"offset\":32768}");
  EXPECT_TRUE(server.take_sent(c).empty()) << "another room's host hears nothing";
  const std::string chunk = "{\"op\":\"mod_data\",\"to_player_id\":\"" + guest +
                            "\",\"id\":\"share-mod\",\"ver\":\"1.2.0\",\"offset\":0,\"total\":3,";
  server.handle(a, (chunk + "\"data\":\"QUJD\"}").c_str());
  const std::string data = only(b);
  EXPECT_NE(data.find("\"op\":\"mod_data\",\"from_player_id\":\"p"), std::string::npos) << data;
  EXPECT_NE(data.find("\"offset\":0,\"total\":3,\"data\":\"QUJD\"}"), std::string::npos) << data;
  server.handle(a, (chunk + "\"error\":\"not offered\"}").c_str());
  EXPECT_NE(only(b).find("\"error\":\"not offered\"}"), std::string::npos);
  struct Refused {
    int from;
    std::string text, code;
  };
  const std::string to_c = "{\"op\":\"mod_data\",\"to_player_id\":\"" + stranger +
                           "\",\"id\":\"x\",\"ver\":\"1\",\"offset\":0,\"total\":3,\"data\":\"QUJD\"}";
  const Refused cases[] = {
      {a, "{\"op\":\"mod_fetch\",\"id\":\"x\",\"ver\":\"1\",\"offset\":0}", "bad_request"},  // the host asks itself
      {b, "{\"op\":\"mod_fetch\",\"id\":\"x\",\"ver\":\"1\"}", "bad_request"},               // no offset
      {b, "{\"op\":\"mod_fetch\",\"id\":\"\",\"ver\":\"1\",\"offset\":0}", "bad_request"},
      {b, chunk + "\"data\":\"QUJD\"}", "not_host"},
      {a, to_c, "bad_request"},  // a member of another room
      {a, chunk + "\"data\":\"QU\\\"JD\"}", "bad_request"},
      {a, chunk + "\"data\":\"" + std::string(43696, 'A') + "\"}", "bad_request"},
  };
  for (const Refused& r : cases) {
    server.handle(r.from, r.text.c_str());
    EXPECT_EQ(only(r.from), "{\"op\":\"error\",\"code\":\"" + r.code + "\"}") << r.text.substr(0, 120);
    for (int i : {a, b, c}) {
      if (i == r.from) continue;
      EXPECT_TRUE(server.take_sent(i).empty()) << r.text.substr(0, 120);
    }
  }
  server.handle(b, "{\"op\":\"leave\"}");
  server.take_sent(b);
  server.handle(b, "{\"op\":\"mod_fetch\",\"id\":\"x\",\"ver\":\"1\",\"offset\":0}");
  EXPECT_EQ(only(b), "{\"op\":\"error\",\"code\":\"not_in_lobby\"}");
}

// The server masks what its chat filter masks before anyone hears it (the client's own filter
// would hide a server that forgot to).
TEST(Lobbyd, ChatArrivesMaskedAtTheOtherMembers) {
  knet_chat_load_words("darn\n");
  LobbydConfig cfg;
  Lobbyd server(cfg);
  const int a = server.add_client_for_tests("127.0.0.1");
  const int b = server.add_client_for_tests("127.0.0.1");
  two_in_a_room(server, a, b);
  server.take_sent(a);
  server.take_sent(b);
  for (const char* op : {"chat", "server_chat"}) {
    server.handle(a, (std::string("{\"op\":\"") + op + "\",\"text\":\"oh darn it\"}").c_str());
    const auto got = server.take_sent(b);
    ASSERT_EQ(got.size(), 1u) << op;
    EXPECT_NE(got[0].find("\"text\":\"oh **** it\""), std::string::npos) << got[0];
    EXPECT_EQ(got[0].find("darn"), std::string::npos) << got[0];
    server.take_sent(a);
  }
  // A line that is not UTF-8 reaches nobody: its sender hears why. Well-formed characters of two
  // to four bytes pass.
  struct {
    const char* text;
    bool ok;
  } lines[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE", true},
      {"bad \xFF byte", false},
      {"cut \xE2\x82", false},
      {"overlong \xC0\xAF", false},
      {"surrogate \xED\xA0\x80", false},
      {"past the last \xF4\x90\x80\x80", false},
      {"stray \x80 continuation", false},
  };
  for (const char* op : {"chat", "server_chat"})
    for (const auto& l : lines) {
      SCOPED_TRACE(std::string(op) + ": " + l.text);
      server.handle(a, (std::string("{\"op\":\"") + op + "\",\"text\":\"" + l.text + "\"}").c_str());
      EXPECT_EQ(server.take_sent(b).size(), l.ok ? 1u : 0u);
      const auto own = server.take_sent(a);
      bool refused = false;
      for (const std::string& t : own) refused = refused || t.find("\"code\":\"bad_utf8\"") != std::string::npos;
      EXPECT_EQ(refused, !l.ok);
    }
}

std::string turn_answer(Lobbyd& server, int c) {
  server.handle(c, "{\"op\":\"get_turn_credentials\"}");
  const auto got = server.take_sent(c);
  for (const std::string& t : got)
    if (t.find("\"op\":\"turn_credentials\"") != std::string::npos) return t;
  return "";
}

// A session token for an account, through the account paths as the account client signs in.
std::string session_of(Lobbyd& server, const std::string& id, const std::string& secret) {
  std::string answer;
  server.http("/auth/challenge", ("{\"player_id\":\"" + id + "\"}").c_str(), &answer);
  const std::string nonce = knet_json_field(answer.c_str(), "nonce", 127);
  server.http("/auth/session",
              ("{\"player_id\":\"" + id + "\",\"nonce\":\"" + nonce + "\",\"proof\":\"" +
               knet_account_proof(secret.c_str(), nonce.c_str()) + "\"}").c_str(),
              &answer);
  return knet_json_field(answer.c_str(), "session", 1023);
}

// TURN credentials make the group's TURN server relay for their holder: only the seated
// members of a match get them, once per match, and every refusal is counted.
TEST(Lobbyd, TurnCredentialsGoOnlyToTheMembersOfAMatch) {
  LobbydConfig cfg;
  cfg.turn_host = "127.0.0.1";
  cfg.turn_secret = "s3cret";
  {
    Lobbyd server(cfg);  // no accounts: a seated member of a room with a second player
    const int a = server.add_client_for_tests("127.0.0.1");
    const int b = server.add_client_for_tests("127.0.0.1");
    const int lone = server.add_client_for_tests("127.0.0.1");
    EXPECT_NE(turn_answer(server, lone).find("\"ok\":false,\"error\":\"not_seated\""), std::string::npos);
    EXPECT_NE(turn_answer(server, a).find("\"error\":\"not_seated\""), std::string::npos);  // asked when it connected
    server.handle(a, "{\"op\":\"create\",\"name\":\"R\",\"game_name\":\"G\",\"game_version\":\"1\"}");
    server.take_sent(a);
    EXPECT_NE(turn_answer(server, a).find("\"error\":\"no_match\""), std::string::npos) << "alone in the room";
    server.handle(lone, "{\"op\":\"list\"}");
    const std::string list = server.take_sent(lone).at(0);
    const size_t at = list.find("\"lobby_id\":\"L");
    const std::string id = list.substr(at + 12, list.find('"', at + 12) - at - 12);
    server.handle(b, ("{\"op\":\"join\",\"lobby_id\":\"" + id + "\",\"game_name\":\"G\",\"game_version\":\"1\"}").c_str());
    // The host asked too early: its answer comes once the match has a second player.
    std::string pushed;
    for (const std::string& t : server.take_sent(a))
      if (t.find("turn_credentials") != std::string::npos) pushed = t;
    EXPECT_NE(pushed.find("\"ok\":true"), std::string::npos) << pushed;
    EXPECT_EQ(pushed.find("s3cret"), std::string::npos);
    server.take_sent(b);
    EXPECT_NE(turn_answer(server, b).find("\"ok\":true"), std::string::npos);
    EXPECT_NE(turn_answer(server, b).find("\"error\":\"already_issued\""), std::string::npos);
    EXPECT_NE(turn_answer(server, lone).find("\"error\":\"not_seated\""), std::string::npos);
    // Each start is a new match; past three answers a minute the member is refused.
    for (int start = 0; start < 3; ++start) {
      server.handle(a, "{\"op\":\"set_ready\",\"ready\":true}");
      server.handle(b, "{\"op\":\"set_ready\",\"ready\":true}");
      server.handle(a, ("{\"op\":\"start\",\"match_key\":\"" + std::string(64, 'a') + "\"}").c_str());
      server.take_sent(a);
      server.take_sent(b);
      const std::string t = turn_answer(server, b);
      EXPECT_NE(t.find(start < 2 ? "\"ok\":true" : "\"error\":\"rate_limited\""), std::string::npos) << start << t;
    }
    EXPECT_EQ(server.status().turn_issued, 4u);  // a once, b three times
    EXPECT_EQ(server.status().turn_refused, 6u);
    EXPECT_NE(server.status_json().find("\"turn_issued\":4,\"turn_refused\":6"), std::string::npos);
  }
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

// A text field of the first answer that has it ("" when none does).
std::string field_of(const std::vector<std::string>& sent, const char* key) {
  for (const std::string& t : sent) {
    const std::string v = knet_json_field(t.c_str(), key, 255);
    if (!v.empty()) return v;
  }
  return "";
}

// On a server with accounts the TURN relay is the signed-in members' only: a connection without
// a session cannot make a room, take a seat, start a match, attach a match program or get
// credentials, whichever way it tries; a signed-in member gets one set per match, and its
// attached match program gets that same set, never a second one.
TEST(Lobbyd, OnAnAccountServerOnlySignedInMembersReachTheRelay) {
  LobbydConfig cfg;
  cfg.turn_host = "127.0.0.1";
  cfg.turn_secret = "s3cret";
  cfg.ice_launch = true;
  Lobbyd server(cfg);
  ASSERT_TRUE(server.add_account("ann", "ann-secret"));
  ASSERT_TRUE(server.add_account("bob", "bob-secret"));
  const int ann = server.add_client_for_tests("127.0.0.1");
  const int bob = server.add_client_for_tests("127.0.0.1");
  const int anon = server.add_client_for_tests("127.0.0.1");
  const int anon2 = server.add_client_for_tests("127.0.0.1");
  const std::string bob_id = field_of(server.take_sent(bob), "player_id");
  const auto hello = [&](int c, const std::string& session) {
    server.handle(c, ("{\"op\":\"hello\",\"display_name\":\"X\",\"game_name\":\"G\",\"session\":\"" + session + "\"}").c_str());
  };
  const std::string ann_session = session_of(server, "ann", "ann-secret"), bob_session = session_of(server, "bob", "bob-secret");
  hello(ann, ann_session);
  hello(bob, bob_session);
  hello(anon, "not-a-session");
  const auto answer = [&](int c, const std::string& text) {
    server.take_sent(c);
    server.handle(c, text.c_str());
    std::string all;
    for (const std::string& t : server.take_sent(c)) all += (all.empty() ? "" : "\n") + t;
    return all;
  };
  const std::string refused = "{\"op\":\"error\",\"code\":\"sign_in_required\"}";
  const std::string create = "{\"op\":\"create\",\"name\":\"R\",\"game_name\":\"G\",\"game_version\":\"1\"}";
  EXPECT_EQ(answer(anon, create), refused);
  EXPECT_EQ(answer(anon2, create), refused) << "a connection that never said hello";
  const std::string room = knet_json_field(answer(ann, create).c_str(), "lobby_id", 63);
  ASSERT_FALSE(room.empty());
  const std::string join = "{\"op\":\"join\",\"lobby_id\":\"" + room + "\",\"game_name\":\"G\",\"game_version\":\"1\"}";
  EXPECT_EQ(answer(anon, join), refused);
  EXPECT_NE(answer(bob, join).find("\"op\":\"joined\""), std::string::npos);
  EXPECT_NE(turn_answer(server, anon).find("\"error\":\"sign_in_required\""), std::string::npos);
  // A host that signed out cannot start; signed in again it can.
  const std::string key(64, 'c');
  const std::string start = "{\"op\":\"start\",\"match_key\":\"" + key + "\"}";
  server.handle(ann, "{\"op\":\"set_ready\",\"ready\":true}");
  server.handle(bob, "{\"op\":\"set_ready\",\"ready\":true}");
  hello(ann, "");
  EXPECT_EQ(answer(ann, start), refused);
  hello(ann, ann_session);
  server.take_sent(bob);
  server.handle(ann, start.c_str());
  EXPECT_NE(field_of(server.take_sent(bob), "match_key"), "") << "the match started";
  // Bob's set, then his program's: the same set, once to each connection.
  const std::string bobs = turn_answer(server, bob);
  ASSERT_NE(bobs.find("\"ok\":true"), std::string::npos) << bobs;
  const std::string attach = "{\"op\":\"attach\",\"lobby_id\":\"" + room + "\",\"player_id\":\"" + bob_id +
                             "\",\"proof\":\"" + attach_proof(key) + "\"}";
  EXPECT_NE(answer(anon2, attach).find("\"op\":\"attached\""), std::string::npos) << "the proof of a signed-in member's seat";
  const std::string programs = turn_answer(server, anon2);
  EXPECT_EQ(knet_json_field(programs.c_str(), "username", 255), knet_json_field(bobs.c_str(), "username", 255)) << programs;
  EXPECT_EQ(knet_json_field(programs.c_str(), "password", 255), knet_json_field(bobs.c_str(), "password", 255));
  EXPECT_NE(turn_answer(server, anon2).find("\"error\":\"already_issued\""), std::string::npos);
  EXPECT_NE(turn_answer(server, bob).find("\"error\":\"already_issued\""), std::string::npos);
  // Bob signs out: no program attaches for his seat any more, and his own program gets nothing new.
  hello(bob, "");
  const int anon3 = server.add_client_for_tests("127.0.0.1");
  EXPECT_EQ(answer(anon3, attach), "{\"op\":\"error\",\"code\":\"bad_attach\"}");
  EXPECT_NE(turn_answer(server, anon3).find("\"error\":\"sign_in_required\""), std::string::npos);
  EXPECT_NE(turn_answer(server, bob).find("\"error\":\"sign_in_required\""), std::string::npos);
  // Signed in again, the next match brings one new set, shared by Bob and his program.
  hello(bob, bob_session);
  server.handle(ann, "{\"op\":\"set_ready\",\"ready\":true}");
  server.handle(bob, "{\"op\":\"set_ready\",\"ready\":true}");
  server.handle(ann, ("{\"op\":\"start\",\"match_key\":\"" + std::string(64, 'e') + "\"}").c_str());
  const std::string next = turn_answer(server, anon2);
  ASSERT_NE(next.find("\"ok\":true"), std::string::npos) << next;
  const std::string again = turn_answer(server, bob);
  EXPECT_EQ(knet_json_field(again.c_str(), "username", 255), knet_json_field(next.c_str(), "username", 255)) << again;
  EXPECT_EQ(knet_json_field(again.c_str(), "password", 255), knet_json_field(next.c_str(), "password", 255));
  EXPECT_EQ(server.status().turn_issued, 2u) << "one set per match";
}

// One HTTP exchange with the server as a browser makes it (blocking, 5 s time-outs): the whole
// answer, status line first.
std::string browser_request(uint16_t port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (connect(fd, (sockaddr*)&a, sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t)request.size()) {
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, (size_t)n);
  }
  close(fd);
  return got;
}

// Runs the browser's side on its own thread while the server is stepped here.
void browse(Lobbyd& server, const std::function<void()>& browser) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    browser();
    done = true;
  });
  serve_until(server, [&] { return done.load(); }, 30000);
  t.join();
}

std::string post_form(uint16_t port, const std::string& form) {
  return browser_request(port, "POST /auth/browser/callback HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                               "application/x-www-form-urlencoded\r\nContent-Length: " +
                                   std::to_string(form.size()) + "\r\n\r\n" + form);
}

// The operator makes an account with the server's command; the player signs in from the
// launcher, whose browser (the test, as the opener on PATH hands it the URL) fills in the page:
// a wrong password is refused, the right one gives the launcher a device secret and a session
// the lobby accepts.
// The match program of a seated player attaches to the room of an ICE launch with the proof its
// launch's key gives: it then gets the room's signals for that player (in place of the launcher),
// those another program sent that player before it attached, and TURN credentials; a wrong
// proof, an unseated player or a room without a match gets nothing.
TEST(Lobbyd, AMatchProgramAttachesToItsRoomWithTheKeysProof) {
  LobbydConfig cfg;
  cfg.turn_host = "127.0.0.1";
  cfg.turn_secret = "s3cret";
  cfg.ice_launch = true;
  Lobbyd server(cfg);
  const int a = server.add_client_for_tests("127.0.0.1");
  const int b = server.add_client_for_tests("127.0.0.1");
  const int program = server.add_client_for_tests("127.0.0.1");
  const int stranger = server.add_client_for_tests("127.0.0.1");
  const auto id_of = [&](int c) {
    const std::string w = server.take_sent(c).at(0);
    const size_t at = w.find("\"player_id\":\"") + 13;
    return w.substr(at, w.find('"', at) - at);
  };
  const std::string a_id = id_of(a), b_id = id_of(b);
  server.handle(a, "{\"op\":\"create\",\"name\":\"R\",\"game_name\":\"G\",\"game_version\":\"1\"}");
  const std::string created = server.take_sent(a).at(0);
  const size_t at = created.find("\"lobby_id\":\"") + 12;
  const std::string room = created.substr(at, created.find('"', at) - at);
  server.handle(b, ("{\"op\":\"join\",\"lobby_id\":\"" + room + "\",\"game_name\":\"G\",\"game_version\":\"1\"}").c_str());
  const std::string key(64, 'd');
  const auto proof_of = [](const std::string& k) {
    const std::string text = "corvael-match-attach-v1" + k;
    uint8_t d[32];
    sha256_digest(text.data(), text.size(), d);
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return std::string(hex);
  };
  const auto attach = [&](int c, const std::string& player, const std::string& proof) {
    server.take_sent(c);
    server.handle(c, ("{\"op\":\"attach\",\"lobby_id\":\"" + room + "\",\"player_id\":\"" + player +
                      "\",\"proof\":\"" + proof + "\"}").c_str());
    const auto got = server.take_sent(c);
    return got.empty() ? std::string() : got.at(0);
  };
  const std::string bad = "{\"op\":\"error\",\"code\":\"bad_attach\"}";
  EXPECT_EQ(attach(program, b_id, proof_of(key)), bad) << "no match started yet";
  server.handle(a, "{\"op\":\"set_ready\",\"ready\":true}");
  server.handle(b, "{\"op\":\"set_ready\",\"ready\":true}");
  server.handle(a, ("{\"op\":\"start\",\"match_key\":\"" + key + "\"}").c_str());
  std::string launch;
  for (const std::string& t : server.take_sent(b))
    if (t.rfind("{\"op\":\"launch\"", 0) == 0) launch = t;
  EXPECT_NE(launch.find("\"transport\":\"ice\""), std::string::npos) << launch;
  server.take_sent(a);
  EXPECT_EQ(attach(stranger, b_id, proof_of(std::string(64, 'e'))), bad) << "another key";
  EXPECT_EQ(attach(stranger, "p99", proof_of(key)), bad) << "not a seated player";
  EXPECT_EQ(attach(stranger, b_id, key), bad) << "the key itself is no proof";
  EXPECT_EQ(attach(program, b_id, proof_of(key)), "{\"op\":\"attached\",\"lobby_id\":\"" + room +
                                                      "\",\"player_id\":\"" + b_id + "\"}");
  // The host's signals for b reach b's program, not b's launcher; the program speaks as b.
  server.handle(a, ("{\"op\":\"signal\",\"to_player_id\":\"" + b_id + "\",\"type\":1,\"flag\":0,\"text\":\"v=0\"}").c_str());
  EXPECT_TRUE(server.take_sent(b).empty());
  const auto to_program = server.take_sent(program);
  ASSERT_EQ(to_program.size(), 1u);
  EXPECT_NE(to_program[0].find("\"from_player_id\":\"" + a_id + "\""), std::string::npos) << to_program[0];
  server.handle(program, "{\"op\":\"signal\",\"type\":3,\"flag\":0,\"text\":\"candidate:1\"}");
  const auto to_a = server.take_sent(a);
  ASSERT_EQ(to_a.size(), 1u);
  EXPECT_NE(to_a[0].find("\"from_player_id\":\"" + b_id + "\""), std::string::npos) << to_a[0];
  EXPECT_TRUE(server.take_sent(stranger).empty());
  // a's own program attaches later: right after its answer it gets what b's program sent a.
  const int program_a = server.add_client_for_tests("127.0.0.1");
  server.take_sent(program_a);
  server.handle(program_a, ("{\"op\":\"attach\",\"lobby_id\":\"" + room + "\",\"player_id\":\"" + a_id +
                            "\",\"proof\":\"" + proof_of(key) + "\"}").c_str());
  const auto kept = server.take_sent(program_a);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_NE(kept[0].find("\"op\":\"attached\""), std::string::npos) << kept[0];
  EXPECT_EQ(kept[1], to_a[0]);
  // Once attached it hears b's program at once, and a's launcher no longer does.
  server.handle(program, "{\"op\":\"signal\",\"type\":5,\"flag\":0,\"text\":\"\"}");
  EXPECT_EQ(server.take_sent(program_a).size(), 1u);
  EXPECT_TRUE(server.take_sent(a).empty());
  EXPECT_NE(turn_answer(server, program).find("\"ok\":true"), std::string::npos);
  server.handle(stranger, "{\"op\":\"signal\",\"type\":3,\"flag\":0,\"text\":\"x\"}");
  EXPECT_EQ(server.take_sent(stranger).at(0), "{\"op\":\"error\",\"code\":\"not_in_lobby\"}");
  EXPECT_TRUE(server.take_sent(a).empty());
  // The room closes with its host: the program is attached to nothing any more.
  server.handle(a, "{\"op\":\"leave\"}");
  server.take_sent(program);
  server.handle(program, "{\"op\":\"signal\",\"type\":3,\"flag\":0,\"text\":\"x\"}");
  EXPECT_EQ(server.take_sent(program).at(0), "{\"op\":\"error\",\"code\":\"not_in_lobby\"}");
}

TEST(LobbyFlow, AnAccountMadeOnTheCommandLineSignsInThroughTheBrowserPage) {
  corvael_test::TempDir dir;
  const std::string accounts = dir.file("accounts"), secret_file = dir.file("netplay_secret");
  const std::string lobbyd = std::string(std::getenv("CORVAEL_TEST_BUILD_DIR")) + "/tools/corvael-lobbyd";
  const auto add_account = [&](const char* name, const char* password) {
    FILE* cmd = popen((lobbyd + " --account-file '" + accounts + "' --add-account " + name + " 2>/dev/null").c_str(), "w");
    if (!cmd) return -1;
    std::fprintf(cmd, "%s\n", password);
    return pclose(cmd);
  };
  ASSERT_EQ(add_account("ann", "correct horse battery"), 0);
  EXPECT_NE(add_account("bob", "short"), 0);
  struct stat st{};
  ASSERT_EQ(stat(accounts.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(corvael_test::read_text(accounts).find("correct horse"), std::string::npos);
  EXPECT_NE(corvael_test::read_text(accounts).find("\nann ann pbkdf2-sha256$"), std::string::npos);

  LobbydConfig cfg;
  cfg.port = 0;
  cfg.account_file = accounts;
  Lobbyd server(cfg);
  std::string why;
  ASSERT_TRUE(server.load_accounts(&why)) << why;
  ASSERT_TRUE(server.start());
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
  const std::string bin = dir.file("bin"), opened = dir.file("opened");
  std::filesystem::create_directories(bin);
  corvael_test::write_file(bin + "/xdg-open", "#!/bin/sh\necho \"$1\" > \"" + opened + ".part\"; /bin/mv \"" + opened +
                                                  ".part\" \"" + opened + "\"\n");
  chmod((bin + "/xdg-open").c_str(), 0755);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", bin.c_str(), 1);
  knet_account_reset_for_tests();
  knet_account_set_secret_path(secret_file.c_str());
  knet_account_init(url.c_str());
  ASSERT_EQ(knet_account_begin_browser_signin(), 0);
  ASSERT_TRUE(serve_until(server, [&] { return access(opened.c_str(), F_OK) == 0; }));
  setenv("PATH", old_path.c_str(), 1);
  std::string page_url = corvael_test::read_text(opened);
  page_url = page_url.substr(0, page_url.find('\n'));
  const std::string prefix = "http://127.0.0.1:" + std::to_string(server.port());
  ASSERT_EQ(page_url.rfind(prefix + "/auth/browser/page?t=", 0), 0u) << page_url;
  const std::string get_page = "GET " + page_url.substr(prefix.size()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string page, wrong, right, used;
  browse(server, [&] {
    page = browser_request(server.port(), get_page);
    const size_t at = page.find("name=\"t\" value=\"");
    const std::string token = at == std::string::npos ? "" : page.substr(at + 16, page.find('"', at + 16) - at - 16);
    wrong = post_form(server.port(), "t=" + token + "&name=ann&password=correct+horse");
    right = post_form(server.port(), "t=" + token + "&name=ann&password=correct+horse+battery");
    used = browser_request(server.port(), get_page);
  });
  EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
  EXPECT_NE(page.find("action=\"/auth/browser/callback\""), std::string::npos) << page;
  EXPECT_EQ(wrong.rfind("HTTP/1.1 401", 0), 0u) << wrong;
  EXPECT_NE(wrong.find("Wrong account name or password."), std::string::npos) << wrong;
  EXPECT_EQ(right.rfind("HTTP/1.1 200", 0), 0u) << right;
  EXPECT_NE(right.find("Signed in as ann."), std::string::npos) << right;
  ASSERT_TRUE(serve_until(server, [] { return knet_account_state() != kAccountWorking; }, 20000));
  ASSERT_EQ(knet_account_state(), kAccountSignedIn) << knet_account_error();
  EXPECT_EQ(knet_account_player_id(), "ann");
  EXPECT_EQ(corvael_test::read_text(secret_file).rfind("ann ", 0), 0u);
  EXPECT_EQ(corvael_test::read_text(accounts).find("correct horse"), std::string::npos);
  EXPECT_EQ(server.status().browser_sign_ins, 1u);
  EXPECT_EQ(server.status().browser_sign_ins_refused, 1u);
  EXPECT_EQ(used.rfind("HTTP/1.1 410", 0), 0u) << "the page serves one sign-in only: " << used;

  // The lobby takes the session the sign-in gave.
  lobby_client_reset_all();
  lobby_connect(url.c_str());
  EXPECT_TRUE(serve_until(server, [&] {
    for (int i = 0; i < 4; ++i)
      if (server.signed_in_as(i) == "ann") return true;
    return false;
  }));
  lobby_client_reset_all();
  // An account added while the server runs is known at once, and the server's next write keeps it.
  std::string answer;
  EXPECT_EQ(server.http("/auth/challenge", "{\"player_id\":\"bob\"}", &answer), 404);
  ASSERT_EQ(add_account("bob", "another fine password"), 0);
  EXPECT_EQ(server.http("/auth/challenge", "{\"player_id\":\"bob\"}", &answer), 200);
  // A server started later from the file knows the device: the launcher's next session sign-in works.
  Lobbyd again(cfg);
  ASSERT_TRUE(again.load_accounts(&why)) << why;
  ASSERT_TRUE(again.start());
  knet_account_reset_for_tests();
  knet_account_set_secret_path(secret_file.c_str());
  knet_account_init(("ws://127.0.0.1:" + std::to_string(again.port()) + "/").c_str());
  knet_account_begin_session();
  serve_until(again, [] { return knet_account_state() != kAccountWorking; });
  EXPECT_EQ(knet_account_state(), kAccountSignedIn) << knet_account_error();
  knet_account_reset_for_tests();
}

}  // namespace

// corvael-lobbyd's command line, one run per row: its exit status and a text its output holds.
TEST(LobbyFlow, TheServersCommandLineAnswersHelpAndRefusesBadValues) {
  const std::string lobbyd = corvael_test::build_dir() + "/tools/corvael-lobbyd";
  const auto run = [&](const std::string& args, std::string* out) {
    FILE* cmd = popen((lobbyd + " " + args + " 2>&1 </dev/null").c_str(), "r");
    if (!cmd) return -1;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, cmd)) > 0;) out->append(buf, n);
    const int status = pclose(cmd);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  struct Case {
    const char* args;
    int status;
    const char* said;
  };
  const Case cases[] = {
      {"--help", 0, "--port N                   the TCP port of the lobby, 0 to 65535, 0 for any free one (default 8765)"},
      {"-h", 0, "--idle-timeout SECONDS"},
      {"--version", 0, "corvael-lobbyd 0."},
      {"--port 70000", 2, "--port 70000: not a whole number from 0 to 65535"},
      {"--port abc", 2, "--port abc: not a whole number from 0 to 65535"},
      {"--port 80x", 2, "--port 80x:"},
      {"--port -1", 2, "--port -1:"},
      {"--turn-port 0", 2, "--turn-port 0: not a whole number from 1 to 65535"},
      {"--turn-ttl 5", 2, "--turn-ttl 5: not a whole number from 120 to 86400"},
      {"--idle-timeout 1", 2, "--idle-timeout 1: not a whole number from 2 to 3600"},
      {"--port", 2, "--port needs a value"},
      {"--bind abc", 2, "--bind abc: not an IPv4 address"},
      {"--bind 127.0.0", 2, "--bind 127.0.0: not an IPv4 address"},
      {"--what", 2, "unknown option --what"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(run(c.args, &out), c.status) << c.args << ": " << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << c.args << ": " << out;
  }
  // Every option is listed, each value with its default.
  std::string help;
  ASSERT_EQ(run("--help", &help), 0);
  for (const char* o : {"--bind ADDRESS", "(default 127.0.0.1", "--port N", "--account-file FILE", "--add-account NAME",
                        "--turn-host HOST", "--turn-port N", "(default 3478)", "--turn-secret-file FILE",
                        "--turn-ttl SECONDS", "(default 3600)", "--ice ", "--idle-timeout SECONDS", "(default 30)",
                        "--help", "--version"})
    EXPECT_NE(help.find(o), std::string::npos) << o << " in\n" << help;
}

// --idle-timeout reaches the running server: a WebSocket that answers no ping is pinged, then
// closed once the deadline passes; SIGTERM then ends the server with status 0.
TEST(LobbyFlow, TheServerClosesAWebSocketThatAnswersNoPingAfterItsIdleTimeout) {
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const std::string lobbyd = corvael_test::build_dir() + "/tools/corvael-lobbyd";
  const pid_t child = fork();
  if (child == 0) {
    dup2(err[1], 2);
    close(err[0]);
    execl(lobbyd.c_str(), lobbyd.c_str(), "--port", "0", "--idle-timeout", "2", (char*)nullptr);
    _exit(127);
  }
  ASSERT_GT(child, 0);
  close(err[1]);
  // "corvael-lobbyd: listening on ws://127.0.0.1:<port>/"
  std::string said;
  int port = 0;
  for (int i = 0; i < 100 && !port; ++i) {
    pollfd p{err[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, (size_t)n);
    const size_t at = said.find("ws://127.0.0.1:");
    if (at != std::string::npos && said.find('/', at + 15) != std::string::npos) port = std::atoi(said.c_str() + at + 15);
  }
  ASSERT_GT(port, 0) << said;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(connect(fd, (sockaddr*)&a, sizeof a), 0);
  const std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_EQ(::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL), (ssize_t)upgrade.size());
  std::string in;
  bool closed = false;
  for (int i = 0; i < 20 && !closed; ++i) {  // one-second reads, the deadline is 2 s
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
    if (n > 0) in.append(buf, (size_t)n);
  }
  close(fd);
  kill(child, SIGTERM);
  int status = -1;
  waitpid(child, &status, 0);
  close(err[0]);
  EXPECT_TRUE(closed);
  // The frames after the upgrade answer: the welcome (text), then pings (0x89, empty).
  const size_t head = in.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << in;
  int pings = 0, texts = 0;
  for (size_t at = head + 4; at + 2 <= in.size();) {
    const size_t len = (uint8_t)in[at + 1] & 0x7F;
    pings += (uint8_t)in[at] == 0x89;
    texts += (uint8_t)in[at] == 0x81;
    at += 2 + len;
  }
  EXPECT_EQ(texts, 1);
  EXPECT_GE(pings, 1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
