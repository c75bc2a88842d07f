// Smooth motion at start-up: the request from the environment over the configured values, and
// the real program on the demo disc in an X server of its own (Mesa's software renderer), where
// the render thread switches frame generation on at the first frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/frame_callback.h"
#include "tests/host/demo_support.h"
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

// The child runs for kChildLimitS at most; the statistics are awaited for kWaitS of that. Both are
// limits for a machine under load: on an idle one the counts arrive within seconds.
constexpr int kChildLimitS = 420;
constexpr double kWaitS = 360;

// The debug server's frame-generation statistics once `key` counts `at_least`; the text names
// what was awaited when it never came.
struct Awaited {
  std::string stats;
  bool arrived = false;
  std::string what;
};
Awaited frame_gen_stats_once(int port, const char* key, uint64_t at_least) {
  Awaited a;
  a.what = "waited " + std::to_string(int(kWaitS)) + " s for " + std::to_string(at_least) + " \"" + key +
           "\" in the frame-generation statistics: ";
  const auto t0 = debug_test::Clock::now();
  while (debug_test::seconds_since(t0) < kWaitS) {
    a.stats = debug_test::ask(port, "{\"cmd\":\"frame_gen\"}\n");
    if (debug_test::number_after(a.stats, key) >= at_least) {
      a.arrived = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return a;
}

// The debug server's frame-generation statistics show the planner at work on every present and
// the vertex captures reaching the render thread, with the debug display ring's whole-VRAM peek
// of every frame queued on the render thread as well.
TEST(FrameGenStart, TheRenderThreadSwitchesSmoothMotionOnOnTheDemoDisc) {
  if (corvael_test::XvfbEnvironment::display().empty()) GTEST_SKIP() << "no Xvfb";
  corvael_test::TempDir dir;
  DemoRun run;
  const int port = corvael_test::free_loopback_port();
  run.args.insert(run.args.end(), {"--renderer", "opengl", "--debug-port", std::to_string(port)});
  run.env.push_back({"PSX_FRAME_GEN", "1"});
  run.env.push_back({"PSX_FRAME_GEN_METHOD", "reprojection"});
  ChildRun r;
  std::thread child([&] { r = run_program(run.program, run.args, "", run.env, kChildLimitS, dir.path()); });
  const Awaited flips = frame_gen_stats_once(port, "flips", 60);
  const std::string& stats = flips.stats;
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
  EXPECT_TRUE(flips.arrived) << flips.what << stats;
  EXPECT_GT(debug_test::number_after(stats, "src_triangles"), 0u) << "vertex captures: " << stats;
  EXPECT_GT(debug_test::number_after(stats, "swaps"), 0u) << stats;
  // The host sees the render thread too (dynamic resolution and the menu read it).
  EXPECT_NE(host.find("\"render_thread\":1,"), std::string::npos) << host;
}

// Xvfb reports no refresh rate: PSX_HOST_REFRESH_HZ gives the display rate, and generated frames
// are shown. Mesa's software renderer leaves a real frame no time over, so the plans are forced
// (one generated frame less than the four refreshes per game frame, each shown even when it is
// late: the count does not depend on how fast the machine draws); the program runs from a folder
// of its own with a 640-pixel window.
TEST(FrameGenStart, AGivenRefreshRateShowsGeneratedFramesOnTheDemoDisc) {
  if (corvael_test::XvfbEnvironment::display().empty()) GTEST_SKIP() << "no Xvfb";
  corvael_test::TempDir dir;
  DemoRun run;
  run.program = dir.file("corvael");
  std::filesystem::create_symlink(corvael_test::build_dir() + "/corvael", run.program);
  ASSERT_TRUE(corvael_test::write_file(dir.file("settings.toml"), "[video]\nwindow_width = 640\n"));
  const int port = corvael_test::free_loopback_port();
  run.args.insert(run.args.end(), {"--renderer", "opengl", "--debug-port", std::to_string(port)});
  run.env.push_back({"PSX_FRAME_GEN", "1"});
  run.env.push_back({"PSX_FRAME_GEN_FORCE", "1"});
  run.env.push_back({"PSX_HOST_REFRESH_HZ", "240"});
  ChildRun r;
  std::thread child([&] { r = run_program(run.program, run.args, "", run.env, kChildLimitS, dir.path()); });
  const Awaited generated = frame_gen_stats_once(port, "generated", 30);
  const std::string& stats = generated.stats;
  const std::string ring = debug_test::ask(port, "{\"cmd\":\"render_thread\"}\n");
  const std::string shown = debug_test::ask(port, "{\"cmd\":\"display_ring_stats\"}\n");
  debug_test::ask(port, "{\"cmd\":\"quit\"}\n");
  child.join();
  EXPECT_NE(r.output.find("corvael: host panel 240.0 Hz does not match guest cadence; keeping 59.94 Hz pacing\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(stats.find("\"refresh_hz\":240.0,"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"forced\":1,"), std::string::npos) << stats;
  EXPECT_EQ(debug_test::number_after(stats, "slots"), 4u) << stats;
  EXPECT_TRUE(generated.arrived) << generated.what << stats;
  EXPECT_GT(debug_test::number_after(stats, "real"), 0u) << "the held real frames follow: " << stats;
  // The display ring recorded every frame without taking the context from the render thread
  // (the two acquires are the start-up's and the method switch's).
  EXPECT_GT(debug_test::number_after(shown, "valid"), 0u) << shown;
  EXPECT_LE(debug_test::number_after(ring, "acquires"), 4u) << ring;
}

void run_native_wide_demo(bool hires) {
  corvael_test::TempDir dir;
  DemoRun run;
  run.program = dir.file("corvael");
  std::filesystem::create_symlink(corvael_test::build_dir() + "/corvael", run.program);
  ASSERT_TRUE(corvael_test::write_file(
      dir.file("settings.toml"),
      std::string("[video]\nwindow_width = 854\n") + (hires ? "internal_resolution = \"720p\"\n" : "")));
  ASSERT_TRUE(corvael_test::write_file(
      dir.file("game.toml"),
      "[game]\nname = \"Corvael demo\"\nexe = \"DEMO.EXE\"\nload_address = \"0x80010000\"\ntext_size = \"4\"\n"
      "[recompiler]\nseeds = \"s\"\n[video]\naspect_ratio = \"16:9\"\n"
      "[widescreen]\nnative_wide = true\ngte_game_mode = true\n"));
  std::filesystem::create_directories(dir.file("debug"));
  const int port = corvael_test::free_loopback_port();
  run.args.insert(run.args.end(),
                  {"--renderer", "opengl", "--game", dir.file("game.toml"), "--debug-port", std::to_string(port)});
  run.env.push_back({"PSX_FRAME_GEN", "1"});
  run.env.push_back({"PSX_FRAME_GEN_FORCE", "1"});
  run.env.push_back({"PSX_HOST_REFRESH_HZ", "240"});
  run.env.push_back({"PSX_PRESENT_SHOT_BURST", "8"});
  if (hires) run.env.push_back({"PSX_GL_HIRES_WINDOW", "1"});
  ChildRun r;
  std::thread child([&] { r = run_program(run.program, run.args, "", run.env, kChildLimitS, dir.path()); });
  const Awaited generated = frame_gen_stats_once(port, "generated", 30);
  debug_test::ask(port, "{\"cmd\":\"present_shot\",\"path\":\"burst.png\"}\n");
  std::string seq;
  const auto t0 = debug_test::Clock::now();
  while (debug_test::seconds_since(t0) < kWaitS) {
    seq = debug_test::ask(port, "{\"cmd\":\"present_shot_seq\"}\n");
    if (debug_test::number_after(seq, "seq") >= 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  debug_test::ask(port, "{\"cmd\":\"quit\"}\n");
  child.join();
  const std::string& stats = generated.stats;
  ASSERT_TRUE(generated.arrived) << generated.what << stats << r.output;
  if (hires) {
    ASSERT_NE(r.output.find("keeping VRAM at 1x and the displayed area at 3x (high-resolution window)"),
              std::string::npos)
        << r.output;
  }
  EXPECT_NE(stats.find("\"noplan_why\":\"\""), std::string::npos) << stats;
  EXPECT_NE(seq.find("\"wrote\":1"), std::string::npos) << seq << r.output;
  int shots = 0, generated_shots = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("debug"))) {
    const std::string name = e.path().filename().string();
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    ASSERT_TRUE(demo_png_read(e.path().string(), &rgb, &w, &h)) << name;
    ASSERT_EQ(w, 854) << name;
    ++shots;
    if (name.find("_g_") == std::string::npos) continue;
    ++generated_shots;
    const auto backdrop = [&](int x, int y) {
      const size_t i = (size_t(y) * size_t(w) + size_t(x)) * 3;
      const int red = rgb[i], green = rgb[i + 1], blue = rgb[i + 2];
      return red + green + blue >= 12 && blue > red && blue < 80 && red < 40 && green < 40;
    };
    EXPECT_TRUE(backdrop(2, 10)) << name << ": left edge";
    EXPECT_TRUE(backdrop(w - 3, 10)) << name << ": right edge";
    // The text line (96 of the picture's columns) keeps its shape: 96/427 of the native-wide
    // picture (the 4:3 picture stretched to the window would give it 96/320).
    int lo = w, hi = -1;
    for (int y = h * 84 / 100; y < h * 92 / 100; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t i = (size_t(y) * size_t(w) + size_t(x)) * 3;
        if (rgb[i] > 200 && rgb[i + 1] > 200 && rgb[i + 2] > 200) lo = std::min(lo, x), hi = std::max(hi, x);
      }
    ASSERT_GT(hi, lo) << name << ": no text found";
    EXPECT_NEAR(double(hi - lo + 1) / w, 96.0 / 426.67, 0.02) << name << ": " << lo << ".." << hi;
  }
  EXPECT_EQ(shots, 8);
  EXPECT_GT(generated_shots, 0) << "three of every four presents are generated";
}

// The demo's picture widened into its native-wide surface at 16:9 (a 854-pixel window): the
// generated frames are drawn at the wide width and presented, so a burst of presents from the
// debug server holds generated ones whose backdrop reaches both window edges and whose text line
// keeps its native-wide share of the width, as the real frame's do. So too in the
// high-resolution window at 720p (VRAM at 1x, the displayed area and the native-wide surfaces at
// 3x), where the generated frames take the window scale.
TEST(FrameGenStart, ANativeWidePictureShowsWideGeneratedFrames) {
  if (corvael_test::XvfbEnvironment::display().empty()) GTEST_SKIP() << "no Xvfb";
  for (const bool hires : {false, true}) {
    SCOPED_TRACE(hires ? "the high-resolution window at 720p" : "VRAM at the window scale");
    run_native_wide_demo(hires);
  }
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
