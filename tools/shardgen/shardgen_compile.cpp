// The shard generator's compiler runs: each unit compiled by the system's compiler through
// argument vectors (no shell), the shard linked under a temporary name and renamed into place,
// and the cleanup of an interrupted run (its compilers ended, its partial files removed).
#include "tools/shardgen/shardgen.h"

#include "clock/cost.h"
#include "core/insn_use.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "config/env_table.h"
#include "overlay/shard_access.h"
#include "tools/shardgen/shardgen_internal.h"

namespace shardgen {

namespace {

// The files of the shard being made (sources, objects, logs, the library and manifest under
// their temporary names) and the compilers running: an interrupted run ends the compilers and
// removes the files, so that the cache holds only published shards. The signal handler reads
// these tables, so they are fixed-size and an entry is filled before it is counted.
constexpr int kPartialCap = 64;
char g_partial[kPartialCap][1024];

}  // namespace

namespace detail {

volatile sig_atomic_t g_partial_count = 0;

}  // namespace detail

namespace {

constexpr int kCompilerCap = 32;
volatile pid_t g_compilers[kCompilerCap];

}  // namespace

namespace detail {

void note_partial(const std::string& path) {
  const int n = g_partial_count;
  if (n >= kPartialCap || path.size() >= sizeof g_partial[0]) return;
  std::memcpy(g_partial[n], path.c_str(), path.size() + 1);
  g_partial_count = n + 1;
}

WorkLock::WorkLock(const std::string& dir) {
  // Close-on-exec: a compiler left running by a killed run must not keep the lock.
  fd_ = ::open((dir + "/" + kShardWorkLock).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ >= 0)
    while (flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
    }
}

WorkLock::~WorkLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace detail

namespace {

void note_compiler(pid_t pid, bool running) {
  for (int i = 0; i < kCompilerCap; ++i)
    if (running ? g_compilers[i] == 0 : g_compilers[i] == pid) {
      g_compilers[i] = running ? pid : 0;
      return;
    }
}

void interrupted(int sig) {
  // The compilers first, so that none writes on: the whole process group when this run leads
  // its own (as the program's autocompile starts it), else each compiler started.
  signal(SIGTERM, SIG_IGN);
  if (getpgrp() == getpid()) kill(0, SIGTERM);
  for (int i = 0; i < kCompilerCap; ++i)
    if (g_compilers[i] > 0) kill(g_compilers[i], SIGTERM);
  // Each is waited for up to 2 s, then killed (a compiler that ignores SIGTERM must not keep
  // writing, nor keep this run from ending).
  for (int tick = 0; tick < 200; ++tick) {
    bool left = false;
    for (int i = 0; i < kCompilerCap; ++i)
      if (g_compilers[i] > 0) {
        if (waitpid(g_compilers[i], nullptr, WNOHANG) == 0) left = true;
        else g_compilers[i] = 0;
      }
    if (!left) break;
    const timespec pause{0, 10000000};
    nanosleep(&pause, nullptr);
  }
  for (int i = 0; i < kCompilerCap; ++i)
    if (g_compilers[i] > 0) {
      kill(g_compilers[i], SIGKILL);
      waitpid(g_compilers[i], nullptr, 0);
    }
  for (int i = 0, n = g_partial_count; i < n; ++i) unlink(g_partial[i]);
  _exit(128 + sig);
}

// Runs one compiler command (an argument vector, no shell) with its output into log_path.
pid_t start_compiler(std::vector<std::string> args, const std::string& log_path) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  note_partial(log_path);
  const pid_t pid = fork();
  if (pid > 0) note_compiler(pid, true);
  if (pid != 0) return pid;
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  FILE* log = std::fopen(log_path.c_str(), "w");
  if (log) {
    dup2(fileno(log), 1);
    dup2(fileno(log), 2);
  }
  execvp(argv[0], argv.data());
  _exit(127);
}

bool wait_compiler(pid_t pid, const std::string& log_path, std::string* error) {
  int status = 0;
  if (pid < 0) {
    *error = "cannot start the compiler";
    return false;
  }
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  note_compiler(pid, false);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok && error->empty()) {
    std::ifstream l(log_path);
    std::stringstream ss;
    ss << l.rdbuf();
    *error = "compiler failed: " + ss.str().substr(0, 2000);
  }
  std::remove(log_path.c_str());
  return ok;
}

}  // namespace

void install_interrupt_cleanup() {
  struct sigaction sa{};
  sa.sa_handler = interrupted;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

bool compile_shard(const Toolchain& tc, const std::vector<std::string>& sources, const std::string& so_path,
                   std::string* error, const std::string& manifest_tmp) {
  const char* keep = env_raw(EnvVar::PSX_SHARDGEN_SOURCE_DIR);  // a copy of each source, for reading
  const size_t folder_end = so_path.rfind('/');
  const WorkLock lock(folder_end == std::string::npos ? std::string(".")
                                                      : so_path.substr(0, folder_end ? folder_end : 1));
  const std::string tmp_path = so_path + ".tmp";
  std::vector<std::string> srcs, objs;
  bool ok = true;
  for (size_t i = 0; i < sources.size() && ok; ++i) {
    srcs.push_back(so_path + ".gen" + std::to_string(i) + ".cpp");
    objs.push_back(so_path + ".gen" + std::to_string(i) + ".o");
    note_partial(srcs.back());
    note_partial(objs.back());
    std::ofstream f(srcs.back(), std::ios::binary);
    f << sources[i];
    if (!f) {
      *error = "cannot write " + srcs.back();
      ok = false;
    }
    if (keep && *keep) {
      const size_t slash = srcs.back().rfind('/');
      std::ofstream copy(std::string(keep) + srcs.back().substr(slash), std::ios::binary);
      copy << sources[i];
    }
  }
  // The units compile side by side, at most jobs at a time.
  std::vector<std::pair<pid_t, size_t>> running;
  for (size_t i = 0; i < srcs.size() && ok; ++i) {
    std::vector<std::string> args = {tc.compiler, "-std=c++20", tc.optimise, "-fPIC", "-w", "-c"};
    if (keep && *keep) args.push_back("-g");  // the kept sources serve profiles by line
    for (const std::string& d : tc.include_dirs) args.push_back("-I" + d);
    args.insert(args.end(), {"-o", objs[i], srcs[i]});
    running.push_back({start_compiler(args, objs[i] + ".log"), i});
    if (running.size() >= (tc.jobs ? tc.jobs : 1)) {
      ok = wait_compiler(running.front().first, objs[running.front().second] + ".log", error) && ok;
      running.erase(running.begin());
    }
  }
  for (auto [pid, i] : running) ok = wait_compiler(pid, objs[i] + ".log", error) && ok;
  note_partial(tmp_path);
  if (ok) {
    std::vector<std::string> args = {tc.compiler, "-shared", "-fPIC", "-o", tmp_path};
    args.insert(args.end(), objs.begin(), objs.end());
    ok = wait_compiler(start_compiler(args, tmp_path + ".log"), tmp_path + ".log", error);
  }
  for (size_t i = 0; i < srcs.size(); ++i) {
    std::remove(srcs[i].c_str());
    std::remove(objs[i].c_str());
  }
  if (!ok) {
    std::remove(tmp_path.c_str());
    return false;
  }
  // Published once complete: the manifest, then the library (their pair words agree, so a scan
  // between the two renames refuses the new manifest beside an older library).
  if (!manifest_tmp.empty()) {
    const std::string manifest = so_path.substr(0, so_path.size() - 3) + ".ranges";
    if (std::rename(manifest_tmp.c_str(), manifest.c_str()) != 0) {
      *error = "cannot rename " + manifest_tmp;
      std::remove(tmp_path.c_str());
      return false;
    }
  }
  // (The program's records beside the library, ".diverged" and ".crashed", name entries with the
  // guest code they were made from, and hold for a rebuild of the same code.)
  if (std::rename(tmp_path.c_str(), so_path.c_str()) != 0) {
    *error = "cannot rename " + tmp_path;
    return false;
  }
  return true;
}

}  // namespace shardgen
