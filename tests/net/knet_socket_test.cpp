// Sockets, clock, random bytes, host:port texts, resolution and the own-address list.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/knet_socket.h"
#include "net/knet_stun.h"

namespace {

TEST(KnetSocket, HostPortTexts) {
  struct Case {
    const char* text;
    int result;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"host:7777", 0, "host", 7777}, {":7777", 0, "0.0.0.0", 7777}, {"a:b:9", 0, "a:b", 9},
      {"h:0", 0, "h", 0},             {"h:65535", 0, "h", 65535},   {"h:", -1, "", 0},
      {"h:70000", -1, "", 0},         {"h:12x", -1, "", 0},         {"h:-1", -1, "", 0},
      {"h: 1", -1, "", 0},            {"nocolon", -1, "", 0},       {"h:99999999999999999999", -1, "", 0},
  };
  for (const Case& c : cases) {
    char host[32] = "unchanged";
    uint16_t port = 1;
    EXPECT_EQ(knet_parse_host_port(c.text, host, sizeof host, &port), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_STREQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
  uint16_t port = 0;
  EXPECT_EQ(knet_parse_host_port("only-port-wanted:80", nullptr, 0, &port), 0);
  EXPECT_EQ(port, 80);
  EXPECT_EQ(knet_parse_host_port("h:1", nullptr, 0, nullptr), -1);
  EXPECT_EQ(knet_parse_host_port(nullptr, nullptr, 0, &port), -1);
  // A host part as long as the buffer fails; one byte shorter fits with its terminator.
  char host[5];
  EXPECT_EQ(knet_parse_host_port("abcde:1", host, sizeof host, &port), -1);
  EXPECT_EQ(knet_parse_host_port("abcd:1", host, sizeof host, &port), 0);
  EXPECT_STREQ(host, "abcd");
}

TEST(KnetSocket, ResolveWithoutLookups) {
  sockaddr_in sa;
  for (const char* wildcard : {"", "0.0.0.0"}) {
    ASSERT_EQ(knet_resolve_ipv4(wildcard, 7777, &sa), 0);
    EXPECT_EQ(sa.sin_family, AF_INET);
    EXPECT_EQ(ntohs(sa.sin_port), 7777);
    EXPECT_EQ(sa.sin_addr.s_addr, htonl(INADDR_ANY));
  }
  ASSERT_EQ(knet_resolve_ipv4(nullptr, 1, &sa), 0);
  ASSERT_EQ(knet_resolve_ipv4("127.1.2.3", 9, &sa), 0);
  EXPECT_EQ(ntohl(sa.sin_addr.s_addr), 0x7F010203u);
  ASSERT_EQ(knet_resolve_ipv4("localhost", 9, &sa), 0);  // from the hosts file
  EXPECT_EQ(ntohl(sa.sin_addr.s_addr) >> 24, 127u);
  EXPECT_EQ(knet_resolve_ipv4("1.2.3.4", 9, nullptr), -1);
  EXPECT_EQ(knet_resolve_ipv4("no-such-host.invalid", 9, &sa), -1);
}

TEST(KnetSocket, LoopbackDatagramsAndClock) {
  int a = knet_udp_socket(), b = knet_udp_socket();
  ASSERT_TRUE(knet_socket_valid(a) && knet_socket_valid(b));
  ASSERT_EQ(knet_set_nonblocking(b), 0);
  sockaddr_in bind_to;
  ASSERT_EQ(knet_resolve_ipv4("127.0.0.1", 0, &bind_to), 0);
  ASSERT_EQ(knet_bind(b, &bind_to), 0);
  sockaddr_in b_addr{};
  socklen_t len = sizeof b_addr;
  ASSERT_EQ(getsockname(b, reinterpret_cast<sockaddr*>(&b_addr), &len), 0);

  char buf[64];
  int would_block = 7;
  EXPECT_EQ(knet_recvfrom(b, buf, sizeof buf, nullptr, &would_block), -1);
  EXPECT_EQ(would_block, 1);
  EXPECT_EQ(knet_wait_readable(b, 0), 0);

  EXPECT_EQ(knet_sendto(a, "ping", 4, &b_addr), 4);
  EXPECT_EQ(knet_sendto(a, "", 0, &b_addr), 0);
  EXPECT_EQ(knet_wait_readable(b, 2000), 1);
  sockaddr_in from{};
  EXPECT_EQ(knet_recvfrom(b, buf, sizeof buf, &from, &would_block), 4);
  EXPECT_EQ(would_block, 0);
  EXPECT_EQ(std::memcmp(buf, "ping", 4), 0);
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), 0x7F000001u);
  ASSERT_EQ(knet_wait_readable(b, 2000), 1);
  EXPECT_EQ(knet_recvfrom(b, buf, sizeof buf, nullptr, nullptr), 0);  // the empty datagram

  knet_socket_close(&a);
  knet_socket_close(&b);
  EXPECT_EQ(a, -1);
  knet_socket_close(&b);
  knet_socket_close(nullptr);
  EXPECT_EQ(knet_wait_readable(-1, 0), -1);
  EXPECT_EQ(knet_sendto(-1, "x", 1, &b_addr), -1);

  const uint64_t t0 = knet_now_ms();
  knet_sleep_us(2000);
  EXPECT_GE(knet_now_ms(), t0 + 2);
}

TEST(KnetSocket, RandomBytes) {
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_EQ(knet_random_bytes(a, sizeof a), 0);
  ASSERT_EQ(knet_random_bytes(b, sizeof b), 0);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(knet_random_bytes(nullptr, 0), 0);
  EXPECT_EQ(knet_random_bytes(nullptr, 4), -1);
}

KnetIfaceEntry entry(const char* ip, const char* name) {
  KnetIfaceEntry e{};
  in_addr a{};
  inet_pton(AF_INET, ip, &a);
  e.addr = ntohl(a.s_addr);
  std::snprintf(e.name, sizeof e.name, "%s", name);
  return e;
}

TEST(KnetSocket, AddressOrdering) {
  std::vector<KnetIfaceEntry> e = {
      entry("127.0.0.1", "lo"),     entry("169.254.3.3", "ll"),  entry("8.8.4.4", "pub"),
      entry("100.64.0.7", "cgn"),   entry("172.16.0.1", "b"),    entry("192.168.9.9", "wifi"),
      entry("0.1.2.3", "zero"),     entry("224.0.0.1", "mcast"), entry("172.16.0.1", "a"),
      entry("100.128.0.1", "other"), entry("172.32.0.1", "notpriv")};
  const size_t kept = knet_sort_local_addresses(e.data(), e.size(), entry("192.168.9.9", "").addr);
  const char* want[] = {"wifi", "a", "b", "cgn", "pub", "other", "notpriv", "ll", "lo"};
  ASSERT_EQ(kept, std::size(want));
  for (size_t i = 0; i < kept; ++i) EXPECT_STREQ(e[i].name, want[i]) << i;
  EXPECT_EQ(e[0].default_route, 1);
  EXPECT_EQ(e[3].klass, 1);
}

// Runs `script` inside a new network namespace and lists the addresses seen there, one
// "address name" line each, then the count for a capacity of 0. Skips without the privilege.
bool list_in_namespace(const char* script, std::vector<std::string>& lines, int& count0, std::string& why) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    FILE* out = fdopen(fds[1], "w");
    if (unshare(CLONE_NEWNET) != 0) {
      std::fprintf(out, "SKIP cannot create a network namespace (%s)\n", std::strerror(errno));
      std::fclose(out);
      _exit(0);
    }
    if (std::system(script) != 0) {
      std::fprintf(out, "SKIP cannot set up interfaces in the namespace (is ip from iproute2 there?)\n");
      std::fclose(out);
      _exit(0);
    }
    KnetLocalAddress list[8];
    const int n = knet_list_local_addresses(list, 8);
    for (int i = 0; i < n && i < 8; ++i) std::fprintf(out, "%s %s\n", list[i].address, list[i].name);
    std::fprintf(out, "COUNT0 %d\n", knet_list_local_addresses(nullptr, 0));
    std::fclose(out);
    _exit(0);
  }
  close(fds[1]);
  FILE* in = fdopen(fds[0], "r");
  char line[256];
  count0 = -2;
  while (std::fgets(line, sizeof line, in)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (s.rfind("SKIP ", 0) == 0) why = s.substr(5);
    else if (s.rfind("COUNT0 ", 0) == 0) count0 = std::atoi(s.c_str() + 7);
    else lines.push_back(s);
  }
  std::fclose(in);
  int status = 0;
  waitpid(pid, &status, 0);
  return true;
}

TEST(KnetSocket, OwnAddressesInANamespace) {
  std::vector<std::string> lines;
  int count0 = 0;
  std::string why;
  ASSERT_TRUE(list_in_namespace(
      // Dummy interfaces, or veth pairs (peers left down) where the kernel has no dummy type.
      "mk() { ip link add $1 type dummy 2>/dev/null || ip link add $1 type veth peer name $1p; } && "
      // zz0 comes before tun0 in the system's list but its name sorts after.
      "ip link set lo up && mk zz0 && mk eth0 && mk tun0 && mk down0 && "
      "ip addr add 10.8.0.2/24 dev zz0 && ip addr add 192.168.1.5/24 dev eth0 && "
      "ip addr add 10.8.0.2/24 dev tun0 && ip addr add 10.9.9.9/24 dev down0 && "
      "ip link set zz0 up && ip link set eth0 up && ip link set tun0 up && "
      "ip route add default dev eth0",
      lines, count0, why));
  if (!why.empty()) GTEST_SKIP() << why;
  // The default route's address first, then private before loopback; the interface that is down
  // is not listed, and of two interfaces with one address the name that sorts first is kept.
  const std::vector<std::string> want = {"192.168.1.5 eth0", "10.8.0.2 tun0", "127.0.0.1 lo"};
  EXPECT_EQ(lines, want);
  EXPECT_EQ(count0, 3);
}

// A STUN server's name that no resolver answers (a network whose name server is silent) costs a
// query no more than its own time-out: the query gives up on the name while the resolver still
// waits, and the next query takes the same look-up instead of asking again. In a child with a
// mount and network namespace of its own: its name server is a silent socket on its own loopback,
// whose resolver would wait 30 s for an answer.
TEST(KnetResolve, ANameNoResolverAnswersCostsAStunQueryItsTimeOutAtMost) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (a mount and network namespace of its own)";
  const std::string conf = testing::TempDir() + "corvael-resolv-" + std::to_string(getpid()) + ".conf";
  FILE* f = std::fopen(conf.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", f);
  std::fclose(f);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
        std::system("ip link set lo up") != 0)
      _exit(10);
    const int dns = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(11);
    const auto questions = [dns] {
      int n = 0;
      char buf[512];
      while (recv(dns, buf, sizeof buf, MSG_DONTWAIT) > 0) ++n;
      return n;
    };
    KnetStunConfig cfg;
    knet_stun_config_defaults(&cfg);
    cfg.server_host = "stun.corvael.test";
    cfg.server_port = 3478;
    cfg.timeout_ms = 300;
    uint32_t address = 0;
    uint16_t port = 0;
    if (knet_stun_query(&cfg, nullptr, &address, &port) != -2) _exit(1);
    if (questions() < 1) _exit(2);  // the name server was asked
    if (knet_stun_query(&cfg, nullptr, &address, &port) != -2) _exit(3);
    if (questions() != 0) _exit(4);  // the look-up under way was taken again, not a new one
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::remove(conf.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  // A machine root that may not make namespaces (a chroot, a container) lacks what this test needs.
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "no mount and network namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no namespace of its own, 1/3: the query did not give up on the name, "
                                       "2: no question asked, 4: a second look-up";
}

}  // namespace
