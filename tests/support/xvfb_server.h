#pragma once
// Starts and stops an Xvfb server on a display number it picks itself (-displayfd), for tests and
// benches that run the program windowed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace corvael_test {

// The server's pid, with its display (":N") in `display`; -1 when it could not be started.
inline pid_t xvfb_start(const char* screen, std::string& display) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  char buf[32] = {};
  ssize_t n = 0, got;
  while (n < ssize_t(sizeof buf - 1) && (got = read(fds[0], buf + n, sizeof buf - 1 - size_t(n))) > 0) {
    n += got;
    if (std::memchr(buf, '\n', size_t(n))) break;
  }
  close(fds[0]);
  if (n <= 0) return pid;  // started but named no display: the caller stops it
  display = ":" + std::to_string(std::atoi(buf));
  return pid;
}

// Under load a server once did not end on the terminate signal, and the test program waited for
// it until its time-out: the signal is repeated every 100 ms, and a server still there after 5 s
// is killed.
inline void xvfb_stop(pid_t pid) {
  if (pid <= 0) return;
  for (int i = 0; i < 500; ++i) {
    if (i % 10 == 0) kill(pid, SIGTERM);
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace corvael_test
