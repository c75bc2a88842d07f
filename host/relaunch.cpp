/*
 * Replaces the running process with a fresh run of the program. relaunch_into_launcher builds its
 * argument vector with relaunch_arguments and passes it through host_relaunch_or_fail to
 * self_relaunch, while relaunch_self picks its own target, records it, changes directory and calls
 * execve directly. Both paths first reset process state that would survive an exec, and control
 * continues past the exec only when it failed.
 */
#include "host/relaunch.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/launcher_codegen.h"
#include "launcher/launcher_window.h"

extern char** environ;

void self_relaunch(char** argv) {
  if (!argv || !argv[0]) {
    errno = EINVAL;
    return;
  }
  // Interval timers and the signal mask survive an exec, but caught signals go back to their
  // default action. A timer left running would therefore kill the new program with its first
  // signal.
  const itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  setitimer(ITIMER_VIRTUAL, &off, nullptr);
  setitimer(ITIMER_PROF, &off, nullptr);
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  // An exec discards the stdio buffers, so output not flushed here would be lost.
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

int relaunch_into_launcher(int argc, char** argv) {
  if (argc < 1 || !argv || !argv[0]) {
    std::fprintf(stderr, "corvael: cannot return to the launcher (no program path)\n");
    return 1;
  }
  std::vector<std::string> args = relaunch_arguments(argv[0], argc, argv);
  std::vector<char*> ptrs;
  // The pointers refer to the storage of the strings in args, so args must stay alive and
  // unchanged until the exec.
  for (std::string& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  std::fprintf(stderr, "corvael: returning to the launcher\n");
  return host_relaunch_or_fail(ptrs.data());
}

std::vector<std::string> relaunch_arguments(const char* target, int argc, char** argv) {
  std::vector<std::string> args;
  args.emplace_back(target ? target : "");
  args.emplace_back("--launcher");
  // With argv { "a", "x.cue" } and target "/b" the result is { "/b", "--launcher", "x.cue" }.
  for (int i = 1; i < argc && argv && argv[i]; ++i) args.emplace_back(argv[i]);
  return args;
}

void relaunch_self(const char* disc, int argc, char** argv, const char* target) {
  char path[512] = {0};
  if (target && target[0]) std::snprintf(path, sizeof path, "%s", target);
  else run_window_relaunch_path(path, sizeof path);
  if (!path[0]) {
    std::fprintf(stderr, "corvael-codegen: relaunch requested but no path\n");
    std::exit(1);
  }
  // Absolute before the working directory changes.
  char resolved[4096];
  std::string abs = path;
  // When realpath fails, the path is used as it was given.
  if (realpath(path, resolved)) abs = resolved;
  const CodegenHostState& st = codegen_state();
  codegen_remember_for_relaunch(st.product_exe_path[0] ? st.product_exe_path : abs.c_str(), disc ? disc : "");
  if (st.project_root[0] && chdir(st.project_root) != 0)
    std::fprintf(stderr, "corvael-codegen: chdir(%s) failed: %s\n", st.project_root, std::strerror(errno));
  std::fprintf(stderr, "corvael-codegen: relaunching %s\n", abs.c_str());
  std::vector<std::string> args = relaunch_arguments(abs.c_str(), argc, argv);
  std::vector<char*> ptrs;
  for (std::string& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  const itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  std::fflush(nullptr);
  execve(abs.c_str(), ptrs.data(), environ);
  std::perror("corvael-codegen: execv failed");
  std::exit(1);
}
