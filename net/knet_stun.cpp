/*
 * Asks a STUN server which public address and port it sees for a local UDP socket. knet_stun_query
 * runs the exchange: it resolves the server, draws a random transaction id, binds, then resends
 * one request at growing intervals while knet_stun_parse judges the replies. A single deadline,
 * counted from before the name look-up, covers both look-up and exchange.
 * knet_stun_public_endpoint turns the result into text. The default server name is state shared by
 * these functions.
 */
#include "net/knet_stun.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "net/knet_socket.h"

namespace {

constexpr uint32_t kCookie = 0x2112A442u;
constexpr uint16_t kDefaultPort = 19302;
constexpr int32_t kDefaultTimeout = 750;
constexpr int32_t kMaxTimeout = 1000;

std::string& default_server() {
  static std::string host = "stun.l.google.com";
  return host;
}

uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

void knet_stun_set_default_server(const char* host) { default_server() = host ? host : ""; }
// Points into the shared string, so the next knet_stun_set_default_server can make it invalid; a
// config filled by knet_stun_config_defaults holds the same pointer.
const char* knet_stun_default_server() { return default_server().c_str(); }

void knet_stun_config_defaults(KnetStunConfig* config) {
  if (!config) return;
  config->server_host = knet_stun_default_server();
  config->server_port = kDefaultPort;
  config->timeout_ms = kDefaultTimeout;
}

void knet_stun_build_request(const uint8_t txid[12], uint8_t out[20]) {
  out[0] = 0x00;
  out[1] = 0x01;
  out[2] = 0x00;
  out[3] = 0x00;
  out[4] = 0x21;
  out[5] = 0x12;
  out[6] = 0xA4;
  out[7] = 0x42;
  std::memcpy(out + 8, txid, 12);
}

// Returns 0 for a usable reply, -1 for a malformed one and 1 for a reply to another transaction.
// The id is tested before the body, so a late reply to some other request is passed over rather
// than counted as malformed.
int knet_stun_parse(const uint8_t* data, size_t length, const uint8_t txid[12], uint32_t* address,
                    uint16_t* port) {
  if (!data || !txid || length < 20) return -1;
  if (be16(data) != 0x0101 || be32(data + 4) != kCookie) return -1;
  if (std::memcmp(data + 8, txid, 12) != 0) return 1;
  const size_t declared = be16(data + 2);
  if (declared % 4 != 0 || declared != length - 20 || length <= 20) return -1;

  bool have_mapped = false, have_xor = false;
  uint32_t mapped_addr = 0, xor_addr = 0;
  uint16_t mapped_port = 0, xor_port = 0;
  size_t at = 20;
  while (length - at >= 4) {
    const uint16_t type = be16(data + at);
    const size_t len = be16(data + at + 2);
    // Values are padded to 4 bytes: a length of 5 occupies 8. Checking the padded size as well
    // keeps at within length, so length - at cannot wrap.
    const size_t padded = (len + 3) & ~size_t(3);
    if (len > length - at - 4 || padded > length - at - 4) return -1;
    const uint8_t* value = data + at + 4;
    if (type == 0x0001 || type == 0x0020) {
      if (len != 8 || value[0] != 0 || value[1] != 0x01) return -1;
      uint16_t p = be16(value + 2);
      uint32_t a = be32(value + 4);
      if (type == 0x0020) {
        // The port is masked with the cookie's upper half: 0x3D84 ^ 0x2112 is 0x1C96, port 7318.
        p ^= 0x2112;
        a ^= kCookie;
      }
      const uint32_t first = a >> 24;
      if (first < 1 || first > 223 || p == 0) return -1;
      if (type == 0x0020) {
        have_xor = true;
        xor_addr = a;
        xor_port = p;
      } else {
        have_mapped = true;
        mapped_addr = a;
        mapped_port = p;
      }
    }
    at += 4 + padded;
  }
  if (at != length) return -1;
  if (!have_xor && !have_mapped) return -1;
  // The XOR form wins wherever it stands in the message; the plain one serves only when it is
  // absent.
  if (address) *address = have_xor ? xor_addr : mapped_addr;
  if (port) *port = have_xor ? xor_port : mapped_port;
  return 0;
}

// Results: 0 success, -1 bad bind_text, -2 a name not resolved, -3 a socket, connect, send or
// receive failure, -4 no reply in time, -5 time ran out after at least one malformed reply, -6 no
// random bytes, -7 bind failed.
int knet_stun_query(const KnetStunConfig* config, const char* bind_text, uint32_t* address, uint16_t* port) {
  if (address) *address = 0;
  if (port) *port = 0;
  const char* host = config && config->server_host && *config->server_host ? config->server_host
                                                                           : knet_stun_default_server();
  const uint16_t server_port = config && config->server_port ? config->server_port : kDefaultPort;
  int32_t timeout = config ? config->timeout_ms : 0;
  if (timeout <= 0) timeout = kDefaultTimeout;
  if (timeout > kMaxTimeout) timeout = kMaxTimeout;

  knet_net_init();
  // The server's name is looked up within the query's own time-out: a name no resolver answers
  // (a network without DNS) costs the caller no more than the time-out.
  const uint64_t start = knet_now_ms();
  sockaddr_in server{};
  if (!host || !*host || knet_resolve_ipv4_within(host, server_port, &server, timeout) != 0) return -2;

  uint8_t txid[12];
  if (knet_random_bytes(txid, sizeof txid) != 0) return -6;
  uint8_t request[20];
  knet_stun_build_request(txid, request);

  int fd = knet_udp_socket();
  if (!knet_socket_valid(fd)) return -3;
  // Has to precede bind to take effect there: it lets the query share a local port with another
  // socket that has set the same option.
  knet_set_reuse_addr(fd, 1);
  knet_set_nonblocking(fd);
  sockaddr_in local{};
  if (bind_text && *bind_text) {
    char bind_host[128];
    uint16_t bind_port = 0;
    if (knet_parse_host_port(bind_text, bind_host, sizeof bind_host, &bind_port) != 0 || bind_port == 0) {
      knet_socket_close(&fd);
      return -1;
    }
    if (knet_resolve_ipv4(bind_host[0] ? bind_host : "0.0.0.0", bind_port, &local) != 0) {
      knet_socket_close(&fd);
      return -2;
    }
  } else {
    knet_resolve_ipv4("0.0.0.0", 0, &local);
  }
  if (knet_bind(fd, &local) != 0) {
    knet_socket_close(&fd);
    return -7;
  }
  // The only peer is the server: the kernel then drops datagrams from anyone else.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    knet_socket_close(&fd);
    return -3;
  }

  int32_t interval = 250;
  bool unacceptable = false;
  auto elapsed = [&] { return int64_t(knet_now_ms() - start); };
  int result = 1;
  while (result == 1) {
    if (elapsed() >= timeout) {
      result = unacceptable ? -5 : -4;
      break;
    }
    // Each send carries the same transaction id, so a reply to an earlier send still counts.
    if (knet_sendto(fd, request, sizeof request, &server) < 0) {
      result = -3;
      break;
    }
    for (;;) {
      const int64_t left = timeout - elapsed();
      const int wait_ms = int(left < interval ? (left < 0 ? 0 : left) : interval);
      const int ready = knet_wait_readable(fd, wait_ms);
      if (ready < 0) {
        result = -3;
        break;
      }
      if (ready == 0) break;
      uint8_t buf[2048];
      sockaddr_in from{};
      int would_block = 0;
      const int n = knet_recvfrom(fd, buf, sizeof buf, &from, &would_block);
      if (n < 0) {
        if (would_block) break;
        result = -3;
        break;
      }
      // A datagram queued between bind and connect escapes the kernel's filter, so the sender is
      // compared here too.
      if (from.sin_addr.s_addr != server.sin_addr.s_addr || from.sin_port != server.sin_port) continue;
      uint32_t a = 0;
      uint16_t p = 0;
      const int parsed = knet_stun_parse(buf, size_t(n), txid, &a, &p);
      if (parsed == 0) {
        if (address) *address = a;
        if (port) *port = p;
        result = 0;
        break;
      }
      if (parsed < 0) unacceptable = true;
      // A steady run of unfitting replies would keep the inner loop going, so the deadline is
      // tested here as well.
      if (elapsed() >= timeout) {
        result = unacceptable ? -5 : -4;
        break;
      }
    }
    if (result != 1) break;
    // With a 750 ms time-out and an instant look-up, requests leave at about 0 and 250 ms: the
    // interval grows from 250 to 500, and that second wait ends at the deadline.
    interval = interval < timeout / 2 ? interval * 2 : timeout;
  }
  knet_socket_close(&fd);
  return result;
}

int knet_stun_public_endpoint(const KnetStunConfig* config, const char* bind_text, char* out, size_t cap) {
  if (!out || cap == 0) return -1;
  out[0] = 0;
  if (!bind_text || !*bind_text) return -1;
  uint32_t a = 0;
  uint16_t p = 0;
  const int r = knet_stun_query(config, bind_text, &a, &p);
  if (r != 0) return r;
  const int n = std::snprintf(out, cap, "%u.%u.%u.%u:%u", a >> 24, (a >> 16) & 255u, (a >> 8) & 255u, a & 255u,
                              unsigned(p));
  // snprintf returns the length it needed, so a cut text is noticed and cleared; the longest
  // endpoint takes 22 bytes with its terminator.
  if (n < 0 || size_t(n) >= cap) {
    out[0] = 0;
    return -1;
  }
  return 0;
}
