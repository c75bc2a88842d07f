/*
 * Finds an address at which other players can reach this machine, and answers reachability probes
 * on the game port meanwhile. knet_discovery_create binds the game socket and enters the first
 * stage; knet_discovery_step then drains that socket and runs the handler that fits the current
 * state. A stage that cannot run or times out starts the next one directly, and finish records the
 * result and closes the router sockets. All progress lives in one KnetHostDiscovery, which ends in
 * knet_discovery_destroy or in knet_upnp_unmap, where the latter first asks the router to drop its
 * mapping. The parsers work on plain buffers and touch no discovery state.
 */
#include "net/knet_discovery.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <strings.h>

#include "config/env_table.h"
#include "net/knet_beacon.h"
#include "net/knet_socket.h"
#include "net/knet_stun.h"

namespace {

constexpr const char kProbe[] = "KNET_HOSTPROBE_1 ";
constexpr const char kProbeAck[] = "KNET_HOSTPROBE_1_ACK ";
// The lengths leave out the terminating zero, since probes travel without one: 17 bytes for the
// probe prefix and 21 for the answer prefix, trailing space included.
constexpr size_t kProbeLen = sizeof kProbe - 1;
constexpr size_t kProbeAckLen = sizeof kProbeAck - 1;
constexpr size_t kProbeTokenMax = 20;  // a decimal 64-bit number
constexpr const char kMappingDescription[] = "corvael netplay host";
constexpr const char kSsdpGroup[] = "239.255.255.250";
constexpr uint16_t kNatpmpPort = 5351;
// Longer than the MX value of 2 seconds sent in the search, so a device that delays its answer as
// long as it may is still heard.
constexpr uint64_t kSsdpWaitMs = 2500;
// Limit for one HTTP stage as the state machine sees it, 500 ms above the timeout handed to the
// request itself.
constexpr uint64_t kHttpStageMs = 4500;
constexpr int kHttpTimeoutMs = 4000;
constexpr uint64_t kNatpmpWaitMs = 800;
// Three requests 500 ms apart: with no answer, the stage gives up about 1.5 seconds after the
// first one.
constexpr uint64_t kStunSpacingMs = 500;
constexpr int kStunRequests = 3;
constexpr const char kFailMessage[] =
    "Could not find a public address for this machine: the lobby server will relay the match.";

// Declared ahead because the stages start one another when they fail, from UPnP to NAT-PMP to
// STUN.
void start_upnp(KnetHostDiscovery* d);
void start_natpmp(KnetHostDiscovery* d);
void start_stun(KnetHostDiscovery* d);

// Port 0 lets the kernel choose a free port, so these sockets never compete with the game port.
// The caller owns the returned descriptor; -1 means nothing was left open.
int open_ephemeral(bool nonblocking = true) {
  int fd = knet_udp_socket();
  if (!knet_socket_valid(fd)) return -1;
  sockaddr_in any{};
  knet_resolve_ipv4("0.0.0.0", 0, &any);
  if (knet_bind(fd, &any) != 0 || (nonblocking && knet_set_nonblocking(fd) != 0)) {
    knet_socket_close(&fd);
    return -1;
  }
  return fd;
}

void set_label(KnetHostDiscovery* d, const char* label) {
  knet_copy_text(d->status.label, sizeof d->status.label, label);
}

// The single way into the done state. Null texts count as empty, and an empty endpoint with an
// empty method is how failure is reported. The game socket stays open on purpose of the step
// function, which goes on answering probes after the result is known.
void finish(KnetHostDiscovery* d, const char* endpoint, const char* method, const char* message) {
  knet_copy_text(d->status.endpoint, sizeof d->status.endpoint, endpoint ? endpoint : "");
  knet_copy_text(d->status.method, sizeof d->status.method, method ? method : "");
  knet_copy_text(d->status.message, sizeof d->status.message, message ? message : "");
  set_label(d, "done");
  d->status.done = 1;
  d->state = kKnetDiscDone;
  knet_socket_close(&d->ssdp_fd);
  knet_socket_close(&d->natpmp_fd);
  knet_socket_close(&d->http.fd);
  // The pointer is cleared after the free because a later DeletePortMapping request and the final
  // release use the same http struct.
  std::free(d->http.request);
  d->http.request = nullptr;
}

// Readies the struct for another request. The response buffer is left in place, but with its
// lengths at zero body_of returns nothing from the earlier answer.
void http_reset(KnetHttpRequest* r) {
  knet_socket_close(&r->fd);
  std::free(r->request);
  r->request = nullptr;
  r->request_len = r->sent = r->response_len = r->content_length = r->header_len = 0;
  r->status = 0;
  r->state = kKnetHttpIdle;
}

// Used once HTTP has begun. Failures before that only have the SSDP socket to close and call
// start_natpmp themselves.
void fall_back_to_natpmp(KnetHostDiscovery* d) {
  http_reset(&d->http);
  start_natpmp(d);
}

// A view into the response buffer, not a copy, and not necessarily zero-terminated. It is empty
// while the header is incomplete; the length test keeps the subtraction from wrapping.
std::string_view body_of(const KnetHttpRequest& r) {
  if (!r.response || r.header_len == 0 || r.header_len > r.response_len) return {};
  return std::string_view(r.response + r.header_len, r.response_len - r.header_len);
}

// Sends one SOAP action to the control URL found in the description, so control_url and
// service_type must be filled first. nargs counts name and value pairs, not strings. False means
// that the body did not fit or the request could not start, and nothing needs waiting for.
bool post_action(KnetHostDiscovery* d, const char* action, const char* const* args, int nargs, size_t body_cap,
                 int timeout_ms) {
  char body[2048];
  if (knet_soap_body(d->service_type, action, args, nargs, body, body_cap > sizeof body ? sizeof body : body_cap) < 0)
    return false;
  char soap[160];
  // The SOAPAction value joins type and action, for example
  // urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping.
  std::snprintf(soap, sizeof soap, "%s#%s", d->service_type, action);
  return knet_http_start(&d->http, d->control_url, soap, body, timeout_ms) == 0;
}

// Learns which of this machine's addresses faces the router. Connecting a UDP socket sends
// nothing; it only makes the kernel choose a route and a source address, which getsockname then
// reads. On a machine with several interfaces this picks the one the router can forward to.
bool local_address_toward(const char* host, char* out, size_t cap) {
  sockaddr_in to{};
  if (knet_resolve_ipv4(host, 9, &to) != 0) return false;
  int fd = knet_udp_socket();
  if (!knet_socket_valid(fd)) return false;
  bool ok = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0) {
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &me.sin_addr, text, sizeof text)) {
        knet_copy_text(out, cap, text);
        ok = true;
      }
    }
  }
  knet_socket_close(&fd);
  return ok;
}

void start_upnp(KnetHostDiscovery* d) {
  if (!d->routers) {
    start_stun(d);
    return;
  }
  sockaddr_in group{};
  // A socket of its own keeps the search answers apart from game traffic.
  d->ssdp_fd = open_ephemeral();
  if (d->ssdp_fd < 0 || knet_resolve_ipv4(kSsdpGroup, 1900, &group) != 0) {
    knet_socket_close(&d->ssdp_fd);
    start_natpmp(d);
    return;
  }
  // Both searches go out at once and the first acceptable answer to either wins, since some
  // routers answer for the device and others for the service.
  for (const char* st :
       {"urn:schemas-upnp-org:device:InternetGatewayDevice:1", "urn:schemas-upnp-org:service:WANIPConnection:1"}) {
    char text[256];
    const int n = std::snprintf(text, sizeof text,
                                "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
                                "MX: 2\r\nST: %s\r\n\r\n",
                                st);
    knet_sendto(d->ssdp_fd, text, size_t(n), &group);
  }
  d->state = kKnetDiscSsdp;
  set_label(d, "upnp");
  d->deadline_ms = knet_now_ms() + kSsdpWaitMs;
}

void ssdp_wait(KnetHostDiscovery* d) {
  bool found = false;
  // Reads what is waiting and then returns, with a cap of 256 datagrams so that a busy socket
  // cannot hold up the step.
  for (int i = 0; i < 256 && !found; ++i) {
    char buf[2048];
    sockaddr_in from{};
    int would_block = 0;
    // One byte is held back for the terminating zero that the text search below relies on.
    const int n = knet_recvfrom(d->ssdp_fd, buf, sizeof buf - 1, &from, &would_block);
    if (n < 0) break;
    buf[n] = 0;
    char loc[512];
    // Only a gateway that names itself, on a private address, is believed.
    if (knet_ssdp_location(buf, loc, sizeof loc) && knet_ssdp_location_trusted(loc, ntohl(from.sin_addr.s_addr))) {
      knet_copy_text(d->location, sizeof d->location, loc);
      found = true;
    }
  }
  if (!found) {
    // The deadline is looked at only after the queue is empty, so an answer that arrived in time
    // counts even when the step runs late.
    if (knet_now_ms() >= d->deadline_ms) {
      knet_socket_close(&d->ssdp_fd);
      start_natpmp(d);
    }
    return;
  }
  knet_socket_close(&d->ssdp_fd);
  if (knet_http_start(&d->http, d->location, nullptr, nullptr, kHttpTimeoutMs) != 0) {
    fall_back_to_natpmp(d);
    return;
  }
  d->state = kKnetDiscDescription;
  set_label(d, "upnp");
  d->deadline_ms = knet_now_ms() + kHttpStageMs;
}

// Serves three states with one body: each finished response is read according to the current
// state, which then sends the next request and moves on. The order is description, AddPortMapping,
// GetExternalIPAddress. Any failure, including an HTTP status other than 200, leaves UPnP for
// NAT-PMP.
void upnp_map(KnetHostDiscovery* d) {
  const int s = knet_http_step(&d->http);
  if (s != kKnetHttpDone && s != kKnetHttpFailed) {
    if (knet_now_ms() >= d->deadline_ms) fall_back_to_natpmp(d);
    return;
  }
  if (s != kKnetHttpDone || d->http.status != 200) {
    fall_back_to_natpmp(d);
    return;
  }
  // Copied because the parsers need a terminated string, and because the next request reuses the
  // http struct that the view points into.
  const std::string body(body_of(d->http));
  char port_text[8];
  std::snprintf(port_text, sizeof port_text, "%u", unsigned(d->status.local_port));
  if (d->state == kKnetDiscDescription) {
    char host[128], path[512];
    uint16_t port = 0;
    // All three results are needed before a mapping can be requested: where to send it, a host to
    // measure the route against, and the local address the router should forward to.
    if (!knet_upnp_parse_description(body.c_str(), d->location, d->control_url, sizeof d->control_url,
                                     d->service_type, sizeof d->service_type) ||
        !knet_url_parse(d->control_url, host, &port, path) ||
        !local_address_toward(host, d->local_address, sizeof d->local_address)) {
      fall_back_to_natpmp(d);
      return;
    }
    // The same port is asked for outside and inside, so the endpoint can be built from local_port
    // later. The lease is 7200 seconds, two hours.
    const char* args[] = {"NewRemoteHost", "", "NewExternalPort", port_text, "NewProtocol", "UDP",
                          "NewInternalPort", port_text, "NewInternalClient", d->local_address, "NewEnabled", "1",
                          "NewPortMappingDescription", kMappingDescription, "NewLeaseDuration", "7200"};
    if (!post_action(d, "AddPortMapping", args, 8, 2048, kHttpTimeoutMs)) {
      fall_back_to_natpmp(d);
      return;
    }
    d->state = kKnetDiscAddMapping;
    d->deadline_ms = knet_now_ms() + kHttpStageMs;
    return;
  }
  if (d->state == kKnetDiscAddMapping) {
    // Recorded as soon as the router has accepted the mapping, before its address is known. If the
    // next request fails, knet_upnp_unmap still knows that there is something to remove.
    d->mapped_port = d->status.local_port;
    if (!post_action(d, "GetExternalIPAddress", nullptr, 0, 1024, kHttpTimeoutMs)) {
      fall_back_to_natpmp(d);
      return;
    }
    d->state = kKnetDiscExternalIp;
    d->deadline_ms = knet_now_ms() + kHttpStageMs;
    return;
  }
  char ext[64];
  // A router without a working uplink may report an empty or all-zero address; neither can be
  // advertised, so the search moves on.
  if (!knet_xml_text(body.c_str(), "NewExternalIPAddress", ext, sizeof ext) || !ext[0] ||
      std::strcmp(ext, "0.0.0.0") == 0) {
    fall_back_to_natpmp(d);
    return;
  }
  char endpoint[80], message[200];
  std::snprintf(endpoint, sizeof endpoint, "%s:%u", ext, unsigned(d->status.local_port));
  std::snprintf(message, sizeof message, "Your router forwards UDP port %u (UPnP).", unsigned(d->status.local_port));
  finish(d, endpoint, "upnp", message);
}

void start_natpmp(KnetHostDiscovery* d) {
  // Needs a default gateway as well as permission to talk to routers. Without either one the stage
  // is skipped at no cost in time.
  if (!d->routers || !knet_gateway_address(d->gateway, sizeof d->gateway) ||
      knet_resolve_ipv4(d->gateway, kNatpmpPort, &d->gateway_addr) != 0) {
    start_stun(d);
    return;
  }
  d->natpmp_fd = open_ephemeral();
  // The gateway is the only peer: the kernel drops answers from anyone else.
  if (d->natpmp_fd < 0 ||
      connect(d->natpmp_fd, reinterpret_cast<const sockaddr*>(&d->gateway_addr), sizeof d->gateway_addr) != 0) {
    knet_socket_close(&d->natpmp_fd);
    start_stun(d);
    return;
  }
  // Version 0 and opcode 0 ask for the external address. The mapping is requested only after this
  // has been answered.
  const uint8_t request[2] = {0, 0};
  if (knet_sendto(d->natpmp_fd, request, sizeof request, &d->gateway_addr) < 0) {
    knet_socket_close(&d->natpmp_fd);
    start_stun(d);
    return;
  }
  d->state = kKnetDiscNatpmpAddress;
  set_label(d, "nat-pmp");
  d->deadline_ms = knet_now_ms() + kNatpmpWaitMs;
}

// Runs both NAT-PMP exchanges from one receive loop. The address answer triggers the mapping
// request and switches the state, so a mapping answer already waiting can be read in the same
// call.
void natpmp_map(KnetHostDiscovery* d) {
  for (int i = 0; i < 64; ++i) {
    uint8_t buf[64];
    sockaddr_in from{};
    int would_block = 0;
    const int n = knet_recvfrom(d->natpmp_fd, buf, sizeof buf, &from, &would_block);
    if (n < 0) break;
    if (d->state == kKnetDiscNatpmpAddress) {
      uint32_t ext = 0;
      // Anything that is not a usable address answer is skipped here and the wait goes on until
      // the deadline.
      if (!knet_natpmp_parse_address(buf, size_t(n), &ext)) continue;
      std::snprintf(d->external_address, sizeof d->external_address, "%u.%u.%u.%u", ext >> 24, (ext >> 16) & 255u,
                    (ext >> 8) & 255u, ext & 255u);
      const uint16_t p = d->status.local_port;
      // Opcode 1 maps UDP. The internal port and the suggested external port follow, both
      // big-endian: 7777 is 0x1E61 and goes out as 0x1E, 0x61. The last four bytes are the
      // lifetime, 0x1C20, or 7200 seconds.
      const uint8_t map[12] = {0, 1, 0, 0, uint8_t(p >> 8), uint8_t(p), uint8_t(p >> 8), uint8_t(p), 0, 0, 0x1C, 0x20};
      knet_sendto(d->natpmp_fd, map, sizeof map, &d->gateway_addr);
      d->state = kKnetDiscNatpmpMapping;
      d->deadline_ms = knet_now_ms() + kNatpmpWaitMs;
      continue;
    }
    uint16_t mapped = 0;
    if (!knet_natpmp_parse_mapping(buf, size_t(n), &mapped)) {
      knet_socket_close(&d->natpmp_fd);
      start_stun(d);
      return;
    }
    // The router may grant another external port than the one suggested, so the endpoint uses the
    // mapped port and not local_port.
    d->mapped_port = mapped;
    d->mapped_by_natpmp = 1;
    char endpoint[80], message[200];
    std::snprintf(endpoint, sizeof endpoint, "%s:%u", d->external_address, unsigned(mapped));
    std::snprintf(message, sizeof message, "Your router forwards UDP port %u (NAT-PMP).", unsigned(mapped));
    finish(d, endpoint, "nat-pmp", message);
    return;
  }
  if (knet_now_ms() >= d->deadline_ms) {
    knet_socket_close(&d->natpmp_fd);
    start_stun(d);
  }
}

// The last stage: if the server cannot be resolved or no transaction id can be drawn, the
// discovery finishes at once without an endpoint. It can therefore be done before
// knet_discovery_create returns.
void start_stun(KnetHostDiscovery* d) {
  d->state = kKnetDiscStun;
  set_label(d, "stun");
  d->stun_sent = 0;
  // Zero makes the first request due on the very next step.
  d->stun_next_ms = 0;
  char host[128];
  uint16_t port = 0;
  if (knet_parse_host_port(d->stun_text, host, sizeof host, &port) != 0 || port == 0 ||
      knet_resolve_ipv4(host, port, &d->stun_server) != 0 ||
      knet_random_bytes(d->stun_txid, sizeof d->stun_txid) != 0) {
    finish(d, "", "", kFailMessage);
  }
}

// Only sends and counts; answers come in through on_game_datagram. The step drains the socket
// before calling this, so an answer that is already waiting is taken before the attempt is given
// up.
void stun_step(KnetHostDiscovery* d) {
  const uint64_t now = knet_now_ms();
  if (now < d->stun_next_ms) return;
  if (d->stun_sent >= kStunRequests) {
    finish(d, "", "", kFailMessage);
    return;
  }
  uint8_t request[20];
  // The repeats carry the same transaction id, so a late answer to the first request is still
  // accepted after the second went out.
  knet_stun_build_request(d->stun_txid, request);
  // Sent from the game socket itself, because the address translation to be learnt belongs to that
  // socket's port. Another socket would yield another port.
  knet_sendto(d->game_fd, request, sizeof request, &d->stun_server);
  ++d->stun_sent;
  d->stun_next_ms = now + kStunSpacingMs;
}

// Receives what knet_host_probe_drain could not answer itself. Since finish changes the state,
// later datagrams in the same drain fall out at the first test and cannot replace the result.
void on_game_datagram(void* ctx, const uint8_t* data, size_t len) {
  auto* d = static_cast<KnetHostDiscovery*>(ctx);
  if (d->state != kKnetDiscStun) return;
  uint32_t addr = 0;
  uint16_t port = 0;
  if (knet_stun_parse(data, len, d->stun_txid, &addr, &port) != 0 || port == 0) return;
  char endpoint[64], message[200];
  std::snprintf(endpoint, sizeof endpoint, "%u.%u.%u.%u:%u", addr >> 24, (addr >> 16) & 255u, (addr >> 8) & 255u,
                addr & 255u, unsigned(port));
  std::snprintf(message, sizeof message,
                "No UPnP or NAT-PMP router answered. Players reach you only if UDP port %u is forwarded to this "
                "machine; otherwise the lobby server relays the match.",
                unsigned(d->status.local_port));
  finish(d, endpoint, "stun", message);
}

bool is_private(uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

}  // namespace

// ---- readers -----------------------------------------------------------------------------------

int knet_ssdp_location(const char* answer, char* out, size_t cap) {
  if (out && cap) out[0] = 0;
  if (!answer || !out || cap == 0) return 0;
  const char* line = answer;
  while (*line) {
    const char* eol = std::strchr(line, '\n');
    const size_t len = eol ? size_t(eol - line) : std::strlen(line);
    // Header names compare without regard to case, and the colon must follow directly. The first
    // such line decides, even when its value turns out empty.
    if (len >= 9 && strncasecmp(line, "location", 8) == 0 && line[8] == ':') {
      const char* v = line + 9;
      const char* end = line + len;
      while (v < end && (*v == ' ' || *v == '\t')) ++v;
      while (end > v && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r')) --end;
      size_t n = size_t(end - v);
      // The value is cut to 511 characters and to the caller's buffer, whichever is less; a cut
      // value still counts as found.
      if (n > 511) n = 511;
      if (n > cap - 1) n = cap - 1;
      std::memcpy(out, v, n);
      out[n] = 0;
      return n > 0 ? 1 : 0;
    }
    if (!eol) break;
    line = eol + 1;
  }
  return 0;
}

int knet_ssdp_location_trusted(const char* location, uint32_t source_addr) {
  char host[128], path[512];
  uint16_t port = 0;
  if (!knet_url_parse(location, host, &port, path)) return 0;
  uint32_t addr = 0;
  // The host must be a dotted quad; a name is refused rather than looked up. Both addresses are in
  // host byte order, so the caller converts the socket's address first.
  if (!knet_parse_dotted_ipv4(host, &addr)) return 0;
  return addr == source_addr && is_private(addr) ? 1 : 0;
}

// A plain text search, not an XML parser. Each place where the name occurs must be followed by >
// and preceded by < with at most a prefix between. The text runs to the next closing tag, is cut
// to fit, and is returned without decoding entities.
int knet_xml_text(const char* xml, const char* name, char* out, size_t cap) {
  if (out && cap) out[0] = 0;
  if (!xml || !name || !*name || !out || cap == 0) return 0;
  const size_t name_len = std::strlen(name);
  for (const char* at = std::strstr(xml, name); at; at = std::strstr(at + 1, name)) {
    if (at[name_len] != '>') continue;
    const char* lt = at;
    while (lt > xml && lt[-1] != '<') --lt;
    if (lt == xml) continue;  // no '<' before it
    const char* prefix = lt;
    const size_t plen = size_t(at - prefix);
    if (plen > 0) {
      // Rejects closing tags and longer names. For URLBase, the text before the name is "/" in
      // </URLBase> and "Old" in <OldURLBase>, and both fail; "u:" in <u:URLBase> passes.
      if (prefix[0] == '/' || prefix[plen - 1] != ':') continue;
      bool blank = false;
      for (size_t i = 0; i < plen; ++i) blank |= std::isspace(static_cast<unsigned char>(prefix[i])) != 0;
      if (blank) continue;
    }
    const char* text = at + name_len + 1;
    const char* close = std::strstr(text, "</");
    if (!close) return 0;
    size_t n = size_t(close - text);
    if (n > cap - 1) n = cap - 1;
    std::memcpy(out, text, n);
    out[n] = 0;
    return 1;
  }
  return 0;
}

int knet_upnp_parse_description(const char* xml, const char* location, char* control, size_t control_cap,
                                char* service, size_t service_cap) {
  if (!xml || !control || !service || control_cap == 0 || service_cap == 0) return 0;
  control[0] = 0;
  service[0] = 0;
  char base[256];
  // Relative control URLs are resolved against URLBase when the device gives one, else against the
  // address the description came from.
  if (!knet_xml_text(xml, "URLBase", base, sizeof base) || !base[0]) knet_copy_text(base, sizeof base, location ? location : "");
  static const char* const kWanted[] = {"urn:schemas-upnp-org:service:WANIPConnection:2",
                                        "urn:schemas-upnp-org:service:WANIPConnection:1",
                                        "urn:schemas-upnp-org:service:WANPPPConnection:1"};
  // Types are tried in order of preference over the whole document, so a WANIPConnection:2 near
  // the end beats a WANPPPConnection:1 near the start.
  for (const char* wanted : kWanted) {
    for (const char* at = std::strstr(xml, "<service>"); at; at = std::strstr(at + 1, "<service>")) {
      const char* end = std::strstr(at, "</service>");
      if (!end) break;
      char block[2048];
      size_t n = size_t(end - at);
      if (n > sizeof block - 1) n = sizeof block - 1;
      // Working on a copy of one service element keeps the lookups inside it. Otherwise a service
      // without a controlURL would pick up the one of the next service.
      std::memcpy(block, at, n);
      block[n] = 0;
      char type[128], url[512];
      if (!knet_xml_text(block, "serviceType", type, sizeof type) || std::strcmp(type, wanted) != 0) continue;
      if (!knet_xml_text(block, "controlURL", url, sizeof url) || !url[0]) continue;
      char absolute[512];
      knet_url_resolve(url, base[0] ? base : nullptr, absolute, sizeof absolute);
      knet_copy_text(control, control_cap, absolute);
      knet_copy_text(service, service_cap, wanted);
      return 1;
    }
  }
  return 0;
}

int knet_soap_body(const char* service, const char* action, const char* const* args, int nargs, char* out,
                   size_t cap) {
  if (!service || !action || !out || cap == 0) return -1;
  size_t at = 0;
  auto put = [&](const char* fmt, auto... v) {
    // After one failed append, at stays equal to cap and further appends fail as well.
    if (at >= cap) return false;
    const int n = std::snprintf(out + at, cap - at, fmt, v...);
    if (n < 0 || size_t(n) >= cap - at) {
      at = cap;
      return false;
    }
    at += size_t(n);
    return true;
  };
  bool ok = put("<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:%s xmlns:u=\"%s\">",
                action, service);
  // Arguments lie in pairs, the name at 2 * i and its value after it. The null list is fine when
  // nargs is 0.
  for (int i = 0; ok && i < nargs; ++i) ok = put("<%s>%s</%s>", args[2 * i], args[2 * i + 1], args[2 * i]);
  ok = ok && put("</u:%s></s:Body></s:Envelope>\r\n", action);
  if (!ok) {
    // A partly written envelope is never left for the caller to send.
    out[0] = 0;
    return -1;
  }
  return int(at);
}

int knet_gateway_parse(const char* table, char* out, size_t cap) {
  if (out && cap) out[0] = 0;
  if (!table || !out || cap == 0) return 0;
  // Starts at the first newline, which skips the column headings; the loop then steps past each
  // newline to the next row.
  const char* line = std::strchr(table, '\n');
  while (line && *++line) {
    char iface[32], dest[32], gw[32];
    // A default route has destination zero. The gateway must not be zero, which would mean a route
    // without a router.
    if (std::sscanf(line, "%31s %31s %31s", iface, dest, gw) == 3 && std::strcmp(dest, "00000000") == 0 &&
        std::strcmp(gw, "00000000") != 0) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(gw, &end, 16);
      if (end && *end == 0 && v != 0) {
        // The kernel prints the address as a hexadecimal number whose lowest byte is the first
        // octet on a little-endian machine: 0101A8C0 gives C0, A8, 01, 01, or 192.168.1.1.
        std::snprintf(out, cap, "%lu.%lu.%lu.%lu", v & 255ul, (v >> 8) & 255ul, (v >> 16) & 255ul, (v >> 24) & 255ul);
        return 1;
      }
    }
    line = std::strchr(line, '\n');
  }
  return 0;
}

int knet_gateway_address(char* out, size_t cap) {
  if (out && cap) out[0] = 0;
  FILE* f = std::fopen("/proc/net/route", "r");
  if (!f) return 0;
  // Static keeps 16 KB off the stack, but the buffer is shared, so calls must not overlap. Rows
  // beyond 16383 bytes are not read.
  static char text[16384];
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = 0;
  return knet_gateway_parse(text, out, cap);
}

int knet_natpmp_parse_address(const uint8_t* data, size_t len, uint32_t* addr) {
  // Twelve bytes, version 0, the answer opcode and a result code of zero are required; a refusal
  // by the router thus reads as no address.
  if (!data || len < 12 || data[0] != 0 || data[1] != 0x80 || data[2] != 0 || data[3] != 0) return 0;
  if (addr) *addr = (uint32_t(data[8]) << 24) | (uint32_t(data[9]) << 16) | (uint32_t(data[10]) << 8) | data[11];
  return 1;
}

int knet_natpmp_parse_mapping(const uint8_t* data, size_t len, uint16_t* external_port) {
  if (!data || len < 16 || data[0] != 0 || data[1] != 0x81 || data[2] != 0 || data[3] != 0) return 0;
  // Bytes 10 and 11 hold the external port the router granted, high byte first. Zero is refused
  // because callers use it to mean no mapping.
  const uint16_t p = uint16_t((data[10] << 8) | data[11]);
  if (p == 0) return 0;
  if (external_port) *external_port = p;
  return 1;
}

size_t knet_host_probe_answer(const uint8_t* data, size_t len, uint8_t* out, size_t cap) {
  // At least one and at most 20 digits may follow the prefix. The first comparison also keeps the
  // subtraction from wrapping on short datagrams.
  if (!data || len <= kProbeLen || len - kProbeLen > kProbeTokenMax) return 0;
  if (std::memcmp(data, kProbe, kProbeLen) != 0) return 0;
  for (size_t i = kProbeLen; i < len; ++i)
    if (data[i] < '0' || data[i] > '9') return 0;
  // The answer is always four bytes longer than the probe: a three-digit token makes 20 bytes in
  // and 24 out. The longest is 41 bytes.
  const size_t n = kProbeAckLen + (len - kProbeLen);
  if (!out || cap < n) return 0;
  std::memcpy(out, kProbeAck, kProbeAckLen);
  std::memcpy(out + kProbeAckLen, data + kProbeLen, len - kProbeLen);
  return n;
}

int knet_host_probe_allow(KnetHostProbeLimiter* l, const sockaddr_in& from, uint64_t now_ms) {
  if (!l) return 0;
  // Counts in windows of one second that open with the first call after the previous one has
  // expired. A clock that went backwards opens a new window too, instead of blocking answers until
  // it catches up.
  if (now_ms - l->window_ms >= 1000 || now_ms < l->window_ms) {
    l->window_ms = now_ms;
    l->total = 0;
    l->used = 0;
  }
  if (l->total >= kKnetHostProbeTotal) return 0;
  const uint32_t addr = from.sin_addr.s_addr;
  KnetHostProbeLimiter::Slot* slot = nullptr;
  // Sources are told apart by address alone; the port is stored but not compared, so changing
  // ports gains no fresh allowance.
  for (int i = 0; i < l->used; ++i)
    if (l->slots[i].addr == addr) slot = &l->slots[i];
  if (!slot) {
    slot = &l->slots[l->used++];  // total < 32 bounds the distinct sources too
    *slot = {addr, from.sin_port, 0};
  }
  if (slot->count >= kKnetHostProbePerSource) return 0;
  ++slot->count;
  ++l->total;
  return 1;
}

// Probe answers and pongs draw on the same limiter, but only probe answers count in the result. A
// recognised datagram over the limit is dropped, not passed to the callback.
int knet_host_probe_drain(int fd, KnetHostProbeLimiter* l, void (*other)(void*, const uint8_t*, size_t), void* ctx) {
  if (!knet_socket_valid(fd)) return 0;
  int answered = 0;
  // Bounded per step: a flood waits in the socket's queue (and is dropped there) rather than
  // holding the caller.
  for (int i = 0; i < 2048; ++i) {
    uint8_t buf[1500];
    sockaddr_in from{};
    int would_block = 0;
    const int n = knet_recvfrom(fd, buf, sizeof buf, &from, &would_block);
    if (n < 0) break;
    uint8_t ack[64];
    const size_t m = knet_host_probe_answer(buf, size_t(n), ack, sizeof ack);
    if (m > 0) {
      if (knet_host_probe_allow(l, from, knet_now_ms()) && knet_sendto(fd, ack, m, &from) >= 0) ++answered;
      continue;
    }
    // A room member's latency ping to the game port this socket holds: answered here, or the
    // member's row never shows a latency while the discovery runs.
    char pong[300];
    const size_t p = knet_direct_join_pong(buf, size_t(n), pong, sizeof pong);
    if (p > 0) {
      if (knet_host_probe_allow(l, from, knet_now_ms())) knet_sendto(fd, pong, p, &from);
      continue;
    }
    if (other) other(ctx, buf, size_t(n));
  }
  return answered;
}

// ---- the discovery -----------------------------------------------------------------------------

int knet_discovery_create(KnetHostDiscovery** out, uint16_t port, const char* stun_server, int routers) {
  if (!out) return -1;
  *out = nullptr;
  knet_net_init();
  auto* d = new (std::nothrow) KnetHostDiscovery();
  if (!d) return -1;
  // Port 0 means any free one from 7777 to 7808, 32 tries in order. A given port is tried alone,
  // with no substitute.
  const uint16_t first = port ? port : 7777;
  const uint16_t last = port ? port : 7808;
  // The counter is wider than a port so that the loop can end: with port 65535, a 16-bit counter
  // would wrap to 0 and never pass the last value.
  for (uint32_t p = first; p <= last && d->game_fd < 0; ++p) {
    int fd = knet_udp_socket();
    if (!knet_socket_valid(fd)) continue;
    sockaddr_in local{};
    knet_resolve_ipv4("0.0.0.0", uint16_t(p), &local);
    if (knet_bind(fd, &local) == 0 && knet_set_nonblocking(fd) == 0) {
      d->game_fd = fd;
      d->status.local_port = uint16_t(p);
    } else {
      knet_socket_close(&fd);
    }
  }
  if (d->game_fd < 0) {
    delete d;
    // Distinct from -1 so that the caller can tell an occupied port from other failures.
    return -2;
  }
  d->routers = routers ? 1 : 0;
  if (env_flag(EnvVar::KNET_HOST_RELAY_NO_ROUTER)) d->routers = 0;
  if (stun_server && *stun_server) {
    knet_copy_text(d->stun_text, sizeof d->stun_text, stun_server);
  } else {
    std::snprintf(d->stun_text, sizeof d->stun_text, "%s:19302", knet_stun_default_server());
  }
  std::snprintf(d->status.message, sizeof d->status.message, "Opening UDP port %u...", unsigned(d->status.local_port));
  const char* env = env_raw(EnvVar::KNET_HOST_RELAY_ENDPOINT);
  if (env && *env) {
    // The override skips the search, but the game port is already bound and its probes are
    // answered as usual.
    finish(d, env, "env", "Advertising KNET_HOST_RELAY_ENDPOINT (test override).");
  } else {
    start_upnp(d);
  }
  *out = d;
  return 0;
}

void knet_discovery_step(KnetHostDiscovery* d) {
  if (!d) return;
  // Runs in every state, done included, and before the stage handler, since an incoming STUN
  // answer may finish the discovery and leave the switch nothing to do.
  d->status.probes_answered += uint32_t(knet_host_probe_drain(d->game_fd, &d->limiter, on_game_datagram, d));
  switch (d->state) {
    case kKnetDiscSsdp: ssdp_wait(d); break;
    case kKnetDiscDescription:
    case kKnetDiscAddMapping:
    case kKnetDiscExternalIp: upnp_map(d); break;
    case kKnetDiscNatpmpAddress:
    case kKnetDiscNatpmpMapping: natpmp_map(d); break;
    case kKnetDiscStun: stun_step(d); break;
    default: break;
  }
}

// Frees the sockets and the memory but leaves a router mapping in place until its lease ends;
// knet_upnp_unmap is the call that removes it.
void knet_discovery_destroy(KnetHostDiscovery* d) {
  if (!d) return;
  knet_socket_close(&d->game_fd);
  knet_socket_close(&d->ssdp_fd);
  knet_socket_close(&d->natpmp_fd);
  knet_http_release(&d->http);
  delete d;
}

void knet_upnp_unmap(KnetHostDiscovery** holder) {
  if (!holder || !*holder) return;
  KnetHostDiscovery* d = *holder;
  // Non-zero only after a router confirmed a mapping, so nothing is sent when the result came from
  // STUN or the override.
  if (d->mapped_port != 0) {
    if (d->mapped_by_natpmp && d->gateway[0]) {
      int fd = open_ephemeral();
      if (fd >= 0) {
        const uint16_t p = d->status.local_port;
        // The same request as for mapping, with the suggested port and the lifetime set to zero,
        // which asks for removal. It names the internal port, hence local_port. No answer is
        // awaited.
        const uint8_t req[12] = {0, 1, 0, 0, uint8_t(p >> 8), uint8_t(p), 0, 0, 0, 0, 0, 0};
        knet_sendto(fd, req, sizeof req, &d->gateway_addr);
        knet_socket_close(&fd);
      }
    } else if (!d->mapped_by_natpmp && d->control_url[0]) {
      char port_text[8];
      std::snprintf(port_text, sizeof port_text, "%u", unsigned(d->mapped_port));
      const char* args[] = {"NewRemoteHost", "", "NewExternalPort", port_text, "NewProtocol", "UDP"};
      if (post_action(d, "DeletePortMapping", args, 3, 1024, 600)) {
        // Shutdown has no further steps to advance the request, so it is driven here, every 10 ms
        // for at most 600 ms. The context is destroyed whatever the outcome.
        const uint64_t end = knet_now_ms() + 600;
        while (knet_now_ms() < end) {
          const int s = knet_http_step(&d->http);
          if (s == kKnetHttpDone || s == kKnetHttpFailed) break;
          knet_sleep_us(10000);
        }
      }
    }
  }
  knet_discovery_destroy(d);
  *holder = nullptr;
}
