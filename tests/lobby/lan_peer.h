// A LAN lobby instance on a thread of its own: it runs the lobby pass every 2 ms and the tasks the
// test hands it, so that a host and its guests talk over real sockets inside one process. A
// network namespace can be given; the thread then lives in it (setns affects only that thread).
#pragma once

#include <fcntl.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/lobby/lan_fixture.h"

namespace lan_test {

class Peer {
 public:
  Peer(const std::string& dir, const char* name, const std::string& netns = "") {
    thread_ = std::thread([this, dir, name = std::string(name), netns] {
      if (!netns.empty()) {
        const int fd = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        ns_ok_ = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
      }
      Instance inst(dir, name.c_str());
      if (netns.empty()) lan_set_broadcast_address(INADDR_LOOPBACK);
      else lan_set_broadcast_address(0xFFFFFFFFu);
      inst_ = &inst;
      {
        std::lock_guard<std::mutex> g(mu_);
        ready_ = true;
      }
      cv_.notify_all();
      // Bounded: a test that forgets to stop its peer ends it within a minute.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!stop_ && std::chrono::steady_clock::now() < end) {
        std::function<void()> task;
        {
          std::lock_guard<std::mutex> g(mu_);
          if (!tasks_.empty()) {
            task = std::move(tasks_.front());
            tasks_.pop_front();
          }
        }
        if (task) {
          task();
          std::lock_guard<std::mutex> g(mu_);
          ++done_;
          cv_.notify_all();
          continue;
        }
        if (looping_) lan_lobby_loop();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      inst_ = nullptr;
    });
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return ready_; });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
  }
  bool namespace_ok() const { return ns_ok_; }
  // Runs fn on the peer's thread and waits for it (bounded to 10 s).
  void run(const std::function<void()>& fn) {
    std::unique_lock<std::mutex> l(mu_);
    const long want = done_ + (long)tasks_.size() + 1;
    tasks_.push_back(fn);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return done_ >= want; });
  }
  template <class T>
  T get(const std::function<T()>& fn) {
    T value{};
    run([&] { value = fn(); });
    return value;
  }
  // Runs the lobby pass on the thread until cond holds on it; the limit is generous (it only ends
  // a wait whose event never comes).
  bool wait_for(const std::function<bool()>& cond, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (get<bool>(cond)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void set_looping(bool on) { looping_ = on; }
  Instance& instance() { return *inst_; }

 private:
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  long done_ = 0;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> looping_{true};
  bool ns_ok_ = true;
  Instance* inst_ = nullptr;
};

}  // namespace lan_test
