// The overlay worker's capture store, its environment files and the compile command, run for real
// as a child process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host/overlay_startup.h"
#include "overlay/compile_backend.h"

namespace fs = std::filesystem;

namespace {
// Gives each test its own directory tree and an environment without the two capture variables,
// then checks where the capture store resolves to, which arguments the compile command gets and
// how that command runs as a child process. The tree holds a project folder and a program
// directory at a/b/bin, deep enough for the lookup to climb to a parent's environment file. The
// variables and the autocompile state are process-wide, so they are cleared after each test before
// the tree is deleted.
class OverlayStartup : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    // The process id and the test name keep tests running in parallel out of each other's trees.
    dir = fs::temp_directory_path() / ("corvael_ovw_" + std::to_string(getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "project");
    fs::create_directories(dir / "a" / "b" / "bin");
    unsetenv("PSX_OVERLAY_CAPTURES");
    unsetenv("PSX_OVERLAY_CAPTURE_ROOT");
  }
  void TearDown() override {
    unsetenv("PSX_OVERLAY_CAPTURES");
    unsetenv("PSX_OVERLAY_CAPTURE_ROOT");
    autocompile_reset();
    fs::remove_all(dir);
  }
  static void write(const fs::path& p, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the code under test reads it.
    std::ofstream(p) << text;
  }
};

TEST_F(OverlayStartup, CaptureStoreFromTheEnvironment) {
  const fs::path root = dir / "caps";
  setenv("PSX_OVERLAY_CAPTURE_ROOT", root.c_str(), 1);
  EXPECT_EQ(resolve_overlay_capture_store(dir / "project", dir / "a" / "b" / "bin", "S"),
            root / "S" / "overlay_captures.json");
  // Resolving a root also creates the store's folder below it.
  EXPECT_TRUE(fs::is_directory(root / "S"));
  unsetenv("PSX_OVERLAY_CAPTURE_ROOT");
  // A relative path is taken from the project folder, not from the working directory.
  setenv("PSX_OVERLAY_CAPTURES", "mine.json", 1);
  write(dir / "project" / ".env", "PSX_OVERLAY_CAPTURES=ignored.json\n");
  EXPECT_EQ(resolve_overlay_capture_store(dir / "project", dir / "a" / "b" / "bin", "S"),
            dir / "project" / "mine.json")
      << "no environment file is read when the variable is set";
}

TEST_F(OverlayStartup, CaptureStoreFromEnvironmentFiles) {
  // One line covers the parser's leniency: leading and trailing blanks, blanks around the equals
  // sign and double quotes are all stripped.
  write(dir / "project" / ".corvael.env", "# comment\n  PSX_OVERLAY_CAPTURES = \"caps/oc.json\"  \n");
  EXPECT_EQ(resolve_overlay_capture_store(dir / "project", dir / "a" / "b" / "bin", "S"),
            dir / "project" / "caps" / "oc.json");
  // Removed so that the next lookup has to go past the project folder.
  fs::remove(dir / "project" / ".corvael.env");
  // A project .env without the keys, and a .corvael.env two levels above the program directory.
  write(dir / "project" / ".env", "OTHER=1\nno equals sign\n");
  // A relative root counts from the folder of the file that names it, so 'r' in a/.corvael.env
  // becomes a/r, with the store name S below it.
  write(dir / "a" / ".corvael.env", "PSX_OVERLAY_CAPTURE_ROOT='r'\n");
  EXPECT_EQ(resolve_overlay_capture_store(dir / "project", dir / "a" / "b" / "bin", "S"),
            dir / "a" / "r" / "S" / "overlay_captures.json");
  fs::remove(dir / "a" / ".corvael.env");
  // With no variable and no file naming a store, it falls back to the program directory, without
  // an S folder.
  EXPECT_EQ(resolve_overlay_capture_store(dir / "project", dir / "a" / "b" / "bin", "S"),
            dir / "a" / "b" / "bin" / "overlay_captures.json");
}

TEST_F(OverlayStartup, CompileCommandVector) {
  const std::string game = "/g/game.toml";
  // Filled by position. The empty string after the game path is the compiler hint, and the first
  // command below therefore ends at "gcc" with no --gcc option.
  OverlayToolPaths t{"/t/python/bin/python3", "/t", "/c/caps.json", "/t/corvael-game", "/p", "/p/cache",
                     "/t/include", &game, "", "/t/tcc/tcc"};
  const std::vector<std::string> gcc = build_overlay_compile_command(t, "gcc");
  const std::vector<std::string> want = {"/t/python/bin/python3", "/t/compile_overlays.py", "--captures", "/c/caps.json",
                                         "--game-toml", "/g/game.toml", "--recompiler", "/t/corvael-game",
                                         "--runtime-include", "/t/include", "--project-root", "/t", "--out-dir",
                                         "/p/cache", "--cps", "--compiler", "gcc"};
  EXPECT_EQ(gcc, want);
  t.compiler_hint = "/opt/gcc";
  std::vector<std::string> hinted = build_overlay_compile_command(t, "gcc");
  EXPECT_EQ(std::vector<std::string>(hinted.end() - 2, hinted.end()), (std::vector<std::string>{"--gcc", "/opt/gcc"}));
  // The gcc hint is still set here, yet the command ends with the tcc path.
  std::vector<std::string> tcc = build_overlay_compile_command(t, "tcc");
  EXPECT_EQ(std::vector<std::string>(tcc.end() - 3, tcc.end()), (std::vector<std::string>{"tcc", "--tcc", "/t/tcc/tcc"}));
  // Without a config path the plain name game.toml is passed; index 5 is the value after
  // --game-toml.
  t.game_config_path = nullptr;
  EXPECT_EQ(build_overlay_compile_command(t, "gcc")[5], "game.toml");
}

// A store path with shell syntax reaches the compile script as one literal argument: nothing in it
// runs.
TEST_F(OverlayStartup, ShellSyntaxInAStorePathRunsNothing) {
  const fs::path tool = dir / "tool";
  fs::create_directories(tool);
  const fs::path args = dir / "args.txt";
  const fs::path script = tool / "python3";
  write(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args.string() +
                    "'\necho 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\n");
  // The file is created without execute permission, and the child could not be started without it.
  fs::permissions(script, fs::perms::owner_all);
  // Combines both forms of command substitution, a space and both kinds of quote. The folder is
  // not created; just the text of the path matters.
  const std::string store = (dir / "$(touch x)`touch y`'q\"" / "overlay_captures.json").string();
  const std::string game = "game.toml";
  OverlayToolPaths t{script.string(), tool.string(), store, "r", "/p", (dir / "cache").string(), "i", &game, "", ""};
  set_autocompile_paths((dir / "cache").c_str(), store.c_str());
  testing::internal::CaptureStdout();
  configure_autocompile_argv(build_overlay_compile_command(t, "gcc"), dir.c_str());
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(start_autocompile_run(), 1);
  // Polls for up to about a minute (6000 times 10 ms), calling the finish step each time so that
  // the ended child is noticed.
  for (int i = 0; i < 6000 && autocompile_running(); ++i) {
    finish_autocompile_run();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Either file would mean that a shell had expanded the path and run its touch.
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_FALSE(fs::exists(dir / "y"));
  std::ifstream in(args);
  std::string line, captures;
  // The line after --captures is that option's value. Had the path been split at its space, this
  // would hold just the part up to "$(touch".
  while (std::getline(in, line))
    if (line == "--captures") std::getline(in, captures);
  EXPECT_EQ(captures, store);
}
}  // namespace
