// Mod-selected host options: the setters' limits and lines, and a plan application starting again
// from the user's values.
#include <gtest/gtest.h>

#include <string>

#include "host/fast_forward.h"
#include "host/frame_pacing.h"
#include "host/mod_host_options.h"
#include "cdrom/cdrom.h"

namespace {
// Drives the setters a mod uses to pick host options and the functions that apply those picks,
// checking the return value, the printed line and the global state left behind. Calls go through a
// capture helper that keeps the two output streams apart, because accepted values are reported on
// stdout and refusals on stderr. The options, the pacing, the load acceleration and the drive are
// process-wide, so a test that depends on a starting value sets it first, and hooks installed for
// a plan are taken out again.
struct Captured {
  int result;
  std::string out, err;
};

// Runs f with both streams redirected. googletest allows one capturer per stream at a time, so f
// must not capture anything itself.
template <typename F>
Captured capture(F f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int r = f();
  // Fetching the text is also what ends a capture, so both streams are fetched even when the
  // caller ignores them.
  Captured run{r, testing::internal::GetCapturedStdout(), ""};
  run.err = testing::internal::GetCapturedStderr();
  return run;
}

TEST(ModHostOptions, DisplayAspectLimits) {
  struct Case {
    unsigned num, den;
    // The lower limit is 4:3 itself: 5:4 is 1.25, just under 1.33, and is refused, while 99:1
    // still passes.
    bool ok;
  } cases[] = {{4, 3, true}, {16, 9, true}, {99, 1, true}, {3, 4, false}, {16, 100, false}, {5, 4, false}, {0, 3, false}};
  for (const Case& c : cases) {
    const Captured r = capture([&] { return host_set_fixed_display_aspect(c.num, c.den); });
    EXPECT_EQ(r.result, c.ok ? 1 : 0) << c.num << ":" << c.den;
    if (c.ok) {
      EXPECT_EQ(r.out, "corvael: mod selected fixed display aspect " + std::to_string(c.num) + ":" + std::to_string(c.den) + "\n");
      EXPECT_EQ(g_host_options.fixed_aspect_num, int(c.num));
    } else {
      EXPECT_EQ(r.err, "corvael: mod rejected invalid display aspect " + std::to_string(c.num) + ":" + std::to_string(c.den) + "\n");
    }
  }
  // Depends on the row order: 99:1 is the last accepted row and four refusals follow it, so 99
  // survives only if a refusal leaves the stored value alone.
  EXPECT_EQ(g_host_options.fixed_aspect_num, 99) << "refusals keep the last accepted aspect";
  // 0:0 is a valid request here and means no upper limit, but a zero on one side alone, as in 0:9,
  // is refused.
  const Captured fit = capture([] { return host_set_adaptive_display_aspect(0, 0); });
  EXPECT_EQ(fit.result, 1);
  EXPECT_NE(fit.out.find("fit to window, no upper aspect limit"), std::string::npos);
  EXPECT_EQ(capture([] { return host_set_adaptive_display_aspect(0, 9); }).result, 0);
}

TEST(ModHostOptions, DiscSpeedAndLoadAccelerationLimits) {
  struct Case {
    unsigned a, b;
    // Divisor 0 selects instant reads and then needs a budget of 1 to 256, so 0,0 and 0,257 fail.
    // With a nonzero divisor the budget is dropped: 1024,999 stores 1024 and -1.
    int ok;
    int divisor, budget;
  } disc[] = {{0, 0, 0, 0, 0}, {0, 257, 0, 0, 0}, {0, 256, 1, 0, 256}, {1024, 999, 1, 1024, -1}, {1025, 1, 0, 0, 0}};
  for (const Case& c : disc) {
    const Captured r = capture([&] { return host_set_disc_speed(c.a, c.b); });
    EXPECT_EQ(r.result, c.ok) << c.a << "," << c.b;
    if (c.ok) {
      EXPECT_EQ(g_host_options.disc_speed_divisor, c.divisor);
      EXPECT_EQ(g_host_options.disc_instant_budget, c.budget);
    } else {
      EXPECT_EQ(r.err, "corvael: mod rejected disc speed (divisor " + std::to_string(c.a) + ", instant budget " +
                           std::to_string(c.b) + ")\n");
    }
  }
  // Both values are one past their limit: 1025 for the divisor, as with the disc speed, and 61 for
  // the release frames, of which the next test has 60 accepted.
  EXPECT_EQ(capture([] { return host_set_load_acceleration(1025, 0); }).result, 0);
  EXPECT_EQ(capture([] { return host_set_load_acceleration(0, 61); }).result, 0);
}

TEST(ModHostOptions, LoadAccelerationSelectedDuringThePlanIsAppliedAfterTheReset) {
  // The hook runs inside the application, after the old values are reset. Were the reset to come
  // later, it would wipe out the choice made here.
  set_mod_host_option_hooks([] { host_set_load_acceleration(0, 60); });
  int modes[4] = {1, 1, 1, 1};
  const Captured r = capture([&] { return apply_mod_host_options(modes, false); });
  EXPECT_EQ(r.result, 1);
  EXPECT_NE(r.out.find("corvael: mod selected uncapped load acceleration (60 release frames)\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(g_load_accel.enabled);
  // Divisor 0 stands for uncapped, and linger holds the 60 release frames.
  EXPECT_EQ(g_load_accel.divisor, 0);
  EXPECT_EQ(g_load_accel.linger, 60);
  // The next application without the feature starts from the reset values.
  set_mod_host_option_hooks([] { host_set_controller_mode_override(1, 2); });
  // Captured just to keep the lines out of the test log; the result is not looked at.
  capture([&] { return apply_mod_host_options(modes, false); });
  EXPECT_FALSE(g_load_accel.enabled);
  EXPECT_EQ(modes[1], 2) << "a plan's controller mode reaches the caller's record";
  EXPECT_EQ(modes[0], 1);
  // The hook is global, so one left installed would also run in a later test's application.
  set_mod_host_option_hooks(nullptr);
}

TEST(ModHostOptions, NativePacingDoesNotOutliveThePlan) {
  // Starts from an empty snapshot, so pacing saved by an earlier application cannot be restored in
  // place of the values set next.
  g_host_options.snapshot = PacingSnapshot{};
  g_pacing.vsync_mode = 1;
  g_pacing.pacing_interval_ms = g_pacing.guest_interval_ms = kNtscFrameIntervalMs;
  int modes[4] = {1, 1, 1, 1};
  set_mod_host_option_hooks([] { host_set_native_vblank_rate(120); });
  const Captured r = capture([&] { return apply_mod_host_options(modes, false); });
  EXPECT_NE(r.out.find("native guest VBlank pacing at 120 FPS (8.3333 ms/frame)"), std::string::npos) << r.out;
  // A native rate turns vsync off and paces by time instead: 1000 / 120 gives 8.3333 ms a frame.
  EXPECT_EQ(g_pacing.vsync_mode, 0);
  EXPECT_DOUBLE_EQ(g_pacing.pacing_interval_ms, 1000.0 / 120);
  set_mod_host_option_hooks(nullptr);
  // With no hook to choose a rate, this application has to bring back vsync mode 1 and both NTSC
  // intervals by itself.
  capture([&] { return apply_mod_host_options(modes, false); });
  EXPECT_EQ(g_pacing.vsync_mode, 1);
  EXPECT_DOUBLE_EQ(g_pacing.pacing_interval_ms, kNtscFrameIntervalMs);
  EXPECT_DOUBLE_EQ(g_pacing.guest_interval_ms, kNtscFrameIntervalMs);
  EXPECT_EQ(capture([] { return host_set_native_vblank_rate(59); }).result, 0);
}
// game.toml's split view and its aspect set a match's display aspect, and only a match's.
TEST(ModHostOptions, TheGamesSplitViewAspectIsTheMatchsDisplayAspect) {
  struct Case {
    const char* viewport;
    const char* aspect;
    bool netplay;
    int num, den;
    // The adaptive row expects 16:9 as well as the flag, so adaptive mode also replaces the fixed
    // pair seeded below.
    bool adaptive;
  } cases[] = {
      {"vertical_split", "21:9", true, 21, 9, false}, {"vertical_split", "16:9", true, 16, 9, false},
      {"vertical_split", "adaptive", true, 16, 9, true}, {"vertical_split", "21:9", false, 4, 3, false},
      {"", "21:9", true, 4, 3, false},                 {"vertical_split", "", true, 4, 3, false},
  };
  for (const Case& c : cases) {
    // Seeds each row with 4:3, which is what the rows expect when the aspect must stay untouched:
    // no match, no split view or no aspect text.
    g_host_options.fixed_aspect_num = 4;
    g_host_options.fixed_aspect_den = 3;
    g_host_options.adaptive_aspect = false;
    set_netplay_viewport(c.viewport, c.aspect);
    capture([&] {
      apply_netplay_viewport_aspect(c.netplay);
      // The value means nothing; capture needs an int from the callable.
      return 0;
    });
    EXPECT_EQ(g_host_options.fixed_aspect_num, c.num) << c.viewport << " " << c.aspect << " " << c.netplay;
    EXPECT_EQ(g_host_options.fixed_aspect_den, c.den) << c.viewport << " " << c.aspect;
    EXPECT_EQ(g_host_options.adaptive_aspect, c.adaptive) << c.viewport << " " << c.aspect;
  }
  set_netplay_viewport("", "");
}

}  // namespace

// The drive's read speed at game start: game.toml's disc_speed, replaced by the disc-speed mod's
// choice; the drive reads at it from the game's entry on (the BIOS at the normal speed).
TEST(ModHostOptions, DiscSpeedFromTheGameOrTheModReachesTheDrive) {
  struct Case {
    const char* speed;  // null: not set
    int budget;
    // A mod's divisor wins over the game's: "2x" with a mod's 4 gives 4. The budget is settled
    // separately: for "instant" 16 with a mod's 2,0 the mod leaves no budget, so the rate stays at
    // the game's 16. With no budget from either the rate is 32, and the unsupported "8x" falls
    // back to divisor 1.
    int mod_divisor, mod_budget;  // -1: no mod
    int divisor, rate;
  } cases[] = {
      {nullptr, 0, -1, -1, 1, 32},     {"4x", 0, -1, -1, 4, 32},   {"2x", 0, -1, -1, 2, 32},
      {"instant", 64, -1, -1, 0, 64},  {"8x", 0, -1, -1, 1, 32},   {"2x", 0, 4, 0, 4, 32},
      {nullptr, 0, 0, 128, 0, 128},    {"instant", 16, 2, 0, 2, 16},
  };
  for (const Case& c : cases) {
    // -1 marks a value no mod has chosen; without this the previous row's choice would carry over.
    g_host_options.disc_speed_divisor = g_host_options.disc_instant_budget = -1;
    // Compared with >= because 0 is a real choice, instant reads, as in the row with budget 128.
    if (c.mod_divisor >= 0) {
      ASSERT_EQ(host_set_disc_speed(unsigned(c.mod_divisor), unsigned(c.mod_budget)), 1);
    }
    const Captured run = capture([&] { return apply_disc_speed(c.speed != nullptr, c.speed ? c.speed : "", c.budget); });
    EXPECT_EQ(run.result, c.divisor) << (c.speed ? c.speed : "(none)");
    cdrom_restore_speed_divisor();  // the game's entry
    CdromSnapshot after{};
    cdrom_fill_debug_state(&after);
    EXPECT_EQ(after.speed_divisor, c.divisor) << (c.speed ? c.speed : "(none)");
    EXPECT_EQ(cdrom_get_instant_rate(), c.rate);
    // The line is expected just when the divisor differs from 1, so "8x" and an unset speed print
    // nothing.
    EXPECT_EQ(run.out.find("corvael: disc speed divisor=") != std::string::npos, c.divisor != 1) << run.out;
  }
  // Puts the drive itself back to normal speed too, since it outlives this test.
  g_host_options.disc_speed_divisor = g_host_options.disc_instant_budget = -1;
  apply_disc_speed(false, "", 0);
  cdrom_restore_speed_divisor();
}
