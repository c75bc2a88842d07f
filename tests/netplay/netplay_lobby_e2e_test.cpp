// Matches that start from a lobby: corvael-lobbyd on 127.0.0.1, two players meeting in a room over
// its WebSocket protocol (the test is their outside launcher: create, join, ready, PLAY), and two
// headless instances of the program that each take their seat from a launch record
// (TAMSEL_NETPLAY_LAUNCH) and play the demo with equal checksums. Launch records without a key,
// with another key on one side or without a local address are refused with their reason, and no
// refused instance ends with status 0. A proxy that records the guest's datagrams and sends them
// again after the guest was killed neither keeps the host's match alive nor gets one accepted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lobby/lobby_client.h"
#include "lobby/lobby_json.h"
#include "net/knet_socket.h"
#include "support/test_support.h"
#include "tests/host/own_mod.h"
#include "tests/netplay/netplay_instance.h"

#include "tests/netplay/lobby_room.h"

namespace {

using namespace netplay_lobby;
using namespace netplay_test;

class LobbyMatch : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef CORVAEL_SANITIZED
    GTEST_SKIP() << "needs the program at full speed";
#endif
    ASSERT_TRUE(server.start()) << "corvael-lobbyd did not come up";
    ports = free_ports(2);
    ASSERT_TRUE(meet(server, ports[0], ports[1], &host, &guest));
  }
  Lobbyd server;
  std::vector<uint16_t> ports;
  Seat host, guest;
};

TEST_F(LobbyMatch, TheLaunchCarriesTheKeyAndBothPlayTheDemoAlike) {
  // The server hands the seated players the host's key, the same on both sides.
  const std::string key = field_text(host.launch, "match_key");
  ASSERT_EQ(key.size(), 64u) << host.launch;
  EXPECT_EQ(field_text(guest.launch, "match_key"), key);

  auto h = start_on_record(host.record(server.url(), host.launch));
  auto g = start_on_record(guest.record(server.url(), guest.launch));
  const uint32_t ticks = 3008;
  ASSERT_TRUE(wait_until({h.get(), g.get()}, 480000,
                         [&](Instance& x) { return x.last_sim() >= ticks || x.status != -2; }))
      << tail(h->output) << tail(g->output);
  for (Instance* x : {h.get(), g.get()}) {
    ASSERT_EQ(x->status, -2) << tail(x->output);
    EXPECT_TRUE(x->has("netplay handoff: ")) << tail(x->output);
    EXPECT_EQ(x->output.find(key), std::string::npos) << "the key is never printed";
  }
  for (Instance* x : {h.get(), g.get()})
    EXPECT_TRUE(x->has("corvael: netplay session BIOS = the open-source BIOS (match only")) << tail(x->output);
  EXPECT_TRUE(h->has("psx_netplay: started transport=lan slot=0 ")) << tail(h->output);
  EXPECT_TRUE(g->has("psx_netplay: started transport=lan slot=1 ")) << tail(g->output);
  // The advertised ports on the wildcard address.
  EXPECT_TRUE(h->has("bind=0.0.0.0:" + std::to_string(ports[0]))) << tail(h->output);
  EXPECT_TRUE(g->has("bind=0.0.0.0:" + std::to_string(ports[1]))) << tail(g->output);
  size_t compared = 0;
  for (uint32_t sim = 0; sim <= ticks; sim += 64) {
    ASSERT_EQ(h->trace.count(sim), 1u) << sim;
    ASSERT_EQ(g->trace.count(sim), 1u) << sim;
    EXPECT_EQ(h->trace[sim], g->trace[sim]) << "sim " << sim;
    ++compared;
  }
  EXPECT_GE(compared, 47u);
  EXPECT_NE(h->trace[0], h->trace[ticks / 64 * 64]) << "the guest ran";

  g->stop();
  ASSERT_TRUE(wait_until({h.get()}, 30000, [](Instance& x) { return x.status != -2; })) << tail(h->output);
  EXPECT_EQ(h->status, 0);
  EXPECT_TRUE(h->has("corvael: netplay ended (netplay_peer_disconnect)")) << tail(h->output);
}

// A guest with a mod of its own on (one that recolours the picture) takes its seat in a vanilla
// room from a launch record: the match switches the mod off for its length, both draw the same
// picture, and the player's own selection is kept as it was.
TEST_F(LobbyMatch, AGuestsOwnModIsOffInAVanillaMatchTakenFromALaunchRecord) {
  std::string own;
  auto h = start_on_record(host.record(server.url(), host.launch));
  auto g = start_on_record(guest.record(server.url(), guest.launch), "", {}, 2,
                           [&](const std::string& dir) { own = own_mod::select_demo_colours(dir); });
  ASSERT_NE(own.find("demo-colours"), std::string::npos) << own;
  const uint32_t ticks = 1024;
  ASSERT_TRUE(wait_until({h.get(), g.get()}, 480000,
                         [&](Instance& x) { return x.last_sim() >= ticks || x.status != -2; }))
      << tail(h->output) << tail(g->output);
  for (Instance* x : {h.get(), g.get()}) ASSERT_EQ(x->status, -2) << tail(x->output);
  EXPECT_TRUE(g->has("netplay handoff: ")) << tail(g->output);
  EXPECT_TRUE(g->has("corvael: mods cleared for netplay (vanilla session)")) << tail(g->output);
  EXPECT_FALSE(g->has("corvael: applied mod plan")) << tail(g->output);
  for (uint32_t sim = 0; sim <= ticks; sim += 64) {
    ASSERT_EQ(h->trace.count(sim), 1u) << sim;
    ASSERT_EQ(g->trace.count(sim), 1u) << sim;
    EXPECT_EQ(h->trace[sim], g->trace[sim]) << "sim " << sim;
  }
  g->stop();
  h->stop();
  EXPECT_EQ(corvael_test::read_text(g->dir.file("mods/state.toml")), own);
}

// A start that asks the host to relay the match, settled outside the launcher's waiting room:
// there are no ICE links to take over, so the host relays over its own socket; the guest dials
// it and the two play alike.
TEST(LobbyHostRelay, WithoutTheWaitingRoomsLinksTheHostRelaysOverItsOwnSocket) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  Lobbyd server;
  ASSERT_TRUE(server.start()) << "corvael-lobbyd did not come up";
  const std::vector<uint16_t> ports = free_ports(2);
  Seat host, guest;
  ASSERT_TRUE(meet(server, ports[0], ports[1], &host, &guest, true));
  ASSERT_NE(host.launch.find("\"transport\":\"host\""), std::string::npos) << host.launch;
  EXPECT_EQ(host.launch.find("\"relay_via\":\"ice\""), std::string::npos) << host.launch;
  auto h = start_on_record(host.record(server.url(), host.launch));
  auto g = start_on_record(guest.record(server.url(), guest.launch));
  const uint32_t ticks = 1024;
  ASSERT_TRUE(wait_until({h.get(), g.get()}, 480000,
                         [&](Instance& x) { return x.last_sim() >= ticks || x.status != -2; }))
      << tail(h->output) << tail(g->output);
  for (Instance* x : {h.get(), g.get()}) {
    ASSERT_EQ(x->status, -2) << tail(x->output);
    EXPECT_TRUE(x->has("psx_netplay: host relay - LAN transport")) << tail(x->output);
  }
  for (uint32_t sim = 0; sim <= ticks; sim += 64) {
    ASSERT_EQ(h->trace.count(sim), 1u) << sim;
    ASSERT_EQ(g->trace.count(sim), 1u) << sim;
    EXPECT_EQ(h->trace[sim], g->trace[sim]) << "sim " << sim;
  }
}

// A guest that cannot reach the host (its launch names a port nobody binds): while the link limit
// runs both say whom they are connecting to, then both end with the link stall, the guest naming
// the address it tried; neither aborts.
TEST(LobbyHostRelay, AGuestThatCannotReachTheHostEndsNamingTheAddressTried) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  Lobbyd server;
  ASSERT_TRUE(server.start()) << "corvael-lobbyd did not come up";
  const std::vector<uint16_t> ports = free_ports(3);
  Seat host, guest;
  ASSERT_TRUE(meet(server, ports[0], ports[1], &host, &guest, true));
  const std::string reached = field_text(guest.launch, "host_endpoint");
  ASSERT_FALSE(reached.empty()) << guest.launch;
  const std::string nowhere = "127.0.0.1:" + std::to_string(ports[2]);
  auto h = start_on_record(host.record(server.url(), host.launch));
  auto g = start_on_record(guest.record(server.url(), replace_once(guest.launch, reached, nowhere)));
  ASSERT_TRUE(wait_until({h.get(), g.get()}, 180000, [](Instance& x) { return x.status != -2; }))
      << tail(h->output) << tail(g->output);
  for (Instance* x : {h.get(), g.get()}) {
    EXPECT_EQ(x->status, 0) << tail(x->output);
    EXPECT_TRUE(x->has("corvael: netplay connecting to ")) << tail(x->output);
    EXPECT_TRUE(x->has("corvael: netplay ended (netplay_link_stall)")) << tail(x->output);
  }
  EXPECT_TRUE(g->has("corvael: netplay connecting to " + nowhere + " (Escape cancels)")) << tail(g->output);
  EXPECT_TRUE(g->has("Address tried: " + nowhere + ".")) << tail(g->output);
}

// Launch records that cannot make a match: each instance ends with its reason and status 1.
TEST_F(LobbyMatch, RecordsWithoutAKeyOrABindAreRefusedWithTheirReason) {
  const std::string key = field_text(host.launch, "match_key");
  ASSERT_EQ(key.size(), 64u);
  const std::string keyless = replace_once(host.launch, ",\"match_key\":\"" + key + "\"", "");
  ASSERT_EQ(keyless.find("match_key"), std::string::npos);
  // A host endpoint without a port: nothing to listen on.
  const std::string host_ep = "127.0.0.1:" + std::to_string(ports[0]);
  const std::string portless = replace_once(host.launch, "\"host_endpoint\":\"" + host_ep + "\"",
                                            "\"host_endpoint\":\"127.0.0.1\"");
  ASSERT_NE(portless, host.launch);
  // A room settled on a retail BIOS this machine has no dump of.
  const std::string retail = replace_once(host.launch, "\"session_bios\":\"openbios\",\"session_bios_crc\":\"\"",
                                          "\"session_bios\":\"scph1001\",\"session_bios_crc\":\"0badf00d\"");
  ASSERT_NE(retail, host.launch) << host.launch;
  struct Case {
    const char* name;
    std::string launch;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"no key", keyless,
       {"netplay handoff: the launch from the lobby at " + server.url() + " (room ", "carries no match key"}},
      {"no bind", portless, {"corvael: netplay refused — empty bind", "from the lobby at " + server.url()}},
      {"no such BIOS", retail,
       {"corvael: session BIOS scph1001 (crc 0badf00d) required but no validated dump found — aborting launch"}},
  };
  std::vector<std::unique_ptr<Instance>> runs;
  for (const Case& c : cases) runs.push_back(start_on_record(host.record(server.url(), c.launch)));
  std::vector<Instance*> all;
  for (auto& r : runs) all.push_back(r.get());
  ASSERT_TRUE(wait_until(all, 120000, [](Instance& x) { return x.status != -2; }));
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(runs[i]->status, 1) << tail(runs[i]->output);
    for (const std::string& s : cases[i].says) EXPECT_TRUE(runs[i]->has(s)) << s << "\n" << tail(runs[i]->output);
    EXPECT_FALSE(runs[i]->has("psx_netplay: started")) << tail(runs[i]->output);
  }
}

// The guest was handed another key: neither side accepts the other's datagrams, and both end
// with the key mismatch instead of waiting for a link that never comes.
TEST_F(LobbyMatch, AnotherKeyOnOneSideEndsBothWithTheKeyMismatch) {
  const std::string key = field_text(guest.launch, "match_key");
  ASSERT_EQ(key.size(), 64u);
  auto h = start_on_record(host.record(server.url(), host.launch));
  auto g = start_on_record(guest.record(server.url(), replace_once(guest.launch, key, random_key_hex())));
  ASSERT_TRUE(wait_until({h.get(), g.get()}, 120000, [](Instance& x) { return x.status != -2; }))
      << tail(h->output) << tail(g->output);
  for (Instance* x : {h.get(), g.get()}) {
    EXPECT_EQ(x->status, 0) << tail(x->output);
    EXPECT_TRUE(x->has("did not verify under this match's key")) << tail(x->output);
    EXPECT_TRUE(x->has("corvael: netplay ended (netplay_key_mismatch)")) << tail(x->output);
    EXPECT_TRUE(x->has("corvael: netplay datagrams accepted=0 ")) << tail(x->output);
  }
}

// ---- replayed datagrams --------------------------------------------------------------------

// A UDP proxy between the two machines: the guest dials the proxy, which passes its datagrams on
// to the host's port (recording them) and the host's answers back.
struct Proxy {
  int to_host = -1, to_guest = -1;  // talks with the host, and with the guest (which dials it)
  uint16_t guest_side = 0;
  sockaddr_in host{}, guest{};
  bool host_known = false, guest_known = false;
  std::vector<std::string> recorded;

  explicit Proxy(uint16_t host_port) {
    host.sin_family = AF_INET;
    host.sin_port = htons(host_port);
    inet_pton(AF_INET, "127.0.0.1", &host.sin_addr);
    host_known = true;
    uint16_t host_side = 0;
    to_host = corvael_test::bind_loopback(SOCK_DGRAM, &host_side);
    to_guest = corvael_test::bind_loopback(SOCK_DGRAM, &guest_side);
    fcntl(to_host, F_SETFL, O_NONBLOCK);
    fcntl(to_guest, F_SETFL, O_NONBLOCK);
  }
  ~Proxy() {
    close(to_host);
    close(to_guest);
  }
  void step(bool record) {
    char b[2048];
    for (int i = 0; i < 256; ++i) {
      sockaddr_in src{};
      socklen_t sl = sizeof src;
      const ssize_t n = recvfrom(to_host, b, sizeof b, 0, (sockaddr*)&src, &sl);
      if (n <= 0) break;
      host = src;
      host_known = true;
      if (guest_known) sendto(to_guest, b, size_t(n), 0, (sockaddr*)&guest, sizeof guest);
    }
    for (int i = 0; i < 256; ++i) {
      sockaddr_in src{};
      socklen_t sl = sizeof src;
      const ssize_t n = recvfrom(to_guest, b, sizeof b, 0, (sockaddr*)&src, &sl);
      if (n <= 0) break;
      guest = src;
      guest_known = true;
      if (record && recorded.size() < 4000) recorded.emplace_back(b, size_t(n));
      if (host_known) sendto(to_host, b, size_t(n), 0, (sockaddr*)&host, sizeof host);
    }
  }
  // Sends `count` recorded datagrams again, in order, to the host.
  void replay(size_t* next, int count) {
    for (int i = 0; i < count && !recorded.empty(); ++i, ++*next) {
      const std::string& d = recorded[*next % recorded.size()];
      sendto(to_host, d.data(), d.size(), 0, (sockaddr*)&host, sizeof host);
    }
  }
};

// `peer` 0: no PSX_NET_PEER (the host listens and learns its guest from its first datagrams).
Env direct_env(int slot, uint16_t bind, uint16_t peer) {
  Env e = {{"PSX_NETPLAY", "1"},
          {"PSX_NET_SLOT", std::to_string(slot)},
          {"PSX_NET_SLOTS", "2"},
          {"PSX_NET_BIND", addr(bind)},
          {"PSX_NET_SECRET", "replay-test-passphrase"},
          {"PSX_NET_TEST_TRACE", "1"},
          {"PSX_NET_TEST_PADS", "7"},
          {"SDL_AUDIO_DRIVER", "dummy"},
          {"LSAN_OPTIONS", "detect_leaks=0"}};
  if (peer) e.push_back({"PSX_NET_PEER", addr(peer)});
  return e;
}

// The two-player host without a peer address listens; the guest dials it through the proxy.
TEST(ReplayedDatagrams, AKilledGuestsRecordedDatagramsKeepNoMatchAlive) {
#ifdef CORVAEL_SANITIZED
  GTEST_SKIP() << "needs the program at full speed";
#endif
  const std::vector<uint16_t> ports = free_ports(2);
  Proxy proxy(ports[0]);
  Instance h, g;
  h.start(direct_env(0, ports[0], 0), true);
  g.start(direct_env(1, ports[1], proxy.guest_side), true);
  // Play through the proxy, recording the guest's last datagrams (a window's worth and more).
  const uint64_t t0 = now_ms();
  while (now_ms() - t0 < 240000 && (h.last_sim() < 320 || g.last_sim() < 320) && h.status == -2 && g.status == -2) {
    proxy.step(h.last_sim() >= 192);
    h.read_some();
    g.read_some();
    usleep(1000);
  }
  ASSERT_GE(h.last_sim(), 320u) << tail(h.output) << tail(g.output);
  EXPECT_TRUE(h.has(" peer= session=")) << "the host listened:\n" << tail(h.output);
  ASSERT_GT(proxy.recorded.size(), 100u);
  g.stop();
  // The guest is gone; its recorded datagrams keep arriving at the host from the guest's address.
  size_t next = 0;
  const uint64_t t1 = now_ms();
  while (h.status == -2 && now_ms() - t1 < 60000) {
    proxy.step(false);
    proxy.replay(&next, 4);
    h.read_some();
    usleep(2000);
  }
  h.read_some();
  ASSERT_NE(h.status, -2) << "the replayed datagrams kept the match alive:\n" << tail(h.output);
  EXPECT_EQ(h.status, 0) << tail(h.output);
  EXPECT_TRUE(h.has("corvael: netplay ended (netplay_peer_disconnect)")) << tail(h.output);
  const size_t at = h.output.find("corvael: netplay datagrams accepted=");
  ASSERT_NE(at, std::string::npos) << tail(h.output);
  const std::string counts = h.output.substr(at);
  unsigned accepted = 0, forged = 0, replayed = 0;
  ASSERT_EQ(std::sscanf(counts.c_str(), "corvael: netplay datagrams accepted=%u refused_tag=%u refused_replayed=%u",
                        &accepted, &forged, &replayed),
            3)
      << counts;
  EXPECT_GT(replayed, 100u) << "the replays were dropped and counted";
  EXPECT_GE(next, size_t(replayed));
}

}  // namespace
