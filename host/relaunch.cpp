#include "host/relaunch.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

void self_relaunch(char** argv) {
  if (!argv || !argv[0]) {
    errno = EINVAL;
    return;
  }
  const itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  setitimer(ITIMER_VIRTUAL, &off, nullptr);
  setitimer(ITIMER_PROF, &off, nullptr);
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  std::fflush(nullptr);
  execv("/proc/self/exe", argv);
  execv(argv[0], argv);
}

int host_relaunch_or_fail(char** argv) {
  self_relaunch(argv);
  std::fprintf(stderr, "corvael: relaunch failed (%s)\n", std::strerror(errno));
  std::fflush(stderr);
  return 1;
}

int netplay_end_exit_status(const char* reason) {
  static const char* const kPlayerEnded[] = {"sdl_window_close", "menu_quit", "menu_to_frontend", "netplay_escape"};
  if (!reason) return 1;
  for (const char* r : kPlayerEnded)
    if (!std::strcmp(reason, r)) return 0;
  return 1;
}
