// The debug server's picture and coherence commands on the OpenGL back end (Mesa llvmpipe in a
// private Xvfb): a screenshot of a picture drawn on the GPU side equals the software renderer's
// of the same drawing, and the surface peek, the difference read-out and the coherence ring
// answer through the command table.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <string>
#include <vector>

#include "debug/server.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "host/host_window.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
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

  renderer_set_table(nullptr, kRendererSoftware);
  gl_destroy_context();
  SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
