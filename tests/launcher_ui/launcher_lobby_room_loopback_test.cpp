// Two Lobby pages on loopback with the program's own HostOps and LAN lobby: this process hosts
// a two-seat room and draws its page in headless frames; a second test process joins it by
// 127.0.0.1 and the port, says "hello" in the room chat and drags its own row onto the host's
// seat. The host's "Swap seats?" popup is answered with "Swap", and both pages end with the seats
// exchanged. Every loop has a time cap.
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

#include "../launcher/launcher_fixture.h"
#include "headless_frames.h"
#include "netplay_fixture.h"
#include "host/host_ops.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_lobby_room.h"
#include "launcher_ui/launcher_netplay.h"
#include "lobby/lan_lobby.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(45);

struct Side {
  launcher_test::Cwd cwd;
  LauncherHostConfig cfg = launcher_test::host_config(2);
  std::unique_ptr<LauncherModel> m;
  LauncherTheme theme{};
  ImGuiContext* ctx = nullptr;
  headless_frames::Frames f;
  HostOps* h = nullptr;
  explicit Side(const char* name, const char* lobby_file) {
    lan_set_lobby_file_path(cwd.at(lobby_file).c_str());
    host_ops_fill_dynamic(false);
    m = launcher_test::model_of(cfg);
    m->lobby_enabled = 1;
    netplay_fixture::verified_disc(m.get());  // no "Game ROM needed" over the room
    h = m->hostops = host_ops();
    h->set_player_name(h->user, name);
    m->net.room_is_lan = 1;
    ctx = headless_frames::create_context();
    launcher_item_hook = headless_frames::on_item;
  }
  ~Side() {
    if (h->leave_lobby) h->leave_lobby(h->user);
    launcher_item_hook = nullptr;
    ImGui::DestroyContext(ctx);
  }
  std::function<void()> page() {
    return [this] { draw_lobby_view(m.get(), theme); };
  }
  void frame() {
    f.frame(page());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The seat of the local player (-1 none).
  int own_seat() { return netplay_fixture::own_seat(m.get(), h); }
  int taken() { return netplay_fixture::taken_seats(m.get(), h); }
};

// The guest's half; run only by the host's test, in its own process.
TEST(LobbyRoomLoopback, GuestAsksForTheHostsSeat) {
  const char* out_path = std::getenv("CORVAEL_ROOM_OUT");
  if (!out_path) GTEST_SKIP() << "the guest of TheHostConsentsToASeatSwap";
  Side g("Bo", "guest_lobby.txt");
  // A port of its own, away from the ports other lobby tests probe.
  const int own = probe_udp_port_from(45000 + (int)(getpid() % 2000), 64);
  ASSERT_GT(own, 0);
  char local[64];
  std::snprintf(local, sizeof local, "0.0.0.0:%d", own);
  const std::string target = std::string("lan:127.0.0.1:") + std::getenv("CORVAEL_ROOM_PORT");
  ASSERT_EQ(g.h->join_lobby(g.h->user, target.c_str(), "", local), 0);
  const auto start = Clock::now();
  bool said = false, dragged = false;
  int seat = -1;
  while (Clock::now() - start < kLimit) {
    g.frame();
    seat = g.own_seat();
    if (seat < 0 || g.taken() < 2) continue;
    if (!said) {
      std::snprintf(g.m->net.lobby_chat_input, sizeof g.m->net.lobby_chat_input, "hello");
      g.f.click("Send", g.page());
      said = true;
      continue;
    }
    if (!dragged && seat == 1) {
      g.f.drag("grip:P2", "row:P1", g.page());
      dragged = true;
      continue;
    }
    if (dragged && seat == 0) break;
  }
  std::ofstream(out_path) << seat << " " << (said ? 1 : 0) << "\n";
}

TEST(LobbyRoomLoopback, TheHostConsentsToASeatSwap) {
  if (std::getenv("CORVAEL_ROOM_OUT")) GTEST_SKIP() << "the guest process runs only its own half";
  Side a("Ann", "host_lobby.txt");
  const int port = probe_udp_port_from(43000 + (int)(getpid() % 2000), 64);
  ASSERT_GT(port, 0);
  char endpoint[96];
  std::snprintf(endpoint, sizeof endpoint, "127.0.0.1:%d", port);
  ASSERT_EQ(a.h->create_lobby(a.h->user, "Ann's Lobby", endpoint, "", nullptr, 1, 2), 0);

  const std::string out = a.cwd.at("guest.out");
  setenv("CORVAEL_ROOM_OUT", out.c_str(), 1);
  setenv("CORVAEL_ROOM_PORT", std::to_string(port).c_str(), 1);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=LobbyRoomLoopback.GuestAsksForTheHostsSeat";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ);
  unsetenv("CORVAEL_ROOM_OUT");
  unsetenv("CORVAEL_ROOM_PORT");
  ASSERT_EQ(spawned, 0);

  const auto start = Clock::now();
  bool hello = false, asked = false, swapped = false;
  int status = -1;
  bool exited = false;
  while (Clock::now() - start < kLimit + std::chrono::seconds(10)) {
    a.frame();
    hello |= a.f.has("chat:hello");
    if (!asked && a.f.has("swap:question") && a.f.has("They are in P2; you would move there.")) {
      asked = true;
      a.f.frames(2, a.page());  // the popup's first frames measure it
      a.f.click("Swap", a.page());
    }
    swapped = a.own_seat() == 1;
    if (!exited && waitpid(child, &status, WNOHANG) == child) exited = true;
    if (exited && (swapped || !asked)) break;
  }
  if (!exited) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(hello) << "the guest's chat line reaches the host's room chat";
  EXPECT_TRUE(asked) << "the guest's drag onto the host's seat asks the host";
  EXPECT_TRUE(swapped) << "the host moved to P2";
  int guest_seat = -1, said = 0;
  std::ifstream in(out);
  ASSERT_TRUE(in >> guest_seat >> said) << "the guest wrote no result";
  EXPECT_EQ(guest_seat, 0) << "the guest took P1";
  EXPECT_EQ(said, 1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
