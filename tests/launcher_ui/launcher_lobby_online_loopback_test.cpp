// Two Lobby pages in one online room of the project's lobby server on loopback, each over the
// program's own HostOps: this process signs in, hosts "Ann's Lobby" and draws its page in
// headless frames; a forked second player signs in as an account of its own (the server has
// accounts, so only signed-in players take seats), lists the lobby, joins it, says "hello" in the room
// chat and drags its row onto the host's seat; the host agrees in "Swap seats?" and both pages
// end with the seats exchanged. On the way the host picks the room's connection type in Lobby
// Settings: the guest's view follows it to the relay server and back. Then the host's PLAY starts the match: both pages take the
// launch and end with one session, each in its new seat. The server runs on a thread of this
// process; every loop has a time cap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "../launcher/launcher_fixture.h"
#include "headless_frames.h"
#include "host/host_ops.h"
#include "host/hostops_services.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_lobby_room.h"
#include "launcher_ui/launcher_netplay.h"
#include "lobby_page_fixture.h"
#include "lobby/lan_lobby.h"
#include "lobby/lobby_client.h"
#include "lobby/lobby_page_ops.h"
#include "net/knet_account.h"
#include "net/knet_socket.h"
#include "netplay/netplay_settings.h"
#include "netplay_fixture.h"
#include "support/test_support.h"
#include "tools/lobbyd/lobbyd.h"

namespace {

constexpr uint64_t kLimitMs = 45000;

struct Page : lobby_page_fixture::Page {
  using lobby_page_fixture::Page::Page;
  bool launched() const { return m->requested_action == 1 && m->settings.netplay.enabled; }
  int own_seat() { return netplay_fixture::own_seat(m.get(), h); }
  int taken() { return netplay_fixture::taken_seats(m.get(), h); }
  // One pass of a joiner's wait: steps the lobby client, asks for the list every 200 ms and joins
  // "Ann's Lobby" from `bind` once it is listed. True once joined.
  bool join_step(char* bind, uint64_t* next_list) {
    h->network_step(h->user);
    if (h->lobby_connected(h->user) && knet_now_ms() >= *next_list) {
      h->refresh_lobbies(h->user);
      *next_list = knet_now_ms() + 200;
    }
    bool joined = false;
    for (int i = 0; i < h->lobby_count(h->user) && !joined; ++i) {
      LobbyRow r{};
      if (h->lobby_row(h->user, i, &r) && !std::strcmp(r.title, "Ann's Lobby"))
        joined = h->join_lobby(h->user, r.id, "", bind) == 0;
    }
    knet_sleep_us(2000);
    return joined;
  }
};

// The second player: finds "Ann's Lobby" in the list, joins, talks, asks for P1 and waits for
// the host to start. Writes "<seat> <said> <launched> <session> <slot> <pad of slot 1> <delay>
// <peer>" to `out`.
void second_player(int out, const std::string& url, const LauncherHostConfig& cfg, const std::string& secret) {
  // A room's seats are the signed-in players' on a server with accounts: Bob signs in first.
  corvael_test::write_file(secret, "acct2 b0bs3cr3t\n");
  chmod(secret.c_str(), 0600);
  knet_account_reset_for_tests();
  knet_account_set_secret_path(secret.c_str());
  knet_account_init(url.c_str());
  knet_account_begin_session();
  for (const uint64_t end = knet_now_ms() + 20000; knet_now_ms() < end && knet_account_state() == kAccountWorking;)
    knet_sleep_us(2000);
  lobby_client_reset_all();
  Page b(cfg, "Bob");
  b.h->set_lobby_url(b.h->user, url.c_str());
  b.h->lobby_connect(b.h->user);
  const int port = probe_udp_port_from(46000 + (int)(getpid() % 2000), 64);
  char bind[64];
  std::snprintf(bind, sizeof bind, "0.0.0.0:%d", port > 0 ? port : 7778);
  const uint64_t end = knet_now_ms() + kLimitMs;
  uint64_t next_list = 0;
  bool joined = false, said = false, dragged = false, turn_seen = false;
  int seat = -1;
  while (knet_now_ms() < end) {
    if (!joined) {
      joined = b.join_step(bind, &next_list);
      continue;
    }
    b.frame();
    if (!turn_seen && b.h->connection_type(b.h->user) == 1) {
      turn_seen = true;
      (void)!write(out, "turn-seen\n", 10);
    }
    seat = b.own_seat();
    if (seat < 0 || b.taken() < 2) continue;
    if (!said) {
      std::snprintf(b.m->net.lobby_chat_input, sizeof b.m->net.lobby_chat_input, "hello");
      b.f.click("Send", b.page());
      said = true;
    } else if (!dragged && seat == 1 && !turn_seen) {
      continue;  // the host's connection type first
    } else if (!dragged && seat == 1) {
      b.f.drag("grip:P2", "row:P1", b.page());
      dragged = true;
    } else if (dragged && seat == 0 && b.launched()) {
      break;
    }
  }
  // The host takes its launch before this player leaves the room.
  for (const uint64_t linger = knet_now_ms() + 300; knet_now_ms() < linger;) b.frame();
  const NetplaySettings& n = b.m->settings.netplay;
  std::ostringstream text;
  text << seat << " " << (said ? 1 : 0) << " " << (b.launched() ? 1 : 0) << " " << n.session_id << " " << n.slot
       << " " << n.port_map[1] << " " << n.delay << " " << (n.peer[0] ? n.peer : "-") << " "
       << b.h->connection_type(b.h->user) << " " << n.force_turn << "\n";
  (void)!write(out, text.str().data(), text.str().size());
  if (b.h->leave_lobby) b.h->leave_lobby(b.h->user);
}

TEST(LobbyOnlineLoopback, ASignedInHostAndAGuestMeetTalkAndSwapSeats) {
  launcher_test::Cwd cwd;
  lan_set_lobby_file_path(cwd.at("lobby.txt").c_str());
  LobbydConfig server_cfg;
  server_cfg.port = 0;
  Lobbyd server(server_cfg);
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.add_account("acct1", "s3cr3t"));
  ASSERT_TRUE(server.add_account("acct2", "b0bs3cr3t"));
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
  host_ops_fill_dynamic(false);
  const LauncherHostConfig cfg = launcher_test::host_config(2);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    second_player(fds[1], url, cfg, cwd.at("netplay_secret_bob"));
    _exit(0);
  }
  ASSERT_GT(child, 0);
  close(fds[1]);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);

  // The server serves on its own thread from here on; only that thread touches it.
  std::atomic<bool> stop{false}, proven{false};
  std::thread serving([&] {
    while (!stop) {
      server.step(2);
      for (int i = 0; i < 8 && !proven; ++i) proven = server.signed_in_as(i) == "acct1";
    }
  });

  // A signs in with its saved secret, then connects with the session.
  const std::string secret = cwd.at("netplay_secret");
  corvael_test::write_file(secret, "acct1 s3cr3t\n");
  chmod(secret.c_str(), 0600);
  knet_account_reset_for_tests();
  knet_account_set_secret_path(secret.c_str());
  knet_account_init(url.c_str());
  knet_account_begin_session();
  for (const uint64_t end = knet_now_ms() + 20000; knet_now_ms() < end && knet_account_state() == kAccountWorking;)
    knet_sleep_us(2000);
  const bool signed_in = knet_account_state() == kAccountSignedIn;

  lobby_client_reset_all();
  Page a(cfg, "Ann");
  a.h->set_lobby_url(a.h->user, url.c_str());
  a.h->lobby_connect(a.h->user);
  const int port = probe_udp_port_from(44000 + (int)(getpid() % 2000), 64);
  char endpoint[96];
  std::snprintf(endpoint, sizeof endpoint, "127.0.0.1:%d", port > 0 ? port : 7777);
  bool created = false, hello = false, asked = false, played = false, exited = false, relayed = false,
       reverted = false;
  std::string shown_turn;
  // Lobby Settings open, the connection type combo opened and the named entry picked, closed.
  auto pick_connection_type = [&](const char* name) {
    a.m->net.lobby_settings_open = 1;
    a.f.frames(3, a.page());
    a.f.click("Connection type", a.page());
    a.f.frames(2, a.page());
    a.f.click(name, a.page());
    a.f.frames(2, a.page());
    for (const headless_frames::Seen& s : a.f.items)
      if (s.label.rfind("connection type:", 0) == 0) shown_turn = s.label;
    a.f.click("Close", a.page());
  };
  int status = -1;
  std::string heard;
  const uint64_t end = knet_now_ms() + kLimitMs + 10000;
  while (knet_now_ms() < end) {
    if (!created) {
      a.h->network_step(a.h->user);
      // A room the host does not relay: each player sends to the other's endpoint.
      if (a.h->lobby_connected(a.h->user)) {
        a.h->set_host_relays(a.h->user, 0);
        created = a.h->create_lobby(a.h->user, "Ann's Lobby", endpoint, "", nullptr, 0, 2) == 0;
      }
      knet_sleep_us(2000);
      continue;
    }
    a.frame();
    hello |= a.f.has("chat:hello");
    if (hello && !relayed) {
      pick_connection_type("Always through the relay (TURN)");
      relayed = true;
    }
    if (relayed && !reverted && heard.find("turn-seen\n") != std::string::npos) {
      pick_connection_type("Direct, relayed only if needed");
      reverted = true;
    }
    if (!asked && a.f.has("swap:question")) {
      asked = true;
      a.f.frames(2, a.page());  // the popup's first frames measure it
      a.f.click("Swap", a.page());
    }
    // Both ready (the guest's page reports it by itself), the host presses PLAY once.
    if (!played && reverted && a.own_seat() == 1 && a.f.has("PLAY") && !a.f.disabled("PLAY")) {
      a.f.click("PLAY", a.page());
      played = true;
    }
    char buf[128];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) heard.append(buf, (size_t)n);
    if (!exited && waitpid(child, &status, WNOHANG) == child) exited = true;
    if (exited && (a.launched() || !asked)) break;
  }
  const bool host_launched = a.launched();
  const int settled_delay = a.m->lobby_delay;
  const std::string host_status = std::string(a.m->net.status) + " / " + lobby_launch_record().status;
  const NetplaySettings host_match = a.m->settings.netplay;
  const int host_seat = a.own_seat();
  if (!exited) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  char buf[128];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) heard.append(buf, (size_t)n);
  close(fds[0]);
  if (a.h->leave_lobby) a.h->leave_lobby(a.h->user);
  a.h->set_host_relays(a.h->user, 1);
  stop = true;
  serving.join();
  lobby_client_reset_all();
  knet_account_reset_for_tests();

  EXPECT_TRUE(signed_in) << knet_account_error();
  EXPECT_TRUE(proven) << "the lobby connection carries the account's session";
  EXPECT_TRUE(created);
  EXPECT_TRUE(hello) << "the guest's line reaches the host's room chat";
  EXPECT_TRUE(asked) << "the guest's drag onto P1 asks the host";
  EXPECT_EQ(host_seat, 1) << "the host moved to P2";
  EXPECT_TRUE(played) << "PLAY never became available";
  EXPECT_TRUE(host_launched) << "the host's page did not take the launch: " << host_status;
  EXPECT_TRUE(relayed && reverted) << "the guest never saw the host's relay choice: " << heard;
  EXPECT_EQ(shown_turn, "connection type:Direct, relayed only if needed");
  EXPECT_EQ(host_match.force_turn, 0) << "the host went back to direct before PLAY";
  int guest_seat = -1, said = 0, guest_launched = 0, guest_slot = -1, guest_pad = -9, guest_delay = -1;
  int guest_type = -1, guest_turn = -1;
  uint32_t guest_session = 0;
  std::string guest_peer;
  const size_t last = heard.rfind('\n', heard.size() >= 2 ? heard.size() - 2 : 0);
  std::istringstream in(last == std::string::npos ? heard : heard.substr(last + 1));
  ASSERT_TRUE(in >> guest_seat >> said >> guest_launched >> guest_session >> guest_slot >> guest_pad >> guest_delay >>
              guest_peer >> guest_type >> guest_turn)
      << "the guest wrote no result: " << heard;
  EXPECT_EQ(guest_type, 0) << "the guest's view follows the host back";
  EXPECT_EQ(guest_turn, 0);
  EXPECT_EQ(guest_seat, 0) << "the guest took P1";
  EXPECT_EQ(said, 1);
  EXPECT_EQ(guest_launched, 1) << "the guest's page did not take the launch";
  EXPECT_NE(host_match.session_id, 0u);
  EXPECT_EQ(guest_session, host_match.session_id) << "one session";
  EXPECT_EQ(host_match.delay, settled_delay) << "the delay PLAY settled reaches the match";
  EXPECT_EQ(guest_delay, host_match.delay) << "one input delay";
  // The host keeps session slot 0 and drives P2's pad; the guest is slot 1 with P1's pad; each
  // sends to the other's endpoint.
  EXPECT_EQ(host_match.slot, 0);
  EXPECT_EQ(host_match.has_port_map, 1);
  EXPECT_EQ(host_match.port_map[0], 1);
  EXPECT_EQ(guest_slot, 1);
  EXPECT_EQ(guest_pad, 0);
  EXPECT_EQ(guest_peer, endpoint);
  EXPECT_EQ(std::string(host_match.peer).substr(0, 10), "127.0.0.1:") << host_match.peer;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A server on loopback stepped by a thread of its own until the end of the scope.
struct ServedLobbyd {
  Lobbyd server;
  std::atomic<bool> stop{false};
  std::thread serving;
  explicit ServedLobbyd(const LobbydConfig& cfg) : server(cfg) {}
  bool start() {
    if (!server.start()) return false;
    serving = std::thread([this] {
      while (!stop) server.step(2);
    });
    return true;
  }
  std::string url() { return "ws://127.0.0.1:" + std::to_string(server.port()) + "/"; }
  ~ServedLobbyd() {
    stop = true;
    if (serving.joinable()) serving.join();
  }
};

// A player who never saved a lobby URL (no network settings file) signs in with the lobby
// server the settings name: the per-frame step points the account client at it, and the browser
// sign-in starts there. The "browser" is a stand-in opener that writes down the page it was
// given.
TEST(LobbyOnlineLoopback, TheBrowserSignInStartsAtTheLobbyServerWithoutASavedUrl) {
  launcher_test::Cwd cwd;
  LobbydConfig server_cfg;
  server_cfg.port = 0;
  server_cfg.account_file = cwd.at("accounts.txt");
  std::string why;
  ASSERT_TRUE(Lobbyd::set_account_password(server_cfg.account_file, "ann", "annpass1", &why)) << why;
  ServedLobbyd lobbyd(server_cfg);
  ASSERT_TRUE(lobbyd.start());
  const std::string url = lobbyd.url();
  const std::string bin = cwd.at("bin"), opened = cwd.at("opened.txt");
  std::filesystem::create_directories(bin);
  corvael_test::write_file(bin + "/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + opened + "\"\n");
  chmod((bin + "/xdg-open").c_str(), 0755);
  const std::string old_path = corvael_test::env("PATH");
  setenv("PATH", bin.c_str(), 1);
  hostops_forget_identity();
  knet_account_reset_for_tests();
  lobby_set_default_url(url.c_str());

  host_ops_fill_dynamic(false);
  HostOps* h = host_ops();
  h->network_step(h->user);
  const int started = h->account_sign_in(h->user);
  std::string page;
  for (const uint64_t end = knet_now_ms() + 20000;
       knet_now_ms() < end && page.empty() && knet_account_state() != kAccountFailed;) {
    page = corvael_test::read_text(opened);
    knet_sleep_us(5000);
  }
  const std::string error = knet_account_error();
  setenv("PATH", old_path.c_str(), 1);
  knet_account_reset_for_tests();
  lobby_set_default_url(nullptr);
  hostops_forget_identity();

  EXPECT_EQ(started, 0);
  EXPECT_EQ(page.rfind("http://127.0.0.1:" + std::to_string(lobbyd.server.port()) + "/auth/browser/page?t=", 0), 0u)
      << "opened: '" << page << "', error: " << error;
}

// A sign-in saved by an earlier run is checked by the first network step: the player is signed
// in without signing in again.
TEST(LobbyOnlineLoopback, ASavedSignInIsCheckedByTheFirstNetworkStep) {
  launcher_test::Cwd cwd;
  LobbydConfig server_cfg;
  server_cfg.port = 0;
  ServedLobbyd lobbyd(server_cfg);
  ASSERT_TRUE(lobbyd.server.add_account("acct1", "s3cr3t"));
  ASSERT_TRUE(lobbyd.start());
  const std::string url = lobbyd.url();
  // The data folder's secret file, as the account client wrote it after a browser sign-in.
  const std::string secret = cwd.at("netplay_secret");
  corvael_test::write_file(secret, "acct1 s3cr3t\n");
  chmod(secret.c_str(), 0600);
  hostops_forget_identity();
  knet_account_reset_for_tests();
  lobby_set_default_url(url.c_str());
  host_ops_fill_dynamic(false);
  HostOps* h = host_ops();
  int state = -1;
  for (const uint64_t end = knet_now_ms() + 20000; knet_now_ms() < end;) {
    h->network_step(h->user);
    state = h->account_state(h->user);
    if (state == kAccountSignedIn || state == kAccountFailed) break;
    knet_sleep_us(5000);
  }
  const std::string error = knet_account_error();
  knet_account_reset_for_tests();
  lobby_set_default_url(nullptr);
  hostops_forget_identity();
  EXPECT_EQ(state, kAccountSignedIn) << error;
}


// The latency and the connection type of the other member's row, from the last frame's items
// "latency:<row>:<n> ms" and "connection:<row>:<word>", as "<latency>|<word>" ("-" while absent).
std::string other_row_link(const headless_frames::Frames& f) {
  std::string latency = "-", word = "-";
  for (const headless_frames::Seen& s : f.items) {
    const size_t cut = s.label.find(':', s.label.find(':') + 1);
    if (cut == std::string::npos) continue;
    if (s.label.rfind("latency:", 0) == 0) latency = s.label.substr(cut + 1);
    if (s.label.rfind("connection:", 0) == 0) word = s.label.substr(cut + 1);
  }
  return latency + "|" + word;
}

bool link_complete(const std::string& link) { return link[0] != '-' && link.find("|-") == std::string::npos; }

struct LinkCase {
  const char* what;
  const char* guest_address;  // the guest's bind address
  int guest_port_offset;      // its port, from the host's
  bool host_relays;           // the room's "host relays the match" (its ICE links are built)
  bool shown;                 // each member's row of the other shows a latency and "direct"
};

// Two members of one room, each page looking at the other's row. At two endpoints, as on two
// machines (the guest on 127.0.0.2 and its own port), each sees the other's latency and the
// direct link, the guest's view of the host as well as the host's view of the guest. Both
// programs on one address and one port look to the server like one endpoint: without the host
// relay the room relays input then and neither row may show a latency (the host once timed its
// own echo there). A room the host relays (the default) times the room's ICE links, which the
// shared endpoint does not fool: both rows show the latency at either address.
TEST(LobbyOnlineLoopback, EachMemberSeesTheOthersLatencyAndConnectionType) {
  {
    int probe = knet_udp_socket();
    sockaddr_in at{};
    const bool usable = knet_socket_valid(probe) && knet_resolve_ipv4("127.0.0.2", 0, &at) == 0 && knet_bind(probe, &at) == 0;
    knet_socket_close(&probe);
    if (!usable) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  }
  const LinkCase cases[] = {
      {"two endpoints, the host relaying", "127.0.0.2", 1, true, true},
      {"one endpoint, the host relaying", "127.0.0.1", 0, true, true},
      {"two endpoints, no relay", "127.0.0.2", 1, false, true},
      {"one endpoint, no relay", "127.0.0.1", 0, false, false},
  };
  for (const LinkCase& k : cases) {
    SCOPED_TRACE(k.what);
    launcher_test::Cwd cwd;
    lan_set_lobby_file_path(cwd.at("lobby.txt").c_str());
    LobbydConfig server_cfg;
    server_cfg.port = 0;
    Lobbyd server(server_cfg);
    ASSERT_TRUE(server.start());
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
    host_ops_fill_dynamic(false);
    const LauncherHostConfig cfg = launcher_test::host_config(2);
    const int port = probe_udp_port_from(48000 + (int)(getpid() % 2000), 64);
    ASSERT_GT(port, 0);
    // Without a figure to wait for, each page watches for this long once both sit in the room:
    // longer than two of the latency pings' rounds. Where figures are due, the guest's page stays
    // until both pages show theirs (the host's tells it through `back`), however long that takes.
    constexpr uint64_t kWatchMs = 6000;
    int fds[2], back[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(pipe(back), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      close(back[1]);
      fcntl(back[0], F_SETFL, O_NONBLOCK);
      bool host_shows = false;
      lobby_client_reset_all();
      Page b(cfg, "Bob");
      b.h->set_lobby_url(b.h->user, url.c_str());
      b.h->lobby_connect(b.h->user);
      char bind[64];
      std::snprintf(bind, sizeof bind, "%s:%d", k.guest_address, port + k.guest_port_offset);
      bool joined = false;
      std::string link = "-|-";
      uint64_t next_list = 0, until = 0;
      for (const uint64_t end = knet_now_ms() + kLimitMs; knet_now_ms() < end;) {
        if (!joined) {
          joined = b.join_step(bind, &next_list);
          continue;
        }
        b.frame();
        if (link == "-|-" || !link_complete(link)) link = other_row_link(b.f);
        char mark;
        if (read(back[0], &mark, 1) == 1) host_shows = true;
        if (k.shown) {
          if (link_complete(link) && host_shows) break;
          continue;
        }
        if (!until && b.taken() == 2) until = knet_now_ms() + kWatchMs;
        if (until && knet_now_ms() >= until) break;
      }
      const std::string text = link + "\n";
      (void)!write(fds[1], text.data(), text.size());
      if (b.h->leave_lobby) b.h->leave_lobby(b.h->user);
      _exit(0);
    }
    ASSERT_GT(child, 0);
    close(fds[1]);
    close(back[0]);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::atomic<bool> stop{false};
    std::thread serving([&] {
      while (!stop) server.step(2);
    });

    lobby_client_reset_all();
    Page a(cfg, "Ann");
    a.h->set_lobby_url(a.h->user, url.c_str());
    a.h->lobby_connect(a.h->user);
    char endpoint[96];
    std::snprintf(endpoint, sizeof endpoint, "127.0.0.1:%d", port);
    bool created = false, exited = false;
    std::string host_link = "-|-", heard;
    int status = -1;
    for (const uint64_t end = knet_now_ms() + kLimitMs + 10000; knet_now_ms() < end;) {
      if (!created) {
        a.h->network_step(a.h->user);
        if (a.h->lobby_connected(a.h->user)) {
          a.h->set_host_relays(a.h->user, k.host_relays ? 1 : 0);
          created = a.h->create_lobby(a.h->user, "Ann's Lobby", endpoint, "", nullptr, 0, 2) == 0;
        }
        knet_sleep_us(2000);
        continue;
      }
      a.frame();
      // The first latency or word the host's page shows is the one kept.
      if (host_link == "-|-" || !link_complete(host_link)) {
        host_link = other_row_link(a.f);
        if (link_complete(host_link)) (void)!write(back[1], "1", 1);
      }
      char buf[128];
      ssize_t n;
      while ((n = read(fds[0], buf, sizeof buf)) > 0) heard.append(buf, (size_t)n);
      if (!exited && waitpid(child, &status, WNOHANG) == child) exited = true;
      if (exited) break;
    }
    if (!exited) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    char buf[128];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) heard.append(buf, (size_t)n);
    close(fds[0]);
    close(back[1]);
    if (a.h->leave_lobby) a.h->leave_lobby(a.h->user);
    a.h->set_host_relays(a.h->user, 1);
    stop = true;
    serving.join();
    lobby_client_reset_all();

    EXPECT_TRUE(created);
    ASSERT_FALSE(heard.empty()) << "the guest wrote no result";
    const std::string guest_link = heard.substr(0, heard.find('\n'));
    if (k.shown) {
      EXPECT_TRUE(link_complete(host_link)) << "the host's view of the guest: " << host_link;
      EXPECT_NE(host_link.find("|direct"), std::string::npos) << host_link;
      EXPECT_TRUE(link_complete(guest_link)) << "the guest's view of the host: " << guest_link;
      EXPECT_NE(guest_link.find("|direct"), std::string::npos) << guest_link;
    } else {
      EXPECT_EQ(host_link, "-|-") << "the host's view of the guest";
      EXPECT_EQ(guest_link, "-|-") << "the guest's view of the host";
    }
  }
}

}  // namespace
