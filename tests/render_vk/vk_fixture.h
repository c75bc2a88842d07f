#pragma once
// The test fixture of the Vulkan back end's device tests: one Xvfb server per test program (its
// environment is registered once, by the device tests), a real SDL window with the Vulkan flag,
// and standard output captured to a file that must hold no "Validation Error" at the end.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "render_vk/vk_backend.h"
#include "support/test_support.h"
#include "support/xvfb.h"

namespace vk_fixture {

// One Xvfb server for the test program (registered once, by the device tests).
using XvfbEnvironment = corvael_test::XvfbEnvironment;

// Standard output of the test body goes to a file (the back end's lines and the validation
// layer's messages both land there) and is checked afterwards.
class VkDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (XvfbEnvironment::display().empty()) GTEST_SKIP() << "Xvfb did not start (package xvfb)";
    ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
    window_ = SDL_CreateWindow("vk test", window_w_, window_h_, SDL_WINDOW_VULKAN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    std::fflush(stdout);
    saved_stdout_ = dup(1);
    log_path_ = dir_.file("stdout.txt");
    const int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
    g_vk.fail_step = 0;
    g_vk.surface_caps_override = nullptr;
    vk_set_scale(1);
    vk_set_cpu_vram(vram_.data());
    vk_reset_draw_state();
  }
  void TearDown() override {
    vk_shutdown();
    g_vk.fail_step = 0;
    g_vk.surface_caps_override = nullptr;
    g_vk.netplay_override = -1;
    g_vk.staging_refuse_second = false;
    g_vk.canvas_source = nullptr;
    g_vk.present_report = nullptr;
    vk_set_cpu_vram(nullptr);
    if (saved_stdout_ >= 0) {
      const std::string out = log();
      dup2(saved_stdout_, 1);
      close(saved_stdout_);
      std::fputs(out.c_str(), stdout);
      EXPECT_EQ(out.find("Validation Error"), std::string::npos) << out;
    }
    if (window_) SDL_DestroyWindow(window_);
    SDL_Quit();
  }
  std::string log() {
    std::fflush(stdout);
    return corvael_test::read_text(log_path_);
  }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  corvael_test::TempDir dir_;
  int window_w_ = 640, window_h_ = 480;  // set by a derived fixture's constructor
  SDL_Window* window_ = nullptr;
  int saved_stdout_ = -1;
  std::string log_path_;
  std::vector<uint16_t> vram_ = std::vector<uint16_t>(1024 * 512, 0);
};

}  // namespace vk_fixture
