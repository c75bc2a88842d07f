// The built-in demo with the overlay cache on, as a child process of the real program (the demo
// probe, linked in from a temporary folder so that its shard cache is the test's own), ended by
// Ctrl-C (SIGINT) or SIGTERM while the background compile runs: no process of the compile's
// group outlives the program, and the cache holds no file of a shard that was not finished.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "overlay/shard_access.h"
#include "support/test_support.h"

namespace {

using corvael_test::env;
namespace fs = std::filesystem;

struct ProcInfo {
  int pid, ppid, pgrp;
  std::string comm;
};

std::vector<ProcInfo> processes() {
  std::vector<ProcInfo> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string stat = corvael_test::read_text("/proc/" + std::string(e->d_name) + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    ProcInfo p{pid, 0, 0, stat.substr(open + 1, close - open - 1)};
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &p.ppid, &p.pgrp) != 3 || state == 'Z') continue;
    out.push_back(p);
  }
  closedir(d);
  return out;
}

// Polls until done() holds or the limit passes (a 2-core machine under load is slow to start a
// compile); false at the limit.
template <typename F>
bool wait_for(F&& done, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

class DemoAutocompileStop : public ::testing::TestWithParam<int> {};

TEST_P(DemoAutocompileStop, EndsTheCompilersAndLeavesNoPartialFile) {
  const int sig = GetParam();
  corvael_test::TempDir dir;
  ASSERT_EQ(symlink(env("DEMO_PROBE").c_str(), dir.file("demo_probe").c_str()), 0);
  const std::string bios = env("DEMO_BOOT_ROM"), log = dir.file("run.log");
  const pid_t probe = fork();
  ASSERT_GE(probe, 0);
  if (probe == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    setenv("SDL_VIDEO_DRIVER", "dummy", 1);
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    setenv("PSX_OVERLAY_CACHE", "1", 1);
    setenv("PSX_SHARDGEN_OPT", "-O2", 1);  // the slower build: the compile is still running when the signal comes
    execl("./demo_probe", "demo_probe", "--headless", "--bios", bios.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The compile's group: the generator, a child of the program that leads its own group, and a
  // compiler in it.
  int group = 0;
  bool probe_exited = false;
  const bool compiling = wait_for(
      [&] {
        if (waitpid(probe, nullptr, WNOHANG) == probe) probe_exited = true;
        if (probe_exited) return true;
        const std::vector<ProcInfo> ps = processes();
        for (const ProcInfo& g : ps) {
          if (g.ppid != probe || g.pgrp != g.pid) continue;
          for (const ProcInfo& c : ps)
            if (c.pgrp == g.pid && c.pid != g.pid && c.comm.find("cc1") != std::string::npos) {
              group = g.pid;
              return true;
            }
        }
        return false;
      },
      600);
  if (!compiling || probe_exited) {
    if (!probe_exited) kill(probe, SIGKILL);
    waitpid(probe, nullptr, 0);
    FAIL() << "no compile started: " << corvael_test::read_text(log);
  }
  ASSERT_EQ(kill(probe, sig), 0);
  int status = 0;
  ASSERT_TRUE(wait_for([&] { return waitpid(probe, &status, WNOHANG) == probe; }, 120));
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "an exit signal ends the run as a quit does";
  // No process of the group is left, whatever its name.
  const bool ended = wait_for(
      [&] {
        for (const ProcInfo& p : processes())
          if (p.pgrp == group) return false;
        return true;
      },
      120);
  std::string left;
  for (const ProcInfo& p : processes())
    if (p.pgrp == group) left += " " + std::to_string(p.pid) + " " + p.comm;
  EXPECT_TRUE(ended) << "still running:" << left;
  if (!ended) kill(-group, SIGKILL);
  // Only published shards: a library and its manifest, each complete; nothing else of a shard.
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir.file("cache"), ec)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    const std::string ext = e.path().extension().string();
    if (ext == ".ranges") {
      EXPECT_TRUE(fs::exists(e.path().parent_path() / (e.path().stem().string() + ".so"))) << name;
    } else if (ext == ".so") {
      EXPECT_TRUE(fs::exists(e.path().parent_path() / (e.path().stem().string() + ".ranges"))) << name;
    } else if (name != kShardWorkLock) {  // the generators' lock stays, empty
      EXPECT_EQ(name.rfind(".abi_", 0), 0u) << "partial file left in the cache: " << e.path();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, DemoAutocompileStop, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& p) { return p.param == SIGINT ? "CtrlC" : "Sigterm"; });

}  // namespace
