// The disc menu of a two-disc game in the real program (a private Xvfb, the software renderer):
// keys typed through the X server open it and insert disc 2; the drive then holds disc 2 and the
// disc tray log names the menu as the origin, and on the two-disc test game disc 2's own program
// runs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/test_support.h"
#include "tests/debug/debug_client.h"

namespace {

bool on_path(const char* tool) {
  return std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) == 0;
}

// Runs the two-disc game of `dir` (game.toml naming `discs`) through the script: the output.
std::string run_script(const corvael_test::TempDir& dir, const std::string& discs, const std::string& line, int* rc) {
  corvael_test::write_file(dir.file("game.toml"),
                           "[game]\nname = \"Two\"\nexe = \"a.exe\"\nload_address = \"0x80010000\"\n"
                           "text_size = \"4\"\ndiscs = [" + discs + "]\n[recompiler]\nseeds = \"s\"\n");
  const std::string log = dir.file("run.log");
  // The program runs through a link in the test's folder, so the settings it writes (the inserted
  // disc is remembered) stay there.
  const std::string command = "cd '" + dir.path() + "' && ln -sf '" + corvael_test::build_dir() +
                              "/corvael' corvael && SDL_VIDEO_DRIVER=x11 SDL_AUDIO_DRIVER=dummy PSX_VSYNC=0 '" +
                              std::string(CORVAEL_XVFB_RUN) + "' '" + DISC_MENU_WINDOW_SCRIPT + "' ./corvael '" +
                              corvael_test::build_dir() +
                              "/bios/corvael-boot.bin' " + std::to_string(corvael_test::free_loopback_port()) +
                              (line.empty() ? "" : " '" + line + "'") + " > '" + log + "' 2>&1";
  *rc = std::system(command.c_str());
  return corvael_test::read_text(log);
}

bool tools_present() { return on_path("Xvfb") && on_path("xdotool"); }

TEST(DiscMenuWindow, TwoDiscGameChangesToDiscTwoFromTheMenu) {
  if (!tools_present()) {
    if (std::getenv("CI")) FAIL() << "Xvfb and xdotool are needed";
    GTEST_SKIP() << "Xvfb / xdotool not installed";
  }
  corvael_test::TempDir dir;
  const std::string disc = corvael_test::build_dir() + "/disc";
  for (const char* d : {"d1", "d2"}) {
    std::filesystem::create_directories(dir.file(d));
    for (const char* f : {"corvael-demo.cue", "corvael-demo (Track 1).bin", "corvael-demo (Track 2).bin"})
      std::filesystem::copy_file(disc + "/" + f, dir.file(std::string(d) + "/" + f));
  }
  int rc = 0;
  const std::string out = run_script(dir, "\"d1/corvael-demo.cue\", \"d2/corvael-demo.cue\"", "", &rc);
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << out;
  EXPECT_NE(out.find("corvael: 2 discs, disc 1 mounted"), std::string::npos) << out;
  EXPECT_NE(out.find("before: {\"id\":0,\"ok\":true,\"count\":2,\"selected\":1,"), std::string::npos) << out;
  EXPECT_NE(out.find("after: {\"id\":0,\"ok\":true,\"count\":2,\"selected\":2,"), std::string::npos) << out;
  EXPECT_NE(out.find("\"origin\":\"menu\",\"requested\":2,\"from\":1,\"to\":2,\"result\":\"ok\""), std::string::npos)
      << out;
}

// The two-disc test game: disc 1's program notices the disc the menu inserted and restarts; the
// boot ROM then boots disc 2's own SYSTEM.CNF and disc 2's program says it runs.
TEST(DiscMenuWindow, DiscTwosOwnProgramRunsAfterTheMenuInsertsIt) {
  if (!tools_present()) {
    if (std::getenv("CI")) FAIL() << "Xvfb and xdotool are needed";
    GTEST_SKIP() << "Xvfb / xdotool not installed";
  }
  corvael_test::TempDir dir;
  for (const char* f : {"two-disc-1.cue", "two-disc-1.bin", "two-disc-2.cue", "two-disc-2.bin"})
    std::filesystem::copy_file(corvael_test::build_dir() + "/disc/" + f, dir.file(f));
  int rc = 0;
  const std::string out = run_script(dir, "\"two-disc-1.cue\", \"two-disc-2.cue\"", "tty: disc 2: running", &rc);
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << out;
  const size_t waiting = out.find("tty: disc 1: running; waiting for disc 2\n");
  const size_t booted = out.find("tty: boot ROM: booting cdrom:\\DISC2.EXE\n");
  EXPECT_NE(waiting, std::string::npos) << out;
  ASSERT_NE(booted, std::string::npos) << out;
  EXPECT_LT(waiting, booted);
  EXPECT_NE(out.find("tty: disc 2: running\n", booted), std::string::npos) << out;
}

// The same game headless, the disc changed by the debug server's disc_select.
TEST(DiscMenuWindow, DiscTwosOwnProgramRunsAfterTheDebugServerInsertsIt) {
  corvael_test::TempDir dir;
  for (const char* f : {"two-disc-1.cue", "two-disc-1.bin", "two-disc-2.cue", "two-disc-2.bin"})
    std::filesystem::copy_file(corvael_test::build_dir() + "/disc/" + f, dir.file(f));
  corvael_test::write_file(dir.file("game.toml"),
                           "[game]\nname = \"Two\"\nexe = \"a.exe\"\nload_address = \"0x80010000\"\n"
                           "text_size = \"4\"\ndiscs = [\"two-disc-1.cue\", \"two-disc-2.cue\"]\n"
                           "[recompiler]\nseeds = \"s\"\n");
  const int port = corvael_test::free_loopback_port();
  const std::string out = dir.file("out.txt");
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0 || !std::freopen(out.c_str(), "w", stdout)) _exit(99);
    dup2(fileno(stdout), 2);
    const std::string program = corvael_test::build_dir() + "/corvael", rom = corvael_test::build_dir() + "/bios/corvael-boot.bin";
    const std::string port_text = std::to_string(port);
    setenv("CORVAEL_DATA_DIR", dir.path().c_str(), 1);
    execl(program.c_str(), program.c_str(), "--no-launcher", "--headless", "--game", "game.toml", "--bios", rom.c_str(),
          "--debug-port", port_text.c_str(), (char*)nullptr);
    _exit(98);
  }
  ASSERT_GT(pid, 0);
  auto wait_for = [&](const std::string& text, double seconds) {
    const auto t0 = debug_test::Clock::now();
    while (debug_test::seconds_since(t0) < seconds) {
      if (corvael_test::read_text(out).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  const bool waiting = wait_for("tty: disc 1: running; waiting for disc 2\n", 60);
  const std::string select = waiting ? debug_test::ask(port, "{\"cmd\":\"disc_select\",\"n\":2}\n") : "";
  const bool second = waiting && wait_for("tty: disc 2: running\n", 90);
  debug_test::ask(port, "{\"cmd\":\"quit\"}\n");
  int status = 0;
  for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) != pid; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  const std::string text = corvael_test::read_text(out);
  EXPECT_TRUE(waiting) << text;
  EXPECT_NE(select.find("\"ok\":true,\"count\":2,\"selected\":2,"), std::string::npos) << select;
  EXPECT_TRUE(second) << text;
  EXPECT_NE(text.find("tty: boot ROM: booting cdrom:\\DISC2.EXE\n"), std::string::npos) << text;
}

}  // namespace
