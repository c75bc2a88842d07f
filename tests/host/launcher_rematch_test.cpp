// Back in the room after a match, as two players meet it: the real program (its test copy) twice,
// each in a private Xvfb with a data folder of its own, against corvael-lobbyd on 127.0.0.1. The
// host opens a room, the guest joins, the host presses PLAY; then the match ends and whoever did
// not quit is on the launcher's room page again, the room and its members kept, and a second PLAY
// plays a second match. The ends: the host leaves through the in-game menu (F10, System, "Return
// to launcher", through xdotool), and the guest closes its window (the survivor alone in the room).
// A host that closes its window takes the room with it: the guest then ends with status 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tests/host/x11_close_request.h"
#include "tests/debug/debug_client.h"
#include "tests/netplay/lobby_room.h"

namespace fs = std::filesystem;

namespace {

using netplay_lobby::Lobbyd;
using netplay_lobby::tail;
using netplay_test::now_ms;

bool on_path(const char* tool) { return std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) == 0; }

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One player's program: its data folder, its output as it comes, the checksum lines of each
// match's test trace (by tick, one map per "psx_netplay: started" line), its exit status.
struct Player {
  corvael_test::TempDir dir;
  pid_t pid = -1;
  size_t read_at = 0;
  std::string output;
  std::vector<std::map<uint32_t, std::string>> matches;
  int status = -2;  // the exit status once it ended (-1: killed by a signal)
  uint16_t debug_port = 0;  // the debug server's port when game.toml turns it on (0: off)

  // `script` runs on the first launcher window, `again` on the launcher shown after a match.
  void start(const std::string& name, const std::string& lobby_url, const std::string& script, const std::string& again) {
    const std::string argv0 = dir.file("corvael");
    fs::create_symlink(corvael_test::build_dir() + "/corvael_automated", argv0);
    fs::create_directory_symlink(corvael_test::build_dir() + "/bios", dir.file("bios"));
    fs::create_directories(dir.file("project/tools"));
    corvael_test::write_file(dir.file("project/corvael.sh"), "");
    corvael_test::write_file(dir.file("project/tools/corvael_cli.py"), "");
    corvael_test::write_file(dir.file("settings.toml"),
                             "[netplay]\nplayer_name = \"" + name + "\"\nlobby_url = \"" + lobby_url + "\"\n");
    // The demo as a two-player game: its rooms seat two.
    corvael_test::write_file(dir.file("game.toml"),
                             std::string("[game]\nname = \"demo\"\nexe = \"demo.exe\"\nload_address = \"0x80010000\"\n"
                                         "entry_pc = \"0x80010000\"\ntext_size = \"0x1000\"\nplayers = 2\n\n"
                                         "[recompiler]\nseeds = \"seeds.txt\"\n") +
                                 (debug_port ? "\n[runtime]\ndebug_port = " + std::to_string(debug_port) + "\n" : ""));
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      if (chdir(dir.path().c_str()) != 0 || !std::freopen(dir.file("out.txt").c_str(), "w", stdout)) _exit(99);
      dup2(fileno(stdout), 2);
      setenv("SDL_VIDEO_DRIVER", "x11", 1);
      setenv("SDL_AUDIO_DRIVER", "dummy", 1);
      setenv("PSX_VSYNC", "0", 1);
      setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
      setenv("QDV_FORCE_USABLE_BOUNDS", "2000x2000", 1);
      setenv("QDV_SCRIPT", script.c_str(), 1);
      setenv("QDV_SCRIPT_AGAIN", again.c_str(), 1);
      setenv("PSX_NET_TEST_TRACE", "1", 1);
      setenv("PSX_NET_TEST_PADS", "7", 1);
      setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
      unsetenv("TAMSEL_NETPLAY_LAUNCH");
      setenv("TOLLIVANTTAMSEL_PROJECT_ROOT", dir.file("project").c_str(), 1);
      const std::string shell = "printf '%s' \"$DISPLAY\" > display.txt; exec \"$@\"";
      std::vector<std::string> words = {CORVAEL_XVFB_RUN, "-s", "-screen 0 1280x1024x24", "/bin/sh", "-c", shell,
                                        "sh", argv0, "--bios", corvael_test::build_dir() + "/bios/corvael-boot.bin",
                                        "--disc", corvael_test::build_dir() + "/disc/corvael-demo.cue", "--game",
                                        dir.file("game.toml")};
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execv(CORVAEL_XVFB_RUN, argv.data());
      _exit(98);
    }
  }
  void read_some() {
    const std::string text = corvael_test::read_text(dir.file("out.txt"));
    size_t nl;
    while (text.size() > read_at && (nl = text.find('\n', read_at)) != std::string::npos) {
      const std::string line = text.substr(read_at, nl - read_at);
      read_at = nl + 1;
      output += line + "\n";
      if (line.rfind("psx_netplay: started ", 0) == 0) matches.emplace_back();
      unsigned sim = 0;
      char rest[128];
      if (!matches.empty() && std::sscanf(line.c_str(), "corvael: netplay test sim=%u %127[^\n]", &sim, rest) == 2)
        matches.back()[sim] = rest;
    }
    if (status == -2 && pid > 0) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
  }
  bool has(const std::string& text) const { return output.find(text) != std::string::npos; }
  size_t count(const std::string& text) const { return count_of(output, text); }
  uint32_t last_sim(size_t match) const {
    return match < matches.size() && !matches[match].empty() ? matches[match].rbegin()->first : 0;
  }
  bool running() const { return status == -2; }
  std::string display() const { return corvael_test::read_text(dir.file("display.txt")); }
  int close_window() { return x11_close_request::close_windows(display()); }
  // F10, then System -> "Return to launcher", accepted twice as the menu asks, on the game window.
  bool leave_through_menu() const {
    const std::string keys = "for k in F10 Down Down Return Down Down Return Return; do xdotool key \"$k\"; sleep 0.7; done";
    const std::string cmd = "DISPLAY='" + display() +
                            "' sh -c 'w=$(timeout 60 xdotool search --sync --onlyvisible --name \"\" | tail -n1); "
                            "[ -n \"$w\" ] && timeout 30 xdotool windowfocus --sync \"$w\" && sleep 1 && " + keys +
                            "' > /dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  ~Player() {
    if (pid > 0 && status == -2) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (const char* d = std::getenv("E2E_DUMP_DIR"))
      corvael_test::write_file(std::string(d) + "/rematch-" + std::to_string(pid) + ".log",
                               corvael_test::read_text(dir.file("out.txt")));
  }
};

bool wait_until(const std::vector<Player*>& all, uint64_t bound_ms, const std::function<bool(Player&)>& done) {
  for (const uint64_t t0 = now_ms();; usleep(50000)) {
    bool every = true;
    for (Player* p : all) {
      p->read_some();
      every = every && done(*p);
    }
    if (every) return true;
    if (now_ms() - t0 > bound_ms) return false;
  }
}

// The host's way to a room with the Host Lobby dialog's default fields and PLAY once the guest is
// ready and its link timed; shown again after a match, PLAY again once the guest is back.
const char* const kHostScript =
    "wait:3;press:NETPLAY;press:Online Netplay;press:Host Lobby;wait:10;press:Create Lobby;await:Leave Lobby;"
    "await:status:P2:Connected;await:latency:*;press:PLAY;wait:100000000";
const char* const kHostAgain = "await:Leave Lobby;await:status:P2:Connected;await:latency:*;press:PLAY;wait:100000000";
// The host alone in its room after the match: it stays there.
const char* const kHostStays = "await:Leave Lobby;wait:100000000";
const char* const kGuestScript =
    "wait:3;press:NETPLAY;press:Online Netplay;press:Join;await:waiting for host;wait:100000000";
const char* const kGuestAgain = "await:waiting for host;wait:100000000";

const char* const kBack = "corvael: back in the room after the match";

class LauncherRematch : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef CORVAEL_SANITIZED
    GTEST_SKIP() << "needs the program at full speed";
#endif
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb not installed (package xvfb)";
    ASSERT_TRUE(server.start()) << "corvael-lobbyd did not come up";
  }
  // The host's room, the guest in it, and the first match playing on both up to `ticks`.
  void play_first(Player& host, Player& guest, const char* host_again, uint32_t ticks) {
    host.start("Ann", server.url(), kHostScript, host_again);
    ASSERT_TRUE(wait_until({&host}, 120000, [](Player& p) { return p.has("advertised host_endpoint=") || !p.running(); }))
        << tail(host.output);
    ASSERT_TRUE(host.running()) << tail(host.output);
    guest.start("Bob", server.url(), kGuestScript, kGuestAgain);
    ASSERT_TRUE(wait_until({&host, &guest}, 480000,
                           [&](Player& p) { return !p.running() || p.last_sim(0) >= ticks; }))
        << tail(host.output) << tail(guest.output);
    for (Player* p : {&host, &guest}) ASSERT_TRUE(p->running()) << tail(p->output);
  }
  void host_leaves_and_both_play_again(bool debug_server);
  Lobbyd server;
};

// Both traces of one match agree on every tick both traced, a trace interval short of the end.
void expect_equal_checksums(const Player& h, const Player& g, size_t match) {
  ASSERT_LT(match, h.matches.size());
  ASSERT_LT(match, g.matches.size());
  const uint32_t both = std::min(h.last_sim(match), g.last_sim(match));
  const uint32_t until = both > 64 ? both - 64 : 0;
  size_t compared = 0;
  for (const auto& [sim, sums] : h.matches[match]) {
    if (sim > until || !g.matches[match].count(sim)) continue;
    EXPECT_EQ(sums, g.matches[match].at(sim)) << "match " << match << " sim " << sim;
    ++compared;
  }
  EXPECT_GE(compared, size_t(until / 64)) << "ticks traced on both sides";
}

void expect_no_abort(const Player& p) {
  EXPECT_FALSE(p.has("terminate called")) << tail(p.output);
  EXPECT_NE(p.status, 134) << tail(p.output);
  EXPECT_NE(p.status, -1) << tail(p.output);
}

// The host leaves the match through its in-game menu: both are back in the room, the guest ready
// again, and the host's second PLAY plays a second match that stays in sync. Closing the host's
// window then ends both: the guest's room went with its host. With the debug server on, it stops
// with the first match and answers again in the second.
TEST_F(LauncherRematch, HostLeavesThroughTheMenuAndBothPlayAgain) {
  if (!on_path("xdotool")) GTEST_SKIP() << "xdotool not installed (package xdotool)";
  for (const bool debug_server : {false, true}) {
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
  play_first(host, guest, kHostAgain, 512);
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
  }
  EXPECT_TRUE(host.has("corvael: netplay ended (menu_to_frontend) \xE2\x80\x94 returning to lobby")) << tail(host.output);
  EXPECT_TRUE(guest.has("corvael: netplay ended (netplay_peer_disconnect) \xE2\x80\x94 returning to lobby"))
      << tail(guest.output);
  // The launcher shown again is the room's page (its script found the room's items), the room the
  // same: the second start is the same room's.
  EXPECT_EQ(host.count("[dbg] seen Leave Lobby"), 2u) << tail(host.output);
  EXPECT_EQ(guest.count("[dbg] seen waiting for host"), 2u) << tail(guest.output);
  EXPECT_EQ(host.count("[dbg] press PLAY"), 2u) << tail(host.output);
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

// The guest closes its window: it ends (status 0) and the host is back in its room, alone, the
// launcher up until its player closes it (status 0 again).
TEST_F(LauncherRematch, TheSurvivorOfAClosedWindowIsBackInTheRoom) {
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

}  // namespace
