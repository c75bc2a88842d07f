// The launcher's host configuration and the HostOps table: which slots a game gets, every slot
// called offline through the table, and the host-side bodies on real sockets (a loopback HTTP
// stand-in for the public-IP echo, a fresh network namespace with only lo), real settings files
// and a scripted package source for the lobby mod checks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "config/user_settings.h"
#include "host/bios_setup.h"
#include "host/host_ops.h"
#include "host/hostops_services.h"
#include "host/launcher_host.h"
#include "host/startup.h"
#include "lobby/lan_lobby.h"
#include "lobby/lobby_client.h"
#include "lobby/lobby_page_ops.h"
#include "tests/lobby/netns.h"

namespace fs = std::filesystem;

namespace {

// mkdtemp writes the unique name over the six X characters in place, so pattern has to be a
// mutable string and afterwards holds the path of the folder it created.
std::string temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "corvael-hostops-XXXXXX").string();
  return mkdtemp(pattern.data()) ? pattern : "/tmp";
}
// Reads in binary so comparisons see the exact bytes on disk. A file that cannot be opened reads
// as an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The defaults describe native resolution with mods on, so each test spells out only the inputs it
// varies.
LauncherHostConfig build(int players, bool mods = true, int scale = 1, int base = 240, int lines = 0) {
  LauncherHostConfig cfg;
  LauncherHostInputs in;
  in.game_title = "Tollivant";
  in.players = players;
  in.mods_enabled = mods;
  in.internal_scale = scale;
  in.base_height = base;
  in.resolution_lines = lines;
  build_launcher_host_config(&cfg, in);
  return cfg;
}

// These slots stay null even with mods on, and each other slot from 1 to 124 must be filled: 117
// with mods, 102 without. Filling or emptying a slot means updating this set.
const std::set<int> kAbsent = {53, 54, 55, 89, 116, 117, 122};

// 1 and 5 are the player counts just outside the range that gets a table.
TEST(LauncherHostConfig, HostOpsOnlyForTwoToFourPlayersAndModSlotsOnlyWithMods) {
  for (int players : {1, 5}) {
    const LauncherHostConfig cfg = build(players);
    EXPECT_EQ(cfg.host_ops, nullptr) << players;
    EXPECT_EQ(cfg.players_2_to_4, 0) << players;
  }
  LauncherHostConfig cfg = build(2);
  // Compares pointers: the config must refer to the one shared table, not to a copy. The assert
  // also stops the test before the loops read slots through a null table.
  ASSERT_EQ(cfg.host_ops, host_ops());
  for (int n = 1; n <= 124; ++n)
    EXPECT_EQ(host_ops_slot(cfg.host_ops, n) != nullptr, !kAbsent.count(n)) << "slot " << n;
  cfg = build(4, false);
  for (int n = 1; n <= 124; ++n) {
    // The gap between the two ranges, 53 to 55, is already in kAbsent, so no slot is counted under
    // both rules.
    const bool mod_slot = (n >= 46 && n <= 52) || (n >= 56 && n <= 63);
    EXPECT_EQ(host_ops_slot(cfg.host_ops, n) != nullptr, !kAbsent.count(n) && !mod_slot) << "slot " << n;
  }
  // Slots are numbered from 1 to 124. The numbers just outside must give null, so a bad number is
  // told apart from a filled slot.
  EXPECT_EQ(host_ops_slot(cfg.host_ops, 0), nullptr);
  EXPECT_EQ(host_ops_slot(cfg.host_ops, 125), nullptr);
  EXPECT_STREQ(cfg.family_label, "PLAYSTATION");
  EXPECT_EQ(cfg.renderer_count, 2);
  EXPECT_EQ(cfg.texture_filter_values[2], 3);
  EXPECT_NE(std::string(cfg.resolution_note).find("Past 16x on some GPUs"), std::string::npos);
}

// The list has eight fixed choices, with "Match display" at index 7. A ninth is added only when
// the current setting matches none of them. A line count is turned into a scale by rounding up:
// 1000 lines at base 240 is 4.17, so 5x, while 200 lines gives 1x.
TEST(LauncherHostConfig, NinthResolutionChoice) {
  struct Case {
    int scale, base, lines, count;
    const char* ninth;
  } cases[] = {
      {4, 240, 0, 9, "4x (960 lines)"},    // no standard height has scale 4 at 240
      {3, 240, 0, 8, nullptr},             // 720
      {3, 480, 0, 8, nullptr},             // 1080
      {1, 240, 0, 8, nullptr},             // native
      {100, 240, 0, 9, "36x (8640 lines)"},  // capped
      {1, 240, 1000, 9, "5x (1000 lines)"},  // the user's own line count
      {1, 0, 200, 9, "1x (200 lines)"},      // base unknown: 240
  };
  for (const Case& c : cases) {
    const LauncherHostConfig cfg = build(2, true, c.scale, c.base, c.lines);
    // An assert rather than an expect, because the label at index 8 is meaningful only when the
    // count is 9.
    ASSERT_EQ(cfg.resolution_count, c.count) << c.scale << " " << c.base;
    EXPECT_STREQ(cfg.resolution_labels[7], "Match display");
    EXPECT_EQ(cfg.resolution_values[7], -1);
    if (c.ninth) {
      EXPECT_STREQ(cfg.resolution_labels[8], c.ninth);
    }
  }
  // 720 needs scale 2 at 480 lines, 1080 scale 3: the first match wins.
  EXPECT_EQ(current_resolution_lines(0, 3, 480), 1080);
  // With no matching height the result is plain scale times base, 4 x 240. The line above differs:
  // 3 x 480 would be 1440, but the matching standard height wins.
  EXPECT_EQ(current_resolution_lines(0, 4, 240), 960);
}

// The same config is built twice. The bindings pointer must stay null while the inputs name no
// hotkey, and the second build must fill it in over the first result.
TEST(LauncherHostConfig, GameHotkeyAndBiosLabel) {
  LauncherHostConfig cfg;
  LauncherHostInputs in;
  in.players = 2;
  build_launcher_host_config(&cfg, in);
  EXPECT_EQ(cfg.hotkey_pad_bindings, nullptr);
  EXPECT_EQ(cfg.game_hotkey, 0);
  in.hotkey_action = 2;
  in.hotkey_button = 3;
  build_launcher_host_config(&cfg, in);
  ASSERT_NE(cfg.hotkey_pad_bindings, nullptr);
  EXPECT_EQ(cfg.game_hotkey, 3);
  const int32_t expect[4] = {1272, 2040, 1000 + 8, 0};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cfg.hotkey_pad_bindings[i], expect[i]) << i;
  EXPECT_STREQ(describe_bios_choice(),
               "any 512 KB (524288-byte) PlayStation BIOS dump; or no BIOS file at all for the built-in one");

  // The braces zero the struct, so the values checked below can only come from the refresh call,
  // without a build before it.
  LauncherHostConfig menu{};
  refresh_launcher_host_config(&menu);
  EXPECT_EQ(menu.players, 4);
  EXPECT_STREQ(menu.renderer_names[1], "OpenGL");
  EXPECT_EQ(menu.renderer_count, 2);
  EXPECT_EQ(menu.texture_filter_count, 3);
  // Passes by returning: a null config must be accepted.
  refresh_launcher_host_config(nullptr);
}

// ---- every slot through the table, offline -------------------------------------------------------

class HostOpsOffline : public ::testing::Test {
 protected:
  // A fixture object is constructed anew for each test, so each test gets its own folder before
  // SetUp runs.
  std::string dir = temp_dir();
  // The lobby client, the mod source and the table are global and outlive a test, so they are put
  // into a known state here. The config from build is dropped because the call is made for its
  // effect on the shared table: a build with mods off leaves slots 46 to 52 and 56 to 63 null, and
  // calling one of those would crash.
  void SetUp() override {
    lobby_client_reset_all();
    lan_set_lobby_file_path((dir + "/netplay_lan_lobby.txt").c_str());
    hostops_set_public_ip_service("");
    hostops_set_mod_packages(nullptr);
    build(2);
  }
  // Globals that point into the folder are cleared before it is deleted. The identity is forgotten
  // too, because a player name stays in memory even when it could not be saved. The error_code
  // overload keeps a failed removal from throwing.
  void TearDown() override {
    lan_set_lobby_file_path("");
    g_host_settings_path.clear();
    hostops_forget_identity();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Two conventions run through the answers. Queries with nothing to report give 0, null or an empty
// text, while actions that need a room or a connection give -1. Preferences are the exception:
// they can be set offline and have defaults that are not zero.
TEST_F(HostOpsOffline, EverySlotAnswersItsNeutralValue) {
  HostOps* o = host_ops();
  void* u = o->user;
  char buf[64] = "x";
  // Starts at a value no answer would give, so the later check proves that swap_question writes
  // the seat even when there is no question.
  int seat = 9;
  EXPECT_EQ(o->lobby_connected(u), 0);
  EXPECT_EQ(o->network_step(u), 0);
  EXPECT_NE(o->player_name(u), nullptr);
  o->refresh_lobbies(u);
  EXPECT_EQ(o->lobby_count(u), 0);
  LobbyRow row{};
  EXPECT_EQ(o->lobby_row(u, 0, &row), 0);
  EXPECT_EQ(o->public_address(u, buf, sizeof buf), 0) << "no echo service set";
  EXPECT_EQ(o->leave_lobby(u), 0);
  EXPECT_EQ(o->in_lobby(u), 0);
  EXPECT_EQ(o->is_host(u), 0);
  EXPECT_EQ(o->member_count(u), 0);
  LobbyMember member{};
  EXPECT_EQ(o->member_row(u, 0, &member), 0);
  EXPECT_EQ(o->move_seat(u, 1, 1), -1);
  EXPECT_EQ(o->own_ready(u), 0);
  EXPECT_EQ(o->all_ready(u), 0);
  EXPECT_EQ(o->set_ready(u, 1), -1);
  EXPECT_EQ(o->launch_ready(u), 0);
  o->reset_session(u);
  NetplayLaunchSettings launch{};
  EXPECT_EQ(o->launch_from_lobby(u, &launch), 0);
  HostLocalAddressRow addr{};
  // A negative row must be refused like one past the end, whatever addresses this machine has.
  EXPECT_EQ(o->local_address_row(u, -1, &addr), 0);
  EXPECT_EQ(o->launch_status(u), nullptr);
  o->clear_launch_status(u);
  EXPECT_EQ(o->input_delay(u), 3);  // a new room is a rollback room: its delay starts at the floor
  EXPECT_EQ(o->input_prediction(u), 10);
  EXPECT_EQ(o->force_input_relay(u), 0);
  EXPECT_EQ(o->force_turn(u), 0);
  EXPECT_EQ(o->multitap_analog(u), 1);
  EXPECT_EQ(o->seat_count(u), 0);
  EXPECT_EQ(o->connection_active(u), 0);
  EXPECT_EQ(o->own_mod_offer_count(u), 0);
  LobbyNeededMod needed{};
  EXPECT_EQ(o->needed_mod(u, 0, &needed), 0);
  EXPECT_EQ(o->reserved48(u), nullptr);
  EXPECT_EQ(o->reserved49(u), -1);
  o->mod_download_cancel(u);
  EXPECT_EQ(o->mod_download_progress(u), -1);
  EXPECT_EQ(o->mod_transfer_error(u, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  o->republish_mod_plan(u);
  EXPECT_EQ(o->lobby_mod_count(u), 0);
  HostLobbyModInfo mod{};
  EXPECT_EQ(o->lobby_mod(u, 0, &mod), 0);
  EXPECT_EQ(o->lobby_mods_unusable(u), 0);
  // Outside an online room nothing can be fetched from a host.
  EXPECT_EQ(o->mod_download_all(u), -1);
  EXPECT_EQ(o->mod_downloads_allowed(u), 0);
  EXPECT_EQ(o->mod_download_row(u, 0), -1);
  EXPECT_EQ(o->mod_row_progress(u, 0), -1);
  EXPECT_EQ(o->swap_question(u, buf, sizeof buf, &seat), 0);
  EXPECT_EQ(seat, 0);
  EXPECT_EQ(o->swap_state(u), 0);
  o->clear_swap_state(u);
  EXPECT_EQ(o->allow_spectators(u), 0);
  EXPECT_EQ(o->set_allow_spectators(u, 1), 0);
  EXPECT_EQ(o->allow_spectators(u), 1);
  // Put back to 0 before the spectator values of the room are read, so the preference cannot
  // influence them.
  EXPECT_EQ(o->set_allow_spectators(u, 0), 0);
  EXPECT_EQ(o->spectators_allowed(u), 0);
  EXPECT_EQ(o->spectator_limit(u), 0);
  EXPECT_EQ(o->spectator_count(u), 0);
  EXPECT_EQ(o->spectator_relay(u), 0);
  EXPECT_EQ(o->spectator_slot(u, 0), -1);
  EXPECT_EQ(o->guest_memory_card(u), 1);
  EXPECT_EQ(o->send_lobby_chat(u, "hi"), -1);
  EXPECT_EQ(o->lobby_chat_count(u), 0);
  HostChatLine line{};
  EXPECT_EQ(o->lobby_chat_line(u, 0, &line), 0);
  EXPECT_EQ(o->may_change_rules(u), 0);
  EXPECT_EQ(o->online_player_count(u), 0);
  HostOnlinePlayer player{};
  EXPECT_EQ(o->online_player(u, 0, &player), 0);
  EXPECT_EQ(o->send_game_chat(u, "hi"), -1);
  EXPECT_EQ(o->game_chat_count(u), 0);
  EXPECT_EQ(o->game_chat_line(u, 0, &line), 0);
  EXPECT_EQ(o->account_state(u), 0);
  // These text getters must never give null, even when signed out. That differs from launch_status
  // and connection_type_name, where null means there is nothing to show.
  EXPECT_NE(o->account_player_id(u), nullptr);
  EXPECT_NE(o->account_handle(u), nullptr);
  EXPECT_NE(o->account_error(u), nullptr);
  EXPECT_EQ(o->account_flag(u), 1);
  EXPECT_EQ(o->send_report(u, nullptr, 0, "spam", ""), -1);
  EXPECT_EQ(o->set_blocks(u, "a;b"), -1);
  EXPECT_EQ(o->automatch_rulesets(u), 0);
  EXPECT_EQ(o->automatch_ruleset_count(u), 0);
  HostAutomatchRuleset ruleset{};
  EXPECT_EQ(o->automatch_ruleset(u, 0, &ruleset), 0);
  EXPECT_EQ(o->automatch_queue(u, "duel"), -1);
  EXPECT_EQ(o->automatch_state(u), 0);
  EXPECT_EQ(o->automatch_pool(u), 0);
  HostAutomatchOffer offer{};
  EXPECT_EQ(o->automatch_offer(u, &offer), 0);
  EXPECT_EQ(o->automatch_accept(u, 1), -1);
  EXPECT_NE(o->automatch_error(u), nullptr);
  char error[128] = {};
  // An empty JSON object parses but carries no launch data, so it must be refused. Here any
  // non-zero result is a refusal.
  EXPECT_NE(o->accept_launch_record(u, "{}", error, sizeof error), 0);
  EXPECT_EQ(o->host_relays(u), 1);
  EXPECT_EQ(o->host_relay_over_ice(u), 1);
  EXPECT_EQ(o->connection_status(u, buf, sizeof buf), 0);
  EXPECT_EQ(o->set_lobby_mode(u, 2), 0);
  // The slot and the free function must share one value. It is global, so the next line sets it
  // back.
  EXPECT_EQ(hostops_list_scope(), 2);
  EXPECT_EQ(o->set_lobby_mode(u, 0), 0);
  // Out of any room the connection types are the lobby server's; only a room's host chooses.
  ASSERT_EQ(o->connection_type_count(u), 2);
  EXPECT_STREQ(o->connection_type_name(u, 0), "Direct, relayed only if needed");
  EXPECT_STREQ(o->connection_type_name(u, 1), "Always through the relay (TURN)");
  // Index 2 is one past the last type, and null marks the end of the list.
  EXPECT_EQ(o->connection_type_name(u, 2), nullptr);
  EXPECT_EQ(o->connection_type(u), 0);
  // Type 1 exists but is refused because there is no room to host; type 2 is refused in either
  // case. The force_turn check after them shows that a refused choice changed nothing.
  EXPECT_EQ(o->set_connection_type(u, 1), -1);
  EXPECT_EQ(o->set_connection_type(u, 2), -1);
  EXPECT_EQ(o->force_turn(u), 0);
  // Rule setters clamp and the getters read them back.
  EXPECT_EQ(o->set_input_delay(u, 40), 0);
  // 40 is cut to the upper limit of 20, and the prediction of 1 below is raised to its lower limit
  // of 2. The setters still report success, so a caller has to read the value back to learn what
  // was stored.
  EXPECT_EQ(o->input_delay(u), 20);
  EXPECT_EQ(o->set_input_prediction(u, 1), 0);
  EXPECT_EQ(o->input_prediction(u), 2);
  o->set_input_delay(u, 6);
  o->set_input_prediction(u, 10);
}

TEST_F(HostOpsOffline, NameAndUrlAreSavedKeepingTheRestOfTheFile) {
  const fs::path settings = fs::path(dir) / "settings.toml";
  // The comment and the unknown section are there to be preserved, since a save may change only
  // its own keys. The temporary stream closes at the end of the statement, so the text is on disk
  // before the setters read it.
  std::ofstream(settings) << "# mine\n[custom]\nkeep = 1\n\n[netplay]\nplayer_name = \"Old\"\n";
  g_host_settings_path = settings.string();
  HostOps* o = host_ops();
  o->set_player_name(o->user, "Nia");
  EXPECT_STREQ(o->player_name(o->user), "Nia");
  o->set_lobby_url(o->user, "");
  std::string text = read_text(settings);
  EXPECT_NE(text.find("# mine\n[custom]\nkeep = 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("player_name = \"Nia\""), std::string::npos) << text;
  // The file must hold the address that lobby_url() reports after the call, so the saved and the
  // running value agree.
  EXPECT_NE(text.find(std::string("lobby_url = \"") + lobby_url() + "\""), std::string::npos) << text;
  EXPECT_STREQ(o->lobby_url(o->user), lobby_url());
  // Empty names save nothing; a broken file is never rewritten.
  o->set_player_name(o->user, "");
  // The getter falls back to a default name instead of keeping "Nia".
  EXPECT_STREQ(o->player_name(o->user), "Player");
  // The section header has no closing bracket, so the file is not valid TOML and its other content
  // could not be kept. The file must stay byte for byte as it is, while the new name still takes
  // effect in memory.
  std::ofstream(settings) << "[netplay\nbroken";
  o->set_player_name(o->user, "Zed");
  EXPECT_EQ(read_text(settings), "[netplay\nbroken");
  EXPECT_STREQ(o->player_name(o->user), "Zed");
}

// ---- addresses ------------------------------------------------------------------------------------

// Answers one HTTP request on a loopback port with `reply`; keeps the request it read.
struct EchoServer {
  int fd = -1;
  int port = 0;
  std::string request;
  std::thread thread;
  // The port is left at 0, so the system picks a free one and getsockname reads it back. Listening
  // starts before the thread does, so a client can connect even if accept has not been reached
  // yet.
  explicit EchoServer(std::string reply) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 1);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // The reply is captured by value because the parameter is gone once the constructor returns.
    // The thread also uses this object, which therefore has to stay where it is until the thread
    // is joined.
    thread = std::thread([this, reply] {
      // On Linux a receive timeout on a listening socket also limits accept, so wait() ends after
      // about five seconds even if no client connects.
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[1024];
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n > 0) request.assign(buf, (size_t)n);
      // MSG_NOSIGNAL turns a client that has already hung up into an error return instead of a
      // SIGPIPE that would end the test process.
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      // Closing marks the end of the body for replies that carry no Content-Length.
      close(c);
    });
  }
  // The joinable check lets a test wait early and the destructor wait again. The thread writes
  // request, so read it only after this returns.
  void wait() {
    if (thread.joinable()) thread.join();
  }
  // Joins first, because the thread still uses the listening socket.
  ~EchoServer() {
    wait();
    close(fd);
  }
  std::string service() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST(PublicAddress, OnlyADottedQuadFromTheEchoIsTaken) {
  {
    // The body is 14 bytes: two spaces, eleven characters of address and a newline. The
    // surrounding blanks must not reach the result.
    EchoServer echo("HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n  203.0.113.9\n");
    hostops_set_public_ip_service(echo.service().c_str());
    char buf[64] = {};
    EXPECT_EQ(probe_public_ip(nullptr, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "203.0.113.9");
    hostops_set_public_ip_service("");
    echo.wait();
    const std::string& req = echo.request;
    // The whole request is compared, so a changed header or order shows up here. The Host header
    // carries the address without the port.
    EXPECT_EQ(req, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: corvael-netplay/1.0\r\nConnection: close\r\n\r\n");
  }
  {
    // The body is longer than the caller's buffer and has no dots; it must be refused, not cut to
    // fit.
    EchoServer echo("HTTP/1.1 200 OK\r\n\r\n" + std::string(70, '7'));
    hostops_set_public_ip_service(echo.service().c_str());
    char buf[64] = "old";
    EXPECT_EQ(probe_public_ip(nullptr, buf, sizeof buf), 0) << "70 digits are no address";
    hostops_set_public_ip_service("");
  }
  // The body starts after the blank line, and a reply without one is searched whole. An address
  // may sit inside other text, but a longer dotted run is rejected outright: 1.2.3.4.5 does not
  // yield 1.2.3.4. Each part must be at most 255, which rules out 300.1.1.1.
  const struct {
    const char* reply;
    const char* address;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\nyour address is 198.51.100.20, welcome", "198.51.100.20"},
      {"198.51.100.21", "198.51.100.21"},  // no header at all
      {"HTTP/1.1 200 OK\r\n\r\nnothing here", ""},
      {"HTTP/1.1 200 OK\r\n\r\n1.2.3.4.5", ""},
      {"HTTP/1.1 200 OK\r\n\r\n300.1.1.1", ""},
      {"HTTP/1.1 200 OK\r\nX: 9.9.9.9\r\n\r\n...", ""},  // the header is not the body
  };
  for (const auto& c : cases) EXPECT_EQ(public_ip_from_reply(c.reply), c.address) << c.reply;
  // The service is a setting of [netplay].
  const fs::path settings = fs::path(temp_dir()) / "settings.toml";
  UserSettings u;
  u.public_ip_echo_set = true;
  u.public_ip_echo = "echo.example:8080";
  ASSERT_TRUE(write_user_settings(settings, u));
  EXPECT_EQ(read_user_settings(settings).public_ip_echo, "echo.example:8080");
  fs::remove_all(settings.parent_path());
  char buf[8];
  EXPECT_EQ(probe_public_ip(nullptr, buf, 0), 0);
  EXPECT_EQ(probe_public_ip(nullptr, buf, sizeof buf), 0) << "no service set";
}

TEST(LocalAddresses, OnlyLoopbackReadsUnavailable) {
  // The body runs inside the namespace and reports through the stream as text, which is then
  // checked out here.
  const std::string out = lobby_test::run_in_namespace([](FILE* f) {
    char buf[64] = {};
    const int r = hostops_local_addresses(nullptr, buf, sizeof buf);
    HostLocalAddressRow row{};
    std::fprintf(f, "%d %s %d\n", r, buf, hostops_local_address_row(nullptr, 0, &row));
  });
  // Output that begins with SKIP becomes a skipped test with its reason, instead of failing the
  // comparison below.
  if (out.rfind("SKIP", 0) == 0) GTEST_SKIP() << out;
  // Loopback does not count as a local address: the result is 0 and row 0 does not exist, yet the
  // buffer still receives a text to display.
  EXPECT_EQ(out, "0 Unavailable 0\n");
}

// ---- chat and status ----------------------------------------------------------------------------

TEST(GameChat, CleaningRules) {
  // Carriage return and newline each become one space, so a pair leaves two, and other bytes below
  // 32 are dropped. The limit counts kept bytes: in the last row the control byte costs nothing,
  // all 255 y fit, and only the z is cut.
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\r\nb", "a  b"},
      {std::string(300, 'x'), std::string(255, 'x')},
      {"\x01\x02\x1f", ""},
      {"caf\xc3\xa9\x7f", "caf\xc3\xa9\x7f"},  // bytes from 32 up stay
      {std::string("\x01", 1) + std::string(255, 'y') + "z", std::string(255, 'y')},  // 255 kept, not read
  };
  for (const auto& c : cases) {
    // Room for the 255 bytes that can be kept and the terminator.
    char out[256];
    EXPECT_EQ(hostops_clean_game_chat(c.in.c_str(), out), c.out.size());
    EXPECT_EQ(std::string(out), c.out);
  }
}

// Role 1 gives the host's texts and role 2 the guest's. For links, state 4 reads as connected, 5
// as failed and 2 as connecting. Seats are stored from 0 and shown from 1.
TEST(ConnectionStatus, SeatLinesAndHostPath) {
  KnetLinkSummary links{};
  links.role = 1;
  links.count = 8;
  for (int i = 0; i < 8; ++i) {
    links.seats[i].seat = i;
    links.seats[i].state = i == 0 ? 4 : (i == 1 ? 5 : 2);
  }
  std::snprintf(links.seats[0].path_kind, sizeof links.seats[0].path_kind, "direct");
  links.connected = 1;
  char buf[2048];
  ASSERT_EQ(connection_status_from(&links, nullptr, buf, sizeof buf), 1);
  std::string text = buf;
  int seats = 0;
  // The search is case-sensitive, so "every seat" in the closing sentence is not counted.
  for (size_t at = text.find("Seat "); at != std::string::npos; at = text.find("Seat ", at + 1)) ++seats;
  EXPECT_EQ(seats, 8) << text;
  EXPECT_EQ(text.rfind("Seat 1: connected (direct)\nSeat 2: failed\nSeat 3: connecting\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nPlay starts once every seat is connected."), std::string::npos) << text;
  // A short buffer holds whole lines only.
  char small[40];
  // The first line takes 26 characters. A newline and "Seat 2: failed" would make 41, more than
  // the 39 that fit beside the terminator, so the second line is left out whole. The call still
  // reports success.
  ASSERT_EQ(connection_status_from(&links, nullptr, small, sizeof small), 1);
  EXPECT_STREQ(small, "Seat 1: connected (direct)");

  links.count = 0;
  connection_status_from(&links, nullptr, buf, sizeof buf);
  EXPECT_STREQ(buf, "Waiting for guests to connect through you...");
  links.role = 2;
  // For a guest the single entry is the link to the host, so the text speaks of the host instead
  // of a seat number.
  links.count = 1;
  links.seats[0].state = 5;
  connection_status_from(&links, nullptr, buf, sizeof buf);
  EXPECT_STREQ(buf, "Connection to the host failed. Check that your firewall allows the game, then rejoin.");

  lobby_client_reset_all();
  KnetHostPathSummary path{};
  path.role = 1;
  path.port = 7777;
  EXPECT_EQ(connection_status_from(nullptr, &path, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "You carry the match. Opening UDP port 7777 (starting)...");
  // This flag moves the text from the opening stage to the public address and the way the port was
  // opened.
  path.endpoint_open = 1;
  std::snprintf(path.public_address, sizeof path.public_address, "203.0.113.9:7777");
  std::snprintf(path.description, sizeof path.description, "UPnP");
  connection_status_from(nullptr, &path, buf, sizeof buf);
  EXPECT_STREQ(buf, "You carry the match at 203.0.113.9:7777 (UPnP). Guests who can reach you: 0 of 0.");
  // The struct is reused, so the host's fields are still filled in; the guest's text must draw on
  // host_address and path_kind instead.
  path.role = 2;
  std::snprintf(path.path_kind, sizeof path.path_kind, "fail");
  std::snprintf(path.host_address, sizeof path.host_address, "203.0.113.9:7777");
  connection_status_from(nullptr, &path, buf, sizeof buf);
  EXPECT_STREQ(buf,
               "The host's port did not answer (203.0.113.9:7777): the lobby server will relay this match. Retrying.");
  // With neither source there is no status, and the previous text must be cleared from the buffer.
  EXPECT_EQ(connection_status_from(nullptr, nullptr, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
}

// ---- lobby mods ---------------------------------------------------------------------------------

struct FakePackages {
  // The members are static so that they convert to the plain function pointers a HostModPackages
  // holds. Package 0 is usable and package 1 has a problem.
  static int count() { return 2; }
  static int record(int n, HostModPackage* out) {
    *out = HostModPackage{};
    std::snprintf(out->id, sizeof out->id, n == 0 ? "widescreen" : "hud");
    std::snprintf(out->version, sizeof out->version, n == 0 ? "1.2" : "2.0");
    std::snprintf(out->name, sizeof out->name, n == 0 ? "Wide" : "HUD");
    if (n == 1) out->has_problem = 1;
    return 1;
  }
  // Two versions and one make the three entries expected in the offer below.
  static int version_count(int n) { return n == 0 ? 2 : 1; }
  static int version(int n, int k, char* buf, size_t size, int* optional) {
    *optional = 0;
    // Entry 0 repeats the version that record reports; 1.1 can be found only through this list.
    std::snprintf(buf, size, "%s", n == 0 ? (k == 0 ? "1.2" : "1.1") : "2.0");
    return 1;
  }
};

TEST(LobbyMods, ChecksAgainstTheInstalledPackages) {
  // Without the two version callbacks only the version in the package record counts, so 1.1 is a
  // mismatch here and accepted with the listed source.
  const HostModPackages plain = {FakePackages::count, FakePackages::record, nullptr, nullptr};
  const HostModPackages listed = {FakePackages::count, FakePackages::record, FakePackages::version_count,
                                  FakePackages::version};
  const struct {
    const HostModPackages* source;
    const char *id, *version;
    int usable;
    const char* reason;
  } cases[] = {
      {&plain, "widescreen", "1.2", 1, ""},
      {&plain, "widescreen", "", 1, ""},
      {&plain, "widescreen", "1.1", 0, "version mismatch"},
      {&listed, "widescreen", "1.1", 1, ""},
      {&listed, "widescreen", "0.9", 0, "version mismatch"},
      {&plain, "hud", "2.0", 0, "does not match your game image"},
      {&plain, "music", "1.0", 0, "not installed"},
      {nullptr, "widescreen", "1.2", 0, "not installed"},
      {&plain, "", "1.2", 0, ""},
  };
  for (const auto& c : cases) {
    hostops_set_mod_packages(c.source);
    LobbyModEntry e{};
    std::snprintf(e.id, sizeof e.id, "%s", c.id);
    std::snprintf(e.ver, sizeof e.ver, "%s", c.version);
    // Starts with leftover text, so a usable mod has to clear the reason, not just leave it alone.
    char reason[96] = "stale";
    EXPECT_EQ(check_lobby_mod(&e, reason, sizeof reason), c.usable) << c.id << " " << c.version;
    EXPECT_STREQ(reason, c.reason) << c.id << " " << c.version;
  }
  // The offer: one entry per listed version, else one per package.
  lobby_client_reset_all();
  hostops_set_mod_packages(&listed);
  publish_lobby_mod_offer();
  ASSERT_EQ(lobby_mod_offer().count, 3);
  // Versions follow their package in list order: widescreen 1.2, widescreen 1.1, hud 2.0. The hud
  // package is offered even though it has a problem.
  EXPECT_STREQ(lobby_mod_offer().mods[1].ver, "1.1");
  hostops_set_mod_packages(&plain);
  publish_lobby_mod_offer();
  EXPECT_EQ(lobby_mod_offer().count, 2);
  // Both sources are locals of this test, so the global source is unset before it returns.
  // Publishing again must replace the old offer with an empty one.
  hostops_set_mod_packages(nullptr);
  publish_lobby_mod_offer();
  EXPECT_EQ(lobby_mod_offer().count, 0);
}

}  // namespace
