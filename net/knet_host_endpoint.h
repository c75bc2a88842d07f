// The host endpoint driver, stepped by the lobby client every frame on every member. On the host
// it owns the public endpoint discovery and tells the lobby server what it found
// (set_host_endpoint); on a guest it probes the host's advertised endpoint and reports whether it
// answered (path_report "direct" or "fail").
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "net/knet_discovery.h"

// Sends one lobby op text; 0 when it was sent.
using KnetLobbyOpSender = int (*)(const char* op, void* user);

struct KnetHostEndpointConfig {
  int32_t enabled = 0;
  int32_t host = 0;
  uint16_t port = 0;              // 0: search 7777..7808
  const char* probe_target = nullptr;
  const char* stun_server = nullptr;
  KnetLobbyOpSender send_op = nullptr;
  void* user = nullptr;
};

struct KnetHostProbe {
  int fd = -1;
  sockaddr_in target{};
  char probe[96] = {};
  size_t probe_len = 0;
  char ack[112] = {};
  size_t ack_len = 0;
  int limit = 6;
  int attempts = 0;
  uint64_t next_send_ms = 0;
};

struct KnetHostEndpointStatus {
  int32_t mode = 0;
  KnetDiscoveryStatus discovery;  // as the discovery last reported it
  char advertised[64] = {};
  int32_t probe_running = 0;
  char probe_target[64] = {};
  char last_path[8] = {};
  uint32_t path_reports = 0;
};

struct KnetHostEndpoint {
  KnetHostDiscovery* discovery = nullptr;
  KnetHostProbe* probe = nullptr;
  // A router mapping whose discovery no longer runs (the match took the port, or the member
  // stopped hosting): removed when the match ends or the lobby is left.
  KnetHostDiscovery* kept_mapping = nullptr;
  uint64_t retry_ms = 0;
  uint64_t next_probe_ms = 0;
  KnetHostEndpointStatus status;
};

KnetHostEndpoint* knet_host_endpoint_new();
void knet_host_endpoint_free(KnetHostEndpoint** holder);
void knet_host_endpoint_step(KnetHostEndpoint* h, const KnetHostEndpointConfig* config);
void knet_host_endpoint_status(const KnetHostEndpoint* h, KnetHostEndpointStatus* out);
// The match takes over the game port: the discovery's sockets close, its mapping is kept.
void knet_host_endpoint_close_sockets(KnetHostEndpoint* h);
// The match has ended: a kept mapping is removed.
void knet_host_endpoint_match_ended(KnetHostEndpoint* h);
// The lobby is left: every mapping is removed and the record zeroed.
void knet_host_endpoint_reset(KnetHostEndpoint* h);

int knet_host_probe(KnetHostProbe** out, const char* target, int limit);
int knet_host_probe_step(KnetHostProbe* p);
void knet_host_probe_free(KnetHostProbe** holder);
