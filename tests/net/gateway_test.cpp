// Discovery against a gateway of our own: SSDP, the UPnP device description and SOAP control
// over HTTP, and NAT-PMP, all inside a network namespace the test creates (two ends of a veth
// pair, 10.77.0.2 for us and 10.77.0.1 for the gateway, the default route through it).
// Needs root; skipped without it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/knet_beacon.h"
#include "net/knet_discovery.h"
#include "net/knet_host_endpoint.h"
#include "net/knet_socket.h"

namespace {

// Entered once, before any thread exists, so every later thread lives in it too.
bool in_namespace() {
  static const bool ok = [] {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
    const int rc = std::system(
        "ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 10.77.0.2/24 dev v0 && "
        "ip addr add 10.77.0.1/24 dev v1 && ip link set v0 up && ip link set v1 up && "
        "ip route add default via 10.77.0.1 dev v0 && "
        "for i in all v0 v1; do echo 1 > /proc/sys/net/ipv4/conf/$i/accept_local; "
        "echo 0 > /proc/sys/net/ipv4/conf/$i/rp_filter; done");
    return rc == 0;
  }();
  return ok;
}

#define NEED_NAMESPACE()                                                                  \
  if (!in_namespace()) GTEST_SKIP() << "needs root to create a network namespace (ip netns, veth)"

std::string hex(const uint8_t* d, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

int udp_on(const char* addr, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

class Gateway {
 public:
  std::vector<std::string> ssdp_answers;  // sent for every M-SEARCH
  std::string description;
  std::string external_ip = "203.0.113.77";
  uint16_t natpmp_external_port = 40001;

  Gateway() {
    ssdp_ = udp_on("0.0.0.0", 1900);
    ip_mreq m{};
    inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
    inet_pton(AF_INET, "10.77.0.1", &m.imr_interface);
    setsockopt(ssdp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    reply_ = udp_on("10.77.0.1", 0);
    natpmp_ = udp_on("10.77.0.1", 5351);
    http_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(http_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5000);
    inet_pton(AF_INET, "10.77.0.1", &a.sin_addr);
    bind(http_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(http_, 8);
  }
  void start() { thread_ = std::thread([this] { serve(); }); }
  ~Gateway() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : {ssdp_, reply_, natpmp_, http_}) close(fd);
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> g(lock_);
    return log_;
  }
  size_t count(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& l : log())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }

 private:
  void note(const std::string& s) {
    std::lock_guard<std::mutex> g(lock_);
    log_.push_back(s);
  }
  void serve() {
    while (!stop_) {
      pollfd p[3] = {{ssdp_, POLLIN, 0}, {natpmp_, POLLIN, 0}, {http_, POLLIN, 0}};
      if (poll(p, 3, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(ssdp_, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          note("ssdp " + std::string(buf, size_t(n)));
          for (const std::string& a : ssdp_answers)
            sendto(reply_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
      if (p[1].revents & POLLIN) {
        uint8_t buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(natpmp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          note("natpmp " + hex(buf, size_t(n)));
          if (n == 2 && buf[1] == 0) {
            const uint8_t a[12] = {0, 0x80, 0, 0, 0, 0, 0, 1, 203, 0, 113, 77};
            sendto(natpmp_, a, sizeof a, 0, reinterpret_cast<sockaddr*>(&from), len);
          } else if (n == 12 && buf[1] == 1 && buf[10] != 0) {
            const uint16_t e = natpmp_external_port;
            const uint8_t a[16] = {0, 0x81, 0, 0, 0, 0, 0, 1, buf[4], buf[5], uint8_t(e >> 8), uint8_t(e), 0, 0, 0x1C, 0x20};
            sendto(natpmp_, a, sizeof a, 0, reinterpret_cast<sockaddr*>(&from), len);
          }
        }
      }
      if (p[2].revents & POLLIN) answer_http();
    }
  }
  void answer_http() {
    const int c = accept(http_, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{1, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[4096];
    size_t want = std::string::npos;
    while (in.size() < want) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, size_t(n));
      const size_t head = in.find("\r\n\r\n");
      if (head != std::string::npos && want == std::string::npos) {
        const size_t cl = in.find("Content-Length: ");
        want = head + 4 + (cl != std::string::npos && cl < head ? std::stoul(in.substr(cl + 16)) : 0);
      }
    }
    const size_t sa = in.find("SOAPAction: \"");
    const std::string action = sa == std::string::npos ? "" : in.substr(sa + 13, in.find('"', sa + 13) - sa - 13);
    const size_t head = in.find("\r\n\r\n");
    const std::string body = head == std::string::npos ? "" : in.substr(head + 4);
    note("http " + in.substr(0, in.find("\r\n")) + " " + action + " " + body);
    std::string reply;
    if (action.empty())
      reply = description;
    else if (action.find("#GetExternalIPAddress") != std::string::npos)
      reply = "<s:Envelope><s:Body><u:GetExternalIPAddressResponse><NewExternalIPAddress>" + external_ip +
              "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                            std::to_string(reply.size()) + "\r\n\r\n" + reply;
    send(c, out.data(), out.size(), MSG_NOSIGNAL);
    close(c);
  }

  int ssdp_ = -1, reply_ = -1, natpmp_ = -1, http_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> log_;
  std::thread thread_;
};

std::string service(const char* type, const char* url) {
  return std::string("<service><serviceType>urn:schemas-upnp-org:service:") + type +
         "</serviceType><controlURL>" + url + "</controlURL></service>";
}

std::string ssdp_answer(const char* location) {
  return std::string("HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: ") +
         location + "\r\n\r\n";
}

void run_until_done(KnetHostDiscovery* d, int max_ms) {
  const uint64_t end = knet_now_ms() + uint64_t(max_ms);
  while (!d->status.done && knet_now_ms() < end) {
    knet_discovery_step(d);
    usleep(5000);
  }
}

TEST(KnetGateway, UpnpMapsThroughTheNewestService) {
  NEED_NAMESPACE();
  Gateway gw;
  gw.ssdp_answers = {ssdp_answer("http://10.77.0.9:5000/desc/root.xml"),  // names another host: ignored
                     ssdp_answer("http://10.77.0.1:5000/desc/root.xml")};
  gw.description = "<root><device>" + service("WANIPConnection:1", "/ctl/ip1") +
                   service("WANIPConnection:2", "ctl/ip2") + "</device></root>";
  gw.start();
  KnetHostDiscovery* d = nullptr;
  ASSERT_EQ(knet_discovery_create(&d, 0, "127.0.0.1:9", 1), 0);
  EXPECT_EQ(d->status.local_port, 7777);
  run_until_done(d, 8000);
  ASSERT_TRUE(d->status.done);
  EXPECT_STREQ(d->status.method, "upnp");
  EXPECT_STREQ(d->status.endpoint, "203.0.113.77:7777");
  EXPECT_STREQ(d->status.message, "Your router forwards UDP port 7777 (UPnP).");
  EXPECT_EQ(gw.count("ssdp M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"), 2u);

  const std::vector<std::string> log = gw.log();
  std::vector<std::string> http;
  for (const std::string& l : log)
    if (l.rfind("http ", 0) == 0) http.push_back(l);
  ASSERT_EQ(http.size(), 3u);
  EXPECT_EQ(http[0], "http GET /desc/root.xml HTTP/1.1  ");
  EXPECT_EQ(http[1].rfind("http POST /desc/ctl/ip2 HTTP/1.1 urn:schemas-upnp-org:service:WANIPConnection:2#AddPortMapping ", 0), 0u);
  // The gateway's address is local in this namespace, so the kernel's source toward it is itself.
  EXPECT_NE(http[1].find("<NewExternalPort>7777</NewExternalPort><NewProtocol>UDP</NewProtocol><NewInternalPort>"
                         "7777</NewInternalPort><NewInternalClient>10.77.0.1</NewInternalClient><NewEnabled>1"
                         "</NewEnabled><NewPortMappingDescription>corvael netplay host</NewPortMappingDescription>"
                         "<NewLeaseDuration>7200</NewLeaseDuration>"),
            std::string::npos)
      << http[1];
  EXPECT_NE(http[2].find("#GetExternalIPAddress"), std::string::npos);

  knet_upnp_unmap(&d);
  EXPECT_EQ(d, nullptr);
  const std::vector<std::string> after = gw.log();
  ASSERT_EQ(after.size(), log.size() + 1);
  EXPECT_NE(after.back().find("#DeletePortMapping <?xml"), std::string::npos);
  EXPECT_NE(after.back().find("<NewExternalPort>7777</NewExternalPort>"), std::string::npos);
}

TEST(KnetGateway, NatpmpAfterAnUntrustedSsdpAnswer) {
  NEED_NAMESPACE();
  Gateway gw;
  gw.ssdp_answers = {ssdp_answer("http://10.77.0.9:5000/desc/root.xml")};
  gw.start();
  KnetHostDiscovery* d = nullptr;
  ASSERT_EQ(knet_discovery_create(&d, 7777, "127.0.0.1:9", 1), 0);
  run_until_done(d, 5000);
  ASSERT_TRUE(d->status.done);
  EXPECT_STREQ(d->status.method, "nat-pmp");
  EXPECT_STREQ(d->status.endpoint, "203.0.113.77:40001");
  EXPECT_STREQ(d->status.message, "Your router forwards UDP port 40001 (NAT-PMP).");
  EXPECT_EQ(gw.count("http "), 0u) << "the untrusted location is never fetched";
  std::vector<std::string> natpmp;
  for (const std::string& l : gw.log())
    if (l.rfind("natpmp ", 0) == 0) natpmp.push_back(l.substr(7));
  EXPECT_EQ(natpmp, (std::vector<std::string>{"0000", "000100001e611e6100001c20"}));

  knet_upnp_unmap(&d);
  for (int i = 0; i < 6000 && gw.count("natpmp ") < 3; ++i) usleep(10000);
  natpmp.clear();
  for (const std::string& l : gw.log())
    if (l.rfind("natpmp ", 0) == 0) natpmp.push_back(l.substr(7));
  ASSERT_EQ(natpmp.size(), 3u);
  EXPECT_EQ(natpmp[2], "000100001e61000000000000");
}

TEST(KnetGateway, NoRouterSendsNoRouterDatagram) {
  NEED_NAMESPACE();
  Gateway gw;
  gw.start();
  setenv("KNET_HOST_RELAY_NO_ROUTER", "1", 1);
  KnetHostDiscovery* d = nullptr;
  ASSERT_EQ(knet_discovery_create(&d, 7777, "127.0.0.1:9", 1), 0);
  unsetenv("KNET_HOST_RELAY_NO_ROUTER");
  EXPECT_EQ(d->state, kKnetDiscStun);
  for (int i = 0; i < 20; ++i) {
    knet_discovery_step(d);
    usleep(5000);
  }
  usleep(50000);
  EXPECT_TRUE(gw.log().empty());
  knet_discovery_destroy(d);
}

TEST(KnetGateway, BusyPorts) {
  NEED_NAMESPACE();  // the ports searched are the ones other programs use too
  std::vector<int> held;
  for (uint16_t p = 7777; p <= 7808; ++p) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // a port held elsewhere is busy too
    held.push_back(fd);
  }
  KnetHostDiscovery* d = nullptr;
  EXPECT_EQ(knet_discovery_create(&d, 0, "127.0.0.1:9", 0), -2);
  EXPECT_EQ(knet_discovery_create(&d, 7777, "127.0.0.1:9", 0), -2);
  EXPECT_EQ(d, nullptr);
  for (int fd : held) close(fd);
}

TEST(KnetGateway, MappingOutlivesTheSocketsUntilTheMatchEnds) {
  NEED_NAMESPACE();
  Gateway gw;
  gw.ssdp_answers = {ssdp_answer("http://10.77.0.1:5000/desc/root.xml")};
  gw.description = "<root>" + service("WANPPPConnection:1", "/ctl/ppp") + "</root>";
  gw.start();
  std::vector<std::string> ops;
  KnetHostEndpointConfig c;
  c.enabled = 1;
  c.host = 1;
  c.port = 7777;
  c.stun_server = "127.0.0.1:9";
  c.user = &ops;
  c.send_op = [](const char* op, void* user) {
    static_cast<std::vector<std::string>*>(user)->emplace_back(op);
    return 0;
  };
  KnetHostEndpoint* h = knet_host_endpoint_new();
  for (int i = 0; i < 1600 && ops.empty(); ++i) {
    knet_host_endpoint_step(h, &c);
    usleep(5000);
  }
  ASSERT_EQ(ops, std::vector<std::string>{"{\"op\":\"set_host_endpoint\",\"host_endpoint\":\"203.0.113.77:7777\"}"});
  EXPECT_EQ(gw.count("http POST /ctl/ppp HTTP/1.1 urn:schemas-upnp-org:service:WANPPPConnection:1#AddPortMapping"), 1u);

  knet_host_endpoint_close_sockets(h);  // the match takes the port
  EXPECT_EQ(h->discovery, nullptr);
  EXPECT_EQ(gw.count("http POST /ctl/ppp HTTP/1.1 urn:schemas-upnp-org:service:WANPPPConnection:1#DeletePortMapping"), 0u);
  knet_host_endpoint_match_ended(h);
  EXPECT_EQ(gw.count("http POST /ctl/ppp HTTP/1.1 urn:schemas-upnp-org:service:WANPPPConnection:1#DeletePortMapping"), 1u);
  knet_host_endpoint_free(&h);
}

TEST(KnetGateway, BeaconBroadcastFromTheAdvertisedAddress) {
  NEED_NAMESPACE();
  KnetBeaconSocket* pub = nullptr;
  KnetBeaconSocket* listener = nullptr;
  ASSERT_EQ(knet_beacon_open(&listener, 48777), 0);
  ASSERT_EQ(knet_beacon_publisher_open(&pub, 48777), 0);
  EXPECT_EQ(knet_beacon_set(pub, "lobby-1", "10.77.0.9:7777", "Room"), -1) << "not one of our addresses";
  ASSERT_EQ(knet_beacon_set(pub, "lobby-1", "10.77.0.2:7777", "Room"), 0);
  ASSERT_EQ(knet_beacon_send(pub), 0);
  sockaddr_in from{};
  char buf[512];
  ASSERT_EQ(knet_wait_readable(listener->fd, 1000), 1);
  socklen_t len = sizeof from;
  const ssize_t n = recvfrom(listener->fd, buf, sizeof buf, MSG_PEEK, reinterpret_cast<sockaddr*>(&from), &len);
  ASSERT_GT(n, 0);
  char sender[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
  EXPECT_STREQ(sender, "10.77.0.2") << "sent from the advertised address";
  // The broadcast comes back once on each end of the pair; both copies are the one beacon.
  EXPECT_GE(knet_beacon_poll(listener), 1);
  EXPECT_EQ(listener->used, 1);
  EXPECT_GT(pub->next_send_ms, knet_now_ms()) << "the next beacon waits a second";
  char ep[64];
  ASSERT_EQ(knet_beacon_lookup(listener, "lobby-1", ep, sizeof ep), 1);
  EXPECT_STREQ(ep, "10.77.0.2:7777");
  knet_beacon_close(&pub);
  knet_beacon_close(&listener);
}

}  // namespace
