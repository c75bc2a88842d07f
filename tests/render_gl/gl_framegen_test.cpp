// Frame generation's GL side on llvmpipe: the real-frame timing the executor keeps between a
// frame's first record and its marker (GPU time-elapsed segments, the discard rules), the held
// frame shown in the window, the draw-state snapshot of a capture slot and the high-resolution
// capture of the displayed area with its 1x fallback.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gpu/renderer.h"
#include "gpu/soft_renderer.h"
#include "framegen/dynres_governor.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_draw.h"
#include "render_gl/gl_dynres.h"
#include "render_gl/gl_framegen.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_present_thread.h"
#include "render_gl/gl_programs.h"
#include "render_gl/gl_ring.h"
#include "render_gl/gl_ring_ops.h"
#include "render_gl/gl_settings.h"
#include "render_gl/gl_threaded.h"
#include "render_gl/gl_wide.h"
#include "tests/framegen/fg_scene.h"
#include "tests/render_gl/gl_window_fixture.h"

namespace {

class GlFrameGenGl : public GlWindowTest {
 protected:
  void start(int scale) {
    open_gl(scale, 320, 240);
    gl_fg_timing_forget();
    zero_timing();
  }
  void TearDown() override {
    gl_fg_services_reset();
    gl_request_frame_timing(0);
    unsetenv("PSX_DYNRES_GPU_TIMER");
    unsetenv("PSX_GL_SWAP_PACE_HZ");
    gl_stop_threads();
    gl_present_thread_config(0, 2);
    close_gl();
    set_dynamic_resolution(0);
  }
  static void zero_timing() {
    GlFrameGen& f = g_gl_fg;
    f.timed_frames = f.sum_max_ns = f.sum_cpu_ns = f.sum_gpu_ns = f.gpu_timed = f.discarded = 0;
    f.cpu_avg_s = f.gpu_avg_s = 0;
  }
  // One record through the executor, as the render thread would run it.
  static void run(uint16_t op, const void* payload, uint32_t bytes) {
    std::vector<uint8_t> buf(16 + bytes);
    const GlRingRecordHeader h{uint32_t((bytes + 31) & ~15u), op, 0, bytes, 0};
    std::memcpy(buf.data(), &h, sizeof h);
    std::memcpy(buf.data() + 16, payload, bytes);
    gl_execute_record(nullptr, reinterpret_cast<const GlRingRecordHeader*>(buf.data()), buf.data() + 16);
  }
  // Frame generation on with forced plans, a 120 Hz display for a 60 Hz game, no views yet and
  // a still clock: a generated frame is due at the plan's own time however long the present takes.
  static void forced_planner(int method) {
    setenv("PSX_FRAME_GEN_FORCE", "1", 1);
    frame_generation_method(method);
    frame_generation(1);
    gl_fg_planner_reset();
    g_gl_fg.view_count = 0;
    gl_set_framegen_rates(120, 60);
    g_gl_fg_services.now_ns = [] { return uint64_t(5000000000); };
  }
  // A display-area present record of 320 x 240 at (x, 0).
  static void present_at(int x) {
    PresentRecordHeader h{};
    const uint32_t args[6] = {uint32_t(x), 0, 320, 240, 0, 0};
    std::memcpy(h.args, args, sizeof args);
    h.arg_count = 6;
    gl_execute_present_record(31, &h, sizeof h);
  }
  static void fill(int x, uint16_t colour) {
    const int32_t w[5] = {x, 0, 64, 64, colour};
    run(kOpFill, w, sizeof w);
  }
  static void marker() {
    const uint32_t zero = 0;
    run(kOpFrameMarker, &zero, 4);
  }
  struct Timing {
    uint64_t timed, sum_max, sum_cpu, sum_gpu, gpu_timed, discarded;
  };
  static Timing timing() {
    Timing t{};
    gl_get_frame_timing(&t.timed, &t.sum_max, &t.sum_cpu, &t.sum_gpu, &t.gpu_timed, &t.discarded);
    return t;
  }
};

// Frames wait for their GPU results and are counted in order once the results exist; the sum of
// the larger of both times never falls below either sum.
TEST_F(GlFrameGenGl, RealFramesAreTimedOnTheGpuInOrder) {
  start(1);
  ASSERT_EQ(gl_request_frame_timing(1), 0);
  fill(0, 0x7C00);
  EXPECT_EQ(g_gl_fg_timing.open, 1) << "the first record opens the frame";
  EXPECT_EQ(g_gl_fg_timing.gpu, 1) << "llvmpipe has timer queries";
  marker();
  EXPECT_EQ(g_gl_fg_timing.open, 0);
  for (int f = 1; f < 6; ++f) {
    glFinish();
    fill(64 * f, 0x03E0);
    marker();
  }
  glFinish();
  fill(0, 0x001F);
  marker();
  const Timing t = timing();
  EXPECT_GE(t.timed, 6u) << "every finished frame is harvested";
  EXPECT_EQ(t.gpu_timed, t.timed);
  EXPECT_EQ(t.discarded, 0u);
  EXPECT_GT(t.sum_gpu, 0u);
  EXPECT_GE(t.sum_max, t.sum_cpu);
  EXPECT_GE(t.sum_max, t.sum_gpu);
  EXPECT_LE(g_gl_fg_timing.pending, 1);
  EXPECT_GT(g_gl_fg.gpu_avg_s, 0.0);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Threaded: each frame end records the marker while timing is asked for, and the render thread
// times the frames with its own context's queries; without the request no marker is written.
TEST_F(GlFrameGenGl, TheRenderThreadTimesTheFramesTheProducerEnds) {
  start(1);
  if (HasFatalFailure() || !g_glb.context) return;
  renderer_select(kRendererOpenGL);
  ASSERT_EQ(gl_start_threaded(2), 1);
  const RendererOps* ops = gl_get_ops_table();
  gl_request_frame_timing(1);
  for (int f = 0; f < 8; ++f) {
    ops->fill(0, 0, 64, 64, uint16_t(0x1000 + f));
    gl_thread_frame_end();
  }
  // The GPU finishes the eight while the producer holds the context between frames; the next
  // frame's marker then finds all their results.
  gl_sync("test");
  glFinish();
  gl_thread_frame_end();
  ops->fill(0, 0, 64, 64, 0x0421);
  gl_thread_frame_end();
  gl_ring_drain();
  gl_request_frame_timing(0);
  GlRingStats before{};
  gl_ring_get_stats(&before);
  ops->fill(0, 0, 64, 64, 0x7FFF);
  gl_thread_frame_end();
  gl_ring_drain();
  GlRingStats after{};
  gl_ring_get_stats(&after);
  gl_stop_threads();
  renderer_select(kRendererSoftware);
  const Timing t = timing();
  // When all eight still waited at the ninth frame's start, it is timed on the CPU alone, and its
  // marker still collects the eight.
  EXPECT_GE(t.gpu_timed, 8u);
  EXPECT_EQ(t.timed + uint64_t(g_gl_fg_timing.pending), 9u) << "each frame counted or still waiting for its result";
  EXPECT_EQ(t.discarded, 0u) << "no frame was open while the producer held the context";
  EXPECT_GT(t.sum_gpu, 0u);
  EXPECT_EQ(after.records - before.records, 1u) << "the fill alone: no marker without the request";
}

// The GPU time of a frame on the render thread, averaged over `frames` frames that cover the
// 640 x 480 area 2 x `fills` times and present it; with `pause_ms` the producer stops for half of
// it in the middle of each frame and for half after it, as the emulation thread does while the
// guest runs, and the render thread waits; `one_at_a_time`: each frame is drawn before the next is
// written (the render thread skips no present).
// Shaded, blended triangles over the 640 x 480 area, `n` times: their cost grows with the pixels drawn.
void draw_area(int n, int f) {
  const RendererOps* ops = gl_get_ops_table();
  ops->set_draw_mode(1, 0);
  for (int i = 0; i < n; ++i) {
    const uint32_t c = 0x102030u + uint32_t(f + i);
    ops->draw_shaded_triangle(0, 0, c, 640, 0, 0x808080u, 0, 480, 0x204060u);
    ops->draw_shaded_triangle(640, 0, c, 640, 480, 0x406080u, 0, 480, 0x204060u);
  }
}

// The frame's present (its batches drawn, the swap) and its end.
void present_and_end() {
  const uint32_t area[6] = {0, 0, 640, 480, 0, 0};
  gl_present_record_write(31, 6, area);
  gl_thread_frame_end();
}

// Every frame written so far is timed once the next frame's marker finds its results.
void collect_results() {
  gl_sync("test");
  glFinish();
  gl_thread_frame_end();
  gl_get_ops_table()->fill(0, 0, 8, 8, 0);
  gl_thread_frame_end();
  gl_ring_drain();
}

double gpu_ms_per_frame(int frames, int fills, int pause_ms, bool one_at_a_time = false) {
  auto timing = [] {
    uint64_t timed = 0, max = 0, cpu = 0, gpu = 0, gpu_timed = 0, discarded = 0;
    gl_get_frame_timing(&timed, &max, &cpu, &gpu, &gpu_timed, &discarded);
    return std::pair<uint64_t, uint64_t>(gpu_timed, gpu);
  };
  const auto before = timing();
  for (int f = 0; f < frames; ++f) {
    draw_area(fills, f);
    if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms / 2));
    draw_area(fills, f + 1);
    present_and_end();
    if (one_at_a_time) gl_ring_drain();
    if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms / 2));
  }
  collect_results();
  const auto after = timing();
  const uint64_t n = after.first - before.first;
  return n ? double(after.second - before.second) / 1e6 / double(n) : -1.0;
}

// A frame's GPU time on the render thread is the work of its records: it falls with the internal
// scale of a scene whose drawing dominates, and the render thread's waits for the producer, inside
// the frame and after its present, are no part of it (the software rasterizer times a query by the
// commands it runs, and the harvest's availability check runs the frame's end at once).
TEST_F(GlFrameGenGl, TheGpuTimeOfAFrameIsItsWorkNotTheRenderThreadsWaits) {
  double heavy[2] = {}, idle_gap = 0, busy = 0;
  for (int scale : {4, 1}) {
    SCOPED_TRACE(scale);
    start(scale);
    if (HasFatalFailure() || !g_glb.context) return;
    renderer_select(kRendererOpenGL);
    ASSERT_EQ(gl_start_threaded(2), 1);
    gl_request_frame_timing(1);
    heavy[scale == 4 ? 0 : 1] = gpu_ms_per_frame(6, 12, 0);
    EXPECT_EQ(g_gl_fg_timing.gpu, 1) << "llvmpipe has timer queries";
    if (scale == 1) {
      busy = gpu_ms_per_frame(6, 1, 0);
      idle_gap = gpu_ms_per_frame(6, 1, 150);
    }
    gl_request_frame_timing(0);
    gl_stop_threads();
    renderer_select(kRendererSoftware);
    gl_fg_services_reset();
    close_gl();
  }
  std::printf("GPU ms a frame: 4x %.2f, 1x %.2f; a light frame %.2f, with a 150 ms wait %.2f\n", heavy[0], heavy[1],
              busy, idle_gap);
  ASSERT_GT(heavy[0], 0.0);
  ASSERT_GT(heavy[1], 0.0);
  EXPECT_GT(heavy[0], 2 * heavy[1]) << "sixteen times the pixels at 4x: " << heavy[0] << " ms, 1x: " << heavy[1]
                                    << " ms";
  ASSERT_GE(busy, 0.0);
  EXPECT_LT(idle_gap, busy + 75) << "a 150 ms wait of the render thread inside each frame was timed as GPU work: "
                                 << idle_gap << " ms against " << busy << " ms without it";
}

// A driver that blocks each swap until the display's next refresh (the stand-in paces swaps at
// 8 Hz, 125 ms): the wait is no part of a frame's GPU time, whether the render thread swaps or
// hands the frame to the present thread (which waits for a free slot once the swaps fall behind),
// so a light frame reads its work, far below the interval, and the GPU time of a drawing-heavy
// frame still falls with the scale.
TEST_F(GlFrameGenGl, ASwapThatWaitsForTheDisplayIsNoPartOfTheFramesGpuTime) {
  struct Case {
    int scale, present_thread;
  } cases[] = {{4, 0}, {1, 0}, {1, 1}};
  double heavy[2] = {}, light[2] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.scale << "x, present thread " << c.present_thread);
    setenv("PSX_GL_SWAP_PACE_HZ", "8", 1);
    gl_present_thread_config(c.present_thread, 2);
    start(c.scale);
    if (HasFatalFailure() || !g_glb.context) break;
    renderer_select(kRendererOpenGL);
    ASSERT_EQ(gl_start_threaded(2), 1);
    EXPECT_EQ(gl_present_thread_running(), c.present_thread);
    gl_request_frame_timing(1);
    const uint64_t swaps = g_gl_fg.swaps;
    if (!c.present_thread) heavy[c.scale == 4 ? 0 : 1] = gpu_ms_per_frame(4, 6, 0);
    if (c.scale == 1) {
      gpu_ms_per_frame(3, 1, 0, true);  // the present slots are made in the first frames
      light[c.present_thread] = gpu_ms_per_frame(6, 1, 0, true);
    }
    EXPECT_GE(g_gl_fg.swaps - swaps, c.scale == 1 ? 9u : 2u)
        << "the frames' swaps (the light ones one at a time; at most every other present is skipped)";
    gl_request_frame_timing(0);
    gl_stop_threads();
    gl_present_thread_config(0, 2);
    renderer_select(kRendererSoftware);
    gl_fg_services_reset();
    close_gl();
  }
  std::printf("GPU ms a frame with 125 ms swaps: heavy 4x %.2f, 1x %.2f; light 1x %.2f, with the present thread %.2f\n",
              heavy[0], heavy[1], light[0], light[1]);
  ASSERT_GT(heavy[1], 0.0);
  EXPECT_GT(heavy[0], 1.5 * heavy[1]) << "sixteen times the pixels at 4x: " << heavy[0] << " ms, 1x: " << heavy[1]
                                      << " ms";
  for (const double ms : light) {
    ASSERT_GT(ms, 0.0);
    EXPECT_LT(ms, 62.5) << "a light frame read the swap's wait for the display as GPU time";
  }
}

// The render-cost governor fed what the render thread times, as the host feeds it, with swaps
// paced at 8 Hz and that interval as the frame budget: a drawing load that grows until 4x cannot
// carry it steps it down, and once the load is gone (the area covered once a frame) the frames
// leave headroom and it steps back up.
TEST_F(GlFrameGenGl, TheRenderCostGovernorStepsBackUpOnceTheDrawingLoadIsGone) {
  setenv("PSX_GL_SWAP_PACE_HZ", "8", 1);
  set_dynamic_resolution(1);
  start(4);
  unsetenv("PSX_GL_SWAP_PACE_HZ");
  if (HasFatalFailure() || !g_glb.context) return;
  ASSERT_EQ(gl_get_dynres_ceiling(), 4);
  renderer_select(kRendererOpenGL);
  ASSERT_EQ(gl_start_threaded(2), 1);
  gl_request_frame_timing(1);
  DynResCostGovernor gov{};
  dynres_cost_start(&gov, nullptr, 1, 4, 4);
  const double budget = 0.125;
  double now = 100.0;
  uint64_t timed = 0, sum_max = 0;
  std::vector<std::pair<int, int>> steps;  // (from, to) in order
  int load_frames = 0, light_frames = 0;
  std::string trace;
  bool loaded = true;
  for (int f = 0; f < 300 && (loaded || light_frames < 240); ++f) {
    // The load: the area covered 24 times a frame, 6 more every 4 frames; then once.
    const int covers = loaded ? 12 + 3 * (f / 4) : 1;
    draw_area(covers, f);
    if (loaded) draw_area(covers, f + 1);
    present_and_end();
    loaded ? ++load_frames : ++light_frames;
    uint64_t t = 0, m = 0, cpu = 0, gpu = 0, gpu_timed = 0, discarded = 0;
    gl_get_frame_timing(&t, &m, &cpu, &gpu, &gpu_timed, &discarded);
    const DynResCostSample sample{budget, budget, int32_t(t - timed), t > timed ? double(m - sum_max) * 1e-9 : -1.0,
                                  0.0, 0, -1.0};
    timed = t, sum_max = m;
    now += budget;
    const int from = gov.level;
    const uint64_t windows = gov.windows;
    const int level = dynres_cost_step(&gov, &sample, now);
    if (gov.windows != windows) {
      char row[96];
      std::snprintf(row, sizeof row, "%d %s %d: load %.2f %s\n", f, loaded ? "loaded" : "light", level, gov.load,
                    gov.last_decision_time == now ? gov.last_reason : "");
      trace += row;
    }
    if (level == from) continue;
    ASSERT_EQ(dyn_step(level), 1);
    steps.emplace_back(from, level);
    if (level < from) loaded = false;     // the load ends at the first step down
    else if (!loaded) break;              // and the run at the first step back up
  }
  gl_request_frame_timing(0);
  gl_stop_threads();
  renderer_select(kRendererSoftware);
  ASSERT_FALSE(steps.empty()) << "4x carried the load\n" << trace;
  EXPECT_LT(steps.front().second, 4) << trace;
  ASSERT_GE(steps.size(), 2u) << "no step back up in " << light_frames << " light frames\n" << trace;
  EXPECT_GT(steps[1].second, steps[1].first) << trace;
  EXPECT_GE(gov.ups, 1u) << trace;
  std::printf("steps %d->%d after %d loaded frames, %d->%d after %d light ones\n", steps[0].first, steps[0].second,
              load_frames, steps[1].first, steps[1].second, light_frames);
}

TEST_F(GlFrameGenGl, WithoutTheGpuTimerFramesCountAtTheirMarker) {
  setenv("PSX_DYNRES_GPU_TIMER", "0", 1);
  start(1);
  gl_request_frame_timing(1);
  for (int f = 0; f < 3; ++f) {
    fill(0, 0x7FFF);
    marker();
  }
  const Timing t = timing();
  EXPECT_EQ(t.timed, 3u);
  EXPECT_EQ(t.gpu_timed, 0u);
  EXPECT_EQ(t.sum_max, t.sum_cpu);
  marker();
  EXPECT_EQ(timing().timed, 3u) << "a marker without an open frame counts nothing";
}

// A frame that gave the context away, and one whose generated-frame work needed a fifth GPU
// segment, are dropped with every frame still waiting for its results.
TEST_F(GlFrameGenGl, ReleasedAndOverlongFramesAreDiscarded) {
  start(1);
  gl_request_frame_timing(1);
  fill(0, 0x1234);
  marker();
  const uint64_t timed = timing().timed;
  const int waiting = g_gl_fg_timing.pending;
  fill(0, 0x1234);
  gl_thread_begin_end(nullptr, 0);
  gl_thread_begin_end(nullptr, 1);
  marker();
  Timing t = timing();
  EXPECT_EQ(t.discarded, 1u);
  EXPECT_EQ(t.timed, timed) << "a waiting frame (" << waiting << ") went with it";
  EXPECT_EQ(g_gl_fg_timing.pending, 0);

  fill(0, 0x4321);
  for (int segment = 0; segment < 4; ++segment) {
    gl_gpu_timer_pause();
    EXPECT_EQ(g_gl_fg_timing.overflow, 0) << segment;
    gl_gpu_timer_begin();
    fill(0, 0x4321);  // the frame's next record begins its next segment
  }
  EXPECT_EQ(g_gl_fg_timing.overflow, 1) << "the fifth segment re-begins the fourth query";
  EXPECT_EQ(g_gl_fg_timing.use[g_gl_fg_timing.set], 4u);
  marker();
  t = timing();
  EXPECT_EQ(t.discarded, 2u);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

  // Paused work that never re-armed is closed by the marker itself.
  fill(0, 0x4321);
  gl_gpu_timer_pause();
  marker();
  for (int f = 0; f < 3; ++f) {
    glFinish();
    fill(0, 0x4321);
    marker();
  }
  EXPECT_GE(timing().gpu_timed, 3u);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A swap ends the frame's GPU segment and only the frame's next record begins another: a marker
// right after the swap, or a swap right after generated-frame work, costs no segment, so a frame
// with generated frames and its own swap stays within its four queries.
TEST_F(GlFrameGenGl, ASwapEndsTheSegmentAndOnlyARecordBeginsTheNext) {
  start(1);
  gl_request_frame_timing(1);
  const auto gen = [] {
    gl_gpu_timer_pause();
    gl_gpu_timer_begin();
  };
  const auto swap = [] { gl_gpu_timer_swap_pause(); };
  const auto draw = [] { fill(0, 0x1234); };
  struct Case {
    const char* name;
    std::vector<void (*)()> steps;  // after the frame's first record
    uint32_t segments;
  } cases[] = {
      {"swap, marker", {swap}, 1},
      {"swap, record, marker", {swap, draw}, 2},
      {"two swaps, two records", {swap, draw, swap, draw}, 3},
      {"generated frame, its swap, record, swap", {gen, swap, draw, swap}, 2},
      {"three generated frames and the frame's swap", {gen, swap, draw, gen, swap, draw, gen, swap, draw, swap}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glFinish();
    const uint64_t timed = timing().gpu_timed;
    draw();
    const int set = g_gl_fg_timing.set;
    ASSERT_GE(set, 0);
    for (void (*step)() : c.steps) step();
    marker();
    EXPECT_EQ(g_gl_fg_timing.use[set], c.segments);
    EXPECT_EQ(g_gl_fg_timing.overflow, 0);
    glFinish();
    draw();
    marker();
    EXPECT_GE(timing().gpu_timed, timed + 1) << "the frame was timed";
    EXPECT_EQ(timing().discarded, 0u);
  }
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// The held frame goes to the window 1:1 from the bottom-left corner, black around it.
TEST_F(GlFrameGenGl, TheHeldFrameIsShownOneToOne) {
  start(1);
  GlFgHeld& h = g_gl_fg_held;
  h.width = 64, h.height = 48;
  gl_new_texture(&h.texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, h.width, h.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  ASSERT_EQ(gl_check_fbo(&h.framebuffer, h.texture, 0), 1);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, h.framebuffer);
  glViewport(0, 0, h.width, h.height);
  glClearColor(1, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  h.show = 1;
  h.interval = 1.0 / 60;
  h.due = 0;
  const uint64_t shown = g_gl_fg.held_shown;
  fg_show_held_frame();
  EXPECT_EQ(h.show, 0);
  EXPECT_EQ(g_gl_fg.held_shown, shown + 1);
  const double now = double(gl_fg_clock_ns()) / 1e9;
  EXPECT_NEAR(h.due, now + h.interval, 0.5) << "long overdue: the next is one interval from now";
  // What the swap showed: llvmpipe keeps the back buffer's pixels after a swap.
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  uint8_t in[4] = {}, out[4] = {};
  glReadPixels(10, 10, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, in);
  glReadPixels(200, 150, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, out);
  EXPECT_GT(in[0], 200);
  EXPECT_LT(in[2], 50);
  EXPECT_LT(out[0], 50) << "outside the held frame the window is black";
  // Two milliseconds after the due time (less than half an interval): the grid goes on.
  h.due = double(gl_fg_clock_ns()) / 1e9 - 0.002;
  const double due = h.due;
  fg_show_held_frame();
  // The swap inside can take longer than half an interval on a loaded machine, and then the grid
  // rightly restarts; whenever the clock after the call is still within it, the grid went on.
  if (double(gl_fg_clock_ns()) / 1e9 - due < h.interval / 2) {
    EXPECT_NEAR(h.due, due + h.interval, 1e-6);  // the grid runs in whole nanoseconds
  }
  fg_delete_held_frame();
  EXPECT_EQ(h.framebuffer, 0u);
}

// A slot's capture notes the draw state at its start; putting it back sets every field again, the
// software raster's too, and forgets the per-primitive extras.
TEST_F(GlFrameGenGl, ACaptureSlotRestoresTheDrawStateItBeganWith) {
  start(1);
  ops_->set_draw_mode(1, 2);
  ops_->set_mask_bits(1, 1);
  ops_->set_texture_window(3 | 4 << 5 | 5 << 10 | 6 << 15);
  ops_->set_modulation(10, 20, 30, 1);
  ops_->set_draw_area(8, 16, 300, 200);
  ops_->set_draw_offset(-4, 12);
  gl_direct_wide_set_params(1, 5, 6, 7);
  fg_capture_reset();
  const GlFgDrawState snap = g_gl_fg.slots[g_gl_fg.current_slot].state;
  EXPECT_EQ(snap.blend_mode, 2);
  EXPECT_EQ(snap.area[2], 300);
  EXPECT_EQ(snap.wide_params[3], 7);

  ops_->set_draw_mode(0, 1);
  ops_->set_mask_bits(0, 0);
  ops_->set_texture_window(0);
  ops_->set_modulation(128, 128, 128, 0);
  ops_->set_draw_area(0, 0, 1023, 511);
  ops_->set_draw_offset(0, 0);
  gl_direct_wide_set_params(0, 0, 0, 0);
  ops_->set_pgxp_vertices(1, 0, 0, 65536, 0, 0, 65536);
  fg_restore_draw_state(&snap);
  const GlPrimitiveState& p = g_gl_prim;
  EXPECT_EQ(p.semi, 1);
  EXPECT_EQ(p.blend_mode, 2);
  EXPECT_EQ(g_gl_draw.set_mask, 1);
  EXPECT_EQ(g_gl_draw.check_mask, 1);
  EXPECT_EQ(p.window_mask_x, 3);
  EXPECT_EQ(p.window_mask_y, 4);
  EXPECT_EQ(p.window_offset_x, 5);
  EXPECT_EQ(p.window_offset_y, 6);
  EXPECT_EQ(p.mod_g, 20);
  EXPECT_EQ(p.raw, 1);
  EXPECT_EQ(g_gl_draw.offset[0], -4);
  EXPECT_EQ(g_gl_wide.x_shift, 5);
  EXPECT_EQ(p.precise_valid, 0);
  int x0, y0, x1, y1;
  sw_get_draw_area(&x0, &y0, &x1, &y1);
  EXPECT_EQ(x0, 8);
  EXPECT_EQ(y1, 200) << "the software raster follows";
  gl_direct_wide_set_params(0, 0, 0, 0);
  fg_capture_reset();
}

// At scale 2 the GPU picture comes at twice the size into rows of the caller's stride; a stride
// that is not a whole number of pixels gets the 1x picture of the CPU copy; a short one nothing.
TEST_F(GlFrameGenGl, HighResolutionCaptureAndItsFallback) {
  start(2);
  std::vector<uint16_t> seed(1024 * 512);
  for (int i = 0; i < 1024 * 512; ++i) seed[i] = uint16_t((uint32_t(i) * 2654435761u) >> 16) & 0x7FFF;
  gl_seed_vram(0, 0, 1024, 512, seed.data());
  flush_cpu_uploads();
  ops_->fill(16, 8, 8, 4, 0x001F);  // red
  const int w = 40, h = 20, s = 2;
  const int stride = 4 * w * s + 16;
  std::vector<uint32_t> px(size_t(stride / 4) * h * s, 0xDEADBEEF);
  ASSERT_EQ(capture_display_hires(px.data(), stride, 10, 6, w, h), w * s * h * s);
  EXPECT_EQ(px[size_t(2 * (8 - 6)) * (stride / 4) + 2 * (16 - 10)], 0xFFFF0000u) << "the fill, red in BGRA";
  EXPECT_EQ(px[stride / 4 - 1], 0xDEADBEEFu) << "the stride's tail stays";
  std::vector<uint32_t> wide(size_t(w) * s * h * s);
  int ow = 0, oh = 0;
  ASSERT_EQ(read_display_hires(10, 6, w, h, wide.data(), wide.size(), &ow, &oh), w * s * h * s);
  for (int j = 0; j < h * s; ++j)
    ASSERT_EQ(std::memcmp(&px[size_t(j) * (stride / 4)], &wide[size_t(j) * w * s], size_t(w) * s * 4), 0) << j;

  EXPECT_EQ(capture_display_hires(px.data(), 4 * w * s - 4, 10, 6, w, h), 0) << "a stride too short";
  const int odd = 4 * w * s + 2;
  std::vector<uint8_t> bytes(size_t(odd) * h * s + 4, 0);
  ASSERT_EQ(capture_display_hires(reinterpret_cast<uint32_t*>(bytes.data()), odd, 10, 6, w, h), w * h);
  std::vector<uint32_t> one(size_t(w) * h);
  ASSERT_EQ(sw_render_display(one.data(), w * 4, 10, 6, w, h), w * h);
  uint32_t first = 0, row1 = 0;
  std::memcpy(&first, bytes.data(), 4);
  std::memcpy(&row1, bytes.data() + odd + 4 * 6, 4);
  EXPECT_EQ(first, one[0]);
  EXPECT_EQ(row1, one[size_t(w) + 6]) << "row 1 starts one stride in";
  EXPECT_EQ(capture_display_hires(px.data(), stride, 1000, 0, w, h), w * h) << "past the VRAM's edge: 1x";
}

// A double-buffered game through the present records while frame generation is on: each view's
// drawing completes a capture slot at its present, the second flip plans (forced, the solver finding
// no camera), the real frame is presented from the planner's copy, and with reprojection the
// presented view is kept at the internal scale.
TEST_F(GlFrameGenGl, PresentsGoThroughThePlannerAndReprojectionKeepsThePicture) {
  start(2);
  forced_planner(1);
  const auto present = present_at;
  const uint64_t shown = gl_present_count();
  present(0);
  present(320);
  fill(10, 0x001F);   // view 0: red
  present(0);
  EXPECT_STREQ(g_gl_fg_plan.noplan_why, "older list invalid") << "one complete slot";
  fill(330, 0x03E0);  // view 1: green
  present(320);
  EXPECT_EQ(g_gl_fg_plan.flips, 4u);
  EXPECT_STREQ(g_gl_fg_plan.noplan_why, "");
  EXPECT_EQ(g_gl_fg_plan.planned, 1) << "forced: cadence 2 less one";
  EXPECT_EQ(g_gl_fg_plan.cycle_open, 1);
  EXPECT_EQ(gl_present_count(), shown + 4) << "every real frame was presented once";
  EXPECT_EQ(g_gl_fg_present_copy.used, uint32_t(sizeof(PresentRecordHeader)));
  EXPECT_EQ(g_gl_fg_present_copy.planned_mark, 0);
  present(320);
  EXPECT_EQ(g_gl_fg_plan.dups, 1u);
  EXPECT_EQ(gl_present_count(), shown + 4) << "a repeat during the cycle is the generated frames' to show";

  const GlFgKept& k = g_gl_fg_kept;
  ASSERT_NE(k.framebuffer[0], 0u);
  EXPECT_EQ(k.width[0], 640);
  EXPECT_EQ(k.height[0], 480);
  EXPECT_EQ(k.current, 0);
  uint8_t px[4] = {};
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, k.framebuffer[0]);
  glReadPixels(2 * 10 + 1, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
  g_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  EXPECT_GT(px[1], 200) << "the kept picture is view 1's, from its own column";
  EXPECT_LT(px[0], 50);
  // The other texture takes the next picture; a view reaching past the last line keeps its rows.
  GlFgSlot& slot = g_gl_fg.slots[k.slot];
  const int32_t tall[4] = {0, 500, 320, 40};
  std::memcpy(slot.display, tall, sizeof tall);
  ASSERT_EQ(gl_fg_keep_presented(k.slot), 1);
  EXPECT_EQ(k.current, 1);
  EXPECT_EQ(k.height[1], 2 * 12);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  frame_generation(0);
  frame_generation_method(0);
  unsetenv("PSX_FRAME_GEN_FORCE");
  EXPECT_EQ(g_gl_fg_kept.framebuffer[0], 0u) << "switching off frees the kept pictures";
  gl_fg_planner_reset();
}

// The drawing path feeds the camera solver: a game double-buffers a turning scene of flat
// triangles, each announced by its vertex capture (ids, view-space positions, projection
// distances) as the widescreen code sends them; the executor captures the records, completing a
// slot fills its list, and the real solver finds the camera between the two frames.
TEST_F(GlFrameGenGl, DrawnFramesReachTheCameraSolverThroughTheCaptureLists) {
  start(1);
  forced_planner(0);
  const auto record = run;
  const auto present = present_at;
  const FgScene scene = fg_grid_scene(16, 12);
  const auto draw_frame = [&](int x0, double turn) {
    const int32_t area[4] = {x0, 0, x0 + 319, 239};
    record(kOpDrawArea, area, sizeof area);
    const double still[3] = {0, 0, 0};
    for (size_t t = 0; t + 2 < scene.tris.size(); t += 3) {
      int32_t capture[21], tri[7];
      for (int v = 0; v < 3; ++v) {
        const FgScene::Point& pt = scene.points[size_t(scene.tris[t + v])];
        float view[3];
        fg_scene_view(pt, turn, still, view);
        const int32_t sx = x0 + int32_t(std::lround(160 + view[0] * 256 / view[2]));
        const int32_t sy = int32_t(std::lround(120 + view[1] * 256 / view[2]));
        capture[v] = int32_t(pt.id);
        capture[3 + 2 * v] = sx, capture[4 + 2 * v] = sy;
        for (int c = 0; c < 3; ++c) capture[9 + 3 * v + c] = int32_t(std::lround(view[c]));
        capture[18 + v] = 256;
        tri[2 * v] = sx, tri[2 * v + 1] = sy;
      }
      tri[6] = 0x4210;
      record(kOpVertexCapture, capture, sizeof capture);
      record(kOpFlatTriangle, tri, sizeof tri);
    }
  };
  present(0);
  present(320);
  draw_frame(0, 0.00);
  present(0);
  draw_frame(320, 0.03);
  present(320);
  const GlFrameGen& f = g_gl_fg;
  ASSERT_GE(f.last_complete, 0);
  ASSERT_GE(f.before_last, 0);
  const GlFgSlot& newer = f.slots[f.last_complete];
  const GlFgSlot& older = f.slots[f.before_last];
  const uint32_t tris = uint32_t(scene.tris.size() / 3);
  ASSERT_EQ(newer.list.count, tris);
  ASSERT_EQ(older.list.count, tris);
  const FgCaptureRecord& r = newer.list.records[0];
  EXPECT_NE(r.vertex_id[0], 0u) << "the vertex capture matched";
  EXPECT_GE(r.screen_x[0], 0.0f) << "relative to the display origin";
  EXPECT_LT(r.screen_x[0], 320.0f);
  EXPECT_EQ(r.view_key, older.list.records[0].view_key) << "both frames draw one view";
  EXPECT_EQ(r.prim_key, older.list.records[0].prim_key);
  EXPECT_EQ(g_gl_fg_plan.planned, 1);
  EXPECT_EQ(g_gl_fg_plan.verdict_ok, 1) << g_gl_fg_plan.reject_why;
  const FgSolveResult& v = g_gl_fg_plan.solve;
  ASSERT_EQ(v.views, 1u);
  EXPECT_GT(v.view[0].inliers, v.view[0].pairs / 2);
  // Half the turn angle: the rotation's scalar part.
  EXPECT_NEAR(2 * std::acos(std::fmin(1.0, v.view[0].rotation[0])), 0.03, 0.01);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  frame_generation(0);
  unsetenv("PSX_FRAME_GEN_FORCE");
  gl_fg_planner_reset();
}

TEST_F(GlFrameGenGl, PreciseWideNeedsWideningAndGpuAuthority) {
  start(1);
  EXPECT_EQ(gl_precise_wide_available(), 0) << "no widening";
  gl_direct_wide_set_params(1, 0, 0, 0);
  EXPECT_EQ(gl_precise_wide_available(), 1);
  g_glb.dual_raster = 1;
  EXPECT_EQ(gl_precise_wide_available(), 0);
  g_glb.dual_raster = 0;
  g_glc.pending24 = 1;
  EXPECT_EQ(gl_precise_wide_available(), 0);
  g_glc.pending24 = 0;
  gl_direct_wide_set_params(0, 0, 0, 0);
}

}  // namespace
