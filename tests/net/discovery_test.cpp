// Host endpoint discovery on loopback: its readers, the host probe answers and the STUN stage
// against a server of our own. The router stages run against our own gateway in
// gateway_test.cpp.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/knet_discovery.h"
#include "net/knet_socket.h"
#include "stun_server.h"

namespace {

// Feeds literal router replies to the discovery's readers, then drives whole discoveries over
// loopback sockets. A discovery is created, moved on by repeated knet_discovery_step calls from
// the test's own thread, and destroyed; datagrams sent to its port are answered during a step.
// Environment variables choose the path: a given endpoint finishes the work inside create, while
// switching the routers off leads straight to the STUN stage. ScopedEnv must therefore stand
// before the create call.
TEST(KnetDiscoveryReaders, SsdpLocation) {
  char loc[512];
  // The header name matches in lower case as well, and blanks and tabs on both sides of the value
  // are cut off.
  EXPECT_EQ(knet_ssdp_location("HTTP/1.1 200 OK\r\nST: x\r\nlocation: \t http://10.0.0.1:5000/d.xml \t\r\n\r\n", loc,
                               sizeof loc),
            1);
  EXPECT_STREQ(loc, "http://10.0.0.1:5000/d.xml");
  EXPECT_EQ(knet_ssdp_location("HTTP/1.1 200 OK\r\nLOCATION:\r\nLocation: http://x/\r\n", loc, sizeof loc), 0)
      << "an empty LOCATION ends the search";
  // The name must match as a whole: neither a longer name that ends in Location nor one that
  // starts with it counts.
  EXPECT_EQ(knet_ssdp_location("HTTP/1.1 200 OK\r\nX-Location: http://x/\r\nLocations: y\r\n", loc, sizeof loc), 0);

  const uint32_t src = (10u << 24) | 1;  // 10.0.0.1
  EXPECT_EQ(knet_ssdp_location_trusted("http://10.0.0.1:5000/d.xml", src), 1);
  EXPECT_EQ(knet_ssdp_location_trusted("http://10.0.0.9:5000/d.xml", src), 0) << "another host than the sender";
  EXPECT_EQ(knet_ssdp_location_trusted("http://router.example:5000/d.xml", src), 0);
  // The URL names the very host that sent it, so the refusal here rests on the address being
  // public and not on a mismatch.
  EXPECT_EQ(knet_ssdp_location_trusted("http://203.0.113.1/d.xml", (203u << 24) | (113u << 8) | 1), 0) << "public";
}

TEST(KnetDiscoveryReaders, XmlAndDescription) {
  char out[64];
  // A namespace prefix before the tag name is skipped, so a: does not hinder the match. The cases
  // below return 0 for a lone closing tag, a tag with an attribute and a tag that is never closed.
  EXPECT_EQ(knet_xml_text("<a:NewExternalIPAddress>1.2.3.4</a:NewExternalIPAddress>", "NewExternalIPAddress", out,
                          sizeof out),
            1);
  EXPECT_STREQ(out, "1.2.3.4");
  EXPECT_EQ(knet_xml_text("</x>", "x", out, sizeof out), 0);
  EXPECT_EQ(knet_xml_text("<x y>1</x>", "x", out, sizeof out), 0);
  EXPECT_EQ(knet_xml_text("<a b:x>1</x>", "x", out, sizeof out), 0) << "a blank in the prefix";
  EXPECT_EQ(knet_xml_text("<x>open", "x", out, sizeof out), 0);

  auto service = [](const char* type, const char* url) {
    return std::string("<service><serviceType>") + type + "</serviceType><controlURL>" + url +
           "</controlURL></service>";
  };
  const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
  const std::string ip2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
  const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
  char control[512], type[96];
  // The version 2 service wins although it is listed second. Its control URL is relative, so it
  // replaces the last part of the description's path: /desc/root.xml and ctl/ip2 give
  // /desc/ctl/ip2.
  std::string doc = "<root>" + service(ip1.c_str(), "/ctl/ip1") + service(ip2.c_str(), "ctl/ip2") + "</root>";
  ASSERT_EQ(knet_upnp_parse_description(doc.c_str(), "http://10.0.0.1:5000/desc/root.xml", control, sizeof control,
                                        type, sizeof type),
            1);
  EXPECT_STREQ(control, "http://10.0.0.1:5000/desc/ctl/ip2");
  EXPECT_EQ(type, ip2);
  // The base has no closing slash and the control URL no leading one, so the reader has to put one
  // between them.
  doc = "<root><URLBase>http://10.0.0.1:6000</URLBase>" + service(ppp.c_str(), "ctl/ppp") +
        service(ip1.c_str(), "") + "</root>";
  ASSERT_EQ(knet_upnp_parse_description(doc.c_str(), "http://10.0.0.1:5000/d.xml", control, sizeof control, type,
                                        sizeof type),
            1);
  EXPECT_STREQ(control, "http://10.0.0.1:6000/ctl/ppp") << "URLBase wins; an empty control URL never matches";
  EXPECT_EQ(type, ppp);
  EXPECT_EQ(knet_upnp_parse_description("<service><serviceType>urn:x</serviceType></service>", "http://a/", control,
                                        sizeof control, type, sizeof type),
            0);
}

TEST(KnetDiscoveryReaders, SoapGatewayAndNatpmp) {
  char body[2048];
  // Names and values alternate, and the count passed below is of pairs: 2 for these four strings.
  // An empty value still gets its element.
  const char* args[] = {"NewRemoteHost", "", "NewProtocol", "UDP"};
  ASSERT_GT(knet_soap_body("urn:s:1", "DeletePortMapping", args, 2, body, sizeof body), 0);
  EXPECT_STREQ(body,
               "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
               "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:DeletePortMapping "
               "xmlns:u=\"urn:s:1\"><NewRemoteHost></NewRemoteHost><NewProtocol>UDP</NewProtocol>"
               "</u:DeletePortMapping></s:Body></s:Envelope>\r\n");
  // A body that does not fit is reported as -1 and not as a shortened length.
  EXPECT_EQ(knet_soap_body("urn:s:1", "DeletePortMapping", args, 2, body, 100), -1);

  char gw[48];
  // Addresses are hex with the lowest byte first: 01004D0A is read from its end as 0A.4D.00.01, or
  // 10.77.0.1. The first row is no default route and the second has no gateway, so the search must
  // go on to the third.
  const char* table =
      "Iface\tDestination\tGateway \tFlags\n"
      "eth0\t00004D0A\t00000000\t0001\n"
      "eth0\t00000000\t00000000\t0001\n"
      "eth0\t00000000\t01004D0A\t0003\n";
  ASSERT_EQ(knet_gateway_parse(table, gw, sizeof gw), 1);
  EXPECT_STREQ(gw, "10.77.0.1");
  EXPECT_EQ(knet_gateway_parse("Iface Destination Gateway\neth0 00004D0A 00000000\n", gw, sizeof gw), 0);

  // A NAT-PMP address answer: version 0, opcode 0x80, a two-byte result, four bytes of the
  // router's uptime, then the address in network order, here 203.0.113.9.
  const uint8_t addr_ok[12] = {0, 0x80, 0, 0, 0, 0, 0, 1, 203, 0, 113, 9};
  uint32_t ext = 0;
  ASSERT_EQ(knet_natpmp_parse_address(addr_ok, sizeof addr_ok, &ext), 1);
  EXPECT_EQ(ext, (203u << 24) | (113u << 8) | 9u);
  uint8_t bad[12];
  std::memcpy(bad, addr_ok, 12);
  bad[3] = 2;  // result code 2
  EXPECT_EQ(knet_natpmp_parse_address(bad, sizeof bad, &ext), 0);
  // In a mapping answer bytes 8 and 9 are the internal port (0x1E61, 7777) and bytes 10 and 11 the
  // external one (0x9C41, 40001). The reader must return the external port, since that is where
  // others reach the host.
  const uint8_t map_ok[16] = {0, 0x81, 0, 0, 0, 0, 0, 1, 0x1E, 0x61, 0x9C, 0x41, 0, 0, 0x1C, 0x20};
  uint16_t port = 0;
  ASSERT_EQ(knet_natpmp_parse_mapping(map_ok, sizeof map_ok, &port), 1);
  EXPECT_EQ(port, 40001);
  EXPECT_EQ(knet_natpmp_parse_mapping(map_ok, 12, &port), 0);
}

// The destructor runs even when an ASSERT leaves the test early, so the variable does not leak
// into later tests. It unsets the variable and brings no former value back. The name is kept as a
// pointer and must outlive the object; the tests pass literals.
struct ScopedEnv {
  const char* name;
  ScopedEnv(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~ScopedEnv() { unsetenv(name); }
};

struct ProbeClient {
  int fd;
  sockaddr_in to{};
  explicit ProbeClient(uint16_t port) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
  }
  ~ProbeClient() { close(fd); }
  void send(const std::string& s) const {
    sendto(fd, s.data(), s.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Collects one string per datagram until 50 ms pass in silence, so an empty result means that
  // nothing arrived in that time.
  std::vector<std::string> answers() const {
    std::vector<std::string> out;
    while (knet_wait_readable(fd, 50) == 1) {
      char buf[128];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.emplace_back(buf, size_t(n));
    }
    return out;
  }
};

TEST(KnetDiscovery, EnvEndpointAndHostProbes) {
  ScopedEnv env("KNET_HOST_RELAY_ENDPOINT", "203.0.113.9:7777");
  KnetHostDiscovery* d = nullptr;
  const uint16_t port = free_udp_port();
  ASSERT_EQ(knet_discovery_create(&d, port, "127.0.0.1:9", 1), 0);
  // The override ends the discovery inside create: it is done before the first step, and the
  // router sockets were never opened.
  EXPECT_EQ(d->state, kKnetDiscDone);
  EXPECT_STREQ(d->status.endpoint, "203.0.113.9:7777");
  EXPECT_STREQ(d->status.method, "env");
  EXPECT_STREQ(d->status.message, "Advertising KNET_HOST_RELAY_ENDPOINT (test override).");
  EXPECT_EQ(d->ssdp_fd, -1);
  EXPECT_EQ(d->natpmp_fd, -1);

  ProbeClient probe(port);
  probe.send("KNET_HOSTPROBE_1 42");
  // Refused in turn: a token with a letter, an empty token, one of 21 digits, a missing blank
  // before the token and a foreign prefix.
  for (const char* bad : {"KNET_HOSTPROBE_1 4x", "KNET_HOSTPROBE_1 ", "KNET_HOSTPROBE_1 123456789012345678901",
                          "KNET_HOSTPROBE_142", "VARNO_HOSTPROBE1 42"})
    probe.send(bad);
  usleep(20000);
  knet_discovery_step(d);
  EXPECT_EQ(probe.answers(), std::vector<std::string>{"KNET_HOSTPROBE_1_ACK 42"}) << "answered after done too";
  EXPECT_EQ(d->status.probes_answered, 1u);

  // A flood from one source gets four answers in its second.
  d->limiter = KnetHostProbeLimiter{};
  // The fresh limiter keeps the probe answered above from counting against this source. Stepping
  // after every hundredth probe empties the socket on the way, so the flood is read and not just
  // lost in a full receive buffer.
  for (int i = 0; i < 1000; ++i) {
    probe.send("KNET_HOSTPROBE_1 " + std::to_string(i));
    if (i % 100 == 99) knet_discovery_step(d);
  }
  knet_discovery_step(d);
  EXPECT_EQ(probe.answers().size(), 4u);
  knet_discovery_destroy(d);
}

// While the discovery holds the game port, a room member's latency PING sent there is answered
// with its PONG (its token echoed) from that port; it is no host probe and counts as none.
TEST(KnetDiscovery, LatencyPingsOnTheGamePortGetTheirPong) {
  ScopedEnv env("KNET_HOST_RELAY_ENDPOINT", "203.0.113.9:7777");
  KnetHostDiscovery* d = nullptr;
  const uint16_t port = free_udp_port();
  ASSERT_EQ(knet_discovery_create(&d, port, "127.0.0.1:9", 1), 0);
  ProbeClient member(port);
  member.send("KNETDJ1\nPING\n1234\n");
  member.send("KNETDJ1\nPING\n" + std::string(241, '7') + "\n");  // too long to echo
  // A PONG draws no answer; otherwise two sides could go on answering each other without end.
  member.send("KNETDJ1\nPONG\n1234\n");
  usleep(20000);
  knet_discovery_step(d);
  EXPECT_EQ(member.answers(), std::vector<std::string>{"KNETDJ1\nPONG\n1234\n"});
  EXPECT_EQ(d->status.probes_answered, 0u);
  knet_discovery_destroy(d);
}

TEST(KnetDiscovery, ProbeLimitInAll) {
  KnetHostProbeLimiter l;
  int allowed = 0;
  // Two hundred probes share one moment, yet a source sends just two, fewer than the four a single
  // source gets in the flood test. What stops them is thus the limit over all sources.
  for (uint32_t src = 1; src <= 100; ++src) {
    sockaddr_in from{};
    from.sin_addr.s_addr = htonl(src);
    for (int k = 0; k < 2; ++k) allowed += knet_host_probe_allow(&l, from, 5000);
  }
  EXPECT_EQ(allowed, kKnetHostProbeTotal);
  sockaddr_in from{};
  EXPECT_EQ(knet_host_probe_allow(&l, from, 6000), 1) << "a new second";
}

TEST(KnetDiscovery, StunStageFromTheGamePort) {
  ScopedEnv env("KNET_HOST_RELAY_NO_ROUTER", "1");
  StunServer stun(StunServer::kGood);
  const std::string server = "127.0.0.1:" + std::to_string(stun.port());
  KnetHostDiscovery* d = nullptr;
  const uint16_t port = free_udp_port();
  ASSERT_EQ(knet_discovery_create(&d, port, server.c_str(), 1), 0);
  EXPECT_EQ(d->routers, 0);
  EXPECT_EQ(d->state, kKnetDiscStun);
  // At most 200 rounds of up to 10 ms bound the wait to about two seconds. The wait ends early
  // when an answer reaches the socket.
  for (int i = 0; i < 200 && !d->status.done; ++i) {
    knet_discovery_step(d);
    knet_wait_readable(d->game_fd, 10);
  }
  ASSERT_TRUE(d->status.done);
  EXPECT_STREQ(d->status.method, "stun");
  // Loopback has no address translation, so the address the server saw is the sender's own.
  // Finding the game port in it shows that the request left from that port; a mapping learned from
  // another socket would be of no use to the match.
  EXPECT_EQ(std::string(d->status.endpoint), "127.0.0.1:" + std::to_string(port));
  knet_discovery_destroy(d);

  StunServer foreign(StunServer::kForeign);
  const std::string silent = "127.0.0.1:" + std::to_string(foreign.port());
  // The first discovery had to be destroyed before this one could bind the same game port again.
  ASSERT_EQ(knet_discovery_create(&d, port, silent.c_str(), 0), 0);
  const uint64_t t0 = knet_now_ms();
  while (!d->status.done && knet_now_ms() - t0 < 3000) {
    knet_discovery_step(d);
    knet_wait_readable(d->game_fd, 10);
  }
  const uint64_t took = knet_now_ms() - t0;
  ASSERT_TRUE(d->status.done);
  EXPECT_STREQ(d->status.method, "");
  EXPECT_STREQ(d->status.message,
               "Could not find a public address for this machine: the lobby server will relay the match.");
  // With no usable answer the request is sent three times before the stage gives up. The lower
  // time bound below shows that the tries are spaced out and not sent in one burst.
  EXPECT_EQ(foreign.requests(), 3);
  EXPECT_GE(took, 1400u);
  knet_discovery_destroy(d);
}

}  // namespace
