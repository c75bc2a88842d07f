// The program with the boot ROM and the demo disc on the OpenGL renderer, as a child process under
// a private Xvfb on Mesa's llvmpipe: the window's picture against the software golden image, the
// software fallback when the driver cannot give a 3.3 core context, and the hidden context of a
// headless OpenGL run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tests/render_gl/demo_run.h"
#include "tests/host/demo_support.h"

namespace {

// The golden picture is the demo at frame 129 (the boot ROM starts it from the disc at about frame
// 35).
void expect_golden(const std::string& shot, const std::string& prefix) {
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  ASSERT_TRUE(demo_png_read(shot, &rgb, &w, &h)) << shot;
  const std::string out_dir = demo_env("DEMO_OUT_DIR").empty() ? "." : demo_env("DEMO_OUT_DIR");
  EXPECT_EQ(demo_window_compare(rgb, w, h, corvael_test::source_dir() + "/tests/host/data/demo_window.png",
                                out_dir + "/" + prefix),
            "");
}

bool has(const std::string& out, const char* text) { return out.find(text) != std::string::npos; }

TEST(GlWindow, DemoOnOpenGLShowsTheSoftwareGoldenPicture) {
  REQUIRE_XVFB();
  corvael_test::TempDir dir;
  const std::string shot = dir.file("window.png");
  std::string out;
  const int status = run_demo(dir, "DEMO_SHOT='" + shot + "' DEMO_SHOT_FRAME=129 DEMO_STOP_FRAME=139",
                              "--renderer opengl", &out);
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(has(out, "corvael: OpenGL context created (")) << out;
  EXPECT_TRUE(has(out, "llvmpipe")) << out;
  EXPECT_TRUE(has(out, "corvael: GL GPU pipeline ready (internal scale 1x, mask-bit stencil")) << out;
  ASSERT_TRUE(has(out, "shots=1 ok=1")) << out;
  expect_golden(shot, "gl_window");
}

// A 1920 x 1440 screen gives the game a 1280 x 960 window, where the 4x picture is shown texel for
// texel; the comparison point-samples it at the centres of the 320 x 240 display pixels.
TEST(GlWindow, DemoAtScale4PointSampledShowsTheSoftwareGoldenPicture) {
  REQUIRE_XVFB();
  corvael_test::TempDir dir;
  const std::string shot = dir.file("window.png");
  std::string out;
  const int status = run_demo(dir, "PSX_INTERNAL_RESOLUTION=960 DEMO_SHOT='" + shot +
                                       "' DEMO_SHOT_FRAME=129 DEMO_STOP_FRAME=139",
                              "--renderer opengl", &out, "1920x1440x24");
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(has(out, "corvael: GL GPU pipeline ready (internal scale 4x, mask-bit stencil")) << out;
  ASSERT_TRUE(has(out, "shots=1 ok=1")) << out;
  expect_golden(shot, "gl_window_4x");
}

// The same frames direct, with the render thread, and with the present thread as well: the same
// VRAM and the same window picture.
TEST(GlWindow, TheRenderAndPresentThreadsShowTheSameFramesAsDirectMode) {
  REQUIRE_XVFB();
  corvael_test::TempDir dir;
  std::string out[3];
  std::vector<uint8_t> png[3], vram[3];
  const char* env[3] = {"", "PSX_RENDER_THREAD=1 ", "PSX_RENDER_THREAD=1 PSX_PRESENT_THREAD=1 "};
  for (int i = 0; i < 3; ++i) {
    const std::string shot = dir.file("window" + std::to_string(i) + ".png");
    const std::string raw = dir.file("vram" + std::to_string(i) + ".raw");
    const int status = run_demo(dir, std::string(env[i]) + "DEMO_VRAM_DIFF=1 DEMO_VRAM_RAW='" + raw + "' DEMO_SHOT='" +
                                         shot + "' DEMO_SHOT_FRAME=100 DEMO_STOP_FRAME=110",
                                "--renderer opengl", &out[i]);
    ASSERT_EQ(status, 0) << out[i];
    ASSERT_TRUE(has(out[i], "shots=1 ok=1")) << out[i];
    ASSERT_TRUE(corvael_test::read_file(shot, png[i]));
    ASSERT_TRUE(corvael_test::read_file(raw, vram[i]));
    ASSERT_EQ(vram[i].size(), size_t(1024 * 512 * 2));
  }
  EXPECT_FALSE(has(out[0], "render thread on")) << out[0];
  for (int i = 1; i < 3; ++i) {
    EXPECT_TRUE(has(out[i], "corvael: render thread on (OpenGL, 2 frame(s) in flight)")) << out[i];
    EXPECT_TRUE(has(out[i], "corvael: GL render thread stopped (")) << out[i];
  }
  EXPECT_FALSE(has(out[1], "present thread on")) << out[1];
  EXPECT_TRUE(has(out[2], "corvael: present thread on (3 slots)")) << out[2];
  // Each run's CPU and GPU copies agree at the stop frame, and the runs agree word for word.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(has(out[i], "demo_probe: vram_diff ok=1 count=0")) << out[i];
  for (int i = 1; i < 3; ++i) {
    int differ = 0;
    for (size_t k = 0; k < vram[0].size(); k += 2)
      differ += vram[0][k] != vram[i][k] || vram[0][k + 1] != vram[i][k + 1];
    EXPECT_EQ(differ, 0) << "VRAM words that differ between the direct run and run " << i;
    EXPECT_TRUE(png[0] == png[i]) << "the window picture of run " << i << " differs";
  }
}

// A user effect file (the fxaa text) is loaded and named; a broken copy is named with its error
// and leaves the picture as it is without an effect.
TEST(GlWindow, AUserEffectFileIsLoadedAndABrokenOneLeavesThePicture) {
  REQUIRE_XVFB();
  corvael_test::TempDir dir;
  const std::string fxaa = "pfx 1\npass fxaa\n  shader builtin:fxaa\n  input u_tex source\n  uniform u_quality 0\n";
  ASSERT_TRUE(corvael_test::write_file(dir.file("fxaa.pfx"), fxaa));
  ASSERT_TRUE(corvael_test::write_file(dir.file("broken.pfx"), "pfx 2\n" + fxaa.substr(6)));
  const std::string env[3] = {"", "PSX_POST_SHADER='" + dir.file("fxaa.pfx") + "' ",
                              "PSX_POST_SHADER='" + dir.file("broken.pfx") + "' "};
  std::string out[3];
  std::vector<uint8_t> png[3];
  for (int i = 0; i < 3; ++i) {
    const std::string shot = dir.file("effect" + std::to_string(i) + ".png");
    const int status = run_demo(dir, env[i] + "DEMO_SHOT='" + shot + "' DEMO_SHOT_FRAME=100 DEMO_STOP_FRAME=110",
                                "--renderer opengl", &out[i]);
    ASSERT_EQ(status, 0) << out[i];
    ASSERT_TRUE(has(out[i], "shots=1 ok=1")) << out[i];
    ASSERT_TRUE(corvael_test::read_file(shot, png[i]));
  }
  EXPECT_FALSE(has(out[0], "post shader")) << out[0];
  EXPECT_TRUE(has(out[1], ("corvael: post shader '" + dir.file("fxaa.pfx") + "' (1 passes)").c_str())) << out[1];
  EXPECT_TRUE(has(out[2], ("corvael: post effect '" + dir.file("broken.pfx") +
                           "' not loaded: line 1: expected 'pfx 1' first").c_str()))
      << out[2];
  EXPECT_TRUE(png[0] == png[2]) << "the broken effect changed the picture";
}

TEST(GlWindow, WithoutA33CoreContextTheDemoRunsOnSoftware) {
  REQUIRE_XVFB();
  corvael_test::TempDir dir;
  const std::string shot = dir.file("window.png");
  std::string out;
  const int status = run_demo(dir, "MESA_GL_VERSION_OVERRIDE=3.0 DEMO_SHOT='" + shot +
                                       "' DEMO_SHOT_FRAME=129 DEMO_STOP_FRAME=139",
                              "--renderer opengl", &out);
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(has(out, "corvael: GL context creation failed (")) << out;
  EXPECT_TRUE(has(out, "corvael: OpenGL unavailable — falling back to software renderer")) << out;
  EXPECT_FALSE(has(out, "OpenGL context created")) << out;
  ASSERT_TRUE(has(out, "shots=1 ok=1")) << out;
  expect_golden(shot, "gl_fallback_window");
}

TEST(GlWindow, HeadlessOpenGLMakesItsHiddenContext) {
  REQUIRE_XVFB();
  corvael_test::TempDir dir;
  std::string out;
  const int status = run_demo(dir, "DEMO_STOP_FRAME=20", "--renderer opengl --headless-opengl", &out);
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(has(out, "corvael: renderer backend requested: opengl (hidden context)")) << out;
  EXPECT_TRUE(has(out, "corvael: hidden OpenGL headless enabled (backend=opengl hidden=1 audio=0 controllers=0)"))
      << out;
  EXPECT_TRUE(has(out, "frames=20")) << out;
}

}  // namespace
