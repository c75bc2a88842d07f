// STUN client, LAN beacon, direct-join probe and the small HTTP client, against servers of the
// test's own on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/knet_beacon.h"
#include "net/knet_http.h"
#include "net/knet_socket.h"
#include "net/knet_stun.h"
#include "stun_server.h"
#include "support/test_support.h"

namespace {

// The parser's results are told apart here: 0 for an address it accepts, 1 for an answer to
// another request, -1 for one it refuses. The first answer built is reused below with a wrong
// transaction id.
TEST(KnetStun, ParseAnswers) {
  uint32_t addr = 0;
  uint16_t port = 0;
  auto mapped = stun_answer({{0x0001, ip(203, 0, 113, 7), 40000}});
  ASSERT_EQ(knet_stun_parse(mapped.data(), mapped.size(), kTx, &addr, &port), 0);
  EXPECT_EQ(addr, ip(203, 0, 113, 7));
  EXPECT_EQ(port, 40000);

  auto both = stun_answer({{0x0001, ip(203, 0, 113, 7), 40000}, {0x0020, ip(198, 51, 100, 2), 5000, true}});
  ASSERT_EQ(knet_stun_parse(both.data(), both.size(), kTx, &addr, &port), 0);
  EXPECT_EQ(addr, ip(198, 51, 100, 2));
  EXPECT_EQ(port, 5000);

  // Only the first byte is 9 and the other eleven are zero. An id that is not kTx gives 1 rather
  // than -1, so a caller can tell a stray answer from a malformed one.
  const uint8_t other[12] = {9};
  EXPECT_EQ(knet_stun_parse(mapped.data(), mapped.size(), other, &addr, nullptr), 1);

  // Each row is refused for the fault named in `what`. In the first, port 0 travels as 0x2112
  // because it is XORed with the top half of the magic cookie; the decoded port 0 sinks the whole
  // answer, although a usable plain attribute stands before it.
  struct Bad {
    const char* what;
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"xor port 0x2112", stun_answer({{0x0001, ip(203, 0, 113, 7), 40000}, {0x0020, ip(1, 2, 3, 4), 0, true}})},
      {"0.x address", stun_answer({{0x0001, ip(0, 1, 2, 3), 40000}})},
      {"multicast", stun_answer({{0x0020, ip(224, 0, 0, 1), 40000, true}})},
      {"header only", stun_answer({})},
      {"no mapped attribute", [] {
         auto d = stun_answer({{0x0001, ip(1, 2, 3, 4), 1}});
         // Offset 20 is the first byte after the STUN header, so type 0x0001 turns into 0x8001 and
         // no address attribute is left.
         d[20] = 0x80;  // some other attribute type
         return d;
       }()},
      {"length 6", [] {
         auto d = stun_answer({{0x0001, ip(1, 2, 3, 4), 1}});
         // Byte 3 is the low byte of the message length. The single attribute takes 4 + 8 = 12
         // bytes, so a length of 6 disagrees with what follows the header.
         d[3] = 6;
         return d;
       }()},
      {"attribute runs past the end", [] {
         auto d = stun_answer({{0x0001, ip(1, 2, 3, 4), 1}});
         // Byte 23 is the low byte of the attribute's length. Raised from 8 to 12, it claims 4
         // bytes more than the 32-byte answer holds.
         d[23] = 12;
         return d;
       }()},
      {"trailing bytes", [] {
         auto d = stun_answer({{0x0001, ip(1, 2, 3, 4), 1}});
         // Three bytes are too few for another attribute header, which takes four.
         for (int i = 0; i < 3; ++i) d.push_back(0);
         // The header length is brought into line with the longer datagram (35 - 20 = 15), so the
         // tail is refused for itself and not for a size that disagrees.
         d[3] = uint8_t(d.size() - 20);
         return d;
       }()},
  };
  for (const Bad& b : bad)
    EXPECT_EQ(knet_stun_parse(b.bytes.data(), b.bytes.size(), kTx, &addr, &port), -1) << b.what;
}

TEST(KnetStun, QueryAgainstOwnServer) {
  StunServer good(StunServer::kGood);
  KnetStunConfig cfg{"127.0.0.1", good.port(), 500};
  char text[32];
  // A caller that names a local address must name a real port too: port 0 is refused both here and
  // in the plain query below.
  ASSERT_EQ(knet_stun_public_endpoint(&cfg, "127.0.0.1:0", text, sizeof text), -1) << "port 0";
  EXPECT_EQ(knet_stun_query(&cfg, "0.0.0.0:0", nullptr, nullptr), -1);
  // Seeded with 1 so that a query which returns 0 without writing the address fails the comparison
  // below.
  uint32_t addr = 1;
  uint16_t port = 1;
  ASSERT_EQ(knet_stun_query(&cfg, nullptr, &addr, &port), 0);
  EXPECT_EQ(addr, ip(127, 0, 0, 1));
  // With no local address given the port is not known beforehand, so only zero can be ruled out.
  EXPECT_NE(port, 0);
  // Nothing translates addresses on loopback, so the server sees exactly the endpoint that was
  // bound and the text must match it. Port 47913 has to be free on the machine running the test.
  ASSERT_EQ(knet_stun_public_endpoint(&cfg, "127.0.0.1:47913", text, sizeof text), 0);
  EXPECT_STREQ(text, "127.0.0.1:47913");
  // The endpoint text needs 15 characters and a terminator, twice what fits here. The "x" shows
  // that a refused call empties the buffer instead of leaving old text in it.
  char tiny[8] = "x";
  EXPECT_EQ(knet_stun_public_endpoint(&cfg, "127.0.0.1:47913", tiny, sizeof tiny), -1);
  EXPECT_STREQ(tiny, "");
}

TEST(KnetStun, UnacceptableAnswersTimeOut) {
  StunServer foreign(StunServer::kForeign);
  KnetStunConfig cfg{"127.0.0.1", foreign.port(), 2000};  // cut to 1000
  const uint64_t t0 = knet_now_ms();
  EXPECT_EQ(knet_stun_query(&cfg, nullptr, nullptr, nullptr), -4);
  const uint64_t took = knet_now_ms() - t0;
  // An answer that is not accepted must not end the wait early. The lower bound leaves 50 ms of
  // slack under the 1000 ms limit.
  EXPECT_GE(took, 950u);
  EXPECT_LT(took, 1950u) << "the 2000 ms asked for were cut";
  // The sends fall at about 0, 250 and 750 ms; after the third only 250 ms of the 1000 remain, so
  // there is no fourth.
  EXPECT_EQ(foreign.requests(), 3) << "250, 500 and the rest of the second";

  // This server's answers end in -5, a different result from the -4 of a query that ran out of
  // time.
  StunServer broken(StunServer::kBroken);
  KnetStunConfig cfg2{"127.0.0.1", broken.port(), 300};
  EXPECT_EQ(knet_stun_query(&cfg2, nullptr, nullptr, nullptr), -5);
}

// ---- beacon --------------------------------------------------------------------------------------

TEST(KnetBeacon, PrivateEndpoints) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"192.168.1.5:7777", true}, {"10.0.0.1:1", true},         {"172.16.0.1:65535", true},
      {"172.31.9.9:80", true},    {"172.32.0.1:80", false},     {"8.8.4.4:7777", false},
      {"192.168.1.5:0", false},   {"192.168.1.5:7777 ", false}, {"192.168.1.5:7777:1", false},
      {"192.168.1.256:7", false}, {":7777", false},             {"192.168.1.5:", false},
      {"192.168.1.5:65536", false},
  };
  // The result is compared with a bool, so it has to be exactly 0 or 1 and not merely nonzero.
  for (const Case& c : cases) EXPECT_EQ(knet_lan_endpoint_is_private(c.text), c.ok) << c.text;
}

KnetLanBeacon beacon(const char* id, const char* endpoint) {
  // Zeroing leaves both detail texts empty and `started` at 0, which gives the two blank lines and
  // started=0 in the text expected below.
  KnetLanBeacon b{};
  std::snprintf(b.lobby_id, sizeof b.lobby_id, "%s", id);
  std::snprintf(b.endpoint, sizeof b.endpoint, "%s", endpoint);
  // The line breaks are deliberate: beacon fields are separated by newlines, so one inside a name
  // would shift every field after it.
  std::snprintf(b.name, sizeof b.name, "room\r\none");
  // Any nonzero value would do; 5 shows that the writer reduces the flag to pw=1.
  b.password = 5;
  b.players = 2;
  b.max_players = 4;
  return b;
}

TEST(KnetBeacon, WriteAndParse) {
  char buf[512];
  KnetLanBeacon b = beacon("lob\nby", "192.168.1.5:7777");
  const int n = knet_lan_beacon_write(&b, buf, sizeof buf);
  ASSERT_GT(n, 0);
  // Each control character becomes one space, so "\r\n" in the name leaves two spaces and the
  // single "\n" in the id leaves one.
  EXPECT_STREQ(buf, "KNETBC1\nANNOUNCE\nlob by\n192.168.1.5:7777\nroom  one\n\n\npw=1 players=2 max=4 started=0\n");
  // The writer applies the private-endpoint rule itself, so neither a public address nor port 0
  // reaches the network.
  for (const char* ep : {"8.8.4.4:7777", "192.168.1.5:0"}) {
    KnetLanBeacon bad = beacon("x", ep);
    EXPECT_EQ(knet_lan_beacon_write(&bad, buf, sizeof buf), -1) << ep;
  }
  // 31 bytes cannot hold the whole announcement. The writer fails instead of cutting it short.
  EXPECT_EQ(knet_lan_beacon_write(&b, buf, 31), -1);

  // This listener is never opened. Parsing and lookup work on its table alone, so the test can
  // feed it text and change the entries directly.
  KnetBeaconSocket listener;
  std::string text = "KNETBC1\nANNOUNCE\nA\n192.168.1.5:7777\nname\na\nb\npw=1 players=3 max=8 started=1\n";
  ASSERT_EQ(knet_lan_beacon_parse(&listener, text.data(), text.size()), 1);
  EXPECT_EQ(listener.entries[0].beacon.players, 3);
  EXPECT_EQ(listener.entries[0].beacon.started, 1);
  EXPECT_STREQ(listener.entries[0].beacon.detail_b, "b");
  char ep[64];
  ASSERT_EQ(knet_beacon_lookup(&listener, "A", ep, sizeof ep), 1);
  EXPECT_STREQ(ep, "192.168.1.5:7777");
  EXPECT_EQ(knet_beacon_lookup(&listener, "B", ep, sizeof ep), 0);
  // Moving the time of the last announcement back 6 seconds stands in for waiting. The entry stays
  // in the table, but lookup no longer offers it.
  listener.entries[0].seen_ms = knet_now_ms() - 6000;
  EXPECT_EQ(knet_beacon_lookup(&listener, "A", ep, sizeof ep), 0) << "stale";

  // Without started= the last line is incomplete and none of it counts: players drops from 3 to 0
  // and pw=1 reads as 0. An update therefore replaces the old values and does not merge with them.
  text = "KNETBC1\nANNOUNCE\nA\n192.168.1.5:7777\nname\na\nb\npw=1 players=3 max=8\n";
  ASSERT_EQ(knet_lan_beacon_parse(&listener, text.data(), text.size()), 1);
  EXPECT_EQ(listener.used, 1) << "same id updates its entry";
  EXPECT_EQ(listener.entries[0].beacon.players, 0);
  EXPECT_EQ(listener.entries[0].beacon.max_players, 0);
  EXPECT_EQ(listener.entries[0].beacon.password, 0);

  // Announcements of just these four lines are accepted by the table test below, so the rows are
  // refused for their own faults: a public address, port 0, an empty id, another version, another
  // verb and no text at all.
  for (const char* t : {"KNETBC1\nANNOUNCE\nA\n8.8.4.4:7777\n", "KNETBC1\nANNOUNCE\nA\n192.168.1.5:0\n",
                        "KNETBC1\nANNOUNCE\n\n192.168.1.5:7777\n", "KNETBC2\nANNOUNCE\nA\n192.168.1.5:7777\n",
                        "KNETBC1\nLEAVE\nA\n192.168.1.5:7777\n", ""})
    EXPECT_EQ(knet_lan_beacon_parse(&listener, t, std::strlen(t)), 0) << t;
}

TEST(KnetBeacon, TableReplacesTheOldest) {
  KnetBeaconSocket listener;
  for (int i = 0; i < 32; ++i) {
    const std::string t = "KNETBC1\nANNOUNCE\nid" + std::to_string(i) + "\n10.0.0.1:7777\n";
    ASSERT_EQ(knet_lan_beacon_parse(&listener, t.data(), t.size()), 1);
    // Entries fill in order of arrival, so index i belongs to id i. The real arrival times lie too
    // close together to rank, hence the fixed stamps 1000 to 1031.
    listener.entries[i].seen_ms = 1000 + uint64_t(i);
  }
  // The oldest entry sits in the middle of the full table, so replacing simply the first or the
  // last slot would fail the test.
  listener.entries[5].seen_ms = 10;  // seen longest ago
  const std::string t = "KNETBC1\nANNOUNCE\nnew\n10.0.0.2:7777\n";
  ASSERT_EQ(knet_lan_beacon_parse(&listener, t.data(), t.size()), 1);
  EXPECT_EQ(listener.used, 32);
  EXPECT_STREQ(listener.entries[5].beacon.lobby_id, "new");
}

TEST(KnetBeacon, PublisherOnlyPublishesItsOwnAddress) {
  KnetBeaconSocket* pub = nullptr;
  ASSERT_EQ(knet_beacon_publisher_open(&pub, 0), 0);
  EXPECT_EQ(knet_beacon_set(pub, "id", "8.8.4.4:7777", "n"), -1);
  // Sending with nothing set is not an error, so a publisher can be driven before its lobby
  // exists.
  EXPECT_EQ(knet_beacon_send(pub), 0) << "nothing published";
  // A private address that is not one of ours cannot be advertised.
  EXPECT_EQ(knet_beacon_set(pub, "id", "10.255.254.253:7777", "n"), -1);
  // The two refused calls must leave no half-set beacon for a later send to pick up.
  EXPECT_EQ(pub->has_published, 0);
  KnetBeaconSocket* listener = nullptr;
  ASSERT_EQ(knet_beacon_open(&listener, 0), 0);
  EXPECT_EQ(knet_beacon_set(listener, "id", "10.0.0.1:7777", "n"), -1) << "a listener never publishes";
  knet_beacon_close(&listener);
  knet_beacon_close(&pub);
  EXPECT_EQ(pub, nullptr);
}

// ---- direct-join probe -----------------------------------------------------------------------

std::string local_text(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Sends exact bytes from a socket of the test's choice. That allows malformed messages and foreign
// senders, which the library's own ping call would not produce.
void raw_send(const KnetUdpSocket* to, int from_fd, const std::string& text) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(to->fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Keeps the port that getsockname found and swaps in loopback, for the same reason as in
  // local_text.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(from_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::string raw_recv(int fd) {
  // A timeout gives an empty string, as do a failed read and an empty datagram, so a missing
  // answer shows up as a failed comparison and not as a hang.
  if (knet_wait_readable(fd, 500) != 1) return "";
  char buf[300];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

TEST(KnetDirectJoin, PingPongAndRoundTrip) {
  KnetUdpSocket* host = nullptr;
  KnetUdpSocket* guest = nullptr;
  ASSERT_EQ(knet_udp_open(&host, "127.0.0.1:0"), -1) << "port 0";
  ASSERT_EQ(knet_udp_open(&host, nullptr), 0);
  ASSERT_EQ(knet_udp_open(&guest, nullptr), 0);
  EXPECT_EQ(knet_direct_join_ping(guest, nullptr), -1) << "no destination";
  EXPECT_EQ(knet_udp_set_destination(guest, ":7777"), -1);
  EXPECT_EQ(knet_udp_set_destination(guest, "127.0.0.1:0"), -1);
  ASSERT_EQ(knet_udp_set_destination(guest, local_text(host->fd).c_str()), 0);

  uint64_t stamp = 0;
  // The stamp is the token that goes out in the PING. The PONG has to bring it back unchanged,
  // which is checked below against `token`.
  ASSERT_EQ(knet_direct_join_ping(guest, &stamp), 0);
  ASSERT_EQ(knet_wait_readable(host->fd, 500), 1);
  // The host answers from inside this call, so nothing reaches the guest until it has run. It
  // returns 0 because handling a PING yields no measurement; only an accepted PONG gives 1.
  EXPECT_EQ(knet_direct_join_probe(host, nullptr, nullptr), 0);
  EXPECT_EQ(knet_udp_has_destination(host), 1) << "the host adopts its guest";
  ASSERT_EQ(knet_wait_readable(guest->fd, 500), 1);
  // Seeded above the limit checked below, so an rtt that is never written fails.
  uint32_t rtt = 99999;
  uint64_t token = 0;
  ASSERT_EQ(knet_direct_join_probe(guest, &rtt, &token), 1);
  EXPECT_EQ(token, stamp);
  EXPECT_LT(rtt, 1000u);

  // A plain socket plays the stranger. It is bound to loopback with port 0, so the system picks a
  // port that local_text can read later.
  const int raw = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(raw, reinterpret_cast<sockaddr*>(&any), sizeof any);
  // This PING has neither a token nor a final newline and is still answered, with token 0. The
  // host already has the guest as its destination, which does not stop it answering others.
  raw_send(host, raw, "KNETDJ1\nPING");
  knet_wait_readable(host->fd, 500);
  knet_direct_join_probe(host, nullptr, nullptr);
  EXPECT_EQ(raw_recv(raw), "KNETDJ1\nPONG\n0\n");
  // If this one were answered, its PONG would be queued first and raw_recv would return it in
  // place of the 42. Both datagrams are sent before the single probe call, which therefore has to
  // read past the first.
  raw_send(host, raw, "KNETDJ1\nPING\n" + std::string(241, '7'));
  raw_send(host, raw, "KNETDJ1\nPING\n42\n");
  knet_wait_readable(host->fd, 500);
  knet_direct_join_probe(host, nullptr, nullptr);
  EXPECT_EQ(raw_recv(raw), "KNETDJ1\nPONG\n42\n") << "an over-long token gets no answer";

  // A PONG from anyone but the destination counts for nothing, however well it is formed.
  raw_send(guest, raw, "KNETDJ1\nPONG\n" + std::to_string(knet_now_ms()) + "\n");
  knet_wait_readable(guest->fd, 500);
  // Gives the datagram time to arrive, so the 0 below means it was refused and not that it was
  // late.
  usleep(20000);
  EXPECT_EQ(knet_direct_join_probe(guest, &rtt, nullptr), 0) << "a stranger's PONG";
  // From the destination: one from the future is ignored; one from long ago reports the cap.
  ASSERT_EQ(knet_udp_set_destination(guest, local_text(raw).c_str()), 0);
  const uint64_t now = knet_now_ms();
  raw_send(guest, raw, "KNETDJ1\nPONG\n" + std::to_string(now + 100000) + "\n");
  raw_send(guest, raw, "KNETDJ1\nPONG\nabc\n");
  // The clock counts from an arbitrary start, so subtracting 70000 from a smaller value would wrap
  // round. On such a clock this PONG is not sent and the matching check is skipped.
  if (now > 70000) raw_send(guest, raw, "KNETDJ1\nPONG\n" + std::to_string(now - 70000) + "\n");
  knet_wait_readable(guest->fd, 500);
  usleep(20000);
  rtt = 0;
  if (now > 70000) {
    // The future stamp and the "abc" are queued ahead of the valid PONG, so one call must skip
    // both and still return 1. The age of 70000 ms is reported as 60000.
    ASSERT_EQ(knet_direct_join_probe(guest, &rtt, nullptr), 1);
    EXPECT_EQ(rtt, 60000u);
  }
  close(raw);
  knet_udp_close(&host);
  knet_udp_close(&guest);
  EXPECT_EQ(host, nullptr);
}

TEST(KnetDirectJoin, AdoptedSenderIsDroppedWhenSilent) {
  KnetUdpSocket* host = nullptr;
  KnetUdpSocket* guest = nullptr;
  ASSERT_EQ(knet_udp_open(&host, nullptr), 0);
  ASSERT_EQ(knet_udp_open(&guest, nullptr), 0);
  ASSERT_EQ(knet_udp_set_destination(guest, local_text(host->fd).c_str()), 0);
  ASSERT_EQ(knet_direct_join_ping(guest, nullptr), 0);
  knet_wait_readable(host->fd, 500);
  knet_direct_join_probe(host, nullptr, nullptr);
  ASSERT_EQ(knet_udp_has_destination(host), 1);
  knet_udp_close(&guest);  // the guest goes silent
  // The host never probes in this loop, so no answer can be counted. Exactly kKnetAdoptedPingLimit
  // pings go out; the next one returns -1 and clears the destination, leaving the host free to
  // adopt someone else.
  for (int i = 0; i < kKnetAdoptedPingLimit; ++i) EXPECT_EQ(knet_direct_join_ping(host, nullptr), 0) << i;
  EXPECT_EQ(knet_direct_join_ping(host, nullptr), -1);
  EXPECT_EQ(knet_udp_has_destination(host), 0);
  knet_udp_close(&host);
}

// A socket timing a room adopts only a pinger whose PING names that room; any other pinger (a
// player timing the lobby list, a member of another room, a program without rooms) gets its
// PONG and nothing more, so the room's pings never go to it.
TEST(KnetDirectJoin, ARoomsSocketAdoptsOnlyItsOwnRoomsPinger) {
  KnetUdpSocket* host = nullptr;
  ASSERT_EQ(knet_udp_open(&host, nullptr), 0);
  knet_udp_set_room(host, "L7");
  // "L70" and "L" catch a comparison by prefix in either direction. The matching room has to come
  // last, because the host keeps the destination it adopts and would still report one in any case
  // after it.
  const struct {
    const char* room;  // the pinger's room ("": none)
    bool adopted;
  } cases[] = {{"", false}, {"L70", false}, {"L", false}, {"L7", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    KnetUdpSocket* pinger = nullptr;
    ASSERT_EQ(knet_udp_open(&pinger, nullptr), 0);
    knet_udp_set_room(pinger, c.room);
    ASSERT_EQ(knet_udp_set_destination(pinger, local_text(host->fd).c_str()), 0);
    ASSERT_EQ(knet_direct_join_ping(pinger, nullptr), 0);
    ASSERT_EQ(knet_wait_readable(host->fd, 2000), 1);
    // Both effects of a PING happen in this call: the PONG, which is sent for every room, and the
    // adoption, which depends on the room.
    knet_direct_join_probe(host, nullptr, nullptr);
    EXPECT_EQ(knet_udp_has_destination(host), c.adopted ? 1 : 0);
    ASSERT_EQ(knet_wait_readable(pinger->fd, 2000), 1) << "every pinger is answered";
    uint32_t rtt = 0;
    EXPECT_EQ(knet_direct_join_probe(pinger, &rtt, nullptr), 1);
    knet_udp_close(&pinger);
  }
  knet_udp_close(&host);
}

// ---- HTTP --------------------------------------------------------------------------------------

TEST(KnetHttp, Urls) {
  // No sizes are passed along with these buffers, so they must stay large enough for the longest
  // host and path that knet_url_parse writes.
  char host[128], path[512];
  uint16_t port = 0;
  ASSERT_EQ(knet_url_parse("http://192.168.1.1:5000/rootDesc.xml", host, &port, path), 1);
  EXPECT_STREQ(host, "192.168.1.1");
  EXPECT_EQ(port, 5000);
  EXPECT_STREQ(path, "/rootDesc.xml");
  ASSERT_EQ(knet_url_parse("http://192.168.1.1", host, &port, path), 1);
  EXPECT_EQ(port, 80);
  EXPECT_STREQ(path, "/");
  // The scheme is matched in lower case only, https is not spoken, the host may not be empty, and
  // the port must be from 1 to 65535.
  for (const char* bad : {"HTTP://192.168.1.1/", "https://192.168.1.1/", "http://192.168.1.1:0/", "http:///x",
                          "192.168.1.1:80/", "http://h:99999/"})
    EXPECT_EQ(knet_url_parse(bad, host, &port, path), 0) << bad;

  // A leading slash replaces the base's whole path, while a relative name replaces what follows
  // its last slash: "/desc/root.xml" gives "/desc/ctl/IPConn". A full URL ignores the base, and
  // without a base the text is copied as it is.
  struct Case {
    const char* url;
    const char* base;
    const char* out;
  } cases[] = {
      {"/ctl/IPConn", "http://192.168.1.1:5000/rootDesc.xml", "http://192.168.1.1:5000/ctl/IPConn"},
      {"ctl/IPConn", "http://192.168.1.1:5000/desc/root.xml", "http://192.168.1.1:5000/desc/ctl/IPConn"},
      {"ctl/IPConn", "http://192.168.1.1:5000", "http://192.168.1.1:5000/ctl/IPConn"},
      {"http://10.0.0.1/x", "http://192.168.1.1:5000/a", "http://10.0.0.1/x"},
      {"ctl", nullptr, "ctl"},
  };
  for (const Case& c : cases) {
    char out[256];
    ASSERT_EQ(knet_url_resolve(c.url, c.base, out, sizeof out), 1);
    EXPECT_STREQ(out, c.out) << c.url;
  }
}

// A one-connection TCP server on loopback that the test drives by hand.
struct TcpPeer {
  int listener = -1;
  int conn = -1;
  uint16_t port = 0;
  TcpPeer() {
    listener = corvael_test::bind_loopback(SOCK_STREAM, &port);
    // Once the socket listens, the system completes connections on its own, so the client can
    // connect before accept is called.
    listen(listener, 4);
  }
  ~TcpPeer() {
    // conn stays -1 until a client is accepted. A test that closes it by hand must set it back to
    // -1, or the descriptor would be closed twice.
    if (conn >= 0) close(conn);
    close(listener);
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // Client and server share one thread, so the request is stepped between short waits; blocking in
  // accept or recv would leave nobody to send. Each loop makes at most 100 rounds of up to 10 ms,
  // and whatever has arrived by then is returned.
  std::string accept_and_read(KnetHttpRequest* req) {
    for (int i = 0; i < 100 && conn < 0; ++i) {
      knet_http_step(req);
      if (knet_wait_readable(listener, 10) == 1) conn = accept(listener, nullptr, nullptr);
    }
    std::string in;
    // Reading stops at the blank line after the headers. The body may or may not have come with
    // it, so callers should compare only the header part.
    for (int i = 0; i < 100 && in.find("\r\n\r\n") == std::string::npos; ++i) {
      knet_http_step(req);
      if (knet_wait_readable(conn, 10) != 1) continue;
      char buf[4096];
      const ssize_t n = recv(conn, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) in.append(buf, size_t(n));
    }
    return in;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test program.
  void write(const std::string& s) const { send(conn, s.data(), s.size(), MSG_NOSIGNAL); }
};

// Returns as soon as the request is done or failed, and otherwise its state when the time is up. A
// test can thus also assert that a request is still receiving.
int step_until_settled(KnetHttpRequest* req, int max_ms) {
  const uint64_t end = knet_now_ms() + uint64_t(max_ms);
  while (knet_now_ms() < end) {
    const int s = knet_http_step(req);
    if (s == kKnetHttpDone || s == kKnetHttpFailed) return s;
    knet_sleep_us(2000);
  }
  return knet_http_step(req);
}

TEST(KnetHttp, ContentLengthCompletesWithoutAClose) {
  TcpPeer peer;
  KnetHttpRequest req;
  // With an action and a body the request goes out as a POST with a SOAPAction header; the calls
  // below that pass null for both produce a GET.
  ASSERT_EQ(knet_http_start(&req, peer.url("/ctl").c_str(), "urn:x#Act", "<b/>", 2000), 0);
  const std::string in = peer.accept_and_read(&req);
  EXPECT_EQ(in.substr(0, in.find("\r\n\r\n") + 4),
            "POST /ctl HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port) +
                "\r\nUser-Agent: tamsel-net\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                "SOAPAction: \"urn:x#Act\"\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
  // Five of the ten body bytes are sent. Taking the length from X-Content-Length would finish the
  // request at three, and the lower-case name with two spaces checks that the real header is still
  // recognised.
  peer.write("HTTP/1.1 200 OK\r\nX-Content-Length: 3\r\ncontent-length:  10\r\n\r\n01234");
  EXPECT_EQ(step_until_settled(&req, 100), kKnetHttpReceiving) << "X-Content-Length does not count";
  peer.write("56789");
  // The peer keeps the connection open, so only the count reaching 10 can complete the request.
  ASSERT_EQ(step_until_settled(&req, 1000), kKnetHttpDone);
  EXPECT_EQ(req.status, 200);
  EXPECT_STREQ(req.response + req.header_len, "0123456789");
  knet_http_release(&req);
}

TEST(KnetHttp, DeadlinesAndBadAnswers) {
  {
    TcpPeer stall;
    KnetHttpRequest req;
    ASSERT_EQ(knet_http_start(&req, stall.url("/d.xml").c_str(), nullptr, nullptr, 300), 0);
    const std::string in = stall.accept_and_read(&req);
    EXPECT_EQ(in.rfind("GET /d.xml HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u);
    // No real Content-Length is given and the connection stays open, so the end of the body is
    // unknown until the 300 ms run out. The 404 still counts as done: failure is about the
    // exchange, not the status code.
    stall.write("HTTP/1.1 404 Not Found\r\nX-Content-Length: 3\r\n\r\nabc");
    ASSERT_EQ(step_until_settled(&req, 1500), kKnetHttpDone) << "headers then a stall complete at the deadline";
    EXPECT_EQ(req.status, 404);
    EXPECT_STREQ(req.response + req.header_len, "abc");
    knet_http_release(&req);
  }
  {
    TcpPeer silent;
    KnetHttpRequest req;
    ASSERT_EQ(knet_http_start(&req, silent.url("/").c_str(), nullptr, nullptr, 300), 0);
    silent.accept_and_read(&req);
    // The same deadline without a single byte received is a failure, unlike the stalled answer
    // above.
    EXPECT_EQ(step_until_settled(&req, 1500), kKnetHttpFailed);
    knet_http_release(&req);
  }
  {
    TcpPeer junk;
    KnetHttpRequest req;
    ASSERT_EQ(knet_http_start(&req, junk.url("/").c_str(), nullptr, nullptr, 1000), 0);
    junk.accept_and_read(&req);
    junk.write("SSH-2.0-nothing\r\n\r\n");
    // The client sees the end of the stream after text that is no HTTP status line, so a closed
    // connection alone does not make an answer complete.
    close(junk.conn);
    junk.conn = -1;
    EXPECT_EQ(step_until_settled(&req, 1500), kKnetHttpFailed) << "no status line";
    knet_http_release(&req);
  }
  KnetHttpRequest req;
  EXPECT_EQ(knet_http_start(&req, "https://127.0.0.1/", nullptr, nullptr, 100), -1);
  // A refused URL leaves the request idle, and releasing it is still allowed.
  EXPECT_EQ(req.state, kKnetHttpIdle);
  knet_http_release(&req);
}

}  // namespace
