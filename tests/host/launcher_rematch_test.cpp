// Back in the room after a match, as two players meet it: the real program (its test copy) twice,
// each in a private Xvfb with a data folder of its own, in an online room of corvael-lobbyd on
// 127.0.0.1 or in a LAN / Direct IP room. The host opens a room, the guest joins, the host presses
// PLAY; then the match ends and whoever did not quit is on the launcher's room page again, the
// room and its members kept, and a second PLAY plays a second match. The ends: the host leaves
// through the in-game menu (F10, System, "Return to launcher", through xdotool), and the guest
// closes its window (the survivor alone in the room). A host that closes its window takes the
// room with it: the guest then ends with status 0, as both do when the lobby server ended during
// the match.
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tests/debug/debug_client.h"
#include "tests/host/launcher_window.h"

namespace {

using namespace launcher_window;
using Player = Window_;

// How the players reach a room of one kind, and what the host's launcher shown again after a
// match does (PLAY again once the guest is back).
struct RoomKind {
  const char* name;
  bool lan;
  const char* host;
  const char* host_again;
  const char* guest;
  const char* room_up;  // the host's output once its room is up: the guest starts then
};

void PrintTo(const RoomKind& room, std::ostream* os) { *os << room.name; }

// Online: the Host Lobby dialog's default fields, and PLAY once the guest is ready and its link
// timed.
const RoomKind kOnline = {
    "Online", false,
    "wait:3;press:NETPLAY;press:Online Netplay;press:Host Lobby;wait:10;press:Create Lobby;await:Leave Lobby;"
    "await:status:P2:Connected;await:latency:*;press:PLAY;wait:100000000",
    "await:Leave Lobby;await:status:P2:Connected;await:latency:*;press:PLAY;wait:100000000",
    "wait:3;press:NETPLAY;press:Online Netplay;press:Join;await:waiting for host;wait:100000000",
    "advertised host_endpoint="};
// LAN / Direct IP: the dialog's defaults (this machine's address, port 7777); the guest finds the
// room in the lobby list (Refresh asks the network) and joins its row. The host's row of the guest
// says Connected while the guest's program answers: after a match, once it asked for its seat
// again.
const RoomKind kLan = {
    "Lan", true,
    "wait:3;press:NETPLAY;press:LAN / Direct IP;press:Host Lobby;wait:10;press:Create Lobby;await:Leave Lobby;"
    "await:status:P2:Connected;press:PLAY;wait:100000000",
    "await:Leave Lobby;await:status:P2:Connected;press:PLAY;wait:100000000",
    "wait:3;press:NETPLAY;press:LAN / Direct IP;press:Refresh;await:Join;press:Join;await:waiting for host;"
    "wait:100000000",
    "[dbg] seen Leave Lobby"};

// The host alone in its room after the match: it stays there.
const char* const kHostStays = "await:Leave Lobby;wait:100000000";
const char* const kGuestAgain = "await:waiting for host;wait:100000000";

const char* const kBack = "corvael: back in the room after the match";

// A room is hosted on an address of this machine other than loopback (the Host Lobby dialog offers
// no other): this test process (and the programs it starts) moves into a network namespace of its
// own whose one link, a veth pair, carries 198.51.100.1 (a documentation range) and the LAN
// lobby's broadcasts; the online rooms' server on 127.0.0.1 is there as well, and no other
// program's ports are. Once per process. Without it (not root) the online rooms use this
// machine's own addresses, and the LAN rooms are skipped.
bool enter_own_network() {
  static int entered = -1;
  if (entered < 0) {
    entered = geteuid() == 0 && unshare(CLONE_NEWNET) == 0 &&
              std::system("(ip link set lo up && ip link add corvael0 type veth peer name corvael1 && "
                          "ip addr add 198.51.100.1/24 dev corvael0 && ip link set corvael0 up && "
                          "ip link set corvael1 up && ip route add default dev corvael0) > /dev/null 2>&1") == 0;
  }
  return entered == 1;
}

class LauncherRematch : public ::testing::TestWithParam<RoomKind> {
 protected:
  void SetUp() override {
#ifdef CORVAEL_SANITIZED
    GTEST_SKIP() << "needs the program at full speed";
#endif
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb not installed (package xvfb)";
    if (!enter_own_network() && GetParam().lan)
      GTEST_SKIP() << "a LAN room needs a network namespace of the test's own (root, ip, veth)";
    ASSERT_TRUE(server.start()) << "corvael-lobbyd did not come up";
  }
  // The host's room, the guest in it, and the first match playing on both up to `ticks`.
  void play_first(Player& host, Player& guest, const char* host_again, uint32_t ticks) {
    const RoomKind& room = GetParam();
    host.start("Ann", server.url(), room.host, {{"QDV_SCRIPT_AGAIN", host_again}});
    ASSERT_TRUE(wait_until({&host}, 120000, [&](Player& p) { return p.has(room.room_up) || !p.running(); }))
        << tail(host.output);
    ASSERT_TRUE(host.running()) << tail(host.output);
    guest.start("Bob", server.url(), room.guest, {{"QDV_SCRIPT_AGAIN", kGuestAgain}});
    ASSERT_TRUE(wait_until({&host, &guest}, 480000,
                           [&](Player& p) { return !p.running() || p.last_sim(0) >= ticks; }))
        << tail(host.output) << tail(guest.output);
    for (Player* p : {&host, &guest}) ASSERT_TRUE(p->running()) << tail(p->output);
  }
  void host_leaves_and_both_play_again(bool debug_server);
  Lobbyd server;
};

// The host leaves the match through its in-game menu: both are back in the room, the guest ready
// again, and the host's second PLAY plays a second match that stays in sync. Closing the host's
// window then ends both: the guest's room went with its host. With the debug server on, it stops
// with the first match and answers again in the second.
TEST_P(LauncherRematch, HostLeavesThroughTheMenuAndBothPlayAgain) {
  if (!on_path("xdotool")) GTEST_SKIP() << "xdotool not installed (package xdotool)";
  // The debug server's restart is the session's, whatever room: the online room checks it.
  const std::vector<bool> runs = GetParam().lan ? std::vector<bool>{false} : std::vector<bool>{false, true};
  for (const bool debug_server : runs) {
    SCOPED_TRACE(debug_server ? "the debug server on" : "without the debug server");
    host_leaves_and_both_play_again(debug_server);
    if (HasFatalFailure()) return;
  }
}

void LauncherRematch::host_leaves_and_both_play_again(bool debug_server) {
  Player host, guest;
  if (debug_server) {
    for (Player* p : {&host, &guest}) close(corvael_test::bind_loopback(SOCK_STREAM, &p->debug_port));
  }
  play_first(host, guest, GetParam().host_again, 512);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(host.leave_through_menu()) << "the game window for the menu keys";
  ASSERT_TRUE(wait_until({&host, &guest}, 240000, [](Player& p) {
    return !p.running() || (p.matches.size() >= 2 && p.last_sim(1) >= 1024);
  })) << tail(host.output) << tail(guest.output);
  for (Player* p : {&host, &guest}) {
    ASSERT_TRUE(p->running()) << tail(p->output);
    EXPECT_EQ(p->count(kBack), 1u) << tail(p->output);
    EXPECT_EQ(p->count("psx_netplay: started "), 2u) << tail(p->output);
    EXPECT_EQ(p->count("corvael runtime: loading BIOS from "), 2u) << tail(p->output);
    EXPECT_EQ(p->count(" (rematch)"), 1u) << tail(p->output);
    // Each match over the room's links tells its path (the second one too).
    if (!GetParam().lan) {
      EXPECT_EQ(p->count("corvael: netplay path="), 2u) << tail(p->output);
    }
  }
  EXPECT_TRUE(host.has("corvael: netplay ended (menu_to_frontend) \xE2\x80\x94 returning to lobby")) << tail(host.output);
  EXPECT_TRUE(guest.has("corvael: netplay ended (netplay_peer_disconnect) \xE2\x80\x94 returning to lobby"))
      << tail(guest.output);
  // The launcher shown again is the room's page (its script found the room's items), the room the
  // same: the second start is the same room's. A LAN guest's page may take the host's START in
  // its first frame (the host needs no link timing before PLAY): its launch says the room.
  EXPECT_EQ(host.count("[dbg] seen Leave Lobby"), 2u) << tail(host.output);
  if (!GetParam().lan) {
    EXPECT_EQ(guest.count("[dbg] seen waiting for host"), 2u) << tail(guest.output);
  }
  EXPECT_EQ(host.count("[dbg] press PLAY"), 2u) << tail(host.output);
  for (Player* p : {&host, &guest}) EXPECT_EQ(p->count("corvael: launcher netplay slot="), 2u) << tail(p->output);
  if (GetParam().lan) {
    for (const std::string& launch : corvael_test::texts_after(guest.output, "corvael: launcher netplay slot=", "\n"))
      EXPECT_NE(launch.find(" peer=198.51.100.1:7777 "), std::string::npos) << launch;
  }
  expect_equal_checksums(host, guest, 0);
  expect_equal_checksums(host, guest, 1);
  if (debug_server) {
    for (Player* p : {&host, &guest}) {
      const std::string pong = debug_test::ask(p->debug_port, "{\"id\":1,\"cmd\":\"ping\"}\n");
      EXPECT_NE(pong.find("\"ok\":true"), std::string::npos) << pong;
    }
  }

  EXPECT_GE(host.close_window(), 1);
  ASSERT_TRUE(wait_until({&host, &guest}, 90000, [](Player& p) { return !p.running(); }))
      << tail(host.output) << tail(guest.output);
  EXPECT_EQ(host.status, 0) << tail(host.output);
  EXPECT_EQ(guest.status, 0) << tail(guest.output);
  EXPECT_TRUE(guest.has("corvael: the room is gone (its host left); no rematch")) << tail(guest.output);
  EXPECT_EQ(guest.count(kBack), 1u) << tail(guest.output);
  for (Player* p : {&host, &guest}) expect_no_abort(*p);
}

// Eleven matches in a row, each but the last ended through the host's menu, under X servers that
// reset when their last client leaves (plain xvfb-run's): the launcher shows again after every one
// of the ten, on both sides, and the room plays on. In a LAN room (the window's way back is the
// same for an online one, whose matches wait longer for their links).
using LauncherReturns = LauncherRematch;
TEST_P(LauncherReturns, TheLauncherShowsAgainAfterEachOfTenMatches) {
  if (!on_path("xdotool")) GTEST_SKIP() << "xdotool not installed (package xdotool)";
  constexpr size_t kMatches = 11;
  Player host, guest;
  host.server_resets = guest.server_resets = true;
  play_first(host, guest, GetParam().host_again, 256);
  if (HasFatalFailure()) return;
  for (size_t k = 1; k < kMatches; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(host.leave_through_menu()) << "the game window for the menu keys";
    ASSERT_TRUE(wait_until({&host, &guest}, 240000, [k](Player& p) {
      return !p.running() || (p.matches.size() > k && p.last_sim(k) >= 256);
    })) << tail(host.output) << tail(guest.output);
    for (Player* p : {&host, &guest}) ASSERT_TRUE(p->running()) << tail(p->output);
  }
  for (Player* p : {&host, &guest}) {
    EXPECT_EQ(p->count(kBack), kMatches - 1) << tail(p->output);
    EXPECT_FALSE(p->has("cannot show the launcher again")) << tail(p->output);
  }
  for (size_t k = 0; k < kMatches; ++k) expect_equal_checksums(host, guest, k);
  EXPECT_GE(host.close_window(), 1);
  ASSERT_TRUE(wait_until({&host, &guest}, 90000, [](Player& p) { return !p.running(); }))
      << tail(host.output) << tail(guest.output);
  EXPECT_EQ(host.status, 0) << tail(host.output);
  EXPECT_EQ(guest.status, 0) << tail(guest.output);
  for (Player* p : {&host, &guest}) expect_no_abort(*p);
}

// The guest closes its window: it ends (status 0) and the host is back in its room, alone, the
// launcher up until its player closes it (status 0 again).
TEST_P(LauncherRematch, TheSurvivorOfAClosedWindowIsBackInTheRoom) {
  Player host, guest;
  play_first(host, guest, kHostStays, 512);
  if (HasFatalFailure()) return;
  EXPECT_GE(guest.close_window(), 1);
  ASSERT_TRUE(wait_until({&host, &guest}, 120000, [&](Player& p) {
    return &p == &guest ? !p.running() : !p.running() || p.count("[dbg] seen Leave Lobby") >= 2;
  })) << tail(host.output) << tail(guest.output);
  EXPECT_EQ(guest.status, 0) << tail(guest.output);
  EXPECT_TRUE(guest.has("corvael: netplay ended (sdl_window_close)")) << tail(guest.output);
  EXPECT_FALSE(guest.has(kBack)) << tail(guest.output);
  ASSERT_TRUE(host.running()) << tail(host.output);
  EXPECT_TRUE(host.has("corvael: netplay ended (netplay_peer_disconnect) \xE2\x80\x94 returning to lobby"))
      << tail(host.output);
  EXPECT_EQ(host.count(kBack), 1u) << tail(host.output);
  EXPECT_EQ(host.count("psx_netplay: started "), 1u) << tail(host.output);

  // The host's player closes the launcher: the program ends as a closed launcher does.
  EXPECT_GE(host.close_window(), 1);
  ASSERT_TRUE(wait_until({&host}, 60000, [](Player& p) { return !p.running(); })) << tail(host.output);
  EXPECT_EQ(host.status, 0) << tail(host.output);
  EXPECT_TRUE(host.has("corvael: launcher closed; exiting.")) << tail(host.output);
  for (Player* p : {&host, &guest}) expect_no_abort(*p);
}

// The lobby server ends during an online match: the match plays on over the room's links, and when
// the host leaves it through its menu neither player has a room to go back to. Each says that the
// server's connection was lost (not that the host left) and ends with status 0.
using LauncherServerGone = LauncherRematch;
TEST_P(LauncherServerGone, BothEndWhenTheLobbyServerEndedDuringTheMatch) {
  if (!on_path("xdotool")) GTEST_SKIP() << "xdotool not installed (package xdotool)";
  Player host, guest;
  play_first(host, guest, GetParam().host_again, 512);
  if (HasFatalFailure()) return;
  server.stop();
  const uint32_t ticks = host.last_sim(0);
  ASSERT_TRUE(wait_until({&host, &guest}, 120000,
                         [ticks](Player& p) { return !p.running() || p.last_sim(0) >= ticks + 256; }))
      << tail(host.output) << tail(guest.output);
  for (Player* p : {&host, &guest}) ASSERT_TRUE(p->running()) << tail(p->output);
  EXPECT_TRUE(host.leave_through_menu()) << "the game window for the menu keys";
  ASSERT_TRUE(wait_until({&host, &guest}, 120000, [](Player& p) { return !p.running(); }))
      << tail(host.output) << tail(guest.output);
  for (Player* p : {&host, &guest}) {
    EXPECT_EQ(p->status, 0) << tail(p->output);
    EXPECT_TRUE(p->has("corvael: the lobby server is gone (the connection to it was lost); no rematch"))
        << tail(p->output);
    EXPECT_FALSE(p->has("the room is gone (its host left)")) << tail(p->output);
    EXPECT_FALSE(p->has(kBack)) << tail(p->output);
    EXPECT_EQ(p->count("psx_netplay: started "), 1u) << tail(p->output);
    expect_no_abort(*p);
  }
  EXPECT_TRUE(host.has("corvael: netplay ended (menu_to_frontend) \xE2\x80\x94 returning to lobby")) << tail(host.output);
  expect_equal_checksums(host, guest, 0);
}

INSTANTIATE_TEST_SUITE_P(Rooms, LauncherRematch, ::testing::Values(kOnline, kLan),
                         [](const ::testing::TestParamInfo<RoomKind>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Rooms, LauncherReturns, ::testing::Values(kLan),
                         [](const ::testing::TestParamInfo<RoomKind>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Rooms, LauncherServerGone, ::testing::Values(kOnline),
                         [](const ::testing::TestParamInfo<RoomKind>& info) { return std::string(info.param.name); });

}  // namespace
