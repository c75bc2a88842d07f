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
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tests/host/own_mod.h"
#include "tests/host/x11_close_request.h"
#include "tests/netplay/nat_net.h"

namespace fs = std::filesystem;

namespace {

using namespace nat_test;

std::string tail(const std::string& s) { return s.substr(s.size() > 6000 ? s.size() - 6000 : 0); }

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One launcher window in a player's namespace: xvfb_run.sh starts its Xvfb there too (an X
// server's abstract socket belongs to the namespace it was made in), so whatever speaks to that
// X server runs in the namespace as well. The checksum lines of each match's test trace are kept
// by tick, one map per "psx_netplay: started" line.
struct NsWindow {
  corvael_test::TempDir dir;
  std::string ns;
  pid_t pid = -1;
  size_t read_at = 0;
  std::string output;
  std::vector<std::map<uint32_t, std::string>> matches;
  int status = -2;  // the exit status once it ended (-1: killed by a signal)

  // `script` runs on the first launcher window, `again` on the launcher shown after a match.
  void start(const std::string& in_ns, const std::string& name, const std::string& lobby_url, const std::string& script,
             const std::string& again) {
    ns = in_ns;
    const std::string argv0 = dir.file("corvael");
    fs::create_symlink(corvael_test::build_dir() + "/corvael_automated", argv0);
    fs::create_directory_symlink(corvael_test::build_dir() + "/bios", dir.file("bios"));
    fs::create_directories(dir.file("project/tools"));
    corvael_test::write_file(dir.file("project/corvael.sh"), "");
    corvael_test::write_file(dir.file("project/tools/corvael_cli.py"), "");
    corvael_test::write_file(dir.file("settings.toml"),
                             "[netplay]\nplayer_name = \"" + name + "\"\nlobby_url = \"" + lobby_url + "\"\n");
    corvael_test::write_file(dir.file("game.toml"),
                             "[game]\nname = \"demo\"\nexe = \"demo.exe\"\nload_address = \"0x80010000\"\n"
                             "entry_pc = \"0x80010000\"\ntext_size = \"0x1000\"\nplayers = 2\n\n"
                             "[recompiler]\nseeds = \"seeds.txt\"\n");
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      if (chdir(dir.path().c_str()) != 0 || !std::freopen(dir.file("out.txt").c_str(), "w", stdout)) _exit(99);
      dup2(fileno(stdout), 2);
      if (!enter_ns()) _exit(97);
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
      // The wrapper's display is written down first, for the keys and the close request.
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
  bool enter_ns() const {
    const int n = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    return n >= 0 && setns(n, CLONE_NEWNET) == 0;
  }
  // `work`'s result (0..255) from a child in the window's namespace; -1 when it could not run.
  int in_ns(const std::function<int()>& work) const {
    const pid_t child = fork();
    if (child == 0) _exit(enter_ns() ? work() & 0xFF : 255);
    int st = 0;
    if (child < 0 || waitpid(child, &st, 0) != child || !WIFEXITED(st) || WEXITSTATUS(st) == 255) return -1;
    return WEXITSTATUS(st);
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
  uint32_t last_sim(size_t match = 0) const {
    return match < matches.size() && !matches[match].empty() ? matches[match].rbegin()->first : 0;
  }
  bool running() const { return status == -2; }
  std::string display() const { return corvael_test::read_text(dir.file("display.txt")); }
  // The window manager's close request to the program's windows: the close requests sent.
  int close_window() const {
    const std::string d = display();
    return in_ns([&] { return std::max(0, x11_close_request::close_windows(d)); });
  }
  // F10, then System -> "Return to launcher", accepted twice as the menu asks, on the game window.
  bool leave_through_menu() const {
    const std::string keys = "for k in F10 Down Down Return Down Down Return Return; do xdotool key \"$k\"; sleep 0.7; done";
    const std::string cmd = "DISPLAY='" + display() +
                            "' sh -c 'w=$(timeout 60 xdotool search --sync --onlyvisible --name \"\" | tail -n1); "
                            "[ -n \"$w\" ] && timeout 30 xdotool windowfocus --sync \"$w\" && sleep 1 && " + keys +
                            "' > /dev/null 2>&1";
    return in_ns([&] { return std::system(cmd.c_str()) == 0 ? 0 : 1; }) == 0;
  }
  ~NsWindow() {
    if (pid > 0 && status == -2) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (const char* d = std::getenv("E2E_DUMP_DIR"))
      corvael_test::write_file(std::string(d) + "/nat-window-" + std::to_string(pid) + ".log",
                               corvael_test::read_text(dir.file("out.txt")));
  }
};

bool wait_until(const std::vector<NsWindow*>& all, uint64_t bound_ms, const std::function<bool(NsWindow&)>& done) {
  for (const uint64_t t0 = clock_ms();; usleep(50000)) {
    bool every = true;
    for (NsWindow* w : all) {
      w->read_some();
      every = every && done(*w);
    }
    if (every) return true;
    if (clock_ms() - t0 > bound_ms) return false;
  }
}

// The host's way: Host Lobby with the dialog's defaults, Create Lobby, the connection type when
// one is named (before the guest comes), and PLAY once the guest's row shows the latency of the
// room's link to it and that the link goes through the relay; shown again after a match, PLAY
// again the same way once the guest is back.
const char* const kHostPlays =
    "await:status:P2:Connected;await:latency:*;await:connection:P2:relayed;press:PLAY;wait:100000000";
std::string host_script(const char* connection_type) {
  std::string s = "wait:3;press:NETPLAY;press:Online Netplay;press:Host Lobby;wait:10;press:Create Lobby;"
                  "await:Leave Lobby;";
  if (connection_type)
    s += std::string("press:Settings;wait:10;press:Connection type;wait:5;press:") + connection_type +
         ";wait:5;await:connection type:" + connection_type + ";press:Close;wait:5;";
  return s + kHostPlays;
}
const std::string kHostAgain = std::string("await:Leave Lobby;") + kHostPlays;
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
};

// Both traces of one match agree on every tick both traced, a trace interval short of the end
// (the last traced ticks may still be predicted ones a rollback would play again).
void expect_equal_checksums(const NsWindow& h, const NsWindow& g, size_t match) {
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
  EXPECT_GE(compared, size_t(until / 64)) << "match " << match << ": ticks traced on both sides";
}

// Each match goes over the links the room built (the host's hub, the guest's link to it), and no
// direct path gets through these routers: both ends of the link name the relay, once a match.
void expect_relayed_matches(const NsWindow& host, const NsWindow& guest, size_t matches) {
  EXPECT_EQ(host.count("psx_netplay: started transport=ice_hub slot=0 "), matches) << tail(host.output);
  EXPECT_EQ(guest.count("psx_netplay: started transport=ice slot=1 "), matches) << tail(guest.output);
  for (const NsWindow* w : {&host, &guest}) {
    EXPECT_EQ(w->count("psx_netplay: started "), matches) << tail(w->output);
    EXPECT_EQ(w->count("corvael: netplay path=relay (through the TURN relay)"), matches) << tail(w->output);
  }
}

TEST_F(LauncherNat, TwoWindowsBehindRoutersPlayOverTheRoomsRelayedLinks) {
  if (!have("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool not installed (package xdotool)";
  const NatCase cases[] = {
      {"the room's default connection, a guest's own mod, a rematch", nullptr, 3000, true},
      {"always through the relay", "Always through the relay (TURN)", 1024, false},
  };
  for (const NatCase& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t log_from = corvael_test::read_text(alloc_log()).size();
    NsWindow host, guest;
    const std::string own = c.mod_and_rematch ? own_mod::select_demo_colours(guest.dir.path()) : "";
    if (c.mod_and_rematch) {
      ASSERT_NE(own.find("demo-colours"), std::string::npos) << own;
    }
    host.start(net.pa, "Ann", url(), host_script(c.connection_type), kHostAgain);
    // The guest comes once the room is up (and has its connection type).
    const std::string ready = c.connection_type ? std::string("[dbg] press Close") : "[dbg] seen Leave Lobby";
    ASSERT_TRUE(wait_until({&host}, 180000, [&](NsWindow& w) { return w.has(ready) || !w.running(); }))
        << tail(host.output);
    ASSERT_TRUE(host.running()) << tail(host.output);
    guest.start(net.pb, "Bob", url(), kGuestScript, kGuestAgain);
    const bool played = wait_until({&host, &guest}, 480000,
                                   [&](NsWindow& w) { return !w.running() || w.last_sim(0) >= c.ticks; });
    ASSERT_TRUE(played) << tail(host.output) << tail(guest.output);
    for (NsWindow* w : {&host, &guest}) ASSERT_TRUE(w->running()) << tail(w->output);
    EXPECT_TRUE(host.has("[dbg] seen latency:")) << tail(host.output);
    EXPECT_TRUE(host.has("[dbg] seen connection:P2:relayed")) << tail(host.output);
    expect_relayed_matches(host, guest, 1);
    expect_equal_checksums(host, guest, 0);
    if (c.mod_and_rematch) {
      // Back in the room: the host's menu ends the match, both see the room's page again (the
      // host's second script found its items, the guest's its wait), and the second PLAY plays
      // over the room's links through the relay again.
      EXPECT_TRUE(host.leave_through_menu()) << "the game window for the menu keys";
      ASSERT_TRUE(wait_until({&host, &guest}, 300000, [](NsWindow& w) {
        return !w.running() || (w.matches.size() >= 2 && w.last_sim(1) >= 1024);
      })) << tail(host.output) << tail(guest.output);
      for (NsWindow* w : {&host, &guest}) {
        ASSERT_TRUE(w->running()) << tail(w->output);
        EXPECT_EQ(w->count(kBack), 1u) << tail(w->output);
      }
      EXPECT_TRUE(host.has("corvael: netplay ended (menu_to_frontend) \xE2\x80\x94 returning to lobby"))
          << tail(host.output);
      EXPECT_TRUE(guest.has("corvael: netplay ended (netplay_peer_disconnect) \xE2\x80\x94 returning to lobby"))
          << tail(guest.output);
      EXPECT_EQ(host.count("[dbg] seen Leave Lobby"), 2u) << tail(host.output);
      EXPECT_EQ(host.count("[dbg] seen connection:P2:relayed"), 2u) << tail(host.output);
      EXPECT_EQ(host.count("[dbg] press PLAY"), 2u) << tail(host.output);
      EXPECT_EQ(guest.count("[dbg] seen waiting for host"), 2u) << tail(guest.output);
      expect_relayed_matches(host, guest, 2);
      expect_equal_checksums(host, guest, 1);

      // The host closes its window: the room goes with it, and both end.
      EXPECT_GE(host.close_window(), 1);
      ASSERT_TRUE(wait_until({&host, &guest}, 90000, [](NsWindow& w) { return !w.running(); }))
          << tail(host.output) << tail(guest.output);
      EXPECT_EQ(host.status, 0) << tail(host.output);
      EXPECT_EQ(guest.status, 0) << tail(guest.output);
      EXPECT_TRUE(guest.has("corvael: the room is gone (its host left); no rematch")) << tail(guest.output);
      for (NsWindow* w : {&host, &guest}) EXPECT_FALSE(w->has("terminate called")) << tail(w->output);
      // Each vanilla match switched the guest's mod off (the second after the first's end gave the
      // player's selection back), neither ran it, and the player's own selection is kept.
      EXPECT_EQ(guest.count("corvael: mods cleared for netplay (vanilla session)"), 2u) << tail(guest.output);
      EXPECT_FALSE(guest.has("corvael: applied mod plan")) << tail(guest.output);
      EXPECT_EQ(corvael_test::read_text(guest.dir.file("mods/state.toml")), own);
    }
    for (NsWindow* w : {&host, &guest}) EXPECT_EQ(w->output.find("launcher-nat-secret"), std::string::npos);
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
