// The STUN Binding exchange over UDP: the public (server-reflexive) IPv4 address and port under
// which a local UDP port is seen. Classic answers carrying only MAPPED-ADDRESS are accepted.
#pragma once

#include <cstddef>
#include <cstdint>

struct KnetStunConfig {
  const char* server_host;  // null or empty: the configured default server
  uint16_t server_port;     // 0: 19302
  int32_t timeout_ms;       // 0 or negative: 750; above 1000 cut to 1000
};

// The server used when a config names none. A setting; tests point it at a server of their own.
void knet_stun_set_default_server(const char* host);
const char* knet_stun_default_server();

void knet_stun_config_defaults(KnetStunConfig* config);

// The 20-byte Binding request for a 12-byte transaction id.
void knet_stun_build_request(const uint8_t txid[12], uint8_t out[20]);

// 0 with the mapped address (host order) and port; 1 for a Binding success response of another
// transaction; -1 for anything else.
int knet_stun_parse(const uint8_t* data, size_t length, const uint8_t txid[12], uint32_t* address,
                    uint16_t* port);

// 0 success; -1 bad bind text or port 0; -2 unresolvable server or bind host; -3 socket, send,
// wait or receive failure; -4 no acceptable answer in time; -5 the same after an unacceptable
// answer; -6 no random bytes; -7 bind failed.
int knet_stun_query(const KnetStunConfig* config, const char* bind_text, uint32_t* address, uint16_t* port);

// The query's answer as "a.b.c.d:port". -1 for missing arguments or a text that does not fit.
int knet_stun_public_endpoint(const KnetStunConfig* config, const char* bind_text, char* out, size_t cap);
