// The lobby list's round-trip probe: candidate order, a ping answered on loopback, and the
// bounds of one probe start inside a network namespace of the test's own (a veth pair with
// 192.168.1.5 on one end, nothing behind it), so no ping leaves the machine.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "net/knet_beacon.h"
#include "tests/lobby/lobby_fixture.h"
#include "tests/lobby/netns.h"

namespace {

LobbyListEntry entry(const char* host, std::vector<const char*> lan) {
  LobbyListEntry e{};
  std::snprintf(e.host_endpoint, sizeof e.host_endpoint, "%s", host);
  for (const char* l : lan) std::snprintf(e.lan_endpoints[e.lan_count++], 64, "%s", l);
  return e;
}

TEST(ListProbe, CandidatesPreferTheOwnSubnet) {
  char out[5][64];
  const char* own[] = {"192.168.1.5"};
  LobbyListEntry e = entry("203.0.113.9:7000", {});
  ASSERT_EQ(lobby_list_candidates(&e, nullptr, own, 1, out), 1);
  EXPECT_STREQ(out[0], "203.0.113.9:7000");
  e = entry("203.0.113.9:7000", {"10.0.0.3:7777", "8.8.8.8:1", "192.168.1.20:7777", "192.168.1.20:7777"});
  ASSERT_EQ(lobby_list_candidates(&e, "192.168.9.9:7777", own, 1, out), 4);
  EXPECT_STREQ(out[0], "192.168.9.9:7777");   // what a beacon says comes first
  EXPECT_STREQ(out[1], "192.168.1.20:7777");  // then this machine's subnet, once
  EXPECT_STREQ(out[2], "10.0.0.3:7777");
  EXPECT_STREQ(out[3], "203.0.113.9:7000");
  ASSERT_EQ(lobby_list_candidates(&e, nullptr, nullptr, 0, out), 3);
  EXPECT_STREQ(out[0], "10.0.0.3:7777");
}

class ListProbeLoopback : public lobby_test::LobbyFixture {};

TEST_F(ListProbeLoopback, AnswerSetsTheTimeOnce) {
  KnetUdpSocket* responder = nullptr;
  uint16_t port = 0;
  const int probe_fd = corvael_test::bind_loopback(SOCK_DGRAM, &port);
  ASSERT_GE(probe_fd, 0);
  close(probe_fd);
  ASSERT_EQ(knet_udp_open(&responder, ("127.0.0.1:" + std::to_string(port)).c_str()), 0);
  lobby_dispatch(("{\"op\":\"lobby_list\",\"lobbies\":[{\"lobby_id\":\"a\",\"host_endpoint\":\"127.0.0.1:" +
                  std::to_string(port) + "\"},{\"lobby_id\":\"b\"}]}")
                     .c_str());
  ASSERT_TRUE(lobby_list_probe_running());
  EXPECT_EQ(lobby_list_probe_rows(), 1);
  const uint64_t until = knet_now_ms() + 2000;
  while (lobby_list_probe_running() && knet_now_ms() < until) {
    uint32_t rtt;
    uint64_t token;
    knet_direct_join_probe(responder, &rtt, &token);
    lobby_pump();
    knet_sleep_us(1000);
  }
  LobbyListEntry e{};
  lobby_list_entry(0, &e);
  EXPECT_GE(e.rtt_ms, 0);
  EXPECT_FALSE(lobby_list_probe_running());
  // The same list again keeps the time without a new ping; a refresh pings again.
  const int measured = e.rtt_ms;
  lobby_dispatch(("{\"op\":\"lobby_list\",\"lobbies\":[{\"lobby_id\":\"a\",\"host_endpoint\":\"127.0.0.1:" +
                  std::to_string(port) + "\"}]}")
                     .c_str());
  lobby_list_entry(0, &e);
  EXPECT_EQ(e.rtt_ms, measured);
  EXPECT_FALSE(lobby_list_probe_running());
  lobby_refresh_list();
  lobby_dispatch(("{\"op\":\"lobby_list\",\"lobbies\":[{\"lobby_id\":\"a\",\"host_endpoint\":\"127.0.0.1:" +
                  std::to_string(port) + "\"}]}")
                     .c_str());
  lobby_list_entry(0, &e);
  EXPECT_EQ(e.rtt_ms, -1);
  EXPECT_TRUE(lobby_list_probe_running());
  knet_udp_close(&responder);
}

// The server sends a fresh list while the rows' pings are out (a room opened above the timed
// one): the answer lands on the row it was sent for, and the new row is timed after the probe.
TEST_F(ListProbeLoopback, AListThatComesDuringTheProbeKeepsEachTimeOnItsRow) {
  KnetUdpSocket* timed = nullptr;
  KnetUdpSocket* opened = nullptr;
  std::string at[2];
  for (int i = 0; i < 2; ++i) {
    uint16_t port = 0;
    const int fd = corvael_test::bind_loopback(SOCK_DGRAM, &port);
    ASSERT_GE(fd, 0);
    close(fd);
    at[i] = "127.0.0.1:" + std::to_string(port);
  }
  ASSERT_EQ(knet_udp_open(&timed, at[0].c_str()), 0);
  ASSERT_EQ(knet_udp_open(&opened, at[1].c_str()), 0);
  const auto row = [](const char* id, const std::string& e) {
    return "{\"lobby_id\":\"" + std::string(id) + "\",\"host_endpoint\":\"" + e + "\"}";
  };
  lobby_dispatch(("{\"op\":\"lobby_list\",\"lobbies\":[" + row("a", at[0]) + "]}").c_str());
  ASSERT_TRUE(lobby_list_probe_running());
  // "a" is not answered yet; the new list puts "b" first.
  lobby_dispatch(("{\"op\":\"lobby_list\",\"lobbies\":[" + row("b", at[1]) + "," + row("a", at[0]) + "]}").c_str());
  ASSERT_EQ(lobby_list_count(), 2);
  LobbyListEntry a{}, b{};
  const uint64_t until = knet_now_ms() + 10000;
  for (; knet_now_ms() < until; knet_sleep_us(1000)) {
    uint32_t rtt;
    uint64_t token;
    knet_direct_join_probe(timed, &rtt, &token);
    knet_direct_join_probe(opened, &rtt, &token);
    lobby_pump();
    lobby_list_entry(0, &b);
    lobby_list_entry(1, &a);
    if (a.rtt_ms >= 0 && b.rtt_ms >= 0) break;
  }
  EXPECT_STREQ(a.lobby_id, "a");
  EXPECT_GE(a.rtt_ms, 0) << "the answer belongs to the row it was sent for";
  EXPECT_GE(b.rtt_ms, 0) << "the row that came during the probe is timed too";
  knet_udp_close(&timed);
  knet_udp_close(&opened);
}

// A player who takes a seat stops timing the list's rows: the probe running when it joins ends,
// and a list that comes while it sits in the room (the server's own, or an answer asked for
// before) pings nobody. Its pings would reach the room's host, which times the room's members.
TEST_F(ListProbeLoopback, NoRowIsTimedFromInsideARoom) {
  const std::string list = "{\"op\":\"lobby_list\",\"lobbies\":[{\"lobby_id\":\"a\",\"host_endpoint\":\"127.0.0.1:9\"}]}";
  lobby_dispatch(list.c_str());
  ASSERT_TRUE(lobby_list_probe_running());
  lobby_dispatch("{\"op\":\"joined\",\"lobby_id\":\"a\",\"host_endpoint\":\"127.0.0.1:9\"}");
  EXPECT_FALSE(lobby_list_probe_running()) << "joining ends the probe";
  EXPECT_EQ(lobby_side().list_sock, nullptr);
  lobby_dispatch(list.c_str());
  EXPECT_FALSE(lobby_list_probe_running()) << "a list in the room";
  EXPECT_EQ(lobby_list_count(), 1) << "the list itself is kept";
}

void probe_bounds(FILE* out) {
  if (std::system("ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 192.168.1.5/16 dev v0 "
                  "&& ip link set v0 up && ip link set v1 up && ip route add default dev v0") != 0)
    return (void)std::fprintf(out, "SKIP cannot set up the namespace's interfaces\n");
  lobby_client_reset_all();
  std::string list = "{\"op\":\"lobby_list\",\"lobbies\":[";
  for (int i = 0; i < 40; ++i) {
    const std::string p = std::to_string(7000 + i);
    list += std::string(i ? "," : "") + "{\"lobby_id\":\"l" + std::to_string(i) + "\",\"host_endpoint\":\"203.0.113.9:" +
            p + "\",\"lan_endpoints\":[\"10.0.0.1:" + p + "\",\"192.168.1.20:" + p + "\",\"172.16.0.3:" + p +
            "\",\"10.0.0.4:" + p + "\"]}";
  }
  lobby_dispatch((list + "]}").c_str());
  const LobbySide& s = lobby_side();
  char first[32];
  in_addr a{s.rows[0].addr};
  inet_ntop(AF_INET, &a, first, sizeof first);
  std::fprintf(out, "listed %d rows %d first %s:%d last-lobby %d\n", lobby_list_count(), s.row_count, first,
               ntohs(s.rows[0].port), s.row_count ? s.rows[s.row_count - 1].lobby : -1);
  lobby_client_reset_all();
  lobby_dispatch("{\"op\":\"lobby_list\",\"lobbies\":[{\"lobby_id\":\"p\",\"host_endpoint\":\"203.0.113.9:7000\"}]}");
  std::fprintf(out, "public-only rows %d\n", s.row_count);
  lobby_client_reset_all();
}

TEST(ListProbe, OneStartSendsAtMost160PingsNearestFirst) {
  const std::string r = lobby_test::run_in_namespace(probe_bounds);
  if (r.rfind("SKIP ", 0) == 0) GTEST_SKIP() << r;
  EXPECT_NE(r.find("listed 32 rows 160 first 192.168.1.20:7000 last-lobby 31\n"), std::string::npos) << r;
  EXPECT_NE(r.find("public-only rows 1\n"), std::string::npos) << r;
}

}  // namespace
