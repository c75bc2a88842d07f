// The browser opener with recording opener scripts of the test's own on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "net/knet_browser.h"
#include "support/test_support.h"

namespace {

// Runs knet_open_browser against shell scripts that pose as the system's openers. The fixture
// makes a temporary bin directory the whole PATH, script() puts openers there, and a test then
// compares the return value, stderr and the log and env files the scripts appended to. Scripts
// must be written before the call. Control passes through process-wide environment variables, so
// SetUp clears the ones that steer the opener and TearDown puts PATH back.
struct Opener : testing::Test {
  corvael_test::TempDir dir;
  std::string bin = dir.file("bin");
  // Member initialisers run before SetUp, so this still sees the real PATH. getenv may return
  // null, which std::string cannot be built from.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  void SetUp() override {
    std::filesystem::create_directories(bin);
    setenv("PATH", bin.c_str(), 1);
    for (const char* v : {"APPIMAGE", "APPDIR", "TAMSEL_HOST_LD_LIBRARY_PATH", "WSL_INTEROP"}) unsetenv(v);
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    for (const char* v : {"APPIMAGE", "APPDIR", "TAMSEL_HOST_LD_LIBRARY_PATH", "WSL_INTEROP", "LD_PRELOAD_TEST"})
      unsetenv(v);
  }
  // An opener that records its arguments and its environment, then exits with status.
  void script(const std::string& name, int status, int sleep_s = 0) {
    const std::string p = bin + "/" + name;
    // PATH holds nothing but bin while a script runs, so env and sleep need absolute paths.
    // Appending with >> keeps several openers in one log in the order they were started.
    corvael_test::write_file(p, "#!/bin/sh\necho \"" + name + " $*\" >> \"" + dir.file("log") + "\"\n/usr/bin/env >> \"" +
                                    dir.file("env") + "\"\n" + (sleep_s ? "/bin/sleep " + std::to_string(sleep_s) + "\n" : "") +
                                    "exit " + std::to_string(status) + "\n");
    chmod(p.c_str(), 0755);
  }
  std::string log() { return corvael_test::read_text(dir.file("log")); }
};

TEST_F(Opener, OpensHttpAndHttpsOnly) {
  script("xdg-open", 0);
  EXPECT_EQ(knet_open_browser("https://lobby.example/signin?x=1"), 1);
  EXPECT_EQ(log(), "xdg-open https://lobby.example/signin?x=1\n");
  testing::internal::CaptureStderr();
  for (const char* bad : {"ftp://x/", "javascript:alert(1)", "file:///etc/passwd", "http://", "http:///path",
                          "http://a b/", "http://a/\x01", "https://@/x"})
    EXPECT_EQ(knet_open_browser(bad), 0) << bad;
  EXPECT_EQ(knet_open_browser(("https://h/" + std::string(2100, 'a')).c_str()), 0);
  EXPECT_EQ(knet_open_browser(nullptr), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("knet_account: refusing to open a non-http(s) URL"), std::string::npos);
  EXPECT_EQ(log(), "xdg-open https://lobby.example/signin?x=1\n");  // nothing else started
}

TEST_F(Opener, FallsThroughOpenersAndPrintsTheUrlLast) {
  // A non-zero exit status counts as failure, so gio is tried next, with its own open argument
  // before the URL.
  script("xdg-open", 3);
  script("gio", 0);
  EXPECT_EQ(knet_open_browser("http://127.0.0.1/a"), 1);
  EXPECT_EQ(log(), "xdg-open http://127.0.0.1/a\ngio open http://127.0.0.1/a\n");
  setenv("PATH", "", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(knet_open_browser("http://127.0.0.1/b"), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("knet_account: could not launch a browser; visit:\n  http://127.0.0.1/b\n"), std::string::npos);
}

TEST_F(Opener, WslTriesItsOpenerFirstAndOnce) {
  script("wslview", 1);
  script("xdg-open", 0);
  setenv("WSL_INTEROP", "/run/x", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(knet_open_browser("http://127.0.0.1/w"), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(log(), "wslview http://127.0.0.1/w\nxdg-open http://127.0.0.1/w\n");
}

TEST_F(Opener, ImageLibraryPathsStayOut) {
  script("xdg-open", 0);
  setenv("APPIMAGE", "/x/app", 1);
  setenv("LD_PRELOAD_TEST", "kept", 1);
  const std::string old_pre = std::getenv("LD_PRELOAD") ? std::getenv("LD_PRELOAD") : "";
  // TearDown does not cover LD_PRELOAD, so it is put back right after the call, before the checks.
  // The loader reads it at program start, so it reaches child processes and not the running test.
  setenv("LD_PRELOAD", "/x/lib.so", 1);
  setenv("TAMSEL_HOST_LD_LIBRARY_PATH", "/host/lib", 1);
  const int r = knet_open_browser("http://127.0.0.1/i");
  if (old_pre.empty()) unsetenv("LD_PRELOAD");
  else setenv("LD_PRELOAD", old_pre.c_str(), 1);
  EXPECT_EQ(r, 1);
  const std::string env = corvael_test::read_text(dir.file("env"));
  // The = matters: LD_PRELOAD_TEST= does not contain this text, so this check and the one for the
  // kept variable can hold together.
  EXPECT_EQ(env.find("LD_PRELOAD="), std::string::npos) << env;
  EXPECT_EQ(env.find("APPIMAGE="), std::string::npos);
  EXPECT_NE(env.find("LD_LIBRARY_PATH=/host/lib"), std::string::npos);
  EXPECT_NE(env.find("LD_PRELOAD_TEST=kept"), std::string::npos);
}

TEST_F(Opener, AnOpenerStillRunningAfterTwoSecondsCounts) {
  // The script would end with status 1 after three seconds. A result of 1 within 2.9 seconds
  // therefore comes from giving up the wait while it still runs, not from its exit status.
  script("xdg-open", 1, 3);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(knet_open_browser("http://127.0.0.1/slow"), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2900));
  char found[4096];
  EXPECT_EQ(knet_find_in_path("xdg-open", found), 1);
  EXPECT_EQ(std::string(found), bin + "/xdg-open");
  EXPECT_EQ(knet_find_in_path("nothing-here", found), 0);
}

}  // namespace
