// Private Xvfb for the GL tests.
#include "tests/render_gl/gl_display.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Above zero only while a forked child is still to be reaped; stop_xvfb sets it back to 0, so a
// second call does nothing.
pid_t s_xvfb = 0;
int s_state = 0;  // 0 not tried, 1 up, -1 failed
std::string s_why;

void stop_xvfb() {
  if (s_xvfb > 0) {
    kill(s_xvfb, SIGTERM);
    waitpid(s_xvfb, nullptr, 0);
    s_xvfb = 0;
  }
}

bool start_xvfb() {
  if (std::system("command -v Xvfb > /dev/null 2>&1") != 0) {
    s_why = "Xvfb is not installed (package xvfb)";
    return false;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    s_why = "pipe failed";
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    s_why = "fork failed";
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    char fd_text[16];
    // The child keeps the pipe's write end across exec and learns its number as text on the
    // command line.
    std::snprintf(fd_text, sizeof fd_text, "%d", fds[1]);
    if (!freopen("/dev/null", "w", stderr)) _exit(126);
    // -noreset: the server must not restart when one test's last window closes.
    execlp("Xvfb", "Xvfb", "-displayfd", fd_text, "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset",
           nullptr);
    _exit(127);
  }
  // The parent drops its own write end. Otherwise a child that died before writing would leave the
  // read loop waiting for an end of file that cannot come.
  close(fds[1]);
  s_xvfb = pid;
  char buf[32] = {0};
  size_t got = 0;
  // Xvfb writes the display number and a newline once it accepts connections.
  while (got < sizeof buf - 1) {
    const ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
    if (n <= 0) break;
    got += size_t(n);
    if (std::memchr(buf, '\n', got)) break;
  }
  close(fds[0]);
  // The buffer starts zeroed and at most 31 bytes are read, so the text is terminated.
  const int display = std::atoi(buf);
  if (got == 0) {
    stop_xvfb();
    s_why = "Xvfb did not start";
    return false;
  }
  char name[32];
  std::snprintf(name, sizeof name, ":%d", display);
  setenv("DISPLAY", name, 1);
  std::atexit(stop_xvfb);
  return true;
}
}  // namespace

bool gl_test_display(std::string* why) {
  // The first outcome is kept: after a failure later tests get the same reason, without another
  // start.
  if (s_state == 0) {
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("SDL_VIDEO_DRIVER", "x11", 1);
    s_state = start_xvfb() ? 1 : -1;
  }
  if (s_state < 0 && why) *why = s_why;
  return s_state > 0;
}
