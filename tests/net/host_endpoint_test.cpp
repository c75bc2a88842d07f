// The host endpoint driver on loopback: the host advertises what its discovery found, the guest
// probes the host's game port and reports the path. The ops are taken by a recording callback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "net/knet_host_endpoint.h"
#include "net/knet_socket.h"
#include "stun_server.h"

namespace {

struct Ops {
  std::vector<std::string> sent;
  int refuse = 0;  // refuse this many before accepting
  static int take(const char* op, void* user) {
    auto* self = static_cast<Ops*>(user);
    if (self->refuse > 0) {
      --self->refuse;
      return -1;
    }
    self->sent.emplace_back(op);
    return 0;
  }
};

KnetHostEndpointConfig config(Ops* ops, int host, uint16_t port, const char* target = nullptr) {
  KnetHostEndpointConfig c;
  c.enabled = 1;
  c.host = host;
  c.port = port;
  c.probe_target = target;
  c.stun_server = "127.0.0.1:9";
  c.send_op = &Ops::take;
  c.user = ops;
  return c;
}

TEST(KnetHostEndpoint, HostAdvertisesEachNewEndpointOnce) {
  setenv("KNET_HOST_RELAY_ENDPOINT", "203.0.113.9:7777", 1);
  Ops ops;
  ops.refuse = 1;
  KnetHostEndpoint* h = knet_host_endpoint_new();
  const KnetHostEndpointConfig c = config(&ops, 1, free_udp_port());
  knet_host_endpoint_step(h, &c);
  EXPECT_TRUE(ops.sent.empty()) << "refused";
  for (int i = 0; i < 3; ++i) knet_host_endpoint_step(h, &c);
  EXPECT_EQ(ops.sent, std::vector<std::string>{"{\"op\":\"set_host_endpoint\",\"host_endpoint\":\"203.0.113.9:7777\"}"});
  KnetHostEndpointStatus st;
  knet_host_endpoint_status(h, &st);
  EXPECT_EQ(st.mode, 1);
  EXPECT_STREQ(st.discovery.method, "env");
  EXPECT_STREQ(st.advertised, "203.0.113.9:7777");

  knet_host_endpoint_reset(h);
  knet_host_endpoint_status(h, &st);
  EXPECT_EQ(st.mode, 0);
  knet_host_endpoint_step(h, &c);
  EXPECT_EQ(ops.sent.size(), 2u) << "sent again after a reset";
  unsetenv("KNET_HOST_RELAY_ENDPOINT");
  knet_host_endpoint_free(&h);
  EXPECT_EQ(h, nullptr);
}

TEST(KnetHostEndpoint, RelayAndBusyPortSendNothing) {
  setenv("KNET_HOST_RELAY_NO_ROUTER", "1", 1);
  Ops ops;
  KnetHostEndpoint* h = knet_host_endpoint_new();
  KnetHostEndpointConfig c = config(&ops, 1, free_udp_port());
  c.stun_server = "nowhere:0";  // no server: the discovery ends at once with the relay message
  knet_host_endpoint_step(h, &c);
  KnetHostEndpointStatus st;
  knet_host_endpoint_status(h, &st);
  EXPECT_EQ(st.discovery.done, 1);
  EXPECT_STREQ(st.discovery.endpoint, "");
  EXPECT_TRUE(ops.sent.empty());
  knet_host_endpoint_reset(h);

  const int held = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  c.port = ntohs(a.sin_port);
  knet_host_endpoint_step(h, &c);
  knet_host_endpoint_status(h, &st);
  EXPECT_EQ(std::string(st.discovery.message), "UDP port " + std::to_string(c.port) + " is in use; retrying.");
  close(held);
  knet_host_endpoint_step(h, &c);
  EXPECT_EQ(h->discovery, nullptr) << "retried only after 5 s";
  unsetenv("KNET_HOST_RELAY_NO_ROUTER");
  knet_host_endpoint_free(&h);
}

TEST(KnetHostEndpoint, GuestReportsDirectThenFail) {
  setenv("KNET_HOST_RELAY_ENDPOINT", "203.0.113.9:7777", 1);
  const uint16_t port = free_udp_port();
  const std::string target = "127.0.0.1:" + std::to_string(port);
  Ops host_ops, guest_ops;
  KnetHostEndpoint* host = knet_host_endpoint_new();
  KnetHostEndpoint* guest = knet_host_endpoint_new();
  const KnetHostEndpointConfig hc = config(&host_ops, 1, port);
  const KnetHostEndpointConfig gc = config(&guest_ops, 0, 0, target.c_str());
  knet_host_endpoint_step(guest, &gc);  // creates the probe
  ASSERT_NE(guest->probe, nullptr);
  // An acknowledgement with another number is ignored.
  {
    sockaddr_in to{};
    socklen_t len = sizeof to;
    getsockname(guest->probe->fd, reinterpret_cast<sockaddr*>(&to), &len);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string wrong = std::string("KNET_HOSTPROBE_1_ACK ") + (guest->probe->ack[21] == '1' ? "2" : "1");
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sendto(fd, wrong.data(), wrong.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
    usleep(10000);
    EXPECT_EQ(knet_host_probe_step(guest->probe), 0);
  }
  for (int i = 0; i < 400 && guest_ops.sent.empty(); ++i) {
    knet_host_endpoint_step(host, &hc);
    knet_host_endpoint_step(guest, &gc);
    usleep(5000);
  }
  EXPECT_EQ(guest_ops.sent, std::vector<std::string>{"{\"op\":\"path_report\",\"path\":\"direct\"}"});
  KnetHostEndpointStatus st;
  knet_host_endpoint_status(host, &st);
  EXPECT_GE(st.discovery.probes_answered, 1u);
  knet_host_endpoint_status(guest, &st);
  EXPECT_EQ(st.mode, 2);
  EXPECT_STREQ(st.last_path, "direct");
  EXPECT_EQ(st.path_reports, 1u);

  // The host goes away; a new target restarts probing at once and ends in "fail".
  knet_host_endpoint_close_sockets(host);
  const std::string silent = "127.0.0.1:" + std::to_string(free_udp_port());
  const KnetHostEndpointConfig gc2 = config(&guest_ops, 0, 0, silent.c_str());
  const uint64_t t0 = knet_now_ms();
  while (guest_ops.sent.size() < 2 && knet_now_ms() - t0 < 15000) {
    knet_host_endpoint_step(guest, &gc2);
    usleep(5000);
  }
  const uint64_t took = knet_now_ms() - t0;
  ASSERT_EQ(guest_ops.sent.size(), 2u);
  EXPECT_EQ(guest_ops.sent[1], "{\"op\":\"path_report\",\"path\":\"fail\"}");
  EXPECT_GE(took, 2350u);
  EXPECT_LT(took, 15000u) << "from this probe, not after the next one's 20 s";
  knet_host_endpoint_step(guest, &gc2);
  EXPECT_EQ(guest->probe, nullptr) << "the next probe waits 20 s";
  unsetenv("KNET_HOST_RELAY_ENDPOINT");
  knet_host_endpoint_free(&host);
  knet_host_endpoint_free(&guest);
}

}  // namespace
