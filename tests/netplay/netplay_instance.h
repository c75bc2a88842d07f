// One instance of the program in a whole-match test: its own data folder, its merged output read as
// it comes, the checksum lines of its test trace, its exit status.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace netplay_test {

using Env = std::vector<std::pair<std::string, std::string>>;

inline std::string env_or(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline uint64_t now_ms() {
  using namespace std::chrono;
  return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// One instance of the program with its own data folder; its merged output is read as it comes.
struct Instance {
  corvael_test::TempDir dir;
  pid_t pid = -1;
  int out = -1;
  std::string output, partial;
  std::map<uint32_t, std::string> trace;  // sim -> checksums
  int status = -2;                        // exit status once it ended (-1 killed by a signal)
  std::string netns;                      // a named network namespace to run in ("": this one)

  // `entry`: a game.toml for the demo naming that entry address (save states need one).
  void start(const Env& env, bool headless, const std::string& entry = "") {
    start_with(env, {headless ? "--headless" : "--no-launcher"}, entry);
  }
  // `switches`: the program's options before --bios and --disc. `players`: a game.toml that names
  // the player count (the launcher's lobby operations need 2 to 4).
  void start_with(const Env& env, const std::vector<std::string>& switches, const std::string& entry = "",
                  int players = 0) {
    const std::string program = dir.file("corvael");
    std::filesystem::create_symlink(corvael_test::build_dir() + "/corvael", program);
    const std::string game = entry.empty() && !players ? "" : dir.file("game.toml");
    if (!game.empty())
      corvael_test::write_file(game, "[game]\nname = \"demo\"\nexe = \"demo.exe\"\nload_address = \"0x80010000\"\n"
                                     "entry_pc = \"" + (entry.empty() ? std::string("0x80010000") : entry) +
                                         "\"\ntext_size = \"0x1000\"\n" +
                                         (players ? "players = " + std::to_string(players) + "\n" : "") +
                                         "\n[recompiler]\nseeds = \"seeds.txt\"\n");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      if (!netns.empty()) {
        const int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(125);
        close(ns);
      }
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      unsetenv("APPIMAGE");
      const std::string rom = env_or("DEMO_BOOT_ROM"), cue = env_or("DEMO_DISC_CUE");
      std::vector<const char*> argv = {program.c_str()};
      for (const std::string& w : switches) argv.push_back(w.c_str());
      for (const char* w : {"--bios", rom.c_str(), "--disc", cue.c_str()}) argv.push_back(w);
      if (!game.empty()) {
        argv.push_back("--game");
        argv.push_back(game.c_str());
      }
      argv.push_back(nullptr);
      execv(program.c_str(), const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    close(fds[1]);
    out = fds[0];
    fcntl(out, F_SETFL, O_NONBLOCK);
  }

  void read_some() {
    if (out < 0) return;
    char buf[8192];
    for (;;) {
      const ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, size_t(n));
    }
    size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      const std::string line = partial.substr(0, nl);
      partial.erase(0, nl + 1);
      output += line + "\n";
      unsigned sim = 0;
      char rest[128];
      if (std::sscanf(line.c_str(), "corvael: netplay test sim=%u %127[^\n]", &sim, rest) == 2) trace[sim] = rest;
    }
    if (status == -2) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
  }

  bool has(const std::string& text) const { return output.find(text) != std::string::npos; }
  uint32_t last_sim() const { return trace.empty() ? 0 : trace.rbegin()->first; }

  void stop() {
    if (pid > 0 && status == -2) {
      kill(pid, SIGKILL);
      int st = 0;
      waitpid(pid, &st, 0);
      status = -1;
    }
    if (out >= 0) close(out);
    out = -1;
  }
  ~Instance() {
    stop();
    // E2E_DUMP_DIR keeps each machine's whole output (a failure shows only the tail).
    if (const char* d = std::getenv("E2E_DUMP_DIR")) {
      std::ofstream f(std::string(d) + "/" + std::to_string(pid) + ".log");
      f << output;
    }
  }
};

inline std::vector<uint16_t> free_ports(int n) {
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  for (int i = 0; i < n; ++i) {
    uint16_t p = 0;
    fds.push_back(corvael_test::bind_loopback(SOCK_DGRAM, &p));
    ports.push_back(p);
  }
  for (int fd : fds) close(fd);
  return ports;
}

inline std::string addr(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }


}  // namespace netplay_test
