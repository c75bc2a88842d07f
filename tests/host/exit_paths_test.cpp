// Every way out of a windowed run with the debug server on, as a player meets it in a private X
// server: Quit game and Return to launcher from the in-game menu (F10, typed through the X server),
// the window's close button (the window manager's close message), and Ctrl-C. Each ends with status
// 0, no crash report and no thread of the program still running at the end (the program's own
// count, printed with --verbose).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "support/xvfb_server.h"
#include "tests/debug/debug_client.h"

// Last: its macros would name gtest's words.
#include <X11/Xlib.h>

namespace {

using corvael_test::env;

bool on_path(const char* tool) {
  return std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) == 0;
}

// The first viewable top-level window whose name holds `part`, or 0.
Window find_window(Display* d, const char* part) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    char* name = nullptr;
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && XFetchName(d, children[i], &name) &&
        name) {
      if (std::strstr(name, part)) found = children[i];
    }
    if (name) XFree(name);
  }
  if (children) XFree(children);
  return found;
}

// What a window manager sends when the player clicks the close button.
bool close_window(const std::string& display, const char* part) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  Window w = 0;
  for (int i = 0; i < 600 && !w; ++i) {
    w = find_window(d, part);
    if (!w) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
  }
  XCloseDisplay(d);
  return w != 0;
}

// Keys typed into the game's window, each after a pause for the menu to take it.
bool type_keys(const std::string& display, const std::vector<const char*>& keys) {
  const std::string prefix = "DISPLAY=" + display + " ";
  const std::string find = prefix + "timeout 60 xdotool search --sync --onlyvisible --name Corvael | head -n1";
  FILE* p = popen(find.c_str(), "r");
  char id[64] = {};
  const bool got = p && std::fgets(id, sizeof id, p);
  if (p) pclose(p);
  if (!got) return false;
  id[std::strcspn(id, "\n")] = 0;
  if (std::system((prefix + "timeout 30 xdotool windowfocus --sync " + id).c_str()) != 0) return false;
  for (const char* k : keys) {
    if (std::system((prefix + "xdotool key " + k).c_str()) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strcmp(k, "F10") ? 700 : 2000));
  }
  return true;
}

struct Ending {
  int status = -1;  // exit status, -1 when the program did not end by itself
  std::string out, report;
};

enum class Way { kMenuQuit, kWindowClose, kCtrlC, kReturnToLauncher };

// The demo on the renderer in its own data folder, ended the given way once it has run 60 frames.
Ending run_and_end(const std::string& renderer, Way way) {
  Ending r;
  corvael_test::TempDir dir;
  std::string display;
  const pid_t xvfb = corvael_test::xvfb_start("1280x1024x24", display);
  if (xvfb <= 0 || display.empty()) {
    corvael_test::xvfb_stop(xvfb);
    r.out = "no X server";
    return r;
  }
  const int port = corvael_test::free_loopback_port();
  const std::string program = dir.file("corvael"), log = dir.file("out.txt");
  std::filesystem::create_symlink(env("DEMO_PROBE"), program);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0 || !std::freopen(log.c_str(), "w", stdout)) _exit(99);
    dup2(fileno(stdout), 2);
    setenv("DISPLAY", display.c_str(), 1);
    setenv("SDL_VIDEO_DRIVER", "x11", 1);
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    setenv("PSX_VSYNC", "0", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("QDV_FORCE_USABLE_BOUNDS", "2000x2000", 1);
    const std::string rom = env("DEMO_BOOT_ROM"), cue = env("DEMO_DISC_CUE"), p = std::to_string(port);
    execl(program.c_str(), program.c_str(), "--no-launcher", "--verbose", "--renderer", renderer.c_str(),
          "--debug-port", p.c_str(), "--bios", rom.c_str(), "--disc", cue.c_str(), static_cast<char*>(nullptr));
    _exit(98);
  }
  bool ran = false;
  const auto t0 = debug_test::Clock::now();
  while (!ran && debug_test::seconds_since(t0) < 120 && waitpid(pid, nullptr, WNOHANG) == 0) {
    ran = debug_test::number_after(debug_test::ask(port, "{\"cmd\":\"frame\"}\n"), "frame") >= 60;
    if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  bool done = false;
  if (ran) {
    switch (way) {
      case Way::kMenuQuit:  // System: Resume game, Pause in menu, Return to launcher, Quit game (twice)
        done = type_keys(display, {"F10", "Down", "Down", "Return", "Down", "Down", "Down", "Return", "Return"});
        break;
      case Way::kReturnToLauncher:  // the program starts again on its launcher, which is then closed
        done = type_keys(display, {"F10", "Down", "Down", "Return", "Down", "Down", "Return", "Return"}) &&
               close_window(display, "Launcher");
        break;
      case Way::kWindowClose:
        done = close_window(display, "Corvael");
        break;
      case Way::kCtrlC:
        done = kill(pid, SIGINT) == 0;
        break;
    }
  }
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 1200 && !ended; ++i) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  corvael_test::xvfb_stop(xvfb);
  r.out = corvael_test::read_text(log);
  r.report = corvael_test::read_text(dir.file("psx_last_run_report.json"));
  if (!ran || !done) r.out = std::string(ran ? "the way out could not be taken\n" : "no 60 frames\n") + r.out;
  else if (ended && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  else if (ended && WIFSIGNALED(status)) r.out = "ended by signal " + std::to_string(WTERMSIG(status)) + "\n" + r.out;
  if (std::filesystem::exists(dir.file("psx_crash.txt"))) r.out = "crash report left\n" + r.out;
  return r;
}

class ExitPaths : public ::testing::TestWithParam<std::string> {};

TEST_P(ExitPaths, EveryWayOutEndsEveryThreadAndExitsZero) {
  if (!on_path("Xvfb") || !on_path("xdotool")) {
    if (std::getenv("CI")) FAIL() << "Xvfb and xdotool are needed";
    GTEST_SKIP() << "Xvfb / xdotool not installed";
  }
  const struct {
    Way way;
    const char* name;
    const char* origin;
  } ways[] = {{Way::kMenuQuit, "menu quit", "menu_quit"},
              {Way::kWindowClose, "window close", "sdl_window_close"},
              {Way::kCtrlC, "Ctrl-C", "signal_sigint"},
              {Way::kReturnToLauncher, "return to launcher", nullptr}};
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    const Ending r = run_and_end(GetParam(), w.way);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("crash"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("terminate called"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("thread(s) of the program still run"), std::string::npos) << r.out;
    // The game's run counts none; a return to the launcher counts before the program starts
    // again, and the launcher at its own end.
    const size_t counts = debug_test::count_of(r.out, "corvael: at exit no thread of the program still runs\n");
    EXPECT_EQ(counts, w.way == Way::kReturnToLauncher ? 2u : 1u) << r.out;
    if (w.origin) {
      EXPECT_NE(r.report.find(std::string("\"exit_origin\": \"") + w.origin + "\""), std::string::npos) << r.report;
    } else {
      EXPECT_NE(r.out.find("corvael: returning to the launcher"), std::string::npos) << r.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Renderers, ExitPaths, ::testing::Values("software", "opengl"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
