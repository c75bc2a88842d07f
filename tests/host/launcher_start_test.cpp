// The program's start with the launcher: the real program on the demo disc in a private Xvfb,
// the launcher driven by its automation script. Play starts the demo (its frames are counted over
// the debug server, which then ends the run); closing saves settings.toml and exits 0; the
// option, the environment, the skip setting and headless runs start the game without it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include "support/test_support.h"
#include "tests/debug/debug_client.h"

namespace fs = std::filesystem;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

bool xvfb_present() { return std::system("command -v Xvfb > /dev/null 2>&1") == 0; }

// The program, named from dir (its data folder), under the Xvfb wrapper in its own process group.
pid_t start(const corvael_test::TempDir& dir, const std::vector<std::string>& args, const Env& env) {
  const std::string argv0 = dir.file("corvael");
  // The test copy of the program: the one that reads the automation script.
  if (!fs::exists(argv0)) fs::create_symlink(corvael_test::build_dir() + "/corvael_automated", argv0);
  // The bundled BIOS beside the program: the launcher's Play starts on it when no BIOS is chosen.
  if (!fs::exists(dir.file("bios"))) fs::create_directory_symlink(corvael_test::build_dir() + "/bios", dir.file("bios"));
  // A project root of its own without a generator configuration, so the checkout the program was
  // built in (and its generate offer) stays out of the run.
  fs::create_directories(dir.file("project/tools"));
  corvael_test::write_file(dir.file("project/corvael.sh"), "");
  corvael_test::write_file(dir.file("project/tools/corvael_cli.py"), "");
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (chdir(dir.path().c_str()) != 0 || !std::freopen(dir.file("out.txt").c_str(), "w", stdout)) _exit(99);
    dup2(fileno(stdout), 2);
    setenv("SDL_VIDEO_DRIVER", "x11", 1);
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    setenv("PSX_VSYNC", "0", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("QDV_FORCE_USABLE_BOUNDS", "2000x2000", 1);
    unsetenv("TAMSEL_NETPLAY_LAUNCH");
    setenv("TOLLIVANTTAMSEL_PROJECT_ROOT", dir.file("project").c_str(), 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<std::string> words = {CORVAEL_XVFB_RUN, "-s", "-screen 0 1280x1024x24", argv0, "--bios",
                                      corvael_test::build_dir() + "/bios/corvael-boot.bin", "--disc",
                                      corvael_test::build_dir() + "/disc/corvael-demo.cue"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(CORVAEL_XVFB_RUN, argv.data());
    _exit(98);
  }
  return pid;
}

// The exit status, or -1 when the run did not end in time (the whole group is then stopped).
int finish(pid_t pid, double seconds) {
  const auto t0 = debug_test::Clock::now();
  while (debug_test::seconds_since(t0) < seconds) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Waits until the game has run `frames` frames, then asks it to quit: true when the frames came.
bool run_frames_then_quit(int port, uint64_t frames, double seconds) {
  const auto t0 = debug_test::Clock::now();
  while (debug_test::seconds_since(t0) < seconds) {
    const std::string reply = debug_test::ask(port, "{\"cmd\":\"frame\"}\n");
    if (debug_test::number_after(reply, "frame") >= frames) {
      debug_test::ask(port, "{\"cmd\":\"quit\"}\n");
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class LauncherStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_present()) GTEST_SKIP() << "Xvfb not installed (package xvfb)";
  }
};

TEST_F(LauncherStart, ShownFirstAndPlayStartsTheDemo) {
  corvael_test::TempDir dir;
  const int port = corvael_test::free_loopback_port();
  const std::string shot = dir.file("launcher.png");
  const pid_t pid = start(dir, {"--debug-port", std::to_string(port)},
                          {{"QDV_SCRIPT", "wait:3;shot:" + shot + ";click:960,797;wait:5"}});
  const bool ran = run_frames_then_quit(port, 60, 120);
  const int status = finish(pid, 30);
  const std::string out = corvael_test::read_text(dir.file("out.txt"));
  EXPECT_TRUE(ran) << out;
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[dbg] script: 4 commands\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[dbg] shot -> " + shot + " (1100x880)"), std::string::npos) << out;
  EXPECT_NE(corvael_test::read_text(dir.file("disc.cfg")).find("corvael-demo.cue"), std::string::npos)
      << "Play remembers the disc";
  EXPECT_TRUE(fs::exists(dir.file("settings.toml")));
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load(shot.c_str(), &w, &h, &n, 3);
  ASSERT_NE(px, nullptr) << "the launcher's picture";
  EXPECT_EQ(w, 1100);
  EXPECT_EQ(h, 880);
  const unsigned char* c = px + ((size_t)110 * w + (w - 40)) * 3;  // the backdrop under the header
  EXPECT_NEAR(c[0], 10, 2);
  EXPECT_NEAR(c[1], 12, 2);
  EXPECT_NEAR(c[2], 20, 2);
  stbi_image_free(px);
}

TEST_F(LauncherStart, ClosingSavesTheSettingsAndExits) {
  corvael_test::TempDir dir;
  const pid_t pid = start(dir, {}, {{"QDV_SCRIPT", "wait:3"}});  // the script's end closes the window
  const int status = finish(pid, 60);
  const std::string out = corvael_test::read_text(dir.file("out.txt"));
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("corvael: launcher closed; exiting.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("executing from PC="), std::string::npos) << "the game never started\n" << out;
  const std::string saved = corvael_test::read_text(dir.file("settings.toml"));
  EXPECT_NE(saved.find("skip_launcher = false"), std::string::npos) << saved;
}

// A rewind interval of 30 frames is one of the choices the settings page offers: a round
// trip through the launcher keeps it rather than snapping it to a smaller step.
TEST_F(LauncherStart, ClosingKeepsTheRewindIntervalChosenOnTheSettingsPage) {
  corvael_test::TempDir dir;
  corvael_test::write_file(dir.file("settings.toml"),
                           std::string("[video]\nrewind = true\nrewind_interval = 30\n"));
  const pid_t pid = start(dir, {}, {{"QDV_SCRIPT", "wait:3"}});
  const int status = finish(pid, 60);
  const std::string out = corvael_test::read_text(dir.file("out.txt"));
  EXPECT_EQ(status, 0) << out;
  const std::string saved = corvael_test::read_text(dir.file("settings.toml"));
  EXPECT_TRUE(std::regex_search(saved, std::regex("\nrewind_interval *= *30\n"))) << saved;
}

// Each skip starts the game at once: a launcher would sit on its endless script instead.
TEST_F(LauncherStart, SkippedByTheOptionTheEnvironmentTheSettingAndHeadless) {
  const struct {
    const char* label;
    std::vector<std::string> args;
    Env env;
    const char* settings;
  } cases[] = {
      {"--no-launcher", {"--no-launcher"}, {}, nullptr},
      {"--headless", {"--headless"}, {}, nullptr},
      {"PSX_NO_LAUNCHER", {}, {{"PSX_NO_LAUNCHER", "1"}}, nullptr},
      {"skip setting", {}, {}, "[launcher]\nskip_launcher = true\n"},
  };
  for (const auto& c : cases) {
    corvael_test::TempDir dir;
    if (c.settings) corvael_test::write_file(dir.file("settings.toml"), std::string(c.settings));
    const int port = corvael_test::free_loopback_port();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--debug-port", std::to_string(port)});
    Env env = c.env;
    env.push_back({"QDV_SCRIPT", "wait:1000000"});
    const pid_t pid = start(dir, args, env);
    const bool ran = run_frames_then_quit(port, 5, 90);
    const int status = finish(pid, 30);
    const std::string out = corvael_test::read_text(dir.file("out.txt"));
    EXPECT_TRUE(ran) << c.label << "\n" << out;
    EXPECT_EQ(status, 0) << c.label << "\n" << out;
    EXPECT_EQ(out.find("[dbg] script:"), std::string::npos) << c.label << ": no launcher\n" << out;
  }
}

}  // namespace
