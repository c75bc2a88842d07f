// Two small UDP text protocols beside the lobby server: the LAN beacon, by which a host announces
// its private LAN endpoint once a second, and the direct-join probe, timestamped PING and PONG
// texts that tell whether a peer's game endpoint answers and how long a round trip takes.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

struct KnetLanBeacon {
  char lobby_id[40];
  char endpoint[64];
  char name[64];
  char detail_a[32];
  char detail_b[64];
  int32_t password;
  int32_t players;
  int32_t max_players;
  int32_t started;
};

constexpr int kKnetBeaconTable = 32;
constexpr uint16_t kKnetBeaconPort = 48777;

struct KnetBeaconEntry {
  KnetLanBeacon beacon;
  uint64_t seen_ms;
};

struct KnetBeaconSocket {
  int fd = -1;
  uint16_t port = kKnetBeaconPort;
  int publisher = 0;
  // publisher
  KnetLanBeacon published{};
  int has_published = 0;
  uint64_t next_send_ms = 0;
  uint32_t bound_addr = 0;  // host order; 0 while bound to the wildcard address
  uint32_t broadcast_addr = 0xFFFFFFFFu;
  // listener
  KnetBeaconEntry entries[kKnetBeaconTable]{};
  int used = 0;
};

// Unanswered PINGs after which a destination adopted from a PING sender is dropped.
constexpr int kKnetAdoptedPingLimit = 6;

struct KnetUdpSocket {
  int fd = -1;
  sockaddr_in dest{};
  int has_dest = 0;
  int adopted = 0;     // the destination was taken from a PING sender
  int unanswered = 0;  // PINGs sent since the destination last answered
  // The room this socket times (a lobby id; empty: none). Its PINGs name it on a fourth line,
  // and only a sender whose PING names the same room is adopted: anyone else (a player timing
  // the lobby list's rows) is answered and nothing more.
  char room[48] = "";
};

// "a.b.c.d:port" in 10/8, 172.16/12 or 192.168/16 with a port 1..65535 and nothing after it.
bool knet_lan_endpoint_is_private(const char* text);
// The next line of a zero-terminated text (see the implementation); null when there is none.
char* knet_next_line(char** cursor);

int knet_beacon_publisher_open(KnetBeaconSocket** out, uint16_t port);
int knet_beacon_set(KnetBeaconSocket* pub, const char* lobby_id, const char* endpoint, const char* name);
int knet_beacon_send(KnetBeaconSocket* pub);
int knet_beacon_open(KnetBeaconSocket** out, uint16_t port);
int knet_beacon_poll(KnetBeaconSocket* listener);
int knet_lan_beacon_parse(KnetBeaconSocket* listener, const char* data, size_t length);
int knet_beacon_lookup(const KnetBeaconSocket* listener, const char* lobby_id, char* out, size_t cap);
void knet_beacon_close(KnetBeaconSocket** holder);
int knet_lan_beacon_write(const KnetLanBeacon* beacon, char* buf, size_t cap);

int knet_udp_open(KnetUdpSocket** out, const char* bind_text);
void knet_udp_close(KnetUdpSocket** holder);
int knet_udp_set_destination(KnetUdpSocket* sock, const char* text);
int knet_udp_has_destination(const KnetUdpSocket* sock);
// Names the room the socket's PINGs belong to (null or empty: none); see KnetUdpSocket::room.
void knet_udp_set_room(KnetUdpSocket* sock, const char* room);
// Classifies a zero-terminated direct-join text (cut into lines in place): 1 PING with its token
// ("0" without a third line), 2 PONG with its stamp, 0 anything else.
int knet_direct_join_read(char* text, const char** token, uint64_t* stamp);
// The PONG answering a datagram that is a direct-join PING, into out (cap 256 or more); its
// length, or 0 when the datagram is no PING or its token is too long to echo.
size_t knet_direct_join_pong(const uint8_t* data, size_t len, char* out, size_t cap);
int knet_direct_join_ping(KnetUdpSocket* sock, uint64_t* stamp_out);
// Answers the PINGs waiting on the socket and returns 1 with the round trip of the first PONG
// from its destination (a PONG from anyone else counts for nothing); 0 when none waits.
int knet_direct_join_probe(KnetUdpSocket* sock, uint32_t* rtt_out, uint64_t* token_out);
