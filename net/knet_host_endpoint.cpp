/*
 * Drives one member's side of direct connectivity from repeated, polled steps. A step runs as
 * disabled, host or guest: the host path advances a discovery and announces each new endpoint
 * through the configured sender, while the guest path runs one probe at a time against the given
 * target and reports how it ended. A discovery that found a mapped port is not dropped when its
 * role ends but parked in a single kept slot, which is unmapped later. Timers in the record space
 * out retries, so stepping often costs little. The probe functions at the end work on their own
 * and hold one socket per probe.
 */
#include "net/knet_host_endpoint.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "net/knet_account.h"
#include "net/knet_socket.h"

namespace {

constexpr uint64_t kPortRetryMs = 5000;
constexpr uint64_t kReprobeReachedMs = 45000;
constexpr uint64_t kReprobeFailedMs = 20000;
constexpr uint64_t kProbeSpacingMs = 400;

// Keeps a discovery's mapping record with its sockets closed; an older kept record goes first.
void keep_mapping(KnetHostEndpoint* h) {
  if (!h->discovery) return;
  // Without a mapped port there is nothing to remove later, so the whole record goes at once.
  if (h->discovery->mapped_port == 0) {
    knet_discovery_destroy(h->discovery);
    h->discovery = nullptr;
    return;
  }
  knet_socket_close(&h->discovery->game_fd);
  knet_socket_close(&h->discovery->ssdp_fd);
  knet_socket_close(&h->discovery->natpmp_fd);
  knet_http_release(&h->discovery->http);
  // There is one kept slot, so the older mapping is unmapped before its pointer is overwritten.
  if (h->kept_mapping) knet_upnp_unmap(&h->kept_mapping);
  h->kept_mapping = h->discovery;
  h->discovery = nullptr;
}

void clear_probe(KnetHostEndpoint* h) {
  knet_host_probe_free(&h->probe);
  h->status.probe_running = 0;
  h->status.probe_target[0] = 0;
  h->status.last_path[0] = 0;
  // Zero lets the next guest step probe at once instead of waiting out an old delay.
  h->next_probe_ms = 0;
}

void copy_status(KnetHostEndpoint* h) { h->status.discovery = h->discovery->status; }

void clear_discovery_status(KnetHostEndpoint* h) { h->status.discovery = KnetDiscoveryStatus{}; }

void host_step(KnetHostEndpoint* h, const KnetHostEndpointConfig* c) {
  h->status.mode = 1;
  clear_probe(h);
  if (!h->discovery) {
    if (knet_now_ms() < h->retry_ms) return;
    const int rc = knet_discovery_create(&h->discovery, c->port, c->stun_server, 1);
    if (rc != 0) {
      h->discovery = nullptr;
      clear_discovery_status(h);
      h->retry_ms = knet_now_ms() + kPortRetryMs;
      std::snprintf(h->status.discovery.message, sizeof h->status.discovery.message, "UDP port %u is in use; retrying.",
                    unsigned(c->port));
      return;
    }
  }
  knet_discovery_step(h->discovery);
  copy_status(h);
  const KnetDiscoveryStatus& found = h->status.discovery;
  // The endpoint is compared with the last one sent, so an unchanged result is announced once, not
  // on every step.
  if (!found.done || !found.endpoint[0] || std::strcmp(found.endpoint, h->status.advertised) == 0) return;
  const std::string op = "{\"op\":\"set_host_endpoint\",\"host_endpoint\":\"" +
                         knet_json_escape(found.endpoint, 120) + "\"}";
  // Returning before the copy below leaves the advertised text as it was, so a failed send is
  // tried again on the next step.
  if (op.size() > 159 || !c->send_op || c->send_op(op.c_str(), c->user) != 0) return;
  knet_copy_text(h->status.advertised, sizeof h->status.advertised, found.endpoint);
}

void guest_step(KnetHostEndpoint* h, const KnetHostEndpointConfig* c) {
  h->status.mode = 2;
  const char* target = c->probe_target ? c->probe_target : "";
  if (h->discovery) keep_mapping(h);
  // Forgotten here so that a member who becomes host again announces its endpoint even if it is
  // the same as before.
  h->status.advertised[0] = 0;
  if (!*target) {
    clear_probe(h);
    return;
  }
  // The stored target is cut to its 64-byte field. Comparing it with the uncut text would make a
  // longer target look new on every step and restart its probe each time.
  char cut[64];
  knet_copy_text(cut, sizeof cut, target);
  if (std::strcmp(cut, h->status.probe_target) != 0) {
    knet_host_probe_free(&h->probe);
    h->status.probe_running = 0;
    h->status.last_path[0] = 0;
    knet_copy_text(h->status.probe_target, sizeof h->status.probe_target, target);
    h->next_probe_ms = 0;
  } else if (!h->probe) {
    if (knet_now_ms() < h->next_probe_ms) return;
  }
  if (!h->probe) {
    if (knet_host_probe(&h->probe, h->status.probe_target, 6) != 0) {
      h->next_probe_ms = knet_now_ms() + kReprobeFailedMs;
    } else {
      h->status.probe_running = 1;
    }
    // A new probe sends nothing yet; its first datagram leaves on the next step.
    return;
  }
  const int r = knet_host_probe_step(h->probe);
  if (r == 0) return;
  knet_host_probe_free(&h->probe);
  h->status.probe_running = 0;
  const char* path = r == 1 ? "direct" : "fail";
  // Set whether or not the report gets out: a report that fails to send is not repeated, and the
  // next one follows the next probe, 45 s after an answer or 20 s after a failure.
  h->next_probe_ms = knet_now_ms() + (r == 1 ? kReprobeReachedMs : kReprobeFailedMs);
  const std::string op = std::string("{\"op\":\"path_report\",\"path\":\"") + path + "\"}";
  if (c->send_op && c->send_op(op.c_str(), c->user) == 0) {
    knet_copy_text(h->status.last_path, sizeof h->status.last_path, path);
    ++h->status.path_reports;
  }
}

}  // namespace

KnetHostEndpoint* knet_host_endpoint_new() { return new (std::nothrow) KnetHostEndpoint(); }

void knet_host_endpoint_free(KnetHostEndpoint** holder) {
  if (!holder || !*holder) return;
  knet_host_endpoint_reset(*holder);
  delete *holder;
  *holder = nullptr;
}

void knet_host_endpoint_step(KnetHostEndpoint* h, const KnetHostEndpointConfig* c) {
  if (!h || !c) return;
  if (!c->enabled) {
    keep_mapping(h);
    clear_probe(h);
    h->status.mode = 0;
    return;
  }
  if (c->host)
    host_step(h, c);
  else
    guest_step(h, c);
}

void knet_host_endpoint_status(const KnetHostEndpoint* h, KnetHostEndpointStatus* out) {
  if (!out) return;
  *out = h ? h->status : KnetHostEndpointStatus{};
}

// The probe target and its timer stay, so a later guest step with the same target carries on from
// them.
void knet_host_endpoint_close_sockets(KnetHostEndpoint* h) {
  if (!h) return;
  keep_mapping(h);
  knet_host_probe_free(&h->probe);
  h->status.probe_running = 0;
}

void knet_host_endpoint_match_ended(KnetHostEndpoint* h) {
  if (h && h->kept_mapping) knet_upnp_unmap(&h->kept_mapping);
}

// Both records are unmapped because a running discovery and a kept mapping can exist together.
void knet_host_endpoint_reset(KnetHostEndpoint* h) {
  if (!h) return;
  if (h->discovery) knet_upnp_unmap(&h->discovery);
  if (h->kept_mapping) knet_upnp_unmap(&h->kept_mapping);
  knet_host_probe_free(&h->probe);
  *h = KnetHostEndpoint{};
}

int knet_host_probe(KnetHostProbe** out, const char* target, int limit) {
  if (!out) return -1;
  *out = nullptr;
  char host[128];
  uint16_t port = 0;
  if (!target || knet_parse_host_port(target, host, sizeof host, &port) != 0 || port == 0) return -1;
  sockaddr_in to{};
  if (knet_resolve_ipv4(host, port, &to) != 0) return -1;
  auto* p = new (std::nothrow) KnetHostProbe();
  if (!p) return -1;
  p->fd = knet_udp_socket();
  sockaddr_in any{};
  knet_resolve_ipv4("0.0.0.0", 0, &any);
  // Not connected: behind a router the answer may come from another address than the one
  // advertised, and only the exact acknowledgement with our random number counts.
  if (!knet_socket_valid(p->fd) || knet_bind(p->fd, &any) != 0 || knet_set_nonblocking(p->fd) != 0) {
    knet_socket_close(&p->fd);
    delete p;
    return -1;
  }
  p->target = to;
  uint32_t number = 0;
  if (knet_random_bytes(&number, sizeof number) != 0) number = 0;
  // Both texts fit with the largest 32-bit number (27 and 31 characters), so the returned lengths
  // are the true ones.
  p->probe_len = size_t(std::snprintf(p->probe, sizeof p->probe, "KNET_HOSTPROBE_1 %u", number));
  p->ack_len = size_t(std::snprintf(p->ack, sizeof p->ack, "KNET_HOSTPROBE_1_ACK %u", number));
  p->limit = limit > 0 ? limit : 6;
  *out = p;
  return 0;
}

// Returns 1 once acknowledged, 0 while waiting, -1 when given up. With a limit of 6, sends fall at
// about 0, 400, up to 2000 ms, and the probe gives up at 2400 ms, so the last one also gets its
// full wait.
int knet_host_probe_step(KnetHostProbe* p) {
  if (!p) return -1;
  // Replies are read before the timer is checked, so one already queued counts even at the
  // deadline. The bound keeps a flooded socket from holding up the caller.
  for (int i = 0; i < 256; ++i) {
    char buf[256];
    sockaddr_in from{};
    int would_block = 0;
    const int n = knet_recvfrom(p->fd, buf, sizeof buf, &from, &would_block);
    if (n < 0) break;
    if (size_t(n) == p->ack_len && std::memcmp(buf, p->ack, p->ack_len) == 0) return 1;
  }
  const uint64_t now = knet_now_ms();
  if (now < p->next_send_ms) return 0;
  if (p->attempts >= p->limit) return -1;
  knet_sendto(p->fd, p->probe, p->probe_len, &p->target);
  ++p->attempts;
  p->next_send_ms = now + kProbeSpacingMs;
  return 0;
}

void knet_host_probe_free(KnetHostProbe** holder) {
  if (!holder || !*holder) return;
  knet_socket_close(&(*holder)->fd);
  delete *holder;
  *holder = nullptr;
}
