// Two launchers on loopback with the program's own HostOps: this process hosts a LAN/Direct room
// through "Host Lobby", a second test process joins it through "Join Direct" by 127.0.0.1 and
// the port, and the host's PLAY starts the match in both with the delay it settled.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "host/host_ops.h"
#include "launcher/launcher_model.h"
#include "launcher_harness.h"
#include "launcher_ui/launcher_netplay.h"
#include "lobby/lan_lobby.h"
#include "netplay_fixture.h"
#include "netplay_window.h"
#include "render_gl/gl_display.h"

// POSIX leaves this declaration to the program. Handing it to posix_spawn gives the guest the
// variables set just before.
extern char** environ;

namespace {

using launcher_harness::Options;
namespace nw = netplay_window;
using Clock = std::chrono::steady_clock;

// Each process measures this from its own start, so the guest's limit ends a little after the
// host's.
constexpr auto kRunLimit = std::chrono::seconds(60);

// Returns 0 when the variable is unset or does not start with a number.
int env_port() {
  const char* p = std::getenv("CORVAEL_E2E_PORT");
  return p ? std::atoi(p) : 0;
}

// Both sides start from the same state: a verified disc, a saved player name and LAN mode. They
// differ only in the dialog they open afterwards.
void lan_setup(LauncherModel* m) {
  nw::watch();
  m->lobby_enabled = 1;
  m->hostops = host_ops();
  netplay_fixture::verified_disc(m);
  netplay_fixture::named_player(m);
  m->net.lan_mode = 1;
  m->page = 3;
}

class NetplayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { GL_TEST_REQUIRE_DISPLAY(); }
  launcher_test::Cwd cwd;
};

// The guest's half; run only by the host's test, in its own process.
TEST_F(NetplayEndToEnd, GuestJoins) {
  // In an ordinary run the variable is unset and this test skips itself; the host's test sets it
  // for the process it spawns.
  if (!std::getenv("CORVAEL_E2E_OUT")) GTEST_SKIP() << "the guest of LanRoomFromTwoLaunchers";
  lan_set_lobby_file_path(cwd.at("guest_lobby.txt").c_str());
  // A static can be used in a lambda without a capture. It is assigned separately because its
  // initialiser would run only once per process.
  static Clock::time_point start;
  start = Clock::now();
  Options o;
  o.smoke_frames = 100000;
  o.setup = [](LauncherModel* m) {
    lan_setup(m);
    m->net.join_direct_open = 1;
    std::snprintf(m->direct_host_edit, sizeof m->direct_host_edit, "127.0.0.1");
    std::snprintf(m->direct_port_edit, sizeof m->direct_port_edit, "%d", env_port());
  };
  o.each_frame = [](LauncherModel* m, int frame) {
    nw::frame_done();
    if (Clock::now() - start > kRunLimit) nw::quit();
    // The host's room may not exist yet, so the click is repeated on frames 5, 25, 45 and so on
    // until the page changes to 7.
    if (m->page != 7 && frame % 20 == 5) nw::click("Join Direct", "Join Direct");
  };
  launcher_harness::Run r = launcher_harness::run(cwd, o);
  // Written before the check below, so the host can read the values even when this run failed. The
  // order, result, session, delay, must match the host's reads.
  std::ofstream(std::getenv("CORVAEL_E2E_OUT")) << r.result << " " << r.settings.netplay.session_id << " "
                                                 << r.settings.netplay.delay << "\n";
  EXPECT_EQ(r.result, 0) << r.err;
}

TEST_F(NetplayEndToEnd, LanRoomFromTwoLaunchers) {
  if (std::getenv("CORVAEL_E2E_OUT")) GTEST_SKIP() << "the guest process runs only its own half";
  // A port outside the guests' 7778..7809, different for each run of the test.
  const int port = probe_udp_port_from(41000 + (int)(getpid() % 2000), 64);
  ASSERT_GT(port, 0);
  lan_set_lobby_file_path(cwd.at("host_lobby.txt").c_str());

  const std::string out = cwd.at("guest.out");
  setenv("CORVAEL_E2E_OUT", out.c_str(), 1);
  setenv("CORVAEL_E2E_PORT", std::to_string(port).c_str(), 1);
  // argv needs writable character arrays, hence the strings. /proc/self/exe is this same test
  // program, so the child runs it again with only the guest's test selected.
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=NetplayEndToEnd.GuestJoins";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ), 0);
  // The child already has its copy. The port variable must stay a while longer, because the setup
  // lambda below reads it.
  unsetenv("CORVAEL_E2E_OUT");

  static Clock::time_point start;
  static bool created, played, named;
  start = Clock::now();
  created = played = named = false;
  Options o;
  o.smoke_frames = 100000;
  o.setup = [](LauncherModel* m) {
    lan_setup(m);
    std::snprintf(m->advertised_ip, sizeof m->advertised_ip, "127.0.0.1");
    std::snprintf(m->lan_port_edit, sizeof m->lan_port_edit, "%s", std::getenv("CORVAEL_E2E_PORT"));
    m->net.host_lobby_open = 1;
  };
  o.each_frame = [](LauncherModel*, int frame) {
    nw::frame_done();
    if (Clock::now() - start > kRunLimit) nw::quit();
    // Each flag stays set once its step has succeeded, so the room is created once, while PLAY is
    // tried on every tenth frame until a click lands.
    if (!created && frame > 3) created = nw::click("Create Lobby", "Host Lobby");
    // The saved player name seats the host (not "Host").
    LanLobbyRecord r;
    if (created && !named && lan_lobby_load(&r)) named = r.seat_names[r.host_seat] == "Tester";
    if (!played && frame % 10 == 0) played = nw::click("PLAY");
  };
  launcher_harness::Run r = launcher_harness::run(cwd, o);
  unsetenv("CORVAEL_E2E_PORT");

  int status = -1;
  // With WNOHANG, 0 means that the guest is still running. It gets 80 seconds from the host's
  // start, 20 more than its own limit, and is then killed and reaped so that no process is left
  // behind.
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() - start > kRunLimit + std::chrono::seconds(20)) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(created);
  EXPECT_TRUE(played);
  EXPECT_TRUE(named) << "the host's seat carries the saved player name";
  EXPECT_EQ(r.result, 0) << r.err;
  EXPECT_EQ(r.settings.netplay.delay, 4);
  EXPECT_NE(r.settings.netplay.session_id, 0u);
  int guest_result = -1, guest_delay = -1;
  uint32_t guest_session = 0;
  // Read only after the guest has ended, so the line is complete. The -1 defaults cannot pass for
  // a good result.
  std::ifstream in(out);
  ASSERT_TRUE(in >> guest_result >> guest_session >> guest_delay) << "the guest wrote no result";
  EXPECT_EQ(guest_result, 0);
  EXPECT_EQ(guest_session, r.settings.netplay.session_id) << "one session";
  EXPECT_EQ(guest_delay, 4);
  // The exit status also covers the guest's own checks, since a failed test makes its process end
  // with a non-zero code.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
