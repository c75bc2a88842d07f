// Dynamic-resolution governors on the host side, against a fake OpenGL back end and a fake clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/dynres.h"
#include "host/gl_hooks.h"

namespace {
// State behind the fake back end, kept in one global because the hooks in kFake are lambdas
// without captures and can reach nothing else. SetUp assigns a fresh value, so each test starts at
// level 4 under a ceiling of 4 with no steps counted.
struct FakeGl {
  int ceiling = 4;
  int level = 4;
  int steps = 0;
  int threaded = 0;
  int timing = 0;             // the render thread times its frames (asked through dynres_thread_mode)
  GlGpuTimes times{};         // its totals so far
} g_fake;

// Time moves only when a test adds to this, so holds of several seconds pass at once and the
// results do not depend on the speed of the host.
uint64_t g_ticks;  // 1 tick = 1 us
uint64_t fake_counter() { return g_ticks; }
uint64_t fake_frequency() { return 1000000; }

// What the governor is told about the current frame; a test edits it between frames to start fast
// forward or resize the window.
DynresFrameFacts g_facts;
void fake_facts(DynresFrameFacts* out) { *out = g_facts; }

const HostGlHooks kFake = {
    .backend_active = [] { return 1; },
    .get_dynres_level = [] { return g_fake.ceiling; },
    .dyn_step =
        [](int level) {
          // A request for the level already in use returns 0 and is not counted, so `steps` holds
          // real changes only.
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
    .get_gpu_times = [](GlGpuTimes* out) { *out = g_fake.times; },
    .get_frame_counters =
        [](GlFrameCounters* out) {
          *out = GlFrameCounters{};
          out->measured = g_fake.times.frames;
          out->gpu = g_fake.times.gpu_frames;
        },
    .render_thread_active = [] { return g_fake.threaded; },
    .dynres_thread_mode =
        [](int on) {
          // Hands back the previous setting, as an exchange does, while the new one decides
          // whether rendered_frame adds times.
          const int was = g_fake.timing;
          g_fake.timing = on;
          return was;
        },
};

class DynresTest : public ::testing::Test {
 protected:
  // The hooks, clock, facts and configuration are process-wide, so all are set again here before a
  // test calls dynres_setup. The two variables are removed so that values exported in the calling
  // shell cannot reach a test.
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
  // Runs the set-up and returns what it printed on stdout. The ceiling and g_dynres_config must be
  // filled in first, since the line reports the range worked out from them.
  static std::string setup_line() {
    testing::internal::CaptureStdout();
    dynres_setup();
    return testing::internal::GetCapturedStdout();
  }
  // One frame of 1/60 s.
  static void frame() {
    // The clock advances before the step, so the governor sees the time at the end of the frame:
    // 16,667 ticks of 1 us.
    g_ticks += 16667;
    dynres_governor_step();
  }
  // One frame of 1/60 s whose real frame cost the render thread `share` of it (CPU and GPU alike),
  // timed while the governor asked for timing.
  static void rendered_frame(double share) {
    if (g_fake.timing) {
      // A share of 1.6 gives 26,667,200 ns, well over the 16.667 ms frame; 0.1 gives 1,666,700 ns.
      const uint64_t ns = uint64_t(share * 16667000.0);
      GlGpuTimes& t = g_fake.times;
      ++t.frames, ++t.gpu_frames;
      // These are running totals, never cleared within a test, so the cost of one frame is the
      // difference between two readings.
      t.busy_ns += ns, t.cpu_ns += ns, t.gpu_ns += ns;
    }
    frame();
  }
};

TEST_F(DynresTest, FloorAndCeilingFromTheMinimumLines) {
  struct Case {
    int ceiling, min_lines, lines_per_step;
    const char* line;
  } cases[] = {
      {4, 720, 240, "corvael: dynamic resolution on: 3x..4x (720..960 lines)\n"},
      {2, 720, 240, "corvael: dynamic resolution inert (floor = ceiling): 2x..2x (480..480 lines); it steps only between dynamic_resolution_min and a higher internal_resolution\n"},
      {8, 240, 240, "corvael: dynamic resolution on: 1x..8x (240..1920 lines)\n"},
  };
  // The floor is min_lines / lines_per_step, held to the ceiling: 720 / 240 = 3 lies below 4, but
  // with a ceiling of 2 it becomes 2 and leaves no range to step in.
  for (const Case& c : cases) {
    g_fake.ceiling = g_fake.level = c.ceiling;
    g_dynres_config.min_lines = c.min_lines;
    g_dynres_config.lines_per_step = c.lines_per_step;
    EXPECT_EQ(setup_line(), c.line);
  }
  // "display" on a 2160-line display with ceiling 8: floor 8, inert.
  g_fake.ceiling = g_fake.level = 8;
  // -1 selects the display's height: 2160 / 240 = 9, cut to the ceiling of 8. The 240 is left over
  // from the last case of the loop.
  g_dynres_config.min_lines = -1;
  g_dynres_config.display_height = 2160;
  EXPECT_EQ(setup_line(), "corvael: dynamic resolution inert (floor = ceiling): 8x..8x (1920..1920 lines); it steps only between dynamic_resolution_min and a higher internal_resolution\n");
  EXPECT_FALSE(g_dynres.active);
}

TEST_F(DynresTest, ZeroLinesPerStepIsRefusedAndTwoHundredFortyUsed) {
  g_dynres_config.lines_per_step = 0;
  // The stderr capture encloses the stdout capture inside setup_line; googletest keeps one capture
  // per stream, so the two do not clash.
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
    // The hold is pushed forward on each fast-forward frame, to at least one second past the
    // current time; the 1e-9 allows for rounding in the doubles.
    EXPECT_GE(g_dynres.load.hold_until, last_ff + 1.0 - 1e-9);
  }
  EXPECT_EQ(g_dynres.load.windows, windows_before) << "no window is judged while fast forward runs";
  g_facts.fast_forward = false;
  // 58 frames are 0.967 s, so the hold set by the last fast-forward frame has not yet run out.
  for (int i = 0; i < 58; ++i) {  // just under 1 s after release: still held
    frame();
    EXPECT_LT(double(g_ticks) / 1e6, g_dynres.load.hold_until);
  }
  EXPECT_EQ(g_dynres.load.windows, windows_before);
  // This makes 118 frames since release, about 1.97 s, which leaves nearly a second beyond the
  // hold for a window to be judged.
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
  // 3 s outlasts the 2 s savestate hold, so the status read next comes from the resize.
  g_ticks += 3000000;
  g_facts.window_w = 1920;
  frame();
  EXPECT_EQ(g_dynres.status, "window resize");
}

// With the render thread the render-cost governor decides from the frames the thread timed: a load
// above the frame's budget steps the level down, a light one brings it back up; the debug answer
// carries the per-frame CPU and GPU times of the last decision.
TEST_F(DynresTest, RenderThreadStepsDownUnderLoadAndUpAgain) {
  g_fake.threaded = 1;
  setup_line();
  ASSERT_TRUE(g_dynres.active);
  int frames = 0;
  // Stops at the first step down; the bound of 6,000 frames (100 s of fake time) makes a governor
  // that never steps fail instead of looping forever.
  for (; frames < 6000 && g_fake.level == 4; ++frames) rendered_frame(1.6);
  EXPECT_EQ(g_fake.timing, 1) << "the governor asks the render thread for its frame times";
  ASSERT_LT(g_fake.level, 4) << "no step down in " << frames << " loaded frames; thin windows "
                             << g_dynres.cost.thin_windows << " of " << g_dynres.cost.windows;
  EXPECT_GE(g_dynres.cost.downs, 1u);
  EXPECT_EQ(g_dynres.cost.thin_windows, 0u);
  char json[2048];
  std::string text(json, dynres_json(json, sizeof json));
  EXPECT_NE(text.find("\"mode\":\"render_thread\""), std::string::npos) << text;
  // The field must not read zero, which shows that the measured times reached the answer.
  EXPECT_EQ(text.find("\"cpu_ms\":0.000,"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"gpu_ms\":0.000,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"frames_measured\":" + std::to_string(g_fake.times.frames) + ","), std::string::npos) << text;
  for (frames = 0; frames < 20000 && g_fake.level < 4; ++frames) rendered_frame(0.1);
  EXPECT_EQ(g_fake.level, 4) << "no step back up in " << frames << " light frames";
  EXPECT_GE(g_dynres.cost.ups, 1u);
}

TEST_F(DynresTest, ForcedLevelStepsTheRendererAndShowsInTheJson) {
  setup_line();
  EXPECT_EQ(force_dynres_level(3), 3);
  EXPECT_EQ(g_fake.level, 3);
  // The return value is the level really applied, so asking for 9 gives 4, and the JSON below
  // reports 4 as forced.
  EXPECT_EQ(force_dynres_level(9), 4) << "clamped to the ceiling";
  char json[2048];
  const size_t n = dynres_json(json, sizeof json);
  const std::string text(json, n);
  const std::string head =
      "\"enabled\":1,\"requested\":4,\"ceiling\":4,\"floor\":3,\"level\":4,\"internal_lines\":960,\"forced\":4,";
  // Comparing the start of the text fixes the order of these fields as well as their values; 960
  // lines are 4 x 240.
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
