// A TURN server of our own (Debian's coturn) on 127.0.0.1 for the network tests. A test skips
// only where coturn is not installed (installed()); a server that is slow to answer is waited
// for, and one that never answers or exits fails the test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/knet_socket.h"

extern char** environ;

class TurnServer {
 public:
  // Whether the server program is there; `why` names the missing package when not.
  static bool installed(std::string& why) {
    if (access("/usr/bin/turnserver", X_OK) == 0) return true;
    why = "turnserver (Debian package coturn) is not installed";
    return false;
  }
  // Starts the server and waits for its first answer; false with the reason when it is not
  // installed, exits, or does not answer within two minutes.
  bool start(std::string& why) {
    if (!installed(why)) return false;
    char tmpl[] = "/tmp/knet-turn-XXXXXX";
    if (!mkdtemp(tmpl)) {
      why = "cannot make a folder for turnserver";
      return false;
    }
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
      why = "turnserver " + std::string(pid_ < 0 ? "exited before it answered" : "did not answer") + " on 127.0.0.1:" +
            std::to_string(port_) + "; its log:\n" + log_text(log);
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
  static std::string log_text(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      char buf[4096];
      const size_t n = std::fread(buf, 1, sizeof buf, f);
      text.assign(buf, n);
      std::fclose(f);
    }
    return text;
  }
  // A STUN binding request, repeated until the server answers: two minutes at most, so that a
  // start on a machine whose every core is busy is waited for, and no longer once the server
  // has exited.
  bool answers_binding() {
    int fd = knet_udp_socket();
    sockaddr_in to;
    knet_resolve_ipv4("127.0.0.1", port_, &to);
    uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    bool ok = false;
    for (uint64_t end = knet_now_ms() + 120000; !ok && knet_now_ms() < end;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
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

