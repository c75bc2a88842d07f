// Online play from two launcher windows behind two home routers, as two players at home click it.
// Five network namespaces: an "internet" with corvael-lobbyd and a TURN relay (Debian's coturn,
// the lobby's shared-secret credentials; the lobby names it as the STUN server too), two routers
// that masquerade their player's LAN behind one public address and map every destination to
// another port (so no direct path gets through), and the two players. Each player runs the real
// program (its test copy) in its own namespace with an Xvfb of its own started there, and a data
// folder of its own. The automation script presses the pages' items: Host Lobby, Create Lobby,
// Join, PLAY. The room's ICE links find their way through the relay, and the host relays the match
// over them: the windows play the demo with equal checksums. In the room's default connection the
// guest has a mod of its own on (one that recolours the picture) which the vanilla room's match
// switches off; the host leaves the match through its in-game menu, both are back in the room,
// and a second PLAY plays a second match over the room's links; the host closes its window and
// both end, the guest's own selection kept. With "Always through the relay (TURN)" chosen in the
// room's settings, each player's link allocates once on the relay and the match plays through it.
// Needs root (ip netns, veth, bridge, nftables); skips without it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tests/host/launcher_window.h"
#include "tests/host/own_mod.h"
#include "tests/netplay/nat_net.h"

namespace {

using namespace nat_test;
using namespace launcher_window;

// The host's way: Host Lobby with the dialog's defaults, Create Lobby, the connection type when
// one is named (before the guest comes), and PLAY once the guest's row shows the latency of the
// room's link to it and that the link goes through the relay; shown again after a match, PLAY
// again the same way once the guest is back.
const char* const kHostPlays =
    "await:status:P2:Connected;await:latency:*;await:connection:P2:relayed;press:PLAY;wait:100000000";
// PLAY at once, as soon as the guest is ready: the room's links are not up yet.
const char* const kHostPlaysAtOnce = "await:status:P2:Connected;wait:30;press:PLAY;wait:100000000";
std::string host_script(const char* connection_type, bool at_once) {
  std::string s = "wait:3;press:NETPLAY;press:Online Netplay;press:Host Lobby;wait:10;press:Create Lobby;"
                  "await:Leave Lobby;";
  if (connection_type)
    s += std::string("press:Settings;wait:10;press:Connection type;wait:5;press:") + connection_type +
         ";wait:5;await:connection type:" + connection_type + ";press:Close;wait:5;";
  return s + (at_once ? kHostPlaysAtOnce : kHostPlays);
}
std::string host_again(bool at_once) {
  return std::string("await:Leave Lobby;") + (at_once ? kHostPlaysAtOnce : kHostPlays);
}
const char* const kGuestScript =
    "wait:3;press:NETPLAY;press:Online Netplay;press:Join;await:waiting for host;wait:100000000";
const char* const kGuestAgain = "await:waiting for host;wait:100000000";

const char* const kBack = "corvael: back in the room after the match";

// coturn's successful allocations, by the player named in the credentials' user name
// ("<expiry>:<player>").
std::map<std::string, int> allocations(const std::string& log) {
  std::map<std::string, int> by_player;
  size_t at = 0;
  for (size_t nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = log.substr(at, nl - at);
    if (line.find("ALLOCATE processed, success") == std::string::npos) continue;
    const size_t user = line.find("user <");
    const size_t colon = user == std::string::npos ? user : line.find(':', user);
    const size_t close = colon == std::string::npos ? colon : line.find('>', colon);
    ++by_player[close == std::string::npos ? "?" : line.substr(colon + 1, close - colon - 1)];
  }
  return by_player;
}

class LauncherNat : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef CORVAEL_SANITIZED
    GTEST_SKIP() << "needs the program at full speed";
#endif
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces (ip netns, veth, nftables)";
    if (!have("/usr/bin/turnserver")) GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
    if (std::system("command -v Xvfb > /dev/null 2>&1") != 0) GTEST_SKIP() << "Xvfb not installed (package xvfb)";
    if (!net.build(true, dir.path())) {
      if (net.nft.empty()) GTEST_SKIP() << "nft (Debian package nftables) is not installed";
      GTEST_SKIP() << "cannot build the namespaces here (needs CAP_NET_ADMIN, ip netns, veth, bridge, nftables)";
    }
    const std::string secret = "launcher-nat-secret-" + std::to_string(getpid());
    const std::string secret_file = dir.file("turn.secret");
    corvael_test::write_file(secret_file, secret + "\n");
    chmod(secret_file.c_str(), 0600);
    const std::string conf = dir.file("turnserver.conf");
    corvael_test::write_file(conf, std::string("listening-ip=") + kServer + "\nrelay-ip=" + kServer +
                                       "\nlistening-port=" + std::to_string(kTurnPort) +
                                       "\nmin-port=49152\nmax-port=49300\nuse-auth-secret\nstatic-auth-secret=" +
                                       secret + "\nrealm=corvael.test\nno-tls\nno-dtls\nno-tcp\nno-cli\n"
                                       "relay-threads=1\nverbose\nsimple-log\nlog-file=" + alloc_log() + "\npidfile=" +
                                       dir.file("turn.pid") + "\nuserdb=" + dir.file("turndb") + "\n");
    chmod(conf.c_str(), 0600);
    ASSERT_TRUE(turn.start(net.inet, {"/usr/bin/turnserver", "-c", conf}, dir.file("turn.log")));
    // The launcher's own lobby: the host relays its rooms' matches (no --ice).
    ASSERT_TRUE(lobbyd.start(net.inet,
                             {corvael_test::build_dir() + "/tools/corvael-lobbyd", "--bind", kServer, "--port",
                              std::to_string(kLobbyPort), "--turn-host", kServer, "--turn-port",
                              std::to_string(kTurnPort), "--turn-secret-file", secret_file},
                             dir.file("lobbyd.log")));
    ASSERT_TRUE(tcp_up(net.pa, kLobbyPort, 20000)) << "corvael-lobbyd is not reachable through the NAT";
  }
  // coturn's own log file, verbose so that it names each allocation (its standard output is
  // buffered: lines show there late).
  std::string alloc_log() const { return dir.file("turn-sessions.log"); }
  std::string url() const { return std::string("ws://") + kServer + ":" + std::to_string(kLobbyPort) + "/"; }

  corvael_test::TempDir dir;
  NatNet net;
  Daemon turn, lobbyd;
};

struct NatCase {
  const char* what;
  const char* connection_type;  // the room's, chosen before the guest joins (null: the default)
  uint32_t ticks;
  bool mod_and_rematch;  // the guest has a mod of its own on; the host leaves the match through its
                         // menu, a second match plays, the host closes its window
  bool at_once;          // the host presses PLAY as soon as the guest is ready, and again as soon as
                         // it is back after the match: the PLAY waits for the room's links
};

// Each match goes over the links the room built (the host's hub, the guest's link to it), and no
// direct path gets through these routers: both ends of the link name the relay, once a match.
void expect_relayed_matches(const Window_& host, const Window_& guest, size_t matches) {
  EXPECT_EQ(host.count("psx_netplay: started transport=ice_hub slot=0 "), matches) << tail(host.output);
  EXPECT_EQ(guest.count("psx_netplay: started transport=ice slot=1 "), matches) << tail(guest.output);
  for (const Window_* w : {&host, &guest}) {
    EXPECT_EQ(w->count("psx_netplay: started "), matches) << tail(w->output);
    EXPECT_EQ(w->count("corvael: netplay path=relay (through the TURN relay)"), matches) << tail(w->output);
  }
}

TEST_F(LauncherNat, TwoWindowsBehindRoutersPlayOverTheRoomsRelayedLinks) {
  if (!on_path("xdotool")) GTEST_SKIP() << "xdotool not installed (package xdotool)";
  const NatCase cases[] = {
      {"the room's default connection, a guest's own mod, a rematch", nullptr, 3000, true, false},
      {"always through the relay", "Always through the relay (TURN)", 1024, false, false},
      {"PLAY at once after the join and after the return", nullptr, 1024, true, true},
  };
  for (const NatCase& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t log_from = corvael_test::read_text(alloc_log()).size();
    Window_ host, guest;
    const std::string own = c.mod_and_rematch ? own_mod::select_demo_colours(guest.dir.path()) : "";
    if (c.mod_and_rematch) {
      ASSERT_NE(own.find("demo-colours"), std::string::npos) << own;
    }
    host.netns = net.pa;
    guest.netns = net.pb;
    host.start("Ann", url(), host_script(c.connection_type, c.at_once),
               {{"QDV_SCRIPT_AGAIN", host_again(c.at_once)}});
    // The guest comes once the room is up (and has its connection type).
    const std::string ready = c.connection_type ? std::string("[dbg] press Close") : "[dbg] seen Leave Lobby";
    ASSERT_TRUE(wait_until({&host}, 180000, [&](Window_& w) { return w.has(ready) || !w.running(); }))
        << tail(host.output);
    ASSERT_TRUE(host.running()) << tail(host.output);
    guest.start("Bob", url(), kGuestScript, {{"QDV_SCRIPT_AGAIN", kGuestAgain}});
    const bool played = wait_until({&host, &guest}, 480000,
                                   [&](Window_& w) { return !w.running() || w.last_sim(0) >= c.ticks; });
    ASSERT_TRUE(played) << tail(host.output) << tail(guest.output);
    for (Window_* w : {&host, &guest}) ASSERT_TRUE(w->running()) << tail(w->output);
    if (!c.at_once) {
      EXPECT_TRUE(host.has("[dbg] seen latency:")) << tail(host.output);
      EXPECT_TRUE(host.has("[dbg] seen connection:P2:relayed")) << tail(host.output);
    } else {
      EXPECT_TRUE(host.has("psx_lobby: start waits: the room's link to every player is not up yet"))
          << tail(host.output);
    }
    expect_relayed_matches(host, guest, 1);
    expect_equal_checksums(host, guest, 0);
    if (c.mod_and_rematch) {
      // Back in the room: the host's menu ends the match, both see the room's page again (the
      // host's second script found its items, the guest's its wait), and the second PLAY plays
      // over the room's links through the relay again.
      EXPECT_TRUE(host.leave_through_menu()) << "the game window for the menu keys";
      ASSERT_TRUE(wait_until({&host, &guest}, 300000, [](Window_& w) {
        return !w.running() || (w.matches.size() >= 2 && w.last_sim(1) >= 1024);
      })) << tail(host.output) << tail(guest.output);
      for (Window_* w : {&host, &guest}) {
        ASSERT_TRUE(w->running()) << tail(w->output);
        EXPECT_EQ(w->count(kBack), 1u) << tail(w->output);
      }
      EXPECT_TRUE(host.has("corvael: netplay ended (menu_to_frontend) \xE2\x80\x94 returning to lobby"))
          << tail(host.output);
      EXPECT_TRUE(guest.has("corvael: netplay ended (netplay_peer_disconnect) \xE2\x80\x94 returning to lobby"))
          << tail(guest.output);
      EXPECT_EQ(host.count("[dbg] seen Leave Lobby"), 2u) << tail(host.output);
      if (!c.at_once) {
        EXPECT_EQ(host.count("[dbg] seen connection:P2:relayed"), 2u) << tail(host.output);
      }
      EXPECT_EQ(host.count("[dbg] press PLAY"), 2u) << tail(host.output);
      EXPECT_EQ(guest.count("[dbg] seen waiting for host"), 2u) << tail(guest.output);
      expect_relayed_matches(host, guest, 2);
      expect_equal_checksums(host, guest, 1);

      // The host closes its window: the room goes with it, and both end.
      EXPECT_GE(host.close_window(), 1);
      ASSERT_TRUE(wait_until({&host, &guest}, 90000, [](Window_& w) { return !w.running(); }))
          << tail(host.output) << tail(guest.output);
      EXPECT_EQ(host.status, 0) << tail(host.output);
      EXPECT_EQ(guest.status, 0) << tail(guest.output);
      EXPECT_TRUE(guest.has("corvael: the room is gone (its host left); no rematch")) << tail(guest.output);
      for (const Window_* w : {&host, &guest}) expect_no_abort(*w);
      // Each vanilla match switched the guest's mod off (the second after the first's end gave the
      // player's selection back), neither ran it, and the player's own selection is kept.
      EXPECT_EQ(guest.count("corvael: mods cleared for netplay (vanilla session)"), 2u) << tail(guest.output);
      EXPECT_FALSE(guest.has("corvael: applied mod plan")) << tail(guest.output);
      EXPECT_EQ(corvael_test::read_text(guest.dir.file("mods/state.toml")), own);
    }
    for (Window_* w : {&host, &guest}) EXPECT_EQ(w->output.find("launcher-nat-secret"), std::string::npos);
    const std::map<std::string, int> allocated = allocations(corvael_test::read_text(alloc_log()).substr(log_from));
    if (c.connection_type) {
      // Relay-only links from the start: one allocation for each player, nothing else.
      EXPECT_EQ(allocated.size(), 2u) << corvael_test::read_text(alloc_log()).substr(log_from);
      for (const auto& [player, count] : allocated) EXPECT_EQ(count, 1) << player;
    } else {
      EXPECT_GE(allocated.size(), 2u) << "each player's link gathers a relayed candidate";
    }
  }
}

}  // namespace
