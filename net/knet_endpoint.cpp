/*
 * Gives a session one way to send and receive datagrams over a UDP socket, a pair of callbacks or
 * a hub of up to seven ICE links. The open functions close the endpoint first, so
 * knet_endpoint_init must have run once before them. In relay and hub mode the host also passes
 * each guest's datagrams on to the other guests while receiving. Outside hub mode,
 * knet_endpoint_recv can run incoming datagrams through a simulator that drops or delays them, set
 * up from the environment on the first receive. A peer whose address is not known beforehand is
 * first noted as a source and becomes the peer only through knet_endpoint_adopt_source.
 */
#include "net/knet_endpoint.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/env_table.h"
#include "net/ice_link.h"
#include "net/knet_msg.h"
#include "net/knet_socket.h"

namespace {

// The clock can be replaced by the endpoint's own, so that delays follow the caller's time instead
// of real time.
uint64_t sim_now(const KnetLinkSim* sim) {
  return sim->clock ? sim->clock(sim->clock_user) : knet_now_ms();
}

// A xorshift generator: the same seed gives the same sequence, and so the same pattern of loss.
// State 1 yields 270369. State 0 would yield 0 for ever, which is why a zero seed is replaced at
// creation.
uint32_t sim_draw(KnetLinkSim* sim) {
  uint32_t x = sim->rng;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  sim->rng = x;
  return x;
}

// The hold queue: a pool of slots, the free ones listed, the held ones in a min-heap on their
// (due, seq). Growing doubles the pool (kKnetSimSlots first) up to kKnetSimMaxSlots; false when
// it is there already or memory ran out (nothing changed then).
bool sim_grow(KnetLinkSim* sim) {
  const uint32_t old_cap = sim->cap;
  const uint32_t cap = old_cap ? old_cap * 2 : uint32_t(kKnetSimSlots);
  if (cap > uint32_t(kKnetSimMaxSlots)) return false;
  auto* slots = static_cast<KnetSimHold*>(realloc(sim->slots, sizeof(KnetSimHold) * cap));
  if (!slots) return false;
  // Each new pointer is stored before the next allocation, because realloc has already released
  // the old block. If a later one fails, cap is unchanged and the larger arrays simply wait for
  // another try.
  sim->slots = slots;
  auto* heap = static_cast<uint32_t*>(realloc(sim->heap, sizeof(uint32_t) * cap));
  if (!heap) return false;
  sim->heap = heap;
  auto* free_slots = static_cast<uint32_t*>(realloc(sim->free_slots, sizeof(uint32_t) * cap));
  if (!free_slots) return false;
  sim->free_slots = free_slots;
  // (lowest slot taken first)
  for (uint32_t i = cap; i-- > old_cap;) sim->free_slots[sim->free_count++] = i;
  sim->cap = cap;
  return true;
}

bool sim_before(const KnetLinkSim* sim, uint32_t a, uint32_t b) {
  const KnetSimHold& x = sim->slots[a];
  const KnetSimHold& y = sim->slots[b];
  // The sequence number breaks ties, so datagrams due at the same moment leave in the order they
  // came. With no jitter and a steady clock the queue is first in, first out.
  return x.due != y.due ? x.due < y.due : x.seq < y.seq;
}

// The slot's due time and sequence must be filled in before this call, and there must be room
// below cap. The entry climbs while it is earlier than its parent: from index 5 the parent is 2,
// then 0.
void heap_push(KnetLinkSim* sim, uint32_t slot) {
  uint32_t i = sim->queue++;
  sim->heap[i] = slot;
  while (i > 0) {
    const uint32_t up = (i - 1) / 2;
    if (!sim_before(sim, sim->heap[i], sim->heap[up])) break;
    const uint32_t t = sim->heap[i];
    sim->heap[i] = sim->heap[up];
    sim->heap[up] = t;
    i = up;
  }
}

// The queue must not be empty. The last entry takes the root's place and sinks below whichever
// child is earlier, so the next one due is on top again.
uint32_t heap_pop(KnetLinkSim* sim) {
  const uint32_t top = sim->heap[0];
  sim->heap[0] = sim->heap[--sim->queue];
  uint32_t i = 0;
  for (;;) {
    const uint32_t l = 2 * i + 1, r = l + 1;
    uint32_t m = i;
    if (l < sim->queue && sim_before(sim, sim->heap[l], sim->heap[m])) m = l;
    if (r < sim->queue && sim_before(sim, sim->heap[r], sim->heap[m])) m = r;
    if (m == i) break;
    const uint32_t t = sim->heap[i];
    sim->heap[i] = sim->heap[m];
    sim->heap[m] = t;
    i = m;
  }
  return top;
}

// A decimal number that starts with a digit and fits 32 bits; false otherwise (counts as unset).
bool env_u32(EnvVar var, uint32_t* out) {
  const char* text = env_raw(var);
  if (!text || text[0] < '0' || text[0] > '9') return false;
  uint64_t v = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + uint64_t(*p - '0');
    // Tested after every digit, so the 64-bit sum cannot overflow however long the text is.
    // Reading stops at the first non-digit: "12ms" gives 12.
    if (v > 0xFFFFFFFFull) return false;
  }
  *out = uint32_t(v);
  return true;
}

bool same_addr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Little-endian at bytes 4 and 5. Callers make sure that the datagram has at least 14 bytes.
uint16_t dgram_type(const uint8_t* d) { return uint16_t(d[4] | (d[5] << 8)); }

bool from_host_only(uint16_t type) { return type == KNET_MSG_START || type == KNET_MSG_DELAY_CHANGE; }

// With a key set: the inner length when the tag verifies, else -1. Without one, the length itself.
int auth_check(const KnetEndpoint* ep, const uint8_t* d, int len) {
  if (!ep->auth) return len;
  return knet_msg_auth_open(d, len, ep->auth);
}

// Keeps the latest source until one is adopted. Noting it does not open the way back:
// knet_endpoint_send still fails while has_peer is 0.
void learn_source(KnetEndpoint* ep, const sockaddr_in& src) {
  if (ep->relay || !ep->learn_peer || ep->has_peer) return;
  ep->learned = src;
  ep->source_learned = 1;
}

int resolve_text(const char* text, bool need_port, sockaddr_in* out) {
  if (!text) return -1;
  char host[256];
  uint16_t port = 0;
  if (knet_parse_host_port(text, host, sizeof host, &port) != 0) return -1;
  // Port 0 is fine for a local address, where the kernel picks one, but useless for a peer.
  if (need_port && port == 0) return -1;
  // An empty host means every local interface, so ":7777" listens on all of them.
  return knet_resolve_ipv4(host[0] ? host : "0.0.0.0", port, out);
}

// Relay receive on a UDP host: returns 1 to hand the datagram to the session, 0 to drop it.
int relay_route(KnetEndpoint* ep, const uint8_t* d, int len, const sockaddr_in& src) {
  const int inner = auth_check(ep, d, len);
  // Too short to hold a sender byte: passed to the session but neither registered nor forwarded. A
  // negative length means the tag did not verify, and that datagram is dropped and counted.
  if (inner < 14) {
    if (inner < 0) ep->forged++;
    return inner < 0 ? 0 : 1;
  }
  const uint16_t type = dgram_type(d);
  if (from_host_only(type)) return 1;  // a guest's START or DELAY_CHANGE goes no further
  const uint8_t s = d[10];
  if (s <= 7) {
    if (s == 0) {  // slot 0 is this host; nobody else speaks for it
      ep->forged++;
      return 0;
    }
    if (ep->peer_known[s] && !same_addr(ep->slot_addr[s], src)) {
      ep->forged++;  // another source claims a registered slot
      return 0;
    }
    for (int i = 1; i < 8; ++i)
      if (i != s && ep->peer_known[i] && same_addr(ep->slot_addr[i], src)) {
        ep->forged++;  // a registered guest speaks for a second slot
        return 0;
      }
    ep->slot_addr[s] = src;
    ep->peer_known[s] = 1;
    ep->has_peer = 1;
  } else {
    // A spectator's wire index: forwarded only once its source is registered to some slot.
    bool registered = false;
    for (int i = 1; i < 8; ++i)
      if (ep->peer_known[i] && same_addr(ep->slot_addr[i], src)) registered = true;
    if (!registered) return 1;
  }
  // The sender is left out by address, not by slot, which also covers a spectator index sharing a
  // guest's source. The whole datagram goes on, tag included, so that the receivers can check it
  // themselves.
  for (int i = 1; i < 8; ++i)
    if (ep->peer_known[i] && !same_addr(ep->slot_addr[i], src))
      knet_sendto(ep->sock, d, size_t(len), &ep->slot_addr[i]);
  return 1;
}

}  // namespace

// Must run before any other call, since closing and opening read the kind and the simulator
// pointer.
void knet_endpoint_init(KnetEndpoint* ep) {
  if (!ep) return;
  memset(ep, 0, sizeof *ep);
  ep->sock = -1;
}

// Only a UDP socket is owned and closed here; callback targets and ICE links are just forgotten
// and remain the caller's. The key, the clock and the forged count are kept, so a key set before
// opening still applies afterwards.
void knet_endpoint_close(KnetEndpoint* ep) {
  if (!ep) return;
  if (ep->kind == KNET_EP_UDP) knet_socket_close(&ep->sock);
  ep->sock = -1;
  ep->kind = KNET_EP_CLOSED;
  ep->send_cb = nullptr;
  ep->recv_cb = nullptr;
  ep->user = nullptr;
  memset(ep->links, 0, sizeof ep->links);
  ep->next_link = 0;
  ep->has_peer = ep->source_learned = ep->learn_peer = ep->relay = 0;
  memset(ep->peer_known, 0, sizeof ep->peer_known);
  memset(ep->slot_addr, 0, sizeof ep->slot_addr);
  memset(&ep->peer, 0, sizeof ep->peer);
  memset(&ep->learned, 0, sizeof ep->learned);
  if (ep->sim) knet_link_sim_free(ep->sim);
  ep->sim = nullptr;
  // Lets the next opening read the simulator settings again.
  ep->sim_checked = 0;
}

void knet_endpoint_set_auth(KnetEndpoint* ep, const KnetAuthKey* key) {
  // Only the pointer is kept, so the key must outlive its use here. Null turns the tag check off.
  if (ep) ep->auth = key;
}

int knet_endpoint_open_udp(KnetEndpoint* ep, const char* local) {
  if (!ep) return -1;
  knet_endpoint_close(ep);
  sockaddr_in addr{};
  if (resolve_text(local, false, &addr) != 0) return -1;
  int fd = knet_udp_socket();
  if (fd < 0) return -1;
  // Every option must succeed, or the socket is closed and the endpoint stays closed. The buffer
  // of 256 KiB absorbs bursts between two receive calls.
  if (knet_set_reuse_addr(fd, 1) != 0 || knet_set_recv_buffer(fd, 262144) != 0 ||
      knet_bind(fd, &addr) != 0 || knet_set_nonblocking(fd) != 0) {
    knet_socket_close(&fd);
    return -1;
  }
  ep->sock = fd;
  ep->kind = KNET_EP_UDP;
  return 0;
}

int knet_endpoint_open_peer(KnetEndpoint* ep, const char* local, const char* peer) {
  if (knet_endpoint_open_udp(ep, local) != 0) return -1;
  // With no peer given, the endpoint waits to learn one and cannot send until it is adopted.
  if (!peer || !peer[0]) {
    ep->has_peer = 0;
    ep->learn_peer = 1;
    return 0;
  }
  sockaddr_in addr{};
  // Connecting makes the kernel discard datagrams from other sources.
  if (resolve_text(peer, true, &addr) != 0 ||
      connect(ep->sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    knet_endpoint_close(ep);
    return -1;
  }
  ep->peer = addr;
  ep->has_peer = 1;
  return 0;
}

int knet_endpoint_open_relay(KnetEndpoint* ep, const char* local) {
  if (knet_endpoint_open_udp(ep, local) != 0) return -1;
  // The slots start empty, so sending reaches nobody until guests have registered through
  // relay_route.
  ep->has_peer = ep->learn_peer = 0;
  ep->relay = 1;
  return 0;
}

int knet_endpoint_open_callbacks(KnetEndpoint* ep, KnetEndpointSendFn send, KnetEndpointRecvFn recv,
                                 void* user) {
  if (!ep || !send || !recv) return -1;
  knet_endpoint_close(ep);
  ep->kind = KNET_EP_CALLBACKS;
  ep->send_cb = send;
  ep->recv_cb = recv;
  ep->user = user;
  return 0;
}

int knet_endpoint_open_hub(KnetEndpoint* ep, KnetEndpointSendFn send, KnetEndpointRecvFn recv,
                           KnetIceLink* const links[8]) {
  // The callbacks are called with a link as their first argument, not with a user pointer.
  if (!ep || !send || !recv || !links) return -1;
  knet_endpoint_close(ep);
  bool any = false;
  // Slot 0 is the host itself, so links[0] is ignored. At least one of the others must be present,
  // or the endpoint stays closed.
  for (int i = 1; i < 8; ++i) {
    ep->links[i] = links[i];
    any = any || links[i];
  }
  if (!any) {
    memset(ep->links, 0, sizeof ep->links);
    return -1;
  }
  ep->kind = KNET_EP_HUB;
  ep->send_cb = send;
  ep->recv_cb = recv;
  ep->has_peer = ep->learn_peer = 0;
  ep->relay = 1;
  return 0;
}

int knet_endpoint_send(KnetEndpoint* ep, const void* data, size_t len) {
  if (!ep || !data || len == 0) return -1;
  switch (ep->kind) {
    case KNET_EP_UDP: {
      if (ep->sock < 0) return -1;
      if (!ep->relay) return ep->has_peer ? knet_sendto(ep->sock, data, len, &ep->peer) : -1;
      // The result is the length of the last send that worked, or 0 when no guest was reached. A
      // failure toward one guest does not stop the others.
      int last = 0;
      for (int i = 1; i < 8; ++i) {
        if (!ep->peer_known[i]) continue;
        const int n = knet_sendto(ep->sock, data, len, &ep->slot_addr[i]);
        if (n >= 0) last = n;
      }
      return last;
    }
    case KNET_EP_CALLBACKS:
      return ep->send_cb ? ep->send_cb(ep->user, data, len) : -1;
    case KNET_EP_HUB: {
      if (!ep->send_cb) return -1;
      int last = 0;
      for (int i = 1; i < 8; ++i) {
        if (!ep->links[i]) continue;
        const int n = ep->send_cb(ep->links[i], data, len);
        if (n >= 0) last = n;
      }
      return last;
    }
    default:
      return -1;
  }
}

// Returns a length, 0 when nothing is waiting, or -1 on error. The source address is given only in
// UDP mode, and src_given tells whether it was.
int knet_endpoint_recv_raw(KnetEndpoint* ep, void* buf, size_t cap, sockaddr_in* src, int* src_given) {
  if (src_given) *src_given = 0;
  if (!ep || !buf || cap == 0) return -1;
  switch (ep->kind) {
    case KNET_EP_UDP: {
      if (ep->sock < 0) return -1;
      // Rejected datagrams are read over, so a 0 means that the socket is empty and not merely
      // that a stranger wrote.
      for (;;) {
        sockaddr_in from{};
        int would_block = 0;
        const int n = knet_recvfrom(ep->sock, buf, cap, &from, &would_block);
        if (n < 0) return would_block ? 0 : -1;
        if (!ep->relay) {
          if (ep->has_peer && !same_addr(from, ep->peer)) continue;  // a stranger
        } else if (!relay_route(ep, static_cast<const uint8_t*>(buf), n, from)) {
          continue;
        }
        if (src) *src = from;
        if (src_given) *src_given = 1;
        return n;
      }
    }
    case KNET_EP_CALLBACKS: {
      if (!ep->recv_cb) return -1;
      size_t got = 0;
      // A non-zero result from the callback is treated as nothing waiting, not as an error.
      if (ep->recv_cb(ep->user, buf, cap, &got) != 0) return 0;
      return int(got);
    }
    case KNET_EP_HUB: {
      if (!ep->recv_cb) return -1;
      // Starts after the link served last, so one busy guest cannot starve the rest. With
      // next_link at 3 the order is 3 to 7, then 1 and 2, with slot 0 skipped.
      for (int k = 0; k < 8; ++k) {
        const int s = (ep->next_link + k) % 8;
        if (s == 0 || !ep->links[s]) continue;
        // Stays on a link until it yields an acceptable datagram or runs empty; discarded ones do
        // not cost the link its turn.
        for (;;) {
          size_t got = 0;
          if (ep->recv_cb(ep->links[s], buf, cap, &got) != 0) break;
          if (got < 14) continue;
          const uint8_t* d = static_cast<const uint8_t*>(buf);
          const int inner = auth_check(ep, d, int(got));
          // The link is the sender's identity: a forged tag, a borrowed sender byte or a guest's
          // START or DELAY_CHANGE is neither forwarded nor handed on.
          if (ep->auth && (inner < 14 || from_host_only(dgram_type(d)) || d[10] != s)) {
            ep->forged++;
            continue;
          }
          // Marks the slot as heard from. Sending does not depend on it here, as it goes by the
          // links.
          ep->peer_known[s] = 1;
          ep->has_peer = 1;
          for (int o = 1; o < 8; ++o)
            if (o != s && ep->links[o]) ep->send_cb(ep->links[o], buf, got);
          ep->next_link = (s + 1) % 8;
          return int(got);
        }
      }
      return 0;
    }
    default:
      return 0;
  }
}

int knet_endpoint_recv(KnetEndpoint* ep, void* buf, size_t cap) {
  if (!ep || !buf || cap == 0) return -1;
  if (ep->kind == KNET_EP_HUB) return knet_endpoint_recv_raw(ep, buf, cap, nullptr, nullptr);
  if (!ep->sim_checked) {
    // Created on the first receive and not at opening. A null result is remembered through
    // sim_checked, so the environment is read once per opening.
    ep->sim = knet_link_sim_init();
    if (ep->sim) {
      ep->sim->clock = ep->clock;
      ep->sim->clock_user = ep->clock_user;
    }
    ep->sim_checked = 1;
  }
  sockaddr_in src{};
  int given = 0;
  if (!ep->sim) {
    const int n = knet_endpoint_recv_raw(ep, buf, cap, &src, &given);
    if (n > 0 && given) learn_source(ep, src);
    return n;
  }
  knet_link_sim_banner(ep->sim);
  uint8_t scratch[1200];
  int raw = 0;
  // Empties the transport into the hold queue before releasing anything, so each datagram's delay
  // starts close to its arrival. Only a datagram the simulator refuses is handed on at once.
  for (;;) {
    raw = knet_endpoint_recv_raw(ep, scratch, sizeof scratch, &src, &given);
    if (raw <= 0) break;
    // A non-zero result means the simulator took it, whether to hold it or to lose it.
    if (knet_link_sim_hold(ep->sim, scratch, size_t(raw), given ? &src : nullptr)) continue;
    if (size_t(raw) <= cap) {
      memcpy(buf, scratch, size_t(raw));
      if (given) learn_source(ep, src);
      return raw;
    }
    break;  // refused and too large for the caller: discarded
  }
  sockaddr_in held{};
  const int n = knet_link_sim_release(ep->sim, buf, cap, &held);
  if (n > 0) {
    // Holds without a source were stored as zeros, so a filled family or port marks a real one. It
    // is learnt at release, together with the datagram it belongs to.
    if (held.sin_family != 0 || held.sin_port != 0) learn_source(ep, held);
    return n;
  }
  // A transport error is reported only when no held datagram was due; those are delivered first.
  return raw < 0 ? -1 : 0;
}

void knet_endpoint_adopt_source(KnetEndpoint* ep) {
  // Works once: after it has_peer is set and further calls return here, so a later source cannot
  // replace the peer.
  if (!ep || ep->relay || !ep->learn_peer || ep->has_peer || !ep->source_learned) return;
  ep->peer = ep->learned;
  ep->has_peer = 1;
  ep->source_learned = 0;
  // From now on the kernel itself filters every other source.
  if (ep->kind == KNET_EP_UDP && ep->sock >= 0)
    connect(ep->sock, reinterpret_cast<const sockaddr*>(&ep->peer), sizeof ep->peer);
}

// ---- Link simulator ----

KnetLinkSim* knet_link_sim_init() {
  uint32_t latency = 0, loss = 0, jitter = 0, seed = 0;
  if (!env_u32(EnvVar::KNET_SIM_LATENCY_MS, &latency)) latency = 0;
  if (!env_u32(EnvVar::KNET_SIM_LOSS_PCT, &loss)) loss = 0;
  // Jitter alone does not engage the simulator; some latency or loss must be set.
  if (latency == 0 && loss == 0) return nullptr;
  if (loss > 90) {
    fprintf(stderr,
            "knet: KNET_SIM_LOSS_PCT=%u clamped to 90 — above that the handshakes never complete "
            "and the run measures nothing\n",
            loss);
    fflush(stderr);
    loss = 90;
  }
  if (latency > uint32_t(kKnetSimMaxLatency)) {
    fprintf(stderr,
            "knet: KNET_SIM_LATENCY_MS=%u exceeds the %u ms ceiling — refusing to engage (a hold "
            "that long is indistinguishable from a hung link)\n",
            latency, unsigned(kKnetSimMaxLatency));
    fflush(stderr);
    return nullptr;
  }
  if (!env_u32(EnvVar::KNET_SIM_JITTER_MS, &jitter)) jitter = 0;
  // The delay is computed from latency minus jitter in unsigned numbers, so a larger jitter would
  // wrap to a huge value.
  if (jitter > latency) {
    fprintf(stderr,
            "knet: KNET_SIM_JITTER_MS=%u clamped to the %u ms latency (a wider spread would need "
            "negative delay)\n",
            jitter, latency);
    fflush(stderr);
    jitter = latency;
  }
  if (!env_u32(EnvVar::KNET_SIM_SEED, &seed) || seed == 0) seed = kKnetSimDefaultSeed;
  auto* sim = static_cast<KnetLinkSim*>(calloc(1, sizeof(KnetLinkSim)));
  if (!sim) return nullptr;
  if (!sim_grow(sim)) {
    free(sim);
    return nullptr;
  }
  sim->latency = latency;
  sim->jitter = jitter;
  sim->loss = loss;
  sim->rng = seed;
  sim->next_banner = 0;
  knet_link_sim_banner(sim);
  return sim;
}

// Repeats at most every 10 seconds by the simulator's clock. The counters start at zero and
// next_banner too, so creation prints it at once.
void knet_link_sim_banner(KnetLinkSim* sim) {
  if (!sim) return;
  const uint64_t now = sim_now(sim);
  if (now < sim->next_banner) return;
  fprintf(stderr,
          "knet: *** LINK SIMULATOR ENGAGED *** +%ums recv delay, +/-%ums jitter, %u%% loss (this "
          "side only; peer adds its own). held=%llu dropped=%llu overflow=%llu queue=%u/%u\n",
          sim->latency, sim->jitter, sim->loss, (unsigned long long)sim->held,
          (unsigned long long)sim->dropped, (unsigned long long)sim->overflow, sim->peak,
          unsigned(kKnetSimMaxSlots));
  fflush(stderr);
  sim->next_banner = now + 10000;
}

void knet_link_sim_free(KnetLinkSim* sim) {
  if (!sim) return;
  fprintf(stderr, "knet: link simulator released — held=%llu dropped=%llu overflow=%llu peak queue=%u\n",
          (unsigned long long)sim->held, (unsigned long long)sim->dropped,
          (unsigned long long)sim->overflow, sim->peak);
  fflush(stderr);
  free(sim->slots);
  free(sim->heap);
  free(sim->free_slots);
  free(sim);
}

// Returns 1 when the datagram was taken, be it queued or lost, and 0 when the caller has to
// deliver it. The limit of 1200 bytes matches the scratch buffer in knet_endpoint_recv.
int knet_link_sim_hold(KnetLinkSim* sim, const void* data, size_t len, const sockaddr_in* src) {
  if (!sim || !data || len == 0 || len > 1200) return 0;
  // With a loss of 5, remainders 0 to 4 out of 100 are dropped.
  if (sim->loss > 0 && sim_draw(sim) % 100 < sim->loss) {
    sim->dropped++;
    return 1;
  }
  if (sim->free_count == 0 && !sim_grow(sim)) {
    sim->overflow++;
    fprintf(stderr,
            "knet: LINK SIMULATOR OVERFLOW — hold queue full at %u, delivering undelayed (total "
            "%llu). Timings in this run are NOT the configured ones.\n",
            sim->cap, (unsigned long long)sim->overflow);
    fflush(stderr);
    return 0;
  }
  uint64_t delay = sim->latency;
  // Spreads evenly around the latency: 100 ms with a jitter of 20 gives 80 plus 0 to 40, so 80 to
  // 120 ms. A later datagram can thus overtake an earlier one.
  if (sim->jitter > 0) delay = sim->latency - sim->jitter + sim_draw(sim) % (2 * sim->jitter + 1);
  const uint32_t slot = sim->free_slots[--sim->free_count];
  KnetSimHold& h = sim->slots[slot];
  memcpy(h.data, data, len);
  h.len = len;
  h.due = sim_now(sim) + delay;
  h.seq = sim->next_seq++;
  if (src)
    h.src = *src;
  else
    memset(&h.src, 0, sizeof h.src);
  // Pushed only now, because its place in the heap depends on the due time and sequence written
  // above.
  heap_push(sim, slot);
  sim->held++;
  if (sim->queue > sim->peak) sim->peak = sim->queue;
  return 1;
}

int knet_link_sim_release(KnetLinkSim* sim, void* buf, size_t cap, sockaddr_in* src) {
  if (!sim || sim->queue == 0) return 0;
  // The root is the earliest, so if it is not due yet, nothing is.
  if (sim->slots[sim->heap[0]].due > sim_now(sim)) return 0;
  const uint32_t slot = heap_pop(sim);
  // The slot is listed as free before it is copied out, which works because nothing can take it
  // before the next hold.
  sim->free_slots[sim->free_count++] = slot;
  const KnetSimHold& h = sim->slots[slot];
  if (!buf || h.len > cap) {
    fprintf(stderr,
            "knet: link simulator dropping a %u-byte datagram into a %u-byte buffer — this is a "
            "caller bug, not simulated loss\n",
            unsigned(h.len), unsigned(cap));
    fflush(stderr);
    return 0;
  }
  memcpy(buf, h.data, h.len);
  if (src) *src = h.src;
  return int(h.len);
}

// ---- ICE adapters ----

int knet_ice_endpoint_send(void* link, const void* data, size_t len) {
  return knet_ice_send(static_cast<KnetIceLink*>(link), data, len);
}

// Hands the link's result on unchanged; the endpoint reads zero as a datagram received and
// anything else as none.
int knet_ice_endpoint_recv(void* link, void* buf, size_t cap, size_t* out_len) {
  return knet_ice_recv(static_cast<KnetIceLink*>(link), buf, cap, out_len);
}
