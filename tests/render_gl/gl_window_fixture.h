#pragma once
// A hidden window with the OpenGL back end's context on a zeroed VRAM, for the GL tests of one
// test program.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/renderer.h"
#include "host/host_window.h"
#include "render_gl/gl_backend.h"
#include "tests/render_gl/gl_display.h"

class GlWindowTest : public ::testing::Test {
 protected:
  // The back end at `scale` in a w x h window (skips without a display).
  void open_gl(int scale, int w, int h) {
    GL_TEST_REQUIRE_DISPLAY();
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
    set_gl_context_attributes();
    window_ = SDL_CreateWindow("gl test", w, h, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    vram_.assign(1024 * 512, 0);
    ops_ = gl_get_ops_table();
    ops_->init(vram_.data());
    ops_->set_scale(scale);
    testing::internal::CaptureStdout();
    const int ok = gl_create_context(window_);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(ok, 1) << out;
  }
  void close_gl() {
    gl_destroy_context();
    if (window_) SDL_DestroyWindow(window_);
    window_ = nullptr;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  SDL_Window* window_ = nullptr;
  std::vector<uint16_t> vram_;
  const RendererOps* ops_ = nullptr;
};
