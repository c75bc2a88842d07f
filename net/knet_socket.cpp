/*
 * Wraps POSIX sockets, clocks, random bytes and the resolver in functions that check their
 * arguments first. Bare uint32_t addresses are in host byte order and are swapped only where a
 * sockaddr_in is filled or read. Names resolve either through a blocking call or a bounded one;
 * the bounded one keeps requests and answers in g_lookups, and settle and start_lookup run only
 * while their caller holds g_lookup_mutex. The address listing collects interfaces, sorts them,
 * then drops equal neighbours, so it depends on the sort order.
 */
#include "net/knet_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {
std::atomic<uint32_t> g_route_probe{0xC0000201u};  // 192.0.2.1

// Connecting a UDP socket sends no datagram; it only makes the kernel choose a route and a source
// address, which getsockname then reads back. Without a usable route the result is 0, which
// knet_sort_local_addresses takes as no default.
uint32_t default_route_address() {
  const int fd = knet_udp_socket();
  if (fd < 0) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  to.sin_addr.s_addr = htonl(g_route_probe.load());
  uint32_t result = 0;
  sockaddr_in self{};
  socklen_t len = sizeof self;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 && self.sin_family == AF_INET)
    result = ntohl(self.sin_addr.s_addr);
  int f = fd;
  knet_socket_close(&f);
  return result;
}
}  // namespace

void knet_copy_text(char* dst, size_t cap, const char* src) {
  if (!dst || !cap) return;
  size_t n = src ? std::strlen(src) : 0;
  if (n >= cap) n = cap - 1;
  if (n) std::memcpy(dst, src, n);
  dst[n] = '\0';
}

bool knet_parse_dotted_ipv4(const char* s, uint32_t* out) {
  if (!s || !out) return false;
  uint32_t v = 0;
  for (int part = 0; part < 4; ++part) {
    if (part && *s++ != '.') return false;
    if (*s < '0' || *s > '9') return false;
    unsigned n = 0;
    int digits = 0;
    while (*s >= '0' && *s <= '9') {
      n = n * 10 + unsigned(*s++ - '0');
      // Both limits matter: 256 fails on its value, 0001 on its fourth digit. A leading zero stays
      // decimal, so 010 means 10.
      if (++digits > 3 || n > 255) return false;
    }
    v = v << 8 | n;
  }
  if (*s) return false;
  *out = v;
  return true;
}

int knet_net_init() { return 0; }
int knet_socket_valid(int fd) { return fd >= 0 ? 1 : 0; }
int knet_udp_socket() { return socket(AF_INET, SOCK_DGRAM, 0); }

// Sets the caller's descriptor to -1, so a second call does nothing and cannot close a number the
// system has meanwhile given to another file.
void knet_socket_close(int* fd) {
  if (!fd) return;
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

int knet_set_reuse_addr(int fd, int value) {
  if (fd < 0) return -1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value);
}

int knet_set_broadcast(int fd, int flag) {
  if (fd < 0) return -1;
  const int v = flag ? 1 : 0;
  return setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &v, sizeof v);
}

int knet_set_recv_buffer(int fd, int bytes) {
  if (fd < 0) return -1;
  return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

int knet_bind(int fd, const sockaddr_in* addr) {
  if (fd < 0 || !addr) return -1;
  return bind(fd, reinterpret_cast<const sockaddr*>(addr), sizeof(sockaddr_in));
}

int knet_set_nonblocking(int fd) {
  if (fd < 0) return -1;
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// would_block is cleared before the checks, so after -1 it separates an empty queue from a real
// failure. A datagram longer than cap is cut to cap with no sign of it in the result.
int knet_recvfrom(int fd, void* buf, size_t cap, sockaddr_in* from, int* would_block) {
  if (would_block) *would_block = 0;
  if (fd < 0 || (!buf && cap)) return -1;
  socklen_t len = sizeof(sockaddr_in);
  const ssize_t n = recvfrom(fd, buf, cap, 0, reinterpret_cast<sockaddr*>(from), from ? &len : nullptr);
  if (n < 0) {
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && would_block) *would_block = 1;
    return -1;
  }
  return int(n);
}

int knet_sendto(int fd, const void* data, size_t len, const sockaddr_in* to) {
  if (fd < 0 || !to || (!data && len)) return -1;
  const ssize_t n =
      sendto(fd, data, len, 0, reinterpret_cast<const sockaddr*>(to), sizeof(sockaddr_in));
  return n < 0 ? -1 : int(n);
}

uint64_t knet_now_ms() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

void knet_sleep_us(uint32_t us) {
  if (!us) return;
  timespec ts{time_t(us / 1000000u), long(us % 1000000u) * 1000};
  // An interrupted nanosleep writes the time still to go into ts, so the retry sleeps only the
  // remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int knet_wait_readable(int fd, int timeout_ms) {
  if (fd < 0) return -1;
  pollfd p{fd, POLLIN, 0};
  // A negative time-out would make poll wait without end; here it becomes a check that returns at
  // once.
  const int r = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (r < 0) return -1;
  return r > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) ? 1 : 0;
}

int knet_random_bytes(void* buf, size_t len) {
  if (len && !buf) return -1;
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint8_t* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  int result = 0;
  while (got < len) {
    const ssize_t n = read(fd, p + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file counts as failure too: the caller gets all len bytes or -1, and after -1 buf may
    // be partly filled.
    if (n <= 0) {
      result = -1;
      break;
    }
    got += size_t(n);
  }
  close(fd);
  return result;
}

// The host is copied before the port is read, so a bad port returns -1 with host already
// overwritten; *port changes only on success.
int knet_parse_host_port(const char* text, char* host, size_t host_cap, uint16_t* port) {
  if (!text || !port) return -1;
  const char* colon = std::strrchr(text, ':');
  if (!colon) return -1;
  const size_t host_len = size_t(colon - text);
  if (host && host_cap) {
    if (host_len >= host_cap) return -1;
    if (host_len == 0) {
      knet_copy_text(host, host_cap, "0.0.0.0");
    } else {
      std::memcpy(host, text, host_len);
      host[host_len] = '\0';
    }
  }
  const char* p = colon + 1;
  if (!*p) return -1;
  unsigned long v = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + unsigned(*p - '0');
    // Testing after every digit keeps v from overflowing on long input: 65536 is refused as soon
    // as 6553 * 10 + 6 passes the limit.
    if (v > 65535) return -1;
  }
  *port = uint16_t(v);
  return 0;
}

int knet_resolve_ipv4(const char* host, uint16_t port, sockaddr_in* out) {
  if (!out) return -1;
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  uint32_t lit = 0;
  if (!host || !*host || std::strcmp(host, "0.0.0.0") == 0) {
    out->sin_addr.s_addr = htonl(INADDR_ANY);
    return 0;
  }
  if (knet_parse_dotted_ipv4(host, &lit)) {
    out->sin_addr.s_addr = htonl(lit);
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  char port_text[8];
  std::snprintf(port_text, sizeof port_text, "%u", unsigned(port));
  addrinfo* list = nullptr;
  if (getaddrinfo(host, port_text, &hints, &list) != 0 || !list) return -1;
  int result = -1;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr && a->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(out, a->ai_addr, sizeof(sockaddr_in));
      result = 0;
      break;
    }
  }
  freeaddrinfo(list);
  return result;
}

namespace {

// One name the bounded resolver looks up, or has: the request stays alive while the resolver's
// own thread may still write to it.
struct NameLookup {
  std::string name;
  addrinfo hints{};
  // Points into name and hints, so the entry must stay at one heap address while pending is true.
  gaicb request{};
  bool pending = false;
  bool ok = false;
  in_addr address{};
  // When settle collected the answer, not when the resolver finished; the keeping periods count
  // from here.
  uint64_t done_ms = 0;
};

constexpr int kNameLookups = 8;
constexpr uint64_t kNameKeptMs = 60000;
constexpr uint64_t kNameFailKeptMs = 10000;

std::mutex g_lookup_mutex;
std::unique_ptr<NameLookup> g_lookups[kNameLookups];

// Takes the answer of a finished request (false while it runs).
bool settle(NameLookup& l) {
  const int e = gai_error(&l.request);
  if (e == EAI_INPROGRESS) return false;
  l.pending = false;
  l.ok = false;
  for (addrinfo* a = e == 0 ? l.request.ar_result : nullptr; a; a = a->ai_next)
    if (a->ai_family == AF_INET && a->ai_addr && a->ai_addrlen >= sizeof(sockaddr_in)) {
      l.address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
      l.ok = true;
      break;
    }
  if (l.request.ar_result) freeaddrinfo(l.request.ar_result);
  l.request.ar_result = nullptr;
  l.done_ms = knet_now_ms();
  return true;
}

// Prefers an empty place, then the finished entry with the oldest done_ms. Pending entries are
// passed over, so with eight names in progress a ninth gets nullptr until one has been settled.
NameLookup* start_lookup(const char* host) {
  int slot = -1;
  uint64_t oldest = UINT64_MAX;
  for (int i = 0; i < kNameLookups; ++i) {
    if (!g_lookups[i]) {
      slot = i;
      break;
    }
    if (!g_lookups[i]->pending && g_lookups[i]->done_ms < oldest) {
      oldest = g_lookups[i]->done_ms;
      slot = i;
    }
  }
  if (slot < 0) return nullptr;  // every place waits for the resolver
  auto l = std::make_unique<NameLookup>();
  l->name = host;
  l->hints.ai_family = AF_INET;
  l->hints.ai_socktype = SOCK_DGRAM;
  l->hints.ai_protocol = IPPROTO_UDP;
  l->request.ar_name = l->name.c_str();
  l->request.ar_request = &l->hints;
  gaicb* list[1] = {&l->request};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return nullptr;
  l->pending = true;
  // Only the pointer moves, so the addresses handed to the resolver stay valid. A finished entry
  // that held this place is freed.
  g_lookups[slot] = std::move(l);
  return g_lookups[slot].get();
}

}  // namespace

int knet_resolve_ipv4_within(const char* host, uint16_t port, sockaddr_in* out, int wait_ms) {
  if (!out) return -1;
  uint32_t lit = 0;
  if (!host || !*host || std::strcmp(host, "0.0.0.0") == 0 || knet_parse_dotted_ipv4(host, &lit))
    return knet_resolve_ipv4(host, port, out);
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  // A kept answer is an address without a port, so each call sets its own and one entry serves
  // several ports.
  out->sin_port = htons(port);
  std::lock_guard<std::mutex> hold(g_lookup_mutex);
  NameLookup* l = nullptr;
  // Read after taking the lock, so that now is not earlier than a done_ms another thread has just
  // written; the unsigned subtraction below would otherwise wrap.
  const uint64_t now = knet_now_ms();
  for (auto& e : g_lookups)
    if (e && e->name == host) l = e.get();
  // An answer ages out after 60000 ms if the name resolved and after 10000 ms if not, so a failure
  // 4000 ms old returns -1 below without a new request.
  if (l && !l->pending && now - l->done_ms >= (l->ok ? kNameKeptMs : kNameFailKeptMs)) l = nullptr;
  if (!l) l = start_lookup(host);
  if (!l) return -1;
  // This first settle takes an answer that arrived between calls, so even a wait_ms of 0 can
  // succeed.
  if (l->pending && !settle(*l)) {
    const uint64_t until = now + uint64_t(wait_ms > 0 ? wait_ms : 0);
    bool done = false;
    for (uint64_t t = knet_now_ms(); !done && t < until; t = knet_now_ms()) {
      const uint64_t wait = until - t;
      const timespec limit{time_t(wait / 1000), long(wait % 1000) * 1000000L};
      const gaicb* list[1] = {&l->request};
      gai_suspend(list, 1, &limit);  // also back early on a signal: the loop waits out the rest
      done = settle(*l);
    }
    if (!done) return -1;  // still resolving: a later call takes the answer
  }
  if (!l->ok) return -1;
  out->sin_addr = l->address;
  return 0;
}

int knet_address_class(uint32_t a) {
  const uint32_t o1 = a >> 24, o2 = (a >> 16) & 0xFF;
  // The masks compare only the network bits: 172.31 passes because 31 & 0xF0 is 16, while 172.32
  // does not. Likewise below, 100.127 passes because 127 & 0xC0 is 64, and 100.128 does not.
  if (o1 == 10 || (o1 == 172 && (o2 & 0xF0) == 16) || (o1 == 192 && o2 == 168)) return 0;
  if (o1 == 100 && (o2 & 0xC0) == 64) return 1;
  if (o1 == 169 && o2 == 254) return 3;
  if (o1 == 127) return 4;
  return 2;
}

int knet_iface_compare(const KnetIfaceEntry* a, const KnetIfaceEntry* b) {
  if (a->default_route != b->default_route) return a->default_route ? -1 : 1;
  if (a->klass != b->klass) return a->klass < b->klass ? -1 : 1;
  if (a->addr != b->addr) return a->addr < b->addr ? -1 : 1;
  return std::strcmp(a->name, b->name);
}

size_t knet_sort_local_addresses(KnetIfaceEntry* e, size_t count, uint32_t default_addr) {
  if (!e) return 0;
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t o1 = e[i].addr >> 24;
    if (o1 == 0 || o1 >= 224) continue;
    e[kept] = e[i];
    e[kept].klass = knet_address_class(e[kept].addr);
    // Class and flag depend on the address alone, so entries with the same address differ at most
    // in name and leave the sort side by side.
    e[kept].default_route = default_addr != 0 && e[kept].addr == default_addr;
    ++kept;
  }
  if (kept > 1)
    std::sort(e, e + kept, [](const KnetIfaceEntry& a, const KnetIfaceEntry& b) {
      return knet_iface_compare(&a, &b) < 0;
    });
  return kept;
}

int knet_list_local_addresses(KnetLocalAddress* out, int cap) {
  if (cap < 0 || (cap > 0 && !out)) return -1;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  size_t room = 16, count = 0;
  KnetIfaceEntry* entries = static_cast<KnetIfaceEntry*>(std::calloc(room, sizeof(KnetIfaceEntry)));
  bool failed = entries == nullptr;
  for (ifaddrs* i = list; i && !failed; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    if (count == room) {
      // Kept in a separate pointer because a failed realloc leaves the old block allocated, and
      // that block is freed below.
      void* grown = std::realloc(entries, room * 2 * sizeof(KnetIfaceEntry));
      if (!grown) {
        failed = true;
        break;
      }
      entries = static_cast<KnetIfaceEntry*>(grown);
      room *= 2;
    }
    KnetIfaceEntry& e = entries[count++];
    std::memset(&e, 0, sizeof e);
    e.addr = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    knet_copy_text(e.name, sizeof e.name, i->ifa_name && *i->ifa_name ? i->ifa_name : "Unnamed interface");
  }
  freeifaddrs(list);
  if (failed) {
    std::free(entries);
    return -1;
  }
  const size_t kept = knet_sort_local_addresses(entries, count, default_route_address());
  size_t distinct = 0;
  for (size_t i = 0; i < kept; ++i) {
    // Comparing with the entry before is enough after the sort; of several names for one address,
    // the one that sorts first is kept.
    if (i && entries[i].addr == entries[i - 1].addr) continue;
    if (distinct < size_t(cap)) {
      const uint32_t a = entries[i].addr;
      std::snprintf(out[distinct].address, sizeof out[distinct].address, "%u.%u.%u.%u", a >> 24,
                    (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
      knet_copy_text(out[distinct].name, sizeof out[distinct].name, entries[i].name);
    }
    ++distinct;
  }
  std::free(entries);
  return distinct > size_t(INT_MAX) ? -1 : int(distinct);
}
