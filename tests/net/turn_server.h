// A TURN server of our own (Debian's coturn) on 127.0.0.1 for the network tests; a test skips
// where coturn is not installed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "net/knet_socket.h"

extern char** environ;

class TurnServer {
 public:
  bool start(std::string& why) {
    if (access("/usr/bin/turnserver", X_OK) != 0) {
      why = "turnserver (Debian package coturn) is not installed";
      return false;
    }
    char tmpl[] = "/tmp/knet-turn-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    port_ = free_udp_port();
    const std::string port = "--listening-port=" + std::to_string(port_);
    const std::string pid = "--pidfile=" + dir_ + "/turn.pid";
    const std::string db = "--userdb=" + dir_ + "/turndb";
    const std::string log = dir_ + "/turn.log";
    std::vector<std::string> args = {"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", port,
                                     "--allow-loopback-peers", "--realm=corvael.test", "--no-tls", "--no-dtls",
                                     "--no-tcp", "--no-cli", "--relay-threads=1", "--simple-log",
                                     "--log-file=stdout", pid, db};
    // A fixed user, or time-limited credentials from a secret shared with a lobby server.
    if (secret.empty()) {
      args.push_back("--lt-cred-mech");
      args.push_back("--user=knet:relaypass");
    } else {
      args.push_back("--use-auth-secret");
      args.push_back("--static-auth-secret=" + secret);
    }
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = posix_spawn(&pid_, "/usr/bin/turnserver", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      why = "turnserver did not start";
      return false;
    }
    if (!answers_binding()) {
      why = "turnserver did not answer on 127.0.0.1:" + std::to_string(port_) + " (see " + log + ")";
      return false;
    }
    return true;
  }
  ~TurnServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  uint16_t port() const { return port_; }
  std::string secret;  // set before start for shared-secret credentials

 private:
  static uint16_t free_udp_port() {
    int fd = knet_udp_socket();
    sockaddr_in sa;
    knet_resolve_ipv4("127.0.0.1", 0, &sa);
    knet_bind(fd, &sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    knet_socket_close(&fd);
    return ntohs(sa.sin_port);
  }
  // A STUN binding request, repeated until the server answers (5 s at most).
  bool answers_binding() const {
    int fd = knet_udp_socket();
    sockaddr_in to;
    knet_resolve_ipv4("127.0.0.1", port_, &to);
    uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    bool ok = false;
    for (uint64_t end = knet_now_ms() + 5000; !ok && knet_now_ms() < end;) {
      knet_sendto(fd, req, sizeof req, &to);
      if (knet_wait_readable(fd, 100) == 1) {
        uint8_t buf[512];
        ok = knet_recvfrom(fd, buf, sizeof buf, nullptr, nullptr) >= 20 && buf[0] == 0x01 && buf[1] == 0x01;
      }
    }
    knet_socket_close(&fd);
    return ok;
  }
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string dir_;
};

