#include <fstream>
// Whole matches: two to four headless instances of the program boot the demo disc on 127.0.0.1 with
// reproducible test pads and print their RAM, VRAM and sound RAM checksums every 64th tick; the
// checksums must be the same on every machine, with and without simulated loss and jitter, and when
// one machine asks for other guest timing. Killing one machine ends the others with the peer
// disconnect reason (status 0, as every end of a match); Escape in the window of a waiting machine
// ends it. Rollback matches agree on their boot digest and repair a forced divergence; the host's
// saves and loads land alike on every machine (the demo then gets a game.toml, so that save states
// are set up).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "tests/netplay/netplay_instance.h"

namespace {

using namespace netplay_test;

const auto* const s_xvfb = ::testing::AddGlobalTestEnvironment(new corvael_test::XvfbEnvironment);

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
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

// Runs until every machine traced `ticks`, then compares, then kills the last machine and checks
// that the first ends with the peer disconnect.
// Starts `n` machines: two dial each other; with more, the host listens and every guest dials it.
// `extra` adds machine i's own settings.
template <class Extra>
std::vector<std::unique_ptr<Instance>> start_machines(int n, Extra extra,
                                                      const std::vector<std::string>& entries = {}) {
  const std::vector<uint16_t> ports = free_ports(n);
  std::vector<std::unique_ptr<Instance>> m;
  for (int i = 0; i < n; ++i) {
    uint16_t peer = 0;
    if (n == 2) peer = ports[1 - i];
    else if (i > 0) peer = ports[0];
    Env e = match_env(i, n, ports[i], peer);
    extra(i, e);
    m.push_back(std::make_unique<Instance>());
    m.back()->start(e, true, size_t(i) < entries.size() ? entries[size_t(i)] : "");
  }
  return m;
}

void play(const Variant& v) {
  auto m = start_machines(v.machines, [&](int i, Env& e) {
    e.insert(e.end(), v.extra.begin(), v.extra.end());
    if (i == 0) e.insert(e.end(), v.extra_first.begin(), v.extra_first.end());
  });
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
  EXPECT_EQ(m[0]->status, 0) << m[0]->output.substr(m[0]->output.size() > 4000 ? m[0]->output.size() - 4000 : 0);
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

// ---- rollback matches -------------------------------------------------------------------------

// Waits (bounded) until every machine passes `done`; false on the time-out.
template <class Done>
bool wait_for(std::vector<std::unique_ptr<Instance>>& m, uint64_t bound_ms, Done done) {
  const uint64_t t0 = now_ms();
  for (;;) {
    bool all = true;
    for (auto& x : m) {
      x->read_some();
      all = all && done(*x);
    }
    if (all) return true;
    if (now_ms() - t0 > bound_ms) return false;
    usleep(20000);
  }
}

std::vector<std::unique_ptr<Instance>> start_pair(const Env& first, const Env& second, const std::string& rom1 = "",
                                                  const std::vector<std::string>& entries = {}) {
  return start_machines(
      2,
      [&](int i, Env& e) {
        const Env& extra = i == 0 ? first : second;
        e.insert(e.end(), extra.begin(), extra.end());
        if (i == 1 && !rom1.empty()) e.push_back({"DEMO_BOOT_ROM", rom1});
      },
      entries);
}

std::string tail(const std::string& s) { return s.substr(s.size() > 5000 ? s.size() - 5000 : 0); }

std::string line_with(const std::string& out, const std::string& head) {
  const size_t at = out.find(head);
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

// The last such line: a tick played on a predicted input prints again when it is re-run.
std::string last_line_with(const std::string& out, const std::string& head) {
  const size_t at = out.rfind(head);
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

const Env kRollback = {{"PSX_NET_MODE", "rollback"}};

TEST(RollbackMatch, BootDigestsAgreeAndTheMachinesStayEqual) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  auto m = start_pair(kRollback, kRollback);
  const uint32_t ticks = 640;
  ASSERT_TRUE(wait_for(m, 240000, [&](Instance& x) { return x.last_sim() >= ticks || x.status != -2; }))
      << tail(m[0]->output);
  for (auto& x : m) {
    ASSERT_EQ(x->status, -2) << tail(x->output);
    EXPECT_TRUE(x->has("corvael: rb snap ring ready depth=40 snap_interval=16 tip_dense=16\n")) << x->output;
    EXPECT_TRUE(x->has("corvael: rb snap save ok tick=0 pc=0xbfc")) << "a tick-0 snapshot at a BIOS address";
  }
  const std::string synced = line_with(m[0]->output, "corvael: rb boot dig0 synced core=");
  ASSERT_FALSE(synced.empty()) << m[0]->output;
  EXPECT_EQ(synced, line_with(m[1]->output, "corvael: rb boot dig0 synced core="));
  // The ticks near the end may still wait for the repair of a predicted input.
  for (uint32_t sim = 0; sim + 64 <= ticks; sim += 64) {
    ASSERT_EQ(m[1]->trace.count(sim), 1u) << sim;
    EXPECT_EQ(m[0]->trace[sim], m[1]->trace[sim]) << "sim " << sim;
    // The live digests the machines exchange agree too.
    const std::string head = "corvael: rb live dig local sim=" + std::to_string(sim) + " ";
    EXPECT_EQ(last_line_with(m[0]->output, head), last_line_with(m[1]->output, head)) << sim;
  }
}

// The video disc (24-bit MDEC frames from about tick 70 to 200): both machines go into media
// lockstep, release it after the settle and the invent-hold, and stay equal through it.
TEST(RollbackMatch, AVideoPlaysInLockstepAndBothMachinesStayEqualThroughIt) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  Env e = kRollback;
  e.push_back({"DEMO_DISC_CUE", env_or("FMV_DISC_CUE")});
  auto m = start_pair(e, e);
  const uint32_t ticks = 640;
  ASSERT_TRUE(wait_for(m, 240000, [&](Instance& x) {
    return (x.last_sim() >= ticks && x.has("FMV lockstep RELEASE")) || x.status != -2;
  })) << tail(m[0]->output);
  for (auto& x : m) {
    ASSERT_EQ(x->status, -2) << tail(x->output);
    EXPECT_TRUE(x->has("tty: fmv: video on")) << tail(x->output);
    EXPECT_TRUE(x->has("corvael: rb FMV rewind-defer ON (depth24/mdec; no invent)\n")) << tail(x->output);
    EXPECT_TRUE(x->has("corvael: rb FMV media sim=96 depth24=1 mdec=1 ")) << tail(x->output);
    EXPECT_TRUE(x->has("corvael: rb FMV lockstep RELEASE sim=")) << tail(x->output);
    EXPECT_FALSE(x->has("rb DESYNC")) << tail(x->output);
    EXPECT_FALSE(x->has("FIRST CORE DIVERGE")) << tail(x->output);
  }
  // Both see the media end at the same tick.
  const std::string settle = line_with(m[0]->output, "corvael: rb FMV settle until sim=");
  ASSERT_FALSE(settle.empty());
  EXPECT_EQ(settle, line_with(m[1]->output, "corvael: rb FMV settle until sim="));
  for (uint32_t sim = 0; sim <= ticks; sim += 64) {
    ASSERT_EQ(m[1]->trace.count(sim), 1u) << sim;
    EXPECT_EQ(m[0]->trace[sim], m[1]->trace[sim]) << "sim " << sim;
  }
}

// The guest's state is flipped during the video (it shows after it): the host heals the silent
// divergence with its snapshot of the load tick (a media keyframe the guest misses and receives),
// and the machines are equal again.
TEST(RollbackMatch, ADivergenceAfterTheVideoIsHealedFromTheHostsKeyframe) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  Env host = kRollback;
  host.push_back({"DEMO_DISC_CUE", env_or("FMV_DISC_CUE")});
  host.push_back({"PSX_NET_TEST_PADS", ""});
  Env guest = host;
  guest.push_back({"PSX_NET_TEST_DIVERGE", "100"});
  auto m = start_pair(host, guest, "", {"0x80010000", "0x80010000"});
  const uint32_t ticks = 640;
  ASSERT_TRUE(wait_for(m, 240000, [&](Instance& x) { return x.last_sim() >= ticks || x.status != -2; }))
      << tail(m[0]->output);
  for (auto& x : m) ASSERT_EQ(x->status, -2) << tail(x->output);
  EXPECT_TRUE(m[0]->has("corvael: rb post-FMV heal KF requested")) << tail(m[0]->output);
  EXPECT_TRUE(m[0]->has("corvael: rb MEDIA-KF probe load=")) << tail(m[0]->output);
  EXPECT_TRUE(m[1]->has("corvael: netplay MEDIA-KF probe \xE2\x80\x94 miss (size=")) << tail(m[1]->output);
  EXPECT_TRUE(m[0]->has("corvael: rb MEDIA-KF transfer start load=")) << tail(m[0]->output);
  EXPECT_TRUE(m[1]->has("corvael: rb MEDIA-KF installed load=")) << tail(m[1]->output);
  EXPECT_TRUE(m[0]->has("corvael: rb post-FMV heal KF tip=")) << tail(m[0]->output);
  for (auto& x : m) EXPECT_TRUE(x->has("corvael: rb FMV lockstep RELEASE sim=")) << tail(x->output);
  for (uint32_t sim = 384; sim <= ticks; sim += 64) {
    ASSERT_EQ(m[1]->trace.count(sim), 1u) << sim;
    EXPECT_EQ(m[0]->trace[sim], m[1]->trace[sim]) << "sim " << sim;
  }
}

// Rollback with neutral pads; the guest's state is flipped after tick 500.
std::vector<std::unique_ptr<Instance>> start_diverging_pair() {
  Env host = kRollback;
  host.push_back({"PSX_NET_TEST_PADS", ""});
  Env guest = host;
  guest.push_back({"PSX_NET_TEST_DIVERGE", "500"});
  return start_pair(host, guest);
}

// The guest's state is made to differ after tick 500 (neutral pads, so no input is ever
// mispredicted): both machines name the same first diverging tick, and the host opens a state
// resync episode once the divergence persisted 16 ticks.
TEST(RollbackMatch, ForcedDivergenceIsSeenByBothAndTheHostBeginsARecoveryEpisode) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  auto m = start_diverging_pair();
  const std::string first = "corvael: rb FIRST CORE DIVERGE sim=";
  const std::string recovery = "corvael: rb hc-fork recovery begin t=";
  Instance* h = m[0].get();
  ASSERT_TRUE(wait_for(m, 240000, [&](Instance& x) {
    if (x.status != -2) return true;
    if (!x.has(first)) return false;
    if (&x != h) return true;
    const size_t at = x.output.find(recovery);
    return at != std::string::npos && x.output.find('\n', x.output.find("corvael: rb begin", at)) != std::string::npos;
  })) << tail(m[0]->output) << tail(m[1]->output);
  for (auto& x : m) ASSERT_EQ(x->status, -2) << tail(x->output);
  EXPECT_TRUE(m[1]->has("corvael: rb test diverge sim=500 (ram word 0x0ffff0 flipped)")) << tail(m[1]->output);
  const auto sim_of = [](const std::string& l, const std::string& head) {
    return l.empty() ? -1L : std::strtol(l.c_str() + head.size(), nullptr, 10);
  };
  const long t0 = sim_of(line_with(m[0]->output, first), first);
  const long t1 = sim_of(line_with(m[1]->output, first), first);
  EXPECT_EQ(t0, t1) << line_with(m[0]->output, first) << "\n" << line_with(m[1]->output, first);
  EXPECT_GT(t0, 500);
  EXPECT_LE(t0, 502);
  const std::string begun = line_with(m[0]->output, recovery);
  EXPECT_EQ(sim_of(begun, recovery), t0) << begun;
  EXPECT_NE(begun.find("(persisted 16 ticks, no pad mispredict"), std::string::npos) << begun;
  EXPECT_FALSE(m[1]->has(recovery)) << "only the host starts a recovery";
  // The host sent BEGIN for an episode at that tick.
  const std::string opened = line_with(m[0]->output.substr(m[0]->output.find(recovery)), "corvael: rb begin epoch=");
  EXPECT_NE(opened.find(" mismatch=" + std::to_string(t0) + " "), std::string::npos) << tail(m[0]->output);
  // Equal up to the flip: the full digests of tick 480 match.
  const std::string head = "corvael: rb live dig local sim=480 ";
  EXPECT_EQ(line_with(m[0]->output, head), line_with(m[1]->output, head));
}

// The same forced divergence is repaired: the recovery episode replays on both machines from a
// snapshot before the flip, both posts carry the same tip digest, both commit it, and the live
// digests agree again afterwards.
TEST(RollbackMatch, ForcedDivergenceIsRepairedByTheRecoveryEpisode) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  auto m = start_diverging_pair();
  const std::string commit = "corvael: rb episode commit through=";
  ASSERT_TRUE(wait_for(m, 120000, [&](Instance& x) { return x.status != -2 || x.has(commit); }))
      << tail(m[0]->output) << tail(m[1]->output);
  for (auto& x : m) ASSERT_EQ(x->status, -2) << tail(x->output);
  EXPECT_FALSE(m[0]->has("corvael: rb episode ABORT")) << tail(m[0]->output);
  EXPECT_FALSE(m[1]->has("corvael: rb episode ABORT")) << tail(m[1]->output);
  const std::string c0 = line_with(m[0]->output, commit), c1 = line_with(m[1]->output, commit);
  EXPECT_EQ(c0, c1);
  const std::string post = "corvael: rb post sent tip=";
  const std::string p0 = line_with(m[0]->output, post), p1 = line_with(m[1]->output, post);
  ASSERT_FALSE(p0.empty());
  EXPECT_EQ(p0.substr(0, p0.find(" av=")), p1.substr(0, p1.find(" av="))) << p0 << "\n" << p1;
  // Live again, and equal: the full digests of the second multiple of 32 after the commit.
  const long through = std::strtol(c0.c_str() + commit.size(), nullptr, 10);
  const std::string head = "corvael: rb live dig local sim=" + std::to_string((through / 32 + 2) * 32) + " ";
  ASSERT_TRUE(wait_for(m, 30000, [&](Instance& x) { return x.status != -2 || x.has(head); }))
      << tail(m[0]->output) << tail(m[1]->output);
  EXPECT_EQ(line_with(m[0]->output, head), line_with(m[1]->output, head));
}

TEST(RollbackMatch, DifferentBiosImagesHoldTickOneAndEndAfterThreeSeconds) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  // The second machine's boot ROM powers on with another status register (CU0 set as well).
  corvael_test::TempDir roms;
  std::vector<uint8_t> rom;
  ASSERT_TRUE(corvael_test::read_file(env_or("DEMO_BOOT_ROM"), rom));
  ASSERT_GE(rom.size(), 4u);
  const uint32_t first = uint32_t(rom[0]) | uint32_t(rom[1]) << 8 | uint32_t(rom[2]) << 16 | uint32_t(rom[3]) << 24;
  ASSERT_EQ(first, 0x3C080040u) << "the boot ROM no longer begins with lui t0, 0x0040";
  rom[2] = 0x40;
  rom[3] = 0x3C;
  rom[1] = 0x10;
  const std::string other = roms.file("other-boot.bin");
  corvael_test::write_file(other, std::string(rom.begin(), rom.end()));

  auto m = start_pair(kRollback, kRollback, other);
  uint64_t seen = 0;
  ASSERT_TRUE(wait_for(m, 120000, [&](Instance& x) {
    if (!seen && x.has("corvael: rb boot dig0 MISMATCH local=")) seen = now_ms();
    return x.status != -2;
  })) << tail(m[0]->output);
  const uint64_t ended = now_ms();
  for (auto& x : m) {
    EXPECT_EQ(x->status, 0) << tail(x->output);
    EXPECT_TRUE(x->has("corvael: rb boot dig0 MISMATCH local=")) << tail(x->output);
    EXPECT_TRUE(x->has("corvael: The match ended: the players' consoles started differently (different BIOS image "
                       "or boot settings).\n"))
        << tail(x->output);
    EXPECT_TRUE(x->has("corvael: netplay ended (netplay_boot_mismatch)")) << tail(x->output);
    EXPECT_FALSE(x->has("corvael: rb boot dig0 synced")) << tail(x->output);
    EXPECT_LE(x->last_sim(), 1u) << "tick 1 stays held";
  }
  EXPECT_TRUE(m[0]->has("corvael: netplay boot digest mismatch held 3000 ms") ||
              m[1]->has("corvael: netplay boot digest mismatch held 3000 ms"));
  EXPECT_GE(ended - seen, 2900u);
}

TEST(RollbackMatch, PeerWithoutATickZeroDigestEndsAtTheAdmitStallLimit) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  // A delay-sync peer keeps sending inputs but never a digest report.
  Env first = kRollback;
  first.push_back({"PSX_NET_ADMIT_STALL_MS", "2000"});
  auto m = start_pair(first, {{"PSX_NET_MODE", "delay"}, {"PSX_NET_DELAY", "5"}});
  std::vector<std::unique_ptr<Instance>> one;
  one.push_back(std::move(m[0]));
  ASSERT_TRUE(wait_for(one, 60000, [](Instance& x) { return x.status != -2; })) << tail(one[0]->output);
  const Instance& x = *one[0];
  EXPECT_EQ(x.status, 0);
  EXPECT_TRUE(x.has("corvael: rb boot dig0 wait \xE2\x80\x94 peer dig0 missing (rexmit local=")) << tail(x.output);
  EXPECT_TRUE(x.has("corvael: netplay boot digest wait timeout sim=1")) << tail(x.output);
  EXPECT_TRUE(x.has("corvael: netplay ended (netplay_peer_disconnect)")) << tail(x.output);
}

// The guest's program is killed mid-match and started again on the same port: the new program's
// greetings are refused as a new session, so the host ends on the liveness limit with the peer
// disconnect instead of waiting on them.
TEST(RollbackMatch, ARestartedPeerIsRefusedAndTheSurvivorEndsOnTheLivenessLimit) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  const std::vector<uint16_t> ports = free_ports(2);
  auto env = [&](int i) {
    Env e = match_env(i, 2, ports[size_t(i)], ports[size_t(1 - i)]);
    e.insert(e.end(), kRollback.begin(), kRollback.end());
    return e;
  };
  std::vector<std::unique_ptr<Instance>> m;
  for (int i = 0; i < 2; ++i) {
    m.push_back(std::make_unique<Instance>());
    m.back()->start(env(i), true);
  }
  ASSERT_TRUE(wait_for(m, 240000, [](Instance& x) { return x.last_sim() >= 200 || x.status != -2; }))
      << tail(m[0]->output);
  ASSERT_EQ(m[0]->status, -2) << tail(m[0]->output);
  m[1]->stop();
  m[1] = std::make_unique<Instance>();
  m[1]->start(env(1), true);
  std::vector<std::unique_ptr<Instance>> host;
  host.push_back(std::move(m[0]));
  ASSERT_TRUE(wait_for(host, 60000, [](Instance& x) { return x.status != -2; })) << tail(host[0]->output);
  m[1]->read_some();
  const Instance& x = *host[0];
  EXPECT_EQ(x.status, 0) << tail(x.output);
  EXPECT_TRUE(x.has("tamsel-net: peer slot 1 began a new session \xE2\x80\x94 refusing its datagrams"))
      << tail(x.output) << "\n---- restarted guest:\n" << tail(m[1]->output);
  EXPECT_TRUE(x.has("corvael: The match ended: the other player left or stopped responding.")) << tail(x.output);
  EXPECT_TRUE(x.has("corvael: netplay ended (netplay_peer_disconnect)")) << tail(x.output);
}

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
  // Every end of a match exits with status 0, also leaving one that never started.
  EXPECT_EQ(a.status, 0) << a.output;
  EXPECT_TRUE(a.has("corvael: netplay ended (netplay_barrier_escape)")) << a.output;
}

// Two windowed machines in a delay-mode match, which waits for the other machine's input on most
// frames: on each machine in turn F7 opens the SAVE STATES menu and Escape closes it (its toast
// says so). The menu stays over the running match, which plays on while it is open, and the
// Escape the menu takes ends nothing.
TEST(MatchWindow, F7OpensSaveStatesAndEscapeClosesThemWhileTheMatchPlaysOn) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  if (corvael_test::XvfbEnvironment::display().empty()) GTEST_SKIP() << "no X server";
  if (std::system("command -v xdotool > /dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool not installed";
  const std::vector<uint16_t> ports = free_ports(2);
  std::vector<std::unique_ptr<Instance>> m;
  for (int i = 0; i < 2; ++i) {
    Env e = match_env(i, 2, ports[size_t(i)], ports[size_t(1 - i)]);
    e.push_back({"PSX_NET_MODE", "delay"});
    e.push_back({"SDL_VIDEO_DRIVER", "x11"});
    e.push_back({"PSX_VSYNC", "0"});
    m.push_back(std::make_unique<Instance>());
    m.back()->start(e, false);
  }
  ASSERT_TRUE(wait_for(m, 240000, [](Instance& x) { return x.last_sim() >= 256 || x.status != -2; }))
      << tail(m[0]->output);
  const std::string closed = "corvael osd: Save states closed";
  // The key typed into machine `i`'s window.
  const auto type = [&](size_t i, const char* key) {
    const std::string cmd = "w=$(xdotool search --sync --onlyvisible --pid " + std::to_string(m[i]->pid) +
                            " | head -n1); [ -n \"$w\" ] && xdotool windowfocus --sync \"$w\" && xdotool key " + key;
    return std::system(("timeout 30 sh -c '" + cmd + "' > /dev/null 2>&1").c_str());
  };
  for (size_t i = 0; i < m.size(); ++i) {
    SCOPED_TRACE("machine " + std::to_string(i));
    ASSERT_EQ(m[i]->status, -2) << tail(m[i]->output);
    ASSERT_EQ(type(i, "F7"), 0);
    // The menu is open; both machines play on.
    const uint32_t from = std::max(m[0]->last_sim(), m[1]->last_sim());
    EXPECT_TRUE(wait_for(m, 120000, [&](Instance& x) { return x.last_sim() >= from + 128 || x.status != -2; }))
        << tail(m[i]->output);
    EXPECT_FALSE(m[i]->has(closed)) << tail(m[i]->output);
    ASSERT_EQ(type(i, "Escape"), 0);
    std::vector<std::unique_ptr<Instance>> one;
    one.push_back(std::move(m[i]));
    EXPECT_TRUE(wait_for(one, 60000, [&](Instance& x) { return x.has(closed) || x.status != -2; }))
        << tail(one[0]->output);
    EXPECT_TRUE(one[0]->has(closed)) << tail(one[0]->output);
    m[i] = std::move(one[0]);
  }
  const uint32_t from = std::max(m[0]->last_sim(), m[1]->last_sim());
  EXPECT_TRUE(wait_for(m, 120000, [&](Instance& x) { return x.last_sim() >= from + 256 || x.status != -2; }));
  for (auto& x : m) {
    EXPECT_EQ(x->status, -2) << tail(x->output);
    EXPECT_FALSE(x->has("corvael: netplay ended")) << tail(x->output);
    EXPECT_TRUE(x->has("psx_netplay: started transport=lan slot=")) << tail(x->output);
  }
  const uint32_t both = std::min(m[0]->last_sim(), m[1]->last_sim());
  for (uint32_t sim = 0; sim <= both; sim += 64) {
    if (m[0]->trace.count(sim) && m[1]->trace.count(sim)) {
      EXPECT_EQ(m[0]->trace[sim], m[1]->trace[sim]) << "sim " << sim;
    }
  }
}

}  // namespace

// ---- long rollback runs under loss and jitter (opt-in) ------------------------------------------

// CORVAEL_NETPLAY_SOAK=<seconds> runs these (each for that long; 180 for the full check); the suite
// skips them. Rollback matches with seeded pads over the link simulator: every episode ends in a
// commit or a realign, the guest's forced divergence after tick 500 is repaired, and the live
// digests of every multiple of 32 outside the divergence agree on every machine.
struct Soak {
  const char* name;
  int machines;
  const char* loss;
  const char* latency;
  const char* jitter;
};
void PrintTo(const Soak& s, std::ostream* os) { *os << s.name; }

class RollbackSoak : public ::testing::TestWithParam<Soak> {};

// The last live digest line each multiple of 32 printed (a replay prints its ticks again).
std::map<uint32_t, std::string> live_digests(const std::string& out) {
  std::map<uint32_t, std::string> m;
  const std::string head = "corvael: rb live dig local sim=";
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    const size_t end = out.find('\n', at);
    const uint32_t sim = uint32_t(std::strtoul(out.c_str() + at + head.size(), nullptr, 10));
    const size_t sp = out.find(' ', at + head.size());
    m[sim] = out.substr(sp, end - sp);
  }
  return m;
}

std::vector<uint32_t> commits(const std::string& out) {
  std::vector<uint32_t> v;
  const std::string head = "corvael: rb episode commit through=";
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1))
    v.push_back(uint32_t(std::strtoul(out.c_str() + at + head.size(), nullptr, 10)));
  return v;
}

// Episodes a machine opened or joined that neither committed nor realigned afterwards. An episode
// that yields to the peer's (dual initiation) or whose load the peer refused (this machine keeps
// live and opens again, from the peer's frontier when the peer is ahead) hands its repair to the
// episode that opens next: it is lost only when that one is.
int unresolved_episodes(const std::string& out) {
  int open = 0, lost = 0;
  bool aborted = false;
  const auto handed_over = [](const std::string& l) {
    return l.find("tie-break yield (dual initiation)") != std::string::npos ||
           l.find("peer follow NACK load=") != std::string::npos;
  };
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t end = out.find('\n', pos);
    const std::string l = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? out.size() : end + 1;
    if (l.rfind("corvael: rb begin epoch=", 0) == 0 || l.rfind("corvael: rb follow epoch=", 0) == 0) {
      if (aborted) ++lost;
      aborted = false;
      ++open;
    } else if (l.rfind("corvael: rb episode commit through=", 0) == 0 ||
               l.rfind("corvael: rb realign queued tick=", 0) == 0) {
      aborted = false;
      open = 0;
    } else if (l.rfind("corvael: rb episode ABORT", 0) == 0) {
      if (handed_over(l)) continue;
      aborted = open > 0 || aborted;
      open = 0;
    }
  }
  return lost + (aborted ? 1 : 0);
}

TEST_P(RollbackSoak, EveryMachineStaysEqualAndRepairsTheDivergence) {
  const char* secs = std::getenv("CORVAEL_NETPLAY_SOAK");
  if (!secs || !*secs) GTEST_SKIP() << "set CORVAEL_NETPLAY_SOAK=<seconds> to run";
  const uint64_t run_ms = uint64_t(std::strtoul(secs, nullptr, 10)) * 1000;
  const Soak& v = GetParam();
  auto m = start_machines(v.machines, [&](int i, Env& e) {
    e.insert(e.end(), kRollback.begin(), kRollback.end());
    e.push_back({"KNET_SIM_LOSS_PCT", v.loss});
    e.push_back({"KNET_SIM_LATENCY_MS", v.latency});
    e.push_back({"KNET_SIM_JITTER_MS", v.jitter});
    e.push_back({"KNET_SIM_SEED", std::to_string(1234 + i)});
    if (i == 1) e.push_back({"PSX_NET_TEST_DIVERGE", "500"});
  });
  // CORVAEL_NETPLAY_SOAK_LOG=<folder> keeps every machine's output there.
  const auto keep = [&] {
    const char* dir = std::getenv("CORVAEL_NETPLAY_SOAK_LOG");
    for (size_t i = 0; dir && *dir && i < m.size(); ++i) {
      FILE* f = std::fopen((std::string(dir) + "/" + v.name + "-" + std::to_string(i) + ".log").c_str(), "w");
      if (!f) continue;
      std::fwrite(m[i]->output.data(), 1, m[i]->output.size(), f);
      std::fclose(f);
    }
  };
  const uint64_t t0 = now_ms();
  while (now_ms() - t0 < run_ms) {
    for (auto& x : m) {
      x->read_some();
      if (x->status != -2) keep();
      ASSERT_EQ(x->status, -2) << "machine ended early:\n" << tail(x->output);
    }
    usleep(50000);
  }
  for (auto& x : m) x->read_some();
  keep();
  const std::vector<uint32_t> c0 = commits(m[0]->output);
  ASSERT_FALSE(c0.empty()) << "the divergence was never repaired:\n" << tail(m[0]->output);
  for (size_t i = 0; i < m.size(); ++i)
    EXPECT_EQ(unresolved_episodes(m[i]->output), 0) << "machine " << i << ":\n" << tail(m[i]->output);
  // Outside the divergence (before tick 500, and from the second multiple of 32 after the repair's
  // commit) every machine's live digests agree.
  const uint32_t healed = (c0.front() / 32 + 2) * 32;
  const auto d0 = live_digests(m[0]->output);
  size_t compared = 0;
  for (size_t i = 1; i < m.size(); ++i) {
    const auto di = live_digests(m[i]->output);
    for (const auto& [sim, text] : d0) {
      if ((sim >= 480 && sim < healed) || !di.count(sim)) continue;
      EXPECT_EQ(text, di.at(sim)) << "machine " << i << " sim " << sim;
      ++compared;
    }
  }
  EXPECT_GT(compared, 20u);
  std::printf("soak %s: sim %u, %zu commits, %zu digests compared\n", v.name,
              d0.empty() ? 0u : d0.rbegin()->first, c0.size(), compared);
}

INSTANTIATE_TEST_SUITE_P(Netplay, RollbackSoak,
                         ::testing::Values(Soak{"two_lossy", 2, "8", "55", "25"}, Soak{"three_hub", 3, "5", "40", "10"},
                                           Soak{"four_hub", 4, "5", "40", "10"}),
                         [](const ::testing::TestParamInfo<Soak>& i) { return std::string(i.param.name); });

// ---- a rollback match that predicts -------------------------------------------------------------

int count_of(const std::string& out, const std::string& head) {
  int n = 0;
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) ++n;
  return n;
}

// Both seats press buttons (seeded test pads) over a 60 ms round trip with 10 ms jitter and 5 % loss:
// a late remote input is invented, the wrong guesses are repaired by an episode that restores a
// snapshot and re-runs to the tip, and every checkpoint (the checksums of every 64th tick, printed
// again when a tick is re-run, so the last line is the tick as finally played) agrees; the ticks
// near the end may still await their repair and are left out. The run goes past tick 2,600, where
// lossy matches used to fall out of step for good (a NACK floor outliving a realign refused the
// one snapshot both machines accept); CORVAEL_ROLLBACK_TICKS sets another length (5000 by hand).
TEST(RollbackMatch, LateInputsAreInventedAndEveryMispredictionIsRepairedByAReRun) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  const char* want = std::getenv("CORVAEL_ROLLBACK_TICKS");
  const uint32_t ticks = want && std::atoi(want) >= 256 ? uint32_t(std::atoi(want)) : 3072;
  auto m = start_machines(2, [&](int i, Env& e) {
    e.insert(e.end(), kRollback.begin(), kRollback.end());
    e.push_back({"KNET_SIM_LATENCY_MS", "30"});
    e.push_back({"KNET_SIM_JITTER_MS", "10"});
    e.push_back({"KNET_SIM_LOSS_PCT", "5"});
    e.push_back({"KNET_SIM_SEED", std::to_string(4321 + i)});
  });
  ASSERT_TRUE(wait_for(m, 1200000, [&](Instance& x) { return x.last_sim() >= ticks || x.status != -2; }))
      << tail(m[0]->output);
  uint32_t last = ~0u;
  for (auto& x : m) {
    ASSERT_EQ(x->status, -2) << tail(x->output);
    EXPECT_FALSE(x->has("corvael: rb session delay floor")) << "a hand-set 2 is kept\n" << tail(x->output);
    EXPECT_GT(count_of(x->output, "tvo: invent sim="), 0) << tail(x->output);
    EXPECT_GT(count_of(x->output, "corvael: rb replay "), 0) << tail(x->output);
    EXPECT_FALSE(commits(x->output).empty()) << tail(x->output);
    last = std::min(last, x->last_sim());
  }
  EXPECT_GT(count_of(m[0]->output, "corvael: rb wire rewind-request ") +
                count_of(m[1]->output, "corvael: rb wire rewind-request "),
            0);
  size_t compared = 0;
  for (uint32_t sim = 0; sim + 128 <= last; sim += 64) {
    ASSERT_EQ(m[0]->trace.count(sim), 1u) << sim;
    ASSERT_EQ(m[1]->trace.count(sim), 1u) << sim;
    EXPECT_EQ(m[0]->trace[sim], m[1]->trace[sim]) << "sim " << sim;
    ++compared;
  }
  EXPECT_GE(compared, ticks / 64 - 2);
  std::printf("rollback match: %u ticks, invented %d/%d, rewind requests %d/%d, commits %zu/%zu, re-runs that "
              "diverged %d/%d, re-run digests that differed %d/%d (left to the posts), post divergences %d/%d\n",
              last, count_of(m[0]->output, "tvo: invent sim="), count_of(m[1]->output, "tvo: invent sim="),
              count_of(m[0]->output, "corvael: rb wire rewind-request "),
              count_of(m[1]->output, "corvael: rb wire rewind-request "), commits(m[0]->output).size(),
              commits(m[1]->output).size(), count_of(m[0]->output, "resim core diverge"),
              count_of(m[1]->output, "resim core diverge"), count_of(m[0]->output, "rb resim digest differs"),
              count_of(m[1]->output, "rb resim digest differs"),
              count_of(m[0]->output, "rb episode ABORT \xE2\x80\x94 post core diverge"),
              count_of(m[1]->output, "rb episode ABORT \xE2\x80\x94 post core diverge"));
}

// Two windowed rollback machines dialling each other on loopback: `every` on both (a link's
// simulation), `second` on the second only.
std::vector<std::unique_ptr<Instance>> windowed_rollback_pair(const Env& every, const Env& second = {}) {
  const std::vector<uint16_t> ports = free_ports(2);
  std::vector<std::unique_ptr<Instance>> m;
  for (int i = 0; i < 2; ++i) {
    Env e = match_env(i, 2, ports[size_t(i)], ports[size_t(1 - i)]);
    e.insert(e.end(), kRollback.begin(), kRollback.end());
    e.insert(e.end(), every.begin(), every.end());
    if (i == 1) e.insert(e.end(), second.begin(), second.end());
    e.push_back({"SDL_VIDEO_DRIVER", "x11"});
    m.push_back(std::make_unique<Instance>());
    m.back()->start(e, false);
  }
  return m;
}

// The ticks of a machine's pictures, in the order presented (the "netplay picture sim=" lines of
// PSX_NET_TEST_TRACE), and the first that went back below the one before it (0 none).
struct PictureTicks {
  size_t count = 0;
  uint32_t back_at = 0, back_after = 0;
};
PictureTicks picture_ticks(const std::string& out) {
  PictureTicks p;
  const std::string head = "corvael: netplay picture sim=";
  uint32_t top = 0;
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    const uint32_t t = uint32_t(std::strtoul(out.c_str() + at + head.size(), nullptr, 10));
    if (p.count++ && t < top && !p.back_at) {
      p.back_at = t;
      p.back_after = top;
    }
    if (t > top) top = t;
  }
  return p;
}

// Two windowed machines over a lossy link: the rollback re-runs its mispredictions, and the
// re-run ticks do not reach the screen. Every picture is a live tick or a catch-up picture with
// its line; the re-run frames are held, and no picture shows a tick below the one before it.
TEST(RollbackMatch, ReRunTicksAreNotShownInAWindowedMatch) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  if (corvael_test::XvfbEnvironment::display().empty()) GTEST_SKIP() << "no X server";
  auto m = windowed_rollback_pair(
      {{"KNET_SIM_LATENCY_MS", "30"}, {"KNET_SIM_JITTER_MS", "10"}, {"KNET_SIM_LOSS_PCT", "5"}, {"KNET_SIM_SEED", "977"}},
      {{"KNET_SIM_SEED", "978"}});
  ASSERT_TRUE(wait_for(m, 600000, [](Instance& x) {
    return (x.last_sim() >= 1024 && count_of(x.output, "corvael: rb replay ") > 0) || x.last_sim() >= 4096 ||
           x.status != -2;
  })) << tail(m[0]->output);
  ASSERT_EQ(m[0]->status, -2) << tail(m[0]->output);
  m[1]->stop();
  std::vector<std::unique_ptr<Instance>> host;
  host.push_back(std::move(m[0]));
  ASSERT_TRUE(wait_for(host, 60000, [](Instance& x) { return x.status != -2; })) << tail(host[0]->output);
  const Instance& x = *host[0];
  ASSERT_GT(count_of(x.output, "corvael: rb replay "), 0) << tail(x.output);
  const std::string line = line_with(x.output, "corvael: netplay pictures live=");
  unsigned long long live = 0, catchup = 0, held = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "corvael: netplay pictures live=%llu catchup=%llu held=%llu", &live, &catchup,
                        &held),
            3)
      << tail(x.output);
  EXPECT_GT(held, 0u) << line;
  EXPECT_EQ(catchup, unsigned(count_of(x.output, "corvael: rb catchup frontier_rem="))) << line;
  EXPECT_GE(live, 1024u) << line;
  // The screen's ticks never go back, and a snapshot loaded at the tick just replayed is that state.
  const PictureTicks p = picture_ticks(x.output);
  EXPECT_GE(p.count, size_t(1024)) << line;
  EXPECT_EQ(p.back_at, 0u) << "a picture of tick " << p.back_at << " after tick " << p.back_after;
  EXPECT_EQ(count_of(x.output, "rb SNAP-STALE"), 0) << tail(x.output);
  std::printf("windowed rollback match: %s, replays %d\n", line.c_str(), count_of(x.output, "corvael: rb replay "));
}

// A realign takes a machine back to an earlier tick, and it plays the ticks after it again at
// once: those pictures are the past, held like a replay's; the screen's ticks never go back.
// The guest realigns once it has played tick 300.
TEST(RollbackMatch, TheTicksARealignPlaysAgainAreNotShown) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  if (corvael_test::XvfbEnvironment::display().empty()) GTEST_SKIP() << "no X server";
  auto m = windowed_rollback_pair({}, {{"PSX_NET_TEST_REALIGN", "300"}});
  const uint32_t ticks = 640;
  ASSERT_TRUE(wait_for(m, 600000, [&](Instance& x) { return x.last_sim() >= ticks || x.status != -2; }))
      << tail(m[1]->output);
  for (auto& x : m) ASSERT_EQ(x->status, -2) << tail(x->output);
  const Instance& guest = *m[1];
  ASSERT_TRUE(guest.has("corvael: rb test realign at sim=")) << tail(guest.output);
  EXPECT_TRUE(guest.has("(test realign)")) << tail(guest.output);
  EXPECT_TRUE(guest.has("corvael: rb realign applied tick=")) << tail(guest.output);
  for (uint32_t sim = 0; sim <= ticks; sim += 64) {
    ASSERT_EQ(m[0]->trace.count(sim), 1u) << sim;
    ASSERT_EQ(m[1]->trace.count(sim), 1u) << sim;
    EXPECT_EQ(m[0]->trace[sim], m[1]->trace[sim]) << "sim " << sim;
  }
  for (size_t i = 0; i < m.size(); ++i) {
    const PictureTicks p = picture_ticks(m[i]->output);
    EXPECT_GT(p.count, size_t(ticks / 2)) << "machine " << i;
    EXPECT_EQ(p.back_at, 0u) << "machine " << i << ": a picture of tick " << p.back_at << " after tick "
                             << p.back_after;
    EXPECT_FALSE(m[i]->has("corvael: netplay picture went back")) << "machine " << i;
  }
}

// The stalls a machine printed: the milliseconds without a new picture, over 250 ms.
std::vector<uint32_t> stalls(const std::string& out) {
  std::vector<uint32_t> v;
  const std::string head = "corvael: netplay stall ";
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1))
    v.push_back(uint32_t(std::strtoul(out.c_str() + at + head.size(), nullptr, 10)));
  return v;
}

// Two windowed machines, paced, over a lossy link (10 % loss, 40 ms, 20 ms jitter): every
// checkpoint agrees, and no episode freezes the match: a post that never comes (the peer had left
// that episode) is recovered from at once, not after the four-second verify limit, and a tip held
// for a pressed button while the peer's inputs are past it ends as soon as live play waits at it.
// Each machine
// counts its own stalls (the times without a new picture over 250 ms) and prints them; the test reads
// those lines. 2,048 ticks by default; CORVAEL_ROLLBACK_LOSSY_TICKS sets another length (5000 for
// the full check, which allows no stall at all).
TEST(RollbackMatch, AWindowedMatchAtTenPercentLossKeepsItsCheckpointsWithoutAFreeze) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  if (corvael_test::XvfbEnvironment::display().empty()) GTEST_SKIP() << "no X server";
  const char* want = std::getenv("CORVAEL_ROLLBACK_LOSSY_TICKS");
  const bool full = want && std::atoi(want) >= 512;
  const uint32_t ticks = full ? uint32_t(std::atoi(want)) : 2048;
  // CORVAEL_ROLLBACK_LOSSY_SEED picks another loss pattern (the first machine's; the second's is one more).
  const char* seed_text = std::getenv("CORVAEL_ROLLBACK_LOSSY_SEED");
  const uint32_t seed = seed_text && *seed_text ? uint32_t(std::strtoul(seed_text, nullptr, 10)) : 2718;
  // (The kept logs read side by side with the machines' clocks.)
  auto m = windowed_rollback_pair({{"KNET_SIM_LATENCY_MS", "40"},
                                   {"KNET_SIM_JITTER_MS", "20"},
                                   {"KNET_SIM_LOSS_PCT", "10"},
                                   {"KNET_SIM_SEED", std::to_string(seed)},
                                   {"PSX_RB_TRACE_CLOCK", "1"}},
                                  {{"KNET_SIM_SEED", std::to_string(seed + 1)}});
  ASSERT_TRUE(wait_for(m, 1200000, [&](Instance& x) { return x.last_sim() >= ticks + 128 || x.status != -2; }))
      << tail(m[0]->output);
  // CORVAEL_NETPLAY_SOAK_LOG=<folder> keeps both machines' output there, as the soak does.
  if (const char* dir = std::getenv("CORVAEL_NETPLAY_SOAK_LOG"); dir && *dir)
    for (size_t i = 0; i < m.size(); ++i)
      if (FILE* f = std::fopen((std::string(dir) + "/lossy-windowed-" + std::to_string(i) + ".log").c_str(), "w")) {
        std::fwrite(m[i]->output.data(), 1, m[i]->output.size(), f);
        std::fclose(f);
      }
  for (auto& x : m) ASSERT_EQ(x->status, -2) << tail(x->output);
  size_t compared = 0;
  for (uint32_t sim = 0; sim <= ticks; sim += 64) {
    ASSERT_EQ(m[0]->trace.count(sim), 1u) << sim;
    ASSERT_EQ(m[1]->trace.count(sim), 1u) << sim;
    EXPECT_EQ(m[0]->trace[sim], m[1]->trace[sim]) << "sim " << sim;
    ++compared;
  }
  EXPECT_EQ(compared, ticks / 64 + 1);
  for (size_t i = 0; i < m.size(); ++i) {
    const Instance& x = *m[i];
    EXPECT_GT(count_of(x.output, "corvael: rb replay "), 0) << tail(x.output);
    EXPECT_EQ(count_of(x.output, "verify timeout (peer POST missing)"), 0) << tail(x.output);
    // The episode lines carry the machine's clock.
    const size_t replay = x.output.find("corvael: rb replay ");
    if (replay != std::string::npos) {
      EXPECT_NE(x.output.substr(replay, x.output.find('\n', replay) - replay).find(") [t="), std::string::npos);
    }
    const std::vector<uint32_t> v = stalls(x.output);
    const uint32_t longest = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
    // An episode costs about a round trip and its replay. The full check (a length set, run on a
    // quiet machine) allows no gap over 250 ms. In the suite, with two matches on one core, a few
    // runs show one in 2,048 ticks, under 350 ms (an episode that replays the boot ROM's slow
    // frames, or one whose opening raced the other machine's commit): the limits there keep a
    // margin for the load, and nothing may wait out a hold's cap, a resend gap after a lost first
    // copy, a ready-ACK round trip of a full episode or the verify limit.
    if (full) {
      EXPECT_TRUE(v.empty()) << "machine " << i << ": " << v.size() << " stalls, longest " << longest << " ms:\n"
                             << tail(x.output);
    }
    EXPECT_LT(longest, 600u) << "machine " << i << ":\n" << tail(x.output);
    EXPECT_LE(v.size(), size_t(ticks / 512)) << "machine " << i << ":\n" << tail(x.output);
    std::printf("lossy windowed rollback match, machine %zu: %u ticks, %zu stalls over 250 ms, longest %u ms, "
                "%d replays\n",
                i, x.last_sim(), v.size(), longest, count_of(x.output, "corvael: rb replay "));
  }
}

// What a machine's last input delay line says (at the given tick): the mean ticks from a local
// press to the tick whose pad port shows it, the mean wait in frame times and the presses read.
struct DelayLine {
  double ticks = -1, waited = -1, felt = -1;  // felt: the whole wait, re-runs and slow ticks too
  double shown = -1;                          // to the picture after the tick that read it
  unsigned presses = 0, lost = 0;
};
DelayLine delay_line(const std::string& out, uint32_t sim) {
  DelayLine d;
  const std::string tag = "(sim=" + std::to_string(sim) + ")";
  for (size_t at = out.find("corvael: netplay input delay mean="); at != std::string::npos;
       at = out.find("corvael: netplay input delay mean=", at + 1)) {
    const std::string line = out.substr(at, out.find('\n', at) - at);
    if (line.find(tag) == std::string::npos) continue;
    unsigned max = 0;
    std::sscanf(line.c_str(),
                "corvael: netplay input delay mean=%lf ticks max=%u waited=%lf frame times presses=%u lost=%u felt=%lf "
                "frame times shown=%lf",
                &d.ticks, &max, &d.waited, &d.presses, &d.lost, &d.felt, &d.shown);
  }
  return d;
}

// The lag a player feels, in a rollback match and a delay-mode match over the same link, played
// side by side (four windowed machines, paced to the display) so that both meet the same load. Each
// guest reads a local press the cushion's ticks later: 2 in both modes, with the settings a match
// started by hand gets (PSX_NET_DELAY, when set, sets both).
// A delay-mode tick cannot run before the other player's input for it has arrived; rollback plays
// on with a predicted input and replays when it guessed wrong. The lines report the ticks, the
// frame times from the press's sample to the live tick that reads it ("felt") and to the first
// picture after that tick ("shown"); the test checks the ticks and the presses, and prints the
// frame times for the note (they are clock figures: the suite's load moves them).
struct LagLink {
  const char* name;
  const char* latency;
  const char* jitter;
  const char* loss;
};
// The link's name in the test's own line, not its bytes.
void PrintTo(const LagLink& l, std::ostream* os) { *os << l.name; }
class WindowedLag : public ::testing::TestWithParam<LagLink> {};

TEST_P(WindowedLag, RollbackAndDelayModeSideBySide) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  if (corvael_test::XvfbEnvironment::display().empty()) GTEST_SKIP() << "no X server";
  const LagLink& link = GetParam();
  const char* want = std::getenv("CORVAEL_LAG_TICKS");
  const uint32_t sim = want && std::atoi(want) >= 1024 ? uint32_t(std::atoi(want)) / 512 * 512 : 1536;
  const auto machines = [&](const char* mode, uint32_t seed) {
    const std::vector<uint16_t> ports = free_ports(2);
    std::vector<std::unique_ptr<Instance>> m;
    for (int i = 0; i < 2; ++i) {
      Env e = match_env(i, 2, ports[size_t(i)], ports[size_t(1 - i)]);
      e.push_back({"PSX_NET_MODE", mode});
      e.push_back({"KNET_SIM_LATENCY_MS", link.latency});
      e.push_back({"KNET_SIM_JITTER_MS", link.jitter});
      e.push_back({"KNET_SIM_LOSS_PCT", link.loss});
      e.push_back({"KNET_SIM_SEED", std::to_string(seed + uint32_t(i))});
      e.push_back({"SDL_VIDEO_DRIVER", "x11"});
      e.push_back({"PSX_FPS_TELEMETRY", "1"});
      e.push_back({"PSX_NETPLAY_TIMING", "1"});
      m.push_back(std::make_unique<Instance>());
      m.back()->start(e, false);
    }
    return m;
  };
  auto rb = machines("rollback", 4321);
  auto ds = machines("delay", 4321);
  std::vector<std::unique_ptr<Instance>> all;
  for (auto* side : {&rb, &ds})
    for (auto& x : *side) all.push_back(std::move(x));
  ASSERT_TRUE(wait_for(all, 900000, [&](Instance& x) { return x.last_sim() >= sim || x.status != -2; }))
      << tail(all[0]->output) << tail(all[2]->output);
  const char* fixed = std::getenv("PSX_NET_DELAY");
  const double delay = fixed && std::atoi(fixed) >= 2 ? std::atoi(fixed) : 2;
  double ticks_of[2] = {}, felt[2] = {}, shown[2] = {};
  for (size_t k = 0; k < all.size(); ++k) {
    Instance& x = *all[k];
    ASSERT_EQ(x.status, -2) << tail(x.output);
    const DelayLine d = delay_line(x.output, sim);
    ASSERT_GE(d.presses, 60u) << tail(x.output);
    EXPECT_LE(d.lost, d.presses / 20) << tail(x.output);
    // A press is read the cushion's ticks later: in delay mode never later; in rollback a tick
    // whose own input was stored ahead of it (after a replay or a commit) takes the next one, and
    // the host's automatic delay may move the cushion (each machine prints the delays it took).
    double low = delay, high = low;
    const std::string moved = "tvo: delay committed ";
    for (size_t at = x.output.find(moved); at != std::string::npos; at = x.output.find(moved, at + 1)) {
      const double to = std::atof(x.output.c_str() + x.output.find("\xE2\x86\x92 ", at) + 4);
      low = std::min(low, to);
      high = std::max(high, to);
    }
    EXPECT_LE(d.ticks, high + (k < 2 ? 0.5 : 0.0)) << tail(x.output);
    EXPECT_GT(d.ticks, low - 0.5) << tail(x.output);
    // The picture of the tick that read it comes after it. "felt" counts each tick as a frame time,
    // and ticks that catch up after a wait run faster than the frame (a loaded machine at 60 ms once
    // showed 3.76 against 3.80), so the picture may trail the count by less than half a frame.
    EXPECT_GE(d.shown + 0.5, d.felt) << tail(x.output);
    // The once-a-second line measures the match's frames: the guest's time and the gaps between
    // the pictures it presented.
    const std::string fps = last_line_with(x.output, "[FPS] game: ");
    const size_t at = fps.find(" | guest=");
    double guest = 0;
    unsigned p95 = 0, gaps = 0;
    ASSERT_NE(at, std::string::npos) << fps;
    ASSERT_EQ(std::sscanf(fps.c_str() + at, " | guest=%lf ms/f admit=%*f ms/f replay=%*u%% present_gap_p95=%u ms max=%*u "
                                            "ms (n=%u)",
                          &guest, &p95, &gaps),
              3)
        << fps;
    EXPECT_GT(guest, 0.0) << fps;
    EXPECT_GT(gaps, 0u) << fps;
    ticks_of[k / 2] += d.ticks / 2;
    felt[k / 2] += d.felt / 2;
    shown[k / 2] += d.shown / 2;
  }
  std::printf("lag over the %s link (frame times): rollback %.2f ticks, felt %.2f, shown %.2f; delay mode %.2f "
              "ticks, felt %.2f, shown %.2f\n",
              link.name, ticks_of[0], felt[0], shown[0], ticks_of[1], felt[1], shown[1]);
}

// A clean link, and a 60 ms round trip with 10 ms jitter and 5 % loss.
INSTANTIATE_TEST_SUITE_P(RollbackMatch, WindowedLag,
                         ::testing::Values(LagLink{"clean", "0", "0", "0"}, LagLink{"rtt60", "30", "10", "5"}),
                         [](const ::testing::TestParamInfo<LagLink>& i) { return std::string(i.param.name); });

// The misses of the windows of the link the host's automatic delay weighed ("tvo: auto delay
// window N D=2 miss=61/221 ..."), one entry a window.
std::vector<uint32_t> weighed_misses(const Instance& x) {
  std::vector<uint32_t> out;
  for (const std::string& w : corvael_test::texts_after(x.output, "tvo: auto delay window ", "\n")) {
    const size_t miss = w.find(" miss=");
    out.push_back(miss == std::string::npos ? 0 : uint32_t(std::strtoul(w.c_str() + miss + 6, nullptr, 10)));
  }
  return out;
}

// At the least delay (2 ticks) a link 40 ms away that loses a fifth of its datagrams leaves the
// peer's inputs late. How late, and so whether two windows in a row raise the delay, is the
// machines' timing (the decision has its own table in the scheduler's tests); what holds on any
// machine: the host weighs the link's windows and its meter finds the waits, only the host
// proposes, both machines take the same delays in the same order, and they play alike.
TEST(RollbackMatch, OverALossyLinkTheHostWeighsTheWaitsAndBothTakeTheDelayItProposes) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  auto m = start_machines(2, [&](int i, Env& e) {
    e.insert(e.end(), kRollback.begin(), kRollback.end());
    e.push_back({"KNET_SIM_LATENCY_MS", "40"});
    e.push_back({"KNET_SIM_JITTER_MS", "30"});
    e.push_back({"KNET_SIM_LOSS_PCT", "20"});
    e.push_back({"KNET_SIM_SEED", std::to_string(977 + i)});
  });
  ASSERT_TRUE(wait_for(m, 900000, [&](Instance& x) {
    return (weighed_misses(*m[0]).size() >= 2 && x.last_sim() >= 1152) || x.status != -2;
  })) << tail(m[0]->output);
  for (auto& x : m) ASSERT_EQ(x->status, -2) << tail(x->output);
  for (auto& x : m) EXPECT_TRUE(x->has("corvael: netplay mode=rollback (D=2 ")) << tail(x->output);
  const std::vector<uint32_t> misses = weighed_misses(*m[0]);
  uint32_t missed = 0;
  for (uint32_t n : misses) missed += n;
  EXPECT_GT(missed, 0u) << tail(m[0]->output);
  std::printf("%s\n", line_with(m[0]->output, "tvo: auto delay window ").c_str());
  const std::string raised = line_with(m[0]->output, "tvo: auto delay 2 \xE2\x86\x92 ");
  if (!raised.empty()) std::printf("%s\n", raised.c_str());
  EXPECT_TRUE(weighed_misses(*m[1]).empty()) << "only the host weighs the link";
  EXPECT_FALSE(m[1]->has("tvo: auto delay 2 ")) << "only the host proposes";
  // The last change may still wait for its tick on one side.
  const std::string committed = "tvo: delay committed ";
  const std::vector<std::string> h = corvael_test::texts_after(m[0]->output, committed, " ("),
                                 g = corvael_test::texts_after(m[1]->output, committed, " (");
  const size_t agreed = std::min(h.size(), g.size());
  EXPECT_LE(std::max(h.size(), g.size()) - agreed, size_t(1)) << tail(m[0]->output) << tail(m[1]->output);
  for (size_t i = 0; i < agreed; ++i) EXPECT_EQ(h[i], g[i]) << "delay change " << i;
  // The last ticks may still have been played on a guess whose repair was under way: they are left
  // out.
  const uint32_t last = std::min(m[0]->last_sim(), m[1]->last_sim());
  for (uint32_t sim = 0; sim + 128 <= last; sim += 64) {
    if (m[0]->trace.count(sim) && m[1]->trace.count(sim)) {
      EXPECT_EQ(m[0]->trace[sim], m[1]->trace[sim]) << sim;
    }
  }
}

// ---- save and load barriers -------------------------------------------------------------------

namespace {

// The save-state file of a slot somewhere under a machine's folder (the host's own state folder,
// a guest's sandbox); empty when there is none.
std::string slot_file(const Instance& x, int slot) {
  char tail[32];
  std::snprintf(tail, sizeof tail, "_slot%02d.pst", slot);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(x.dir.path(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string p = it->path().string();
    if (p.size() > std::strlen(tail) && p.compare(p.size() - std::strlen(tail), std::string::npos, tail) == 0)
      return p;
  }
  return "";
}

std::string contents(const std::string& path) {
  std::vector<uint8_t> v;
  return !path.empty() && corvael_test::read_file(path, v) ? std::string(v.begin(), v.end()) : "";
}

const char kDemoEntry[] = "0x80010000";

}  // namespace

// Save states set up for the demo on both machines (a game.toml with its entry address); the
// guest's RAM is made to differ after tick 1100.
//  - save slot 0 at 1000 (D 2): both write it at 1004, the files are equal: no transfer;
//  - save slot 1 at 1200: the files differ, the guest receives the host's into its sandbox;
//  - load slot 0 at 1400: equal files, both apply their own, and both are equal again afterwards;
//  - load slot 3 (a copy of the host's slot 0 the guest does not have) at 1700: the guest
//    receives it, mirrors it into its sandbox and applies it;
//  - load slot 2 at 1201, while the save of slot 1 is still going on: refused with that reason;
//  - load slot 5 (empty) at 1900: refused on the host with its reason and the hint.
// The machines apply a load at ticks of their own and all resume at the tick the host's LOAD-ready
// names; the checksums every 64th tick agree outside the divergence, and the loads heal it.
TEST(SaveLoadBarrier, SavesLandAtOneTickAndLoadsRestoreEveryMachineAlike) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  const Env host = {{"PSX_NET_TEST_SAVE", "1000:0,1200:1"}, {"PSX_NET_TEST_LOAD", "1201:2,1400:0,1700:3,1900:5"}};
  const Env guest = {{"PSX_NET_TEST_DIVERGE", "1100"}};
  auto m = start_pair(host, guest, "", {kDemoEntry, kDemoEntry});
  Instance& h = *m[0];
  Instance& g = *m[1];
  const std::string skip = "corvael: netplay save slot=0 \xE2\x80\x94 hashes match, skip transfer";
  ASSERT_TRUE(wait_for(m, 180000, [&](Instance& x) { return x.status != -2 || h.has(skip); }))
      << tail(h.output) << tail(g.output);
  for (auto& x : m) ASSERT_EQ(x->status, -2) << tail(x->output);
  // The host's slot 0 becomes its slot 3 (written beside, then renamed: the host never reads half a file).
  const std::string s0 = slot_file(h, 0);
  ASSERT_FALSE(s0.empty());
  std::string s3 = s0.substr(0, s0.size() - std::strlen("00.pst")) + "03.pst";
  corvael_test::write_file(s3 + ".tmp", contents(s0));
  std::filesystem::rename(s3 + ".tmp", s3);
  const uint32_t ticks = 2176;
  ASSERT_TRUE(wait_for(m, 300000, [&](Instance& x) { return x.status != -2 || x.last_sim() >= ticks; }))
      << tail(h.output) << tail(g.output);
  for (auto& x : m) ASSERT_EQ(x->status, -2) << tail(x->output);
  const std::string& ho = h.output;
  const std::string& go = g.output;
  const auto has = [](const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; };
  // The equal save.
  EXPECT_TRUE(
      has(ho, "corvael: netplay save slot=0 \xE2\x80\x94 coordinating local writes (target sim=1004, now=1000)"))
      << tail(ho);
  EXPECT_TRUE(has(go, "corvael: netplay guest save slot=0 \xE2\x80\x94 armed target sim=1004")) << tail(go);
  EXPECT_TRUE(has(ho, "corvael: netplay host save slot=0 \xE2\x80\x94 staging @ sim=1004 (target=1004)")) << tail(ho);
  EXPECT_TRUE(has(go, "corvael: netplay guest save slot=0 \xE2\x80\x94 staging @ sim=1004 (target=1004)")) << tail(go);
  EXPECT_TRUE(has(go, "corvael: netplay guest save slot=0 \xE2\x80\x94 hashes match, skip transfer")) << tail(go);
  EXPECT_FALSE(has(ho, "corvael: netplay save slot=0 \xE2\x80\x94 transferring"));
  // The differing save: the guest's sandbox holds the host's file.
  EXPECT_TRUE(has(go, "corvael: rb test diverge sim=1100")) << tail(go);
  EXPECT_TRUE(has(ho, "corvael: netplay save slot=1 \xE2\x80\x94 transferring ")) << tail(ho);
  EXPECT_TRUE(has(go, "corvael: netplay guest save slot=1 \xE2\x80\x94 synced (")) << tail(go);
  const std::string g1 = slot_file(g, 1);
  EXPECT_NE(g1.find("/netplay/"), std::string::npos) << g1;
  EXPECT_EQ(contents(g1), contents(slot_file(h, 1)));
  EXPECT_FALSE(contents(g1).empty());
  // The equal load, and the one the guest receives.
  EXPECT_TRUE(has(ho, "corvael: netplay load slot=0 \xE2\x80\x94 hashes match, applying")) << tail(ho);
  EXPECT_TRUE(has(go, "corvael: netplay guest load slot=0 \xE2\x80\x94 hashes match, applying")) << tail(go);
  EXPECT_TRUE(has(go, "corvael: netplay guest load slot=3 \xE2\x80\x94 hash miss, waiting for transfer")) << tail(go);
  EXPECT_TRUE(has(ho, "corvael: netplay load slot=3 \xE2\x80\x94 transferring ")) << tail(ho);
  EXPECT_TRUE(has(go, "corvael: netplay load slot=3 \xE2\x80\x94 applying after transfer")) << tail(go);
  EXPECT_EQ(contents(slot_file(g, 3)), contents(s3));
  for (int slot : {0, 3}) {
    const std::string head = "corvael: netplay load slot=" + std::to_string(slot) + " \xE2\x80\x94 ";
    const std::string ready = head + "peer ready, resuming lockstep";
    EXPECT_TRUE(has(ho, ready)) << tail(ho);
    EXPECT_TRUE(has(go, ready)) << tail(go);
    EXPECT_TRUE(has(ho, head + "mutual ready"));
    // Both go on from the tick the host's LOAD-ready named.
    const std::string at = line_with(ho, head + "resuming at sim=");
    ASSERT_FALSE(at.empty()) << tail(ho);
    EXPECT_EQ(at.substr(0, at.find(" (was")), line_with(go, head + "resuming at sim=").substr(0, at.find(" (was")));
  }
  // A load asked for while the save of slot 1 is still going on is refused, and says why.
  EXPECT_TRUE(has(ho, "corvael: netplay load slot=2 refused \xE2\x80\x94 another save or load is still in progress"))
      << tail(ho);
  EXPECT_FALSE(has(go, "load slot=2"));
  // The empty slot.
  const std::string refused = line_with(ho, "corvael: netplay load slot=5 refused \xE2\x80\x94 ");
  EXPECT_NE(refused.find("(resave with this build: Shift+F6)"), std::string::npos) << refused;
  EXPECT_FALSE(has(go, "load slot=5"));
  // Equal before the divergence and after the first load, different in between.
  // (A load resumes every machine at one later tick: the ticks in between are not played.)
  bool differed = false;
  size_t compared = 0;
  for (uint32_t sim = 0; sim <= ticks; sim += 64) {
    ASSERT_EQ(h.trace.count(sim), g.trace.count(sim)) << sim;
    if (!h.trace.count(sim)) continue;
    ++compared;
    if (sim > 1100 && sim < 1536) {
      differed = differed || h.trace[sim] != g.trace[sim];
      continue;
    }
    EXPECT_EQ(h.trace[sim], g.trace[sim]) << "sim " << sim;
  }
  EXPECT_TRUE(differed) << "the forced divergence shows in the checksums";
  EXPECT_GE(compared, 30u);
}

// The same in a rollback match: a save and a load land alike, and after the load both machines
// go on equal.
TEST(SaveLoadBarrier, InARollbackMatchASaveAndALoadLandAlike) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  Env host = kRollback;
  host.push_back({"PSX_NET_TEST_SAVE", "600:0"});
  host.push_back({"PSX_NET_TEST_LOAD", "800:0"});
  auto m = start_pair(host, kRollback, "", {kDemoEntry, kDemoEntry});
  const uint32_t ticks = 1088;
  // The last ticks a machine played may still await their repair by a re-run: they are compared
  // once both machines are 128 ticks past them.
  ASSERT_TRUE(wait_for(m, 240000, [&](Instance& x) { return x.status != -2 || x.last_sim() >= ticks + 128; }))
      << tail(m[0]->output) << tail(m[1]->output);
  for (auto& x : m) ASSERT_EQ(x->status, -2) << "host:\n" << tail(m[0]->output) << "\nguest:\n" << tail(m[1]->output);
  const std::string& ho = m[0]->output;
  const std::string& go = m[1]->output;
  // The save waits for a state both machines agree on, so the files come out equal; only when the
  // machines' states had already parted before it (a divergence the save did not make) is the
  // host's file sent instead.
  const std::string apart = "save slot=0 \xE2\x80\x94 the machines' states part at sim=";
  if (m[0]->has(apart) || m[1]->has(apart))
    EXPECT_NE(go.find("corvael: netplay guest save slot=0 \xE2\x80\x94 synced ("), std::string::npos) << tail(go);
  else
    EXPECT_NE(go.find("corvael: netplay guest save slot=0 \xE2\x80\x94 hashes match, skip transfer"), std::string::npos)
        << tail(go);
  EXPECT_EQ(contents(slot_file(*m[0], 0)), contents(slot_file(*m[1], 0)));
  EXPECT_FALSE(contents(slot_file(*m[1], 0)).empty());
  EXPECT_EQ(ho.find("not agreed after"), std::string::npos) << "the save's tick settles in time";
  EXPECT_EQ(go.find("not agreed after"), std::string::npos);
  const std::string head = "corvael: netplay load slot=0 \xE2\x80\x94 resuming at sim=";
  const std::string at = line_with(ho, head);
  ASSERT_FALSE(at.empty()) << tail(ho);
  EXPECT_EQ(at.substr(0, at.find(" (was")), line_with(go, head).substr(0, at.find(" (was")));
  size_t compared = 0;
  for (uint32_t sim = 0; sim <= ticks; sim += 64) {
    ASSERT_EQ(m[0]->trace.count(sim), m[1]->trace.count(sim)) << sim;
    if (!m[0]->trace.count(sim)) continue;
    ++compared;
    EXPECT_EQ(m[0]->trace[sim], m[1]->trace[sim]) << "sim " << sim;
  }
  EXPECT_GE(compared, 15u);
}

// The guest's game entry differs (its states are not this match's): the host's save reaches it
// and is refused, keeping its own file; the host's load is refused the same way and ends the
// guest's match with the load failure.
TEST(SaveLoadBarrier, AStateTheGuestCannotValidateIsRefusedAndARefusedLoadEndsTheMatch) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  const Env host = {{"PSX_NET_TEST_SAVE", "300:0"}, {"PSX_NET_TEST_LOAD", "500:0"}};
  auto m = start_pair(host, {}, "", {kDemoEntry, "0x80010010"});
  Instance& h = *m[0];
  Instance& g = *m[1];
  ASSERT_TRUE(wait_for(m, 180000, [&](Instance& x) { return &x != &g || x.status != -2; }))
      << tail(h.output) << tail(g.output);
  EXPECT_EQ(g.status, 0) << tail(g.output);
  EXPECT_TRUE(g.has("corvael: netplay state save from seat 0 refused \xE2\x80\x94 ")) << tail(g.output);
  EXPECT_TRUE(g.has("; local files kept")) << tail(g.output);
  EXPECT_TRUE(g.has("corvael: netplay state load from seat 0 refused \xE2\x80\x94 ")) << tail(g.output);
  EXPECT_TRUE(g.has("corvael: netplay ended (netplay_load_failed)")) << tail(g.output);
  EXPECT_TRUE(g.has("corvael: The match ended: a player could not load the shared save state.")) << tail(g.output);
  EXPECT_FALSE(g.has("applying after transfer"));
}
