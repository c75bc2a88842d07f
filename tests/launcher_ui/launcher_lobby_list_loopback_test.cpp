// The Netplay page against the project's lobby server on loopback: this process draws the page
// in headless frames over the program's own HostOps and steps the server; a child process is a
// second player who hosts a lobby and talks in the server chat. Every loop has a time cap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "../launcher/launcher_fixture.h"
#include "headless_frames.h"
#include "host/host_ops.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_lobby_list.h"
#include "launcher_ui/launcher_moderation.h"
#include "lobby/lobby_client.h"
#include "lobby/lobby_internal.h"
#include "net/knet_socket.h"
#include "netplay_fixture.h"
#include "support/test_support.h"
#include "tools/lobbyd/lobbyd.h"

namespace {

// The second player: connects through the program's HostOps, hosts "Bob's Lobby", says "hi all"
// once the first player is listed, and reports when the first player's "hello" arrives.
void second_player(int out, const std::string& url) {
  auto say = [out](const char* text) { (void)!write(out, text, std::strlen(text)); };
  lobby_client_reset_all();
  HostOps* h = host_ops();
  h->set_player_name(h->user, "Bob");
  h->set_lobby_url(h->user, url.c_str());
  h->lobby_connect(h->user);
  const uint64_t end = knet_now_ms() + 40000;
  bool created = false, greeted = false;
  uint64_t next_list = 0;
  while (knet_now_ms() < end) {
    h->network_step(h->user);
    if (!h->lobby_connected(h->user)) {
      knet_sleep_us(2000);
      continue;
    }
    if (!created) {
      LobbyMatchCaps caps{};
      lobby_caps_defaults(&caps);
      caps.present = 1;
      created = lobby_send_create("Bob's Lobby", nullptr, nullptr, "", "127.0.0.1:7000", &caps) == 0;
    }
    if (knet_now_ms() >= next_list) {
      lobby_refresh_list();
      next_list = knet_now_ms() + 200;
    }
    if (!greeted && h->online_player_count(h->user) >= 2) greeted = h->send_game_chat(h->user, "hi all") == 0;
    for (int i = 0; i < h->game_chat_count(h->user); ++i) {
      HostChatLine l{};
      if (h->game_chat_line(h->user, i, &l) && !std::strcmp(l.text, "hello") && !std::strcmp(l.sender, "Ann")) {
        say(l.message_id[0] ? "B heard hello\n" : "B heard hello without the server's message id\n");
        return;
      }
    }
    knet_sleep_us(2000);
  }
  say("B gave up\n");
}

TEST(LobbyListLoopback, AnotherPlayersLobbyAndChatReachThePageAndItsHelloReachesThem) {
  launcher_test::Cwd cwd;
  read_moderation_list(cwd.at("").c_str());
  LobbydConfig cfg;
  cfg.port = 0;
  Lobbyd server(cfg);
  ASSERT_TRUE(server.start());
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
  // The host's game identity and its full HostOps table, as the program's start-up makes them,
  // before the second player's process is forked off.
  LauncherHostConfig host_cfg = launcher_test::host_config();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    second_player(fds[1], url);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  close(fds[1]);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string heard;

  lobby_client_reset_all();
  HostOps* h = host_ops();
  h->set_lobby_url(h->user, url.c_str());
  auto m = launcher_test::model_of(host_cfg);
  m->lobby_enabled = 1;
  m->hostops = h;
  m->page = 3;
  netplay_fixture::verified_disc(m.get());
  netplay_fixture::named_player(m.get(), "Ann");
  ImGuiContext* ctx = headless_frames::create_context();
  launcher_item_hook = headless_frames::on_item;
  LauncherTheme theme{};
  headless_frames::Frames f;
  f.width = 1200;
  f.height = 700;
  const auto draw = [&] { draw_lobby_list(m.get(), theme); };

  bool sent = false, seen_all = false;
  uint64_t next_list = 0;
  const uint64_t end = knet_now_ms() + 45000;
  while (knet_now_ms() < end && heard.find("B ") == std::string::npos) {
    f.frame(draw);
    server.step(1);
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) heard.append(buf, (size_t)n);
    if (h->lobby_connected(h->user) && knet_now_ms() >= next_list) {
      h->refresh_lobbies(h->user);  // as the footer's Refresh does
      next_list = knet_now_ms() + 200;
    }
    if (!sent && f.has("Bob's Lobby") && f.has("Hosting") && f.has("(you)") && f.has("chat:hi all")) {
      seen_all = true;
      std::snprintf(m->net.server_chat_input, sizeof m->net.server_chat_input, "  hello ");
      f.click("Send", draw);
      sent = true;
      EXPECT_STREQ(m->net.server_chat_input, "") << m->net.status;
    }
  }
  // Both sides of the chat show the line once the server relayed it.
  for (int i = 0; i < 50 && !f.has("chat:hello"); ++i) {
    server.step(1);
    f.frame(draw);
  }
  const bool own_line = f.has("chat:hello");
  launcher_item_hook = nullptr;
  ImGui::DestroyContext(ctx);
  if (heard.find("B ") == std::string::npos) kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(fds[0]);
  lobby_client_reset_all();
  lobby_connect_wait();

  EXPECT_TRUE(seen_all) << "the page never showed Bob's lobby, Bob hosting, the player and the chat line";
  EXPECT_EQ(heard, "B heard hello\n");
  EXPECT_TRUE(own_line) << "the player's own line comes back from the server";
}

}  // namespace
