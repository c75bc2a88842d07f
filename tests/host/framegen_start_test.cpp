// Smooth motion at start-up: the request from the environment over the configured values, and
// the real program on the demo disc in an X server of its own (Mesa's software renderer), where
// the render thread switches frame generation on at the first frame.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/frame_callback.h"
#include "support/test_support.h"
#include "support/xvfb.h"
#include "tests/debug/debug_client.h"

using corvael_test::ChildRun;
using corvael_test::run_program;

namespace {
const auto* const kXvfb = ::testing::AddGlobalTestEnvironment(new corvael_test::XvfbEnvironment);

TEST(FrameGenRequest, TheEnvironmentReplacesTheConfiguredValues) {
  struct Case {
    bool on;
    int method;
    const char *env_on, *env_method;
    int want_on, want_method;
  } cases[] = {
      {false, 0, nullptr, nullptr, 0, 0},        // off by default
      {true, 1, nullptr, nullptr, 1, 1},         // the configured values stand
      {true, 7, nullptr, nullptr, 1, 0},         // a method that is not 1 is redraw
      {false, 0, "1", "reprojection", 1, 1},
      {true, 1, "0", "redraw", 0, 0},
      {true, 0, "", "", 0, 0},                   // an empty flag is off; an empty method is no change
      {false, 1, "yes", "sideways", 1, 1},       // an unknown method is ignored
  };
  for (const Case& c : cases) {
    const FrameGenRequest r = framegen_request(c.on, c.method, c.env_on, c.env_method);
    EXPECT_EQ(r.requested, c.want_on) << c.on << " " << (c.env_on ? c.env_on : "(unset)");
    EXPECT_EQ(r.method, c.want_method) << c.method << " " << (c.env_method ? c.env_method : "(unset)");
  }
}

struct DemoRun {
  std::string program = corvael_test::build_dir() + "/corvael";
  std::vector<std::string> args = {"--no-launcher", "--disc", corvael_test::build_dir() + "/disc/corvael-demo.cue",
                                   "--bios", corvael_test::build_dir() + "/bios/corvael-boot.bin"};
  std::vector<std::pair<std::string, std::string>> env = {
      {"LIBGL_ALWAYS_SOFTWARE", "1"}, {"SDL_AUDIO_DRIVER", "dummy"}, {"PSX_VSYNC", "0"}, {"PSX_RENDER_THREAD", "1"}};
};

// The debug server's frame-generation statistics show the planner at work on every present and
// the vertex captures reaching the render thread. (The debug display ring is switched off: its
// whole-VRAM peek each frame would take the context and run the presents on the main thread.)
TEST(FrameGenStart, TheRenderThreadSwitchesSmoothMotionOnOnTheDemoDisc) {
  if (corvael_test::XvfbEnvironment::display().empty()) GTEST_SKIP() << "no Xvfb";
  corvael_test::TempDir dir;
  DemoRun run;
  const int port = corvael_test::free_loopback_port();
  run.args.insert(run.args.end(), {"--renderer", "opengl", "--debug-port", std::to_string(port)});
  run.env.push_back({"PSX_FRAME_GEN", "1"});
  run.env.push_back({"PSX_FRAME_GEN_METHOD", "reprojection"});
  run.env.push_back({"PSX_DISPLAY_RING", "0"});
  ChildRun r;
  std::thread child([&] { r = run_program(run.program, run.args, "", run.env, 180, dir.path()); });
  std::string stats;
  const auto t0 = debug_test::Clock::now();
  while (debug_test::seconds_since(t0) < 150) {
    stats = debug_test::ask(port, "{\"cmd\":\"frame_gen\"}\n");
    if (debug_test::number_after(stats, "flips") >= 60) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const std::string host = debug_test::ask(port, "{\"cmd\":\"menu_host\"}\n");
  debug_test::ask(port, "{\"cmd\":\"quit\"}\n");
  child.join();
  const std::string& out = r.output;
  const size_t thread = out.find("corvael: render thread on (OpenGL, 2 frame(s) in flight)\n");
  ASSERT_NE(thread, std::string::npos) << out;
  EXPECT_NE(out.find("corvael: Smooth motion (frame generation) on (render thread, from surplus only)\n", thread),
            std::string::npos)
      << out;
  EXPECT_NE(stats.find("\"enabled\":1,\"active\":1,"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"reproject\":1,"), std::string::npos) << "the method reached the back end: " << stats;
  EXPECT_GE(debug_test::number_after(stats, "flips"), 60u) << stats;
  EXPECT_GT(debug_test::number_after(stats, "src_triangles"), 0u) << "vertex captures: " << stats;
  EXPECT_GT(debug_test::number_after(stats, "swaps"), 0u) << stats;
  // The host sees the render thread too (dynamic resolution and the menu read it).
  EXPECT_NE(host.find("\"render_thread\":1,"), std::string::npos) << host;
}

TEST(FrameGenStart, AnUnknownMethodIsNamedAndIgnored) {
  if (corvael_test::XvfbEnvironment::display().empty()) GTEST_SKIP() << "no Xvfb";
  corvael_test::TempDir dir;
  DemoRun run;
  run.args.insert(run.args.end(), {"--renderer", "opengl"});
  run.env.push_back({"PSX_FRAME_GEN", "1"});
  run.env.push_back({"PSX_FRAME_GEN_METHOD", "sideways"});
  const char* on = "corvael: Smooth motion (frame generation) on (render thread, from surplus only)\n";
  const ChildRun r = run_program(run.program, run.args, on, run.env, 120, dir.path());
  EXPECT_NE(r.output.find("corvael: PSX_FRAME_GEN_METHOD=sideways ignored (redraw|reprojection)\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find(on), std::string::npos) << r.output;
}

TEST(FrameGenStart, WithoutTheRenderThreadSmoothMotionStaysOff) {
  if (corvael_test::XvfbEnvironment::display().empty()) GTEST_SKIP() << "no Xvfb";
  corvael_test::TempDir dir;
  DemoRun run;
  run.args.insert(run.args.end(), {"--renderer", "software"});
  run.env.push_back({"PSX_FRAME_GEN", "1"});
  const char* off = "corvael: Smooth motion (frame generation) needs the render thread; off\n";
  const ChildRun r = run_program(run.program, run.args, off, run.env, 120, dir.path());
  EXPECT_NE(r.output.find("corvael: render thread requested but not started"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(off), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Smooth motion (frame generation) on"), std::string::npos) << r.output;
}
}  // namespace
