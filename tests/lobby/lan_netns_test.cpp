// The LAN lobby across machines, each machine a network namespace of the test's own: A hosts,
// B browses by broadcast and joins over a veth pair (10.77.0.1/24 and 10.77.0.2/24, default routes
// over the veth), C sits on a second pair (10.77.1.0/24) and tries to speak for B. Every instance
// runs on a thread that entered its namespace, so nothing leaves the test's namespaces.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "net/knet_chat.h"
#include "tests/lobby/lan_peer.h"

namespace {

using lan_test::Peer;

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class Namespaces {
 public:
  Namespaces() {
    const std::string p = "cvlan" + std::to_string(getpid());
    a = p + "a";
    b = p + "b";
    c = p + "c";
    ok = sh("ip netns add " + a) && sh("ip netns add " + b) && sh("ip netns add " + c) &&
         sh("ip link add " + p + "va netns " + a + " type veth peer name " + p + "vb netns " + b) &&
         sh("ip link add " + p + "ca netns " + a + " type veth peer name " + p + "cc netns " + c);
    for (const auto& [ns, dev, addr] : {std::tuple{a, p + "va", "10.77.0.1/24"}, std::tuple{b, p + "vb", "10.77.0.2/24"},
                                        std::tuple{a, p + "ca", "10.77.1.1/24"}, std::tuple{c, p + "cc", "10.77.1.2/24"}}) {
      ok = ok && sh("ip -n " + ns + " addr add " + addr + " dev " + dev) && sh("ip -n " + ns + " link set " + dev + " up") &&
           sh("ip -n " + ns + " link set lo up");
    }
    ok = ok && sh("ip -n " + a + " route add default dev " + p + "va") &&
         sh("ip -n " + b + " route add default dev " + p + "vb") &&
         sh("ip -n " + c + " route add default dev " + p + "cc");
  }
  ~Namespaces() {
    for (const std::string& n : {a, b, c}) sh("ip netns del " + n);
  }
  bool ok = false;
  std::string a, b, c;
};

bool ring_has(const char* text) {
  for (int k = 0; k < lan_chat_count(); ++k) {
    LanChatLine l;
    if (lan_chat_line(k, &l, nullptr) && std::string(l.text) == text) return true;
  }
  return false;
}

TEST(LanNamespaces, BrowseJoinChatAndStart) {
  Namespaces ns;
  if (!ns.ok) GTEST_SKIP() << "cannot create network namespaces here (needs CAP_NET_ADMIN and ip netns)";
  knet_chat_load_words("frobnik\n");
  const std::string dir_a = lan_test::temp_dir(), dir_b = lan_test::temp_dir(), dir_c = lan_test::temp_dir();
  {
    Peer host(dir_a, "Hana", ns.a);
    Peer guest(dir_b, "Gus", ns.b);
    Peer other(dir_c, "Cy", ns.c);
    ASSERT_TRUE(host.namespace_ok() && guest.namespace_ok() && other.namespace_ok());

    // Online create on C: 7777 and 7778 are busy, 7779 is used.
    const std::string online = other.get<std::string>([] {
      int busy[2];
      for (int i = 0; i < 2; ++i) {
        busy[i] = knet_udp_socket();
        sockaddr_in any = lan_test::address("0.0.0.0", 7777 + i);
        knet_bind(busy[i], &any);
      }
      char ep[96] = "";
      lan_lobby_create(nullptr, "Net", ep, "", nullptr, 0, 2);
      for (int& fd : busy) knet_socket_close(&fd);
      return std::string(ep);
    });
    EXPECT_EQ(online, "0.0.0.0:7779");

    ASSERT_EQ(host.get<int>([] {
      char ep[96] = "";
      return lan_lobby_create(nullptr, "Den", ep, "pw", nullptr, 1, 2);
    }),
              0);
    // B hears A's lobby under A's own address.
    guest.run([] { lan_refresh_list(); });
    ASSERT_TRUE(guest.wait_for([] {
      lan_browse_poll();
      for (int i = 0; i < lan_browse_count(); ++i)
        if (std::string(lan_browse_entry(i)->endpoint) == "10.77.0.1:7777" && lan_browse_entry(i)->has_password)
          return true;
      if (lan_browse_count() == 0 && lan().browse_fd < 0) lan_lobby_browse(300);
      return false;
    }));
    EXPECT_EQ(guest.get<int>([] { return lan_lobby_join(nullptr, "lan:10.77.0.1:7777", "bad", nullptr); }), -2);
    ASSERT_EQ(guest.get<int>([] { return lan_lobby_join(nullptr, "lan:10.77.0.1:7777", "pw", nullptr); }), 0);

    // Chat both ways; a listed word arrives masked.
    ASSERT_EQ(guest.get<int>([] { return lan_lobby_send_chat(nullptr, "hello frobnik"); }), 0);
    EXPECT_TRUE(host.wait_for([] { return ring_has("hello *******"); }));
    EXPECT_TRUE(guest.wait_for([] { return ring_has("hello *******"); }));
    ASSERT_EQ(host.get<int>([] { return lan_lobby_send_chat(nullptr, "welcome"); }), 0);
    EXPECT_TRUE(guest.wait_for([] { return ring_has("welcome"); }));

    // C sends a JOIN with B's id: no seat, no answer.
    const std::string id_b = guest.get<std::string>([] { return std::string(lan_player_id()); });
    const std::string answer = other.get<std::string>([&] {
      int fd = knet_udp_socket();
      knet_set_nonblocking(fd);
      const sockaddr_in to = lan_test::address("10.77.1.1", 7777);
      const std::string join = "QUIB3 JOIN\n" + id_b + "\nCy\npw\nopenbios\n1\n0\n0\n0\n\n";
      std::string got;
      for (int i = 0; i < 3; ++i) knet_sendto(fd, join.data(), join.size(), &to);
      // The host handles its datagrams in order: what came before the PONG of a later PING is
      // its whole answer to the JOINs (a PING left unanswered by the rate limit is sent again).
      const uint64_t end = knet_now_ms() + 20000;
      bool pong = false;
      while (!pong && knet_now_ms() < end) {
        knet_sendto(fd, "QUIB1 PING\n", 11, &to);
        const uint64_t again = knet_now_ms() + 1500;
        while (!pong && knet_now_ms() < again) {
          char buf[4096];
          sockaddr_in from{};
          int wb = 0;
          const int n = knet_recvfrom(fd, buf, sizeof buf, &from, &wb);
          if (n < 0) knet_sleep_us(2000);
          else if (std::string(buf, (size_t)n).rfind("QUIB1 PONG", 0) == 0) pong = true;
          else got.append(buf, (size_t)n);
        }
      }
      knet_socket_close(&fd);
      return pong ? got : "no PONG from the host within 20 s";
    });
    EXPECT_EQ(answer, "");
    EXPECT_EQ(host.get<uint32_t>([] { return ntohl(lan().seat_ep[1].addr.sin_addr.s_addr); }), 0x0a4d0002u);

    // A BIOS conflict refuses the start.
    host.run([] { lan_test::t_bios->offer = BiosOffer{1, 0, 1, 0, 0x37157331, 0}; });
    guest.run([] { lan_test::t_bios->offer = BiosOffer{1, 0, 1, 0, 0xff3eeb8c, 0}; });
    // A keep-alive JOIN of the guest carries its new offer to the host.
    ASSERT_TRUE(host.wait_for([] { return lan_seat_bios(1).valid && lan_seat_bios(1).retail_crc == 0xff3eeb8cu; }))
        << "waited for the guest's retail-only offer at the host";
    testing::internal::CaptureStdout();
    const int refused = host.get<int>([] { return lan_lobby_start(nullptr, nullptr); });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(refused, -1);
    EXPECT_NE(out.find("corvael: LAN start refused: "), std::string::npos) << out;

    // With the open BIOS on both sides it starts, and B's record follows.
    host.run([] { lan_test::t_bios->offer = BiosOffer{1, 1, 0, 1, 0, 0}; });
    guest.run([] { lan_test::t_bios->offer = BiosOffer{1, 1, 0, 1, 0, 0}; });
    ASSERT_TRUE(host.wait_for([] { return lan_seat_bios(1).valid && lan_seat_bios(1).can_openbios; }))
        << "waited for the guest's open-BIOS offer at the host";
    testing::internal::CaptureStdout();
    const int started = host.get<int>([] { return lan_lobby_start(nullptr, nullptr); });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(guest.wait_for([] { return lan_live_record().started; }));

    // A seat table without B ends B's membership.
    host.set_looping(false);
    host.run([] { lan_send_to(lan().seat_ep[1].addr, "QUIB3 UPDATE\n2\n0\n1\n2\nhid\nHana\nnot-b\nX\n"); });
    EXPECT_TRUE(guest.wait_for([] { return !lan_is_guest(); }));
    host.set_looping(true);
    host.run([] { lan_lobby_leave(nullptr); });
  }
  std::error_code ec;
  for (const std::string& d : {dir_a, dir_b, dir_c}) std::filesystem::remove_all(d, ec);
}

}  // namespace
