// The debug server's picture and coherence commands on the OpenGL back end (Mesa llvmpipe in a
// private Xvfb): a screenshot of a picture drawn on the GPU side equals the software renderer's
// of the same drawing, and the surface peek, the difference read-out and the coherence ring
// answer through the command table.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "debug/server.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "host/host_window.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_temporal.h"
#include "support/test_support.h"
#include "tests/debug/debug_client.h"
#include "tests/debug/picture_scene.h"
#include "tests/render_gl/gl_display.h"

namespace {

using debug_test::dispatch;
using picture_scene::pattern;
using picture_scene::read_shot;

TEST(GlDebugCommands, ScreenshotMatchesTheSoftwareRendererAndTheReadOutsAnswer) {
  GL_TEST_REQUIRE_DISPLAY();
  corvael_test::TempDir dir;
  debug_set_output_dir(dir.path().c_str());

  // The software renderer's picture.
  renderer_select(kRendererSoftware);
  gpu_reset(1);
  picture_scene::draw();
  ASSERT_EQ(dispatch(R"({"cmd":"screenshot","path":"sw.png"})"),
            "{\"id\":0,\"ok\":true,\"path\":\"sw.png\",\"width\":320,\"height\":240}\n");
  const std::vector<uint8_t> sw = read_shot(dir.file("sw.png"));

  // The same drawing on the GPU side, read back through the command.
  ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
  set_gl_context_attributes();
  SDL_Window* window = SDL_CreateWindow("gl debug test", 320, 240, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  gpu_reset(1);
  const RendererOps* gl = gl_get_ops_table();
  gl->init(get_vram_shadow());
  gl->set_scale(1);
  testing::internal::CaptureStdout();
  const int ok = gl_create_context(window);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(ok, 1) << out;
  renderer_set_table(gl, kRendererOpenGL);
  flush_cpu_uploads();
  picture_scene::draw();
  // The fills exist only on the GPU side until a read-back.
  ASSERT_EQ(dispatch(R"({"cmd":"screenshot","path":"gl.png"})"),
            "{\"id\":0,\"ok\":true,\"path\":\"gl.png\",\"width\":320,\"height\":240}\n");
  EXPECT_EQ(read_shot(dir.file("gl.png")), sw);

  char want[160];
  std::snprintf(want, sizeof want, "\"x\":20,\"y\":5,\"w\":1,\"h\":1,\"gpu_dirty\":");
  const std::string peek = dispatch(R"({"cmd":"gl_fbo_peek","x":20,"y":5,"w":0})");
  EXPECT_NE(peek.find(want), std::string::npos) << peek;
  std::snprintf(want, sizeof want, "\"hex\":\"%04x\"}\n", pattern(20, 5));
  EXPECT_NE(peek.find(want), std::string::npos) << peek;
  EXPECT_EQ(dispatch(R"({"cmd":"gl_fbo_peek","x":1020,"w":8})"),
            "{\"id\":0,\"ok\":false,\"error\":\"GL pipeline inactive or rect out of range\"}\n");
  EXPECT_EQ(dispatch(R"({"cmd":"gl_vram_diff"})"),
            "{\"id\":0,\"ok\":true,\"mismatches\":0,\"bbox\":[1024,512,-1,-1],\"gpu_dirty\":0,\"samples_xy_fbo_cpu\":[]}\n");
  const std::string ring = dispatch(R"({"cmd":"gl_coh_ring","n":8})");
  EXPECT_NE(ring.find(R"(,"diff",0,0,1023,511]]})"), std::string::npos) << ring;
  EXPECT_NE(ring.find(R"(,"peek",20,5,20,5])"), std::string::npos) << ring;
  const std::string late = dispatch(R"({"cmd":"gl_coh_ring","frame_min":100000})");
  EXPECT_NE(late.find(R"("events":[]})"), std::string::npos) << late;
  EXPECT_EQ(late.find("\"total\":0,"), std::string::npos);
  // Frame interpolation as the presenter keeps it.
  EXPECT_NE(dispatch(R"({"cmd":"gl_interp"})").find("\"enabled\":0,"), std::string::npos);
  ASSERT_EQ(set_interpolation(1, 2, 60, 120, 60), 1);
  const std::string interp = dispatch(R"({"cmd":"gl_interp"})");
  EXPECT_NE(interp.find("\"enabled\":1,\"suspended\":0,\"history\":0,\"host_hz\":60.000,"), std::string::npos)
      << interp;
  set_interpolation(0, 0, 60, 0, 60);

  renderer_set_table(nullptr, kRendererSoftware);
  gl_destroy_context();
  SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// ---- the demo on both renderers, over loopback ------------------------------------------------------

// The program on the boot ROM's demo with the debug server on `port`, in its own process group:
// on the OpenGL renderer in a window in a private Xvfb, or headless on the software renderer.
pid_t start_demo(const corvael_test::TempDir& dir, int port, bool opengl) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (chdir(dir.path().c_str()) != 0 || !std::freopen(dir.file("out.txt").c_str(), "w", stdout)) _exit(99);
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    setenv("PSX_VSYNC", "0", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("SDL_VIDEO_DRIVER", "x11", 1);
    const std::string program = corvael_test::build_dir() + "/corvael";
    const std::string rom = corvael_test::build_dir() + "/bios/corvael-boot.bin";
    // The program named from the temporary folder makes it the data folder: the debug output goes there.
    const std::string argv0 = dir.file("corvael");
    if (symlink(program.c_str(), argv0.c_str()) != 0) _exit(97);
    const std::string p = std::to_string(port);
    if (opengl)
      execl(CORVAEL_XVFB_RUN, CORVAEL_XVFB_RUN, "-s", "-screen 0 1280x1024x24", argv0.c_str(), "--no-launcher",
            "--bios", rom.c_str(), "--renderer", "opengl", "--debug-port", p.c_str(), static_cast<char*>(nullptr));
    else
      execl(argv0.c_str(), argv0.c_str(), "--headless", "--bios", rom.c_str(), "--debug-port", p.c_str(),
            static_cast<char*>(nullptr));
    _exit(98);
  }
  return pid;
}

void stop_demo(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The display ring's picture of `frame`, written as `name` in the demo's debug folder; empty when
// the demo did not reach it in 60 s or ran past it before the request.
std::string ring_picture(int port, uint64_t frame, const std::string& name) {
  const auto start = debug_test::Clock::now();
  while (debug_test::seconds_since(start) < 60) {
    const uint64_t now = debug_test::number_after(debug_test::ask(port, "{\"cmd\":\"frame\"}\n"), "frame");
    if (now >= frame) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(now + 60 < frame ? 100 : 5));
  }
  return debug_test::ask(port, "{\"cmd\":\"display_ring_get\",\"frame\":" + std::to_string(frame) +
                                   ",\"path\":\"" + name + "\"}\n");
}

TEST(GlDebugCommands, DemoFrameOnOpenGLMatchesTheSoftwareRenderer) {
  if (std::system("command -v xvfb-run > /dev/null 2>&1 && command -v Xvfb > /dev/null 2>&1") != 0) {
    if (std::getenv("CI")) FAIL() << "xvfb-run / Xvfb not installed";
    GTEST_SKIP() << "xvfb-run / Xvfb not installed (package xvfb)";
  }
  // The demo draws the same picture for a frame number on every renderer: frame 200 of each run,
  // taken from the display ring (the OpenGL copy is read back from the GPU's VRAM).
  corvael_test::TempDir sw_dir, gl_dir;
  const int sw_port = corvael_test::free_loopback_port();
  const pid_t sw = start_demo(sw_dir, sw_port, false);
  const std::string sw_reply = ring_picture(sw_port, 200, "sw.png");
  stop_demo(sw);
  ASSERT_NE(sw_reply.find("\"ok\":true,\"frame\":200,"), std::string::npos) << sw_reply;
  const int gl_port = corvael_test::free_loopback_port();
  const pid_t gl = start_demo(gl_dir, gl_port, true);
  const std::string gl_reply = ring_picture(gl_port, 200, "gl.png");
  const std::string shot = debug_test::ask(gl_port, "{\"cmd\":\"screenshot\",\"path\":\"a/b.png\"}\n");
  const std::string video = debug_test::ask(gl_port, "{\"cmd\":\"video_info\"}\n");
  const std::string aa = debug_test::ask(gl_port, "{\"cmd\":\"post_aa\"}\n");
  stop_demo(gl);
  // Antialiasing is on unless a setting turns it off (the launcher's row shows "On"): FXAA.
  EXPECT_NE(aa.find("\"ok\":true,\"mode\":1,"), std::string::npos) << "antialiasing left at its default: " << aa;
  ASSERT_NE(gl_reply.find("\"ok\":true,\"frame\":200,"), std::string::npos)
      << gl_reply << corvael_test::read_text(gl_dir.file("out.txt"));
  EXPECT_NE(video.find("\"backend\":\"opengl\","), std::string::npos) << video;
  EXPECT_EQ(shot, "{\"id\":0,\"ok\":false,\"error\":\"path must be a plain file name in the debug output folder\"}\n");
  // The software picture is the reference; the OpenGL one may differ at triangle edges.
  const std::vector<uint8_t> rgb = read_shot(gl_dir.file("debug/gl.png"));
  EXPECT_EQ(demo_window_compare(rgb, 320, 240, sw_dir.file("debug/sw.png"), gl_dir.file("demo_frame")), "");
}

// antialiasing = true in the settings.toml beside the program turns the OpenGL presenter's FXAA
// pass on, and it runs on the frames presented.
TEST(GlDebugCommands, AntialiasingSettingRunsTheFxaaPass) {
  if (std::system("command -v xvfb-run > /dev/null 2>&1 && command -v Xvfb > /dev/null 2>&1") != 0) {
    if (std::getenv("CI")) FAIL() << "xvfb-run / Xvfb not installed";
    GTEST_SKIP() << "xvfb-run / Xvfb not installed (package xvfb)";
  }
  corvael_test::TempDir dir;
  corvael_test::write_file(dir.file("settings.toml"), "[video]\nantialiasing = true\n");
  const int port = corvael_test::free_loopback_port();
  const pid_t gl = start_demo(dir, port, true);
  ring_picture(port, 120, "aa.png");  // waits until the demo has run 120 frames
  const std::string aa = debug_test::ask(port, "{\"cmd\":\"post_aa\"}\n");
  stop_demo(gl);
  EXPECT_NE(aa.find("\"ok\":true,\"mode\":1,"), std::string::npos) << aa << corvael_test::read_text(dir.file("out.txt"));
  EXPECT_GT(debug_test::number_after(aa, "passes"), 0u) << aa;
}

}  // namespace
