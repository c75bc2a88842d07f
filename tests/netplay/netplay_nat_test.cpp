// Matches across NATs. Five network namespaces made here: an "internet" with corvael-lobbyd and a
// TURN relay (Debian's coturn, shared-secret credentials), two home routers that masquerade their
// player's LAN behind one public address (nftables), and the two players. The players' LANs do not
// route to each other, so a match links only through the NATs. The test is both players' outside
// launcher (each connection made from inside its player's namespace): they meet in a room of an
// ICE lobby and PLAY, then the two headless programs take their seats from the launch records,
// attach to the room for its signals and TURN credentials and play the demo with equal checksums.
// With routers that map every destination to another port (random masquerade) only the relay
// links them; with routers that keep one mapping per local port the server-reflexive candidates
// do. Without the relay and without a direct path, the start ends with a reason naming the relay;
// a relay that goes away mid-match ends the match with a reason.
// Needs root (ip netns, veth, bridge, nftables); skips without it. Nothing leaves the namespaces.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tests/netplay/lobby_room.h"

namespace {

using namespace netplay_lobby;
using namespace netplay_test;

constexpr const char* kServer = "203.0.113.1";  // the "internet" side (a documentation range)
constexpr uint16_t kLobbyPort = 8765, kTurnPort = 3478;

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

bool have(const char* path) { return access(path, X_OK) == 0; }

std::string which(const char* a, const char* b) { return have(a) ? a : have(b) ? b : ""; }

// Runs `f` with this thread in the named namespace: the sockets it makes stay there.
template <class F>
void in_netns(const std::string& name, F f) {
  const int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int ns = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  const bool moved = self >= 0 && ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
  f(moved);
  if (moved) setns(self, CLONE_NEWNET);
  if (ns >= 0) close(ns);
  if (self >= 0) close(self);
}

// The namespaces and their links; everything is removed with the namespaces. Each player sits
// behind a router of its own: `random` tells per home whether the router maps every destination
// to another port (the players are "pa", "pb", "pc"...).
struct NatNet {
  std::string tag = "cv116n" + std::to_string(getpid());
  std::string inet = tag + "i", pa = tag + "pa", pb = tag + "pb";
  std::vector<std::string> made;
  bool ok = false;
  std::string nft;

  std::string player(size_t i) const { return tag + "p" + char('a' + i); }
  bool build(bool symmetric, const std::string& dir) { return build(std::vector<bool>{symmetric, symmetric}, dir); }
  bool build(const std::vector<bool>& random, const std::string& dir) {
    nft = which("/usr/sbin/nft", "/sbin/nft");
    if (nft.empty()) return false;
    std::vector<std::string> names = {inet};
    for (size_t i = 0; i < random.size(); ++i) {
      names.push_back(tag + "r" + char('a' + i));
      names.push_back(player(i));
    }
    for (const std::string& n : names) {
      if (!sh("ip netns add " + n)) return false;
      made.push_back(n);
      if (!sh("ip -n " + n + " link set lo up")) return false;
    }
    if (!sh("ip -n " + inet + " link add br0 type bridge") ||
        !sh("ip -n " + inet + " addr add " + std::string(kServer) + "/24 dev br0") ||
        !sh("ip -n " + inet + " link set br0 up"))
      return false;
    for (size_t k = 0; k < random.size(); ++k) {
      const struct {
        std::string router, player;
        int index;
        bool symmetric;
      } h = {tag + "r" + char('a' + k), player(k), int(k) + 1, random[k]};
      const std::string i = std::to_string(h.index), lan = "192.168." + i;
      const std::string wan_addr = "203.0.113." + std::to_string(10 + h.index) + "/24";
      if (!sh("ip -n " + inet + " link add w" + i + " type veth peer name wan netns " + h.router) ||
          !sh("ip -n " + inet + " link set w" + i + " master br0 up") ||
          !sh("ip -n " + h.router + " addr add " + wan_addr + " dev wan") ||
          !sh("ip -n " + h.router + " link set wan up") ||
          !sh("ip -n " + h.router + " link add lan type veth peer name eth0 netns " + h.player) ||
          !sh("ip -n " + h.router + " addr add " + lan + ".1/24 dev lan") ||
          !sh("ip -n " + h.router + " link set lan up") ||
          !sh("ip -n " + h.player + " addr add " + lan + ".2/24 dev eth0") ||
          !sh("ip -n " + h.player + " link set eth0 up") ||
          !sh("ip -n " + h.player + " route add default via " + lan + ".1") ||
          !sh("ip netns exec " + h.router + " sysctl -qw net.ipv4.ip_forward=1"))
        return false;
      // The home router: its LAN leaves through one public address, and what comes in unasked is
      // dropped before its connection is recorded (a recorded one would take the port a later
      // mapping to that sender needs, as a home router does not).
      const std::string rules = dir + "/nat.nft";
      corvael_test::write_file(rules, "table ip nat {\n chain post {\n  type nat hook postrouting priority 100;\n"
                                      "  oifname \"wan\" masquerade" + std::string(h.symmetric ? " random" : "") +
                                          "\n }\n}\ntable ip filter {\n chain pre {\n  type filter hook prerouting "
                                          "priority -150;\n  iifname \"wan\" ct state new drop\n }\n}\n");
      if (!sh("ip netns exec " + h.router + " " + nft + " -f " + rules)) return false;
    }
    ok = true;
    return true;
  }
  ~NatNet() {
    for (auto n = made.rbegin(); n != made.rend(); ++n) sh("ip netns del " + *n);
  }
};

// A server process in a namespace; its output goes to a file of the test's folder.
struct Daemon {
  pid_t pid = -1;
  std::string log;
  bool start(const std::string& ns, const std::vector<std::string>& args, const std::string& log_file) {
    log = log_file;
    pid = fork();
    if (pid == 0) {
      const int fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      const int n = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (n < 0 || setns(n, CLONE_NEWNET) != 0) _exit(125);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid > 0;
  }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st = 0;
    for (int i = 0; i < 200 && waitpid(pid, &st, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(pid, &st, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
    }
    pid = -1;
  }
  ~Daemon() { stop(); }
};

// Whether a TCP port of the server answers from inside `ns` (bounded).
bool tcp_up(const std::string& ns, uint16_t port, uint64_t bound_ms) {
  bool up = false;
  for (const uint64_t t0 = now_ms(); !up && now_ms() - t0 < bound_ms; usleep(20000))
    in_netns(ns, [&](bool moved) {
      if (!moved) return;
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, kServer, &a.sin_addr);
      up = connect(s, (sockaddr*)&a, sizeof a) == 0;
      close(s);
    });
  return up;
}

std::string url() { return std::string("ws://") + kServer + ":" + std::to_string(kLobbyPort) + "/"; }

class NatMatch : public ::testing::Test {
 protected:
  void start(bool symmetric, bool relay) {
    serve({symmetric, symmetric}, relay);
    if (IsSkipped() || HasFatalFailure()) return;
    // Each player's launcher connects from its own LAN and keeps its seat for the whole match.
    in_netns(net.pa, [&](bool moved) {
      if (moved) a = std::make_unique<Player>(kLobbyPort, kServer);
    });
    in_netns(net.pb, [&](bool moved) {
      if (moved) b = std::make_unique<Player>(kLobbyPort, kServer);
    });
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(meet_on(*a, *b, url(), 7001, 7002, &host, &guest));
    ASSERT_NE(host.launch.find("\"transport\":\"ice\""), std::string::npos) << host.launch;
  }

  // The namespaces (a home per entry of `random`), the relay when asked for, and the lobby server.
  void serve(const std::vector<bool>& random, bool relay) {
#ifdef CORVAEL_SANITIZED
    GTEST_SKIP() << "needs the program at full speed";
#endif
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces (ip netns, veth, nftables)";
    if (!have("/usr/bin/turnserver")) GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
    if (!net.build(random, dir.path())) {
      if (net.nft.empty()) GTEST_SKIP() << "nft (Debian package nftables) is not installed";
      GTEST_SKIP() << "cannot build the namespaces here (needs CAP_NET_ADMIN, ip netns, veth, bridge, nftables)";
    }
    const std::string secret_file = dir.file("turn.secret");
    corvael_test::write_file(secret_file, "nat-test-secret-" + std::to_string(getpid()) + "\n");
    chmod(secret_file.c_str(), 0600);
    if (relay) {
      const std::string conf = dir.file("turnserver.conf");
      corvael_test::write_file(conf, std::string("listening-ip=") + kServer + "\nrelay-ip=" + kServer +
                                         "\nlistening-port=" + std::to_string(kTurnPort) +
                                         "\nmin-port=49152\nmax-port=49300\nuse-auth-secret\nstatic-auth-secret="
                                         "nat-test-secret-" + std::to_string(getpid()) +
                                         "\nrealm=corvael.test\nno-tls\nno-dtls\nno-tcp\nno-cli\nrelay-threads=1\n"
                                         "simple-log\nlog-file=stdout\npidfile=" + dir.file("turn.pid") +
                                         "\nuserdb=" + dir.file("turndb") + "\n");
      chmod(conf.c_str(), 0600);
      ASSERT_TRUE(turn.start(net.inet, {"/usr/bin/turnserver", "-c", conf}, dir.file("turn.log")));
    }
    ASSERT_TRUE(lobbyd.start(net.inet,
                             {corvael_test::build_dir() + "/tools/corvael-lobbyd", "--bind", kServer, "--port",
                              std::to_string(kLobbyPort), "--turn-host", kServer, "--turn-port",
                              std::to_string(kTurnPort), "--turn-secret-file", secret_file, "--ice"},
                             dir.file("lobbyd.log")));
    ASSERT_TRUE(tcp_up(net.pa, kLobbyPort, 20000)) << "corvael-lobbyd is not reachable through the NAT";
  }

  void launch(const Env& env = {}) {
    h = start_on_record(host.record(url(), host.launch, kServer), net.pa, env);
    g = start_on_record(guest.record(url(), guest.launch, kServer), net.pb, env);
  }

  // Plays `ticks` and compares both machines' checksums every 64 ticks.
  void play_alike(uint32_t ticks) {
    ASSERT_TRUE(wait_until({h.get(), g.get()}, 400000,
                           [&](Instance& x) { return x.last_sim() >= ticks || x.status != -2; }))
        << tail(h->output) << tail(g->output);
    for (Instance* x : {h.get(), g.get()}) {
      ASSERT_EQ(x->status, -2) << tail(x->output);
      EXPECT_TRUE(x->has("psx_netplay: started transport=ice ")) << tail(x->output);
      EXPECT_TRUE(x->has("corvael: netplay signals through ")) << tail(x->output);
      EXPECT_EQ(x->output.find("nat-test-secret"), std::string::npos) << "the relay's secret stays with the lobby";
      EXPECT_TRUE(x->has("turn=" + std::string(kServer) + ":3478 user=(lobby) ")) << "the lobby's user names are not printed";
    }
    size_t compared = 0;
    for (uint32_t sim = 0; sim <= ticks; sim += 64) {
      ASSERT_EQ(h->trace.count(sim), 1u) << sim;
      ASSERT_EQ(g->trace.count(sim), 1u) << sim;
      EXPECT_EQ(h->trace[sim], g->trace[sim]) << "sim " << sim;
      ++compared;
    }
    EXPECT_GE(compared, size_t(ticks / 64));
  }

  // The path line of a machine's status once it linked ("" before).
  static std::string path_of(Instance& x) {
    const size_t at = x.output.rfind("corvael: netplay path=");
    return at == std::string::npos ? "" : x.output.substr(at, x.output.find('\n', at) - at);
  }

  // Three players, each behind a home router of its own (the second's maps every destination to
  // another port), meet in one room and their programs start from the launch records. The match
  // runs in rollback mode.
  void launch_three(bool relay) {
    serve({false, true, false}, relay);
    if (IsSkipped() || HasFatalFailure()) return;
    for (size_t i = 0; i < 3; ++i)
      in_netns(net.player(i), [&](bool moved) {
        if (moved) launchers.push_back(std::make_unique<Player>(kLobbyPort, kServer));
      });
    ASSERT_EQ(launchers.size(), 3u);
    std::vector<Seat> seats;
    ASSERT_TRUE(meet_all({launchers[0].get(), launchers[1].get(), launchers[2].get()}, url(), {7001, 7002, 7003},
                         &seats));
    ASSERT_NE(seats[0].launch.find("\"transport\":\"ice\""), std::string::npos) << seats[0].launch;
    for (size_t i = 0; i < 3; ++i) {
      owned.push_back(start_on_record(seats[i].record(url(), seats[i].launch, kServer), net.player(i), {}, 3));
      trio.push_back(owned.back().get());
    }
  }
  std::string tails() const {
    std::string all;
    for (Instance* x : trio) all += tail(x->output) + "\n----\n";
    return all;
  }

  corvael_test::TempDir dir;
  NatNet net;
  Daemon turn, lobbyd;
  std::unique_ptr<Player> a, b;
  Seat host, guest;
  std::unique_ptr<Instance> h, g;
  std::vector<std::unique_ptr<Player>> launchers;
  std::vector<std::unique_ptr<Instance>> owned;
  std::vector<Instance*> trio;
};

// The path line a machine printed for one of its links ("" when none).
std::string path_line(const Instance& x, const std::string& part) {
  for (size_t at = x.output.find("corvael: netplay path="); at != std::string::npos;
       at = x.output.find("corvael: netplay path=", at + 1)) {
    const std::string line = x.output.substr(at, x.output.find('\n', at) - at);
    if (line.find(part) != std::string::npos) return line;
  }
  return "";
}

bool direct_kind(const std::string& line) {
  return line.find("path=srflx") != std::string::npos || line.find("path=prflx") != std::string::npos;
}

TEST_F(NatMatch, RandomMappingNatsLinkThroughTheRelay) {
  start(true, true);
  if (IsSkipped() || HasFatalFailure()) return;
  launch();
  play_alike(3008);
  for (Instance* x : {h.get(), g.get()}) EXPECT_NE(path_of(*x).find("path=relay"), std::string::npos) << tail(x->output);
  // The relay goes away in the middle of the match: both end with a reason, neither hangs.
  turn.stop();
  ASSERT_TRUE(wait_until({h.get(), g.get()}, 60000, [](Instance& x) { return x.status != -2; }))
      << tail(h->output) << tail(g->output);
  for (Instance* x : {h.get(), g.get()}) {
    EXPECT_EQ(x->status, 0) << tail(x->output);
    EXPECT_TRUE(x->has("corvael: netplay ended (netplay_")) << tail(x->output);
  }
}

TEST_F(NatMatch, NatsThatKeepTheirMappingLinkByReflexiveCandidates) {
  start(false, true);
  if (IsSkipped() || HasFatalFailure()) return;
  launch();
  play_alike(1024);
  for (Instance* x : {h.get(), g.get()}) {
    const std::string p = path_of(*x);
    EXPECT_TRUE(p.find("path=srflx") != std::string::npos || p.find("path=prflx") != std::string::npos)
        << p << "\n" << tail(x->output);
  }
}

// Three players, each behind a home router of its own; the second player's router maps every
// destination to another port. The host relays the match: it holds an ICE link to each guest and
// each guest one to the host, so the second player's link goes through the TURN relay while the
// third's links by reflexive candidates, and all three play alike. When the relay goes away
// mid-match, every machine ends with a reason.
TEST_F(NatMatch, ThreePlayersPlayOverALinkFromTheHostToEachGuest) {
  launch_three(true);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::vector<Instance*>& m = trio;
  constexpr uint32_t kTicks = 640;
  ASSERT_TRUE(wait_until(m, 400000, [&](Instance& x) { return x.last_sim() >= kTicks || x.status != -2; })) << tails();
  for (Instance* x : m) EXPECT_TRUE(x->has("corvael: netplay mode=rollback")) << tail(x->output);
  for (Instance* x : m) ASSERT_EQ(x->status, -2) << tails();
  EXPECT_TRUE(m[0]->has("psx_netplay: started transport=ice_hub slot=0 ")) << tail(m[0]->output);
  EXPECT_TRUE(m[1]->has("psx_netplay: started transport=ice slot=1 ")) << tail(m[1]->output);
  EXPECT_TRUE(m[2]->has("psx_netplay: started transport=ice slot=2 ")) << tail(m[2]->output);
  // Each link's path, as both of its ends name it.
  EXPECT_NE(path_line(*m[0], " to slot 1 ").find("path=relay"), std::string::npos) << tail(m[0]->output);
  EXPECT_TRUE(direct_kind(path_line(*m[0], " to slot 2 "))) << tail(m[0]->output);
  EXPECT_NE(path_line(*m[1], "").find("path=relay"), std::string::npos) << tail(m[1]->output);
  EXPECT_TRUE(direct_kind(path_line(*m[2], ""))) << tail(m[2]->output);
  for (uint32_t sim = 0; sim <= kTicks; sim += 64) {
    for (Instance* x : m) ASSERT_EQ(x->trace.count(sim), 1u) << sim;
    EXPECT_EQ(m[0]->trace[sim], m[1]->trace[sim]) << "sim " << sim;
    EXPECT_EQ(m[0]->trace[sim], m[2]->trace[sim]) << "sim " << sim;
  }
  // The relay goes away: the second player's link is lost, and every machine ends with a reason
  // (the third's link still works, but its match cannot go on without the second).
  turn.stop();
  ASSERT_TRUE(wait_until(m, 60000, [](Instance& x) { return x.status != -2; })) << tails();
  for (Instance* x : m) {
    EXPECT_EQ(x->status, 0) << tail(x->output);
    EXPECT_TRUE(x->has("corvael: netplay ended (netplay_")) << tail(x->output);
  }
}

// The same three players without the relay: the second player has no path to the host, so the
// start ends on every machine, the host naming that player's slot and the missing relay.
TEST_F(NatMatch, ThreePlayersWithoutTheRelayEndNamingTheGuestWithoutAPath) {
  launch_three(false);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(wait_until(trio, 120000, [](Instance& x) { return x.status != -2; })) << tails();
  for (Instance* x : trio) {
    EXPECT_EQ(x->status, 0) << tail(x->output);
    EXPECT_TRUE(x->has("corvael: netplay ended (netplay_")) << tail(x->output);
  }
  EXPECT_TRUE(trio[0]->has("corvael: netplay could not connect: no direct path to the player of slot 1, and the TURN "
                           "relay " + std::string(kServer) + ":" + std::to_string(kTurnPort)))
      << tail(trio[0]->output);
  EXPECT_TRUE(trio[1]->has("corvael: netplay ended (netplay_ice_failed)")) << tail(trio[1]->output);
}

TEST_F(NatMatch, WithoutTheRelayTheStartEndsNamingIt) {
  start(true, false);
  if (IsSkipped() || HasFatalFailure()) return;
  const uint64_t t0 = now_ms();
  launch();
  ASSERT_TRUE(wait_until({h.get(), g.get()}, 120000, [](Instance& x) { return x.status != -2; }))
      << tail(h->output) << tail(g->output);
  for (Instance* x : {h.get(), g.get()}) {
    EXPECT_EQ(x->status, 0) << tail(x->output);
    EXPECT_TRUE(x->has("TURN relay " + std::string(kServer) + ":" + std::to_string(kTurnPort))) << tail(x->output);
    EXPECT_TRUE(x->has("corvael: netplay ended (netplay_ice_failed)")) << tail(x->output);
  }
  // Well inside the link's own limit (90 s): the lost link is named as soon as it is known.
  EXPECT_LT(now_ms() - t0, 90000u);
}

}  // namespace
