#include "net/knet_beacon.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "net/knet_socket.h"

namespace {

constexpr uint64_t kBeaconIntervalMs = 1000;
constexpr uint64_t kBeaconFreshMs = 5000;
constexpr uint64_t kRttCapMs = 60000;

void copy_flat(char* dst, size_t cap, const char* src) {
  knet_copy_text(dst, cap, src ? src : "");
  for (char* p = dst; *p; ++p)
    if (*p == '\r' || *p == '\n') *p = ' ';
}

// Parses a private endpoint; the address comes out in host order.
bool parse_private(const char* text, uint32_t* addr_out, uint16_t* port_out) {
  if (!text) return false;
  const char* colon = std::strchr(text, ':');
  const size_t len = std::strlen(text);
  if (!colon || colon == text || colon == text + len - 1) return false;
  unsigned a = 0, b = 0, c = 0, d = 0;
  int port = 0, used = 0;
  if (std::sscanf(text, "%u.%u.%u.%u:%d%n", &a, &b, &c, &d, &port, &used) != 5) return false;
  if (size_t(used) != len) return false;
  if (a > 255 || b > 255 || c > 255 || d > 255 || port < 1 || port > 65535) return false;
  const bool is_private = a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
  if (!is_private) return false;
  if (addr_out) *addr_out = (a << 24) | (b << 16) | (c << 8) | d;
  if (port_out) *port_out = uint16_t(port);
  return true;
}

int open_udp(uint32_t addr, uint16_t port, bool reuse, bool broadcast) {
  int fd = knet_udp_socket();
  if (!knet_socket_valid(fd)) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(addr);
  local.sin_port = htons(port);
  if ((reuse && knet_set_reuse_addr(fd, 1) != 0) || (broadcast && knet_set_broadcast(fd, 1) != 0) ||
      knet_set_nonblocking(fd) != 0 || knet_bind(fd, &local) != 0) {
    knet_socket_close(&fd);
    return -1;
  }
  return fd;
}

// Whether a direct-join text's fourth line is `room` (any text when `room` is empty).
bool names_room(const char* text, const char* room) {
  if (!room[0]) return true;
  const char* p = text;
  for (int line = 0; line < 3 && p; ++line) {
    p = std::strchr(p, '\n');
    if (p) ++p;
  }
  if (!p) return false;
  const size_t len = std::strlen(room);
  return std::strncmp(p, room, len) == 0 && (p[len] == '\n' || p[len] == 0);
}

bool same_peer(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

bool knet_lan_endpoint_is_private(const char* text) { return parse_private(text, nullptr, nullptr); }

// The line runs to the next newline (overwritten with a zero, the cursor moves past it) or to the
// end; trailing CR and LF are removed.
char* knet_next_line(char** cursor) {
  if (!cursor || !*cursor || !**cursor) return nullptr;
  char* line = *cursor;
  char* nl = std::strchr(line, '\n');
  if (nl) {
    *nl = 0;
    *cursor = nl + 1;
  } else {
    *cursor = line + std::strlen(line);
  }
  size_t n = std::strlen(line);
  while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = 0;
  return line;
}

// ---- beacon ------------------------------------------------------------------------------------

int knet_beacon_publisher_open(KnetBeaconSocket** out, uint16_t port) {
  if (!out) return -1;
  *out = nullptr;
  knet_net_init();
  auto* b = new (std::nothrow) KnetBeaconSocket();
  if (!b) return -1;
  b->fd = open_udp(0, 0, false, true);
  if (b->fd < 0) {
    delete b;
    return -1;
  }
  b->port = port ? port : kKnetBeaconPort;
  b->publisher = 1;
  *out = b;
  return 0;
}

int knet_beacon_set(KnetBeaconSocket* pub, const char* lobby_id, const char* endpoint, const char* name) {
  if (!pub || !pub->publisher) return -1;
  KnetLanBeacon rec{};
  knet_copy_text(rec.lobby_id, sizeof rec.lobby_id, lobby_id ? lobby_id : "");
  knet_copy_text(rec.endpoint, sizeof rec.endpoint, endpoint ? endpoint : "");
  knet_copy_text(rec.name, sizeof rec.name, name ? name : "");
  uint32_t addr = 0;
  if (!rec.lobby_id[0] || !parse_private(rec.endpoint, &addr, nullptr)) {
    pub->published = KnetLanBeacon{};
    pub->has_published = 0;
    return -1;
  }
  // Beacons leave from the address they advertise, so a listener sees the sender it is told of.
  if (pub->bound_addr != addr) {
    const int fd = open_udp(addr, 0, false, true);
    if (fd < 0) {
      pub->published = KnetLanBeacon{};
      pub->has_published = 0;
      return -1;
    }
    knet_socket_close(&pub->fd);
    pub->fd = fd;
    pub->bound_addr = addr;
  }
  pub->published = rec;
  pub->has_published = 1;
  pub->next_send_ms = 0;
  return 0;
}

int knet_beacon_send(KnetBeaconSocket* pub) {
  if (!pub || !pub->publisher || !knet_socket_valid(pub->fd)) return -1;
  if (!pub->has_published) return 0;
  const uint64_t now = knet_now_ms();
  if (now < pub->next_send_ms) return 0;
  char buf[512];
  const int n = knet_lan_beacon_write(&pub->published, buf, sizeof buf);
  if (n < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(pub->broadcast_addr);
  to.sin_port = htons(pub->port);
  if (knet_sendto(pub->fd, buf, size_t(n), &to) < 0) return -1;
  pub->next_send_ms = now + kBeaconIntervalMs;
  return 0;
}

int knet_beacon_open(KnetBeaconSocket** out, uint16_t port) {
  if (!out) return -1;
  *out = nullptr;
  knet_net_init();
  auto* b = new (std::nothrow) KnetBeaconSocket();
  if (!b) return -1;
  b->port = port ? port : kKnetBeaconPort;
  b->fd = open_udp(0, b->port, true, true);
  if (b->fd < 0) {
    delete b;
    return -1;
  }
  *out = b;
  return 0;
}

int knet_beacon_poll(KnetBeaconSocket* listener) {
  if (!listener || listener->publisher || !knet_socket_valid(listener->fd)) return 0;
  int accepted = 0;
  // Bounded: at most one table's worth of sweeps per step keeps a flood from holding the caller.
  for (int i = 0; i < 1024; ++i) {
    char buf[512];
    sockaddr_in from{};
    int would_block = 0;
    const int n = knet_recvfrom(listener->fd, buf, 511, &from, &would_block);
    if (n <= 0) break;
    accepted += knet_lan_beacon_parse(listener, buf, size_t(n));
  }
  return accepted;
}

int knet_lan_beacon_parse(KnetBeaconSocket* listener, const char* data, size_t length) {
  if (!listener || listener->publisher || !data) return 0;
  char text[512];
  const size_t n = length > 511 ? 511 : length;
  std::memcpy(text, data, n);
  text[n] = 0;
  char* lines[8] = {};
  char* cursor = text;
  for (char*& line : lines) line = knet_next_line(&cursor);
  if (!lines[0] || std::strcmp(lines[0], "KNETBC1") != 0) return 0;
  if (!lines[1] || std::strcmp(lines[1], "ANNOUNCE") != 0) return 0;
  if (!lines[2] || !lines[2][0]) return 0;
  if (!lines[3] || !knet_lan_endpoint_is_private(lines[3])) return 0;

  KnetLanBeacon rec{};
  knet_copy_text(rec.lobby_id, sizeof rec.lobby_id, lines[2]);
  knet_copy_text(rec.endpoint, sizeof rec.endpoint, lines[3]);
  knet_copy_text(rec.name, sizeof rec.name, lines[4] ? lines[4] : "");
  knet_copy_text(rec.detail_a, sizeof rec.detail_a, lines[5] ? lines[5] : "");
  knet_copy_text(rec.detail_b, sizeof rec.detail_b, lines[6] ? lines[6] : "");
  if (lines[7]) {
    int pw = 0, players = 0, max = 0, started = 0, used = 0;
    if (std::sscanf(lines[7], "pw=%d players=%d max=%d started=%d%n", &pw, &players, &max, &started, &used) == 4 &&
        lines[7][used] == 0) {
      rec.password = pw ? 1 : 0;
      rec.players = players;
      rec.max_players = max;
      rec.started = started ? 1 : 0;
    }
  }

  const uint64_t now = knet_now_ms();
  int free_slot = -1, oldest = -1;
  for (int i = 0; i < kKnetBeaconTable; ++i) {
    KnetBeaconEntry& e = listener->entries[i];
    if (!e.beacon.lobby_id[0]) {
      if (free_slot < 0) free_slot = i;
      continue;
    }
    if (std::strcmp(e.beacon.lobby_id, rec.lobby_id) == 0) {
      e.beacon = rec;
      e.seen_ms = now;
      return 1;
    }
    if (oldest < 0 || e.seen_ms < listener->entries[oldest].seen_ms) oldest = i;
  }
  const int slot = free_slot >= 0 ? free_slot : oldest;
  listener->entries[slot].beacon = rec;
  listener->entries[slot].seen_ms = now;
  if (free_slot >= 0 && listener->used < kKnetBeaconTable) ++listener->used;
  return 1;
}

int knet_beacon_lookup(const KnetBeaconSocket* listener, const char* lobby_id, char* out, size_t cap) {
  if (out && cap) out[0] = 0;
  if (!listener || !lobby_id || !*lobby_id || !out || cap == 0) return 0;
  const uint64_t now = knet_now_ms();
  for (const KnetBeaconEntry& e : listener->entries) {
    if (!e.beacon.lobby_id[0] || std::strcmp(e.beacon.lobby_id, lobby_id) != 0) continue;
    if (now - e.seen_ms > kBeaconFreshMs || !e.beacon.endpoint[0]) return 0;
    knet_copy_text(out, cap, e.beacon.endpoint);
    return 1;
  }
  return 0;
}

void knet_beacon_close(KnetBeaconSocket** holder) {
  if (!holder || !*holder) return;
  knet_socket_close(&(*holder)->fd);
  delete *holder;
  *holder = nullptr;
}

int knet_lan_beacon_write(const KnetLanBeacon* beacon, char* buf, size_t cap) {
  if (!beacon || !buf || cap < 32) return -1;
  char id[40], a[32], name[64], b[64];
  copy_flat(id, sizeof id, beacon->lobby_id);
  copy_flat(a, sizeof a, beacon->detail_a);
  copy_flat(name, sizeof name, beacon->name);
  copy_flat(b, sizeof b, beacon->detail_b);
  if (!id[0] || !knet_lan_endpoint_is_private(beacon->endpoint)) return -1;
  const int n = std::snprintf(buf, cap, "%s\nANNOUNCE\n%s\n%s\n%s\n%s\n%s\npw=%d players=%d max=%d started=%d\n",
                              "KNETBC1", id, beacon->endpoint, name, a, b, beacon->password ? 1 : 0,
                              beacon->players, beacon->max_players, beacon->started ? 1 : 0);
  if (n < 0 || size_t(n) >= cap) return -1;
  return n;
}

// ---- direct-join probe -------------------------------------------------------------------------

int knet_udp_open(KnetUdpSocket** out, const char* bind_text) {
  if (!out) return -1;
  *out = nullptr;
  knet_net_init();
  sockaddr_in local{};
  if (bind_text && *bind_text) {
    char host[128];
    uint16_t port = 0;
    if (knet_parse_host_port(bind_text, host, sizeof host, &port) != 0 || port == 0) return -1;
    if (knet_resolve_ipv4(host[0] ? host : "0.0.0.0", port, &local) != 0) return -1;
  } else {
    knet_resolve_ipv4("0.0.0.0", 0, &local);
  }
  auto* s = new (std::nothrow) KnetUdpSocket();
  if (!s) return -1;
  s->fd = knet_udp_socket();
  if (!knet_socket_valid(s->fd) || knet_set_reuse_addr(s->fd, 1) != 0 || knet_set_nonblocking(s->fd) != 0 ||
      knet_bind(s->fd, &local) != 0) {
    knet_socket_close(&s->fd);
    delete s;
    return -1;
  }
  *out = s;
  return 0;
}

void knet_udp_close(KnetUdpSocket** holder) {
  if (!holder || !*holder) return;
  knet_socket_close(&(*holder)->fd);
  delete *holder;
  *holder = nullptr;
}

int knet_udp_set_destination(KnetUdpSocket* sock, const char* text) {
  if (!sock) return -1;
  sock->dest = sockaddr_in{};
  sock->has_dest = 0;
  sock->adopted = 0;
  sock->unanswered = 0;
  if (!text || !*text) return 0;
  char host[128];
  uint16_t port = 0;
  if (knet_parse_host_port(text, host, sizeof host, &port) != 0 || port == 0) return -1;
  // The parser turns an empty host into the wildcard; a destination needs a real one.
  const char* colon = std::strrchr(text, ':');
  if (colon == text) return -1;
  sockaddr_in dest{};
  if (knet_resolve_ipv4(host, port, &dest) != 0) return -1;
  sock->dest = dest;
  sock->has_dest = 1;
  return 0;
}

int knet_udp_has_destination(const KnetUdpSocket* sock) { return sock && sock->has_dest ? 1 : 0; }

void knet_udp_set_room(KnetUdpSocket* sock, const char* room) {
  if (sock) copy_flat(sock->room, sizeof sock->room, room);
}

int knet_direct_join_read(char* text, const char** token, uint64_t* stamp) {
  if (!text) return 0;
  char* cursor = text;
  char* l1 = knet_next_line(&cursor);
  char* l2 = knet_next_line(&cursor);
  char* l3 = knet_next_line(&cursor);
  if (!l1 || std::strcmp(l1, "KNETDJ1") != 0 || !l2) return 0;
  if (std::strcmp(l2, "PING") == 0) {
    if (token) *token = l3 ? l3 : "0";
    return 1;
  }
  if (std::strcmp(l2, "PONG") != 0 || !l3 || *l3 < '0' || *l3 > '9') return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(l3, &end, 10);
  if (errno != 0 || !end || *end) return 0;
  if (stamp) *stamp = v;
  return 2;
}

size_t knet_direct_join_pong(const uint8_t* data, size_t len, char* out, size_t cap) {
  if (!data || !out || len == 0 || len > 256) return 0;
  char text[257];
  std::memcpy(text, data, len);
  text[len] = 0;
  const char* token = nullptr;
  if (knet_direct_join_read(text, &token, nullptr) != 1 || std::strlen(token) > 240) return 0;
  const int m = std::snprintf(out, cap, "KNETDJ1\nPONG\n%s\n", token);
  return m > 0 && size_t(m) < cap && m < 256 ? size_t(m) : 0;
}

int knet_direct_join_ping(KnetUdpSocket* sock, uint64_t* stamp_out) {
  if (!sock || !sock->has_dest || !knet_socket_valid(sock->fd)) return -1;
  // A destination learnt from a PING sender is dropped once it stops answering.
  if (sock->adopted && sock->unanswered >= kKnetAdoptedPingLimit) {
    knet_udp_set_destination(sock, nullptr);
    return -1;
  }
  const uint64_t now = knet_now_ms();
  char text[257];
  const int n = std::snprintf(text, sizeof text, "KNETDJ1\nPING\n%" PRIu64 "\n%s%s", now, sock->room,
                              sock->room[0] ? "\n" : "");
  if (n <= 0 || n > 256) return -1;
  if (knet_sendto(sock->fd, text, size_t(n), &sock->dest) < 0) return -1;
  ++sock->unanswered;
  if (stamp_out) *stamp_out = now;
  return 0;
}

int knet_direct_join_probe(KnetUdpSocket* sock, uint32_t* rtt_out, uint64_t* token_out) {
  if (!sock || !knet_socket_valid(sock->fd)) return -1;
  // Bounded so that a flood cannot hold the caller's step; what is left waits for the next call.
  for (int i = 0; i < 1024; ++i) {
    char buf[257];
    sockaddr_in from{};
    int would_block = 0;
    const int n = knet_recvfrom(sock->fd, buf, 256, &from, &would_block);
    if (n < 0) return would_block ? 0 : -1;
    if (n == 0) continue;
    char pong[300];  // formed before the reader cuts buf into lines
    const size_t m = knet_direct_join_pong(reinterpret_cast<const uint8_t*>(buf), size_t(n), pong, sizeof pong);
    buf[n] = 0;
    const bool same_room = names_room(buf, sock->room);
    uint64_t v = 0;
    const int kind = knet_direct_join_read(buf, nullptr, &v);
    if (kind == 1) {
      if (m > 0) knet_sendto(sock->fd, pong, m, &from);
      if (!sock->has_dest && same_room) {
        sock->dest = from;
        sock->has_dest = 1;
        sock->adopted = 1;
        sock->unanswered = 0;
      }
      continue;
    }
    if (kind == 2) {
      // Only the destination's answer times it: anyone may send a PONG to a socket whose port
      // the lobby list shows.
      if (!sock->has_dest || !same_peer(from, sock->dest)) continue;
      sock->unanswered = 0;
      if (token_out) *token_out = v;
      if (rtt_out) {
        const uint64_t now = knet_now_ms();
        if (now < v) continue;
        const uint64_t rtt = now - v;
        *rtt_out = uint32_t(rtt > kRttCapMs ? kRttCapMs : rtt);
        return 1;
      }
    }
  }
  return 0;
}
