// The compile back end with real child processes through /bin/sh: result lines, failures and
// their back-off, the command length limit, the environment hand-over and the shutdown kill.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "overlay/compile_backend.h"
#include "support/test_support.h"

using corvael_test::TempDir;

namespace {

// A line passes when it starts with the marker at its first character, gives the three unsigned
// counts, and has only key=digits words after them. Tabs, trailing blanks and a carriage return
// are tolerated; a sign, a fraction, or an empty key or value rejects the whole line.
TEST(ShardResultLine, AcceptsTheResultAndKeyNumberWordsOnly) {
  struct Case {
    const char* line;
    bool ok;
  } cases[] = {
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=1", true},
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=1 ms=1200", true},
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=1\tfuncs_2=7 \r", true},
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=1 ms=1.2", false},
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=1 ms=", false},
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=1 =5", false},
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=1x", false},
      {"PSX_SHARD_RESULT ok=3 failed=0", false},
      {"PSX_SHARD_RESULT ok=-1 failed=0 skipped=0", false},
      {" PSX_SHARD_RESULT ok=1 failed=0 skipped=0", false},
  };
  for (const Case& c : cases) {
    // Starting at 9 exposes an output that was never written: untouched values would combine to
    // 999 below.
    uint32_t a = 9, b = 9, s = 9;
    EXPECT_EQ(parse_shard_result(c.line, &a, &b, &s), c.ok) << c.line;
    if (c.ok) {
      // One number checks all three outputs and their order: 3 * 100 + 0 * 10 + 1 = 301.
      EXPECT_EQ(a * 100 + b * 10 + s, 301u) << c.line;
    }
  }
}

TEST(AutocompileBackoff, DoublesFromOneSecondToFiveMinutes) {
  const uint64_t expect[] = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000};
  for (uint32_t n = 1; n <= 11; ++n) EXPECT_EQ(autocompile_retry_delay_ms(n), expect[n - 1]) << n;
  // A large count must stay at the cap: 1000 * 2^30 is a multiple of 2^32, so plain 32-bit
  // doubling would wrap to a delay of 0.
  EXPECT_EQ(autocompile_retry_delay_ms(31), 300000u);
}

TEST(OverlayBackend, ResolutionAndTheEnvironmentOverride) {
  unsetenv("PSX_OVERLAY_BACKEND");
  EXPECT_EQ(resolve_overlay_backend("gcc", false), 1);
  EXPECT_EQ(resolve_overlay_backend("tcc", true), 3);
  EXPECT_EQ(resolve_overlay_backend("auto", true), 1);
  EXPECT_EQ(resolve_overlay_backend("", false), 3);
  // A known value in the environment wins over the argument, while an unknown one, as below, is
  // ignored and the argument decides again.
  setenv("PSX_OVERLAY_BACKEND", "auto-no-gcc", 1);
  EXPECT_EQ(resolve_overlay_backend("gcc", true), 3);
  setenv("PSX_OVERLAY_BACKEND", "bogus", 1);
  EXPECT_EQ(resolve_overlay_backend("gcc", false), 1);
  unsetenv("PSX_OVERLAY_BACKEND");
  EXPECT_STREQ(overlay_backend_name(4), "auto-no-gcc");
}

class Autocompile : public ::testing::Test {
 protected:
  void TearDown() override { autocompile_reset(); }
  // Starts a run of the command and waits for the child to be reaped.
  void run(const std::string& command) {
    // The ASSERT lines here only leave this helper on failure; the calling test still goes on to
    // its own checks.
    configure_autocompile(command.c_str(), dir.path().c_str());
    ASSERT_EQ(start_autocompile_run(), 1);
    EXPECT_EQ(start_autocompile_run(), 0);  // one run at a time
    // Polls for at least 60 seconds (6000 * 10 ms), so a hung child fails the test instead of
    // blocking it.
    for (int i = 0; i < 6000 && autocompile_status().state != 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(autocompile_status().state, 2);
    EXPECT_EQ(start_autocompile_run(), 0);  // done, not collected
    finish_autocompile_run();
  }
  TempDir dir;
};

TEST_F(Autocompile, ResultLineWithANumberWordSucceeds) {
  run("echo 'PSX_SHARD_RESULT ok=3 failed=0 skipped=1 ms=1200'");
  const AutocompileStatus s = autocompile_status();
  EXPECT_EQ(s.state, 0);
  EXPECT_EQ(s.last_exit, 0);
  EXPECT_EQ(s.fails, 0u);
  EXPECT_EQ(s.rescans, 1u);
  EXPECT_EQ(s.ok, 3u);
  EXPECT_EQ(s.skipped, 1u);
  EXPECT_EQ(s.retry_ms, 0u);
}

TEST_F(Autocompile, FailuresBackOff) {
  struct Case {
    const char* command;
    int exit;
  } cases[] = {
      {"echo 'PSX_SHARD_RESULT ok=3 failed=0 skipped=1 ms=1.2'", 0},
      {"exit 0", 0},
      {"printf 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'", 0},  // no final newline: a bad line
      {"echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'; exit 3", 3},
      {"echo 'PSX_SHARD_RESULT ok=1 failed=2 skipped=0'", 0},
  };
  for (const Case& c : cases) {
    // Without this reset the previous case's back-off would refuse the next start, and the failure
    // count would not be 1.
    autocompile_reset();
    run(c.command);
    const AutocompileStatus s = autocompile_status();
    EXPECT_EQ(s.fails, 1u) << c.command;
    EXPECT_EQ(s.last_exit, c.exit) << c.command;
    EXPECT_GT(s.retry_ms, 0u) << c.command;
    EXPECT_LE(s.retry_ms, 1000u) << c.command;
    // This holds only within the first delay, at most one second after the failed run.
    EXPECT_EQ(start_autocompile_run(), 0) << c.command;  // still backing off
  }
}

TEST_F(Autocompile, CommandLengthLimit) {
  std::string cmd = "true";
  // Padding with blanks reaches exactly the limit without changing what the shell runs.
  cmd.resize(kAutocompileCommandCap, ' ');
  configure_autocompile(cmd.c_str(), nullptr);
  EXPECT_EQ(autocompile_configured(), 1);
  cmd += ' ';
  configure_autocompile(cmd.c_str(), nullptr);
  // The overlong command is not cut short, and it also displaces the valid one configured before
  // it.
  EXPECT_EQ(autocompile_configured(), 0);
  EXPECT_EQ(start_autocompile_run(), 0);
}

TEST_F(Autocompile, PathsReachTheCommandOnlyThroughItsEnvironment) {
  const std::string marker = dir.file("pwned");
  // Pasted into single-quoted command text, this path would close the quote, run touch on the
  // marker and comment out the rest.
  const std::string captures = dir.file("caps'; touch ") + marker + " #.json";
  set_autocompile_paths(dir.file("cache").c_str(), captures.c_str());
  run("printf '%s\\n' \"$PSX_OVERLAY_CAPTURES\" \"$PSX_OVERLAY_ARCH_ABI\"; "
      "echo 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'");
  const AutocompileStatus s = autocompile_status();
  EXPECT_EQ(s.fails, 0u);
  EXPECT_NE(s.tail.find(captures + "\nlinux-x64\n"), std::string::npos) << s.tail;
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  EXPECT_EQ(shell_quote("a'b"), "'a'\\''b'");
}

TEST_F(Autocompile, ShutdownKillsAChildThatIgnoresTerm) {
  configure_autocompile("trap '' TERM; echo ready; while :; do sleep 0.05; done", nullptr);
  ASSERT_EQ(start_autocompile_run(), 1);
  // The child prints ready after setting its trap. Stopping it earlier could let TERM end it,
  // giving 128 + 15 instead of the status expected below.
  for (int i = 0; i < 6000 && autocompile_status().tail.find("ready") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop_autocompile();
  const AutocompileStatus s = autocompile_status();
  EXPECT_EQ(s.state, 0);
  EXPECT_EQ(s.last_exit, 128 + 9);  // SIGKILL after the TERM was ignored
}

TEST(AutocompileJson, EscapesAndStopsBeforeTheEnd) {
  char out[64];
  const std::string src = "a\"b\\c\nd\te\rf\x01\xC3";
  json_escape_into(out, sizeof out, src.data(), src.size());
  // The carriage return is dropped, and the byte 0xC3 is escaped by itself, not decoded as UTF-8.
  EXPECT_STREQ(out, "a\\\"b\\\\c\\nd\\tef\\u0001\\u00c3");
  char small[10];
  json_escape_into(small, sizeof small, "abcdefgh", 8);
  // After three characters 7 of the 10 bytes remain, so d is not written even though it would fit.
  EXPECT_STREQ(small, "abc");  // stops once fewer than 8 bytes are left
}

}  // namespace
