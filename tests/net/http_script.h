/*
 * Runs one background thread that takes a connection at a time, reads its request, records it and
 * sends one scripted reply before closing. A test queues replies with answer(), points its client
 * at port() or url(), and later inspects requests() and times(). Those calls and the serving
 * thread share the reply queues and both logs under lock_. Replies have to be queued before the
 * client asks, since a path with nothing queued gets 404 and {}.
 */
#pragma once
// A scripted HTTP server on 127.0.0.1 for the account client's tests: each path answers from its
// own queue of (status, body) replies (the last reply repeats), and every request is recorded.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "support/test_support.h"

class HttpScript {
 public:
  struct Request {
    std::string path, body;
  };

  HttpScript() {
    fd_ = corvael_test::bind_loopback(SOCK_STREAM | SOCK_CLOEXEC, &port_);
    listen(fd_, 16);
    // The 100 ms limit applies to accept4 too, so an idle serve() wakes and sees stop_; without it
    // the destructor's join could wait forever.
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpScript() {
    stop_ = true;
    // The thread uses fd_ until it ends, so the join comes before the close.
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/lobby"; }
  void answer(const std::string& path, int status, const std::string& body) {
    std::lock_guard<std::mutex> g(lock_);
    replies_[path].push_back({status, body});
  }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard<std::mutex> g(lock_);
    return times_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{2, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string in;
      char buf[4096];
      size_t want = std::string::npos;
      for (;;) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, (size_t)n);
        const size_t head = in.find("\r\n\r\n");
        if (head != std::string::npos && want == std::string::npos) {
          const size_t cl = in.find("Content-Length: ");
          // A blank line found at 50 with Content-Length 10 gives 50 + 4 + 10 = 64 bytes to wait
          // for.
          want = head + 4 + (cl != std::string::npos ? std::stoul(in.substr(cl + 16)) : 0);
        }
        if (want != std::string::npos && in.size() >= want) break;
      }
      const size_t sp = in.find(' ');
      // In "POST /login HTTP/1.1" the spaces are at 4 and 11, so six characters from 5 are taken:
      // /login.
      const std::string path = sp == std::string::npos ? "" : in.substr(sp + 1, in.find(' ', sp + 1) - sp - 1);
      const size_t head = in.find("\r\n\r\n");
      std::pair<int, std::string> reply{404, "{}"};
      {
        std::lock_guard<std::mutex> g(lock_);
        requests_.push_back({path, head == std::string::npos ? "" : in.substr(head + 4)});
        // Pushed under the same lock as the request, so times_[i] belongs to requests_[i].
        times_.push_back(std::chrono::steady_clock::now());
        auto it = replies_.find(path);
        if (it != replies_.end() && !it->second.empty()) {
          reply = it->second.front();
          if (it->second.size() > 1) it->second.pop_front();
        }
      }
      const std::string out = "HTTP/1.1 " + std::to_string(reply.first) + " X\r\nContent-Length: " +
                              std::to_string(reply.second.size()) + "\r\nConnection: close\r\n\r\n" + reply.second;
      // MSG_NOSIGNAL turns a client that hung up early into an error return instead of a SIGPIPE
      // that ends the test process.
      send(c, out.data(), out.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::map<std::string, std::deque<std::pair<int, std::string>>> replies_;
  std::vector<Request> requests_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};
