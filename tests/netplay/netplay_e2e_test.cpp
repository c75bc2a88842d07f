// Whole matches: two to four headless instances of the program boot the demo disc on 127.0.0.1 with
// reproducible test pads and print their RAM, VRAM and sound RAM checksums every 64th tick; the
// checksums must be the same on every machine, with and without simulated loss and jitter, and when
// one machine asks for other guest timing. Killing one machine ends the others with the peer
// disconnect reason and status 1; Escape in the window of a waiting machine ends it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "support/xvfb.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

const auto* const s_xvfb = ::testing::AddGlobalTestEnvironment(new corvael_test::XvfbEnvironment);

std::string env_or(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

uint64_t now_ms() {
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

  void start(const Env& env, bool headless) {
    const std::string program = dir.file("corvael");
    std::filesystem::create_symlink(corvael_test::build_dir() + "/corvael", program);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      unsetenv("APPIMAGE");
      const std::string rom = env_or("DEMO_BOOT_ROM"), cue = env_or("DEMO_DISC_CUE");
      if (headless)
        execl(program.c_str(), program.c_str(), "--headless", "--bios", rom.c_str(), "--disc", cue.c_str(),
              static_cast<char*>(nullptr));
      else
        execl(program.c_str(), program.c_str(), "--bios", rom.c_str(), "--disc", cue.c_str(),
              static_cast<char*>(nullptr));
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
  ~Instance() { stop(); }
};

std::vector<uint16_t> free_ports(int n) {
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

std::string addr(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

Env match_env(int slot, int seats, uint16_t bind, uint16_t peer) {
  Env e = {{"PSX_NETPLAY", "1"},
           {"PSX_NET_SLOT", std::to_string(slot)},
           {"PSX_NET_SLOTS", std::to_string(seats)},
           {"PSX_NET_BIND", addr(bind)},
           {"PSX_NET_SECRET", "e2e-shared-passphrase"},
           {"PSX_NET_TEST_TRACE", "1"},
           {"PSX_NET_TEST_PADS", "7"},
           {"PSX_NET_SESSION_ID", "42"},
           {"SDL_AUDIO_DRIVER", "dummy"},
           {"LSAN_OPTIONS", "detect_leaks=0"}};
  if (peer) e.push_back({"PSX_NET_PEER", addr(peer)});
  return e;
}

struct Variant {
  const char* name;
  int machines;
  uint32_t ticks;
  Env extra;           // every machine
  Env extra_first;     // machine 0 only
};

// Runs until every machine traced `ticks`, then compares, then kills the last machine and checks
// that the first ends with the peer disconnect.
void play(const Variant& v) {
  const std::vector<uint16_t> ports = free_ports(v.machines);
  std::vector<std::unique_ptr<Instance>> m;
  for (int i = 0; i < v.machines; ++i) {
    // Two machines dial each other; with more, the host listens and every guest dials it.
    uint16_t peer = 0;
    if (v.machines == 2) peer = ports[1 - i];
    else if (i > 0) peer = ports[0];
    Env e = match_env(i, v.machines, ports[i], peer);
    e.insert(e.end(), v.extra.begin(), v.extra.end());
    if (i == 0) e.insert(e.end(), v.extra_first.begin(), v.extra_first.end());
    m.push_back(std::make_unique<Instance>());
    m.back()->start(e, true);
  }
  const uint64_t t0 = now_ms();
  const uint64_t bound = 480000;
  bool done = false;
  while (!done && now_ms() - t0 < bound) {
    done = true;
    for (auto& x : m) {
      x->read_some();
      if (x->last_sim() < v.ticks) done = false;
      ASSERT_EQ(x->status, -2) << "machine ended early:\n" << x->output;
    }
    usleep(20000);
  }
  for (auto& x : m) x->read_some();
  ASSERT_TRUE(done) << "not every machine reached sim " << v.ticks << " in time; machine 0 at " << m[0]->last_sim()
                    << ":\n"
                    << m[0]->output.substr(m[0]->output.size() > 6000 ? m[0]->output.size() - 6000 : 0);
  EXPECT_TRUE(m[0]->has("psx_netplay: started transport=lan slot=0 ")) << m[0]->output;
  EXPECT_TRUE(m[1]->has("psx_netplay: started transport=lan slot=1 ")) << m[1]->output;
  for (uint32_t sim = 0; sim <= v.ticks; sim += 64)
    for (int i = 1; i < v.machines; ++i) {
      ASSERT_EQ(m[i]->trace.count(sim), 1u) << "machine " << i << " sim " << sim;
      ASSERT_EQ(m[0]->trace[sim], m[i]->trace[sim]) << "machine " << i << " differs at sim " << sim;
    }
  for (const auto& [k, value] : v.extra_first) {
    if (k == "PSX_ICACHE") {
      EXPECT_TRUE(m[0]->has("corvael: netplay forces PSX_ICACHE=1 (was '0')")) << m[0]->output;
    }
  }
  // The checksums move: the guest really ran, and the test pads reached it (the demo answers Up
  // and Down with its speed, and both machines print the same answers).
  EXPECT_NE(m[0]->trace[0], m[0]->trace[v.ticks / 64 * 64]);
  EXPECT_TRUE(m[0]->has("tty: demo: speed")) << m[0]->output.substr(0, 4000);

  m.back()->stop();
  const uint64_t t1 = now_ms();
  while (m[0]->status == -2 && now_ms() - t1 < 20000) {
    m[0]->read_some();
    usleep(20000);
  }
  m[0]->read_some();
  EXPECT_EQ(m[0]->status, 1) << m[0]->output.substr(m[0]->output.size() > 4000 ? m[0]->output.size() - 4000 : 0);
  EXPECT_TRUE(m[0]->has("corvael: The match ended: the other player left or stopped responding."));
  EXPECT_TRUE(m[0]->has("corvael: netplay ended (netplay_peer_disconnect)"));
}

class Matches : public ::testing::TestWithParam<Variant> {};

TEST_P(Matches, EveryMachineStaysEqual) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  play(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Netplay, Matches,
    ::testing::Values(Variant{"two", 2, 3008, {}, {}},
                      Variant{"lossy", 2, 3008,
                              {{"KNET_SIM_LOSS_PCT", "5"}, {"KNET_SIM_LATENCY_MS", "40"}, {"KNET_SIM_JITTER_MS", "20"},
                               {"PSX_NET_DELAY", "6"}},
                              {}},
                      Variant{"timing", 2, 3008, {}, {{"PSX_ICACHE", "0"}, {"PSX_IDLE_SKIP", "1"}}},
                      Variant{"three", 3, 3008, {}, {}}, Variant{"four", 4, 3008, {}, {}}),
    [](const ::testing::TestParamInfo<Variant>& i) { return std::string(i.param.name); });

TEST(MatchWindow, EscapeWhileWaitingEndsTheMatch) {
  if (corvael_test::XvfbEnvironment::display().empty()) GTEST_SKIP() << "no X server";
  if (std::system("command -v xdotool > /dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool not installed";
  const std::vector<uint16_t> ports = free_ports(2);
  Instance a;
  Env e = match_env(0, 2, ports[0], ports[1]);  // nobody answers on the peer port
  e.push_back({"SDL_VIDEO_DRIVER", "x11"});
  e.push_back({"PSX_VSYNC", "0"});
  a.start(e, false);
  const uint64_t t0 = now_ms();
  while (!a.has("netplay waiting for peer START") && a.status == -2 && now_ms() - t0 < 30000) {
    a.read_some();
    usleep(20000);
  }
  ASSERT_TRUE(a.has("netplay waiting for peer START")) << a.output;
  const std::string pid = std::to_string(a.pid);
  const std::string cmd = "w=$(xdotool search --sync --onlyvisible --pid " + pid +
                          " | head -n1); [ -n \"$w\" ] && xdotool windowfocus --sync \"$w\" && xdotool key Escape";
  EXPECT_EQ(std::system(("timeout 20 sh -c '" + cmd + "' > /dev/null 2>&1").c_str()), 0);
  while (a.status == -2 && now_ms() - t0 < 40000) {
    a.read_some();
    usleep(20000);
  }
  // Leaving a match that never started counts as a failed start (status 1), as every end but a
  // closed window or the menu's quit does.
  EXPECT_EQ(a.status, 1) << a.output;
  EXPECT_TRUE(a.has("corvael: netplay ended (netplay_barrier_escape)")) << a.output;
}

}  // namespace
