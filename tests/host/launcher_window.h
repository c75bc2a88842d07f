// Launcher windows of the real program (its test copy) for tests that play from them: each window
// in a private Xvfb with a data folder of its own, driven by the launcher's automation script
// (QDV_SCRIPT, and QDV_SCRIPT_AGAIN for a launcher shown again after a match, both through `env`),
// against corvael-lobbyd on 127.0.0.1 as a child process (the one of tests/netplay) or in a LAN
// room.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "tests/netplay/lobby_room.h"

namespace launcher_window {

namespace fs = std::filesystem;

using netplay_test::Env;

using netplay_lobby::Lobbyd;
using netplay_lobby::tail;
using netplay_test::now_ms;

inline bool on_path(const char* tool) {
  return std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) == 0;
}

inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One launcher window: the test copy of the program in a private Xvfb, its data folder, its
// output as it comes (the checksum lines of its test trace kept by tick, all of them and those of
// each match: one map per "psx_netplay: started" line), its exit status.
struct Window_ {
  corvael_test::TempDir dir;
  pid_t pid = -1;
  size_t read_at = 0;
  std::string output;
  std::map<uint32_t, std::string> trace;
  std::vector<std::map<uint32_t, std::string>> matches;
  int status = -2;  // the exit status once it ended (-1: killed by a signal)
  uint16_t debug_port = 0;  // the debug server's port when game.toml turns it on (0: off)
  // A named network namespace (ip netns) the program runs in, its Xvfb with it: whatever speaks to
  // that X server then runs there too (an X server's abstract socket belongs to the namespace it
  // was made in). Empty: this process's own.
  std::string netns;
  // The private X server resets when its last client leaves, as plain xvfb-run's does.
  bool server_resets = false;

  // `name`: the player's name; `lobby_url`: the server the Netplay pages connect to.
  void start(const std::string& name, const std::string& lobby_url, const std::string& script, const Env& env) {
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
      if (!enter_netns()) _exit(97);
      setenv("SDL_VIDEO_DRIVER", "x11", 1);
      setenv("SDL_AUDIO_DRIVER", "dummy", 1);
      setenv("PSX_VSYNC", "0", 1);
      setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
      setenv("QDV_FORCE_USABLE_BOUNDS", "2000x2000", 1);
      setenv("QDV_SCRIPT", script.c_str(), 1);
      setenv("PSX_NET_TEST_TRACE", "1", 1);
      setenv("PSX_NET_TEST_PADS", "7", 1);
      setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
      unsetenv("TAMSEL_NETPLAY_LAUNCH");
      setenv("TOLLIVANTTAMSEL_PROJECT_ROOT", dir.file("project").c_str(), 1);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      // The wrapper's display is written down first, so the test can close the window there.
      const std::string shell = "printf '%s' \"$DISPLAY\" > display.txt; exec \"$@\"";
      std::vector<std::string> words = {CORVAEL_XVFB_RUN, "-s", "-screen 0 1280x1024x24", "/bin/sh", "-c", shell,
                                        "sh", argv0, "--bios", corvael_test::build_dir() + "/bios/corvael-boot.bin",
                                        "--disc", corvael_test::build_dir() + "/disc/corvael-demo.cue", "--game",
                                        dir.file("game.toml")};
      if (server_resets) words.insert(words.begin() + 1, "-r");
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
      if (std::sscanf(line.c_str(), "corvael: netplay test sim=%u %127[^\n]", &sim, rest) == 2) {
        trace[sim] = rest;
        if (!matches.empty()) matches.back()[sim] = rest;
      }
    }
    if (status == -2 && pid > 0) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
  }
  bool has(const std::string& text) const { return output.find(text) != std::string::npos; }
  size_t count(const std::string& text) const { return count_of(output, text); }
  uint32_t last_sim() const { return trace.empty() ? 0 : trace.rbegin()->first; }
  // The last tick traced in match `match` (0 before it started).
  uint32_t last_sim(size_t match) const {
    return match < matches.size() && !matches[match].empty() ? matches[match].rbegin()->first : 0;
  }
  bool running() const { return status == -2; }
  std::string display() const { return corvael_test::read_text(dir.file("display.txt")); }
  bool enter_netns() const {
    if (netns.empty()) return true;
    const int n = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    return n >= 0 && setns(n, CLONE_NEWNET) == 0;
  }
  // `work`'s result (0..254) in the window's network namespace, from a child process when it has
  // one of its own; -1 when the child could not enter it.
  int in_netns(const std::function<int()>& work) const {
    if (netns.empty()) return work();
    const pid_t child = fork();
    if (child == 0) _exit(enter_netns() ? std::min(work(), 254) : 255);
    int st = 0;
    if (child < 0 || waitpid(child, &st, 0) != child || !WIFEXITED(st) || WEXITSTATUS(st) == 255) return -1;
    return WEXITSTATUS(st);
  }
  // The window manager's close request to the program's windows: how many were asked (-1: no
  // X server).
  int close_window() const {
    const std::string d = display();
    return in_netns([&] { return x11_close_request::close_windows(d); });
  }
  // F10, then System -> "Return to launcher", accepted twice as the menu asks, on the game window
  // (through xdotool).
  bool leave_through_menu() const {
    const std::string keys = "for k in F10 Down Down Return Down Down Return Return; do xdotool key \"$k\"; sleep 0.7; done";
    const std::string cmd = "DISPLAY='" + display() +
                            "' sh -c 'w=$(timeout 60 xdotool search --sync --onlyvisible --name \"\" | tail -n1); "
                            "[ -n \"$w\" ] && timeout 30 xdotool windowfocus --sync \"$w\" && sleep 1 && " + keys +
                            "' > /dev/null 2>&1";
    return in_netns([&] { return std::system(cmd.c_str()) == 0 ? 0 : 1; }) == 0;
  }
  ~Window_() {
    if (pid > 0 && status == -2) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    // E2E_DUMP_DIR keeps each window's whole output (a failure shows only the tail).
    if (const char* d = std::getenv("E2E_DUMP_DIR"))
      corvael_test::write_file(std::string(d) + "/window-" + std::to_string(pid) + ".log",
                               corvael_test::read_text(dir.file("out.txt")));
  }
};

// Waits (bounded) until `done` holds for every window.
inline bool wait_until(const std::vector<Window_*>& all, uint64_t bound_ms, const std::function<bool(Window_&)>& done) {
  for (const uint64_t t0 = now_ms();; usleep(50000)) {
    bool every = true;
    for (Window_* w : all) {
      w->read_some();
      every = every && done(*w);
    }
    if (every) return true;
    if (now_ms() - t0 > bound_ms) return false;
  }
}

// Both traces of match `match` agree on every tick both traced, a trace interval short of the end
// (the last traced ticks may still be predicted ones a rollback would play again).
inline void expect_equal_checksums(const Window_& h, const Window_& g, size_t match) {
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

inline void expect_no_abort(const Window_& w) {
  EXPECT_FALSE(w.has("terminate called")) << tail(w.output);
  EXPECT_FALSE(w.has("Aborted")) << tail(w.output);
  EXPECT_NE(w.status, 134) << tail(w.output);
  EXPECT_NE(w.status, -1) << tail(w.output);
}

}  // namespace launcher_window
