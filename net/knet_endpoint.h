// The datagram pipe of a peer session: a UDP socket to one peer or as the host's relay, a pair of
// caller callbacks (one ICE link), or a hub over up to seven ICE links; plus the receive-side link
// simulator that the KNET_SIM_* environment variables switch on.
//
// When an authentication key is set (knet_endpoint_set_auth), the relay and the hub forward nothing
// whose keyed tag does not verify, bind each sender slot to the source that first spoke for it (and
// each source to one slot), and never pass on START or DELAY_CHANGE from a guest.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

struct KnetAuthKey;
struct KnetIceLink;

enum KnetEndpointKind { KNET_EP_CLOSED = 0, KNET_EP_UDP = 1, KNET_EP_CALLBACKS = 2, KNET_EP_HUB = 3 };

typedef int (*KnetEndpointSendFn)(void* link_or_user, const void* data, size_t len);
typedef int (*KnetEndpointRecvFn)(void* link_or_user, void* buf, size_t cap, size_t* out_len);
typedef uint64_t (*KnetClockFn)(void* user);

// The hold queue starts with room for kKnetSimSlots datagrams and grows (doubling) to hold what
// the link holds, up to kKnetSimMaxSlots; only past that does a datagram go undelayed (counted as
// an overflow, the run's timings then no longer the configured ones).
constexpr int kKnetSimSlots = 256;
constexpr int kKnetSimMaxSlots = 16384;
constexpr int kKnetSimMaxLatency = 2000;
constexpr uint32_t kKnetSimDefaultSeed = 0x5eed1234u;

struct KnetSimHold {
  uint8_t data[1200];
  uint64_t len;
  uint64_t due;
  uint64_t seq;  // hold order: of two equally due, the earlier held goes first
  sockaddr_in src;
};

struct KnetLinkSim {
  KnetSimHold* slots;  // cap holds; those not in the heap are listed in free_slots
  uint32_t* heap;      // indices of the held slots, a min-heap on (due, seq)
  uint32_t* free_slots;
  uint32_t cap, free_count;
  uint64_t next_seq;
  uint32_t latency, jitter, loss, rng;
  uint64_t next_banner;
  uint64_t held, overflow, dropped;
  uint32_t queue, peak;  // held now, and the most ever held at once
  KnetClockFn clock;  // null: the monotonic clock
  void* clock_user;
};

struct KnetEndpoint {
  int kind;
  int sock;
  sockaddr_in peer;
  sockaddr_in learned;
  int has_peer;
  int source_learned;
  int learn_peer;
  int relay;
  int peer_known[8];
  sockaddr_in slot_addr[8];
  KnetEndpointSendFn send_cb;
  KnetEndpointRecvFn recv_cb;
  void* user;
  KnetIceLink* links[8];
  int next_link;
  KnetLinkSim* sim;
  int sim_checked;
  // Not cleared by close: set by the owning session.
  const KnetAuthKey* auth;  // relay and hub drop datagrams whose tag does not verify
  KnetClockFn clock;        // clock of the simulator; null: monotonic
  void* clock_user;
  uint32_t forged;  // datagrams the relay or hub refused for their tag or their source
};

void knet_endpoint_init(KnetEndpoint* ep);
void knet_endpoint_close(KnetEndpoint* ep);
void knet_endpoint_set_auth(KnetEndpoint* ep, const KnetAuthKey* key);
int knet_endpoint_open_udp(KnetEndpoint* ep, const char* local);
int knet_endpoint_open_peer(KnetEndpoint* ep, const char* local, const char* peer);
int knet_endpoint_open_relay(KnetEndpoint* ep, const char* local);
int knet_endpoint_open_callbacks(KnetEndpoint* ep, KnetEndpointSendFn send, KnetEndpointRecvFn recv,
                                 void* user);
int knet_endpoint_open_hub(KnetEndpoint* ep, KnetEndpointSendFn send, KnetEndpointRecvFn recv,
                           KnetIceLink* const links[8]);
int knet_endpoint_send(KnetEndpoint* ep, const void* data, size_t len);
int knet_endpoint_recv(KnetEndpoint* ep, void* buf, size_t cap);
int knet_endpoint_recv_raw(KnetEndpoint* ep, void* buf, size_t cap, sockaddr_in* src, int* src_given);
void knet_endpoint_adopt_source(KnetEndpoint* ep);

// The simulator from the environment, or null when it asks for none (or for too long a hold).
KnetLinkSim* knet_link_sim_init();
void knet_link_sim_free(KnetLinkSim* sim);
// 1 held or dropped (consumed), 0 refused (the caller delivers the datagram at once).
int knet_link_sim_hold(KnetLinkSim* sim, const void* data, size_t len, const sockaddr_in* src);
// Length of the earliest due datagram copied out, 0 when none is due or it did not fit.
int knet_link_sim_release(KnetLinkSim* sim, void* buf, size_t cap, sockaddr_in* src);
void knet_link_sim_banner(KnetLinkSim* sim);

// ICE adapters for callback and hub endpoints.
int knet_ice_endpoint_send(void* link, const void* data, size_t len);
int knet_ice_endpoint_recv(void* link, void* buf, size_t cap, size_t* out_len);
