#pragma once
// A fake host and peer session for the scheduler: a clock the test moves by hand, the match's
// delay, prediction cap and seat, a round-trip value, episode/lockstep flags, and a session whose
// delay, received inputs and arrival slack the test sets. Every "tvo: " line is captured.
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net/knet_session.h"
#include "netplay/tvo/rb_session.h"
#include "netplay/tvo/scheduler.h"
#include "netplay/tvo/tvo_internal.h"
#include "netplay/tvo/tvo_knet_link.h"

struct FakeTvoHost {
  uint32_t now = 1000;
  uint32_t rtt = 0;
  int delay = 2;
  int prediction = 4;
  int seat = 0;
  bool episode = false, held = false, lock = false, media = false;
  KnetSession* session = reinterpret_cast<KnetSession*>(0x1);
  uint8_t session_delay = 2;
  bool accept_delay = true;
  std::vector<int> delay_requests;
  std::set<std::pair<int, uint32_t>> arrived;  // (seat, wire tick) present in the peer ring
  KnetStats stats{};

  static FakeTvoHost*& self() {
    static FakeTvoHost* p = nullptr;
    return p;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }

  static FakeTvoHost& h(void* ctx) { return *static_cast<FakeTvoHost*>(ctx); }

  // Installs the host; the switches are read afresh from the environment at first use.
  void install(bool with_clock = true) {
    self() = this;
    lines().clear();
    tvo_set_log_capture([](const char* line) { lines().emplace_back(line); });
    tvo_forget_process_state();
    TvoHostTable t{};
    t.session_cell = &session;
    t.delay_cell = &delay;
    t.prediction_cell = &prediction;
    t.seat_cell = &seat;
    t.ctx = this;
    if (with_clock) t.clock_ms = [](void* c) { return h(c).now; };
    t.rtt_ms = [](void* c) { return h(c).rtt; };
    t.episode_open = [](void* c) { return h(c).episode; };
    t.tip_held = [](void* c) { return h(c).held; };
    t.lockstep = [](void* c) { return h(c).lock; };
    t.media_active = [](void* c) { return h(c).media; };
    tvo_install_callbacks(&t);
    TvoKnetLink link{};
    link.delay = [](KnetSession*) { return self()->session_delay; };
    link.set_delay = [](KnetSession*, int d) {
      self()->delay_requests.push_back(d);
      return self()->accept_delay ? 1 : 0;
    };
    link.input_slack_ms = [](KnetSession*, int, uint32_t) { return -1; };
    link.remote_input = [](KnetSession*, int seat, uint32_t tick, KnetInputRecord* out) {
      *out = KnetInputRecord{};
      out->tick = tick;
      out->valid = self()->arrived.count({seat, tick}) ? 1 : 0;
      return out->valid != 0;
    };
    link.stats = [](KnetSession*, KnetStats* out) {
      *out = self()->stats;
      return true;
    };
    tvo_set_knet_link(&link);
  }

  ~FakeTvoHost() {
    tvo_install_callbacks(nullptr);
    tvo_set_knet_link(nullptr);
    tvo_set_log_capture(nullptr);
    self() = nullptr;
  }

  const KnetStats* at(uint32_t remote_tip, int32_t remote_lead) {
    stats.remote_tip = remote_tip;
    stats.remote_lead = remote_lead;
    return &stats;
  }

  int count_lines(const std::string& needle) const {
    int n = 0;
    for (const std::string& l : lines())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
};

// Clears every scheduler switch from the environment (both spellings).
inline void clear_tvo_switches() {
  for (const char* name : {"INVENT_GRACE_MS", "GAP1_INVENT", "GAP1_GRACE_MS", "ADAPT_DELAY",
                           "ZERO_DELAY", "TIMESYNC", "AUTO_DELAY"}) {
    unsetenv((std::string("TVO_RB_") + name).c_str());
    unsetenv((std::string("PSX_RB_") + name).c_str());
  }
  unsetenv("TVO_CROSS_OS_PACING_DIAG");
  unsetenv("PSX_NETPLAY_CROSS_OS_PACING_DIAG");
}
