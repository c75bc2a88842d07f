#pragma once
// One Xvfb server for a test program, on a display number it picks itself: DISPLAY and
// SDL_VIDEO_DRIVER point at it for the whole program. Register it with
// ::testing::AddGlobalTestEnvironment(new corvael_test::XvfbEnvironment); tests skip themselves
// when display() is empty (Xvfb missing or not started).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace corvael_test {

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "2048x1152x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buf[32] = {};
    ssize_t n = 0, got;
    while (n < ssize_t(sizeof buf - 1) && (got = read(fds[0], buf + n, sizeof buf - 1 - size_t(n))) > 0) {
      n += got;
      if (std::memchr(buf, '\n', size_t(n))) break;
    }
    close(fds[0]);
    if (n > 0) {
      display_ = std::string(":") + std::to_string(std::atoi(buf));
      setenv("DISPLAY", display_.c_str(), 1);
      setenv("SDL_VIDEO_DRIVER", "x11", 1);
    }
  }
  // Under load a server once did not end on the terminate signal, and the test program waited for
  // it until its time-out: the signal is repeated every 100 ms, and a server still there after
  // 5 s is killed.
  void TearDown() override {
    if (pid_ <= 0) return;
    for (int i = 0; i < 500; ++i) {
      if (i % 10 == 0) kill(pid_, SIGTERM);
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  static const std::string& display() { return display_; }

 private:
  pid_t pid_ = -1;
  static inline std::string display_;
};

}  // namespace corvael_test
