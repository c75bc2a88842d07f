// The determinism self-check: its switches and the masher as units, and the program itself on the
// demo disc (headless child processes, stopped once the first window's verdict is printed).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "netplay/rb_selfcheck.h"
#include "support/test_support.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// settings_with unsets just the names in this list, so a switch missing here would carry over from
// one call to the next, or come in from the shell that runs the tests.
const char* const kVars[] = {"PSX_RB_SELFCHECK",      "PSX_RB_SELFCHECK_INTERVAL",  "PSX_RB_SELFCHECK_SPAN",
                             "PSX_RB_SELFCHECK_FAULT", "PSX_RB_SELFCHECK_PRIME",     "PSX_RB_SELFCHECK_MASH",
                             "PSX_RB_SELFCHECK_MASH_RATE", "PSX_RB_SELFCHECK_MASH_SEED"};

// Reads the settings as they come out for env alone. The first reset comes after the variables are
// set and before the read, so that nothing kept from an earlier environment answers for this one;
// the second clears up for the next caller.
RbSelfCheckSettings settings_with(const Env& env) {
  for (const char* v : kVars) unsetenv(v);
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  rb_selfcheck_reset_for_tests();
  const RbSelfCheckSettings s = rb_selfcheck_settings();
  for (const char* v : kVars) unsetenv(v);
  rb_selfcheck_reset_for_tests();
  return s;
}

TEST(SelfCheckSettings, ValuesOutsideTheirRangesAreClamped) {
  const RbSelfCheckSettings d = settings_with({});
  // An empty environment gives the defaults, with the check itself off.
  EXPECT_FALSE(d.enabled);
  EXPECT_EQ(d.interval, 600u);
  EXPECT_EQ(d.span, 32u);
  EXPECT_EQ(d.prime, 1u);
  EXPECT_EQ(d.rate, 75u);
  EXPECT_EQ(d.seed, 12648430u);
  const RbSelfCheckSettings c = settings_with({{"PSX_RB_SELFCHECK", "yes"},
                                               {"PSX_RB_SELFCHECK_SPAN", "200"},
                                               {"PSX_RB_SELFCHECK_INTERVAL", "50"},
                                               {"PSX_RB_SELFCHECK_PRIME", "9"},
                                               {"PSX_RB_SELFCHECK_MASH_RATE", "0"},
                                               {"PSX_RB_SELFCHECK_MASH_SEED", "4294967296"}});
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.span, 120u);
  // Span 200 comes down to 120 and interval 50 goes up to 120, so the interval ends no shorter
  // than the span.
  EXPECT_EQ(c.interval, 120u);
  EXPECT_EQ(c.prime, 4u);
  EXPECT_EQ(c.rate, 1u);
  // 4294967296 is 2^32, one more than a uint32_t holds. It must stop at the largest value;
  // wrapped, it would be 0 and then turn into seed 1, as the next check shows.
  EXPECT_EQ(c.seed, 4294967295u);
  // Zero is no usable seed: the generator only shifts and XORs, which turns 0 into 0 again.
  EXPECT_EQ(settings_with({{"PSX_RB_SELFCHECK_MASH_SEED", "0"}}).seed, 1u);
  // Being set is not enough to switch the check on: "yes" does, "0x1" does not.
  EXPECT_FALSE(settings_with({{"PSX_RB_SELFCHECK", "0x1"}}).enabled);
  EXPECT_FALSE(settings_with({{"PSX_RB_SELFCHECK", ""}}).enabled);
  // Text that is no number gives the default 32, not 0 and not an end of the range.
  EXPECT_EQ(settings_with({{"PSX_RB_SELFCHECK_SPAN", "abc"}}).span, 32u);
}

TEST(SelfCheckMasher, AZeroDrawBecomesTheFixedPattern) {
  // State 0 would stay 0 for good under the shifts, so the pattern has to replace the state as
  // well as the returned draw.
  uint32_t x = 0;
  EXPECT_EQ(rb_selfcheck_draw(&x), 0xA5A5A5A5u);
  EXPECT_EQ(x, 0xA5A5A5A5u);
  uint32_t y = 1;
  // In numbers: 1 ^ 8192 = 8193; 8193 >> 17 is 0 and changes nothing; 8193 ^ (8193 << 5) = 8193 ^
  // 262176 = 270369.
  EXPECT_EQ(rb_selfcheck_draw(&y), 270369u);  // 1 ^ 1<<13, ^ >>17, ^ <<5
  rb_selfcheck_reset_for_tests();
  uint16_t b = 0;
  EXPECT_FALSE(rb_selfcheck_mash(&b));  // off: the host's own input stays
}

// ---- the program on the demo disc ----------------------------------------------------------------

// Runs the demo headless with the environment until `until` appears on its output (or 150 s).
std::string run_demo(const Env& env, const std::string& until) {
  // The link and the game file live in this directory, which is removed only after run_program has
  // returned, so both exist for as long as the program needs them.
  corvael_test::TempDir dir;
  const std::string program = dir.file("corvael");
  std::filesystem::create_symlink(corvael_test::build_dir() + "/corvael", program);
  const std::string game = dir.file("game.toml");
  corvael_test::write_file(game, "[game]\nname = \"demo\"\nexe = \"demo.exe\"\nload_address = \"0x80010000\"\n"
                                 "entry_pc = \"0x80010000\"\ntext_size = \"0x1000\"\n\n[recompiler]\nseeds = "
                                 "\"seeds.txt\"\n");
  const std::vector<std::string> args = {"--headless", "--bios", corvael_test::env("DEMO_BOOT_ROM"), "--disc",
                                         corvael_test::env("DEMO_DISC_CUE"), "--game", game};
  // Only the output is handed back. A run that ended without printing `until` therefore shows as a
  // failed find in the caller.
  return corvael_test::run_program(program, args, until, env, 150, dir.path()).output;
}

TEST(SelfCheckDemo, TheFirstWindowOpensAtFrame900AndPasses) {
  const std::string out = run_demo({{"PSX_RB_SELFCHECK", "1"}}, "selfcheck win#1 PASS");
  EXPECT_NE(out.find("corvael: selfcheck enabled interval=600 span=32 fault=0 prime=1 mash=0 rate=75 seed=12648430\n"),
            std::string::npos)
      << out.substr(0, 2000);
  EXPECT_NE(out.find("corvael: selfcheck win#1 snap boundary=900 pc=0x"), std::string::npos);
  // One uncounted pass, then three counted ones.
  EXPECT_NE(out.find("win#1 ambient-prime done"), std::string::npos);
  // The third counted pass is needed for the verdict, which compares #2 with #3.
  EXPECT_NE(out.find("win#1 replay#3 begin"), std::string::npos);
  // Overlay loading stays frozen through the window's passes.
  const size_t first = out.find("corvael: selfcheck win#1 replay#1 begin");
  // Must stop the test here: substr throws when its start is npos.
  ASSERT_NE(first, std::string::npos);
  // Cuts out the one line that begins replay#1, so that a freeze=1 printed elsewhere cannot
  // satisfy the check.
  EXPECT_NE(out.substr(first, out.find('\n', first) - first).find(" freeze=1"), std::string::npos);
  EXPECT_NE(out.find("corvael: selfcheck win#1 PASS warm-resim(#2vs#3) 32/32; cold(#1vs#2) mismatched=0/32; "
                     "restore-drift 0/32 (pass=1 fail=0)\n"),
            std::string::npos)
      << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
}

TEST(SelfCheckDemo, AnInjectedFaultIsAColdMismatchAtMidSpanAndTheVerdictStillPasses) {
  // The fault shows in one of the 32 ticks when pass 1 is compared with pass 2, while passes 2 and
  // 3 still agree on all 32. The verdict rests on the warm pair, so it stays PASS.
  const std::string out = run_demo(
      {{"PSX_RB_SELFCHECK", "1"}, {"PSX_RB_SELFCHECK_FAULT", "1"}, {"PSX_RB_SELFCHECK_MASH", "1"}},
      "selfcheck win#1 PASS");
  // Index 16 is the middle of the default span: 32 / 2.
  EXPECT_NE(out.find("corvael: selfcheck win#1 fault injected idx=16\n"), std::string::npos);
  // The space after ram matters: it shows that the list of differing parts ends there.
  EXPECT_NE(out.find("corvael: selfcheck win#1 COLD idx=16 parts=ram "), std::string::npos);
  // The masher's buttons are replayed exactly: no restore drift either.
  EXPECT_NE(out.find("corvael: selfcheck win#1 PASS warm-resim(#2vs#3) 32/32; cold(#1vs#2) mismatched=1/32; "
                     "restore-drift 0/32 (pass=1 fail=0) mash_edges="),
            std::string::npos)
      << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
}

}  // namespace
