#pragma once
// One Xvfb server for a test program, on a display number it picks itself: DISPLAY and
// SDL_VIDEO_DRIVER point at it for the whole program. Register it with
// ::testing::AddGlobalTestEnvironment(new corvael_test::XvfbEnvironment); tests skip themselves
// when display() is empty (Xvfb missing or not started).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "xvfb_server.h"

namespace corvael_test {

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string display;
    pid_ = xvfb_start("2048x1152x24", display);
    if (!display.empty()) {
      display_ = display;
      setenv("DISPLAY", display_.c_str(), 1);
      setenv("SDL_VIDEO_DRIVER", "x11", 1);
    }
  }
  void TearDown() override { xvfb_stop(pid_); }
  static const std::string& display() { return display_; }

 private:
  pid_t pid_ = -1;
  static inline std::string display_;
};

}  // namespace corvael_test
