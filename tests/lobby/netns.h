// Runs a test body in a child inside a fresh network namespace of its own, so that whatever it
// sends stays there. The body prints its results (or "SKIP why") to the stream it is given.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace lobby_test {

inline std::string run_in_namespace(const std::function<void(FILE*)>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "SKIP pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    FILE* out = fdopen(fds[1], "w");
    setvbuf(out, nullptr, _IOLBF, 0);
    if (unshare(CLONE_NEWNET) != 0) std::fprintf(out, "SKIP cannot create a network namespace\n");
    else body(out);
    std::fclose(out);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return text;
}

}  // namespace lobby_test
