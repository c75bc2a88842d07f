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
#include "tests/netplay/nat_net.h"

namespace {

using namespace netplay_lobby;
using namespace netplay_test;
using namespace nat_test;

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
