// Public endpoint discovery for a host: its game UDP port is mapped on a UPnP gateway found by
// SSDP, else by NAT-PMP toward the default gateway, else learnt by STUN from the game port itself;
// when all fail the lobby server relays the match. A state machine advanced without blocking from
// the host endpoint driver's step. While it exists the game port answers host reachability probes.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "net/knet_http.h"

enum KnetDiscoveryState : int32_t {
  kKnetDiscSsdp = 0,
  kKnetDiscDescription = 1,
  kKnetDiscAddMapping = 2,
  kKnetDiscExternalIp = 3,
  kKnetDiscNatpmpAddress = 4,
  kKnetDiscNatpmpMapping = 5,
  kKnetDiscStun = 6,
  kKnetDiscDone = 7,
};

// The status the host endpoint driver copies out every step.
struct KnetDiscoveryStatus {
  int done = 0;
  char endpoint[64] = {};
  char method[12] = {};
  char label[32] = {};
  char message[200] = {};
  uint16_t local_port = 0;
  uint32_t probes_answered = 0;
};

// Host probes: "KNET_HOSTPROBE_1 " then a decimal token, answered with "KNET_HOSTPROBE_1_ACK " and
// the same token. At most this many answers per second to one source, and in all.
constexpr int kKnetHostProbePerSource = 4;
constexpr int kKnetHostProbeTotal = 32;

struct KnetHostProbeLimiter {
  struct Slot {
    uint32_t addr;
    uint16_t port;
    int count;
  };
  uint64_t window_ms = 0;
  int total = 0;
  Slot slots[kKnetHostProbeTotal] = {};
  int used = 0;
};

struct KnetHostDiscovery {
  int game_fd = -1;
  int ssdp_fd = -1;
  int natpmp_fd = -1;
  KnetHttpRequest http;
  int32_t state = kKnetDiscSsdp;
  int routers = 0;
  uint64_t deadline_ms = 0;
  // STUN
  uint64_t stun_next_ms = 0;
  int stun_sent = 0;
  uint8_t stun_txid[12] = {};
  sockaddr_in stun_server{};
  char stun_text[128] = {};
  // UPnP
  char location[512] = {};
  char control_url[512] = {};
  char service_type[96] = {};
  char local_address[48] = {};
  // NAT-PMP
  char gateway[48] = {};
  char external_address[48] = {};
  sockaddr_in gateway_addr{};
  uint16_t mapped_port = 0;
  int mapped_by_natpmp = 0;
  KnetDiscoveryStatus status;
  KnetHostProbeLimiter limiter;
};

// Environment switches read at creation.
//   KNET_HOST_RELAY_NO_ROUTER=1   no SSDP or NAT-PMP, straight to STUN
//   KNET_HOST_RELAY_ENDPOINT=t    finish at once with t, method "env"
int knet_discovery_create(KnetHostDiscovery** out, uint16_t port, const char* stun_server, int routers);
void knet_discovery_step(KnetHostDiscovery* d);
void knet_discovery_destroy(KnetHostDiscovery* d);
// Removes a confirmed router mapping (blocking up to 600 ms for UPnP), then destroys the context.
void knet_upnp_unmap(KnetHostDiscovery** holder);

// ---- readers, shared with the fuzz harnesses ---------------------------------------------------

// The LOCATION value of an SSDP answer; 1 when non-empty.
int knet_ssdp_location(const char* answer, char* out, size_t cap);
// 1 when the location URL names the answer's own source address and that address is private.
int knet_ssdp_location_trusted(const char* location, uint32_t source_addr);
// The text of the first start tag <name> or <prefix:name>; 1 when found.
int knet_xml_text(const char* xml, const char* name, char* out, size_t cap);
// The control URL (absolute) and service type of the best WAN connection service; 1 when found.
int knet_upnp_parse_description(const char* xml, const char* location, char* control, size_t control_cap,
                                char* service, size_t service_cap);
// The SOAP body of an action with (name, value) arguments; its length, or -1 when it does not fit.
int knet_soap_body(const char* service, const char* action, const char* const* args, int nargs, char* out,
                   size_t cap);
// The default gateway from the text of the kernel's route table; 1 with a dotted quad.
int knet_gateway_parse(const char* table, char* out, size_t cap);
int knet_gateway_address(char* out, size_t cap);
// NAT-PMP answers: external address (opcode 0x80) and mapping (0x81). 1 when usable.
int knet_natpmp_parse_address(const uint8_t* data, size_t len, uint32_t* addr);
int knet_natpmp_parse_mapping(const uint8_t* data, size_t len, uint16_t* external_port);
// The answer to a host probe (0 when the datagram is not one in its exact form), into out.
size_t knet_host_probe_answer(const uint8_t* data, size_t len, uint8_t* out, size_t cap);
// 1 when one more answer to this source fits the per-second limits (and counts it).
int knet_host_probe_allow(KnetHostProbeLimiter* l, const sockaddr_in& from, uint64_t now_ms);

// Answers host probes waiting on a socket; the number answered. Direct-join latency PINGs get
// their PONG (not counted); other datagrams go to `other` (when given) or are dropped.
int knet_host_probe_drain(int fd, KnetHostProbeLimiter* l,
                          void (*other)(void* ctx, const uint8_t* data, size_t len), void* ctx);
