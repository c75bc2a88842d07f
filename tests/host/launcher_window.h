// Launcher windows of the real program (its test copy) for tests that play online from them: each
// window in a private Xvfb with a data folder of its own, driven by the launcher's automation
// script, against corvael-lobbyd on 127.0.0.1 as a child process (the one of tests/netplay).
#pragma once

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#undef Bool
#undef None
#undef Status
#undef Success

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

// Sends the window manager's close request (WM_DELETE_WINDOW) to every window of the X server
// `display` that asks for it: the player's click on the title bar's close button.
inline int close_windows(const std::string& display) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return -1;
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", 0), del = XInternAtom(d, "WM_DELETE_WINDOW", 0);
  int sent = 0;
  std::function<void(Window)> walk = [&](Window w) {
    Atom* list = nullptr;
    int n = 0;
    if (XGetWMProtocols(d, w, &list, &n)) {
      for (int i = 0; i < n; ++i)
        if (list[i] == del) {
          XEvent e{};
          e.xclient.type = ClientMessage;
          e.xclient.window = w;
          e.xclient.message_type = protocols;
          e.xclient.format = 32;
          e.xclient.data.l[0] = (long)del;
          e.xclient.data.l[1] = CurrentTime;
          XSendEvent(d, w, 0, NoEventMask, &e);
          ++sent;
        }
      XFree(list);
    }
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, w, &root, &parent, &kids, &count)) {
      for (unsigned i = 0; i < count; ++i) walk(kids[i]);
      if (kids) XFree(kids);
    }
  };
  walk(DefaultRootWindow(d));
  XFlush(d);
  XCloseDisplay(d);
  return sent;
}

// One launcher window: the test copy of the program in a private Xvfb, its data folder, its
// output as it comes (the checksum lines of its test trace kept by tick), its exit status.
struct Window_ {
  corvael_test::TempDir dir;
  pid_t pid = -1;
  size_t read_at = 0;
  std::string output;
  std::map<uint32_t, std::string> trace;
  int status = -2;  // the exit status once it ended (-1: killed by a signal)
  uint16_t debug_port = 0;  // the debug server's port when game.toml turns it on (0: off)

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
      unsigned sim = 0;
      char rest[128];
      if (std::sscanf(line.c_str(), "corvael: netplay test sim=%u %127[^\n]", &sim, rest) == 2) trace[sim] = rest;
    }
    if (status == -2 && pid > 0) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
  }
  bool has(const std::string& text) const { return output.find(text) != std::string::npos; }
  uint32_t last_sim() const { return trace.empty() ? 0 : trace.rbegin()->first; }
  bool running() const { return status == -2; }
  int close_window() { return close_windows(corvael_test::read_text(dir.file("display.txt"))); }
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

inline void expect_no_abort(const Window_& w) {
  EXPECT_FALSE(w.has("terminate called")) << tail(w.output);
  EXPECT_FALSE(w.has("Aborted")) << tail(w.output);
  EXPECT_NE(w.status, 134) << tail(w.output);
  EXPECT_NE(w.status, -1) << tail(w.output);
}

}  // namespace launcher_window
