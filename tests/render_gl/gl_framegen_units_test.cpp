// The frame-generation side of the OpenGL back end without a context: present clocks and flip
// phases, the vertex-capture match, the planner driven as the render thread would with a fake solver
// and clock, the breaker's holds, the statistics JSON, the render-pass helpers, the wide-aspect
// clamp and the stereo freshness rule.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framegen/fg_services.h"
#include "render_gl/gl_dynres.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_pass.h"
#include "render_gl/gl_settings.h"
#include "render_gl/gl_stereo.h"
#include "render_gl/gl_temporal.h"
#include "render_gl/gl_threaded.h"
#include "render_gl/gl_wide.h"

namespace {

// ---- A small JSON checker: true when `s` is one well-formed value. ----
struct Json {
  // The cursor into a NUL-terminated string. A parser that succeeds leaves it just past what it
  // consumed. After a failure its position means nothing, so callers return false at once without
  // reading through it again.
  const char* p;
  void ws() {
    while (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r') ++p;
  }
  bool string() {
    if (*p != '"') return false;
    for (++p; *p && *p != '"'; ++p) {
      if (*p == '\\') {
        // A backslash as the last character lands on the terminator here. Returning now keeps the
        // loop's own increment from stepping past the end of the buffer.
        if (!*++p) return false;
      } else if (static_cast<unsigned char>(*p) < 0x20) {
        // Raw control characters are not allowed inside a JSON string. The cast above matters
        // where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative and count as
        // below 0x20.
        return false;
      }
    }
    if (*p != '"') return false;
    ++p;
    return true;
  }
  // Takes an optional minus, digits, and an optional fraction that needs a digit after the point.
  // Exponents are not read: for 1e5 it stops at the e and succeeds, and the caller then fails on
  // the leftover text.
  bool number() {
    const char* start = p;
    if (*p == '-') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    if (*p == '.') {
      ++p;
      if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
      while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    }
    return p > start;
  }
  // Picks the rule by the first character after white space and recurses for members and elements.
  // Trailing text is not its concern; valid_json() checks that for the outermost value.
  bool value() {
    ws();
    if (*p == '{') {
      ++p;
      ws();
      if (*p == '}') return ++p, true;
      for (;;) {
        ws();
        if (!string()) return false;
        ws();
        // The increment happens even on a mismatch, so at the end of the text the cursor passes
        // the terminator. That does no harm because the false return goes straight up through each
        // caller.
        if (*p++ != ':') return false;
        if (!value()) return false;
        ws();
        if (*p == ',') {
          ++p;
          // After a comma the loop demands another quoted key, which is why a closing brace right
          // after a comma is rejected.
          continue;
        }
        return *p++ == '}';
      }
    }
    if (*p == '[') {
      ++p;
      ws();
      if (*p == ']') return ++p, true;
      for (;;) {
        if (!value()) return false;
        ws();
        if (*p == ',') {
          ++p;
          continue;
        }
        return *p++ == ']';
      }
    }
    if (*p == '"') return string();
    if (!std::strncmp(p, "true", 4) || !std::strncmp(p, "null", 4)) return p += 4, true;
    if (!std::strncmp(p, "false", 5)) return p += 5, true;
    // Everything unrecognised ends here and needs a digit or a minus, so a nan or inf printed into
    // the text makes the whole document invalid.
    return number();
  }
};
bool valid_json(const std::string& s) {
  Json j{s.c_str()};
  if (!j.value()) return false;
  j.ws();
  return *j.p == 0;
}

// ---- Present clocks ----

TEST(PresentClock, GuestFasterThanDisplayIsRefusedAndClears) {
  PresentSchedule s{};
  double next = 0;
  // An accepted frame comes first so that the schedule holds something. Without it the zeros
  // expected after the refusal would already be there from the initialisation.
  ASSERT_EQ(present_clock_frame(&s, 1000, 1e6, 30, 60, &next), 1);
  EXPECT_GT(s.period, 0);
  EXPECT_EQ(present_clock_frame(&s, 2000, 1e6, 60, 50, &next), 0);
  EXPECT_EQ(s.next_frame, 0);
  EXPECT_EQ(s.period, 0);
  EXPECT_EQ(s.end, 0);
}

// The start is clamped to 0..1 and the end to start..1. So 0.25 with an end of 2 gives 0.25..1,
// while 0.5 with an end of 0.25 gives 0.5..0.5, because an end before the start is raised to it.
TEST(PresentClock, BlendRangeDueAndFrameEnd) {
  struct Case {
    double a, b, a0, a1;
  } cases[] = {{0.25, 0, 0.25, 0.25}, {0.25, 2, 0.25, 1}, {0.5, 0.25, 0.5, 0.5},
               {0, 0.75, 0, 0.75},    {-1, 0, 0, 0},      {3, 0.5, 1, 1}};
  for (const Case& c : cases) {
    PresentSchedule s{};
    ASSERT_EQ(present_clock_frame_blend(&s, 100, 1000, 50, 200, c.a, c.b, nullptr), 1);
    EXPECT_DOUBLE_EQ(s.blend_start, c.a0) << c.a << " " << c.b;
    EXPECT_DOUBLE_EQ(s.blend_end, c.a1) << c.a << " " << c.b;
  }
  PresentSchedule s{};
  // The arguments are the time 100, 1000 ticks a second, 50 frames and 200 refreshes a second: a
  // frame lasts 1000 / 50 = 20 ticks and a refresh 1000 / 200 = 5. The presents fall at 105, 110,
  // 115 and 120.
  ASSERT_EQ(present_clock_frame(&s, 100, 1000, 50, 200, nullptr), 1);  // frame 20, period 5
  EXPECT_EQ(present_clock_frame_end(&s), 120u);
  uint64_t t = 0;
  EXPECT_EQ(present_clock_due(&s, 104, 200, &t), 0) << "the first present is at 105";
  ASSERT_EQ(present_clock_due(&s, 116, 200, &t), 1);
  EXPECT_EQ(t, 115u) << "the last one due, not the first";
  present_clock_skip(&s);
  EXPECT_DOUBLE_EQ(s.next_present, 120);
}

TEST(FlipPhase, ThreePresentsPerFrame) {
  FlipPhase f;
  present_clock_reset_alt(&f);
  double a = -1, b = -1;
  // One whole source frame of three presents teaches the count.
  flip_phase_step(&f, 1, &a, &b);
  // A second argument of 0 marks a repeat of the same source frame. These two repeats complete the
  // count of three, which the fresh present at the start of the loop below can then use as the
  // divisor.
  flip_phase_step(&f, 0, &a, &b);
  flip_phase_step(&f, 0, &a, &b);
  const double want[4] = {0, 1.0 / 3, 2.0 / 3, 0};
  const int fresh[4] = {1, 0, 0, 1};
  for (int i = 0; i < 4; ++i) {
    flip_phase_step(&f, fresh[i], &a, &b);
    EXPECT_DOUBLE_EQ(a, want[i]) << i;
  }
  EXPECT_EQ(f.per_frame, 3);
  // A null tracker still fills the outputs, with the whole interval 0 to 1, so a caller that
  // ignores the return value has usable phases.
  EXPECT_EQ(flip_phase_step(nullptr, 0, &a, &b), 0);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
}

// A generation of the real frame and in-between images at 0.25 and 0.75 of its window: hold shows
// the newest image at or before the phase, the blends mix the two around it, and past the last
// image that image stays.
TEST(PassGeneration, ThePhasePicksTheImagesAndTheirWeight) {
  GlPassGeneration g{};
  g.count = 3;
  // Phases are stored in 65536ths of the window: 16384 / 65536 = 0.25 and 49152 / 65536 = 0.75.
  // Entry 0 is the real frame at phase 0.
  g.phases[1] = 16384, g.phases[2] = 49152;
  struct Case {
    // The weight is the share of image b. At 0.125, halfway from 0 to 0.25, images 0 and 1 mix at
    // 0.5; at 0.5, halfway from 0.25 to 0.75, images 1 and 2 do. A single image is reported as a
    // equal to b with weight 1.
    double phase;
    int hold, ok, a, b;
    double weight;
  } cases[] = {
      {0.0, 0, 1, 0, 1, 0.0},   {0.125, 0, 1, 0, 1, 0.5}, {0.5, 0, 1, 1, 2, 0.5},  {0.75, 0, 1, 2, 2, 1.0},
      {1.2, 0, 1, 2, 2, 1.0},   {0.125, 1, 1, 0, 0, 1.0}, {0.5, 1, 1, 1, 1, 1.0},  {0.75, 1, 1, 2, 2, 1.0},
      {-0.01, 0, 0, 0, 0, 0.0}, {NAN, 1, 0, 0, 0, 0.0},
  };
  for (const Case& c : cases) {
    int a = -1, b = -1;
    double w = -1;
    ASSERT_EQ(gl_generation_pick(&g, c.phase, c.hold, &a, &b, &w), c.ok) << c.phase << " hold " << c.hold;
    // A refused phase (negative or NaN) promises nothing about the outputs, so the zeros in those
    // rows of the table are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(a, c.a) << c.phase << " hold " << c.hold;
    EXPECT_EQ(b, c.b) << c.phase << " hold " << c.hold;
    EXPECT_DOUBLE_EQ(w, c.weight) << c.phase << " hold " << c.hold;
  }
  g.count = 1;
  int a = -1, b = -1;
  double w = 0;
  ASSERT_EQ(gl_generation_pick(&g, 0.5, 0, &a, &b, &w), 1);
  EXPECT_EQ(a + b, 0) << "the real frame alone";
  g.count = 0;
  EXPECT_EQ(gl_generation_pick(&g, 0.5, 0, &a, &b, &w), 0);
}

// A generation stays matchable from its start up to four frames of its window later.
TEST(PassGeneration, FreshnessCoversFourFramesOfTheWindow) {
  // The limit is 4 * window * frames and is inclusive. With a window of 100, an age of 400 is
  // fresh for one frame and 401 is not; for two frames the limit is 800. A frame count of 0 is
  // treated as 1, and a stamp later than the clock is stale.
  struct Case {
    uint64_t stamp, now;
    int frames, fresh;
  } cases[] = {{1000, 1000, 1, 1}, {1000, 1400, 1, 1}, {1000, 1401, 1, 0}, {1000, 1800, 2, 1},
               {1000, 1801, 2, 0}, {1000, 1400, 0, 1}, {1001, 1000, 1, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(gl_generation_fresh(c.stamp, c.now, 100, c.frames), c.fresh) << c.now - c.stamp << " " << c.frames;
}

TEST(VertexCapture, MatchesWithinOneAndAHalfPixels) {
  // The words are three vertex ids followed by an x, y pair for each vertex; the match looks at
  // those pairs. The remaining words stay zero here.
  int32_t cap[21] = {7, 8, 9, 10, 20, 30, 40, 50, 60};
  const struct {
    float dx;
    int match;
  } cases[] = {{0, 1}, {1.5f, 1}, {-1.5f, 1}, {1.6f, 0}, {-1.6f, 0}};
  for (const auto& c : cases) {
    // One vertex is shifted along one axis at a time, x of the first and then y of the second, so
    // a single coordinate out of range is enough to reject the whole triangle. The limit itself,
    // 1.5, still matches.
    const float x[3] = {10 + c.dx, 30, 50}, y[3] = {20, 40, 60};
    EXPECT_EQ(fg_vertex_capture_matches(cap, x, y), c.match) << c.dx;
    const float y2[3] = {20, 40 + c.dx, 60};
    const float x2[3] = {10, 30, 50};
    EXPECT_EQ(fg_vertex_capture_matches(cap, x2, y2), c.match) << "y " << c.dx;
  }
}

// Op 38 records a vertex capture and op 9 a flat triangle. The capture waits for the next
// triangle, which takes its ids if the positions agree; a shift of 1 pixel does and a shift of 2
// does not, leaving id 0.
TEST(VertexCapture, TheExecutorTakesTheIdsOfAMatchingCaptureOnce) {
  frame_generation(1);
  GlFgSlot& slot = g_gl_fg.slots[g_gl_fg.current_slot];
  const int32_t capture[21] = {7, 8, 9, 10, 20, 30, 40, 50, 60, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13};
  const struct {
    int32_t dx;
    uint32_t id0;
  } cases[] = {{1, 7}, {2, 0}};
  for (const auto& c : cases) {
    gl_fg_capture_record(38, 0, capture, sizeof capture);
    const int32_t tri[7] = {10 + c.dx, 20, 30, 40, 50, 60, 0x1234};
    gl_fg_capture_record(9, 0, tri, sizeof tri);
    ASSERT_GT(slot.prim_count, 0);
    const CapturedPrimitive& p = slot.prims[slot.prim_count - 1];
    EXPECT_EQ(p.ids[0], c.id0) << c.dx;
    EXPECT_EQ(p.sx[0], float(10 + c.dx));
  }
  // The last capture was offered to the triangle shifted by 2 and missed. This one sits exactly on
  // the captured positions and still gets no id, so a capture is used up by the first primitive
  // after it, matching or not.
  const int32_t tri[7] = {10, 20, 30, 40, 50, 60, 0x1234};
  gl_fg_capture_record(9, 0, tri, sizeof tri);
  EXPECT_EQ(slot.prims[slot.prim_count - 1].ids[0], 0u) << "a capture serves one primitive";
  EXPECT_EQ(slot.prims[slot.prim_count - 1].hash, slot.prims[0].hash)
      << "the hash covers the kind words, not positions";
  EXPECT_EQ(slot.offset_count, 3) << "the drawing records join the command list, the vertex captures do not";
  frame_generation(0);
}

// ---- The planner with a fake solver and clock ----

uint64_t s_now_ns = 0;
// Counters shared by the fakes below. SetUp() zeroes them, so a test that calls it again in a loop
// counts each case separately.
int s_presents = 0, s_timer_calls = 0, s_solves = 0;
// Time stands still unless a test moves s_now_ns, which makes holds and cadences exact to the
// nanosecond.
uint64_t fake_now() { return s_now_ns; }
void fake_present(uint16_t, const void*, uint32_t) { ++s_presents; }
uint64_t fake_timer(void*, uint64_t) { return ++s_timer_calls, 0; }
int fake_no_camera(const FgCaptureList*, const FgCaptureList*, const CameraSolverTuning*, FgSolveResult* r,
                   FgVertexPlacement*) {
  ++s_solves;
  *r = FgSolveResult{};
  // Set after the result is cleared, which would otherwise wipe it. The planner hands this text on
  // as its reject_why.
  r->reason = "no camera";
  return 0;
}

// Drives the planner on the test's own thread with the solver, clock, timer and present replaced.
// The state lives in globals, so SetUp() has to rebuild it completely; several tests call it again
// for each case and then apply their own settings on top.
class FgPlanner : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before frame generation is switched on, since switching on is when the variable
    // takes effect: tests that want force set it and then call frame_generation(1) again.
    unsetenv("PSX_FRAME_GEN_FORCE");
    frame_generation(1);
    gl_fg_planner_reset();
    g_gl_fg.view_count = 0;
    // The reset must come before the assignments below, because it puts the default services back
    // and would drop the fakes.
    gl_fg_services_reset();
    g_gl_fg_services.now_ns = fake_now;
    g_gl_fg_services.present = fake_present;
    g_gl_fg_services.timer = fake_timer;
    g_gl_fg_services.gather_views = fake_no_camera;
    s_now_ns = 100'000'000'000ull;
    s_presents = s_timer_calls = s_solves = 0;
  }
  void TearDown() override {
    frame_generation(0);
    unsetenv("PSX_FRAME_GEN_FORCE");
    gl_fg_services_reset();
    gl_fg_planner_reset();
  }
  // Shows the 320x240 display area at x with op 31 and returns how many generated frames the
  // planner wants. The clock first moves by one 60 Hz frame, 16,666,667 ns, so successive presents
  // have distinct times.
  int present(int x) {
    const int32_t view[4] = {x, 0, 320, 240};
    s_now_ns += 16'666'667;
    return gl_fg_plan_present(31, nullptr, 0, view, 0);
  }
  // Draws an 8x8 rectangle ten pixels inside the view whose origin is x. The view it falls in
  // decides which display the drawing is captured for, so the x passed here must be that of a view
  // already presented.
  void fill_at(int x) {
    const int32_t words[5] = {x + 10, 10, 8, 8, 0x7FFF};
    gl_fg_capture_record(7, 0, words, sizeof words);
  }
};

TEST_F(FgPlanner, FramesPresentedTwiceGiveTwoVBlanksPerFlipAndOneDupPerFlip) {
  // The origin alternates between 0 and 320, each shown twice: 0, 0, 320, 320 and so on. Of the
  // eight presents, the four that change the origin (the first included) are flips and the four
  // repeats are dups.
  for (int frame = 0; frame < 4; ++frame) {
    present((frame & 1) * 320);
    present((frame & 1) * 320);
  }
  EXPECT_EQ(g_gl_fg_plan.flips, 4u);
  EXPECT_EQ(g_gl_fg_plan.dups, 4u);
  EXPECT_EQ(g_gl_fg_plan.vblanks_per_flip, 2);
  EXPECT_EQ(s_presents, 8) << "every present is shown plainly";
}

TEST_F(FgPlanner, AFifthViewDropsTheOldest) {
  // The origins are 0, 200, 400, 600 and 800. Four views are kept in order of arrival, so the
  // fifth pushes out 0 and the rest move down one place.
  for (int i = 0; i < 5; ++i) present(i * 200);
  ASSERT_EQ(g_gl_fg.view_count, 4);
  EXPECT_EQ(g_gl_fg.views[0][0], 200);
  EXPECT_EQ(g_gl_fg.views[3][0], 800);
}

// The cadence is refresh / frame rate. At 240 Hz it is 240 / 60 = 4, which leaves 3 generated
// frames beside the real one; at 60 Hz it is 1, and force raises the resulting 0 to 1.
TEST_F(FgPlanner, ForcedPlansAreCadenceMinusOneAtLeastOne) {
  struct Case {
    double refresh;
    int cadence, planned;
  } cases[] = {{240, 4, 3}, {120, 2, 1}, {60, 1, 1}};
  for (const Case& c : cases) {
    // Starts each case from a fresh planner and zeroed counters. It also clears the environment
    // variable, so the variable has to be set after this call and frame generation switched on
    // once more.
    SetUp();
    setenv("PSX_FRAME_GEN_FORCE", "1", 1);
    frame_generation(1);
    ASSERT_EQ(g_gl_fg.forced, 1);
    gl_set_framegen_rates(c.refresh, 60);
    // Two views drawn alternately: each present completes the capture of the other.
    EXPECT_EQ(present(0), 0);
    EXPECT_EQ(present(320), 0);
    fill_at(0);
    fill_at(320);
    EXPECT_EQ(present(0), 0) << "one complete slot is not enough";
    EXPECT_STREQ(g_gl_fg_plan.noplan_why, "older list invalid");
    fill_at(0);
    // Now two captures are complete and a solve can run. The fake solver fails in both directions,
    // yet force plans anyway; the next test goes through the same presents without force and gets
    // 0.
    EXPECT_EQ(present(320), c.planned) << c.refresh;
    EXPECT_EQ(g_gl_fg_plan.cadence, c.cadence) << c.refresh;
    EXPECT_EQ(s_solves, 2) << "method 0 tries both directions";
    EXPECT_EQ(s_timer_calls, 1) << "the cycle opens and the timer runs at once";
    EXPECT_EQ(g_gl_fg_plan.cycle_open, 1);
  }
}

// The planner starts as the program has it, never set up: the first present sets up the breaker,
// the statistics and the planning ceiling (15), so the budget path reaches the solver.
TEST_F(FgPlanner, WithoutForceTheFakeSolverRejects) {
  g_gl_fg_plan = GlFgPlanner{};
  // At 240 Hz over 60 there is room for three generated frames, so the 0 at the end comes from the
  // solver's refusal and not from the cadence.
  gl_set_framegen_rates(240, 60);
  present(0);
  present(320);
  fill_at(0);
  fill_at(320);
  present(0);
  fill_at(0);
  EXPECT_EQ(present(320), 0);
  EXPECT_EQ(g_gl_fg_plan.rejected, 1u);
  EXPECT_STREQ(g_gl_fg_plan.reject_why, "no camera");
  EXPECT_EQ(g_gl_fg_plan.ceiling.ceiling, 15);
}

TEST_F(FgPlanner, DisplaySizeChangeNamesBothSizes) {
  present(0);
  // The second view differs from the first in width as well as origin. The reason text puts the
  // older display first, each as size@origin.
  const int32_t wide[4] = {320, 0, 256, 240};
  gl_fg_plan_present(31, nullptr, 0, wide, 0);
  fill_at(0);
  fill_at(320);
  present(0);
  fill_at(0);
  gl_fg_plan_present(31, nullptr, 0, wide, 0);
  EXPECT_STREQ(g_gl_fg_plan.noplan_why, "display size changed 320x240@0,0 -> 256x240@320,0");
}

TEST_F(FgPlanner, BreakerHoldsDoubleWithinTheRetripWindowAndRestartAfter) {
  g_gl_fg.method = 0;
  gl_fg_planner_reset();
  // A reference to the live breaker, so each check below sees the state after the latest trip.
  // Times are in seconds while the fake clock counts nanoseconds.
  const FgBreaker& b = g_gl_fg_plan.breaker;
  s_now_ns = 10'000'000'000ull;
  fg_trip_breaker("guest late");
  EXPECT_DOUBLE_EQ(b.hold, 0.5);
  EXPECT_DOUBLE_EQ(b.next, 10.5);
  s_now_ns = 10'200'000'000ull;
  fg_trip_breaker("queue backed up");
  EXPECT_DOUBLE_EQ(b.next, 10.5) << "a trip while holding only counts";
  // The previous hold ended at 10.5, so this trip comes 1 s later and doubles the hold from 0.5 to
  // 1.0, ending at 11.5 + 1.0 = 12.5.
  s_now_ns = 11'500'000'000ull;  // 1 s after the hold ended
  fg_trip_breaker("guest late");
  EXPECT_DOUBLE_EQ(b.hold, 1.0);
  EXPECT_DOUBLE_EQ(b.next, 12.5);
  // 3 s after 12.5 is outside the window in which a new trip doubles the hold, so it starts again
  // at 0.5.
  s_now_ns = 15'500'000'000ull;  // 3 s after
  fg_trip_breaker("guest late");
  EXPECT_DOUBLE_EQ(b.hold, 0.5);
  EXPECT_EQ(b.trips, 4u);
  EXPECT_EQ(g_gl_fg_plan.trips_late, 3u);
  EXPECT_EQ(g_gl_fg_plan.trips_backed_up, 1u);
  EXPECT_EQ(g_gl_fg_plan.ceiling.ceiling, 15) << "a trip with nothing planned leaves the ceiling";
}

TEST_F(FgPlanner, StatsAreValidJsonWithEveryKey) {
  present(0);
  present(0);
  s_now_ns += 1;
  fg_trip_breaker("guest late");
  char buf[4096];
  const int n = gl_framegen_stats(buf, sizeof buf);
  ASSERT_GT(n, 0);
  ASSERT_LT(n, int(sizeof buf));
  // The statistics are written as bare members without braces, so that they can be joined into a
  // larger object; the braces are added here to get a complete value for the checker.
  const std::string body = std::string("{") + buf + "}";
  EXPECT_TRUE(valid_json(body)) << body;
  const char* keys[] = {"enabled",
                        "active",
                        "forced",
                        "generated",
                        "real",
                        "flips",
                        "dups",
                        "flushed",
                        "not_planned",
                        "last_n",
                        "slots",
                        "flip_vblanks",
                        "refresh_hz",
                        "real_ms",
                        "gen_ms",
                        "gen_cpu_ms",
                        "gen_gpu_ms",
                        "swap_ms",
                        "match_ms",
                        "prims",
                        "views",
                        "pairs",
                        "inliers",
                        "src_triangles",
                        "breaker_s",
                        "trips",
                        "last_trip",
                        "held_s",
                        "last_hold",
                        "swaps",
                        "gen_samples",
                        "gen_cold",
                        "gen_probes",
                        "ignored_late",
                        "ignored_bp",
                        "real_cpu_ms",
                        "real_gpu_ms",
                        "ceiling",
                        "trips_late",
                        "trips_backed_up",
                        "trips_behind",
                        "place_camera",
                        "place_object",
                        "place_neighbour",
                        "place_unchanged",
                        "cam_angle_deg",
                        "cam_shift",
                        "clamped",
                        "guessed",
                        "verdict_ok",
                        "rejected",
                        "reject_why",
                        "noplan_why",
                        "rp_ms",
                        "rp_zn",
                        "reprojected",
                        "reproject_fallback",
                        "reproject",
                        "np",
                        "end_ahead",
                        "end_bp",
                        "end_phase"};
  // The search includes both quotes and the colon. A plain search for trips would also be
  // satisfied by trips_late, and real by real_ms, hiding a missing key.
  for (const char* k : keys) EXPECT_NE(body.find(std::string("\"") + k + "\":"), std::string::npos) << k;
  EXPECT_NE(body.find("\"last_trip\":\"guest late\""), std::string::npos);
  EXPECT_NE(body.find("\"breaker_s\":0.50"), std::string::npos) << body;
  // Tries the checker itself on one good and one bad text, so that the check above is known to be
  // able to fail. The bad one has the stray comma that joining members easily leaves.
  EXPECT_TRUE(valid_json("{\"a\":[1,2.5],\"b\":\"x\"}"));
  EXPECT_FALSE(valid_json("{\"a\":1,}"));
}

// Dynamic resolution pauses planning: the reason and the deadline reach the planner at its next
// present; reprojection ignores "over budget" and keeps step-down holds to 0.05 s.
TEST_F(FgPlanner, DynamicResolutionHoldsReachThePlanner) {
  // Kind 0 is a step down and kind 1 is over budget. Zero or negative seconds become 0.1 s. With
  // method 1 the 0.25 s step-down hold is cut to 0.05 s and the over-budget one is dropped, shown
  // by the null reason.
  const struct {
    int method, kind;
    double seconds;
    const char* reason;
    double held;
  } cases[] = {
      {0, 0, 0.25, "dynres stepped down", 0.25}, {0, 1, 0.0, "dynres over budget", 0.1},
      {1, 0, 0.25, "dynres stepped down", 0.05}, {1, 1, 0.3, nullptr, 0.0},
      {0, 0, -1.0, "dynres stepped down", 0.1},
  };
  for (const auto& c : cases) {
    // Puts the clock far past the deadline left by the previous case. Otherwise an old hold could
    // be taken for a new one.
    s_now_ns += 100'000'000'000ull;
    g_gl_fg.method = c.method;
    g_gl_fg_plan.hold_reason = "";
    gl_dynres_hold_framegen(c.kind, c.seconds);
    // The hold is posted by the call above and reaches the planner's fields through this one, the
    // step a present would otherwise perform.
    gl_fg_take_hold();
    const double now = double(s_now_ns) / 1e9;
    const double held = g_gl_fg_plan.hold_until_s > now ? g_gl_fg_plan.hold_until_s - now : 0;
    EXPECT_NEAR(held, c.held, 1e-6) << c.method << " " << c.kind;
    EXPECT_STREQ(g_gl_fg_plan.hold_reason, c.reason ? c.reason : "") << c.method << " " << c.kind;
  }
  g_gl_fg.method = 0;
  frame_generation(0);
  s_now_ns += 100'000'000'000ull;
  gl_dynres_hold_framegen(0, 1.0);
  gl_fg_take_hold();
  EXPECT_LT(g_gl_fg_plan.hold_until_s, double(s_now_ns) / 1e9) << "nothing while frame generation is off";
}

// A completed slot lists the primitives that reach into its display for the solver, relative to
// its origin and keyed by the drawing area: the same shape elsewhere in one drawing area keeps its
// key, another drawing area keys it apart; a matching vertex capture brings ids, view-space
// positions and projection distances.
TEST_F(FgPlanner, ACompletedSlotListsThePrimitivesInsideItsDisplay) {
  const int32_t view[4] = {100, 50, 320, 240};
  // The view is written straight into the table, so the drawings below find their display without
  // a present having been made first.
  std::memcpy(g_gl_fg.views[0], view, sizeof view);
  g_gl_fg.view_count = 1;
  // A drawing area is given by its inclusive corners: 100..419 by 50..289 is 320x240, which
  // becomes 0, 0, 319, 239 relative to the view.
  const int32_t area[4] = {100, 50, 419, 289};
  gl_fg_capture_record(20, 0, area, sizeof area);
  const int32_t inside[7] = {110, 60, 130, 60, 110, 80, 0x7FFF};
  const int32_t moved[7] = {210, 60, 230, 60, 210, 80, 0x7FFF};
  const int32_t outside[7] = {10, 10, 30, 10, 10, 30, 0x7FFF};
  // 28 bytes are the seven words of a triangle. Here t is a pointer, so sizeof would give the
  // pointer's size instead.
  for (const int32_t* t : {inside, outside, moved}) gl_fg_capture_record(9, 0, t, 28);
  const int32_t split[4] = {100, 50, 259, 289};
  gl_fg_capture_record(20, 0, split, sizeof split);
  // ids, screen x/y, view-space x/y/z per vertex, projection distances.
  const int32_t capture[21] = {7, 8, 9, 110, 60, 130, 60, 110, 80, -40, -30, 500, 40, -30, 510, -40, 30, 520,
                               256, 256, 300};
  gl_fg_capture_record(38, 0, capture, sizeof capture);
  gl_fg_capture_record(9, 0, inside, 28);
  // Remembered before the capture ends, because fg_capture_end() moves current_slot on to another
  // slot.
  const int slot = g_gl_fg.current_slot;
  EXPECT_EQ(g_gl_fg.current_view, 0);
  fg_capture_end();
  const GlFgSlot& s = g_gl_fg.slots[slot];
  ASSERT_EQ(s.complete, 1);
  ASSERT_EQ(s.prim_count, 4);
  ASSERT_EQ(s.list.count, 3u);
  // The index maps each captured primitive to its place in the solver's list: primitives 0, 2 and
  // 3 become records 0, 1 and 2, and -1 marks the one left out.
  EXPECT_EQ(s.index[0], 0);
  EXPECT_EQ(s.index[1], -1) << "outside the display";
  EXPECT_EQ(s.index[2], 1);
  EXPECT_EQ(s.index[3], 2);
  const FgCaptureRecord& r = s.list.records[0];
  EXPECT_EQ(r.op_index, 0u) << "the capture began at the view's first drawing";
  // Positions are relative to the view's origin: 130 - 100 = 30 for x and, on the next line, 80 -
  // 50 = 30 for y.
  EXPECT_EQ(r.screen_x[1], 30.0f);
  EXPECT_EQ(r.screen_y[2], 30.0f);
  EXPECT_EQ(r.vertex_id[0], 0u) << "no capture, a flat primitive";
  const float rel[4] = {0, 0, 319, 239};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.view_rect[i], rel[i]) << i;
  const uint32_t words[4] = {0, 0, 319, 239};
  EXPECT_EQ(r.view_key, fg_hash_words(0x811C9DC5u, words, 4));
  // The primitive's key continues from its own hash over the same four rectangle words. Because
  // that hash leaves positions out, the triangle moved by 100 pixels gets an equal key.
  EXPECT_EQ(r.prim_key, fg_hash_words(s.prims[0].hash, words, 4));
  EXPECT_EQ(s.list.records[1].prim_key, r.prim_key) << "one shape in one drawing area";
  const FgCaptureRecord& c = s.list.records[2];
  EXPECT_NE(c.view_key, r.view_key) << "another drawing area is another view";
  EXPECT_NE(c.prim_key, r.prim_key);
  EXPECT_EQ(c.view_rect[2], 159.0f);
  // Counting from the first triangle: inside 0, outside 1, moved 2, the split drawing area 3, the
  // last triangle 4. The primitive left out of the solver's list still takes a number.
  EXPECT_EQ(c.op_index, 4u) << "the second drawing area is recorded, the vertex capture is not";
  EXPECT_EQ(c.vertex_id[0], 7u);
  EXPECT_EQ(c.vertex_id[2], 9u);
  EXPECT_EQ(c.view_pos[1][0], 40.0f);
  EXPECT_EQ(c.view_pos[2][2], 520.0f);
  EXPECT_EQ(c.proj_h[2], 300.0f);
  EXPECT_EQ(g_gl_fg.last_complete, slot);
}

// A solved view spanning the whole display width takes the wide margin on both sides; a narrower
// one (a split view) keeps its rectangle.
TEST(FgPlannerViews, NativeWideReferencesWidenFullWidthViews) {
  // The display is 320 wide and the margin 48. A view counts as full width when it reaches 0 or
  // less on the left and 319 on the right: 0..319 becomes -48..367 and -2..330 becomes -50..378.
  // One starting at 1 or ending at 317 is left alone.
  struct Case {
    float left, right, want_left, want_right;
  } cases[] = {{0, 319, -48, 367}, {-2, 330, -50, 378}, {1, 319, 1, 319}, {0, 317, 0, 317}};
  FgSolveResult r{};
  r.views = 4;
  for (int i = 0; i < 4; ++i) r.view[i].view_rect[0] = cases[i].left, r.view[i].view_rect[2] = cases[i].right;
  gl_fg_widen_solved_views(&r, 320, 48);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r.view[i].view_rect[0], cases[i].want_left) << i;
    EXPECT_EQ(r.view[i].view_rect[2], cases[i].want_right) << i;
  }
}

// A picture presented from a native-wide surface (op 32) is planned for, and its solved views that
// span the whole display take the wide margin on both sides; a display-area present (op 31) plans
// with its solved views as they are.
float s_seen_left = 0;
// A solver that succeeds with no rotation (the quaternion's real part comes first) and a shift of
// 1 along z. Its view spans 0..319, the full display width, so it qualifies for widening.
int full_width_camera(const FgCaptureList*, const FgCaptureList*, const CameraSolverTuning*, FgSolveResult* r,
                      FgVertexPlacement*) {
  *r = FgSolveResult{};
  r->ok = 1, r->views = 1;
  r->view[0].ok = 1;
  r->view[0].rotation[0] = 1;
  r->view[0].translation[2] = 1;
  const float rect[4] = {0, 0, 319, 239};
  std::memcpy(r->view[0].view_rect, rect, sizeof rect);
  return 1;
}
// Stands in for the reprojection step to record the left edge that the planner passes on, which
// shows whether widening took place before the check.
void note_view(const FgCaptureList*, FgSolveResult* verdict, const FgVertexPlacement*, float*, float*, float*, float) {
  s_seen_left = verdict->view[0].view_rect[0];
}

TEST_F(FgPlanner, NativeWidePresentsArePlannedWithWidenedViews) {
  // The fixture does not restore these globals, so the test saves them and puts them back at the
  // end. The loop uses non-fatal EXPECT checks; an ASSERT there would return before the restore.
  const int saved_width = g_gl_wide.width, saved_margin = g_gl_wide.margin;
  g_gl_wide.width = 416, g_gl_wide.margin = 48;
  const int saved_effective = g_glb.effective_scale, saved_vram = g_glb.vram_scale;
  const int saved_hires = g_glb.hires_window;
  // A native-wide picture whose surfaces are at another scale than VRAM is planned for in the
  // high-resolution window (its wide target takes the window scale), not between two
  // dynamic-resolution steps: its generated frames could not be drawn there.
  struct Case {
    uint16_t op;
    int effective_scale, hires_window;
    int planned;
    const char* why;
    float left, right;
  } cases[] = {{32, 1, 0, 1, "", -48, 367},
               {31, 1, 0, 1, "", 0, 319},
               {32, 2, 0, 0, "widened display at another scale", 1, 319},
               {32, 2, 1, 1, "", -48, 367},
               {31, 2, 1, 1, "", 0, 319}};
  for (const Case& c : cases) {
    // Also puts the failing solver back, so the two services this test replaces must be assigned
    // after it.
    SetUp();
    g_glb.effective_scale = c.effective_scale, g_glb.vram_scale = 1;
    g_glb.hires_window = c.hires_window;
    setenv("PSX_FRAME_GEN_FORCE", "1", 1);
    frame_generation(1);
    g_gl_fg_services.gather_views = full_width_camera;
    g_gl_fg_services.build_reprojection = note_view;
    gl_set_framegen_rates(120, 60);
    // A value neither outcome produces: a widened view gives -48 and a plain one 0. If it is still
    // 1, as the refused case expects, the reprojection step was not reached.
    s_seen_left = 1;
    // Like present(), but with the op of the case, since op 31 and op 32 presents are treated
    // differently.
    const auto show = [&](int x) {
      const int32_t view[4] = {x, 0, 320, 240};
      s_now_ns += 16'666'667;
      return gl_fg_plan_present(c.op, nullptr, 0, view, 0);
    };
    show(0), show(320);
    fill_at(0), fill_at(320);
    show(0);
    fill_at(0);
    EXPECT_EQ(show(320), c.planned) << c.op;
    EXPECT_STREQ(g_gl_fg_plan.noplan_why, c.why) << c.op;
    EXPECT_EQ(s_seen_left, c.left) << c.op << ": the first generated frame's check sees the views as planned";
    if (c.planned) {
      EXPECT_EQ(g_gl_fg_plan.solve.view[0].view_rect[2], c.right) << c.op;
    }
  }
  g_gl_wide.width = saved_width, g_gl_wide.margin = saved_margin;
  g_glb.effective_scale = saved_effective, g_glb.vram_scale = saved_vram;
  g_glb.hires_window = saved_hires;
}

// A primitive's vertices placed as objects are checked against the camera's motion of their
// previous positions: within (1 + |z|) * 0.04 they still match (0), beyond it the primitive moved
// by itself (1); a vertex not placed as an object, or of a view the verdict lacks, gives 0.
TEST(FgCheckPrim, ObjectVerticesAreComparedWithTheViewMotion) {
  FgSolveResult verdict{};
  verdict.views = 1;
  verdict.view[0].ok = 1;
  const double half = 0.05;  // a turn of 0.1 rad about y
  // A quaternion holds the cosine and sine of half the angle, so 0.05 here turns by 0.1 rad. The
  // sine sits in the y component.
  verdict.view[0].rotation[0] = std::cos(half), verdict.view[0].rotation[2] = std::sin(half);
  verdict.view[0].translation[0] = 5, verdict.view[0].translation[2] = -10;
  double R[9];
  fg_quat_to_matrix(verdict.view[0].rotation, R);
  const float prev[3][3] = {{-40, -30, 500}, {40, -30, 510}, {0, 30, 99}};
  FgCaptureRecord rec{};
  FgVertexPlacement pl[3] = {};
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 3; ++i) {
      // Each current position is built as R * previous + translation, with R stored by rows. The
      // camera's motion alone therefore accounts for it, up to float rounding.
      rec.view_pos[k][i] = float(R[3 * i] * prev[k][0] + R[3 * i + 1] * prev[k][1] + R[3 * i + 2] * prev[k][2] +
                                 verdict.view[0].translation[i]);
      pl[k].prev[i] = prev[k][i];
    }
    pl[k].state = kFgObject, pl[k].view = 0;
  }
  FgCaptureList list{&rec, 1, 1};
  EXPECT_EQ(gl_framegen_check_prim(&list, 0, pl, &verdict), 0) << "the camera explains every vertex";
  // The third vertex goes from z 99 to about 99 * cos(0.1) - 10 = 88.5, so the limit is about 89.5
  // * 0.04 = 3.58. A displacement of 0.9 times that passes and 1.1 times does not.
  const float z2 = rec.view_pos[2][2];
  const float limit = (1 + std::fabs(z2)) * 0.04f;
  struct Case {
    float dy;
    int state, view, ok, want;
  } cases[] = {
      {0.9f * limit, kFgObject, 0, 1, 0}, {1.1f * limit, kFgObject, 0, 1, 1}, {1.1f * limit, kFgCamera, 0, 1, 0},
      {1.1f * limit, kFgObject, -1, 1, 0}, {1.1f * limit, kFgObject, 1, 1, 0}, {1.1f * limit, kFgObject, 0, 0, 0},
  };
  for (const Case& c : cases) {
    FgCaptureRecord moved = rec;
    moved.view_pos[2][1] += c.dy;
    FgVertexPlacement p2[3] = {pl[0], pl[1], pl[2]};
    // The displaced vertex is the third, but the state and view change on the second. One vertex
    // that cannot be compared therefore gives 0 for the whole primitive, even when another has
    // moved past the limit.
    p2[1].state = uint8_t(c.state), p2[1].view = int8_t(c.view);
    verdict.view[0].ok = uint32_t(c.ok);
    FgCaptureList l{&moved, 1, 1};
    EXPECT_EQ(gl_framegen_check_prim(&l, 0, p2, &verdict), c.want)
        << c.dy / limit << " state " << c.state << " view " << c.view << " ok " << c.ok;
  }
  verdict.view[0].ok = 1;
  EXPECT_EQ(gl_framegen_check_prim(&list, 1, pl, &verdict), 0) << "past the list";
}

// With slots 0 and 1 completed last and 2 and 3 in the generator's hands, the open cycle ends and
// slot 2 takes the next capture.
TEST_F(FgPlanner, NoFreeSlotClosesTheCycle) {
  GlFrameGen& f = g_gl_fg;
  // Ending the capture completes slot 1, so slots 1 and 0 become the newest pair and 3 drops out
  // of it. The open cycle still holds 2 and 3, which leaves none of the four slots free.
  f.current_slot = 1;
  f.last_complete = 0;
  f.before_last = 3;
  GlFgPlanner& p = g_gl_fg_plan;
  p.cycle_open = 1, p.cycle_target = 1, p.cycle_progress = 1;
  p.cycle_slots[0] = 2, p.cycle_slots[1] = 3;
  const uint64_t flushed = p.flushed;
  fg_capture_end();
  EXPECT_EQ(f.last_complete, 1);
  EXPECT_EQ(f.before_last, 0);
  EXPECT_EQ(f.current_slot, 2);
  EXPECT_EQ(p.cycle_open, 0);
  EXPECT_EQ(p.flushed, flushed + 1);
  // Now 1 and 2 are the completed slots and the generator reads 0 and 3: again none is free.
  p.cycle_open = 1, p.cycle_slots[0] = 0, p.cycle_slots[1] = 3;
  fg_capture_end();
  EXPECT_EQ(f.current_slot, 0);
  EXPECT_EQ(p.cycle_open, 0);
}

TEST(CaptureVertices, RectanglesAreTwoClassZeroTrianglesAndTheListDoubles) {
  // Starts from an empty list, so the first append makes the initial allocation whatever earlier
  // tests left behind.
  fg_release_gl();
  int count = 0;
  ASSERT_EQ(fg_append_rect(&count, 1, 2, 3, 4), 1);
  EXPECT_EQ(count, 6);
  ASSERT_EQ(g_gl_fg_vertices.capacity, 327680u);
  // The corners (1,2) and (3,4) become two triangles that share the diagonal from (3,2) to (1,4).
  const float want[6][2] = {{1, 2}, {3, 2}, {1, 4}, {3, 2}, {3, 4}, {1, 4}};
  for (int i = 0; i < 6; ++i) {
    const float* v = g_gl_fg_vertices.floats + 5 * i;
    EXPECT_EQ(v[0], want[i][0]) << i;
    EXPECT_EQ(v[1], want[i][1]) << i;
    EXPECT_EQ(v[2] + v[3] + v[4], 0.0f) << "inverse depth, class and view 0";
  }
  // 327,680 floats hold 10,922 rectangles and two thirds: the 10,923rd doubles the list.
  while (count < 10922 * 6) ASSERT_EQ(fg_append_rect(&count, 0, 0, 1, 1), 1);
  EXPECT_EQ(g_gl_fg_vertices.capacity, 327680u);
  // A rectangle takes 6 vertices of 5 floats, 30 in all. The 10,922 so far use 327,660 floats, and
  // this one needs 327,690, more than the capacity of 327,680.
  ASSERT_EQ(fg_append_rect(&count, 5, 6, 7, 8), 1);
  EXPECT_EQ(g_gl_fg_vertices.capacity, 655360u);
  // The second-last vertex of a rectangle is its far corner, here (7, 8). Reading it through the
  // current pointer shows that the append wrote to the enlarged list.
  EXPECT_EQ(g_gl_fg_vertices.floats[size_t(count - 2) * 5], 7.0f) << "the rectangle after the move";
  fg_release_gl();
  EXPECT_EQ(g_gl_fg_vertices.capacity, 0u);
}

// ---- Render-pass helpers ----

TEST(PassHelpers, PhasePlanPicksEvenlyAndRespectsTheBudget) {
  // A 60 Hz frame, a 240 Hz display with a refresh 1 ms after the frame start.
  const double frame = 1.0 / 60, period = 1.0 / 240;
  // Refreshes fall 1, 5.17, 9.33 and 13.5 ms into the 16.67 ms frame. In 65536ths the first is
  // 0.001 * 60 * 65536 = 3932, and each later one adds a quarter frame, 16384.
  PassPlanRequest r{0.001, period, 0, frame, 0, -1, 16};
  int32_t out[16];
  int found = 0;
  ASSERT_EQ(pass_plan_phases(&r, out, &found), 4);
  EXPECT_EQ(found, 4);
  EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{3932, 20316, 36700, 53084}));
  // With room for two of the four, the second and fourth are chosen: evenly spaced and ending on
  // the last.
  r.max_count = 2;
  ASSERT_EQ(pass_plan_phases(&r, out, &found), 2);
  EXPECT_EQ(out[0], 20316);
  EXPECT_EQ(out[1], 53084);
  // A budget of 4 ms holds one pass of 3 ms. A cost of 0, the estimate before enough samples
  // exist, also allows one pass, and a budget of 0 allows none.
  r.max_count = 16, r.budget = 0.004, r.cost = 0.003;
  EXPECT_EQ(pass_plan_phases(&r, out, &found), 1);
  r.cost = 0;
  EXPECT_EQ(pass_plan_phases(&r, out, &found), 1);
  r.budget = 0;
  EXPECT_EQ(pass_plan_phases(&r, out, &found), 0);
}

// The estimate stays 0 until three samples are in, then is their median: 5, 1, 3 gives 3. Later
// samples move it a quarter of the way: 3 + (7 - 3) / 4 = 4.
TEST(PassHelpers, CostMedianThenSmoothing) {
  PassCostTracker t{};
  pass_cost_note(&t, 5, 0);
  pass_cost_note(&t, 1, 0);
  EXPECT_EQ(pass_cost_estimate(&t), 0);
  pass_cost_note(&t, 3, 0);
  EXPECT_DOUBLE_EQ(pass_cost_estimate(&t), 3);
  pass_cost_note(&t, 7, 0);
  EXPECT_DOUBLE_EQ(pass_cost_estimate(&t), 4);
  pass_cost_note(&t, 100, 1);
  EXPECT_DOUBLE_EQ(pass_cost_estimate(&t), 4) << "samples taken while textures were made are set aside";
}

// The verdict is 0 when nothing outside the pass is touched (inside it, empty or off VRAM), 1 when
// the rectangle lies outside the pass and can be journaled, and 2 when it cannot. The call may
// change the rectangle, so each one gets its own copy.
TEST(PassHelpers, ClipRectJournalRules) {
  PassJournalRows j{};
  const int pass[4] = {0, 0, 320, 240};
  const struct {
    int r[4];
    int verdict;
  } cases[] = {
      {{10, 10, 5, 5}, 0}, {{0, 0, 0, 5}, 0}, {{2000, 0, 5, 5}, 0}, {{400, 0, 5, 5}, 1}, {{-10, 300, 20, 5}, 1}};
  for (const auto& c : cases) {
    int r[4] = {c.r[0], c.r[1], c.r[2], c.r[3]};
    EXPECT_EQ(pass_clip_rect(&j, pass, 1024, 512, 1, r), c.verdict) << c.r[0] << "," << c.r[1];
  }
  int r[4] = {400, 0, 5, 5};
  EXPECT_EQ(pass_clip_rect(&j, pass, 1024, 512, 0, r), 2) << "journaling not allowed";
  j.count = 63;
  int last[4] = {400, 0, 5, 5};
  EXPECT_EQ(pass_clip_rect(&j, pass, 1024, 512, 1, last), 1);
  EXPECT_EQ(last[2], 1024) << "the 64th entry covers the whole VRAM";
  j.count = 64;
  // The entries are emptied so that none of them covers the new rectangle; with all 64 in use
  // there is no place left to record it.
  for (int i = 0; i < 64; ++i) j.rect[i][0] = j.rect[i][1] = j.rect[i][2] = j.rect[i][3] = 0;
  int full[4] = {400, 0, 5, 5};
  EXPECT_EQ(pass_clip_rect(&j, pass, 1024, 512, 1, full), 2);
}

// Whole numbers from 5 to 100 are taken as they are. Anything else, including a number with text
// after it, falls back to 80.
TEST(PassHelpers, SettingsAndHash) {
  EXPECT_EQ(gl_pass_parse_budget(nullptr), 80);
  EXPECT_EQ(gl_pass_parse_budget("4"), 80);
  EXPECT_EQ(gl_pass_parse_budget("101"), 80);
  EXPECT_EQ(gl_pass_parse_budget("5"), 5);
  EXPECT_EQ(gl_pass_parse_budget("100"), 100);
  EXPECT_EQ(gl_pass_parse_budget("50x"), 80);
  // The standard FNV-1a 64 test vectors.
  EXPECT_EQ(gl_fnv1a64("", 0), 0xCBF29CE484222325ull);
  EXPECT_EQ(gl_fnv1a64("a", 1), 0xAF63DC4C8601EC8Cull);
  EXPECT_EQ(gl_fnv1a64("foobar", 6), 0x85944171F73967E8ull);
}

// ---- Stereo and the wide-aspect clamp ----

TEST(Stereo, FreshnessAndMirrorText) {
  const uint64_t f = 564480, now = 100 * f;
  // The second and third arguments are the clock and one frame's length in the same units. A pair
  // 24 frames old still counts and one of 25 does not.
  EXPECT_EQ(gl_stereo_pair_fresh(now - 24 * f, now, f), 1);
  EXPECT_EQ(gl_stereo_pair_fresh(now - 25 * f, now, f), 0);
  EXPECT_EQ(gl_stereo_pair_fresh(now + 1, now, f), 0) << "a stamp later than the clock";
  const struct {
    const char* text;
    int mode;
  } cases[] = {{nullptr, 1}, {"", 1},      {"0", 0}, {"sbs", 2}, {"both", 2},
               {"2", 2},     {"right", 3}, {"r", 3}, {"3", 3},   {"left", 1}};
  for (const auto& c : cases) EXPECT_EQ(gl_stereo_parse_mirror(c.text), c.mode) << (c.text ? c.text : "(unset)");
  EXPECT_EQ(stereo_set_presentation(2), 0);
  EXPECT_EQ(g_gl_stereo.mode, 0);
}

// Without a runtime the bridge takes input and hands records of the right size; an open render
// pass refuses surfaces and input but not the hands copy.
TEST(Stereo, OpenXrWrappersPassThroughTheBridge) {
  XrInputState in{};
  in.size = sizeof in;
  XrHandsState hands{};
  hands.size = sizeof hands;
  XrEyeSurface eye{};
  eye.size = sizeof eye;
  EXPECT_EQ(openxr_input(&in), 1);
  EXPECT_EQ(in.size, 96u);
  XrInputState short_in{};
  short_in.size = 95;
  // One byte less than the 96 of the structure is refused, so a caller must fill in the size field
  // before the call.
  EXPECT_EQ(openxr_input(&short_in), 0);
  EXPECT_EQ(openxr_hands(&hands), 1);
  EXPECT_EQ(hands.tracked, -1);
  EXPECT_EQ(openxr_surface(&eye), 0) << "no session";
  g_gl_pass.active = 1;
  EXPECT_EQ(openxr_input(&in), 0);
  EXPECT_EQ(openxr_surface(&eye), 0);
  EXPECT_EQ(openxr_hands(&hands), 1);
  // The flag is global; left set, it would make later calls behave as if a render pass were open.
  g_gl_pass.active = 0;
}

// At base 512 and scale 3, 16:9 needs 512 * 4/3 * 3 = 2048 pixels, over the limit of 1800. The
// aspect is cut to 599:384, one under 1800 / 3 = 600 columns against 512 * 3/4 lines. Base 320 at
// scale 4 needs about 1707 and fits in 2048. A limit of 0 changes nothing.
TEST(WideAspect, ClampTable) {
  const struct {
    int limit, scale, base, a, b, result, out_a, out_b;
  } cases[] = {
      {1800, 3, 512, 16, 9, 1, 599, 384}, {2048, 4, 320, 16, 9, 0, 16, 9},
      {1000, 4, 320, 16, 9, 1, 4, 3},  // below 512 x scale: 4:3
      {2048, 4, 320, 4, 3, 0, 4, 3},      {0, 4, 320, 16, 9, 0, 16, 9},
  };
  for (const auto& c : cases) {
    int a = c.a, b = c.b;
    EXPECT_EQ(gl_clamp_wide_aspect_for(c.limit, c.scale, c.base, &a, &b), c.result) << c.limit << " " << c.base;
    EXPECT_EQ(a, c.out_a) << c.limit << " " << c.base;
    EXPECT_EQ(b, c.out_b) << c.limit << " " << c.base;
  }
}

}  // namespace
