/*
 * Glues the caller's directory, environment and arguments into one shell command, runs it with
 * std::system and returns the exit status, with the log copied to the caller. The probe, boot ROM
 * and disc paths come from environment variables read at each call. A test puts REQUIRE_XVFB
 * before run_demo, so a machine without the X server skips, or fails when CI is set.
 */
#pragma once
// The demo probe as a child process in a private Xvfb on Mesa's llvmpipe, for the window tests.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/test_support.h"

inline std::string demo_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline bool demo_have_xvfb() {
  return std::system("command -v xvfb-run > /dev/null 2>&1 && command -v Xvfb > /dev/null 2>&1") == 0;
}

#define REQUIRE_XVFB()                                                  \
  do {                                                                  \
    if (!demo_have_xvfb()) {                                            \
      if (std::getenv("CI")) FAIL() << "xvfb-run / Xvfb not installed"; \
      GTEST_SKIP() << "xvfb-run / Xvfb not installed (package xvfb)";   \
    }                                                                   \
  } while (0)

// Runs the demo probe in `dir` with extra environment and arguments; the output in *out.
inline int run_demo(const corvael_test::TempDir& dir, const std::string& extra_env, const std::string& extra_args,
                    std::string* out, const std::string& screen = "1280x1024x24") {
  const std::string log = dir.file("run.log");
  // The single quotes keep paths with spaces whole, so no path may contain a quote itself.
  // extra_env and extra_args stay unquoted, so the shell splits them into separate words.
  const std::string command = "cd '" + dir.path() + "' && SDL_VIDEO_DRIVER=x11 SDL_AUDIO_DRIVER=dummy PSX_VSYNC=0 " +
                              "LIBGL_ALWAYS_SOFTWARE=1 " + extra_env + " '" CORVAEL_XVFB_RUN "' -s '-screen 0 " + screen + "' '" +
                              demo_env("DEMO_PROBE") + "' --no-launcher --bios '" + demo_env("DEMO_BOOT_ROM") + "' --disc '" +
                              demo_env("DEMO_DISC_CUE") + "' " + extra_args + " > '" + log + "' 2>&1";
  const int rc = std::system(command.c_str());
  *out = corvael_test::read_text(log);
  // std::system returns a wait status, not an exit code: an exit with 3 arrives as 768 and is
  // unpacked to 3 here.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}
