// The netplay forms and the lobby bar in the launcher window (Xvfb, llvmpipe) on a HostOps fake:
// which texts gate "Create Lobby" and "Join Direct", the seat-limit note, online creation moving
// off a held port, the password prompt of a locked row, and the bar of a host and of a guest.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/host_ops.h"
#include "launcher/launcher_model.h"
#include "launcher_harness.h"
#include "launcher_ui/launcher_netplay.h"
#include "lobby/lobby_page_ops.h"
#include "netplay_fixture.h"
#include "netplay_window.h"
#include "render_gl/gl_display.h"

namespace {

using launcher_harness::Options;
namespace nw = netplay_window;

// What the fake host answers and what the launcher asked of it. A test fills in the members, rows
// and lobby flags before a run and reads the counters afterwards; create_lan starts at -1 so that
// an online creation, 0, differs from no creation.
struct Fake {
  int creates = 0, create_lan = -1;
  std::string created_endpoint;
  int in_lobby = 0, is_host = 1, leaves = 0;
  std::vector<LobbyMember> members;
  std::vector<LobbyRow> rows;
  int joins = 0;
};
Fake fake;

// Rows and members are copied out and an index outside the list gives 0, so the lists can be
// changed between frames without leaving the launcher a stale row.
HostOps fake_ops() {
  HostOps h{};
  h.create_lobby = [](void*, const char*, char* endpoint, const char*, const UserSettings*, int lan, int) {
    ++fake.creates;
    fake.create_lan = lan;
    // The endpoint is copied here since the pointer is only known to be good during the call.
    fake.created_endpoint = endpoint;
    return 0;
  };
  h.in_lobby = [](void*) { return fake.in_lobby; };
  h.is_host = [](void*) { return fake.is_host; };
  h.leave_lobby = [](void*) {
    ++fake.leaves;
    // The launcher finds out that it has left by asking in_lobby on a later frame, so leaving has
    // to change that answer too.
    fake.in_lobby = 0;
    return 0;
  };
  h.member_count = [](void*) { return (int)fake.members.size(); };
  h.member_row = [](void*, int n, LobbyMember* out) {
    if (n < 0 || n >= (int)fake.members.size()) return 0;
    *out = fake.members[(size_t)n];
    return 1;
  };
  h.lobby_count = [](void*) { return (int)fake.rows.size(); };
  h.lobby_row = [](void*, int n, LobbyRow* out) {
    if (n < 0 || n >= (int)fake.rows.size()) return 0;
    *out = fake.rows[(size_t)n];
    return 1;
  };
  h.join_lobby = [](void*, const char*, const char*, char*) { return ++fake.joins, 0; };
  // The Netplay page reads the local addresses on its first visit: the loopback one only.
  h.local_address = [](void*, char* buf, size_t size) { return std::snprintf(buf, size, "127.0.0.1"), 1; };
  return h;
}
// Global because netplay_setup runs inside a callback without captures and the model keeps the
// address for the whole run. SetUp fills it again, so an entry replaced by one test does not reach
// the next.
HostOps ops;

// The netplay page with the fake, a verified disc and one form open.
void netplay_setup(LauncherModel* m, bool lan) {
  // Recording has to start before the first frame; nw::find answers from what was recorded.
  nw::watch();
  m->lobby_enabled = 1;
  m->hostops = &ops;
  netplay_fixture::verified_disc(m);
  netplay_fixture::named_player(m);
  m->net.lan_mode = lan ? 1 : 0;
  m->page = 3;
  std::snprintf(m->advertised_ip, sizeof m->advertised_ip, "127.0.0.1");
}

class NetplayPages : public ::testing::Test {
 protected:
  void SetUp() override {
    GL_TEST_REQUIRE_DISPLAY();
    fake = Fake{};
    ops = fake_ops();
  }
  launcher_test::Cwd cwd;
};

struct Case {
  const char* port;
  const char* ip;
  bool enabled;
};
// A port counts when it is all digits and from 1 to 65535. The address must also be a real one:
// the two placeholder words the form shows block creation just like an empty text. One passing row
// stands among the failing ones, so a button stuck on grey would be noticed.
const Case kHostCases[] = {{"0", "127.0.0.1", false},     {"65536", "127.0.0.1", false},
                           {"12a", "127.0.0.1", false},   {"", "127.0.0.1", false},
                           {"65535", "127.0.0.1", true},  {"7777", "Detecting...", false},
                           {"7777", "Unavailable", false}, {"7777", "", false}};
const Case kJoinCases[] = {{"0", "10.0.0.2", false},    {"65536", "10.0.0.2", false}, {"12a", "10.0.0.2", false},
                           {"", "10.0.0.2", false},     {"65535", "10.0.0.2", true},  {"7777", "", false}};

// Each case is set on one frame and read two frames later.
template <size_t N>
std::vector<int> gate_run(launcher_test::Cwd& cwd, const Case (&cases)[N], bool join) {
  // The frame callbacks cannot capture, so the inputs and the results travel through statics. They
  // are all set again below, which keeps a second run from seeing the first one's values.
  static const Case* table;
  static size_t count;
  static bool joining;
  static std::vector<int> seen;
  table = cases;
  count = N;
  joining = join;
  // -1 stands for a button that was not found. It equals neither expected value, so a form that
  // failed to open cannot pass as a greyed button.
  seen.assign(N, -1);
  Options o;
  // Eight cases give 32 frames, and the last one is read on frame 4 + 3 * 7 + 2 = 27, so the run
  // ends a few frames after it.
  o.smoke_frames = (int)(3 * N + 8);
  o.setup = [](LauncherModel* m) {
    netplay_setup(m, true);
    (joining ? m->net.join_direct_open : m->net.host_lobby_open) = 1;
  };
  o.each_frame = [](LauncherModel* m, int frame) {
    nw::frame_done();
    if (frame < 4) return;
    // Three frames per case: frame 10 gives case 2 in its first phase and writes the texts, frame
    // 11 draws with them, and frame 12 reads the button.
    const size_t k = (size_t)(frame - 4) / 3;
    if (k >= count) return;
    if ((frame - 4) % 3 == 0) {
      char* port = joining ? m->direct_port_edit : m->lan_port_edit;
      char* ip = joining ? m->direct_host_edit : m->advertised_ip;
      // The sizes are written out because port and ip are plain pointers here and sizeof would
      // measure the pointer. Each limit has to stay within both fields it can point at.
      std::snprintf(port, 16, "%s", table[k].port);
      std::snprintf(ip, 64, "%s", table[k].ip);
    } else if ((frame - 4) % 3 == 2) {
      // The window name is part of the search, since "Join Direct" is both a button and the form
      // it sits in.
      const nw::Seen* b = nw::find(joining ? "Join Direct" : "Create Lobby", joining ? "Join Direct" : "Host Lobby");
      seen[k] = b ? (b->disabled ? 0 : 1) : -1;
    }
  };
  launcher_harness::run(cwd, o);
  return seen;
}

TEST_F(NetplayPages, PortAndAddressTextsGateCreateAndJoin) {
  const std::vector<int> host = gate_run(cwd, kHostCases, false);
  for (size_t i = 0; i < host.size(); ++i)
    EXPECT_EQ(host[i], kHostCases[i].enabled ? 1 : 0) << "Create Lobby, port '" << kHostCases[i].port << "' ip '"
                                                       << kHostCases[i].ip << "'";
  const std::vector<int> join = gate_run(cwd, kJoinCases, true);
  for (size_t i = 0; i < join.size(); ++i)
    EXPECT_EQ(join[i], kJoinCases[i].enabled ? 1 : 0) << "Join Direct, port '" << kJoinCases[i].port << "' ip '"
                                                      << kJoinCases[i].ip << "'";
}

// The launcher's game is a 2-player game (one configured player gives the 2-seat limit).
TEST_F(NetplayPages, ATwoPlayerGameFixesMaxPlayers) {
  Options o;
  o.smoke_frames = 6;
  o.setup = [](LauncherModel* m) {
    netplay_setup(m, false);
    m->net.host_lobby_open = 1;
  };
  o.each_frame = [](LauncherModel*, int) { nw::frame_done(); };
  launcher_harness::run(cwd, o);
  // The search works after the run as well and reads from what the window last drew. The box is
  // greyed, not hidden, so it must still be found.
  ASSERT_NE(nw::find("(this game is 2-player)", "Host Lobby"), nullptr);
  const nw::Seen* combo = nw::find("##host_max_players", "Host Lobby");
  ASSERT_NE(combo, nullptr);
  EXPECT_TRUE(combo->disabled);
}

TEST_F(NetplayPages, OnlineCreationMovesOffAHeldPort) {
  netplay_fixture::HeldPort held(7777);  // when another program holds it already, it is just as taken
  ASSERT_FALSE(udp_port_is_free(7777));
  // Worked out while 7777 is held and with the same probe, so the test also holds on a machine
  // where 7778 is busy.
  const int expected = probe_udp_port_from(7777, 32);
  ASSERT_GT(expected, 7777);
  if (expected != 7778) std::fprintf(stderr, "7778 is taken here; the form should move to %d\n", expected);
  Options o;
  o.smoke_frames = 40;
  o.setup = [](LauncherModel* m) {
    netplay_setup(m, false);
    std::snprintf(m->lan_port_edit, sizeof m->lan_port_edit, "7777");
    m->net.host_lobby_open = 1;
  };
  static std::string port_after;
  port_after.clear();
  o.each_frame = [](LauncherModel* m, int frame) {
    nw::frame_done();
    if (frame == 4) {
      EXPECT_TRUE(nw::click("Create Lobby", "Host Lobby"));
    }
    // Taken once, in the first frame after the creation, and the run then ends early instead of
    // using up its 40 frames.
    if (fake.creates && port_after.empty()) {
      port_after = m->lan_port_edit;
      EXPECT_FALSE(m->net.host_lobby_open);
      nw::quit();
    }
  };
  launcher_harness::run(cwd, o);
  ASSERT_EQ(fake.creates, 1);
  EXPECT_EQ(fake.create_lan, 0);
  EXPECT_EQ(fake.created_endpoint, "127.0.0.1:" + std::to_string(expected));
  // The form's own field moves as well, so the port shown is the port that was announced.
  EXPECT_EQ(port_after, std::to_string(expected));
}

TEST_F(NetplayPages, ALockedRowOpensThePasswordPrompt) {
  LobbyRow locked{};
  std::snprintf(locked.id, sizeof locked.id, "lob-1");
  std::snprintf(locked.title, sizeof locked.title, "Locked room");
  locked.has_password = 1;
  locked.seats = 2;
  fake.rows = {locked};
  Options o;
  o.smoke_frames = 30;
  o.setup = [](LauncherModel* m) { netplay_setup(m, false); };
  static bool prompt;
  prompt = false;
  o.each_frame = [](LauncherModel*, int frame) {
    nw::frame_done();
    if (frame == 3) {
      EXPECT_TRUE(nw::click("Join"));
    }
    // The prompt is looked for a few frames after the click on frame 3, by the text in its window.
    // joins stays 0 because opening the prompt must not send a join without a password.
    if (frame > 8 && nw::find("Password", "Join Lobby")) {
      prompt = true;
      nw::quit();
    }
  };
  launcher_harness::run(cwd, o);
  EXPECT_TRUE(prompt);
  EXPECT_EQ(fake.joins, 0);
}

TEST_F(NetplayPages, TheBarOfAHostAloneAndOfAGuest) {
  LobbyMember host{};
  host.slot = 0;
  std::snprintf(host.display_name, sizeof host.display_name, "Host");
  host.ready = host.host = host.local = 1;
  fake.members = {host};
  fake.in_lobby = 1;
  Options o;
  o.smoke_frames = 8;
  o.setup = [](LauncherModel* m) { netplay_setup(m, true); };
  o.each_frame = [](LauncherModel*, int) { nw::frame_done(); };
  launcher_harness::Run r = launcher_harness::run(cwd, o);
  // The setup starts on page 3 and nothing is clicked; the fake's in_lobby alone causes the move.
  EXPECT_EQ(r.pages.back(), 7) << "the lobby takes the player to the lobby page";
  const nw::Seen* play = nw::find("PLAY");
  ASSERT_NE(play, nullptr);
  EXPECT_TRUE(play->disabled) << "a host alone cannot start";
  ASSERT_NE(nw::find("Leave Lobby"), nullptr);
  ASSERT_NE(nw::find("Settings"), nullptr);
  const nw::Seen* leave = nw::find("Leave Lobby");
  EXPECT_FLOAT_EQ(leave->width(), 150);

  // A guest with the game chosen waits; Leave takes them back to the Netplay page.
  fake.is_host = 0;
  // Copied from the host, so it is ready and local already. Only one member may be the local one,
  // so the flag is taken from the host's row below.
  LobbyMember guest = host;
  guest.slot = 1;
  guest.host = 0;
  fake.members[0].local = 0;
  fake.members.push_back(guest);
  o.smoke_frames = 30;
  o.each_frame = [](LauncherModel* m, int frame) {
    nw::frame_done();
    if (frame == 3) {
      EXPECT_NE(nw::find("waiting for host"), nullptr);
      EXPECT_NE(nw::find("Room Info"), nullptr);
      EXPECT_EQ(nw::find("PLAY"), nullptr);
      EXPECT_TRUE(nw::click("Leave Lobby"));
    }
    // Leaving and the change of page may fall on different frames, so the run goes on until both
    // have happened.
    if (frame > 3 && fake.leaves && m->page == 3) nw::quit();
  };
  r = launcher_harness::run(cwd, o);
  EXPECT_EQ(fake.leaves, 1);
  EXPECT_EQ(r.pages.back(), 3);
}

// The public address is asked for only when the player presses "Detect", never on view.
TEST_F(NetplayPages, ThePublicAddressWaitsForDetect) {
  static int probes;
  probes = 0;
  // Returning 0 means that no address was found, which leads to the "Unavailable" text. The count
  // shows how often it was asked.
  ops.public_address = [](void*, char*, size_t) { return ++probes, 0; };
  fake.in_lobby = 1;
  Options o;
  o.smoke_frames = 30;
  o.setup = [](LauncherModel* m) {
    netplay_setup(m, true);
    m->net.room_is_lan = 1;
    m->net.lobby_settings_open = 1;  // the room's addresses are in the Lobby Settings popup
    std::snprintf(m->room_address, sizeof m->room_address, "10.0.0.4");
  };
  static std::string shown;
  shown.clear();
  o.each_frame = [](LauncherModel* m, int frame) {
    nw::frame_done();
    if (frame == 5) {
      // The popup has been drawn for some frames by now, so a probe made on view would already
      // have been counted.
      EXPECT_EQ(probes, 0);
      EXPECT_NE(nw::find("##lobby_port"), nullptr);
      EXPECT_TRUE(nw::click("Detect"));
    }
    if (probes && shown.empty()) {
      shown = m->net.public_ip;
      nw::quit();
    }
  };
  launcher_harness::run(cwd, o);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(shown, "Unavailable (set an echo host in Network Settings)");
}

}  // namespace
