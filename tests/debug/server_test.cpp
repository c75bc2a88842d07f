// The real debug server over loopback: the headless demo started with --debug-port and queried
// like a tool would, and servers in forked children for the cases that need the emulation side
// held still (busy answers, a silent client, the post-mortem mode).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "debug/server.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }


int connect_to(int port, double wait_s) {
  const auto start = Clock::now();
  for (;;) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    if (seconds_since(start) > wait_s) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Everything the server sends until it closes (at most 45 s).
std::string read_all(int fd) {
  std::string got;
  const auto start = Clock::now();
  char buf[65536];
  while (seconds_since(start) < 45) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

// One request: the bytes as given, then the whole reply.
std::string ask(int port, const std::string& bytes) {
  const int fd = connect_to(port, 20);
  if (fd < 0) return "<no connection>";
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string reply = read_all(fd);
  close(fd);
  return reply;
}

// The listening sockets of this machine on `port`, as "address:port" in /proc/net/tcp's hex form.
std::vector<std::string> listeners(int port) {
  std::vector<std::string> out;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream s(line);
    std::string slot, local, remote, state;
    s >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) out.push_back(local);
  }
  return out;
}

// ---- the headless demo --------------------------------------------------------------------------

class DebugServerDemo : public testing::Test {
 protected:
  void SetUp() override {
    port_ = corvael_test::free_loopback_port();
    const std::string program = corvael_test::build_dir() + "/corvael";
    const std::string rom = corvael_test::build_dir() + "/bios/corvael-boot.bin";
    const std::string port = std::to_string(port_);
    const std::string log = dir_.file("out.txt");
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.path().c_str()) != 0) _exit(99);
      FILE* out = std::freopen(log.c_str(), "w", stdout);
      (void)out;
      // argv[0] in the temporary folder makes it the data folder (the debug output goes there).
      const std::string argv0 = dir_.file("corvael");
      execl(program.c_str(), argv0.c_str(), "--headless", "--bios", rom.c_str(), "--debug-port", port.c_str(),
            static_cast<char*>(nullptr));
      _exit(98);
    }
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Exit status of the demo, waiting at most 10 s; -1 when it is still running.
  int wait_exit() {
    const auto start = Clock::now();
    while (seconds_since(start) < 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  corvael_test::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(DebugServerDemo, AnswersRequestsAndQuits) {
  ASSERT_EQ(ask(port_, "{\"cmd\":\"ping\"}\n"), kDebugPingAnswer);
  EXPECT_EQ(std::string(kDebugPingAnswer).size(), 48u);

  // 8,192 bytes without a line feed: the first 8,191 are the request (the id loses its last digit).
  std::string long_line = "{\"cmd\":\"nope\",\"pad\":\"";
  const std::string tail = "\",\"id\":12345";
  long_line += std::string(8192 - long_line.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(long_line.size(), 8192u);

  struct Case {
    std::string request, reply;
  } cases[] = {
      {"{\"id\":7,\"cmd\":\"nope\"}\n", "{\"id\":7,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {"{\"id\":5,\"cmd\":\"nope\"}\r\n", "{\"id\":5,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {"{\"id\":6,\"cmd\":\"nope\",\"note\":\"ping\"}\n", "{\"id\":6,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {"\n", ""},
      {long_line, "{\"id\":1234,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {"{\"id\":8,\"cmd\":\"gpu_timeline\",\"from\":10,\"to\":5}\n", "{\"id\":8,\"ok\":false,\"error\":\"to < from\"}\n"},
      {"{\"id\":9,\"cmd\":\"capture_mark\",\"op\":\"x\"}\n",
       "{\"id\":9,\"ok\":false,\"error\":\"op must be status|mark|release\"}\n"},
      {"{\"cmd\":\"event_ring_dump\",\"path\":\"../x.png\"}\n",
       "{\"id\":0,\"ok\":false,\"error\":\"path must be a plain file name in the debug output folder\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(port_, c.request), c.reply) << c.request.substr(0, 80);

  EXPECT_NE(ask(port_, "{\"cmd\":\"phase_profile\",\"window\":100}\n").find("\"window_s\":62,"), std::string::npos);
  // The running demo fills the core's rings: interrupts and DMA in the event ring, frames in
  // the wall-time ring, samples in the cycle profile.
  const std::string events = ask(port_, "{\"cmd\":\"event_ring_tail\",\"n\":4}\n");
  EXPECT_EQ(events.find("\"total\":0,"), std::string::npos) << events;
  EXPECT_NE(events.find("\"kind\":\""), std::string::npos);
  EXPECT_EQ(ask(port_, "{\"cmd\":\"frame_wall_ring\",\"n\":1}\n").find("\"total\":0,"), std::string::npos);
  EXPECT_EQ(ask(port_, "{\"cmd\":\"gcp_ring\"}\n").find("\"total\":0,"), std::string::npos);
  EXPECT_NE(ask(port_, "ping\n").find("\"frame\":"), std::string::npos);  // the emulation thread's ping
  // The demo waits for VBlank interrupts: deliveries, exits and VBlank handler time are counted.
  const std::string irq = ask(port_, "{\"cmd\":\"irq_exc_stats\"}\n");
  EXPECT_EQ(irq.find("\"deliveries\":0,"), std::string::npos) << irq;
  EXPECT_EQ(irq.find("\"vblank\":{\"n\":0,"), std::string::npos) << irq;
  EXPECT_NE(irq.find("\"sw\":{\"n\":"), std::string::npos);
  EXPECT_NE(ask(port_, "{\"id\":11,\"cmd\":\"event_ring_dump\"}\n").find("\"file\":\"event_ring.json\""),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("debug/event_ring.json")));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("x.png")));

  // Loopback only.
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port_);
  EXPECT_EQ(listeners(port_), std::vector<std::string>{local});

  EXPECT_EQ(ask(port_, "{\"id\":3,\"cmd\":\"quit\"}\n"), "{\"id\":3,\"ok\":true}\n");
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_NE(corvael_test::read_text(dir_.file("out.txt")).find("corvael: debug server LISTENING on 127.0.0.1:" +
                                                                   std::to_string(port_)),
            std::string::npos);
}

TEST(DebugServerOff, NothingStartsWithoutTheOption) {
  corvael_test::TempDir dir;
  const std::string program = corvael_test::build_dir() + "/corvael";
  const std::string rom = corvael_test::build_dir() + "/bios/corvael-boot.bin";
  const std::string log = dir.file("out.txt");
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(99);
    if (!std::freopen(log.c_str(), "w", stdout)) _exit(97);
    setenv("PSX_PARITY_TRACE", "1", 1);  // a trace switch alone starts nothing
    execl(program.c_str(), program.c_str(), "--headless", "--bios", rom.c_str(), static_cast<char*>(nullptr));
    _exit(98);
  }
  // The start-up lines are flushed before the guest runs; give it a few seconds of running.
  const auto start = Clock::now();
  while (seconds_since(start) < 20 && corvael_test::read_text(log).find("executing from PC") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  const std::string out = corvael_test::read_text(log);
  EXPECT_NE(out.find("executing from PC"), std::string::npos) << out;
  EXPECT_EQ(out.find("debug server"), std::string::npos);
  EXPECT_EQ(out.find("ARMED"), std::string::npos);
}

// ---- forked servers -----------------------------------------------------------------------------

// Runs a server in a child process: it starts on `port` and then does what `body` says.
template <class Body>
pid_t fork_server(int port, Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) _exit(97);
    debug_server_start(port);
    body();
    _exit(0);
  }
  return pid;
}

void poll_for(double seconds) {
  const auto start = Clock::now();
  while (seconds_since(start) < seconds) {
    debug_server_poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(DebugServerFork, BusyWhileTheEmulationIsHeldAndNoStaleReplies) {
  const int port = corvael_test::free_loopback_port();
  const pid_t pid = fork_server(port, [] {
    std::this_thread::sleep_for(std::chrono::seconds(33));  // no safe point for 33 s
    poll_for(20);
  });
  const auto start = Clock::now();
  EXPECT_EQ(ask(port, "{\"id\":1,\"cmd\":\"nope\"}\n"), kDebugBusyAnswer);
  EXPECT_GE(seconds_since(start), 29.0);
  // The first request is still pending: a second one is answered busy at once.
  const auto second = Clock::now();
  EXPECT_EQ(ask(port, "{\"id\":2,\"cmd\":\"nope\"}\n"), kDebugBusyAnswer);
  EXPECT_LT(seconds_since(second), 5.0);
  EXPECT_EQ(ask(port, "{\"cmd\":\"ping\"}\n"), kDebugPingAnswer);  // the socket thread still answers
  while (seconds_since(start) < 35) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The held request ran meanwhile; its reply goes to nobody, never to this client.
  EXPECT_EQ(ask(port, "{\"id\":3,\"cmd\":\"nope\"}\n"), "{\"id\":3,\"ok\":false,\"error\":\"unknown command\"}\n");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(DebugServerFork, SilentClientIsDroppedAfterTenSeconds) {
  const int port = corvael_test::free_loopback_port();
  const pid_t pid = fork_server(port, [] { poll_for(40); });
  const int silent = connect_to(port, 10);
  ASSERT_GE(silent, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = Clock::now();
  EXPECT_EQ(ask(port, "{\"id\":4,\"cmd\":\"nope\"}\n"), "{\"id\":4,\"ok\":false,\"error\":\"unknown command\"}\n");
  const double waited = seconds_since(start);
  EXPECT_GT(waited, 8.0);
  EXPECT_LT(waited, 15.0);
  EXPECT_EQ(read_all(silent), "");  // closed without an answer
  close(silent);
  // A client that leaves before its reply does not stop the server.
  const int leaver = connect_to(port, 5);
  const char line[] = "{\"cmd\":\"parity_dump\"}\n";
  send(leaver, line, sizeof line - 1, MSG_NOSIGNAL);
  close(leaver);
  EXPECT_EQ(ask(port, "{\"cmd\":\"ping\"}\n"), kDebugPingAnswer);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(DebugServerFork, PostMortemServesUntilQuitWhichExitsOne) {
  const int port = corvael_test::free_loopback_port();
  const pid_t pid = fork_server(port, [] {
    if (!std::freopen("/dev/null", "w", stderr)) _exit(97);
    debug_server_post_mortem("test stop");
  });
  EXPECT_EQ(ask(port, "{\"cmd\":\"ping\"}\n"), kDebugPingAnswer);
  EXPECT_EQ(ask(port, "{\"id\":1,\"cmd\":\"parity_ctl\"}\n"), "{\"id\":1,\"ok\":true,\"armed\":0,\"frozen\":0,\"total\":0}\n");
  EXPECT_EQ(ask(port, "{\"id\":2,\"cmd\":\"quit\"}\n"), "{\"id\":2,\"ok\":true}\n");
  int status = 0;
  const auto start = Clock::now();
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (seconds_since(start) > 10) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the post-mortem server did not exit";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
