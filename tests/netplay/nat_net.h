// Network namespaces for matches across NATs: an "internet" namespace with a bridge on
// 203.0.113.1/24 and, per player, a home router that masquerades the player's LAN behind one public
// address (nftables), plus the pieces the tests run there (servers, sockets, TCP checks).
// Everything made is removed with the namespaces. Needs root.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace nat_test {

inline constexpr const char* kServer = "203.0.113.1";  // the "internet" side (a documentation range)
inline constexpr uint16_t kLobbyPort = 8765, kTurnPort = 3478;

inline bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

inline bool have(const char* path) { return access(path, X_OK) == 0; }

inline std::string which(const char* a, const char* b) { return have(a) ? a : have(b) ? b : ""; }

// Runs `f` with this thread in the named namespace: the sockets it makes stay there.
template <class F>
inline void in_netns(const std::string& name, F f) {
  const int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int ns = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  const bool moved = self >= 0 && ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
  f(moved);
  if (moved) setns(self, CLONE_NEWNET);
  if (ns >= 0) close(ns);
  if (self >= 0) close(self);
}

// The namespaces and their links; everything is removed with the namespaces. Each player sits
// behind a router of its own: `random` tells per home whether the router maps every destination
// to another port (the players are "pa", "pb", "pc"...).
struct NatNet {
  std::string tag = "cv116n" + std::to_string(getpid());
  std::string inet = tag + "i", pa = tag + "pa", pb = tag + "pb";
  std::vector<std::string> made;
  bool ok = false;
  std::string nft;

  std::string player(size_t i) const { return tag + "p" + char('a' + i); }
  bool build(bool symmetric, const std::string& dir) { return build(std::vector<bool>{symmetric, symmetric}, dir); }
  bool build(const std::vector<bool>& random, const std::string& dir) {
    nft = which("/usr/sbin/nft", "/sbin/nft");
    if (nft.empty()) return false;
    std::vector<std::string> names = {inet};
    for (size_t i = 0; i < random.size(); ++i) {
      names.push_back(tag + "r" + char('a' + i));
      names.push_back(player(i));
    }
    for (const std::string& n : names) {
      if (!sh("ip netns add " + n)) return false;
      made.push_back(n);
      if (!sh("ip -n " + n + " link set lo up")) return false;
    }
    if (!sh("ip -n " + inet + " link add br0 type bridge") ||
        !sh("ip -n " + inet + " addr add " + std::string(kServer) + "/24 dev br0") ||
        !sh("ip -n " + inet + " link set br0 up"))
      return false;
    for (size_t k = 0; k < random.size(); ++k) {
      const struct {
        std::string router, player;
        int index;
        bool symmetric;
      } h = {tag + "r" + char('a' + k), player(k), int(k) + 1, random[k]};
      const std::string i = std::to_string(h.index), lan = "192.168." + i;
      const std::string wan_addr = "203.0.113." + std::to_string(10 + h.index) + "/24";
      if (!sh("ip -n " + inet + " link add w" + i + " type veth peer name wan netns " + h.router) ||
          !sh("ip -n " + inet + " link set w" + i + " master br0 up") ||
          !sh("ip -n " + h.router + " addr add " + wan_addr + " dev wan") ||
          !sh("ip -n " + h.router + " link set wan up") ||
          !sh("ip -n " + h.router + " link add lan type veth peer name eth0 netns " + h.player) ||
          !sh("ip -n " + h.router + " addr add " + lan + ".1/24 dev lan") ||
          !sh("ip -n " + h.router + " link set lan up") ||
          !sh("ip -n " + h.player + " addr add " + lan + ".2/24 dev eth0") ||
          !sh("ip -n " + h.player + " link set eth0 up") ||
          !sh("ip -n " + h.player + " route add default via " + lan + ".1") ||
          !sh("ip netns exec " + h.router + " sysctl -qw net.ipv4.ip_forward=1"))
        return false;
      // The home router: its LAN leaves through one public address, and what comes in unasked is
      // dropped before its connection is recorded (a recorded one would take the port a later
      // mapping to that sender needs, as a home router does not).
      const std::string rules = dir + "/nat.nft";
      corvael_test::write_file(rules, "table ip nat {\n chain post {\n  type nat hook postrouting priority 100;\n"
                                      "  oifname \"wan\" masquerade" + std::string(h.symmetric ? " random" : "") +
                                          "\n }\n}\ntable ip filter {\n chain pre {\n  type filter hook prerouting "
                                          "priority -150;\n  iifname \"wan\" ct state new drop\n }\n}\n");
      if (!sh("ip netns exec " + h.router + " " + nft + " -f " + rules)) return false;
    }
    ok = true;
    return true;
  }
  ~NatNet() {
    for (auto n = made.rbegin(); n != made.rend(); ++n) sh("ip netns del " + *n);
  }
};

// A server process in a namespace; its output goes to a file of the test's folder.
struct Daemon {
  pid_t pid = -1;
  std::string log;
  bool start(const std::string& ns, const std::vector<std::string>& args, const std::string& log_file) {
    log = log_file;
    pid = fork();
    if (pid == 0) {
      const int fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      const int n = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (n < 0 || setns(n, CLONE_NEWNET) != 0) _exit(125);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid > 0;
  }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st = 0;
    for (int i = 0; i < 200 && waitpid(pid, &st, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(pid, &st, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
    }
    pid = -1;
  }
  ~Daemon() { stop(); }
};

// Whether a TCP port of the server answers from inside `ns` (bounded).
inline uint64_t clock_ms() {
  using namespace std::chrono;
  return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

inline bool tcp_up(const std::string& ns, uint16_t port, uint64_t bound_ms) {
  bool up = false;
  for (const uint64_t t0 = clock_ms(); !up && clock_ms() - t0 < bound_ms; usleep(20000))
    in_netns(ns, [&](bool moved) {
      if (!moved) return;
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, kServer, &a.sin_addr);
      up = connect(s, (sockaddr*)&a, sizeof a) == 0;
      close(s);
    });
  return up;
}

}  // namespace nat_test
