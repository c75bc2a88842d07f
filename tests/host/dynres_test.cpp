// Dynamic-resolution governors on the host side, against a fake OpenGL back end and a fake clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/dynres.h"
#include "host/gl_hooks.h"

namespace {
struct FakeGl {
  int ceiling = 4;
  int level = 4;
  int steps = 0;
  int threaded = 0;
} g_fake;

uint64_t g_ticks;  // 1 tick = 1 us
uint64_t fake_counter() { return g_ticks; }
uint64_t fake_frequency() { return 1000000; }

DynresFrameFacts g_facts;
void fake_facts(DynresFrameFacts* out) { *out = g_facts; }

const HostGlHooks kFake = {
    .backend_active = [] { return 1; },
    .get_dynres_level = [] { return g_fake.ceiling; },
    .dyn_step =
        [](int level) {
          if (level == g_fake.level) return 0;
          g_fake.level = level;
          ++g_fake.steps;
          return 1;
        },
    .get_present_stats =
        [](GlPresentStats* out) {
          *out = GlPresentStats{};
          out->level = g_fake.level;
          out->max_level = g_fake.ceiling;
        },
    .render_thread_active = [] { return g_fake.threaded; },
};

class DynresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = FakeGl{};
    g_ticks = 1000000;
    g_facts = DynresFrameFacts{};
    g_facts.game_entered = true;
    g_facts.window_w = 1280;
    g_facts.window_h = 960;
    g_dynres_config = DynresConfig{};
    g_dynres_config.display_height = 1080;
    unsetenv("PSX_DYNRES_FORCE");
    unsetenv("PSX_DYNRES_TRACE");
    host_gl_install(&kFake);
    dynres_set_clock(fake_counter, fake_frequency);
    dynres_set_facts_source(fake_facts);
  }
  void TearDown() override {
    host_gl_install(nullptr);
    dynres_set_clock(nullptr, nullptr);
    dynres_set_facts_source(nullptr);
    g_dynres.active = false;
  }
  static std::string setup_line() {
    testing::internal::CaptureStdout();
    dynres_setup();
    return testing::internal::GetCapturedStdout();
  }
  // One frame of 1/60 s.
  static void frame() {
    g_ticks += 16667;
    dynres_governor_step();
  }
};

TEST_F(DynresTest, FloorAndCeilingFromTheMinimumLines) {
  struct Case {
    int ceiling, min_lines, lines_per_step;
    const char* line;
  } cases[] = {
      {4, 720, 240, "corvael: dynamic resolution on: 3x..4x (720..960 lines)\n"},
      {2, 720, 240, "corvael: dynamic resolution inert (floor = ceiling): 2x..2x (480..480 lines)\n"},
      {8, 240, 240, "corvael: dynamic resolution on: 1x..8x (240..1920 lines)\n"},
  };
  for (const Case& c : cases) {
    g_fake.ceiling = g_fake.level = c.ceiling;
    g_dynres_config.min_lines = c.min_lines;
    g_dynres_config.lines_per_step = c.lines_per_step;
    EXPECT_EQ(setup_line(), c.line);
  }
  // "display" on a 2160-line display with ceiling 8: floor 8, inert.
  g_fake.ceiling = g_fake.level = 8;
  g_dynres_config.min_lines = -1;
  g_dynres_config.display_height = 2160;
  EXPECT_EQ(setup_line(), "corvael: dynamic resolution inert (floor = ceiling): 8x..8x (1920..1920 lines)\n");
  EXPECT_FALSE(g_dynres.active);
}

TEST_F(DynresTest, ZeroLinesPerStepIsRefusedAndTwoHundredFortyUsed) {
  g_dynres_config.lines_per_step = 0;
  testing::internal::CaptureStderr();
  const std::string out = setup_line();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ignoring invalid dynamic resolution lines per step 0"), std::string::npos) << err;
  EXPECT_EQ(out, "corvael: dynamic resolution on: 3x..4x (720..960 lines)\n");
}

TEST_F(DynresTest, NoLevelsWithoutTheOpenGlBackEnd) {
  host_gl_install(nullptr);
  EXPECT_EQ(setup_line(), "");
  EXPECT_FALSE(g_dynres.active);
  EXPECT_EQ(force_dynres_level(2), -1);
}

TEST_F(DynresTest, FastForwardHoldsTheGovernorDuringItAndOneSecondAfter) {
  setup_line();
  ASSERT_TRUE(g_dynres.active);
  for (int i = 0; i < 30; ++i) frame();  // past the game-entry hold start
  g_ticks += 6000000;                     // the game-entry hold is over
  frame();
  const uint64_t windows_before = g_dynres.load.windows;
  g_facts.fast_forward = true;
  double last_ff = 0;
  for (int i = 0; i < 180; ++i) {  // 3 s held
    frame();
    last_ff = double(g_ticks) / 1e6;
    EXPECT_EQ(g_dynres.status, "fast-forward");
    EXPECT_GE(g_dynres.load.hold_until, last_ff + 1.0 - 1e-9);
  }
  EXPECT_EQ(g_dynres.load.windows, windows_before) << "no window is judged while fast forward runs";
  g_facts.fast_forward = false;
  for (int i = 0; i < 58; ++i) {  // just under 1 s after release: still held
    frame();
    EXPECT_LT(double(g_ticks) / 1e6, g_dynres.load.hold_until);
  }
  EXPECT_EQ(g_dynres.load.windows, windows_before);
  for (int i = 0; i < 60; ++i) frame();
  EXPECT_GT(g_dynres.load.windows, windows_before) << "judging resumes once the hold has passed";
  EXPECT_EQ(g_dynres.status, "");
  EXPECT_EQ(g_fake.steps, 0);
  EXPECT_EQ(g_fake.level, 4);
}

TEST_F(DynresTest, StateLoadAndResizeHolds) {
  setup_line();
  frame();
  frame();  // game entry seen
  g_ticks += 6000000;
  frame();
  dynres_request_savestate_hold();
  frame();
  EXPECT_EQ(g_dynres.status, "savestate load");
  EXPECT_NEAR(g_dynres.load.hold_until, double(g_ticks) / 1e6 + 2.0, 1e-6);
  g_ticks += 3000000;
  g_facts.window_w = 1920;
  frame();
  EXPECT_EQ(g_dynres.status, "window resize");
}

TEST_F(DynresTest, ForcedLevelStepsTheRendererAndShowsInTheJson) {
  setup_line();
  EXPECT_EQ(force_dynres_level(3), 3);
  EXPECT_EQ(g_fake.level, 3);
  EXPECT_EQ(force_dynres_level(9), 4) << "clamped to the ceiling";
  char json[2048];
  const size_t n = dynres_json(json, sizeof json);
  const std::string text(json, n);
  const std::string head =
      "\"enabled\":1,\"requested\":0,\"ceiling\":4,\"floor\":3,\"level\":4,\"internal_lines\":960,\"forced\":4,";
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  EXPECT_NE(text.find("\"up_blocked\":{}"), std::string::npos);
  int on = 0, level = 0, floor = 0, top = 0;
  render_thread_stats(&on, &level, &floor, &top);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(level, 4);
  EXPECT_EQ(floor, 3);
  EXPECT_EQ(top, 4);
}
}  // namespace
